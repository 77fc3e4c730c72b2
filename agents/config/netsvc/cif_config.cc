/*
 * Keeps a list of CIF ports, each with a host VIF, a VLAN and a MAC, and sends their updates,
 * deletions and filter properties through kcpConvertor_. Transport node rows switch the Corvane
 * channel and its table observers on and off; span rows decide which filters a port gets and cause
 * the listed ports' properties to be sent again. A port's update also names the logical port its
 * host VIF is attached to, which is looked up in the config table at send time. Ports marked out
 * of sync wait for ResyncCifPort.
 */
#include "agents/config/netsvc/cif_config.h"

#include <cstring>
#include <mutex>

#include "agents/config/corvane/corvane_service.h"
#include "agents/config/kcp/kcp_msg.h"
#include "agents/config/netsvc/vif_binding.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "talvor/ozn/velkdb/velkdb_schema_firewall.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;
using Lock = std::lock_guard<std::recursive_mutex>;

// A null state cache leaves both tables null, which is why the table calls below are guarded.
CIFConfig::CIFConfig(StateCache* stateCache, IConfigApp* configApp, ozn::IRefCountable* converter,
                     CifPortHost* ports, ozn::Corvane::Service* corvane)
    : kcpConvertor_(configApp),
      configTable_(stateCache ? stateCache->GetConfigTable() : nullptr),
      l3Table_(stateCache ? stateCache->GetL3Table() : nullptr),
      configApp_(configApp),
      converter_(converter),
      ports_(ports),
      corvane_(corvane) {
  CFGAGENT_LOG(LEVEL_INFO, "CIFConfig constructor");
  ReadChannelSettings();
}

CIFConfig::~CIFConfig() { CFGAGENT_LOG(LEVEL_INFO, "CIFConfig destructor"); }

// Undoes the registrations of a set channel, then lets go of the collaborators. The unregistering
// has to come first, as it needs configTable_; once that is reset, FindAttachedPort fails for
// every VIF.
void CIFConfig::Stop() {
  CFGAGENT_LOG(LEVEL_INFO, "CIFConfig Stop");
  if (channelSet_) {
    // A stopped configuration is called neither by the tables nor by the
    // channel (whose callback holds it) any more.
    if (configTable_) {
      configTable_->UnregisterDesiredStateObserver(this);
      configTable_->UnregisterRuntimeStateObserver(this);
    }
    if (l3Table_) l3Table_->UnregisterDesiredStateObserver(this);
    if (corvane_) corvane_->SetVifCallback(nullptr);
    channelSet_ = false;
  }
  configApp_ = nullptr;
  configTable_.reset();
  converter_.reset();
  ports_ = nullptr;
}

// ---- transport node and span rows --------------------------------------------------------

void CIFConfig::UpdateConfig(const UpdateList& rows) {
  // The mutex is recursive, so a caller that already holds it can enter.
  Lock lock(GetGlobalMutex());
  for (const VelkDBUpdateMsg& row : rows) {
    if (row.objectType == TRANSPORT_NODE_CONFIG) {
      HandleTransportNodeRow(row);
    } else if (row.objectType == CONFIG_SPAN) {
      HandleSpanRow(row);
    }
  }
}

void CIFConfig::HandleTransportNodeRow(const VelkDBUpdateMsg& row) {
  // Two kinds of row pass: the node's type under any operation, and a deletion that carries
  // INVALID_PROPERTY instead of a property type.
  if (row.propertyType != TN_TYPE && !(row.propertyType == INVALID_PROPERTY && row.operation == OPERATION_DELETE)) {
    return;
  }
  v::TransportNodeConfigMsg node;
  node.ParsePartialFromString(row.propertyValue);
  if (row.operation != OPERATION_UPDATE) {
    ClearCorvaneChannel();
    return;
  }
  if (node.type() != v::TransportNodeConfigMsg::HYPERVISOR && node.type() != v::TransportNodeConfigMsg::QEVI) {
    CFGAGENT_LOG(LEVEL_INFO, "Corvane channel doesn't support transport node type %1", static_cast<int>(node.type()));
    return;
  }
  CFGAGENT_LOG(LEVEL_INFO, "Set Corvane channel for TN node type %1", static_cast<int>(node.type()));
  SetCorvaneChannel();
}

