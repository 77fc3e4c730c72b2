// Export: the port timers turn the wheels and send templates, one export
// world per switch drains expired records, and one send world writes the
// queued packets to the sockets, so no timer or export pass waits on the
// network.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "ipfix_int.h"

namespace ozn::ipfix {
namespace {

// Carries expired flow records from the wheels to the collectors. TimerCB wakes the export world,
// which walks the ports under the table lock; ExportLocked takes a chunk from each wheel, and
// SendFlows encodes it and queues one SendNode per collector. The send world takes the whole queue
// at once and writes to the sockets with no lock held. Each queued node holds a use of its socket,
// so a switch can give up its sockets while packets are still pending. Without an export world the
// timer does the export itself, within a time limit.
constexpr int64_t kClosing = int64_t{1} << 62;
constexpr uint32_t kNodeBytes = kStaging + kMaxMessage;
constexpr uint64_t kInlineExportUs = 800000;
constexpr uint32_t kPortsPerRound = 5;
constexpr const char* kPortStateEvent = "portset.marrow.port.state.change";

// Owns a use of sock until the send world is done with it. The staging bytes at the front of bytes
// also tell SendOne the address family and the destination.
struct SendNode {
  ozn_ListLink link;
  IpfixSocket* sock;
  uint8_t bytes[kNodeBytes];
};
static_assert(sizeof(SendNode) == 1504);

// The lock guards queue, count and exit. The count covers queued nodes only, not the batch being
// sent, and an id of 0 means there is no world to wake.
struct SendWorld {
  ozn_Spinlock lock = OZN_INVALID_LOCK;
  ozn_ListLink queue;
  uint32_t count = 0;
  bool exit = false;
  hxk_WorldID id = 0;
} gSend;

hxk_WorldEventID SendEvent() { return reinterpret_cast<hxk_WorldEventID>(&gSend); }

// ---- sockets ----

IpfixSocket* SocketMake(int family, int type) {
  auto* s = static_cast<IpfixSocket*>(Alloc(sizeof(IpfixSocket)));
  if (s == nullptr) return nullptr;
  // The memory comes from Alloc and not from new, so the atomic has to be constructed in place.
  new (&s->users) std::atomic<int64_t>(0);
  if (hxk_SocketCreate(family, type, HXK_IPPROTO_UDP, &s->sock) != HXK_OK) {
    Free(s);
    return nullptr;
  }
  return s;
}

void SocketClose(IpfixSocket* s) {
  hxk_SocketClose(s->sock);
  Free(s);
}

HXK_ReturnStatus SocketGet(IpfixSocket* s) {
  if (s == nullptr) return HXK_BAD_PARAM;
  int64_t v = s->users.load();
  // A plain increment could revive a socket that is being closed. A failed exchange reloads v, so
  // the closing bit is tested again before each try.
  do {
    if (v & kClosing) return HXK_BAD_PARAM;
  } while (!s->users.compare_exchange_weak(v, v + 1));
  return HXK_OK;
}

void SocketRelease(IpfixSocket* s) {
  // The bits below kClosing count users: marked with two users, the first release leaves kClosing
  // + 1 and the second leaves kClosing, which closes the socket.
  if (s->users.fetch_sub(1) - 1 == kClosing) SocketClose(s);
}

void SocketMarkClosing(IpfixSocket* s) {
  if (s == nullptr) return;
  // The bit is set and the old count read in one step, so either this call closes the socket or
  // the last release does, not both. It may be called once per socket; SocketDestroy clears the
  // pointers afterwards.
  if ((s->users.fetch_or(kClosing) & ~kClosing) == 0) SocketClose(s);
}

// ---- send world ----

void SendOne(SendNode* n) {
  const uint8_t* b = n->bytes;
  uint32_t sent = 0;
  HXK_ReturnStatus st;
  if ((b[0] >> 4) == 4) {
    uint16_t total;
    std::memcpy(&total, b + 2, 2);
    hxk_SockAddrIn to{};
    to.len = sizeof to;
    to.family = HXK_AF_INET;
    std::memcpy(&to.port, b + 22, 2);
    std::memcpy(&to.addr, b + 16, 4);
    // The raw socket takes the packet with its IP header, so the send starts at b and total covers
    // the staging bytes.
    st = hxk_SocketSendTo(n->sock->sock, 0, &to, b, total, &sent);
    if (st != HXK_OK) IPFIX_THROTTLED(st, "Sending IPv4 packets through socket failed: %s\n", IPFIX_STATUS(st));
  } else {
    uint16_t len;
    std::memcpy(&len, b + 24, 2);
    hxk_SockAddrIn6 to{};
    to.len = sizeof to;
    to.family = HXK_AF_INET6;
    std::memcpy(&to.port, b + 22, 2);
    // This is not an IPv6 header: PacketSend parks the address at 1, the port at 22 and the length
    // at 24. The datagram socket makes the headers, so only the message itself is sent.
    std::memcpy(to.addr, b + 1, 16);
    st = hxk_SocketSendTo(n->sock->sock, 0, &to, b + kStaging, len, &sent);
    if (st != HXK_OK) IPFIX_THROTTLED(st, "Sending IPv6 packets through socket failed: %s\n", IPFIX_STATUS(st));
  }
}

void SendWorldFunc(void*) {
  for (;;) {
    hxk_SpinlockLock(L(gSend.lock));
    while (ozn_ListEmpty(&gSend.queue) && !gSend.exit) {
      if (hxk_WorldWait(SendEvent(), L(gSend.lock), HXK_TIMEOUT_INFINITE, "ipfix send world has no packets") ==
          HXK_DEATH_PENDING)
        gSend.exit = true;
    }
    ozn_ListLink batch;
    ozn_ListInit(&batch);
    // Taking the whole queue and resetting count lets producers fill a fresh kSendQueueMax while
    // the slow sends run without the lock.
    ozn_ListSplice(&batch, &gSend.queue);
    gSend.count = 0;
    bool exit = gSend.exit;
    hxk_SpinlockUnlock(L(gSend.lock));
    while (!ozn_ListEmpty(&batch)) {
      ozn_ListLink* l = batch.next;
      ozn_ListUnlink(l);
      auto* n = ContainerOf<SendNode>(l, offsetof(SendNode, link));
      SendOne(n);
      SocketRelease(n->sock);
      Free(n);
    }
    // Packets queued while the last batch was being sent still go out; the world ends only on an
    // empty queue.
    if (exit) {
      hxk_SpinlockLock(L(gSend.lock));
      bool empty = ozn_ListEmpty(&gSend.queue);
      hxk_SpinlockUnlock(L(gSend.lock));
      if (empty) break;
    }
  }
  gSend.id = 0;
}

HXK_ReturnStatus SendAppend(const uint8_t* buffer, IpfixSocket* sock) {
  auto* n = static_cast<SendNode*>(hxk_HeapAllocWithRA(gHeap, sizeof(SendNode), __builtin_return_address(0)));
  if (n == nullptr) {
    IPFIX_THROTTLED(HXK_NO_MEMORY, "Failed to allocate ipfix packets\n");
    return HXK_NO_MEMORY;
  }
  // The use is taken before the node is queued and given back if the queue is full, so the socket
  // stays open for as long as the node needs it.
  HXK_ReturnStatus st = SocketGet(sock);
  if (st != HXK_OK) {
    Free(n);
    return st;
  }
  n->link.next = n->link.prev = nullptr;
  n->sock = sock;
  // Copies the full kNodeBytes whatever the message length, so the caller's buffer must be that
  // large.
  std::memcpy(n->bytes, buffer, kNodeBytes);
  hxk_SpinlockLock(L(gSend.lock));
  if (gSend.count >= kSendQueueMax) {
    hxk_SpinlockUnlock(L(gSend.lock));
    SocketRelease(sock);
    Free(n);
    return HXK_LIMIT_EXCEEDED;
  }
  ozn_ListAppend(&gSend.queue, &n->link);
  uint32_t count = ++gSend.count;
  hxk_SpinlockUnlock(L(gSend.lock));
  // Logged only when the count arrives at the limit, not for each packet refused after it.
  if (count == kSendQueueMax) IPFIX_LOG(0, "The pending packets have reached the max number(%d)\n", kSendQueueMax);
  return HXK_OK;
}

// Finishes the message in buffer (after the staging room) and queues one
// copy per collector; returns the copies queued, failures in *errors.
uint32_t PacketSend(IpfixSwitchData* sw, IpfixSampling* sampling, const IpfixOznPortProp* prop, uint8_t* buffer,
                    uint32_t len, uint32_t records, uint32_t* errors) {
  uint8_t* msg = buffer + kStaging;
  hxk_TimeVal tv;
  hxk_GetTimeOfDay(&tv);
  // The header carries the sequence before this message's records: at 100 with 12 records it says
  // 100, and the next message says 112. Templates pass 0 records and do not advance it.
  EncodeHeader(msg, len, static_cast<uint32_t>(tv.sec), static_cast<uint32_t>(sampling->sequence),
               prop->obsDomainID);
  sampling->sequence += records;
  uint32_t queued = 0;
  HXK_ReturnStatus failed = HXK_OK;
  for (uint32_t i = 0; i < prop->collectorCount && i < IPFIX_MAX_COLLECTORS; ++i) {
    const IpfixCollector& c = prop->collectors[i];
    IpfixSocket* sock;
    if (c.isIPv6) {
      if (c.collectorPort == 0) continue;
      if (sw->v6 == nullptr) {
        IPFIX_THROTTLED(HXK_NOT_INITIALIZED, "IPv6 socket not initialized\n");
        ++*errors;
        continue;
      }
      // The staging bytes are rebuilt for each collector while the message behind them stays, so
      // the fields left by the previous collector must be cleared.
      std::memset(buffer, 0, kStaging);
      buffer[0] = 0x60;
      std::memcpy(buffer + 1, c.address, 16);
      uint16_t port = htons(c.collectorPort);
      std::memcpy(buffer + 22, &port, 2);
      uint16_t l = static_cast<uint16_t>(len);
      std::memcpy(buffer + 24, &l, 2);
      sock = sw->v6;
    } else {
      uint32_t addr;
      std::memcpy(&addr, c.address, 4);
      if (addr == 0 || c.collectorPort == 0) continue;
      std::memset(buffer, 0, kStaging);
      buffer[0] = 0x45;
      uint16_t total = static_cast<uint16_t>(len + kStaging);  // host order, as the stack's raw sockets take it
      std::memcpy(buffer + 2, &total, 2);
      buffer[8] = 255;
      buffer[9] = 17;
      std::memcpy(buffer + 12, &prop->srcIPv4, 4);
      std::memcpy(buffer + 16, &addr, 4);
      uint16_t v = htons(kExporterSourcePort);
      std::memcpy(buffer + 20, &v, 2);
      v = htons(c.collectorPort);
      std::memcpy(buffer + 22, &v, 2);
      // The UDP length adds only its own 8-byte header: 108 for a 100-byte message. The checksum
      // after it stays 0, which over IPv4 means that none was computed.
      v = htons(static_cast<uint16_t>(len + 8));
      std::memcpy(buffer + 24, &v, 2);
      sock = sw->v4;
    }
    HXK_ReturnStatus st = SendAppend(buffer, sock);
    if (st != HXK_OK) {
      ++*errors;
      failed = st;
      break;
    }
    ++queued;
  }
  // The queue is full or the heap is exhausted, so the sender is woken now and not at the end of
  // the pass.
  if (failed == HXK_LIMIT_EXCEEDED || failed == HXK_NO_MEMORY) SendWorldWakeup();
  return queued;
}

// ---- export of one port ----

uint32_t Translate(IpfixSwitchData* sw, hxk_PortID port, bool* error) {
  uint32_t index = 0;
  if (sw->portCache == nullptr || hxk_PortsetPortIndex(port, &index) != HXK_OK || index >= sw->size) return port;
  PortCacheEntry& e = sw->portCache[index];
  // Entries are found by the port's index, so the stored port must match before its number is
  // used.
  if (e.port == port) return e.number;
  int zv = 0;
  if (hxk_PortIsZVPort(port, &zv) != HXK_OK || !zv) {
    *error = true;
    return 0;
  }
  // Until PortCacheLearn stores another number, the port is exported under its port ID.
  e.port = port;
  e.number = port;
  IPFIX_LOG(3, "PortCache entry for %u updated.\n", port);
  return port;
}

void SendFlows(IpfixPortData* pd, ozn_ListLink* lists) {
  IpfixSwitchData* sw = pd->sw;
  IpfixSampling* sampling = pd->sampling;
  const IpfixOznPortProp* prop = pd->prop;
  uint8_t buffer[kNodeBytes];
  uint32_t queued = 0, errors = 0, dropped = 0;
  uint64_t inErrors = 0, outErrors = 0;
  // The callback must be done with the message when it returns, since the same buffer takes the
  // next one; SendAppend makes the copy that lasts.
  DataMessageWriter writer(buffer + kStaging, prop->obsDomainID, [&](uint8_t*, uint32_t len, uint32_t n) {
    queued += PacketSend(sw, sampling, prop, buffer, len, n, &errors);
  });
  for (uint32_t t = 0; t < kFlowTypes; ++t) {
    ozn_ListLink* head = &lists[t];
    while (!ozn_ListEmpty(head)) {
      ozn_ListLink* l = head->next;
      ozn_ListUnlink(l);
      auto* r = ContainerOf<IpfixFlowRecord_>(l, offsetof(IpfixFlowRecord_, exportLink));
      if (!__atomic_load_n(&r->fd.exported, __ATOMIC_ACQUIRE)) {
        IpfixFlowData fd = r->fd;
        RecordContext ctx;
        ctx.samplingRate = prop->samplingRate;
        bool err = false;
        ctx.ingressInterface = fd.ingressKind == kKindTep ? fd.ingressPort : Translate(sw, fd.ingressPort, &err);
        if (err) ++inErrors;
        err = false;
        ctx.egressInterface = fd.egressKind == kKindTep || fd.egressPort == 0 ? fd.egressPort
                                                                                : Translate(sw, fd.egressPort, &err);
        if (err) ++outErrors;
        ctx.startMs = CyclesToEpochMs(fd.firstSeen);
        ctx.endMs = CyclesToEpochMs(fd.lastSeen);
        ctx.obsID = pd->obsID;
        ctx.obsLen = pd->obsLen;
        uint32_t rl = RecordLength(fd.flowType, pd->obsLen);
        EncodeRecord(fd, ctx, writer.Reserve(fd.flowType, rl));
        writer.Commit();
      }
      __atomic_store_n(&r->fd.exported, 1, __ATOMIC_RELEASE);
      // Below 2, only the reference that came with the list is left, so the record can go and
      // currentFlows falls by one.
      if (__atomic_load_n(&r->refs, __ATOMIC_ACQUIRE) < 2) {
        RecordDecRef(r);
        ++dropped;
      } else {
        // Still held (a flow-cache action): it goes on in both wheels.
        RecordIncRef(r);
        // The wheels need one reference each: one came with the list, the other was just added.
        ATAddRecordToArray(sampling->at, r);
      }
    }
  }
  // Has to come before the counters are filled in, as the last message still changes queued and
  // errors.
  writer.Finish();
  LocalStats st{};
  StatInc(st, IPFIX_STAT(inputiferrors), inErrors);
  StatInc(st, IPFIX_STAT(outputiferrors), outErrors);
  StatInc(st, IPFIX_STAT(pktsSent), queued);
  StatInc(st, IPFIX_STAT(pktsSenterrors), errors);
  StatsAdd(pd->stats, st);
  if (dropped) __atomic_sub_fetch(&pd->stats->currentFlows, dropped, __ATOMIC_RELAXED);
  if (queued) SendWorldWakeup();
}

// Takes one chunk of a wheel into the per-type lists.
HXK_ReturnStatus TakeChunk(IpfixPortData* pd, Wheel* from, Wheel* other, uint8_t reason, ozn_ListLink* lists) {
  ozn_ListLink chunk;
  ozn_ListInit(&chunk);
  HXK_ReturnStatus st = ATAgeRecords(from, &chunk);
  const size_t linkOffset =
      from->kind == kWheelIdle ? offsetof(IpfixFlowRecord_, idleLink) : offsetof(IpfixFlowRecord_, activeLink);
  hxk_RCUDomain rcu = OZN_RCUGetDomainHandle();
  while (!ozn_ListEmpty(&chunk)) {
    ozn_ListLink* l = chunk.next;
    ozn_ListUnlink(l);
    auto* r = ContainerOf<IpfixFlowRecord_>(l, linkOffset);
    hxk_RCUCookie cookie;
    hxk_RCUDomainEnter(rcu, &cookie);
    FlowTableRemove(pd->sw, r);
    hxk_RCUDomainExit(rcu, cookie);
    // Drops the other wheel's reference, so the record does not expire a second time there; the
    // reference of from travels on with it.
    ATRemoveRecord(other, r);
    r->fd.endReason = reason;
    if (r->fd.flowType >= kFlowTypes) {
      IPFIX_FAIL(HXK_BAD_PARAM, "Incorrect type of flow: %d\n", static_cast<int>(r->fd.flowType));
      RecordDecRef(r);
      continue;
    }
    ozn_ListAppend(&lists[r->fd.flowType], &r->exportLink);
  }
  return st;
}

// The caller holds the switch's table lock. HXK_LIMIT_EXCEEDED asks for another pass.
HXK_ReturnStatus ExportLocked(IpfixPortData* pd) {
  if (pd->prop == nullptr || pd->sw == nullptr || pd->sampling == nullptr) return HXK_NOT_FOUND;
  if (pd->prop->collectorCount == 0) return HXK_OK;
  if (pd->sampling->freeing.load()) return HXK_OK;
  ozn_ListLink lists[kFlowTypes];
  for (auto& l : lists) ozn_ListInit(&l);
  IpfixATStorage* at = pd->sampling->at;
  // The active wheel goes first: a record expired in both is taken out of the idle one here and
  // reports the active reason.
  TakeChunk(pd, &at->active, &at->idle, kEndActive, lists);
  HXK_ReturnStatus st = TakeChunk(pd, &at->idle, &at->active, kEndIdle, lists);
  SendFlows(pd, lists);
  return st;
}

bool HasExpired(IpfixPortData* pd) {
  return pd->sampling && pd->sampling->at && (!ATEmpty(&pd->sampling->at->idle) || !ATEmpty(&pd->sampling->at->active));
}

void SendTemplates(IpfixPortData* pd) {
  uint8_t buffer[kNodeBytes];
  uint32_t len = kMessageHeader + EncodeTemplateSet(pd->quillan != 0, pd->obsLen > 0, buffer + kStaging + kMessageHeader);
  uint32_t errors = 0;
  uint32_t queued = PacketSend(pd->sw, pd->sampling, pd->prop, buffer, len, 0, &errors);
  LocalStats st{};
  StatInc(st, IPFIX_STAT(pktsSent), queued);
  StatInc(st, IPFIX_STAT(pktsSenterrors), errors);
  StatsAdd(pd->stats, st);
  if (queued) SendWorldWakeup();
}

// ---- export world ----

void ExportWorldFunc(void* data) {
  auto* sw = static_cast<IpfixSwitchData*>(data);
  ExportWorld* w = sw->world;
  bool more = false;
  for (;;) {
    if (!more) {
      hxk_SpinlockLock(L(w->lock));
      HXK_ReturnStatus st = HXK_OK;
      // wakeups counts the calls and seen the ones answered, so a call made during an export pass
      // is not lost: the counts differ and the wait is skipped. Several such calls make one pass.
      while (w->seen == w->wakeups && st != HXK_DEATH_PENDING && !sw->freeing.load())
        st = hxk_WorldWait(reinterpret_cast<hxk_WorldEventID>(w), L(w->lock), HXK_TIMEOUT_INFINITE,
                           "ipfix export world has nothing to export");
      w->seen = w->wakeups;
      hxk_SpinlockUnlock(L(w->lock));
      if (st == HXK_DEATH_PENDING) break;
    }
    if (sw->freeing.load() || hxk_WorldIsDeathPending()) break;
    more = false;
    hxk_Portset* ps = nullptr;
    if (hxk_PortsetAcquireByName(sw->name, 0, &ps) != HXK_OK) break;
    HXK_ReturnStatus status = HXK_OK;
    hxk_SpinlockReadLock(L(sw->tableLock));
    uint32_t done = 0;
    // resume is kept while the lock is free, so whoever unlinks that port must move it first.
    ozn_ListLink* l = sw->resume != nullptr && sw->resume != &sw->ports ? sw->resume : sw->ports.next;
    for (; l != &sw->ports && done < kPortsPerRound; l = l->next) {
      auto* pd = ContainerOf<IpfixPortData>(l, offsetof(IpfixPortData, link));
      // Only ports with something to export count towards the round: 12 such ports are served as
      // 5, 5 and 2, with the locks released in between.
      if (pd->uplinkOnly || !HasExpired(pd)) continue;
      status = ExportLocked(pd);
      ++done;
      if (status == HXK_LIMIT_EXCEEDED) {
        more = true;
      } else if (status != HXK_OK) {
        break;
      }
    }
    sw->resume = l;
    if (l == &sw->ports) sw->resume = nullptr;
    else more = true;
    hxk_SpinlockReadUnlock(L(sw->tableLock));
    hxk_PortsetRelease(ps);
    if ((status != HXK_OK && status != HXK_LIMIT_EXCEEDED) || sw->freeing.load()) break;
  }
}

void ExportWorldCreateCB(void* data);

void ExportWorldRetryCB(void* data) {
  auto* sw = static_cast<IpfixSwitchData*>(data);
  // The use taken in ExportWorldInit stays held across retries until ExportWorldCreateCB drops it.
  if (hxk_HelperSubmitRequest(gHelper, ExportWorldCreateCB, sw, nullptr) != HXK_OK)
    hxk_TimerSchedule(gTimerQueue[2], ExportWorldRetryCB, sw, 10000, HXK_TIMER_TOLERANCE_DEFAULT, 0,
                      HXK_INVALID_LOCK_DOMAIN_ID, 0, &sw->world->retry);
}

void ExportWorldCreateCB(void* data) {
  auto* sw = static_cast<IpfixSwitchData*>(data);
  ExportWorld* w = sw->world;
  if (w != nullptr && w->id == 0 && !sw->freeing.load()) {
    hxk_WorldCreateProps wp{};
    hxk_NameInitialize(&wp.name, "oznt-ipfix_exporter");
    wp.moduleID = gModuleID;
    wp.startFunc = ExportWorldFunc;
    wp.data = sw;
    wp.heapID = gHeap;
    hxk_WorldID id = 0;
    HXK_ReturnStatus st = hxk_WorldCreate(&wp, &id);
    if (st == HXK_OK) {
      // Published with release order once the world exists; TimerCB and ExportWorldWakeup test it
      // with acquire.
      __atomic_store_n(&w->id, id, __ATOMIC_RELEASE);
      IPFIX_LOG(2, "Ipfix_export_world: %d created successfully!\n", static_cast<int>(id));
    } else {
      // Not fatal: id stays 0 and TimerCB exports inline instead.
      IPFIX_FAIL(st, "Fail to create Ipfix_export_world %s: %s\n", sw->name, IPFIX_STATUS(st));
    }
  }
  // Runs on every path, as the matching UseInc was taken before the request.
  UseDec();
}

void PortCacheLearn(IpfixSwitchData* sw, hxk_PortID port);

void PortStateChangeCB(hxk_Portset*, void* eventData, void* cbData) {
  auto* sw = static_cast<IpfixSwitchData*>(cbData);
  if (eventData == nullptr) return;
  uint32_t port, state;
  std::memcpy(&port, eventData, 4);
  std::memcpy(&state, static_cast<const uint8_t*>(eventData) + 12, 4);
  if (port == 0 || state != 1 || sw->portCache == nullptr) return;
  PortCacheLearn(sw, port);
}

// The number a distributed-switch port is exported as, from its port id.
void PortCacheLearn(IpfixSwitchData* sw, hxk_PortID port) {
  int zv = 0;
  uint32_t index = 0;
  if (hxk_PortIsZVPort(port, &zv) != HXK_OK || !zv || hxk_PortsetPortIndex(port, &index) != HXK_OK ||
      index >= sw->size)
    return;
  char text[HXK_GNS_PORT_ID_LEN] = {};
  uint32_t number = port;
  if (hxk_PortLookupGNSPortID(port, text, sizeof text) == HXK_OK) {
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    // The whole text must be a decimal number that fits 32 bits: "17" gives 17, while "17a" and an
    // empty text keep the port ID.
    if (text[0] != '\0' && end != nullptr && *end == '\0' && v <= 0xffffffffu) {
      number = static_cast<uint32_t>(v);
    } else {
      IPFIX_LOG(2, "ZVPort ID \"%s\" is not a number, use portID.\n", text);
    }
  }
  sw->portCache[index] = PortCacheEntry{port, number};
}

}  // namespace

HXK_ReturnStatus SendWorldInit() {
  ozn_ListInit(&gSend.queue);
  gSend.count = 0;
  gSend.exit = false;
  HXK_ReturnStatus st = LockCreate("oznt-ipfix_sndwld", kRank, false, &gSend.lock);
  if (st != HXK_OK) {
    IPFIX_FAIL(st, "Fail to init oznt-ipfix_sndwld with status %s\n", IPFIX_STATUS(st));
    gSend.lock = OZN_INVALID_LOCK;
    return st;
  }
  hxk_WorldCreateProps wp{};
  hxk_NameInitialize(&wp.name, "oznt-ipfix_sender");
  wp.moduleID = gModuleID;
  wp.startFunc = SendWorldFunc;
  wp.heapID = gHeap;
  if ((st = hxk_WorldCreate(&wp, &gSend.id)) != HXK_OK) {
    // With the lock invalid and id 0, SendWorldDestroy and SendWorldWakeup do nothing.
    ozn_SpinlockDestroy(&gSend.lock);
    gSend.lock = OZN_INVALID_LOCK;
    gSend.id = 0;
  }
  return st;
}

void SendWorldDestroy() {
  if (gSend.lock == OZN_INVALID_LOCK) return;
  // Read first, because the world clears id as it ends.
  hxk_WorldID id = gSend.id;
  hxk_SpinlockLock(L(gSend.lock));
  gSend.exit = true;
  hxk_SpinlockUnlock(L(gSend.lock));
  hxk_WorldWakeup(SendEvent());
  // The world uses the lock until it ends and still sends what is queued, so the lock is destroyed
  // only after its death.
  if (id) hxk_WorldWaitForDeath(id);
  ozn_SpinlockDestroy(&gSend.lock);
  gSend.lock = OZN_INVALID_LOCK;
}

void SendWorldWakeup() {
  if (gSend.id == 0) return;
  // Passing through the lock waits out a sender that found the queue empty but is not yet asleep,
  // so the wakeup reaches it.
  hxk_SpinlockLock(L(gSend.lock));
  hxk_SpinlockUnlock(L(gSend.lock));
  hxk_WorldWakeup(SendEvent());
}

HXK_ReturnStatus SocketInit(IpfixSwitchData* sw) {
  sw->v4 = SocketMake(HXK_AF_INET, HXK_SOCK_RAW);
  if (sw->v4 == nullptr) return HXK_FAILURE;
  int one = 1;
  // PacketSend writes the IP header itself, with the source address from the port property.
  HXK_ReturnStatus st = hxk_SocketSetSockOpt(sw->v4->sock, HXK_IPPROTO_IP, HXK_IP_HDRINCL, &one, sizeof one);
  if (st != HXK_OK) {
    SocketClose(sw->v4);
    sw->v4 = nullptr;
    return st;
  }
  sw->v6 = SocketMake(HXK_AF_INET6, HXK_SOCK_DGRAM);
  // IPv6 is optional: with a null v6, PacketSend counts an error for each IPv6 collector that has
  // a port.
  if (sw->v6 == nullptr) IPFIX_LOG(0, "Unable to create an IPv6 socket, continuing\n");
  return HXK_OK;
}

void SocketDestroy(IpfixSwitchData* sw) {
  SocketMarkClosing(sw->v4);
  SocketMarkClosing(sw->v6);
  sw->v4 = sw->v6 = nullptr;
}

HXK_ReturnStatus ExportWorldInit(IpfixSwitchData* sw) {
  auto* w = static_cast<ExportWorld*>(Alloc(sizeof(ExportWorld)));
  if (w == nullptr) return HXK_NO_MEMORY;
  HXK_ReturnStatus st = LockCreate("oznt-ipfix_exporter", kRank, false, &w->lock);
  if (st != HXK_OK) {
    Free(w);
    return st;
  }
  // world and freeing must be set before the request, as the creation callback reads both.
  sw->world = w;
  sw->freeing.store(0);
  UseInc();
  if (hxk_HelperSubmitRequest(gHelper, ExportWorldCreateCB, sw, nullptr) != HXK_OK)
    hxk_TimerSchedule(gTimerQueue[2], ExportWorldRetryCB, sw, 10000, HXK_TIMER_TOLERANCE_DEFAULT, 0,
                      HXK_INVALID_LOCK_DOMAIN_ID, 0, &w->retry);
  return HXK_OK;
}

void ExportWorldWakeup(IpfixSwitchData* sw) {
  ExportWorld* w = sw->world;
  if (w == nullptr || __atomic_load_n(&w->id, __ATOMIC_ACQUIRE) == 0) return;
  hxk_SpinlockLock(L(w->lock));
  ++w->wakeups;
  hxk_SpinlockUnlock(L(w->lock));
  hxk_WorldWakeup(reinterpret_cast<hxk_WorldEventID>(w));
}

void ExportWorldDestroy(IpfixSwitchData* sw) {
  ExportWorld* w = sw->world;
  if (w == nullptr) return;
  // A pending retry refers to the ExportWorld that is freed below.
  if (w->retry) hxk_TimerCancel(w->retry, 1);
  // A creation still on the helper sees the flag and makes nothing.
  hxk_WorldID id = __atomic_load_n(&w->id, __ATOMIC_ACQUIRE);
  if (id) {
    hxk_WorldDestroy(id);
    HXK_ReturnStatus st;
    // An interrupted wait is repeated, as the export world may use w until it is dead.
    do {
      st = hxk_WorldWaitForDeath(id);
    } while (st == HXK_DEATH_PENDING || st == HXK_WAIT_INTERRUPTED);
  }
  ozn_SpinlockDestroy(&w->lock);
  Free(w);
  sw->world = nullptr;
}

HXK_ReturnStatus ExportOnePortPartial(IpfixPortData* pd) {
  if (pd->sw == nullptr) return HXK_NOT_FOUND;
  hxk_SpinlockReadLock(L(pd->sw->tableLock));
  HXK_ReturnStatus st = ExportLocked(pd);
  hxk_SpinlockReadUnlock(L(pd->sw->tableLock));
  return st;
}

void TimerCB(void* data) {
  auto* pd = static_cast<IpfixPortData*>(data);
  IpfixSampling* s = pd->sampling;
  if (s == nullptr || s->freeing.load() || pd->sw == nullptr) return;
  bool expired = ATRefresh(s->at);
  IpfixSwitchData* sw = pd->sw;
  bool world = sw->world != nullptr && __atomic_load_n(&sw->world->id, __ATOMIC_ACQUIRE) != 0;
  if (expired && world) ExportWorldWakeup(sw);
  // ticks rises on each tick that gets here, with or without collectors, and the test uses its old
  // value, so a count of 0 sends templates too.
  if (s->ticks++ % kTemplatePeriod == 0 && pd->prop->collectorCount > 0) {
    hxk_SpinlockReadLock(L(sw->tableLock));
    SendTemplates(pd);
    hxk_SpinlockReadUnlock(L(sw->tableLock));
  }
  // With no world the timer exports here; what is left at the time limit stays expired for the
  // next tick.
  if (!world && HasExpired(pd)) {
    hxk_Portset* ps = nullptr;
    if (hxk_PortsetAcquireByName(sw->name, 0, &ps) != HXK_OK) return;
    uint64_t start = hxk_GetTimerCycles();
    // At 2000000000 cycles a second this is 800000 * 2000000000 / 1000000 = 1600000000 cycles;
    // multiplying first keeps the precision and still fits 64 bits.
    uint64_t limit = kInlineExportUs * hxk_TimerCyclesPerSecond() / 1000000;
    while (ExportOnePortPartial(pd) == HXK_LIMIT_EXCEEDED && hxk_GetTimerCycles() - start < limit) {
    }
    hxk_PortsetRelease(ps);
  }
}

HXK_ReturnStatus PortCacheInit(IpfixSwitchData* sw, hxk_Portset* ps) {
  sw->portCache = static_cast<PortCacheEntry*>(Alloc(sizeof(PortCacheEntry) * (sw->size ? sw->size : 1)));
  if (sw->portCache == nullptr) return HXK_NO_MEMORY;
  // Subscribing comes before the walk below, so a port that connects in between is not missed. A
  // failed subscription is only logged, and the walk still runs.
  HXK_ReturnStatus st = hxk_NetEventPortsetEventSubscribe(ps, kPortStateEvent, PortStateChangeCB, sw, &sw->portCacheSub);
  if (st != HXK_OK) {
    IPFIX_FAIL(st, "Subscribe %s on %s error: %s\n", kPortStateEvent, sw->name, IPFIX_STATUS(st));
    sw->portCacheSub = nullptr;
  }
  // Ports connected before the switch's first IPFIX port told their state
  // to no one: they are learnt now.
  hxk_PortsetForAllPorts(
      ps,
      [](hxk_Portset*, hxk_PortID port, void* data) {
        PortCacheLearn(static_cast<IpfixSwitchData*>(data), port);
        return HXK_ReturnStatus(HXK_OK);
      },
      sw);
  return HXK_OK;
}

void PortCacheDestroy(IpfixSwitchData* sw) {
  // Unsubscribed first, because the callback writes to the cache.
  if (sw->portCacheSub) hxk_NetEventPortsetEventUnsubscribe(sw->portCacheSub);
  sw->portCacheSub = nullptr;
  Free(sw->portCache);
  sw->portCache = nullptr;
}

}  // namespace ozn::ipfix
