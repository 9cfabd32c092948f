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

}  // namespace testing_support
