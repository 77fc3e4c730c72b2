// The pending entries of a batch: adding, clearing, rebuilding from the
// whole cache, and the order the module needs them in.
#include <new>

#include "agents/config/lb/lb_update_cache.h"
#include "agents/config/runtime/logger.h"
#include "lumofw/lumofw.h"

namespace CfgAgent {

ConfigUpdateCache::ConfigUpdateCache(LbMsgCache& cache) : cache_(cache), ioctl_(FW_Ioctl) {}

ConfigUpdateCache::~ConfigUpdateCache() { Clear(); }

void ConfigUpdateCache::Append(uint8_t type, const UuidKey& uuid, const UuidKey& lbsUuid, bool manMade) {
  std::unique_ptr<ConfigUpdateEntry> entry(new (std::nothrow) ConfigUpdateEntry);
  if (!entry) return;
  entry->type = type;
  entry->uuid = uuid;
  entry->lbsUuid = lbsUuid;
  entry->manMade = manMade;
  entries_.push_back(std::move(entry));
}

void ConfigUpdateCache::AddEntry(uint8_t type, const UuidKey& uuid) {
  Append(type, uuid, INVALID_UUID, false);
  CFGAGENT_LOG(LEVEL_DEBUG, "LB: Added entry (%1), uuid %2", g_config_type(type), uuid.ToString());
}

void ConfigUpdateCache::AddManMadeEntry(uint8_t type, const UuidKey& uuid) {
  Append(type, uuid, INVALID_UUID, true);
  CFGAGENT_LOG(LEVEL_DEBUG, "LB: Added man_made entry (%1), uuid %2", g_config_type(type), uuid.ToString());
}

void ConfigUpdateCache::AddManMadeEntry(uint8_t type, const UuidKey& uuid, const UuidKey& lbsUuid) {
  Append(type, uuid, lbsUuid, true);
  CFGAGENT_LOG(LEVEL_DEBUG, "LB: Added man_made entry (%1), uuid %2, lbs uuid %3", g_config_type(type),
               uuid.ToString(), lbsUuid.ToString());
}

void ConfigUpdateCache::Clear() {
  CFGAGENT_LOG(LEVEL_DEBUG, "LB: Clearing config update cache, %1 entries", static_cast<unsigned long>(entries_.size()));
  entries_.clear();
}

void ConfigUpdateCache::AddPoolsOfContainer(const LbContainerRecord& container) {
  const UuidKey id = KeyOf(container.msg.id());
  for (const auto& [key, pool] : cache_.poolMap) {
    const auto& msg = pool->msg;
    if (msg.has_member_group() && msg.member_group().has_container_id() &&
        KeyOf(msg.member_group().container_id()) == id) {
      AddEntry(LB_POOL_UPDATE, key);
    }
  }
}

void ConfigUpdateCache::AddServicesOfAttachment(const UuidKey& attachmentId) {
  for (const auto& [key, service] : cache_.serviceMap) {
    const UuidKey attached =
        service->msg.has_applied_to() ? KeyOf(service->msg.applied_to().attachment_id()) : INVALID_UUID;
    if (attached == attachmentId) AddManMadeEntry(LB_LBS_UPDATE, key);
  }
}

void ConfigUpdateCache::RebuildFull() {
  Clear();
  for (const auto& entry : cache_.serviceMap) AddEntry(LB_LBS_UPDATE, entry.first);
  for (const auto& entry : cache_.poolMap) AddEntry(LB_POOL_UPDATE, entry.first);
  for (const auto& entry : cache_.virtualServerMap) AddEntry(LB_VS_UPDATE, entry.first);
}

void ConfigUpdateCache::AdjustMessageOrder() {
  CFGAGENT_LOG(LEVEL_DEBUG, "LB: Adjust message order");
  // Updates before deletes, and a service before the pools and virtual
  // servers that name it.
  auto rank = [](uint8_t type) {
    switch (type) {
      case LB_LBS_UPDATE: return 0;
      case LB_POOL_UPDATE: return 1;
      case LB_VS_UPDATE: return 2;
      case LB_LBS_DELETE: return 3;
      case LB_POOL_DELETE: return 4;
      default: return 5;
    }
  };
  entries_.sort([&](const auto& a, const auto& b) { return rank(a->type) < rank(b->type); });
}

}  // namespace CfgAgent
