/*
 * Converts JSON trees between the nlohmann and RapidJSON forms by walking them recursively, one
 * call per nested value. Going to RapidJSON, each key and string passes through the UTF-8 check,
 * and the new nodes live in the caller's allocator, so that allocator must outlive the result.
 * Coming back, the result owns its own copies.
 */
#include "support/rj_bridge.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace rj = rapidjson;

namespace support {

rj::Value rj_text(std::string_view s, RjAllocator& a) {
    if (is_valid_utf8(s)) return rj::Value(s.data(), static_cast<rj::SizeType>(s.size()), a);
    // Writing the string as JSON with the replace handler puts U+FFFD where bytes are malformed,
    // and parsing that text undoes the escapes. The return copies into the allocator, since
    // `fixed` dies here.
    const std::string fixed =
        Json::parse(Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace))
            .get<std::string>();
    return rj::Value(fixed.data(), static_cast<rj::SizeType>(fixed.size()), a);
}

rj::Value to_rj(const Json& j, RjAllocator& a) {
    switch (j.type()) {
        case Json::value_t::object: {
            rj::Value o(rj::kObjectType);
            for (const auto& [k, v] : j.items()) {
                o.AddMember(rj_text(k, a), to_rj(v, a), a);
            }
            return o;
        }
        case Json::value_t::array: {
            rj::Value arr(rj::kArrayType);
            // Reserving once avoids regrowth, which in a pool allocator leaves the old blocks
            // occupied.
            arr.Reserve(static_cast<rj::SizeType>(j.size()), a);
            for (const auto& v : j) arr.PushBack(to_rj(v, a), a);
            return arr;
        }
        case Json::value_t::string:
            return rj_text(j.get_ref<const std::string&>(), a);
        case Json::value_t::boolean:
            return rj::Value(j.get<bool>());
        case Json::value_t::number_integer:
            return rj::Value(j.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return rj::Value(j.get<std::uint64_t>());
        case Json::value_t::number_float: {
            const double d = j.get<double>();
            if (!std::isfinite(d)) return rj::Value(rj::kNullType);
            return rj::Value(d);
        }
        case Json::value_t::binary:
        case Json::value_t::discarded:
        case Json::value_t::null:
            break;
    }
    return rj::Value(rj::kNullType);
}

Json from_rj(const rj::Value& v) {
    switch (v.GetType()) {
        case rj::kObjectType: {
            Json o = Json::object();
            for (const auto& m : v.GetObject()) {
                // Assigning by key means a repeated name keeps its last value.
                o[std::string(m.name.GetString(), m.name.GetStringLength())] = from_rj(m.value);
            }
            return o;
        }
        case rj::kArrayType: {
            Json arr = Json::array();
            for (const auto& e : v.GetArray()) arr.push_back(from_rj(e));
            return arr;
        }
        case rj::kStringType:
            return std::string(v.GetString(), v.GetStringLength());
        case rj::kTrueType:
            return true;
        case rj::kFalseType:
            return false;
        case rj::kNumberType:
            // Unsigned is asked first because 5 fits both kinds and nlohmann's parser calls it
            // unsigned; -5 falls to the second test, 5.0 to the double.
            if (v.IsUint64()) return v.GetUint64();
            if (v.IsInt64()) return v.GetInt64();
            return v.GetDouble();
        case rj::kNullType:
            break;
    }
    return nullptr;
}

}  // namespace support
