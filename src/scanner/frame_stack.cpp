#include "scanner/frame_stack.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

namespace scanner {

namespace {

// A pixel at or above this in either frame is washed out (glare) and says nothing.
constexpr double WASHED = 235.0;
// Below this peak the phase correlation has found no common content.
constexpr double MIN_RESPONSE = 0.02;
// Most share of a code's surely dark or surely light pixels on which a combined frame
// and the newest may differ (measured: frames of one card under moving glare, blur, noise
// and compression differ on none, a few on 3 % or more, which are then not combined; two
// cards whose texts differ in one character, on 2 % of what both show outside a
// reflection). A pixel is sure where its difference from its surroundings passes
// CONFIDENT times that difference's spread.
constexpr double MAX_DISAGREEMENT = 0.01;
constexpr double CONFIDENT = 1.0;
// Largest shift between two combined frames, as a share of the region's shorter side.
constexpr double MAX_SHIFT = 0.25;
// Scale of the edges compared: module edges, without the sensor's grain nor the light's
// slow changes.
constexpr double FINE_SIGMA = 1.2;
constexpr double COARSE_SIGMA = 6.0;

cv::Mat as_float(const cv::Mat& gray) {
    cv::Mat f;
    gray.convertTo(f, CV_32F);
    return f;
}

cv::Mat edges_of(const cv::Mat& f) {
    cv::Mat fine;
    cv::Mat coarse;
    cv::GaussianBlur(f, fine, cv::Size(0, 0), FINE_SIGMA);
    cv::GaussianBlur(f, coarse, cv::Size(0, 0), COARSE_SIGMA);
    return fine - coarse;
}

}  // namespace

FrameStack::FrameStack(std::size_t capacity) : _capacity(std::max<std::size_t>(1, capacity)) {}

void FrameStack::clear() { _frames.clear(); }

void FrameStack::push(const cv::Mat& gray, const cv::Rect& region, bool replace_newest) {
    const cv::Rect r = region & cv::Rect(0, 0, gray.cols, gray.rows);
    if (gray.empty() || gray.type() != CV_8UC1 || r.width < 16 || r.height < 16) {
        return;
    }
    if (!_frames.empty() && _frames.back().gray.size() != gray.size()) {
        _frames.clear();
    }
    if (replace_newest && !_frames.empty()) {
        _frames.pop_back();
    }
    _frames.push_back({gray, r, std::nullopt});
    while (_frames.size() > _capacity) {
        _frames.pop_front();
    }
}

std::optional<cv::Rect> FrameStack::newest_region() const {
    if (_frames.empty()) {
        return std::nullopt;
    }
    return _frames.back().region;
}

FrameStack::Spectrum FrameStack::_spectrum(const cv::Mat& gray, const cv::Rect& region) {
    // At half size: a tenth of the cost, and the peak still falls within a pixel.
    cv::Mat half;
    cv::pyrDown(gray(region), half);
    cv::Mat f = as_float(half);
    cv::Mat window;
    cv::createHanningWindow(window, f.size(), CV_32F);
    f = f.mul(window);
    // Zeros up to a size whose transform is quick, as cv::phaseCorrelate pads.
    cv::Mat padded;
    cv::copyMakeBorder(f, padded, 0, cv::getOptimalDFTSize(f.rows) - f.rows, 0,
                       cv::getOptimalDFTSize(f.cols) - f.cols, cv::BORDER_CONSTANT,
                       cv::Scalar::all(0));
    Spectrum out{region, {}};
    cv::dft(padded, out.dft, cv::DFT_COMPLEX_OUTPUT);
    return out;
}

FrameShift FrameStack::_correlate(const Spectrum& newest, const Spectrum& older) {
    cv::Mat cross;
    cv::mulSpectrums(newest.dft, older.dft, cross, 0, true);
    // Phase alone: the peak is then as sharp for a dim frame as for a bright one.
    for (int y = 0; y < cross.rows; ++y) {
        auto* c = cross.ptr<cv::Vec2f>(y);
        for (int x = 0; x < cross.cols; ++x) {
            const float m = std::hypot(c[x][0], c[x][1]) + std::numeric_limits<float>::epsilon();
            c[x] /= m;
        }
    }
    cv::Mat corr;
    cv::idft(cross, corr, cv::DFT_REAL_OUTPUT);
    cv::Point peak;
    cv::minMaxLoc(corr, nullptr, nullptr, nullptr, &peak);
    // The peak's centroid over 5 x 5, the correlation wrapping round at its edges.
    const int rows = corr.rows;
    const int cols = corr.cols;
    double sx = 0.0;
    double sy = 0.0;
    double sum = 0.0;
    for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
            const int y = (peak.y + dy + rows) % rows;
            const int x = (peak.x + dx + cols) % cols;
            const double v = corr.at<float>(y, x);
            sx += dx * v;
            sy += dy * v;
            sum += v;
        }
    }
    const double px = (peak.x > cols / 2 ? peak.x - cols : peak.x) + sx / (sum + 1e-300);
    const double py = (peak.y > rows / 2 ? peak.y - rows : peak.y) + sy / (sum + 1e-300);
    FrameShift out;
    out.shift = cv::Point2d(-2.0 * px, -2.0 * py);
    out.response = sum / (static_cast<double>(rows) * cols);
    const cv::Rect& region = newest.region;
    const double limit = MAX_SHIFT * std::min(region.width, region.height);
    out.sure = std::abs(out.shift.x) <= limit && std::abs(out.shift.y) <= limit &&
               out.response >= MIN_RESPONSE;
    return out;
}

