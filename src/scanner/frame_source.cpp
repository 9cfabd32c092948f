#include "scanner/frame_source.h"

#include <opencv2/videoio.hpp>

namespace scanner {

namespace {

#ifdef _WIN32
constexpr int CAPTURE_API = cv::CAP_DSHOW;
#else
constexpr int CAPTURE_API = cv::CAP_V4L2;
#endif

class VideoCaptureSource final : public FrameSource {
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

std::unique_ptr<FrameSource> open_video_capture(int index) {
    return std::make_unique<VideoCaptureSource>(index);
}

}  // namespace scanner
