// Descriptors as the kernel leaves them on the rx ring: any words, any own,
// end and trash bits, any page index, are collected into lists that never
// hold more than their 18 fragments nor a page outside the data area, and
// each taken descriptor goes back to the kernel. Then the same descriptors
// over pages holding the rest of the input, as a device takes packets from
// its ring: what a filter is given has a header whose lengths its pages
// hold, and nothing past the area is read. The device ring is taken in both
// descriptor formats.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mgmt/pktfil/channel.h"
#include "mgmt/pktfil/shm_ring.h"

namespace {
constexpr uint16_t kEntries = 64;
constexpr uint16_t kRxOffset = 88;
constexpr uint16_t kPages = 8;  // the area mapped; indices in the input reach 65535
// The 4-byte format's fixed area: 500-entry rings at 0 and 2000, the error word at 4040.
constexpr size_t kShortCtl = 4048;
constexpr size_t kShortRing = 500 * 4;

// Reads every byte the packet says it has, then frees it.
void Process(void*, Pktfil_Pkt* p, uint8_t, PktfilDevice*) {
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < Pktfil_GetPktFragCount(p); ++i) {
    void* at = nullptr;
    uint32_t len = 0;
    if (Pktfil_GetPktFragAddressAndLength(p, i, &at, &len) != PKTFIL_OK) std::abort();
    for (uint32_t j = 0; j < len; ++j) sum = uint8_t(sum + static_cast<uint8_t*>(at)[j]);
  }
  const auto* meta = static_cast<const uint8_t*>(Pktfil_GetPktMetadata(p));
  for (uint32_t j = 0; meta != nullptr && j < Pktfil_GetPktMetadataLen(p); ++j) sum = uint8_t(sum + meta[j]);
  Pktfil_FreePkt(p);
}
Pktfil_Status Ok(void*) { return PKTFIL_OK; }
Pktfil_Status Create(PktfilFilter*, void**, PktfilDevice*) { return PKTFIL_OK; }
Pktfil_Status Len(void*, uint32_t*) { return PKTFIL_OK; }
Pktfil_Status Save(void*, void*, uint32_t*) { return PKTFIL_OK; }
Pktfil_Status Restore(void*, const void*, uint32_t) { return PKTFIL_OK; }
void FilterIoctl(void*, uint16_t, const void*, uint32_t, PktfilDevice*) {}
void SlowIoctl(uint16_t, const void*, uint32_t, PktfilDevice*) {}
void Changed(void*) {}
const Pktfil_Callbacks kCallbacks = {Create, Ok, Len, Save, Restore, Process, FilterIoctl, SlowIoctl, Changed};

void AsDeviceRing(const uint8_t* data, size_t size, bool format8) {
  if (!pktfil::Initialized() && Pktfil_Init("fuzz", &kCallbacks, 1) != PKTFIL_OK) std::abort();
  std::vector<uint8_t> ctl(format8 ? kRxOffset + 2 * 8 * kEntries : kShortCtl, 0);
  size_t descBytes = std::min<size_t>(size, kShortRing);
  if (format8) {
    const uint16_t entries = kEntries, rx = kRxOffset, tx = kRxOffset + 8 * kEntries;
    std::memcpy(ctl.data() + pktfil::kCtlRxSize, &entries, 2);
    std::memcpy(ctl.data() + pktfil::kCtlTxSize, &entries, 2);
    std::memcpy(ctl.data() + pktfil::kCtlRxOffset, &rx, 2);
    std::memcpy(ctl.data() + pktfil::kCtlTxOffset, &tx, 2);
    descBytes = std::min<size_t>(size, 8 * kEntries);
    std::memcpy(ctl.data() + rx, data, descBytes);
  } else {
    std::memcpy(ctl.data(), data, descBytes);
  }
  std::vector<uint8_t> pages(size_t(kPages) * KERLAN_SHM_PAGE_SIZE, 0);
  std::memcpy(pages.data(), data + descBytes, std::min(size - descBytes, pages.size()));
  PktfilDevice d;
  Pktfil_InitializeDevice(&d, 0);
  pktfil::BindRing(&d.ring, ctl.data(), pages.data(), kPages, format8);
  std::vector<PktfilFilter> filters(4);
  for (uint32_t i = 0; i < filters.size(); ++i) filters[i].id = i;  // ids 1 to 3 are hosted
  d.filters = filters.data();
  d.filterSlots = 4;
  d.filterMask = 3;
  for (int round = 0; round < 2 * kEntries; ++round) pktfil::RingStep(&d);
  if (auto* s = static_cast<PktfilShmPkt*>(d.ring.assembling)) {
    kerlan_shm_freepkt(&d.ring, &s->frags);
    std::free(s);
  }
  pthread_mutex_destroy(&d.queueMutex);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AsDeviceRing(data, size, true);
  AsDeviceRing(data, size, false);
  std::vector<uint8_t> ctl(kRxOffset + 2 * 8 * kEntries, 0);
  const uint16_t entries = kEntries, rx = kRxOffset, tx = kRxOffset + 8 * kEntries;
  std::memcpy(ctl.data() + pktfil::kCtlRxSize, &entries, 2);
  std::memcpy(ctl.data() + pktfil::kCtlTxSize, &entries, 2);
  std::memcpy(ctl.data() + pktfil::kCtlRxOffset, &rx, 2);
  std::memcpy(ctl.data() + pktfil::kCtlTxOffset, &tx, 2);
  std::memcpy(ctl.data() + rx, data, std::min<size_t>(size, 8 * kEntries));
  std::vector<uint8_t> pages(size_t(kPages) * KERLAN_SHM_PAGE_SIZE);
  KerlanShmRing ring{};
  ring.fd = -1;
  pktfil::BindRing(&ring, ctl.data(), pages.data(), kPages, true);
  KerlanShmFragList list{};
  for (int round = 0; round < 2 * kEntries; ++round) {
    const int st = kerlan_shm_recvpkt(&ring, &list);
    if (list.count > KERLAN_SHM_MAX_FRAGS) std::abort();
    for (uint16_t i = 0; i < list.count; ++i)
      if (list.frags[i].page >= kPages) std::abort();
    if (st == 0) list.count = 0;
    else if (st != -11) std::abort();
  }
  for (uint32_t i = 0; i < ring.cacheCount; ++i)
    if (ring.cache[i] >= kPages) std::abort();
  return 0;
}
