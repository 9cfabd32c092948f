// The extra passes that run after the four heavy passes, and the switch that takes them
// out again.
#if defined(STATION_TEST_QR_WRITER)

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "present.h"
#include "qr_synth.h"
#include "scanner/camera_scanner.h"
#include "scanner/preprocess.h"
#include "scanner/presence.h"

namespace {

using scanner::CameraScanner;
using scanner::PresenceResult;

const std::string kText = "https://carnet.example.edu/Usertbs/Verifydata/48213";

struct Read {
    cv::Size size;
    bool binary;
};

// A scanner with a driven clock that records every decoder read.
struct Probe {
    explicit Probe(bool extra) : scanner(nullptr, nullptr, 0, options(extra)) {}

    double now = 100000.0;
    double read_cost_ms = 0.0;
    std::vector<Read> reads;
    CameraScanner scanner;

    scanner::CameraScannerOptions options(bool extra) {
        scanner::CameraScannerOptions o;
        o.extra_passes = extra;
        o.clock = [this] { return now; };
        o.on_read = [this](const cv::Mat& img, bool binary) {
            reads.push_back({img.size(), binary});
            now += read_cost_ms;
        };
        return o;
    }

    std::vector<cv::Size> sizes() const {
        std::vector<cv::Size> out;
        for (const Read& r : reads) out.push_back(r.size);
        return out;
    }
    std::vector<bool> binaries() const {
        std::vector<bool> out;
        for (const Read& r : reads) out.push_back(r.binary);
        return out;
    }
};

PresenceResult settled(const cv::Mat& gray) {
    scanner::PresenceGrid grid;
    grid.update(gray);
    return grid.update(gray);
}

const scanner::ExtraPass& extra_pass(std::string_view name) {
    const auto it = std::find_if(scanner::EXTRA_PASSES.begin(), scanner::EXTRA_PASSES.end(),
                                 [&](const auto& e) { return e.name == name; });
    if (it == scanner::EXTRA_PASSES.end()) throw std::out_of_range(std::string(name));
    return *it;
}

// ---- Frames that the four heavy passes miss and one extra pass reads ----

// Frames of real codes that both fast reads and all four heavy passes miss.
cv::Mat faded_card() {
    qr_synth::Scene s{kText};
    s.ink = 200;
    s.paper = 225;
    return qr_synth::to_gray(qr_synth::card_frame(s));
}

cv::Mat hot_spot_on_code() {
    return qr_synth::to_gray(
        qr_synth::glared(qr_synth::card_frame(qr_synth::Scene{kText}), {760, 360}, 110, 0.99));
}

struct Recovery {
    std::string frame;
    cv::Mat (*make)();
    std::string pass;
};

class ExtraPassRecovers : public ::testing::TestWithParam<Recovery> {};

// Each extra pass earns its place: a frame the four heavy passes miss and the pass alone
// reads, on the image the pass is given (the region, or the whole frame). Frames that a
// stronger zxing-cpp (3.x) reads without it leave nothing to show there.
TEST_P(ExtraPassRecovers, WhatTheHeavyPassesMiss) {
    const Recovery& c = GetParam();
    const cv::Mat gray = c.make();
    const PresenceResult presence = settled(gray);
    ASSERT_TRUE(presence.present && presence.roi);

    Probe heavy_only(false);
    if (heavy_only.scanner._decode(gray, presence)) {
        GTEST_SKIP() << c.frame << ": the heavy passes of this zxing-cpp read it";
    }

    const auto region = scanner::crop_roi(gray, *presence.roi);
    ASSERT_TRUE(region.has_value());
    const scanner::ExtraPass& pass = extra_pass(c.pass);
    const auto processed = pass.op(pass.whole_frame ? CameraScanner::_fit(gray) : *region);
    ASSERT_TRUE(processed.has_value());
    EXPECT_EQ(heavy_only.scanner._read(*processed, pass.binary), kText);
}

INSTANTIATE_TEST_SUITE_P(Degraded, ExtraPassRecovers,
                         ::testing::Values(Recovery{"faded", &faded_card, "adaptive_wide"},
                                           Recovery{"faded", &faded_card, "upscaled"},
                                           Recovery{"hot_spot", &hot_spot_on_code,
                                                    "adaptive_even"}),
                         [](const auto& p) { return p.param.frame + "_" + p.param.pass; });

TEST(ExtraPasses, AFrameOnlyAnExtraPassReadsIsReadWithTheSwitchOnAndNotWithItOff) {
    const cv::Mat gray = faded_card();
    const PresenceResult presence = settled(gray);

    Probe off(false);
    if (off.scanner._decode(gray, presence)) {
        GTEST_SKIP() << "the heavy passes of this zxing-cpp read the card";
    }
    Probe on(true);
    EXPECT_EQ(on.scanner._decode(gray, presence), kText);
    EXPECT_GT(on.reads.size(), off.reads.size());
    // The shipped setting is on. A still clock: on a busy machine the frame's budget
    // would end the passes early, and the budget is not what is checked here.
    scanner::CameraScannerOptions shipped_options;
    shipped_options.clock = [] { return 100000.0; };
    CameraScanner shipped(nullptr, nullptr, 0, shipped_options);
    EXPECT_EQ(shipped._decode(gray, presence), kText);
}

// A faint card whose region, as the grid found it, holds none of the code: the whole-frame
// pass still reads it.
TEST(ExtraPasses, AWholeFramePassLooksBeyondAWrongRegion) {
    const cv::Mat gray = faded_card();
    const scanner::Roi desk_corner{0.0, 0.0, 0.3, 0.3};
    if (Probe off(false); off.scanner._decode(gray, present(desk_corner))) {
        GTEST_SKIP() << "the heavy passes of this zxing-cpp read the card";
    }
    Probe p(true);
    EXPECT_EQ(p.scanner._decode(gray, present(desk_corner)), kText);
    EXPECT_EQ(p.reads.back().size, cv::Size(640, 360));
    EXPECT_TRUE(p.reads.back().binary);
}

TEST(ExtraPasses, FrameWithoutACodeGivesNothing) {
    qr_synth::Scene blank{""};
    const cv::Mat card = qr_synth::to_gray(qr_synth::card_frame(blank));
    const cv::Mat glared =
        qr_synth::to_gray(qr_synth::glared(qr_synth::card_frame(blank), {760, 360}, 110, 0.99));
    for (const cv::Mat* gray : {&card, &glared}) {
        Probe p(true);
        EXPECT_EQ(p.scanner._decode(*gray, settled(*gray)), std::nullopt);
        EXPECT_EQ(p.reads.size(),
                  2u + 4u + scanner::EXTRA_PASSES.size() - (gray == &card ? 1u : 0u));
    }
}

// ---- Where the extra passes run ----

cv::Mat glare_without_code() {
    cv::Mat img(720, 1280, CV_8UC1, cv::Scalar(60));
    img(cv::Rect(100, 100, 200, 200)).setTo(250);
    return img;
}

const cv::Mat kDark(720, 1280, CV_8UC1, cv::Scalar(60));

TEST(ExtraPasses, RunAfterTheHeavyPassesOnTheSameTargetAndOnlyWhenSwitchedOn) {
    const cv::Mat img = glare_without_code();
    const scanner::Roi roi{0.05, 0.1, 0.4, 0.6};
    const cv::Size region = scanner::crop_roi(img, roi)->size();
    const std::vector<cv::Size> heavy{region, {1280, 720}, region, region, region, region};
    const std::vector<bool> heavy_binary{false, false, false, false, true, false};

    Probe off(false);
    EXPECT_EQ(off.scanner._decode(img, present(roi)), std::nullopt);
    EXPECT_EQ(off.sizes(), heavy);
    EXPECT_EQ(off.binaries(), heavy_binary);

    Probe on(true);
    EXPECT_EQ(on.scanner._decode(img, present(roi)), std::nullopt);
    ASSERT_EQ(on.reads.size(), heavy.size() + scanner::EXTRA_PASSES.size());
    const std::vector<cv::Size> sizes = on.sizes();
    EXPECT_EQ(std::vector<cv::Size>(sizes.begin(), sizes.begin() + 6), heavy);
    for (std::size_t i = 0; i < scanner::EXTRA_PASSES.size(); ++i) {
        const scanner::ExtraPass& pass = scanner::EXTRA_PASSES[i];
        const Read& r = on.reads[heavy.size() + i];
        EXPECT_EQ(r.binary, pass.binary) << pass.name;
        const cv::Mat source = pass.whole_frame ? img : *scanner::crop_roi(img, roi);
        EXPECT_EQ(r.size, pass.op(source)->size()) << pass.name;
    }
}

struct Budget {
    double read_cost_ms;
    std::size_t reads;
};

// Every read costs `read_cost_ms` (R). The full-frame read and the three heavy reads (no
// glare, so no deglare read) end at 4 R; each extra pass then starts only when it ends by
// 130 ms by its first price: 2, 7.8, 3 and 2.5 full reads for adaptive_wide, upscaled,
// adaptive_even and adaptive_coarse.
TEST(ExtraPasses, AnExtraPassStartsOnlyWhenItEndsBeforeTheDeadline) {
    const std::size_t heavy = 1 + 3;
    const std::vector<Budget> budgets = {
        {0.0, heavy + scanner::EXTRA_PASSES.size()},
        {10.0, heavy + 4},  // upscaled ends at 128 by its price, adaptive_coarse at 95
        {10.2, heavy + 3},  // upscaled would end at 130.56; the two after it run
        {16.0, heavy + 2},  // adaptive_even ends at 128, adaptive_coarse would at 136
        {21.0, heavy + 1},  // adaptive_wide ends at 126
        {22.0, heavy},      // adaptive_wide would end at 132
    };
    for (const Budget& b : budgets) {
        Probe p(true);
        p.read_cost_ms = b.read_cost_ms;
        p.scanner._decode(kDark, present());
        EXPECT_EQ(p.reads.size(), b.reads) << b.read_cost_ms << " ms per read";
    }
}

TEST(ExtraPasses, IdleFramesAndFramesBetweenHeavyCyclesGetNoExtraPass) {
    Probe p(true);
    std::vector<std::size_t> idle_reads;
    for (int i = 0; i < 4; ++i) {
        const std::size_t before = p.reads.size();
        p.scanner._decode(kDark, PresenceResult{});
        idle_reads.push_back(p.reads.size() - before);
    }
    EXPECT_EQ(idle_reads, (std::vector<std::size_t>{0, 1, 0, 1}));

    const std::size_t cycle = 1 + 3 + scanner::EXTRA_PASSES.size();
    std::vector<std::size_t> reads;
    for (double at : {0.0, 100.0, 149.0, 150.0}) {
        p.now = 100000.0 + at;
        const std::size_t before = p.reads.size();
        p.scanner._decode(kDark, present());
        reads.push_back(p.reads.size() - before);
    }
    EXPECT_EQ(reads, (std::vector<std::size_t>{cycle, 1, 1, cycle}));
}

}  // namespace

#endif  // STATION_TEST_QR_WRITER
