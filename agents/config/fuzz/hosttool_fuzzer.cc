// Output of the host's administration tools, of any content, through the
// interface-list, address and tag parsers with both tools' keys.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agents/config/runtime/host_command.h"
#include "agents/config/runtime/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CfgAgent::cfgAgentLogLevel = CfgAgent::LEVEL_OFF;
  const std::string text(reinterpret_cast<const char*>(data), size);
  CfgAgent::HxknicList nics;
  CfgAgent::ParseHxknicList(text, "GNSPort", nics);
  CfgAgent::ParseHxknicList(text, "GNS Port", nics);
  std::string address, netmask;
  CfgAgent::ParseHxknicIpv4(text, "IPv4Address", "IPv4Netmask", address, netmask);
  CfgAgent::ParseHxknicIpv4(text, "IPv4 Address", "IPv4 Netmask", address, netmask);
  CfgAgent::HasManagementTag(text);
  return 0;
}
