// session.json and prefs.json on real files in a temporary data directory.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#ifdef _WIN32
#include <aclapi.h>
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/file_text.h"
#include "common/temp_data_dir.h"
#include "common/wine.h"
#include "config.h"
#include "storage/storage.h"
#include "support/iso8601.h"
#include "support/json_file.h"

namespace fs = std::filesystem;
using storage::Json;
using Clock = std::chrono::system_clock;

namespace {

void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
    return support::read_text_file(path).value_or("<missing>");
}

std::string b64url(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

std::string jwt_with_claims(std::string_view claims_json) {
    return b64url(R"({"alg":"HS256","typ":"JWT"})") + "." + b64url(claims_json) + ".c2lnbmF0dXJl";
}

Clock::time_point utc(const char* iso) {
    const auto v = support::parse_iso8601(iso);
    if (!v) throw std::logic_error(iso);
    return Clock::time_point(std::chrono::seconds(support::to_unix_seconds(*v)));
}

std::int64_t unix_of(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::vector<fs::path> data_dir_entries() {
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(config::DATA_DIR))
        names.push_back(e.path().filename());
    return names;
}

class SessionStore : public testing_support::TempDataDir {};

TEST_F(SessionStore, NoFileReadsAsLoggedOutAndCreatesTheDataDir) {
    ASSERT_FALSE(fs::exists(config::DATA_DIR));
    EXPECT_EQ(storage::load_session(), Json::object());
    EXPECT_FALSE(storage::is_authenticated());
    EXPECT_FALSE(storage::needs_refresh());
    EXPECT_TRUE(fs::is_directory(config::DATA_DIR));
    EXPECT_FALSE(fs::exists(config::SESSION_FILE));
}

TEST_F(SessionStore, UnusableFilesReadAsTheEmptyRecord) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"invalid JSON", "{\"token\": \"abc\""},
        {"a JSON list", "[{\"token\": \"abc\"}]"},
        {"a JSON text", "\"abc\""},
        {"null", "null"},
        {"invalid UTF-8 inside a value", "{\"token\": \"abc\xff\", \"camera_index\": 2}"},
        {"Latin-1 bytes", "{\"token\": \"Jos\xe9\", \"camera_index\": 2}"},
        {"a surrogate encoded as UTF-8", "{\"token\": \"\xed\xa0\x80\", \"camera_index\": 2}"},
    };
    const fs::path prefs = config::DATA_DIR / "prefs.json";
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        write_file(config::SESSION_FILE, bytes);
        write_file(prefs, bytes);
        EXPECT_EQ(storage::load_session(), Json::object());
        EXPECT_FALSE(storage::is_authenticated());
        EXPECT_FALSE(storage::needs_refresh());
        EXPECT_EQ(storage::load_prefs(), Json::object());
        EXPECT_EQ(storage::get_preferred_camera(), 0);
    }
}

TEST_F(SessionStore, AFileThatCannotBeReadReadsAsTheEmptyRecord) {
    // A directory standing where the file should be cannot be read, even by root.
    fs::create_directories(config::SESSION_FILE / "x");
    fs::create_directories(config::DATA_DIR / "prefs.json" / "x");
    EXPECT_EQ(storage::load_session(), Json::object());
    EXPECT_EQ(storage::load_prefs(), Json::object());
    EXPECT_EQ(storage::get_preferred_camera(), 0);
}

TEST_F(SessionStore, AnyJsonLayoutReadsTheSame) {
    write_file(config::SESSION_FILE, "{\"token\":\"t\",\r\n\"fullname\":\"Jos\\u00e9\"}");
    EXPECT_EQ(storage::load_session(), (Json{{"token", "t"}, {"fullname", "José"}}));
}

TEST_F(SessionStore, BlankTokenIsNotAuthenticatedAndNeedsNoRefresh) {
    write_file(config::SESSION_FILE, R"({"token": "  \t ", "expires_at": "2000-01-01T00:00:00"})");
    EXPECT_FALSE(storage::is_authenticated());
    EXPECT_FALSE(storage::needs_refresh());
    const Json given = {{"token", "   "}};
    EXPECT_FALSE(storage::is_authenticated(given));
    EXPECT_FALSE(storage::needs_refresh(given));
}

