#include "scanner/preprocess.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "config.h"

namespace scanner {

namespace {

constexpr double GAMMA = 1.8;
constexpr int GLARE_LEVEL = 235;
// Below this share of glare pixels deglare gives nothing and costs no read.
constexpr double GLARE_MIN_SHARE = 0.004;

cv::CLAHE& shared_clahe() {
    // One instance, made on first use: its working buffers are reused frame after frame.
    static const cv::Ptr<cv::CLAHE> instance = cv::createCLAHE(2.5, cv::Size(8, 8));
    return *instance;
}

std::optional<cv::Mat> sharpen_pass(const cv::Mat& gray) { return sharpen(gray); }
std::optional<cv::Mat> clahe_pass(const cv::Mat& gray) { return clahe(gray); }
std::optional<cv::Mat> adaptive_pass(const cv::Mat& gray) { return adaptive(gray); }
std::optional<cv::Mat> adaptive_wide_pass(const cv::Mat& gray) { return adaptive_wide(gray); }
std::optional<cv::Mat> upscaled_pass(const cv::Mat& gray) { return upscaled(gray); }
std::optional<cv::Mat> adaptive_even_pass(const cv::Mat& gray) { return adaptive_even(gray); }
std::optional<cv::Mat> adaptive_coarse_pass(const cv::Mat& gray) { return adaptive_coarse(gray); }

}  // namespace

const std::array<std::uint8_t, 256>& gamma_table() {
    static const std::array<std::uint8_t, 256> table = [] {
        std::array<std::uint8_t, 256> t{};
        for (int i = 0; i < 256; ++i) {
            // Truncated, not rounded: rounding would change 133 of the entries.
            t[static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(255.0 * std::pow(static_cast<double>(i) / 255.0, GAMMA));
        }
        return t;
    }();
    return table;
}

cv::Mat sharpen(const cv::Mat& gray) {
    cv::Mat blurred;
    cv::GaussianBlur(gray, blurred, cv::Size(0, 0), 3.0);
    cv::Mat out;
    cv::addWeighted(gray, 1.6, blurred, -0.6, 0.0, out);
    return out;
}

cv::Mat clahe(const cv::Mat& gray) {
    cv::Mat out;
    shared_clahe().apply(gray, out);
    return out;
}

cv::Mat adaptive(const cv::Mat& gray) {
    cv::Mat out;
    cv::adaptiveThreshold(gray, out, 255, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY, 31, 5);
    return out;
}

std::optional<cv::Mat> deglare(const cv::Mat& gray) {
    cv::Mat mask;
    cv::threshold(gray, mask, GLARE_LEVEL, 255, cv::THRESH_BINARY);
    if (static_cast<double>(cv::countNonZero(mask)) <
        GLARE_MIN_SHARE * static_cast<double>(gray.total())) {
        return std::nullopt;
    }
    cv::dilate(mask, mask, cv::Mat::ones(5, 5, CV_8U));
    const auto& table = gamma_table();
    const cv::Mat lut(1, 256, CV_8U, const_cast<std::uint8_t*>(table.data()));
    cv::Mat darker;
    cv::LUT(gray, lut, darker);
    cv::Mat blended = gray.clone();
    darker.copyTo(blended, mask);
    cv::Mat out;
    shared_clahe().apply(blended, out);
    return out;
}

const std::array<HeavyPass, 4> HEAVY_PASSES = {{
    {"sharpen", &sharpen_pass, false, config::DECODE_FIRST_COST_SHARPEN},
    {"clahe", &clahe_pass, false, config::DECODE_FIRST_COST_CLAHE},
    {"adaptive", &adaptive_pass, true, config::DECODE_FIRST_COST_ADAPTIVE},
    {"deglare", &deglare, false, config::DECODE_FIRST_COST_DEGLARE},
}};

namespace {

// The Gaussian local threshold of the frame halved, over `block` pixels of the half.
cv::Mat halved_adaptive(const cv::Mat& gray, int block) {
    cv::Mat half;
    cv::resize(gray, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    cv::Mat out;
    cv::adaptiveThreshold(half, out, 255, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY, block,
                          1);
    return out;
}

}  // namespace

cv::Mat adaptive_wide(const cv::Mat& gray) { return halved_adaptive(gray, 17); }

cv::Mat upscaled(const cv::Mat& gray) {
    cv::Mat big;
    cv::resize(gray, big, cv::Size(), 2.0, 2.0, cv::INTER_CUBIC);
    // The local mean is taken before enlarging (block 25 there is 51 here) and enlarged
    // with the image: the same threshold as a 51-pixel Gaussian block on the enlarged
    // image, at an eighth of its filtering cost.
    cv::Mat mean;
    cv::GaussianBlur(gray, mean, cv::Size(25, 25), 0.0, 0.0, cv::BORDER_REPLICATE);
    cv::resize(mean, mean, big.size(), 0, 0, cv::INTER_LINEAR);
    cv::Mat out;
    cv::compare(big, mean - 1.0, out, cv::CMP_GT);
    return out;
}

cv::Mat adaptive_even(const cv::Mat& gray) {
    cv::Mat out;
    cv::adaptiveThreshold(gray, out, 255, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY, 51, 0);
    return out;
}

cv::Mat adaptive_coarse(const cv::Mat& gray) { return halved_adaptive(gray, 31); }

const std::array<ExtraPass, 4> EXTRA_PASSES = {{
    {"adaptive_wide", &adaptive_wide_pass, true, true, config::DECODE_FIRST_COST_ADAPTIVE_WIDE},
    {"upscaled", &upscaled_pass, true, false, config::DECODE_FIRST_COST_UPSCALED},
    {"adaptive_even", &adaptive_even_pass, true, false, config::DECODE_FIRST_COST_ADAPTIVE_EVEN},
    {"adaptive_coarse", &adaptive_coarse_pass, true, true,
     config::DECODE_FIRST_COST_ADAPTIVE_COARSE},
}};

}  // namespace scanner
