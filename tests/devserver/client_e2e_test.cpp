// The station's own server client against the running development server, over HTTPS
// with the CA the server generated: every operation the station performs, and the
// session handling around an expired token.

#include <ctime>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "api/client.h"
#include "common/temp_data_dir.h"
#include "fixture.h"
#include "seed.h"
#include "storage/storage.h"
#include "support/text.h"

using nlohmann::json;

namespace devtest {
namespace {

// Ids count from 1 while the list counts from 0, so person(3) reads element 2. An id of 0 or one
// past the end makes at() throw rather than read a wrong element.
const devserver::DemoPerson& person(std::int64_t id) { return devserver::demo_people().at(id - 1); }
// The first ids after the people seeded with history, so no earlier entry is open and the first
// registration is an entry. Different values of k give a test separate people.
std::int64_t fresh_person(int k = 0) { return devserver::DEMO_PEOPLE_WITH_HISTORY + 1 + k; }

// Formats the day in the machine's own zone, because the filter test compares it with the start of
// the server's local date-times. The text takes 10 characters plus the terminator, which buf
// holds.
std::string local_day_offset(int days) {
    const std::time_t t = std::time(nullptr) + days * 86400;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// Each test gets a server process and a client of its own. http_ talks to the same server beside
// the client, so switching faults or reading counters touches neither the client's session nor its
// view of whether the server is reachable.
class ClientE2E : public testing_support::TempDataDir {
protected:
    void SetUp() override {
        TempDataDir::SetUp();
        // The server has to exist first: its base URL and its CA file are what both http_ and the
        // client are built from.
        server_ = std::make_unique<ServerProcess>();
        http_ = std::make_unique<Http>(server_->base_url(), server_->ca_file().string());
        api::ClientOptions options;
        options.base_url = server_->base_url();
        options.ca_file = server_->ca_file().string();
        client_ = std::make_unique<api::ApiClient>(options);
    }
    void TearDown() override {
        // The client closes while its server still exists, and the data directory goes last. http_
        // can stay until the fixture is destroyed, since it holds only two strings and opens a
        // connection per request.
        client_->close();
        client_.reset();
        server_.reset();
        TempDataDir::TearDown();
    }

    // A failed ASSERT leaves only this helper, with the failure recorded; the calling test carries
    // on.
    void login() {
        const auto r =
            client_->login(devserver::DEMO_OPERATOR_EMAIL, devserver::DEMO_OPERATOR_PASSWORD);
        ASSERT_TRUE(r.ok) << r.message;
    }
    // Tests end an earlier fault by naming it again, as with failStatus 0 beside drop true. The
    // 200 is required even while another fault is active, otherwise a test could not switch it
    // off.
    void set_faults(const json& faults) {
        ASSERT_EQ(http_->post("_test/faults", {}, faults.dump()).status, 200);
    }
    // The requests the server has answered so far, outside its test switches.
    json server_requests() const { return http_->get("_test/requests").json()["requests"]; }
    // Read with a GET, so the reading itself is no POST. Callers compare two readings; -1 stands
    // for an answer without the counter.
    std::int64_t posts_received() const {
        return http_->get("_test/faults").json().value("posts", -1);
    }

    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<Http> http_;
    std::unique_ptr<api::ApiClient> client_;
};

TEST_F(ClientE2E, LoginStoresTheSession) {
    // The refused login comes first, while nothing is stored yet, so the check below shows that a
    // refusal writes no session.
    const auto bad = client_->login(devserver::DEMO_OPERATOR_EMAIL, "otra-cosa");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.message, "Correo o contraseña incorrectos.");
    EXPECT_FALSE(storage::is_authenticated());

    // The client trims the e-mail; the server matches it without regard to case.
    const auto r =
        client_->login("  Operador@Instituto.example ", devserver::DEMO_OPERATOR_PASSWORD);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "Login correcto");
    const json session = storage::load_session();
    EXPECT_FALSE(session.value("token", std::string()).empty());
    EXPECT_EQ(session.value("email", std::string()), devserver::DEMO_OPERATOR_EMAIL);
    EXPECT_EQ(session.value("rol", std::string()), devserver::DEMO_OPERATOR_ROL);
    EXPECT_TRUE(storage::is_authenticated());
    // The server's tokens outlive the station's refresh window, so no request refreshes.
    EXPECT_FALSE(storage::needs_refresh());
}

TEST_F(ClientE2E, LooksPeopleUpByIdAndByCedula) {
    login();
    const auto by_id = client_->get_usuario(3);
    ASSERT_TRUE(by_id.ok) << by_id.message;
    ASSERT_TRUE(by_id.usuario);
    EXPECT_EQ((*by_id.usuario)["fullname"], person(3).fullname);
    EXPECT_EQ((*by_id.usuario)["ci"], person(3).ci);

    // Without an id the look-up goes by cédula. The blanks around it must be trimmed, or the
    // server would be asked for a different text.
    const auto by_ci = client_->get_usuario(std::nullopt, " " + person(3).ci + " ");
    ASSERT_TRUE(by_ci.ok) << by_ci.message;
    ASSERT_TRUE(by_ci.usuario);
    // Compares the whole objects, so both routes must answer the same fields and not just the same
    // person.
    EXPECT_EQ(*by_ci.usuario, *by_id.usuario);

    const auto unknown = client_->get_usuario(9999);
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.message, "Usuario no encontrado.");
    // The slash travels encoded inside the one path segment and the server refuses it.
    const auto slash = client_->get_usuario(std::nullopt, "1712/345671");
    EXPECT_FALSE(slash.ok);
    EXPECT_NE(slash.message.find("cédula"), std::string::npos) << slash.message;
}

