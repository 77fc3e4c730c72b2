// The corvane channel's ports: the corvane hxknics (the host's end of the
// channel) and the corvane VIFs (VM vNICs on the same host switch, each
// given a link IP by the corvane service), each VIF a "cv-" port handled
// like a CIF port, and the port properties that open the channel on them.
#include <arpa/inet.h>

#include <cstring>

#include "agents/config/corvane/corvane_service.h"
#include "agents/config/netsvc/cif_config.h"
#include "agents/config/runtime/host_command.h"
#include "agents/config/runtime/logger.h"

namespace CfgAgent {

namespace {

// Maintains the corvane hxknics and VIFs and builds the port properties that depend on them. The
// service's callback adds, updates or deletes a VIF, and each usable VIF is mirrored into the CIF
// port list under its "cv-" port; attachment events remove and restore that port while the VIF
// entry keeps the link IP. Order matters: ReadChannelSettings must run before records and
// properties are built, since they copy the stored settings, and a hxknic must be known before
// VIFs on its host switch are accepted.
std::string DottedIpv4(uint32_t address) {
  in_addr a{};
  a.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

bool ParseIpv4(const std::string& text, uint32_t& out) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

// Searching backwards from position 0 can match only at the very start, so the rest of the text is
// never scanned.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// Property 161, the channel's address pair:
//
//    0               4               8    9          12
//   +---------------+---------------+----+-----------+
//   | first address | second address |side| 0 0 0     |
//   +---------------+---------------+----+-----------+
//   addresses big-endian; side 1 on a VM port (channel CIP, link IP),
//   0 on the hxknic port (hxknic address, channel VIP)
struct __attribute__((packed)) ChannelAddressesValue {
  uint32_t first;   // network order
  uint32_t second;  // network order
  uint8_t side;
  uint8_t pad[3];
};
// The struct is sent as raw bytes, so its size and packing are the format itself; the assertion
// stops the build if a field changes the length.
static_assert(sizeof(ChannelAddressesValue) == 12);

// Property 62, rate shaping, host byte order:
//    0             8             16            24
//   +-------------+-------------+-------------+
//   | average B/s | peak B/s    | burst bytes |
//   +-------------+-------------+-------------+
struct __attribute__((packed)) ShapingValue {
  uint64_t average;
  uint64_t peak;
  uint64_t burst;
};
static_assert(sizeof(ShapingValue) == 24);

// Property 102, the port's VLAN, host byte order:
//    0      2      4      6      8
//   +------+------+------+------+
//   | mode | vlan | 0    | 0    |
//   +------+------+------+------+
struct __attribute__((packed)) PortVlanValue {
  uint16_t mode;
  uint16_t vlan;
  uint16_t reserved[2];
};
static_assert(sizeof(PortVlanValue) == 8);

namespace {
constexpr uint16_t PORT_VLAN_ACCESS = 2;
constexpr uint32_t CHANNEL_BLOCK_KIND = 3;
// The VNI-carrying property's value on corvane ports.
constexpr uint8_t CORVANE_VNI_VALUE[4] = {0x40, 0x00, 0x03, 0xE8};
}  // namespace

void CIFConfig::ReadChannelSettings() {
  uint32_t cip = 0, vip = 0, serverPort = 0;
  uint16_t vlan = 0, txLimit = 0;
  // The service fills 16-bit and 32-bit locals, which are then widened into the members. Without a
  // service every setting becomes 0. Nothing is sent from here, so ports keep the old values until
  // their properties are sent again.
  if (corvane_) corvane_->GetChannelConfig(cip, vip, vlan, serverPort, txLimit);
  channelCip_ = cip;
  channelVip_ = vip;
  channelVlan_ = vlan;
  txLimit_ = txLimit;
  serverPort_ = serverPort;
  CFGAGENT_LOG(LEVEL_INFO, "Set corvane global monitor message CIP %1, vip %2, vlanTag %3, txLimit %4, serverPort %5",
               DottedIpv4(cip), DottedIpv4(vip), channelVlan_, txLimit_, serverPort_);
}

// ---- hxknics -------------------------------------------------------------------------------

void CIFConfig::SetCorvaneHxknic(const std::string& portId, const std::string& nicName,
                                 const std::string& hostSwitchId) {
  std::string address, netmask;
  // A hxknic whose address cannot be read, or whose address or mask does not parse, is not added.
  // VIFs on its host switch are then refused unless another hxknic sits on that switch.
  if (!GetMgmtHxknicAddress(portId, address, netmask)) {
    CFGAGENT_LOG(LEVEL_ERROR, "Failed to get hxknic %1 IP address", portId).tag("errorCode:LCP00515");
    return;
  }
  CorvaneHxknic hxknic{portId, nicName, hostSwitchId, 0, 0};
  if (!ParseIpv4(address, hxknic.ip) || !ParseIpv4(netmask, hxknic.mask)) {
    CFGAGENT_LOG(LEVEL_ERROR, "Invalid hxknic IP address %1:%2", address, netmask).tag("errorCode:LCP00515");
    return;
  }
  AddCorvaneHxknic(hxknic);
}

void CIFConfig::AddCorvaneHxknic(const CorvaneHxknic& hxknic) {
  corvaneHxknics_.push_back(hxknic);
  CFGAGENT_LOG(LEVEL_INFO, "Add Corvane hxknic port %1 switch %2 IP %3(mask %4)", hxknic.portId, hxknic.hostSwitchId,
               hxknic.ip, hxknic.mask);
}

void CIFConfig::RemoveCorvaneHxknic(const std::string& nicName) {
  for (auto it = corvaneHxknics_.begin(); it != corvaneHxknics_.end(); ++it) {
    if (it->nicName == nicName) {
      corvaneHxknics_.erase(it);
      // Returning at once is required: the erase has invalidated the iterator that the loop would
      // advance.
      return;
    }
  }
}

void CIFConfig::OnCorvaneHxknicUpdate(const std::string& vifId, uint32_t update) {
  // OnHostVifUpdate passes every VIF here, so VM VIFs are turned away by the prefix. For a hxknic
  // the VIF id is its NIC name, hence the comparison below.
  if (!StartsWith(vifId, CORVANE_HXKNIC_PREFIX)) return;
  for (const CorvaneHxknic& hxknic : corvaneHxknics_) {
    if (hxknic.nicName != vifId) continue;
    CifConfigUpdateList feed;
    AddVifUpdate(hxknic.nicName, {CORVANE_VIF_HXKNIC, hxknic.hostSwitchId, hxknic.ip, hxknic.mask}, update, feed);
    SendFeed(feed, false);
    return;
  }
}

void CIFConfig::GetCorvaneHxknicConfigs(std::list<CorvaneHxknicConfig>& out) const {
  for (const CorvaneHxknic& h : corvaneHxknics_) out.push_back({h.portId, h.nicName, h.hostSwitchId, h.ip, h.mask});
}

bool CIFConfig::IsCorvaneHxknicPort(const std::string& portId) const {
  for (const CorvaneHxknic& h : corvaneHxknics_) {
    if (h.portId == portId) return true;
  }
  return false;
}

bool CIFConfig::IsCorvanePort(const std::string& portId) const {
  return IsCorvaneHxknicPort(portId) || FindCorvaneVifByPort(portId) != nullptr;
}

// ---- corvane VIFs ----------------------------------------------------------------------------

CorvaneVif* CIFConfig::FindCorvaneVifByPort(const std::string& portId) {
  // The map is keyed by VIF id, so finding a port means a scan. The returned pointer stays valid
  // while other entries come and go, but not once this entry is erased.
  for (auto& [vifId, vif] : corvaneVifs_) {
    if (vif.portId == portId) return &vif;
  }
  return nullptr;
}

const CorvaneVif* CIFConfig::FindCorvaneVifByPort(const std::string& portId) const {
  // The cast is harmless because the non-const overload changes nothing, and the result is handed
  // out as const again.
  return const_cast<CIFConfig*>(this)->FindCorvaneVifByPort(portId);
}

bool CIFConfig::GetCorvaneVifLip(const std::string& portId, uint32_t& lip) const {
  const CorvaneVif* vif = FindCorvaneVifByPort(portId);
  // Hxknic ports give false, as they have no link IP. True does not promise a usable address: the
  // value can still be 0.
  if (!vif) return false;
  lip = vif->lip;
  return true;
}

CifPortInfo CIFConfig::CorvanePortRecord(const CorvaneVif& vif) const {
  CifPortInfo info;
  // This id is the prefix plus the VIF id, while the port's own id is the prefix plus the logical
  // switch port id; the two must not be mixed up. Naming the VIF as its own host lets
  // OnHostVifUpdate find this port in the same loop as the containers behind the VIF.
  info.cifVifId = CORVANE_PORT_PREFIX + vif.vifId;
  info.hostVifId = vif.vifId;
  info.vlan = static_cast<uint16_t>(channelVlan_);
  return info;
}

void CIFConfig::CorvaneChannelVifCallback(const std::string& vifId, uint32_t lip, bool add) {
  if (add) {
    CFGAGENT_LOG(LEVEL_INFO, "Received add corvane VIF %1 monitor message", vifId);
    AddOrUpdateCorvaneVif(vifId, lip);
  } else {
    CFGAGENT_LOG(LEVEL_INFO, "Received delete corvane VIF %1 monitor message", vifId);
    DeleteCorvaneVif(vifId);
  }
}

bool CIFConfig::AddOrUpdateCorvaneVif(const std::string& vifId, uint32_t lip) {
  std::string lspId, hostSwitchId;
  // The VIF must be attached to a logical switch port, and that port must be connected to a host
  // switch. Otherwise nothing is stored, and the service has to report the VIF again.
  if (!FindAttachedPort(vifId, lspId) || !ports_ || !ports_->GetPortHostSwitch(lspId, hostSwitchId)) {
    CFGAGENT_LOG(LEVEL_ERROR, "Failed to get switch ID for VIF %1", vifId);
    return false;
  }
  bool overlay = false;
  // The VIF can use the channel only if some corvane hxknic sits on the same host switch. With no
  // hxknics recorded, every VIF is refused.
  for (const CorvaneHxknic& h : corvaneHxknics_) overlay = overlay || h.hostSwitchId == hostSwitchId;
  if (!overlay) {
    CFGAGENT_LOG(LEVEL_ERROR, "VIF %1 switch id %2 is not overlay switch!", vifId, hostSwitchId);
    return false;
  }
  std::string portId;
  auto it = corvaneVifs_.find(vifId);
  if (it != corvaneVifs_.end()) {
    portId = it->second.portId;
    // False here means there was nothing to send, not that something failed. When the link IP did
    // change, the port is already recorded and only its properties are sent again.
    if (it->second.lip == lip) {
      CFGAGENT_LOG(LEVEL_DEBUG, "No change corvane VIF %1, LIP %2, portID %3", vifId, DottedIpv4(lip), portId);
      return false;
    }
    it->second.lip = lip;
    CFGAGENT_LOG(LEVEL_INFO, "Update corvane VIF %1, LIP %2, portID %3", vifId, DottedIpv4(lip), portId);
  } else {
    portId = CORVANE_PORT_PREFIX + lspId;
    // The entry is stored before the port is added, because the property builder finds the link IP
    // through it. It also stays if adding the port returns false, so OnVifAttachment can try
    // again.
    const CorvaneVif& vif = corvaneVifs_.emplace(vifId, CorvaneVif{vifId, portId, lip}).first->second;
    const bool added = AddCorvanePort(vif);
    CFGAGENT_LOG(LEVEL_INFO, "Add corvane VIF %1, LIP %2, portID %3", vifId, DottedIpv4(lip), portId);
    if (!added) return false;
  }
  return SendCifProperty(portId, OPERATION_UPDATE);
}

bool CIFConfig::AddCorvanePort(const CorvaneVif& vif) { return UpsertCifPort(vif.portId, CorvanePortRecord(vif)); }

bool CIFConfig::DeleteCorvaneVif(const std::string& vifId) {
  auto it = corvaneVifs_.find(vifId);
  if (it == corvaneVifs_.end()) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Delete non-exist corvane VIF %1", vifId);
    return false;
  }
  // The port goes first, while the entry still owns the port id that is passed by reference and
  // logged below.
  DeleteCifPort(it->second.portId, false);
  CFGAGENT_LOG(LEVEL_INFO, "Delete corvane VIF %1, LIP %2, portID %3", vifId, DottedIpv4(it->second.lip),
               it->second.portId);
  corvaneVifs_.erase(it);
  return true;
}

bool CIFConfig::OnVifAttachment(const std::string& vifId) {
  auto it = corvaneVifs_.find(vifId);
  if (it == corvaneVifs_.end()) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Skip adding corvane port %1, wait for LIP add update", vifId);
    return true;
  }
  const CorvaneVif& vif = it->second;
  // Without a link IP there is nothing to open yet. AddOrUpdateCorvaneVif sends the properties
  // once the service supplies an address.
  if (vif.lip == 0) return true;
  CFGAGENT_LOG(LEVEL_INFO, "Add corvane VIF %1, LIP %2, portID %3 by VIF attachment", vifId, DottedIpv4(vif.lip),
               vif.portId);
  if (!AddCorvanePort(vif)) return false;
  return SendCifProperty(vif.portId, OPERATION_UPDATE);
}

bool CIFConfig::OnLspDetachment(const std::string& vifId) {
  auto it = corvaneVifs_.find(vifId);
  if (it == corvaneVifs_.end()) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Delete non-exist corvane VIF %1 by LSP detachment", vifId);
    return false;
  }
  CFGAGENT_LOG(LEVEL_INFO, "Delete corvane VIF %1, portID %2 by LSP detachment", vifId, it->second.portId);
  // The entry stays: a later attachment finds its link IP.
  DeleteCifPort(it->second.portId, false);
  return true;
}

