// Filter rules of a light session: addresses, protocol and ports of one frame
// against the rules in order; the first match decides.
#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "hxk/pkt.h"
#include "ozn_wire_ip.h"
#include "ozn_wire_eth.h"
#include "vs_mirror.h"
#include "vs_mirror_session.h"

namespace ozn::vswitch::mirror {

namespace {

// Both ports lead a TCP and a UDP header alike.
static_assert(offsetof(OZN_TcpHdr, dstPort) == offsetof(OZN_UdpHdr, dstPort));

// The first bytes of the layer-4 header at `off`: 20 for TCP, 8 otherwise.
bool L4PortsAt(hxk_Pkt* pkt, uint32_t off, uint8_t proto, FrameKeys& k) {
  // Sized for the longer TCP case; a UDP header fills only the first 8 bytes.
  uint8_t buf[OZN_TCP_HLEN];
  const uint32_t want = proto == OZN_IPPROTO_TCP ? OZN_TCP_HLEN : OZN_UDP_HLEN;
  const uint32_t flen = hxk_PktFrameLenGet(pkt);
  // The first test keeps the unsigned subtraction from wrapping: offset 60 in a 54-byte frame
  // would otherwise look like plenty of room.
  if (off > flen || flen - off < want) return false;
  if (hxk_PktCopyBytesOut(buf, want, off, pkt) != HXK_OK) return false;
  const auto* udp = OZN_HdrAt<OZN_UdpHdr>(buf);
  k.srcPort = udp->srcPort.Get();
  k.dstPort = udp->dstPort.Get();
  k.havePorts = true;
  return true;
}

bool CopyHeader(hxk_Pkt* pkt, const hxk_PktHeaderEntry& e, uint8_t* buf, uint32_t want) {
  const uint32_t flen = hxk_PktFrameLenGet(pkt);
  if (e.offset > flen || flen - e.offset < want) return false;
  return hxk_PktCopyBytesOut(buf, want, e.offset, pkt) == HXK_OK;
}

// `parsed` is set only at the very end, so an unfragmented or first-fragment TCP or UDP frame
// whose ports can't be read comes back unparsed even though its addresses are filled in.
// FilterDecide then tries no rule on it. V6Keys is more lenient here.
FrameKeys V4Keys(hxk_Pkt* pkt) {
  FrameKeys k;
  hxk_PktHeaderEntry ip{};
  uint32_t idx = 0;
  uint8_t b[OZN_IPV4_HLEN];
  if (hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L3, 1, &ip, &idx) != HXK_OK || ip.type != HXK_PKT_HDR_IPV4 ||
      !CopyHeader(pkt, ip, b, sizeof b))
    return k;
  const auto* h = OZN_HdrAt<OZN_IPv4Hdr>(b);
  std::memcpy(k.src, h->src.b, 4);
  std::memcpy(k.dst, h->dst.b, 4);
  k.proto = h->protocol;
  k.haveProto = true;
  const uint16_t frag = h->fragOff.Get();
  // Only a fragment at offset 0 holds the ports. A later fragment still counts as parsed but has
  // no ports, so just the rules without port conditions can match it.
  if ((k.proto == OZN_IPPROTO_TCP || k.proto == OZN_IPPROTO_UDP) && (frag & OZN_IPV4_OFFSET_MASK) == 0) {
    // The first of several fragments has its ports read straight behind the IP header, without
    // asking the index for a layer-4 entry; a whole packet must have such an entry.
    if (frag & OZN_IPV4_MF) {
      if (!L4PortsAt(pkt, ip.nextOffset, k.proto, k)) return k;
    } else {
      hxk_PktHeaderEntry l4{};
      if (hxk_PktHeaderFind(pkt, idx + 1, HXK_PKT_HDR_CLASS_L4, 1, &l4, nullptr) != HXK_OK ||
          !L4PortsAt(pkt, l4.offset, k.proto, k))
        return k;
    }
  }
  k.parsed = true;
  return k;
}

FrameKeys V6Keys(hxk_Pkt* pkt) {
  FrameKeys k;
  k.isIPv6 = true;
  hxk_PktHeaderEntry ip{};
  uint32_t idx = 0;
  uint8_t b[OZN_IPV6_HLEN];
  if (hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L3, 1, &ip, &idx) != HXK_OK || ip.type != HXK_PKT_HDR_IPV6 ||
      !CopyHeader(pkt, ip, b, sizeof b))
    return k;
  const auto* h = OZN_HdrAt<OZN_IPv6Hdr>(b);
  std::memcpy(k.src, h->src, 16);
  std::memcpy(k.dst, h->dst, 16);
  // Set as soon as the addresses are known. Whatever fails below leaves the protocol or ports
  // unknown, and rules that test only addresses can still match.
  k.parsed = true;
  hxk_PktHeaderEntry fr{};
  HXK_ReturnStatus st = hxk_PktHeaderFind(pkt, idx + 1, HXK_PKT_HDR_IPV6_FRAG, 1, &fr, nullptr);
  // Without a fragment header the protocol comes from the type of the layer-4 entry, not from the
  // fixed header's next-header field, which may name an extension header instead.
  if (st == HXK_NOT_FOUND) {
    hxk_PktHeaderEntry l4{};
    if (hxk_PktHeaderFind(pkt, idx + 1, HXK_PKT_HDR_CLASS_L4, 1, &l4, nullptr) != HXK_OK) return k;
    switch (l4.type) {
      case HXK_PKT_HDR_TCP: k.proto = OZN_IPPROTO_TCP; break;
      case HXK_PKT_HDR_UDP: k.proto = OZN_IPPROTO_UDP; break;
      case HXK_PKT_HDR_ICMPV6: k.proto = OZN_IPPROTO_ICMPV6; break;
      default: k.proto = 0xff; break;  // equals no rule's protocol (only 6 and 17 pass the check)
    }
    k.haveProto = true;
    if (k.proto == OZN_IPPROTO_TCP || k.proto == OZN_IPPROTO_UDP) L4PortsAt(pkt, l4.offset, k.proto, k);
    return k;
  }
  OZN_IPv6FragHdr f;
  // A lookup error other than HXK_NOT_FOUND ends here too, with the addresses usable and the
  // protocol unknown.
  if (st != HXK_OK || !CopyHeader(pkt, fr, reinterpret_cast<uint8_t*>(&f), sizeof f)) return k;
  k.proto = f.nextHeader;
  k.haveProto = true;
  if (!f.IsLaterFragment() && (k.proto == OZN_IPPROTO_TCP || k.proto == OZN_IPPROTO_UDP))
    L4PortsAt(pkt, fr.nextOffset, k.proto, k);
  return k;
}

