// Soak run of the station: the real scan window in automatic mode on the offscreen
// platform, against the development server, for a given time (default 600 s). A
// synthetic camera shows zxing-written ID cards that come and go, and a keyboard-wedge
// reader types a reading every cycle. Prints resident memory every minute, threads and
// open descriptors at the start, after warm-up and at the end; the station's own memory
// (the process's, less the two frames the fake camera holds) sampled every second, at
// the start, each tenth of the run, the end, its highest and median; and checks at the
// end that every registration the station reported is on the server exactly once.
//
//     soak [seconds]
//
// Exit status 0 when every registration matches the server's records. Run by hand, not
// by ctest: it takes its full time and the figures are for reading, not asserting.

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "common/temp_data_dir.h"
#include "config.h"
#include "memory_track.h"
#include "qr_synth.h"
#include "scanner/frame_source.h"
#include "server_process.h"
#include "services/sound.h"
#include "station_rig.h"
#include "storage/storage.h"
#include "support/platform.h"
#include "ui/app.h"
#include "ui/registros_panel.h"
#include "ui/scan_window.h"
#include "widget_lookup.h"

using Json = support::Json;
namespace fs = std::filesystem;

namespace {

const char* const kOperator = "operador@instituto.example";
const char* const kPassword = "Asistencia-Demo-2026";
// People the server seeds without any record, so each one's records are the soak's alone.
constexpr int kFirstId = 13;
constexpr int kLastId = 36;
// One cycle: a card in view for the first 3 s, the reader typing at 5 s.
constexpr double kCycleS = 10.0;
constexpr double kCardShownS = 3.0;
constexpr double kReaderAtS = 5.0;
constexpr int kErrorTone = 320;

struct Sample {
    double t;
    long rss_kb;
    long threads;
    long fds;
};

Sample sample(double t) {
    return {t, rig::vm_rss_kb(), rig::entries_in("/proc/self/task"),
            rig::entries_in("/proc/self/fd")};
}

void print(const char* what, const Sample& s, int registrations) {
    std::printf("%-10s t=%6.0fs  rss=%7.1f MiB  threads=%3ld  fds=%3ld  registrations=%d\n", what,
                s.t, static_cast<double>(s.rss_kb) / 1024.0, s.threads, s.fds, registrations);
    std::fflush(stdout);
}

// Camera 0 shows the scene at about 30 frames a second, as a webcam delivers them.
class FakeCamera : public scanner::FrameSource {
public:
    explicit FakeCamera(std::shared_ptr<qr_synth::InView> scene) : scene_(std::move(scene)) {}
    bool is_opened() const override { return opened_; }
    bool set(int, double) override { return true; }
    bool read(cv::Mat& frame) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
        return opened_ && scene_->read(frame);
    }
    void release() override { opened_ = false; }

private:
    std::shared_ptr<qr_synth::InView> scene_;
    bool opened_ = true;
};

struct Seen {
    int id;
    std::string tipo;  // "ENTRADA" or "SALIDA"
};

}  // namespace

