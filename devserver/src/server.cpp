/*
 * Runs the HTTP or HTTPS server of an attendance service for development: operators log in for a
 * signed token and with it look people up, record entries and exits, and list the records.
 * run_server prepares the data directory, signing key and database, lets App install the routes,
 * binds the port and blocks until a signal stops it. In test mode a request first meets the fault
 * switches; its route then reads the body, checks the token where one is required, validates the
 * input and calls the Database. The request threads share one App, so Faults uses atomics and a
 * mutex, and RequestLog has its own mutex.
 */
#include "server.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include "db.h"
#include "files.h"
#include "jwt.h"
#include "local_time.h"
#include "text.h"
#include "tls.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace devserver {

namespace {

constexpr int MAX_TAKE = 1000;
constexpr int DEFAULT_TAKE = 500;
constexpr std::size_t MAX_BUSQUEDA_CHARS = 100;
// Serves both as the limit given to cpp-httplib and as the mark by which read_body recognises an
// oversized body.
constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;
// The error messages for this limit and the next two spell the number out, so a change here needs
// the same change in their texts.
constexpr int MAX_DELAY_MS = 120000;
constexpr std::int64_t MAX_NEST_DEPTH = 1000000;
constexpr std::int64_t MAX_ADDED_PEOPLE = 100000;
constexpr std::size_t REQUEST_THREADS = 32;
// The request log of the test mode keeps the latest requests only.
constexpr std::size_t MAX_LOGGED_REQUESTS = 10000;
// A silent request is held at most this long (past every time-out of the station), then
// its connection is closed, still without an answer.
constexpr auto MAX_SILENCE = std::chrono::seconds(120);

// dump() throws on a string that is not valid UTF-8, and the exception handler then turns the
// answer into a 500. Text that comes from a client must be checked before it is put into `body`.
void send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=utf-8");
}

void send_message(httplib::Response& res, int status, const std::string& message) {
    send_json(res, status, json{{"message", message}});
}

// Counts code points by skipping continuation bytes, those of the form 10xxxxxx. "año" has 4
// bytes, of which the second byte of "ñ" is skipped, so the result is 3.
std::size_t utf8_length(std::string_view s) {
    std::size_t n = 0;
    for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// Handlers of POST requests take the body through a content reader: cpp-httplib 0.11
// refuses with 400, before routing, a POST that has neither Content-Length nor
// Transfer-Encoding, although such a request simply has an empty body. A body that is
// sent is always read, so that the next request on a kept-alive connection starts
// where it should.
using Reader = httplib::ContentReader;

// Appends the body to `body` and returns true, leaving it empty when the request has neither
// framing header. On false the error answer is already in `res`, so the caller must return without
// writing another.
bool read_body(const httplib::Request& req, const Reader& reader, std::string& body,
               httplib::Response& res) {
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) return true;
    if (reader([&body](const char* data, std::size_t len) {
            body.append(data, len);
            return true;
        })) {
        return true;
    }
    // The reader reports just success or failure. A 413 it has set, or an amount of data already
    // at the limit, tells an oversized body from a broken transfer.
    if (res.status == 413 || body.size() >= MAX_BODY_BYTES) {
        send_message(res, 413, "La solicitud es demasiado grande.");
    } else {
        send_message(res, 400, "No se pudo leer el cuerpo de la solicitud.");
    }
    return false;
}

// The requests a test-mode server has received (outside /_test/), oldest first: the
// request line's target as it arrived and the path the routes match, so a test can tell
// exactly where a client's request went. Taken before routing, so a request is in the
// log before its answer leaves.
class RequestLog {
public:
    void add(const httplib::Request& req) {
        std::lock_guard lock(mutex_);
        // Makes room before adding, so the log does not grow past its limit: at 10000 entries the
        // oldest one goes first.
        if (entries_.size() >= MAX_LOGGED_REQUESTS) entries_.pop_front();
        entries_.push_back(
            json{{"method", req.method}, {"target", req.target}, {"path", req.path}});
    }
    // Copies the entries under the lock, so the caller can serialise them without blocking other
    // requests. A path in them may hold bytes that are not UTF-8, which a plain dump() would
    // refuse.
    json to_json() const {
        std::lock_guard lock(mutex_);
        return json{{"requests", entries_}};
    }

private:
    mutable std::mutex mutex_;
    std::deque<json> entries_;
};

// Test-mode switches; read by every request thread.
struct Faults {
    // Zero means off, here and for `delay_ms`.
    std::atomic<int> fail_status{0};
    std::atomic<int> delay_ms{0};
    // Only requests whose path starts with this are held back; empty: all of them.
    std::string delay_path;
    // Closes the connection without an answer. It has no path prefix, unlike the delay and silence
    // switches.
    std::atomic<bool> drop{false};
    // Requests are read and never answered (a network that fails by silence), for those
    // whose path starts with `silent_path` (empty: all of them).
    std::atomic<bool> silent{false};
    std::string silent_path;
    // Tokens carry the generation they were issued in; raising it expires them all.
    std::atomic<std::int64_t> token_generation{0};
    // Tokens of generations from this one on are still accepted by refresh.
    std::atomic<std::int64_t> refreshable_from{0};
    // Tokens issued by refresh, so a test can tell how many refreshes a client made.
    std::atomic<std::int64_t> refreshes{0};
    // A registration is stored, then its connection is closed without an answer.
    std::atomic<bool> store_then_drop{false};
    // POST requests received outside /_test/, so a test can tell whether a client sent
    // one twice.
    std::atomic<std::int64_t> posts{0};
    // Every request received outside /_test/, so a test can tell whether a client sent
    // anything at all.
    std::atomic<std::int64_t> requests{0};

