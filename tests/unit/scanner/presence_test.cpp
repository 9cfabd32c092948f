/*
 * Feeds synthetic grey frames to the presence grid and checks which cells it calls active, when
 * the debounced presence switches and which region it reports. flat() frames have no edges, so
 * only a change of level between two of them can fire a cell; texture() draws a checkerboard full
 * of edges, which fires even on a first frame, when there is nothing to compare with. The grid
 * carries the previous frame and the debounce state from one update to the next, so the order of
 * updates in a test matters. Later suites call _debounce, _roi_from_cells and crop_roi directly,
 * against tables of expected values.
 */
#include "scanner/presence.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace {

using scanner::PresenceGrid;
using scanner::PresenceResult;
using scanner::Roi;
using Cells = std::vector<std::pair<int, int>>;

// cv::Mat takes rows before columns, so the height goes first although this helper takes the width
// first.
cv::Mat flat(int w, int h, int level) { return cv::Mat(h, w, CV_8UC1, cv::Scalar(level)); }

// A black-and-white checkerboard of `square`-pixel squares filling `r`, inset by one
// square so its edges stay inside the cell.
void texture(cv::Mat& img, cv::Rect r, int square = 4) {
    // Leaves a flat border one square wide. In the 54 x 45 cell (2, 1) of a 320 x 180 frame the
    // pattern covers 46 x 37 pixels. A rectangle less than two squares wide or high ends with no
    // positive size, and the loops then draw nothing.
    r = cv::Rect(r.x + square, r.y + square, r.width - 2 * square, r.height - 2 * square);
    for (int y = r.y; y < r.y + r.height; ++y) {
        for (int x = r.x; x < r.x + r.width; ++x) {
            // Squares are counted from the inset corner, so the first one is black wherever the
            // rectangle lies. The access by byte needs a single-channel 8-bit image.
            img.at<std::uint8_t>(y, x) = (((x - r.x) / square + (y - r.y) / square) % 2) ? 255 : 0;
        }
    }
}

// The rectangle of cell (col, row) of a 6 x 4 grid on a w x h analysed image, scaled by
// `scale` to full-resolution pixels.
cv::Rect cell_rect(int w, int h, int col, int row, int scale) {
    // The edge is truncated first and scaled afterwards. On a 1280-wide frame column 1 starts at
    // 53 x 4 = 212, where cutting the full width would give 1280 / 6 = 213 and put the texture out
    // of line with the analysed cell.
    const int x0 = scanner::cell_edge(w, 6, col) * scale;
    const int x1 = scanner::cell_edge(w, 6, col + 1) * scale;
    const int y0 = scanner::cell_edge(h, 4, row) * scale;
    const int y1 = scanner::cell_edge(h, 4, row + 1) * scale;
    return {x0, y0, x1 - x0, y1 - y0};
}

// A failed ASSERT here leaves only this helper: the calling test records the failure and goes on.
// It still keeps the lines below from reading an empty optional.
void expect_roi(const std::optional<Roi>& got, const Roi& want) {
    ASSERT_TRUE(got.has_value());
    EXPECT_NEAR(got->x1, want.x1, 1e-12);
    EXPECT_NEAR(got->y1, want.y1, 1e-12);
    EXPECT_NEAR(got->x2, want.x2, 1e-12);
    EXPECT_NEAR(got->y2, want.y2, 1e-12);
}

// One cell is 320 / 6 = 53.33 pixels wide, so edge 2 is 106.67, cut to 106, and edge 4 is 213.33,
// cut to 213. Stepping by a truncated 53 instead would end at 318 and leave the last two columns
// of pixels in no cell.
TEST(PresenceGeometry, CellBoundsTruncateTheRealCellSize) {
    std::vector<int> cols;
    std::vector<int> rows;
    for (int i = 0; i <= 6; ++i) cols.push_back(scanner::cell_edge(320, 6, i));
    for (int i = 0; i <= 4; ++i) rows.push_back(scanner::cell_edge(180, 4, i));
    EXPECT_EQ(cols, (std::vector<int>{0, 53, 106, 160, 213, 266, 320}));
    EXPECT_EQ(rows, (std::vector<int>{0, 45, 90, 135, 180}));
}

