#pragma once
// storage: the station's files in DATA_DIR. The session and preferences (session.json,
// prefs.json, under the session lock) and the offline store (asistencia_offline.json,
// under the store lock). Every call reads its file whole (a change writes it whole), so
// another process's change is always seen. Kept in memory: the session generation
// (below), and the offline store as last read or written with the exact file text it
// stands for, since parsing a store of thousands of users costs tens of milliseconds;
// it is parsed again only when the file no longer holds that text.
// Write failures are thrown to the caller. Reads of a missing file (or data folder) find
// nothing; a store file that is there but cannot be read throws StoreUnreadable from
// reads and changes alike, and is left as it is.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/json_file.h"

namespace storage {

using Json = support::Json;

// ---- Session and preferences ----

Json load_session();
void save_session(const Json& session);
void clear_session();
// Every clear_session starts a new generation. A write meant for the session of one
// generation (a refresh's answer) is dropped once that session has been cleared:
// save_session_if then writes nothing and returns false.
std::uint64_t session_generation();
bool save_session_if(const Json& session, std::optional<std::uint64_t> generation);
// Turns a login or refresh response into the stored session. Throws std::invalid_argument
// for a malformed `user`, `token` or `expiresInHours`, before anything is written; with a
// generation, throws std::runtime_error instead of writing once that session is cleared.
Json apply_login_response(const Json& payload,
                          std::optional<std::uint64_t> generation = std::nullopt);
std::optional<std::chrono::system_clock::time_point> try_read_exp_from_jwt(std::string_view token);
// With no argument (or an empty record) the stored session is read.
bool needs_refresh(const std::optional<Json>& session = std::nullopt);
// As above, against the given current time.
bool needs_refresh(const std::optional<Json>& session, std::chrono::system_clock::time_point now);
bool is_authenticated(const std::optional<Json>& session = std::nullopt);

Json load_prefs();
void save_prefs(const Json& prefs);
int get_preferred_camera();
void set_preferred_camera(int index);

// ---- Offline store ----

// The offline store file exists but could not be read (permissions, an I/O error,
// another program holding it). Its what() is the operator's message.
class StoreUnreadable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void cache_usuario(const Json& record);
std::optional<Json> get_usuario_by_id(std::int64_t id);
std::optional<Json> get_usuario_by_ci(std::string_view ci);
bool has_entrada_abierta(std::int64_t id);
Json add_pendiente(std::int64_t id, std::string_view tipo,
                   const std::optional<Json>& user = std::nullopt);
Json get_pendientes();  // array of the records not yet sent, in file order
std::size_t get_pendientes_count();
void mark_synced(std::string_view local_id);
void mark_sync_error(std::string_view local_id, std::string_view message);

// A JSON value read as a user id, the one reading of `id` and `idUser` everywhere:
// support::whole_number (numbers cut toward zero, text holding a whole number), true as
// 1; anything else (null, false, other text, lists, objects, a number outside 64 bits)
// as 0.
std::int64_t id_from_json(const Json& value);

}  // namespace storage
