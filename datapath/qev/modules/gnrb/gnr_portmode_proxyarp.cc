// Proxy-ARP router mode of a VM port: ARP requests on their way to the VM
// are answered by the router on behalf of the router LIF of their VLAN and
// kept from the VM; every other frame reaches it unchanged.
#include <arpa/inet.h>

#include <cstdio>
#include <vector>

#include "gnr_pkt.h"
#include "gnr_portmode.h"
#include "hxk/port.h"

namespace {

constexpr const char* kProxyArpProp = "com.talvor.ozn.port.extraConfig.proxyarpRoutermode";
constexpr const char* kElemName = "GNR-ProxyArp";
constexpr const char* kElemRank = "PRE_TERMINAL";

struct GnrProxyArpPortInfo {
  ozn_ListLink link;
  hxk_PortID port;
  char portset[kPortsetNameLen];
  hxk_IOChainHandle elem;
};

ozn_ListLink gnrProxyArpPortList;
GnrLock gnrProxyArpPortLock = kNoLock;

const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

GnrProxyArpPortInfo* OfLink(ozn_ListLink* l) {
  return reinterpret_cast<GnrProxyArpPortInfo*>(reinterpret_cast<char*>(l) - offsetof(GnrProxyArpPortInfo, link));
}

// With the lock held.
GnrProxyArpPortInfo* FindLocked(hxk_PortID port) {
  for (ozn_ListLink* l = gnrProxyArpPortList.next; l != &gnrProxyArpPortList; l = l->next)
    if (OfLink(l)->port == port) return OfLink(l);
  return nullptr;
}

// Unlinks and frees the port's record; its element, or null.
hxk_IOChainHandle DeletePortIOCHandle(hxk_PortID port) {
  GnrWriteLock(gnrProxyArpPortLock);
  GnrProxyArpPortInfo* r = FindLocked(port);
  hxk_IOChainHandle elem = nullptr;
  if (r != nullptr) {
    elem = r->elem;
    ozn_ListUnlink(&r->link);
  }
  GnrWriteUnlock(gnrProxyArpPortLock);
  GNR_Free(r);
  return elem;
}

void DeletePortIOCCB(hxk_IOChainHandle, hxk_PortID port, void*) { DeletePortIOCHandle(port); }

GnrConnection* ConnectionOfVlan(uint16_t vlan) {
  GnrLif* lif = GnrGetLifByVniAndType(vlan, kLifTypeVlan);
  if (lif == nullptr) return nullptr;
  GnrConnection* conn = lif->conn;
  GnrReadUnlock(lif->inst->lock);
  return conn;
}

//  0       2        4     6        8
//  | flags | VLAN id | pad | ranges | ranges x {min, max} (trunk)
struct __attribute__((packed)) PortVlanPolicy {
  uint16_t flags;  // 1: the guest tags (a trunk)
  uint16_t vlanId;
  uint16_t pad;
  uint16_t numRanges;
};
constexpr const char* kPortVlanProp = "com.talvor.vswitch.port.vlan";

// Frames to an access port carry no tag any more: theirs is the port's.
uint16_t VlanOf(const GnrPktCtx& ctx, hxk_PortID port) {
  if (ctx.vlan != 0) return ctx.vlan;
  const void* v = nullptr;
  uint32_t len = 0;
  if (hxk_GNSLocalPortDataGet(port, kPortVlanProp, &v, &len) != HXK_OK || v == nullptr || len < 4) return 0;
  PortVlanPolicy p{};
  std::memcpy(&p, v, len < sizeof p ? len : sizeof p);
  return (p.flags & 1) ? 0 : p.vlanId;
}

bool IsArpRequest(const GnrPktCtx& ctx) {
  if (ctx.etherType != htons(kEthTypeArp) || ctx.mappedLen < ctx.l3Off + kArpHdrLen) return false;
  const auto* arp = reinterpret_cast<const GnrArpHdr*>(ctx.frame + ctx.l3Off);
  return ntohs(arp->op) == kArpOpRequest;
}

HXK_ReturnStatus Process(hxk_IOChainHandle, hxk_PortID port, hxk_PktList* list, void*) {
  if (port == 0) return HXK_OK;
  GnrDispatchQueue q[kCtxTxQueues] = {};
  for (GnrDispatchQueue& one : q) GnrDispatchQueueInit(&one, 0);
  hxk_PktList keep, consumed;
  hxk_PktListInit(&keep);
  hxk_PktListInit(&consumed);
  GnrConnection* conn = nullptr;
  GnrPktCtx ctx{};
  ctx.txq = q;
  while (hxk_Pkt* pkt = hxk_PktListPopFirstPkt(list)) {
    if (GnrParsePkt(pkt, &ctx, 0) != HXK_OK || !IsArpRequest(ctx)) {
      hxk_PktListAppendPkt(&keep, pkt);
      continue;
    }
    ctx.vlan = VlanOf(ctx, port);
    if ((conn == nullptr && (conn = ConnectionOfVlan(ctx.vlan)) == nullptr) || conn->portId == 0) {
      hxk_PktListAppendPkt(&keep, pkt);
      continue;
    }
    if (ctx.lifLocked && ctx.inLif->lifId != ctx.vlan) GnrUnlockPktLif(&ctx);
    ctx.flags |= kCtxProxyArpMode;
    GnrArpInput(conn->portId, &ctx, conn);
    hxk_PktListAppendPkt(&consumed, pkt);
  }
  GnrUnlockPktLif(&ctx);
  hxk_PktListAppend(list, &keep);
  for (GnrDispatchQueue& one : q) {
    if (conn != nullptr && !GnrDispatchQueueDrained(&one)) GnrTxDispatchQueueDrain(&one, conn->portId);
    GnrDispatchQueueFree(&one);
  }
  hxk_PktListReleaseAllPkts(&consumed);
  return HXK_OK;
}

HXK_ReturnStatus InstallPortIOC(hxk_Portset* ps, hxk_PortID port) {
  if (port == 0) return HXK_OK;
  GnrReadLock(gnrProxyArpPortLock);
  const bool installed = FindLocked(port) != nullptr;
  GnrReadUnlock(gnrProxyArpPortLock);
  if (installed) return HXK_OK;
  hxk_IOChainInsertProps p{};
  p.moduleID = gnrModuleID;
  p.portID = port;
  p.name = kElemName;
  p.chain = HXK_IOCHAIN_OUTPUT;
  p.rank = kElemRank;
  p.fn = Process;
  p.preRemove = DeletePortIOCCB;
  hxk_IOChainHandle elem = nullptr;
  HXK_ReturnStatus st = hxk_IOChainInsert(&p, &elem);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Failed to install proxy ARP IOC on port %d status: %s", static_cast<int>(port), St(st));
    return HXK_OK;
  }
  auto* r = static_cast<GnrProxyArpPortInfo*>(GNR_Alloc(sizeof(GnrProxyArpPortInfo)));
  if (r == nullptr) {
    hxk_IOChainRemove(elem);
    return HXK_OK;
  }
  r->port = port;
  std::snprintf(r->portset, sizeof r->portset, "%s", hxk_PortsetName(ps));
  r->elem = elem;
  GnrWriteLock(gnrProxyArpPortLock);
  ozn_ListAppend(&gnrProxyArpPortList, &r->link);
  GnrWriteUnlock(gnrProxyArpPortLock);
  return HXK_OK;
}

