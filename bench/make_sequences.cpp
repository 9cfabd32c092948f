// Writes sequences of a card held in a hand, for sequence_bench --manifest: one folder of
// PNG frames per sequence and a manifest.
//
//   make_sequences OUT_DIR [PER_KIND] [LENGTH] [SEED]
//
// PER_KIND sequences (default 20) of each kind (glare moving across the code, blur varying
// with the hand's motion, low-quality JPEG, dim light with sensor noise, the card
// entering and leaving the view), LENGTH frames each (default 45, a second and a half at
// 30 fps); SEED (default 0) picks another set. The same arguments always give the same
// files. OUT_DIR/sequences.tsv lists them as folder<TAB>expected<TAB>kind.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "degraded_frames.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 5) {
        std::cerr << "usage: make_sequences OUT_DIR [PER_KIND] [LENGTH] [SEED]\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    const int per_kind = argc > 2 ? std::atoi(argv[2]) : 20;
    const int length = argc > 3 ? std::atoi(argv[3]) : 45;
    const std::uint64_t seed = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 0;
    if (per_kind < 1 || length < 1) {
        std::cerr << "make_sequences: PER_KIND and LENGTH must be at least 1\n";
        return 2;
    }
    std::filesystem::create_directories(dir);
    std::ofstream manifest(dir / "sequences.tsv", std::ios::binary);
    manifest << "# folder\texpected\tkind\n";
    int written = 0;
    for (const std::string& kind : degraded::hand_kinds()) {
        for (int i = 0; i < per_kind; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "%s_%03d", kind.c_str(), i);
            const auto seq = degraded::hand_sequence(
                kind, seed * 1000003ull + static_cast<std::uint64_t>(i), length);
            std::filesystem::create_directories(dir / name);
            for (std::size_t f = 0; f < seq.frames.size(); ++f) {
                char file[32];
                std::snprintf(file, sizeof file, "frame_%03zu.png", f);
                // Fast compression: the sets are large.
                if (!cv::imwrite((dir / name / file).string(), seq.frames[f],
                                 {cv::IMWRITE_PNG_COMPRESSION, 1})) {
                    std::cerr << "make_sequences: cannot write " << name << "/" << file << "\n";
                    return 1;
                }
            }
            manifest << name << '\t' << seq.text << '\t' << kind << '\n';
            ++written;
        }
    }
    std::cerr << "make_sequences: " << written << " sequences of " << length << " frames in "
              << dir.string() << "\n";
    return manifest ? 0 : 1;
}
