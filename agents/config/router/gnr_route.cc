#include "agents/config/router/gnr_route.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/types.h"

namespace CfgAgent {

namespace v3 = talvor::ozn::velkdb;

namespace {

constexpr size_t IPV4_LEN = 4, IPV6_LEN = 16;
// What the one-byte counts of the records hold.
constexpr size_t MAX_COUNT = UINT8_MAX;
// The longest record an UPDATE of GNR_MAX_UPDATE_LEN bytes carries alone.
constexpr size_t MAX_FITTING_RECORD = GNR_MAX_UPDATE_LEN - GNR_HEADER_LEN;

struct Family {
  uint8_t afi = 0;
  size_t addrLen = 0;
  bool ipv6() const { return afi == GNR_AF_IPV6; }
};

bool FamilyOf(const v3::IpPrefixMsg& prefix, Family& f) {
  if (prefix.has_ipv4()) {
    f = {GNR_AF_IPV4, IPV4_LEN};
  } else if (prefix.has_ipv6()) {
    f = {GNR_AF_IPV6, IPV6_LEN};
  } else {
    return false;
  }
  return true;
}

size_t NextHopLen(const Family& f) { return sizeof(GnrRouteNextHopHead) + f.addrLen; }
size_t AddFixedLen(const Family& f) {
  return sizeof(GnrRouteUpdateHead) + sizeof(GnrRouteAddEntryHead) + f.addrLen + sizeof(GnrRouteAttrHead);
}
size_t DelLen(const Family& f) { return sizeof(GnrRouteUpdateHead) + sizeof(GnrRouteDelEntryHead) + f.addrLen; }
size_t NhFixedLen(const Family& f) {
  return sizeof(GnrRouteNhUpdateHead) + sizeof(GnrRouteNhEntryHead) + f.addrLen;
}

// The IPv4 value big-endian, or up to 16 IPv6 bytes (the rest stays zero).
void PutAddress(uint8_t* to, const Family& f, uint32_t ipv4, const std::string& ipv6) {
  if (f.ipv6()) {
    std::memcpy(to, ipv6.data(), std::min(ipv6.size(), IPV6_LEN));
    return;
  }
  const uint32_t be = htonl(ipv4);
  std::memcpy(to, &be, IPV4_LEN);
}

// The text of 16 address bytes; a failure logs `failure` with the reason.
std::string Ipv6Text(const uint8_t* addr, const char* failure) {
  char buffer[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, addr, buffer, sizeof buffer) == nullptr) {
    CFGAGENT_LOG(LEVEL_INFO, failure, std::strerror(errno));
    return std::string();
  }
  return buffer;
}

uint8_t NextHopType(const v3::FibNextHopMsg& nh) {
  if (nh.has_blackhole() && nh.blackhole()) return GNR_NH_NULL;
  return nh.has_ip() ? GNR_NH_GATEWAY : GNR_NH_INTERFACE;
}

// The lines one kind of next-hop entry logs; no egress line: the entry
// carries no interface.
struct NextHopTexts {
  const char* ipv4;
  const char* ipv6;
  const char* ipv6Failure;
  const char* egress;
};
constexpr NextHopTexts ADD_TEXTS = {"  next_hop_ip: %1.%2.%3.%4", "  next_hop_ipv6: %1",
                                    " GNRRouteAddPB2TLV, next_hop_ipv6  invalid reason : %1",
                                    "  Egress Interface: %1"};
constexpr NextHopTexts NH_ADD_TEXTS = {"  add_next_hop_ip: %1.%2.%3.%4", "  add_next_hop_ipv6: %1",
                                       " GNRRouteNHUpdatePB2TLV, ipv6  nh add invalid reason : %1",
                                       "Egress Interface: %1"};
constexpr NextHopTexts NH_DEL_TEXTS = {"  del_next_hop_ip: %1.%2.%3.%4", "  del_next_hop_ipv6: %1",
                                       " GNRRouteNHUpdatePB2TLV, ipv6  nh del invalid reason : %1", nullptr};

// One next-hop entry in the route's family at `at`; returns its end.
uint8_t* WriteNextHop(uint8_t* at, const Family& f, const v3::FibNextHopMsg& nh, const NextHopTexts& texts) {
  auto* head = reinterpret_cast<GnrRouteNextHopHead*>(at);
  uint8_t* address = at + sizeof(GnrRouteNextHopHead);
  head->type = NextHopType(nh);
  head->addrLen = static_cast<uint8_t>(f.addrLen);
  PutAddress(address, f, nh.ip().ipv4(), nh.ip().ipv6());
  if (f.ipv6()) {
    CFGAGENT_LOG(LEVEL_INFO, texts.ipv6, Ipv6Text(address, texts.ipv6Failure));
  } else {
    const uint32_t a = nh.ip().ipv4();
    CFGAGENT_LOG(LEVEL_INFO, texts.ipv4, a >> 24, (a >> 16) & 0xffu, (a >> 8) & 0xffu, a & 0xffu);
  }
  if (texts.egress != nullptr && nh.has_lrport_id()) {
    const std::string lif = UuidMsgToString(nh.lrport_id());
    CopyGnrName(head->lifName, lif);
    CFGAGENT_LOG(LEVEL_INFO, texts.egress, lif);
  }
  return address + f.addrLen;
}

bool CountsFit(const char* encoder, size_t count) {
  if (count <= MAX_COUNT) return true;
  CFGAGENT_LOG(LEVEL_ERROR, " %1, %2 next hops do not fit one record (at most %3), returning", encoder, count,
               MAX_COUNT)
      .tag("errorCode:LCP00028");
  return false;
}

// The prefix's destination as "Enter" lines show it.
std::string Ipv6PrefixText(const v3::IpPrefixMsg& prefix, const char* failure) {
  uint8_t addr[IPV6_LEN] = {};
  PutAddress(addr, {GNR_AF_IPV6, IPV6_LEN}, 0, prefix.ipv6());
  return Ipv6Text(addr, failure);
}

uint8_t* WriteAddHead(uint8_t* record, const Family& f, uint32_t gnrId, const v3::FibMsg& fib) {
  const size_t n = static_cast<size_t>(fib.nh_size());
  auto* head = reinterpret_cast<GnrRouteUpdateHead*>(record);
  head->gnrId = htonl(gnrId);
  head->added = htons(1);
  auto* entry = reinterpret_cast<GnrRouteAddEntryHead*>(record + sizeof(GnrRouteUpdateHead));
  // One byte: the module counts the next hops rather than trust it.
  entry->entryLen = static_cast<uint8_t>(GetTlvLength(record) - sizeof(GnrRouteUpdateHead));
  entry->numAttr = 1;
  entry->afi = f.afi;
  entry->safi = GNR_SAFI_UNICAST;
  entry->prefixLen = static_cast<uint8_t>(fib.prefix().prefix_length());
  uint8_t* destination = reinterpret_cast<uint8_t*>(entry) + sizeof(GnrRouteAddEntryHead);
  PutAddress(destination, f, fib.prefix().ipv4(), fib.prefix().ipv6());
  auto* attr = reinterpret_cast<GnrRouteAttrHead*>(destination + f.addrLen);
  attr->type = GNR_ROUTE_ATTR_NEXT_HOPS;
  attr->length = static_cast<uint8_t>(sizeof(GnrRouteAttrHead) + n * NextHopLen(f));
  attr->numNextHops = static_cast<uint8_t>(n);
  return reinterpret_cast<uint8_t*>(attr) + sizeof(GnrRouteAttrHead);
}

uint8_t* WriteNhUpdateHead(uint8_t* record, const Family& f, uint32_t gnrId, const v3::IpPrefixMsg& prefix,
                           size_t added, size_t deleted) {
  auto* head = reinterpret_cast<GnrRouteNhUpdateHead*>(record);
  head->gnrId = htonl(gnrId);
  head->numRoutes = htons(1);
  auto* entry = reinterpret_cast<GnrRouteNhEntryHead*>(record + sizeof(GnrRouteNhUpdateHead));
  entry->entryLen = static_cast<uint8_t>(GetTlvLength(record) - sizeof(GnrRouteNhUpdateHead));
  entry->afi = f.afi;
  entry->safi = GNR_SAFI_UNICAST;
  entry->prefixLen = static_cast<uint8_t>(prefix.prefix_length());
  entry->numAdd = static_cast<uint8_t>(added);
  entry->numDel = static_cast<uint8_t>(deleted);
  uint8_t* destination = reinterpret_cast<uint8_t*>(entry) + sizeof(GnrRouteNhEntryHead);
  PutAddress(destination, f, prefix.ipv4(), prefix.ipv6());
  return destination + f.addrLen;
}

// `n` next hops from `from` of `fib` as a message of their own.
v3::FibMsg NextHopsOf(const v3::FibMsg& fib, size_t from, size_t n) {
  v3::FibMsg part;
  for (size_t i = from; i < from + n; ++i) *part.add_nh() = fib.nh(static_cast<int>(i));
  return part;
}

}  // namespace

