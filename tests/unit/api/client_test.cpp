// ApiClient against a real HTTPS server on 127.0.0.1, with the stored session in a
// temporary data directory.
#include "api/client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "api/client_detail.h"
#include "common/https_server.h"
#include "common/sockets.h"
#include "common/temp_data_dir.h"
#include "common/wine.h"
#include "config.h"
#include "storage/storage.h"

namespace fs = std::filesystem;
using api::ApiClient;
using api::ClientOptions;
using api::Json;
using testing_support::HttpsServer;

namespace {

// The exact text expected when no usable token is stored, when a refresh after a 401 fails, and
// when the retried request meets 401 again. The tests compare it whole, so a change of the
// client's wording has to be made here too.
constexpr const char* SESSION_MSG = "Sesión no válida. Inicia sesión de nuevo.";
// An expiry this distant keeps the client from refreshing ahead of a request, so tests that count
// or list requests see just the ones they asked for.
constexpr const char* FAR_FUTURE = "2099-01-01T00:00:00+00:00";

// One request as it reached the server, copied into strings because the httplib request does not
// outlive its handler. has_authorization is kept apart from the text because a missing header and
// an empty one both read as "".
struct Seen {
    std::string method;
    std::string target;
    std::string version;
    std::string authorization;
    std::string accept;
    std::string content_type;
    std::string content_length;
    bool has_authorization = false;
};

// Collects requests from the server's handler threads while the test thread reads them, which is
// why access to seen_ goes through the mutex and readers work on a copy.
class Recorder {
public:
    void add(const httplib::Request& req) {
        // The values follow the member order of Seen, so a field added in the middle of the struct
        // needs its value at the same place here. The strings are copied before the lock is taken,
        // which leaves just the push inside it.
        Seen s{req.method,
               req.target,
               req.version,
               req.get_header_value("Authorization"),
               req.get_header_value("Accept"),
               req.get_header_value("Content-Type"),
               req.get_header_value("Content-Length"),
               req.has_header("Authorization")};
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(s));
    }
    // Returns a snapshot: requests that arrive later neither change it nor invalidate references
    // into it.
    std::vector<Seen> all() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Builds "METHOD target" strings in order of arrival. The target is the raw one, still
    // percent-encoded and with its query, for example "GET /api/ApiAsistencias?take=500".
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& s : all()) out.push_back(s.method + " " + s.target);
        return out;
    }
    // Compares the whole raw target without the method, so "/p" does not count "/p/", and a target
    // sent with a query is not found by its path alone.
    std::size_t count(std::string_view target) const {
        std::size_t n = 0;
        for (const auto& s : all()) n += s.target == target ? 1 : 0;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

// Holds a handler until the test lets it go (or a long safety limit passes).
class Gate {
public:
    // The predicate lets a handler that arrives after open() pass at once, since open_ stays true.
    // The result of wait_for is ignored: after 30 seconds the handler simply goes on, so a failed
    // test cannot block the server for ever.
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
    }
    // May be called repeatedly, which matters because several tests open the gate themselves and
    // TearDown opens it again. Notifying after the lock is released spares the woken handler from
    // blocking on the mutex at once.
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// An empty body sets no content and therefore no content type either, even when one was passed;
// the cases with status 204 or 302 rely on getting a bare answer.
void reply(httplib::Response& res, int status, const std::string& body,
           const char* content_type = "application/json") {
    res.status = status;
    if (!body.empty()) res.set_content(body, content_type);
}

// The handler runs long after this function has returned, so it captures by value. For
// content_type that copies the pointer and not the text, so pass a string literal or something
// else that outlives the server.
httplib::Server::Handler answer(int status, std::string body,
                                const char* content_type = "application/json") {
    return [=](const httplib::Request&, httplib::Response& res) {
        reply(res, status, body, content_type);
    };
}

// A missing file reads as "<missing>", so a session file that was deleted differs from its earlier
// content just as a rewritten one does.
std::string file_bytes(const fs::path& p) {
    return support::read_text_file(p).value_or("<missing>");
}

// A TCP port on 127.0.0.1 where nothing listens.
int closed_port() {
    // Starting a server obtains a port that was free, and stopping it gives the port up again, so
    // a connection there is refused at once instead of running into a time-out.
    HttpsServer s;
    s.start();
    const int port = s.port();
    s.stop();
    return port;
}

// Fixture with a data directory and a server of its own. SetUp does not start the server: a test
// first adds its routes, then calls server_.start(), then takes options(). Tests that need no
// server replace base_url in the options instead.
class Client : public testing_support::TempDataDir {
protected:
    void SetUp() override {
        TempDataDir::SetUp();
        // Runs before routing, so requests that match no route are recorded too, as are those to
        // paths a test wants to prove unused. Returning Unhandled lets the normal routes answer
        // afterwards.
        server_.routes().set_pre_routing_handler(
            [this](const httplib::Request& req, httplib::Response&) {
                seen_.add(req);
                return httplib::Server::HandlerResponse::Unhandled;
            });
    }
    void TearDown() override {
        // The gate opens first, because a handler still inside wait() could otherwise hold on for
        // up to 30 seconds while the server stops. The data directory goes last, when the server
        // is down.
        gate_.open();
        server_.stop();
        TempDataDir::TearDown();
    }

    // Points a client at server_ and has it accept that server's own CA. Tests change single
    // fields of the returned copy, such as time-outs or a path prefix, before they build their
    // client.
    ClientOptions options() const {
        ClientOptions o;
        o.base_url = server_.base_url();
        o.ca_file = server_.ca_file().string();
        return o;
    }

    // Writes through the same storage module the client reads its token from, so a session can be
    // replaced under a living client and the next request picks it up.
    static void store_session(const std::string& token,
                              const std::string& expires_at = FAR_FUTURE) {
        storage::save_session(Json{{"token", token},
                                   {"user_id", 1},
                                   {"fullname", "Operadora"},
                                   {"email", "op@x.ec"},
                                   {"rol", "admin"},
                                   {"expires_at", expires_at}});
    }

    // Reads the session back from storage instead of asking the client, so it shows what was
    // really saved.
    static std::string stored_token() { return storage::load_session().value("token", "<none>"); }

    Recorder seen_;
    Gate gate_;
    // Declared after seen_ and gate_, and so destroyed before them, because the server's handlers
    // use both.
    HttpsServer server_;
};

// ---- Encoding and status lines ----

TEST(ClientEncoding, PathSegmentAndFormEncoding) {
    struct Case {
        std::string text;
        std::string segment;
        std::string form;
    };
    // A path segment writes a space as %20 and also escapes dots, so ".." becomes "%2E%2E" and
    // cannot act as a step up in the path. The form variant writes a space as "+" and leaves dots
    // alone. The row with an explicit length of 3 is needed because its text starts with a null
    // byte, where a plain literal would end.
    const std::vector<Case> cases = {
        {"0912345678", "0912345678", "0912345678"},
        {"12/34 5", "12%2F34%205", "12%2F34+5"},
        {"AZaz09-._~", "AZaz09-%2E_~", "AZaz09-._~"},
        {"2024-01-31T08:05:00", "2024-01-31T08%3A05%3A00", "2024-01-31T08%3A05%3A00"},
        {"José Núñez", "Jos%C3%A9%20N%C3%BA%C3%B1ez", "Jos%C3%A9+N%C3%BA%C3%B1ez"},
        {"a+b&c=d%e?f#g", "a%2Bb%26c%3Dd%25e%3Ff%23g", "a%2Bb%26c%3Dd%25e%3Ff%23g"},
        {"..", "%2E%2E", ".."},
        {".", "%2E", "."},
        {"1.712.345", "1%2E712%2E345", "1.712.345"},
        {"%2e%2e", "%252e%252e", "%252e%252e"},
        {std::string("\x00\x7f\xff", 3), "%00%7F%FF", "%00%7F%FF"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(api::detail::path_segment(c.text), c.segment);
        EXPECT_EQ(api::detail::percent_encode(c.text, true), c.form);
    }
    // Pairs keep the order they were given in, and keys are encoded like values: "k y" turns into
    // "k+y", while the "&" inside a value becomes %26 and so does not start a new pair.
    EXPECT_EQ(api::detail::form_query({{"take", "500"}, {"busqueda", "a b"}, {"k y", "x&y"}}),
              "take=500&busqueda=a+b&k+y=x%26y");
}

TEST(ClientEncoding, ReasonPhraseOfTheStatusLine) {
    // The phrase is what follows the status code, without the line ending and with its inner
    // spaces and UTF-8 bytes intact. A line that ends after the code, with or without a trailing
    // space, gives an empty phrase and not an error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"HTTP/1.1 204 No Content\r\n", "No Content"},
        {"HTTP/1.1 409 Conflict\r\n", "Conflict"},
        {"HTTP/1.1 200 Registro creado con éxito\r\n", "Registro creado con éxito"},
        {"HTTP/1.1 200\r\n", ""},
        {"HTTP/1.1 200 \r\n", ""},
        {"HTTP/1.0 500 Internal Server Error\n", "Internal Server Error"},
        {"HTTP/2 200\r\n", ""},
    };
    for (const auto& [line, reason] : cases)
        EXPECT_EQ(api::detail::reason_phrase(line), reason) << line;
}

TEST(ClientBody, NestingDeeperThanTheLimitIsNotJson) {
    // Builds properly closed arrays, so a rejected text is rejected for its depth and not for
    // broken syntax.
    const auto arrays = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    const auto objects = [](std::size_t depth) {
        std::string s;
        for (std::size_t i = 0; i < depth; ++i) s += R"({"a":)";
        s += "1";
        return s + std::string(depth, '}');
    };
    struct Case {
        std::string name;
        std::string text;
        bool json;
    };
    // The limit is 64 levels, with arrays and objects counted together: one object around 64
    // arrays is 65 and fails. Depth is what counts, not the number of brackets: two siblings of 63
    // inside one array reach 64 and pass. Brackets inside strings do not count, and the escaped
    // quote checks that the scan does not take it for the end of the string.
    const std::vector<Case> cases = {
        {"arrays at the limit", arrays(64), true},
        {"arrays one past it", arrays(65), false},
        {"objects at the limit", objects(64), true},
        {"objects one past it", objects(65), false},
        {"mixed one past it", "{\"m\":" + arrays(64) + "}", false},
        {"brackets in a string", "{\"m\":\"" + std::string(500, '[') + "\"}", true},
        {"escaped quote before brackets", "[\"\\\"" + std::string(500, '{') + "\"]", true},
        {"siblings do not add up", "[" + arrays(63) + "," + arrays(63) + "]", true},
        {"100,000 levels", arrays(100000), false},
        {"100,000 levels inside an object", "{\"tipo\":" + arrays(100000) + "}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto body = api::detail::parse_body(c.text);
        EXPECT_EQ(body.has_value(), c.json);
        if (body) {
            // Copying a value walks down its whole nesting, so a body that is accepted has to
            // survive a copy as well as the parse.
            const Json copy = *body;
            EXPECT_EQ(copy, *body);
        }
    }
}

// What the operator reads for a transport failure: Spanish for every code, never
// libcurl's English description.
TEST(ClientEncoding, TransportFailuresInSpanish) {
    // The last row stands for codes without a text of their own: they get a general message that
    // carries the number, here 27 for CURLE_OUT_OF_MEMORY. Two different codes may share one text,
    // as the two for a connection that was cut do.
    const std::vector<std::pair<CURLcode, std::string>> cases = {
        {CURLE_OPERATION_TIMEDOUT, "el servidor no respondió a tiempo"},
        {CURLE_COULDNT_CONNECT, "el servidor rechazó la conexión o no se puede llegar a él"},
        {CURLE_COULDNT_RESOLVE_HOST, "no se encontró el nombre del servidor"},
        {CURLE_PEER_FAILED_VERIFICATION, "el certificado del servidor no es de confianza"},
        {CURLE_SSL_CONNECT_ERROR, "no se pudo establecer la conexión segura"},
        {CURLE_GOT_NOTHING, "la conexión se cortó antes de recibir la respuesta"},
        {CURLE_RECV_ERROR, "la conexión se cortó antes de recibir la respuesta"},
        {CURLE_OUT_OF_MEMORY, "fallo de red (código 27)"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(api::detail::transport_error_text(code), text) << curl_easy_strerror(code);
    }
}

// The extra CA joins the system roots instead of replacing them: a bundle made of a
// stand-in "system" CA and the extra CA verifies servers of either.
TEST(ClientTrust, ExtraCaIsTrustedBesidesTheSystemRoots) {
    HttpsServer system_signed;
    HttpsServer extra_signed;
    for (HttpsServer* s : {&system_signed, &extra_signed}) {
        s->routes().Get("/", answer(200, "{}"));
        s->start();
    }
    // Uses a bare libcurl handle, so that the bundle alone decides the outcome. CAPATH is cleared
    // because a default certificate directory could otherwise add roots, and CURL_BLOB_COPY makes
    // libcurl keep its own copy of the bundle.
    auto verifies = [](const std::string& bundle, const HttpsServer& server) {
        CURL* h = curl_easy_init();
        curl_blob blob{const_cast<char*>(bundle.data()), bundle.size(), CURL_BLOB_COPY};
        curl_easy_setopt(h, CURLOPT_URL, (server.base_url() + "/").c_str());
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        // The unary plus turns the lambda into a plain function pointer, which the variadic
        // curl_easy_setopt needs. Returning s * n reports the data as consumed; any other count
        // would end the transfer with a write error.
        curl_easy_setopt(
            h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
        const CURLcode rc = curl_easy_perform(h);
        curl_easy_cleanup(h);
        return rc == CURLE_OK;
    };
    const std::string system_pem = support::read_text_file(system_signed.ca_file()).value();
    const std::string both = api::detail::trust_bundle(system_pem, extra_signed.ca_file());
    EXPECT_TRUE(verifies(both, system_signed));
    EXPECT_TRUE(verifies(both, extra_signed));

    // An extra CA file that cannot be read leaves the system part usable: its server still
    // verifies, and the other one does not. The second check also proves that the two servers do
    // not share a CA.
    const std::string system_only = api::detail::trust_bundle(system_pem, "/nonexistent/ca.pem");
    EXPECT_TRUE(verifies(system_only, system_signed));
    EXPECT_FALSE(verifies(system_only, extra_signed));

    // The real system roots are what the client puts first.
    const std::string roots = api::detail::system_roots_pem();
    EXPECT_NE(roots.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    // rfind with position 0 can match just at the very start, so this asks whether the bundle
    // begins with the roots. The same idiom checks message prefixes further down.
    EXPECT_EQ(api::detail::trust_bundle(roots, extra_signed.ca_file()).rfind(roots, 0), 0u);
}

// ---- Login ----

TEST_F(Client, LoginSendsTrimmedEmailAndExactPasswordAndStoresTheSession) {
    // Written by the handler thread and read after login() has returned, that is, after the reply
    // was sent.
    std::string body_seen;
    server_.routes().Post("/api/ApiUsertbs/login",
                          [&body_seen](const httplib::Request& req, httplib::Response& res) {
                              body_seen = req.body;
                              reply(res, 200, R"({
            "token": "tok-1", "expiresAt": "2031-01-01T00:00:00Z",
            "user": {"id": 9, "fullname": "Ana", "surnames": "Ruiz", "email": "ana@x.ec", "rol": "op"}})");
                          });
    server_.start();
    // An older session is in place so that the test can show two things: login sends no bearer
    // from it, and a successful login replaces it.
    store_session("previous-token");
    ApiClient client(options());

    // The blanks around the email are dropped, but those of the password are kept, since they may
    // belong to it. Trimming both would lock out a user whose password starts or ends with a
    // space.
    const auto r = client.login("  ana@x.ec \t", "  p ass  ");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Login correcto");
    ASSERT_TRUE(r.session);
    EXPECT_EQ(r.session->value("fullname", ""), "Ana Ruiz");
    EXPECT_EQ(stored_token(), "tok-1");

    const auto seen = seen_.all();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/ApiUsertbs/login");
    EXPECT_EQ(seen[0].version, "HTTP/1.1");
    EXPECT_EQ(seen[0].accept, "application/json");
    EXPECT_EQ(seen[0].content_type, "application/json");
    EXPECT_FALSE(seen[0].has_authorization) << "login carries no bearer even with a stored session";
    // Both sides are compared as parsed JSON, so neither key order nor spacing of the body
    // matters.
    EXPECT_EQ(Json::parse(body_seen), (Json{{"email", "ana@x.ec"}, {"password", "  p ass  "}}));
}

TEST_F(Client, LoginFailuresLeaveTheStoredSessionAlone) {
    struct Case {
        const char* path;
        int status;
        const char* body;
        const char* content_type;
        const char* message;
    };
    // An error status shows the server's message if there is a non-empty one, and otherwise
    // "Error" with the status, so HTML never reaches the operator. Below 400 an answer without a
    // usable token gives one fixed message, whether the token is missing, empty or blank, the body
    // is no JSON object, or the status is a redirect.
    const std::vector<Case> cases = {
        {"/a/api/ApiUsertbs/login", 401, R"({"message": "Credenciales inválidas"})",
         "application/json", "Credenciales inválidas"},
        {"/b/api/ApiUsertbs/login", 401, R"({"message": ""})", "application/json", "Error 401"},
        {"/c/api/ApiUsertbs/login", 500, "<html><body>Server Error</body></html>", "text/html",
         "Error 500"},
        {"/d/api/ApiUsertbs/login", 200, R"({"user": {"id": 1}})", "application/json",
         "Respuesta inválida del servidor (sin token)."},
        {"/e/api/ApiUsertbs/login", 200, R"({"token": ""})", "application/json",
         "Respuesta inválida del servidor (sin token)."},
        {"/f/api/ApiUsertbs/login", 200, R"(["token", "x"])", "application/json",
         "Respuesta inválida del servidor (sin token)."},
        {"/g/api/ApiUsertbs/login", 200, "token=abc", "text/plain",
         "Respuesta inválida del servidor (sin token)."},
        {"/h/api/ApiUsertbs/login", 200, "", "application/json",
         "Respuesta inválida del servidor (sin token)."},
        {"/i/api/ApiUsertbs/login", 200, R"({"token": "   "})", "application/json",
         "Respuesta inválida del servidor (sin token)."},
        {"/j/api/ApiUsertbs/login", 302, "", "application/json",
         "Respuesta inválida del servidor (sin token)."},
    };
    for (const auto& c : cases) {
        server_.routes().Post(c.path, [c](const httplib::Request&, httplib::Response& res) {
            reply(res, c.status, c.body, c.content_type);
            if (c.status == 302) res.set_header("Location", "/followed");
        });
    }
    // This target would hand out a valid token, so a client that followed the redirect would log
    // in and overwrite the session, and both would be noticed.
    server_.routes().Post("/followed", answer(200, R"({"token": "via-redirect"})"));
    server_.start();
    store_session("kept");
    const std::string before = file_bytes(config::SESSION_FILE);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ClientOptions o = options();
        // The first two characters of the path become the base URL's own path:
        // "/a/api/ApiUsertbs/login" gives the prefix "/a", and the client adds the rest. One
        // server can thus give a different answer to the same call.
        o.base_url = server_.base_url() + std::string(c.path).substr(0, 2);
        ApiClient client(o);
        const auto r = client.login("a@x.ec", "pw");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, c.message);
        EXPECT_FALSE(r.session);
        EXPECT_EQ(file_bytes(config::SESSION_FILE), before);
    }
    EXPECT_EQ(seen_.count("/followed"), 0u) << "redirects are not followed";
}

// A token with malformed companions makes login() throw std::invalid_argument instead of returning
// a failed result, so callers need to catch it. The fields are checked before anything is saved.
// refresh() differs: it answers false to the same kind of body.
TEST_F(Client, MalformedLoginAnswerFailsBeforeTheSessionIsTouched) {
    server_.routes().Post("/u/api/ApiUsertbs/login",
                          answer(200, R"({"token": "t", "user": "ana"})"));
    server_.routes().Post("/h/api/ApiUsertbs/login",
                          answer(200, R"({"token": "t", "expiresInHours": "pronto"})"));
    server_.start();
    store_session("kept");
    const std::string before = file_bytes(config::SESSION_FILE);
    for (const char* prefix : {"/u", "/h"}) {
        ClientOptions o = options();
        o.base_url = server_.base_url() + prefix;
        ApiClient client(o);
        EXPECT_THROW(client.login("a@x.ec", "pw"), std::invalid_argument) << prefix;
        EXPECT_EQ(file_bytes(config::SESSION_FILE), before);
    }
}

TEST_F(Client, TrailingSlashesOfTheBaseUrlChangeNothing) {
    server_.routes().Post("/api/ApiUsertbs/login", answer(200, R"({"token": "t"})"));
    server_.routes().Post("/srv/api/ApiUsertbs/login", answer(200, R"({"token": "t"})"));
    server_.start();
    // All trailing slashes are cut, however many there are, while an inner path stays: "/srv//"
    // becomes "/srv". Without the cut, the joined request path would contain a double slash.
    for (const std::string suffix : {"", "/", "///", "/srv", "/srv/", "/srv//"}) {
        ClientOptions o = options();
        o.base_url = server_.base_url() + suffix;
        ApiClient client(o);
        std::string shown = o.base_url;
        while (shown.back() == '/') shown.pop_back();
        EXPECT_EQ(client.base_url(), shown);
        EXPECT_TRUE(client.login("a@x.ec", "pw").ok) << suffix;
    }
    EXPECT_EQ(seen_.targets(),
              (std::vector<std::string>{
                  "POST /api/ApiUsertbs/login", "POST /api/ApiUsertbs/login",
                  "POST /api/ApiUsertbs/login", "POST /srv/api/ApiUsertbs/login",
                  "POST /srv/api/ApiUsertbs/login", "POST /srv/api/ApiUsertbs/login"}));
}

// ---- Transport failures ----

TEST_F(Client, ConnectionRefused) {
    // The server is not started here; options() just supplies the other fields, and the base URL
    // is replaced by a port that refuses.
    ClientOptions o = options();
    o.base_url = "https://127.0.0.1:" + std::to_string(closed_port());
    store_session("t");
    ApiClient client(o);

    // Login names the address it tried, which helps when the configured server is wrong. The other
    // calls use the shorter "Error de conexión: " prefix.
    const auto login = client.login("a@x.ec", "pw");
    EXPECT_FALSE(login.ok);
    const std::string refused = "el servidor rechazó la conexión o no se puede llegar a él";
    EXPECT_EQ(login.message, "No se pudo conectar a " + o.base_url + ": " + refused);

    const auto user = client.get_usuario(5);
    EXPECT_FALSE(user.ok);
    EXPECT_EQ(user.message, "Error de conexión: " + refused);
    EXPECT_FALSE(user.usuario);

    // By now get_usuario has failed to connect, and from then on a client may fail requests with
    // its known-offline text. The calls below are therefore checked by the common prefix and not
    // by the full message.
    const auto list = client.get_asistencias();
    EXPECT_FALSE(list.ok);
    EXPECT_EQ(list.message.rfind("Error de conexión: ", 0), 0u);
    EXPECT_EQ(list.rows, Json::array());
    EXPECT_EQ(client.registrar_entrada(1).message.rfind("Error de conexión: ", 0), 0u);
    const auto autor = client.registrar_auto(1);
    EXPECT_EQ(autor.message.rfind("Error de conexión: ", 0), 0u);
    EXPECT_FALSE(autor.tipo);
    // The two results differ on purpose: refresh() reports that no new token came, while
    // ensure_session(true) reports that a token is still there to work with.
    EXPECT_FALSE(client.refresh());
    EXPECT_TRUE(client.ensure_session(true)) << "a failed refresh keeps the stored token";
    EXPECT_EQ(stored_token(), "t");
    EXPECT_FALSE(client.is_online());
}

TEST_F(Client, CertificateThatDoesNotVerifyIsRefused) {
    if (testing_support::running_under_wine())
        GTEST_SKIP() << "Wine's Schannel accepts a chain that ends in an untrusted root";
    server_.routes().Post("/api/ApiUsertbs/login", answer(200, R"({"token": "t"})"));
    server_.routes().Get("/api/ApiAsistencias/usuario/5", answer(200, R"({"id": 5})"));
    server_.start();
    store_session("t");
    const auto dir = testing_support::make_temp_dir("station-ca");
    // Covers two ways to lack the right CA: no extra file at all, and a file with a CA that did
    // not sign this server's certificate.
    for (const std::string& ca :
         {std::string(), testing_support::write_unrelated_ca(dir).string()}) {
        ClientOptions o = options();
        o.ca_file = ca;
        ApiClient client(o);
        const auto login = client.login("a@x.ec", "pw");
        EXPECT_FALSE(login.ok);
        EXPECT_EQ(login.message.rfind("No se pudo conectar a " + server_.base_url() + ": ", 0), 0u)
            << login.message;
        EXPECT_EQ(login.message, "No se pudo conectar a " + server_.base_url() +
                                     ": el certificado del servidor no es de confianza");
        const auto user = client.get_usuario(5);
        EXPECT_FALSE(user.ok);
        EXPECT_EQ(user.message,
                  "Error de conexión: el certificado del servidor no es de confianza");
    }
    fs::remove_all(dir);
    // An error message alone would not prove this: the request, with its password or bearer, must
    // not have been sent before the certificate was checked.
    EXPECT_TRUE(seen_.all().empty()) << "no request may reach an unverified server";
}

TEST_F(Client, ServerThatNeverAnswersTimesOut) {
    server_.routes().Get("/api/ApiAsistencias/usuario/5",
                         [this](const httplib::Request&, httplib::Response& res) {
                             // Holds the answer far longer than the client's time-out of one
                             // second, so the client has to give up by itself.
                             gate_.wait();
                             reply(res, 200, R"({"id": 5})");
                         });
    server_.start();
    store_session("t");
    ClientOptions o = options();
    o.timeout_s = 1.0;
    ApiClient client(o);
    const auto r = client.get_usuario(5);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Error de conexión: el servidor no respondió a tiempo");
    gate_.open();
}

TEST_F(Client, ServerThatAcceptsButNeverHandshakesTimesOut) {
    // A listening socket whose connections the kernel accepts and nobody ever serves.
    const auto fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(fd, testing_support::kNoSocket);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0 by the initialiser, so the kernel picks a free one, and getsockname
    // reads it back for the base URL.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening is enough for the TCP connection to succeed, since the kernel completes it into
    // the backlog. What hangs is the TLS handshake, so a limit on the TCP connect alone would not
    // end the call.
    ASSERT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

    ClientOptions o = options();
    o.base_url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    // Requests and probes have separate limits. Both are shortened here because the test calls
    // login and get_usuario as well as is_online.
    o.timeout_s = 0.5;
    o.probe_timeout_s = 0.5;
    store_session("t");
    ApiClient client(o);
    const auto login = client.login("a@x.ec", "pw");
    EXPECT_FALSE(login.ok);
    EXPECT_EQ(login.message.rfind("No se pudo conectar a " + o.base_url + ": ", 0), 0u)
        << login.message;
    EXPECT_EQ(client.get_usuario(1).message,
              "Error de conexión: el servidor no respondió a tiempo");
    EXPECT_FALSE(client.is_online());
    testing_support::close_socket(fd);
}

TEST_F(Client, BodyOverTheCapIsAConnectionError) {
    // 5002 bytes of valid JSON against a cap of 1000, so the size is the one thing that can make
    // it fail.
    const std::string big = "[" + std::string(5000, ' ') + "]";
    server_.routes().Get("/api/ApiAsistencias", answer(200, big));
    server_.routes().Get(
        "/api/ApiAsistencias/usuario/1", [big](const httplib::Request&, httplib::Response& res) {
            // Chunked: no length announced up front, so the cap must hold while reading.
            res.set_chunked_content_provider(
                "application/json", [big](size_t offset, httplib::DataSink& sink) {
                    // The offset is the number of bytes sent so far, and the provider is called
                    // again until done() ends the body. With pieces of 512 bytes the total passes
                    // the cap of 1000 on the second piece, at 1024. The text is captured by value
                    // because the provider runs after the handler has returned.
                    if (offset < big.size()) {
                        sink.write(big.data() + offset, std::min<size_t>(512, big.size() - offset));
                    } else {
                        sink.done();
                    }
                    return true;
                });
        });
    // Asked for last, after two bodies over the cap: those must not leave the client treating the
    // server as unreachable, or this request would fail without being sent.
    server_.routes().Get("/api/ApiAsistencias/usuario/2", answer(200, R"({"id": 2})"));
    server_.start();
    store_session("t");
    ClientOptions o = options();
    o.max_body_bytes = 1000;
    ApiClient client(o);

    const auto list = client.get_asistencias();
    EXPECT_FALSE(list.ok);
    EXPECT_EQ(list.message.rfind("Error de conexión: ", 0), 0u) << list.message;
    EXPECT_EQ(list.rows, Json::array());
    const auto chunked = client.get_usuario(1);
    EXPECT_FALSE(chunked.ok);
    EXPECT_EQ(chunked.message.rfind("Error de conexión: ", 0), 0u) << chunked.message;
    // A body within the cap on the same client still gets through.
    EXPECT_TRUE(client.get_usuario(2).ok);
}

// ---- Authenticated requests ----

TEST_F(Client, WithoutAStoredTokenNothingIsSent) {
    // The server runs although no request is expected: with it down, an empty record would prove
    // nothing.
    server_.start();
    ApiClient client(options());
    EXPECT_EQ(client.get_usuario(1).message, SESSION_MSG);
    EXPECT_EQ(client.registrar_entrada(1).message, SESSION_MSG);
    EXPECT_EQ(client.registrar_salida(1).message, SESSION_MSG);
    const auto a = client.registrar_auto(1);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.message, SESSION_MSG);
    const auto l = client.get_asistencias();
    EXPECT_FALSE(l.ok);
    EXPECT_EQ(l.message, SESSION_MSG);
    EXPECT_FALSE(client.refresh());
    EXPECT_FALSE(client.ensure_session(true));
    // A token made of blanks counts as no token, so it does not go out as an empty bearer.
    store_session("   ");
    EXPECT_EQ(client.get_usuario(1).message, SESSION_MSG);
    EXPECT_TRUE(seen_.all().empty());
}

TEST_F(Client, BearerOfTheStoredTokenOnEveryAuthenticatedRequest) {
    server_.routes().Get("/api/ApiAsistencias/usuario/7",
                         answer(200, R"({"id": 7, "fullname": "Ana"})"));
    server_.routes().Post("/api/ApiAsistencias/entrada/7",
                          answer(200, R"({"message": "Entrada registrada"})"));
    server_.routes().Post("/api/ApiAsistencias/salida/7",
                          answer(200, R"({"message": "Salida registrada"})"));
    server_.routes().Post("/api/ApiAsistencias/auto/7",
                          answer(200, R"({"message": "ok", "tipo": "SALIDA"})"));
    server_.routes().Get("/api/ApiAsistencias", answer(200, R"([{"ci": "1"}])"));
    server_.start();
    // The stored token has blanks and a newline around it, and the header must still read "Bearer
    // tok-7"; a newline left inside would break the header line. The session holds no other user
    // data, which shows that requests need just the token and its expiry.
    storage::save_session(Json{{"token", "  tok-7 \n"}, {"expires_at", FAR_FUTURE}});
    ApiClient client(options());

    const auto u = client.get_usuario(7);
    EXPECT_TRUE(u.ok);
    EXPECT_EQ(u.message, "OK");
    EXPECT_EQ(u.usuario, (Json{{"id", 7}, {"fullname", "Ana"}}));
    EXPECT_EQ(client.registrar_entrada(7).message, "Entrada registrada");
    EXPECT_EQ(client.registrar_salida(7).message, "Salida registrada");
    const auto a = client.registrar_auto(7);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.tipo, "SALIDA");
    const auto l = client.get_asistencias();
    EXPECT_TRUE(l.ok);
    EXPECT_EQ(l.rows, Json::parse(R"([{"ci": "1"}])"));

    const auto seen = seen_.all();
    ASSERT_EQ(seen.size(), 5u);
    for (const auto& s : seen) {
        EXPECT_EQ(s.authorization, "Bearer tok-7") << s.target;
        EXPECT_EQ(s.accept, "application/json") << s.target;
        EXPECT_EQ(s.version, "HTTP/1.1") << s.target;
    }
    EXPECT_EQ(seen_.targets(),
              (std::vector<std::string>{
                  "GET /api/ApiAsistencias/usuario/7", "POST /api/ApiAsistencias/entrada/7",
                  "POST /api/ApiAsistencias/salida/7", "POST /api/ApiAsistencias/auto/7",
                  "GET /api/ApiAsistencias?take=500"}));
}

