// Reading the frames of one presence episode together, and the switch that takes it out.
#if defined(STATION_TEST_QR_WRITER)

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "config.h"
#include "present.h"
#include "qr_synth.h"
#include "scanner/camera_scanner.h"
#include "scanner/frame_stack.h"
#include "scanner/presence.h"

namespace {

using scanner::CameraScanner;
using scanner::FrameStack;

const std::string kText = "https://carnet.example.edu/Usertbs/Verifydata/48213";
// Another card of the same layout and code size, one digit apart.
const std::string kOther = "https://carnet.example.edu/Usertbs/Verifydata/48218";

constexpr int kModulePx = 5;

// Where the code lies in qr_synth's frame of a card centred at (640 + dx, 360 + dy).
struct Code {
    cv::Point2d center;
    double side = 0.0;
};

Code code_of(const std::string& text, int dx, int dy) {
    const int side = qr_synth::qr_modules(text).cols * kModulePx;
    const int card_w = side * 17 / 10 + 40;
    return {cv::Point2d(640 + dx + card_w / 2.0 - 20 - side / 2.0, 360 + dy), double(side)};
}

cv::Mat card(const std::string& text, int dx = 0, int dy = 0) {
    qr_synth::Scene s{text};
    s.module_px = kModulePx;
    s.dx = dx;
    s.dy = dy;
    return qr_synth::card_frame(s);
}

// A lamp's reflection on the code at `along` (-1: its left edge, 1: its right edge),
// saturating the sensor over a disc of 0.7 of the code's side, sensor noise new in every
// frame; grey.
cv::Mat glared(const std::string& text, double along, std::uint64_t seed, int dx = 0) {
    const Code c = code_of(text, dx, 0);
    cv::Mat gray = qr_synth::to_gray(qr_synth::dimmed(card(text, dx), 1.0, 0.0, 2.0, seed));
    cv::Mat lit;
    gray.convertTo(lit, CV_32F);
    const double r = c.side * 0.15;
    for (int y = 0; y < lit.rows; ++y) {
        for (int x = 0; x < lit.cols; ++x) {
            const double dx2 = x - (c.center.x + along * c.side / 2.0);
            const double dy2 = y - c.center.y;
            lit.at<float>(y, x) +=
                static_cast<float>(600.0 * std::exp(-(dx2 * dx2 + dy2 * dy2) / (2.0 * r * r)));
        }
    }
    lit.convertTo(gray, CV_8U);
    return gray;
}

// The card's region as the presence grid gives it: the card and a margin.
scanner::Roi card_roi() { return {0.22, 0.12, 0.78, 0.88}; }

// The reflection swings across the code: no frame shows all of it.
std::vector<cv::Mat> swinging_glare(const std::string& text, int frames) {
    std::vector<cv::Mat> out;
    for (int i = 0; i < frames; ++i) {
        out.push_back(glared(text, i % 2 ? 0.8 : -0.8, 100 + i));
    }
    return out;
}

// A scanner with a driven clock: each frame comes 40 ms after the one before (a heavy
// cycle every fourth frame), and the reads cost no time, so the deadline never cuts a
// cycle short.
struct Loop {
    explicit Loop(bool multi_frame) : scanner(nullptr, nullptr, 0, options(multi_frame)) {}

    double now = 100000.0;
    std::vector<cv::Size> reads;
    CameraScanner scanner;

    scanner::CameraScannerOptions options(bool multi_frame) {
        scanner::CameraScannerOptions o;
        o.multi_frame = multi_frame;
        o.clock = [this] { return now; };
        o.on_read = [this](const cv::Mat& img, bool) { reads.push_back(img.size()); };
        return o;
    }

