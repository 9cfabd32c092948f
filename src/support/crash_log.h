#pragma once
// The crash log: one entry in DATA_DIR/error.log for a failure that escapes the start
// routine, written just before the process ends with status 1.

#include <exception>
#include <functional>
#include <string_view>

namespace support {

// Appends one entry for `failure` (an empty pointer logs a termination without an
// exception): a line break, "===== YYYY-MM-DD HH:MM:SS =====" in local time, a line
// break, then one line per failure in the chain (type and message, the outermost
// first). UTF-8, the platform's line ending, append only. Never fails.
void _log_crash(const std::exception_ptr& failure) noexcept;

// Appends one entry of the same form for a failure the station survived: `context` on
// the first line, then the failure's chain when there is one. Never fails; does not
// count as the process's crash entry.
void log_error(std::string_view context, const std::exception_ptr& failure = nullptr) noexcept;

// Runs `run_app` and returns the process exit status: 0 when it returns; 1 after any
// exception escapes it, which is logged first. From its start on, std::terminate (an
// exception escaping a thread or a noexcept function) logs too and ends the process
// with status 1 at once, printing nothing. At most one entry is written per process.
int run_guarded(const std::function<void()>& run_app) noexcept;

}  // namespace support
