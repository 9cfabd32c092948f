#pragma once
// ApiClient: the station's one connection to the attendance server. Blocking calls on
// libcurl; it holds no thread of its own and any thread may call any operation at once.
// Every operation answers with a result (success flag, Spanish message, data) instead
// of throwing; only a login response that cannot be stored passes its failure on.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "support/json_file.h"

namespace api {

using Json = support::Json;

struct LoginResult {
    bool ok = false;
    std::string message;
    std::optional<Json> session;
};

struct UsuarioResult {
    bool ok = false;
    std::string message;
    std::optional<Json> usuario;  // a UsuarioDto object; absent when the body was not one
    // No HTTP answer came (time-out, refused, reset, TLS, name resolution, or the client
    // already knew the server unreachable); an answer of any status is not this.
    bool unreachable = false;
};

struct OpResult {
    bool ok = false;
    std::string message;
};

struct AutoResult {
    bool ok = false;
    std::string message;
    std::optional<std::string> tipo;
};

struct ListResult {
    bool ok = false;
    std::string message;
    Json rows = Json::array();  // the server's array as received
};

struct ClientOptions {
    std::string base_url = std::string(config::API_BASE_URL);
    // Extra CA bundle trusted besides the system roots; empty for none.
    std::string ca_file = std::string(config::API_CA_FILE);
    // Proxy URL every request goes through; empty for none.
    std::string proxy = std::string(config::API_HTTP_PROXY);
    double timeout_s = config::HTTP_TIMEOUT;
    double probe_timeout_s = config::PROBE_TIMEOUT;
    // The probe's connection phase alone (name, TCP and TLS handshakes).
    double probe_connect_timeout_s = config::PROBE_CONNECT_TIMEOUT;
    std::size_t max_body_bytes = config::HTTP_MAX_BODY_BYTES;
};

class ApiClient {
public:
    explicit ApiClient(ClientOptions options = {});
    ~ApiClient();
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    // Closes the connection pool; no request may follow.
    void close();

    const std::string& base_url() const;

    LoginResult login(std::string_view email, std::string_view password);
    bool refresh();
    bool ensure_session(bool force = false);
    // By cédula when `ci` is given and not empty, otherwise by id (absent sent as 0).
    UsuarioResult get_usuario(std::optional<std::int64_t> user_id,
                              std::optional<std::string> ci = std::nullopt);
    OpResult registrar_entrada(std::int64_t user_id);
    OpResult registrar_salida(std::int64_t user_id);
    AutoResult registrar_auto(std::int64_t user_id);
    ListResult get_asistencias(std::optional<std::string> busqueda = std::nullopt,
                               std::optional<std::string> fecha_desde = std::nullopt,
                               std::optional<std::string> fecha_hasta = std::nullopt,
                               std::optional<std::string> estado = std::nullopt, int take = 500);
    bool is_online();
    // True from a probe that found the server unreachable, or a request that got no
    // answer at all, until a probe finds it again (of several, the one that started last
    // counts). Meanwhile look-ups and lists fail at once with the connection message, and
    // those under way are ended. Starts false: the first operation probes.
    bool known_offline() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// The text of `message` when `body` is an object whose `message` is present and not
// empty (nor null, 0 or false); `fallback` otherwise.
std::string _msg_from_json(const std::optional<Json>& body, std::string_view fallback);

}  // namespace api
