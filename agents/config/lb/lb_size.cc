// The size pass: how many bytes each pending entry needs at most, from the
// cache as it is at the end of the batch.
#include "agents/config/lb/lb_update_cache.h"
#include "agents/config/runtime/logger.h"

namespace CfgAgent {

namespace {

constexpr uint32_t kUuid = sizeof(lumo::l4lb_uuid);
constexpr uint32_t kMember = sizeof(lumo::pflb_pm_rec);
constexpr uint32_t kHead = sizeof(lumo::pflb_msg_hdr);

}  // namespace

// Counts the addresses a pool gets from its container, on top of its own members; a container that
// is not cached adds none.
uint32_t ConfigUpdateCache::ContainerAddressCount(const lbv::LbPoolMsg& pool) const {
  if (!pool.has_member_group()) return 0;
  const LbContainerRecord* container = Find(cache_.containerMap, KeyOf(pool.member_group().container_id()));
  return container ? uint32_t(container->msg.ip_address_size()) : 0;
}

// An update always has room for its header. A service that is not cached, has no attachment or has
// no entry in ContainerLspMap gets the header alone.
uint32_t ConfigUpdateCache::LbsUpdateSize(const ConfigUpdateEntry& entry) const {
  const uint32_t head = sizeof(lumo::pflb_lbs_rec);
  uint32_t n = 0;
  const LbServiceRecord* service = Find(cache_.serviceMap, entry.uuid);
  if (service && service->msg.has_applied_to()) {
    auto it = cache_.ContainerLspMap.find(KeyOf(service->msg.applied_to().attachment_id()));
    if (it != cache_.ContainerLspMap.end()) n = uint32_t(it->second.size());
    if (n == 0) {
      CFGAGENT_LOG(LEVEL_INFO, "LB: get lbs update entry size warning: lsp cnt 0");
    }
  }
  const uint32_t size = head + kUuid * n;
  CFGAGENT_LOG(LEVEL_DEBUG, "LB: Entry (%1) size %2, header %3, lsp %4 x %5", g_config_type(entry.type), size, head, n,
               kUuid);
  return size;
}

// With 2 services, 3 members and a container of 4 addresses the size is head + 2 * kUuid + 7 *
// kMember. A pool that is not cached or has no service sizes to 0.
uint32_t ConfigUpdateCache::PoolUpdateSize(const ConfigUpdateEntry& entry) const {
  const LbPoolRecord* pool = Find(cache_.poolMap, entry.uuid);
  if (!pool) return 0;
  const uint32_t n = uint32_t(pool->lbsSet.size());
  if (n == 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "LB: get %1 entry size error: lbs cnt is 0", g_config_type(entry.type));
    return 0;
  }
  const uint32_t head = sizeof(lumo::pflb_pool_rec);
  const uint32_t m = uint32_t(pool->msg.member_size()) + ContainerAddressCount(pool->msg);
  const uint32_t size = head + kUuid * n + kMember * m;
  CFGAGENT_LOG(LEVEL_DEBUG, "LB: Entry (%1) size %2, header %3, lbs cnt %4 x %5, pm cnt %6 x %7",
               g_config_type(entry.type), size, head, n, kUuid, m, kMember);
  return size;
}

uint32_t ConfigUpdateCache::PoolDeleteSize(const ConfigUpdateEntry& entry) const {
  const uint32_t head = sizeof(lumo::pflb_pool_del_rec);
  CFGAGENT_LOG(LEVEL_DEBUG, "LB: Entry (%1) size %2", g_config_type(entry.type), head);
  // A man-made delete concerns one service, as queued by UpdateServicePoolLink, so it needs one id
  // however many services the pool still has.
  if (entry.manMade) return head + kUuid;
  const LbPoolRecord* pool = Find(cache_.poolMap, entry.uuid);
  // ProcessPoolMsg erases the pool right after queuing its delete, so the pool is normally gone by
  // now and the header is enough.
  if (!pool) return head;
  if (pool->lbsSet.empty()) {
    CFGAGENT_LOG(LEVEL_ERROR, "LB: get %1 entry size error: lbs cnt is 0", g_config_type(entry.type));
    return 0;
  }
  return head + kUuid * uint32_t(pool->lbsSet.size());
}

// Updates of services and pools, and pool deletes, vary with the cache; the other known types have
// a fixed record size. An unknown type sizes to 0.
uint32_t ConfigUpdateCache::EntrySize(const ConfigUpdateEntry& entry) const {
  uint32_t fixed = 0;
  switch (entry.type) {
    case LB_LBS_UPDATE: return LbsUpdateSize(entry);
    case LB_POOL_UPDATE: return PoolUpdateSize(entry);
    case LB_POOL_DELETE: return PoolDeleteSize(entry);
    case LB_LBS_DELETE: fixed = sizeof(lumo::pflb_lbs_del_rec); break;
    case LB_VS_DELETE: fixed = sizeof(lumo::pflb_vs_del_rec); break;
    case LB_VS_UPDATE: fixed = sizeof(lumo::pflb_vs_rec); break;
    default: return 0;
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "LB: Entry (%1) size %2", g_config_type(entry.type), fixed);
  return fixed;
}

// Stores each entry's size and returns their sum plus the message header. SendConfigUpdate calls
// it after AdjustMessageOrder and any RebuildFull, so the sizes match the final entries. A return
// of 0 means nothing is sent.
uint32_t ConfigUpdateCache::GetMessageSize() {
  // Summed in 64 bits, so the range check below sees the true total and not one that has wrapped.
  uint64_t total = 0;
  unsigned number = 0;
  for (auto& entry : entries_) {
    ++number;
    CFGAGENT_LOG(LEVEL_DEBUG, "LB: Getting size for entry-%1 (%2), uuid %3", number, g_config_type(entry->type),
                 entry->uuid.ToString());
    entry->size = EntrySize(*entry);
    total += entry->size;
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "LB: Total message size %1", static_cast<unsigned long long>(total));
  // Without entries the result is 0 and not the bare header. Entries that all size to 0 still give
  // kHead.
  if (entries_.empty()) return 0;
  // The device's record counts the buffer in 32 bits.
  if (total + kHead > UINT32_MAX) return 0;
  return uint32_t(total + kHead);
}

}  // namespace CfgAgent
