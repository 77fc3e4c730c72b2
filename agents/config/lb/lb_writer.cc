// The writing pass: the head, then every sized entry filled from the cached
// object it names. An entry that cannot be written is dropped and the next
// one takes its place; the head counts only what was written.
#include <cstring>

#include "agents/config/lb/lb_wire_fields.h"
#include "agents/config/lb/lb_update_cache.h"
#include "agents/config/runtime/logger.h"

namespace CfgAgent {

using lbwire::PutUuid;
using lbwire::Wire;
constexpr uint32_t kUuid = sizeof(lumo::l4lb_uuid);

bool ConfigUpdateCache::CoveredManMade(const ConfigUpdateEntry& entry) const {
  if (!entry.manMade || !storeEntries_.count({entry.type, entry.uuid})) return false;
  CFGAGENT_LOG(LEVEL_DEBUG, "LB: Skipping man_made msg (%1), uuid %2", g_config_type(entry.type), entry.uuid.ToString());
  return true;
}

uint32_t ConfigUpdateCache::WriteLbsUpdate(const ConfigUpdateEntry& entry, uint8_t* at) {
  const char* kind = g_config_type(entry.type);
  CFGAGENT_LOG(LEVEL_DEBUG, "LB: (%1): uuid = %2", kind, entry.uuid.ToString());
  if (CoveredManMade(entry)) return 0;
  const LbServiceRecord* service = Find(cache_.serviceMap, entry.uuid);
  if (!service) {
    CFGAGENT_LOG(LEVEL_ERROR, "LB: Write entry (%1) error - lbs not found, uuid %2", kind, entry.uuid.ToString());
    return 0;
  }
  const auto& msg = service->msg;
  lumo::pflb_lbs_rec rec{};
  rec.type = entry.type;
  rec.uuid = Wire(entry.uuid);
  if (msg.has_display_name()) {
    lbwire::PutName(rec.name, msg.display_name());
    CFGAGENT_LOG(LEVEL_DEBUG, "LB: (%1): display_name = %2", kind, msg.display_name());
  }
  rec.mgr_ctime = msg.create_time();
  CFGAGENT_LOG(LEVEL_DEBUG, "LB: (%1): create_time = %2", kind, static_cast<unsigned long long>(rec.mgr_ctime));
  rec.flags = msg.has_applied_to() ? 0 : 1;
  CFGAGENT_LOG(LEVEL_DEBUG, "LB: (%1): default_lbs = %2", kind, unsigned(rec.flags));
  const KeySet* lsps = nullptr;
  if (!rec.flags) {
    const UuidKey container = KeyOf(msg.applied_to().attachment_id());
    auto it = cache_.ContainerLspMap.find(container);
    if (it != cache_.ContainerLspMap.end()) {
      lsps = &it->second;
      CFGAGENT_LOG(LEVEL_DEBUG, "LB: (%1): lsp_count = %2", kind, static_cast<unsigned long>(lsps->size()));
    } else {
      CFGAGENT_LOG(LEVEL_INFO,
                   "LB: Write entry (%1) warning - container not found in container-lsp map, lbs uuid %2, container "
                   "uuid %3",
                   kind, entry.uuid.ToString(), container.ToString());
    }
  }
  rec.lsp_count = lsps ? uint32_t(lsps->size()) : 0;
  rec.len = uint32_t(sizeof rec + kUuid * rec.lsp_count);
  if (rec.len > entry.size) return 0;
  std::memcpy(at, &rec, sizeof rec);
  if (lsps) {
    unsigned index = 0;
    for (const UuidKey& lsp : *lsps) {
      CFGAGENT_LOG(LEVEL_DEBUG, "LB: (%1): lsp id [%2] = %3", kind, index, lsp.ToString());
      PutUuid(at + sizeof rec + kUuid * index++, lsp);
    }
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "LB: (%1): entry_len = %2", kind, rec.len);
  return rec.len;
}

uint32_t ConfigUpdateCache::WriteLbsDelete(const ConfigUpdateEntry& entry, uint8_t* at) {
  lumo::pflb_lbs_del_rec rec{};
  rec.h.type = entry.type;
  rec.h.len = sizeof rec;
  rec.uuid = Wire(entry.uuid);
  CFGAGENT_LOG(LEVEL_DEBUG, "LB: (%1): uuid = %2", g_config_type(entry.type), entry.uuid.ToString());
  CFGAGENT_LOG(LEVEL_DEBUG, "LB: (%1): entry_len = %2", g_config_type(entry.type), rec.h.len);
  std::memcpy(at, &rec, sizeof rec);
  return rec.h.len;
}

uint32_t ConfigUpdateCache::WriteVsDelete(const ConfigUpdateEntry& entry, uint8_t* at) {
  const char* kind = g_config_type(entry.type);
  if (CoveredManMade(entry)) return 0;
  lumo::pflb_vs_del_rec rec{};
  rec.h.type = entry.type;
  rec.h.len = sizeof rec;
  rec.uuid = Wire(entry.uuid);
  UuidKey lbs = INVALID_UUID;
  if (entry.manMade) {
    lbs = entry.lbsUuid;
  } else if (const LbVirtualServerRecord* vs = Find(cache_.virtualServerMap, entry.uuid)) {
    if (vs->lbsId.IsZero()) {
      CFGAGENT_LOG(LEVEL_ERROR, "LB: Write entry (%1) error - lbs uuid invalid", kind);
      return 0;
    }
    lbs = vs->lbsId;
  }
  rec.lbs_uuid = Wire(lbs);
  CFGAGENT_LOG(LEVEL_DEBUG, "LB: (%1): uuid = %2", kind, entry.uuid.ToString());
  CFGAGENT_LOG(LEVEL_DEBUG, "LB: (%1): lbs_uuid = %2", kind, lbs.ToString());
  CFGAGENT_LOG(LEVEL_DEBUG, "LB: (%1): entry_len = %2", kind, rec.h.len);
  std::memcpy(at, &rec, sizeof rec);
  return rec.h.len;
}

uint32_t ConfigUpdateCache::WritePoolDelete(const ConfigUpdateEntry& entry, uint8_t* at) {
  const char* kind = g_config_type(entry.type);
  if (CoveredManMade(entry)) return 0;
  lumo::pflb_pool_del_rec rec{};
  rec.h.type = entry.type;
  rec.uuid = Wire(entry.uuid);
  KeySet one;
  const KeySet* services = nullptr;
  if (entry.manMade) {
    one.insert(entry.lbsUuid);
    services = &one;
  } else if (const LbPoolRecord* pool = Find(cache_.poolMap, entry.uuid)) {
    if (pool->lbsSet.empty()) {
      CFGAGENT_LOG(LEVEL_ERROR, "LB: pool %1 lbs list is empty", entry.uuid.ToString());
      return 0;
    }
    services = &pool->lbsSet;
  }
  rec.lbs_count = services ? uint32_t(services->size()) : 0;
  rec.h.len = uint32_t(sizeof rec + kUuid * rec.lbs_count);
  if (rec.h.len > entry.size) return 0;
  CFGAGENT_LOG(LEVEL_DEBUG, "LB: (%1): uuid = %2", kind, entry.uuid.ToString());
  std::memcpy(at, &rec, sizeof rec);
  unsigned index = 0;
  for (const UuidKey& lbs : services ? *services : one) {
    CFGAGENT_LOG(LEVEL_DEBUG, "LB: (%1): lbs [%2] = %3", kind, index, lbs.ToString());
    PutUuid(at + sizeof rec + kUuid * index++, lbs);
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "LB: (%1): entry_len = %2", kind, rec.h.len);
  return rec.h.len;
}

uint32_t ConfigUpdateCache::WriteEntry(const ConfigUpdateEntry& entry, uint8_t* at) {
  switch (entry.type) {
    case LB_LBS_UPDATE: return WriteLbsUpdate(entry, at);
    case LB_LBS_DELETE: return WriteLbsDelete(entry, at);
    case LB_VS_UPDATE: return WriteVsUpdate(entry, at);
    case LB_VS_DELETE: return WriteVsDelete(entry, at);
    case LB_POOL_UPDATE: return WritePoolUpdate(entry, at);
    case LB_POOL_DELETE: return WritePoolDelete(entry, at);
  }
  return 0;
}

void ConfigUpdateCache::WriteMessage(uint8_t* buffer, uint32_t bufLen, bool fullSync) {
  lumo::pflb_msg_hdr head{};
  head.data_len = sizeof head;
  head.buf_len = bufLen;
  head.full_sync = fullSync ? 1 : 0;
  storeEntries_.clear();
  for (const auto& entry : entries_) {
    if (!entry->manMade) storeEntries_.insert({entry->type, entry->uuid});
  }
  for (const auto& entry : entries_) {
    if (entry->size == 0) {
      CFGAGENT_LOG(LEVEL_ERROR, "LB: Write entry (%1) error - skipping 0-length entry, uuid %2",
                   g_config_type(entry->type), entry->uuid.ToString());
      continue;
    }
    if (entry->size > bufLen - head.data_len) break;  // the size pass guarantees the room
    uint8_t* at = buffer + head.data_len;
    const uint32_t length = WriteEntry(*entry, at);
    if (length == 0) {
      std::memset(at, 0, entry->size);
      continue;
    }
    head.count++;
    head.data_len += length;
  }
  storeEntries_.clear();
  std::memcpy(buffer, &head, sizeof head);
}

}  // namespace CfgAgent
