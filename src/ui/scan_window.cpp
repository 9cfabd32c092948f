/*
 * Builds the main window for scanning attendance and keeps its connection state, background
 * synchronisation and logout going. The constructor lays out the widgets, hands the scanning ones
 * to a ScanFlow and starts staggered timers; from then on work is driven by those timers, by
 * button clicks and by the flow calling back through _alert, _confirm and the two refresh methods.
 * Network calls go to workers whose answers return through _schedule_after, and the flags
 * _probe_running, _poll_running and _sync_running keep one of each kind going at a time. The
 * status line is shared with the flow, so the order in which the two write to it matters.
 */
#include "ui/scan_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "config.h"
#include "services/asistencia.h"
#include "storage/storage.h"
#include "ui/camera_panel.h"
#include "ui/look.h"
#include "ui/pendientes_dialog.h"
#include "ui/registros_panel.h"

namespace ui {
namespace {

// As the flow's own refocus after its dialogs close.
constexpr int REFOCUS_AFTER_CLOSE_MS = 150;

// Takes the first of fullname and email that is a non-empty string, so a session with an empty or
// non-string fullname shows the email. With neither usable the result is a dash, which lets
// callers append it without testing for a missing session.
QString operator_name(const support::Json& session) {
    for (const char* key : {"fullname", "email"}) {
        const auto it = session.find(key);
        if (it != session.end() && it->is_string() && !it->get<std::string>().empty()) {
            return QString::fromStdString(it->get<std::string>());
        }
    }
    return QStringLiteral("—");
}

// The frame belongs to `parent`. The name is read as Latin-1, so it has to stay plain ASCII. The
// header band uses the default radius of 0, the two cards inside it pass 10.
QFrame* make_section(QWidget* parent, const char* name, std::string_view color, int radius = 0) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(QString::fromLatin1(name));
    set_background(frame, color, radius);
    return frame;
}

}  // namespace

// The client is used by reference from worker threads, so it has to outlive the probes this window
// starts. The sync service is held by shared_ptr instead, because the flow and a running
// synchronisation keep it too.
ScanWindow::ScanWindow(QWidget* master, api::ApiClient& api_client, ScanWindowOptions options)
    : QWidget(master, Qt::Window),
      master_app(master),
      api(api_client),
      asistencia(std::make_shared<services::AsistenciaService>(api_client)),
      _schedule_after(make_scheduler(this)) {
    setObjectName(QStringLiteral("scan_window"));
    setWindowTitle(QStringLiteral("QUIRA Asistencia — Escaneo"));
    // Before show() this sets the size and perhaps the corner; the two calls scheduled after
    // show() correct what the window manager made of it.
    _fit_to_screen();
    set_background(this, config::COLOR_BG);

    // Has to run before the timers below are set: their handlers use _flow, _camera_view, the
    // labels and the records panel, which are created here. It also moves the clock and the camera
    // out of `options`, so those two are spent afterwards.
    _build_ui(options);

    // The start-up work is spread out so the window can paint first. The order counts for the
    // camera: the list is asked for at 150 ms, before the start at 250 ms. The reader field gets
    // the focus at 400 ms, once both have been set going.
    schedule_on_ui(this, 50, [this] { _refresh_status(); });
    schedule_on_ui(this, 150, [this] { _camera_view->_cargar_camaras(); });
    schedule_on_ui(this, 250, [this] { _camera_view->_start_camera(); });
    schedule_on_ui(this, 400, [this] { _flow->_focus_hid(); });
    schedule_on_ui(this, 600, [this] {
        if (registros) registros->load_async();
    });
    // The first poll comes after 5 s; later ones are set by _after_poll_probe, 15 s after the
    // previous answer.
    _poll_job = schedule_on_ui(this, 5000, [this] { _poll_online(); });
    show();
    // Once shown, the window manager's frame becomes known, and the window manager may
    // have placed or sized the window on its own.
    schedule_on_ui(this, 300, [this] { _fit_to_screen(); });
    schedule_on_ui(this, 1500, [this] { _fit_to_screen(); });
}

