// The address sets and rule sets the kernel holds for a filter, by name.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "agents/config/dfw/dfw_cache.h"
#include "agents/config/dfw/dfw_lib.h"
#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_text.h"
#include "lumofw/ruleset_api.h"

namespace CfgAgent {

namespace {

// A name that fills its whole field has no NUL: it ends with the field.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

void SharedFilterPort(marrow_port_& port) {
  std::memset(&port, 0, sizeof port);
  std::strncpy(port.identifier, kSharedAddrSetFilter, sizeof port.identifier - 1);
  std::strncpy(port.agent, kDfwAgentName, sizeof port.agent - 1);
  marrow_port_set(&port, MARROW_PORT_FILTER, 0);
}

fwlibhandle_* Handle(fwlibhandle_* given) { return given ? given : DfwLib::getHandle(); }

bool AddrSetCount(fwlibhandle_* handle, marrow_port_& port, uint32_t& count) {
  FWStatus_t status = FW_GetAddrSetCount(Handle(handle), &port, nullptr, 0, &count);
  if (status == FW_STATUS_OK) return true;
  DFW_LOG(LEVEL_ERROR, "dfw: Failed to get kernel addrset count: %1", FW_StatusToString(status))
      .tag("errorCode:LCP01107");
  return false;
}

}  // namespace

bool DfwCache::getKernelAddrSets(const FilterEntry& filter, Names& names, bool shared, fwlibhandle_* handle) {
  marrow_port_ port;
  if (shared) {
    SharedFilterPort(port);
  } else {
    MakeFilterPort(filter, port);
  }
  uint32_t count = 0;
  if (!AddrSetCount(handle, port, count)) return false;
  if (count == 0) return true;
  std::vector<FWAddrSetID_t> records(count);
  uint32_t returned = 0;
  FWStatus_t status =
      FW_GetAddrSetList(Handle(handle), &port, nullptr, 0, count, 0, records.data(), &returned);
  if (status != FW_STATUS_OK) {
    DFW_LOG(LEVEL_ERROR, "dfw: Failed to get kernel addrset list: %1", FW_StatusToString(status))
        .tag("errorCode:LCP01108");
    return false;
  }
  for (uint32_t i = 0; i < returned && i < count; ++i) {
    std::string name = FieldText(records[i].name);
    DFW_LOG(LEVEL_TRACE, "dfw: Find kernel addrset: %1", name);
    names.insert(std::move(name));
  }
  return true;
}

bool DfwCache::getUnreferencedSharedAddrSets(Names& names, fwlibhandle_* handle) {
  marrow_port_ port;
  SharedFilterPort(port);
  uint32_t count = 0;
  if (!AddrSetCount(handle, port, count)) return false;
  if (count == 0) return true;
  std::unique_ptr<FWAddrSetStat_[]> records(new (std::nothrow) FWAddrSetStat_[count]);
  if (!records) {
    DFW_LOG(LEVEL_WARN, "dfw: Failed to allo memory for retrieve addrset stat");
    return false;
  }
  uint32_t returned = 0;
  FWStatus_t status = FW_GetAddrSetStatList(Handle(handle), &port, nullptr, 0, count, 0, records.get(), &returned);
  if (status != FW_STATUS_OK) {
    DFW_LOG(LEVEL_ERROR, "dfw: Failed to get kernel addrset stat: %1", FW_StatusToString(status))
        .tag("errorCode:LCP01108");
    return false;
  }
  for (uint32_t i = 0; i < returned && i < count; ++i) {
    // The anchor reference count sits in the record's last word.
    const uint32_t anchors = records[i].reserved;
    if (anchors != 0) continue;
    std::string name = FieldText(records[i].name.name);
    DFW_LOG(LEVEL_TRACE, "dfw: Find anchor ref 0 kernel addrset: %1", name);
    names.insert(std::move(name));
  }
  return true;
}

bool DfwCache::getKernelRuleSets(const FilterEntry& filter, Names& names, fwlibhandle_* handle) {
  marrow_port_ port;
  MakeFilterPort(filter, port);
  uint32_t count = 0;
  FWStatus_t status = FW_GetRuleSetCount(Handle(handle), &port, nullptr, &count);
  if (status != FW_STATUS_OK) {
    DFW_LOG(LEVEL_ERROR, "dfw: Failed to get kernel ruleset count: %1", FW_StatusToString(status))
        .tag("errorCode:LCP01161");
    return false;
  }
  if (count == 0) return true;
  std::vector<FWRuleSetID_t> records(count);
  uint32_t returned = 0;
  status = FW_GetRuleSetList(Handle(handle), &port, nullptr, count, 0, records.data(), &returned);
  if (status != FW_STATUS_OK) {
    DFW_LOG(LEVEL_ERROR, "dfw: Failed to get kernel ruleset list: %1", FW_StatusToString(status))
        .tag("errorCode:LCP01162");
    return false;
  }
  for (uint32_t i = 0; i < returned && i < count; ++i) {
    std::string name = FieldText(records[i].name);
    DFW_LOG(LEVEL_TRACE, "dfw: Find kernel ruleset: %1", name);
    names.insert(std::move(name));
  }
  return true;
}

}  // namespace CfgAgent