FrameShift FrameStack::_align(const cv::Mat& newest, const cv::Mat& older, const cv::Rect& region) {
    return _correlate(_spectrum(newest, region), _spectrum(older, region));
}

const FrameStack::Spectrum& FrameStack::spectrum_of(Frame& frame, const cv::Rect& region) {
    if (!frame.spectrum || frame.spectrum->region != region) {
        frame.spectrum = _spectrum(frame.gray, region);
    }
    return *frame.spectrum;
}

double FrameStack::_disagreement(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.empty()) {
        return 1.0;
    }
    const cv::Mat fa = as_float(a);
    const cv::Mat fb = as_float(b);
    cv::Mat sa;
    cv::Mat sb;
    cv::GaussianBlur(fa, sa, cv::Size(0, 0), FINE_SIGMA);
    cv::GaussianBlur(fb, sb, cv::Size(0, 0), FINE_SIGMA);
    const cv::Mat usable = (sa < WASHED) & (sb < WASHED);
    const cv::Mat ea = edges_of(fa);
    const cv::Mat eb = edges_of(fb);
    cv::Scalar mean;
    cv::Scalar sd_a;
    cv::Scalar sd_b;
    cv::meanStdDev(ea, mean, sd_a, usable);
    cv::meanStdDev(eb, mean, sd_b, usable);
    // Pixels clearly darker or lighter than their surroundings in both: a module's inside.
    const cv::Mat sure =
        usable & (cv::abs(ea) > CONFIDENT * sd_a[0]) & (cv::abs(eb) > CONFIDENT * sd_b[0]);
    const int n = cv::countNonZero(sure);
    if (n < 200) {
        return 1.0;
    }
    const cv::Mat opposite = sure & ((ea > 0) != (eb > 0));
    return static_cast<double>(cv::countNonZero(opposite)) / n;
}

std::optional<FusedFrames> FrameStack::fuse(double still_px, std::size_t least) {
    least = std::max<std::size_t>(2, least);
    if (_frames.size() < least) {
        return std::nullopt;
    }
    Frame& newest = _frames.back();
    const cv::Rect region = newest.region;
    const Spectrum& reference = spectrum_of(newest, region);
    FusedFrames out;
    out.aligned.push_back(newest.gray(region));
    out.minimum = newest.gray(region).clone();
    cv::Mat sum;
    out.minimum.convertTo(sum, CV_32F);
    cv::Point2d later(0.0, 0.0);
    for (std::size_t i = _frames.size() - 1; i-- > 0;) {
        const FrameShift m = _correlate(reference, spectrum_of(_frames[i], region));
        if (!m.sure || std::hypot(m.shift.x - later.x, m.shift.y - later.y) > still_px) {
            _frames.erase(_frames.begin(), _frames.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            break;
        }
        later = m.shift;
        // The older frame moved back by its shift, taking its pixels from around the
        // region where the shift reaches beyond it.
        const cv::Mat m2 =
            (cv::Mat_<double>(2, 3) << 1, 0, -m.shift.x - region.x, 0, 1, -m.shift.y - region.y);
        cv::Mat aligned;
        cv::warpAffine(_frames[i].gray, aligned, m2, region.size(), cv::INTER_LINEAR,
                       cv::BORDER_REPLICATE);
        cv::min(out.minimum, aligned, out.minimum);
        cv::accumulate(aligned, sum);
        out.aligned.push_back(aligned);
    }
    if (out.aligned.size() < least) {
        return std::nullopt;
    }
    sum.convertTo(out.mean, CV_8U, 1.0 / static_cast<double>(out.aligned.size()));
    return out;
}

bool FrameStack::confirm(const FusedFrames& fused, const cv::Rect& code) {
    if (fused.aligned.empty()) {
        return false;
    }
    const cv::Rect box = code & cv::Rect(0, 0, fused.aligned[0].cols, fused.aligned[0].rows);
    if (box.width < 8 || box.height < 8) {
        return false;
    }
    for (std::size_t k = 1; k < fused.aligned.size(); ++k) {
        if (_disagreement(fused.aligned[0](box), fused.aligned[k](box)) > MAX_DISAGREEMENT) {
            // aligned[k] is the k-th frame before the newest.
            const std::size_t drop = _frames.size() >= k ? _frames.size() - k : 0;
            _frames.erase(_frames.begin(), _frames.begin() + static_cast<std::ptrdiff_t>(drop));
            return false;
        }
    }
    return true;
}

}  // namespace scanner