    // A canned answer for the requests whose path starts with `path`.
    struct Answer {
        // Compared as plain text with no regard for path segments: "/api/a" also matches
        // "/api/abc".
        std::string path;
        int status = 200;
        // Stored with its nesting marks already expanded, so it can be much larger than the
        // request that set it.
        std::string body;
    };
    // Guards `answer`, `delay_path` and `silent_path`.
    mutable std::mutex answer_mutex;
    // Empty while no canned answer is set.
    std::optional<Answer> answer;

    // Compares the prefix only; whether a delay is set at all is for the caller to check. rfind
    // with position 0 tests for a match at the start, and an empty prefix matches there too.
    bool delays(const std::string& path) const {
        std::lock_guard lock(answer_mutex);
        return path.rfind(delay_path, 0) == 0;
    }

    bool silences(const std::string& path) const {
        // Tested before the lock is taken, so requests do not contend for the mutex here while the
        // switch is off.
        if (!silent.load()) return false;
        std::lock_guard lock(answer_mutex);
        return path.rfind(silent_path, 0) == 0;
    }

    // Returns a copy, so the caller can go on using the answer after the lock is released, even if
    // another request replaces or clears it.
    std::optional<Answer> answer_for(const std::string& path) const {
        std::lock_guard lock(answer_mutex);
        if (!answer || path.rfind(answer->path, 0) != 0) return std::nullopt;
        return answer;
    }

    // The mutex covers the strings and the answer, but the atomics are read one after another, so
    // counters may move while the object is being built. The canned body is reported by its size,
    // since it can run to megabytes.
    json to_json() const {
        std::lock_guard lock(answer_mutex);
        return json{{"failStatus", fail_status.load()},
                    {"delayMs", delay_ms.load()},
                    {"delayPath", delay_path},
                    {"drop", drop.load()},
                    {"silent", silent.load()},
                    {"silentPath", silent_path},
                    {"tokenGeneration", token_generation.load()},
                    {"refreshes", refreshes.load()},
                    {"storeThenDrop", store_then_drop.load()},
                    {"posts", posts.load()},
                    {"requests", requests.load()},
                    {"answer", answer ? json{{"path", answer->path},
                                             {"status", answer->status},
                                             {"bytes", answer->body.size()}}
                                      : json(nullptr)}};
    }
};

// `body` with every "@NEST@" replaced by an array nested `depth` levels deep: documents
// too large for a switch's own request body.
std::string with_nesting(const std::string& body, std::size_t depth) {
    static constexpr std::string_view MARK = "@NEST@";
    // Depth 2 gives "[[]]", so {"a":@NEST@} becomes {"a":[[]]}. Depth 0 gives an empty string,
    // which simply removes the mark.
    const std::string nest = std::string(depth, '[') + std::string(depth, ']');
    std::string out;
    std::size_t from = 0;
    // The search goes on after the mark in the original text, so what was inserted is not scanned
    // again.
    for (std::size_t at; (at = body.find(MARK, from)) != std::string::npos;
         from = at + MARK.size()) {
        out.append(body, from, at - from);
        out += nest;
    }
    // Adds what follows the last mark. Without any mark `from` is still 0 and the whole body is
    // copied unchanged.
    out.append(body, from, std::string::npos);
    return out;
}

// Returns the address as digits, without a name lookup, so that it can be compared with the text
// in req.remote_addr. On failure the result is empty and `port` keeps its value.
std::string numeric_name(const sockaddr* addr, socklen_t len, int& port) {
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (getnameinfo(addr, len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return {};
    }
    port = std::atoi(serv);
    return host;
}

// cpp-httplib gives a handler no access to its socket. The connection is found among
// the process's descriptors by its peer address, which is unique while it is open.
int connection_of(const httplib::Request& req) {
    // Starts after the three standard streams. A connection whose descriptor is 4096 or higher is
    // not found, and the callers must cope with the -1 this gives.
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        // Fails for descriptors that are closed, are not sockets or have no peer, such as the
        // listening socket; those are skipped.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        int port = 0;
        // Address and port are compared together, because several connections from one client
        // share the address and differ in the port.
        if (numeric_name(reinterpret_cast<sockaddr*>(&peer), len, port) == req.remote_addr &&
            port == req.remote_port) {
            return fd;
        }
    }
    return -1;
}

// Shuts the request's connection down, so that the client gets no answer at all.
bool drop_connection(const httplib::Request& req) {
    const int fd = connection_of(req);
    // False tells the caller that nothing was closed, so it carries on and answers the request in
    // the ordinary way. Otherwise the socket is shut down but not closed: the descriptor still
    // belongs to cpp-httplib, and closing it here could free the number for another connection.
    if (fd < 0) return false;
    ::shutdown(fd, SHUT_RDWR);
    return true;
}

// Holds a request that was read without answering it, until the switch is turned off,
// the client gives up (its side closed) or MAX_SILENCE passes; then closes it unanswered.
// The thread is freed when the client gives up, so a client that keeps trying does not
// use up the pool (and the /_test/ switches stay reachable).
void hold_silently(const httplib::Request& req, const Faults& faults) {
    // Looked up once before the wait; the number stays valid because the server keeps the
    // connection open until this handler returns.
    const int fd = connection_of(req);
    const auto until = std::chrono::steady_clock::now() + MAX_SILENCE;
    // The switch is asked again on each round, so turning `silent` off or changing its prefix
    // releases requests that are already held.
    while (fd >= 0 && faults.silences(req.path) && std::chrono::steady_clock::now() < until) {
        // Waits in slices of 25 ms, which bounds how late a change of the switch is noticed.
        // POLLRDHUP has to be requested to learn that the client closed its side, while POLLHUP
        // and POLLERR are reported regardless.
        pollfd p{fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 25) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) break;
    }
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Holds the route handlers and the state they share. The handlers capture `this`, and the database
// and signer are kept by reference, so the App must live as long as the server handles requests,
// and those two must outlive the App.
class App {
public:
    App(const ServerOptions& options, Database& db, TokenSigner& signer)
        : opt_(options), db_(db), signer_(signer) {}

