// The offline half of storage: asistencia_offline.json, the cached users and the
// registrations waiting to be sent.
//
// The file only grows (every user ever seen, every pending record ever made) and every
// call reads and writes it whole, so it is handled with RapidJSON rather than nlohmann:
// nlohmann's ordered_json inserts each member with a linear search, which makes parsing
// a store of 10,000 users quadratic. RapidJSON keeps members in file order too. Only the
// entries and records handed back to callers become nlohmann values.
//
// Parsing a store of that size still costs tens of milliseconds, and the file almost
// always holds exactly what this process last read or wrote. So every operation reads
// the file whole, as it must, but parses it only when its text differs from the text the
// store in memory stands for.

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Every x86-64 processor has SSE2; RapidJSON then skips the file's indentation in blocks.
#if defined(__SSE2__) || defined(_M_X64)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/document.h>

#include "config.h"
#include "services/storage.h"
#include "support/json_file.h"
#include "support/time_fmt.h"
#include "support/text.h"

namespace fs = std::filesystem;
namespace rj = rapidjson;

namespace storage {
namespace {

// The state below is never destroyed: a detached worker may still be inside an
// operation while the process ends after a logout.

// Every access to the file, reading or writing, holds this for one read and at most one
// write. Not re-entrant: no public operation calls another while holding it.
std::mutex& _lock = *new std::mutex;

constexpr char kUsuariosPorId[] = "usuarios_por_id";
constexpr char kUsuariosPorCi[] = "usuarios_por_ci";
constexpr char kPendientes[] = "pendientes";

#ifdef _WIN32
constexpr std::string_view kNewline = "\r\n";
#else
constexpr std::string_view kNewline = "\n";
#endif

fs::path _offline_path() { return config::DATA_DIR / "asistencia_offline.json"; }


// ---- RapidJSON <-> nlohmann ----

// A string for the file. The file holds UTF-8 alone (a read rejects anything else), so
// bad bytes are replaced the way every other file the station writes replaces them.
rj::Value text(std::string_view s, rj::Document::AllocatorType& a) {
    if (support::is_valid_utf8(s)) return rj::Value(s.data(), static_cast<rj::SizeType>(s.size()), a);
    const std::string fixed =
        Json::parse(Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace))
            .get<std::string>();
    return rj::Value(fixed.data(), static_cast<rj::SizeType>(fixed.size()), a);
}

rj::Value to_rj(const Json& j, rj::Document::AllocatorType& a) {
    switch (j.type()) {
        case Json::value_t::object: {
            rj::Value o(rj::kObjectType);
            for (const auto& [k, v] : j.items()) {
                o.AddMember(text(k, a), to_rj(v, a), a);
            }
            return o;
        }
        case Json::value_t::array: {
            rj::Value arr(rj::kArrayType);
            arr.Reserve(static_cast<rj::SizeType>(j.size()), a);
            for (const auto& v : j) arr.PushBack(to_rj(v, a), a);
            return arr;
        }
        case Json::value_t::string:
            return text(j.get_ref<const std::string&>(), a);
        case Json::value_t::boolean:
            return rj::Value(j.get<bool>());
        case Json::value_t::number_integer:
            return rj::Value(j.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return rj::Value(j.get<std::uint64_t>());
        case Json::value_t::number_float: {
            const double d = j.get<double>();
            // A value with no JSON form would make the whole file unreadable.
            if (!std::isfinite(d)) return rj::Value(rj::kNullType);
            return rj::Value(d);
        }
        case Json::value_t::binary:
        case Json::value_t::discarded:
        case Json::value_t::null:
            break;
    }
    return rj::Value(rj::kNullType);
}

Json to_json(const rj::Value& v) {
    switch (v.GetType()) {
        case rj::kObjectType: {
            Json o = Json::object();
            for (const auto& m : v.GetObject()) {
                o[std::string(m.name.GetString(), m.name.GetStringLength())] = to_json(m.value);
            }
            return o;
        }
        case rj::kArrayType: {
            Json arr = Json::array();
            for (const auto& e : v.GetArray()) arr.push_back(to_json(e));
            return arr;
        }
        case rj::kStringType:
            return std::string(v.GetString(), v.GetStringLength());
        case rj::kTrueType:
            return true;
        case rj::kFalseType:
            return false;
        case rj::kNumberType:
            // Same number kinds as nlohmann's own parser gives for the same text.
            if (v.IsUint64()) return v.GetUint64();
            if (v.IsInt64()) return v.GetInt64();
            return v.GetDouble();
        case rj::kNullType:
            break;
    }
    return nullptr;
}

// ---- Reading values leniently ----

const rj::Value* member(const rj::Value& obj, std::string_view key) {
    if (!obj.IsObject()) return nullptr;
    const auto it =
        obj.FindMember(rj::Value(rj::StringRef(key.data(), static_cast<rj::SizeType>(key.size()))));
    return it == obj.MemberEnd() ? nullptr : &it->value;
}

bool truthy(const rj::Value* v) {
    if (v == nullptr) return false;
    switch (v->GetType()) {
        case rj::kTrueType:
            return true;
        case rj::kNumberType:
            return v->GetDouble() != 0.0;
        case rj::kStringType:
            return v->GetStringLength() > 0;
        case rj::kObjectType:
            return v->MemberCount() > 0;
        case rj::kArrayType:
            return !v->Empty();
        case rj::kFalseType:
        case rj::kNullType:
            break;
    }
    return false;
}

std::int64_t as_id(const rj::Value* v) {
    if (v == nullptr || v->IsObject() || v->IsArray()) return 0;
    return id_from_json(to_json(*v));
}

std::string_view as_text(const rj::Value* v) {
    if (v == nullptr || !v->IsString()) return {};
    return {v->GetString(), v->GetStringLength()};
}

// Replaces the member's value where it stands, or appends the member.
void set_member(rj::Value& obj, std::string_view key, rj::Value value,
                rj::Document::AllocatorType& a) {
    const auto it =
        obj.FindMember(rj::Value(rj::StringRef(key.data(), static_cast<rj::SizeType>(key.size()))));
    if (it != obj.MemberEnd()) {
        it->value = std::move(value);
    } else {
        obj.AddMember(rj::Value(key.data(), static_cast<rj::SizeType>(key.size()), a), value, a);
    }
}


// ---- The file ----

struct Store {
    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The file's text, parsed in place: the strings of `doc` point into it, so a Store
    // never moves.
    std::string text;
    rj::Document doc;
    // The file was there but could not be used; it is set aside before the next write
    // so that a store that merely failed to parse here is never destroyed.
    bool unusable_file = false;
    // What the parsed document took from its allocator, which never gives memory back.
    std::size_t parsed_size = 0;

    rj::Document::AllocatorType& alloc() { return doc.GetAllocator(); }
    rj::Value& por_id() { return doc[kUsuariosPorId]; }
    rj::Value& por_ci() { return doc[kUsuariosPorCi]; }
    rj::Value& pendientes() { return doc[kPendientes]; }
};

// The store as last read or written, and the exact file text it stands for. No text
// while the store is being changed: until the change is on disk, the file and the store
// differ, and a change that fails to be written must not be seen by the next operation.
std::unique_ptr<Store>& _current = *new std::unique_ptr<Store>;
std::optional<std::string>& _current_text = *new std::optional<std::string>;
// The text written before the current one, kept as the buffer for the next write: a
// fresh buffer of many megabytes costs more in page faults and zeroing than the copying.
std::string& _spare_text = *new std::string;

void add_missing_members(rj::Document& doc) {
    auto& a = doc.GetAllocator();
    if (!doc.HasMember(kUsuariosPorId)) doc.AddMember(kUsuariosPorId, rj::Value(rj::kObjectType), a);
    if (!doc.HasMember(kUsuariosPorCi)) doc.AddMember(kUsuariosPorCi, rj::Value(rj::kObjectType), a);
    if (!doc.HasMember(kPendientes)) doc.AddMember(kPendientes, rj::Value(rj::kArrayType), a);
}

void _empty_store(Store& s) {
    s.doc.SetObject();
    add_missing_members(s.doc);
}

bool has_usable_kinds(const rj::Document& doc) {
    if (!doc.IsObject()) return false;
    const rj::Value* id = member(doc, kUsuariosPorId);
    const rj::Value* ci = member(doc, kUsuariosPorCi);
    const rj::Value* pend = member(doc, kPendientes);
    return (id == nullptr || id->IsObject()) && (ci == nullptr || ci->IsObject()) &&
           (pend == nullptr || pend->IsArray());
}

// The whole file, retried where another program may hold it for a moment.
std::optional<std::string> read_store_text(const fs::path& path) {
#ifdef _WIN32
    // Antivirus scanners and sync clients open the file briefly, as for the replace.
    constexpr int kAttempts = 10;
#else
    constexpr int kAttempts = 1;
#endif
    for (int attempt = 1;; ++attempt) {
        if (auto content = support::read_text_file(path)) return content;
        if (attempt == kAttempts) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The store as the file holds it now. A missing file (or a data directory that cannot
// be made) is the empty store; a file that is there but cannot be read throws
// StoreUnreadable and changes nothing, since its records are only unreachable for now.
Store& _load_offline() {
    try {
        support::ensure_dir(config::DATA_DIR);
    } catch (const std::exception&) {
    }
    const fs::path path = _offline_path();
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (status.type() != fs::file_type::not_found && _current && _current_text &&
        support::file_holds(path, *_current_text)) {
        return *_current;
    }
    std::optional<std::string> content;
    if (status.type() != fs::file_type::not_found) {
        content = read_store_text(path);
        // Anything but a regular file (a directory, a dangling link) holds no records and
        // is set aside below; a regular file that cannot be read may hold them all.
        if (!content && fs::status(path, ec).type() == fs::file_type::regular) {
            throw StoreUnreadable(
                "No se pudo leer el archivo de registros sin conexión (asistencia_offline.json). "
                "Revisa sus permisos o ciérralo en el otro programa.");
        }
    }
    _current_text.reset();
    _current = std::make_unique<Store>();
    Store& s = *_current;
    if (status.type() == fs::file_type::not_found) {
        _empty_store(s);
        return s;
    }
    // RapidJSON's own UTF-8 check costs more than the whole parse; one pass over the
    // text does the same job.
    // The in-place parse stops at a NUL byte, which is never part of a JSON text.
    if (content && content->find('\0') == std::string::npos && support::is_valid_utf8(*content)) {
        // RapidJSON's SSE2 scans load whole aligned 16-byte blocks, up to 15 bytes past the
        // text's end: padding keeps those loads inside the buffer.
        s.text.reserve(content->size() + 16);
        s.text.assign(*content).append(16, '\0');
        const std::size_t bom = std::string_view(s.text).starts_with("\xEF\xBB\xBF") ? 3 : 0;
        s.doc.ParseInsitu(s.text.data() + bom);
        if (!s.doc.HasParseError() && has_usable_kinds(s.doc)) {
            add_missing_members(s.doc);
            s.parsed_size = s.alloc().Size();
            _current_text = std::move(content);
            return s;
        }
    }
    s.unusable_file = true;
    _empty_store(s);
    return s;
}

// The store, about to be changed and then saved.
Store& _load_for_change() {
    Store& s = _load_offline();
    if (_current_text) _spare_text = std::move(*_current_text);
    _current_text.reset();
    return s;
}

constexpr std::array<bool, 256> kNeedsEscape = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

// True when one of the eight bytes of `x` is below 0x20, a quote or a backslash.
bool word_needs_escape(std::uint64_t x) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const std::uint64_t below = (x - ones * 0x20) & ~x;
    const std::uint64_t q = x ^ (ones * '"');
    const std::uint64_t b = x ^ (ones * '\\');
    return ((below | ((q - ones) & ~q) | ((b - ones) & ~b)) & highs) != 0;
}

// The file text under construction: a plain growing buffer, since the store is many
// megabytes and std::string's per-character bookkeeping shows in every write.
class Out {
public:
    Out(std::string buffer, std::size_t capacity) : buf_(std::move(buffer)) {
        if (buf_.size() < capacity) buf_.resize(std::max<std::size_t>(capacity, 4096));
    }

    std::string_view view() const { return {buf_.data(), len_}; }
    std::string take() && {
        buf_.resize(len_);
        return std::move(buf_);
    }

    // Room for `n` more bytes; write them through the pointer, then commit().
    char* room(std::size_t n) {
        if (len_ + n > buf_.size()) buf_.resize(std::max(buf_.size() * 2, len_ + n));
        return buf_.data() + len_;
    }
    void commit(std::size_t n) { len_ += n; }
    void put(std::string_view s) {
        std::memcpy(room(s.size()), s.data(), s.size());
        len_ += s.size();
    }
    void put(char c) {
        *room(1) = c;
        ++len_;
    }
    // A line break and the indentation of `depth` levels.
    void line(int depth) {
        const std::size_t n = kNewline.size() + static_cast<std::size_t>(depth) * 2;
        char* p = room(n);
        // The store nests four levels deep; one copy of a ready-made line start is
        // cheaper than two calls per line.
        static constexpr std::string_view kLineStart = [] {
            if constexpr (kNewline.size() == 2) return std::string_view("\r\n                ");
            else return std::string_view("\n                ");
        }();
        if (n <= kLineStart.size()) {
            std::memcpy(p, kLineStart.data(), n);
        } else {
            std::memcpy(p, kNewline.data(), kNewline.size());
            std::memset(p + kNewline.size(), ' ', n - kNewline.size());
        }
        len_ += n;
    }

private:
    // Grown by doubling and filled through room(); only the first len_ bytes are text.
    std::string buf_;
    std::size_t len_ = 0;
};

void put_escaped(Out& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    // Almost no string needs an escape: find the first byte that does eight at a time.
    std::size_t start = 0;
    for (std::uint64_t w = 0; start + 8 <= s.size(); start += 8) {
        std::memcpy(&w, s.data() + start, 8);
        if (word_needs_escape(w)) break;
    }
    while (start < s.size() && !kNeedsEscape[static_cast<unsigned char>(s[start])]) ++start;
    if (start == s.size()) {
        char* p = out.room(s.size() + 2);
        p[0] = '"';
        std::memcpy(p + 1, s.data(), s.size());
        p[s.size() + 1] = '"';
        out.commit(s.size() + 2);
        return;
    }
    out.put('"');
    std::size_t run = 0;
    for (std::size_t i = start; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (!kNeedsEscape[c]) continue;
        out.put(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out.put("\\\""); break;
            case '\\': out.put("\\\\"); break;
            case '\b': out.put("\\b"); break;
            case '\f': out.put("\\f"); break;
            case '\n': out.put("\\n"); break;
            case '\r': out.put("\\r"); break;
            case '\t': out.put("\\t"); break;
            default: {
                const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                out.put(std::string_view(u, 6));
            }
        }
    }
    out.put(s.substr(run));
    out.put('"');
}

// Writes exactly what support::to_file_text writes for the same value, without building
// an nlohmann value first.
void put_value(Out& out, const rj::Value& v, int depth) {
    switch (v.GetType()) {
        case rj::kObjectType: {
            if (v.MemberCount() == 0) {
                out.put("{}");
                return;
            }
            out.put('{');
            bool first = true;
            for (const auto& m : v.GetObject()) {
                if (!first) out.put(',');
                first = false;
                out.line(depth + 1);
                put_escaped(out, {m.name.GetString(), m.name.GetStringLength()});
                out.put(": ");
                put_value(out, m.value, depth + 1);
            }
            out.line(depth);
            out.put('}');
            return;
        }
        case rj::kArrayType: {
            if (v.Empty()) {
                out.put("[]");
                return;
            }
            out.put('[');
            bool first = true;
            for (const auto& e : v.GetArray()) {
                if (!first) out.put(',');
                first = false;
                out.line(depth + 1);
                put_value(out, e, depth + 1);
            }
            out.line(depth);
            out.put(']');
            return;
        }
        case rj::kStringType:
            put_escaped(out, {v.GetString(), v.GetStringLength()});
            return;
        case rj::kTrueType:
            out.put("true");
            return;
        case rj::kFalseType:
            out.put("false");
            return;
        case rj::kNullType:
            out.put("null");
            return;
        case rj::kNumberType: {
            if (v.IsUint64() || v.IsInt64()) {
                char* p = out.room(24);
                const auto r = v.IsUint64() ? std::to_chars(p, p + 24, v.GetUint64())
                                            : std::to_chars(p, p + 24, v.GetInt64());
                out.commit(static_cast<std::size_t>(r.ptr - p));
            } else {
                // Rare (only inside members copied as received): nlohmann's own form.
                out.put(Json(v.GetDouble()).dump());
            }
            return;
        }
    }
}

// Moves an unusable store file out of the way, beside it, under a name not yet taken.
void set_aside(const fs::path& path) {
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return;
    const std::string base = path.string() + ".corrupt-" + support::format_local_now("%Y%m%d-%H%M%S");
    fs::path aside = base;
    for (int n = 1; fs::symlink_status(aside, ec).type() != fs::file_type::not_found; ++n) {
        aside = base + "-" + std::to_string(n);
    }
    fs::rename(path, aside);
}

void _save_offline(Store& s) {
    support::ensure_dir(config::DATA_DIR);
    const fs::path path = _offline_path();
    Out out(std::move(_spare_text), s.text.size() + s.text.size() / 8 + 4096);
    put_value(out, s.doc, 0);
    if (s.unusable_file) {
        set_aside(path);
        s.unusable_file = false;
    }
    support::atomic_write(path, out.view());
    // Every change leaves garbage in the document's allocator; past a point the store is
    // parsed afresh rather than kept.
    if (s.alloc().Size() <= 2 * s.parsed_size + (std::size_t{1} << 20)) {
        _current_text = std::move(out).take();
    }
}

// ---- Records ----

std::string new_uuid_v4() {
    // random_device directly rather than a seeded engine: a forked process or a fresh
    // thread never repeats an earlier sequence.
    thread_local std::random_device rd;
    unsigned char b[16];
    for (int i = 0; i < 16; i += 4) {
        const auto r = static_cast<std::uint32_t>(rd());
        b[i] = static_cast<unsigned char>(r);
        b[i + 1] = static_cast<unsigned char>(r >> 8);
        b[i + 2] = static_cast<unsigned char>(r >> 16);
        b[i + 3] = static_cast<unsigned char>(r >> 24);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return std::string(out, 36);
}

// The member of a caller's record, copied, or null.
rj::Value copied(const Json& record, const char* key, rj::Document::AllocatorType& a) {
    if (!record.is_object()) return rj::Value(rj::kNullType);
    const auto it = record.find(key);
    if (it == record.end()) return rj::Value(rj::kNullType);
    return to_rj(*it, a);
}

bool is_pending(const rj::Value& p) { return p.IsObject() && !truthy(member(p, "synced")); }

rj::Value* find_record(rj::Value& pendientes, std::string_view local_id) {
    for (auto& p : pendientes.GetArray()) {
        const rj::Value* lid = member(p, "localId");
        if (lid != nullptr && lid->IsString() && as_text(lid) == local_id) return &p;
    }
    return nullptr;
}

}  // namespace

std::int64_t id_from_json(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_integer:
            return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? 0
                       : static_cast<std::int64_t>(u);
        }
        case Json::value_t::number_float: {
            const double d = std::trunc(value.get<double>());
            // 2^63 itself is out of range; every double below it converts exactly.
            if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return 0;
            return static_cast<std::int64_t>(d);
        }
        case Json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case Json::value_t::string: {
            std::string_view s = support::trim(value.get_ref<const std::string&>());
            if (s.starts_with('+')) s.remove_prefix(1);
            std::int64_t n = 0;
            const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
            return (r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty()) ? n : 0;
        }
        default:
            return 0;
    }
}

void cache_usuario(const Json& record) {
    const std::int64_t id = record.is_object() && record.contains("id") ? id_from_json(record["id"]) : 0;
    if (id <= 0) return;

    std::lock_guard guard(_lock);
    Store& s = _load_for_change();
    auto& a = s.alloc();

    rj::Value entry(rj::kObjectType);
    entry.AddMember("id", rj::Value(static_cast<std::int64_t>(id)), a);
    for (const char* key : {"fullname", "surnames", "ci", "email", "typess", "specialty", "verifyuser"}) {
        entry.AddMember(rj::StringRef(key), copied(record, key, a), a);
    }
    const auto abierta = record.find("entradaAbierta");
    bool abierta_flag = false;
    if (abierta != record.end()) {
        // Same truth value as every other member read from the file.
        rj::Value probe = to_rj(*abierta, a);
        abierta_flag = truthy(&probe);
    }
    entry.AddMember("entradaAbierta", rj::Value(abierta_flag), a);
    entry.AddMember("ultimaEntrada", copied(record, "ultimaEntrada", a), a);
    entry.AddMember("cachedAt", text(support::local_iso_now(), a), a);

    const std::string ci(support::trim(as_text(member(entry, "ci"))));
    if (!ci.empty()) set_member(s.por_ci(), ci, rj::Value(entry, a), a);
    set_member(s.por_id(), std::to_string(id), std::move(entry), a);
    _save_offline(s);
}

std::optional<Json> get_usuario_by_id(std::int64_t id) {
    std::lock_guard guard(_lock);
    Store& s = _load_offline();
    const rj::Value* entry = member(s.por_id(), std::to_string(id));
    if (entry == nullptr || !entry->IsObject()) return std::nullopt;
    return to_json(*entry);
}

std::optional<Json> get_usuario_by_ci(std::string_view ci) {
    std::lock_guard guard(_lock);
    Store& s = _load_offline();
    const rj::Value* entry = member(s.por_ci(), support::trim(ci));
    if (entry == nullptr || !entry->IsObject()) return std::nullopt;
    return to_json(*entry);
}

bool has_entrada_abierta(std::int64_t id) {
    std::lock_guard guard(_lock);
    Store& s = _load_offline();
    const rj::Value* entry = member(s.por_id(), std::to_string(id));
    bool abierta = entry != nullptr && truthy(member(*entry, "entradaAbierta"));

    struct Step {
        std::string_view fecha;
        std::string_view tipo;
    };
    std::vector<Step> steps;
    for (const auto& p : s.pendientes().GetArray()) {
        if (!is_pending(p) || as_id(member(p, "idUser")) != id) continue;
        steps.push_back({as_text(member(p, "fechaRegistro")), as_text(member(p, "tipo"))});
    }
    std::stable_sort(steps.begin(), steps.end(),
                     [](const Step& x, const Step& y) { return x.fecha < y.fecha; });
    for (const auto& step : steps) {
        if (step.tipo == "ENTRADA") abierta = true;
        else if (step.tipo == "SALIDA") abierta = false;
    }
    return abierta;
}

Json add_pendiente(std::int64_t id, std::string_view tipo, const std::optional<Json>& user) {
    std::lock_guard guard(_lock);
    Store& s = _load_for_change();
    auto& a = s.alloc();
    const Json no_user;
    const Json& u = user ? *user : no_user;

    const std::string fecha = support::local_iso_now();
    rj::Value rec(rj::kObjectType);
    rec.AddMember("localId", text(new_uuid_v4(), a), a);
    rec.AddMember("idUser", rj::Value(static_cast<std::int64_t>(id)), a);
    rec.AddMember("tipo", text(tipo, a), a);
    rec.AddMember("fechaRegistro", text(fecha, a), a);
    rec.AddMember("synced", false, a);
    rec.AddMember("error", rj::Value(rj::kNullType), a);
    rec.AddMember("fullname", copied(u, "fullname", a), a);
    rec.AddMember("surnames", copied(u, "surnames", a), a);
    rec.AddMember("ci", copied(u, "ci", a), a);
    Json result = to_json(rec);

    const std::string key = std::to_string(id);
    const rj::Value* existing = member(s.por_id(), key);
    rj::Value entry;
    if (existing != nullptr && existing->IsObject() && existing->MemberCount() > 0) {
        entry.CopyFrom(*existing, a);
    } else {
        entry.SetObject();
        entry.AddMember("id", rj::Value(static_cast<std::int64_t>(id)), a);
        entry.AddMember("fullname", rj::Value(rec["fullname"], a), a);
        entry.AddMember("surnames", rj::Value(rec["surnames"], a), a);
        entry.AddMember("ci", rj::Value(rec["ci"], a), a);
    }
    if (tipo == "ENTRADA") {
        set_member(entry, "entradaAbierta", rj::Value(true), a);
        set_member(entry, "ultimaEntrada", text(fecha, a), a);
    } else if (tipo == "SALIDA") {
        set_member(entry, "entradaAbierta", rj::Value(false), a);
    }

    // A blank cédula would file the entry under the empty key, where a blank look-up
    // would then find whoever registered last without one.
    const std::string_view ci = support::trim(as_text(&rec["ci"]));
    if (!ci.empty()) set_member(s.por_ci(), ci, rj::Value(entry, a), a);
    set_member(s.por_id(), key, std::move(entry), a);
    s.pendientes().PushBack(rec, a);
    _save_offline(s);
    return result;
}

Json get_pendientes() {
    std::lock_guard guard(_lock);
    Store& s = _load_offline();
    Json out = Json::array();
    for (const auto& p : s.pendientes().GetArray()) {
        if (is_pending(p)) out.push_back(to_json(p));
    }
    return out;
}

std::size_t get_pendientes_count() {
    std::lock_guard guard(_lock);
    Store& s = _load_offline();
    const auto& arr = s.pendientes().GetArray();
    return static_cast<std::size_t>(std::count_if(arr.begin(), arr.end(), is_pending));
}

void mark_synced(std::string_view local_id) {
    std::lock_guard guard(_lock);
    Store& s = _load_for_change();
    if (rj::Value* rec = find_record(s.pendientes(), local_id)) {
        set_member(*rec, "synced", rj::Value(true), s.alloc());
        set_member(*rec, "error", rj::Value(rj::kNullType), s.alloc());
    }
    _save_offline(s);
}

void mark_sync_error(std::string_view local_id, std::string_view message) {
    std::lock_guard guard(_lock);
    Store& s = _load_for_change();
    if (rj::Value* rec = find_record(s.pendientes(), local_id)) {
        set_member(*rec, "error", text(message, s.alloc()), s.alloc());
    }
    _save_offline(s);
}

}  // namespace storage
