// What the router app's dispatch and synchronisation tests share: store
// objects, rows as the L3 table hands them on, and handlers that note each
// call with what it was given.
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/config/router/l3_app.h"

namespace CfgAgent::testing {

namespace v3 = talvor::ozn::velkdb;

// The halves differ by 0x1000, so mixing up left and right would be noticed, and Uuid(0) is not an
// all-zero id. Num relies on the right half being the bare number.
inline UuidMsg Uuid(uint64_t n) {
  UuidMsg id;
  id.set_left(0x1000 + n);
  id.set_right(n);
  return id;
}
// Rows carry the serialized id as their key, and the app's reference maps are keyed in the same
// form.
inline std::string Key(uint64_t n) { return Uuid(n).SerializeAsString(); }
// The number a fixture id was made from.
inline uint64_t Num(const UuidMsg& id) { return id.right(); }

// Without a gnrId the field stays unset, which is different from being 0. A dadProfile of 0 means
// no profile, so tests cannot use 0 as a profile number.
inline v3::LogRouterConfigMsg Router(uint64_t n, std::optional<uint32_t> gnrId, uint64_t dadProfile = 0) {
  v3::LogRouterConfigMsg r;
  *r.mutable_id() = Uuid(n);
  if (gnrId) r.set_gnr_id(*gnrId);
  if (dadProfile) *r.mutable_dad_profile_id() = Uuid(dadProfile);
  return r;
}
// Admin state, attachment and subnets stay unset for tests to fill in; an ndraProfile of 0 leaves
// the port without a profile.
inline v3::LogRouterPortConfigMsg Port(uint64_t n, uint64_t router, uint64_t ndraProfile = 0) {
  v3::LogRouterPortConfigMsg p;
  *p.mutable_id() = Uuid(n);
  *p.mutable_log_router_id() = Uuid(router);
  if (ndraProfile) *p.mutable_ndra_profile_id() = Uuid(ndraProfile);
  return p;
}

// A row of a whole object.
template <class Msg>
VelkDBUpdateMsg Row(uint32_t type, uint64_t n, uint32_t operation, const Msg& value) {
  // INVALID_PROPERTY tells that the value is the complete object and not one of its properties.
  return VelkDBUpdateMsg(type, Key(n), operation, INVALID_PROPERTY, value.SerializeAsString());
}
// The value holds the bytes of one property only, so several such rows with the same n are needed
// to describe one fib or ARP table.
inline VelkDBUpdateMsg PropertyRow(uint32_t type, uint64_t n, uint32_t operation, uint32_t property,
                                   const std::string& value) {
  return VelkDBUpdateMsg(type, Key(n), operation, property, value);
}
// The id is fixed at 900, so in the table a later barrier takes the place of an earlier one and
// just the version tells them apart.
inline VelkDBUpdateMsg BarrierRow(uint64_t version) {
  v3::BarrierMsg b;
  *b.mutable_id() = Uuid(900);
  b.set_desired_state_version(version);
  return Row(BARRIER, 900, OPERATION_UPDATE, b);
}

// Keeps the order of the list, so comparisons also check the order in which objects were gathered.
template <class List>
std::string Ids(const List& objects) {
  std::string out;
  for (const auto& o : objects) out += (out.empty() ? "" : ",") + std::to_string(Num(o.id()));
  return out;
}
// Takes the id from inside the object and not from the map key, so an object gathered from
// property rows must have had its id filled in; an unset one would show as 0.
template <class Map>
std::string MapIds(const Map& objects) {
  std::string out;
  for (const auto& [key, o] : objects) out += (out.empty() ? "" : ",") + std::to_string(Num(o.id()));
  return out;
}

// Notes every call that was given something, as "Name(what)"; the whole
// fibs and ARP tables are taken out of their maps, as the real ones do,
// so the next-hop and entry steps see only what is left: the objects
// without a router id or a router port.
class RecordingHandlers : public L3Handlers {
 public:
  // Returns a copy made under the lock, so the caller can compare it without holding the lock.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

