#include "agents/config/netsvc/vif_binding.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "agents/config/runtime/logger.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;

namespace {

constexpr uint8_t kMethodDhcp = 1, kMethodArp = 2, kMethodNd = 8, kMethodDhcpv6 = 16;

uint16_t Be16(const uint8_t b[2]) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

std::string AddressText(int family, const void* address) {
  char text[INET6_ADDRSTRLEN] = "";
  return inet_ntop(family, address, text, sizeof text) ? text : "<bad address>";
}

void DecodeEntry(const DiscBindingEntry& e, v::VifDiscoveredBindingMsg& b) {
  if (e.isIpv4 != 0) {
    uint32_t a;
    std::memcpy(&a, e.ipAddr, sizeof a);
    b.mutable_vif_ip()->set_ipv4(ntohl(a));
    CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: Setting v4 address");
  } else {
    b.mutable_vif_ip()->set_ipv6(std::string(reinterpret_cast<const char*>(e.ipAddr), sizeof e.ipAddr));
    CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: Setting v6 address");
  }
  b.mutable_vif_mac()->set_mac(MacBytesToU64(e.mac));
  b.set_vlan_id(Be16(e.vlanId));
  switch (e.discoveryMethod) {
    case kMethodDhcp: b.set_address_binding_type(v::SOURCE_DHCP_SNOOPING); break;
    case kMethodArp: b.set_address_binding_type(v::SOURCE_ARP_SNOOPING); break;
    case kMethodNd: b.set_address_binding_type(v::SOURCE_ND_SNOOPING); break;
    case kMethodDhcpv6: b.set_address_binding_type(v::SOURCE_DHCPV6_SNOOPING); break;
    default:
      CFGAGENT_LOG(LEVEL_ERROR, "IP Discovery: Received unsupported discovery source binding from datapath")
          .tag("errorCode:LCP00001");
      break;
  }
  uint64_t stamp;
  std::memcpy(&stamp, e.timeStamp, sizeof stamp);
  b.set_discovered_time(stamp);
}

}  // namespace

uint64_t MacBytesToU64(const uint8_t mac[6]) {
  uint64_t n = 0;
  for (int i = 0; i < 6; ++i) n = n << 8 | mac[i];
  return n;
}

void MacU64ToBytes(uint64_t number, uint8_t mac[6]) {
  for (int i = 5; i >= 0; --i, number >>= 8) mac[i] = static_cast<uint8_t>(number);
}

bool IsTolmaBinding(const v::VifDiscoveredBindingMsg& b) {
  return b.has_address_binding_type() &&
         (b.address_binding_type() == v::SOURCE_TOLMA || b.address_binding_type() == v::SOURCE_TOLMA_V6);
}

bool DecodeDiscBindings(const uint8_t* record, size_t size, v::VifStateMsg& out) {
  DiscBindingHeader header;
  if (record == nullptr || size < sizeof header) {
    CFGAGENT_LOG(LEVEL_ERROR, "IpDiscovery: discovered-bindings record of %1 bytes refused, shorter than its header",
                 static_cast<unsigned long>(size))
        .tag("errorCode:LCP00001");
    return false;
  }
  std::memcpy(&header, record, sizeof header);
  const size_t length = Be16(header.length);
  if (length < sizeof header || length > size) {
    CFGAGENT_LOG(LEVEL_ERROR, "IpDiscovery: discovered-bindings record refused, length %1 of %2 bytes given",
                 static_cast<unsigned long>(length), static_cast<unsigned long>(size))
        .tag("errorCode:LCP00001");
    return false;
  }
  const size_t n = (length - sizeof header) / sizeof(DiscBindingEntry);
  for (size_t i = 0; i < n; ++i) {
    DiscBindingEntry e;
    std::memcpy(&e, record + sizeof header + i * sizeof e, sizeof e);
    DecodeEntry(e, *out.add_discovered_binding());
  }
  return true;
}

void AddTolmaBindings(const v::DaVifMsg& d, bool v4, bool v6, uint64_t nowMs, v::VifStateMsg& out) {
  if (!v4 && !v6) {
    CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: AddTolmaBinding : Invalid options");
    return;
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: AddTolmaBinding : ipv4 : %1, ipv6 : %2", v4, v6);
  for (const v::DaVifAddressBindingMsg& b : d.vif_binding()) {
    CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: AddTolmaBinding : Adding new entry");
    v::VifDiscoveredBindingMsg n;
    if (b.ip_address().has_ipv4()) {
      if (!v4) continue;
      n.mutable_vif_ip()->set_ipv4(b.ip_address().ipv4());
      const uint32_t a = htonl(b.ip_address().ipv4());
      CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: DaVif binding ipv4 : %1", AddressText(AF_INET, &a));
    } else if (b.ip_address().has_ipv6()) {
      if (!v6) continue;
      n.mutable_vif_ip()->set_ipv6(b.ip_address().ipv6());
      uint8_t a[16] = {};
      std::memcpy(a, b.ip_address().ipv6().data(), std::min<size_t>(sizeof a, b.ip_address().ipv6().size()));
      CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: DaVif binding ipv6 : %1", AddressText(AF_INET6, a));
    } else {
      CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: DaVif %1 binding has no ip", d.vif_id());
      continue;
    }
    if (!b.mac_address().has_mac()) {
      CFGAGENT_LOG(LEVEL_ERROR, "IpDiscovery: DaVif %1 binding has no mac", d.vif_id()).tag("errorCode:LCP00508");
      continue;
    }
    n.mutable_vif_mac()->set_mac(b.mac_address().mac());
    CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: DaVif binding mac : %1", b.mac_address().mac());
    if (!b.has_source_type() || (b.source_type() != v::SOURCE_TOLMA && b.source_type() != v::SOURCE_TOLMA_V6)) {
      CFGAGENT_LOG(LEVEL_ERROR, "IpDiscovery: DaVif %1 binding has invalid source type", d.vif_id())
          .tag("errorCode:LCP00508");
      continue;
    }
    n.set_address_binding_type(b.source_type());
    n.set_vlan_id(0);
    n.set_discovered_time(nowMs);
    *out.add_discovered_binding() = std::move(n);
  }
}

void AddSnoopedBindings(const v::VifStateMsg& from, v::VifStateMsg& out) {
  for (const auto& b : from.discovered_binding()) {
    if (!IsTolmaBinding(b)) *out.add_discovered_binding() = b;
  }
}

void AddTolmaBindingsOf(const v::VifStateMsg& from, v::VifStateMsg& out) {
  for (const auto& b : from.discovered_binding()) {
    if (IsTolmaBinding(b)) *out.add_discovered_binding() = b;
  }
}

}  // namespace CfgAgent
