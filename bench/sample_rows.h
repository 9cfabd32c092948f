#pragma once
// Attendance records as the server lists them, for the benches that export or show
// them: full-length values past the PDF's cuts, accents, open and closed records, both
// kinds of server time.

#include <string>

#include "support/json_file.h"

namespace bench_data {

inline support::Json make_rows(int n) {
    using support::Json;
    Json rows = Json::array();
    for (int i = 0; i < n; ++i) {
        const std::string s = std::to_string(i);
        const bool open = i % 3 == 0;
        rows.push_back(Json{
            {"fullname", "María José Ñandú Alejandra " + s},
            {"surnames", "Pérez Gómez de la Torre Villavicencio " + s},
            {"ci", "09" + std::to_string(10000000 + i)},
            {"email", "usuario.numero." + s + "@institucion.example.edu.ec"},
            {"fechaEntrada", "2024-05-06T08:" + std::to_string(10 + i % 50) + ":30.123Z"},
            {"fechaSalida", open ? Json(nullptr) : Json("2024-05-06T17:45:00-05:00")},
            {"estado", open ? "EN_INSTALACIONES" : "COMPLETO"},
        });
    }
    return rows;
}

}  // namespace bench_data
