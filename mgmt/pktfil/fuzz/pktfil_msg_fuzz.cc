// Messages as the library receives them from the framework: any bytes, their
// header's length made theirs, are checked and dumped without reading past
// the block, and every value found lies inside the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mgmt/pktfil/msg_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < pktfil::kMsgHdrLen || size > UINT32_MAX) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  const uint32_t total = static_cast<uint32_t>(size);
  std::memcpy(bytes.data() + 4, &total, sizeof total);
  PktfilMsg* m = pktfil::MsgFromBytes(bytes);
  if (m == nullptr) std::abort();
  if (pktfil::CheckMsg(m) && !pktfil::IsPacketType(pktfil::MsgType(m))) {
    for (uint32_t slot = 0; slot < PKFT_COUNT; ++slot) {
      uint32_t len = 0;
      const uint8_t* v = pktfil::Value(m, PKFT_FIRST + slot, &len);
      if (v != nullptr && (v < m->bytes + 16 || v + len > m->bytes + total)) std::abort();
    }
  }
  if (pktfil::DumpMsg(m, 1, 2).size() > 8091) std::abort();
  PktfilFreeMsg(m);
  return 0;
}
