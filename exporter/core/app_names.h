// The exporter's application-id table: the names the managers know
// applications by ("APP_SSH" for 48), read-only and shared by every thread.
#pragma once

#include <cstdint>
#include <string>

namespace ozn::exporter {

// The application's name, "UNKNOWN" for an id the table does not hold.
std::string AppIdName(uint32_t appId);

}  // namespace ozn::exporter
