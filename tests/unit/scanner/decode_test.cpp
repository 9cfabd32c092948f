// The decode pipeline on real QR codes from the zxing-cpp writer.
#if defined(STATION_TEST_QR_WRITER)

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "config.h"
#include "present.h"
#include "qr_synth.h"
#include "scanner/camera_scanner.h"
#include "scanner/preprocess.h"
#include "scanner/presence.h"
#include "scanner/zxing_compat.h"

namespace {

using scanner::CameraScanner;
using scanner::PresenceResult;

const std::string kText = "https://carnet.example.edu/Usertbs/Verifydata/48213";

// Frames of the degraded set in grey, each made on first use.
const cv::Mat& frame(const std::string& name) {
    static std::map<std::string, cv::Mat> made;
    cv::Mat& gray = made[name];
    if (gray.empty()) {
        for (const auto& r : qr_synth::degraded_recipes(kText)) {
            if (r.name == name) gray = qr_synth::to_gray(r.make());
        }
        if (gray.empty()) throw std::out_of_range(name);
    }
    return gray;
}

// What the capture thread sees once a still card has become present.
PresenceResult settled(const cv::Mat& gray) {
    scanner::PresenceGrid grid;
    grid.update(gray);
    return grid.update(gray);
}

struct Read {
    cv::Size size;
    const std::uint8_t* data;
    bool binary;
};

// A scanner with a driven clock that records every decoder read. It runs the four heavy
// passes alone; extra_passes_test.cpp covers what the extra passes add.
struct Probe {
    double now = 100000.0;
    // Added to the clock by every read, to play a slow decoder.
    double read_cost_ms = 0.0;
    // Added to the clock by the next read only.
    double on_read_extra_ms = 0.0;
    std::vector<Read> reads;
    CameraScanner scanner{nullptr, nullptr, 0, options()};

