// Whether the capture loop keeps up with a 30 fps camera at 1280 x 720 while idle.
//
//   capture_loop_bench [--no-multi-frame] [SECONDS] [FPS]
//
// Runs the real CameraScanner (real clock, real pauses) on a simulated camera that makes
// a new 1280 x 720 frame every 1/FPS s (default 30) and, like a camera asked for a buffer
// of one frame, hands out only the newest: a read waits for the next frame, and frames
// made while the loop was busy are dropped. Prints frames made, frames handled, the
// handled rate, the drop share, and the processor time per handled frame: on a shared,
// loaded machine the rate reflects the load, while processor time + the 20 ms pause per
// frame against the camera's period tells whether one free core would keep up.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <thread>

#include "qr_synth.h"
#include "scanner/camera_scanner.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Counters {
    std::atomic<long> made{0};
    std::atomic<long> handed{0};
};

class SimulatedCamera final : public scanner::FrameSource {
public:
    SimulatedCamera(const cv::Mat& frame, double fps, Counters& counters)
        : frame_(frame), period_(1.0 / fps), start_(Clock::now()), counters_(counters) {}
    bool is_opened() const override { return true; }
    bool set(int, double) override { return true; }
    bool read(cv::Mat& out) override {
        // The next frame the camera has not handed out yet.
        const long next = last_ + 1;
        const auto due = start_ + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(period_ * next));
        std::this_thread::sleep_until(due);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        last_ = std::max(next, static_cast<long>(elapsed / period_));
        counters_.made = last_;
        ++counters_.handed;
        frame_.copyTo(out);
        return true;
    }
    void release() override {}

private:
    cv::Mat frame_;
    double period_;
    Clock::time_point start_;
    long last_ = 0;
    Counters& counters_;
};

}  // namespace

int main(int argc, char** argv) {
    // --no-multi-frame: with DECODE_MULTI_FRAME off.
    const bool multi_frame = !(argc > 1 && std::string(argv[1]) == "--no-multi-frame");
    const int first = multi_frame ? 1 : 2;
    const double seconds = argc > first ? std::atof(argv[first]) : 10.0;
    const double fps = argc > first + 1 ? std::atof(argv[first + 1]) : 30.0;
    qr_synth::Scene desk{"unused"};
    desk.card = false;
    const cv::Mat frame = qr_synth::card_frame(desk);

    Counters counters;
    std::atomic<long> previews{0};
    scanner::CameraScannerOptions o;
    o.multi_frame = multi_frame;
    o.open_source = [&](int) { return std::make_unique<SimulatedCamera>(frame, fps, counters); };
    scanner::CameraScanner scanner([&](cv::Mat, scanner::PresenceResult) { ++previews; }, nullptr,
                                   0, o);
    const std::clock_t cpu0 = std::clock();
    scanner.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    scanner.stop();
    const double cpu_ms = 1000.0 * static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;

    const long made = counters.made.load();
    const long handled = counters.handed.load();
    std::cout << "camera " << fps << " fps for " << seconds << " s: frames made " << made
              << ", handled " << handled << " (" << handled / seconds << " fps), dropped "
              << (made > 0 ? 100.0 * static_cast<double>(made - handled) / made : 0.0)
              << " %, previews " << previews.load() << "\n"
              << "processor time per handled frame " << (handled > 0 ? cpu_ms / handled : 0.0)
              << " ms (+ 20 ms pause) against a period of " << 1000.0 / fps << " ms\n";
    return 0;
}
