/*
 * Draws ID cards with OpenCV and ZXing and saves them as grey PNG files, one by one or nine to an
 * A4 page. Both public writers follow the same path: card_payload gives the QR text, card_image
 * lays out the code and the three text lines, and write_png converts and saves the result.
 * TextPainter holds the loaded font, so one painter serves a whole run of cards. Images stay in
 * three channels until write_png, because every drawing step and copy expects that type.
 */
#include "cards.h"

#include <array>
#include <stdexcept>

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#ifdef DEVSERVER_HAVE_FREETYPE
#include <opencv2/freetype.hpp>
#endif

#include "text.h"

namespace fs = std::filesystem;

namespace devserver {

namespace {

constexpr int CARD_W = 360;
constexpr int CARD_H = 460;
constexpr int QR_SIZE = 300;
// A4 at 150 dpi.
constexpr int PAGE_W = 1240;
constexpr int PAGE_H = 1754;
constexpr int PAGE_COLS = 3;
constexpr int PAGE_ROWS = 3;

// ZXing may return a matrix larger than asked when the text needs more modules, so the image takes
// its size from the matrix and not from `size`. The margin of 4 is the white border that readers
// need to find the code.
cv::Mat qr_image(const std::string& text, int size) {
    ZXing::MultiFormatWriter writer(ZXing::BarcodeFormat::QRCode);
    writer.setEncoding(ZXing::CharacterSet::UTF8).setMargin(4).setEccLevel(2);
    const ZXing::BitMatrix bits = writer.encode(text, size, size);
    const auto matrix = ZXing::ToMatrix<std::uint8_t>(bits);
    cv::Mat img(matrix.height(), matrix.width(), CV_8UC1);
    // ZXing addresses pixels as (x, y) and OpenCV as (row, column), hence the swapped arguments.
    // ToMatrix already gives 0 for dark modules and 255 for light ones.
    for (int y = 0; y < matrix.height(); ++y)
        for (int x = 0; x < matrix.width(); ++x) img.at<std::uint8_t>(y, x) = matrix.get(x, y);
    return img;
}

// Names carry accents; the Hershey fonts that OpenCV has built in do not, so FreeType
// with a system font is used when both are there, and accent-free text otherwise.
class TextPainter {
public:
    TextPainter() {
#ifdef DEVSERVER_HAVE_FREETYPE
        static const std::array<const char*, 3> fonts = {
            "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
            "/usr/share/fonts/TTF/DejaVuSans.ttf",
            "/usr/share/fonts/dejavu/DejaVuSans.ttf",
        };
        // The first font that loads wins. A failure releases ft_ before the next path is tried,
        // because centred takes a non-null ft_ to mean a usable font; with none left it draws with
        // the Hershey font.
        for (const char* f : fonts) {
            if (!fs::exists(f)) continue;
            try {
                ft_ = cv::freetype::createFreeType2();
                ft_->loadFontData(f, 0);
                return;
            } catch (const cv::Exception&) {
                ft_.release();
            }
        }
#endif
    }

    // Draws `text` centred on `centre_x` with its baseline at `y`, shrunk to `max_w`.
    void centred(cv::Mat& img, const std::string& text, int centre_x, int y, int height,
                 int max_w) {
#ifdef DEVSERVER_HAVE_FREETYPE
        // The height drops one pixel at a time and the width is measured again, stopping at 8 so
        // that the text stays legible. The last measured size also gives the left edge, centre_x
        // minus half the width.
        if (ft_) {
            int h = height;
            int baseline = 0;
            cv::Size sz = ft_->getTextSize(text, h, -1, &baseline);
            while (sz.width > max_w && h > 8) sz = ft_->getTextSize(text, --h, -1, &baseline);
            // Thickness -1 fills the glyphs, and the final true makes y the bottom of the text
            // instead of its top, as in the Hershey branch.
            ft_->putText(img, text, {centre_x - sz.width / 2, y}, h, cv::Scalar::all(0), -1,
                         cv::LINE_AA, true);
            return;
        }
#endif
        const std::string plain = ascii(text);
        double scale = height / 22.0;
        int baseline = 0;
        cv::Size sz = cv::getTextSize(plain, cv::FONT_HERSHEY_SIMPLEX, scale, 1, &baseline);
        while (sz.width > max_w && scale > 0.3) {
            scale *= 0.9;
            sz = cv::getTextSize(plain, cv::FONT_HERSHEY_SIMPLEX, scale, 1, &baseline);
        }
        cv::putText(img, plain, {centre_x - sz.width / 2, y}, cv::FONT_HERSHEY_SIMPLEX, scale,
                    cv::Scalar::all(0), 1, cv::LINE_AA);
    }

private:
    // Turns UTF-8 into what the Hershey fonts can draw, one output character for each input
    // character.
    static std::string ascii(const std::string& text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
            } else if (c == 0xC3 && i + 1 < text.size()) {
                const auto second = static_cast<unsigned char>(text[i + 1]);
                // Lead byte 0xC3 covers the accented Latin letters, with capitals at second bytes
                // up to 0x9E. Folding loses the case, so it is put back here: "Ñ" is C3 91, and a
                // fold to "n" becomes 'N', while "ñ" is C3 B1 and stays 'n'. A fold that is not a
                // single byte becomes '?'.
                const std::string f = fold_for_search(text.substr(i, 2));
                char letter = f.size() == 1 ? f[0] : '?';
                if (letter != '?' && second <= 0x9E) letter = static_cast<char>(letter - 'a' + 'A');
                out.push_back(letter);
                ++i;
            } else if ((c & 0xC0) != 0x80) {
                out.push_back('?');
            }
        }
        return out;
    }

#ifdef DEVSERVER_HAVE_FREETYPE
    cv::Ptr<cv::freetype::FreeType2> ft_;
#endif
};

