// The BFD port: a port of the bridged switch, connected with the local
// node's HA MAC, trunking every VLAN, whose terminal element hands the HA
// frames to the HA parse. The BFD module injects the frames it sends on it.
#include <cstdio>

#include "gnr_bridge_bfd.h"
#include "hxk/gns.h"
#include "hxk/port_services.h"
#include "hxk/portset_class.h"
#include "hxk/uplink.h"

namespace {

constexpr const char* kSecurityProp = "com.talvor.vswitch.port.security";
constexpr const char* kVlanProp = "com.talvor.vswitch.port.vlan";
constexpr const char* kTerminalRank = "TERMINAL";
// InsertTerminal creates the rank just after this one and hangs the port's element on it.
constexpr const char* kTerminalAfter = "PRE_TERMINAL";
constexpr uint32_t kBfdPortFlag = 0x40;
constexpr uint32_t kLatencyQueueFeature = 64;
// First and last VLAN of the single trunk range; 4095 is reserved by 802.1Q and stays out.
constexpr uint16_t kTrunkFirstVlan = 0, kTrunkLastVlan = 4094;
constexpr uint32_t kPortIdTextLen = 48;

// The VLAN policy of a trunk: guest tagging, one range.
struct __attribute__((packed)) TrunkPolicy {
  uint16_t guestTagging;
  uint8_t reserved[4];
  uint16_t ranges;
  uint16_t first;
  uint16_t last;
};
// The policy is handed to the switch as raw bytes with its size, so the layout must not drift: 2 +
// 4 + 2 + 2 + 2 = 12.
static_assert(sizeof(TrunkPolicy) == 12);

// Guards the list and the count below. kNoLock means it has not been created, which
// BridgeBFDConnectionInfoCleanUp and BridgeBFDConnectionListDestroy test first. The set-up path
// makes its portset and GNS calls with this lock released.
GnrLock bridgeBFDConnectionLock = kNoLock;
// Linked to itself from the start, so a walk before BridgeBFDConnectionInit sees an empty list
// instead of a null pointer.
ozn_ListLink bridgeBFDConnectionList = {&bridgeBFDConnectionList, &bridgeBFDConnectionList};
uint32_t bridgeBFDNumConnections = 0;

const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

// The link sits inside the record, so the record's address is the link's address less the link's
// offset. The list head has no record around it and must not be passed.
BridgeBFDConnectionInfo* OfLink(ozn_ListLink* l) {
  return reinterpret_cast<BridgeBFDConnectionInfo*>(reinterpret_cast<char*>(l) -
                                                    offsetof(BridgeBFDConnectionInfo, link));
}

// Publishes the port id on the local cluster node, or withdraws it with 0. The release store makes
// earlier writes visible to a reader that loads the id with acquire. Without a local node there is
// nowhere to store it and the call does nothing.
void SetLocalBfdPort(hxk_PortID port) {
  if (bridgeLocalClusterNodeInfo != nullptr) __atomic_store_n(&bridgeLocalClusterNodeInfo->bfdPortId, port, __ATOMIC_RELEASE);
}

// Clears the connection's pointer if it still names the element being removed, so that a later
// Disable does not remove it a second time. After RemoveTerminal the pointer is already null and
// nothing changes.
void PreRemove(hxk_IOChainHandle self, hxk_PortID, void* priv) {
  auto* conn = static_cast<BridgeBFDConnectionInfo*>(priv);
  if (conn->terminal == self) conn->terminal = nullptr;
}

HXK_ReturnStatus InsertTerminal(BridgeBFDConnectionInfo* conn) {
  HXK_ReturnStatus st = hxk_IOChainRankCreate(kTerminalRank, kTerminalAfter, HXK_IOCHAIN_RANK_AFTER);
  // The rank is shared with the router port, so finding it already there counts as success.
  if (st != HXK_OK && st != HXK_EXISTS) return st;
  hxk_IOChainInsertProps p{};
  p.moduleID = gnrModuleID;
  p.portID = conn->portId;
  p.name = "bridgeBFDTerminalIOChain";
  p.chain = HXK_IOCHAIN_OUTPUT;
  p.rank = kTerminalRank;
  p.fn = BridgeBFDProcessPackets;
  p.preRemove = PreRemove;
  // The element carries a bare pointer to the record, so it must be off the chain before
  // DeleteConnection frees the record.
  p.priv = conn;
  return hxk_IOChainInsert(&p, &conn->terminal);
}

void RemoveTerminal(BridgeBFDConnectionInfo* conn) {
  hxk_IOChainElem* e = conn->terminal;
  // Cleared before the removal, so PreRemove finds no match when the element goes.
  conn->terminal = nullptr;
  if (e != nullptr) hxk_IOChainRemove(e);
  // The rank goes with the last terminal element; the router port's keeps it.
  hxk_IOChainRankDestroy(kTerminalRank);
}

// The port opened on the switch with the layer-2 security default.
HXK_ReturnStatus OpenPort(const GnrPortDesc* d, const char* idText, const uint8_t mac[6], hxk_PortID* port) {
  hxk_Portset* ps = nullptr;
  // Acquiring the portset serves as a check that the switch exists before a port is added to it;
  // nothing is read from it.
  HXK_ReturnStatus st = hxk_PortsetAcquireByGNSID(idText, 1, &ps);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Not able to acquire portset by marrowId %s status: %s", idText, St(st));
    return st;
  }
  // The switch adds and connects ports under its own hold of the portset.
  hxk_PortsetRelease(ps);
  // A refused add is logged and does not end the set-up; the connect that follows decides whether
  // there is a port.
  if ((st = hxk_GNSAddZVPort(idText, d->portName)) != HXK_OK)
    GNR_LOGST(2, st, "SYS:Not able to create BFD Port status: %s", St(st));
  // Room for the four characters of the prefix, a name of up to kPortNameLen and the closing zero.
  char client[kPortNameLen + 8];
  std::snprintf(client, sizeof client, "bfd-%s", d->portName);
  if ((st = hxk_GNSConnectZVPort(idText, d->portName, 0, client, mac, port)) != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Could not open a port to %s status: %s", d->portName, St(st));
    return st;
  }
  const uint32_t one = 1;
  if ((st = hxk_GNSPortDataSet(*port, kSecurityProp, &one, sizeof one, HXK_GNS_PROP_POLICY)) != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Unable to set default l2 security prop for port: %s status: %s", d->portName, St(st));
    // The caller returns on an error without closing anything, so the port connected above has to
    // be let go here.
    hxk_GNSDisconnectZVPort(*port);
    GNR_LOGST(2, st, "SYS:Could not open a port to %s status: %s", d->portName, St(st));
    return st;
  }
  return HXK_OK;
}

