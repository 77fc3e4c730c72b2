// The aggregation key of a flow: the fields the mask names, hashed.
#include <cstring>

#include "fwflows/flow_aggregator.h"
#include "lumofw/flow_exclusion.h"

namespace {

// The bytes hashed, zeroed first; fields the mask leaves out stay 0.
//   0 source address (20) | 20 destination address (20) | 40 protocol
//   | 41 direction | 42 sport (u16) | 44 dport (u16) | 46 - | 48 rule id
//   | 52 - | 56 process hash (u64) | 64 vif id (127 + NUL)
//   | 192 user SID (68) | 260 -
struct __attribute__((packed)) FlowKeyBytes {
  fwflows::FlowAddress src;
  fwflows::FlowAddress dst;
  uint8_t protocol;
  uint8_t direction;
  uint16_t srcPort;
  uint16_t dstPort;
  uint8_t pad46[2];
  uint32_t ruleId;
  uint8_t pad52[4];
  uint64_t processHash;
  char vifId[128];
  uint8_t userSid[68];
  uint8_t pad260[4];
};
static_assert(sizeof(FlowKeyBytes) == 264 && offsetof(FlowKeyBytes, ruleId) == 48 &&
              offsetof(FlowKeyBytes, vifId) == 64 && offsetof(FlowKeyBytes, userSid) == 192);

constexpr size_t kVifIdMax = sizeof(FlowKeyBytes::vifId) - 1;

void PutContext(const CDFWFlowDescriptor& flow, FlowKeyBytes& key) {
  bool hash = false, sid = false;
  for (const auto& a : flow.attribute) {
    if (!hash && a.getKeyID() == LumoFirewall::FW_ATTR_PROCESS_HASH) {
      key.processHash = a.getUInt();
      hash = true;
    } else if (!sid && a.getKeyID() == LumoFirewall::FW_ATTR_USER_SID) {
      const std::string& text = a.getSID();
      std::memcpy(key.userSid, text.data(), std::min(text.size(), sizeof key.userSid));
      sid = true;
    }
    if (hash && sid) break;
  }
}

// Closed flows carry 0 in the fields that do not form their key.
void ClearUnkeyed(uint32_t mask, CDFWFlowDescriptor& flow) {
  if (flow.rec_type == 1) return;
  if (!(mask & fwflows::kKeySrcIp)) flow.src_ip = fwflows::FlowAddress{};
  if (!(mask & fwflows::kKeyDstIp)) flow.dest_ip = fwflows::FlowAddress{};
  if (!(mask & fwflows::kKeyProtocol)) flow.protocol = 0;
  if (!(mask & fwflows::kKeySrcPort)) flow.src_port = 0;
  if (!(mask & fwflows::kKeyDstPort)) flow.dest_port = 0;
  if (!(mask & fwflows::kKeyDirection)) flow.direction = 0;
  if (!(mask & fwflows::kKeyRule)) flow.rule_id = 0;
}

}  // namespace

uint64_t CDFWFlowAggregator::ComputeFlowKey(uint32_t mask, CDFWFlowDescriptor& flow) {
  if (!(mask & fwflows::kAggregationOn)) return flow.flow_id;
  FlowKeyBytes key{};
  if (mask & fwflows::kKeySrcIp) key.src = flow.src_ip;
  if (mask & fwflows::kKeyDstIp) key.dst = flow.dest_ip;
  if (mask & fwflows::kKeyProtocol) key.protocol = uint8_t(flow.protocol);
  if (mask & fwflows::kKeyDirection) key.direction = uint8_t(flow.direction);
  if (mask & fwflows::kKeySrcPort) key.srcPort = uint16_t(flow.src_port);
  if (mask & fwflows::kKeyDstPort) key.dstPort = uint16_t(flow.dest_port);
  if (mask & fwflows::kKeyRule) key.ruleId = flow.rule_id;
  if (mask & fwflows::kKeyContext) PutContext(flow, key);
  std::memcpy(key.vifId, flow.vif_id.data(), std::min(flow.vif_id.size(), kVifIdMax));
  ClearUnkeyed(mask, flow);
  return jhash64(&key, sizeof key, 0);
}
