// The corvane service's container configuration cache: the latest value of
// every attribute of every record the container-interface configuration
// reported, under the cache's own recursive lock. A full synchronisation
// starts a new generation and afterwards drops the records it did not
// refresh; a removed attribute (update 0) leaves the record, and a record
// without attributes leaves the cache. Each observer gets, still within the
// update and on its thread, the records of the update cut to the attribute
// types it asked for.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agents/config/corvane/cif_config_update.h"

namespace ozn::Corvane {

class CacheCIFConfigTableObserver {
 public:
  virtual void OnCacheUpdate(const CfgAgent::CifConfigUpdateList& records) = 0;
  virtual ~CacheCIFConfigTableObserver() = default;
};

class CacheCIFConfigTable {
 public:
  // `types`: a mask of the attribute types the observer is told of. Not
  // owned; a repeated observer is refused.
  bool AddObserver(CacheCIFConfigTableObserver* observer, uint32_t types);
  bool RemoveObserver(CacheCIFConfigTableObserver* observer);

  void Update(const CfgAgent::CifConfigUpdateList& records, bool fullSync);

  // Copies, under the lock.
  std::map<std::string, CfgAgent::CifConfigUpdate> Snapshot() const;
  bool Find(const std::string& id, CfgAgent::CifConfigUpdate& out) const;

 private:
  struct Entry {
    CfgAgent::CifConfigUpdate record;
    uint64_t generation = 0;
  };
  struct Observer {
    CacheCIFConfigTableObserver* observer;
    uint32_t types;
  };
  void Apply(const CfgAgent::CifConfigUpdate& record);
  void DropStale();
  void Notify(const CfgAgent::CifConfigUpdateList& records);

  mutable std::recursive_mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::vector<Observer> observers_;
  uint64_t generation_ = 0;
};

}  // namespace ozn::Corvane
