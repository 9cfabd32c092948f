#pragma once
// The scan and registration flow of the scan window: a camera or reader reading, or a
// typed cédula, becomes a look-up and then an entry or exit, either chosen in the
// registration dialog (manual mode) or decided by the service (automatic mode), and is
// told in the OK panel.
//
// Threads: every operation runs on the UI thread, except the function camera_reader()
// gives (the capture thread calls it). The look-up and registration workers touch no
// widget: they hold the service and the busy flag by ownership and hand their results
// back through the flow's scheduler, which drops them once the flow is gone.

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/clock.h"
#include "support/json_file.h"
#include "support/scheduler.h"
#include "ui/qt_scheduler.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace scanner {
class HidDebouncer;
}

namespace services {
class AsistenciaService;
}

namespace ui {

// What the flow asks of the window around it.
class ScanFlowHost {
public:
    virtual ~ScanFlowHost() = default;
    // Modal for the whole application; returns at once.
    virtual void _alert(const QString& title, const QString& message) = 0;
    // Waits in a nested event loop, which may run the logout that deletes the window.
    virtual bool _confirm(const QString& title, const QString& message) = 0;
    virtual void _refresh_status() = 0;
    virtual void _refresh_registros() = 0;
};

// The window's widgets that the flow reads and writes; the window builds and lays them out.
struct ScanFlowWidgets {
    QLineEdit* ci_entry = nullptr;
    QPushButton* buscar_button = nullptr;
    QCheckBox* auto_check = nullptr;
    QLabel* status_label = nullptr;
    QLineEdit* hid_entry = nullptr;
    QLabel* hid_status = nullptr;
};

class ScanFlow : public QObject {
public:
    // A child of `window`, which parents the flow's dialogs and panels.
    ScanFlow(QWidget* window, ScanFlowHost& host,
             std::shared_ptr<services::AsistenciaService> service, ScanFlowWidgets widgets,
             support::MsClock clock);
    ~ScanFlow() override;

    // What the camera calls with a text read, on its capture thread: hands the text to
    // _process_qr on the UI thread. It holds no reference to the flow's state, so it may
    // outlive the flow.
    std::function<void(const std::string&)> camera_reader();

    // The reader field: a key released, Return (the caller consumes the key), a reading
    // the debouncer completed.
    void _on_hid_key();
    void _on_hid_enter();
    void _on_hid_complete(const std::string& value);
    void _process_qr(const std::string& raw, const QString& source);
    void _buscar_cedula();
    void _on_user_fail(const QString& message);
    void _on_user_ok(support::Json data);
    void _after_auto(bool ok, const QString& msg, const std::optional<std::string>& tipo,
                     const QString& nombre, const support::Json& data);
    void _on_auto_changed();
    void _show_manual_modal(const support::Json& data);
    void _do_entrada(const support::Json& data);
    void _do_salida(const support::Json& data);
    // `dialog` is the serial of the dialog whose button started the registration.
    void _after_manual(bool ok, const QString& msg, const QString& tipo, const support::Json& data,
                       std::uint64_t dialog);
    void _show_auto_ok(const QString& tipo, const QString& nombre, const support::Json& data,
                       const QString& msg);
    void _tick_ok();
    void _close_modal();
    void _close_ok_panel(bool refocus = true);
    void _focus_hid();
    // The mode text of the status line, from the automatic-mode box.
    QString _mode_text() const;
    // The flow's clock (cool-downs, the reader's debouncer and key router).
    double now_ms() const { return _clock(); }

    // True from a look-up's start until its person is told or its dialog closes. Set
    // by the look-up worker's test-and-set; a test sets it to stand for a worker.
    bool busy() const { return _handling->load(); }
    void set_busy(bool busy) { _handling->store(busy); }
    // The open registration dialog and its serial (each dialog gets a new one).
    QWidget* dialog() const { return _modal.data(); }
    std::uint64_t dialog_serial() const { return _modal_serial; }
    // The OK panel while it is shown, and whether its countdown's next step is pending.
    QWidget* ok_panel() const { return _ok_panel.data(); }
    bool ok_countdown_running() const { return _auto_ok_job.active(); }
    // The countdown's pending step taken now.
    void step_ok_countdown();

private:
    void _wire(QPushButton* buscar_button);
    bool _cooldown_ok();
    void _clear_hid();
    void _abrir_usuario(std::optional<std::int64_t> user_id, const std::optional<std::string>& ci);
    void _registrar_auto(support::Json data);
    void _start_manual(const support::Json& data, const QString& pending_text, bool entrada);
    void _refocus_after(int ms);

    QWidget* _window;
    ScanFlowHost& _host;
    std::shared_ptr<services::AsistenciaService> _service;
    QLineEdit* ci_entry;
    QCheckBox* auto_check;
    QLabel* status_label;
    QLineEdit* hid_entry;
    QLabel* hid_status;
    support::MsClock _clock;
    support::ScheduleAfter _schedule_after;

    // The busy flag; workers test-and-set it, so they hold it by ownership.
    std::shared_ptr<std::atomic<bool>> _handling = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<scanner::HidDebouncer> _hid;
    bool _suppress_hid = false;
    double _last_scan_ms = 0.0;
    QPointer<QWidget> _modal;
    QPointer<QLabel> _modal_result;
    std::uint64_t _modal_serial = 0;
    QPointer<QWidget> _ok_panel;
    QPointer<QLabel> _ok_counter;
    TimerHandle _auto_ok_job;
    int _auto_ok_left = 0;
    // While the automatic-mode confirmation is open: readings are dropped.
    bool _confirming = false;
    // User id -> clock time of its last successful registration (automatic repeats).
    std::map<std::int64_t, double> _recent_ok;
    // Text the debouncer left in the reader field after dropping it; cleared when the
    // next reading's first characters arrive.
    std::optional<QString> _hid_stale;
    std::uint64_t _hid_keys = 0;
    std::uint64_t _hid_completions = 0;
};

}  // namespace ui
