// Uplink ports: a NIC's receive queues polled by the lcores that own them,
// its transmit queues (one per lcore at most) behind software rings, and a
// cross-core ring through which lcores without a queue of the uplink hand
// their packets to the owner of the drain queue.
#include <algorithm>

#include "hxk/clock.h"
#include "hxk/uplink.h"
#include "quillan_int.h"

namespace ozn::quillan {

namespace {

// All ones lies outside the lcore range, so Ctx and InSwitch both reject it without a separate
// test.
constexpr uint32_t kNoCore = 0xFFFFFFFFu;
// Lies above kMaxTxq, so a plain comparison with nrQueues also rejects an lcore that has no queue.
// Being one byte wide, it can be filled in with memset.
constexpr uint8_t kNoQueue = 0xFF;
// Ownership is kept as one bit per queue in a uint64_t, so this cannot grow past 64.
constexpr uint32_t kMaxRxq = 64;
constexpr uint32_t kMaxTxq = 8;
// Must stay a power of two: slots are found by masking free-running 32-bit counters with kSwRing -
// 1, which also keeps them right when the counters wrap.
constexpr uint32_t kSwRing = 4096;
constexpr uint32_t kXcoreRing = 2048;

uint64_t NowUs() { return hxk_TimerMonotonicCounter() * 1000000ull / hxk_GetMonotonicCounterFrequency(); }

// Ownership of one receive queue. cur is the lcore polling it now and pending the one it should
// end up on; they are equal when no move is outstanding.
struct Rxq {
  uint32_t cur;
  uint32_t pending;
  uint64_t handle;
};

// lcoreQueues and rxq[].cur hold the same ownership seen from two sides, by lcore and by queue, so
// a change to one has to be matched in the other.
struct UplinkReader {
  QuillanPort* port;
  void* handle;
  QuillanUplinkBurstFn rxBurst;
  uint32_t nrQueues;
  uint32_t portID;
  uint16_t attachValue;
  uint64_t lcoreQueues[QUILLAN_MAX_FASTPATHS];  // per lcore, bit q for receive queue q
  QuillanUplinkRxfApplyFn rxfApply;
  QuillanUplinkRxfRemoveFn rxfRemove;
  const QuillanUplinkDpOps* dp;
  const QuillanUplinkQueueOps* q;
  uint32_t attachValue2;
  uint32_t portIdx;
  Rxq rxq[kMaxRxq];
};

// One transmit queue with its software ring. head and tail run freely and are masked on access;
// count is always tail - head and is what tells a full ring from an empty one.
struct Txq {
  MbufPtr* ring;
  uint32_t count;
  // The ring's count and head as the last Check left them, used to find packets that have not
  // moved since.
  uint32_t snapCount;
  uint32_t snapHead;
  uint32_t tail;
  uint32_t head;
  uint32_t queueIndex;
  // Driver's handle for the queue, zero until rte_port_uplink_writer_set_qid fills it in.
  uint64_t handle;
  uint64_t stat0, stat1;
  uint32_t cur;
  uint32_t pending;
  uint64_t lastDropUs;
};

struct UplinkWriter {
  QuillanUplinkCapData caps;
  struct rte_ring* xcore;
  uint32_t portIdx;
  // Index of the queue whose owner empties xcore. It starts at 0 and moves to another queue when
  // TxMigrateCommit releases the current one and another lcore has a queue.
  uint32_t drainQueue;
  void* handle;
  QuillanUplinkBurstFn txBurst;
  // Transmit queue owned by each lcore, or kNoQueue; the reverse of txq[].cur.
  uint8_t lcoreQueue[QUILLAN_MAX_FASTPATHS];
  QuillanPort* port;
  hxk_Uplink uplink;
  const QuillanUplinkDpOps* dp;
  const QuillanUplinkQueueOps* q;
  QuillanLinkStatus link;
  uint32_t nrQueues;
  uint32_t switchID;
  uint64_t statusTime;
  // Hint from the producers to the drain: 0 nothing announced, 1 packets waiting, 2 the ring is
  // filling up and should not wait for the parity turn.
  uint32_t xcoreState;
  // Set once a drain has found the ring empty with nothing announced; from then on Drain returns
  // without touching the ring until xcoreState changes.
  uint32_t xcoreIdle;
  Txq txq[kMaxTxq];
};

inline UplinkReader* R(void* p) { return static_cast<UplinkReader*>(p); }
inline UplinkWriter* W(void* p) { return static_cast<UplinkWriter*>(p); }
static_assert(offsetof(UplinkWriter, caps) == 0, "the offload assists read the capabilities at the writer's start");

QuillanFastpath* Ctx(QuillanSwitch* sw, uint32_t lcore) {
  return lcore < QUILLAN_MAX_FASTPATHS ? sw->fastpaths[lcore] : nullptr;
}
bool InSwitch(QuillanSwitch* sw, uint32_t lcore) {
  // The range test has to come first, as it guards both the shift and the array index.
  return lcore < QUILLAN_MAX_FASTPATHS && (sw->fastpathMask & (1ull << lcore)) && sw->fastpaths[lcore] != nullptr;
}
void FreeRun(MbufPtr* pkts, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) hxk_QuillanMbufFree(pkts[i], 0);
}
void DrainXcore(UplinkWriter* w) {
  void* objs[64];
  uint32_t n;
  while ((n = rte_ring_dequeue_burst(w->xcore, objs, 64, nullptr)) > 0)
    FreeRun(reinterpret_cast<MbufPtr*>(objs), n);
}
// Frees what a software ring holds, from head to tail.
void PurgeRing(Txq& t) {
  while (t.count > 0) {
    uint32_t h = t.head & (kSwRing - 1);
    // Stops at the end of the array, so a wrapped ring takes two passes.
    uint32_t run = std::min(t.count, kSwRing - h);
    FreeRun(&t.ring[h], run);
    t.head += run;
    t.count -= run;
  }
}

// ---- reader ----

void* RxCreate(void* params, uint32_t, int32_t) {
  auto* cp = static_cast<QuillanPortCreateParams*>(params);
  auto* a = static_cast<QuillanUplinkAttach*>(cp->attachInfo);
  auto* r = static_cast<UplinkReader*>(Quillan_HeapAlign(sizeof(UplinkReader), 64));
  if (r == nullptr) return nullptr;
  // Leaves the filter callbacks null, which makes the port report filters as unsupported until
  // rte_port_uplink_set_rxf_ops is called.
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  r->port = cp->port;
  r->handle = a->handle;
  r->dp = a->dp;
  r->q = a->queues;
  r->rxBurst = a->dp->rxBurst;
  r->nrQueues = std::min<uint32_t>(a->rxQueues, kMaxRxq);
  r->portID = a->portID;
  r->attachValue = a->value1;
  r->attachValue2 = a->value2;
  r->portIdx = cp->port->index;
  // Zero would mean lcore 0, so the cleared memory is not enough to mark the queues as unowned.
  for (auto& q : r->rxq) q.cur = q.pending = kNoCore;
  if (cp->attachOut != nullptr) {
    // Reports the count after clamping to kMaxRxq. The caller's handle list must carry this same
    // number or the set_qid call refuses it.
    uint16_t n = static_cast<uint16_t>(r->nrQueues);
    std::memcpy(static_cast<uint8_t*>(cp->attachOut) + 14, &n, 2);
  }
  return r;
}

int RxFree(void* p) {
  Quillan_HeapFree(p);
  return 0;
}

// Polls the calling lcore's queues from the lowest number up, appending to pkts until max is
// reached. With max 64 and a burst size of 32, two full queues fill the call and a third is not
// polled in it.
uint32_t RxBurst(void* p, MbufPtr* pkts, uint32_t max, QuillanFastpath* fp, uint8_t* more) {
  UplinkReader* r = R(p);
  *more = 0;
  uint64_t mask = r->lcoreQueues[fp->lcore];
  uint32_t total = 0;
  for (; mask && total < max; mask &= mask - 1) {
    uint32_t q = static_cast<uint32_t>(__builtin_ctzll(mask));
    uint32_t room = std::min(max - total, fp->burstSize);
    uint32_t got = 0;
    // A queue whose poll fails adds nothing, and the loop goes on to the next one.
    if (r->rxBurst(r->handle, fp->lcore, q, pkts + total, room, &got) != HXK_OK) continue;
    // The clamp keeps total within max even if the driver reports more than it was given room for.
    total += std::min(got, room);
  }
  for (uint32_t i = 0; i < total; ++i) pkts[i]->srcPortID = r->portID;
  return total;
}

// Requests that queue q be polled by target, or by nobody for kNoCore. An unowned queue is bound
// at once; an owned one is just marked, and the switch happens in RxMigrateCommit for the current
// owner, so a queue does not change hands in the middle of that lcore's poll.
bool RxMigrateSet(void* p, QuillanFastpath* fp, uint32_t q, uint32_t target) {
  UplinkReader* r = R(p);
  QuillanSwitch* sw = r->port->sw;
  if (q >= r->nrQueues) return false;
  Rxq& x = r->rxq[q];
  if (x.pending == target) return true;
  if (target != kNoCore && !InSwitch(sw, target)) return false;
  // Asking for the present owner cancels a move that was still outstanding.
  if (x.cur == target) {
    x.pending = target;
    return true;
  }
  uint32_t idx = r->portIdx;
  if (x.cur == kNoCore) {
    // target is a real lcore here: kNoCore would have matched cur above, and other values passed
    // InSwitch.
    QuillanFastpath* t = Ctx(sw, target);
    x.cur = x.pending = target;
    r->lcoreQueues[target] |= 1ull << q;
    Quillan_SetPortBit(t->inMask, &t->numInPorts, idx);
    return true;
  }
  x.pending = target;
  QuillanFastpath* c = Ctx(sw, x.cur);
  if (c == nullptr) return false;
  // Tells the owner which port has a migration waiting; the pending flag below uses 1 for readers
  // and 2 for writers.
  c->readerMigMask[idx / 64] |= 1ull << (idx % 64);
  Quillan_FastpathSetMigratePending(sw, x.cur, 1);
  (void)fp;
  return true;
}

// Carries out the moves requested for queues of fp's lcore. Example: lcore 2 owns queues 0 and 3
// (mask 1001 binary) and queue 3 is pending for lcore 5. Lcore 2 is left with 0001, lcore 5 gains
// bit 3, and lcore 2 keeps its port bit because queue 0 remains.
void RxMigrateCommit(void* p, QuillanFastpath* fp) {
  UplinkReader* r = R(p);
  QuillanSwitch* sw = r->port->sw;
  uint32_t C = fp->lcore, idx = r->portIdx;
  // Walks a copy of the mask, since the body clears bits in the original.
  for (uint64_t m = r->lcoreQueues[C]; m; m &= m - 1) {
    uint32_t q = static_cast<uint32_t>(__builtin_ctzll(m));
    Rxq& x = r->rxq[q];
    if (x.pending == x.cur) continue;
    if (x.pending == kNoCore) {
      r->lcoreQueues[x.cur] &= ~(1ull << q);
      x.cur = kNoCore;
    } else if (InSwitch(sw, x.pending)) {
      r->lcoreQueues[x.cur] &= ~(1ull << q);
      r->lcoreQueues[x.pending] |= 1ull << q;
      x.cur = x.pending;
      QuillanFastpath* t = Ctx(sw, x.cur);
      Quillan_SetPortBit(t->inMask, &t->numInPorts, idx);
    } else {
      // The target has left the switch since the request, so the move is dropped and the queue
      // stays where it is.
      x.pending = x.cur;
    }
  }
  if (r->lcoreQueues[C] == 0) Quillan_ClearPortBit(fp->inMask, &fp->numInPorts, idx);
}

void RxQlm(void* p, rte_port_qlm* out) {
  UplinkReader* r = R(p);
  out->n = r->nrQueues;
  for (uint32_t q = 0; q < r->nrQueues; ++q) out->lcore[q] = r->rxq[q].cur;
}
uint32_t RxLcore(void* p, uint32_t q) { return q < R(p)->nrQueues ? R(p)->rxq[q].cur : kNoCore; }

// Forgets all ownership but keeps the driver handles. The fast paths' inMask bits are not touched
// here; Quillan_RemoveUplinkFromFastpaths clears those.
void RxReset(void* p) {
  UplinkReader* r = R(p);
  std::memset(r->lcoreQueues, 0, sizeof r->lcoreQueues);
  for (auto& q : r->rxq) q.cur = q.pending = kNoCore;
}

// The reader keeps no counters, so the result is all zeros.
int RxStats(void*, rte_port_stats* out, int) {
  *out = rte_port_stats{};
  return 0;
}

// ---- writer ----

// Hands one contiguous run (at most one burst) to the driver.
uint32_t SendRun(UplinkWriter* w, Txq& t, QuillanFastpath* fp) {
  if (t.count == 0) return 0;
  uint32_t h = t.head & (kSwRing - 1);
  // The driver needs a contiguous array, so a run also ends at the ring's last slot. With head at
  // slot 4090, 20 packets held and a burst size of 32, this call offers 6 and a later one the
  // other 14.
  uint32_t run = std::min({t.count, kSwRing - h, fp->burstSize});
  uint32_t sent = 0;
  // On failure nothing counts as sent and the packets stay in the ring for another try.
  if (w->txBurst(w->handle, fp->lcore, t.queueIndex, &t.ring[h], run, &sent) != HXK_OK) sent = 0;
  // Keeps count from wrapping below zero should the driver report more than it was offered.
  sent = std::min(sent, run);
  t.head += sent;
  t.count -= sent;
  return sent;
}

// Takes over all n packets: those that fit are copied into the ring, in two pieces if they cross
// its end, and the rest are freed and counted as drops.
void Store(UplinkWriter* w, Txq& t, MbufPtr* pkts, uint32_t n, QuillanFastpath* fp) {
  uint32_t room = kSwRing - t.count;
  uint32_t take = std::min(n, room);
  uint32_t at = t.tail & (kSwRing - 1);
  uint32_t first = std::min(take, kSwRing - at);
  std::memcpy(&t.ring[at], pkts, first * sizeof(MbufPtr));
  if (take > first) std::memcpy(&t.ring[0], pkts + first, (take - first) * sizeof(MbufPtr));
  t.tail += take;
  t.count += take;
  if (take < n) {
    for (uint32_t i = take; i < n; ++i) hxk_QuillanMbufFree(pkts[i], fp->lcore);
    fp->stats[w->portIdx].txDrops += n - take;
  }
}

// Moves packets from the cross-core ring into the drain queue's software ring. Outside a flush it
// waits for parity 1 unless the producers flagged the ring as filling up.
void Drain(UplinkWriter* w, Txq& t, QuillanFastpath* fp, bool fromFlush) {
  if (w->xcoreState == 0 && w->xcoreIdle == 1) return;
  if (!fromFlush && fp->parity != 1 && w->xcoreState != 2) return;
  uint32_t avail = rte_ring_count(w->xcore);
  if (avail == 0) {
    // It takes two empty looks to go idle. The first clears the state, the second sets xcoreIdle.
    // A producer enqueues before it writes xcoreState, so packets that arrive just as the state is
    // being cleared are still found by the second look.
    if (w->xcoreState != 0 || w->xcoreIdle != 0) w->xcoreState = w->xcoreIdle = 0;
    else w->xcoreIdle = 1;
    return;
  }
  // Takes no more than the software ring can hold; nothing is dropped here, the remainder waits in
  // the cross-core ring.
  uint32_t take = std::min(avail, kSwRing - t.count);
  uint32_t at = t.tail & (kSwRing - 1);
  uint32_t first = std::min(take, kSwRing - at);
  // A bulk dequeue is all or nothing, so the wrapped part is fetched after the first part
  // succeeded; otherwise a hole would be left in the ring.
  uint32_t got = rte_ring_dequeue_bulk(w->xcore, reinterpret_cast<void**>(&t.ring[at]), first, nullptr);
  if (got == first && take > first)
    got += rte_ring_dequeue_bulk(w->xcore, reinterpret_cast<void**>(&t.ring[0]), take - first, nullptr);
  t.tail += got;
  t.count += got;
  // If packets were left behind, the state stays set so that the next drain comes back for them.
  if (got == avail) w->xcoreState = w->xcoreIdle = 0;
}

// Null for an lcore without a transmit queue, as kNoQueue fails the comparison.
Txq* OwnQueue(UplinkWriter* w, QuillanFastpath* fp) {
  uint8_t q = w->lcoreQueue[fp->lcore];
  return q < w->nrQueues ? &w->txq[q] : nullptr;
}

// Path for lcores that own no queue here. Packets the ring has no room for are freed and counted,
// so the caller keeps none of them whatever the return value.
uint32_t TxQueue(void* p, MbufPtr* pkts, uint32_t n, QuillanFastpath* fp) {
  UplinkWriter* w = W(p);
  uint32_t free = 0;
  uint32_t done = rte_ring_enqueue_burst(w->xcore, reinterpret_cast<void**>(pkts), n, &free);
  if (done < n) {
    for (uint32_t i = done; i < n; ++i) hxk_QuillanMbufFree(pkts[i], fp->lcore);
    fp->stats[w->portIdx].txDrops += n - done;
  }
  if (done > 0) {
    // a ring filling up wants the drain on the owner's very next iteration
    uint32_t s = free < kXcoreRing / 4 ? 2u : 1u;
    // Written only on a change, which spares the other lcores a needless invalidation of the
    // shared cache line.
    if (w->xcoreState != s) w->xcoreState = s;
  }
  return done;
}

// Queues the packets and sends at most one run. The return value is what the driver took in this
// call, which may include older packets; it does not say how many of pkts were accepted.
uint32_t TxBulk(void* p, MbufPtr* pkts, uint32_t n, QuillanFastpath* fp) {
  UplinkWriter* w = W(p);
  Txq* t = OwnQueue(w, fp);
  if (t == nullptr) return TxQueue(p, pkts, n, fp);
  // Runs before Store so that packets from other lcores get ring space ahead of the new ones.
  if (t->queueIndex == w->drainQueue) Drain(w, *t, fp, false);
  Store(w, *t, pkts, n, fp);
  // With parity 0 a partial burst is held back to be filled. For a burst size of 32, 10 waiting
  // packets stay put at parity 0 and go out at parity 1.
  if (t->count < fp->burstSize && fp->parity == 0) return 0;
  return SendRun(w, *t, fp);
}

uint32_t Tx(void* p, MbufPtr pkt, QuillanFastpath* fp) { return TxBulk(p, &pkt, 1, fp); }

uint32_t Flush(void* p, QuillanFastpath* fp) {
  UplinkWriter* w = W(p);
  Txq* t = OwnQueue(w, fp);
  if (t == nullptr) return 0;
  if (t->queueIndex == w->drainQueue) Drain(w, *t, fp, true);
  uint32_t total = 0;
  // The budget is tested between runs, so the total can pass it by less than one burst.
  while (t->count > 0 && total < fp->flushBudget) {
    uint32_t want = std::min(t->count, fp->burstSize);
    uint32_t sent = SendRun(w, *t, fp);
    total += sent;
    // A short send ends the flush, whether the driver took fewer packets or the run was cut at the
    // ring's end; the rest stays queued for a later call.
    if (sent < want) break;
  }
  return total;
}

// Packets that sat in the software ring across two checks are dropped and
// the queue is flagged as hung.
void Check(void* p, QuillanFastpath* fp) {
  UplinkWriter* w = W(p);
  Txq* tp = OwnQueue(w, fp);
  if (tp == nullptr) return;
  Txq& t = *tp;
  uint32_t stale = 0;
  if (t.snapCount != 0) {
    if (t.head >= t.snapHead) {
      // Example: the snapshot had head 100 and count 50, and head is now 120. It moved 20 of the
      // 50, so 30 are stale.
      if (t.head - t.snapHead < t.snapCount) stale = t.snapHead + t.snapCount - t.head;
    } else {
      uint32_t end = t.snapHead + t.snapCount;
      // head has wrapped past 2^32 since the snapshot. If end did not wrap as well, all the old
      // packets are gone. Example: snapHead 0xFFFFFFF0 and count 32 give end 16; with head at 4,
      // 12 are stale.
      if (!(t.head >= end || t.snapHead <= end)) stale = end - t.head;
    }
  }
  stale = std::min(stale, t.count);
  if (stale > 0) {
    for (uint32_t left = stale; left > 0;) {
      uint32_t h = t.head & (kSwRing - 1);
      uint32_t run = std::min(left, kSwRing - h);
      for (uint32_t i = 0; i < run; ++i) hxk_QuillanMbufFree(t.ring[h + i], fp->lcore);
      t.head += run;
      left -= run;
    }
    t.count -= stale;
    fp->stats[w->portIdx].txDrops += stale;
    w->port->txHangFlags.fetch_or(1u << t.queueIndex);
    t.lastDropUs = NowUs();
  }
  // Taken after the drop, so the next check judges just what is in the ring now.
  t.snapHead = t.head;
  t.snapCount = t.count;
}

// Binds an unowned queue at once or requests the release of an owned one. Unlike receive queues, a
// transmit queue cannot go straight from one lcore to another: it has to be released and committed
// first, then bound.
bool TxMigrateSet(void* p, QuillanFastpath* fp, uint32_t q, uint32_t target) {
  UplinkWriter* w = W(p);
  QuillanSwitch* sw = w->port->sw;
  if (q >= w->nrQueues) return false;
  Txq& t = w->txq[q];
  if (t.pending == target) return true;
  if (target != kNoCore && !InSwitch(sw, target)) return false;
  if (t.cur == target) {
    t.pending = target;
    return true;
  }
  uint32_t idx = w->portIdx;
  if (t.cur == kNoCore) {
    // Keeps the limit of one transmit queue per lcore that lcoreQueue can express.
    if (w->lcoreQueue[target] != kNoQueue) return false;
    QuillanFastpath* c = Ctx(sw, target);
    t.cur = t.pending = target;
    w->lcoreQueue[target] = static_cast<uint8_t>(q);
    Quillan_SetPortBit(c->outMask, &c->numOutPorts, idx);
    return true;
  }
  if (target != kNoCore) return false;
  t.pending = kNoCore;
  QuillanFastpath* c = Ctx(sw, t.cur);
  if (c == nullptr) return false;
  c->writerMigMask[idx / 64] |= 1ull << (idx % 64);
  Quillan_FastpathSetMigratePending(sw, t.cur, 2);
  if (fp != nullptr) Quillan_ClearPortBit(fp->outMask, &fp->numOutPorts, idx);
  return true;
}

// Completes a release requested by TxMigrateSet: finds a new home for the packets still held, then
// frees the queue for another lcore.
void TxMigrateCommit(void* p, QuillanFastpath* fp) {
  UplinkWriter* w = W(p);
  QuillanSwitch* sw = w->port->sw;
  uint32_t C = fp->lcore;
  uint8_t q = w->lcoreQueue[C];
  if (q >= w->nrQueues) return;
  Txq& t = w->txq[q];
  if (t.pending != kNoCore) return;
  bool keep = true;
  if (q == w->drainQueue) {
    uint64_t others = sw->fastpathMask & ~(1ull << C);
    uint32_t next = kNoQueue;
    // Picks the queue of the lowest other lcore that has one. Example: lcores 1, 2 and 3 own
    // queues 0, 1 and 2, and queue 0 drains; when lcore 1 lets go, queue 1 takes over.
    for (uint64_t m = others; m && next == kNoQueue; m &= m - 1) {
      uint8_t oq = w->lcoreQueue[__builtin_ctzll(m)];
      if (oq < w->nrQueues && oq != q) next = oq;
    }
    if (next != kNoQueue) {
      w->drainQueue = next;
    } else {
      // No other lcore is left to send for this uplink, so the packets are freed instead of handed
      // over.
      PurgeRing(t);
      t.head = t.tail;
      keep = false;
    }
  }
  if (keep) {
    // what this queue still held goes to the new drain queue's owner
    while (t.count > 0) {
      uint32_t h = t.head & (kSwRing - 1);
      uint32_t run = std::min(t.count, kSwRing - h);
      uint32_t free = 0;
      uint32_t done = rte_ring_enqueue_burst(w->xcore, reinterpret_cast<void**>(&t.ring[h]), run, &free);
      for (uint32_t i = done; i < run; ++i) hxk_QuillanMbufFree(t.ring[h + i], C);
      // Set after the enqueue so that an idle drain starts looking at the ring again.
      w->xcoreState = free < kXcoreRing / 4 ? 2u : 1u;
      t.head += run;
      t.count -= run;
    }
    t.head = t.tail;
  }
  w->lcoreQueue[C] = kNoQueue;
  t.cur = t.pending = kNoCore;
}

void TxQlm(void* p, rte_port_qlm* out) {
  UplinkWriter* w = W(p);
  out->n = w->nrQueues;
  for (uint32_t q = 0; q < w->nrQueues; ++q) out->lcore[q] = w->txq[q].cur;
}
uint32_t TxLcore(void* p, uint32_t q) { return q < W(p)->nrQueues ? W(p)->txq[q].cur : kNoCore; }

// The counters are plain integers, so no lcore may be using the port while this runs. Driver
// handles and drainQueue are kept.
void TxReset(void* p) {
  UplinkWriter* w = W(p);
  std::memset(w->lcoreQueue, kNoQueue, sizeof w->lcoreQueue);
  for (uint32_t i = 0; i < w->nrQueues; ++i) {
    Txq& t = w->txq[i];
    // Must precede the zeroing below, which would otherwise lose track of the packets and leak
    // them.
    PurgeRing(t);
    t.cur = t.pending = kNoCore;
    t.count = t.snapCount = t.snapHead = t.tail = t.head = 0;
  }
  DrainXcore(w);
  w->xcoreState = w->xcoreIdle = 0;
  w->statusTime = 0;
}

int TxStats(void* p, rte_port_stats* out, int clear) {
  UplinkWriter* w = W(p);
  *out = rte_port_stats{};
  for (uint32_t i = 0; i < w->nrQueues; ++i) {
    out->c[0] += w->txq[i].stat0;
    out->c[1] += w->txq[i].stat1;
    if (clear) w->txq[i].stat0 = w->txq[i].stat1 = 0;
  }
  return 0;
}

// Also cleans up after a TxCreate that failed halfway: the writer was zeroed at allocation, so
// whatever was not yet acquired is null and skipped.
int TxFree(void* p) {
  UplinkWriter* w = W(p);
  for (uint32_t i = 0; i < w->nrQueues; ++i) {
    if (w->txq[i].ring == nullptr) continue;
    PurgeRing(w->txq[i]);
    Quillan_HeapFree(w->txq[i].ring);
  }
  if (w->xcore != nullptr) {
    DrainXcore(w);
    Quillan_DestroyBufring(w->xcore);
  }
  if (w->uplink != nullptr) hxk_UplinkRelease(w->uplink);
  Quillan_HeapFree(w);
  return 0;
}

void* TxCreate(void* params, uint32_t swID, int32_t) {
  auto* cp = static_cast<QuillanPortCreateParams*>(params);
  auto* a = static_cast<QuillanUplinkAttach*>(cp->attachInfo);
  auto* w = static_cast<UplinkWriter*>(Quillan_HeapAlign(sizeof(UplinkWriter), 64));
  if (w == nullptr) return nullptr;
  std::memset(static_cast<void*>(w), 0, sizeof *w);
  w->nrQueues = std::min<uint32_t>(a->txQueues, kMaxTxq);
  std::memset(w->lcoreQueue, kNoQueue, sizeof w->lcoreQueue);
  w->port = cp->port;
  w->portIdx = cp->port->index;
  w->handle = a->handle;
  w->dp = a->dp;
  w->q = a->queues;
  w->txBurst = a->dp->txBurst;
  w->switchID = swID;
  w->link = QuillanLinkStatus{0, 0, 1};
  bool ok = hxk_UplinkGetByPortID(a->portID, &w->uplink) == HXK_OK &&
            Quillan_CreateBufring(kXcoreRing, 0, 0, &w->xcore) == HXK_OK;
  for (uint32_t i = 0; ok && i < w->nrQueues; ++i) {
    Txq& t = w->txq[i];
    t.ring = static_cast<MbufPtr*>(Quillan_HeapAlign(kSwRing * sizeof(MbufPtr), 64));
    ok = t.ring != nullptr;
    t.queueIndex = i;
    t.cur = t.pending = kNoCore;
  }
  if (!ok) {
    TxFree(w);
    return nullptr;
  }
  if (cp->attachOut != nullptr) {
    uint16_t n = static_cast<uint16_t>(w->nrQueues);
    std::memcpy(static_cast<uint8_t*>(cp->attachOut) + 12, &n, 2);
  }
  return w;
}

}  // namespace