bool PrefixMatches(const IpPrefixRec& p, bool isIPv6, const uint8_t* addr) {
  if ((p.isIPv6 != 0) != isIPv6) return false;
  uint32_t bits = p.prefixLength;
  const uint32_t width = isIPv6 ? 128 : 32;
  // An overlong length is treated as a full-address match, which keeps the comparison inside the
  // address.
  if (bits > width) bits = width;
  const uint32_t whole = bits / 8, rest = bits % 8;
  if (std::memcmp(p.addr, addr, whole) != 0) return false;
  // Has to come before the masked compare: for a /128, whole is 16, one past the last address
  // byte.
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (p.addr[whole] & mask) == (addr[whole] & mask);
}

bool AnyPrefix(const IpPrefixRec* ips, uint32_t numIPs, uint32_t first, uint32_t n, const FrameKeys& k,
               const uint8_t* addr) {
  for (uint32_t i = 0; i < n; ++i) {
    // The 64-bit sum can't wrap back to a low index. Entries at or past numIPs are skipped unread,
    // so a range lying wholly outside the table matches nothing.
    const uint64_t at = uint64_t{first} + i;
    if (at < numIPs && PrefixMatches(ips[at], k.isIPv6, addr)) return true;
  }
  return false;
}

// A rule's conditions are joined by "and", and a condition it lacks passes. A rule with none
// matches each parsed frame. Port ranges include both ends, and a frame without known ports fails
// a port condition.
bool RuleMatches(const FrameKeys& k, const FilterRuleRec& r, const IpPrefixRec* ips, uint32_t numIPs) {
  if ((r.bits & kHasProtocol) && (!k.haveProto || k.proto != r.protocol)) return false;
  if ((r.bits & kHasSrcPorts) && (!k.havePorts || k.srcPort < r.srcPorts.begin || k.srcPort > r.srcPorts.end))
    return false;
  if ((r.bits & kHasDstPorts) && (!k.havePorts || k.dstPort < r.dstPorts.begin || k.dstPort > r.dstPorts.end))
    return false;
  if (r.numSrcIPs != 0 && !AnyPrefix(ips, numIPs, r.startIPIdx, r.numSrcIPs, k, k.src)) return false;
  // Destination prefixes follow the source prefixes directly: with startIPIdx 4 and two sources,
  // entries 4 and 5 are sources and destinations begin at 6.
  if (r.numDstIPs != 0 && !AnyPrefix(ips, numIPs, uint32_t{r.startIPIdx} + r.numSrcIPs, r.numDstIPs, k, k.dst))
    return false;
  return true;
}

