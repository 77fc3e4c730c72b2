// Which of the store's fibs become route records, and when: whole fibs
// added or deleted in a store batch, the next hops a batch adds to or
// removes from fibs the module has, every fib of a router again (for
// chosen families, after router-port changes) and a router's route full
// synchronisation. The L3 table is the memory of which fibs exist: a
// next-hop change takes its router and prefix from there, never from the
// rows. Nothing is retried: a fib whose router has no kernel id yet
// reaches the module with that router's next full synchronisation.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "agents/config/router/gnr_msg.h"
#include "agents/config/router/l3_app.h"
#include "agents/config/statecache/l3_table.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"

namespace CfgAgent {

// What the fib changes need of the router app.
class GnrFibHost {
 public:
  virtual void AppendRecord(RecordBatch& batch, uint8_t* record) = 0;
  virtual void FlushRecords(RecordBatch& batch) = 0;
  virtual void SendToDataplane(uint8_t* message) = 0;
  // The state last sent for a router port; null when none is recorded.
  virtual const RouterPortState* GetRouterPortState(const UuidMsg& portId) = 0;

 protected:
  ~GnrFibHost() = default;
};

class GnrFibChanges {
 public:
  GnrFibChanges(const std::string& appName, const StateCacheL3Table& l3Table, GnrFibHost& host)
      : appName_(appName), l3Table_(l3Table), host_(host) {}

  // The whole fibs of the map (router id and prefix set), in key order,
  // taken out of it; what carries neither stays for the next-hop step.
  void ProcessFibUpdate(FibMap& fibs, bool add, RecordBatch& batch);
  // What ProcessFibUpdate left: next hops removed (with the ones the same
  // batch adds again pruned), then next hops added.
  void ProcessFibNextHopUpdate(FibMap& added, FibMap& deleted, RecordBatch& batch);
  // Drops from `deleted` the next hops `added` names again (by address).
  void PruneFibNextHops(const talvor::ozn::velkdb::FibMsg& added, talvor::ozn::velkdb::FibMsg& deleted) const;

  // `families`: GnrFibFamily bits of the prefixes to send.
  void AddFibsOfRouter(const UuidMsg& routerId, uint32_t gnrId, uint32_t families, RecordBatch& batch);
  // A soft flush of the router's routes, every fib again, then the empty
  // ROUTE UPDATE that ends the router's route resynchronisation.
  void FullSyncFib(const UuidMsg& routerId, uint32_t gnrId);
  bool GetGnrIdOfFib(const UuidMsg& fibId, uint32_t& gnrId) const;

  // (IPv4 addresses changed, IPv6 addresses changed) against the state
  // last sent: a recorded address the port lacks now is a change, one added
  // beside all recorded ones is not. Both false for a port never sent.
  std::pair<bool, bool> GetRouterPortAddressChange(const talvor::ozn::velkdb::LogRouterPortConfigMsg& port) const;

 private:
  void AppendAll(RecordBatch& batch, const std::vector<uint8_t*>& records);
  // The kernel id and prefix of a fib the L3 table holds; false (logged
  // with `what`, "add" or "del") when either is missing.
  bool FindFib(const talvor::ozn::velkdb::FibMsg& fib, const char* what, uint32_t& gnrId,
               talvor::ozn::velkdb::IpPrefixMsg& prefix) const;

  const std::string appName_;
  const StateCacheL3Table& l3Table_;
  GnrFibHost& host_;
};

}  // namespace CfgAgent