const rte_port_reader_ops rte_port_uplink_reader_ops = {
    RxCreate, RxFree, RxBurst, RxMigrateSet, RxMigrateCommit, RxQlm, RxLcore, RxReset, RxStats,
};
// Filled in by position, so the order has to follow the struct; TxBulk serves two of the slots.
const rte_port_writer_ops rte_port_uplink_writer_ops = {
    TxCreate,        TxFree, Tx,    TxBulk,  TxBulk, TxQueue, Check, TxMigrateSet,
    TxMigrateCommit, TxQlm,  TxLcore, TxReset, Flush,  TxStats,
};

QuillanPort* rte_port_uplink_reader_port(void* reader) { return R(reader)->port; }
QuillanPort* rte_port_uplink_writer_port(void* writer) { return W(writer)->port; }

// Looks at cur, not pending, so a queue waiting for its release is not offered until the commit.
// Returns -1 when all are owned.
int32_t rte_port_reader_get_free_queue(void* reader) {
  UplinkReader* r = R(reader);
  for (uint32_t q = 0; q < r->nrQueues; ++q)
    if (r->rxq[q].cur == kNoCore) return static_cast<int32_t>(q);
  return -1;
}
int32_t rte_port_writer_get_free_queue(void* writer) {
  UplinkWriter* w = W(writer);
  for (uint32_t q = 0; q < w->nrQueues; ++q)
    if (w->txq[q].cur == kNoCore) return static_cast<int32_t>(q);
  return -1;
}

