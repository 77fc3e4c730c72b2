// Packets as filters see them: a heap packet is one block (a message buffer
// holding a packet message); a shared-memory packet is a list of the ring's
// pages whose bytes are the Ethernet header, the packet header, metadata
// and frame. Both find their header through the tag they start with.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "channel.h"

namespace pktfil {
namespace {

constexpr uint32_t kPage = KERLAN_SHM_PAGE_SIZE;
constexpr uint32_t kEthLen = sizeof(Pktfil_ShmEthHdr);
constexpr uint32_t kMaxFrags = KERLAN_SHM_MAX_FRAGS;
static_assert(kEthLen + kPacketHdrLen == PKTFIL_SHM_OVERHEAD);

uint32_t Kind(const Pktfil_Pkt* p) {
  uint32_t k;
  std::memcpy(&k, p, sizeof k);
  return k;
}
PktfilMsg* AsHeap(Pktfil_Pkt* p) { return reinterpret_cast<PktfilMsg*>(p); }
PktfilShmPkt* AsShm(Pktfil_Pkt* p) { return reinterpret_cast<PktfilShmPkt*>(p); }
const PktfilShmPkt* AsShm(const Pktfil_Pkt* p) { return reinterpret_cast<const PktfilShmPkt*>(p); }
bool IsHeap(const Pktfil_Pkt* p) { return Kind(p) == PKTFIL_MSG_KIND; }
bool IsShm(const Pktfil_Pkt* p) { return Kind(p) == PKTFIL_SHM_PKT_KIND; }

uint8_t* PageOf(const PktfilShmPkt* s, uint32_t frag) { return kerlan_shm_idx2ptr(s->ring, s->frags.frags[frag].page); }

void SetHeaderPointer(PktfilShmPkt* s) {
  s->hdr = s->frags.count > 0 && s->frags.frags[0].length >= PKTFIL_SHM_OVERHEAD
               ? reinterpret_cast<PktfilPktHdr*>(PageOf(s, 0) + kEthLen)
               : nullptr;
}

uint64_t FragBytes(const PktfilShmPkt* s) {
  uint64_t n = 0;
  for (uint32_t i = 0; i < s->frags.count && i < kMaxFrags; ++i) n += s->frags.frags[i].length;
  return n;
}

// The new pages of a growth; false (the packet as it was) when a page cannot
// be had or the list is full.
bool GrowShm(PktfilShmPkt* s, KerlanShmRing* ring, uint64_t more) {
  KerlanShmFragList& l = s->frags;
  const uint16_t oldCount = l.count;
  const uint16_t oldLast = oldCount > 0 ? l.frags[oldCount - 1].length : 0;
  if (oldCount > 0) {
    const uint32_t take = uint32_t(std::min<uint64_t>(more, kPage - oldLast));
    l.frags[oldCount - 1].length = uint16_t(oldLast + take);
    more -= take;
  }
  while (more > 0) {
    const uint16_t page = l.count < kMaxFrags ? kerlan_shm_allocpage(ring) : 0;
    if (page == 0) {
      for (uint16_t i = oldCount; i < l.count; ++i) kerlan_shm_freepage(ring, l.frags[i].page);
      l.count = oldCount;
      if (oldCount > 0) l.frags[oldCount - 1].length = oldLast;
      return false;
    }
    const uint32_t take = uint32_t(std::min<uint64_t>(more, kPage));
    l.frags[l.count++] = {page, uint16_t(take)};
    more -= take;
  }
  return true;
}

void ShrinkShm(PktfilShmPkt* s, uint64_t less) {
  KerlanShmFragList& l = s->frags;
  while (less > 0 && l.count > 0) {
    KerlanShmFrag& last = l.frags[l.count - 1];
    const uint32_t take = uint32_t(std::min<uint64_t>(less, last.length));
    last.length = uint16_t(last.length - take);
    less -= take;
    if (last.length == 0) {
      kerlan_shm_freepage(s->ring, last.page);
      --l.count;
    }
  }
}

// The packet holds a message of `total` bytes from now on.
bool Resize(Pktfil_Pkt** pp, uint64_t total, PktfilDevice* d) {
  if (total > UINT32_MAX) return false;
  if (IsHeap(*pp)) {
    void* grown = std::realloc(*pp, sizeof(PktfilMsg) + total);
    if (grown == nullptr) return false;
    *pp = static_cast<Pktfil_Pkt*>(grown);
    PktHeader(*pp)->length = uint32_t(total);
    return true;
  }
  PktfilShmPkt* s = AsShm(*pp);
  const uint64_t want = total + kEthLen, have = FragBytes(s);
  if (want > have && !GrowShm(s, &d->ring, want - have)) return false;
  if (want < have) ShrinkShm(s, have - want);
  s->ring = &d->ring;
  SetHeaderPointer(s);
  if (s->hdr != nullptr) s->hdr->length = uint32_t(total);
  return true;
}

Pktfil_Pkt* AllocHeap(uint32_t frameLen) {
  const uint64_t total = uint64_t(kPacketHdrLen) + frameLen;
  if (total > UINT32_MAX) return nullptr;
  auto* m = static_cast<PktfilMsg*>(std::calloc(1, sizeof(PktfilMsg) + total));
  if (m == nullptr) return nullptr;
  m->kind = PKTFIL_MSG_KIND;
  return reinterpret_cast<Pktfil_Pkt*>(m);
}

Pktfil_Pkt* AllocShm(uint32_t frameLen, PktfilDevice* d) {
  const uint64_t bytes = uint64_t(frameLen) + PKTFIL_SHM_OVERHEAD;
  if ((bytes + kPage - 1) / kPage > kMaxFrags) return nullptr;
  PktfilShmPkt* s = NewShmPkt(&d->ring);
  if (s == nullptr) return nullptr;
  if (!GrowShm(s, &d->ring, bytes)) {
    std::free(s);
    return nullptr;
  }
  uint8_t* page0 = PageOf(s, 0);
  std::memset(page0, 0, PKTFIL_SHM_OVERHEAD);
  std::memcpy(page0, &Pktfil_ShmEthHdrTemplate, kEthLen);
  SetHeaderPointer(s);
  return reinterpret_cast<Pktfil_Pkt*>(s);
}

void MoveFrame(uint8_t* base, uint32_t from, uint32_t to, uint32_t length) {
  std::memmove(base + to, base + from, length);
}

Pktfil_Status SetHeapMetadataLen(Pktfil_Pkt** pp, uint32_t m, PktfilDevice* d) {
  PktfilPktHdr* h = PktHeader(*pp);
  const uint32_t m0 = h->metadataLen, frame = h->frameLen;
  if (m > m0) {
    if (!Resize(pp, uint64_t(kPacketHdrLen) + m + frame, d)) return PKTFIL_ERROR;
    MoveFrame(AsHeap(*pp)->bytes, kPacketHdrLen + m0, kPacketHdrLen + m, frame);
  } else if (m < m0) {
    MoveFrame(AsHeap(*pp)->bytes, kPacketHdrLen + m0, kPacketHdrLen + m, frame);
    Resize(pp, uint64_t(kPacketHdrLen) + m + frame, d);  // a failed shrink keeps the larger block
  }
  PktHeader(*pp)->metadataLen = m;
  return PKTFIL_OK;
}

Pktfil_Status SetShmMetadataLen(PktfilShmPkt* s, uint32_t m, PktfilDevice* d) {
  const uint32_t m0 = s->hdr->metadataLen;
  const uint32_t e = PKTFIL_SHM_OVERHEAD + m0;
  KerlanShmFragList& l = s->frags;
  const uint32_t l0 = l.frags[0].length;
  uint8_t* page0 = PageOf(s, 0);
  if (m > m0 && l0 + (m - m0) <= kPage) {
    MoveFrame(page0, e, e + (m - m0), l0 - e);
    l.frags[0].length = uint16_t(l0 + (m - m0));
  } else if (m > m0) {
    const uint16_t page = l.count < kMaxFrags ? kerlan_shm_allocpage(&d->ring) : 0;
    if (page == 0) return PKTFIL_ERROR;
    std::memmove(&l.frags[2], &l.frags[1], sizeof(KerlanShmFrag) * (l.count - 1));
    ++l.count;
    l.frags[1] = {page, uint16_t(l0 - e)};
    std::memcpy(kerlan_shm_idx2ptr(s->ring, page), page0 + e, l0 - e);
    l.frags[0].length = uint16_t(PKTFIL_SHM_OVERHEAD + m);
  } else if (m < m0) {
    MoveFrame(page0, e, e - (m0 - m), l0 - e);
    l.frags[0].length = uint16_t(l0 - (m0 - m));
  }
  s->hdr->metadataLen = m;
  return PKTFIL_OK;
}

// Where frame fragment k of a shared-memory packet lies.
bool ShmFrag(const PktfilShmPkt* s, uint32_t k, uint8_t** addr, uint32_t* len) {
  const uint32_t d = PKTFIL_SHM_OVERHEAD + s->hdr->metadataLen;
  const uint32_t l0 = s->frags.frags[0].length;
  const uint32_t entry = l0 == d ? k + 1 : k;
  if (entry >= s->frags.count) return false;
  if (entry == 0) {
    *addr = PageOf(s, 0) + d;
    *len = l0 - d;
  } else {
    *addr = PageOf(s, entry);
    *len = s->frags.frags[entry].length;
  }
  return true;
}

uint8_t* HeapFrame(Pktfil_Pkt* p) {
  return AsHeap(p)->bytes + kPacketHdrLen + PktHeader(p)->metadataLen;
}

}  // namespace

PktfilPktHdr* PktHeader(const Pktfil_Pkt* p) {
  if (p == nullptr) return nullptr;
  if (IsHeap(p)) return reinterpret_cast<PktfilPktHdr*>(const_cast<PktfilMsg*>(reinterpret_cast<const PktfilMsg*>(p))->bytes);
  if (IsShm(p)) return AsShm(p)->hdr;
  return nullptr;
}

PktfilShmPkt* NewShmPkt(KerlanShmRing* ring) {
  auto* s = static_cast<PktfilShmPkt*>(std::calloc(1, sizeof(PktfilShmPkt)));
  if (s == nullptr) return nullptr;
  s->kind = PKTFIL_SHM_PKT_KIND;
  s->ring = ring;
  return s;
}

bool PktConsistent(const Pktfil_Pkt* p) {
  const PktfilPktHdr* h = PktHeader(p);
  if (h == nullptr) return false;
  // A heap packet's block is its message: the length says whether a whole
  // header is there to be read.
  if (IsHeap(p) && h->length < kPacketHdrLen) return false;
  if (h->metadataLen > PKTFIL_PKT_METADATA_MAX) return false;
  const uint64_t need = uint64_t(kPacketHdrLen) + h->metadataLen + h->frameLen;
  if (IsHeap(p)) return need <= h->length;
  const PktfilShmPkt* s = AsShm(p);
  if (s->frags.count == 0 || s->frags.count > kMaxFrags) return false;
  if (s->frags.frags[0].length < PKTFIL_SHM_OVERHEAD + h->metadataLen) return false;
  for (uint32_t i = 0; i < s->frags.count; ++i)
    if (s->frags.frags[i].length > kPage || s->frags.frags[i].page == 0) return false;
  return need + kEthLen <= FragBytes(s);
}

}  // namespace pktfil

