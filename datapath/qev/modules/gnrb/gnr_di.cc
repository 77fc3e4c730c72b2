// Designated-instance messaging: the UDP socket, the listener world that
// takes requests and responses, and the queue of messages the packet paths
// send, drained by one connection's transmit dispatcher.
#include "gnr_di.h"

#include <arpa/inet.h>

#include "gnr_pkt.h"
#include "hxk/netstack.h"
#include "hxk/world.h"

uint64_t gnrDICounters[kDICounters];
uint16_t gnrDIPort = kDIPort;

namespace {

// kFlagSocket is set once the socket exists, kFlagBound once it is bound. SendMsg needs the
// second, while SocketCleanup closes on either.
constexpr uint16_t kFlagSocket = 0x1, kFlagBound = 0x2, kFlagListReady = 0x4;
// Values of DIContext::state; 0 there means the listener has not begun to run.
constexpr uint8_t kRunning = 1, kStopRequested = 2, kExited = 3;
constexpr uint32_t kDispatchBatch = 50, kRecvBufLen = 64;
constexpr uint64_t kPollUs = 10000;
constexpr uint16_t kFamilyInet = 2;

// The module's one messaging state. The listener world reads the socket and answers requests on it
// directly; GnrDISendNbrRequest and GnrDISendNbrResponse queue instead and leave the sending to
// the dispatcher connection.
struct DIContext {
  hxk_Socket sock;
  uint16_t flags;
  hxk_TcpipInstance stack;
  // Zero while there is no listener to stop.
  hxk_WorldID listener;
  GnrConnection* dispatcher;  // whose transmit dispatcher drains the queue
  std::atomic<uint8_t> state;
};
DIContext gnrDICtxt{};

// Holds its own copies of the address and message, so the caller's may go once Enqueue returns.
// Whoever unlinks an element frees it.
struct QueuedMsg {
  ozn_ListLink link;
  hxk_SockAddrIn to;
  GnrDIMsg msg;
};
ozn_ListLink gnrDIDispatchList;
GnrLock gnrDIDispLock = kNoLock;
// The length of the list, kept beside it so that GnrDIQueued can look without the lock. It changes
// only under gnrDIDispLock, together with the list.
std::atomic<uint32_t> gQueued{0};
// Wake-ups under way outside the lock: a withdrawing dispatcher waits them out.
std::atomic<uint32_t> gWaking{0};

bool LockExists() { return gnrDIDispLock != kNoLock; }
const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }
// Relaxed order is enough, since a counter guards no other data.
void Count(GnrDICounter c, uint64_t n = 1) { __atomic_add_fetch(&gnrDICounters[c], n, __ATOMIC_RELAXED); }

QueuedMsg* OfLink(ozn_ListLink* l) {
  return reinterpret_cast<QueuedMsg*>(reinterpret_cast<char*>(l) - offsetof(QueuedMsg, link));
}

// Both arguments are in network order: gnrDIPort is converted by the callers, and a port from a
// received datagram is passed on as it came.
hxk_SockAddrIn Address(uint32_t addr, uint16_t portNet) {
  hxk_SockAddrIn a{};
  a.len = sizeof a;
  a.family = HXK_AF_INET;
  a.port = portNet;
  a.addr = addr;
  return a;
}

// Runs on the listener world for immediate answers and on the dispatcher for queued messages. A
// failed send is counted and reported but not retried.
HXK_ReturnStatus SendMsg(const GnrDIMsg& msg, const hxk_SockAddrIn& to) {
  if (!(gnrDICtxt.flags & kFlagBound)) {
    GNR_LOGST(2, HXK_NOT_READY, "SYS:GnrDISendMsg: socket not initialized. ctx flags=0x%x", gnrDICtxt.flags);
    return HXK_NOT_READY;
  }
  uint32_t sent = 0;
  HXK_ReturnStatus st = hxk_SocketSendTo(gnrDICtxt.sock, 0, &to, &msg, msg.length, &sent);
  if (st != HXK_OK) {
    Count(kDITxErrors);
    return st;
  }
  Count(kDITxPkts);
  Count(kDITxBytes, msg.length);
  return HXK_OK;
}

// The caller holds gnrDIDispLock, which covers both the list and gQueued.
void FreeQueue(ozn_ListLink* list) {
  while (!ozn_ListEmpty(list)) {
    QueuedMsg* m = OfLink(list->next);
    ozn_ListUnlink(&m->link);
    gQueued.fetch_sub(1);
    GNR_Free(m);
  }
}