// The VIF callback is set before the channel type, so it is in place when the channel is switched
// on. The collectors then fill one feed with the present state, and the observers are registered
// after it is sent. Called through UpdateConfig, all of this runs under the global mutex.
void CIFConfig::SetCorvaneChannel() {
  SendCorvanePortsProperties();
  if (corvane_) {
    boost::intrusive_ptr<CIFConfig> self(this);
    // Captures a counted pointer: this object stays alive as long as the callback is held, until
    // Stop or ClearCorvaneChannel replaces it with null.
    corvane_->SetVifCallback([self](const std::string& vifId, uint32_t lip, bool add) {
      self->CorvaneChannelVifCallback(vifId, lip, add);
    });
    corvane_->SetChannelType(ozn::Corvane::Service::CHANNEL_HYPERVISOR);
  }
  CifConfigUpdateList feed;
  CollectLspConfigs(feed);
  CollectRouterPortSubnets(feed);
  CollectVifStates(feed);
  SendFeed(feed, true);
  if (configTable_) {
    configTable_->RegisterDesiredStateObserver(LOG_SWITCH_PORT_CONFIG, this);
    configTable_->RegisterRuntimeStateObserver(VIF_STATE, this);
  }
  if (l3Table_) l3Table_->RegisterDesiredStateObserver(this);
  channelSet_ = true;
}

// Does not look at channelSet_, so it also runs when no channel was set. The port list and the
// span exclusions are kept.
void CIFConfig::ClearCorvaneChannel() {
  CFGAGENT_LOG(LEVEL_INFO, "Clear Corvane channel type");
  if (corvane_) {
    corvane_->SetChannelType(ozn::Corvane::Service::CHANNEL_NONE);
    // The callback holds this object: drop it with the channel.
    corvane_->SetVifCallback(nullptr);
  }
  if (configTable_) {
    configTable_->UnregisterDesiredStateObserver(this);
    configTable_->UnregisterRuntimeStateObserver(this);
  }
  if (l3Table_) l3Table_->UnregisterDesiredStateObserver(this);
  channelSet_ = false;
}

// Accepts spans of the two filters handled here. One without an exclude part is valid too:
// protobuf then yields an empty default message, and HandleSpanRow ends up with no excluded VIFs.
bool CIFConfig::ValidateSpan(const v::ConfigSpanMsg& span) {
  CFGAGENT_LOG(LEVEL_DEBUG, "CIFConfig: validating config_span message");
  if (!span.has_filter()) {
    CFGAGENT_LOG(LEVEL_ERROR, "CIFConfig: bad dfw/si config_span: no filter type");
    return false;
  }
  if (span.filter() != v::ConfigSpanMsg::DISTRIBUTED_FIREWALL && span.filter() != v::ConfigSpanMsg::SERVICE_INSERTION) {
    CFGAGENT_LOG(LEVEL_DEBUG, "CIFConfig: skip config_span of non dfw/si type");
    return false;
  }
  if (span.has_exclude()) {
    CFGAGENT_LOG(LEVEL_DEBUG, "CIFConfig: validated message of span container (%1:%2:%3 members)",
                 span.exclude().ip_address_size(), span.exclude().mac_address_size(), span.exclude().vif_size());
  }
  return true;
}

void CIFConfig::HandleSpanRow(const VelkDBUpdateMsg& row) {
  v::ConfigSpanMsg span;
  span.ParsePartialFromString(row.propertyValue);
  if (row.operation != OPERATION_UPDATE || !ValidateSpan(span)) return;
  // Replaces the former set of the same filter, with no merging: after {a, b}, a span with {b} no
  // longer excludes a. The other filter's set stays as it is.
  std::set<std::string> excludes;
  for (const std::string& vif : span.exclude().vif()) {
    CFGAGENT_LOG(LEVEL_DEBUG, "CIFConfig: spanconfig: new span vif %1", vif);
    excludes.insert(vif);
  }
  const bool excludeAll = span.exclude_all();
  if (span.filter() == v::ConfigSpanMsg::DISTRIBUTED_FIREWALL) {
    CFGAGENT_LOG(LEVEL_DEBUG, "CIFConfig: DFW new span, exclude_all[%1]", excludeAll);
    dfwExcludeAll_ = excludeAll;
    dfwSpanExcludes_ = std::move(excludes);
  } else {
    CFGAGENT_LOG(LEVEL_DEBUG, "CIFConfig: SI new span, exclude_all[%1]", excludeAll);
    siExcludeAll_ = excludeAll;
    siSpanExcludes_ = std::move(excludes);
  }
  // The filter text is derived from the spans, so a new span means sending each listed port again,
  // even one whose text comes out the same.
  for (const auto& [portId, info] : cifPortList_) {
    CFGAGENT_LOG(LEVEL_DEBUG, "CIFConfig: send cif port[%1] to DP", portId);
    SendCifProperty(portId, OPERATION_UPDATE);
  }
}

// ---- CIF ports -----------------------------------------------------------------------------

