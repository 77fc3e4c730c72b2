// Host side of the property store: its state as a record and as bytes
// (what the switch's state query hands to user space), host-only writes,
// and the admin requests of hxkhost.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "gns/state.h"
#include "hxk/gns.h"

namespace hxk::gns {

// The calling thread's host's store, switches in creation order, keys sorted.
State Snapshot();
// A switch's properties at either level its managers name: this host's (as
// hxk_GNSHostPropSet writes them) or the switch's global ones. Both reach the
// key's switch clients, which see one switch property; the type is kept.
// HXK_NOT_FOUND: no such switch, or no value (get and clear).
enum class Level { kHost, kGlobal };
HXK_ReturnStatus SetSwitchProp(Level level, const std::string& switchName, const std::string& key,
                               std::span<const uint8_t> value, uint32_t type);
HXK_ReturnStatus ClearSwitchProp(Level level, const std::string& switchName, const std::string& key);
HXK_ReturnStatus GetSwitchProp(Level level, const std::string& switchName, const std::string& key,
                               std::vector<uint8_t>* value);

// A portset's switch properties at both levels taken out of the store (no
// client hears of it), as a switch leaving the portset takes them along.
void TakeSwitchProps(const std::string& switchName, std::vector<Prop>* host, std::vector<Prop>* global);
// The zvPorts of a switch id and their data forgotten.
void DropZVPorts(const std::string& gnsId);

// Distributed switches joining and leaving this host, by switch id. An
// added switch keeps its properties itself until it is associated: then it
// takes the portset its host property "com.talvor.common.host.portset"
// names (else its alias, else its id), which must exist and be no switch's,
// and its properties reach the portset's clients. A dissociated switch takes
// its properties back; one with connected zvPorts stays (HXK_BUSY). Removing
// a switch that is not associated forgets it with its zvPorts.
HXK_ReturnStatus AddSwitch(const std::string& gnsId, const std::string& className, uint32_t numPorts,
                           uint32_t version);
HXK_ReturnStatus AssociateSwitch(const std::string& gnsId);
HXK_ReturnStatus DissociateSwitch(const std::string& gnsId);
HXK_ReturnStatus RemoveSwitch(const std::string& gnsId);
// Properties of an added switch that is not associated; HXK_NOT_FOUND for
// no such switch (or no value: get and clear).
HXK_ReturnStatus SetAddedSwitchProp(Level level, const std::string& gnsId, const std::string& key,
                                    std::span<const uint8_t> value, uint32_t type);
HXK_ReturnStatus ClearAddedSwitchProp(Level level, const std::string& gnsId, const std::string& key);
HXK_ReturnStatus GetAddedSwitchProp(Level level, const std::string& gnsId, const std::string& key,
                                    std::vector<uint8_t>* value);

// A zvPort added to a switch with the data the switch gives it: read back
// as the port's own until a module writes the key, once it connects, and
// kept, read and written here until then. HXK_EXISTS for a zvPort there.
HXK_ReturnStatus AddZVPortWithData(const std::string& gnsId, const std::string& zvPortId,
                                   const std::vector<Prop>& data);
// A zvPort's data while it is not connected; HXK_NOT_FOUND for no zvPort
// (or no value).
HXK_ReturnStatus GetZVPortData(const std::string& gnsId, const std::string& zvPortId, const std::string& key,
                               std::vector<uint8_t>* value);
HXK_ReturnStatus SetZVPortData(const std::string& gnsId, const std::string& zvPortId, const std::string& key,
                               std::span<const uint8_t> value, uint32_t type);
HXK_ReturnStatus ClearZVPortData(const std::string& gnsId, const std::string& zvPortId, const std::string& key);

// The zvPorts of a switch id, added or connected, by id: each with its port
// while connected, else 0.
std::vector<std::pair<std::string, hxk_PortID>> ZVPortsOf(const std::string& gnsId);
// A zvPort's data as it stands: what it was added with, overlaid by what
// was written to its port since it connected. `lasting`: without volatile
// values, as the port's state outlives it. HXK_NOT_FOUND for no such zvPort.
HXK_ReturnStatus ZVPortState(const std::string& gnsId, const std::string& zvPortId, bool lasting,
                             std::vector<Prop>* data);

// One request body of the property socket (gns/prop_wire.h, after its
// length word), answered as a whole reply message; a body that is no request
// gets HXK_BAD_PARAM.
std::vector<uint8_t> AnswerPropRequest(std::span<const uint8_t> body);

void SetGlobalProp(const std::string& key, std::span<const uint8_t> value, uint32_t type = HXK_GNS_PROP_POLICY);
void ClearGlobalProp(const std::string& key);
void SetPortFlags(hxk_PortID port, uint32_t flags);
// The operations table a live-migration client of `portset` registered
// under `key`, or null: what the migration service would call.
const void* ValtryOps(const std::string& portset, const std::string& key);

// Switch events posted so far (the last 256), oldest first.
struct Event {
  std::string switchName;
  hxk_PortID port = 0;  // 0 for a switch event
  hxk_GNSEventEx event{};
};
std::vector<Event> TakeEvents();

// An admin request: "property set|get|clear TARGET KEY [VALUE]" with TARGET
// a switch (portset) name or "port:N" (decimal or 0x hex port id) and VALUE
// "0x" and hex digits for bytes, else a text stored with its terminator;
// "state" gives the state bytes in hex. The reply is "ok [...]" or "error
// STATUS text"; get answers "ok 0x<hex>".
std::string Admin(const std::vector<std::string>& words);

// Live migration of a port's state, as the distributed switch runs it: the
// switch's client `key` saves the port's state into a buffer of the size it
// asks for (or of `bufLen` when not 0); Restore hands bytes to the client of
// the destination port's switch. Both end with the clients' completed call.
// HXK_NOT_FOUND when no client of the key serves the port's switch.
HXK_ReturnStatus ValtrySave(hxk_PortID port, const std::string& key, std::vector<uint8_t>* out, uint32_t bufLen = 0);
HXK_ReturnStatus ValtryRestore(hxk_PortID port, const std::string& key, std::span<const uint8_t> bytes,
                               uint64_t elapsedMs);

}  // namespace hxk::gns