// The keys of an untagged IPv4 frame whose headers lie in the mapped bytes,
// read there: what the header index would give, without building it. False
// where only the index can say (tags, options past the mapped bytes, odd
// headers). `k` is fresh; fields are written in place, as a copy of a
// struct just written field by field stalls on its own stores.
bool MappedV4Keys(hxk_Pkt* pkt, FrameKeys& k) {
  const uint32_t mapped = hxk_PktFrameMappedLenGet(pkt);
  // Both fixed headers must be mapped before either is read.
  if (mapped < OZN_ETH_HLEN + OZN_IPV4_HLEN) return false;
  const uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
  if (f == nullptr || OZN_HdrAt<OZN_EthHdr>(f)->type.Get() != OZN_ETHERTYPE_IPV4) return false;
  const auto* h = OZN_HdrAt<OZN_IPv4Hdr>(f, OZN_ETH_HLEN);
  if (h->Version() != 4 || h->HeaderLen() < OZN_IPV4_HLEN) return false;
  std::memcpy(k.src, h->src.b, 4);
  std::memcpy(k.dst, h->dst.b, 4);
  k.proto = h->protocol;
  k.haveProto = true;
  if ((k.proto == OZN_IPPROTO_TCP || k.proto == OZN_IPPROTO_UDP) && !h->IsLaterFragment()) {
    const uint32_t l4 = OZN_ETH_HLEN + h->HeaderLen();
    // The layer-4 start moves with IP options: a 24-byte IP header puts TCP at 14 + 24 = 38, so 58
    // bytes must be mapped. Returning false here leaves `k` partly filled, which FrameKeysGet
    // deals with.
    if (mapped < l4 + (k.proto == OZN_IPPROTO_TCP ? OZN_TCP_HLEN : OZN_UDP_HLEN)) return false;
    // Without more fragments the index must hold the TCP header, which it
    // does only for a sane data offset.
    if (k.proto == OZN_IPPROTO_TCP && !(h->fragOff.Get() & OZN_IPV4_MF) &&
        OZN_HdrAt<OZN_TcpHdr>(f, l4)->HeaderLen() < OZN_TCP_HLEN)
      return false;
    const auto* udp = OZN_HdrAt<OZN_UdpHdr>(f, l4);
    k.srcPort = udp->srcPort.Get();
    k.dstPort = udp->dstPort.Get();
    k.havePorts = true;
  }
  k.parsed = true;
  return true;
}

// Frames that are neither IPv4 nor IPv6, ARP for one, give default keys, and FilterDecide settles
// those by its fallback.
FrameKeys IndexKeys(hxk_Pkt* pkt) {
  hxk_PktHeaderEntry eth{};
  if (hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L2, 1, &eth, nullptr) != HXK_OK) return {};
  switch (ntohs(eth.nextProto)) {
    case OZN_ETHERTYPE_IPV4: return V4Keys(pkt);
    case OZN_ETHERTYPE_IPV6: return V6Keys(pkt);
    default: return {};
  }
}

}  // namespace

FrameKeys FrameKeysGet(hxk_Pkt* pkt) {
  FrameKeys k;
  // The assignment replaces `k` whole, so nothing survives from a mapped attempt that stopped
  // halfway.
  if (!MappedV4Keys(pkt, k)) k = IndexKeys(pkt);
  return k;
}

// The first matching rule decides, and action 1 means mirror. With a single rule for TCP port 80
// and action 1, port 80 returns true and port 443 false; any other action swaps the two. Without
// rules each frame passes.
bool FilterDecide(const FrameKeys& k, const FilterRuleRec* rules, uint32_t numRules, const IpPrefixRec* ips,
                  uint32_t numIPs) {
  if (numRules == 0) return true;
  if (k.parsed) {
    for (uint32_t i = 0; i < numRules; ++i) {
      if (RuleMatches(k, rules[i], ips, numIPs)) return rules[i].action == 1;
    }
  }
  // Unparsed and unmatched frames get the opposite of the first rule's action, so the order of the
  // rules also sets the default.
  return rules[0].action != 1;
}

