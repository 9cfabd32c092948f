// AsistenciaService against a real HTTPS server on 127.0.0.1 (or a port where nothing
// listens), with the offline store and the session in a temporary data directory.
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/client.h"
#include "common/https_server.h"
#include "common/sockets.h"
#include "common/temp_data_dir.h"
#include "config.h"
#include "services/asistencia.h"
#include "storage/storage.h"

namespace fs = std::filesystem;
using services::AsistenciaService;
using support::Json;
using testing_support::HttpsServer;

namespace {

// Expected word for word by the five offline look-ups that have neither a matching cédula nor a
// positive id to build a record from.
constexpr const char* kSinCache =
    "Sin internet. Usuario no está en caché. Escanea el QR o conéctate.";

// A port on 127.0.0.1 that is bound but never listened on: connections are refused for
// as long as the socket lives, and no other program can take the port meanwhile.
class RefusingPort {
public:
    // The zero-initialised address leaves the port at 0, so bind picks a free one. There is no
    // call to listen: that is what makes a connection attempt fail at once with a refusal instead
    // of waiting for a timeout.
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // The chosen port is known only after bind, so it is read back from the socket. len goes
        // in as the size of the buffer and comes out as the size written.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    // Closing the socket gives the port back to the system, so this object has to outlive the
    // clients that were given its base_url.
    ~RefusingPort() { testing_support::close_socket(fd_); }
    // The scheme is https although no TLS is ever spoken here: the connection already fails at the
    // TCP level.
    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

private:
    testing_support::socket_t fd_ = testing_support::kNoSocket;
    int port_ = 0;
};

// The attendance server as far as the service sees it. Registrations are answered by
// `decide`, which the tests replace; every request is counted by its target.
class FakeServer {
public:
    using Decision = std::function<std::pair<int, Json>(const std::string& kind, std::int64_t id)>;

    // The routes are installed before start(), so no request can arrive while the table is still
    // being filled. The handlers capture this, which ties them to the address and lifetime of this
    // object.
    FakeServer() {
        auto& r = server_.routes();
        // Runs ahead of routing, so requests that match no route are counted too. Returning
        // Unhandled hands the request on to the normal routes. The key is the method and path, for
        // example "GET /" or "POST /api/ApiAsistencias/entrada/7".
        r.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard lock(mutex_);
            ++hits_[req.method + " " + req.path];
            order_.push_back(req.method + " " + req.path);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // The target of the client's connectivity probe. It stays up whatever decide() or
        // break_registrations() set, so a test can have a positive probe followed by a failing
        // registration.
        r.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("ok", "text/plain");
        });
        // Renewing the session is refused every time, so a 401 given to a registration cannot be
        // cured by a new token.
        r.Post("/api/ApiUsertbs/refresh",
               [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
        // The captured digits are used as a string key, the same form that add_user makes with
        // std::to_string: user 5 is found under "5".
        r.Get(R"(/api/ApiAsistencias/usuario/(-?\d+))",
              [this](const httplib::Request& req, httplib::Response& res) {
                  answer_user(res, users_by_id_, req.matches[1]);
              });
        r.Get(R"(/api/ApiAsistencias/cedula/(.*))",
              [this](const httplib::Request& req, httplib::Response& res) {
                  answer_user(res, users_by_ci_, req.matches[1]);
              });
        // Group 1 is the kind in lower case and group 2 the user id. The two are handed to the
        // decision, so one function can answer all three kinds.
        r.Post(R"(/api/ApiAsistencias/(entrada|salida|auto)/(-?\d+))",
               [this](const httplib::Request& req, httplib::Response& res) {
                   // The decision is copied under the lock and called after the lock is released.
                   // A decision may therefore sleep or take a lock of its own without blocking
                   // other requests, the counters or a call to decide().
                   Decision d;
                   {
                       std::lock_guard lock(mutex_);
                       d = decide_;
                       // The provider reports failure on its first call, after a length of 100
                       // bytes has been announced. The client sees a broken response, not an HTTP
                       // error, and the decision is not consulted.
                       if (break_registrations_) {
                           // Headers promise a body that never comes: the connection drops.
                           res.set_content_provider(
                               100, "application/json",
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
                           return;
                       }
                   }
                   const auto [status, body] = d(req.matches[1], std::stoll(req.matches[2]));
                   res.status = status;
                   // A null Json means an answer with a status and no body, as the test of the 401
                   // answers uses it.
                   if (!body.is_null()) res.set_content(body.dump(), "application/json");
               });
        server_.start();
    }

    // Files the record under both keys, so that the look-ups by id and by cédula give the same
    // person. The record must carry an integer id and a string ci; adding the same id again
    // replaces the earlier record under that id.
    void add_user(const Json& user) {
        std::lock_guard lock(mutex_);
        users_by_id_[std::to_string(user["id"].get<int>())] = user;
        users_by_ci_[user["ci"].get<std::string>()] = user;
    }
    // May be called while the server runs. It applies to registrations that arrive afterwards; a
    // request already being answered keeps the copy it took.
    void decide(Decision d) {
        std::lock_guard lock(mutex_);
        decide_ = std::move(d);
    }
    void break_registrations() {
        std::lock_guard lock(mutex_);
        break_registrations_ = true;
    }
    // The target is written as the pre-routing handler stores it, method, space, path. One that
    // was never requested gives 0.
    std::size_t hits(const std::string& target) const {
        std::lock_guard lock(mutex_);
        const auto it = hits_.find(target);
        return it == hits_.end() ? 0 : it->second;
    }
    // Lists registrations in order of arrival, cut down to kind and id: the prefix is 25
    // characters long, so "POST /api/ApiAsistencias/entrada/7" becomes "entrada/7". Arrivals are
    // logged before they are answered, so refused and broken ones are listed as well. Look-ups are
    // GET requests and the refresh has another path, so neither appears.
    std::vector<std::string> registrations() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& t : order_) {
            if (t.starts_with("POST /api/ApiAsistencias/")) out.push_back(t.substr(25));
        }
        return out;
    }
    // The client gets the test server's own CA file, since a certificate made for a local test
    // server is not signed by an authority the system knows.
    api::ClientOptions options() const {
        api::ClientOptions o;
        o.base_url = server_.base_url();
        o.ca_file = server_.ca_file().string();
        return o;
    }

private:
    // Takes the lock itself, so callers must not hold the mutex, which is not recursive. A missing
    // key gives a 404 with a message in the body; the look-up tests expect that message to reach
    // the caller unchanged.
    void answer_user(httplib::Response& res, const std::map<std::string, Json>& users,
                     const std::string& key) {
        std::lock_guard lock(mutex_);
        const auto it = users.find(key);
        if (it == users.end()) {
            res.status = 404;
            res.set_content(R"({"message": "No existe el usuario"})", "application/json");
            return;
        }
        res.set_content(it->second.dump(), "application/json");
    }

