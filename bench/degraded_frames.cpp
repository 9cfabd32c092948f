#include "degraded_frames.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "qr_synth.h"

namespace degraded {

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kSeverities = 5;

// Where the code lies in a frame made by qr_synth::card_frame.
struct Layout {
    cv::Point2f card_center;
    cv::Point2f code_center;
    double code_side = 0.0;  // pixels
};

// qr_synth's card: the code is 20 px from the right edge, vertically centred.
Layout layout_of(const qr_synth::Scene& s, double scale) {
    const int modules = qr_synth::qr_modules(s.text).cols;
    const int side = modules * s.module_px;
    const int card_w = side * 17 / 10 + 40;
    const double ox = card_w / 2.0 - 20.0 - side / 2.0;
    const double a = s.tilt_deg * std::numbers::pi / 180.0;
    Layout l;
    l.card_center = cv::Point2f(static_cast<float>((s.width / 2.0 + s.dx) / scale),
                                static_cast<float>((s.height / 2.0 + s.dy) / scale));
    l.code_center = l.card_center + cv::Point2f(static_cast<float>(std::cos(a) * ox / scale),
                                                static_cast<float>(-std::sin(a) * ox / scale));
    l.code_side = side / scale;
    return l;
}

struct Card {
    std::string text;
    double module_px = 5.0;  // may be fractional: the scene is then drawn larger and reduced
    double tilt_deg = 0.0;
    int ink = 0;
    int paper = 216;
    bool has_card = true;
    // Offset of the card's centre as a share of the room the frame leaves it (-1..1).
    double fx = 0.0;
    double fy = 0.0;
};

struct Drawn {
    cv::Mat bgr;
    Layout layout;
};

// Draws at an integer module size, scaled up as needed for fractional ones, then reduced
// to 1280 x 720 with INTER_AREA, as a camera's sensor averages.
Drawn draw(const Card& c) {
    int scale = 1;
    while (std::abs(c.module_px * scale - std::round(c.module_px * scale)) > 0.05 && scale < 3) {
        ++scale;
    }
    qr_synth::Scene s{c.text};
    s.width = kWidth * scale;
    s.height = kHeight * scale;
    s.module_px = static_cast<int>(std::lround(c.module_px * scale));
    s.tilt_deg = c.tilt_deg;
    s.ink = c.ink;
    s.paper = c.paper;
    s.card = c.has_card;
    const int modules = c.text.empty() ? 29 : qr_synth::qr_modules(c.text).cols;
    const double side = modules * s.module_px;
    const double card_w = side * 1.7 + 40;
    const double card_h = side + 60;
    // Room for the rotated card's bounding box inside the frame.
    const double a = std::abs(c.tilt_deg * std::numbers::pi / 180.0);
    const double bw = card_w * std::abs(std::cos(a)) + card_h * std::abs(std::sin(a));
    const double bh = card_w * std::abs(std::sin(a)) + card_h * std::abs(std::cos(a));
    s.dx = static_cast<int>(c.fx * std::max(0.0, (s.width - bw) / 2.0 - 10 * scale));
    s.dy = static_cast<int>(c.fy * std::max(0.0, (s.height - bh) / 2.0 - 10 * scale));
    cv::Mat frame = qr_synth::card_frame(s);
    Drawn d;
    if (c.text.empty()) {
        // A blank card: its blank code square stands where a code would be.
        qr_synth::Scene stand_in = s;
        stand_in.text = "Usertbs/Verifydata/0";
        stand_in.module_px = static_cast<int>(std::lround(side / 25.0));
        d.layout = layout_of(stand_in, scale);
    } else {
        d.layout = layout_of(s, scale);
    }
    if (scale > 1) {
        cv::resize(frame, d.bgr, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_AREA);
    } else {
        d.bgr = frame;
    }
    return d;
}

cv::Mat gaussian_noise(const cv::Mat& img, double sigma, std::uint64_t seed) {
    return qr_synth::dimmed(img, 1.0, 0.0, sigma, seed);
}

cv::Mat motion_blurred(const cv::Mat& img, double length, double angle_deg) {
    const int k = std::max(3, static_cast<int>(std::ceil(length)) | 1);
    cv::Mat kernel = cv::Mat::zeros(k * 4, k * 4, CV_32F);
    const double a = angle_deg * std::numbers::pi / 180.0;
    const cv::Point2d c(k * 2.0, k * 2.0);
    const cv::Point2d h(std::cos(a) * length * 2.0, std::sin(a) * length * 2.0);
    // Drawn four times larger, then reduced: a smooth line of fractional length.
    cv::line(kernel, c - h, c + h, cv::Scalar(1.0), 1, cv::LINE_AA);
    cv::resize(kernel, kernel, cv::Size(k, k), 0, 0, cv::INTER_AREA);
    kernel /= cv::sum(kernel)[0];
    cv::Mat out;
    cv::filter2D(img, out, -1, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
    return out;
}

// Darkens one side of a line through `through` at `angle_deg` to `factor`, with a soft
// edge `edge_px` wide.
cv::Mat shadowed(const cv::Mat& img, cv::Point2f through, double angle_deg, double factor,
                 double edge_px) {
    const double a = angle_deg * std::numbers::pi / 180.0;
    const float nx = static_cast<float>(std::cos(a));
    const float ny = static_cast<float>(std::sin(a));
    cv::Mat gain(img.size(), CV_32F);
    for (int y = 0; y < img.rows; ++y) {
        auto* row = gain.ptr<float>(y);
        for (int x = 0; x < img.cols; ++x) {
            const float d = (x - through.x) * nx + (y - through.y) * ny;
            const float t = std::clamp(0.5f + d / static_cast<float>(edge_px), 0.0f, 1.0f);
            row[x] = static_cast<float>(factor + (1.0 - factor) * t);
        }
    }
    cv::Mat f;
    img.convertTo(f, CV_32F);
    cv::Mat g3;
    cv::merge(std::vector<cv::Mat>{gain, gain, gain}, g3);
    f = f.mul(g3);
    cv::Mat out;
    f.convertTo(out, img.type());
    return out;
}

// The card turned out of the image plane by `angle_deg` about an axis in that plane at
// `axis_deg`, seen by a camera of focal length 1000 px from its centre.
cv::Mat turned(const cv::Mat& img, cv::Point2f center, double angle_deg, double axis_deg) {
    const double t = angle_deg * std::numbers::pi / 180.0;
    const double p = axis_deg * std::numbers::pi / 180.0;
    // Rotation by t about the unit axis u = (ux, uy, 0) (Rodrigues' formula).
    const double ux = std::cos(p);
    const double uy = std::sin(p);
    const double c = std::cos(t);
    const double s = std::sin(t);
    const cv::Mat r = (cv::Mat_<double>(3, 3) << c + ux * ux * (1 - c), ux * uy * (1 - c), uy * s,
                       ux * uy * (1 - c), c + uy * uy * (1 - c), -ux * s,  //
                       -uy * s, ux * s, c);
    const double f = 1000.0;
    const double half = 200.0;
    std::vector<cv::Point2f> from;
    std::vector<cv::Point2f> to;
    constexpr std::array<std::pair<int, int>, 4> corners{{{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}};
    for (const auto& [sx, sy] : corners) {
        const cv::Mat q = r * (cv::Mat_<double>(3, 1) << sx * half, sy * half, 0.0);
        const double z = f + q.at<double>(2);
        from.emplace_back(center.x + static_cast<float>(sx * half),
                          center.y + static_cast<float>(sy * half));
        to.emplace_back(center.x + static_cast<float>(f * q.at<double>(0) / z),
                        center.y + static_cast<float>(f * q.at<double>(1) / z));
    }
    cv::Mat out;
    cv::warpPerspective(img, out, cv::getPerspectiveTransform(from, to), img.size(),
                        cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

cv::Mat jpeg(const cv::Mat& img, int quality) {
    std::vector<std::uint8_t> bytes;
    cv::imencode(".jpg", img, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
    return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

double uniform(cv::RNG& rng, double lo, double hi) { return rng.uniform(lo, hi); }

// A lamp's reflection: `peak` grey levels added at `center`, falling off as a Gaussian of
// `radius` pixels, clipped at white as a sensor clips: where it saturates, nothing of the
// code is left.
cv::Mat lamp(const cv::Mat& img, cv::Point2d center, double radius, double peak) {
    cv::Mat dx2(1, img.cols, CV_32F);
    cv::Mat dy2(img.rows, 1, CV_32F);
    for (int x = 0; x < img.cols; ++x) {
        dx2.at<float>(0, x) = static_cast<float>((x - center.x) * (x - center.x));
    }
    for (int y = 0; y < img.rows; ++y) {
        dy2.at<float>(y, 0) = static_cast<float>((y - center.y) * (y - center.y));
    }
    cv::Mat spot = cv::repeat(dx2, img.rows, 1) + cv::repeat(dy2, 1, img.cols);
    spot *= -1.0 / (2.0 * radius * radius);
    cv::exp(spot, spot);
    spot *= peak;
    cv::Mat f;
    img.convertTo(f, CV_32F);
    if (img.channels() == 3) {
        cv::merge(std::vector<cv::Mat>{spot, spot, spot}, spot);
    }
    f += spot;
    cv::Mat out;
    f.convertTo(out, img.type());
    return out;
}

std::string card_text(cv::RNG& rng) {
    const int id = rng.uniform(1, 100000);
    // Cards carry either the full verification URL or the bare path: two code sizes.
    return (rng.uniform(0, 2) == 0 ? "https://carnet.example.edu/" : std::string()) +
           "Usertbs/Verifydata/" + std::to_string(id);
}

Card random_card(cv::RNG& rng) {
    Card c;
    c.text = card_text(rng);
    c.module_px = rng.uniform(4, 8);
    c.tilt_deg = uniform(rng, -20.0, 20.0);
    c.fx = uniform(rng, -1.0, 1.0);
    c.fy = uniform(rng, -1.0, 1.0);
    return c;
}

cv::Point2f near_code(const Layout& l, cv::RNG& rng, double share) {
    const double r = l.code_side * share;
    return l.code_center + cv::Point2f(static_cast<float>(uniform(rng, -r, r)),
                                       static_cast<float>(uniform(rng, -r, r)));
}

template <std::size_t N>
double at(const double (&table)[N], int severity) {
    return table[std::clamp(severity, 1, static_cast<int>(N)) - 1];
}

// One frame of `kind` at `severity`, everything else drawn from `rng`.
cv::Mat make_frame(const std::string& kind, int severity, cv::RNG& rng, Card card) {
    const std::uint64_t seed = rng.next();
    if (kind == "lowcontrast") {
        if (rng.uniform(0, 2) == 0) {
            const double spread[] = {70, 50, 36, 26, 18};
            card.paper = 225;
            card.ink = card.paper - static_cast<int>(at(spread, severity));
            return draw(card).bgr;
        }
        const double range[] = {90, 64, 46, 32, 22};
        const int r = static_cast<int>(at(range, severity));
        const int lo = rng.uniform(60, 200 - r);
        return qr_synth::flattened(draw(card).bgr, lo, lo + r);
    }
    if (kind == "backlight") {
        const Drawn d = draw(card);
        const double gain[] = {0.55, 0.45, 0.36, 0.29, 0.23};
        const double flare[] = {0.75, 0.85, 0.92, 0.96, 0.985};
        const cv::Mat dark = qr_synth::dimmed(d.bgr, at(gain, severity), 0.0, 2.0, seed);
        // A bright window beside the card, its flare reaching over part of the card.
        const double angle = uniform(rng, 0.0, 2.0 * std::numbers::pi);
        const double dist = d.layout.code_side * uniform(rng, 1.2, 2.0);
        const cv::Point window(static_cast<int>(d.layout.card_center.x + std::cos(angle) * dist),
                               static_cast<int>(d.layout.card_center.y + std::sin(angle) * dist));
        return qr_synth::glared(dark, window, d.layout.code_side * uniform(rng, 1.2, 1.8),
                                at(flare, severity));
    }
    if (kind == "shadow") {
        const Drawn d = draw(card);
        const double factor[] = {0.55, 0.42, 0.32, 0.25, 0.19};
        return shadowed(d.bgr, near_code(d.layout, rng, 0.3), uniform(rng, 0.0, 360.0),
                        at(factor, severity), uniform(rng, 2.0, 14.0));
    }
    if (kind == "glare") {
        const Drawn d = draw(card);
        const double radius[] = {0.22, 0.3, 0.38, 0.46, 0.55};
        const double strength[] = {0.85, 0.9, 0.94, 0.97, 0.99};
        const cv::Point2f c = near_code(d.layout, rng, 0.3);
        return qr_synth::glared(d.bgr, cv::Point(static_cast<int>(c.x), static_cast<int>(c.y)),
                                d.layout.code_side * at(radius, severity), at(strength, severity));
    }
    if (kind == "blur") {
        const Drawn d = draw(card);
        if (rng.uniform(0, 2) == 0) {
            const double sigma[] = {0.25, 0.33, 0.41, 0.49, 0.57};
            return qr_synth::blurred(d.bgr, card.module_px * at(sigma, severity));
        }
        const double length[] = {0.9, 1.3, 1.7, 2.1, 2.5};
        return motion_blurred(d.bgr, card.module_px * at(length, severity),
                              uniform(rng, 0.0, 180.0));
    }
    if (kind == "jpeg") {
        // A cheap MJPG stream: a smaller code, a little optical blur, strong compression.
        const double module[] = {2.5, 2.67, 3.0, 3.33, 3.5};
        card.module_px = module[rng.uniform(0, 5)];
        const double quality[] = {12, 8, 6, 5, 4};
        return jpeg(qr_synth::blurred(draw(card).bgr, 0.7),
                    static_cast<int>(at(quality, severity)));
    }
    if (kind == "small") {
        const double module[] = {2.33, 2.0, 1.67, 1.5, 1.33};
        card.module_px = at(module, severity);
        return qr_synth::blurred(draw(card).bgr, 0.5);
    }
    if (kind == "dim") {
        const double gain[] = {0.22, 0.14, 0.09, 0.06, 0.04};
        const double noise[] = {2.0, 2.5, 3.0, 3.5, 4.0};
        return qr_synth::dimmed(draw(card).bgr, at(gain, severity), 0.0, at(noise, severity), seed);
    }
    if (kind == "tilt") {
        card.tilt_deg = uniform(rng, -180.0, 180.0);
        card.fx *= 0.5;
        card.fy *= 0.5;
        const Drawn d = draw(card);
        const double angle[] = {35, 45, 55, 62, 68};
        return turned(d.bgr, d.layout.code_center, at(angle, severity), uniform(rng, 0.0, 180.0));
    }
    if (kind == "noise") {
        const double sigma[] = {20, 30, 40, 50, 60};
        return gaussian_noise(draw(card).bgr, at(sigma, severity), seed);
    }
    return draw(card).bgr;
}

std::uint64_t seed_of(const std::string& kind, int severity, int variant) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (const char ch : kind) {
        h = (h ^ static_cast<std::uint8_t>(ch)) * 1099511628211ull;
    }
    h = (h ^ static_cast<std::uint64_t>(severity)) * 1099511628211ull;
    h = (h ^ static_cast<std::uint64_t>(variant)) * 1099511628211ull;
    return h;
}

std::string two_digits(int i) {
    std::string s = std::to_string(i);
    if (s.size() < 2) {
        s.insert(s.begin(), '0');
    }
    return s;
}

// The card moves over the desk, which stays where it is: the card's own pixels of one
// drawing, shifted by a fraction of a pixel as needed.
struct HeldCard {
    explicit HeldCard(const Card& card) : rest(draw(card)) {
        Card bare = card;
        bare.has_card = false;
        desk = draw(bare).bgr;
        cv::Mat diff;
        cv::absdiff(rest.bgr, desk, diff);
        cv::cvtColor(diff, mask, cv::COLOR_BGR2GRAY);
        cv::threshold(mask, mask, 0, 255, cv::THRESH_BINARY);
        cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, cv::Mat::ones(5, 5, CV_8U));
    }

    // The frame with the card moved by `offset`, and where the card lies in it.
    Drawn at(cv::Point2d offset, cv::Mat* moved_mask = nullptr) const {
        const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, offset.x, 0, 1, offset.y);
        cv::Mat moved;
        cv::warpAffine(rest.bgr, moved, m, rest.bgr.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        cv::Mat shifted;
        cv::warpAffine(mask, shifted, m, mask.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        Drawn d{desk.clone(), rest.layout};
        moved.copyTo(d.bgr, shifted > 127);
        if (moved_mask) {
            *moved_mask = shifted;
        }
        const cv::Point2f shift(static_cast<float>(offset.x), static_cast<float>(offset.y));
        d.layout.card_center += shift;
        d.layout.code_center += shift;
        return d;
    }

    Drawn rest;
    cv::Mat desk;
    cv::Mat mask;  // 255 on the card
};

}  // namespace

const std::vector<std::string>& kinds() {
    static const std::vector<std::string> all = {"lowcontrast", "backlight", "shadow", "glare",
                                                 "blur",        "jpeg",      "small",  "dim",
                                                 "tilt",        "noise"};
    return all;
}

std::vector<Recipe> recipes(int per_severity) {
    std::vector<Recipe> out;
    for (const std::string& kind : kinds()) {
        for (int sev = 1; sev <= kSeverities; ++sev) {
            for (int v = 0; v < per_severity; ++v) {
                cv::RNG rng(seed_of(kind, sev, v));
                const Card card = random_card(rng);
                const std::uint64_t state = rng.state;
                out.push_back({kind + "_s" + std::to_string(sev) + "_" + two_digits(v), kind, sev,
                               card.text, [=] {
                                   cv::RNG r(state);
                                   return make_frame(kind, sev, r, card);
                               }});
            }
        }
    }
    for (int v = 0; v < per_severity; ++v) {
        cv::RNG rng(seed_of("clean", 0, v));
        const Card card = random_card(rng);
        out.push_back(
            {"clean_" + two_digits(v), "clean", 0, card.text, [=] { return draw(card).bgr; }});
    }
    for (int v = 0; v < per_severity; ++v) {
        cv::RNG rng(seed_of("nocode", 0, v));
        Card card = random_card(rng);
        card.text.clear();
        // A blank card, a bare desk and a blank card with glare, in turn.
        card.has_card = v % 3 != 1;
        const bool glare = v % 3 == 2;
        const std::uint64_t state = rng.state;
        out.push_back({"nocode_" + two_digits(v), "nocode", 0, "", [=] {
                           const Drawn d = draw(card);
                           if (!glare) {
                               return d.bgr;
                           }
                           cv::RNG r(state);
                           const cv::Point2f c = near_code(d.layout, r, 0.3);
                           return qr_synth::glared(
                               d.bgr, cv::Point(static_cast<int>(c.x), static_cast<int>(c.y)),
                               d.layout.code_side * 0.4, 0.97);
                       }});
    }
    return out;
}

Sequence sequence(const std::string& kind, std::uint64_t seed, int length) {
    cv::RNG rng(seed_of("sequence_" + kind, 0, static_cast<int>(seed)));
    Card card = random_card(rng);
    card.fx *= 0.6;
    card.fy *= 0.6;
    const Drawn d = draw(card);
    Sequence s;
    s.text = card.text;
    // The hot spot lies on the code at first and slides off it.
    const double heading = uniform(rng, 0.0, 2.0 * std::numbers::pi);
    const cv::Point2f step(static_cast<float>(std::cos(heading)),
                           static_cast<float>(std::sin(heading)));
    for (int i = 0; i < length; ++i) {
        cv::Mat frame;
        if (kind == "glare") {
            const double t = length > 1 ? static_cast<double>(i) / (length - 1) : 0.5;
            const cv::Point2f c =
                d.layout.code_center + step * static_cast<float>(t * 1.2 * d.layout.code_side);
            frame = qr_synth::glared(d.bgr, cv::Point(static_cast<int>(c.x), static_cast<int>(c.y)),
                                     d.layout.code_side * 0.5, 0.99);
        } else {
            const double len = card.module_px * uniform(rng, 1.5, 3.8);
            frame = motion_blurred(d.bgr, len, uniform(rng, 0.0, 180.0));
        }
        // Sensor noise differs from frame to frame.
        s.frames.push_back(gaussian_noise(frame, 2.0, rng.next()));
    }
    return s;
}

const std::vector<std::string>& hand_kinds() {
    static const std::vector<std::string> all = {"glare", "blur", "jpeg", "dim", "enter"};
    return all;
}

Sequence hand_sequence(const std::string& kind, std::uint64_t seed, int length,
                       const std::string& text) {
    cv::RNG rng(seed_of("hand_" + kind, 0, static_cast<int>(seed)));
    Card card = random_card(rng);
    if (!text.empty()) card.text = text;
    card.fx *= 0.5;
    card.fy *= 0.5;
    if (kind == "jpeg") {
        const double module[] = {2.5, 2.67, 3.0, 3.33};
        card.module_px = module[rng.uniform(0, 4)];
    }
    // The tremor: a slow random walk of the card's centre, at most 4 px from its rest.
    std::vector<cv::Point2d> tremor;
    cv::Point2d at(0.0, 0.0);
    for (int i = 0; i < length; ++i) {
        at += cv::Point2d(uniform(rng, -1.2, 1.2), uniform(rng, -1.2, 1.2));
        at.x = std::clamp(at.x, -4.0, 4.0);
        at.y = std::clamp(at.y, -4.0, 4.0);
        tremor.push_back(at);
    }
    const HeldCard held(card);
    const Drawn& rest = held.rest;
    const auto drawn_at = [&](cv::Point2d offset) { return held.at(offset); };
    Sequence s;
    s.text = card.text;
    const double side = rest.layout.code_side;
    const double heading = uniform(rng, 0.0, 2.0 * std::numbers::pi);
    const cv::Point2d dir(std::cos(heading), std::sin(heading));
    const double period = uniform(rng, 24.0, 40.0);  // frames per swing, to and fro
    const double phase = uniform(rng, 0.0, 2.0 * std::numbers::pi);
    const int quality = rng.uniform(5, 9);
    const double gain = uniform(rng, 0.04, 0.07);
    const double noise = uniform(rng, 3.0, 4.5);
    const double radius = uniform(rng, 0.13, 0.17);
    const double amplitude = uniform(rng, 30.0, 50.0);
    // The entrance: desk alone, then the card slides in over `slide` frames; it leaves
    // over the last `slide` frames.
    const int empty = rng.uniform(2, 6);
    const int slide = rng.uniform(5, 9);
    const double travel = 1280.0 * 0.7;
    for (int i = 0; i < length; ++i) {
        const double t = static_cast<double>(i);
        cv::Point2d offset = tremor[static_cast<std::size_t>(i)];
        cv::Mat frame;
        if (kind == "glare" || kind == "enter") {
            bool card_in = true;
            double speed = 0.0;
            if (kind == "enter") {
                if (i < empty) {
                    card_in = false;
                } else if (i < empty + slide) {
                    const double u = 1.0 - (t - empty + 1) / slide;
                    offset.x -= travel * u * u;
                    speed = travel * 2.0 * u / slide;
                } else if (i >= length - slide) {
                    const double u = (t - (length - slide) + 1) / slide;
                    offset.x += travel * u * u;
                    speed = travel * 2.0 * u / slide;
                }
            }
            if (!card_in) {
                frame = held.desk.clone();
            } else {
                const Drawn d = drawn_at(offset);
                // The reflection stays on the code: it swings by 0.4 of the code's side
                // either way of its centre, saturating a disc of about a third of it.
                const double swing = std::sin(phase + 2.0 * std::numbers::pi * t / period);
                const cv::Point2d c =
                    cv::Point2d(d.layout.code_center) + dir * (side * 0.4 * swing);
                frame = lamp(d.bgr, c, side * radius, kind == "enter" ? 300.0 : 600.0);
                if (speed > 0.5) {
                    frame = motion_blurred(frame, speed * 0.5, 0.0);
                }
            }
        } else if (kind == "blur") {
            // The sway, 30 to 50 px either way; the blur is the path the card covers
            // while the shutter is open (nine tenths of a frame), never under 1.6 modules
            // (the hand shakes where it turns).
            const double w = 2.0 * std::numbers::pi / period;
            offset += dir * (amplitude * std::sin(phase + w * t));
            const double speed = std::abs(amplitude * w * std::cos(phase + w * t));
            const Drawn d = drawn_at(offset);
            const double length_px = std::max(card.module_px * 1.6, speed * 0.9);
            frame = motion_blurred(d.bgr, length_px,
                                   std::atan2(dir.y, dir.x) * 180.0 / std::numbers::pi);
        } else if (kind == "jpeg") {
            frame = qr_synth::blurred(drawn_at(offset).bgr, 0.7);
        } else {  // dim
            frame = drawn_at(offset).bgr;
        }
        // Sensor noise differs from frame to frame; compression comes after it.
        frame = kind == "dim" ? qr_synth::dimmed(frame, gain, 0.0, noise, rng.next())
                              : gaussian_noise(frame, 2.0, rng.next());
        if (kind == "jpeg") {
            frame = jpeg(frame, quality);
        }
        s.frames.push_back(frame);
    }
    return s;
}

const std::vector<std::string>& wide_kinds() {
    static const std::vector<std::string> all = {"glare", "blur",      "jpeg",  "dim",
                                                 "enter", "backlight", "thumb", "brief"};
    return all;
}

namespace {

// A thumb over the card's edge nearest the code, reaching `depth` (a share of the code's
// side) over the code: a skin-coloured oval with a soft edge and a darker rim.
cv::Mat thumbed(const cv::Mat& frame, const Layout& l, double depth, double across) {
    const double side = l.code_side;
    cv::Point2d out = cv::Point2d(l.code_center - l.card_center);
    const double n = std::max(1e-6, std::hypot(out.x, out.y));
    out *= 1.0 / n;
    const cv::Point2d normal(-out.y, out.x);
    const double a = side * 0.38;  // along `out`
    const double b = side * 0.62;
    const cv::Point2d center = cv::Point2d(l.code_center) + out * (side / 2.0 + a - depth * side) +
                               normal * (across * side);
    cv::Mat mask = cv::Mat::zeros(frame.size(), CV_32F);
    cv::ellipse(mask, cv::Point(static_cast<int>(center.x), static_cast<int>(center.y)),
                cv::Size(static_cast<int>(a), static_cast<int>(b)),
                std::atan2(out.y, out.x) * 180.0 / std::numbers::pi, 0, 360, cv::Scalar(1.0), -1,
                cv::LINE_AA);
    cv::GaussianBlur(mask, mask, cv::Size(0, 0), 2.5);
    cv::Mat f;
    frame.convertTo(f, CV_32FC3);
    // Skin under the same light as the card, darker towards its rim.
    const cv::Scalar skin(105, 135, 190);
    cv::Mat rim;
    cv::GaussianBlur(mask, rim, cv::Size(0, 0), side * 0.12);
    for (int y = 0; y < f.rows; ++y) {
        auto* px = f.ptr<cv::Vec3f>(y);
        const float* m = mask.ptr<float>(y);
        const float* r = rim.ptr<float>(y);
        for (int x = 0; x < f.cols; ++x) {
            if (m[x] <= 0.0f) continue;
            const float shade = 0.55f + 0.45f * r[x];
            for (int c = 0; c < 3; ++c) {
                px[x][c] = px[x][c] * (1.0f - m[x]) + static_cast<float>(skin[c]) * shade * m[x];
            }
        }
    }
    cv::Mat result;
    f.convertTo(result, frame.type());
    return result;
}

// The frame as a camera exposed for a bright window behind the card: the card and the desk
// at `gain` of their light, the window (the part of the frame beyond a soft line, where the
// card is not) washed out, and the window's flare as a veil of `haze` grey levels.
cv::Mat backlit(const cv::Mat& frame, const cv::Mat& card_mask, cv::Point2d through,
                double angle_rad, double gain, double haze) {
    const double nx = std::cos(angle_rad);
    const double ny = std::sin(angle_rad);
    cv::Mat window(frame.size(), CV_32F);
    for (int y = 0; y < frame.rows; ++y) {
        auto* w = window.ptr<float>(y);
        const auto* m = card_mask.ptr<std::uint8_t>(y);
        for (int x = 0; x < frame.cols; ++x) {
            const double d = (x - through.x) * nx + (y - through.y) * ny;
            const double t = std::clamp(0.5 + d / 40.0, 0.0, 1.0);
            w[x] = static_cast<float>(t * (1.0 - m[x] / 255.0));
        }
    }
    cv::Mat f;
    frame.convertTo(f, CV_32FC3, gain, haze);
    cv::Mat w3;
    cv::merge(std::vector<cv::Mat>{window, window, window}, w3);
    f = f.mul(cv::Scalar::all(1.0) - w3) + w3 * 255.0;
    cv::Mat out;
    f.convertTo(out, frame.type());
    return out;
}

}  // namespace

Sequence wide_sequence(const std::string& kind, std::uint64_t seed, int length) {
    cv::RNG rng(seed_of("wide_" + kind, 0, static_cast<int>(seed)));
    Card card = random_card(rng);
    card.fx *= 0.5;
    card.fy *= 0.5;
    // Cards from small (a code of 2.6 px modules) to large (8 px), a cheap stream's smaller.
    card.module_px = kind == "jpeg" ? uniform(rng, 2.5, 3.5) : uniform(rng, 2.6, 8.0);
    // Steady and shaky hands.
    const double tremor_step = uniform(rng, 0.4, 2.5);
    const double tremor_reach = uniform(rng, 2.0, 10.0);
    std::vector<cv::Point2d> tremor;
    cv::Point2d at(0.0, 0.0);
    for (int i = 0; i < length; ++i) {
        at += cv::Point2d(uniform(rng, -tremor_step, tremor_step),
                          uniform(rng, -tremor_step, tremor_step));
        at.x = std::clamp(at.x, -tremor_reach, tremor_reach);
        at.y = std::clamp(at.y, -tremor_reach, tremor_reach);
        tremor.push_back(at);
    }
    // Auto-exposure that lags: in some sequences the first frames are too dark or too
    // bright and come right over a few to a dozen frames.
    const bool lagging = rng.uniform(0, 10) < 4;
    const double exposure_from =
        rng.uniform(0, 2) == 0 ? uniform(rng, 0.3, 0.55) : uniform(rng, 1.6, 2.5);
    const double exposure_tau = uniform(rng, 3.0, 12.0);
    const double noise = kind == "dim" ? uniform(rng, 3.0, 6.0) : uniform(rng, 2.0, 6.0);
    const double heading = uniform(rng, 0.0, 2.0 * std::numbers::pi);
    const cv::Point2d dir(std::cos(heading), std::sin(heading));
    const double period = uniform(rng, 14.0, 60.0);  // frames per swing: fast and slow hands
    const double phase = uniform(rng, 0.0, 2.0 * std::numbers::pi);
    const int quality = rng.uniform(4, 10);
    const double gain = uniform(rng, 0.03, 0.08);
    const double radius = uniform(rng, 0.12, 0.2);
    const double peak = uniform(rng, 400.0, 700.0);
    const double amplitude = uniform(rng, 20.0, 70.0);
    const double least_blur = uniform(rng, 1.2, 1.8);
    // The entrance: desk alone, the card sliding in, held `hold` frames (a short look
    // more often than a long one), sliding out, then the desk again.
    const int empty = rng.uniform(2, 9);
    const int slide = rng.uniform(4, 10);
    const int hold = rng.uniform(4, 21);
    const bool enter_glare = rng.uniform(0, 2) == 0;
    // Backlight: where the window is, how the exposure set for it opens up to the card.
    const double window_angle = uniform(rng, 0.0, 2.0 * std::numbers::pi);
    // How far the window's edge lies from the card's centre, in code sides: behind the
    // card, or beside it with the dark desk around the card.
    const double window_reach = uniform(rng, -0.4, 1.6);
    const double backlit_from = uniform(rng, 0.07, 0.18);
    const double backlit_to = uniform(rng, 0.18, 0.4);
    const double backlit_tau = uniform(rng, 5.0, 25.0);
    const double haze = uniform(rng, 10.0, 40.0);
    // The thumb: how far it reaches over the code on average and how it moves.
    const double thumb_mean = uniform(rng, 0.12, 0.3);
    const double thumb_swing = uniform(rng, 0.03, 0.15);
    const double thumb_across = uniform(rng, -0.3, 0.3);
    // A brief look: the hand moves quickly but for one short stop.
    const int stop_at = rng.uniform(2, 29);
    const int stop_for = rng.uniform(3, 7);

    const HeldCard held(card);
    const double side = held.rest.layout.code_side;
    const double travel = 1280.0 * 0.7;
    const int enter_end = empty + slide;
    const int leave_from = std::min(length, enter_end + hold);
    Sequence s;
    s.text = card.text;
    for (int i = 0; i < length; ++i) {
        const double t = static_cast<double>(i);
        cv::Point2d offset = tremor[static_cast<std::size_t>(i)];
        double blur = 0.0;
        double blur_angle = std::atan2(dir.y, dir.x) * 180.0 / std::numbers::pi;
        // Frames since the card came into view, for the exposure.
        double seen = t;
        bool card_in = true;
        if (kind == "enter") {
            seen = t - empty;
            if (i < empty || i >= leave_from + slide) {
                card_in = false;
            } else if (i < enter_end) {
                const double u = 1.0 - (t - empty + 1) / slide;
                offset.x -= travel * u * u;
                blur = travel * 2.0 * u / slide * 0.5;
            } else if (i >= leave_from) {
                const double u = (t - leave_from + 1) / slide;
                offset.x += travel * u * u;
                blur = travel * 2.0 * u / slide * 0.5;
            }
            blur_angle = 0.0;
        } else if (kind == "blur") {
            const double w = 2.0 * std::numbers::pi / period;
            offset += dir * (amplitude * std::sin(phase + w * t));
            const double speed = std::abs(amplitude * w * std::cos(phase + w * t));
            blur = std::max(card.module_px * least_blur, speed * 0.9);
        } else if (kind == "brief") {
            const bool stopped = i >= stop_at && i < stop_at + stop_for;
            const double w = 2.0 * std::numbers::pi / std::max(14.0, period * 0.5);
            const double moving = stopped ? static_cast<double>(stop_at) : t;
            offset += dir * (amplitude * std::sin(phase + w * moving));
            blur = card.module_px * (stopped ? uniform(rng, 0.2, 0.8) : uniform(rng, 2.2, 4.0));
        }
        cv::Mat frame;
        if (!card_in) {
            frame = held.desk.clone();
        } else {
            cv::Mat mask;
            const Drawn d = held.at(offset, &mask);
            frame = d.bgr;
            if (kind == "glare" || (kind == "enter" && enter_glare)) {
                const double swing = std::sin(phase + 2.0 * std::numbers::pi * t / period);
                const cv::Point2d c =
                    cv::Point2d(d.layout.code_center) + dir * (side * 0.4 * swing);
                frame = lamp(frame, c, side * radius, kind == "enter" ? 300.0 : peak);
            } else if (kind == "thumb") {
                const double depth = std::max(
                    0.0, thumb_mean +
                             thumb_swing * std::sin(phase + 2.0 * std::numbers::pi * t / period));
                frame = thumbed(frame, d.layout, depth, thumb_across);
            } else if (kind == "backlight") {
                const double g =
                    backlit_to + (backlit_from - backlit_to) * std::exp(-t / backlit_tau);
                const cv::Point2d through =
                    cv::Point2d(d.layout.card_center) +
                    cv::Point2d(std::cos(window_angle), std::sin(window_angle)) *
                        (side * window_reach);
                frame = backlit(frame, mask, through, window_angle, g, haze);
            } else if (kind == "jpeg") {
                frame = qr_synth::blurred(frame, 0.7);
            }
            if (blur > 0.5) {
                frame = motion_blurred(frame, blur, blur_angle);
            }
        }
        if (lagging && seen >= 0.0 && kind != "backlight") {
            const double e = 1.0 + (exposure_from - 1.0) * std::exp(-seen / exposure_tau);
            frame.convertTo(frame, -1, e);
        }
        frame = kind == "dim" ? qr_synth::dimmed(frame, gain, 0.0, noise, rng.next())
                              : gaussian_noise(frame, noise, rng.next());
        if (kind == "jpeg") {
            frame = jpeg(frame, quality);
        }
        s.frames.push_back(frame);
    }
    return s;
}

}  // namespace degraded
