// The records panel on the offscreen platform against a real HTTPS server on 127.0.0.1:
// what each filter sends, what the local filter keeps, how a load is shown, that a
// load cannot run twice, and what the exports write.
#include <QComboBox>
#include <QDate>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTableView>
#include <QtTest>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "common/https_server.h"
#include "common/temp_data_dir.h"
#include "config.h"
#include "storage/storage.h"
#include "ui/registros_panel.h"

namespace fs = std::filesystem;
using Json = support::Json;
using ui::RegistrosPanel;

namespace {

// Runs a RegistrosPanel against a local HTTPS list endpoint and checks both ends: the query that
// the server recorded, and the label, table and rows that the panel ends up with. One ListServer
// and one client serve the whole run, while the server's state and the panel are renewed for each
// test. A typical test sets the answer, fills the fields, starts a load and then waits, since the
// result comes back from a worker through the event loop. Holding the answer keeps a load in
// flight, which the tests on repeated clicks and on a closed panel rely on.
constexpr int kWaitMs = 30000;
// Must equal the panel's own text exactly. wait_loaded() takes the disappearance of this text as
// the sign that a load was rendered.
const QString kCargando = QStringLiteral("Cargando registros...");

// The list endpoint: records every query it is sent, answers with the configured status
// and body, and can hold its answer until released.
class ListServer {
public:
    ListServer() {
        server_.routes().Get(
            "/api/ApiAsistencias", [this](const httplib::Request& req, httplib::Response& res) {
                // The handler runs on a thread of the server while the tests read from the GUI
                // thread, so state shared between them is touched only under this lock.
                std::unique_lock lock(mutex_);
                // Recorded before the hold, so request_count() can reach 1 while the request is
                // still unanswered.
                queries_.push_back(req.params);
                cv_.notify_all();
                // Waiting gives the mutex back, so the test can read the counters and call
                // release(). Without a hold the predicate is true at once. The limit of 30 seconds
                // keeps a test that never releases from blocking this thread for good.
                cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !hold_; });
                // Read after the wait, so a held request gets the status and body in force when it
                // is let go, not those from its arrival.
                res.status = status_;
                res.set_content(body_, "application/json");
                // Counted inside the handler, before the response goes out. A test that needs the
                // client to have received the answer must wait a little longer.
                ++answered_;
            });
        // The route is registered before the server starts, so no request can meet a server
        // without it.
        server_.start();
    }

    std::string base_url() const { return server_.base_url(); }
    std::string ca_file() const { return server_.ca_file().string(); }

    // Stays in force for later requests until the next answer() or reset().
    void answer(int status, std::string body) {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
    }
    void answer_rows(const Json& rows) { answer(200, rows.dump()); }

    // Affects requests whose handler has not yet passed the wait; an answer already filled in is
    // not called back.
    void hold() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        hold_ = false;
        // Wakes the handlers waiting in the route; they would otherwise sit there until their time
        // limit.
        cv_.notify_all();
    }
    // Returns to the initial state: 200 with an empty list, nothing recorded, nothing held.
    void reset() {
        std::lock_guard lock(mutex_);
        queries_.clear();
        answered_ = 0;
        hold_ = false;
        status_ = 200;
        body_ = "[]";
        cv_.notify_all();
    }

    std::size_t request_count() {
        std::lock_guard lock(mutex_);
        return queries_.size();
    }
    int answered() {
        std::lock_guard lock(mutex_);
        return answered_;
    }
    httplib::Params last_query() {
        std::lock_guard lock(mutex_);
        // Returned as a copy, so the caller can examine it without the lock. With no request yet
        // it is empty, and param() then reports every key as not sent.
        return queries_.empty() ? httplib::Params{} : queries_.back();
    }

private:
    testing_support::HttpsServer server_;
    std::mutex mutex_;
    std::condition_variable cv_;
    // This field and the four below are guarded by mutex_.
    std::vector<httplib::Params> queries_;
    int answered_ = 0;
    bool hold_ = false;
    int status_ = 200;
    std::string body_ = "[]";
};

// Keeps a parameter that was not sent (nullopt) apart from one sent with an empty value.
std::optional<std::string> param(const httplib::Params& params, const std::string& key) {
    const auto it = params.find(key);
    if (it == params.end()) return std::nullopt;
    return it->second;
}

QString opt_text(const std::optional<std::string>& value) {
    return value ? QString::fromStdString(*value) : QStringLiteral("<none>");
}

// ci is a Json and not a string because the rows need it both as text and as a number. The entry
// time is the same in all rows built here: 2024-05-06T08:15:30Z, which an export shows as
// 06/05/2024 08:15.
Json registro(const std::string& fullname, const std::string& surnames, const Json& ci,
              const std::string& email, const std::string& estado = "COMPLETO") {
    return Json{{"fullname", fullname},
                {"surnames", surnames},
                {"ci", ci},
                {"email", email},
                {"fechaEntrada", "2024-05-06T08:15:30Z"},
                {"fechaSalida", nullptr},
                {"estado", estado}};
}

// Rows in which capitals and accents matter; the server sends them whatever the query.
Json mixed_rows() {
    // Four cases: accents in mixed case, plain letters with a numeric ci, an accented capital, and
    // a row without fullname or email whose ci is null.
    return Json::array({
        registro("Álvaro José", "Núñez Pérez", "0102030405", "ALVARO.NUNEZ@Uni.EC"),
        registro("alvaro", "Nunez", 1712345670, "alvaro@uni.ec"),
        registro("ÉLIDA", "Ortiz", "0911111111", "elida@uni.ec", "EN_INSTALACIONES"),
        Json{{"surnames", "Sin Nombre"}, {"ci", nullptr}, {"estado", "PENDIENTE"}},
    });
}