  // An empty list is not noted, which lets expectations leave out steps that had nothing to do.
  void UpdateLogicalRouters(const std::list<v3::LogRouterConfigMsg>& routers, bool add) override {
    if (!routers.empty()) Note(std::string("Routers") + (add ? "+" : "-") + "(" + Ids(routers) + ")");
  }
  // Noted even for an empty list, because a full synchronisation with no routers is still a call
  // that matters.
  void FullSyncLogicalRouters(const std::list<v3::LogRouterConfigMsg>& routers) override {
    Note("FullSyncRouters(" + Ids(routers) + ")");
  }
  void UpdateRouterPorts(const std::list<v3::LogRouterPortConfigMsg>& ports, bool add, RecordBatch&) override {
    if (!ports.empty()) Note(std::string("Ports") + (add ? "+" : "-") + "(" + Ids(ports) + ")");
  }
  void FullSyncRouterPorts(const UuidMsg& router, uint32_t gnrId) override {
    Note("FullSyncPorts(" + std::to_string(Num(router)) + "/" + std::to_string(gnrId) + ")");
  }
  // The list is left as it was, so the calls that follow show just the ports that came with the
  // rows.
  void CollectRouterPortsForNdraProfile(const UuidMsg& router, std::list<v3::LogRouterPortConfigMsg>&) override {
    Note("NdraOfRouter(" + std::to_string(Num(router)) + ")");
  }
  // A fib counts as whole once it has a router id. It is noted with its number of next hops, such
  // as 7:2 for fib 7 with two.
  void ProcessFibUpdate(FibMap& fibs, bool add, RecordBatch&) override {
    TakeWhole(fibs, add ? "Fibs+" : "Fibs-", [](const v3::FibMsg& f) { return f.has_router_id(); },
              [](const v3::FibMsg& f) { return std::to_string(f.nh_size()); });
  }
  // The slash separates the sides: 8/10 means 8 added and 10 deleted. With an empty add side the
  // text starts with the slash, as in /14 for ARP entries.
  void ProcessFibNextHopUpdate(FibMap& added, FibMap& deleted, RecordBatch&) override {
    if (!added.empty() || !deleted.empty()) Note("FibNextHops(" + MapIds(added) + "/" + MapIds(deleted) + ")");
  }
  void FullSyncFib(const UuidMsg& router, uint32_t gnrId) override {
    Note("FullSyncFib(" + std::to_string(Num(router)) + "/" + std::to_string(gnrId) + ")");
  }
  void ProcessArpTableConfigUpdate(ArpTableMap& tables, bool add, RecordBatch&) override {
    TakeWhole(tables, add ? "ArpTables+" : "ArpTables-",
              [](const v3::ArpTableConfigMsg& t) { return t.has_log_router_port_id(); },
              [](const v3::ArpTableConfigMsg& t) { return std::to_string(t.entry_size()); });
  }
  void ProcessArpTableEntryUpdate(ArpTableMap& added, ArpTableMap& deleted, RecordBatch&) override {
    if (!added.empty() || !deleted.empty()) Note("ArpEntries(" + MapIds(added) + "/" + MapIds(deleted) + ")");
  }
  void ProcessPrefixListUpdate(const std::list<v3::PrefixListMsg>& lists, bool add, RecordBatch&) override {
    if (!lists.empty()) Note(std::string("PrefixLists") + (add ? "+" : "-") + "(" + Ids(lists) + ")");
  }
  void FullSyncPrefixList() override { Note("FullSyncPrefixLists"); }
  void ProcessGlobalConfig(const v3::GlobalConfigMsg&, bool add, RecordBatch&) override {
    Note(std::string("Global(") + (add ? "add" : "delete") + ")");
  }
  // Unlike most of the others, this notes a call with no changes too, so a batch without multicast
  // rows passes its test only if the app makes no call.
  void ProcessMutlicastConfigUpdate(const MulticastChanges& changes, RecordBatch&) override {
    std::string what;
    for (const auto& [config, add] : changes) what += std::to_string(Num(config.id())) + (add ? "+" : "-");
    Note("Multicast(" + what + ")");
  }
  // There is no check for an empty list here or in the delete below, so a needless call would show
  // up as empty brackets.
  void ProcessFibDadStateUpdate(const std::list<v3::LogRouterPortFibDadStateMsg>& states, RecordBatch&,
                                bool fullSync) override {
    Note("DadStates+(" + Ids(states) + (fullSync ? ", full" : "") + ")");
  }
  void ProcessFibDadStateDelete(const std::list<v3::LogRouterPortFibDadStateMsg>& states) override {
    Note("DadStates-(" + Ids(states) + ")");
  }
  // The version is read as a C string, so the report must be long enough and terminated after it.
  void UpdateDadStateCache(const UuidMsg& port, uint32_t op, const uint8_t* report) override {
    // The report's body: the LIF name first, the version 81 bytes on.
    Note("DadReport(" + std::to_string(Num(port)) + "/" + std::to_string(op) + "/" +
         std::string(reinterpret_cast<const char*>(report) + 81) + ")");
  }
  // Fills in the port id alone and leaves the list of states as it was.
  void GNRDadStatusUpdateTLV2PB(const UuidMsg& port, v3::LogRouterPortDadStateMsg& out) override {
    *out.mutable_id() = port;
  }

 protected:
  // Takes the lock itself, and std::mutex must not be locked twice by one thread, so no caller may
  // hold it already.
  void Note(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  // Moves the objects that satisfy whole out of the map and notes them in a single call; the
  // others stay in place for the handler that runs later.
  template <class Map, class Whole, class Count>
  void TakeWhole(Map& objects, const char* name, Whole whole, Count count) {
    std::string what;
    for (auto it = objects.begin(); it != objects.end();) {
      if (!whole(it->second)) {
        ++it;
        continue;
      }
      what += (what.empty() ? "" : ",") + std::to_string(Num(it->second.id())) + ":" + count(it->second);
      // Erasing invalidates the iterator, so the loop goes on from the one that erase returns and
      // advances by itself only past objects it keeps.
      it = objects.erase(it);
    }
    // A map that held only partial objects is not noted here, since it belongs to the later step.
    if (!what.empty()) Note(std::string(name) + "(" + what + ")");
  }

  // Guards calls_, so that handlers may be called from one thread while a test reads from another.
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace CfgAgent::testing
