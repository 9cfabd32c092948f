#pragma once
// The server's SQLite database: people, operators and attendance records. One
// connection behind a mutex serves every request thread; every statement binds its
// values, none is ever put together from request text.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

struct sqlite3;

namespace devserver {

struct Operador {
    std::int64_t id = 0;
    std::string fullname;
    std::string surnames;
    std::string email;
    std::string password_hash;
    std::string rol;
};

struct Usuario {
    std::int64_t id = 0;
    std::string fullname;
    std::string surnames;
    std::string ci;
};

enum class Tipo { Entrada, Salida, Auto };

struct Registration {
    enum class Outcome { Done, UnknownUser, AlreadyOpen, NotOpen } outcome = Outcome::Done;
    std::string tipo;    // "ENTRADA" or "SALIDA" when done
    std::string when;    // local time of the registration; for AlreadyOpen, of the open entry
    std::string nombre;  // the person's display name
};

struct ListFilter {
    std::optional<std::string> busqueda;  // every word must occur (see contains_all_words)
    std::optional<std::string> desde;     // normalised local date-times
    std::optional<std::string> hasta;
    std::optional<std::string> estado;
    int take = 500;
};

class Database {
public:
    // Opens (creating the file, schema and demo data when new) the database.
    explicit Database(const std::filesystem::path& file);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    std::optional<Operador> operador_by_email(const std::string& email);
    std::optional<Operador> operador_by_id(std::int64_t id);

    // The UsuarioDto of a person, with the open entry and last entry worked out from
    // the records at the time of asking.
    std::optional<nlohmann::json> usuario_dto(std::int64_t id);
    std::optional<nlohmann::json> usuario_dto_by_ci(const std::string& ci);
    std::vector<Usuario> usuarios();

    Registration registrar(std::int64_t user_id, Tipo tipo, std::int64_t operador_id);

    // Records newest first, as the list endpoint sends them.
    nlohmann::json list(const ListFilter& filter);

    // Test mode: `count` more people with made-up names and valid cédulas, after the
    // highest id; answers the first and last new id.
    std::pair<std::int64_t, std::int64_t> add_people(int count);
    // Test mode: another operator; nullopt when the e-mail is taken.
    std::optional<std::int64_t> add_operador(const std::string& email, const std::string& password,
                                             const std::string& fullname,
                                             const std::string& surnames);

private:
    void _create_schema();
    void _seed();

    sqlite3* db_ = nullptr;
    std::mutex mu_;
};

}  // namespace devserver
