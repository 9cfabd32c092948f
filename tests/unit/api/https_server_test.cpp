// The in-test server itself: it serves over TLS with a certificate that verifies against
// its own CA file and against nothing else.
#include "common/https_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "common/temp_data_dir.h"

namespace {

using testing_support::HttpsServer;

// Does one GET and returns curl's result code, appending the answer to `body`. `ca_file` replaces
// the default CA bundle and the CA directory is cleared, so a root installed on the machine cannot
// make the verification succeed.
CURLcode fetch(const std::string& url, const std::string& ca_file, std::string* body) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. Returning anything but s * n would make curl abort the transfer.
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
            static_cast<std::string*>(ud)->append(p, s * n);
            return s * n;
        });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, body);
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    return rc;
}

TEST(HttpsServer, ServesOverTlsTrustedOnlyThroughItsOwnCa) {
    HttpsServer server;
    server.routes().Get("/ping", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("pong", "text/plain");
    });
    server.start();
    ASSERT_GT(server.port(), 0);

    std::string body;
    EXPECT_EQ(fetch(server.base_url() + "/ping", server.ca_file().string(), &body), CURLE_OK);
    EXPECT_EQ(body, "pong");

    const auto dir = testing_support::make_temp_dir("station-ca");
    std::string ignored;
    EXPECT_EQ(fetch(server.base_url() + "/ping", testing_support::write_unrelated_ca(dir).string(),
                    &ignored),
              CURLE_PEER_FAILED_VERIFICATION);
    // This server is never started: only the CA file made by its constructor is needed, to show
    // that one test server's CA does not vouch for another's certificate.
    HttpsServer other;
    EXPECT_NE(other.ca_file(), server.ca_file());
    EXPECT_EQ(fetch(server.base_url() + "/ping", other.ca_file().string(), &ignored),
              CURLE_PEER_FAILED_VERIFICATION);
    std::filesystem::remove_all(dir);
}

}  // namespace
