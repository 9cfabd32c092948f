// How many frames pass before the capture loop reports the code of a card held in a
// moving hand, with and without the extra passes, and what the frames that run no heavy
// cycle cost.
//
//   sequence_bench [RUNS] [LENGTH] [FPS]
//
// For each kind ("glare": the hot spot crosses the code; "blur": motion blur changing
// from frame to frame) and each of RUNS cards (default 10), the real CameraScanner (real
// clock, real pauses) reads a simulated camera that shows the LENGTH frames (default 45)
// of the sequence at FPS (default 30) and, like a camera with a buffer of one frame,
// hands out only the newest: frames shown while the loop was busy are dropped, as they
// are from a real camera. Per run: the camera frame on which the code was reported
// (1-based; "-" when it was not within the sequence) and the frames the loop handled up
// to then. A wrong text is counted and printed. Then the per-frame cost of the idle path
// and of a present frame between heavy cycles (the two fast reads), both ways.
// Run it on one core: taskset -c 1 sequence_bench.
//
//   sequence_bench [--no-multi-frame | --both] [--repeat N] [--trace] --manifest FILE
//
// Sequences from elsewhere: each line of FILE is folder<TAB>expected_text<TAB>category
// (the text escaped as in qr_decode_bench's manifest, a relative folder taken from FILE's
// folder; blank lines and lines starting with "#" skipped), the folder holding the frames
// as image files in name order. Each sequence goes through the real capture loop as a
// 30 fps camera that hands out only the newest frame, as above, except that the loop's
// clock is the processor time of every thread of the process plus the loop's pauses
// (which it does not sleep): a shared, loaded machine then gives the figures of a free
// core, and work that OpenCV hands to its own threads is counted. Standard output, one line per
// sequence: folder<TAB>index of the camera frame (0-based) at which a text was reported,
// or -1<TAB>the text, escaped. Everything else goes to standard error: per category the
// sequences reported within 30 frames and at all, the median frame of the report,
// misreads (a text other than the expected one), and the loop's processor time per
// present and per idle frame. The exit status is 3 when anything was misread, else 4 when
// a sequence folder held no readable frame.
// --no-multi-frame: with DECODE_MULTI_FRAME off, the loop of one frame at a time.
// --both: each sequence both ways in turn, multi-frame first; the line of a sequence then
// has an index for each way, and at the end come the sequences that multi-frame loses
// against one frame at a time (reported one frame at a time in most runs, multi-frame in at
// most half), those it reports in fewer runs, and how many frames later it reports the
// others, by the median frames of the reports.
// --repeat N: each sequence N times (each way); the line of a sequence gives the N indices
// with commas between them, and the counts are over all runs. The loop's clock lands on
// other frames from run to run, and a single run says little about one sequence.
// --trace: also, on standard error, every frame the loop handled up to the report: its
// index, present or idle, and its processor time.

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "bench_manifest.h"
#include "degraded_frames.h"
#include "scanner/camera_scanner.h"
#include "scanner/presence.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    int shown_at_report = 0;  // 0: not reported
    int handled_at_report = 0;
    bool wrong = false;
};

class SequenceCamera final : public scanner::FrameSource {
public:
    SequenceCamera(const std::vector<cv::Mat>& frames, double fps, std::atomic<int>& shown,
                   std::atomic<int>& handled)
        : frames_(frames),
          period_(1.0 / fps),
          start_(Clock::now()),
          shown_(shown),
          handled_(handled) {}
    bool is_opened() const override { return true; }
    bool set(int, double) override { return true; }
    bool read(cv::Mat& out) override {
        const int next = last_ + 1;
        if (next > static_cast<int>(frames_.size())) {
            return false;  // the hand has gone
        }
        const auto due = start_ + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(period_ * (next - 1)));
        std::this_thread::sleep_until(due);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        last_ = std::max(next, static_cast<int>(elapsed / period_) + 1);
        if (last_ > static_cast<int>(frames_.size())) {
            return false;
        }
        shown_ = last_;
        ++handled_;
        frames_[static_cast<std::size_t>(last_ - 1)].copyTo(out);
        return true;
    }
    void release() override {}

