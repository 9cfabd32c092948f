/*
 * Chooses at construction between trying the stored session and building the sign-in form. The
 * session refresh and the login request both run on workers started with run_worker, and their
 * results return through _schedule_after to _after_resume or _after_login. Either handler leads to
 * _open_scan on success and leaves the operator at the form otherwise. The form's widget pointers
 * stay null until _build_form has run, so code that can run earlier has to test them.
 */
#include "ui/login_window.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>
#include <string>
#include <utility>

#include "config.h"
#include "storage/storage.h"
#include "ui/look.h"
#include "ui/qt_scheduler.h"
#include "ui/scan_window.h"

namespace ui {

// The window keeps a reference to api_client, and so do the workers it starts, so the client must
// outlive them all.
LoginWindow::LoginWindow(api::ApiClient& api_client, QWidget* parent,
                         ScanWindowOptions scan_options)
    : QWidget(parent),
      api(api_client),
      _schedule_after(make_scheduler(this)),
      _scan_options(std::move(scan_options)) {
    setObjectName(QStringLiteral("login_window"));
    setWindowTitle(QStringLiteral("QUIRA Asistencia — Login"));
    resize(480, 560);
    setMinimumSize(420, 500);
    set_background(this, config::COLOR_BG);

    if (storage::is_authenticated()) {
        _resume();
        return;
    }
    _build_form();
}

// The refresh runs on a worker, so a server that does not answer never freezes the
// first window; the decision is taken on the UI thread when the answer is in.
void LoginWindow::_resume() {
    // Read here on the UI thread and copied into the worker, which captures the client but not the
    // window.
    const bool force = storage::needs_refresh();
    run_worker(
        _schedule_after,
        [&client = api, force] {
            client.ensure_session(force);
            return storage::is_authenticated();
        },
        // ensure_session never fails; a session that cannot be read counts as gone.
        [](std::string_view) { return false; }, [this](bool still) { _after_resume(still); });
}

void LoginWindow::show_failure(const QString& message) {
    // A null status means there is no form yet, as while a session is being resumed; the form is
    // built first so that the message has somewhere to appear.
    if (status == nullptr) _build_form();
    status->setText(message);
    set_label_color(status, config::COLOR_ERR);
}

void LoginWindow::_after_resume(bool still_authenticated) {
    if (still_authenticated) {
        // On this path the form may never have been built, which is why _open_scan accepts a null
        // password field.
        schedule_on_ui(this, 100, [this] { _open_scan(); });
        return;
    }
    _build_form();
}

// Creates the widgets that _login and _after_login use without further null checks on email,
// password and status. Qt keeps the first layout set on a widget, so this expects a window that
// has none yet.
void LoginWindow::_build_form() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* header = new QFrame(this);
    // The name has to be set before set_background, which builds its style selector from it; the
    // card below follows the same order.
    header->setObjectName(QStringLiteral("login_header"));
    set_background(header, config::COLOR_HEADER);
    auto* header_row = new QHBoxLayout(header);
    header_row->setContentsMargins(18, 14, 18, 14);
    header_row->setSpacing(12);
    // Without a readable logo make_logo_label returns null and the header holds the titles alone.
    if (QLabel* logo = make_logo_label(52)) header_row->addWidget(logo, 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(
        make_label(QStringLiteral("QUIRA ASISTENCIA"), config::COLOR_WHITE, 20, true));
    titles->addWidget(
        make_label(QStringLiteral("Verificador QR (Velto)"), config::COLOR_HEADER_SOFT, 13));
    header_row->addLayout(titles, 1);
    root->addWidget(header);

    auto* outer = new QVBoxLayout;
    outer->setContentsMargins(22, 22, 22, 22);
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("login_card"));
    set_background(card, config::COLOR_WHITE, 14);
    auto* col = new QVBoxLayout(card);
    col->setContentsMargins(24, 22, 24, 22);
    col->setSpacing(8);
    col->addWidget(make_label(QStringLiteral("Iniciar sesión"), config::COLOR_HEADER, 18, true));
    col->addSpacing(6);
    col->addWidget(make_label(QStringLiteral("Correo"), config::COLOR_MUTED));