// Copies the message onto the list and wakes the dispatcher. With no dispatcher the whole list is
// dropped, this message included, and HXK_FAILURE comes back, so messages cannot pile up with
// nobody to drain them.
HXK_ReturnStatus Enqueue(const GnrDIMsg& msg, const hxk_SockAddrIn& to) {
  // Allocated before the lock is taken, so the spin lock is not held across the allocator.
  auto* m = static_cast<QueuedMsg*>(GNR_Alloc(sizeof(QueuedMsg)));
  if (m == nullptr) {
    Count(kDINoMemory);
    return HXK_NO_MEMORY;
  }
  m->to = to;
  m->msg = msg;
  GnrSpLock(gnrDIDispLock);
  ozn_ListAppend(&gnrDIDispatchList, &m->link);
  gQueued.fetch_add(1);
  GnrConnection* target = gnrDICtxt.dispatcher;
  // Read while the connection is surely the dispatcher: once the lock is
  // dropped it may be withdrawn and freed.
  const hxk_WorldID world = target != nullptr ? target->txWorld : 0;
  if (target == nullptr) {
    GNR_LOG(2, "SYS:DIDispatch didn't find any dispatch contexts! Deleting queue");
    FreeQueue(&gnrDIDispatchList);
  } else {
    // Raised before the lock is dropped. GnrDIDispatchWithdraw changes the dispatcher under the
    // same lock and then waits for zero, so either the change is already seen above or the
    // withdrawal sees this wake-up and waits for it.
    gWaking.fetch_add(1);
  }
  GnrSpUnlock(gnrDIDispLock);
  if (target == nullptr) return HXK_FAILURE;
  // The dispatcher looks at this queue under its transmit queue's lock, not
  // this one: a plain wake-up between its look and its wait would be lost.
  // A forced one ends the wait it comes before.
  hxk_WorldForceWakeup(world);
  gWaking.fetch_sub(1);
  return HXK_OK;
}

// Fields not set here go out as zero. That matters for status, where 0 is kDIResolved:
// GnrDISendNbrResponse relies on it and sets no status itself.
GnrDIMsg Base(uint8_t type, const GnrLif* lif, uint32_t addr, uint64_t context) {
  GnrDIMsg m{};
  m.version = kDIVersion;
  m.type = type;
  m.length = kDIMsgLen;
  m.instId = lif->inst->id;
  m.lifId = lif->lifId;
  m.lifType = lif->type;
  m.context = context;
  m.family = kFamilyInet;
  m.addr = addr;
  return m;
}

// The seconds the entry has left: one resolved 40 seconds ago gives kArpExpirySec - 40.
uint16_t Validity(const GnrArpEntry* e) {
  return static_cast<uint16_t>(e->resolvedAt + kArpExpirySec - GnrNowSec());
}

// The status a request gets at once, or kPending when the answer follows
// the resolution. The caller holds the instance lock for reading.
constexpr uint32_t kPending = ~0u;
// Looks under the read lock first. A valid entry answers at once, and one neither valid nor
// incomplete is unresolvable. An incomplete one gets a waiter that keeps the requester's address,
// port and context for the later answer. Only a missing entry needs the write lock, to be created
// and queried.
uint32_t Resolve(GnrLif* lif, GnrDIMsg* msg, uint32_t from, uint16_t fromPort) {
  GnrReadLock(lif->arpLock);
  GnrArpEntry* e = GnrArpLookup(lif, 0, msg->addr);
  if (e != nullptr && (e->state & kArpValid)) {
    std::memcpy(msg->mac, e->mac, 6);
    msg->validity = Validity(e);
    GnrReadUnlock(lif->arpLock);
    return kDIResolved;
  }
  if (e != nullptr && !(e->state & kArpIncomplete)) {
    GnrReadUnlock(lif->arpLock);
    return kDIUnresolvable;
  }
  uint32_t status = kPending;
  if (e != nullptr) {
    if (GnrArpProxyLookup(e, 1) == nullptr && GnrArpProxyAdd(e, 1, msg->addr, from, fromPort, nullptr,
                                                             msg->context) != HXK_OK) {
      Count(kDINoMemory);
      status = kDINoResources;
    }
    GnrReadUnlock(lif->arpLock);
    return status;
  }
  GnrReadUnlock(lif->arpLock);
  GnrWriteLock(lif->arpLock);
  // The read lock was dropped before the write lock was taken, so another world may have added the
  // entry in between. Looking again avoids a duplicate.
  if ((e = GnrArpLookup(lif, 0, msg->addr)) == nullptr &&
      GnrArpAddEntry(lif, msg->addr, nullptr, kArpFlagResolve, &e) != HXK_OK) {
    e = nullptr;
  }
  if (e == nullptr ||
      (GnrArpProxyLookup(e, 1) == nullptr &&
       GnrArpProxyAdd(e, 1, msg->addr, from, fromPort, nullptr, msg->context) != HXK_OK)) {
    Count(kDINoMemory);
    status = kDINoResources;
  } else if (e->state & kArpIncomplete) {
    GnrArpSendRequest(lif, e, 0);
  }
  GnrWriteUnlock(lif->arpLock);
  return status;
}