    scanner::CameraScannerOptions options() {
        scanner::CameraScannerOptions o;
        o.extra_passes = false;
        o.clock = [this] { return now; };
        o.on_read = [this](const cv::Mat& img, bool binary) {
            reads.push_back({img.size(), img.data, binary});
            now += read_cost_ms + on_read_extra_ms;
            on_read_extra_ms = 0.0;
        };
        return o;
    }
};

TEST(Decoder, IsAvailable) { EXPECT_TRUE(CameraScanner(nullptr, nullptr).available()); }

TEST(Decoder, BoundsOpenCvToTheCallingThread) {
    // As an OpenCV with a worker pool starts: one worker per core.
    cv::setNumThreads(4);
    const int pool = cv::getNumThreads();
    const CameraScanner s(nullptr, nullptr);
    EXPECT_EQ(cv::getNumThreads(), config::DECODE_OPENCV_THREADS) << "pool of " << pool;
}

class FastReads : public ::testing::TestWithParam<std::string> {};

TEST_P(FastReads, FindTheCodeWithoutHeavyPasses) {
    Probe p;
    const cv::Mat& gray = frame(GetParam());
    const PresenceResult presence = settled(gray);
    ASSERT_TRUE(presence.present);
    EXPECT_EQ(p.scanner._decode(gray, presence), kText);
    EXPECT_LE(p.reads.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Degraded, FastReads,
                         ::testing::Values("clean", "clean_offset", "blur_s2", "lowlight_g25",
                                           "small_m3", "small_m2", "tilt_12", "tilt_30", "tilt_45"),
                         [](const auto& p) { return p.param; });

struct Recovery {
    std::string frame;
    std::string pass;
    // An accepted miss: zxing-cpp 2.x and 3.x do not read the frame through this pass.
    bool misses_since_2x = false;
};

class HeavyPassRecovers : public ::testing::TestWithParam<Recovery> {};

// Each pass earns its place: a frame that both fast reads miss and the pass alone reads.
// Frames that a stronger zxing-cpp (3.x) reads at once leave nothing to show there.
TEST_P(HeavyPassRecovers, WhatTheFastReadsMiss) {
    const Recovery& c = GetParam();
    const cv::Mat& gray = frame(c.frame);
    const PresenceResult presence = settled(gray);
    ASSERT_TRUE(presence.present && presence.roi);
    const auto region = scanner::crop_roi(gray, *presence.roi);
    ASSERT_TRUE(region.has_value());

    Probe p;
    if (p.scanner._read(*region, false) || p.scanner._read(CameraScanner::_fit(gray), false)) {
        GTEST_SKIP() << c.frame
                     << ": the fast reads of this zxing-cpp read it, so no pass can show";
    }

    const auto pass = std::find_if(scanner::HEAVY_PASSES.begin(), scanner::HEAVY_PASSES.end(),
                                   [&](const auto& e) { return e.name == c.pass; });
    ASSERT_NE(pass, scanner::HEAVY_PASSES.end());
    const auto processed = pass->op(*region);
    ASSERT_TRUE(processed.has_value());
    if (ZXING_VERSION_MAJOR >= 2 && c.misses_since_2x) {
        EXPECT_EQ(p.scanner._read(*processed, pass->binary), std::nullopt)
            << "an accepted miss now reads: take it out of the table";
    } else {
        EXPECT_EQ(p.scanner._read(*processed, pass->binary), kText);
    }
}

INSTANTIATE_TEST_SUITE_P(Degraded, HeavyPassRecovers,
                         ::testing::Values(Recovery{"blur_s3", "sharpen"},
                                           Recovery{"faded_i150", "sharpen"},
                                           Recovery{"glare_x640_r100_s95", "clahe"},
                                           Recovery{"lowcontrast_r40", "clahe"},
                                           Recovery{"faded_i180", "adaptive"},
                                           // 2.3.0 and 3.1.1 read no frame of this set through
                                           // deglare; sharpen, the first pass, reads this one.
                                           Recovery{"glare_x700_r60_s95", "deglare", true}),
                         [](const auto& p) { return p.param.frame + "_" + p.param.pass; });

TEST(Decode, HeavyCycleRecoversABlurredCardAfterBothFastReads) {
    Probe p;
    const cv::Mat& gray = frame("blur_s3");
    if (Probe fast; fast.scanner._read(CameraScanner::_fit(gray), false)) {
        GTEST_SKIP() << "the fast reads of this zxing-cpp read the card";
    }
    EXPECT_EQ(p.scanner._decode(gray, settled(gray)), kText);
    // region, full frame, then sharpen on the region
    ASSERT_EQ(p.reads.size(), 3u);
    EXPECT_EQ(p.reads[0].size, p.reads[2].size);
    EXPECT_EQ(p.reads[1].size, cv::Size(1280, 720));
}

TEST(Decode, FrameWithoutACodeGivesNothing) {
    for (const char* name : {"nocode_card", "nocode_desk"}) {
        Probe p;
        const cv::Mat& gray = frame(name);
        EXPECT_EQ(p.scanner._decode(gray, settled(gray)), std::nullopt) << name;
    }
}

struct FitCase {
    cv::Size in;
    cv::Size out;
};

TEST(Fit, ReducesOnlyFramesLargerThanTheDecodeSize) {
    for (const FitCase& c :
         {FitCase{{1280, 720}, {1280, 720}}, FitCase{{640, 480}, {640, 480}},
          FitCase{{1920, 1080}, {1280, 720}}, FitCase{{1280, 1024}, {900, 720}},
          FitCase{{1600, 1200}, {960, 720}}, FitCase{{1300, 200}, {1280, 196}}}) {
        const cv::Mat in(c.in, CV_8UC1, cv::Scalar(7));
        const cv::Mat out = CameraScanner::_fit(in);
        EXPECT_EQ(out.size(), c.out) << c.in;
        if (c.in == c.out) {
            EXPECT_EQ(out.data, in.data) << "a frame that fits is not copied";
        }
    }
}

TEST(Read, HonoursTheRowStrideOfACrop) {
    cv::Mat wide(900, 1600, CV_8UC1, cv::Scalar(200));
    cv::Mat code;
    cv::resize(qr_synth::qr_modules(kText), code, cv::Size(), 6, 6, cv::INTER_NEAREST);
    code.copyTo(wide(cv::Rect(1000, 300, code.cols, code.rows)));
    const cv::Mat crop = wide(cv::Rect(950, 250, code.cols + 100, code.rows + 100));
    ASSERT_FALSE(crop.isContinuous());
    Probe p;
    EXPECT_EQ(p.scanner._read(crop, false), kText);
}

TEST(Read, ReadsAnInvertedCode) {
    cv::Mat code;
    cv::resize(qr_synth::qr_modules(kText), code, cv::Size(), 5, 5, cv::INTER_NEAREST);
    Probe p;
    ASSERT_EQ(p.scanner._read(code, false), kText);
    EXPECT_EQ(p.scanner._read(255 - code, false), kText);
}

TEST(Read, PassesOverBlankTextsAndTrims) {
    cv::Mat blank;
    cv::Mat padded;
    cv::resize(qr_synth::qr_modules("    "), blank, cv::Size(), 6, 6, cv::INTER_NEAREST);
    cv::resize(qr_synth::qr_modules("  \tHola 7  \n"), padded, cv::Size(), 6, 6, cv::INTER_NEAREST);
    cv::Mat both(std::max(blank.rows, padded.rows), blank.cols + padded.cols + 60, CV_8UC1,
                 cv::Scalar(255));
    blank.copyTo(both(cv::Rect(0, 0, blank.cols, blank.rows)));
    padded.copyTo(both(cv::Rect(blank.cols + 60, 0, padded.cols, padded.rows)));
    Probe p;
    EXPECT_EQ(p.scanner._read(blank, false), std::nullopt);
    EXPECT_EQ(p.scanner._read(both, false), "Hola 7");
    EXPECT_EQ(p.scanner._read(both, true), "Hola 7");
}

// The text as written, with every zxing-cpp version: no escapes for control characters,
// no reformatting of structured messages.
TEST(Read, GivesTheTextAsWritten) {
    const std::vector<std::string> texts = {
        "Peña Núñez 48213",
        "Usertbs/Verifydata/48213\x1d"
        "7",
        "[)>\x1e"
        "06\x1dP48213\x1e\x04",
    };
    for (const std::string& text : texts) {
        cv::Mat code;
        cv::resize(qr_synth::qr_modules(text), code, cv::Size(), 5, 5, cv::INTER_NEAREST);
        Probe p;
        EXPECT_EQ(p.scanner._read(code, false), text);
    }
}

TEST(Read, ToleratesImagesItCannotRead) {
    Probe p;
    EXPECT_EQ(p.scanner._read(cv::Mat(), false), std::nullopt);
    EXPECT_EQ(p.scanner._read(cv::Mat(10, 10, CV_8UC3, cv::Scalar::all(0)), false), std::nullopt);
    EXPECT_EQ(p.scanner._read(cv::Mat(1, 1, CV_8UC1, cv::Scalar(0)), false), std::nullopt);
}

// ---- Scheduling of reads: plain frames without a code, a driven clock ----

const cv::Mat kDark(720, 1280, CV_8UC1, cv::Scalar(60));

cv::Mat glare_without_code() {
    cv::Mat img(720, 1280, CV_8UC1, cv::Scalar(60));
    img(cv::Rect(100, 100, 200, 200)).setTo(250);
    return img;
}

TEST(Decode, IdleFramesAreReadEverySecondFrame) {
    Probe p;
    std::vector<std::size_t> reads_after;
    for (int i = 0; i < 4; ++i) {
        p.scanner._decode(kDark, PresenceResult{});
        reads_after.push_back(p.reads.size());
    }
    EXPECT_EQ(reads_after, (std::vector<std::size_t>{0, 1, 1, 2}));
    EXPECT_EQ(p.reads[0].data, kDark.data);  // the whole frame, not a copy
}

TEST(Decode, PresenceRestartsTheIdleCount) {
    Probe p;
    p.scanner._decode(kDark, PresenceResult{});
    EXPECT_EQ(p.scanner._idle_counter(), 1);
    p.scanner._decode(kDark, present());
    EXPECT_EQ(p.scanner._idle_counter(), 0);
    const std::size_t before = p.reads.size();
    p.scanner._decode(kDark, PresenceResult{});
    EXPECT_EQ(p.reads.size(), before);
    EXPECT_EQ(p.scanner._idle_counter(), 1);
}

TEST(Decode, PresentFrameReadsRegionThenFullThenEachPassOnTheRegion) {
    Probe p;
    const cv::Mat img = glare_without_code();
    const scanner::Roi roi{0.05, 0.1, 0.4, 0.6};
    EXPECT_EQ(p.scanner._decode(img, present(roi)), std::nullopt);
    const cv::Size region = scanner::crop_roi(img, roi)->size();
    std::vector<cv::Size> sizes;
    std::vector<bool> binary;
    for (const Read& r : p.reads) {
        sizes.push_back(r.size);
        binary.push_back(r.binary);
    }
    // deglare runs here: the glare block is far above 0.4 % of the region
    EXPECT_EQ(sizes, (std::vector<cv::Size>{region, {1280, 720}, region, region, region, region}));
    EXPECT_EQ(binary, (std::vector<bool>{false, false, false, false, true, false}));
    EXPECT_EQ(p.scanner._last_heavy_ms(), 100000.0);
}

TEST(Decode, DeglareCostsNoReadWithoutGlare) {
    Probe p;
    p.scanner._decode(kDark, present());
    EXPECT_EQ(p.reads.size(), 1u + 3u);  // full frame, sharpen, clahe, adaptive
}

TEST(Decode, RegionTooSmallToCropLeavesTheFullFrameAsTarget) {
    Probe p;
    p.scanner._decode(kDark, present(scanner::Roi{0.5, 0.5, 0.52, 0.9}));  // 25 px wide
    ASSERT_EQ(p.reads.size(), 4u);
    for (const Read& r : p.reads) EXPECT_EQ(r.size, cv::Size(1280, 720));
    EXPECT_EQ(p.reads[0].data, kDark.data);
}

TEST(Decode, HeavyCyclesStartAtMostEveryIntervalMs) {
    Probe p;
    std::vector<std::size_t> reads;
    for (double at : {0.0, 100.0, 149.0, 150.0, 299.0, 300.0}) {
        p.now = 100000.0 + at;
        const std::size_t before = p.reads.size();
        p.scanner._decode(kDark, present());
        reads.push_back(p.reads.size() - before);
    }
    EXPECT_EQ(reads, (std::vector<std::size_t>{4, 1, 1, 4, 1, 4}));
}

TEST(Decode, SlowFastReadsHoldTheCycleButStartNoPass) {
    Probe p;
    p.read_cost_ms = 131.0;  // the full-frame read alone outlasts the budget
    p.scanner._decode(kDark, present());
    EXPECT_EQ(p.reads.size(), 1u);
    EXPECT_EQ(p.scanner._last_heavy_ms(), 100131.0);
    // The held cycle blocks the next one as if it had run.
    p.read_cost_ms = 0.0;
    p.now += 100.0;
    p.scanner._decode(kDark, present());
    EXPECT_EQ(p.reads.size(), 2u);
}

// A pass starts only when it ends within the budget by what it cost before or, never run,
// by its first price in full reads of this frame: the frame then ends within the budget
// too. Here every read costs the same, so each pass is cheaper than its first price.
TEST(Decode, APassStartsOnlyWhenItEndsBeforeTheDeadline) {
    struct Case {
        double read_cost_ms;
        std::size_t reads;
    };
    // First prices of sharpen, clahe, adaptive and deglare: 1.9, 2.1, 1.6 and 1.7 reads.
    // 60: after the full read at +60 none ends by +130 (sharpen would at +174).
    // 40: sharpen ends at +116 by its price and runs to +80; clahe would end at +164.
    // 30: sharpen and clahe run to +90; adaptive would end at +138.
    // 20: all three run to +80, and deglare (no read without glare) would end at +114.
    for (const Case c : {Case{60.0, 1}, Case{40.0, 2}, Case{30.0, 3}, Case{20.0, 4}}) {
        Probe p;
        p.read_cost_ms = c.read_cost_ms;
        p.scanner._decode(kDark, present());
        EXPECT_EQ(p.reads.size(), c.reads) << c.read_cost_ms << " ms per read";
        // The next cycle goes by the costs now known and, for the passes still never run,
        // by their first price again: the same passes.
        p.now += 1000.0;
        const std::size_t before = p.reads.size();
        p.scanner._decode(kDark, present());
        EXPECT_EQ(p.reads.size() - before, c.reads) << c.read_cost_ms << " ms per read";
    }
}

TEST(Decode, APassThatGotSlowerIsSkippedAndACheaperOneAfterItRuns) {
    Probe p;
    // sharpen, clahe and adaptive each once at 10 ms a read: all known to cost 10.
    p.read_cost_ms = 10.0;
    p.scanner._decode(kDark, present());
    ASSERT_EQ(p.reads.size(), 4u);
    // Then a frame on which every read takes 100 ms: after the full read 30 ms are left;
    // sharpen, known at 10, starts and takes 100 (now known at 100), and nothing starts
    // after it.
    p.now += 1000.0;
    std::size_t before = p.reads.size();
    p.read_cost_ms = 100.0;
    p.scanner._decode(kDark, present());
    EXPECT_EQ(p.reads.size() - before, 2u);
    p.now += 1000.0;
    before = p.reads.size();
    p.read_cost_ms = 10.0;
    p.on_read_extra_ms = 90.0;  // the full read alone takes 100 again
    p.scanner._decode(kDark, present());
    // sharpen (100) would end at 200: skipped; clahe and adaptive (10 each) run.
    EXPECT_EQ(p.reads.size() - before, 3u);
}

// ---- The first heavy cycle of a scanner: every pass never run ----

// A frame on which every pass gives a picture of its own, so that a read tells which pass
// made what it reads; pixels above 235 make deglare one of them.
cv::Mat noise() {
    cv::Mat img(360, 640, CV_8UC1);
    cv::RNG rng(7);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    return img;
}

std::uint64_t fingerprint(const cv::Mat& img, bool binary) {
    std::uint64_t h = 1469598103934665603ull ^ (binary ? 1u : 0u);
    h = (h ^ static_cast<std::uint64_t>(img.cols)) * 1099511628211ull;
    h = (h ^ static_cast<std::uint64_t>(img.rows)) * 1099511628211ull;
    for (int y = 0; y < img.rows; ++y) {
        const std::uint8_t* row = img.ptr<std::uint8_t>(y);
        for (int x = 0; x < img.cols; ++x) h = (h ^ row[x]) * 1099511628211ull;
    }
    return h;
}

struct PassCost {
    std::string name;
    double first_cost;
};

// On a fresh scanner, every read of a pass's picture costs what that pass is priced at
// before it has run, in reads of the frame, and the frame's own read costs `fast_ms`. A
// pass that starts must then end by the deadline, and one that would end by it must
// start: the frame runs exactly the passes that fit one after the other, and never past
// the budget. Priced at one read each, a frame whose read costs 8 ms started the passes
// up to upscaled and ran to 145 ms; one of 20 ms, sharpen to adaptive, to 132 ms.
TEST(FirstCycle, PassesAtTheirTypicalCostRunWhileTheyFitAndNeverPastTheBudget) {
    const cv::Mat img = noise();
    std::vector<PassCost> passes;
    std::map<std::uint64_t, std::size_t> by_picture;
    const auto add = [&](const auto& pass) {
        const auto out = pass.op(img);
        ASSERT_TRUE(out.has_value()) << pass.name;
        by_picture[fingerprint(*out, pass.binary)] = passes.size();
        passes.push_back({std::string(pass.name), pass.first_cost});
    };
    for (const auto& p : scanner::HEAVY_PASSES) add(p);
    for (const auto& p : scanner::EXTRA_PASSES) add(p);
    ASSERT_EQ(by_picture.size(), passes.size()) << "two passes gave the same picture";

    for (const double fast_ms : {4.0, 8.0, 12.0, 20.0, 30.0, 45.0, 70.0}) {
        double now = 100000.0;
        std::vector<std::string> ran;
        scanner::CameraScannerOptions o;
        o.extra_passes = true;
        o.multi_frame = false;
        o.clock = [&] { return now; };
        o.on_read = [&](const cv::Mat& read, bool binary) {
            if (read.data == img.data) {
                now += fast_ms;
                return;
            }
            const auto it = by_picture.find(fingerprint(read, binary));
            if (it == by_picture.end()) {
                ADD_FAILURE() << "a read of no pass's picture";
                return;
            }
            ran.push_back(passes[it->second].name);
            now += passes[it->second].first_cost * fast_ms;
        };
        CameraScanner scanner(nullptr, nullptr, 0, o);
        const double started = now;
        EXPECT_EQ(scanner._decode(img, present()), std::nullopt);

        // What fits, pass after pass, when each costs what it will.
        std::vector<std::string> fit;
        double t = fast_ms;
        for (const PassCost& pass : passes) {
            if (t + pass.first_cost * fast_ms <= config::DECODE_BUDGET_MS) {
                fit.push_back(pass.name);
                t += pass.first_cost * fast_ms;
            }
        }
        EXPECT_EQ(ran, fit) << fast_ms << " ms per fast read";
        EXPECT_LE(now - started, config::DECODE_BUDGET_MS) << fast_ms << " ms per fast read";
    }
}

}  // namespace

#endif  // STATION_TEST_QR_WRITER
