// The converter's data, dispatch, lifecycle and the VUR session state.
#include "agents/config/switching/marrow_prop_convertor.h"

#include <mutex>

#include "agents/config/cli/cli_util.h"
#include "agents/config/kcp/kcp_msg.h"
#include "agents/config/netsvc/cif_config.h"
#include "agents/config/netsvc/ipfix_app.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/io_worker.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/runtime/xmalloc.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_upm.pb.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;
using Lock = std::lock_guard<std::recursive_mutex>;

MarrowPropConvertor::MarrowPropConvertor(StateCache* stateCache, IConfigApp* configApp,
                                         ozn::Corvane::Service* containerChannel,
                                         std::shared_ptr<ozn::upm::IUPMService> upmService)
    : kcpConvertor_(configApp), configTable_(stateCache->GetConfigTable()), upmService_(std::move(upmService)) {
  resyncTimer_.reset(new Timer(GetIoService(), &MarrowPropConvertor::OnResyncProperty, this));
  cifConfig_.reset(new CIFConfig(stateCache, configApp, this, this, containerChannel));
  ipfixApp_.reset(new IpfixApp(configApp, configTable_.get(), upmService_, this));
  masterVurSession_.set_state(v::VurSessionMsg::DISCONNECTED);
  FillHandlers();
  resyncTimer_->Start(RESYNC_INTERVAL_US);
  tagSetKeys_["com.talvor.port.extraConfig.vm.tagset"] = 322;
  for (uint16_t n = 1; n <= 9; ++n) tagSetKeys_["com.talvor.port.extraConfig.vm.tagset" + std::to_string(n)] = 322 + n;
}

MarrowPropConvertor::~MarrowPropConvertor() { CFGAGENT_LOG(LEVEL_DEBUG, "MarrowPropConvertor destructor"); }

void MarrowPropConvertor::FillHandlers() {
  using namespace std::placeholders;
  auto bind = [this](bool (MarrowPropConvertor::*h)(const Uuid&, const Operation&, const PropertyType&,
                                                   const std::string&, MarrowEntityUpdate&)) {
    return Handler(std::bind(h, this, _1, _2, _3, _4, _5));
  };
  for (uint32_t t : {LS_VNI, LS_REPLICATION_MODE, LS_VLAN, LS_ADMIN_STATE_UP, LS_VLAN_TRUNK, LS_UPLINK_TEAMING_POLICY}) {
    handlers_[t] = bind(&MarrowPropConvertor::HandleLSPropertyUpdate);
  }
  handlers_[LSP_SWITCH_ID] = bind(&MarrowPropConvertor::HandleLSPSwitchIDUpdate);
  handlers_[LSP_ATTACHMENT] = bind(&MarrowPropConvertor::HandleLSPAttachmentUpdate);
  handlers_[LSP_ADMIN_STATE_UP] = bind(&MarrowPropConvertor::HandleLSPAdminStateUpdate);
  handlers_[LSP_ADDRESS_BINDINGS] = bind(&MarrowPropConvertor::HandleLSPAddrBindingsUpdate);
  handlers_[LSP_EXTRA_CONFIGS] = bind(&MarrowPropConvertor::HandleLSPExtraConfigUpdate);
  handlers_[TN_TRANSPORT_SWITCHES] = bind(&MarrowPropConvertor::HandleTransportSwitchUpdate);
  handlers_[BRIDGE_NODES] = bind(&MarrowPropConvertor::HandleBridgeNodesUpdate);
  handlers_[LSP_SWITCH_SECURITY] = bind(&MarrowPropConvertor::HandleLSPSwitchSecurityUpdate);
  handlers_[LSP_QOS] = bind(&MarrowPropConvertor::HandleLSPQoSUpdate);
  handlers_[LSP_MAC_MANAGEMENT] = bind(&MarrowPropConvertor::HandleLSPMacMgmtUpdate);
  handlers_[LSP_IP_DISCOVERY] = bind(&MarrowPropConvertor::HandleLSPIpDiscoveryUpdate);
  handlers_[LSP_IGNORE_BINDINGS] = bind(&MarrowPropConvertor::HandleLSPIgnoreBindingsUpdate);
  handlers_[LSP_MIRROR_TARGETS] = bind(&MarrowPropConvertor::HandleLSPMirrorTargetUpdate);
  handlers_[PMS_LOGICAL_PORT_MIRROR_SESSION] = bind(&MarrowPropConvertor::HandleLSPMirrorSessionUpdate);
  handlers_[PMS_UPLINK_PORT_MIRROR_SESSION] = bind(&MarrowPropConvertor::HandleUplinkMirrorSessionUpdate);
  handlers_[PMS_RSPAN_SRC_MIRROR_SESSION] = bind(&MarrowPropConvertor::HandleLSPRSPANSrcMirrorSessionUpdate);
  handlers_[PMS_RSPAN_DST_MIRROR_SESSION] = bind(&MarrowPropConvertor::HandleLSPRSPANDstMirrorSessionUpdate);
  handlers_[PMS_L3SPAN_MIRROR_SESSION] = bind(&MarrowPropConvertor::HandleLSPL3SPANMirrorSessionUpdate);
}

