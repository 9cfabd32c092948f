// The decode benches' frame loader on the file types public QR photo sets come in.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_manifest.h"
#include "common/temp_data_dir.h"

namespace {

class LoadFrame : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { dir_ = testing_support::make_temp_dir("bench_manifest"); }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_P(LoadFrame, DecodesWhatImreadDecodes) {
    const std::string ext = GetParam();
    if (!cv::haveImageWriter("frame" + ext)) {
        GTEST_SKIP() << "this OpenCV writes no " << ext << " files";
    }
    cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(30, 120, 200));
    cv::rectangle(frame, cv::Rect(10, 8, 30, 20), cv::Scalar(250, 250, 250), cv::FILLED);
    const std::filesystem::path file = dir_ / ("frame" + ext);
    ASSERT_TRUE(cv::imwrite(file.string(), frame));
    std::ofstream(dir_ / "manifest.tsv") << "frame" << ext << "\tTEXT\tkind\n";

    const auto entries = bench::read_manifest(dir_ / "manifest.tsv");
    ASSERT_EQ(entries.size(), 1U);
    const cv::Mat loaded = bench::load_frame(dir_ / "manifest.tsv", entries[0]);
    const cv::Mat expected = cv::imread(file.string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(expected.empty());
    ASSERT_FALSE(loaded.empty()) << ext;
    ASSERT_EQ(loaded.type(), CV_8UC3);
    ASSERT_EQ(loaded.size(), expected.size());
    EXPECT_EQ(cv::norm(loaded, expected, cv::NORM_INF), 0.0) << ext;
}

TEST_F(LoadFrame, ExpectedTextIsUnescapedAsTheOutputEscapesIt) {
    const std::string text = "a\tb\\c\nd\re\\t";
    std::ofstream(dir_ / "manifest.tsv", std::ios::binary)
        << "seq_01\t" << bench::escape(text) << "\tglare\nraw\tC:\\x\\y\tk\n";
    const auto entries = bench::read_manifest(dir_ / "manifest.tsv");
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0].path, "seq_01");
    EXPECT_EQ(entries[0].expected, text);
    EXPECT_EQ(entries[0].category, "glare");
    // A backslash before any other character stays as written.
    EXPECT_EQ(entries[1].expected, "C:\\x\\y");
}

INSTANTIATE_TEST_SUITE_P(Formats, LoadFrame,
                         ::testing::Values(".png", ".jpg", ".webp", ".bmp", ".tiff"),
                         [](const auto& p) { return p.param.substr(1); });

}  // namespace
