// What the traceflow tests and benchmark share: the round, the host switch
// and vm A's port as the module's portset and the config table know them,
// a trace frame of the round and the config rows that put port A on that
// host switch.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "agents/config/runtime/global_mutex.h"
#include "agents/config/statecache/state_cache.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent::testing {

inline const uint8_t kRound[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                   0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
constexpr uint64_t kRoundLeft = 0xa0a1a2a3a4a5a6a7ull, kRoundRight = 0xa8a9aaabacadaeafull;
inline const uint8_t kSwitchUuid[16] = {0x50, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
inline const char* const kSwitchText = "50 01 02 03 04 05 06 07-08 09 0a 0b 0c 0d 0e 0f";
inline const char* const kPortAText = "11111111-2222-3333-4444-555555555555";
constexpr uint64_t kPortALeft = 0x1111111122223333ull, kPortARight = 0x4444555555555555ull;

// An IPv4 frame whose IP packet ends with the round identifier, then
// Ethernet padding.
inline std::string TraceFrame() {
  std::vector<uint8_t> f = {0x02, 0, 0, 0, 0, 0xb, 0x02, 0, 0, 0, 0, 0xa, 0x08, 0x00};
  std::vector<uint8_t> ip(20 + 8 + 16, 0);
  ip[0] = 0x45;
  ip[3] = static_cast<uint8_t>(ip.size());
  std::memcpy(ip.data() + ip.size() - 16, kRound, 16);
  f.insert(f.end(), ip.begin(), ip.end());
  f.insert(f.end(), 14, 0xee);
  return std::string(f.begin(), f.end());
}

inline UuidMsg StoreUuid(uint64_t left, uint64_t right) {
  UuidMsg m;
  m.set_left(left);
  m.set_right(right);
  return m;
}

// Port A on logical switch 10 (VNI 5001) in zone 40, carried by the host
// switch of kSwitchText.
inline void FeedTraceflowConfig(StateCache* cache) {
  namespace v = talvor::ozn::velkdb;
  const std::string ls = SerializeUuid(0, 10), port = SerializeUuid(kPortALeft, kPortARight), tn = SerializeUuid(0, 30);
  v::LogSwitchConfigMsg zone, vni;
  *zone.mutable_transportzone_id() = StoreUuid(0, 40);
  vni.set_vni(5001);
  v::LogSwitchPortConfigMsg switchOfPort;
  *switchOfPort.mutable_log_switch_id() = StoreUuid(0, 10);
  v::TransportNodeConfigMsg node;
  auto* ts = node.add_transport_switch();
  ts->set_transport_switch_name(kSwitchText);
  *ts->add_transport_zone_id() = StoreUuid(0, 40);
  auto prop = [](uint32_t type, const std::string& id, uint32_t property, const std::string& value) {
    return VelkDBUpdateMsg(type, id, OPERATION_UPDATE, property, value);
  };
  std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
  cache->GetConfigTable()->UpdateDesiredState(
      {prop(LOG_SWITCH_CONFIG, ls, INVALID_PROPERTY, ""),
       prop(LOG_SWITCH_CONFIG, ls, LS_VNI, vni.SerializeAsString()),
       prop(LOG_SWITCH_CONFIG, ls, LS_TRANSPORT_ZONE_ID, zone.SerializeAsString()),
       prop(LOG_SWITCH_PORT_CONFIG, port, INVALID_PROPERTY, ""),
       prop(LOG_SWITCH_PORT_CONFIG, port, LSP_SWITCH_ID, switchOfPort.SerializeAsString()),
       prop(TRANSPORT_NODE_CONFIG, tn, INVALID_PROPERTY, ""),
       prop(TRANSPORT_NODE_CONFIG, tn, TN_TRANSPORT_SWITCHES, node.SerializeAsString())},
      false);
}

}  // namespace CfgAgent::testing
