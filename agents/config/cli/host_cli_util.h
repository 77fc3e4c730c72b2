// Commands that show what the state cache holds for logical switches and
// routing domains: the switches' desired rows and the ARP, MAC, VTEP and
// neighbour entries, the local DR VTEP and the routing domains' VTEPs of the
// L2 table. Read only; each query copies under the process-wide mutex and
// the JSON is built after it is released.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "agents/config/statecache/config_table.h"
#include "agents/config/statecache/l2_table.h"

struct json;
struct unixctl_conn;

namespace CfgAgent {

class HostCliUtil {
 public:
  static void GetLogicalSwitches(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetLogicalSwitch(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetLSArpTable(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetLSMacTable(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetLSVtepTable(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetLSNDTable(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetRoutingDomains(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetRoutingDomainUuid(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetLocalDRVtep(unixctl_conn* conn, int argc, const char* argv[], void* aux);

  static json* LogicalSwitchesToJson(const StateCacheConfigTable::RowList& rows);
  static json* LogicalSwitchToJson(const StateCacheConfigTable::RowList& rows);
  static void AddLogicalSwitchProperty(uint32_t propertyType, const std::string& value, json* object);
  enum class Family { kIpv4, kIpv6 };
  static json* L2EntriesToJson(const std::list<std::string>& values, uint32_t propertyType, Family family);
  static json* VtepRowsToJson(const StateCacheL2Table::EntryList& rows);
  static json* VtepEntriesToJson(const std::list<std::string>& values);
};

}  // namespace CfgAgent
