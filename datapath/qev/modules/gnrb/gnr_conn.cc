// Switch connections: the router's own port on each distributed switch,
// the host-wide list of them found by switch identity, their creation with
// every step undone on failure, teaming updates, and their deletion.
#include <cstdio>

#include "gnr_di.h"
#include "gnr_int.h"
#include "gnr_rtm.h"
#include "hxk/gns.h"
#include "hxk/portset_class.h"
#include "ozn_gnr_common.h"

GnrLock gnrConnectionLock = kNoLock;
ozn_ListLink gnrConnectionList = {&gnrConnectionList, &gnrConnectionList};
uint32_t gnrNumConnections = 0;

namespace {

constexpr const char* kSecurityProp = "com.talvor.vswitch.port.security";
// The router port's first receive filter: its own MAC and broadcast.
constexpr uint32_t kInitialFrpFlags = HXK_ETH_FILTER_UNICAST | HXK_ETH_FILTER_BROADCAST;

GnrConnection* OfLink(ozn_ListLink* l) {
  return reinterpret_cast<GnrConnection*>(reinterpret_cast<char*>(l) - offsetof(GnrConnection, link));
}
const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

// The switch's name and identity, read from the switch itself.
void ReadSwitchFacts(GnrConnection* conn, const char* idText) {
  hxk_Portset* ps = nullptr;
  if (hxk_PortsetAcquireByGNSID(idText, 0, &ps) != HXK_OK) return;
  snprintf(conn->switchName, sizeof conn->switchName, "%s", hxk_PortsetName(ps));
  hxk_PortsetRelease(ps);
  std::memcpy(conn->switchId, conn->desc.switchId, kSwitchIdLen);
}

// Opens the router port on the switch with the layer-2 security default.
HXK_ReturnStatus OpenPort(const GnrPortDesc* desc, const char* idText, const uint8_t mac[6], hxk_PortID* port) {
  const char* name = desc->portName;
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByGNSID(idText, 0, &ps);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Could not acquire portset lock for port %s status: %s", name, St(st));
    GNR_LOGST(2, st, "SYS:Could not open a port to %s status: %s", name, St(st));
    return st;
  }
  // The switch connects ports under its own hold of the portset.
  hxk_PortsetRelease(ps);
  char client[kPortNameLen + 8];
  snprintf(client, sizeof client, "gnr-%s", name);
  if ((st = hxk_GNSConnectZVPort(idText, name, 0, client, mac, port)) != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Could not open a port to %s status: %s", name, St(st));
    return st;
  }
  uint32_t one = 1;
  if ((st = hxk_GNSPortDataSet(*port, kSecurityProp, &one, sizeof one, HXK_GNS_PROP_POLICY)) != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Unable to set default l2 security prop for port %s status: %s", name, St(st));
    GNR_LOGST(2, st, "SYS:Could not open a port to %s status: %s", name, St(st));
    hxk_GNSDisconnectZVPort(*port);
    return st;
  }
  return HXK_OK;
}

HXK_ReturnStatus WriteInitialFrp(GnrConnection* conn) {
  return GnrWritePortFrp(conn->portId, conn->mac, kInitialFrpFlags) == HXK_OK ? HXK_OK : HXK_FAILURE;
}

// An existing connection takes a new teaming description.
HXK_ReturnStatus UpdateTeaming(GnrConnection* conn, const GnrTeamDesc* team) {
  GnrDisableConnection(conn);
  HXK_ReturnStatus st = GnrInitConnectionTeamInfo(conn, team);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "CNXN:[C:%s,P:%u] Could not init teaming status: %s", conn->switchName, conn->portId, St(st));
    return st;
  }
  if ((st = GnrUpdateTeaming(conn)) != HXK_OK) {
    GNR_LOGST(2, st, "CNXN:[C:%s,P:%u] Could not update teaming status: %s", conn->switchName, conn->portId, St(st));
    return st;
  }
  st = GnrEnableConnection(conn);
  if (st == HXK_OK) {
    GnrLifGarpOnAllDI(conn, 1);
    BridgeSendAllRARPs(conn, 1);
  }
  conn->team = *team;
  conn->hasTeam = 1;
  return st;
}