// Whatever is typed as a cédula reaches the server as that one last path segment: dot
// steps, slashes, escapes and a NUL neither move the request to another path nor cut
// the cédula short. The server's request log shows where each request went.
TEST_F(ClientE2E, TypedCedulaStaysItsOwnPathSegment) {
    login();
    struct Case {
        const char* name;
        std::string typed;
        // The status the server gives when the same target is sent again directly; the client's
        // own result carries only a message.
        long status;
    };
    const std::string cedula_path = "/api/ApiAsistencias/cedula/";
    // The NUL cases need explicit lengths, since a string built from a plain literal would end at
    // the NUL. The literal with a NUL inside is split in two because "\012" would be read as one
    // octal escape, a newline; the pieces give the 5 characters 1, 7, NUL, 1, 2.
    const std::vector<Case> cases = {
        {"two dots", "..", 400},
        {"one dot", ".", 400},
        {"dots inside", " ../usuario/1 ", 400},
        {"escaped dots", "%2e%2e", 400},
        {"slash", "/", 400},
        {"known cédula then a slash", person(1).ci + "/..", 400},
        {"NUL after a known cédula", person(1).ci + std::string(1, '\0'), 400},
        {"NUL inside",
         std::string("17\0"
                     "12",
                     5),
         400},
        {"unknown", "9999999999", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read anew in each round, because the direct request at the end of the previous round
        // reached the server too. The count must then grow by exactly one: no retry, refresh or
        // second look-up.
        const std::size_t before = server_requests().size();
        const auto r = client_->get_usuario(std::nullopt, c.typed);
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.usuario);
        EXPECT_NE(r.message, "OK");
        const json log = server_requests();
        ASSERT_EQ(log.size(), before + 1) << log.dump();
        const json& seen = log.back();
        // The log gives the request twice: path is decoded and must equal the trimmed input, while
        // target is the text as it travelled. For ".." the path ends in the two dots but the
        // target may hold no literal dot, so they have to arrive as %2E%2E. A typed "%2e%2e" must
        // have its percent signs escaped in turn, or it would decode to dots.
        EXPECT_EQ(seen["method"], "GET");
        EXPECT_EQ(seen["path"].get<std::string>(),
                  cedula_path + std::string(support::trim(c.typed)));
        const std::string target = seen["target"];
        ASSERT_EQ(target.rfind(cedula_path, 0), 0u) << target;
        const std::string segment = target.substr(cedula_path.size());
        EXPECT_EQ(segment.find_first_of("./"), std::string::npos) << target;
        // The server's own answer for that literal segment.
        const Reply direct =
            http_->get(target.substr(1), storage::load_session()["token"].get<std::string>());
        // The direct request repeats the logged target byte for byte, minus its first slash
        // because the base URL already ends in one. It shows that the client passes on the
        // server's own message for that segment and not one made up locally.
        EXPECT_EQ(direct.status, c.status);
        EXPECT_EQ(r.message, direct.json().value("message", std::string())) << direct.body;
    }
}

