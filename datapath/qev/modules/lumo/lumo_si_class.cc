// The classifier's state: ports by VIF id, the instance of each
// service-insertion filter with its flow-programming table, and the
// service paths the control plane declared failed.
#include <cstring>

#include "lumo_log.h"
#include "lumo_port.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_si_class.h"
#include "pktfil/lumo_pktfil.h"

namespace lumo {

namespace {

constexpr uint32_t kBuckets = 2048;
// The fail lock ranks below the bucket locks of the failed-SPI table, which are taken inside it.
constexpr hxk_LockRank kFailRank = 45;
constexpr hxk_LockRank kGlobalRank = 46;
// Equal to kGlobalRank, so neither lock is to be taken while the other is held. WithFlowProg keeps
// to this: its port lookup has let go of globalLock before flowLock is taken, and the port is
// released after flowLock is dropped.
constexpr hxk_LockRank kFlowRank = 46;

// The link must stay the first member, because links are cast directly to entries. The deferred
// record is embedded so that a removal needs no allocation and cannot fail for lack of memory.
struct PelixFailedSpiEntry {
  ozn_HashRcuLink next;
  uint32_t spi;
  LumoSiDeferred deferred;
};

// globalLock guards the ports table and the ports' reference counts. failLock serializes changes
// to failedSpis, which readers search under RCU alone.
struct {
  ozn_HashTable* ports;
  hxk_Spinlock globalLock;
  ozn_HashTable* failedSpis;
  hxk_Spinlock failLock;
  // Grows by one with each fail or unfail request, so a user who kept the last value can tell
  // cheaply that an earlier answer about an SPI may be stale.
  uint32_t failedSpiGeneration;
} Pelix_classifier_global;

// Serves both list tables of the classifier. Ports are keyed by string and carry their link at its
// own offset, while flow entries use a four-byte key and a link at offset 0.
ozn_HashTable* NewListTable(uint32_t keyLen, uint32_t keyOffset, uint32_t linkOffset, uint8_t kind) {
  auto* t = static_cast<ozn_HashTable*>(LUMOAlloc(uint32_t(OZN_HASH_LIST_TABLE_SIZE(kBuckets))));
  if (t) {
    ozn_HashListInit(t, 0, kBuckets, keyLen, keyOffset, linkOffset, kind, OZN_HASH_BUCKET_UNLIMITED, nullptr, nullptr);
  }
  return t;
}

void FreeFailedSpi(LumoSiDeferred* d) {
  LUMOFree(reinterpret_cast<char*>(d) - offsetof(PelixFailedSpiEntry, deferred));
}

// Accepts a partly built state: a table that was never made is null and is skipped. failLock must
// still exist if failedSpis does, so callers destroy the locks afterwards. The ports table is
// freed without a visit to its entries, which belong to whoever holds references to them.
void DeInitHash() {
  auto& g = Pelix_classifier_global;
  if (g.ports) LUMOFree(g.ports);
  g.ports = nullptr;
  if (!g.failedSpis) return;
  hxk_SpinlockLock(g.failLock);
  hxk_RCUCookie c;
  hxk_RCUDomainEnter(LumoSiRcu(), &c);
  ozn_HashRcuIterate(
      g.failedSpis,
      [](ozn_HashTable* t, ozn_HashRcuLink* l, void*) {
        ozn_HashRcuRemove(t, l);
        // The entry outlives its removal until current readers are done. Its release needs only
        // the entry's own memory, so it can run after the table is gone.
        LumoSiCallAfterGracePeriod(&reinterpret_cast<PelixFailedSpiEntry*>(l)->deferred, FreeFailedSpi);
        return 1;
      },
      nullptr);
  hxk_RCUDomainExit(LumoSiRcu(), c);
  ozn_HashRcuDestroyLocks(g.failedSpis);
  LUMOFree(g.failedSpis);
  g.failedSpis = nullptr;
  hxk_SpinlockUnlock(g.failLock);
}

HXK_ReturnStatus InitFailedSpis() {
  auto& g = Pelix_classifier_global;
  g.failedSpis = static_cast<ozn_HashTable*>(LUMOAlloc(uint32_t(OZN_HASH_RCU_TABLE_SIZE(kBuckets))));
  if (!g.failedSpis) return HXK_NO_MEMORY;
  hxk_SpinlockCreateProps props{};
  props.moduleID = gLumo.module;
  props.heapID = gLumo.moduleHeap;
  hxk_NameInitialize(&props.name, "ozn_HashBucketRcuLock");
  props.type = HXK_SPINLOCK;
  props.domain = gLumo.domain;
  props.rank = kFailRank + 1;  // taken inside the fail lock
  HXK_ReturnStatus st = ozn_HashRcuInit(g.failedSpis, 0, kBuckets, 4, offsetof(PelixFailedSpiEntry, spi), 0,
                                        OZN_HASH_KEY_BYTES, nullptr, nullptr, &props);
  if (st != HXK_OK) {
    LUMOFree(g.failedSpis);
    // Reset to null so that DeInitHash, which the failed start calls next, does not touch the
    // freed table.
    g.failedSpis = nullptr;
  }
  return st;
}

// The instance that the port publishes is withdrawn when it is still `ci`.
bool Withdraw(PelixClassifierPort* port, PelixClassifierInstance* ci) {
  hxk_RCUCookie c;
  hxk_RCUDomainEnter(LumoSiRcu(), &c);
  // Compares and replaces in one step, so a newer instance published by someone else is left in
  // place. True means that ci was visible until now and that readers may still hold it; false
  // means that this call withdrew nothing.
  bool was = hxk_RCUReadIfEqualWritePtr(reinterpret_cast<void**>(&port->instance), ci, nullptr);
  hxk_RCUDomainExit(LumoSiRcu(), c);
  hxk_LogLevel(gLumo.log, 5, "Pelix Classifier: after hxk_RCUReadIfEqualWritePtr, ci: %p, old: %p,  cp->ci: %p\n",
               (void*)ci,
      was ? (void*)ci : nullptr, (void*)__atomic_load_n(&port->instance, __ATOMIC_ACQUIRE));
  return was;
}

// Builds the instance privately and publishes nothing; registration does that. Each failure undoes
// the earlier steps in reverse order, so the caller gets either a complete instance or null.
PelixClassifierInstance* NewInstance(pf_filter_glue* filter) {
  auto* ci = static_cast<PelixClassifierInstance*>(LUMOAlloc(sizeof(PelixClassifierInstance)));
  if (!ci) {
    hxk_LogLevel(gLumo.log, 4, "Pelix Classifier: out of memory while allocating a classifier\n");
    return nullptr;
  }
  ci->filter = filter;
  if (LumoCreateNamedLock("lumo.pelix.classifier.flwlock", kFlowRank, HXK_SPINLOCK_RW, &ci->flowLock) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: unable to create flow prog spinlock\n");
    hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: error while initializing flow prog\n");
    LUMOFree(ci);
    return nullptr;
  }
  if (!(ci->flowProg = NewListTable(4, offsetof(PelixFlowProgEntry, flowId), 0, OZN_HASH_KEY_BYTES))) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: unable to initialize flow prog table\n");
    LumoDestroySPLock(&ci->flowLock);
    hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: error while initializing flow prog\n");
    LUMOFree(ci);
    return nullptr;
  }
  // Set last, once both the lock and the table exist.
  ci->flowProgValid = 1;
  return ci;
}

void DetachDeferred(LumoSiDeferred* d) {
  auto* ci = reinterpret_cast<PelixClassifierInstance*>(reinterpret_cast<char*>(d) -
                                                        offsetof(PelixClassifierInstance, deferred));
  // The log line has to come before the store below. Once detached is 1, PelixClassifierSlotsFree
  // may free the instance, and its vifId could no longer be read.
  hxk_LogLevel(gLumo.log, 5, "Pelix Classifier: detaching classifier for vifId %s\n", ci->vifId);
  // The release store pairs with the acquire loads in LUMOPelixClassifierDetach and
  // PelixClassifierSlotsFree.
  __atomic_store_n(&ci->detached, 1, __ATOMIC_RELEASE);
}

// The caller must hold flowLock for writing or be the last user of the instance. Entries are freed
// at once, since the readers of this table hold the lock.
void EmptyFlowProg(PelixClassifierInstance* ci) {
  ozn_HashListIterate(
      ci->flowProg,
      [](ozn_HashTable* t, ozn_HashLink* l, void*) {
        // The bucket is worked out from the key inside the entry, so this must happen before the
        // entry is freed.
        ozn_HashListRemove(t, ozn_HashListBucketOf(t, ozn_HashKeyOfLink(t, l)), l);
        LUMOFree(l);
        return 1;
      },
      nullptr);
}

}  // namespace

