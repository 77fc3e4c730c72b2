// Bridge clusters with their HA MACs and BFD HA profiles, this node's
// transport switch and management address, and the BFD port connection
// the module needs on that switch once this node is in a cluster.
#include <arpa/inet.h>

#include <cstdio>
#include <mutex>

#include "agents/config/router/bridge_app.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/host_command.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/runtime/work_group.h"
#include "gnrbmgmt/gnrhxk.h"
#include "talvor/ozn/velkdb/velkdb_schema_session.pb.h"

namespace CfgAgent {

namespace v3 = talvor::ozn::velkdb;

namespace {

// Turns store rows into the module's view of who is in a bridge cluster and where its BFD port
// lives. Cluster rows rebuild clusterList and the module's nodes. Transport-node rows are queued,
// wait for a work item to find the management address, then set localTnId and transportSwitchName.
// Both paths end in UpdateBfdPortConnection, which joins the three pieces, so clusters and the
// transport node may arrive in either order: whichever comes last finds the rest in place.
constexpr uint32_t kVtepLabels = 16;
constexpr int kFromTransportNode = 1, kFromCluster = 2;
// Callers pass the row's operation straight in as the action, so these two values have to agree
// with the update and delete codes.
constexpr uint32_t kPlumb = 1, kUnplumb = 2;

// Ids are kept and compared in serialized form; the module's commands and the log lines take this
// text form.
std::string IdText(const std::string& serialized) { return SerializedUuidToString(serialized); }

// The address's bytes in order from the 48 low bits, first byte highest.
void MacOf(const v3::MacAddressMsg& m, uint8_t mac[6]) {
  // For 0x0A1B2C3D4E5F, i = 0 shifts by 40 and gives 0a, and i = 5 shifts by 0 and gives 5f. The
  // cast drops everything above the low byte, so bits beyond the 48 never show.
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(m.mac() >> (8 * (5 - i)));
}

std::string MacText(const uint8_t mac[6]) {
  // Six pairs of hex digits, five colons and the ending null make 18.
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

}  // namespace

// Replaces the whole cluster on each row instead of comparing it with the old one: the old record
// goes, the module gets the nodes between a flush start and a flush end, and the new record is
// stored. A module command that fails is logged and the rest still runs, so the local list follows
// the store even when the module refused something.
void BridgeApp::ProcessBridgeCluster(const std::string& clusterId, const v3::BridgeClusterConfigMsg& m,
                                     uint32_t operation) {
  const std::string c = IdText(clusterId);
  for (auto it = clusterList.begin(); it != clusterList.end(); ++it) {
    if (it->clusterId != clusterId) continue;
    // The erase invalidates the iterator, so the loop has to end here. One match is enough,
    // because each row removes the old record before adding a new one.
    clusterList.erase(it);
    CFGAGENT_LOG(LEVEL_INFO, "%1: Removed bridge cluster %2 from list", name, c);
    break;
  }
  // The 1 opens the exchange of nodes and the 0 after the loop closes it. The node commands belong
  // between the two, and no path through the loop may return early and leave it open.
  if (GNRHXK_FlushBridgeCluster(c.c_str(), 1) != 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: flush bridge cluster %2 start fail", name, c).tag("errorCode:LCP00129");
  }
  const bool add = operation == OPERATION_UPDATE;
  BridgeClusterRecord record{clusterId, {}};
  for (const v3::BridgeNodeMsg& n : m.bridge_node()) {
    // An incomplete node is skipped alone; the cluster's other nodes are still sent and recorded.
    if (!n.has_transport_node_id()) {
      CFGAGENT_LOG(LEVEL_ERROR, "%1: Bridge cluster %2 missing required transport node id", name, c)
          .tag("errorCode:LCP00920");
      continue;
    }
    if (!n.has_ha_mac_address()) {
      CFGAGENT_LOG(LEVEL_ERROR, "%1: Bridge cluster %2 missing required HA MAC address", name, c)
          .tag("errorCode:LCP00920");
      continue;
    }
    BridgeNodeRecord node;
    node.tnId = n.transport_node_id().SerializeAsString();
    MacOf(n.ha_mac_address(), node.haMac);
    // On a delete the node is still sent to the module, with add false, but the record stays empty
    // and is dropped at the end.
    if (add) record.nodes.push_back(node);
    const std::string nodeText = UuidMsgToString(n.transport_node_id()), mac = MacText(node.haMac);
    CFGAGENT_LOG(LEVEL_INFO, "%1: bridge cluster %2 node %3 HA MAC %4 op %5", name, c, nodeText, mac, operation);
    if (GNRHXK_BridgeClusterNodeSet(c.c_str(), nodeText.c_str(), node.haMac, add) != 0) {
      CFGAGENT_LOG(LEVEL_ERROR, "%1: Failed bridge cluster %2 node %3 HA MAC %4 op %5", name, c, nodeText, mac,
                   operation)
          .tag("errorCode:LCP00129");
    }
  }
  if (GNRHXK_FlushBridgeCluster(c.c_str(), 0) != 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: flush bridge cluster %2 end fail", name, c).tag("errorCode:LCP00129");
  }
  if (operation == OPERATION_DELETE) {
    if (GNRHXK_BridgeClusterSet(c.c_str(), 0) != 0) {
      CFGAGENT_LOG(LEVEL_ERROR, "%1: bridge cluster set %2 fail", name, c).tag("errorCode:LCP00129");
    }
  } else {
    clusterList.push_back(std::move(record));
  }
  // Has to follow the change of clusterList: plumbing searches the list for this node, and
  // unplumbing checks whether the list is empty.
  UpdateBfdPortConnection(kFromCluster, operation);
}

// Sends the profile only when both the enable flag and the probe interval are present. If either
// is missing the module gets no command for this row. Allowed hops are optional and go out as 0
// when absent.
void BridgeApp::ProcessBfdHaProfile(const std::string& clusterId, const v3::BridgeClusterConfigMsg& m) {
  const std::string c = IdText(clusterId);
  const v3::BfdHaConfigMsg& p = m.bfd_ha();
  if (!p.has_enabled()) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: Bridge cluster %2 BFD HA profile missing required enable", name, c)
        .tag("errorCode:LCP00920");
    return;
  }
  if (!p.has_probe_interval()) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: Bridge cluster %2 BFD HA profile missing required probe interval", name, c)
        .tag("errorCode:LCP00920");
    return;
  }
  const uint32_t hops = p.has_allowed_hops() ? p.allowed_hops() : 0;
  CFGAGENT_LOG(LEVEL_INFO, "%1: Bridge cluster %2 BFD HA profile: enabled %3 probe interval %4, allowed hops %5", name,
               c, p.enabled(), p.probe_interval(), hops);
  if (GNRHXK_BridgeClusterBfdHAProfileSet(c.c_str(), p.enabled(), p.probe_interval(), hops) != 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: bridge cluster bfd ha profile set %2 fail", name, c).tag("errorCode:LCP00129");
  }
}

