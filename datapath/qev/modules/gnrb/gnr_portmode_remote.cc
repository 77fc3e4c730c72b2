// Remote-router mode of a VM port: the port reaches a router on another
// host through the distributed router. An input element steers the VM's
// frames for the remote gateway to its MAC; an output element hides the
// local router's MAC from the VM, or, with local egress, lets only that MAC
// answer for the remote router's address.
#include <arpa/inet.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gnr_pkt.h"
#include "gnr_portmode.h"
#include "hxk/port.h"

namespace {

constexpr const char* kRemoteRtrProp = "com.talvor.ozn.port.extraConfig.remoteRtr";
constexpr const char* kElemName = "GNR-RemoteRouter";
constexpr uint32_t kArpFrameMin = 42, kAddrTextLen = 16, kModeLen = 8;
constexpr uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr uint8_t kZeroMac[6] = {};

struct GnrRemoteRouterPortInfo {
  ozn_ListLink link;
  hxk_PortID port;
  char portset[kPortsetNameLen];
  hxk_IOChainHandle in, out;
  uint8_t replaceGwMac, localEgress;
  uint32_t remoteAddr;  // network order
  uint8_t gwMacToReplace[6], gwMac[6], localRouterMac[6];
};

ozn_ListLink gnrRemoteRouterPortList;
GnrLock gnrRemoteRouterPortLock = kNoLock;

const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

GnrRemoteRouterPortInfo* OfLink(ozn_ListLink* l) {
  return reinterpret_cast<GnrRemoteRouterPortInfo*>(reinterpret_cast<char*>(l) -
                                                    offsetof(GnrRemoteRouterPortInfo, link));
}

GnrRemoteRouterPortInfo* FindLocked(hxk_PortID port) {
  for (ozn_ListLink* l = gnrRemoteRouterPortList.next; l != &gnrRemoteRouterPortList; l = l->next)
    if (OfLink(l)->port == port) return OfLink(l);
  return nullptr;
}

GnrRemoteRouterPortInfo* Find(hxk_PortID port) {
  GnrReadLock(gnrRemoteRouterPortLock);
  GnrRemoteRouterPortInfo* r = FindLocked(port);
  GnrReadUnlock(gnrRemoteRouterPortLock);
  return r;
}

// "address MAC1 MAC2 MAC3 mode", each field bounded by its buffer.
struct Setting {
  char addrText[kAddrTextLen];
  uint8_t mac1[6], mac2[6], mac3[6];
  char mode[kModeLen];
  uint32_t addr;
};
bool Parse(const void* value, uint32_t len, Setting* s) {
  std::string text(static_cast<const char*>(value), len);
  *s = {};
  const int n = std::sscanf(
      text.c_str(),
      "%15s %2hhx:%2hhx:%2hhx:%2hhx:%2hhx:%2hhx %2hhx:%2hhx:%2hhx:%2hhx:%2hhx:%2hhx %2hhx:%2hhx:%2hhx:%2hhx:%2hhx:%2hhx %7s",
      s->addrText, &s->mac1[0], &s->mac1[1], &s->mac1[2], &s->mac1[3], &s->mac1[4], &s->mac1[5], &s->mac2[0],
      &s->mac2[1], &s->mac2[2], &s->mac2[3], &s->mac2[4], &s->mac2[5], &s->mac3[0], &s->mac3[1], &s->mac3[2],
      &s->mac3[3], &s->mac3[4], &s->mac3[5], s->mode);
  return n >= 19 && inet_pton(AF_INET, s->addrText, &s->addr) == 1;
}

const GnrArpHdr* ArpOf(const GnrPktCtx& ctx) {
  if (ctx.etherType != htons(kEthTypeArp) || ctx.mappedLen < kArpFrameMin) return nullptr;
  return reinterpret_cast<const GnrArpHdr*>(ctx.frame + ctx.l3Off);
}

// Frames the VM sends.
HXK_ReturnStatus PortInput(hxk_IOChainHandle, hxk_PortID, hxk_PktList* list, void* priv) {
  auto* r = static_cast<GnrRemoteRouterPortInfo*>(priv);
  hxk_PktList out, drop;
  hxk_PktListInit(&out);
  hxk_PktListInit(&drop);
  GnrPktCtx ctx{};
  while (hxk_Pkt* pkt = hxk_PktListPopFirstPkt(list)) {
    if (GnrParsePkt(pkt, &ctx, 0) != HXK_OK) {
      hxk_PktListAppendPkt(&out, pkt);
      continue;
    }
    const GnrArpHdr* arp = ArpOf(ctx);
    const bool forRemote = arp != nullptr && ntohs(arp->op) == kArpOpRequest && arp->tpa == r->remoteAddr &&
                           !r->localEgress;
    const bool bcast = std::memcmp(ctx.eth->dst, kBroadcast, 6) == 0;
    if ((r->replaceGwMac && std::memcmp(ctx.eth->dst, r->gwMacToReplace, 6) == 0) || (forRemote && bcast)) {
      hxk_Pkt* written = GnrReplaceMac(&ctx, false, r->gwMac);
      if (written == nullptr) {
        hxk_PktListAppendPkt(&drop, pkt);
        continue;
      }
      if (written != pkt) hxk_PktListAppendPkt(&drop, pkt);
      ozn_PktAttrSet(written, kGnrTxAttr, 0);
      hxk_PktListAppendPkt(&out, written);
    } else {
      if (forRemote) ozn_PktAttrSet(pkt, kGnrTxAttr, 0);
      hxk_PktListAppendPkt(&out, pkt);
    }
  }
  hxk_PktListAppend(list, &out);
  hxk_PktListReleaseAllPkts(&drop);
  return HXK_OK;
}

// Frames delivered to the VM.
HXK_ReturnStatus PortOutput(hxk_IOChainHandle, hxk_PortID, hxk_PktList* list, void* priv) {
  auto* r = static_cast<GnrRemoteRouterPortInfo*>(priv);
  hxk_PktList keep, drop;
  hxk_PktListInit(&keep);
  hxk_PktListInit(&drop);
  GnrPktCtx ctx{};
  while (hxk_Pkt* pkt = hxk_PktListPopFirstPkt(list)) {
    bool dropIt = false;
    if (GnrParsePkt(pkt, &ctx, 0) == HXK_OK) {
      if (!r->localEgress) {
        dropIt = std::memcmp(ctx.eth->src, r->localRouterMac, 6) == 0;
      } else if (const GnrArpHdr* arp = ArpOf(ctx); arp != nullptr && arp->spa == r->remoteAddr) {
        dropIt = std::memcmp(ctx.eth->src, r->localRouterMac, 6) != 0 ||
                 std::memcmp(arp->sha, r->localRouterMac, 6) != 0;
      }
    }
    hxk_PktListAppendPkt(dropIt ? &drop : &keep, pkt);
  }
  hxk_PktListAppend(list, &keep);
  hxk_PktListReleaseAllPkts(&drop);
  return HXK_OK;
}

// Each element's removal forgets its handle; the second one unlinks and
// frees the record, whichever order the platform removes them in.
void ElemGone(GnrRemoteRouterPortInfo* r, bool input) {
  GnrWriteLock(gnrRemoteRouterPortLock);
  (input ? r->in : r->out) = nullptr;
  const bool last = r->in == nullptr && r->out == nullptr;
  if (last && ozn_ListLinked(&r->link)) ozn_ListUnlink(&r->link);
  GnrWriteUnlock(gnrRemoteRouterPortLock);
  if (last) GNR_Free(r);
}

void InputGoneCB(hxk_IOChainHandle, hxk_PortID port, void* priv) {
  GNR_LOG(1, "SYS:RemoteRouter IOChain is removed on port %d", static_cast<int>(port));
  ElemGone(static_cast<GnrRemoteRouterPortInfo*>(priv), true);
}

void OutputGoneCB(hxk_IOChainHandle, hxk_PortID, void* priv) {
  ElemGone(static_cast<GnrRemoteRouterPortInfo*>(priv), false);
}

HXK_ReturnStatus InsertElem(GnrRemoteRouterPortInfo* r, uint32_t chain, const char* rank, hxk_IOChainFn fn,
                            hxk_IOChainPreRemoveFn gone, hxk_IOChainHandle* out) {
  hxk_IOChainInsertProps p{};
  p.moduleID = gnrModuleID;
  p.portID = r->port;
  p.name = kElemName;
  p.chain = chain;
  p.rank = rank;
  p.fn = fn;
  p.preRemove = gone;
  p.priv = r;
  return hxk_IOChainInsert(&p, out);
}

HXK_ReturnStatus InstallPortIOC(hxk_Portset* ps, hxk_PortID port, const void* value, uint32_t len) {
  if (port == 0) return HXK_OK;
  if (value == nullptr) {
    if (hxk_GNSPortDataGet(port, kRemoteRtrProp, &value, &len) != HXK_OK) {
      GNR_LOG(1, "SYS:RemoteRouter IOC not installed on %d, property not found", static_cast<int>(port));
      return HXK_FAILURE;
    }
    if (value == nullptr) {
      GNR_LOG(1, "SYS:RemoteRouter IOC not installed on %d, no port data", static_cast<int>(port));
      return HXK_FAILURE;
    }
  }
  Setting s;
  if (!Parse(value, len, &s)) return HXK_FAILURE;
  const uint8_t* a = reinterpret_cast<const uint8_t*>(&s.addr);
#define MAC6(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]
  GNR_LOG(1,
          "SYS:RemoteRouter IOC is installed on port %d (%u.%u.%u.%u %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx "
          "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx %s)",
          static_cast<int>(port), a[0], a[1], a[2], a[3], MAC6(s.mac1), MAC6(s.mac2), MAC6(s.mac3),
          s.mode[0] != '\0' ? s.mode : "RR");
#undef MAC6
  GnrRemoteRouterPortInfo* r = Find(port);
  const bool fresh = r == nullptr;
  if (fresh) {
    if ((r = static_cast<GnrRemoteRouterPortInfo*>(GNR_Alloc(sizeof(GnrRemoteRouterPortInfo)))) == nullptr) {
      GNR_LOG(1, "SYS:Failed to Allocate memory for portIOCInfo on port %d", static_cast<int>(port));
      return HXK_FAILURE;
    }
    r->port = port;
    std::snprintf(r->portset, sizeof r->portset, "%s", hxk_PortsetName(ps));
  }
  r->localEgress = std::strcmp(s.mode, "LE") == 0;
  r->remoteAddr = s.addr;
  std::memcpy(r->gwMacToReplace, s.mac2, 6);
  std::memcpy(r->gwMac, s.mac1, 6);
  std::memcpy(r->localRouterMac, s.mac3, 6);
  r->replaceGwMac = std::memcmp(s.mac2, kZeroMac, 6) != 0;
  GNR_LOG(1, "SYS:Local Egress is %s, Replace Remote GW MAC is %s on port %d", r->localEgress ? "Enabled" : "Disabled",
          r->replaceGwMac ? "Enabled" : "Disabled", static_cast<int>(port));
  if (!fresh) return HXK_OK;
  HXK_ReturnStatus st = InsertElem(r, HXK_IOCHAIN_INPUT, "POST_INPUT", PortInput, InputGoneCB, &r->in);
  if (st == HXK_OK) st = InsertElem(r, HXK_IOCHAIN_OUTPUT, "PRE_TERMINAL", PortOutput, OutputGoneCB, &r->out);
  if (st != HXK_OK) {
    r->out = nullptr;
    GNR_LOG(1, "SYS:Failed to install remote router IOC on port %d", static_cast<int>(port));
    // The input element's removal frees the record; without one it goes here.
    if (r->in != nullptr)
      hxk_IOChainRemove(r->in);
    else
      GNR_Free(r);
    return HXK_OK;
  }
  GnrWriteLock(gnrRemoteRouterPortLock);
  ozn_ListAppend(&gnrRemoteRouterPortList, &r->link);
  GnrWriteUnlock(gnrRemoteRouterPortLock);
  return HXK_OK;
}

HXK_ReturnStatus PropSetCB(hxk_Portset* ps, hxk_PortID port, const char* key, const void* value, uint32_t len) {
  if (port == 0) return HXK_OK;
  if (std::strcmp(key, kRemoteRtrProp) != 0 || value == nullptr) return HXK_FAILURE;
  return InstallPortIOC(ps, port, value, len);
}

// The second element's removal frees the record.
void PropUnsetCB(hxk_Portset*, hxk_PortID port, const char* key) {
  if (std::strcmp(key, kRemoteRtrProp) != 0) return;
  GnrRemoteRouterPortInfo* r = Find(port);
  if (r == nullptr) return;
  hxk_IOChainHandle in = r->in, out = r->out;
  if (in != nullptr) hxk_IOChainRemove(in);
  if (out != nullptr) hxk_IOChainRemove(out);
}

const hxk_GNSPortPropOps gnrRemoteRouterPortConfOps = {PropSetCB, nullptr, nullptr, PropUnsetCB};

HXK_ReturnStatus ClearActivePorts(const char* portset) {
  std::vector<hxk_PortID> ports;
  GnrReadLock(gnrRemoteRouterPortLock);
  for (ozn_ListLink* l = gnrRemoteRouterPortList.next; l != &gnrRemoteRouterPortList; l = l->next)
    if (std::strncmp(OfLink(l)->portset, portset, kPortsetNameLen) == 0) ports.push_back(OfLink(l)->port);
  GnrReadUnlock(gnrRemoteRouterPortLock);
  return GnrPortModeClearPorts(ports.data(), ports.size(), kRemoteRtrProp, false);
}

}  // namespace

