#pragma once
// export: writes the records panel's rows to XLSX or PDF files under DATA_DIR/exports,
// and opens a file with the desktop's default application. Runs on the caller's thread.
// Write failures are thrown (std::exception) with a text the panel shows.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/json_file.h"

namespace exporting {

using Json = support::Json;

// DATA_DIR/exports, created with its parents when missing.
std::filesystem::path _exports_dir();
// A server time as "%d/%m/%Y %H:%M" (no zone conversion); "" for absent, null, false,
// zero or empty; an unreadable text cut to its first `cut` characters.
std::string _fmt_dt(const Json& value, std::size_t cut = 19);

// `rows` is an array of Registro objects; returns the full path written.
std::string export_excel(const Json& rows, std::string_view filtros = {});
void open_file(const std::filesystem::path& path);

}  // namespace exporting
