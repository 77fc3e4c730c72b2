#include "agents/config/netsvc/ip_discovery.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "agents/config/kcp/kcp_msg.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;

void FreeVifDiscBindingsRecords(std::list<VifDiscBindingsRecord>& records) {
  for (VifDiscBindingsRecord& r : records) {
    for (uint8_t* p : r.properties) std::free(p);
  }
  records.clear();
}

namespace {

bool IsTolma(const v::VifDiscoveredBindingMsg& b) {
  return b.address_binding_type() == v::SOURCE_TOLMA || b.address_binding_type() == v::SOURCE_TOLMA_V6;
}

VelkDBUpdateMsg BindingRow(const v::VifStateMsg& state) {
  return VelkDBUpdateMsg(VIF_STATE, state.id(), OPERATION_UPDATE, VIF_IP_DISCOVEREDBINDING, state.SerializeAsString());
}

uint64_t MacBytesToU64(const uint8_t* m) {
  uint64_t v = 0;
  for (int i = 0; i < 6; ++i) v = (v << 8) | m[i];
  return v;
}

}  // namespace

IpDiscovery::IpDiscovery(StateCacheConfigTable* configTable, IIpDiscoveryOwner* owner)
    : configTable_(configTable), owner_(owner) {
  CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: Constructor");
}

IpDiscovery::~IpDiscovery() { CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: Destructor"); }

void IpDiscovery::Start() {
  CFGAGENT_LOG(LEVEL_INFO, "IpDiscovery: Start called");
  configTable_->RegisterDesiredStateObserver(LOG_SWITCH_PORT_CONFIG, this);
}

void IpDiscovery::Stop() {
  CFGAGENT_LOG(LEVEL_INFO, "IpDiscovery: Stop called");
  configTable_->UnregisterDesiredStateObserver(this);
  configTable_->UnregisterRuntimeStateObserver(this);
}

void IpDiscovery::UpdateDesiredState(const UpdateList& rows, bool isFullSync) {
  CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: UpdateDesiredState called, isFullSync = %1, msgs size = %2", isFullSync,
               static_cast<unsigned long>(rows.size()));
  if (rows.empty()) {
    CFGAGENT_LOG(LEVEL_INFO, "IpDiscovery: Received empty msgs from VelkDb");
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
  for (const VelkDBUpdateMsg& row : rows) {
    if (row.operation != OPERATION_UPDATE && row.operation != OPERATION_DELETE) {
      CFGAGENT_LOG(LEVEL_ERROR, "IpDiscovery: DaVif invalid op %1, not caching or writing to StateCache", row.operation)
          .tag("errorCode:LCP00001");
      continue;
    }
    v::DaVifMsg msg;
    msg.ParsePartialFromString(row.propertyValue);
    daVifs_[row.objectId] = msg;
  }
}

void IpDiscovery::DecodeBindings(const uint8_t* property, v::VifStateMsg& out) {
  const size_t n = (KcpGet16(property + 2) - 4u) / KCP_DISC_BINDING;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* e = property + 4 + i * KCP_DISC_BINDING;
    v::VifDiscoveredBindingMsg* b = out.add_discovered_binding();
    if (e[0] != 0) {
      b->mutable_vif_ip()->set_ipv4(KcpGet32(e + 1));
    } else {
      b->mutable_vif_ip()->set_ipv6(std::string(reinterpret_cast<const char*>(e + 1), 16));
    }
    b->mutable_vif_mac()->set_mac(MacBytesToU64(e + 17));
    // Network order, like every integer of the channel but the timestamp.
    b->set_vlan_id(KcpGet16(e + 23));
    switch (e[25]) {
      case 1: b->set_address_binding_type(v::SOURCE_DHCP_SNOOPING); break;
      case 2: b->set_address_binding_type(v::SOURCE_ARP_SNOOPING); break;
      case 8: b->set_address_binding_type(v::SOURCE_ND_SNOOPING); break;
      case 16: b->set_address_binding_type(v::SOURCE_DHCPV6_SNOOPING); break;
      default:
        CFGAGENT_LOG(LEVEL_ERROR, "IP Discovery: Received unsupported discovery source binding from datapath")
            .tag("errorCode:LCP00001");
        break;
    }
    uint64_t stamp;
    std::memcpy(&stamp, e + 26, sizeof stamp);  // host order
    b->set_discovered_time(stamp);
  }
}

v::VifStateMsg IpDiscovery::CurrentList(const std::string& vifId) const {
  v::VifStateMsg state;
  std::string value;
  if (configTable_->QueryRuntimeProperty(vifId, VIF_IP_DISCOVEREDBINDING, value)) state.ParsePartialFromString(value);
  return state;
}

