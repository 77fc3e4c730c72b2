// The feed of the corvane service's container configuration cache: every
// logical switch port's attachment, switch, address bindings and parent-VIF
// marker, every router port's first subnet and every VIF's state, once in
// full when the channel is set and afterwards as the tables change.
#include "agents/config/corvane/corvane_service.h"
#include "agents/config/netsvc/cif_config.h"
#include "agents/config/runtime/logger.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;

namespace {

// Decodes state-cache rows into records and hands them in lists to the corvane service through
// SendFeed. The change callbacks build one list per batch and send it as an incremental update,
// while the Collect methods only append to the caller's list. Both paths share the Add helpers,
// which look up a port's switch and bindings in configTable_, so an attachment can bring them
// along although only its own row changed. Each attribute carries an update flag: 1 when the row's
// operation is OPERATION_UPDATE, 0 for any other operation.
uint32_t UpdateFlag(uint32_t operation) { return operation == OPERATION_UPDATE ? 1 : 0; }

// Sets one attribute of the working record and appends a copy of the
// record as it stands.
void AppendAttribute(CifConfigUpdate& record, uint16_t type, uint32_t update, std::string value,
                     CifConfigUpdateList& list) {
  CifAttribute& attribute = record[type];
  attribute.update = update;
  attribute.value = std::move(value);
  // The list gets a copy because the caller goes on filling the same record. Attributes set
  // earlier therefore ride along: an attachment followed by a switch id gives one record with the
  // attachment alone and a second with both.
  list.push_back(record);
}

std::string SubnetText(const v::IpSubnetAddressMsg& subnet) { return subnet.ShortDebugString(); }

}  // namespace

void CIFConfig::SendFeed(const CifConfigUpdateList& list, bool fullSync) {
  // An empty incremental list is dropped here, so callers need not check for one. An empty full
  // sync still goes through.
  if (!corvane_ || (list.empty() && !fullSync)) return;
  corvane_->UpdateCifConfigTable(list, fullSync);
}

bool CIFConfig::QuerySwitchId(const std::string& id, std::string& serializedSwitchId) const {
  UuidMsg uuid;
  std::string value;
  // The id is a serialized UuidMsg, not text. When there is no table, the id does not parse or the
  // port has no switch property, the result is false and the output string is left untouched.
  if (!configTable_ || !uuid.ParsePartialFromString(id) ||
      !configTable_->QueryDesiredProperty(uuid, LSP_SWITCH_ID, value)) {
    return false;
  }
  v::LogSwitchPortConfigMsg port;
  port.ParsePartialFromString(value);
  serializedSwitchId = port.log_switch_id().SerializePartialAsString();
  return true;
}

void CIFConfig::AddVifAttachment(const std::string& id, const v::LogSwitchPortAttachmentMsg& attachment,
                                 uint32_t operation, CifConfigUpdateList& list) const {
  CifConfigUpdate record;
  record.id = id;
  const uint32_t update = UpdateFlag(operation);
  const v::LogSwitchPortVifAttachmentMsg& vif = attachment.vif_attachment();
  // Only attachments that concern containers are fed: the PARENT and CHILD types, and an
  // attachment of whatever type that has an app id. For the rest neither this block nor the
  // binding lookup below adds a record.
  const bool container = vif.type() == v::LogSwitchPortVifAttachmentMsg::PARENT ||
                         vif.type() == v::LogSwitchPortVifAttachmentMsg::CHILD || vif.has_app_id();
  if (container) {
    AppendAttribute(record, CIF_ATTR_VIF_ATTACHMENT, update, vif.SerializePartialAsString(), list);
    CFGAGENT_LOG(LEVEL_DEBUG, "Corvane: Insert VIF attachment %1 (update: %2)", vif.ShortDebugString(), update);
    std::string switchId;
    // The switch is looked up only for an update, so a removal yields just the attachment record
    // with flag 0. A port whose switch is not known yet is still fed, without this attribute.
    if (operation == OPERATION_UPDATE && QuerySwitchId(id, switchId)) {
      AppendAttribute(record, CIF_ATTR_SWITCH_ID, update, switchId, list);
      CFGAGENT_LOG(LEVEL_DEBUG, "Corvane: Insert LSP switch id %1 (update: %2)", SerializedUuidToString(switchId),
                   update);
    }
  }
  // Bindings follow only for a CHILD attachment or one with an app id, so a plain PARENT stops
  // here. An updated CHILD with a known switch and two bindings ends up as four records:
  // attachment, switch added, first binding, second binding.
  if (operation != OPERATION_UPDATE ||
      (vif.type() != v::LogSwitchPortVifAttachmentMsg::CHILD && !vif.has_app_id())) {
    return;
  }
  UuidMsg uuid;
  std::string value;
  if (!configTable_ || !uuid.ParsePartialFromString(id) ||
      !configTable_->QueryDesiredProperty(uuid, LSP_ADDRESS_BINDINGS, value)) {
    return;
  }
  v::LogSwitchPortConfigMsg port;
  port.ParsePartialFromString(value);
  for (const v::LogSwitchPortAddressBindingMsg& binding : port.address_binding()) {
    // Bindings share one attribute type, so each overwrites the previous one in the working
    // record. The copy appended per binding is what keeps them all in the list.
    AppendAttribute(record, CIF_ATTR_ADDRESS_BINDING, update, binding.SerializePartialAsString(), list);
    CFGAGENT_LOG(LEVEL_DEBUG, "Corvane: Insert address binding %1 (update: %2)", binding.ShortDebugString(), update);
  }
}