    // The texts decoded frame by frame, nothing where a frame gave none.
    std::vector<std::optional<std::string>> run(const std::vector<cv::Mat>& frames) {
        std::vector<std::optional<std::string>> texts;
        for (const cv::Mat& f : frames) {
            texts.push_back(scanner._decode(f, present(card_roi())));
            now += 40.0;
        }
        return texts;
    }
};

// Whether the whole pipeline reads the frame alone, with all the time it wants.
std::optional<std::string> alone(const cv::Mat& gray) {
    scanner::CameraScannerOptions o;
    o.multi_frame = false;
    o.clock = [] { return 0.0; };
    CameraScanner s(nullptr, nullptr, 0, o);
    return s._decode(gray, present(card_roi()));
}

std::optional<std::string> first_text(const std::vector<std::optional<std::string>>& texts) {
    for (const auto& t : texts) {
        if (t) return t;
    }
    return std::nullopt;
}

cv::Rect card_rect() {
    const scanner::Roi r = card_roi();
    return {static_cast<int>(r.x1 * 1280), static_cast<int>(r.y1 * 720),
            static_cast<int>((r.x2 - r.x1) * 1280), static_cast<int>((r.y2 - r.y1) * 720)};
}

TEST(MultiFrame, IsOnByDefault) {
    EXPECT_TRUE(config::DECODE_MULTI_FRAME);
    EXPECT_TRUE(scanner::CameraScannerOptions{}.multi_frame);
}

TEST(MultiFrame, ASequenceNoSingleFrameOfWhichIsReadIsRead) {
    const auto frames = swinging_glare(kText, 16);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (alone(frames[i])) {
            GTEST_SKIP() << "frame " << i
                         << " is read alone by this zxing-cpp: the sequence proves nothing here";
        }
    }
    EXPECT_EQ(first_text(Loop(true).run(frames)), kText);
    // Off, the loop reads each frame alone: nothing.
    EXPECT_EQ(first_text(Loop(false).run(frames)), std::nullopt);
}

// The code's box inside card_rect().
cv::Rect code_box(const std::string& text) {
    const Code c = code_of(text, 0, 0);
    const cv::Rect r = card_rect();
    return {static_cast<int>(c.center.x - c.side / 2) - r.x,
            static_cast<int>(c.center.y - c.side / 2) - r.y, static_cast<int>(c.side),
            static_cast<int>(c.side)};
}

TEST(MultiFrame, FramesOfOneCardAreAlignedAndKept) {
    // The hand trembles: the card moves by a few pixels from frame to frame.
    const scanner::FrameShift m =
        FrameStack::_align(glared(kText, 0.8, 300, 1), glared(kText, -0.8, 301, 4), card_rect());
    EXPECT_TRUE(m.sure) << m.response;
    EXPECT_NEAR(m.shift.x, 3.0, 0.5);
    EXPECT_NEAR(m.shift.y, 0.0, 0.5);

    FrameStack stack(6);
    const int shifts[] = {0, 3, -2, 4, 1};
    for (int i = 0; i < 5; ++i) {
        stack.push(glared(kText, i % 2 ? 0.8 : -0.8, 200 + i, shifts[i]), card_rect());
    }
    const auto fused = stack.fuse();
    ASSERT_TRUE(fused.has_value());
    ASSERT_EQ(fused->aligned.size(), 5u);
    for (std::size_t k = 1; k < fused->aligned.size(); ++k) {
        const cv::Rect box = code_box(kText);
        EXPECT_LT(FrameStack::_disagreement(fused->aligned[0](box), fused->aligned[k](box)), 0.005)
            << k;
    }
    EXPECT_TRUE(stack.confirm(*fused, code_box(kText)));
    EXPECT_EQ(stack.size(), 5u);
}