// ---- start and end -------------------------------------------------------------

HXK_ReturnStatus LUMOPelixClassifierGlobalInit() {
  auto& g = Pelix_classifier_global;
  // Clears the pointers and restarts the generation at 0. The failure path below depends on the
  // null table pointers.
  g = {};
  HXK_ReturnStatus st = LumoCreateNamedLock("lumo.pelix.classifier.gbllock", kGlobalRank, HXK_SPINLOCK, &g.globalLock);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: unable to create classifier spinlock\n");
    hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: unable to initialize classifier lock\n");
    return st;
  }
  if ((st = LumoCreateNamedLock("lumo.pelix.classifier.failock", kFailRank, HXK_SPINLOCK, &g.failLock)) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: unable to create classifier failed SPIs spinlock\n");
    hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: unable to initialize classifier lock\n");
    LumoDestroySPLock(&g.globalLock);
    return st;
  }
  if (!(g.ports = NewListTable(kPelixVifIdLen, offsetof(PelixClassifierPort, vifId),
                               offsetof(PelixClassifierPort, link),
                                 OZN_HASH_KEY_STRING))) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: unable to initialize classifier lookup table\n");
    st = HXK_NO_MEMORY;
  } else if ((st = InitFailedSpis()) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: unable to initialize classifier failed SPIs table\n");
  }
  if (st != HXK_OK) {
    // Tables go before locks, because DeInitHash takes failLock when the failed-SPI table exists.
    DeInitHash();
    LumoDestroySPLock(&g.failLock);
    LumoDestroySPLock(&g.globalLock);
  }
  return st;
}

