#pragma once
// The HTTP(S) side of the development server: routes, token checks, request validation
// and, in test mode, the fault switches.

#include <filesystem>
#include <string>

namespace devserver {

struct ServerOptions {
    std::filesystem::path data_dir;
    // 0 picks a free port; the chosen one is printed on the "listening on" line.
    int port = 8443;
    std::string bind = "127.0.0.1";
    bool https = true;
    // Enables the /_test/ endpoints that make the server fail on purpose.
    bool test_mode = false;
    // More than the day before expiry at which the station starts refreshing.
    int token_hours = 72;
    bool quiet = false;
};

// Serves until SIGINT or SIGTERM; the process's exit status.
int run_server(const ServerOptions& options);

}  // namespace devserver