TEST(MultiFrame, AlignmentFindsTheShiftOverRegionsOfAnySize) {
    // Regions whose half-size copy pads to an odd transform size (225, 270 x 225) as well
    // as an even one: the shift found is the card's, without the pixel of bias that
    // cv::phaseCorrelate's quadrant swap gives an odd size.
    struct Case {
        cv::Rect region;
        int dx;
        int dy;
    };
    const Case cases[] = {
        {card_rect(), 3, 0},           {{375, 136, 529, 447}, 0, 0}, {{375, 136, 529, 447}, -2, 3},
        {{401, 158, 450, 449}, 4, -1}, {{300, 100, 611, 501}, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.region << " moved by " << c.dx << ", " << c.dy);
        const cv::Mat newest = qr_synth::to_gray(qr_synth::dimmed(card(kText), 1.0, 0.0, 2.0, 5));
        const cv::Mat older =
            qr_synth::to_gray(qr_synth::dimmed(card(kText, c.dx, c.dy), 1.0, 0.0, 2.0, 6));
        const scanner::FrameShift m = FrameStack::_align(newest, older, c.region);
        EXPECT_TRUE(m.sure) << m.response;
        // Half a pixel: the half-size correlation's own error on an odd shift.
        EXPECT_NEAR(m.shift.x, c.dx, 0.5);
        EXPECT_NEAR(m.shift.y, c.dy, 0.5);
    }
}

TEST(MultiFrame, FramesAreCombinedAgainAsIfFreshAfterMoreFramesCome) {
    // Each frame's spectrum is kept between combinations: the second combination, with
    // one frame more and the region moved, is the one a new stack makes of the same frames.
    const int shifts[] = {0, 3, -2, 4, 1, 2};
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 6; ++i) {
        frames.push_back(glared(kText, i % 2 ? 0.8 : -0.8, 600 + i, shifts[i]));
    }
    const cv::Rect moved = card_rect() + cv::Point(8, -6);
    FrameStack kept(6);
    for (int i = 0; i < 5; ++i) kept.push(frames[i], card_rect());
    ASSERT_TRUE(kept.fuse().has_value());
    for (const cv::Rect& region : {card_rect(), moved}) {
        SCOPED_TRACE(testing::Message() << "newest region " << region);
        FrameStack again = kept;
        again.push(frames[5], region);
        FrameStack fresh(6);
        for (int i = 0; i < 5; ++i) fresh.push(frames[i], card_rect());
        fresh.push(frames[5], region);
        const auto a = again.fuse();
        const auto b = fresh.fuse();
        ASSERT_TRUE(a.has_value());
        ASSERT_TRUE(b.has_value());
        ASSERT_EQ(a->aligned.size(), 6u);
        ASSERT_EQ(b->aligned.size(), 6u);
        EXPECT_EQ(cv::norm(a->mean, b->mean, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(a->minimum, b->minimum, cv::NORM_INF), 0.0);
    }
}

TEST(MultiFrame, FramesOfAMovingCardAreNotCombined) {
    // Frame by frame the card moves by these steps (pixels along x); frames further apart
    // than the still limit end the combination there, older ones forgotten.
    struct Case {
        std::vector<int> steps;  // from the oldest frame on
        std::size_t combined;    // frames in the combination, 0: none
        std::size_t left;        // frames kept after it
    };
    const double still = 8.0;
    const Case cases[] = {
        {{2, -3, 4, 1}, 5, 5},   // a trembling hand
        {{20, 25, 3, 2}, 3, 3},  // a swing that stops
        {{2, 3, 2, 20}, 0, 1},   // a stop and then a swing
        {{25, -20, 3}, 2, 2},    // a swing that turns: two frames still for each other
        {{30, -30, 30, -30}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.steps));
        FrameStack stack(6);
        int x = 0;
        stack.push(glared(kText, -0.8, 800, x), card_rect());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            x += c.steps[i];
            stack.push(glared(kText, i % 2 ? -0.8 : 0.8, 801 + i, x), card_rect());
        }
        const auto fused = stack.fuse(still);
        EXPECT_EQ(fused ? fused->aligned.size() : 0u, c.combined);
        EXPECT_EQ(stack.size(), c.left);
        // At least three: two still frames after a swing are not read together.
        const auto three = FrameStack(stack).fuse(still, 3);
        EXPECT_EQ(three.has_value(), c.combined >= 3);
    }
}