// Reads the display role, that is the text as shown after any cutting or formatting, in the order
// of the model's rows.
QStringList column(QTableView* table, int col) {
    QStringList out;
    for (int r = 0; r < table->model()->rowCount(); ++r) {
        out << table->model()->index(r, col).data().toString();
    }
    return out;
}

// The first argument is the program. The result is one string with the whole output, or an empty
// list if the program could not start, returned an error code or needed more than 60 seconds.
// Empty output still gives a list of one, so isEmpty() means failure.
QStringList run(const QStringList& args) {
    QProcess process;
    process.start(args.first(), args.mid(1));
    if (!process.waitForFinished(60000) || process.exitCode() != 0) return {};
    return QStringList{QString::fromUtf8(process.readAllStandardOutput())};
}

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    // A directory that does not exist counts as empty, and the error_code form does not throw. A
    // check for "nothing exported" therefore holds whether or not the panel created the directory.
    if (!fs::is_directory(dir, ec)) return out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path());
    return out;
}

}  // namespace

// Data directory, session, server and client are set up once for the class, since the tests need
// no change in them; init() and cleanup() renew only what a test alters.
class RegistrosPanelTest : public QObject {
    Q_OBJECT

    fs::path app_dir_;
    // The order of these three matters: members are destroyed in reverse, so the panel goes before
    // the client it was given, and the client before the server.
    std::unique_ptr<ListServer> server_;
    std::unique_ptr<api::ApiClient> client_;
    std::unique_ptr<RegistrosPanel> panel_;

    RegistrosPanel& panel() { return *panel_; }
    // Looks a widget up by object name and expected type. A wrong name ends the run with that name
    // in the message instead of a crash on a null pointer; W may also be a base class, as QWidget
    // is for the filter box.
    template <typename W>
    W* child(const char* name) {
        auto* w = panel_->findChild<W*>(QString::fromLatin1(name));
        if (w == nullptr) qFatal("no widget named %s", name);
        return w;
    }
    // This one label carries the row count, the loading text, load errors and export results, so
    // most tests read their outcome here.
    QString count() { return child<QLabel>("count_label")->text(); }
    QTableView* table() { return child<QTableView>("table"); }
    void set(const char* name, const QString& text) { child<QLineEdit>(name)->setText(text); }
    // The click is delivered before the call returns, so what the handler does directly can be
    // checked on the next line.
    void click(const char* name) { QTest::mouseClick(child<QPushButton>(name), Qt::LeftButton); }
    // The worker hands its result over before it clears the flag, so once the label has
    // left "Cargando..." the render has run.
    bool wait_loaded() {
        // Both parts are needed: the label shows that the result was rendered, the flag that the
        // next load will be accepted. Both are also true before any load, so call this only after
        // one has started. It gives false when the time runs out.
        return QTest::qWaitFor([this] { return count() != kCargando && !panel_->loading(); },
                               kWaitMs);
    }
    // Worked out on each call, since config::DATA_DIR points into the temporary directory only
    // once initTestCase() has run.
    fs::path exports_dir() { return config::DATA_DIR / "exports"; }

private slots:
    void initTestCase() {
        app_dir_ = testing_support::make_temp_dir("station-registros");
        // Must precede save_session(), or the test session would be written to whatever data
        // directory was set before.
        config::init_paths_for_tests(app_dir_);
        // The expiry in 2099 keeps the token valid whatever day the tests run.
        storage::save_session(Json{{"token", "token-de-prueba"},
                                   {"user_id", 1},
                                   {"fullname", "Operador"},
                                   {"email", "op@uni.ec"},
                                   {"rol", "admin"},
                                   {"expires_at", "2099-01-01T00:00:00Z"}});
        server_ = std::make_unique<ListServer>();
        api::ClientOptions options;
        options.base_url = server_->base_url();
        // Lets the client verify the certificate of the local test server.
        options.ca_file = server_->ca_file();
        client_ = std::make_unique<api::ApiClient>(options);
    }

    void cleanupTestCase() {
        // The client goes first, while the server it talks to still exists.
        client_.reset();
        server_.reset();
        std::error_code ec;
        // With an error_code, a directory that cannot be removed does not turn into an exception
        // after the tests have passed.
        fs::remove_all(app_dir_, ec);
    }

    void init() {
        server_->reset();
        std::error_code ec;
        // Tests count the files in this directory, so exports of an earlier test must not remain.
        fs::remove_all(exports_dir(), ec);
        panel_ = std::make_unique<RegistrosPanel>(nullptr, *client_);
        panel_->resize(900, 700);
        // Replaces the opener that an export calls with its file, so that no viewer is started on
        // the test machine.
        panel_->set_file_opener([](const fs::path&) {});
    }

    void cleanup() {
        // Destroyed before the release: if a failed test left a request held, its late answer
        // finds no panel.
        panel_.reset();
        server_->release();
    }

