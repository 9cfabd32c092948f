// Texts that come from the server (names, messages, list and export errors) shown by the
// real windows on the offscreen platform: never as markup, and never so long that a
// dialog, the OK panel, the status line or the records panel leaves the screen.

#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTextDocument>
#include <QtTest>

#include <stdexcept>
#include <string>

#include "station_fixture.h"
#include "ui/app.h"
#include "ui/registros_panel.h"
#include "ui/scan_window.h"
#include "widget_lookup.h"

using namespace station_test;
using Json = support::Json;

namespace {

// Bold text, an image and a link in one string. Qt takes it for rich text, so a label left on
// automatic format would draw it as markup and fail the check.
const std::string kMarkup =
    R"(<b>Ana</b> <img src="/local/file.png"> <a href="http://example.invalid/">enlace</a>)";

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Whether Qt draws `label` as rich text.
bool renders_markup(QLabel* label) {
    // With AutoText the answer depends on the current text, so this has to be called after the
    // label has been filled.
    return label->textFormat() == Qt::RichText ||
           (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
}

// Whether `w` lies wholly inside the screen's available area.
bool on_screen(QWidget* w) {
    // The widget's rectangle is mapped to global coordinates because its own position is relative
    // to its parent. The geometry is logged on failure, since the caller's check reports only true
    // or false.
    const QRect area = w->screen()->availableGeometry();
    const QRect global(w->mapToGlobal(QPoint(0, 0)), w->size());
    if (area.contains(global)) return true;
    qInfo("%s at %d,%d %dx%d; screen %dx%d", qPrintable(w->objectName()), global.x(), global.y(),
          global.width(), global.height(), area.width(), area.height());
    return false;
}

// A server-style person record in which only the names vary; the same object feeds both the manual
// dialog and the OK panel.
Json person(const std::string& fullname, const std::string& surnames) {
    return Json{{"id", 7},
                {"fullname", fullname},
                {"surnames", surnames},
                {"ci", "0912345678"},
                {"specialty", "Enfermería"},
                {"entradaAbierta", false}};
}

}  // namespace

// Every test opens the real scan window, then passes it hostile or oversized texts through the
// same methods that show server data, and checks the resulting labels, buttons and geometry. A
// fresh server and data directory are made for each data row.
class ServerTextTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<FakeStationServer> server_;
    QPointer<QWidget> master_;
    QPointer<ui::ScanWindow> scan_;

    // Opens the scan window and waits for its first list load (the test reads scan_).
    void open_scan() {
        // Returns nothing because the checks below leave the function with a bare return when they
        // fail. Such a failure ends only this helper, so each test checks scan_ before using it.
        scan_ = open_scan_window(master_, make_client(server_->options()));
        WAIT_VERIFY(server_->hits("lista") >= 1);
        WAIT_VERIFY(!testing_support::child<ui::RegistrosPanel>(scan_, "registros")->loading());
        QVERIFY(QTest::qWaitForWindowExposed(scan_.data()));
        QTest::qWait(400);  // the window's second fit, with its frame known
    }

private slots:
    void initTestCase() { ui::prepare_toolkit(); }

    void init() {
        use_test_data_dir();
        server_ = std::make_unique<FakeStationServer>();
    }

    // Closes whatever the test left open before settling the window. Tests that already closed the
    // dialog or panel come through here as well, so both calls have to accept that nothing is
    // open.
    void cleanup() {
        if (scan_) {
            scan_->flow()._close_modal();
            scan_->flow()._close_ok_panel(false);
            settle_scan_window(scan_);
        }
        delete master_.data();
        server_.reset();
    }