void LUMOPelixClassifierGlobalFini() {
  auto& g = Pelix_classifier_global;
  DeInitHash();
  LumoDestroySPLock(&g.failLock);
  LumoDestroySPLock(&g.globalLock);
}

// ---- ports ---------------------------------------------------------------------------

HXK_ReturnStatus LUMOPelixClassifierPortLookupOrCreate(const char* vifId, const uint8_t mac[6],
                                                       PelixClassifierPort** out, bool lookupOnly) {
  auto& g = Pelix_classifier_global;
  // The id is cut to at most kPelixVifIdLen - 1 characters and padded with zeros. The search and a
  // new port use this same buffer, so an overlong id finds the port it created.
  char key[kPelixVifIdLen] = {};
  hxk_Strlcpy(key, vifId, sizeof key);
  PelixClassifierPort* made = nullptr;
  *out = nullptr;
  // The memory is allocated without the spinlock, so a creation takes two passes. The first finds
  // nothing, unlocks and allocates; the second searches again, because another thread may have
  // added the same id meanwhile. If it did, its port is used and the spare is freed; otherwise the
  // new port goes in.
  for (;;) {
    hxk_SpinlockLock(g.globalLock);
    ozn_HashLink* l = ozn_HashFind(g.ports, key);
    if (l) {
      auto* cp = static_cast<PelixClassifierPort*>(ozn_HashObjectOf(g.ports, l));
      hxk_LogLevel(gLumo.log, 5, "Pelix Classifier: classifier port found in hash for vif ID: %s\n", key);
      hxk_LogLevel(gLumo.log, 5, "Pelix Classifier: found cp %p (with vifId %s) pre refCount: %u\n", (void*)cp,
                   cp->vifId, cp->refCount);
      // Counted before the lock is dropped, so the port cannot be freed between the search and its
      // use. The caller owes one LUMOPelixClassifierPortRelease.
      ++cp->refCount;
      hxk_SpinlockUnlock(g.globalLock);
      if (made) LUMOFree(made);
      *out = cp;
      return HXK_OK;
    }
    // A failed pure lookup still returns HXK_OK, so callers must test *out. The mac is not read on
    // this path and may be null.
    if (lookupOnly) {
      hxk_SpinlockUnlock(g.globalLock);
      return HXK_OK;
    }
    if (made) {
      ozn_HashListInsertTail(g.ports, ozn_HashListBucketOf(g.ports, made->vifId), &made->link);
      hxk_LogLevel(gLumo.log, 5, "Pelix Classifier: classifier port added to hash for vif ID: %s\n", key);
      hxk_SpinlockUnlock(g.globalLock);
      *out = made;
      return HXK_OK;
    }
    hxk_SpinlockUnlock(g.globalLock);
    made = static_cast<PelixClassifierPort*>(LUMOAlloc(sizeof(PelixClassifierPort)));
    if (!made) {
      hxk_LogLevel(gLumo.log, 4, "Pelix Classifier: unable to allocate memory for a classifier\n");
      return HXK_NO_MEMORY;
    }
    memcpy(made->vifId, key, sizeof key);
    // Used for a new port only: a port that is already in the table keeps the MAC it was created
    // with.
    memcpy(made->mac, mac, 6);
    // The first reference belongs to the creating caller.
    made->refCount = 1;
    hxk_LogLevel(gLumo.log, 5, "Pelix Classifier: classifier port allocated for vif ID: %s\n", key);
  }
}