size_t GnrRouteAddMaxNextHops(bool ipv6) {
  const Family f = ipv6 ? Family{GNR_AF_IPV6, IPV6_LEN} : Family{GNR_AF_IPV4, IPV4_LEN};
  return (MAX_FITTING_RECORD - AddFixedLen(f)) / NextHopLen(f);
}

size_t GnrRouteNhUpdateMaxNextHops(bool ipv6) {
  const Family f = ipv6 ? Family{GNR_AF_IPV6, IPV6_LEN} : Family{GNR_AF_IPV4, IPV4_LEN};
  return (MAX_FITTING_RECORD - NhFixedLen(f)) / NextHopLen(f);
}

uint8_t* GNRRouteAddPB2TLV(uint32_t gnrId, const v3::FibMsg& fib) {
  Family f;
  if (!FamilyOf(fib.prefix(), f)) {
    CFGAGENT_LOG(LEVEL_WARN, " GNRRouteAddPB2TLV, Received Route Update without any prefix, returning");
    return nullptr;
  }
  const size_t n = static_cast<size_t>(fib.nh_size());
  const v3::IpPrefixMsg& prefix = fib.prefix();
  if (f.ipv6()) {
    CFGAGENT_LOG(LEVEL_INFO, " GNRRouteAddPB2TLV, Enter: gnrId: %1, destination: %2/%3, num_next_hops: %4", gnrId,
                 Ipv6PrefixText(prefix, " GNRRouteAddPB2TLV, prefix6  invalid reason : %1"), prefix.prefix_length(),
                 n);
  } else {
    const uint32_t a = prefix.ipv4();
    CFGAGENT_LOG(LEVEL_INFO, " GNRRouteAddPB2TLV, Enter: gnrId: %1, destination: %2.%3.%4.%5/%6, num_next_hops: %7",
                 gnrId, a >> 24, (a >> 16) & 0xffu, (a >> 8) & 0xffu, a & 0xffu, prefix.prefix_length(), n);
  }
  if (!CountsFit("GNRRouteAddPB2TLV", n)) return nullptr;
  uint8_t* record = NewTlv(GNR_REC_ROUTE_UPDATE, static_cast<uint16_t>(AddFixedLen(f) + n * NextHopLen(f)));
  uint8_t* at = WriteAddHead(record, f, gnrId, fib);
  for (const v3::FibNextHopMsg& nh : fib.nh()) at = WriteNextHop(at, f, nh, ADD_TEXTS);
  return record;
}

