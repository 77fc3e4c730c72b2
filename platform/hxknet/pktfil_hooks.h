// What the switch's frame path and port life ask of the per-vNIC filters.
#pragma once

#include <memory>
#include <vector>

#include "hxk/pktfil.h"
#include "hxk/port_host.h"

namespace hxk::net {

// The filters of one port as the frame path sees them, made anew whenever
// one comes or goes.
struct PktfilPort {
  std::vector<std::shared_ptr<hxk_PktfilFilter>> filters;
};

// Runs the port's filters over the list in direction dir.
void PktfilRun(const PktfilPort& port, hxk_PktList* list, uint32_t dir);
// After a port is connected, and before its back end stops.
void PktfilOnPortConnected(hxk_PortID port, const PortOptions& options);
void PktfilOnPortDisconnecting(hxk_PortID port);
// Under no switch lock: publishes the port's filters to its view.
void SetPortPktfil(hxk_PortID port, std::shared_ptr<const PktfilPort> filters);
// The frame path past a filter: into the input chain, or to the back end.
HXK_ReturnStatus ResumeInput(hxk_PortID port, hxk_PktList* list);
HXK_ReturnStatus ResumeOutput(hxk_PortID port, hxk_PktList* list);

}  // namespace hxk::net
