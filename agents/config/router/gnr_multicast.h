// A logical router's multicast configuration on its way to the module as
// Multicast UPDATE records: the store's changes as they come, and the
// router's part of a full synchronisation. The app keeps each router's last
// change by kernel router id; that entry, not the store, decides what a
// later full synchronisation sends, so it only grows.
//
// Concurrency: no lock of its own; every caller holds the agent lock.
#pragma once

#include <cstdint>
#include <string>

#include "agents/config/router/gnr_msg.h"
#include "agents/config/router/l3_app.h"
#include "agents/config/statecache/l3_table.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"

namespace CfgAgent {

// What the multicast records need of the router app.
class GnrMulticastHost {
 public:
  virtual void AppendRecord(RecordBatch& batch, uint8_t* record) = 0;

 protected:
  ~GnrMulticastHost() = default;
};

class GnrMulticast {
 public:
  GnrMulticast(const std::string& appName, const StateCacheL3Table& l3Table, MulticastConfigCache& cache,
               GnrMulticastHost& host)
      : appName_(appName), l3Table_(l3Table), cache_(cache), host_(host) {}

  // A router without kernel id is neither cached nor sent; a change without
  // IGMP timers or replication range is cached but not sent.
  void ProcessMutlicastConfigUpdate(const MulticastChanges& changes, RecordBatch& batch);
  // The cached change, else the store's configuration as a removal.
  void FullSyncMulticastConfig(const UuidMsg& routerId, uint32_t gnrId, RecordBatch& batch);

 private:
  void ProcessChange(const talvor::ozn::velkdb::MulticastConfigMsg& config, bool add, RecordBatch& batch);
  // The checks an enable form needs, each failure logged.
  bool CanEnable(const talvor::ozn::velkdb::MulticastConfigMsg& config) const;

  const std::string appName_;
  const StateCacheL3Table& l3Table_;
  MulticastConfigCache& cache_;
  GnrMulticastHost& host_;
};

}  // namespace CfgAgent