uint8_t* GNRRouteDelPB2TLV(uint32_t gnrId, const v3::IpPrefixMsg& prefix) {
  Family f;
  if (!FamilyOf(prefix, f)) {
    CFGAGENT_LOG(LEVEL_WARN, " GNRRouteDelPB2TLV, Received Route Update for unknown address family, returning");
    return nullptr;
  }
  uint8_t* record = NewTlv(GNR_REC_ROUTE_UPDATE, static_cast<uint16_t>(DelLen(f)));
  auto* head = reinterpret_cast<GnrRouteUpdateHead*>(record);
  head->gnrId = htonl(gnrId);
  head->removed = htons(1);
  auto* entry = reinterpret_cast<GnrRouteDelEntryHead*>(record + sizeof(GnrRouteUpdateHead));
  entry->entryLen = static_cast<uint8_t>(sizeof(GnrRouteDelEntryHead) + f.addrLen);
  entry->afi = f.afi;
  entry->safi = GNR_SAFI_UNICAST;
  entry->prefixLen = static_cast<uint8_t>(prefix.prefix_length());
  uint8_t* destination = reinterpret_cast<uint8_t*>(entry) + sizeof(GnrRouteDelEntryHead);
  PutAddress(destination, f, prefix.ipv4(), prefix.ipv6());
  if (f.ipv6()) {
    CFGAGENT_LOG(LEVEL_INFO, " GNRRouteDelPB2TLV, del_routev6: %1",
                 Ipv6Text(destination, " GNRRouteDelPB2TLV, del_routev6 failed  reason : %1"));
  } else {
    const uint32_t a = prefix.ipv4();
    CFGAGENT_LOG(LEVEL_INFO, " GNRRouteDelPB2TLV, del_route: %1.%2.%3.%4", a >> 24, (a >> 16) & 0xffu,
                 (a >> 8) & 0xffu, a & 0xffu);
  }
  return record;
}

