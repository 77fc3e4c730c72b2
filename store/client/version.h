// Order of schema version texts such as "3.0.0": dotted parts compare as
// numbers when both are digits ("9.0" < "10.0"), as bytes otherwise; a
// missing part counts as zero ("1" == "1.0").
#pragma once

#include <string_view>

namespace ozn::velkdb {

// Negative, zero or positive as `a` sorts before, with or after `b`.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace ozn::velkdb
