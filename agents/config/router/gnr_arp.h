// ARP table configurations of router ports sent to the module as Arp Table
// Update records: whole configurations added or deleted by a store batch,
// entries added to or removed from configurations whose router port did
// not change, and all configurations of a router port that is sent again.
// Nothing is remembered between calls: a configuration that could not be
// sent (port or router unknown, port down) goes out with its port's next
// sending or the next full synchronisation.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "agents/config/router/gnr_msg.h"
#include "agents/config/router/l3_app.h"
#include "agents/config/statecache/l3_table.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"

namespace CfgAgent {

// What the ARP records need of the router app.
class GnrArpHost {
 public:
  virtual void AppendRecord(RecordBatch& batch, uint8_t* record) = 0;

 protected:
  ~GnrArpHost() = default;
};

class GnrArpTables {
 public:
  GnrArpTables(const std::string& appName, const StateCacheL3Table& l3Table, GnrArpHost& host)
      : appName_(appName), l3Table_(l3Table), host_(host) {}

  // Sends and takes out of `tables` every configuration that names its
  // router port (add false: a delete); the rest are entry changes.
  void ProcessArpTableConfigUpdate(ArpTableMap& tables, bool add, RecordBatch& batch);
  // What the whole-configuration steps left: one update per configuration.
  void ProcessArpTableEntryUpdate(ArpTableMap& added, ArpTableMap& deleted, RecordBatch& batch);
  bool GetGnrIdOfArpTable(const UuidMsg& configId, uint32_t& gnrId) const;
  // Every configuration of an administratively up port, as added.
  void SendArpTablesOfRouterPort(uint32_t gnrId, const talvor::ozn::velkdb::LogRouterPortConfigMsg& port,
                                 RecordBatch& batch);
  void FullSyncArp(uint32_t gnrId, const std::list<talvor::ozn::velkdb::LogRouterPortConfigMsg>& ports,
                   RecordBatch& batch);

 private:
  // The texts of one side of the entry update.
  struct EntrySide;
  void ProcessWholeConfig(const talvor::ozn::velkdb::ArpTableConfigMsg& config, bool add, RecordBatch& batch);
  // The router id and port of a configuration whose entries changed;
  // false (logged) when either is unknown.
  bool LocateEntries(const UuidMsg& configId, const EntrySide& side, uint32_t& gnrId, UuidMsg& portId) const;
  void SendEntries(uint32_t gnrId, const UuidMsg& portId, const UuidMsg& configId,
                   const talvor::ozn::velkdb::ArpTableConfigMsg& added,
                   const talvor::ozn::velkdb::ArpTableConfigMsg& deleted, const EntrySide& side, RecordBatch& batch);
  void Append(std::vector<uint8_t*> records, RecordBatch& batch);

  const std::string appName_;
  const StateCacheL3Table& l3Table_;
  GnrArpHost& host_;
};

}  // namespace CfgAgent
