// Services the overlay exports to the router and service-path modules:
// router virtual MACs the switch tables do not learn, a network's multicast
// group, the event callback, ND-suppression support and the packet mark
// that skips the endpoint check. Trunk ports come later.
#include <cstring>

#include "gnl2_int.h"

namespace {

constexpr HXK_ReturnStatus kNotFound = static_cast<HXK_ReturnStatus>(0xbad0003);
constexpr uint8_t kMaxVMACs = 8;

// The portset's instance; its lookup reference is dropped at once, as the
// callers hold the portset.
GNL2_Instance* InstanceOf(hxk_Portset* ps, uint32_t port, bool logIt) {
  if (ps == nullptr) return nullptr;
  GNL2_Instance* in = GNL2_GetInstanceByName(hxk_PortsetName(ps), 0);
  if (in == nullptr) {
    if (logIt) GNL2_ERR(kNotFound, "No VXLAN instance for port[0x%0x] on GNS[%s]", port, hxk_PortsetName(ps));
    return nullptr;
  }
  GNL2_UnrefInstance(in);
  return in;
}

bool IsBadMAC(const hxk_uint8* mac) { return mac == nullptr || !GNL2_IsUnicastMAC(mac) || GNL2_IsZeroMAC(mac); }

void PublishSkipLearn(GNL2_Instance* in, GNL2_SkipLearnMacs* list) {
  GNL2_SkipLearnMacs* old = in->skipLearn;
  __atomic_store_n(&in->skipLearn, list, __ATOMIC_RELEASE);
  if (old != nullptr) OZN_RCUCallAfterGracePeriod(gnl2FreeSkipLearnMacsRcuCallID, &old->rcuHead);
}

}  // namespace

