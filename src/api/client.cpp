#include "api/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <vector>

#include "api/client_detail.h"
#include "storage/storage.h"
#include "support/json_read.h"
#include "support/platform.h"
#include "support/text.h"

namespace fs = std::filesystem;

namespace api {

namespace detail {

namespace {

std::string encode(std::string_view text, bool space_as_plus, bool keep_dot) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || (c == '.' && keep_dot) ||
                                c == '_' || c == '~';
        if (unreserved) {
            out.push_back(ch);
        } else if (c == ' ' && space_as_plus) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace

std::string percent_encode(std::string_view text, bool space_as_plus) {
    return encode(text, space_as_plus, true);
}

std::string path_segment(std::string_view text) { return encode(text, false, false); }

std::string form_query(const std::vector<std::pair<std::string, std::string>>& params) {
    std::string out;
    for (const auto& [key, value] : params) {
        if (!out.empty()) out.push_back('&');
        out += percent_encode(key, true);
        out.push_back('=');
        out += percent_encode(value, true);
    }
    return out;
}

std::string reason_phrase(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    const auto after_version = line.find(' ');
    if (after_version == std::string_view::npos) return {};
    const auto after_code = line.find(' ', after_version + 1);
    if (after_code == std::string_view::npos) return {};
    std::string_view reason = line.substr(after_code + 1);
    while (!reason.empty() && reason.front() == ' ') reason.remove_prefix(1);
    while (!reason.empty() && reason.back() == ' ') reason.remove_suffix(1);
    return std::string(reason);
}

std::string trust_bundle(std::string system_roots_pem, const fs::path& extra_ca_file) {
    std::string bundle = std::move(system_roots_pem);
    if (!bundle.empty() && bundle.back() != '\n') bundle.push_back('\n');
    bundle += support::read_text_file(extra_ca_file).value_or("");
    return bundle;
}

bool nests_deeper_than(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

std::string transport_error_text(int curl_code) {
    switch (static_cast<CURLcode>(curl_code)) {
        case CURLE_OPERATION_TIMEDOUT:
            return "el servidor no respondió a tiempo";
        case CURLE_COULDNT_CONNECT:
            return "el servidor rechazó la conexión o no se puede llegar a él";
        case CURLE_COULDNT_RESOLVE_HOST:
            return "no se encontró el nombre del servidor";
        case CURLE_PEER_FAILED_VERIFICATION:
            return "el certificado del servidor no es de confianza";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return "no se pudo establecer la conexión segura";
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            return "la conexión se cortó antes de recibir la respuesta";
        case CURLE_WEIRD_SERVER_REPLY:
            return "el servidor respondió algo que no es HTTP";
        default:
            return "fallo de red (código " + std::to_string(curl_code) + ")";
    }
}

std::string system_roots_pem() {
    // Schannel has no bundle file: there the roots come from the system's store.
    std::string pem = platform::system_root_certificates_pem();
    if (!pem.empty()) return pem;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || info->cainfo == nullptr) return {};
    return support::read_text_file(info->cainfo).value_or("");
}

}  // namespace detail

namespace {

constexpr std::string_view SESSION_MSG = "Sesión no válida. Inicia sesión de nuevo.";
constexpr std::string_view USER_AGENT = "EstacionAsistencia/1.0";
// Idle handles kept for reuse; more may exist while many threads send at once.
constexpr std::size_t MAX_IDLE_HANDLES = 8;

std::string trim(std::string_view s) { return std::string(support::trim(s)); }

// A body object's `token` that can be stored: text that is not blank. A token of blanks
// would be stored trimmed, as "nobody logged in", so it counts as missing.
bool has_usable_token(const std::optional<Json>& body) {
    if (!body || !body->is_object()) return false;
    const auto it = body->find("token");
    if (it == body->end() || support::is_blank_value(*it)) return false;
    return !it->is_string() || !trim(it->get_ref<const std::string&>()).empty();
}

std::optional<Json> _safe_json(const std::string& body) {
    if (detail::nests_deeper_than(body, config::HTTP_MAX_JSON_DEPTH)) return std::nullopt;
    Json value = Json::parse(body, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<Json> detail::parse_body(const std::string& body) { return _safe_json(body); }

bool detail::login_token_usable(const std::optional<Json>& body) { return has_usable_token(body); }

namespace {

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Response {
    long status = 0;
    std::string reason;
    std::string body;
};

// A response, or the transport failure's own description.
struct Outcome {
    bool sent = false;
    Response response;
    std::string error;
    // No answer because of the network (not a body over the cap, nor a closed client).
    bool unreachable = false;
};

constexpr std::string_view KNOWN_OFFLINE_ERROR = "no hay conexión con el servidor";

enum class Method { Get, Post };

struct RequestPlan {
    Method method = Method::Get;
    std::string url;
    std::vector<std::string> headers;
    std::optional<std::string> json_body;
    bool probe = false;             // short total time-out
    bool follow_redirects = false;  // the second probe alone
    bool fresh_connection = false;  // no kept-alive connection is reused
    // Ended as soon as the client learns that the server cannot be reached: a read that
    // would otherwise wait out the request time-out on a silent network.
    const std::atomic<bool>* abort_when = nullptr;
};

// Collects one transfer's status-line reason and body, refusing bodies over the cap.
struct Transfer {
    std::size_t cap = 0;
    bool too_big = false;
    std::string reason;
    std::string body;

    static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const std::size_t len = size * n;
        if (self->body.size() + len > self->cap) {
            self->too_big = true;
            return 0;  // aborts the transfer with CURLE_WRITE_ERROR
        }
        self->body.append(data, len);
        return len;
    }

    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        const auto* flag = static_cast<const std::atomic<bool>*>(user);
        return flag->load() ? 1 : 0;  // non-zero aborts with CURLE_ABORTED_BY_CALLBACK
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const std::string_view line(data, size * n);
        // Interim (100 Continue) and redirect responses have status lines too; the
        // last one read belongs to the response that is returned.
        if (line.rfind("HTTP/", 0) == 0) {
            self->reason = detail::reason_phrase(line);
            self->body.clear();
        }
        return size * n;
    }
};

}  // namespace

namespace {

// The bearer header of the stored session, or nothing when no token is stored.
std::optional<std::string> _auth_headers() {
    const Json session = storage::load_session();
    const auto it = session.find("token");
    if (it == session.end() || !it->is_string()) return std::nullopt;
    const std::string token = trim(it->get_ref<const std::string&>());
    if (token.empty()) return std::nullopt;
    return "Authorization: Bearer " + token;
}

// The outcome of the authenticated request pattern.
struct Authed {
    enum class Kind { Answered, NoSession, Transport } kind = Kind::Answered;
    Response response;
    std::optional<Json> body;
    std::string error;
    bool unreachable = false;  // Transport because of the network
};

struct PostOutcome {
    bool ok = false;
    std::string message;
    std::optional<Json> body;
};

std::string transport_message(const std::string& error) { return "Error de conexión: " + error; }

// The operator's message for a request that got no answer to read; nothing when it did.
std::optional<std::string> unanswered_message(const Authed& r) {
    switch (r.kind) {
        case Authed::Kind::NoSession:
            return std::string(SESSION_MSG);
        case Authed::Kind::Transport:
            return transport_message(r.error);
        case Authed::Kind::Answered:
            break;
    }
    return std::nullopt;
}

}  // namespace

struct ApiClient::Impl {
    ClientOptions options;
    std::string base_url;
    // System roots plus the extra CA file; empty when no extra file is configured, and
    // libcurl's own system roots apply.
    std::string ca_bundle;

    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