void CIFConfig::OnHostVifUpdate(const std::string& vifId, const std::string& portId) {
  auto it = corvaneVifs_.find(vifId);
  const std::string corvanePort = CORVANE_PORT_PREFIX + portId;
  // The VIF has moved to another logical port. If it was stored as "cv-A" and is now attached to
  // B, port "cv-A" is deleted, the entry is renamed to "cv-B" and a new record is inserted under
  // that name.
  if (it != corvaneVifs_.end() && it->second.portId != corvanePort) {
    CFGAGENT_LOG(LEVEL_INFO, "Host VIF %1 change port ID from %2 to %3", vifId, it->second.portId.substr(3), portId);
    // This must come before the rename, while the entry still names the old port.
    DeleteCifPort(it->second.portId, false);
    it->second.portId = corvanePort;
    cifPortList_.emplace(corvanePort, CorvanePortRecord(it->second));
    CFGAGENT_LOG(LEVEL_INFO, "Add CIF port %1, hostVIFID %2", corvanePort, vifId);
  }
  // The containers behind the VM's vNIC, and the corvane port itself.
  for (const auto& [cifPort, info] : cifPortList_) {
    // The loop walks the live port list, so SendCifUpdate must not erase the entry being visited.
    if (info.hostVifId == vifId) SendCifUpdate(cifPort, portId);
  }
  OnCorvaneHxknicUpdate(vifId, 1);
}