private:
    const std::vector<cv::Mat>& frames_;
    double period_;
    Clock::time_point start_;
    int last_ = 0;
    std::atomic<int>& shown_;
    std::atomic<int>& handled_;
};

Run run_sequence(const degraded::Sequence& seq, double fps, bool extra, bool multi_frame) {
    std::atomic<int> shown{0};
    std::atomic<int> handled{0};
    std::mutex m;
    std::condition_variable cv_done;
    Run result;
    bool done = false;
    scanner::CameraScannerOptions o;
    o.extra_passes = extra;
    o.multi_frame = multi_frame;
    o.open_source = [&](int) {
        return std::make_unique<SequenceCamera>(seq.frames, fps, shown, handled);
    };
    // The failed reads after the sequence's end retry every 50 ms: end the run there.
    o.sleep = [&](double ms) {
        if (ms >= 50.0 && shown.load() >= static_cast<int>(seq.frames.size())) {
            const std::lock_guard lock(m);
            done = true;
            cv_done.notify_all();
        }
        scanner::sleep_ms(ms);
    };
    scanner::CameraScanner scanner(
        nullptr,
        [&](const std::string& text) {
            const std::lock_guard lock(m);
            if (result.shown_at_report == 0) {
                result.shown_at_report = shown.load();
                result.handled_at_report = handled.load();
                result.wrong = text != seq.text;
            }
            done = true;
            cv_done.notify_all();
        },
        0, o);
    scanner.start();
    {
        std::unique_lock lock(m);
        cv_done.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
    }
    scanner.stop();
    return result;
}

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0.0;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Median ms of _decode over `n` frames: the idle path (nothing present; every second
// frame is read), a present frame while the heavy gate is closed (the fast reads), and
// one that runs a whole heavy cycle without finding a code.
void frame_costs(bool extra, int n) {
    // A blank card: present, and no read finds a code, so a heavy cycle runs to its end.
    // The bare desk: nothing present.
    const auto set = degraded::recipes(3);
    cv::Mat card;
    cv::Mat desk;
    cv::cvtColor(set[set.size() - 3].make(), card, cv::COLOR_BGR2GRAY);
    cv::cvtColor(set[set.size() - 2].make(), desk, cv::COLOR_BGR2GRAY);
    scanner::PresenceGrid grid;
    grid.update(card);
    const scanner::PresenceResult present = grid.update(card);

    double fixed_now = 1.0e6;
    scanner::CameraScannerOptions o;
    o.extra_passes = extra;
    o.clock = [&] { return fixed_now; };
    scanner::CameraScanner scanner(nullptr, nullptr, 0, o);
    std::vector<double> idle;
    std::vector<double> between;
    std::vector<double> heavy;
    const auto timed = [&](const cv::Mat& gray, const scanner::PresenceResult& p) {
        const auto t0 = Clock::now();
        scanner._decode(gray, p);
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    for (int i = 0; i < n; ++i) {
        // Two idle frames: the first is skipped, the second read.
        idle.push_back(timed(desk, scanner::PresenceResult{}) +
                       timed(desk, scanner::PresenceResult{}));
        // The frame opens a heavy cycle; the next one, at the same clock reading, cannot.
        fixed_now += 1000.0;
        heavy.push_back(timed(card, present));
        between.push_back(timed(card, present));
    }
    std::cout << "frame costs " << (extra ? "with extra passes" : "heavy passes alone")
              << ": idle path " << median(idle)
              << " ms per two frames, present between heavy cycles " << median(between)
              << " ms, present with a heavy cycle " << median(heavy) << " ms (medians of " << n
              << ")\n";
}

// ---- Sequences from a manifest, on a clock of the loop's own processor time ----

// Every thread's processor time, OpenCV's workers' as well as the capture thread's; the
// bench's own main thread only waits meanwhile.
double process_cpu_ms() {
#ifdef _WIN32
    FILETIME created, ended, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
    const auto ticks = [](const FILETIME& f) {
        return static_cast<double>((static_cast<std::uint64_t>(f.dwHighDateTime) << 32) |
                                   f.dwLowDateTime);
    };
    return (ticks(kernel) + ticks(user)) / 1.0e4;  // 100 ns units
#else
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1.0e6;
#endif
}

// The capture loop's time: the processor time since it opened the camera plus the pauses
// and waits for the camera it was given. Used by the capture thread alone.
struct LoopTime {
    double cpu0 = 0.0;
    double idle_ms = 0.0;
    double now() const { return idle_ms + (process_cpu_ms() - cpu0); }
};

struct FrameCost {
    int frame = 0;         // 0-based index in the sequence
    double cpu_ms = -1.0;  // from this frame's read to the next read; -1: not measured
};

class TimedCamera final : public scanner::FrameSource {
public:
    TimedCamera(const std::vector<cv::Mat>& frames, LoopTime& time, std::atomic<int>& shown,
                std::vector<FrameCost>& costs)
        : frames_(frames), time_(time), shown_(shown), costs_(costs) {}
    bool is_opened() const override { return true; }
    bool set(int, double) override { return true; }
    bool read(cv::Mat& out) override {
        const double now = time_.now();
        if (cpu_at_read_ >= 0.0 && !costs_.empty()) {
            costs_.back().cpu_ms = process_cpu_ms() - cpu_at_read_;
        }
        const int next = last_ + 1;
        if (next > static_cast<int>(frames_.size())) {
            return false;
        }
        const double due = kPeriodMs * (next - 1);
        if (now < due) {
            time_.idle_ms += due - now;
        }
        last_ = std::max(next, static_cast<int>(time_.now() / kPeriodMs) + 1);
        if (last_ > static_cast<int>(frames_.size())) {
            return false;
        }
        shown_ = last_;
        frames_[static_cast<std::size_t>(last_ - 1)].copyTo(out);
        costs_.push_back({last_ - 1});
        cpu_at_read_ = process_cpu_ms();
        return true;
    }
    void release() override {}

    static constexpr double kPeriodMs = 1000.0 / 30.0;

private:
    const std::vector<cv::Mat>& frames_;
    LoopTime& time_;
    int last_ = 0;
    double cpu_at_read_ = -1.0;
    std::atomic<int>& shown_;
    std::vector<FrameCost>& costs_;
};

struct ManifestRun {
    int index = -1;  // 0-based camera frame of the report
    std::string text;
    std::vector<FrameCost> costs;  // one per handled frame
    std::size_t handled_at_report = 0;
};

ManifestRun run_timed(const std::vector<cv::Mat>& frames, bool multi_frame) {
    std::atomic<int> shown{0};
    std::mutex m;
    std::condition_variable cv_done;
    bool done = false;
    ManifestRun result;
    LoopTime time;
    scanner::CameraScannerOptions o;
    o.multi_frame = multi_frame;
    o.clock = [&] { return time.now(); };
    o.open_source = [&](int) {
        time.cpu0 = process_cpu_ms();
        return std::make_unique<TimedCamera>(frames, time, shown, result.costs);
    };
    o.sleep = [&](double ms) {
        if (ms >= 50.0) {
            // A failed read: the sequence has ended.
            const std::lock_guard lock(m);
            done = true;
            cv_done.notify_all();
            scanner::sleep_ms(ms);
            return;
        }
        time.idle_ms += ms;
    };
    scanner::CameraScanner scanner(
        nullptr,
        [&](const std::string& text) {
            const std::lock_guard lock(m);
            if (result.index < 0) {
                result.index = shown.load() - 1;
                result.text = text;
                result.handled_at_report = result.costs.size();
            }
            done = true;
            cv_done.notify_all();
        },
        0, o);
    scanner.start();
    {
        std::unique_lock lock(m);
        cv_done.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
    }
    scanner.stop();
    if (result.index < 0) {
        result.handled_at_report = result.costs.size();
    }
    return result;
}

// The median frames to the report over all `sequences`, those never reported counting
// as longer than any: "never" when they are half or more.
std::string median_of_all(std::vector<double> reported, int sequences) {
    std::sort(reported.begin(), reported.end());
    const auto middle = static_cast<std::size_t>(sequences / 2);
    if (sequences == 0 || middle >= reported.size()) {
        return "never";
    }
    char out[32];
    std::snprintf(out, sizeof out, "%g", reported[middle]);
    return out;
}

// One way of reading over the repeats of a manifest.
struct Tally {
    int sequences = 0;
    int within_30 = 0;
    int reported = 0;
    int misread = 0;
    std::vector<double> frames_to_report;
};

struct Way {
    bool multi_frame = true;
    std::vector<std::pair<std::string, Tally>> by_category;
    Tally total;
    std::vector<int> within_30_per_run;
    std::vector<double> present_ms;
    std::vector<double> idle_ms;

    const char* name() const {
        return multi_frame ? "frames read together" : "one frame at a time";
    }

    Tally& category(const std::string& c) {
        auto it = std::find_if(by_category.begin(), by_category.end(),
                               [&](const auto& t) { return t.first == c; });
        if (it == by_category.end()) {
            by_category.emplace_back(c, Tally{});
            it = std::prev(by_category.end());
        }
        return it->second;
    }

    void count(const std::string& c, const ManifestRun& run, const std::string& expected,
               std::size_t repeat) {
        if (within_30_per_run.size() <= repeat) {
            within_30_per_run.resize(repeat + 1, 0);
        }
        const int within_30_before = total.within_30;
        for (Tally* t : {&category(c), &total}) {
            ++t->sequences;
            if (run.index < 0) {
                continue;
            }
            if (run.text != expected) {
                ++t->misread;
                continue;
            }
            ++t->reported;
            t->within_30 += run.index < 30 ? 1 : 0;
            t->frames_to_report.push_back(run.index + 1);
        }
        within_30_per_run[repeat] += total.within_30 - within_30_before;
    }

    void report(std::size_t repeats, bool labelled) const {
        const std::string label = labelled ? std::string(name()) + ": " : std::string();
        auto all = by_category;
        all.emplace_back("total", total);
        for (const auto& [c, t] : all) {
            std::cerr << "sequence_bench: " << label << (c.empty() ? "(none)" : c) << ": "
                      << t.within_30 << "/" << t.sequences << " reported within 30 frames, "
                      << t.reported << " at all, " << t.misread
                      << " misread; median frames to the report "
                      << bench::percentile(t.frames_to_report, 50) << " of those reported, "
                      << median_of_all(t.frames_to_report, t.sequences) << " of all\n";
        }
        if (repeats > 1 && !within_30_per_run.empty()) {
            const auto [lo, hi] =
                std::minmax_element(within_30_per_run.begin(), within_30_per_run.end());
            std::cerr << "sequence_bench: " << label << "within 30 frames per run: " << *lo << "–"
                      << *hi << " of " << total.sequences / static_cast<int>(repeats) << "\n";
        }
        std::cerr << "sequence_bench: processor time per frame: present " << present_ms.size()
                  << " frames, median " << bench::percentile(present_ms, 50) << " ms, p95 "
                  << bench::percentile(present_ms, 95) << " ms; idle " << idle_ms.size()
                  << " frames, median " << bench::percentile(idle_ms, 50) << " ms, p95 "
                  << bench::percentile(idle_ms, 95) << " ms (" << name() << ")\n";
    }
};

std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i == 0 ? "" : separator) + items[i];
    }
    return out;
}

