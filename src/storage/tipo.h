#pragma once
// The two kinds of registration, spelled as the server, the offline store and the
// operator's buttons spell them.

#include <string_view>

namespace storage {

inline constexpr std::string_view kEntrada = "ENTRADA";
inline constexpr std::string_view kSalida = "SALIDA";

}  // namespace storage