TEST_F(SessionStore, AGivenRecordIsUsedAndAnEmptyOneFallsBackToTheFile) {
    write_file(config::SESSION_FILE, R"({"token": "stored"})");
    EXPECT_TRUE(storage::is_authenticated(Json::object()));
    EXPECT_TRUE(storage::is_authenticated(Json{{"token", "given"}}));
    storage::clear_session();
    EXPECT_FALSE(storage::is_authenticated(Json::object()));
    EXPECT_TRUE(storage::is_authenticated(Json{{"token", "given"}}));
}

TEST_F(SessionStore, LoginResponseIsStoredInTheExactFileFormOwnerOnly) {
    const Json payload = Json::parse(R"({
        "token": "  abc.def.ghi \n",
        "user": {"id": 17, "fullname": "José María", "surnames": "Núñez", "email": "jm@x.ec",
                 "rol": "operador", "extra": true},
        "expiresAt": "2031-02-03T04:05:06Z"
    })");
    const Json record = storage::apply_login_response(payload);
    const std::string expected = testing_support::native_lines(
        "{\n"
        "  \"token\": \"abc.def.ghi\",\n"
        "  \"user_id\": 17,\n"
        "  \"fullname\": \"José María Núñez\",\n"
        "  \"email\": \"jm@x.ec\",\n"
        "  \"rol\": \"operador\",\n"
        "  \"expires_at\": \"2031-02-03T04:05:06Z\"\n"
        "}");
#ifdef _WIN32
    // The token at rest is protected for this account (DPAPI); the rest is as on Linux.
    std::string stored = read_file(config::SESSION_FILE);
    const std::string mark = "\"token\": \"dpapi:";
    const std::size_t at = stored.find(mark);
    ASSERT_NE(at, std::string::npos) << stored;
    EXPECT_EQ(stored.find("abc.def.ghi"), std::string::npos) << "the token is in the clear";
    stored.replace(at, stored.find('"', at + mark.size()) + 1 - at, "\"token\": \"abc.def.ghi\"");
    EXPECT_EQ(stored, expected);
#else
    EXPECT_EQ(read_file(config::SESSION_FILE), expected);
#endif
    EXPECT_EQ(record.dump(), Json::parse(expected).dump());
    EXPECT_EQ(storage::load_session(), record);
    EXPECT_TRUE(storage::is_authenticated());