// Fills in what the log lines print. The switch name is best effort: if the portset cannot be
// acquired, it stays the empty string left by the memset in BridgeBFDConnectionInfoSet.
void ReadSwitchFacts(BridgeBFDConnectionInfo* conn, const char* idText) {
  std::memcpy(conn->switchId, conn->desc.switchId, kSwitchIdLen);
  hxk_Portset* ps = nullptr;
  if (hxk_PortsetAcquireByGNSID(idText, 0, &ps) != HXK_OK) return;
  std::snprintf(conn->switchName, sizeof conn->switchName, "%s", hxk_PortsetName(ps));
  hxk_PortsetRelease(ps);
}

// The terminal element that takes the port's frames.
HXK_ReturnStatus InstallTerminal(BridgeBFDConnectionInfo* conn, const char* idText) {
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(conn->portId, 1, &ps);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Could not acquire %s for port %d status: %s", "Portset", conn->portId, St(st));
    return HXK_FAILURE;
  }
  // The flag and the terminal element are put on under one hold of the portset, before Unblock
  // lets the port run.
  hxk_PortFlagsSet(conn->portId, kBfdPortFlag);
  st = InsertTerminal(conn);
  hxk_PortsetRelease(ps);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Couldn't install gnr terminal iochain status: %s", St(st));
    GNR_LOGST(2, st, "SYS:IOchain install failure for MARROW: %s status: %s", idText, St(st));
    // The caller sees HXK_FAILURE whatever went wrong; the status behind it is in the log.
    return HXK_FAILURE;
  }
  return HXK_OK;
}

