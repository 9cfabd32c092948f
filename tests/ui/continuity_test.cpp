// The station keeps going through faults that used to end or stall it: a UI handler
// that throws, a toolkit failure at start, a lock it cannot take, and a server that
// answers its probe but stalls every registration while the poll keeps running.

#include <sys/wait.h>
#include <unistd.h>

#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "station_fixture.h"
#include "support/json_file.h"
#include "ui/app.h"
#include "ui/pendientes_dialog.h"
#include "ui/qt_scheduler.h"
#include "ui/registros_panel.h"
#include "ui/scan_window.h"
#include "widget_lookup.h"

using namespace station_test;
namespace fs = std::filesystem;

namespace {

std::string error_log() {
    return support::read_text_file(config::DATA_DIR / "error.log").value_or("");
}

bool has_dated_entry(const std::string& log, const std::string& text) {
    static const QRegularExpression dated(
        QStringLiteral(R"(===== \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} =====)"));
    return log.find(text) != std::string::npos &&
           dated.match(QString::fromStdString(log)).hasMatch();
}

}  // namespace

class ContinuityTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<FakeStationServer> server_;
    QPointer<QWidget> master_;
    QPointer<ui::ScanWindow> scan_;

    ui::ScanWindow* open_scan() {
        scan_ = open_scan_window(master_, make_client(server_->options()));
        return scan_.data();
    }