// The first check that fails sets the status sent back. The request's own buffer becomes the
// response, so its context returns unchanged and the asker can match it. On kPending nothing is
// sent now; GnrDIAnswerWaiters replies once the entry is valid.
void TakeRequest(GnrLif* lif, GnrDIMsg* msg, uint32_t from, uint16_t fromPort) {
  uint32_t status;
  if (lif == nullptr) {
    Count(kDILifNotFound);
    status = kDINoLif;
  } else if (!lif->designated) {
    Count(kDINotDesignatedCount);
    status = kDINotDesignated;
  } else if (lif->inst->id != msg->instId) {
    Count(kDIInstMismatch);
    status = kDIOtherInstance;
  } else if ((status = Resolve(lif, msg, from, fromPort)) == kPending) {
    return;
  }
  msg->type = kDIResponse;
  msg->length = kDIMsgLen;
  msg->status = status;
  SendMsg(*msg, Address(from, fromPort));
}

// An answer is taken only while the entry has a waiter with the same context. One that comes after
// the waiter is gone raises a counter and changes nothing else.
void TakeResponse(GnrLif* lif, const GnrDIMsg* msg) {
  if (lif == nullptr) {
    Count(kDILifNotFound);
    return;
  }
  if (lif->inst->id != msg->instId) {
    Count(kDIInstMismatch);
    return;
  }
  GnrWriteLock(lif->arpLock);
  GnrArpEntry* e = GnrArpLookup(lif, 0, msg->addr);
  GnrArpProxyInfo* w = e != nullptr ? GnrArpProxyLookup(e, 1) : nullptr;
  if (e == nullptr) {
    Count(kDIArpNotFound);
  } else if (w == nullptr || w->context != msg->context) {
    Count(kDIWaiterNotFound);
  } else {
    GnrSpLock(e->lock);
    ozn_ListUnlink(&w->link);
    GnrSpUnlock(e->lock);
    // The state bit says that a waiter is left, so it is cleared with the last one.
    if (GnrArpProxyLookup(e, 1) == nullptr) e->state &= ~kArpDiWaiter;
    GNR_Free(w);
    // The waiter has been let go whatever the status. Only a resolved answer completes the entry
    // with the MAC; an error leaves the rest of the entry as it is.
    if (msg->status == kDIResolved) {
      Count(kDIResolvedCount);
      GnrProcessArpResponse(0, nullptr, e, msg->mac);
    } else {
      Count(kDIRemoteError);
    }
  }
  GnrWriteUnlock(lif->arpLock);
}

// Polls the socket, sleeping 10 ms (10000 us) when nothing is there, until it is told to stop or
// its death is pending. It closes the socket itself on the way out.
void Listen(void*) {
  gnrDICtxt.state.store(kRunning);
  uint8_t buf[kRecvBufLen];
  while (gnrDICtxt.state.load() != kStopRequested && !hxk_WorldIsDeathPending()) {
    hxk_SockAddrIn from{};
    uint32_t n = 0;
    HXK_ReturnStatus st = hxk_SocketRecvFrom(gnrDICtxt.sock, 0, &from, buf, sizeof buf, &n);
    if (st == HXK_WOULD_BLOCK) {
      hxk_WorldSleep(kPollUs);
      continue;
    }
    if (st != HXK_OK || n < kDIMinLen) {
      Count(kDITooSmall);
      Count(kDIRxErrors);
      continue;
    }
    // Zeroed so that a short datagram leaves zeros past its end. One of 40 bytes passes the
    // 32-byte minimum above and can have its version and type checked, but GnrDIProcessMsg then
    // refuses it as shorter than 60.
    GnrDIMsg msg{};
    std::memcpy(&msg, buf, n < sizeof msg ? n : sizeof msg);
    GnrDIProcessMsg(&msg, n, from.addr, from.port);
  }
  GNR_LOG(1, "SYS:Exiting GnrDIProc! Cleaning up...");
  hxk_SocketClose(gnrDICtxt.sock);
  GNR_LOG(1, "SYS:DI Socket closed: how=0x%x", 3);
  // Clearing the flags keeps a later SocketCleanup from closing the same socket again.
  gnrDICtxt.flags &= ~(kFlagSocket | kFlagBound);
  gnrDICtxt.state.store(kExited);
}

