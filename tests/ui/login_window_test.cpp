// The login window on the offscreen platform against a real HTTPS server: resuming a
// stored session, the form's messages, and a window that keeps answering while the
// server has not answered yet.

#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <fstream>
#include <memory>

#include "station_fixture.h"
#include "ui/app.h"
#include "ui/login_window.h"
#include "ui/scan_window.h"

using namespace station_test;

// Drives a ui::LoginWindow with simulated clicks and keys, then checks what it shows, which
// session is stored and how many requests the server counted. A test first prepares the stored
// session and the server's gates, because the window may start resuming a session as soon as
// open_login creates it. From there it waits for one of two ends: the scan window, or a message in
// the form. A closed gate holds the server's answer back, which lets a test show that the event
// loop still runs meanwhile. Teardown goes from the scan window's background work to the window
// and last to the server.
class LoginWindowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<FakeStationServer> server_;
    // Becomes null by itself when a test deletes the window, so settle() and cleanup() work in
    // both cases.
    QPointer<ui::LoginWindow> window_;

    // Overwrites window_ without deleting the window it pointed to. A test that opens a second one
    // must delete the first, as the logo test does.
    ui::LoginWindow* open_login(api::ApiClient& client) {
        window_ = new ui::LoginWindow(client);
        window_->show();
        return window_.data();
    }
    // Waits until no worker of this window can still hand anything back.
    void settle() {
        // scan_window() stays null in tests that never get past the form, and then there is
        // nothing to stop here.
        if (window_ && window_->scan_window()) {
            ui::ScanWindow* scan = window_->scan_window();
            // The poll is cancelled before the wait on the status probe; cleanup() deletes the
            // window only after both.
            scan->cancel_poll();
            WAIT_VERIFY(!scan->_status_probe_running());
        }
    }

