// Host side of the per-vNIC packet filters: the slow paths a test or a
// peer process registers with an agent, and what they are handed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "hxk/pktfil.h"

namespace hxk::net {

// Takes the faulted packets of a filter's port (with their metadata) and
// owns them when it returns HXK_OK; any other status refuses them and the
// list must be left as it came.
using PktfilSlowPathSink = std::function<HXK_ReturnStatus(hxk_PortID port, hxk_PktList* list, uint32_t dir)>;

// Registers a slow path with the named agent (through its register
// callback). HXK_NOT_FOUND without such an agent, HXK_EXISTS for an id in use.
HXK_ReturnStatus PktfilSlowPathRegister(const std::string& agent, hxk_PktfilSlowPathID id, PktfilSlowPathSink sink);
// Filters linked to it stay linked until their agent clears them; faults to
// them are refused from now on.
HXK_ReturnStatus PktfilSlowPathUnregister(const std::string& agent, hxk_PktfilSlowPathID id, uint32_t reason);
// The slow path linked to the port's filter of that agent; false for none.
bool PktfilLinkedSlowPath(hxk_PortID port, const std::string& agent, hxk_PktfilSlowPathID* id);

}  // namespace hxk::net