void LUMOPelixClassifierPortRelease(PelixClassifierPort* cp) {
  auto& g = Pelix_classifier_global;
  hxk_SpinlockLock(g.globalLock);
  hxk_LogLevel(gLumo.log, 5, "Pelix Classifier: releasing cp %p (with vifId %s) pre refCount: %u\n", (void*)cp,
               cp->vifId, cp->refCount);
  // The count reaches zero and the port leaves the table under one hold of the lock. Were the lock
  // dropped in between, a lookup could hand out a port that is about to be freed.
  if (--cp->refCount != 0) {
    hxk_SpinlockUnlock(g.globalLock);
    return;
  }
  ozn_HashListRemove(g.ports, ozn_HashListBucketOf(g.ports, cp->vifId), &cp->link);
  hxk_SpinlockUnlock(g.globalLock);
  LUMOFree(cp);
}

// ---- filters ---------------------------------------------------------------------------

HXK_ReturnStatus LUMOPelixClassifierPFRegister(pf_filter_glue* filter, LumoPktfilFilter* f,
                                               PelixClassifierSlots* slots) {
  hxk_LogLevel(gLumo.log, 5,
               "Pelix Classifier: %s for pfi: %p, lumo_filter: %p, port_store: %p, classifier_store: %p\n", __func__,
      (void*)filter, (void*)f, (void*)&slots->port, (void*)&slots->instance);
  static const char kNoVif[kPelixVifIdLen] = {};
  uint8_t mac[6];
  hxk_SpinlockLock(f->lock);
  // The MAC lookup runs without the filter's lock, so the port id is compared again afterwards. If
  // it was 7 before and is 9 now, the MAC belongs to the wrong port and the loop starts over with
  // 9. The VIF id is tested anew on each pass because it may have changed as well.
  for (;;) {
    if (memcmp(f->vifId, kNoVif, sizeof kNoVif) == 0) {
      hxk_LogLevel(gLumo.log, 4, "Pelix Classifier: need to register a classifier without a vif ID\n");
      hxk_SpinlockUnlock(f->lock);
      return HXK_BAD_PARAM;
    }
    hxk_PortID port = f->portId;
    hxk_SpinlockUnlock(f->lock);
    // Any nonzero status is a failure. The lock is not held here, so this return does not unlock.
    if (HXK_ReturnStatus st = LUMOGetMAC(mac, port)) {
      hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: unable to look up port MAC address\n");
      return st;
    }
    hxk_SpinlockLock(f->lock);
    if (f->portId == port) break;
    hxk_LogLevel(gLumo.log, 4, "Pelix Classifier: concurrent port id change detected (%x old vs %x)\n", port,
                 f->portId);
  }
  char vif[kPelixVifIdLen];
  memcpy(vif, f->vifId, sizeof vif);
  // The local copy is terminated by force, since the comparison and the log lines treat it as a
  // string.
  vif[sizeof vif - 1] = 0;
  PelixClassifierPort* cp = slots->port;
  // Registering again for the same VIF keeps the port and its single reference. Looking it up
  // again would count it twice.
  if (cp && strncmp(cp->vifId, vif, kPelixVifIdLen) == 0) {
    const uint8_t* v = reinterpret_cast<const uint8_t*>(cp->vifId);
    hxk_LogLevel(gLumo.log, 5,
        "Pelix Classifier: SI Pktfil re-init for "
        "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx\n",
        v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15]);
  } else {
    if (cp) {
      hxk_LogLevel(gLumo.log, 5, "Pelix Classifier: SI Pktfil switching interface from %s to %s\n", cp->vifId, vif);
      // The instance is withdrawn from the old port while this filter's reference still keeps that
      // port alive; only then is the reference given up.
      if (slots->instance) Withdraw(cp, slots->instance);
      slots->port = nullptr;
      LUMOPelixClassifierPortRelease(cp);
    }
    if (HXK_ReturnStatus st = LUMOPelixClassifierPortLookupOrCreate(vif, mac, &cp, false)) {
      hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: unable to look up Pelix classifier port\n");
      hxk_SpinlockUnlock(f->lock);
      return st;
    }
    slots->port = cp;
  }
  PelixClassifierInstance* ci = slots->instance;
  // An existing instance moves along to the new port with its flow table. If a new one cannot be
  // made, slots->port keeps its reference for unregistration or PelixClassifierSlotsFree to drop.
  if (!ci && !(ci = NewInstance(filter))) {
    hxk_SpinlockUnlock(f->lock);
    return HXK_NO_MEMORY;
  }
  slots->instance = ci;
  memcpy(ci->vifId, cp->vifId, sizeof ci->vifId);
  // An instance whose detach has begun must not be published again, or new readers could reach it
  // after the grace period that the detach waits for.
  if (!__atomic_load_n(&ci->detached, __ATOMIC_ACQUIRE) && !__atomic_load_n(&ci->detachRequested, __ATOMIC_ACQUIRE)) {
    __atomic_store_n(&cp->instance, ci, __ATOMIC_RELEASE);
    hxk_LogLevel(gLumo.log, 5, "Pelix Classifier: set classifier for port %s to %p\n", cp->vifId, (void*)ci);
  }
  hxk_SpinlockUnlock(f->lock);
  return HXK_OK;
}