// Runs once hidden and again after show(). Hidden, it chooses the size; visible, it shrinks the
// window if it is too large for the screen and moves it if its frame sticks out, but does not
// enlarge it, so a size chosen by the operator survives when it fits.
void ScanWindow::_fit_to_screen() {
    const QSize wanted(1020, 980);
    const QSize least(900, 780);
    const QScreen* on = screen();
    if (on == nullptr) on = QGuiApplication::primaryScreen();
    // With no screen to measure against, the wanted sizes are applied uncapped.
    if (on == nullptr) {
        resize(wanted);
        setMinimumSize(least);
        return;
    }
    // The available geometry leaves out task bars and panels, and its corner need not be (0, 0),
    // hence the use of area.topLeft() and area.left() further down.
    const QRect area = on->availableGeometry();
    // Until the window manager tells its frame, a usual title bar and border.
    const QSize frame = (frameGeometry().size() - geometry().size()).expandedTo(QSize(8, 36));
    // What is left for the contents once the frame is taken off. An area of 1366x728 with the
    // assumed 8x36 frame leaves 1358x692: the minimum becomes 900x692 and the wanted size
    // 1020x692, which differs from 1020x980 and so sends the window to the corner.
    const QSize room = area.size() - frame;
    // Capped before any resize, since a minimum taller than the room would stop the window from
    // shrinking to fit.
    setMinimumSize(least.boundedTo(room));
    if (!isVisible()) {
        resize(wanted.boundedTo(room));
        // Capped, it fills the area: placed at its corner, not where a window manager
        // would put a window of that size.
        if (wanted.boundedTo(room) != wanted) move(area.topLeft());
    } else if (width() > room.width() || height() > room.height()) {
        resize(size().boundedTo(room));
    }
    if (!isVisible()) return;
    // A window that does not fit where the window manager placed it moves inside the
    // area, its frame counted as above.
    const QRect inner = geometry();
    const QRect outer = frameGeometry();
    // While the frame is unknown both rectangles coincide and the difference is 0, so 30 above and
    // 4 at the left stand in, matching the 36 and 8 assumed in total.
    const int top = std::max(inner.top() - outer.top(), 30);
    const int left = std::max(inner.left() - outer.left(), 4);
    const QRect framed(inner.left() - left, inner.top() - top, inner.width() + frame.width(),
                       inner.height() + frame.height());
    if (area.contains(framed)) return;
    // QRect::right() is left + width - 1, hence the + 1. The inner max keeps the upper bound from
    // falling below the lower one, which std::clamp does not allow; a window wider than the area
    // then lines up with its left edge.
    const int x = std::clamp(framed.left(), area.left(),
                             std::max(area.left(), area.right() + 1 - framed.width()));
    // For example, in an area from 0 to 1040 a framed window at top 70 and 1016 high would end at
    // 1086; the upper bound is 1040 - 1016 = 24, so it moves up to 24.
    const int y = std::clamp(framed.top(), area.top(),
                             std::max(area.top(), area.bottom() + 1 - framed.height()));
    // move() places the frame's corner, not that of the contents, which is why x and y were worked
    // out from the framed rectangle.
    move(x, y);
}

ScanWindow::~ScanWindow() = default;