    // One refresh at a time: a server that rotates its tokens refuses the second of two
    // refreshes made with the same token.
    std::mutex refresh_mutex;

    // See known_offline(): set by a failed probe or an unanswered request, cleared by a
    // probe that finds the server.
    std::atomic<bool> offline{false};
    // Every probe and request takes a ticket when it starts. What it learns is applied
    // only when nothing that started later has been applied already: a probe or a
    // registration that waited out a silent network must not undo the answer of a probe
    // made after the server came back.
    std::atomic<std::uint64_t> tickets{0};
    std::mutex learned_mutex;
    std::uint64_t learned = 0;

    std::uint64_t ticket() { return ++tickets; }
    void learn(std::uint64_t ticket, bool reachable) {
        std::lock_guard lock(learned_mutex);
        if (ticket < learned) return;
        learned = ticket;
        offline = !reachable;
    }

    std::mutex pool_mutex;
    std::vector<CURL*> idle;
    std::size_t in_flight = 0;
    bool closed = false;

    explicit Impl(ClientOptions opts) : options(std::move(opts)) {
        init_curl_once();
        base_url = options.base_url;
        while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
        if (!options.ca_file.empty())
            ca_bundle = detail::trust_bundle(detail::system_roots_pem(), options.ca_file);
        // Only the DNS and TLS-session caches are shared: libcurl's shared connection
        // cache is not safe across threads, so each pooled handle keeps its own.
        share = curl_share_init();
        if (share != nullptr) {
            curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock_share);
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_share);
            curl_share_setopt(share, CURLSHOPT_USERDATA, this);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
    }