TEST_F(ClientE2E, RegistersEntriesAndExitsUnderTheServersRules) {
    login();
    const std::int64_t id = fresh_person();
    auto r = client_->registrar_entrada(id);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message.rfind("Entrada registrada", 0), 0u) << r.message;
    // Asks the server for its state between the two entries, so the refusal that follows is known
    // to come from an entry that was really stored.
    EXPECT_EQ((*client_->get_usuario(id).usuario)["entradaAbierta"], true);

    r = client_->registrar_entrada(id);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("ya tiene una entrada abierta"), std::string::npos) << r.message;

    r = client_->registrar_salida(id);
    EXPECT_TRUE(r.ok) << r.message;
    // The exit before this one closed the only open entry, so the same call is now refused.
    r = client_->registrar_salida(id);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("no tiene una entrada abierta"), std::string::npos) << r.message;

    const auto missing = client_->registrar_entrada(9999);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.message, "Usuario no encontrado.");
}

TEST_F(ClientE2E, AutomaticRegistrationReportsTheChosenType) {
    login();
    const std::int64_t id = fresh_person(1);
    // The type depends on whether an entry is open: none at first gives ENTRADA, the open one
    // gives SALIDA, and once it is closed the third call gives ENTRADA again.
    for (const char* expected : {"ENTRADA", "SALIDA", "ENTRADA"}) {
        const auto r = client_->registrar_auto(id);
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.tipo, std::optional<std::string>(expected));
    }
}

TEST_F(ClientE2E, ListsRecordsWithEveryFilter) {
    login();
    const auto all = client_->get_asistencias();
    ASSERT_TRUE(all.ok) << all.message;
    // More than 10 rows are needed for the limit of 3 below to cut anything off.
    ASSERT_GT(all.rows.size(), 10u);

    const auto three =
        client_->get_asistencias(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 3);
    ASSERT_TRUE(three.ok);
    ASSERT_EQ(three.rows.size(), 3u);
    // The limited list must start with the same row as the full one, so the limit keeps the order
    // and takes from the top.
    EXPECT_EQ(three.rows[0], all.rows[0]);

    // Blanks go as "+", accents as UTF-8 percent escapes.
    const auto search = client_->get_asistencias(std::string("  josé muñoz "));
    ASSERT_TRUE(search.ok) << search.message;
    // An empty list would let the loop below pass without checking a row; the state and day
    // filters are guarded in the same way.
    ASSERT_FALSE(search.rows.empty());
    for (const auto& row : search.rows) EXPECT_EQ(row["ci"], person(1).ci);

    for (const std::string estado : {"EN_INSTALACIONES", "COMPLETO", "PENDIENTE"}) {
        const auto r = client_->get_asistencias(std::nullopt, std::nullopt, std::nullopt, estado);
        ASSERT_TRUE(r.ok) << estado << ": " << r.message;
        EXPECT_FALSE(r.rows.empty()) << estado;
        for (const auto& row : r.rows) EXPECT_EQ(row["estado"], estado);
    }

    // The records panel sends local date-times; the colons travel as %3A.
    const std::string yesterday = local_day_offset(-1);
    const auto day =
        client_->get_asistencias(std::nullopt, yesterday + "T00:00:00", yesterday + "T23:59:59");
    ASSERT_TRUE(day.ok) << day.message;
    ASSERT_FALSE(day.rows.empty());
    // The first 10 characters of a date-time are its day, as in "2026-02-03" from
    // "2026-02-03T10:15:30".
    for (const auto& row : day.rows)
        EXPECT_EQ(row["fechaEntrada"].get<std::string>().substr(0, 10), yesterday);

    const auto bad =
        client_->get_asistencias(std::nullopt, std::nullopt, std::nullopt, std::string("ABIERTO"));
    // An unknown state must be refused with a message about that field, not dropped so that the
    // unfiltered list comes back.
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.message.find("estado"), std::string::npos) << bad.message;
}