bool LUMOPelixClassifierDetach(PelixClassifierSlots* slots, const char* vifId) {
  PelixClassifierInstance* ci = slots->instance;
  PelixClassifierPort* cp = slots->port;
  hxk_LogLevel(gLumo.log, 5, "Pelix Classifier: filter ci: %p, cp: %p\n", (void*)ci, (void*)cp);
  if (!ci) {
    hxk_LogLevel(gLumo.log, 6, "Pelix Classifier: no classifier for SI filter, detached\n");
    return true;
  }
  // The exchange lets just the first caller through, so the instance's one deferred record is
  // queued once. Later calls fall through and report progress.
  if (__atomic_exchange_n(&ci->detachRequested, 1, __ATOMIC_ACQ_REL) == 0) {
    hxk_LogLevel(gLumo.log, 5, "Pelix Classifier: requesting detach for vifId %s\n", vifId);
    if (cp) Withdraw(cp, ci);
    hxk_LogLevel(gLumo.log, 5, "Pelix Classifier: datapath active, deferring cleanup\n");
    LumoSiCallAfterGracePeriod(&ci->deferred, DetachDeferred);
  }
  // The first call usually returns false because the grace period is still running. The caller
  // repeats the call until it gets true.
  bool done = __atomic_load_n(&ci->detached, __ATOMIC_ACQUIRE) != 0;
  hxk_LogLevel(gLumo.log, 5, done ? "Pelix Classifier: classifier for vifId %s is now detached\n"
              : "Pelix Classifier: classifier for vifId %s pending detach\n",
      vifId);
  return done;
}

