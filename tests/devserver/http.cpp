/*
 * Sends one HTTP request per call through libcurl and returns whatever came back, including
 * transport errors, as a Reply for the test to judge. The Http shorthands add headers and the
 * bearer token and pass through raw(), which joins base and path, to send(). Each send() opens and
 * frees its own handle, so no connection or cookie carries over between requests.
 */
#include "http.h"

#include <cctype>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "seed.h"

namespace devtest {

namespace {

// curl may deliver a body in several pieces, hence the append. Returning any other number than the
// bytes received makes curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

}  // namespace

nlohmann::json Reply::json() const { return nlohmann::json::parse(body, nullptr, false); }

Reply send(const Request& r) {
    Reply reply;
    CURL* curl = curl_easy_init();
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& h : r.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, r.timeout_ms);
    // Keeps curl from resolving "/../" and "/./" itself, so that the server sees such paths as
    // written.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    if (!r.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, r.ca_file.c_str());
    if (r.body) {
        // curl does not copy this buffer; r outlives the transfer. The explicit size lets a body
        // contain NUL bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body->c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(r.body->size()));
    }
    // Replaces only the verb. POSTFIELDS alone would make every request with a body a POST, and a
    // POST without a body goes out with no Content-Length.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    const CURLcode rc = curl_easy_perform(curl);
    reply.curl_code = rc;
    reply.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    char* ct = nullptr;
    // The pointer belongs to the handle, so the text is copied before the cleanup.
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &ct);
    if (ct) reply.content_type = ct;
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

Reply Http::get(const std::string& path, const std::string& token) const {
    std::vector<std::string> headers{"Accept: application/json"};
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return raw("GET", path, std::nullopt, headers);
}

Reply Http::post(const std::string& path, const std::string& token,
                 std::optional<std::string> body) const {
    std::vector<std::string> headers{"Accept: application/json", "Content-Type: application/json"};
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return raw("POST", path, std::move(body), headers);
}

Reply Http::raw(std::string method, const std::string& path, std::optional<std::string> body,
                std::vector<std::string> headers) const {
    Request r;
    r.method = std::move(method);
    // Joined without a separator: the base ends in a slash, so paths are given without a leading
    // one.
    r.url = base_ + path;
    r.body = std::move(body);
    r.headers = std::move(headers);
    r.ca_file = ca_;
    return send(r);
}

std::string Http::login() const {
    const nlohmann::json creds{{"email", devserver::DEMO_OPERATOR_EMAIL},
                               {"password", devserver::DEMO_OPERATOR_PASSWORD}};
    const Reply r = post("api/ApiUsertbs/login", {}, creds.dump());
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    const auto j = r.json();
    // A failed login is recorded but does not stop the test; the caller then gets an empty token,
    // which get() and post() send as no Authorization header.
    return j.is_object() ? j.value("token", std::string()) : std::string();
}

std::string form_encode(const std::string& value) {
    std::string out;
    static const char* hex = "0123456789ABCDEF";
    // The unsigned type keeps bytes above 127 from giving a negative index into hex: "é" is C3 A9
    // and becomes %C3%A9.
    for (const unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace devtest
