/*
 * Creates private directories, replaces files in one step and reads them back whole. New content
 * goes to a temporary name, is flushed to disk and only then renamed over the target, so a reader
 * finds either the old content or the new. Failures leave as exceptions that name the path.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace devserver {

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

void ensure_private_dir(const fs::path& dir) {
    // An existing directory keeps its permissions; of newly created ones only the last gets
    // owner-only access, not its parents.
    if (fs::is_directory(dir)) return;
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

void write_file_atomic(const fs::path& target, std::string_view content, bool world_readable) {
    // It sits beside the target because rename cannot cross file systems. A leftover is unlinked
    // first, as O_EXCL would refuse it.
    const fs::path tmp = target.string() + ".tmp";
    ::unlink(tmp.c_str());
    const mode_t mode = world_readable ? 0644 : 0600;
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) fail("cannot create", tmp);
    // The umask may have taken bits away from a public file; a private one only loses more.
    ::fchmod(fd, mode);
    std::size_t done = 0;
    // write may take only part of the bytes, so each round goes on from where the last one
    // stopped.
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            fail("cannot write", tmp);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) fail("cannot write", tmp);
    if (::rename(tmp.c_str(), target.c_str()) != 0) fail("cannot replace", target);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace devserver