void CIFConfig::AddLinkAttachment(const std::string& id, const v::LogSwitchPortAttachmentMsg& attachment,
                                  uint32_t operation, CifConfigUpdateList& list) const {
  CifConfigUpdate record;
  record.id = id;
  const uint32_t update = UpdateFlag(operation);
  // Unlike VIF attachments, link attachments are not filtered by type. The peer router port's
  // subnet is not added here but left to the caller.
  AppendAttribute(record, CIF_ATTR_LINK_ATTACHMENT, update, attachment.link_attachment().SerializePartialAsString(),
                  list);
  CFGAGENT_LOG(LEVEL_DEBUG, "Corvane: Insert link attachment %1 (update: %2)",
               attachment.link_attachment().ShortDebugString(), update);
  std::string switchId;
  if (operation == OPERATION_UPDATE && QuerySwitchId(id, switchId)) {
    AppendAttribute(record, CIF_ATTR_SWITCH_ID, update, switchId, list);
    CFGAGENT_LOG(LEVEL_DEBUG, "Corvane: Insert link LSP switchid %1 (update: %2)", SerializedUuidToString(switchId),
                 update);
  }
}

void CIFConfig::AddParentVifConfig(const std::string& id, uint32_t update, const v::LogSwitchPortConfigMsg& port,
                                   CifConfigUpdateList& list) const {
  for (const v::KeyValuePairMsg& entry : port.extra_config()) {
    // Only the first entry with the parent-VIF key counts, since the method returns after it. A
    // port without that key adds no record.
    if (entry.key() != PARENT_VIF_KEY) continue;
    CifConfigUpdate record;
    record.id = id;
    AppendAttribute(record, CIF_ATTR_PARENT_VIF, update, entry.value(), list);
    CFGAGENT_LOG(LEVEL_DEBUG, "Corvane: Process extra config %1 (update: %2)", entry.ShortDebugString(), update);
    return;
  }
}

void CIFConfig::AddVifUpdate(const std::string& vifId, const CorvaneVifInfo& vif, uint32_t update,
                             CifConfigUpdateList& list) {
  v::VifStateMsg state;
  state.set_id(vifId);
  CifConfigUpdate record;
  record.id = vifId;
  // This record is keyed by the VIF id, not by a port id. The serialized message holds nothing but
  // that id; the type, host switch, address and mask travel beside it in the attribute's vif
  // member. VM VIFs and hxknics both come through here.
  CifAttribute& attribute = record[CIF_ATTR_VIF_STATE];
  attribute.update = update;
  attribute.value = state.SerializePartialAsString();
  attribute.vif = vif;
  list.push_back(std::move(record));
  CFGAGENT_LOG(LEVEL_DEBUG, "Corvane: send VIF %1 host switch %2 IP %3 mask %4 type %5, update %6", vifId,
               vif.hostSwitchId, vif.ip, vif.mask, vif.type, update);
}

// ---- the tables' changes -----------------------------------------------------------------------

