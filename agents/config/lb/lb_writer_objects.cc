// The writers of virtual-server and pool updates: the entries that take
// their fields from more than one cached object.
#include <cstring>

#include "agents/config/lb/lb_update_cache.h"
#include "agents/config/lb/lb_wire_fields.h"
#include "agents/config/runtime/logger.h"

namespace CfgAgent {

namespace {

using lbwire::PutAddress;
using lbwire::PutUuid;
using lbwire::Wire;

constexpr uint32_t kUuid = sizeof(lumo::l4lb_uuid);
constexpr uint32_t kFastTcpIdle = 1800, kFastTcpClose = 8, kFastUdpIdle = 300;
constexpr uint8_t kTcp = 6, kUdp = 17;

std::string Prefix(const char* kind) { return std::string("LB: (") + kind + "): "; }

}  // namespace

uint32_t ConfigUpdateCache::WriteVsUpdate(const ConfigUpdateEntry& entry, uint8_t* at) {
  const char* kind = g_config_type(entry.type);
  if (CoveredManMade(entry)) return 0;
  const LbVirtualServerRecord* vs = Find(cache_.virtualServerMap, entry.uuid);
  if (!vs) {
    CFGAGENT_LOG(LEVEL_ERROR, "LB: Write entry (%1) error - vs not found, uuid %2", kind, entry.uuid.ToString());
    return 0;
  }
  if (!entry.manMade && vs->lbsId.IsZero()) {
    CFGAGENT_LOG(LEVEL_ERROR, "LB: Write entry (%1) error - lbs uuid invalid", kind);
    return 0;
  }
  const auto& msg = vs->msg;
  if (msg.ip_protocol() != lbv::LbVirtualServerMsg::TCP && msg.ip_protocol() != lbv::LbVirtualServerMsg::UDP) {
    CFGAGENT_LOG(LEVEL_ERROR, "LB: Write entry (%1) error - invalid protocol", kind);
    return 0;
  }
  if (!msg.ip_address().has_ipv4() && !msg.ip_address().has_ipv6()) {
    CFGAGENT_LOG(LEVEL_ERROR, "LB: Write entry (%1) error - invalid IP address", kind);
    return 0;
  }
  lumo::pflb_vs_rec rec{};
  rec.type = entry.type;
  rec.len = sizeof rec;
  rec.uuid = Wire(entry.uuid);
  const UuidKey lbs = entry.manMade ? entry.lbsUuid : vs->lbsId;
  const UuidKey pool = msg.has_pool_id() ? KeyOf(msg.pool_id()) : INVALID_UUID;
  rec.lbs_uuid = Wire(lbs);
  rec.pool_uuid = Wire(pool);
  lbwire::PutName(rec.name, msg.display_name());
  rec.proto = msg.ip_protocol() == lbv::LbVirtualServerMsg::TCP ? kTcp : kUdp;
  uint16_t port = 0;
  if (!lbwire::ReadPort(entry, msg.port(), &port)) return 0;
  rec.access_log = msg.access_log_enabled();
  rec.access_log_sig = msg.log_significant_event_only();

  if (msg.has_application_profile_id()) {
    if (const auto* profile = Find(cache_.appProfileMap, KeyOf(msg.application_profile_id()))) {
      switch (profile->msg.application_type()) {
        case lbv::LbApplicationProfileMsg::FAST_TCP:
          rec.idle_timeout = profile->msg.fast_tcp_profile().idle_timeout();
          if (rec.idle_timeout == 0) rec.idle_timeout = kFastTcpIdle;
          rec.close_timeout = profile->msg.fast_tcp_profile().close_timeout();
          if (rec.close_timeout == 0) rec.close_timeout = kFastTcpClose;
          break;
        case lbv::LbApplicationProfileMsg::FAST_UDP:
          rec.idle_timeout = profile->msg.fast_udp_profile().idle_timeout();
          if (rec.idle_timeout == 0) rec.idle_timeout = kFastUdpIdle;
          break;
        default: {
          const std::string id = KeyOf(msg.application_profile_id()).ToString();
          CFGAGENT_LOG(LEVEL_ERROR, "LB: Write entry (%1) error - unknown app profile type: %1", id);
        }
      }
    }
  }
  if (msg.has_persistence_profile_id()) {
    const auto* profile = Find(cache_.persistProfileMap, KeyOf(msg.persistence_profile_id()));
    if (profile && profile->msg.type() == lbv::LbPersistenceProfileMsg::SOURCE_IP &&
        profile->msg.source_ip_persistence().has_timeout()) {
      uint32_t timeout = 0;
      if (!lbwire::ReadTimeout(entry, profile->msg.source_ip_persistence().timeout(), &timeout)) return 0;
      rec.persist_timeout = timeout;
    }
  }
  const std::string prefix = Prefix(kind);
  CFGAGENT_LOG(LEVEL_DEBUG, "%1uuid = %2", prefix, entry.uuid.ToString());
  CFGAGENT_LOG(LEVEL_DEBUG, "%1display_name = %2", prefix, msg.display_name());
  CFGAGENT_LOG(LEVEL_DEBUG, "%1lbs_uuid = %2", prefix, lbs.ToString());
  CFGAGENT_LOG(LEVEL_DEBUG, "%1pool_uuid = %2", prefix, pool.ToString());
  CFGAGENT_LOG(LEVEL_DEBUG, "%1ip_protocol = %2", prefix, unsigned(rec.proto));
  CFGAGENT_LOG(LEVEL_DEBUG, "%1idle_timeout = %2", prefix, rec.idle_timeout);
  CFGAGENT_LOG(LEVEL_DEBUG, "%1close_timeout = %2", prefix, rec.close_timeout);
  CFGAGENT_LOG(LEVEL_DEBUG, "%1sip_persist_timeout = %2", prefix, rec.persist_timeout);
  CFGAGENT_LOG(LEVEL_DEBUG, "%1access_log_enabled = %2", prefix, unsigned(rec.access_log));
  CFGAGENT_LOG(LEVEL_DEBUG, "%1log_significant_event_only = %2", prefix, unsigned(rec.access_log_sig));
  PutAddress(msg.ip_address(), rec.addr, &rec.ipv4, prefix);
  CFGAGENT_LOG(LEVEL_DEBUG, "%1port = %2", prefix, unsigned(port));
  CFGAGENT_LOG(LEVEL_DEBUG, "%1entry_len = %2", prefix, rec.len);
  rec.port = htons(port);
  std::memcpy(at, &rec, sizeof rec);
  return rec.len;
}

bool ConfigUpdateCache::WritePoolMembers(const ConfigUpdateEntry& entry, const lbv::LbPoolMsg& pool, uint8_t* at,
                                         uint32_t* count) {
  const std::string prefix = Prefix(g_config_type(entry.type));
  auto put = [&](const auto& address, uint16_t port, const char* label) {
    lumo::pflb_pm_rec pm{};
    const std::string what = prefix + label + " [" + std::to_string(*count) + "]: ";
    if (!PutAddress(address, pm.addr, &pm.ipv4, what)) return;
    CFGAGENT_LOG(LEVEL_DEBUG, "%1port = %2", what, unsigned(port));
    pm.port = htons(port);
    std::memcpy(at + sizeof pm * (*count)++, &pm, sizeof pm);
  };
  for (const auto& member : pool.member()) {
    uint16_t port = 0;
    if (member.has_port() && !lbwire::ReadPort(entry, member.port(), &port)) return false;
    put(member.ip_address(), port, "pm");
  }
  if (!pool.has_member_group()) return true;
  uint16_t groupPort = 0;
  if (pool.member_group().has_port() && !lbwire::ReadPort(entry, pool.member_group().port(), &groupPort)) return false;
  const LbContainerRecord* container = Find(cache_.containerMap, KeyOf(pool.member_group().container_id()));
  if (!container) return true;
  for (const auto& address : container->msg.ip_address()) put(address, groupPort, "group-pm");
  return true;
}

uint32_t ConfigUpdateCache::WritePoolUpdate(const ConfigUpdateEntry& entry, uint8_t* at) {
  const char* kind = g_config_type(entry.type);
  const LbPoolRecord* pool = Find(cache_.poolMap, entry.uuid);
  if (!pool) {
    CFGAGENT_LOG(LEVEL_ERROR, "LB: Write entry (%1) error - pool not found, uuid %2", kind, entry.uuid.ToString());
    return 0;
  }
  if (CoveredManMade(entry)) return 0;
  lumo::pflb_pool_rec rec{};
  rec.h.type = entry.type;
  rec.uuid = Wire(entry.uuid);
  lbwire::PutName(rec.name, pool->msg.display_name());
  CFGAGENT_LOG(LEVEL_DEBUG, "LB: (%1): uuid = %2", kind, entry.uuid.ToString());
  CFGAGENT_LOG(LEVEL_DEBUG, "LB: (%1): display_name = %2", kind, pool->msg.display_name());
  KeySet one{entry.lbsUuid};
  const KeySet& services = entry.manMade ? one : pool->lbsSet;
  // The size pass counted every service and member: what is written fits.
  if (sizeof rec + kUuid * services.size() > entry.size) return 0;
  uint8_t* tail = at + sizeof rec;
  for (const UuidKey& lbs : services) {
    CFGAGENT_LOG(LEVEL_DEBUG, "LB: (%1): lbs [%2] = %3", kind, rec.lbs_count, lbs.ToString());
    PutUuid(tail + kUuid * rec.lbs_count++, lbs);
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "LB: (%1): lbs_cnt = %2", kind, rec.lbs_count);
  const uint32_t room = entry.size - uint32_t(sizeof rec) - kUuid * rec.lbs_count;
  const uint32_t members = uint32_t(pool->msg.member_size()) + ContainerAddressCount(pool->msg);
  if (members * sizeof(lumo::pflb_pm_rec) > room) return 0;
  uint32_t written = 0;
  if (!WritePoolMembers(entry, pool->msg, tail + kUuid * rec.lbs_count, &written)) return 0;
  rec.pm_count = written;
  rec.h.len = uint32_t(sizeof rec + kUuid * rec.lbs_count + sizeof(lumo::pflb_pm_rec) * rec.pm_count);
  CFGAGENT_LOG(LEVEL_DEBUG, "LB: (%1): pm_cnt = %2", kind, rec.pm_count);
  CFGAGENT_LOG(LEVEL_DEBUG, "LB: (%1): entry_len = %2", kind, rec.h.len);
  std::memcpy(at, &rec, sizeof rec);
  return rec.h.len;
}

}  // namespace CfgAgent
