// Packets: refcounted buffers with headroom and scatter-gather segments.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include <sanitizer/asan_interface.h>

#include "hxk/pkt.h"
#include "hxk/pkt_host.h"
#include "platform/hxk/host.h"
#include "platform/hxknet/pkt_internal.h"

namespace hxk::net {

PacketStats& Stats() {
  static PacketStats stats;
  return stats;
}

#ifndef HXK_PKT_DEBUG
#define HXK_PKT_DEBUG 1
#endif

namespace {
std::atomic<bool> g_debug{HXK_PKT_DEBUG != 0};
}  // namespace

namespace internal {

uint64_t Fnv(const uint8_t* p, uint32_t n) {
  uint64_t h = 1469598103934665603ull;
  for (uint32_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

namespace {

// Packets and small buffers go back to a cache of the thread that releases
// them and come out of the allocating thread's cache: no lock is shared.
// Objects in a cache are poisoned for the address sanitizer, as freed
// memory would be.
constexpr uint32_t kPoolData = 2048;  // 1920-byte frames beside the default headroom
constexpr uint32_t kCacheMax = 512;

struct ThreadCache {
  // This thread's shares of the live counts (LiveCount slots), written by
  // it alone.
  std::atomic<int64_t> live[2] = {0, 0};
  uint32_t npkts = 0;
  uint32_t nbufs = 0;
  hxk_Pkt* pkts[kCacheMax];
  Buf* bufs[kCacheMax];
};

__thread ThreadCache* tCache __attribute__((tls_model("initial-exec"))) = nullptr;
__thread bool tCacheGone __attribute__((tls_model("initial-exec"))) = false;

void DestroyBuf(Buf* b) {
  b->~Buf();
  ::operator delete(static_cast<void*>(b));
}

// A packet and its attribute arena are one block: a new packet that gets
// an attribute (most do on the overlay's paths) makes no second allocation.
constexpr size_t kPktBlockHead = (sizeof(hxk_Pkt) + 15u) & ~size_t{15};

hxk_Pkt* MakePkt() {
  void* block = ::operator new(kPktBlockHead + kAttrArena, std::align_val_t{16});
  auto* p = new (block) hxk_Pkt;
  p->attr_arena = static_cast<uint8_t*>(block) + kPktBlockHead;
  return p;
}

void DestroyPkt(hxk_Pkt* p) {
  for (Attr& a : p->attrs)
    if (a.own) delete[] a.data;
  p->~hxk_Pkt();
  ::operator delete(static_cast<void*>(p), std::align_val_t{16});
}

// Every thread's cache, for the live counts' readers.
struct Caches {
  std::mutex mu;
  std::vector<ThreadCache*> all;
};
Caches& AllCaches() {
  static Caches* c = new Caches;  // threads may end after static destruction
  return *c;
}

struct CacheOwner {
  bool armed = false;
  ~CacheOwner() {
    ThreadCache* c = tCache;
    tCache = nullptr;
    tCacheGone = true;
    if (c == nullptr) return;
    {
      std::lock_guard<std::mutex> g(AllCaches().mu);
      Stats().live_packets.retired += c->live[0].load(std::memory_order_relaxed);
      Stats().live_buffers.retired += c->live[1].load(std::memory_order_relaxed);
      auto& all = AllCaches().all;
      all.erase(std::remove(all.begin(), all.end(), c), all.end());
    }
    for (uint32_t i = 0; i < c->npkts; ++i) {
      ASAN_UNPOISON_MEMORY_REGION(c->pkts[i], sizeof(hxk_Pkt));
      DestroyPkt(c->pkts[i]);
    }
    for (uint32_t i = 0; i < c->nbufs; ++i) {
      ASAN_UNPOISON_MEMORY_REGION(c->bufs[i], sizeof(Buf) + kPoolData);
      DestroyBuf(c->bufs[i]);
    }
    delete c;
  }
};
thread_local CacheOwner tCacheOwner;

// The thread's first use makes its cache, kept out of line so that the
// callers' fast path saves no registers for it.
__attribute__((noinline)) ThreadCache* MakeCache() {
  if (tCacheGone) return nullptr;
  tCacheOwner.armed = true;
  auto* made = new ThreadCache;
  {
    std::lock_guard<std::mutex> g(AllCaches().mu);
    AllCaches().all.push_back(made);
  }
  tCache = made;
  return tCache;
}

// Null while the thread's cache is being torn down at its exit.
inline ThreadCache* Cache() {
  if (ThreadCache* c = tCache) [[likely]]
    return c;
  return MakeCache();
}

// Packets and buffers are made and let go on every frame: the live counts
// change in the thread's own share, without a locked instruction.
inline void CountLive(ThreadCache* c, uint32_t slot, int64_t by) {
  if (c != nullptr) [[likely]] {
    c->live[slot].store(c->live[slot].load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
    return;
  }
  (slot == 0 ? Stats().live_packets : Stats().live_buffers).retired.fetch_add(by);
}

// Back to the state of a new packet; vectors keep their capacity. Field by
// field: a whole new record assigned would build and move two vectors and
// the header index on every release. A field added to the record must be reset here too.
static_assert(sizeof(hxk_Pkt) == 352, "reset every field of a recycled packet");
void Recycle(hxk_Pkt* p) {
  for (Attr& a : p->attrs)
    if (a.own) delete[] a.data;
  p->next = nullptr;
  p->on_list = nullptr;
  p->segs.clear();
  p->src_port = 0;
  p->completion_port = 0;
  p->vlan = HXK_VLAN_NONE;
  p->priority = 0;
  p->vni_set = false;
  p->vni = 0;
  p->res_pool_tag = 0;
  p->must_csum = false;
  p->large_tcp = false;
  p->mss = 0;
  p->inner_offload = false;
  p->must_outer_csum = false;
  p->csum_vfd = false;
  p->encap_csum_vfd = false;
  p->hdrs.entries.clear();
  p->hdrs.complete = false;
  p->attrs.clear();
  p->attr_arena_used = 0;
}

}  // namespace

namespace {

// The allocations of a packet and of a buffer, from the cache `c` (the
// thread's, or null at its exit); inline, so that a copy fetches the cache
// once for both.
[[gnu::always_inline]] inline Buf* TakeBuf(ThreadCache* c, uint32_t cap, bool zero) {
  uint32_t room = cap ? cap : 1;
  Buf* b = nullptr;
  bool pooled = room <= kPoolData;
  if (pooled && c != nullptr && c->nbufs != 0) {
    b = c->bufs[--c->nbufs];
    ASAN_UNPOISON_MEMORY_REGION(b, sizeof(Buf) + kPoolData);
  }
  if (b == nullptr) b = static_cast<Buf*>(::operator new(sizeof(Buf) + (pooled ? kPoolData : room)));
  new (b) Buf;
  b->cap = cap;
  b->pooled = pooled;
  b->data = reinterpret_cast<uint8_t*>(b + 1);
  if (zero) std::memset(b->data, 0, room);
  CountLive(c, 1, 1);
  return b;
}

[[gnu::always_inline]] inline hxk_Pkt* TakePkt(ThreadCache* c) {
  CountLive(c, 0, 1);
  if (c != nullptr && c->npkts != 0) [[likely]] {
    hxk_Pkt* p = c->pkts[--c->npkts];
    ASAN_UNPOISON_MEMORY_REGION(p, sizeof(hxk_Pkt));
    p->magic = kLiveMagic;
    return p;
  }
  return MakePkt();
}

}  // namespace

Buf* NewBuf(uint32_t cap, bool zero) { return TakeBuf(Cache(), cap, zero); }

void CheckSharedSlow(Buf* b) {
  if (g_debug && Fnv(b->data, b->cap) != b->hash) {
    Stats().shared_write_faults++;
    std::fprintf(stderr, "hxk packets: a shared buffer %p was written\n", static_cast<void*>(b));
    b->hash = Fnv(b->data, b->cap);  // report each change once
  }
}

// Only a buffer shared in debug mode is hashed: the datapath pays one test.
inline void CheckShared(Buf* b) {
  if (b->hashed) [[unlikely]]
    CheckSharedSlow(b);
}

void Share(Buf* b) {
  // The only holder shares it: nobody else can change the count meanwhile,
  // so no locked instruction is needed (as in Unshare).
  int was;
  if (b->refs.load(std::memory_order_acquire) == 1) {
    b->refs.store(2, std::memory_order_relaxed);
    was = 1;
  } else {
    was = b->refs.fetch_add(1);
  }
  if (was == 1 && g_debug) {
    b->hash = Fnv(b->data, b->cap);
    b->hashed = true;
  }
}

void Unshare(Buf* b) {
  CheckShared(b);
  // The only holder: nobody can share the buffer meanwhile.
  int left;
  if (b->refs.load(std::memory_order_acquire) == 1) {
    b->refs.store(0, std::memory_order_relaxed);
    left = 0;
  } else {
    left = b->refs.fetch_sub(1) - 1;
  }
  if (left == 0) {
    ThreadCache* const mine = Cache();
    CountLive(mine, 1, -1);
    ThreadCache* c = b->pooled ? mine : nullptr;
    if (c != nullptr && c->nbufs < kCacheMax) {
      b->~Buf();
      ASAN_POISON_MEMORY_REGION(b, sizeof(Buf) + kPoolData);
      c->bufs[c->nbufs++] = b;
    } else {
      DestroyBuf(b);
    }
  } else if (left == 1) {
    b->hashed = false;
  }
}

hxk_Pkt* NewPkt() { return TakePkt(Cache()); }

void FreePkt(hxk_Pkt* p) {
  ThreadCache* c = Cache();
  CountLive(c, 0, -1);
  if (c == nullptr || c->npkts == kCacheMax) {
    p->magic = kDeadMagic;
    DestroyPkt(p);
    return;
  }
  Recycle(p);
  p->magic = kDeadMagic;
  ASAN_POISON_MEMORY_REGION(p, sizeof(hxk_Pkt));
  // The leak checker does not look into poisoned memory: the members that
  // own memory stay readable, or what they own would show as leaked.
  ASAN_UNPOISON_MEMORY_REGION(&p->segs, sizeof p->segs);
  ASAN_UNPOISON_MEMORY_REGION(&p->attrs, sizeof p->attrs);
  ASAN_UNPOISON_MEMORY_REGION(&p->attr_arena, sizeof p->attr_arena);
  c->pkts[c->npkts++] = p;
}

namespace {

uint8_t* AttrSpace(hxk_Pkt* p, uint32_t size, bool* own) {
  uint32_t need = (size + 15u) & ~15u;
  if (need <= kAttrArena - p->attr_arena_used) {
    uint8_t* at = p->attr_arena + p->attr_arena_used;
    p->attr_arena_used += need;
    *own = false;
    return at;
  }
  *own = true;
  return new uint8_t[size];
}

}  // namespace

Attr* AddAttr(hxk_Pkt* p, hxk_PktAttrHandle handle, uint32_t size) {
  bool own = false;
  uint8_t* data = AttrSpace(p, size, &own);
  p->attrs.push_back(Attr{handle, data, size, own});
  return &p->attrs.back();
}

namespace {

// The attributes of CopyMeta, out of line: most frames carry none.
[[gnu::noinline]] void CopyAttrs(const hxk_Pkt* from, hxk_Pkt* to);

// CopyMeta, inline where a copy is made on every frame.
[[gnu::always_inline]] inline void CopyMetaInline(const hxk_Pkt* from, hxk_Pkt* to) {
  to->src_port = from->src_port;
  to->completion_port = from->completion_port;
  to->vlan = from->vlan;
  to->priority = from->priority;
  to->vni_set = from->vni_set;
  to->vni = from->vni;
  to->res_pool_tag = from->res_pool_tag;
  to->must_csum = from->must_csum;
  to->large_tcp = from->large_tcp;
  to->mss = from->mss;
  to->inner_offload = from->inner_offload;
  to->must_outer_csum = from->must_outer_csum;
  to->csum_vfd = from->csum_vfd;
  to->encap_csum_vfd = from->encap_csum_vfd;
  if (!from->hdrs.entries.empty() || !to->hdrs.entries.empty()) to->hdrs.entries = from->hdrs.entries;
  to->hdrs.complete = from->hdrs.complete;
  if (!from->attrs.empty()) CopyAttrs(from, to);
}

void CopyAttrs(const hxk_Pkt* from, hxk_Pkt* to) {
  // A new packet takes the arena's bytes in one copy, its attributes at the
  // same offsets; one that has attributes already adds them one by one.
  const bool fresh = to->attrs.empty() && to->attr_arena_used == 0 && from->attr_arena_used != 0;
  if (fresh) {
    std::memcpy(to->attr_arena, from->attr_arena, from->attr_arena_used);
    to->attr_arena_used = from->attr_arena_used;
  }
  to->attrs.reserve(to->attrs.size() + from->attrs.size());
  for (const Attr& a : from->attrs) {
    if (fresh && !a.own) {
      to->attrs.push_back(Attr{a.handle, to->attr_arena + (a.data - from->attr_arena), a.size, false});
      continue;
    }
    std::memcpy(AddAttr(to, a.handle, a.size)->data, a.data, a.size);
  }
}

}  // namespace

void CopyMeta(const hxk_Pkt* from, hxk_Pkt* to) { CopyMetaInline(from, to); }

bool PrivateMapped(const hxk_Pkt* p, uint32_t n) {
  const Seg& s = p->segs.front();
  return s.len >= n && s.buf->refs.load() == 1;
}

bool ReportDead(const hxk_Pkt* p) {
  Stats().use_after_release++;
  std::fprintf(stderr, "hxk packets: use of released packet %p\n", static_cast<const void*>(p));
  return false;
}

void CopyOut(const hxk_Pkt* p, uint32_t offset, uint32_t len, uint8_t* dst) {
  for (const auto& s : p->segs) {
    if (len == 0) break;
    if (offset >= s.len) {
      offset -= s.len;
      continue;
    }
    uint32_t n = std::min(len, s.len - offset);
    std::memcpy(dst, s.buf->data + s.off + offset, n);
    dst += n;
    len -= n;
    offset = 0;
  }
}

// A new single-segment packet holding the first len bytes of p.
hxk_Pkt* Flat(const hxk_Pkt* p, uint32_t len, uint32_t headroom, uint32_t tailroom) {
  ThreadCache* c = Cache();
  hxk_Pkt* q = TakePkt(c);
  Buf* b = TakeBuf(c, headroom + len + tailroom, false);
  // Copies for mirroring and checksums come here per frame: no calls for
  // rooms they do not ask for, a mapped source copied in one go.
  if (headroom) std::memset(b->data, 0, headroom);
  const Seg& first = p->segs.front();
  if (first.len >= len) std::memcpy(b->data + headroom, first.buf->data + first.off, len);
  else CopyOut(p, 0, len, b->data + headroom);
  if (tailroom) std::memset(b->data + headroom + len, 0, tailroom);
  q->segs.push_back({b, headroom, len});
  CopyMetaInline(p, q);
  return q;
}

// Partial copy: the first len bytes private and mapped, the rest shared.
hxk_Pkt* Partial(const hxk_Pkt* p, uint32_t len, uint32_t headroom) {
  uint32_t total = FrameLen(p);
  len = std::min(len, total);
  hxk_Pkt* q = Flat(p, len, headroom, 0);
  uint32_t skip = len;
  for (const auto& s : p->segs) {
    if (skip >= s.len) {
      skip -= s.len;
      continue;
    }
    Share(s.buf);
    q->segs.push_back({s.buf, s.off + skip, s.len - skip});
    skip = 0;
  }
  return q;
}

}  // namespace internal

void SetDebugMode(bool on) { g_debug = on; }
bool DebugMode() { return g_debug; }

using namespace internal;

hxk_Pkt* PacketFromBytes(std::span<const uint8_t> bytes, uint32_t mapped, uint32_t headroom,
                         uint32_t segment) {
  uint32_t total = static_cast<uint32_t>(bytes.size());
  if (mapped == 0 || mapped > total) mapped = total;
  hxk_Pkt* p = NewPkt();
  Buf* first = NewBuf(headroom + mapped, false);
  std::memset(first->data, 0, headroom);
  if (mapped) std::memcpy(first->data + headroom, bytes.data(), mapped);
  p->segs.push_back({first, headroom, mapped});
  uint32_t at = mapped;
  while (at < total) {
    uint32_t n = segment ? std::min(segment, total - at) : total - at;
    Buf* b = NewBuf(n, false);
    std::memcpy(b->data, bytes.data() + at, n);
    p->segs.push_back({b, 0, n});
    at += n;
  }
  return p;
}

std::vector<uint8_t> PacketBytes(const hxk_Pkt* pkt) {
  std::vector<uint8_t> out(FrameLen(pkt));
  CopyOut(pkt, 0, static_cast<uint32_t>(out.size()), out.data());
  return out;
}

int64_t LiveCount::load() const {
  std::lock_guard<std::mutex> g(AllCaches().mu);
  int64_t n = retired.load();
  for (const ThreadCache* c : AllCaches().all) n += c->live[slot_].load(std::memory_order_relaxed);
  return n;
}

}  // namespace hxk::net

using namespace hxk::net;
using namespace hxk::net::internal;

extern "C" {

HXK_ReturnStatus hxk_PktAllocWithHeadroom(uint32_t headroom, uint32_t frameLen, hxk_Pkt** out) {
  if (out == nullptr) return HXK_BAD_PARAM;
  hxk_Pkt* p = NewPkt();
  p->segs.push_back({NewBuf(headroom + frameLen), headroom, frameLen});
  *out = p;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PktAlloc(uint32_t frameLen, hxk_Pkt** out) {
  return hxk_PktAllocWithHeadroom(HXK_PKT_DEFAULT_HEADROOM, frameLen, out);
}

void hxk_PktRelease(hxk_Pkt* pkt) {
  if (!Alive(pkt)) return;
  if (pkt->on_list != nullptr) {
    Stats().list_faults++;
    std::fprintf(stderr, "hxk packets: release of packet %p still on list %p\n",
                 static_cast<void*>(pkt), static_cast<const void*>(pkt->on_list));
  }
  for (auto& s : pkt->segs) Unshare(s.buf);
  pkt->segs.clear();
  FreePkt(pkt);
}

HXK_ReturnStatus hxk_PktClone(hxk_Pkt* pkt, hxk_Pkt** out) {
  if (!Alive(pkt) || out == nullptr) return HXK_BAD_PARAM;
  hxk_Pkt* q = NewPkt();
  q->segs = pkt->segs;
  for (auto& s : q->segs) Share(s.buf);
  CopyMeta(pkt, q);
  *out = q;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PktDup(hxk_Pkt* pkt, hxk_Pkt** out) {
  if (!Alive(pkt) || out == nullptr) return HXK_BAD_PARAM;
  *out = Flat(pkt, FrameLen(pkt), hxk_PktGetHeadroomLen(pkt), 0);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PktCopy(hxk_Pkt* pkt, hxk_Pkt** out) { return hxk_PktDup(pkt, out); }

HXK_ReturnStatus hxk_PktDupLenWithHeadroomAndTailroom(hxk_Pkt* pkt, uint32_t len, uint32_t headroom,
                                                      uint32_t tailroom, hxk_Pkt** out) {
  if (!Alive(pkt) || out == nullptr) return HXK_BAD_PARAM;
  uint32_t total = FrameLen(pkt);
  if (len == 0 || len > total) len = total;
  *out = Flat(pkt, len, headroom, tailroom);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PktPartialCopy(hxk_Pkt* pkt, uint32_t len, hxk_Pkt** out) {
  if (!Alive(pkt) || out == nullptr) return HXK_BAD_PARAM;
  *out = Partial(pkt, len, std::max(hxk_PktGetHeadroomLen(pkt), HXK_PKT_DEFAULT_HEADROOM));
  return HXK_OK;
}

HXK_ReturnStatus hxk_PktPartialCopyWithHeadroom(hxk_Pkt* pkt, uint32_t len, uint32_t headroom,
                                                hxk_Pkt** out) {
  if (!Alive(pkt) || out == nullptr) return HXK_BAD_PARAM;
  *out = Partial(pkt, len, headroom);
  return HXK_OK;
}

uint32_t hxk_PktFrameLenGet(const hxk_Pkt* pkt) { return Alive(pkt) ? FrameLen(pkt) : 0; }

HXK_ReturnStatus hxk_PktFrameLenSet(hxk_Pkt* pkt, uint32_t len) {
  if (!Alive(pkt)) return HXK_BAD_PARAM;
  uint32_t total = FrameLen(pkt);
  if (len <= total) return hxk_PktTrim(pkt, len);
  // Growing uses the tailroom of the last segment, which must be private.
  Seg& last = pkt->segs.back();
  if (last.buf->refs.load() != 1) return HXK_FAILURE;
  uint32_t room = last.buf->cap - last.off - last.len;
  if (len - total > room) return HXK_LIMIT_EXCEEDED;
  std::memset(last.buf->data + last.off + last.len, 0, len - total);
  last.len += len - total;
  return HXK_OK;
}

uint32_t hxk_PktFrameMappedLenGet(const hxk_Pkt* pkt) {
  return Alive(pkt) ? pkt->segs.front().len : 0;
}

uint8_t* hxk_PktFrameMappedPointerGet(hxk_Pkt* pkt) {
  if (!Alive(pkt)) return nullptr;
  Seg& s = pkt->segs.front();
  return s.buf->data + s.off;
}

uint32_t hxk_PktGetHeadroomLen(const hxk_Pkt* pkt) {
  return Alive(pkt) ? pkt->segs.front().off : 0;
}

uint32_t hxk_PktSGCount(const hxk_Pkt* pkt) {
  return Alive(pkt) ? static_cast<uint32_t>(pkt->segs.size()) : 0;
}

int hxk_PktIsBufDescWritable(const hxk_Pkt* pkt) {
  return Alive(pkt) && pkt->segs.front().buf->refs.load() == 1;
}

int hxk_PktIsSlowPathCompatible(const hxk_Pkt* pkt) {
  if (!Alive(pkt)) return 0;
  for (const Seg& s : pkt->segs)
    if (s.buf->refs.load() != 1) return 0;
  return 1;
}

HXK_ReturnStatus hxk_PktPushHeadroom(hxk_Pkt* pkt, uint32_t len) {
  if (!Alive(pkt)) return HXK_BAD_PARAM;
  Seg& s = pkt->segs.front();
  if (len > s.len) return HXK_BAD_PARAM;
  s.off += len;
  s.len -= len;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PktPullHeadroom(hxk_Pkt* pkt, uint32_t len) {
  if (!Alive(pkt)) return HXK_BAD_PARAM;
  Seg& s = pkt->segs.front();
  if (len > s.off) return HXK_LIMIT_EXCEEDED;
  // The bytes pulled in belong to the buffer; a shared buffer must not move.
  if (s.buf->refs.load() != 1) return HXK_FAILURE;
  s.off -= len;
  s.len += len;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PktTrim(hxk_Pkt* pkt, uint32_t len) {
  if (!Alive(pkt)) return HXK_BAD_PARAM;
  if (len > FrameLen(pkt)) return HXK_BAD_PARAM;
  uint32_t keep = len;
  size_t i = 0;
  for (; i < pkt->segs.size(); ++i) {
    Seg& s = pkt->segs[i];
    if (keep <= s.len) {
      s.len = keep;
      break;
    }
    keep -= s.len;
  }
  // The mapped segment always stays, even when empty.
  for (size_t j = pkt->segs.size(); j > std::max<size_t>(i + 1, 1); --j) {
    Unshare(pkt->segs.back().buf);
    pkt->segs.pop_back();
  }
  return HXK_OK;
}

HXK_ReturnStatus hxk_PktCopyBytesOut(void* dst, uint32_t len, uint32_t offset, const hxk_Pkt* pkt) {
  if (!Alive(pkt) || (dst == nullptr && len != 0)) return HXK_BAD_PARAM;
  uint32_t total = FrameLen(pkt);
  if (offset > total || len > total - offset) return HXK_BAD_PARAM;
  CopyOut(pkt, offset, len, static_cast<uint8_t*>(dst));
  return HXK_OK;
}

HXK_ReturnStatus hxk_PktAppend(hxk_Pkt* target, const hxk_Pkt* source, uint32_t offset, uint32_t len) {
  if (!Alive(target) || !Alive(source)) return HXK_BAD_PARAM;
  uint32_t total = FrameLen(source);
  if (offset > total || len > total - offset) return HXK_BAD_PARAM;
  // The bytes are shared, as a chained buffer would be, not copied: a
  // packet writes only into bytes it alone holds.
  const size_t count = source->segs.size();  // a packet appended to itself
  for (size_t i = 0; i < count && len != 0; ++i) {
    const Seg s = source->segs[i];
    if (offset >= s.len) {
      offset -= s.len;
      continue;
    }
    const uint32_t n = std::min(len, s.len - offset);
    Share(s.buf);
    target->segs.push_back({s.buf, s.off + offset, n});
    offset = 0;
    len -= n;
  }
  return HXK_OK;
}

hxk_PortID hxk_PktSrcPortIDGet(const hxk_Pkt* pkt) { return Alive(pkt) ? pkt->src_port : 0; }
hxk_PortID hxk_PktCompletionPortIDGet(const hxk_Pkt* pkt) { return Alive(pkt) ? pkt->completion_port : 0; }
void hxk_PktCompletionPortIDSet(hxk_Pkt* pkt, hxk_PortID port) {
  if (Alive(pkt)) pkt->completion_port = port;
}

HXK_ReturnStatus hxk_PktSgArrayGet(const hxk_Pkt* pkt, uint32_t* numElems) {
  if (!Alive(pkt) || numElems == nullptr) return HXK_BAD_PARAM;
  *numElems = static_cast<uint32_t>(pkt->segs.size());
  return HXK_OK;
}

HXK_ReturnStatus hxk_PktSgElemGet(const hxk_Pkt* pkt, uint32_t index, uint64_t* machAddr, uint32_t* length) {
  if (!Alive(pkt) || machAddr == nullptr || length == nullptr) return HXK_BAD_PARAM;
  if (index >= pkt->segs.size()) return HXK_NOT_FOUND;
  const Seg& s = pkt->segs[index];
  *machAddr = HXK_MA_HEAP_BIT | reinterpret_cast<uint64_t>(s.buf->data + s.off);
  *length = s.len;
  return HXK_OK;
}
void hxk_PktSrcPortIDSet(hxk_Pkt* pkt, hxk_PortID port) {
  if (Alive(pkt)) pkt->src_port = port;
}
uint16_t hxk_PktVlanIDGet(const hxk_Pkt* pkt) {
  return Alive(pkt) && pkt->vlan != HXK_VLAN_NONE ? pkt->vlan : 0;
}
void hxk_PktVlanIDSet(hxk_Pkt* pkt, uint16_t vlan) {
  if (Alive(pkt)) pkt->vlan = vlan & 0xfff;
}
void hxk_PktVlanIDClear(hxk_Pkt* pkt) {
  if (Alive(pkt)) pkt->vlan = HXK_VLAN_NONE;
}
int hxk_PktMustVlanTag(const hxk_Pkt* pkt) { return Alive(pkt) && pkt->vlan != HXK_VLAN_NONE; }
uint32_t hxk_PktVNIGet(const hxk_Pkt* pkt) { return Alive(pkt) && pkt->vni_set ? pkt->vni : 0; }
void hxk_PktVNISet(hxk_Pkt* pkt, uint32_t vni) {
  if (!Alive(pkt)) return;
  pkt->vni = vni & 0xffffff;
  pkt->vni_set = true;
}
void hxk_PktVNIClear(hxk_Pkt* pkt) {
  if (Alive(pkt)) pkt->vni_set = false;
}
uint8_t hxk_PktPriorityGet(const hxk_Pkt* pkt) { return Alive(pkt) ? pkt->priority : 0; }
void hxk_PktPrioritySet(hxk_Pkt* pkt, uint8_t priority) {
  if (Alive(pkt)) pkt->priority = priority & 7;
}
uint32_t hxk_PktResPoolTagGet(const hxk_Pkt* pkt) { return Alive(pkt) ? pkt->res_pool_tag : 0; }
void hxk_PktResPoolTagSet(hxk_Pkt* pkt, uint32_t tag) {
  if (Alive(pkt)) pkt->res_pool_tag = tag;
}
int hxk_PktIsMustCsum(const hxk_Pkt* pkt) { return Alive(pkt) && pkt->must_csum; }
void hxk_PktSetMustCsum(hxk_Pkt* pkt) {
  if (Alive(pkt)) pkt->must_csum = true;
}
void hxk_PktClearMustCsum(hxk_Pkt* pkt) {
  if (Alive(pkt)) pkt->must_csum = false;
}

/* ---- lists ---- */

static bool Take(const hxk_PktList* list, hxk_Pkt* pkt) {
  if (!Alive(pkt)) return false;
  if (pkt->on_list != nullptr) {
    Stats().list_faults++;
    std::fprintf(stderr, "hxk packets: packet %p is already on list %p\n", static_cast<void*>(pkt),
                 static_cast<const void*>(pkt->on_list));
    return false;
  }
  pkt->on_list = list;
  return true;
}

static void Drop(hxk_Pkt* pkt) {
  pkt->on_list = nullptr;
  pkt->next = nullptr;
}

void hxk_PktListInit(hxk_PktList* list) { *list = hxk_PktList{nullptr, nullptr, 0, 0}; }

HXK_ReturnStatus hxk_PktListAlloc(hxk_PktList** out) {
  if (out == nullptr) return HXK_BAD_PARAM;
  *out = new hxk_PktList{nullptr, nullptr, 0, 0};
  return HXK_OK;
}

void hxk_PktListFree(hxk_PktList* list) {
  if (list == nullptr) return;
  hxk_PktListReleaseAllPkts(list);
  delete list;
}

uint32_t hxk_PktListGetCount(const hxk_PktList* list) { return list->count; }
int hxk_PktListIsEmpty(const hxk_PktList* list) { return list->count == 0; }
hxk_Pkt* hxk_PktListGetFirstPkt(hxk_PktList* list) { return list->head; }

hxk_Pkt* hxk_PktListPopFirstPkt(hxk_PktList* list) {
  hxk_Pkt* p = list->head;
  if (p == nullptr) return nullptr;
  list->head = p->next;
  if (list->head == nullptr) list->tail = nullptr;
  list->count--;
  Drop(p);
  return p;
}

void hxk_PktListAppendPkt(hxk_PktList* list, hxk_Pkt* pkt) {
  if (!Take(list, pkt)) return;
  pkt->next = nullptr;
  if (list->tail) list->tail->next = pkt;
  else list->head = pkt;
  list->tail = pkt;
  list->count++;
}

void hxk_PktListPrependPkt(hxk_PktList* list, hxk_Pkt* pkt) {
  if (!Take(list, pkt)) return;
  pkt->next = list->head;
  list->head = pkt;
  if (list->tail == nullptr) list->tail = pkt;
  list->count++;
}

void hxk_PktListAppend(hxk_PktList* dst, hxk_PktList* src) {
  if (dst == src || src->count == 0) return;
  for (hxk_Pkt* p = src->head; p; p = p->next) p->on_list = dst;
  if (dst->tail) dst->tail->next = src->head;
  else dst->head = src->head;
  dst->tail = src->tail;
  dst->count += src->count;
  src->head = src->tail = nullptr;
  src->count = 0;
}

HXK_ReturnStatus hxk_PktListClone(hxk_PktList* dst, hxk_PktList* src, uint32_t flags) {
  (void)flags;
  hxk_PktList tmp;
  hxk_PktListInit(&tmp);
  for (hxk_Pkt* p = src->head; p; p = p->next) {
    hxk_Pkt* c = nullptr;
    if (hxk_PktClone(p, &c) != HXK_OK) {
      hxk_PktListReleaseAllPkts(&tmp);
      return HXK_NO_MEMORY;
    }
    hxk_PktListAppendPkt(&tmp, c);
  }
  hxk_PktListAppend(dst, &tmp);
  return HXK_OK;
}

void hxk_PktListReleaseAllPkts(hxk_PktList* list) {
  while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) hxk_PktRelease(p);
}

uint64_t hxk_PktListSizeInBytes(const hxk_PktList* list) {
  uint64_t n = 0;
  for (hxk_Pkt* p = list->head; p; p = p->next) n += FrameLen(p);
  return n;
}

void hxk_PktListFlagSet(hxk_PktList* list, uint32_t flags) { list->flags |= flags; }
uint32_t hxk_PktListFlagGet(const hxk_PktList* list) { return list->flags; }

void hxk_PktListIterStart(hxk_PktList* list, hxk_PktListIter* iter) {
  *iter = hxk_PktListIter{list, nullptr, list->head};
}
int hxk_PktListIterIsAtEnd(const hxk_PktListIter* iter) { return iter->cur == nullptr; }
hxk_Pkt* hxk_PktListIterGetPkt(const hxk_PktListIter* iter) { return iter->cur; }

void hxk_PktListIterMove(hxk_PktListIter* iter) {
  if (iter->cur == nullptr) return;
  iter->prev = iter->cur;
  iter->cur = iter->cur->next;
}

void hxk_PktListIterRemovePkt(hxk_PktListIter* iter, hxk_Pkt** out) {
  hxk_Pkt* p = iter->cur;
  if (p == nullptr) {
    if (out) *out = nullptr;
    return;
  }
  hxk_PktList* l = iter->list;
  hxk_Pkt* next = p->next;
  if (iter->prev) iter->prev->next = next;
  else l->head = next;
  if (l->tail == p) l->tail = iter->prev;
  l->count--;
  Drop(p);
  iter->cur = next;
  if (out) *out = p;
}

void hxk_PktListIterReplace(hxk_PktListIter* iter, hxk_Pkt* pkt) {
  hxk_Pkt* old = iter->cur;
  if (old == nullptr || old == pkt || !Take(iter->list, pkt)) return;
  hxk_PktList* l = iter->list;
  pkt->next = old->next;
  if (iter->prev) iter->prev->next = pkt;
  else l->head = pkt;
  if (l->tail == old) l->tail = pkt;
  iter->cur = pkt;
  Drop(old);
  hxk_PktRelease(old);
}

void hxk_PktListIterInsertPktBefore(hxk_PktListIter* iter, hxk_Pkt* pkt) {
  if (!Take(iter->list, pkt)) return;
  hxk_PktList* l = iter->list;
  pkt->next = iter->cur;
  if (iter->prev) iter->prev->next = pkt;
  else l->head = pkt;
  if (iter->cur == nullptr) l->tail = pkt;
  iter->prev = pkt;
  l->count++;
}

/* ---- attributes ---- */

}  // extern "C"

namespace {
struct AttrReg {
  std::string name;
  uint32_t version;
  uint32_t size;
};
constexpr hxk_PktAttrHandle kAttrBase = 0x4841540000000000ull;  // "HAT"
std::atomic<hxk_PktAttrHandle> g_next_attr{kAttrBase + 1};     // unique across hosts

// What the packet path needs of a registration, by handle, read without a
// lock.  Handles only grow, so a slot serves one registration for good;
// chunks stay until the process ends.
struct SizeSlot {
  std::atomic<uint32_t> size{0};  // 0: not registered (any more)
  std::atomic<const hxk::Host*> owner{nullptr};
};
constexpr uint64_t kSlotChunk = 1024;
constexpr uint64_t kSlotChunks = 4096;
std::atomic<SizeSlot*> g_slots[kSlotChunks];

// The packet path's look-up: inline, no chunk made.
inline SizeSlot* FindSlot(hxk_PktAttrHandle h) {
  const uint64_t n = h - kAttrBase - 1;  // a handle at or below the base wraps past the chunks
  if (n >= kSlotChunk * kSlotChunks) return nullptr;
  SizeSlot* chunk = g_slots[n / kSlotChunk].load(std::memory_order_acquire);
  return chunk ? &chunk[n % kSlotChunk] : nullptr;
}

SizeSlot* Slot(hxk_PktAttrHandle h, bool make) {
  if (!make) return FindSlot(h);
  if (h <= kAttrBase) return nullptr;
  uint64_t n = h - kAttrBase - 1;
  if (n >= kSlotChunk * kSlotChunks) return nullptr;
  std::atomic<SizeSlot*>& c = g_slots[n / kSlotChunk];
  SizeSlot* chunk = c.load(std::memory_order_acquire);
  if (chunk == nullptr) {
    auto* fresh = new SizeSlot[kSlotChunk];
    if (c.compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel)) {
      chunk = fresh;
    } else {
      delete[] fresh;
    }
  }
  return &chunk[n % kSlotChunk];
}

// Registrations belong to the calling thread's host.
struct AttrRegistry {
  AttrRegistry() = default;
  explicit AttrRegistry(hxk::Host&) {}
  ~AttrRegistry() {
    for (auto& [h, r] : attrs)
      if (SizeSlot* s = Slot(h, false)) s->size.store(0, std::memory_order_release);
  }
  std::mutex mu;
  std::unordered_map<hxk_PktAttrHandle, AttrReg> attrs;
};

AttrRegistry& Registry() {
  if (hxk::Host* h = hxk::Host::Current()) return h->service<AttrRegistry>();
  static AttrRegistry none;
  return none;
}

inline bool AttrSize(hxk_PktAttrHandle h, uint32_t* size) {
  SizeSlot* s = FindSlot(h);
  if (s == nullptr) return false;
  uint32_t n = s->size.load(std::memory_order_acquire);
  if (n == 0 || s->owner.load(std::memory_order_relaxed) != hxk::Host::Current()) return false;
  *size = n;
  return true;
}

Attr* FindAttr(const hxk_Pkt* pkt, hxk_PktAttrHandle h) {
  for (auto& a : const_cast<hxk_Pkt*>(pkt)->attrs)
    if (a.handle == h) return &a;
  return nullptr;
}
}  // namespace

extern "C" {

HXK_ReturnStatus hxk_PktAttrRegister(const char* name, uint32_t version, uint32_t size,
                                     hxk_PktAttrHandle* out) {
  if (name == nullptr || *name == '\0' || out == nullptr || size == 0) return HXK_BAD_PARAM;
  AttrRegistry& reg = Registry();
  std::lock_guard<std::mutex> g(reg.mu);
  for (auto& [h, r] : reg.attrs)
    if (r.name == name) return HXK_EXISTS;
  hxk_PktAttrHandle h = g_next_attr++;
  SizeSlot* slot = Slot(h, true);
  if (slot == nullptr) return HXK_LIMIT_EXCEEDED;
  reg.attrs[h] = AttrReg{name, version, size};
  slot->owner.store(hxk::Host::Current(), std::memory_order_relaxed);
  slot->size.store(size, std::memory_order_release);
  *out = h;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PktAttrDeregister(hxk_PktAttrHandle handle) {
  AttrRegistry& reg = Registry();
  std::lock_guard<std::mutex> g(reg.mu);
  if (!reg.attrs.erase(handle)) return HXK_NOT_FOUND;
  Slot(handle, false)->size.store(0, std::memory_order_release);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PktAttrVersionGet(hxk_PktAttrHandle handle, uint32_t* version) {
  if (version == nullptr) return HXK_BAD_PARAM;
  AttrRegistry& reg = Registry();
  std::lock_guard<std::mutex> g(reg.mu);
  auto it = reg.attrs.find(handle);
  if (it == reg.attrs.end()) return HXK_NOT_FOUND;
  *version = it->second.version;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PktAttrFind(const char* name, hxk_PktAttrHandle* out) {
  if (name == nullptr || out == nullptr) return HXK_BAD_PARAM;
  AttrRegistry& reg = Registry();
  std::lock_guard<std::mutex> g(reg.mu);
  for (auto& [h, r] : reg.attrs)
    if (r.name == name) {
      *out = h;
      return HXK_OK;
    }
  return HXK_NOT_FOUND;
}

HXK_ReturnStatus hxk_PktAttrCreateAndSet(hxk_Pkt* pkt, hxk_PktAttrHandle handle, void** addr) {
  if (!Alive(pkt) || addr == nullptr) return HXK_BAD_PARAM;
  // Its owner was checked when the packet got it; handles are never reused
  // and a registration that ends clears its size.
  if (Attr* a = FindAttr(pkt, handle)) {
    const SizeSlot* s = FindSlot(handle);
    if (s == nullptr || s->size.load(std::memory_order_acquire) == 0) return HXK_NOT_FOUND;
    *addr = a->data;
    return HXK_EXISTS;
  }
  uint32_t size = 0;
  if (!AttrSize(handle, &size)) return HXK_NOT_FOUND;
  // Every mirror copy gets one: with room in its arena and in its list
  // (a recycled record keeps the list's) it takes it without a call.
  uint8_t* data;
  const uint32_t need = (size + 15u) & ~15u;
  if (need <= kAttrArena - pkt->attr_arena_used && pkt->attrs.size() < pkt->attrs.capacity()) [[likely]] {
    data = pkt->attr_arena + pkt->attr_arena_used;
    pkt->attr_arena_used += need;
    pkt->attrs.push_back(Attr{handle, data, size, false});
  } else {
    data = AddAttr(pkt, handle, size)->data;
  }
  std::memset(data, 0, size);
  *addr = data;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PktAttrGetAddr(hxk_Pkt* pkt, hxk_PktAttrHandle handle, void** addr) {
  if (!Alive(pkt) || addr == nullptr) return HXK_BAD_PARAM;
  Attr* a = FindAttr(pkt, handle);
  if (a == nullptr) return HXK_NOT_FOUND;
  *addr = a->data;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PktAttrGet(const hxk_Pkt* pkt, hxk_PktAttrHandle handle, void* out, uint32_t len) {
  if (!Alive(pkt) || out == nullptr) return HXK_BAD_PARAM;
  Attr* a = FindAttr(pkt, handle);
  if (a == nullptr) return HXK_NOT_FOUND;
  std::memcpy(out, a->data, std::min<size_t>(len, a->size));
  return HXK_OK;
}

HXK_ReturnStatus hxk_PktAttrClear(hxk_Pkt* pkt, hxk_PktAttrHandle handle) {
  if (!Alive(pkt)) return HXK_BAD_PARAM;
  auto& v = pkt->attrs;
  auto it = std::find_if(v.begin(), v.end(), [&](const Attr& a) { return a.handle == handle; });
  if (it == v.end()) return HXK_NOT_FOUND;
  if (it->own) {
    delete[] it->data;
  } else if (it->data + ((it->size + 15u) & ~15u) == pkt->attr_arena + pkt->attr_arena_used) {
    pkt->attr_arena_used = static_cast<uint32_t>(it->data - pkt->attr_arena);  // the newest gives its room back
  }
  v.erase(it);
  return HXK_OK;
}

}  // extern "C"
