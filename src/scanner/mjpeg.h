#pragma once
// One frame of a camera's MJPEG stream (a JPEG image, often without its Huffman tables)
// decoded into a BGR image with libjpeg-turbo. Any thread; no state.

#include <cstddef>

#include <opencv2/core.hpp>

namespace scanner {

// Decodes `size` bytes at `data` into `bgr` (CV_8UC3). False, never an exit or an
// exception, for data that is not a whole JPEG image (corrupt, cut short, or wider or
// taller than `largest`); `bgr` is then left empty.
bool decode_mjpeg(const unsigned char* data, std::size_t size, cv::Size largest, cv::Mat& bgr);

}  // namespace scanner
