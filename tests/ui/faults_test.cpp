// The station against a misbehaving development server (its --test-mode switches), driven
// through the real scan window on the offscreen platform: the list answered with 500, a
// registration whose connections are dropped, a look-up that stalls past the request
// time-out, a token the server lets lapse, and an offline registration that cannot be
// stored. Each ends with the server's own records: nothing lost, nothing twice.

#include <sys/resource.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "api/client.h"
#include "common/temp_data_dir.h"
#include "config.h"
#include "http.h"
#include "server_process.h"
#include "services/sound.h"
#include "station_fixture.h"
#include "storage/storage.h"
#include "ui/app.h"
#include "ui/registros_panel.h"
#include "ui/scan_window.h"
#include "widget_lookup.h"

using Json = support::Json;
namespace fs = std::filesystem;

namespace {

const char* const kOperator = "operador@instituto.example";
const char* const kPassword = "Asistencia-Demo-2026";
const QString kCargando = QStringLiteral("Cargando registros...");
const QString kLocal = QStringLiteral("Guardado local");
using station_test::kErrorTone;
using station_test::kSuccessSecond;
using station_test::Tones;

// No camera opens: these faults are about the server and the disk.
scanner::CameraScannerOptions no_camera() {
    class Closed : public scanner::FrameSource {
    public:
        bool is_opened() const override { return false; }
        bool set(int, double) override { return false; }
        bool read(cv::Mat&) override { return false; }
        void release() override {}
    };
    scanner::CameraScannerOptions o;
    o.sleep = [](double ms) { scanner::sleep_ms(std::min(ms, 20.0)); };
    o.open_source = [](int) -> std::unique_ptr<scanner::FrameSource> {
        return std::make_unique<Closed>();
    };
    return o;
}

QString label_text(QWidget* parent, const char* name) {
    auto* l = parent ? parent->findChild<QLabel*>(QLatin1String(name)) : nullptr;
    return l ? l->text() : QStringLiteral("<missing %1>").arg(QLatin1String(name));
}

QPushButton* button(QWidget* parent, const char* name) {
    return parent ? parent->findChild<QPushButton*>(QLatin1String(name)) : nullptr;
}

QColor color_of(QLabel* label) {
    label->ensurePolished();
    return label->palette().color(QPalette::WindowText);
}
QColor hex(std::string_view h) {
    return QColor(QString::fromUtf8(h.data(), static_cast<qsizetype>(h.size())));
}

// Answers the automatic-mode confirmation from inside its nested loop.
void confirm_automatic(ui::ScanWindow* w) {
    auto* timer = new QTimer(w);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [w, timer] {
        auto* dialog = w->findChild<QDialog*>(QStringLiteral("confirm"));
        if (dialog == nullptr || !dialog->isVisible()) return;
        timer->stop();
        timer->deleteLater();
        button(dialog, "confirm_yes")->click();
    });
    timer->start();
    testing_support::child<QCheckBox>(w, "auto_check")->click();
}

void type_reading(ui::ScanWindow* w, int id) {
    QTest::keyClicks(testing_support::child<QLineEdit>(w, "hid_entry"),
                     QStringLiteral("Usertbs/Verifydata/%1").arg(id));
    QTest::keyClick(testing_support::child<QLineEdit>(w, "hid_entry"), Qt::Key_Return);
}

QString display_name(const Json& user) {
    return QString::fromStdString(user.value("fullname", std::string()) + " " +
                                  user.value("surnames", std::string()))
        .trimmed();
}

std::vector<std::string> local_ids(const Json& pendientes) {
    std::vector<std::string> out;
    for (const Json& p : pendientes) out.push_back(p.value("localId", std::string()));
    return out;
}

// Leftovers of an interrupted save next to the store.
std::vector<std::string> temp_files(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.find(".tmp-") != std::string::npos) out.push_back(name);
    }
    return out;
}

}  // namespace

class FaultsTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<devtest::ServerProcess> server_;
    std::unique_ptr<devtest::Http> http_;
    fs::path app_dir_;
    Tones tones_;
    api::ApiClient* client_ = nullptr;
    QPointer<QWidget> master_;
    QPointer<ui::ScanWindow> w_;
    std::shared_ptr<std::atomic<double>> now_ = std::make_shared<std::atomic<double>>(1.0e6);

    api::ClientOptions server_options() const {
        api::ClientOptions o;
        o.base_url = server_->base_url();
        o.ca_file = server_->ca_file().string();
        return o;
    }

    // The test's own view of the server, and the window's client unless a test gives its
    // own. Clients live until the program ends: workers of a finished test may hold one.
    api::ApiClient& client() {
        if (client_ == nullptr) client_ = new api::ApiClient(server_options());
        return *client_;
    }

    // The test's view shares the window's client, which may still take the server for
    // unreachable after a fault: it probes first, as the window's re-probe would.
    void reach_server() {
        if (client().known_offline() && !client().is_online()) qFatal("the server does not answer");
    }

    Json user(int id) {
        reach_server();
        const api::UsuarioResult r = client().get_usuario(id);
        if (!r.ok || !r.usuario) qFatal("user %d not found: %s", id, r.message.c_str());
        return *r.usuario;
    }

    // The server's records of one person.
    std::vector<Json> records_of(int id) {
        const std::string ci = user(id).value("ci", std::string());
        std::vector<Json> out;
        reach_server();
        const api::ListResult list = client().get_asistencias(ci);
        if (!list.ok) qFatal("list failed: %s", list.message.c_str());
        for (const Json& row : list.rows) {
            if (row.value("ci", std::string()) == ci) out.push_back(row);
        }
        return out;
    }

    void set_faults(const Json& faults) {
        const devtest::Reply r = http_->post("_test/faults", {}, faults.dump());
        QVERIFY2(r.status == 200, r.body.c_str());
    }
    void reset_faults() { QCOMPARE(http_->post("_test/reset").status, 200L); }
    std::int64_t server_refreshes() {
        return http_->get("_test/faults").json().value("refreshes", std::int64_t{-1});
    }

    // The window on the server with the poll left to the test, its clock driven by the
    // test, and the start-up refresh of the status line and first list load awaited.
    ui::ScanWindow* open(api::ApiClient* api = nullptr) {
        master_ = new QWidget;
        ui::ScanWindowOptions options;
        options.camera = no_camera();
        options.clock = [now = now_] { return now->load(); };
        w_ = new ui::ScanWindow(master_, api ? *api : client(), options);
        w_->cancel_poll();
        auto* count = testing_support::child<ui::RegistrosPanel>(w_, "registros")
                          ->findChild<QLabel*>(QStringLiteral("count_label"));
        if (!QTest::qWaitFor(
                [&] {
                    return testing_support::child<QLabel>(w_, "offline_label")
                               ->text()
                               .startsWith(QStringLiteral("En línea")) &&
                           !w_->_status_probe_running() && count->text() != kCargando &&
                           !testing_support::child<ui::RegistrosPanel>(w_, "registros")
                                ->loading() &&
                           !testing_support::child<ui::RegistrosPanel>(w_, "registros")
                                ->rows()
                                .empty();
                },
                30000)) {
            qWarning("window did not settle: %s / %s",
                     qPrintable(testing_support::child<QLabel>(w_, "offline_label")->text()),
                     qPrintable(count->text()));
            return nullptr;
        }
        return w_.data();
    }

    // Past the flow's cool-down before each reading.
    void next_reading() { now_->store(now_->load() + 2000); }

    QDialog* wait_dialog(ui::ScanWindow* w, int ms = 20000) {
        if (!QTest::qWaitFor([w] { return w->flow().dialog() && w->flow().dialog()->isVisible(); },
                             ms))
            return nullptr;
        return qobject_cast<QDialog*>(w->flow().dialog());
    }

    // With the server back, one poll sends what is pending.
    bool poll_sends_everything(ui::ScanWindow* w) {
        w->_poll_online();
        return QTest::qWaitFor([] { return storage::get_pendientes_count() == 0; }, 20000);
    }

