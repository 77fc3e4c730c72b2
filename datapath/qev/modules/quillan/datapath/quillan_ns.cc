// NS instances: one open device at a time switches vNIC and uplink ports
// into measuring tables that keep traffic histograms around every burst,
// and reads them back together with the lcores' usage. The normal tables
// carry no measuring code at all.
#include "hxk/clock.h"
#include "../quillan_int.h"

namespace ozn::quillan {

namespace {

// Slot order is fixed by the recorders: 0 and 1 hold packet lengths for receive and transmit, 2
// and 3 the gaps between bursts in microseconds, 4 and 5 the burst sizes, and 6 the number of
// packets a transmit accepted.
constexpr uint32_t kHistoCount = 7;
constexpr uint64_t kLenBounds[11] = {66, 512, 1024, 1518, 4096, 9018, 16402, 32786, 65554, 131072, 262144};
constexpr uint64_t kTimeBounds[18] = {0,     10,    25,    50,     100,    250,     500,     750,     1000,
                                      2000,  5000,  10000, 20000,  50000,  100000,  500000,  1000000, 5000000};
constexpr uint64_t kSizeBounds[14] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192};
// Bucket counts by slot. They must agree with the lengths of the bound arrays that
// Quillan_NsAllocHisto picks for the same slot, or the copy of the bounds reads past an array.
constexpr uint32_t kBuckets[kHistoCount] = {11, 11, 18, 18, 14, 14, 14};

uint64_t NowUs() { return hxk_TimerMonotonicCounter() * 1000000ull / hxk_GetMonotonicCounterFrequency(); }

// The 40 bytes are the five 64-bit fields ahead of the buckets, and a bucket takes 16. A length
// histogram with 11 buckets is 216 bytes, one with 18 is 328.
uint32_t HistoSize(uint32_t buckets) { return 40 + 16 * buckets; }

// ns_histo: i64 min, i64 max, u64 sum, u64 count, u64 buckets, then
// {u64 bound, u64 count} per bucket.
struct Histo {
  int64_t min, max;
  uint64_t sum, count, buckets;
  // Declared with one element but used with as many as the buckets field says; the space behind it
  // comes from the single allocation in Quillan_NsAllocHisto.
  struct {
    uint64_t bound, count;
  } b[1];
};

// Adds one sample. A count of 0 marks an empty histogram, so the first sample sets both min and
// max whatever they held before.
void Record(Histo* h, int64_t v) {
  if (h->count == 0) {
    h->min = h->max = v;
  } else if (v < h->min) {
    h->min = v;
  } else if (v > h->max) {
    h->max = v;
  }
  h->sum += static_cast<uint64_t>(v);
  h->count += 1;
  // Bounds are inclusive and ascending, and the first match takes the sample: a length of 600
  // passes 66 and 512 and lands in the 1024 bucket. A value above the last bound goes into sum and
  // count but into no bucket, so the bucket counts may add up to less than count.
  for (uint64_t i = 0; i < h->buckets; ++i)
    if (static_cast<uint64_t>(v) <= h->b[i].bound) {
      h->b[i].count += 1;
      return;
    }
}

QuillanNsHisto* BlockOf(QuillanPort* port) { return static_cast<QuillanNsHisto*>(port->nsHisto); }

Histo* H(QuillanNsHisto* blk, uint32_t i) { return static_cast<Histo*>(blk->histo[i]); }

// Runs after the base receive, when the packets are known. The block is looked up under the
// switch's lock, the same lock that attaches, resets and detaches it, and a missing block simply
// means nothing is recorded.
void RecordRx(QuillanPort* port, MbufPtr* pkts, uint32_t n) {
  if (n == 0) return;
  QuillanSwitch* sw = port->sw;
  hxk_SpinlockLock(sw->lock);
  if (QuillanNsHisto* blk = BlockOf(port)) {
    uint64_t now = NowUs();
    for (uint32_t i = 0; i < n; ++i) Record(H(blk, 0), pkts[i]->pktLen);
    // A zero lastRxUs means no earlier burst, so the first one yields no gap. Empty polls returned
    // above, so the gap runs between bursts that carried packets.
    if (blk->lastRxUs != 0) Record(H(blk, 2), static_cast<int64_t>(now - blk->lastRxUs));
    Record(H(blk, 4), n);
    blk->lastRxUs = now;
  }
  hxk_SpinlockUnlock(sw->lock);
}

// Runs ahead of the base transmit, so no packet is read after it has been handed on. Lengths and
// burst size therefore describe what was offered, not what was taken.
void RecordTxBefore(QuillanPort* port, MbufPtr* pkts, uint32_t n) {
  QuillanSwitch* sw = port->sw;
  hxk_SpinlockLock(sw->lock);
  if (QuillanNsHisto* blk = BlockOf(port)) {
    uint64_t now = NowUs();
    for (uint32_t i = 0; i < n; ++i) Record(H(blk, 1), pkts[i]->pktLen);
    if (blk->lastTxUs != 0) Record(H(blk, 3), static_cast<int64_t>(now - blk->lastTxUs));
    Record(H(blk, 5), n);
    blk->lastTxUs = now;
  }
  hxk_SpinlockUnlock(sw->lock);
}

// Counts what the base operation reported as taken. With 32 packets offered and 5 accepted, slot 5
// gets a 32 and slot 6 a 5; a result of zero leaves no sample.
void RecordTxAfter(QuillanPort* port, uint32_t accepted) {
  if (accepted == 0) return;
  QuillanSwitch* sw = port->sw;
  hxk_SpinlockLock(sw->lock);
  if (QuillanNsHisto* blk = BlockOf(port)) Record(H(blk, 6), accepted);
  hxk_SpinlockUnlock(sw->lock);
}

// The measuring tables wrap the normal ones of the port's kind.
template <const rte_port_reader_ops* kBase, QuillanPort* (*kPortOf)(void*)>
struct NsReader {
  static uint32_t Rx(void* r, MbufPtr* pkts, uint32_t max, QuillanFastpath* fp, uint8_t* more) {
    uint32_t n = kBase->f_rx(r, pkts, max, fp, more);
    RecordRx(kPortOf(r), pkts, n);
    return n;
  }
  static rte_port_reader_ops Table() {
    // Starts from a copy of the base table, so the operations not replaced here, such as
    // f_qlm_get, behave as before. The copy is made when the table object is initialized, so the
    // base must hold its values by then.
    rte_port_reader_ops t = *kBase;
    t.f_rx = Rx;
    return t;
  }
};

template <const rte_port_writer_ops* kBase, QuillanPort* (*kPortOf)(void*)>
struct NsWriter {
  static uint32_t Tx(void* w, MbufPtr pkt, QuillanFastpath* fp) {
    QuillanPort* port = kPortOf(w);
    RecordTxBefore(port, &pkt, 1);
    uint32_t done = kBase->f_tx(w, pkt, fp);
    RecordTxAfter(port, done);
    return done;
  }
  static uint32_t TxBulk(void* w, MbufPtr* pkts, uint32_t n, QuillanFastpath* fp) {
    QuillanPort* port = kPortOf(w);
    RecordTxBefore(port, pkts, n);
    uint32_t done = kBase->f_tx_bulk(w, pkts, n, fp);
    RecordTxAfter(port, done);
    return done;
  }
  // A flush offers no new packets, so only the accepted count is recorded; lengths and gaps were
  // taken when the packets came in through Tx or TxBulk.
  static uint32_t Flush(void* w, QuillanFastpath* fp) {
    uint32_t done = kBase->f_flush(w, fp);
    RecordTxAfter(kPortOf(w), done);
    return done;
  }
};

// These three give the port lookups one common signature, so that they can serve as template
// arguments for the wrappers.
QuillanPort* VnicPort(void* p) { return rte_port_vnic_port_of(p); }
QuillanPort* UplinkReaderPort(void* p) { return rte_port_uplink_reader_port(p); }
QuillanPort* UplinkWriterPort(void* p) { return rte_port_uplink_writer_port(p); }

template <typename W>
rte_port_writer_ops WriterTable(const rte_port_writer_ops& base) {
  rte_port_writer_ops t = base;
  t.f_tx = W::Tx;
  t.f_tx_bulk = W::TxBulk;
  t.f_flush = W::Flush;
  return t;
}

// Address of the state byte of the instance that owns measuring, or null when none does. Comparing
// addresses tells the owner from other open instances.
std::atomic<uint8_t*> gRunning{nullptr};

}  // namespace

