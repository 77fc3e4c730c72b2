// The bridge sync channel: one UDP socket on port 20162, the listener world
// that takes the peer's datagrams, and the queue of messages the datapath,
// HA and the listener build, drained by the first connection's transmit
// dispatcher once the peer is known.
#include "gnr_bridge_sync.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstdio>

#include "gnr_hxklink.h"
#include "hxk/log.h"
#include "hxk/netstack.h"
#include "hxk/world.h"

uint16_t bridgeSyncPort = kBridgeSyncPort;

namespace {

constexpr uint16_t kFlagSocket = 0x1, kFlagBound = 0x2, kFlagInit = 0x4, kFlagPeer = 0x8;
constexpr uint8_t kRunning = 1, kTerminating = 2, kExited = 3;
constexpr uint32_t kDispatchBatch = 100, kYieldEvery = 64;
constexpr uint64_t kPollUs = 10000;
constexpr uint32_t kSocketShut = 0x1, kSocketClose = 0x2;

struct SyncContext {
  hxk_Socket sock;
  hxk_TcpipInstance stack;
  hxk_WorldID listener;
  std::atomic<uint8_t> state;
  std::atomic<uint16_t> flags;
  hxk_SockAddrIn dest;
  GnrConnection* dispatcher;
  uint64_t stat[kSyncStats];
};
SyncContext syncCtxt{};

struct QueuedMsg {
  ozn_ListLink link;
  uint8_t msg[];  // BridgeSyncHdr and its records
};
ozn_ListLink syncDispatchList;
GnrLock syncDispLock = kNoLock;
std::atomic<uint32_t> gQueued{0};
// Wake-ups under way outside the lock: a dispatcher that goes waits them out.
std::atomic<uint32_t> gWaking{0};
// Callers inside the channel: the cleanup waits them out before the lock
// and the socket go.
std::atomic<uint32_t> gUsers{0};

// Entered only while the channel is up.
class Use {
 public:
  Use() : up_((gUsers.fetch_add(1), (syncCtxt.flags.load() & kFlagInit) != 0)) {}
  ~Use() { gUsers.fetch_sub(1); }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  explicit operator bool() const { return up_; }

