// The router port's three elements: the terminal one that takes what the
// switch delivers to the router, and the two leaf ones that send the
// router's own frames back to its port and keep the bridge's node frames
// out; then the elements of every uplink (gnr_uplink). Installed with the
// portset acquired by the router port.
#include <string>

#include "gnr_pkt.h"

namespace {

const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

// The last of every output rank, made by the first installation: the
// platform's own ranks end before the router's terminal work.
constexpr const char* kTerminalRank = "TERMINAL";
constexpr const char* kTerminalAfter = "PRE_TERMINAL";
constexpr uint32_t kRouterPortHeadroom = 50;

std::string Versioned(const char* name) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s.%u", name, OZN_BUILD_NUMBER);
  return buf;
}

HXK_ReturnStatus GnrProcessPacketsCB(hxk_IOChainHandle, hxk_PortID, hxk_PktList* list, void* priv) {
  GnrProcessPackets(static_cast<GnrConnection*>(priv), list);
  return HXK_OK;
}

// Frames the router sent to its own port's LIFs come back out to it.
HXK_ReturnStatus GnrTxToVswitch(hxk_IOChainHandle, hxk_PortID port, hxk_PktList* list, void* priv) {
  auto* conn = static_cast<GnrConnection*>(priv);
  hxk_PktList mine;
  hxk_PktListInit(&mine);
  hxk_PktListIter it;
  hxk_PktListIterStart(list, &it);
  while (!hxk_PktListIterIsAtEnd(&it)) {
    hxk_Pkt* p = hxk_PktListIterGetPkt(&it);
    uint64_t attr = 0;
    if (ozn_PktAttrGet(p, kGnrTxAttr, &attr) == HXK_OK && (attr & (kTxToRouterPort | kTxToRouterPort2))) {
      hxk_Pkt* out = nullptr;
      hxk_PktListIterRemovePkt(&it, &out);
      ozn_PktAttrSet(out, kGnrTxAttr, attr & ~static_cast<uint64_t>(kTxToRouterPort));
      hxk_PktListAppendPkt(&mine, out);
      continue;
    }
    hxk_PktListIterMove(&it);
  }
  if (!hxk_PktListIsEmpty(&mine)) {
    conn->leafInDelivered.fetch_add(hxk_PktListGetCount(&mine));
    hxk_PortOutput(port, &mine, 1);
  }
  return HXK_OK;
}

// Without a local bridge cluster node no frame is kept out.
HXK_ReturnStatus GnrRxFromVswitch(hxk_IOChainHandle, hxk_PortID, hxk_PktList*, void*) { return HXK_OK; }

void GnrRemoveIOC(hxk_IOChainHandle self, hxk_PortID, void* priv) {
  auto* conn = static_cast<GnrConnection*>(priv);
  for (hxk_IOChainElem** h : {&conn->terminal, &conn->leafOut, &conn->leafIn})
    if (*h == self) *h = nullptr;
}

HXK_ReturnStatus Insert(GnrConnection* conn, const char* name, uint32_t chain, const std::string& rank,
                        hxk_IOChainFn fn, hxk_IOChainElem** out) {
  hxk_IOChainInsertProps p{};
  p.moduleID = gnrModuleID;
  p.portID = conn->portId;
  p.name = name;
  p.chain = chain;
  p.rank = rank.c_str();
  p.fn = fn;
  p.preRemove = GnrRemoveIOC;
  p.priv = conn;
  return hxk_IOChainInsert(&p, out);
}

void Remove(hxk_IOChainElem** h) {
  hxk_IOChainElem* e = *h;
  *h = nullptr;
  if (e != nullptr) hxk_IOChainRemove(e);
}

HXK_ReturnStatus GnrUninstallIochainsLocked(GnrConnection* conn) {
  Remove(&conn->terminal);
  Remove(&conn->leafOut);
  Remove(&conn->leafIn);
  GnrUninstallUplinksLocked(conn);
  // The rank goes with the last terminal element; another connection's
  // keeps it busy.
  hxk_IOChainRankDestroy(kTerminalRank);
  return HXK_OK;
}

int GnrInstallIochainsLocked(hxk_Portset* ps, GnrConnection* conn) {
  HXK_ReturnStatus st = hxk_IOChainRankCreate(kTerminalRank, kTerminalAfter, HXK_IOCHAIN_RANK_AFTER);
  if (st == HXK_OK || st == HXK_EXISTS)
    st = Insert(conn, "gnrTerminalIOChain", HXK_IOCHAIN_OUTPUT, kTerminalRank, GnrProcessPacketsCB, &conn->terminal);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Couldn't install gnr terminal iochain status: %s", St(st));
    return -1;
  }
  if ((st = Insert(conn, "GnrRxFromVswitch", HXK_IOCHAIN_OUTPUT, Versioned("OZNT_SVCPORT_LF_OP"), GnrRxFromVswitch,
                   &conn->leafOut)) != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Couldn't install gnr leafOutput iochain status: %s", St(st));
  } else if ((st = Insert(conn, "GnrTxToVswitch", HXK_IOCHAIN_INPUT, Versioned("OZNT_SVCPORT_LF_IP"),
                          GnrTxToVswitch, &conn->leafIn)) != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Couldn't install gnr leafInput iochain status: %s", St(st));
  } else {
    hxk_IOChainSetHeadroomLen(conn->terminal, kRouterPortHeadroom);
    if ((st = GnrInstallUplinksLocked(ps, conn)) == HXK_OK) {
      conn->flags &= ~kConnDisabled;
      return 0;
    }
  }
  GNR_LOGST(2, st, "SYS:Failed to install ioChains status: %s", St(st));
  GnrUninstallIochainsLocked(conn);
  return -1;
}

}  // namespace

HXK_ReturnStatus GnrConnIOChainInstall(GnrConnection* conn) {
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(conn->portId, 1, &ps);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Failed to acquire Portset lock for port 0x%x status: %s", conn->portId, St(st));
    return HXK_FAILURE;
  }
  const int rc = GnrInstallIochainsLocked(ps, conn);
  hxk_PortsetRelease(ps);
  if (rc != 0) {
    GNR_LOG(2, "SYS:Failed to install IOChains for port 0x%x", conn->portId);
    return HXK_FAILURE;
  }
  return HXK_OK;
}

void GnrConnIOChainUninstall(GnrConnection* conn) {
  hxk_Portset* ps = nullptr;
  if (hxk_PortsetAcquireByPortID(conn->portId, 1, &ps) != HXK_OK) return;
  conn->flags |= kConnDisabled;
  GnrUninstallIochainsLocked(conn);
  hxk_PortsetRelease(ps);
}
