// The scan window shell on the offscreen platform against a real HTTPS server: the
// operator and connection lines, synchronisation by button and by the poll, the two
// dialogs, logout, and a window that keeps answering while a probe waits.

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <memory>

#include "services/asistencia.h"
#include "station_fixture.h"
#include "ui/app.h"
#include "ui/login_window.h"
#include "ui/registros_panel.h"
#include "ui/scan_window.h"
#include "widget_lookup.h"

using namespace station_test;

namespace {

// The prompt that a status refresh writes in manual mode. It differs from the text the window
// opens with, so finding it in the status line shows that a refresh has been applied.
const QString kManual = QStringLiteral("Modo manual: escanea el QR y elige ENTRADA o SALIDA.");

// The data columns are QString and cannot carry a JSON null, so the text "<null>" stands for it.
// An empty string stays an empty string, which keeps the two kinds of blank apart in the stored
// session.
Json session_value(const QString& text) {
    if (text == QLatin1String("<null>")) return nullptr;
    return text.toStdString();
}

// Queues one pending record per entry, with person ids counting up from 100: {"ENTRADA", "SALIDA"}
// gives 100 and 101. An empty list queues nothing. A second call in the same test would start at
// 100 again.
void add_pendientes(const QStringList& tipos) {
    std::int64_t id = 100;
    for (const QString& tipo : tipos) {
        storage::add_pendiente(
            id, tipo.toStdString(),
            Json{{"id", id}, {"fullname", "Luis"}, {"surnames", "Mora"}, {"ci", "0102030405"}});
        ++id;
    }
}

}  // namespace

// Each test, and each data row, gets its own data directory and fake server from init(). Session,
// pending records and server answers are set up first, then the window is opened, because its
// start-up work reads them straight away. Tests find widgets by object name and call the window's
// own steps directly, waiting on server hits or label texts where the result arrives later.
class ScanWindowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<FakeStationServer> server_;
    // Guarded pointers: they turn null when Qt deletes the widget, so cleanup() can run after a
    // test that destroyed the window or never opened it.
    QPointer<QWidget> master_;
    QPointer<ui::ScanWindow> scan_;

    // Call it once per test: a second call would replace master_ and leave the first parent widget
    // without anyone to delete it. The start-up work has not been waited for when this returns.
    ui::ScanWindow* open_scan(api::ApiClient& client) {
        master_ = new QWidget;
        scan_ = new ui::ScanWindow(master_, client);
        // The tests run the poll themselves.
        scan_->cancel_poll();
        return scan_.data();
    }
    // Asks for a refresh and waits until no probe is running, after which the operator, connection
    // and status labels can be read directly. If a probe is already under way the request joins it
    // instead of starting another.
    void wait_status_applied(ui::ScanWindow* w) {
        w->_refresh_status();
        WAIT_VERIFY(!w->_status_probe_running());
    }
    // Both waits are needed. The hit shows that the request reached the server, and loading() then
    // shows that the panel has dealt with the answer; loading() alone could be false because
    // nothing had started. Use it only where the window can reach the server and load the list.
    void wait_first_load(ui::ScanWindow* w) {
        WAIT_VERIFY(server_->hits("lista") >= 1);
        WAIT_VERIFY(!testing_support::child<ui::RegistrosPanel>(w, "registros")->loading());
    }

