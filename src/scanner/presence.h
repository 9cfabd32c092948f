#pragma once
// Presence of an object (in practice an ID card) in front of the lens, frame by frame,
// and the region it occupies. One PresenceGrid per CameraScanner, used by its capture
// thread alone; a PresenceResult is never changed once made, so it crosses threads freely.

#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "config.h"

namespace scanner {

// Region of interest as fractions of the frame: 0 <= x1 < x2 <= 1, 0 <= y1 < y2 <= 1.
struct Roi {
    double x1 = 0.0;
    double y1 = 0.0;
    double x2 = 1.0;
    double y2 = 1.0;
};

struct PresenceResult {
    // Debounced presence after this frame.
    bool present = false;
    int cols = config::GRID_COLS;
    int rows = config::GRID_ROWS;
    // (column, row) of the cells that fired on this very frame, row-major; filled whether
    // present or not.
    std::vector<std::pair<int, int>> active_cells;
    // Set only when present and at least one cell fired.
    std::optional<Roi> roi;
};

// Start of cell `index` along an axis of `length` pixels split into `count` cells
// (index == count gives the end). The grid and the preview overlay share this rounding:
// length / count as a real, times index, truncated.
inline int cell_edge(int length, int count, int index) {
    const double size = static_cast<double>(length) / static_cast<double>(count);
    return static_cast<int>(static_cast<double>(index) * size);
}

class PresenceGrid {
public:
    // cols, rows and stable_frames below 1 count as 1; the thresholds are kept as given.
    // roi_enabled defaults to config::ROI_ENABLED.
    explicit PresenceGrid(int cols = config::GRID_COLS, int rows = config::GRID_ROWS,
                          double edge_threshold = config::GRID_EDGE_THRESHOLD,
                          double diff_threshold = config::GRID_DIFF_THRESHOLD,
                          int stable_frames = config::GRID_STABLE_FRAMES,
                          bool roi_enabled = config::ROI_ENABLED);

    // Forgets the previous image and the debounced state (a camera switch).
    void reset();
    // On: in a frame too dark for any cell to fire, the cells are tested again on a
    // smoothed copy brought to ordinary brightness, so a card in a dark room is present;
    // in a frame where no cell fired beside a washed-out part of it (a window behind the
    // card), the cells are tested so each on its own, so a backlit card is present.
    // Off (the default): dark frames are judged like any other.
    void set_low_light(bool on) { _low_light = on; }
    bool low_light() const { return _low_light; }

    // Analyses one full-resolution 8-bit grey frame.
    PresenceResult update(const cv::Mat& gray);

    int cols() const { return _cols; }
    int rows() const { return _rows; }
    double edge_threshold() const { return _edge_threshold; }
    double diff_threshold() const { return _diff_threshold; }
    int stable_frames() const { return _stable_frames; }
    bool present() const { return _present; }
    int pending() const { return _pending; }

    // Internal steps, public so their arithmetic can be checked on its own.
    bool _debounce(bool raw);
    std::optional<Roi> _roi_from_cells(const std::vector<std::pair<int, int>>& cells) const;

private:
    // Writes the analysed copy of `gray` into _cur (a buffer of the grid's own).
    void _downscale(const cv::Mat& gray);
    // The cells whose share of edges in `edges` reaches the threshold, and, with `diff`,
    // those whose mean change does.
    void _active_cells(const cv::Mat& edges, const cv::Mat* diff,
                       std::vector<std::pair<int, int>>& cells) const;
    // Adds the dark cells of a backlit analysed image (_prev) that fire once brought to
    // ordinary brightness, keeping the row-major order.
    void _backlit_cells(std::vector<std::pair<int, int>>& cells);
    // Cell (col, row) of an image of `width` x `height`.
    cv::Rect _cell(int width, int height, int col, int row) const;

    int _cols;
    int _rows;
    double _edge_threshold;
    double _diff_threshold;
    int _stable_frames;
    bool _roi_enabled;
    bool _low_light = false;

    cv::Mat _prev;  // empty: no previous image
    cv::Mat _cur;
    cv::Mat _edges;
    cv::Mat _diff;
    cv::Mat _lit;
    cv::Mat _lit_edges;
    bool _present = false;
    int _pending = 0;
};

// Cuts `roi` out of a full-resolution grey frame (a view sharing its pixels), enlarged
// with INTER_CUBIC to config::ROI_MIN_WIDTH when narrower; nothing when the region is
// under 40 pixels wide or high.
std::optional<cv::Mat> crop_roi(const cv::Mat& gray, const Roi& roi);
// A crop enlarged with INTER_CUBIC to config::ROI_MIN_WIDTH when narrower, else itself.
cv::Mat widened(const cv::Mat& crop);

}  // namespace scanner
