// Scores the station's decode pipeline on a set of frames, so it can be compared with
// other decoders on the same set.
//
//   qr_decode_bench [--no-extra] [--no-multi-frame] [--yield] [--costs] MANIFEST
//
// For each frame of the manifest it does what the capture thread does with a frame that
// has just become present: grey conversion, two updates of a fresh presence grid, then
// _decode with the heavy passes allowed. A frame in which the grid finds no object takes
// the idle path, as it would in a steady view: the frame that is read, not the one skipped.
// Standard output: path<TAB>decoded_text<TAB>ms per frame, ms being _decode alone.
// Everything else goes to standard error: per category the frames read right, the
// misreads (a text that is not the frame's), median and 95th percentile ms, then the
// processor time per frame. The exit status is 3 when anything was misread.
// Single-threaded, like the capture thread.
//
// --no-multi-frame: with DECODE_MULTI_FRAME off (a fresh scanner per frame has nothing to
// combine either way; the figures show what keeping the frame costs).
// --no-extra: without the extra passes (DECODE_EXTRA_PASSES off): the four heavy passes
// alone.
// --yield: also, for every frame with presence that the four heavy passes miss even
// without a deadline, tries each extra pass (and the bench's other candidate transforms)
// alone and prints, per pass, how many of those frames it reads, how many no other extra
// pass reads, per category, and its median cost; then a greedy order of them all.
// --costs: also, for every frame with presence that the fast read of the heavy target
// misses, the processor time (every thread's) of each heavy and extra pass, the pass and
// the read of what it gives, over that of the fast read: what the capture loop prices a
// pass never run by. Per pass the median, 75th and 90th percentile of the ratio.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <iostream>
#include <map>
#include <string_view>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "bench_manifest.h"
#include "config.h"
#include "scanner/camera_scanner.h"
#include "scanner/preprocess.h"
#include "scanner/presence.h"