// Builds from top to bottom, with one dependency between the parts: the flow needs the header's
// widgets, and the camera view needs the flow's reader function. `options` is taken by non-const
// reference because its clock and camera are moved out.
void ScanWindow::_build_ui(ScanWindowOptions& options) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The contents scroll vertically when the capped window is shorter than they are. Sideways
    // they follow the window's width instead, through setWidgetResizable and the disabled
    // horizontal bar.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);

    // Created without a parent; setWidget at the end of this method gives it to the scroll area.
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("scroll_content"));
    set_background(content, config::COLOR_BG);
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 12);
    col->setSpacing(10);

    // 1. Header band: operator and connection, cédula card, reader card.
    QFrame* header = make_section(content, "header", config::COLOR_HEADER);
    auto* header_col = new QVBoxLayout(header);
    header_col->setContentsMargins(16, 12, 16, 14);
    header_col->setSpacing(10);

    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    // A null logo is allowed for, and the header is then laid out without it.
    if (QLabel* logo = make_logo_label(48)) top->addWidget(logo, 0, Qt::AlignVCenter);
    auto* info = new QVBoxLayout;
    info->setSpacing(2);
    info->addWidget(make_label(QStringLiteral("QUIRA ASISTENCIA"), config::COLOR_WHITE, 18, true),
                    0, Qt::AlignLeft);
    user_label = make_label(QStringLiteral("Operador: —"), config::COLOR_HEADER_SOFT);
    user_label->setObjectName(QStringLiteral("user_label"));
    info->addWidget(user_label, 0, Qt::AlignLeft);
    // Starts as online until the first refresh or probe corrects it.
    offline_label = make_label(QStringLiteral("En línea"), config::COLOR_ONLINE, 12, true);
    offline_label->setObjectName(QStringLiteral("offline_label"));
    info->addWidget(offline_label, 0, Qt::AlignLeft);
    top->addLayout(info, 1);
    _sync_button = make_button(QStringLiteral("SINCRONIZAR"), config::COLOR_TEAL);
    _sync_button->setObjectName(QStringLiteral("sync_button"));
    _sync_button->setFixedWidth(120);
    connect(_sync_button, &QPushButton::clicked, this, [this] { _sync_clicked(); });
    top->addWidget(_sync_button, 0, Qt::AlignVCenter);
    _pendientes_button =
        make_button(QStringLiteral("PENDIENTES"), config::COLOR_WARN, config::COLOR_WARN_PRESSED);
    _pendientes_button->setObjectName(QStringLiteral("pendientes_button"));
    _pendientes_button->setFixedWidth(120);
    connect(_pendientes_button, &QPushButton::clicked, this, [this] { _show_pendientes(); });
    top->addWidget(_pendientes_button, 0, Qt::AlignVCenter);
    _logout_button =
        make_button(QStringLiteral("SALIR"), config::COLOR_NEUTRAL, config::COLOR_NEUTRAL_PRESSED);
    _logout_button->setObjectName(QStringLiteral("logout_button"));
    _logout_button->setFixedWidth(90);
    connect(_logout_button, &QPushButton::clicked, this, [this] { _logout(); });
    top->addWidget(_logout_button, 0, Qt::AlignVCenter);
    header_col->addLayout(top);

    QFrame* ci_card = make_section(header, "ci_card", config::COLOR_WHITE, 10);
    auto* ci_col = new QVBoxLayout(ci_card);
    ci_col->setContentsMargins(14, 10, 14, 10);
    ci_col->setSpacing(8);
    ci_col->addWidget(
        make_label(QStringLiteral("Registrar mediante cédula"), config::COLOR_HEADER, 14, true));
    auto* ci_row = new QHBoxLayout;
    auto* ci_entry = new QLineEdit(ci_card);
    ci_entry->setObjectName(QStringLiteral("ci_entry"));
    ci_entry->setPlaceholderText(QStringLiteral("Número de cédula"));
    ci_entry->setFixedHeight(40);
    ci_row->addWidget(ci_entry, 1);
    auto* buscar_button = make_button(QStringLiteral("BUSCAR"), config::COLOR_ACCENT);
    buscar_button->setObjectName(QStringLiteral("buscar_button"));
    buscar_button->setFixedSize(110, 40);
    ci_row->addWidget(buscar_button);
    ci_col->addLayout(ci_row);
    auto* auto_check = new QCheckBox(
        QStringLiteral("Modo automático: lectura rápida y registro sin tocar pantalla"), ci_card);
    auto_check->setObjectName(QStringLiteral("auto_check"));
    auto_check->setFocusPolicy(Qt::TabFocus);  // as the buttons: a click keeps the reader's focus
    auto_check->setStyleSheet(QStringLiteral("color: %1;").arg(qs(config::COLOR_TEXT)));
    ci_col->addWidget(auto_check);
    // Kept as a member as well as given to the flow, since the window writes sync results,
    // failures and the active camera to the same label.
    status_label = make_label(QStringLiteral("Modo manual: escanea el QR o usa el lector físico."),
                              config::COLOR_ACCENT);
    status_label->setObjectName(QStringLiteral("status_label"));
    status_label->setWordWrap(true);
    status_label->setMaximumWidth(900);
    status_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    ci_col->addWidget(status_label);
    header_col->addWidget(ci_card);

    QFrame* hid_card = make_section(header, "hid_card", config::COLOR_WHITE, 10);
    auto* hid_col = new QVBoxLayout(hid_card);
    hid_col->setContentsMargins(14, 10, 14, 10);
    hid_col->setSpacing(6);
    hid_col->addWidget(
        make_label(QStringLiteral("Lector QR físico"), config::COLOR_HEADER, 14, true));
    hid_col->addWidget(make_label(
        QStringLiteral(
            "Conecta el lector USB. En modo automático registra solo, sin pulsar Enter."),
        config::COLOR_MUTED, 11));
    auto* hid_entry = new QLineEdit(hid_card);
    hid_entry->setObjectName(QStringLiteral("hid_entry"));
    hid_entry->setPlaceholderText(QStringLiteral("Esperando lectura del lector físico..."));
    hid_entry->setFixedHeight(42);
    hid_col->addWidget(hid_entry);
    auto* hid_row = new QHBoxLayout;
    auto* hid_status = make_label(QStringLiteral("Listo: haz clic en el campo y escanea."),
                                  config::COLOR_TEAL, 11);
    hid_status->setObjectName(QStringLiteral("hid_status"));
    hid_row->addWidget(hid_status, 1);
    auto* enfocar_button = make_button(QStringLiteral("ENFOCAR"), config::COLOR_TEAL);
    enfocar_button->setObjectName(QStringLiteral("enfocar_button"));
    enfocar_button->setFixedSize(100, 32);
    hid_row->addWidget(enfocar_button);
    hid_col->addLayout(hid_row);
    header_col->addWidget(hid_card);
    col->addWidget(header);

    // The flow is a child of this window and reaches it through the host interface, so _confirm
    // and _alert below are what it calls for its questions and messages. The window's status
    // refresh in turn asks it for busy() and _mode_text().
    _flow = new ScanFlow(
        this, *this, asistencia,
        ScanFlowWidgets{ci_entry, buscar_button, auto_check, status_label, hid_entry, hid_status},
        std::move(options.clock));
    // With the flow as context object the connection ends together with it.
    connect(enfocar_button, &QPushButton::clicked, _flow, [this] { _flow->_focus_hid(); });

    // 2. Camera preview and the choice of camera.
    _camera_view = make_camera_view(
        content,
        station_camera_host(
            std::move(options.camera), _flow->camera_reader(), [this](const QString& label) {
                status_label->setText(QStringLiteral("Cámara activa: %1").arg(label));
            }));
    col->addWidget(_camera_view->widget());

    // 3. Hint line.
    QLabel* hint = make_label(
        QStringLiteral("Muestra el carnet dentro del encuadre · se lee toda el área visible, no "
                       "solo el centro · o usa el lector físico"),
        config::COLOR_MUTED, 12);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    col->addWidget(hint);

    // 4. Records panel, taking what is left.
    registros = new RegistrosPanel(content, api);
    registros->setObjectName(QStringLiteral("registros"));
    col->addWidget(registros, 1);

    // Done after the layout has been filled: QScrollArea expects the widget's layout to be set
    // before it takes the widget over.
    scroll->setWidget(content);
}

