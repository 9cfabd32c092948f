/*
 * Gathers the functions through which the camera panel reaches the station, binding its preference
 * calls to storage and its scheduler to the station's own.
 */
#include "ui/camera_view.h"

#include "storage/storage.h"
#include "ui/qt_scheduler.h"

namespace ui {

CameraViewHost station_camera_host(scanner::CameraScannerOptions camera,
                                   std::function<void(const std::string&)> on_qr,
                                   std::function<void(const QString&)> on_camera_chosen) {
    CameraViewHost host;
    host.camera = std::move(camera);
    host.on_qr = std::move(on_qr);
    host.on_camera_chosen = std::move(on_camera_chosen);
    host.preferred_camera = [] { return storage::get_preferred_camera(); };
    host.set_preferred_camera = [](int index) { storage::set_preferred_camera(index); };
    // The lambda body calls the free function ui::make_scheduler, not the host member being
    // assigned here.
    host.make_scheduler = [](QObject* context) { return make_scheduler(context); };
    return host;
}

}  // namespace ui
