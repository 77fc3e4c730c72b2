// STT reassembly (see gnl2_sttfrag.h). Segments must come in increasing
// offset order; a frame is joined once the bytes kept add up to its
// length, which, with no overlap and nothing past the frame's end, means
// every byte from offset 0 is there. An entry holds its first segment, the
// payload of the later ones chained behind it as they come.
#include "gnl2_sttfrag.h"

#include <atomic>
#include <cstring>

#include "gnl2_int.h"
#include "hxk/util.h"
#include "ozn_heap.h"

namespace {

constexpr uint32_t kCopyLimit = 158;
constexpr uint32_t kPayloadAt = offsetof(OZN_SttOuterHdrs, stt);
constexpr uint32_t kSttHeaderLen = OZN_STT_HLEN;
// An STT frame holds at least its header and an inner Ethernet header.
constexpr uint32_t kMinSttLen = kSttHeaderLen + OZN_ETH_HLEN;
// The outer IPv4 header and TCP header, neither with options.
constexpr uint32_t kIPPayloadAt = OZN_IPV4_HLEN + OZN_TCP_HLEN;

struct Entry {
  Entry* next;
  Entry* prev;
  uint32_t key[4];
  uint32_t expected;
  uint32_t received;
  int64_t firstMs;
  uint32_t lastOffset;
  uint32_t lastEnd;
  hxk_PktList segs;
};

struct Bucket {
  Entry head;  // circular, oldest first
  hxk_Spinlock lock;
};

// The bucket is the platform's hash of the 16-byte key. A frame's segments
// come one after another, so each thread keeps its last key's bucket and
// hashes only a key it has not just seen.
struct LastKey {
  uint32_t key[4];
  uint32_t bucket;
  bool valid;
};
__thread LastKey tLastKey __attribute__((tls_model("initial-exec")));

uint32_t BucketOf(const uint32_t* key) {
  LastKey& last = tLastKey;
  if (last.valid && std::memcmp(last.key, key, sizeof last.key) == 0) return last.bucket;
  std::memcpy(last.key, key, sizeof last.key);
  last.bucket = static_cast<uint32_t>(hxk_HashBytes(key, sizeof last.key)) & (OZN_STT_FRAG_BUCKETS - 1);
  last.valid = true;
  return last.bucket;
}

void Unlink(Entry* e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
  e->next = e->prev = nullptr;
}
void LinkTail(Entry* head, Entry* e) {
  e->prev = head->prev;
  e->next = head;
  head->prev->next = e;
  head->prev = e;
}

HXK_ReturnStatus MakeLock(const char* name, hxk_LockRank rank, hxk_HeapID heap, hxk_Spinlock* out) {
  return ozn_HeapLockCreate({gnl2ModuleID, heap, OZN_LockGetDomainID()}, name, HXK_SPINLOCK, rank, out);
}

// A private copy of the first min(frame, 158) bytes when they are not
// contiguous and ours.
HXK_ReturnStatus CopyHead(hxk_Pkt** pkt, GNL2_Instance* in, uint32_t len) {
  hxk_Pkt* copy = nullptr;
  if (hxk_PktPartialCopy(*pkt, len, &copy) != HXK_OK) {
    GNL2_TERR(HXK_FAILURE, "[switch:%s] Failed to copy pkt", in ? in->psName : "");
    if (in) ++in->stats.rxPathFail;
    return HXK_FAILURE;
  }
  hxk_PktRelease(*pkt);
  *pkt = copy;
  if (in && GNL2_DETAILED()) ++in->stats.rxCopies;
  return HXK_OK;
}

// The first min(frame, 158) bytes contiguous and ours; `*frameLen` is the
// frame's length.
HXK_ReturnStatus Writable(hxk_Pkt** pkt, GNL2_Instance* in, uint32_t* frameLen) {
  *frameLen = hxk_PktFrameLenGet(*pkt);
  uint32_t len = std::min(*frameLen, kCopyLimit);
  if (hxk_PktFrameMappedLenGet(*pkt) >= len && hxk_PktIsBufDescWritable(*pkt)) return HXK_OK;
  return CopyHead(pkt, in, len);
}

// A segment may wait here for seconds and its bytes are chained into the
// joined frame: it must share none of them with a packet someone else
// holds (else a deep copy), and its first min(frame, 158) bytes must be
// contiguous. A packet that holds all its bytes alone is also writable.
HXK_ReturnStatus KeepPrivate(hxk_Pkt** pkt, GNL2_Instance* in, const char* name, uint32_t frameLen) {
  if (!hxk_PktIsSlowPathCompatible(*pkt)) {
    hxk_Pkt* deep = nullptr;
    if (hxk_PktDup(*pkt, &deep) != HXK_OK || deep == nullptr) {
      GNL2_TERR(HXK_FAILURE, "[switch:%s] Failed to make deep pkt copy", name);
      if (in) ++in->stats.rxPathFail;
      return HXK_FAILURE;
    }
    hxk_PktRelease(*pkt);
    *pkt = deep;
  }
  const uint32_t len = std::min(frameLen, kCopyLimit);
  if (hxk_PktFrameMappedLenGet(*pkt) >= len) return HXK_OK;
  return CopyHead(pkt, in, len);
}

}  // namespace

