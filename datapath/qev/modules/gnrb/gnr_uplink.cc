// A connection's uplinks: a record and two elements on each uplink of the
// switch, made when the router port's elements are installed or when the
// switch gains an uplink, and gone with the output element. Every change
// of the list runs with the portset held for writing.
#include <string>

#include "gnr_pkt.h"
#include "hxk/event.h"
#include "hxk/portset_class.h"

namespace {

constexpr uint32_t kMaxUplinks = 64;

const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

std::string Versioned(const char* name) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s.%u", name, OZN_BUILD_NUMBER);
  return buf;
}

GnrUplink* OfLink(ozn_ListLink* l) {
  return reinterpret_cast<GnrUplink*>(reinterpret_cast<char*>(l) - offsetof(GnrUplink, link));
}

GnrUplink* FindUplink(GnrConnection* conn, hxk_PortID port) {
  for (ozn_ListLink* l = conn->uplinks.next; l != &conn->uplinks; l = l->next)
    if (OfLink(l)->portId == port) return OfLink(l);
  return nullptr;
}

HXK_ReturnStatus UplinkInputCB(hxk_IOChainHandle, hxk_PortID, hxk_PktList* list, void* priv) {
  GnrUplinkInput(static_cast<GnrUplink*>(priv), list);
  return HXK_OK;
}

HXK_ReturnStatus UplinkOutputCB(hxk_IOChainHandle, hxk_PortID, hxk_PktList* list, void* priv) {
  GnrUplinkOutput(static_cast<GnrUplink*>(priv), list);
  return HXK_OK;
}

// The record goes with its output element. While the connection's
// elements are being removed the remover holds the list; otherwise the
// uplink left the switch and teaming is told.
void GnrUplinkIOChainRemove(hxk_IOChainHandle, hxk_PortID, void* priv) {
  auto* ul = static_cast<GnrUplink*>(priv);
  GnrConnection* conn = ul->conn;
  const bool uninstalling = (conn->flags & kConnUninstalling) != 0;
  if (!uninstalling) GnrWriteLock(gnrConnectionLock);
  if (ozn_ListLinked(&ul->link)) ozn_ListUnlink(&ul->link);
  if (!uninstalling) GnrWriteUnlock(gnrConnectionLock);
  if (!uninstalling) GnrConnCtrlEnqueue(conn, kOpTeamingUpdate, nullptr);
  GnrFreePmacList(ul);
  GNR_Free(ul);
}

HXK_ReturnStatus InsertOne(GnrUplink* ul, uint32_t chain) {
  const bool input = chain == HXK_IOCHAIN_INPUT;
  const std::string rank = Versioned(input ? "OZNT_SVCPORT_UL_IP" : "OZNT_SVCPORT_UL_OP");
  hxk_IOChainInsertProps p{};
  p.moduleID = gnrModuleID;
  p.portID = ul->portId;
  p.name = input ? "GnrUplinkInput" : "GnrUplinkOutput";
  p.chain = chain;
  p.rank = rank.c_str();
  p.fn = input ? UplinkInputCB : UplinkOutputCB;
  p.preRemove = input ? nullptr : GnrUplinkIOChainRemove;
  p.priv = ul;
  return hxk_IOChainInsert(&p, input ? &ul->in : &ul->out);
}

// The record of an uplink port, with its alias and pMAC; null on failure
// (an alias failure logged).
GnrUplink* MakeUplink(GnrConnection* conn, hxk_PortID port, HXK_ReturnStatus* st) {
  auto* ul = static_cast<GnrUplink*>(GNR_Align(sizeof(GnrUplink)));
  if (ul == nullptr) {
    *st = HXK_NO_MEMORY;
    return nullptr;
  }
  std::memset(static_cast<void*>(ul), 0, sizeof *ul);
  std::memcpy(ul->vmac, conn->mac, 6);
  ul->conn = conn;
  ul->portId = port;
  ozn_ListInit(&ul->link);
  ozn_ListInit(&ul->routerMacs);
  if ((*st = hxk_PortLookupGNSPortAlias(port, ul->alias, sizeof ul->alias)) != HXK_OK) {
    GNR_LOGST(2, *st, "SYS:Failed to get alias for portID %u status: %s", port, St(*st));
    GNR_Free(ul);
    return nullptr;
  }
  GnrAssignPmac(conn, ul);
  return ul;
}

