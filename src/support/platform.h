#pragma once
// The station's few operating-system calls, one function each. platform_posix.cpp and
// platform_win.cpp implement them; both need only the standard library and the
// system's own headers, so either compiles without the rest of the station.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The running executable's absolute path with links resolved.
std::filesystem::path executable_path();

// Creates `path` (which must not exist), writes `content`, and flushes it to the disk
// before returning. With `owner_only` the file is readable and writable by the current
// user alone from the moment it exists. Throws std::system_error on any failure.
void write_new_file_durably(const std::filesystem::path& path, std::string_view content,
                            bool owner_only);

// Replaces `target` with `source` in one step (a reader sees the old or the new file),
// then flushes the directory entry. On Windows a file held by another program (backup,
// antivirus, sync clients) is tried again for up to eight seconds, and a read-only target
// loses the attribute. Throws std::system_error.
void replace_file(const std::filesystem::path& source, const std::filesystem::path& target);

// The system's trusted root certificates as PEM text, for a TLS library that cannot read
// the system's own store (libcurl on Schannel takes them as a blob). Empty where the
// roots are a file the TLS library finds by itself, and when the store cannot be read.
std::string system_root_certificates_pem();

// Restricts an existing file to the current user (read and write). Throws std::system_error.
void restrict_to_owner(const std::filesystem::path& path);

// Opens a file with the application the desktop associates with its type. The path is
// one argument, never interpreted by a shell; nothing is waited for; failures are ignored.
void open_with_default_app(const std::filesystem::path& path);

// Plays one tone on the system speaker and returns when it ends; silent where the system
// has no tone call. Failures are ignored.
void beep(int freq_hz, int dur_ms);

// Every file the process creates from now on may be read and written by its group too,
// unless created owner-only, and by no other account: on an installed station the data
// folder belongs to the operators' group, and each operator's account must write the
// files another one made, while the files hold names, cédulas and e-mails. Nothing to
// do on Windows, where files inherit the folder's permissions.
void share_new_files_with_group();

// Takes an exclusive, advisory lock on `lock_file` for the rest of the process's life.
// False when another process holds it. Throws std::system_error when the file cannot
// be created at all.
bool acquire_instance_lock(const std::filesystem::path& lock_file);

#ifdef _WIN32
// The token at rest on Windows: `secret` protected with DPAPI for the current user
// (CryptProtectData), as base64 text. Throws std::system_error.
std::string protect_for_user(std::string_view secret);
// The secret back from protect_for_user's text; nothing when it cannot be unprotected
// (another user's, another machine's, or not such a text).
std::optional<std::string> unprotect_for_user(std::string_view text);
#endif

// Loads the shared module at `module` (once; it stays loaded for the rest of the process's
// life, since what it made may be alive anywhere) and returns the address of its exported
// function `name`; null when the module cannot be loaded or has no such function.
void* module_function(const std::filesystem::path& module, const char* name);

// Names the calling thread (at most 15 characters) where the system shows thread names
// (top -H, /proc, debuggers); nothing elsewhere.
void name_this_thread(const char* name);

// Bounds the C library's allocator to `arenas` arenas where it keeps one per thread
// (glibc); nothing elsewhere. Call it first, before any other thread starts.
void limit_allocator_arenas(int arenas);

}  // namespace platform
