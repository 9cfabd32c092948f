/*
 * Keeps people, operators and attendance records in one SQLite database and answers queries with
 * structs or JSON. Opening it creates the tables and fills an empty file with demo data. After
 * that, each public method takes mu_ and runs its SQL through Stmt, which turns SQLite errors into
 * exceptions; changes of several steps also run inside a Transaction. Times are stored as
 * local-time text and compared as text, so the stored values and the bounds they are tested
 * against must share one sortable form. The start of today, bound as :hoy, decides whether an
 * entry without an exit still counts as open.
 */
#include "db.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include <sodium.h>
#include <sqlite3.h>

#include "local_time.h"
#include "seed.h"
#include "text.h"

namespace devserver {

namespace {

using nlohmann::json;

// sqlite3_errmsg describes the latest call on the connection, so this must run before any other
// SQLite call is made on it.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    throw std::runtime_error(what + ": " + sqlite3_errmsg(db));
}

// One prepared statement; values are bound by parameter name.
class Stmt {
public:
    // When preparing fails, the destructor does not run, but SQLite has left stmt_ null, so there
    // is nothing to finalize.
    Stmt(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail(db, "prepare");
    }
    ~Stmt() { sqlite3_finalize(stmt_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(const char* name, std::int64_t value) {
        _check(sqlite3_bind_int64(stmt_, _index(name), value));
        return *this;
    }
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so temporaries such as the
    // result of local_today_start() may be bound.
    Stmt& bind(const char* name, const std::string& value) {
        _check(sqlite3_bind_text(stmt_, _index(name), value.data(), static_cast<int>(value.size()),
                                 SQLITE_TRANSIENT));
        return *this;
    }
    // An empty optional is bound as SQL NULL. A plain string literal would match this overload and
    // the string one equally well, which is why callers wrap literals in std::string.
    Stmt& bind(const char* name, const std::optional<std::string>& value) {
        if (value) return bind(name, *value);
        _check(sqlite3_bind_null(stmt_, _index(name)));
        return *this;
    }

    // True while a row is available.
    bool step() {
        // Constraint violations, such as a duplicate ci, also surface here as exceptions. A
        // statement that returns no rows does its work in this one call and gives false.
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail(db_, "step");
    }
    std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    std::optional<std::string> text(int col) const {
        // The type is read first because sqlite3_column_text may convert the value, and the byte
        // count is read after it so that it is the length of the UTF-8 text. NULL gives nullopt,
        // while an empty text gives an empty string.
        if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
    }
    std::string text_or_empty(int col) const { return text(col).value_or(std::string()); }

private:
    int _index(const char* name) {
        // Names include the colon, as in ":id". SQLite numbers parameters from 1 and returns 0 for
        // an unknown name, so a misspelled name throws here instead of leaving the parameter NULL.
        // A name used several times in the SQL has one index and needs one bind.
        const int i = sqlite3_bind_parameter_index(stmt_, name);
        if (i == 0) throw std::logic_error(std::string("no SQL parameter ") + name);
        return i;
    }
    void _check(int rc) {
        if (rc != SQLITE_OK) fail(db_, "bind");
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Runs one or more statements separated by semicolons and ignores their rows. The message belongs
// to SQLite and is copied before it is freed.
void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string msg = err ? err : "unknown";
        sqlite3_free(err);
        throw std::runtime_error(std::string("SQL failed: ") + msg);
    }
}

// Commits when told to, rolls back when left by an exception or an early return.
class Transaction {
public:
    // IMMEDIATE takes the write lock at the start, so what is read inside the transaction cannot
    // be changed by another connection before the write that depends on it.
    explicit Transaction(sqlite3* db) : db_(db) { exec(db_, "BEGIN IMMEDIATE"); }
    ~Transaction() {
        // Calls sqlite3_exec directly because exec throws, and a throw from a destructor during
        // unwinding would end the process.
        if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        exec(db_, "COMMIT");
        // Set only after COMMIT has succeeded, so a failed commit is still rolled back by the
        // destructor.
        done_ = true;
    }

private:
    sqlite3* db_;
    bool done_ = false;
};

// busqueda_match(haystack, query): the list's text search, done in C++ so that the
// query text is only ever compared, never read as a pattern or as SQL.
void sql_busqueda_match(sqlite3_context* ctx, int, sqlite3_value** argv) {
    // A NULL argument becomes an empty view. The views point into SQLite's own values and are
    // valid only during this call.
    const auto text = [](sqlite3_value* v) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
        return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v)))
                 : std::string_view();
    };
    sqlite3_result_int(ctx, contains_all_words(text(argv[0]), text(argv[1])) ? 1 : 0);
}

