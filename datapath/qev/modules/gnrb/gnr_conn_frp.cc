// The router port's receive filter: the accept-multicast flag, counted by
// its users so that the last one clears it, and the IPv6 multicast MACs of
// the LIFs' addresses, counted per MAC, each in the port's list once and
// leaving it with its last address.
#include <algorithm>
#include <vector>

#include "gnr_int.h"
#include "hxk/portset_class.h"

static_assert(kGnrFilterMacsMax == HXK_ETH_MAX_EXACT_MULTICAST_ADDRS);

namespace {

const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

GnrMcastFilter* OfLink(ozn_ListLink* l) {
  return reinterpret_cast<GnrMcastFilter*>(reinterpret_cast<char*>(l) - offsetof(GnrMcastFilter, link));
}

// A filter left to the switch (the sink flag) is not the router's to change.
HXK_ReturnStatus SetAllMulti(GnrConnection* conn, bool on) {
  hxk_EthFRP frp{};
  HXK_ReturnStatus st = hxk_PortGetFRP(conn->portId, &frp);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Failed to get FRP for GNR port status: %s", St(st));
    return HXK_FAILURE;
  }
  if (frp.flags & HXK_ETH_FILTER_SINK) return HXK_OK;
  if (on)
    frp.flags |= HXK_ETH_FILTER_ALLMULTI;
  else
    frp.flags &= ~HXK_ETH_FILTER_ALLMULTI;
  GNR_LOG(1, "CP:Ethernet filter flags:0x%x", frp.flags);
  if ((st = hxk_PortUpdateEthFRP(conn->portId, &frp)) != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Couldn't update frame routing policy for port 0x%x status: %s", conn->portId, St(st));
    return st;
  }
  return HXK_OK;
}

using LockedFn = HXK_ReturnStatus (*)(hxk_Portset*, GnrConnection*);
HXK_ReturnStatus WithPortset(GnrConnection* conn, LockedFn fn) {
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(conn->portId, 1, &ps);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Failed to acquire Portset lock for port 0x%x status: %s", conn->portId, St(st));
    return st;
  }
  st = fn(ps, conn);
  hxk_PortsetRelease(ps);
  return st;
}

// 33:33 and the address's last four bytes.
void McastMac(const uint8_t addr[16], uint8_t mac[6]) {
  mac[0] = mac[1] = 0x33;
  std::memcpy(mac + 2, addr + 12, 4);
}

GnrMcastFilter* FindFilter(GnrConnection* conn, const uint8_t mac[6]) {
  for (ozn_ListLink* l = conn->mcastFilters.next; l != &conn->mcastFilters; l = l->next)
    if (std::memcmp(OfLink(l)->mac, mac, 6) == 0) return OfLink(l);
  return nullptr;
}

// The router's IPv6 group MACs are 33:33 ones; any other exact MAC in the
// port's list is not the router's to take out.
bool IsGroupMac(const uint8_t mac[6]) { return mac[0] == 0x33 && mac[1] == 0x33; }

// The port's list with its group MACs replaced by the wanted ones, while
// there is room; true when that changes it.
bool RewriteGroupMacs(hxk_EthFRP* frp, const GnrPortFilterMacs* want) {
  hxk_EthFRP next = *frp;
  next.multicastCount = 0;
  const uint32_t had = std::min<uint32_t>(frp->multicastCount, HXK_ETH_MAX_EXACT_MULTICAST_ADDRS);
  for (uint32_t i = 0; i < had; ++i)
    if (!IsGroupMac(frp->multicastAddrs[i]))
      std::memcpy(next.multicastAddrs[next.multicastCount++], frp->multicastAddrs[i], 6);
  for (uint32_t i = 0; i < want->count && next.multicastCount < HXK_ETH_MAX_EXACT_MULTICAST_ADDRS; ++i)
    std::memcpy(next.multicastAddrs[next.multicastCount++], want->macs[i], 6);
  if (next.multicastCount == frp->multicastCount &&
      std::memcmp(next.multicastAddrs, frp->multicastAddrs, size_t(next.multicastCount) * 6) == 0)
    return false;
  *frp = next;
  return true;
}

}  // namespace

HXK_ReturnStatus GnrInitializeMcastFRPLocked(hxk_Portset*, GnrConnection* conn) {
  if (conn->mcastFrpRefs.fetch_add(1) != 0) return HXK_OK;
  HXK_ReturnStatus st = SetAllMulti(conn, true);
  if (st != HXK_OK) conn->mcastFrpRefs.fetch_sub(1);
  return st;
}

HXK_ReturnStatus GnrTeardownMcastFRPLocked(hxk_Portset*, GnrConnection* conn) {
  if (conn->mcastFrpRefs.load() == 0) return HXK_OK;
  if (conn->mcastFrpRefs.fetch_sub(1) != 1) return HXK_OK;
  HXK_ReturnStatus st = SetAllMulti(conn, false);
  if (st != HXK_OK) conn->mcastFrpRefs.fetch_add(1);
  return st;
}

HXK_ReturnStatus GnrInitializeMcastFRP(GnrConnection* conn) {
  HXK_ReturnStatus st = WithPortset(conn, GnrInitializeMcastFRPLocked);
  if (st != HXK_OK)
    GNR_LOGST(2, st, "SYS:Failed to Init Mcast FRP for port 0x%x status: %s", conn->portId, St(st));
  return st;
}

HXK_ReturnStatus GnrTeardownMcastFRP(GnrConnection* conn) { return WithPortset(conn, GnrTeardownMcastFRPLocked); }