    ~Impl() {
        close();
        std::lock_guard lock(pool_mutex);
        if (in_flight == 0 && share != nullptr) {
            curl_share_cleanup(share);
            share = nullptr;
        }
    }

    static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (data >= 0 && data < CURL_LOCK_DATA_LAST)
            self->share_locks[static_cast<std::size_t>(data)].lock();
    }

    static void unlock_share(CURL*, curl_lock_data data, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (data >= 0 && data < CURL_LOCK_DATA_LAST)
            self->share_locks[static_cast<std::size_t>(data)].unlock();
    }

    void close() {
        std::lock_guard lock(pool_mutex);
        closed = true;
        for (CURL* h : idle) curl_easy_cleanup(h);
        idle.clear();
        if (in_flight == 0 && share != nullptr) {
            curl_share_cleanup(share);
            share = nullptr;
        }
    }

    CURL* acquire() {
        std::lock_guard lock(pool_mutex);
        if (closed) return nullptr;
        CURL* h = nullptr;
        if (!idle.empty()) {
            h = idle.back();
            idle.pop_back();
        } else {
            h = curl_easy_init();
            if (h == nullptr) return nullptr;
        }
        ++in_flight;
        return h;
    }

    void release(CURL* h) {
        std::lock_guard lock(pool_mutex);
        --in_flight;
        if (closed || idle.size() >= MAX_IDLE_HANDLES) {
            curl_easy_cleanup(h);
        } else {
            idle.push_back(h);
        }
        if (closed && in_flight == 0 && share != nullptr) {
            curl_share_cleanup(share);
            share = nullptr;
        }
    }

    std::string url_for(std::string_view path) const { return base_url + "/" + std::string(path); }