    void built_with_its_texts_and_loads_nothing() {
        QCOMPARE(count(), QStringLiteral("Actualizando..."));
        QCOMPARE(child<QLineEdit>("f_desde")->text(), QStringLiteral("01/01/2020"));
        QCOMPARE(child<QLineEdit>("f_hasta")->text(),
                 QDate::currentDate().toString(QStringLiteral("dd/MM/yyyy")));
        QCOMPARE(child<QLineEdit>("f_hora_desde")->text(), QStringLiteral("00:00"));
        QCOMPARE(child<QLineEdit>("f_hora_hasta")->text(), QStringLiteral("23:59"));
        QCOMPARE(child<QLineEdit>("f_hasta")->placeholderText(),
                 QStringLiteral("Fecha hasta (dd/mm/aaaa)"));
        QCOMPARE(child<QLineEdit>("f_cedula")->placeholderText(), QStringLiteral("Cédula"));
        QLabel* hora_label = nullptr;
        // The caption is found through its buddy, the field it is tied to, so this checks the link
        // between the two as well as the text.
        for (QLabel* label : panel_->findChildren<QLabel*>()) {
            if (label->buddy() == child<QLineEdit>("f_hora_hasta")) hora_label = label;
        }
        QVERIFY(hora_label != nullptr);
        QCOMPARE(hora_label->text(), QStringLiteral("Hora hasta"));

        auto* estado = child<QComboBox>("f_estado");
        QCOMPARE(estado->currentText(), QStringLiteral("Todos"));
        QCOMPARE(estado->count(), 4);
        QCOMPARE(estado->itemText(1), QStringLiteral("EN INSTALACIONES"));

        const QStringList titles = {"Nombres", "Apellidos", "Cédula", "Correo",
                                    "Entrada", "Salida",    "Estado"};
        QCOMPARE(table()->model()->columnCount(), titles.size());
        for (int c = 0; c < titles.size(); ++c) {
            QCOMPARE(table()->model()->headerData(c, Qt::Horizontal).toString(), titles[c]);
        }
        QVERIFY(table()->minimumHeight() >= 220);

        panel_->show();
        // Gives a load that was merely postponed by showing the panel time to reach the server
        // before the requests are counted.
        QTest::qWait(200);
        QCOMPARE(server_->request_count(), std::size_t{0});
        QCOMPARE(count(), QStringLiteral("Actualizando..."));
    }

    void stays_a_white_card_when_the_host_renames_it() {
        // A style rule tied to the panel's former object name would stop matching here, and the
        // colours below would change.
        panel_->setObjectName(QStringLiteral("registros"));
        panel_->show();
        const QImage image = panel_->grab().toImage();
        QCOMPARE(image.pixelColor(6, image.height() / 2), QColor(Qt::white));
        auto* box = child<QWidget>("filtros_box");
        // Translated into the panel's coordinates, because the image was grabbed from the panel
        // and not from the box.
        const QPoint in_box = box->mapTo(panel_.get(), QPoint(3, box->height() / 2));
        QCOMPARE(image.pixelColor(in_box), QColor(QStringLiteral("#EEF4FB")));
    }

    // What one load sends and describes, from the fields as the operator left them.
    void filters_sent_data() {
        QTest::addColumn<QStringList>("texts");  // nombre, apellido, cedula, correo
        QTest::addColumn<QString>("estado");
        QTest::addColumn<bool>("fechas");  // FILTRAR (true) or ACTUALIZAR
        QTest::addColumn<QStringList>(
            "dates");  // desde, hasta, hora desde, hora hasta; empty: as built
        QTest::addColumn<QString>("busqueda");
        QTest::addColumn<QString>("desde");
        QTest::addColumn<QString>("hasta");
        QTest::addColumn<QString>("estado_sent");
        QTest::addColumn<QString>("descripcion");

        const QString today = QDate::currentDate().toString(QStringLiteral("dd/MM/yyyy"));
        // The same day in two forms: as the date field shows it, and as the query carries it.
        const QString today_iso = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
        const QStringList none = {"", "", "", ""};
        const QString n = QStringLiteral("<none>");

        QTest::newRow("nothing filled")
            << none << "Todos" << false << QStringList{} << n << n << n << n << "";
        // The blanks around "  Ana María " disappear from the search term and from the description
        // alike.
        QTest::newRow("one text filter is the search term, trimmed")
            << QStringList{"  Ana María ", "", "", ""} << "Todos" << false << QStringList{}
            << "Ana María" << n << n << n << "Nombre: Ana María";
        QTest::newRow("only the e-mail")
            << QStringList{"", "", "", "ana@uni.ec"} << "Todos" << false << QStringList{}
            << "ana@uni.ec" << n << n << n << "Correo: ana@uni.ec";
        // The query has a single search term, so with two filled fields none is sent. The panel's
        // own filter then narrows the rows, and the description still names both.
        QTest::newRow("two text filters: no search term")
            << QStringList{"Ana", "", "0102", ""} << "Todos" << false << QStringList{} << n << n
            << n << n << "Nombre: Ana | Cédula: 0102";
        // The field with three blanks does not count, so only one filter is filled and "Ana" is
        // still sent as the term.
        QTest::newRow("blanks only count as empty")
            << QStringList{"Ana", "   ", "", ""} << "Todos" << false << QStringList{} << "Ana" << n
            << n << n << "Nombre: Ana";
        QTest::newRow("EN INSTALACIONES is sent with an underscore")
            << none << "EN INSTALACIONES" << false << QStringList{} << n << n << n
            << "EN_INSTALACIONES"
            << "Estado: EN INSTALACIONES";
        QTest::newRow("COMPLETO") << none << "COMPLETO" << false << QStringList{} << n << n << n
                                  << "COMPLETO"
                                  << "Estado: COMPLETO";
        // The date fields hold valid text here, yet ACTUALIZAR neither sends nor describes them.
        QTest::newRow("ACTUALIZAR sends no bounds")
            << none << "Todos" << false << QStringList{"1/2/2020", "03/02/2020", "8", "9"} << n << n
            << n << n << "";
        // The default end of 23:59 is sent as 23:59:59, while the description keeps the text of
        // the field.
        QTest::newRow("FILTRAR with the fields as built")
            << none << "Todos" << true << QStringList{} << n << "2020-01-01T00:00:00"
            << today_iso + "T23:59:59" << n
            << "Desde: 01/01/2020 00:00 | Hasta: " + today + " 23:59";
        // "1/2/2020" with hour "8" becomes 2020-02-01T08:00:00, and "08:30:45" loses its seconds
        // and becomes 08:30:00. The description repeats what was typed, not what was sent.
        QTest::newRow("short date, bare hour, hour with seconds")
            << none << "Todos" << true << QStringList{"1/2/2020", "28/02/2020", "8", "08:30:45"}
            << n << "2020-02-01T08:00:00"
            << "2020-02-28T08:30:00" << n << "Desde: 1/2/2020 8 | Hasta: 28/02/2020 08:30:45";
        // Both bounds fail, the first for its date format and hour 24, the second for minute 75.
        // They are left out of the query without stopping the load, and the surname and state
        // still go out.
        QTest::newRow("bad bounds are dropped, described as typed")
            << QStringList{"", "Núñez", "", ""} << "PENDIENTE" << true
            << QStringList{"2020-02-01", "05/03/2020", "24:00", "8:75"} << "Núñez" << n << n
            << "PENDIENTE"
            << "Apellido: Núñez | Desde: 2020-02-01 24:00 | Hasta: 05/03/2020 8:75 | Estado: "
               "PENDIENTE";
        // An empty hour is midnight, so the end falls at the start of 5 March and not at its
        // close. The description ends in a blank because the empty hour is still appended after
        // the date.
        QTest::newRow("emptied Hora hasta is the start of that day")
            << none << "Todos" << true << QStringList{"01/01/2024", "05/03/2024", "00:00", ""} << n
            << "2024-01-01T00:00:00"
            << "2024-03-05T00:00:00" << n << "Desde: 01/01/2024 00:00 | Hasta: 05/03/2024 ";
    }

