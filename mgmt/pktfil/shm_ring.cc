// The rings' descriptors, the page cache and posting and collecting
// fragment lists. The kernel is the other side of every ring: a
// descriptor's fields are written before its own bit hands it over and read
// after the own bit says it is ours.
#include <cstdio>
#include <cstring>

#include "hxkuser/hxku.h"
#include "shm_ring.h"

namespace pktfil {
namespace {

template <class T>
T* At(uint8_t* base, uint32_t offset) {
  return reinterpret_cast<T*>(base + offset);
}

}  // namespace

uint32_t LoadDesc(const KerlanShmRing* r, uint8_t* ring, uint32_t i) {
  if (!r->format8) return __atomic_load_n(At<uint32_t>(ring, 4 * i), __ATOMIC_ACQUIRE);
  const uint32_t w = __atomic_load_n(At<uint32_t>(ring, 8 * i + 4), __ATOMIC_ACQUIRE);
  uint32_t d = *At<uint16_t>(ring, 8 * i) | (w & kDescLenMask) << kDescLenShift;
  if (w & kDesc8Own) d |= kDescOwn;
  if (w & kDesc8Eop) d |= kDescEop;
  if (w & kDesc8Trash) d |= kDescTrash;
  return d;
}

namespace {

uint32_t OwnBit(const KerlanShmRing* r) { return r->format8 ? kDesc8Own : kDescOwn; }
uint32_t* OwnWord(const KerlanShmRing* r, uint8_t* ring, uint32_t i) {
  return r->format8 ? At<uint32_t>(ring, 8 * i + 4) : At<uint32_t>(ring, 4 * i);
}
bool Owned(const KerlanShmRing* r, uint8_t* ring, uint32_t i) {
  return (__atomic_load_n(OwnWord(r, ring, i), __ATOMIC_ACQUIRE) & OwnBit(r)) != 0;
}

// Page, length and end of packet, own clear.
void Write(const KerlanShmRing* r, uint8_t* ring, uint32_t i, const KerlanShmFrag& f, bool eop) {
  const uint32_t len = f.length & kDescLenMask;
  if (r->format8) {
    *At<uint16_t>(ring, 8 * i) = f.page;
    *At<uint16_t>(ring, 8 * i + 2) = 0;
    __atomic_store_n(At<uint32_t>(ring, 8 * i + 4), len | (eop ? kDesc8Eop : 0), __ATOMIC_RELEASE);
  } else {
    __atomic_store_n(At<uint32_t>(ring, 4 * i), f.page | len << kDescLenShift | (eop ? kDescEop : 0),
                     __ATOMIC_RELEASE);
  }
}

}  // namespace

void RefillPages(KerlanShmRing* r) {
  if (r->format8) {
    PageReservation q{};
    q.count = KERLAN_SHM_REFILL;
    if (hxku_ioctl(r->fd, r->bridge ? kBridgeReservePages : kShmReservePages, &q) != 0) return;
    for (int i = 0; i < q.count && i < KERLAN_SHM_REFILL; ++i) kerlan_shm_freepage(r, q.pages[i]);
    return;
  }
  for (int i = 0; i < KERLAN_SHM_REFILL; ++i) {
    const int page = hxku_ioctl(r->fd, kShmTakePage, reinterpret_cast<void*>(1));
    if (page > 0) kerlan_shm_freepage(r, uint16_t(page));
  }
}

namespace {

// The pages of a packet that cannot be handed on go back; the rest of it
// follows and is dropped too.
void DropPacket(KerlanShmRing* r, KerlanShmFragList* list) {
  kerlan_shm_freepkt(r, list);
  list->count = 0;
  r->dropping = 1;
}

bool InArea(const KerlanShmRing* r, uint16_t page) { return page < r->dataPages; }

}  // namespace

void BindRing(KerlanShmRing* r, uint8_t* ctl, uint8_t* data, uint32_t dataPages, bool format8) {
  r->ctlBase = ctl;
  r->dataBase = data;
  r->dataPages = dataPages;
  r->format8 = format8;
  if (format8) {
    r->rxRing = ctl + *At<uint16_t>(ctl, kCtlRxOffset);
    r->txRing = ctl + *At<uint16_t>(ctl, kCtlTxOffset);
    r->rxSize = *At<uint16_t>(ctl, kCtlRxSize);
    // The size is kept as the low half of the word there.
    r->txSize = uint16_t(*At<uint32_t>(ctl, kCtlTxSize));
    r->rxUserIdx = At<uint16_t>(ctl, kCtlRxUserIdx);
    r->txUserIdx = At<uint16_t>(ctl, kCtlTxUserIdx);
    r->rxKernelIdx = At<uint16_t>(ctl, kCtlRxKernelIdx);
    r->txKernelIdx = At<uint16_t>(ctl, kCtlTxKernelIdx);
    r->rxUserCnt = At<uint64_t>(ctl, kCtlRxUserCnt);
    r->txUserCnt = At<uint64_t>(ctl, kCtlTxUserCnt);
    r->rxKernelCnt = At<uint64_t>(ctl, kCtlRxKernelCnt);
    r->txKernelCnt = At<uint64_t>(ctl, kCtlTxKernelCnt);
    r->errorWord = At<uint64_t>(ctl, kCtlError);
    return;
  }
  r->rxRing = ctl;
  r->txRing = ctl + kCtl4TxRing;
  r->rxSize = r->txSize = KERLAN_SHM_RING4_ENTRIES;
  uint16_t* idx = At<uint16_t>(ctl, kCtl4Indices);
  r->rxUserIdx = idx;
  r->txUserIdx = idx + 1;
  r->rxKernelIdx = idx + 2;
  r->txKernelIdx = idx + 3;
  uint64_t* cnt = At<uint64_t>(ctl, kCtl4Counters);
  r->rxUserCnt = cnt;
  r->txUserCnt = cnt + 1;
  r->rxKernelCnt = cnt + 2;
  r->txKernelCnt = cnt + 3;
  r->errorWord = At<uint64_t>(ctl, kCtl4Error);
}

}  // namespace pktfil