    // Guards the counters, the users, the flag and the decision, which the server's threads and
    // the test's thread both use. It is mutable because hits() and registrations() are const and
    // still lock it.
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t> hits_;
    std::vector<std::string> order_;
    std::map<std::string, Json> users_by_id_;
    std::map<std::string, Json> users_by_ci_;
    bool break_registrations_ = false;
    // Until a test replaces it, every registration is accepted with a message that names its kind,
    // such as "entrada registrada". There is no tipo in the body, not even for auto.
    Decision decide_ = [](const std::string& kind, std::int64_t) {
        return std::pair<int, Json>{200, Json{{"message", kind + " registrada"}}};
    };
    // Declared last so that it is destroyed first: the handlers running in it use the mutex, the
    // maps and the decision above, which must still exist then.
    HttpsServer server_;
};

// A complete user record as the server would send it. The accented names make the comparisons
// cover UTF-8 text on its way through HTTP, the store and back. abierta sets the open-entry flag
// alone; ultimaEntrada stays null even when it is true.
Json server_user(int id, const std::string& ci, bool abierta = false) {
    return Json{{"id", id},
                {"fullname", "María José"},
                {"surnames", "Núñez"},
                {"ci", ci},
                {"email", "mj@x.ec"},
                {"typess", 1},
                {"specialty", "Enfermería"},
                {"verifyuser", true},
                {"entradaAbierta", abierta},
                {"ultimaEntrada", nullptr}};
}

// rlimits are POSIX: the tests of a full disk run on Linux.
#ifndef _WIN32
// While it lives, no file of this process may grow past `bytes`: every write that would
// fails (as on a full disk), even for root.
class FileSizeLimit {
public:
    // Lowers the soft limit and leaves the hard one alone, because an unprivileged process could
    // not raise a lowered hard limit again. The limit belongs to the whole process, so it also
    // holds for writes made on other threads.
    explicit FileSizeLimit(std::size_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // By default SIGXFSZ ends the process at the first write past the limit. Ignored, it lets
        // the write return an error, which is what the code under test has to handle. This comes
        // before the limit is lowered, so there is no moment with a low limit and a deadly signal.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit low = old_;
        low.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
    }
    // Undone in the reverse order: the limit goes up first and the signal gets its handler back
    // afterwards, so a write on another thread cannot be killed in between.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    // A copy would restore the limit a second time, possibly in the middle of another object's
    // lifetime.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit old_ {};
    void (*old_handler_)(int) = nullptr;
};

#endif

// Each test starts with a fresh data directory, a signed-in session and no offline store. Tests
// rely on that last point when they check that the store file does not exist.
class ServiceTest : public testing_support::TempDataDir {
protected:
    void SetUp() override {
        TempDataDir::SetUp();
        // The session is written after the base SetUp has prepared the temporary directory. The
        // expiry lies far ahead so that the token counts as valid; tests that need a signed-out
        // station clear the session themselves.
        storage::save_session(Json{{"token", "tok"},
                                   {"user_id", 1},
                                   {"fullname", "Operadora"},
                                   {"email", ""},
                                   {"rol", ""},
                                   {"expires_at", "2099-01-01T00:00:00+00:00"}});
    }
    fs::path store_path() const { return config::DATA_DIR / "asistencia_offline.json"; }
    std::string store_bytes() const {
        return support::read_text_file(store_path()).value_or("<none>");
    }

    // The probe timeout is just an upper bound: a refused connection returns long before 3 seconds
    // have passed.
    api::ClientOptions offline_options() const {
        api::ClientOptions o;
        o.base_url = refusing_.base_url();
        o.probe_timeout_s = 3;
        return o;
    }

    // A member of the fixture, so the port stays reserved for the whole test and outlives the
    // clients and services local to the test body.
    RefusingPort refusing_;
};

// ---- Server reachable: its answer is final ----

TEST_F(ServiceTest, OnlineLookupReturnsTheServerRecordAndCachesIt) {
    FakeServer server;
    server.add_user(server_user(5, "0911"));
    api::ApiClient client(server.options());
    AsistenciaService svc(client);

    const auto by_id = svc.get_usuario(5);
    EXPECT_TRUE(by_id.ok);
    EXPECT_EQ(by_id.message, "OK");
    EXPECT_FALSE(by_id.offline);
    EXPECT_EQ(by_id.usuario.value(), server_user(5, "0911"));
    // The service is not asked here but the store directly, which shows that the online answer was
    // written to disk on the way.
    EXPECT_EQ(storage::get_usuario_by_id(5).value()["specialty"], "Enfermería");

    // With no id the service must use the cédula route. The hit count proves that the answer came
    // from the server and not from the copy cached by the look-up just before.
    const auto by_ci = svc.get_usuario(std::nullopt, "0911");
    EXPECT_TRUE(by_ci.ok);
    EXPECT_EQ(server.hits("GET /api/ApiAsistencias/cedula/0911"), 1u);
    EXPECT_EQ(storage::get_usuario_by_ci("0911").value()["id"], 5);
}

// The fake server knows no users, so both look-ups end in a 404. The cached copy of user 6 must
// not be used to soften that: a refusal is an answer, and offline stays false.
TEST_F(ServiceTest, OnlineLookupRefusedIsFinalAndCachesNothing) {
    FakeServer server;
    api::ApiClient client(server.options());
    AsistenciaService svc(client);
    storage::cache_usuario(server_user(6, "0622"));  // known offline, but the server decides

    const auto r = svc.get_usuario(6);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "No existe el usuario");
    EXPECT_FALSE(r.usuario.has_value());
    EXPECT_FALSE(r.offline);
    const auto by_ci = svc.get_usuario(std::nullopt, "0622");
    EXPECT_FALSE(by_ci.ok);
    EXPECT_FALSE(by_ci.offline);
}