// An entry left without an exit counts as open only on the day it was made; once that
// day is over it is PENDIENTE (the exit was never registered) and no longer blocks a
// new entry.
constexpr const char* ESTADO_SQL =
    "CASE WHEN a.fecha_salida IS NOT NULL THEN 'COMPLETO' "
    "WHEN a.fecha_entrada >= :hoy THEN 'EN_INSTALACIONES' ELSE 'PENDIENTE' END";

// The trim removes the joining space when either part is empty.
std::string display_name(const std::string& fullname, const std::string& surnames) {
    return trim(fullname + " " + surnames);
}

std::string local_at(std::time_t base, int day_offset, int hour, int minute) {
    std::tm tm{};
    localtime_r(&base, &tm);
    // mktime carries values that are out of range: on 2 January an offset of -4 gives day -2,
    // which becomes 29 December. tm_isdst = -1 lets it work out whether summer time applies on the
    // resulting day.
    tm.tm_mday += day_offset;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return format_local(std::mktime(&tm));
}

// The result is a zero-terminated string holding the salt and the cost settings along with the
// hash, so nothing else has to be stored to verify a password. It is slow by design, so callers
// compute it before taking a lock or starting a transaction.
std::string password_hash(const std::string& password) {
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.data(), password.size(),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        throw std::runtime_error("out of memory while hashing a password");
    }
    return hash;
}

// A cédula that passes the check-digit rule, unique per id: province 17, third digit 5
// (no demo person's starts so), the id in six digits, then the check digit.
std::string made_up_ci(std::int64_t id) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "175%06lld", static_cast<long long>(id % 1000000));
    int sum = 0;
    // Digits at even positions are doubled, and 9 is taken off results above 9. Id 7 gives
    // 175000007, whose sum is 2 + 7 + 1 + 5 = 15, so the check digit is 5 and the result is
    // 1750000075.
    for (int i = 0; i < 9; ++i) {
        int d = (digits[i] - '0') * (i % 2 == 0 ? 2 : 1);
        sum += d > 9 ? d - 9 : d;
    }
    // The outer modulo turns 10 into 0 when the sum is a multiple of 10.
    return std::string(digits) + static_cast<char>('0' + (10 - sum % 10) % 10);
}

}  // namespace

Database::Database(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails. It supplies the message and must
        // still be closed; closing a null handle does nothing.
        const std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw std::runtime_error("cannot open " + file.string() + ": " + msg);
    }
    // Waits up to five seconds for a lock held by another connection before a statement fails as
    // busy.
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_create_function(db_, "busqueda_match", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                            sql_busqueda_match, nullptr, nullptr);
    exec(db_, "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;");
    _create_schema();
    _seed();
}

Database::~Database() { sqlite3_close(db_); }