void ScanWindow::_set_status(const QString& text, std::string_view color) {
    set_label(status_label, text, color);
}

// The parts that need no network are applied at once, in the caller's order; the
// connection label follows when the probe's answer comes in. One probe at a time: a
// refresh asked for while one runs takes its answer, and the pending count is read when
// that answer arrives, so it includes whatever the caller has just changed.
void ScanWindow::_refresh_status() {
    user_label->setText(QStringLiteral("Operador: ") + operator_name(storage::load_session()));
    // While a look-up is in progress the line belongs to the flow, and its message must not be
    // replaced by the mode text.
    if (!_flow->busy()) status_label->setText(_flow->_mode_text());
    // What the station already knows is told at once; the probe may take its time-outs.
    if (api.known_offline()) _show_connection(false);
    if (_probe_running) return;
    _start_status_probe();
}

// Callers check _probe_running first; this method does not. Starting a probe drops the pending
// re-probe, so a refresh made while offline takes the place of the scheduled one rather than
// adding a second chain.
void ScanWindow::_start_status_probe() {
    _probe_running = true;
    _probe_started.start();
    _reprobe_job.cancel();
    // The probe captures the client and not the window, so the network call touches no window
    // state; the answer reaches _apply_status through the scheduler.
    run_worker(
        _schedule_after, [&client = api] { return client.is_online(); },
        // is_online never fails; anything else reads as unreachable.
        [](std::string_view) { return false; }, [this](bool online) { _apply_status(online); });
}

