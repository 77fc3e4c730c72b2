// A stand-in for the per-vNIC packet-filter layer: IOChain elements on one
// port that hand each frame to a filter's PFFilterPacket, so real traffic
// through a portset meets the engine.  Frames the VM sends run the port's
// input chain and are tested as OUT; frames to the VM run its output chain
// and are tested as IN.  A frame whose disposition is not PASS is dropped.
//
// Threads: the elements run on whatever thread delivers the port's frames;
// the engine takes its own locks.  Attach and Detach are for one control
// thread, with the port's traffic stopped or not.
#pragma once

#include <cstdint>

#include "hxk/port.h"

namespace lumo {

struct pf_filter_glue;

struct LumoTestElementCounters {
  uint64_t passed[2];   // [0] IN, [1] OUT
  uint64_t dropped[2];
};

struct LumoTestElement;

// pass_all: the elements pass every frame without calling the engine (the
// same path, for comparison).  Null when the chains cannot take them.
LumoTestElement* LumoTestElementAttach(hxk_PortID port, pf_filter_glue* glue, bool pass_all);
void LumoTestElementDetach(LumoTestElement* element);
LumoTestElementCounters LumoTestElementCounts(const LumoTestElement* element);

}  // namespace lumo
