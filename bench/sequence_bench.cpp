// How many frames pass before the capture loop reports the code of a card held in a
// moving hand, with and without the extra passes, and what the frames that run no heavy
// cycle cost.
//
//   sequence_bench [RUNS] [LENGTH] [FPS]
//
// For each kind ("glare": the hot spot crosses the code; "blur": motion blur changing
// from frame to frame) and each of RUNS cards (default 10), the real CameraScanner (real
// clock, real pauses) reads a simulated camera that shows the LENGTH frames (default 45)
// of the sequence at FPS (default 30) and, like a camera with a buffer of one frame,
// hands out only the newest: frames shown while the loop was busy are dropped, as they
// are from a real camera. Per run: the camera frame on which the code was reported
// (1-based; "-" when it was not within the sequence) and the frames the loop handled up
// to then. A wrong text is counted and printed. Then the per-frame cost of the idle path
// and of a present frame between heavy cycles (the two fast reads), both ways.
// Run it on one core: taskset -c 1 sequence_bench.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "degraded_frames.h"
#include "scanner/camera_scanner.h"
#include "scanner/presence.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    int shown_at_report = 0;  // 0: not reported
    int handled_at_report = 0;
    bool wrong = false;
};

class SequenceCamera final : public scanner::FrameSource {
public:
    SequenceCamera(const std::vector<cv::Mat>& frames, double fps, std::atomic<int>& shown,
                   std::atomic<int>& handled)
        : frames_(frames),
          period_(1.0 / fps),
          start_(Clock::now()),
          shown_(shown),
          handled_(handled) {}
    bool is_opened() const override { return true; }
    bool set(int, double) override { return true; }
    bool read(cv::Mat& out) override {
        const int next = last_ + 1;
        if (next > static_cast<int>(frames_.size())) {
            return false;  // the hand has gone
        }
        const auto due = start_ + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(period_ * (next - 1)));
        std::this_thread::sleep_until(due);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        last_ = std::max(next, static_cast<int>(elapsed / period_) + 1);
        if (last_ > static_cast<int>(frames_.size())) {
            return false;
        }
        shown_ = last_;
        ++handled_;
        frames_[static_cast<std::size_t>(last_ - 1)].copyTo(out);
        return true;
    }
    void release() override {}

private:
    const std::vector<cv::Mat>& frames_;
    double period_;
    Clock::time_point start_;
    int last_ = 0;
    std::atomic<int>& shown_;
    std::atomic<int>& handled_;
};

Run run_sequence(const degraded::Sequence& seq, double fps, bool extra) {
    std::atomic<int> shown{0};
    std::atomic<int> handled{0};
    std::mutex m;
    std::condition_variable cv_done;
    Run result;
    bool done = false;
    scanner::CameraScannerOptions o;
    o.extra_passes = extra;
    o.open_source = [&](int) {
        return std::make_unique<SequenceCamera>(seq.frames, fps, shown, handled);
    };
    // The failed reads after the sequence's end retry every 50 ms: end the run there.
    o.sleep = [&](double ms) {
        if (ms >= 50.0 && shown.load() >= static_cast<int>(seq.frames.size())) {
            const std::lock_guard lock(m);
            done = true;
            cv_done.notify_all();
        }
        scanner::sleep_ms(ms);
    };
    scanner::CameraScanner scanner(
        nullptr,
        [&](const std::string& text) {
            const std::lock_guard lock(m);
            if (result.shown_at_report == 0) {
                result.shown_at_report = shown.load();
                result.handled_at_report = handled.load();
                result.wrong = text != seq.text;
            }
            done = true;
            cv_done.notify_all();
        },
        0, o);
    scanner.start();
    {
        std::unique_lock lock(m);
        cv_done.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
    }
    scanner.stop();
    return result;
}

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0.0;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Median ms of _decode over `n` frames: the idle path (nothing present; every second
// frame is read), a present frame while the heavy gate is closed (the fast reads), and
// one that runs a whole heavy cycle without finding a code.
void frame_costs(bool extra, int n) {
    // A blank card: present, and no read finds a code, so a heavy cycle runs to its end.
    // The bare desk: nothing present.
    const auto set = degraded::recipes(3);
    cv::Mat card;
    cv::Mat desk;
    cv::cvtColor(set[set.size() - 3].make(), card, cv::COLOR_BGR2GRAY);
    cv::cvtColor(set[set.size() - 2].make(), desk, cv::COLOR_BGR2GRAY);
    scanner::PresenceGrid grid;
    grid.update(card);
    const scanner::PresenceResult present = grid.update(card);

    double fixed_now = 1.0e6;
    scanner::CameraScannerOptions o;
    o.extra_passes = extra;
    o.clock = [&] { return fixed_now; };
    scanner::CameraScanner scanner(nullptr, nullptr, 0, o);
    std::vector<double> idle;
    std::vector<double> between;
    std::vector<double> heavy;
    const auto timed = [&](const cv::Mat& gray, const scanner::PresenceResult& p) {
        const auto t0 = Clock::now();
        scanner._decode(gray, p);
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    for (int i = 0; i < n; ++i) {
        // Two idle frames: the first is skipped, the second read.
        idle.push_back(timed(desk, scanner::PresenceResult{}) +
                       timed(desk, scanner::PresenceResult{}));
        // The frame opens a heavy cycle; the next one, at the same clock reading, cannot.
        fixed_now += 1000.0;
        heavy.push_back(timed(card, present));
        between.push_back(timed(card, present));
    }
    std::cout << "frame costs " << (extra ? "with extra passes" : "heavy passes alone")
              << ": idle path " << median(idle)
              << " ms per two frames, present between heavy cycles " << median(between)
              << " ms, present with a heavy cycle " << median(heavy) << " ms (medians of " << n
              << ")\n";
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    const int length = argc > 2 ? std::atoi(argv[2]) : 45;
    const double fps = argc > 3 ? std::atof(argv[3]) : 30.0;
    int wrong = 0;
    for (const std::string kind : {"glare", "blur"}) {
        std::vector<degraded::Sequence> seqs;
        for (int r = 0; r < runs; ++r) {
            seqs.push_back(degraded::sequence(kind, static_cast<std::uint64_t>(r), length));
        }
        for (const bool extra : {false, true}) {
            std::vector<double> shown_at;
            int reported = 0;
            std::cout << kind << (extra ? " with extra passes:" : " heavy passes alone:");
            for (const degraded::Sequence& seq : seqs) {
                const Run res = run_sequence(seq, fps, extra);
                wrong += res.wrong ? 1 : 0;
                if (res.shown_at_report > 0) {
                    ++reported;
                    shown_at.push_back(res.shown_at_report);
                    std::cout << ' ' << res.shown_at_report << '/' << res.handled_at_report;
                } else {
                    std::cout << " -";
                }
                if (res.wrong) {
                    std::cout << "(WRONG)";
                }
            }
            std::cout << "\n  reported in " << reported << "/" << runs
                      << " runs; median camera frame of the report " << median(shown_at) << "\n"
                      << std::flush;
        }
    }
    frame_costs(false, 30);
    frame_costs(true, 30);
    std::cout << "wrong texts: " << wrong << "\n";
    return wrong > 0 ? 3 : 0;
}
