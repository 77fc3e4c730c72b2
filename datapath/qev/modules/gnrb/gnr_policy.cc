// Policy tables: numbered prefix lists whose entries allow, deny or pass
// through a prefix, kept in a module-wide hash by id, each on a radix tree
// of its own, updated by mark and sweep.
#include "gnr_int.h"
#include "ozn_fc.h"

GnrLock gnrPolicyTableHashLock = kNoLock;

namespace {

constexpr uint32_t kHashBuckets = 64;
constexpr uint32_t kInvalidateInstance = 1;

ozn_HashTable* gnrPolicyTableHash = nullptr;

GnrPolicyEntry* OfLink(ozn_ListLink* l) {
  return reinterpret_cast<GnrPolicyEntry*>(reinterpret_cast<char*>(l) - offsetof(GnrPolicyEntry, link));
}

void EntryUnref(GnrPolicyEntry* e) {
  if (e->refCount.fetch_sub(1) == 1) GNR_Free(e);
}

HXK_ReturnStatus DeleteEntry(GnrPolicyEntry* e, GnrPolicyTable* t) {
  if (GnrRadixRemove(&e->key, e->prefixLen, t->head) != HXK_OK) return HXK_FAILURE;
  t->count--;
  return HXK_OK;
}

void DeleteList(ozn_ListLink* list, GnrPolicyTable* t) {
  while (!ozn_ListEmpty(list)) {
    GnrPolicyEntry* e = OfLink(list->next);
    ozn_ListUnlink(&e->link);
    if (DeleteEntry(e, t) == HXK_OK) EntryUnref(e);
  }
}

struct Collect {
  ozn_ListLink list;
  bool markedOnly;
};
int CollectEntry(radix_node* rn, void* arg) {
  auto* c = static_cast<Collect*>(arg);
  auto* e = reinterpret_cast<GnrPolicyEntry*>(rn);
  if (!c->markedOnly || (e->flags & kPolicyMarked)) ozn_ListAppend(&c->list, &e->link);
  return 0;
}

void Sweep(GnrPolicyTable* t, bool markedOnly) {
  Collect c{{nullptr, nullptr}, markedOnly};
  ozn_ListInit(&c.list);
  rn_walktree(t->head, CollectEntry, &c);
  DeleteList(&c.list, t);
}

int MarkEntry(radix_node* rn, void*) {
  reinterpret_cast<GnrPolicyEntry*>(rn)->flags |= kPolicyMarked;
  return 0;
}

void FillRecord(const GnrPolicyEntry* e, GnrPolicyRecord* r) {
  *r = {};
  r->prefix = e->key.addr;
  r->mask = GnrLenToMask(e->prefixLen);
  r->flags = e->flags;
  r->refCount = static_cast<uint32_t>(e->refCount.load());
  r->action = e->action;
  r->lookups = e->lookups.load();
}

int DumpEntry(radix_node* rn, void* arg) {
  auto* d = static_cast<GnrPolicyDump*>(arg);
  if (d->count < kPolicyDumpMax) FillRecord(reinterpret_cast<GnrPolicyEntry*>(rn), &d->rec[d->count++]);
  return 0;
}

// Every table, its entries and its lock; the hash lock is held.
void DestroyTable(GnrPolicyTable* t) {
  GnrWriteLock(t->lock);
  Sweep(t, false);
  GnrRadixHeadDestroy(&t->head);
  GnrWriteUnlock(t->lock);
  GnrDestroyLock(&t->lock);
  GNR_Free(t);
}

int DestroyFromHash(ozn_HashTable* h, ozn_HashLink* link, void*) {
  auto* t = static_cast<GnrPolicyTable*>(ozn_HashObjectOf(h, link));
  ozn_HashListRemove(gnrPolicyTableHash, ozn_HashListBucketOf(gnrPolicyTableHash, &t->id), &t->hashLink);
  DestroyTable(t);
  return 1;
}

}  // namespace