 private:
  bool up_;
};

void Count(BridgeSyncStat s, uint64_t n = 1) { __atomic_add_fetch(&syncCtxt.stat[s], n, __ATOMIC_RELAXED); }
QueuedMsg* OfLink(ozn_ListLink* l) {
  return reinterpret_cast<QueuedMsg*>(reinterpret_cast<char*>(l) - offsetof(QueuedMsg, link));
}
BridgeSyncHdr* Hdr(QueuedMsg* m) { return reinterpret_cast<BridgeSyncHdr*>(m->msg); }

// A message of n records for the instance, zeroed but for its header.
QueuedMsg* NewMsg(uint8_t type, const BridgeInstance* inst, uint32_t records) {
  const uint32_t len = kSyncHdrLen + kSyncRecordLen * records;
  auto* m = static_cast<QueuedMsg*>(GNR_Alloc(sizeof(QueuedMsg) + len));
  if (m == nullptr) {
    GNR_LOGST(2, HXK_NO_MEMORY, "SYS:SyncFdbEntry: Failed to alloc mem! status: %s", St(HXK_NO_MEMORY));
    return nullptr;
  }
  std::memset(m->msg, 0, len);
  BridgeSyncHdr* h = Hdr(m);
  h->version = kSyncVersion;
  h->type = type;
  h->length = htons(static_cast<uint16_t>(len));
  std::memcpy(h->bridge, inst->name, kBridgeNameLen);
  return m;
}

void Record(BridgeSyncRecord* r, const uint8_t mac[6], uint16_t vlan, uint32_t vni, uint32_t portId) {
  std::memcpy(r->mac, mac, 6);
  r->vlan = htons(vlan);
  r->vni = htonl(vni & 0xffffffu);
  r->portId = htonl(portId);
}

void FreeQueueLocked() {
  while (!ozn_ListEmpty(&syncDispatchList)) {
    QueuedMsg* m = OfLink(syncDispatchList.next);
    ozn_ListUnlink(&m->link);
    gQueued.fetch_sub(1);
    GNR_Free(m);
  }
}

// The caller holds the lock and has appended; without a dispatcher the
// whole queue goes. The dispatcher to wake, counted in gWaking.
GnrConnection* WakeTargetLocked() {
  GnrConnection* target = syncCtxt.dispatcher;
  if (target == nullptr) {
    GNR_LOG(2, "SYS:SyncDispatch didn't find any dispatch contexts! Deleting queue");
    FreeQueueLocked();
  } else {
    gWaking.fetch_add(1);
  }
  return target;
}

// A forced wake-up stays pending until the dispatcher next waits: the
// dispatcher's look for work does not see this queue, so a plain wake-up
// that comes while it is busy would leave the messages to its timeout.
HXK_ReturnStatus Wake(GnrConnection* target) {
  if (target == nullptr) return HXK_FAILURE;
  hxk_WorldForceWakeup(target->txWorld);
  gWaking.fetch_sub(1);
  return HXK_OK;
}

HXK_ReturnStatus QueueOne(QueuedMsg* m) {
  GnrWriteLock(syncDispLock);
  ozn_ListAppend(&syncDispatchList, &m->link);
  gQueued.fetch_add(1);
  GnrConnection* target = WakeTargetLocked();
  GnrWriteUnlock(syncDispLock);
  return Wake(target);
}

HXK_ReturnStatus SendHeaderOnly(uint8_t type, BridgeInstance* inst) {
  Use use;
  if (!use) return HXK_NOT_INITIALIZED;
  QueuedMsg* m = NewMsg(type, inst, 0);
  if (m == nullptr) return HXK_NO_MEMORY;
  // Sent as this host holds it, unconverted.
  if (type == kSyncHaAdminState) Hdr(m)->adminHaState = inst->adminHaState;
  Count(kSyncTxRequests);
  return QueueOne(m);
}

void SendToDest(const BridgeSyncHdr* h) {
  const uint16_t flags = syncCtxt.flags.load();
  if (syncCtxt.sock == nullptr || !(flags & kFlagBound) || !(flags & kFlagPeer)) {
    GNR_LOG(2, "SYS:BridgeSyncSendMsgToDest: socket not initialized. ctx flags=0x%x", flags);
    return;
  }
  GnrReadLock(syncDispLock);
  const hxk_SockAddrIn to = syncCtxt.dest;
  GnrReadUnlock(syncDispLock);
  const uint32_t len = ntohs(h->length);
  uint32_t sent = 0;
  const HXK_ReturnStatus st = hxk_SocketSendTo(syncCtxt.sock, 0, &to, h, len, &sent);
  if (st != HXK_OK) {
    const auto* a = reinterpret_cast<const uint8_t*>(&to.addr);
    GNR_LOGST(2, st, "hxk_SocketSendTo failed with: %s for sending %d bytes msg to %u.%u.%u.%u", St(st),
              static_cast<int>(len), a[0], a[1], a[2], a[3]);
    Count(kSyncErrTx);
    return;
  }
  Count(kSyncTxPkts);
  Count(kSyncTxBytes, len);
}

// ---- receiving ----

// The whole table of the instance the request names, as add records of at
// most 256 a message: entries learned here only.
HXK_ReturnStatus ReplyEntireFdbTable(const char* name) {
  BridgeInstance* inst = BridgeGetInstanceByName(name, kBridgeByName);
  if (inst == nullptr) return HXK_OK;
  auto* dump = static_cast<BridgeSyncRecord*>(GNR_Alloc(kFdbMaxEntries * sizeof(BridgeSyncRecord)));
  if (dump == nullptr) {
    GNR_LOGST(2, HXK_NO_MEMORY, "SYS:SyncFdbEntry: Failed to alloc mem! status: %s", St(HXK_NO_MEMORY));
    BridgeUnrefInstance(inst);
    return HXK_NO_MEMORY;
  }
  const uint32_t n = BridgeDumpFdbLearnedHere(&inst->fdb, dump, kFdbMaxEntries);
  // Built before the lock is taken, queued under one hold.
  HXK_ReturnStatus st = HXK_OK;
  ozn_ListLink built;
  ozn_ListInit(&built);
  uint32_t count = 0;
  for (uint32_t first = 0; first < n; first += kSyncMaxAnswerRecords) {
    const uint32_t k = n - first < kSyncMaxAnswerRecords ? n - first : kSyncMaxAnswerRecords;
    QueuedMsg* m = NewMsg(kSyncFdbUpdate, inst, k);
    if (m == nullptr) {
      st = HXK_NO_MEMORY;
      break;
    }
    Hdr(m)->numAdd = htons(static_cast<uint16_t>(k));
    std::memcpy(m->msg + kSyncHdrLen, &dump[first], k * sizeof *dump);
    ozn_ListAppend(&built, &m->link);
    ++count;
    Count(kSyncTxUpdates);
    Count(kSyncTxFdbAdd, k);
  }
  GnrWriteLock(syncDispLock);
  while (!ozn_ListEmpty(&built)) {
    ozn_ListLink* l = built.next;
    ozn_ListUnlink(l);
    ozn_ListAppend(&syncDispatchList, l);
  }
  gQueued.fetch_add(count);
  GnrConnection* target = WakeTargetLocked();
  GnrWriteUnlock(syncDispLock);
  GNR_Free(dump);
  BridgeUnrefInstance(inst);
  const HXK_ReturnStatus woke = Wake(target);
  return st != HXK_OK ? st : woke;
}

void TakeFdbUpdate(const BridgeSyncHdr* h, const uint8_t* msg, uint32_t len) {
  const uint32_t dels = ntohs(h->numDel), adds = ntohs(h->numAdd);
  // Counts are 16 bits each: the sum cannot wrap.
  const uint32_t want = kSyncHdrLen + kSyncRecordLen * (dels + adds);
  if (ntohs(h->length) != want || len < want) {
    // Counts past the message's bytes: nothing of it is taken.
    Count(kSyncErrTooSmall);
    return;
  }
  char name[kBridgeNameLen + 1] = {};
  std::memcpy(name, h->bridge, kBridgeNameLen);
  BridgeInstance* inst = BridgeGetInstanceByName(name, kBridgeByName);
  if (inst == nullptr) return;
  Count(kSyncRxUpdates);
  const auto* rec = reinterpret_cast<const BridgeSyncRecord*>(msg + kSyncHdrLen);
  for (uint32_t i = 0; i < dels; ++i) {
    BridgeDeleteFdbEntry(inst, &inst->fdb, rec[i].mac, ntohs(rec[i].vlan), ntohl(rec[i].vni) & 0xffffffu, 1, 0);
    Count(kSyncRxFdbDelete);
    if ((i + 1) % kYieldEvery == 0) hxk_WorldYield();
  }
  // The sender's port ids mean nothing here; a run between two yields is
  // learned under one hold of the table's lock.
  for (uint32_t i = 0; i < adds; i += kYieldEvery) {
    const uint32_t run = adds - i < kYieldEvery ? adds - i : kYieldEvery;
    BridgeLearnRemoteFdbRecords(inst, &inst->fdb, &rec[dels + i], run);
    Count(kSyncRxFdbAdd, run);
    if (run == kYieldEvery) hxk_WorldYield();
  }
  if (inst->haState == kHaActive) BridgeSyncRequestSendRARP(inst);
  BridgeUnrefInstance(inst);
}

void SocketCleanup(uint32_t how) {
  GNR_LOG(1, "SYS:Bridge Sync Socket closed: how=0x%x", how);
  if (syncCtxt.sock == nullptr || !(how & kSocketClose)) return;
  hxk_SocketClose(syncCtxt.sock);
  syncCtxt.flags.fetch_and(static_cast<uint16_t>(~(kFlagSocket | kFlagBound)));
  syncCtxt.sock = nullptr;
}

void ReleaseStack() {
  if (syncCtxt.stack != nullptr) hxk_TcpipInstanceRelease(syncCtxt.stack);
  syncCtxt.stack = nullptr;
}

// The socket's data-ready callback: the listener's wait ends at once. A
// forced wake-up that comes before the wait ends the wait when it starts.
void DataReady(hxk_Socket, void* listener) {
  hxk_WorldForceWakeup(static_cast<hxk_WorldID>(reinterpret_cast<uintptr_t>(listener)));
}

void Listen(void*) {
  syncCtxt.state.store(kRunning);
  auto* buf = static_cast<uint8_t*>(GNR_Alloc(kSyncRecvBufLen));
  // Without the callback the poll's timeout is the only wake-up.
  hxk_SocketRegisterRecvCallback(syncCtxt.sock, DataReady, reinterpret_cast<void*>(uintptr_t{hxk_WorldGetID()}));
  while (buf != nullptr && syncCtxt.state.load() != kTerminating && !hxk_WorldIsDeathPending()) {
    hxk_SockAddrIn from{};
    uint32_t n = 0;
    const HXK_ReturnStatus st = hxk_SocketRecvFrom(syncCtxt.sock, 0, &from, buf, kSyncRecvBufLen, &n);
    if (st == HXK_WOULD_BLOCK) {
      hxk_WorldWait(hxk_WorldGetOwnEvent(), nullptr, kPollUs, "bridge sync datagram");
      continue;
    }
    if (st != HXK_OK || n <= kSyncMinDatagram) {
      Count(kSyncErrTooSmall);
      Count(kSyncErrRx);
      continue;
    }
    BridgeSyncMsgProcess(buf, n, from.addr);
  }
  GNR_Free(buf);
  GNR_LOG(1, "SYS:Exiting BridgeSyncProc! Cleaning up...");
  SocketCleanup(kSocketShut | kSocketClose);
  syncCtxt.state.store(kExited);
}

HXK_ReturnStatus OpenSocket() {
  HXK_ReturnStatus st = hxk_TcpipInstanceLookupByName(HXK_DEFAULT_NETSTACK, &syncCtxt.stack);
  if (st != HXK_OK) return st;
  if ((st = hxk_SocketCreateOnInstance(HXK_AF_INET, HXK_SOCK_DGRAM, HXK_IPPROTO_UDP, syncCtxt.stack,
                                       &syncCtxt.sock)) != HXK_OK) {
    syncCtxt.sock = nullptr;
    GNR_LOGST(2, st, "SYS:Bridge Sync Failed to create listener socket status: %s", St(st));
    return st;
  }
  syncCtxt.flags.fetch_or(kFlagSocket);
  // Two router modules on one stack (a live upgrade, test hosts) share the port.
  const int one = 1;
  hxk_SocketSetSockOpt(syncCtxt.sock, HXK_SOL_SOCKET, HXK_SO_REUSEADDR, &one, sizeof one);
  hxk_SockAddrIn any{};
  any.len = sizeof any;
  any.family = HXK_AF_INET;
  any.port = htons(bridgeSyncPort);
  if ((st = hxk_SocketBind(syncCtxt.sock, &any, sizeof any)) != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Bridge Sync Failed to bind listener socket status: %s", St(st));
    return st;
  }
  syncCtxt.flags.fetch_or(kFlagBound);
  return HXK_OK;
}

void ResetContext() {
  syncCtxt.sock = nullptr;
  syncCtxt.stack = nullptr;
  syncCtxt.listener = 0;
  syncCtxt.state.store(0);
  syncCtxt.flags.store(0);
  syncCtxt.dest = hxk_SockAddrIn{};
  syncCtxt.dispatcher = nullptr;
  std::memset(syncCtxt.stat, 0, sizeof syncCtxt.stat);
}

}  // namespace