TEST_F(ClientE2E, RefreshStoresAWorkingToken) {
    login();
    ASSERT_TRUE(client_->refresh());
    EXPECT_TRUE(storage::is_authenticated());
    // Uses the token that the refresh just stored, so a refresh that saved something the server
    // does not accept fails here.
    EXPECT_TRUE(client_->get_usuario(1).ok);
    EXPECT_TRUE(client_->ensure_session(true));
}

TEST_F(ClientE2E, ExpiredTokensEndInTheSessionMessageAndKeepTheSession) {
    login();
    // Taken before the tokens expire and compared after the three operations and the refresh have
    // failed, so a change to the session by one of them shows up.
    const auto before = storage::load_session();
    ASSERT_EQ(http_->post("_test/expire-tokens").status, 200);

    const auto r = client_->get_usuario(1);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Sesión no válida. Inicia sesión de nuevo.");
    const auto reg = client_->registrar_auto(fresh_person());
    EXPECT_FALSE(reg.ok);
    EXPECT_EQ(reg.message, "Sesión no válida. Inicia sesión de nuevo.");
    const auto list = client_->get_asistencias();
    EXPECT_FALSE(list.ok);
    EXPECT_EQ(list.message, "Sesión no válida. Inicia sesión de nuevo.");
    EXPECT_FALSE(client_->refresh());
    // A 401 never clears the stored session.
    EXPECT_EQ(storage::load_session(), before);

    // Only tokens issued before the switch are expired: a new login on the same client works at
    // once.
    login();
    EXPECT_TRUE(client_->get_usuario(1).ok);
}

TEST_F(ClientE2E, ReachabilityFollowsTheServer) {
    // No login comes before this, so the probe has to work without a session. A 503 counts as
    // offline just like a dropped connection, and the last probe shows that the client recovers
    // once the faults are gone.
    EXPECT_TRUE(client_->is_online());
    set_faults({{"failStatus", 503}});
    EXPECT_FALSE(client_->is_online());
    set_faults({{"failStatus", 0}, {"drop", true}});
    EXPECT_FALSE(client_->is_online());
    set_faults({{"drop", false}});
    EXPECT_TRUE(client_->is_online());
}

TEST_F(ClientE2E, ServerErrorsAndDroppedConnectionsBecomeMessages) {
    login();
    set_faults({{"failStatus", 500}});
    const auto list = client_->get_asistencias();
    EXPECT_FALSE(list.ok);
    EXPECT_EQ(list.message, "Error HTTP 500");
    set_faults({{"failStatus", 0}, {"drop", true}});
    const auto user = client_->get_usuario(1);
    EXPECT_FALSE(user.ok);
    // Only the prefix is compared; the detail after it is left open.
    EXPECT_EQ(user.message.rfind("Error de conexión: ", 0), 0u) << user.message;
}

