#pragma once
// The operator's working window once logged in, owned by the (hidden) login window:
// the operator and connection labels, the pending count, the 15-second poll with its
// silent synchronisation, synchronisation on demand, two small dialogs and logout.
// The scan flow and the camera panel live in the same class and slot into the widgets
// and members declared here.
//
// Threads: everything runs on the UI thread except the workers started here (the
// reachability probes and the synchronisation), which capture their inputs when they
// start, touch no widget, and hand their results back through the Qt scheduler tied to
// this window, so a result that arrives after the window is gone is dropped.

#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "api/client.h"
#include "scanner/camera_scanner.h"
#include "scanner/cameras.h"
#include "scanner/presence.h"
#include "support/clock.h"
#include "support/scheduler.h"
#include "ui/qt_scheduler.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;

namespace scanner {
class CameraScanner;
class HidDebouncer;
}  // namespace scanner

namespace services {
class AsistenciaService;
enum class SyncKind;
}

namespace ui {

class RegistrosPanel;

// What differs between production and tests: the camera's frame sources (also used by
// discovery) and the clock of the window's cool-downs and of the reader's debouncer.
struct ScanWindowOptions {
    scanner::CameraScannerOptions camera;
    support::MsClock clock = support::steady_ms;
};

class ScanWindow : public QWidget {
    Q_OBJECT

public:
    // Opens (shows) the window as a secondary top-level window of `master`.
    ScanWindow(QWidget* master, api::ApiClient& api, ScanWindowOptions options = {});
    ~ScanWindow() override;

    void _refresh_status();
    void _poll_online();
    void _sync_clicked();
    // The list of pending records, with their last errors and an export.
    void _show_pendientes();
    // Alerts with the message unless the run found nothing to do (offline, nothing
    // pending); a silent run only updates the status line, unless a result was asked for.
    void _after_sync(int synced, const QString& message, services::SyncKind kind, bool silent);
    void _refresh_registros();
    // Modal for the whole application; returns at once. Not opened while another alert is
    // open. The reader field gets the focus back when it closes.
    void _alert(const QString& title, const QString& message);
    // Waits in a nested event loop; closing the dialog from its frame gives false.
    bool _confirm(const QString& title, const QString& message);
    void _logout();
    // The generic message of a handler that failed unexpectedly (see qt_scheduler.h).
    Q_INVOKABLE void show_failure(const QString& message);

    // Pieces of the scan flow that the shell itself calls (start-up focus, logout).
    void _focus_hid();
    void _close_modal();
    void _close_ok_panel(bool refocus = true);

    // The mode text of the status line, from the automatic-mode box.
    QString _mode_text() const;
    // The status line's text in `color`.
    void _set_status(const QString& text, std::string_view color);

    // ---- Scan and registration flow (scan_flow.cpp) ----

    // What a worker or the capture thread may hold: shared state only, and the window
    // itself as a pointer that is dereferenced on the UI thread alone, inside hand-offs
    // that the scheduler drops once the window is gone.
    struct WorkerLink {
        std::shared_ptr<services::AsistenciaService> service;
        std::shared_ptr<std::atomic<bool>> handling;
        support::ScheduleAfter hand_back;
        ScanWindow* self = nullptr;
    };
    // Between the capture thread and the UI thread. At most one preview frame waits for
    // the UI thread: a newer frame replaces the waiting one, and a hand-off is queued
    // only when the slot was empty, so a busy UI thread drops frames instead of queuing.
    struct CaptureLink {
        using Frame = std::pair<cv::Mat, scanner::PresenceResult>;
        support::ScheduleAfter hand_back;
        ScanWindow* self = nullptr;
        std::mutex mutex;
        std::condition_variable wake;
        // The newest camera frame not yet drawn, and the newest preview drawn but not yet
        // shown: one of each at most, a newer one replaces it, so a slow UI thread costs
        // dropped preview frames, never memory.
        std::optional<Frame> waiting;
        std::optional<Frame> drawn;
        bool drawing = false;  // a drawing thread runs (or is about to)
    };

    // Capture thread: hands the text to _process_qr on the UI thread.
    static void _on_camera_qr(const std::shared_ptr<CaptureLink>& link, const std::string& value);
    void _on_hid_key();
    // Return in the reader field; the caller consumes the key.
    void _on_hid_enter();
    void _on_hid_complete(const std::string& value);
    void _process_qr(const std::string& raw, const QString& source);
    bool _cooldown_ok();
    void _buscar_cedula();
    static void _abrir_usuario(WorkerLink link, std::optional<std::int64_t> user_id,
                               std::optional<std::string> ci);
    void _on_user_fail(const QString& message);
    void _on_user_ok(support::Json data);
    static void _registrar_auto(WorkerLink link, support::Json data);
    void _after_auto(bool ok, const QString& msg, const std::optional<std::string>& tipo,
                     const QString& nombre, const support::Json& data);
    void _on_auto_changed();
    void _show_manual_modal(const support::Json& data);
    void _do_entrada(const support::Json& data);
    void _do_salida(const support::Json& data);
    // `dialog` is the serial of the dialog whose button started the registration.
    static void _entrada_worker(WorkerLink link, std::uint64_t dialog, support::Json data);
    static void _salida_worker(WorkerLink link, std::uint64_t dialog, support::Json data);
    void _after_manual(bool ok, const QString& msg, const QString& tipo, const support::Json& data,
                       std::uint64_t dialog);
    void _show_auto_ok(const QString& tipo, const QString& nombre, const support::Json& data,
                       const QString& msg);
    void _tick_ok();
    void _clear_hid();
    WorkerLink _worker_link();

