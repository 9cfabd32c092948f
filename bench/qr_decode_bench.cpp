// Scores the station's decode pipeline on a set of frames, so it can be compared with
// other decoders on the same set.
//
//   qr_decode_bench MANIFEST
//
// For each frame of the manifest it does what the capture thread does with a frame that
// has just become present: grey conversion, two updates of a fresh presence grid, then
// _decode with the heavy passes allowed. A frame in which the grid finds no object takes
// the idle path, as it would in a steady view: the frame that is read, not the one skipped.
// Standard output: path<TAB>decoded_text<TAB>ms per frame, ms being _decode alone.
// Everything else goes to standard error. Single-threaded, like the capture thread.

#include <chrono>
#include <exception>
#include <iostream>

#include <opencv2/imgproc.hpp>

#include "bench_manifest.h"
#include "config.h"
#include "scanner/camera_scanner.h"
#include "scanner/presence.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: qr_decode_bench MANIFEST\n";
        return 2;
    }
    bench::binary_stdout();
    try {
        const std::filesystem::path manifest = bench::utf8_path(argv[1]);
        const auto entries = bench::read_manifest(manifest);
        if (!scanner::CameraScanner::decoder_available()) {
            std::cerr << "qr_decode_bench: built without a decoder: nothing will be read\n";
        }
        bench::Report report;
        int not_present = 0;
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
            grid.update(gray);
            const scanner::PresenceResult presence = grid.update(gray);
            // A fresh scanner: its heavy cycle has never run, so the gate is open.
            scanner::CameraScanner scanner(nullptr, nullptr);
            if (!presence.present) {
                ++not_present;
                for (int i = 1; i < config::DECODE_IDLE_SKIP; ++i) {
                    scanner._decode(gray, presence);
                }
            }
            const auto t0 = std::chrono::steady_clock::now();
            const auto text = scanner._decode(gray, presence);
            const double ms = bench::ms_since(t0);
            report.frame(entry, text, ms);
        }
        report.summary("qr_decode_bench");
        std::cerr << "qr_decode_bench: " << not_present << " frame(s) without presence took the idle path\n";
    } catch (const std::exception& e) {
        std::cerr << "qr_decode_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
