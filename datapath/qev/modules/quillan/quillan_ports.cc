// The port framework's generic ports (two buffer rings shared with the
// peer), their blocked tables, and the dummy port that sinks what reaches an
// empty slot.
#include "quillan_int.h"

namespace ozn::quillan {

namespace {

constexpr uint32_t kNoCore = 0xFFFFFFFFu;

struct GenericReader {
  struct rte_ring* ring;
  QuillanNotifyFn peerNotify;
  void* notifyArg;
  void* notifyArg2;
  QuillanPort* port;
  uint32_t ringSize;
  uint32_t curLcore;
  uint32_t pendingLcore;
  uint8_t blockPolls;
};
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

QuillanFastpath* Ctx(QuillanFastpath* any, uint32_t lcore) {
  if (lcore >= QUILLAN_MAX_FASTPATHS) return nullptr;
  QuillanFastpath** arr = any && any->sw ? any->sw->fastpaths : quillanFastpaths;
  return arr[lcore];
}
uint64_t SwMask(QuillanFastpath* any) { return any && any->sw ? any->sw->fastpathMask : ~0ull; }

void SetPortBit(uint64_t* m, uint16_t* count, uint32_t p) {
  uint64_t b = 1ull << (p % 64);
  if (!(m[p / 64] & b)) {
    m[p / 64] |= b;
    ++*count;
  }
}
void ClearPortBit(uint64_t* m, uint16_t* count, uint32_t p) {
  uint64_t b = 1ull << (p % 64);
  if (m[p / 64] & b) {
    m[p / 64] &= ~b;
    --*count;
  }
}

void FreeAll(MbufPtr* pkts, uint32_t n, uint32_t lcore) {
  for (uint32_t i = 0; i < n; ++i) hxk_QuillanMbufFree(pkts[i], lcore);
}

void DrainRing(struct rte_ring* ring) {
  void* objs[32];
  uint32_t n;
  while ((n = rte_ring_dequeue_burst(ring, objs, 32, nullptr)) > 0)
    for (uint32_t i = 0; i < n; ++i) hxk_QuillanMbufFree(static_cast<MbufPtr>(objs[i]), 0);
}

// The two-phase move shared by readers and writers (one queue each).
template <bool kReader, typename R>
bool MigrateSet(R* r, QuillanFastpath* fp, uint32_t target) {
  uint32_t p = r->port->index;
  if (target == kNoCore) {
    QuillanFastpath* cur = Ctx(fp, r->curLcore);
    if (cur != nullptr) {
      if (kReader) {
        cur->readerMigMask[p / 64] &= ~(1ull << (p % 64));
        ClearPortBit(cur->inMask, &cur->numInPorts, p);
      } else {
        cur->writerMigMask[p / 64] &= ~(1ull << (p % 64));
        ClearPortBit(cur->outMask, &cur->numOutPorts, p);
      }
    }
    r->curLcore = r->pendingLcore = kNoCore;
    return true;
  }
  if (target >= QUILLAN_MAX_FASTPATHS || !(SwMask(fp) & (1ull << target))) return false;
  r->pendingLcore = target;
  if (r->curLcore == kNoCore) {
    QuillanFastpath* t = Ctx(fp, target);
    if (t == nullptr) return false;
    r->curLcore = target;
    if (kReader)
      SetPortBit(t->inMask, &t->numInPorts, p);
    else
      SetPortBit(t->outMask, &t->numOutPorts, p);
    return true;
  }
  QuillanFastpath* cur = Ctx(fp, r->curLcore);
  if (cur == nullptr) return false;
  if (kReader)
    cur->readerMigMask[p / 64] |= 1ull << (p % 64);
  else
    cur->writerMigMask[p / 64] |= 1ull << (p % 64);
  Quillan_FastpathSetMigratePending(cur->sw, cur->lcore, kReader ? 1 : 2);
  return true;
}

template <bool kReader, typename R>
void MigrateCommit(R* r, QuillanFastpath* fp) {
  if (r->pendingLcore == r->curLcore) return;
  uint32_t p = r->port->index;
  QuillanFastpath* t = Ctx(fp, r->pendingLcore);
  if (t == nullptr || !(SwMask(fp) & (1ull << r->pendingLcore))) {
    r->pendingLcore = r->curLcore;
    return;
  }
  if (kReader) {
    ClearPortBit(fp->inMask, &fp->numInPorts, p);
    SetPortBit(t->inMask, &t->numInPorts, p);
  } else {
    ClearPortBit(fp->outMask, &fp->numOutPorts, p);
    SetPortBit(t->outMask, &t->numOutPorts, p);
  }
  r->curLcore = r->pendingLcore;
}

// ---- generic reader ----
void* GrCreate(void* params, uint32_t, int32_t) {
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
  r->curLcore = r->pendingLcore = kNoCore;
  if (Quillan_CreateBufring(a->rxRingSize ? a->rxRingSize : 128, 0, 0, &r->ring) != HXK_OK) {
    Quillan_HeapFree(r);
    return nullptr;
  }
  return r;
}
int GrFree(void* p) {
  auto* r = static_cast<GenericReader*>(p);
  if (r == nullptr) return -1;
  DrainRing(r->ring);
  Quillan_DestroyBufring(r->ring);
  Quillan_HeapFree(r);
  return 0;
}
uint32_t GrRx(void* p, MbufPtr* pkts, uint32_t, QuillanFastpath* fp, uint8_t* more) {
  auto* r = static_cast<GenericReader*>(p);
  uint32_t n = rte_ring_dequeue_burst(r->ring, reinterpret_cast<void**>(pkts), fp->burstSize, nullptr);
  *more = !rte_ring_empty(r->ring);
  return n;
}
uint32_t GrRxBlock(void* p, MbufPtr* pkts, uint32_t, QuillanFastpath* fp, uint8_t* more) {
  auto* r = static_cast<GenericReader*>(p);
  *more = 0;
  if (++r->blockPolls != 0) return 0;
  uint32_t n = rte_ring_dequeue_burst(r->ring, reinterpret_cast<void**>(pkts), fp->burstSize, nullptr);
  FreeAll(pkts, n, fp->lcore);
  fp->stats[r->port->index].rxDrops += n;
  return 0;
}
bool GrMigrateSet(void* p, QuillanFastpath* fp, uint32_t, uint32_t target) {
  auto* r = static_cast<GenericReader*>(p);
  if (r->ringSize == 0) return false;
  return MigrateSet<true>(r, fp, target);
}
void GrMigrateCommit(void* p, QuillanFastpath* fp) { MigrateCommit<true>(static_cast<GenericReader*>(p), fp); }
void GrQlm(void* p, rte_port_qlm* out) {
  out->n = 1;
  out->lcore[0] = static_cast<GenericReader*>(p)->curLcore;
}
uint32_t GrLcore(void* p, uint32_t) { return static_cast<GenericReader*>(p)->curLcore; }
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
  new (w) GenericWriter{};
  w->ringSize = a->txRingSize ? a->txRingSize : 128;
  w->notify = a->txNotify;
  w->notifyArg = a->notifyArg;
  w->notifyArg2 = a->txNotifyArg2;
  w->port = cp->port;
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
uint32_t Enqueue(GenericWriter* w, MbufPtr* pkts, uint32_t n, QuillanFastpath* fp) {
  uint32_t i = rte_ring_enqueue_burst(w->ring, reinterpret_cast<void* const*>(pkts), n, nullptr);
  if (i < n) {
    FreeAll(pkts + i, n - i, fp ? fp->lcore : 0);
    if (fp) fp->stats[w->port->index].txDrops += n - i;
  }
  return i;
}
void MaybeWake(GenericWriter* w, uint32_t n, uint32_t need) {
  if (w->notify == nullptr) return;
  uint32_t c = w->notifyCount.fetch_add(n) + n;
  if (c >= 32 && rte_ring_count(w->ring) >= need) {
    w->notifyCount = 0;
    w->notify(w->notifyArg, w->notifyArg2);
  }
}
uint32_t GwTx(void* p, MbufPtr m, QuillanFastpath* fp) {
  auto* w = static_cast<GenericWriter*>(p);
  Enqueue(w, &m, 1, fp);
  MaybeWake(w, 1, 32);
  return 0;
}
uint32_t GwTxBulk(void* p, MbufPtr* pkts, uint32_t n, QuillanFastpath* fp) {
  auto* w = static_cast<GenericWriter*>(p);
  Enqueue(w, pkts, n, fp);
  MaybeWake(w, n, 33);
  return 0;
}
uint32_t GwTxQueue(void* p, MbufPtr* pkts, uint32_t n, QuillanFastpath* fp) {
  Enqueue(static_cast<GenericWriter*>(p), pkts, n, fp);
  return 0;
}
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

// ---- dummy ----
void* DCreate(void*, uint32_t, int32_t) { return nullptr; }
int DFree(void*) { return 0; }
uint32_t DRx(void*, MbufPtr*, uint32_t, QuillanFastpath*, uint8_t* more) {
  *more = 0;
  return 0;
}
bool DMigrateSet(void*, QuillanFastpath*, uint32_t, uint32_t) { return false; }
void DCommit(void*, QuillanFastpath*) {}
void DQlm(void*, rte_port_qlm* out) { out->n = 0; }
uint32_t DLcore(void*, uint32_t) { return kNoCore; }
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

const rte_port_reader_ops rte_port_generic_reader_ops = {GrCreate,        GrFree, GrRx,    GrMigrateSet, GrMigrateCommit,
                                                         GrQlm,           GrLcore, nullptr, Stats};
const rte_port_reader_ops rte_port_generic_reader_ops_block = {
    GrCreate, GrFree, GrRxBlock, GrMigrateSet, GrMigrateCommit, GrQlm, GrLcore, nullptr, Stats};
const rte_port_reader_ops rte_port_dummy_reader_ops = {DCreate, DFree,  DRx,     DMigrateSet, DCommit,
                                                       DQlm,    DLcore, nullptr, Stats};
const rte_port_writer_ops rte_port_generic_writer_ops = {
    GwCreate, GwFree, GwTx,  GwTxBulk, GwTxQueue, GwTxQueue, GwCheck, GwMigrateSet, GwMigrateCommit,
    GwQlm,    GwLcore, nullptr, GwFlush, Stats};
const rte_port_writer_ops rte_port_generic_writer_ops_block = {
    GwCreate, GwFree,  GwTxBlock, GwTxBulkBlock, GwTxBulkBlock, GwTxBulkBlock, GwCheck, GwMigrateSet,
    GwMigrateCommit, GwQlm, GwLcore, nullptr, GwFlush, Stats};
const rte_port_writer_ops rte_port_dummy_writer_ops = {DCreate, DFree,  DTx,     DTxBulk, DTxBulk, DTxBulk, DCheck,
                                                       DMigrateSet, DCommit, DQlm, DLcore, nullptr, DFlush, Stats};

struct rte_ring* rte_port_generic_get_tx_ring(void* reader) { return static_cast<GenericReader*>(reader)->ring; }
struct rte_ring* rte_port_generic_get_rx_ring(void* writer) { return static_cast<GenericWriter*>(writer)->ring; }

uint32_t Quillan_DummyWriterQueue(MbufPtr* pkts, uint32_t n, QuillanFastpath* fp) {
  return rte_port_dummy_writer_ops.f_tx_queue(nullptr, pkts, n, fp);
}

}  // namespace ozn::quillan