    void filters_sent() {
        QFETCH(QStringList, texts);
        QFETCH(QString, estado);
        QFETCH(bool, fechas);
        QFETCH(QStringList, dates);
        QFETCH(QString, busqueda);
        QFETCH(QString, desde);
        QFETCH(QString, hasta);
        QFETCH(QString, estado_sent);
        QFETCH(QString, descripcion);

        const char* text_fields[] = {"f_nombre", "f_apellido", "f_cedula", "f_correo"};
        for (int i = 0; i < 4; ++i) set(text_fields[i], texts[i]);
        // An empty list leaves the four date fields as the panel built them, which is itself one
        // of the cases.
        if (!dates.isEmpty()) {
            const char* date_fields[] = {"f_desde", "f_hasta", "f_hora_desde", "f_hora_hasta"};
            for (int i = 0; i < 4; ++i) set(date_fields[i], dates[i]);
        }
        child<QComboBox>("f_estado")->setCurrentText(estado);

        click(fechas ? "btn_filtrar" : "btn_actualizar");
        // Checked without a wait: the loading text must be set within the click, or wait_loaded()
        // could return too early.
        QCOMPARE(count(), kCargando);
        QVERIFY(wait_loaded());
        QCOMPARE(server_->request_count(), std::size_t{1});
        const httplib::Params q = server_->last_query();
        // The row limit goes with every load in this table, whichever button started it.
        QCOMPARE(opt_text(param(q, "take")), QStringLiteral("500"));
        QCOMPARE(opt_text(param(q, "busqueda")), busqueda);
        QCOMPARE(opt_text(param(q, "fechaDesde")), desde);
        QCOMPARE(opt_text(param(q, "fechaHasta")), hasta);
        QCOMPARE(opt_text(param(q, "estado")), estado_sent);
        // Read after the load: the panel still remembers which button was used, so the description
        // matches the query just sent.
        QCOMPARE(QString::fromStdString(panel()._filtros().descripcion), descripcion);
    }

