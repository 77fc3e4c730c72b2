// Load-balancer configuration-update messages as the configuration agent
// sends them, for the tests, the fuzzer's corpus and the benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lumo2pf/lumo2pf_lb.h"

namespace lumo::testing {

// A uuid that names object n of a kind (kinds keep their objects apart).
l4lb_uuid LbUuid(uint32_t kind, uint32_t n);
std::string LbUuidText(const l4lb_uuid& u);

struct LbMember {
  std::string addr;  // IPv4 or IPv6 text
  uint16_t port = 0;  // host order; 0: the virtual server's
};

struct LbVsDesc {
  l4lb_uuid uuid, lbs, pool;
  std::string addr = "192.0.2.80";
  uint16_t port = 80;  // host order
  uint8_t proto = 6;
  uint32_t persist = 0;
  uint32_t idle = 0, close = 0;
  std::string name = "vs";
  bool access_log = false;
  bool significant_only = false;  // no line at creation
};

class LbMsg {
 public:
  explicit LbMsg(bool full_sync = false);
  LbMsg& Lbs(const l4lb_uuid& u, uint64_t ctime, const std::vector<l4lb_uuid>& lsps, bool is_default = false,
             const std::string& name = "lbs");
  LbMsg& LbsDel(const l4lb_uuid& u);
  LbMsg& Vs(const LbVsDesc& d);
  LbMsg& VsDel(const l4lb_uuid& u, const l4lb_uuid& lbs);
  LbMsg& Pool(const l4lb_uuid& u, const std::vector<l4lb_uuid>& lbs, const std::vector<LbMember>& pms,
              const std::string& name = "pool");
  LbMsg& PoolDel(const l4lb_uuid& u, const std::vector<l4lb_uuid>& lbs);
  // An entry of any type with these bytes after its head.
  LbMsg& Raw(uint8_t type, const std::vector<uint8_t>& body);
  std::vector<uint8_t>& bytes() { return bytes_; }
  uint32_t Send() const { return LUMOLBProcessConfigUpdate(bytes_.data(), bytes_.size()); }

 private:
  void Append(uint8_t type, const void* rec, size_t len, const std::vector<uint8_t>& tail = {});
  std::vector<uint8_t> bytes_;
};

}  // namespace lumo::testing