int main(int argc, char** argv) {
    const double duration = argc > 1 ? std::max(10.0, std::atof(argv[1])) : 600.0;
    const double warm_up = std::min(60.0, duration / 5.0);
    // As the station's own start does.
    platform::limit_allocator_arenas(config::MALLOC_ARENAS);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The offscreen platform's notes on every dialog would bury the figures.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtDebugMsg && type != QtInfoMsg &&
            !text.startsWith(QStringLiteral("This plugin does not support"))) {
            std::fprintf(stderr, "%s\n", qPrintable(text));
        }
    });
    QApplication app(argc, argv);
    ui::prepare_toolkit();

    const fs::path app_dir = testing_support::make_temp_dir("station-soak");
    config::init_paths_for_tests(app_dir);
    fs::create_directories(config::DATA_DIR);
    auto server = std::make_unique<devtest::ServerProcess>(std::vector<std::string>{});

    api::ClientOptions options;
    options.base_url = server->base_url();
    options.ca_file = server->ca_file().string();
    auto* client = new api::ApiClient(options);
    const api::LoginResult login = client->login(kOperator, kPassword);
    if (!login.ok) {
        std::fprintf(stderr, "login failed: %s\n", login.message.c_str());
        return 2;
    }

    // The people and their cards' scenes. Each card is drawn when it is shown: 24 drawn
    // ahead would hold some 60 MiB of the harness's in the station's process.
    std::map<int, qr_synth::Scene> cards;
    std::map<std::string, int> id_by_ci;
    for (int id = kFirstId; id <= kLastId; ++id) {
        const api::UsuarioResult u = client->get_usuario(id);
        if (!u.ok || !u.usuario) {
            std::fprintf(stderr, "user %d: %s\n", id, u.message.c_str());
            return 2;
        }
        id_by_ci[u.usuario->value("ci", std::string())] = id;
        qr_synth::Scene card;
        card.text = "https://asistencia.instituto.example/Usertbs/Verifydata/" + std::to_string(id);
        // A little movement from card to card, as hands hold them.
        card.tilt_deg = (id % 5) * 3.0 - 6.0;
        card.dx = (id % 7) * 20 - 60;
        cards[id] = card;
    }
    qr_synth::Scene bare;
    bare.card = false;
    const cv::Mat desk = qr_synth::card_frame(bare);
    // What the harness holds of the process's memory: the desk and the scene's frame.
    const long harness_kib = 2 * static_cast<long>(desk.total() * desk.elemSize()) / 1024;
    rig::MemoryTrack memory;
    const auto station_kib = [harness_kib] {
        const long rss = rig::vm_rss_kb();
        return rss < 0 ? rss : rss - harness_kib;
    };

    std::atomic<int> error_tones{0};
    sound::set_tone_observer([&error_tones](int freq, int) {
        if (freq == kErrorTone) ++error_tones;
    });

    const Sample before_window = sample(0);
    auto scene = std::make_shared<qr_synth::InView>();
    scene->show(desk);
    auto* master = new QWidget;
    ui::ScanWindowOptions window_options;
    window_options.camera.open_source =
        [scene](int index) -> std::unique_ptr<scanner::FrameSource> {
        if (index == 0) return std::make_unique<FakeCamera>(scene);
        return rig::real_capture_module();
    };
    QPointer<ui::ScanWindow> w = new ui::ScanWindow(master, *client, window_options);

    // Automatic mode, confirmed in its dialog as the operator would.
    QTimer confirmer;
    confirmer.setInterval(20);
    QObject::connect(&confirmer, &QTimer::timeout, [&] {
        auto* dialog = w ? w->findChild<QDialog*>(QStringLiteral("confirm")) : nullptr;
        if (dialog == nullptr || !dialog->isVisible()) return;
        confirmer.stop();
        dialog->findChild<QPushButton*>(QStringLiteral("confirm_yes"))->click();
    });
    confirmer.start();
    testing_support::child<QCheckBox>(w, "auto_check")->click();
    if (!testing_support::child<QCheckBox>(w, "auto_check")->isChecked()) {
        std::fprintf(stderr, "automatic mode was not confirmed\n");
        return 2;
    }
    QTest::qWait(2000);

    std::vector<Seen> seen;
    std::vector<std::string> failures;
    int cards_shown = 0;
    int readings_typed = 0;
    int alerts = 0;
    std::vector<Sample> minutes;

    // Every registration the station reports opens an OK panel naming the person's
    // cédula; each panel is read once. A failure alert is noted and dismissed, as the
    // operator would, so it cannot hold the reader's input.
    QTimer watcher;
    watcher.setInterval(50);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (!w) return;
        if (QWidget* panel = w->flow().ok_panel();
            panel && !panel->property("soak_seen").toBool()) {
            panel->setProperty("soak_seen", true);
            const QString tipo = panel->findChild<QLabel*>(QStringLiteral("ok_tipo"))->text();
            const QString detalle = panel->findChild<QLabel*>(QStringLiteral("ok_detalle"))->text();
            const std::string ci = detalle.section(QLatin1Char('\n'), 0, 0).mid(4).toStdString();
            const auto it = id_by_ci.find(ci);
            if (it == id_by_ci.end() || detalle.contains(QStringLiteral("Guardado local"))) {
                failures.push_back("unexpected OK panel: " + tipo.toStdString() + " / " +
                                   detalle.toStdString());
            } else {
                seen.push_back(
                    {it->second, tipo.startsWith(QStringLiteral("SALIDA")) ? "SALIDA" : "ENTRADA"});
            }
        }
        for (auto* alert : w->findChildren<QDialog*>(QStringLiteral("alert"))) {
            if (!alert->isVisible() || alert->property("soak_seen").toBool()) continue;
            alert->setProperty("soak_seen", true);
            ++alerts;
            failures.push_back(
                "alert: " +
                alert->findChild<QLabel*>(QStringLiteral("alert_message"))->text().toStdString());
            alert->findChild<QPushButton*>(QStringLiteral("alert_ok"))->click();
        }
    });
    watcher.start();

    const Sample start = sample(0);
    print("start", start, 0);
    memory.add(0, station_kib());
    double next_memory_s = 1.0;
    const auto t0 = std::chrono::steady_clock::now();
    auto elapsed = [t0] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };

    Sample after_warm_up{};
    bool warm = false;
    long cycle_shown = -1;
    long cycle_typed = -1;
    int next_minute = 1;
    int next_person = kFirstId;
    auto person = [&] {
        const int id = next_person;
        next_person = next_person == kLastId ? kFirstId : next_person + 1;
        return id;
    };
    int card_id = 0;

    // A loop of its own: QApplication::quit would first close the scan window, which
    // logs out.
    QEventLoop run;
    QTimer driver;
    driver.setInterval(100);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        const double t = elapsed();
        if (t >= duration) {
            driver.stop();
            scene->show(desk);
            run.quit();
            return;
        }
        const long cycle = static_cast<long>(t / kCycleS);
        const double in_cycle = t - static_cast<double>(cycle) * kCycleS;
        if (in_cycle < kCardShownS) {
            if (cycle_shown != cycle) {
                cycle_shown = cycle;
                card_id = person();
                scene->show(qr_synth::card_frame(cards[card_id]));
                ++cards_shown;
            }
        } else if (card_id != 0) {
            scene->show(desk);
            card_id = 0;
        }
        if (in_cycle >= kReaderAtS && cycle_typed != cycle && w) {
            cycle_typed = cycle;
            ++readings_typed;
            const QString text = QStringLiteral("Usertbs/Verifydata/%1").arg(person());
            for (const QChar c : text)
                QTest::keyClicks(testing_support::child<QLineEdit>(w, "hid_entry"), QString(c));
            QTest::keyClick(testing_support::child<QLineEdit>(w, "hid_entry"), Qt::Key_Return);
        }
        if (t >= next_memory_s) {
            next_memory_s += 1.0;
            memory.add(t, station_kib());
        }
        if (!warm && t >= warm_up) {
            warm = true;
            after_warm_up = sample(t);
            print("warm-up", after_warm_up, static_cast<int>(seen.size()));
        }
        if (t >= next_minute * 60.0) {
            ++next_minute;
            minutes.push_back(sample(t));
            print("minute", minutes.back(), static_cast<int>(seen.size()));
        }
    });
    driver.start();
    run.exec();

    // Let the last registration finish and its panel close before the end is measured.
    if (!QTest::qWaitFor(
            [&] {
                return w && !w->flow().busy() && !w->flow().ok_panel() &&
                       !testing_support::child<ui::RegistrosPanel>(w, "registros")->loading();
            },
            15000)) {
        failures.push_back("the window did not come to rest after the run");
    }
    QTest::qWait(1000);
    const Sample end = sample(elapsed());
    print("end", end, static_cast<int>(seen.size()));
    memory.add(end.t, station_kib());

    // The server's records of each person against what the station reported.
    int mismatches = 0;
    std::map<int, std::pair<int, int>> reported;  // id -> (entries, exits)
    for (const Seen& s : seen)
        (s.tipo == "ENTRADA" ? reported[s.id].first : reported[s.id].second)++;
    for (const auto& [ci, id] : id_by_ci) {
        const api::ListResult list = client->get_asistencias(ci);
        if (!list.ok) {
            std::printf("list for %d failed: %s\n", id, list.message.c_str());
            ++mismatches;
            continue;
        }
        int rows = 0;
        int closed = 0;
        for (const Json& row : list.rows) {
            if (row.value("ci", std::string()) != ci) continue;
            ++rows;
            if (!row.value("fechaSalida", Json()).is_null()) ++closed;
        }
        const auto [entries, exits] = reported[id];
        if (rows != entries || closed != exits) {
            ++mismatches;
            std::printf(
                "id %d: reported %d entries / %d exits, server holds %d records / %d closed\n", id,
                entries, exits, rows, closed);
        }
    }
    // Each person's reports alternate, starting with an entry.
    std::map<int, std::string> last;
    for (const Seen& s : seen) {
        const std::string expected = last[s.id] == "ENTRADA" ? "SALIDA" : "ENTRADA";
        if (s.tipo != expected) {
            ++mismatches;
            std::printf("id %d: %s where %s was due\n", s.id, s.tipo.c_str(), expected.c_str());
        }
        last[s.id] = s.tipo;
    }

    std::printf(
        "\nduration %.0f s, cards shown %d, readings typed %d, registrations %zu, alerts %d, "
        "error tones %d, pending %zu\n",
        duration, cards_shown, readings_typed, seen.size(), alerts, error_tones.load(),
        storage::get_pendientes_count());
    std::printf("before window: rss %.1f MiB, threads %ld, fds %ld\n",
                static_cast<double>(before_window.rss_kb) / 1024.0, before_window.threads,
                before_window.fds);
    if (warm && !minutes.empty()) {
        long lo = after_warm_up.rss_kb;
        long hi = lo;
        for (const Sample& m : minutes) {
            if (m.t < after_warm_up.t) continue;
            lo = std::min(lo, m.rss_kb);
            hi = std::max(hi, m.rss_kb);
        }
        std::printf(
            "rss after warm-up: %.1f MiB, per-minute range after warm-up %.1f .. %.1f MiB, end "
            "%.1f MiB\n",
            static_cast<double>(after_warm_up.rss_kb) / 1024.0, static_cast<double>(lo) / 1024.0,
            static_cast<double>(hi) / 1024.0, static_cast<double>(end.rss_kb) / 1024.0);
    }
    std::printf("harness frames: %.1f MiB, left out of the station's memory below\n",
                static_cast<double>(harness_kib) / 1024.0);
    memory.print("station memory");
    for (const std::string& f : failures) std::printf("failure: %s\n", f.c_str());
    std::printf("server check: %s (%d mismatches)\n",
                mismatches == 0 ? "every registration once" : "MISMATCH", mismatches);

    sound::set_tone_observer({});
    delete master;
    QTest::qWait(500);
    server.reset();
    std::error_code ec;
    fs::remove_all(app_dir, ec);
    return mismatches == 0 && failures.empty() ? 0 : 1;
}
