// Frames from VMs and uplinks through the switch's whole frame path (input
// chain, dispatch, learning, VLANs, teaming, output chains): no input reads
// or writes out of bounds, leaks a packet or breaks a platform rule.
// Byte 0: the source port (low 3 bits) and whether frames arrive partly
// mapped (bit 3); then frames as u8 length + bytes.
#include <cstddef>
#include <cstdint>

#include "datapath/qev/modules/vswitch/fuzz/fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ozn::vswitch::fuzz::FuzzHost;
  if (size < 1 || size > 8192) return 0;
  FuzzHost& h = FuzzHost::Get();
  h.InputFrames(data, size);
  h.Drain();
  h.CheckPanics();
  return 0;
}