// The counter runs on over all five operations with the same client, so after operation i it must
// be exactly i + 1. An operation that probed twice, or that relied on the previous probe, would
// break the equality at its own index. Synchronising with nothing pending probes as well.
TEST_F(ServiceTest, EveryOperationProbesOnce) {
    FakeServer server;
    server.add_user(server_user(5, "0911"));
    api::ApiClient client(server.options());
    AsistenciaService svc(client);
    Json rec = server_user(5, "0911");
    const std::vector<std::function<void()>> ops = {
        [&] { svc.get_usuario(5); },        [&] { svc.registrar_entrada(rec); },
        [&] { svc.registrar_salida(rec); }, [&] { svc.registrar_auto(rec); },
        [&] { svc.sync_pendientes(); },
    };
    for (std::size_t i = 0; i < ops.size(); ++i) {
        ops[i]();
        EXPECT_EQ(server.hits("GET /"), i + 1) << "operation " << i;
    }
}

// The record is passed by reference and its entradaAbierta follows the accepted registration, true
// after the entry and false after the exit. The cached copy is checked through the id index the
// first time and the cédula index the second, so both must stay in step.
TEST_F(ServiceTest, OnlineRegistrationsUpdateTheRecordAndTheCache) {
    FakeServer server;
    api::ApiClient client(server.options());
    AsistenciaService svc(client);
    Json rec = server_user(7, "0733");

    const auto e = svc.registrar_entrada(rec);
    EXPECT_TRUE(e.ok);
    EXPECT_EQ(e.message, "entrada registrada");
    EXPECT_FALSE(e.offline);
    EXPECT_EQ(rec["entradaAbierta"], true);
    EXPECT_EQ(storage::get_usuario_by_id(7).value()["entradaAbierta"], true);

    const auto s = svc.registrar_salida(rec);
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(rec["entradaAbierta"], false);
    EXPECT_EQ(storage::get_usuario_by_ci("0733").value()["entradaAbierta"], false);
    EXPECT_EQ(server.registrations(), (std::vector<std::string>{"entrada/7", "salida/7"}));
    EXPECT_EQ(storage::get_pendientes_count(), 0u);
}

// The record starts with an open entry, so a change shows only where the flag is cleared: by an
// accepted SALIDA. A missing or unknown tipo leaves the flag as it was but is still cached. A
// refusal passes its tipo on to the caller, yet changes neither the record nor the cache.
TEST_F(ServiceTest, OnlineAutoRegistrationFollowsTheServersTipo) {
    FakeServer server;
    api::ApiClient client(server.options());
    AsistenciaService svc(client);
    struct Case {
        int status;
        Json body;
        bool ok;
        std::optional<std::string> tipo;
        bool abierta_after;  // starting from true
        bool cached;
    };
    const std::vector<Case> cases = {
        {200, Json{{"message", "Salida"}, {"tipo", "SALIDA"}}, true, "SALIDA", false, true},
        {200, Json{{"message", "Entrada"}, {"tipo", "ENTRADA"}}, true, "ENTRADA", true, true},
        {200, Json{{"message", "Hecho"}}, true, std::nullopt, true, true},
        {200, Json{{"message", "Raro"}, {"tipo", "OTRO"}}, true, "OTRO", true, true},
        {400, Json{{"message", "No permitido"}, {"tipo", "SALIDA"}}, false, "SALIDA", true, false},
    };
    int id = 10;
    for (const auto& c : cases) {
        // A new id for each case, 11 to 15, so a copy cached by an earlier case cannot satisfy or
        // spoil the check of a later one.
        ++id;
        server.decide([&c](const std::string&, std::int64_t) {
            return std::pair<int, Json>{c.status, c.body};
        });
        Json rec = server_user(id, std::to_string(id), true);
        const auto r = svc.registrar_auto(rec);
        SCOPED_TRACE(c.body.dump());
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.message, c.body["message"]);
        EXPECT_EQ(r.tipo, c.tipo);
        EXPECT_FALSE(r.offline);
        EXPECT_EQ(rec["entradaAbierta"], c.abierta_after);
        const auto cached = storage::get_usuario_by_id(id);
        EXPECT_EQ(cached.has_value(), c.cached);
        if (cached) {
            EXPECT_EQ((*cached)["entradaAbierta"], c.abierta_after);
        }
    }
    EXPECT_EQ(storage::get_pendientes_count(), 0u);
}

#ifndef _WIN32
// The server has accepted; the local copy cannot be written (disk full): the operator
// still sees the server's success, and the failure goes to error.log.
TEST_F(ServiceTest, ServerSuccessStandsWhenTheLocalCopyCannotBeWritten) {
    FakeServer server;
    // Every kind is answered with tipo ENTRADA; the auto case below checks that it arrives
    // although the local write fails.
    server.decide([](const std::string& kind, std::int64_t) {
        return std::pair<int, Json>{200,
                                    Json{{"message", kind + " registrada"}, {"tipo", "ENTRADA"}}};
    });
    // A store large enough that error.log's entry fits below the limit and the store does not.
    for (int i = 0; i < 40; ++i)
        storage::cache_usuario(server_user(200 + i, "c" + std::to_string(i)));
    api::ApiClient client(server.options());
    AsistenciaService svc(client);
    // The four operations are reduced to one shape, a success flag and a message, so a single loop
    // can run them under the same limit. The look-up ignores the record it is given.
    struct Case {
        const char* name;
        std::function<std::pair<bool, std::string>(Json&)> run;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"lookup",
         [&](Json&) {
             auto r = svc.get_usuario(61);
             return std::pair{r.ok && r.usuario, r.message};
         },
         "OK"},
        {"entrada",
         [&](Json& rec) {
             auto r = svc.registrar_entrada(rec);
             return std::pair{r.ok, r.message};
         },
         "entrada registrada"},
        {"salida",
         [&](Json& rec) {
             auto r = svc.registrar_salida(rec);
             return std::pair{r.ok, r.message};
         },
         "salida registrada"},
        {"auto",
         [&](Json& rec) {
             auto r = svc.registrar_auto(rec);
             return std::pair{r.ok && r.tipo == "ENTRADA", r.message};
         },
         "auto registrada"},
    };
    server.add_user(server_user(61, "0661"));
    const fs::path log = config::DATA_DIR / "error.log";
    // The log is removed before each case, so an entry left by the previous operation cannot pass
    // for one of this case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log);
        Json rec = server_user(61, "0661");
        const std::string before = store_bytes();
        std::pair<bool, std::string> result;
        {
            // The limit is the present size of the store. Adding user 61 makes the file longer, so
            // the write fails, while the short new error.log stays below the limit. The inner
            // scope lifts the limit before the checks, which then read and report without it.
            FileSizeLimit limit(before.size());
            result = c.run(rec);
        }
        EXPECT_TRUE(result.first);
        EXPECT_EQ(result.second, c.message);
        // The old store must survive the failed write byte for byte, not cut short or emptied.
        // This also keeps the size, and so the limit, the same for the next case.
        EXPECT_EQ(store_bytes(), before);
        EXPECT_NE(support::read_text_file(log).value_or("").find("No se pudo guardar el usuario"),
                  std::string::npos);
    }
    // The look-up is not a registration, so four cases leave three entries. Each was sent once: a
    // failed local write must not lead to a second request.
    EXPECT_EQ(server.registrations(),
              (std::vector<std::string>{"entrada/61", "salida/61", "auto/61"}));
}