struct OZN_PktFragsHash {
  hxk_Spinlock cacheLock;
  Entry* cache;
  uint32_t cacheCount;
  std::atomic<uint64_t> outstanding;
  GNL2_Instance* instance;
  hxk_HeapID heap;
  Bucket buckets[OZN_STT_FRAG_BUCKETS];
};

namespace {

const char* Name(OZN_PktFragsHash* t) { return t->instance ? t->instance->psName : ""; }

void Release(OZN_PktFragsHash* t, Entry* e) {
  GNL2_LOG(5, "[switch:%s] Freeing frag with %d pkts.", Name(t), int(hxk_PktListGetCount(&e->segs)));
  hxk_PktListReleaseAllPkts(&e->segs);
  hxk_SpinlockLock(t->cacheLock);
  if (t->cacheCount < OZN_STT_FRAG_CACHE_MAX) {
    e->next = t->cache;
    t->cache = e;
    ++t->cacheCount;
    e = nullptr;
  }
  hxk_SpinlockUnlock(t->cacheLock);
  if (e) __GNL2_Free(t->heap, e);
  t->outstanding.fetch_sub(1);
}

// The first segment, with the payload of every later one chained behind it
// as they came, becomes one whole STT frame whose outer headers say so.
HXK_ReturnStatus Join(OZN_PktFragsHash* t, Entry* e, hxk_PktList* out, uint32_t* vni) {
  GNL2_Instance* in = t->instance;
  auto failed = [&]() {
    if (in) ++in->stats.sttReassemblyDrops;
    Release(t, e);
    return OZN_STT_JOIN_FAILED;
  };
  hxk_Pkt* work = hxk_PktListPopFirstPkt(&e->segs);
  uint32_t workLen = 0;
  if (work == nullptr || Writable(&work, in, &workLen) != HXK_OK) {
    if (work) hxk_PktRelease(work);
    return failed();
  }
  auto drop = [&]() {
    hxk_PktRelease(work);
    return failed();
  };
  const uint32_t frameLen = workLen;
  uint8_t stt[kSttHeaderLen];
  if (hxk_PktCopyBytesOut(stt, kSttHeaderLen, kPayloadAt, work) != HXK_OK) {
    GNL2_TERR(HXK_FAILURE, "[switch:%s] Failed to copy STT header out of pkt", Name(t));
    return drop();
  }
  *vni = GNL2_SttContextOf(OZN_HdrAt<OZN_SttHdr>(stt))->vni.Get();
  uint8_t* h = hxk_PktFrameMappedPointerGet(work);
  auto* o = OZN_HdrAt<OZN_SttOuterHdrs>(h);
  o->ip.totalLen.Set(static_cast<uint16_t>(frameLen - OZN_ETH_HLEN));
  o->ip.checksum.Set(0);
  o->ip.checksum.Set(static_cast<uint16_t>(
      ~hxk_NetCsumFold(hxk_NetCsumDataPartial(h + offsetof(OZN_SttOuterHdrs, ip), OZN_IPV4_HLEN, 0))));
  o->tcp.seq.Set((frameLen - kPayloadAt) << 16);
  // The index described the first segment alone.
  hxk_PktHeaderInvalidateIndex(work, 0);
  hxk_PktListAppendPkt(out, work);
  Release(t, e);
  return HXK_OK;
}

}  // namespace

