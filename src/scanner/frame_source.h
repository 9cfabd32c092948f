#pragma once
// The camera seam: the capture loop reads frames through FrameSource, so tests feed
// synthetic frames. Production's sources live in the capture module, a shared module of
// its own beside the executable that is loaded when a camera is first opened: on Windows
// cv::VideoCapture over DirectShow, whose chain of libraries the station would otherwise
// load, and relocate, at every start; on Linux the station's own V4L2 source
// (v4l2_source.h), which brings libjpeg-turbo alone. A source is used by one thread at a
// time.

#include <filesystem>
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

// A capture format's four characters as one number, as CAP_PROP_FOURCC takes it.
constexpr int fourcc(char c1, char c2, char c3, char c4) {
    return static_cast<int>(
        static_cast<unsigned>(c1 & 255) | (static_cast<unsigned>(c2 & 255) << 8) |
        (static_cast<unsigned>(c3 & 255) << 16) | (static_cast<unsigned>(c4 & 255) << 24));
}

// What the capture module exports: CAPTURE_MODULE_ABI_FUNCTION returns
// CAPTURE_MODULE_ABI, and CAPTURE_MODULE_OPEN_FUNCTION, given a camera index, returns a
// new source (the caller owns it) or null. A module of another version is not used.
inline constexpr int CAPTURE_MODULE_ABI = 1;
inline constexpr const char* CAPTURE_MODULE_ABI_FUNCTION = "quira_capture_abi";
inline constexpr const char* CAPTURE_MODULE_OPEN_FUNCTION = "quira_capture_open";
using CaptureAbiFunction = int();
using CaptureOpenFunction = FrameSource*(int index);

// The capture module's file beside the executable.
std::filesystem::path capture_module_path();

// The source of camera `index` from the capture module at `module`; a source that did
// not open when the module cannot be loaded or is of another version. May throw what
// opening the camera throws.
std::unique_ptr<FrameSource> open_module_capture(const std::filesystem::path& module, int index);

// cv::VideoCapture(index, CAP_DSHOW) on Windows, the V4L2 source of /dev/videoN on
// Linux, through the capture module beside the executable.
std::unique_ptr<FrameSource> open_video_capture(int index);

}  // namespace scanner