TEST(MultiFrame, FramesOfTwoCardsAreNeverCombined) {
    // Card A with the reflection on the code's left, then card B in the same place with
    // it on the right: only their combination would show a whole code.
    const cv::Mat a1 = glared(kText, -0.8, 1);
    const cv::Mat a2 = glared(kText, -0.8, 2);
    const cv::Mat b1 = glared(kOther, 0.8, 3);
    for (const cv::Mat* f : {&a1, &a2, &b1}) {
        ASSERT_EQ(alone(*f), std::nullopt);
    }
    FrameStack stack(6);
    stack.push(a1, card_rect());
    stack.push(a2, card_rect());
    stack.push(b1, card_rect());
    // The desk and the card's print match, so the frames align ...
    const auto fused = stack.fuse();
    ASSERT_TRUE(fused.has_value());
    ASSERT_EQ(fused->aligned.size(), 3u);
    // ... but the codes, which differ in few modules, do not agree: a text read from them
    // is not taken, and card A's frames are forgotten.
    const cv::Rect box = code_box(kText);
    EXPECT_GT(FrameStack::_disagreement(fused->aligned[0](box), fused->aligned[1](box)), 0.015);
    EXPECT_FALSE(stack.confirm(*fused, box));
    EXPECT_EQ(stack.size(), 1u);

    // Through the loop, the cards swapped back and forth within one episode: nothing is
    // ever reported, since no two frames of one card in a row show the whole code.
    std::vector<cv::Mat> swapped;
    for (int i = 0; i < 20; ++i) {
        swapped.push_back(i % 2 ? glared(kOther, 0.8, 40 + i) : glared(kText, -0.8, 40 + i));
    }
    EXPECT_EQ(first_text(Loop(true).run(swapped)), std::nullopt);
}

// A dark room: the scene at a `gain` of full light, sensor noise of `noise` grey levels
// new in every frame, the card trembling by a few pixels.
std::vector<cv::Mat> dark_room(bool with_card, double gain, double noise, int frames,
                               std::uint64_t seed, const std::string& text = kText) {
    const int tremor[] = {0, 2, -1, 3, 1, -2, 2, 0};
    std::vector<cv::Mat> out;
    for (int i = 0; i < frames; ++i) {
        qr_synth::Scene s{text};
        s.module_px = kModulePx;
        s.dx = tremor[i % 8];
        s.dy = tremor[(i + 3) % 8];
        s.card = with_card;
        out.push_back(qr_synth::to_gray(
            qr_synth::dimmed(qr_synth::card_frame(s), gain, 0.0, noise, seed + i)));
    }
    return out;
}

TEST(MultiFrame, ACardInADarkRoomIsPresentAndTheBareDarkDeskIsNot) {
    struct Light {
        double gain;
        double noise;
    };
    for (const Light l : {Light{0.04, 3.0}, Light{0.05, 4.5}, Light{0.07, 4.0}, Light{0.1, 3.0}}) {
        SCOPED_TRACE(testing::Message() << "gain " << l.gain << " noise " << l.noise);
        scanner::PresenceGrid lit;
        lit.set_low_light(true);
        scanner::PresenceGrid plain;
        std::optional<scanner::Roi> roi;
        bool plain_present = false;
        for (const cv::Mat& f : dark_room(true, l.gain, l.noise, 4, 10)) {
            const auto p = lit.update(f);
            if (p.present) roi = p.roi;
            plain_present = plain_present || plain.update(f).present;
        }
        // The card's region holds the code.
        ASSERT_TRUE(roi.has_value());
        const Code c = code_of(kText, 0, 0);
        EXPECT_LE(roi->x1 * 1280, c.center.x - c.side / 2);
        EXPECT_GE(roi->x2 * 1280, c.center.x + c.side / 2);
        EXPECT_LE(roi->y1 * 720, c.center.y - c.side / 2);
        EXPECT_GE(roi->y2 * 720, c.center.y + c.side / 2);
        // Without the low-light look, as the grid always was: the card is not seen.
        EXPECT_FALSE(plain_present);

        scanner::PresenceGrid desk;
        desk.set_low_light(true);
        for (const cv::Mat& f : dark_room(false, l.gain, l.noise, 12, 50)) {
            const auto p = desk.update(f);
            EXPECT_FALSE(p.present);
            EXPECT_TRUE(p.active_cells.empty());
        }
    }
}