uint32_t OZN_PktFragsHashAllocSize() {
  return static_cast<uint32_t>(sizeof(OZN_PktFragsHash) + OZN_STT_FRAG_MAX_OUTSTANDING * sizeof(Entry) +
                               (OZN_STT_FRAG_BUCKETS + 1) * hxk_SpinlockAllocSize(HXK_SPINLOCK));
}

HXK_ReturnStatus OZN_PktFragsHashInit(OZN_PktFragsHash** table, hxk_HeapID heap, GNL2_Instance* instance) {
  auto* t = static_cast<OZN_PktFragsHash*>(__GNL2_Alloc(heap, sizeof(OZN_PktFragsHash), __builtin_return_address(0)));
  if (t == nullptr) return HXK_NO_MEMORY;
  t->heap = heap;
  t->instance = instance;
  HXK_ReturnStatus st = MakeLock("ozn_pktfrags_frag_cache", 14, heap, &t->cacheLock);
  if (st != HXK_OK) {
    GNL2_ERR(st, "Failed to create lock for pktFrags");
    __GNL2_Free(heap, t);
    return st;
  }
  for (uint32_t i = 0; i < OZN_STT_FRAG_BUCKETS; ++i) {
    Bucket& b = t->buckets[i];
    b.head.next = b.head.prev = &b.head;
    if ((st = MakeLock("ozn_pktfrags_frag_ht", 13, heap, &b.lock)) != HXK_OK) {
      GNL2_ERR(st, "Failed to create lock for pktFrags hash");
      OZN_PktFragsHashDestroy(t);
      return st;
    }
  }
  *table = t;
  return HXK_OK;
}

void OZN_PktFragsHashDestroy(OZN_PktFragsHash* t) {
  if (t == nullptr) return;
  for (Bucket& b : t->buckets) {
    if (b.lock == nullptr) continue;
    while (b.head.next != &b.head) {
      Entry* e = b.head.next;
      Unlink(e);
      hxk_PktListReleaseAllPkts(&e->segs);
      __GNL2_Free(t->heap, e);
    }
    hxk_SpinlockDestroy(b.lock);
  }
  while (Entry* e = t->cache) {
    t->cache = e->next;
    __GNL2_Free(t->heap, e);
  }
  if (t->cacheLock) hxk_SpinlockDestroy(t->cacheLock);
  __GNL2_Free(t->heap, t);
}

uint64_t OZN_PktFragsOutstanding(const OZN_PktFragsHash* t) { return t ? t->outstanding.load() : 0; }