    // Must run before the server starts listening. The order of the route registrations matters,
    // because cpp-httplib gives a request to the first pattern that matches it.
    void install(httplib::Server& svr) {
        svr.set_payload_max_length(MAX_BODY_BYTES);
        // Gives a JSON body to error responses that have none, such as those cpp-httplib produces
        // itself for unknown routes or malformed requests.
        svr.set_error_handler(httplib::Server::HandlerWithResponse(
            [](const httplib::Request&, httplib::Response& res) {
                // A handler that has already written its own message keeps it. Without this test
                // the specific texts would be replaced by the general ones below.
                if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
                switch (res.status) {
                    case 404:
                        send_message(res, 404, "Ruta no encontrada.");
                        break;
                    case 413:
                        send_message(res, 413, "La solicitud es demasiado grande.");
                        break;
                    case 400:
                        send_message(res, 400, "Solicitud HTTP mal formada.");
                        break;
                    default:
                        send_message(res, res.status, "Error " + std::to_string(res.status) + ".");
                        break;
                }
                return httplib::Server::HandlerResponse::Handled;
            }));
        // An exception that escapes a handler ends here: its text goes to stderr, and the client
        // gets a 500 with a general message.
        svr.set_exception_handler([](const httplib::Request& req, httplib::Response& res,
                                     std::exception_ptr ep) {
            std::string what = "unknown";
            try {
                // An exception_ptr cannot be inspected directly; rethrowing it is the way to reach
                // what(). Something not derived from std::exception leaves `what` as "unknown".
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            std::cerr << "error in " << req.method << " " << req.path << ": " << what << std::endl;
            send_message(res, 500, "Error interno del servidor.");
        });
        if (!opt_.quiet) {
            svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
                std::cout << format_local(std::time(nullptr)) << " " << req.method << " "
                          << req.path << " " << res.status << std::endl;
            });
        }
        // Has to come before the catch-all routes at the end, which would otherwise take the POST
        // requests to /_test/. Outside test mode neither the switches nor their routes exist.
        if (opt_.test_mode) _install_faults(svr);

        svr.Get("/", [](const httplib::Request&, httplib::Response& res) {
            send_json(res, 200,
                      {{"status", "ok"}, {"message", "Servidor de asistencia de desarrollo"}});
        });
        svr.Post("/api/ApiUsertbs/login",
                 [this](const httplib::Request& req, httplib::Response& res, const Reader& reader) {
                     std::string body;
                     if (read_body(req, reader, body, res)) _login(body, res);
                 });
        svr.Post("/api/ApiUsertbs/refresh",
                 [this](const httplib::Request& req, httplib::Response& res, const Reader& reader) {
                     std::string ignored;
                     if (!read_body(req, reader, ignored, res)) return;
                     // Accepts a token of an older generation if the test switch left it
                     // refreshable. The new token carries the current generation, so it passes on
                     // the other routes as well.
                     if (const auto op = _authorize(req, res, true)) {
                         ++faults_.refreshes;
                         send_json(res, 200, _issue(*op));
                     }
                 });
        // The pattern takes any rest of the path, including slashes and line breaks, which "."
        // would not match. A bad id therefore reaches _path_id and gets its 400 instead of a
        // general 404.
        svr.Get(R"(/api/ApiAsistencias/usuario/([\s\S]*))",
                [this](const httplib::Request& req, httplib::Response& res) {
                    // The token is checked before the id, so a request without a valid one gets
                    // 401 whatever the id looks like.
                    if (!_authorize(req, res)) return;
                    const auto id = _path_id(req.matches[1], res);
                    if (!id) return;
                    const auto user = db_.usuario_dto(*id);
                    if (!user) return send_message(res, 404, "Usuario no encontrado.");
                    send_json(res, 200, *user);
                });
        svr.Get(R"(/api/ApiAsistencias/cedula/([\s\S]*))",
                [this](const httplib::Request& req, httplib::Response& res) {
                    if (!_authorize(req, res)) return;
                    const std::string ci = req.matches[1];
                    // Checked before the lookup, so a malformed value gives 400 and 404 is left
                    // for a well-formed one that nobody has.
                    if (!_valid_ci(ci)) {
                        return send_message(
                            res, 400,
                            "La cédula no es válida: solo dígitos, letras y guiones (máximo 20), "
                            "sin espacios ni \"/\".");
                    }
                    const auto user = db_.usuario_dto_by_ci(ci);
                    if (!user) return send_message(res, 404, "Usuario no encontrado.");
                    send_json(res, 200, *user);
                });
        // Just these three words reach _registrar, which relies on it; another word falls through
        // to the catch-all and gets 404. The body is read and ignored.
        svr.Post(R"(/api/ApiAsistencias/(entrada|salida|auto)/([\s\S]*))",
                 [this](const httplib::Request& req, httplib::Response& res, const Reader& reader) {
                     std::string ignored;
                     if (read_body(req, reader, ignored, res)) _registrar(req, res);
                 });
        svr.Get(R"(/api/ApiAsistencias/?)",
                [this](const httplib::Request& req, httplib::Response& res) { _list(req, res); });

