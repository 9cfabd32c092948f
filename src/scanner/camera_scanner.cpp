#include "scanner/camera_scanner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>  // the CAP_PROP_* names alone

#include "config.h"
#include "scanner/frame_stack.h"
#include "scanner/preprocess.h"
#include "support/text.h"

#if defined(STATION_HAVE_ZXING) && STATION_HAVE_ZXING
#include "scanner/zxing_compat.h"
#define STATION_DECODER 1
#else
#define STATION_DECODER 0
#endif

namespace scanner {

namespace {

// Start value of the time stamps: the first preview, the first text and the first heavy
// cycle always pass their interval, whatever the clock's origin.
constexpr double NEVER = -std::numeric_limits<double>::infinity();

constexpr double PAUSE_AFTER_FAILED_OPEN_MS = 1000.0;
constexpr double PAUSE_AFTER_FAILED_READ_MS = 50.0;
constexpr double PAUSE_AFTER_FRAME_MS = 20.0;
// Grey levels between the darkest and the lightest pixel of a combination under which it
// is stretched before it is read.
constexpr double LOW_RANGE = 96.0;
// A region with this share of its pixels at SATURATED or above holds a reflection.
constexpr int SATURATED = 250;
constexpr double GLARE_SHARE = 0.005;

// What a step of the heavy cycle costs, in ms of the scanner's clock: a dearer run counts
// at once, a cheaper one by half, so a step whose cost varies (regions of many sizes) is
// judged by its dearer runs, and the frame's budget holds.
struct Cost {
    double last_ms = 0.0;
    bool known = false;
    void add(double ms) {
        last_ms = known ? std::max(ms, 0.5 * (last_ms + ms)) : ms;
        known = true;
    }
};

bool on_whole_frame(const HeavyPass&) { return false; }
bool on_whole_frame(const ExtraPass& pass) { return pass.whole_frame; }

#if STATION_DECODER

std::optional<std::string> first_text(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
        const std::string_view t = support::trim(text);
        if (!t.empty()) {
            return std::string(t);
        }
    }
    return std::nullopt;
}
#endif

}  // namespace

struct CameraScanner::Shared {
    Shared(FrameCallback frame_cb, QrCallback qr_cb, int index, CameraScannerOptions opts)
        : on_frame(std::move(frame_cb)),
          on_qr(std::move(qr_cb)),
          options(std::move(opts)),
          camera_index(index) {
        // A card in a dark room is present for the frames read together only.
        grid.set_low_light(options.multi_frame);
        // OpenCV's own workers (TBB, one per core) would spread a heavy cycle over every
        // core of the desk PC, the UI's among them, and outside the decode budget, which
        // this thread's time alone then no longer bounds. Process-wide: the preview's
        // small conversions on the UI thread run on their calling thread too.
        cv::setNumThreads(config::DECODE_OPENCV_THREADS);
    }

    FrameCallback on_frame;
    QrCallback on_qr;
    CameraScannerOptions options;

    std::atomic<int> camera_index;
    std::atomic<bool> stop{false};
    std::atomic<bool> switch_requested{false};

    std::mutex mutex;
    std::condition_variable ended;
    bool thread_alive = false;  // under mutex

    // Capture-thread state (or the caller's, while no thread runs).
    std::unique_ptr<FrameSource> cap;
    PresenceGrid grid;
    double last_qr_ms = NEVER;
    double last_preview_ms = NEVER;
    int idle_counter = 0;
    double last_heavy_ms = NEVER;
    FrameStack stack{static_cast<std::size_t>(config::DECODE_MULTI_FRAME_COUNT)};
    // What each step of the heavy cycle cost when it last ran.
    std::array<Cost, HEAVY_PASSES.size()> heavy_cost{};
    std::array<Cost, EXTRA_PASSES.size()> extra_cost{};
    Cost fuse_cost;
    // This frame's fast read of the heavy target, ms.
    double read_ms = 0.0;
    std::array<Cost, 5> together_cost{};
    double last_kept_ms = NEVER;
    // A frame was kept since the frames were last read together.
    bool kept_since_together = false;
    // The newest frame kept shows a reflection that saturates the sensor.
    bool glare = false;
    // When the first frame of the stack's episode was kept.
    double kept_from_ms = NEVER;

    double now() const { return options.clock(); }

