#include "ui/scan_flow.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "config.h"
#include "scanner/hid_reader.h"
#include "scanner/qr_parser.h"
#include "services/asistencia.h"
#include "services/sound.h"
#include "storage/storage.h"
#include "storage/tipo.h"
#include "support/json_read.h"
#include "ui/look.h"
#include "ui/reader_keys.h"

namespace ui {
namespace {

constexpr int REFOCUS_AFTER_ERROR_MS = 200;
constexpr int REFOCUS_AFTER_CLOSE_MS = 150;
constexpr int OK_TICK_MS = 1000;

const char* const LOCAL_PREFIX = "Guardado local — ";
// A worker's failure that brought no text of its own.
constexpr std::string_view kUnexpected = "Error inesperado.";

// A member of a user record as text: strings as they are, numbers in decimal, and a
// missing or null member as empty text.
QString field_text(const support::Json& data, const char* key) {
    return QString::fromStdString(support::text_form(support::member(data, key)));
}

std::string nombre_of(const support::Json& data) {
    const QString full =
        field_text(data, "fullname") + QLatin1Char(' ') + field_text(data, "surnames");
    return full.trimmed().toStdString();
}

// A registration's message as the operator reads it: one kept offline says so first.
QString told_message(bool ok, bool offline, const std::string& message) {
    return QString::fromStdString(ok && offline ? LOCAL_PREFIX + message : message);
}

// A keyboard-wedge reader set up for a US layout, on a Spanish or Latin American one,
// types each "/" of the code as "-". Only the marker is restored, so the parser and the
// camera path keep their own rules.
std::string restore_reader_slashes(const std::string& value) {
    QString text = QString::fromStdString(value);
    text.replace(QStringLiteral("Usertbs-Verifydata-"), QStringLiteral("Usertbs/Verifydata/"),
                 Qt::CaseInsensitive);
    return text.toStdString();
}

// Key releases and Return of the reader field. Return is consumed on its press, so the
// line edit (and anything listening to it) never sees it.
class HidKeyFilter : public QObject {
public:
    HidKeyFilter(ScanFlow* flow, QObject* parent) : QObject(parent), _flow(flow) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                _flow->_on_hid_enter();
                return true;
            }
        } else if (event->type() == QEvent::KeyRelease) {
            _flow->_on_hid_key();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    ScanFlow* _flow;
};

// Keeps the stamps of the last AUTO_REPEAT_BLOCK_MS only.
void remember_ok(std::map<std::int64_t, double>& recent, const support::Json& data, double now) {
    for (auto it = recent.begin(); it != recent.end();) {
        it = now - it->second >= config::AUTO_REPEAT_BLOCK_MS ? recent.erase(it) : std::next(it);
    }
    recent[storage::id_from_json(data.is_object() ? data.value("id", support::Json())
                                                  : support::Json())] = now;
}

void set_choices_enabled(QWidget* dialog, bool enabled) {
    for (const char* name : {"modal_entrada", "modal_salida"}) {
        if (auto* b = dialog->findChild<QPushButton*>(QLatin1String(name))) b->setEnabled(enabled);
    }
}

}  // namespace

ScanFlow::ScanFlow(QWidget* window, ScanFlowHost& host,
                   std::shared_ptr<services::AsistenciaService> service, ScanFlowWidgets widgets,
                   support::MsClock clock)
    : QObject(window),
      _window(window),
      _host(host),
      _service(std::move(service)),
      ci_entry(widgets.ci_entry),
      auto_check(widgets.auto_check),
      status_label(widgets.status_label),
      hid_entry(widgets.hid_entry),
      hid_status(widgets.hid_status),
      _clock(std::move(clock)),
      _schedule_after(make_scheduler(this)) {
    setObjectName(QStringLiteral("scan_flow"));
    _wire(widgets.buscar_button);
}

ScanFlow::~ScanFlow() = default;

