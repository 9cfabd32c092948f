#pragma once
// What the window tests share: a small attendance server on real HTTPS (with gates that
// hold a request until the test lets it go), addresses that refuse connections, a data
// directory for the whole test program, and helpers to write a stored session.

#include <QCoreApplication>
#include <QLabel>
#include <QPalette>
#include <QPointer>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/client.h"
#include "common/https_server.h"
#include "common/temp_data_dir.h"
#include "config.h"
#include "storage/storage.h"
#include "ui/registros_panel.h"
#include "ui/scan_window.h"
#include "widget_lookup.h"

// Waits on a condition while the event loop runs. The bound is generous because the
// machine running the tests may be loaded; a passing check returns as soon as it holds.
#define WAIT_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, station_test::kWaitMs)
#define WAIT_COMPARE(actual, expected) \
    QTRY_COMPARE_WITH_TIMEOUT(actual, expected, station_test::kWaitMs)

namespace station_test {

using Json = support::Json;

inline constexpr int kWaitMs = 20000;

inline const std::string kEmail = "ana@quira.test";
inline const std::string kPassword = "clave-segura";

// Holds requests while closed. It opens by itself after a while longer than any wait of
// the tests, so that a UI thread that wrongly waits for the answer is not stuck for
// ever; `held()` then tells.
class Gate {
public:
    void close() {
        std::lock_guard lock(m_);
        closed_ = true;
    }
    void open() {
        {
            std::lock_guard lock(m_);
            closed_ = false;
        }
        cv_.notify_all();
    }
    bool held() {
        std::lock_guard lock(m_);
        return closed_;
    }
    void pass() {
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !closed_; })) {
            closed_ = false;
        }
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool closed_ = false;
};

class FakeStationServer {
public:
    FakeStationServer() {
        auto& r = https_.routes();
        r.Get("/", [this](const httplib::Request&, httplib::Response& res) {
            hit("probe");
            probe_gate.pass();
            res.status = probe_status.load();
            res.set_content("{}", "application/json");
        });
        r.Post("/api/ApiUsertbs/login", [this](const httplib::Request& req,
                                               httplib::Response& res) {
            hit("login");
            login_gate.pass();
            const Json body = Json::parse(req.body, nullptr, false);
            const std::string email = body.value("email", "");
            const std::string password = body.value("password", "");
            {
                std::lock_guard lock(m_);
                last_password_ = password;
            }
            if (email == kEmail && password == kPassword) {
                res.set_content(login_body("tok-login").dump(), "application/json");
            } else {
                res.status = 401;
                res.set_content(R"({"message":"Credenciales incorrectas."})", "application/json");
            }
        });
        r.Post("/api/ApiUsertbs/refresh", [this](const httplib::Request&, httplib::Response& res) {
            hit("refresh");
            refresh_gate.pass();
            res.set_content(login_body("tok-refreshed").dump(), "application/json");
        });
        r.Post(R"(/api/ApiAsistencias/(entrada|salida)/(\d+))",
               [this](const httplib::Request& req, httplib::Response& res) {
                   const std::string tipo = req.matches[1];
                   hit(tipo);
                   registration_gate.pass();
                   res.status = tipo == "entrada" ? entrada_status.load() : salida_status.load();
                   res.set_content(res.status < 300 ? R"({"message":"Registrado."})"
                                                    : R"({"message":"Registro rechazado."})",
                                   "application/json");
               });
        r.Get("/api/ApiAsistencias", [this](const httplib::Request&, httplib::Response& res) {
            hit("lista");
            res.set_content("[]", "application/json");
        });
        https_.start();
    }

    ~FakeStationServer() {
        for (Gate* g : {&probe_gate, &login_gate, &refresh_gate, &registration_gate}) g->open();
        https_.stop();
    }

    api::ClientOptions options() const {
        api::ClientOptions o;
        o.base_url = https_.base_url();
        o.ca_file = https_.ca_file().string();
        return o;
    }
    std::string base_url() const { return https_.base_url(); }

    int hits(const std::string& what) {
        std::lock_guard lock(m_);
        return hits_[what];
    }
    std::string last_password() {
        std::lock_guard lock(m_);
        return last_password_;
    }