private slots:
    // Runs once, after QTEST_MAIN has made the application object and before the first window is
    // built.
    void initTestCase() { ui::prepare_toolkit(); }

    void init() {
        use_test_data_dir();
        server_ = std::make_unique<FakeStationServer>();
    }

    void cleanup() {
        // Must come before the delete, because the scan window is reached through the login
        // window.
        settle();
        delete window_.data();
        server_.reset();
    }

    void standard_texts_are_spanish() {
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"),
                 QStringLiteral("Cancelar"));
        QLineEdit edit;
        // The caller owns the menu that createStandardContextMenu returns, hence the unique_ptr.
        std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
        QVERIFY(!menu->actions().isEmpty());
        // Only the start is compared, since Qt can append the shortcut to the text of the undo
        // entry.
        QVERIFY(menu->actions().first()->text().startsWith(QStringLiteral("&Deshacer")));
    }

    void no_session_shows_the_form_with_an_empty_status() {
        ui::LoginWindow* w = open_login(make_client(server_->options()));
        QCOMPARE(w->windowTitle(), QStringLiteral("QUIRA Asistencia — Login"));
        QVERIFY(w->findChild<QLineEdit*>("email"));
        QVERIFY(w->findChild<QLineEdit*>("password"));
        QCOMPARE(w->status->text(), QString());
        QCOMPARE(w->btn->text(), QStringLiteral("ENTRAR"));
        QCOMPARE(w->password->echoMode(), QLineEdit::Password);
        w->password->setText(QStringLiteral("abc"));
        // displayText() is what the field paints, so this also fixes the mask character: "abc"
        // must appear as three asterisks, where a style could choose another sign.
        QCOMPARE(w->password->displayText(), QStringLiteral("***"));
        QVERIFY(w->isVisible());
    }

    void fresh_token_resumes_without_request_or_form() {
        // The last argument picks the path: 72 counts as fresh here, while the 1 used in the tests
        // below makes the token due for a refresh.
        write_session("Ana", kEmail, 72);
        ui::LoginWindow* w = open_login(make_client(server_->options()));
        // Checked before and after the wait, so a form built at the start would be noticed as well
        // as one built later.
        QVERIFY(w->findChild<QLineEdit*>("email") == nullptr);
        WAIT_VERIFY(w->scan_window() != nullptr);
        QVERIFY(w->findChild<QLineEdit*>("email") == nullptr);
        QVERIFY(!w->isVisible());
        QVERIFY(w->scan_window()->isVisible());
        QCOMPARE(server_->hits("refresh"), 0);
    }

    void due_token_with_server_unreachable_still_opens_scan() {
        write_session("Ana", kEmail, 1);
        ui::LoginWindow* w = open_login(unreachable_client());
        WAIT_VERIFY(w->scan_window() != nullptr);
        QVERIFY(w->findChild<QLineEdit*>("email") == nullptr);
        // A refresh that cannot reach the server must leave the stored token as it was, and still
        // let the operator in.
        QCOMPARE(storage::load_session().value("token", ""), std::string("tok-stored"));
    }

    void due_token_is_refreshed_before_scan_opens() {
        write_session("Ana", kEmail, 1);
        ui::LoginWindow* w = open_login(make_client(server_->options()));
        WAIT_VERIFY(w->scan_window() != nullptr);
        QCOMPARE(server_->hits("refresh"), 1);
        // The new token must already be on disk when the scan window exists, not some time later.
        QCOMPARE(storage::load_session().value("token", ""), std::string("tok-refreshed"));
    }

    void window_answers_while_the_refresh_waits() {
        write_session("Ana", kEmail, 1);
        // Closed before the window opens, because the refresh starts without a click and its
        // answer could otherwise arrive before the checks.
        server_->refresh_gate.close();
        ui::LoginWindow* w = open_login(make_client(server_->options()));
        // Once the server has counted the request, it is certain that the loop is tested during
        // the refresh and not before it.
        WAIT_COMPARE(server_->hits("refresh"), 1);
        bool ticked = false;
        // A zero timer fires only when the event loop gets a turn. If it has fired and the gate is
        // still held, the loop ran while the request was unanswered.
        QTimer::singleShot(0, this, [&ticked] { ticked = true; });
        WAIT_VERIFY(ticked);
        QVERIFY(server_->refresh_gate.held());
        QVERIFY(w->scan_window() == nullptr);
        server_->refresh_gate.open();
        WAIT_VERIFY(w->scan_window() != nullptr);
    }

    void form_messages_data() {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("server_reachable");
        QTest::addColumn<QString>("expected_prefix");
        // False means the form itself refuses the input, and then the whole status text is
        // compared; true means a request goes out and only the start of the text is fixed.
        QTest::addColumn<bool>("sent");

        const QString empty = QStringLiteral("Ingresa correo y contraseña.");
        QTest::newRow("both empty") << ""
                                    << "" << true << empty << false;
        // An e-mail of blanks counts as empty, but a password of blanks does not: the row further
        // down expects "   " to be sent unchanged.
        QTest::newRow("e-mail of blanks") << "   "
                                          << "x" << true << empty << false;
        QTest::newRow("empty password") << "ana@quira.test"
                                        << "" << true << empty << false;
        QTest::newRow("refused") << "ana@quira.test"
                                 << "mala" << true << QStringLiteral("Credenciales incorrectas.")
                                 << true;
        QTest::newRow("password of blanks is sent")
            << "ana@quira.test"
            << "   " << true << QStringLiteral("Credenciales incorrectas.") << true;
        QTest::newRow("unreachable")
            << "ana@quira.test"
            << "x" << false << QStringLiteral("No se pudo conectar a ") << true;
    }

    void form_messages() {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(bool, server_reachable);
        QFETCH(QString, expected_prefix);
        QFETCH(bool, sent);

        api::ApiClient& client =
            server_reachable ? make_client(server_->options()) : unreachable_client();
        ui::LoginWindow* w = open_login(client);
        w->email->setText(email);
        w->password->setText(password);
        QTest::mouseClick(w->btn, Qt::LeftButton);
        if (!sent) {
            // No wait here: the form must refuse the input inside the click itself, without a
            // round trip.
            QCOMPARE(w->status->text(), expected_prefix);
            QCOMPARE(w->btn->text(), QStringLiteral("ENTRAR"));
            QVERIFY(w->btn->isEnabled());
        } else {
            // The click disables the button before it returns, so seeing it enabled again means
            // the request has ended.
            WAIT_VERIFY(w->btn->isEnabled());
            QVERIFY2(w->status->text().startsWith(expected_prefix), qPrintable(w->status->text()));
            if (!server_reachable) {
                QVERIFY(w->status->text().startsWith(expected_prefix +
                                                     QString::fromStdString(client.base_url())));
            } else {
                // For the row with three blanks this shows that the password was not trimmed on
                // its way to the server.
                QCOMPARE(server_->last_password(), password.toStdString());
            }
            QCOMPARE(w->btn->text(), QStringLiteral("ENTRAR"));
        }
        // From here on the rules are common to all rows: error colour, typed texts kept for
        // another try, no scan window and no session file.
        QCOMPARE(text_color(w->status), color(config::COLOR_ERR));
        QCOMPARE(w->email->text(), email);
        QCOMPARE(w->password->text(), password);
        QVERIFY(w->scan_window() == nullptr);
        QVERIFY(!session_file_exists());
    }

    void return_in_password_logs_in_and_opens_scan() {
        ui::LoginWindow* w = open_login(make_client(server_->options()));
        // The blanks around the address must not keep the login from succeeding.
        w->email->setText(QString::fromStdString("  " + kEmail + " "));
        w->password->setText(QString::fromStdString(kPassword));
        QTest::keyClick(w->email, Qt::Key_Return);
        // A submitted form would show "Conectando..." at once, so the unchanged text means that
        // Return in the e-mail field sends nothing.
        QCOMPARE(w->btn->text(), QStringLiteral("ENTRAR"));
        QTest::keyClick(w->password, Qt::Key_Return);
        WAIT_VERIFY(w->scan_window() != nullptr);
        QVERIFY(!w->isVisible());
        QCOMPARE(server_->hits("login"), 1);
        QCOMPARE(storage::load_session().value("token", ""), std::string("tok-login"));
    }

    // The window lives on, hidden, for the whole session; the password typed into it
    // does not, not even in the entry's undo history.
    void password_is_gone_once_the_scan_window_opens_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("button") << "button";
        QTest::newRow("return") << "return";
        // A form shown while a stored session was being resumed (a failure told there).
        QTest::newRow("resume") << "resume";
    }

    void password_is_gone_once_the_scan_window_opens() {
        QFETCH(QString, how);
        if (how == QLatin1String("resume")) {
            write_session("Ana", kEmail, 1);
            // Keeps the resume pending while the test types into the form; with the gate open the
            // scan window could appear first.
            server_->refresh_gate.close();
        }
        ui::LoginWindow* w = open_login(make_client(server_->options()));
        if (how == QLatin1String("resume")) {
            WAIT_COMPARE(server_->hits("refresh"), 1);
            // Called by name through the meta-object. Within one thread the call is direct, so the
            // form exists by the next check.
            QMetaObject::invokeMethod(w, "show_failure", Q_ARG(QString, QStringLiteral("Falló.")));
        }
        QVERIFY(w->password != nullptr);
        QTest::keyClicks(w->email, QString::fromStdString(kEmail));
        // Typed key by key because setText() would clear the undo history, and the checks at the
        // end would then prove nothing.
        QTest::keyClicks(w->password, QString::fromStdString(kPassword));
        QCOMPARE(w->password->text(), QString::fromStdString(kPassword));
        if (how == QLatin1String("button")) {
            QTest::mouseClick(w->btn, Qt::LeftButton);
        } else if (how == QLatin1String("return")) {
            QTest::keyClick(w->password, Qt::Key_Return);
        } else {
            // Here the form is never submitted: the resume succeeds behind it, and the password
            // must vanish all the same.
            server_->refresh_gate.open();
        }
        WAIT_VERIFY(w->scan_window() != nullptr);
        QCOMPARE(w->password->text(), QString());
        QVERIFY(!w->password->isUndoAvailable());
        // Calls undo in spite of the check above, to see that no typed text comes back by that way
        // either.
        w->password->undo();
        QCOMPARE(w->password->text(), QString());
        QCOMPARE(w->password->displayText(), QString());
    }

    void window_answers_while_the_login_waits() {
        server_->login_gate.close();
        ui::LoginWindow* w = open_login(make_client(server_->options()));
        w->email->setText(QString::fromStdString(kEmail));
        w->password->setText(QStringLiteral("mala"));
        QTest::mouseClick(w->btn, Qt::LeftButton);
        // Read straight after the click, so the busy state must be set before the handler returns.
        QCOMPARE(w->btn->text(), QStringLiteral("Conectando..."));
        QVERIFY(!w->btn->isEnabled());
        QCOMPARE(w->status->text(), QStringLiteral("Validando..."));
        QCOMPARE(text_color(w->status), color(config::COLOR_ACCENT));
        WAIT_COMPARE(server_->hits("login"), 1);
        bool ticked = false;
        QTimer::singleShot(0, this, [&ticked] { ticked = true; });
        WAIT_VERIFY(ticked);
        QVERIFY(server_->login_gate.held());
        // A second Return while the first request runs sends nothing more.
        QTest::keyClick(w->password, Qt::Key_Return);
        // Opened only after the second Return, which therefore falls into the first request; the
        // final count of 1 shows that it was ignored.
        server_->login_gate.open();
        WAIT_COMPARE(w->status->text(), QStringLiteral("Credenciales incorrectas."));
        QCOMPARE(server_->hits("login"), 1);
    }

    void logo_that_is_not_an_image_is_left_out() {
        const auto logo = config::ASSETS_DIR / "quira.png";
        std::filesystem::create_directories(config::ASSETS_DIR);
        {
            // The inner block closes the file, so its bytes are written out before the window
            // looks for the logo.
            std::ofstream out(logo);
            out << "no es una imagen";
        }
        ui::LoginWindow* w = open_login(make_client(server_->options()));
        QVERIFY(w->findChild<QLabel*>("logo") == nullptr);
        QVERIFY(w->btn != nullptr);
        std::filesystem::remove(logo);
        // open_login() is about to overwrite window_, and cleanup() would then delete only the
        // second window.
        delete window_.data();

        QImage image(8, 8, QImage::Format_RGB32);
        image.fill(Qt::blue);
        QVERIFY(image.save(QString::fromStdString(logo.string()), "PNG"));
        w = open_login(make_client(server_->options()));
        QLabel* shown = w->findChild<QLabel*>("logo");
        QVERIFY(shown != nullptr);
        // The picture is 8 by 8 pixels, so the label's 52 by 52 does not depend on the size of the
        // image.
        QCOMPARE(shown->size(), QSize(52, 52));
        std::filesystem::remove(logo);
    }
};

QTEST_MAIN(LoginWindowTest)
#include "login_window_test.moc"
