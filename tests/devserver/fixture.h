#pragma once
// A fresh server (own data directory, own port) for every test, so no test sees
// another's registrations.

#include <memory>

#include <gtest/gtest.h>

#include "http.h"
#include "server_process.h"

namespace devtest {

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }

    void start(std::vector<std::string> args = {"--test-mode"}) {
        server_ = std::make_unique<ServerProcess>(std::move(args));
        http_ = std::make_unique<Http>(server_->base_url(), server_->ca_file().string());
    }

    ServerProcess& server() { return *server_; }
    const Http& http() const { return *http_; }
    std::string snapshot() { return db_snapshot(server_->db_file()); }

    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<Http> http_;
};

// A JSON error answer: a 4xx status and a non-empty `message`.
inline ::testing::AssertionResult is_client_error(const Reply& r) {
    if (r.curl_code != 0) return ::testing::AssertionFailure() << "no answer: " << r.error;
    if (r.status < 400 || r.status > 499) {
        return ::testing::AssertionFailure() << "status " << r.status << ": " << r.body;
    }
    const auto j = r.json();
    if (!j.is_object() || !j.contains("message") || !j["message"].is_string() ||
        j["message"].get<std::string>().empty()) {
        return ::testing::AssertionFailure() << "no JSON message: " << r.body;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace devtest