// Queues a copy of the update and posts one work item for it. The items take updates from the
// front, so updates are applied in the order they came, whichever item runs first.
void BridgeApp::ProcessTnSwitch(const UuidMsg& id, const v3::TransportNodeConfigMsg& node, uint32_t operation) {
  tnUpdateList.push_back({id, node, operation});
  CFGAGENT_LOG(LEVEL_INFO, "%1: process TN switch %2, op %3", name, UuidMsgToString(id), operation);
  // The lookup runs host tools: not on the notifying thread.
  PostWorkItem(this, &BridgeApp::GetMgmtHxkIP);
}

void BridgeApp::GetMgmtHxkIP() {
  std::string address;
  // Done before the lock is taken, so that a slow host tool does not hold up the config table's
  // dispatch or the baseline check.
  if (!GetMgmtHxknicIp(address)) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: failed to get mgmt hxknic", name).tag("errorCode:LCP00921");
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
  if (tnUpdateList.empty()) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: TN update list is empty", name).tag("errorCode:LCP00921");
    return;
  }
  // The update is passed by reference into the list, so it may be popped only after the call
  // returns.
  ProcessLocalTransportNode(tnUpdateList.front(), address);
  tnUpdateList.pop_front();
}

void BridgeApp::ProcessLocalTransportNode(const TnUpdate& update, const std::string& address) {
  // Set before anything can fail, since UpdateBfdPortConnection compares this serialized id with
  // the cluster nodes' tnId to find the local one.
  localTnId = update.id.SerializeAsString();
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: Invalid management IP %2", name, address).tag("errorCode:LCP00921");
    return;
  }
  const uint32_t cpIp = parsed.s_addr;
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: management IP integer value %2", name, cpIp);
  const std::string nodeText = UuidMsgToString(update.id);
  for (const v3::TransportSwitchMsg& s : update.node.transport_switch()) {
    if (!s.has_transport_switch_name()) {
      CFGAGENT_LOG(LEVEL_INFO, "%1: Transport node %2 message has no transport switch name", name, nodeText);
      continue;
    }
    uint32_t labels[kVtepLabels] = {};
    // An update uses the first switch that has a name and returns, so later switches in the
    // message are not looked at. Labels past the sixteenth are left out and unused places stay 0.
    if (update.operation == OPERATION_UPDATE) {
      transportSwitchName = s.transport_switch_name();
      for (int i = 0; i < s.vtep_label_size() && i < static_cast<int>(kVtepLabels); ++i)
        labels[i] = s.vtep_label(i).label();
      if (GNRHXK_BridgeLocalTransportNodeSet(nodeText.c_str(), transportSwitchName.c_str(), GNR_BRIDGE_BFD_PORT_ID,
                                             cpIp, labels, 1) != 0) {
        CFGAGENT_LOG(LEVEL_ERROR, "%1: add bridge local transport node fail", name).tag("errorCode:LCP00129");
      }
      CFGAGENT_LOG(LEVEL_INFO, "%1: Add bridge local transport node %2, transport switch name %3, bfd port id %4, cpIp %5",
                   name, nodeText, transportSwitchName, GNR_BRIDGE_BFD_PORT_ID, cpIp);
      UpdateBfdPortConnection(kFromTransportNode, update.operation);
      return;
    }
    // A delete acts only on the switch now in use; a message naming other switches leaves the
    // current one as it is.
    if (update.operation == OPERATION_DELETE && s.transport_switch_name() == transportSwitchName) {
      if (GNRHXK_BridgeLocalTransportNodeSet(nodeText.c_str(), transportSwitchName.c_str(), GNR_BRIDGE_BFD_PORT_ID,
                                             cpIp, labels, 0) != 0) {
        CFGAGENT_LOG(LEVEL_ERROR, "%1: delete bridge local transport node fail", name).tag("errorCode:LCP00129");
      }
      CFGAGENT_LOG(LEVEL_INFO,
                   "%1: Delete bridge local transport node %2, transport switch name %3, bfd port id %4, cpIp %5", name,
                   nodeText, transportSwitchName, GNR_BRIDGE_BFD_PORT_ID, cpIp);
      // Has to run before the name is cleared: without a name UpdateBfdPortConnection returns at
      // once and the connection would stay plumbed.
      UpdateBfdPortConnection(kFromTransportNode, update.operation);
      transportSwitchName.clear();
      return;
    }
  }
}