// The server's token handling: "old" is refused with 401, refresh turns it into "new".
class RefreshingServer : public Client {
protected:
    // Adds the look-up and refresh routes and starts the server, so a test calls it once and
    // before it takes options(). The look-up accepts the bearer "new" alone; with new_token_works
    // false it refuses that one too, so a refresh cannot help.
    void serve(int refresh_status, std::string refresh_body, bool new_token_works = true) {
        server_.routes().Get(
            "/api/ApiAsistencias/usuario/5",
            [new_token_works](const httplib::Request& req, httplib::Response& res) {
                if (new_token_works && req.get_header_value("Authorization") == "Bearer new") {
                    reply(res, 200, R"({"id": 5, "fullname": "Luis"})");
                } else {
                    reply(res, 401, R"({"message": "Token expirado"})");
                }
            });
        server_.routes().Post(
            "/api/ApiUsertbs/refresh",
            [refresh_status, refresh_body](const httplib::Request&, httplib::Response& res) {
                reply(res, refresh_status, refresh_body);
            });
        server_.start();
    }
};

TEST_F(RefreshingServer, On401ARefreshedTokenRetriesOnce) {
    serve(200, R"({"token": "new", "user": {"id": 1}, "expiresInHours": 72})");
    store_session("old");
    ApiClient client(options());
    const auto r = client.get_usuario(5);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.usuario, (Json{{"id", 5}, {"fullname", "Luis"}}));
    EXPECT_EQ(stored_token(), "new");
    const auto seen = seen_.all();
    // The full path of a recovery: the look-up with "old" gets 401, the refresh goes out with
    // "old" as its bearer because it is the token being exchanged, and the look-up is sent again
    // with "new". The caller sees just the final success.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].authorization, "Bearer old");
    EXPECT_EQ(seen[1].target, "/api/ApiUsertbs/refresh");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].authorization, "Bearer old");
    EXPECT_EQ(seen[2].authorization, "Bearer new");
}

