#include "scanner/mjpeg.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>

// jpeglib.h needs FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

// UVC cameras leave the Huffman tables out of their frames and rely on the standard ones.
// libjpeg-turbo falls back to those tables when a frame defines none, so the frames are
// decoded as they come (the unit tests hold a frame without them).

namespace scanner {

namespace {

// libjpeg's default error handler ends the process; this one jumps back to the decode.
struct ErrorTrap {
    jpeg_error_mgr manager;  // first: libjpeg hands back a pointer to it
    std::jmp_buf back;
};

[[noreturn]] void give_up(j_common_ptr info) {
    std::longjmp(reinterpret_cast<ErrorTrap*>(info->err)->back, 1);
}

void on_message(j_common_ptr info, int level) {
    // A frame cut short only warns, and is padded out with grey: no frame to pass on.
    // Other warnings (extraneous bytes before a marker, common in camera frames) are no
    // fault of the image and stay quiet, as does every message: libjpeg would print them.
    if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) give_up(info);
}

void say_nothing(j_common_ptr) {}

constexpr int ROWS_PER_CALL = 16;

// Runs under the error trap: nothing here may own memory when libjpeg jumps out.
bool read_image(jpeg_decompress_struct& info, const unsigned char* data, std::size_t size,
                cv::Size largest, cv::Mat& bgr) {
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) return false;
    if (info.image_width > static_cast<unsigned>(largest.width) ||
        info.image_height > static_cast<unsigned>(largest.height))
        return false;
    info.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&info);
    if (info.output_components != 3) return false;
    bgr.create(static_cast<int>(info.output_height), static_cast<int>(info.output_width), CV_8UC3);
    JSAMPROW rows[ROWS_PER_CALL];
    while (info.output_scanline < info.output_height) {
        const int first = static_cast<int>(info.output_scanline);
        const int count = std::min(ROWS_PER_CALL, bgr.rows - first);
        for (int i = 0; i < count; ++i) rows[i] = bgr.ptr(first + i);
        if (jpeg_read_scanlines(&info, rows, static_cast<JDIMENSION>(count)) == 0) return false;
    }
    jpeg_finish_decompress(&info);
    return true;
}

}  // namespace

bool decode_mjpeg(const unsigned char* data, std::size_t size, cv::Size largest, cv::Mat& bgr) {
    bgr.release();
    if (data == nullptr || size == 0) return false;
    jpeg_decompress_struct info{};
    ErrorTrap trap{};
    info.err = jpeg_std_error(&trap.manager);
    trap.manager.error_exit = give_up;
    trap.manager.emit_message = on_message;
    trap.manager.output_message = say_nothing;
    volatile bool ok = false;
    if (setjmp(trap.back) == 0) {
        jpeg_create_decompress(&info);
        try {
            ok = read_image(info, data, size, largest, bgr);
        } catch (...) {
            // The image's memory could not be had.
        }
    }
    jpeg_destroy_decompress(&info);
    if (!ok) bgr.release();
    return ok;
}

}  // namespace scanner
