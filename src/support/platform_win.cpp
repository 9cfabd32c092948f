/*
 * Implements the platform calls with the Win32 API. Creating, replacing and locking files go
 * through long_form for long paths and retry_while_busy for files that other programs hold; Handle
 * closes what was opened, and OwnerOnlySecurity supplies the access list for private files.
 * Failures in these calls become std::system_error with the Windows code and the path. The two
 * DPAPI functions are a pair: unprotect_for_user reads the text that protect_for_user makes. Some
 * calls have nothing to do on Windows and are empty.
 */
#include "support/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <aclapi.h>
#include <shellapi.h>
#include <wincrypt.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace platform {
namespace {

// The path as UTF-8 text, as every message of the station is; path::string() is the ANSI
// code page, which cannot hold every folder name.
std::string path_text(const fs::path& path) {
    // u8string holds char8_t, which does not convert to std::string by itself, so the bytes are
    // copied one by one.
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

[[noreturn]] void throw_error(DWORD err, const char* what, const fs::path& path) {
    throw std::system_error(static_cast<int>(err), std::system_category(),
                            std::string(what) + " " + path_text(path));
}

// The code is fetched before throw_error builds its message, whose allocations could overwrite the
// thread's last error.
[[noreturn]] void throw_last_error(const char* what, const fs::path& path) {
    throw_error(::GetLastError(), what, path);
}

// The form of `path` the file calls take past MAX_PATH (260 characters): "\\?\" before a
// full path with backslashes, "\\?\UNC\" for a share.
std::wstring long_form(const fs::path& path) {
    // The "\\?\" prefix switches off the system's own clean-up of a path, so "..", "." and forward
    // slashes must be gone before it is added.
    std::wstring p = path.lexically_normal().wstring();
    for (wchar_t& c : p) {
        if (c == L'/') c = L'\\';
    }
    // Paths under 248 characters (260 - 12) and those already prefixed stay as they are.
    if (p.size() < MAX_PATH - 12 || p.starts_with(L"\\\\?\\")) return p;
    // The share's two leading backslashes give way to the prefix: \\srv\data\a becomes
    // \\?\UNC\srv\data\a. A long relative path matches neither this nor the drive test and is
    // returned without a prefix.
    if (p.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + p.substr(2);
    if (p.size() >= 3 && p[1] == L':' && p[2] == L'\\') return L"\\\\?\\" + p;
    return p;
}

// Access denied counts as busy because Windows also reports it when the target of a replace is
// open elsewhere. A real lack of rights therefore comes back only once the retry time is used up.
bool busy(DWORD err) {
    return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION ||
           err == ERROR_ACCESS_DENIED;
}

// Backup programs, antivirus scans, indexers and sync clients hold a file for seconds; a
// call that finds the file busy is tried again with a growing pause (20 ms doubling to
// one second) for up to eight seconds in all, then fails. `attempt` returns
// ERROR_SUCCESS or the call's error.
template <class Attempt>
DWORD retry_while_busy(Attempt attempt) {
    constexpr DWORD kBudgetMs = 8000;
    const ULONGLONG start = ::GetTickCount64();
    DWORD pause = 20;
    // The pauses run 20, 40, 80, 160, 320, 640, then 1000 ms. The last is cut to what remains of
    // the budget, so one more attempt is made at about eight seconds before the error is returned.
    for (;;) {
        const DWORD err = attempt();
        if (err == ERROR_SUCCESS || !busy(err)) return err;
        const ULONGLONG spent = ::GetTickCount64() - start;
        if (spent >= kBudgetMs) return err;
        ::Sleep(static_cast<DWORD>(std::min<ULONGLONG>(pause, kBudgetMs - spent)));
        pause = std::min<DWORD>(pause * 2, 1000);
    }
}

// Owns one kernel handle and closes it on scope exit. Both null and INVALID_HANDLE_VALUE count as
// empty, since Win32 calls differ in which of them means failure.
class Handle {
public:
    explicit Handle(HANDLE h) : _h(h) {}
    ~Handle() {
        if (valid()) ::CloseHandle(_h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool valid() const { return _h != nullptr && _h != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return _h; }
    // Gives up ownership: the destructor then finds null and leaves the handle open.
    HANDLE release() {
        HANDLE h = _h;
        _h = nullptr;
        return h;
    }

private:
    HANDLE _h;
};

// A security descriptor whose DACL grants full access to the current user alone and
// does not inherit the folder's entries.
class OwnerOnlySecurity {
public:
    // Each failing step returns early and leaves _ok false, so callers must test ok() before using
    // attributes() or acl().
    OwnerOnlySecurity() {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        Handle token_handle(token);
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        // The call above, given no buffer, fails on purpose and reports the size needed; the
        // second call fills the buffer.
        _user.resize(size);
        if (!::GetTokenInformation(token, TokenUser, _user.data(), size, &size)) return;
        // The SID lies inside _user's buffer, so that buffer must stay in place while the access
        // list is built from it.
        PSID sid = reinterpret_cast<TOKEN_USER*>(_user.data())->User.Sid;

        EXPLICIT_ACCESSW access{};
        access.grfAccessPermissions = GENERIC_ALL;
        access.grfAccessMode = SET_ACCESS;
        access.grfInheritance = NO_INHERITANCE;
        access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        access.Trustee.TrusteeType = TRUSTEE_IS_USER;
        access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
        if (::SetEntriesInAclW(1, &access, nullptr, &_acl) != ERROR_SUCCESS) return;
        if (!::InitializeSecurityDescriptor(&_sd, SECURITY_DESCRIPTOR_REVISION)) return;
        if (!::SetSecurityDescriptorDacl(&_sd, TRUE, _acl, FALSE)) return;
        ::SetSecurityDescriptorControl(&_sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
        _attrs.nLength = sizeof(_attrs);
        _attrs.lpSecurityDescriptor = &_sd;
        _attrs.bInheritHandle = FALSE;
        _ok = true;
    }
    ~OwnerOnlySecurity() {
        if (_acl != nullptr) ::LocalFree(_acl);
    }
    // Copying would free _acl twice and leave _attrs pointing at the other object's _sd.
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

    bool ok() const { return _ok; }
    SECURITY_ATTRIBUTES* attributes() { return &_attrs; }
    PACL acl() const { return _acl; }

private:
    std::string _user;
    PACL _acl = nullptr;
    SECURITY_DESCRIPTOR _sd{};
    SECURITY_ATTRIBUTES _attrs{};
    bool _ok = false;
};

}  // namespace

fs::path executable_path() {
    // A path that does not fit is cut and the returned length equals the buffer size, so only a
    // smaller length proves the path complete. Otherwise the buffer doubles: 260, 520, 1040
    // characters.
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        buf.resize(buf.size() * 2);
    }
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::path(buf), ec);
    // If the path cannot be resolved, the plain module path is still returned.
    return ec ? fs::path(buf) : p;
}

void write_new_file_durably(const fs::path& path, std::string_view content, bool owner_only) {
    OwnerOnlySecurity security;
    if (owner_only && !security.ok()) throw_last_error("No se pudo proteger", path);
    const std::wstring name = long_form(path);
    HANDLE created = INVALID_HANDLE_VALUE;
    // CREATE_NEW refuses a name that exists, and that error is not a busy one, so it fails at
    // once. Share mode 0 keeps other programs from opening the file while it is written.
    const DWORD err = retry_while_busy([&] {
        created = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0,
                                owner_only ? security.attributes() : nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
        return created == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
    });
    Handle file(created);
    if (!file.valid()) throw_error(err, "No se pudo crear", path);
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        // WriteFile takes a 32-bit length, so large content goes in pieces of at most 1 GiB: 2.5
        // GiB takes 1, 1 and 0.5. The loop advances by the bytes really written.
        const DWORD chunk = static_cast<DWORD>(left > 0x40000000u ? 0x40000000u : left);
        DWORD written = 0;
        if (!::WriteFile(file.get(), data, chunk, &written, nullptr)) {
            throw_last_error("No se pudo escribir", path);
        }
        data += written;
        left -= written;
    }
    // Flushing comes before the handle closes on return, and the handle must be closed before
    // replace_file can move the file, as it was opened without sharing.
    if (!::FlushFileBuffers(file.get())) throw_last_error("No se pudo escribir", path);
}

void replace_file(const fs::path& source, const fs::path& target) {
    const std::wstring from = long_form(source);
    const std::wstring to = long_form(target);
    // The flags do not allow a copy, so a move to another volume fails instead of losing its
    // single step; source and target belong on the same volume.
    const DWORD err = retry_while_busy([&] {
        if (::MoveFileExW(from.c_str(), to.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return static_cast<DWORD>(ERROR_SUCCESS);
        }
        // Saved at once, because GetFileAttributesW below may set a new last error.
        const DWORD e = ::GetLastError();
        // A read-only file (copied back from a backup or a disc) cannot be replaced; the
        // station owns its files, so the attribute goes and the replace is tried again.
        const DWORD attrs = ::GetFileAttributesW(to.c_str());
        if (e == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES &&
            (attrs & FILE_ATTRIBUTE_READONLY) != 0 &&
            ::SetFileAttributesW(to.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
            if (::MoveFileExW(from.c_str(), to.c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                return static_cast<DWORD>(ERROR_SUCCESS);
            }
            // The second move's own error goes back to retry_while_busy, so a target that is also
            // held by another program is tried again, by then without the attribute.
            return ::GetLastError();
        }
        return e;
    });
    if (err != ERROR_SUCCESS) throw_error(err, "No se pudo reemplazar", target);
}

std::string system_root_certificates_pem() {
    std::string pem;
    HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) return pem;
    PCCERT_CONTEXT cert = nullptr;
    // Each call frees the certificate passed in and returns the next, so a continue leaks nothing
    // and no context is left when the loop ends.
    while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
        // The header flag adds the BEGIN and END CERTIFICATE lines that PEM needs, and NOCR ends
        // lines with a line feed alone.
        const DWORD flags = CRYPT_STRING_BASE64HEADER | CRYPT_STRING_NOCR;
        DWORD len = 0;
        if (!::CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, flags, nullptr, &len))
            continue;
        // The first call only measures and the second writes. A certificate that fails in either
        // is skipped and the rest are still returned.
        std::string text(len, '\0');
        if (!::CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, flags, text.data(),
                                    &len))
            continue;
        // The length written excludes the terminating NUL the first call counted.
        text.resize(len);
        pem += text;
    }
    ::CertCloseStore(store, 0);
    return pem;
}

// Replaces the file's access list with the current user's single entry; the PROTECTED flag also
// cuts off entries inherited from the folder.
void restrict_to_owner(const fs::path& path) {
    OwnerOnlySecurity security;
    if (!security.ok()) throw_last_error("No se pudo proteger", path);
    std::wstring name = long_form(path);
    const DWORD rc =
        ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, security.acl(), nullptr);
    // This call returns its error instead of setting the last error, so the code is stored there
    // for throw_last_error to pick up.
    if (rc != ERROR_SUCCESS) {
        ::SetLastError(rc);
        throw_last_error("No se pudo proteger", path);
    }
}

