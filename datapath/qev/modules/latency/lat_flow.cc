// Requests from other hosts waiting for their reply: one flow table per
// switch, aged by a four-slot wheel per vNIC port turned once a second; and
// the per-switch cache of the ports' VIF ids.
#include <cstdio>
#include <cstring>

#include "hxk/gns.h"
#include "lat_int.h"
#include "ozn_heap.h"

namespace ozn::latency {
namespace {

// Keeps each request until its reply leaves or its time runs out, and keeps the VIF id of each
// port for the filters. A record is held by the flow table and by an ageing list, one reference
// each; the removed bit decides whether the reply path or the timer takes it out of the table. The
// last reference hands it to RCU, so a filter may go on reading it inside its section. The port
// cache is filled by a walk over the ports and kept current by two portset events.
constexpr const char* kStateEvent = "portset.marrow.port.state.change";
constexpr const char* kVifDataKey = "com.talvor.port.extraConfig.vnic.external.id";

// A record has two embedded links, so it can be in the table and on an ageing list at once; each
// helper steps back from its own link.
LatFlowRecord* RecordOfHash(ozn_HashRcuLink* l) {
  return reinterpret_cast<LatFlowRecord*>(reinterpret_cast<char*>(l) - offsetof(LatFlowRecord, hash));
}
LatFlowRecord* RecordOfList(ozn_ListLink* l) {
  return reinterpret_cast<LatFlowRecord*>(reinterpret_cast<char*>(l) - offsetof(LatFlowRecord, link));
}

// Sets bit 1; true when this caller set it.
bool MarkRemoved(LatFlowRecord* r) {
  uint8_t f = __atomic_load_n(&r->flags, __ATOMIC_ACQUIRE);
  // The weak exchange may fail without cause, and each failure reloads f, so the loop ends when
  // the bit is set here or seen set.
  do {
    if (f & kFlowRemoved) return false;
  } while (!__atomic_compare_exchange_n(&r->flags, &f, static_cast<uint8_t>(f | kFlowRemoved), true,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
  return true;
}

// Out of the table when still there; the table's reference goes.
void RemoveFromTable(LatSwitchData* sw, LatFlowRecord* r) {
  // The reference goes only with a successful removal, so it cannot be dropped twice.
  if (ozn_HashRcuRemove(sw->flowTable, &r->hash) == HXK_OK) LAT_DecRefFlowRecord(r);
}

// Meant for a list already moved to the caller's stack, so no lock is needed. The link comes off
// before the reference that keeps the record alive.
void ReleaseList(ozn_ListLink* head) {
  while (!ozn_ListEmpty(head)) {
    ozn_ListLink* l = head->next;
    ozn_ListUnlink(l);
    LAT_DecRefFlowRecord(RecordOfList(l));
  }
}

void CleanWheel(LatAgingData* a) {
  if (a->slots == nullptr) return;
  ozn_ListLink all;
  ozn_ListInit(&all);
  // The slots are emptied under the lock, but records are released after it to keep the hold
  // short.
  hxk_SpinlockLock(L(a->wheelLock));
  for (uint16_t i = 0; i < a->slotCount; ++i) ozn_ListSplice(&all, &a->slots[i]);
  hxk_SpinlockUnlock(L(a->wheelLock));
  ReleaseList(&all);
  LAT_HeapFree(a->slots);
  a->slots = nullptr;
  ozn_SpinlockDestroy(&a->wheelLock);
}

// Returns HXK_OK in every case: a port without a usable id is no error for the walk over all
// ports, and its entry is left as it was.
HXK_ReturnStatus ParsePort(hxk_Portset* ps, hxk_PortID port, LatSwitchData* sw) {
  uint32_t index = 0;
  if (sw == nullptr || sw->cache.entries == nullptr || hxk_PortsetPortIndex(port, &index) != HXK_OK ||
      index >= sw->cache.size)
    return HXK_OK;
  int zv = 0;
  if (hxk_PortIsZVPort(port, &zv) != HXK_OK || !zv) return HXK_OK;
  const void* value = nullptr;
  uint32_t len = 0;
  if (hxk_GNSPortDataGet(port, kVifDataKey, &value, &len) != HXK_OK || value == nullptr || len == 0) return HXK_OK;
  char text[128] = {};
  // At most 127 bytes are copied, so the last byte stays zero and ends the string for the scan: a
  // value of 200 bytes is cut to 127.
  std::memcpy(text, value, len < sizeof text - 1 ? len : sizeof text - 1);
  LatPortCacheEntry e{};
  uint8_t* v = e.vif;
  // Matches the 8-4-4-4-12 digit form of a UUID; only 16 parsed bytes count as one.
  int n = hxk_Sscanf(text, "%2hhx%2hhx%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx", &v[0],
                     &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12], &v[13],
                     &v[14], &v[15]);
  if (n == 16) {
    e.isUuid = 1;
  } else {
    // A partial match has already written bytes: "ab12" parses two before it stops. They are
    // cleared before the text itself is stored.
    std::memset(e.vif, 0, sizeof e.vif);
    hxk_Strncpy(reinterpret_cast<char*>(e.vif), text, 16);
    e.isUuid = 0;
  }
  // Built in a local first, so half-parsed bytes do not reach the cache.
  std::memcpy(&sw->cache.entries[index], &e, sizeof e);
  return HXK_OK;
}

HXK_ReturnStatus ParseCB(hxk_Portset* ps, hxk_PortID port, void* data) {
  return ParsePort(ps, port, static_cast<LatSwitchData*>(data));
}

// The event data begins with the port id; id 0 is ignored.
void VifAttachCB(hxk_Portset* ps, void* eventData, void*) {
  if (eventData == nullptr) return;
  uint32_t port;
  std::memcpy(&port, eventData, 4);
  if (port == 0) return;
  if (LatSwitchData* sw = LAT_GetSwitchData(ps)) ParsePort(ps, port, sw);
}

void StateChangeCB(hxk_Portset* ps, void* eventData, void*) {
  if (eventData == nullptr) return;
  uint32_t port, state;
  std::memcpy(&port, eventData, 4);
  // The state lies 12 bytes into the event data. State 1 reads the port's id anew; state 2 zeroes
  // the entry, which look-ups take as not found.
  std::memcpy(&state, static_cast<const uint8_t*>(eventData) + 12, 4);
  if (port == 0) return;
  LatSwitchData* sw = LAT_GetSwitchData(ps);
  if (sw == nullptr) {
    if (LogLevel() > 4) LAT_LOG(5, "Latency switch data not found for portset %s\n", hxk_PortsetName(ps));
    return;
  }
  if (state == 1) {
    ParsePort(ps, port, sw);
  } else if (state == 2) {
    int zv = 0;
    uint32_t index = 0;
    if (hxk_PortIsZVPort(port, &zv) == HXK_OK && zv && hxk_PortsetPortIndex(port, &index) == HXK_OK &&
        index < sw->cache.size)
      std::memset(&sw->cache.entries[index], 0, sizeof(LatPortCacheEntry));
  }
}

}  // namespace

// ---- records ----

LatFlowRecord* LAT_InitFlowRecord() {
  auto* r = static_cast<LatFlowRecord*>(hxk_SlabAlloc(latSlab));
  if (r == nullptr) return nullptr;
  std::memset(r, 0, sizeof *r);
  // This first reference becomes the table's once the record is linked in.
  r->refs = 1;
  return r;
}

void LAT_IncRefFlowRecord(LatFlowRecord* r) { __atomic_add_fetch(&r->refs, 1, __ATOMIC_ACQ_REL); }

// The free waits for a grace period, which lets LAT_FindFlowRecordNonPreempt return a record whose
// table reference it has just dropped.
void LAT_DecRefFlowRecord(LatFlowRecord* r) {
  if (__atomic_sub_fetch(&r->refs, 1, __ATOMIC_ACQ_REL) == 0)
    OZN_RCUCallAfterGracePeriod(latRcuDeferredCallID, &r->rcuHead);
}

void LATFreeFlowRecordRcuCB(hxk_uint64* head) {
  hxk_SlabFree(latSlab, reinterpret_cast<char*>(head) - offsetof(LatFlowRecord, rcuHead));
}

// ---- table ----

namespace {
// Byte-wise like the table's own compare, a word at a time.
int KeyCompare(const void* stored, const void* key, hxk_uint32 length) { return std::memcmp(stored, key, length); }
}  // namespace

HXK_ReturnStatus LAT_InitFlowTable(LatSwitchData* sw) {
  uint32_t n = latScale->flowBuckets;
  // Accepts powers of two only: 1024 & 1023 is 0, while 1000 & 999 is 992 and is refused.
  if (n == 0 || (n & (n - 1)) != 0) return HXK_BAD_PARAM;
  auto* t = static_cast<ozn_HashTable*>(LAT_HeapAlloc(OZN_HASH_RCU_TABLE_SIZE(n)));
  if (t == nullptr) return HXK_NO_MEMORY;
  const hxk_SpinlockCreateProps lp =
      ozn_HeapLockProps({latModuleID, latHeap, OZN_LockGetDomainID()}, "ozn_HashBucketRcuLock", HXK_SPINLOCK, 0x7fff);
  HXK_ReturnStatus st = ozn_HashRcuInit(t, reinterpret_cast<hxk_uint64>(latHeap), n, sizeof(LatFlowKey),
                                        offsetof(LatFlowRecord, key), offsetof(LatFlowRecord, hash),
                                        OZN_HASH_KEY_BYTES, nullptr, KeyCompare, &lp);
  if (st != HXK_OK) {
    LAT_HeapFree(t);
    return st;
  }
  t->bucketLimit = kFlowBucketLimit;
  // Set last, so a failed init leaves the switch without a half-built table.
  sw->flowTable = t;
  return HXK_OK;
}

// Drops the table's references only; records on ageing lists live on until those let go. The table
// is freed at once, so the switch's filters and ageing timers must be done with it.
void LAT_ClearFlowTable(LatSwitchData* sw) {
  ozn_HashTable* t = sw->flowTable;
  if (t == nullptr) return;
  hxk_RCUDomain rcu = OZN_RCUGetDomainHandle();
  hxk_RCUCookie cookie;
  hxk_RCUDomainEnter(rcu, &cookie);
  ozn_HashRcuIterate(
      t,
      [](ozn_HashTable* table, ozn_HashRcuLink* l, void*) {
        LatFlowRecord* r = RecordOfHash(l);
        if (ozn_HashRcuRemove(table, l) == HXK_OK) LAT_DecRefFlowRecord(r);
        return 1;
      },
      nullptr);
  hxk_RCUDomainExit(rcu, cookie);
  ozn_HashRcuDestroyLocks(t);
  LAT_HeapFree(t);
  sw->flowTable = nullptr;
}

LatFlowRecord* LAT_FindFlowRecordNonPreempt(LatSwitchData* sw, const LatFlowKey& key) {
  ozn_HashRcuLink* l = ozn_HashFindRcu(sw->flowTable, &key);
  if (l == nullptr) return nullptr;
  LatFlowRecord* r = RecordOfHash(l);
  // The inserter has linked the record but not yet put it on the ageing list; until then it counts
  // as not found.
  if (!(__atomic_load_n(&r->flags, __ATOMIC_ACQUIRE) & kFlowOnAging)) return nullptr;
  // Fails if another reply or the timer was first, so a record is handed out once.
  if (!MarkRemoved(r)) return nullptr;
  // Frees the key for a new request at once, while the ageing list keeps its own reference until
  // the slot expires.
  RemoveFromTable(sw, r);
  return r;
}

void LAT_InsertFlowRecord(LatSwitchData* sw, LatPortData* pd, const LatFlowKey& key, uint64_t now, uint64_t echoed) {
  ozn_HashTable* t = sw->flowTable;
  // A cheap test without the lock: while a request waits, repeats of its key stop here and the
  // first delivery time stands.
  if (ozn_HashFindRcu(t, &key) != nullptr) return;
  LatFlowRecord* r = LAT_InitFlowRecord();
  if (r == nullptr) {
    LAT_THROTTLED(HXK_NO_MEMORY, "Failed to insert a record into the flow table : %s\n", LAT_STATUS(HXK_NO_MEMORY));
    return;
  }
  r->key = key;
  r->recvPort = pd->portID;
  r->deliveryTime = now;
  r->echoed = echoed;
  ozn_HashRcuBucket* b = ozn_HashRcuBucketOf(t, &key);
  ozn_HashRcuLock(b);
  // Checked again under the lock, since another CPU may have added the key meanwhile. A bucket
  // that already holds three records refuses a fourth.
  bool refused = b->count >= kFlowBucketLimit;
  for (ozn_HashRcuLink* l = b->head; l != nullptr && !refused; l = l->next)
    refused = std::memcmp(&RecordOfHash(l)->key, &key, sizeof key) == 0;
  if (!refused) {
    r->hash.next = nullptr;
    // Readers walk the chain without the lock, so the record's fields and null next must be
    // visible before the link to it.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    if (b->tail != nullptr) {
      __atomic_store_n(&b->tail->next, &r->hash, __ATOMIC_RELEASE);
    } else {
      __atomic_store_n(&b->head, &r->hash, __ATOMIC_RELEASE);
    }
    b->tail = &r->hash;
    b->count++;
    __atomic_add_fetch(&t->count, 1, __ATOMIC_RELAXED);
  }
  ozn_HashRcuUnlock(b);
  if (refused) {
    hxk_SlabFree(latSlab, r);  // never seen by anyone
    return;
  }
  LatAgingData* a = pd->aging;
  hxk_SpinlockLock(L(a->newLock));
  // Reference, list, then flag: once a finder sees the flag, the list already holds its own
  // reference.
  LAT_IncRefFlowRecord(r);
  ozn_ListAppend(&a->newList, &r->link);
  __atomic_or_fetch(&r->flags, kFlowOnAging, __ATOMIC_RELEASE);
  hxk_SpinlockUnlock(L(a->newLock));
  __atomic_add_fetch(&sw->counters[0], 1, __ATOMIC_RELAXED);
}

// ---- ageing ----

HXK_ReturnStatus LAT_AgingDataActivate(LatPortData* pd, uint16_t slots) {
  auto* a = static_cast<LatAgingData*>(LAT_HeapAlloc(sizeof(LatAgingData)));
  if (a == nullptr) return HXK_NO_MEMORY;
  HXK_ReturnStatus st = LockCreate("LAT_AgingTable", kRankAging, false, &a->wheelLock);
  if (st == HXK_OK) {
    a->slots = static_cast<ozn_ListLink*>(LAT_HeapAlloc(sizeof(ozn_ListLink) * slots));
    if (a->slots == nullptr) {
      ozn_SpinlockDestroy(&a->wheelLock);
      st = HXK_NO_MEMORY;
    }
  }
  if (st != HXK_OK) {
    LAT_FAIL(st, "Failed to init aging data : %s\n", LAT_STATUS(st));
    LAT_HeapFree(a);
    return st;
  }
  a->slotCount = slots;
  a->current = 0;
  for (uint16_t i = 0; i < slots; ++i) ozn_ListInit(&a->slots[i]);
  if ((st = LockCreate("LAT_AgingNew", kRankAging, false, &a->newLock)) != HXK_OK) {
    LAT_FAIL(st, "Failed to init new record lock : %s\n", LAT_STATUS(st));
    CleanWheel(a);
    LAT_HeapFree(a);
    return st;
  }
  ozn_ListInit(&a->newList);
  // Set before the timer starts, because the callback reaches the wheel through it.
  pd->aging = a;
  st = hxk_TimerSchedule(latTimerQueue, LAT_AgingTimerCB, pd, 1000000, HXK_TIMER_TOLERANCE_DEFAULT, 1,
                         HXK_INVALID_LOCK_DOMAIN_ID, 0, &a->timer);
  if (st != HXK_OK) {
    LAT_FAIL(st, "Failed to register aging timer : %s\n", LAT_STATUS(st));
    pd->aging = nullptr;
    ozn_SpinlockDestroy(&a->newLock);
    CleanWheel(a);
    LAT_HeapFree(a);
  }
  return st;
}

void LAT_AgingDataDeactivate(LatPortData* pd) {
  LatAgingData* a = pd->aging;
  if (a == nullptr) return;
  // The timer goes first, since its callback uses the lists and locks taken down below.
  hxk_TimerCancel(a->timer, 1);
  ozn_ListLink fresh;
  ozn_ListInit(&fresh);
  hxk_SpinlockLock(L(a->newLock));
  ozn_ListSplice(&fresh, &a->newList);
  hxk_SpinlockUnlock(L(a->newLock));
  // Gives up the list's references only; a record still in the table stays there until a reply
  // takes it or the table is cleared.
  ReleaseList(&fresh);
  ozn_SpinlockDestroy(&a->newLock);
  CleanWheel(a);
  LAT_HeapFree(a);
  pd->aging = nullptr;
}

void LAT_AgingTimerCB(void* data) {
  auto* pd = static_cast<LatPortData*>(data);
  LatAgingData* a = pd->aging;
  LatSwitchData* sw = pd->sw;
  if (a == nullptr || sw == nullptr) return;
  ozn_ListLink fresh, expired;
  ozn_ListInit(&fresh);
  ozn_ListInit(&expired);
  // The new list is moved out and its lock dropped before the wheel lock is taken: both have the
  // same rank and are not held together.
  hxk_SpinlockLock(L(a->newLock));
  ozn_ListSplice(&fresh, &a->newList);
  hxk_SpinlockUnlock(L(a->newLock));
  hxk_SpinlockLock(L(a->wheelLock));
  // With four slots and current 0, new records enter slot 0 and slot 1 expires. Slot 0 expires
  // when current is 3, three turns later, so a record lasts about three to four seconds from its
  // arrival.
  ozn_ListSplice(&a->slots[a->current], &fresh);
  ozn_ListSplice(&expired, &a->slots[(a->current + 1) % a->slotCount]);
  hxk_SpinlockUnlock(L(a->wheelLock));
  uint64_t count = 0;
  hxk_RCUDomain rcu = OZN_RCUGetDomainHandle();
  while (!ozn_ListEmpty(&expired)) {
    ozn_ListLink* l = expired.next;
    LatFlowRecord* r = RecordOfList(l);
    // If a reply took the record first, only the list's reference is left to drop.
    if (MarkRemoved(r)) {
      hxk_RCUCookie cookie;
      hxk_RCUDomainEnter(rcu, &cookie);
      RemoveFromTable(sw, r);
      hxk_RCUDomainExit(rcu, cookie);
    }
    ozn_ListUnlink(l);
    LAT_DecRefFlowRecord(r);
    // Counts each record leaving the wheel, answered or not.
    ++count;
  }
  if (count) __atomic_add_fetch(&sw->counters[2], count, __ATOMIC_RELAXED);
  // The slot just emptied becomes the one that takes new records at the next turn.
  a->current = static_cast<uint16_t>((a->current + 1) % a->slotCount);
}

// ---- port cache ----

HXK_ReturnStatus LAT_InitPortCache(hxk_Portset* ps, LatSwitchData* sw) {
  LatPortCache& c = sw->cache;
  c.size = hxk_PortsetSize(ps);
  // A portset of size 0 still gets one entry, so null means only a failed or cleared cache.
  c.entries = static_cast<LatPortCacheEntry*>(LAT_HeapAlloc(sizeof(LatPortCacheEntry) * (c.size ? c.size : 1)));
  if (c.entries == nullptr) return HXK_NO_MEMORY;
  HXK_ReturnStatus st = hxk_NetEventPortsetEventSubscribe(ps, kStateEvent, StateChangeCB, nullptr, &c.stateSub);
  const char* failed = kStateEvent;
  if (st == HXK_OK) {
    st = hxk_NetEventPortsetEventSubscribe(ps, LAT_VIF_UPDATE_EVENT, VifAttachCB, nullptr, &c.vifSub);
    if (st != HXK_OK) {
      failed = LAT_VIF_UPDATE_EVENT;
      // Both subscriptions or neither: the first is undone before the entries its callback writes
      // to are freed.
      hxk_NetEventPortsetEventUnsubscribe(c.stateSub);
    }
  }
  if (st != HXK_OK) {
    LAT_FAIL(st, "Portset %s: failed to subscribe event %s : %s\n", hxk_PortsetName(ps), failed, LAT_STATUS(st));
    c.stateSub = c.vifSub = nullptr;
    LAT_HeapFree(c.entries);
    c.entries = nullptr;
  }
  return st;
}

void LAT_ClearPortCache(LatSwitchData* sw) {
  LatPortCache& c = sw->cache;
  // Events stop before the entries are freed, as their callbacks write there.
  if (c.stateSub) hxk_NetEventPortsetEventUnsubscribe(c.stateSub);
  if (c.vifSub) hxk_NetEventPortsetEventUnsubscribe(c.vifSub);
  c.stateSub = c.vifSub = nullptr;
  LAT_HeapFree(c.entries);
  c.entries = nullptr;
}

void LAT_RefreshPortCache(hxk_Portset* ps, LatSwitchData* sw) { hxk_PortsetForAllPorts(ps, ParseCB, sw); }

HXK_ReturnStatus LAT_PortCacheFindVIF(LatSwitchData* sw, hxk_PortID port, uint8_t* vif, uint8_t* isUuid) {
  // On failure the caller gets a zeroed vif, while isUuid is written only on success.
  std::memset(vif, 0, 16);
  int zv = 0;
  uint32_t index = 0;
  if (hxk_PortIsZVPort(port, &zv) != HXK_OK || !zv) return HXK_BAD_PARAM;
  if (sw->cache.entries == nullptr || hxk_PortsetPortIndex(port, &index) != HXK_OK || index >= sw->cache.size)
    return HXK_NOT_FOUND;
  // Test and result use one local copy, so a change to the entry in between cannot split them.
  LatPortCacheEntry e;
  std::memcpy(&e, &sw->cache.entries[index], sizeof e);
  static const uint8_t zeroVif[16] = {};
  if (std::memcmp(e.vif, zeroVif, 16) == 0) return HXK_NOT_FOUND;
  std::memcpy(vif, e.vif, 16);
  *isUuid = e.isUuid;
  return HXK_OK;
}

}  // namespace ozn::latency
