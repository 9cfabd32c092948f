// Token refresh against a server that rotates its tokens: a token is taken by refresh
// once, and the answer's new token replaces it. Several requests refused together must
// share one refresh.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "api/client.h"
#include "common/https_server.h"
#include "common/temp_data_dir.h"
#include "config.h"
#include "storage/storage.h"

using api::Json;

namespace {

class RotatingServer {
public:
    explicit RotatingServer(int refused_together) : refused_together_(refused_together) {
        auto& r = https_.routes();
        r.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("ok", "text/plain");
        });
        r.Get(R"(/api/ApiAsistencias/usuario/(\d+))", [this](const httplib::Request& req,
                                                             httplib::Response& res) {
            std::unique_lock lock(m_);
            if (req.get_header_value("Authorization") != "Bearer " + api_token_) {
                // The first refusals are answered together, so that every one of those
                // requests is refused before any refresh can begin.
                if (++refused_ <= refused_together_) {
                    cv_.notify_all();
                    cv_.wait_for(lock, std::chrono::seconds(10),
                                 [this] { return refused_ >= refused_together_; });
                }
                res.status = 401;
                return;
            }
            res.set_content(Json{{"id", std::stoi(req.matches[1])}, {"fullname", "Ana"}}.dump(),
                            "application/json");
        });
        r.Post("/api/ApiUsertbs/refresh",
               [this](const httplib::Request& req, httplib::Response& res) {
                   std::lock_guard lock(m_);
                   if (req.get_header_value("Authorization") != "Bearer " + refresh_token_) {
                       res.status = 401;
                       return;
                   }
                   ++refreshes_;
                   const std::string next = "tok-" + std::to_string(refreshes_);
                   refresh_token_ = api_token_ = next;
                   res.set_content(
                       Json{{"token", next},
                            {"user", {{"id", 1}, {"fullname", "Operadora"}, {"email", "op@x.ec"}}},
                            {"expiresInHours", 72}}
                           .dump(),
                       "application/json");
               });
        https_.start();
    }

    api::ClientOptions options() const {
        api::ClientOptions o;
        o.base_url = https_.base_url();
        o.ca_file = https_.ca_file().string();
        return o;
    }
    int refreshes() {
        std::lock_guard lock(m_);
        return refreshes_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    const int refused_together_;
    int refused_ = 0;
    int refreshes_ = 0;
    // The stored token is already refused by the API but still takes one refresh.
    std::string api_token_ = "none";
    std::string refresh_token_ = "tok-0";
    testing_support::HttpsServer https_;
};

class RefreshTest : public testing_support::TempDataDir {};

TEST_F(RefreshTest, RequestsRefusedTogetherShareOneRefresh) {
    constexpr int kRequests = 4;
    RotatingServer server(kRequests);
    storage::save_session(Json{{"token", "tok-0"},
                               {"user_id", 1},
                               {"fullname", "Operadora"},
                               {"email", "op@x.ec"},
                               {"rol", ""},
                               {"expires_at", "2099-01-01T00:00:00+00:00"}});
    api::ApiClient client(server.options());

    std::vector<api::UsuarioResult> results(kRequests);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
        threads.emplace_back(
            [&, i] { results[static_cast<std::size_t>(i)] = client.get_usuario(10 + i); });
    }
    for (auto& t : threads) t.join();

    for (int i = 0; i < kRequests; ++i) {
        const auto& r = results[static_cast<std::size_t>(i)];
        EXPECT_TRUE(r.ok) << i << ": " << r.message;
        ASSERT_TRUE(r.usuario.has_value()) << i;
        EXPECT_EQ((*r.usuario)["id"], 10 + i);
    }
    EXPECT_EQ(server.refreshes(), 1);
    EXPECT_EQ(storage::load_session()["token"], "tok-1");
}

}  // namespace

namespace {

// A refresh whose answer arrives after the operator has logged out: the answer is
// dropped, so the next start does not resume the operator who left.
TEST_F(RefreshTest, AnswerArrivingAfterLogoutIsNotStored) {
    std::mutex m;
    std::condition_variable cv;
    bool arrived = false;
    bool release = false;
    testing_support::HttpsServer https;
    https.routes().Post(
        "/api/ApiUsertbs/refresh", [&](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(m);
            arrived = true;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
            res.set_content(
                Json{{"token", "tok-nuevo"}, {"user", {{"id", 1}}}, {"expiresInHours", 72}}.dump(),
                "application/json");
        });
    https.start();
    storage::save_session(
        Json{{"token", "tok-0"}, {"user_id", 1}, {"expires_at", "2099-01-01T00:00:00+00:00"}});
    api::ClientOptions o;
    o.base_url = https.base_url();
    o.ca_file = https.ca_file().string();
    api::ApiClient client(o);

    bool refreshed = true;
    std::thread worker([&] { refreshed = client.refresh(); });
    bool reached = false;
    {
        std::unique_lock lock(m);
        reached = cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived; });
    }
    if (!reached) {
        // The refresh ends on its own (it failed before reaching the server); the test
        // fails, not the whole program on a thread left running.
        worker.join();
        FAIL() << "the refresh never reached the server (refreshed: " << refreshed << ")";
    }
    storage::clear_session();
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    worker.join();
    EXPECT_FALSE(refreshed);
    EXPECT_FALSE(std::filesystem::exists(config::SESSION_FILE));
    EXPECT_FALSE(storage::is_authenticated());
}

}  // namespace
