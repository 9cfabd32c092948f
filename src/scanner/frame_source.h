#pragma once
// The camera seam: the capture loop reads frames through FrameSource, so tests feed
// synthetic frames. Production wraps cv::VideoCapture (DirectShow on Windows, V4L2
// elsewhere). A source is used by one thread at a time.

#include <functional>
#include <memory>

#include <opencv2/core.hpp>

namespace scanner {

class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual bool is_opened() const = 0;
    // A capture property (cv::CAP_PROP_*); false when refused. May throw.
    virtual bool set(int property, double value) = 0;
    // One BGR frame into `frame`; false (or an empty frame) when none came.
    virtual bool read(cv::Mat& frame) = 0;
    virtual void release() = 0;
};

// Makes the source of a camera index; the result may be a source that did not open.
using FrameSourceFactory = std::function<std::unique_ptr<FrameSource>(int index)>;

// cv::VideoCapture(index, CAP_DSHOW) on Windows, (index, CAP_V4L2) elsewhere.
std::unique_ptr<FrameSource> open_video_capture(int index);

}  // namespace scanner