void ScanFlow::_wire(QPushButton* buscar_button) {
    // The debouncer's timers run through here so that a reading it drops (inside its
    // cool-down) is noticed: nothing completed, no key came since, and the field still
    // holds the text.
    auto schedule = [this](int ms, support::Task fn) {
        const std::uint64_t keys = _hid_keys;
        schedule_on_ui(this, ms, [this, keys, fn = std::move(fn)] {
            const std::uint64_t before = _hid_completions;
            fn();
            if (_hid_completions == before && _hid_keys == keys &&
                !hid_entry->text().trimmed().isEmpty()) {
                _hid_stale = hid_entry->text();
            }
        });
    };
    _hid = std::make_unique<scanner::HidDebouncer>(
        schedule, [this](const std::string& value) { _on_hid_complete(value); },
        config::HID_DEBOUNCE_MS, _clock);
    hid_entry->installEventFilter(new HidKeyFilter(this, hid_entry));
    new ReaderKeyRouter(*this, hid_entry, _window);
    connect(buscar_button, &QPushButton::clicked, this, [this] { _buscar_cedula(); });
    connect(ci_entry, &QLineEdit::returnPressed, this, [this] { _buscar_cedula(); });
    // clicked, not toggled: unticking the box from code must not ask again.
    connect(auto_check, &QCheckBox::clicked, this, [this] { _on_auto_changed(); });
}

void ScanFlow::_refocus_after(int ms) {
    schedule_on_ui(this, ms, [this] { _focus_hid(); });
}

// ---- Readings ----

std::function<void(const std::string&)> ScanFlow::camera_reader() {
    return [hand_back = _schedule_after, self = this](const std::string& value) {
        hand_back(0, [self, value] { self->_process_qr(value, QStringLiteral("cámara")); });
    };
}

void ScanFlow::_on_hid_key() {
    if (_suppress_hid) return;
    ++_hid_keys;
    QString text = hid_entry->text();
    if (_hid_stale) {
        // The release of the Return that ended the dropped reading, or a stray key:
        // nothing new to read.
        if (text == *_hid_stale) return;
        if (text.startsWith(*_hid_stale)) {
            text = text.mid(_hid_stale->size());
            _suppress_hid = true;
            hid_entry->setText(text);
            _suppress_hid = false;
        }
        _hid_stale.reset();
    }
    _hid->on_text_changed(text.toStdString());
}

void ScanFlow::_on_hid_enter() {
    ++_hid_keys;
    const QString text = hid_entry->text();
    // A Return on the very text the debouncer already dropped reads nothing new.
    if (_hid_stale && text == *_hid_stale) return;
    const std::uint64_t before = _hid_completions;
    _hid->on_enter(text.toStdString());
    if (_hid_completions == before && !hid_entry->text().trimmed().isEmpty()) {
        _hid_stale = hid_entry->text();
    }
}

void ScanFlow::_on_hid_complete(const std::string& value) {
    ++_hid_completions;
    _hid_stale.reset();
    _clear_hid();
    hid_status->setText(QStringLiteral("QR recibido del lector físico..."));
    _process_qr(restore_reader_slashes(value), QStringLiteral("lector"));
}

void ScanFlow::_clear_hid() {
    _suppress_hid = true;
    hid_entry->clear();
    _suppress_hid = false;
}

void ScanFlow::_focus_hid() {
    try {
        // Left to the window manager, the scan window may stay inactive after a dialog
        // closes, and the next card typed by the reader would go nowhere. A dialog still
        // open keeps the keyboard: the reader's keys reach the flow through it.
        if (QApplication::activeModalWidget() == nullptr) _window->activateWindow();
        hid_entry->setFocus(Qt::OtherFocusReason);
        hid_status->setText(QStringLiteral("Foco listo: escanea con el lector físico."));
    } catch (...) {
    }
}

bool ScanFlow::_cooldown_ok() {
    const double now = _clock();
    if (now - _last_scan_ms < config::SCAN_COOLDOWN_MS) return false;
    _last_scan_ms = now;
    return true;
}