struct SizeCase {
    int width;
    int height;
    int analysed_w;
    int analysed_h;
};

class AnalysedSize : public ::testing::TestWithParam<SizeCase> {};

// A texture in exactly one analysed cell, drawn at full resolution, fires that cell alone:
// the frame was reduced to the analysed size the cell bounds assume.
TEST_P(AnalysedSize, TextureInOneCellFiresThatCellAlone) {
    const SizeCase c = GetParam();
    // Gives 4, 2 and 1 for the three sizes, so the width must be a whole multiple of the analysed
    // one. The squares grow by the same factor and are 4 pixels wide again once the frame is
    // reduced.
    const int scale = c.width / c.analysed_w;
    for (const auto& [col, row] : Cells{{0, 0}, {2, 1}, {5, 3}, {3, 2}}) {
        cv::Mat frame = flat(c.width, c.height, 128);
        texture(frame, cell_rect(c.analysed_w, c.analysed_h, col, row, scale), 4 * scale);
        // A new grid for each cell has no previous frame, so the texture left by the last round
        // cannot fire through the difference. One active frame is also too few to switch presence
        // on.
        PresenceGrid grid;
        const PresenceResult r = grid.update(frame);
        EXPECT_EQ(r.active_cells, (Cells{{col, row}})) << c.width << "x" << c.height;
        EXPECT_FALSE(r.present);
        EXPECT_FALSE(r.roi.has_value());
    }
}

// The first two frames are reduced to a width of 320, which gives heights of 180 and 240; the
// third is already narrower and is analysed at its own size.
INSTANTIATE_TEST_SUITE_P(Frames, AnalysedSize,
                         ::testing::Values(SizeCase{1280, 720, 320, 180},
                                           SizeCase{640, 480, 320, 240},
                                           SizeCase{300, 200, 300, 200}));

// With no previous frame a flat image fires nothing. From the second frame on, a step of 20 levels
// is over the difference threshold in all 6 x 4 = 24 cells.
TEST(PresenceGrid, FirstFrameAndFirstFrameAfterResetAreJudgedByEdgesAlone) {
    PresenceGrid grid;
    EXPECT_TRUE(grid.update(flat(320, 180, 100)).active_cells.empty());
    // A uniform change has no edges: only the difference map can fire it.
    EXPECT_EQ(grid.update(flat(320, 180, 120)).active_cells.size(), 24u);
    grid.reset();
    // The step from 120 to 140 would fire every cell if the previous frame had outlived reset, so
    // an empty answer shows that it was dropped.
    EXPECT_TRUE(grid.update(flat(320, 180, 140)).active_cells.empty());
    EXPECT_EQ(grid.update(flat(320, 180, 160)).active_cells.size(), 24u);
}

TEST(PresenceGrid, ChangeOfFrameSizeCostsExactlyOneFrameWithoutDifference) {
    PresenceGrid grid;
    grid.update(flat(1280, 720, 100));                                   // analysed 320 x 180
    // A frame 240 high cannot be subtracted from one 180 high, so the step of 30 levels goes
    // unseen here. This frame still becomes the one to compare with, which is why the next step
    // fires everywhere.
    EXPECT_TRUE(grid.update(flat(640, 480, 130)).active_cells.empty());  // 320 x 240
    EXPECT_EQ(grid.update(flat(640, 480, 160)).active_cells.size(), 24u);
}

TEST(PresenceGrid, KeepsItsOwnCopyOfAnUnreducedFrame) {
    // The capture loop refills one buffer frame after frame.
    cv::Mat buffer = flat(320, 180, 100);
    PresenceGrid grid;
    grid.update(buffer);
    // Writes into the same pixels the grid was just given. Had it kept only a header on them, both
    // frames would now read 130 and the difference would be 0. The size matters too: a larger
    // frame would be reduced into new memory and hide the mistake.
    buffer.setTo(130);
    EXPECT_EQ(grid.update(buffer).active_cells.size(), 24u);
}

