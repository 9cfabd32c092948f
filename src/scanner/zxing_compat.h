#pragma once
// The one place that knows which zxing-cpp the scanner is built against: 1.4 (Debian 12),
// 2.x and 3.x (vcpkg). Only code that links ZXing::ZXing includes it.
//
// What differs: the options' name (DecodeHints before 2.2, ReaderOptions since, the old
// name gone in 3.0); the inversion option (from 2.0); what "QR code" means (since 3.0 it
// also takes Micro QR and rMQR codes, which earlier versions read only when asked); the
// text of a result (1.x: a wide string unless ZX_USE_UTF8; since 2.0 text() renders
// binary content with escapes such as "<GS>" unless the plain text is asked for).

#include <string>
#include <vector>

#include <ZXing/ReadBarcode.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#if __has_include(<ZXing/Version.h>)
#include <ZXing/Version.h>
#else
#include <ZXing/ZXVersion.h>
#endif

// 1.x returns UTF-8 from text() only with ZX_USE_UTF8 defined before its first header (the
// build defines it for every target that links ZXing); otherwise a wide string.
#if ZXING_VERSION_MAJOR < 2 && !defined(ZX_USE_UTF8)
#error "zxing-cpp 1.x needs ZX_USE_UTF8 defined for UTF-8 text"
#endif

namespace scanner::zx {

#if ZXING_VERSION_MAJOR > 2 || (ZXING_VERSION_MAJOR == 2 && ZXING_VERSION_MINOR >= 2)
using ReaderOptions = ZXing::ReaderOptions;
#else
using ReaderOptions = ZXing::DecodeHints;
#endif

// zxing-cpp's defaults, restricted to QR codes of model 1 and 2, giving plain text.
inline ReaderOptions qr_options() {
    ReaderOptions options;
#if ZXING_VERSION_MAJOR >= 3
    options.setFormats(ZXing::BarcodeFormat::QRCodeModel1 | ZXing::BarcodeFormat::QRCodeModel2);
#else
    options.setFormats(ZXing::BarcodeFormat::QRCode);
#endif
#if ZXING_VERSION_MAJOR >= 2
    options.setTextMode(ZXing::TextMode::Plain);
#endif
    return options;
}

// Asks for the inverted image (light code on dark) to be read too. False where the version
// has no such option: then the caller reads the inverted image itself.
inline bool set_try_invert(ReaderOptions& options) {
#if ZXING_VERSION_MAJOR >= 2
    options.setTryInvert(true);
    return true;
#else
    (void)options;
    return false;
#endif
}

// The texts of the codes found in an 8-bit grey image, in zxing-cpp's order. The image's
// real row stride is passed on: a crop is a view into a wider frame.
inline std::vector<std::string> read_texts(const cv::Mat& gray, const ReaderOptions& options) {
    const ZXing::ImageView view(gray.data, gray.cols, gray.rows, ZXing::ImageFormat::Lum,
                                static_cast<int>(gray.step));
    std::vector<std::string> texts;
    for (const auto& result : ZXing::ReadBarcodes(view, options)) {
        texts.push_back(result.text());
    }
    return texts;
}

// As read_texts, with where each code lies: the bounding box of its corners.
struct Found {
    std::string text;
    cv::Rect box;
};
inline std::vector<Found> read_found(const cv::Mat& gray, const ReaderOptions& options) {
    const ZXing::ImageView view(gray.data, gray.cols, gray.rows, ZXing::ImageFormat::Lum,
                                static_cast<int>(gray.step));
    std::vector<Found> found;
    for (const auto& result : ZXing::ReadBarcodes(view, options)) {
        std::vector<cv::Point> corners;
        for (const auto& p : result.position()) {
            corners.emplace_back(p.x, p.y);
        }
        found.push_back({result.text(), cv::boundingRect(corners)});
    }
    return found;
}

}  // namespace scanner::zx