        // Unknown routes of the methods that may carry a body: without these, cpp-httplib
        // would wait for a body that a request without Content-Length never sends.
        const auto not_found = [](const httplib::Request& req, httplib::Response& res,
                                  const Reader& reader) {
            std::string ignored;
            if (read_body(req, reader, ignored, res)) send_message(res, 404, "Ruta no encontrada.");
        };
        // These match everything, so they must stay after the other routes of the same method. GET
        // needs none: an unmatched GET gets its 404 text from the error handler.
        svr.Post(R"([\s\S]*)", not_found);
        svr.Put(R"([\s\S]*)", not_found);
        svr.Patch(R"([\s\S]*)", not_found);
        svr.Delete(R"([\s\S]*)", not_found);
    }

private:
    void _install_faults(httplib::Server& svr) {
        // Applies the switches in a fixed order: silence, delay, drop, failure status, canned
        // answer. A delay combines with what follows, so delayMs 2000 with failStatus 503 gives a
        // 503 after two seconds, while a failure status hides a canned answer.
        svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            // The control routes are neither logged, counted nor disturbed, so a test can still
            // turn a switch off while it affects everything else.
            if (req.path.rfind("/_test/", 0) == 0)
                return httplib::Server::HandlerResponse::Unhandled;
            requests_.add(req);
            ++faults_.requests;
            if (req.method == "POST") ++faults_.posts;
            if (faults_.silences(req.path)) {
                hold_silently(req, faults_);
                res.status = 500;
                return httplib::Server::HandlerResponse::Handled;
            }
            // Loads the value once, so the test and the sleep use the same number. A sleep that
            // has begun runs to its end even if the switch is changed meanwhile.
            if (const int ms = faults_.delay_ms.load(); ms > 0 && faults_.delays(req.path)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            }
            if (faults_.drop.load() && drop_connection(req)) {
                // The client does not see this status, as its connection is already shut down.
                // Handled keeps the request from reaching its route.
                res.status = 500;
                return httplib::Server::HandlerResponse::Handled;
            }
            if (const int status = faults_.fail_status.load(); status != 0) {
                res.status = status;
                // HTML on purpose of the simulation, unlike the JSON of the ordinary routes. As
                // the body is not empty, the error handler leaves it alone.
                res.set_content("<html><body><h1>" + std::to_string(status) +
                                    " Simulated failure</h1></body></html>",
                                "text/html");
                return httplib::Server::HandlerResponse::Handled;
            }
            // Answers in place of the route, so neither the token nor the request body is checked.
            if (const auto answer = faults_.answer_for(req.path)) {
                res.status = answer->status;
                res.set_content(answer->body, "application/json; charset=utf-8");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        svr.Get("/_test/faults", [this](const httplib::Request&, httplib::Response& res) {
            send_json(res, 200, faults_.to_json());
        });
        svr.Get("/_test/requests", [this](const httplib::Request&, httplib::Response& res) {
            // A decoded path need not be UTF-8: such bytes are shown replaced.
            res.status = 200;
            res.set_content(
                requests_.to_json().dump(-1, ' ', false, json::error_handler_t::replace),
                "application/json; charset=utf-8");
        });
        // Changes just the switches named in the body and returns the resulting state. The whole
        // object is validated before the first switch is set, so a rejected request leaves
        // everything as it was.
        svr.Post("/_test/faults", [this](const httplib::Request& req, httplib::Response& res,
                                         const Reader& reader) {
            std::string text;
            if (!read_body(req, reader, text, res)) return;
            // With exceptions off, malformed text gives a discarded value, which is not an object
            // either, so the next test covers both cases.
            const json body = json::parse(text, nullptr, false);
            if (!body.is_object()) return send_message(res, 400, "Se esperaba un objeto JSON.");
            const auto fail = body.find("failStatus");
            const auto delay = body.find("delayMs");
            const auto drop = body.find("drop");
            // Accepts 0, which turns the switch off, and the HTTP error range: 503 passes, while
            // 200, 600 and "503" as text are refused.
            if (fail != body.end() &&
                (!fail->is_number_integer() ||
                 (fail->get<std::int64_t>() != 0 && (*fail < 400 || *fail > 599)))) {
                return send_message(res, 400, "failStatus debe ser 0 o un estado entre 400 y 599.");
            }
            // The range is tested on the JSON number, before its conversion to int further down,
            // so a huge value is refused rather than narrowed.
            if (delay != body.end() &&
                (!delay->is_number_integer() || *delay < 0 || *delay > MAX_DELAY_MS)) {
                return send_message(res, 400, "delayMs debe estar entre 0 y 120000.");
            }
            if (drop != body.end() && !drop->is_boolean())
                return send_message(res, 400, "drop debe ser booleano.");
            // A path prefix: empty (every path) or starting with "/".
            const auto bad_prefix = [&body](const char* key) {
                const auto it = body.find(key);
                if (it == body.end()) return false;
                if (!it->is_string()) return true;
                const auto& prefix = it->get_ref<const std::string&>();
                return !prefix.empty() && prefix.rfind('/', 0) != 0;
            };
            if (bad_prefix("delayPath")) {
                return send_message(res, 400,
                                    "delayPath debe ser un texto vacío o que empiece por \"/\".");
            }
            const auto silent = body.find("silent");
            if (silent != body.end() && !silent->is_boolean())
                return send_message(res, 400, "silent debe ser booleano.");
            if (bad_prefix("silentPath")) {
                return send_message(res, 400,
                                    "silentPath debe ser un texto vacío o que empiece por \"/\".");
            }
            const auto store_drop = body.find("storeThenDrop");
            if (store_drop != body.end() && !store_drop->is_boolean()) {
                return send_message(res, 400, "storeThenDrop debe ser booleano.");
            }
            // Two levels keep three cases apart: the outer one is empty when the key is absent and
            // nothing changes; the inner one is empty when the key is null and the answer is
            // cleared; with both set a new answer is installed.
            std::optional<std::optional<Faults::Answer>> answer;
            if (const auto a = body.find("answer"); a != body.end()) {
                if (a->is_null()) {
                    answer.emplace();
                } else {
                    // For a value that is not an object the four iterators are set to end(), so
                    // that the single condition below can test everything at once.
                    const auto path = a->is_object() ? a->find("path") : a->end();
                    const auto status = a->is_object() ? a->find("status") : a->end();
                    const auto canned_body = a->is_object() ? a->find("body") : a->end();
                    const auto depth = a->is_object() ? a->find("nestDepth") : a->end();
                    // Unlike the delay and silence prefixes, this path may not be empty; "/" does
                    // the same for ordinary request paths.
                    if (!a->is_object() || path == a->end() || !path->is_string() ||
                        path->get_ref<const std::string&>().rfind("/", 0) != 0 ||
                        canned_body == a->end() || !canned_body->is_string() ||
                        (status != a->end() &&
                         (!status->is_number_integer() || *status < 200 || *status > 599)) ||
                        (depth != a->end() &&
                         (!depth->is_number_integer() || *depth < 0 || *depth > MAX_NEST_DEPTH))) {
                        return send_message(
                            res, 400,
                            "answer debe ser null o un objeto con path (\"/...\"), body (texto), "
                            "status (200-599) y nestDepth (0-1000000) opcionales.");
                    }
                    Faults::Answer canned;
                    canned.path = path->get<std::string>();
                    canned.status = status != a->end() ? status->get<int>() : 200;
                    // Expanded once here, before the lock is taken. At the maximum depth each mark
                    // grows to 2000000 bytes, far more than a request body could carry.
                    canned.body = depth != a->end() ? with_nesting(canned_body->get<std::string>(),
                                                                   depth->get<std::size_t>())
                                                    : canned_body->get<std::string>();
                    answer.emplace(std::move(canned));
                }
            }
            // From here on nothing can be rejected, so a new check belongs above this line.
            if (fail != body.end()) faults_.fail_status = fail->get<int>();
            if (delay != body.end()) faults_.delay_ms = delay->get<int>();
            if (drop != body.end()) faults_.drop = drop->get<bool>();
            if (store_drop != body.end()) faults_.store_then_drop = store_drop->get<bool>();
            {
                // Keeps request threads from reading the strings or the answer while they are
                // being replaced.
                std::lock_guard lock(faults_.answer_mutex);
                if (answer) faults_.answer = std::move(*answer);
                if (const auto it = body.find("delayPath"); it != body.end())
                    faults_.delay_path = it->get<std::string>();
                if (const auto it = body.find("silentPath"); it != body.end())
                    faults_.silent_path = it->get<std::string>();
            }
            // Set after the prefix, so that when one request changes both, silence begins with the
            // new prefix and not with the old one.
            if (silent != body.end()) faults_.silent = silent->get<bool>();
            send_json(res, 200, faults_.to_json());
        });
        svr.Post("/_test/expire-tokens", [this](const httplib::Request& req, httplib::Response& res,
                                                const Reader& reader) {
            std::string text;
            if (!read_body(req, reader, text, res)) return;
            // An empty body counts as an empty object, so a bare POST expires the tokens and
            // leaves them not refreshable.
            const json body = text.empty() ? json::object() : json::parse(text, nullptr, false);
            const auto refreshable = body.is_object() ? body.find("refreshable") : body.end();
            if (!body.is_object() || (refreshable != body.end() && !refreshable->is_boolean())) {
                return send_message(res, 400,
                                    "Se esperaba un objeto JSON con refreshable booleano.");
            }
            // The increment returns the generation that is now out of date. From generation 0,
            // `expired` is 0 and new tokens carry 1.
            const std::int64_t expired = faults_.token_generation++;
            // With refreshable true the floor for refresh is `expired`, so tokens of the
            // generation just ended can still be renewed, but older ones cannot. Otherwise the
            // floor equals the new generation, and the old tokens fail there too.
            faults_.refreshable_from =
                refreshable != body.end() && refreshable->get<bool>() ? expired : expired + 1;
            send_json(res, 200, faults_.to_json());
        });
        svr.Post("/_test/people",
                 [this](const httplib::Request& req, httplib::Response& res, const Reader& reader) {
                     std::string text;
                     if (!read_body(req, reader, text, res)) return;
                     const json body = json::parse(text, nullptr, false);
                     // A body that is not an object is treated as one without the key, so both
                     // cases get the same 400.
                     const auto count = body.is_object() ? body.find("count") : body.end();
                     if (count == body.end() || !count->is_number_integer() || *count < 1 ||
                         *count > MAX_ADDED_PEOPLE) {
                         return send_message(res, 400, "count debe estar entre 1 y 100000.");
                     }
                     const auto [first, last] = db_.add_people(count->get<int>());
                     send_json(res, 200, json{{"first", first}, {"last", last}});
                 });
        svr.Post("/_test/operators",
                 [this](const httplib::Request& req, httplib::Response& res, const Reader& reader) {
                     std::string text;
                     if (!read_body(req, reader, text, res)) return;
                     const json body = json::parse(text, nullptr, false);
                     // Filled in the order of `names`, which is also the argument order of
                     // add_operador below; the two lists must stay in step.
                     std::string fields[4];
                     const char* const names[4] = {"email", "password", "fullname", "surnames"};
                     for (int i = 0; i < 4; ++i) {
                         const auto f = body.is_object() ? body.find(names[i]) : body.end();
                         if (f == body.end() || !f->is_string() ||
                             f->get_ref<const std::string&>().empty()) {
                             return send_message(
                                 res, 400, "Se esperaban email, password, fullname y surnames.");
                         }
                         fields[i] = f->get<std::string>();
                     }
                     const auto id = db_.add_operador(fields[0], fields[1], fields[2], fields[3]);
                     // An empty result is reported as an email already in use.
                     if (!id) return send_message(res, 409, "Ya existe un operador con ese email.");
                     send_json(res, 200, json{{"id", *id}});
                 });
        // Turns the switches off but keeps the counters, the token generations, the request log
        // and the people and operators added. A test that counts requests must therefore compare
        // with the values it read before.
        svr.Post("/_test/reset",
                 [this](const httplib::Request& req, httplib::Response& res, const Reader& reader) {
                     std::string ignored;
                     if (!read_body(req, reader, ignored, res)) return;
                     faults_.fail_status = 0;
                     faults_.delay_ms = 0;
                     faults_.drop = false;
                     faults_.store_then_drop = false;
                     faults_.silent = false;
                     {
                         std::lock_guard lock(faults_.answer_mutex);
                         faults_.answer.reset();
                         faults_.delay_path.clear();
                         faults_.silent_path.clear();
                     }
                     send_json(res, 200, faults_.to_json());
                 });
    }

    // Signs a token for the operator and builds the answer that login and refresh share.
    // _authorize later reads `sub` and `gen` back and expects a string and an integer, so their
    // types must not change on one side alone.
    json _issue(const Operador& op) {
        const std::int64_t now = std::time(nullptr);
        // Seconds since the epoch, computed in 64 bits: 8 hours add 28800. The same instant is
        // sent to the client as UTC text in expiresAt.
        const std::int64_t exp = now + std::int64_t{opt_.token_hours} * 3600;
        const std::string token = signer_.sign({{"sub", std::to_string(op.id)},
                                                {"email", op.email},
                                                {"rol", op.rol},
                                                {"iat", now},
                                                {"exp", exp},
                                                {"gen", faults_.token_generation.load()}});
        return json{{"token", token},
                    {"user",
                     {{"id", op.id},
                      {"fullname", op.fullname},
                      {"surnames", op.surnames},
                      {"email", op.email},
                      {"rol", op.rol}}},
                    {"expiresAt", format_utc(static_cast<std::time_t>(exp))}};
    }

    // `refreshing`: the refresh endpoint, which also takes tokens that the test switch
    // left refreshable.
    std::optional<Operador> _authorize(const httplib::Request& req, httplib::Response& res,
                                       bool refreshing = false) {
        // Writes the 401 and returns an empty optional, so that each refusal is a single return. A
        // caller that gets the empty result must stop without touching `res`.
        const auto reject = [&res](const std::string& message) {
            res.set_header("WWW-Authenticate", "Bearer");
            send_message(res, 401, message);
            return std::nullopt;
        };
        const std::string header = req.get_header_value("Authorization");
        if (header.empty()) return reject("Falta el token de acceso. Inicia sesión.");
        // The size test comes first because the comparison reads seven characters, the length of
        // "bearer ". The scheme is compared without regard to case, so "Bearer" and "BEARER" both
        // pass.
        if (header.size() < 7 ||
            !std::equal(header.begin(), header.begin() + 7, "bearer ", [](char a, char b) {
                // The cast matters: tolower is undefined for negative values, which a char above
                // 127 can have.
                return std::tolower(static_cast<unsigned char>(a)) == b;
            })) {
            return reject("El encabezado Authorization debe ser \"Bearer {token}\".");
        }
        const std::string token = trim(std::string_view(header).substr(7));
        const TokenCheck check = signer_.verify(token, std::time(nullptr));
        switch (check.status) {
            case TokenStatus::Valid:
                break;
            case TokenStatus::Expired:
                return reject("El token ha expirado. Inicia sesión de nuevo.");
            // A damaged token and a wrong signature get the same text.
            case TokenStatus::Malformed:
            case TokenStatus::BadSignature:
                return reject("Token no válido. Inicia sesión de nuevo.");
        }
        const auto gen = check.claims.find("gen");
        // Refresh and the other routes differ just in this floor. With token_generation 3 and
        // refreshable_from 2, a token of generation 2 can be refreshed but is refused elsewhere. A
        // token without an integer `gen` counts as expired.
        const std::int64_t floor =
            refreshing ? faults_.refreshable_from.load() : faults_.token_generation.load();
        if (gen == check.claims.end() || !gen->is_number_integer() ||
            gen->get<std::int64_t>() < floor) {
            return reject("El token ha expirado. Inicia sesión de nuevo.");
        }
        const auto sub = check.claims.find("sub");
        const auto id = sub != check.claims.end() && sub->is_string()
                            ? parse_id(sub->get<std::string>())
                            : std::nullopt;
        // The operator is loaded again for each request, so a token whose operator no longer
        // exists is refused, and the handlers work with the stored data rather than with the
        // claims.
        auto op = id ? db_.operador_by_id(*id) : std::nullopt;
        if (!op) return reject("Token no válido. Inicia sesión de nuevo.");
        return op;
    }

    // Tests the form of the request step by step, each with its own 400, and compares the
    // credentials last. The type tests must come before the get calls, which throw on a value that
    // is not a string.
    void _login(const std::string& text, httplib::Response& res) {
        if (text.empty())
            return send_message(res, 400, "Falta el cuerpo JSON con email y password.");
        const json body = json::parse(text, nullptr, false);
        if (body.is_discarded()) return send_message(res, 400, "El cuerpo no es JSON válido.");
        if (!body.is_object())
            return send_message(res, 400, "Se esperaba un objeto JSON con email y password.");
        const auto email = body.find("email");
        const auto password = body.find("password");
        if (email == body.end() || password == body.end() || email->is_null() ||
            password->is_null()) {
            return send_message(res, 400, "Faltan campos obligatorios: email y password.");
        }
        if (!email->is_string() || !password->is_string()) {
            return send_message(res, 400, "Los campos email y password deben ser texto.");
        }
        // Spaces around the email are dropped, but the password is taken exactly as sent, since a
        // space may be part of it.
        const std::string e = trim(email->get<std::string>());
        const std::string& p = password->get_ref<const std::string&>();
        if (e.empty() || p.empty())
            return send_message(res, 400, "El correo y la contraseña son obligatorios.");
        // These lengths are in bytes, so accented letters count more than once.
        if (e.size() > 254 || p.size() > 1024) {
            return send_message(res, 400, "El correo o la contraseña son demasiado largos.");
        }
        const auto op = db_.operador_by_email(e);
        // The verify function returns 0 on a match. The test for a missing operator must stand
        // first, because the second part dereferences it. Both failures give the same answer,
        // which does not tell whether the email exists.
        if (!op || crypto_pwhash_str_verify(op->password_hash.c_str(), p.data(), p.size()) != 0) {
            return send_message(res, 401, "Correo o contraseña incorrectos.");
        }
        send_json(res, 200, _issue(*op));
    }

    // Sends the 400 itself when the text is not a valid id, so the caller only has to return.
    std::optional<std::int64_t> _path_id(const std::string& text, httplib::Response& res) {
        const auto id = parse_id(text);
        if (!id) send_message(res, 400, "El id de usuario debe ser un número entero positivo.");
        return id;
    }

    // Accepts 1 to 20 ASCII letters, digits or hyphens: "V-12345678" passes, while "", "12 34" and
    // "12/34" do not. Explicit ranges are used because isalnum depends on the locale.
    static bool _valid_ci(const std::string& ci) {
        if (ci.empty() || ci.size() > 20) return false;
        for (const char c : ci) {
            const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                            (c >= 'a' && c <= 'z') || c == '-';
            if (!ok) return false;
        }
        return true;
    }

    void _registrar(const httplib::Request& req, httplib::Response& res) {
        const auto op = _authorize(req, res);
        if (!op) return;
        const std::string kind = req.matches[1];
        const auto id = _path_id(req.matches[2], res);
        if (!id) return;
        // The last case needs no test of its own, as the route's pattern admits just three words.
        const Tipo tipo = kind == "entrada"  ? Tipo::Entrada
                          : kind == "salida" ? Tipo::Salida
                                             : Tipo::Auto;
        const Registration r = db_.registrar(*id, tipo, op->id);
        // Comes after the database call on purpose: the record is kept while the client hears
        // nothing, as when an answer is lost on the way. If the connection is not found, the
        // normal answer is sent.
        if (faults_.store_then_drop.load() && drop_connection(req)) {
            res.status = 500;
            return;
        }
        switch (r.outcome) {
            case Registration::Outcome::UnknownUser:
                return send_message(res, 404, "Usuario no encontrado.");
            // Both conflicts answer 409 and name the person; this one also gives the time of the
            // entry that is still open.
            case Registration::Outcome::AlreadyOpen:
                return send_message(res, 409,
                                    r.nombre + " ya tiene una entrada abierta desde las " +
                                        hour_minute(r.when) + ". Registra primero la salida.");
            case Registration::Outcome::NotOpen:
                return send_message(
                    res, 409,
                    r.nombre + " no tiene una entrada abierta: no se puede registrar la salida.");
            case Registration::Outcome::Done:
                break;
        }
        // The text follows the type in the result, not the one requested, because for Auto the
        // choice between entry and exit is made by registrar.
        json body{{"message", (r.tipo == "ENTRADA" ? "Entrada registrada a las "
                                                   : "Salida registrada a las ") +
                                  hour_minute(r.when) + "."}};
        // Sent just for Auto, where the client did not choose the type and needs to be told.
        if (tipo == Tipo::Auto) body["tipo"] = r.tipo;
        send_json(res, 200, body);
    }

    void _list(const httplib::Request& req, httplib::Response& res) {
        if (!_authorize(req, res)) return;
        // Covers the values of all parameters, including those not used below, so the filters are
        // built from valid text.
        for (const auto& [key, value] : req.params) {
            if (!is_valid_utf8(value)) {
                return send_message(res, 400, "El parámetro " + key + " no es texto UTF-8 válido.");
            }
        }
        ListFilter f;
        f.take = DEFAULT_TAKE;
        if (req.has_param("take")) {
            // A missing parameter keeps the default of 500, but one that is present must be a
            // number: 1000 passes, and 0, 1001 or an empty value gives 400.
            const auto take = parse_id(trim(req.get_param_value("take")));
            if (!take || *take < 1 || *take > MAX_TAKE) {
                return send_message(
                    res, 400,
                    "take debe ser un número entero entre 1 y " + std::to_string(MAX_TAKE) + ".");
            }
            f.take = static_cast<int>(*take);
        }
        // A missing parameter reads as an empty string, so absent, empty and blank values alike
        // mean no filter. The dates and `estado` below work the same way.
        if (const std::string q = trim(req.get_param_value("busqueda")); !q.empty()) {
            // Counts characters, not bytes: 100 times "ñ" takes 200 bytes and is still accepted.
            if (utf8_length(q) > MAX_BUSQUEDA_CHARS) {
                return send_message(res, 400,
                                    "busqueda es demasiado larga (máximo " +
                                        std::to_string(MAX_BUSQUEDA_CHARS) + " caracteres).");
            }
            f.busqueda = q;
        }
        // Runs the same steps for both ends of the range; the tuple gives the parameter name, the
        // flag for parse_local_filter and the field to fill.
        for (const auto& [key, end_of_day, target] : {std::tuple{"fechaDesde", false, &f.desde},
                                                      std::tuple{"fechaHasta", true, &f.hasta}}) {
            const std::string value = trim(req.get_param_value(key));
            if (value.empty()) continue;
            *target = parse_local_filter(value, end_of_day);
            if (!*target) {
                return send_message(res, 400,
                                    std::string(key) +
                                        " debe ser una fecha y hora local sin zona horaria "
                                        "(AAAA-MM-DDTHH:MM:SS).");
            }
        }
        // Tested only when both ends are given. Equal times are allowed.
        if (f.desde && f.hasta && *f.desde > *f.hasta) {
            return send_message(res, 400, "fechaDesde es posterior a fechaHasta.");
        }
        // Compared exactly, so "completo" in lower case is refused.
        if (const std::string estado = trim(req.get_param_value("estado")); !estado.empty()) {
            if (estado != "EN_INSTALACIONES" && estado != "COMPLETO" && estado != "PENDIENTE") {
                return send_message(res, 400,
                                    "estado debe ser EN_INSTALACIONES, COMPLETO o PENDIENTE.");
            }
            f.estado = estado;
        }
        send_json(res, 200, db_.list(f));
    }

    ServerOptions opt_;
    Database& db_;
    TokenSigner& signer_;
    Faults faults_;
    RequestLog requests_;
};

}  // namespace

