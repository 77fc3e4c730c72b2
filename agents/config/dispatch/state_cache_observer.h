// Writes the host's runtime state back into the store: VIF_STATE rows of the
// config table's runtime copy and every row of the L2 table's runtime table
// become store modify requests, one per change row (after the flushes of a
// full synchronisation), handed to the store client's write queue. Desired
// changes are ignored.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "agents/config/statecache/state_cache.h"
#include "agents/config/statecache/types.h"
#include "agents/config/store/velkdb_client.h"

namespace CfgAgent {

class StateCacheObserver : public SCConfigTableObserver, public SCL2TableObserver {
 public:
  StateCacheObserver(const boost::intrusive_ptr<VelkdbClient>& client, const boost::intrusive_ptr<StateCache>& cache);
  ~StateCacheObserver() override = default;

  bool Register();
  bool Unregister();

  void ProcessConfigDesiredStateUpdate(const UpdateList&, bool) override {}
  void ProcessConfigRuntimeStateUpdate(const UpdateList& changes, bool fullSync) override;
  void ProcessL2DesiredStateUpdate(const UpdateList&, bool) override {}
  void ProcessL2RuntimeStateUpdate(const UpdateList& changes, bool fullSync) override;

  // What the writers build for a change list (also what they write).
  static ModifyRequestList BuildVifStateRequests(const UpdateList& changes, bool fullSync);
  static ModifyRequestList BuildL2Requests(const UpdateList& changes, bool fullSync);
  static void DumpRequest(const talvor::ozn::velkdb::ModifyRequestMsg& request);

 private:
  boost::intrusive_ptr<VelkdbClient> client_;
  boost::intrusive_ptr<StateCache> cache_;
};

}  // namespace CfgAgent