HXK_ReturnStatus LUMOPelixClassifierPFUnregister(pf_filter_glue* filter, PelixClassifierSlots* slots) {
  PelixClassifierInstance* ci = slots->instance;
  if (PelixClassifierPort* cp = slots->port) {
    // The wait is needed only if this call withdrew the instance, since readers such as
    // WithFlowProg may then still be in its flow table. Withdrawal comes before the wait so that
    // no new reader can arrive.
    if (ci && Withdraw(cp, ci)) {
      hxk_LogLevel(gLumo.log, 5, "Pelix Classifier: delaying classifier cleanup\n");
      LumoSiRcuWait();
    } else {
      hxk_LogLevel(gLumo.log, 5, "Pelix Classifier: proceeding with regular classifier cleanup\n");
    }
    LUMOPelixClassifierPortRelease(cp);
  } else {
    hxk_LogLevel(gLumo.log, 4, "Pelix Classifier: not releasing null classifier port\n");
  }
  slots->port = nullptr;
  if (!ci) {
    hxk_LogLevel(gLumo.log, 4, "Pelix Classifier: not cleaning up null classifier instance\n");
    // Without an instance there is nothing more to clean. A null filter is accepted here and at
    // the end, and gives HXK_OK.
    return filter ? PFUnregisterFilter(filter) : HXK_ReturnStatus(HXK_OK);
  }
  hxk_SpinlockWriteLock(ci->flowLock);
  EmptyFlowProg(ci);
  hxk_SpinlockWriteUnlock(ci->flowLock);
  ci->flowProgValid = 0;
  LUMOFree(ci->flowProg);
  // Tells PelixClassifierSlotsFree that the table is gone. The instance itself stays in its slot
  // until that call frees it.
  ci->flowProg = nullptr;
  LumoDestroySPLock(&ci->flowLock);
  return filter ? PFUnregisterFilter(filter) : HXK_ReturnStatus(HXK_OK);
}

// Ends the life of the slots, whether or not unregistration ran before. It may sleep while a
// requested detach is pending, because the queued record lies inside the instance, so it must not
// be called with a spinlock held.
void PelixClassifierSlotsFree(PelixClassifierSlots* slots) {
  if (slots->port) LUMOPelixClassifierPortRelease(slots->port);
  slots->port = nullptr;
  PelixClassifierInstance* ci = slots->instance;
  slots->instance = nullptr;
  if (!ci) return;
  // A detach still queued must run before the instance goes.
  while (ci->detachRequested && !__atomic_load_n(&ci->detached, __ATOMIC_ACQUIRE)) hxk_WorldSleep(1000);
  if (ci->flowProg) {
    EmptyFlowProg(ci);
    LUMOFree(ci->flowProg);
  }
  LumoDestroySPLock(&ci->flowLock);
  LUMOFree(ci);
}

// ---- failed service paths -------------------------------------------------------------