// The path is passed as the file to open, not as part of a command line, so blanks in it need no
// quoting.
void open_with_default_app(const fs::path& path) {
    ::ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void beep(int freq_hz, int dur_ms) {
    ::Beep(static_cast<DWORD>(freq_hz), static_cast<DWORD>(dur_ms));
}

void share_new_files_with_group() {}

bool acquire_instance_lock(const fs::path& lock_file) {
    // Shared opening and a byte-range lock: a program that merely reads the file (an
    // editor, a backup, an antivirus scan) neither blocks the station nor is taken for a
    // second one; only another holder of the lock is.
    const std::wstring name = long_form(lock_file);
    HANDLE opened = INVALID_HANDLE_VALUE;
    const DWORD err = retry_while_busy([&] {
        opened = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        return opened == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
    });
    Handle file(opened);
    if (!file.valid()) throw_error(err, "No se pudo crear", lock_file);
    // A zeroed OVERLAPPED places the lock at offset 0, one byte long. The byte need not exist, so
    // an empty lock file works.
    OVERLAPPED at{};
    if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &at)) {
        const DWORD lock_err = ::GetLastError();
        // The lock is held elsewhere: the answer is false and file closes its handle. Windows ties
        // the lock to the handle, so a second call in the same process also gets false while the
        // first lock is held.
        if (lock_err == ERROR_LOCK_VIOLATION || lock_err == ERROR_IO_PENDING) return false;
        throw_error(lock_err, "No se pudo bloquear", lock_file);
    }
    file.release();  // held, with its lock, until the process ends
    return true;
}

