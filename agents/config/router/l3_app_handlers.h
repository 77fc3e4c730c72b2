// The router app's handlers: router instances, router ports, prefix lists,
// switch-side changes, global settings, ARP tables, DAD states, multicast
// and fibs, reaching the app for what they send, the router-port state it
// keeps and the profiles its ports and routers use.
#pragma once

#include <list>
#include <map>
#include <string>
#include <utility>

#include "agents/config/router/gnr_arp.h"
#include "agents/config/router/gnr_dad.h"
#include "agents/config/router/gnr_fib_changes.h"
#include "agents/config/router/gnr_instance.h"
#include "agents/config/router/gnr_multicast.h"
#include "agents/config/router/gnr_port.h"
#include "agents/config/router/gnr_port_changes.h"
#include "agents/config/router/gnr_prefix_list.h"
#include "agents/config/router/gnr_switch_side.h"
#include "agents/config/router/l3_app.h"

namespace CfgAgent {

// Joins the router app to the nine parts that handle its configuration. The app calls in through
// the public L3Handlers overrides, while the private overrides implement the host interfaces the
// parts are written against; private inheritance keeps outside code from using this object as a
// host. On a full sync the app calls for the routers first, then the prefix lists, then for one
// router after another the ports and the fibs, and last the global settings. The port state and
// profile maps stay in L3App, not here.
class L3AppHandlers : public L3Handlers,
                      private GnrInstanceHost,
                      private GnrPortHost,
                      private GnrPortChangeHost,
                      private GnrPrefixListHost,
                      private GnrSwitchSideHost,
                      private GnrArpHost,
                      private GnrDadHost,
                      private GnrMulticastHost,
                      private GnrFibHost {
 public:
  // `app` outlives the handlers: it owns them.
  explicit L3AppHandlers(L3App& app);

  void UpdateLogicalRouters(const std::list<talvor::ozn::velkdb::LogRouterConfigMsg>& routers, bool add) override;
  void FullSyncLogicalRouters(const std::list<talvor::ozn::velkdb::LogRouterConfigMsg>& routers) override;
  void UpdateRouterPorts(const std::list<talvor::ozn::velkdb::LogRouterPortConfigMsg>& ports, bool add,
                         RecordBatch& batch) override;
  // Takes no batch from the caller. The app calls it before FullSyncFib for the same router, both
  // in a full sync and when the module asks for one router.
  void FullSyncRouterPorts(const UuidMsg& routerId, uint32_t gnrId) override;
  void ProcessPrefixListUpdate(const std::list<talvor::ozn::velkdb::PrefixListMsg>& lists, bool add,
                               RecordBatch& batch) override;
  // In a full sync this runs before the ports' syncs, and the app then clears lrpPrefixListMap,
  // because those syncs reference the lists again.
  void FullSyncPrefixList() override;
  void UpdateDesiredState(const UpdateList& rows) override;
  // During a full sync the app calls this with add set, if the table has a global config, and
  // finishes the batch before the end marker goes out.
  void ProcessGlobalConfig(const talvor::ozn::velkdb::GlobalConfigMsg& config, bool add, RecordBatch& batch) override;
  void ProcessMutlicastConfigUpdate(const MulticastChanges& changes, RecordBatch& batch) override;
  void CollectRouterPortsForNdraProfile(const UuidMsg& routerId,
                                        std::list<talvor::ozn::velkdb::LogRouterPortConfigMsg>& ports) override;

  void ProcessArpTableConfigUpdate(ArpTableMap& tables, bool add, RecordBatch& batch) override;
  void ProcessArpTableEntryUpdate(ArpTableMap& added, ArpTableMap& deleted, RecordBatch& batch) override;

  void ProcessFibDadStateUpdate(const std::list<talvor::ozn::velkdb::LogRouterPortFibDadStateMsg>& states,
                                RecordBatch& batch, bool fullSync) override;
  void ProcessFibDadStateDelete(const std::list<talvor::ozn::velkdb::LogRouterPortFibDadStateMsg>& states) override;
  void UpdateDadStateCache(const UuidMsg& portId, uint32_t op, const uint8_t* report) override;
  void GNRDadStatusUpdateTLV2PB(const UuidMsg& portId, talvor::ozn::velkdb::LogRouterPortDadStateMsg& out) override;
  void ProcessFibUpdate(FibMap& fibs, bool add, RecordBatch& batch) override;
  void ProcessFibNextHopUpdate(FibMap& added, FibMap& deleted, RecordBatch& batch) override;
  void FullSyncFib(const UuidMsg& routerId, uint32_t gnrId) override;

 private:
  void SendToDataplane(uint8_t* message) override;
  void ReferenceDadProfile(const UuidMsg& profileId, const UuidMsg& routerId) override;
  // The app's method of this name takes the router out of the list of each profile it ever used,
  // not just the last one.
  void UnreferenceDadProfile(const UuidMsg& routerId) override;

  void AppendRecord(RecordBatch& batch, uint8_t* record) override;
  // The app's method returns false when the port already uses this profile and true when the
  // binding is new or moved from another profile.
  bool ReferenceNdraProfile(const UuidMsg& profileId, const UuidMsg& portId) override;
  void UnreferenceNdraProfile(const UuidMsg& portId) override;
  void ReferencePrefixLists(const talvor::ozn::velkdb::LogRouterPortConfigMsg& port, RecordBatch& batch) override;
  void UnreferencePrefixLists(const talvor::ozn::velkdb::LogRouterPortConfigMsg& port) override;
  void GetPrefixListIndexes(const talvor::ozn::velkdb::LogRouterPortConfigMsg& port,
                            std::map<std::string, uint32_t>& indexes) override;

  // The app answers false for a port it holds no state for, so a new port does not count as
  // flipped.
  bool IsAdminStateFlipped(const UuidMsg& portId, bool adminUp) override;
  bool IsLinkTypeChanged(const UuidMsg& portId, int32_t linkType) override;
  std::pair<bool, bool> GetRouterPortAddressChange(const talvor::ozn::velkdb::LogRouterPortConfigMsg& port) override;
  // The app returns a pointer into its own map, or nullptr for an unknown port; it must not be
  // used after ForgetRouterPortState for that port.
  const RouterPortState* GetRouterPortState(const UuidMsg& portId) override;
  // Overwrites what was remembered, so comparisons with the old admin state, link type or subnets
  // have to come before this call.
  void StoreRouterPortState(const talvor::ozn::velkdb::LogRouterPortConfigMsg& port) override;
  bool ForgetRouterPortState(const UuidMsg& portId) override;
  void SendArpTablesOfRouterPort(uint32_t gnrId, const talvor::ozn::velkdb::LogRouterPortConfigMsg& port,
                                 RecordBatch& batch) override;
  void AddFibsOfRouter(const UuidMsg& routerId, uint32_t gnrId, uint32_t families, RecordBatch& batch) override;
  void FullSyncArp(uint32_t gnrId, const std::list<talvor::ozn::velkdb::LogRouterPortConfigMsg>& ports,
                   RecordBatch& batch) override;
  void FullSyncDad(uint32_t gnrId, RecordBatch& batch) override;
  void FullSyncMulticastConfig(const UuidMsg& routerId, uint32_t gnrId, RecordBatch& batch) override;
  void FlushRecords(RecordBatch& batch) override;

  // Declared before the parts because members are initialised in declaration order: the reference
  // is bound by the time they are built.
  L3App& app_;
  GnrInstances instances_;
  GnrPorts ports_;
  GnrPortChanges portChanges_;
  GnrPrefixLists prefixLists_;
  GnrSwitchSide switchSide_;
  GnrArpTables arpTables_;
  GnrDadStates dadStates_;
  GnrMulticast multicast_;
  GnrFibChanges fibs_;
};

}  // namespace CfgAgent
