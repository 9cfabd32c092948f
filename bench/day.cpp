// A day at the desk in compressed time: the real station (login window, scan window,
// offline store) on the offscreen platform, against the development server, through a
// seeded day of a morning queue, comings and goings and an afternoon queue; cards shown to
// a camera (hand-held sequences from the degraded-frame generator), readings typed key by
// key by a keyboard-wedge reader (some while the OK panel or the registration dialog is
// open), cédulas searched; manual and automatic mode; the server stopped, dropping
// connections, stalling its API while it still answers the probe, reading requests and
// never answering them, or behind packets dropped on its port (in a network namespace of
// the day's own, where it can make one); tokens expiring; the
// operator logging out and a second one logging in; the station killed (SIGKILL) with
// registrations held offline, and started again.
//
//     day [--seed N] [--minutes M] [--people P] [--keep]
//
// The station runs as a child process of this program (the same executable), so that it
// can be killed; the child writes what the operator was shown to a journal, line by line,
// synced to disk. At the end every registration the station reported as done (online, or
// "guardada localmente") must be on the server exactly once or still pending in the
// station's store; the server must hold nothing the station did not report (save the one
// registration a kill may cut off between the server's answer and the panel); and no
// report may name a person other than the one whose card or cédula was shown. Prints a
// table and, last, `lost L doubled D wrong W unreported U longest_stall_ms S`; the exit
// status is 0 only when every promise holds. --keep leaves the journal and both data
// folders in place (they are kept anyway when a promise fails).

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "common/temp_data_dir.h"
#include "config.h"
#include "day_outage.h"
#include "degraded_frames.h"
#include "http.h"
#include "memory_track.h"
#include "private_network.h"
#include "scanner/frame_source.h"
#include "server_process.h"
#include "services/sound.h"
#include "station_rig.h"
#include "storage/storage.h"
#include "support/platform.h"
#include "ui/app.h"
#include "ui/login_window.h"
#include "ui/scan_window.h"
#include "widget_lookup.h"

namespace fs = std::filesystem;
using Json = support::Json;

namespace {

const char* const kOperator1 = "operador@instituto.example";
const char* const kPassword1 = "Asistencia-Demo-2026";
const char* const kOperator2 = "recepcion@instituto.example";
const char* const kPassword2 = "Recepcion-Dia-2026";
// The error tone's pitch: a look-up that fails shows only the status line and this tone.
constexpr int kErrorTone = 320;

// ---- The day's plan, the same in the parent and in every station run ----

enum class Method { camera, reader, cedula };

struct Action {
    int person = 0;
    bool entry = true;
    Method method = Method::camera;
    bool auto_mode = false;
    // A reader's reading typed while the previous person's OK panel (automatic mode) or
    // registration dialog (manual mode) is still open: it must change nothing.
    bool while_open = false;
    // The card stays in view this long after its registration.
    int left_in_view_ms = 0;
    std::uint64_t card_seed = 0;
};

using day_outage::FaultType;

struct Fault {
    int at = 0;  // the action at whose start it begins
    FaultType type = FaultType::stop;
    int seconds = 0;
    int stall_ms = 0;
    bool kill = false;  // the station is killed during it, once it holds a record offline
};

struct Plan {
    std::vector<Action> actions;
    std::vector<Fault> faults;
    int logout_at = -1;  // the first operator logs out before this action
};

struct Options {
    std::uint64_t seed = 1;
    double minutes = 30;
    int people = 1000;
    bool keep = false;  // the journal, the station's and the server's folders stay
};

Plan make_plan(const Options& o, int first_id) {
    std::mt19937_64 rng(o.seed);
    auto chance = [&rng](double p) {
        return std::uniform_real_distribution<double>(0, 1)(rng) < p;
    };
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

    // About 2.2 s of wall time an action, outages included.
    const int total = std::max(40, static_cast<int>(o.minutes * 60.0 / 2.2));
    const int visitors = std::clamp(static_cast<int>(total * 0.42), 10, o.people);
    std::vector<int> ids(static_cast<std::size_t>(o.people));
    for (int i = 0; i < o.people; ++i) ids[static_cast<std::size_t>(i)] = first_id + i;
    std::shuffle(ids.begin(), ids.end(), rng);
    ids.resize(static_cast<std::size_t>(visitors));

    Plan plan;
    std::vector<std::pair<int, bool>> moves;  // person, entry
    for (int id : ids) moves.emplace_back(id, true);
    // Comings and goings around midday, some people several times.
    const int extra_pairs = std::max(2, (total - 2 * visitors) / 2);
    std::vector<std::pair<int, bool>> midday;
    for (int k = 0; k < extra_pairs; ++k) {
        const int id = ids[static_cast<std::size_t>(pick(0, visitors / 3))];
        midday.emplace_back(id, false);
        midday.emplace_back(id, true);
    }
    // A person's own moves keep their order; different people's interleave.
    std::map<int, std::vector<bool>> own;
    for (const auto& [id, entry] : midday) own[id].push_back(entry);
    std::vector<int> order;
    for (const auto& [id, list] : own) order.insert(order.end(), list.size(), id);
    std::shuffle(order.begin(), order.end(), rng);
    std::map<int, std::size_t> next;
    for (int id : order) moves.emplace_back(id, own[id][next[id]++]);
    std::vector<int> leaving = ids;
    std::shuffle(leaving.begin(), leaving.end(), rng);
    for (int id : leaving) moves.emplace_back(id, false);

    const int n = static_cast<int>(moves.size());
    for (int i = 0; i < n; ++i) {
        Action a;
        a.person = moves[static_cast<std::size_t>(i)].first;
        a.entry = moves[static_cast<std::size_t>(i)].second;
        const double share = static_cast<double>(i) / n;
        // Manual at the start of the day, automatic for the queues' busiest parts.
        a.auto_mode = (share >= 0.12 && share < 0.45) || share >= 0.62;
        const int m = pick(0, 99);
        a.method = m < 55 ? Method::camera : m < 88 ? Method::reader : Method::cedula;
        a.while_open = a.method == Method::reader && i > 0 && chance(0.2);
        a.left_in_view_ms = a.method == Method::camera && chance(0.15) ? pick(2000, 8000) : 0;
        a.card_seed = rng();
        plan.actions.push_back(a);
    }
    plan.logout_at = n / 2;

    // Outages spread over the day, never in its last tenth (the end is the settling).
    // Five at least, so that even a short day plays every kind once; the server stopped
    // comes second, late enough in the day for the first kill.
    const int outages = std::max(5, static_cast<int>(o.minutes * 0.75));
    const int kills = o.minutes >= 10 ? 2 : 1;
    const FaultType cycle[] = {FaultType::silent, FaultType::stop, FaultType::packets,
                               FaultType::drop, FaultType::stall};
    std::set<int> used;
    for (int k = 0; k < outages; ++k) {
        Fault f;
        int at = (k + 1) * (n * 9 / 10) / (outages + 1) + pick(-2, 2);
        while (used.count(at) || at == plan.logout_at) ++at;
        used.insert(at);
        f.at = std::clamp(at, 1, n - 1);
        f.type = cycle[k % 5];
        f.seconds = o.minutes >= 10 ? pick(5, 15) : pick(3, 6);
        f.stall_ms = pick(1500, 6000);
        // A silent network costs its first person the probe; the others are what it is
        // about, so it lasts for a few of them.
        if (f.type == FaultType::silent || f.type == FaultType::packets)
            f.seconds = o.minutes >= 10 ? pick(25, 45) : pick(15, 25);
        plan.faults.push_back(f);
    }
    // The kills fall in outages that stop the server: records are then held offline.
    for (int k = 0, marked = 0; k < outages && marked < kills; ++k) {
        Fault& f = plan.faults[static_cast<std::size_t>(k)];
        const double share = static_cast<double>(f.at) / n;
        if (f.type == FaultType::stop && share >= (marked == 0 ? 0.2 : 0.6)) {
            f.kill = true;
            f.seconds = std::max(f.seconds, 8);
            ++marked;
        }
    }
    for (int k = 0; k < (o.minutes >= 10 ? 3 : 1); ++k) {
        Fault f;
        f.type = FaultType::expire;
        f.at = (2 * k + 1) * n / 7 + 1;
        plan.faults.push_back(f);
    }
    std::sort(plan.faults.begin(), plan.faults.end(),
              [](const Fault& a, const Fault& b) { return a.at < b.at; });
    return plan;
}

std::string reading_of(int id) { return "Usertbs/Verifydata/" + std::to_string(id); }

// One line per fact, written straight to the file: a kill loses nothing written before it.
class Journal {
public:
    explicit Journal(const fs::path& file)
        : fd_(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {}
    ~Journal() {
        if (fd_ >= 0) ::close(fd_);
    }
    void write(const std::string& line) {
        const std::string text = line + "\n";
        if (fd_ < 0 ||
            ::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            std::fprintf(stderr, "journal write failed\n");
            std::_Exit(4);
        }
        // No sync: a killed process's writes are already the kernel's.
    }

private:
    int fd_;
};

std::vector<std::vector<std::string>> read_journal(const fs::path& file) {
    std::vector<std::vector<std::string>> lines;
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t from = 0;
    // A line cut by a kill has no newline: it never counts.
    for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
        std::istringstream words(text.substr(from, nl - from));
        std::vector<std::string> w;
        for (std::string s; words >> s;) w.push_back(s);
        if (!w.empty()) lines.push_back(std::move(w));
    }
    return lines;
}

// The same clock in every process of the day.
long long monotonic_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- The station run (child process) ----

// A card's frames as a webcam's MJPG stream carries them: compressed, which also keeps
// the program's own memory small beside the station's.
using Frames = std::vector<std::vector<uchar>>;

// What the camera sees: a hand-held sequence at 30 frames a second, its frames played
// forwards and backwards while the card is held, or the bare desk.
class Reel {
public:
    void show(Frames frames, int person) {
        std::lock_guard lock(m_);
        frames_ = std::move(frames);
        person_ = person;
        start_ = std::chrono::steady_clock::now();
    }
    void desk() {
        std::lock_guard lock(m_);
        frames_.clear();
        person_ = 0;
    }
    int person() const {
        std::lock_guard lock(m_);
        return person_;
    }
    // On the capture thread.
    bool read(cv::Mat& out) {
        std::unique_lock lock(m_);
        if (frames_.empty()) {
            if (desk_.empty()) desk_ = degraded::hand_sequence("enter", 7, 1).frames.front();
            out = desk_.clone();
            return true;
        }
        const auto n = static_cast<long>(frames_.size());
        const long t = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start_)
                           .count() /
                       33;
        const long cycle = 2 * n - 2 > 0 ? 2 * n - 2 : 1;
        const long k = t % cycle;
        const std::vector<uchar> jpeg = frames_[static_cast<std::size_t>(k < n ? k : cycle - k)];
        lock.unlock();
        out = cv::imdecode(jpeg, cv::IMREAD_COLOR);
        return !out.empty();
    }

private:
    mutable std::mutex m_;
    Frames frames_;
    cv::Mat desk_;
    int person_ = 0;
    std::chrono::steady_clock::time_point start_;
};