// A missing driver callback or an out-of-range queue is treated as nothing to do and returns
// HXK_OK; the same holds for the three functions that follow.
HXK_ReturnStatus rte_port_reader_start_queue(void* reader, uint32_t q) {
  UplinkReader* r = R(reader);
  if (q >= r->nrQueues || r->q->rxqStart == nullptr) return HXK_OK;
  return r->q->rxqStart(r->handle, r->rxq[q].handle);
}
HXK_ReturnStatus rte_port_reader_stop_queue(void* reader, uint32_t q) {
  UplinkReader* r = R(reader);
  if (q >= r->nrQueues || r->q->rxqStop == nullptr) return HXK_OK;
  return r->q->rxqStop(r->handle, r->rxq[q].handle);
}
HXK_ReturnStatus rte_port_writer_start_queue(void* writer, uint32_t q) {
  UplinkWriter* w = W(writer);
  if (q >= w->nrQueues || w->q->txqStart == nullptr) return HXK_OK;
  return w->q->txqStart(w->handle, w->txq[q].handle);
}
HXK_ReturnStatus rte_port_writer_stop_queue(void* writer, uint32_t q) {
  UplinkWriter* w = W(writer);
  if (q >= w->nrQueues || w->q->txqStop == nullptr) return HXK_OK;
  return w->q->txqStop(w->handle, w->txq[q].handle);
}