// What multi-frame loses against one frame at a time, sequence by sequence.
void compare(const std::vector<bench::SequenceReports>& sequences) {
    const bench::WaysCompared c = bench::compare_ways(sequences);
    const auto list = [](const std::vector<std::string>& v) {
        return v.empty() ? std::string("none") : joined(v, ", ");
    };
    const double latest_by =
        c.later.empty() ? 0.0 : *std::max_element(c.later.begin(), c.later.end());
    std::cerr << "sequence_bench: reported one frame at a time in most runs and with the "
                 "frames read together in at most half: "
              << c.lost.size() << ": " << list(c.lost) << "\n"
              << "sequence_bench: else reported in fewer runs with the frames read together: "
              << c.fewer.size() << ": " << list(c.fewer) << "\n"
              << "sequence_bench: reported in most runs both ways: " << c.both
              << "; by the median frame of the reports, with the frames read together later in "
              << c.later.size() << " (by at most " << latest_by
              << (c.latest.empty() ? "" : ", " + c.latest) << "; median "
              << bench::percentile(c.later, 50) << "), earlier in " << c.earlier << "\n";
}

int run_manifest(const std::string& manifest_arg, const std::vector<bool>& ways_multi,
                 std::size_t repeats, bool trace) {
    bench::binary_stdout();
    const std::filesystem::path manifest = bench::utf8_path(manifest_arg);
    const auto entries = bench::read_manifest(manifest);
    std::vector<Way> ways;
    for (const bool m : ways_multi) {
        ways.emplace_back().multi_frame = m;
    }
    std::vector<bench::SequenceReports> compared;
    int unreadable = 0;
    for (const auto& entry : entries) {
        std::filesystem::path folder = bench::utf8_path(entry.path);
        if (folder.is_relative()) {
            folder = manifest.parent_path() / folder;
        }
        const std::vector<cv::Mat> frames = bench::load_sequence(folder);
        if (frames.empty()) {
            std::cerr << "sequence_bench: no frames in " << entry.path << "\n";
            ++unreadable;
        }
        std::vector<std::vector<std::string>> indices(ways.size());
        bench::SequenceReports reports{entry.path, {}, {}};
        std::string text;
        // The ways take turns, so that a machine that slows down or speeds up meanwhile
        // weighs on both alike.
        for (std::size_t r = 0; r < repeats; ++r) {
            for (std::size_t w = 0; w < ways.size(); ++w) {
                Way& way = ways[w];
                const ManifestRun run =
                    frames.empty() ? ManifestRun{} : run_timed(frames, way.multi_frame);
                indices[w].push_back(std::to_string(run.index));
                if (text.empty()) {
                    text = run.text;
                }
                bench::Reports& rep = way.multi_frame ? reports.multi_frame : reports.single_frame;
                ++rep.runs;
                if (run.index >= 0 && run.text == entry.expected) {
                    rep.at.push_back(run.index);
                }
                // The frames the loop handled up to the report, present or not as its grid
                // saw them: a grid given the same frames in the same order says the same.
                scanner::PresenceGrid grid;
                grid.set_low_light(way.multi_frame);
                for (std::size_t i = 0; i < run.handled_at_report; ++i) {
                    const FrameCost& c = run.costs[i];
                    cv::Mat gray;
                    cv::cvtColor(frames[static_cast<std::size_t>(c.frame)], gray,
                                 cv::COLOR_BGR2GRAY);
                    const bool present = grid.update(gray).present;
                    if (trace) {
                        std::cerr << "trace " << entry.path << " frame " << c.frame
                                  << (present ? " present " : " idle ") << c.cpu_ms << " ms\n";
                    }
                    if (c.cpu_ms >= 0.0) {
                        (present ? way.present_ms : way.idle_ms).push_back(c.cpu_ms);
                    }
                }
                way.count(entry.category, run, entry.expected, r);
                if (run.index >= 0 && run.text != entry.expected) {
                    std::cerr << "MISREAD " << entry.path << ": \"" << bench::escape(run.text)
                              << "\"\n";
                }
            }
        }
        std::cout << entry.path;
        for (const auto& v : indices) {
            std::cout << '\t' << joined(v, ",");
        }
        std::cout << '\t' << bench::escape(text) << '\n' << std::flush;
        if (ways.size() == 2) {
            compared.push_back(std::move(reports));
        }
    }
    int misread = 0;
    for (const Way& way : ways) {
        way.report(repeats, ways.size() > 1);
        misread += way.total.misread;
    }
    if (ways.size() == 2) {
        compare(compared);
    }
    if (misread > 0) {
        return 3;
    }
    if (unreadable > 0) {
        std::cerr << "sequence_bench: " << unreadable << " sequence folders without a frame\n";
        return 4;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool multi_frame = config::DECODE_MULTI_FRAME;
    bool both = false;
    bool trace = false;
    long repeats = 1;
    int first = 1;
    for (; argc > first && std::string_view(argv[first]).starts_with("--") &&
           std::string_view(argv[first]) != "--manifest";
         ++first) {
        const std::string_view arg(argv[first]);
        if (arg == "--no-multi-frame") {
            multi_frame = false;
        } else if (arg == "--both") {
            both = true;
        } else if (arg == "--trace") {
            trace = true;
        } else if (arg == "--repeat" && argc > first + 1) {
            char* end = nullptr;
            repeats = std::strtol(argv[++first], &end, 10);
            if (*end != '\0' || repeats < 1 || repeats > 1000) {
                std::cerr << "sequence_bench: --repeat takes a count from 1 to 1000\n";
                return 2;
            }
        } else {
            std::cerr << "sequence_bench: unknown option " << argv[first] << "\n";
            return 2;
        }
    }
    if (argc > first && std::string_view(argv[first]) == "--manifest") {
        if (argc != first + 2) {
            std::cerr << "usage: sequence_bench [--no-multi-frame | --both] [--repeat N] "
                         "[--trace] --manifest FILE\n";
            return 2;
        }
        try {
            return run_manifest(
                argv[first + 1],
                both ? std::vector<bool>{true, false} : std::vector<bool>{multi_frame},
                static_cast<std::size_t>(repeats), trace);
        } catch (const std::exception& e) {
            std::cerr << "sequence_bench: " << e.what() << "\n";
            return 1;
        }
    }
    const int runs = argc > first ? std::atoi(argv[first]) : 10;
    const int length = argc > first + 1 ? std::atoi(argv[first + 1]) : 45;
    const double fps = argc > first + 2 ? std::atof(argv[first + 2]) : 30.0;
    int wrong = 0;
    for (const std::string kind : {"glare", "blur"}) {
        std::vector<degraded::Sequence> seqs;
        for (int r = 0; r < runs; ++r) {
            seqs.push_back(degraded::sequence(kind, static_cast<std::uint64_t>(r), length));
        }
        for (const bool extra : {false, true}) {
            std::vector<double> shown_at;
            int reported = 0;
            std::cout << kind << (extra ? " with extra passes:" : " heavy passes alone:");
            for (const degraded::Sequence& seq : seqs) {
                const Run res = run_sequence(seq, fps, extra, multi_frame);
                wrong += res.wrong ? 1 : 0;
                if (res.shown_at_report > 0) {
                    ++reported;
                    shown_at.push_back(res.shown_at_report);
                    std::cout << ' ' << res.shown_at_report << '/' << res.handled_at_report;
                } else {
                    std::cout << " -";
                }
                if (res.wrong) {
                    std::cout << "(WRONG)";
                }
            }
            std::cout << "\n  reported in " << reported << "/" << runs
                      << " runs; median camera frame of the report " << median(shown_at) << "\n"
                      << std::flush;
        }
    }
    frame_costs(false, 30);
    frame_costs(true, 30);
    std::cout << "wrong texts: " << wrong << "\n";
    return wrong > 0 ? 3 : 0;
}
