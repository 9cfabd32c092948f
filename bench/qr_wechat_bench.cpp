// A second reference for qr_decode_bench: OpenCV's WeChat QR reader (the contrib module,
// without its optional CNN models) on the same frames, same interface.
//
//   qr_wechat_bench MANIFEST
//
// Each frame is converted to grey and read once, whole. Output as qr_decode_bench:
// path<TAB>text<TAB>ms, ms being the read alone. Built only where the module is installed;
// the station never links it.

#include <chrono>
#include <exception>
#include <iostream>

#include <opencv2/imgproc.hpp>
#include <opencv2/wechat_qrcode.hpp>

#include "bench_manifest.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: qr_wechat_bench MANIFEST\n";
        return 2;
    }
    bench::binary_stdout();
    try {
        const std::filesystem::path manifest = bench::utf8_path(argv[1]);
        cv::wechat_qrcode::WeChatQRCode reader;
        bench::Report report;
        for (const auto& entry : bench::read_manifest(manifest)) {
            const cv::Mat frame = bench::load_frame(manifest, entry);
            if (frame.empty()) {
                std::cerr << "qr_wechat_bench: cannot load " << entry.path << "\n";
                report.frame(entry, std::nullopt, 0.0);
                continue;
            }
            cv::Mat gray;
            cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
            const auto t0 = std::chrono::steady_clock::now();
            const auto texts = reader.detectAndDecode(gray);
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
        report.summary("qr_wechat_bench");
        if (report.misreads() > 0) {
            return 3;
        }
    } catch (const std::exception& e) {
        std::cerr << "qr_wechat_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
