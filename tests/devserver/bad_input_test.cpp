// Bad input of every kind gets a clear 4xx JSON message, never a 500 or a crash, and
// leaves the database exactly as it was.

#include <ctime>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "fixture.h"
#include "jwt.h"
#include "seed.h"

using nlohmann::json;

namespace devtest {
namespace {

struct Case {
    const char* what;
    std::string method;
    std::string path;
    std::optional<std::string> body = std::nullopt;
    bool with_token = true;
};

class BadInput : public ServerTest {
protected:
    void expect_refused(const std::vector<Case>& cases, const std::string& token) {
        const std::string before = snapshot();
        for (const Case& c : cases) {
            std::vector<std::string> headers{"Accept: application/json",
                                             "Content-Type: application/json"};
            if (c.with_token) headers.push_back("Authorization: Bearer " + token);
            const Reply r = http().raw(c.method, c.path, c.body, headers);
            EXPECT_TRUE(is_client_error(r)) << c.what;
        }
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(http().get("").status, 200) << "the server must still answer";
    }

    std::string token_signed_with(const std::vector<unsigned char>& key, std::int64_t exp) {
        devserver::TokenSigner signer(key);
        return signer.sign({{"sub", "1"}, {"iat", std::time(nullptr)}, {"exp", exp}, {"gen", 0}});
    }