HXK_ReturnStatus PropSetCB(hxk_Portset* ps, hxk_PortID port, const char* key, const void*, uint32_t) {
  if (port == 0) return HXK_OK;
  if (std::strcmp(key, kProxyArpProp) != 0) return HXK_FAILURE;
  return InstallPortIOC(ps, port);
}

void PropUnsetCB(hxk_Portset*, hxk_PortID port, const char* key) {
  if (std::strcmp(key, kProxyArpProp) != 0) return;
  // The element's own removal callback finds no record left.
  if (hxk_IOChainHandle elem = DeletePortIOCHandle(port)) hxk_IOChainRemove(elem);
}

const hxk_GNSPortPropOps gnrProxyArpPortConfOps = {PropSetCB, nullptr, nullptr, PropUnsetCB};

// Clears the property on the switch's ports in the mode, which removes
// their elements.
HXK_ReturnStatus ClearActivePorts(const char* portset) {
  std::vector<hxk_PortID> ports;
  GnrReadLock(gnrProxyArpPortLock);
  for (ozn_ListLink* l = gnrProxyArpPortList.next; l != &gnrProxyArpPortList; l = l->next)
    if (std::strncmp(OfLink(l)->portset, portset, kPortsetNameLen) == 0) ports.push_back(OfLink(l)->port);
  GnrReadUnlock(gnrProxyArpPortLock);
  return GnrPortModeClearPorts(ports.data(), ports.size(), kProxyArpProp, true);
}

}  // namespace

HXK_ReturnStatus GnrProxyArpRtrModeInit() {
  ozn_ListInit(&gnrProxyArpPortList);
  if (GnrCreateLock(kRankPortModeLists, "gnrProxyArp", "listLock", &gnrProxyArpPortLock) != HXK_OK) {
    gnrProxyArpPortLock = kNoLock;
    return HXK_NO_RESOURCES;
  }
  return HXK_OK;
}

void GnrProxyArpRtrModeCleanup() {
  if (gnrProxyArpPortLock == kNoLock) return;
  for (;;) {
    GnrWriteLock(gnrProxyArpPortLock);
    GnrProxyArpPortInfo* r = ozn_ListEmpty(&gnrProxyArpPortList) ? nullptr : OfLink(gnrProxyArpPortList.next);
    if (r != nullptr) ozn_ListUnlink(&r->link);
    GnrWriteUnlock(gnrProxyArpPortLock);
    if (r == nullptr) break;
    hxk_Portset* ps = nullptr;
    HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(r->port, 1, &ps);
    if (st != HXK_OK) {
      GNR_LOGST(2, st, "SYS:Failed to acquire %s lock for port 0x%x status: %s", "Portset", r->port, St(st));
      GNR_Free(r);
      break;
    }
    hxk_IOChainRemove(r->elem);
    hxk_PortsetRelease(ps);
    GNR_Free(r);
  }
  GnrDestroyLock(&gnrProxyArpPortLock);
  gnrProxyArpPortLock = kNoLock;
}

HXK_ReturnStatus GnrProxyArpEnable(GnrGnsClientHandles* client) {
  return GnrPortModeRegister(&client->proxyArp, client->portset, kProxyArpProp, &gnrProxyArpPortConfOps);
}

void GnrProxyArpDisable(GnrGnsClientHandles* client) {
  if (client->proxyArp == nullptr) return;
  ClearActivePorts(client->portset);
  hxk_GNSClientPortUnregister(client->proxyArp);
  client->proxyArp = nullptr;
}
