// The service-insertion tables: chains by UUID, NSH entries by (SPI, SI)
// and the static proxy configuration by service-VM MAC. Their life, the
// packet path's lookups, counts and the listings' walks.
#include <cstring>

#include "lumo_log.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_si_internal.h"
#include "lumo_si_valtry.h"

namespace lumo {

// LUMOSImodInitCreateResource sets this back to 0 before it builds the tables, so no value carries
// over from an earlier start.
uint64_t siConfigured;

namespace {

// These counts size a table's allocation and its release alike. LUMOSI_Free wipes that many bytes,
// so the two uses must stay in step.
constexpr uint32_t kChainBuckets = 1024;
constexpr uint32_t kNshBuckets = 2048;
constexpr uint32_t kProxyBuckets = 2048;
constexpr hxk_LockRank kChainRank = 47;
constexpr hxk_LockRank kNshRank = 48;
// The bucket locks of the RCU table rank just above kNshRank so that one can be taken while
// nshLock is already held.
constexpr hxk_LockRank kNshBucketRank = 49;
constexpr hxk_LockRank kProxyRank = 50;

// Each table has its own lock. The chain and proxy tables are read under reader-writer locks,
// while nsh is read inside the LumoSiRcu domain and nshLock covers its emptying. The struct comes
// zeroed from LUMOSI_Alloc, so a null member means "not made yet", and Teardown relies on that to
// undo a half-finished start.
struct SITables {
  ozn_HashTable* chain;
  ozn_HashTable* nsh;
  ozn_HashTable* proxy;
  hxk_Spinlock chainLock;
  hxk_Spinlock nshLock;
  hxk_Spinlock proxyLock;
};

// Null before the start, after Teardown and after a failed start. The lookups, counts and listings
// test it first and then report "unknown", zero or nothing.
SITables* glumo_si_table;

// The detailed datapath lines are logged at level 6, so a current level of 6 or more passes this
// test. Asking first spares the packet path the formatting work.
bool DatapathVerbose() { return hxk_LogGetCurrentLogLevel(LUMOPelixLogDatapathThrottled) > 5; }

// The zero after keyOffset is the link's offset: entries of these tables must begin with their
// ozn_HashLink. EmptyList depends on this when it treats an entry's address as its link.
ozn_HashTable* NewListTable(uint32_t buckets, uint32_t keyLen, uint32_t keyOffset) {
  auto* t = static_cast<ozn_HashTable*>(LUMOSI_Alloc(uint32_t(OZN_HASH_LIST_TABLE_SIZE(buckets))));
  if (t) ozn_HashListInit(t, 0, buckets, keyLen, keyOffset, 0, OZN_HASH_KEY_BYTES, OZN_HASH_BUCKET_UNLIMITED, nullptr,
                       nullptr);
  return t;
}
// Releases the bucket array alone. Entries must have been removed before, since nothing can reach
// them afterwards. The reference parameter lets it clear the owner's pointer.
void FreeListTable(ozn_HashTable*& t, uint32_t buckets) {
  LUMOSI_Free(t, uint32_t(OZN_HASH_LIST_TABLE_SIZE(buckets)));
  t = nullptr;
}

// Unlike the list tables, an RCU table creates a lock per bucket during its initialization, so
// that step can fail and the raw memory must then be given back. The link offset is again 0, which
// is why an ozn_HashRcuLink can be cast straight to SINshEntry.
ozn_HashTable* NewNshTable() {
  auto* t = static_cast<ozn_HashTable*>(LUMOSI_Alloc(uint32_t(OZN_HASH_RCU_TABLE_SIZE(kNshBuckets))));
  if (!t) return nullptr;
  hxk_SpinlockCreateProps props{};
  props.moduleID = gLumo.module;
  props.heapID = LUMOSiHeapID;
  hxk_NameInitialize(&props.name, "ozn_HashBucketRcuLock");
  props.type = HXK_SPINLOCK;
  props.domain = gLumo.domain;
  props.rank = kNshBucketRank;
  if (ozn_HashRcuInit(t, 0, kNshBuckets, sizeof(SINshKey), offsetof(SINshEntry, key), 0, OZN_HASH_KEY_BYTES, nullptr,
                      nullptr, &props) != HXK_OK) {
    LUMOSI_Free(t, uint32_t(OZN_HASH_RCU_TABLE_SIZE(kNshBuckets)));
    return nullptr;
  }
  return t;
}
void FreeNshTable(ozn_HashTable*& t) {
  if (!t) return;
  // The bucket locks live inside the table's memory, so they go before that memory is wiped and
  // freed.
  ozn_HashRcuDestroyLocks(t);
  LUMOSI_Free(t, uint32_t(OZN_HASH_RCU_TABLE_SIZE(kNshBuckets)));
  t = nullptr;
}

// On failure the output is set to null, so LUMOSI_DestroySPLock skips this lock when the
// half-built state is torn down.
HXK_ReturnStatus LUMOSI_CreateSPLock(const char* name, uint32_t type, hxk_LockRank rank, hxk_Spinlock* out) {
  hxk_SpinlockCreateProps props{};
  props.moduleID = gLumo.module;
  props.heapID = LUMOSiHeapID;
  hxk_NameInitialize(&props.name, name);
  props.type = type;
  props.domain = gLumo.domain;
  props.rank = rank;
  HXK_ReturnStatus st = hxk_SpinlockCreate(&props, out);
  if (st != HXK_OK) {
    *out = nullptr;
    hxk_LogLevel(gLumo.log, 3, "Spin lock creation fialed for service insertion\n");
  }
  return st;
}
void LUMOSI_DestroySPLock(hxk_Spinlock* lock) {
  if (*lock) hxk_SpinlockDestroy(*lock);
  *lock = nullptr;
}

// Works on a complete state as well as a partial one, because each member is tested for null. It
// takes no table lock, since it destroys them, so no other user may still be inside the tables.
// Entries must already be gone: LUMOSIDestroyResource runs LUMOSI_DestroyAlltables first, and a
// failed start has added none.
void Teardown() {
  SITables* t = glumo_si_table;
  if (t) {
    LUMOSI_DestroySPLock(&t->chainLock);
    LUMOSI_DestroySPLock(&t->nshLock);
    LUMOSI_DestroySPLock(&t->proxyLock);
    if (t->chain) FreeListTable(t->chain, kChainBuckets);
    FreeNshTable(t->nsh);
    if (t->proxy) FreeListTable(t->proxy, kProxyBuckets);
    LUMOSI_Free(t, sizeof *t);
  }
  glumo_si_table = nullptr;
}

// Logs, tears down whatever exists so far and hands back the given status, so that each failing
// step is a single return. After it the caller's SITables pointer is dangling and must not be
// used.
HXK_ReturnStatus Fail(const char* line, HXK_ReturnStatus st) {
  hxk_LogLevel(gLumo.log, 3, "%s", line);
  Teardown();
  return st;
}

// The caller must have stored t in glumo_si_table already, because Fail undoes the work through
// that global and not through the parameter.
HXK_ReturnStatus CreateTables(SITables* t) {
  if (!(t->chain = NewListTable(kChainBuckets, kSiUuidLen, offsetof(SIChainEntry, uuid)))) {
    return Fail("Pelix Configuration: Failed chain table heap allocation\n", HXK_NO_MEMORY);
  }
  if (!(t->nsh = NewNshTable())) {
    return Fail("Pelix Configuration: Failed to allocate memory for spi_si table\n", HXK_NO_MEMORY);
  }
  // The key is the six raw bytes of the MAC, compared as bytes.
  if (!(t->proxy = NewListTable(kProxyBuckets, 6, offsetof(SIProxyEntry, mac)))) {
    return Fail("Pelix Configuration: Failed to allocate memory for spi_si table\n", HXK_NO_MEMORY);
  }
  HXK_ReturnStatus st;
  if ((st = LUMOSI_CreateSPLock("lumo.si.chainlock", HXK_SPINLOCK_RW, kChainRank, &t->chainLock)) != HXK_OK) {
    return Fail("Pelix Configuration: Failed lock creation\n", st);
  }
  if ((st = LUMOSI_CreateSPLock("lumo.si.spitble", HXK_SPINLOCK, kNshRank, &t->nshLock)) != HXK_OK) {
    return Fail("Pelix Configuration: Failed lock creation for spi_si\n", st);
  }
  if ((st = LUMOSI_CreateSPLock("lumo.si.proxylock", HXK_SPINLOCK_RW, kProxyRank, &t->proxyLock)) != HXK_OK) {
    return Fail("Pelix Configuration: Failed lock creation for proxy\n", st);
  }
  return HXK_OK;
}

// List buckets take new entries at the front and are walked from the back,
// so both visit entries in the order they were added.
template <typename Entry, typename Fn>
void WalkList(ozn_HashTable* t, Fn&& fn) {
  // The total is read once, before fn can remove anything, and lets the walk stop early. With
  // three entries, one in bucket 0 and two in bucket 5, seen goes 1, 1, 1, 1, 1, 3 and the loop
  // ends before bucket 6 instead of visiting all 1024.
  uint32_t total = ozn_HashCount(t), seen = 0;
  ozn_HashListBucket* b = ozn_HashListBuckets(t);
  for (uint32_t i = 0; i <= t->mask && seen < total; ++i) {
    // Added before the bucket's entries are visited, because a removing fn lowers this count.
    seen += b[i].count;
    for (ozn_HashLink *l = b[i].head.prev, *prev; l != &b[i].head; l = prev) {
      // The next step is saved before fn runs, since fn may unlink and free the current entry, as
      // EmptyList does.
      prev = l->prev;
      if (!fn(&b[i], static_cast<Entry*>(ozn_HashObjectOf(t, l)))) return;
    }
  }
}

// The table's write lock must be held. Entries are freed at once, without a grace period, which is
// right for the two list tables because their readers hold the lock. A null or empty table is left
// alone.
void EmptyList(ozn_HashTable* t, uint32_t entrySize) {
  if (!t || !ozn_HashCount(t)) return;
  WalkList<void>(t, [&](ozn_HashListBucket* b, void* e) {
    ozn_HashListRemove(t, b, static_cast<ozn_HashLink*>(e));
    LUMOSI_Free(e, entrySize);
    return true;
  });
}

}  // namespace

// Steps back from the embedded deferred record to the start of its entry. For a record at offset
// 40, the entry begins 40 bytes before the link.
void LUMOSI_FreeDeferred(LumoSiDeferred* link) {
  auto* e = reinterpret_cast<SINshEntry*>(reinterpret_cast<char*>(link) - offsetof(SINshEntry, deferred));
  LUMOSI_Free(e, sizeof *e);
}

// Memory comes back zeroed, and the table and lock code counts on null pointers in it. The return
// address credits the allocation to the caller rather than to this wrapper.
void* LUMOSI_Alloc(uint32_t size) {
  void* p = hxk_HeapAllocWithRA(LUMOSiHeapID, size, __builtin_return_address(0));
  if (p) memset(p, 0, size);
  return p;
}

// The size must be that of the allocation, since this many bytes are cleared before the release. A
// size of 0 skips the clearing, and a null pointer is ignored.
void LUMOSI_Free(void* memory, uint32_t size) {
  if (!memory) return;
  if (size) memset(memory, 0, size);
  hxk_HeapFree(LUMOSiHeapID, memory);
}

HXK_ReturnStatus LUMOSImodInitCreateResource() {
  siConfigured = 0;
  HXK_ReturnStatus st;
  auto* t = static_cast<SITables*>(LUMOSI_Alloc(sizeof(SITables)));
  if (!t) return Fail("Pelix Configuration: Failed to allocate memory for service chain\n", HXK_NO_MEMORY);
  // Published before the tables exist so that Teardown can find them if CreateTables fails part of
  // the way. On such a failure the global is null again by the time the status returns.
  glumo_si_table = t;
  if ((st = CreateTables(t)) != HXK_OK) return st;
  LUMOSIValtryInit();
  hxk_LogLevel(gLumo.log, 5, "Pelix Configuration: Service insertion mod init done...\n");
  return HXK_OK;
}

HXK_ReturnStatus LUMOSIDestroyResource() {
  // Emptying comes first because Teardown frees the tables without looking at their entries, and
  // because the emptying needs the locks that Teardown destroys.
  LUMOSI_DestroyAlltables();
  Teardown();
  return HXK_OK;
}

bool LUMOSITablesExist() { return glumo_si_table != nullptr; }

// Empties the tables but keeps them and their locks, so they can be filled again. The locks are
// taken one after another and not nested, so another thread may see the chains gone while NSH
// entries remain.
HXK_ReturnStatus LUMOSI_DestroyAlltables() {
  SITables* t = glumo_si_table;
  if (!t) return HXK_OK;
  hxk_SpinlockWriteLock(t->chainLock);
  EmptyList(t->chain, sizeof(SIChainEntry));
  hxk_SpinlockWriteUnlock(t->chainLock);
  // NSH entries may still be read: each goes after a grace period.
  hxk_SpinlockLock(t->nshLock);
  hxk_RCUCookie c;
  hxk_RCUDomainEnter(LumoSiRcu(), &c);
  ozn_HashRcuIterate(
      t->nsh,
      [](ozn_HashTable* nsh, ozn_HashRcuLink* l, void*) {
        ozn_HashRcuRemove(nsh, l);
        // The link is the entry's first member, so the cast reaches its deferred record. A reader
        // that found the entry before the removal can go on using it until its RCU section ends.
        LumoSiCallAfterGracePeriod(&reinterpret_cast<SINshEntry*>(l)->deferred, LUMOSI_FreeDeferred);
        // A nonzero return keeps the iteration going, here until the table is empty.
        return 1;
      },
      nullptr);
  hxk_RCUDomainExit(LumoSiRcu(), c);
  hxk_SpinlockUnlock(t->nshLock);
  hxk_SpinlockWriteLock(t->proxyLock);
  EmptyList(t->proxy, sizeof(SIProxyEntry));
  hxk_SpinlockWriteUnlock(t->proxyLock);
  return HXK_OK;
}

// ---- lookups --------------------------------------------------------------------

void LUMOSI_LookupChainTableByUUID(const uint8_t uuid[kSiUuidLen], SIChainLookupResult* out) {
  // Sampled once, so both messages of a lookup follow the same decision even if the log level
  // changes in between.
  bool verbose = DatapathVerbose();
  if (verbose) hxk_LogLevel(LUMOPelixLogDatapathThrottled, 6, "Pelix Configuration: Chain lookup called\n");
  SITables* t = glumo_si_table;
  // Set before anything else, so a missing table and a missing chain give the same answer. The
  // other output fields are left untouched in that case, and callers must look at status first.
  out->status = kSiChainUnknown;
  if (!t) return;
  hxk_SpinlockReadLock(t->chainLock);
  ozn_HashLink* l = ozn_HashFind(t->chain, uuid);
  if (l) {
    auto* e = static_cast<SIChainEntry*>(ozn_HashObjectOf(t->chain, l));
    if (verbose) {
      const uint8_t* u = e->uuid;
      hxk_LogLevel(LUMOPelixLogDatapathThrottled, 6,
                   "Pelix Configuration: Chain lookup: entry with uuid "
                   "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-"
                   "%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx found\n",
                   u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
                   u[15]);
    }
    // A chain may be known and yet have no path. The forward SPI alone decides this, and then the
    // failure policy picks the outcome: kSiPolicyDrop gives kSiChainNoPathDrop, anything else
    // kSiChainNoPathAllow. MACs, SPIs and SIs are not filled in.
    if (e->fwd.spi == kSiNoPath) {
      out->pathFound = 0;
      out->status = e->failurePolicy == kSiPolicyDrop ? kSiChainNoPathDrop : kSiChainNoPathAllow;
    } else {
      // Everything is copied out under the read lock, so the caller keeps no pointer to an entry
      // that an update could free.
      memcpy(out->fwdMac, e->fwd.mac, 6);
      memcpy(out->revMac, e->rev.mac, 6);
      out->fwdSpi = e->fwd.spi;
      out->revSpi = e->rev.spi;
      out->fwdScid = SIChainPathScid(e->fwd);
      out->revScid = SIChainPathScid(e->rev);
      out->fwdSi = e->fwd.si;
      out->revSi = e->rev.si;
      out->fwdRedirect = e->fwd.redirect ? 1 : 0;
      out->revRedirect = e->rev.redirect ? 1 : 0;
      out->failurePolicy = e->failurePolicy;
      out->pathFound = 1;
      out->status = kSiChainPath;
    }
  }
  hxk_SpinlockReadUnlock(t->chainLock);
}

void LUMOSI_LookupNshbyspisi(const SINshKey* key, SINshLookupResult* out) {
  SITables* t = glumo_si_table;
  out->status = kSiNshUnknown;
  if (!t) return;
  hxk_RCUCookie c;
  // Readers take no lock here. The RCU section keeps a found entry's memory valid until the MAC
  // and the redirect flag have been copied.
  hxk_RCUDomainEnter(LumoSiRcu(), &c);
  if (ozn_HashRcuLink* l = ozn_HashFindRcu(t->nsh, key)) {
    auto* e = reinterpret_cast<SINshEntry*>(l);
    memcpy(out->mac, e->mac, 6);
    out->status = e->redirect ? kSiNshRedirect : kSiNshCopy;
  } else if (DatapathVerbose()) {
    hxk_LogLevel(LUMOPelixLogDatapathThrottled, 6, "Pelix Configuration: Proxy spi_si lookup: entry not found\n");
  }
  hxk_RCUDomainExit(LumoSiRcu(), c);
}

// A caller brackets LUMOSI_LookupStaticProxyconfig_locked with this and the release below. Both do
// nothing without tables.
void LUMOSI_LookupStaticProxyconfigAcquireReadLock() {
  if (glumo_si_table) hxk_SpinlockReadLock(glumo_si_table->proxyLock);
}
void LUMOSI_LookupStaticProxyconfigReleaseReadLock() {
  if (glumo_si_table) hxk_SpinlockReadUnlock(glumo_si_table->proxyLock);
}

// A null entry stands for "not found" and gives the first four fields 1 and the fifth 0, in the
// order the struct declares them. For a real entry two flags are reduced to 0 or 1 while
// livenessSupport and copyRedirect are copied as stored.
void LUMOSI_FillStaticProxyconfig(SIStaticProxyConfig* out, const SIProxyEntry* e) {
  if (!e) {
    *out = {1, 1, 1, 1, 0};
    return;
  }
  out->canServiceDecrement = e->canServiceDecrement ? 1 : 0;
  out->nativeMode = e->proxyMode ? 1 : 0;
  out->livenessSupport = e->livenessSupport;
  out->redirectMode = e->copyRedirect;
  out->found = 1;
}

// The caller holds the proxy read lock, because the entry is read here after the search. A missing
// table and a missing MAC end in the same defaults and differ only in the log line.
void LUMOSI_LookupStaticProxyconfig_locked(const uint8_t mac[6], SIStaticProxyConfig* out) {
  hxk_LogLevel(gLumo.log, 5, "Pelix Configuration: Proxy config lookup called\n");
  SITables* t = glumo_si_table;
  ozn_HashLink* l = t ? ozn_HashFind(t->proxy, mac) : nullptr;
  if (!t) {
    hxk_LogLevel(gLumo.log, 5, "Pelix Configuration: Proxy config not found, table empty\n");
  } else if (l) {
    hxk_LogLevel(gLumo.log, 5,
                 "Pelix Configuration: Proxy config lookup successful for MAC "
                 "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx\n",
                 mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  } else {
    hxk_LogLevel(gLumo.log, 5, "Pelix Configuration: Proxy config not found, entry not found\n");
  }
  LUMOSI_FillStaticProxyconfig(out, l ? static_cast<SIProxyEntry*>(ozn_HashObjectOf(t->proxy, l)) : nullptr);
}

void LUMOSIsvctableAcquirereadlock() {
  if (glumo_si_table) hxk_SpinlockReadLock(glumo_si_table->chainLock);
}
void LUMOSIsvctableRleasereadlock() {
  if (glumo_si_table) hxk_SpinlockReadUnlock(glumo_si_table->chainLock);
}
// Takes no lock, so the answer lasts only while the caller holds the chain lock. No table counts
// as empty.
int LUMOSI_isSVCtableEmpty() { return !glumo_si_table || ozn_HashCount(glumo_si_table->chain) == 0 ? 1 : 0; }

// ---- counts and listings ----------------------------------------------------------

uint64_t LUMOSIGetServiceHashTblSize() {
  SITables* t = glumo_si_table;
  if (!t) return 0;
  hxk_SpinlockReadLock(t->chainLock);
  uint64_t n = ozn_HashCount(t->chain);
  hxk_SpinlockReadUnlock(t->chainLock);
  hxk_LogLevel(gLumo.log, 5, "Pelix Configuration:  service table count %lu\n", (unsigned long)n);
  return n;
}

uint64_t LUMOSIGetNshHashTblSize() {
  SITables* t = glumo_si_table;
  if (!t) return 0;
  hxk_RCUCookie c;
  hxk_RCUDomainEnter(LumoSiRcu(), &c);
  // A snapshot: the RCU section does not stop other threads from adding or removing entries.
  uint64_t n = ozn_HashCount(t->nsh);
  hxk_RCUDomainExit(LumoSiRcu(), c);
  hxk_LogLevel(gLumo.log, 5, "Pelix Configuration:  service hash table count %lu\n", (unsigned long)n);
  return n;
}

uint64_t LUMOSIGetProxyHashTblSize() {
  SITables* t = glumo_si_table;
  if (!t) return 0;
  hxk_SpinlockReadLock(t->proxyLock);
  uint64_t n = ozn_HashCount(t->proxy);
  hxk_SpinlockReadUnlock(t->proxyLock);
  hxk_LogLevel(gLumo.log, 5, "Pelix Configuration:  proxy table count %lu\n", (unsigned long)n);
  return n;
}

HXK_ReturnStatus LUMOSIGetServiceTableEntries(SIChainWriter writer, void* buffer) {
  SITables* t = glumo_si_table;
  if (!t) return HXK_OK;
  hxk_SpinlockReadLock(t->chainLock);
  hxk_LogLevel(gLumo.log, 5, "Pelix Configuration:  return service table entries\n");
  // The writer runs with the chain lock held, so it must not block or take that lock again.
  // Returning false ends the walk early, and the result is still HXK_OK.
  WalkList<SIChainEntry>(t->chain, [&](ozn_HashListBucket*, SIChainEntry* e) { return writer(e, buffer); });
  hxk_SpinlockReadUnlock(t->chainLock);
  return HXK_OK;
}

// For callers that already hold the chain lock, for example through LUMOSIsvctableAcquirereadlock.
// It walks like LUMOSIGetServiceTableEntries without locking a second time.
void LUMOSIWalkChains_locked(SIChainWriter writer, void* buffer) {
  if (SITables* t = glumo_si_table)
    WalkList<SIChainEntry>(t->chain, [&](ozn_HashListBucket*, SIChainEntry* e) { return writer(e, buffer); });
}

HXK_ReturnStatus LUMOSIGetNshTableEntries(SINshWriter writer, void* buffer) {
  SITables* t = glumo_si_table;
  if (!t) return HXK_OK;
  // The iteration takes a plain function with one data pointer, so the writer and its buffer
  // travel together in this struct. It sits on the stack, which suffices because the iteration
  // ends before the return.
  struct Walk {
    SINshWriter writer;
    void* buffer;
  } w{writer, buffer};
  hxk_RCUCookie c;
  hxk_RCUDomainEnter(LumoSiRcu(), &c);
  hxk_LogLevel(gLumo.log, 5, "Pelix Configuration:  return nsh table entries\n");
  ozn_HashRcuIterate(
      t->nsh,
      [](ozn_HashTable*, ozn_HashRcuLink* l, void* data) {
        auto* walk = static_cast<Walk*>(data);
        return walk->writer(reinterpret_cast<SINshEntry*>(l), walk->buffer) ? 1 : 0;
      },
      &w);
  hxk_RCUDomainExit(LumoSiRcu(), c);
  return HXK_OK;
}

HXK_ReturnStatus LUMOSIGetProxyTableEntries(SIProxyWriter writer, void* buffer) {
  SITables* t = glumo_si_table;
  if (!t) return HXK_OK;
  hxk_SpinlockReadLock(t->proxyLock);
  hxk_LogLevel(gLumo.log, 5, "Pelix Configuration:  return proxy table entries\n");
  WalkList<SIProxyEntry>(t->proxy, [&](ozn_HashListBucket*, SIProxyEntry* e) { return writer(e, buffer); });
  hxk_SpinlockReadUnlock(t->proxyLock);
  return HXK_OK;
}

// ---- what the table updates reach ------------------------------------------------

ozn_HashTable* LumoSiChainTable() { return glumo_si_table ? glumo_si_table->chain : nullptr; }
ozn_HashTable* LumoSiNshTable() { return glumo_si_table ? glumo_si_table->nsh : nullptr; }
ozn_HashTable* LumoSiProxyTable() { return glumo_si_table ? glumo_si_table->proxy : nullptr; }
// The lock getters read through the global without a test, so the tables must exist. The table
// getters above return null instead and can serve as that test.
hxk_Spinlock LumoSiChainLock() { return glumo_si_table->chainLock; }
hxk_Spinlock LumoSiNshLock() { return glumo_si_table->nshLock; }
hxk_Spinlock LumoSiProxyLock() { return glumo_si_table->proxyLock; }

}  // namespace lumo
