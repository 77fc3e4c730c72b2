// Descriptors as the kernel leaves them on the rx ring: any words, any own,
// end and trash bits, are collected into lists that never hold more than
// their 18 fragments, and each taken descriptor goes back to the kernel.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mgmt/pktfil/shm_ring.h"

namespace {
constexpr uint16_t kEntries = 64;
constexpr uint16_t kRxOffset = 88;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> ctl(kRxOffset + 2 * 8 * kEntries, 0);
  const uint16_t entries = kEntries, rx = kRxOffset, tx = kRxOffset + 8 * kEntries;
  std::memcpy(ctl.data() + pktfil::kCtlRxSize, &entries, 2);
  std::memcpy(ctl.data() + pktfil::kCtlTxSize, &entries, 2);
  std::memcpy(ctl.data() + pktfil::kCtlRxOffset, &rx, 2);
  std::memcpy(ctl.data() + pktfil::kCtlTxOffset, &tx, 2);
  std::memcpy(ctl.data() + rx, data, std::min<size_t>(size, 8 * kEntries));
  std::vector<uint8_t> pages(KERLAN_SHM_PAGE_SIZE);
  KerlanShmRing ring{};
  ring.fd = -1;
  pktfil::BindRing(&ring, ctl.data(), pages.data(), true);
  KerlanShmFragList list{};
  for (int round = 0; round < 2 * kEntries; ++round) {
    const int st = kerlan_shm_recvpkt(&ring, &list);
    if (list.count > KERLAN_SHM_MAX_FRAGS) std::abort();
    if (st == 0) list.count = 0;
    else if (st != -11) std::abort();
  }
  return 0;
}