// The port receives what is sent to the HA MAC.
HXK_ReturnStatus WriteFrp(BridgeBFDConnectionInfo* conn) {
  return GnrWritePortFrp(conn->portId, conn->haMac, HXK_ETH_FILTER_UNICAST);
}

// Looks for the switch again under the write lock, because BridgeBFDConnectionInfoSet dropped its
// read lock before opening the port. Of two set-ups racing for one switch, the first to get here
// is listed; the other gets HXK_EADDRINUSE and its caller undoes it.
HXK_ReturnStatus AddToList(BridgeBFDConnectionInfo* conn, const char* idText) {
  GnrWriteLock(bridgeBFDConnectionLock);
  if (BridgeBFDFindConnectionInfoByMarrowId(idText) != nullptr) {
    GnrWriteUnlock(bridgeBFDConnectionLock);
    return HXK_EADDRINUSE;
  }
  ozn_ListAppend(&bridgeBFDConnectionList, &conn->link);
  bridgeBFDNumConnections++;
  GnrWriteUnlock(bridgeBFDConnectionLock);
  return HXK_OK;
}

// Runs after the terminal element, the FRP and the list entry are in place, so the port's first
// frames already have somewhere to go. A failure makes the caller undo the whole connection.
HXK_ReturnStatus Unblock(BridgeBFDConnectionInfo* conn) {
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(conn->portId, 1, &ps);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "CNXN:[C:%s,P:%u] Not able to get %s Data status: %s", conn->switchName, conn->portId, "Portset",
              St(st));
    return st;
  }
  if ((st = hxk_PortUnblock(conn->portId)) != HXK_OK)
    GNR_LOGST(2, st, "CNXN:[C:%s,P:%u] Cannot Enable port status: %s", conn->switchName, conn->portId, St(st));
  hxk_PortsetRelease(ps);
  return st;
}

// The trunk and the latency queue: only logged when refused.
void TrunkAndQueue(BridgeBFDConnectionInfo* conn) {
  const TrunkPolicy trunk{1, {}, 1, kTrunkFirstVlan, kTrunkLastVlan};
  HXK_ReturnStatus st = hxk_GNSPortDataSet(conn->portId, kVlanProp, &trunk, sizeof trunk, HXK_GNS_PROP_POLICY);
  if (st != HXK_OK)
    GNR_LOGST(2, st, "CNXN:[C:%s,P:%u] Failed to set vlan trunk status: %s", conn->switchName, conn->portId, St(st));
  else
    GNR_LOG(1, "CNXN:[C:%s,P:%u] Enabled vlan trunk port", conn->switchName, conn->portId);
  // Tried even when the trunk was refused; neither outcome reaches the caller.
  if ((st = hxk_PortRequestQueueFeature(conn->portId, kLatencyQueueFeature)) != HXK_OK)
    GNR_LOGST(2, st, "CNXN:[C:%s,P:%u] Failed to request queue feat latency feature on BFD port %d status: %s",
              conn->switchName, conn->portId, conn->portId, St(st));
}