void MarrowPropConvertor::Start(const boost::property_tree::ptree& config) {
  flowCacheEnabled_ = config.get<bool>("features.flowCache.enabled", true);
  flowCacheMcastEnabled_ = config.get<bool>("features.flowCache.mcastEnabled", true);
  CFGAGENT_LOG(LEVEL_INFO, "MarrowPropConvertor start: FC enabled %1, mcastEnabled %2", flowCacheEnabled_,
               flowCacheMcastEnabled_);
  ipfixApp_->Start(
      config.get<std::string>("ipfix.rulesetFile", IpfixConfigObserver::DEFAULT_RULESET_FILE));
  SendDataplaneMsg(BuildVurSessionStateMsg(false));
  if (upmService_) {
    boost::intrusive_ptr<MarrowPropConvertor> self(this);
    upmService_->AddProfileMonitor(
        [self](const std::vector<ozn::upm::ProfileUpdate>& updates, bool fullSync) {
          self->UPMMonitorCallback(updates, fullSync);
        },
        ozn::upm::ENTITY_TN, {v::LATENCY_CONFIG}, 1);
    upmService_->AddProfileMonitor(
        [self](const std::vector<ozn::upm::ProfileUpdate>& updates, bool fullSync) {
          self->UPMLogicalSwitchPortCallback(updates, fullSync);
        },
        ozn::upm::ENTITY_LSP, {v::IP_DISCOVERY_CONFIG}, 1);
  }
}

void MarrowPropConvertor::Stop() {
  Lock lock(GetGlobalMutex());
  CFGAGENT_LOG(LEVEL_INFO, "MarrowPropConvertor stop");
  ipfixApp_->Stop();
  cifConfig_->Stop();
  if (resyncTimer_) {
    resyncTimer_->Cancel();
    resyncTimer_.reset();
  }
  // The valtry timer holds this object while it runs: drop it too, so the
  // converter can go with its owner.
  if (valtrySyncTimer_) {
    valtrySyncTimer_->Cancel();
    valtrySyncTimer_.reset();
  }
  configTable_.reset();
  ipfixApp_.reset();
  cifConfig_.reset();
}

// ---- row intake --------------------------------------------------------------------

