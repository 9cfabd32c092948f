#pragma once
// export: writes the records panel's rows to XLSX or PDF files under DATA_DIR/exports,
// and opens a file with the desktop's default application. Runs on the caller's thread.
// Write failures are thrown (std::exception) with a text the panel shows.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/json_file.h"
#include "support/json_read.h"

namespace exporting {

using Json = support::Json;

// DATA_DIR/exports, created with its parents when missing.
std::filesystem::path _exports_dir();
// A server time as "%d/%m/%Y %H:%M" (no zone conversion); "" for absent, null, false,
// zero or empty; an unreadable text cut to its first `cut` characters.
std::string _fmt_dt(const Json& value, std::size_t cut = 19);

// Text as an XLSX cell holds it: every character that XML 1.0 cannot carry (controls
// other than tab and line breaks, U+FFFE, U+FFFF, malformed UTF-8) as U+FFFD, and text
// over Excel's 32,767-character cell limit cut to it, ending in "…".
std::string _cell_text(std::string_view text);

// `rows` is an array of Registro objects; returns the full path written.
std::string export_excel(const Json& rows, std::string_view filtros = {});
void open_file(const std::filesystem::path& path);

// ---- Shared by the XLSX and PDF writers ----

inline constexpr std::string_view kTitle = "QUIRA — Registros de ingreso";

struct Column {
    std::string_view title;
    std::string_view key;
    // Server times go through _fmt_dt in both formats.
    bool is_time;
    // The PDF keeps this many characters of the value; 0 keeps it whole.
    std::size_t pdf_cut;
};
inline constexpr std::size_t kColumnCount = 7;
inline constexpr std::array<Column, kColumnCount> kColumns{{
    {"Nombres", "fullname", false, 28},
    {"Apellidos", "surnames", false, 28},
    {"Cédula", "ci", false, 0},
    {"Correo", "email", false, 32},
    {"Entrada", "fechaEntrada", true, 0},
    {"Salida", "fechaSalida", true, 0},
    {"Estado", "estado", false, 0},
}};

using support::member;
using support::text_form;
// Characters (code points) of UTF-8 text, and its first `n` characters.
std::size_t utf8_length(std::string_view text);
std::string utf8_prefix(std::string_view text, std::size_t n);

}  // namespace exporting