bool ReportInstance(GnrInstance* inst, void*) {
  GnrCpGnrReport(inst, 0);
  return true;
}

// The steps after the port is open and the connection allocated.
HXK_ReturnStatus Realize(GnrConnection* conn, const char* idText) {
  conn->dispatcherRunning = 0;
  HXK_ReturnStatus st = GnrConnIOChainInstall(conn);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "SYS:IOchain install failure for MARROW: %s status: %s", idText, St(st));
    conn->flags |= kConnDisabled;
    GnrDeleteConnection(conn);
    return HXK_FAILURE;
  }
  if ((st = WriteInitialFrp(conn)) != HXK_OK) {
    GnrDeleteConnection(conn);
    return st;
  }
  if ((st = GnrAddConnectionToList(conn, idText)) != HXK_OK) {
    GnrDeleteConnection(conn);
    return st;
  }
  if ((st = GnrConnDispatchInit(conn)) != HXK_OK) {
    GnrDeleteConnection(conn);
    return st;
  }
  conn->dispatcherRunning = 1;
  GnrDIDispatchOffer(conn);
  // The uplinks found at installation get their local router MACs now
  // that the operations have a queue.
  if (!ozn_ListEmpty(&conn->uplinks)) GnrConnCtrlEnqueue(conn, kOpPmacRefresh, nullptr);
  if ((st = hxk_PortUnblock(conn->portId)) != HXK_OK) {
    GNR_LOGST(2, st, "CNXN:[C:%s,P:%u] Cannot Enable port status: %s", conn->switchName, conn->portId, St(st));
  } else if ((st = GnrUpdateTeaming(conn)) != HXK_OK) {
    GNR_LOGST(2, st, "CNXN:[C:%s,P:%u] Cannot update teaming status: %s", conn->switchName, conn->portId, St(st));
  }
  if (st != HXK_OK) {
    GnrConnDispatchFree(conn);
    conn->dispatcherRunning = 0;
    GnrDeleteConnection(conn);
    return st;
  }
  return HXK_OK;
}

HXK_ReturnStatus Create(const GnrPortDesc* desc, const uint8_t* pMac, const GnrTeamDesc* team, const char* idText) {
  const uint8_t* mac = pMac != nullptr ? pMac : GNR_COMMON_VMAC;
  hxk_PortID port = 0;
  HXK_ReturnStatus st = OpenPort(desc, idText, mac, &port);
  if (st != HXK_OK) return st;
  GnrConnection* conn = GnrAllocConnectionInfo(port);
  if (conn == nullptr) {
    hxk_GNSDisconnectZVPort(port);
    GNR_LOGST(2, HXK_NO_MEMORY, "SYS:Could not allocate connection Info for  port: %d status: %s", port,
              St(HXK_NO_MEMORY));
    return HXK_NO_MEMORY;
  }
  if (team != nullptr && (st = GnrInitConnectionTeamInfo(conn, team)) != HXK_OK) {
    hxk_GNSDisconnectZVPort(port);
    GNR_LOGST(2, st, "SYS:Failure in initializing team info in connection for  port: %d status: %s", port, St(st));
    GnrFreeConnectionInfo(conn);
    return st;
  }
  conn->desc = *desc;
  ReadSwitchFacts(conn, idText);
  GnrInitConnectionInfo(conn, mac);
  if ((st = Realize(conn, idText)) != HXK_OK) return st;
  if (gnrglobalCfg.l3ForwardingMode != 1 && (st = GnrInitializeMcastFRP(conn)) != HXK_OK)
    GNR_LOGST(2, st, "CNXN:[C:%s,P:%u] Cannot update MCAST FRP for portIdi 0x%x status: %s", conn->switchName,
              conn->portId, conn->portId, St(st));
  GNR_LOG(1, "CNXN:[C:%s,P:%u] Added Connection: MARROW UUID= %s", conn->switchName, conn->portId, idText);
  GNR_LOG(1, "%s", "");
  GnrInstanceForEach(ReportInstance, nullptr);
  if (team != nullptr) {
    conn->team = *team;
    conn->hasTeam = 1;
  }
  return HXK_OK;
}

}  // namespace

