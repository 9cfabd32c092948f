// Writes sequences of a card held in a hand, for sequence_bench --manifest: one folder of
// PNG frames per sequence and a manifest.
//
//   make_sequences [--narrow] [--jobs N] OUT_DIR [PER_KIND] [LENGTH] [SEED]
//
// PER_KIND sequences (default 20) of each kind of degraded::wide_sequence (glare moving
// across the code, blur varying with the hand's motion, low-quality JPEG, dim light with
// sensor noise, the card entering and leaving the view, backlight, a thumb over the code,
// a brief stop of a quickly moving hand; cards small to large, hands steady and shaky,
// exposure that lags), LENGTH frames each (default 45, a second and a half at 30 fps);
// SEED (default 0) picks another set. The same arguments always give the same files.
// OUT_DIR/sequences.tsv lists them as folder<TAB>expected<TAB>kind.
//
// Seeds 0 to 2 are the sets a decoder is tuned on (1 was held back until its sequences
// were looked at one by one); seeds 3 and 4 are held back: tuning never looks at their
// sequences, and their totals are reported beside those of the others.
//
// --narrow: the first, narrower generator (degraded::hand_sequence: five kinds, a card
// of middling size held by a steady hand), as the figures before the wide one were made.
// --jobs N: N sequences drawn at once (default 1).

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "degraded_frames.h"

int main(int argc, char** argv) {
    bool narrow = false;
    int jobs = 1;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--narrow") {
            narrow = true;
        } else if (a == "--jobs" && i + 1 < argc) {
            jobs = std::atoi(argv[++i]);
        } else {
            args.emplace_back(a);
        }
    }
    if (args.empty() || args.size() > 4 || jobs < 1) {
        std::cerr << "usage: make_sequences [--narrow] [--jobs N] OUT_DIR [PER_KIND] [LENGTH] "
                     "[SEED]\n";
        return 2;
    }
    const std::filesystem::path dir = args[0];
    const int per_kind = args.size() > 1 ? std::atoi(args[1].c_str()) : 20;
    const int length = args.size() > 2 ? std::atoi(args[2].c_str()) : 45;
    const std::uint64_t seed = args.size() > 3 ? std::strtoull(args[3].c_str(), nullptr, 10) : 0;
    if (per_kind < 1 || length < 1) {
        std::cerr << "make_sequences: PER_KIND and LENGTH must be at least 1\n";
        return 2;
    }
    std::filesystem::create_directories(dir);
    struct Job {
        std::string kind;
        std::string name;
        std::uint64_t seed;
        std::string text;
    };
    std::vector<Job> todo;
    for (const std::string& kind : narrow ? degraded::hand_kinds() : degraded::wide_kinds()) {
        for (int i = 0; i < per_kind; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "%s_%03d", kind.c_str(), i);
            todo.push_back({kind, name, seed * 1000003ull + static_cast<std::uint64_t>(i), {}});
        }
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto work = [&] {
        for (std::size_t j = next++; j < todo.size() && !failed; j = next++) {
            Job& job = todo[j];
            const auto seq = narrow ? degraded::hand_sequence(job.kind, job.seed, length)
                                    : degraded::wide_sequence(job.kind, job.seed, length);
            std::filesystem::create_directories(dir / job.name);
            for (std::size_t f = 0; f < seq.frames.size(); ++f) {
                char file[32];
                std::snprintf(file, sizeof file, "frame_%03zu.png", f);
                // Fast compression: the sets are large.
                if (!cv::imwrite((dir / job.name / file).string(), seq.frames[f],
                                 {cv::IMWRITE_PNG_COMPRESSION, 1})) {
                    std::cerr << "make_sequences: cannot write " << job.name << "/" << file << "\n";
                    failed = true;
                    return;
                }
            }
            job.text = seq.text;
        }
    };
    std::vector<std::thread> pool;
    for (int k = 1; k < jobs; ++k) {
        pool.emplace_back(work);
    }
    work();
    for (std::thread& t : pool) {
        t.join();
    }
    if (failed) {
        return 1;
    }
    std::ofstream manifest(dir / "sequences.tsv", std::ios::binary);
    manifest << "# folder\texpected\tkind\n";
    for (const Job& job : todo) {
        manifest << job.name << '\t' << job.text << '\t' << job.kind << '\n';
    }
    std::cerr << "make_sequences: " << todo.size() << " sequences of " << length << " frames in "
              << dir.string() << "\n";
    return manifest ? 0 : 1;
}
