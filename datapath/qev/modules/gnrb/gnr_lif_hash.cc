// The host-wide LIF-by-network hash: for each segment {LIF id, type} the
// two LIFs of this host on it (a router LIF and its bridge LIF, or two
// linked router LIFs), found by the receive path on every packet; its
// entry count is the host's LIF limit. Also the peer entries of two linked
// router LIFs.
#include "gnr_int.h"

// Keeps up to two LIFs under each {LIF id, type} key, every used slot tagged with its kind and
// holding a copy of the LIF's MAC. An entry is created with its first LIF and freed with its last,
// and numVniLifHashEntries follows the entries, not the LIFs. The two GnrGetLif lookups take
// gnrVniLifHashLock themselves and hand back a LIF whose instance is read-locked. The add, remove,
// in-hash and link functions do not take that lock, so its holding is up to their callers.
// GnrVniLifHashInit must have succeeded before any of them runs.
GnrLock gnrVniLifHashLock = kNoLock;
uint32_t numVniLifHashEntries = 0;

namespace {

constexpr uint32_t kBuckets = 64;

// Hashed and compared as raw bytes; two uint32_t fields leave no padding that could make equal
// keys differ.
struct Key {
  uint32_t lifId, type;
};
struct Slot {
  uint8_t kind;
  uint8_t mac[6];
  GnrLif* lif;
};
struct Entry {
  ozn_HashLink link;
  Key key;
  Slot slot[2];
};

ozn_HashTable* table = nullptr;

Entry* Find(uint32_t lifId, uint32_t type) {
  Key k{lifId, type};
  ozn_HashLink* l = ozn_HashFind(table, &k);
  return l != nullptr ? static_cast<Entry*>(ozn_HashObjectOf(table, l)) : nullptr;
}

// Asking for kVniSlotFree finds room for a new LIF. When both slots hold router LIFs the first one
// wins, so only a lookup by MAC can tell such a pair apart.
Slot* SlotOf(Entry* e, uint8_t kind) {
  for (Slot& s : e->slot)
    if (s.kind == kind) return &s;
  return nullptr;
}

}  // namespace

HXK_ReturnStatus GnrVniLifHashInit() {
  if (GnrCreateLock(kRankVniLifHash, "gnrLif", "hashLock", &gnrVniLifHashLock) != HXK_OK) return HXK_NO_RESOURCES;
  table = static_cast<ozn_HashTable*>(GNR_Alloc(OZN_HASH_LIST_TABLE_SIZE(kBuckets)));
  if (table == nullptr) {
    GnrDestroyLock(&gnrVniLifHashLock);
    return HXK_NO_MEMORY;
  }
  ozn_HashListInit(table, reinterpret_cast<uint64_t>(gnrHeapID), kBuckets, sizeof(Key), offsetof(Entry, key),
                   offsetof(Entry, link), OZN_HASH_KEY_BYTES, OZN_HASH_BUCKET_UNLIMITED, nullptr, nullptr);
  numVniLifHashEntries = 0;
  return HXK_OK;
}

void GnrVniLifHashFree() {
  if (table != nullptr) {
    ozn_HashListBucket* b = ozn_HashListBuckets(table);
    for (uint32_t i = 0; i < kBuckets; ++i)
      while (b[i].head.next != &b[i].head) {
        // Taking the head until the list is empty avoids stepping through a link whose entry was
        // just freed.
        ozn_HashLink* l = b[i].head.next;
        ozn_HashListRemove(table, &b[i], l);
        GNR_Free(ozn_HashObjectOf(table, l));
      }
    GNR_Free(table);
    table = nullptr;
  }
  numVniLifHashEntries = 0;
  GnrDestroyLock(&gnrVniLifHashLock);
}

HXK_ReturnStatus GnrAddLifToHash(GnrLif* lif) {
  // Routing is tested first, so a LIF with both flags goes in as a router; one with neither is
  // refused before anything is allocated.
  uint8_t kind = (lif->flags & kLifRouting) ? kVniSlotRouter : (lif->flags & kLifBridge) ? kVniSlotBridge : kVniSlotFree;
  if (kind == kVniSlotFree) return HXK_EADDRINUSE;
  Entry* e = Find(lif->lifId, lif->type);
  bool fresh = e == nullptr;
  if (fresh) {
    e = static_cast<Entry*>(GNR_Align(sizeof(Entry)));
    if (e == nullptr) return HXK_NO_MEMORY;
    // The zeroed slots have to read as kVniSlotFree, or the search below would find no room in a
    // fresh entry.
    std::memset(static_cast<void*>(e), 0, sizeof *e);
    e->key = {lif->lifId, lif->type};
  }
  Slot* s = SlotOf(e, kVniSlotFree);
  if (s == nullptr) return HXK_EADDRINUSE;
  *s = {kind, {}, lif};
  // GnrGetLifByVniAndMac compares this copy, so a later change of lif->mac is not seen until the
  // LIF is removed and added again.
  std::memcpy(s->mac, lif->mac, 6);
  if (fresh) {
    ozn_HashListInsertTail(table, ozn_HashListBucketOf(table, &e->key), &e->link);
    numVniLifHashEntries++;
  }
  return HXK_OK;
}

