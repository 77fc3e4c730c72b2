// The router app ("gnrb" in the agent's application list): realizes the
// store's logical routers in the router module over the module's channel
// ("hxklink.path"), one kernel socket link. It observes the L3 table and
// the switch, switch-port and transport-node types of the config table,
// packs the records of one notification into UPDATE messages of at most
// 4095 bytes, and acknowledges the store's barriers.
//
// Concurrency: the members have no lock of their own; the process-wide
// mutex serializes their users. The tables hold it while they notify; the
// link-status handler takes it (after the link's lock, the link's order).
// SendToDataplane only queues on the link, whose loop writes.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "agents/config/router/bridge_app.h"
#include "agents/config/router/gnr_msg.h"
#include "agents/config/runtime/dataplane_link.h"
#include "agents/config/statecache/state_cache.h"
#include "agents/config/store/velkdb_client.h"
#include "common/core/ref_counted.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_realization.pb.h"

namespace CfgAgent {

// What the bridge application sends through the router app.
class IL3App {
 public:
  // Takes the complete message; the link owns it from then on.
  virtual void SendToDataplane(uint8_t* message) = 0;
  virtual void SendBarrier(uint64_t version) = 0;
  virtual ~IL3App() = default;
};

// (prefix length, address), ordered by address, then prefix length.
template <class Address>
struct ByAddressThenPrefix {
  bool operator()(const std::pair<uint32_t, Address>& a, const std::pair<uint32_t, Address>& b) const {
    return std::tie(a.second, a.first) < std::tie(b.second, b.first);
  }
};

// The last state sent for a router port.
struct RouterPortState {
  uint32_t adminUp = 0;
  int32_t linkType = 0;
  std::set<std::pair<uint32_t, uint32_t>, ByAddressThenPrefix<uint32_t>> ipv4Subnets;
  std::set<std::pair<uint32_t, std::string>, ByAddressThenPrefix<std::string>> ipv6Subnets;  // address bytes
};

using FibMap = std::map<std::string, talvor::ozn::velkdb::FibMsg>;
using ArpTableMap = std::map<std::string, talvor::ozn::velkdb::ArpTableConfigMsg>;
// The module's DAD reports: serialized router port id to version text to
// the reported status and IPv6 address.
using DadStateCache = std::map<std::string, std::map<std::string, talvor::ozn::velkdb::DadStateMsg>>;
// A multicast configuration and whether it was added (else removed).
using MulticastChanges = std::list<std::pair<talvor::ozn::velkdb::MulticastConfigMsg, bool>>;
// Kernel router id to the router's last multicast change and whether it
// was an add.
using MulticastConfigCache = std::map<uint32_t, std::pair<talvor::ozn::velkdb::MulticastConfigMsg, bool>>;

// The handlers of the object kinds, which the dispatcher and the full
// synchronisations run in their order. Each does nothing until its kind is
// realized; an implementation overrides what it realizes. All run under the
// agent lock. Maps keyed by serialized object ids; `add` false is a delete.
class L3Handlers {
 public:
  virtual ~L3Handlers() = default;

  // Router instances: one message each, sent at once.
  virtual void UpdateLogicalRouters(const std::list<talvor::ozn::velkdb::LogRouterConfigMsg>& /*routers*/,
                                    bool /*add*/) {}
  // Both full-sync markers with every router added between them.
  virtual void FullSyncLogicalRouters(const std::list<talvor::ozn::velkdb::LogRouterConfigMsg>& /*routers*/) {}

  virtual void UpdateRouterPorts(const std::list<talvor::ozn::velkdb::LogRouterPortConfigMsg>& /*ports*/,
                                 bool /*add*/, RecordBatch& /*batch*/) {}
  // One router's ports, with their ARP tables, DAD states and multicast.
  virtual void FullSyncRouterPorts(const UuidMsg& /*routerId*/, uint32_t /*gnrId*/) {}
  // Appends the router's ports whose NDRA profile binding changed.
  virtual void CollectRouterPortsForNdraProfile(const UuidMsg& /*routerId*/,
                                                std::list<talvor::ozn::velkdb::LogRouterPortConfigMsg>& /*ports*/) {}

  // Takes the whole fibs out of the map; the rest are next-hop changes.
  virtual void ProcessFibUpdate(FibMap& /*fibs*/, bool /*add*/, RecordBatch& /*batch*/) {}
  virtual void ProcessFibNextHopUpdate(FibMap& /*added*/, FibMap& /*deleted*/, RecordBatch& /*batch*/) {}
  virtual void FullSyncFib(const UuidMsg& /*routerId*/, uint32_t /*gnrId*/) {}

  // Takes the whole tables out of the map; the rest are entry changes.
  virtual void ProcessArpTableConfigUpdate(ArpTableMap& /*tables*/, bool /*add*/, RecordBatch& /*batch*/) {}
  virtual void ProcessArpTableEntryUpdate(ArpTableMap& /*added*/, ArpTableMap& /*deleted*/, RecordBatch& /*batch*/) {}