namespace {

GnrConnection* ConnOf(ozn_ListLink* l) {
  return reinterpret_cast<GnrConnection*>(reinterpret_cast<char*>(l) - offsetof(GnrConnection, link));
}

GnrConnection* ConnectionOfPort(hxk_PortID port) {
  for (ozn_ListLink* l = gnrConnectionList.next; l != &gnrConnectionList; l = l->next)
    if (ConnOf(l)->portId == port) return ConnOf(l);
  return nullptr;
}

}  // namespace

// The portset comes before the connection lock, as on the overlay's event
// path (which calls the router holding its own locks and then takes the
// connection lock): holding the connection lock while waiting for a portset
// closes a cycle with it. The ports are read first; a connection gone
// meanwhile is skipped.
void GnrFRPInitialize(uint8_t clear) {
  std::vector<hxk_PortID> ports;
  GnrReadLock(gnrConnectionLock);
  for (ozn_ListLink* l = gnrConnectionList.next; l != &gnrConnectionList; l = l->next)
    ports.push_back(ConnOf(l)->portId);
  GnrReadUnlock(gnrConnectionLock);
  for (hxk_PortID port : ports) {
    hxk_Portset* ps = nullptr;
    HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(port, 1, &ps);
    if (st != HXK_OK) {
      GNR_LOGST(2, st, "SYS:Failed to acquire Portset lock for port 0x%x status: %s", port, St(st));
      continue;
    }
    GnrReadLock(gnrConnectionLock);
    if (GnrConnection* conn = ConnectionOfPort(port)) {
      st = clear ? GnrTeardownMcastFRPLocked(ps, conn) : GnrInitializeMcastFRPLocked(ps, conn);
      if (st != HXK_OK && !clear)
        GNR_LOGST(2, st, "SYS:Failed to Init Mcast FRP for port 0x%x status: %s", port, St(st));
    }
    GnrReadUnlock(gnrConnectionLock);
    hxk_PortsetRelease(ps);
  }
}

HXK_ReturnStatus GnrSetupIpv6McastFRP(GnrLif* lif, const uint8_t addr[16]) {
  GnrConnection* conn = lif->conn;
  if (conn == nullptr) return HXK_BAD_PARAM;
  uint8_t mac[6];
  McastMac(addr, mac);
  if (GnrMcastFilter* f = FindFilter(conn, mac)) {
    f->refCount++;
    return HXK_OK;
  }
  auto* f = static_cast<GnrMcastFilter*>(GNR_Alloc(sizeof(GnrMcastFilter)));
  if (f == nullptr) {
    GNR_LOGST(2, HXK_NO_MEMORY, "SYS:Couldn't allocate memory for port ether FRP status: %s", St(HXK_NO_MEMORY));
    return HXK_NO_MEMORY;
  }
  std::memcpy(f->mac, mac, 6);
  f->refCount = 1;
  ozn_ListAppend(&conn->mcastFilters, &f->link);
  return HXK_OK;
}

void GnrCollectPortFilter(const GnrLif* lif, GnrPortFilterMacs* out) {
  *out = {};
  GnrConnection* conn = lif->conn;
  if (conn == nullptr) return;
  out->port = conn->portId;
  for (ozn_ListLink* l = conn->mcastFilters.next; l != &conn->mcastFilters && out->count < kGnrFilterMacsMax;
       l = l->next)
    std::memcpy(out->macs[out->count++], OfLink(l)->mac, 6);
}

// By port id: the connection may be gone once the locks are released, and
// then so is its port.
HXK_ReturnStatus GnrApplyPortFilter(const GnrPortFilterMacs* macs) {
  const hxk_PortID port = macs->port;
  if (port == 0) return HXK_OK;
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(port, 1, &ps);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Couldn't acquire mutable %s handle by port ID %#x status: %s", "Portset", port, St(st));
    return HXK_FAILURE;
  }
  hxk_EthFRP frp{};
  if ((st = hxk_PortGetFRP(port, &frp)) != HXK_OK) {
    hxk_PortsetRelease(ps);
    GNR_LOGST(2, st, "SYS:Failed to get FRP for GNR port status: %s", St(st));
    return HXK_FAILURE;
  }
  if (RewriteGroupMacs(&frp, macs)) {
    // The switch reads the exact MACs only with the flag that names them.
    if (frp.multicastCount != 0) frp.flags |= HXK_ETH_FILTER_MULTICAST;
    if ((st = hxk_PortUpdateEthFRP(port, &frp)) != HXK_OK)
      GNR_LOGST(2, st, "SYS:Couldn't update frame routing policy for port 0x%x status: %s", port, St(st));
  }
  hxk_PortsetRelease(ps);
  return st;
}

void GnrCleanupIpv6McastFRP(GnrLif* lif, const uint8_t addr[16]) {
  if (lif->conn == nullptr) return;
  uint8_t mac[6];
  McastMac(addr, mac);
  GnrMcastFilter* f = FindFilter(lif->conn, mac);
  if (f == nullptr || --f->refCount != 0) return;
  ozn_ListUnlink(&f->link);
  GNR_Free(f);
}

void GnrFreeMcastFilterInfo(GnrConnection* conn) {
  while (!ozn_ListEmpty(&conn->mcastFilters)) {
    GnrMcastFilter* f = OfLink(conn->mcastFilters.next);
    ozn_ListUnlink(&f->link);
    GNR_Free(f);
  }
}
