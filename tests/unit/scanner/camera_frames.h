#pragma once
// Frames as cameras send them, made in code: a test card, its JPEG (with or without the
// Huffman tables) and its YUYV. For the V4L2 source's tests and the MJPEG fuzz target.

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace fake_v4l2 {

// A test image of `size`: a grey ramp with a red, a green and a
// blue patch, each a quarter of the image's height, placed on 16-pixel boundaries.
cv::Mat test_card(cv::Size size);
// The patches' rectangles in test_card(size), in the order red, green, blue.
std::vector<cv::Rect> test_card_patches(cv::Size size);

// `bgr` as a baseline JPEG with the standard Huffman tables, as libjpeg writes it.
std::vector<unsigned char> jpeg_of(const cv::Mat& bgr, int quality = 90);
// The same JPEG with its Huffman table segments (DHT) taken out, as many UVC cameras send
// their frames.
std::vector<unsigned char> without_huffman_tables(const std::vector<unsigned char>& jpeg);
// Whether `jpeg` holds a DHT segment before its first scan.
bool has_huffman_tables(const std::vector<unsigned char>& jpeg);

// `bgr` (even width) as YUYV, BT.601 studio range as cameras send it, each row followed
// by `row_padding` bytes; each pair of pixels shares the mean of their chroma.
std::vector<unsigned char> yuyv_of(const cv::Mat& bgr, std::uint32_t row_padding = 0);

}  // namespace fake_v4l2