// A bright window behind the card, for which the camera's exposure is set: the card and
// the desk at `gain` of their light, the window (the frame's left `window_w` pixels, where
// the card is not) washed out, sensor noise of 2 grey levels; grey.
cv::Mat backlit(bool with_card, double gain, int window_w, std::uint64_t seed) {
    qr_synth::Scene s{kText};
    s.module_px = kModulePx;
    s.card = with_card;
    const cv::Mat scene = qr_synth::to_gray(qr_synth::card_frame(s));
    qr_synth::Scene bare = s;
    bare.card = false;
    const cv::Mat desk = qr_synth::to_gray(qr_synth::card_frame(bare));
    cv::Mat out;
    scene.convertTo(out, -1, gain);
    cv::Mat window = cv::Mat::zeros(out.size(), CV_8U);
    window(cv::Rect(0, 0, window_w, out.rows)).setTo(255);
    window.setTo(0, scene != desk);
    out.setTo(252, window);
    return qr_synth::dimmed(out, 1.0, 0.0, 2.0, seed);
}

TEST(MultiFrame, ABacklitCardIsPresentAndReadAndTheBareBacklitDeskIsNot) {
    struct Case {
        double gain;
        int window_w;
    };
    for (const Case c : {Case{0.12, 400}, Case{0.2, 300}, Case{0.3, 500}, Case{0.45, 200}}) {
        SCOPED_TRACE(testing::Message() << "gain " << c.gain << " window " << c.window_w);
        const cv::Mat f1 = backlit(true, c.gain, c.window_w, 1);
        const cv::Mat f2 = backlit(true, c.gain, c.window_w, 2);
        scanner::PresenceGrid lit;
        lit.set_low_light(true);
        lit.update(f1);
        const scanner::PresenceResult p = lit.update(f2);
        ASSERT_TRUE(p.present);
        ASSERT_TRUE(p.roi.has_value());
        const Code code = code_of(kText, 0, 0);
        EXPECT_LE(p.roi->x1 * 1280, code.center.x - code.side / 2);
        EXPECT_GE(p.roi->x2 * 1280, code.center.x + code.side / 2);
        EXPECT_LE(p.roi->y1 * 720, code.center.y - code.side / 2);
        EXPECT_GE(p.roi->y2 * 720, code.center.y + code.side / 2);
        // Present, the frame gets the region read and the heavy passes: the code is read.
        Loop loop(true);
        EXPECT_EQ(loop.scanner._decode(f2, p), kText);

        scanner::PresenceGrid desk;
        desk.set_low_light(true);
        for (std::uint64_t seed = 10; seed < 14; ++seed) {
            const auto q = desk.update(backlit(false, c.gain, c.window_w, seed));
            EXPECT_FALSE(q.present);
        }
    }
}

TEST(MultiFrame, ADimSequenceNoSingleFrameOfWhichIsReadIsRead) {
    const auto frames = dark_room(true, 0.03, 4.0, 16, 700);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (alone(frames[i])) {
            GTEST_SKIP() << "frame " << i
                         << " is read alone by this zxing-cpp: the sequence proves nothing here";
        }
    }
    EXPECT_EQ(first_text(Loop(true).run(frames)), kText);
    EXPECT_EQ(first_text(Loop(false).run(frames)), std::nullopt);
}