#endif

// The fixture creates no store file, so its absence at the end shows that the refused registration
// was neither cached nor kept as pending. The caller's record must also come back without a
// change.
TEST_F(ServiceTest, RefusedRegistrationStoresNothing) {
    FakeServer server;
    server.decide([](const std::string&, std::int64_t) {
        return std::pair<int, Json>{409, Json{{"message", "Ya tiene una entrada abierta"}}};
    });
    api::ApiClient client(server.options());
    AsistenciaService svc(client);
    Json rec = server_user(8, "0844");
    const Json before = rec;
    const auto r = svc.registrar_entrada(rec);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Ya tiene una entrada abierta");
    EXPECT_FALSE(r.offline);
    EXPECT_EQ(rec, before);
    EXPECT_FALSE(fs::exists(store_path()));
}

TEST_F(ServiceTest, FailureAfterAPositiveProbeIsNotTurnedIntoAnOfflineAnswer) {
    FakeServer server;
    server.break_registrations();  // the probe is still answered
    api::ApiClient client(server.options());
    AsistenciaService svc(client);
    Json rec = server_user(9, "0955");
    const auto e = svc.registrar_entrada(rec);
    EXPECT_FALSE(e.ok);
    // What follows the prefix describes the transport error and is not fixed, so the comparison
    // stops at the prefix.
    EXPECT_TRUE(e.message.starts_with("Error de conexión: ")) << e.message;
    EXPECT_FALSE(e.offline);
    // Nothing answered: the next operation would be offline at once, until a probe
    // finds the server again (the probe is still answered).
    EXPECT_TRUE(client.known_offline());
    // An assertion that ends the test, because the auto registration below only means something if
    // the client counts as online again. Otherwise it would be stored offline and test the other
    // path.
    ASSERT_TRUE(client.is_online());
    const auto a = svc.registrar_auto(rec);
    EXPECT_FALSE(a.ok);
    EXPECT_FALSE(a.offline);
    EXPECT_FALSE(a.tipo.has_value());
    // A request that broke off may already have been carried out by the server. Keeping it as
    // pending would send it again later, so neither attempt leaves anything in the store.
    EXPECT_FALSE(fs::exists(store_path()));
}

// ---- Server unreachable: the offline store answers ----

TEST_F(ServiceTest, OfflineLookups) {
    api::ApiClient client(offline_options());
    AsistenciaService svc(client);
    storage::cache_usuario(server_user(20, "2020", false));
    storage::cache_usuario(server_user(21, "2121", true));
    // The pending records contradict both cached flags: user 20 is cached as closed but has an
    // entry waiting, user 21 as open but has an exit waiting. The look-ups must follow the pending
    // record.
    storage::add_pendiente(20, "ENTRADA");  // the cached flag is stale; the store knows better
    storage::add_pendiente(21, "SALIDA");

    struct Case {
        const char* name;
        std::optional<std::int64_t> id;
        std::optional<std::string> ci;
        bool ok;
        const char* message;
        Json usuario;  // null: none
    };
    // The expected records are taken from the cache and just the flag is set by hand, so the other
    // members and their order are those the store really holds.
    Json cached20 = storage::get_usuario_by_id(20).value();
    cached20["entradaAbierta"] = true;
    Json cached21 = storage::get_usuario_by_id(21).value();
    cached21["entradaAbierta"] = false;
    const Json synth77 = Json{{"id", 77},
                              {"fullname", "Usuario #77"},
                              {"surnames", ""},
                              {"ci", ""},
                              {"entradaAbierta", false}};
    // A non-empty cédula is tried first, trimmed. When it misses, the id is used just to build a
    // record, even if that id is cached: id 20 with "9999" gives "Usuario #20" and not the cached
    // names. Its flag is still true, because the pending entry of user 20 is consulted. Ids of
    // zero or below build nothing.
    const std::vector<Case> cases = {
        {"ById", 20, std::nullopt, true, "Usuario cargado (modo offline)", cached20},
        {"ByCiTrimmed", std::nullopt, " 2121 ", true, "Usuario cargado (modo offline)", cached21},
        {"CiWinsOverId", 20, "2121", true, "Usuario cargado (modo offline)", cached21},
        {"UnknownIdIsSynthesised", 77, std::nullopt, true, "Usuario por QR (modo offline)",
         synth77},
        {"CiMissThenId", 77, "9999", true, "Usuario por QR (modo offline)", synth77},
        {"CiMissWithCachedIdIsNotLookedUpById", 20, "9999", true, "Usuario por QR (modo offline)",
         Json{{"id", 20},
              {"fullname", "Usuario #20"},
              {"surnames", ""},
              {"ci", ""},
              {"entradaAbierta", true}}},
        {"CiMissWithoutId", std::nullopt, "9999", false, kSinCache, nullptr},
        {"IdZero", 0, std::nullopt, false, kSinCache, nullptr},
        {"NegativeId", -3, std::nullopt, false, kSinCache, nullptr},
        {"EmptyCiAndNoId", std::nullopt, "", false, kSinCache, nullptr},
        {"Nothing", std::nullopt, std::nullopt, false, kSinCache, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = svc.get_usuario(c.id, c.ci);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.message, c.message);
        EXPECT_TRUE(r.offline);
        if (c.usuario.is_null()) {
            EXPECT_FALSE(r.usuario.has_value());
        } else {
            ASSERT_TRUE(r.usuario.has_value());
            EXPECT_EQ(r.usuario->dump(), c.usuario.dump());  // member order included
        }
    }
    // A synthesised record is not cached.
    EXPECT_FALSE(storage::get_usuario_by_id(77).has_value());
}

