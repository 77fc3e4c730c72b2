// Router ports as the module's logical interfaces (LIFs): one LIF UPDATE
// record per add or delete, appended to the caller's record batch. An add
// gathers what the module forwards with from the port's router, the
// logical switch its switch port links it to, that switch's segment and
// replication, and this node's host switch carrying the switch's
// transport zone. A port whose host switch is not known yet waits in the
// pending set until the switch side changes.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "agents/config/router/gnr_msg.h"
#include "agents/config/router/gnr_port_msg.h"
#include "agents/config/statecache/config_table.h"
#include "agents/config/statecache/l3_table.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"

namespace CfgAgent {

// What the LIF records need of the router app.
class GnrPortHost {
 public:
  virtual void AppendRecord(RecordBatch& batch, uint8_t* record) = 0;
  virtual bool ReferenceNdraProfile(const UuidMsg& profileId, const UuidMsg& portId) = 0;
  virtual void UnreferenceNdraProfile(const UuidMsg& portId) = 0;
  // Appends the records of prefix lists the port uses for the first time.
  virtual void ReferencePrefixLists(const talvor::ozn::velkdb::LogRouterPortConfigMsg& port, RecordBatch& batch) = 0;
  virtual void UnreferencePrefixLists(const talvor::ozn::velkdb::LogRouterPortConfigMsg& port) = 0;
  // Serialized prefix-list id to index, for the lists the port uses.
  virtual void GetPrefixListIndexes(const talvor::ozn::velkdb::LogRouterPortConfigMsg& port,
                                    std::map<std::string, uint32_t>& indexes) = 0;

 protected:
  ~GnrPortHost() = default;
};

class GnrPorts {
 public:
  // `pending`: the app's serialized ids of ports waiting for a host switch.
  GnrPorts(const std::string& appName, const StateCacheL3Table& l3Table, const StateCacheConfigTable& configTable,
           std::set<std::string>& pending, GnrPortHost& host)
      : appName_(appName), l3Table_(l3Table), configTable_(configTable), pending_(pending), host_(host) {}

  // Appends at most one LIF record (after the records of prefix lists it
  // references first); every failure is logged, nothing is returned.
  void UpdateRouterPort(const talvor::ozn::velkdb::LogRouterPortConfigMsg& port, bool add, RecordBatch& batch);

  bool GetSwitchOfRouterPort(const UuidMsg& portId, UuidMsg& switchId) const;
  bool GetHostSwitchOfSwitch(const UuidMsg& switchId, std::string& name) const;

 private:
  // The switch's lifId, lifType and replication code; false (logged) when
  // it lacks what the module needs.
  bool ResolveSegment(const UuidMsg& switchId, const std::string& portText, GnrLifFacts& facts) const;
  bool ResolveOverlay(const UuidMsg& switchId, const std::string& portText, GnrLifFacts& facts) const;
  // The profile of the port, else of its router; false without one.
  bool FindNdraProfile(const talvor::ozn::velkdb::LogRouterPortConfigMsg& port,
                       talvor::ozn::velkdb::NdraProfileConfigMsg& profile) const;
  void Add(const talvor::ozn::velkdb::LogRouterPortConfigMsg& port, uint32_t gnrId, RecordBatch& batch);
  void Delete(const talvor::ozn::velkdb::LogRouterPortConfigMsg& port, uint32_t gnrId, RecordBatch& batch);

  const std::string appName_;
  const StateCacheL3Table& l3Table_;
  const StateCacheConfigTable& configTable_;
  std::set<std::string>& pending_;
  GnrPortHost& host_;
};

// lifType of a transport binding and the module's code of a replication
// mode; a value they do not know is logged and gives 0.
uint8_t GnrLifTypeOf(int32_t transportBinding);
uint32_t GnrReplicationCodeOf(int32_t replicationMode);

}  // namespace CfgAgent