#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(config::SESSION_FILE.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A replacement keeps owner-only access, even over a file someone opened up.
    fs::permissions(config::SESSION_FILE, fs::perms::others_read | fs::perms::group_read,
                    fs::perm_options::add);
    storage::apply_login_response(payload);
    ASSERT_EQ(::stat(config::SESSION_FILE.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    EXPECT_EQ(data_dir_entries(), std::vector<fs::path>{"session.json"});
}

TEST_F(SessionStore, LoginResponseDefaults) {
    struct Case {
        const char* name;
        const char* payload;
        Json expected;  // without expires_at
    };
    const std::vector<Case> cases = {
        {"no user",
         R"({"token": "t"})",
         {{"token", "t"}, {"user_id", 0}, {"fullname", ""}, {"email", ""}, {"rol", ""}}},
        {"null user and values",
         R"({"token": "t", "user": {"id": null, "fullname": null, "surnames": null, "email": null, "rol": null}})",
         {{"token", "t"}, {"user_id", 0}, {"fullname", ""}, {"email", ""}, {"rol", ""}}},
        {"no surnames",
         R"({"token": "t", "user": {"id": 3, "fullname": "Ana "}})",
         {{"token", "t"}, {"user_id", 3}, {"fullname", "Ana"}, {"email", ""}, {"rol", ""}}},
        {"surnames only",
         R"({"token": "t", "user": {"fullname": "", "surnames": "Pérez"}})",
         {{"token", "t"}, {"user_id", 0}, {"fullname", "Pérez"}, {"email", ""}, {"rol", ""}}},
        {"null token",
         R"({"token": null, "user": null})",
         {{"token", ""}, {"user_id", 0}, {"fullname", ""}, {"email", ""}, {"rol", ""}}},
        {"empty user text",
         R"({"token": "t", "user": ""})",
         {{"token", "t"}, {"user_id", 0}, {"fullname", ""}, {"email", ""}, {"rol", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json record = storage::apply_login_response(Json::parse(c.payload));
        ASSERT_TRUE(record.contains("expires_at"));
        record.erase("expires_at");
        EXPECT_EQ(record.dump(), c.expected.dump());
    }
}

TEST_F(SessionStore, ExpiryWorkedOutFromTheLifetimeInHours) {
    const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)");
    const std::vector<std::pair<const char*, int>> cases = {
        {R"({"token": "t"})", 72},
        {R"({"token": "t", "expiresInHours": null})", 72},
        {R"({"token": "t", "expiresInHours": 0})", 72},
        {R"({"token": "t", "expiresInHours": 1.9})", 1},
        {R"({"token": "t", "expiresInHours": "5"})", 5},
        {R"({"token": "t", "expiresInHours": 12, "expiresAt": ""})", 12},
        {R"({"token": "t", "expiresInHours": -2})", -2},
    };
    for (const auto& [payload, hours] : cases) {
        SCOPED_TRACE(payload);
        const auto before = Clock::now();
        const Json record = storage::apply_login_response(Json::parse(payload));
        const auto after = Clock::now();
        const std::string text = record.at("expires_at").get<std::string>();
        EXPECT_TRUE(std::regex_match(text, form)) << text;
        const auto parsed = support::parse_iso8601(text);
        ASSERT_TRUE(parsed);
        const auto expiry =
            Clock::time_point(std::chrono::seconds(support::to_unix_seconds(*parsed)) +
                              std::chrono::microseconds(parsed->microsecond));
        EXPECT_GE(expiry, std::chrono::time_point_cast<std::chrono::microseconds>(before) +
                              std::chrono::hours(hours));
        EXPECT_LE(expiry, after + std::chrono::hours(hours));
        EXPECT_EQ(storage::load_session().at("expires_at"), text);
    }
}

TEST_F(SessionStore, MalformedLoginResponseFailsBeforeTheFileIsTouched) {
    const std::string old = R"({"token": "old"})";
    write_file(config::SESSION_FILE, old);
    const std::vector<const char*> cases = {
        R"({"token": "t", "user": "someone"})",
        R"({"token": "t", "user": [1, 2]})",
        R"({"token": "t", "user": 5})",
        R"({"token": 123, "user": {}})",
        R"({"token": ["t"]})",
        R"({"token": "t", "expiresInHours": "abc"})",
        R"({"token": "t", "expiresInHours": "1.5"})",
        R"({"token": "t", "expiresInHours": true})",
        R"({"token": "t", "expiresInHours": [1]})",
        R"({"token": "t", "expiresInHours": {"h": 1}})",
        R"({"token": "t", "expiresInHours": 1e300})",
        R"({"token": "t", "expiresInHours": 99999999999})",
        R"(["token", "t"])",
    };
    for (const char* payload : cases) {
        SCOPED_TRACE(payload);
        EXPECT_THROW(storage::apply_login_response(Json::parse(payload)), std::invalid_argument);
        EXPECT_EQ(read_file(config::SESSION_FILE), old);
        EXPECT_EQ(data_dir_entries(), std::vector<fs::path>{"session.json"});
    }
}

TEST_F(SessionStore, WriteFailuresReachTheCaller) {
    // A regular file where the data directory should be: nothing can be created in it.
    fs::create_directories(config::APP_DIR);
    write_file(config::APP_DIR / "data", "not a directory");
    EXPECT_ANY_THROW(storage::save_session(Json{{"token", "t"}}));
    EXPECT_ANY_THROW(storage::apply_login_response(Json{{"token", "t"}}));
    EXPECT_ANY_THROW(storage::save_prefs(Json{{"camera_index", 1}}));
    EXPECT_ANY_THROW(storage::set_preferred_camera(1));
    // Reads still never fail.
    EXPECT_EQ(storage::load_session(), Json::object());
    EXPECT_EQ(storage::get_preferred_camera(), 0);
}

TEST_F(SessionStore, ClearSession) {
    EXPECT_NO_THROW(storage::clear_session());
    EXPECT_FALSE(fs::exists(config::DATA_DIR)) << "clearing must not create the data directory";

    storage::save_session(Json{{"token", "t"}});
    storage::clear_session();
    EXPECT_FALSE(fs::exists(config::SESSION_FILE));
    EXPECT_FALSE(storage::is_authenticated());

    fs::create_directories(config::SESSION_FILE / "x");
    EXPECT_THROW(storage::clear_session(), fs::filesystem_error);
}

TEST_F(SessionStore, ExpiryClaimOfTheToken) {
    const std::string header = b64url(R"({"alg":"HS256"})");
    const std::string claims = b64url(R"({"sub":"1","exp":1900000000})");
    struct Case {
        std::string name;
        std::string token;
        std::optional<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"whole number", jwt_with_claims(R"({"exp":1900000000})"), 1900000000},
        {"fraction cut toward zero", jwt_with_claims(R"({"exp":1900000000.99})"), 1900000000},
        {"negative fraction cut toward zero", jwt_with_claims(R"({"exp":-10.5})"), -10},
        {"text holding a number", jwt_with_claims(R"({"exp":"1900000000"})"), 1900000000},
        {"two pieces only", header + "." + claims, 1900000000},
        {"padding already there", header + "." + claims + "==.sig", 1900000000},
        {"characters outside the alphabet skipped",
         header + ".*" + claims.substr(0, 5) + "!\n" + claims.substr(5) + ".sig", 1900000000},
        {"claims that are not UTF-8", header + "." + b64url("{\"exp\":1,\"k\":\"\xff\"}") + ".s",
         std::nullopt},
        // "eyJleHAiOjIsImsiOiJ-fn4_Pz8-Pj4ifQ": the URL-safe "-" and "_" stand for "+" and "/".
        {"URL-safe alphabet", header + "." + b64url(R"({"exp":2,"k":"~~~???>>>"})") + ".s", 2},
        {"standard alphabet", header + ".eyJleHAiOjIsImsiOiJ+fn4/Pz8+Pj4ifQ.s", 2},
        {"no exp", jwt_with_claims(R"({"sub":"1"})"), std::nullopt},
        {"null exp", jwt_with_claims(R"({"exp":null})"), std::nullopt},
        {"exp true", jwt_with_claims(R"({"exp":true})"), std::nullopt},
        {"exp other text", jwt_with_claims(R"({"exp":"mañana"})"), std::nullopt},
        {"exp a list", jwt_with_claims(R"({"exp":[1]})"), std::nullopt},
        {"exp beyond year 9999", jwt_with_claims(R"({"exp":1e20})"), std::nullopt},
        {"claims a list", jwt_with_claims(R"([{"exp":1}])"), std::nullopt},
        {"claims not JSON", jwt_with_claims("exp=1"), std::nullopt},
        {"claims piece of length 5", header + ".eyJle.sig", std::nullopt},
        {"empty claims", header + "..sig", std::nullopt},
        {"no dot", "eyJleHAiOjF9", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = storage::try_read_exp_from_jwt(c.token);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(unix_of(*got), *c.expected);
        }
    }
}

TEST_F(SessionStore, NeedsRefreshDecidesFromTheStoredExpiryThenTheTokenClaim) {
    const auto now = utc("2030-06-15T12:00:00Z");
    const std::string soon_jwt = jwt_with_claims(R"({"exp":1907755200})");   // 2030-06-15T12:00:00Z
    const std::string later_jwt = jwt_with_claims(R"({"exp":1908000000})");  // 2030-06-18T08:00:00Z
    struct Case {
        const char* name;
        Json expires_at;  // null: absent
        std::string token;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"exactly 24 hours left", "2030-06-16T12:00:00+00:00", "t", true},
        {"24 hours and one second left", "2030-06-16T12:00:01+00:00", "t", false},
        {"24 hours and a microsecond left", "2030-06-16T12:00:00.000001+00:00", "t", false},
        {"already expired", "2020-01-01T00:00:00+00:00", "t", true},
        {"Z reads as UTC", "2030-06-16T12:00:01Z", "t", false},
        {"Z reads as UTC, at the edge", "2030-06-16T12:00:00Z", "t", true},
        {"no offset reads as UTC", "2030-06-16T12:00:01", "t", false},
        {"no offset reads as UTC, at the edge", "2030-06-16T12:00:00", "t", true},
        {"offset honoured", "2030-06-16T14:00:01+02:00", "t", false},
        {"offset honoured, at the edge", "2030-06-16T14:00:00+02:00", "t", true},
        {"a date alone is its midnight", "2030-06-17", "t", false},
        {"a date alone is its midnight, at the edge", "2030-06-16", "t", true},
        {"unreadable expiry, claim far off", "mañana", later_jwt, false},
        {"unreadable expiry, claim due", "mañana", soon_jwt, true},
        {"unreadable expiry, not a JSON Web Token", "mañana", "opaque-token", true},
        {"no expiry, claim far off", nullptr, later_jwt, false},
        {"empty expiry, claim far off", "", later_jwt, false},
        {"no expiry, not a JSON Web Token", nullptr, "opaque-token", true},
        {"a number as expiry, claim far off", 1908000000, later_jwt, false},
        {"claims piece of length 5", nullptr, "eyJhbGciOiJIUzI1NiJ9.eyJle.sig", true},
        {"stored expiry wins over the claim", "2030-06-15T13:00:00Z", later_jwt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json record = {{"token", c.token}};
        if (!c.expires_at.is_null()) record["expires_at"] = c.expires_at;
        EXPECT_EQ(storage::needs_refresh(record, now), c.expected);
        // The stored record decides the same way.
        storage::save_session(record);
        EXPECT_EQ(storage::needs_refresh(std::nullopt, now), c.expected);
    }
}

TEST_F(SessionStore, DefaultLifetimeNeedsRefreshAfterTwoDays) {
    storage::apply_login_response(Json{{"token", "t"}});
    const auto now = Clock::now();
    EXPECT_FALSE(storage::needs_refresh(std::nullopt, now));
    EXPECT_FALSE(storage::needs_refresh(std::nullopt, now + std::chrono::hours(47)));
    EXPECT_TRUE(storage::needs_refresh(std::nullopt, now + std::chrono::hours(48)));
}

TEST_F(SessionStore, PreferredCamera) {
    const fs::path prefs = config::DATA_DIR / "prefs.json";
    const std::vector<std::pair<const char*, int>> cases = {
        {R"({"camera_index": 2})", 2},
        {R"({"camera_index": "2"})", 2},
        {R"({"camera_index": " 4 "})", 4},
        {R"({"camera_index": 1.9})", 1},
        {R"({"camera_index": -1.9})", -1},
        {R"({"camera_index": null})", 0},
        {R"({})", 0},
        {R"({"camera_index": "dos"})", 0},
        {R"({"camera_index": "1.5"})", 0},
        {R"({"camera_index": [1]})", 0},
        {R"({"camera_index": {"i": 1}})", 0},
        {R"({"camera_index": true})", 0},
        {R"({"camera_index": 1e30})", 0},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        write_file(prefs, text);
        EXPECT_EQ(storage::get_preferred_camera(), expected);
    }
    fs::remove(prefs);
    EXPECT_EQ(storage::get_preferred_camera(), 0);
}

TEST_F(SessionStore, SettingTheCameraKeepsOtherKeys) {
    const fs::path prefs = config::DATA_DIR / "prefs.json";
    write_file(prefs,
               R"({"zoom": 1.5, "camera_index": 0, "nombre": "Cámara", "extra": {"a": [1, 2]}})");
    storage::set_preferred_camera(3);
    EXPECT_EQ(storage::get_preferred_camera(), 3);
    EXPECT_EQ(read_file(prefs), testing_support::native_lines("{\n"
                                                              "  \"zoom\": 1.5,\n"
                                                              "  \"camera_index\": 3,\n"
                                                              "  \"nombre\": \"Cámara\",\n"
                                                              "  \"extra\": {\n"
                                                              "    \"a\": [\n"
                                                              "      1,\n"
                                                              "      2\n"
                                                              "    ]\n"
                                                              "  }\n"
                                                              "}"));
    fs::remove(prefs);
    storage::set_preferred_camera(1);
    EXPECT_EQ(read_file(prefs), testing_support::native_lines("{\n  \"camera_index\": 1\n}"));
}

// Refreshes on several threads replace session.json while another thread reads it: the
// reader sees one whole record every time, and the last write stays.
TEST_F(SessionStore, ConcurrentRefreshesNeverShowAReaderATornOrEmptyFile) {
    constexpr int WRITERS = 4;
    constexpr int WRITES_EACH = 30;
    std::set<std::string> written;
    for (int w = 0; w < WRITERS; ++w)
        for (int i = 0; i < WRITES_EACH; ++i)
            written.insert("token-" + std::to_string(w) + "-" + std::to_string(i));
    storage::apply_login_response(
        Json{{"token", "token-initial"}, {"user", {{"fullname", "Inicial"}}}});
    written.insert("token-initial");

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> bad_reads{0};
    std::string first_bad;
    std::thread reader([&] {
        while (!done.load()) {
            const Json s = storage::load_session();
            const bool whole = s.is_object() && s.size() == 6 &&
                               s.value("token", "").rfind("token-", 0) == 0 &&
                               written.count(s.value("token", "")) == 1;
            if (!whole && bad_reads.fetch_add(1) == 0) first_bad = s.dump();
            if (!storage::is_authenticated()) bad_reads.fetch_add(1);
            reads.fetch_add(1);
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < WRITERS; ++w) {
        writers.emplace_back([w, &failures] {
            for (int i = 0; i < WRITES_EACH; ++i) {
                try {
                    storage::apply_login_response(Json{
                        {"token", "token-" + std::to_string(w) + "-" + std::to_string(i)},
                        {"user",
                         {{"id", w}, {"fullname", "Operador"}, {"surnames", std::to_string(i)}}},
                        {"expiresInHours", 72}});
                } catch (...) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (auto& t : writers) t.join();
    // Let the reader make a few reads after the last write too.
    const int reads_at_end = reads.load();
    while (reads.load() < reads_at_end + 3) std::this_thread::yield();
    done = true;
    reader.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(bad_reads.load(), 0) << first_bad;
    const Json final_record = storage::load_session();
    EXPECT_EQ(written.count(final_record.value("token", "")), 1u) << final_record.dump();
    EXPECT_EQ(data_dir_entries(), std::vector<fs::path>{"session.json"});
}

#ifdef _WIN32
// A session written by an earlier station holds its token in the clear: it is still
// read, and protected at its next write. A token this account cannot unprotect (another
// account's or machine's) is no session.
TEST_F(SessionStore, PlainTokensAreReadAndProtectedAtTheNextWrite) {
    write_file(config::SESSION_FILE, R"({"token": "plain.tok.en", "user_id": 4})");
    EXPECT_EQ(storage::load_session()["token"], "plain.tok.en");
    EXPECT_TRUE(storage::is_authenticated());
    storage::save_session(storage::load_session());
    const std::string stored = read_file(config::SESSION_FILE);
    EXPECT_EQ(stored.find("plain.tok.en"), std::string::npos) << stored;
    EXPECT_EQ(Json::parse(stored)["token"].get<std::string>().rfind("dpapi:", 0), 0u);
    EXPECT_EQ(storage::load_session()["token"], "plain.tok.en");
    EXPECT_EQ(storage::load_session()["user_id"], 4);
}

// The next operator at the desk must be able to replace or delete the session the last
// one left: the file takes the data folder's rights, not an access list of its owner's.
TEST_F(SessionStore, TheSessionFileInheritsTheDataFolderRights) {
    if (testing_support::running_under_wine())
        GTEST_SKIP() << "Wine keeps no security descriptors on files";
    storage::save_session(Json{{"token", "t.o.k"}});
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    std::wstring name = config::SESSION_FILE.wstring();
    ASSERT_EQ(::GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, &dacl, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
    ::LocalFree(sd);
    EXPECT_EQ(control & SE_DACL_PROTECTED, 0) << "the session has an access list of its own";
}

TEST_F(SessionStore, ATokenThatCannotBeUnprotectedIsNoSession) {
    const std::vector<std::string> cases = {
        "dpapi:",                                  // nothing protected
        "dpapi:not base64 at all!",                // not the protected form
        "dpapi:AQAAANCMnd8BFdERjHoAwE/Cl+sBAAAA",  // the start of another account's blob
    };
    for (const std::string& token : cases) {
        SCOPED_TRACE(token);
        write_file(config::SESSION_FILE, Json{{"token", token}, {"user_id", 4}}.dump());
        EXPECT_EQ(storage::load_session(), Json::object());
        EXPECT_FALSE(storage::is_authenticated());
    }
}
#endif

}  // namespace
