#pragma once
// The few socket calls the tests make, on POSIX and Winsock alike (cpp-httplib starts
// Winsock in every test that links the in-test server).

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <stdexcept>
#include <string>

namespace testing_support {

#ifdef _WIN32
using socket_t = SOCKET;
inline constexpr socket_t kNoSocket = INVALID_SOCKET;
inline void close_socket(socket_t s) { ::closesocket(s); }
#else
using socket_t = int;
inline constexpr socket_t kNoSocket = -1;
inline void close_socket(socket_t s) { ::close(s); }
#endif

// A port on 127.0.0.1 held for as long as the object lives, so that no other program
// takes it meanwhile. Refusing: bound, never listened on, so connections are refused.
// Unserved: listened on, so the kernel accepts connections that nobody ever serves (a
// server that fails by silence).
class LoopbackPort {
public:
    enum class Kind { Refusing, Unserved };

    explicit LoopbackPort(Kind kind) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ == kNoSocket || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            (kind == Kind::Unserved && ::listen(fd_, 16) != 0) ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            if (fd_ != kNoSocket) close_socket(fd_);
            throw std::runtime_error("no port on 127.0.0.1");
        }
        port_ = ntohs(addr.sin_port);
    }
    ~LoopbackPort() { close_socket(fd_); }
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;

    int port() const { return port_; }
    std::string https_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

private:
    socket_t fd_;
    int port_ = 0;
};

}  // namespace testing_support
