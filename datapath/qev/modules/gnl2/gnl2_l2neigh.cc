// The router's neighbour entries on its trunk ports, kept in the instance's
// IP cache, and the automatic refresh of a learnt MAC it asks for.
#include <cstdio>
#include <cstring>

#include "gnl2_int.h"
#include "gnl2_iptable.h"

namespace {

constexpr HXK_ReturnStatus kNotFound = static_cast<HXK_ReturnStatus>(0xbad0003);

// "[port:0x.. network:.. switch:..]" as far as the port has them.
struct PortTag {
  explicit PortTag(const GNL2_Port* p) {
    const GNL2_Network* n = p->network;
    const GNL2_Instance* in = n ? n->instance : nullptr;
    if (n && in)
      std::snprintf(s, sizeof s, "[port:0x%0x network:%d switch:%s]", p->portID, int(n->networkID), in->psName);
    else if (n)
      std::snprintf(s, sizeof s, "[port:0x%0x network:%d]", p->portID, int(n->networkID));
    else
      std::snprintf(s, sizeof s, "[port:0x%0x]", p->portID);
  }
  char s[192];
};

enum class Op { kAdd, kRemove };

HXK_ReturnStatus NeighborEntry(hxk_Portset* ps, uint32_t portID, const OZNL2_NeighborEntry* e, bool v6, Op op) {
  if (ps == nullptr || e == nullptr) return HXK_BAD_PARAM;
  GNL2_Instance* owner = GNL2_GetInstanceByName(hxk_PortsetName(ps), 0);
  if (owner == nullptr) {
    GNL2_ERR(kNotFound, "No VXLAN instance for port[0x%0x] on GNS[%s]", portID, hxk_PortsetName(ps));
    return HXK_WOULD_BLOCK;
  }
  // The caller holds the portset: the instance stays.
  GNL2_UnrefInstance(owner);
  GNL2_ZVPort* zv = nullptr;
  HXK_ReturnStatus st = GNL2_IOCZVPortGet(portID, false, &zv);
  if (st != HXK_OK) return st;
  GNL2_Port* p = zv->port;
  if (__atomic_load_n(&zv->portKey, __ATOMIC_ACQUIRE) != GNL2_KEY_TRUNK || p == nullptr || p->trunk == nullptr ||
      p->instance == nullptr)
    return HXK_BAD_PARAM;
  GNL2_Instance* in = p->instance;
  hxk_SpinlockWriteLock(GNL2_L(in->ipCacheLock));
  // A trunk port carries many networks: the entry names its own.
  GNL2_IPBindingRequest req{};
  req.vni = e->vni;
  req.flags = (e->flags & OZNL2_NEIGHBOR_STATIC) ? GNL2_IP_STATIC : 0;
  std::memcpy(req.mac, e->mac, sizeof req.mac);
  std::memcpy(req.addr, e->addr, v6 ? 16 : 4);
  if (v6) st = op == Op::kAdd ? GNL2_InsertPortIPv6(p, &req) : GNL2_RemovePortIPv6(p, &req);
  else st = op == Op::kAdd ? GNL2_InsertPortIP(p, &req) : GNL2_RemovePortIP(p, &req);
  hxk_SpinlockWriteUnlock(GNL2_L(in->ipCacheLock));
  if (st == HXK_OK) return st;
  PortTag tag(p);
  const uint8_t* a = e->addr;
  if (!v6) {
    GNL2_LOG(5, "%s %s neighbor entry failed for IP [%u.%u.%u.%u]", tag.s, op == Op::kAdd ? "Add" : "Remove", a[0],
             a[1], a[2], a[3]);
  } else {
    auto w = [a](int i) { return static_cast<unsigned short>(a[2 * i] << 8 | a[2 * i + 1]); };
    if (op == Op::kAdd)
      GNL2_LOG(5, "%s Add neighbor entry failed for IP %hx:%hx:%hx:%hx:%hx:%hx:%hx:%hx", tag.s, w(0), w(1), w(2),
               w(3), w(4), w(5), w(6), w(7));
    else
      GNL2_LOG(5, "%s Remove neighbor entry failed for IP [%hx:%hx:%hx:%hx:%hx:%hx:%hx:%hx]", tag.s, w(0), w(1),
               w(2), w(3), w(4), w(5), w(6), w(7));
  }
  return st;
}

}  // namespace

extern "C" {

HXK_ReturnStatus OZNL2_AddNeighborEntry(hxk_Portset* ps, hxk_uint32 port, const OZNL2_NeighborEntry* e) {
  return NeighborEntry(ps, port, e, false, Op::kAdd);
}
HXK_ReturnStatus OZNL2_RemoveNeighborEntry(hxk_Portset* ps, hxk_uint32 port, const OZNL2_NeighborEntry* e) {
  return NeighborEntry(ps, port, e, false, Op::kRemove);
}
HXK_ReturnStatus OZNL2_AddNeighborEntryv6(hxk_Portset* ps, hxk_uint32 port, const OZNL2_NeighborEntry* e) {
  return NeighborEntry(ps, port, e, true, Op::kAdd);
}
HXK_ReturnStatus OZNL2_RemoveNeighborEntryv6(hxk_Portset* ps, hxk_uint32 port, const OZNL2_NeighborEntry* e) {
  return NeighborEntry(ps, port, e, true, Op::kRemove);
}

HXK_ReturnStatus OZNL2_AutoRefreshMACEntry(const char* switchID, hxk_uint32 vni, const hxk_uint8* mac, hxk_Bool flag) {
  if (mac == nullptr) return HXK_BAD_PARAM;
  GNL2_Instance* in = GNL2_GetInstanceByName(switchID, 2);
  if (in == nullptr) {
    GNL2_ERR(kNotFound, "No GNL2 instance on gns[%s]", switchID ? switchID : "");
    return HXK_WOULD_BLOCK;
  }
  HXK_ReturnStatus st;
  GNL2_InstanceLockNonexcl(in);
  GNL2_Network* n = GNL2_GetNetworkByGNL2IDLocked(in, vni);
  if (n == nullptr) {
    GNL2_ERR(kNotFound, "[switch:%s] Network[%u] not found", in->psName, vni);
    st = HXK_NOT_FOUND;
  } else {
    GNL2_NetworkLockNonexcl(n);
    st = GNL2_SwAutoRefreshBridgeEntry(n, mac, flag != 0);
    GNL2_NetworkUnlockNonexcl(n);
    if (st != HXK_OK)
      GNL2_LOG(5, "[network:%d switch:%s] Setting AutoRefresh for BTE entry of  MAC [" GNL2_MACFMT "] failed",
               int(vni), in->psName, GNL2_MACARG(mac));
  }
  GNL2_InstanceUnlockNonexcl(in);
  GNL2_UnrefInstance(in);
  return st;
}

}  // extern "C"
