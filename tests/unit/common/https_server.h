#pragma once
// A real HTTPS server on 127.0.0.1 for tests: cpp-httplib behind a certificate made
// afresh for each server (its own CA, and a server certificate for IP 127.0.0.1 signed
// by it). Register handlers on routes() before start(); the client under test trusts
// the server by taking ca_file() as its extra CA bundle.
//
//     HttpsServer server;
//     server.routes().Get("/api/x", [](const httplib::Request&, httplib::Response& res) {
//         res.set_content("{}", "application/json");
//     });
//     server.start();
//     api::ApiClient client({.base_url = server.base_url(), .ca_file = server.ca_file().string()});

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>

namespace testing_support {

class HttpsServer {
public:
    HttpsServer();
    // Stops the server; handlers still running are waited for.
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // The router. Handlers run on the server's worker threads.
    httplib::Server& routes();

    // Binds an ephemeral port on 127.0.0.1 and serves on a thread of its own; returns
    // once connections are accepted.
    void start();
    void stop();

    int port() const;
    // "https://127.0.0.1:{port}" (no trailing "/").
    std::string base_url() const;
    // PEM file of the CA that signed this server's certificate.
    const std::filesystem::path& ca_file() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A PEM file holding a fresh self-signed CA unrelated to any server: trusting it alone
// makes every HttpsServer fail verification. Written into `dir`.
std::filesystem::path write_unrelated_ca(const std::filesystem::path& dir);

}  // namespace testing_support
