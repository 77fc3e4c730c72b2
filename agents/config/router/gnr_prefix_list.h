// Prefix lists of routing policies: a list reaches the router module only
// while some router port names it, so each list's references are counted
// over the ports as last added. Its record goes out on the first reference
// and on every store update while referenced; nothing ever removes a list
// from the module.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "agents/config/router/gnr_msg.h"
#include "agents/config/statecache/l3_table.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"

namespace CfgAgent {

// What the prefix lists need of the router app.
class GnrPrefixListHost {
 public:
  virtual void AppendRecord(RecordBatch& batch, uint8_t* record) = 0;

 protected:
  ~GnrPrefixListHost() = default;
};

// Serialized prefix-list id to the number of (list, next hop) pairs naming it.
using PrefixListRefMap = std::map<std::string, int32_t>;
// Serialized router-port id to the lists its last add counted, repeats kept.
using RouterPortPrefixListMap = std::map<std::string, std::list<std::string>>;

class GnrPrefixLists {
 public:
  // The maps are the app's: its full sync empties the ports' one.
  GnrPrefixLists(const std::string& appName, const StateCacheL3Table& l3Table, PrefixListRefMap& refs,
                 RouterPortPrefixListMap& portLists, GnrPrefixListHost& host)
      : appName_(appName), l3Table_(l3Table), refs_(refs), portLists_(portLists), host_(host) {}

  // Store deletes (add false) or adds and updates, in list order.
  void ProcessPrefixListUpdate(const std::list<talvor::ozn::velkdb::PrefixListMsg>& lists, bool add,
                               RecordBatch& batch);
  // New references are counted before the port's old ones are released.
  void ReferencePrefixLists(const talvor::ozn::velkdb::LogRouterPortConfigMsg& port, RecordBatch& batch);
  void UnreferencePrefixLists(const talvor::ozn::velkdb::LogRouterPortConfigMsg& port);
  void GetPrefixListIndexes(const talvor::ozn::velkdb::LogRouterPortConfigMsg& port,
                            std::map<std::string, uint32_t>& indexes) const;
  // Every list of the L3 table at count 0; the ports' syncs count again.
  void FullSyncPrefixList();

 private:
  // Appends the list's record, or logs why it cannot be built.
  void Send(const talvor::ozn::velkdb::PrefixListMsg& list, RecordBatch& batch);

  const std::string appName_;
  const StateCacheL3Table& l3Table_;
  PrefixListRefMap& refs_;
  RouterPortPrefixListMap& portLists_;
  GnrPrefixListHost& host_;
};

}  // namespace CfgAgent