// Handle list: u16 count, then one u64 handle per queue.
HXK_ReturnStatus rte_port_uplink_reader_set_qid(QuillanPort* port, const void* list) {
  UplinkReader* r = R(port->reader);
  uint16_t n;
  std::memcpy(&n, list, 2);
  if (n != r->nrQueues) return HXK_BAD_PARAM;
  // The handles start at byte 8, so the one for queue 3 is at byte 32. memcpy is used because the
  // list need not be aligned.
  for (uint32_t q = 0; q < n; ++q) std::memcpy(&r->rxq[q].handle, static_cast<const uint8_t*>(list) + 8 + 8 * q, 8);
  return HXK_OK;
}
HXK_ReturnStatus rte_port_uplink_writer_set_qid(QuillanPort* port, const void* list) {
  UplinkWriter* w = W(port->writer);
  uint16_t n;
  std::memcpy(&n, list, 2);
  if (n != w->nrQueues) return HXK_BAD_PARAM;
  for (uint32_t q = 0; q < n; ++q) std::memcpy(&w->txq[q].handle, static_cast<const uint8_t*>(list) + 8 + 8 * q, 8);
  return HXK_OK;
}

// Asks the driver for the link state and compares it with the cached copy. *changed becomes 1 when
// state, speed or duplex differ; out may be null and is left unwritten on failure.
HXK_ReturnStatus rte_port_get_uplink_status(void* writer, uint8_t* changed, QuillanLinkStatus* out) {
  UplinkWriter* w = W(writer);
  *changed = 0;
  if (w->dp->getLinkStatus == nullptr) return HXK_NOT_SUPPORTED;
  QuillanLinkStatus s{};
  HXK_ReturnStatus st = w->dp->getLinkStatus(w->handle, &s);
  // Stamped before the result is examined, so a failed query also counts as an update.
  w->statusTime = NowUs();
  if (st != HXK_OK) return st;
  if (s.state != w->link.state || s.speed != w->link.speed || s.duplex != w->link.duplex) {
    w->link = s;
    *changed = 1;
  }
  if (out != nullptr) *out = w->link;
  return HXK_OK;
}
HXK_ReturnStatus rte_port_set_uplink_status(void* writer, const QuillanLinkStatus* st) {
  UplinkWriter* w = W(writer);
  if (w->dp->setLinkStatus == nullptr) return HXK_NOT_SUPPORTED;
  // The cached link is not altered here; a resulting change shows up at the next
  // rte_port_get_uplink_status.
  return w->dp->setLinkStatus(w->handle, st);
}
hxk_Uplink rte_port_get_uplink_handle(void* writer) { return W(writer)->uplink; }
uint64_t rte_port_uplink_get_last_update_time(void* writer) { return W(writer)->statusTime; }
HXK_ReturnStatus rte_port_check_tx_hang(void* writer, uint32_t q) {
  UplinkWriter* w = W(writer);
  if (w->q->txHangQuery == nullptr || q >= w->nrQueues) return HXK_NOT_SUPPORTED;
  return w->q->txHangQuery(w->handle, w->txq[q].handle);
}

