#pragma once
// The live preview's picture: the camera frame reduced to the preview's size, with the
// guide's corners and, while something is in front of the camera, the presence grid.
// Pure functions on images; any thread may call them.

#include <opencv2/core.hpp>

#include "scanner/presence.h"

namespace ui {

// The frame (BGR) reduced to fit the preview, in RGB order, with the grid and the guide
// drawn on; empty when it cannot be drawn.
cv::Mat draw_preview(const cv::Mat& frame, const scanner::PresenceResult& presence);

// The four corners of the reading area, green while something is present.
void draw_guide(cv::Mat& image, bool present);

// The presence grid's lines, and its active cells filled and outlined.
void draw_grid(cv::Mat& image, const scanner::PresenceResult& presence);

}  // namespace ui
