// Descriptors as a consumer process writes them back on the tx ring, and
// the head it moves: any bytes. The producer releases only the slots it
// posted, each once, with what it posted (the consumer chooses only the
// verdict), and its tail ends at the head.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pktfiluser/rings.h"

namespace {

constexpr size_t kTxRingAt = 426036, kTxHeadAt = 20, kTxTailAt = 36;

struct Segment {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kTxRingAt + PKTFILUSER_RING_ENTRIES * sizeof(PktfilUserPktDesc));
  Segment() {
    txhead = reinterpret_cast<int32_t*>(bytes.data() + kTxHeadAt);
    txtail = reinterpret_cast<int32_t*>(bytes.data() + kTxTailAt);
    tx_ring_base = bytes.data() + kTxRingAt;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Segment* segment = new Segment;
  (void)segment;
  if (size < 4) return 0;
  std::memset(bitmap, 0, sizeof bitmap);
  for (int slot : {0, 77, 3072, 4095}) bitmap_set(bitmap, slot);
  uint16_t head;
  std::memcpy(&head, data, 2);
  const size_t n = std::min<size_t>(size - 4, PKTFILUSER_RING_ENTRIES * sizeof(PktfilUserPktDesc));
  std::memcpy(tx_ring_base, data + 4, n);
  *txtail = 0;
  *txhead = head % PKTFILUSER_RING_ENTRIES;
  ReleaseTxRing();
  if (*txtail != *txhead) std::abort();
  return 0;
}