uint64_t BridgeSyncStatGet(BridgeSyncStat s) { return __atomic_load_n(&syncCtxt.stat[s], __ATOMIC_RELAXED); }
void BridgeSyncCountRarpRequest() { Count(kSyncTxRarpRequests); }

HXK_ReturnStatus BridgeSyncInit() {
  HXK_ReturnStatus st = GnrCreateRWLock("gnr_bridge_sync", kRankBridgeSync, &syncDispLock);
  if (st != HXK_OK) {
    syncDispLock = kNoLock;
    hxk_LogNoLevel(HXK_LOG_URGENCY_WARNING, "bridge - failed to create bridge sync lock : %s\n", St(st));
    return st;
  }
  ResetContext();
  ozn_ListInit(&syncDispatchList);
  syncCtxt.flags.store(kFlagInit);
  st = OpenSocket();
  if (st == HXK_OK) {
    hxk_WorldCreateProps p{};
    hxk_NameInitialize(&p.name, "BridgeSyncListener");
    p.moduleID = gnrModuleID;
    p.startFunc = Listen;
    p.heapID = gnrHeapID;
    if ((st = hxk_WorldCreate(&p, &syncCtxt.listener)) != HXK_OK)
      GNR_LOGST(2, st, "SYS:World_New failed for BridgeSyncListener world status: %s", St(st));
    else
      GNR_LOG(1, "SYS:Spawned 'BridgeSyncListener' world with wid 0x%x", syncCtxt.listener);
  }
  if (st != HXK_OK) {
    syncCtxt.flags.fetch_and(static_cast<uint16_t>(~kFlagInit));
    SocketCleanup((syncCtxt.flags.load() & kFlagBound) ? (kSocketShut | kSocketClose) : kSocketClose);
    ReleaseStack();
    GnrDestroyRWLock(&syncDispLock);
    syncDispLock = kNoLock;
  }
  return st;
}