    void configure(CURL* h, const RequestPlan& plan, Transfer& transfer, curl_slist* headers,
                   bool shared) const {
        curl_easy_setopt(h, CURLOPT_URL, plan.url.c_str());
        // The path goes out as built: libcurl would otherwise resolve "/../" and "/./"
        // steps in it and send the request elsewhere.
        curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https,http");
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        // Nothing comes from the environment: the proxy is the build's or none ("" turns
        // libcurl's reading of the proxy variables off), and no host list from the
        // environment lets a request bypass it.
        curl_easy_setopt(h, CURLOPT_PROXY, options.proxy.c_str());
        curl_easy_setopt(h, CURLOPT_NOPROXY, "");
        curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(USER_AGENT).c_str());
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        // Older versions are refused whatever the TLS library would still allow.
        curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
#ifdef _WIN32
        // Schannel: a certificate from a CA without a reachable revocation list (a
        // private CA) is still checked, not refused for the missing list.
        curl_easy_setopt(h, CURLOPT_SSL_OPTIONS,
                         static_cast<long>(CURLSSLOPT_NATIVE_CA | CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
        if (!ca_bundle.empty()) {
            curl_blob blob{const_cast<char*>(ca_bundle.data()), ca_bundle.size(), CURL_BLOB_COPY};
            curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
        }
        if (shared && share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share);

        if (plan.probe) {
            const auto ms = static_cast<long>(std::ceil(options.probe_timeout_s * 1000.0));
            const auto connect_ms =
                static_cast<long>(std::ceil(options.probe_connect_timeout_s * 1000.0));
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(ms, connect_ms));
        } else {
            // As long as data moves the request may take longer; 40 s without a single
            // byte in either direction ends it.
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(std::ceil(options.timeout_s * 1000.0)));
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                             std::max(1L, static_cast<long>(std::ceil(options.timeout_s))));
        }
        if (plan.abort_when != nullptr) {
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, plan.abort_when);
        }
        if (plan.fresh_connection) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, plan.follow_redirects ? 1L : 0L);
        if (plan.follow_redirects) curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);

        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(options.max_body_bytes));
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

        if (plan.method == Method::Post) {
            // libcurl re-sends a request on a fresh connection when a reused one dies
            // before any answer byte, although the server may already have acted on it:
            // a registration would be stored twice. A POST therefore never reuses one.
            curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            const std::string& body = plan.json_body ? *plan.json_body : std::string();
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
        } else {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        }
    }

    // Sends one request. `pooled` false: a fresh handle of its own, torn down afterwards.
    Outcome send(const RequestPlan& plan, bool pooled = true) {
        CURL* h = nullptr;
        if (pooled) {
            h = acquire();
            if (h == nullptr) return Outcome{false, {}, "el cliente está cerrado"};
        } else {
            {
                std::lock_guard lock(pool_mutex);
                if (closed) return Outcome{false, {}, "el cliente está cerrado"};
            }
            h = curl_easy_init();
            if (h == nullptr) return Outcome{false, {}, "no se pudo iniciar la conexión"};
        }

        curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
        // No "Expect: 100-continue" round trip for bodies.
        headers = curl_slist_append(headers, "Expect:");
        // An empty POST would otherwise carry libcurl's form content type.
        if (plan.json_body) {
            headers = curl_slist_append(headers, "Content-Type: application/json");
        } else if (plan.method == Method::Post) {
            headers = curl_slist_append(headers, "Content-Type:");
        }
        for (const auto& header : plan.headers)
            headers = curl_slist_append(headers, header.c_str());

        Transfer transfer;
        transfer.cap = options.max_body_bytes;
        configure(h, plan, transfer, headers, pooled);
        const CURLcode rc = curl_easy_perform(h);

        Outcome outcome;
        if (rc == CURLE_OK) {
            outcome.sent = true;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.response.status);
            outcome.response.reason = std::move(transfer.reason);
            outcome.response.body = std::move(transfer.body);
        } else if (transfer.too_big || rc == CURLE_FILESIZE_EXCEEDED) {
            outcome.error = "respuesta demasiado grande (más de " +
                            std::to_string(options.max_body_bytes) + " bytes)";
        } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
            outcome.error = std::string(KNOWN_OFFLINE_ERROR);
            outcome.unreachable = true;
        } else {
            outcome.error = detail::transport_error_text(rc);
            outcome.unreachable = true;
        }

        curl_slist_free_all(headers);
        // The next request on this handle sets every option afresh; its connections,
        // TLS sessions and share stay.
        curl_easy_reset(h);
        if (pooled) {
            release(h);
        } else {
            curl_easy_cleanup(h);
        }
        return outcome;
    }

    // The authenticated request pattern: refresh when due, bearer header, one
    // refresh-and-retry on 401. `read` is a GET.
    Authed authed_request(ApiClient& client, bool read,
                          const std::function<Outcome(const std::string&)>& send_with) {
        // Known unreachable: a read sends nothing (not even a refresh that is due), so a
        // silent network costs nothing until a probe finds the server again. A
        // registration is sent: its caller has just probed and found the server.
        if (read && offline.load())
            return {
                Authed::Kind::Transport, {}, std::nullopt, std::string(KNOWN_OFFLINE_ERROR), true};
        const std::uint64_t started = ticket();
        client.ensure_session();
        auto auth = _auth_headers();
        if (!auth) return {Authed::Kind::NoSession, {}, std::nullopt, {}};
        const auto unanswered = [this, started](const Outcome& out) {
            if (out.unreachable) learn(started, false);
            return Authed{Authed::Kind::Transport, {}, std::nullopt, out.error, out.unreachable};
        };
        Outcome out = send_with(*auth);
        if (!out.sent) return unanswered(out);
        if (out.response.status == 401 && refresh_unless_renewed(*auth)) {
            auth = _auth_headers();
            if (!auth) return {Authed::Kind::NoSession, {}, std::nullopt, {}};
            out = send_with(*auth);
            if (!out.sent) return unanswered(out);
        }
        if (out.response.status == 401) return {Authed::Kind::NoSession, {}, std::nullopt, {}};
        Authed result;
        result.body = _safe_json(out.response.body);
        result.response = std::move(out.response);
        return result;
    }

    // After a 401 to the request sent with `refused_auth`: waits for any refresh under
    // way, and refreshes only when none has replaced that token meanwhile.
    bool refresh_unless_renewed(const std::string& refused_auth) {
        std::lock_guard lock(refresh_mutex);
        const auto current = _auth_headers();
        if (current && *current != refused_auth) return true;
        return refresh_holding_lock();
    }

    // The refresh itself; the caller holds refresh_mutex.
    bool refresh_holding_lock() {
        try {
            // A logout while the answer is awaited ends this session: the answer is dropped.
            const std::uint64_t generation = storage::session_generation();
            const auto auth = _auth_headers();
            if (!auth) return false;
            RequestPlan plan;
            plan.method = Method::Post;
            plan.url = url_for("api/ApiUsertbs/refresh");
            plan.headers = {*auth};
            const Outcome out = send(plan);
            if (!out.sent || out.response.status >= 400) return false;
            const auto body = _safe_json(out.response.body);
            if (!has_usable_token(body)) return false;
            storage::apply_login_response(*body, generation);
            return true;
        } catch (...) {
            return false;
        }
    }

    // GET of `url` under the authenticated request pattern.
    Authed authed_get(ApiClient& client, const std::string& url) {
        return authed_request(client, true, [&](const std::string& auth) {
            RequestPlan plan;
            plan.url = url;
            plan.headers = {auth};
            plan.abort_when = &offline;
            return send(plan);
        });
    }

    PostOutcome post_asistencia(ApiClient& client, const std::string& path) {
        const std::string url = url_for(path);
        const Authed r = authed_request(client, false, [&](const std::string& auth) {
            RequestPlan plan;
            plan.method = Method::Post;
            plan.url = url;
            plan.headers = {auth};
            return send(plan);
        });
        if (auto message = unanswered_message(r)) return {false, std::move(*message), std::nullopt};
        const bool ok = r.response.status >= 200 && r.response.status <= 299;
        return {ok, _msg_from_json(r.body, r.response.reason), r.body};
    }
};

