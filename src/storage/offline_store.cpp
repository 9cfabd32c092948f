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
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "storage/storage.h"
#include "storage/tipo.h"
#include "support/json_file.h"
#include "support/json_read.h"
#include "support/rj_bridge.h"
#include "support/rj_file_text.h"
#include "support/text.h"
#include "support/time_fmt.h"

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

fs::path _offline_path() { return config::DATA_DIR / "asistencia_offline.json"; }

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
    return id_from_json(support::from_rj(*v));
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
    if (!doc.HasMember(kUsuariosPorId))
        doc.AddMember(kUsuariosPorId, rj::Value(rj::kObjectType), a);
    if (!doc.HasMember(kUsuariosPorCi))
        doc.AddMember(kUsuariosPorCi, rj::Value(rj::kObjectType), a);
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

// Moves an unusable store file out of the way, beside it, under a name not yet taken.
void set_aside(const fs::path& path) {
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return;
    // Kept a path throughout: a narrow string of it is the ANSI code page on Windows,
    // which cannot hold every folder name.
    fs::path base = path;
    base += ".corrupt-" + support::format_local_now("%Y%m%d-%H%M%S");
    fs::path aside = base;
    for (int n = 1; fs::symlink_status(aside, ec).type() != fs::file_type::not_found; ++n) {
        aside = base;
        aside += "-" + std::to_string(n);
    }
    fs::rename(path, aside);
}

void _save_offline(Store& s) {
    support::ensure_dir(config::DATA_DIR);
    const fs::path path = _offline_path();
    std::string text = support::to_file_text(s.doc, std::move(_spare_text),
                                             s.text.size() + s.text.size() / 8 + 4096);
    if (s.unusable_file) {
        set_aside(path);
        s.unusable_file = false;
    }
    support::atomic_write(path, text);
    // Every change leaves garbage in the document's allocator; past a point the store is
    // parsed afresh rather than kept.
    if (s.alloc().Size() <= 2 * s.parsed_size + (std::size_t{1} << 20)) {
        _current_text = std::move(text);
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
    return support::to_rj(*it, a);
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
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    return support::whole_number(value).value_or(0);
}

void cache_usuario(const Json& record) {
    const std::int64_t id =
        record.is_object() && record.contains("id") ? id_from_json(record["id"]) : 0;
    if (id <= 0) return;

    std::lock_guard guard(_lock);
    Store& s = _load_for_change();
    auto& a = s.alloc();

    rj::Value entry(rj::kObjectType);
    entry.AddMember("id", rj::Value(static_cast<std::int64_t>(id)), a);
    for (const char* key :
         {"fullname", "surnames", "ci", "email", "typess", "specialty", "verifyuser"}) {
        entry.AddMember(rj::StringRef(key), copied(record, key, a), a);
    }
    const auto abierta = record.find("entradaAbierta");
    bool abierta_flag = false;
    if (abierta != record.end()) {
        // Same truth value as every other member read from the file.
        rj::Value probe = support::to_rj(*abierta, a);
        abierta_flag = truthy(&probe);
    }
    entry.AddMember("entradaAbierta", rj::Value(abierta_flag), a);
    entry.AddMember("ultimaEntrada", copied(record, "ultimaEntrada", a), a);
    entry.AddMember("cachedAt", support::rj_text(support::local_iso_now(), a), a);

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
    return support::from_rj(*entry);
}

std::optional<Json> get_usuario_by_ci(std::string_view ci) {
    std::lock_guard guard(_lock);
    Store& s = _load_offline();
    const rj::Value* entry = member(s.por_ci(), support::trim(ci));
    if (entry == nullptr || !entry->IsObject()) return std::nullopt;
    return support::from_rj(*entry);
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
        if (step.tipo == kEntrada)
            abierta = true;
        else if (step.tipo == kSalida)
            abierta = false;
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
    rec.AddMember("localId", support::rj_text(new_uuid_v4(), a), a);
    rec.AddMember("idUser", rj::Value(static_cast<std::int64_t>(id)), a);
    rec.AddMember("tipo", support::rj_text(tipo, a), a);
    rec.AddMember("fechaRegistro", support::rj_text(fecha, a), a);
    rec.AddMember("synced", false, a);
    rec.AddMember("error", rj::Value(rj::kNullType), a);
    rec.AddMember("fullname", copied(u, "fullname", a), a);
    rec.AddMember("surnames", copied(u, "surnames", a), a);
    rec.AddMember("ci", copied(u, "ci", a), a);
    Json result = support::from_rj(rec);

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
    if (tipo == kEntrada) {
        set_member(entry, "entradaAbierta", rj::Value(true), a);
        set_member(entry, "ultimaEntrada", support::rj_text(fecha, a), a);
    } else if (tipo == kSalida) {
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
        if (is_pending(p)) out.push_back(support::from_rj(p));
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
        set_member(*rec, "error", support::rj_text(message, s.alloc()), s.alloc());
    }
    _save_offline(s);
}

}  // namespace storage