class ReelCamera : public scanner::FrameSource {
public:
    explicit ReelCamera(std::shared_ptr<Reel> reel) : reel_(std::move(reel)) {}
    bool is_opened() const override { return opened_; }
    bool set(int, double) override { return true; }
    bool read(cv::Mat& frame) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
        return opened_ && reel_->read(frame);
    }
    void release() override { opened_ = false; }

private:
    std::shared_ptr<Reel> reel_;
    bool opened_ = true;
};

const char* const kHandKinds[] = {"glare", "blur", "jpeg", "dim", "enter"};

// The frames of `person`'s card held in a hand, as `--draw-card` writes them: each JPEG
// preceded by its length (4 bytes, little-endian).
int draw_card(int person, std::uint64_t seed, const fs::path& file) {
    const char* kind = kHandKinds[seed % 5];
    std::ofstream out(file, std::ios::binary);
    for (const cv::Mat& f : degraded::hand_sequence(kind, seed, 45, reading_of(person)).frames) {
        std::vector<uchar> jpeg;
        cv::imencode(".jpg", f, jpeg, {cv::IMWRITE_JPEG_QUALITY, 92});
        const auto n = static_cast<std::uint32_t>(jpeg.size());
        const char size[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                              static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)};
        out.write(size, 4);
        out.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(n));
    }
    return out.good() ? 0 : 1;
}

// Off the UI thread. The drawing runs in a process of its own: its large buffers would
// otherwise count in the station's memory figures.
Frames card_frames(const std::string& self, const fs::path& dir, int person, std::uint64_t seed) {
    const fs::path file =
        dir / ("card-" + std::to_string(person) + "-" + std::to_string(seed) + ".bin");
    const std::vector<std::string> args{self, "--draw-card", std::to_string(person),
                                        std::to_string(seed), file.string()};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int status = 0;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return {};
    }
    Frames frames;
    std::ifstream in(file, std::ios::binary);
    for (char size[4]; in.read(size, 4);) {
        const std::uint32_t n =
            static_cast<unsigned char>(size[0]) | static_cast<unsigned char>(size[1]) << 8 |
            static_cast<unsigned char>(size[2]) << 16 |
            static_cast<std::uint32_t>(static_cast<unsigned char>(size[3])) << 24;
        std::vector<uchar> jpeg(n);
        if (!in.read(reinterpret_cast<char*>(jpeg.data()), n)) break;
        frames.push_back(std::move(jpeg));
    }
    std::error_code ec;
    fs::remove(file, ec);
    return frames;
}

struct StationArgs {
    Options day;
    fs::path app_dir;
    fs::path journal;
    std::string base_url;
    std::string ca_file;
    int first_id = 0;
    int from = 0;
    int op = 1;
};

class Station {
public:
    Station(const StationArgs& args, Plan plan, std::map<int, std::string> ci_of)
        : args_(args), plan_(std::move(plan)), ci_of_(std::move(ci_of)), journal_(args.journal) {}

    int run();

private:
    bool open_scan_window();
    void set_auto(bool on);
    void do_action(int i);
    void prefetch(int i);
    bool present(int i, int attempt);
    enum class Outcome { ok, failed, none };
    Outcome await(int i, int idle_ms);
    void type_reading(int id);
    void handle_dialog(int i, QDialog* dialog);
    bool close_panel();
    void tidy(int i);
    void report(int i, QWidget* panel);
    int expected_person(int i) const;
    void finish();
    void sample(const char* what);
    static void wait(int ms) { QTest::qWait(ms); }