    void markup_is_shown_as_written() {
        open_scan();
        ui::ScanWindow* w = scan_.data();
        QVERIFY(w != nullptr);
        const QString markup = qs(kMarkup);

        w->flow()._show_manual_modal(person(kMarkup, kMarkup));
        auto* dialog = w->findChild<QDialog*>(QStringLiteral("registro_dialog"));
        QVERIFY(dialog != nullptr);
        w->_set_status(markup, config::COLOR_ERR);
        // An empty list with an error text: the panel reports the error in count_label, which is
        // checked below.
        testing_support::child<ui::RegistrosPanel>(w, "registros")->_render(Json::array(), kMarkup);
        struct Case {
            QWidget* parent;
            const char* name;
        };
        for (const Case& c :
             {Case{dialog, "modal_nombre"}, Case{w, "status_label"},
              Case{testing_support::child<ui::RegistrosPanel>(w, "registros"), "count_label"}}) {
            auto* label = c.parent->findChild<QLabel*>(QLatin1String(c.name));
            QVERIFY2(label != nullptr, c.name);
            // The two checks belong together. The tags must still be in the text, neither removed
            // nor escaped, and the label must not interpret them; either check alone would let a
            // wrong display pass.
            QVERIFY2(label->text().contains(QStringLiteral("<b>Ana</b>")), c.name);
            QVERIFY2(!renders_markup(label), c.name);
        }
        w->flow()._close_modal();

        // The same markup goes in as name, as record and as message, so both labels of the panel
        // receive it whichever argument they are built from.
        w->flow()._show_auto_ok(QStringLiteral("entrada"), markup, person(kMarkup, ""), markup);
        auto* panel = w->findChild<QDialog*>(QStringLiteral("ok_panel"));
        QVERIFY(panel != nullptr);
        for (const char* name : {"ok_nombre", "ok_detalle"}) {
            auto* label = panel->findChild<QLabel*>(QLatin1String(name));
            QVERIFY2(label != nullptr, name);
            QVERIFY2(label->text().contains(QStringLiteral("<img")), name);
            QVERIFY2(!renders_markup(label), name);
        }
    }

    // Two different strains on the layout: 10,000 letters without a space offer no place to break
    // the line and push the width, while 2,000 words wrap and push the height. The last row puts
    // the strain on the message instead of the name.
    void long_names_keep_the_dialogs_on_screen_data() {
        QTest::addColumn<QString>("fullname");
        QTest::addColumn<QString>("surnames");
        QTest::addColumn<QString>("message");
        QTest::newRow("surname of 10,000 letters")
            << QStringLiteral("Ana") << QString(10000, QLatin1Char('X'))
            << QStringLiteral("Listo.");
        QTest::newRow("name of 2,000 words") << QStringLiteral("María ").repeated(2000)
                                             << QStringLiteral("Pérez") << QStringLiteral("Listo.");
        QTest::newRow("message of 10,000 letters")
            << QStringLiteral("Ana") << QStringLiteral("Pérez") << QString(10000, QLatin1Char('m'));
    }

    void long_names_keep_the_dialogs_on_screen() {
        QFETCH(QString, fullname);
        QFETCH(QString, surnames);
        QFETCH(QString, message);
        open_scan();
        ui::ScanWindow* w = scan_.data();
        QVERIFY(w != nullptr);
        const Json data = person(fullname.toStdString(), surnames.toStdString());

        w->flow()._show_manual_modal(data);
        auto* dialog = w->findChild<QDialog*>(QStringLiteral("registro_dialog"));
        QVERIFY(dialog != nullptr);
        // Positions are final only once the dialog has been shown and laid out, so the buttons are
        // measured after this wait.
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        // The buttons are what must stay within reach: a dialog that grew past the screen could be
        // neither answered nor cancelled with the mouse.
        for (const char* name : {"modal_entrada", "modal_salida", "modal_cancelar"}) {
            auto* b = dialog->findChild<QPushButton*>(QLatin1String(name));
            QVERIFY2(b != nullptr && b->isVisible(), name);
            QVERIFY2(on_screen(b), name);
        }
        w->flow()._close_modal();

        w->flow()._show_auto_ok(QStringLiteral("salida"), fullname + QLatin1Char(' ') + surnames,
                                data, message);
        auto* panel = w->findChild<QDialog*>(QStringLiteral("ok_panel"));
        QVERIFY(panel != nullptr);
        QVERIFY(QTest::qWaitForWindowExposed(panel));
        auto* ok = panel->findChild<QPushButton*>(QStringLiteral("ok_button"));
        QVERIFY(ok != nullptr && ok->isVisible());
        QVERIFY(on_screen(ok));
        w->flow()._close_ok_panel(false);

        // Message and first name together make this line long in two of the rows; "María "
        // repeated 2,000 times alone is 12,000 characters.
        w->_set_status(message + QLatin1Char(' ') + fullname, config::COLOR_ERR);
        QVERIFY(on_screen(testing_support::child<QLabel>(w, "status_label")));
        // The layout's own minimum must fit too. If a label raised it above the screen's height,
        // the window could not be made small enough to fit, whatever its present size.
        QVERIFY(w->minimumSizeHint().height() <=
                QGuiApplication::primaryScreen()->availableGeometry().height());
    }

