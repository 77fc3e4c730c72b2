/*
 * Turns ARP table configuration changes into Arp Table Update records and appends them to the
 * batch through the host. A store batch passes in two steps: ProcessArpTableConfigUpdate sends and
 * erases the configurations that carry a router port id, then ProcessArpTableEntryUpdate treats
 * what is left in the same maps as entry changes and looks up port and router in the L3 table.
 * SendArpTablesOfRouterPort and FullSyncArp rebuild whole configurations from that table instead.
 * On each path a port that is administratively down gets no record.
 */
#include "agents/config/router/gnr_arp.h"

#include <utility>
#include <vector>

#include "agents/config/router/gnr_arp_msg.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/types.h"

namespace CfgAgent {

namespace v3 = talvor::ozn::velkdb;

// Log formats, chosen by whether the entries came from the deleted or the added map. The first two
// are filled with app name and configuration, the last two with app name, port and configuration,
// so a changed text must keep that order of placeholders.
struct GnrArpTables::EntrySide {
  const char* gnrIdMissing;
  const char* portIdMissing;
  const char* portMissing;
  const char* portDown;
};

// Keeps the builder's order, so a table split over several records enters the batch in sequence.
void GnrArpTables::Append(std::vector<uint8_t*> records, RecordBatch& batch) {
  for (uint8_t* record : records) host_.AppendRecord(batch, record);
}

void GnrArpTables::ProcessArpTableConfigUpdate(ArpTableMap& tables, bool add, RecordBatch& batch) {
  // The loop header has no increment: a kept configuration advances the iterator by hand, and a
  // sent one takes the iterator that erase returns.
  for (auto it = tables.begin(); it != tables.end();) {
    // Without its router port it only changes entries.
    if (!it->second.has_log_router_port_id()) {
      ++it;
      continue;
    }
    ProcessWholeConfig(it->second, add, batch);
    // Erased even if ProcessWholeConfig returned without a record; otherwise the entry step would
    // take the whole configuration for an entry change.
    it = tables.erase(it);
  }
}

void GnrArpTables::ProcessWholeConfig(const v3::ArpTableConfigMsg& config, bool add, RecordBatch& batch) {
  const std::string configText = UuidMsgToString(config.id());
  const std::string portText = UuidMsgToString(config.log_router_port_id());
  const int op = add ? 1 : 0;  // as the log lines print it
  v3::LogRouterPortConfigMsg port;
  if (!l3Table_.GetLogicalRouterPort(config.log_router_port_id(), port)) {
    if (add) {
      CFGAGENT_LOG(LEVEL_ERROR, "%1: LRP %2 not found for add arp table config %3", appName_, portText, configText)
          .tag("errorCode:LCP00029");
    } else {
      CFGAGENT_LOG(LEVEL_INFO, "%1: LRP %2 not found for delete arp table config %3", appName_, portText, configText);
    }
    return;
  }
  // Holds for deletes as well as adds: neither produces a record while the port is down.
  if (!port.admin_state_up()) {
    CFGAGENT_LOG(LEVEL_INFO, "%1: LRP %2 admin down for arp table config %3, op %4", appName_, portText, configText,
                 op);
    return;
  }
  // The router comes from the port message just read, so this path does not need the table to tie
  // the configuration to a port.
  uint32_t gnrId = 0;
  if (!l3Table_.GetRouterGnrId(port.log_router_id(), gnrId)) {
    if (add) {
      CFGAGENT_LOG(LEVEL_ERROR, "%1: gnr ID not found for add arp table config %2 LRP %3", appName_, configText,
                   portText)
          .tag("errorCode:LCP00029");
    } else {
      CFGAGENT_LOG(LEVEL_INFO, "%1: gnr ID not found for delete arp table config %2 LRP %3", appName_, configText,
                   portText);
    }
    return;
  }
  if (config.entry_size() == 0) {
    CFGAGENT_LOG(LEVEL_INFO, "%1: arp table config %2 has no entry, LRP %3, op %4", appName_, configText, portText, op);
    return;
  }
  CFGAGENT_LOG(LEVEL_INFO, add ? "%1: Add arp table config %2 LRP %3 (gnr %4)" : "%1: Delete arp table config %2 LRP %3 (gnr %4)",
               appName_, configText, portText, gnrId);
  // The builder may return several records, or none. 200 encodable entries give two, with 174 and
  // 26 entries.
  Append(GNRArpTableUpdatePB2TLV(gnrId, config, add), batch);
}

// Goes from configuration to port and from port to router. Only a failure of the first step is
// logged here.
bool GnrArpTables::GetGnrIdOfArpTable(const UuidMsg& configId, uint32_t& gnrId) const {
  UuidMsg portId;
  if (!l3Table_.GetArpTableRouterPort(configId, portId)) {
    CFGAGENT_LOG(LEVEL_INFO, "%1: LRP ID not found for arp table config ID %2", appName_, UuidMsgToString(configId));
    return false;
  }
  return l3Table_.GetRouterOfRouterPort(portId, gnrId);
}

void GnrArpTables::ProcessArpTableEntryUpdate(ArpTableMap& added, ArpTableMap& deleted, RecordBatch& batch) {
  static const EntrySide deleteSide{"%1: gnr ID not found for del arp table config entry %2",
                                    "%1: LRP not found for del arp table config entry %2",
                                    "%1: LRP %2 not found for arp table config entry %3",
                                    "%1: LRP %2 admin down for arp table config entry %3"};
  static const EntrySide addSide{"%1: gnr ID not found for add arp table config entry %2",
                                 "%1: LRP not found for add arp table config entry %2",
                                 "%1: LRP %2 not found for add arp table config entry %3",
                                 "%1: LRP %2 admin down for add arp table config entry %3"};
  // Deletions lead, and each looks for an addition under the same key. Two removed and three added
  // entries of one configuration thus become one record with both counts, if all can be encoded.
  for (const auto& [key, removed] : deleted) {
    uint32_t gnrId = 0;
    UuidMsg portId;
    // On failure an addition under the same key stays in `added`, so the second loop still tries
    // it with the add texts.
    if (!LocateEntries(removed.id(), deleteSide, gnrId, portId)) continue;
    // Both sides of one configuration go in one update.
    v3::ArpTableConfigMsg addedToo;
    // Taking the addition out of the map keeps the second loop from sending it again. Without a
    // match addedToo stays empty and the update only deletes.
    if (auto same = added.find(key); same != added.end()) {
      addedToo = std::move(same->second);
      added.erase(same);
    }
    SendEntries(gnrId, portId, removed.id(), addedToo, removed, deleteSide, batch);
  }
  // Stands in for the deleted side of configurations that only gained entries.
  const v3::ArpTableConfigMsg none;
  for (const auto& [key, extra] : added) {
    uint32_t gnrId = 0;
    UuidMsg portId;
    if (LocateEntries(extra.id(), addSide, gnrId, portId))
      SendEntries(gnrId, portId, extra.id(), extra, none, addSide, batch);
  }
}

bool GnrArpTables::LocateEntries(const UuidMsg& configId, const EntrySide& side, uint32_t& gnrId,
                                 UuidMsg& portId) const {
  if (!GetGnrIdOfArpTable(configId, gnrId)) {
    CFGAGENT_LOG(LEVEL_ERROR, side.gnrIdMissing, appName_, UuidMsgToString(configId)).tag("errorCode:LCP00029");
    return false;
  }
  // GetGnrIdOfArpTable finds the port too but returns only the router id, hence this second
  // lookup.
  if (!l3Table_.GetArpTableRouterPort(configId, portId)) {
    CFGAGENT_LOG(LEVEL_ERROR, side.portIdMissing, appName_, UuidMsgToString(configId)).tag("errorCode:LCP00029");
    return false;
  }
  return true;
}

// Both sides share the port checks, so a missing or down port drops the additions together with
// the deletions.
void GnrArpTables::SendEntries(uint32_t gnrId, const UuidMsg& portId, const UuidMsg& configId,
                               const v3::ArpTableConfigMsg& added, const v3::ArpTableConfigMsg& deleted,
                               const EntrySide& side, RecordBatch& batch) {
  const std::string configText = UuidMsgToString(configId), portText = UuidMsgToString(portId);
  v3::LogRouterPortConfigMsg port;
  if (!l3Table_.GetLogicalRouterPort(portId, port)) {
    CFGAGENT_LOG(LEVEL_ERROR, side.portMissing, appName_, portText, configText).tag("errorCode:LCP00029");
    return;
  }
  if (!port.admin_state_up()) {
    CFGAGENT_LOG(LEVEL_INFO, side.portDown, appName_, portText, configText);
    return;
  }
  CFGAGENT_LOG(LEVEL_INFO, "%1: arp table config %2 entry update (gnr %3)", appName_, configText, gnrId);
  Append(GNRArpUpdatePB2TLV(gnrId, portId, added, deleted), batch);
}

void GnrArpTables::SendArpTablesOfRouterPort(uint32_t gnrId, const v3::LogRouterPortConfigMsg& port,
                                             RecordBatch& batch) {
  if (!port.admin_state_up()) return;
  const std::string portText = UuidMsgToString(port.id());
  std::list<UuidMsg> configs;
  l3Table_.GetArpTablesOfRouterPort(port.id(), configs);
  // Each configuration is put together again as a message with its port id, because the
  // whole-configuration builder takes the interface name from that field.
  for (const UuidMsg& configId : configs) {
    v3::ArpTableConfigMsg config;
    *config.mutable_id() = configId;
    *config.mutable_log_router_port_id() = port.id();
    std::list<v3::ArpEntryMsg> entries;
    l3Table_.GetArpEntries(configId, entries);
    for (v3::ArpEntryMsg& e : entries) *config.add_entry() = std::move(e);
    const std::string configText = UuidMsgToString(configId);
    // An empty configuration would yield no record anyway; skipping it here gives it a log line of
    // its own.
    if (config.entry_size() == 0) {
      CFGAGENT_LOG(LEVEL_INFO, "%1: send arp by LRP, arp table config %2 no arp entry, LRP %3 (gnr %4)", appName_,
                   configText, portText, gnrId);
      continue;
    }
    CFGAGENT_LOG(LEVEL_INFO, "%1: send arp by LRP, arp table config %2 LRP %3 (gnr %4)", appName_, configText,
                 portText, gnrId);
    Append(GNRArpTableUpdatePB2TLV(gnrId, config, true), batch);
  }
}

// Expects the ports to belong to the router `gnrId`: the id is written into the records without a
// lookup.
void GnrArpTables::FullSyncArp(uint32_t gnrId, const std::list<v3::LogRouterPortConfigMsg>& ports,
                               RecordBatch& batch) {
  CFGAGENT_LOG(LEVEL_INFO, "%1: full sync arp for gnr %2", appName_, gnrId);
  for (const v3::LogRouterPortConfigMsg& port : ports) SendArpTablesOfRouterPort(gnrId, port, batch);
}

}  // namespace CfgAgent