void ScanFlow::_process_qr(const std::string& raw, const QString& source) {
    // Also dropped while the automatic-mode confirmation is open: nobody is registered
    // in a mode the operator has not confirmed.
    if (_handling->load() || _modal || _ok_panel || _confirming) return;
    if (!_cooldown_ok()) return;
    const std::optional<std::int64_t> user_id = scanner::try_parse_user_id(raw);
    if (!user_id) {
        set_label(status_label,
                  QStringLiteral("QR inválido. Se espera .../Usertbs/Verifydata/{id}"),
                  config::COLOR_ERR);
        sound::play_error();
        _refocus_after(REFOCUS_AFTER_ERROR_MS);
        return;
    }
    if (auto_check->isChecked()) {
        const auto it = _recent_ok.find(*user_id);
        if (it != _recent_ok.end() && _clock() - it->second < config::AUTO_REPEAT_BLOCK_MS) {
            set_label(status_label,
                      QStringLiteral("Lectura repetida: ya registrado hace unos segundos."),
                      config::COLOR_ACCENT);
            return;
        }
    }
    set_label(status_label, QStringLiteral("Procesando (%1)...").arg(source), config::COLOR_ACCENT);
    _abrir_usuario(user_id, std::nullopt);
}

void ScanFlow::_buscar_cedula() {
    const QString ci = ci_entry->text().trimmed();
    if (ci.isEmpty()) {
        set_label(status_label, QStringLiteral("Ingresa el número de cédula."), config::COLOR_ERR);
        return;
    }
    _abrir_usuario(std::nullopt, ci.toStdString());
}

// ---- Look-up ----

void ScanFlow::_abrir_usuario(std::optional<std::int64_t> user_id,
                              const std::optional<std::string>& ci) {
    using Lookup = std::optional<services::UsuarioLookup>;
    run_worker(
        _schedule_after,
        [service = _service, handling = _handling, user_id, ci]() -> Lookup {
            // Of two look-ups started together exactly one proceeds; the other leaves no
            // trace.
            if (handling->exchange(true)) return std::nullopt;
            return service->get_usuario(user_id, ci);
        },
        [](std::string_view what) -> Lookup {
            services::UsuarioLookup failed;
            failed.message = failure_text(what, kUnexpected);
            return failed;
        },
        [this](Lookup result) {
            if (!result) return;
            const std::optional<support::Json>& usuario = result->usuario;
            const bool found =
                usuario && !usuario->is_null() && !(usuario->is_object() && usuario->empty());
            if (!result->ok || !found) {
                _on_user_fail(QString::fromStdString(result->message));
                return;
            }
            _on_user_ok(std::move(*result->usuario));
        });
}

void ScanFlow::_on_user_fail(const QString& message) {
    _handling->store(false);
    set_label(status_label, message, config::COLOR_ERR);
    sound::play_error();
    _refocus_after(REFOCUS_AFTER_ERROR_MS);
}

void ScanFlow::_on_user_ok(support::Json data) {
    // The mode counts as it stands now. A box ticked but not yet confirmed is still
    // manual mode.
    const bool automatic = auto_check->isChecked() && !_confirming;
    if (automatic) {
        set_label(status_label,
                  QStringLiteral("Automático: %1...").arg(QString::fromStdString(nombre_of(data))),
                  config::COLOR_ACCENT);
        _registrar_auto(std::move(data));
        return;
    }
    _show_manual_modal(data);
}

// ---- Automatic mode ----

void ScanFlow::_registrar_auto(support::Json data) {
    // The service may note the person's new state in the record it is given; that
    // record is the one the result is told with.
    using Outcome = std::pair<services::AutoRegistration, support::Json>;
    run_worker(
        _schedule_after,
        [service = _service, data]() mutable -> Outcome {
            services::AutoRegistration r = service->registrar_auto(data);
            return {std::move(r), std::move(data)};
        },
        [data](std::string_view what) -> Outcome {
            services::AutoRegistration failed;
            failed.message = failure_text(what, kUnexpected);
            return {std::move(failed), data};
        },
        [this](const Outcome& outcome) {
            const auto& [r, record] = outcome;
            _after_auto(r.ok, told_message(r.ok, r.offline, r.message), r.tipo,
                        QString::fromStdString(nombre_of(record)), record);
        });
}

