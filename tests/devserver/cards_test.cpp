// Printed cards carry QR codes that read back as the station's card payload.

#include <unistd.h>
#include <filesystem>
#include <set>

#include <ZXing/DecodeHints.h>
#include <ZXing/ReadBarcode.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "cards.h"
#include "seed.h"
#include "server_process.h"

namespace fs = std::filesystem;

namespace devtest {
namespace {

std::vector<std::string> read_qr_codes(const fs::path& png) {
    const cv::Mat img = cv::imread(png.string(), cv::IMREAD_GRAYSCALE);
    EXPECT_FALSE(img.empty()) << png;
    if (img.empty()) return {};
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    const ZXing::ImageView view(img.data, img.cols, img.rows, ZXing::ImageFormat::Lum,
                                static_cast<int>(img.step));
    std::vector<std::string> texts;
    for (const auto& r : ZXing::ReadBarcodes(view, hints)) texts.push_back(r.text());
    return texts;
}

class Cards : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("devserver-cards-" +
                std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(Cards, OneCardReadsAsItsUsersPayload) {
    const fs::path png = dir_ / "card.png";
    ASSERT_EQ(run_devserver(
                  {"card", "--data", (dir_ / "data").string(), "--id", "7", "--out", png.string()}),
              0);
    const auto texts = read_qr_codes(png);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], devserver::card_payload(7));
    EXPECT_NE(texts[0].find("Usertbs/Verifydata/7"), std::string::npos);
    EXPECT_EQ(texts[0].substr(texts[0].size() - 2), "/7");
}

TEST_F(Cards, SheetsHoldEveryPersonOnce) {
    const fs::path prefix = dir_ / "hoja";
    ASSERT_EQ(run_devserver({"card", "--data", (dir_ / "data").string(), "--sheet", "--out",
                             prefix.string()}),
              0);
    std::multiset<std::string> seen;
    for (int page = 1; fs::exists(prefix.string() + "-" + std::to_string(page) + ".png"); ++page) {
        for (const auto& t : read_qr_codes(prefix.string() + "-" + std::to_string(page) + ".png"))
            seen.insert(t);
    }
    std::multiset<std::string> expected;
    for (std::size_t id = 1; id <= devserver::demo_people().size(); ++id) {
        expected.insert(devserver::card_payload(static_cast<std::int64_t>(id)));
    }
    EXPECT_EQ(seen, expected);
}

TEST_F(Cards, UnknownUserFailsWithoutWritingAFile) {
    const fs::path png = dir_ / "nadie.png";
    EXPECT_NE(run_devserver({"card", "--data", (dir_ / "data").string(), "--id", "4040", "--out",
                             png.string()}),
              0);
    EXPECT_FALSE(fs::exists(png));
}

}  // namespace
}  // namespace devtest
