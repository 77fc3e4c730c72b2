// IGMP on networks of a multicast routing domain. VMs are kept on IGMPv2:
// every IGMPv3 report they send is answered with a v2 general query, and
// their IGMP goes to the distributed router through the router transmit
// attribute. IGMP that comes over a tunnel from a remote VTEP makes that
// VTEP a remote receiver of the group (a query: of every group).
//
// The general query, 60 bytes:
//   0 01:00:5e:00:00:01 | 6 hxknic MAC | 12 0800
//   14 46 00 0020 0000 0000 01 02 csum 00000000 e0000001 | 34 94040000
//   38 11 0a csum 00000000 | 46 14 zero bytes
#include <algorithm>
#include <cstring>

#include "gnl2_int.h"
#include "ozn_geneve_opts.h"

namespace {

constexpr uint32_t kQueryLen = OZN_ETH_MIN_FRAME;
constexpr uint8_t kIgmpQuery = OZN_IGMP_QUERY, kIgmpV3Report = OZN_IGMP_V3_REPORT;
constexpr uint8_t kProtoIgmp = OZN_IPPROTO_IGMP;
constexpr HXK_ReturnStatus kBadChecksum = static_cast<HXK_ReturnStatus>(0xbad003a);

struct Rcu {
  hxk_RCUDomain d = OZN_RCUGetDomainHandle();
  hxk_RCUCookie c;
  Rcu() { hxk_RCUDomainEnter(d, &c); }
  ~Rcu() { hxk_RCUDomainExit(d, c); }
};

// The general query up to its padding.
struct __attribute__((packed)) Query {
  OZN_EthHdr eth;
  OZN_IPv4Hdr ip;
  OZN_Be32 routerAlert;
  OZN_IgmpHdr igmp;
};
static_assert(sizeof(Query) <= kQueryLen);

// `len` bytes at `off`, from the mapped part when it is there.
bool Read(hxk_Pkt* pkt, uint32_t off, uint32_t len, uint8_t* out) {
  if (off + len > hxk_PktFrameLenGet(pkt)) return false;
  const uint32_t mapped = std::min(hxk_PktFrameMappedLenGet(pkt), hxk_PktFrameLenGet(pkt));
  if (off + len <= mapped) {
    std::memcpy(out, hxk_PktFrameMappedPointerGet(pkt) + off, len);
    return true;
  }
  return hxk_PktCopyBytesOut(out, len, off, pkt) == HXK_OK;
}

// Whether the one's-complement sum over `len` bytes at `off` is all ones.
bool SumVerifies(hxk_Pkt* pkt, uint32_t off, uint32_t len) {
  uint8_t chunk[256];
  uint32_t sum = 0;
  for (uint32_t done = 0; done < len;) {
    const uint32_t n = std::min<uint32_t>(sizeof chunk, len - done);
    if (!Read(pkt, off + done, n, chunk)) return false;
    sum = hxk_NetCsumDataPartial(chunk, n, sum);
    done += n;
  }
  return hxk_NetCsumFold(sum) == 0xffff;
}

void FillQuery(uint8_t* f, const uint8_t* srcMac) {
  // To all hosts (224.0.0.1), answered within a second.
  static const uint8_t kDst[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
  constexpr uint32_t kAllHosts = 0xe0000001u;
  constexpr uint8_t kMaxResp = 10;  // tenths of a second
  auto* q = OZN_HdrAt<Query>(f);
  std::memcpy(q->eth.dst, kDst, OZN_ETH_ALEN);
  std::memcpy(q->eth.src, srcMac, OZN_ETH_ALEN);
  q->eth.type.Set(OZN_ETHERTYPE_IPV4);
  q->ip.verIhl = OZN_IPV4_VERSION_IHL6;
  q->ip.tos = 0;
  q->ip.totalLen.Set(sizeof q->ip + sizeof q->routerAlert + sizeof q->igmp);
  q->ip.id.Set(0);
  q->ip.fragOff.Set(0);
  q->ip.ttl = 1;
  q->ip.protocol = kProtoIgmp;
  q->ip.checksum.Set(0);
  q->ip.src.Set(0);
  q->ip.dst.Set(kAllHosts);
  q->routerAlert.Set(OZN_IPV4_OPT_ROUTER_ALERT);
  q->igmp.type = kIgmpQuery;
  q->igmp.maxResp = kMaxResp;
  q->igmp.checksum.Set(0);
  q->igmp.group.Set(0);
  q->ip.checksum.Set(static_cast<uint16_t>(~hxk_NetCsumFold(
      hxk_NetCsumDataPartial(f + offsetof(Query, ip), sizeof q->ip + sizeof q->routerAlert, 0))));
  q->igmp.checksum.Set(
      static_cast<uint16_t>(~hxk_NetCsumFold(hxk_NetCsumDataPartial(f + offsetof(Query, igmp), sizeof q->igmp, 0))));
}

}  // namespace

HXK_ReturnStatus GNL2_InjectIGMPQuery(GNL2_Port* port) {
  GNL2_Hxknic* h = port->hxknic;
  if (h == nullptr) return HXK_NOT_FOUND;
  const char* sw = port->instance ? port->instance->psName : "";
  const int net = port->network ? int(port->network->networkID) : 0;
  hxk_Pkt* q = nullptr;
  HXK_ReturnStatus st = hxk_PktAlloc(kQueryLen, &q);
  if (st != HXK_OK || q == nullptr) {
    st = HXK_NO_MEMORY;
  } else {
    FillQuery(hxk_PktFrameMappedPointerGet(q), h->mac);
    hxk_PktFrameLenSet(q, kQueryLen);
    hxk_PktSrcPortIDSet(q, h->portID);
    hxk_PktVNISet(q, port->network ? port->network->networkID & GNL2_KEY_VNI_MASK : 0);
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, q);
    st = hxk_PortOutput(port->portID, &l, 1);
  }
  if (st == HXK_OK)
    GNL2_LOG(5, "[port:0x%0x network:%d switch:%s] IGMPv2 general query injected", port->portID, net, sw);
  else
    GNL2_ERR(st, "[port:0x%0x network:%d switch:%s] Failed to inject IGMPv2 general query", port->portID, net, sw);
  return st;
}

