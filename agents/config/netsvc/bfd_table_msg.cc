/*
 * Builds the two kinds of message the BFD table sends to the overlay module, each in its own
 * XMalloc buffer. A session record takes its VNI or its routing domain from the remote id,
 * depending on whether logicalSwitchVniMap_ knows that id. A monitoring message is translated from
 * a protobuf entry once the config table has resolved the transport zone to a host switch. Nothing
 * is sent here: the buffers go to the caller, in a list or as the return value.
 */
#include <cstring>

#include "agents/config/netsvc/bfd_table_app.h"
#include "agents/config/netsvc/bfd_table_msg.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/runtime/xmalloc.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {

void BFDTableApp::BuildBFDSessionRecord(uint32_t localIp, uint32_t remoteIp, const std::string& remoteId, bool remove,
                                        Records& records) {
  // Stays at every instance when the L2 app cannot resolve the id: the record still goes out, just
  // not narrowed to one overlay instance.
  uint32_t instance = BFD_ALL_INSTANCES, vni = 0;
  UuidMsg id;
  id.ParsePartialFromString(remoteId);
  uint64_t rdLeft = 0, rdRight = 0;
  auto known = logicalSwitchVniMap_.find(remoteId);
  if (known != logicalSwitchVniMap_.end()) {
    vni = known->second;
    uint32_t switchVni = 0, switchId = 0;
    if (l2App_->GetLogicalSwitchVniAndSwitchId(id, switchVni, switchId)) instance = switchId;
  } else {
    // A routing domain, or a switch whose VNI is not known yet.
    rdLeft = id.left();
    rdRight = id.right();
    uint32_t number = 0;
    if (l2App_->LookupUuidNumber(id, number)) instance = number;
  }
  // Each field of the packed record is assigned below, which is why there is no memset; a field
  // added to the struct must be set here too.
  auto* record = static_cast<BfdSessionTlv*>(XMalloc(sizeof(BfdSessionTlv)));
  record->hdr.type = htobe16(BFD_SESSION_RECORD_TYPE);
  record->hdr.length = htobe16(sizeof(BfdSessionTlv));
  record->instanceId = htobe32(instance);
  record->deleteCount = htobe16(remove ? 1 : 0);
  record->entry.localIp = htobe32(localIp);
  record->entry.remoteIp = htobe32(remoteIp);
  record->entry.vni = htobe32(vni);
  record->entry.rdLeft = htobe64(rdLeft);
  record->entry.rdRight = htobe64(rdRight);
  records.push_back(reinterpret_cast<uint8_t*>(record));
}

uint8_t* BFDTableApp::BFDPB2TLV(const talvor::ozn::velkdb::BfdMonitoringConfigMsg& entry) {
  if (!entry.has_transport_zone_id()) {
    CFGAGENT_LOG(LEVEL_INFO, "BFDPB2TLV, Exit, empty transport zone, skipping");
    return nullptr;
  }
  std::string hostSwitch;
  if (!configTable_ || !configTable_->GetTransportSwitches(entry.transport_zone_id(), hostSwitch)) {
    CFGAGENT_LOG(LEVEL_INFO, "BFDPB2TLV, Exit, transport zone %1 not found in cache, skipping",
                 UuidMsgToString(entry.transport_zone_id()));
    return nullptr;
  }
  // The module reads 48 bytes: a longer name would be cut to another one.
  if (hostSwitch.size() > BFD_MARROW_NAME_LEN) {
    CFGAGENT_LOG(LEVEL_ERROR, "BFDPB2TLV, transport switch name of %1 bytes is longer than %2, skipping",
                 static_cast<unsigned long>(hostSwitch.size()), static_cast<unsigned long>(BFD_MARROW_NAME_LEN))
        .tag("errorCode:LCP00007");
    return nullptr;
  }
  auto* msg = static_cast<BfdMonitoringConfigMessage*>(XMalloc(sizeof(BfdMonitoringConfigMessage)));
  std::memset(msg, 0, sizeof *msg);
  msg->hdr.type = htobe16(BFD_CONFIG_MSG_TYPE);
  msg->hdr.length = htobe16(sizeof(BfdMonitoringConfigMessage));
  msg->item.type = htobe16(BFD_MONITORING_ITEM_TYPE);
  // The item's length counts its own head but not the outer one: 67 - 4 = 63.
  msg->item.length = htobe16(sizeof(BfdMonitoringConfigMessage) - sizeof(BfdTlvHeader));
  std::memcpy(msg->marrowUuid, hostSwitch.data(), hostSwitch.size());
  // A flag says that the entry carries the setting, not that it is on: enabled present but false,
  // with an interval of 1000, gives flags 0x03, enabled 0 and interval 1000.
  if (entry.has_enabled()) {
    msg->flags |= BFD_FLAG_ENABLED;
    msg->enabled = entry.enabled() ? 1 : 0;
  }
  if (entry.has_utep_probe_interval()) {
    msg->flags |= BFD_FLAG_INTERVAL;
    msg->vtepHealthInterval = htobe32(entry.utep_probe_interval());
  }
  if (entry.has_latency_enabled()) {
    msg->flags |= BFD_FLAG_LATENCY;
    msg->latencyEnable = entry.latency_enabled() ? 1 : 0;
  }
  CFGAGENT_LOG(LEVEL_INFO,
               "BFDPB2TLV, Exit, sending marrowUUID: %1, flags: %2, enabled: %3, vtep_health_interval: %4, "
               "latency_enable: %5",
               hostSwitch, msg->flags, msg->enabled, entry.utep_probe_interval(), msg->latencyEnable);
  return reinterpret_cast<uint8_t*>(msg);
}

}  // namespace CfgAgent
