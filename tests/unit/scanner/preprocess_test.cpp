#include "scanner/preprocess.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace {

TEST(GammaTable, TruncatesTheCurve) {
    const auto& t = scanner::gamma_table();
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[255], 255);
    EXPECT_EQ(t[11], 0);
    EXPECT_EQ(t[12], 1);  // the first non-zero entry
    const std::pair<int, int> telling[] = {{16, 1},    {64, 21},   {128, 73}, {200, 164},
                                           {235, 220}, {240, 228}, {254, 253}};
    for (const auto& [i, v] : telling) {
        EXPECT_EQ(t[static_cast<std::size_t>(i)], v) << "entry " << i;
    }
    int differ_from_rounding = 0;
    for (int i = 0; i < 256; ++i) {
        const double exact = 255.0 * std::pow(i / 255.0, 1.8);
        if (std::lround(exact) != t[static_cast<std::size_t>(i)]) ++differ_from_rounding;
    }
    EXPECT_EQ(differ_from_rounding, 133);
}

TEST(HeavyPasses, RunInOrderAndOnlyAdaptiveIsBinary) {
    std::string names;
    std::string binary;
    for (const auto& p : scanner::HEAVY_PASSES) {
        names += std::string(p.name) + " ";
        binary += p.binary ? "1" : "0";
    }
    EXPECT_EQ(names, "sharpen clahe adaptive deglare ");
    EXPECT_EQ(binary, "0010");
}

// A 1280 x 720 frame with `bright` pixels at 236 (just above the glare level) and one
// row's worth of pixels at exactly 235, which do not count.
cv::Mat with_bright_pixels(int bright) {
    cv::Mat img(720, 1280, CV_8UC1, cv::Scalar(90));
    img.row(700).setTo(235);
    for (int i = 0; i < bright; ++i) {
        img.at<std::uint8_t>(i / 1280, i % 1280) = 236;
    }
    return img;
}

TEST(Deglare, GivesNothingBelowFourPerMilleOfBrightPixels) {
    // 0.004 x 921,600 = 3,686.4
    EXPECT_FALSE(scanner::deglare(with_bright_pixels(0)).has_value());
    EXPECT_FALSE(scanner::deglare(with_bright_pixels(3686)).has_value());
    const auto out = scanner::deglare(with_bright_pixels(3687));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->size(), cv::Size(1280, 720));
    EXPECT_EQ(out->type(), CV_8UC1);
}

TEST(Deglare, CountsTheShareOfACropNotOfItsFrame) {
    cv::Mat frame(720, 1280, CV_8UC1, cv::Scalar(90));
    frame(cv::Rect(0, 0, 100, 100)).setTo(250);  // 10,000 bright pixels, 1.1 % of the frame
    EXPECT_TRUE(scanner::deglare(frame).has_value());
    // A 600 x 600 crop away from the glare holds 0 of them.
    EXPECT_FALSE(scanner::deglare(frame(cv::Rect(600, 100, 600, 600))).has_value());
}

TEST(Deglare, DarkensGlareIntoVisibleContrast) {
    // Modules at 242 and 255 under glare, 13 levels apart: the gamma step spreads them
    // further than local equalisation alone does.
    cv::Mat img(200, 200, CV_8UC1, cv::Scalar(120));
    cv::Mat patch = img(cv::Rect(50, 50, 100, 100));
    for (int y = 0; y < patch.rows; ++y)
        for (int x = 0; x < patch.cols; ++x)
            patch.at<std::uint8_t>(y, x) = ((x / 10 + y / 10) % 2) ? 255 : 242;
    const auto out = scanner::deglare(img);
    ASSERT_TRUE(out.has_value());
    const auto spread = [](const cv::Mat& m) {
        double lo = 0;
        double hi = 0;
        cv::minMaxLoc(m(cv::Rect(60, 60, 80, 80)), &lo, &hi);
        return hi - lo;
    };
    EXPECT_GT(spread(*out), spread(scanner::clahe(img)));
}

TEST(Adaptive, YieldsBlackAndWhiteOnly) {
    cv::Mat img(120, 160, CV_8UC1);
    cv::randu(img, 0, 256);
    const cv::Mat out = scanner::adaptive(img);
    EXPECT_EQ(cv::countNonZero(out == 0) + cv::countNonZero(out == 255),
              static_cast<int>(out.total()));
}

TEST(Sharpen, SaturatesInsteadOfWrapping) {
    cv::Mat img(100, 100, CV_8UC1, cv::Scalar(10));
    img(cv::Rect(50, 0, 50, 100)).setTo(250);
    const cv::Mat out = scanner::sharpen(img);
    // 1.6 x 250 - 0.6 x (blur near 130) overshoots 255 next to the step, and undershoots 0
    // on the dark side.
    EXPECT_EQ(out.at<std::uint8_t>(50, 51), 255);
    EXPECT_EQ(out.at<std::uint8_t>(50, 48), 0);
    EXPECT_EQ(out.at<std::uint8_t>(50, 5), 10);
}

}  // namespace
