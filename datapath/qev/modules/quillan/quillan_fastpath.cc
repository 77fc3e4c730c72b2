// Fast-path cores (lcores): their contexts, the run loop the host calls for
// each, stopping and releasing, port placement and the lcore generation that
// grace periods wait on.
#include "hxk/clock.h"
#include "hxk/world.h"
#include "quillan_int.h"
#include "quillan_lb.h"

namespace ozn::quillan {

// Owns the life of each lcore's context and the packet loop that runs on it.
// Quillan_FastpathCreate builds a context and publishes it as idle; each Quillan_FastpathRun call
// claims it, polls ports in, sends ports out, does housekeeping and leaves it idle again. Stopping
// is only a request, which the lcore itself carries out from inside its loop. The records in
// quillanFpp outlast the contexts, and their state word decides who may claim one, while the
// fastpath lock guards publishing and freeing.
QuillanFastpathPersist quillanFpp[QUILLAN_MAX_FASTPATHS];
QuillanFastpath* quillanFastpaths[QUILLAN_MAX_FASTPATHS];
uint32_t quillanFreeTableActionType = 3;

namespace {

// A record moves kNone, kCreating, kIdle, then between kIdle and kRunning with each run, and from
// kRunning through kReleasing back to kNone. A failed creation returns to kNone directly.
enum : uint32_t { kNone = 0, kCreating = 1, kRunning = 2, kIdle = 3, kReleasing = 4 };
constexpr uint32_t kFreeTable = 32768;
// As a successor or as the target of f_migrate_set this means no lcore at all.
constexpr uint32_t kNoCore = 0xFFFFFFFFu;

hxk_Spinlock gFpLock = nullptr;
std::atomic<uint32_t> gNumFastpaths{0};
bool gInited = false;

// The builtin is undefined for zero, so callers loop only while the mask is non-zero.
inline uint32_t Ctz(uint64_t m) { return static_cast<uint32_t>(__builtin_ctzll(m)); }

// Also takes a half-built context, as the block is zeroed at creation and tables that are still
// null are skipped. Slow-path state is not covered: callers destroy that first.
void FreeContext(QuillanFastpath* fp) {
  if (fp == nullptr) return;
  Quillan_FlowTablesDestroy(fp);
  Quillan_HeapFree(fp->pool);
  Quillan_HeapFree(fp->freeTable);
  Quillan_HeapFree(fp);
}

// Polls each port in inMask once and returns the number of packets received. Ports sit in two
// 64-bit words, so bit 3 of the second word is port 67.
uint32_t ProcessInPorts(QuillanFastpath* fp) {
  QuillanSwitch* sw = fp->sw;
  bool fcOn = sw->flags & 1u;
  bool overlay = sw->numVniPorts != 0;
  bool sampling = sw->numIpfixPorts != 0;
  uint32_t total = 0;
  for (uint32_t half = 0; half < 2; ++half) {
    // Works on a copy of the mask; m &= m - 1 drops the lowest set bit, so 1010 becomes 1000 and
    // then zero ends the loop.
    for (uint64_t m = fp->inMask[half]; m; m &= m - 1) {
      uint32_t p = half * 64 + Ctz(m);
      PortSlot& s = fp->slots[p];
      uint8_t more = 0;
      uint32_t n = s.readerOps->f_rx(s.reader, fp->rx, 8 * fp->burstSize, fp, &more);
      if (n == 0) continue;
      total += n;
      QuillanProcessPkts(fp, fp->rx, n, p, fcOn, overlay, sampling);
      // The slow-path batch goes out before the next port is polled, because the call takes a
      // single port number for the whole batch.
      if (fp->sp && fp->sp->batchCount) {
        Quillan_SpProcessPkts(fp, p, fp->sp->batchCount);
      }
    }
  }
  return total;
}

// Gives each port in outMask exactly one writer call per pass, chosen by how many packets are
// queued: flush for 0, single send for 1, bulk send for more.
uint32_t ProcessOutPorts(QuillanFastpath* fp) {
  uint32_t total = 0;
  for (uint32_t half = 0; half < 2; ++half) {
    for (uint64_t m = fp->outMask[half]; m; m &= m - 1) {
      uint32_t p = half * 64 + Ctz(m);
      PortSlot& s = fp->slots[p];
      uint8_t q = fp->queued[p];
      if (q == 0)
        total += s.writerOps->f_flush(s.writer, fp);
      else if (q == 1)
        total += s.writerOps->f_tx(s.writer, fp->tx[p][0], fp);
      else
        total += s.writerOps->f_tx_bulk(s.writer, fp->tx[p], q, fp);
      fp->queued[p] = 0;
      // Clearing the bit keeps EnqueuePkts from handing over the same port again in this pass.
      // Port 70 is bit 6 of word 1.
      fp->pendingMask[p / 64] &= ~(1ull << (p % 64));
    }
  }
  return total;
}

// Must follow ProcessOutPorts: the bits still pending then belong to ports that this lcore does
// not transmit for, and their packets go to the writer's queue instead.
void EnqueuePkts(QuillanFastpath* fp) {
  for (uint32_t half = 0; half < 2; ++half) {
    for (uint64_t m = fp->pendingMask[half]; m; m &= m - 1) {
      uint32_t p = half * 64 + Ctz(m);
      PortSlot& s = fp->slots[p];
      // A slot has no writer before a port is placed in it and after cleanup phase 2; the dummy
      // writer then takes the packets, so that none stay behind in fp->tx.
      if (s.writer == nullptr)
        Quillan_DummyWriterQueue(fp->tx[p], fp->queued[p], fp);
      else
        s.writerOps->f_tx_queue(s.writer, fp->tx[p], fp->queued[p], fp);
      fp->queued[p] = 0;
    }
    fp->pendingMask[half] = 0;
  }
}

// Bit 0 of migratePending commits the readers and bit 1 the writers, so a value of 3 does both. It
// runs after the packet loop, when this lcore is not inside a reader or writer call.
void ProcessMigration(QuillanFastpath* fp) {
  if (!Quillan_FastpathTryWriteLock()) return;
  uint8_t bits = fp->persist->migratePending.load();
  for (uint32_t half = 0; half < 2; ++half) {
    if (bits & 1u)
      for (uint64_t m = fp->readerMigMask[half]; m; m &= m - 1) {
        PortSlot& s = fp->slots[half * 64 + Ctz(m)];
        if (s.reader && s.readerOps) s.readerOps->f_migrate_commit(s.reader, fp);
      }
    if (bits & 2u)
      for (uint64_t m = fp->writerMigMask[half]; m; m &= m - 1) {
        PortSlot& s = fp->slots[half * 64 + Ctz(m)];
        if (s.writer && s.writerOps) s.writerOps->f_migrate_commit(s.writer, fp);
      }
    // Only the side just committed is cleared; the other side's mask waits for its own bit.
    if (bits & 1u) fp->readerMigMask[half] = 0;
    if (bits & 2u) fp->writerMigMask[half] = 0;
  }
  fp->persist->migratePending = 0;
  Quillan_FastpathWriteUnlock();
}

// Runs on the lcore being stopped, with the write lock held throughout, so nobody who looks up a
// context under the lock can see it half torn down. Anything but a running state gives HXK_BUSY
// and changes nothing.
HXK_ReturnStatus Release(QuillanFastpath* fp) {
  Quillan_FastpathWriteLock();
  QuillanFastpathPersist* r = fp->persist;
  uint32_t expect = kRunning;
  if (!r->state.compare_exchange_strong(expect, kReleasing)) {
    Quillan_FastpathWriteUnlock();
    return HXK_BUSY;
  }
  QuillanSwitch* sw = fp->sw;
  // The switch's deletion waits for its lcores to leave; a reference keeps
  // it until this release has finished touching it.
  hxk_SpinlockLock(sw->lock);
  ++sw->refCount;
  hxk_SpinlockUnlock(sw->lock);
  // stopArg is one byte, so a stop argument of -1 arrives as 0xFF and means no successor, while 5
  // names lcore 5.
  uint32_t successor = fp->stopArg == 0xFF ? kNoCore : fp->stopArg;
  (void)Quillan_SWDissociateFastpath(sw, fp, successor);
  // The record outlives the context; a request left set would stop the next context on this lcore
  // in its first pass.
  r->stopRequest = 0;
  r->state = kNone;
  Quillan_SlowpathDestroy(fp);
  gNumFastpaths.fetch_sub(1);
  sw->fastpaths[fp->lcore] = nullptr;
  // Emptying returns the action objects to the context's free table, so both tables must be
  // emptied before FreeContext releases that memory.
  QuillanEmptyFlowTableInt(fp, 0);
  QuillanEmptyFlowTableInt(fp, 1);
  FreeContext(fp);
  // Pairs with the reference taken above; sw must not be touched after this.
  Quillan_SWDeref(sw);
  Quillan_FastpathWriteUnlock();
  return HXK_OK;
}

}  // namespace

void Quillan_FastpathReadLock() { hxk_SpinlockReadLock(gFpLock); }
void Quillan_FastpathReadUnlock() { hxk_SpinlockReadUnlock(gFpLock); }
void Quillan_FastpathWriteLock() { hxk_SpinlockWriteLock(gFpLock); }
void Quillan_FastpathWriteUnlock() { hxk_SpinlockWriteUnlock(gFpLock); }
bool Quillan_FastpathTryWriteLock() {
  // The platform offers no try on reader-writer locks; an lcore only gives
  // up its migration commit when a control path holds the lock, which the
  // lcore cannot tell apart here, so it takes it (control paths hold it
  // briefly and never wait on an lcore while holding it).
  hxk_SpinlockWriteLock(gFpLock);
  return true;
}

// Must succeed before any other call here takes a lock. On failure the locks made so far are
// destroyed and gInited stays false, which turns a later cleanup into a no-op.
HXK_ReturnStatus Quillan_FastpathInit() {
  for (auto& f : quillanFastpaths) f = nullptr;
  for (auto& r : quillanFpp) {
    r.hits = r.groupHits = r.slowpathPkts = r.extra = 0;
    r.gen = 0;
    r.state = kNone;
    r.ageCursor[0] = r.ageCursor[1] = 0;
    r.stopRequest = r.checkProgress = r.clearStats = r.migratePending = 0;
    // Nulled for all records before the first lock is created, so the error path finds null and
    // not a stale handle in records it had not reached.
    r.flowTableLock = nullptr;
  }
  for (auto& r : quillanFpp) {
    HXK_ReturnStatus st = Quillan_CreateLock("quillanFlowTableLock", 4104, HXK_SPINLOCK, &r.flowTableLock);
    if (st != HXK_OK) {
      QLOG("Fail to create flow table lock\n");
      for (auto& x : quillanFpp) Quillan_DestroyLock(&x.flowTableLock);
      return st;
    }
  }
  HXK_ReturnStatus st = Quillan_CreateLock("quillanFastpathLock", 4096, HXK_SPINLOCK_RW, &gFpLock);
  if (st != HXK_OK) {
    QLOG("Fail to allocate fastpath lock\n");
    for (auto& x : quillanFpp) Quillan_DestroyLock(&x.flowTableLock);
    return st;
  }
  gNumFastpaths = 0;
  Quillan_InitPktTypeArrays();
  gInited = true;
  return HXK_OK;
}

// Blocks without a time limit until the global table is empty, so the lcores must have been asked
// to stop. The locks go last because a release and flow ageing still use them.
void Quillan_FastpathCleanup() {
  if (!gInited) return;
  for (;;) {
    bool any = false;
    for (auto* f : quillanFastpaths) any |= f != nullptr;
    if (!any) break;
    hxk_WorldSleep(10);
  }
  for (auto& x : quillanFpp) Quillan_DestroyLock(&x.flowTableLock);
  Quillan_DestroyLock(&gFpLock);
  gInited = false;
}

// A null switch selects the global table. Off the lcore itself, the result is good only while the
// fastpath lock is held, since a release frees the context under the write lock.
QuillanFastpath* Quillan_FastpathOf(QuillanSwitch* sw, uint32_t lcore) {
  if (lcore >= QUILLAN_MAX_FASTPATHS) return nullptr;
  return (sw ? sw->fastpaths : quillanFastpaths)[lcore];
}

// Reserves the record under the lock, builds the context without it, then takes the lock again to
// publish. sw must not be null.
HXK_ReturnStatus Quillan_FastpathCreate(QuillanSwitch* sw, uint32_t lcore) {
  if (lcore >= QUILLAN_MAX_FASTPATHS) return HXK_FAILURE;
  QuillanFastpathPersist* r = &quillanFpp[lcore];
  Quillan_FastpathWriteLock();
  if (r->state.load() != kNone || quillanFastpaths[lcore] != nullptr) {
    Quillan_FastpathWriteUnlock();
    return HXK_FAILURE;
  }
  // The reservation covers the long unlocked stretch: a second create fails, a stop gets
  // HXK_NOT_READY and a run cannot claim the record.
  r->state = kCreating;
  Quillan_FastpathWriteUnlock();
  // Only gives the record back; each caller frees what it has built before calling it.
  auto fail = [r](HXK_ReturnStatus st) {
    r->state = kNone;
    return st;
  };
  uint64_t affinity = 0;
  HXK_ReturnStatus st = hxk_QuillanGetMemAffinityFromCtxID(lcore, &affinity);
  if (st != HXK_OK) return fail(st);
  auto* fp = static_cast<QuillanFastpath*>(Quillan_HeapAlignWithAffinity(sizeof(QuillanFastpath), 4096, affinity,
                                                                         nullptr));
  if (fp == nullptr) return fail(HXK_NO_MEMORY);
  // The error paths and the port masks rely on this zeroing: null pointers mark what was never
  // built, and empty masks mean no port is polled.
  std::memset(static_cast<void*>(fp), 0, sizeof *fp);
  fp->lcore = static_cast<uint8_t>(lcore);
  fp->sw = sw;
  fp->affinity = affinity;
  // Has to be set before the flow tables are created, as they take it over as their initial hash
  // value.
  fp->hashSeed = hxk_Rand(static_cast<uint32_t>(hxk_TimerMonotonicCounter()) ^ lcore);
  quillanFreeTableActionType = 3;
  fp->pool = static_cast<uint8_t*>(
      Quillan_HeapAlignWithAffinity(static_cast<size_t>(kFreeTable) * 256, 64, affinity, nullptr));
  fp->freeTable = static_cast<QuillanActionObject**>(
      Quillan_HeapAlignWithAffinity(kFreeTable * sizeof(void*), 64, affinity, nullptr));
  if (fp->pool == nullptr || fp->freeTable == nullptr || Quillan_FlowTablesCreate(fp) != HXK_OK) {
    FreeContext(fp);
    return fail(HXK_NO_MEMORY);
  }
  // Cuts the pool into 256-byte objects, so entry 3 points at byte 768, and the whole pool is 8
  // MiB.
  for (uint32_t i = 0; i < kFreeTable; ++i)
    fp->freeTable[i] = reinterpret_cast<QuillanActionObject*>(fp->pool + static_cast<size_t>(i) * 256);
  fp->freeTableSize = kFreeTable;
  // Index of the last filled entry, 32767 for a full table, not a count.
  fp->freeTop = static_cast<int32_t>(kFreeTable - 1);
  // The dummy operations let an empty slot be called like any other, without a null check in the
  // packet loop.
  for (auto& s : fp->slots) s = PortSlot{nullptr, nullptr, &rte_port_dummy_reader_ops, &rte_port_dummy_writer_ops};
  fp->persist = r;
  fp->burstSize = sw->burstSize;
  if ((st = Quillan_SlowpathCreate(fp)) != HXK_OK) {
    FreeContext(fp);
    return fail(st);
  }
  (void)Quillan_SpSetCtxIDDWorldStorage(lcore);
  fp->worldID = static_cast<uint32_t>(hxk_WorldGetID());
  Quillan_FastpathWriteLock();
  // Entered before the association and taken out again if that fails, all under one hold of the
  // lock, so lock holders never see the failed context.
  sw->fastpaths[lcore] = fp;
  r->worldID = fp->worldID;
  gNumFastpaths.fetch_add(1);
  st = Quillan_SWAssociateFastpath(sw, fp);
  if (st != HXK_OK) {
    sw->fastpaths[lcore] = nullptr;
    gNumFastpaths.fetch_sub(1);
    Quillan_FastpathWriteUnlock();
    Quillan_SlowpathDestroy(fp);
    FreeContext(fp);
    return fail(st);
  }
  uint32_t expect = kCreating;
  // From here on Quillan_FastpathRun can claim the context.
  r->state.compare_exchange_strong(expect, kIdle);
  Quillan_FastpathWriteUnlock();
  return HXK_OK;
}

// Returns before anything has stopped. The lcore acts on the flag in its next loop pass, so an
// idle context stays until the host runs it again.
HXK_ReturnStatus Quillan_FastpathStop(QuillanSwitch* sw, uint32_t lcore, int32_t arg) {
  if (lcore >= QUILLAN_MAX_FASTPATHS) return HXK_BAD_PARAM;
  QuillanFastpathPersist* r = &quillanFpp[lcore];
  HXK_ReturnStatus st = HXK_OK;
  Quillan_FastpathWriteLock();
  QuillanFastpath* fp = Quillan_FastpathOf(sw, lcore);
  uint32_t s = r->state.load();
  if (fp == nullptr || r->stopRequest.load() || s == kNone) {
    st = HXK_EALREADY;
  } else if (s == kCreating || s == kReleasing) {
    st = HXK_NOT_READY;
  } else {
    // Stored ahead of the flag, because the lcore reads it once it has seen the request.
    fp->stopArg = static_cast<uint8_t>(arg);
    r->stopRequest = 1;
  }
  Quillan_FastpathWriteUnlock();
  return st;
}

// Does at most 1024 passes, then ageing, checks, counter resets and migration, and returns HXK_OK
// for the host to call again. HXK_NOT_READY means that the context was not idle or has just been
// released.
HXK_ReturnStatus Quillan_FastpathRun(uint32_t lcore) {
  if (lcore >= QUILLAN_MAX_FASTPATHS) return HXK_BAD_PARAM;
  QuillanFastpathPersist* r = &quillanFpp[lcore];
  uint32_t expect = kIdle;
  // The context may be read only after this exchange succeeds; it also keeps two callers from
  // running the same lcore at once.
  if (!r->state.compare_exchange_strong(expect, kRunning)) return HXK_NOT_READY;
  QuillanFastpath* fp = quillanFastpaths[lcore];
  QuillanSwitch* sw = fp->sw;
  uint64_t last = hxk_GetTimerCycles();
  fp->burstSize = sw->burstSize.load();
  // Four bursts, capped at 256: a burst of 32 gives 128, a burst of 100 gives 256.
  fp->flushBudget = fp->burstSize * 4 > 256 ? 256 : fp->burstSize * 4;
  uint64_t work = 0, sampled = 0;
  for (uint32_t it = 0; it < 1024; ++it) {
    // Each pass advances the generation that grace periods watch. From 6 it goes to 7, and parity
    // becomes 1.
    fp->parity = static_cast<uint32_t>(r->gen.fetch_add(1) + 1) & 1u;
    if (fp->sp && !rte_ring_empty(fp->sp->fromSp)) work += QuillanProcessSpQueued(fp);
    uint32_t in = ProcessInPorts(fp);
    uint32_t out = ProcessOutPorts(fp);
    EnqueuePkts(fp);
    // Tested after both output steps, so packets handled in this pass have left fp->tx before the
    // context is freed.
    if (r->stopRequest.load()) {
      r->gen.fetch_add(1);
      // Frees fp, so nothing of it may be used after this call.
      Release(fp);
      return HXK_NOT_READY;
    }
    work += in + out + fp->accepted;
    fp->accepted = 0;
    // Reads the clock on every fourth pass only. The whole interval counts as busy if work grew at
    // all: from 100 to 140 adds 40 to processedPkts.
    if ((it & 3u) == 3u) {
      uint64_t now = hxk_GetTimerCycles();
      fp->totalCycles += now - last;
      if (work > sampled) {
        fp->busyCycles += now - last;
        fp->processedPkts += work - sampled;
      }
      sampled = work;
      last = now;
    }
    // More than 131071 units of work end the loop early, so that heavy traffic cannot hold off the
    // housekeeping below.
    if (work > 0x1FFFF) break;
  }
  QuillanFlowTableAging(fp);
  // Reading and clearing in one step keeps a request that arrives during the check for the next
  // run.
  if (r->checkProgress.exchange(0)) {
    for (uint32_t half = 0; half < 2; ++half)
      for (uint64_t m = fp->outMask[half]; m; m &= m - 1) {
        PortSlot& s = fp->slots[half * 64 + Ctz(m)];
        if (s.writer && s.writerOps) s.writerOps->f_check(s.writer, fp);
      }
  }
  if (r->clearStats.exchange(0)) {
    r->hits = r->groupHits = r->slowpathPkts = r->extra = 0;
    for (auto& c : r->fpo) c = 0;
  }
  if (r->migratePending.load()) ProcessMigration(fp);
  // Leaving kRunning also ends any grace period that waits on this lcore.
  r->state.exchange(kIdle);
  return HXK_OK;
}

// All ones stands for an lcore outside its run. The index is not checked here, so callers must
// keep it below QUILLAN_MAX_FASTPATHS.
uint64_t Quillan_GetFastpathGen(QuillanSwitch*, uint32_t lcore) {
  QuillanFastpathPersist* r = &quillanFpp[lcore];
  return r->state.load() == kRunning ? r->gen.load() : ~0ull;
}

// Every lcore of the switch that was inside its loop has started a new
// iteration (or left the loop) since the snapshot.
void Quillan_WaitForGracePeriod(QuillanSwitch* sw) {
  uint64_t snap[QUILLAN_MAX_FASTPATHS];
  // Both loops use this one copy, so the second reads only snapshots that the first has filled in.
  uint64_t mask = sw->fastpathMask;
  for (uint32_t n = 0; n < QUILLAN_MAX_FASTPATHS; ++n)
    if (mask & (1ull << n)) snap[n] = Quillan_GetFastpathGen(sw, n);
  for (uint32_t n = 0; n < QUILLAN_MAX_FASTPATHS; ++n) {
    if (!(mask & (1ull << n)) || snap[n] == ~0ull) continue;
    // The caller must not hold the fastpath lock: an lcore committing a migration waits for that
    // lock while still running, and its generation would never move.
    for (;;) {
      uint64_t g = Quillan_GetFastpathGen(sw, n);
      // With a snapshot of 41, either 42 or the all-ones value of a finished run ends the wait.
      if (g != snap[n]) break;
      hxk_WorldSleep(50);
    }
  }
}

// Requests add up until the lcore handles them: 1 followed by 2 leaves 3.
void Quillan_FastpathSetMigratePending(QuillanSwitch*, uint32_t lcore, uint8_t bits) {
  if (lcore < QUILLAN_MAX_FASTPATHS) quillanFpp[lcore].migratePending.fetch_or(bits);
}

// Fills the slot only on lcores that are in the switch's mask and have a context; on others
// nothing is stored.
void Quillan_InitFastpathPort(QuillanSwitch* sw, uint32_t port, void* reader, void* writer,
                              const rte_port_reader_ops* rops, const rte_port_writer_ops* wops) {
  for (uint32_t n = 0; n < QUILLAN_MAX_FASTPATHS; ++n) {
    QuillanFastpath* fp = sw->fastpaths[n];
    if (!(sw->fastpathMask & (1ull << n)) || fp == nullptr) continue;
    fp->slots[port] = PortSlot{reader, writer, rops, wops};
    fp->bypass[port][0] = fp->bypass[port][1] = 0;
  }
}

// Swaps in the dummy operations but leaves the reader and writer pointers, so an lcore already
// inside a real operation still finds its object.
void Quillan_CleanupFastpathPortPhase1(QuillanPort* port) {
  QuillanSwitch* sw = port->sw;
  for (uint32_t n = 0; n < QUILLAN_MAX_FASTPATHS; ++n) {
    QuillanFastpath* fp = sw->fastpaths[n];
    if (!(sw->fastpathMask & (1ull << n)) || fp == nullptr) continue;
    fp->slots[port->index].readerOps = &rte_port_dummy_reader_ops;
    fp->slots[port->index].writerOps = &rte_port_dummy_writer_ops;
  }
}

// Comes after phase 1; the other way round, a slot would pair real operations with a null object.
void Quillan_CleanupFastpathPortPhase2(QuillanPort* port) {
  QuillanSwitch* sw = port->sw;
  for (uint32_t n = 0; n < QUILLAN_MAX_FASTPATHS; ++n) {
    QuillanFastpath* fp = sw->fastpaths[n];
    if (!(sw->fastpathMask & (1ull << n)) || fp == nullptr) continue;
    fp->slots[port->index].reader = nullptr;
    fp->slots[port->index].writer = nullptr;
  }
}

// Generic and vNIC ports: queue 0 of both sides on the load balancer's
// first core for the port.
void Quillan_PlacePortOnFastpaths(QuillanSwitch* sw, QuillanPort* port) {
  if (sw->fastpathMask == 0) return;
  if (port->kind == QUILLAN_PORT_UPLINK) {
    Quillan_PlaceUplinkOnFastpaths(sw, port);
    return;
  }
  uint32_t lcore = Quillan_GetVNicInitialPlacement(sw, port);
  // An index out of range means that no core was chosen, and the port stays unplaced.
  if (lcore >= QUILLAN_MAX_FASTPATHS) return;
  QuillanFastpath* fp = sw->fastpaths[lcore];
  if (fp == nullptr) return;
  port->readerOps->f_migrate_set(port->reader, fp, 0, lcore);
  port->writerOps->f_migrate_set(port->writer, fp, 0, lcore);
}

// Undoes the placement by asking each side which lcore holds queue 0 and migrating that queue to
// kNoCore. A side that has no lcore is left alone.
void Quillan_RemovePortFromFastpath(QuillanPort* port) {
  QuillanSwitch* sw = port->sw;
  if (port->kind == QUILLAN_PORT_UPLINK) {
    Quillan_RemoveUplinkFromFastpaths(port);
    return;
  }
  if (port->reader && port->readerOps) {
    rte_port_qlm q{};
    port->readerOps->f_qlm_get(port->reader, &q);
    if (q.n > 0 && q.lcore[0] != kNoCore)
      port->readerOps->f_migrate_set(port->reader, Quillan_FastpathOf(sw, q.lcore[0]), 0, kNoCore);
  }
  if (port->writer && port->writerOps) {
    rte_port_qlm q{};
    port->writerOps->f_qlm_get(port->writer, &q);
    if (q.n > 0 && q.lcore[0] != kNoCore)
      port->writerOps->f_migrate_set(port->writer, Quillan_FastpathOf(sw, q.lcore[0]), 0, kNoCore);
  }
}

}  // namespace ozn::quillan

