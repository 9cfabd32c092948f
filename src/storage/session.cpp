// The session and preference half of storage: session.json under the session lock,
// prefs.json on the UI thread alone.

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "config.h"
#include "storage/storage.h"
#include "support/iso8601.h"
#include "support/json_read.h"
#include "support/platform.h"
#include "support/text.h"
#include "support/time_fmt.h"

namespace fs = std::filesystem;

namespace storage {
namespace {

// Guards session.json for the length of one file operation. Not re-entrant: no
// operation takes it twice, and it is never held together with the store lock.
// Never destroyed, like the generation: a detached worker may still be inside a session
// operation while the process ends after a logout.
std::mutex& g_session_lock = *new std::mutex;
// Under g_session_lock: raised by every clear_session, so that a write begun for the
// session that was cleared (a token refresh in flight) never lands after it.
std::uint64_t& g_session_generation = *new std::uint64_t(0);

constexpr std::int64_t DEFAULT_EXPIRES_IN_HOURS = 72;
constexpr auto REFRESH_MARGIN = std::chrono::hours(24);
using Clock = std::chrono::system_clock;
// Instants outside years 1 to 9999 cannot be written or compared as ISO 8601 text.
constexpr std::int64_t MIN_TEXT_SECONDS = -62135596800;
constexpr std::int64_t MAX_TEXT_SECONDS = 253402300799;
// The clock's own range, where it counts nanoseconds (Linux) only the years 1677 to 2262;
// one second short at the end, for a fraction added to the whole seconds.
constexpr std::int64_t CLOCK_MIN_SECONDS =
    std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::min().time_since_epoch())
        .count() +
    1;
constexpr std::int64_t CLOCK_MAX_SECONDS =
    std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max().time_since_epoch())
        .count() -
    1;
// Instants that can be both written and held.
constexpr std::int64_t MIN_UNIX_SECONDS = std::max(MIN_TEXT_SECONDS, CLOCK_MIN_SECONDS);
constexpr std::int64_t MAX_UNIX_SECONDS = std::min(MAX_TEXT_SECONDS, CLOCK_MAX_SECONDS);

void _ensure_data_dir() { support::ensure_dir(config::DATA_DIR); }

fs::path _prefs_path() { return config::DATA_DIR / "prefs.json"; }

std::string trim(std::string_view s) { return std::string(support::trim(s)); }

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The value of `key` unless it is missing or blank.
const Json* given(const Json& object, const char* key) {
    const Json* v = member(object, key);
    return v == nullptr || support::is_blank_value(*v) ? nullptr : v;
}

std::string text_of(const Json* v) { return v == nullptr ? std::string() : support::text_form(*v); }

