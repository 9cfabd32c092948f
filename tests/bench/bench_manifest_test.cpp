// The decode benches' frame loader on the file types public QR photo sets come in, and the
// sequence bench's comparison of its two ways of reading.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// A sequence folder given relative to the working directory (as a relative manifest
// path makes it) or absolute: every frame, in name order, files that are no image skipped.
TEST_F(LoadFrame, SequenceFolderLoadsItsFramesInNameOrderWhetherRelativeOrAbsolute) {
    const std::filesystem::path folder = dir_ / "seq" / "glare_000";
    std::filesystem::create_directories(folder);
    // Written out of order; each frame's grey level says its place.
    for (const int i : {2, 0, 1}) {
        const cv::Mat frame(24, 32, CV_8UC3, cv::Scalar::all(40 + 50 * i));
        ASSERT_TRUE(
            cv::imwrite((folder / ("frame_00" + std::to_string(i) + ".png")).string(), frame));
    }
    std::ofstream(folder / "notes.txt") << "not a frame\n";

    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    const std::vector<std::filesystem::path> ways = {folder, "seq/glare_000", "./seq/glare_000"};
    std::vector<std::vector<cv::Mat>> loaded;
    for (const auto& way : ways) {
        loaded.push_back(bench::load_sequence(way));
    }
    std::filesystem::current_path(before);

    for (std::size_t w = 0; w < ways.size(); ++w) {
        ASSERT_EQ(loaded[w].size(), 3U) << ways[w];
        for (int i = 0; i < 3; ++i) {
            const cv::Mat& f = loaded[w][static_cast<std::size_t>(i)];
            ASSERT_EQ(f.type(), CV_8UC3) << ways[w];
            EXPECT_EQ(f.at<cv::Vec3b>(5, 5), cv::Vec3b::all(static_cast<uchar>(40 + 50 * i)))
                << ways[w] << " frame " << i;
        }
    }
    EXPECT_TRUE(bench::load_sequence(dir_ / "seq" / "missing").empty());
}

bench::Reports reports(std::vector<double> at, std::size_t runs) { return {std::move(at), runs}; }

TEST(CompareWays, SequencesAreLostFewerOrLaterByTheirRunsAndMedianFrames) {
    const std::vector<bench::SequenceReports> set = {
        {"lost", reports({4, 5}, 5), reports({4, 4, 5, 6, 9}, 5)},
        {"lost_at_half", reports({4, 5}, 4), reports({4, 4, 5}, 4)},
        {"fewer_single_at_half", reports({}, 4), reports({3, 3}, 4)},
        {"fewer_by_share", reports({1, 1, 1}, 4), reports({1, 1, 1, 1}, 5)},
        {"level_by_share", reports({1, 1, 1}, 3), reports({1, 1, 1, 1}, 5)},
        {"later", reports({9, 9, 12}, 3), reports({2, 3, 3}, 3)},
        {"a_little_later", reports({4, 5, 5}, 3), reports({4, 4, 40}, 3)},
        {"earlier", reports({1, 2, 2}, 3), reports({6, 7, 8}, 3)},
        {"level", reports({6, 7, 8}, 3), reports({8, 7, 6}, 3)},
        {"missed_both_ways", reports({}, 3), reports({}, 3)},
    };
    const bench::WaysCompared c = bench::compare_ways(set);
    EXPECT_EQ(c.lost, (std::vector<std::string>{"lost (2/5 against 5/5)",
                                                "lost_at_half (2/4 against 3/4)"}));
    EXPECT_EQ(c.fewer, (std::vector<std::string>{"fewer_single_at_half (0/4 against 2/4)",
                                                 "fewer_by_share (3/4 against 4/5)"}));
    // "level_by_share" is reported in most runs both ways, and "level" too.
    EXPECT_EQ(c.both, 6);
    EXPECT_EQ(c.later, (std::vector<double>{6, 1}));
    EXPECT_EQ(c.latest, "later");
    EXPECT_EQ(c.earlier, 1);
}

INSTANTIATE_TEST_SUITE_P(Formats, LoadFrame,
                         ::testing::Values(".png", ".jpg", ".webp", ".bmp", ".tiff"),
                         [](const auto& p) { return p.param.substr(1); });

}  // namespace
