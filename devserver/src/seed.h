#pragma once
// The demo data a new database starts with: people who can be looked up and scanned,
// one operator who can log in, and a few days of attendance for the first people so
// that the records list has something to show in every state.

#include <string>
#include <vector>

namespace devserver {

struct DemoPerson {
    std::string fullname;
    std::string surnames;
    std::string ci;
    std::string email;
    std::string typess;
    std::string specialty;
    bool verifyuser = true;
};

// In id order: the first person gets id 1.
const std::vector<DemoPerson>& demo_people();

// Only the people with ids 1..DEMO_PEOPLE_WITH_HISTORY get seeded attendance; the rest
// start with none.
inline constexpr int DEMO_PEOPLE_WITH_HISTORY = 12;

// A development tool's published demo login; the database keeps only its hash.
inline constexpr const char* DEMO_OPERATOR_EMAIL = "operador@instituto.example";
inline constexpr const char* DEMO_OPERATOR_PASSWORD = "Asistencia-Demo-2026";
inline constexpr const char* DEMO_OPERATOR_FULLNAME = "Lucía";
inline constexpr const char* DEMO_OPERATOR_SURNAMES = "Andrade Vera";
inline constexpr const char* DEMO_OPERATOR_ROL = "OPERADOR";

}  // namespace devserver