    // A long list or export error wraps: ACTUALIZAR and SALIR stay reachable.
    void long_messages_wrap_in_the_records_panel_data() {
        QTest::addColumn<bool>("export_error");
        QTest::addColumn<QString>("text");
        QTest::newRow("list error, one word") << false << QString(40000, QLatin1Char('x'));
        QTest::newRow("list error, words") << false << QStringLiteral("error ").repeated(7000);
        QTest::newRow("export error") << true << QString(40000, QLatin1Char('y'));
    }

    void long_messages_wrap_in_the_records_panel() {
        QFETCH(bool, export_error);
        QFETCH(QString, text);
        open_scan();
        ui::ScanWindow* w = scan_.data();
        QVERIFY(w != nullptr);
        auto* actualizar = testing_support::child<ui::RegistrosPanel>(w, "registros")
                               ->findChild<QPushButton*>(QStringLiteral("btn_actualizar"));
        QVERIFY(actualizar != nullptr);
        // Global coordinates let buttons with different parents be compared, and would also reveal
        // a move of the window itself.
        const auto place = [](QWidget* b) {
            return QRect(b->mapToGlobal(QPoint(0, 0)), b->size());
        };
        const QRect actualizar_before = place(actualizar);
        const QRect salir_before = place(testing_support::child<QPushButton>(w, "logout_button"));
        const QSize window_before = w->size();
        // The export case first renders one record, so that there is something to export, and then
        // passes an exporter that throws. The exception's text has to end up in count_label, the
        // same label that shows a list error.
        if (export_error) {
            testing_support::child<ui::RegistrosPanel>(w, "registros")
                ->_render(Json::array({Json{{"fullname", "Ana"}}}), std::nullopt);
            testing_support::child<ui::RegistrosPanel>(w, "registros")
                ->_do_export(QStringLiteral("XLSX"),
                             [&](const Json&, std::string_view) -> std::string {
                                 throw std::runtime_error(text.toStdString());
                             });
        } else {
            testing_support::child<ui::RegistrosPanel>(w, "registros")
                ->_render(Json::array(), text.toStdString());
        }
        auto* count = testing_support::child<ui::RegistrosPanel>(w, "registros")
                          ->findChild<QLabel*>(QStringLiteral("count_label"));
        QVERIFY(count != nullptr);
        // The label holds a shortened text: 40,000 letters, or "error " repeated to 42,000
        // characters, must come down to fewer than 1,000, closed by an ellipsis (U+2026).
        QVERIFY(count->text().size() < 1000);
        QVERIFY(count->text().endsWith(QChar(0x2026)));
        // Gives the layout time to react to the new text; measured at once, the old positions
        // could still be in place and the comparison would pass for nothing.
        QTest::qWait(200);
        // The message folds into a few lines: nothing moves sideways, the buttons move
        // down by those lines at most, and the window keeps its size.
        QCOMPARE(w->size(), window_before);
        QCOMPARE(place(testing_support::child<QPushButton>(w, "logout_button")), salir_before);
        const QRect actualizar_after = place(actualizar);
        QCOMPARE(actualizar_after.x(), actualizar_before.x());
        // A few wrapped lines may push the button down, by 120 pixels at most. The message gives
        // the actual distance, which helps when fonts differ between machines.
        QVERIFY2(actualizar_after.y() - actualizar_before.y() <= 120,
                 qPrintable(QStringLiteral("moved down %1 px")
                                .arg(actualizar_after.y() - actualizar_before.y())));
    }
};

// As the class with Q_OBJECT lives in this source file, its generated code has to be included here
// as well.
QTEST_MAIN(ServerTextTest)
#include "server_text_test.moc"
