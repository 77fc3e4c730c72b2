// Switch-side changes that reach router ports through the config table: a
// switch port linked to or unlinked from a router port, a switch's new
// replication mode, and this node's transport switches (which may give
// waiting ports their host switch). Each batch of rows deletes and adds the
// LIFs it affects, then re-sends the fibs of the routers and the ARP table
// configurations of the ports that became attached, in one record batch.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "agents/config/router/gnr_msg.h"
#include "agents/config/router/gnr_port.h"
#include "agents/config/statecache/config_table.h"
#include "agents/config/statecache/l3_table.h"
#include "agents/config/statecache/types.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"

namespace CfgAgent {

// What the switch side needs of the router app beyond the LIF records.
class GnrSwitchSideHost {
 public:
  virtual void AddFibsOfRouter(const UuidMsg& routerId, uint32_t gnrId, uint32_t families, RecordBatch& batch) = 0;
  virtual void SendArpTablesOfRouterPort(uint32_t gnrId, const talvor::ozn::velkdb::LogRouterPortConfigMsg& port,
                                         RecordBatch& batch) = 0;
  virtual void FlushRecords(RecordBatch& batch) = 0;

 protected:
  ~GnrSwitchSideHost() = default;
};

class GnrSwitchSide {
 public:
  // `lspRouterPorts`: the app's serialized switch-port id to the router
  // port it links; `pending`: its ports waiting for a host switch.
  GnrSwitchSide(const std::string& appName, const StateCacheL3Table& l3Table,
                const StateCacheConfigTable& configTable, GnrPorts& ports,
                std::map<std::string, std::string>& lspRouterPorts, std::set<std::string>& pending,
                GnrSwitchSideHost& host)
      : appName_(appName),
        l3Table_(l3Table),
        configTable_(configTable),
        ports_(ports),
        lspRouterPorts_(lspRouterPorts),
        pending_(pending),
        host_(host) {}

  // One batch of desired-state rows of the observed types.
  void UpdateDesiredState(const UpdateList& rows);

 private:
  // Serialized ids, walked in their order.
  struct Work {
    std::set<std::string> deletes, adds, routers, arps;
    bool replay = false;
  };

  void CollectReplicationMode(const VelkDBUpdateMsg& row, Work& work);
  void CollectAttachment(const VelkDBUpdateMsg& row, Work& work);
  void Replay(Work& work);
  // The LIF add or delete of each port that is found and up.
  void UpdatePorts(const std::set<std::string>& ids, bool add, RecordBatch& batch);
  void SendFibs(const std::set<std::string>& routers, RecordBatch& batch);
  void SendArps(const std::set<std::string>& ids, RecordBatch& batch);

  const std::string appName_;
  const StateCacheL3Table& l3Table_;
  const StateCacheConfigTable& configTable_;
  GnrPorts& ports_;
  std::map<std::string, std::string>& lspRouterPorts_;
  std::set<std::string>& pending_;
  GnrSwitchSideHost& host_;
};

}  // namespace CfgAgent