private slots:
    void initTestCase() { ui::prepare_toolkit(); }

    // Runs before every data row too, so rows cannot inherit state: in sync_button the "nothing
    // pending" row expects 0 records although the row before it leaves 2.
    void init() {
        use_test_data_dir();
        server_ = std::make_unique<FakeStationServer>();
    }

    // Runs after failed tests as well. The window is settled while the server still exists to
    // answer its requests, then the parent is deleted, and the server goes last. Deleting a null
    // master_ does nothing, which covers tests that open no window through open_scan().
    void cleanup() {
        if (scan_) settle_scan_window(scan_);
        delete master_.data();
        server_.reset();
    }

    // The first group of checks runs before any wait, so it sees the texts set during
    // construction. The waits at the end then let the event loop run and check what start-up
    // changes them to.
    void opens_with_its_initial_texts() {
        write_session("Ana", kEmail);
        ui::ScanWindow* w = open_scan(make_client(server_->options()));
        QCOMPARE(w->windowTitle(), QStringLiteral("QUIRA Asistencia — Escaneo"));
        QVERIFY(w->isVisible());
        QCOMPARE(testing_support::child<QLabel>(w, "status_label")->text(),
                 QStringLiteral("Modo manual: escanea el QR o usa el lector físico."));
        QCOMPARE(testing_support::child<QLabel>(w, "hid_status")->text(),
                 QStringLiteral("Listo: haz clic en el campo y escanea."));
        QCOMPARE(testing_support::child<QLabel>(w, "preview")->text(),
                 QStringLiteral("Iniciando cámara..."));
        QCOMPARE(testing_support::child<QLabel>(w, "preview")->size(), QSize(860, 520));
        QCOMPARE(testing_support::child<QLabel>(w, "presence_label")->text(),
                 QStringLiteral("Sin objeto frente a la cámara"));
        // Until detection ends the list holds a single placeholder entry, so a count of 1 here
        // does not mean that a camera was found.
        QCOMPARE(testing_support::child<QComboBox>(w, "cam_combo")->count(), 1);
        QCOMPARE(testing_support::child<QComboBox>(w, "cam_combo")->currentText(),
                 QStringLiteral("Detectando..."));
        QCOMPARE(testing_support::child<QLabel>(w, "cam_status")->text(),
                 QStringLiteral("Detectando cámaras..."));
        QVERIFY(!testing_support::child<QCheckBox>(w, "auto_check")->isChecked());
        QVERIFY(testing_support::child<ui::RegistrosPanel>(w, "registros") != nullptr);
        // Start-up: status refresh, reader focus, first load of the records.
        WAIT_COMPARE(testing_support::child<QLabel>(w, "user_label")->text(),
                     QStringLiteral("Operador: Ana"));
        WAIT_COMPARE(testing_support::child<QLabel>(w, "hid_status")->text(),
                     QStringLiteral("Foco listo: escanea con el lector físico."));
        WAIT_COMPARE(server_->hits("lista"), 1);
    }

    // The window and its frame fit the screen's available area; where there is room it
    // keeps 1020 × 980 and its 900 × 780 minimum. The test command runs this on the
    // default offscreen screen (800 × 600) and on screens of 1366 × 768 and 1920 × 1200.
    void fits_its_screen() {
        write_session("Ana", kEmail);
        ui::ScanWindow* w = open_scan(make_client(server_->options()));
        // The frame's size is known once the window has been exposed; before that frameGeometry()
        // may equal the bare window and the checks below would prove little.
        QVERIFY(QTest::qWaitForWindowExposed(w));
        QTest::qWait(1700);  // the later fits, with the frame known
        const QRect area = w->screen()->availableGeometry();
        // Total space taken by the decoration, left plus right and top plus bottom, since
        // frameGeometry() includes it and size() does not.
        const QSize frame = w->frameGeometry().size() - w->size();
        qInfo("screen %dx%d, frame %dx%d, window %dx%d, minimum %dx%d", area.width(), area.height(),
              frame.width(), frame.height(), w->width(), w->height(), w->minimumWidth(),
              w->minimumHeight());
        // Checks position as well as size: a window small enough for the screen but partly outside
        // it fails here.
        QVERIFY(area.contains(w->frameGeometry()));
        QVERIFY(w->minimumWidth() + frame.width() <= area.width());
        QVERIFY(w->minimumHeight() + frame.height() <= area.height());
        // The exact sizes are demanded only with at least 1028 × 1016 available, which is the
        // preferred size plus an allowance for the frame. A 1366 × 768 screen is too low, so just
        // the fit checks above apply there; with all of 1920 × 1200 available the branch is taken.
        if (area.width() >= 1020 + 8 && area.height() >= 980 + 36) {
            QCOMPARE(w->size(), QSize(1020, 980));
            QCOMPARE(w->minimumSize(), QSize(900, 780));
        }
    }

    // A keyboard-wedge reader types into whatever holds the focus: clicking the window's
    // buttons must leave it on the reader field.
    void clicks_leave_the_focus_on_the_reader_field() {
        write_session("Ana", kEmail);
        ui::ScanWindow* w = open_scan(make_client(server_->options()));
        // hasFocus() is true only in the active window, so without activation the focus checks
        // would fail whatever the buttons do.
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w));
        WAIT_COMPARE(testing_support::child<QLabel>(w, "hid_status")->text(),
                     QStringLiteral("Foco listo: escanea con el lector físico."));
        // Start-up also moves the focus to the reader field. Waiting for that and for the first
        // load keeps a late start-up step from putting the focus back and hiding a button that
        // took it.
        wait_first_load(w);
        testing_support::child<QLineEdit>(w, "hid_entry")->setFocus();
        QVERIFY(testing_support::child<QLineEdit>(w, "hid_entry")->hasFocus());
        QWidget* actualizar = testing_support::child<ui::RegistrosPanel>(w, "registros")
                                  ->findChild<QPushButton*>(QStringLiteral("btn_actualizar"));
        QVERIFY(actualizar != nullptr);
        // One button of the window itself and one inside the records panel. The cast gives both
        // entries the same type, without which the braced list could not be deduced.
        for (QWidget* target :
             {static_cast<QWidget*>(testing_support::child<QPushButton>(w, "recargar_button")),
              actualizar}) {
            QTest::mouseClick(target, Qt::LeftButton);
            QVERIFY2(testing_support::child<QLineEdit>(w, "hid_entry")->hasFocus(),
                     qPrintable(target->objectName()));
        }
    }

    // The rows fix the order of fallback: the full name, then the email, then a dash. Blank means
    // empty or null; the "neither" row uses one of each, with an empty name and a null email.
    void operator_line_data() {
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QString>("fullname");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("expected");
        QTest::newRow("fullname") << true << "Ana Lucía"
                                  << "ana@quira.test" << QStringLiteral("Operador: Ana Lucía");
        QTest::newRow("empty fullname")
            << true << ""
            << "ana@quira.test" << QStringLiteral("Operador: ana@quira.test");
        QTest::newRow("null fullname")
            << true << "<null>"
            << "ana@quira.test" << QStringLiteral("Operador: ana@quira.test");
        QTest::newRow("neither") << true << ""
                                 << "<null>" << QStringLiteral("Operador: —");
        QTest::newRow("no session") << false << ""
                                    << "" << QStringLiteral("Operador: —");
    }

    void operator_line() {
        QFETCH(bool, stored);
        QFETCH(QString, fullname);
        QFETCH(QString, email);
        QFETCH(QString, expected);
        if (stored) {
            // Saved directly instead of through write_session() because the rows need null values
            // in the name and email. The expiry lies 72 hours ahead, so the session is still
            // current when the window reads it.
            storage::save_session(Json{{"token", "tok-stored"},
                                       {"user_id", 7},
                                       {"fullname", session_value(fullname)},
                                       {"email", session_value(email)},
                                       {"rol", "OPERADOR"},
                                       {"expires_at", utc_iso_in_hours(72)}});
        }
        ui::ScanWindow* w = open_scan(make_client(server_->options()));
        wait_status_applied(w);
        QCOMPARE(testing_support::child<QLabel>(w, "user_label")->text(), expected);
    }

    // The colour depends on reachability alone: with 2 records pending the line is still #A7F3D0
    // when online. The count is appended only when it is above zero.
    void connection_line_data() {
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<int>("pending");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("color");
        QTest::newRow("online") << true << 0 << QStringLiteral("En línea") << "#A7F3D0";
        QTest::newRow("online, pending")
            << true << 2 << QStringLiteral("En línea · Pendientes: 2") << "#A7F3D0";
        QTest::newRow("offline") << false << 0 << QStringLiteral("Sin internet") << "#FDBA74";
        QTest::newRow("offline, pending")
            << false << 1 << QStringLiteral("Sin internet · Pendientes: 1") << "#FDBA74";
    }

    void connection_line() {
        QFETCH(bool, reachable);
        QFETCH(int, pending);
        QFETCH(QString, expected);
        QFETCH(QString, color);
        write_session("Ana", kEmail);
        QStringList tipos;
        for (int i = 0; i < pending; ++i) tipos << QStringLiteral("ENTRADA");
        // Queued before the window opens; the type of the records does not matter here, as only
        // their number reaches the label.
        add_pendientes(tipos);
        ui::ScanWindow* w =
            open_scan(reachable ? make_client(server_->options()) : unreachable_client());
        wait_status_applied(w);
        QCOMPARE(testing_support::child<QLabel>(w, "offline_label")->text(), expected);
        QCOMPARE(text_color(testing_support::child<QLabel>(w, "offline_label")), QColor(color));
    }

    // While the flow is busy a refresh must leave the status line alone, or it would wipe the
    // result of a scan in progress. Once idle, the refresh writes the prompt of the current mode.
    void status_line_follows_the_mode_only_when_idle() {
        write_session("Ana", kEmail);
        ui::ScanWindow* w = open_scan(make_client(server_->options()));
        // The reader message marks the end of the start-up steps. Setting the status text before
        // that would let the start-up refresh overwrite it.
        WAIT_COMPARE(testing_support::child<QLabel>(w, "hid_status")->text(),
                     QStringLiteral("Foco listo: escanea con el lector físico."));
        wait_status_applied(w);
        w->_set_status(QStringLiteral("Usuario no encontrado."), config::COLOR_ERR);
        w->flow().set_busy(true);
        wait_status_applied(w);
        QCOMPARE(testing_support::child<QLabel>(w, "status_label")->text(),
                 QStringLiteral("Usuario no encontrado."));

        w->flow().set_busy(false);
        wait_status_applied(w);
        QCOMPARE(testing_support::child<QLabel>(w, "status_label")->text(), kManual);
        // The refresh replaces the text and leaves the colour, so the prompt still has the error
        // colour set above.
        QCOMPARE(text_color(testing_support::child<QLabel>(w, "status_label")),
                 color(config::COLOR_ERR));

        // Set in code, which emits toggled() but not clicked(), unlike a user's click on the box.
        testing_support::child<QCheckBox>(w, "auto_check")->setChecked(true);
        wait_status_applied(w);
        QCOMPARE(
            testing_support::child<QLabel>(w, "status_label")->text(),
            QStringLiteral("Automático ON: acerca el carnet o usa el lector; se registra solo."));
    }

    // Each row gives the server's answers, then the expected message, colour, alert and number of
    // records left. Being offline or having nothing to send raises no alert, while a missing
    // session and any real attempt do. One success is enough for the OK colour: with 200 for
    // ENTRADA and 409 for SALIDA the message is "Sincronizados: 1, fallidos: 1" and 1 record stays
    // queued.
    void sync_button_data() {
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<bool>("session");
        QTest::addColumn<QStringList>("pendientes");
        QTest::addColumn<int>("entrada_status");
        QTest::addColumn<int>("salida_status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("color");
        QTest::addColumn<bool>("alert");
        QTest::addColumn<int>("left");

        // Turned into QString to share a column type; the test builds a QColor from it again, so
        // the comparison is between colours and not between spellings.
        const QString accent = QString::fromUtf8(config::COLOR_ACCENT.data());
        const QString ok = QString::fromUtf8(config::COLOR_OK.data());
        const QStringList both{QStringLiteral("ENTRADA"), QStringLiteral("SALIDA")};
        QTest::newRow("server unreachable")
            << false << true << both << 200 << 200 << QStringLiteral("Sin conexión a internet.")
            << accent << false << 2;
        QTest::newRow("no stored session")
            << true << false << both << 200 << 200
            << QStringLiteral("Debes iniciar sesión para sincronizar.") << accent << true << 2;
        QTest::newRow("nothing pending")
            << true << true << QStringList{} << 200 << 200
            << QStringLiteral("No hay registros pendientes.") << accent << false << 0;
        QTest::newRow("all sent") << true << true << both << 200 << 200
                                  << QStringLiteral("Sincronizados: 2") << ok << true << 0;
        QTest::newRow("some failed")
            << true << true << both << 200 << 409 << QStringLiteral("Sincronizados: 1, fallidos: 1")
            << ok << true << 1;
        QTest::newRow("all failed")
            << true << true << both << 409 << 409
            << QStringLiteral("No se pudo sincronizar (2 error(es)).") << accent << true << 2;
    }

    void sync_button() {
        QFETCH(bool, reachable);
        QFETCH(bool, session);
        QFETCH(QStringList, pendientes);
        QFETCH(int, entrada_status);
        QFETCH(int, salida_status);
        QFETCH(QString, message);
        QFETCH(QString, color);
        QFETCH(bool, alert);
        QFETCH(int, left);

        if (session) write_session("Ana", kEmail);
        add_pendientes(pendientes);
        // Set before the window exists, so that whatever it sends gets this row's answer.
        server_->entrada_status = entrada_status;
        server_->salida_status = salida_status;
        ui::ScanWindow* w =
            open_scan(reachable ? make_client(server_->options()) : unreachable_client());
        // The start-up refresh would otherwise replace the result in the status line.
        WAIT_COMPARE(testing_support::child<QLabel>(w, "hid_status")->text(),
                     QStringLiteral("Foco listo: escanea con el lector físico."));
        // Without a reachable server no list request can arrive, and waiting for one would run
        // into the timeout. The row without a session skips the wait as well.
        if (reachable && session) wait_first_load(w);
        // Taken after the first load, so that the reload caused by the synchronisation can be
        // counted as exactly one more.
        const int loads = server_->hits("lista");

        QTest::mouseClick(testing_support::child<QPushButton>(w, "sync_button"), Qt::LeftButton);
        // Read straight after the click with no wait between: the progress text is set inside the
        // click handler, while the result arrives later through the event loop.
        QCOMPARE(testing_support::child<QLabel>(w, "status_label")->text(),
                 QStringLiteral("Sincronizando..."));
        WAIT_COMPARE(testing_support::child<QLabel>(w, "status_label")->text(), message);
        QCOMPARE(text_color(testing_support::child<QLabel>(w, "status_label")), QColor(color));
        auto* dialog = w->findChild<QDialog*>("alert");
        // No wait here: the alert has to be created in the same step that writes the result,
        // before the test gets control back.
        QCOMPARE(dialog != nullptr, alert);
        if (dialog) {
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Sincronización"));
            QCOMPARE(dialog->findChild<QLabel*>("alert_message")->text(), message);
        }
        // Sent records leave the queue and refused ones stay for a later attempt.
        QCOMPARE(static_cast<int>(storage::get_pendientes_count()), left);
        // True for "Sincronizados: 2" and for "Sincronizados: 1, fallidos: 1", the two results in
        // which something was sent and the list on the server has changed.
        if (message.startsWith(QStringLiteral("Sincronizados"))) {
            WAIT_COMPARE(server_->hits("lista"), loads + 1);
        }
    }

    // The alert follows the kind of the result, never its text: each row's message
    // would have misled a decision made on the words in it.
    void sync_alert_follows_the_kind_data() {
        QTest::addColumn<int>("sent");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("alert");

        using services::SyncKind;
        // Starts like "No hay registros pendientes.", which raises no alert, yet this one is an
        // error and must be shown.
        QTest::newRow("error that says no hay")
            << 0 << int(SyncKind::error) << QStringLiteral("No hay espacio en el disco.") << true;
        QTest::newRow("error that says sin conexión")
            << 0 << int(SyncKind::error)
            << QStringLiteral("Sin conexión con el archivo de registros.") << true;
        QTest::newRow("none sent that says no hay")
            << 0 << int(SyncKind::none_sent) << QStringLiteral("No hay respuesta del servidor.")
            << true;
        QTest::newRow("signed out that says sin conexión")
            << 0 << int(SyncKind::signed_out) << QStringLiteral("Sin conexión de sesión.") << true;
        // The opposite trap: these last two rows use none of the usual words for being offline or
        // having nothing to send, and must still stay quiet.
        QTest::newRow("offline in other words")
            << 0 << int(SyncKind::offline) << QStringLiteral("El servidor no responde.") << false;
        QTest::newRow("nothing pending in other words")
            << 0 << int(SyncKind::nothing_pending) << QStringLiteral("Todo enviado.") << false;
    }

    void sync_alert_follows_the_kind() {
        QFETCH(int, sent);
        QFETCH(int, kind);
        QFETCH(QString, message);
        QFETCH(bool, alert);

        write_session("Ana", kEmail);
        ui::ScanWindow* w = open_scan(make_client(server_->options()));
        WAIT_COMPARE(testing_support::child<QLabel>(w, "hid_status")->text(),
                     QStringLiteral("Foco listo: escanea con el lector físico."));
        // The result is handed in directly below, so the start-up load and refresh must be over; a
        // late refresh would replace the message before it is compared.
        wait_first_load(w);
        wait_status_applied(w);
        QVERIFY(w->findChild<QDialog*>("alert") == nullptr);

        // Skips the network and feeds the result handler a kind and a text that would not normally
        // come together. It works synchronously, so the label and the dialog can be checked at
        // once.
        w->_after_sync(sent, message, static_cast<services::SyncKind>(kind), false);
        QCOMPARE(testing_support::child<QLabel>(w, "status_label")->text(), message);
        auto* dialog = w->findChild<QDialog*>("alert");
        QCOMPARE(dialog != nullptr, alert);
        if (dialog) QCOMPARE(dialog->findChild<QLabel*>("alert_message")->text(), message);
    }

    // Follows one poll run from start to finish: both records are sent, the list is reloaded, no
    // dialog opens, and the status line keeps the mode prompt instead of "Sincronizados: 2".
    void poll_synchronises_silently() {
        write_session("Ana", kEmail);
        add_pendientes({QStringLiteral("ENTRADA"), QStringLiteral("SALIDA")});
        ui::ScanWindow* w = open_scan(make_client(server_->options()));
        wait_first_load(w);
        wait_status_applied(w);
        QCOMPARE(testing_support::child<QLabel>(w, "offline_label")->text(),
                 QStringLiteral("En línea · Pendientes: 2"));
        const int loads = server_->hits("lista");

        w->_poll_online();
        // The next run is not armed while this one is working, so two runs cannot overlap and send
        // the same record twice.
        QVERIFY(!w->poll_scheduled());
        // The reload comes after the sending, so its arrival is the signal that the hits and the
        // queue below can be read without further waits.
        WAIT_COMPARE(server_->hits("lista"), loads + 1);
        QCOMPARE(server_->hits("entrada"), 1);
        QCOMPARE(server_->hits("salida"), 1);
        QCOMPARE(static_cast<int>(storage::get_pendientes_count()), 0);
        QVERIFY(w->findChild<QDialog*>("alert") == nullptr);
        QCOMPARE(testing_support::child<QLabel>(w, "status_label")->text(), kManual);
        WAIT_COMPARE(testing_support::child<QLabel>(w, "offline_label")->text(),
                     QStringLiteral("En línea"));
        // Re-armed for the next run once this one has finished.
        QVERIFY(w->poll_scheduled());
    }

    void poll_without_server_does_not_synchronise() {
        write_session("Ana", kEmail);
        add_pendientes({QStringLiteral("ENTRADA")});
        // The server can be reached but answers the probe with 503. That counts as offline, so a
        // connection alone is not enough to start sending.
        server_->probe_status = 503;
        ui::ScanWindow* w = open_scan(make_client(server_->options()));
        wait_status_applied(w);
        w->_poll_online();
        // The poll re-arms after an offline run too; otherwise a single outage would end automatic
        // synchronisation until the window was reopened.
        WAIT_VERIFY(w->poll_scheduled());
        WAIT_VERIFY(!w->_status_probe_running());
        QCOMPARE(testing_support::child<QLabel>(w, "offline_label")->text(),
                 QStringLiteral("Sin internet · Pendientes: 1"));
        QCOMPARE(server_->hits("entrada"), 0);
        QCOMPARE(static_cast<int>(storage::get_pendientes_count()), 1);
    }

    void window_answers_while_a_probe_waits() {
        write_session("Ana", kEmail);
        // Closed before the window opens, so that the probe made at start-up is the one held back.
        server_->probe_gate.close();
        ui::ScanWindow* w = open_scan(make_client(server_->options()));
        WAIT_COMPARE(server_->hits("probe"), 1);
        bool ticked = false;
        // A zero timer fires only when the event loop turns. The probe is still held when the
        // checks below run, so the tick proves that waiting for the server does not block the
        // interface.
        QTimer::singleShot(0, this, [&ticked] { ticked = true; });
        WAIT_VERIFY(ticked);
        QVERIFY(server_->probe_gate.held());
        QVERIFY(w->_status_probe_running());

        // Asked for while the probe runs: joined to it, and the count is read when its
        // answer arrives.
        w->_refresh_status();
        // Added after the first joined request. The label must still show "Pendientes: 1", which
        // it could not if the count had been taken when the refresh was asked for.
        add_pendientes({QStringLiteral("ENTRADA")});
        w->_refresh_status();
        server_->probe_gate.open();
        WAIT_COMPARE(testing_support::child<QLabel>(w, "offline_label")->text(),
                     QStringLiteral("En línea · Pendientes: 1"));
        // Three requests, the one at start-up and the two above, share one probe.
        QCOMPARE(server_->hits("probe"), 1);

        // Joining ends with the probe: a request made after the answer starts a new one, hence the
        // second hit.
        w->_refresh_status();
        WAIT_COMPARE(server_->hits("probe"), 2);
    }

    // The checks run right after _alert() with the dialog still open, so the call does not wait
    // for the answer. Application modality is what keeps input from the other windows meanwhile.
    void alert_returns_at_once_and_holds_the_input() {
        ui::ScanWindow* w = open_scan(make_client(server_->options()));
        w->_alert(QStringLiteral("Aviso"), QStringLiteral("Registro rechazado."));
        auto* dialog = w->findChild<QDialog*>("alert");
        QVERIFY(dialog != nullptr);
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->windowModality(), Qt::ApplicationModal);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Aviso"));
        QCOMPARE(dialog->findChild<QLabel*>("alert_message")->text(),
                 QStringLiteral("Registro rechazado."));
        // Watches for destruction, not just hiding: after OK the dialog must be deleted, or later
        // lookups by the name "alert" would find the old one. The deletion may come with a later
        // turn of the event loop, hence the wait.
        QPointer<QDialog> guard(dialog);
        QTest::mouseClick(dialog->findChild<QPushButton*>("alert_ok"), Qt::LeftButton);
        WAIT_VERIFY(guard.isNull());
    }

    void confirm_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("expected");
        QTest::newRow("yes") << "confirm_yes" << true;
        QTest::newRow("cancel") << "confirm_cancel" << false;
        QTest::newRow("closed from its frame") << "frame" << false;
    }

    // Unlike _alert(), _confirm() returns only once it has been answered, so the test cannot act
    // after the call. A timer started beforehand plays the user from inside the dialog's event
    // loop.
    void confirm() {
        QFETCH(QString, action);
        QFETCH(bool, expected);
        ui::ScanWindow* w = open_scan(make_client(server_->options()));
        bool seen = false;
        QTimer driver;
        driver.setInterval(10);
        connect(&driver, &QTimer::timeout, this, [&] {
            auto* dialog = w->findChild<QDialog*>("confirm");
            // Ticks that come before the dialog is visible are ignored, and seen keeps later ticks
            // from answering a second time while it closes.
            if (!dialog || !dialog->isVisible() || seen) return;
            seen = true;
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Modo automático"));
            if (action == QLatin1String("frame")) {
                dialog->close();
            } else {
                QTest::mouseClick(dialog->findChild<QPushButton*>(action), Qt::LeftButton);
            }
        });
        driver.start();
        const bool result = w->_confirm(QStringLiteral("Modo automático"),
                                        QStringLiteral("¿Activar modo automático?"));
        driver.stop();
        // Needed because false is also the expected value of two rows: without it, a call that
        // returned false without showing a dialog would pass.
        QVERIFY(seen);
        QCOMPARE(result, expected);
        QVERIFY(w->findChild<QDialog*>("confirm") == nullptr);
    }

    void logout_data() {
        QTest::addColumn<bool>("from_frame");
        QTest::newRow("SALIR") << false;
        QTest::newRow("closed from its frame") << true;
    }

    // Drives the whole run through ui::run_station(), which blocks until the station ends. Nothing
    // here signs in, so the stored session has to lead to the scan window. The button and the
    // window's frame must have the same effect.
    void logout() {
        QFETCH(bool, from_frame);
        write_session("Ana", kEmail);
        add_pendientes({QStringLiteral("ENTRADA")});
        api::ApiClient& client = make_client(server_->options());

        QPointer<ui::ScanWindow> seen;
        bool timed_out = false;
        QTimer driver;
        driver.setInterval(20);
        // The window is created inside run_station(), so the timer looks for it among the
        // top-level widgets every 20 ms and acts on the first visible one it finds.
        connect(&driver, &QTimer::timeout, this, [&] {
            if (seen) return;
            for (QWidget* top : QApplication::topLevelWidgets()) {
                auto* scan = qobject_cast<ui::ScanWindow*>(top);
                if (!scan || !scan->isVisible()) continue;
                seen = scan;
                scan->cancel_poll();
                if (from_frame) {
                    scan->close();
                } else {
                    QTest::mouseClick(testing_support::child<QPushButton>(scan, "logout_button"),
                                      Qt::LeftButton);
                }
            }
        });
        // Ends the event loop after 20 seconds, so that a logout that does not finish is reported
        // through timed_out instead of hanging the test run.
        QTimer watchdog;
        watchdog.setSingleShot(true);
        connect(&watchdog, &QTimer::timeout, this, [&] {
            timed_out = true;
            QCoreApplication::exit(1);
        });
        driver.start();
        watchdog.start(20000);
        ui::run_station(client);
        driver.stop();
        watchdog.stop();

        QVERIFY(!timed_out);
        QVERIFY(seen.isNull());
        QVERIFY(!session_file_exists());
        // Logging out removes the session but keeps the pending record, which can still be sent
        // after a later sign-in.
        QCOMPARE(static_cast<int>(storage::get_pendientes_count()), 1);
        // Logout ends the run: no login window may be left behind, not even a hidden one, as
        // topLevelWidgets() lists those too.
        for (QWidget* top : QApplication::topLevelWidgets()) {
            QVERIFY(qobject_cast<ui::LoginWindow*>(top) == nullptr);
        }
    }
};

// The .moc include that follows is required because the Q_OBJECT class is declared in this source
// file and not in a header.
QTEST_MAIN(ScanWindowTest)
#include "scan_window_test.moc"