// Frames from the wire for the HA MAC go to the BFD port, on every uplink
// of the router's connection to the switch; a refusal is logged and the
// walk goes on.
void FilterUplinks(const BridgeBFDConnectionInfo* conn, const char* idText) {
  hxk_UplinkPortFilter f{HXK_UPLINK_PORT_FILTER_MAC, {}};
  std::memcpy(f.mac, conn->haMac, 6);
  const uint8_t* m = conn->haMac;
  // The uplink list changes with the portset held.
  hxk_Portset* ps = nullptr;
  if (hxk_PortsetAcquireByPortID(conn->portId, 1, &ps) != HXK_OK) return;
  // Taken inside the portset hold, in that order. It keeps the router's connection and its uplink
  // list in place during the walk.
  GnrReadLock(gnrConnectionLock);
  if (const GnrConnection* rc = GnrFindConnectionInfoByMarrowId(idText)) {
    for (const ozn_ListLink* l = rc->uplinks.next; l != &rc->uplinks; l = l->next) {
      const auto* ul = reinterpret_cast<const GnrUplink*>(reinterpret_cast<const char*>(l) - offsetof(GnrUplink, link));
      hxk_Uplink u = nullptr;
      HXK_ReturnStatus st = hxk_UplinkGetByPortID(ul->portId, &u);
      if (st != HXK_OK) {
        GNR_LOGST(2, st, "CNXN:[C:%s,P:%u] Cannot get uplink for port %d status: %s", conn->switchName, conn->portId,
                  static_cast<int>(ul->portId), St(st));
        continue;
      }
      st = hxk_UplinkQueueApplyPortFilter(u, conn->portId, &f);
      // The reference from hxk_UplinkGetByPortID is returned before the outcome is looked at, so
      // success and failure both give it back.
      hxk_UplinkRelease(u);
      if (st != HXK_OK)
        GNR_LOGST(2, st,
                  "CNXN:[C:%s,P:%u] Failed to apply uplink %d mac %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx filter for "
                  "BFD port %d status: %s",
                  conn->switchName, conn->portId, static_cast<int>(ul->portId), m[0], m[1], m[2], m[3], m[4], m[5],
                  static_cast<int>(conn->portId), St(st));
      else
        GNR_LOG(1,
                "CNXN:[C:%s,P:%u] Applied uplink %d mac %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx filter for BFD port "
                "%d",
                conn->switchName, conn->portId, static_cast<int>(ul->portId), m[0], m[1], m[2], m[3], m[4], m[5],
                static_cast<int>(conn->portId));
    }
  }
  GnrReadUnlock(gnrConnectionLock);
  hxk_PortsetRelease(ps);
}

// Takes the terminal element out while the port and the record stay. The state flag makes a second
// call return at once, as when BridgeBFDConnectionInfoCleanUp(false) is followed later by
// BridgeBFDConnectionInfoCleanUp(true).
void Disable(BridgeBFDConnectionInfo* conn) {
  if ((conn->state & kBfdConnDisabled) == kBfdConnDisabled) return;
  conn->state |= kBfdConnDisabled;
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(conn->portId, 1, &ps);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Could not acquire %s for port %d status: %s", "Portset", conn->portId, St(st));
    return;
  }
  // The pointer is null when the insert failed or PreRemove has already run.
  if (conn->terminal != nullptr) RemoveTerminal(conn);
  hxk_PortsetRelease(ps);
}

// Blocks the port, then disconnects it and removes it from the switch. A portId of 0 means there
// is no port, and it goes back to 0 at the end so that a second call does nothing.
void Close(BridgeBFDConnectionInfo* conn) {
  if (conn->portId == 0) return;
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(conn->portId, 1, &ps);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Could not acquire %s for port %d status: %s", "Portset", conn->portId, St(st));
    return;
  }
  hxk_PortBlock(conn->portId);
  // As in OpenPort, the portset is let go before the GNS calls.
  hxk_PortsetRelease(ps);
  hxk_GNSDisconnectZVPort(conn->portId);
  // The switch forgets a port once it is disconnected: the record names it.
  char idText[kSwitchIdTextLen];
  GnrSwitchIdText(conn->desc.switchId, idText);
  if (hxk_GNSRemoveZVPort(idText, conn->desc.portName) != HXK_OK)
    GNR_LOG(2, "SYS:Failed to remove gnr port marrow=%s zvp=%s", idText, conn->desc.portName);
  conn->portId = 0;
}

// Unlinks first, so that no new lookup finds the record, then takes out the element, closes the
// port and frees the memory last. It takes the connection lock for writing, so the caller must not
// hold it.
void DeleteConnection(BridgeBFDConnectionInfo* conn) {
  GnrWriteLock(bridgeBFDConnectionLock);
  // Undo also brings records here that never got onto the list; the count goes down only for one
  // that is linked.
  if (ozn_ListLinked(&conn->link)) {
    ozn_ListUnlink(&conn->link);
    bridgeBFDNumConnections--;
  }
  GnrWriteUnlock(bridgeBFDConnectionLock);
  Disable(conn);
  Close(conn);
  GNR_Free(conn);
}

// A set-up that failed late: the element out, the port closed, the
// connection gone.
HXK_ReturnStatus Undo(BridgeBFDConnectionInfo* conn, HXK_ReturnStatus st) {
  // Frees conn, so the caller must return without touching it again.
  DeleteConnection(conn);
  // No frame may be injected on a port that is gone.
  SetLocalBfdPort(0);
  return st;
}

}  // namespace