private slots:
    void initTestCase() { ui::prepare_toolkit(); }

    void init() {
        use_test_data_dir();
        server_ = std::make_unique<FakeStationServer>();
    }

    void cleanup() {
        server_->registration_gate.open();
        if (scan_) settle_scan_window(scan_);
        delete master_.data();
        server_.reset();
    }

    // Work handed to the UI thread that throws: logged, the loop goes on, the window says
    // that the action failed, and the next hand-off runs.
    void a_handler_that_throws_leaves_the_station_running() {
        ui::ScanWindow* w = open_scan();
        // The window's own start-up work done first: it sets the status line too.
        WAIT_COMPARE(testing_support::child<QLabel>(w, "hid_status")->text(),
                     QStringLiteral("Foco listo: escanea con el lector físico."));
        WAIT_VERIFY(server_->hits("lista") >= 1 &&
                    !testing_support::child<ui::RegistrosPanel>(w, "registros")->loading());
        WAIT_VERIFY(!w->_status_probe_running());
        const support::ScheduleAfter hand_back = ui::make_scheduler(w);
        bool later_ran = false;
        QString status_after;
        std::thread([hand_back, w, &later_ran, &status_after] {
            hand_back(0, [] { throw std::runtime_error("fallo de prueba en un manejador"); });
            hand_back(0, [w, &later_ran, &status_after] {
                status_after = testing_support::child<QLabel>(w, "status_label")->text();
                later_ran = true;
            });
        }).join();
        WAIT_VERIFY(later_ran);
        QCOMPARE(status_after, QString::fromUtf8(ui::UNEXPECTED_FAILURE));
        QVERIFY(has_dated_entry(error_log(), "fallo de prueba en un manejador"));
    }

    // A worker's result reaches the UI thread; what escapes its task comes back as the
    // failure's result, with the exception's text or none; a result for a context that
    // is gone meanwhile is dropped.
    void a_worker_hands_back_its_result_or_its_failure_data() {
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("expected");
        QTest::newRow("value") << 0 << QStringLiteral("valor");
        QTest::newRow("std::exception") << 1 << QStringLiteral("fallo: sin red");
        QTest::newRow("anything else") << 2 << QStringLiteral("fallo: ");
    }
    void a_worker_hands_back_its_result_or_its_failure() {
        QFETCH(int, outcome);
        QFETCH(QString, expected);
        QObject context;
        const Qt::HANDLE ui_thread = QThread::currentThreadId();
        auto got = std::make_shared<std::optional<std::string>>();
        auto done_on = std::make_shared<Qt::HANDLE>();
        ui::run_worker(
            ui::make_scheduler(&context),
            [outcome]() -> std::string {
                if (outcome == 1) throw std::runtime_error("sin red");
                if (outcome == 2) throw 7;
                return "valor";
            },
            [](std::string_view what) { return "fallo: " + std::string(what); },
            [got, done_on](std::string result) {
                *got = std::move(result);
                *done_on = QThread::currentThreadId();
            });
        WAIT_VERIFY(got->has_value());
        QCOMPARE(QString::fromStdString(**got), expected);
        QCOMPARE(*done_on, ui_thread);

        auto gone = std::make_unique<QObject>();
        auto release = std::make_shared<std::atomic<bool>>(false);
        auto late = std::make_shared<bool>(false);
        ui::run_worker(
            ui::make_scheduler(gone.get()),
            [release] {
                while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return 1;
            },
            [](std::string_view) { return 0; }, [late](int) { *late = true; });
        gone.reset();
        release->store(true);
        QTest::qWait(300);
        QVERIFY(!*late);
    }

    // Registrations stall on the server while its probe answers and it refuses each one
    // in the end: however many polls pass meanwhile, one synchronisation runs, so each
    // record is sent once; the operator's button says that one is running and gets its
    // result.
    void polls_during_a_stalled_sync_start_no_other() {
        storage::add_pendiente(31, "ENTRADA", Json{{"fullname", "Rosa"}, {"ci", "31"}});
        storage::add_pendiente(32, "ENTRADA", Json{{"fullname", "Raúl"}, {"ci", "32"}});
        server_->entrada_status = 409;
        server_->registration_gate.close();
        ui::ScanWindow* w = open_scan();
        w->_poll_online();
        WAIT_COMPARE(server_->hits("entrada"), 1);
        for (int i = 0; i < 3; ++i) {
            const int probes = server_->hits("probe");
            w->_poll_online();
            WAIT_VERIFY(server_->hits("probe") > probes);
            QTest::qWait(100);
        }
        QTest::mouseClick(testing_support::child<QPushButton>(w, "sync_button"), Qt::LeftButton);
        QCOMPARE(testing_support::child<QLabel>(w, "status_label")->text(),
                 QStringLiteral(
                     "Ya hay una sincronización en curso. Su resultado se mostrará al terminar."));
        server_->registration_gate.open();
        QDialog* alert = nullptr;
        WAIT_VERIFY((alert = w->findChild<QDialog*>(QStringLiteral("alert"))) != nullptr);
        QCOMPARE(alert->findChild<QLabel*>(QStringLiteral("alert_message"))->text(),
                 QStringLiteral("No se pudo sincronizar (2 error(es))."));
        // Time for any other run that had been queued to send its copies.
        QTest::qWait(1500);
        QCOMPARE(server_->hits("entrada"), 2);
        QCOMPARE(storage::get_pendientes_count(), std::size_t{2});
    }

    // Records the server keeps refusing are listed from the header with their last
    // error, and exported; nothing is deleted.
    void pending_records_are_listed_and_exported() {
        storage::add_pendiente(41, "ENTRADA",
                               Json{{"fullname", "Rosa"}, {"surnames", "Ruiz"}, {"ci", "0401"}});
        const Json salida = storage::add_pendiente(
            42, "SALIDA", Json{{"fullname", "Raúl"}, {"surnames", "Díaz"}, {"ci", "0402"}});
        const std::string refused =
            "Raúl Díaz no tiene una entrada abierta: no se puede registrar la salida.";
        storage::mark_sync_error(salida["localId"].get<std::string>(), refused);
        ui::ScanWindow* w = open_scan();
        QTest::mouseClick(testing_support::child<QPushButton>(w, "pendientes_button"),
                          Qt::LeftButton);
        auto* d = w->findChild<ui::PendientesDialog*>();
        QVERIFY(d != nullptr && d->isVisible());
        QCOMPARE(d->table->rowCount(), 2);
        const QStringList first{QStringLiteral("Rosa Ruiz"), QStringLiteral("0401"),
                                QStringLiteral("ENTRADA")};
        const QStringList second{QStringLiteral("Raúl Díaz"), QStringLiteral("0402"),
                                 QStringLiteral("SALIDA")};
        for (int c = 0; c < 3; ++c) {
            QCOMPARE(d->table->item(0, c)->text(), first[c]);
            QCOMPARE(d->table->item(1, c)->text(), second[c]);
        }
        QVERIFY(QRegularExpression(QStringLiteral(R"(^\d{2}/\d{2}/\d{4} \d{2}:\d{2}$)"))
                    .match(d->table->item(0, 3)->text())
                    .hasMatch());
        QCOMPARE(d->table->item(0, 4)->text(), QStringLiteral("Aún no enviado"));
        QCOMPARE(d->table->item(1, 4)->text(), QString::fromStdString(refused));

        fs::path opened;
        d->open_export = [&opened](const fs::path& p) { opened = p; };
        QTest::mouseClick(d->findChild<QPushButton*>(QStringLiteral("pendientes_export")),
                          Qt::LeftButton);
        QVERIFY2(fs::is_regular_file(opened), qPrintable(d->message->text()));
        QVERIFY(fs::file_size(opened) > 0);
        QVERIFY(opened.filename().string().ends_with(".xlsx"));
        const Json rows = ui::PendientesDialog::export_rows(storage::get_pendientes());
        QCOMPARE(rows[1]["estado"].get<std::string>(), "Pendiente (SALIDA): " + refused);
        QVERIFY(rows[1]["fechaEntrada"].is_null() && rows[1]["fechaSalida"].is_string());
        QVERIFY(rows[0]["fechaEntrada"].is_string() && rows[0]["fechaSalida"].is_null());
        QCOMPARE(storage::get_pendientes_count(), std::size_t{2});
    }

    // A lock that cannot be taken at all (here a folder in its place; for an operator,
    // a data folder the account may not write) is told in Spanish, never a silent end.
    void a_lock_that_cannot_be_taken_is_told() {
        fs::create_directories(config::DATA_DIR / "station.lock");
        QString shown;
        QTimer closer;
        closer.setInterval(50);
        connect(&closer, &QTimer::timeout, [&shown] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || !shown.isEmpty()) return;
            shown = box->text();
            box->accept();
        });
        closer.start();
        QVERIFY(!ui::claim_station());
        closer.stop();
        QVERIFY2(
            shown.startsWith(QStringLiteral("QUIRA Asistencia no puede abrirse con esta cuenta")),
            qPrintable(shown));
        QVERIFY(has_dated_entry(error_log(), "No se pudo tomar el bloqueo de la estación."));
    }

    // Fatal and critical toolkit messages reach error.log, dated; the rest do not. A fatal
    // one ends the process, so it is sent from a child.
    void toolkit_failures_reach_the_error_log() {
        ui::log_toolkit_failures();
        qCritical("pantalla no disponible");
        qWarning("solo un aviso");
        const pid_t child = ::fork();
        if (child == 0) {
            // The test library's crash handler would report the child's end as a crash.
            std::signal(SIGABRT, SIG_DFL);
            qFatal("could not connect to display :99");
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        qInstallMessageHandler(nullptr);
        QVERIFY(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
        const std::string log = error_log();
        QVERIFY2(has_dated_entry(log, "Qt (crítico): pantalla no disponible"), log.c_str());
        QVERIFY2(log.find("Qt (fatal): could not connect to display :99") != std::string::npos,
                 log.c_str());
        QVERIFY(log.find("solo un aviso") == std::string::npos);
    }
};

QTEST_MAIN(ContinuityTest)
#include "continuity_test.moc"
