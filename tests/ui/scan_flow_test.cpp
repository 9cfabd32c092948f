// The scan and registration flow on the offscreen platform against the real development
// server: a synthetic ID card (a zxing-written QR) in front of a fake camera read by the
// real capture thread, a keyboard-wedge reader typing into the reader field, the
// registration dialog, the OK panel, and the offline road with its later silent sync.

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "api/client.h"
#include "common/temp_data_dir.h"
#include "config.h"
#include "http.h"
#include "qr_synth.h"
#include "scanner/frame_source.h"
#include "server_process.h"
#include "services/sound.h"
#include "station_fixture.h"
#include "storage/storage.h"
#include "ui/app.h"
#include "ui/registros_panel.h"
#include "ui/scan_window.h"
#include "widget_lookup.h"

using Json = support::Json;

namespace {

const char* const kOperator = "operador@instituto.example";
const char* const kPassword = "Asistencia-Demo-2026";
const QString kManualText = QStringLiteral("Modo manual: escanea el QR y elige ENTRADA o SALIDA.");
const QString kAutoText =
    QStringLiteral("Automático ON: acerca el carnet o usa el lector; se registra solo.");

std::string card_text(int id) {
    return "https://carnet.instituto.example/Usertbs/Verifydata/" + std::to_string(id);
}

class FakeCamera : public scanner::FrameSource {
public:
    FakeCamera(std::shared_ptr<qr_synth::InView> scene, bool opened)
        : scene_(std::move(scene)), opened_(opened) {}
    bool is_opened() const override { return opened_; }
    bool set(int, double) override { return true; }
    bool read(cv::Mat& frame) override { return opened_ && scene_->read(frame); }
    void release() override { opened_ = false; }

private:
    std::shared_ptr<qr_synth::InView> scene_;
    bool opened_;
};

// Camera 0 shows the scene; no other index opens. With no scene, nothing opens.
scanner::CameraScannerOptions camera_on(std::shared_ptr<qr_synth::InView> scene) {
    scanner::CameraScannerOptions o;
    // A camera that does not open is retried after a short pause, so stop() is quick.
    o.sleep = [](double ms) { scanner::sleep_ms(std::min(ms, 20.0)); };
    o.open_source = [scene](int index) -> std::unique_ptr<scanner::FrameSource> {
        return std::make_unique<FakeCamera>(scene ? scene : std::make_shared<qr_synth::InView>(),
                                            scene != nullptr && index == 0);
    };
    return o;
}

using station_test::kErrorTone;
using station_test::kSuccessFirst;
using station_test::kSuccessSecond;
using station_test::Tones;

QColor color_of(QLabel* label) {
    label->ensurePolished();
    return label->palette().color(QPalette::WindowText);
}
QColor hex(std::string_view h) {
    return QColor(QString::fromUtf8(h.data(), static_cast<qsizetype>(h.size())));
}

QString label_text(QWidget* parent, const char* name) {
    auto* l = parent ? parent->findChild<QLabel*>(QLatin1String(name)) : nullptr;
    return l ? l->text() : QStringLiteral("<missing %1>").arg(QLatin1String(name));
}

QPushButton* button(QWidget* parent, const char* name) {
    return parent ? parent->findChild<QPushButton*>(QLatin1String(name)) : nullptr;
}

// Answers the automatic-mode confirmation from inside its nested loop, after running
// `while_open` there.
void answer_confirm(ui::ScanWindow* w, bool yes, std::function<void()> while_open = {}) {
    auto* timer = new QTimer(w);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [w, timer, yes, while_open] {
        auto* dialog = w->findChild<QDialog*>(QStringLiteral("confirm"));
        if (dialog == nullptr || !dialog->isVisible()) return;
        timer->stop();
        timer->deleteLater();
        if (while_open) while_open();
        button(dialog, yes ? "confirm_yes" : "confirm_cancel")->click();
    });
    timer->start();
}

// The server's records of one person.
std::vector<Json> records_of(api::ApiClient& client, const Json& user) {
    std::vector<Json> out;
    const api::ListResult list = client.get_asistencias(user.value("ci", std::string()));
    for (const Json& row : list.rows) {
        if (row.value("ci", std::string()) == user.value("ci", std::string())) out.push_back(row);
    }
    return out;
}

QString display_name(const Json& user) {
    return QString::fromStdString(user.value("fullname", std::string()) + " " +
                                  user.value("surnames", std::string()))
        .trimmed();
}

}  // namespace

class ScanFlowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<devtest::ServerProcess> server_;
    // The server's data when it was restarted on it (then kept by the server object).
    std::filesystem::path restarted_data_;
    std::filesystem::path app_dir_;
    Tones tones_;
    api::ApiClient* client_ = nullptr;
    QPointer<QWidget> master_;
    QPointer<ui::ScanWindow> w_;
    std::shared_ptr<std::atomic<double>> now_ = std::make_shared<std::atomic<double>>(1.0e6);

    // A client on the server, logged in (which stores the session). Clients live until
    // the program ends: workers of a finished test may still hold one.
    api::ApiClient& client() {
        if (client_ == nullptr) {
            api::ClientOptions o;
            o.base_url = server_->base_url();
            o.ca_file = server_->ca_file().string();
            client_ = new api::ApiClient(o);
        }
        return *client_;
    }

    Json user(int id) {
        const api::UsuarioResult r = client().get_usuario(id);
        if (!r.ok || !r.usuario) qFatal("user %d not found: %s", id, r.message.c_str());
        return *r.usuario;
    }

    // The window, its probes and poll left to the test; `scene` null: no camera opens.
    // `driven`: the window's clock is the test's, otherwise the system's.
    ui::ScanWindow* open(std::shared_ptr<qr_synth::InView> scene, bool driven) {
        master_ = new QWidget;
        ui::ScanWindowOptions options;
        options.camera = camera_on(std::move(scene));
        if (driven) options.clock = [now = now_] { return now->load(); };
        w_ = new ui::ScanWindow(master_, client(), options);
        w_->cancel_poll();
        return w_.data();
    }

    void type_reading(ui::ScanWindow* w, const QString& text, bool with_return) {
        for (const QChar c : text)
            QTest::keyClicks(testing_support::child<QLineEdit>(w, "hid_entry"), QString(c));
        if (with_return)
            QTest::keyClick(testing_support::child<QLineEdit>(w, "hid_entry"), Qt::Key_Return);
    }

    QDialog* wait_dialog(ui::ScanWindow* w) {
        if (!QTest::qWaitFor([w] { return w->flow().dialog() && w->flow().dialog()->isVisible(); },
                             15000))
            return nullptr;
        return qobject_cast<QDialog*>(w->flow().dialog());
    }