void SocketCleanup() {
  if (gnrDICtxt.flags & (kFlagSocket | kFlagBound)) hxk_SocketClose(gnrDICtxt.sock);
  gnrDICtxt.flags &= ~(kFlagSocket | kFlagBound);
}

// On failure the stack reference and a socket already created stay in gnrDICtxt; GnrDIInit gives
// both back.
HXK_ReturnStatus OpenSocket() {
  HXK_ReturnStatus st = hxk_TcpipInstanceLookupByName(HXK_DEFAULT_NETSTACK, &gnrDICtxt.stack);
  if (st != HXK_OK) return st;
  if ((st = hxk_SocketCreateOnInstance(HXK_AF_INET, HXK_SOCK_DGRAM, HXK_IPPROTO_UDP, gnrDICtxt.stack,
                                       &gnrDICtxt.sock)) != HXK_OK) {
    GNR_LOGST(2, st, "SYS:DI Failed to create listener socket status: %s", St(st));
    return st;
  }
  gnrDICtxt.flags |= kFlagSocket;
  // Two router modules on one stack (a live upgrade, test hosts) share the port.
  const int one = 1;
  // Set before the bind, because address reuse is decided when the port is claimed.
  hxk_SocketSetSockOpt(gnrDICtxt.sock, HXK_SOL_SOCKET, HXK_SO_REUSEADDR, &one, sizeof one);
  const hxk_SockAddrIn any = Address(0, htons(gnrDIPort));
  if ((st = hxk_SocketBind(gnrDICtxt.sock, &any, sizeof any)) != HXK_OK) {
    GNR_LOGST(2, st, "SYS:DI Failed to bind listener socket status: %s", St(st));
    return st;
  }
  gnrDICtxt.flags |= kFlagBound;
  return HXK_OK;
}

}  // namespace

void GnrDIProcessMsg(GnrDIMsg* msg, uint32_t len, uint32_t from, uint16_t fromPort) {
  if (msg->version != kDIVersion) {
    Count(kDIBadVersion);
    return;
  }
  Count(kDIRxPkts);
  Count(kDIRxBytes, msg->length);
  if (msg->type != kDIRequest && msg->type != kDIResponse) {
    Count(kDIBadType);
    return;
  }
  // A length other than the message's, or more than came, leaves the
  // fields past the datagram unknown: it is not taken.
  if (msg->length != kDIMsgLen || len < kDIMsgLen) {
    Count(kDITooSmall);
    return;
  }
  // A LIF comes back with its instance lock held for reading, which is released at the end of this
  // function. The two handlers run under that lock and must not release it.
  GnrLif* lif = GnrGetLifByVniAndType(msg->lifId, msg->lifType);
  if (msg->type == kDIRequest)
    TakeRequest(lif, msg, from, fromPort);
  else
    TakeResponse(lif, msg);
  if (lif != nullptr) GnrReadUnlock(lif->inst->lock);
}

