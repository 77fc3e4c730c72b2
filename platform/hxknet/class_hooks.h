// Between the port layer (switch*.cc) and portset classes (portset_class.cc):
// the port layer owns portsets, ports, chains and back ends; the class layer
// owns class registrations, the per-port facts a class module reads on the
// frame path (lock-free), LAGs and the deferred input world.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "hxk/port.h"
#include "hxk/port_host.h"

struct hxk_UplinkRef {
  hxk_PortID port;
};

namespace hxk::net {

// The class layer's record of a port.
struct PortExtra;

// Port ids are unique in the process, so per-port facts need no host.
hxk_PortID AllocPortID();
// The class layer's slot on a portset.
std::atomic<void*>* PortsetClassSlot(hxk_Portset* ps);
// Gives the port's views the class record, which they keep while a batch
// holds one, whenever the port goes.
void SetPortClassRecord(hxk_PortID port, std::shared_ptr<PortExtra> record);
// hxk_PortsetAcquire* by pointer (re-entrant) and its release.
void AcquirePortset(hxk_Portset* ps, bool exclusive);
void ReleasePortset(hxk_Portset* ps);
// Elements on a chain of a port, and the frames they dropped.
uint32_t ChainLength(hxk_PortID port, uint32_t chain);
uint64_t ChainDropped(hxk_PortID port, uint32_t chain);

namespace cls {

void OnPortsetCreated(hxk_Portset* ps, const PortsetOptions& options);
// Ports are gone; deactivates the class of the portset.
void OnPortsetDestroying(hxk_Portset* ps);
// No one holds the portset any more: its class data goes. A holder may
// have read the class slot before it was cleared.
void OnPortsetDestroyed(hxk_Portset* ps);
// The portset's distributed switch changed (Switch::SetPortsetSwitch).
void OnPortsetSwitchChanged(hxk_Portset* ps, const PortsetOptions& facts);
// The port exists in the port layer; connects it to the portset's class.
// False: the class refused it and the caller removes the port again.
bool OnPortConnected(hxk_Portset* ps, hxk_PortID port, const PortOptions& options);
// Before the port layer lets the port go: the class disables and
// disconnects it.
void OnPortDisconnecting(hxk_PortID port);
// After the port layer dropped it: its facts go once no frame can see them.
void OnPortGone(hxk_PortID port);
void OnUplinkLink(hxk_PortID port, bool up);

// Held by every input for as long as its frames are being switched.
class InputSection {
 public:
  InputSection();
  ~InputSection();
  InputSection(const InputSection&) = delete;
  InputSection& operator=(const InputSection&) = delete;

 private:
  void* domain_;  // null: nothing entered here (no domain, or an outer section holds it)
  uint64_t cookie_;
  void* outer_;
};

// The class's platform block: a class port drops frames both ways until the
// class unblocks it. The record is the view's; null counts nothing.
bool ClassBlocked(const PortExtra* record);
// True when the portset's class took the frames.
bool Dispatch(hxk_Portset* ps, hxk_PortID src, hxk_PktList* list);
// Per-port counters (direction 0 input, 1 output) of frames passed on.
void Count(PortExtra* record, uint32_t dir, const hxk_PktList* list);
void CountDropped(PortExtra* record, uint32_t dir, uint32_t frames);
void CountChain(PortExtra* record, uint32_t chain, uint32_t frames);
// VLAN offload of a port (PortOptions::vlanOffload): tags into metadata on
// the way in, metadata into tags on the way out.
void VlanStrip(hxk_PktList* list);
void VlanInsert(hxk_PktList* list);
// The portset a management port id belongs to, or null.
hxk_Portset* MgmtPortset(hxk_PortID port);
// The teaming calls' way to the port's class (hxk/team.h): its query
// (updateType 0) or its port update of that type, run as the class module
// and without the portset's serialisation.
HXK_ReturnStatus TeamCall(hxk_PortID port, uint32_t queryID, uint32_t updateType, void* record);

}  // namespace cls
}  // namespace hxk::net