void ScanFlow::_after_auto(bool ok, const QString& msg, const std::optional<std::string>& tipo,
                           const QString& nombre, const support::Json& data) {
    _handling->store(false);
    if (ok) {
        set_label(status_label, QStringLiteral("OK: %1 — %2").arg(nombre, msg), config::COLOR_OK);
        sound::play_success();
        remember_ok(_recent_ok, data, _clock());
        const QString shown_tipo =
            tipo && !tipo->empty() ? QString::fromStdString(*tipo) : QStringLiteral("Asistencia");
        _show_auto_ok(shown_tipo, nombre, data, msg);
        _host._refresh_registros();
    } else {
        set_label(status_label, msg, config::COLOR_ERR);
        sound::play_error();
        _host._alert(QStringLiteral("Aviso"), msg);
        _refocus_after(REFOCUS_AFTER_ERROR_MS);
    }
    _host._refresh_status();
}

QString ScanFlow::_mode_text() const {
    // A box ticked but not yet confirmed is still manual mode.
    return auto_check->isChecked() && !_confirming
               ? QStringLiteral(
                     "Automático ON: acerca el carnet o usa el lector; se registra solo.")
               : QStringLiteral("Modo manual: escanea el QR y elige ENTRADA o SALIDA.");
}

void ScanFlow::_on_auto_changed() {
    if (!auto_check->isChecked()) {
        status_label->setText(_mode_text());
        return;
    }
    const QPointer<ScanFlow> alive(this);
    _confirming = true;
    const bool confirmed = _host._confirm(
        QStringLiteral("Modo automático"),
        QStringLiteral("El registro se hará sin preguntar: la app decide ENTRADA o SALIDA "
                       "automáticamente.\n\n¿Activar modo automático?"));
    // The nested loop may have run the logout, which took the window along.
    if (!alive) return;
    _confirming = false;
    // The operator stops touching the screen now: the reader must work at once.
    _refocus_after(REFOCUS_AFTER_CLOSE_MS);
    if (!confirmed) {
        auto_check->setChecked(false);
        return;
    }
    status_label->setText(_mode_text());
}

// ---- Manual mode: the registration dialog ----

void ScanFlow::_show_manual_modal(const support::Json& data) {
    if (_modal) return;
    auto* dialog = new QDialog(_window);
    dialog->setObjectName(QStringLiteral("registro_dialog"));
    dialog->setWindowTitle(QStringLiteral("Registrar asistencia"));
    dialog->resize(460, 360);
    set_background(dialog, config::COLOR_WHITE);
    dialog->setWindowModality(Qt::ApplicationModal);
    const std::uint64_t serial = ++_modal_serial;

    auto* col = new QVBoxLayout(dialog);
    col->setContentsMargins(20, 16, 20, 16);
    col->setSpacing(8);
    const QString nombre = QString::fromStdString(nombre_of(data));
    auto add = [&](QLabel* label, const char* name) {
        label->setObjectName(QLatin1String(name));
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        col->addWidget(label);
        return label;
    };
    add(make_label(QStringLiteral("REGISTRAR ASISTENCIA"), config::COLOR_HEADER, 18, true),
        "modal_title");
    add(make_label(fitted_text(nombre, MAX_NAME_CHARS), config::COLOR_TEXT, 16, true),
        "modal_nombre")
        ->setWordWrap(true);
    add(make_label(fitted_text(QStringLiteral("ID: %1  |  CI: %2\n%3")
                                   .arg(field_text(data, "id"), field_text(data, "ci"),
                                        field_text(data, "specialty"))),
                   config::COLOR_MUTED),
        "modal_identity")
        ->setWordWrap(true);
    const bool abierta = data.is_object() && data.value("entradaAbierta", support::Json()) == true;
    add(make_label(abierta ? QStringLiteral("Estado: EN INSTALACIONES (entrada %1)")
                                 .arg(field_text(data, "ultimaEntrada"))
                           : QStringLiteral("Estado: Sin entrada abierta"),
                   config::COLOR_TEXT),
        "modal_estado")
        ->setWordWrap(true);
    _modal_result = add(make_label(QStringLiteral("Elige ENTRADA o SALIDA."), config::COLOR_ACCENT),
                        "modal_result");
    _modal_result->setWordWrap(true);

    auto* row = new QHBoxLayout;
    auto* entrada = make_button(qs(storage::kEntrada), config::COLOR_OK);
    entrada->setObjectName(QStringLiteral("modal_entrada"));
    auto* salida = make_button(qs(storage::kSalida), config::COLOR_ERR);
    salida->setObjectName(QStringLiteral("modal_salida"));
    for (QPushButton* b : {entrada, salida}) {
        b->setFixedHeight(48);
        row->addWidget(b, 1);
    }
    col->addLayout(row);
    auto* cancelar =
        make_button(QStringLiteral("CANCELAR"), config::COLOR_CANCEL, {}, config::COLOR_TEXT);
    cancelar->setObjectName(QStringLiteral("modal_cancelar"));
    col->addWidget(cancelar);

    connect(entrada, &QPushButton::clicked, this, [this, data] { _do_entrada(data); });
    connect(salida, &QPushButton::clicked, this, [this, data] { _do_salida(data); });
    auto cancel = [this, serial] {
        if (_modal && _modal_serial == serial) _close_modal();
    };
    connect(cancelar, &QPushButton::clicked, this, cancel);
    // The frame's close button and Escape reject the dialog: the same as "CANCELAR".
    connect(dialog, &QDialog::rejected, this, cancel);

    _modal = dialog;
    dialog->show();
    dialog->raise();
}

