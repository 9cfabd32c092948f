/*
 * Reads, compares and replaces whole files, and prepares or checks the text that goes into them.
 * atomic_write builds on two platform calls: it writes a temporary file beside the target, then
 * moves it into place. The readers work through a fixed 64 KiB block, and to_file_text and
 * is_valid_utf8 work on text in memory without touching the disk.
 */
#include "support/json_file.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "support/platform.h"

namespace fs = std::filesystem;

namespace support {

void ensure_dir(const fs::path& dir) {
    std::error_code ec;
    // The error code form keeps a failed look-up from throwing; create_directories then runs and
    // reports the real problem with its exception.
    if (fs::is_directory(dir, ec)) return;
    fs::create_directories(dir);
}

std::optional<std::string> read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // The offline store is read whole on every operation and grows to many megabytes:
    // reserve once and read in large blocks (a stream copy is several times slower).
    std::string out;
    std::error_code ec;
    // The size only guides the reservation. If it is unknown or the file changes meanwhile, the
    // loop still reads up to the end.
    const std::uintmax_t size = fs::file_size(path, ec);
    if (!ec) out.reserve(static_cast<std::size_t>(size));
    char block[1 << 16];
    // The last block is usually short, which makes read fail though bytes arrived; gcount keeps
    // that block. The next read delivers nothing and ends the loop.
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        out.append(block, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return std::nullopt;
    return out;
}

bool file_holds(const fs::path& path, std::string_view text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    char block[1 << 16];
    std::size_t at = 0;
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        const auto n = static_cast<std::size_t>(in.gcount());
        // at never exceeds text.size(), so the subtraction cannot wrap, and a file longer than the
        // text stops here before memcmp could run past it.
        if (n > text.size() - at || std::memcmp(block, text.data() + at, n) != 0) return false;
        at += n;
    }
    return !in.bad() && at == text.size();
}

namespace {

// For a.json this gives .a.json.tmp-, a random hexadecimal number, a dash and the counter. The
// counter separates calls within the process, the random number separates processes.
fs::path temp_name_for(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 rng{
        std::random_device{}() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
    std::ostringstream suffix;
    suffix << ".tmp-" << std::hex << rng() << '-' << counter.fetch_add(1);
    // Joined as paths: the target's name may hold letters no narrow string holds.
    fs::path name = ".";
    name += target.filename();
    name += suffix.str();
    return name;
}

}  // namespace

void atomic_write(const fs::path& target, std::string_view content, bool owner_only) {
    const fs::path tmp = target.parent_path() / temp_name_for(target);
    try {
        platform::write_new_file_durably(tmp, content, owner_only);
        platform::replace_file(tmp, target);
    } catch (...) {
        // Clean-up takes an error code so that a failed removal cannot replace the exception being
        // passed on.
        std::error_code ec;
        fs::remove(tmp, ec);
        throw;
    }
}

std::string to_file_text(const Json& value) {
    std::string text = value.dump(2, ' ', false, Json::error_handler_t::replace);
#ifdef _WIN32
    // Raw line breaks only occur between lines: inside strings they are escaped.
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') crlf.push_back('\r');
        crlf.push_back(c);
    }
    text = std::move(crlf);
#endif
    return text;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        // Stores of many megabytes are checked on every read: skip ASCII eight bytes at a time.
        if (std::uint64_t word = 0; i + 8 <= n) {
            std::memcpy(&word, text.data() + i, 8);
            // The mask picks the top bit of each of the eight bytes, so zero means all are ASCII,
            // whatever the machine's byte order.
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Each code point must use its shortest form: C3 A9 gives 0xE9 and passes, while C0 80
        // gives 0, below 0x80, and fails. Surrogates and values past 0x10FFFF fail too.
        const bool overlong =
            (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace support