const rte_port_reader_ops rte_port_vnic_reader_ops_ns = NsReader<&rte_port_vnic_reader_ops, VnicPort>::Table();
const rte_port_writer_ops rte_port_vnic_writer_ops_ns =
    WriterTable<NsWriter<&rte_port_vnic_writer_ops, VnicPort>>(rte_port_vnic_writer_ops);
const rte_port_reader_ops rte_port_uplink_reader_ops_ns =
    NsReader<&rte_port_uplink_reader_ops, UplinkReaderPort>::Table();
const rte_port_writer_ops rte_port_uplink_writer_ops_ns =
    WriterTable<NsWriter<&rte_port_uplink_writer_ops, UplinkWriterPort>>(rte_port_uplink_writer_ops);

// Builds one zeroed allocation holding the block and its seven histograms. Zeroing matters: Record
// relies on count being 0 and the recorders on the last-burst times being 0.
HXK_ReturnStatus Quillan_NsAllocHisto(QuillanNsHisto** out) {
  uint32_t body = 0;
  // A record is an 8-byte head plus the histogram. Seven heads and field groups make 336 bytes and
  // the 100 buckets 1600, so the body is 1936 bytes, the figure PortHisto checks for.
  for (uint32_t b : kBuckets) body += 8 + HistoSize(b);
  auto* blk = static_cast<QuillanNsHisto*>(Quillan_HeapAlign(sizeof(QuillanNsHisto) + body, 64));
  if (blk == nullptr) return HXK_NO_MEMORY;
  std::memset(static_cast<void*>(blk), 0, sizeof(QuillanNsHisto) + body);
  uint8_t* at = blk->body;
  for (uint32_t i = 0; i < kHistoCount; ++i) {
    uint32_t size = HistoSize(kBuckets[i]);
    // The head holds the slot number and the histogram's size. PortHisto copies the body out as it
    // stands, so this layout is also what the reader of the query sees.
    std::memcpy(at, &i, 4);
    std::memcpy(at + 4, &size, 4);
    auto* h = reinterpret_cast<Histo*>(at + 8);
    h->buckets = kBuckets[i];
    const uint64_t* bounds = i < 2 ? kLenBounds : (i < 4 ? kTimeBounds : kSizeBounds);
    for (uint32_t k = 0; k < kBuckets[i]; ++k) h->b[k].bound = bounds[k];
    blk->histo[i] = h;
    at += 8 + size;
  }
  blk->bodyLen = body;
  *out = blk;
  return HXK_OK;
}

