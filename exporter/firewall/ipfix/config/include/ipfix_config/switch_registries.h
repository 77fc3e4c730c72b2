// The logical switches and the VIF-attached logical switch ports of the
// store, kept so that profiles and containers naming them can be resolved to
// VIF ids.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ipfix_config/uuid_key.h"
#include "lumofw/locks.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace ozn::exporter::fw {

// Logical switch uuids in the order they came, each once.
class LogicalSwitchTable {
 public:
  bool AddOrUpdate(const talvor::ozn::velkdb::LogSwitchConfigMsg& msg);
  int Remove(const talvor::ozn::velkdb::LogSwitchConfigMsg& msg);
  std::vector<UuidKey> Snapshot();

 private:
  Locks::Mutex mutex_;
  std::vector<UuidKey> switches_;
};

struct LogicalSwitchPortEntry {
  std::string vif;
  UuidKey logicalSwitch{};
};

// Port uuid -> its independent VIF and its logical switch.
class LogicalSwitchPortTable {
 public:
  using Map = std::map<UuidKey, LogicalSwitchPortEntry>;

  bool AddOrUpdate(const talvor::ozn::velkdb::LogSwitchPortConfigMsg& msg);
  bool Remove(const talvor::ozn::velkdb::LogSwitchPortConfigMsg& msg);
  bool GetVif(const UuidKey& port, std::string& vif);
  bool GetVifsOfSwitch(const UuidKey& logicalSwitch, std::vector<std::string>& vifs);
  Map Snapshot();

 private:
  Locks::Mutex mutex_;
  Map ports_;
};

}  // namespace ozn::exporter::fw