// The store knows nothing of user 30, so the first automatic registration is an entry although the
// record says one is open. That pending entry is then the store's view, and makes the second one
// an exit.
TEST_F(ServiceTest, OfflineAutoRegistrationsAlternateFromTheStoresView) {
    api::ApiClient client(offline_options());
    AsistenciaService svc(client);
    Json rec = server_user(30, "3030", true);  // the record's own flag is not consulted
    const auto first = svc.registrar_auto(rec);
    const auto second = svc.registrar_auto(rec);
    EXPECT_TRUE(first.ok);
    EXPECT_TRUE(first.offline);
    EXPECT_EQ(first.tipo, "ENTRADA");
    EXPECT_EQ(first.message, "ENTRADA guardada localmente (sin internet).");
    EXPECT_EQ(second.tipo, "SALIDA");
    EXPECT_EQ(second.message, "SALIDA guardada localmente (sin internet).");
    const Json p = storage::get_pendientes();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0]["tipo"], "ENTRADA");
    EXPECT_EQ(p[1]["tipo"], "SALIDA");
    EXPECT_EQ(p[0]["fullname"], "María José");
    EXPECT_EQ(p[0]["idUser"], 30);
}

// The manual kinds are stored in the order given, with no check against the open entry. After an
// exit and then an entry, the later record decides and user 31 counts as inside.
TEST_F(ServiceTest, OfflineManualRegistrationsAreStoredWithoutRuleChecks) {
    api::ApiClient client(offline_options());
    AsistenciaService svc(client);
    Json rec = server_user(31, "3131");
    const auto s = svc.registrar_salida(rec);  // an exit without an entry is stored all the same
    EXPECT_TRUE(s.ok);
    EXPECT_TRUE(s.offline);
    EXPECT_EQ(s.message, "SALIDA guardada localmente (sin internet).");
    const auto e = svc.registrar_entrada(rec);
    EXPECT_EQ(e.message, "ENTRADA guardada localmente (sin internet).");
    const Json p = storage::get_pendientes();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0]["tipo"], "SALIDA");
    EXPECT_EQ(p[1]["tipo"], "ENTRADA");
    EXPECT_TRUE(storage::has_entrada_abierta(31));
}

// Offline, the local file is the one place that holds the registration, so a failed write has to
// reach the caller as an exception and not as a success. This is the opposite of the online case,
// where the server already has it.
TEST_F(ServiceTest, OfflineRegistrationThatCannotBeWrittenFails) {
    api::ApiClient client(offline_options());
    AsistenciaService svc(client);
    fs::remove_all(config::DATA_DIR);
    // With a plain file in place of the directory, nothing can be created below that path. Unlike
    // removed permissions, this also stops a process that runs as root.
    support::atomic_write(config::DATA_DIR, "a file where the data directory belongs");
    Json rec = server_user(32, "3232");
    EXPECT_THROW(svc.registrar_entrada(rec), std::exception);
    EXPECT_THROW(svc.registrar_auto(rec), std::exception);
}

// ---- Synchronisation ----

TEST_F(ServiceTest, SyncWithoutNetworkChangesNothing) {
    storage::add_pendiente(1, "ENTRADA");
    const std::string before = store_bytes();
    api::ApiClient client(offline_options());
    AsistenciaService svc(client);
    const auto r = svc.sync_pendientes();
    EXPECT_EQ(r.sent, 0);
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(r.message, "Sin conexión a internet.");
    EXPECT_EQ(r.kind, services::SyncKind::offline);
    // Equal bytes show more than an equal count: the failed attempt has not written an error on
    // the record either.
    EXPECT_EQ(store_bytes(), before);
}

TEST_F(ServiceTest, SyncWithoutLoginSendsNothing) {
    FakeServer server;
    storage::add_pendiente(1, "ENTRADA");
    // The server can be reached, so what stops the run is the missing session. It is cleared after
    // the record was added, which stays pending for a run after the next login.
    storage::clear_session();
    api::ApiClient client(server.options());
    AsistenciaService svc(client);
    const auto r = svc.sync_pendientes();
    EXPECT_EQ(r.message, "Debes iniciar sesión para sincronizar.");
    EXPECT_EQ(r.kind, services::SyncKind::signed_out);
    EXPECT_EQ(r.sent + r.failed, 0);
    EXPECT_TRUE(server.registrations().empty());
    EXPECT_EQ(storage::get_pendientes_count(), 1u);
}

TEST_F(ServiceTest, SyncWithNothingPending) {
    FakeServer server;
    api::ApiClient client(server.options());
    AsistenciaService svc(client);
    const auto r = svc.sync_pendientes();
    EXPECT_EQ(r.message, "No hay registros pendientes.");
    // A kind of its own, so callers can tell an empty queue from being offline or signed out
    // without comparing message texts.
    EXPECT_EQ(r.kind, services::SyncKind::nothing_pending);
    EXPECT_EQ(r.sent + r.failed, 0);
}