private slots:
    void initTestCase() {
        ui::prepare_toolkit();
        app_dir_ = testing_support::make_temp_dir("station-faults-test");
        config::init_paths_for_tests(app_dir_);
        server_ = std::make_unique<devtest::ServerProcess>();
        http_ = std::make_unique<devtest::Http>(server_->base_url(), server_->ca_file().string());
        sound::set_tone_observer([this](int freq, int) { tones_.add(freq); });
    }

    void cleanupTestCase() {
        sound::set_tone_observer({});
        server_.reset();
        std::error_code ec;
        fs::remove_all(app_dir_, ec);
    }

    void init() {
        std::error_code ec;
        fs::remove_all(config::DATA_DIR, ec);
        fs::create_directories(config::DATA_DIR, ec);
        reset_faults();
        // The client learns that the server answers again from a probe, as the window's
        // re-probe does; a test before may have left it knowing the server unreachable.
        QVERIFY(client().is_online());
        const api::LoginResult login = client().login(kOperator, kPassword);
        QVERIFY2(login.ok, login.message.c_str());
        tones_.clear();
    }

    void cleanup() {
        delete master_.data();
        if (server_) reset_faults();
        QTest::qWait(50);
    }

    // The list answered with an error page: the panel tells the status and keeps no rows,
    // the window goes on working, and ACTUALIZAR brings the rows back once the server does.
    void list_answered_500_is_told_and_the_panel_recovers() {
        ui::ScanWindow* w = open();
        QVERIFY(w);
        ui::RegistrosPanel* panel = testing_support::child<ui::RegistrosPanel>(w, "registros");
        auto* count = panel->findChild<QLabel*>(QStringLiteral("count_label"));
        const std::size_t shown = panel->rows().size();

        set_faults({{"failStatus", 500}});
        button(panel, "btn_actualizar")->click();
        QTRY_VERIFY_WITH_TIMEOUT(count->text() != kCargando && !panel->loading(), 20000);
        QCOMPARE(count->text(), QStringLiteral("Error HTTP 500"));
        QVERIFY(panel->rows().empty());
        // Exporting the failed list writes nothing.
        button(panel, "btn_excel")->click();
        QCOMPARE(count->text(), QStringLiteral("No hay registros para exportar Excel."));

        reset_faults();
        button(panel, "btn_actualizar")->click();
        QTRY_VERIFY_WITH_TIMEOUT(count->text() != kCargando && !panel->loading(), 20000);
        QCOMPARE(panel->rows().size(), shown);
        QVERIFY(!count->text().startsWith(QStringLiteral("Error")));
    }

    // Every connection of a registration is closed without an answer, from the probe on:
    // the registration is kept as pending and told as saved locally; once the server
    // answers again the poll sends it, and the server holds it once.
    void dropped_connections_during_a_registration_keep_it_pending() {
        const int id = 22;
        const Json person = user(id);
        ui::ScanWindow* w = open();
        QVERIFY(w);
        next_reading();
        type_reading(w, id);
        QDialog* dialog = wait_dialog(w);
        QVERIFY(dialog);
        QCOMPARE(label_text(dialog, "modal_nombre"), display_name(person));

        set_faults({{"drop", true}});
        button(dialog, "modal_entrada")->click();
        QTRY_VERIFY_WITH_TIMEOUT(w->flow().ok_panel(), 30000);
        QCOMPARE(label_text(w->flow().ok_panel(), "ok_tipo"), QStringLiteral("ENTRADA REGISTRADA"));
        QVERIFY2(label_text(w->flow().ok_panel(), "ok_detalle").contains(kLocal),
                 qPrintable(label_text(w->flow().ok_panel(), "ok_detalle")));
        const Json pending = storage::get_pendientes();
        QCOMPARE(pending.size(), std::size_t{1});
        QCOMPARE(storage::id_from_json(pending[0].value("idUser", Json())), std::int64_t{id});

        reset_faults();
        QVERIFY(records_of(id).empty());
        QVERIFY(poll_sends_everything(w));
        const auto rows = records_of(id);
        QCOMPARE(rows.size(), std::size_t{1});
        QVERIFY(rows[0].value("fechaSalida", Json()).is_null());
        QTRY_COMPARE_WITH_TIMEOUT(testing_support::child<QLabel>(w, "offline_label")->text(),
                                  QStringLiteral("En línea"), 20000);
    }

    // The server holds every request for 30 seconds. The window's client has a request
    // time-out shorter than that, and a probe time-out longer, so the probe gets through
    // and the stall falls on the look-up itself, as with a server whose front page
    // answers while its database hangs. The UI thread keeps running throughout; the
    // look-up that got no answer is answered from the store (reading registers nothing),
    // and the pending record made before is kept and later sent once.
    void stalled_look_up_times_out_while_the_window_keeps_working() {
        const int pending_id = 23;
        const int id = 24;
        api::ClientOptions o = server_options();
        o.timeout_s = 3.0;
        o.probe_timeout_s = 45.0;
        api::ApiClient& impatient = *new api::ApiClient(o);

        storage::add_pendiente(pending_id, "ENTRADA");
        const std::vector<std::string> before = local_ids(storage::get_pendientes());
        ui::ScanWindow* w = open(&impatient);
        QVERIFY(w);

        int ticks = 0;
        QTimer ticker;
        ticker.setInterval(100);
        connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
        ticker.start();

        set_faults({{"delayMs", 30000}});
        next_reading();
        type_reading(w, id);
        QCOMPARE(testing_support::child<QLabel>(w, "status_label")->text(),
                 QStringLiteral("Procesando (lector)..."));
        QTest::qWait(1000);
        const int ticks_early = ticks;
        // Input while the look-up waits: typed text lands, another reading is dropped.
        QTest::keyClicks(testing_support::child<QLineEdit>(w, "ci_entry"),
                         QStringLiteral("1712345671"));
        QCOMPARE(testing_support::child<QLineEdit>(w, "ci_entry")->text(),
                 QStringLiteral("1712345671"));
        next_reading();
        type_reading(w, 25);
        QCOMPARE(testing_support::child<QLineEdit>(w, "hid_entry")->text(), QString());

        QDialog* dialog = wait_dialog(w, 60000);
        ticker.stop();
        QVERIFY2(dialog, qPrintable(testing_support::child<QLabel>(w, "status_label")->text()));
        QVERIFY2(ticks > ticks_early + 50, qPrintable(QString::number(ticks)));
        // Never seen before, the person is known by the card's number alone.
        QCOMPARE(label_text(dialog, "modal_nombre"), QStringLiteral("Usuario #%1").arg(id));
        QCOMPARE(tones_.count(kErrorTone), 0);
        QVERIFY(impatient.known_offline());
        button(dialog, "modal_cancelar")->click();
        QTRY_VERIFY(!w->flow().busy());
        QCOMPARE(local_ids(storage::get_pendientes()), before);

        reset_faults();
        QVERIFY(poll_sends_everything(w));
        QCOMPARE(records_of(pending_id).size(), std::size_t{1});
        QVERIFY(records_of(id).empty());
        QVERIFY(records_of(25).empty());
    }

    // The server reads every request and never answers (an uplink down behind the access
    // point). The first person waits for the probe that finds it so; from then on the
    // station knows it is offline: the header says so, each next person is saved locally
    // at once, and the records panel fails at once instead of waiting out its request.
    // Once the server answers, a re-probe brings the station back, and the next reading
    // of someone held offline goes online, that person's pending record first.
    void silent_server_costs_one_probe_then_nothing() {
        const int first = 33;
        const int second = 34;
        ui::ScanWindow* w = open();
        QVERIFY(w);
        confirm_automatic(w);
        QTRY_VERIFY(testing_support::child<QCheckBox>(w, "auto_check")->isChecked());
        auto* header = testing_support::child<QLabel>(w, "offline_label");
        auto* panel = testing_support::child<ui::RegistrosPanel>(w, "registros");
        auto* count = panel->findChild<QLabel*>(QStringLiteral("count_label"));

        set_faults({{"silent", true}});
        next_reading();
        type_reading(w, first);
        // Two probe attempts of 5 s each, and room for a busy machine.
        QTRY_VERIFY_WITH_TIMEOUT(w->flow().ok_panel(), 25000);
        QVERIFY2(label_text(w->flow().ok_panel(), "ok_detalle").contains(kLocal),
                 qPrintable(label_text(w->flow().ok_panel(), "ok_detalle")));
        QTRY_VERIFY_WITH_TIMEOUT(header->text().startsWith(QStringLiteral("Sin internet")), 2000);
        button(w->flow().ok_panel(), "ok_button")->click();
        QTRY_VERIFY(!w->flow().ok_panel());

        next_reading();
        type_reading(w, second);
        // No probe stands before it: far less than one probe attempt.
        QTRY_VERIFY_WITH_TIMEOUT(w->flow().ok_panel(), 3000);
        QVERIFY(label_text(w->flow().ok_panel(), "ok_detalle").contains(kLocal));
        QCOMPARE(storage::get_pendientes_count(), std::size_t{2});
        QVERIFY(header->text().startsWith(QStringLiteral("Sin internet")));
        QVERIFY(header->text().endsWith(QStringLiteral("Pendientes: 2")));
        QTRY_COMPARE_WITH_TIMEOUT(
            count->text(), QStringLiteral("Error de conexión: no hay conexión con el servidor"),
            3000);
        QVERIFY(!panel->loading());
        QVERIFY(w->reprobe_scheduled() || w->_status_probe_running());
        button(w->flow().ok_panel(), "ok_button")->click();

        reset_faults();
        // A probe under way when the server came back may still wait out its time-out;
        // the next one, one re-probe interval later, finds the server.
        QTRY_VERIFY_WITH_TIMEOUT(header->text().startsWith(QStringLiteral("En línea")),
                                 2 * 5000 + config::REPROBE_INTERVAL_MS + 3000);
        QVERIFY(!client().known_offline());
        // Past the automatic mode's block on a card registered moments ago.
        now_->store(now_->load() + config::AUTO_REPEAT_BLOCK_MS);
        next_reading();
        type_reading(w, first);
        QTRY_VERIFY_WITH_TIMEOUT(w->flow().ok_panel(), 20000);
        QCOMPARE(label_text(w->flow().ok_panel(), "ok_tipo"), QStringLiteral("SALIDA REGISTRADA"));
        QVERIFY(!label_text(w->flow().ok_panel(), "ok_detalle").contains(kLocal));
        const auto rows = records_of(first);
        QCOMPARE(rows.size(), std::size_t{1});
        QVERIFY(!rows[0].value("fechaSalida", Json()).is_null());
        QCOMPARE(storage::get_pendientes_count(), std::size_t{1});
        QVERIFY(poll_sends_everything(w));
        QCOMPARE(records_of(second).size(), std::size_t{1});
    }

    // The server lets every issued token lapse, yet takes it for a refresh: the look-up
    // refreshes once and goes through, and the registration after it needs no other.
    void lapsed_token_is_refreshed_once() {
        const int id = 26;
        const Json person = user(id);
        ui::ScanWindow* w = open();
        QVERIFY(w);
        const std::string token = storage::load_session().value("token", std::string());
        const std::int64_t refreshes = server_refreshes();

        const devtest::Reply expired =
            http_->post("_test/expire-tokens", {}, R"({"refreshable":true})");
        QCOMPARE(expired.status, 200L);
        QCOMPARE(http_->get("api/ApiAsistencias/usuario/" + std::to_string(id), token).status,
                 401L);

        next_reading();
        type_reading(w, id);
        QDialog* dialog = wait_dialog(w);
        QVERIFY2(dialog, qPrintable(testing_support::child<QLabel>(w, "status_label")->text()));
        QCOMPARE(label_text(dialog, "modal_nombre"), display_name(person));
        QCOMPARE(server_refreshes(), refreshes + 1);
        const std::string renewed = storage::load_session().value("token", std::string());
        QVERIFY(!renewed.empty() && renewed != token);

        button(dialog, "modal_entrada")->click();
        QTRY_VERIFY_WITH_TIMEOUT(w->flow().ok_panel(), 20000);
        QCOMPARE(label_text(w->flow().ok_panel(), "ok_tipo"), QStringLiteral("ENTRADA REGISTRADA"));
        QVERIFY(!label_text(w->flow().ok_panel(), "ok_detalle").contains(kLocal));
        // The list reload after the registration uses the renewed token as well.
        QTRY_VERIFY_WITH_TIMEOUT(
            !testing_support::child<ui::RegistrosPanel>(w, "registros")->loading(), 20000);
        QCOMPARE(server_refreshes(), refreshes + 1);
        QCOMPARE(storage::load_session().value("token", std::string()), renewed);
        QCOMPARE(records_of(id).size(), std::size_t{1});
    }

    // Offline, the store cannot take the registration: the station says it failed and
    // never that it was saved, and the record kept before stays, and is sent later.
    void offline_registration_that_cannot_be_stored_fails_data() {
        QTest::addColumn<bool>("automatic");
        QTest::addColumn<bool>("dir_is_a_file");
        QTest::addColumn<int>("saved_id");
        QTest::addColumn<int>("failed_id");
        // Root ignores permissions, so the data directory is made unusable in ways that
        // hold for root too: a regular file where the directory belongs, or a file size
        // limit that cuts the new store short (as a full disk would).
        QTest::newRow("manual, data directory replaced by a file") << false << true << 27 << 28;
        QTest::newRow("automatic, store write cut short") << true << false << 29 << 30;
    }
    void offline_registration_that_cannot_be_stored_fails() {
        QFETCH(bool, automatic);
        QFETCH(bool, dir_is_a_file);
        QFETCH(int, saved_id);
        QFETCH(int, failed_id);
        ui::ScanWindow* w = open();
        QVERIFY(w);
        if (automatic) {
            confirm_automatic(w);
            QVERIFY(testing_support::child<QCheckBox>(w, "auto_check")->isChecked());
        }
        // The probe answered 503 counts as no server.
        set_faults({{"failStatus", 503}});

        // Manual mode: the dialog is open (the look-up is done) when the fault comes.
        auto read = [&](int id) -> QDialog* {
            next_reading();
            type_reading(w, id);
            return automatic ? nullptr : wait_dialog(w);
        };
        QDialog* dialog = read(saved_id);
        if (!automatic) {
            QVERIFY(dialog);
            button(dialog, "modal_entrada")->click();
        }
        QTRY_VERIFY_WITH_TIMEOUT(w->flow().ok_panel(), 20000);
        QVERIFY(label_text(w->flow().ok_panel(), "ok_detalle").contains(kLocal));
        button(w->flow().ok_panel(), "ok_button")->click();
        const Json saved = storage::get_pendientes();
        QCOMPARE(saved.size(), std::size_t{1});
        const fs::path store = config::DATA_DIR / "asistencia_offline.json";
        const std::uintmax_t store_size = fs::file_size(store);
        // The success tone's second note sounds on its own thread after the first; once
        // it is heard nothing of this registration can reach the count below.
        QTRY_VERIFY(tones_.count(kSuccessSecond) > 0);
        tones_.clear();

        if (!automatic) {
            dialog = read(failed_id);
            QVERIFY(dialog);
        }
        const fs::path aside = config::DATA_DIR.string() + ".aside";
        rlimit old_limit{};
        ::getrlimit(RLIMIT_FSIZE, &old_limit);
        void (*old_handler)(int) = SIG_DFL;
        if (dir_is_a_file) {
            fs::rename(config::DATA_DIR, aside);
            support::atomic_write(config::DATA_DIR, "not a directory");
        } else {
            // A write past the limit fails with EFBIG instead of raising SIGXFSZ.
            old_handler = std::signal(SIGXFSZ, SIG_IGN);
            rlimit cut = old_limit;
            cut.rlim_cur = static_cast<rlim_t>(store_size);
            QCOMPARE(::setrlimit(RLIMIT_FSIZE, &cut), 0);
        }
        if (automatic) {
            read(failed_id);
        } else {
            button(dialog, "modal_entrada")->click();
        }
        auto modal_result = [w]() -> QLabel* {
            QWidget* open_dialog = w->flow().dialog();
            return open_dialog ? open_dialog->findChild<QLabel*>(QStringLiteral("modal_result"))
                               : nullptr;
        };
        const bool told = QTest::qWaitFor(
            [&] {
                if (automatic) return !w->flow().busy() && tones_.count(kErrorTone) > 0;
                return modal_result() &&
                       modal_result()->text() != QStringLiteral("Registrando entrada...") &&
                       tones_.count(kErrorTone) > 0;
            },
            20000);
        // The unusable directory goes before anything is judged, so a failing check still
        // leaves the test program a working disk.
        if (dir_is_a_file) {
            fs::remove(config::DATA_DIR);
            fs::rename(aside, config::DATA_DIR);
        } else {
            ::setrlimit(RLIMIT_FSIZE, &old_limit);
            std::signal(SIGXFSZ, old_handler);
        }
        QVERIFY(told);

        QVERIFY(!w->flow().ok_panel());
        QCOMPARE(tones_.count(kSuccessSecond), 0);
        QString told_text;
        if (automatic) {
            // The status line goes back to the mode text at once; the alert holds the
            // failure until the operator closes it.
            auto* alert = w->findChild<QDialog*>(QStringLiteral("alert"));
            QVERIFY(alert && alert->isVisible());
            told_text = label_text(alert, "alert_message");
            QVERIFY(!testing_support::child<QLabel>(w, "status_label")->text().contains(kLocal));
            button(alert, "alert_ok")->click();
        } else {
            QVERIFY(dialog && w->flow().dialog() == dialog);
            QVERIFY(modal_result());
            told_text = modal_result()->text();
            QCOMPARE(color_of(modal_result()), hex(config::COLOR_ERR));
            QVERIFY(button(dialog, "modal_entrada")->isEnabled());
            QVERIFY(!testing_support::child<QLabel>(w, "status_label")->text().contains(kLocal));
            button(dialog, "modal_cancelar")->click();
        }
        QVERIFY2(!told_text.isEmpty() && !told_text.contains(kLocal), qPrintable(told_text));

        // The record saved before is the one still pending, and the store holds no
        // half-written leftovers.
        QCOMPARE(storage::get_pendientes(), saved);
        QCOMPARE(temp_files(config::DATA_DIR), std::vector<std::string>{});

        reset_faults();
        QVERIFY(poll_sends_everything(w));
        QCOMPARE(records_of(saved_id).size(), std::size_t{1});
        QVERIFY(records_of(failed_id).empty());
    }
};

QTEST_MAIN(FaultsTest)
#include "faults_test.moc"