    void parse_fecha_hora_data() {
        QTest::addColumn<QString>("fecha");
        QTest::addColumn<QString>("hora");
        // Says whether the time is the end of a range. In the rows below this makes a difference
        // only at 23:59.
        QTest::addColumn<bool>("end");
        QTest::addColumn<QString>("expected");
        const QString n = QStringLiteral("<none>");

        QTest::newRow("start of day") << "01/01/2020"
                                      << "00:00" << false << "2020-01-01T00:00:00";
        QTest::newRow("day and month of one digit") << "1/2/2020"
                                                    << "10:05" << false << "2020-02-01T10:05:00";
        // A bare "8" is a full hour, but "8:" further down is refused: once a colon is typed, the
        // minutes must follow.
        QTest::newRow("hour alone") << "05/03/2020"
                                    << "8" << false << "2020-03-05T08:00:00";
        QTest::newRow("seconds ignored") << "05/03/2020"
                                         << "08:30:45" << false << "2020-03-05T08:30:00";
        // Date and hour are trimmed separately, and an hour of one digit is padded: " 7:05 " gives
        // 07:05:00.
        QTest::newRow("blanks around both") << " 05/03/2020 "
                                            << " 7:05 " << false << "2020-03-05T07:05:00";
        QTest::newRow("hour 24") << "05/03/2020"
                                 << "24:00" << false << n;
        QTest::newRow("minute 75") << "05/03/2020"
                                   << "8:75" << false << n;
        QTest::newRow("negative hour") << "05/03/2020"
                                       << "-1:00" << false << n;
        QTest::newRow("minute missing after colon") << "05/03/2020"
                                                    << "8:" << false << n;
        QTest::newRow("letters") << "05/03/2020"
                                 << "ocho" << false << n;
        // As an end, 23:59 is stretched to 23:59:59 so that the last minute of the day is
        // included; as a start it stays at 23:59:00.
        QTest::newRow("end at 23:59 reaches the last second")
            << "05/03/2020"
            << "23:59" << true << "2020-03-05T23:59:59";
        QTest::newRow("start at 23:59 does not") << "05/03/2020"
                                                 << "23:59" << false << "2020-03-05T23:59:00";
        // One minute earlier there is no stretching, so an end at 23:58 leaves out the rest of
        // that minute.
        QTest::newRow("end at 23:58") << "05/03/2020"
                                      << "23:58" << true << "2020-03-05T23:58:00";
        // The end flag does not turn an empty hour into the end of the day: the result is 00:00:00
        // with or without it.
        QTest::newRow("empty hour is midnight") << "05/03/2020"
                                                << "" << true << "2020-03-05T00:00:00";
        QTest::newRow("blank hour is midnight") << "05/03/2020"
                                                << "   " << false << "2020-03-05T00:00:00";
        QTest::newRow("dashes") << "05-03-2020"
                                << "10:00" << false << n;
        QTest::newRow("ISO date") << "2020-03-05"
                                  << "10:00" << false << n;
        // The year needs four digits, although day and month may have one.
        QTest::newRow("two-digit year") << "5/3/20"
                                        << "10:00" << false << n;
        // The date must exist in the calendar, not just have the right shape; the two rows for 29
        // February test the leap year rule.
        QTest::newRow("31 February") << "31/02/2020"
                                     << "10:00" << false << n;
        QTest::newRow("29 February of a leap year") << "29/02/2024"
                                                    << "10:00" << false << "2024-02-29T10:00:00";
        QTest::newRow("29 February otherwise") << "29/02/2023"
                                               << "10:00" << false << n;
        QTest::newRow("empty date") << ""
                                    << "10:00" << true << n;
    }

    void parse_fecha_hora() {
        QFETCH(QString, fecha);
        QFETCH(QString, hora);
        QFETCH(bool, end);
        QFETCH(QString, expected);
        QCOMPARE(opt_text(RegistrosPanel::_parse_fecha_hora(fecha.toStdString(), hora.toStdString(),
                                                            end)),
                 expected);
    }

    // The server answers every row whatever the query: what is left is the panel's own
    // filtering, Unicode lower-casing without folding accents.
    void local_filter_data() {
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QStringList>("names");

        // "ÁLVARO" becomes "álvaro", which is contained in "álvaro josé". The row "alvaro" does
        // not match, because á and a remain different letters.
        QTest::newRow("capitals find accented lower case")
            << QStringList{"ÁLVARO", "", "", ""} << QStringList{"Álvaro José"};
        QTest::newRow("without accents misses the accented name")
            << QStringList{"alvaro", "", "", ""} << QStringList{"alvaro"};
        QTest::newRow("accented capital in the data")
            << QStringList{"élida", "", "", ""} << QStringList{"ÉLIDA"};
        QTest::newRow("e-mail in capitals in the data")
            << QStringList{"", "", "", "alvaro.nunez@uni"} << QStringList{"Álvaro José"};
        // The number 1712345670 is searched as text and contains 12345; none of the cédulas stored
        // as text does.
        QTest::newRow("numeric cédula by its digits")
            << QStringList{"", "", "12345", ""} << QStringList{"alvaro"};
        // "ALVARO" alone already excludes "Álvaro José" because of the accent, and "nunez" then
        // matches the surname "Nunez" in the same row.
        QTest::newRow("two filters must both match")
            << QStringList{"ALVARO", "nunez", "", ""} << QStringList{"alvaro"};
        // All three cédulas contain a 0. The fourth row has a null one and drops out as soon as
        // this filter is filled.
        QTest::newRow("a filled filter drops rows without the member")
            << QStringList{"", "", "0", ""} << QStringList{"Álvaro José", "alvaro", "ÉLIDA"};
        // The last name is empty because that row has no fullname; without a text filter it stays
        // in the list.
        QTest::newRow("no text filter keeps every row in order")
            << QStringList{"", "", "", ""} << QStringList{"Álvaro José", "alvaro", "ÉLIDA", ""};
    }

    void local_filter() {
        QFETCH(QStringList, texts);
        QFETCH(QStringList, names);
        server_->answer_rows(mixed_rows());
        const char* text_fields[] = {"f_nombre", "f_apellido", "f_cedula", "f_correo"};
        for (int i = 0; i < 4; ++i) set(text_fields[i], texts[i]);
        panel().refresh_without_dates();
        QVERIFY(wait_loaded());
        QCOMPARE(column(table(), 0), names);
        // rows() holds the filtered rows, the same ones the table shows, and not everything the
        // server sent.
        QCOMPARE(panel().rows().size(), static_cast<std::size_t>(names.size()));
    }