void ScanWindow::_apply_status(bool online) {
    _probe_running = false;
    _show_connection(online);
    // Offline, operations no longer probe: this probe (and the poll's) is what finds the
    // server again, one at a time, each starting an interval after the last one started
    // (at once when that one took longer).
    if (!online) {
        // The interval counts from the start of the last probe. With an interval of 10000 ms, a
        // probe that took 3000 would leave a wait of 7000, and one that took 12000 would leave 0.
        const auto wait =
            std::max<qint64>(0, config::REPROBE_INTERVAL_MS - _probe_started.elapsed());
        _reprobe_job = schedule_on_ui(this, static_cast<int>(wait), [this] {
            if (!_probe_running) _start_status_probe();
        });
    }
}

// Joins the connection state with the number of registrations waiting to be sent. The count is
// read anew on each call, and a failed read shows a question mark instead of passing for zero,
// with the reason on the status line.
void ScanWindow::_show_connection(bool online) {
    QString text = online ? QStringLiteral("En línea") : QStringLiteral("Sin internet");
    try {
        const std::size_t pending = storage::get_pendientes_count();
        if (pending > 0) text += QStringLiteral(" · Pendientes: %1").arg(pending);
    } catch (const std::exception& e) {
        text += QStringLiteral(" · Pendientes: ?");
        _set_status(QString::fromStdString(e.what()), config::COLOR_ERR);
    }
    offline_label->setText(text);
    set_label_color(offline_label, online ? config::COLOR_ONLINE : config::COLOR_OFFLINE);
}

// The poll's own probe decides whether to synchronise; the label is left to the refresh that
// follows. _poll_running covers the time from here until the answer.
void ScanWindow::_poll_online() {
    if (_poll_running) return;
    // If the poll is called directly, the scheduled one is dropped, so a single chain of polls
    // remains.
    _poll_job.cancel();
    _poll_running = true;
    std::size_t pending = 0;
    try {
        // Counted before the probe and carried by value to _after_poll_probe. If the read fails
        // the count stays 0, and this round starts no synchronisation.
        pending = storage::get_pendientes_count();
    } catch (const std::exception&) {
        // Told on the status line by the refresh that follows the probe.
    }
    run_worker(
        _schedule_after, [&client = api] { return client.is_online(); },
        [](std::string_view) { return false; },
        [this, pending](bool online) { _after_poll_probe(pending, online); });
}

// Sends waiting registrations without being asked, once the server answers. The synchronisation is
// silent: a failure or an empty result disturbs nobody unless the operator has pressed the button
// meanwhile.
void ScanWindow::_after_poll_probe(std::size_t pending, bool online) {
    _poll_running = false;
    _refresh_status();
    if (online && pending > 0 && !_sync_running) _start_sync(true);
    // Set after the answer, so a slow probe pushes the next poll back instead of overlapping it.
    _poll_job = schedule_on_ui(this, 15000, [this] { _poll_online(); });
}