std::string protect_for_user(std::string_view secret) {
    // DATA_BLOB has no const form; the cast is for the type alone, as CryptProtectData only reads
    // its input.
    DATA_BLOB in{static_cast<DWORD>(secret.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()))};
    DATA_BLOB out{};
    // With UI_FORBIDDEN the call fails where it would otherwise show a prompt.
    if (!::CryptProtectData(&in, L"QUIRA Asistencia", nullptr, nullptr, nullptr,
                            CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "No se pudo proteger la sesión");
    }
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD len = 0;
    std::string text;
    if (::CryptBinaryToStringA(out.pbData, out.cbData, flags, nullptr, &len)) {
        // The measured length includes the terminating NUL and the written one does not, so the
        // second resize drops it. A failed conversion leaves text empty, which the test below
        // turns into an exception.
        text.resize(len);
        if (!::CryptBinaryToStringA(out.pbData, out.cbData, flags, text.data(), &len)) len = 0;
        text.resize(len);
    }
    ::LocalFree(out.pbData);
    if (text.empty()) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "No se pudo proteger la sesión");
    }
    return text;
}

std::optional<std::string> unprotect_for_user(std::string_view text) {
    // CryptStringToBinaryA takes length 0 to mean NUL-terminated text, which a string_view does
    // not promise, so empty text is turned away first.
    if (text.empty()) return std::nullopt;
    const DWORD flags = CRYPT_STRING_BASE64;
    DWORD len = 0;
    if (!::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), flags, nullptr, &len,
                                nullptr, nullptr)) {
        return std::nullopt;
    }
    // Decoded bytes have no terminating NUL, so the measured length is the blob's size.
    std::string blob(len, '\0');
    if (!::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), flags,
                                reinterpret_cast<BYTE*>(blob.data()), &len, nullptr, nullptr)) {
        return std::nullopt;
    }
    DATA_BLOB in{len, reinterpret_cast<BYTE*>(blob.data())};
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                              &out)) {
        return std::nullopt;
    }
    // The secret is copied out before the system's buffer is wiped and freed; the returned string
    // is the caller's to protect.
    std::string secret(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    return secret;
}

void* module_function(const fs::path& module, const char* name) {
    // The altered search path: the module's own libraries are looked for beside it first.
    HMODULE handle = ::LoadLibraryExW(module.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    // The handle is not kept or freed, so the module stays loaded; a further call with the same
    // module gets the one already in memory.
    if (handle == nullptr) return nullptr;
    // GetProcAddress gives null for an unknown name, so the caller sees the same result as for a
    // module that did not load.
    return reinterpret_cast<void*>(::GetProcAddress(handle, name));
}

void name_this_thread(const char*) {}

void limit_allocator_arenas(int) {}

}  // namespace platform
