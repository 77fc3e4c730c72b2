/*
 * Keeps one record per virtual-function port and links it into two hash tables at once: by port ID
 * for updates, by MAC for lookups. An update finds the port's old record, unlinks it from both
 * tables and hands it to the deferred free, then links a fresh one, so a reader never sees a MAC
 * change in place. The deferred call's ID and the heap are shared by all switches, so registration
 * must come before an update that replaces or removes a record.
 */
#include "vs_sriov.h"

#include <cstddef>
#include <cstring>

#include "hxk/heap.h"
#include "hxk/rcu.h"
#include "ozn_core.h"

namespace {

// OZN_RCU_CALL_NONE means not registered; unregistering twice is harmless because of it.
uint16_t sriovMacEntryRcuCallID = OZN_RCU_CALL_NONE;
hxk_HeapID gHeap{};  // entries' heap; every switch uses the module's

// Gets only the address of the embedded rcu field, so the start of the allocated block is found by
// subtracting the field's offset.
void VSwitchSriovMacEntryFreeRCU(hxk_uint64* rcu) {
  auto* e = reinterpret_cast<SriovMacEntry*>(reinterpret_cast<char*>(rcu) - offsetof(SriovMacEntry, rcu));
  hxk_HeapFree(gHeap, e);
}

SriovMacEntry* OfPortLink(ozn_HashLink* l) {
  return reinterpret_cast<SriovMacEntry*>(reinterpret_cast<char*>(l) - offsetof(SriovMacEntry, portLink));
}

SriovMacEntry* OfMacLink(ozn_HashRcuLink* l) {
  return reinterpret_cast<SriovMacEntry*>(reinterpret_cast<char*>(l) - offsetof(SriovMacEntry, macLink));
}

}  // namespace

HXK_ReturnStatus SriovMacRcuRegister(hxk_ModuleID module) {
  return OZN_RCUDeferredCallRegister(module, VSwitchSriovMacEntryFreeRCU, &sriovMacEntryRcuCallID);
}

void SriovMacRcuUnregister() {
  if (sriovMacEntryRcuCallID == OZN_RCU_CALL_NONE) return;
  OZN_RCUDeferredCallUnregister(sriovMacEntryRcuCallID);
  sriovMacEntryRcuCallID = OZN_RCU_CALL_NONE;
}

HXK_ReturnStatus SriovMacTablesInit(SriovMacTables* t, hxk_HeapID heap, const char** which) {
  gHeap = heap;
  t->mac = static_cast<ozn_HashTable*>(
      hxk_HeapAllocWithRA(heap, OZN_HASH_RCU_TABLE_SIZE(kSriovBuckets), __builtin_return_address(0)));
  if (t->mac == nullptr) {
    *which = "MACs";
    return HXK_NO_MEMORY;
  }
  // No bucket locks: updates are serialised by the caller.
  ozn_HashRcuInit(t->mac, reinterpret_cast<hxk_uint64>(heap), kSriovBuckets, 6, offsetof(SriovMacEntry, mac), offsetof(SriovMacEntry, macLink),
                  OZN_HASH_KEY_BYTES | OZN_HASH_NO_BUCKET_LOCK, nullptr, nullptr, nullptr);
  t->port = static_cast<ozn_HashTable*>(
      hxk_HeapAllocWithRA(heap, OZN_HASH_LIST_TABLE_SIZE(kSriovBuckets), __builtin_return_address(0)));
  if (t->port == nullptr) {
    hxk_HeapFree(heap, t->mac);
    t->mac = nullptr;
    *which = "ports";
    return HXK_NO_MEMORY;
  }
  ozn_HashListInit(t->port, reinterpret_cast<hxk_uint64>(heap), kSriovBuckets, sizeof(uint32_t), offsetof(SriovMacEntry, portID),
                   offsetof(SriovMacEntry, portLink), OZN_HASH_KEY_BYTES, OZN_HASH_BUCKET_UNLIMITED, nullptr,
                   nullptr);
  return HXK_OK;
}

void SriovMacTablesFree(SriovMacTables* t) {
  if (t->port != nullptr) {
    ozn_HashListBucket* b = ozn_HashListBuckets(t->port);
    // The mask is the last bucket's index, hence <=: 2048 buckets run from 0 to 2047. Walking the
    // port table alone reaches every entry, since each is linked into both.
    for (uint32_t i = 0; i <= t->port->mask; ++i)
      while (b[i].head.next != &b[i].head) {
        ozn_HashLink* l = b[i].head.next;
        ozn_HashListRemove(t->port, &b[i], l);
        hxk_HeapFree(gHeap, OfPortLink(l));
      }
    hxk_HeapFree(gHeap, t->port);
    t->port = nullptr;
  }
  if (t->mac != nullptr) {
    ozn_HashRcuDestroyLocks(t->mac);
    hxk_HeapFree(gHeap, t->mac);
    t->mac = nullptr;
  }
}

HXK_ReturnStatus SriovMacTablesUpdate(SriovMacTables* t, uint32_t portID, const uint8_t* mac) {
  ozn_HashListBucket* pb = ozn_HashListBucketOf(t->port, &portID);
  if (ozn_HashLink* l = ozn_HashFind(t->port, &portID)) {
    SriovMacEntry* old = OfPortLink(l);
    ozn_HashListRemove(t->port, pb, l);
    hxk_RCUDomain d = OZN_RCUGetDomainHandle();
    hxk_RCUCookie c;
    hxk_RCUDomainEnter(d, &c);
    ozn_HashRcuRemove(t->mac, &old->macLink);
    hxk_RCUDomainExit(d, c);
    // A reader may have found the old entry just before it left the MAC chain, so its memory has
    // to outlast that read section.
    OZN_RCUCallAfterGracePeriod(sriovMacEntryRcuCallID, &old->rcu);
  } else if (mac == nullptr) {
    return HXK_FAILURE;
  }
  if (mac == nullptr) return HXK_OK;
  // The old entry is already unlinked here, so a failed allocation leaves the port without one.
  auto* e = static_cast<SriovMacEntry*>(hxk_HeapAllocWithRA(gHeap, sizeof(SriovMacEntry), __builtin_return_address(0)));
  if (e == nullptr) return HXK_NO_MEMORY;
  std::memset(e, 0, sizeof *e);
  e->portID = portID;
  std::memcpy(e->mac, mac, 6);
  ozn_HashListInsertTail(t->port, pb, &e->portLink);
  // Replacing a port's entry moves it to the tail, behind other ports that carry the same MAC.
  ozn_HashRcuInsertTail(t->mac, &e->macLink);
  return HXK_OK;
}

uint32_t SriovMacTablesLookup(SriovMacTables* t, const uint8_t* mac) {
  ozn_HashRcuLink* l = ozn_HashFindRcu(t->mac, mac);
  // The port ID is read from the entry itself, so the read section must still be open here.
  return l != nullptr ? OfMacLink(l)->portID : 0xffffffffu;
}

uint32_t SriovMacTablesCount(const SriovMacTables* t) { return ozn_HashCount(t->mac); }