cv::Mat card_image(const Usuario& user, TextPainter& painter) {
    // Three channels because FreeType draws only on those; written out as grey.
    cv::Mat card(CARD_H, CARD_W, CV_8UC3, cv::Scalar::all(255));
    cv::Mat qr = qr_image(card_payload(user.id), QR_SIZE);
    // Nearest-neighbour scaling keeps the modules pure black and white; smoothing would blur their
    // edges.
    if (qr.cols != QR_SIZE || qr.rows != QR_SIZE)
        cv::resize(qr, qr, {QR_SIZE, QR_SIZE}, 0, 0, cv::INTER_NEAREST);
    cv::cvtColor(qr, qr, cv::COLOR_GRAY2BGR);
    // copyTo writes into the card's own pixels only if size and type match the region, which the
    // resize and the conversion above ensure. The code covers x 30 to 330 and y 20 to 320, leaving
    // the rest for the text baselines at 360, 395 and 435.
    qr.copyTo(card(cv::Rect((CARD_W - QR_SIZE) / 2, 20, QR_SIZE, QR_SIZE)));
    painter.centred(card, user.fullname, CARD_W / 2, 360, 26, CARD_W - 20);
    painter.centred(card, user.surnames, CARD_W / 2, 395, 26, CARD_W - 20);
    painter.centred(card, "CI: " + user.ci + "   ID: " + std::to_string(user.id), CARD_W / 2, 435,
                    20, CARD_W - 20);
    return card;
}

void write_png(const fs::path& out, const cv::Mat& img) {
    // A bare file name has no parent, and there is then no folder to create.
    if (out.has_parent_path()) fs::create_directories(out.parent_path());
    cv::Mat grey;
    cv::cvtColor(img, grey, cv::COLOR_BGR2GRAY);
    if (!cv::imwrite(out.string(), grey)) throw std::runtime_error("cannot write " + out.string());
}

}  // namespace

std::string card_payload(std::int64_t user_id) {
    return "https://asistencia.instituto.example/Usertbs/Verifydata/" + std::to_string(user_id);
}

void write_card_png(const Usuario& user, const fs::path& out) {
    TextPainter painter;
    write_png(out, card_image(user, painter));
}

// An empty list writes nothing and returns an empty vector. Twenty users give three files with 9,
// 9 and 2 cards. If a page fails to write, the exception leaves the earlier pages on disk.
std::vector<fs::path> write_card_sheets(const std::vector<Usuario>& users, const fs::path& prefix) {
    TextPainter painter;
    std::vector<fs::path> written;
    const int per_page = PAGE_COLS * PAGE_ROWS;
    // The space left over is shared among the gaps between cards and at both edges: (1240 - 1080)
    // / 4 = 40 across and (1754 - 1380) / 4 = 93 down, rounded down.
    const int gap_x = (PAGE_W - PAGE_COLS * CARD_W) / (PAGE_COLS + 1);
    const int gap_y = (PAGE_H - PAGE_ROWS * CARD_H) / (PAGE_ROWS + 1);
    for (std::size_t start = 0; start < users.size(); start += per_page) {
        cv::Mat page(PAGE_H, PAGE_W, CV_8UC3, cv::Scalar::all(255));
        for (int k = 0; k < per_page && start + k < users.size(); ++k) {
            const int col = k % PAGE_COLS;
            const int row = k / PAGE_COLS;
            // For k = 5, col is 2 and row is 1, so the card starts at x = 40 + 2 * 400 = 840 and y
            // = 93 + 553 = 646. Its right edge at 1200 leaves the same gap of 40 to the page edge.
            const cv::Rect where(gap_x + col * (CARD_W + gap_x), gap_y + row * (CARD_H + gap_y),
                                 CARD_W, CARD_H);
            card_image(users[start + k], painter).copyTo(page(where));
            // A thin cutting frame around each card.
            cv::rectangle(page, where, cv::Scalar::all(160), 1);
        }
        const fs::path file = prefix.string() + "-" + std::to_string(written.size() + 1) + ".png";
        write_png(file, page);
        written.push_back(file);
    }
    return written;
}

}  // namespace devserver