// Both callbacks are required, so that a filter which can be applied can also be removed.
bool rte_port_uplink_is_tesq_supported(void* reader) {
  return R(reader)->rxfApply != nullptr && R(reader)->rxfRemove != nullptr;
}
void rte_port_uplink_set_rxf_ops(void* reader, QuillanUplinkRxfApplyFn apply, QuillanUplinkRxfRemoveFn remove) {
  R(reader)->rxfApply = apply;
  R(reader)->rxfRemove = remove;
}
HXK_ReturnStatus rte_port_uplink_apply_rxf(void* reader, uint32_t q, const QuillanRxFilterDesc* desc, uint32_t* id) {
  UplinkReader* r = R(reader);
  if (!rte_port_uplink_is_tesq_supported(reader)) return HXK_NOT_SUPPORTED;
  if (q >= r->nrQueues) return HXK_BAD_PARAM;
  return r->rxfApply(r->handle, r->rxq[q].handle, desc, id, 0);
}
HXK_ReturnStatus rte_port_uplink_remove_rxf(void* reader, uint32_t q, uint32_t id) {
  UplinkReader* r = R(reader);
  if (!rte_port_uplink_is_tesq_supported(reader)) return HXK_NOT_SUPPORTED;
  if (q >= r->nrQueues) return HXK_BAD_PARAM;
  return r->rxfRemove(r->handle, r->rxq[q].handle, id);
}
uint64_t rte_port_uplink_get_lqm(void* reader, uint32_t lcore) {
  if (lcore >= QUILLAN_MAX_FASTPATHS) {
    QLOG("Invalid lcoreID %u\n", lcore);
    return 0xff;
  }
  uint64_t m = R(reader)->lcoreQueues[lcore];
  if (m == 0) QLOG("Invalid Lcore-Queue mapping %llx for lcore %u\n", static_cast<unsigned long long>(m), lcore);
  return m;
}