// One record is accepted and the next refused in the same run. The accepted one leaves the pending
// list; the refused one stays with the server's message as its error, which does not keep it from
// being sent again later.
TEST_F(ServiceTest, SyncSendsOldestFirstAndKeepsRefusedRecordsPending) {
    FakeServer server;
    server.decide([](const std::string& kind, std::int64_t) {
        if (kind == "salida")
            return std::pair<int, Json>{409, Json{{"message", "No tiene entrada abierta"}}};
        return std::pair<int, Json>{200, Json{{"message", "ok"}}};
    });
    const Json entrada = storage::add_pendiente(41, "ENTRADA");
    const Json salida = storage::add_pendiente(42, "SALIDA");
    api::ApiClient client(server.options());
    AsistenciaService svc(client);

    auto r = svc.sync_pendientes();
    EXPECT_EQ(r.sent, 1);
    EXPECT_EQ(r.failed, 1);
    EXPECT_EQ(r.message, "Sincronizados: 1, fallidos: 1");
    EXPECT_EQ(server.registrations(), (std::vector<std::string>{"entrada/41", "salida/42"}));
    Json p = storage::get_pendientes();
    ASSERT_EQ(p.size(), 1u);
    // Compared by localId, which identifies the record itself and not just its person or type.
    EXPECT_EQ(p[0]["localId"], salida["localId"]);
    EXPECT_EQ(p[0]["error"], "No tiene entrada abierta");

    // The refused record is tried again by the next run, and only it.
    r = svc.sync_pendientes();
    EXPECT_EQ(r.sent, 0);
    EXPECT_EQ(r.failed, 1);
    EXPECT_EQ(r.message, "No se pudo sincronizar (1 error(es)).");
    EXPECT_EQ(server.registrations(),
              (std::vector<std::string>{"entrada/41", "salida/42", "salida/42"}));
}

#ifndef _WIN32
// The server accepts a record and the station cannot write its mark (disk full): the
// record is not sent again while the mark cannot be written, and is marked once it can.
TEST_F(ServiceTest, AcceptedRecordIsNotSentAgainWhenItsMarkCannotBeWritten) {
    FakeServer server;
    // Shared by reference with the decision, which creates it on a server thread, and ended by the
    // test below. It is made once: a second limit created while the first one holds would save the
    // lowered value as the one to restore.
    std::unique_ptr<FileSizeLimit> limit;
    server.decide([&](const std::string&, std::int64_t) {
        // Set as the server accepts, before the station hears the answer.
        if (!limit) limit = std::make_unique<FileSizeLimit>(64);
        return std::pair<int, Json>{200, Json{{"message", "ok"}}};
    });
    const Json rec = storage::add_pendiente(43, "ENTRADA");
    const std::string before = store_bytes();
    api::ApiClient client(server.options());
    AsistenciaService svc(client);

    auto r = svc.sync_pendientes();
    EXPECT_EQ(r.sent, 1);
    EXPECT_EQ(r.message, "Sincronizados: 1");
    // The store with one record is larger than 64 bytes, so no new version can be written and the
    // file still lists the record as not synced.
    EXPECT_EQ(store_bytes(), before);  // the mark could not be written

    // The store file still calls the record pending, so a service that relied on it alone would
    // send entrada/43 again. The earlier acceptance has to be remembered apart from that file.
    r = svc.sync_pendientes();
    EXPECT_EQ(r.sent + r.failed, 0);
    EXPECT_EQ(r.message, "No hay registros pendientes.");
    EXPECT_EQ(server.registrations(), (std::vector<std::string>{"entrada/43"}));

    // With the limit gone, the next run writes the overdue mark without a new request. The record
    // is not deleted: it stays in the file with synced true and is no longer counted as pending.
    limit.reset();
    svc.sync_pendientes();
    EXPECT_EQ(server.registrations(), (std::vector<std::string>{"entrada/43"}));
    EXPECT_EQ(storage::get_pendientes_count(), 0u);
    EXPECT_EQ(Json::parse(store_bytes())["pendientes"][0]["synced"], true);
}

#endif

// A server that keeps each person's open entry, as the real one does: an entry while one
// is open and an exit without one are refused, and auto follows the open entry.
void keep_open_entries(FakeServer& server, std::set<std::int64_t>& inside) {
    // The set is held by reference, so it must exist for as long as registrations arrive, and the
    // test's own copy changes with each accepted one. It has no lock, which suits tests that send
    // one registration at a time.
    server.decide([&inside](const std::string& kind, std::int64_t id) {
        const bool open = inside.contains(id);
        if ((kind == "entrada" && open) || (kind == "salida" && !open)) {
            return std::pair<int, Json>{409, Json{{"message", open ? "Ya tiene una entrada abierta"
                                                                   : "No tiene entrada abierta"}}};
        }
        // The entries and exits that get this far are valid, and auto is an entry just when none
        // is open. With user 7 inside, auto removes 7 and answers SALIDA; a second auto puts 7
        // back and answers ENTRADA.
        const bool entering = kind == "entrada" || (kind == "auto" && !open);
        if (entering)
            inside.insert(id);
        else
            inside.erase(id);
        Json body{{"message", "ok"}};
        if (kind == "auto") body["tipo"] = entering ? "ENTRADA" : "SALIDA";
        return std::pair<int, Json>{200, body};
    });
}

