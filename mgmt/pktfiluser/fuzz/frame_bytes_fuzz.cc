// Frames as the firewall module copies them to the daemon: any bytes, with
// or without the module's metadata, read through the direct references,
// the copies and the TCP port hash, over a heap packet and over a
// shared-memory packet whose frame crosses pages. Nothing outside a packet
// is read, and what is read is the frame's bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mgmt/pktfil/shm_ring.h"
#include "pktfiluser/pktfiluser.h"

namespace {

constexpr uint16_t kRingSize = 8;
constexpr uint16_t kRingOffset = 88;
constexpr uint16_t kPages = 8;
// Three pages at most, well under the eight in the pool, so a frame can span pages without using
// them up.
constexpr size_t kMaxFrame = 3 * KERLAN_SHM_PAGE_SIZE;

// These stubs only fill the callback table, as the packets under test are allocated directly and
// not delivered through a filter.
Pktfil_Status Create(PktfilFilter*, void**, PktfilDevice*) { return PKTFIL_OK; }
Pktfil_Status Destroy(void*) { return PKTFIL_OK; }
Pktfil_Status Length(void*, uint32_t*) { return PKTFIL_OK; }
Pktfil_Status Save(void*, void*, uint32_t*) { return PKTFIL_OK; }
Pktfil_Status Restore(void*, const void*, uint32_t) { return PKTFIL_OK; }
void Process(void*, Pktfil_Pkt*, uint8_t, PktfilDevice*) {}
void Ioctl(void*, uint16_t, const void*, uint32_t, PktfilDevice*) {}
void SlowIoctl(uint16_t, const void*, uint32_t, PktfilDevice*) {}
void Changed(void*) {}
const Pktfil_Callbacks kCallbacks{Create, Destroy, Length, Save, Restore, Process, Ioctl, SlowIoctl, Changed};

// Builds one shared-memory and one heap device. The ring is bound to the memory of ctl and data,
// so those vectors must neither be resized nor destroyed while the device is used.
struct Devices {
  std::vector<uint8_t> ctl = std::vector<uint8_t>(4096, 0);
  std::vector<uint8_t> data = std::vector<uint8_t>(size_t(kPages + 1) * KERLAN_SHM_PAGE_SIZE, 0);
  PktfilDevice shm{}, heap{};
  Devices() {
    if (Pktfil_Init("fuzz", &kCallbacks, 1) != PKTFIL_OK) std::abort();
    auto put = [&](uint32_t at, uint16_t v) { std::memcpy(ctl.data() + at, &v, sizeof v); };
    put(pktfil::kCtlRxSize, kRingSize);
    put(pktfil::kCtlTxSize, kRingSize);
    put(pktfil::kCtlRxOffset, kRingOffset);
    // The tx ring follows the rx ring at 8 bytes an entry: 88 + 8 * 8 = 152.
    put(pktfil::kCtlTxOffset, kRingOffset + 8 * kRingSize);
    Pktfil_InitializeDevice(&shm, 0);
    pktfil::BindRing(&shm.ring, ctl.data(), data.data(), kPages + 1, true);
    // Fills the pool with pages 8 down to 1. Page 0 is never handed in, which is why the ring is
    // bound with kPages + 1 pages.
    for (uint16_t p = kPages; p >= 1; --p) kerlan_shm_freepage(&shm.ring, p);
    shm.shmFd = 1000;  // a ring in memory
    Pktfil_InitializeDevice(&heap, 1);
  }
};

// Compares what the accessors return with the original frame. A range may be refused with null,
// but a returned one must lie inside the frame and match it. Since len can reach 255, ranges
// larger than the 128-byte buffer are tried too.
void Check(Pktfil_Pkt* p, const uint8_t* frame, size_t n, size_t at, size_t len) {
  uint8_t buffer[128];
  PktfilUserDirectContext c;
  DirectContextInit(&c, buffer, sizeof buffer);
  // The second pass reuses the context, so a reference served from what the first pass cached is
  // checked as well.
  for (size_t k = 0; k < 2; ++k) {
    const auto* r = static_cast<const uint8_t*>(PktDirectRef(p, uint32_t(at), uint32_t(len), &c));
    if (r != nullptr && (at + len > n || std::memcmp(r, frame + at, len) != 0)) std::abort();
  }
  (void)GetHash(p);
  // One spare byte keeps the destination non-null for an empty frame.
  std::vector<uint8_t> all(n + 1);
  if (CopyPacketData(all.data(), p, 0, 0) != PKTFIL_OK || std::memcmp(all.data(), frame, n) != 0) std::abort();
}

}  // namespace

// The first byte times 40 is the offset (0 to 10200), the second the length, and the low bit of
// the third picks the device. The rest is the frame, cut to kMaxFrame.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and kept, as the library is initialised a single time for all inputs.
  static Devices* d = new Devices;
  if (size < 3) return 0;
  const size_t at = data[0] * 40u, len = data[1];
  const bool shm = data[2] & 1;
  const uint8_t* frame = data + 3;
  const size_t n = std::min(size - 3, kMaxFrame);
  Pktfil_Pkt* p = Pktfil_AllocPkt(uint32_t(n), shm ? &d->shm : &d->heap);
  if (p == nullptr) return 0;
  for (size_t off = 0; off < n;) {
    uint32_t avail = 0;
    auto* to = static_cast<uint8_t*>(Pktfil_GetPktFragDirectRange(p, uint32_t(off), 1, &avail));
    // An empty range would leave off where it is and loop forever, so it aborts.
    if (to == nullptr || avail == 0) std::abort();
    // Writes one contiguous piece per turn, since a shared-memory frame may be split across pages.
    const size_t k = std::min<size_t>(avail, n - off);
    std::memcpy(to, frame + off, k);
    off += k;
  }
  Check(p, frame, n, at, len);
  // Gives the pages back so that later inputs can allocate from the same small pool.
  Pktfil_FreePkt(p);
  return 0;
}
