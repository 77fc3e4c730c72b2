#include "exporter/core/app_names.h"

#include "talvor/ozn/firewall/application_firewall_enums.pb.h"

namespace ozn::exporter {

std::string AppIdName(uint32_t appId) {
  namespace fw = talvor::ozn::firewall;
  // The generated table is built before main and only read after.
  if (appId > uint32_t(INT32_MAX) || !fw::L7Protocol_IsValid(int(appId))) return "UNKNOWN";
  return fw::L7Protocol_Name(static_cast<fw::L7Protocol>(appId));
}

}  // namespace ozn::exporter