// ---- properties --------------------------------------------------------------------------------

PortPropertyValue CIFConfig::ChannelAddresses(uint32_t first, uint32_t second, bool vmSide, uint32_t operation) const {
  // Any operation but an update yields the property id with no data. The other corvane properties
  // carry their values whatever the operation.
  if (operation != OPERATION_UPDATE) return PortPropertyValue(PROP_CHANNEL_ADDRESSES, nullptr, 0);
  // Zero-initialised so that the padding goes out as zeros and not as leftover stack bytes.
  ChannelAddressesValue value{};
  value.first = htonl(first);
  value.second = htonl(second);
  value.side = vmSide ? 1 : 0;
  return PortPropertyValue(PROP_CHANNEL_ADDRESSES, &value, sizeof value);
}

PortPropertyValue CIFConfig::ShapingProperty() const {
  // The product needs 64 bits: the largest 16-bit limit, 65535, gives 8191875000 bytes per second.
  // A limit of 100 gives 12500000, used as both average and peak, with a burst of 0.
  const uint64_t rate = static_cast<uint64_t>(txLimit_) * BYTES_PER_RATE_UNIT;
  ShapingValue value{rate, rate, 0};
  return PortPropertyValue(PROP_SHAPING, &value, sizeof value);
}

void CIFConfig::BuildCorvanePortProperties(const std::string& portId, uint32_t operation,
                                           std::list<PortPropertyValue>& out) const {
  const CorvaneVif* vif = FindCorvaneVifByPort(portId);
  // A port that is not a corvane VIF's is treated as a hxknic port. If it is not one of those
  // either, its address stays 0, so callers should check IsCorvanePort first.
  if (vif) {
    out.push_back(ChannelAddresses(channelCip_, vif->lip, true, operation));
    out.push_back(ShapingProperty());
  } else {
    uint32_t address = 0;
    for (const CorvaneHxknic& h : corvaneHxknics_) {
      if (h.portId == portId) {
        address = h.ip;
        break;
      }
    }
    out.push_back(ChannelAddresses(address, channelVip_, false, operation));
  }
  out.emplace_back(PROP_VNI, CORVANE_VNI_VALUE, sizeof CORVANE_VNI_VALUE);
  // The block has a fixed length and is all zeros except for the kind in its first four bytes, in
  // host byte order.
  std::string block(CHANNEL_BLOCK_LENGTH, '\0');
  std::memcpy(block.data(), &CHANNEL_BLOCK_KIND, sizeof CHANNEL_BLOCK_KIND);
  out.emplace_back(PROP_CHANNEL_BLOCK, block.data(), block.size());
  // This VLAN depends only on the port's side, 4094 for a VM port and 4093 for a hxknic port. The
  // channel's configured VLAN goes into the CIF port record instead.
  PortVlanValue vlan{PORT_VLAN_ACCESS, vif ? VM_PORT_VLAN : HXKNIC_PORT_VLAN, {0, 0}};
  out.emplace_back(PROP_VLAN, &vlan, sizeof vlan);
  // This value is text, unlike the binary ones above.
  out.emplace_back(PROP_BLOCKED, std::string("false"));
}

void CIFConfig::SendCorvanePortsProperties() {
  for (const auto& [vifId, vif] : corvaneVifs_) {
    MarrowEntityUpdate update;
    update.targetKind = MarrowEntityUpdate::KIND_PORT;
    update.operation = OPERATION_UPDATE;
    // Only VM ports are refreshed, with just the properties that depend on the channel settings or
    // the link IP. Assigning the list sets this port's whole content in the update, and each port
    // gets an update of its own.
    update.ports[vif.portId] = {ChannelAddresses(channelCip_, vif.lip, true, OPERATION_UPDATE), ShapingProperty()};
    kcpConvertor_.SendUpdate(update);
  }
}

}  // namespace CfgAgent
