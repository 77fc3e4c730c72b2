// Host side of the per-vNIC packet filters: the slow paths a test or a
// peer process registers with an agent, what they are handed, and what
// they hand back (returned packets and ioctls).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "hxk/pktfil.h"

namespace hxk::net {

// Takes the faulted packets of a filter's port (with their metadata) and
// owns them when it returns HXK_OK; any other status refuses them and the
// list must be left as it came.
using PktfilSlowPathSink = std::function<HXK_ReturnStatus(hxk_PortID port, hxk_PktList* list, uint32_t dir)>;
// Takes the data the agent sends about a filter's port
// (hxk_PktfilSendFilterIoctlRequest).
using PktfilSlowPathRequestSink =
    std::function<HXK_ReturnStatus(hxk_PortID port, const uint8_t* data, uint32_t len)>;

// A slow path's saved state of a filter's port: handed out for a migration,
// taken back on the other side.
using PktfilSlowPathStateSource = std::function<HXK_ReturnStatus(hxk_PortID port, std::vector<uint8_t>* state)>;
using PktfilSlowPathStateSink = std::function<HXK_ReturnStatus(hxk_PortID port, const uint8_t* data, uint32_t len)>;

struct PktfilSlowPathPeer {
  PktfilSlowPathSink faults;
  PktfilSlowPathRequestSink requests;  // empty: HXK_NOT_SUPPORTED to the agent
  PktfilSlowPathStateSource saveState;  // empty: HXK_NOT_SUPPORTED to the agent
  PktfilSlowPathStateSink restoreState;
};

// Registers a slow path with the named agent (through its register
// callback). HXK_NOT_FOUND without such an agent, HXK_EXISTS for an id in use.
HXK_ReturnStatus PktfilSlowPathRegister(const std::string& agent, hxk_PktfilSlowPathID id, PktfilSlowPathSink sink);
HXK_ReturnStatus PktfilSlowPathRegisterPeer(const std::string& agent, hxk_PktfilSlowPathID id, PktfilSlowPathPeer peer);
// Filters linked to it stay linked until their agent clears them; faults to
// them are refused from now on.
HXK_ReturnStatus PktfilSlowPathUnregister(const std::string& agent, hxk_PktfilSlowPathID id, uint32_t reason);
// The slow path linked to the port's filter of that agent; false for none.
bool PktfilLinkedSlowPath(hxk_PortID port, const std::string& agent, hxk_PktfilSlowPathID* id);

// Hands packets back to the agent's filter of the port (its process
// slow-path packets callback); the list is emptied either way.
// HXK_NOT_FOUND without such a filter, HXK_NOT_SUPPORTED without the callback.
HXK_ReturnStatus PktfilSlowPathReturn(const std::string& agent, hxk_PortID port, hxk_PktList* list, uint32_t dir);
// An ioctl to the agent's filter of the port, or to the slow path's own
// record; `io` holds the request and, on HXK_OK, the answer. HXK_TIMEOUT when
// no answer came within `timeoutMs`; HXK_LIMIT_EXCEEDED above
// HXK_PKTFIL_IOCTL_MAX bytes.
HXK_ReturnStatus PktfilSlowPathFilterIoctl(const std::string& agent, hxk_PortID port, std::vector<uint8_t>* io,
                                           uint32_t timeoutMs = 10000);
HXK_ReturnStatus PktfilSlowPathIoctl(const std::string& agent, hxk_PktfilSlowPathID id, std::vector<uint8_t>* io,
                                     uint32_t timeoutMs = 10000);

// A migration's two ends for the agent's filter of the port, through its
// saved-state callbacks: the state asked for ahead, its length (asked again
// while the agent answers HXK_EINPROGRESS, at most `tries` times) and the
// bytes; then, on the new port, the bytes handed back (the agent's status
// as it is, HXK_BUSY when it wants them again later). HXK_NOT_FOUND without
// such a filter, HXK_NOT_SUPPORTED without the callbacks.
HXK_ReturnStatus PktfilSaveFilterState(const std::string& agent, hxk_PortID port, std::vector<uint8_t>* state,
                                       uint32_t tries = 100);
HXK_ReturnStatus PktfilRestoreFilterState(const std::string& agent, hxk_PortID port,
                                          const std::vector<uint8_t>& state);

// Whether an agent of that name is registered now.
bool PktfilAgentRegistered(const std::string& agent);

// The agent's filter of the port reconfigured, as when the VM's settings
// for it change: its failure policy and parameters (name, value; by
// position) replaced, then the agent told through its configuration-changed
// callback. HXK_NOT_FOUND without such a filter.
HXK_ReturnStatus PktfilReconfigureFilter(const std::string& agent, hxk_PortID port, uint32_t failurePolicy,
                                         const std::vector<std::pair<std::string, std::string>>& params);

// Every agent's saved state of the port's filters, for the port's move.
struct PktfilFilterState {
  std::string agent;
  std::vector<uint8_t> state;
};
std::vector<PktfilFilterState> PktfilSavePortStates(hxk_PortID port);
// Filters made for the VM's vNIC while this is set are told a restore is coming.
void PktfilExpectRestore(const std::string& vmUUID, uint32_t vnicIndex, bool expect);
// Hands each state to its agent's filter of the port, again while the agent
// answers HXK_BUSY (at most `tries` times, `pauseMs` apart); the first
// failure's status, HXK_OK when all were taken.
HXK_ReturnStatus PktfilRestorePortStates(hxk_PortID port, const std::vector<PktfilFilterState>& states,
                                         uint32_t tries = 200, uint32_t pauseMs = 10);

}  // namespace hxk::net