uint8_t* GNRRouteNHUpdatePB2TLV(uint32_t gnrId, const v3::IpPrefixMsg& prefix, const v3::FibMsg& added,
                                const v3::FibMsg& deleted) {
  Family f;
  if (!FamilyOf(prefix, f)) {
    CFGAGENT_LOG(LEVEL_WARN, " GNRRouteNHUpdatePB2TLV, Received Route Update for unknown address family, returning");
    return nullptr;
  }
  const size_t a = static_cast<size_t>(added.nh_size()), d = static_cast<size_t>(deleted.nh_size());
  if (f.ipv6()) {
    CFGAGENT_LOG(LEVEL_INFO, " GNRRouteNHUpdatePB2TLV, Enter: gnrId: %1, destv6: %2/%3 numAdd: %4, numDel: %5", gnrId,
                 Ipv6PrefixText(prefix, " GNRRouteNHUpdatePB2TLV, ipv6  route invalid reason : %1"),
                 prefix.prefix_length(), a, d);
  } else {
    const uint32_t p = prefix.ipv4();
    CFGAGENT_LOG(LEVEL_INFO, " GNRRouteNHUpdatePB2TLV, Enter: gnrId: %1, dest: %2.%3.%4.%5/%6 numAdd: %7, numDel: %8",
                 gnrId, p >> 24, (p >> 16) & 0xffu, (p >> 8) & 0xffu, p & 0xffu, prefix.prefix_length(), a, d);
  }
  if (!CountsFit("GNRRouteNHUpdatePB2TLV", std::max(a, d))) return nullptr;
  uint8_t* record = NewTlv(GNR_REC_ROUTE_NH_UPDATE, static_cast<uint16_t>(NhFixedLen(f) + (a + d) * NextHopLen(f)));
  uint8_t* at = WriteNhUpdateHead(record, f, gnrId, prefix, a, d);
  for (const v3::FibNextHopMsg& nh : added.nh()) at = WriteNextHop(at, f, nh, NH_ADD_TEXTS);
  for (const v3::FibNextHopMsg& nh : deleted.nh()) at = WriteNextHop(at, f, nh, NH_DEL_TEXTS);
  return record;
}

std::vector<uint8_t*> BuildRouteAddRecords(uint32_t gnrId, const v3::FibMsg& fib) {
  Family f;
  const size_t n = static_cast<size_t>(fib.nh_size());
  const size_t max = FamilyOf(fib.prefix(), f) ? GnrRouteAddMaxNextHops(f.ipv6()) : n;
  if (n <= max) {
    uint8_t* record = GNRRouteAddPB2TLV(gnrId, fib);
    return record == nullptr ? std::vector<uint8_t*>() : std::vector<uint8_t*>{record};
  }
  CFGAGENT_LOG(LEVEL_INFO, " GNRRouteAddPB2TLV, %1 next hops: %2 with the route, the rest added after it", n, max);
  v3::FibMsg first = NextHopsOf(fib, 0, max);
  *first.mutable_prefix() = fib.prefix();
  std::vector<uint8_t*> records{GNRRouteAddPB2TLV(gnrId, first)};
  for (uint8_t* more : BuildRouteNhUpdateRecords(gnrId, fib.prefix(), NextHopsOf(fib, max, n - max), v3::FibMsg()))
    records.push_back(more);
  return records;
}

std::vector<uint8_t*> BuildRouteNhUpdateRecords(uint32_t gnrId, const v3::IpPrefixMsg& prefix,
                                                const v3::FibMsg& added, const v3::FibMsg& deleted) {
  Family f;
  const size_t a = static_cast<size_t>(added.nh_size()), total = a + static_cast<size_t>(deleted.nh_size());
  const size_t max = FamilyOf(prefix, f) ? GnrRouteNhUpdateMaxNextHops(f.ipv6()) : total;
  if (total <= max) {
    uint8_t* record = GNRRouteNHUpdatePB2TLV(gnrId, prefix, added, deleted);
    return record == nullptr ? std::vector<uint8_t*>() : std::vector<uint8_t*>{record};
  }
  CFGAGENT_LOG(LEVEL_INFO, " GNRRouteNHUpdatePB2TLV, %1 next hops over records of at most %2", total, max);
  std::vector<uint8_t*> records;
  for (size_t from = 0; from < total; from += max) {
    const size_t to = std::min(from + max, total);
    // The added next hops of [from, to), then the deleted ones.
    const size_t addFrom = std::min(from, a), addTo = std::min(to, a);
    const size_t delFrom = std::max(from, a) - a, delTo = std::max(to, a) - a;
    records.push_back(GNRRouteNHUpdatePB2TLV(gnrId, prefix, NextHopsOf(added, addFrom, addTo - addFrom),
                                             NextHopsOf(deleted, delFrom, delTo - delFrom)));
  }
  return records;
}

}  // namespace CfgAgent