// Clears the caller's pointer, not the port's: whoever frees a block attached to a port has to
// clear nsHisto as well. A null block is accepted.
void Quillan_NsDestroyHisto(QuillanNsHisto** blk) {
  if (*blk != nullptr) Quillan_HeapFree(*blk);
  *blk = nullptr;
}

// Clears sums and counts but keeps the bounds. min and max may stay, because Record overwrites
// both while count is 0. The caller holds the switch's lock, so no sample is half written.
void Quillan_NsResetHisto(QuillanNsHisto** blk) {
  if (*blk == nullptr) return;
  for (uint32_t i = 0; i < kHistoCount; ++i) {
    Histo* h = H(*blk, i);
    h->sum = h->count = 0;
    for (uint64_t k = 0; k < h->buckets; ++k) h->b[k].count = 0;
  }
}

// Checks a request and, where it concerns histograms, claims measuring for this instance. It needs
// 20 bytes of input: magic at 0, sub-command at 8, switch at 12, port slot at 16.
// Quillan_NsDispatch reads the same bytes with no length check of its own, so this has to succeed
// first.
HXK_ReturnStatus Quillan_NsHandleInstance(uint8_t* state, uint32_t cmd, const uint8_t* in, uint32_t inLen,
                                          const uint8_t* out, const uint32_t* outLen) {
  if (in == nullptr || inLen < 20) return HXK_BAD_PARAM;
  if (cmd == QUILLAN_NS_QUERY && (out == nullptr || outLen == nullptr || *outLen == 0)) return HXK_BAD_PARAM;
  uint32_t magic, sub;
  std::memcpy(&magic, in, 4);
  std::memcpy(&sub, in + 8, 4);
  bool set = sub >= 0x57A71001u && sub <= 0x57A71003u, query = sub >= 0x57A72001u && sub <= 0x57A72004u;
  if (!(set || query) || magic != 0xBEEFBEEFu) return HXK_BAD_PARAM;
  // Queries from this value up touch no histogram, so any instance may issue them without owning
  // measuring.
  if (sub >= 0x57A72002u) return HXK_OK;
  if (*state != 0) return HXK_OK;
  uint8_t* expected = nullptr;
  // The exchange lets one instance win even when two race. The loser gets HXK_NOT_READY until the
  // owner goes through Quillan_NsCleanupInstance.
  if (!gRunning.compare_exchange_strong(expected, state)) return HXK_NOT_READY;
  *state = 1;
  return HXK_OK;
}

