// The header parse of a received buffer (quillan_parse.cc), alone so that
// tests and the fuzzer build it without the rest of the module.
#ifndef OZN_QUILLAN_PARSE_H
#define OZN_QUILLAN_PARSE_H

#include "quillan.h"

namespace ozn::quillan {

enum class ParseVerdict { kLookup, kSlow, kDrop };

// What the parse needs of the input port and its switch.
struct ParsePort {
  uint32_t index;
  uint16_t untaggedVlan;
  bool uplink;
  bool overlay;   // the switch has overlay ports and this port is one
  bool sampling;  // some port of the switch samples for flow export
};

// kLookup: the key is built and the buffer's lengths and type are set;
// kSlow: the slow path must see the packet (no key); kDrop: drop it.
ParseVerdict Quillan_ParseForKey(hxk_QuillanMbuf* m, const ParsePort& port, QuillanFlowKey* key);

extern uint32_t quillanPktTypeValues[4][256];
void Quillan_InitPktTypeArrays();

}  // namespace ozn::quillan

#endif
