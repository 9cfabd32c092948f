#pragma once
// The heavy image passes that recover codes from poorly lit, low-contrast or reflective
// cards. They share one CLAHE instance, which holds working buffers: every pass runs on
// the capture thread (or a single-threaded tool), never on two threads at once.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <opencv2/core.hpp>

namespace scanner {

// Unsharp mask: 1.6 x image - 0.6 x Gaussian blur (sigma 3), saturated.
cv::Mat sharpen(const cv::Mat& gray);
// Contrast-limited local equalisation (clip 2.5, 8 x 8 tiles).
cv::Mat clahe(const cv::Mat& gray);
// Adaptive Gaussian threshold to black and white (block 31, constant 5).
cv::Mat adaptive(const cv::Mat& gray);
// Darkens glare (pixels above 235, dilated 5 x 5) through the gamma table, then CLAHE.
// Nothing when fewer than 0.4 % of the pixels are above 235.
std::optional<cv::Mat> deglare(const cv::Mat& gray);

// entry i = trunc(255 x (i / 255)^1.8), truncated, not rounded.
const std::array<std::uint8_t, 256>& gamma_table();

using PassFn = std::optional<cv::Mat> (*)(const cv::Mat&);

struct HeavyPass {
    std::string_view name;
    PassFn op;
    // The pass yields black and white: read with the fixed-threshold binariser.
    bool binary;
    // Its price before it has run, in fast reads of the frame (config::DECODE_FIRST_COST_*).
    double first_cost;
};

// In the order in which the decoder tries them; every pass works on the same target.
extern const std::array<HeavyPass, 4> HEAVY_PASSES;

// The whole frame halved (INTER_AREA), then an adaptive Gaussian threshold, block 17
// (about 35 pixels of the frame) and constant 1: follows backlight, shadows and glare
// across the card, and looks beyond the region, which for a faint card may miss part of
// its code. Halving makes it cheaper than a full-size threshold, which reads no more.
cv::Mat adaptive_wide(const cv::Mat& gray);
// Twice the size (bicubic), then an adaptive Gaussian threshold of block 51 and constant 1
// on it: modules of two or three pixels and blurred or blocky edges get a threshold of
// their own.
cv::Mat upscaled(const cv::Mat& gray);
// Adaptive Gaussian threshold, block 51, constant 0: keeps the faint modules left under a
// hot spot, which the constant of 5 of adaptive turns white.
cv::Mat adaptive_even(const cv::Mat& gray);

// As adaptive_wide with a block of 31 (about 60 pixels of the frame): a code whose modules
// are large beside the frame, or printed on cloth that folds it, keeps one threshold
// across a module (bench/qr_decode_bench --yield on zxing-cpp's own sample photos: it
// reads frames that no other pass reads, with zxing-cpp 1.4 and 3.1).
cv::Mat adaptive_coarse(const cv::Mat& gray);

struct ExtraPass {
    std::string_view name;
    PassFn op;
    bool binary;
    // Applied to the whole (fitted) frame instead of the heavy target.
    bool whole_frame;
    double first_cost;  // as HeavyPass::first_cost
};

// Tried after HEAVY_PASSES, under the same deadline, when config::DECODE_EXTRA_PASSES is
// on; ordered by the frames of the degraded bench set each recovers beyond those before it
// (bench/qr_decode_bench --yield).
extern const std::array<ExtraPass, 4> EXTRA_PASSES;

}  // namespace scanner