TEST_F(RefreshingServer, FailedRefreshAnswersTheSessionMessageAndKeepsTheSession) {
    serve(401, R"({"message": "Token inválido"})");
    store_session("old");
    const std::string before = file_bytes(config::SESSION_FILE);
    ApiClient client(options());
    const auto r = client.get_usuario(5);
    EXPECT_FALSE(r.ok);
    // The caller gets the client's own session message and not the server's "Token expirado" or
    // "Token inválido". Without a new token there is no point in a retry, hence the two requests
    // below.
    EXPECT_EQ(r.message, SESSION_MSG);
    EXPECT_FALSE(r.usuario);
    EXPECT_EQ(file_bytes(config::SESSION_FILE), before);
    EXPECT_EQ(seen_.targets(), (std::vector<std::string>{"GET /api/ApiAsistencias/usuario/5",
                                                         "POST /api/ApiUsertbs/refresh"}));
}

TEST_F(RefreshingServer, RefreshAnswersThatStoreNothing) {
    // Covers an error status, a missing, empty or blank token, bodies that are not a JSON object,
    // and a good token beside malformed fields. The last two rows show that the whole answer is
    // checked before anything is saved.
    const std::vector<std::pair<int, std::string>> answers = {
        {500, "<html>error</html>"},
        {200, R"({"user": {"id": 1}})"},
        {200, R"({"token": ""})"},
        {200, R"({"token": "  "})"},
        {200, R"(["new"])"},
        {200, "new"},
        {200, R"({"token": "new", "user": "x"})"},
        {200, R"({"token": "new", "expiresInHours": "x"})"},
    };
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(answers[i].second);
        // The answers share one path, so each case gets its own server. Both the address and the
        // CA file in the options must then come from that server and not from the fixture's.
        HttpsServer s;
        s.routes().Post("/api/ApiUsertbs/refresh", answer(answers[i].first, answers[i].second));
        s.start();
        ClientOptions o = options();
        o.base_url = s.base_url();
        o.ca_file = s.ca_file().string();
        store_session("old");
        const std::string before = file_bytes(config::SESSION_FILE);
        ApiClient client(o);
        EXPECT_FALSE(client.refresh());
        EXPECT_EQ(file_bytes(config::SESSION_FILE), before);
        // Forces a second refresh that fails in the same way; the result is still true because the
        // old token was left in place.
        EXPECT_TRUE(client.ensure_session(true));
    }
}

