// What the client's connections are made of: the TLS versions its handshake offers, and
// the proxy it goes through (a CONNECT proxy on 127.0.0.1 written here), with nothing
// taken from the environment's proxy variables.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/client.h"
#include "common/https_server.h"
#include "common/temp_data_dir.h"
#include "storage/storage.h"

using api::ApiClient;
using api::ClientOptions;
using api::Json;
using testing_support::HttpsServer;

namespace {

// Upper bound in milliseconds on one wait for a peer, so that a connection or bytes that never
// come end in a failed expectation and not in a hang.
constexpr int kWaitMs = 10000;

// A listening TCP socket on 127.0.0.1, on a port the system picks.
class Listener {
public:
    // The port in the zeroed address is 0, which makes bind() choose a free one; getsockname()
    // then overwrites `addr` with the port really taken. If a step fails, the test is marked
    // failed and port_ stays 0.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "no loopback listener";
            return;
        }
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return port_; }
    // The next connection, or -1 when none arrives within `timeout_ms`.
    int accept_one(int timeout_ms) const {
        // Polling first is what bounds the wait: accept4() alone would block for as long as nobody
        // connects.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A peer that has closed also counts as readable; the recv() that follows then returns 0, and the
// callers take that as the end.
bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
}

// send() may take only part of the data, so the rest is offered again until nothing is left.
// MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would end
// the whole test program.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The first TLS record a client sends on a connection: its ClientHello.
std::string read_first_record(int fd) {
    std::string rec;
    char buf[4096];
    while (readable(fd, kWaitMs)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        rec.append(buf, static_cast<std::size_t>(n));
        // A record starts with five bytes: type, two of version, two of length with the high byte
        // first. Length bytes 02 00 mean 512, so the record is complete at 517 bytes and whatever
        // follows is cut off. One recv() may bring less than that, hence the loop.
        if (rec.size() >= 5) {
            const std::size_t len =
                (static_cast<unsigned char>(rec[3]) << 8) | static_cast<unsigned char>(rec[4]);
            if (rec.size() >= 5 + len) return rec.substr(0, 5 + len);
        }
    }
    // Reached when the peer closed or went quiet too early: the partial bytes are returned, so the
    // test can report how many came.
    return rec;
}

// The versions a ClientHello lists in its supported_versions extension, GREASE values
// left out; nothing when the record is not a ClientHello with that extension.
std::optional<std::vector<std::uint16_t>> offered_versions(const std::string& rec) {
    // Reading past the end gives 0, so a length field missing from a short record cannot cause an
    // access outside the string.
    const auto byte = [&](std::size_t i) -> std::size_t {
        return i < rec.size() ? static_cast<unsigned char>(rec[i]) : 0;
    };
    const auto u16 = [&](std::size_t i) { return (byte(i) << 8) | byte(i + 1); };
    // 0x16 marks a handshake record, and 0x01 right after the five-byte record header marks a
    // ClientHello.
    if (rec.size() < 9 || byte(0) != 0x16 || byte(5) != 0x01) return std::nullopt;
    // Each variable field is skipped by its own length prefix. From 43, a 32-byte session id leads
    // to 76, 62 bytes of cipher suites to 140 and one compression method to 142, where the
    // two-byte length of all the extensions stands.
    std::size_t p = 9 + 2 + 32;  // record and handshake headers, client_version, random
    p += 1 + byte(p);            // session id
    p += 2 + u16(p);             // cipher suites
    p += 1 + byte(p);            // compression methods
    const std::size_t end = p + 2 + u16(p);
    p += 2;
    // An extension needs at least its four bytes of type and length. A record cut short fails the
    // second condition and gives nullopt, not a partial list.
    while (p + 4 <= end && end <= rec.size()) {
        const std::size_t type = u16(p);
        const std::size_t len = u16(p + 2);
        p += 4;
        if (type == 0x002b) {
            std::vector<std::uint16_t> versions;
            // The extension's body is one byte of list length followed by two-byte versions. The
            // body 04 03 04 03 03 has len 5 and list_len 4, and yields 0x0304 and 0x0303.
            const std::size_t list_len = std::min(byte(p), len - 1);
            for (std::size_t i = 0; i + 2 <= list_len; i += 2) {
                const auto v = static_cast<std::uint16_t>(u16(p + 1 + i));
                // GREASE values repeat a byte whose low half is A: 0x3a3a masked with 0x0f0f gives
                // 0x0a0a and is dropped, while 0x0303 stays 0x0303 and is kept.
                if ((v & 0x0f0f) != 0x0a0a) versions.push_back(v);
            }
            return versions;
        }
        p += len;
    }
    return std::nullopt;
}