  virtual void ProcessPrefixListUpdate(const std::list<talvor::ozn::velkdb::PrefixListMsg>& /*lists*/, bool /*add*/,
                                       RecordBatch& /*batch*/) {}
  // Rebuilds the prefix lists' reference counts from the L3 table.
  virtual void FullSyncPrefixList() {}

  // Switch-side rows of the config table: switch ports linked to router
  // ports, replication modes, this node's transport switches.
  virtual void UpdateDesiredState(const UpdateList& /*rows*/) {}

  virtual void ProcessGlobalConfig(const talvor::ozn::velkdb::GlobalConfigMsg& /*config*/, bool /*add*/,
                                   RecordBatch& /*batch*/) {}
  virtual void ProcessMutlicastConfigUpdate(const MulticastChanges& /*changes*/, RecordBatch& /*batch*/) {}

  virtual void ProcessFibDadStateUpdate(const std::list<talvor::ozn::velkdb::LogRouterPortFibDadStateMsg>& /*states*/,
                                        RecordBatch& /*batch*/, bool /*fullSync*/) {}
  virtual void ProcessFibDadStateDelete(
      const std::list<talvor::ozn::velkdb::LogRouterPortFibDadStateMsg>& /*states*/) {}
  // Records (op 1) a DAD Status Report of the module for the port:
  // `report` is the record's body from the LIF name on, 145 bytes.
  virtual void UpdateDadStateCache(const UuidMsg& /*portId*/, uint32_t /*op*/, const uint8_t* /*report*/) {}
  // The port's DAD states as recorded; `out` untouched for a port without.
  virtual void GNRDadStatusUpdateTLV2PB(const UuidMsg& /*portId*/,
                                        talvor::ozn::velkdb::LogRouterPortDadStateMsg& /*out*/) {}
};

// What one L3 table notification changed, sorted by kind; dropped after it.
struct L3Changes {
  std::list<talvor::ozn::velkdb::LogRouterConfigMsg> routersAdded, routersDeleted;
  std::list<talvor::ozn::velkdb::LogRouterPortConfigMsg> portsAdded, portsDeleted;
  FibMap fibsAdded, fibsDeleted;
  ArpTableMap arpTablesAdded, arpTablesDeleted;
  std::list<talvor::ozn::velkdb::PrefixListMsg> prefixListsAdded, prefixListsDeleted;
  MulticastChanges multicastChanges;
  std::list<talvor::ozn::velkdb::LogRouterPortFibDadStateMsg> dadStatesAdded, dadStatesDeleted;
  std::list<talvor::ozn::velkdb::BarrierMsg> barriers;
  bool globalAdded = false;
  bool globalDeleted = false;
};

class L3App : public ozn::RefCounted<L3App, ozn::IRefCountable>,
              public SCConfigTableObserver,
              public SCL3TableObserver,
              public IL3App {
 public:
  static constexpr unsigned int LINK_BUFFER_SIZE = 4096;
  // Config-table types observed: switches, switch ports, transport nodes.
  static constexpr uint32_t OBSERVED_CONFIG_TYPES[] = {1, 2, 5};

  // `appConfig`: the entry's "config" subtree; when it has any child it
  // must hold "hxklink.path" (the property tree's error otherwise).
  L3App(const boost::property_tree::ptree& appConfig, StateCache* stateCache, VelkdbClient* velkdbClient);
  ~L3App() override;

  void Start();
  void Stop();

  // L3 table notification.
  void OnDesiredStateUpdate(const UpdateList& rows, bool fullSync) override;
  // Config table notifications.
  void ProcessConfigDesiredStateUpdate(const UpdateList& rows, bool fullSync) override;
  void ProcessConfigRuntimeStateUpdate(const UpdateList&, bool) override {}

  void SendToDataplane(uint8_t* message) override;
  void SendBarrier(uint64_t version) override;
  // Acknowledges the last barrier of one store batch, when it has a version.
  void ProcessBarriers(const std::list<talvor::ozn::velkdb::BarrierMsg>& barriers);

  // Sends what the batch holds once the next record would take the UPDATE
  // past 4095 bytes, then takes the record.
  void AppendRecord(RecordBatch& batch, uint8_t* record);
  // One UPDATE of the batch's records; the batch is left empty.
  void FlushRecords(RecordBatch& batch);
  // Flushes a batch that holds records.
  void FinishRecords(RecordBatch& batch);
  void SendFullSyncEnd();

  // Its own link up again after the first synchronisation: a full one.
  void OnLinkStatusChange(DataplaneLink* link, DataplaneLink::LinkStatus status);
  // Messages from the module.
  void DataplanePktHandler(const unsigned char* message, int length);

  // Replaces the kinds' handlers (the app starts with its own).
  void SetHandlers(std::unique_ptr<L3Handlers> handlers);
  L3Handlers& Handlers() { return *handlers; }
  // What the handlers read and write.
  StateCacheL3Table& L3Table() const { return *l3Table; }
  StateCacheConfigTable& ConfigTable() const { return *configTable; }
  VelkdbClient& Store() const { return *velkdbClient; }
  // Serialized ids of router ports waiting for a host switch.
  std::set<std::string>& PendingRouterPorts() { return pendingRouterPorts; }
  // Serialized switch-port id to the router port it links.
  std::map<std::string, std::string>& LspRouterPorts() { return lspRouterPortMap; }
  // Serialized prefix-list id to its reference count; serialized router-port
  // id to the prefix lists its last add counted.
  std::map<std::string, int32_t>& PrefixListRefs() { return prefixListRefMap; }
  std::map<std::string, std::list<std::string>>& RouterPortPrefixLists() { return lrpPrefixListMap; }
  DadStateCache& DadStates() { return dadStateCache; }
  MulticastConfigCache& MulticastConfigs() { return multicastConfigCache; }

  // One store batch's changes, handler by handler in their order.
  void ProcessL3TableUpdate(const UpdateList& rows);
  // Every router, its ports and routes, the global configuration, the end
  // marker and the table's barrier.
  void FullSyncWithKernel();
  void FullSyncBarrier();
  // The first record of an UPDATE from the module, `length` bytes received.
  void HandleKernelMessage(const uint8_t* message, size_t length);
  // One router's ports and routes, or everything for GNR_ALL_ROUTERS.
  void HandleKernelFullSyncRequest(uint32_t gnrId);

  // Router-port state last sent.
  void StoreRouterPortState(const talvor::ozn::velkdb::LogRouterPortConfigMsg& port);
  static void CollectRouterPortSubnets(const talvor::ozn::velkdb::LogRouterPortConfigMsg& port,
                                       RouterPortState& state);
  bool IsAdminStateFlipped(const UuidMsg& portId, bool adminUp) const;
  bool IsLinkTypeChanged(const UuidMsg& portId, int32_t linkType) const;
  bool ForgetRouterPortState(const UuidMsg& portId);
  // Null when the port has no recorded state.
  const RouterPortState* GetRouterPortState(const UuidMsg& portId) const;

  // NDRA profiles of router ports: true when the port's profile is new or
  // changed.
  bool ReferenceNdraProfile(const UuidMsg& profileId, const UuidMsg& portId);
  void UnreferenceNdraProfile(const UuidMsg& portId);
  void CollectPortsOfNdraProfile(const UuidMsg& profileId,
                                 std::list<talvor::ozn::velkdb::LogRouterPortConfigMsg>& ports) const;

  // DAD profiles of routers: a router stays listed under a profile it left
  // until it is deleted.
  void ReferenceDadProfile(const UuidMsg& profileId, const UuidMsg& routerId);
  void UnreferenceDadProfile(const UuidMsg& routerId);
  void CollectRoutersOfDadProfile(const UuidMsg& profileId,
                                  std::list<talvor::ozn::velkdb::LogRouterConfigMsg>& routers) const;

  static void CopyFibDadState(const talvor::ozn::velkdb::LogRouterPortFibDadStateMsg& from,
                              talvor::ozn::velkdb::LogRouterPortDadStateMsg& to);

  const std::string& name() const { return appName; }
  DataplaneLink* GetLink() const { return link.get(); }
  bool KernelSynced() const { return kernelSynced; }

 protected:
  // Every serialized id is the protobuf serialization of a UuidMsg.
  std::string appName;
  std::map<std::string, RouterPortState> lrpStateMap;
  std::map<std::string, std::string> lspRouterPortMap;
  std::set<std::string> pendingRouterPorts;
  DataplaneLinkPtr link;
  boost::intrusive_ptr<StateCacheConfigTable> configTable;
  boost::intrusive_ptr<StateCacheL3Table> l3Table;
  boost::intrusive_ptr<BridgeApp> bridgeApp;
  boost::intrusive_ptr<VelkdbClient> velkdbClient;
  std::map<std::string, std::map<std::string, std::string>> ndraProfileMembers;
  std::map<std::string, std::string> lrpNdraProfileMap;
  std::map<std::string, std::list<std::string>> dadProfileMembers;
  std::map<std::string, std::string> lrDadProfileMap;
  DadStateCache dadStateCache;
  MulticastConfigCache multicastConfigCache;
  std::map<std::string, int32_t> prefixListRefMap;
  std::map<std::string, std::list<std::string>> lrpPrefixListMap;
  bool kernelSynced = false;
  std::unique_ptr<L3Handlers> handlers;

 private:
  void SortL3Row(const VelkDBUpdateMsg& row, L3Changes& changes);
  void SortFibRow(const VelkDBUpdateMsg& row, L3Changes& changes);
  void SortArpTableRow(const VelkDBUpdateMsg& row, L3Changes& changes);
  void SortProfileRow(const VelkDBUpdateMsg& row, L3Changes& changes);
  void RunL3Handlers(L3Changes& changes);
  void HandleGlobalConfigChange(const L3Changes& changes, RecordBatch& batch);
  void HandleDadStatusReport(const uint8_t* record);
};

// The router app's link to its channel (its own file, so that a program
// without a kernel can bring its own).
DataplaneLinkPtr CreateL3KernelLink(const std::string& path, const DataplaneLink::PacketHandler& packets,
                                    const DataplaneLink::LinkStatusHandler& status, unsigned int bufferSize);

}  // namespace CfgAgent