void GnrSwitchIdText(const uint8_t id[kSwitchIdLen], char out[kSwitchIdTextLen]) {
  snprintf(out, kSwitchIdTextLen, "%02x %02x %02x %02x %02x %02x %02x %02x-%02x %02x %02x %02x %02x %02x %02x %02x",
           id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13],
           id[14], id[15]);
}

bool GnrParseSwitchId(const char* text, uint8_t id[kSwitchIdLen]) {
  int end = 0;
  int n = sscanf(text,
                 "%2hhx %2hhx %2hhx %2hhx %2hhx %2hhx %2hhx %2hhx-%2hhx %2hhx %2hhx %2hhx %2hhx %2hhx %2hhx %2hhx%n",
                 &id[0], &id[1], &id[2], &id[3], &id[4], &id[5], &id[6], &id[7], &id[8], &id[9], &id[10], &id[11],
                 &id[12], &id[13], &id[14], &id[15], &end);
  return n == static_cast<int>(kSwitchIdLen) && text[end] == '\0';
}

HXK_ReturnStatus GNRConnectionListInit() {
  ozn_ListInit(&gnrConnectionList);
  gnrNumConnections = 0;
  if (GnrCreateLock(kRankConnection, "gnrConn", "listLock", &gnrConnectionLock) != HXK_OK) return HXK_NO_RESOURCES;
  return HXK_OK;
}

void GNRConnectionListDestroy() { GnrDestroyLock(&gnrConnectionLock); }

GnrConnection* GnrFindConnectionInfoByMarrowId(const char* idText) {
  char text[kSwitchIdTextLen];
  for (ozn_ListLink* l = gnrConnectionList.next; l != &gnrConnectionList; l = l->next) {
    GnrConnection* conn = OfLink(l);
    GnrSwitchIdText(conn->desc.switchId, text);
    if (strncmp(text, idText, sizeof text) == 0) return conn;
  }
  return nullptr;
}

HXK_ReturnStatus GnrAddConnectionToList(GnrConnection* conn, const char* idText) {
  GnrWriteLock(gnrConnectionLock);
  if (GnrFindConnectionInfoByMarrowId(idText) != nullptr) {
    GnrWriteUnlock(gnrConnectionLock);
    return HXK_EADDRINUSE;
  }
  bool first = ozn_ListEmpty(&gnrConnectionList);
  ozn_ListAppend(&gnrConnectionList, &conn->link);
  gnrNumConnections++;
  if (first) conn->bridgeSyncDispatch.store(1, std::memory_order_relaxed);
  GnrWriteUnlock(gnrConnectionLock);
  if (first) GnrBridgeSyncSetWakeTarget(conn);
  return HXK_OK;
}

namespace {

// Unlinks and hands the bridge-sync role to the next first connection;
// whether the channel's wake target is to be cleared.
bool Unlink(GnrConnection* conn) {
  ozn_ListUnlink(&conn->link);
  gnrNumConnections--;
  bool had = conn->bridgeSyncDispatch.exchange(0, std::memory_order_relaxed) != 0;
  if (had && !ozn_ListEmpty(&gnrConnectionList))
    OfLink(gnrConnectionList.next)->bridgeSyncDispatch.store(1, std::memory_order_relaxed);
  return had || ozn_ListEmpty(&gnrConnectionList);
}

}  // namespace

