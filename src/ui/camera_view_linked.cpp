// The camera panel linked into the program (see camera_view.h).

#include <opencv2/core/utils/logger.hpp>

#include "ui/camera_panel.h"
#include "ui/camera_view.h"

namespace ui {

CameraView* make_camera_view(QWidget* parent, CameraViewHost host) {
    // OpenCV reports every camera index that does not open on standard error.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    return new CameraPanel(parent, std::move(host));
}

}  // namespace ui