    StationArgs args_;
    const std::string self_ = fs::canonical("/proc/self/exe").string();
    Plan plan_;
    std::map<int, std::string> ci_of_;
    Journal journal_;
    std::shared_ptr<Reel> reel_ = std::make_shared<Reel>();
    // Never deleted, as in the station itself: detached workers may still hold it.
    api::ApiClient* client_ = nullptr;
    QPointer<QWidget> login_;
    QPointer<ui::ScanWindow> w_;
    int last_action_ = -1;
    std::future<Frames> next_frames_;
    int next_frames_for_ = -1;
    QElapsedTimer clock_;
    // Event-loop lateness: a 20 ms timer notes how late each tick comes.
    QTimer tick_;
    qint64 last_tick_ = 0;
    qint64 worst_ms_ = 0;
    long over_100_ = 0;
    long over_500_ = 0;
    long ticks_ = 0;
    qint64 next_sample_ = 0;
    std::atomic<int> error_tones_{0};
};

int Station::expected_person(int i) const {
    if (i >= 0) return plan_.actions[static_cast<std::size_t>(i)].person;
    return reel_->person();
}

void Station::sample(const char* what) {
    journal_.write(std::string("sample ") + what + " " + std::to_string(clock_.elapsed() / 1000) +
                   " " + std::to_string(rig::vm_rss_kb()) + " " +
                   std::to_string(rig::entries_in("/proc/self/task")) + " " +
                   std::to_string(rig::entries_in("/proc/self/fd")) + " " +
                   std::to_string(monotonic_ms()));
}

bool Station::open_scan_window() {
    const auto find_window = [this] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* w = dynamic_cast<ui::ScanWindow*>(top); w && w->isVisible()) {
                w_ = w;
                return true;
            }
        }
        return false;
    };
    (void)QTest::qWaitFor(
        [&] {
            return find_window() || (login_ && login_->findChild<QLineEdit*>("email") &&
                                     login_->findChild<QLineEdit*>("email")->isVisible());
        },
        20000);
    if (!w_) {
        auto* email = login_ ? login_->findChild<QLineEdit*>("email") : nullptr;
        auto* password = login_ ? login_->findChild<QLineEdit*>("password") : nullptr;
        auto* enter = login_ ? login_->findChild<QPushButton*>("btn") : nullptr;
        if (!email || !password || !enter) return false;
        email->clear();
        QTest::keyClicks(email, QString::fromUtf8(args_.op == 1 ? kOperator1 : kOperator2));
        QTest::keyClicks(password, QString::fromUtf8(args_.op == 1 ? kPassword1 : kPassword2));
        // The server may be down at this moment of the day: the operator tries again.
        for (int attempt = 0; attempt < 30 && !w_; ++attempt) {
            if (enter->isEnabled()) enter->click();
            (void)QTest::qWaitFor(find_window, 3000);
        }
        journal_.write("login " + std::to_string(args_.op) + (w_ ? " ok" : " failed"));
    }
    return w_ != nullptr;
}

void Station::set_auto(bool on) {
    if (!w_ || testing_support::child<QCheckBox>(w_, "auto_check")->isChecked() == on) return;
    // Turning automatic mode on asks first, in a dialog with its own event loop.
    QTimer confirmer;
    confirmer.setInterval(30);
    QObject::connect(&confirmer, &QTimer::timeout, [this, &confirmer] {
        auto* dialog = w_ ? w_->findChild<QDialog*>(QStringLiteral("confirm")) : nullptr;
        if (dialog == nullptr || !dialog->isVisible()) return;
        confirmer.stop();
        dialog->findChild<QPushButton*>(QStringLiteral("confirm_yes"))->click();
    });
    confirmer.start();
    QTimer::singleShot(0, testing_support::child<QCheckBox>(w_, "auto_check"), [this] {
        if (w_) testing_support::child<QCheckBox>(w_, "auto_check")->click();
    });
    if (!QTest::qWaitFor(
            [&] {
                return !w_ ||
                       testing_support::child<QCheckBox>(w_, "auto_check")->isChecked() == on;
            },
            5000)) {
        journal_.write(std::string("mode-not-set ") + (on ? "auto" : "manual"));
    }
    confirmer.stop();
    wait(200);
}

// Keys land wherever the focus is, as a wedge reader's do.
void Station::type_reading(int id) {
    std::mt19937 rng(static_cast<unsigned>(id));
    for (const QChar c : QString::fromStdString(reading_of(id))) {
        QWidget* target = QApplication::focusWidget();
        if (!target) target = QApplication::activeWindow();
        if (!target) target = w_;
        if (!target) return;
        QTest::keyClick(target, c.toLatin1());
        QTest::qWait(static_cast<int>(2 + rng() % 8));
    }
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : w_.data();
    if (target) QTest::keyClick(target, Qt::Key_Return);
}

void Station::report(int i, QWidget* panel) {
    const QString tipo = panel->findChild<QLabel*>(QStringLiteral("ok_tipo"))->text();
    const QString nombre = panel->findChild<QLabel*>(QStringLiteral("ok_nombre"))->text();
    const QString detalle = panel->findChild<QLabel*>(QStringLiteral("ok_detalle"))->text();
    const QString ci = detalle.section(QLatin1Char('\n'), 0, 0).mid(4).trimmed();
    int got = -1;
    for (const auto& [id, c] : ci_of_) {
        if (!ci.isEmpty() && QString::fromStdString(c) == ci) got = id;
    }
    // A person the station knows only from the card's number, offline.
    if (got < 0 && nombre.startsWith(QStringLiteral("Usuario #"))) got = nombre.mid(9).toInt();
    journal_.write("report " + std::to_string(i) + " " + std::to_string(expected_person(i)) + " " +
                   std::to_string(got) + " " +
                   (tipo.startsWith(QStringLiteral("SALIDA")) ? "SALIDA" : "ENTRADA") + " " +
                   (detalle.contains(QStringLiteral("Guardado local")) ? "local" : "online") + " " +
                   std::to_string(monotonic_ms()));
}

bool Station::close_panel() {
    QWidget* panel = w_ ? w_->flow().ok_panel() : nullptr;
    if (!panel) return false;
    // A late answer's panel is still what the operator was shown.
    if (!panel->property("day_seen").toBool()) {
        panel->setProperty("day_seen", true);
        report(last_action_, panel);
    }
    if (auto* ok = panel->findChild<QPushButton*>(QStringLiteral("ok_button"))) ok->click();
    return true;
}

void Station::handle_dialog(int i, QDialog* dialog) {
    bool mine = false;
    if (i >= 0) {
        const QString mark =
            QStringLiteral("ID: %1 ").arg(plan_.actions[static_cast<std::size_t>(i)].person);
        for (auto* label : dialog->findChildren<QLabel*>())
            mine = mine || label->text().contains(mark);
    }
    auto* cancel = dialog->findChild<QPushButton*>(QStringLiteral("modal_cancelar"));
    if (!mine) {
        // A card left in view came round again: the operator cancels it.
        journal_.write("stray-dialog " + std::to_string(i));
        if (cancel) cancel->click();
        return;
    }
    const Action& a = plan_.actions[static_cast<std::size_t>(i)];
    dialog->setProperty("day_handled", true);
    // The next person's reading typed while this dialog is open changes nothing.
    if (static_cast<std::size_t>(i + 1) < plan_.actions.size()) {
        const Action& b = plan_.actions[static_cast<std::size_t>(i + 1)];
        if (b.while_open && !b.auto_mode) {
            type_reading(b.person);
            wait(600);
            bool still = w_ && w_->flow().dialog() == dialog && !w_->flow().ok_panel();
            for (auto* label : dialog->findChildren<QLabel*>())
                still = still && !label->text().contains(QStringLiteral("ID: %1 ").arg(b.person));
            journal_.write(std::string(still ? "open-reading-ignored " : "open-reading-acted ") +
                           std::to_string(i + 1));
        }
    }
    auto* choice = dialog->findChild<QPushButton*>(a.entry ? QStringLiteral("modal_entrada")
                                                           : QStringLiteral("modal_salida"));
    if (!choice || !choice->isEnabled()) {
        journal_.write("choice-disabled " + std::to_string(i));
        if (cancel) cancel->click();
        return;
    }
    wait(150 + static_cast<int>(a.card_seed % 400));
    if (w_ && w_->flow().dialog() == dialog) choice->click();
}