// Both elements, or neither.
HXK_ReturnStatus InsertBoth(GnrUplink* ul) {
  HXK_ReturnStatus st = InsertOne(ul, HXK_IOCHAIN_INPUT);
  if (st != HXK_OK) return st;
  if ((st = InsertOne(ul, HXK_IOCHAIN_OUTPUT)) != HXK_OK) {
    hxk_IOChainRemove(ul->in);
    ul->in = nullptr;
  }
  return st;
}

void LacpEventCB(hxk_Portset*, void* data, void* conn) {
  GnrHandleLACPEvent(static_cast<GnrConnection*>(conn), HXK_PORTSET_EVENT_LACP_LAG, data);
}

bool SameSwitch(const GnrConnection* conn, const char* gnsId) {
  char id[kSwitchIdTextLen];
  GnrSwitchIdText(conn->desc.switchId, id);
  return std::strncmp(id, gnsId, kSwitchIdTextLen) == 0;
}

GnrConnection* ConnectionOfSwitch(const char* gnsId) {
  GnrConnection* found = nullptr;
  for (ozn_ListLink* l = gnrConnectionList.next; l != &gnrConnectionList && found == nullptr; l = l->next) {
    auto* conn = reinterpret_cast<GnrConnection*>(reinterpret_cast<char*>(l) - offsetof(GnrConnection, link));
    if (conn->portId != 0 && SameSwitch(conn, gnsId)) found = conn;
  }
  return found;
}

void UplinkAdded(hxk_Portset* ps, GnrConnection* conn, hxk_PortID port, uint64_t event, int32_t linkState) {
  if (conn->teamInfo.type < kTeamSrcIp || conn->teamInfo.type > kTeamNone) {
    GNR_LOG(2, "%s: Invalid teaming policy(%u), ignoring up event for port 0x%x", hxk_PortsetName(ps),
            conn->teamInfo.type, port);
    return;
  }
  if (FindUplink(conn, port) != nullptr) {
    GNR_LOG(1, "SYS:%s: Duplicate uplink event %lu for port 0x%x, linkstate %d", hxk_PortsetName(ps),
            static_cast<unsigned long>(event), port, linkState);
    return;
  }
  HXK_ReturnStatus st = HXK_OK;
  GnrUplink* ul = MakeUplink(conn, port, &st);
  if (ul == nullptr) return;
  const uint8_t* m = ul->pmac;
  GNR_LOG(1, "SYS:Enabled uplink with pMac:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx", m[0], m[1], m[2], m[3], m[4],
          m[5]);
  if (InsertBoth(ul) != HXK_OK) {
    GNR_Free(ul);
    return;
  }
  ul->linkUp = linkState == 1;
  ozn_ListAppend(&conn->uplinks, &ul->link);
  GNR_LOG(1, "SYS:Installed the iochain for port 0x%x iocdata = %p", port, static_cast<void*>(ul));
  if (!GnrIsLAG(port)) GnrConnCtrlEnqueue(conn, kOpTeamingUpdate, nullptr);
  GnrConnCtrlEnqueue(conn, kOpPmacRefresh, nullptr);
}

bool InTeamTable(const GnrConnection* conn, const char* alias) {
  for (uint32_t i = 0; i < conn->teamInfo.numUplinks; ++i)
    if (std::strncmp(conn->teamInfo.entry[i].name, alias, kTeamUplinkNameLen) == 0) return true;
  return false;
}

void UplinkLink(GnrConnection* conn, hxk_PortID port, int32_t linkState) {
  GnrUplink* ul = FindUplink(conn, port);
  if (ul == nullptr) return;
  const uint8_t up = linkState == 1;
  if (ul->linkUp == up) return;
  ul->linkUp = up;
  if (!GnrIsLAG(port) && (conn->teamInfo.type == kTeamNone || InTeamTable(conn, ul->alias)))
    GnrConnCtrlEnqueue(conn, kOpAnnounceAll, nullptr);
}

}  // namespace