std::string _msg_from_json(const std::optional<Json>& body, std::string_view fallback) {
    if (body && body->is_object()) {
        const auto it = body->find("message");
        if (it != body->end() && !support::is_blank_value(*it)) return support::text_form(*it);
    }
    return std::string(fallback);
}

ApiClient::ApiClient(ClientOptions options) : _impl(std::make_unique<Impl>(std::move(options))) {}

ApiClient::~ApiClient() = default;

void ApiClient::close() { _impl->close(); }

const std::string& ApiClient::base_url() const { return _impl->base_url; }

LoginResult ApiClient::login(std::string_view email, std::string_view password) {
    const Json payload = {{"email", trim(email)}, {"password", std::string(password)}};
    RequestPlan plan;
    plan.method = Method::Post;
    plan.url = _impl->url_for("api/ApiUsertbs/login");
    plan.json_body = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    const Outcome out = _impl->send(plan);
    if (!out.sent)
        return {false, "No se pudo conectar a " + _impl->base_url + ": " + out.error, std::nullopt};

    const auto body = _safe_json(out.response.body);
    if (out.response.status >= 400)
        return {false, _msg_from_json(body, "Error " + std::to_string(out.response.status)),
                std::nullopt};
    if (!has_usable_token(body))
        return {false, "Respuesta inválida del servidor (sin token).", std::nullopt};
    Json session = storage::apply_login_response(*body);
    return {true, "Login correcto", std::move(session)};
}

bool ApiClient::refresh() {
    std::lock_guard lock(_impl->refresh_mutex);
    return _impl->refresh_holding_lock();
}

bool ApiClient::ensure_session(bool force) {
    if (!storage::is_authenticated()) return false;
    if (!force && !storage::needs_refresh()) return true;
    std::lock_guard lock(_impl->refresh_mutex);
    // A refresh that ended while this one waited has already renewed the token.
    if (!force && !storage::needs_refresh()) return true;
    return _impl->refresh_holding_lock() || storage::is_authenticated();
}