// Returns 0 after a stop by signal or a normal end of listening, and 1 when the start or the
// listening fails. The order of the steps matters: signals are blocked before threads exist, and
// the port is bound before the address is printed.
int run_server(const ServerOptions& options) {
    // A negative value is the failure; 1 just means the library was already initialised. It has to
    // run before other libsodium calls.
    if (sodium_init() < 0) {
        std::cerr << "libsodium could not be initialised" << std::endl;
        return 1;
    }
    // Blocked before any thread starts, so every thread inherits the mask and only the
    // waiter below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a connection that the client or a fault switch has closed would otherwise end the
    // process; ignored, the write simply returns an error.
    std::signal(SIGPIPE, SIG_IGN);

    // Declared outside the try block so that they outlive it. The server is held by its base type
    // because it may be an SSLServer.
    std::unique_ptr<httplib::Server> svr;
    std::unique_ptr<Database> db;
    std::unique_ptr<TokenSigner> signer;
    std::string ca_note;
    try {
        // Comes first, since the key, the database and the TLS files are all placed in this
        // directory.
        ensure_private_dir(options.data_dir);
        signer =
            std::make_unique<TokenSigner>(TokenSigner::from_key_file(options.data_dir / "jwt.key"));
        db = std::make_unique<Database>(options.data_dir / "asistencia.db");
        if (options.https) {
            const TlsFiles tls = ensure_tls_files(options.data_dir);
            svr = std::make_unique<httplib::SSLServer>(tls.server_cert.c_str(),
                                                       tls.server_key.c_str());
            ca_note = fs::absolute(tls.ca_cert).string();
        } else {
            svr = std::make_unique<httplib::Server>();
        }
    } catch (const std::exception& e) {
        std::cerr << "devserver: " << e.what() << std::endl;
        return 1;
    }
    // The server's constructor does not throw on a bad certificate or key; the failure shows here.
    if (!svr->is_valid()) {
        std::cerr << "devserver: the TLS certificate or key could not be loaded" << std::endl;
        return 1;
    }

    App app(options, *db, *signer);
    app.install(*svr);
    // Room for requests held back by the delay switch without starving the others (and
    // the /_test/ switches that end the delay).
    svr->new_task_queue = [] { return new httplib::ThreadPool(REQUEST_THREADS); };

    int port = options.port;
    // Port 0 asks the system for a free port, and the number it chose replaces the 0, so the line
    // printed below shows the real one.
    if (port == 0) {
        port = svr->bind_to_any_port(options.bind);
    } else if (!svr->bind_to_port(options.bind, port)) {
        // Turns this failure into a value that the shared test below catches, as it does for a
        // failed bind to any port.
        port = -1;
    }
    if (port <= 0) {
        std::cerr << "devserver: cannot listen on " << options.bind << ":" << options.port
                  << std::endl;
        return 1;
    }

    // Written by the waiter and read by the main thread, so it must be atomic.
    std::atomic<bool> stopping{false};
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        // Set before stop(), because stop() lets listen_after_bind return in the main thread,
        // which then reads the flag to learn whether a signal was the cause.
        stopping = true;
        svr->stop();
    });

    // An IPv6 address needs brackets in a URL, so that its colons are not taken for the port:
    // "::1" becomes "[::1]".
    const std::string host =
        options.bind.find(':') != std::string::npos ? "[" + options.bind + "]" : options.bind;
    std::cout << "listening on " << (options.https ? "https" : "http") << "://" << host << ":"
              << port << "/" << std::endl;
    if (!ca_note.empty()) std::cout << "CA certificate: " << ca_note << std::endl;
    if (options.test_mode) std::cout << "test mode: fault switches at /_test/" << std::endl;

    // Blocks here for the life of the server, until the waiter calls stop() or listening fails.
    const bool ok = svr->listen_after_bind();
    // If listening ended by itself, the waiter is still in sigwait and join() would never return.
    // The signal does not end the process, because it is blocked in the threads and sigwait takes
    // it.
    if (!stopping) kill(getpid(), SIGTERM);  // releases the waiter
    waiter.join();
    return ok || stopping ? 0 : 1;
}

}  // namespace devserver
