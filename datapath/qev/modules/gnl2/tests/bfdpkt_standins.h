// The BFD packet code of the overlay module on its own: an instance with
// tunnel endpoints laid out by the caller, and the BFD module, core and
// flow cache calls it makes, kept for the caller to read.
#pragma once

#include <cstdint>
#include <vector>

#include "gnl2_bfd.h"

namespace fakebfd {
struct Received {
  uint32_t offset;
  uint64_t local, remote;
  bool latency;
  BFD_LatencyRecord record;
  uint32_t flags;
  std::vector<uint8_t> frame;
};
extern std::vector<Received> received;
// What the packet attributes hold for the tunnel latency option (host order).
extern uint64_t latencyWords[3];
// The tunnel latency record the session's packet builder attached and filled.
extern uint64_t attachedLatency[3];
extern uint64_t overlayAttr;
extern bool overlayAttrSet;
}  // namespace fakebfd