// Caller holds the fast-path write lock and the switch's lock.
void Quillan_NsSetTables(QuillanPort* port, bool measuring) {
  bool block = port->flags & QUILLAN_PF_BLOCKING;
  if (port->kind == QUILLAN_PORT_UPLINK) {
    port->readerOps = measuring ? &rte_port_uplink_reader_ops_ns : &rte_port_uplink_reader_ops;
    port->writerOps = measuring ? &rte_port_uplink_writer_ops_ns : &rte_port_uplink_writer_ops;
  } else if (port->kind == QUILLAN_PORT_VNIC && !block) {
    port->readerOps = measuring ? &rte_port_vnic_reader_ops_ns : &rte_port_vnic_reader_ops;
    port->writerOps = measuring ? &rte_port_vnic_writer_ops_ns : &rte_port_vnic_writer_ops;
  } else {
    return;  // a blocked vNIC keeps its blocked tables
  }
  // The flag follows the tables actually installed. The blocked case returned above, before
  // touching it, and cleanup uses the flag to find ports to switch back.
  if (measuring) port->flags |= QUILLAN_PF_NS;
  else port->flags &= static_cast<uint8_t>(~QUILLAN_PF_NS);
  // An enabled port is already in use by the lcores, so the new tables are passed on to them here;
  // for any other state only the port's own pointers change.
  if (port->state == PORT_ENABLED)
    Quillan_InitFastpathPort(port->sw, port->index, port->reader, port->writer, port->readerOps, port->writerOps);
}