TEST(MultiFrame, DimFramesOfTwoCardsGiveNoTextOfAnotherCard) {
    // Two cards one digit apart, each too dim to be read from one frame, swapped in the
    // same place every few frames: what the mean of frames of both would show is neither.
    const auto a = dark_room(true, 0.03, 4.0, 24, 900, kText);
    const auto b = dark_room(true, 0.03, 4.0, 24, 950, kOther);
    for (const int run : {1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << "swapped every " << run << " frames");
        std::vector<cv::Mat> frames;
        std::vector<std::string> shown;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const bool other = (i / static_cast<std::size_t>(run)) % 2 == 1;
            frames.push_back(other ? b[i] : a[i]);
            shown.push_back(other ? kOther : kText);
        }
        const auto texts = Loop(true).run(frames);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (texts[i]) {
                EXPECT_EQ(*texts[i], shown[i]) << "frame " << i;
            }
        }
    }
}

// The index of the first frame that gave a text, -1 when none did.
int first_report(const std::vector<std::optional<std::string>>& texts) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i]) return static_cast<int>(i);
    }
    return -1;
}

TEST(MultiFrame, AShortLookThatOneFrameAtATimeReadsIsReadNoLater) {
    // A frame that only a heavy pass reads: the fast reads of a fresh scanner miss it.
    std::optional<cv::Mat> good;
    for (const auto& recipe : qr_synth::degraded_recipes(kText)) {
        const cv::Mat gray = qr_synth::to_gray(recipe.make());
        Loop probe(false);
        if (probe.scanner._decode(gray, present(card_roi())) == kText && probe.reads.size() > 2) {
            good = gray;
            break;
        }
    }
    ASSERT_TRUE(good.has_value()) << "no frame of the set needs a heavy pass";
    // Around it, the card moving fast: blurred past reading, alone or together.
    std::vector<cv::Mat> moving;
    for (int i = 0; i < 12; ++i) {
        moving.push_back(qr_synth::to_gray(qr_synth::dimmed(
            qr_synth::blurred(card(kText, (i % 3) - 1), 7.0), 1.0, 0.0, 2.0, 500 + i)));
    }
    int compared = 0;
    for (const int length : {1, 2}) {
        for (int at = 0; at + length <= 12; ++at) {
            SCOPED_TRACE(testing::Message() << length << " good frame(s) from frame " << at);
            std::vector<cv::Mat> frames = moving;
            for (int i = at; i < at + length; ++i) frames[static_cast<std::size_t>(i)] = *good;
            const auto off = Loop(false).run(frames);
            const auto on = Loop(true).run(frames);
            const int off_at = first_report(off);
            if (off_at < 0) continue;  // not between heavy cycles: one frame alone misses it
            ++compared;
            EXPECT_EQ(first_report(on), off_at);
            EXPECT_EQ(on[static_cast<std::size_t>(off_at)], kText);
        }
    }
    EXPECT_GT(compared, 0);
}

TEST(MultiFrame, ACardReadOnItsFirstPresentFrameIsReadThereWithTheSameReads) {
    for (const auto& recipe : qr_synth::degraded_recipes(kText)) {
        const cv::Mat gray = qr_synth::to_gray(recipe.make());
        scanner::PresenceGrid grid;
        grid.update(gray);
        const scanner::PresenceResult presence = grid.update(gray);
        if (!presence.present) continue;
        Loop on(true);
        Loop off(false);
        const auto text = off.scanner._decode(gray, presence);
        EXPECT_EQ(on.scanner._decode(gray, presence), text) << recipe.name;
        EXPECT_EQ(on.reads, off.reads) << recipe.name;
    }
}

// A 30 fps camera on a driven clock that hands out only its newest frame and, when that
// was handed out already, waits for the next; every decoder read costs the loop
// kReadMs of that clock, so the loop falls behind the camera as a real one does.
struct PacedLoop {
    static constexpr double kPeriodMs = 1000.0 / 30.0;
    static constexpr double kReadMs = 9.0;

    class Camera final : public scanner::FrameSource {
    public:
        explicit Camera(PacedLoop& loop) : loop_(loop) {}
        bool is_opened() const override { return true; }
        bool set(int, double) override { return true; }
        bool read(cv::Mat& out) override {
            const std::lock_guard lock(loop_.m);
            int k = static_cast<int>(std::floor(loop_.now / kPeriodMs));
            if (k <= loop_.shown) {
                k = loop_.shown + 1;
                loop_.now = k * kPeriodMs;
            }
            if (k >= static_cast<int>(loop_.frames.size())) {
                return false;
            }
            loop_.shown = k;
            loop_.handled.push_back(k);
            loop_.frames[static_cast<std::size_t>(k)].copyTo(out);
            return true;
        }
        void release() override {}

