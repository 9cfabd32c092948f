/*
 * Moves the process into a network namespace of its own and, inside it, feeds nft a rule that
 * drops one TCP port. Success is kept in one flag for the process, and DroppedPort checks it
 * before it touches any rule, so the namespace must be entered first. Its constructor loads the
 * table and its destructor deletes it. Failures travel as texts, where an empty one means success.
 */
#include "private_network.h"

#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace devtest {
namespace {

bool g_private = false;
// Every rule of the tests lives in this table, so one deletion takes them all away.
constexpr const char* kTable = "station_test_net";

// Runs nft with `script` on its standard input; an empty text, or what went wrong.
std::string run_nft(const std::string& script) {
    int in[2];
    if (::pipe(in) != 0) return std::string("pipe: ") + std::strerror(errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    // nft reads its input up to the end of file, which comes only when no write end is open. The
    // child must not keep its own copy of in[1], or it would wait for itself.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    char arg0[] = "nft";
    char arg1[] = "-f";
    char arg2[] = "-";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "nft", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    // posix_spawnp returns its error number instead of setting errno, hence strerror(rc).
    if (rc != 0) {
        ::close(in[1]);
        return std::string(
                   "nft could not be started (Debian package nftables, which "
                   "scripts/setup installs): ") +
               std::strerror(rc);
    }
    const ssize_t written = ::write(in[1], script.data(), script.size());
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (written != static_cast<ssize_t>(script.size())) return "nft: its rules were not written";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "nft refused the rules";
    return {};
}

}  // namespace

std::string enter_private_network() {
    if (::geteuid() != 0) return "not running as root: no network namespace can be made";
    if (::unshare(CLONE_NEWNET) != 0)
        return std::string("no network namespace could be made: ") + std::strerror(errno);
    // The socket is only a handle for the interface ioctls; nothing is sent through it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    // SIOCSIFFLAGS replaces the whole set, so IFF_UP is added to the flags just read.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0) ::close(fd);
    // A namespace without its loopback would fail every test in it: give up on it.
    if (!up) return "the private network's loopback could not be brought up";
    g_private = true;
    return {};
}

bool in_private_network() { return g_private; }

DroppedPort::DroppedPort(int port) {
    if (!g_private) {
        error_ = "not inside a private network";
        return;
    }
    const std::string p = std::to_string(port);
    error_ = run_nft(std::string("table inet ") + kTable +
                     " {\n"
                     "  chain input {\n"
                     "    type filter hook input priority 0; policy accept;\n"
                     "    tcp dport " +
                     p + " drop\n  }\n}\n");
}

DroppedPort::~DroppedPort() {
    // Without an active rule this object has no table to delete.
    if (active()) run_nft(std::string("delete table inet ") + kTable + "\n");
}

}  // namespace devtest
