// Router-port changes of one store batch turned into LIF adds and deletes.
// A port's admin state decides whether its LIF exists at all: the state
// last recorded tells a flip (up to down loses the LIF, down to up gets
// it back). A changed link type re-adds the LIF; a changed link type or
// address set re-sends the port's ARP table configurations and, once all
// ports are done, the fibs of its router.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <utility>

#include "agents/config/router/gnr_msg.h"
#include "agents/config/router/gnr_port.h"
#include "agents/config/statecache/config_table.h"
#include "agents/config/statecache/l3_table.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"

namespace CfgAgent {

// Fib families to re-send for a router.
enum GnrFibFamily : uint32_t { GNR_FIB_IPV4 = 1, GNR_FIB_IPV6 = 2, GNR_FIB_BOTH = 3 };

// What router-port changes need of the router app beyond the LIF records.
class GnrPortChangeHost {
 public:
  // The state of a port as last recorded; a port never recorded has not
  // flipped and has not changed its link type.
  virtual bool IsAdminStateFlipped(const UuidMsg& portId, bool adminUp) = 0;
  virtual bool IsLinkTypeChanged(const UuidMsg& portId, int32_t linkType) = 0;
  // (IPv4 addresses changed, IPv6 addresses changed).
  virtual std::pair<bool, bool> GetRouterPortAddressChange(const talvor::ozn::velkdb::LogRouterPortConfigMsg& port) = 0;
  virtual void StoreRouterPortState(const talvor::ozn::velkdb::LogRouterPortConfigMsg& port) = 0;
  virtual bool ForgetRouterPortState(const UuidMsg& portId) = 0;

  virtual void SendArpTablesOfRouterPort(uint32_t gnrId, const talvor::ozn::velkdb::LogRouterPortConfigMsg& port,
                                         RecordBatch& batch) = 0;
  virtual void AddFibsOfRouter(const UuidMsg& routerId, uint32_t gnrId, uint32_t families, RecordBatch& batch) = 0;
  virtual void FullSyncArp(uint32_t gnrId, const std::list<talvor::ozn::velkdb::LogRouterPortConfigMsg>& ports,
                           RecordBatch& batch) = 0;
  virtual void FullSyncDad(uint32_t gnrId, RecordBatch& batch) = 0;
  virtual void FullSyncMulticastConfig(const UuidMsg& routerId, uint32_t gnrId, RecordBatch& batch) = 0;

  virtual void SendToDataplane(uint8_t* message) = 0;
  virtual void FlushRecords(RecordBatch& batch) = 0;

 protected:
  ~GnrPortChangeHost() = default;
};

class GnrPortChanges {
 public:
  GnrPortChanges(const std::string& appName, const StateCacheL3Table& l3Table,
                 const StateCacheConfigTable& configTable, GnrPorts& ports, GnrPortChangeHost& host)
      : appName_(appName), l3Table_(l3Table), configTable_(configTable), ports_(ports), host_(host) {}

  // One batch's deletes (add false) or adds and updates, in list order.
  void UpdateRouterPorts(const std::list<talvor::ozn::velkdb::LogRouterPortConfigMsg>& ports, bool add,
                         RecordBatch& batch);
  // Every port of the router again, with its ARP, DAD and multicast state,
  // between a soft flush of its LIFs and an empty LIF UPDATE.
  void FullSyncRouterPorts(const UuidMsg& routerId, uint32_t gnrId);

 private:
  // Serialized router id to the fib families it needs again.
  using FibMarks = std::map<std::string, uint32_t>;

  void Delete(const talvor::ozn::velkdb::LogRouterPortConfigMsg& port, RecordBatch& batch);
  void Add(const talvor::ozn::velkdb::LogRouterPortConfigMsg& port, RecordBatch& batch, FibMarks& fibs);
  // The LIF delete, after the check that a switch port still links the
  // router port; false (logged) when none does.
  bool DeleteLif(const talvor::ozn::velkdb::LogRouterPortConfigMsg& port, RecordBatch& batch);
  void SendArp(const talvor::ozn::velkdb::LogRouterPortConfigMsg& port, RecordBatch& batch);
  void SendFibs(const FibMarks& fibs, RecordBatch& batch);

  const std::string appName_;
  const StateCacheL3Table& l3Table_;
  const StateCacheConfigTable& configTable_;
  GnrPorts& ports_;
  GnrPortChangeHost& host_;
};

}  // namespace CfgAgent