Station::Outcome Station::await(int i, int idle_ms) {
    // Nothing shown after `idle_ms` of an idle station: the reading did not take. A busy
    // station (a stalled server) is waited for, within reason.
    QElapsedTimer t;
    t.start();
    QElapsedTimer idle;
    idle.start();
    bool clicked = false;
    const int tones_before = error_tones_.load();
    while (idle.elapsed() < idle_ms && t.elapsed() < 90000) {
        wait(20);
        if (!w_) return Outcome::failed;
        if (w_->flow().busy() || w_->flow().dialog()) idle.restart();
        if (QWidget* panel = w_->flow().ok_panel();
            panel && !panel->property("day_seen").toBool()) {
            panel->setProperty("day_seen", true);
            report(i, panel);
            return Outcome::ok;
        }
        for (auto* alert : w_->findChildren<QDialog*>(QStringLiteral("alert"))) {
            if (!alert->isVisible() || alert->property("day_seen").toBool()) continue;
            alert->setProperty("day_seen", true);
            const QString text = alert->findChild<QLabel*>(QStringLiteral("alert_message"))->text();
            journal_.write("alert " + std::to_string(i) + " " +
                           text.simplified().left(120).toStdString());
            wait(200);
            if (auto* ok = alert->findChild<QPushButton*>(QStringLiteral("alert_ok"))) ok->click();
            return Outcome::failed;
        }
        if (auto* dialog = qobject_cast<QDialog*>(w_->flow().dialog());
            dialog && dialog->isVisible()) {
            if (!dialog->property("day_handled").toBool()) {
                handle_dialog(i, dialog);
                clicked = dialog->property("day_handled").toBool();
                continue;
            }
            // The choice was refused (its buttons come back): the operator gives up.
            auto* e = dialog->findChild<QPushButton*>(QStringLiteral("modal_entrada"));
            auto* s = dialog->findChild<QPushButton*>(QStringLiteral("modal_salida"));
            if (clicked && e && s && (e->isEnabled() || s->isEnabled())) {
                const auto* result = dialog->findChild<QLabel*>(QStringLiteral("modal_result"));
                journal_.write(
                    "refused " + std::to_string(i) + " " +
                    (result ? result->text().simplified().left(120).toStdString() : std::string()));
                if (auto* cancel =
                        dialog->findChild<QPushButton*>(QStringLiteral("modal_cancelar")))
                    cancel->click();
                return Outcome::failed;
            }
        } else if (error_tones_.load() != tones_before && !w_->flow().busy()) {
            auto* status = w_->findChild<QLabel*>(QStringLiteral("status_label"));
            journal_.write(
                "failed " + std::to_string(i) + " " +
                (status ? status->text().simplified().left(120).toStdString() : std::string()));
            return Outcome::failed;
        }
    }
    return Outcome::none;
}

bool Station::present(int i, int attempt) {
    const Action& a = plan_.actions[static_cast<std::size_t>(i)];
    Method method = a.method;
    // A card that is not read in a few seconds is shown again, then its cédula typed.
    if (method == Method::camera && attempt >= 2) method = Method::cedula;
    if (method == Method::reader && attempt >= 2) method = Method::cedula;
    if (method == Method::cedula) reel_->desk();
    // The person waits from the first try on.
    const auto note_read = [&] {
        if (attempt == 0)
            journal_.write("read " + std::to_string(i) + " " + std::to_string(monotonic_ms()) +
                           (method == Method::camera ? " camera" : " typed"));
    };
    switch (method) {
        case Method::camera: {
            std::future<Frames> frames;
            if (next_frames_for_ == i && attempt == 0 && next_frames_.valid()) {
                frames = std::move(next_frames_);
            } else {
                frames = std::async(std::launch::async, card_frames, self_, args_.app_dir, a.person,
                                    a.card_seed + static_cast<std::uint64_t>(attempt) * 7919);
            }
            // The loop goes on while the frames are drawn, as it would while a person finds
            // the card.
            while (frames.wait_for(std::chrono::seconds(0)) != std::future_status::ready) wait(20);
            note_read();
            reel_->show(frames.get(), a.person);
            return true;
        }
        case Method::reader:
            note_read();
            type_reading(a.person);
            return true;
        case Method::cedula: {
            if (!w_) return false;
            testing_support::child<QLineEdit>(w_, "ci_entry")->clear();
            note_read();
            QTest::keyClicks(testing_support::child<QLineEdit>(w_, "ci_entry"),
                             QString::fromStdString(ci_of_[a.person]));
            QTest::keyClick(testing_support::child<QLineEdit>(w_, "ci_entry"), Qt::Key_Return);
            return true;
        }
    }
    return false;
}

// Between people: the panel closed, stray dialogs cancelled, and the station idle (a
// stalled server may still be answering the previous person).
void Station::tidy(int i) {
    for (int k = 0; k < 900 && w_; ++k) {
        bool busy = false;
        if (close_panel()) busy = true;
        if (auto* dialog = qobject_cast<QDialog*>(w_->flow().dialog());
            dialog && dialog->isVisible()) {
            if (auto* cancel = dialog->findChild<QPushButton*>(QStringLiteral("modal_cancelar")))
                cancel->click();
            journal_.write("stray-dialog " + std::to_string(i));
            busy = true;
        }
        for (auto* alert : w_->findChildren<QDialog*>(QStringLiteral("alert"))) {
            if (!alert->isVisible()) continue;
            if (!alert->property("day_seen").toBool()) {
                alert->setProperty("day_seen", true);
                journal_.write("alert " + std::to_string(i) + " (late)");
            }
            if (auto* ok = alert->findChild<QPushButton*>(QStringLiteral("alert_ok"))) ok->click();
            busy = true;
        }
        if (!busy && !w_->flow().busy()) return;
        wait(100);
    }
}

// The frames of the next camera action after `i` are drawn while `i` runs (once `i` has
// taken its own: replacing a future of std::async waits for its thread).
void Station::prefetch(int i) {
    for (int k = i + 1; k < static_cast<int>(plan_.actions.size()); ++k) {
        const Action& b = plan_.actions[static_cast<std::size_t>(k)];
        if (b.method != Method::camera) continue;
        if (next_frames_for_ != k) {
            next_frames_for_ = k;
            next_frames_ = std::async(std::launch::async, card_frames, self_, args_.app_dir,
                                      b.person, b.card_seed);
        }
        return;
    }
}