TEST_F(RefreshingServer, A401AfterTheRetryIsNotRetriedAgain) {
    // The refresh succeeds and stores "newer", but the look-up goes on refusing. Two look-ups and
    // one refresh are then the proof that the client stops after a single retry instead of
    // looping.
    serve(200, R"({"token": "newer"})", /*new_token_works=*/false);
    store_session("old");
    ApiClient client(options());
    const auto r = client.get_usuario(5);
    EXPECT_EQ(r.message, SESSION_MSG);
    EXPECT_EQ(stored_token(), "newer") << "a 401 never clears the stored session";
    EXPECT_EQ(seen_.count("/api/ApiAsistencias/usuario/5"), 2u);
    EXPECT_EQ(seen_.count("/api/ApiUsertbs/refresh"), 1u);
}

TEST_F(RefreshingServer, DueOrUnreadableExpiryRefreshesBeforeTheRequest) {
    serve(200, R"({"token": "new"})");
    // A date in the past, a text that is no date and an empty string are all treated as due, so a
    // damaged expiry costs one refresh and does not block the request.
    for (const std::string expires_at : {"2001-01-01T00:00:00+00:00", "nunca", ""}) {
        SCOPED_TRACE(expires_at);
        store_session("old", expires_at);
        ApiClient client(options());
        EXPECT_TRUE(client.get_usuario(5).ok);
        // The record grows over the three rounds, so just its last two entries belong to this one:
        // first the refresh, then the look-up that already uses the new token.
        const auto targets = seen_.targets();
        ASSERT_GE(targets.size(), 2u);
        EXPECT_EQ(targets[targets.size() - 2], "POST /api/ApiUsertbs/refresh");
        EXPECT_EQ(targets.back(), "GET /api/ApiAsistencias/usuario/5");
        EXPECT_EQ(seen_.all().back().authorization, "Bearer new");
    }
}