// Ends measuring on all switches not being deleted, for the owning instance alone. It first
// collects references under the table lock, then handles the switches one by one, since waiting
// for a grace period should not happen with that lock held.
void Quillan_NsCleanupInstance(uint8_t* state) {
  if (state == nullptr || *state == 0 || gRunning.load() != state) return;
  QuillanSwitch* marked[QUILLAN_MAX_SWITCHES] = {};
  uint32_t count = 0;
  QuillanSwitch* const* t = Quillan_LockSwitchTable(&count);
  for (uint32_t i = 0; i < QUILLAN_MAX_SWITCHES; ++i) {
    QuillanSwitch* sw = t[i];
    if (sw == nullptr || sw->state.load() == SW_DELETING) continue;
    hxk_SpinlockLock(sw->lock);
    // The reference keeps the switch in place for the second loop, which runs after the table has
    // been unlocked.
    ++sw->refCount;
    hxk_SpinlockUnlock(sw->lock);
    marked[i] = sw;
  }
  Quillan_UnlockSwitchTable();
  for (QuillanSwitch* sw : marked) {
    if (sw == nullptr) continue;
    // Same lock order as in StartStopReset: fast-path write lock first, then the switch's lock.
    // Reversing it in one place would allow a deadlock.
    Quillan_FastpathWriteLock();
    hxk_SpinlockLock(sw->lock);
    for (auto& port : sw->ports)
      if (port.nsHisto != nullptr && (port.flags & QUILLAN_PF_NS)) Quillan_NsSetTables(&port, false);
    hxk_SpinlockUnlock(sw->lock);
    Quillan_FastpathWriteUnlock();
    // no lcore may still be inside a measuring operation
    Quillan_WaitForGracePeriod(sw);
    hxk_SpinlockLock(sw->lock);
    for (auto& port : sw->ports) {
      auto* blk = static_cast<QuillanNsHisto*>(port.nsHisto);
      Quillan_NsDestroyHisto(&blk);
      port.nsHisto = nullptr;
    }
    --sw->refCount;
    hxk_SpinlockUnlock(sw->lock);
  }
  // Ownership is given up last, so no other instance can start measuring while blocks are still
  // being taken down.
  gRunning.store(nullptr);
  *state = 0;
}

// One record per existing lcore, in lcore order, as many as the buffer
// holds.
HXK_ReturnStatus Quillan_NsGetLcoreUsage(uint8_t* out, uint32_t* len) {
  // The header takes 20 bytes and a record 32, so the 1044 bytes the dispatcher demands give room
  // for 32 records. The count and size fields are written even when room is 0, so the buffer must
  // have at least 20 bytes.
  uint32_t room = *len < 20 ? 0 : (*len - 20) / 32;
  uint32_t n = 0;
  Quillan_FastpathReadLock();
  for (uint32_t c = 0; c < QUILLAN_MAX_FASTPATHS && n < room; ++c) {
    QuillanFastpath* fp = quillanFastpaths[c];
    if (fp == nullptr) continue;
    uint8_t* r = out + 20 + 32 * n;
    std::memcpy(r, &c, 4);
    std::memcpy(r + 8, &fp->busyCycles, 8);
    std::memcpy(r + 16, &fp->totalCycles, 8);
    std::memcpy(r + 24, &fp->processedPkts, 8);
    ++n;
  }
  Quillan_FastpathReadUnlock();
  uint32_t size = 32;
  std::memcpy(out + 12, &n, 4);
  std::memcpy(out + 16, &size, 4);
  *len = 20 + 32 * n;
  return HXK_OK;
}

