// The records the command socket shows of the network-services
// applications.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <utility>

namespace CfgAgent {

// A container interface's hxknic as the container-interface configuration
// lists it.
struct CorvaneHxknicConfig {
  std::string portId;
  std::string vifId;
  std::string hostSwitchId;
  uint32_t ip = 0;    // first octet most significant
  uint32_t mask = 0;
};

// One BFD session: its two tunnel ends and the (local, remote) identifier
// pairs, serialized UuidMsgs, that hold it.
struct BfdSessionRecord {
  uint32_t localIp = 0;
  uint32_t remoteIp = 0;
  std::list<std::pair<std::string, std::string>> pairs;
};

}  // namespace CfgAgent
