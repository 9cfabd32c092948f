#pragma once
// The real development server as a child process: a fresh temporary data directory, a
// free port chosen by the server, HTTPS with the CA it generates.

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace devtest {

class ServerProcess {
public:
    // Starts `devserver serve --data <dir> --port 0 --quiet` plus `extra_args`, and
    // waits for its "listening on" line. A data directory may be given to restart on
    // the same data; otherwise a new one is made and removed at the end.
    explicit ServerProcess(std::vector<std::string> extra_args = {"--test-mode"},
                           std::filesystem::path data_dir = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Sends SIGTERM and waits; the exit status, or -1 when it did not exit normally.
    int stop();
    // Keeps the data directory when this object goes away.
    void keep_data() { keep_data_ = true; }

    const std::string& base_url() const { return base_url_; }  // "https://127.0.0.1:PORT/"
    int port() const { return port_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    std::filesystem::path ca_file() const { return data_dir_ / "ca.pem"; }
    std::filesystem::path db_file() const { return data_dir_ / "asistencia.db"; }
    std::string output() const;

private:
    std::filesystem::path data_dir_;
    std::filesystem::path log_file_;
    std::string base_url_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool keep_data_ = false;
};

// The server executable, for commands other than serving (cards).
std::string devserver_exe();

// Runs the executable with `args`, waits, and answers its exit status (-1 if killed).
int run_devserver(const std::vector<std::string>& args);

// Every row of every table, as text: two snapshots are equal exactly when nothing in
// the database changed.
std::string db_snapshot(const std::filesystem::path& db_file);

}  // namespace devtest