// Back online before the next synchronisation, the person's records held offline go to
// the server before anything else of that person: the server would otherwise decide and
// check against a view that lacks them (an exit held offline, then automatic mode
// registering the person's return as an exit).
TEST_F(ServiceTest, APersonsPendingRecordsGoFirstWhenThePersonIsHandledOnline) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, const char*>> pending;  // held offline, oldest first
        std::set<std::int64_t> inside;                     // the server's view before
        std::function<void(AsistenciaService&)> act;
        std::vector<std::string> sent;  // registrations, in order
    };
    // In the first case the server believes 7 is inside while an exit waits offline. Sending
    // salida/7 first closes that entry, so auto gives ENTRADA; sent alone it would have given
    // SALIDA. In the next two cases the server would answer 409 if the waiting record did not go
    // first. The record of user 8 must stay behind, since 8 is not the person being handled.
    const std::vector<Case> cases = {
        {"auto after an exit held offline",
         {{7, "SALIDA"}, {8, "SALIDA"}},
         {7, 8},
         [](AsistenciaService& svc) {
             Json rec = server_user(7, "0102030405", true);
             const auto r = svc.registrar_auto(rec);
             EXPECT_TRUE(r.ok);
             EXPECT_EQ(r.tipo, "ENTRADA");
         },
         {"salida/7", "auto/7"}},
        {"exit after an entry held offline",
         {{7, "ENTRADA"}},
         {},
         [](AsistenciaService& svc) {
             Json rec = server_user(7, "0102030405", false);
             EXPECT_TRUE(svc.registrar_salida(rec).ok);
         },
         {"entrada/7", "salida/7"}},
        {"entry after an exit held offline",
         {{7, "SALIDA"}},
         {7},
         [](AsistenciaService& svc) {
             Json rec = server_user(7, "0102030405", true);
             EXPECT_TRUE(svc.registrar_entrada(rec).ok);
         },
         {"salida/7", "entrada/7"}},
        {"look-up by card",
         {{7, "SALIDA"}, {8, "ENTRADA"}},
         {7},
         [](AsistenciaService& svc) { EXPECT_TRUE(svc.get_usuario(7).ok); },
         {"salida/7"}},
        {"look-up by cédula of a cached person",
         {{7, "SALIDA"}},
         {7},
         [](AsistenciaService& svc) {
             EXPECT_TRUE(svc.get_usuario(std::nullopt, "0102030405").ok);
         },
         {"salida/7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one data directory, so the store of the previous case is removed, along
        // with its pending records.
        fs::remove(store_path());
        FakeServer server;
        server.add_user(server_user(7, "0102030405"));
        std::set<std::int64_t> inside = c.inside;
        keep_open_entries(server, inside);
        // The cached copy links the cédula to id 7. Pending records are kept by user id, so the
        // look-up by cédula needs that link to know whose records to send first.
        storage::cache_usuario(server_user(7, "0102030405"));
        for (const auto& [id, tipo] : c.pending) storage::add_pendiente(id, tipo);
        api::ApiClient client(server.options());
        AsistenciaService svc(client);

        c.act(svc);
        EXPECT_EQ(server.registrations(), c.sent);
        // Only the other people's records are still pending.
        std::size_t others = 0;
        // Counts the pending records of people other than 7. It is 1 in the first case, so after
        // the final sync three registrations are expected: salida/7, auto/7 and salida/8.
        for (const auto& [id, tipo] : c.pending) others += id != 7 ? 1 : 0;
        EXPECT_EQ(storage::get_pendientes_count(), others);
        // A sync afterwards sends what is left, once.
        svc.sync_pendientes();
        // A record already sent ahead of the operation must not go out again, so the total grows
        // by the others alone.
        EXPECT_EQ(server.registrations().size(), c.sent.size() + others);
    }
}

TEST_F(ServiceTest, SyncMessages) {
    struct Case {
        std::vector<std::string> tipos;
        std::set<std::string> refused;  // kinds the server refuses
        int sent;
        int failed;
        std::string message;
        services::SyncKind kind;
    };
    // The kind is sent as soon as one record got through, even when others failed, and none_sent
    // when all were refused. The text leaves out the failed part when it is zero, and has a
    // wording of its own when nothing was sent.
    const std::vector<Case> cases = {
        {{"ENTRADA", "ENTRADA"}, {}, 2, 0, "Sincronizados: 2", services::SyncKind::sent},
        {{"ENTRADA", "SALIDA"},
         {"entrada", "salida"},
         0,
         2,
         "No se pudo sincronizar (2 error(es)).",
         services::SyncKind::none_sent},
        {{"ENTRADA", "SALIDA", "SALIDA"},
         {"salida"},
         1,
         2,
         "Sincronizados: 1, fallidos: 2",
         services::SyncKind::sent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        fs::remove(store_path());
        FakeServer server;
        // Accepted records are answered with 201 here instead of the 200 used elsewhere, so
        // success must not depend on one exact status.
        server.decide([&c](const std::string& kind, std::int64_t) {
            return std::pair<int, Json>{c.refused.count(kind) ? 400 : 201, Json{{"message", kind}}};
        });
        // Each record belongs to a different person, 50, 51 and so on, so no rule about one
        // person's order plays a part in the counts.
        for (std::size_t i = 0; i < c.tipos.size(); ++i) storage::add_pendiente(50 + i, c.tipos[i]);
        api::ApiClient client(server.options());
        AsistenciaService svc(client);
        const auto r = svc.sync_pendientes();
        EXPECT_EQ(r.sent, c.sent);
        EXPECT_EQ(r.failed, c.failed);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.kind, c.kind);
    }
}

// The unknown type comes first in the queue and must not block the valid record behind it. It
// counts as failed without any request being made, and its error is set by the station, not by the
// server.
TEST_F(ServiceTest, UnknownTipoIsNotSentAndStaysPending) {
    FakeServer server;
    storage::add_pendiente(60, "VISITA");
    storage::add_pendiente(61, "ENTRADA");
    api::ApiClient client(server.options());
    AsistenciaService svc(client);
    const auto r = svc.sync_pendientes();
    EXPECT_EQ(r.sent, 1);
    EXPECT_EQ(r.failed, 1);
    EXPECT_EQ(server.registrations(), std::vector<std::string>{"entrada/61"});
    const Json p = storage::get_pendientes();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0]["tipo"], "VISITA");
    EXPECT_EQ(p[0]["error"], "Tipo desconocido");
}

// The 401 answers have no body, so the error text has to come from the client side. The first 401
// does not end the run: both records are tried and marked. The session stays stored and the
// records stay pending, so neither is lost.
TEST_F(ServiceTest, UnauthorisedDuringSyncMarksEachRecordAndKeepsTheSession) {
    FakeServer server;
    server.decide([](const std::string&, std::int64_t) {
        return std::pair<int, Json>{401, Json()};
    });
    storage::add_pendiente(70, "ENTRADA");
    storage::add_pendiente(71, "SALIDA");
    api::ApiClient client(server.options());
    AsistenciaService svc(client);
    const auto r = svc.sync_pendientes();
    EXPECT_EQ(r.sent, 0);
    EXPECT_EQ(r.failed, 2);
    EXPECT_EQ(r.message, "No se pudo sincronizar (2 error(es)).");
    for (const auto& p : storage::get_pendientes()) {
        EXPECT_EQ(p["error"], "Sesión no válida. Inicia sesión de nuevo.");
    }
    EXPECT_EQ(storage::load_session()["token"], "tok");
}