HXK_ReturnStatus BridgeSyncTerminateWorld() {
  if (syncCtxt.listener == 0 || syncCtxt.state.load() == kExited) {
    ReleaseStack();
    return HXK_OK;
  }
  syncCtxt.state.store(kTerminating);
  HXK_ReturnStatus st = hxk_WorldDestroy(syncCtxt.listener);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "SYS:BridgeSyncProc failed to be destroyed");
    return st;
  }
  if ((st = hxk_WorldWaitForDeath(syncCtxt.listener)) != HXK_OK) {
    GNR_LOGST(2, st, "SYS:BridgeSyncProc failed to exit");
    return st;
  }
  syncCtxt.listener = 0;
  ReleaseStack();
  return HXK_OK;
}

void BridgeSyncCleanup() {
  if (syncDispLock == kNoLock) return;
  syncCtxt.flags.fetch_and(static_cast<uint16_t>(~(kFlagInit | kFlagPeer)));
  while (gUsers.load() != 0) hxk_WorldYield();
  BridgeSyncTerminateWorld();
  GnrWriteLock(syncDispLock);
  FreeQueueLocked();
  syncCtxt.dispatcher = nullptr;
  GnrWriteUnlock(syncDispLock);
  while (gWaking.load() != 0) hxk_WorldYield();
  SocketCleanup(kSocketShut | kSocketClose);
  GnrDestroyRWLock(&syncDispLock);
  syncDispLock = kNoLock;
  syncCtxt.flags.store(0);
}

