// What the hypervisor's host scripts ask the host program (tools/hostscript.py
// answers as each of them, by the name it runs under, from $HXK_ROOT/bin):
//   vm list            -> ok WORLD:UUID ...  one per VM with a connected vNIC,
//                         the UUID as 32 hex digits; a VM keeps its world id
//   ntp                -> ok 1 (the time service works) or ok 0
//   ntp working|stopped
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/hxkhost/topology.h"

namespace hxk {

class HostScripts {
 public:
  HostScripts(const Topology& topology, bool ntpWorking) : topology_(topology), ntpWorking_(ntpWorking) {}
  // words[0] is "vm" or "ntp".
  std::string Admin(const std::vector<std::string>& words);

 private:
  std::string VmList();
  const Topology& topology_;
  bool ntpWorking_;
  // World ids by VM UUID, given out in the order VMs are first listed.
  std::map<std::array<uint8_t, 16>, uint32_t> worlds_;
  uint32_t nextWorld_ = kFirstWorld;
  static constexpr uint32_t kFirstWorld = 1000;
};

}  // namespace hxk
