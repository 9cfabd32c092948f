// Per-frame costs of the capture thread's work on 1280 x 720 frames: the presence update,
// the idle path (nothing in front of the camera) and the present path with and without
// a heavy cycle.

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "qr_synth.h"
#include "scanner/camera_scanner.h"
#include "scanner/presence.h"
#include "support/clock.h"

namespace {

const std::string kText = "https://carnet.example.edu/Usertbs/Verifydata/48213";

cv::Mat grey_scene(bool card, const std::string& text = kText) {
    qr_synth::Scene s{text};
    s.card = card;
    return qr_synth::to_gray(qr_synth::card_frame(s));
}

// Two frames that differ a little, as consecutive camera frames do, so the difference
// map is made on every update.
void BM_PresenceUpdate(benchmark::State& state) {
    const cv::Mat a = grey_scene(true);
    const cv::Mat b = qr_synth::to_gray(
        qr_synth::dimmed(qr_synth::card_frame(qr_synth::Scene{kText}), 1.0, 3.0, 2.0, 5));
    scanner::PresenceGrid grid;
    bool flip = false;
    for (auto _ : state) {
        benchmark::DoNotOptimize(grid.update(flip ? a : b));
        flip = !flip;
    }
}
BENCHMARK(BM_PresenceUpdate)->Unit(benchmark::kMillisecond);

// The whole per-frame work of the capture thread on a bare desk: grey conversion, grid,
// and the idle decode (every second frame is read).
void BM_IdleFrame(benchmark::State& state) {
    const cv::Mat frame = qr_synth::card_frame([] {
        qr_synth::Scene s{kText};
        s.card = false;
        return s;
    }());
    scanner::PresenceGrid grid;
    scanner::CameraScanner scanner(nullptr, nullptr);
    cv::Mat gray;
    for (auto _ : state) {
        cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
        const auto presence = grid.update(gray);
        benchmark::DoNotOptimize(scanner._decode(gray, presence));
    }
}
BENCHMARK(BM_IdleFrame)->Unit(benchmark::kMillisecond);

// A single full-frame read of a frame without a code: what every second idle frame costs.
void BM_ReadFullFrameNoCode(benchmark::State& state) {
    const cv::Mat gray = grey_scene(false);
    scanner::CameraScanner scanner(nullptr, nullptr);
    for (auto _ : state) {
        benchmark::DoNotOptimize(scanner._read(gray, false));
    }
}
BENCHMARK(BM_ReadFullFrameNoCode)->Unit(benchmark::kMillisecond);

// Present path on a card whose code the fast reads find (the usual good scan).
void BM_PresentFastHit(benchmark::State& state) {
    const cv::Mat gray = grey_scene(true);
    scanner::PresenceGrid grid;
    grid.update(gray);
    const auto presence = grid.update(gray);
    scanner::CameraScanner scanner(nullptr, nullptr);
    for (auto _ : state) {
        benchmark::DoNotOptimize(scanner._decode(gray, presence));
    }
}
BENCHMARK(BM_PresentFastHit)->Unit(benchmark::kMillisecond);

// Present path on a card without a readable code. arg 0: the heavy gate stays closed
// (frames between two cycles: the two fast reads only); arg 1: every frame starts a heavy
// cycle, which runs until a pass is read or the 130 ms budget is spent.
void BM_PresentNoCode(benchmark::State& state) {
    const bool heavy = state.range(0) != 0;
    const cv::Mat gray = grey_scene(true, "");
    scanner::PresenceGrid grid;
    grid.update(gray);
    const auto presence = grid.update(gray);
    double offset = 0.0;
    scanner::CameraScannerOptions o;
    // Real time for the budget; each frame moved far enough for the gate when asked.
    o.clock = [&offset] { return support::steady_ms() + offset; };
    scanner::CameraScanner scanner(nullptr, nullptr, 0, o);
    scanner._decode(gray, presence);  // the first cycle: closes the gate for arg 0
    for (auto _ : state) {
        if (heavy) offset += 1000.0;
        benchmark::DoNotOptimize(scanner._decode(gray, presence));
    }
    state.SetLabel(heavy ? "heavy cycle every frame" : "fast reads only");
}
BENCHMARK(BM_PresentNoCode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Present path with a heavy cycle on a blurred card: the region and full reads miss,
// sharpen recovers it.
void BM_PresentBlurRecovered(benchmark::State& state) {
    const cv::Mat gray =
        qr_synth::to_gray(qr_synth::blurred(qr_synth::card_frame(qr_synth::Scene{kText}), 3.0));
    scanner::PresenceGrid grid;
    grid.update(gray);
    const auto presence = grid.update(gray);
    double offset = 0.0;
    scanner::CameraScannerOptions o;
    o.clock = [&offset] { return support::steady_ms() + offset; };
    scanner::CameraScanner scanner(nullptr, nullptr, 0, o);
    for (auto _ : state) {
        offset += 1000.0;
        benchmark::DoNotOptimize(scanner._decode(gray, presence));
    }
}
BENCHMARK(BM_PresentBlurRecovered)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
