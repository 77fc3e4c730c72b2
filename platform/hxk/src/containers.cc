// Bit vectors, VLAN bitmaps, the keyed priority queue and pointer rings.
#include "platform/hxk/src/internal.h"

// Stores bits in 64-bit words, orders elements by a signed key and passes pointers between threads
// through a ring. Bit i lives in word i / 64 at position i % 64; an index past the end is ignored
// or reads as clear. The queue keeps two maps that must change together, one for the order and one
// to find an element's place in it. No locks are taken here: callers serialise the bit sets and
// the queue, while the ring's two atomic counters allow one enqueuer and one dequeuer at a time.
struct hxk_BitVector {
  hxk_uint32 bits;
  hxk_uint64 words[];
};

namespace hxk {

struct hxk_PriQState {
  hxk_HeapID heap;
  uint32_t capacity;
  // Breaks ties between equal keys, so these leave in insertion order: A with key 5, B with 3 and
  // C with 5 come out as B, A, C.
  uint64_t sequence = 0;
  std::map<std::pair<int64_t, uint64_t>, void*> order;
  std::unordered_map<void*, std::pair<int64_t, uint64_t>> where;
};

// Both counters only grow and are reduced modulo slots on use: with 4 slots, head 2 and tail 6
// mean a full ring whose next write goes to index 2 once there is room.
struct hxk_BufringState {
  uint32_t slots;
  std::atomic<uint64_t> head{0};  // next to dequeue
  std::atomic<uint64_t> tail{0};  // next to enqueue
  std::vector<void*> ring;
};

}  // namespace hxk

using namespace hxk;

namespace {
hxk_PriQState* Q(hxk_PriQ q) { return reinterpret_cast<hxk_PriQState*>(q); }
hxk_BufringState* R(hxk_Bufring r) { return reinterpret_cast<hxk_BufringState*>(r); }
}  // namespace