    struct Located {
        std::string text;
        cv::Rect box;
    };

    void release() {
        if (!cap) {
            return;
        }
        try {
            cap->release();
        } catch (...) {
            // A device that fails to close is dropped all the same.
        }
        cap.reset();
    }

    bool open() {
        release();
        auto source = options.open_source(camera_index.load());
        if (!source || !source->is_opened()) {
            if (source) {
                try {
                    source->release();
                } catch (...) {
                }
            }
            return false;
        }
        if (config::CAMERA_USE_MJPG) {
            try {
                source->set(cv::CAP_PROP_FOURCC, fourcc('M', 'J', 'P', 'G'));
            } catch (...) {
                // Cameras without MJPG deliver their own format.
            }
        }
        source->set(cv::CAP_PROP_FRAME_WIDTH, config::CAMERA_DECODE_WIDTH);
        source->set(cv::CAP_PROP_FRAME_HEIGHT, config::CAMERA_DECODE_HEIGHT);
        try {
            // One buffered frame keeps the preview and the decoder on the newest image.
            source->set(cv::CAP_PROP_BUFFERSIZE, 1);
        } catch (...) {
        }
        cap = std::move(source);
        return true;
    }

    std::optional<std::string> read(const cv::Mat& image, bool binary) {
#if STATION_DECODER
        if (options.on_read) {
            options.on_read(image, binary);
        }
        if (image.empty() || image.type() != CV_8UC1) {
            return std::nullopt;
        }
        try {
            zx::ReaderOptions options = zx::qr_options();
            options.setTryRotate(true).setTryDownscale(true).setBinarizer(
                binary ? ZXing::Binarizer::FixedThreshold : ZXing::Binarizer::LocalAverage);
            if (zx::set_try_invert(options)) {
                return first_text(zx::read_texts(image, options));
            }
            // Without the option (1.4): the inverted image when the plain one gives nothing.
            if (auto text = first_text(zx::read_texts(image, options))) {
                return text;
            }
            cv::Mat inverted;
            cv::bitwise_not(image, inverted);
            return first_text(zx::read_texts(inverted, options));
        } catch (...) {
            return std::nullopt;
        }
#else
        (void)image;
        (void)binary;
        return std::nullopt;
#endif
    }

    // started_ms: when the frame came, by the scanner's clock; the budget counts from there,
    // so the grey conversion and the grid's work before the decode are inside it.
    std::optional<std::string> decode(const cv::Mat& gray, const PresenceResult& presence,
                                      double started_ms) {
        if (!STATION_DECODER) {
            return std::nullopt;
        }
        if (!presence.present) {
            if (options.multi_frame) {
                stack.clear();
            }
            ++idle_counter;
            if (idle_counter < config::DECODE_IDLE_SKIP) {
                return std::nullopt;
            }
            idle_counter = 0;
            return read(CameraScanner::_fit(gray), false);
        }
        idle_counter = 0;
        const double deadline = started_ms + config::DECODE_BUDGET_MS;
        std::optional<cv::Mat> region;
        if (presence.roi) {
            region = crop_roi(gray, *presence.roi);
        }
        const cv::Mat full = CameraScanner::_fit(gray);
        if (options.multi_frame) {
            remember(full, presence);
        }
        const double region_start = now();
        if (region) {
            if (auto text = read(*region, false)) {
                return text;
            }
        }
        const double full_start = now();
        if (auto text = read(full, false)) {
            return text;
        }
        const double start = now();
        // What a step never run yet is priced by.
        read_ms = region ? full_start - region_start : start - full_start;
        if (start - last_heavy_ms < config::DECODE_HEAVY_INTERVAL_MS) {
            return std::nullopt;
        }
        // Held from here on, even when the deadline lets no pass start.
        last_heavy_ms = start;
        const cv::Mat& target = region ? *region : full;
        if (auto text = run_passes(HEAVY_PASSES, heavy_cost, target, full, deadline)) {
            return text;
        }
        if (options.extra_passes) {
            if (auto text = run_passes(EXTRA_PASSES, extra_cost, target, full, deadline)) {
                return text;
            }
        }
        // The frames read together only after this frame has had every pass that it gets
        // when each frame is read alone, in what the budget leaves: a frame that is
        // readable alone is read as it is without them. A reflection needs the time to
        // move off the code: with one, the frames are first read together
        // DECODE_MULTI_FRAME_GLARE_MS after the first of them was kept.
        if (options.multi_frame &&
            stack.size() >= static_cast<std::size_t>(config::DECODE_MULTI_FRAME_LEAST) &&
            kept_since_together &&
            (!glare || start - kept_from_ms >= config::DECODE_MULTI_FRAME_GLARE_MS)) {
            kept_since_together = false;
            return read_together(deadline);
        }
        return std::nullopt;
    }

