// The camera's MJPEG frame decoder on damaged frames: a frame a camera sends corrupt or
// cut short must fail its read, never end the process or touch memory it does not own.
// The input damages a real frame made here (no seed files): byte 0 picks the frame (bit 0:
// without its Huffman tables, as UVC cameras send it), bytes 1-2 where it is cut short
// (little-endian, 0: not cut), and each following three bytes overwrite one byte (a
// position, little-endian, then the new value).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <opencv2/core.hpp>

#include "camera_frames.h"
#include "scanner/mjpeg.h"

namespace {

const std::vector<std::uint8_t>& frame(bool bare) {
    static const std::vector<std::uint8_t> whole = [] {
        cv::Mat card(48, 64, CV_8UC3);
        cv::randu(card, cv::Scalar::all(0), cv::Scalar::all(256));
        card(cv::Rect(8, 8, 24, 16)).setTo(cv::Scalar(0, 0, 230));
        return fake_v4l2::jpeg_of(card);
    }();
    static const std::vector<std::uint8_t> stripped = fake_v4l2::without_huffman_tables(whole);
    return bare ? stripped : whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    std::vector<std::uint8_t> bytes = frame((data[0] & 1) != 0);
    const std::size_t cut = data[1] | std::size_t{data[2]} << 8;
    if (cut != 0 && cut < bytes.size()) bytes.resize(cut);
    for (std::size_t i = 3; i + 3 <= size && !bytes.empty(); i += 3) {
        const std::size_t at = (data[i] | std::size_t{data[i + 1]} << 8) % bytes.size();
        bytes[at] = data[i + 2];
    }
    cv::Mat bgr;
    if (scanner::decode_mjpeg(bytes.data(), bytes.size(), {64, 48}, bgr)) {
        // Damage to the frame header may give another size, never a larger one.
        if (bgr.empty() || bgr.type() != CV_8UC3 || bgr.cols > 64 || bgr.rows > 48) std::abort();
    } else if (!bgr.empty()) {
        std::abort();
    }
    return 0;
}