void ScanWindow::_sync_clicked() {
    if (_sync_running) {
        // Turns a silent synchronisation started by the poll into a visible one: _after_sync reads
        // this mark and reports as if the button had started it.
        _sync_result_wanted = true;
        _set_status(
            QStringLiteral(
                "Ya hay una sincronización en curso. Su resultado se mostrará al terminar."),
            config::COLOR_ACCENT);
        return;
    }
    _set_status(QStringLiteral("Sincronizando..."), config::COLOR_ACCENT);
    _start_sync(false);
}

// Callers make sure that no synchronisation is running. `silent` travels with the job and is
// weighed again when it ends.
void ScanWindow::_start_sync(bool silent) {
    _sync_running = true;
    try {
        // The worker owns a share of the service, so the service lives until the job is done. A
        // failure is turned into a summary with 0 sent and kind error, so _after_sync runs in that
        // case too and frees the flag.
        run_worker(
            _schedule_after, [service = asistencia] { return service->sync_pendientes(); },
            [](std::string_view what) {
                return services::SyncSummary{0, 0, failure_text(what, "No se pudo sincronizar."),
                                             services::SyncKind::error};
            },
            [this, silent](const services::SyncSummary& summary) {
                _after_sync(summary.sent, QString::fromStdString(summary.message), summary.kind,
                            silent);
            });
    } catch (...) {
        // If the worker could not be started, no answer will come to reset the flag, and later
        // synchronisations would be turned away for good.
        _sync_running = false;
        throw;
    }
}

void ScanWindow::_after_sync(int synced, const QString& message, services::SyncKind kind,
                             bool silent) {
    _sync_running = false;
    // A click during the run outweighs the silence asked for at the start. The mark is cleared
    // right after, so it does not carry over to the next silent run.
    if (_sync_result_wanted) silent = false;
    _sync_result_wanted = false;
    // Has to come before the result is written, because the refresh may put the mode text on the
    // same status line.
    _refresh_status();
    if (!silent) {
        _set_status(message, synced > 0 ? config::COLOR_OK : config::COLOR_ACCENT);
        // Being offline or having nothing to send is told on the status line alone; other outcomes
        // also open the dialog.
        if (kind != services::SyncKind::offline && kind != services::SyncKind::nothing_pending) {
            _alert(QStringLiteral("Sincronización"), message);
        }
    }
    // Done for silent runs as well, since the registrations just sent change what the records
    // panel should list.
    if (synced > 0 && registros) registros->refresh_without_dates();
}

void ScanWindow::_refresh_registros() {
    if (registros) registros->refresh_without_dates();
}

