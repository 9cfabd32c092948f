#pragma once
// One camera and its capture thread: read a frame, grey it, update the presence grid,
// hand a preview copy over at most config::PREVIEW_FPS times a second, decode, and report
// each decoded text at most once per config::SCAN_COOLDOWN_MS.
//
// Threads: the UI thread calls the constructor, available, start, stop and
// set_camera_index. The capture thread alone opens, reads and releases the device, uses
// the grid and the decode state, and runs on_frame and on_qr: callbacks must not touch
// widgets, they hand their arguments to the UI thread (schedule_after(0, ...)).
// The capture thread shares the scanner's state by ownership, so a thread that outlives
// stop()'s wait (a device hanging in a read) stays safe even after the scanner is gone.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <opencv2/core.hpp>

#include "config.h"
#include "scanner/frame_source.h"
#include "scanner/presence.h"
#include "support/clock.h"

namespace scanner {

// Sleeps the calling thread for `ms` milliseconds.
inline void sleep_ms(double ms) {
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
}

struct CameraScannerOptions {
    // Cool-down, preview rate, budget and heavy-cycle interval read this clock.
    support::MsClock clock = support::steady_ms;
    // The loop's pauses (1000 ms after a failed open, 50 after a failed read, 20 per frame).
    std::function<void(double ms)> sleep = sleep_ms;
    // How a camera index becomes a frame source.
    FrameSourceFactory open_source = open_video_capture;
    // Runs before every decoder read with the image and the binariser choice; for tests
    // and benches that count reads. Empty: nothing.
    std::function<void(const cv::Mat& image, bool binary)> on_read;
    // Longest wait of stop() for the capture thread.
    int stop_wait_ms = 2000;
    // After HEAVY_PASSES, EXTRA_PASSES while the deadline allows; off: the four heavy
    // passes alone.
    bool extra_passes = config::DECODE_EXTRA_PASSES;
    // The frames of a presence episode read together besides one at a time, and a card
    // looked for in frames too dark for the presence grid's plain test; off: each frame
    // alone, as if the frames before it had not been seen, and dark frames idle.
    bool multi_frame = config::DECODE_MULTI_FRAME;
};

class CameraScanner {
public:
    // frame: a copy of the colour (BGR) frame that the receiver owns.
    using FrameCallback = std::function<void(cv::Mat frame, PresenceResult presence)>;
    using QrCallback = std::function<void(const std::string& text)>;

    CameraScanner(FrameCallback on_frame, QrCallback on_qr, int camera_index = 0,
                  CameraScannerOptions options = {});
    // Stops the capture thread (see stop()).
    ~CameraScanner();

    CameraScanner(const CameraScanner&) = delete;
    CameraScanner& operator=(const CameraScanner&) = delete;

    // Whether a QR decoder was built in; without one no text is ever reported.
    bool available() const;
    static bool decoder_available();

    // Starts a capture thread unless one is alive.
    void start();
    // Requests the stop and waits for the thread at most stop_wait_ms. A thread still
    // running after that ends at its next test of the request and releases the device
    // itself; until then start() does nothing.
    void stop();
    // Records a switch to `index` (honoured even for the index already open); the
    // capture thread closes the device, resets the grid and opens `index`.
    void set_camera_index(int index);
    int camera_index() const;
    bool running() const;

    // Decoding half, run by the capture thread once per frame; public for the decode
    // bench and tests. `gray` is the full-resolution 8-bit grey frame.
    std::optional<std::string> _decode(const cv::Mat& gray, const PresenceResult& presence);
    // The frame itself when within CAMERA_DECODE_WIDTH x CAMERA_DECODE_HEIGHT, otherwise
    // reduced with INTER_AREA to fit.
    static cv::Mat _fit(const cv::Mat& gray);
    // One decoder call (QR only, rotation, downscaling, inversion): the first result whose
    // trimmed text is not empty, trimmed. binary: FixedThreshold, else LocalAverage.
    std::optional<std::string> _read(const cv::Mat& image, bool binary);

    int _idle_counter() const;
    double _last_heavy_ms() const;

private:
    // Everything the capture thread uses; the thread holds it too (see above).
    struct Shared;
    std::shared_ptr<Shared> _s;
};

}  // namespace scanner
