/*
 * Turns a camera index into a frame source through two functions looked up in the capture module.
 * When either is missing or no source comes back, the caller gets a closed source instead of null.
 */
#include "scanner/frame_source.h"

#include "support/platform.h"

namespace scanner {

namespace {

class ClosedSource final : public FrameSource {
public:
    bool is_opened() const override { return false; }
    bool set(int, double) override { return false; }
    bool read(cv::Mat&) override { return false; }
    void release() override {}
};

}  // namespace

std::filesystem::path capture_module_path() {
    return platform::executable_path().parent_path() / STATION_CAPTURE_MODULE;
}

std::unique_ptr<FrameSource> open_module_capture(const std::filesystem::path& module, int index) {
    auto* abi = reinterpret_cast<CaptureAbiFunction*>(
        platform::module_function(module, CAPTURE_MODULE_ABI_FUNCTION));
    auto* open = reinterpret_cast<CaptureOpenFunction*>(
        platform::module_function(module, CAPTURE_MODULE_OPEN_FUNCTION));
    // The order matters: both pointers are tested before abi is called, and open runs only after
    // the numbers match, since another version's FrameSource may have different virtual functions.
    if (abi == nullptr || open == nullptr || abi() != CAPTURE_MODULE_ABI)
        return std::make_unique<ClosedSource>();
    std::unique_ptr<FrameSource> source(open(index));
    if (!source) return std::make_unique<ClosedSource>();
    return source;
}

std::unique_ptr<FrameSource> open_video_capture(int index) {
    return open_module_capture(capture_module_path(), index);
}

}  // namespace scanner