extern "C" {

HXK_ReturnStatus OZNL2_AddGnrVMAC(hxk_Portset* ps, const hxk_uint8* mac) {
  if (mac == nullptr) return HXK_BAD_PARAM;
  GNL2_LOG(3, "Adding Gnr VMAC " GNL2_MACFMT, GNL2_MACARG(mac));
  GNL2_Instance* in = InstanceOf(ps, 0, false);
  HXK_ReturnStatus st = HXK_OK;
  if (in == nullptr) {
    st = HXK_WOULD_BLOCK;
  } else if (IsBadMAC(mac)) {
    st = HXK_BAD_PARAM;
  } else {
    GNL2_InstanceLockExcl(in);
    GNL2_SkipLearnMacs* cur = in->skipLearn;
    uint8_t n = cur ? cur->count : 0;
    bool listed = false;
    for (uint8_t i = 0; i < n; ++i) listed = listed || std::memcmp(cur->macs[i], mac, 6) == 0;
    if (n >= kMaxVMACs) {
      st = HXK_LIMIT_EXCEEDED;
    } else if (listed) {
      st = HXK_EXISTS;
    } else if (auto* next = GNL2_New<GNL2_SkipLearnMacs>()) {
      if (n) std::memcpy(next->macs, cur->macs, size_t(n) * 6);
      std::memcpy(next->macs[n], mac, 6);
      next->count = static_cast<uint8_t>(n + 1);
      PublishSkipLearn(in, next);
    } else {
      GNL2_ERR(HXK_NO_MEMORY, "Failed to allocate memory for new GNL2_skipLearnMacs.");
      st = HXK_NO_MEMORY;
    }
    GNL2_InstanceUnlockExcl(in);
  }
  if (st != HXK_OK) GNL2_ERR(st, "Adding Gnr VMAC " GNL2_MACFMT " Failed.", GNL2_MACARG(mac));
  return st;
}

HXK_ReturnStatus OZNL2_DelGnrVMAC(hxk_Portset* ps, const hxk_uint8* mac) {
  if (mac == nullptr) return HXK_BAD_PARAM;
  GNL2_LOG(3, "Deleting Gnr VMAC " GNL2_MACFMT, GNL2_MACARG(mac));
  GNL2_Instance* in = InstanceOf(ps, 0, false);
  if (in == nullptr) return HXK_NOT_FOUND;
  if (IsBadMAC(mac)) return HXK_BAD_PARAM;
  HXK_ReturnStatus st = HXK_OK;
  GNL2_InstanceLockExcl(in);
  GNL2_SkipLearnMacs* cur = in->skipLearn;
  int at = -1;
  for (uint8_t i = 0; cur && i < cur->count; ++i)
    if (std::memcmp(cur->macs[i], mac, 6) == 0) at = i;
  if (cur != nullptr && cur->count == 0) {
    st = HXK_BAD_PARAM;
  } else if (at < 0) {
    GNL2_ERR(HXK_NOT_FOUND, "Could not find Gnr VMAC " GNL2_MACFMT, GNL2_MACARG(mac));
    GNL2_InstanceUnlockExcl(in);
    return HXK_NOT_FOUND;
  } else if (cur->count == 1) {
    PublishSkipLearn(in, nullptr);
  } else if (auto* next = GNL2_New<GNL2_SkipLearnMacs>()) {
    for (uint8_t i = 0; i < cur->count; ++i)
      if (i != at) std::memcpy(next->macs[next->count++], cur->macs[i], 6);
    PublishSkipLearn(in, next);
  } else {
    st = HXK_NO_MEMORY;
  }
  GNL2_InstanceUnlockExcl(in);
  if (st != HXK_OK) GNL2_ERR(st, "Deleting Gnr VMAC " GNL2_MACFMT " Failed.", GNL2_MACARG(mac));
  return st;
}

HXK_ReturnStatus OZNL2_SetNetworkMcastIP(hxk_Portset* ps, hxk_uint32 vni, hxk_uint32 addr) {
  const uint8_t* b = GNL2_IPBytes(addr);
  bool marker = b[0] == 0 && b[1] == 0 && b[2] == 0;
  if (addr == 0 || (!marker && !GNL2_IsMulticastIP(addr))) return HXK_BAD_PARAM;
  GNL2_Instance* in = InstanceOf(ps, 0, false);
  if (in == nullptr) return HXK_WOULD_BLOCK;
  GNL2_InstanceLockExcl(in);
  GNL2_Network* n = GNL2_GetNetworkByGNL2IDLocked(in, vni);
  if (n == nullptr) {
    GNL2_ERR(HXK_NOT_FOUND, "[switch:%s] Network[%u] not found", in->psName, vni);
    GNL2_InstanceUnlockExcl(in);
    return HXK_NOT_FOUND;
  }
  if (n->mcastIP != addr) {
    GNL2_NetworkLockExcl(n);
    n->mcastIP = addr;
    if (marker) {
      std::memset(n->mcastMAC, 0, 6);
    } else {
      const uint8_t m[6] = {0x01, 0x00, 0x5e, static_cast<uint8_t>(b[1] & 0x7f), b[2], b[3]};
      std::memcpy(n->mcastMAC, m, 6);
    }
    GNL2_NetworkUnlockExcl(n);
  }
  GNL2_LOG(3, "[network:%d switch:%s] Set multicast group[" GNL2_IPFMT "]", int(vni), in->psName, GNL2_IPARG(addr));
  GNL2_InstanceUnlockExcl(in);
  return HXK_OK;
}

HXK_ReturnStatus OZNL2_RegisterEventNotificationCallback(hxk_Portset* ps, OZNL2_EventNotificationCB fn) {
  GNL2_Instance* in = InstanceOf(ps, 0, false);
  if (in == nullptr) return HXK_WOULD_BLOCK;
  GNL2_InstanceLockExcl(in);
  in->eventCB = fn;
  GNL2_InstanceUnlockExcl(in);
  GNL2_LOG(3, "[switch:%s] Set Event Notification callback to[%p]", in->psName, reinterpret_cast<void*>(fn));
  return HXK_OK;
}

HXK_ReturnStatus OZNL2_GnrNDSuppressionSupport(hxk_Portset* ps, hxk_uint32 port, hxk_uint8 value) {
  GNL2_Instance* in = InstanceOf(ps, port, true);
  if (in == nullptr) return HXK_WOULD_BLOCK;
  in->ndSuppression = value;
  return HXK_OK;
}

HXK_ReturnStatus OZNL2_PktSkipEndpointRPF(hxk_Pkt* pkt) {
  if (pkt == nullptr) return HXK_BAD_PARAM;
  return GNL2_PktRxEndpointIDSet(pkt, GNL2_ENDPOINT_NONE);
}

}  // extern "C"
