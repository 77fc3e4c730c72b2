#include "agents/config/router/gnr_port_msg.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/types.h"

namespace CfgAgent {

namespace v3 = talvor::ozn::velkdb;

namespace {

constexpr size_t MAX_IPV6_PER_SUBNET = 2;
constexpr size_t MAX_U8_COUNT = UINT8_MAX;
constexpr size_t MAX_U16_COUNT = UINT16_MAX;
// What AppendRecord takes: an UPDATE's length field must hold it.
constexpr size_t MAX_RECORD_LEN = UINT16_MAX - GNR_HEADER_LEN;

// numIp: per subnet its IPv4 count, or its IPv6 count when it has no IPv4,
// values that are not written included.
size_t CountIps(const v3::LogRouterPortConfigMsg& port) {
  size_t n = 0;
  for (const v3::IpSubnetAddressMsg& s : port.subnet()) n += s.ipv4_size() > 0 ? s.ipv4_size() : s.ipv6_size();
  return n;
}

size_t NdraLength(const v3::NdraProfileConfigMsg& ndra) {
  return sizeof(GnrNdraHead) + ndra.domain_name_size() * sizeof(GnrNdraDomain) +
         ndra.dns_server_size() * sizeof(GnrNdraDnsServer);
}

size_t RecordLength(const v3::LogRouterPortConfigMsg& port, const GnrLifFacts& facts) {
  size_t length = sizeof(GnrLifUpdateHead) + sizeof(GnrLifAddEntry) + CountIps(port) * sizeof(GnrLifIpAddEntry);
  if (port.dhcp_relay_size() > 0)
    length += sizeof(GnrDhcpRelayHead) + port.dhcp_relay_size() * sizeof(GnrDhcpRelayServer);
  if (facts.ndra != nullptr) length += NdraLength(*facts.ndra);
  for (const v3::RoutingPolicyMsg& policy : port.routing_policy())
    length += sizeof(GnrRoutingPolicyHead) + policy.prefixlist_policy_route_size() * sizeof(GnrPolicyPair);
  return length;
}

std::string CountRefusal(const char* what, size_t count, size_t max) {
  return std::to_string(count) + " " + what + " (at most " + std::to_string(max) + ")";
}

uint32_t Netmask(uint32_t prefixLength) {
  if (prefixLength == 0) return 0;
  if (prefixLength >= 32) return 0xffffffffu;
  return ~((1u << (32 - prefixLength)) - 1);
}

void PutIpv4(uint8_t* to, uint32_t address) {
  const uint32_t be = htonl(address);
  std::memcpy(to, &be, 4);
}

// Up to 16 bytes; the rest stays zero.
void PutIpv6(uint8_t* to, const std::string& bytes) { std::memcpy(to, bytes.data(), std::min<size_t>(bytes.size(), 16)); }

void PutMac(uint8_t* to, uint64_t mac) {
  for (int i = 0; i < 6; ++i) to[i] = static_cast<uint8_t>(mac >> (40 - 8 * i));
}

// The text of 16 address bytes; false (errno set) when it cannot be made.
bool Ipv6Text(const uint8_t* addr, std::string& text) {
  char buffer[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, addr, buffer, sizeof buffer) == nullptr) return false;
  text = buffer;
  return true;
}

std::string Ipv6TextOrLog(const uint8_t* addr, const char* failure) {
  std::string text;
  if (!Ipv6Text(addr, text)) {
    CFGAGENT_LOG(LEVEL_INFO, failure, std::strerror(errno));
  }
  return text;
}

uint16_t LinkTypeFlag(int32_t linkType) {
  switch (linkType) {
    case v3::UPLINK: return GNR_LIF_UPLINK;
    case v3::DOWNLINK: return GNR_LIF_DOWNLINK;
    case v3::BACKPLANE: return GNR_LIF_BACKPLANE;
    case v3::LINKED: return GNR_LIF_LINKED;
    case v3::LOOPBACK:
      CFGAGENT_LOG(LEVEL_WARN, "GNRGetTLVLifFlags: no corresponding type for LOOPBACK yet.");
      return 0;
    default:
      CFGAGENT_LOG(LEVEL_ERROR, "GNRGetTLVLifFlags: Unexpected type %1", linkType).tag("errorCode:LCP00905");
      return 0;
  }
}

uint16_t LifFlags(const v3::LogRouterPortConfigMsg& port, const GnrLifFacts& facts) {
  uint16_t flags = GNR_LIF_OVERLAY_CP;
  if (port.dhcp_relay_size() > 0) flags |= GNR_LIF_DHCP_RELAY;
  if (facts.ndra != nullptr) flags |= GNR_LIF_NDRA;
  if (port.has_enable_multicast() && port.enable_multicast()) flags |= GNR_LIF_MULTICAST;
  return flags | LinkTypeFlag(port.attachment().link_type());
}

void WriteFixed(GnrLifAddEntry& e, const v3::LogRouterPortConfigMsg& port, const GnrLifFacts& facts) {
  const std::string lifName = UuidMsgToString(port.id());
  CopyGnrName(e.lifName, lifName);
  std::memcpy(e.marrowId, facts.marrowId.data(), std::min(facts.marrowId.size(), GNR_MARROW_ID_LEN));
  e.lifType = facts.lifType;
  e.numIp = static_cast<uint8_t>(CountIps(port));
  const uint16_t flags = LifFlags(port, facts);
  e.lifFlags = htons(flags);
  e.lifId = htonl(facts.lifId);
  e.mtu = htonl(port.attachment().mtu());
  PutMac(e.mac, port.mac().mac());
  e.urpfMode = static_cast<uint8_t>(port.urpf_mode());
  e.vxlanMulticastIp = htonl(facts.replicationCode);
  e.numRoutingPolicies = htons(static_cast<uint16_t>(port.routing_policy_size()));
  CFGAGENT_LOG(LEVEL_INFO,
               " GNRPortAddPB2TLV->GnrLifAddEntry, lifName: %1, lifType: %2, numIp: %3, lifFlags: %4, lifId: %5, "
               "mtu: %6, urpfMode: %7",
               lifName, static_cast<unsigned>(e.lifType), static_cast<unsigned>(e.numIp), flags, facts.lifId,
               port.attachment().mtu(), static_cast<unsigned>(e.urpfMode));
  const uint32_t code = facts.replicationCode;
  CFGAGENT_LOG(LEVEL_INFO, " GNRPortAddPB2TLV->GnrLifAddEntry, vxlanMulticastIp: %1.%2.%3.%4, marrow UUID: %5",
               code >> 24, (code >> 16) & 0xffu, (code >> 8) & 0xffu, code & 0xffu, facts.marrowId);
}

void WriteIpv4(GnrLifIpAddEntry& slot, const v3::IpSubnetAddressMsg& subnet) {
  const uint32_t address = subnet.ipv4(0), mask = Netmask(subnet.prefix_length());
  slot.family = GNR_AF_IPV4;
  slot.mask = htonl(mask);
  PutIpv4(slot.addr, address);
  CFGAGENT_LOG(LEVEL_INFO, " GNRPortAddPB2TLV->GnrMsgLifIpUpdate->GnrLifIpAddEntry ip: %1.%2.%3.%4 and mask %5",
               address >> 24, (address >> 16) & 0xffu, (address >> 8) & 0xffu, address & 0xffu, mask);
}

void WriteIpv6(GnrLifIpAddEntry& slot, const std::string& address, uint32_t prefixLength) {
  slot.family = GNR_AF_IPV6;
  slot.mask = htonl(prefixLength);
  PutIpv6(slot.addr, address);
  const std::string text = Ipv6TextOrLog(slot.addr, " GNRPortAddPB2TLV, ipv6  invalid reason : %1");
  CFGAGENT_LOG(LEVEL_INFO, " GNRPortAddPB2TLV->GnrMsgLifIpUpdate->GnrLifIpAddEntry ipv6: %1 and mask %2", text,
               prefixLength);
}

// The written entries packed from the first slot; slots of values left
// out stay zero at the end.
void WriteAddresses(GnrLifIpAddEntry* slots, const v3::LogRouterPortConfigMsg& port) {
  size_t next = 0;
  for (const v3::IpSubnetAddressMsg& subnet : port.subnet()) {
    if (subnet.ipv4_size() > 0) {
      WriteIpv4(slots[next++], subnet);
      if (subnet.ipv4_size() > 1) {
        CFGAGENT_LOG(LEVEL_ERROR, "Multiple IPv4 in IpSubnetAddressMsg. msg: %1", port.ShortDebugString())
            .tag("errorCode:LCP00028");
      }
      continue;
    }
    for (int i = 0; i < subnet.ipv6_size(); ++i) {
      if (i == static_cast<int>(MAX_IPV6_PER_SUBNET)) {
        CFGAGENT_LOG(LEVEL_ERROR, "Not more than two  IPv6 in IpSubnetAddressMsg is supported. msg: %1",
                     port.ShortDebugString())
            .tag("errorCode:LCP00028");
        break;
      }
      WriteIpv6(slots[next++], subnet.ipv6(i), subnet.prefix_length());
    }
  }
}

uint8_t* WriteDhcpRelay(uint8_t* at, const v3::LogRouterPortConfigMsg& port) {
  CFGAGENT_LOG(LEVEL_INFO, " GNRPortAddPB2TLV->GnrLifAddEntry, dhcpEnabled");
  reinterpret_cast<GnrDhcpRelayHead*>(at)->numServers = static_cast<uint8_t>(port.dhcp_relay_size());
  auto* server = reinterpret_cast<GnrDhcpRelayServer*>(at + sizeof(GnrDhcpRelayHead));
  for (const v3::IpAddressMsg& ip : port.dhcp_relay()) {
    if (ip.has_ipv4()) {
      server->family = GNR_AF_IPV4;
      PutIpv4(server->addr, ip.ipv4());
      const uint32_t a = ip.ipv4();
      CFGAGENT_LOG(LEVEL_INFO, " GNRPortAddPB2TLV->GnrLifAddEntry->serverIp: %1.%2.%3.%4", a >> 24, (a >> 16) & 0xffu,
                   (a >> 8) & 0xffu, a & 0xffu);
    } else {
      server->family = GNR_AF_IPV6;
      PutIpv6(server->addr, ip.ipv6());
      CFGAGENT_LOG(LEVEL_INFO, " GNRPortAddPB2TLV->GnrLifAddEntry->serverIpv6: %1",
                   Ipv6TextOrLog(server->addr, " GNRPortAddPB2TLV, serverIpv6  invalid reason : %1"));
    }
    ++server;
  }
  return reinterpret_cast<uint8_t*>(server);
}

uint8_t* WriteNdra(uint8_t* at, const v3::NdraProfileConfigMsg& ndra) {
  auto* head = reinterpret_cast<GnrNdraHead*>(at);
  head->raMode = static_cast<uint8_t>(ndra.ra_mode());
  head->prefixPreferredLifetime = htonl(static_cast<uint32_t>(ndra.prefix_preferred_lifetime()));
  head->prefixValidLifetime = htonl(static_cast<uint32_t>(ndra.prefix_valid_lifetime()));
  head->hopLimit = htonl(ndra.hop_limit());
  head->raInterval = htonl(ndra.ra_interval());
  head->routerLifetime = htonl(ndra.router_lifetime());
  head->reachableTime = htonl(ndra.reachable_time());
  head->retransmitTime = htonl(static_cast<uint32_t>(ndra.retransmit_time()));
  head->numDomainNames = static_cast<uint8_t>(ndra.domain_name_size());
  head->numDnsServers = static_cast<uint8_t>(ndra.dns_server_size());
  CFGAGENT_LOG(LEVEL_INFO, " GNRPortAddPB2TLV->GnrLifAddEntry->managed: %1, prefix_preferred_lifetime: %2",
               static_cast<int>(ndra.ra_mode()), ndra.prefix_preferred_lifetime());
  auto* domain = reinterpret_cast<GnrNdraDomain*>(at + sizeof(GnrNdraHead));
  for (int i = 0; i < ndra.domain_name_size(); ++i, ++domain) {
    const v3::DomainNameConfigMsg& d = ndra.domain_name(i);
    std::memcpy(domain->domainName, d.domain_name().data(), std::min(d.domain_name().size(), GNR_DOMAIN_NAME_LEN));
    domain->lifetime = htonl(static_cast<uint32_t>(d.lifetime()));
    CFGAGENT_LOG(LEVEL_INFO, " GNRPortAddPB2TLV->GnrLifAddEntry->Entry: %1, domain_name: %2, lifetime: %3", i,
                 d.domain_name(), d.lifetime());
  }
  auto* dns = reinterpret_cast<GnrNdraDnsServer*>(domain);
  for (int i = 0; i < ndra.dns_server_size(); ++i, ++dns) {
    const v3::DnsServerConfigMsg& s = ndra.dns_server(i);
    PutIpv6(dns->addr, s.ip().ipv6());
    dns->lifetime = htonl(static_cast<uint32_t>(s.lifetime()));
    CFGAGENT_LOG(LEVEL_INFO, " GNRPortAddPB2TLV->GnrLifAddEntry->Entry: %1, dns_server: %2, lifetime: %3", i,
                 Ipv6TextOrLog(dns->addr, " GNRRouteAddPB2TLV, dns_server  invalid reason : %1"), s.lifetime());
  }
  return reinterpret_cast<uint8_t*>(dns);
}

uint8_t PolicyType(int32_t type) {
  if (type == v3::RoutingPolicyMsg::INVALID || type == v3::RoutingPolicyMsg::PROXIMITY_ROUTING)
    return static_cast<uint8_t>(type);
  CFGAGENT_LOG(LEVEL_ERROR, "GNRGetRoutingPolicyType: Unexpected type %1", type).tag("errorCode:LCP00905");
  return 0;
}

void WritePair(GnrPolicyPair& pair, const v3::PrefixListNextHopPairMsg& from, const GnrLifFacts& facts) {
  const auto index = facts.prefixListIndexes.find(from.prefix_list_id().SerializeAsString());
  if (index == facts.prefixListIndexes.end()) {
    CFGAGENT_LOG(LEVEL_ERROR, "Prefix list %1 index is not found", UuidMsgToString(from.prefix_list_id()))
        .tag("errorCode:LCP00029");
  } else {
    pair.prefixListIndex = htonl(index->second);
  }
  const int32_t type = from.next_hop().next_hop_type();
  if (type == v3::NextHopMsg::INVALID || type == v3::NextHopMsg::MAC_ADDRESS || type == v3::NextHopMsg::IP_ADDRESS) {
    pair.nextHopType = static_cast<uint8_t>(type);
  } else {
    CFGAGENT_LOG(LEVEL_ERROR, "GNRGetNextHopType: Unexpected type %1", type).tag("errorCode:LCP00905");
  }
  if (type == v3::NextHopMsg::MAC_ADDRESS) {
    PutMac(pair.nextHop, from.next_hop().mac_address().mac());
  } else {
    CFGAGENT_LOG(LEVEL_ERROR, "Only type mac is supported, type %1", type).tag("errorCode:LCP00905");
  }
}

void WritePolicies(uint8_t* at, const v3::LogRouterPortConfigMsg& port, const GnrLifFacts& facts) {
  for (const v3::RoutingPolicyMsg& policy : port.routing_policy()) {
    auto* head = reinterpret_cast<GnrRoutingPolicyHead*>(at);
    head->policyType = PolicyType(policy.policy_type());
    head->numPairs = htons(static_cast<uint16_t>(policy.prefixlist_policy_route_size()));
    auto* pair = reinterpret_cast<GnrPolicyPair*>(at + sizeof(GnrRoutingPolicyHead));
    for (const v3::PrefixListNextHopPairMsg& from : policy.prefixlist_policy_route()) WritePair(*pair++, from, facts);
    at = reinterpret_cast<uint8_t*>(pair);
  }
}

}  // namespace