    void actualizar_after_filtrar_drops_only_the_dates() {
        set("f_nombre", QStringLiteral("Ana"));
        child<QComboBox>("f_estado")->setCurrentText(QStringLiteral("COMPLETO"));
        click("btn_filtrar");
        QVERIFY(wait_loaded());
        // Confirms that FILTRAR did send a date, since otherwise its absence after ACTUALIZAR
        // would prove nothing.
        QVERIFY(param(server_->last_query(), "fechaDesde").has_value());
        QVERIFY(panel()._filtros().descripcion.find("Desde: ") != std::string::npos);

        click("btn_actualizar");
        QVERIFY(wait_loaded());
        const httplib::Params q = server_->last_query();
        QCOMPARE(server_->request_count(), std::size_t{2});
        QCOMPARE(opt_text(param(q, "busqueda")), QStringLiteral("Ana"));
        QCOMPARE(opt_text(param(q, "estado")), QStringLiteral("COMPLETO"));
        // Only the date mode is switched off: name and state are read from the fields again, but
        // the dates still standing there are not used.
        QVERIFY(!param(q, "fechaDesde") && !param(q, "fechaHasta"));
        QCOMPARE(QString::fromStdString(panel()._filtros().descripcion),
                 QStringLiteral("Nombre: Ana | Estado: COMPLETO"));
    }

    void a_request_while_loading_is_dropped() {
        // Set before the first click, so that load is certainly unfinished when the other clicks
        // arrive.
        server_->hold();
        click("btn_actualizar");
        // Waits until the request has reached the server; from then on the load is known to be in
        // flight.
        QVERIFY(QTest::qWaitFor([this] { return server_->request_count() == 1; }, kWaitMs));
        click("btn_actualizar");
        // FILTRAR still switches the date mode while it loads nothing.
        click("btn_filtrar");
        QVERIFY(panel().usar_filtros_fecha());
        // Time for a second request to arrive, if a click had wrongly sent one. The pause is
        // repeated after the release, in case a click had been queued until the load was over.
        QTest::qWait(300);
        server_->release();
        QVERIFY(wait_loaded());
        QTest::qWait(300);
        QCOMPARE(server_->request_count(), std::size_t{1});
        // The only query was put together before FILTRAR was clicked, so it must not carry a date.
        QVERIFY(!param(server_->last_query(), "fechaDesde"));

        // The flag was cleared: the next click loads again.
        click("btn_actualizar");
        QVERIFY(wait_loaded());
        QCOMPARE(server_->request_count(), std::size_t{2});
    }

    void rows_as_shown() {
        // 50 characters, to go beyond the 40 that a cell shows.
        const std::string long_name(50, 'x');
        Json rows = Json::array({
            Json{{"fullname", long_name},
                 {"surnames", "Pérez"},
                 {"ci", "0102"},
                 {"email", "p@uni.ec"},
                 {"fechaEntrada", "2020-03-05T14:07:09.5Z"},
                 {"fechaSalida", "05/03/2020 18:30:12"},
                 {"estado", "COMPLETO"}},
            Json{{"fullname", "Ana"},
                 {"fechaEntrada", "2020-03-05"},
                 {"fechaSalida", nullptr},
                 {"estado", "EN_INSTALACIONES"}},
        });
        server_->answer_rows(rows);
        panel().load_async();
        QVERIFY(wait_loaded());

        // The time of day changes from run to run, so only its form is checked, together with the
        // number of rows.
        QVERIFY2(QRegularExpression(
                     QStringLiteral("^2 registro\\(s\\) · actualizado \\d\\d:\\d\\d:\\d\\d$"))
                     .match(count())
                     .hasMatch(),
                 qPrintable(count()));
        QAbstractItemModel* m = table()->model();
        QCOMPARE(m->rowCount(), 2);
        // Cut to exactly 40 characters, with no dots added.
        QCOMPARE(m->index(0, 0).data().toString(), QString(40, QLatin1Char('x')));
        QCOMPARE(m->index(0, 1).data().toString(), QStringLiteral("Pérez"));
        // Seconds and fraction are dropped, and the hour stays 14 in spite of the Z: the time is
        // not shifted to the local zone.
        QCOMPARE(m->index(0, 4).data().toString(), QStringLiteral("05/03/2020 14:07"));
        // A value that already has the day first is accepted too and only loses its seconds.
        QCOMPARE(m->index(0, 5).data().toString(), QStringLiteral("05/03/2020 18:30"));
        QCOMPARE(m->index(1, 1).data().toString(), QString());
        // A date without a time is shown at midnight, while a null or missing member gives an
        // empty cell.
        QCOMPARE(m->index(1, 4).data().toString(), QStringLiteral("05/03/2020 00:00"));
        QCOMPARE(m->index(1, 5).data().toString(), QString());
        // The table shows the state as received, with the underscore, unlike the entry in the
        // filter list.
        QCOMPARE(m->index(1, 6).data().toString(), QStringLiteral("EN_INSTALACIONES"));
        // The colour constant is passed with its length, so the conversion does not depend on a
        // terminating zero.
        QCOMPARE(m->index(1, 6).data(Qt::ForegroundRole).value<QColor>(),
                 QColor(QString::fromLatin1(config::COLOR_TEAL.data(), config::COLOR_TEAL.size())));
        QVERIFY(m->index(1, 6).data(Qt::FontRole).value<QFont>().bold());
        QVERIFY(!m->index(1, 0).data(Qt::FontRole).value<QFont>().bold());
        QCOMPARE(m->index(1, 0).data(Qt::FontRole).value<QFont>().pixelSize(), 10);
        // The exports get the rows as received, not the cut display texts.
        QCOMPARE(panel().rows(), rows);

        server_->answer_rows(Json::array());
        panel().load_async();
        QVERIFY(wait_loaded());
        // An empty list is a successful load with its own hint, not an error and not "0
        // registro(s)".
        QCOMPARE(count(), QStringLiteral("Sin registros. Prueba ACTUALIZAR o ajusta FILTRAR."));
        QCOMPARE(table()->model()->rowCount(), 0);
    }

