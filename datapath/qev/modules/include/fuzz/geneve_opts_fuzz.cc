// Geneve headers from the wire: the decoder reads only the options area and
// whatever it returns, the pointers it leaves lie inside that area.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ozn_core.h"
#include "ozn_geneve_opts.h"

// The decoder is fuzzed alone: the packet-attribute step of the MTEP test
// belongs to the core module, which this program does not load or reach.
extern "C" HXK_ReturnStatus ozn_GenevePopulatePktAttrFromEncapData(hxk_Pkt*, const OZN_GeneveEncapData*) {
  std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = (OZN_GeneveInit(), true);
  (void)init;
  if (size < 9) return 0;
  // Byte 0 picks a filter; the rest is a Geneve header, copied to a buffer
  // of exactly its declared length so that any read beyond it is caught.
  uint32_t filter[2] = {data[0], static_cast<uint32_t>(data[0] ^ 0x80u)};
  uint32_t n = data[0] & 1 ? 2 : 0;
  const uint8_t* hdr = data + 1;
  size_t declared = 8 + (hdr[0] & 0x3fu) * 4;
  if (size - 1 < declared) return 0;
  std::vector<uint8_t> copy(hdr, hdr + declared);
  OZN_GeneveEncapData d{};
  OZN_GeneveDecapOptionsWithFilter(copy.data(), &d, n, n ? filter : nullptr);
  const uint8_t* lo = copy.data() + 8;
  const uint8_t* hi = copy.data() + copy.size();
  for (const uint8_t* p : {d.spfData, d.tunnelLatency, d.localVnicLatency, d.remoteVnicLatency})
    if (p != nullptr && (p < lo || p >= hi)) std::abort();
  return 0;
}