void ScanFlow::_do_entrada(const support::Json& data) {
    _start_manual(data, QStringLiteral("Registrando entrada..."), true);
}

void ScanFlow::_do_salida(const support::Json& data) {
    _start_manual(data, QStringLiteral("Registrando salida..."), false);
}

void ScanFlow::_start_manual(const support::Json& data, const QString& pending_text, bool entrada) {
    if (!_modal) return;
    set_label(_modal_result, pending_text, config::COLOR_ACCENT);
    // One press, one registration: both choices wait for this one's answer.
    set_choices_enabled(_modal, false);
    // As in automatic mode, the result is told with the record the service was given.
    using Outcome = std::pair<services::Registration, support::Json>;
    run_worker(
        _schedule_after,
        [service = _service, data = support::Json(data), entrada]() mutable -> Outcome {
            services::Registration r =
                entrada ? service->registrar_entrada(data) : service->registrar_salida(data);
            return {std::move(r), std::move(data)};
        },
        [data](std::string_view what) -> Outcome {
            services::Registration failed;
            failed.message = failure_text(what, kUnexpected);
            return {std::move(failed), data};
        },
        [this, dialog = _modal_serial,
         tipo = qs(entrada ? storage::kEntrada : storage::kSalida)](const Outcome& outcome) {
            const auto& [r, record] = outcome;
            _after_manual(r.ok, told_message(r.ok, r.offline, r.message), tipo, record, dialog);
        });
}

void ScanFlow::_after_manual(bool ok, const QString& msg, const QString& tipo,
                             const support::Json& data, std::uint64_t dialog) {
    const QString nombre = QString::fromStdString(nombre_of(data));
    if (ok) remember_ok(_recent_ok, data, _clock());

    if (!_modal || _modal_serial != dialog) {
        // Its dialog was cancelled meanwhile; the registration itself stands. It is told
        // as any result when the flow is idle; while another person is being handled,
        // only the records and the counts follow, and nobody else's dialog is touched.
        if (_handling->load() || _modal) {
            if (ok) {
                _host._refresh_registros();
                _host._refresh_status();
            }
            return;
        }
        if (ok) {
            sound::play_success();
            set_label(status_label, QStringLiteral("%1: %2").arg(tipo, nombre), config::COLOR_OK);
            _show_auto_ok(tipo, nombre, data, msg);
            _host._refresh_registros();
            _host._refresh_status();
        } else {
            set_label(status_label, msg, config::COLOR_ERR);
            sound::play_error();
        }
        return;
    }

    set_label(_modal_result, msg, ok ? config::COLOR_OK : config::COLOR_ERR);
    if (!ok) {
        sound::play_error();
        set_choices_enabled(_modal, true);
        return;
    }
    sound::play_success();
    set_label(status_label, QStringLiteral("%1: %2").arg(tipo, nombre), config::COLOR_OK);
    _close_modal();
    _show_auto_ok(tipo, nombre, data, msg);
    _host._refresh_registros();
    _host._refresh_status();
}

