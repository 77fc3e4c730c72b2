// Field helpers both encoding stores share: ids as UuidOrStringId (string
// form only) and the millisecond clock of a response.
#pragma once

#include <cstdint>
#include <string>

namespace talvor::ozn::agg_service::messaging {
class UuidOrStringId;
}

namespace ozn::exporter {

using UuidOrStringId = talvor::ozn::agg_service::messaging::UuidOrStringId;

bool SetUuidOrStringId(const std::string& id, UuidOrStringId* out);
// The string form, or empty when only the uuid form is set.
std::string UuidOrStringIdToString(const UuidOrStringId& id);
uint64_t GetCurrentTimeMs();

}  // namespace ozn::exporter