// The listener world is created last, because Listen uses the socket from its first pass. If the
// socket or the world fails, the socket, stack and lock are given back, and kNoLock makes the
// functions that test LockExists do nothing.
HXK_ReturnStatus GnrDIInit() {
  gnrDICtxt.sock = nullptr;
  gnrDICtxt.flags = 0;
  gnrDICtxt.stack = nullptr;
  gnrDICtxt.listener = 0;
  gnrDICtxt.dispatcher = nullptr;
  gnrDICtxt.state.store(0);
  std::memset(gnrDICounters, 0, sizeof gnrDICounters);
  if (GnrCreateSPLock(kRankDIDisp, "gnrDI", "dispLock", &gnrDIDispLock) != HXK_OK) {
    gnrDIDispLock = kNoLock;
    return HXK_NO_MEMORY;
  }
  ozn_ListInit(&gnrDIDispatchList);
  gnrDICtxt.flags |= kFlagListReady;
  HXK_ReturnStatus st = OpenSocket();
  if (st == HXK_OK) {
    hxk_WorldCreateProps p{};
    hxk_NameInitialize(&p.name, "GnrDIListener");
    p.moduleID = gnrModuleID;
    p.startFunc = Listen;
    p.heapID = gnrHeapID;
    if ((st = hxk_WorldCreate(&p, &gnrDICtxt.listener)) != HXK_OK)
      GNR_LOGST(2, st, "SYS:World_New failed for GnrDIListener world status: %s", St(st));
    else
      GNR_LOG(1, "SYS:Spawned 'GnrDIListener' world with wid 0x%x", gnrDICtxt.listener);
  }
  if (st != HXK_OK) {
    SocketCleanup();
    if (gnrDICtxt.stack != nullptr) hxk_TcpipInstanceRelease(gnrDICtxt.stack);
    gnrDICtxt.stack = nullptr;
    GnrDestroySPLock(&gnrDIDispLock);
    gnrDIDispLock = kNoLock;
  }
  return st;
}

// Requests the stop, destroys the world and waits for its death. The stack is released only after
// that, since the listener still closes its socket on the way out. With no listener, or one that
// has exited, it returns HXK_OK at once.
HXK_ReturnStatus GnrDITerminateWorld() {
  if (gnrDICtxt.listener == 0 || gnrDICtxt.state.load() == kExited) return HXK_OK;
  gnrDICtxt.state.store(kStopRequested);
  HXK_ReturnStatus st = hxk_WorldDestroy(gnrDICtxt.listener);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "SYS:GnrDIProc failed to be destroyed");
    return st;
  }
  if ((st = hxk_WorldWaitForDeath(gnrDICtxt.listener)) != HXK_OK) {
    GNR_LOGST(2, st, "SYS:GnrDIProc failed to exit");
    return st;
  }
  gnrDICtxt.listener = 0;
  if (gnrDICtxt.stack != nullptr) hxk_TcpipInstanceRelease(gnrDICtxt.stack);
  gnrDICtxt.stack = nullptr;
  return HXK_OK;
}

// The listener goes first, as it uses the socket, and the lock last, as emptying the queue needs
// it. A second call finds no lock and returns.
void GnrDICleanup() {
  if (!LockExists()) return;
  GnrDITerminateWorld();
  SocketCleanup();
  GnrSpLock(gnrDIDispLock);
  FreeQueue(&gnrDIDispatchList);
  gnrDICtxt.dispatcher = nullptr;
  GnrSpUnlock(gnrDIDispLock);
  GnrDestroySPLock(&gnrDIDispLock);
  gnrDIDispLock = kNoLock;
  gnrDICtxt.flags = 0;
}

// The waiter is added before the request is queued, so the answer finds it however soon it comes.
// If a waiter is already there, the request carries that one's context, because TakeResponse
// compares the two.
HXK_ReturnStatus GnrDISendNbrRequest(GnrArpEntry* e) {
  GnrLif* lif = e->lif;
  uint32_t addr = 0;
  std::memcpy(&addr, e->addr, 4);
  const GnrArpProxyInfo* w = GnrArpProxyLookup(e, 1);
  if (w == nullptr) {
    // An address of 0 marks a waiter of this host, which GnrDIAnswerWaiters frees without sending.
    // The entry's pointer serves as the context token; TakeResponse only compares it and never
    // follows it.
    HXK_ReturnStatus st = GnrArpProxyAdd(e, 1, addr, 0, kDIPort, nullptr, reinterpret_cast<uint64_t>(e));
    if (st != HXK_OK) {
      Count(kDINoMemory);
      return st;
    }
  }
  const uint64_t context = w != nullptr ? w->context : reinterpret_cast<uint64_t>(e);
  return Enqueue(Base(kDIRequest, lif, addr, context), Address(lif->diAddr, htons(gnrDIPort)));
}