void MarrowPropConvertor::HandlePropertyUpdate(uint32_t objectType, const std::string& serializedId,
                                               uint32_t operation, uint32_t propertyType, const std::string& value) {
  if (!configTable_) return;  // stopped
  UuidMsg msg;
  msg.ParsePartialFromString(serializedId);
  const Uuid id(msg);
  if (objectType == LOG_SWITCH_PORT_CONFIG && portList_.count(id.ToString()) == 0) {
    if (operation == OPERATION_DELETE) {
      CFGAGENT_LOG(LEVEL_DEBUG, "Port [%1] has been removed during VIF disconnecting", id.ToString());
      ReapplyPortMirrorSessions(id.ToString());
      return;
    }
    if (propertyType != LSP_SWITCH_SECURITY && propertyType != LSP_ATTACHMENT) return;
  }
  if (objectType == LOG_SWITCH_CONFIG && operation == OPERATION_UPDATE) {
    // A service-plane switch (sub-type unset or east-west) takes the SPF
    // ports of its host switch, whatever property changed.
    std::string typeValue;
    if (configTable_->QueryDesiredProperty(msg, LS_TYPE, typeValue)) {
      v::LogSwitchConfigMsg ls;
      ls.ParsePartialFromString(typeValue);
      std::string subValue;
      configTable_->QueryDesiredProperty(msg, LS_SP_SUBTYPE, subValue);
      v::LogSwitchConfigMsg sub;
      sub.ParsePartialFromString(subValue);
      std::string hostSwitch;
      if (ls.has_type() && ls.type() == v::LogSwitchConfigMsg::SERVICE_PLANE &&
          (!sub.has_sp_sub_type() || sub.sp_sub_type() == v::LogSwitchConfigMsg::SP_EW) &&
          GetHostSwitchOfLogicalSwitch(id, hostSwitch)) {
        for (auto& [portId, entry] : portList_) {
          if (!IsSpfPort(portId) || entry.hostSwitchId != hostSwitch) continue;
          if (entry.logicalSwitchId.empty()) {
            CFGAGENT_LOG(LEVEL_INFO, "Add LSwitch %1 for SPF port %2", id.ToString(), portId);
          } else {
            CFGAGENT_LOG(LEVEL_INFO, "Update LSwitch %1 -> LSwitch %2 for SPF port %3", entry.logicalSwitchId,
                         id.ToString(), portId);
          }
          entry.logicalSwitchId = id.ToString();
          MarrowEntityUpdate spf;
          if (BuildConfigMsgForSPFPort(operation, entry.hostSwitchId, portId, spf) && kcpConvertor_.SendUpdate(spf)) {
            CFGAGENT_LOG(LEVEL_INFO, "Set lSwitch properties on SPF port [%1]", portId);
          }
        }
      }
    }
  }
  auto handler = handlers_.find(propertyType);
  if (handler == handlers_.end()) {
    CFGAGENT_LOG(LEVEL_DEBUG, "MarrowPropConvertor received unknown update message property type: %1", propertyType);
    return;
  }
  MarrowEntityUpdate update;
  const Operation op = static_cast<Operation>(operation);
  const PropertyType type = static_cast<PropertyType>(propertyType);
  if (handler->second(id, op, type, value, update) && kcpConvertor_.SendUpdate(update)) {
    CFGAGENT_LOG(LEVEL_DEBUG, "MarrowPropConvertor sent msg to data plane");
  }
}

void MarrowPropConvertor::UpdateCifConfig(const UpdateList& rows, bool) {
  if (cifConfig_) cifConfig_->UpdateConfig(rows);
}

// ---- VUR session state --------------------------------------------------------------

bool MarrowPropConvertor::IsVurStateUp(const v::VurSessionMsg& master, uint32_t store, uint32_t proxy) {
  return master.state() == v::VurSessionMsg::CONNECTED && store == 1 && proxy == 1;
}

void MarrowPropConvertor::OnDaemonHealthStateUpdate(uint32_t value, uint32_t kind) {
  Lock lock(GetGlobalMutex());
  const bool before = IsVurStateUp(masterVurSession_, storeConnected_, proxyConnected_);
  bool after = false;
  if (kind == 0) {
    after = value == 1 && storeConnected_ == 1 && proxyConnected_ == 1;
  } else if (kind == 1) {
    after = masterVurSession_.state() == v::VurSessionMsg::CONNECTED && value == 1 && proxyConnected_ == 1;
  } else if (kind == 2) {
    after = masterVurSession_.state() == v::VurSessionMsg::CONNECTED && storeConnected_ == 1 && value == 1;
  }
  if (before == after) return;
  CFGAGENT_LOG(LEVEL_INFO, "MarrowPropConvertor::OnDaemonHealthStateUpdate: VURSessionState changed to %1",
               after ? "up" : "down");
  SendDataplaneMsg(BuildVurSessionStateMsg(after));
}

void MarrowPropConvertor::SetDaemonHealthState(uint32_t connected, uint32_t kind) {
  Lock lock(GetGlobalMutex());
  OnDaemonHealthStateUpdate(connected, kind);
  if (kind == 1) storeConnected_ = connected;
  if (kind == 2) proxyConnected_ = connected;
}

