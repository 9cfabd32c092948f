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
};

// In the order in which the decoder tries them; every pass works on the same target.
extern const std::array<HeavyPass, 4> HEAVY_PASSES;

}  // namespace scanner