HXK_ReturnStatus GnrInstallUplinksLocked(hxk_Portset* ps, GnrConnection* conn) {
  hxk_Uplink handles[kMaxUplinks];
  uint32_t count = 0;
  HXK_ReturnStatus st = hxk_PortsetGetUplinks(ps, handles, kMaxUplinks, &count);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Couldn't get uplink array status: %s", St(st));
    return st;
  }
  uint32_t i = 0;
  for (; i < count && st == HXK_OK; ++i) {
    hxk_PortID port = 0;
    if ((st = hxk_UplinkGetPortID(handles[i], &port)) != HXK_OK) break;
    GnrUplink* ul = MakeUplink(conn, port, &st);
    if (ul == nullptr) break;
    if ((st = InsertBoth(ul)) != HXK_OK) {
      GNR_Free(ul);
      break;
    }
    ul->linkUp = hxk_UplinkLinkStatusGet(handles[i]) == HXK_UPLINK_LINK_UP;
    // A new connection's queue comes with its dispatcher, which asks then.
    if (conn->dispatcherRunning) GnrConnCtrlEnqueue(conn, kOpPmacRefresh, nullptr);
    ozn_ListAppend(&conn->uplinks, &ul->link);
  }
  for (uint32_t j = 0; j < count; ++j) hxk_UplinkRelease(handles[j]);
  if (st != HXK_OK) return st;
  if (conn->lacpSub == nullptr)
    st = hxk_NetEventPortsetEventSubscribe(ps, HXK_PORTSET_EVENT_LACP_LAG, LacpEventCB, conn, &conn->lacpSub);
  return st;
}

void GnrUninstallUplinksLocked(GnrConnection* conn) {
  conn->flags |= kConnUninstalling;
  while (!ozn_ListEmpty(&conn->uplinks)) {
    GnrUplink* ul = OfLink(conn->uplinks.next);
    hxk_IOChainElem* in = ul->in;
    hxk_IOChainElem* out = ul->out;
    ul->in = ul->out = nullptr;
    if (in != nullptr) hxk_IOChainRemove(in);
    // The output element's removal frees the record.
    if (out != nullptr) {
      hxk_IOChainRemove(out);
    } else {
      ozn_ListUnlink(&ul->link);
      GnrFreePmacList(ul);
      GNR_Free(ul);
    }
  }
  conn->flags &= ~kConnUninstalling;
  if (conn->lacpSub != nullptr) {
    hxk_NetEventPortsetEventUnsubscribe(conn->lacpSub);
    conn->lacpSub = nullptr;
  }
}

HXK_ReturnStatus GnrHandleUplinkEvent(hxk_Portset* ps, hxk_PortID port, uint64_t event, int32_t linkState) {
  GNR_LOG(1, "SYS:%s: Uplink event %lu for port 0x%x, linkstate %d", hxk_PortsetName(ps),
          static_cast<unsigned long>(event), port, linkState);
  char gnsId[HXK_GNS_ID_LEN] = {};
  HXK_ReturnStatus st = hxk_PortsetLookupGNSID(ps, gnsId, sizeof gnsId);
  if (st != HXK_OK) return st;
  if (event == kUplinkEventAdded) {
    GnrWriteLock(gnrConnectionLock);
    if (GnrConnection* conn = ConnectionOfSwitch(gnsId)) UplinkAdded(ps, conn, port, event, linkState);
    GnrWriteUnlock(gnrConnectionLock);
  } else if (event == kUplinkEventLinkUp || event == kUplinkEventLinkDown) {
    GnrReadLock(gnrConnectionLock);
    if (GnrConnection* conn = ConnectionOfSwitch(gnsId)) UplinkLink(conn, port, linkState);
    GnrReadUnlock(gnrConnectionLock);
  }
  return HXK_OK;
}