void CIFConfig::ProcessConfigDesiredStateUpdate(const UpdateList& rows, bool) {
  CifConfigUpdateList list;
  // Attachments first, so a port's switch and bindings follow its attachment.
  for (uint32_t type : {LSP_ATTACHMENT, LSP_SWITCH_ID, LSP_ADDRESS_BINDINGS, LSP_EXTRA_CONFIGS}) {
    for (const VelkDBUpdateMsg& row : rows) {
      if (row.propertyType != type) continue;
      // The value of each of these properties is itself a port message with the property's own
      // field filled in, so one parse serves all four types.
      v::LogSwitchPortConfigMsg port;
      port.ParsePartialFromString(row.propertyValue);
      const uint32_t update = UpdateFlag(row.operation);
      CifConfigUpdate record;
      record.id = row.objectId;
      switch (type) {
        case LSP_ATTACHMENT:
          if (port.attachment().has_vif_attachment()) {
            AddVifAttachment(row.objectId, port.attachment(), row.operation, list);
          } else if (port.attachment().has_link_attachment()) {
            AddLinkAttachment(row.objectId, port.attachment(), row.operation, list);
            // The peer router port's subnet is read from the L3 table at once, because its own row
            // need not change in this batch. A removed link needs no lookup.
            if (row.operation == OPERATION_UPDATE) {
              CollectRouterPortSubnetsOf(port.attachment().link_attachment().peer_router_port_uuid(), list);
            }
          }
          break;
        case LSP_SWITCH_ID:
          AppendAttribute(record, CIF_ATTR_SWITCH_ID, update, port.log_switch_id().SerializePartialAsString(), list);
          CFGAGENT_LOG(LEVEL_DEBUG, "Corvane: Process LSP switchid %1 (update: %2)",
                       UuidMsgToString(port.log_switch_id()), update);
          break;
        case LSP_ADDRESS_BINDINGS:
          for (const v::LogSwitchPortAddressBindingMsg& binding : port.address_binding()) {
            AppendAttribute(record, CIF_ATTR_ADDRESS_BINDING, update, binding.SerializePartialAsString(), list);
            CFGAGENT_LOG(LEVEL_DEBUG, "Corvane: Process address binding %1 (update: %2)", binding.ShortDebugString(),
                         update);
          }
          break;
        // Only LSP_EXTRA_CONFIGS can arrive here, as the outer loop supplies no other type. A type
        // added to that loop needs its own case.
        default:
          AddParentVifConfig(row.objectId, update, port, list);
      }
    }
  }
  SendFeed(list, false);
}

void CIFConfig::ProcessConfigRuntimeStateUpdate(const UpdateList& rows, bool) {
  CifConfigUpdateList list;
  for (const VelkDBUpdateMsg& row : rows) {
    // Only a VIF's object row passes, one with no property type and an empty value; property rows
    // say nothing about whether the VIF exists.
    if (row.propertyType != INVALID_PROPERTY || !row.propertyValue.empty()) continue;
    std::string hostSwitch;
    // The host switch stays empty when the VIF has no connected port, and the VIF is fed all the
    // same. Address and mask are 0 for a VM's VIF; only hxknics supply them.
    if (ports_) ports_->GetVifHostSwitch(row.objectId, hostSwitch);
    AddVifUpdate(row.objectId, {CORVANE_VIF_VM, hostSwitch, 0, 0}, UpdateFlag(row.operation), list);
  }
  SendFeed(list, false);
}

void CIFConfig::OnDesiredStateUpdate(const UpdateList& rows, bool) {
  CifConfigUpdateList list;
  for (const VelkDBUpdateMsg& row : rows) {
    if (row.objectType != LOG_ROUTER_PORT_CONFIG) continue;
    v::LogRouterPortConfigMsg routerPort;
    routerPort.ParsePartialFromString(row.propertyValue);
    // A router port row without a subnet feeds nothing, whatever its operation. The record id
    // comes from the decoded message rather than from the row.
    if (routerPort.subnet_size() == 0) continue;
    CifConfigUpdate record;
    record.id = routerPort.id().SerializePartialAsString();
    AppendAttribute(record, CIF_ATTR_GATEWAY_SUBNET, UpdateFlag(row.operation),
                    routerPort.subnet(0).SerializePartialAsString(), list);
  }
  SendFeed(list, false);
}

// ---- the full pull ---------------------------------------------------------------------------------