void GnrRemoveConnectionFromList(GnrConnection* conn) {
  GnrWriteLock(gnrConnectionLock);
  bool clear = Unlink(conn);
  GnrWriteUnlock(gnrConnectionLock);
  // The new first dispatcher serves the queue on its periodic wake-up.
  if (clear) GnrBridgeSyncSetWakeTarget(nullptr);
}

void GnrRemoveConnectionFromListLocked(GnrConnection* conn) {
  bool clear = Unlink(conn);
  if (clear) GnrBridgeSyncSetWakeTarget(nullptr);
  if (ozn_ListEmpty(&gnrConnectionList)) GnrDISetWakeTarget(nullptr);
}

HXK_ReturnStatus GnrConnectionInfoSet(const GnrPortDesc* desc, const uint8_t* pMac, const GnrTeamDesc* team) {
  if (desc == nullptr) return HXK_BAD_PARAM;
  char idText[kSwitchIdTextLen];
  GnrSwitchIdText(desc->switchId, idText);
  GnrReadLock(gnrConnectionLock);
  GnrConnection* conn = GnrFindConnectionInfoByMarrowId(idText);
  GnrReadUnlock(gnrConnectionLock);
  if (conn == nullptr) return Create(desc, pMac, team, idText);
  if (team == nullptr) {
    GNR_LOG(2, "CNXN:[C:%s,P:%u] Duplicate connection info: for marrow: %s", conn->switchName, conn->portId, idText);
    return HXK_EADDRINUSE;
  }
  return UpdateTeaming(conn, team);
}

HXK_ReturnStatus GnrConnectionInfoDelete(const char* idText) {
  // Found, checked and unlinked under one hold: a LIF taking the
  // connection, or a second delete, waits for it.
  GnrWriteLock(gnrConnectionLock);
  GnrConnection* conn = GnrFindConnectionInfoByMarrowId(idText);
  if (conn == nullptr || conn->lifCount.load() + conn->bridgeLifCount.load() != 0) {
    GnrWriteUnlock(gnrConnectionLock);
    return conn == nullptr ? HXK_NOT_FOUND : HXK_FAILURE;
  }
  bool clear = Unlink(conn);
  GnrWriteUnlock(gnrConnectionLock);
  if (clear) GnrBridgeSyncSetWakeTarget(nullptr);
  GNR_LOG(1, "CNXN:[C:%s,P:%u] Deleting Connection: UUID= %s", conn->switchName, conn->portId, idText);
  GNR_LOG(1, "%s", "");
  GnrDeleteConnection(conn);
  return HXK_OK;
}

void GnrDeleteConnection(GnrConnection* conn) {
  if (ozn_ListLinked(&conn->link)) GnrRemoveConnectionFromList(conn);
  GnrDisableConnection(conn);
  if (conn->dispatcherRunning) {
    GnrConnDispatchFree(conn);
    conn->dispatcherRunning = 0;
  }
  GnrCloseConnection(conn);
  GnrFreeMcastFilterInfo(conn);
  GnrFreeConnectionInfo(conn);
}

namespace {

bool DetachOnConnection(GnrInstance* inst, void* conn) {
  GnrLifCleanupMatchConnection(inst, static_cast<GnrConnection*>(conn));
  return true;
}

}  // namespace

void GnrDeleteConnectionCallback(void* arg) {
  auto* conn = static_cast<GnrConnection*>(arg);
  GnrInstanceForEach(DetachOnConnection, conn);
  BridgeConnectionGone(conn);
  GnrDeleteConnection(conn);
  __atomic_sub_fetch(&gnrConnBeingDeleted, 1, __ATOMIC_ACQ_REL);
}

