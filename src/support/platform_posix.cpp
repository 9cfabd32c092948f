#include "support/platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

extern char** environ;

namespace fs = std::filesystem;

namespace platform {
namespace {

[[noreturn]] void throw_errno(const char* what, const fs::path& path) {
    throw std::system_error(errno, std::generic_category(),
                            std::string(what) + " " + path.string());
}

// Closes a descriptor on scope exit; the value of close() is checked where it matters.
class Fd {
public:
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd() {
        if (_fd >= 0) ::close(_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }
    int release() {
        const int fd = _fd;
        _fd = -1;
        return fd;
    }

private:
    int _fd;
};

void fsync_directory(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return;  // some file systems cannot open directories; best effort
    ::fsync(fd.get());
}

}  // namespace

fs::path executable_path() {
#if defined(__APPLE__)
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buf(size, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
    return fs::weakly_canonical(fs::path(buf.c_str()));
#else
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return p;
#endif
}

void write_new_file_durably(const fs::path& path, std::string_view content, bool owner_only) {
    // Never anything for other accounts, whatever the mask: the files hold names,
    // cédulas and e-mails (and the session a token).
    const mode_t mode = owner_only ? 0600 : 0660;
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) throw_errno("No se pudo crear", path);
    if (owner_only && ::fchmod(fd.get(), 0600) != 0) throw_errno("No se pudo proteger", path);
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd.get(), data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("No se pudo escribir", path);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) throw_errno("No se pudo escribir", path);
    if (::close(fd.release()) != 0) throw_errno("No se pudo escribir", path);
}

void replace_file(const fs::path& source, const fs::path& target) {
    if (::rename(source.c_str(), target.c_str()) != 0) throw_errno("No se pudo reemplazar", target);
    fsync_directory(target.parent_path().empty() ? fs::path(".") : target.parent_path());
}

std::string system_root_certificates_pem() { return {}; }

void restrict_to_owner(const fs::path& path) {
    if (::chmod(path.c_str(), 0600) != 0) throw_errno("No se pudo proteger", path);
}

void open_with_default_app(const fs::path& path) {
#if defined(__APPLE__)
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    std::string arg = path.string();
    std::vector<char*> argv{const_cast<char*>(opener), arg.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, opener, nullptr, nullptr, argv.data(), environ) != 0) return;
    // Reap the child off the caller's thread so it leaves no zombie; never waited for here.
    try {
        std::thread([pid] {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }).detach();
    } catch (...) {
    }
}

void beep(int /*freq_hz*/, int /*dur_ms*/) {}

void share_new_files_with_group() {
    // Files that libraries create (exports, the crash log) take their bits from the mask
    // alone: the group gets everything, other accounts nothing.
    const mode_t mask = ::umask(0);
    ::umask((mask & S_IRWXU) | S_IRWXO);
}

bool acquire_instance_lock(const fs::path& lock_file) {
    // Every operator's account takes the same lock; the mask decides who may open it.
    Fd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660));
    if (fd.get() < 0) throw_errno("No se pudo crear", lock_file);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd.get(), F_SETLK, &fl) != 0) {
        if (errno == EACCES || errno == EAGAIN) return false;
        throw_errno("No se pudo bloquear", lock_file);
    }
    fd.release();  // held until the process ends, which releases the lock
    return true;
}

void* module_function(const fs::path& module, const char* name) {
    // RTLD_LOCAL: the module's libraries stay out of the station's own symbol look-ups.
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    return ::dlsym(handle, name);
}

void name_this_thread(const char* name) {
#if defined(__APPLE__)
    ::pthread_setname_np(name);
#else
    ::pthread_setname_np(::pthread_self(), name);
#endif
}

void limit_allocator_arenas(int arenas) {
#if defined(__GLIBC__)
    ::mallopt(M_ARENA_MAX, arenas);
#else
    (void)arenas;
#endif
}

}  // namespace platform
