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

#include <jpeglib.h>

#include <opencv2/core.hpp>

#include "scanner/mjpeg.h"

namespace {

std::vector<std::uint8_t> encode(const cv::Mat& bgr) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = static_cast<JDIMENSION>(bgr.cols);
    info.image_height = static_cast<JDIMENSION>(bgr.rows);
    info.input_components = 3;
    info.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&info);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        auto* row = const_cast<JSAMPROW>(bgr.ptr(static_cast<int>(info.next_scanline)));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::vector<std::uint8_t> bytes(out, out + size);
    std::free(out);
    return bytes;
}

std::vector<std::uint8_t> without_huffman_tables(const std::vector<std::uint8_t>& jpeg) {
    std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
        const std::size_t length = 2 + (std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
        if (jpeg[at + 1] != 0xC4)
            out.insert(out.end(), jpeg.begin() + static_cast<long>(at),
                       jpeg.begin() + static_cast<long>(at + length));
        at += length;
    }
    out.insert(out.end(), jpeg.begin() + static_cast<long>(at), jpeg.end());
    return out;
}

const std::vector<std::uint8_t>& frame(bool bare) {
    static const std::vector<std::uint8_t> whole = [] {
        cv::Mat card(48, 64, CV_8UC3);
        cv::randu(card, cv::Scalar::all(0), cv::Scalar::all(256));
        card(cv::Rect(8, 8, 24, 16)).setTo(cv::Scalar(0, 0, 230));
        return encode(card);
    }();
    static const std::vector<std::uint8_t> stripped = without_huffman_tables(whole);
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