// A CONNECT proxy on 127.0.0.1 that tunnels to 127.0.0.1 alone and remembers each
// request line; with `refuse` it answers every request 403 instead.
class ConnectProxy {
public:
    // One thread accepts and every connection gets a thread of its own, so several tunnels can be
    // open together. The accept wait is only 50 ms long because stop_ is looked at between waits.
    explicit ConnectProxy(bool refuse = false) : refuse_(refuse) {
        acceptor_ = std::thread([this] {
            while (!stop_) {
                const int fd = listener_.accept_one(50);
                if (fd < 0) continue;
                std::lock_guard lock(mutex_);
                tunnels_.emplace_back([this, fd] { serve(fd); });
            }
        });
    }
    ~ConnectProxy() {
        // The accept loop and the relays both look at this flag between 50 ms polls. The acceptor
        // is joined before the tunnels, since until it ends it may still add to tunnels_.
        stop_ = true;
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (auto& t : tunnels_) t.join();
    }
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve(int client) {
        std::string head;
        char c = 0;
        // Reads one byte at a time so as to stop exactly after the blank line: bytes beyond it
        // belong to the tunnel and must be left for relay(). The size limit and the timeout end a
        // header that never finishes.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 &&
               readable(client, kWaitMs) && ::recv(client, &c, 1, 0) == 1) {
            head.push_back(c);
        }
        const std::string line = head.substr(0, head.find("\r\n"));
        {
            // The line is recorded before any answer goes out, so a client that has received its
            // answer can rely on requests() already holding it.
            std::lock_guard lock(mutex_);
            requests_.push_back(line);
        }
        const std::string prefix = "CONNECT 127.0.0.1:";
        int upstream = -1;
        // The prefix must stand at the very start of the line, which rules out other methods and
        // other hosts.
        if (!refuse_ && line.rfind(prefix, 0) == 0) {
            upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port =
                htons(static_cast<std::uint16_t>(std::atoi(line.c_str() + prefix.size())));
            if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(upstream);
                upstream = -1;
            }
        }
        if (upstream < 0) {
            write_all(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        } else if (write_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) {
            relay(client, upstream);
        }
        if (upstream >= 0) ::close(upstream);
        ::close(client);
    }

    // Copies bytes both ways without looking into them, since they are the client's own TLS
    // traffic. It returns as soon as either side closes or fails, and serve() then closes both
    // sockets.
    void relay(int a, int b) {
        char buf[16384];
        while (!stop_) {
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (::poll(p, 2, 50) < 0) return;
            for (int i = 0; i < 2; ++i) {
                // Hang-ups and errors are let through to recv() as well, because its result of 0
                // or -1 is what ends the relay.
                if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0 ||
                    !write_all(p[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n))))
                    return;
            }
        }
    }

    const bool refuse_;
    Listener listener_;
    std::atomic<bool> stop_{false};
    // Guards requests_ and tunnels_, which the acceptor, the tunnel threads and the test's thread
    // share; mutable because requests() is const.
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::thread> tunnels_;
    std::thread acceptor_;
};