TEST_F(RefreshingServer, EnsureSession) {
    serve(200, R"({"token": "new"})");
    ApiClient client(options());
    // With nothing stored the answer is false, and no refresh is tried: the count of 0 below
    // covers this call too.
    EXPECT_FALSE(client.ensure_session());
    store_session("old");
    EXPECT_TRUE(client.ensure_session());
    EXPECT_EQ(seen_.count("/api/ApiUsertbs/refresh"), 0u)
        << "no refresh while more than a day is left";
    // Passing true forces the refresh even though the stored expiry is far away.
    EXPECT_TRUE(client.ensure_session(true));
    EXPECT_EQ(stored_token(), "new");
}

TEST_F(Client, LookUpAnswers) {
    server_.routes().Get("/api/ApiAsistencias/usuario/1", answer(200, ""));
    server_.routes().Get("/api/ApiAsistencias/usuario/2", answer(200, R"([{"id": 2}])"));
    server_.routes().Get("/api/ApiAsistencias/usuario/3",
                         answer(404, R"({"message": "No existe el usuario"})"));
    server_.routes().Get("/api/ApiAsistencias/usuario/4", answer(404, "Not Found", "text/plain"));
    server_.routes().Get("/api/ApiAsistencias/usuario/6",
                         answer(500, "<html>boom</html>", "text/html"));
    server_.routes().Get("/api/ApiAsistencias/usuario/7", answer(200, "no es json", "text/plain"));
    server_.routes().Get("/api/ApiAsistencias/usuario/8",
                         [](const httplib::Request&, httplib::Response& res) {
                             res.set_redirect("/api/ApiAsistencias/usuario/9");
                         });
    server_.routes().Get("/api/ApiAsistencias/usuario/9", answer(200, R"({"id": 9})"));
    server_.start();
    store_session("t");
    ApiClient client(options());
    struct Case {
        std::int64_t id;
        bool ok;
        const char* message;
    };
    // A status below 400 counts as ok even when the body holds no user: empty, an array, plain
    // text or a redirect. Callers must therefore check usuario as well as ok. An error without a
    // readable message reads "Usuario no encontrado", also for a 500.
    for (const Case& c : std::vector<Case>{{1, true, "OK"},
                                           {2, true, "OK"},
                                           {3, false, "No existe el usuario"},
                                           {4, false, "Usuario no encontrado"},
                                           {6, false, "Usuario no encontrado"},
                                           {7, true, "OK"},
                                           {8, true, "OK"}}) {
        SCOPED_TRACE(c.id);
        const auto r = client.get_usuario(c.id);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.message, c.message);
        EXPECT_FALSE(r.usuario);
    }
    EXPECT_EQ(seen_.count("/api/ApiAsistencias/usuario/9"), 0u) << "redirects are not followed";
}

