// The protocol the station relies on, spoken by the real server over HTTPS.

#include <sys/stat.h>
#include <algorithm>
#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "jwt.h"
#include "seed.h"

using nlohmann::json;

namespace devtest {
namespace {

// Midnight of the current local day, written like the list's fechaEntrada. The fields are
// zero-padded and run from year to second, so comparing the texts compares the times: on one day
// "T07:40:00" sorts after "T00:00:00".
std::string local_today_start() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT00:00:00", &tm);
    return buf;
}

// Reads the claims between the two dots without checking the signature. In "aa.bbb.cc" the dots
// are at 2 and 6, so substr(3, 3) gives "bbb". A missing dot or bad base64 gives a null value and
// bad JSON a discarded one, as exceptions are off; neither is an object, so one is_object() check
// by the caller covers every failure.
json jwt_payload(const std::string& token) {
    const auto dot1 = token.find('.');
    const auto dot2 = token.find('.', dot1 + 1);
    std::string raw;
    if (dot1 == std::string::npos || dot2 == std::string::npos ||
        !devserver::base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1), raw)) {
        return json();
    }
    return json::parse(raw, nullptr, false);
}

// A person the seed gives no attendance, so a test starts from "no open entry".
std::int64_t fresh_person(int k = 0) { return devserver::DEMO_PEOPLE_WITH_HISTORY + 1 + k; }

// Ids count from 1 and positions from 0: id 5 is element 4.
const devserver::DemoPerson& person(std::int64_t id) { return devserver::demo_people().at(id - 1); }

class Protocol : public ServerTest {
protected:
    // The query goes into the URL as it stands, so callers encode values with spaces, accents or
    // colons first. A wrong status or body is recorded as a failure, but an array is still
    // returned, because ASSERT_ macros cannot be used in a function that returns a value and the
    // callers loop over the result.
    json list(const std::string& query, const std::string& token) {
        const Reply r = http().get("api/ApiAsistencias?" + query, token);
        EXPECT_EQ(r.status, 200) << r.body;
        json rows = r.json();
        EXPECT_TRUE(rows.is_array()) << r.body;
        return rows.is_array() ? rows : json::array();
    }
    json usuario(std::int64_t id, const std::string& token) {
        const Reply r = http().get("api/ApiAsistencias/usuario/" + std::to_string(id), token);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }
};

// The base is asked without a token. The fault tests further down use this same request as their
// sign that the server answers normally.
TEST_F(Protocol, BaseAnswers200) {
    const Reply r = http().get("");
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_TRUE(r.json().is_object());
}

TEST_F(Protocol, CertificateIsTrustedThroughTheGeneratedCaForBothNames) {
    EXPECT_EQ(http().get("").status, 200);
    Request by_name;
    by_name.url = "https://localhost:" + std::to_string(server().port()) + "/";
    by_name.ca_file = server().ca_file().string();
    EXPECT_EQ(send(by_name).status, 200) << send(by_name).error;

    // This request names no CA file, so the generated CA is unknown to it. Comparing the exact
    // curl code makes sure that it fails on trust and not because the server is unreachable.
    Request untrusted;
    untrusted.url = server().base_url();
    const Reply r = send(untrusted);
    EXPECT_EQ(r.curl_code, CURLE_PEER_FAILED_VERIFICATION) << r.error;
}

TEST_F(Protocol, SecretsAreOwnerOnly) {
    for (const char* name : {"ca.key", "server.key", "jwt.key"}) {
        struct stat st {};
        // st starts zeroed, so a missing key file would pass the mode check below; the ASSERT on
        // stat prevents that.
        ASSERT_EQ(stat((server().data_dir() / name).c_str(), &st), 0) << name;
        // 077 covers the group and other bits: mode 0600 leaves 0, while 0640 would leave 040 and
        // fail.
        EXPECT_EQ(st.st_mode & 077, 0u) << name;
    }
}

