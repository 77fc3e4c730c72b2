// The state cache's L3 table in its first form: it keeps the rows of the L3
// property types (400 to 405) that the dispatcher delivers, one per
// (object id, object type, property type, value), for the dumps and sizes.
// The L3 application's observers and store messages come with it.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "agents/config/dispatch/component.h"
#include "common/core/ref_counted.h"

namespace google::protobuf {
class Message;
}

namespace CfgAgent {

struct StateCacheL3Entry {
  std::string objectId;
  uint32_t objectType = 0;
  uint32_t propertyType = 0;
  std::string propertyValue;
  uint32_t fullsyncVersion = 0;
};

class StateCacheL3Table : public ozn::RefCounted<StateCacheL3Table, Component> {
 public:
  using EntryList = std::list<StateCacheL3Entry>;

  StateCacheL3Table() = default;

  // Updates and appends add a row, deletes and removes take it out; the
  // object row's delete takes every row of the object. A full
  // synchronisation first drops what the previous one left.
  void UpdateDesiredState(const UpdateList& rows, bool fullSync) override;
  // No lock: the caller holds the process-wide mutex.
  void GetAllEntries(EntryList& rows) const;
  void GetCacheSize(uint32_t& bytes) const;
  // The store message of an L3 row; none is known yet.
  std::unique_ptr<google::protobuf::Message> CreateStoreMsg(const std::string& value, uint32_t objectType,
                                                            uint32_t propertyType) const;

 private:
  using Key = std::tuple<std::string, uint32_t, uint32_t, std::string>;
  std::map<Key, uint32_t> rows_;  // -> full-sync version
  uint32_t version_ = 0;
};

}  // namespace CfgAgent