void GNL2_LeafProcessMcastPkt(GNL2_Port* port, hxk_Pkt* pkt) {
  if (port == nullptr || !GNL2_McastRoutingEnabled(port->network)) return;
  OZN_EthHdr eth;
  OZN_IPv4Hdr ip;
  if (!Read(pkt, 0, sizeof eth, reinterpret_cast<uint8_t*>(&eth)) || eth.type.Get() != OZN_ETHERTYPE_IPV4) return;
  if (!Read(pkt, sizeof eth, sizeof ip, reinterpret_cast<uint8_t*>(&ip))) return;
  if (GNL2_IsMulticastIP(ip.dst.Raw())) FC_FastpathActionDoNotCache(pkt, "GNL2 Multicast routing packet");
  if (ip.protocol != kProtoIgmp) return;
  OZN_IgmpHdr igmp;
  if (Read(pkt, sizeof eth + ip.HeaderLen(), sizeof igmp, reinterpret_cast<uint8_t*>(&igmp)) &&
      igmp.type == kIgmpV3Report)
    GNL2_InjectIGMPQuery(port);
  // The router takes the IGMP of its VMs.
  ozn_PktAttrSet(pkt, GNL2_ATTR_GNR_TX, 1);
}

void GNL2_ProcessIGMPPktOnUplink(GNL2_Network* n, hxk_Pkt* pkt, const OZN_GeneveEncapData* opt, uint32_t srcIP) {
  if (n == nullptr || n->instance == nullptr || pkt == nullptr || !GNL2_McastRoutingEnabled(n)) return;
  Rcu rcu;
  OZN_MRoutingDomain* d = __atomic_load_n(&n->mrouting, __ATOMIC_ACQUIRE);
  if (d == nullptr || OZN_GetMRoutingDomainQuerierVni(d) != (n->networkID & GNL2_KEY_VNI_MASK)) return;
  hxk_PktHeaderEntry l4{};
  if (hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L4, 1, &l4, nullptr) != HXK_OK || l4.type != HXK_PKT_HDR_IGMP)
    return;
  OZN_IgmpHdr igmp;
  if (!Read(pkt, l4.offset, sizeof igmp, reinterpret_cast<uint8_t*>(&igmp))) return;
  const uint32_t label = opt ? opt->label & OZN_GENEVE_LABEL_MASK : 0;
  GNL2GlobalVTEP* g = GNL2_GetInstanceVTEPByLabel(n->instance, label);
  if (g == nullptr) {
    GNL2_TERR(HXK_NOT_FOUND,
              "Unable to obtain segment ID of IGMP pkt from [" GNL2_IPFMT "] with label 0x%x not adding to "
              "mRoutingDomain remote table",
              GNL2_IPARG(srcIP), label);
    return;
  }
  GNL2_MRcvrReport r{};
  r.instance = n->instance;
  r.holdMs = OZN_MRoutingDomainGetRcvrExpireTimeMS(d);
  r.vtep.ip = g->ip;
  std::memcpy(r.vtep.mac, g->mac, 6);
  r.vtep.label = g->label;
  r.vtep.segmentID = g->segmentID;
  r.vtep.encapType = g->encapType;
  hxk_PktHeaderEntry l3{};
  OZN_IPv4Hdr ip;
  if (hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_IPV4, 1, &l3, nullptr) == HXK_OK &&
      Read(pkt, l3.offset, sizeof ip, reinterpret_cast<uint8_t*>(&ip))) {
    const uint32_t hl = ip.HeaderLen();
    const uint32_t total = ip.totalLen.Get();
    if (!hxk_PktIsMustCsum(pkt) && (hl < OZN_IPV4_HLEN || !SumVerifies(pkt, l3.offset, hl))) {
      GNL2_TERR(kBadChecksum, "Wrong IP checksum, not valid ip packet\n");
      return;
    }
    if (total < hl + sizeof igmp || !SumVerifies(pkt, l3.offset + hl, total - hl)) {
      GNL2_TERR(kBadChecksum, "Drop wrong checksum IGMP packet 0x%x", unsigned(igmp.checksum.Get()));
      return;
    }
  }
  if (igmp.type == kIgmpQuery && opt != nullptr && (opt->label & OZN_GENEVE_LABEL_FLAG_B)) {
    GNL2_LOG(3, "Edge requesting Mcast offload");
    r.edgeOffload = 1;
  }
  FC_FastpathActionDoNotCache(pkt, "GNL2 Multicast control packet");
  uint32_t group = 0;
  if (igmp.type != kIgmpQuery) group = igmp.group.Raw();
  OZN_MRoutingDomainUpdateRemoteRcvrs(d, group, &r);
}