void Station::do_action(int i) {
    const Action& a = plan_.actions[static_cast<std::size_t>(i)];
    journal_.write("begin " + std::to_string(i) + " " + std::to_string(monotonic_ms()));
    if (a.while_open && a.auto_mode && w_ && w_->flow().ok_panel() &&
        testing_support::child<QCheckBox>(w_, "auto_check")->isChecked()) {
        // Typed over the previous person's panel: the station must not act on it.
        type_reading(a.person);
        const Outcome o = await(i, 700);
        journal_.write(
            std::string(o == Outcome::none ? "open-reading-ignored " : "open-reading-acted ") +
            std::to_string(i));
        if (o != Outcome::none) {
            journal_.write("end " + std::to_string(i) + " early");
            return;
        }
    }
    tidy(last_action_);
    set_auto(a.auto_mode);
    last_action_ = i;
    Outcome outcome = Outcome::none;
    for (int attempt = 0; attempt < 3 && outcome == Outcome::none && w_; ++attempt) {
        if (!present(i, attempt)) break;
        if (attempt == 0) prefetch(i);
        outcome = await(i, a.method == Method::camera && attempt < 2 ? 6000 : 3000);
        if (outcome == Outcome::none)
            journal_.write("unread " + std::to_string(i) + " " + std::to_string(attempt));
    }
    if (outcome == Outcome::ok && a.left_in_view_ms > 0 && reel_->person() == a.person) {
        close_panel();
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < a.left_in_view_ms && w_) {
            const Outcome again = await(-1, 200);
            if (again == Outcome::ok) close_panel();
        }
    }
    reel_->desk();
    // Whoever is next in an automatic queue may type over this panel; otherwise the
    // operator closes it when it has been read.
    const bool next_types_over = static_cast<std::size_t>(i + 1) < plan_.actions.size() &&
                                 plan_.actions[static_cast<std::size_t>(i + 1)].while_open &&
                                 plan_.actions[static_cast<std::size_t>(i + 1)].auto_mode;
    if (outcome == Outcome::ok && !next_types_over) {
        wait(150 + static_cast<int>(a.card_seed % 300));
        close_panel();
    }
    journal_.write("end " + std::to_string(i) + " " +
                   (outcome == Outcome::ok       ? "ok"
                    : outcome == Outcome::failed ? "failed"
                                                 : "none") +
                   " " + std::to_string(monotonic_ms()));
}

void Station::finish() {
    // The server is whole again: the operator synchronises until nothing is pending (or
    // what is left will not go), then logs out.
    tidy(-1);
    long pending = -1;
    for (int k = 0; k < 40 && w_; ++k) {
        pending = static_cast<long>(storage::get_pendientes_count());
        if (pending == 0) break;
        if (k % 5 == 0) {
            QTimer::singleShot(0, w_, [this] {
                if (auto* b =
                        w_ ? w_->findChild<QPushButton*>(QStringLiteral("sync_button")) : nullptr)
                    b->click();
            });
        }
        wait(1500);
        tidy(-1);
    }
    journal_.write("finished " + std::to_string(pending));
}

int Station::run() {
    clock_.start();
    sound::set_tone_observer([this](int freq, int) {
        if (freq == kErrorTone) ++error_tones_;
    });
    struct Unobserve {
        ~Unobserve() { sound::set_tone_observer({}); }
    } unobserve;
    tick_.setTimerType(Qt::PreciseTimer);
    tick_.setInterval(20);
    QObject::connect(&tick_, &QTimer::timeout, [this] {
        const qint64 now = clock_.elapsed();
        if (last_tick_ > 0) {
            const qint64 late = now - last_tick_ - 20;
            worst_ms_ = std::max(worst_ms_, late);
            if (late > 200)
                journal_.write("stall " + std::to_string(late) + " " +
                               std::to_string(monotonic_ms()));
            if (late > 100) ++over_100_;
            if (late > 500) ++over_500_;
            ++ticks_;
        }
        last_tick_ = now;
        if (now >= next_sample_) {
            next_sample_ = now + 5000;
            journal_.write("lat " + std::to_string(worst_ms_) + " " + std::to_string(over_100_) +
                           " " + std::to_string(over_500_) + " " + std::to_string(ticks_));
            if (now / 60000 != (now - 5000) / 60000) sample("minute");
        }
    });

    api::ClientOptions options;
    options.base_url = args_.base_url;
    options.ca_file = args_.ca_file;
    client_ = new api::ApiClient(options);
    QApplication::setQuitOnLastWindowClosed(false);
    ui::ScanWindowOptions window_options;
    window_options.camera.open_source =
        [reel = reel_](int index) -> std::unique_ptr<scanner::FrameSource> {
        if (index == 0) return std::make_unique<ReelCamera>(reel);
        return rig::real_capture_module();
    };
    auto* login = new ui::LoginWindow(*client_, nullptr, window_options);
    login->setAttribute(Qt::WA_DeleteOnClose);
    login_ = login;
    login->show();
    journal_.write("run " + std::to_string(::getpid()) + " " + std::to_string(args_.op));
    if (!open_scan_window()) {
        journal_.write("no-scan-window");
        return 3;
    }
    tick_.start();
    sample("start");
    wait(1500);
    const int n = static_cast<int>(plan_.actions.size());
    for (int i = args_.from; i < n && w_; ++i) {
        if (i == plan_.logout_at && args_.op == 1) {
            tidy(i);
            journal_.write("logout " + std::to_string(i));
            w_->findChild<QPushButton*>(QStringLiteral("logout_button"))->click();
            if (!QTest::qWaitFor([this] { return !login_; }, 15000)) journal_.write("logout-stuck");
            client_->close();
            return 0;
        }
        do_action(i);
    }
    journal_.write("actions-done");
    finish();
    sample("end");
    journal_.write("lat " + std::to_string(worst_ms_) + " " + std::to_string(over_100_) + " " +
                   std::to_string(over_500_) + " " + std::to_string(ticks_));
    if (w_) w_->findChild<QPushButton*>(QStringLiteral("logout_button"))->click();
    if (!QTest::qWaitFor([this] { return !login_; }, 15000)) journal_.write("logout-stuck");
    client_->close();
    journal_.write("exit");
    return 0;
}

}  // namespace

namespace {

// ---- The desk's clock, faults and checks (parent process) ----

struct Report {
    int action;
    int expected;
    int got;
    bool entry;
    bool local;
};

std::map<int, std::string> read_people(const fs::path& file) {
    std::map<int, std::string> ci_of;
    std::ifstream in(file);
    int id = 0;
    std::string ci;
    while (in >> id >> ci) ci_of[id] = ci;
    return ci_of;
}

// Rows of the server's database: (person, has exit), read straight from its file.
std::vector<std::pair<int, bool>> server_rows(const fs::path& db_file, int first_id) {
    std::vector<std::pair<int, bool>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open the server's database");
    }
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(
        db, "SELECT id_user, fecha_salida IS NOT NULL FROM asistencias WHERE id_user >= ?", -1, &q,
        nullptr);
    sqlite3_bind_int(q, 1, first_id);
    while (sqlite3_step(q) == SQLITE_ROW)
        rows.emplace_back(sqlite3_column_int(q, 0), sqlite3_column_int(q, 1) != 0);
    sqlite3_finalize(q);
    sqlite3_close(db);
    return rows;
}