// Turns the records' binary switch ids into text and compares that, so the argument has to be in
// the form GnrSwitchIdText writes, letter case included. It takes no lock: the caller holds
// bridgeBFDConnectionLock, and the result is good while it does.
BridgeBFDConnectionInfo* BridgeBFDFindConnectionInfoByMarrowId(const char* switchId) {
  char text[kSwitchIdTextLen];
  for (ozn_ListLink* l = bridgeBFDConnectionList.next; l != &bridgeBFDConnectionList; l = l->next) {
    GnrSwitchIdText(OfLink(l)->desc.switchId, text);
    if (std::strncmp(text, switchId, sizeof text) == 0) return OfLink(l);
  }
  return nullptr;
}

HXK_ReturnStatus BridgePlumbBFDPortConnection(const char* switchUuid, const char* portIdText, const char* haMacText) {
  GnrPortDesc d{};
  char port[kPortIdTextLen];
  // Takes at most 16 characters of the id. An empty id makes snprintf return 0, which is refused.
  if (std::snprintf(port, sizeof port, "%.16s", portIdText) <= 0) {
    GNR_LOGST(2, HXK_BAD_PARAM, "Unable to initialize portID: %s", St(HXK_BAD_PARAM));
    return HXK_BAD_PARAM;
  }
  std::snprintf(d.portName, sizeof d.portName, "%s", port);
  char id[kSwitchIdTextLen] = {};
  std::snprintf(id, sizeof id, "%s", switchUuid);
  uint8_t mac[6];
  // sscanf has to fill six bytes: 02:00:00:00:00:01 gives 6 and passes, while 02:00:00 gives 3 and
  // ends in HXK_BAD_PARAM before a port is opened.
  if (hxk_NetParseZVPortInfo(id, d.portName, "0") != HXK_OK || !GnrParseSwitchId(id, d.switchId) ||
      std::sscanf(haMacText, "%2hhx:%2hhx:%2hhx:%2hhx:%2hhx:%2hhx", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4],
                  &mac[5]) != 6)
    return HXK_BAD_PARAM;
  return BridgeBFDConnectionInfoSet(&d, mac);
}

// Opens the port, publishes it, makes the record, installs the terminal, writes the FRP, lists the
// record and unblocks the port, in that order. Once the record exists, a failing step goes through
// Undo; before that the port is let go directly. The trunk, queue and uplink filter steps cannot
// fail the set-up.
HXK_ReturnStatus BridgeBFDConnectionInfoSet(const GnrPortDesc* d, const uint8_t haMac[6]) {
  char idText[kSwitchIdTextLen];
  GnrSwitchIdText(d->switchId, idText);
  GnrReadLock(bridgeBFDConnectionLock);
  const bool exists = BridgeBFDFindConnectionInfoByMarrowId(idText) != nullptr;
  GnrReadUnlock(bridgeBFDConnectionLock);
  // Asking again for a switch that already has its BFD port is a success and changes nothing.
  if (exists) return HXK_OK;
  hxk_PortID port = 0;
  HXK_ReturnStatus st = OpenPort(d, idText, haMac, &port);
  if (st != HXK_OK) return st;
  SetLocalBfdPort(port);
  auto* conn = static_cast<BridgeBFDConnectionInfo*>(GNR_Align(sizeof(BridgeBFDConnectionInfo)));
  if (conn == nullptr) {
    SetLocalBfdPort(0);
    hxk_GNSDisconnectZVPort(port);
    GNR_LOGST(2, HXK_NO_MEMORY, "SYS:Could not allocate BFD port connection info for port: %d status: %s", port,
              St(HXK_NO_MEMORY));
    return HXK_NO_MEMORY;
  }
  // Leaves the terminal null and the state clear, which Disable relies on when Undo runs early,
  // and useCount at 0.
  std::memset(static_cast<void*>(conn), 0, sizeof *conn);
  conn->portId = port;
  conn->desc = *d;
  std::memcpy(conn->haMac, haMac, 6);
  ReadSwitchFacts(conn, idText);
  if (InstallTerminal(conn, idText) != HXK_OK) return Undo(conn, HXK_FAILURE);
  if (WriteFrp(conn) != HXK_OK) return Undo(conn, HXK_FAILURE);
  if ((st = AddToList(conn, idText)) != HXK_OK) return Undo(conn, st);
  if ((st = Unblock(conn)) != HXK_OK) return Undo(conn, st);
  TrunkAndQueue(conn);
  FilterUplinks(conn, idText);
  GNR_LOG(1, "CNXN:[C:%s,P:%u] Added Connection: MARROW UUID= %s\n", conn->switchName, conn->portId, idText);
  return HXK_OK;
}