// The server stores the registration and the connection drops before its answer: the
// request must have reached the server once, and the operator sees the connection error
// (a second request would register an exit after the entry, or answer "already open").
TEST_F(ClientE2E, ARegistrationWhoseAnswerIsLostIsSentOnce) {
    login();
    struct Case {
        const char* name;
        std::function<std::string(api::ApiClient&, std::int64_t)> send;
        // Whether the person needs an open entry before the call, and whether the server must show
        // one afterwards. An exit runs from open to closed, the other two from closed to open.
        bool open_before;
        bool open_after;
    };
    const std::vector<Case> cases = {
        {"auto", [](api::ApiClient& c, std::int64_t id) { return c.registrar_auto(id).message; },
         false, true},
        {"entrada",
         [](api::ApiClient& c, std::int64_t id) { return c.registrar_entrada(id).message; }, false,
         true},
        {"salida",
         [](api::ApiClient& c, std::int64_t id) { return c.registrar_salida(id).message; }, true,
         false},
    };
    // Each case gets its own person, 2, 3 and 4 places after the first fresh one, so the entry
    // that "auto" leaves open cannot make "entrada" fail.
    int k = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t id = fresh_person(k++);
        if (c.open_before) {
            ASSERT_TRUE(client_->registrar_entrada(id).ok);
        }
        // A look-up first leaves a kept-alive connection for the registration to reuse.
        ASSERT_TRUE(client_->get_usuario(id).ok);
        set_faults({{"storeThenDrop", true}});
        // Read after the preparing entry and the fault switch, which are POSTs themselves, so that
        // only the registration falls between the two readings.
        const std::int64_t before = posts_received();
        const std::string message = c.send(*client_, id);
        EXPECT_EQ(posts_received() - before, 1) << "the registration went out more than once";
        EXPECT_EQ(message.rfind("Error de conexión: ", 0), 0u) << message;
        // No answer at all: the client takes the server for unreachable until a probe.
        EXPECT_TRUE(client_->known_offline());
        set_faults({{"storeThenDrop", false}});
        // This probe must succeed before the look-up, because the lost answer left the client
        // marked offline.
        ASSERT_TRUE(client_->is_online());
        const auto user = client_->get_usuario(id);
        ASSERT_TRUE(user.ok && user.usuario) << user.message;
        // The server's state confirms the count: "auto" stored twice would be an entry and then an
        // exit, leaving nothing open.
        EXPECT_EQ((*user.usuario)["entradaAbierta"], c.open_after);
    }
}

// Answers nested far deeper than any real one (about 200 KB each) are refused as
// invalid instead of overflowing the stack of whoever copies them.
TEST_F(ClientE2E, DeeplyNestedAnswersAreRefused) {
    login();
    // Makes the server answer requests under the path with this body, @NEST@ standing for the
    // 100000 nested levels. Each call sets the answer for the next operation.
    const auto nested = [&](const std::string& path, const std::string& body) {
        set_faults({{"answer", {{"path", path}, {"body", body}, {"nestDepth", 100000}}}});
    };
    nested("/api/ApiAsistencias/usuario/", R"({"id":1,"fullname":"Ana","extra":@NEST@})");
    const auto by_id = client_->get_usuario(1);
    EXPECT_FALSE(by_id.usuario);
    nested("/api/ApiAsistencias/cedula/", R"({"id":1,"fullname":@NEST@})");
    EXPECT_FALSE(client_->get_usuario(std::nullopt, person(1).ci).usuario);

    nested("/api/ApiAsistencias", "[@NEST@]");
    const auto list = client_->get_asistencias();
    EXPECT_FALSE(list.ok);
    EXPECT_EQ(list.message, "Respuesta inválida del servidor");
    // A refused list still holds an empty array, not null or part of the answer.
    EXPECT_EQ(list.rows, json::array());

    nested("/api/ApiAsistencias/auto/", R"({"message":"Entrada registrada.","tipo":@NEST@})");
    const auto autor = client_->registrar_auto(fresh_person(6));
    EXPECT_FALSE(autor.tipo);
    // A bracket in the message would mean that the nested text had leaked into what the operator
    // reads.
    EXPECT_EQ(autor.message.find('['), std::string::npos);
    nested("/api/ApiAsistencias/entrada/", R"({"message":@NEST@})");
    EXPECT_EQ(client_->registrar_entrada(fresh_person(7)).message.find('['), std::string::npos);

    // A document within the limit still reads.
    set_faults(
        {{"answer",
          {{"path", "/api/ApiAsistencias"}, {"body", "[{\"x\":@NEST@}]"}, {"nestDepth", 60}}}});
    // Here 60 levels sit inside one array and one object, and the single row must come through, so
    // the refusals above are due to depth and not to nesting as such.
    const auto shallow = client_->get_asistencias();
    EXPECT_TRUE(shallow.ok) << shallow.message;
    EXPECT_EQ(shallow.rows.size(), 1u);
}

}  // namespace
}  // namespace devtest