std::map<int, std::string> people_of_server(const fs::path& db_file, int first_id) {
    std::map<int, std::string> ci_of;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open the server's database");
    }
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, ci FROM usuarios WHERE id >= ?", -1, &q, nullptr);
    sqlite3_bind_int(q, 1, first_id);
    while (sqlite3_step(q) == SQLITE_ROW) {
        ci_of[sqlite3_column_int(q, 0)] = reinterpret_cast<const char*>(sqlite3_column_text(q, 1));
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    return ci_of;
}

class Desk {
public:
    Desk(Options o, std::string self) : o_(o), self_(std::move(self)) {}
    int run();

private:
    void start_server();
    void spawn(int from, int op);
    void begin_fault(const Fault& f);
    void end_fault();
    // The kind played for a planned one: without a private network, packets cannot be
    // dropped and the server is made silent instead.
    FaultType played(FaultType planned) const {
        return planned == FaultType::packets && !devtest::in_private_network() ? FaultType::silent
                                                                               : planned;
    }
    void kill_station();
    double now() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    }
    int check();

    Options o_;
    std::string self_;
    fs::path app_dir_;
    fs::path journal_;
    fs::path server_data_;
    int port_ = 0;
    std::unique_ptr<devtest::ServerProcess> server_;
    std::unique_ptr<devtest::Http> http_;
    int first_id_ = 0;
    Plan plan_;
    pid_t child_ = -1;
    int op_ = 1;
    std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
    std::mt19937_64 rng_;

    std::optional<Fault> active_;
    std::unique_ptr<devtest::DroppedPort> dropped_;
    std::vector<day_outage::Window> windows_;
    double active_since_ = 0;
    double active_until_ = 0;
    std::size_t lines_at_fault_ = 0;
    double kill_at_ = -1;
    std::set<int> cut_by_kill_;  // actions in flight when the station was killed
    int kills_ = 0;
    int runs_ = 0;
    int crashes_ = 0;
    int outages_ = 0;
    std::vector<std::string> failures_;
};