    // Whether a step ends before `deadline` when it starts now, by what it cost before,
    // or, never run yet, by `first_reads` of this frame's fast read of the heavy target.
    bool fits(const Cost& cost, double deadline, double first_reads = 1.0) const {
        const double t = now();
        return t < deadline && t + (cost.known ? cost.last_ms : first_reads * read_ms) <= deadline;
    }

    // Keeps a copy of the fitted frame and the card's region in it; without a region this
    // time, the card is where it was.
    void remember(const cv::Mat& full, const PresenceResult& presence) {
        std::optional<cv::Rect> region = stack.newest_region();
        if (presence.roi) {
            const Roi& r = *presence.roi;
            const int x1 = static_cast<int>(r.x1 * full.cols);
            const int y1 = static_cast<int>(r.y1 * full.rows);
            region = cv::Rect(x1, y1, static_cast<int>(r.x2 * full.cols) - x1,
                              static_cast<int>(r.y2 * full.rows) - y1);
        }
        if (region) {
            // The newest frame stands for every frame since the last one kept.
            const double t = now();
            if (stack.size() == 0) {
                kept_from_ms = t;
            }
            const bool close = t - last_kept_ms < config::DECODE_MULTI_FRAME_SPACING_MS;
            stack.push(full.clone(), *region, close);
            kept_since_together = true;
            const cv::Rect r = *region & cv::Rect(0, 0, full.cols, full.rows);
            glare = !r.empty() && cv::countNonZero(full(r) >= SATURATED) >= GLARE_SHARE * r.area();
            if (!close) {
                last_kept_ms = t;
            }
        }
    }