HXK_ReturnStatus GNRPolicyInit() {
  if (GnrCreateLock(kRankPolicyHash, "gnrPolicyTable", "hashLock", &gnrPolicyTableHashLock) != HXK_OK)
    return HXK_NO_MEMORY;
  gnrPolicyTableHash = static_cast<ozn_HashTable*>(GNR_Alloc(OZN_HASH_LIST_TABLE_SIZE(kHashBuckets)));
  if (gnrPolicyTableHash == nullptr) {
    GnrDestroyLock(&gnrPolicyTableHashLock);
    return HXK_NO_MEMORY;
  }
  ozn_HashListInit(gnrPolicyTableHash, reinterpret_cast<hxk_uint64>(gnrHeapID), kHashBuckets, sizeof(uint32_t),
                   offsetof(GnrPolicyTable, id), offsetof(GnrPolicyTable, hashLink), OZN_HASH_KEY_BYTES,
                   OZN_HASH_BUCKET_UNLIMITED, nullptr, nullptr);
  return HXK_OK;
}

void GnrPolicyCleanUp() {
  if (gnrPolicyTableHash == nullptr) return;
  GnrWriteLock(gnrPolicyTableHashLock);
  ozn_HashListIterate(gnrPolicyTableHash, DestroyFromHash, nullptr);
  GNR_Free(gnrPolicyTableHash);
  gnrPolicyTableHash = nullptr;
  GnrWriteUnlock(gnrPolicyTableHashLock);
  GnrDestroyLock(&gnrPolicyTableHashLock);
}

void GnrPolicyLockTableHash(uint8_t write) {
  if (write)
    GnrWriteLock(gnrPolicyTableHashLock);
  else
    GnrReadLock(gnrPolicyTableHashLock);
}

void GnrPolicyUnlockTableHash(uint8_t write) {
  if (write)
    GnrWriteUnlock(gnrPolicyTableHashLock);
  else
    GnrReadUnlock(gnrPolicyTableHashLock);
}

GnrPolicyTable* GnrPolicyTableCreate(uint32_t id, const char* name) {
  auto* t = static_cast<GnrPolicyTable*>(GNR_Align(sizeof(GnrPolicyTable)));
  if (t == nullptr) return nullptr;
  std::memset(static_cast<void*>(t), 0, sizeof *t);
  HXK_ReturnStatus st = GnrCreateLock(kRankPolicyTable, "gnrPolicy", "tableLock", &t->lock);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Policy failed to allocate table lock status: %s", hxk_StatusToString(st));
    GNR_Free(t);
    return nullptr;
  }
  if ((st = GnrRadixHeadCreate(&t->head)) != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Policy table initialization failed status: %s", hxk_StatusToString(st));
    GnrDestroyLock(&t->lock);
    GNR_Free(t);
    return nullptr;
  }
  t->id = id;
  std::memcpy(t->name, name, GNR_NAME_LEN);
  t->refCount.store(1);
  return t;
}

void GnrPolicyInsertTableHash(GnrPolicyTable* t) {
  ozn_HashListInsertTail(gnrPolicyTableHash, ozn_HashListBucketOf(gnrPolicyTableHash, &t->id), &t->hashLink);
}

GnrPolicyTable* GnrPolicyTableGetById(uint32_t id) {
  ozn_HashLink* l = ozn_HashFind(gnrPolicyTableHash, &id);
  return l ? static_cast<GnrPolicyTable*>(ozn_HashObjectOf(gnrPolicyTableHash, l)) : nullptr;
}

void GnrPolicyTableRef(GnrPolicyTable* t) { t->refCount.fetch_add(1); }

void GnrPolicyTableUnref(GnrPolicyTable* t) {
  if (t->refCount.fetch_sub(1) != 1) return;
  ozn_HashListRemove(gnrPolicyTableHash, ozn_HashListBucketOf(gnrPolicyTableHash, &t->id), &t->hashLink);
  DestroyTable(t);
}

GnrPolicyEntry* GnrPolicyLookup(uint32_t addr, uint32_t len, GnrPolicyTable* t) {
  radix_node* rn = GnrRadixFind(addr, len, t->head);
  if (rn == nullptr) return nullptr;
  auto* e = reinterpret_cast<GnrPolicyEntry*>(rn);
  e->lookups.fetch_add(1, std::memory_order_relaxed);
  return e;
}