bool CIFConfig::ResolveCifPort(const UuidMsg& portId, const v::LogSwitchPortVifAttachmentMsg& attachment,
                               const v::LogSwitchPortAddressBindingMsg& binding) {
  CifPortInfo info;
  info.cifVifId = attachment.vif_id();
  if (!attachment.has_host_vif_id()) {
    CFGAGENT_LOG(LEVEL_ERROR, "No host VIF ID provided in CIF VIF message").tag("errorCode:LCP00514");
    return false;
  }
  info.hostVifId = attachment.host_vif_id();
  if (!attachment.has_vlan_tag()) {
    CFGAGENT_LOG(LEVEL_ERROR, "No vlan ID provided in CIF VIF message");
    return false;
  }
  // Checked on the wide value before the cast: 65537 cut to 16 bits would turn into VLAN 1.
  if (attachment.vlan_tag() == 0 || attachment.vlan_tag() > MAX_CIF_VLAN) {
    CFGAGENT_LOG(LEVEL_ERROR, "Invalid CIF vlan ID %1", attachment.vlan_tag());
    return false;
  }
  info.vlan = static_cast<uint16_t>(attachment.vlan_tag());
  MacU64ToBytes(binding.mac_address().mac(), info.mac);
  // The lowest bit of a MAC's first byte marks a group address, which cannot belong to a single
  // interface: 0x01 is refused, 0x02 passes.
  if ((info.mac[0] & 1) != 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "No valid MAC provided in address binding message");
    return false;
  }
  return UpsertCifPort(UuidMsgToString(portId), info);
}

// Gives the id, in text form, of the logical port a VIF is attached to. On false `portId` is left
// as it was; that is also the answer without a config table, as after Stop.
bool CIFConfig::FindAttachedPort(const std::string& vifId, std::string& portId) const {
  UuidMsg id;
  if (!configTable_ || !configTable_->GetLogicalPortAttachment(vifId, id)) return false;
  portId = UuidMsgToString(id);
  return true;
}

// Adds or changes the list entry, then sends it. False covers an id too long, nothing changed, the
// host VIF not attached and a failed send. In the last two cases the entry stays listed with its
// new values, so ResyncCifPort(true) can still deliver it.
bool CIFConfig::UpsertCifPort(const std::string& portId, const CifPortInfo& info) {
  // The container record holds 47 characters of each id: a longer one cut
  // there would name another interface in the module.
  if (info.cifVifId.size() > MAX_CIF_ID || info.hostVifId.size() > MAX_CIF_ID) {
    CFGAGENT_LOG(LEVEL_ERROR, "Invalid CIF VIF ID %1 or host VIF ID %2: longer than %3 characters", info.cifVifId,
                 info.hostVifId, MAX_CIF_ID)
        .tag("errorCode:LCP00514");
    return false;
  }
  auto it = cifPortList_.find(portId);
  if (it == cifPortList_.end()) {
    it = cifPortList_.emplace(portId, info).first;
    CFGAGENT_LOG(LEVEL_INFO, "Add CIF port %1, hostVIFID %2", portId, info.hostVifId);
  } else {
    CifPortInfo& old = it->second;
    bool changed = false;
    // The old host VIF must be looked up before it is overwritten. If it is still attached, the
    // port's deletion goes out ahead of the update that names the new host.
    if (old.hostVifId != info.hostVifId) {
      std::string oldHostPort;
      if (FindAttachedPort(old.hostVifId, oldHostPort)) {
        CFGAGENT_LOG(LEVEL_INFO, "CIF %1 on port %2 moves from host VM VIF %3 to %4", info.cifVifId, portId,
                     old.hostVifId, info.hostVifId);
        SendPortDeletion(portId);
      }
      old.hostVifId = info.hostVifId;
      old.outOfSync = 0;
      changed = true;
    }
    if (old.cifVifId != info.cifVifId) {
      old.cifVifId = info.cifVifId;
      changed = true;
    }
    if (old.vlan != info.vlan) {
      old.vlan = info.vlan;
      changed = true;
    }
    if (std::memcmp(old.mac, info.mac, sizeof old.mac) != 0) {
      std::memcpy(old.mac, info.mac, sizeof old.mac);
      changed = true;
    }
    if (!changed) {
      CFGAGENT_LOG(LEVEL_TRACE, "No change for CIF %1 on port %2", info.cifVifId, portId);
      return false;
    }
    CFGAGENT_LOG(LEVEL_INFO, "Update CIF %1 on port %2, hostVIFID %3", info.cifVifId, portId, info.hostVifId);
  }
  std::string vmPortId;
  if (!FindAttachedPort(it->second.hostVifId, vmPortId)) {
    CFGAGENT_LOG(LEVEL_ERROR, "Host VM VIF %1 not connected for CIF %2 on port %3", it->second.hostVifId,
                 it->second.cifVifId, portId);
    return false;
  }
  return SendCifUpdate(portId, vmPortId);
}

