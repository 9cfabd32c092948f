// The camera module: the camera panel with OpenCV and the QR decoder, opened by the
// station when its first scan window is built (camera_view.h).

#include "config.h"
#include "ui/camera_view.h"

#define CAMERA_EXPORT extern "C" __attribute__((visibility("default")))

CAMERA_EXPORT int quira_camera_abi() { return ui::CAMERA_MODULE_ABI; }

CAMERA_EXPORT ui::CameraView* quira_camera_view(QWidget* parent, ui::CameraViewHost* host) {
    // The module's own copy of the paths, as the station's start sets its copy.
    config::init_paths();
    return ui::make_camera_view(parent, std::move(*host));
}