void BridgeSyncUpdateRemoteCpIp(uint32_t addr) {
  Use use;
  if (!use) return;
  GnrWriteLock(syncDispLock);
  if (syncCtxt.dest.addr != addr || syncCtxt.dest.port != htons(bridgeSyncPort)) {
    syncCtxt.dest.len = sizeof syncCtxt.dest;
    syncCtxt.dest.family = HXK_AF_INET;
    syncCtxt.dest.port = htons(bridgeSyncPort);
    syncCtxt.dest.addr = addr;
    if (addr != 0)
      syncCtxt.flags.fetch_or(kFlagPeer);
    else
      syncCtxt.flags.fetch_and(static_cast<uint16_t>(~kFlagPeer));
  }
  GnrWriteUnlock(syncDispLock);
}

void GnrBridgeSyncSetWakeTarget(GnrConnection* conn) {
  Use use;
  if (!use) return;
  GnrWriteLock(syncDispLock);
  syncCtxt.dispatcher = conn;
  GnrWriteUnlock(syncDispLock);
  // The connection that goes is woken by nobody once this returns.
  if (conn == nullptr)
    while (gWaking.load() != 0) hxk_WorldYield();
}

HXK_ReturnStatus BridgeSyncFdbEntry(uint8_t del, BridgeInstance* inst, const BridgeFdbEntry* e) {
  Use use;
  if (!use || !(syncCtxt.flags.load() & kFlagPeer)) return HXK_OK;
  QueuedMsg* m = NewMsg(kSyncFdbUpdate, inst, 1);
  if (m == nullptr) return HXK_NO_MEMORY;
  Hdr(m)->numDel = htons(del ? 1 : 0);
  Hdr(m)->numAdd = htons(del ? 0 : 1);
  Record(reinterpret_cast<BridgeSyncRecord*>(m->msg + kSyncHdrLen), e->mac, e->vlan, FdbVni(e), e->portId);
  Count(kSyncTxUpdates);
  Count(del ? kSyncTxFdbDelete : kSyncTxFdbAdd);
  QueueOne(m);
  return HXK_OK;
}

HXK_ReturnStatus BridgeSyncSendFdbRequest(BridgeInstance* inst) { return SendHeaderOnly(kSyncFdbRequest, inst); }
HXK_ReturnStatus BridgeSyncSendHAAdminState(BridgeInstance* inst) {
  return SendHeaderOnly(kSyncHaAdminState, inst);
}