    Gate probe_gate;
    Gate login_gate;
    Gate refresh_gate;
    // Holds registrations (counted on arrival) while the probe still answers: a server
    // that stalls its API.
    Gate registration_gate;
    std::atomic<int> probe_status{200};
    std::atomic<int> entrada_status{200};
    std::atomic<int> salida_status{200};

private:
    static Json login_body(const std::string& token) {
        return Json{{"token", token},
                    {"user",
                     {{"id", 7},
                      {"fullname", "Ana"},
                      {"surnames", "Pérez"},
                      {"email", kEmail},
                      {"rol", "OPERADOR"}}},
                    {"expiresInHours", 72}};
    }
    void hit(const std::string& what) {
        std::lock_guard lock(m_);
        ++hits_[what];
    }

    std::mutex m_;
    std::map<std::string, int> hits_;
    std::string last_password_;
    testing_support::HttpsServer https_;
};

// A base URL on 127.0.0.1 where nothing listens: connections are refused at once.
inline std::string refused_base_url() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// Clients live until the process ends: workers of a finished test may still hold one.
inline api::ApiClient& make_client(api::ClientOptions options) {
    return *new api::ApiClient(std::move(options));
}
inline api::ApiClient& unreachable_client() {
    api::ClientOptions o;
    o.base_url = refused_base_url();
    return make_client(o);
}

// One data directory for the whole program (config's paths are set once, before any
// worker runs); every test starts from an empty one, and it is removed at exit.
inline void use_test_data_dir() {
    struct Dir {
        std::filesystem::path path = testing_support::make_temp_dir("station-ui-test");
        Dir() { config::init_paths_for_tests(path); }
        Dir(const Dir&) = delete;
        Dir& operator=(const Dir&) = delete;
        ~Dir() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const Dir dir;
    std::error_code ec;
    std::filesystem::remove_all(config::DATA_DIR, ec);
    std::filesystem::create_directories(config::DATA_DIR, ec);
}

inline std::string utc_iso_in_hours(int hours) {
    const std::time_t t = std::time(nullptr) + static_cast<std::time_t>(hours) * 3600;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    return buf;
}

inline void write_session(const Json& fullname, const Json& email, int hours_left = 72) {
    storage::save_session(Json{{"token", "tok-stored"},
                               {"user_id", 7},
                               {"fullname", fullname},
                               {"email", email},
                               {"rol", "OPERADOR"},
                               {"expires_at", utc_iso_in_hours(hours_left)}});
}

// A scan window for the stored operator "Ana", owned by a new hidden master window; its
// online poll is cancelled so that each test decides when the server is asked.
inline ui::ScanWindow* open_scan_window(QPointer<QWidget>& master, api::ApiClient& client) {
    write_session("Ana", kEmail);
    master = new QWidget;
    auto* w = new ui::ScanWindow(master, client);
    w->cancel_poll();
    return w;
}

// Lets a scan window's background work end before the test tears the window down.
inline void settle_scan_window(ui::ScanWindow* w) {
    w->cancel_poll();
    WAIT_VERIFY(!w->_status_probe_running());
    auto* registros = w->findChild<ui::RegistrosPanel*>(QStringLiteral("registros"));
    WAIT_VERIFY(!registros || !registros->loading());
}

inline bool session_file_exists() { return std::filesystem::exists(config::SESSION_FILE); }

inline QColor text_color(QWidget* w) {
    w->ensurePolished();
    return w->palette().color(QPalette::WindowText);
}

inline QColor color(std::string_view hex) {
    return QColor(QString::fromUtf8(hex.data(), static_cast<qsizetype>(hex.size())));
}

// The tones of play_success and play_error (sound.cpp).
constexpr int kSuccessFirst = 880;
constexpr int kSuccessSecond = 1318;
constexpr int kErrorTone = 320;

// The tones played, as the tone seam hands them over from any thread.
class Tones {
public:
    void add(int freq) {
        std::lock_guard lock(m_);
        freqs_.push_back(freq);
    }
    int count(int freq) {
        std::lock_guard lock(m_);
        return static_cast<int>(std::count(freqs_.begin(), freqs_.end(), freq));
    }
    void clear() {
        std::lock_guard lock(m_);
        freqs_.clear();
    }

private:
    std::mutex m_;
    std::vector<int> freqs_;
};

}  // namespace station_test