// Returns at once, as the flow expects; the dialog lives on by itself and is deleted when it
// closes.
void ScanWindow::_alert(const QString& title, const QString& message) {
    // One at a time: the status line already tells what a second one would.
    if (_alert_dialog) return;
    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("alert"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    dialog->resize(380, 180);
    dialog->setWindowModality(Qt::ApplicationModal);
    auto* col = new QVBoxLayout(dialog);
    col->setContentsMargins(20, 18, 20, 16);
    auto* text = new QLabel(fitted_text(message), dialog);
    text->setTextFormat(Qt::PlainText);
    text->setObjectName(QStringLiteral("alert_message"));
    text->setWordWrap(true);
    // The dialog's 380 less the two side margins of 20, so the text wraps at the inner width.
    text->setFixedWidth(340);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    col->addWidget(text, 1);
    auto* ok = make_button(QStringLiteral("OK"), config::COLOR_ACCENT);
    ok->setObjectName(QStringLiteral("alert_ok"));
    ok->setMinimumWidth(90);
    connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    col->addWidget(ok, 0, Qt::AlignHCenter);
    // The physical reader types into its field like a keyboard, so the focus must go back there
    // after the dialog or the next reading would land elsewhere. finished is emitted however the
    // dialog is dismissed, not just by the button.
    connect(dialog, &QDialog::finished, this, [this] {
        schedule_on_ui(this, REFOCUS_AFTER_CLOSE_MS, [this] { _flow->_focus_hid(); });
    });
    _alert_dialog = dialog;
    dialog->show();
}

// Blocks in a nested event loop until answered. Escape or the frame's close button leaves the
// result false, so only the confirming button gives true. That button's text is fixed to an
// activation, whatever the title and message say.
bool ScanWindow::_confirm(const QString& title, const QString& message) {
    bool result = false;
    // A guarded pointer, because the dialog is a child of the window and may be destroyed with it
    // during exec(); it then reads as null, and the delete below does nothing.
    QPointer<QDialog> dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("confirm"));
    dialog->setWindowTitle(title);
    dialog->resize(420, 220);
    dialog->setWindowModality(Qt::ApplicationModal);
    auto* col = new QVBoxLayout(dialog);
    col->setContentsMargins(20, 18, 20, 16);
    auto* text = new QLabel(fitted_text(message), dialog);
    text->setTextFormat(Qt::PlainText);
    text->setObjectName(QStringLiteral("confirm_message"));
    text->setWordWrap(true);
    text->setFixedWidth(380);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    col->addWidget(text, 1);
    auto* row = new QHBoxLayout;
    auto* cancel =
        make_button(QStringLiteral("Cancelar"), config::COLOR_CANCEL, {}, config::COLOR_TEXT);
    cancel->setObjectName(QStringLiteral("confirm_cancel"));
    auto* yes = make_button(QStringLiteral("Sí, activar"), config::COLOR_ACCENT);
    yes->setObjectName(QStringLiteral("confirm_yes"));
    for (QPushButton* b : {cancel, yes}) b->setMinimumHeight(36);
    QDialog* raw = dialog.data();
    // Capturing the local by reference works because this function stays in exec() for as long as
    // the buttons can be clicked.
    connect(cancel, &QPushButton::clicked, raw, [raw, &result] {
        result = false;
        raw->done(QDialog::Rejected);
    });
    connect(yes, &QPushButton::clicked, raw, [raw, &result] {
        result = true;
        raw->done(QDialog::Accepted);
    });
    row->addWidget(cancel, 1);
    row->addWidget(yes, 1);
    col->addLayout(row);
    dialog->exec();
    // The window may have gone while the nested loop ran; it then took the dialog along.
    delete dialog.data();
    // A local is returned and no member is touched after exec(), since the window itself may be
    // gone by now.
    return result;
}

// Reached from the exit button and from closing the frame. The session is cleared before anything
// is deleted, and _logged_out is set only after that succeeds, so a failed attempt can be
// repeated.
void ScanWindow::_logout() {
    if (_logged_out) return;
    try {
        // A camera that fails to stop must not keep the operator from logging out, so its error is
        // dropped.
        _camera_view->stop();
    } catch (...) {
    }
    _flow->_close_modal();
    // Without refocus, as the window is about to go away.
    _flow->_close_ok_panel(false);
    try {
        storage::clear_session();
    } catch (...) {
        // The session could not be deleted: the window stays, as after any failed
        // handler, so the operator is not told he has logged out when he has not.
        return;
    }
    _logged_out = true;
    // Deferred, because this runs inside a handler of the window or one of its buttons, possibly
    // within the nested loop of _confirm; deleting at once would pull the object from under its
    // callers. The main window goes the same way.
    deleteLater();
    if (master_app) master_app->deleteLater();
}

void ScanWindow::_show_pendientes() {
    // Opened with show(), so this returns at once; as a child of the window, the dialog cannot
    // outlive it.
    auto* dialog = new PendientesDialog(this);
    dialog->show();
}

// Told on the status line without a dialog, so it interrupts nothing and the next status text
// replaces it.
void ScanWindow::show_failure(const QString& message) { _set_status(message, config::COLOR_ERR); }

void ScanWindow::closeEvent(QCloseEvent* event) {
    // Closing from the frame is a logout; the window goes only through it.
    event->ignore();
    // After a successful logout a further close event stops at _logged_out; after a failed one the
    // ignored event leaves the window open.
    _logout();
}

}  // namespace ui
