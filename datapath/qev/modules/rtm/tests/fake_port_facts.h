// Test stand-in for the port facts the port layer does not offer yet: the
// client type, VM UUID and vNIC index of a port and the ports of a portset.
// The module's weak references resolve to these in the test process.
#pragma once

#include <cstdint>
#include <string>

namespace ozn::rtm::testing {

struct PortFacts {
  uint32_t clientType = 2;
  std::string uuid;
  uint32_t vnic = 0;
  bool uuidFails = false;
};

void SetPortFacts(const std::string& portset, uint32_t port, PortFacts facts);
void ClearPortFacts();

}  // namespace ozn::rtm::testing
