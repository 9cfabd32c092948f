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
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/client.h"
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
}

namespace ui {

class RegistrosPanel;

class ScanWindow : public QWidget {
    Q_OBJECT

public:
    // Opens (shows) the window as a secondary top-level window of `master`.
    ScanWindow(QWidget* master, api::ApiClient& api);
    ~ScanWindow() override;

    void _refresh_status();
    void _poll_online();
    void _sync_clicked();
    void _after_sync(int synced, const QString& message, bool silent);
    void _refresh_registros();
    // Modal for the whole application; returns at once.
    void _alert(const QString& title, const QString& message);
    // Waits in a nested event loop; closing the dialog from its frame gives false.
    bool _confirm(const QString& title, const QString& message);
    void _logout();

    // Pieces of the scan flow that the shell itself calls (start-up focus, logout).
    void _focus_hid();
    void _close_modal();
    void _close_ok_panel(bool refocus = true);

    // The mode text of the status line, from the automatic-mode box.
    QString _mode_text() const;
    // The status line's text in `color`.
    void _set_status(const QString& text, std::string_view color);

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
    QPushButton* logout_button = nullptr;
    QPushButton* buscar_button = nullptr;
    QPushButton* enfocar_button = nullptr;
    QPushButton* recargar_button = nullptr;
    QScrollArea* scroll = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _build_ui();
    void _start_status_probe();
    void _apply_status(bool online);
    void _after_poll_probe(std::size_t pending, bool online);
    static void _sync_worker(std::shared_ptr<services::AsistenciaService> service,
                             support::ScheduleAfter hand_back, ScanWindow* self, bool silent);

    support::ScheduleAfter schedule_after_;
    bool _probe_running = false;
    bool _poll_running = false;
    bool _logged_out = false;
};

}  // namespace ui