using namespace pktfil;

extern "C" {

const Pktfil_ShmEthHdr Pktfil_ShmEthHdrTemplate = {
    {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {0x00, 0x12, 0x34, 0x56, 0x78, 0x90}, 0xDFDF};

Pktfil_Pkt* Pktfil_AllocPkt(uint32_t frameLen, PktfilDevice* device) {
  if (!Initialized() || device == nullptr) return nullptr;
  Pktfil_Pkt* p = device->shmFd < 0 ? AllocHeap(frameLen) : AllocShm(frameLen, device);
  if (p == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  PktfilPktHdr* h = PktHeader(p);
  h->length = kPacketHdrLen + frameLen;
  h->frameLen = frameLen;
  h->mark0 = 0xFFFF;
  h->mark1 = 0;
  h->mark2 = 0xFFFF;
  return p;
}

void Pktfil_FreePkt(Pktfil_Pkt* pkt) {
  if (pkt == nullptr) return;
  if (IsShm(pkt)) kerlan_shm_freepkt(AsShm(pkt)->ring, &AsShm(pkt)->frags);
  std::free(pkt);
}

Pktfil_Status Pktfil_SendPkt(PktfilFilter* filter, Pktfil_Pkt* pkt, uint8_t code, PktfilDevice* device) {
  if (!Initialized() || device == nullptr || pkt == nullptr || filter == nullptr) return PKTFIL_BAD_PARAM;
  PktfilPktHdr* h = PktHeader(pkt);
  if (h == nullptr) return PKTFIL_ERROR;
  h->type = PKTFIL_G2K_INJECT_PACKET;
  h->filterId = filter->id;
  h->code = code;
  h->length = kPacketHdrLen + h->metadataLen + h->frameLen;
  if (IsHeap(pkt)) {
    SendMsg(device, AsHeap(pkt));
    return PKTFIL_OK;
  }
  PktfilShmPkt* s = AsShm(pkt);
  const int rc = kerlan_shm_sendpkt(s->ring, &s->frags);
  std::free(s);
  return rc == 0 ? PKTFIL_OK : PKTFIL_ERROR;
}

uint32_t Pktfil_GetPktLen(const Pktfil_Pkt* pkt) {
  const PktfilPktHdr* h = PktHeader(pkt);
  return h == nullptr ? 0 : h->frameLen;
}

Pktfil_Status Pktfil_SetPktLen(Pktfil_Pkt** pkt, uint32_t frameLen, PktfilDevice* device) {
  if (!Initialized() || pkt == nullptr || *pkt == nullptr || device == nullptr) return PKTFIL_BAD_PARAM;
  PktfilPktHdr* h = PktHeader(*pkt);
  if (h == nullptr) return PKTFIL_ERROR;
  const uint64_t meta = h->metadataLen;
  const uint64_t capacity = uint64_t(h->length) - kPacketHdrLen - meta;
  const bool resize = IsShm(*pkt) || frameLen > capacity;
  if (resize && !Resize(pkt, kPacketHdrLen + meta + frameLen, device)) return PKTFIL_ERROR;
  h = PktHeader(*pkt);
  if (h == nullptr) return PKTFIL_ERROR;
  h->frameLen = frameLen;
  return PKTFIL_OK;
}

void* Pktfil_GetPktMetadata(Pktfil_Pkt* pkt) {
  const PktfilPktHdr* h = PktHeader(pkt);
  if (h == nullptr || h->metadataLen == 0) return nullptr;
  if (IsHeap(pkt)) return AsHeap(pkt)->bytes + kPacketHdrLen;
  return reinterpret_cast<uint8_t*>(AsShm(pkt)->hdr) + kPacketHdrLen;
}

uint32_t Pktfil_GetPktMetadataLen(const Pktfil_Pkt* pkt) {
  const PktfilPktHdr* h = PktHeader(pkt);
  return h == nullptr ? 0 : h->metadataLen;
}

Pktfil_Status Pktfil_SetPktMetadataLen(Pktfil_Pkt** pkt, uint32_t metaLen, PktfilDevice* device) {
  if (!Initialized() || pkt == nullptr || *pkt == nullptr || device == nullptr ||
      metaLen > PKTFIL_PKT_METADATA_MAX)
    return PKTFIL_BAD_PARAM;
  if (PktHeader(*pkt) == nullptr) return PKTFIL_ERROR;
  return IsHeap(*pkt) ? SetHeapMetadataLen(pkt, metaLen, device) : SetShmMetadataLen(AsShm(*pkt), metaLen, device);
}

uint32_t Pktfil_GetPktFragCount(const Pktfil_Pkt* pkt) {
  if (pkt == nullptr) return 2;
  const PktfilPktHdr* h = PktHeader(pkt);
  if (h == nullptr) return 0;
  if (IsHeap(pkt)) return 1;
  const PktfilShmPkt* s = AsShm(pkt);
  return s->frags.count - (s->frags.frags[0].length == PKTFIL_SHM_OVERHEAD + h->metadataLen ? 1 : 0);
}

Pktfil_Status Pktfil_GetPktFragAddressAndLength(Pktfil_Pkt* pkt, uint32_t index, void** addr, uint32_t* len) {
  if (pkt == nullptr || addr == nullptr || len == nullptr) return PKTFIL_BAD_PARAM;
  *addr = nullptr;
  *len = 0;
  if (PktHeader(pkt) == nullptr) return PKTFIL_ERROR;
  if (IsHeap(pkt)) {
    *addr = HeapFrame(pkt);
    *len = PktHeader(pkt)->frameLen;
    return PKTFIL_OK;
  }
  uint8_t* at = nullptr;
  if (!ShmFrag(AsShm(pkt), index, &at, len)) return PKTFIL_ERROR;
  *addr = at;
  return PKTFIL_OK;
}

void* Pktfil_GetPktFragDirectRange(Pktfil_Pkt* pkt, uint32_t offset, uint32_t length, uint32_t* avail) {
  uint32_t none = 0;
  if (avail == nullptr) avail = &none;
  *avail = 0;
  const PktfilPktHdr* h = PktHeader(pkt);
  if (h == nullptr) return nullptr;
  if (IsHeap(pkt)) {
    // The whole range must be frame bytes, as it must lie in one fragment.
    if (offset > h->frameLen || uint64_t(offset) + length > h->frameLen) return nullptr;
    *avail = h->frameLen - offset;
    return HeapFrame(pkt) + offset;
  }
  const PktfilShmPkt* s = AsShm(pkt);
  uint64_t p = uint64_t(offset) + PKTFIL_SHM_OVERHEAD + h->metadataLen;
  for (uint32_t i = 0; i < s->frags.count; ++i) {
    const uint32_t flen = s->frags.frags[i].length;
    if (p < flen) {
      if (p + length > flen) return nullptr;
      *avail = uint32_t(flen - p);
      return PageOf(s, i) + p;
    }
    p -= flen;
  }
  return nullptr;
}

int Pktfil_IsMustCsum(const Pktfil_Pkt* pkt) {
  const PktfilPktHdr* h = PktHeader(pkt);
  return h != nullptr && (h->offload & PKTFIL_PKT_MUST_CSUM) ? 1 : 0;
}

int Pktfil_IsMustTso(const Pktfil_Pkt* pkt) {
  const PktfilPktHdr* h = PktHeader(pkt);
  return h != nullptr && (h->offload & PKTFIL_PKT_MUST_TSO) ? 1 : 0;
}

void Pktfil_SetMustCsum(Pktfil_Pkt* pkt) {
  if (PktfilPktHdr* h = PktHeader(pkt)) h->offload |= PKTFIL_PKT_MUST_CSUM;
}

void Pktfil_ClearMustCsum(Pktfil_Pkt* pkt) {
  if (PktfilPktHdr* h = PktHeader(pkt)) h->offload &= uint8_t(~PKTFIL_PKT_MUST_CSUM);
}

void Pktfil_SetMustTso(Pktfil_Pkt* pkt, uint16_t mss) {
  if (PktfilPktHdr* h = PktHeader(pkt)) {
    h->offload |= PKTFIL_PKT_MUST_TSO;
    h->mss = mss;
  }
}

void Pktfil_ClearMustTso(Pktfil_Pkt* pkt) {
  if (PktfilPktHdr* h = PktHeader(pkt)) h->offload &= uint8_t(~PKTFIL_PKT_MUST_TSO);
}

uint32_t Pktfil_GetTsoMss(const Pktfil_Pkt* pkt) {
  if (pkt == nullptr) return 2;
  const PktfilPktHdr* h = PktHeader(pkt);
  return h != nullptr && (h->offload & PKTFIL_PKT_MUST_TSO) ? h->mss : 0;
}

}  // extern "C"
