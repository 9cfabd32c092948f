#pragma once
// The program's first window and its root for the whole run: it resumes a stored
// session or shows the sign-in form, then hides itself and owns the scan window. The
// program ends when it is destroyed.

#include <QPointer>
#include <QWidget>

#include "api/client.h"
#include "support/scheduler.h"
#include "ui/scan_window.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace ui {

class LoginWindow : public QWidget {
    Q_OBJECT

public:
    // `scan_options` go to the scan window it opens (a fake camera in the soak and day
    // programs).
    explicit LoginWindow(api::ApiClient& api, QWidget* parent = nullptr,
                         ScanWindowOptions scan_options = {});

    void _login();
    void _open_scan();
    // The generic message of a handler that failed unexpectedly (see qt_scheduler.h).
    Q_INVOKABLE void show_failure(const QString& message);

    // The scan window opened by _open_scan, while it lives.
    ScanWindow* scan_window() const;

    api::ApiClient& api;
    QLineEdit* email = nullptr;
    QLineEdit* password = nullptr;
    QLabel* status = nullptr;
    QPushButton* btn = nullptr;

private:
    void _resume();
    void _after_resume(bool still_authenticated);
    void _build_form();
    void _after_login(bool ok, const QString& message);

    support::ScheduleAfter _schedule_after;
    ScanWindowOptions _scan_options;
    QPointer<ScanWindow> _scan_window;
};

}  // namespace ui
