#include "support/crash_log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

#include "config.h"
#include "support/json_file.h"
#include "support/time_fmt.h"

namespace support {
namespace {

#ifdef _WIN32
constexpr std::string_view EOL = "\r\n";
#else
constexpr std::string_view EOL = "\n";
#endif

// Nested exceptions deeper than this are cut off: a cycle cannot occur, but a runaway
// chain must not keep the dying process busy.
constexpr int MAX_CHAIN = 16;

std::atomic<bool> g_logged{false};

std::string demangle(const char* name) {
#if defined(__GNUG__)
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    if (status == 0 && out) return out.get();
#endif
    return name;
}

// The type of the exception being handled, inside a catch (...) block.
std::string current_type_name() {
#if defined(__GNUG__)
    if (const std::type_info* t = abi::__cxa_current_exception_type()) return demangle(t->name());
#endif
    return "excepción desconocida";
}

// Invalid UTF-8 bytes (a message in a local code page, say) become U+FFFD.
std::string to_utf8(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = 0;
        for (std::size_t n = 1; n <= 4 && i + n <= text.size(); ++n) {
            if (is_valid_utf8(text.substr(i, n))) {
                len = n;
                break;
            }
        }
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

void describe(const std::exception_ptr& failure, std::vector<std::string>& lines, int depth) {
    const std::string prefix = depth == 0 ? "" : "causado por: ";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        lines.push_back(prefix + demangle(typeid(e).name()) + ": " + e.what());
        if (depth + 1 >= MAX_CHAIN) return;
        try {
            std::rethrow_if_nested(e);
        } catch (...) {
            describe(std::current_exception(), lines, depth + 1);
        }
    } catch (...) {
        lines.push_back(prefix + current_type_name() + ": (excepción sin mensaje)");
    }
}

void log_once(const std::exception_ptr& failure) noexcept {
    if (!g_logged.exchange(true)) _log_crash(failure);
}

[[noreturn]] void on_terminate() noexcept {
    log_once(std::current_exception());
    std::_Exit(1);
}

}  // namespace

namespace {

void append_entry(const std::vector<std::string>& lines) noexcept {
    try {
        std::string entry;
        entry += EOL;
        entry += "===== " + format_local_now("%Y-%m-%d %H:%M:%S") + " =====";
        entry += EOL;
        for (const std::string& line : lines) {
            // A multi-line message keeps the file's one line ending.
            for (const char c : to_utf8(line)) {
                if (c == '\n') {
                    entry += EOL;
                } else if (c != '\r') {
                    entry.push_back(c);
                }
            }
            entry += EOL;
        }

        ensure_dir(config::DATA_DIR);
        std::ofstream out(config::DATA_DIR / "error.log", std::ios::binary | std::ios::app);
#ifdef _WIN32
        // A viewer, a backup or an antivirus scan may hold the log for seconds: the entry
        // waits for it as every other write does (20 ms doubling to 1 s, 8 s in all).
        for (int waited = 0, pause = 20; !out && waited < 8000;
             waited += pause, pause = std::min(pause * 2, 1000)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            out.clear();
            out.open(config::DATA_DIR / "error.log", std::ios::binary | std::ios::app);
        }
#endif
        out.write(entry.data(), static_cast<std::streamsize>(entry.size()));
        out.flush();
    } catch (...) {
        // Nothing is shown: the log is the last place a failure can go.
    }
}

}  // namespace

void _log_crash(const std::exception_ptr& failure) noexcept {
    try {
        std::vector<std::string> lines;
        if (failure) {
            describe(failure, lines, 0);
        } else {
            lines.emplace_back("std::terminate: terminación sin excepción activa");
        }
        append_entry(lines);
    } catch (...) {
        // The process is ending with status 1 anyway; nothing is shown.
    }
}

void log_error(std::string_view context, const std::exception_ptr& failure) noexcept {
    try {
        std::vector<std::string> lines{std::string(context)};
        if (failure) describe(failure, lines, 0);
        append_entry(lines);
    } catch (...) {
    }
}

int run_guarded(const std::function<void()>& run_app) noexcept {
    // Stays installed after run_app: a termination at shutdown must not print to
    // standard error either.
    std::set_terminate(&on_terminate);
    try {
        run_app();
        return 0;
    } catch (...) {
        log_once(std::current_exception());
        return 1;
    }
}

}  // namespace support