    // The columns fill the table's width, never narrower than their base widths, and
    // the state column shows "EN_INSTALACIONES" whole; narrower, the table scrolls.
    void columns_fill_the_width_data() {
        QTest::addColumn<int>("width");
        QTest::newRow("narrow") << 700;
        QTest::newRow("as in the scan window") << 960;
        QTest::newRow("wide") << 1300;
    }
    void columns_fill_the_width() {
        QFETCH(int, width);
        server_->answer_rows(
            Json::array({Json{{"fullname", "Ana"}, {"estado", "EN_INSTALACIONES"}}}));
        panel_->resize(width, 700);
        // Shown before the load, so that the table has a real viewport width for its columns to
        // fill.
        panel_->show();
        panel().load_async();
        QVERIFY(wait_loaded());
        // Lets pending layout and resize events run before the widths are measured.
        QTest::qWait(50);
        // The lowest width allowed for each column, 810 pixels together. A panel of 700 can
        // therefore not fit them and has to scroll.
        const int widths[] = {120, 120, 120, 120, 110, 110, 110};
        int sum = 0;
        for (int c = 0; c < 7; ++c) {
            QVERIFY2(table()->columnWidth(c) >= widths[c], qPrintable(QString::number(c)));
            sum += table()->columnWidth(c);
        }
        const int room = table()->viewport()->width();
        // Columns that leave a gap also take this branch and fail there, since the sum must equal
        // the room exactly. Only columns wider than the viewport reach the other branch, where
        // there must be something to scroll.
        if (room >= sum - 1)
            QCOMPARE(sum, room);
        else
            QVERIFY(table()->horizontalScrollBar()->maximum() > 0);
        const QModelIndex estado = table()->model()->index(0, 6);
        // Measured with the font of the cell itself, which is bold for this state and so wider
        // than the table's ordinary text.
        const int text = QFontMetrics(estado.data(Qt::FontRole).value<QFont>())
                             .horizontalAdvance(QStringLiteral("EN_INSTALACIONES"));
        // The cell draws its text 4 px in from the left and 2 px from the right.
        QVERIFY2(table()->columnWidth(6) >= text + 6,
                 qPrintable(QStringLiteral("%1 < %2").arg(table()->columnWidth(6)).arg(text + 6)));
    }

