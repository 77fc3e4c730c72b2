// The host's system-information nodes, as the hypervisor's shell tool reaches
// them (tools/sysprobe.py forwards its arguments here, one admin line each):
//   node get /net/portsets/PORTSET/mtu          -> ok MTU
//   node set /net/portsets/PORTSET/mtu MTU
//   node ls /net/portsets/PORTSET/uplinks       -> ok NAME/ ...  (one per uplink)
//   node get|set /net/pNics/UPLINK/mtu [MTU]
//   node set /net/create PORTSET COUNT CLASS
//   node set /net/portsets/PORTSET/destroy destroy
// Repeated slashes in a path count as one.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace hxk {

class Nodes {
 public:
  // words[0] is "node".
  std::string Admin(const std::vector<std::string>& words);

 private:
  std::string Get(const std::vector<std::string>& path);
  std::string Set(const std::vector<std::string>& path, const std::vector<std::string>& values);
  std::string List(const std::vector<std::string>& path);

  // An uplink's MTU until set: its portset's.
  std::map<std::string, uint32_t> uplinkMtu_;
};

}  // namespace hxk