HXK_ReturnStatus GnrUpdatePolicyLocked(uint32_t op, uint32_t addr, uint32_t len, uint32_t action, GnrPolicyTable* t) {
  const uint32_t net = addr & GnrLenToMask(len);
  GnrPolicyEntry* e = GnrPolicyLookup(net, len, t);
  if (e != nullptr && e->prefixLen != len) e = nullptr;
  if (op == kPolicyOpAdd) {
    if (e != nullptr) {
      e->flags &= ~kPolicyMarked;
      e->action = action;
      return HXK_OK;
    }
    e = static_cast<GnrPolicyEntry*>(GNR_Align(sizeof(GnrPolicyEntry)));
    if (e == nullptr) return HXK_NO_MEMORY;
    std::memset(static_cast<void*>(e), 0, sizeof *e);
    e->key = {8, {0, 0, 0}, net};
    e->prefixLen = static_cast<uint8_t>(len);
    e->action = action;
    e->flags = len == 32 ? kPolicyHost : 0;
    if (GnrRadixInsert(&e->key, len, t->head, e->nodes) != HXK_OK) {
      GNR_Free(e);
      return HXK_FAILURE;
    }
    t->count++;
    e->refCount.store(1);
    return HXK_OK;
  }
  if (op == kPolicyOpDelete) {
    if (e == nullptr) return HXK_NOT_FOUND;
    HXK_ReturnStatus st = DeleteEntry(e, t);
    if (st == HXK_OK) EntryUnref(e);
    return st;
  }
  return HXK_OK;
}

HXK_ReturnStatus GnrUpdatePolicy(uint32_t op, uint32_t addr, uint32_t mask, uint32_t action, char* err,
                                 uint32_t* errLen, GnrPolicyTable* t) {
  GnrWriteLock(t->lock);
  HXK_ReturnStatus st = GnrUpdatePolicyLocked(op, addr, GnrMaskToLen(mask), action, t);
  GnrWriteUnlock(t->lock);
  if (st == HXK_NOT_FOUND) GnrErrText(err, errLen, "Unable to find appropriate policy entry");
  return st;
}

void GnrMarkDeletePolicy(GnrPolicyTable* t) { rn_walktree(t->head, MarkEntry, nullptr); }

void GnrDeleteMarkedPolicy(GnrPolicyTable* t) { Sweep(t, true); }

uint32_t GnrGetPolicyCount(GnrPolicyTable* t) { return t->count; }

void GnrGetPolicy(GnrPolicyDump* dump, GnrPolicyTable* t) {
  GnrReadLock(t->lock);
  rn_walktree(t->head, DumpEntry, dump);
  GnrReadUnlock(t->lock);
}

HXK_ReturnStatus GnrGetLookupPolicy(uint32_t addr, uint32_t mask, GnrPolicyRecord* rec, GnrPolicyTable* t) {
  GnrReadLock(t->lock);
  GnrPolicyEntry* e = GnrPolicyLookup(addr, GnrMaskToLen(mask), t);
  if (e != nullptr) FillRecord(e, rec);
  GnrReadUnlock(t->lock);
  return e ? HXK_OK : HXK_NOT_FOUND;
}

void GnrGetLookupPolicyTables(GnrPolicyTableDump* dump) {
  GnrReadLock(gnrPolicyTableHashLock);
  ozn_HashListIterate(
      gnrPolicyTableHash,
      [](ozn_HashTable* h, ozn_HashLink* link, void* data) -> int {
        auto* t = static_cast<GnrPolicyTable*>(ozn_HashObjectOf(h, link));
        auto* d = static_cast<GnrPolicyTableDump*>(data);
        if (d->count >= kPolicyDumpMax) return 0;
        GnrReadLock(t->lock);
        GnrPolicyTableRecord& r = d->rec[d->count++];
        r.id = t->id;
        std::memcpy(r.name, t->name, GNR_NAME_LEN);
        r.refCount = static_cast<uint32_t>(t->refCount.load());
        GnrReadUnlock(t->lock);
        return 1;
      },
      dump);
  GnrReadUnlock(gnrPolicyTableHashLock);
}

bool GnrPolicyUpdateGenNum(GnrInstance* inst, void*) {
  GnrWriteLock(inst->lock);
  if (inst->policyLifCount != 0) {
    inst->routeGen.fetch_add(1);
    FC_InvalidateFlows(kInvalidateInstance, inst->id);
  }
  GnrWriteUnlock(inst->lock);
  return true;
}