    // ---- Camera panel (camera_panel.cpp) ----

    void _cargar_camaras();
    void _apply_cameras(const std::vector<scanner::CameraEntry>& cams);
    void _on_camara_selected(const QString& choice);
    void _start_camera();
    // Capture thread: leaves the frame in the one waiting slot (see CaptureLink) for the
    // drawing thread, which hands the drawn preview to _show_preview on the UI thread.
    static void _on_camera_frame(const std::shared_ptr<CaptureLink>& link, cv::Mat frame,
                                 scanner::PresenceResult presence);
    static void _draw_previews(std::shared_ptr<CaptureLink> link);
    void _show_frame(const cv::Mat& frame, const scanner::PresenceResult& presence);
    // Any thread: the frame reduced to the preview's size, with the grid and the guide;
    // empty when it cannot be drawn.
    static cv::Mat _draw_preview(const cv::Mat& frame, const scanner::PresenceResult& presence);
    void _show_preview(const cv::Mat& image, const scanner::PresenceResult& presence);
    static void _draw_guide(cv::Mat& image, bool present);
    static void _draw_grid(cv::Mat& image, const scanner::PresenceResult& presence);
    void _update_presence_label(const scanner::PresenceResult& presence);

    // True while a status probe runs on its worker; a refresh asked meanwhile joins it.
    bool _status_probe_running() const { return _probe_running; }

    QPointer<QWidget> master_app;
    api::ApiClient& api;
    // Shared with the workers, which may still run after the window is gone.
    std::shared_ptr<services::AsistenciaService> asistencia;
    // The scan flow's busy flag; workers test-and-set it, so they hold it by ownership.
    std::shared_ptr<std::atomic<bool>> _handling = std::make_shared<std::atomic<bool>>(false);
    bool _suppress_hid = false;
    double _last_scan_ms = 0.0;
    TimerHandle _auto_ok_job;
    // The next run of the online poll.
    TimerHandle _poll_job;
    int _auto_ok_left = 0;
    QImage _preview_image;
    bool _presence_shown = false;
    QPointer<QWidget> _modal;
    QPointer<QWidget> _ok_panel;
    // The alert while one is open (one at a time).
    QPointer<QWidget> _alert_dialog;
    std::vector<std::pair<int, QString>> _cameras;
    QPointer<RegistrosPanel> registros;
    // Automatic mode is the check box's own state (auto_check), off in every new window.
    std::unique_ptr<scanner::HidDebouncer> _hid;
    std::unique_ptr<scanner::CameraScanner> camera;

    QLabel* user_label = nullptr;
    QLabel* offline_label = nullptr;
    QLabel* status_label = nullptr;
    QLineEdit* ci_entry = nullptr;
    QCheckBox* auto_check = nullptr;
    QLineEdit* hid_entry = nullptr;
    QLabel* hid_status = nullptr;
    QLabel* preview = nullptr;
    QLabel* presence_label = nullptr;
    QComboBox* cam_combo = nullptr;
    QLabel* cam_status = nullptr;
    QPushButton* sync_button = nullptr;
    QPushButton* pendientes_button = nullptr;
    QPushButton* logout_button = nullptr;
    QPushButton* buscar_button = nullptr;
    QPushButton* enfocar_button = nullptr;
    QPushButton* recargar_button = nullptr;
    QScrollArea* scroll = nullptr;

    // Flow state beyond the shell's fields.
    QPointer<QLabel> _modal_result;
    QPointer<QLabel> _ok_counter;
    // Serial of the open registration dialog; each dialog gets a new one.
    std::uint64_t _modal_serial = 0;
    // While the automatic-mode confirmation is open: readings are dropped.
    bool _confirming = false;
    // User id -> clock time of its last successful registration (automatic repeats).
    std::map<std::int64_t, double> _recent_ok;
    // Text the debouncer left in the reader field after dropping it; cleared when the
    // next reading's first characters arrive.
    std::optional<QString> _hid_stale;
    std::uint64_t _hid_keys = 0;
    std::uint64_t _hid_completions = 0;
    support::MsClock _clock;

    // Camera state beyond the shell's fields.
    std::shared_ptr<CaptureLink> _capture_link;
    scanner::FrameSourceFactory _open_source;
    // Frames drawn into the preview since the window opened.
    std::uint64_t _frames_shown = 0;
    // The preview's watch for a camera that sends nothing: the frame count at its last
    // look and how many looks in a row found it unchanged.
    std::uint64_t _frames_at_look = 0;
    int _quiet_looks = 0;
    bool _camera_watched = false;
    void _watch_camera();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _build_ui();
    // The window's size and minimum size, capped to the available area of its screen.
    void _fit_to_screen();
    // Wiring of the flow and the camera panel, run by the constructor after _build_ui.
    void _wire_flow();
    void _make_camera(scanner::CameraScannerOptions options);
    void _start_status_probe();
    void _apply_status(bool online);
    void _after_poll_probe(std::size_t pending, bool online);
    void _start_sync(bool silent);
    static void _sync_worker(std::shared_ptr<services::AsistenciaService> service,
                             support::ScheduleAfter hand_back, ScanWindow* self, bool silent);

    support::ScheduleAfter schedule_after_;
    bool _probe_running = false;
    bool _poll_running = false;
    // A synchronisation runs on its worker; the poll starts none meanwhile, and the
    // operator's button asks for its result instead of starting a second one.
    bool _sync_running = false;
    bool _sync_result_wanted = false;
    bool _logged_out = false;
};

}  // namespace ui