namespace {

struct Candidate {
    std::string name;
    scanner::PassFn op;
    bool binary;
    bool whole_frame;
    bool in_product;
};

template <int Block, int C>
std::optional<cv::Mat> adaptive_t(const cv::Mat& g) {
    cv::Mat out;
    cv::adaptiveThreshold(g, out, 255, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY, Block, C);
    return out;
}

std::optional<cv::Mat> upscale2(const cv::Mat& g) {
    cv::Mat out;
    cv::resize(g, out, cv::Size(), 2.0, 2.0, cv::INTER_CUBIC);
    return out;
}

std::optional<cv::Mat> upscale2_adaptive(const cv::Mat& g) {
    return adaptive_t<51, 1>(*upscale2(g));
}

template <int Block, int C>
std::optional<cv::Mat> half_adaptive_t(const cv::Mat& g) {
    cv::Mat half;
    cv::resize(g, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    return adaptive_t<Block, C>(half);
}

std::optional<cv::Mat> upscale2_mean_adaptive(const cv::Mat& g) {
    cv::Mat out;
    cv::adaptiveThreshold(*upscale2(g), out, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY, 51,
                          1);
    return out;
}

std::optional<cv::Mat> smooth_adaptive(const cv::Mat& g) {
    cv::Mat s;
    cv::GaussianBlur(g, s, cv::Size(0, 0), 1.0);
    return adaptive_t<51, 1>(s);
}

template <int Sigma10, int Amount10>
std::optional<cv::Mat> unsharp_t(const cv::Mat& g) {
    cv::Mat blurred;
    cv::GaussianBlur(g, blurred, cv::Size(0, 0), Sigma10 / 10.0);
    cv::Mat out;
    cv::addWeighted(g, 1.0 + Amount10 / 10.0, blurred, -Amount10 / 10.0, 0.0, out);
    return out;
}

std::optional<cv::Mat> clahe_strong(const cv::Mat& g) {
    cv::Mat out;
    cv::createCLAHE(4.0, cv::Size(4, 4))->apply(g, out);
    return out;
}

std::optional<cv::Mat> median5(const cv::Mat& g) {
    cv::Mat out;
    cv::medianBlur(g, out, 5);
    return out;
}

// Transforms weighed against the extra passes, on the heavy target or on the whole
// (fitted) frame; none of them ships unless it is in scanner::EXTRA_PASSES.
std::vector<Candidate> candidates() {
    std::vector<Candidate> list;
    for (const auto& p : scanner::EXTRA_PASSES) {
        list.push_back({std::string(p.name), p.op, p.binary, p.whole_frame, true});
    }
    for (const bool whole : {false, true}) {
        const std::string where = whole ? "_full" : "";
        list.push_back({"cand_adaptive_b51_c5" + where, adaptive_t<51, 5>, true, whole, false});
        list.push_back({"cand_adaptive_b51_c2" + where, adaptive_t<51, 2>, true, whole, false});
        list.push_back({"cand_adaptive_b51_c1" + where, adaptive_t<51, 1>, true, whole, false});
        list.push_back({"cand_adaptive_b51_c0" + where, adaptive_t<51, 0>, true, whole, false});
        list.push_back({"cand_adaptive_b75_c1" + where, adaptive_t<75, 1>, true, whole, false});
        list.push_back({"cand_adaptive_b31_c1" + where, adaptive_t<31, 1>, true, whole, false});
        list.push_back({"cand_smooth_adaptive" + where, smooth_adaptive, true, whole, false});
        list.push_back({"cand_clahe_c4_t4" + where, clahe_strong, false, whole, false});
    }
    list.push_back({"cand_half_adaptive_b25_c1", half_adaptive_t<25, 1>, true, true, false});
    list.push_back({"cand_half_adaptive_b25_c2", half_adaptive_t<25, 2>, true, true, false});
    list.push_back({"cand_half_adaptive_b31_c1", half_adaptive_t<31, 1>, true, true, false});
    list.push_back({"cand_half_adaptive_b17_c1", half_adaptive_t<17, 1>, true, true, false});
    list.push_back({"cand_half_adaptive_b25_c0", half_adaptive_t<25, 0>, true, true, false});
    list.push_back({"cand_upscale2_mean_adaptive", upscale2_mean_adaptive, true, false, false});
    list.push_back({"cand_upscale2", upscale2, false, false, false});
    list.push_back({"cand_upscale2_adaptive", upscale2_adaptive, true, false, false});
    list.push_back({"cand_unsharp_s2_a2", unsharp_t<20, 20>, false, false, false});
    list.push_back({"cand_unsharp_s4_a2", unsharp_t<40, 20>, false, false, false});
    list.push_back({"cand_unsharp_s1_a3", unsharp_t<10, 30>, false, false, false});
    list.push_back({"cand_median5", median5, false, false, false});
    return list;
}

struct Yield {
    int read = 0;
    int only = 0;
    std::map<std::string, int> by_category;
    std::vector<double> ms;
};

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0.0;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double cpu_ms_since(std::clock_t c0) {
    return 1000.0 * static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
}

// Each pass's processor time on this frame over that of the fast read of the heavy
// target, as the capture loop reads them: the region when there is one, else the frame.
// Only when that read gives nothing, as the passes then follow it; a read that finds a
// code stops early and is no measure of one that does not.
void pass_costs(scanner::CameraScanner& scanner, const cv::Mat& gray,
                const scanner::PresenceResult& presence, std::vector<std::vector<double>>& ratios) {
    const cv::Mat full = scanner::CameraScanner::_fit(gray);
    std::optional<cv::Mat> region;
    if (presence.roi) {
        region = scanner::crop_roi(gray, *presence.roi);
    }
    const cv::Mat target = region ? *region : full;
    const std::clock_t r0 = std::clock();
    const bool read_fast = scanner._read(target, false).has_value();
    const double read_ms = cpu_ms_since(r0);
    if (read_fast || read_ms <= 0.0) {
        return;
    }
    std::size_t i = 0;
    const auto time = [&](scanner::PassFn op, bool binary, const cv::Mat& image) {
        const std::clock_t c0 = std::clock();
        if (const auto processed = op(image); processed && !processed->empty()) {
            scanner._read(*processed, binary);
        }
        ratios[i++].push_back(cpu_ms_since(c0) / read_ms);
    };
    for (const auto& p : scanner::HEAVY_PASSES) {
        time(p.op, p.binary, target);
    }
    for (const auto& p : scanner::EXTRA_PASSES) {
        time(p.op, p.binary, p.whole_frame ? full : target);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool no_extra = false;
    bool no_multi_frame = false;
    bool yield = false;
    bool costs = false;
    std::string manifest_arg;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--no-extra") {
            no_extra = true;
        } else if (a == "--no-multi-frame") {
            no_multi_frame = true;
        } else if (a == "--yield") {
            yield = true;
        } else if (a == "--costs") {
            costs = true;
        } else if (manifest_arg.empty() && !a.starts_with("--")) {
            manifest_arg = a;
        } else {
            manifest_arg.clear();
            break;
        }
    }
    if (manifest_arg.empty()) {
        std::cerr << "usage: qr_decode_bench [--no-extra] [--no-multi-frame] [--yield] [--costs] "
                     "MANIFEST\n";
        return 2;
    }
    bench::binary_stdout();
    try {
        const std::filesystem::path manifest = bench::utf8_path(manifest_arg);
        const auto entries = bench::read_manifest(manifest);
        if (!scanner::CameraScanner::decoder_available()) {
            std::cerr << "qr_decode_bench: built without a decoder: nothing will be read\n";
        }
        scanner::CameraScannerOptions options;
        options.extra_passes = !no_extra;
        options.multi_frame = !no_multi_frame;
        const std::vector<Candidate> cands = yield ? candidates() : std::vector<Candidate>{};
        std::vector<Yield> yields(cands.size());
        std::vector<std::vector<bool>> read_sets;
        int missed_with_presence = 0;
        std::vector<std::string> cost_names;
        for (const auto& p : scanner::HEAVY_PASSES) {
            cost_names.emplace_back(p.name);
        }
        for (const auto& p : scanner::EXTRA_PASSES) {
            cost_names.emplace_back(p.name);
        }
        std::vector<std::vector<double>> cost_ratios(cost_names.size());

        bench::Report report;
        // Processor time beside the wall time: on a shared, loaded machine the wall time
        // also holds the waits for the core.
        std::vector<double> cpu_ms;
        int not_present = 0;
        std::map<std::string, int> idle_by_category;
        for (const auto& entry : entries) {
            const cv::Mat frame = bench::load_frame(manifest, entry);
            if (frame.empty()) {
                std::cerr << "qr_decode_bench: cannot load " << entry.path << "\n";
                report.frame(entry, std::nullopt, 0.0);
                continue;
            }
            cv::Mat gray;
            cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
            scanner::PresenceGrid grid;
            // As the capture thread's grid: with the frames read together, it also looks
            // for a card in a dark frame.
            grid.set_low_light(options.multi_frame);
            grid.update(gray);
            const scanner::PresenceResult presence = grid.update(gray);
            // A fresh scanner: its heavy cycle has never run, so the gate is open.
            scanner::CameraScanner scanner(nullptr, nullptr, 0, options);
            if (!presence.present) {
                ++not_present;
                ++idle_by_category[entry.category];
                for (int i = 1; i < config::DECODE_IDLE_SKIP; ++i) {
                    scanner._decode(gray, presence);
                }
            }
            const std::clock_t cpu0 = std::clock();
            const auto t0 = std::chrono::steady_clock::now();
            const auto text = scanner._decode(gray, presence);
            const double ms = bench::ms_since(t0);
            cpu_ms.push_back(cpu_ms_since(cpu0));
            report.frame(entry, text, ms);
            if (costs && presence.present) {
                pass_costs(scanner, gray, presence, cost_ratios);
            }

            if (!yield || !presence.present || entry.expected.empty()) {
                continue;
            }
            // With a clock that stands still: what the four heavy passes cannot read
            // however much time they get, so the yields do not depend on the load.
            scanner::CameraScannerOptions plain;
            plain.extra_passes = false;
            plain.clock = [] { return 0.0; };
            scanner::CameraScanner reference(nullptr, nullptr, 0, plain);
            if (reference._decode(gray, presence)) {
                continue;
            }
            ++missed_with_presence;
            std::optional<cv::Mat> region;
            if (presence.roi) {
                region = scanner::crop_roi(gray, *presence.roi);
            }
            const cv::Mat target = region ? *region : scanner::CameraScanner::_fit(gray);
            std::vector<bool> read(cands.size(), false);
            const cv::Mat full = scanner::CameraScanner::_fit(gray);
            for (std::size_t i = 0; i < cands.size(); ++i) {
                const auto c0 = std::chrono::steady_clock::now();
                const auto processed = cands[i].op(cands[i].whole_frame ? full : target);
                const auto got =
                    processed ? scanner._read(*processed, cands[i].binary) : std::nullopt;
                yields[i].ms.push_back(bench::ms_since(c0));
                if (got && *got != entry.expected) {
                    std::cerr << "MISREAD by " << cands[i].name << " " << entry.path << "\n";
                }
                read[i] = got && *got == entry.expected;
            }
            read_sets.push_back(read);
            for (std::size_t i = 0; i < cands.size(); ++i) {
                if (!read[i]) {
                    continue;
                }
                ++yields[i].read;
                ++yields[i].by_category[entry.category];
                bool other = false;
                for (std::size_t j = 0; j < cands.size(); ++j) {
                    other = other || (j != i && read[j] && cands[j].in_product);
                }
                yields[i].only += other ? 0 : 1;
            }
        }
        report.summary("qr_decode_bench");
        if (costs) {
            for (std::size_t i = 0; i < cost_names.size(); ++i) {
                std::cerr << "cost " << cost_names[i] << ": over the fast read, median "
                          << bench::percentile(cost_ratios[i], 50) << ", p75 "
                          << bench::percentile(cost_ratios[i], 75) << ", p90 "
                          << bench::percentile(cost_ratios[i], 90) << " (" << cost_ratios[i].size()
                          << " frames)\n";
            }
        }
        std::sort(cpu_ms.begin(), cpu_ms.end());
        if (!cpu_ms.empty()) {
            std::cerr << "qr_decode_bench: processor time per frame: median "
                      << cpu_ms[cpu_ms.size() / 2] << " ms, p95 "
                      << cpu_ms[std::min(cpu_ms.size() - 1, (cpu_ms.size() * 95 + 99) / 100 - 1)]
                      << " ms\n";
        }
        std::cerr << "qr_decode_bench: " << not_present
                  << " frame(s) without presence took the idle path:";
        for (const auto& [cat, n] : idle_by_category) {
            std::cerr << ' ' << cat << ' ' << n;
        }
        std::cerr << '\n';
        if (yield) {
            std::cerr << "qr_decode_bench: yield on the " << missed_with_presence
                      << " frame(s) with presence that the heavy passes miss\n";
            for (std::size_t i = 0; i < cands.size(); ++i) {
                std::cerr << "yield " << cands[i].name << (cands[i].in_product ? " (extra)" : "")
                          << ": reads " << yields[i].read << ", only one of the extra passes "
                          << yields[i].only << ", median " << median(yields[i].ms) << " ms;";
                for (const auto& [cat, n] : yields[i].by_category) {
                    std::cerr << ' ' << cat << ' ' << n;
                }
                std::cerr << '\n';
            }
            // Greedy order: each step takes the transform that reads most of what the
            // steps before it left; first among the extra passes alone, then among all.
            for (const bool product_only : {true, false}) {
                std::vector<bool> covered(read_sets.size(), false);
                std::vector<bool> used(cands.size(), false);
                std::cerr << (product_only ? "greedy order of the extra passes:"
                                           : "greedy order of all:");
                for (;;) {
                    std::size_t best = cands.size();
                    int best_gain = 0;
                    for (std::size_t i = 0; i < cands.size(); ++i) {
                        if (used[i] || (product_only && !cands[i].in_product)) {
                            continue;
                        }
                        int gain = 0;
                        for (std::size_t f = 0; f < read_sets.size(); ++f) {
                            gain += (!covered[f] && read_sets[f][i]) ? 1 : 0;
                        }
                        if (gain > best_gain) {
                            best_gain = gain;
                            best = i;
                        }
                    }
                    if (best == cands.size()) {
                        break;
                    }
                    used[best] = true;
                    for (std::size_t f = 0; f < read_sets.size(); ++f) {
                        covered[f] = covered[f] || read_sets[f][best];
                    }
                    std::cerr << ' ' << cands[best].name << " +" << best_gain;
                }
                std::cerr << '\n';
            }
        }
        if (report.misreads() > 0) {
            return 3;
        }
    } catch (const std::exception& e) {
        std::cerr << "qr_decode_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