namespace {
bool AnyOf(const std::vector<IpPrefixRec>& ps, const FrameKeys& k, const uint8_t* addr) {
  for (const IpPrefixRec& p : ps)
    if (PrefixMatches(p, k.isIPv6, addr)) return true;
  return false;
}
}  // namespace

// The same decision over rules that own their prefix vectors. Tests and fallback mirror
// RuleMatches and the overload above; a change to one needs the same change in the other, or the
// two forms will decide differently.
bool FilterDecide(const FrameKeys& k, const std::vector<MirrorFilterRule>& rules) {
  if (rules.empty()) return true;
  if (k.parsed) {
    for (const MirrorFilterRule& r : rules) {
      if (r.has_protocol && (!k.haveProto || k.proto != r.protocol)) continue;
      if (r.has_srcports && (!k.havePorts || k.srcPort < r.srcPorts.begin || k.srcPort > r.srcPorts.end)) continue;
      if (r.has_dstports && (!k.havePorts || k.dstPort < r.dstPorts.begin || k.dstPort > r.dstPorts.end)) continue;
      if (!r.src.empty() && !AnyOf(r.src, k, k.src)) continue;
      if (!r.dst.empty() && !AnyOf(r.dst, k, k.dst)) continue;
      return r.action == 1;
    }
  }
  return rules[0].action != 1;
}

// Rules are written in order, because the first match wins. The bit byte tells which optional
// fields follow and each prefix list starts with its count, so different rule lists can't run
// together into the same bytes.
std::string FilterRulesKey(const std::vector<MirrorFilterRule>& rules) {
  std::string key;
  auto put = [&](const void* p, size_t n) { key.append(static_cast<const char*>(p), n); };
  auto prefixes = [&](const std::vector<IpPrefixRec>& ps) {
    const uint32_t n = static_cast<uint32_t>(ps.size());
    put(&n, sizeof n);
    for (const IpPrefixRec& p : ps) {
      put(&p.isIPv6, 1);
      put(&p.prefixLength, 1);
      // The full address goes in, including bits past the prefix length. Two rules differing only
      // there decide alike but get separate keys, which costs sharing and not correctness.
      put(p.addr, sizeof p.addr);
    }
  };
  for (const MirrorFilterRule& r : rules) {
    // The action is reduced to "is it 1", all that FilterDecide looks at. A rule with protocol,
    // destination ports and action 1 gives 1 + 4 + 8 = 13.
    const uint8_t bits = static_cast<uint8_t>(r.has_protocol | r.has_srcports << 1 | r.has_dstports << 2 |
                                              (r.action == 1) << 3);
    put(&bits, 1);
    if (r.has_protocol) put(&r.protocol, sizeof r.protocol);
    if (r.has_srcports) put(&r.srcPorts, sizeof r.srcPorts);
    if (r.has_dstports) put(&r.dstPorts, sizeof r.dstPorts);
    prefixes(r.src);
    prefixes(r.dst);
  }
  return key;
}

// Equal rules yield the same object for as long as someone holds it, so pointer equality stands
// for equal keys. The map keeps weak pointers only and doesn't prolong a key's life.
std::shared_ptr<const std::string> SharedRulesKey(const std::vector<MirrorFilterRule>& rules) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::weak_ptr<const std::string>> keys;
  std::string key = FilterRulesKey(rules);
  std::lock_guard<std::mutex> g(mu);
  // Each call sweeps out the entries whose last holder has gone, so the map doesn't grow with rule
  // sets no longer in use.
  for (auto it = keys.begin(); it != keys.end();) it = it->second.expired() ? keys.erase(it) : std::next(it);
  std::weak_ptr<const std::string>& slot = keys[key];
  if (std::shared_ptr<const std::string> live = slot.lock()) return live;
  // The map made its own copy of the string at the lookup above, so `key` may be moved from here.
  auto made = std::make_shared<const std::string>(std::move(key));
  slot = made;
  return made;
}

}  // namespace ozn::vswitch::mirror
