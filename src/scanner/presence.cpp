#include "scanner/presence.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

namespace scanner {

namespace {

constexpr double CANNY_LOW = 60.0;
constexpr double CANNY_HIGH = 160.0;
// Regions smaller than this on either side hold too few modules to be worth a read.
constexpr int CROP_MIN_SIDE = 40;
// A box wider and higher than this is nearly the whole frame: the full read covers it.
constexpr double ROI_MAX_SPAN = 0.92;
// Low light: a frame darker than this on average is brought to LIT_LEVEL, by a gain of at
// most LIT_MAX_GAIN, after a blur that keeps the sensor's grain, amplified as much, under
// the edge thresholds (measured: dim cards at a twentieth of full light, noise of 3 to 5
// grey levels, fire the cells of the card and none of the bare dark desk around it).
constexpr double DARK_LEVEL = 40.0;
constexpr double LIT_LEVEL = 110.0;
constexpr double LIT_MAX_GAIN = 24.0;
constexpr double LIT_BLUR_SIGMA = 1.0;
// Backlight: with a cell this bright on average (a window, a lamp behind the card) the
// camera's exposure is set for it, and a card in front of it is left dark. Cells darker
// than BACKLIT_SHARE of the brightest are then tested again each on its own, brought to
// LIT_LEVEL as above (measured on the degraded set's backlit cards, a fifth to a half of
// full light beside a washed-out window: their cells fire; on its front-lit frames and
// frames without a card nothing more fires).
constexpr double BACKLIT_LEVEL = 200.0;
constexpr double BACKLIT_SHARE = 0.5;
// The lighter cells of such a frame, up to VEILED_LEVEL, may hold a card under the
// window's flare, which lifts its dark modules towards its light ones: they are tested
// with their darkest pixel taken to black and their contrast raised, by at most
// VEILED_MAX_GAIN, so the sensor's grain and the flare's slow gradient stay under the
// edge thresholds (measured as above: the degraded set's veiled backlit cards fire).
constexpr double VEILED_LEVEL = 235.0;
constexpr double VEILED_MAX_GAIN = 4.0;

}  // namespace

PresenceGrid::PresenceGrid(int cols, int rows, double edge_threshold, double diff_threshold,
                           int stable_frames, bool roi_enabled)
    : _cols(std::max(1, cols)),
      _rows(std::max(1, rows)),
      _edge_threshold(edge_threshold),
      _diff_threshold(diff_threshold),
      _stable_frames(std::max(1, stable_frames)),
      _roi_enabled(roi_enabled) {}

void PresenceGrid::reset() {
    _prev.release();
    _present = false;
    _pending = 0;
}

void PresenceGrid::_downscale(const cv::Mat& gray) {
    if (gray.cols <= config::GRID_ANALYSIS_WIDTH) {
        // The caller refills its frame buffer; the previous image must be ours.
        gray.copyTo(_cur);
        return;
    }
    const double s = static_cast<double>(config::GRID_ANALYSIS_WIDTH) / gray.cols;
    const int h = std::max(1, static_cast<int>(gray.rows * s));
    cv::resize(gray, _cur, cv::Size(config::GRID_ANALYSIS_WIDTH, h), 0, 0, cv::INTER_AREA);
}

PresenceResult PresenceGrid::update(const cv::Mat& gray) {
    _downscale(gray);
    cv::Canny(_cur, _edges, CANNY_LOW, CANNY_HIGH);
    const bool has_diff = !_prev.empty() && _prev.size() == _cur.size();
    if (has_diff) {
        cv::absdiff(_cur, _prev, _diff);
    }
    // Swap rather than copy: _cur's old buffer is reused for the next frame.
    std::swap(_prev, _cur);

    std::vector<std::pair<int, int>> cells;
    _active_cells(_edges, has_diff ? &_diff : nullptr, cells);
    if (_low_light) {
        const double level = cv::mean(_prev)[0];
        if (cells.empty() && level < DARK_LEVEL) {
            const double gain = std::min(LIT_MAX_GAIN, LIT_LEVEL / std::max(level, 1.0));
            cv::GaussianBlur(_prev, _lit, cv::Size(0, 0), LIT_BLUR_SIGMA);
            _lit.convertTo(_lit, -1, gain);
            cv::Canny(_lit, _edges, CANNY_LOW, CANNY_HIGH);
            _active_cells(_edges, nullptr, cells);
        } else if (cells.empty()) {
            // Only where nothing fired: a frame that shows the card already keeps its
            // region (a reflection on a front-lit card also washes a cell out).
            _backlit_cells(cells);
        }
    }

    PresenceResult result;
    result.present = _debounce(!cells.empty());
    result.cols = _cols;
    result.rows = _rows;
    if (result.present) {
        result.roi = _roi_from_cells(cells);
    }
    result.active_cells = std::move(cells);
    return result;
}

void PresenceGrid::_active_cells(const cv::Mat& edges, const cv::Mat* diff,
                                 std::vector<std::pair<int, int>>& cells) const {
    const int w = edges.cols;
    const int h = edges.rows;
    for (int row = 0; row < _rows; ++row) {
        const int y0 = cell_edge(h, _rows, row);
        const int y1 = cell_edge(h, _rows, row + 1);
        for (int col = 0; col < _cols; ++col) {
            const int x0 = cell_edge(w, _cols, col);
            const int x1 = cell_edge(w, _cols, col + 1);
            if (x1 <= x0 || y1 <= y0) {
                continue;
            }
            const cv::Rect cell(x0, y0, x1 - x0, y1 - y0);
            const double ratio = static_cast<double>(cv::countNonZero(edges(cell))) /
                                 static_cast<double>(cell.area());
            bool active = ratio >= _edge_threshold;
            if (!active && diff) {
                active = cv::mean((*diff)(cell))[0] >= _diff_threshold;
            }
            if (active) {
                cells.emplace_back(col, row);
            }
        }
    }
}

void PresenceGrid::_backlit_cells(std::vector<std::pair<int, int>>& cells) {
    const int w = _prev.cols;
    const int h = _prev.rows;
    std::vector<double> means(static_cast<std::size_t>(_cols) * _rows, -1.0);
    double brightest = 0.0;
    for (int row = 0; row < _rows; ++row) {
        for (int col = 0; col < _cols; ++col) {
            const cv::Rect cell = _cell(w, h, col, row);
            if (cell.area() > 0) {
                const double m = cv::mean(_prev(cell))[0];
                means[static_cast<std::size_t>(row) * _cols + col] = m;
                brightest = std::max(brightest, m);
            }
        }
    }
    if (brightest < BACKLIT_LEVEL) {
        return;
    }
    std::vector<bool> active(means.size(), false);
    for (const auto& [c, r] : cells) {
        active[static_cast<std::size_t>(r) * _cols + c] = true;
    }
    bool added = false;
    for (int row = 0; row < _rows; ++row) {
        for (int col = 0; col < _cols; ++col) {
            const std::size_t i = static_cast<std::size_t>(row) * _cols + col;
            if (active[i] || means[i] < 0.0 || means[i] >= VEILED_LEVEL) {
                continue;
            }
            const cv::Rect cell = _cell(w, h, col, row);
            cv::GaussianBlur(_prev(cell), _lit, cv::Size(0, 0), LIT_BLUR_SIGMA);
            if (means[i] < BACKLIT_SHARE * brightest) {
                const double gain = std::min(LIT_MAX_GAIN, LIT_LEVEL / std::max(means[i], 1.0));
                _lit.convertTo(_lit, -1, gain);
            } else {
                double lowest = 0.0;
                cv::minMaxLoc(_lit, &lowest);
                const double gain =
                    std::min(VEILED_MAX_GAIN, LIT_LEVEL / std::max(means[i] - lowest, 1.0));
                _lit.convertTo(_lit, -1, gain, -gain * lowest);
            }
            cv::Canny(_lit, _lit_edges, CANNY_LOW, CANNY_HIGH);
            const double ratio = static_cast<double>(cv::countNonZero(_lit_edges)) /
                                 static_cast<double>(cell.area());
            if (ratio >= _edge_threshold) {
                active[i] = true;
                added = true;
            }
        }
    }
    if (!added) {
        return;
    }
    cells.clear();
    for (int row = 0; row < _rows; ++row) {
        for (int col = 0; col < _cols; ++col) {
            if (active[static_cast<std::size_t>(row) * _cols + col]) {
                cells.emplace_back(col, row);
            }
        }
    }
}

cv::Rect PresenceGrid::_cell(int width, int height, int col, int row) const {
    const int x0 = cell_edge(width, _cols, col);
    const int x1 = cell_edge(width, _cols, col + 1);
    const int y0 = cell_edge(height, _rows, row);
    const int y1 = cell_edge(height, _rows, row + 1);
    return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

bool PresenceGrid::_debounce(bool raw) {
    if (raw == _present) {
        _pending = 0;
        return _present;
    }
    ++_pending;
    if (_pending >= _stable_frames) {
        _present = raw;
        _pending = 0;
    }
    return _present;
}

std::optional<Roi> PresenceGrid::_roi_from_cells(
    const std::vector<std::pair<int, int>>& cells) const {
    if (cells.empty() || !_roi_enabled) {
        return std::nullopt;
    }
    int min_c = cells.front().first;
    int max_c = min_c;
    int min_r = cells.front().second;
    int max_r = min_r;
    for (const auto& [c, r] : cells) {
        min_c = std::min(min_c, c);
        max_c = std::max(max_c, c);
        min_r = std::min(min_r, r);
        max_r = std::max(max_r, r);
    }
    double x1 = static_cast<double>(min_c) / _cols;
    double x2 = static_cast<double>(max_c + 1) / _cols;
    double y1 = static_cast<double>(min_r) / _rows;
    double y2 = static_cast<double>(max_r + 1) / _rows;
    const double mw = (x2 - x1) * config::ROI_MARGIN;
    const double mh = (y2 - y1) * config::ROI_MARGIN;
    x1 = std::max(0.0, x1 - mw);
    x2 = std::min(1.0, x2 + mw);
    y1 = std::max(0.0, y1 - mh);
    y2 = std::min(1.0, y2 + mh);
    if (x2 - x1 > ROI_MAX_SPAN && y2 - y1 > ROI_MAX_SPAN) {
        return std::nullopt;
    }
    return Roi{x1, y1, x2, y2};
}

std::optional<cv::Mat> crop_roi(const cv::Mat& gray, const Roi& roi) {
    const int w = gray.cols;
    const int h = gray.rows;
    const int px1 = static_cast<int>(roi.x1 * w);
    const int py1 = static_cast<int>(roi.y1 * h);
    const int px2 = static_cast<int>(roi.x2 * w);
    const int py2 = static_cast<int>(roi.y2 * h);
    if (px2 - px1 < CROP_MIN_SIDE || py2 - py1 < CROP_MIN_SIDE) {
        return std::nullopt;
    }
    return widened(gray(cv::Rect(px1, py1, px2 - px1, py2 - py1)));
}

cv::Mat widened(const cv::Mat& crop) {
    if (crop.cols < config::ROI_MIN_WIDTH) {
        const double s = static_cast<double>(config::ROI_MIN_WIDTH) / crop.cols;
        const int ch = std::max(1, static_cast<int>(crop.rows * s));
        cv::Mat enlarged;
        cv::resize(crop, enlarged, cv::Size(config::ROI_MIN_WIDTH, ch), 0, 0, cv::INTER_CUBIC);
        return enlarged;
    }
    return crop;
}

}  // namespace scanner