std::optional<Json> parse_object_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    const auto text = support::read_text_file(path);
    if (!text || !support::is_valid_utf8(*text)) return std::nullopt;
    Json value = Json::parse(*text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// Lenient base64: characters outside the alphabet (padding included) are skipped; a
// count of alphabet characters one past a multiple of four cannot be decoded.
std::optional<std::string> decode_base64_lenient(std::string_view text) {
    auto sextet = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    std::uint32_t acc = 0;
    int count = 0;
    for (char c : text) {
        const int v = sextet(c);
        if (v < 0) continue;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        if (++count % 4 == 0) {
            out.push_back(static_cast<char>((acc >> 16) & 0xFF));
            out.push_back(static_cast<char>((acc >> 8) & 0xFF));
            out.push_back(static_cast<char>(acc & 0xFF));
            acc = 0;
        }
    }
    switch (count % 4) {
        case 1:
            return std::nullopt;
        case 2:
            out.push_back(static_cast<char>((acc >> 4) & 0xFF));
            break;
        case 3:
            out.push_back(static_cast<char>((acc >> 10) & 0xFF));
            out.push_back(static_cast<char>((acc >> 2) & 0xFF));
            break;
        default:
            break;
    }
    return out;
}

// An instant the text can state but the clock cannot hold lies beyond every instant the
// clock can: it reads as the clock's first or last one.
std::optional<std::chrono::system_clock::time_point> from_unix_seconds(std::int64_t secs,
                                                                       int micros = 0) {
    if (secs < MIN_TEXT_SECONDS || secs > MAX_TEXT_SECONDS) return std::nullopt;
    if (secs < MIN_UNIX_SECONDS) return Clock::time_point::min();
    if (secs > MAX_UNIX_SECONDS) return Clock::time_point::max();
    return std::chrono::system_clock::time_point(std::chrono::seconds(secs) +
                                                 std::chrono::microseconds(micros));
}

// The given record when it is a non-empty object, else the stored one.
Json record_or_stored(const std::optional<Json>& session) {
    if (session && session->is_object() && !session->empty()) return *session;
    return load_session();
}

std::string token_of(const Json& record) {
    const Json* t = member(record, "token");
    return t != nullptr && t->is_string() ? trim(t->get_ref<const std::string&>()) : std::string();
}

std::optional<std::chrono::system_clock::time_point> read_expires_at(const Json& record) {
    const Json* v = given(record, "expires_at");
    if (v == nullptr) return std::nullopt;
    const auto parsed = support::parse_iso8601_z(text_of(v));
    if (!parsed) return std::nullopt;
    return from_unix_seconds(support::to_unix_seconds(*parsed), parsed->microsecond);
}

// Reads never fail: a data directory that cannot be created reads as missing files.
void ensure_data_dir_for_reading() {
    try {
        _ensure_data_dir();
    } catch (...) {
    }
}

#ifdef _WIN32
// On Windows the token is kept protected with DPAPI for the operator's account, marked
// so that a plain token (as stations before it wrote) is still read, and protected at
// the next write. The file itself inherits the data folder's rights: another operator
// may replace or delete a session left behind, yet cannot read its token.
constexpr std::string_view PROTECTED_MARK = "dpapi:";
constexpr bool SESSION_OWNER_ONLY = false;

// False when the token cannot be unprotected (another account's, another machine's):
// such a session is no session.
bool unprotect_token(Json& record) {
    Json* t = record.is_object() && record.contains("token") ? &record["token"] : nullptr;
    if (t == nullptr || !t->is_string()) return true;
    const std::string& stored = t->get_ref<const std::string&>();
    if (!stored.starts_with(PROTECTED_MARK)) return true;
    auto plain =
        platform::unprotect_for_user(std::string_view(stored).substr(PROTECTED_MARK.size()));
    if (!plain) return false;
    *t = std::move(*plain);
    return true;
}

Json protect_token(const Json& session) {
    Json stored = session;
    if (Json* t = stored.is_object() && stored.contains("token") ? &stored["token"] : nullptr;
        t != nullptr && t->is_string() && !t->get_ref<const std::string&>().empty()) {
        *t = std::string(PROTECTED_MARK) +
             platform::protect_for_user(t->get_ref<const std::string&>());
    }
    return stored;
}
#else
// Linux keeps the token in a file readable by its owner alone, from its creation.
constexpr bool SESSION_OWNER_ONLY = true;
#endif

}  // namespace

Json load_session() {
    ensure_data_dir_for_reading();
    std::optional<Json> value;
    {
        std::lock_guard lock(g_session_lock);
        value = parse_object_file(config::SESSION_FILE);
    }
#ifdef _WIN32
    if (value && !unprotect_token(*value)) return Json::object();
#endif
    return value ? std::move(*value) : Json::object();
}

void save_session(const Json& session) { save_session_if(session, std::nullopt); }

bool save_session_if(const Json& session, std::optional<std::uint64_t> generation) {
    _ensure_data_dir();
#ifdef _WIN32
    const std::string text = support::to_file_text(protect_token(session));
#else
    const std::string text = support::to_file_text(session);
#endif
    std::lock_guard lock(g_session_lock);
    if (generation && *generation != g_session_generation) return false;
    support::atomic_write(config::SESSION_FILE, text, SESSION_OWNER_ONLY);
    return true;
}

std::uint64_t session_generation() {
    std::lock_guard lock(g_session_lock);
    return g_session_generation;
}

void clear_session() {
    std::lock_guard lock(g_session_lock);
    ++g_session_generation;
    std::error_code ec;
    if (!fs::exists(config::SESSION_FILE, ec)) return;
    fs::remove(config::SESSION_FILE);
}

