/*
 * Draws camera-like frames of a card with a QR code and spoils them in fixed ways. card_frame
 * copies a cached desk, enlarges the modules from qr_modules, prints them on a card and lays the
 * card on the desk, rotated, through a mask. Each degradation takes a frame and returns a new one.
 * degraded_recipes pairs names with closures that draw only when called, and degraded_set calls
 * them all. Grain and noise come from seeded generators, so a text gives the same frames on each
 * run.
 */
#include "qr_synth.h"

#if defined(STATION_TEST_QR_WRITER)

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <functional>
#include <map>
#include <mutex>

#include <opencv2/imgproc.hpp>

namespace qr_synth {

cv::Mat qr_modules(const std::string& text) {
    // MultiFormatWriter is the writer that every zxing-cpp the scanner builds against has
    // (1.4 has no CreateBarcode), so the test images are the same under each; 3.x marks
    // it deprecated, which must not fail a build with warnings as errors.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    // A requested size of 0 x 0 is smaller than the code itself, so the writer falls back to one
    // pixel for each module, margin included.
    const ZXing::BitMatrix bits = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
                                      .setMargin(4)
                                      .setEncoding(ZXing::CharacterSet::UTF8)
                                      .encode(text, 0, 0);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    cv::Mat out(bits.height(), bits.width(), CV_8UC1);
    for (int y = 0; y < bits.height(); ++y) {
        for (int x = 0; x < bits.width(); ++x) {
            // The bit matrix is read by column and then row, the image by row and then column. A
            // set bit is a dark module.
            out.at<std::uint8_t>(y, x) = bits.get(x, y) ? 0 : 255;
        }
    }
    return out;
}

namespace {

// Desk: a soft vertical gradient with a fixed grain, so it has a few edges of its own.
// Made once per size: the grain is the costly part. Frames may be drawn on several threads
// at once (make_sequences --jobs): the first to ask for a size makes it whole while the
// others wait, and nobody writes it afterwards.
cv::Mat desk(int width, int height) {
    static std::mutex mutex;
    static std::map<std::pair<int, int>, cv::Mat> made;
    const std::lock_guard lock(mutex);
    cv::Mat& frame = made[{width, height}];
    if (frame.empty()) {
        frame.create(height, width, CV_8UC3);
        for (int y = 0; y < height; ++y) {
            // Runs from 70 in the top row to 110 in the bottom one; the max keeps a frame one row
            // high from dividing by 0.
            const double v = 70.0 + 40.0 * y / std::max(1, height - 1);
            frame.row(y).setTo(cv::Scalar(v * 0.9, v, v * 1.05));
        }
        cv::Mat grain(height, width, CV_8UC3);
        cv::RNG rng(1234);
        rng.fill(grain, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(3));
        cv::add(frame, grain, frame);
    }
    // The returned header shares its pixels with the cached frame, so a caller has to clone it
    // before drawing.
    return frame;
}

}  // namespace

cv::Mat card_frame(const Scene& scene) {
    // Without the clone the card would be drawn into the cached desk and show up in later frames
    // of this size.
    cv::Mat frame = desk(scene.width, scene.height).clone();
    if (!scene.card) {
        return frame;
    }

    // An empty text gives a card without a code.
    const cv::Mat code =
        scene.text.empty() ? cv::Mat(29, 29, CV_8UC1, cv::Scalar(255)) : qr_modules(scene.text);
    cv::Mat inked;
    code.convertTo(inked, -1, (scene.paper - scene.ink) / 255.0, scene.ink);
    cv::Mat code_px;
    // Nearest-neighbour keeps each module a sharp square; any blur is left to the degradations.
    cv::resize(inked, code_px, cv::Size(code.cols * scene.module_px, code.rows * scene.module_px),
               0, 0, cv::INTER_NEAREST);
    // The card is a little wider than the code and the printed lines beside it.
    const int side = code_px.cols;
    // A 29-module code at 6 pixels has a side of 174, so the card is 295 + 40 = 335 wide and 234
    // high. The code starts at x = 335 - 174 - 20 = 141, and the longest printed line runs from 20
    // to 121, which leaves 20 pixels between them.
    const int card_w = side * 17 / 10 + 40;
    const int card_h = side + 60;
    cv::Mat card(card_h, card_w, CV_8UC3, cv::Scalar(212, 216, 218));
    cv::Mat code_bgr;
    cv::cvtColor(code_px, code_bgr, cv::COLOR_GRAY2BGR);
    code_bgr.copyTo(card(cv::Rect(card_w - side - 20, 30, side, side)));
    const int line_h = std::max(3, side / 14);
    for (int i = 0; i < 5; ++i) {
        const int y = 40 + i * line_h * 2;
        const int len = (card_w - side - 60) * (10 - i) / 10;
        // Leaves out lines that would run past the card's lower edge or have no length left.
        if (y + line_h < card_h && len > 0) {
            cv::rectangle(card, cv::Rect(20, y, len, line_h), cv::Scalar(90, 60, 40), cv::FILLED);
        }
    }

    // Place the card, rotated about its centre, through a mask so the desk stays around it.
    const cv::Point2f center(scene.width / 2.0f + scene.dx, scene.height / 2.0f + scene.dy);
    cv::Mat m =
        cv::getRotationMatrix2D(cv::Point2f(card_w / 2.0f, card_h / 2.0f), scene.tilt_deg, 1.0);
    // The matrix turns the card about its own centre and leaves that centre where it was; these
    // shifts carry it to its place in the frame. For a 335 x 234 card in the middle of 1280 x 720
    // they are 472.5 and 243.
    m.at<double>(0, 2) += center.x - card_w / 2.0;
    m.at<double>(1, 2) += center.y - card_h / 2.0;
    cv::Mat warped;
    cv::Mat mask;
    cv::warpAffine(card, warped, m, frame.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    cv::warpAffine(cv::Mat(card_h, card_w, CV_8UC1, cv::Scalar(255)), mask, m, frame.size(),
                   cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    // The mask went through the same transform as the card, so it marks the card's pixels exactly.
    // Cutting at half cover leaves out most of the black that interpolation mixes into the card's
    // edge.
    warped.copyTo(frame, mask > 127);
    return frame;
}

cv::Mat blurred(const cv::Mat& img, double sigma) {
    cv::Mat out;
    // A kernel size of 0 x 0 makes OpenCV derive it from sigma.
    cv::GaussianBlur(img, out, cv::Size(0, 0), sigma);
    return out;
}

cv::Mat dimmed(const cv::Mat& img, double gain, double offset, double noise, std::uint64_t seed) {
    cv::Mat f;
    // Worked out in floating point, so noise below 0 or above 255 is cut once, at the final
    // conversion, and not before the noise is added.
    img.convertTo(f, CV_32F, gain, offset);
    if (noise > 0.0) {
        cv::Mat n(img.size(), f.type());
        cv::RNG rng(seed);
        rng.fill(n, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(noise));
        f += n;
    }
    cv::Mat out;
    f.convertTo(out, img.type());
    return out;
}

cv::Mat flattened(const cv::Mat& img, int lo, int hi) {
    cv::Mat out;
    img.convertTo(out, -1, (hi - lo) / 255.0, lo);
    return out;
}

cv::Mat glared(const cv::Mat& img, cv::Point center, double radius, double strength) {
    cv::Mat dx2(1, img.cols, CV_32F);
    cv::Mat dy2(img.rows, 1, CV_32F);
    for (int x = 0; x < img.cols; ++x)
        dx2.at<float>(0, x) = static_cast<float>((x - center.x) * (x - center.x));
    for (int y = 0; y < img.rows; ++y)
        dy2.at<float>(y, 0) = static_cast<float>((y - center.y) * (y - center.y));
    // Sums a row of squared x distances and a column of squared y distances into the squared
    // distance of every pixel from the centre.
    cv::Mat spot = cv::repeat(dx2, img.rows, 1) + cv::repeat(dy2, 1, img.cols);
    // With the exponential below, the weight is 1 at the centre and about 0.61 at one radius from
    // it, before `strength` scales it.
    spot *= -1.0 / (2.0 * radius * radius);
    cv::exp(spot, spot);
    spot *= strength;
    cv::Mat f;
    img.convertTo(f, CV_32F);
    // The product with the image needs as many channels in the weight as in the image.
    if (img.channels() == 3) {
        cv::merge(std::vector<cv::Mat>{spot, spot, spot}, spot);
    }
    // out = img + w x (255 - img)
    cv::Mat lift;
    cv::subtract(cv::Scalar::all(255.0), f, lift);
    // White stays white while dark rises towards it: at a weight of 0.95 a black pixel becomes
    // 242, so only 5% of the contrast is left.
    f += lift.mul(spot);
    cv::Mat out;
    f.convertTo(out, img.type());
    return out;
}

cv::Mat to_gray(const cv::Mat& bgr) {
    cv::Mat g;
    cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
    return g;
}

std::vector<Recipe> degraded_recipes(const std::string& text) {
    std::vector<Recipe> out;
    const auto add = [&](std::string name, std::string category, std::function<cv::Mat()> make) {
        out.push_back({std::move(name), std::move(category), std::move(make)});
    };
    // The recipes run after this function has returned, so this closure and those built on it hold
    // copies, the text among them. Only `add`, used just in here, captures by reference.
    const auto scene = [text](int module_px, double tilt, int dx, int dy) {
        Scene s{text};
        s.module_px = module_px;
        s.tilt_deg = tilt;
        s.dx = dx;
        s.dy = dy;
        return s;
    };
    const auto clean = [scene] { return card_frame(scene(6, 0.0, 0, 0)); };
    add("clean", "clean", clean);
    add("clean_offset", "clean", [scene] { return card_frame(scene(5, 0.0, -250, -120)); });
    for (int sigma : {2, 3, 4}) {
        add("blur_s" + std::to_string(sigma), "blur", [=] { return blurred(clean(), sigma); });
    }
    for (int gain : {25, 12, 7}) {
        add("lowlight_g" + std::to_string(gain), "lowlight",
            [=] { return dimmed(clean(), gain / 100.0, 0.0, 2.0, 77); });
    }
    struct Spot {
        int x;
        int radius;
        int strength;
    };
    // A 29-module code in the clean frame spans about x = 613 to 787, so a spot at 700 sits on its
    // middle and one at 640 on its left part. The row 360 is half the frame's height.
    for (const Spot& g :
         {Spot{700, 60, 95}, Spot{640, 100, 95}, Spot{700, 160, 90}, Spot{700, 160, 97}}) {
        add("glare_x" + std::to_string(g.x) + "_r" + std::to_string(g.radius) + "_s" +
                std::to_string(g.strength),
            "glare",
            [=] { return glared(clean(), cv::Point(g.x, 360), g.radius, g.strength / 100.0); });
    }
    for (int ink : {150, 180, 195}) {
        add("faded_i" + std::to_string(ink), "lowcontrast", [=] {
            Scene faded = scene(6, 0.0, 0, 0);
            faded.ink = ink;
            faded.paper = 225;
            return card_frame(faded);
        });
    }
    for (int range : {40, 24}) {
        // A range of 40 gives the levels 108 to 148, and 24 gives 116 to 140.
        add("lowcontrast_r" + std::to_string(range), "lowcontrast",
            [=] { return flattened(clean(), 128 - range / 2, 128 + range / 2); });
    }
    for (int px : {3, 2}) {
        add("small_m" + std::to_string(px), "small",
            [=] { return card_frame(scene(px, 0.0, 0, 0)); });
    }
    for (int deg : {12, 30, 45}) {
        add("tilt_" + std::to_string(deg), "tilt", [=] { return card_frame(scene(5, deg, 0, 0)); });
    }
    add("nocode_desk", "nocode", [scene] {
        Scene desk = scene(6, 0.0, 0, 0);
        desk.card = false;
        return card_frame(desk);
    });
    add("nocode_card", "nocode", [scene] {
        Scene blank = scene(6, 0.0, 0, 0);
        blank.text.clear();
        return card_frame(blank);
    });
    return out;
}

// Draws every recipe and holds all the frames at once, at about 2.8 MB for each 1280 x 720 BGR
// frame.
std::vector<Case> degraded_set(const std::string& text) {
    std::vector<Case> cases;
    for (const Recipe& r : degraded_recipes(text)) {
        cases.push_back({r.name, r.category, r.make()});
    }
    return cases;
}

}  // namespace qr_synth

#endif  // STATION_TEST_QR_WRITER