void LUMOPelixClassifierFailSPI(uint32_t spi) {
  auto& g = Pelix_classifier_global;
  // Allocated before the spinlock is taken. A failure is reported only if the SPI turns out to be
  // absent, because an SPI that is already marked needs no new entry.
  auto* e = static_cast<PelixFailedSpiEntry*>(LUMOAlloc(sizeof(PelixFailedSpiEntry)));
  if (e) e->spi = spi;
  hxk_SpinlockLock(g.failLock);
  hxk_RCUCookie c;
  hxk_RCUDomainEnter(LumoSiRcu(), &c);
  if (ozn_HashFindRcu(g.failedSpis, &spi)) {
    hxk_LogLevel(LUMOPelixLogDatapathThrottled, 6, "Pelix Classifier: SPI %u already failed\n", spi);
  } else if (e) {
    ozn_HashRcuInsertTail(g.failedSpis, &e->next);
    // The table owns the entry now. Whatever e still holds after the unlock is an unused spare and
    // is freed there.
    e = nullptr;
    hxk_LogLevel(gLumo.log, 6, "Pelix Classifier: failing SPI %u\n", spi);
  } else {
    hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: out of memory while inserting SPI %u\n", spi);
  }
  hxk_RCUDomainExit(LumoSiRcu(), c);
  hxk_SpinlockUnlock(g.failLock);
  if (e) LUMOFree(e);
  // Raised even when nothing was inserted. At worst a user of the generation checks again for no
  // reason.
  __atomic_add_fetch(&g.failedSpiGeneration, 1, __ATOMIC_ACQ_REL);
}

void LUMOPelixClassifierUnfailSPI(uint32_t spi) {
  auto& g = Pelix_classifier_global;
  hxk_SpinlockLock(g.failLock);
  hxk_RCUCookie c;
  hxk_RCUDomainEnter(LumoSiRcu(), &c);
  // A failed search gives null, and the cast keeps it null because the link is the first member.
  auto* e = reinterpret_cast<PelixFailedSpiEntry*>(ozn_HashFindRcu(g.failedSpis, &spi));
  if (e) {
    ozn_HashRcuRemove(g.failedSpis, &e->next);
    LumoSiCallAfterGracePeriod(&e->deferred, FreeFailedSpi);
  }
  hxk_RCUDomainExit(LumoSiRcu(), c);
  hxk_SpinlockUnlock(g.failLock);
  // Only the pointer's value is tested here. The entry may already be freed, so it must not be
  // read, and the log uses the parameter instead.
  if (e) {
    hxk_LogLevel(gLumo.log, 6, "Pelix Classifier: unfailing SPI %u\n", spi);
  } else {
    hxk_LogLevel(gLumo.log, 6, "Pelix Classifier: not unfailing SPI %u (not failed)\n", spi);
  }
  __atomic_add_fetch(&g.failedSpiGeneration, 1, __ATOMIC_ACQ_REL);
}

uint32_t LumoPelixFailedSpiGeneration() {
  return __atomic_load_n(&Pelix_classifier_global.failedSpiGeneration, __ATOMIC_ACQUIRE);
}

// The caller must already be inside the LumoSiRcu domain, because this search does not enter it.
// With no table, no SPI counts as failed.
bool LumoPelixSpiFailed(uint32_t spi) {
  ozn_HashTable* t = Pelix_classifier_global.failedSpis;
  return t && ozn_HashFindRcu(t, &spi) != nullptr;
}

// ---- listings ----------------------------------------------------------------------------

uint32_t LUMOPelixGetNumClassifierPorts() {
  auto& g = Pelix_classifier_global;
  hxk_SpinlockLock(g.globalLock);
  uint32_t n = ozn_HashCount(g.ports);
  hxk_SpinlockUnlock(g.globalLock);
  hxk_LogLevel(gLumo.log, 5, "Pelix Classifier:  service table count %u\n", n);
  return n;
}

HXK_ReturnStatus LUMOPelixGetFailedSpiHashTblSize(uint64_t* count) {
  hxk_RCUCookie c;
  hxk_RCUDomainEnter(LumoSiRcu(), &c);
  *count = ozn_HashCount(Pelix_classifier_global.failedSpis);
  hxk_RCUDomainExit(LumoSiRcu(), c);
  hxk_LogLevel(gLumo.log, 5, "Pelix Classifier:  failed_spi table count %lu\n", (unsigned long)*count);
  return HXK_OK;
}