    email = new QLineEdit(card);
    email->setObjectName(QStringLiteral("email"));
    email->setPlaceholderText(QStringLiteral("operador@institucion.edu.ec"));
    email->setFixedHeight(42);
    col->addWidget(email);

    col->addWidget(make_label(QStringLiteral("Contraseña"), config::COLOR_MUTED));
    password = new QLineEdit(card);
    password->setObjectName(QStringLiteral("password"));
    password->setPlaceholderText(QStringLiteral("••••••••"));
    password->setEchoMode(QLineEdit::Password);
    // Under the window's style sheets Qt's first polish resets the mask character, so
    // the entry is polished before its own sheet sets "*".
    password->ensurePolished();
    password->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    password->setFixedHeight(42);
    col->addWidget(password);
    connect(password, &QLineEdit::returnPressed, this, [this] { _login(); });

    status = make_label(QString(), config::COLOR_ACCENT);
    status->setObjectName(QStringLiteral("status"));
    status->setWordWrap(true);
    // Wrapping within this width needs places to break, which fitted_text adds to the messages
    // _after_login shows.
    status->setMaximumWidth(360);
    status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    col->addWidget(status);

    btn = make_button(QStringLiteral("ENTRAR"), config::COLOR_ACCENT, config::COLOR_ACCENT_PRESSED);
    btn->setObjectName(QStringLiteral("btn"));
    btn->setFixedHeight(44);
    connect(btn, &QPushButton::clicked, this, [this] { _login(); });
    col->addWidget(btn);

    col->addStretch(1);
    col->addWidget(
        make_label(QStringLiteral("API: ") + qs(config::API_BASE_URL), config::COLOR_MUTED, 11));
    outer->addWidget(card, 1);
    root->addLayout(outer, 1);
}

void LoginWindow::_login() {
    // The disabled button marks a request in flight. Return in the password field comes here
    // without going through the button, so this test is what stops a second request.
    if (!btn || !btn->isEnabled()) return;
    // Spaces around the address are dropped, but the password is taken exactly as typed, since a
    // space can be part of it.
    const std::string user = email->text().trimmed().toStdString();
    const std::string pass = password->text().toStdString();
    if (user.empty() || pass.empty()) {
        status->setText(QStringLiteral("Ingresa correo y contraseña."));
        set_label_color(status, config::COLOR_ERR);
        return;
    }
    btn->setEnabled(false);
    btn->setText(QStringLiteral("Conectando..."));
    status->setText(QStringLiteral("Validando..."));
    set_label_color(status, config::COLOR_ACCENT);

    // The request runs on a worker; the window keeps answering while it waits.
    run_worker(
        _schedule_after, [&client = api, user, pass] { return client.login(user, pass); },
        [](std::string_view what) {
            api::LoginResult failed;
            failed.message = failure_text(what, "Error desconocido.");
            return failed;
        },
        [this](const api::LoginResult& result) {
            _after_login(result.ok, QString::fromStdString(result.message));
        });
}

// On success the button stays disabled, because the window is about to hide; on failure enabling
// it again is what lets _login accept another try.
void LoginWindow::_after_login(bool ok, const QString& message) {
    if (ok) {
        _open_scan();
        return;
    }
    btn->setEnabled(true);
    btn->setText(QStringLiteral("ENTRAR"));
    status->setText(fitted_text(message));
    set_label_color(status, config::COLOR_ERR);
}

// The QPointer clears itself when the scan window is destroyed, so this returns null both before
// the first opening and after the window is gone.
ScanWindow* LoginWindow::scan_window() const { return _scan_window.data(); }

void LoginWindow::_open_scan() {
    hide();
    // The window stays alive, hidden, for the whole session: the password must not. A
    // new text also empties the entry's undo history, which would give it back.
    if (password != nullptr) password->setText(QString());
    // The options are passed without a move, so this window still holds them afterwards.
    _scan_window = new ScanWindow(this, api, _scan_options);
}

}  // namespace ui