using namespace ozn::quillan;

// The counters come from the lasting record, so they are filled in even when the lcore has no
// context and the result is HXK_NOT_FOUND; only the flow count needs the context.
extern "C" HXK_ReturnStatus Quillan_FastpathFlowStats(QuillanSwitch* sw, uint32_t lcore, QuillanFlowStats* out,
                                                      uint8_t clear) {
  if (lcore >= QUILLAN_MAX_FASTPATHS || out == nullptr) return HXK_BAD_PARAM;
  QuillanFastpathPersist* r = &quillanFpp[lcore];
  *out = QuillanFlowStats{};
  out->lcore = lcore;
  out->hits = r->hits;
  out->slowpathPkts = r->slowpathPkts;
  out->fpo0 = r->fpo[0];
  out->groupHits = r->groupHits;
  out->extra = r->extra;
  // Only a request: the lcore resets the counters at the end of a run, so the values returned here
  // are those from before the reset.
  r->clearStats = clear;
  Quillan_FastpathReadLock();
  QuillanFastpath* fp = Quillan_FastpathOf(sw, lcore);
  if (fp) out->flows = fp->flowCount[0] + fp->flowCount[1];
  Quillan_FastpathReadUnlock();
  return fp ? HXK_OK : HXK_NOT_FOUND;
}