// An unknown switch gives HXK_NOT_FOUND, and a connection whose useCount is not 0 gives
// HXK_FAILURE and stays.
HXK_ReturnStatus BridgeBFDConnectionInfoDelete(const char* switchId) {
  GnrReadLock(bridgeBFDConnectionLock);
  BridgeBFDConnectionInfo* conn = BridgeBFDFindConnectionInfoByMarrowId(switchId);
  const HXK_ReturnStatus st = conn == nullptr ? HXK_NOT_FOUND : conn->useCount != 0 ? HXK_FAILURE : HXK_OK;
  if (st == HXK_OK)
    GNR_LOG(1, "CNXN:[C:%s,P:%u] Deleting Connection: UUID= %s \n", conn->switchName, conn->portId, switchId);
  // Released here because DeleteConnection takes the same lock for writing.
  GnrReadUnlock(bridgeBFDConnectionLock);
  if (st != HXK_OK) return st;
  DeleteConnection(conn);
  SetLocalBfdPort(0);
  return HXK_OK;
}

// cb runs with the connection lock held for reading, so it must not call what takes that lock for
// writing, such as BridgeBFDConnectionInfoDelete.
void BridgeBFDConnectionForEach(BridgeBFDConnectionCB cb, void* arg) {
  GnrReadLock(bridgeBFDConnectionLock);
  for (ozn_ListLink* l = bridgeBFDConnectionList.next; l != &bridgeBFDConnectionList; l = l->next) cb(OfLink(l), arg);
  GnrReadUnlock(bridgeBFDConnectionLock);
}

// With del false the connections are disabled in place and stay listed; with del true they are
// deleted and the published port is withdrawn.
void BridgeBFDConnectionInfoCleanUp(bool del) {
  if (bridgeBFDConnectionLock == kNoLock) return;
  if (!del) {
    GnrReadLock(bridgeBFDConnectionLock);
    for (ozn_ListLink* l = bridgeBFDConnectionList.next; l != &bridgeBFDConnectionList; l = l->next) Disable(OfLink(l));
    GnrReadUnlock(bridgeBFDConnectionLock);
    return;
  }
  // DeleteConnection needs the write lock, so the read lock is dropped between picking a record
  // and deleting it. Starting again from the head avoids keeping a link across that gap.
  for (;;) {
    GnrReadLock(bridgeBFDConnectionLock);
    BridgeBFDConnectionInfo* conn =
        ozn_ListEmpty(&bridgeBFDConnectionList) ? nullptr : OfLink(bridgeBFDConnectionList.next);
    GnrReadUnlock(bridgeBFDConnectionLock);
    if (conn == nullptr) break;
    DeleteConnection(conn);
  }
  SetLocalBfdPort(0);
}

HXK_ReturnStatus BridgeBFDConnectionInit() {
  ozn_ListInit(&bridgeBFDConnectionList);
  bridgeBFDNumConnections = 0;
  HXK_ReturnStatus st =
      GnrCreateRWLock("gnr_bridge_bfd_port_connection", kRankBridgeBfdConnList, &bridgeBFDConnectionLock);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Failed to create lock for bridge bfd connection status: %s", St(st));
    return HXK_NO_RESOURCES;
  }
  return HXK_OK;
}

// Frees the lock alone; the records have to be gone already, which BridgeHaUninit sees to by
// calling BridgeBFDConnectionInfoCleanUp(true) first.
void BridgeBFDConnectionListDestroy() {
  if (bridgeBFDConnectionLock != kNoLock) GnrDestroyRWLock(&bridgeBFDConnectionLock);
}