namespace {

// Fills bytes 0 to 11 of a reply; what starts at byte 12 belongs to the individual query.
void Header(uint8_t* out, uint32_t type) {
  uint32_t h[3] = {0xF00DF00Du, 0, type};
  std::memcpy(out, h, 12);
}

// Carries out start (1001), stop (1002) and reset (1003), as the low digits of the sub-command
// say. The slot must already be within range, which the dispatcher checks.
HXK_ReturnStatus StartStopReset(uint32_t sub, uint32_t swID, uint32_t slot) {
  QuillanSwitch* sw = nullptr;
  HXK_ReturnStatus st = Quillan_FindByIDAndRefSW(swID, &sw);
  if (st != HXK_OK) return st;
  QuillanNsHisto* fresh = nullptr;
  // The block is allocated before any lock is taken, so the locked section has no allocation in it
  // and cannot fail for lack of memory.
  if (sub == 0x57A71001u && (st = Quillan_NsAllocHisto(&fresh)) != HXK_OK) {
    Quillan_SWDeref(sw);
    return st;
  }
  QuillanNsHisto* gone = nullptr;
  Quillan_FastpathWriteLock();
  hxk_SpinlockLock(sw->lock);
  QuillanPort& port = sw->ports[slot];
  bool measurable = port.kind == QUILLAN_PORT_VNIC || port.kind == QUILLAN_PORT_UPLINK;
  st = HXK_OK;
  if (sub == 0x57A71001u) {
    if (port.state != PORT_ENABLED) {
      st = HXK_NOT_READY;
    } else if (!measurable) {
      st = HXK_NOT_SUPPORTED;
    } else if (port.nsHisto == nullptr) {
      // Clearing fresh passes ownership to the port. If the port already has a block, start
      // returns HXK_OK, keeps the running histograms, and the unused block is freed at the end.
      port.nsHisto = fresh;
      fresh = nullptr;
      Quillan_NsSetTables(&port, true);
    }
  } else if (sub == 0x57A71002u) {
    if (!measurable) {
      st = HXK_NOT_SUPPORTED;
    } else if (port.nsHisto == nullptr) {
      st = HXK_NOT_READY;
    } else {
      // Normal tables go in first, so bursts that begin later no longer measure, while operations
      // already under way still find the block attached.
      Quillan_NsSetTables(&port, false);
      gone = static_cast<QuillanNsHisto*>(port.nsHisto);
    }
  } else {
    auto* blk = static_cast<QuillanNsHisto*>(port.nsHisto);
    if (blk == nullptr) st = HXK_NOT_READY;
    else Quillan_NsResetHisto(&blk);
  }
  hxk_SpinlockUnlock(sw->lock);
  Quillan_FastpathWriteUnlock();
  if (gone != nullptr) {
    // the block goes once no lcore can be inside a measuring operation
    Quillan_WaitForGracePeriod(sw);
    hxk_SpinlockLock(sw->lock);
    port.nsHisto = nullptr;
    hxk_SpinlockUnlock(sw->lock);
    Quillan_NsDestroyHisto(&gone);
  }
  Quillan_NsDestroyHisto(&fresh);
  Quillan_SWDeref(sw);
  return st;
}

HXK_ReturnStatus PortHisto(uint32_t swID, uint32_t slot, uint8_t* out, uint32_t* len) {
  // 1948 bytes, header and body. A shorter buffer gets length 0 and HXK_BAD_PARAM, unlike
  // PortView, which reports the size it needs.
  if (*len < 12 + 1936) {
    *len = 0;
    return HXK_BAD_PARAM;
  }
  QuillanSwitch* sw = nullptr;
  HXK_ReturnStatus st = Quillan_FindByIDAndRefSW(swID, &sw);
  if (st != HXK_OK) return st;
  hxk_SpinlockLock(sw->lock);
  QuillanPort& port = sw->ports[slot];
  auto* blk = static_cast<QuillanNsHisto*>(port.nsHisto);
  if (port.state != PORT_ENABLED || blk == nullptr) {
    st = HXK_NOT_READY;
  } else {
    Header(out, 0x57A72001u);
    std::memcpy(out + 12, blk->body, blk->bodyLen);
    *len = 12 + blk->bodyLen;
  }
  --sw->refCount;
  hxk_SpinlockUnlock(sw->lock);
  return st;
}

// Per switch a block of its enabled ports with the lcore of each queue.
HXK_ReturnStatus PortView(uint8_t* out, uint32_t* len) {
  // Sized for the worst case of 16 switches with 128 ports: 16 + 16 * 9228 = 147664 bytes.
  // Checking this up front means the loops below need no bounds checks.
  constexpr uint32_t kNeeded = 16 + 16 * (12 + 128 * 72);
  if (*len < kNeeded) {
    *len = kNeeded;
    return HXK_LIMIT_EXCEEDED;
  }
  Header(out, 0x57A72004u);
  uint32_t at = 16, blocks = 0, count = 0;
  // The table stays locked for the whole walk, so no references are taken here, in contrast to
  // Quillan_NsCleanupInstance.
  QuillanSwitch* const* t = Quillan_LockSwitchTable(&count);
  for (uint32_t i = 0; i < QUILLAN_MAX_SWITCHES; ++i) {
    QuillanSwitch* sw = t[i];
    if (sw == nullptr || sw->state.load() == SW_DELETING) continue;
    hxk_SpinlockLock(sw->lock);
    uint8_t* b = out + at;
    uint32_t n = 0;
    for (auto& port : sw->ports) {
      if (port.state != PORT_ENABLED) continue;
      uint8_t* e = b + 12 + 72 * n;
      uint32_t idx = port.index;
      std::memcpy(e, &idx, 4);
      std::memcpy(e + 4, &port.portID, 4);
      // An entry has 32 bytes of writer lcores at offset 8 and 32 of reader lcores at 40. 0xFF
      // marks a queue slot with no lcore.
      std::memset(e + 8, 0xFF, 64);
      rte_port_qlm q{};
      port.writerOps->f_qlm_get(port.writer, &q);
      for (uint32_t k = 0; k < q.n && k < 32; ++k) e[8 + k] = static_cast<uint8_t>(q.lcore[k]);
      q = rte_port_qlm{};
      port.readerOps->f_qlm_get(port.reader, &q);
      for (uint32_t k = 0; k < q.n && k < 32; ++k) e[40 + k] = static_cast<uint8_t>(q.lcore[k]);
      ++n;
    }
    hxk_SpinlockUnlock(sw->lock);
    // A block's length includes its own 12-byte head, so a switch with two enabled ports gives 156
    // and a reader can step from block to block. A switch with none still gets a block of 12.
    uint32_t blen = 12 + 72 * n, id = sw->swID;
    std::memcpy(b, &blen, 4);
    std::memcpy(b + 4, &id, 4);
    std::memcpy(b + 8, &n, 4);
    at += blen;
    ++blocks;
  }
  Quillan_UnlockSwitchTable();
  std::memcpy(out + 12, &blocks, 4);
  *len = at;
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus Quillan_NsDispatch(uint32_t cmd, const uint8_t* in, uint32_t, uint8_t* out, uint32_t* len) {
  uint32_t sub, swID, slot;
  std::memcpy(&sub, in + 8, 4);
  std::memcpy(&swID, in + 12, 4);
  std::memcpy(&slot, in + 16, 4);
  // The receive-queue filter request's port slot is a u16.
  if (sub == 0x57A72004u) slot &= 0xFFFFu;
  // The port view and the lcore usage cover everything and ignore switch and slot, so those are
  // not checked for them.
  bool perPort = sub != 0x57A72002u && sub != 0x57A72003u;
  if (perPort && (swID >= QUILLAN_MAX_SWITCHES || slot >= QUILLAN_MAX_PORTS)) return HXK_BAD_PARAM;
  bool set = sub <= 0x57A71003u;
  // A changing sub-command must come with the set command and a reading one with the query
  // command; a mismatch is refused before anything is done.
  if (set != (cmd == QUILLAN_NS_SET)) return HXK_BAD_PARAM;
  if (set) {
    *len = 0;
    return StartStopReset(sub, swID, slot);
  }
  switch (sub) {
    case 0x57A72001u:
      return PortHisto(swID, slot, out, len);
    case 0x57A72002u:
      return PortView(out, len);
    case 0x57A72003u:
      if (*len < 1044) {
        *len = 1044;
        return HXK_LIMIT_EXCEEDED;
      }
      Header(out, 0x57A72003u);
      return Quillan_NsGetLcoreUsage(out, len);
    // After the sub-command check in Quillan_NsHandleInstance, what is left here is the
    // receive-queue filter query. The reference holds the switch during the call.
    default: {
      QuillanSwitch* sw = nullptr;
      HXK_ReturnStatus st = Quillan_FindByIDAndRefSW(swID, &sw);
      if (st != HXK_OK) return st;
      st = Quillan_TesQGetRXQFilterInfo(sw, slot, out, len);
      Quillan_SWDeref(sw);
      return st;
    }
  }
}

}  // namespace ozn::quillan
