/*
 * Keeps a sorted map from each row's full identity to the full-sync version that last wrote it.
 * The value is part of the key, so a changed value is a new row. UpdateDesiredState stamps and
 * erases rows under the global mutex, and GetAllEntries and GetCacheSize read the same map.
 */
#include "agents/config/store/l3_table.h"

#include <google/protobuf/message.h>

#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"

namespace CfgAgent {

void StateCacheL3Table::UpdateDesiredState(const UpdateList& rows, bool fullSync) {
  std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
  // Going from 3 to 4 stamps the delivered rows 4 and leaves the others at 3 for the sweep after
  // the loop.
  if (fullSync) ++version_;
  for (const VelkDBUpdateMsg& r : rows) {
    Key key(r.objectId, r.objectType, r.propertyType, r.propertyValue);
    switch (r.operation) {
      case OPERATION_UPDATE:
      case OPERATION_APPEND:
        rows_[key] = version_;
        break;
      case OPERATION_DELETE:
      case OPERATION_REMOVE:
        if (r.propertyType == INVALID_PROPERTY && r.operation == OPERATION_DELETE) {
          // Property type 0 with an empty string is the smallest key for this id and type, so the
          // scan starts at the object's first row and stops when either changes.
          for (auto it = rows_.lower_bound(Key(r.objectId, r.objectType, 0, std::string()));
               it != rows_.end() && std::get<0>(it->first) == r.objectId && std::get<1>(it->first) == r.objectType;) {
            it = rows_.erase(it);
          }
        } else {
          rows_.erase(key);
        }
        break;
      default:
        CFGAGENT_LOG(LEVEL_ERROR, "L3Cache: unsupported operation %1", r.operation).tag("errorCode:LCP00007");
        return;
    }
  }
  if (fullSync) {
    for (auto it = rows_.begin(); it != rows_.end();) it = it->second != version_ ? rows_.erase(it) : std::next(it);
  }
}

void StateCacheL3Table::GetAllEntries(EntryList& out) const {
  for (const auto& [key, version] : rows_) {
    StateCacheL3Entry e;
    std::tie(e.objectId, e.objectType, e.propertyType, e.propertyValue) = key;
    e.fullsyncVersion = version;
    out.push_back(std::move(e));
  }
}

// Adds to bytes without resetting it, so the caller sets the starting value.
void StateCacheL3Table::GetCacheSize(uint32_t& bytes) const {
  std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
  for (const auto& [key, version] : rows_) {
    bytes += static_cast<uint32_t>(std::get<0>(key).capacity() + std::get<3>(key).capacity() + 12);
  }
  CFGAGENT_LOG(LEVEL_INFO, "L3 desired cache size(bytes): %1", bytes);
}

std::unique_ptr<google::protobuf::Message> StateCacheL3Table::CreateStoreMsg(const std::string&, uint32_t,
                                                                            uint32_t) const {
  return nullptr;
}

}  // namespace CfgAgent
