// The reference for qr_decode_bench: plain zxing-cpp on the same frames, same interface.
//
//   qr_plain_bench MANIFEST
//
// Each frame is converted to grey and read once, whole, with the default options of the
// zxing-cpp it is built against, restricted to QR codes and plain text as the station's
// reads are (scanner/zxing_compat.h). Output as qr_decode_bench: path<TAB>text<TAB>ms, ms
// being the read alone.

#include <chrono>
#include <exception>
#include <iostream>

#include <opencv2/imgproc.hpp>

#include "bench_manifest.h"
#include "scanner/zxing_compat.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: qr_plain_bench MANIFEST\n";
        return 2;
    }
    bench::binary_stdout();
    try {
        const std::filesystem::path manifest = bench::utf8_path(argv[1]);
        bench::Report report;
        const auto options = scanner::zx::qr_options();
        for (const auto& entry : bench::read_manifest(manifest)) {
            const cv::Mat frame = bench::load_frame(manifest, entry);
            if (frame.empty()) {
                std::cerr << "qr_plain_bench: cannot load " << entry.path << "\n";
                report.frame(entry, std::nullopt, 0.0);
                continue;
            }
            cv::Mat gray;
            cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
            const auto t0 = std::chrono::steady_clock::now();
            const auto texts = scanner::zx::read_texts(gray, options);
            const double ms = bench::ms_since(t0);
            std::optional<std::string> text;
            for (const auto& t : texts) {
                if (!t.empty()) {
                    text = t;
                    break;
                }
            }
            report.frame(entry, text, ms);
        }
        report.summary("qr_plain_bench");
        if (report.misreads() > 0) {
            return 3;
        }
    } catch (const std::exception& e) {
        std::cerr << "qr_plain_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