void IpDiscovery::HandOn(UpdateList& rows, bool fullSync, bool vifConnectionUpdate) {
  if (fullSync) {
    owner_->OnIpDiscoveryUpdate(rows, vifConnectionUpdate);
  } else if (!rows.empty()) {
    configTable_->UpdateRuntimeState(rows, false);
  }
}

void IpDiscovery::ProcessIpDiscList(const std::list<VifDiscBindingsRecord>& records, bool isVifFullSync) {
  CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: ProcessIpDiscList called, isVifFullSync = %1", isVifFullSync);
  UpdateList rows;
  for (const VifDiscBindingsRecord& r : records) {
    for (const uint8_t* property : r.properties) {
      CFGAGENT_LOG(LEVEL_INFO, "IpDiscovery: ProcessIpDiscList, received , update related to VIF : %1, operation : %2",
                   r.vifId, r.operation);
      const v::VifStateMsg current = CurrentList(r.vifId);
      v::VifStateMsg next;
      next.set_id(r.vifId);
      if (r.operation == KCP_OP_UPDATE) DecodeBindings(property, next);
      if (r.operation == KCP_OP_UPDATE || r.operation == KCP_OP_DELETE) {
        for (const auto& b : current.discovered_binding()) {
          if (IsTolma(b)) *next.add_discovered_binding() = b;
        }
      }
      rows.push_back(BindingRow(next));
    }
  }
  HandOn(rows, isVifFullSync, false);
}

bool IpDiscovery::CheckTolma(const std::string& vifId, bool v6) const {
  UuidMsg port;
  if (!configTable_->GetLogicalPortAttachment(vifId, port)) return false;
  std::string value;
  if (!configTable_->QueryDesiredProperty(port, LSP_IP_DISCOVERY, value) || value.empty()) return false;
  v::LogSwitchPortConfigMsg msg;
  msg.ParsePartialFromString(value);
  if (!msg.has_ip_discovery()) return false;
  return v6 ? msg.ip_discovery().tolma_v6_enabled() : msg.ip_discovery().tolma_enabled();
}

void IpDiscovery::ProcessVifUpdate(const UpdateList& vifRows, bool isVifFullSync) {
  std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
  CFGAGENT_LOG(LEVEL_INFO, "IpDiscovery: ProcessVifUpdate with upds size : %1, isVifFullSync : %2",
               static_cast<unsigned long>(vifRows.size()), isVifFullSync);
  UpdateList rows;
  for (const VelkDBUpdateMsg& vif : vifRows) {
    if (vif.operation != OPERATION_UPDATE) continue;
    const bool v4 = CheckTolma(vif.objectId, false), v6 = CheckTolma(vif.objectId, true);
    if (!v4 && !v6) {
      CFGAGENT_LOG(LEVEL_INFO, "IpDiscovery: ProcessiVifUpdate VIF %1 tolma binding not enabled, not updating stateCache",
                   vif.objectId);
      continue;
    }
    const v::VifStateMsg current = CurrentList(vif.objectId);
    bool t4 = false, t6 = false;
    for (const auto& b : current.discovered_binding()) {
      t4 = t4 || b.address_binding_type() == v::SOURCE_TOLMA;
      t6 = t6 || b.address_binding_type() == v::SOURCE_TOLMA_V6;
    }
    if (t4 == v4 && t6 == v6) continue;  // current
    auto cached = daVifs_.find(vif.objectId);
    if (cached == daVifs_.end()) continue;
    v::VifStateMsg next;
    next.set_id(vif.objectId);
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr)) * 1000u;
    for (const auto& d : cached->second.vif_binding()) {
      const bool isV4 = d.ip_address().has_ipv4();
      if (isV4 ? !v4 : (!d.ip_address().has_ipv6() || !v6)) continue;
      if (!d.mac_address().has_mac()) continue;
      if (d.source_type() != v::SOURCE_TOLMA && d.source_type() != v::SOURCE_TOLMA_V6) continue;
      v::VifDiscoveredBindingMsg* b = next.add_discovered_binding();
      if (isV4) {
        b->mutable_vif_ip()->set_ipv4(d.ip_address().ipv4());
      } else {
        b->mutable_vif_ip()->set_ipv6(d.ip_address().ipv6());
      }
      b->mutable_vif_mac()->set_mac(d.mac_address().mac());
      b->set_address_binding_type(d.source_type());
      b->set_vlan_id(0);
      b->set_discovered_time(now);
    }
    for (const auto& b : current.discovered_binding()) {
      if (!IsTolma(b)) *next.add_discovered_binding() = b;
    }
    rows.push_back(BindingRow(next));
  }
  HandOn(rows, isVifFullSync, true);
}

}  // namespace CfgAgent
