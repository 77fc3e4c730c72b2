// The rings as text for an operator: counters with what was lost, and every
// descriptor with the indices that point at it.
#include <cstdio>

#include "shm_ring.h"

namespace pktfil {
namespace {

template <class... Args>
void Add(std::string& out, const char* format, Args... args) {
  char line[160];
  const int n = std::snprintf(line, sizeof line, format, args...);
  if (n > 0) out.append(line, std::min(size_t(n), sizeof line - 1));
}

// What one side counted and the other did not see, in percent of `of`.
void Lost(std::string& out, const char* format, uint64_t user, uint64_t kernel, uint64_t lost, uint64_t of) {
  const double percent = of == 0 ? 0.0 : double(lost) * 100 / double(of);
  Add(out, format, static_cast<unsigned long long>(user), static_cast<unsigned long long>(kernel),
      static_cast<unsigned long long>(lost), percent);
}

void Ring(std::string& out, const KerlanShmRing* r, uint8_t* base, uint16_t size, uint16_t user, uint16_t kernel) {
  Add(out, "user index: %d, kernel index: %d\n", int(user), int(kernel));
  for (uint32_t i = 0; i < size; ++i) {
    const uint32_t d = LoadDesc(r, base, i);
    Add(out, "%d: idx=%d, len=%d, trash=%d, eop=%d, own=%d %s %s\n", int(i), int(d & kDescPageMask),
        int(d >> kDescLenShift & kDescLenMask), int(!!(d & kDescTrash)), int(!!(d & kDescEop)),
        int(!!(d & kDescOwn)), i == user ? "<user" : " ", i == kernel ? "<kernel" : " ");
  }
}

}  // namespace

std::string InfoText(const KerlanShmRing* r) {
  std::string out = "Stats:\n";
  const uint64_t rxUser = *r->rxUserCnt, rxKernel = *r->rxKernelCnt;
  const uint64_t txUser = *r->txUserCnt, txKernel = *r->txKernelCnt;
  Lost(out, "RX: Rx_user=%llu, Rx_kernel=%llu, lost=%llu (%.2g%%)\n", rxUser, rxKernel, rxKernel - rxUser, rxKernel);
  Lost(out, "TX: Tx_user=%llu, Tx_kernel=%llu, lost=%llu (%.2g%%)\n", txUser, txKernel, txUser - txKernel, txUser);
  return out + "\n";
}

std::string RingsText(const KerlanShmRing* r) {
  std::string out = "RX ring:\n";
  Ring(out, r, r->rxRing, r->rxSize, *r->rxUserIdx, *r->rxKernelIdx);
  out += "\nTX ring:\n";
  Ring(out, r, r->txRing, r->txSize, *r->txUserIdx, *r->txKernelIdx);
  return out;
}

}  // namespace pktfil

extern "C" {

void kerlan_shm_info(const KerlanShmRing* ring) { std::fputs(pktfil::InfoText(ring).c_str(), stdout); }
void kerlan_shm_printrings(const KerlanShmRing* ring) { std::fputs(pktfil::RingsText(ring).c_str(), stdout); }

}  // extern "C"
