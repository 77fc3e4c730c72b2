// Received buffers from any port: the parse reads only the first segment
// and, whatever it decides, a key it builds names the input port it was
// given and header lengths stay inside the frame.
#include <cstdint>
#include <cstring>
#include <vector>

#include "quillan_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = (ozn::quillan::Quillan_InitPktTypeArrays(), true);
  (void)init;
  if (size < 3) return 0;
  // Byte 0: port traits; byte 1: buffer metadata; the rest is the frame, in
  // a buffer of exactly its length after the headroom.
  uint8_t traits = data[0], meta = data[1];
  ozn::quillan::ParsePort port{traits & 0x7Fu, static_cast<uint16_t>((traits & 0x80u) ? 100 : 0),
                               (meta & 1u) != 0, (meta & 2u) != 0, (meta & 4u) != 0};
  std::vector<uint8_t> buf(16 + size - 2);
  std::memcpy(buf.data() + 16, data + 2, size - 2);
  hxk_QuillanMbuf m{};
  m.bufAddr = buf.data();
  m.dataOff = 16;
  m.dataLen = static_cast<uint16_t>(size - 2 > 0xFFFF ? 0xFFFF : size - 2);
  m.pktLen = m.dataLen;
  if (meta & 8u) {
    m.olFlags = 1;
    m.vlanTci = static_cast<uint16_t>(meta << 4);
  }
  if (meta & 16u) m.packetType = 0x30000141u | ((meta & 32u) ? 0x20u : 0u) | ((meta & 64u) ? 0x5000u : 0u);
  if (meta & 128u) m.txOffload = 14u | (20u << 16);
  QuillanFlowKey key;
  ozn::quillan::ParseVerdict v = ozn::quillan::Quillan_ParseForKey(&m, port, &key);
  if (v == ozn::quillan::ParseVerdict::kLookup && (key.b[14] & 0x7Fu) != port.index) __builtin_trap();
  return 0;
}