void Database::_create_schema() {
    // IF NOT EXISTS leaves existing tables as they are, so a column added here does not reach a
    // file that already has the table. A NULL fecha_salida means that no exit was registered.
    // Operator emails use NOCASE, so both the UNIQUE rule and lookups ignore ASCII case.
    exec(db_, R"SQL(
CREATE TABLE IF NOT EXISTS usuarios (
  id          INTEGER PRIMARY KEY,
  fullname    TEXT NOT NULL,
  surnames    TEXT NOT NULL,
  ci          TEXT NOT NULL UNIQUE,
  email       TEXT NOT NULL UNIQUE,
  typess      TEXT NOT NULL,
  specialty   TEXT NOT NULL,
  verifyuser  INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS operadores (
  id             INTEGER PRIMARY KEY,
  fullname       TEXT NOT NULL,
  surnames       TEXT NOT NULL,
  email          TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash  TEXT NOT NULL,
  rol            TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS asistencias (
  id             INTEGER PRIMARY KEY,
  id_user        INTEGER NOT NULL REFERENCES usuarios(id),
  fecha_entrada  TEXT NOT NULL,
  fecha_salida   TEXT,
  id_operador    INTEGER REFERENCES operadores(id)
);
CREATE INDEX IF NOT EXISTS asistencias_por_usuario ON asistencias(id_user, fecha_entrada);
CREATE INDEX IF NOT EXISTS asistencias_por_fecha ON asistencias(fecha_entrada);
)SQL");
}

// Any row in usuarios means that the file is already in use and nothing is added. Everything goes
// in as one transaction, so an interrupted run leaves the table empty and the next open seeds
// again.
void Database::_seed() {
    {
        Stmt count(db_, "SELECT COUNT(*) FROM usuarios");
        count.step();
        if (count.integer(0) > 0) return;
    }
    const std::string hash = password_hash(DEMO_OPERATOR_PASSWORD);

    Transaction tx(db_);
    {
        Stmt op(db_,
                "INSERT INTO operadores (fullname, surnames, email, password_hash, rol) "
                "VALUES (:fullname, :surnames, :email, :hash, :rol)");
        op.bind(":fullname", std::string(DEMO_OPERATOR_FULLNAME))
            .bind(":surnames", std::string(DEMO_OPERATOR_SURNAMES))
            .bind(":email", std::string(DEMO_OPERATOR_EMAIL))
            .bind(":hash", hash)
            .bind(":rol", std::string(DEMO_OPERATOR_ROL));
        op.step();
    }
    // Must be read before the people are inserted, since each insert replaces the connection's
    // last row id.
    const std::int64_t operador_id = sqlite3_last_insert_rowid(db_);
    std::int64_t id = 0;
    for (const DemoPerson& p : demo_people()) {
        Stmt ins(
            db_,
            "INSERT INTO usuarios (id, fullname, surnames, ci, email, typess, specialty, "
            "verifyuser) "
            "VALUES (:id, :fullname, :surnames, :ci, :email, :typess, :specialty, :verifyuser)");
        // People are numbered from 1 in list order, and the attendance rows below rely on that
        // when they refer to users by number.
        ins.bind(":id", ++id)
            .bind(":fullname", p.fullname)
            .bind(":surnames", p.surnames)
            .bind(":ci", p.ci)
            .bind(":email", p.email)
            .bind(":typess", p.typess)
            .bind(":specialty", p.specialty)
            .bind(":verifyuser", std::int64_t{p.verifyuser ? 1 : 0});
        ins.step();
    }

    // A few working days before today for the first people, two entries never closed
    // (PENDIENTE), and today some still inside and one already gone.
    const std::time_t now = std::time(nullptr);
    const std::string today_start = local_today_start();
    const auto add = [&](std::int64_t user, const std::string& entrada,
                         const std::optional<std::string>& salida) {
        Stmt ins(db_,
                 "INSERT INTO asistencias (id_user, fecha_entrada, fecha_salida, id_operador) "
                 "VALUES (:user, :entrada, :salida, :op)");
        ins.bind(":user", user)
            .bind(":entrada", entrada)
            .bind(":salida", salida)
            .bind(":op", operador_id);
        ins.step();
    };
    for (int day = -4; day <= -1; ++day) {
        for (std::int64_t user = 1; user <= DEMO_PEOPLE_WITH_HISTORY; ++user) {
            // Leaves gaps so that the days differ: user 1 is absent on days -4 and -1, where the
            // sums are -3 and 0.
            if ((user + day) % 3 == 0) continue;
            const int minute = static_cast<int>(user * 4);
            // Yesterday's entries of the last two people in this group get no exit, so ESTADO_SQL
            // reports them as PENDIENTE.
            if (day == -1 && user >= DEMO_PEOPLE_WITH_HISTORY - 1) {
                add(user, local_at(now, day, 8, minute), std::nullopt);
            } else {
                // User 3, for example, enters at 07:12 and leaves at 13:17. Minutes above 59 would
                // carry into the hour through mktime.
                add(user, local_at(now, day, 7, minute), local_at(now, day, 13, minute + 5));
            }
        }
    }
    // Keeps the times within today. At 00:20, fifty minutes ago falls on yesterday, so the start
    // of today is used instead; otherwise these entries would not count as open.
    const auto today_minus = [&](int minutes) {
        const std::string t = format_local(now - minutes * 60);
        return t < today_start ? today_start : t;
    };
    // Users 1 to 3 entered 50, 60 and 70 minutes ago and are still inside.
    for (std::int64_t user = 1; user <= 3; ++user)
        add(user, today_minus(static_cast<int>(40 + user * 10)), std::nullopt);
    add(4, today_minus(90), today_minus(1));
    tx.commit();
}

// Returns the first and last id of the new, consecutive range. With a count of 0 the last is one
// below the first: if the highest id is 12, the result is {13, 12}.
std::pair<std::int64_t, std::int64_t> Database::add_people(int count) {
    static const char* const first_names[] = {
        "Alejandro", "Beatriz",  "Cristian", "Dayana", "Eduardo", "Fabiola", "Germán",
        "Hilda",     "Ismael",   "Jimena",   "Kevin",  "Lorena",  "Marcelo", "Noemí",
        "Óscar",     "Patricia", "Quique",   "Rosa",   "Samuel",  "Tatiana"};
    static const char* const surnames[] = {
        "Acosta",  "Borja",     "Cedeño", "Dávila",  "Erazo",   "Flores", "Granda",  "Hidalgo",
        "Iñiguez", "Jaramillo", "Lema",   "Moreira", "Narváez", "Ochoa",  "Pazmiño", "Quishpe",
        "Reyes",   "Suárez",    "Tello",  "Urgilés", "Vera",    "Yánez"};
    static const char* const specialties[] = {"Desarrollo de Software", "Enfermería",
                                              "Contabilidad", "Electricidad", "Gastronomía"};
    // Declared before the transaction, so a rollback on an exception finishes before the mutex is
    // released.
    std::lock_guard lock(mu_);
    std::int64_t last = 0;
    {
        Stmt q(db_, "SELECT COALESCE(MAX(id), 0) FROM usuarios");
        q.step();
        last = q.integer(0);
    }
    const std::int64_t first = last + 1;
    Transaction tx(db_);
    for (int i = 0; i < count; ++i) {
        const std::int64_t id = ++last;
        const auto n = static_cast<std::size_t>(id);
        Stmt ins(db_,
                 "INSERT INTO usuarios (id, fullname, surnames, ci, email, typess, specialty, "
                 "verifyuser) "
                 "VALUES (:id, :fullname, :surnames, :ci, :email, :typess, :specialty, 1)");
        // Every value follows from the id, so the same ids give the same people. The 20 is the
        // length of first_names, which moves the first surname on after each full round of first
        // names. Id 45 becomes Fabiola (45 % 20 = 5) Cedeño (45 / 20 = 2) Granda (45 / 7 = 6), an
        // ESTUDIANTE.
        ins.bind(":id", id)
            .bind(":fullname", std::string(first_names[n % std::size(first_names)]))
            .bind(":surnames", std::string(surnames[n / 20 % std::size(surnames)]) + " " +
                                   surnames[n / 7 % std::size(surnames)])
            .bind(":ci", made_up_ci(id))
            .bind(":email", "persona" + std::to_string(id) + "@instituto.example")
            .bind(":typess", std::string(n % 10 == 0 ? "DOCENTE" : "ESTUDIANTE"))
            .bind(":specialty", std::string(specialties[n % std::size(specialties)]));
        ins.step();
    }
    tx.commit();
    return {first, last};
}

// Returns the new id, or nullopt when the email is already taken, ignoring ASCII case. The
// password is hashed before the lock is taken, so other calls do not wait for it.
std::optional<std::int64_t> Database::add_operador(const std::string& email,
                                                   const std::string& password,
                                                   const std::string& fullname,
                                                   const std::string& surnames) {
    const std::string hash = password_hash(password);
    // Held across the check, the insert and the reading of the row id, so another thread can
    // neither take the email in between nor change the id returned.
    std::lock_guard lock(mu_);
    {
        Stmt q(db_, "SELECT COUNT(*) FROM operadores WHERE email = :email");
        q.bind(":email", email);
        q.step();
        if (q.integer(0) > 0) return std::nullopt;
    }
    Stmt op(db_,
            "INSERT INTO operadores (fullname, surnames, email, password_hash, rol) "
            "VALUES (:fullname, :surnames, :email, :hash, :rol)");
    op.bind(":fullname", fullname)
        .bind(":surnames", surnames)
        .bind(":email", email)
        .bind(":hash", hash)
        .bind(":rol", std::string(DEMO_OPERATOR_ROL));
    op.step();
    return sqlite3_last_insert_rowid(db_);
}

// The column's NOCASE rule applies to this comparison, so the case of ASCII letters in the email
// does not matter.
std::optional<Operador> Database::operador_by_email(const std::string& email) {
    std::lock_guard lock(mu_);
    Stmt q(db_,
           "SELECT id, fullname, surnames, email, password_hash, rol FROM operadores WHERE email = "
           ":email");
    q.bind(":email", email);
    if (!q.step()) return std::nullopt;
    return Operador{q.integer(0),       q.text_or_empty(1), q.text_or_empty(2),
                    q.text_or_empty(3), q.text_or_empty(4), q.text_or_empty(5)};
}

std::optional<Operador> Database::operador_by_id(std::int64_t id) {
    std::lock_guard lock(mu_);
    Stmt q(
        db_,
        "SELECT id, fullname, surnames, email, password_hash, rol FROM operadores WHERE id = :id");
    q.bind(":id", id);
    if (!q.step()) return std::nullopt;
    return Operador{q.integer(0),       q.text_or_empty(1), q.text_or_empty(2),
                    q.text_or_empty(3), q.text_or_empty(4), q.text_or_empty(5)};
}

namespace {

// Callers append their own WHERE clause and must bind :hoy. The EXISTS column counts only open
// entries made today, while the MAX column looks at every day, so a person can have a last entry
// without being inside. usuario_row reads the columns by position, so both must change together.
constexpr const char* USUARIO_DTO_SQL =
    "SELECT u.id, u.fullname, u.surnames, u.ci, u.email, u.typess, u.specialty, u.verifyuser, "
    "  EXISTS (SELECT 1 FROM asistencias a WHERE a.id_user = u.id AND a.fecha_salida IS NULL "
    "          AND a.fecha_entrada >= :hoy), "
    "  (SELECT MAX(a.fecha_entrada) FROM asistencias a WHERE a.id_user = u.id) "
    "FROM usuarios u ";

json usuario_row(const Stmt& q) {
    json u = json::object();
    u["id"] = q.integer(0);
    u["fullname"] = q.text_or_empty(1);
    u["surnames"] = q.text_or_empty(2);
    u["ci"] = q.text_or_empty(3);
    u["email"] = q.text_or_empty(4);
    u["typess"] = q.text_or_empty(5);
    u["specialty"] = q.text_or_empty(6);
    u["verifyuser"] = q.integer(7) != 0;
    u["entradaAbierta"] = q.integer(8) != 0;
    // MAX over no rows is NULL, so someone who never entered gets a JSON null.
    const auto ultima = q.text(9);
    u["ultimaEntrada"] = ultima ? json(*ultima) : json(nullptr);
    return u;
}

}  // namespace

std::optional<json> Database::usuario_dto(std::int64_t id) {
    std::lock_guard lock(mu_);
    // The joined string lives until the end of this statement, which is enough because the
    // constructor has finished preparing by then.
    Stmt q(db_, (std::string(USUARIO_DTO_SQL) + "WHERE u.id = :id").c_str());
    q.bind(":hoy", local_today_start()).bind(":id", id);
    if (!q.step()) return std::nullopt;
    return usuario_row(q);
}

std::optional<json> Database::usuario_dto_by_ci(const std::string& ci) {
    std::lock_guard lock(mu_);
    Stmt q(db_, (std::string(USUARIO_DTO_SQL) + "WHERE u.ci = :ci").c_str());
    q.bind(":hoy", local_today_start()).bind(":ci", ci);
    if (!q.step()) return std::nullopt;
    return usuario_row(q);
}

std::vector<Usuario> Database::usuarios() {
    std::lock_guard lock(mu_);
    Stmt q(db_, "SELECT id, fullname, surnames, ci FROM usuarios ORDER BY id");
    std::vector<Usuario> out;
    while (q.step())
        out.push_back({q.integer(0), q.text_or_empty(1), q.text_or_empty(2), q.text_or_empty(3)});
    return out;
}

// Registers an entry or an exit, with Auto choosing whichever fits the person's state today.
// Refusals are reported through r.outcome and return early, which rolls the transaction back; a
// success leaves the outcome as constructed. r.nombre is filled in for every known user, including
// refused ones.
Registration Database::registrar(std::int64_t user_id, Tipo tipo, std::int64_t operador_id) {
    std::lock_guard lock(mu_);
    Transaction tx(db_);
    Registration r;
    {
        Stmt u(db_, "SELECT fullname, surnames FROM usuarios WHERE id = :id");
        u.bind(":id", user_id);
        if (!u.step()) {
            r.outcome = Registration::Outcome::UnknownUser;
            return r;
        }
        r.nombre = display_name(u.text_or_empty(0), u.text_or_empty(1));
    }
    std::optional<std::int64_t> open_id;
    {
        // Entries left open on earlier days are not found here, so they neither block a new entry
        // nor can be closed by an exit today. If several are open, the latest is taken.
        Stmt open(db_,
                  "SELECT id, fecha_entrada FROM asistencias WHERE id_user = :id AND fecha_salida "
                  "IS NULL "
                  "AND fecha_entrada >= :hoy ORDER BY fecha_entrada DESC, id DESC LIMIT 1");
        open.bind(":id", user_id).bind(":hoy", local_today_start());
        if (open.step()) {
            open_id = open.integer(0);
            // Kept for the AlreadyOpen answer, which then carries the time of the entry that is
            // still open.
            r.when = open.text_or_empty(1);
        }
    }
    // Auto means an entry when nothing is open today and an exit otherwise, so with Auto neither
    // refusal below can occur.
    const bool entrada = tipo == Tipo::Entrada || (tipo == Tipo::Auto && !open_id);
    const std::string now = local_now();
    if (entrada) {
        if (open_id) {
            r.outcome = Registration::Outcome::AlreadyOpen;
            return r;
        }
        Stmt ins(db_,
                 "INSERT INTO asistencias (id_user, fecha_entrada, fecha_salida, id_operador) "
                 "VALUES (:id, :now, NULL, :op)");
        ins.bind(":id", user_id).bind(":now", now).bind(":op", operador_id);
        ins.step();
        r.tipo = "ENTRADA";
    } else {
        if (!open_id) {
            r.outcome = Registration::Outcome::NotOpen;
            return r;
        }
        Stmt upd(db_, "UPDATE asistencias SET fecha_salida = :now WHERE id = :rid");
        upd.bind(":now", now).bind(":rid", *open_id);
        upd.step();
        r.tipo = "SALIDA";
    }
    tx.commit();
    // Replaces the open entry's time with this registration's own: an exit at 13:05 for an entry
    // made at 07:12 reports 13:05.
    r.when = now;
    return r;
}

// Returns the newest entries first, at most f.take of them. A filter left empty is bound as NULL,
// which makes its condition true for every row.
json Database::list(const ListFilter& f) {
    std::lock_guard lock(mu_);
    // The inner select gives the computed state a name that the outer WHERE can filter on, and
    // LIMIT then counts only matching rows. The date bounds are inclusive and compared as text, so
    // they must be written in the same form as the stored times.
    const std::string sql =
        "SELECT * FROM ("
        "  SELECT a.id, a.id_user, u.fullname, u.surnames, u.ci, u.email, a.fecha_entrada, "
        "a.fecha_salida, " +
        std::string(ESTADO_SQL) +
        " AS estado"
        "  FROM asistencias a JOIN usuarios u ON u.id = a.id_user"
        "  WHERE (:busqueda IS NULL"
        "         OR busqueda_match(u.fullname || ' ' || u.surnames || ' ' || u.ci || ' ' || "
        "u.email, :busqueda))"
        "    AND (:desde IS NULL OR a.fecha_entrada >= :desde)"
        "    AND (:hasta IS NULL OR a.fecha_entrada <= :hasta)"
        ") WHERE (:estado IS NULL OR estado = :estado)"
        " ORDER BY fecha_entrada DESC, id DESC LIMIT :take";
    Stmt q(db_, sql.c_str());
    q.bind(":hoy", local_today_start())
        .bind(":busqueda", f.busqueda)
        .bind(":desde", f.desde)
        .bind(":hasta", f.hasta)
        .bind(":estado", f.estado)
        .bind(":take", std::int64_t{f.take});
    // Starts as an array so that a search without matches gives [] and not null.
    json rows = json::array();
    while (q.step()) {
        json r = json::object();
        r["id"] = q.integer(0);
        r["idUser"] = q.integer(1);
        r["fullname"] = q.text_or_empty(2);
        r["surnames"] = q.text_or_empty(3);
        r["ci"] = q.text_or_empty(4);
        r["email"] = q.text_or_empty(5);
        r["fechaEntrada"] = q.text_or_empty(6);
        // An entry without an exit gives a JSON null here, whether its state is EN_INSTALACIONES
        // or PENDIENTE.
        const auto salida = q.text(7);
        r["fechaSalida"] = salida ? json(*salida) : json(nullptr);
        r["estado"] = q.text_or_empty(8);
        rows.push_back(std::move(r));
    }
    return rows;
}

}  // namespace devserver