    std::vector<unsigned char> server_key() {
        std::ifstream in(server().data_dir() / "jwt.key", std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(BadInput, LoginBodies) {
    const std::string pw = json(devserver::DEMO_OPERATOR_PASSWORD).dump();
    const std::string email = json(devserver::DEMO_OPERATOR_EMAIL).dump();
    const std::string login = "api/ApiUsertbs/login";
    expect_refused(
        {
            {"no body", "POST", login, std::nullopt, false},
            {"empty body", "POST", login, std::string(), false},
            {"malformed JSON", "POST", login, std::string(R"({"email": )"), false},
            {"trailing garbage", "POST", login,
             "{\"email\":" + email + ",\"password\":" + pw + "} x", false},
            {"array", "POST", login, std::string("[1,2]"), false},
            {"string", "POST", login, std::string("\"hola\""), false},
            {"missing password", "POST", login, "{\"email\":" + email + "}", false},
            {"missing email", "POST", login, "{\"password\":" + pw + "}", false},
            {"null email", "POST", login, "{\"email\":null,\"password\":" + pw + "}", false},
            {"number email", "POST", login, "{\"email\":42,\"password\":" + pw + "}", false},
            {"array password", "POST", login, "{\"email\":" + email + ",\"password\":[" + pw + "]}",
             false},
            {"object email", "POST", login, "{\"email\":{},\"password\":" + pw + "}", false},
            {"invalid UTF-8", "POST", login, "{\"email\":\"\xff\xfe\",\"password\":" + pw + "}",
             false},
            {"blank email", "POST", login, "{\"email\":\"   \",\"password\":" + pw + "}", false},
        },
        {});
}

TEST_F(BadInput, CedulasAndIds) {
    const std::string token = http().login();
    const std::string ci = "api/ApiAsistencias/cedula/";
    const std::string id = "api/ApiAsistencias/usuario/";
    std::vector<Case> cases = {
        {"slash in cédula", "GET", ci + "171234%2F5671"},
        {"raw slash in cédula", "GET", ci + "1712/345671"},
        {"blank in cédula", "GET", ci + "1712%20345671"},
        {"leading blank in cédula", "GET", ci + "%201712345671"},
        {"quote in cédula", "GET", ci + "1%27%20OR%20%271%27%3D%271"},
        {"percent in cédula", "GET", ci + "17%25"},
        {"over-long cédula", "GET", ci + std::string(40, '1')},
        {"empty cédula", "GET", ci},
        {"id not a number", "GET", id + "abc"},
        {"negative id", "GET", id + "-1"},
        {"fraction id", "GET", id + "1.5"},
        {"id with blank", "GET", id + "1%201"},
        {"id past int64", "GET", id + "9223372036854775808"},
        {"id overflowing", "GET", id + "99999999999999999999999"},
        {"empty id", "GET", id},
    };
    for (const std::string kind : {"entrada", "salida", "auto"}) {
        for (const std::string bad : {"abc", "-3", "18446744073709551617", "1e3", ""}) {
            cases.push_back(
                {"registration with a bad id", "POST", "api/ApiAsistencias/" + kind + "/" + bad});
        }
    }
    expect_refused(cases, token);
}

TEST_F(BadInput, ListQueries) {
    const std::string token = http().login();
    const std::string list = "api/ApiAsistencias?";
    expect_refused(
        {
            {"take zero", "GET", list + "take=0"},
            {"take negative", "GET", list + "take=-5"},
            {"take not a number", "GET", list + "take=diez"},
            {"take too large", "GET", list + "take=1001"},
            {"take overflowing", "GET", list + "take=99999999999999999999999"},
            {"unknown estado", "GET", list + "estado=ABIERTO"},
            {"lower-case estado", "GET", list + "estado=completo"},
            {"impossible month", "GET", list + "fechaDesde=2026-13-01T00%3A00%3A00"},
            {"impossible day", "GET", list + "fechaHasta=2026-02-30T10%3A00%3A00"},
            {"impossible hour", "GET", list + "fechaHasta=2026-02-03T24%3A00%3A00"},
            {"words for a date", "GET", list + "fechaDesde=ayer"},
            {"date with offset", "GET", list + "fechaDesde=2026-01-01T00%3A00%3A00Z"},
            {"from after to", "GET", list + "fechaDesde=2026-02-02&fechaHasta=2026-02-01"},
            {"over-long busqueda", "GET", list + "busqueda=" + std::string(101, 'a')},
            {"invalid UTF-8 busqueda", "GET", list + "busqueda=%FF%FE"},
        },
        token);
}

TEST_F(BadInput, SqlMetacharactersInSearchAreOnlyText) {
    const std::string token = http().login();
    const std::string before = snapshot();
    for (const std::string q : {"' OR '1'='1", "%", "_", "%' --", "\"; DROP TABLE asistencias; --",
                                "José' UNION SELECT * FROM operadores --", "\\", "*"}) {
        const Reply r =
            http().get("api/ApiAsistencias?take=1000&busqueda=" + form_encode(q), token);
        ASSERT_EQ(r.status, 200) << q;
        // Nobody's name, cédula or e-mail holds these characters, so nothing matches.
        EXPECT_EQ(r.json(), json::array()) << q;
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(http().get("api/ApiAsistencias?take=1000", token).json().empty());
}

TEST_F(BadInput, Tokens) {
    const std::string good = http().login();
    const std::int64_t later = std::time(nullptr) + 3600;
    std::vector<unsigned char> other_key(32, 0x5a);
    const std::string payload =
        good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);

    // The same claims with the role changed, keeping the original signature.
    std::string claims;
    ASSERT_TRUE(devserver::base64url_decode(payload, claims));
    json changed = json::parse(claims);
    changed["rol"] = "ADMIN";
    const std::string tampered = good.substr(0, good.find('.') + 1) +
                                 devserver::base64url_encode(changed.dump()) +
                                 good.substr(good.rfind('.'));
    const std::string unsigned_none =
        devserver::base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." + payload + ".";

    const std::vector<std::string> tokens = {
        "garbage",
        "a.b.c",
        good + "x",
        tampered,
        unsigned_none,
        token_signed_with(other_key, later),
        token_signed_with(server_key(), std::time(nullptr) - 10),  // expired, genuinely signed
    };
    std::vector<Case> cases;
    for (const std::string& t : tokens) {
        // Each case carries its own token in place of the good one.
        cases.push_back({"bad token", "GET", "api/ApiAsistencias/usuario/1", std::nullopt, false});
        cases.push_back(
            {"bad token", "POST", "api/ApiAsistencias/entrada/13", std::nullopt, false});
        cases.push_back({"bad token", "POST", "api/ApiUsertbs/refresh", std::nullopt, false});
        const std::string before = snapshot();
        for (const Case& c : cases) {
            const Reply r = http().raw(c.method, c.path, c.body, {"Authorization: Bearer " + t});
            EXPECT_EQ(r.status, 401) << t << " " << c.path;
            EXPECT_TRUE(is_client_error(r)) << t;
        }
        EXPECT_EQ(snapshot(), before);
        cases.clear();
    }
    // The token signed with the server's own key and a future expiry is accepted: the
    // refusals above are about the signature and the expiry, not the way it was made.
    EXPECT_EQ(
        http().get("api/ApiAsistencias/usuario/1", token_signed_with(server_key(), later)).status,
        200);
}

TEST_F(BadInput, OversizedBody) {
    expect_refused(
        {{"one megabyte", "POST", "api/ApiUsertbs/login", std::string(1 << 20, 'a'), false}}, {});
}

TEST_F(BadInput, UnknownRoutesAnswerJson404) {
    const std::string token = http().login();
    expect_refused({{"unknown path", "GET", "api/Nada"},
                    {"wrong method", "GET", "api/ApiAsistencias/entrada/13"},
                    {"unknown registration kind", "POST", "api/ApiAsistencias/pausa/13"}},
                   token);
}

}  // namespace
}  // namespace devtest
