#include "agents/config/router/gnr_global_msg.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/types.h"

namespace CfgAgent {

namespace v3 = talvor::ozn::velkdb;

namespace {

template <class T>
T* NewRecord(uint16_t type) {
  return reinterpret_cast<T*>(NewTlv(type, sizeof(T)));
}

uint16_t Low16(uint32_t v) { return htons(static_cast<uint16_t>(v)); }

void WriteEnabled(GnrMulticastRecord& r, const v3::MulticastConfigMsg& config) {
  r.enabled = config.has_enabled() && config.enabled() ? 1 : 0;
  const v3::MulticastReplicationMsg& range = config.replication_range_msg();
  if (range.has_outer_mcast_grp_addr() && range.outer_mcast_grp_addr().ipv4_size() > 0) {
    r.groupStart = htonl(range.outer_mcast_grp_addr().ipv4(0));
    r.groupPrefixLength = static_cast<uint8_t>(range.outer_mcast_grp_addr().prefix_length());
  }
  const v3::IgmpConfigMsg& igmp = config.igmp_config();
  r.querierInterval = Low16(igmp.query_interval());
  r.queryMaxResponseTime = Low16(igmp.max_response_time());
  r.lastMemberQueryInterval = Low16(igmp.last_member_query_interval());
  r.robustnessVariable = Low16(igmp.robustness_variable());
}

}  // namespace

uint8_t* BuildGlobalUpdate(const v3::GlobalConfigMsg& config, bool add) {
  CFGAGENT_LOG(LEVEL_INFO, "Process Global config message");
  CFGAGENT_LOG(LEVEL_INFO, add ? "Process Global config ADD PB to TLV" : "Process Global config DEL PB to TLV");
  CFGAGENT_LOG(LEVEL_INFO, " GNRGlobalUpdatePB2TLV, Enter");
  auto* r = NewRecord<GnrGlobalUpdateRecord>(GNR_REC_GLOBAL_UPDATE);
  r->l3ForwardingMode = GNR_DEFAULT_L3_FORWARDING_MODE;
  if (!add) return reinterpret_cast<uint8_t*>(r);
  if (config.has_l3_forwarding_mode()) r->l3ForwardingMode = static_cast<uint8_t>(config.l3_forwarding_mode());
  uint32_t mtu = GNR_DEFAULT_LOGICAL_UPLINK_MTU;
  if (config.has_switching_config()) mtu = config.switching_config().logical_uplink_config().logical_uplink_mtu();
  std::memcpy(&r->logicalUplinkMtu, &mtu, sizeof mtu);
  return reinterpret_cast<uint8_t*>(r);
}

uint8_t* BuildMulticastUpdate(uint32_t gnrId, const v3::MulticastConfigMsg& config, bool enable) {
  CFGAGENT_LOG(LEVEL_INFO, " GNRMulticastConfigPB2TLV, Enter: GNR ID %1", gnrId);
  auto* r = NewRecord<GnrMulticastRecord>(GNR_REC_MULTICAST_UPDATE);
  const std::string router = UuidMsgToString(config.lr_uuid());
  std::memcpy(r->router, router.data(), std::min(router.size(), GNR_MCAST_ROUTER_LEN - 1));
  r->gnrId = htonl(gnrId);
  if (!enable) return reinterpret_cast<uint8_t*>(r);
  WriteEnabled(*r, config);
  CFGAGENT_LOG(LEVEL_INFO, " GNRMulticastConfigPB2TLV, Exit");
  return reinterpret_cast<uint8_t*>(r);
}

}  // namespace CfgAgent
