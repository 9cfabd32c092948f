#pragma once
// The station's file form (support::to_file_text) written straight from a RapidJSON
// value, for files of many megabytes written whole on every change. Pure; any thread.

#include <cstddef>
#include <string>

#include "support/rj_bridge.h"

namespace support {

// Exactly what to_file_text writes for from_rj(value). The text is built in `buffer`,
// whatever it held: a caller writing again and again hands back the last text, since a
// fresh buffer of many megabytes costs more in page faults and zeroing than the writing.
// `capacity` is a first guess at the size.
std::string to_file_text(const rapidjson::Value& value, std::string buffer = {},
                         std::size_t capacity = 0);

}  // namespace support