TEST_F(Protocol, LoginAnswersTokenOperatorAndExpiry) {
    // The e-mail is matched trimmed and without regard to case.
    const json creds{{"email", std::string("  OPERADOR@Instituto.example ")},
                     {"password", devserver::DEMO_OPERATOR_PASSWORD}};
    const Reply r = http().post("api/ApiUsertbs/login", {}, creds.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    const json body = r.json();
    const std::string token = body.at("token");
    const json user = body.at("user");
    EXPECT_TRUE(user.at("id").is_number_integer());
    EXPECT_GT(user.at("id").get<int>(), 0);
    EXPECT_EQ(user.at("email"), devserver::DEMO_OPERATOR_EMAIL);
    EXPECT_EQ(user.at("fullname"), devserver::DEMO_OPERATOR_FULLNAME);
    EXPECT_EQ(user.at("surnames"), devserver::DEMO_OPERATOR_SURNAMES);
    EXPECT_EQ(user.at("rol"), devserver::DEMO_OPERATOR_ROL);

    const json claims = jwt_payload(token);
    ASSERT_TRUE(claims.is_object()) << token;
    // strptime fills only the fields its format names, so the rest must start at zero.
    std::tm tm{};
    const std::string expires = body.at("expiresAt");
    ASSERT_NE(strptime(expires.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr) << expires;
    // The trailing Z means UTC, so timegm is used; mktime would shift the result by the local
    // offset. Both forms of the expiry must name the same second.
    EXPECT_EQ(timegm(&tm), claims.at("exp").get<std::int64_t>());
    EXPECT_GT(claims.at("exp").get<std::int64_t>(), std::time(nullptr));
}

TEST_F(Protocol, LoginRefusesWrongCredentials) {
    const std::string pw = devserver::DEMO_OPERATOR_PASSWORD;
    for (const auto& [email, password] : std::vector<std::pair<std::string, std::string>>{
             {devserver::DEMO_OPERATOR_EMAIL, pw + "x"},
             {devserver::DEMO_OPERATOR_EMAIL, " " + pw},  // the password is never trimmed
             {"nadie@instituto.example", pw},
         }) {
        // A wrong password and an unknown e-mail must end in the same status, and neither body may
        // carry a token.
        const Reply r = http().post("api/ApiUsertbs/login", {},
                                    json{{"email", email}, {"password", password}}.dump());
        EXPECT_EQ(r.status, 401) << email << " / " << password;
        EXPECT_TRUE(is_client_error(r));
        EXPECT_FALSE(r.json().contains("token"));
    }
}

TEST_F(Protocol, RefreshIssuesANewTokenThatWorks) {
    const std::string first = http().login();
    // The old token is all the refresh gets, with no body or password. The token it returns is
    // then judged by use, on a path that needs one.
    const Reply r = http().post("api/ApiUsertbs/refresh", first);
    ASSERT_EQ(r.status, 200) << r.body;
    const json body = r.json();
    const std::string second = body.at("token");
    EXPECT_EQ(body.at("user").at("email"), devserver::DEMO_OPERATOR_EMAIL);
    EXPECT_TRUE(body.at("expiresAt").is_string());
    EXPECT_EQ(http().get("api/ApiAsistencias/usuario/1", second).status, 200);
}

TEST_F(Protocol, EveryProtectedRequestNeedsAValidToken) {
    const std::vector<std::pair<std::string, std::string>> endpoints = {
        {"POST", "api/ApiUsertbs/refresh"},
        {"GET", "api/ApiAsistencias/usuario/1"},
        {"GET", "api/ApiAsistencias/cedula/1712345671"},
        {"POST", "api/ApiAsistencias/entrada/13"},
        {"POST", "api/ApiAsistencias/salida/1"},
        {"POST", "api/ApiAsistencias/auto/13"},
        {"GET", "api/ApiAsistencias?take=5"},
    };
    const std::string before = snapshot();
    for (const auto& [method, path] : endpoints) {
        // The three sets are no header at all, the Bearer scheme with nothing after it, and
        // another scheme. With seven endpoints that makes 21 requests, and the one snapshot around
        // them shows that none of the writing paths changed anything before being refused.
        for (const std::vector<std::string>& headers : std::vector<std::vector<std::string>>{
                 {}, {"Authorization: Bearer "}, {"Authorization: Basic b3BlcmFkb3I6eA=="}}) {
            const Reply r = http().raw(method, path, std::nullopt, headers);
            EXPECT_EQ(r.status, 401) << method << " " << path;
            EXPECT_TRUE(is_client_error(r)) << method << " " << path;
        }
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(Protocol, UsuarioByIdAndByCedulaGiveTheSamePerson) {
    const std::string token = http().login();
    const std::int64_t id = 5;
    const json by_id = usuario(id, token);
    const Reply r = http().get("api/ApiAsistencias/cedula/" + person(id).ci, token);
    ASSERT_EQ(r.status, 200) << r.body;
    // The two answers are compared whole, so the field checks below, made on by_id alone, hold for
    // the lookup by cédula too.
    EXPECT_EQ(r.json(), by_id);

    EXPECT_EQ(by_id.at("id"), id);
    EXPECT_EQ(by_id.at("fullname"), person(id).fullname);
    EXPECT_EQ(by_id.at("surnames"), person(id).surnames);
    EXPECT_EQ(by_id.at("ci"), person(id).ci);
    EXPECT_EQ(by_id.at("email"), person(id).email);
    EXPECT_EQ(by_id.at("typess"), person(id).typess);
    EXPECT_EQ(by_id.at("specialty"), person(id).specialty);
    EXPECT_TRUE(by_id.at("verifyuser").is_boolean());
    EXPECT_TRUE(by_id.at("entradaAbierta").is_boolean());
    // Only its presence is checked, because the value is null for a person who never entered and a
    // text otherwise.
    EXPECT_TRUE(by_id.contains("ultimaEntrada"));
}

TEST_F(Protocol, UnknownPeopleAre404WithAMessage) {
    const std::string token = http().login();
    for (const std::string path :
         {"api/ApiAsistencias/usuario/9999", "api/ApiAsistencias/usuario/0",
          "api/ApiAsistencias/cedula/0000000000"}) {
        const Reply r = http().get(path, token);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_TRUE(is_client_error(r)) << path;
    }
    const std::string before = snapshot();
    // An unknown person must be told apart from a refused movement: salida for a known person with
    // nothing open answers 409, but here all three kinds must answer 404.
    for (const std::string kind : {"entrada", "salida", "auto"}) {
        const Reply r = http().post("api/ApiAsistencias/" + kind + "/9999", token);
        EXPECT_EQ(r.status, 404) << kind;
        EXPECT_TRUE(is_client_error(r)) << kind;
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(Protocol, OpenEntryAndLastEntryFollowTheRecords) {
    const std::string token = http().login();
    const std::int64_t id = fresh_person();
    json u = usuario(id, token);
    EXPECT_EQ(u.at("entradaAbierta"), false);
    EXPECT_TRUE(u.at("ultimaEntrada").is_null());

    Reply r = http().post("api/ApiAsistencias/entrada/" + std::to_string(id), token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(r.json().at("message").get<std::string>().empty());
    u = usuario(id, token);
    EXPECT_EQ(u.at("entradaAbierta"), true);
    // This person had no records, so a search by cédula finds just the row made by the entry
    // above. After the exit the size must still be 1: leaving completes that row and does not add
    // another.
    const json rows = list("take=5&busqueda=" + person(id).ci, token);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("estado"), "EN_INSTALACIONES");
    EXPECT_TRUE(rows[0].at("fechaSalida").is_null());
    EXPECT_EQ(u.at("ultimaEntrada"), rows[0].at("fechaEntrada"));

    r = http().post("api/ApiAsistencias/salida/" + std::to_string(id), token);
    ASSERT_EQ(r.status, 200) << r.body;
    const json after = usuario(id, token);
    EXPECT_EQ(after.at("entradaAbierta"), false);
    // The exit must leave the last entry time as it was; it is not replaced by the exit time.
    EXPECT_EQ(after.at("ultimaEntrada"), u.at("ultimaEntrada"));
    const json closed = list("take=5&busqueda=" + person(id).ci, token);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].at("estado"), "COMPLETO");
    // Entry and exit may carry the same time when they follow each other this quickly, so equality
    // is accepted.
    EXPECT_GE(closed[0].at("fechaSalida").get<std::string>(),
              closed[0].at("fechaEntrada").get<std::string>());
}

TEST_F(Protocol, EntryWhileOpenAndExitWithoutEntryAreRefused) {
    const std::string token = http().login();
    const std::string id = std::to_string(fresh_person());
    std::string before = snapshot();
    Reply r = http().post("api/ApiAsistencias/salida/" + id, token);
    EXPECT_TRUE(is_client_error(r));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(snapshot(), before);

    ASSERT_EQ(http().post("api/ApiAsistencias/entrada/" + id, token).status, 200);
    // The accepted entry changed the data, so the snapshot has to be taken again before the second
    // attempt is compared with it.
    before = snapshot();
    r = http().post("api/ApiAsistencias/entrada/" + id, token);
    EXPECT_TRUE(is_client_error(r));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(Protocol, ConcurrentEntriesOpenOnlyOne) {
    const std::string token = http().login();
    const std::string path = "api/ApiAsistencias/entrada/" + std::to_string(fresh_person());
    std::vector<long> statuses(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        // Each thread writes only its own element of a vector that is already full size, so no
        // lock is needed. i is captured by value because the loop goes on changing it, and the
        // results are read only after every join.
        threads.emplace_back([&, i] { statuses[i] = http().post(path, token).status; });
    }
    for (auto& t : threads) t.join();
    // Whichever request comes first opens the entry and gets 200; the other seven must find it
    // open and get 409. The list is then asked as well, so that a second row hidden behind a 409
    // would show.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409),
              static_cast<long>(statuses.size()) - 1);
    EXPECT_EQ(list("take=1000&busqueda=" + person(fresh_person()).ci, token).size(), 1u);
}

TEST_F(Protocol, AutoChoosesFromTheOpenEntry) {
    const std::string token = http().login();
    const std::string path = "api/ApiAsistencias/auto/" + std::to_string(fresh_person());
    // Each call works on what the one before left: nothing open gives ENTRADA, the entry now open
    // gives SALIDA, and once that is closed the next is ENTRADA again.
    for (const char* expected : {"ENTRADA", "SALIDA", "ENTRADA"}) {
        const Reply r = http().post(path, token);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json().at("tipo"), expected);
        EXPECT_FALSE(r.json().at("message").get<std::string>().empty());
    }
}

TEST_F(Protocol, PostWithoutContentLengthHasAnEmptyBody) {
    const std::string token = http().login();
    // std::nullopt gives the request no body, as opposed to an empty text. The person is named in
    // the path and the token in the header, so the entry must be accepted without one.
    const Reply r =
        http().raw("POST", "api/ApiAsistencias/entrada/" + std::to_string(fresh_person()),
                   std::nullopt, {"Authorization: Bearer " + token});
    EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(Protocol, ListIsNewestFirstAndHonoursTake) {
    const std::string token = http().login();
    const json all = list("take=1000", token);
    ASSERT_GT(all.size(), 10u);
    for (std::size_t i = 1; i < all.size(); ++i) {
        EXPECT_GE(all[i - 1].at("fechaEntrada").get<std::string>(),
                  all[i].at("fechaEntrada").get<std::string>());
    }
    for (const char* key : {"fullname", "surnames", "ci", "email", "fechaEntrada", "estado"}) {
        EXPECT_TRUE(all[0].at(key).is_string()) << key;
    }
    EXPECT_TRUE(all[0].contains("fechaSalida"));
    const json three = list("take=3", token);
    ASSERT_EQ(three.size(), 3u);
    // A smaller take must cut the same order short: its rows are the first three of the long list,
    // not any three.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(three[i], all[i]);
}

TEST_F(Protocol, ListSearchMatchesNamesSurnamesCedulaAndEmail) {
    const std::string token = http().login();
    const auto& p = person(1);  // José Luis Muñoz Paredes, with seeded records
    const json all = list("take=1000", token);
    std::size_t expected = 0;
    // The comparison counts as 0 or 1, so this adds up the rows of this person in the unfiltered
    // list. The count must be above zero, or every search below could pass by finding nothing.
    for (const auto& row : all) expected += row.at("ci") == p.ci;
    ASSERT_GT(expected, 0u);
    // The queries leave out accents, change the case, skip a word between two others, and give
    // only the start of an e-mail. They go through form_encode because of their spaces, accents
    // and @ signs.
    for (const std::string& q : std::vector<std::string>{"jose munoz", "MUÑOZ", "Luis Paredes",
                                                         "José", p.ci, p.email, "jose.munoz@"}) {
        const json rows = list("take=1000&busqueda=" + form_encode(q), token);
        std::size_t of_person = 0;
        for (const auto& row : rows) of_person += row.at("ci") == p.ci;
        EXPECT_EQ(of_person, expected) << q;
        // The count above shows that no row of the person is missing; this one shows that nobody
        // else's row came along.
        EXPECT_EQ(rows.size(), expected) << q;
    }
    EXPECT_TRUE(list("busqueda=" + form_encode("Zacarías Inexistente"), token).empty());
}

TEST_F(Protocol, ListFiltersByState) {
    const std::string token = http().login();
    const std::string today = local_today_start();
    // take=1000 stands for the whole list here. The sum below can match this total only while the
    // records number no more than that.
    const std::size_t total = list("take=1000", token).size();
    std::size_t sum = 0;
    for (const std::string estado : {"EN_INSTALACIONES", "COMPLETO", "PENDIENTE"}) {
        const json rows = list("take=1000&estado=" + estado, token);
        EXPECT_FALSE(rows.empty()) << estado;
        sum += rows.size();
        for (const auto& row : rows) {
            EXPECT_EQ(row.at("estado"), estado);
            const std::string entrada = row.at("fechaEntrada");
            if (estado == "COMPLETO") {
                EXPECT_TRUE(row.at("fechaSalida").is_string());
            } else {
                EXPECT_TRUE(row.at("fechaSalida").is_null()) << estado;
                // Open today: inside; open since an earlier day: the exit was never taken.
                EXPECT_EQ(entrada >= today, estado == "EN_INSTALACIONES") << entrada;
            }
        }
    }
    // Each row carries one state, so equal sums mean that the three filters split the list with no
    // row left out and none returned twice.
    EXPECT_EQ(sum, total);
}

TEST_F(Protocol, ListFiltersByLocalDateTimes) {
    const std::string token = http().login();
    const json all = list("take=1000", token);
    const json pendientes = list("estado=PENDIENTE", token);
    ASSERT_FALSE(pendientes.empty());
    // The day is taken from an entry left open on an earlier day, so it is over and has at least
    // one record. The first ten characters of the time are its date.
    const std::string day = pendientes[0].at("fechaEntrada").get<std::string>().substr(0, 10);
    std::size_t of_day = 0;
    std::size_t of_day_from_8 = 0;
    for (const auto& row : all) {
        const std::string e = row.at("fechaEntrada");
        // rfind with position 0 can match only at the very start, which makes this a "starts with"
        // test.
        of_day += e.rfind(day, 0) == 0;
        of_day_from_8 += e.rfind(day, 0) == 0 && e >= day + "T08:00:00";
    }
    // The chosen day needs records both before and after 08:00. With 30 of 30 after it, for
    // example, a filter that ignored the hour would return the right number by accident.
    ASSERT_GT(of_day, of_day_from_8);
    ASSERT_GT(of_day_from_8, 0u);

    const json full_day = list("take=1000&fechaDesde=" + form_encode(day + "T00:00:00") +
                                   "&fechaHasta=" + form_encode(day + "T23:59:59"),
                               token);
    EXPECT_EQ(full_day.size(), of_day);
    for (const auto& row : full_day)
        EXPECT_EQ(row.at("fechaEntrada").get<std::string>().substr(0, 10), day);
    // A bare date as fechaHasta must reach to the end of that day. Read as midnight it would drop
    // nearly everything, and the result would differ from full_day.
    EXPECT_EQ(list("take=1000&fechaDesde=" + day + "&fechaHasta=" + day, token), full_day);
    EXPECT_EQ(list("take=1000&fechaDesde=" + form_encode(day + "T08:00:00") +
                       "&fechaHasta=" + form_encode(day + "T23:59:59"),
                   token)
                  .size(),
              of_day_from_8);
}

TEST_F(Protocol, DataSurvivesARestart) {
    const std::string token = http().login();
    const std::int64_t id = fresh_person();
    ASSERT_EQ(http().post("api/ApiAsistencias/entrada/" + std::to_string(id), token).status, 200);
    const std::string ca_before = [&] {
        std::ifstream in(server().ca_file());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // The path is copied, because the server object it is asked from is destroyed before the
    // second one is started on the same directory.
    const auto dir = server().data_dir();
    // This has to be said before the server object goes away, since the records, the CA and the
    // signing key must outlast it.
    server().keep_data();
    EXPECT_EQ(server().stop(), 0);
    server_.reset();

    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{}, dir);
    // The client is built anew as well: it was made for the first server's address, which the
    // second need not share.
    http_ = std::make_unique<Http>(server().base_url(), server().ca_file().string());
    std::ifstream in(server().ca_file());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), ca_before);
    // Same signing key: the token issued before the restart is still good.
    EXPECT_EQ(usuario(id, token).at("entradaAbierta"), true);
    // The server goes first, so that nothing is using the files when they are deleted. The test
    // removes the directory itself, having asked for it to be kept.
    server_.reset();
    std::filesystem::remove_all(dir.parent_path());
}

TEST(PlainHttp, ServesTheSameProtocolWithoutTls) {
    ServerProcess server({"--http"});
    ASSERT_EQ(server.base_url().rfind("http://", 0), 0u) << server.base_url();
    const Http http(server.base_url(), {});
    EXPECT_EQ(http.get("").status, 200);
    const std::string token = http.login();
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(http.get("api/ApiAsistencias/usuario/1", token).json().at("id"), 1);
}

class TestMode : public ServerTest {
protected:
    // A call changes only the switches it names: the silence test clears silentPath alone and
    // still finds silent on. The ASSERT ends just this helper when it fails, and the test that
    // called it goes on.
    void set_faults(const json& faults) {
        const Reply r = http().post("_test/faults", {}, faults.dump());
        ASSERT_EQ(r.status, 200) << r.body;
    }
};

TEST_F(TestMode, FailStatusAnswersEveryRequestWithIt) {
    set_faults({{"failStatus", 500}});
    EXPECT_EQ(http().get("").status, 500);
    EXPECT_EQ(http().post("api/ApiUsertbs/login", {}, "{}").status, 500);
    // The switches under _test/ must keep answering 200 while all else fails, or a test could
    // neither change a fault nor reset it.
    set_faults({{"failStatus", 503}});
    EXPECT_EQ(http().get("").status, 503);
    ASSERT_EQ(http().post("_test/reset").status, 200);
    EXPECT_EQ(http().get("").status, 200);
}

TEST_F(TestMode, DropClosesTheConnectionWithoutAnAnswer) {
    set_faults({{"drop", true}});
    const Reply r = http().get("");
    EXPECT_NE(r.curl_code, CURLE_OK);
    // Status 0 means that no HTTP answer arrived. The curl code is only required to be an error,
    // since a closed connection can be reported in more than one way.
    EXPECT_EQ(r.status, 0);
    set_faults({{"drop", false}});
    EXPECT_EQ(http().get("").status, 200);
}

TEST_F(TestMode, DelayHoldsTheAnswerBack) {
    set_faults({{"delayMs", 5000}});
    // The answer cannot come before the delay, so a shorter client time-out must expire.
    Request r;
    r.url = server().base_url();
    r.ca_file = server().ca_file().string();
    r.timeout_ms = 500;
    EXPECT_EQ(send(r).curl_code, CURLE_OPERATION_TIMEDOUT);
    set_faults({{"delayMs", 0}});
    EXPECT_EQ(http().get("").status, 200);
}

TEST_F(TestMode, DelayWithAPathHoldsBackOnlyThatPath) {
    // Logging in comes before the fault, because the login path also lies under /api/ and would be
    // held back.
    const std::string token = http().login();
    set_faults({{"delayMs", 5000}, {"delayPath", "/api/"}});
    Request probe;
    probe.url = server().base_url();
    probe.ca_file = server().ca_file().string();
    // 2000 ms is less than the delay of 5000 ms, so a 200 here proves that the base was not
    // delayed at all.
    probe.timeout_ms = 2000;
    EXPECT_EQ(send(probe).status, 200);
    Request api = probe;
    // The base URL ends with a slash, so the path is added without one.
    api.url += "api/ApiAsistencias/usuario/1";
    api.headers = {"Authorization: Bearer " + token};
    api.timeout_ms = 500;
    EXPECT_EQ(send(api).curl_code, CURLE_OPERATION_TIMEDOUT);
    // A path without its leading slash is refused, and the reset afterwards must bring delayPath
    // back to empty.
    EXPECT_EQ(http().post("_test/faults", {}, json{{"delayPath", "api"}}.dump()).status, 400);
    ASSERT_EQ(http().post("_test/reset").status, 200);
    EXPECT_EQ(http().get("_test/faults").json().at("delayPath"), "");
}

TEST_F(TestMode, SilentReadsAndNeverAnswers) {
    const std::string token = http().login();
    Request probe;
    probe.url = server().base_url();
    probe.ca_file = server().ca_file().string();
    probe.timeout_ms = 700;
    Request api = probe;
    api.url += "api/ApiAsistencias/usuario/1";
    api.headers = {"Authorization: Bearer " + token};

    set_faults({{"silent", true}, {"silentPath", "/api/"}});
    EXPECT_EQ(send(probe).status, 200);
    Reply held = send(api);
    EXPECT_EQ(held.curl_code, CURLE_OPERATION_TIMEDOUT) << held.error;
    EXPECT_EQ(held.status, 0);

    // silent stays on and now has no path to limit it, so even the base, which answered a moment
    // ago, is held.
    set_faults({{"silentPath", ""}});
    EXPECT_EQ(send(probe).curl_code, CURLE_OPERATION_TIMEDOUT);
    // More clients giving up than the server has request threads: each gives its thread
    // back, so the switches stay reachable.
    std::vector<std::thread> clients;
    // The threads share probe by reference and only read it; they are all joined before it goes
    // out of scope. Each gives up after 700 ms.
    for (int k = 0; k < 40; ++k) clients.emplace_back([&probe] { send(probe); });
    for (auto& c : clients) c.join();
    const Reply faults = http().get("_test/faults");
    EXPECT_EQ(faults.json().value("silent", false), true) << faults.body;

    // A request held when the switch goes off is closed, still without an answer.
    Request waiting = api;
    // The client is ready to wait 20 seconds, so an earlier end must come from the server. That is
    // why the time-out code is ruled out below.
    waiting.timeout_ms = 20000;
    auto pending = std::async(std::launch::async, [&waiting] { return send(waiting); });
    // Gives the request time to reach the server and be held; arriving after the switch is off, it
    // would simply be answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    set_faults({{"silent", false}});
    held = pending.get();
    EXPECT_NE(held.curl_code, CURLE_OK);
    EXPECT_NE(held.curl_code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(held.status, 0);
    EXPECT_EQ(send(api).status, 200);

    // The number 1 does not pass for true, and silentPath needs its leading slash just as
    // delayPath does.
    EXPECT_EQ(http().post("_test/faults", {}, json{{"silent", 1}}.dump()).status, 400);
    EXPECT_EQ(http().post("_test/faults", {}, json{{"silentPath", "api"}}.dump()).status, 400);
    set_faults({{"silent", true}});
    ASSERT_EQ(http().post("_test/reset").status, 200);
    EXPECT_EQ(send(probe).status, 200);
}

TEST_F(TestMode, AddedPeopleAndOperatorsAreReal) {
    const Reply added = http().post("_test/people", {}, json{{"count", 50}}.dump());
    ASSERT_EQ(added.status, 200) << added.body;
    // The new ids follow the 36 seeded people: 50 more run from 37 to 37 + 50 - 1 = 86.
    EXPECT_EQ(added.json().at("first"), 37);
    EXPECT_EQ(added.json().at("last"), 86);
    for (const json& bad :
         {json{{"count", 0}}, json{{"count", 100001}}, json{{"count", "5"}}, json::array()}) {
        EXPECT_EQ(http().post("_test/people", {}, bad.dump()).status, 400) << bad.dump();
    }

    const std::string token = http().login();
    std::set<std::string> cis;
    for (int id = 37; id <= 86; ++id) {
        const json u = http().get("api/ApiAsistencias/usuario/" + std::to_string(id), token).json();
        const std::string ci = u.at("ci");
        cis.insert(ci);
        // Found again by its cédula, which passes the check-digit rule.
        EXPECT_EQ(http().get("api/ApiAsistencias/cedula/" + ci, token).json().at("id"), id);
        // Digits at even positions are doubled, and 9 is taken off a result above 9. For 171234567
        // the sum is 2+7+2+2+6+4+1+6+5 = 35, so the tenth digit must be 5. The outer % 10 turns
        // the 10 that a sum such as 40 would give into 0.
        int sum = 0;
        for (int i = 0; i < 9; ++i) {
            const int d = (ci[static_cast<std::size_t>(i)] - '0') * (i % 2 == 0 ? 2 : 1);
            sum += d > 9 ? d - 9 : d;
        }
        EXPECT_EQ(ci[9] - '0', (10 - sum % 10) % 10) << ci;
    }
    EXPECT_EQ(cis.size(), 50U);
    // The last person added has no attendance yet, so auto must open an entry.
    EXPECT_EQ(http().post("api/ApiAsistencias/auto/86", token).json().at("tipo"), "ENTRADA");

    const json op = {{"email", "segunda@instituto.example"},
                     {"password", "Otra-Clave-2026"},
                     {"fullname", "Rosa"},
                     {"surnames", "Villa"}};
    ASSERT_EQ(http().post("_test/operators", {}, op.dump()).status, 200);
    // The same e-mail a second time is a conflict, and the login after it shows that the first
    // registration still stands.
    EXPECT_EQ(http().post("_test/operators", {}, op.dump()).status, 409);
    const Reply login =
        http().post("api/ApiUsertbs/login", {},
                    json{{"email", op["email"]}, {"password", op["password"]}}.dump());
    ASSERT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(login.json().at("user").at("fullname"), "Rosa");
}

TEST_F(TestMode, ExpiringTokensRefusesTheIssuedOnesAndRefresh) {
    const std::string old_token = http().login();
    ASSERT_EQ(http().post("_test/expire-tokens").status, 200);
    EXPECT_EQ(http().get("api/ApiAsistencias/usuario/1", old_token).status, 401);
    EXPECT_EQ(http().post("api/ApiUsertbs/refresh", old_token).status, 401);
    // Only tokens issued before the expiry are refused; a login after it gives one that works.
    const std::string new_token = http().login();
    EXPECT_EQ(http().get("api/ApiAsistencias/usuario/1", new_token).status, 200);
}

TEST_F(TestMode, RefreshableExpiryLetsOnlyRefreshTakeTheExpiredTokens) {
    const std::string old_token = http().login();
    const Reply expired =
        http().post("_test/expire-tokens", {}, json{{"refreshable", true}}.dump());
    ASSERT_EQ(expired.status, 200) << expired.body;
    // The count starts from 0 at the expiry and reaches 1 after the single refresh below, so a
    // test can tell how often a client renewed.
    EXPECT_EQ(expired.json().at("refreshes"), 0);
    // An expired token that may still be refreshed opens nothing else: the read is refused, and
    // the refresh with the very same token succeeds.
    EXPECT_EQ(http().get("api/ApiAsistencias/usuario/1", old_token).status, 401);
    const Reply renewed = http().post("api/ApiUsertbs/refresh", old_token);
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    const std::string new_token = renewed.json().at("token").get<std::string>();
    EXPECT_EQ(http().get("api/ApiAsistencias/usuario/1", new_token).status, 200);
    EXPECT_EQ(http().get("_test/faults").json().at("refreshes"), 1);

    // A later plain expiry leaves nothing refreshable, the renewed token included.
    ASSERT_EQ(http().post("_test/expire-tokens").status, 200);
    EXPECT_EQ(http().post("api/ApiUsertbs/refresh", new_token).status, 401);
    EXPECT_EQ(http().post("api/ApiUsertbs/refresh", old_token).status, 401);
    EXPECT_EQ(http().post("_test/expire-tokens", {}, R"({"refreshable":"yes"})").status, 400);
}

TEST_F(TestMode, FaultSwitchesExistOnlyInTestMode) {
    server_.reset();
    // Starts the server again with no options. The switches must then be unknown paths, and the
    // last request shows that the failStatus sent to one of them had no effect.
    start({});
    const Reply r = http().post("_test/faults", {}, json{{"failStatus", 500}}.dump());
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(http().post("_test/expire-tokens").status, 404);
    EXPECT_EQ(http().post("_test/people", {}, json{{"count", 5}}.dump()).status, 404);
    EXPECT_EQ(http().get("").status, 200);
}

}  // namespace
}  // namespace devtest
