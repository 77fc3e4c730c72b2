// One scalar value of a stored object's field, as the server compares and
// indexes it. The alternatives keep their order: index 0 is "no value", then
// int64, uint32, uint64, float, double, bool, int32 and string (which also
// carries bytes and serialized sub-messages). Equality and ordering are by
// alternative first, then by value; a NaN equals nothing.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace ozn::velkdb {

using FieldValue =
    std::variant<std::monostate, int64_t, uint32_t, uint64_t, float, double, bool, int32_t, std::string>;

}  // namespace ozn::velkdb