    private:
        PacedLoop& loop_;
    };

    std::vector<cv::Mat> frames;  // BGR
    std::mutex m;
    std::condition_variable changed;
    double now = 0.0;
    int shown = -1;
    std::vector<int> handled;  // the camera frames the loop took, in turn
    int reported_at = -1;
    std::string reported;
    bool ended = false;

    // The camera frame at which a text was first reported, -1 when none was.
    int run(bool multi_frame) {
        scanner::CameraScannerOptions o;
        o.multi_frame = multi_frame;
        o.clock = [this] {
            const std::lock_guard lock(m);
            return now;
        };
        o.on_read = [this](const cv::Mat&, bool) {
            const std::lock_guard lock(m);
            now += kReadMs;
        };
        o.sleep = [this](double ms) {
            {
                const std::lock_guard lock(m);
                now += ms;
                // A failed read: the camera has no frame left.
                ended = ended || ms >= 50.0;
            }
            changed.notify_all();
        };
        o.open_source = [this](int) { return std::make_unique<Camera>(*this); };
        CameraScanner scanner(
            nullptr,
            [this](const std::string& text) {
                {
                    const std::lock_guard lock(m);
                    if (reported_at < 0) {
                        reported_at = shown;
                        reported = text;
                    }
                }
                changed.notify_all();
            },
            0, o);
        scanner.start();
        {
            std::unique_lock lock(m);
            // Guards against a hang; the driven clock times nothing.
            changed.wait_for(lock, std::chrono::seconds(120), [this] { return ended; });
        }
        scanner.stop();
        return reported_at;
    }
};

TEST(MultiFrame, ABriefStopOfAFastHandThatOneFrameAtATimeReadsIsReadNoLater) {
    // The hand sweeps the card across the view, blurred past reading, and stops for a
    // few frames, where a frame alone reads.
    const auto sweep = [](int i, int stop_at, int stop_for) {
        const bool stopped = i >= stop_at && i < stop_at + stop_for;
        const int at = stopped ? stop_at : i;
        const int dx = static_cast<int>(60.0 * std::sin(0.45 * at));
        const int dy = static_cast<int>(25.0 * std::cos(0.3 * at));
        const cv::Mat bgr = card(kText, dx, dy);
        return stopped ? qr_synth::dimmed(bgr, 1.0, 0.0, 2.0, 700 + static_cast<std::uint64_t>(i))
                       : qr_synth::dimmed(qr_synth::blurred(bgr, 9.0), 1.0, 0.0, 2.0,
                                          700 + static_cast<std::uint64_t>(i));
    };
    int compared = 0;
    for (const int stop_for : {2, 3, 4}) {
        for (int stop_at = 4; stop_at <= 16; stop_at += 3) {
            SCOPED_TRACE(testing::Message() << stop_for << " still frames from frame " << stop_at);
            PacedLoop off;
            PacedLoop on;
            for (int i = 0; i < 22; ++i) {
                off.frames.push_back(sweep(i, stop_at, stop_for));
            }
            on.frames = off.frames;
            const int off_at = off.run(false);
            const int on_at = on.run(true);
            if (off_at < 0) continue;  // one frame at a time missed the stop: nothing to keep
            ++compared;
            EXPECT_EQ(off.reported, kText);
            EXPECT_EQ(on.reported, kText);
            EXPECT_GE(on_at, 0);
            EXPECT_LE(on_at, off_at + 1)
                << "taken one frame at a time: " << testing::PrintToString(off.handled)
                << ", read together: " << testing::PrintToString(on.handled);
        }
    }
    EXPECT_GE(compared, 8);
}

}  // namespace

#endif