// Plumbs once three things are known: the switch name, a cluster, and this node's entry in a
// cluster, whose HA MAC the command needs. A missing piece is a normal state, logged as
// information, and the row that brings it calls here again. The reason matters only when
// unplumbing.
bool BridgeApp::UpdateBfdPortConnection(int reason, uint32_t action) {
  if (transportSwitchName.empty()) {
    CFGAGENT_LOG(LEVEL_INFO, "%1: No transport switch configured, do nothing", name);
    return false;
  }
  if (action == kPlumb) {
    if (clusterList.empty()) {
      CFGAGENT_LOG(LEVEL_INFO, "%1: No bridge cluster configured, do nothing", name);
      return false;
    }
    const BridgeNodeRecord* local = nullptr;
    // The first cluster that lists this node supplies the MAC. With A = {n1, n2}, B = {n3} and n3
    // local, B's entry for n3 is used.
    for (const BridgeClusterRecord& cluster : clusterList) {
      for (const BridgeNodeRecord& node : cluster.nodes) {
        if (node.tnId == localTnId) {
          local = &node;
          break;
        }
      }
      if (local != nullptr) break;
    }
    if (local == nullptr) {
      CFGAGENT_LOG(LEVEL_INFO, "%1: Local trasnport node is not in bridge cluster", name);
      return false;
    }
    if (GNRHXK_PlumbBFDPortConnection(transportSwitchName.c_str(), GNR_BRIDGE_BFD_PORT_ID, local->haMac) != 0) {
      CFGAGENT_LOG(LEVEL_ERROR, "%1: Failed to plumb BFD port connection marrow uuid %2 port id %3, HA MAC %4", name,
                   transportSwitchName, GNR_BRIDGE_BFD_PORT_ID, MacText(local->haMac))
          .tag("errorCode:LCP00129");
      return false;
    }
  } else if (action == kUnplumb) {
    // The connection is shared by the clusters, so removing one keeps it while others remain. With
    // A and B configured, deleting A does nothing and deleting B then unplumbs. When the transport
    // node itself goes, the remaining clusters do not hold it back.
    if (reason == kFromCluster && !clusterList.empty()) {
      CFGAGENT_LOG(LEVEL_INFO, "%1: Bridge cluster still exist, do nothing", name);
      return false;
    }
    if (GNRHXK_UnPlumbBFDPortConnection(transportSwitchName.c_str()) != 0) {
      CFGAGENT_LOG(LEVEL_ERROR, "%1: Failed to UnPlumb BFD port connection on marrow uuid %2", name,
                   transportSwitchName)
          .tag("errorCode:LCP00129");
      return false;
    }
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: %2 BFD port and connection on transport switch %3", name, action,
               transportSwitchName);
  return true;
}

// When the session reports connected, reads the transport nodes back from the config table and
// runs each through the same queue as a fresh update. Three rows give three queue entries and
// three address lookups. A message without a state, or with another one, is ignored.
void BridgeApp::ProcessVurSession(const std::string& value) {
  v3::VurSessionMsg session;
  session.ParseFromString(value);
  if (!session.has_state() || session.state() != v3::VurSessionMsg::CONNECTED) return;
  CFGAGENT_LOG(LEVEL_INFO, "%1: receive vur session connect", name);
  StateCacheConfigTable::RowList rows;
  configTable->QueryDesiredPropertyByType(TRANSPORT_NODE_CONFIG, TN_TRANSPORT_SWITCHES, rows);
  for (const ConfigTableRow& row : rows) {
    UuidMsg id;
    id.ParseFromString(row.objectId);
    v3::TransportNodeConfigMsg node;
    node.ParseFromString(row.propertyValue);
    CFGAGENT_LOG(LEVEL_INFO, "%1: query config cache get TN switch %2", name, UuidMsgToString(id));
    ProcessTnSwitch(id, node, OPERATION_UPDATE);
  }
}

}  // namespace CfgAgent