std::string LifAddRefusal(const v3::LogRouterPortConfigMsg& port, const GnrLifFacts& facts) {
  if (facts.marrowId.size() >= GNR_MARROW_ID_LEN)
    return "host switch name of " + std::to_string(facts.marrowId.size()) + " characters (at most " +
           std::to_string(GNR_MARROW_ID_LEN - 1) + ")";
  if (CountIps(port) > MAX_U8_COUNT) return CountRefusal("addresses", CountIps(port), MAX_U8_COUNT);
  if (static_cast<size_t>(port.dhcp_relay_size()) > MAX_U8_COUNT)
    return CountRefusal("DHCP relay servers", port.dhcp_relay_size(), MAX_U8_COUNT);
  if (static_cast<size_t>(port.routing_policy_size()) > MAX_U16_COUNT)
    return CountRefusal("routing policies", port.routing_policy_size(), MAX_U16_COUNT);
  for (const v3::RoutingPolicyMsg& policy : port.routing_policy())
    if (static_cast<size_t>(policy.prefixlist_policy_route_size()) > MAX_U16_COUNT)
      return CountRefusal("prefix-list pairs in a routing policy", policy.prefixlist_policy_route_size(),
                          MAX_U16_COUNT);
  if (facts.ndra != nullptr) {
    if (static_cast<size_t>(facts.ndra->domain_name_size()) > MAX_U8_COUNT)
      return CountRefusal("NDRA domain names", facts.ndra->domain_name_size(), MAX_U8_COUNT);
    if (static_cast<size_t>(facts.ndra->dns_server_size()) > MAX_U8_COUNT)
      return CountRefusal("NDRA DNS servers", facts.ndra->dns_server_size(), MAX_U8_COUNT);
    for (const v3::DomainNameConfigMsg& d : facts.ndra->domain_name())
      if (d.domain_name().size() >= GNR_DOMAIN_NAME_LEN)
        return "NDRA domain name of " + std::to_string(d.domain_name().size()) + " characters (at most " +
               std::to_string(GNR_DOMAIN_NAME_LEN - 1) + ")";
  }
  const size_t length = RecordLength(port, facts);
  if (length > MAX_RECORD_LEN) return "record of " + std::to_string(length) + " bytes (at most " +
                                      std::to_string(MAX_RECORD_LEN) + ")";
  return "";
}

