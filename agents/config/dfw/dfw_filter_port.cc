// Naming a filter to the rule library, and the two settings made by name.
#include <cstring>

#include "agents/config/dfw/dfw_lib.h"
#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_text.h"
#include "lumofw/debug_api.h"
#include "lumofw/kif_api.h"

namespace CfgAgent {

namespace {

constexpr size_t kIdentifierMax = sizeof(marrow_port_::identifier) - 1;
constexpr size_t kAgentMax = sizeof(marrow_port_::agent) - 1;

}  // namespace

void MakeFilterPort(const FilterEntry& filter, marrow_port_& port) {
  std::memset(&port, 0, sizeof port);
  filter.agentName.copy(port.agent, kAgentMax);
  if (!filter.vifId.empty()) {
    filter.vifId.copy(port.identifier, kIdentifierMax);
    marrow_port_set(&port, MARROW_PORT_VIF, 0);
    DFW_LOG(LEVEL_TRACE, "dfw: marrowport: %1 vif %2", filter.agentName, filter.vifId);
  } else {
    filter.filterName.copy(port.identifier, kIdentifierMax);
    marrow_port_set(&port, MARROW_PORT_FILTER, 0);
    DFW_LOG(LEVEL_TRACE, "dfw: marrowport: %1 filter %2", filter.agentName, filter.filterName);
  }
}

bool SetFilterExportVersion(const FilterEntry& filter, uint32_t version, fwlibhandle_* handle) {
  marrow_port_ port;
  MakeFilterPort(filter, port);
  FWValtryExportver_ record{version};
  return FW_SetValtryExportver(handle ? handle : DfwLib::getHandle(), &port, nullptr, &record) == FW_STATUS_OK;
}

bool SetFilterFastpathFlag(const FilterEntry& filter, bool flag, fwlibhandle_* handle) {
  marrow_port_ port;
  MakeFilterPort(filter, port);
  unsigned value = flag ? 1 : 0;
  return FW_FpFlag(handle ? handle : DfwLib::getHandle(), &port, nullptr, &value, 0) == FW_STATUS_OK;
}

}  // namespace CfgAgent
