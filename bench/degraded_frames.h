#pragma once
// A large, varied degraded set of ID-card frames, made the same way on every run: 1280 x 720
// BGR frames of a card whose QR code (zxing-cpp writer) carries "Usertbs/Verifydata/{id}",
// in ten kinds of trouble at five graded severities, plus clean frames and frames without
// a code. Also the frame sequences of a card held in a moving hand.

#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace degraded {

// The kinds of trouble, in report order.
const std::vector<std::string>& kinds();

struct Recipe {
    // Unique, usable as a file name.
    std::string name;
    // One of kinds(), or "clean" or "nocode".
    std::string kind;
    // 1 (mild) to 5 (harsh); 0 for clean and nocode.
    int severity = 0;
    // The code's text; empty for frames without a code.
    std::string text;
    std::function<cv::Mat()> make;
};

// `per_severity` frames of every kind at every severity, each with its own card id,
// position, code size and spot of trouble; then `per_severity` clean and as many
// code-less frames.
std::vector<Recipe> recipes(int per_severity);

// A card held still while its trouble moves, as a hand turns it: `length` frames. kind
// "glare": a hot spot on the code slides off it; "blur": motion blur whose length and direction
// change frame to frame. `seed` picks the card and the path.
struct Sequence {
    std::string text;
    std::vector<cv::Mat> frames;
};
Sequence sequence(const std::string& kind, std::uint64_t seed, int length);

// The kinds of hand_sequence, in report order.
const std::vector<std::string>& hand_kinds();

// A card held in a hand, `length` frames of a 30 fps camera, the card trembling by a few
// pixels throughout. kind "glare": a lamp's reflection, saturating the sensor over a
// third of the code, swings to and fro across it, never off it; "blur": the hand sways, so motion
// blur grows with its speed and fades where it turns; "jpeg": a small code through a cheap MJPG
// stream at very low quality; "dim": a dark room, the sensor's noise new in every frame; "enter":
// the bare desk, then the card sliding in (blurred by its speed), held with a reflection crossing
// it, and sliding out again. `seed` picks the card and everything else; a non-empty `text` replaces
// the card's text, nothing else changing.
Sequence hand_sequence(const std::string& kind, std::uint64_t seed, int length,
                       const std::string& text = {});

// The kinds of wide_sequence, in report order.
const std::vector<std::string>& wide_kinds();

// A wider spread of hand-held sequences than hand_sequence, so that a decoder tuned on one
// seed holds on another: cards from small to large, steady and shaky hands, slow and fast
// swings, sensor noise of 2 to 6 grey levels, and in some sequences an auto-exposure that
// takes a few to a dozen frames to come right. The kinds of hand_sequence (the card of
// "enter" held for as little as 4 frames, a reflection on it or not), and three more:
// "backlight", a bright window behind the card, which the camera's exposure, set for the
// window, leaves dark and which it opens up to slowly, under a veil of flare; "thumb", a
// thumb over the card's edge reaching over part of the code, moving; "brief", the hand
// moving quickly, blurring the code, but for one stop of 3 to 6 frames.
Sequence wide_sequence(const std::string& kind, std::uint64_t seed, int length);

}  // namespace degraded
