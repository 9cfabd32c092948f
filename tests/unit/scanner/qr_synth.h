#pragma once
// Deterministic test frames: real QR codes from the zxing-cpp writer placed on an
// ID-card-like frame and degraded with OpenCV the way a webcam degrades them. Shared by
// the scanner tests and the decode bench's frame generator.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace qr_synth {

// The code's modules, 1 pixel each, black 0 on white 255, with a 4-module quiet zone.
cv::Mat qr_modules(const std::string& text);

struct Scene {
    std::string text;
    int width = 1280;
    int height = 720;
    // Side of one module in frame pixels.
    int module_px = 6;
    // Rotation of the card about its centre, degrees.
    double tilt_deg = 0.0;
    // Offset of the card's centre from the frame's centre.
    int dx = 0;
    int dy = 0;
    // Without a card: the bare desk (nothing in front of the camera).
    bool card = true;
    // Grey levels of the code's dark and light modules (a faded print: close together).
    int ink = 0;
    int paper = 216;
};

// A BGR frame: a textured desk and, when asked, a light card with printed lines and the
// code on it.
cv::Mat card_frame(const Scene& scene);

// Degradations of a grey or BGR frame.
cv::Mat blurred(const cv::Mat& img, double sigma);
// gain x image + offset, then Gaussian noise of `noise` grey levels (seeded).
cv::Mat dimmed(const cv::Mat& img, double gain, double offset, double noise, std::uint64_t seed);
// Maps 0..255 onto lo..hi.
cv::Mat flattened(const cv::Mat& img, int lo, int hi);
// A reflection: blends towards white with weight `strength` x a Gaussian of `radius`
// pixels at `center`, so the code keeps only a little contrast under it.
cv::Mat glared(const cv::Mat& img, cv::Point center, double radius, double strength);

struct Case {
    std::string name;
    std::string category;
    cv::Mat bgr;
};

// How to make one frame of the set, so a test can make only the frames it needs.
struct Recipe {
    std::string name;
    std::string category;
    std::function<cv::Mat()> make;
};
std::vector<Recipe> degraded_recipes(const std::string& text);

// The fixed degraded set of the decode bench and the tests: clean, blur, low light,
// glare, low contrast, small code, tilt, and frames without a code.
std::vector<Case> degraded_set(const std::string& text);

cv::Mat to_gray(const cv::Mat& bgr);

// What is in front of a fake camera: the test changes it while the capture thread reads
// copies of it.
class InView {
public:
    void show(const cv::Mat& frame) {
        std::lock_guard lock(m_);
        frame_ = frame.clone();
    }
    bool read(cv::Mat& out) {
        std::lock_guard lock(m_);
        if (frame_.empty()) return false;
        frame_.copyTo(out);
        return true;
    }

private:
    std::mutex m_;
    cv::Mat frame_;
};

}  // namespace qr_synth