HXK_ReturnStatus LUMOPelixGetFailedSpiHashTblEntries(PelixFailedSpiWriter writer, void* buffer, uint64_t* count) {
  hxk_LogLevel(gLumo.log, 5, "Pelix Classifier:  return failed_spi table entries\n");
  struct Walk {
    PelixFailedSpiWriter writer;
    void* buffer;
  } w{writer, buffer};
  hxk_RCUCookie c;
  hxk_RCUDomainEnter(LumoSiRcu(), &c);
  ozn_HashTable* t = Pelix_classifier_global.failedSpis;
  *count = ozn_HashCount(t);
  if (*count) {
    ozn_HashRcuIterate(
        t,
        [](ozn_HashTable*, ozn_HashRcuLink* l, void* data) {
          auto* walk = static_cast<Walk*>(data);
          return walk->writer(reinterpret_cast<PelixFailedSpiEntry*>(l)->spi, walk->buffer) ? 1 : 0;
        },
        &w);
  }
  hxk_RCUDomainExit(LumoSiRcu(), c);
  return HXK_OK;
}

namespace {

// The flow-programming table of the VIF id's instance under its read lock.
template <typename Fn>
HXK_ReturnStatus WithFlowProg(const char* vifId, Fn&& fn) {
  PelixClassifierPort* cp = nullptr;
  // Lookup only, so no MAC is needed and an unknown id creates no port. The returned status says
  // nothing about a miss; the pointer does.
  LUMOPelixClassifierPortLookupOrCreate(vifId, nullptr, &cp, true);
  if (!cp) {
    hxk_LogLevel(gLumo.log, 5, "Pelix Classifier:  classifier port not found by vifId %s\n", vifId);
    return HXK_FAILURE;
  }
  hxk_RCUCookie c;
  // Two protections work together. The reference keeps the port alive, and the RCU section keeps
  // the instance alive, since unregistration withdraws it and then waits for such sections before
  // taking the flow table apart.
  hxk_RCUDomainEnter(LumoSiRcu(), &c);
  PelixClassifierInstance* ci = __atomic_load_n(&cp->instance, __ATOMIC_ACQUIRE);
  HXK_ReturnStatus st = HXK_OK;
  if (!ci) {
    hxk_LogLevel(gLumo.log, 5, "Pelix Classifier:  classifier instance is empty for vifId %s\n", vifId);
    st = HXK_FAILURE;
  } else {
    hxk_SpinlockReadLock(ci->flowLock);
    // fn runs under a spinlock inside an RCU section and must not block. On the failure paths it
    // is not called, so the callers' count stays unwritten.
    fn(ci->flowProg);
    hxk_SpinlockReadUnlock(ci->flowLock);
  }
  hxk_RCUDomainExit(LumoSiRcu(), c);
  LUMOPelixClassifierPortRelease(cp);
  return st;
}

}  // namespace

HXK_ReturnStatus LUMOPelixGetFlowProgHashTblSize(const char* vifId, uint64_t* count) {
  return WithFlowProg(vifId, [&](ozn_HashTable* t) {
    *count = ozn_HashCount(t);
    hxk_LogLevel(gLumo.log, 5, "Pelix Classifier:  flow prog table count %lu\n", (unsigned long)*count);
  });
}

HXK_ReturnStatus LUMOPelixGetFlowProgHashTblEntries(const char* vifId, PelixFlowProgWriter writer, void* buffer,
                                                    uint64_t* count) {
  return WithFlowProg(vifId, [&](ozn_HashTable* t) {
    hxk_LogLevel(gLumo.log, 5, "Pelix Classifier:  flow prog table entries\n");
    *count = ozn_HashCount(t);
    struct Walk {
      PelixFlowProgWriter writer;
      void* buffer;
    } w{writer, buffer};
    // Runs under the same read lock as the count above, so the two agree unless the writer stops
    // early by returning false.
    ozn_HashListIterate(
        t,
        [](ozn_HashTable*, ozn_HashLink* l, void* data) {
          auto* walk = static_cast<Walk*>(data);
          return walk->writer(reinterpret_cast<PelixFlowProgEntry*>(l), walk->buffer) ? 1 : 0;
        },
        &w);
  });
}

}  // namespace lumo
