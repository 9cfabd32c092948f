#pragma once
// The PDF half of export; it needs Qt Gui, which the rest of the core does not link.

#include <string>
#include <string_view>

#include "services/export.h"

namespace exporting {

// `rows` is an array of Registro objects; returns the full path written.
std::string export_pdf(const Json& rows, std::string_view filtros = {});

}  // namespace exporting
