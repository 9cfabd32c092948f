// Writes the large degraded frame set of the decode benches: PNG frames and a manifest.
//
//   make_degraded_frames OUT_DIR [PER_SEVERITY]
//
// Ten kinds of trouble (low contrast, backlight, shadow, glare, blur, heavy JPEG, small
// code, dim, tilt, noise) at five severities, PER_SEVERITY frames each (default 10), each
// with its own card id, position and code size; then as many clean frames and frames
// without a code. The same arguments always give the same files.
// OUT_DIR/manifest.tsv lists them as path<TAB>expected<TAB>kind; the severity is the
// digit after "_s" in the file name.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <opencv2/imgcodecs.hpp>

#include "degraded_frames.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: make_degraded_frames OUT_DIR [PER_SEVERITY]\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    const int per_severity = argc == 3 ? std::atoi(argv[2]) : 10;
    if (per_severity < 1) {
        std::cerr << "make_degraded_frames: PER_SEVERITY must be at least 1\n";
        return 2;
    }
    std::filesystem::create_directories(dir);
    std::ofstream manifest(dir / "manifest.tsv", std::ios::binary);
    manifest << "# path\texpected\tkind\n";
    int written = 0;
    for (const auto& r : degraded::recipes(per_severity)) {
        const std::string file = r.name + ".png";
        // Fast compression: the set is large and written often.
        if (!cv::imwrite((dir / file).string(), r.make(), {cv::IMWRITE_PNG_COMPRESSION, 1})) {
            std::cerr << "make_degraded_frames: cannot write " << file << "\n";
            return 1;
        }
        manifest << file << '\t' << r.text << '\t' << r.kind << '\n';
        ++written;
    }
    std::cerr << "make_degraded_frames: " << written << " frames in " << dir.string() << "\n";
    return manifest ? 0 : 1;
}
