// Duplicate address detection state of router ports, both ways: the
// control plane's states go to the module as DAD Status Update records;
// the module's DAD Status Reports are kept per port and version in the
// app's cache and written to the port's runtime object, from which the
// states the control plane settled (any status but tentative) are
// withdrawn again. The cache is never rebuilt: it holds what the module
// reported since the app started.
//
// Concurrency: the cache has no lock; every caller holds the agent lock
// (the report path takes it on the link's receive thread).
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "agents/config/router/gnr_msg.h"
#include "agents/config/router/l3_app.h"
#include "agents/config/statecache/l3_table.h"
#include "agents/config/store/velkdb_client.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"

namespace CfgAgent {

// What the DAD records need of the router app.
class GnrDadHost {
 public:
  virtual void AppendRecord(RecordBatch& batch, uint8_t* record) = 0;

 protected:
  ~GnrDadHost() = default;
};

// What UpdateDadStateCache does with a port.
enum GnrDadCacheOp : uint32_t { GNR_DAD_CACHE_DROP = 0, GNR_DAD_CACHE_RECORD = 1 };

class GnrDadStates {
 public:
  GnrDadStates(const std::string& appName, const StateCacheL3Table& l3Table, DadStateCache& cache,
               VelkdbClient& store, GnrDadHost& host)
      : appName_(appName), l3Table_(l3Table), cache_(cache), store_(store), host_(host) {}

  // Record: `report` is a DAD Status Report's body from the LIF name on.
  // Drop: the port leaves the cache, its runtime object the store.
  void UpdateDadStateCache(const UuidMsg& portId, uint32_t op, const uint8_t* report);
  // The port's cached states by version text; `out` untouched for a port
  // the cache does not hold.
  void GNRDadStatusUpdateTLV2PB(const UuidMsg& portId, talvor::ozn::velkdb::LogRouterPortDadStateMsg& out) const;
  // Withdraws one settled version of the port from the cache and store.
  void DeleteDadStateEntry(const UuidMsg& portId, const UuidMsg& version);

  // Outside a full synchronisation the settled states leave the cache too.
  void ProcessFibDadStateUpdate(const std::list<talvor::ozn::velkdb::LogRouterPortFibDadStateMsg>& states,
                                RecordBatch& batch, bool fullSync);
  void ProcessFibDadStateDelete(const std::list<talvor::ozn::velkdb::LogRouterPortFibDadStateMsg>& states);
  // The states of every port in the table, records only.
  void FullSyncDad(uint32_t gnrId, RecordBatch& batch);

 private:
  void Record(const UuidMsg& portId, const uint8_t* report);
  void Drop(const UuidMsg& portId);
  void SendStates(const talvor::ozn::velkdb::LogRouterPortFibDadStateMsg& fibState, RecordBatch& batch);
  void SettleStates(const talvor::ozn::velkdb::LogRouterPortFibDadStateMsg& fibState);

  const std::string appName_;
  const StateCacheL3Table& l3Table_;
  DadStateCache& cache_;
  VelkdbClient& store_;
  GnrDadHost& host_;
};

}  // namespace CfgAgent
