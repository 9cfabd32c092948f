/*
 * Draws a known BGR picture and turns it into the byte layouts a camera delivers: JPEG through
 * libjpeg, or packed YUYV computed here. The card takes its patch rectangles from the same
 * function that callers can ask, so drawing and expectation agree for a given size. The two
 * Huffman functions share one walk over the JPEG's header segments, one copying what it passes and
 * the other only looking. No state is kept between calls.
 */
#include "camera_frames.h"

#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace fake_v4l2 {

cv::Mat test_card(cv::Size size) {
    cv::Mat card(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            // Integer division keeps the ramp within 40 to 199: at width 640, x = 639 gives 40 +
            // 159.
            const auto level = static_cast<unsigned char>(40 + 160 * x / size.width);
            card.at<cv::Vec3b>(y, x) = {level, level, level};
        }
    }
    const std::vector<cv::Rect> patches = test_card_patches(size);
    const cv::Scalar colours[] = {{0, 0, 230}, {0, 200, 0}, {220, 0, 0}};
    for (std::size_t i = 0; i < patches.size(); ++i) card(patches[i]).setTo(colours[i]);
    return card;
}

std::vector<cv::Rect> test_card_patches(cv::Size size) {
    const int w = (size.width / 4) / 16 * 16;
    const int h = (size.height / 4) / 16 * 16;
    const int y = (size.height / 2) / 16 * 16;
    // For 640x480 this gives w = 160, h = 112 and y = 240, with patches starting at x = 0, 240 and
    // 480. The last one ends at the right edge, so its start is a multiple of 16 only when the
    // width is.
    return {{0, y, w, h}, {w * 3 / 2 / 16 * 16, y, w, h}, {size.width - w, y, w, h}};
}

std::vector<unsigned char> jpeg_of(const cv::Mat& bgr, int quality) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // Given a null buffer, libjpeg allocates one with malloc and may replace it as the data grows,
    // so out and size are final only after jpeg_finish_compress and out must be freed here.
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = static_cast<JDIMENSION>(bgr.cols);
    info.image_height = static_cast<JDIMENSION>(bgr.rows);
    info.input_components = 3;
    info.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        auto* row = const_cast<JSAMPROW>(bgr.ptr(static_cast<int>(info.next_scanline)));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::vector<unsigned char> bytes(out, out + size);
    std::free(out);
    return bytes;
}

namespace {

// Calls `each(marker, start, length)` for every segment before the first scan; `length`
// counts the marker's two bytes. Returns where the scan begins.
template <typename Each>
std::size_t walk_segments(const std::vector<unsigned char>& jpeg, Each each) {
    std::size_t at = 2;  // after SOI
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        const unsigned char marker = jpeg[at + 1];
        if (marker == 0xDA) return at;
        // The stored length is big-endian and counts its own two bytes but not the marker's: 00 43
        // means 67, so the segment spans 69 bytes.
        const std::size_t length = 2 + (std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
        each(marker, at, length);
        at += length;
    }
    return at;
}

}  // namespace

std::vector<unsigned char> without_huffman_tables(const std::vector<unsigned char>& jpeg) {
    std::vector<unsigned char> out(jpeg.begin(), jpeg.begin() + 2);
    const std::size_t scan =
        walk_segments(jpeg, [&](unsigned char marker, std::size_t start, std::size_t length) {
            if (marker != 0xC4)
                out.insert(out.end(), jpeg.begin() + static_cast<long>(start),
                           jpeg.begin() + static_cast<long>(start + length));
        });
    out.insert(out.end(), jpeg.begin() + static_cast<long>(scan), jpeg.end());
    return out;
}

bool has_huffman_tables(const std::vector<unsigned char>& jpeg) {
    bool found = false;
    walk_segments(jpeg, [&](unsigned char marker, std::size_t, std::size_t) {
        found = found || marker == 0xC4;
    });
    return found;
}

std::vector<unsigned char> yuyv_of(const cv::Mat& bgr, std::uint32_t row_padding) {
    std::vector<unsigned char> out;
    auto clamp = [](double v) {
        return static_cast<unsigned char>(std::clamp(v + 0.5, 0.0, 255.0));
    };
    for (int y = 0; y < bgr.rows; ++y) {
        for (int x = 0; x + 1 < bgr.cols; x += 2) {
            double u = 0;
            double v = 0;
            unsigned char luma[2];
            for (int k = 0; k < 2; ++k) {
                const cv::Vec3b p = bgr.at<cv::Vec3b>(y, x + k);
                const double b = p[0];
                const double g = p[1];
                const double r = p[2];
                // Equal channels give a neutral pixel: white (255) becomes 16 + 219 = 235, and the
                // chroma weights sum to zero, leaving 128.
                luma[k] = clamp(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0);
                u += (128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255.0) / 2;
                v += (128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255.0) / 2;
            }
            out.insert(out.end(), {luma[0], clamp(u), luma[1], clamp(v)});
        }
        out.insert(out.end(), row_padding, 0x55);
    }
    return out;
}

}  // namespace fake_v4l2