HXK_ReturnStatus OZN_ReassemblePktSTT(OZN_PktFragsHash* t, hxk_Pkt** pkt, hxk_PktList* out, uint32_t* vni) {
  GNL2_Instance* in = t->instance;
  auto refuse = [&](HXK_ReturnStatus st) {
    hxk_PktRelease(*pkt);
    *pkt = nullptr;
    return st;
  };
  const uint32_t frameLen = hxk_PktFrameLenGet(*pkt);
  if (KeepPrivate(pkt, in, Name(t), frameLen) != HXK_OK) return refuse(HXK_FAILURE);
  const uint8_t* h = hxk_PktFrameMappedPointerGet(*pkt);
  // Whatever recognition said, nothing is read past what is checked here:
  // the fixed headers without options, an IPv4 length within the frame and
  // a segment that lies inside the frame it names.
  const auto* o = OZN_HdrAt<OZN_SttOuterHdrs>(h);
  if (frameLen < kPayloadAt || o->ip.verIhl != OZN_IPV4_VERSION_IHL5 || o->tcp.HeaderLen() != OZN_TCP_HLEN) {
    GNL2_TERR(HXK_BAD_PARAM, "[switch:%s] Dropping malformed STT segment, length: %u", Name(t), frameLen);
    if (in) ++in->stats.sttReassemblyDrops;
    return refuse(HXK_FAILURE);
  }
  const uint32_t total = o->ip.totalLen.Get();
  const uint32_t seq = o->tcp.seq.Get();
  const uint32_t expected = seq >> 16, offset = seq & 0xffffu;
  const uint32_t payload = total >= kIPPayloadAt ? total - kIPPayloadAt : 0;
  if (total < kIPPayloadAt || OZN_ETH_HLEN + total > frameLen || payload == 0 || expected < kMinSttLen ||
      offset + payload > expected) {
    GNL2_TERR(HXK_BAD_PARAM, "[switch:%s] Dropping oversized or malformed pkt. offset: %d, length: %d", Name(t),
              int(offset), int(payload));
    if (in) ++in->stats.sttReassemblyDrops;
    return refuse(HXK_FAILURE);
  }
  // Bytes past the IPv4 packet (an Ethernet trailer) are no part of it.
  if (OZN_ETH_HLEN + total < frameLen && hxk_PktTrim(*pkt, OZN_ETH_HLEN + total) != HXK_OK)
    return refuse(HXK_FAILURE);
  // The frame's identifier and both addresses, as they travel.
  uint32_t key[4];
  key[0] = o->tcp.ack.Raw();
  key[1] = o->ip.src.Raw();
  key[2] = o->ip.dst.Raw();
  key[3] = 0;
  Bucket& b = t->buckets[BucketOf(key)];
  hxk_SpinlockLock(b.lock);
  Entry* e = nullptr;
  for (Entry* x = b.head.next; x != &b.head; x = x->next) {
    if (std::memcmp(x->key, key, sizeof key) == 0) {
      e = x;
      break;
    }
  }
  if (e != nullptr) {
    GNL2_LOG(5, "[switch:%s] Found frag %p, key 0x%x%x", Name(t), static_cast<void*>(e), key[0], key[1]);
    // The entry's length counts, not the one this segment claims.
    if (offset + payload > e->expected) {
      hxk_SpinlockUnlock(b.lock);
      GNL2_TERR(HXK_BAD_PARAM, "[switch:%s] Dropping oversized or malformed pkt. offset: %d, length: %d", Name(t),
                int(offset), int(payload));
      if (in) ++in->stats.sttReassemblyDrops;
      return refuse(HXK_FAILURE);
    }
    if (offset == e->lastOffset || offset < e->lastEnd) {
      hxk_SpinlockUnlock(b.lock);
      if (offset == e->lastOffset)
        GNL2_TERR(HXK_FAILURE, "[switch:%s] Dropping duplicate pkt. offset: %d, length: %d", Name(t), int(offset),
                  int(payload));
      else
        GNL2_TERR(HXK_FAILURE, "[switch:%s] Dropping overlapping pkt. offset: %d, length: %d", Name(t), int(offset),
                  int(payload));
      if (in && GNL2_DETAILED()) ++in->stats.sttReassemblyDrops;
      return refuse(HXK_FAILURE);
    }
  } else {
    hxk_SpinlockLock(t->cacheLock);
    if (t->outstanding.load() >= OZN_STT_FRAG_MAX_OUTSTANDING) {
      hxk_SpinlockUnlock(t->cacheLock);
      hxk_SpinlockUnlock(b.lock);
      GNL2_TERR(HXK_LIMIT_EXCEEDED, "[switch:%s] Reached limit for max outstanding STT fragments: %d", Name(t),
                int(OZN_STT_FRAG_MAX_OUTSTANDING));
      GNL2_TERR(HXK_FAILURE, "[switch:%s] Failed to create frag", Name(t));
      if (in) {
        ++in->stats.sttOutstandingLimit;
        ++in->stats.rxPathFail;
      }
      return refuse(HXK_FAILURE);
    }
    if ((e = t->cache) != nullptr) {
      t->cache = e->next;
      --t->cacheCount;
      GNL2_LOG(5, "[switch:%s] Reusing frag %p from cache, key 0x%x%x", Name(t), static_cast<void*>(e), key[0],
               key[1]);
    }
    t->outstanding.fetch_add(1);
    hxk_SpinlockUnlock(t->cacheLock);
    if (e == nullptr) {
      e = static_cast<Entry*>(__GNL2_Alloc(t->heap, sizeof(Entry), __builtin_return_address(0)));
      if (e == nullptr) {
        t->outstanding.fetch_sub(1);
        hxk_SpinlockUnlock(b.lock);
        GNL2_TERR(HXK_NO_MEMORY, "[switch:%s] Failed to allocate pkt frag %lu", Name(t),
                  static_cast<unsigned long>(sizeof(Entry)));
        GNL2_TERR(HXK_FAILURE, "[switch:%s] Failed to create frag", Name(t));
        if (in) ++in->stats.rxPathFail;
        return refuse(HXK_FAILURE);
      }
      GNL2_LOG(5, "[switch:%s] Allocated new frag %p, key 0x%x%x", Name(t), static_cast<void*>(e), key[0], key[1]);
    }
    std::memset(e, 0, sizeof *e);
    hxk_PktListInit(&e->segs);
    std::memcpy(e->key, key, sizeof key);
    e->expected = expected;
    e->firstMs = GNL2_NowMs();
    LinkTail(&b.head, e);
  }
  // The first segment is kept; a later one's payload is chained behind it
  // at once, so joining walks no list, and the segment itself goes.
  hxk_Pkt* seg = *pkt;
  *pkt = nullptr;
  if (hxk_Pkt* first = hxk_PktListGetFirstPkt(&e->segs)) {
    const HXK_ReturnStatus st = hxk_PktAppend(first, seg, kPayloadAt, payload);
    if (st != HXK_OK) {
      Unlink(e);
      hxk_SpinlockUnlock(b.lock);
      hxk_PktRelease(seg);
      GNL2_TERR(st, "[switch:%s] Failed to append segment to pkt", Name(t));
      if (in) ++in->stats.sttReassemblyDrops;
      Release(t, e);
      return OZN_STT_JOIN_FAILED;
    }
  } else {
    hxk_PktListAppendPkt(&e->segs, seg);
    seg = nullptr;
  }
  e->received += payload;
  e->lastOffset = offset;
  e->lastEnd = offset + payload;
  const bool whole = e->received >= e->expected;
  if (whole) Unlink(e);
  hxk_SpinlockUnlock(b.lock);
  if (seg) hxk_PktRelease(seg);
  if (!whole) return OZN_STT_SEGMENT_KEPT;
  return Join(t, e, out, vni);
}

void OZN_PktFragRemoveExpired(OZN_PktFragsHash* t) {
  if (t == nullptr) return;
  const int64_t now = GNL2_NowMs();
  Entry gone;
  gone.next = gone.prev = &gone;
  for (Bucket& b : t->buckets) {
    hxk_SpinlockLock(b.lock);
    while (b.head.next != &b.head && now >= b.head.next->firstMs + OZN_STT_FRAG_EXPIRY_MS) {
      Entry* e = b.head.next;
      Unlink(e);
      LinkTail(&gone, e);
    }
    hxk_SpinlockUnlock(b.lock);
  }
  while (gone.next != &gone) {
    Entry* e = gone.next;
    Unlink(e);
    uint32_t src = e->key[1], dst = e->key[2];
    GNL2_LOG(5, "[switch:%s] Expire fragment from %#x to %#x, seq %#x; curTime: %ld, recvTime: %ld", Name(t),
             unsigned(src), unsigned(dst), unsigned(e->key[0]), long(now), long(e->firstMs));
    Release(t, e);
  }
}