TEST(PresenceGrid, DifferenceMeanEqualToTheThresholdFires) {
    PresenceGrid grid;  // threshold 6.0
    grid.update(flat(320, 180, 100));
    EXPECT_EQ(grid.update(flat(320, 180, 106)).active_cells.size(), 24u);
    // The comparison is with the frame just before, not the first one: 111 - 106 = 5 stays under
    // 6, while 111 - 100 = 11 would fire.
    EXPECT_TRUE(grid.update(flat(320, 180, 111)).active_cells.empty());  // 5 levels
}

TEST(PresenceGrid, EdgeRatioEqualToTheThresholdFires) {
    cv::Mat frame = flat(320, 180, 128);
    const cv::Rect cell = cell_rect(320, 180, 2, 1, 1);
    texture(frame, cell);
    cv::Mat edges;
    // Repeats the grid's own measure, the share of edge pixels in the cell. The two Canny
    // thresholds have to agree with those of the grid, or the ratio found here is not the one it
    // compares.
    cv::Canny(frame, edges, 60, 160);
    const double ratio =
        static_cast<double>(cv::countNonZero(edges(cell))) / static_cast<double>(cell.area());
    // With a ratio of 0 the threshold would be 0 as well, and flat cells would reach it too.
    ASSERT_GT(ratio, 0.0);

    // A mean difference of 8-bit levels is at most 255, so a threshold of 1000 leaves the edges as
    // the only way to fire.
    PresenceGrid at(6, 4, ratio, 1000.0, 2);
    EXPECT_EQ(at.update(frame).active_cells, (Cells{{2, 1}}));
    // The smallest double above the ratio, so the pair of grids tells "at least" from "more than"
    // without any tolerance.
    PresenceGrid above(6, 4, std::nextafter(ratio, 1.0), 1000.0, 2);
    EXPECT_TRUE(above.update(frame).active_cells.empty());
}

TEST(PresenceGrid, ActiveCellsAreInRowMajorOrder) {
    cv::Mat frame = flat(320, 180, 128);
    // Drawn out of order on purpose: the result has to be sorted by row and then by column,
    // whatever the order of drawing.
    for (const auto& [c, r] : Cells{{4, 2}, {1, 0}, {0, 2}, {5, 0}}) {
        texture(frame, cell_rect(320, 180, c, r, 1));
    }
    PresenceGrid grid;
    EXPECT_EQ(grid.update(frame).active_cells, (Cells{{1, 0}, {5, 0}, {0, 2}, {4, 2}}));
}

TEST(PresenceGrid, TurningOnAndOffAroundAStillCard) {
    cv::Mat card = flat(320, 180, 128);
    for (const auto& [c, r] : Cells{{2, 1}, {3, 1}, {2, 2}, {3, 2}}) {
        texture(card, cell_rect(320, 180, c, r, 1));
    }
    const cv::Mat empty = flat(320, 180, 128);
    PresenceGrid grid;

    // The first active frame only starts the count of two. The region is withheld until presence
    // is on, although four cells are already active.
    const PresenceResult turning_on = grid.update(card);
    EXPECT_FALSE(turning_on.present);
    EXPECT_EQ(turning_on.active_cells.size(), 4u);
    EXPECT_FALSE(turning_on.roi.has_value());

    const PresenceResult on = grid.update(card);
    EXPECT_TRUE(on.present);
    // Columns 2 and 3 span 1/3 to 2/3 of the width, and a margin of 12% of that third, 0.04, goes
    // on each side: 1/3 - 0.04 = 0.88 / 3. Rows 1 and 2 span 0.25 to 0.75, with a margin of 0.06.
    expect_roi(on.roi, {0.88 / 3.0, 0.19, 2.12 / 3.0, 0.81});

    // The card leaves: the difference fires once, then nothing is active.
    grid.update(empty);
    // The empty frame before this one still counted as active, through the difference. This is
    // therefore the first inactive frame, and presence holds through it without a region; the
    // update below is the second, and turns it off.
    const PresenceResult turning_off = grid.update(empty);
    EXPECT_TRUE(turning_off.present);
    EXPECT_TRUE(turning_off.active_cells.empty());
    EXPECT_FALSE(turning_off.roi.has_value());
    EXPECT_FALSE(grid.update(empty).present);
}

