// Frames of any bytes into the round identifier's search, as one mapped
// segment or split over segments with a short mapped first one, and as a
// clone sharing its buffers: an identifier found must lie inside the bytes
// searched and be the frame's own 16 bytes where its header lengths put it;
// a failure must say why, and nothing may be left behind or changed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "hxk/pkt_host.h"
#include "ozn_traceflow.h"

namespace {

uint32_t Be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// Where the identifier starts, from the frame's bytes alone; the status the
// search must give when it cannot be had.
HXK_ReturnStatus Expected(const std::vector<uint8_t>& f, uint32_t* at) {
  const uint64_t len = f.size();
  if (len < 30) return HXK_FAILURE;
  uint64_t end;
  switch (Be16(&f[12])) {
    case 0x0800: end = 14 + uint64_t(Be16(&f[16])); break;
    case 0x86DD: end = 54 + uint64_t(Be16(&f[18])); break;
    case 0x0806: end = len; break;
    default: return HXK_NOT_SUPPORTED;
  }
  if (end > len || end < 30) return HXK_BAD_PARAM;
  *at = static_cast<uint32_t>(end - 16);
  return HXK_OK;
}

// The identifier lies inside the mapped bytes of `from` and is the frame's
// bytes at `at`.
void CheckFound(hxk_Pkt* from, const uint8_t* id, const std::vector<uint8_t>& f, uint32_t at) {
  const uint8_t* base = hxk_PktFrameMappedPointerGet(from);
  const uint32_t mapped = hxk_PktFrameMappedLenGet(from);
  if (mapped != f.size() || id < base || id + 16 > base + mapped) std::abort();
  if (uint32_t(id - base) != at || std::memcmp(id, f.data() + at, 16) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 9000) return 0;
  const uint8_t mode = data[0];
  const uint32_t mapped = data[1], segment = data[2];
  const std::vector<uint8_t> f(data + 3, data + size);
  const int64_t livePackets = hxk::net::Stats().live_packets.load();

  hxk_Pkt* made = hxk::net::PacketFromBytes(std::span<const uint8_t>(f), mapped, HXK_PKT_DEFAULT_HEADROOM, segment);
  hxk_Pkt* pkt = made;
  if (mode & 1) {
    if (hxk_PktClone(made, &pkt) != HXK_OK) std::abort();
  }
  const bool whole = hxk_PktFrameMappedLenGet(pkt) == hxk_PktFrameLenGet(pkt);

  hxk_Pkt* copy = reinterpret_cast<hxk_Pkt*>(1);
  const hxk_uint8* id = nullptr;
  uint32_t at = 0;
  const HXK_ReturnStatus want = Expected(f, &at);
  const HXK_ReturnStatus st = TF_PktGetMetadata(pkt, &copy, &id);
  if (want != HXK_OK) {
    if (st != want || copy != nullptr) std::abort();
  } else if (whole) {
    if (st != HXK_EALREADY || copy != nullptr) std::abort();
    CheckFound(pkt, id, f, at);
  } else {
    if (st != HXK_OK || copy == nullptr || hxk_PktFrameLenGet(copy) != f.size()) std::abort();
    CheckFound(copy, id, f, at);
    hxk_PktRelease(copy);
  }
  // The packet searched is as it came.
  if (hxk::net::PacketBytes(pkt) != f) std::abort();
  if (pkt != made) hxk_PktRelease(pkt);
  hxk_PktRelease(made);
  if (hxk::net::Stats().live_packets.load() != livePackets) std::abort();
  return 0;
}