// Sets environment variables for the test's length and puts the old values back.
class ScopedEnv {
public:
    // The old value is copied before setenv(), which may invalidate the pointer getenv() gave.
    // Names must not repeat: a second entry would save the value just set by the first, and the
    // destructor would leave that one behind.
    explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
        for (auto& [name, value] : vars) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, old] : saved_) {
            // An unset variable is removed again, not set to an empty string; the optional keeps
            // the two cases apart.
            if (old) {
                ::setenv(name.c_str(), old->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every variable through which libcurl would otherwise take a proxy, pointed at `url`.
std::vector<std::pair<std::string, std::string>> proxy_variables(const std::string& url) {
    std::vector<std::pair<std::string, std::string>> vars;
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        vars.emplace_back(name, url);
    return vars;
}

// Runs an HTTPS server with canned answers for the calls the tests make. The client's options
// trust that server's CA, so a failed call points to the proxy path and not to the certificate.
class Transport : public testing_support::TempDataDir {
protected:
    void SetUp() override {
        TempDataDir::SetUp();
        server_.routes().Post(
            "/api/ApiUsertbs/login", [](const httplib::Request&, httplib::Response& res) {
                res.set_content(R"({"token": "tok", "user": {"id": 1}})", "application/json");
            });
        server_.routes().Get("/api/ApiAsistencias/usuario/4",
                             [](const httplib::Request&, httplib::Response& res) {
                                 res.set_content(R"({"id": 4})", "application/json");
                             });
        server_.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{}", "application/json");
        });
        server_.start();
    }

    ClientOptions options(std::string proxy) const {
        ClientOptions o;
        o.base_url = server_.base_url();
        o.ca_file = server_.ca_file().string();
        o.proxy = std::move(proxy);
        return o;
    }
    // The exact line that ConnectProxy records for a tunnel to server_, without the line end. It
    // depends on the port and so is valid only after SetUp() has started the server.
    std::string connect_line() const {
        return "CONNECT 127.0.0.1:" + std::to_string(server_.port()) + " HTTP/1.1";
    }

    HttpsServer server_;
};

TEST(TransportTls, HandshakeOffersTls12AndNewerOnly) {
    Listener listener;
    std::string hello;
    // login() blocks on the handshake in the test's thread, so the other end needs its own. The
    // catcher never answers: it takes the first record and closes, which is why the login is
    // expected to fail.
    std::thread catcher([&] {
        const int fd = listener.accept_one(kWaitMs);
        if (fd < 0) return;
        hello = read_first_record(fd);
        ::close(fd);
    });
    ClientOptions o;
    o.base_url = "https://127.0.0.1:" + std::to_string(listener.port());
    // With no proxy the first bytes on the connection are the ClientHello; through one they would
    // be a plain-text CONNECT line.
    o.proxy.clear();
    ApiClient client(o);
    EXPECT_FALSE(client.login("a@b.ec", "x").ok);
    // Joining before `hello` is read is what makes the unlocked string safe to use here.
    catcher.join();

    // A TLS 1.3-capable library names every version it accepts in this extension; the
    // lowest one listed is the lowest it would agree to.
    const auto versions = offered_versions(hello);
    ASSERT_TRUE(versions) << "no ClientHello with supported_versions (" << hello.size()
                          << " bytes)";
    ASSERT_FALSE(versions->empty());
    // 0x0303 is TLS 1.2 and 0x0304 is TLS 1.3. Together with the find below, this pins the lowest
    // offered version to exactly 1.2.
    for (const std::uint16_t v : *versions) EXPECT_GE(v, 0x0303) << std::hex << "0x" << v;
    EXPECT_NE(std::find(versions->begin(), versions->end(), 0x0303), versions->end());
}

TEST_F(Transport, RequestsGoThroughTheConfiguredProxy) {
    ConnectProxy proxy;
    ApiClient client(options(proxy.url()));
    const auto login = client.login("a@b.ec", "x");
    ASSERT_TRUE(login.ok) << login.message;
    const auto user = client.get_usuario(4);
    EXPECT_TRUE(user.ok) << user.message;
    EXPECT_EQ(user.usuario, (Json{{"id", 4}}));
    EXPECT_TRUE(client.is_online());
    const auto seen = proxy.requests();
    ASSERT_FALSE(seen.empty());
    // The number of tunnels is left open, as the client may reuse a connection. The requests
    // themselves travel encrypted inside, so CONNECT lines are all the proxy sees.
    for (const auto& line : seen) EXPECT_EQ(line, connect_line());
}

TEST_F(Transport, AProxyThatRefusesStopsEveryRequest) {
    ConnectProxy proxy(/*refuse=*/true);
    ApiClient client(options(proxy.url()));
    const auto login = client.login("a@b.ec", "x");
    EXPECT_FALSE(login.ok);
    // rfind() with position 0 tests for a prefix: the message must name the server's URL, and the
    // detail after the colon is left free.
    EXPECT_EQ(login.message.rfind("No se pudo conectar a " + server_.base_url() + ": ", 0), 0u)
        << login.message;
    EXPECT_FALSE(client.is_online());
    EXPECT_FALSE(storage::is_authenticated());
    EXPECT_EQ(proxy.requests().front(), connect_line());
}

// The environment's variables neither add a proxy nor take the configured one away.
TEST_F(Transport, ProxyVariablesOfTheEnvironmentAreIgnored) {
    {
        // A client that obeyed the environment would fail its login here and also leave a line in
        // this proxy's list, so both are checked.
        ConnectProxy refusing(/*refuse=*/true);
        const ScopedEnv env(proxy_variables(refusing.url()));
        ApiClient client(options(""));
        const auto login = client.login("a@b.ec", "x");
        EXPECT_TRUE(login.ok) << login.message;
        EXPECT_TRUE(client.is_online());
        EXPECT_TRUE(refusing.requests().empty());
    }
    {
        ConnectProxy proxy;
        // These settings pull away from the configured proxy in two ways: another proxy address,
        // and exemptions that cover the server's host. If either were obeyed, `proxy` would miss
        // its CONNECT line.
        auto vars = proxy_variables("http://127.0.0.1:1");
        vars.emplace_back("no_proxy", "127.0.0.1,localhost");
        vars.emplace_back("NO_PROXY", "*");
        // Declared before the client, so the variables are in place when it is built and are
        // restored only after it is gone.
        const ScopedEnv env(std::move(vars));
        ApiClient client(options(proxy.url()));
        const auto login = client.login("a@b.ec", "x");
        EXPECT_TRUE(login.ok) << login.message;
        EXPECT_EQ(proxy.requests(), std::vector<std::string>{connect_line()});
    }
}

}  // namespace
