// The scan window's two time-critical paths, on the offscreen platform.
//
//   flow_bench [FRAMES] [CARDS]
//
// 1. _show_frame on a 1280 x 720 frame with presence, so the grid, its cells and the
//    guide are drawn (FRAMES runs, default 300): median, 90th percentile and maximum;
//    then the UI thread's own share of a camera frame (_show_preview of a drawn image).
// 2. A card's way through the real capture thread, with a synthetic camera that shows a
//    bare desk and then a zxing-written ID card (CARDS cards, default 10): the time from
//    the camera's first frame with the card to the moment the look-up worker takes the
//    busy flag, its first step. The server is unreachable, so nothing waits on a network;
//    each dialog that opens is closed before the next card.

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

#include <opencv2/imgproc.hpp>

#include "api/client.h"
#include "config.h"
#include "qr_synth.h"
#include "scanner/frame_source.h"
#include "ui/app.h"
#include "ui/preview_drawing.h"
#include "ui/scan_window.h"
#include "widget_lookup.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0, Clock::time_point t1) {
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// A desk, or the card; records when the first frame with the card was handed out.
struct Stage {
    std::mutex m;
    cv::Mat desk;
    cv::Mat card;
    bool show_card = false;
    std::optional<Clock::time_point> first_card;
};

class StageCamera final : public scanner::FrameSource {
public:
    StageCamera(Stage& stage, bool opened) : stage_(stage), opened_(opened) {}
    bool is_opened() const override { return opened_; }
    bool set(int, double) override { return true; }
    bool read(cv::Mat& out) override {
        // About 30 frames a second, as a webcam delivers them.
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
        std::lock_guard lock(stage_.m);
        if (stage_.show_card) {
            stage_.card.copyTo(out);
            if (!stage_.first_card) stage_.first_card = Clock::now();
        } else {
            stage_.desk.copyTo(out);
        }
        return true;
    }
    void release() override { opened_ = false; }

private:
    Stage& stage_;
    bool opened_;
};

void pump(int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    const int cards = argc > 2 ? std::atoi(argv[2]) : 10;
    QApplication app(argc, argv);
    ui::prepare_toolkit();
    const auto dir =
        std::filesystem::temp_directory_path() / ("flow-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    config::init_paths_for_tests(dir);

    api::ClientOptions o;
    o.base_url = "https://127.0.0.1:9/";
    auto* client = new api::ApiClient(o);

    Stage stage;
    qr_synth::Scene scene;
    scene.card = false;
    stage.desk = qr_synth::card_frame(scene);
    scene.card = true;
    scene.text = "https://carnet.instituto.example/Usertbs/Verifydata/21";
    stage.card = qr_synth::card_frame(scene);

    ui::ScanWindowOptions options;
    options.camera.open_source = [&stage](int index) -> std::unique_ptr<scanner::FrameSource> {
        return std::make_unique<StageCamera>(stage, index == 0);
    };
    auto* master = new QWidget;
    auto* w = new ui::ScanWindow(master, *client, options);
    w->cancel_poll();
    pump(500);

    // 1. Drawing one preview frame.
    {
        scanner::PresenceResult presence;
        presence.present = true;
        presence.active_cells = {{2, 1}, {3, 1}, {2, 2}, {3, 2}};
        std::vector<double> t;
        for (int i = 0; i < frames; ++i) {
            const auto t0 = Clock::now();
            w->camera_panel()._show_frame(stage.card, presence);
            t.push_back(ms_since(t0, Clock::now()));
        }
        std::printf(
            "_show_frame 1280x720 with grid: median %.2f ms, p90 %.2f ms, max %.2f ms (%d runs)\n",
            percentile(t, 0.5), percentile(t, 0.9), percentile(t, 1.0), frames);
        // What a camera frame costs the UI thread itself: the drawing runs on its own thread.
        const cv::Mat drawn = ui::draw_preview(stage.card, presence);
        std::vector<double> t_ui;
        for (int i = 0; i < frames; ++i) {
            const auto t0 = Clock::now();
            w->camera_panel()._show_preview(drawn, presence);
            t_ui.push_back(ms_since(t0, Clock::now()));
        }
        std::printf(
            "  on the UI thread (_show_preview): median %.2f ms, p90 %.2f ms, max %.2f ms\n",
            percentile(t_ui, 0.5), percentile(t_ui, 0.9), percentile(t_ui, 1.0));
        // Where the time goes, step by step on the same frame.
        std::vector<double> t_resize, t_convert, t_grid, t_guide, t_pixmap;
        for (int i = 0; i < frames; ++i) {
            auto t0 = Clock::now();
            cv::Mat reduced;
            cv::resize(stage.card, reduced, cv::Size(860, 483), 0, 0, cv::INTER_AREA);
            auto t1 = Clock::now();
            cv::Mat image;
            cv::cvtColor(reduced, image, cv::COLOR_BGR2RGB);
            auto t2 = Clock::now();
            ui::draw_grid(image, presence);
            auto t3 = Clock::now();
            ui::draw_guide(image, true);
            auto t4 = Clock::now();
            QImage q(image.data, image.cols, image.rows, static_cast<qsizetype>(image.step),
                     QImage::Format_RGB888);
            testing_support::child<QLabel>(w, "preview")->setPixmap(QPixmap::fromImage(q));
            auto t5 = Clock::now();
            t_resize.push_back(ms_since(t0, t1));
            t_convert.push_back(ms_since(t1, t2));
            t_grid.push_back(ms_since(t2, t3));
            t_guide.push_back(ms_since(t3, t4));
            t_pixmap.push_back(ms_since(t4, t5));
        }
        std::printf("  medians: resize %.2f, convert %.2f, grid %.2f, guide %.2f, pixmap %.2f ms\n",
                    percentile(t_resize, 0.5), percentile(t_convert, 0.5), percentile(t_grid, 0.5),
                    percentile(t_guide, 0.5), percentile(t_pixmap, 0.5));
    }

    // 2. First frame with the card -> the look-up worker takes the busy flag.
    std::vector<double> lat;
    for (int i = 0; i < cards; ++i) {
        {
            std::lock_guard lock(stage.m);
            stage.show_card = false;
            stage.first_card.reset();
        }
        // Past every cool-down and with presence off again.
        pump(1500);
        std::atomic<bool> done{false};
        std::optional<Clock::time_point> flag_at;
        std::thread watch([&] {
            while (!done.load()) {
                if (w->flow().busy()) {
                    flag_at = Clock::now();
                    return;
                }
                std::this_thread::yield();
            }
        });
        {
            std::lock_guard lock(stage.m);
            stage.show_card = true;
        }
        const auto give_up = Clock::now() + std::chrono::seconds(10);
        while (!w->flow().busy() && Clock::now() < give_up) pump(2);
        done = true;
        watch.join();
        std::optional<Clock::time_point> first;
        {
            std::lock_guard lock(stage.m);
            first = stage.first_card;
        }
        if (flag_at && first)
            lat.push_back(ms_since(*first, *flag_at));
        else
            std::printf("card %d: not read within 10 s\n", i);
        // Let the look-up finish, then close whatever it opened.
        for (int k = 0; k < 200 && !w->flow().dialog() && w->flow().busy(); ++k) pump(10);
        w->flow()._close_modal();
        w->flow()._close_ok_panel(false);
    }
    if (!lat.empty()) {
        std::printf(
            "first card frame -> look-up worker start: median %.1f ms, min %.1f ms, max %.1f ms "
            "(%zu cards)\n",
            percentile(lat, 0.5), percentile(lat, 0.0), percentile(lat, 1.0), lat.size());
    }
    delete master;
    pump(100);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
