// Multicast routing domains: per domain, the local and remote receivers of
// each inner group, the underlay joins and leaves for groups with local
// receivers, receiver ageing on a 250 ms tick, and a free that waits for the
// last reference and a grace period.
#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core_int.h"
#include "hxk/port.h"
#include "ozn_hash_words.h"

namespace ozn::core {
namespace {

// Each domain keeps a hash table of group entries whose receiver sets are filled, read and aged by
// registered callbacks; the code here decides when an entry is created, announced to the underlay
// and freed. Update and Delete only mark a local change as pending, and Tick later turns it into
// an underlay call, runs the ageing pass and tears down a destroyed domain. The list lock guards
// gDomains and is taken before a domain's own lock, which guards its table and deferred list.
// References keep a domain in memory, and the last Unref hands it to the deferred call.
constexpr hxk_uint32 kBuckets = 2048;
constexpr hxk_uint32 kTickUs = 250000;
constexpr hxk_uint16 kAgeTicks = 120;  // 30 s
constexpr hxk_uint32 kNone = 0, kJoinPending = 1, kLeavePending = 2;

// One side, local or remote, of one group. next and prev chain it in its hash bucket; dnext and
// dprev chain it in the domain's deferred list while pending is set. The registered callbacks
// manage the contents of set, and Empty looks only at its first or second pointer.
struct Entry {
  Entry* next;
  Entry* prev;
  hxk_uint32 group;
  hxk_uint32 local;
  Entry* dnext;
  Entry* dprev;
  hxk_uint32 pending;
  OZNL2_VTEPInfo set;
};
static_assert(sizeof(Entry) == 120);

struct Table {
  Entry* heads[kBuckets];
  hxk_uint32 counts[kBuckets];
  hxk_uint32 total;
};

}  // namespace
}  // namespace ozn::core

// refs starts at two, for the list and the timer. lock guards the table and the deferred list,
// while next and prev belong to gListLock. Clearing active is how OZN_DestroyMRoutingDomain tells
// Tick to tear the domain down.
struct OZN_MRoutingDomain {
  OZN_MRoutingDomain* next;
  OZN_MRoutingDomain* prev;
  std::atomic<hxk_uint64> refs;
  hxk_uint8 uuid[16];
  hxk_uint32 base;
  hxk_uint32 mask;
  hxk_uint32 routerPort;
  hxk_uint32 querierVni;
  hxk_uint32 hostBits;
  hxk_uint64 expireMs;
  hxk_uint8 active;
  hxk_uint16 ticks;
  hxk_uint16 queryInterval;
  hxk_uint16 robustness;
  hxk_uint16 queryRespInterval;
  ozn_Spinlock lock;
  hxk_Timer timer;
  ozn::core::Table* table;
  ozn::core::Entry* deferHead;
  ozn::core::Entry* deferTail;
  std::atomic<hxk_uint64> localCount;
  std::atomic<hxk_uint64> remoteCount;
  hxk_uint64 rcuLink;
};