UsuarioResult ApiClient::get_usuario(std::optional<std::int64_t> user_id,
                                     std::optional<std::string> ci) {
    std::string path;
    if (ci && !ci->empty()) {
        path = "api/ApiAsistencias/cedula/" + detail::path_segment(trim(*ci));
    } else {
        path = "api/ApiAsistencias/usuario/" + std::to_string(user_id.value_or(0));
    }
    const std::string url = _impl->url_for(path);
    const Authed r = _impl->authed_get(*this, url);
    if (auto message = unanswered_message(r))
        return {false, std::move(*message), std::nullopt, r.unreachable};
    if (r.response.status >= 400)
        return {false, _msg_from_json(r.body, "Usuario no encontrado"), std::nullopt};
    if (r.body && r.body->is_object()) return {true, "OK", *r.body};
    return {true, "OK", std::nullopt};
}

OpResult ApiClient::registrar_entrada(std::int64_t user_id) {
    const auto r =
        _impl->post_asistencia(*this, "api/ApiAsistencias/entrada/" + std::to_string(user_id));
    return {r.ok, r.message};
}

OpResult ApiClient::registrar_salida(std::int64_t user_id) {
    const auto r =
        _impl->post_asistencia(*this, "api/ApiAsistencias/salida/" + std::to_string(user_id));
    return {r.ok, r.message};
}

AutoResult ApiClient::registrar_auto(std::int64_t user_id) {
    const auto r =
        _impl->post_asistencia(*this, "api/ApiAsistencias/auto/" + std::to_string(user_id));
    AutoResult result{r.ok, r.message, std::nullopt};
    if (r.body && r.body->is_object()) {
        const auto it = r.body->find("tipo");
        if (it != r.body->end() && !it->is_null()) result.tipo = support::text_form(*it);
    }
    return result;
}

ListResult ApiClient::get_asistencias(std::optional<std::string> busqueda,
                                      std::optional<std::string> fecha_desde,
                                      std::optional<std::string> fecha_hasta,
                                      std::optional<std::string> estado, int take) {
    std::vector<std::pair<std::string, std::string>> params{{"take", std::to_string(take)}};
    if (busqueda && !busqueda->empty()) params.emplace_back("busqueda", trim(*busqueda));
    if (fecha_desde && !fecha_desde->empty()) params.emplace_back("fechaDesde", *fecha_desde);
    if (fecha_hasta && !fecha_hasta->empty()) params.emplace_back("fechaHasta", *fecha_hasta);
    if (estado && !estado->empty()) params.emplace_back("estado", trim(*estado));
    const std::string url = _impl->url_for("api/ApiAsistencias?" + detail::form_query(params));

    const Authed r = _impl->authed_get(*this, url);
    if (auto message = unanswered_message(r)) return {false, std::move(*message), Json::array()};
    if (r.response.status >= 400)
        return {false, _msg_from_json(r.body, "Error HTTP " + std::to_string(r.response.status)),
                Json::array()};
    if (r.body && r.body->is_array()) return {true, "OK", *r.body};
    return {false, "Respuesta inválida del servidor", Json::array()};
}

bool ApiClient::is_online() {
    const std::uint64_t started = _impl->ticket();
    bool online = false;
    try {
        RequestPlan first;
        first.url = _impl->base_url + "/";
        first.probe = true;
        // A kept-alive connection from before the outage may have died in silence, and on
        // it nothing bounds the wait but the total time-out: while the server is known
        // unreachable, the probe makes a connection of its own, bounded by the connect
        // time-out.
        first.fresh_connection = _impl->offline.load();
        const Outcome a = _impl->send(first);
        if (a.sent) {
            online = a.response.status < 500;
        } else {
            RequestPlan second;
            second.url = _impl->base_url;
            second.probe = true;
            second.follow_redirects = true;
            online = _impl->send(second, /*pooled=*/false).sent;
        }
    } catch (...) {
        online = false;
    }
    _impl->learn(started, online);
    return online;
}

bool ApiClient::known_offline() const { return _impl->offline.load(); }

}  // namespace api