    // The frames of the episode so far, aligned and combined: the per-pixel minimum,
    // then the mean, then the mean through the passes that recover small, blocky or
    // faint modules. None starts unless it fits before the deadline.
    std::optional<std::string> read_together(double deadline) {
        if (stack.size() < static_cast<std::size_t>(config::DECODE_MULTI_FRAME_LEAST) ||
            !fits(fuse_cost, deadline)) {
            return std::nullopt;
        }
        std::optional<FusedFrames> fused;
        const double fuse_start = now();
        try {
            fused = stack.fuse(config::DECODE_MULTI_FRAME_STILL_PX,
                               static_cast<std::size_t>(config::DECODE_MULTI_FRAME_LEAST));
        } catch (...) {
            stack.clear();
        }
        fuse_cost.add(now() - fuse_start);
        if (!fused) {
            return std::nullopt;
        }
        struct Way {
            const cv::Mat* image;
            PassFn pass;  // nullptr: the combination itself
            bool binary;
        };
        const std::array<Way, 5> ways = {{{&fused->minimum, nullptr, false},
                                          {&fused->mean, nullptr, false},
                                          {&fused->mean, &upscaled_pass, true},
                                          {&fused->mean, &adaptive_pass, true},
                                          {&fused->mean, &sharpen_pass, false}}};
        for (std::size_t i = 0; i < ways.size(); ++i) {
            const Way& way = ways[i];
            if (!fits(together_cost[i], deadline)) {
                continue;
            }
            const double way_start = now();
            const std::optional<Located> found = read_way(*way.image, way.pass, way.binary);
            together_cost[i].add(now() - way_start);
            if (found) {
                // The box back in the region's pixels.
                if (stack.confirm(*fused, found->box)) {
                    return found->text;
                }
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // One way of reading a combination: stretched, widened, through `pass` when given;
    // the box of the code found is in the combination's pixels.
    std::optional<Located> read_way(const cv::Mat& image, PassFn pass, bool binary) {
        std::optional<cv::Mat> source = widened(stretched(image));
        if (pass) {
            try {
                source = pass(*source);
            } catch (...) {
                return std::nullopt;
            }
            if (!source || source->empty()) {
                return std::nullopt;
            }
        }
        std::optional<Located> found = read_located(*source, binary);
        if (found) {
            const double sx = static_cast<double>(image.cols) / source->cols;
            const double sy = static_cast<double>(image.rows) / source->rows;
            found->box =
                cv::Rect(static_cast<int>(found->box.x * sx), static_cast<int>(found->box.y * sy),
                         static_cast<int>(std::ceil(found->box.width * sx)) + 1,
                         static_cast<int>(std::ceil(found->box.height * sy)) + 1);
        }
        return found;
    }

    static std::optional<cv::Mat> upscaled_pass(const cv::Mat& gray) { return upscaled(gray); }
    static std::optional<cv::Mat> adaptive_pass(const cv::Mat& gray) { return adaptive(gray); }
    static std::optional<cv::Mat> sharpen_pass(const cv::Mat& gray) { return sharpen(gray); }

    // A combination of dim frames spread over the grey levels: the decoder's binariser
    // takes a code of little contrast for a blank.
    static cv::Mat stretched(const cv::Mat& image) {
        double lo = 0.0;
        double hi = 0.0;
        cv::minMaxLoc(image, &lo, &hi);
        if (hi - lo >= LOW_RANGE || hi <= lo) {
            return image;
        }
        cv::Mat out;
        image.convertTo(out, CV_8U, 255.0 / (hi - lo), -lo * 255.0 / (hi - lo));
        return out;
    }

    // As read(image, binary), with the box of the code that gave the text.
    std::optional<Located> read_located(const cv::Mat& image, bool binary) {
#if STATION_DECODER
        if (options.on_read) {
            options.on_read(image, binary);
        }
        try {
            zx::ReaderOptions options = zx::qr_options();
            options.setTryRotate(true).setTryDownscale(true).setBinarizer(
                binary ? ZXing::Binarizer::FixedThreshold : ZXing::Binarizer::LocalAverage);
            const bool inverts = zx::set_try_invert(options);
            for (const bool inverted : {false, true}) {
                if (inverted && inverts) {
                    break;
                }
                cv::Mat source = image;
                if (inverted) {
                    cv::bitwise_not(image, source);
                }
                for (const zx::Found& f : zx::read_found(source, options)) {
                    const std::string_view t = support::trim(f.text);
                    if (!t.empty()) {
                        return Located{std::string(t), f.box};
                    }
                }
            }
        } catch (...) {
        }
        return std::nullopt;
#else
        (void)image;
        (void)binary;
        return std::nullopt;
#endif
    }

    // None starts unless it fits before the deadline.
    template <typename Pass, std::size_t N>
    std::optional<std::string> run_passes(const std::array<Pass, N>& passes,
                                          std::array<Cost, N>& costs, const cv::Mat& target,
                                          const cv::Mat& full, double deadline) {
        for (std::size_t i = 0; i < N; ++i) {
            const Pass& pass = passes[i];
            if (!fits(costs[i], deadline, pass.first_cost)) {
                continue;
            }
            const double pass_start = now();
            std::optional<std::string> text;
            try {
                const std::optional<cv::Mat> processed =
                    pass.op(on_whole_frame(pass) ? full : target);
                if (processed && !processed->empty()) {
                    text = read(*processed, pass.binary);
                }
            } catch (...) {
                // A failing pass is skipped.
            }
            costs[i].add(now() - pass_start);
            if (text) {
                return text;
            }
        }
        return std::nullopt;
    }

    // Body of the capture thread; `self` keeps the state alive for as long as it runs.
    static void loop(const std::shared_ptr<Shared>& self) {
        Shared& s = *self;
        try {
            const double preview_interval = 1000.0 / std::max(1, config::PREVIEW_FPS);
            cv::Mat frame;
            cv::Mat gray;
            while (!s.stop.load()) {
                if (s.switch_requested.exchange(false)) {
                    s.release();
                    s.grid.reset();
                    s.stack.clear();
                }
                if (!s.cap || !s.cap->is_opened()) {
                    if (!s.open()) {
                        s.options.sleep(PAUSE_AFTER_FAILED_OPEN_MS);
                        continue;
                    }
                }
                if (!s.cap->read(frame) || frame.empty()) {
                    // A source that closed itself on the failed read (a camera that another
                    // program holds, one unplugged) is opened again no sooner than one
                    // that failed to open.
                    s.options.sleep(s.cap->is_opened() ? PAUSE_AFTER_FAILED_READ_MS
                                                       : PAUSE_AFTER_FAILED_OPEN_MS);
                    continue;
                }
                // A read can outlast stop()'s wait: once stop() has returned, the owner of
                // the callbacks may be gone, so no callback starts after a stop request.
                if (s.stop.load()) {
                    break;
                }
                const double frame_ms = s.now();
                cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
                PresenceResult presence = s.grid.update(gray);
                double now = s.now();
                if (now - s.last_preview_ms >= preview_interval) {
                    s.last_preview_ms = now;
                    try {
                        if (s.on_frame) {
                            s.on_frame(frame.clone(), presence);
                        }
                    } catch (...) {
                        // The preview is best effort.
                    }
                }
                auto text = s.decode(gray, presence, frame_ms);
                if (text && !s.stop.load()) {
                    now = s.now();
                    // A text inside the cool-down is dropped, not kept for later.
                    if (now - s.last_qr_ms >= config::SCAN_COOLDOWN_MS) {
                        s.last_qr_ms = now;
                        try {
                            if (s.on_qr) {
                                s.on_qr(*text);
                            }
                        } catch (...) {
                        }
                    }
                }
                s.options.sleep(PAUSE_AFTER_FRAME_MS);
            }
        } catch (...) {
            // Any other failure (a frame the colour conversion rejects, a device that
            // throws) ends capture quietly; a later start() begins anew.
        }
        s.release();
        {
            const std::lock_guard lock(s.mutex);
            s.thread_alive = false;
        }
        s.ended.notify_all();
    }
};

CameraScanner::CameraScanner(FrameCallback on_frame, QrCallback on_qr, int camera_index,
                             CameraScannerOptions options)
    : _s(std::make_shared<Shared>(std::move(on_frame), std::move(on_qr), camera_index,
                                  std::move(options))) {}

CameraScanner::~CameraScanner() { stop(); }

bool CameraScanner::decoder_available() { return STATION_DECODER != 0; }

bool CameraScanner::available() const { return decoder_available(); }

void CameraScanner::start() {
    const std::lock_guard lock(_s->mutex);
    if (_s->thread_alive) {
        return;
    }
    _s->stop.store(false);
    _s->thread_alive = true;
    std::thread([self = _s] { Shared::loop(self); }).detach();
}

void CameraScanner::stop() {
    _s->stop.store(true);
    std::unique_lock lock(_s->mutex);
    if (_s->thread_alive) {
        _s->ended.wait_for(lock, std::chrono::milliseconds(_s->options.stop_wait_ms),
                           [this] { return !_s->thread_alive; });
    }
    if (!_s->thread_alive) {
        _s->release();
    }
}

void CameraScanner::set_camera_index(int index) {
    _s->camera_index.store(index);
    _s->switch_requested.store(true);
}

int CameraScanner::camera_index() const { return _s->camera_index.load(); }

bool CameraScanner::running() const {
    const std::lock_guard lock(_s->mutex);
    return _s->thread_alive;
}

std::optional<std::string> CameraScanner::_decode(const cv::Mat& gray,
                                                  const PresenceResult& presence) {
    return _s->decode(gray, presence, _s->now());
}

cv::Mat CameraScanner::_fit(const cv::Mat& gray) {
    const int w = gray.cols;
    const int h = gray.rows;
    if (w <= config::CAMERA_DECODE_WIDTH && h <= config::CAMERA_DECODE_HEIGHT) {
        return gray;
    }
    const double s = std::min(static_cast<double>(config::CAMERA_DECODE_WIDTH) / w,
                              static_cast<double>(config::CAMERA_DECODE_HEIGHT) / h);
    const cv::Size size(std::max(1, static_cast<int>(w * s)), std::max(1, static_cast<int>(h * s)));
    cv::Mat out;
    cv::resize(gray, out, size, 0, 0, cv::INTER_AREA);
    return out;
}

std::optional<std::string> CameraScanner::_read(const cv::Mat& image, bool binary) {
    return _s->read(image, binary);
}

int CameraScanner::_idle_counter() const { return _s->idle_counter; }

double CameraScanner::_last_heavy_ms() const { return _s->last_heavy_ms; }

}  // namespace scanner