// The port must be in cifPortList_, or at() throws. The list points at an entry on the stack,
// which is gone when this returns.
bool CIFConfig::SendCifUpdate(const std::string& portId, const std::string& vmPortId) {
  const CifPortInfo& info = cifPortList_.at(portId);
  CorvaneVifEntry entry;
  entry.cifId = info.cifVifId;
  entry.containerPortId = portId;
  entry.vmPortId = vmPortId;
  entry.vlan = info.vlan;
  std::memcpy(entry.mac, info.mac, sizeof entry.mac);
  std::list<CorvaneVifEntry*> entries{&entry};
  const bool ok = kcpConvertor_.BuildCorvaneVifMsg(entries);
  if (!ok) {
    CFGAGENT_LOG(LEVEL_ERROR, "Failed to send CIF update message for %1", portId).tag("errorCode:LCP00502");
  }
  return ok;
}

// `listed` makes the deletion go out even for a port without an entry here; with neither, nothing
// is sent. `portId` is read after the erase, so it must not refer to the entry's own key.
void CIFConfig::DeleteCifPort(const std::string& portId, bool listed) {
  auto it = cifPortList_.find(portId);
  if (it != cifPortList_.end()) {
    CFGAGENT_LOG(LEVEL_INFO, "Delete CIF port [%1]", portId);
    cifPortList_.erase(it);
    SendPortDeletion(portId);
  } else if (listed) {
    SendPortDeletion(portId);
  }
}

bool CIFConfig::SendPortDeletion(const std::string& portId) {
  MarrowEntityUpdate update;
  update.targetKind = MarrowEntityUpdate::KIND_PORT;
  update.operation = OPERATION_DELETE;
  // operator[] creates an empty record under the id: the deletion names the port and carries no
  // properties.
  update.ports[portId];
  const bool ok = kcpConvertor_.SendUpdate(update);
  if (ok) {
    CFGAGENT_LOG(LEVEL_INFO, "Sent port deletion message for %1", portId);
  } else {
    CFGAGENT_LOG(LEVEL_ERROR, "Failed to send port deletion message for %1", portId).tag("errorCode:LCP00502");
  }
  return ok;
}

// A filter applies unless its span excludes everything or this VIF. Excluded from neither, a VIF
// gets DFW_FILTER, a semicolon and SI_FILTER; excluded from the first alone, SI_FILTER without the
// semicolon; excluded from both, an empty text.
std::string CIFConfig::FilterText(const std::string& cifVifId) const {
  std::string text;
  if (!dfwExcludeAll_ && dfwSpanExcludes_.count(cifVifId) == 0) text = DFW_FILTER;
  if (!siExcludeAll_ && siSpanExcludes_.count(cifVifId) == 0) {
    if (!text.empty()) text += ";";
    text += SI_FILTER;
  }
  return text;
}

// A Corvane port brings its own properties and needs no list entry. For a port that is neither,
// false comes back with `update` untouched.
bool CIFConfig::UpdateCifProperty(const std::string& portId, uint32_t operation, MarrowEntityUpdate& update) {
  std::list<PortPropertyValue> properties;
  if (IsCorvanePort(portId)) {
    BuildCorvanePortProperties(portId, operation, properties);
  } else {
    auto it = cifPortList_.find(portId);
    if (it == cifPortList_.end()) {
      CFGAGENT_LOG(LEVEL_WARN, "Port[%1] is not existing in _cifPortList", portId);
      return false;
    }
    std::string text;
    // For any other operation the text stays empty, so a deletion carries PROP_FILTERS without a
    // filter.
    if (operation == OPERATION_UPDATE) {
      text = FilterText(it->second.cifVifId);
      CFGAGENT_LOG(LEVEL_INFO, "CIF %1 property is set to %2", portId, text);
    }
    properties.emplace_back(PROP_FILTERS, text);
  }
  AddPortProperties(update, portId, properties);
  update.targetKind = MarrowEntityUpdate::KIND_PORT;
  update.operation = operation == OPERATION_DELETE ? OPERATION_DELETE : OPERATION_UPDATE;
  return true;
}

bool CIFConfig::SendCifProperty(const std::string& portId, uint32_t operation) {
  MarrowEntityUpdate update;
  UpdateCifProperty(portId, operation, update);
  return kcpConvertor_.SendUpdate(update);
}

