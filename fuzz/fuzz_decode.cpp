// The decode pipeline on small grey images made from the input: byte 0 is the width,
// byte 1 the enlargement (bits 0-1: 1 to 4 times, nearest neighbour) and the way the card
// is found (bit 2: through the presence grid over two frames, else present over the
// whole frame), the rest the pixels row by row (rows that are not complete are dropped).

#include <cstdint>
#include <cstdlib>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "scanner/camera_scanner.h"
#include "scanner/presence.h"
#include "scanner/qr_parser.h"

namespace {

double g_now = 0.0;

scanner::CameraScanner& camera() {
    static scanner::CameraScanner scanner(nullptr, nullptr, 0, [] {
        scanner::CameraScannerOptions o;
        // Time stands still within one input, so every heavy pass gets its turn.
        o.clock = [] { return g_now; };
        o.sleep = [](double) {};
        return o;
    }());
    return scanner;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cv::setNumThreads(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const int width = data[0] == 0 ? 1 : data[0];
    const int scale = 1 + (data[1] & 3);
    const bool through_grid = (data[1] & 4) != 0;
    const int height = static_cast<int>((size - 2) / static_cast<std::size_t>(width));
    if (height == 0) return 0;
    const cv::Mat pixels(height, width, CV_8UC1, const_cast<std::uint8_t*>(data + 2));
    cv::Mat gray;
    cv::resize(pixels, gray, cv::Size(), scale, scale, cv::INTER_NEAREST);

    scanner::PresenceResult presence;
    if (through_grid) {
        scanner::PresenceGrid grid;
        grid.update(gray);
        presence = grid.update(gray);
    } else {
        presence.present = true;
        presence.roi = scanner::Roi{};
    }
    g_now += 10000.0;
    const auto text = camera()._decode(gray, presence);
    if (text) scanner::try_parse_user_id(*text);
    return 0;
}