TEST_F(Client, LookUpByCedulaIsOnePathSegment) {
    server_.routes().Get(R"(/api/ApiAsistencias/cedula/(.+))", answer(200, R"({"id": 3})"));
    server_.routes().Get(R"(/api/ApiAsistencias/usuario/(\d+))", answer(200, R"({"id": 0})"));
    server_.start();
    store_session("t");
    ApiClient client(options());
    // The text is trimmed and then encoded as a single segment: the slash becomes %2F, so it
    // cannot add a level to the path, and "ñ" goes out as its two UTF-8 bytes, %C3%B1.
    EXPECT_EQ(client.get_usuario(std::nullopt, " 12/34 5ñ ").usuario, (Json{{"id", 3}}));
    // An empty cedula counts as none, and the look-up falls back to the id. With neither given, as
    // in the next call, the id sent is 0.
    EXPECT_TRUE(client.get_usuario(8, "").ok);
    EXPECT_TRUE(client.get_usuario(std::nullopt).ok);
    EXPECT_TRUE(client.get_usuario(9, std::nullopt).ok);
    EXPECT_EQ(
        seen_.targets(),
        (std::vector<std::string>{
            "GET /api/ApiAsistencias/cedula/12%2F34%205%C3%B1", "GET /api/ApiAsistencias/usuario/8",
            "GET /api/ApiAsistencias/usuario/0", "GET /api/ApiAsistencias/usuario/9"}));
}

// A base URL is used as it is written: libcurl resolves no dot steps in a request path.
TEST_F(Client, RequestPathsAreSentAsBuilt) {
    // No route exists for this path, so the login fails and its result is ignored. The target is
    // recorded before routing, which is all the test needs.
    server_.start();
    ClientOptions o = options();
    o.base_url = server_.base_url() + "/estacion/../";
    ApiClient client(o);
    client.login("a@b.ec", "x");
    EXPECT_EQ(seen_.targets(),
              (std::vector<std::string>{"POST /estacion/../api/ApiUsertbs/login"}));
}