void ScanFlow::_close_modal() {
    if (QWidget* modal = _modal.data()) {
        _modal = nullptr;
        try {
            modal->hide();
            modal->deleteLater();
        } catch (...) {
        }
    }
    _modal_result = nullptr;
    _handling->store(false);
    _refocus_after(REFOCUS_AFTER_CLOSE_MS);
}

// ---- The OK panel ----

void ScanFlow::_show_auto_ok(const QString& tipo, const QString& nombre, const support::Json& data,
                             const QString& msg) {
    _close_ok_panel(false);
    auto* panel = new QDialog(_window);
    panel->setObjectName(QStringLiteral("ok_panel"));
    panel->setWindowTitle(QStringLiteral("OK"));
    panel->resize(420, 320);
    set_background(panel, config::COLOR_WHITE);
    panel->setWindowModality(Qt::NonModal);

    auto* col = new QVBoxLayout(panel);
    col->setContentsMargins(20, 16, 20, 16);
    col->setSpacing(6);
    auto add = [&](QLabel* label, const char* name) {
        label->setObjectName(QLatin1String(name));
        label->setAlignment(Qt::AlignCenter);
        col->addWidget(label, 0, Qt::AlignHCenter);
        return label;
    };
    add(make_label(QStringLiteral("✓"), config::COLOR_OK, 42, true), "ok_check");
    add(make_label(fitted_text(QStringLiteral("%1 REGISTRADA").arg(tipo.toUpper()), MAX_NAME_CHARS),
                   config::COLOR_HEADER, 16, true),
        "ok_tipo")
        ->setWordWrap(true);
    add(make_label(fitted_text(nombre, MAX_NAME_CHARS), config::COLOR_TEXT, 15, true), "ok_nombre")
        ->setWordWrap(true);
    add(make_label(fitted_text(QStringLiteral("CI: %1\n%2").arg(field_text(data, "ci"), msg)),
                   config::COLOR_MUTED),
        "ok_detalle")
        ->setWordWrap(true);
    _ok_counter = add(make_label(QStringLiteral("Se cierra en %1s · pulsa OK para continuar")
                                     .arg(config::AUTO_OK_SECONDS),
                                 config::COLOR_MUTED, 11),
                      "ok_counter");
    auto* ok = make_button(QStringLiteral("OK"), config::COLOR_OK);
    ok->setObjectName(QStringLiteral("ok_button"));
    ok->setFixedSize(140, 42);
    col->addWidget(ok, 0, Qt::AlignHCenter);

    const QPointer<QDialog> mine(panel);
    auto close = [this, mine] {
        if (mine && _ok_panel == mine.data()) _close_ok_panel(true);
    };
    connect(ok, &QPushButton::clicked, this, close);
    connect(panel, &QDialog::rejected, this, close);

    _ok_panel = panel;
    panel->show();
    _auto_ok_left = config::AUTO_OK_SECONDS;
    _tick_ok();
}

void ScanFlow::_tick_ok() {
    if (!_ok_panel) return;
    if (_auto_ok_left <= 0) {
        _close_ok_panel(true);
        return;
    }
    try {
        if (_ok_counter) {
            _ok_counter->setText(
                QStringLiteral("Se cierra en %1s · pulsa OK para continuar").arg(_auto_ok_left));
        }
    } catch (...) {
    }
    --_auto_ok_left;
    _auto_ok_job = schedule_on_ui(this, OK_TICK_MS, [this] { _tick_ok(); });
}

void ScanFlow::step_ok_countdown() {
    _auto_ok_job.cancel();
    _tick_ok();
}

void ScanFlow::_close_ok_panel(bool refocus) {
    try {
        _auto_ok_job.cancel();
    } catch (...) {
    }
    _auto_ok_job = TimerHandle();
    if (QWidget* panel = _ok_panel.data()) {
        _ok_panel = nullptr;
        try {
            panel->hide();
            panel->deleteLater();
        } catch (...) {
        }
    }
    _ok_counter = nullptr;
    if (refocus) _refocus_after(REFOCUS_AFTER_CLOSE_MS);
}

}  // namespace ui
