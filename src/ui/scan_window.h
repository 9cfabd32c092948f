#pragma once
// The operator's working window once logged in, owned by the (hidden) login window: the
// shell around the scan flow (scan_flow.h) and the camera panel (camera_panel.h). The
// shell keeps the operator and connection labels, the pending count, the 15-second poll
// with its silent synchronisation, synchronisation on demand, the alert and
// confirmation dialogs, the records panel and logout.
//
// Threads: everything runs on the UI thread except the workers started here (the
// reachability probes and the synchronisation), which capture their inputs when they
// start, touch no widget, and hand their results back through the Qt scheduler tied to
// this window, so a result that arrives after the window is gone is dropped.

#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <memory>
#include <string_view>

#include "api/client.h"
#include "scanner/camera_scanner.h"
#include "support/clock.h"
#include "support/scheduler.h"
#include "ui/camera_panel.h"
#include "ui/qt_scheduler.h"
#include "ui/scan_flow.h"

class QLabel;
class QPushButton;

namespace services {
class AsistenciaService;
enum class SyncKind;
}  // namespace services

namespace ui {

class RegistrosPanel;

// What differs between production and tests: the camera's frame sources (also used by
// discovery) and the clock of the window's cool-downs and of the reader's debouncer.
struct ScanWindowOptions {
    scanner::CameraScannerOptions camera;
    support::MsClock clock = support::steady_ms;
};

class ScanWindow : public QWidget, private ScanFlowHost {
    Q_OBJECT

public:
    // Opens (shows) the window as a secondary top-level window of `master`.
    ScanWindow(QWidget* master, api::ApiClient& api, ScanWindowOptions options = {});
    ~ScanWindow() override;

    ScanFlow& flow() { return *_flow; }
    // The panel linked in (tests); a view from the camera module is not one.
    CameraPanel& camera_panel() { return dynamic_cast<CameraPanel&>(*_camera_view); }

    void _refresh_status() override;
    void _poll_online();
    void _sync_clicked();
    // The list of pending records, with their last errors and an export.
    void _show_pendientes();
    // Alerts with the message unless the run found nothing to do (offline, nothing
    // pending); a silent run only updates the status line, unless a result was asked for.
    void _after_sync(int synced, const QString& message, services::SyncKind kind, bool silent);
    void _refresh_registros() override;
    // Modal for the whole application; returns at once. Not opened while another alert is
    // open. The reader field gets the focus back when it closes.
    void _alert(const QString& title, const QString& message) override;
    // Waits in a nested event loop; closing the dialog from its frame gives false.
    bool _confirm(const QString& title, const QString& message) override;
    void _logout();
    // The generic message of a handler that failed unexpectedly (see qt_scheduler.h).
    Q_INVOKABLE void show_failure(const QString& message);
    // The status line's text in `color`.
    void _set_status(const QString& text, std::string_view color);

    // The alert while one is open.
    QWidget* open_alert() const { return _alert_dialog.data(); }
    // True while a status probe runs on its worker; a refresh asked meanwhile joins it.
    bool _status_probe_running() const { return _probe_running; }
    // Whether the poll's next run is scheduled; cancel_poll stops it until the poll is
    // run again (tests drive the poll themselves).
    bool poll_scheduled() const { return _poll_job.active(); }
    // Whether a probe is scheduled to look for an unreachable server again.
    bool reprobe_scheduled() const { return _reprobe_job.active(); }
    void cancel_poll() { _poll_job.cancel(); }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _build_ui(ScanWindowOptions& options);
    // The window's size and minimum size, capped to the available area of its screen.
    void _fit_to_screen();
    void _start_status_probe();
    void _apply_status(bool online);
    // The connection label, with the pending count.
    void _show_connection(bool online);
    void _after_poll_probe(std::size_t pending, bool online);
    void _start_sync(bool silent);

    QPointer<QWidget> master_app;
    api::ApiClient& api;
    // Shared with the workers, which may still run after the window is gone.
    std::shared_ptr<services::AsistenciaService> asistencia;
    support::ScheduleAfter _schedule_after;

    ScanFlow* _flow = nullptr;
    CameraView* _camera_view = nullptr;
    QPointer<RegistrosPanel> registros;
    QLabel* user_label = nullptr;
    QLabel* offline_label = nullptr;
    QLabel* status_label = nullptr;
    QPushButton* _sync_button = nullptr;
    QPushButton* _pendientes_button = nullptr;
    QPushButton* _logout_button = nullptr;

    // The next run of the online poll.
    TimerHandle _poll_job;
    // The next probe while the server is unreachable, and when the last one started.
    TimerHandle _reprobe_job;
    QElapsedTimer _probe_started;
    // The alert while one is open (one at a time).
    QPointer<QWidget> _alert_dialog;
    bool _probe_running = false;
    bool _poll_running = false;
    // A synchronisation runs on its worker; the poll starts none meanwhile, and the
    // operator's button asks for its result instead of starting a second one.
    bool _sync_running = false;
    bool _sync_result_wanted = false;
    bool _logged_out = false;
};

}  // namespace ui
