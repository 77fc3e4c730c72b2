// The module's MAC, ARP and neighbour-discovery queries, answered from the
// desired L2 cache.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/runtime/xmalloc.h"
#include "agents/config/switching/l2_app.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;
using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

// Entries one answer message holds: its u16 length must not wrap.
constexpr size_t kMaxArpEntries = (65535 - 16) / VXLAN_ARP_ENTRY_LEN;
constexpr size_t kMaxNdEntries = (65535 - 16) / VXLAN_ND_ENTRY_LEN;
constexpr size_t kMaxMacEntries = (65535 - 18) / VXLAN_VM_MAC_ENTRY_LEN;

ValueKey128 KeyOf(int32_t property, const google::protobuf::Message& m) {
  ValueKey128 key;
  StateCacheL2Table::GetL2PropertyValueKeyFromString(m.SerializeAsString(), property, key);
  return key;
}

}  // namespace

void L2App::IpEntryToUpdateRecord(const std::string& value, uint32_t vni, uint32_t switchId, uint32_t operation,
                                  std::list<uint8_t*>& items) {
  v::LogSwitchIpEntryMsg ip;
  ip.ParseFromString(value);
  auto* item = static_cast<uint8_t*>(XMalloc(24));
  VxlanPut16(item, VXLAN_UPDATE_VM_IP);
  VxlanPut16(item + 2, 24);
  VxlanPut32(item + 4, switchId);
  VxlanPut32(item + 8, vni);
  VxlanPut16(item + 12, operation == OPERATION_DELETE ? 1 : 0);
  PutIpv4(item + 14, ip.ip().ipv4());
  PutMac(item + 18, ip.mac().mac());
  items.push_back(item);
}

void L2App::OnDataplaneQuery(const uint8_t* msg, size_t len) {
  const uint16_t type = len >= 8 ? VxlanGet16(msg + 4) : 0;
  if (type != VXLAN_QUERY_VM_MAC && type != VXLAN_QUERY_ARP && type != VXLAN_QUERY_ND) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: Unknown internal data type in query message: %2", _name, static_cast<unsigned>(type))
        .tag("errorCode:LCP00407");
    return;
  }
  const uint8_t* item = msg + 4;
  if (VxlanGet16(item + 2) < 12) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: invalid query item length %2", _name, static_cast<unsigned>(VxlanGet16(item + 2)))
        .tag("errorCode:LCP00407");
    return;
  }
  if (type == VXLAN_QUERY_VM_MAC) {
    AnswerMacQuery(item);
  } else {
    AnswerIpQuery(item, type == VXLAN_QUERY_ND);
  }
}

void L2App::SendAnswer(uint16_t itemType, uint32_t switchId, uint32_t vni, bool counted, const uint8_t* entries,
                       size_t count, size_t entryLen, size_t perMessage) {
  const size_t head = counted ? 14 : 12;
  for (size_t at = 0; at < count; at += perMessage) {
    const size_t n = std::min(count - at, perMessage);
    const size_t ilen = head + n * entryLen;
    auto* m = static_cast<uint8_t*>(XMalloc(4 + ilen));
    VxlanPut16(m, VXLAN_MSG_UPDATE);
    VxlanSetMsgLength(m, static_cast<uint16_t>(4 + ilen));
    VxlanPut16(m + 4, itemType);
    VxlanPut16(m + 6, static_cast<uint16_t>(ilen));
    VxlanPut32(m + 8, switchId);
    VxlanPut32(m + 12, vni);
    if (counted) VxlanPut16(m + 16, 0);
    std::memcpy(m + 4 + head, entries + at * entryLen, n * entryLen);
    LogVxlanMessage(LEVEL_INFO, m);
    SendMessage(m);
  }
}