TEST_F(Client, RegistrationAnswers) {
    server_.routes().Post("/api/ApiAsistencias/entrada/1",
                          answer(409, R"({"message": "Ya tiene una entrada abierta"})"));
    server_.routes().Post("/api/ApiAsistencias/entrada/2", answer(204, ""));
    server_.routes().Post("/api/ApiAsistencias/entrada/3",
                          answer(500, "<html>boom</html>", "text/html"));
    server_.routes().Post("/api/ApiAsistencias/entrada/4", answer(201, "creado", "text/plain"));
    server_.routes().Post("/api/ApiAsistencias/salida/1", answer(400, R"({"message": 0})"));
    server_.routes().Post("/api/ApiAsistencias/salida/2",
                          answer(200, R"({"message": "Salida registrada"})"));
    server_.routes().Post(
        "/api/ApiAsistencias/salida/3",
        [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/elsewhere"); });
    server_.routes().Post("/api/ApiAsistencias/auto/1",
                          answer(200, R"({"message": "Salida", "tipo": "SALIDA"})"));
    server_.routes().Post("/api/ApiAsistencias/auto/2",
                          answer(400, R"({"message": "No permitido", "tipo": "ENTRADA"})"));
    server_.routes().Post("/api/ApiAsistencias/auto/3", answer(200, "hecho", "text/plain"));
    server_.routes().Post("/api/ApiAsistencias/auto/4", answer(200, R"(["tipo"])"));
    server_.start();
    store_session("t");
    ApiClient client(options());

    // The expected message is the body's "message" when that is a non-empty text, and otherwise
    // the reason phrase of the status line. So {"message": 0} with status 400 gives "Bad Request",
    // and an empty 204 gives "No Content".
    auto check = [](const api::OpResult& r, bool ok, const char* message) {
        EXPECT_EQ(r.ok, ok);
        EXPECT_EQ(r.message, message);
    };
    check(client.registrar_entrada(1), false, "Ya tiene una entrada abierta");
    check(client.registrar_entrada(2), true, "No Content");
    check(client.registrar_entrada(3), false, "Internal Server Error");
    check(client.registrar_entrada(4), true, "Created");
    check(client.registrar_salida(1), false, "Bad Request");
    check(client.registrar_salida(2), true, "Salida registrada");
    // A redirect is a failure here, while the look-up by id treats one as ok: a registration that
    // was merely redirected has not been recorded, so it must not look like a success.
    check(client.registrar_salida(3), false, "Found");

    const auto a1 = client.registrar_auto(1);
    EXPECT_TRUE(a1.ok);
    EXPECT_EQ(a1.message, "Salida");
    EXPECT_EQ(a1.tipo, "SALIDA");
    // tipo is passed on even when the registration was refused, so its presence does not mean
    // success; ok has to be checked.
    const auto a2 = client.registrar_auto(2);
    EXPECT_FALSE(a2.ok);
    EXPECT_EQ(a2.message, "No permitido");
    EXPECT_EQ(a2.tipo, "ENTRADA");
    // The reverse case: a success whose body is plain text or an array carries no tipo, so callers
    // must allow for its absence.
    const auto a3 = client.registrar_auto(3);
    EXPECT_TRUE(a3.ok);
    EXPECT_EQ(a3.message, "OK");
    EXPECT_FALSE(a3.tipo);
    const auto a4 = client.registrar_auto(4);
    EXPECT_TRUE(a4.ok);
    EXPECT_FALSE(a4.tipo);

    for (const auto& s : seen_.all()) {
        EXPECT_EQ(s.method, "POST");
        EXPECT_EQ(s.content_length, "0") << "registrations carry no body";
        EXPECT_EQ(s.content_type, "") << "an empty body has no content type";
    }
    EXPECT_EQ(seen_.count("/elsewhere"), 0u);
}

TEST_F(Client, ListAnswers) {
    server_.routes().Get(
        "/api/ApiAsistencias", [](const httplib::Request& req, httplib::Response& res) {
            // One route gives all the answers and chooses by the search text. A text it does not
            // know, such as "filas", falls through to the list at the end.
            const std::string b = req.get_param_value("busqueda");
            if (b == "objeto") return reply(res, 200, R"({"items": []})");
            if (b == "vacio") return reply(res, 200, "[]");
            if (b == "html") return reply(res, 500, "<html>boom</html>", "text/html");
            if (b == "mensaje") return reply(res, 403, R"({"message": "Sin permiso"})");
            if (b == "texto") return reply(res, 200, "hola", "text/plain");
            reply(res, 200, R"([{"fullname": "Ana", "estado": "COMPLETO", "extra": [1]}, 5])");
        });
    server_.start();
    store_session("t");
    ApiClient client(options());
    struct Case {
        const char* busqueda;
        bool ok;
        const char* message;
        Json rows;
    };
    // Unlike the look-up, a 200 whose body is not an array is a failure here. Failed results still
    // hold an empty array, so callers can iterate over rows without a check. The entries
    // themselves are not examined: the bare 5 in the last row comes through unchanged.
    const std::vector<Case> cases = {
        {"objeto", false, "Respuesta inválida del servidor", Json::array()},
        {"vacio", true, "OK", Json::array()},
        {"html", false, "Error HTTP 500", Json::array()},
        {"mensaje", false, "Sin permiso", Json::array()},
        {"texto", false, "Respuesta inválida del servidor", Json::array()},
        {"filas", true, "OK",
         Json::parse(R"([{"fullname": "Ana", "estado": "COMPLETO", "extra": [1]}, 5])")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.busqueda);
        const auto r = client.get_asistencias(c.busqueda);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.rows, c.rows);
    }
}

TEST_F(Client, ListQueryKeysInOrderFormEncoded) {
    server_.routes().Get("/api/ApiAsistencias", answer(200, "[]"));
    server_.start();
    store_session("t");
    ApiClient client(options());
    // The query keeps its own fixed order of take, busqueda, fechaDesde, fechaHasta and estado,
    // although take is the last argument. The texts are trimmed before they are encoded.
    client.get_asistencias("  José Pérez ", "2024-03-01T00:00:00", "2024-03-31T23:59:59",
                           " EN_INSTALACIONES ", 500);
    // Empty strings are left out just like absent values, so an empty search box does not send
    // "busqueda=". In the next call, which passes no take, the default of 500 appears.
    client.get_asistencias("", "", std::nullopt, "", 20);
    client.get_asistencias(std::nullopt, std::nullopt, "2024-01-01T08:00:00", std::nullopt);
    client.get_asistencias("a+b&c");
    EXPECT_EQ(seen_.targets(),
              (std::vector<std::string>{
                  "GET "
                  "/api/"
                  "ApiAsistencias?take=500&busqueda=Jos%C3%A9+P%C3%A9rez&fechaDesde=2024-03-01T00%"
                  "3A00%3A00"
                  "&fechaHasta=2024-03-31T23%3A59%3A59&estado=EN_INSTALACIONES",
                  "GET /api/ApiAsistencias?take=20",
                  "GET /api/ApiAsistencias?take=500&fechaHasta=2024-01-01T08%3A00%3A00",
                  "GET /api/ApiAsistencias?take=500&busqueda=a%2Bb%26c"}));
}

// ---- Reachability ----

TEST_F(Client, ReachabilityProbes) {
    std::atomic<int> first_status{404};
    std::atomic<bool> first_hangs{false};
    // The two routes tell the probes apart: the first one asks for the base with a trailing slash,
    // "/p/", and the second one for "/p" without it.
    server_.routes().Get("/p/", [&](const httplib::Request&, httplib::Response& res) {
        if (first_hangs) gate_.wait();
        reply(res, first_status, "");
    });
    server_.routes().Get(
        "/p", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/target"); });
    server_.routes().Get("/target", answer(503, "<html></html>", "text/html"));
    server_.start();
    store_session("t");
    ClientOptions o = options();
    o.base_url = server_.base_url() + "/p/";
    ApiClient client(o);

    // A first probe counts as online by its status: 404 and 499 pass, since a server that refuses
    // the page is still there, and 503 does not.
    first_status = 404;
    EXPECT_TRUE(client.is_online());
    EXPECT_EQ(seen_.targets(), std::vector<std::string>{"GET /p/"});
    EXPECT_FALSE(seen_.all()[0].has_authorization) << "the probe never authenticates";

    first_status = 503;
    EXPECT_FALSE(client.is_online());
    EXPECT_EQ(seen_.count("/p"), 0u) << "an answered first probe needs no second";

    first_status = 499;
    EXPECT_TRUE(client.is_online());
    EXPECT_EQ(seen_.count("/p"), 0u);

    // A first probe that times out: the second one, on a connection of its own, follows
    // the redirect to an answer of 503, and any answer counts. The time-out is short,
    // yet long enough for the second probe's TLS handshake on a busy machine.
    o.probe_timeout_s = 3.0;
    // A client of its own, because the options are taken over at construction; the checks above
    // ran with the default time-out.
    ApiClient short_probe(o);
    first_hangs = true;
    EXPECT_TRUE(short_probe.is_online());
    EXPECT_EQ(seen_.count("/p"), 1u);
    EXPECT_EQ(seen_.count("/target"), 1u) << "the second probe follows redirects";
    // Releases the first probe's handler. It has to stay closed until is_online() has returned, or
    // the first probe would be answered and the second would not be needed.
    gate_.open();
}

// ---- Threads and closing ----

TEST_F(RefreshingServer, ManyThreadsShareOneClient) {
    serve(200, R"({"token": "new"})");
    store_session("old");
    ApiClient client(options());
    constexpr int THREADS = 6;
    constexpr int CALLS = 15;
    std::atomic<int> ok{0};
    // Guards the one message that is kept, so that a failure in any of the 90 calls can be shown
    // after the threads have ended.
    std::mutex failure_mutex;
    std::string first_failure;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < CALLS; ++i) {
                const auto r = client.get_usuario(5);
                if (r.ok) {
                    ok.fetch_add(1);
                } else {
                    std::lock_guard lock(failure_mutex);
                    if (first_failure.empty()) first_failure = r.message;
                }
                // Mixes probes with requests on the same client. No route serves the base path, so
                // the probe gets 404, which still counts as online and does not push the client
                // into its offline state.
                client.is_online();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), THREADS * CALLS) << first_failure;
    EXPECT_EQ(stored_token(), "new");
    // Requests that met 401 refreshed; every later one went out with the new token.
    EXPECT_LE(seen_.count("/api/ApiUsertbs/refresh"), static_cast<std::size_t>(THREADS));
}

