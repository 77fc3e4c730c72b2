// Memory affinity: one heap per node the host reports for the enhanced
// datapath, an allocator that prefers the requested node and falls back to
// the others, the lcores running on each node, and the NUMA node of each
// uplink device as the management side sets it.
#include <cstdio>
#include <cstring>

#include "hxk/heap_ex.h"
#include "hxk/uplink.h"

#include "quillan_int.h"

namespace ozn::quillan {

namespace {
QuillanAffinity gAff[64];
// Only the first gNumAff entries of gAff are valid, and an entry's position equals its index
// field.
uint32_t gNumAff = 0;
// Points into gAff and is null for an lcore with no running fast path on a known node, so it has
// to be reset whenever the heaps go away.
QuillanAffinity* gLcoreAff[QUILLAN_MAX_FASTPATHS];

// Device names compare on up to 32 characters, terminated or not.
struct QuillanDevAffinity {
  char name[32];
  uint32_t numaID;
  uint64_t numaMask;
};
constexpr uint32_t kMaxDevs = 32;
QuillanDevAffinity gDevs[kMaxDevs];
// Entries 0 to gNumDevs - 1 are in use without gaps; gDevLock guards both the count and the
// entries.
uint32_t gNumDevs = 0;
hxk_Spinlock gDevLock = nullptr;  // "QuillanDevAffinityLock"

bool SameDev(const QuillanDevAffinity& d, const char* name) { return std::strncmp(d.name, name, 32) == 0; }

// Gives null for an unknown node. Affinity 0 gets no special meaning here; callers that take it as
// "no preference" test for it first.
QuillanAffinity* Find(uint64_t a) {
  for (uint32_t i = 0; i < gNumAff; ++i)
    if (gAff[i].memAffinity == a) return &gAff[i];
  return nullptr;
}
}  // namespace

HXK_ReturnStatus Quillan_AffinityInit() {
  uint32_t n = 0;
  if (hxk_QuillanGetNumMemAffinities(&n) != HXK_OK || n == 0) return HXK_FAILURE;
  // 64 is the size of gAff and of the local list, and also the width of the node masks built from
  // the indexes.
  if (n > 64) n = 64;
  uint64_t list[64];
  HXK_ReturnStatus st = hxk_QuillanGetMemAffinities(list, 64, &n);
  if (st != HXK_OK) return st;
  for (uint32_t i = 0; i < n; ++i) {
    // Large pages first, then regular pages on the node, then a heap of
    // the kernel's classic kind: a host short of large pages still loads.
    hxk_HeapCreatePropsEx ex{};
    hxk_NameFormat(&ex.name, "quillanAffinityHeap-%u", i);
    ex.moduleID = qModuleID;
    ex.pageType = HXK_HEAP_PAGE_LARGE;
    ex.memAffinity = list[i];
    ex.initial = {0, 0, 1};
    // The first heap, which also serves requests for affinity 0, gets the higher limit: 0x30000000
    // against 0x20000000.
    ex.max = {i == 0 ? 0x30000000ull : 0x20000000ull, 0, 1};
    // Recorded before the attempt and lowered to 4096 on the first fallback; the classic heap
    // keeps that value.
    gAff[i].pageSize = 2097152;
    st = hxk_HeapCreateEx(&ex, &gAff[i].heap);
    if (st != HXK_OK) {
      hxk_LogNoLevel(HXK_LOG_URGENCY_WARNING,
                     "hxk_HeapCreateEx with large pages failed: %s, %s. Trying with regular pages.\n",
                     ex.name.string, QSTATUS(st));
      ex.pageType = HXK_HEAP_PAGE_REGULAR;
      gAff[i].pageSize = 4096;
      st = hxk_HeapCreateEx(&ex, &gAff[i].heap);
    }
    if (st != HXK_OK) {
      hxk_LogNoLevel(HXK_LOG_URGENCY_WARNING,
                     "hxk_HeapCreateEx with regular pages failed: %s, %s. Trying again with regular heap.\n",
                     ex.name.string, QSTATUS(st));
      hxk_HeapCreateProps hp{};
      hp.name = ex.name;
      hp.moduleID = qModuleID;
      hp.max = 0x20000000ull;
      st = hxk_HeapCreate(&hp, &gAff[i].heap);
    }
    if (st != HXK_OK) {
      QAlert("Regular heap creation failed: %s. \n", QSTATUS(st));
      // Destroys the heaps built so far: a failure at i = 2 finds gNumAff at 2 and removes heaps 0
      // and 1.
      Quillan_AffinityCleanup();
      return HXK_FAILURE;
    }
    gAff[i].memAffinity = list[i];
    gAff[i].lcoreMask = 0;
    gAff[i].index = i;
    // Raised only once the entry is complete, so neither Find nor the cleanup meets a half-filled
    // one.
    gNumAff = i + 1;
  }
  QAlert("Successfully created %u QUILLAN affinity heaps.\n", gNumAff);
  if (Quillan_CreateLock("QuillanDevAffinityLock", 32767, HXK_SPINLOCK_RW, &gDevLock) != HXK_OK) {
    QAlert("%s: %s:%d: Failed to create device affinity lock\n", "QUILLAN", __func__, __LINE__);
    Quillan_AffinityCleanup();
    return HXK_FAILURE;
  }
  return HXK_OK;
}

void Quillan_AffinityCleanup() {
  Quillan_DestroyLock(&gDevLock);
  gNumDevs = 0;
  for (uint32_t i = 0; i < gNumAff; ++i) {
    if (gAff[i].heap != HXK_INVALID_HEAP_ID) hxk_HeapDestroy(gAff[i].heap);
    gAff[i].heap = HXK_INVALID_HEAP_ID;
    gAff[i].lcoreMask = 0;
  }
  gNumAff = 0;
  // Without this the lcore table would keep pointing at entries whose heaps are destroyed.
  for (auto& p : gLcoreAff) p = nullptr;
}

// Tries the requested node, then the others by index: with three heaps and node 1 requested the
// order is 1, 0, 2. An unknown node starts at 0. When heapOut is given, it names the heap tried
// last, so it is meaningful only with a non-null result.
void* Quillan_HeapAlignWithAffinity(size_t size, size_t align, uint64_t a, hxk_HeapID* heapOut) {
  if (heapOut) *heapOut = HXK_INVALID_HEAP_ID;
  if (gNumAff == 0) return nullptr;
  QuillanAffinity* first = a == 0 ? &gAff[0] : Find(a);
  // Read here so that the heap calls carry the caller's address instead of one inside this
  // allocator.
  const void* ra = __builtin_return_address(0);
  if (first != nullptr) {
    void* b = hxk_HeapAlignWithRA(first->heap, size, align ? align : 16, ra);
    if (heapOut) *heapOut = first->heap;
    if (b) return b;
  }
  for (uint32_t i = 0; i < gNumAff; ++i) {
    if (&gAff[i] == first) continue;
    void* b = hxk_HeapAlignWithRA(gAff[i].heap, size, align ? align : 16, ra);
    if (heapOut) *heapOut = gAff[i].heap;
    if (b) return b;
  }
  return nullptr;
}

void* Quillan_HeapAlign(size_t size, size_t align) { return Quillan_HeapAlignWithAffinity(size, align, 0, nullptr); }

void Quillan_HeapFree(void* block) {
  if (block == nullptr) return;
  // An allocation may have fallen back to another node, so the owning heap is found from the
  // block's address, not from the node once requested.
  for (uint32_t i = 0; i < gNumAff; ++i) {
    if (hxk_HeapManagesExtent(gAff[i].heap, block, 1)) {
      hxk_HeapFree(gAff[i].heap, block);
      return;
    }
  }
  hxk_HeapFree(HXK_INVALID_HEAP_ID, block);
}

// Keeps both directions in step: the node's mask of lcores and the lcore's pointer to its node.
// The mask is changed atomically because several lcores can share a node. fp->lcore must be below
// 64.
void Quillan_AffinityUpdateLcoreMap(QuillanFastpath* fp, bool add) {
  QuillanAffinity* a = Find(fp->affinity);
  if (a == nullptr) return;
  if (add) {
    a->lcoreMask.fetch_or(1ull << fp->lcore);
    gLcoreAff[fp->lcore] = a;
  } else {
    a->lcoreMask.fetch_and(~(1ull << fp->lcore));
    gLcoreAff[fp->lcore] = nullptr;
  }
}

uint32_t Quillan_NumNodes() { return gNumAff; }

uint32_t Quillan_LcoreNodeIndex(uint32_t lcore) {
  // An lcore out of range or not mapped counts as being on node 0, so the result can be used as an
  // index without a check.
  QuillanAffinity* a = lcore < QUILLAN_MAX_FASTPATHS ? gLcoreAff[lcore] : nullptr;
  return a ? a->index : 0;
}

int32_t Quillan_NodeIndexOfAffinity(uint64_t affinity) {
  QuillanAffinity* a = Find(affinity);
  // Unlike the lcore lookup, an unknown node is reported here, as -1.
  return a ? static_cast<int32_t>(a->index) : -1;
}

const QuillanAffinity* Quillan_GetAffinityInfoFromMemAffinity(uint64_t affinity) { return Find(affinity); }

hxk_HeapID Quillan_GetHeapFromAffinity(uint64_t affinity) {
  // Affinity 0 means the first heap, as in the allocator, but an unknown node gives the invalid
  // heap rather than another node's.
  const QuillanAffinity* a = affinity == 0 ? (gNumAff ? &gAff[0] : nullptr) : Find(affinity);
  return a ? a->heap : HXK_INVALID_HEAP_ID;
}

hxk_HeapID Quillan_GetHeapFromDevice(hxk_Uplink device) {
  uint64_t affinity = 0;
  if (hxk_QuillanGetMemAffinityFromDevice(device, &affinity) != HXK_OK) return HXK_INVALID_HEAP_ID;
  return Quillan_GetHeapFromAffinity(affinity);
}

HXK_ReturnStatus Quillan_GetNUMAMaskByWorldID(uint32_t worldID, uint64_t* nodeMask, uint32_t* count) {
  uint32_t size = 0;
  HXK_ReturnStatus st = hxk_QuillanGetVMPropValSize(worldID, HXK_QUILLAN_VMPROP_NUMA_HOME, &size);
  if (st != HXK_OK) return st;
  // Bounds the value count to what homes can hold before it is fetched.
  if (size < 1 || size > 64) {
    QLOG("vm %u: failed to get its NUMAHOME size\n", worldID);
    return HXK_FAILURE;
  }
  uint64_t homes[64] = {};
  uint32_t n = 0;
  st = hxk_QuillanGetVMPropVal(worldID, HXK_QUILLAN_VMPROP_NUMA_HOME, homes, 64, &n);
  if (st != HXK_OK) return st;
  if (n == 0) n = 1;
  uint64_t mask = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (const QuillanAffinity* a = Find(homes[i])) mask |= 1ull << a->index;
  *nodeMask = mask;
  if (count) *count = n;
  return HXK_OK;
}

HXK_ReturnStatus Quillan_IsLLVM(uint32_t worldID, bool* latencySensitive) {
  *latencySensitive = false;
  uint64_t value = 0;
  uint32_t n = 0;
  HXK_ReturnStatus st = hxk_QuillanGetVMPropVal(worldID, HXK_QUILLAN_VMPROP_LATENCY, &value, 1, &n);
  // Only a single value with all bits set counts as latency sensitive. On a failed query the
  // output stays false and the status goes back to the caller.
  if (st == HXK_OK && n == 1 && value == ~0ull) *latencySensitive = true;
  return st;
}

HXK_ReturnStatus Quillan_SetDevNUMAID(const char* name, uint32_t numaID) {
  // Reduced to 0-63 so that the shift for the mask stays in range: 66 becomes node 2 with mask
  // 0x4.
  const uint32_t node = numaID % 64;
  hxk_SpinlockWriteLock(gDevLock);
  // Search and append happen under one write lock, so a name can't be entered twice. A known
  // device is updated even when the table is full.
  for (uint32_t i = 0; i < gNumDevs; ++i) {
    if (!SameDev(gDevs[i], name)) continue;
    gDevs[i].numaID = node;
    gDevs[i].numaMask = 1ull << node;
    hxk_SpinlockWriteUnlock(gDevLock);
    return HXK_OK;
  }
  if (gNumDevs == kMaxDevs) {
    hxk_SpinlockWriteUnlock(gDevLock);
    return HXK_LIMIT_EXCEEDED;
  }
  QuillanDevAffinity& d = gDevs[gNumDevs++];
  std::memset(&d, 0, sizeof d);
  // A name of 32 characters fills the field with no terminator, so readers must bound their access
  // to 32 bytes.
  std::strncpy(d.name, name, sizeof d.name);
  d.numaID = node;
  d.numaMask = 1ull << node;
  hxk_SpinlockWriteUnlock(gDevLock);
  return HXK_OK;
}

uint32_t Quillan_GetDevNUMAID(const char* name) {
  // Returned for an unknown device. Stored nodes are below 64, so it can't be mistaken for one.
  uint32_t id = 0xFFFFFFFFu;
  hxk_SpinlockReadLock(gDevLock);
  for (uint32_t i = 0; i < gNumDevs; ++i)
    if (SameDev(gDevs[i], name)) id = gDevs[i].numaID;
  hxk_SpinlockReadUnlock(gDevLock);
  return id;
}

HXK_ReturnStatus Quillan_GetDevAffinity(const char* name, uint64_t* numaMask) {
  // The mask is written only when the device is found; otherwise the caller's value is untouched.
  HXK_ReturnStatus st = HXK_NOT_FOUND;
  hxk_SpinlockReadLock(gDevLock);
  for (uint32_t i = 0; i < gNumDevs && st != HXK_OK; ++i) {
    if (!SameDev(gDevs[i], name)) continue;
    *numaMask = gDevs[i].numaMask;
    st = HXK_OK;
  }
  hxk_SpinlockReadUnlock(gDevLock);
  return st;
}

HXK_ReturnStatus Quillan_UplinkDevName(uint32_t portID, char name[32]) {
  hxk_Uplink uplink = nullptr;
  HXK_ReturnStatus st = hxk_UplinkGetByPortID(portID, &uplink);
  if (st != HXK_OK) return st;
  hxk_Name n{};
  st = hxk_UplinkNameGet(uplink, &n);
  // The lookup's reference is given back before the status is examined, so a failed name query
  // doesn't leak it.
  hxk_UplinkRelease(uplink);
  if (st == HXK_OK) std::memcpy(name, n.string, 32);
  return st;
}

void Quillan_DelDevAffinityOfUplink(uint32_t portID) {
  char name[32];
  if (Quillan_UplinkDevName(portID, name) != HXK_OK) return;
  hxk_SpinlockWriteLock(gDevLock);
  for (uint32_t i = 0; i < gNumDevs; ++i) {
    if (!SameDev(gDevs[i], name)) continue;
    // The last entry fills the hole, which keeps the table dense but not in order: removing A from
    // A, B, C leaves C, B.
    gDevs[i] = gDevs[--gNumDevs];
    break;
  }
  hxk_SpinlockWriteUnlock(gDevLock);
}

HXK_ReturnStatus Quillan_ListDevAffinity(uint32_t capacity, uint8_t* entries, uint32_t* count) {
  hxk_SpinlockReadLock(gDevLock);
  if (gNumDevs <= capacity) {
    for (uint32_t i = 0; i < gNumDevs; ++i) {
      // Entries are 36 bytes, the name at 0 and the node at 32, so the third device starts at byte
      // 72. Clearing and copying happen under the read lock, which keeps count and entries
      // consistent.
      uint8_t* e = entries + 36 * i;
      std::memset(e, 0, 36);
      std::memcpy(e, gDevs[i].name, 32);
      std::memcpy(e + 32, &gDevs[i].numaID, 4);
    }
    *count = gNumDevs;
  }
  hxk_SpinlockReadUnlock(gDevLock);
  return HXK_OK;
}

}  // namespace ozn::quillan