void Desk::start_server() {
    for (int attempt = 0;; ++attempt) {
        try {
            server_ = std::make_unique<devtest::ServerProcess>(
                std::vector<std::string>{"--test-mode", "--port", std::to_string(port_)},
                server_data_);
            return;
        } catch (const std::exception& e) {
            // The port may still be held for a moment by the process that just stopped.
            if (attempt == 20) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
}

void Desk::spawn(int from, int op) {
    op_ = op;
    ++runs_;
    const std::vector<std::string> args{
        self_,
        "--station-run",
        app_dir_.string(),
        journal_.string(),
        server_ ? server_->base_url() : "https://127.0.0.1:" + std::to_string(port_) + "/",
        (server_data_ / "ca.pem").string(),
        std::to_string(first_id_),
        std::to_string(from),
        std::to_string(op),
        std::to_string(o_.seed),
        std::to_string(o_.minutes),
        std::to_string(o_.people)};
    child_ = ::fork();
    if (child_ == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(self_.c_str(), argv.data());
        std::_Exit(127);
    }
}

void Desk::begin_fault(const Fault& planned) {
    Fault f = planned;
    f.type = played(planned.type);
    // Setting some faults takes a while (stopping the server): the outage counts from
    // the first moment it may be felt.
    const long long from_ms = monotonic_ms();
    try {
        switch (f.type) {
            case FaultType::stop:
                server_.reset();
                break;
            case FaultType::drop:
                http_->post("_test/faults", {}, nlohmann::json{{"drop", true}}.dump());
                break;
            case FaultType::stall:
                http_->post("_test/faults", {},
                            nlohmann::json{{"delayMs", f.stall_ms}, {"delayPath", "/api/"}}.dump());
                break;
            case FaultType::silent:
                http_->post("_test/faults", {}, nlohmann::json{{"silent", true}}.dump());
                break;
            case FaultType::packets:
                dropped_ = std::make_unique<devtest::DroppedPort>(port_);
                if (!dropped_->active())
                    failures_.push_back("packets not dropped: " + dropped_->error());
                break;
            case FaultType::expire:
                http_->post("_test/expire-tokens", {},
                            nlohmann::json{{"refreshable", true}}.dump());
                return;
        }
    } catch (const std::exception& e) {
        failures_.push_back(std::string("fault not set: ") + e.what());
    }
    ++outages_;
    active_ = f;
    windows_.push_back({f.type, from_ms, -1});
    active_since_ = now();
    active_until_ = now() + f.seconds;
    lines_at_fault_ = read_journal(journal_).size();
    kill_at_ = -1;
}

void Desk::end_fault() {
    if (!active_) return;
    if (active_->type == FaultType::stop) {
        start_server();
    } else if (active_->type == FaultType::packets) {
        dropped_.reset();
    } else {
        http_->post("_test/reset");
    }
    // The server answers again from here on.
    if (!windows_.empty() && windows_.back().to_ms < 0) windows_.back().to_ms = monotonic_ms();
    active_.reset();
}

void Desk::kill_station() {
    ::kill(child_, SIGKILL);
    int status = 0;
    ::waitpid(child_, &status, 0);
    child_ = -1;
    ++kills_;
    int begun = -1;
    bool ended = true;
    for (const auto& l : read_journal(journal_)) {
        if (l[0] == "begin") begun = std::stoi(l[1]), ended = false;
        if (l[0] == "end") ended = true;
    }
    if (!ended) cut_by_kill_.insert(begun);
    std::printf("%7.1f s  station killed during action %d%s\n", now(), begun,
                ended ? "" : " (in flight)");
    std::fflush(stdout);
    spawn(begun + 1, op_);
}

int Desk::run() {
    rng_.seed(o_.seed * 7 + 3);
    app_dir_ = testing_support::make_temp_dir("station-day");
    config::init_paths_for_tests(app_dir_);
    fs::create_directories(config::DATA_DIR);
    journal_ = app_dir_ / "journal.txt";

    server_ = std::make_unique<devtest::ServerProcess>(std::vector<std::string>{"--test-mode"});
    server_->keep_data();
    port_ = server_->port();
    server_data_ = server_->data_dir();
    http_ = std::make_unique<devtest::Http>(server_->base_url(), server_->ca_file().string());
    const devtest::Reply added =
        http_->post("_test/people", {}, nlohmann::json{{"count", o_.people}}.dump());
    const devtest::Reply op2 = http_->post("_test/operators", {},
                                           nlohmann::json{{"email", kOperator2},
                                                          {"password", kPassword2},
                                                          {"fullname", "Rocío"},
                                                          {"surnames", "Andrade Luna"}}
                                               .dump());
    if (added.status != 200 || op2.status != 200) {
        std::fprintf(stderr, "could not seed the server: %s %s\n", added.body.c_str(),
                     op2.body.c_str());
        return 2;
    }
    first_id_ = added.json().at("first").get<int>();
    {
        std::ofstream people(app_dir_ / "people.tsv");
        for (const auto& [id, ci] : people_of_server(server_->db_file(), first_id_))
            people << id << ' ' << ci << '\n';
    }
    plan_ = make_plan(o_, first_id_);
    std::printf(
        "day: seed %llu, %zu actions for %d people seeded, %zu faults, logout before action %d\n",
        static_cast<unsigned long long>(o_.seed), plan_.actions.size(), o_.people,
        plan_.faults.size(), plan_.logout_at);
    std::fflush(stdout);

    spawn(0, 1);
    std::size_t next_fault = 0;
    bool done = false;
    const double give_up = o_.minutes * 60.0 * 3 + 300;
    while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (now() > give_up) {
            failures_.push_back("the day did not end in time");
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
            break;
        }
        const auto lines = read_journal(journal_);
        int begun = -1;
        for (const auto& l : lines) {
            if (l[0] == "begin") begun = std::stoi(l[1]);
        }
        // Faults start with the action they are planned for, and end on the clock.
        if (active_ && now() >= active_until_) end_fault();
        if (!active_ && next_fault < plan_.faults.size() && begun >= plan_.faults[next_fault].at) {
            const Fault f = plan_.faults[next_fault++];
            std::printf("%7.1f s  action %d: %s %d s\n", now(), begun,
                        day_outage::describe(played(f.type)),
                        f.type == FaultType::expire ? 0 : f.seconds);
            std::fflush(stdout);
            begin_fault(f);
        }
        // The kill waits until the station holds a registration offline, the outage
        // lasting as long as that takes (within reason).
        if (active_ && active_->kill && kill_at_ < 0) {
            if (now() < active_since_ + 120) active_until_ = std::max(active_until_, now() + 1);
            for (std::size_t k = lines_at_fault_; k < lines.size(); ++k) {
                if (lines[k][0] == "report" && lines[k].size() > 5 && lines[k][5] == "local") {
                    kill_at_ = now() + std::uniform_real_distribution<double>(0.1, 1.5)(rng_);
                    active_until_ = std::max(active_until_, kill_at_ + 4.0);
                    break;
                }
            }
        }
        if (active_ && active_->kill && kill_at_ > 0 && now() >= kill_at_) {
            active_->kill = false;
            kill_station();
            continue;
        }
        int status = 0;
        if (child_ > 0 && ::waitpid(child_, &status, WNOHANG) == child_) {
            child_ = -1;
            std::string last_event;
            for (const auto& l : read_journal(journal_)) {
                if (l[0] == "logout" || l[0] == "exit" || l[0] == "run") last_event = l[0];
            }
            if (last_event == "exit") {
                done = true;
            } else if (last_event == "logout") {
                std::printf("%7.1f s  first operator logged out; the second logs in\n", now());
                std::fflush(stdout);
                spawn(plan_.logout_at, 2);
            } else {
                ++crashes_;
                failures_.push_back("station run ended without finishing, status " +
                                    std::to_string(status));
                if (crashes_ > 3) break;
                spawn(begun + 1, op_);
            }
        }
    }
    if (active_) end_fault();
    server_->stop();
    int planned_kills = 0;
    for (const Fault& f : plan_.faults) planned_kills += f.kill ? 1 : 0;
    if (kills_ < planned_kills) {
        failures_.push_back("the station was killed " + std::to_string(kills_) + " times of " +
                            std::to_string(planned_kills) +
                            ": no registration was held offline in time");
    }
    return check();
}

int Desk::check() {
    const auto lines = read_journal(journal_);
    std::vector<Report> reports;
    long worst = 0, over100 = 0, over500 = 0;
    long over100_run = 0, over500_run = 0;
    int alerts = 0, ignored = 0, acted = 0, unread = 0, refused = 0, strays = 0;
    long finished_pending = -1;
    struct Sample {
        std::string what;
        long t, rss, threads, fds;
        long long at;
    };
    std::vector<Sample> samples;
    std::map<int, long long> begun_at;
    std::vector<long long> durations;
    std::map<int, std::pair<long long, bool>> read_at;  // time, by camera
    std::map<int, day_outage::PersonTime> shown;
    for (const auto& l : lines) {
        if (l[0] == "begin" && l.size() >= 3) {
            begun_at[std::stoi(l[1])] = std::stoll(l[2]);
        } else if (l[0] == "end" && l.size() >= 4 && begun_at.count(std::stoi(l[1]))) {
            durations.push_back(std::stoll(l[3]) - begun_at[std::stoi(l[1])]);
            const int action = std::stoi(l[1]);
            if (l[2] != "ok" && read_at.count(action) && !shown.count(action)) {
                day_outage::PersonTime p{action, read_at[action].first, std::stoll(l[3]), false,
                                         read_at[action].second};
                p.failed = true;
                shown[action] = p;
            }
        } else if (l[0] == "run") {
            over100 += over100_run;
            over500 += over500_run;
            over100_run = over500_run = 0;
        } else if (l[0] == "read" && l.size() >= 3) {
            read_at.emplace(std::stoi(l[1]),
                            std::make_pair(std::stoll(l[2]), l.size() >= 4 && l[3] == "camera"));
        } else if (l[0] == "report" && l.size() >= 6) {
            reports.push_back({std::stoi(l[1]), std::stoi(l[2]), std::stoi(l[3]), l[4] == "ENTRADA",
                               l[5] == "local"});
            const int action = std::stoi(l[1]);
            if (l.size() >= 7 && action >= 0 && read_at.count(action) && !shown.count(action)) {
                shown[action] = {action, read_at[action].first, std::stoll(l[6]), l[5] == "local",
                                 read_at[action].second};
            }
        } else if (l[0] == "lat" && l.size() >= 4) {
            worst = std::max(worst, std::stol(l[1]));
            over100_run = std::stol(l[2]);
            over500_run = std::stol(l[3]);
        } else if (l[0] == "alert") {
            ++alerts;
        } else if (l[0] == "open-reading-ignored") {
            ++ignored;
        } else if (l[0] == "open-reading-acted") {
            ++acted;
        } else if (l[0] == "unread") {
            ++unread;
        } else if (l[0] == "refused") {
            ++refused;
        } else if (l[0] == "stray-dialog") {
            ++strays;
        } else if (l[0] == "finished" && l.size() >= 2) {
            finished_pending = std::stol(l[1]);
        } else if (l[0] == "sample" && l.size() >= 7) {
            samples.push_back({l[1], std::stol(l[2]), std::stol(l[3]), std::stol(l[4]),
                               std::stol(l[5]), std::stoll(l[6])});
        }
    }
    over100 += over100_run;
    over500 += over500_run;

    // Per person: reported, on the server, still pending; entries and exits apart.
    struct Count {
        int reported[2] = {0, 0};
        int server[2] = {0, 0};
        int pending[2] = {0, 0};
    };
    std::map<int, Count> by;
    int wrong = 0, local = 0;
    for (const Report& r : reports) {
        if (r.got != r.expected) {
            ++wrong;
            std::printf("wrong person: action %d showed %d, the station registered %d\n", r.action,
                        r.expected, r.got);
        }
        if (r.local) ++local;
        by[r.got].reported[r.entry ? 0 : 1]++;
    }
    for (const auto& [id, has_exit] : server_rows(server_data_ / "asistencia.db", first_id_)) {
        by[id].server[0]++;
        if (has_exit) by[id].server[1]++;
    }
    int pending_left = 0;
    std::map<std::string, int> pending_errors;
    for (const Json& p : storage::get_pendientes()) {
        const int id = p.value("idUser", 0);
        by[id].pending[p.value("tipo", std::string()) == "ENTRADA" ? 0 : 1]++;
        ++pending_left;
        const auto error = p.find("error");
        pending_errors[error != p.end() && error->is_string() ? error->get<std::string>()
                                                              : "(not sent yet)"]++;
    }
    std::set<int> cut_people;
    for (int a : cut_by_kill_) {
        if (a >= 0 && a < static_cast<int>(plan_.actions.size()))
            cut_people.insert(plan_.actions[static_cast<std::size_t>(a)].person);
    }
    int lost = 0, doubled = 0, unreported = 0, cut = 0;
    for (const auto& [id, c] : by) {
        int allowance = cut_people.count(id) ? 1 : 0;
        for (int k = 0; k < 2; ++k) {
            const int have = c.server[k] + c.pending[k];
            const int want = c.reported[k];
            if (have < want) {
                lost += want - have;
                std::printf("lost: person %d %s reported %d, server %d, pending %d\n", id,
                            k ? "SALIDA" : "ENTRADA", want, c.server[k], c.pending[k]);
            } else if (have > want) {
                int extra = have - want;
                const int excused = std::min(extra, allowance);
                allowance -= excused;
                cut += excused;
                extra -= excused;
                if (extra == 0) continue;
                (want > 0 ? doubled : unreported) += extra;
                std::printf("%s: person %d %s reported %d, server %d, pending %d\n",
                            want > 0 ? "doubled" : "unreported", id, k ? "SALIDA" : "ENTRADA", want,
                            c.server[k], c.pending[k]);
            }
        }
    }

    long error_log_entries = 0;
    {
        std::ifstream in(config::DATA_DIR / "error.log");
        for (std::string line; std::getline(in, line);) {
            if (line.size() > 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                line[4] == '-')
                ++error_log_entries;
        }
    }

    const auto mib = [](long kb) { return static_cast<double>(kb) / 1024.0; };
    std::printf("\n%-46s %s\n", "check", "result");
    std::printf("%-46s %zu (%d held offline first)\n", "registrations reported to the operator",
                reports.size(), local);
    std::printf("%-46s %zu\n", "actions planned", plan_.actions.size());
    std::printf("%-46s %d lost, %d doubled\n", "reported: on the server once, or pending", lost,
                doubled);
    std::printf("%-46s %d\n", "on the server, never reported", unreported);
    std::printf("%-46s %d (actions in flight at a kill: %zu)\n", "cut off by a kill (allowed)", cut,
                cut_by_kill_.size());
    std::printf("%-46s %d\n", "registered for another person", wrong);
    std::printf("%-46s %d left (%ld when the operator stopped syncing)\n",
                "pending in the station at the end", pending_left, finished_pending);
    for (const auto& [error, n] : pending_errors)
        std::printf("    %d pending: %s\n", n, error.c_str());
    std::printf("%-46s %d ignored, %d acted on\n", "readings over an open panel or dialog", ignored,
                acted);
    std::printf("%-46s %d alerts, %d refused in the dialog, %d unread tries, %d stray dialogs\n",
                "failures shown", alerts, refused, unread, strays);
    std::printf("%-46s %d stations runs, %d kills, %d crashes, %d outages\n", "station runs", runs_,
                kills_, crashes_, outages_);
    std::printf("%-46s %ld ms (ticks over 100 ms: %ld, over 500 ms: %ld)\n",
                "longest event-loop stall", worst, over100, over500);
    if (!samples.empty()) {
        const Sample& first = samples.front();
        const Sample& last = samples.back();
        // The station's own process (the harness is this one, the parent), every run of it
        // on the day's clock.
        rig::MemoryTrack memory;
        for (const Sample& s : samples)
            memory.add(static_cast<double>(s.at - first.at) / 1000.0, s.rss);
        memory.print("station memory");
        long max_rss = 0, max_threads = 0, max_fds = 0;
        for (const Sample& s : samples) {
            max_rss = std::max(max_rss, s.rss);
            max_threads = std::max(max_threads, s.threads);
            max_fds = std::max(max_fds, s.fds);
        }
        std::printf("%-46s %.1f MiB, %ld threads, %ld descriptors\n", "highest of any run",
                    mib(max_rss), max_threads, max_fds);
        std::printf("%-46s %ld / %ld threads, %ld / %ld descriptors\n", "first and last sample",
                    first.threads, last.threads, first.fds, last.fds);
    }
    if (!durations.empty()) {
        std::sort(durations.begin(), durations.end());
        const auto at = [&](double q) {
            return durations[static_cast<std::size_t>(q *
                                                      static_cast<double>(durations.size() - 1))];
        };
        std::printf("%-46s %lld / %lld / %lld ms\n", "time per person: median / 95th / longest",
                    at(0.5), at(0.95), durations.back());
    }
    {
        std::vector<day_outage::PersonTime> people;
        for (const auto& [action, p] : shown) people.push_back(p);
        for (const std::string& line : day_outage::person_time_lines(windows_, people))
            std::printf("%s\n", line.c_str());
    }
    std::printf("%-46s %ld\n", "entries in error.log", error_log_entries);
    for (const std::string& f : failures_) std::printf("failure: %s\n", f.c_str());
    const bool ok = lost == 0 && doubled == 0 && wrong == 0 && unreported == 0 && acted == 0 &&
                    crashes_ == 0 && failures_.empty() && finished_pending >= 0 && !reports.empty();
    std::printf("lost %d doubled %d wrong %d unreported %d longest_stall_ms %ld\n", lost, doubled,
                wrong, unreported, worst);
    std::fflush(stdout);
    if (ok && !o_.keep) {
        std::error_code ec;
        fs::remove_all(app_dir_, ec);
        fs::remove_all(server_data_.parent_path(), ec);
    } else {
        std::printf("kept for reading: %s and %s\n", app_dir_.c_str(), server_data_.c_str());
    }
    return ok ? 0 : 1;
}

int usage() {
    std::fprintf(stderr, "usage: day [--seed N] [--minutes M] [--people P]\n");
    return 2;
}

int station_main(int argc, char** argv) {
    if (argc != 12) return usage();
    StationArgs a;
    a.app_dir = argv[2];
    a.journal = argv[3];
    a.base_url = argv[4];
    a.ca_file = argv[5];
    a.first_id = std::atoi(argv[6]);
    a.from = std::atoi(argv[7]);
    a.op = std::atoi(argv[8]);
    a.day.seed = std::strtoull(argv[9], nullptr, 10);
    a.day.minutes = std::atof(argv[10]);
    a.day.people = std::atoi(argv[11]);
    // As the station's own start does.
    platform::limit_allocator_arenas(config::MALLOC_ARENAS);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    config::init_paths_for_tests(a.app_dir);
    ui::log_toolkit_failures();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QUIRA Asistencia"));
    ui::prepare_toolkit();
    if (!ui::claim_station()) return 5;
    Station station(a, make_plan(a.day, a.first_id), read_people(a.app_dir / "people.tsv"));
    return station.run();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--station-run") return station_main(argc, argv);
    if (argc == 5 && std::string(argv[1]) == "--draw-card") {
        return draw_card(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10), argv[4]);
    }
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--keep") {
            o.keep = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const char* value = argv[++i];
        if (arg == "--seed") {
            o.seed = std::strtoull(value, nullptr, 10);
        } else if (arg == "--minutes") {
            o.minutes = std::atof(value);
        } else if (arg == "--people") {
            o.people = std::atoi(value);
        } else {
            return usage();
        }
    }
    if (o.minutes <= 0 || o.people < 10) return usage();
    // Before any thread: the server and the station runs share the day's own network.
    const std::string no_network = devtest::enter_private_network();
    if (!no_network.empty())
        std::printf("note: %s; the outages that drop packets play a silent server instead\n",
                    no_network.c_str());
    // The child runs this same file; a relative argv[0] may not survive a chdir.
    const std::string self = fs::canonical("/proc/self/exe").string();
    return Desk(o, self).run();
}