    void failed_load_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("message");
        // The message from the server's JSON is shown as it is. A body that is not JSON, as in the
        // next row, leaves only the status code to report.
        QTest::newRow("server error with a message")
            << 500 << R"({"message":"Base de datos no disponible"})"
            << "Base de datos no disponible";
        QTest::newRow("server error without one") << 503 << "<html>down</html>"
                                                  << "Error HTTP 503";
        // Status 200 is not enough: anything but a list at the top level counts as a failed load.
        QTest::newRow("an object instead of a list") << 200 << R"({"items":[]})"
                                                     << "Respuesta inválida del servidor";
        // The text does not come from the body, which is an empty object here, but is fixed for a
        // rejected session.
        QTest::newRow("rejected session") << 401 << "{}"
                                          << "Sesión no válida. Inicia sesión de nuevo.";
    }

    void failed_load() {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, message);
        // A good load first, so the failure has rows to take away.
        server_->answer_rows(mixed_rows());
        panel().load_async();
        QVERIFY(wait_loaded());
        QCOMPARE(table()->model()->rowCount(), 4);

        server_->answer(status, body.toStdString());
        panel().load_async();
        QVERIFY(wait_loaded());
        QCOMPARE(count(), message);
        QAbstractItemModel* m = table()->model();
        // The old rows give way to a single one that carries the message across all seven columns.
        QCOMPARE(m->rowCount(), 1);
        QCOMPARE(m->index(0, 0).data().toString(), message);
        QCOMPARE(m->index(0, 0).data(Qt::ForegroundRole).value<QColor>(),
                 QColor(QString::fromLatin1(config::COLOR_ERR.data(), config::COLOR_ERR.size())));
        QCOMPARE(table()->columnSpan(0, 0), 7);
        // The message row exists only in the table. rows() is empty, so the export below has
        // nothing to write and makes no file.
        QVERIFY(panel().rows().empty());

        click("btn_excel");
        QCOMPARE(count(), QStringLiteral("No hay registros para exportar Excel."));
        QVERIFY(files_in(exports_dir()).empty());
    }

    void connection_failure_shows_the_clients_message() {
        // A port that was just freed: nothing listens there.
        std::string dead_url;
        {
            // The inner block destroys this server, which frees its port, while the URL is kept
            // for the client below.
            testing_support::HttpsServer gone;
            gone.start();
            dead_url = gone.base_url();
        }
        api::ClientOptions options;
        options.base_url = dead_url;
        options.ca_file = server_->ca_file();
        api::ApiClient dead(options);
        // Declared after its client, so it is destroyed first. It is a panel of its own because
        // the one from init() is tied to the working server.
        RegistrosPanel offline(nullptr, dead);
        offline.load_async();
        auto* label = offline.findChild<QLabel*>(QStringLiteral("count_label"));
        // The same condition as in wait_loaded(), written out because that helper looks only at
        // panel_.
        QVERIFY(QTest::qWaitFor([&] { return label->text() != kCargando && !offline.loading(); },
                                kWaitMs));
        // Only the start is fixed, as the rest comes from the failed connection and may differ
        // between systems.
        QVERIFY2(label->text().startsWith(QStringLiteral("Error de conexión: ")),
                 qPrintable(label->text()));
        QVERIFY(offline.rows().empty());
    }

    void export_without_rows_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("tipo");
        QTest::newRow("excel") << "btn_excel"
                               << "Excel";
        QTest::newRow("pdf") << "btn_pdf"
                             << "PDF";
    }

    void export_without_rows() {
        QFETCH(QString, button);
        QFETCH(QString, tipo);
        // The temporary byte array lives until the end of the whole statement, so the pointer
        // stays valid during the click.
        click(button.toLatin1().constData());
        QCOMPARE(count(), QStringLiteral("No hay registros para exportar %1.").arg(tipo));
        QVERIFY(files_in(exports_dir()).empty());
    }

    void export_writes_the_rows_shown_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("tipo");
        QTest::addColumn<QString>("extension");
        QTest::newRow("excel") << "btn_excel"
                               << "Excel"
                               << ".xlsx";
        QTest::newRow("pdf") << "btn_pdf"
                             << "PDF"
                             << ".pdf";
    }

    void export_writes_the_rows_shown() {
        QFETCH(QString, button);
        QFETCH(QString, tipo);
        QFETCH(QString, extension);
        std::vector<fs::path> opened;
        // Collects into a local vector by reference. This works because the opener runs within the
        // click and the panel makes no further export after the test body.
        panel().set_file_opener([&](const fs::path& p) { opened.push_back(p); });

        server_->answer_rows(Json::array({
            registro("Marcela", "Quishpe Andrade", "0601234567", "mquishpe@uni.ec"),
            registro("Rodrigo", "Zambrano", "1309876543", "rzambrano@uni.ec"),
            registro("Teodoro", "Vallejo", "1700000001", "tvallejo@uni.ec"),
        }));
        set("f_apellido", QStringLiteral("a"));
        set("f_correo", QStringLiteral("m"));
        panel().refresh_without_dates();
        QVERIFY(wait_loaded());
        QCOMPARE(panel().rows().size(), std::size_t{2});
        // Edited after the load: the description follows the fields, the rows stay.
        set("f_correo", QStringLiteral("uni.ec"));

        click(button.toLatin1().constData());
        // No wait before this: the export is finished when the click returns.
        const std::vector<fs::path> files = files_in(exports_dir());
        QCOMPARE(files.size(), std::size_t{1});
        const fs::path file = files.front();
        QCOMPARE(
            count(),
            QStringLiteral("%1 guardado: %2").arg(tipo, QString::fromStdString(file.string())));
        QVERIFY(QString::fromStdString(file.filename().string())
                    .startsWith(QStringLiteral("registros_")));
        QCOMPARE(QString::fromStdString(file.extension().string()), extension);
        QCOMPARE(opened.size(), std::size_t{1});
        QCOMPARE(opened.front(), file);

        // An xlsx file is a ZIP archive, so unzip -p prints the contents of its parts as text;
        // pdftotext writes to standard output because of the last "-". Both programs must be
        // installed, or run() returns an empty list and the next check fails.
        const QStringList out =
            extension == ".xlsx"
                ? run({"unzip", "-p", QString::fromStdString(file.string())})
                : run({"pdftotext", "-layout", QString::fromStdString(file.string()), "-"});
        QVERIFY2(!out.isEmpty(), "the exported file could not be read");
        const QString text = out.first();
        // The entry time is part of the list to show that an export formats 2024-05-06T08:15:30Z
        // as the table does.
        for (const char* shown : {"Marcela", "Quishpe Andrade", "0601234567", "Rodrigo", "Zambrano",
                                  "06/05/2024 08:15"}) {
            QVERIFY2(text.contains(QString::fromUtf8(shown)), shown);
        }
        QVERIFY2(!text.contains(QStringLiteral("Teodoro")),
                 "a row the filter dropped was exported");
        QVERIFY(text.contains(QStringLiteral("Apellido: a | Correo: uni.ec")));
    }

    void export_failure_is_reported() {
        server_->answer_rows(mixed_rows());
        panel().load_async();
        QVERIFY(wait_loaded());
        // A file standing where the exports directory belongs: no directory can be made.
        fs::create_directories(config::DATA_DIR);
        // The temporary stream is closed at the end of this statement, so the file is in place
        // before the click.
        std::ofstream(exports_dir()) << "not a directory";
        click("btn_excel");
        // The reason after the prefix comes from the failed operation and is left open.
        QVERIFY2(count().startsWith(QStringLiteral("Error al exportar Excel: ")),
                 qPrintable(count()));
        click("btn_pdf");
        QVERIFY2(count().startsWith(QStringLiteral("Error al exportar PDF: ")),
                 qPrintable(count()));
        fs::remove(exports_dir());
    }

    void result_for_a_closed_panel_is_dropped() {
        server_->hold();
        panel().load_async();
        // Without this wait the panel could be gone before the request was sent, and no late
        // result would exist to test.
        QVERIFY(QTest::qWaitFor([this] { return server_->request_count() == 1; }, kWaitMs));
        // The answer is still held at this point and is released only afterwards on this same
        // thread, so the destructor must not depend on the load having ended.
        panel_.reset();
        server_->release();
        QVERIFY(QTest::qWaitFor([this] { return server_->answered() == 1; }, kWaitMs));
        // Let the worker's hand-off reach the event loop, where it must find nobody.
        QTest::qWait(300);
        // Uses the same client as the closed panel. Its label must still show the initial text, so
        // the late result has not ended up in the new panel either.
        panel_ = std::make_unique<RegistrosPanel>(nullptr, *client_);
        QCOMPARE(panel_->findChild<QLabel*>(QStringLiteral("count_label"))->text(),
                 QStringLiteral("Actualizando..."));
    }
};

QTEST_MAIN(RegistrosPanelTest)
#include "registros_panel_test.moc"
