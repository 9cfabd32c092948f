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

#include <string>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace platform {
namespace {

[[noreturn]] void throw_last_error(const char* what, const fs::path& path) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            std::string(what) + " " + path.string());
}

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
    OwnerOnlySecurity() {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        Handle token_handle(token);
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        _user.resize(size);
        if (!::GetTokenInformation(token, TokenUser, _user.data(), size, &size)) return;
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
    return ec ? fs::path(buf) : p;
}

void write_new_file_durably(const fs::path& path, std::string_view content, bool owner_only) {
    OwnerOnlySecurity security;
    if (owner_only && !security.ok()) throw_last_error("No se pudo proteger", path);
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0,
                              owner_only ? security.attributes() : nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) throw_last_error("No se pudo crear", path);
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const DWORD chunk = static_cast<DWORD>(left > 0x40000000u ? 0x40000000u : left);
        DWORD written = 0;
        if (!::WriteFile(file.get(), data, chunk, &written, nullptr)) {
            throw_last_error("No se pudo escribir", path);
        }
        data += written;
        left -= written;
    }
    if (!::FlushFileBuffers(file.get())) throw_last_error("No se pudo escribir", path);
}

void replace_file(const fs::path& source, const fs::path& target) {
    // Antivirus scanners and sync clients open fresh files briefly; a few retries let
    // the replace go through instead of failing a registration.
    constexpr int kAttempts = 10;
    for (int attempt = 1;; ++attempt) {
        if (::MoveFileExW(source.c_str(), target.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return;
        }
        const DWORD err = ::GetLastError();
        const bool busy = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION ||
                          err == ERROR_LOCK_VIOLATION;
        if (!busy || attempt == kAttempts) throw_last_error("No se pudo reemplazar", target);
        ::Sleep(50);
    }
}

std::string system_root_certificates_pem() {
    std::string pem;
    HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) return pem;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
        const DWORD flags = CRYPT_STRING_BASE64HEADER | CRYPT_STRING_NOCR;
        DWORD len = 0;
        if (!::CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, flags, nullptr, &len))
            continue;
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

void restrict_to_owner(const fs::path& path) {
    OwnerOnlySecurity security;
    if (!security.ok()) throw_last_error("No se pudo proteger", path);
    std::wstring name = path.wstring();
    const DWORD rc =
        ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, security.acl(), nullptr);
    if (rc != ERROR_SUCCESS) {
        ::SetLastError(rc);
        throw_last_error("No se pudo proteger", path);
    }
}

void open_with_default_app(const fs::path& path) {
    ::ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void beep(int freq_hz, int dur_ms) {
    ::Beep(static_cast<DWORD>(freq_hz), static_cast<DWORD>(dur_ms));
}

void share_new_files_with_group() {}

bool acquire_instance_lock(const fs::path& lock_file) {
    Handle file(::CreateFileW(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        if (::GetLastError() == ERROR_SHARING_VIOLATION) return false;
        throw_last_error("No se pudo crear", lock_file);
    }
    file.release();  // held, unshared, until the process ends
    return true;
}

void* module_function(const fs::path& module, const char* name) {
    // The altered search path: the module's own libraries are looked for beside it first.
    HMODULE handle = ::LoadLibraryExW(module.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (handle == nullptr) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(handle, name));
}

void name_this_thread(const char*) {}

void limit_allocator_arenas(int) {}

}  // namespace platform
