/*
 * Runs the server executable with fork and exec, learns its address from the log it writes, and
 * shuts it down again; a separate helper dumps a SQLite file as text for comparison. The
 * constructor spawns the child and polls the log until a listening line gives the scheme and port,
 * or throws. The process id ties the steps together: it is positive while a child still has to be
 * waited for, and stop() resets it, so the destructor may call stop() again. One-off commands
 * share the same spawn and wait, without a log.
 */
#include "server_process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <sqlite3.h>

namespace fs = std::filesystem;

namespace devtest {

namespace {

fs::path new_temp_dir() {
    std::random_device rd;
    for (;;) {
        const fs::path dir = fs::temp_directory_path() /
                             ("devserver-test-" + std::to_string(rd()) + std::to_string(rd()));
        // create_directory answers false when the name already exists, so a collision draws a new
        // name; other errors throw.
        if (fs::create_directory(dir)) return dir;
    }
}

// fork + exec with stdout and stderr into `log`; the child dies with the test.
pid_t spawn(const std::vector<std::string>& args, const fs::path& log) {
    // The pointers borrow from `args`, and execv needs the closing null. Building the array before
    // the fork keeps allocation out of the child.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (!log.empty()) {
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                close(fd);
            }
        }
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    return pid;
}

// A child killed by a signal gives -1, the same as a failed wait; an interrupted wait is repeated.
int wait_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as an empty string.
std::string read_all(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

std::string devserver_exe() { return DEVSERVER_EXE; }

int run_devserver(const std::vector<std::string>& args) {
    std::vector<std::string> all{devserver_exe()};
    all.insert(all.end(), args.begin(), args.end());
    return wait_status(spawn(all, {}));
}

ServerProcess::ServerProcess(std::vector<std::string> extra_args, fs::path data_dir) {
    if (data_dir.empty()) {
        data_dir_ = new_temp_dir() / "data";
    } else {
        data_dir_ = std::move(data_dir);
        // Also spares the parent directory, which the destructor would otherwise remove whole.
        keep_data_ = true;
    }
    log_file_ = data_dir_.parent_path() / ("server-" + std::to_string(getpid()) + "-" +
                                           std::to_string(std::random_device{}()) + ".log");
    std::vector<std::string> args{devserver_exe(), "serve", "--data", data_dir_.string(),
                                  "--port",        "0",     "--quiet"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    pid_ = spawn(args, log_file_);

    // The first start hashes the demo password and makes the certificates; the guard
    // only keeps a broken server from hanging the test run.
    const std::regex listening(R"(listening on (https?)://127\.0\.0\.1:(\d+)/)");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
        std::smatch m;
        const std::string out = read_all(log_file_);
        if (std::regex_search(out, m, listening)) {
            port_ = std::stoi(m[2]);
            base_url_ = m[1].str() + "://127.0.0.1:" + m[2].str() + "/";
            return;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("devserver exited before listening:\n" + out);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A constructor that throws never reaches the destructor, so the child has to be ended here.
    stop();
    throw std::runtime_error("devserver did not start listening:\n" + read_all(log_file_));
}

ServerProcess::~ServerProcess() {
    // The server must be gone before its files are removed. The error_code overloads keep a failed
    // removal from throwing out of the destructor.
    stop();
    std::error_code ec;
    fs::remove(log_file_, ec);
    if (!keep_data_) fs::remove_all(data_dir_.parent_path(), ec);
}

int ServerProcess::stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    const int status = wait_status(pid_);
    pid_ = -1;
    return status;
}

std::string ServerProcess::output() const { return read_all(log_file_); }

std::string db_snapshot(const fs::path& db_file) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // A failed open can still hand back a connection that needs closing.
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + db_file.string());
    }
    std::string out;
    for (const char* sql :
         {"SELECT * FROM usuarios ORDER BY id", "SELECT * FROM operadores ORDER BY id",
          "SELECT * FROM asistencias ORDER BY id",
          "SELECT name, sql FROM sqlite_schema ORDER BY name"}) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            throw std::runtime_error(std::string("cannot read: ") + sql);
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                // SQL NULL becomes a marker, which keeps it apart from empty text; the separator
                // after each column keeps "ab","c" apart from "a","bc".
                const auto* t = sqlite3_column_text(stmt, c);
                out += t ? reinterpret_cast<const char*>(t) : "<null>";
                out += '\x1f';
            }
            out += '\n';
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
}

}  // namespace devtest