void CIFConfig::CollectLspConfigs(CifConfigUpdateList& list) const {
  if (!configTable_) return;
  StateCacheConfigTable::RowList rows;
  configTable_->QueryDesiredPropertyByType(LOG_SWITCH_PORT_CONFIG, LSP_ATTACHMENT, rows);
  for (const auto& row : rows) {
    v::LogSwitchPortConfigMsg port;
    port.ParsePartialFromString(row.propertyValue);
    if (port.attachment().has_vif_attachment()) {
      AddVifAttachment(row.objectId, port.attachment(), OPERATION_UPDATE, list);
    } else if (port.attachment().has_link_attachment()) {
      // Peer subnets are not gathered here as they are on a change; in a full pull
      // CollectRouterPortSubnets brings in those of all router ports.
      AddLinkAttachment(row.objectId, port.attachment(), OPERATION_UPDATE, list);
    }
  }
  // The row list is reused, so it is emptied to keep attachment rows out of the extra-config pass.
  rows.clear();
  configTable_->QueryDesiredPropertyByType(LOG_SWITCH_PORT_CONFIG, LSP_EXTRA_CONFIGS, rows);
  for (const auto& row : rows) {
    v::LogSwitchPortConfigMsg port;
    port.ParsePartialFromString(row.propertyValue);
    AddParentVifConfig(row.objectId, 1, port, list);
  }
}

namespace {

// A router port's first subnet, from its object row.
void AddRouterPortSubnet(const StateCacheL3Entry& row, CifConfigUpdateList& list) {
  v::LogRouterPortConfigMsg routerPort;
  routerPort.ParsePartialFromString(row.value);
  CFGAGENT_LOG(LEVEL_DEBUG, "Corvane: Insert LRPID %1", UuidMsgToString(routerPort.id()));
  // A router port with no subnet is logged but adds no record, so finding a row does not imply
  // that the list grew.
  if (routerPort.subnet_size() == 0) return;
  CifConfigUpdate record;
  record.id = routerPort.id().SerializePartialAsString();
  AppendAttribute(record, CIF_ATTR_GATEWAY_SUBNET, 1, routerPort.subnet(0).SerializePartialAsString(), list);
  CFGAGENT_LOG(LEVEL_DEBUG, "Corvane: Insert LRP subnet %1", SubnetText(routerPort.subnet(0)));
}

}  // namespace

void CIFConfig::CollectRouterPortSubnets(CifConfigUpdateList& list) const {
  if (!l3Table_) return;
  StateCacheL3Table::EntryList rows;
  l3Table_->QueryRemotePropertyByType(LOG_ROUTER_PORT_CONFIG, INVALID_PROPERTY, rows);
  for (const StateCacheL3Entry& row : rows) AddRouterPortSubnet(row, list);
}

void CIFConfig::CollectRouterPortSubnetsOf(const UuidMsg& routerPortId, CifConfigUpdateList& list) const {
  if (!l3Table_) return;
  StateCacheL3Table::EntryList rows;
  l3Table_->QueryRemoteObject(routerPortId, rows);
  for (const StateCacheL3Entry& row : rows) {
    // A lookup by object id may return other rows too; only the object row of a router port holds
    // the message that AddRouterPortSubnet parses.
    if (row.objectType == LOG_ROUTER_PORT_CONFIG && row.propertyType == INVALID_PROPERTY) AddRouterPortSubnet(row, list);
  }
}

void CIFConfig::CollectVifStates(CifConfigUpdateList& list) {
  // The hxknics come from memory and go in before the table check, so they are reported even when
  // there is no configuration table.
  for (const CorvaneHxknic& h : corvaneHxknics_) {
    AddVifUpdate(h.nicName, {CORVANE_VIF_HXKNIC, h.hostSwitchId, h.ip, h.mask}, 1, list);
  }
  if (!configTable_) return;
  StateCacheConfigTable::RowList rows;
  configTable_->GetAllRuntimeEntries(rows);
  for (const auto& row : rows) {
    if (row.propertyType != INVALID_PROPERTY) continue;
    std::string hostSwitch;
    if (ports_) ports_->GetVifHostSwitch(row.objectId, hostSwitch);
    AddVifUpdate(row.objectId, {CORVANE_VIF_VM, hostSwitch, 0, 0}, 1, list);
  }
}

}  // namespace CfgAgent