// Receive queues spread over the switch's lcores in turn; each lcore takes
// at most one transmit queue, lowest lcore first.
void Quillan_PlaceUplinkOnFastpaths(QuillanSwitch* sw, QuillanPort* port) {
  uint64_t mask = sw->fastpathMask;
  if (mask == 0) return;
  UplinkReader* r = R(port->reader);
  uint64_t m = mask;
  for (uint32_t q = 0; q < r->nrQueues; ++q) {
    if (m == 0) m = mask;
    uint32_t lc = static_cast<uint32_t>(__builtin_ctzll(m));
    m &= m - 1;
    if (r->rxq[q].cur == kNoCore) RxMigrateSet(r, Ctx(sw, lc), q, lc);
  }
  UplinkWriter* w = W(port->writer);
  for (uint64_t c = mask; c; c &= c - 1) {
    uint32_t lc = static_cast<uint32_t>(__builtin_ctzll(c));
    if (w->lcoreQueue[lc] != kNoQueue) continue;
    int32_t q = rte_port_writer_get_free_queue(w);
    // Lcores beyond the number of transmit queues get none and send through the cross-core ring.
    if (q < 0) break;
    TxMigrateSet(w, Ctx(sw, lc), static_cast<uint32_t>(q), lc);
  }
}

// The caller holds the fast-path write lock; the lcores stop polling the
// port at once, the queues' packets go with the disable's reset.
void Quillan_RemoveUplinkFromFastpaths(QuillanPort* port) {
  QuillanSwitch* sw = port->sw;
  uint32_t idx = port->index;
  for (uint32_t n = 0; n < QUILLAN_MAX_FASTPATHS; ++n) {
    QuillanFastpath* fp = sw->fastpaths[n];
    if (!(sw->fastpathMask & (1ull << n)) || fp == nullptr) continue;
    Quillan_ClearPortBit(fp->inMask, &fp->numInPorts, idx);
    Quillan_ClearPortBit(fp->outMask, &fp->numOutPorts, idx);
    // Withdraws migrations still waiting for this port, along with its polling bits.
    fp->readerMigMask[idx / 64] &= ~(1ull << (idx % 64));
    fp->writerMigMask[idx / 64] &= ~(1ull << (idx % 64));
  }
}

}  // namespace ozn::quillan