// ResyncCifPort skips ports whose host VIF is not attached, so their marks are dropped here rather
// than left pending.
void CIFConfig::OnHostVifDisconnect(const std::string& vifId) {
  for (auto& [portId, info] : cifPortList_) {
    if (info.hostVifId == vifId) info.outOfSync = 0;
  }
  OnCorvaneHxknicUpdate(vifId, 0);
}

// When no CIF port has this host VIF, the message is still built, with an empty list.
void CIFConfig::SendCifPortConfig(const std::string& hostVifId, const std::string& vmPortId) {
  std::list<std::string> ids;
  for (const auto& [portId, info] : cifPortList_) {
    if (info.hostVifId == hostVifId) ids.push_back(portId);
  }
  kcpConvertor_.BuildCifListMsg(ids, vmPortId);
}

// Takes the marked ports, or every port with `all`. Two messages go out in turn, the port and then
// its properties, and the mark is cleared after both succeed. A failure keeps the mark for a later
// call and moves on to the next port; the result is true even then.
bool CIFConfig::ResyncCifPort(bool all) {
  for (auto& [portId, info] : cifPortList_) {
    if (!all && info.outOfSync == 0) continue;
    std::string vmPortId;
    if (!FindAttachedPort(info.hostVifId, vmPortId)) {
      CFGAGENT_LOG(LEVEL_INFO, "Host VM VIF not connected for CIF port %1", portId);
      continue;
    }
    CFGAGENT_LOG(LEVEL_DEBUG, "CIF port [%1] reSync", portId);
    if (!SendCifUpdate(portId, vmPortId)) continue;
    MarrowEntityUpdate update;
    if (!ports_ || !ports_->ResyncPortProperty(portId, KCP_VIF_TYPE_CONTAINER, OPERATION_UPDATE, update)) {
      CFGAGENT_LOG(LEVEL_WARN, "Failed to build portSync msg for port [%1]", portId);
      continue;
    }
    if (!kcpConvertor_.SendPortResync(update, portId)) continue;
    info.outOfSync = 0;
  }
  return true;
}

// Takes a CIF port or a host's port. A listed CIF port is marked alone; otherwise the attachment
// rows give the port's VIF, and the CIF ports on that VIF are marked. If port P carries VIF h, and
// of CIF ports 1, 2 and 3 the first and last have host h, P marks 1 and 3.
void CIFConfig::MarkOutOfSync(const std::string& portId) {
  auto it = cifPortList_.find(portId);
  if (it != cifPortList_.end()) {
    it->second.outOfSync = 1;
    CFGAGENT_LOG(LEVEL_INFO, "CIF port %1 is out of sync with DP", portId);
    return;
  }
  if (!configTable_) return;
  StateCacheConfigTable::RowList rows;
  configTable_->QueryDesiredPropertyByType(LOG_SWITCH_PORT_CONFIG, LSP_ATTACHMENT, rows);
  for (const auto& row : rows) {
    // Row ids are serialized UUIDs while `portId` is text, hence the conversion before comparing.
    if (SerializedUuidToString(row.objectId) != portId) continue;
    v::LogSwitchPortConfigMsg port;
    port.ParsePartialFromString(row.propertyValue);
    if (!port.attachment().has_vif_attachment() || !port.attachment().vif_attachment().has_vif_id()) return;
    const std::string& hostVif = port.attachment().vif_attachment().vif_id();
    for (auto& [cifPort, info] : cifPortList_) {
      if (info.hostVifId != hostVif) continue;
      info.outOfSync = 1;
      CFGAGENT_LOG(LEVEL_INFO, "CIF %1 is set out of sync when its host VM port %2 is set of of sync", info.cifVifId,
                   portId);
    }
    return;
  }
}

void CIFConfig::ClearSyncFlags() {
  for (auto& [portId, info] : cifPortList_) info.outOfSync = 0;
}

bool CIFConfig::HasCifPort(const std::string& portId) const {
  return IsCifPortListed(portId) || FindCorvaneVifByPort(portId) != nullptr;
}

bool CIFConfig::HasCifPortEntry(const std::string& portId) const {
  return IsCorvaneHxknicPort(portId) || IsCifPortListed(portId);
}

// Adds to `out` without clearing it; a listed port whose host VIF has no logical port at this
// moment is left out.
void CIFConfig::GetAttachedCifPorts(std::list<std::string>& out) const {
  for (const auto& [portId, info] : cifPortList_) {
    std::string vmPortId;
    if (FindAttachedPort(info.hostVifId, vmPortId)) out.push_back(portId);
  }
}

}  // namespace CfgAgent