private slots:
    void initTestCase() {
        ui::prepare_toolkit();
        app_dir_ = testing_support::make_temp_dir("station-flow-test");
        config::init_paths_for_tests(app_dir_);
        server_ = std::make_unique<devtest::ServerProcess>();
        sound::set_tone_observer([this](int freq, int) { tones_.add(freq); });
    }

    void cleanupTestCase() {
        sound::set_tone_observer({});
        server_.reset();
        std::error_code ec;
        std::filesystem::remove_all(app_dir_, ec);
        if (!restarted_data_.empty())
            std::filesystem::remove_all(restarted_data_.parent_path(), ec);
    }

    void init() {
        std::error_code ec;
        std::filesystem::remove_all(config::DATA_DIR, ec);
        std::filesystem::create_directories(config::DATA_DIR, ec);
        const api::LoginResult login = client().login(kOperator, kPassword);
        QVERIFY2(login.ok, login.message.c_str());
        tones_.clear();
        now_->store(1.0e6);
    }

    void cleanup() {
        delete master_.data();
        QTest::qWait(50);
    }

    // One card in front of the camera in automatic mode: one ENTRADA on the server, the
    // success tone, the OK panel with the name, the records reloaded; the card left in
    // view is not registered again, neither while the panel is shown nor after it.
    void camera_card_registers_once_in_automatic_mode() {
        const Json person = user(13);
        auto scene = std::make_shared<qr_synth::InView>();
        qr_synth::Scene desk;
        desk.card = false;
        scene->show(qr_synth::card_frame(desk));
        ui::ScanWindow* w = open(scene, false);

        answer_confirm(w, true);
        testing_support::child<QCheckBox>(w, "auto_check")->click();
        QVERIFY(testing_support::child<QCheckBox>(w, "auto_check")->isChecked());
        QCOMPARE(testing_support::child<QLabel>(w, "status_label")->text(), kAutoText);

        qr_synth::Scene card;
        card.text = card_text(13);
        scene->show(qr_synth::card_frame(card));

        QTRY_VERIFY_WITH_TIMEOUT(w->flow().ok_panel(), 20000);
        QWidget* panel = w->flow().ok_panel();
        QCOMPARE(label_text(panel, "ok_tipo"), QStringLiteral("ENTRADA REGISTRADA"));
        QCOMPARE(label_text(panel, "ok_nombre"), display_name(person));
        QTRY_VERIFY(tones_.count(kSuccessFirst) == 1 && tones_.count(kSuccessSecond) == 1);
        QCOMPARE(tones_.count(kErrorTone), 0);

        const auto rows = records_of(client(), person);
        QCOMPARE(rows.size(), std::size_t{1});
        QCOMPARE(QString::fromStdString(rows[0].value("estado", std::string())),
                 QStringLiteral("EN_INSTALACIONES"));
        // The records panel was reloaded and shows the new entry.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const Json& r :
                     testing_support::child<ui::RegistrosPanel>(w, "registros")->rows()) {
                    if (r.value("ci", std::string()) == person.value("ci", std::string()))
                        return true;
                }
                return false;
            }(),
            10000);

        // Still in view after the panel has closed by itself: the repeat is told, not
        // registered.
        QTRY_VERIFY_WITH_TIMEOUT(!w->flow().ok_panel(), 6000);
        QTRY_COMPARE_WITH_TIMEOUT(
            testing_support::child<QLabel>(w, "status_label")->text(),
            QStringLiteral("Lectura repetida: ya registrado hace unos segundos."), 6000);
        QTest::qWait(1000);
        QVERIFY(!w->flow().ok_panel());
        QVERIFY(!w->flow().busy());
        const auto after = records_of(client(), person);
        QCOMPARE(after.size(), std::size_t{1});
        QVERIFY(after[0].value("fechaSalida", Json()).is_null());
        QCOMPARE(tones_.count(kSuccessFirst), 1);
    }

    // A keyboard-wedge reader types one character at a time, with or without a final
    // Return, and in the US layout's "-" for "/": the reading reaches the dialog. ENTRADA
    // registers; SALIDA refused by the server keeps the dialog, with the message in red.
    void reader_readings_reach_the_dialog() {
        ui::ScanWindow* w = open(nullptr, true);

        const Json ana = user(14);
        type_reading(w, QStringLiteral("uSeRtBs-VeRiFyDaTa-14"), true);
        QCOMPARE(testing_support::child<QLineEdit>(w, "hid_entry")->text(), QString());
        QCOMPARE(testing_support::child<QLabel>(w, "hid_status")->text(),
                 QStringLiteral("QR recibido del lector físico..."));
        QDialog* dialog = wait_dialog(w);
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Registrar asistencia"));
        QCOMPARE(label_text(dialog, "modal_nombre"), display_name(ana));
        QCOMPARE(label_text(dialog, "modal_identity"),
                 QStringLiteral("ID: 14  |  CI: %1\n%2")
                     .arg(QString::fromStdString(ana.value("ci", std::string())),
                          QString::fromStdString(ana.value("specialty", std::string()))));
        QCOMPARE(label_text(dialog, "modal_estado"), QStringLiteral("Estado: Sin entrada abierta"));
        QCOMPARE(label_text(dialog, "modal_result"), QStringLiteral("Elige ENTRADA o SALIDA."));

        button(dialog, "modal_entrada")->click();
        // One press, one registration.
        QVERIFY(!button(dialog, "modal_entrada")->isEnabled());
        QVERIFY(!button(dialog, "modal_salida")->isEnabled());
        QCOMPARE(label_text(dialog, "modal_result"), QStringLiteral("Registrando entrada..."));
        QTRY_VERIFY_WITH_TIMEOUT(w->flow().ok_panel(), 15000);
        QVERIFY(!w->flow().dialog());
        QCOMPARE(label_text(w->flow().ok_panel(), "ok_tipo"), QStringLiteral("ENTRADA REGISTRADA"));
        QCOMPARE(testing_support::child<QLabel>(w, "status_label")->text(), kManualText);
        QCOMPARE(color_of(testing_support::child<QLabel>(w, "status_label")),
                 hex(config::COLOR_OK));
        QTRY_VERIFY(tones_.count(kSuccessSecond) == 1);
        QVERIFY(user(14).value("entradaAbierta", false));
        button(w->flow().ok_panel(), "ok_button")->click();
        QVERIFY(!w->flow().ok_panel());

        now_->store(now_->load() + 1000);
        const Json luis = user(15);
        type_reading(w, QStringLiteral("Usertbs/Verifydata/15"), false);
        dialog = wait_dialog(w);
        QVERIFY(dialog);
        QCOMPARE(label_text(dialog, "modal_nombre"), display_name(luis));
        QCOMPARE(testing_support::child<QLineEdit>(w, "hid_entry")->text(), QString());

        button(dialog, "modal_salida")->click();
        QCOMPARE(label_text(dialog, "modal_result"), QStringLiteral("Registrando salida..."));
        QTRY_VERIFY_WITH_TIMEOUT(button(dialog, "modal_salida")->isEnabled(), 15000);
        const std::string refusal = client().registrar_salida(15).message;
        QCOMPARE(label_text(dialog, "modal_result"), QString::fromStdString(refusal));
        QCOMPARE(color_of(dialog->findChild<QLabel*>(QStringLiteral("modal_result"))),
                 hex(config::COLOR_ERR));
        QTRY_VERIFY(tones_.count(kErrorTone) == 1);
        QVERIFY(w->flow().dialog() == dialog);
        QVERIFY(w->flow().busy());
        QVERIFY(records_of(client(), luis).empty());

        button(dialog, "modal_cancelar")->click();
        QVERIFY(!w->flow().dialog());
        QVERIFY(!w->flow().busy());
        QTRY_COMPARE(testing_support::child<QLabel>(w, "hid_status")->text(),
                     QStringLiteral("Foco listo: escanea con el lector físico."));
    }

    // A reader types into whatever holds the keyboard, fast keys and a Return at the end.
    // Typed at the button that has the focus in each window of the flow, the reading
    // never presses it: while the registration dialog, the OK panel or the confirmation
    // is open the reading is dropped and the window stays as it was; with an alert open
    // the flow is idle and the reading is handled. The operator's own keys still work
    // there. When the window closes, the scan window is active again with the reader
    // field focused, and the next reading, typed wherever the focus now is, goes through.
    void reader_keys_never_press_a_button_data() {
        QTest::addColumn<QString>("window");
        QTest::newRow("registration dialog") << QStringLiteral("dialog");
        QTest::newRow("OK panel") << QStringLiteral("panel");
        QTest::newRow("alert") << QStringLiteral("alert");
        QTest::newRow("automatic-mode confirmation") << QStringLiteral("confirm");
    }
    void reader_keys_never_press_a_button() {
        QFETCH(QString, window);
        ui::ScanWindow* w = open(nullptr, true);
        QTest::qWait(500);  // past the start-up focus
        auto reader_at = [this](QWidget* target, int id) {
            now_->store(now_->load() + 1000);
            QVERIFY2(target, "nothing holds the keyboard");
            QTest::keyClicks(target, QString::fromStdString(card_text(id)));
            QTest::keyClick(target, Qt::Key_Return);
        };
        // The operator's key, well after the last reader key.
        auto operator_key = [this](QWidget* target, Qt::Key key) {
            now_->store(now_->load() + 1000);
            QTest::keyClick(target, key);
        };
        auto dropped = [w] {
            QCOMPARE(testing_support::child<QLineEdit>(w, "hid_entry")->text(), QString());
            QCOMPARE(testing_support::child<QLabel>(w, "hid_status")->text(),
                     QStringLiteral("QR recibido del lector físico..."));
        };
        int next = 27;

        if (window == QLatin1String("dialog")) {
            const Json shown = user(25);
            reader_at(testing_support::child<QLineEdit>(w, "hid_entry"), 25);
            QDialog* dialog = wait_dialog(w);
            QVERIFY(dialog);
            const std::uint64_t serial = w->flow().dialog_serial();
            reader_at(button(dialog, "modal_entrada"), 26);
            reader_at(button(dialog, "modal_salida"), 26);
            dropped();
            QTest::qWait(1000);
            QVERIFY(w->flow().dialog() == dialog && w->flow().dialog_serial() == serial);
            QCOMPARE(label_text(dialog, "modal_nombre"), display_name(shown));
            QCOMPARE(label_text(dialog, "modal_result"), QStringLiteral("Elige ENTRADA o SALIDA."));
            QVERIFY(button(dialog, "modal_entrada")->isEnabled());
            QVERIFY(records_of(client(), shown).empty());
            operator_key(button(dialog, "modal_cancelar"), Qt::Key_Return);
            QVERIFY(!w->flow().dialog());
        } else if (window == QLatin1String("panel")) {
            w->flow()._show_auto_ok(QStringLiteral("ENTRADA"), QStringLiteral("Ana"),
                                    Json{{"id", 5}}, QStringLiteral("Hecho."));
            QPointer<QWidget> panel = w->flow().ok_panel();
            reader_at(button(panel, "ok_button"), 26);
            dropped();
            QTest::qWait(300);
            QVERIFY(panel && w->flow().ok_panel() == panel && panel->isVisible());
            QVERIFY(!w->flow().dialog() && !w->flow().busy());
            operator_key(button(panel, "ok_button"), Qt::Key_Escape);
            QVERIFY(!w->flow().ok_panel());
        } else if (window == QLatin1String("alert")) {
            w->_alert(QStringLiteral("Aviso"), QStringLiteral("Rechazado."));
            QPointer<QWidget> alert = w->open_alert();
            QVERIFY(alert && alert->isVisible());
            const Json read = user(26);
            reader_at(button(alert, "alert_ok"), 26);
            QDialog* dialog = wait_dialog(w);
            QVERIFY(dialog);
            QCOMPARE(label_text(dialog, "modal_nombre"), display_name(read));
            QVERIFY(alert && alert->isVisible());
            button(dialog, "modal_cancelar")->click();
            operator_key(button(alert, "alert_ok"), Qt::Key_Space);
            QTRY_VERIFY(!alert || !alert->isVisible());
        } else {
            bool still_open = false;
            answer_confirm(w, true, [&] {
                auto* confirm = w->findChild<QDialog*>(QStringLiteral("confirm"));
                reader_at(button(confirm, "confirm_yes"), 26);
                reader_at(button(confirm, "confirm_cancel"), 26);
                dropped();
                QTest::qWait(300);
                still_open = confirm->isVisible() && !w->flow().dialog() && !w->flow().busy();
                // The operator's Return on "Sí, activar" answers it; the helper's click
                // then finds the dialog gone.
                operator_key(button(confirm, "confirm_yes"), Qt::Key_Return);
            });
            testing_support::child<QCheckBox>(w, "auto_check")->click();
            QVERIFY(still_open);
            QVERIFY(testing_support::child<QCheckBox>(w, "auto_check")->isChecked());
        }

        QTRY_VERIFY(QApplication::activeWindow() == w);
        QTRY_VERIFY(testing_support::child<QLineEdit>(w, "hid_entry")->hasFocus());
        const Json person = user(next);
        reader_at(QApplication::focusWidget(), next);
        if (window == QLatin1String("confirm")) {
            QTRY_VERIFY_WITH_TIMEOUT(w->flow().ok_panel(), 15000);
            QCOMPARE(label_text(w->flow().ok_panel(), "ok_nombre"), display_name(person));
            QCOMPARE(records_of(client(), person).size(), std::size_t{1});
        } else {
            QDialog* dialog = wait_dialog(w);
            QVERIFY(dialog);
            QCOMPARE(label_text(dialog, "modal_nombre"), display_name(person));
            button(dialog, "modal_cancelar")->click();
        }
    }

    // Return in the cédula field searches, as "BUSCAR" does.
    void return_in_the_cedula_field_searches() {
        ui::ScanWindow* w = open(nullptr, true);
        const Json person = user(28);
        testing_support::child<QLineEdit>(w, "ci_entry")->setFocus();
        QTest::keyClicks(testing_support::child<QLineEdit>(w, "ci_entry"),
                         QString::fromStdString(person.value("ci", std::string())));
        QTest::keyClick(testing_support::child<QLineEdit>(w, "ci_entry"), Qt::Key_Return);
        QDialog* dialog = wait_dialog(w);
        QVERIFY(dialog);
        QCOMPARE(label_text(dialog, "modal_nombre"), display_name(person));
        button(dialog, "modal_cancelar")->click();
    }

    // Dots typed as a cédula in automatic mode look that cédula up, nothing else: the
    // server's own refusal in the status line, no registration, and the server saw one
    // request, for that literal cédula.
    void dots_typed_as_a_cedula_look_up_that_cedula_alone() {
        ui::ScanWindow* w = open(nullptr, true);
        testing_support::child<QCheckBox>(w, "auto_check")->setChecked(true);
        const devtest::Http http(server_->base_url(), server_->ca_file().string());
        const auto requests = [&http] { return http.get("_test/requests").json()["requests"]; };
        for (const QString& typed : {QStringLiteral(".."), QStringLiteral("../usuario/1")}) {
            const std::size_t before = requests().size();
            QLineEdit* ci = testing_support::child<QLineEdit>(w, "ci_entry");
            ci->clear();
            ci->setFocus();
            // The refusal of the previous cédula must not pass for this one's.
            QLabel* status = testing_support::child<QLabel>(w, "status_label");
            status->clear();
            QTest::keyClicks(ci, typed);
            QTest::keyClick(ci, Qt::Key_Return);
            QTRY_VERIFY_WITH_TIMEOUT(
                status->text().startsWith(QStringLiteral("La cédula no es válida")), 15000);
            QVERIFY(!w->flow().ok_panel());
            QVERIFY(!w->flow().dialog());
            // Besides the look-up only what the window sends by itself: probes and its
            // list of records, which always carries its query.
            const std::string looked_up = "/api/ApiAsistencias/cedula/" + typed.toStdString();
            int lookups = 0;
            const Json log = requests();
            for (std::size_t k = before; k < log.size(); ++k) {
                const std::string path = log[k]["path"];
                const std::string target = log[k]["target"];
                lookups += path == looked_up ? 1 : 0;
                QVERIFY2(path == "/" || path == looked_up ||
                             target.rfind("/api/ApiAsistencias?take=", 0) == 0,
                         target.c_str());
            }
            QCOMPARE(lookups, 1);
        }
    }

    // Automatic registrations failing one after the other (a card left in view): each
    // plays the error tone once, and only the first opens an alert.
    void one_alert_at_a_time() {
        ui::ScanWindow* w = open(nullptr, true);
        const Json data{{"id", 5}, {"fullname", "Ana"}};
        for (int i = 0; i < 3; ++i) {
            w->flow().set_busy(true);
            w->flow()._after_auto(false, QStringLiteral("Rechazado %1.").arg(i), std::nullopt,
                                  QString(), data);
            QVERIFY(!w->flow().busy());
        }
        QTRY_COMPARE(tones_.count(kErrorTone), 3);
        int alerts = 0;
        for (QDialog* d : w->findChildren<QDialog*>(QStringLiteral("alert")))
            alerts += d->isVisible() ? 1 : 0;
        QCOMPARE(alerts, 1);
        QCOMPARE(label_text(w->open_alert(), "alert_message"), QStringLiteral("Rechazado 0."));
        button(w->open_alert(), "alert_ok")->click();
        QTRY_VERIFY(!w->open_alert());
        // Closed, the next failure is told again.
        w->flow()._after_auto(false, QStringLiteral("Otra vez."), std::nullopt, QString(), data);
        QVERIFY(w->open_alert());
        QCOMPARE(label_text(w->open_alert(), "alert_message"), QStringLiteral("Otra vez."));
    }

    // The marker typed with dashes is only mended for the reader, never for the camera.
    void camera_text_with_dashes_is_invalid() {
        ui::ScanWindow* w = open(nullptr, true);
        w->flow().camera_reader()("USERTBS-VERIFYDATA-14");
        QTRY_COMPARE(testing_support::child<QLabel>(w, "status_label")->text(),
                     QStringLiteral("QR inválido. Se espera .../Usertbs/Verifydata/{id}"));
        QCOMPARE(color_of(testing_support::child<QLabel>(w, "status_label")),
                 hex(config::COLOR_ERR));
        QTRY_VERIFY(tones_.count(kErrorTone) == 1);
        QVERIFY(!w->flow().busy());
    }

    // A reading that the debouncer drops (inside its cool-down) leaves its text in the
    // field; the next reading starts on a clean field, so its own id is the one read.
    void leftover_reader_text_is_cleared_by_the_next_reading_data() {
        QTest::addColumn<bool>("dropped_with_return");
        QTest::addColumn<bool>("next_with_return");
        QTest::newRow("dropped at Return, next with Return") << true << true;
        QTest::newRow("dropped when quiet, next when quiet") << false << false;
        QTest::newRow("dropped at Return, next when quiet") << true << false;
    }
    void leftover_reader_text_is_cleared_by_the_next_reading() {
        QFETCH(bool, dropped_with_return);
        QFETCH(bool, next_with_return);
        ui::ScanWindow* w = open(nullptr, true);

        type_reading(w, QStringLiteral("hola"), true);
        QCOMPARE(testing_support::child<QLabel>(w, "status_label")->text(),
                 QStringLiteral("QR inválido. Se espera .../Usertbs/Verifydata/{id}"));

        now_->store(now_->load() + 100);
        type_reading(w, QStringLiteral("Usertbs/Verifydata/17"), dropped_with_return);
        if (!dropped_with_return) QTest::qWait(config::HID_DEBOUNCE_MS + 150);
        QCOMPARE(testing_support::child<QLineEdit>(w, "hid_entry")->text(),
                 QStringLiteral("Usertbs/Verifydata/17"));
        QVERIFY(!w->flow().busy());

        now_->store(now_->load() + 2000);
        const Json next = user(18);
        type_reading(w, QStringLiteral("Usertbs/Verifydata/18"), next_with_return);
        QDialog* dialog = wait_dialog(w);
        QVERIFY(dialog);
        QCOMPARE(label_text(dialog, "modal_nombre"), display_name(next));
        button(dialog, "modal_cancelar")->click();
    }

    // While the confirmation of automatic mode is open, readings are dropped without a
    // stamp; "Cancelar" leaves the box unticked and the status line as it was.
    void readings_during_the_confirmation_are_dropped() {
        ui::ScanWindow* w = open(nullptr, true);
        // Past the start-up refresh of the status line.
        QTest::qWait(200);
        w->_set_status(QStringLiteral("antes"), config::COLOR_ACCENT);
        bool busy_meanwhile = true;
        answer_confirm(w, false, [&] {
            w->flow().camera_reader()(card_text(19));
            QTest::qWait(50);
            w->flow()._on_hid_complete(card_text(19));
            QTest::qWait(50);
            busy_meanwhile = w->flow().busy() || w->flow().dialog();
        });
        testing_support::child<QCheckBox>(w, "auto_check")->click();
        QVERIFY(!busy_meanwhile);
        QVERIFY(!testing_support::child<QCheckBox>(w, "auto_check")->isChecked());
        QCOMPARE(testing_support::child<QLabel>(w, "status_label")->text(),
                 QStringLiteral("antes"));
        QTest::qWait(300);
        QVERIFY(!w->flow().dialog());

        // A status refresh while the question is open still shows manual mode.
        QString shown_meanwhile;
        answer_confirm(w, false, [&] {
            w->_refresh_status();
            shown_meanwhile = testing_support::child<QLabel>(w, "status_label")->text();
        });
        testing_support::child<QCheckBox>(w, "auto_check")->click();
        QCOMPARE(shown_meanwhile, kManualText);

        // The same reading once the operator has answered goes through: the dropped
        // readings started no cool-down (the test's clock stands still, so one would
        // still hold).
        w->flow()._on_hid_complete(card_text(19));
        QVERIFY(wait_dialog(w));
        button(w->flow().dialog(), "modal_cancelar")->click();
    }

    // A manual result whose dialog was cancelled meanwhile never touches the dialog
    // opened since for someone else; when the flow is idle it is told as usual.
    void late_manual_result_leaves_a_newer_dialog_alone() {
        ui::ScanWindow* w = open(nullptr, true);
        const Json first = user(20);
        const Json second = user(21);
        w->flow().set_busy(true);
        w->flow()._show_manual_modal(first);
        const std::uint64_t old_serial = w->flow().dialog_serial();
        button(w->flow().dialog(), "modal_cancelar")->click();
        QVERIFY(!w->flow().dialog());

        w->flow().set_busy(true);
        w->flow()._show_manual_modal(second);
        QPointer<QWidget> newer = w->flow().dialog();
        w->flow()._after_manual(true, QStringLiteral("Registrado."), QStringLiteral("ENTRADA"),
                                first, old_serial);
        w->flow()._after_manual(false, QStringLiteral("Rechazado."), QStringLiteral("SALIDA"),
                                first, old_serial);
        QVERIFY(newer && w->flow().dialog() == newer);
        QCOMPARE(label_text(newer, "modal_result"), QStringLiteral("Elige ENTRADA o SALIDA."));
        QVERIFY(button(newer, "modal_entrada")->isEnabled());
        QVERIFY(w->flow().busy());
        QVERIFY(!w->flow().ok_panel());

        button(newer, "modal_cancelar")->click();
        w->flow()._after_manual(true, QStringLiteral("Registrado."), QStringLiteral("SALIDA"),
                                second, old_serial + 1);
        QVERIFY(w->flow().ok_panel());
        QCOMPARE(label_text(w->flow().ok_panel(), "ok_tipo"), QStringLiteral("SALIDA REGISTRADA"));
        QCOMPARE(testing_support::child<QLabel>(w, "status_label")->text(), kManualText);
        QTRY_VERIFY(tones_.count(kSuccessSecond) == 1);
    }

    // The countdown reads 3, 2, 1 and closes on the fourth step; "OK" closes at once and
    // cancels the pending step; a second panel replaces the first and starts again at 3.
    void ok_panel_counts_down_and_closes() {
        ui::ScanWindow* w = open(nullptr, true);
        const Json data{{"id", 5}, {"ci", nullptr}, {"fullname", "Ana"}};
        auto counter = [w] { return label_text(w->flow().ok_panel(), "ok_counter"); };
        auto step = [w] {
            QVERIFY(w->flow().ok_countdown_running());
            w->flow().step_ok_countdown();
        };

        w->flow()._show_auto_ok(QStringLiteral("Entrada"), QStringLiteral("Ana"), data,
                                QStringLiteral("Hecho."));
        QCOMPARE(label_text(w->flow().ok_panel(), "ok_tipo"), QStringLiteral("ENTRADA REGISTRADA"));
        QCOMPARE(label_text(w->flow().ok_panel(), "ok_detalle"), QStringLiteral("CI: \nHecho."));
        QCOMPARE(counter(), QStringLiteral("Se cierra en 3s · pulsa OK para continuar"));
        step();
        QCOMPARE(counter(), QStringLiteral("Se cierra en 2s · pulsa OK para continuar"));
        step();
        QCOMPARE(counter(), QStringLiteral("Se cierra en 1s · pulsa OK para continuar"));
        QPointer<QWidget> first = w->flow().ok_panel();
        step();
        QVERIFY(!w->flow().ok_panel());
        QVERIFY(!w->flow().ok_countdown_running());
        QTRY_VERIFY(!first);
        QTRY_COMPARE(testing_support::child<QLabel>(w, "hid_status")->text(),
                     QStringLiteral("Foco listo: escanea con el lector físico."));

        w->flow()._show_auto_ok(QStringLiteral("Asistencia"), QStringLiteral("Ana"), data,
                                QStringLiteral("x"));
        QCOMPARE(label_text(w->flow().ok_panel(), "ok_tipo"),
                 QStringLiteral("ASISTENCIA REGISTRADA"));
        step();
        QPointer<QWidget> replaced = w->flow().ok_panel();
        w->flow()._show_auto_ok(QStringLiteral("SALIDA"), QStringLiteral("Ana"), data,
                                QStringLiteral("y"));
        QVERIFY(w->flow().ok_panel() != replaced);
        QCOMPARE(counter(), QStringLiteral("Se cierra en 3s · pulsa OK para continuar"));
        QTRY_VERIFY(!replaced);

        QVERIFY(w->flow().ok_countdown_running());
        button(w->flow().ok_panel(), "ok_button")->click();
        QVERIFY(!w->flow().ok_panel());
        QVERIFY(!w->flow().ok_countdown_running());
    }

    // Server stopped: the registration is kept as pending, told with "Guardado local — ",
    // and counted in the header; with the server back, the poll sends it silently.
    void offline_registration_is_kept_and_sent_by_the_poll() {
        const Json person = user(16);
        const int port = server_->port();
        const std::filesystem::path data_dir = server_->data_dir();
        server_->keep_data();
        server_->stop();
        restarted_data_ = data_dir;

        ui::ScanWindow* w = open(nullptr, true);
        QTRY_VERIFY_WITH_TIMEOUT(testing_support::child<QLabel>(w, "offline_label")
                                     ->text()
                                     .startsWith(QStringLiteral("Sin internet")),
                                 10000);
        answer_confirm(w, true);
        testing_support::child<QCheckBox>(w, "auto_check")->click();

        type_reading(w, QStringLiteral("Usertbs/Verifydata/16"), true);
        QTRY_VERIFY_WITH_TIMEOUT(w->flow().ok_panel(), 15000);
        QCOMPARE(label_text(w->flow().ok_panel(), "ok_tipo"), QStringLiteral("ENTRADA REGISTRADA"));
        QCOMPARE(label_text(w->flow().ok_panel(), "ok_nombre"), QStringLiteral("Usuario #16"));
        QCOMPARE(
            label_text(w->flow().ok_panel(), "ok_detalle"),
            QStringLiteral("CI: \nGuardado local — ENTRADA guardada localmente (sin internet)."));
        QTRY_VERIFY(tones_.count(kSuccessSecond) == 1);

        const Json pending = storage::get_pendientes();
        QCOMPARE(pending.size(), std::size_t{1});
        QCOMPARE(storage::id_from_json(pending[0].value("idUser", Json())), std::int64_t{16});
        QCOMPARE(QString::fromStdString(pending[0].value("tipo", std::string())),
                 QStringLiteral("ENTRADA"));
        QTRY_COMPARE_WITH_TIMEOUT(testing_support::child<QLabel>(w, "offline_label")->text(),
                                  QStringLiteral("Sin internet · Pendientes: 1"), 10000);
        button(w->flow().ok_panel(), "ok_button")->click();

        server_ = std::make_unique<devtest::ServerProcess>(
            std::vector<std::string>{"--test-mode", "--port", std::to_string(port)}, data_dir);
        w->_set_status(QStringLiteral("antes"), config::COLOR_ACCENT);
        w->_poll_online();
        QTRY_COMPARE_WITH_TIMEOUT(storage::get_pendientes_count(), std::size_t{0}, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(testing_support::child<QLabel>(w, "offline_label")->text(),
                                  QStringLiteral("En línea"), 10000);
        QVERIFY(user(16).value("entradaAbierta", false));
        QCOMPARE(records_of(client(), person).size(), std::size_t{1});
        QVERIFY(!w->findChild<QDialog*>(QStringLiteral("alert")));
        QVERIFY(!testing_support::child<QLabel>(w, "status_label")
                     ->text()
                     .startsWith(QStringLiteral("Sincronizados")));
    }
};

QTEST_MAIN(ScanFlowTest)
#include "scan_flow_test.moc"