TEST(PresenceGrid, RoiDisabledLeavesPresenceAlone) {
    cv::Mat card = flat(320, 180, 128);
    texture(card, cell_rect(320, 180, 1, 1, 1));
    // The last argument turns the region off. The frames would otherwise give one, since a cell is
    // active and presence is on.
    PresenceGrid grid(6, 4, 0.035, 6.0, 2, false);
    grid.update(card);
    const PresenceResult r = grid.update(card);
    EXPECT_TRUE(r.present);
    EXPECT_FALSE(r.roi.has_value());
}

TEST(PresenceGrid, SizesBelowOneAreRaisedToOne) {
    PresenceGrid grid(0, -3, 0.035, 6.0, 0);
    EXPECT_EQ(grid.cols(), 1);
    EXPECT_EQ(grid.rows(), 1);
    EXPECT_EQ(grid.stable_frames(), 1);
    cv::Mat card = flat(320, 180, 128);
    // One cell now spans the whole frame, so the pattern is drawn large to bring the edge pixels
    // over 0.035 of all its pixels.
    texture(card, cv::Rect(20, 20, 280, 140));
    const PresenceResult r = grid.update(card);
    EXPECT_EQ(r.cols, 1);
    EXPECT_EQ(r.active_cells, (Cells{{0, 0}}));
    EXPECT_TRUE(r.present);  // stable_frames 0 behaves as 1: the first frame switches
}

TEST(PresenceGrid, TinyFramesSkipCellsWithoutPixels) {
    PresenceGrid grid;
    // Five pixels across six columns and three across four rows: the first column runs from 0 to
    // 0.83, cut to 0, and has no pixels. Its mean and ratio would divide by an area of 0. Which
    // cells fire is left open; only their indices are checked.
    cv::Mat tiny(3, 5, CV_8UC1, cv::Scalar(0));
    tiny.at<std::uint8_t>(1, 2) = 255;
    const PresenceResult r = grid.update(tiny);
    for (const auto& [c, row] : r.active_cells) {
        EXPECT_LT(c, 6);
        EXPECT_LT(row, 4);
    }
}

struct DebounceCase {
    const char* name;
    int stable_frames;
    // The raw state of each frame in turn; `present` holds the expected answer after each, so both
    // need the same length.
    std::vector<bool> raw;
    std::vector<bool> present;
};

class Debounce : public ::testing::TestWithParam<DebounceCase> {};

TEST_P(Debounce, FollowsTheRawStateAfterStableFrames) {
    const DebounceCase& c = GetParam();
    PresenceGrid grid(6, 4, 0.035, 6.0, c.stable_frames);
    std::vector<bool> got;
    // Each call builds on the state left by the one before, so the sequence has to run on one
    // grid, made anew for each case.
    for (bool raw : c.raw) got.push_back(grid._debounce(raw));
    EXPECT_EQ(got, c.present);
}

// A frame that agrees with the current state clears the count. In "off_at_second" the lone false
// at the third place is undone by the true after it, and only the two falses at the end switch
// off. In "three" the false at the third place throws away two trues, so three more are needed and
// presence comes at the sixth.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Debounce,
    ::testing::Values(DebounceCase{"on_at_second", 2, {true, true, true}, {false, true, true}},
                      DebounceCase{"alternating_never_on",
                                   2,
                                   {true, false, true, false, true, false},
                                   {false, false, false, false, false, false}},
                      DebounceCase{"off_at_second",
                                   2,
                                   {true, true, false, true, false, false},
                                   {false, true, true, true, true, false}},
                      DebounceCase{
                          "zero_behaves_as_one", 0, {true, false, true}, {true, false, true}},
                      DebounceCase{"three",
                                   3,
                                   {true, true, false, true, true, true},
                                   {false, false, false, false, false, true}}),
    [](const auto& p) { return std::string(p.param.name); });

struct RoiCase {
    const char* name;
    Cells cells;
    std::optional<Roi> roi;
};

class RoiFromCells : public ::testing::TestWithParam<RoiCase> {};

TEST_P(RoiFromCells, BoxWithMarginsUnlessNearlyTheWholeFrame) {
    const RoiCase& c = GetParam();
    // The expected regions are written in sixths and quarters, so they hold only for the default
    // grid of 6 x 4.
    const PresenceGrid grid;
    const auto got = grid._roi_from_cells(c.cells);
    if (!c.roi) {
        EXPECT_FALSE(got.has_value());
    } else {
        expect_roi(got, *c.roi);
    }
}