uint8_t* BuildLifAdd(const v3::LogRouterPortConfigMsg& port, const GnrLifFacts& facts) {
  const auto length = static_cast<uint16_t>(RecordLength(port, facts));
  uint8_t* record = NewTlv(GNR_REC_LIF_UPDATE, length);
  auto* head = reinterpret_cast<GnrLifUpdateHead*>(record);
  head->gnrId = htonl(facts.gnrId);
  head->added = 1;
  auto& entry = *reinterpret_cast<GnrLifAddEntry*>(record + sizeof(GnrLifUpdateHead));
  WriteFixed(entry, port, facts);
  auto* slots = reinterpret_cast<GnrLifIpAddEntry*>(record + sizeof(GnrLifUpdateHead) + sizeof(GnrLifAddEntry));
  WriteAddresses(slots, port);
  uint8_t* at = reinterpret_cast<uint8_t*>(slots + CountIps(port));
  if (port.dhcp_relay_size() > 0) at = WriteDhcpRelay(at, port);
  if (facts.ndra != nullptr) at = WriteNdra(at, *facts.ndra);
  WritePolicies(at, port, facts);
  return record;
}

uint8_t* BuildLifDelete(uint32_t gnrId, const std::string& lifName) {
  uint8_t* record = NewTlv(GNR_REC_LIF_UPDATE, sizeof(GnrLifUpdateHead) + sizeof(GnrLifDelEntry));
  auto* head = reinterpret_cast<GnrLifUpdateHead*>(record);
  head->gnrId = htonl(gnrId);
  head->removed = 1;
  CopyGnrName(reinterpret_cast<GnrLifDelEntry*>(record + sizeof(GnrLifUpdateHead))->lifName, lifName);
  return record;
}

}  // namespace CfgAgent
