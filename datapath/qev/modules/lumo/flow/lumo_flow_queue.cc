// Records from the datapath: copied into one block (a spare one when the
// record is plain) or built in a spare block queued as it is handed out,
// under short locks, then moved by the collection world into their
// filter's tables.
#include <cstddef>
#include <cstring>

#include "flow/lumo_flow_internal.h"
#include "lumo2pf/lumo2pf_flowrec.h"
#include "lumo_log.h"
#include "lumo_mem.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_thresh.h"
#include "ozn_zero_record.h"
#include "pktfil/lumo_pktfil.h"

namespace lumo {

namespace {

constexpr uint8_t kRecordTypeOf[] = {3, 2, 4, 5};  // by source
constexpr uint32_t kFlowCounters = 4;

bool ToStateSide(uint32_t type) { return type == kFlowSrcStateEnd || type == kFlowSrcL2Pass; }

LumoFlowQueue& QueueOf(uint32_t type) { return ToStateSide(type) ? gFlow.stateQueue : gFlow.dropQueue; }

bool Full(int64_t active) { return active < 0 || active >= int64_t(kLumoFlowQueueMax); }

int64_t Active(const LumoFlowQueue& q) {
  return int64_t(__atomic_load_n(&q.added, __ATOMIC_RELAXED) - __atomic_load_n(&q.taken, __ATOMIC_RELAXED));
}

LumoFlowItem* Ready(const LumoFlowQueue& q) { return __atomic_load_n(&q.ready, __ATOMIC_RELAXED); }

// Under the lock: a spare into the ready slot when it is empty.  Only this
// fills the slot, so no other can have filled it since the look.
void SetReady(LumoFlowQueue& q) {
  LumoFlowItem* item = q.spare;
  if (!item || Ready(q)) return;
  q.spare = item->next;
  --q.spareCount;
  __atomic_store_n(&q.ready, item, __ATOMIC_RELEASE);
}

// Under the lock.  Only this and a give-back, under the lock, write the
// count: no locked add is needed for the readers that load it without it.
void Link(LumoFlowQueue& q, LumoFlowItem* item, uint32_t state) {
  item->next = nullptr;
  item->link = q.tail;
  __atomic_store_n(&item->state, state, __ATOMIC_RELAXED);
  *q.tail = item;
  q.tail = &item->next;
  __atomic_store_n(&q.added, q.added + 1, __ATOMIC_RELAXED);
}

void Append(LumoFlowQueue& q, LumoFlowItem* item) {
  hxk_SpinlockLock(q.lock);
  int64_t active = Active(q);
  bool kept = !Full(active);
  if (kept) Link(q, item, kFlowItemQueued);
  SetReady(q);
  hxk_SpinlockUnlock(q.lock);
  if (active < 0) hxk_LogLevel(LUMOLogThrottled, 6, "num_active is negative!: %ld\n", long(active));
  if (!kept) LumoFlowFreeItem(item);
}

bool Open() { return gFlow.up && !__atomic_load_n(&gFlow.stop, __ATOMIC_ACQUIRE); }

LumoFlowItem* TakeSpare(LumoFlowQueue& q) {
  if (Ready(q)) {
    if (LumoFlowItem* item = __atomic_exchange_n(&q.ready, nullptr, __ATOMIC_ACQUIRE)) return item;
  }
  hxk_SpinlockLock(q.lock);
  LumoFlowItem* item = q.spare;
  if (item) {
    q.spare = item->next;
    --q.spareCount;
  }
  hxk_SpinlockUnlock(q.lock);
  return item;
}

// Under the lock: a spare, the one set aside first.
LumoFlowItem* PopSpare(LumoFlowQueue& q) {
  LumoFlowItem* item = q.spare;
  if (item) {
    q.spare = item->next;
    --q.spareCount;
    return item;
  }
  return __atomic_exchange_n(&q.ready, nullptr, __ATOMIC_ACQUIRE);
}

// A block for a plain record, queued as being built when the queue has
// room; null when it has none, or no block can be had.
LumoFlowItem* Reserve(LumoFlowQueue& q) {
  LumoFlowItem* fresh = nullptr;
  for (;;) {
    hxk_SpinlockLock(q.lock);
    if (Full(Active(q))) break;
    LumoFlowItem* item = fresh ? fresh : PopSpare(q);
    if (item) {
      Link(q, item, kFlowItemBuilding);
      hxk_SpinlockUnlock(q.lock);
      return item;
    }
    hxk_SpinlockUnlock(q.lock);
    fresh = static_cast<LumoFlowItem*>(LUMOAllocFromHeap(LumoFlowHeap(), sizeof(LumoFlowItem) + kFlowRecordBase));
    if (!fresh) return nullptr;
  }
  hxk_SpinlockUnlock(q.lock);
  if (fresh) LumoFlowFreeItem(fresh);
  return nullptr;
}

// A block for an item and `size` bytes of record: a spare for a plain
// record, else one allocation.
LumoFlowItem* Block(LumoFlowQueue& q, uint32_t size) {
  LumoFlowItem* item = size == kFlowRecordBase ? TakeSpare(q) : nullptr;
  if (!item) item = static_cast<LumoFlowItem*>(LUMOAllocFromHeap(LumoFlowHeap(), sizeof(LumoFlowItem) + size));
  return item;
}

// What the filter is now, beside the record of `len` bytes after the item.
void Fill(LumoFlowItem* item, const LumoPktfilFilter* filter, const LumoFlowQueueHeader& header, uint32_t len) {
  memcpy(item->vmUuidText, filter->vmUuidText, sizeof item->vmUuidText - 1);
  memcpy(item->filter, filter->name, sizeof item->filter - 1);
  if (filter->agent) {
    memcpy(item->agent, filter->agent->name, sizeof item->agent - 1);
  } else {
    memset(item->agent, 0, sizeof item->agent);
  }
  item->vnicIndex = filter->vnicIndex;
  item->header = header;
  item->record = reinterpret_cast<uint8_t*>(item + 1);
  item->len = len;
}

uint64_t RecordId(const uint8_t* record) {
  uint64_t id;
  memcpy(&id, record + offsetof(LumoFlowRecordHead, id), sizeof id);
  return id;
}

uint32_t RuleId(const uint8_t* record) {
  uint32_t id;
  memcpy(&id, record + kFlowRuleIdAt, sizeof id);
  return id;
}

uint16_t RecordLen(const uint8_t* record) {
  uint16_t len;
  memcpy(&len, record, sizeof len);
  return len;
}

// Adds the four counters of `from` to those of `to`.
void MergeCounters(uint8_t* to, const uint8_t* from) {
  for (uint32_t i = 0; i < kFlowCounters; ++i) {
    uint64_t a, b;
    memcpy(&a, to + kFlowCountersAt + 8 * i, 8);
    memcpy(&b, from + kFlowCountersAt + 8 * i, 8);
    a += b;
    memcpy(to + kFlowCountersAt + 8 * i, &a, 8);
  }
}

// With the agent's lock held.  HXK_EXISTS for a record whose id the table
// has (its counters added when the rule is the same); the caller frees it.
HXK_ReturnStatus Store(LumoFlowAgentData* a, const LumoFlowItem& item, LumoFlowEntry* e) {
  LumoFlowFilterData* f = LumoFlowFilterFind(a, item.filter);
  if (!f) {
    hxk_LogLevel(gLumo.logDatapathThr, 3, "No entry for filter %s exists\n", item.filter);
    return HXK_FAILURE;
  }
  LumoFlowTable& t = ToStateSide(item.header.type) ? f->state : f->drop;
  e->record[kFlowTypeAt] = kRecordTypeOf[item.header.type];
  e->key = RecordId(e->record);
  hxk_LogLevel(gLumo.log, 6, "Inserting record for id %lx, src=%d, recType=%d\n", (unsigned long)e->key,
               int(item.header.type), int(e->record[kFlowTypeAt]));
  hxk_SpinlockLock(t.lock);
  if (t.counts.records >= kLumoFlowTableMax) {
    hxk_LogLevel(gLumo.log, 6, "Flow table reached max. Cleaning up stale entries.\n");
    LumoFlowTableClear(&t);
  }
  LumoFlowEntry*& head = t.buckets[LumoFlowKeyBucket(e->key)];
  for (LumoFlowEntry* old = head; old; old = old->next) {
    if (old->key != e->key) continue;
    if (RuleId(old->record) == RuleId(e->record)) MergeCounters(old->record, e->record);
    hxk_LogLevel(gLumo.log, 6, "Duplicate record for id %lx\n", (unsigned long)e->key);
    hxk_SpinlockUnlock(t.lock);
    return HXK_EXISTS;
  }
  hxk_GetTimeOfDay(&e->inserted);
  e->next = head;
  head = e;
  uint16_t len = RecordLen(e->record);
  ++t.counts.records;
  t.counts.totalBytes += len;
  t.counts.extraBytes += len - kFlowRecordBase;
  hxk_SpinlockUnlock(t.lock);
  return HXK_OK;
}

// One item's record into its filter's table (or freed); the item is left
// to the caller.
void Move(LumoFlowQueue& q, LumoFlowItem* item, bool drops) {
  __atomic_add_fetch(&q.taken, 1, __ATOMIC_RELAXED);
  auto* e = static_cast<LumoFlowEntry*>(LUMOAlloc(sizeof(LumoFlowEntry)));
  // The record leaves its item's block for one of its own, so that the
  // table keeps only the record's bytes.
  if (e && !(e->record = static_cast<uint8_t*>(LUMOAllocFromHeap(LumoFlowHeap(), item->len)))) {
    LUMOFree(e);
    e = nullptr;
  }
  if (!e) {
    if (drops) {
      hxk_LogLevel(gLumo.log, 3, "Failed to allocate memory for drop record data\n");
    } else {
      hxk_LogLevel(gLumo.log, 3, "Failed to allocate memory for record data\n");
    }
    return;
  }
  memcpy(e->record, item->record, item->len);
  LumoFlowAgentData* a = LumoFlowAgentFind(item->agent);
  HXK_ReturnStatus st = HXK_FAILURE;
  if (!a) {
    hxk_LogLevel(gLumo.log, 3, "Failed to get the agent data for fp (%s) : err %s\n", item->agent,
                 hxk_StatusToString(HXK_FAILURE));
  } else {
    hxk_SpinlockLock(a->lock);
    auto* head = reinterpret_cast<LumoFlowRecordHead*>(e->record);
    head->vnic = item->vnicIndex;
    LumoFlowCopyText(head->vmUuidText, sizeof head->vmUuidText, item->vmUuidText);
    st = Store(a, *item, e);
    hxk_SpinlockUnlock(a->lock);
    LumoFlowAgentPut(a);
  }
  if (st != HXK_OK) {
    if (st != HXK_EXISTS && a) {
      hxk_LogLevel(gLumo.logDatapathThr, 6, "Failed to store flow Record in hashtable: %s\n", hxk_StatusToString(st));
    }
    LumoFlowFreeEntry(e);
  }
}

// Items of plain records go back to the queue's spares, up to the queue's
// bound (no more can be waiting at once); the rest are freed.
void Recycle(LumoFlowQueue& q, LumoFlowItem* list) {
  LumoFlowItem* keep = nullptr;
  while (LumoFlowItem* item = list) {
    list = item->next;
    if (item->len == kFlowRecordBase) {  // the size TakeSpare serves
      item->next = keep;
      keep = item;
    } else {
      LumoFlowFreeItem(item);
    }
  }
  hxk_SpinlockLock(q.lock);
  // A slot seen full may empty meanwhile: that only keeps one fewer.
  while (keep && q.spareCount + (Ready(q) ? 1 : 0) < kLumoFlowQueueMax) {
    LumoFlowItem* item = keep;
    keep = item->next;
    item->next = q.spare;
    q.spare = item;
    ++q.spareCount;
  }
  SetReady(q);
  hxk_SpinlockUnlock(q.lock);
  while (LumoFlowItem* item = keep) {
    keep = item->next;
    LumoFlowFreeItem(item);
  }
}

// Items from one still being built on (`rest`, its last link `last`) back
// before those queued since the move took them.
void PutBack(LumoFlowQueue& q, LumoFlowItem* rest, LumoFlowItem** last) {
  hxk_SpinlockLock(q.lock);
  *last = q.head;
  if (q.head) {
    q.head->link = last;
  } else {
    q.tail = last;
  }
  q.head = rest;
  rest->link = &q.head;
  hxk_SpinlockUnlock(q.lock);
}

void Process(LumoFlowQueue& q, bool drops) {
  hxk_SpinlockLock(q.lock);
  LumoFlowItem* list = q.head;
  LumoFlowItem** last = q.tail;
  q.head = nullptr;
  q.tail = &q.head;
  hxk_SpinlockUnlock(q.lock);
  uint64_t start = hxk_GetTimerCycles();
  int n = 0;
  LumoFlowItem** cut = &list;
  for (LumoFlowItem* item = list; item; item = item->next) {
    uint32_t state = __atomic_load_n(&item->state, __ATOMIC_ACQUIRE);
    if (state == kFlowItemBuilding) break;  // it and the rest keep their order
    if (state == kFlowItemQueued) {
      Move(q, item, drops);
      ++n;
    }
    cut = &item->next;
  }
  if (LumoFlowItem* rest = *cut) {
    *cut = nullptr;
    PutBack(q, rest, last);
  }
  uint64_t us = hxk_TimerUnsignedTCToUS(hxk_GetTimerCycles() - start);
  LumoRuntimeAdd(LUMO_RUNTIME_FLOW, us);
  hxk_LogLevel(gLumo.logDatapathThr, 6,
               drops ? "Processed %d DROP records in %ld usec, %ld usec per record\n"
                     : "Processed %d records in %ld usec, %ld usec per record\n",
               n, long(us), n ? long(us / n) : 0L);
  Recycle(q, list);
}

}  // namespace

HXK_ReturnStatus LUMOFlowAddRecordToDropQueue(LumoPktfilFilter* filter, const void* record, uint32_t len,
                                              const void* extra, uint32_t extraLen, const LumoFlowQueueHeader* header) {
  if (!filter || !header || !record || len < sizeof(LumoFlowRecordHead) || (extraLen && !extra)) {
    hxk_LogLevel(gLumo.log, 4, "Invalid arguments\n");
    return HXK_FAILURE;
  }
  if (header->type > kFlowSrcL2Drop) return HXK_FAILURE;
  if (!Open()) return HXK_OK;
  LumoFlowQueue& q = QueueOf(header->type);
  // A full queue would discard the record after the copy; most drops of a
  // flood meet a full queue, so they are let go before any of it.
  int64_t active = Active(q);
  if (active > 0 && Full(active)) return HXK_OK;
  LumoFlowItem* item = Block(q, len + extraLen);
  if (!item) return HXK_NO_MEMORY;
  uint8_t* copy = reinterpret_cast<uint8_t*>(item + 1);
  memcpy(copy, record, len);
  if (extraLen) memcpy(copy + len, extra, extraLen);
  Fill(item, filter, *header, len + extraLen);
  Append(q, item);
  return HXK_OK;
}

void* LUMOFlowRecordBegin(uint32_t type) {
  if (type > kFlowSrcL2Drop || !Open()) return nullptr;
  LumoFlowQueue& q = QueueOf(type);
  if (Full(Active(q))) return nullptr;
  LumoFlowItem* item = Reserve(q);
  if (!item) return nullptr;
  item->record = reinterpret_cast<uint8_t*>(item + 1);
  item->len = kFlowRecordBase;
  // A spare still holds its last record; builders write over zeroes.
  static_assert(sizeof(LumoFlowRecord) == kFlowRecordBase);
  auto* record = reinterpret_cast<LumoFlowRecord*>(item + 1);
  OZN_ZeroRecord(record);
  return record;
}

void LUMOFlowRecordQueue(LumoPktfilFilter* filter, void* record, const LumoFlowQueueHeader* header) {
  LumoFlowItem* item = static_cast<LumoFlowItem*>(record) - 1;
  Fill(item, filter, *header, kFlowRecordBase);
  // Already linked: what it says is the move's once this is seen.
  __atomic_store_n(&item->state, uint32_t(kFlowItemQueued), __ATOMIC_RELEASE);
}

void LUMOFlowRecordGiveBack(void* record, uint32_t type) {
  LumoFlowItem* item = static_cast<LumoFlowItem*>(record) - 1;
  LumoFlowQueue& q = QueueOf(type);
  hxk_SpinlockLock(q.lock);
  __atomic_store_n(&q.added, q.added - 1, __ATOMIC_RELAXED);
  // The last queued, as it mostly is, leaves the queue; one with others
  // after it, or in the move's hands, stays for the move to pass over.
  bool last = q.tail == &item->next;
  if (last) {
    *item->link = nullptr;
    q.tail = item->link;
  } else {
    __atomic_store_n(&item->state, uint32_t(kFlowItemVoid), __ATOMIC_RELEASE);
  }
  hxk_SpinlockUnlock(q.lock);
  if (last) Recycle(q, item);
}

void LUMOFlowProcessQueueRecords() {
  if (gFlow.up) Process(gFlow.stateQueue, false);
}

void LUMOFlowProcessDropQueueRecords() {
  if (gFlow.up) Process(gFlow.dropQueue, true);
}

}  // namespace lumo
