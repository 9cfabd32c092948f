// The capture module: OpenCV's camera capture, built as a shared module of its own so
// that only a station that opens a camera loads it (see frame_source.h).

#include <opencv2/videoio.hpp>

#include "scanner/frame_source.h"

#ifdef _WIN32
#define CAPTURE_EXPORT extern "C" __declspec(dllexport)
#else
#define CAPTURE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

#ifdef _WIN32
constexpr int CAPTURE_API = cv::CAP_DSHOW;
#else
constexpr int CAPTURE_API = cv::CAP_V4L2;
#endif

class VideoCaptureSource final : public scanner::FrameSource {
public:
    explicit VideoCaptureSource(int index) : _cap(index, CAPTURE_API) {}

    bool is_opened() const override { return _cap.isOpened(); }
    bool set(int property, double value) override { return _cap.set(property, value); }
    bool read(cv::Mat& frame) override { return _cap.read(frame); }
    void release() override { _cap.release(); }

private:
    cv::VideoCapture _cap;
};

}  // namespace

CAPTURE_EXPORT int quira_capture_abi() { return scanner::CAPTURE_MODULE_ABI; }

CAPTURE_EXPORT scanner::FrameSource* quira_capture_open(int index) {
    return new VideoCaptureSource(index);
}
