#pragma once
// The scan window's camera panel as the window sees it. The panel (camera_panel.h) brings
// OpenCV and the QR decoder, which a start to the login window has no use for: on Linux
// the station builds the panel into a module of its own, opened when the first scan
// window is built (camera_view_module.cpp), elsewhere and in the tests it is linked in
// (camera_view_linked.cpp). Exactly one of the two defines make_camera_view.
//
// The module carries its own copy of the support code it calls. What holds state in the
// station (its log, its preferences file, the scheduler that drops work for a closed
// window) it reaches through CameraViewHost only, so there is one of each.

#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <string>

#include "scanner/camera_scanner.h"
#include "support/scheduler.h"

class QObject;

namespace ui {

struct CameraViewHost {
    scanner::CameraScannerOptions camera;
    // Every text the camera reads, on the capture thread.
    std::function<void(const std::string&)> on_qr;
    // The operator chose a camera from the list; UI thread.
    std::function<void(const QString& label)> on_camera_chosen;
    // The camera index kept from the last run, and keeping a new one (may throw).
    std::function<int()> preferred_camera;
    std::function<void(int)> set_preferred_camera;
    // The station's make_scheduler (qt_scheduler.h).
    std::function<support::ScheduleAfter(QObject* context)> make_scheduler;
};

// The host's functions for a panel of this station: its preferences and its scheduler.
CameraViewHost station_camera_host(scanner::CameraScannerOptions camera,
                                   std::function<void(const std::string&)> on_qr,
                                   std::function<void(const QString&)> on_camera_chosen);

class CameraView {
public:
    virtual ~CameraView() = default;
    // The panel's widget, a child of the parent it was made with, which owns it.
    virtual QWidget* widget() = 0;
    // Discovers the cameras on a worker and fills the list, the preferred one chosen.
    virtual void _cargar_camaras() = 0;
    virtual void _start_camera() = 0;
    // The camera stops for good (logout).
    virtual void stop() = 0;
};

CameraView* make_camera_view(QWidget* parent, CameraViewHost host);

// What the camera module exports: CAMERA_MODULE_ABI_FUNCTION returns CAMERA_MODULE_ABI,
// and CAMERA_MODULE_VIEW_FUNCTION makes the panel, as make_camera_view does. A module
// of another version is not used.
inline constexpr int CAMERA_MODULE_ABI = 1;
inline constexpr const char* CAMERA_MODULE_ABI_FUNCTION = "quira_camera_abi";
inline constexpr const char* CAMERA_MODULE_VIEW_FUNCTION = "quira_camera_view";
using CameraModuleAbiFunction = int();
using CameraModuleViewFunction = CameraView*(QWidget* parent, CameraViewHost* host);

// The panel from the camera module at `module`; when the module cannot be loaded or is
// of another version, a panel that says the camera is not available and does nothing
// else, so the reader and the typed cédula still serve.
CameraView* make_camera_view_from(const std::filesystem::path& module, QWidget* parent,
                                  CameraViewHost host);

}  // namespace ui