TEST_F(ServiceTest, TwoSyncsTogetherSendEachRecordOnce) {
    FakeServer server;
    server.decide([](const std::string&, std::int64_t) {
        // Slow enough that the second run is certainly waiting on the first.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return std::pair<int, Json>{200, Json{{"message", "ok"}}};
    });
    for (int i = 0; i < 6; ++i) storage::add_pendiente(80 + i, "ENTRADA");
    api::ApiClient client(server.options());
    AsistenciaService svc(client);
    // Each summary is written by one thread and read after both have been joined, so they need no
    // lock.
    services::SyncSummary a, b;
    std::thread t1([&] { a = svc.sync_pendientes(); });
    std::thread t2([&] { b = svc.sync_pendientes(); });
    t1.join();
    t2.join();
    EXPECT_EQ(a.sent + b.sent, 6);
    EXPECT_EQ(a.failed + b.failed, 0);
    // Either thread may be first, so the two messages are compared as a set. One run must take all
    // six records and the other find none; if the runs shared the queue, say four and two, the
    // total would still be 6 but this comparison would fail.
    EXPECT_EQ(std::set<std::string>({a.message, b.message}),
              (std::set<std::string>{"Sincronizados: 6", "No hay registros pendientes."}));
    EXPECT_EQ(server.registrations().size(), 6u);
    EXPECT_EQ(storage::get_pendientes_count(), 0u);
}

// Adds and caches from several threads while synchronisation runs against a server that
// accepts even user ids and refuses odd ones: no record is lost or duplicated in the
// file, no accepted record is sent twice, and the counts add up.
TEST_F(ServiceTest, ConcurrentAddsAndCachesDuringSyncLoseAndRepeatNothing) {
    FakeServer server;
    // The decision runs on server threads without the fake server's own lock, so the request
    // counts need this one. They are read without it further down, after the last run has
    // returned.
    std::mutex sent_mutex;
    std::map<std::int64_t, int> requests;
    server.decide([&](const std::string&, std::int64_t id) {
        {
            std::lock_guard lock(sent_mutex);
            ++requests[id];
        }
        if (id % 2 == 0) return std::pair<int, Json>{200, Json{{"message", "ok"}}};
        return std::pair<int, Json>{409, Json{{"message", "rechazado " + std::to_string(id)}}};
    });
    api::ApiClient client(server.options());
    AsistenciaService svc(client);

    // Three threads with 15 records each make 45, with ids 1000 to 1014, 2000 to 2014 and 3000 to
    // 3014. Each group has 8 even ids, so 24 records should be accepted and 21 refused.
    constexpr int kThreads = 3;
    constexpr int kEach = 15;
    // Sized before the threads start, so each writer appends to an inner vector of its own and the
    // outer one never moves.
    std::vector<std::vector<Json>> added(kThreads);
    std::atomic<bool> adding{true};
    std::vector<services::SyncSummary> runs;
    // Synchronises again and again while records are being added. The list of runs belongs to this
    // thread until it is joined; the main thread appends to it afterwards.
    std::thread syncer([&] {
        while (adding) runs.push_back(svc.sync_pendientes());
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t, &added] {
            for (int i = 0; i < kEach; ++i) {
                const int id = 1000 * (t + 1) + i;  // one record per user id
                // The cached person has an id 500 higher than the pending record's and so never
                // shares it. Both calls rewrite the same store file, so a lost update of either
                // would show in the checks at the end.
                storage::cache_usuario(Json{{"id", id + 500}, {"ci", "c" + std::to_string(id)}});
                added[t].push_back(
                    storage::add_pendiente(id, "ENTRADA", Json{{"ci", std::to_string(id)}}));
            }
        });
    }
    // The order matters: the writers finish first, then the loop is told to stop and joined.
    // Records added after its last pass are still unsent, so one more run on this thread picks
    // them up before anything is counted.
    for (auto& w : writers) w.join();
    adding = false;
    syncer.join();
    runs.push_back(svc.sync_pendientes());

    const Json store = Json::parse(store_bytes());
    // Counts how often each localId occurs in the file: 0 would be a lost record and 2 a
    // duplicated one.
    std::map<std::string, int> in_file;
    for (const auto& p : store["pendientes"]) ++in_file[p["localId"].get<std::string>()];
    int total_sent = 0, total_failed = 0;
    for (const auto& r : runs) {
        total_sent += r.sent;
        total_failed += r.failed;
    }
    int requests_total = 0;
    for (const auto& [id, n] : requests) requests_total += n;

    std::size_t even = 0;
    for (const auto& list : added) {
        for (const Json& rec : list) {
            const std::string lid = rec["localId"];
            const std::int64_t id = rec["idUser"];
            // An assertion that ends the test, since the pointer searched for below is
            // dereferenced and is non-null only if the record is in the file.
            ASSERT_EQ(in_file[lid], 1) << lid;
            const Json* stored = nullptr;
            for (const auto& p : store["pendientes"]) {
                if (p["localId"] == lid) stored = &p;
            }
            if (id % 2 == 0) {
                ++even;
                EXPECT_EQ(requests[id], 1) << "accepted record sent more than once: " << id;
                EXPECT_EQ((*stored)["synced"], true);
                EXPECT_TRUE((*stored)["error"].is_null());
            } else {
                // A refused record is tried again by every run that sees it, so the number of its
                // requests depends on timing and has just a lower bound. An accepted one has
                // exactly 1.
                EXPECT_GE(requests[id], 1);  // the last run sees every record still pending
                EXPECT_EQ((*stored)["synced"], false);
                EXPECT_EQ((*stored)["error"], "rechazado " + std::to_string(id));
            }
            // The id checked here comes from cache_usuario. The cédula checked next is the plain
            // number given to add_pendiente, not the "c" form given to the cache, so the data sent
            // along with a pending record must reach the cédula index too.
            EXPECT_TRUE(store["usuarios_por_id"].contains(std::to_string(id + 500)));
            EXPECT_TRUE(store["usuarios_por_ci"].contains(std::to_string(id)));
        }
    }
    // The synced records stay in the file, so it holds all 45.
    EXPECT_EQ(store["pendientes"].size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(total_sent, static_cast<int>(even));
    // Every request must appear in exactly one summary, as sent or as failed. A retried refusal
    // counts once for each run, on both sides of the equation.
    EXPECT_EQ(total_sent + total_failed, requests_total);
    EXPECT_EQ(storage::get_pendientes_count(), static_cast<std::size_t>(kThreads * kEach) - even);
}

}  // namespace