namespace ozn::core {
namespace {

using Domain = OZN_MRoutingDomain;

Domain* gDomains = nullptr;
ozn_Spinlock gListLock = OZN_INVALID_LOCK;
std::atomic<hxk_uint64> gDomainCount{0};
// Counts the domains still in memory, whereas gDomainCount drops as soon as a domain is destroyed;
// McastCleanup waits on this one.
std::atomic<hxk_uint64> gObjects{0};
hxk_TimerQueue gQueue = nullptr;
ozn_RCUCallID gFreeCall = OZN_RCU_CALL_NONE;
OZN_MRoutingDomainRcvrCallbacks gCb{};

struct UuidText {
  char s[40];
  explicit UuidText(const hxk_uint8* u) {
    std::snprintf(s, sizeof s,
                  "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx",
                  u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  }
};

#define MC_FAIL(st, fmt, ...) LogShort(0, true, (st), __func__, __LINE__, fmt, ##__VA_ARGS__)
#define MC_LOG(level, fmt, ...) LogShort((level), false, HXK_OK, __func__, __LINE__, fmt, ##__VA_ARGS__)
#define MC_D_LOG(d, level, fmt, ...) \
  MC_LOG(level, "[mcast Routing Domain:%s]" fmt, UuidText((d)->uuid).s, ##__VA_ARGS__)
#define MC_D_FAIL(d, st, fmt, ...) \
  MC_FAIL(st, "[mcast Routing Domain:%s]" fmt, UuidText((d)->uuid).s, ##__VA_ARGS__)
#define IP4(g) (g) & 0xff, ((g) >> 8) & 0xff, ((g) >> 16) & 0xff, (g) >> 24

hxk_uint32 Outer(const Domain* d, hxk_uint32 group) {
  if (d->base == 0) return 0;
  return (ozn_HashWords(&group, 1, 0) & ~d->mask) | (d->base & d->mask);
}

// Hashes the side along with the group, because a group's local and remote entries are separate
// keys. The mask 2047 works as a modulo only because kBuckets is a power of two.
inline hxk_uint32 BucketOf(hxk_uint32 group, hxk_uint32 local) {
  hxk_uint32 key[2] = {group, local};
  return static_cast<hxk_uint32>(hxk_HashBytes(key, sizeof key)) & (kBuckets - 1);
}

// The callbacks must keep local receivers under set.first and remote ones under set.second, and
// null that pointer when the last receiver goes, or the entry is not retired.
inline bool Empty(const Entry* e) { return (e->local ? e->set.first : e->set.second) == nullptr; }
inline const char* Side(const Entry* e) { return e->local ? "Local" : "Remote"; }

Entry* Find(const Domain* d, hxk_uint32 group, hxk_uint32 local) {
  for (Entry* e = d->table->heads[BucketOf(group, local)]; e; e = e->next)
    if (e->group == group && e->local == local) return e;
  return nullptr;
}

void Insert(Domain* d, Entry* e) {
  hxk_uint32 b = BucketOf(e->group, e->local);
  e->prev = nullptr;
  e->next = d->table->heads[b];
  if (e->next) e->next->prev = e;
  d->table->heads[b] = e;
  d->table->counts[b]++;
  d->table->total++;
}

// Appends at the tail, so Tick handles changes in the order they came. The entry must not be on
// the list already; Appear and Disappear ensure that by calling this only when pending is kNone.
void DeferAppend(Domain* d, Entry* e) {
  e->dnext = nullptr;
  e->dprev = d->deferTail;
  if (d->deferTail) d->deferTail->dnext = e;
  else d->deferHead = e;
  d->deferTail = e;
  MC_D_LOG(d, 3, "%u.%u.%u.%u added to defer list ", IP4(e->group));
}

void DeferUnlink(Domain* d, Entry* e, bool log) {
  // A null dprev means either the first entry or one that is not on the list, and only the
  // comparison with deferHead tells them apart. That lets Remove call this for entries with
  // nothing pending.
  if (e->dprev) e->dprev->dnext = e->dnext;
  else if (d->deferHead == e) d->deferHead = e->dnext;
  else return;  // not on the list
  if (e->dnext) e->dnext->dprev = e->dprev;
  else d->deferTail = e->dprev;
  e->dnext = e->dprev = nullptr;
  if (log) MC_D_LOG(d, 3, "%u.%u.%u.%u removed from defer list ", IP4(e->group));
}

// A first local receiver queues an underlay join. If a leave is still waiting the two cancel out,
// because the underlay was never told of the leave; a join already waiting stays as it is.
void Appear(Domain* d, Entry* e) {
  if (e->pending == kNone) {
    e->pending = kJoinPending;
    DeferAppend(d, e);
  } else if (e->pending == kLeavePending) {
    e->pending = kNone;
    DeferUnlink(d, e, true);
  }
}

// Mirror of Appear. When it cancels a waiting join the entry is off the deferred list, so it stays
// in the table, empty, until a new receiver or the ageing pass takes it up.
void Disappear(Domain* d, Entry* e) {
  if (e->pending == kNone) {
    e->pending = kLeavePending;
    DeferAppend(d, e);
  } else if (e->pending == kJoinPending) {
    e->pending = kNone;
    DeferUnlink(d, e, true);
  }
}

// Unlinks from the bucket and the deferred list, uncounts and frees.
void Remove(Domain* d, Entry* e) {
  hxk_uint32 b = BucketOf(e->group, e->local);
  if (e->prev) e->prev->next = e->next;
  else d->table->heads[b] = e->next;
  if (e->next) e->next->prev = e->prev;
  d->table->counts[b]--;
  d->table->total--;
  DeferUnlink(d, e, false);
  (e->local ? d->localCount : d->remoteCount)--;
  Free(gHeap, e);
}

// Calls fn on every entry, taking the next before fn may free the current;
// stops once it has seen as many entries as the table held.
template <class Fn>
void ForEach(Domain* d, Fn fn) {
  hxk_uint32 left = d->table->total;
  for (hxk_uint32 b = 0; b < kBuckets && left > 0; ++b) {
    for (Entry *e = d->table->heads[b], *n; e && left > 0; e = n) {
      n = e->next;
      --left;
      fn(e);
    }
  }
}

HXK_ReturnStatus CallDelete(Entry* e, void* receiver) {
  OZN_MRcvrDeleteCB cb = e->local ? gCb.localDelete : gCb.remoteDelete;
  if (cb == nullptr) return HXK_OK;
  return cb(&e->set, e->group, receiver);
}

void Underlay(const Domain* d, hxk_uint32 group, hxk_uint32 join) {
  if (gCb.underlayMembership) gCb.underlayMembership(d->routerPort, Outer(d, group), join);
}

// Also serves domains whose creation failed half way, with a null table or an invalid lock.
// gObjects drops last, because McastCleanup goes on to tear down the service once it reaches 0.
void FreeDomain(Domain* d) {
  if (d->table) Free(gHeap, d->table);
  DestroyLock(&d->lock);
  Free(gHeap, d);
  gObjects--;
}

void DelayedFree(hxk_uint64* node) {
  Domain* d = reinterpret_cast<Domain*>(reinterpret_cast<char*>(node) - offsetof(Domain, rcuLink));
  MC_D_LOG(d, 3, "Destroy Multicast Routing Domain");
  FreeDomain(d);
}

// The decrement returns the new value, so only the caller that brings the count to 0 queues the
// free. A caller must not touch the domain after giving up its reference.
void Unref(Domain* d) {
  if (--d->refs == 0) OZN_RCUCallAfterGracePeriod(gFreeCall, &d->rcuLink);
}

// Sends the underlay leave at once instead of deferring it, as no later Tick will come for this
// domain. The caller holds the write lock.
void DeleteEverything(Domain* d) {
  ForEach(d, [d](Entry* e) {
    CallDelete(e, nullptr);
    if (e->local) Underlay(d, e->group, 0);
    MC_D_LOG(d, 5, "%s mcast receivers for %u.%u.%u.%u deleted", Side(e), IP4(e->group));
    Remove(d, e);
  });
}

void Tick(void* arg) {
  Domain* d = static_cast<Domain*>(arg);
  hxk_Portset* ps = nullptr;
  // The portset is taken before the domain's lock and released after it, so the underlay calls
  // below run inside both. With no router port, or if the portset cannot be acquired, the tick
  // goes on without it.
  if (d->routerPort != 0) {
    HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(d->routerPort, 0, &ps);
    if (st != HXK_OK) {
      ps = nullptr;
      MC_D_FAIL(d, st, "Failed to acquire portset lock for portId[%d] : %s", static_cast<int>(d->routerPort),
                hxk_StatusToString(st));
    }
  }
  hxk_SpinlockWriteLock(L(d->lock));
  // Turns each pending change into one underlay call, then settles the entry. One that is empty by
  // now, as after a leave, is freed here, which is why n is read beforehand.
  for (Entry *e = d->deferHead, *n; e; e = n) {
    n = e->dnext;
    if (e->pending != kNone) Underlay(d, e->group, e->pending == kJoinPending ? 1 : 0);
    e->pending = kNone;
    DeferUnlink(d, e, false);
    if (Empty(e)) Remove(d, e);
  }
  if (d->active) {
    if (++d->ticks % kAgeTicks == 0) {
      ForEach(d, [d](Entry* e) {
        OZN_MRcvrAgeCB age = e->local ? gCb.localAge : gCb.remoteAge;
        if (age) age(&e->set, e->group, e->local);
        if (!Empty(e)) return;
        // The age callback may have emptied the set. The leave is sent right here, since Remove
        // also takes the entry off the deferred list and no later tick would find it.
        if (e->local) Underlay(d, e->group, 0);
        Remove(d, e);
      });
    }
    hxk_SpinlockWriteUnlock(L(d->lock));
    if (ps) hxk_PortsetRelease(ps);
    return;
  }
  // The domain has been destroyed, so this is its last tick: it stops the timer, empties the table
  // and gives up the timer's reference. Unref waits until the lock is released, because it may
  // lead to the lock being destroyed.
  hxk_TimerCancel(d->timer, HXK_FALSE);
  DeleteEverything(d);
  hxk_SpinlockWriteUnlock(L(d->lock));
  if (ps) hxk_PortsetRelease(ps);
  Unref(d);
}

// With the list lock held.
Domain* LookupLocked(const hxk_uint8* uuid) {
  for (Domain* d = gDomains; d; d = d->next)
    if (std::memcmp(d->uuid, uuid, 16) == 0) return d;
  return nullptr;
}

// What data does to the set is up to the callback. A new entry is filled first and inserted only
// if that succeeds, so a failure there leaves the table as it was.
HXK_ReturnStatus Update(Domain* d, hxk_uint32 group, void* data, hxk_uint32 local) {
  if (d == nullptr) return HXK_BAD_PARAM;
  OZN_MRcvrUpdateCB cb = local ? gCb.localUpdate : gCb.remoteUpdate;
  const char* side = local ? "Local" : "Remote";
  HXK_ReturnStatus st = HXK_OK;
  hxk_SpinlockWriteLock(L(d->lock));
  if (Entry* e = Find(d, group, local)) {
    // Tested before the callback fills the set, since afterwards an entry coming back from empty
    // looks like any other.
    if (local && Empty(e)) Appear(d, e);
    if (cb) st = cb(&e->set, group, data);
  } else if (d->table->total >= OZN_MROUTING_GROUPS_MAX) {
    st = HXK_NO_MEMORY;
  } else if ((e = static_cast<Entry*>(Alloc(gHeap, sizeof(Entry)))) == nullptr) {
    MC_D_FAIL(d, HXK_NO_MEMORY, "Failed to allocate memory for mRouting Domain HT Entry");
    st = HXK_NO_MEMORY;
  } else {
    e->group = group;
    e->local = local;
    if (!local) OZNL2_VTEPInfoInit(&e->set, OZNL2_VTEP_KIND_MCAST_REMOTE);
    auto& count = local ? d->localCount : d->remoteCount;
    if (++count == 1 && local && gCb.routerPort) {
      gCb.routerPort(d, data, &d->routerPort);
      MC_D_LOG(d, 3, "Set gnrPortId to 0x%x", d->routerPort);
    }
    if (cb) st = cb(&e->set, group, data);
    if (st == HXK_OK) {
      Insert(d, e);
      if (local) Appear(d, e);
    } else {
      // The entry was never inserted, so undoing the count and freeing it is enough; Remove would
      // unlink and uncount it from a bucket it is not in. Callers see HXK_NO_MEMORY whatever the
      // callback returned.
      count--;
      Free(gHeap, e);
      st = HXK_NO_MEMORY;
    }
  }
  hxk_SpinlockWriteUnlock(L(d->lock));
  if (st != HXK_OK && st != HXK_EXISTS)
    MC_D_FAIL(d, st, "%s mcast receiver Entry: %p add/update failed for %u.%u.%u.%u : %s", side, data, IP4(group),
              hxk_StatusToString(st));
  return st;
}

// An unknown group returns HXK_OK. A remote entry left empty is freed at once, whereas a local one
// must stay until Tick has sent its leave.
HXK_ReturnStatus Delete(Domain* d, hxk_uint32 group, void* receiver, hxk_uint32 local) {
  if (d == nullptr) return HXK_BAD_PARAM;
  HXK_ReturnStatus st = HXK_OK;
  hxk_SpinlockWriteLock(L(d->lock));
  Entry* e = Find(d, group, local);
  if (e != nullptr) {
    st = CallDelete(e, receiver);
    if (Empty(e)) {
      if (local) Disappear(d, e);
      else Remove(d, e);
    }
  }
  hxk_SpinlockWriteUnlock(L(d->lock));
  if (st != HXK_OK && st != HXK_NOT_FOUND)
    MC_D_FAIL(d, st, "%s mcast receiver %s delete failed for %u.%u.%u.%u : %s", local ? "Local" : "Remote",
              receiver ? "Entry" : "Entries", IP4(group), hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus Get(Domain* d, hxk_uint32 group, void* out, hxk_uint32 local) {
  if (d == nullptr) return HXK_BAD_PARAM;
  OZN_MRcvrGetCB cb = local ? gCb.localGet : gCb.remoteGet;
  hxk_SpinlockReadLock(L(d->lock));
  Entry* e = Find(d, group, local);
  HXK_ReturnStatus st = HXK_NOT_FOUND;
  if (e != nullptr) st = cb ? cb(&e->set, group, out) : static_cast<HXK_ReturnStatus>(HXK_NOT_SUPPORTED);
  hxk_SpinlockReadUnlock(L(d->lock));
  return st;
}

// fn runs with the domain's lock held, so it must not call functions that take that lock. With
// retire set the write lock is needed, because entries found empty after fn are queued for a leave
// or freed.
void Iterate(Domain* d, bool retire, OZN_MRcvrIterateFn fn, void* data, hxk_uint32 local) {
  if (d == nullptr || fn == nullptr) return;
  if (retire) hxk_SpinlockWriteLock(L(d->lock));
  else hxk_SpinlockReadLock(L(d->lock));
  ForEach(d, [&](Entry* e) {
    if (e->local != local) return;
    fn(&e->set, e->group, data);
    if (!retire || !Empty(e)) return;
    if (local) Disappear(d, e);
    else Remove(d, e);
  });
  if (retire) hxk_SpinlockWriteUnlock(L(d->lock));
  else hxk_SpinlockReadUnlock(L(d->lock));
}

// Holding the list lock throughout keeps the domains linked. Each domain's lock is taken inside
// it, in rising rank order, 17 and then 18.
void IterateAll(OZN_MRcvrIterateFn fn, void* data, bool retire, hxk_uint32 local) {
  hxk_SpinlockReadLock(L(gListLock));
  for (Domain* d = gDomains; d; d = d->next) Iterate(d, retire, fn, data, local);
  hxk_SpinlockReadUnlock(L(gListLock));
}

}  // namespace

HXK_ReturnStatus McastInit() {
  gDomains = nullptr;
  gCb = {};
  HXK_ReturnStatus st = CreateRWLock("core_mroutingDomainList", 17, &gListLock);
  if (st != HXK_OK) {
    MC_FAIL(st, "Failed to create Mcast Routing Domain List lock : %s", hxk_StatusToString(st));
    return st;
  }
  hxk_TimerQueueCreateProps p{};
  std::snprintf(p.name.string, sizeof p.name.string, "core");
  p.moduleID = gModuleID;
  p.heapID = gHeap;
  if ((st = hxk_TimerQueueCreate(&p, &gQueue)) != HXK_OK) {
    gQueue = nullptr;
    MC_FAIL(st, "Failed to create timer queue : %s", hxk_StatusToString(st));
    return st;
  }
  if ((st = OZN_RCUDeferredCallRegister(gModuleID, DelayedFree, &gFreeCall)) != HXK_OK) {
    gFreeCall = OZN_RCU_CALL_NONE;
    MC_FAIL(st, "Failed to register mcast Routing Domain RCU callID : %s", hxk_StatusToString(st));
    return st;
  }
  return HXK_OK;
}

// Destroys no domain itself: the users must have destroyed and released them all, or the wait
// below does not end.
void McastCleanup() {
  // A destroyed domain is freed through the deferred call once its timer's
  // last tick lets it go, so the call stays until every domain is freed.
  if (hxk_uint64 n = gObjects.load()) {
    MC_LOG(3, "Waiting for %lu mcast Routing Domain objects to be free'ed.", static_cast<unsigned long>(n));
    while ((n = gObjects.load()) != 0) {
      hxk_WorldSleep(100000);
      MC_LOG(3, "%lu objects need to be free'ed after sleep.", static_cast<unsigned long>(gObjects.load()));
    }
  }
  if (gFreeCall != OZN_RCU_CALL_NONE) OZN_RCUDeferredCallUnregister(gFreeCall);
  gFreeCall = OZN_RCU_CALL_NONE;
  if (gQueue) hxk_TimerQueueDestroy(gQueue);
  gQueue = nullptr;
  DestroyLock(&gListLock);
  gCb = {};
}

}  // namespace ozn::core

using namespace ozn::core;

extern "C" {

void OZNL2_VTEPInfoInit(OZNL2_VTEPInfo* record, hxk_uint32 kind) {
  if (record == nullptr) return;
  record->first = nullptr;
  record->firstCount = 0;
  record->second = nullptr;
  record->secondCount = 0;
  record->counter0 = 0;
  record->counter1 = 0;
  record->kind = kind;
}

void OZNL2_VTEPInfoCleanup(OZNL2_VTEPInfo*) {}

// Returns HXK_OK for a new domain and HXK_EXISTS for a known uuid, setting *out in both cases. For
// a known one only the three IGMP values are taken from the record; base and mask keep their first
// values.
HXK_ReturnStatus OZN_CreateMRoutingDomain(const OZN_MRoutingDomainCreateRecord* r, OZN_MRoutingDomain** out) {
  if (r == nullptr || out == nullptr) return HXK_BAD_PARAM;
  UuidText id(r->uuid);
  if (Domain* d = OZN_GetMRoutingDomainByID(r->uuid)) {
    MC_LOG(3, "Mcast Routing Domain[%s] already exists", id.s);
    if (d->queryInterval != r->igmpQueryInterval || d->robustness != r->igmpRobustnessVar ||
        d->queryRespInterval != r->igmpQueryRespInterval) {
      d->queryInterval = r->igmpQueryInterval;
      d->robustness = r->igmpRobustnessVar;
      d->queryRespInterval = r->igmpQueryRespInterval;
      MC_D_LOG(d, 3, "IGMP params updated QueryIntvl %u, RobustnessVar %u, QueryRespIntvl %u", d->queryInterval,
               d->robustness, d->queryRespInterval);
    }
    Unref(d);
    *out = d;
    return HXK_EXISTS;
  }
  HXK_ReturnStatus st = HXK_NO_RESOURCES;
  Domain* d = nullptr;
  if (gDomainCount.load() >= OZN_MROUTING_DOMAINS_MAX) {
    MC_FAIL(st, "Mcast Routing Domains already reaches the max number: %d", OZN_MROUTING_DOMAINS_MAX);
  } else if ((d = static_cast<Domain*>(Alloc(gHeap, sizeof(Domain)))) == nullptr) {
    MC_FAIL(st, "Failed to allocate memory for Multicast Routing Domain");
  } else {
    gObjects++;
    d->lock = OZN_INVALID_LOCK;
    std::memcpy(d->uuid, r->uuid, 16);
    d->base = r->outerBase;
    d->mask = r->outerMask;
    d->queryInterval = r->igmpQueryInterval;
    d->robustness = r->igmpRobustnessVar;
    d->queryRespInterval = r->igmpQueryRespInterval;
    hxk_uint32 m = ntohl(d->mask);
    d->hostBits = m == 0 ? 32 : (m & 1) ? 0 : static_cast<hxk_uint32>(__builtin_ctz(m));
    HXK_ReturnStatus ls = CreateRWLock("core_mroutingDomain", 18, &d->lock);
    if (ls != HXK_OK) {
      MC_D_FAIL(d, ls, "Failed to create RWLock for domain : %s", hxk_StatusToString(ls));
    } else if ((d->table = static_cast<Table*>(Alloc(gHeap, sizeof(Table)))) == nullptr) {
      MC_D_FAIL(d, st, "Failed to create mcastGroup hash table for domain : %s", hxk_StatusToString(st));
    } else {
      MC_D_LOG(d, 3, "Created Multicast Domain instance");
      st = HXK_OK;
    }
  }
  if (st != HXK_OK) {
    MC_FAIL(st, "Failed to create Mcast Routing Domain[%s] : %s", id.s, hxk_StatusToString(st));
    if (d) OZN_RCUCallAfterGracePeriod(gFreeCall, &d->rcuLink);
    return st;
  }
  st = hxk_TimerSchedule(gQueue, Tick, d, kTickUs, HXK_TIMER_TOLERANCE_DEFAULT, HXK_TRUE,
                         HXK_INVALID_LOCK_DOMAIN_ID, HXK_LOCK_RANK_NONE, &d->timer);
  if (st != HXK_OK) {
    MC_D_FAIL(d, st, "Failed to add timer : %s", hxk_StatusToString(st));
    MC_FAIL(st, "Failed to create Mcast Routing Domain[%s] : %s", id.s, hxk_StatusToString(st));
    d->active = 0;
    OZN_RCUCallAfterGracePeriod(gFreeCall, &d->rcuLink);
    return st;
  }
  d->active = 1;
  // With the increment below this makes two references, one for the list and one for the timer.
  // The pointer handed to the caller adds none of its own.
  d->refs = 1;
  hxk_SpinlockWriteLock(L(gListLock));
  d->prev = nullptr;
  d->next = gDomains;
  if (gDomains) gDomains->prev = d;
  gDomains = d;
  hxk_SpinlockWriteUnlock(L(gListLock));
  gDomainCount++;
  d->refs++;
  MC_LOG(3, "Mcast Routing Domain[%s] created", id.s);
  *out = d;
  return HXK_OK;
}

// Only unlinks the domain, clears active and drops the list's reference. The next Tick empties the
// table and drops the timer's, and the memory goes once any other holders have released theirs.
HXK_ReturnStatus OZN_DestroyMRoutingDomain(const hxk_uint8* uuid) {
  if (uuid == nullptr) return HXK_BAD_PARAM;
  UuidText id(uuid);
  hxk_SpinlockWriteLock(L(gListLock));
  Domain* d = LookupLocked(uuid);
  if (d == nullptr) {
    hxk_SpinlockWriteUnlock(L(gListLock));
    MC_FAIL(HXK_NOT_FOUND, "Mcast Routing Domain[%s] not found", id.s);
    return HXK_NOT_FOUND;
  }
  hxk_uint64 refs = d->refs.load();
  if (d->prev) d->prev->next = d->next;
  else gDomains = d->next;
  if (d->next) d->next->prev = d->prev;
  d->next = d->prev = nullptr;
  hxk_SpinlockWriteUnlock(L(gListLock));
  // Two of the references are the list's and the timer's, so a count of 5 is logged as 3.
  if (refs > 2)
    MC_LOG(3, "Mcast Routing Domain[%s] still has %lu references to it,  not deleting immediately", id.s,
           static_cast<unsigned long>(refs - 2));
  gDomainCount--;
  d->active = 0;
  Unref(d);  // the list's; the timer still holds its own
  MC_LOG(3, "Mcast Routing Domain[%s] destroyed", id.s);
  return HXK_OK;
}

// The reference is added under the list lock, so the domain cannot lose its list reference between
// being found and being counted. The caller must give it back with OZN_UnrefMRoutingDomain.
OZN_MRoutingDomain* OZN_GetMRoutingDomainByID(const hxk_uint8* uuid) {
  if (uuid == nullptr) return nullptr;
  hxk_SpinlockReadLock(L(gListLock));
  Domain* d = LookupLocked(uuid);
  if (d) d->refs++;
  hxk_SpinlockReadUnlock(L(gListLock));
  return d;
}

// Compares the pointer with the list members and does not dereference it, so a handle that is no
// longer listed gives null.
OZN_MRoutingDomain* OZN_GetMRoutingDomainHandleRefCounted(OZN_MRoutingDomain* domain) {
  if (domain == nullptr) return nullptr;
  hxk_SpinlockReadLock(L(gListLock));
  Domain* d = gDomains;
  while (d && d != domain) d = d->next;
  if (d) d->refs++;
  hxk_SpinlockReadUnlock(L(gListLock));
  return d;
}

OZN_MRoutingDomain* OZN_RefMRoutingDomain(OZN_MRoutingDomain* d) {
  if (d) d->refs++;
  return d;
}

void OZN_UnrefMRoutingDomain(OZN_MRoutingDomain* d) {
  if (d) Unref(d);
}

void OZN_GetMRoutingDomainID(OZN_MRoutingDomain* d, hxk_uint8* out) {
  if (d && out) std::memcpy(out, d->uuid, 16);
}
hxk_uint32 OZN_GetMRoutingDomainQuerierVni(OZN_MRoutingDomain* d) { return d ? d->querierVni : 0; }
HXK_ReturnStatus OZN_SetMRoutingDomainQuerierVni(OZN_MRoutingDomain* d, hxk_uint32 vni) {
  if (d == nullptr) return HXK_NOT_FOUND;
  d->querierVni = vni;
  return HXK_OK;
}
hxk_uint16 OZN_GetMRoutingDomainIgmpQueryInterval(OZN_MRoutingDomain* d) { return d ? d->queryInterval : 0; }
hxk_uint16 OZN_GetMRoutingDomainIgmpRobustnessVar(OZN_MRoutingDomain* d) { return d ? d->robustness : 0; }
hxk_uint16 OZN_GetMRoutingDomainIgmpQueryRespInterval(OZN_MRoutingDomain* d) {
  return d ? d->queryRespInterval : 0;
}
hxk_uint8 OZN_IsMRoutingDomainEnabled(OZN_MRoutingDomain* d) { return d ? d->active : 0; }
hxk_uint64 OZN_MRoutingDomainGetRcvrExpireTimeMS(OZN_MRoutingDomain* d) { return d ? d->expireMs : 0; }
void OZN_MRoutingDomainSetRcvrExpireTimeMS(OZN_MRoutingDomain* d, hxk_uint64 ms) {
  if (d) d->expireMs = ms;
}
hxk_uint32 OZN_MRoutingDomainGetGNRPort(OZN_MRoutingDomain* d) { return d ? d->routerPort : 0; }
void OZN_MRoutingDomainGetOuterMcastGrpCfg(OZN_MRoutingDomain* d, hxk_uint32* base, hxk_uint32* mask) {
  if (d == nullptr) return;
  if (base) *base = d->base;
  if (mask) *mask = d->mask;
}
hxk_uint32 OZN_GetMRoutingDomainOuterMcastGroup(OZN_MRoutingDomain* d, hxk_uint32 group) {
  return d ? Outer(d, group) : 0;
}
hxk_Bool OZN_IsOuterMcastGroupInMRoutingDomainRange(OZN_MRoutingDomain* d, hxk_uint32 address) {
  return d && ((address ^ d->base) & d->mask) == 0 ? HXK_TRUE : HXK_FALSE;
}

HXK_ReturnStatus OZN_MRoutingDomainUpdateLocalRcvrs(OZN_MRoutingDomain* d, hxk_uint32 group, void* data) {
  return Update(d, group, data, 1);
}
HXK_ReturnStatus OZN_MRoutingDomainUpdateRemoteRcvrs(OZN_MRoutingDomain* d, hxk_uint32 group, void* data) {
  return Update(d, group, data, 0);
}
HXK_ReturnStatus OZN_MRoutingDomainDeleteLocalRcvrs(OZN_MRoutingDomain* d, hxk_uint32 group, void* receiver) {
  return Delete(d, group, receiver, 1);
}
HXK_ReturnStatus OZN_MRoutingDomainDeleteRemoteRcvrs(OZN_MRoutingDomain* d, hxk_uint32 group, void* receiver) {
  return Delete(d, group, receiver, 0);
}
HXK_ReturnStatus OZN_MRoutingDomainGetLocalRcvrs(OZN_MRoutingDomain* d, hxk_uint32 group, void* out) {
  return Get(d, group, out, 1);
}
HXK_ReturnStatus OZN_MRoutingDomainGetRemoteRcvrs(OZN_MRoutingDomain* d, hxk_uint32 group, void* out) {
  return Get(d, group, out, 0);
}
// Takes no lock: the caller holds OZN_MRoutingDomainRcvrReadLock around the call and for as long
// as it uses the result, since Tick may free the entry.
OZNL2_VTEPInfo* OZN_MRoutingDomainFindLocalRcvrs(OZN_MRoutingDomain* d, hxk_uint32 group) {
  Entry* e = d ? Find(d, group, 1) : nullptr;
  return e ? &e->set : nullptr;
}
OZNL2_VTEPInfo* OZN_MRoutingDomainFindRemoteRcvrs(OZN_MRoutingDomain* d, hxk_uint32 group) {
  Entry* e = d ? Find(d, group, 0) : nullptr;
  return e ? &e->set : nullptr;
}
void OZN_MRoutingDomainRcvrReadLock(OZN_MRoutingDomain* d) {
  if (d) hxk_SpinlockReadLock(L(d->lock));
}
void OZN_MRoutingDomainRcvrReadUnlock(OZN_MRoutingDomain* d) {
  if (d) hxk_SpinlockReadUnlock(L(d->lock));
}
void OZN_MRoutingDomainIterateLocalRcvrs(OZN_MRoutingDomain* d, hxk_uint32 retire, OZN_MRcvrIterateFn fn,
                                         void* data) {
  // Only the low byte of retire counts, here and in the other iterators: 1 is true, 0x100 is
  // false.
  Iterate(d, (retire & 0xff) != 0, fn, data, 1);
}
void OZN_MRoutingDomainIterateRemoteRcvrs(OZN_MRoutingDomain* d, hxk_uint32 retire, OZN_MRcvrIterateFn fn,
                                          void* data) {
  Iterate(d, (retire & 0xff) != 0, fn, data, 0);
}
void OZN_MRoutingDomainIterateLocalRcvrsAllDomains(OZN_MRcvrIterateFn fn, void* data, hxk_uint32 retire) {
  IterateAll(fn, data, (retire & 0xff) != 0, 1);
}
void OZN_MRoutingDomainIterateRemoteRcvrsAllDomains(OZN_MRcvrIterateFn fn, void* data, hxk_uint32 retire) {
  IterateAll(fn, data, (retire & 0xff) != 0, 0);
}

// Local entries stay until Tick has sent their leave; remote ones have no underlay call to wait
// for and go at once.
void OZN_MRoutingDomainDeleteAllRcvrs(OZN_MRoutingDomain* d) {
  if (d == nullptr) return;
  hxk_SpinlockWriteLock(L(d->lock));
  ForEach(d, [d](Entry* e) {
    CallDelete(e, nullptr);
    if (e->local) {
      if (Empty(e)) Disappear(d, e);
      return;
    }
    MC_D_LOG(d, 5, "%s mcast receivers for %u.%u.%u.%u deleted", Side(e), IP4(e->group));
    Remove(d, e);
  });
  hxk_SpinlockWriteUnlock(L(d->lock));
}

void OZN_MRoutingDomainDeleteAllDomainRcvrs(void) {
  hxk_SpinlockWriteLock(L(gListLock));
  for (Domain* d = gDomains; d; d = d->next) OZN_MRoutingDomainDeleteAllRcvrs(d);
  hxk_SpinlockWriteUnlock(L(gListLock));
}

// Repeats the join or leave for local entries with nothing pending; the others are left to Tick,
// which will make their call.
void OZN_MRoutingDomainUpdateUnderlayGroupsAllDomains(hxk_uint32 join) {
  hxk_uint32 j = (join & 0xff) != 0 ? 1 : 0;
  hxk_SpinlockReadLock(L(gListLock));
  for (Domain* d = gDomains; d; d = d->next) {
    hxk_SpinlockReadLock(L(d->lock));
    ForEach(d, [d, j](Entry* e) {
      if (e->local && e->pending == kNone) Underlay(d, e->group, j);
    });
    hxk_SpinlockReadUnlock(L(d->lock));
  }
  hxk_SpinlockReadUnlock(L(gListLock));
}

HXK_ReturnStatus OZN_MRoutingDomainGetAllMcastGroups(OZN_MRoutingDomain* d, OZN_MRoutingDomainGroupList* c) {
  if (d == nullptr || c == nullptr) return HXK_BAD_PARAM;
  // Asks for room for a full table, at 12 bytes a record, however few entries there are. Update
  // keeps the total within OZN_MROUTING_GROUPS_MAX, so the copying below needs no check of its
  // own.
  if (c->room < static_cast<hxk_int32>(OZN_MROUTING_GROUPS_MAX * 12)) {
    c->status = HXK_LIMIT_EXCEEDED;
    MC_D_FAIL(d, HXK_LIMIT_EXCEEDED, "dataOut length [%d] too small", c->room);
    return HXK_LIMIT_EXCEEDED;
  }
  hxk_SpinlockReadLock(L(d->lock));
  ForEach(d, [d, c](Entry* e) {
    hxk_uint32 rec[3] = {e->group, Outer(d, e->group), e->local};
    std::memcpy(c->cursor, rec, sizeof rec);
    c->cursor += sizeof rec;
    c->room -= static_cast<hxk_int32>(sizeof rec);
    c->written += sizeof rec;
    c->status = HXK_OK;
  });
  hxk_SpinlockReadUnlock(L(d->lock));
  return static_cast<HXK_ReturnStatus>(c->status);
}

// Copies only the local half, together with the underlay and router port calls, so it leaves the
// remote registration alone. Null members withdraw a callback, since each use tests for null
// first.
void OZN_MRoutingDomainRegisterLocalRcvrCallbacks(const OZN_MRoutingDomainRcvrCallbacks* r) {
  if (r == nullptr) return;
  gCb.localUpdate = r->localUpdate;
  gCb.localDelete = r->localDelete;
  gCb.localAge = r->localAge;
  gCb.localGet = r->localGet;
  gCb.underlayMembership = r->underlayMembership;
  gCb.routerPort = r->routerPort;
}

void OZN_MRoutingDomainRegisterRemoteRcvrCallbacks(const OZN_MRoutingDomainRcvrCallbacks* r) {
  if (r == nullptr) return;
  gCb.remoteUpdate = r->remoteUpdate;
  gCb.remoteDelete = r->remoteDelete;
  gCb.remoteAge = r->remoteAge;
  gCb.remoteGet = r->remoteGet;
}

}  // extern "C"