TEST_F(Client, NoRequestAfterClose) {
    server_.routes().Get("/api/ApiAsistencias/usuario/1", answer(200, R"({"id": 1})"));
    server_.start();
    store_session("t");
    ApiClient client(options());
    EXPECT_TRUE(client.get_usuario(1).ok);
    client.close();
    // A closed client gives an ordinary connection failure instead of throwing, so a worker that
    // outlasts the closing gets a result it can handle. The single recorded request is the one
    // from before close().
    const auto r = client.get_usuario(1);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message.rfind("Error de conexión: ", 0), 0u);
    EXPECT_FALSE(client.is_online());
    EXPECT_EQ(seen_.all().size(), 1u);
    // A second close must do no harm, for callers that close on more than one path.
    client.close();
}

}  // namespace

// ---- What the client knows about reaching the server ----

TEST_F(Client, ProbeOfAHandshakeNobodyAnswersEndsOnItsConnectTimeOut) {
    // Connections the kernel accepts and nobody serves: the TLS handshake never ends.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

    ClientOptions o = options();
    o.base_url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    o.probe_timeout_s = 20.0;
    // The total limit is 20 seconds and the connect limit 0.3, so two attempts take about 0.6
    // seconds. The bound of 10 seconds below leaves room for a slow machine and is still under the
    // total limit, so it tells the two apart.
    o.probe_connect_timeout_s = 0.3;
    ApiClient client(o);
    // A new client has not asked yet and so does not claim to be offline; otherwise its first
    // requests would be refused without being tried.
    EXPECT_FALSE(client.known_offline());
    const auto t = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.is_online());
    // Both attempts end on the connection phase's time-out, not on the total one.
    EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(10));
    EXPECT_TRUE(client.known_offline());
    ::close(fd);
}

TEST_F(Client, KnownOfflineRequestsFailAtOnceUntilAProbeFindsTheServer) {
    // Atomic because the test thread changes it while handler threads read it.
    std::atomic<int> probe_status{503};
    server_.routes().Get("/", [&probe_status](const httplib::Request&, httplib::Response& res) {
        reply(res, probe_status.load(), "{}");
    });
    server_.routes().Get("/api/ApiAsistencias", answer(200, "[]"));
    server_.routes().Get("/api/ApiAsistencias/usuario/3", answer(200, R"({"id": 3})"));
    server_.start();
    // Due for a refresh: a known-offline client must not send that either.
    store_session("t", "2000-01-01T00:00:00+00:00");
    ApiClient client(options());

    EXPECT_FALSE(client.is_online());
    ASSERT_TRUE(client.known_offline());
    const auto list = client.get_asistencias();
    EXPECT_FALSE(list.ok);
    EXPECT_EQ(list.message, "Error de conexión: no hay conexión con el servidor");
    const auto user = client.get_usuario(3);
    EXPECT_FALSE(user.ok);
    EXPECT_TRUE(user.unreachable);
    // The one request on record is the probe: the list, the look-up and the refresh that was due
    // have all been held back.
    EXPECT_EQ(seen_.targets(), std::vector<std::string>({"GET /"}));

    probe_status = 200;
    EXPECT_TRUE(client.is_online());
    EXPECT_FALSE(client.known_offline());
    // The refresh is still due and is sent now, but no route serves it and it fails. The look-up
    // goes out with the stored token all the same and succeeds.
    const auto found = client.get_usuario(3);
    EXPECT_TRUE(found.ok) << found.message;
    EXPECT_FALSE(found.unreachable);
}

TEST_F(Client, AnswerOfAnyStatusIsNotUnreachable) {
    // A 502 fails the look-up, yet some server did answer, so neither the result nor the client
    // says unreachable. A caller can use that flag to tell a refusal from a lost connection.
    server_.routes().Get("/api/ApiAsistencias/usuario/4", answer(502, "<html>Bad gateway</html>"));
    server_.start();
    store_session("t");
    ApiClient client(options());
    const auto r = client.get_usuario(4);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.unreachable);
    EXPECT_EQ(r.message, "Usuario no encontrado");
    EXPECT_FALSE(client.known_offline());
}

TEST_F(Client, ARequestUnansweredByTheNetworkMakesTheServerKnownUnreachable) {
    store_session("t");
    ClientOptions o = options();
    o.base_url = "https://127.0.0.1:" + std::to_string(closed_port());
    ApiClient client(o);
    // No probe has run before this: the failed request alone is enough to switch the client to
    // known offline.
    const auto r = client.get_usuario(1);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.unreachable);
    EXPECT_EQ(r.message.rfind("Error de conexión: ", 0), 0u) << r.message;
    EXPECT_TRUE(client.known_offline());
}

TEST_F(Client, AReadUnderWayEndsWhenAProbeFindsTheServerGone) {
    std::atomic<int> probe_status{200};
    std::atomic<bool> handler_entered{false};
    std::atomic<bool> handler_done{false};
    server_.routes().Get("/", [&probe_status](const httplib::Request&, httplib::Response& res) {
        reply(res, probe_status.load(), "{}");
    });
    server_.routes().Get("/api/ApiAsistencias",
                         [&](const httplib::Request&, httplib::Response& res) {
                             // Tells the test that the read has reached the server, so the probe
                             // that follows meets a request under way and not one still to be
                             // sent.
                             handler_entered = true;
                             gate_.wait();
                             handler_done = true;
                             reply(res, 200, "[]");
                         });
    server_.start();
    store_session("t");
    ApiClient client(options());
    ASSERT_TRUE(client.is_online());

    std::promise<api::ListResult> result;
    // The read runs on its own thread because it blocks; the promise lets the test wait for its
    // result with a limit, which a plain join would not allow.
    std::thread reader([&] { result.set_value(client.get_asistencias()); });
    while (!handler_entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    probe_status = 503;
    EXPECT_FALSE(client.is_online());
    auto answered = result.get_future();
    // The limit is shorter than the 30 seconds after which the gate gives way by itself, so a read
    // that merely waited for the handler would fail here instead of passing late.
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto list = answered.get();
    EXPECT_FALSE(handler_done.load()) << "the read waited for the server's answer";
    EXPECT_FALSE(list.ok);
    EXPECT_EQ(list.message, "Error de conexión: no hay conexión con el servidor");
    // Lets the handler finish now that handler_done has been checked; opening earlier would make
    // that check meaningless.
    gate_.open();
    reader.join();
}

TEST_F(Client, AProbeThatEndsLateDoesNotUndoANewerOne) {
    std::atomic<int> probes{0};
    server_.routes().Get("/", [&](const httplib::Request&, httplib::Response& res) {
        // The first probe waits out an outage that ends meanwhile; later ones are answered.
        if (probes++ == 0) {
            gate_.wait();
            reply(res, 503, "{}");
        } else {
            reply(res, 200, "{}");
        }
    });
    server_.start();
    ApiClient client(options());
    std::promise<bool> late;
    // Starts first and ends last. The loop below waits until this probe has reached the server, so
    // the one made by the test thread is certain to be the newer.
    std::thread slow([&] { late.set_value(client.is_online()); });
    while (probes.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(client.is_online());
    gate_.open();
    // The late probe still reports its own outcome to its caller, false for the 503. What it must
    // not do is overwrite the shared state, which the newer probe has already set to reachable.
    EXPECT_FALSE(late.get_future().get());
    slow.join();
    EXPECT_FALSE(client.known_offline());
}