HXK_ReturnStatus GnrRemoveLifFromHash(GnrLif* lif) {
  Entry* e = Find(lif->lifId, lif->type);
  if (e == nullptr) return HXK_FAILURE;
  Slot* s = nullptr;
  // Matched by pointer, since two linked router LIFs share the same kind.
  for (Slot& c : e->slot)
    if (c.kind != kVniSlotFree && c.lif == lif) s = &c;
  if (s == nullptr) return HXK_FAILURE;
  *s = {};
  // With a router and a bridge LIF on one key the count is 1; removing the first leaves it at 1,
  // removing the second frees the entry and makes it 0.
  if (e->slot[0].kind == kVniSlotFree && e->slot[1].kind == kVniSlotFree) {
    ozn_HashListRemove(table, ozn_HashListBucketOf(table, &e->key), &e->link);
    numVniLifHashEntries--;
    gnrConfigRealizationGlobalState.lifFreedAfterLimit = gnrConfigRealizationGlobalState.lifLimit;
    GNR_Free(e);
  }
  return HXK_OK;
}

bool GnrLifInHash(uint32_t lifId, uint32_t type, uint8_t kind) {
  Entry* e = Find(lifId, type);
  return e != nullptr && SlotOf(e, kind) != nullptr;
}

GnrLif* GnrLifInHashOfKind(uint32_t lifId, uint32_t type, uint8_t kind) {
  Entry* e = Find(lifId, type);
  Slot* s = e != nullptr ? SlotOf(e, kind) : nullptr;
  return s != nullptr ? s->lif : nullptr;
}

GnrLif* GnrGetLifByVniAndType(uint32_t lifId, uint32_t type) {
  GnrReadLock(gnrVniLifHashLock);
  Entry* e = Find(lifId, type);
  Slot* s = e != nullptr ? SlotOf(e, kVniSlotRouter) : nullptr;
  GnrLif* lif = s != nullptr ? s->lif : nullptr;
  // The instance lock is taken before the hash lock is dropped, leaving no gap in which a writer
  // of the hash could take the LIF out. The caller must release the instance lock, but holds
  // nothing when null is returned.
  if (lif != nullptr) GnrReadLock(lif->inst->lock);
  GnrReadUnlock(gnrVniLifHashLock);
  return lif;
}

GnrLif* GnrGetLifByVniAndMac(uint32_t lifId, uint32_t type, const uint8_t mac[6]) {
  GnrReadLock(gnrVniLifHashLock);
  Entry* e = Find(lifId, type);
  GnrLif* lif = nullptr;
  if (e != nullptr)
    for (Slot& s : e->slot)
      if (s.kind == kVniSlotRouter && std::memcmp(s.mac, mac, 6) == 0) {
        lif = s.lif;
        break;
      }
  if (lif != nullptr) GnrReadLock(lif->inst->lock);
  GnrReadUnlock(gnrVniLifHashLock);
  return lif;
}

namespace {

// Each LIF of the pair learns the other's address, under its own
// instance lock.
HXK_ReturnStatus AddPeer(GnrLif* lif, const GnrLif* peer) {
  // A peer without an IPv4 address yet is no error; there is just nothing to learn.
  if (peer->addr == 0 || peer->mask == 0) return HXK_OK;
  GnrWriteLock(lif->inst->lock);
  GnrWriteLock(lif->arpLock);
  HXK_ReturnStatus st = GnrArpAddEntry(lif, peer->addr, peer->mac, kArpLinkPeer);
  GnrWriteUnlock(lif->arpLock);
  GnrWriteUnlock(lif->inst->lock);
  return st;
}

// The kind is checked first because a free slot has no LIF to read flags from.
bool Linked(const Slot& s) {
  return s.kind == kVniSlotRouter && (s.lif->flags & (kLifLink | kLifRouting)) == (kLifLink | kLifRouting);
}

}  // namespace

HXK_ReturnStatus GnrSetupLifLink(uint32_t lifId, uint32_t type, uint32_t mode) {
  // IPv6 peers come with the IPv6 addresses of LIFs.
  if (mode != 1) return HXK_OK;
  Entry* e = Find(lifId, type);
  if (e == nullptr || !Linked(e->slot[0]) || !Linked(e->slot[1])) return HXK_OK;
  GnrLif* a = e->slot[0].lif;
  GnrLif* b = e->slot[1].lif;
  HXK_ReturnStatus st = AddPeer(a, b);
  if (st == HXK_OK) st = AddPeer(b, a);
  if (st != HXK_OK) GNR_LIF_LOG(2, a, "Failed to add ARP for linked LIF status: %s", hxk_StatusToString(st));
  return st;
}

// Deletes addr from the ARP table of whichever router LIFs are on the key, under the same
// instance-then-ARP lock order as AddPeer. The lookup's result is not examined, so HXK_OK says
// only that the entry exists.
HXK_ReturnStatus GnrUnsetLifLink(uint32_t lifId, uint32_t type, uint32_t addr) {
  Entry* e = Find(lifId, type);
  if (e == nullptr) return HXK_NOT_FOUND;
  for (Slot& s : e->slot) {
    if (s.kind != kVniSlotRouter) continue;
    GnrWriteLock(s.lif->inst->lock);
    GnrWriteLock(s.lif->arpLock);
    GnrArpLookup(s.lif, kArpLookupDelete, addr);
    GnrWriteUnlock(s.lif->arpLock);
    GnrWriteUnlock(s.lif->inst->lock);
  }
  return HXK_OK;
}
