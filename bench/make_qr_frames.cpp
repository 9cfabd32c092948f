// Writes the degraded frame set of the decode benches: PNG frames and a manifest.
//
//   make_qr_frames OUT_DIR [TEXT]
//
// The frames are 1280 x 720 BGR images of an ID card with a QR code of TEXT (default: a
// card URL) made by the zxing-cpp writer, degraded with OpenCV: blur, low light, glare,
// low contrast, small code, tilt, and frames without a code. The same inputs always give
// the same files. OUT_DIR/manifest.tsv lists them as path<TAB>expected<TAB>category.

#include <filesystem>
#include <fstream>
#include <iostream>

#include <opencv2/imgcodecs.hpp>

#include "qr_synth.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: make_qr_frames OUT_DIR [TEXT]\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    const std::string text =
        argc == 3 ? argv[2] : "https://carnet.example.edu/Usertbs/Verifydata/48213";
    std::filesystem::create_directories(dir);
    std::ofstream manifest(dir / "manifest.tsv", std::ios::binary);
    manifest << "# path\texpected\tcategory\n";
    int written = 0;
    for (const auto& c : qr_synth::degraded_set(text)) {
        const std::string file = c.name + ".png";
        if (!cv::imwrite((dir / file).string(), c.bgr)) {
            std::cerr << "make_qr_frames: cannot write " << file << "\n";
            return 1;
        }
        manifest << file << '\t' << (c.category == "nocode" ? "" : text) << '\t' << c.category
                 << '\n';
        ++written;
    }
    std::cerr << "make_qr_frames: " << written << " frames in " << dir.string() << "\n";
    return manifest ? 0 : 1;
}