// Both ends are included, and the four rows are those of the default grid, so columns(0, 5) is
// every cell.
Cells columns(int from, int to) {
    Cells out;
    for (int r = 0; r < 4; ++r)
        for (int c = from; c <= to; ++c) out.emplace_back(c, r);
    return out;
}

// Margins are 12% of the box and are cut at the frame: the corner cell grows from 1/6 to 1/6 x
// 1.12 on the right but stays at 0 on the left. Columns 1 to 4 end up covering about 0.83 of the
// frame and keep their region; columns 0 to 4 reach 5/6 x 1.12 = 0.93 and get none. Full width
// alone does not rule a box out, as the single row shows. Two opposite corners do, because their
// box is the whole frame.
INSTANTIATE_TEST_SUITE_P(
    Table, RoiFromCells,
    ::testing::Values(RoiCase{"centre_block",
                              {{2, 1}, {3, 1}, {2, 2}, {3, 2}},
                              Roi{1.0 / 3 - 0.04, 0.19, 2.0 / 3 + 0.04, 0.81}},
                      RoiCase{"corner_cell", {{0, 0}}, Roi{0.0, 0.0, 1.0 / 6 * 1.12, 0.28}},
                      RoiCase{"columns_1_to_4_all_rows", columns(1, 4),
                              Roi{1.0 / 6 - 4.0 / 6 * 0.12, 0.0, 5.0 / 6 + 4.0 / 6 * 0.12, 1.0}},
                      RoiCase{"columns_0_to_4_all_rows", columns(0, 4), std::nullopt},
                      RoiCase{"opposite_corners", {{0, 0}, {5, 3}}, std::nullopt},
                      RoiCase{"all_cells", columns(0, 5), std::nullopt},
                      RoiCase{"full_width_one_row", {{0, 1}, {5, 1}}, Roi{0.0, 0.22, 1.0, 0.53}},
                      RoiCase{"empty", {}, std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

struct CropCase {
    const char* name;
    int w;
    int h;
    Roi roi;
    std::optional<cv::Size> size;
};

class CropRoi : public ::testing::TestWithParam<CropCase> {};

TEST_P(CropRoi, CutsAndEnlargesNarrowRegions) {
    const CropCase& c = GetParam();
    const auto crop = scanner::crop_roi(flat(c.w, c.h, 50), c.roi);
    if (!c.size) {
        EXPECT_FALSE(crop.has_value());
    } else {
        ASSERT_TRUE(crop.has_value());
        EXPECT_EQ(crop->size(), *c.size);
    }
}

// The regions the grid gives for the centre block and for the corner cell in the table above.
const Roi kCentre{0.88 / 3.0, 0.19, 2.12 / 3.0, 0.81};
const Roi kCorner{0.0, 0.0, 0.56 / 3.0, 0.28};

INSTANTIATE_TEST_SUITE_P(
    Table, CropRoi,
    ::testing::Values(CropCase{"centre_1280", 1280, 720, kCentre, cv::Size(529, 447)},
                      CropCase{"centre_640_enlarged", 640, 480, kCentre, cv::Size(480, 537)},
                      CropCase{"corner_160_too_narrow", 160, 120, kCorner, std::nullopt},
                      CropCase{"corner_1280_enlarged", 1280, 720, kCorner, cv::Size(480, 405)},
                      CropCase{"exactly_40", 100, 100, Roi{0.1, 0.1, 0.5, 0.5}, cv::Size(480, 480)},
                      CropCase{"39_high", 100, 100, Roi{0.1, 0.1, 0.5, 0.49}, std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(CropRoi, WideRegionIsAViewOfTheFramesPixels) {
    const cv::Mat frame = flat(1280, 720, 50);
    const auto crop = scanner::crop_roi(frame, kCentre);
    ASSERT_TRUE(crop.has_value());
    // The region starts at row 136 and column 375, and one pixel is one byte here. An equal step
    // shows that the rows were not repacked, so writing to such a crop would change the frame.
    EXPECT_EQ(crop->data, frame.ptr(136) + 375);
    EXPECT_EQ(crop->step, frame.step);
}

}  // namespace
