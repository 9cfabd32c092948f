/*
 * Turns a camera frame into the picture the preview shows. draw_preview shrinks the frame and
 * converts it to RGB, then has the grid and the guide drawn straight onto that image, so the
 * colours here are in RGB order and the coordinates are those of the reduced picture. The caller's
 * frame is not modified.
 */
#include "ui/preview_drawing.h"

#include <algorithm>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "config.h"

namespace ui {
namespace {

// The preview image is in RGB order when it is drawn on.
const cv::Scalar GREEN(34, 197, 94);
const cv::Scalar GUIDE_IDLE(226, 232, 240);
const cv::Scalar GRID_LINE(148, 163, 184);

constexpr int GUIDE_THICKNESS = 3;
constexpr int CELL_OUTLINE_THICKNESS = 2;
constexpr double OVERLAY_WEIGHT = 0.28;

}  // namespace

cv::Mat draw_preview(const cv::Mat& frame, const scanner::PresenceResult& presence) {
    try {
        const int w = frame.cols;
        const int h = frame.rows;
        // The smaller ratio makes both sides fit and keeps the proportions: a 1280x960 frame in a
        // 640x360 box gives min(0.5, 0.375), so 480x360.
        const double s = std::min(static_cast<double>(config::CAMERA_PREVIEW_WIDTH) / w,
                                  static_cast<double>(config::CAMERA_PREVIEW_HEIGHT) / h);
        // At least one pixel, because a very narrow frame could round down to a size of zero,
        // which resize rejects.
        const int nw = std::max(1, static_cast<int>(w * s));
        const int nh = std::max(1, static_cast<int>(h * s));
        // Reduced first, then converted: swapping channels commutes with the area
        // average, so the result is the same for a fraction of the work.
        cv::Mat reduced;
        cv::resize(frame, reduced, cv::Size(nw, nh), 0, 0, cv::INTER_AREA);
        cv::Mat image;
        cv::cvtColor(reduced, image, cv::COLOR_BGR2RGB);
        // The grid goes first: its blending covers the whole image and would fade a guide already
        // drawn.
        if (presence.present && config::GRID_SHOW_OVERLAY) draw_grid(image, presence);
        draw_guide(image, presence.present);
        return image;
    } catch (...) {
        // Preview drawing is best effort: this frame is dropped.
        return {};
    }
}

void draw_guide(cv::Mat& image, bool present) {
    const int nw = image.cols;
    const int nh = image.rows;
    const int x1 = static_cast<int>(0.04 * nw);
    const int y1 = static_cast<int>(0.05 * nh);
    const int x2 = static_cast<int>(0.96 * nw);
    const int y2 = static_cast<int>(0.95 * nh);
    // Taken from the shorter side, so the horizontal and vertical arms are equally long.
    const int arm = static_cast<int>(0.1 * std::min(nw, nh));
    const cv::Scalar color = present ? GREEN : GUIDE_IDLE;
    // dx and dy are the signs that point from the corner towards the inside of the image.
    struct Corner {
        int x, y, dx, dy;
    };
    for (const Corner& c : {Corner{x1, y1, 1, 1}, Corner{x2, y1, -1, 1}, Corner{x1, y2, 1, -1},
                            Corner{x2, y2, -1, -1}}) {
        cv::line(image, {c.x, c.y}, {c.x + c.dx * arm, c.y}, color, GUIDE_THICKNESS);
        cv::line(image, {c.x, c.y}, {c.x, c.y + c.dy * arm}, color, GUIDE_THICKNESS);
    }
}

void draw_grid(cv::Mat& image, const scanner::PresenceResult& presence) {
    const int nw = image.cols;
    const int nh = image.rows;
    // Keeps the divisions at one or more even when the result carries no grid.
    const int cols = std::max(1, presence.cols);
    const int rows = std::max(1, presence.rows);
    // A cell ends where the next one begins, so neighbours share an edge.
    auto cell = [&](int col, int row) {
        return std::pair{
            cv::Point(scanner::cell_edge(nw, cols, col), scanner::cell_edge(nh, rows, row)),
            cv::Point(scanner::cell_edge(nw, cols, col + 1),
                      scanner::cell_edge(nh, rows, row + 1))};
    };
    // Lines and fills go on a copy, so that the untouched image is still there to blend with.
    cv::Mat layer = image.clone();
    for (int col = 1; col < cols; ++col) {
        const int x = scanner::cell_edge(nw, cols, col);
        cv::line(layer, {x, 0}, {x, nh}, GRID_LINE, 1);
    }
    for (int row = 1; row < rows; ++row) {
        const int y = scanner::cell_edge(nh, rows, row);
        cv::line(layer, {0, y}, {nw, y}, GRID_LINE, 1);
    }
    for (const auto& [col, row] : presence.active_cells) {
        const auto [a, b] = cell(col, row);
        cv::rectangle(layer, a, b, GREEN, cv::FILLED);
    }
    // Each channel becomes 0.28 of the layer plus 0.72 of the image: a grid line's 148 over black
    // gives about 41.
    cv::addWeighted(layer, OVERLAY_WEIGHT, image, 1.0 - OVERLAY_WEIGHT, 0.0, image);
    // Outlined after the blend, so the borders keep their full colour.
    for (const auto& [col, row] : presence.active_cells) {
        const auto [a, b] = cell(col, row);
        cv::rectangle(image, a, b, GREEN, CELL_OUTLINE_THICKNESS);
    }
}

}  // namespace ui