uint32_t BridgeSyncQueued() { return gQueued.load(); }

void BridgeSyncDispatch() {
  Use use;
  if (!use || !(syncCtxt.flags.load() & kFlagPeer)) return;
  for (uint32_t i = 0; i < kDispatchBatch; ++i) {
    GnrWriteLock(syncDispLock);
    QueuedMsg* m = ozn_ListEmpty(&syncDispatchList) ? nullptr : OfLink(syncDispatchList.next);
    if (m != nullptr) {
      ozn_ListUnlink(&m->link);
      gQueued.fetch_sub(1);
    }
    GnrWriteUnlock(syncDispLock);
    if (m == nullptr) return;
    SendToDest(Hdr(m));
    GNR_Free(m);
  }
}

void BridgeSyncMsgProcess(const uint8_t* msg, uint32_t len, uint32_t fromAddr) {
  if (len < kSyncHdrLen) {
    Count(kSyncErrTooSmall);
    return;
  }
  Use use;
  if (!use || !(syncCtxt.flags.load() & kFlagPeer)) return;
  GnrReadLock(syncDispLock);
  const bool fromPeer = fromAddr == syncCtxt.dest.addr;
  GnrReadUnlock(syncDispLock);
  if (!fromPeer) return;
  BridgeSyncHdr h;
  std::memcpy(&h, msg, sizeof h);
  if (h.version != kSyncVersion) {
    Count(kSyncErrVersion);
    return;
  }
  Count(kSyncRxPkts);
  Count(kSyncRxBytes, ntohs(h.length));
  switch (h.type) {
    case kSyncFdbRequest: {
      if (ntohs(h.length) != kSyncHdrLen) Count(kSyncErrTooSmall);
      Count(kSyncRxRequests);
      char name[kBridgeNameLen + 1] = {};
      std::memcpy(name, h.bridge, kBridgeNameLen);
      ReplyEntireFdbTable(name);
      break;
    }
    case kSyncFdbUpdate:
      TakeFdbUpdate(&h, msg, len);
      break;
    case kSyncHaAdminState:
      break;
    default:
      Count(kSyncErrType);
      break;
  }
}

uint32_t BridgeSyncDumpContext(char* buf, uint32_t len) {
  static const char* const kLabels[kSyncStats] = {
      "RX Pkts:", "RX Bytes:", "TX Pkts:", "TX Bytes:", "RX Updates:", "TX Updates:", "RX Requests:",
      "TX Requests:", "TX Send RARP Requests:", "RX FDB entry add:", "RX FDB entry delete:", "TX FDB entry add:",
      "TX FDB entry delete:", "Resolved:", "Err RX:", "Err TX:", "Err Message too Small:", "Err Message too Big:",
      "Err Invalid Version:", "Err Invalid Message Type:", "Err Instance Not Found:", "Err LIF not found:",
      "Err No memory:"};
  uint32_t used = 0;
  auto put = [&](int n) {
    if (n > 0) used += static_cast<uint32_t>(n) < len - used ? static_cast<uint32_t>(n) : len - used - 1;
  };
  if (len == 0) return 0;
  buf[0] = '\0';
  const auto* a = reinterpret_cast<const uint8_t*>(&syncCtxt.dest.addr);
  put(snprintf(buf + used, len - used, "\n\nBridge sync context info:\n"));
  put(snprintf(buf + used, len - used, "State 0x%x, flags 0x%x, wid %d, destination ip %u.%u.%u.%u, dispatch wid %p\n",
               syncCtxt.state.load(), syncCtxt.flags.load(), static_cast<int>(syncCtxt.listener), a[0], a[1], a[2],
               a[3], static_cast<void*>(syncCtxt.dispatcher)));
  put(snprintf(buf + used, len - used, "\nBridge sync context stats:\n"));
  for (uint32_t i = 0; i < kSyncStats; ++i)
    put(snprintf(buf + used, len - used, "%-35s%" PRIu64 "\n", kLabels[i], BridgeSyncStatGet(static_cast<BridgeSyncStat>(i))));
  return used;
}

void BridgeSyncTakeOver(BridgeInstance* inst) {
  BridgeSyncSendFdbRequest(inst);
  BridgeSyncRequestSendRARP(inst);
}