Json apply_login_response(const Json& payload, std::optional<std::uint64_t> generation) {
    if (!payload.is_object()) throw std::invalid_argument("respuesta de sesión inválida");

    Json user = Json::object();
    if (const Json* u = given(payload, "user")) {
        if (!u->is_object()) throw std::invalid_argument("respuesta de sesión inválida: user");
        user = *u;
    }

    std::string token;
    if (const Json* t = member(payload, "token"); t != nullptr && !t->is_null()) {
        if (!t->is_string()) throw std::invalid_argument("respuesta de sesión inválida: token");
        token = trim(t->get_ref<const std::string&>());
    }

    const std::string fullname =
        trim(text_of(given(user, "fullname")) + " " + text_of(given(user, "surnames")));

    Json expires_at;
    if (const Json* e = given(payload, "expiresAt")) {
        expires_at = *e;
    } else {
        std::int64_t hours = DEFAULT_EXPIRES_IN_HOURS;
        if (const Json* h = given(payload, "expiresInHours")) {
            if (!h->is_number() && !h->is_string())
                throw std::invalid_argument("respuesta de sesión inválida: expiresInHours");
            const auto whole = support::whole_number(*h);
            if (!whole) throw std::invalid_argument("respuesta de sesión inválida: expiresInHours");
            hours = *whole;
        }
        const auto now = std::chrono::system_clock::now();
        const std::int64_t now_s =
            std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        // Keeps the sum inside the writable years instead of overflowing.
        if (hours > (MAX_UNIX_SECONDS - now_s) / 3600 || hours < (MIN_UNIX_SECONDS - now_s) / 3600)
            throw std::invalid_argument("respuesta de sesión inválida: expiresInHours");
        expires_at = support::utc_iso_offset(now + std::chrono::hours(hours));
    }

    Json record = Json::object();
    record["token"] = token;
    const Json* id = given(user, "id");
    record["user_id"] = id != nullptr ? *id : Json(0);
    record["fullname"] = fullname;
    const Json* email = given(user, "email");
    record["email"] = email != nullptr ? *email : Json("");
    const Json* rol = given(user, "rol");
    record["rol"] = rol != nullptr ? *rol : Json("");
    record["expires_at"] = expires_at;

    if (!save_session_if(record, generation))
        throw std::runtime_error("la sesión se cerró mientras se renovaba");
    return record;
}

std::optional<std::chrono::system_clock::time_point> try_read_exp_from_jwt(std::string_view token) {
    if (token.empty()) return std::nullopt;
    const auto first_dot = token.find('.');
    if (first_dot == std::string_view::npos) return std::nullopt;
    const auto second_dot = token.find('.', first_dot + 1);
    std::string claims(token.substr(first_dot + 1, second_dot == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : second_dot - first_dot - 1));
    for (char& c : claims) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    while (claims.size() % 4 != 0) claims.push_back('=');

    const auto bytes = decode_base64_lenient(claims);
    if (!bytes || !support::is_valid_utf8(*bytes)) return std::nullopt;
    const Json payload = Json::parse(*bytes, nullptr, false);
    if (payload.is_discarded() || !payload.is_object()) return std::nullopt;
    const Json* exp = member(payload, "exp");
    if (exp == nullptr || exp->is_null() || !(exp->is_number() || exp->is_string()))
        return std::nullopt;
    const auto secs = support::whole_number(*exp);
    if (!secs) return std::nullopt;
    return from_unix_seconds(*secs);
}

bool needs_refresh(const std::optional<Json>& session, std::chrono::system_clock::time_point now) {
    const Json record = record_or_stored(session);
    const std::string token = token_of(record);
    if (token.empty()) return false;
    auto expiry = read_expires_at(record);
    if (!expiry) expiry = try_read_exp_from_jwt(token);
    if (!expiry) return true;
    // Compared, not subtracted: the expiry may be the clock's first or last instant.
    return *expiry <= now + REFRESH_MARGIN;
}

bool needs_refresh(const std::optional<Json>& session) {
    return needs_refresh(session, std::chrono::system_clock::now());
}

bool is_authenticated(const std::optional<Json>& session) {
    return !token_of(record_or_stored(session)).empty();
}

Json load_prefs() {
    ensure_data_dir_for_reading();
    auto value = parse_object_file(_prefs_path());
    return value ? std::move(*value) : Json::object();
}

void save_prefs(const Json& prefs) {
    _ensure_data_dir();
    support::atomic_write(_prefs_path(), support::to_file_text(prefs));
}

int get_preferred_camera() {
    const Json prefs = load_prefs();
    const Json* v = member(prefs, "camera_index");
    if (v == nullptr) return 0;
    const auto whole = support::whole_number(*v);
    if (!whole || *whole < std::numeric_limits<int>::min() ||
        *whole > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(*whole);
}

void set_preferred_camera(int index) {
    Json prefs = load_prefs();
    prefs["camera_index"] = index;
    save_prefs(prefs);
}

}  // namespace storage