extern "C" {

hxk_BitVector* hxk_BitVectorAlloc(hxk_HeapID heap, hxk_uint32 bits) {
  // Rounds up to whole words, so 70 bits take 2; widening to size_t first keeps bits + 63 from
  // wrapping.
  size_t words = (size_t(bits) + 63) / 64;
  size_t size = sizeof(hxk_BitVector) + words * sizeof(hxk_uint64);
  auto* bv = static_cast<hxk_BitVector*>(hxk_HeapAllocWithRA(heap, size, __builtin_return_address(0)));
  if (!bv) return nullptr;
  // Clears the spare bits past the end too, which the popcount over whole words relies on.
  memset(bv, 0, size);
  bv->bits = bits;
  return bv;
}

void hxk_BitVectorFree(hxk_HeapID heap, hxk_BitVector* bv) { hxk_HeapFree(heap, bv); }
hxk_uint32 hxk_BitVectorSize(const hxk_BitVector* bv) { return bv->bits; }

void hxk_BitVectorSet(hxk_BitVector* bv, hxk_uint32 i) {
  if (i < bv->bits) bv->words[i / 64] |= 1ull << (i % 64);
}

void hxk_BitVectorClear(hxk_BitVector* bv, hxk_uint32 i) {
  if (i < bv->bits) bv->words[i / 64] &= ~(1ull << (i % 64));
}

hxk_Bool hxk_BitVectorTest(const hxk_BitVector* bv, hxk_uint32 i) {
  return i < bv->bits && (bv->words[i / 64] >> (i % 64) & 1) ? HXK_TRUE : HXK_FALSE;
}

hxk_Bool hxk_BitVectorNextBit(const hxk_BitVector* bv, hxk_uint32 from, hxk_Bool value,
                              hxk_uint32* index) {
  for (hxk_uint32 i = from; i < bv->bits;) {
    hxk_uint64 word = bv->words[i / 64];
    if (!value) word = ~word;
    // Drops positions below the start: for from = 5 only bits 5 to 63 of the first word remain.
    // Later rounds start at a multiple of 64 and keep the whole word.
    word &= ~0ull << (i % 64);
    if (word) {
      hxk_uint32 found = (i / 64) * 64 + hxk_uint32(__builtin_ctzll(word));
      // A search for a clear bit also sees the inverted spare bits: with 70 bits all set, word 1
      // gives 64 + 6 = 70, which is past the end.
      if (found >= bv->bits) return HXK_FALSE;
      if (index) *index = found;
      return HXK_TRUE;
    }
    i = (i / 64 + 1) * 64;
  }
  return HXK_FALSE;
}

hxk_uint32 hxk_BitVectorNumBitsSet(const hxk_BitVector* bv) {
  hxk_uint32 n = 0;
  for (hxk_uint32 w = 0; w < (bv->bits + 63) / 64; ++w) n += hxk_uint32(__builtin_popcountll(bv->words[w]));
  return n;
}

hxk_Bool hxk_VLANBitmapGet(const hxk_VLANBitmap* b, hxk_uint16 vid) {
  return vid < 4096 && (b->bits[vid / 64] >> (vid % 64) & 1) ? HXK_TRUE : HXK_FALSE;
}

void hxk_VLANBitmapSet(hxk_VLANBitmap* b, hxk_uint16 vid) {
  if (vid < 4096) b->bits[vid / 64] |= 1ull << (vid % 64);
}

void hxk_VLANBitmapClr(hxk_VLANBitmap* b, hxk_uint16 vid) {
  if (vid < 4096) b->bits[vid / 64] &= ~(1ull << (vid % 64));
}

HXK_ReturnStatus hxk_PriQCreate(hxk_HeapID heap, hxk_uint32 capacity, hxk_PriQ* out) {
  if (!out || capacity == 0) return HXK_BAD_PARAM;
  auto* q = new hxk_PriQState{};
  q->heap = heap;
  q->capacity = capacity;
  *out = reinterpret_cast<hxk_PriQ>(q);
  return HXK_OK;
}

void hxk_PriQDestroy(hxk_PriQ q) { delete Q(q); }

HXK_ReturnStatus hxk_PriQInsert(hxk_PriQ pq, hxk_int64 key, void* element) {
  hxk_PriQState* q = Q(pq);
  if (!q || !element) return HXK_BAD_PARAM;
  if (q->where.count(element)) return HXK_EXISTS;
  if (q->where.size() >= q->capacity) return HXK_LIMIT_EXCEEDED;
  auto k = std::make_pair(int64_t(key), q->sequence++);
  q->order.emplace(k, element);
  q->where.emplace(element, k);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PriQRemove(hxk_PriQ pq, void* element) {
  hxk_PriQState* q = Q(pq);
  if (!q) return HXK_BAD_PARAM;
  auto it = q->where.find(element);
  if (it == q->where.end()) return HXK_NOT_FOUND;
  q->order.erase(it->second);
  q->where.erase(it);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PriQRekey(hxk_PriQ q, void* element, hxk_int64 key) {
  // The removal frees a place, so the insert cannot hit the capacity. It takes a new sequence
  // number, so the element goes behind others with the same key, even when its own key is
  // unchanged.
  HXK_ReturnStatus s = hxk_PriQRemove(q, element);
  return s == HXK_OK ? hxk_PriQInsert(q, key, element) : s;
}

HXK_ReturnStatus hxk_PriQFirst(hxk_PriQ pq, hxk_int64* key, void** element) {
  hxk_PriQState* q = Q(pq);
  if (!q) return HXK_BAD_PARAM;
  if (q->order.empty()) return HXK_NOT_FOUND;
  if (key) *key = q->order.begin()->first.first;
  if (element) *element = q->order.begin()->second;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PriQPop(hxk_PriQ pq, hxk_int64* key, void** element) {
  void* e = nullptr;
  HXK_ReturnStatus s = hxk_PriQFirst(pq, key, &e);
  if (s != HXK_OK) return s;
  if (element) *element = e;
  return hxk_PriQRemove(pq, e);
}

hxk_uint32 hxk_PriQCount(hxk_PriQ q) { return Q(q) ? hxk_uint32(Q(q)->where.size()) : 0; }

HXK_ReturnStatus hxk_BufringCreate(hxk_HeapID heap, hxk_uint32 slots, hxk_Bufring* out) {
  if (!out || slots == 0) return HXK_BAD_PARAM;
  auto* r = new hxk_BufringState{};
  r->slots = slots;
  r->ring.resize(slots);
  *out = reinterpret_cast<hxk_Bufring>(r);
  return HXK_OK;
}

void hxk_BufringDestroy(hxk_Bufring ring) { delete R(ring); }

HXK_ReturnStatus hxk_BufringEnqueueOne(hxk_Bufring ring, void* object) {
  hxk_BufringState* r = R(ring);
  if (!r) return HXK_BAD_PARAM;
  uint64_t tail = r->tail.load(std::memory_order_relaxed);
  // The acquire pairs with the dequeuer's release of head, so a slot is reused only after its old
  // pointer was read out.
  if (tail - r->head.load(std::memory_order_acquire) >= r->slots) return HXK_LIMIT_EXCEEDED;
  r->ring[tail % r->slots] = object;
  // Published after the slot is written, so a dequeuer that sees the new tail also sees the
  // pointer.
  r->tail.store(tail + 1, std::memory_order_release);
  return HXK_OK;
}

hxk_uint32 hxk_BufringDequeueBulkVar(hxk_Bufring ring, void** objects, hxk_uint32 max) {
  hxk_BufringState* r = R(ring);
  if (!r || !objects) return 0;
  uint64_t head = r->head.load(std::memory_order_relaxed);
  uint64_t available = r->tail.load(std::memory_order_acquire) - head;
  hxk_uint32 n = hxk_uint32(available < max ? available : max);
  for (hxk_uint32 i = 0; i < n; ++i) objects[i] = r->ring[(head + i) % r->slots];
  r->head.store(head + n, std::memory_order_release);
  return n;
}

hxk_Bool hxk_BufringIsEmpty(hxk_Bufring ring) {
  hxk_BufringState* r = R(ring);
  return !r || r->head.load(std::memory_order_acquire) == r->tail.load(std::memory_order_acquire)
             ? HXK_TRUE
             : HXK_FALSE;
}

}  // extern "C"
