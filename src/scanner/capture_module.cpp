// The capture module: the camera capture, built as a shared module of its own so that
// only a station that opens a camera loads it (see frame_source.h). On Windows it is
// OpenCV's DirectShow capture; on Linux the station's own V4L2 source, which needs
// libjpeg-turbo and none of the media libraries OpenCV's capture brings.

#include "scanner/frame_source.h"

#ifdef _WIN32
#include <opencv2/videoio.hpp>
#else
#include "scanner/v4l2_source.h"
#endif

#ifdef _WIN32
#define CAPTURE_EXPORT extern "C" __declspec(dllexport)
#else
#define CAPTURE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

#ifdef _WIN32
class VideoCaptureSource final : public scanner::FrameSource {
public:
    explicit VideoCaptureSource(int index) : _cap(index, cv::CAP_DSHOW) {}

    bool is_opened() const override { return _cap.isOpened(); }
    bool set(int property, double value) override { return _cap.set(property, value); }
    bool read(cv::Mat& frame) override { return _cap.read(frame); }
    void release() override { _cap.release(); }

private:
    cv::VideoCapture _cap;
};
#endif

}  // namespace

CAPTURE_EXPORT int quira_capture_abi() { return scanner::CAPTURE_MODULE_ABI; }

CAPTURE_EXPORT scanner::FrameSource* quira_capture_open(int index) {
#ifdef _WIN32
    return new VideoCaptureSource(index);
#else
    return new scanner::V4l2Source(scanner::v4l2_device_path(index), scanner::system_v4l2_device());
#endif
}
