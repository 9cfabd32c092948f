#pragma once
// A network of the test's own: a new network namespace holding only its loopback, where
// a firewall rule can make the development server's port drop every packet (connection
// attempts that nobody answers, as behind an uplink that is down) without touching the
// machine's own network. Needs root (CI runs as root); nftables' `nft` does the rule.

#include <string>

namespace devtest {

// Moves the calling process into a new network namespace with its loopback up. Call it
// first in main, before any thread starts: threads started later, and child processes,
// share it. Answers an empty text, or why it could not (then nothing changed).
std::string enter_private_network();

// Whether enter_private_network succeeded in this process.
bool in_private_network();

// While it lives, every TCP packet to `port` is dropped (SYNs included, so a connection
// attempt gets no answer at all). Only inside the private network; `error()` tells why
// the rule could not be set.
class DroppedPort {
public:
    explicit DroppedPort(int port);
    ~DroppedPort();
    DroppedPort(const DroppedPort&) = delete;
    DroppedPort& operator=(const DroppedPort&) = delete;

    bool active() const { return error_.empty(); }
    const std::string& error() const { return error_; }

private:
    std::string error_;
};

}  // namespace devtest
