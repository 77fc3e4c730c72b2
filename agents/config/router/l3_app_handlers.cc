/*
 * Joins the L3 dispatch to the parts that carry out its steps: a call from the app is forwarded to
 * the part for routers, ports, prefix lists, the switch side, ARP tables, DAD, multicast or fibs.
 * The opposite direction runs through here too, since the parts are given this object and can
 * reach the app's sending, profile and port-state functions, or a sibling part, through it. A
 * RecordBatch is passed on by reference, so the records of successive steps gather in the caller's
 * batch. No order is enforced here; the steps rely on the one RunL3Handlers keeps.
 */
#include "agents/config/router/l3_app_handlers.h"

#include "agents/config/router/gnr_global_msg.h"
#include "agents/config/router/gnr_port_ndra.h"

namespace CfgAgent {

namespace v3 = talvor::ozn::velkdb;

// Members are constructed in the order the class declares them, whatever the order of this list.
// The parts receive *this while later members do not exist yet, so their constructors may keep the
// reference but must not call through it. The same holds for ports_, which portChanges_ and
// switchSide_ share.
L3AppHandlers::L3AppHandlers(L3App& app)
    : app_(app),
      instances_(app.name(), app.L3Table(), *this),
      ports_(app.name(), app.L3Table(), app.ConfigTable(), app.PendingRouterPorts(), *this),
      portChanges_(app.name(), app.L3Table(), app.ConfigTable(), ports_, *this),
      prefixLists_(app.name(), app.L3Table(), app.PrefixListRefs(), app.RouterPortPrefixLists(), *this),
      switchSide_(app.name(), app.L3Table(), app.ConfigTable(), ports_, app.LspRouterPorts(), app.PendingRouterPorts(),
                  *this),
      arpTables_(app.name(), app.L3Table(), *this),
      dadStates_(app.name(), app.L3Table(), app.DadStates(), app.Store(), *this),
      multicast_(app.name(), app.L3Table(), app.MulticastConfigs(), *this),
      fibs_(app.name(), app.L3Table(), *this) {}

// Takes no batch, unlike the port, fib and ARP steps, so router changes cannot join the caller's
// records through this call.
void L3AppHandlers::UpdateLogicalRouters(const std::list<v3::LogRouterConfigMsg>& routers, bool add) {
  instances_.UpdateLogicalRouters(routers, add);
}

void L3AppHandlers::FullSyncLogicalRouters(const std::list<v3::LogRouterConfigMsg>& routers) {
  instances_.FullSyncLogicalRouters(routers);
}

// The list of added ports may name a port more than once: besides the port's own row, an update of
// its router or of its NDRA profile can put it there.
void L3AppHandlers::UpdateRouterPorts(const std::list<v3::LogRouterPortConfigMsg>& ports, bool add,
                                      RecordBatch& batch) {
  portChanges_.UpdateRouterPorts(ports, add, batch);
}

void L3AppHandlers::FullSyncRouterPorts(const UuidMsg& routerId, uint32_t gnrId) {
  portChanges_.FullSyncRouterPorts(routerId, gnrId);
}

// The dispatcher removes lists after the ports are deleted and adds them before the ports are
// added, so a port's lists are handled while they are still, or already, there.
void L3AppHandlers::ProcessPrefixListUpdate(const std::list<v3::PrefixListMsg>& lists, bool add,
                                            RecordBatch& batch) {
  prefixLists_.ProcessPrefixListUpdate(lists, add, batch);
}

void L3AppHandlers::FullSyncPrefixList() { prefixLists_.FullSyncPrefixList(); }

// Receives the store rows as they came, not the sorted lists the other steps work on.
void L3AppHandlers::UpdateDesiredState(const UpdateList& rows) { switchSide_.UpdateDesiredState(rows); }

// Builds its record here instead of passing the work to a part. The config is what the table holds
// now, not the row's value, and add is true as soon as one row was an update: an update and a
// delete in the same round arrive as add.
void L3AppHandlers::ProcessGlobalConfig(const v3::GlobalConfigMsg& config, bool add, RecordBatch& batch) {
  app_.AppendRecord(batch, BuildGlobalUpdate(config, add));
}

// One list in row order, where each entry carries its own add flag, instead of separate calls for
// deletions and additions.
void L3AppHandlers::ProcessMutlicastConfigUpdate(const MulticastChanges& changes, RecordBatch& batch) {
  multicast_.ProcessMutlicastConfigUpdate(changes, batch);
}

void L3AppHandlers::FullSyncMulticastConfig(const UuidMsg& routerId, uint32_t gnrId, RecordBatch& batch) {
  multicast_.FullSyncMulticastConfig(routerId, gnrId, batch);
}

void L3AppHandlers::ReferencePrefixLists(const v3::LogRouterPortConfigMsg& port, RecordBatch& batch) {
  prefixLists_.ReferencePrefixLists(port, batch);
}

// Has no batch, so dropping references cannot add a record to the caller's batch.
void L3AppHandlers::UnreferencePrefixLists(const v3::LogRouterPortConfigMsg& port) {
  prefixLists_.UnreferencePrefixLists(port);
}

void L3AppHandlers::GetPrefixListIndexes(const v3::LogRouterPortConfigMsg& port,
                                         std::map<std::string, uint32_t>& indexes) {
  prefixLists_.GetPrefixListIndexes(port, indexes);
}

void L3AppHandlers::CollectRouterPortsForNdraProfile(const UuidMsg& routerId,
                                                     std::list<v3::LogRouterPortConfigMsg>& ports) {
  // The qualifier is needed: inside the class the plain name finds this two-argument member, which
  // hides the namespace function.
  CfgAgent::CollectRouterPortsForNdraProfile(app_.L3Table(), *this, routerId, ports);
}

// The map is not const because the entry step later receives the same maps and handles what this
// step left in them.
void L3AppHandlers::ProcessArpTableConfigUpdate(ArpTableMap& tables, bool add, RecordBatch& batch) {
  arpTables_.ProcessArpTableConfigUpdate(tables, add, batch);
}

// Runs after both whole-table calls and gets both maps at once, so entries added to and removed
// from one table can be seen together.
void L3AppHandlers::ProcessArpTableEntryUpdate(ArpTableMap& added, ArpTableMap& deleted, RecordBatch& batch) {
  arpTables_.ProcessArpTableEntryUpdate(added, deleted, batch);
}

void L3AppHandlers::SendArpTablesOfRouterPort(uint32_t gnrId, const v3::LogRouterPortConfigMsg& port,
                                              RecordBatch& batch) {
  arpTables_.SendArpTablesOfRouterPort(gnrId, port, batch);
}

void L3AppHandlers::FullSyncArp(uint32_t gnrId, const std::list<v3::LogRouterPortConfigMsg>& ports,
                                RecordBatch& batch) {
  arpTables_.FullSyncArp(gnrId, ports, batch);
}

void L3AppHandlers::ProcessFibDadStateUpdate(const std::list<v3::LogRouterPortFibDadStateMsg>& states,
                                             RecordBatch& batch, bool fullSync) {
  dadStates_.ProcessFibDadStateUpdate(states, batch, fullSync);
}

void L3AppHandlers::ProcessFibDadStateDelete(const std::list<v3::LogRouterPortFibDadStateMsg>& states) {
  dadStates_.ProcessFibDadStateDelete(states);
}

// The report pointer must already be past the record header, as HandleDadStatusReport passes it,
// so it starts at the LIF name.
void L3AppHandlers::UpdateDadStateCache(const UuidMsg& portId, uint32_t op, const uint8_t* report) {
  dadStates_.UpdateDadStateCache(portId, op, report);
}

// The caller takes an output without an id to mean that there is nothing to store.
void L3AppHandlers::GNRDadStatusUpdateTLV2PB(const UuidMsg& portId, v3::LogRouterPortDadStateMsg& out) {
  dadStates_.GNRDadStatusUpdateTLV2PB(portId, out);
}

void L3AppHandlers::FullSyncDad(uint32_t gnrId, RecordBatch& batch) { dadStates_.FullSyncDad(gnrId, batch); }

void L3AppHandlers::ProcessFibUpdate(FibMap& fibs, bool add, RecordBatch& batch) {
  fibs_.ProcessFibUpdate(fibs, add, batch);
}

// Replacing a next hop with a REMOVE row and an APPEND row puts the same object key in both maps,
// each fib holding one next hop but no router id or prefix. Only a step that sees both maps can
// treat the two as one change.
void L3AppHandlers::ProcessFibNextHopUpdate(FibMap& added, FibMap& deleted, RecordBatch& batch) {
  fibs_.ProcessFibNextHopUpdate(added, deleted, batch);
}

void L3AppHandlers::FullSyncFib(const UuidMsg& routerId, uint32_t gnrId) { fibs_.FullSyncFib(routerId, gnrId); }

void L3AppHandlers::AddFibsOfRouter(const UuidMsg& routerId, uint32_t gnrId, uint32_t families, RecordBatch& batch) {
  fibs_.AddFibsOfRouter(routerId, gnrId, families, batch);
}

std::pair<bool, bool> L3AppHandlers::GetRouterPortAddressChange(const v3::LogRouterPortConfigMsg& port) {
  return fibs_.GetRouterPortAddressChange(port);
}

const RouterPortState* L3AppHandlers::GetRouterPortState(const UuidMsg& portId) {
  return app_.GetRouterPortState(portId);
}

// No batch is passed, so records still waiting in a caller's batch are not sent ahead of this
// message by the call itself.
void L3AppHandlers::SendToDataplane(uint8_t* message) { app_.SendToDataplane(message); }

void L3AppHandlers::ReferenceDadProfile(const UuidMsg& profileId, const UuidMsg& routerId) {
  app_.ReferenceDadProfile(profileId, routerId);
}

// Only the router is named, not the profile, so a caller need not know which profile the router
// used.
void L3AppHandlers::UnreferenceDadProfile(const UuidMsg& routerId) { app_.UnreferenceDadProfile(routerId); }

void L3AppHandlers::AppendRecord(RecordBatch& batch, uint8_t* record) { app_.AppendRecord(batch, record); }

bool L3AppHandlers::ReferenceNdraProfile(const UuidMsg& profileId, const UuidMsg& portId) {
  return app_.ReferenceNdraProfile(profileId, portId);
}

void L3AppHandlers::UnreferenceNdraProfile(const UuidMsg& portId) { app_.UnreferenceNdraProfile(portId); }

bool L3AppHandlers::IsAdminStateFlipped(const UuidMsg& portId, bool adminUp) {
  return app_.IsAdminStateFlipped(portId, adminUp);
}

bool L3AppHandlers::IsLinkTypeChanged(const UuidMsg& portId, int32_t linkType) {
  return app_.IsLinkTypeChanged(portId, linkType);
}

void L3AppHandlers::StoreRouterPortState(const v3::LogRouterPortConfigMsg& port) { app_.StoreRouterPortState(port); }

bool L3AppHandlers::ForgetRouterPortState(const UuidMsg& portId) { return app_.ForgetRouterPortState(portId); }

void L3AppHandlers::FlushRecords(RecordBatch& batch) { app_.FlushRecords(batch); }

}  // namespace CfgAgent
