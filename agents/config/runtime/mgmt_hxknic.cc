// The host's management interface and its IPv4 address, asked of the
// hypervisor's administration tools.

#include "agents/config/runtime/host_command.h"
#include "agents/config/runtime/logger.h"

namespace CfgAgent {

namespace {

// Runs one tool line; false when it could not be run.
bool RunTool(const std::string& command, std::string& output) {
  std::string error;
  if (!ExecCommandLine(command, output, error)) {
    CFGAGENT_LOG(LEVEL_ERROR, "Run cmd '%1' fail", command).tag("errorCode:LCP00921");
    return false;
  }
  if (!error.empty()) {
    CFGAGENT_LOG(LEVEL_INFO, "Run cmd '%1' returned error %2", command, error);
  }
  return true;
}

bool RunToolWithLength(const std::string& command, std::string& output) {
  if (!RunTool(command, output)) return false;
  CFGAGENT_LOG(LEVEL_INFO, "Run cmd '%1' output length[%2]", command, output.size());
  return true;
}

}  // namespace

bool GetMgmtHxknicAddress(const std::string& portId, std::string& address, std::string& netmask) {
  std::string output;
  if (!RunToolWithLength("hostadmin --formatter=json network ip interface list", output)) return false;
  HxknicList nics;
  ParseHxknicList(output, "GNS Port", nics);
  const HxknicEntry* nic = nullptr;
  for (const HxknicEntry& e : nics) {
    if (e.second == portId) {
      nic = &e;
      break;
    }
  }
  if (nic == nullptr) return false;
  output.clear();
  if (!RunToolWithLength("hostadmin --formatter=json network ip interface ipv4 get -i " + nic->first, output)) {
    return false;
  }
  std::string ip, mask;
  if (!ParseHxknicIpv4(output, "IPv4 Address", "IPv4 Netmask", ip, mask)) return false;
  CFGAGENT_LOG(LEVEL_INFO, "Get mgmt IP, hxk: %1, IP: %2, Mask: %3", nic->first, ip, mask);
  address = ip;
  netmask = mask;
  return true;
}

bool GetMgmtHxknicIp(std::string& address) {
  std::string output;
  if (!RunTool("qevcli --debug --formatter=json network ip interface list", output)) return false;
  HxknicList nics;
  ParseHxknicList(output, "GNSPort", nics);
  for (const HxknicEntry& nic : nics) {
    std::string tags;
    if (!RunTool("qevcli --debug --formatter=json network ip interface tag get -i " + nic.first, tags)) continue;
    if (!HasManagementTag(tags)) continue;
    std::string ipv4;
    if (!RunTool("qevcli --debug --formatter=json network ip interface ipv4 get -i " + nic.first, ipv4)) continue;
    std::string ip, mask;
    if (ParseHxknicIpv4(ipv4, "IPv4Address", "IPv4Netmask", ip, mask)) {
      CFGAGENT_LOG(LEVEL_INFO, "Get mgmt IP, hxk: %1, IP: %2", nic.first, ip);
      address = ip;
      return true;
    }
  }
  return false;
}

}  // namespace CfgAgent