void MarrowPropConvertor::HandleVurSessionUpdate(const UpdateList& rows, bool) {
  for (const VelkDBUpdateMsg& row : rows) {
    if (row.operation == OPERATION_UPDATE) {
      v::VurSessionMsg session;
      session.ParsePartialFromString(row.propertyValue);
      if (!session.master()) continue;
      Lock lock(GetGlobalMutex());
      OnDaemonHealthStateUpdate(session.state() == v::VurSessionMsg::CONNECTED ? 1 : 0, 0);
      masterVurSession_ = session;
    } else if (row.operation == OPERATION_DELETE) {
      Lock lock(GetGlobalMutex());
      if (row.objectId != masterVurSession_.vur_id().SerializeAsString()) continue;
      v::VurSessionMsg copy = masterVurSession_;
      copy.set_state(v::VurSessionMsg::DISCONNECTED);
      OnDaemonHealthStateUpdate(0, 0);
      masterVurSession_ = copy;
    }
  }
}

uint8_t* MarrowPropConvertor::BuildVurSessionStateMsg(bool up) {
  const char* text = up ? "up" : "down";
  const size_t valueLen = std::strlen(text) + 1;
  const size_t len = 76 + 4 + valueLen;
  auto* m = static_cast<uint8_t*>(XMalloc(len));
  std::memset(m, 0, len);
  KcpPutTlv(m, KCP_MSG_UPDATE, static_cast<uint16_t>(len));
  KcpPutTlv(m + 5, KCP_UPDATE_GNS_PROP, static_cast<uint16_t>(len - 5));
  m[73] = KCP_OP_UPDATE;
  KcpPut16(m + 74, static_cast<uint16_t>(67 + 4 + valueLen));
  KcpPutTlv(m + 76, 1, static_cast<uint16_t>(4 + valueLen));
  std::memcpy(m + 80, text, valueLen);
  return m;
}

void MarrowPropConvertor::AddVurSessionStateProperty(std::list<GnsPropertyItem>& items) {
  Lock lock(GetGlobalMutex());
  const char* text = IsVurStateUp(masterVurSession_, storeConnected_, proxyConnected_) ? "up" : "down";
  items.push_back(MakeGnsPropertyItem("", 1, text, std::strlen(text) + 1));
}

// ---- sending and helpers --------------------------------------------------------------

void MarrowPropConvertor::SendDataplaneMsg(uint8_t* msg) { kcpConvertor_.SendMsg(msg); }

void MarrowPropConvertor::SendUplinkMirrorSessions(const std::string& hostSwitchId, uint8_t operation) {
  std::list<GnsPropertyItem> items;
  AddUplinkMirrorSessionRecord(hostSwitchId, items);
  kcpConvertor_.SendGnsPropertyUpdate(operation, items);
}

bool MarrowPropConvertor::SendGns(uint8_t operation, std::list<GnsPropertyItem>& items) {
  if (items.empty()) return true;
  return kcpConvertor_.SendGnsPropertyUpdate(operation, items);
}

void MarrowPropConvertor::GetUplinkCache(std::list<UplinkEntry>& out) const {
  for (const auto& [name, entry] : uplinkCache_) out.push_back(entry);
}

void MarrowPropConvertor::AddPortProperties(const std::string& portId, const std::list<PortPropertyValue>& properties,
                                            MarrowEntityUpdate& update) {
  std::list<PortPropertyValue>& list = update.ports[portId];
  list.insert(list.end(), properties.begin(), properties.end());
}

void MarrowPropConvertor::AddPortProperties(const std::string& portId, std::list<PortPropertyValue>&& properties,
                                            MarrowEntityUpdate& update) {
  std::list<PortPropertyValue>& list = update.ports[portId];
  list.splice(list.end(), properties);
}

bool MarrowPropConvertor::IsCorvanePort(const std::string& portId, const std::string& vifId) {
  return portId.compare(0, 3, "hb-") == 0 || vifId.compare(0, 13, "corvaneHxknic") == 0;
}

bool MarrowPropConvertor::GetHostSwitchOfLogicalSwitch(const Uuid& logicalSwitchId, std::string& hostSwitchName) const {
  UuidMsg zone;
  if (!configTable_->GetLogicalSwitchTransportZone(SerializeUuid(logicalSwitchId.left, logicalSwitchId.right), zone)) {
    return false;
  }
  return configTable_->GetTransportSwitches(zone, hostSwitchName);
}

bool MarrowPropConvertor::HasDesired(const Uuid& id, uint32_t propertyType) const {
  std::string value;
  UuidMsg msg;
  msg.set_left(id.left);
  msg.set_right(id.right);
  return configTable_->QueryDesiredProperty(msg, propertyType, value);
}

}  // namespace CfgAgent
