#pragma once
// The present frames of one presence episode, kept so that the heavy cycle can read them
// together: a reflection that moves is gone from their per-pixel minimum, and noise and
// compression loss, new in every frame, are lowered in their mean. Used by the capture
// thread alone.
//
// Each older frame is aligned on the newest (a shift found by phase correlation); one
// whose alignment is unsure is forgotten with everything older, and so is everything
// before a frame that moved too far from the one kept after it (its motion blur differs).
// Each frame's spectrum over the newest frame's region is kept while that region stays:
// combining again after one more frame costs one spectrum and a correlation per frame,
// not two spectra per frame. A text read from the
// combination is taken only when every frame in it agrees with the newest, pixel by pixel,
// inside the code's box wherever both are sure and neither is washed out (confirm()):
// frames of two different cards, even of codes that differ in a few modules, are not
// taken together, and what is taken is also guarded by the code's own error correction.

#include <cstddef>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

namespace scanner {

struct FrameShift {
    // Shift of the older frame's content against the newest, pixels.
    cv::Point2d shift;
    // Peak of the phase correlation, 0..1.
    double response = 0.0;
    bool sure = false;
};

struct FusedFrames {
    // The newest frame's region as every kept frame shows it, aligned on it: newest first.
    std::vector<cv::Mat> aligned;
    // Their per-pixel minimum and mean.
    cv::Mat minimum;
    cv::Mat mean;
};

class FrameStack {
public:
    explicit FrameStack(std::size_t capacity);

    // Forgets every frame (the episode has ended).
    void clear();
    // Keeps `gray` (8-bit; shared, not copied: the caller hands over a frame it no longer
    // writes) and the card's region in it; the oldest frame goes beyond the capacity.
    // replace_newest: it takes the newest frame's place instead (frames kept apart in time
    // see a reflection in more places).
    void push(const cv::Mat& gray, const cv::Rect& region, bool replace_newest = false);
    std::size_t size() const { return _frames.size(); }
    // The newest frame's region.
    std::optional<cv::Rect> newest_region() const;

    // Aligns the older frames on the newest and combines them; a frame whose alignment is
    // unsure, or that lies more than `still_px` from the frame kept after it (pixels), is
    // dropped with all older ones. Nothing with fewer than `least` (at least two) left.
    std::optional<FusedFrames> fuse(double still_px = std::numeric_limits<double>::infinity(),
                                    std::size_t least = 2);
    // Whether every frame of `fused` agrees with the newest inside `code` (pixels of the
    // region). If not, the first that disagrees is forgotten with all older ones.
    bool confirm(const FusedFrames& fused, const cv::Rect& code);

    // Public for tests: the alignment of `older` on `newest` over `region`, and the share
    // of the surely dark or light pixels of two aligned images of one size on which they
    // differ (1 when too few are sure).
    static FrameShift _align(const cv::Mat& newest, const cv::Mat& older, const cv::Rect& region);
    static double _disagreement(const cv::Mat& a, const cv::Mat& b);

private:
    // The windowed spectrum of a frame's half-size copy over `region`.
    struct Spectrum {
        cv::Rect region;
        cv::Mat dft;
    };
    static Spectrum _spectrum(const cv::Mat& gray, const cv::Rect& region);
    static FrameShift _correlate(const Spectrum& newest, const Spectrum& older);

    struct Frame {
        cv::Mat gray;
        cv::Rect region;
        // Over the newest frame's region when last combined.
        std::optional<Spectrum> spectrum;
    };
    const Spectrum& spectrum_of(Frame& frame, const cv::Rect& region);
    std::size_t _capacity;
    std::deque<Frame> _frames;  // oldest first
};

}  // namespace scanner