void L2App::AnswerIpQuery(const uint8_t* item, bool v6) {
  const size_t addrLen = v6 ? 16 : 4;
  const size_t entryLen = v6 ? VXLAN_ND_ENTRY_LEN : VXLAN_ARP_ENTRY_LEN;
  const size_t n = (VxlanGet16(item + 2) - 12u) / addrLen;
  const uint32_t switchId = VxlanGet32(item + 4), vni = VxlanGet32(item + 8);
  std::vector<uint8_t> entries(n * entryLen, 0xff);
  Lock lock(GetGlobalMutex());
  UuidMsg ls;
  const bool known = _configTable && _configTable->FindLogicalSwitchByVni(vni, ls);
  if (!known) {
    CFGAGENT_LOG(LEVEL_DEBUG,
                 v6 ? "%1: IPv6 Neighbour Discovery query, LSID can't be found for VNI %2"
                    : "%1: ARP query, LSID can't be found for VNI %2",
                 _name, vni);
  }
  const std::string id = known ? ls.SerializeAsString() : std::string();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* addr = item + 12 + i * addrLen;
    uint8_t* e = entries.data() + i * entryLen;
    std::memcpy(e, addr, addrLen);
    if (!known || !_l2Table) continue;
    v::LogSwitchIpEntryMsg probe;
    if (v6) {
      probe.mutable_ip()->set_ipv6(std::string(reinterpret_cast<const char*>(addr), 16));
    } else {
      probe.mutable_ip()->set_ipv4(GetIpv4(addr));
    }
    std::string ipValue, macValue;
    if (!_l2Table->QueryDesiredPropertyByKey128(id, L2_VM_IP, KeyOf(L2_VM_IP, probe), ipValue)) continue;
    v::LogSwitchIpEntryMsg ip;
    ip.ParseFromString(ipValue);
    if (v6) {
      CFGAGENT_LOG(LEVEL_DEBUG, "Discovered mac %1 for DP Query- ", static_cast<unsigned long>(ip.mac().mac()));
    }
    v::LogSwitchMacEntryMsg macProbe;
    macProbe.mutable_mac()->set_mac(ip.mac().mac());
    if (!_l2Table->QueryDesiredPropertyByKey128(id, L2_VM_MAC, KeyOf(L2_VM_MAC, macProbe), macValue)) continue;
    v::LogSwitchMacEntryMsg mac;
    mac.ParseFromString(macValue);
    PutIpv4(e + addrLen, mac.vtep_ip().ipv4());
    PutMac(e + addrLen + 4, ip.mac().mac());
    PutMac(e + addrLen + 10, mac.vtep_mac().mac());
  }
  SendAnswer(v6 ? VXLAN_UPDATE_ND : VXLAN_UPDATE_ARP, switchId, vni, false, entries.data(), n, entryLen,
             v6 ? kMaxNdEntries : kMaxArpEntries);
}

void L2App::AnswerMacQuery(const uint8_t* item) {
  const size_t n = (VxlanGet16(item + 2) - 12u) / 6;
  const uint32_t switchId = VxlanGet32(item + 4), vni = VxlanGet32(item + 8);
  Lock lock(GetGlobalMutex());
  UuidMsg ls;
  if (!_configTable || !_configTable->FindLogicalSwitchByVni(vni, ls)) {
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: MAC query, LSID can't be found for VNI %2", _name, vni);
    return;
  }
  const std::string id = ls.SerializeAsString();
  std::vector<uint8_t> entries;
  for (size_t i = 0; i < n && _l2Table; ++i) {
    v::LogSwitchMacEntryMsg probe;
    probe.mutable_mac()->set_mac(GetMac(item + 12 + 6 * i));
    std::string value;
    if (!_l2Table->QueryDesiredPropertyByKey128(id, L2_VM_MAC, KeyOf(L2_VM_MAC, probe), value)) continue;
    v::LogSwitchMacEntryMsg mac;
    mac.ParseFromString(value);
    mac.mutable_mac()->set_mac(probe.mac().mac());
    entries.resize(entries.size() + VXLAN_VM_MAC_ENTRY_LEN);
    FillVmMacEntry(entries.data() + entries.size() - VXLAN_VM_MAC_ENTRY_LEN, mac);
  }
  if (entries.empty()) return;
  SendAnswer(VXLAN_UPDATE_VM_MAC, switchId, vni, true, entries.data(), entries.size() / VXLAN_VM_MAC_ENTRY_LEN,
             VXLAN_VM_MAC_ENTRY_LEN, kMaxMacEntries);
}

}  // namespace CfgAgent