using namespace pktfil;

extern "C" {

uint8_t* kerlan_shm_idx2ptr(const KerlanShmRing* ring, uint32_t index) {
  return ring->dataBase + size_t(index % 65536) * KERLAN_SHM_PAGE_SIZE;
}

void kerlan_shm_freepage(KerlanShmRing* ring, uint16_t index) {
  if (index == 0) return;
  // Neither kept nor handed back: the kernel never gave out such a page.
  if (!InArea(ring, index)) {
    ring->outsidePages++;
    return;
  }
  if (ring->cacheCount >= KERLAN_SHM_CACHE_MAX) {
    unsigned long page = index;
    hxku_ioctl(ring->fd, ring->bridge ? kBridgeReturnPage : kShmReturnPage, reinterpret_cast<void*>(page));
    return;
  }
  ring->cache[ring->cacheCount++] = index;
}

uint16_t kerlan_shm_allocpage(KerlanShmRing* ring) {
  if (ring->cacheCount == 0) RefillPages(ring);
  return ring->cacheCount == 0 ? 0 : ring->cache[--ring->cacheCount];
}

void kerlan_shm_freepkt(KerlanShmRing* ring, const KerlanShmFragList* list) {
  for (uint16_t i = 0; i < list->count && i < KERLAN_SHM_MAX_FRAGS; ++i) kerlan_shm_freepage(ring, list->frags[i].page);
}

int kerlan_shm_sendpkt(KerlanShmRing* ring, const KerlanShmFragList* list) {
  const uint16_t n = list->count < KERLAN_SHM_MAX_FRAGS ? list->count : KERLAN_SHM_MAX_FRAGS;
  for (uint16_t i = 0; i < n; ++i) {
    if (Owned(ring, ring->txRing, (*ring->txUserIdx + i) % ring->txSize)) {
      kerlan_shm_freepkt(ring, list);
      return 1;
    }
  }
  for (uint16_t i = 0; i < n; ++i) {
    const uint32_t at = *ring->txUserIdx;
    if (Owned(ring, ring->txRing, at)) {
      std::fprintf(stderr, "WARN: could not send, no tx ring entries\n");
      for (uint16_t j = i; j < n; ++j) kerlan_shm_freepage(ring, list->frags[j].page);
      return -1;
    }
    Write(ring, ring->txRing, at, list->frags[i], i + 1 == n);
    ++*ring->txUserCnt;
    __atomic_store_n(ring->txUserIdx, uint16_t((at + 1) % ring->txSize), __ATOMIC_RELEASE);
    __atomic_fetch_or(OwnWord(ring, ring->txRing, at), OwnBit(ring), __ATOMIC_RELEASE);
  }
  if (ring->format8) __atomic_fetch_add(reinterpret_cast<uint32_t*>(ring->ctlBase + kCtlTxPosts), 1, __ATOMIC_RELEASE);
  return 0;
}

int kerlan_shm_recvpkt(KerlanShmRing* ring, KerlanShmFragList* list) {
  for (;;) {
    const uint32_t at = *ring->rxUserIdx;
    if (!Owned(ring, ring->rxRing, at) || Owned(ring, ring->txRing, *ring->txUserIdx)) return -11;
    __atomic_store_n(ring->rxUserIdx, uint16_t((at + 1) % ring->rxSize), __ATOMIC_RELEASE);
    ++*ring->rxUserCnt;
    uint32_t d = LoadDesc(ring, ring->rxRing, at);
    __atomic_fetch_and(OwnWord(ring, ring->rxRing, at), ~OwnBit(ring), __ATOMIC_RELEASE);
    if (!(d & kDescOwn)) {
      std::fprintf(stderr, "WARN: recvfrag failed, no new frags\n");
      d = 0;
    }
    const KerlanShmFrag frag{uint16_t(d & kDescPageMask), uint16_t(d >> kDescLenShift & kDescLenMask)};
    if (d & kDescTrash) {
      kerlan_shm_freepage(ring, frag.page);
      continue;
    }
    if (!ring->dropping && !InArea(ring, frag.page)) DropPacket(ring, list);
    else if (!ring->dropping && list->count >= KERLAN_SHM_MAX_FRAGS) {
      DropPacket(ring, list);
      ring->overlongDropped++;
    }
    if (ring->dropping) {
      kerlan_shm_freepage(ring, frag.page);  // counts a page outside the area
      if (d & kDescEop) ring->dropping = 0;
      continue;
    }
    list->frags[list->count++] = frag;
    if (d & kDescEop) return 0;
  }
}

void kerlan_shm_set_rx_threshold(KerlanShmRing* ring, uint32_t threshold, uint32_t on) {
  if (!ring->format8) return;
  __atomic_store_n(reinterpret_cast<uint32_t*>(ring->ctlBase + kCtlRxThresholdOn), on, __ATOMIC_RELEASE);
  __atomic_store_n(reinterpret_cast<uint32_t*>(ring->ctlBase + kCtlRxThreshold), threshold, __ATOMIC_RELEASE);
}

int kerlan_shm_isbad(const KerlanShmRing* ring) {
  return __atomic_load_n(ring->errorWord, __ATOMIC_ACQUIRE) != 0 ? 1 : 0;
}

}  // extern "C"