void GnrConnectionInfoCleanUp(uint8_t deleteAll) {
  if (!deleteAll) {
    // One at a time, the list lock let go first: a disable takes the
    // portset, which a dispatcher holds while it waits for this lock.
    for (;;) {
      GnrReadLock(gnrConnectionLock);
      GnrConnection* conn = nullptr;
      for (ozn_ListLink* l = gnrConnectionList.next; l != &gnrConnectionList && conn == nullptr; l = l->next)
        if (!(OfLink(l)->flags & kConnDisabled)) conn = OfLink(l);
      GnrReadUnlock(gnrConnectionLock);
      if (conn == nullptr) return;
      GnrDisableConnection(conn);
    }
  }
  for (;;) {
    GnrReadLock(gnrConnectionLock);
    GnrConnection* conn = ozn_ListEmpty(&gnrConnectionList) ? nullptr : OfLink(gnrConnectionList.next);
    GnrReadUnlock(gnrConnectionLock);
    if (conn == nullptr) return;
    GnrDeleteConnection(conn);
  }
}

HXK_ReturnStatus GnrEnableConnection(GnrConnection* conn) {
  if (!(conn->flags & kConnDisabled)) return HXK_OK;
  if (GnrConnIOChainInstall(conn) != HXK_OK) return HXK_FAILURE;
  conn->flags &= ~kConnDisabled;
  return HXK_OK;
}

void GnrDisableConnection(GnrConnection* conn) {
  if (conn->flags & kConnDisabled) return;
  conn->flags |= kConnDisabled;
  GnrConnIOChainUninstall(conn);
}

void GnrCloseConnection(GnrConnection* conn) {
  if (conn->portId == 0) return;
  // Handed over: the next build connects the same port.
  if (isLiveUpgradeFromMod) {
    conn->portId = 0;
    return;
  }
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(conn->portId, 1, &ps);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Could not aquire portset for port %d status: %s", conn->portId, St(st));
    return;
  }
  hxk_PortBlock(conn->portId);
  hxk_PortsetRelease(ps);
  hxk_GNSDisconnectZVPort(conn->portId);
  // The switch forgets a port once it is disconnected: the record names it.
  char idText[kSwitchIdTextLen];
  GnrSwitchIdText(conn->desc.switchId, idText);
  if (hxk_GNSRemoveZVPort(idText, conn->desc.portName) != HXK_OK)
    GNR_LOG(2, "SYS:Failed to remove gnr port marrow=%s zvp=%s", idText, conn->desc.portName);
  conn->portId = 0;
}

GnrConnection* GnrAllocConnectionInfo(hxk_PortID port) {
  auto* conn = static_cast<GnrConnection*>(GNR_Alloc(sizeof(GnrConnection)));
  if (conn == nullptr) return nullptr;
  std::memset(static_cast<void*>(conn), 0, sizeof *conn);
  conn->portId = port;
  ozn_ListInit(&conn->lifList);
  ozn_ListInit(&conn->diLifList);
  ozn_ListInit(&conn->bridgeLifList);
  ozn_ListInit(&conn->mcastFilters);
  ozn_ListInit(&conn->uplinks);
  return conn;
}

void GnrInitConnectionInfo(GnrConnection* conn, const uint8_t mac[6]) { std::memcpy(conn->mac, mac, 6); }

void GnrFreeConnectionInfo(GnrConnection* conn) { GNR_Free(conn); }

HXK_ReturnStatus GnrWritePortFrp(hxk_PortID portId, const uint8_t mac[6], uint32_t flags) {
  hxk_EthFRP frp{};
  frp.flags = flags;
  std::memcpy(frp.unicastAddr, mac, 6);
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(portId, 1, &ps);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Couldn't acquire mutable portset handle by port ID %#x status: %s", portId, St(st));
    return HXK_FAILURE;
  }
  st = hxk_PortUpdateEthFRP(portId, &frp);
  hxk_PortsetRelease(ps);
  if (st != HXK_OK) GNR_LOGST(2, st, "SYS:Couldn't update frame routing policy for port 0x%x status: %s", portId, St(st));
  return st;
}