HXK_ReturnStatus GnrDISendNbrResponse(GnrArpEntry* e, const GnrArpProxyInfo* w) {
  uint32_t addr = 0;
  std::memcpy(&addr, e->addr, 4);
  GnrDIMsg m = Base(kDIResponse, e->lif, addr, w->context);
  std::memcpy(m.mac, e->mac, 6);
  m.validity = Validity(e);
  // The waiter keeps the requester's address and port as they were received, so both are already
  // in network order.
  return Enqueue(m, Address(w->from, w->extra));
}

// Each turn removes the waiter it found, which is what ends the loop. A waiter is freed even when
// its answer could not be queued.
void GnrDIAnswerWaiters(GnrArpEntry* e) {
  if (!(e->state & kArpDiWaiter) || !(e->state & kArpValid)) return;
  // Waiters this host made for its own requests have no address to answer.
  while (GnrArpProxyInfo* w = GnrArpProxyLookup(e, 1)) {
    if (w->from != 0) GnrDISendNbrResponse(e, w);
    GnrSpLock(e->lock);
    ozn_ListUnlink(&w->link);
    GnrSpUnlock(e->lock);
    GNR_Free(w);
  }
  e->state &= ~kArpDiWaiter;
}

// Only a hint, read without the lock; GnrDIDoDispatch looks at the list itself under it.
bool GnrDIQueued() { return gQueued.load(std::memory_order_relaxed) != 0; }

// Takes one message per lock hold and sends it after unlocking, so the socket call does not hold
// up Enqueue. The limit lets the dispatcher return to its other work: 120 queued messages take
// passes of 50, 50 and 20, and GnrDIQueued keeps it from waiting in between.
void GnrDIDoDispatch() {
  if (!LockExists()) return;
  for (uint32_t i = 0; i < kDispatchBatch; ++i) {
    GnrSpLock(gnrDIDispLock);
    QueuedMsg* m = ozn_ListEmpty(&gnrDIDispatchList) ? nullptr : OfLink(gnrDIDispatchList.next);
    if (m != nullptr) {
      ozn_ListUnlink(&m->link);
      gQueued.fetch_sub(1);
    }
    GnrSpUnlock(gnrDIDispLock);
    if (m == nullptr) return;
    SendMsg(m->msg, m->to);
    GNR_Free(m);
  }
}

// Replaces whoever has the duty, moving the pointer and both diDispatch flags in one lock hold so
// that they agree. A null conn leaves no dispatcher, and the next Enqueue then drops the queue.
void GnrDISetWakeTarget(GnrConnection* conn) {
  if (!LockExists()) return;
  GnrSpLock(gnrDIDispLock);
  if (gnrDICtxt.dispatcher != nullptr) gnrDICtxt.dispatcher->diDispatch = 0;
  gnrDICtxt.dispatcher = conn;
  if (conn != nullptr) conn->diDispatch = 1;
  GnrSpUnlock(gnrDIDispLock);
}

// The first connection to offer keeps the duty; later offers change nothing until it withdraws.
void GnrDIDispatchOffer(GnrConnection* conn) {
  if (!LockExists()) return;
  GnrSpLock(gnrDIDispLock);
  if (gnrDICtxt.dispatcher == nullptr) {
    gnrDICtxt.dispatcher = conn;
    conn->diDispatch = 1;
  }
  GnrSpUnlock(gnrDIDispLock);
}

// gnrConnectionLock is taken outside gnrDIDispLock, and code that needs both must keep that order.
// With no other running connection next stays null and the queue has no dispatcher.
void GnrDIDispatchWithdraw(GnrConnection* conn) {
  if (!LockExists() || !conn->diDispatch) return;
  // Another running connection takes the queue over.
  GnrReadLock(gnrConnectionLock);
  GnrConnection* next = nullptr;
  for (ozn_ListLink* l = gnrConnectionList.next; l != &gnrConnectionList && next == nullptr; l = l->next) {
    auto* c = reinterpret_cast<GnrConnection*>(reinterpret_cast<char*>(l) - offsetof(GnrConnection, link));
    if (c != conn && c->dispatcherRunning) next = c;
  }
  GnrSpLock(gnrDIDispLock);
  // Tested again, because the look at diDispatch above was made without the lock.
  if (gnrDICtxt.dispatcher == conn) {
    conn->diDispatch = 0;
    gnrDICtxt.dispatcher = next;
    if (next != nullptr) next->diDispatch = 1;
  }
  GnrSpUnlock(gnrDIDispLock);
  GnrReadUnlock(gnrConnectionLock);
  while (gWaking.load() != 0) hxk_WorldYield();
}
