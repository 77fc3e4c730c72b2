// The port framework's generic ports (two buffer rings shared with the
// peer), vNIC ports (a backend's burst functions behind a software ring),
// their blocked tables, and the dummy port that sinks what reaches an empty
// slot.
#include "quillan_int.h"

namespace ozn::quillan {

namespace {

// Stands for "no core". It fails the range test in Ctx, and MigrateSet takes it as the request to
// detach a port.
constexpr uint32_t kNoCore = 0xFFFFFFFFu;

// State of the reader side. ringSize keeps the attach value as given, so it stays 0 when GrCreate
// falls back to a 128-slot ring; GrMigrateSet depends on that.
struct GenericReader {
  struct rte_ring* ring;
  QuillanNotifyFn peerNotify;
  void* notifyArg;
  void* notifyArg2;
  QuillanPort* port;
  uint32_t ringSize;
  uint32_t curLcore;
  uint32_t pendingLcore;
  // Counts blocked polls and relies on 8-bit wrap: it returns to 0 once in 256 increments.
  uint8_t blockPolls;
};
// State of the writer side. notifyCount is atomic, so the struct is built with placement new and
// torn down with an explicit destructor call, unlike the reader, which is plainly assigned.
struct GenericWriter {
  struct rte_ring* ring;
  QuillanNotifyFn notify;
  void* notifyArg;
  void* notifyArg2;
  QuillanPort* port;
  uint32_t swFlag1;
  std::atomic<uint32_t> notifyCount;
  uint32_t curLcore;
  uint32_t pendingLcore;
  uint32_t ringSize;
};

// Finds a core's fastpath in the table of the switch that the given context belongs to, or in the
// global table when there is no context or no switch. The result can be null for an empty slot, so
// callers test it.
QuillanFastpath* Ctx(QuillanFastpath* any, uint32_t lcore) {
  if (lcore >= QUILLAN_MAX_FASTPATHS) return nullptr;
  QuillanFastpath** arr = any && any->sw ? any->sw->fastpaths : quillanFastpaths;
  return arr[lcore];
}
// Without a switch to ask, each bit is set, so the mask test in MigrateSet refuses no core.
uint64_t SwMask(QuillanFastpath* any) { return any && any->sw ? any->sw->fastpathMask : ~0ull; }


// Frees the packets but counts nothing; callers add the drops to whichever statistics they can
// reach.
void FreeAll(MbufPtr* pkts, uint32_t n, uint32_t lcore) {
  for (uint32_t i = 0; i < n; ++i) hxk_QuillanMbufFree(pkts[i], lcore);
}

// Empties a ring before it is destroyed. The ring holds bare pointers, so packets left inside
// would leak. The frees name core 0, as no fastpath is at hand.
void DrainRing(struct rte_ring* ring) {
  void* objs[32];
  uint32_t n;
  while ((n = rte_ring_dequeue_burst(ring, objs, 32, nullptr)) > 0)
    for (uint32_t i = 0; i < n; ++i) hxk_QuillanMbufFree(static_cast<MbufPtr>(objs[i]), 0);
}

// The two-phase move shared by readers and writers (one queue each).
template <bool kReader, typename R>
bool MigrateSet(R* r, QuillanFastpath* fp, uint32_t target) {
  // The masks are arrays of 64-bit words: port 70 is bit 6 of word 1.
  uint32_t p = r->port->index;
  // Detaching happens at once, with no commit. Any pending move is withdrawn along with the port
  // bit, and both core fields go back to kNoCore, so a later MigrateCommit finds them equal and
  // does nothing.
  if (target == kNoCore) {
    QuillanFastpath* cur = Ctx(fp, r->curLcore);
    if (cur != nullptr) {
      if (kReader) {
        cur->readerMigMask[p / 64] &= ~(1ull << (p % 64));
        Quillan_ClearPortBit(cur->inMask, &cur->numInPorts, p);
      } else {
        cur->writerMigMask[p / 64] &= ~(1ull << (p % 64));
        Quillan_ClearPortBit(cur->outMask, &cur->numOutPorts, p);
      }
    }
    r->curLcore = r->pendingLcore = kNoCore;
    return true;
  }
  // The range test must come before the shift, which would be undefined for a large core number.
  if (target >= QUILLAN_MAX_FASTPATHS || !(SwMask(fp) & (1ull << target))) return false;
  r->pendingLcore = target;
  // A port without a core has nobody polling it, so it can be given to the target directly and the
  // move is complete here.
  if (r->curLcore == kNoCore) {
    QuillanFastpath* t = Ctx(fp, target);
    if (t == nullptr) return false;
    r->curLcore = target;
    if (kReader)
      Quillan_SetPortBit(t->inMask, &t->numInPorts, p);
    else
      Quillan_SetPortBit(t->outMask, &t->numOutPorts, p);
    return true;
  }
  // A port in use is not taken from its core. The request is marked in that core's own context,
  // and MigrateCommit does the switch later. True therefore means "requested" here, not "moved".
  QuillanFastpath* cur = Ctx(fp, r->curLcore);
  if (cur == nullptr) return false;
  if (kReader)
    cur->readerMigMask[p / 64] |= 1ull << (p % 64);
  else
    cur->writerMigMask[p / 64] |= 1ull << (p % 64);
  // Tells the owning core what kind of move waits: 1 for a reader, 2 for a writer.
  Quillan_FastpathSetMigratePending(cur->sw, cur->lcore, kReader ? 1 : 2);
  return true;
}

// Second half of the move. The fp passed in must be the port's present owner, because the port bit
// is cleared in fp and not looked up through curLcore.
template <bool kReader, typename R>
void MigrateCommit(R* r, QuillanFastpath* fp) {
  // Equal fields mean no move is open, which also covers a port detached since the request.
  if (r->pendingLcore == r->curLcore) return;
  uint32_t p = r->port->index;
  QuillanFastpath* t = Ctx(fp, r->pendingLcore);
  // The target may have lost its context or left the switch's mask since the request. The port
  // then stays where it is and the request is forgotten. A pending kNoCore stops at the null test,
  // before the shift.
  if (t == nullptr || !(SwMask(fp) & (1ull << r->pendingLcore))) {
    r->pendingLcore = r->curLcore;
    return;
  }
  // The bit leaves the old core's mask before it enters the new one, so the port is not listed on
  // two cores at once.
  if (kReader) {
    Quillan_ClearPortBit(fp->inMask, &fp->numInPorts, p);
    Quillan_SetPortBit(t->inMask, &t->numInPorts, p);
  } else {
    Quillan_ClearPortBit(fp->outMask, &fp->numOutPorts, p);
    Quillan_SetPortBit(t->outMask, &t->numOutPorts, p);
  }
  r->curLcore = r->pendingLcore;
}

// ---- generic reader ----
void* GrCreate(void* params, uint32_t, int32_t) {
  // The attach block is only read during creation; what the reader needs is copied out of it. A
  // null result means that the allocation or the ring failed, and nothing is left behind.
  auto* cp = static_cast<QuillanPortCreateParams*>(params);
  auto* a = static_cast<QuillanGenericAttach*>(cp->attachInfo);
  auto* r = static_cast<GenericReader*>(Quillan_HeapAlign(sizeof(GenericReader), 64));
  if (r == nullptr) return nullptr;
  *r = GenericReader{};
  r->ringSize = a->rxRingSize;
  r->peerNotify = a->rxNotify;
  r->notifyArg = a->notifyArg;
  r->notifyArg2 = a->rxNotifyArg2;
  r->port = cp->port;
  // A new reader belongs to no core. It gets polled after GrMigrateSet has put it into a core's
  // mask.
  r->curLcore = r->pendingLcore = kNoCore;
  if (Quillan_CreateBufring(a->rxRingSize ? a->rxRingSize : 128, 0, 0, &r->ring) != HXK_OK) {
    Quillan_HeapFree(r);
    return nullptr;
  }
  return r;
}
// Returns -1 for a null state. The ring is drained first, then destroyed, then the state that
// points to it is freed.
int GrFree(void* p) {
  auto* r = static_cast<GenericReader*>(p);
  if (r == nullptr) return -1;
  DrainRing(r->ring);
  Quillan_DestroyBufring(r->ring);
  Quillan_HeapFree(r);
  return 0;
}
// The caller's maximum is ignored: the burst size of the fastpath is the limit, so pkts must have
// room for that many. The flag is set when packets remain after the dequeue, for example 8 left
// when 40 waited and the burst is 32.
uint32_t GrRx(void* p, MbufPtr* pkts, uint32_t, QuillanFastpath* fp, uint8_t* more) {
  auto* r = static_cast<GenericReader*>(p);
  uint32_t n = rte_ring_dequeue_burst(r->ring, reinterpret_cast<void**>(pkts), fp->burstSize, nullptr);
  *more = !rte_ring_empty(r->ring);
  return n;
}
// Blocked receive. One poll in 256 takes a burst off the ring, frees it and counts it as receive
// drops; the others return at once. The caller is told 0 packets each time.
uint32_t GrRxBlock(void* p, MbufPtr* pkts, uint32_t, QuillanFastpath* fp, uint8_t* more) {
  auto* r = static_cast<GenericReader*>(p);
  *more = 0;
  if (++r->blockPolls != 0) return 0;
  uint32_t n = rte_ring_dequeue_burst(r->ring, reinterpret_cast<void**>(pkts), fp->burstSize, nullptr);
  FreeAll(pkts, n, fp->lcore);
  fp->stats[r->port->index].rxDrops += n;
  return 0;
}
// A reader attached with ring size 0 refuses each request, including the one to detach.
bool GrMigrateSet(void* p, QuillanFastpath* fp, uint32_t, uint32_t target) {
  auto* r = static_cast<GenericReader*>(p);
  if (r->ringSize == 0) return false;
  return MigrateSet<true>(r, fp, target);
}
void GrMigrateCommit(void* p, QuillanFastpath* fp) { MigrateCommit<true>(static_cast<GenericReader*>(p), fp); }
// The port has a single queue, so one entry with the current core describes it.
void GrQlm(void* p, rte_port_qlm* out) {
  out->n = 1;
  out->lcore[0] = static_cast<GenericReader*>(p)->curLcore;
}
uint32_t GrLcore(void* p, uint32_t) { return static_cast<GenericReader*>(p)->curLcore; }
// Shared by the operation tables below. It reports zeros; drops are counted in the fastpath's
// per-port statistics instead.
int Stats(void*, rte_port_stats* out, int) {
  *out = rte_port_stats{};
  return 0;
}

// ---- generic writer ----
void* GwCreate(void* params, uint32_t, int32_t) {
  auto* cp = static_cast<QuillanPortCreateParams*>(params);
  auto* a = static_cast<QuillanGenericAttach*>(cp->attachInfo);
  auto* w = static_cast<GenericWriter*>(Quillan_HeapAlign(sizeof(GenericWriter), 64));
  if (w == nullptr) return nullptr;
  // The memory is raw, and the atomic member rules out plain struct assignment, so the object is
  // constructed in place.
  new (w) GenericWriter{};
  // Here the fallback of 128 is stored, so ringSize matches the size asked for the ring, unlike in
  // the reader.
  w->ringSize = a->txRingSize ? a->txRingSize : 128;
  w->notify = a->txNotify;
  w->notifyArg = a->notifyArg;
  w->notifyArg2 = a->txNotifyArg2;
  w->port = cp->port;
  // Takes bit 1 of the switch flags: flags of 6 (binary 110) give 1, flags of 5 (binary 101) give
  // 0.
  w->swFlag1 = (cp->port->sw->flags >> 1) & 1u;
  w->curLcore = w->pendingLcore = kNoCore;
  if (Quillan_CreateBufring(w->ringSize, 0, 0, &w->ring) != HXK_OK) {
    Quillan_HeapFree(w);
    return nullptr;
  }
  return w;
}
int GwFree(void* p) {
  auto* w = static_cast<GenericWriter*>(p);
  if (w == nullptr) return -1;
  DrainRing(w->ring);
  Quillan_DestroyBufring(w->ring);
  w->~GenericWriter();
  Quillan_HeapFree(w);
  return 0;
}
// Queues what fits and drops the rest from the end of the batch. With room for 20 of 32 packets,
// the last 12 are freed and counted. A null fp is allowed; the drops then go uncounted.
uint32_t Enqueue(GenericWriter* w, MbufPtr* pkts, uint32_t n, QuillanFastpath* fp) {
  uint32_t i = rte_ring_enqueue_burst(w->ring, reinterpret_cast<void* const*>(pkts), n, nullptr);
  if (i < n) {
    FreeAll(pkts + i, n - i, fp ? fp->lcore : 0);
    if (fp) fp->stats[w->port->index].txDrops += n - i;
  }
  return i;
}
// Wakes the peer in batches. At least 32 packets must have been offered since the last wake and at
// least "need" must still sit in the ring. Offered packets count even if Enqueue dropped them.
// When the ring is too short the counter is kept, so a later call can pass at once.
void MaybeWake(GenericWriter* w, uint32_t n, uint32_t need) {
  if (w->notify == nullptr) return;
  uint32_t c = w->notifyCount.fetch_add(n) + n;
  if (c >= 32 && rte_ring_count(w->ring) >= need) {
    // Reset before the call, so packets sent while the callback runs count towards the next wake.
    w->notifyCount = 0;
    w->notify(w->notifyArg, w->notifyArg2);
  }
}
// The packet is consumed whether it was queued or dropped, and the result is 0 in both cases.
uint32_t GwTx(void* p, MbufPtr m, QuillanFastpath* fp) {
  auto* w = static_cast<GenericWriter*>(p);
  Enqueue(w, &m, 1, fp);
  MaybeWake(w, 1, 32);
  return 0;
}
uint32_t GwTxBulk(void* p, MbufPtr* pkts, uint32_t n, QuillanFastpath* fp) {
  auto* w = static_cast<GenericWriter*>(p);
  Enqueue(w, pkts, n, fp);
  // One more than for single packets: a batch of 32 into an empty ring does not wake the peer, as
  // 32 is below 33. A following batch of 8 brings the count to 40 and does, unless the peer has
  // drained the ring or GwFlush has notified first.
  MaybeWake(w, n, 33);
  return 0;
}
// Queues without a wake and without raising notifyCount, so the peer hears of these packets from a
// later GwFlush or from another send that passes the threshold.
uint32_t GwTxQueue(void* p, MbufPtr* pkts, uint32_t n, QuillanFastpath* fp) {
  Enqueue(static_cast<GenericWriter*>(p), pkts, n, fp);
  return 0;
}
// Needs a valid fp, unlike the bulk variant below, which accepts null and then skips the count.
uint32_t GwTxBlock(void* p, MbufPtr m, QuillanFastpath* fp) {
  hxk_QuillanMbufFree(m, fp->lcore);
  fp->stats[static_cast<GenericWriter*>(p)->port->index].txDrops += 1;
  return 0;
}
uint32_t GwTxBulkBlock(void* p, MbufPtr* pkts, uint32_t n, QuillanFastpath* fp) {
  FreeAll(pkts, n, fp ? fp->lcore : 0);
  if (fp) fp->stats[static_cast<GenericWriter*>(p)->port->index].txDrops += n;
  return 0;
}
void GwCheck(void*, QuillanFastpath*) {}
// Notifies whenever something is in the ring, with no threshold, so small remainders do not wait
// for 32 packets. The blocked table uses it too, so packets queued before the block are still
// announced.
uint32_t GwFlush(void* p, QuillanFastpath*) {
  auto* w = static_cast<GenericWriter*>(p);
  if (w->notify != nullptr && !rte_ring_empty(w->ring)) {
    w->notifyCount = 0;
    w->notify(w->notifyArg, w->notifyArg2);
  }
  return 0;
}
bool GwMigrateSet(void* p, QuillanFastpath* fp, uint32_t, uint32_t target) {
  return MigrateSet<false>(static_cast<GenericWriter*>(p), fp, target);
}
void GwMigrateCommit(void* p, QuillanFastpath* fp) { MigrateCommit<false>(static_cast<GenericWriter*>(p), fp); }
void GwQlm(void* p, rte_port_qlm* out) {
  out->n = 1;
  out->lcore[0] = static_cast<GenericWriter*>(p)->curLcore;
}
uint32_t GwLcore(void* p, uint32_t) { return static_cast<GenericWriter*>(p)->curLcore; }

// ---- vNIC ----
constexpr uint32_t kSwRing = 4096;
// Size of the ring through which other cores hand packets to the owner of a vNIC writer.
constexpr uint32_t kXcoreRing = 2048;
// Positions run freely and are masked on use: position 4099 is slot 3. A power of two also divides
// 2^32, so the slot sequence stays unbroken when a 32-bit position wraps.
static_assert((kSwRing & (kSwRing - 1)) == 0, "slot arithmetic is a mask");

// Holds no packets of its own: VrRx reads straight from the backend. The port field has to stay at
// the same offset as in VnicWriter.
struct alignas(64) VnicReader {
  void* backendValue;
  QuillanVnicBurstFn rx;
  void* handle;
  QuillanPort* port;
  uint32_t portIdx;
  uint32_t attachValue;
  uint32_t nrQueues;
  uint32_t curLcore;
  uint32_t pendingLcore;
  uint32_t maxRx;
  uint8_t blockPolls;
};
// Four pointers, six 32-bit fields and one byte make 57 bytes on a 64-bit build, padded to 64.
// Growing past that doubles the size because of the alignment.
static_assert(sizeof(VnicReader) == 64);

// Packets wait in two places: the software ring, handled by the owning core without locks, and
// xcoreRing, filled by other cores and emptied by VwDrain. head and tail are free-running
// positions, and count is kept equal to tail minus head.
struct alignas(64) VnicWriter {
  struct rte_ring* xcoreRing;
  QuillanVnicBurstFn tx;
  void* handle;
  QuillanPort* port;
  uint32_t portIdx;
  uint32_t attachValue;
  uint32_t curLcore;
  uint32_t pendingLcore;
  uint32_t nrQueues;
  uint64_t lastDropUs;
  // 0 means nothing announced, 1 packets handed over, 2 the cross-core ring is nearly full. Access
  // is atomic because senders on other cores write it.
  uint32_t xcoreState;
  // Set to 1 after the ring was found empty with nothing announced; VwDrain then returns without
  // touching the ring.
  uint32_t xcoreIdle;
  uint32_t stalls;
  uint32_t count;
  uint32_t capacity;
  // Position and fill level at the last VwCheck, from which the next check works out what has not
  // moved.
  uint32_t snapHead;
  uint32_t snapCount;
  uint32_t tail;
  uint32_t head;
  MbufPtr ring[kSwRing];
};

uint64_t NowUs() { return hxk_TimerMonotonicCounter() * 1000000ull / hxk_GetMonotonicCounterFrequency(); }

// The receive limit is worked out once, from the burst size at creation: 4 queues at a burst of 32
// give 128. A later change of the switch's burst size does not alter it for an existing reader.
void* VrCreate(void* params, uint32_t, int32_t) {
  auto* cp = static_cast<QuillanPortCreateParams*>(params);
  auto* a = static_cast<QuillanVnicAttach*>(cp->attachInfo);
  auto* r = static_cast<VnicReader*>(Quillan_HeapAlign(sizeof(VnicReader), 64));
  if (r == nullptr) return nullptr;
  *r = VnicReader{};
  r->backendValue = a->backendValue;
  r->rx = a->rx;
  r->handle = a->handle;
  r->port = cp->port;
  r->portIdx = cp->port->index;
  r->attachValue = a->value1;
  r->nrQueues = a->rxQueues;
  r->curLcore = r->pendingLcore = kNoCore;
  // a backend reporting no queue still gets polled for one
  r->maxRx = (a->rxQueues ? a->rxQueues : 1u) * cp->port->sw->burstSize.load();
  return r;
}
// There is no ring to drain, so only the state is freed. The backend handle is left alone.
int VrFree(void* p) {
  if (p == nullptr) return -1;
  Quillan_HeapFree(p);
  return 0;
}
// Asks the backend directly for the smaller of the caller's room and maxRx; room for 64 with a
// limit of 128 asks for 64. The flag stays 0, as the backend call gives no sign of what is left.
uint32_t VrRx(void* p, MbufPtr* pkts, uint32_t max, QuillanFastpath* fp, uint8_t* more) {
  auto* r = static_cast<VnicReader*>(p);
  *more = 0;
  uint32_t n = r->rx(r->handle, -1, pkts, max < r->maxRx ? max : r->maxRx, fp->lcore);
  return n;
}
// Same rhythm as GrRxBlock: one poll in 256 takes packets from the backend and drops them, so a
// blocked port still makes some progress.
uint32_t VrRxBlock(void* p, MbufPtr* pkts, uint32_t max, QuillanFastpath* fp, uint8_t* more) {
  auto* r = static_cast<VnicReader*>(p);
  *more = 0;
  if (++r->blockPolls != 0) return 0;
  uint32_t n = r->rx(r->handle, -1, pkts, max < r->maxRx ? max : r->maxRx, fp->lcore);
  FreeAll(pkts, n, fp->lcore);
  fp->stats[r->portIdx].rxDrops += n;
  return 0;
}
bool VrMigrateSet(void* p, QuillanFastpath* fp, uint32_t, uint32_t target) {
  return MigrateSet<true>(static_cast<VnicReader*>(p), fp, target);
}
void VrMigrateCommit(void* p, QuillanFastpath* fp) { MigrateCommit<true>(static_cast<VnicReader*>(p), fp); }
void VrQlm(void* p, rte_port_qlm* out) {
  // The port moves as a whole, so each reported queue carries the same core. The list stops at 64
  // entries; 100 queues are reported as 64.
  auto* r = static_cast<VnicReader*>(p);
  // at least one, so a backend reporting none can still be taken off its core
  out->n = r->nrQueues == 0 ? 1 : (r->nrQueues < 64 ? r->nrQueues : 64);
  for (uint32_t i = 0; i < out->n; ++i) out->lcore[i] = r->curLcore;
}
uint32_t VrLcore(void* p, uint32_t) { return static_cast<VnicReader*>(p)->curLcore; }

void* VwCreate(void* params, uint32_t, int32_t) {
  auto* cp = static_cast<QuillanPortCreateParams*>(params);
  auto* a = static_cast<QuillanVnicAttach*>(cp->attachInfo);
  auto* w = static_cast<VnicWriter*>(Quillan_HeapAlign(sizeof(VnicWriter), 64));
  if (w == nullptr) return nullptr;
  // Zeroing also sets the starting state: both positions, count, the snapshot and the cross-core
  // flags begin at 0.
  std::memset(static_cast<void*>(w), 0, sizeof *w);
  w->tx = a->tx;
  w->handle = a->handle;
  w->port = cp->port;
  w->portIdx = cp->port->index;
  w->attachValue = a->value2;
  w->nrQueues = a->txQueues;
  w->capacity = kSwRing;
  w->curLcore = w->pendingLcore = kNoCore;
  if (Quillan_CreateBufring(kXcoreRing, 2, 0, &w->xcoreRing) != HXK_OK) {
    Quillan_HeapFree(w);
    return nullptr;
  }
  return w;
}
int VwFree(void* p) {
  auto* w = static_cast<VnicWriter*>(p);
  if (w == nullptr) return -1;
  // Both rings are emptied and counted together. No fastpath is passed in, so the drops go to the
  // port's saved totals; the port must therefore still exist when the writer is freed.
  uint64_t dropped = w->count;
  for (uint32_t i = 0; i < w->count; ++i) hxk_QuillanMbufFree(w->ring[(w->head + i) & (kSwRing - 1)], 0);
  void* objs[32];
  uint32_t n;
  while ((n = rte_ring_dequeue_burst(w->xcoreRing, objs, 32, nullptr)) > 0) {
    for (uint32_t i = 0; i < n; ++i) hxk_QuillanMbufFree(static_cast<MbufPtr>(objs[i]), 0);
    dropped += n;
  }
  w->port->savedFast.txDrops += dropped;
  Quillan_DestroyBufring(w->xcoreRing);
  Quillan_HeapFree(w);
  return 0;
}

// Stores up to the free room at tail; the rest is dropped.
uint32_t VwQueue(void* p, MbufPtr* pkts, uint32_t n, QuillanFastpath* fp);
// VwStore uses both functions before their definitions.
void VwDrain(VnicWriter* w, QuillanFastpath* fp, bool always);

// Must run on the owning core, since it changes the software ring without a lock. Senders on other
// cores go through VwQueue.
void VwStore(VnicWriter* w, MbufPtr* pkts, uint32_t n, QuillanFastpath* fp) {
  // What other cores handed over came first: after the writer, or a reader
  // sending to it, moved cores it may still wait in the cross-core ring.
  if (rte_ring_count(w->xcoreRing) != 0) {
    // A sender enqueues before it announces, so the ring can hold packets while the state is still
    // 0. With xcoreIdle left at 1, VwDrain would then return at its first test.
    w->xcoreIdle = 0;
    VwDrain(w, fp, true);
    // Something is still waiting, for instance because the software ring is full. The new packets
    // join the end of the cross-core ring, since storing them directly would let them overtake.
    if (rte_ring_count(w->xcoreRing) != 0) {
      VwQueue(w, pkts, n, fp);
      return;
    }
  }
  // The copy is split where the array ends. With tail at slot 4090 and 10 packets, 6 go to slots
  // 4090 to 4095 and 4 to slots 0 to 3. Without a wrap the second copy has length 0.
  uint32_t k = n < kSwRing - w->count ? n : kSwRing - w->count;
  uint32_t at = w->tail & (kSwRing - 1);
  uint32_t first = k < kSwRing - at ? k : kSwRing - at;
  std::memcpy(&w->ring[at], pkts, first * sizeof(MbufPtr));
  std::memcpy(&w->ring[0], pkts + first, (k - first) * sizeof(MbufPtr));
  w->tail += k;
  w->count += k;
  // With the software ring full, the end of the batch is dropped and what was stored earlier
  // stays.
  if (k < n) {
    FreeAll(pkts + k, n - k, fp->lcore);
    fp->stats[w->portIdx].txDrops += n - k;
  }
}

// Moves what the other cores handed over to the software ring's tail.
// xcoreState is also written by the cores handing packets over.
uint32_t LoadState(const VnicWriter* w) { return __atomic_load_n(&w->xcoreState, __ATOMIC_ACQUIRE); }
// Leaves xcoreIdle at 0 on purpose: the next drain looks at the ring once more. A sender that read
// the old state just before this store may have skipped its own.
void ClearState(VnicWriter* w) {
  __atomic_store_n(&w->xcoreState, 0u, __ATOMIC_RELEASE);
  w->xcoreIdle = 0;
}

// Runs on the owning core. "always" skips the parity test but not the idle test.
void VwDrain(VnicWriter* w, QuillanFastpath* fp, bool always) {
  uint32_t state = LoadState(w);
  if (state == 0 && w->xcoreIdle == 1) return;
  // An ordinary call drains only on parity 1, unless state 2 says the ring is nearly full.
  if (!always && fp->parity != 1 && state != 2) return;
  uint32_t avail = rte_ring_count(w->xcoreRing);
  if (avail == 0) {
    // Going idle takes two empty looks: the first clears a set state, the second sets xcoreIdle to
    // 1. Further calls return early until a sender raises the state.
    if (state || w->xcoreIdle)
      ClearState(w);
    else
      w->xcoreIdle = 1;
    return;
  }
  // Takes no more than the software ring has room for. When that is full, k is 0 and the packets
  // stay in the cross-core ring.
  uint32_t k = avail < kSwRing - w->count ? avail : kSwRing - w->count;
  uint32_t at = w->tail & (kSwRing - 1);
  uint32_t first = k < kSwRing - at ? k : kSwRing - at;
  // A bulk dequeue gives the exact number or nothing. The part after the wrap is fetched only if
  // the first part arrived, so no gap can open in the software ring.
  uint32_t got = rte_ring_dequeue_bulk(w->xcoreRing, reinterpret_cast<void**>(&w->ring[at]), first, nullptr);
  if (got == first && k > first)
    got += rte_ring_dequeue_bulk(w->xcoreRing, reinterpret_cast<void**>(&w->ring[0]), k - first, nullptr);
  w->tail += got;
  w->count += got;
  // Packets left behind keep the state set, so a later drain carries on with them.
  if (got == avail) ClearState(w);
}

// One backend call with the contiguous run from head, at most one burst.
uint32_t VwSend(VnicWriter* w, QuillanFastpath* fp) {
  // Sends no further than the end of the array: with head at slot 4090 and 20 packets waiting, 6
  // are offered and the other 14 wait for another call. Packets the backend refuses stay at the
  // head, in order.
  uint32_t at = w->head & (kSwRing - 1);
  uint32_t run = w->count < kSwRing - at ? w->count : kSwRing - at;
  if (run > fp->burstSize) run = fp->burstSize;
  if (run == 0) return 0;
  uint32_t sent = w->tx(w->handle, -1, &w->ring[at], run, fp->lcore);
  // A backend reporting more than it was offered would otherwise push count below 0 and head past
  // tail.
  if (sent > run) sent = run;
  w->head += sent;
  w->count -= sent;
  return sent;
}

// Collects small sends into bursts. With a burst of 32, 31 waiting packets are held on parity 0
// and sent on parity 1; 32 are sent on either.
uint32_t VwAfterStore(VnicWriter* w, QuillanFastpath* fp) {
  VwDrain(w, fp, false);
  if (w->count < fp->burstSize && fp->parity == 0) return 0;
  return VwSend(w, fp);
}
// The result is the number of packets the backend took during this call. It can be 0, or more than
// the one stored here when older packets were waiting.
uint32_t VwTx(void* p, MbufPtr m, QuillanFastpath* fp) {
  auto* w = static_cast<VnicWriter*>(p);
  VwStore(w, &m, 1, fp);
  return VwAfterStore(w, fp);
}
uint32_t VwTxBulk(void* p, MbufPtr* pkts, uint32_t n, QuillanFastpath* fp) {
  auto* w = static_cast<VnicWriter*>(p);
  VwStore(w, pkts, n, fp);
  return VwAfterStore(w, fp);
}
// Touches neither the software ring nor its positions, so a core that does not own the writer can
// call it. Packets are enqueued first and announced after, and what does not fit is dropped.
uint32_t VwQueue(void* p, MbufPtr* pkts, uint32_t n, QuillanFastpath* fp) {
  auto* w = static_cast<VnicWriter*>(p);
  unsigned freeSpace = 0;
  uint32_t i = rte_ring_enqueue_burst(w->xcoreRing, reinterpret_cast<void* const*>(pkts), n, &freeSpace);
  if (i < n) {
    FreeAll(pkts + i, n - i, fp ? fp->lcore : 0);
    if (fp) fp->stats[w->portIdx].txDrops += n - i;
  }
  if (i == 0) return 0;
  // The ring's raised flag: less than a quarter of it left, so the owner
  // drains on its next pass whatever its parity.
  uint32_t state = freeSpace < kXcoreRing / 4 ? 2u : 1u;
  // A quarter is 512 slots: 511 free raises state 2, 512 free gives 1. An unchanged state is not
  // written again, which spares the shared word a store on each batch.
  if (LoadState(w) != state) __atomic_store_n(&w->xcoreState, state, __ATOMIC_RELEASE);
  return 0;
}
// Sends until the software ring is empty, the budget is passed or a send comes up short. With a
// budget of 64 and a burst of 32 it can send 96, since 64 is not yet over the limit. A run cut at
// the end of the array also counts as short and ends the loop.
uint32_t VwFlush(void* p, QuillanFastpath* fp) {
  auto* w = static_cast<VnicWriter*>(p);
  VwDrain(w, fp, true);
  uint32_t total = 0;
  while (w->count != 0) {
    uint32_t sent = VwSend(w, fp);
    total += sent;
    if (total > fp->flushBudget || sent < fp->burstSize) break;
  }
  return total;
}
// Packets seen at the previous check and still not taken by the backend are
// dropped: a guest that stopped reading must not hold the buffers.
void VwCheck(void* p, QuillanFastpath* fp) {
  // The time between two calls is the grace a packet gets. Only the software ring is examined, not
  // the cross-core ring.
  auto* w = static_cast<VnicWriter*>(p);
  uint32_t stale = 0;
  if (w->snapCount != 0) {
    // If the snapshot was 10 packets at position 100 and head is now 104, then 4 were taken and
    // 110 - 104 = 6 are stale. With head at 110 or beyond, none are.
    if (w->head >= w->snapHead) {
      if (w->head - w->snapHead < w->snapCount) stale = w->snapHead + w->snapCount - w->head;
    } else {
      // head has wrapped past 2^32. With the snapshot at 2^32 - 4 and 10 packets, end wraps to 6;
      // a head of 2 leaves 4 stale. If end did not wrap, head has already passed the whole
      // snapshot.
      uint32_t end = w->snapHead + w->snapCount;
      if (!(w->head >= end || w->snapHead <= end)) stale = end - w->head;
    }
  }
  if (stale > w->count) stale = w->count;
  if (stale != 0) {
    // Stale packets are the oldest, so they are freed from the head and newer ones keep their
    // place.
    for (uint32_t i = 0; i < stale; ++i) hxk_QuillanMbufFree(w->ring[(w->head + i) & (kSwRing - 1)], fp->lcore);
    w->head += stale;
    w->count -= stale;
    fp->stats[w->portIdx].txDrops += stale;
    ++w->stalls;
    w->lastDropUs = NowUs();
  }
  // Taken after the drop, so what arrived since the last check gets a full interval of its own.
  w->snapHead = w->head;
  w->snapCount = w->count;
}
bool VwMigrateSet(void* p, QuillanFastpath* fp, uint32_t, uint32_t target) {
  return MigrateSet<false>(static_cast<VnicWriter*>(p), fp, target);
}
void VwMigrateCommit(void* p, QuillanFastpath* fp) { MigrateCommit<false>(static_cast<VnicWriter*>(p), fp); }
void VwQlm(void* p, rte_port_qlm* out) {
  auto* w = static_cast<VnicWriter*>(p);
  // at least one, so a backend reporting none can still be taken off its core
  out->n = w->nrQueues == 0 ? 1 : (w->nrQueues < 64 ? w->nrQueues : 64);
  for (uint32_t i = 0; i < out->n; ++i) out->lcore[i] = w->curLcore;
}
uint32_t VwLcore(void* p, uint32_t) { return static_cast<VnicWriter*>(p)->curLcore; }
// Does not touch the rings; packets stored before the block are removed by VwFlushBlock.
uint32_t VwTxBlock(void* p, MbufPtr m, QuillanFastpath* fp) {
  hxk_QuillanMbufFree(m, fp->lcore);
  fp->stats[static_cast<VnicWriter*>(p)->portIdx].txDrops += 1;
  return 0;
}
uint32_t VwTxBulkBlock(void* p, MbufPtr* pkts, uint32_t n, QuillanFastpath* fp) {
  FreeAll(pkts, n, fp ? fp->lcore : 0);
  if (fp) fp->stats[static_cast<VnicWriter*>(p)->portIdx].txDrops += n;
  return 0;
}
uint32_t VwFlushBlock(void* p, QuillanFastpath* fp) {
  // Discards what both rings hold instead of sending it. Moving head up to tail keeps the
  // positions running on, as VwCheck compares them with its snapshot. xcoreState is not reset
  // here; a later VwDrain that finds the ring empty clears it.
  auto* w = static_cast<VnicWriter*>(p);
  uint64_t dropped = w->count;
  for (uint32_t i = 0; i < w->count; ++i) hxk_QuillanMbufFree(w->ring[(w->head + i) & (kSwRing - 1)], fp->lcore);
  w->head = w->tail;
  w->count = 0;
  void* objs[32];
  uint32_t n;
  while ((n = rte_ring_dequeue_burst(w->xcoreRing, objs, 32, nullptr)) > 0) {
    FreeAll(reinterpret_cast<MbufPtr*>(objs), n, fp->lcore);
    dropped += n;
  }
  fp->stats[w->portIdx].txDrops += dropped;
  return 0;
}

// ---- dummy ----
void* DCreate(void*, uint32_t, int32_t) { return nullptr; }
// The dummy port has no state: its create function returns null, which for the other ports means
// failure. Its functions therefore never use the state pointer.
int DFree(void*) { return 0; }
uint32_t DRx(void*, MbufPtr*, uint32_t, QuillanFastpath*, uint8_t* more) {
  *more = 0;
  return 0;
}
// Refuses to be placed on a core, in line with reporting no queues and no core below.
bool DMigrateSet(void*, QuillanFastpath*, uint32_t, uint32_t) { return false; }
void DCommit(void*, QuillanFastpath*) {}
void DQlm(void*, rte_port_qlm* out) { out->n = 0; }
uint32_t DLcore(void*, uint32_t) { return kNoCore; }
// Frees the packet and reports it as handled, without adding to any drop count. A null fp is fine.
uint32_t DTx(void*, MbufPtr m, QuillanFastpath* fp) {
  hxk_QuillanMbufFree(m, fp ? fp->lcore : 0);
  return 1;
}
uint32_t DTxBulk(void*, MbufPtr* pkts, uint32_t n, QuillanFastpath* fp) {
  FreeAll(pkts, n, fp ? fp->lcore : 0);
  return n;
}
void DCheck(void*, QuillanFastpath*) {}
uint32_t DFlush(void*, QuillanFastpath*) { return 0; }

}  // namespace

// The tables are filled by position, so the order of entries must follow the struct's fields. A
// null entry means no function is supplied.
const rte_port_reader_ops rte_port_generic_reader_ops = {GrCreate,        GrFree, GrRx,    GrMigrateSet, GrMigrateCommit,
                                                         GrQlm,           GrLcore, nullptr, Stats};
// Differs from the table above only in the receive function and works on the same GenericReader
// state.
const rte_port_reader_ops rte_port_generic_reader_ops_block = {
    GrCreate, GrFree, GrRxBlock, GrMigrateSet, GrMigrateCommit, GrQlm, GrLcore, nullptr, Stats};
const rte_port_reader_ops rte_port_dummy_reader_ops = {DCreate, DFree,  DRx,     DMigrateSet, DCommit,
                                                       DQlm,    DLcore, nullptr, Stats};
// The two slots after the bulk send both queue without waking the peer; GwFlush at the end of the
// table does the notifying.
const rte_port_writer_ops rte_port_generic_writer_ops = {
    GwCreate, GwFree, GwTx,  GwTxBulk, GwTxQueue, GwTxQueue, GwCheck, GwMigrateSet, GwMigrateCommit,
    GwQlm,    GwLcore, nullptr, GwFlush, Stats};
// The transmit entries drop, while flush stays the normal one, because earlier packets already sit
// in the ring shared with the peer.
const rte_port_writer_ops rte_port_generic_writer_ops_block = {
    GwCreate, GwFree,  GwTxBlock, GwTxBulkBlock, GwTxBulkBlock, GwTxBulkBlock, GwCheck, GwMigrateSet,
    GwMigrateCommit, GwQlm, GwLcore, nullptr, GwFlush, Stats};
const rte_port_writer_ops rte_port_dummy_writer_ops = {DCreate, DFree,  DTx,     DTxBulk, DTxBulk, DTxBulk, DCheck,
                                                       DMigrateSet, DCommit, DQlm, DLcore, nullptr, DFlush, Stats};

const rte_port_reader_ops rte_port_vnic_reader_ops = {VrCreate, VrFree,  VrRx,    VrMigrateSet, VrMigrateCommit,
                                                      VrQlm,    VrLcore, nullptr, Stats};
const rte_port_reader_ops rte_port_vnic_reader_ops_block = {VrCreate, VrFree,  VrRxBlock, VrMigrateSet,
                                                            VrMigrateCommit, VrQlm, VrLcore, nullptr, Stats};
// The last transmit slot is VwQueue, the one that goes through the cross-core ring; the three
// before it store into the software ring and belong to the owning core.
const rte_port_writer_ops rte_port_vnic_writer_ops = {
    VwCreate, VwFree, VwTx,  VwTxBulk, VwTxBulk, VwQueue, VwCheck, VwMigrateSet, VwMigrateCommit,
    VwQlm,    VwLcore, nullptr, VwFlush, Stats};
// Flush is replaced as well, unlike in the generic blocked table: the normal VwFlush would still
// send stored packets to the backend.
const rte_port_writer_ops rte_port_vnic_writer_ops_block = {
    VwCreate, VwFree,  VwTxBlock, VwTxBulkBlock, VwTxBulkBlock, VwTxBulkBlock, VwCheck, VwMigrateSet,
    VwMigrateCommit, VwQlm, VwLcore, nullptr, VwFlushBlock, Stats};

// Reader and writer keep the port at the same place.
QuillanPort* rte_port_vnic_port_of(void* p) { return static_cast<VnicReader*>(p)->port; }
// The function above reads a writer through the reader type. Moving the field in one struct alone
// stops the build here instead of returning a wrong pointer.
static_assert(offsetof(VnicReader, port) == offsetof(VnicWriter, port));

// Named from the peer's side: what the peer transmits is what the reader here dequeues. The next
// function is the mirror image, returning the writer's ring as the peer's receive ring.
struct rte_ring* rte_port_generic_get_tx_ring(void* reader) { return static_cast<GenericReader*>(reader)->ring; }
struct rte_ring* rte_port_generic_get_rx_ring(void* writer) { return static_cast<GenericWriter*>(writer)->ring; }

// Passing null as the state works because the dummy functions ignore it. The packets are freed and
// n is returned.
uint32_t Quillan_DummyWriterQueue(MbufPtr* pkts, uint32_t n, QuillanFastpath* fp) {
  return rte_port_dummy_writer_ops.f_tx_queue(nullptr, pkts, n, fp);
}

}  // namespace ozn::quillan