HXK_ReturnStatus GnrRemoteRtrModeInit() {
  ozn_ListInit(&gnrRemoteRouterPortList);
  if (GnrCreateLock(kRankPortModeLists, "gnrRemoteRouter", "listLock", &gnrRemoteRouterPortLock) != HXK_OK) {
    gnrRemoteRouterPortLock = kNoLock;
    return HXK_NO_RESOURCES;
  }
  return HXK_OK;
}

void GnrRemoteRtrModeCleanup() {
  if (gnrRemoteRouterPortLock == kNoLock) return;
  for (;;) {
    GnrWriteLock(gnrRemoteRouterPortLock);
    GnrRemoteRouterPortInfo* r =
        ozn_ListEmpty(&gnrRemoteRouterPortList) ? nullptr : OfLink(gnrRemoteRouterPortList.next);
    if (r != nullptr) ozn_ListUnlink(&r->link);
    GnrWriteUnlock(gnrRemoteRouterPortLock);
    if (r == nullptr) break;
    hxk_Portset* ps = nullptr;
    HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(r->port, 1, &ps);
    if (st != HXK_OK) {
      GNR_LOGST(2, st, "SYS:Failed to acquire %s lock for port 0x%x status: %s", "Portset", r->port, St(st));
      continue;
    }
    // The second element's removal frees the record.
    hxk_IOChainHandle in = r->in, out = r->out;
    if (in != nullptr) hxk_IOChainRemove(in);
    if (out != nullptr) hxk_IOChainRemove(out);
    hxk_PortsetRelease(ps);
  }
  GnrDestroyLock(&gnrRemoteRouterPortLock);
  gnrRemoteRouterPortLock = kNoLock;
}

HXK_ReturnStatus GnrRemoteRouterEnable(GnrGnsClientHandles* client) {
  return GnrPortModeRegister(&client->remoteRouter, client->portset, kRemoteRtrProp, &gnrRemoteRouterPortConfOps);
}

void GnrRemoteRouterDisable(GnrGnsClientHandles* client) {
  if (client->remoteRouter == nullptr) return;
  ClearActivePorts(client->portset);
  hxk_GNSClientPortUnregister(client->remoteRouter);
  client->remoteRouter = nullptr;
}

bool GnrRemoteRouterStretched(const GnrLif* lif) {
  constexpr uint32_t kLifStretched = 0x80;
  return lif->inst != nullptr && lif->inst->type == kInstTypeCp && (lif->flags & kLifStretched) &&
         lif->mask == 0xffffffffu;
}

bool GnrRemoteRouterLocalEgress(const GnrLif* lif, uint32_t addr) {
  if (addr == 0 || lif->inst == nullptr) return false;
  GnrRouteEntry* rt = GnrRouteLookup(addr, 32, lif->inst->routeTable);
  return rt != nullptr && rt->prefixLen == 32;
}
