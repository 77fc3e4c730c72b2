// Live-migration blobs handed to the switch's client on the destination:
// byte 0 picks the port and whether the move took too long, the rest is the
// blob, given as a block of exactly its size.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "datapath/qev/modules/vswitch/fuzz/fuzz_host.h"
#include "hxk/gns_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ozn::vswitch::fuzz::FuzzHost;
  if (size < 1 || size > 16384) return 0;
  FuzzHost& h = FuzzHost::Get();
  const hxk_PortID port = h.ports[data[0] % h.ports.size()];
  const uint64_t elapsed = (data[0] & 0x80) ? 15001 : 0;
  hxk::gns::ValtryRestore(port, "com.talvor.vswitch.valtry", std::span<const uint8_t>(data + 1, size - 1), elapsed);
  // Past every announcement's delay, so none piles up.
  h.host->advance(std::chrono::milliseconds(500));
  h.host->drainEvents();
  h.Drain();
  h.CheckPanics();
  return 0;
}
