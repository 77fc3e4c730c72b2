// Controller-disconnected operation of a switch: enabled keeps the global
// routing domain (all-zero UUID) that collects every transport node's
// VTEPs; activated as well, with that list not empty, the datapath floods
// what hosts need to find each other to those VTEPs.
#include <arpa/inet.h>

#include <cstring>

#include "gnl2_int.h"

uint16_t cdoFloodLimit = 1000;
uint16_t cdoFreqCtrlPeriod = 500;

namespace {

constexpr uint8_t kGlobalUUID[16] = {};

// The global flavour of a routing-domain change: enabling finds none or
// clears the one there (HXK_EXISTS), disabling destroys it (HXK_NOT_FOUND
// when there is none). The caller holds the instance lock exclusively.
HXK_ReturnStatus UpdateGlobalRoutingDomain(GNL2_Instance* in, bool enable) {
  if (enable) {
    if (in->globalRD != nullptr) {
      GNL2_ClrVTEPs(&in->globalRD->vteps, in->globalRD->lock, false);
      GNL2_ERR(HXK_EXISTS, "[switch:%s] Global routing domain already exists, VTEPs cleared", in->psName);
      return HXK_EXISTS;
    }
    return GNL2_CreateRoutingDomain(in, kGlobalUUID, nullptr, true);
  }
  if (in->globalRD == nullptr) {
    GNL2_ERR(HXK_NOT_FOUND, "[switch:%s] Global routing domain not found", in->psName);
    return HXK_NOT_FOUND;
  }
  return GNL2_DestroyRoutingDomain(in, in->globalRD, true);
}

// `len` header bytes at `offset`: from the mapped frame when it reaches
// that far, else copied into `buf`.
const uint8_t* HeaderBytes(hxk_Pkt* pkt, uint32_t offset, uint32_t len, uint8_t* buf) {
  if (offset + len <= hxk_PktFrameMappedLenGet(pkt)) return hxk_PktFrameMappedPointerGet(pkt) + offset;
  return hxk_PktCopyBytesOut(buf, len, offset, pkt) == HXK_OK ? buf : nullptr;
}

// The frame whose Ethernet header is entry `eth` (its IPv4 and UDP headers
// the next entries): a multicast or broadcast of the kinds hosts need to
// find each other. Nothing is counted here.
bool AllowedKind(hxk_Pkt* pkt, uint32_t eth) {
  hxk_PktHeaderEntry e{};
  if (hxk_PktHeaderEntryGet(pkt, eth, &e) != HXK_OK || (e.type & HXK_PKT_HDR_CLASS_L2) == 0) return false;
  uint8_t b[OZN_IPV4_HLEN];
  const uint8_t* h = HeaderBytes(pkt, e.offset, OZN_ETH_HLEN, b);
  if (h == nullptr || !OZN_EthIsGroupAddr(OZN_HdrAt<OZN_EthHdr>(h)->dst)) return false;
  const uint16_t type = ntohs(e.nextProto);
  if (type == OZN_ETHERTYPE_ARP || type == OZN_ETHERTYPE_RARP) return true;
  if (type != OZN_ETHERTYPE_IPV4) return false;
  hxk_PktHeaderEntry ip{};
  if (hxk_PktHeaderEntryGet(pkt, eth + 1, &ip) != HXK_OK || (ip.type & HXK_PKT_HDR_CLASS_L3) == 0) return false;
  if ((h = HeaderBytes(pkt, ip.offset, OZN_IPV4_HLEN, b)) == nullptr) return false;
  // Routers' hellos (224.0.0.5) and the limited broadcast, this one only
  // for DHCP servers.
  const uint32_t dst = OZN_HdrAt<OZN_IPv4Hdr>(h)->dst.Get();
  if (dst == 0xe0000005u) return true;
  if (dst != 0xffffffffu) return false;
  hxk_PktHeaderEntry l4{};
  if (hxk_PktHeaderEntryGet(pkt, eth + 2, &l4) != HXK_OK || l4.type != HXK_PKT_HDR_UDP) return false;
  if ((h = HeaderBytes(pkt, l4.offset, OZN_UDP_HLEN, b)) == nullptr) return false;
  return OZN_HdrAt<OZN_UdpHdr>(h)->dstPort.Get() == OZN_UDP_PORT_DHCP_SERVER;
}

bool FloodAllowed(GNL2_Instance* in) {
  if (GNL2_FrequencyCtlCheck(&in->cdoFlood, cdoFloodLimit, cdoFreqCtrlPeriod)) return true;
  GNL2_TERR(HXK_FAILURE, "[switch:%s] Throttled BUM traffic in CDO mode", in->psName);
  if (GNL2_DETAILED()) in->cdoThrottled++;
  return false;
}

}  // namespace

bool GNL2_CDOAllowedPkt(GNL2_Instance* instance, hxk_Pkt* pkt) {
  uint32_t eth = 0;
  hxk_PktHeaderEntry e{};
  if (hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L2, 1, &e, &eth) != HXK_OK) return false;
  return AllowedKind(pkt, eth) && FloodAllowed(instance);
}

bool GNL2_CDOAllowedEncapPkt(GNL2_Instance* instance, hxk_Pkt* pkt) {
  uint32_t tun = 0;
  hxk_PktHeaderEntry e{};
  if (hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_TUNNEL, 1, &e, &tun) != HXK_OK) return false;
  if (e.type != HXK_PKT_HDR_VXLAN && e.type != HXK_PKT_HDR_GENEVE) return false;
  return AllowedKind(pkt, tun + 1) && FloodAllowed(instance);
}

bool GNL2_IsCDOModeEnabled(GNL2_Instance* instance) { return instance->cdoEnabled != 0; }

bool GNL2_IsCDOActivated(GNL2_Instance* instance) { return instance->cdoEnabled != 0 && instance->cdoActivated != 0; }

bool GNL2_IsInCDOMode(GNL2_Instance* instance) {
  if (!GNL2_IsCDOActivated(instance)) return false;
  GNL2_RoutingDomain* rd = __atomic_load_n(&instance->globalRD, __ATOMIC_ACQUIRE);
  return rd != nullptr && __atomic_load_n(&rd->vteps.vtepHead, __ATOMIC_ACQUIRE) != nullptr;
}

HXK_ReturnStatus GNL2_SetCDOModeEnable(GNL2_Instance* instance, bool enable) {
  if ((instance->cdoEnabled != 0) == enable) return HXK_OK;
  if (!enable) instance->cdoActivated = 0;
  instance->cdoEnabled = enable ? 1 : 0;
  return UpdateGlobalRoutingDomain(instance, enable);
}

HXK_ReturnStatus GNL2_SetCDOModeActivate(GNL2_Instance* instance, bool activate) {
  if (!instance->cdoEnabled) return HXK_NOT_READY;
  instance->cdoActivated = activate ? 1 : 0;
  return HXK_OK;
}

void GNL2_EnableCDOMode(GNL2_Instance* instance) {
  GNL2_InstanceLockExcl(instance);
  if (instance->cdoEnabled != 1) {
    instance->cdoEnabled = 1;
    if (HXK_ReturnStatus st = UpdateGlobalRoutingDomain(instance, true); st != HXK_OK)
      GNL2_ERR(st, "[switch:%s] Enable CDO mode fail", instance->psName);
  }
  GNL2_InstanceUnlockExcl(instance);
}
