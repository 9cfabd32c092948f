#pragma once
// Plain libcurl requests for the server tests: exact paths (nothing re-encoded), any
// method, optional body, TLS verified against the server's own CA.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace devtest {

struct Reply {
    int curl_code = 0;  // CURLE_OK when a response arrived
    std::string error;
    long status = 0;
    std::string content_type;
    std::string body;

    // The body as JSON; discarded (is_discarded()) when it is not JSON.
    nlohmann::json json() const;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::optional<std::string> body;  // absent: no body and no Content-Length
    std::vector<std::string> headers;
    std::string ca_file;  // empty: the system roots only
    long timeout_ms = 30000;
};

Reply send(const Request& request);

// Shorthands for requests against `base` ("https://127.0.0.1:PORT/").
class Http {
public:
    Http(std::string base, std::string ca_file) : base_(std::move(base)), ca_(std::move(ca_file)) {}

    Reply get(const std::string& path, const std::string& token = {}) const;
    Reply post(const std::string& path, const std::string& token = {},
               std::optional<std::string> body = std::nullopt) const;
    Reply raw(std::string method, const std::string& path, std::optional<std::string> body,
              std::vector<std::string> headers) const;

    // Logs the demo operator in and answers the token (fails the test otherwise).
    std::string login() const;

    const std::string& base() const { return base_; }
    const std::string& ca() const { return ca_; }

private:
    std::string base_;
    std::string ca_;
};

// A query string value in form encoding.
std::string form_encode(const std::string& value);

}  // namespace devtest
