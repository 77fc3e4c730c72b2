// The router module's L2 bridge: bridge instances with their settings,
// networks, ports and forwarding table, bridge interfaces and endpoints.
#include <cstdlib>

#include "gnrhxk_call.h"

using namespace gnrhxk;

namespace {

// Result capacities: each allocating or filling list Get reserves room for this many entries,
// however few arrive, and drops the rest without an error.
constexpr uint32_t kMaxBridges = 500, kMaxNetworks = 4000, kMaxPorts = 4000, kMaxFdb = 4096;
// Offsets are reused between commands: byte 64 is a value or flag here and the switch name in the
// interface commands below, so the command number decides how the field reads.
constexpr uint32_t kBridgeValue = 64, kConfigValue = 104, kRepMode = 108;
constexpr int kFirstConfig = 67, kLastConfig = 70;
constexpr uint32_t kSwitch = 64, kMcastAddr = 328, kNetType = 352, kSegment = 356;
// The MAC text fills bytes 84 to 101 and the flags follow at 102. Its 18 bytes hold 17 characters
// and the NUL, just enough for aa:bb:cc:dd:ee:ff.
constexpr uint32_t kVlan = 68, kVxlan = 72, kByNetwork = 76, kFdbPort = 80, kFdbMac = 84, kMacLen = 18;
constexpr uint32_t kFdbFlags = 102, kFdbSet = 104;
constexpr uint32_t kEpEndpoint = 128, kEpLogicalSwitch2 = 256, kEpVlan = 528, kEpCluster = 530;
constexpr uint32_t kEpFlag = 594, kEpHa = 595;

// Numbers are copied raw and texts one character short of their width, so the zeroed result
// supplies the NUL even when the module's text fills its field. Both sides use the struct's own
// offsets, so its layout must match the module's record.
void ConvertBridge(const uint8_t* from, uint8_t* to) {
  CopyAt(from, to, 0, offsetof(GnrhxkBridgeInstance, name));
  CopyTextAt(from, to, offsetof(GnrhxkBridgeInstance, name), kNameLen);
  CopyAt(from, to, offsetof(GnrhxkBridgeInstance, id), 2 * sizeof(uint32_t));
  CopyTextAt(from, to, offsetof(GnrhxkBridgeInstance, portset), sizeof(GnrhxkBridgeInstance::portset));
  CopyTextAt(from, to, offsetof(GnrhxkBridgeInstance, switchName), sizeof(GnrhxkBridgeInstance::switchName));
  CopyAt(from, to, offsetof(GnrhxkBridgeInstance, numUplinks), sizeof(uint32_t));
  // Takes everything to the end of the struct, so a text field added there would need its own
  // CopyTextAt.
  CopyAt(from, to, offsetof(GnrhxkBridgeInstance, ageingTime),
         sizeof(GnrhxkBridgeInstance) - offsetof(GnrhxkBridgeInstance, ageingTime));
}

void ConvertNetwork(const uint8_t* from, uint8_t* to) {
  // Stops before reserved, which therefore stays zero in the result.
  CopyAt(from, to, 0, offsetof(GnrhxkBridgeNetwork, reserved));
}

GnrRequest OfBridge(const char* bridge) {
  GnrRequest r;
  r.Text(kName, kNameLen, bridge);
  return r;
}

// A network of the bridge: VLAN, VXLAN and the by-network marker.
GnrRequest OfNetwork(const char* bridge, uint16_t vlan, uint32_t vxlan) {
  GnrRequest r = OfBridge(bridge);
  r.U32(kVlan, vlan).U32(kVxlan, vxlan).U32(kByNetwork, 1);
  return r;
}

int BridgeValue(int number, const char* bridge, uint32_t offset, uint32_t value) {
  // Checked before the request is built, because a null name would otherwise be sent as an empty
  // one.
  if (Missing({bridge})) return -1;
  GnrRequest r = OfBridge(bridge);
  r.U32(offset, value);
  return Apply(number, r);
}

int BridgeFlag(int number, const char* bridge, uint8_t flag) {
  if (Missing({bridge})) return -1;
  GnrRequest r = OfBridge(bridge);
  // Writes one byte where BridgeValue writes four; the other three stay zero.
  r.U8(kBridgeValue, flag);
  return Apply(number, r);
}

int BeRecord(int number, const char* lif, void* buffer, uint32_t length) {
  // The buffer must have room for length bytes: IntoBuffer clears all of them before the command
  // is sent.
  if (Missing({lif, buffer})) return -1;
  GnrRequest r;
  r.Text(kLifName, kNameLen, lif);
  return IntoBuffer(On(number, r), buffer, length);
}

// The public Gets allocate the holder their builder fills.
template <typename Build>
int Allocated(GnrhxkList** result, Build build) {
  // On success the holder and its array belong to the caller. If the builder fails, even on its
  // own argument check, the holder is freed and the result is null.
  if (Missing({result})) return -1;
  *result = static_cast<GnrhxkList*>(std::calloc(1, sizeof(GnrhxkList)));
  if (*result == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  if (build(*result) == 0) return 0;
  // Saved because the free below may change the errno the builder left.
  const int error = errno;
  std::free(*result);
  *result = nullptr;
  errno = error;
  return -1;
}

}  // namespace

extern "C" {

int GNRHXK_BridgeAdd(const char* bridge, uint32_t id) { return BridgeValue(52, bridge, kBridgeValue, id); }
int GNRHXK_BridgeDel(const char* bridge, uint32_t id) { return BridgeValue(53, bridge, kBridgeValue, id); }
int GNRHXK_BridgeEnable(const char* bridge, uint8_t setHaState) { return BridgeFlag(54, bridge, setHaState); }
int GNRHXK_BridgeDisable(const char* bridge, uint8_t setHaState) { return BridgeFlag(55, bridge, setHaState); }
int GNRHXK_BridgeSetHAAdminState(const char* bridge, uint32_t state) {
  return BridgeValue(117, bridge, kBridgeValue, state);
}

// Only the four settings' commands: this is not a way to send any command.
int GNRHXK_BridgeSetConfig(const char* bridge, int command, uint32_t value) {
  // The bounds are inclusive, 67 to 70. Without them a caller's 66 would go out as the command
  // that clears the forwarding table.
  if (command < kFirstConfig || command > kLastConfig) {
    errno = EINVAL;
    return -1;
  }
  return BridgeValue(command, bridge, kConfigValue, value);
}

int GNRHXK_SetBridgeRepMode(const char* bridge, uint32_t mode) {
  if (Missing({bridge})) return -1;
  GnrRequest r = OfBridge(bridge);
  r.U32(kRepMode, mode);
  // Queued, so it goes through the process's sender when one is set; the other bridge settings use
  // Apply and go straight to the device.
  return Queued(48, r);
}

int GNRHXK_SetBridgeLif(const char* lif, const char* switchName, uint32_t networkType, uint32_t segmentId,
                        uint32_t mcastIp, const char* bridge, int add) {
  if (Missing({lif, switchName, bridge})) return -1;
  GnrRequest r = OfBridge(bridge);
  r.Text(kSwitch, kNameLen, switchName).Text(kLifName, kNameLen, lif).U32(kMcastAddr, mcastIp);
  r.U32(kNetType, networkType).U32(kSegment, segmentId);
  // Adding and removing send the same filled request; only the command number differs.
  return Apply(add != 0 ? 56 : 57, r);
}

int GNRHXKGetBridgeInstances(GnrhxkList* holder) {
  // The holder must come in zero: its entries pointer is overwritten on success, and freed when
  // the command fails.
  if (Missing({holder})) return -1;
  GnrRequest r;
  return FillList(On(60, r), ShapeOf<GnrhxkBridgeInstance>(kMaxBridges), ConvertBridge, holder);
}

int GNRHXK_GetBridgeInstances(GnrhxkList** result) { return Allocated(result, GNRHXKGetBridgeInstances); }

int GNRHXK_GetBridgeInstance(const char* bridge, GnrhxkBridgeInstance** result) {
  // Tested apart from the bridge so that the result can be set to null first; a missing bridge
  // then still leaves a null result.
  if (Missing({result})) return -1;
  *result = nullptr;
  if (Missing({bridge})) return -1;
  GnrRequest r = OfBridge(bridge);
  return GetOne(On(61, r), ConvertBridge, result);
}

// The first argument goes into the name field and the bridge over it.
int GNRHXKGetBridgeNetworks(const char* name, const char* bridge, GnrhxkList* holder) {
  if (Missing({bridge, holder})) return -1;
  GnrRequest r;
  // The second Text clears the whole field before copying, so a longer first name leaves no tail:
  // "overlay" and then "br0" sends just "br0". The name itself may be null.
  r.Text(kName, kNameLen, name).Text(kName, kNameLen, bridge);
  return FillList(On(62, r), ShapeOf<GnrhxkBridgeNetwork>(kMaxNetworks), ConvertNetwork, holder);
}

int GNRHXK_GetBridgeNetworks(const char* name, const char* bridge, GnrhxkList** result) {
  // Capturing by reference is fine here, as Allocated runs the builder before it returns.
  return Allocated(result, [&](GnrhxkList* h) { return GNRHXKGetBridgeNetworks(name, bridge, h); });
}

int GNRHXKGetBridgePorts(const char* name, const char* bridge, uint16_t vlan, uint32_t vxlan, GnrhxkList* holder) {
  if (Missing({bridge, holder})) return -1;
  GnrRequest r = OfNetwork(bridge, vlan, vxlan);
  // OfNetwork has already written the bridge. Writing name replaces it, so the bridge has to be
  // written again last.
  r.Text(kName, kNameLen, name).Text(kName, kNameLen, bridge);
  return FillList(On(63, r), ShapeOf<GnrhxkBridgePort>(kMaxPorts), CopyRecord<sizeof(GnrhxkBridgePort)>, holder);
}

int GNRHXK_GetBridgePorts(const char* name, const char* bridge, uint16_t vlan, uint32_t vxlan, GnrhxkList** result) {
  return Allocated(result, [&](GnrhxkList* h) { return GNRHXKGetBridgePorts(name, bridge, vlan, vxlan, h); });
}

int GNRHXKGetBridgeFdbEntries(const char* bridge, uint16_t vlan, uint32_t vxlan, GnrhxkList* holder) {
  if (Missing({bridge, holder})) return -1;
  GnrRequest r = OfNetwork(bridge, vlan, vxlan);
  return FillList(On(64, r), ShapeOf<GnrhxkFdbEntry>(kMaxFdb), CopyRecord<sizeof(GnrhxkFdbEntry)>, holder);
}

int GNRHXK_GetBridgeFdbEntries(const char* bridge, uint16_t vlan, uint32_t vxlan, GnrhxkList** result) {
  return Allocated(result, [&](GnrhxkList* h) { return GNRHXKGetBridgeFdbEntries(bridge, vlan, vxlan, h); });
}

int GNRHXK_BridgeSetFdbEntry(const char* bridge, const char* mac, uint16_t vlan, uint32_t vxlan, uint32_t port,
                             uint8_t flags) {
  if (Missing({bridge})) return -1;
  GnrRequest r = OfNetwork(bridge, vlan, vxlan);
  // The mac is not checked: a null one leaves the field zero, and one longer than 17 characters is
  // cut.
  r.U32(kFdbPort, port).Text(kFdbMac, kMacLen, mac).U8(kFdbFlags, flags).U8(kFdbSet, 1);
  return Apply(65, r);
}

int GNRHXK_BridgeClearFdbTable(const char* bridge, uint16_t vlan, uint32_t vxlan) {
  if (Missing({bridge})) return -1;
  GnrRequest r = OfNetwork(bridge, vlan, vxlan);
  return Apply(66, r);
}

int GNRHXK_GetBeStats(const char* lif, void* buffer) { return BeRecord(49, lif, buffer, GNRHXK_BE_STATS_LEN); }
int GNRHXK_GetBeStatus(const char* lif, void* buffer) { return BeRecord(50, lif, buffer, GNRHXK_BE_STATUS_LEN); }

int GNRHXK_GetBeAll(void* buffer, uint32_t size, uint32_t* count) {
  if (Missing({buffer, count})) return -1;
  GnrRequest r;
  uint32_t length = 0;
  // On failure the count is left untouched, while the buffer has already been cleared.
  if (IntoBuffer(On(51, r), buffer, size, &length) != 0) return -1;
  *count = length / GNRHXK_BE_RECORD_LEN;
  return 0;
}

int GNRHXK_AddBridgeEndpoint(const char* logicalSwitch, const char* switchName, const char* endpoint,
                             uint32_t networkType, uint32_t segmentId, const char* logicalSwitch2, uint16_t vlan,
                             uint8_t flag, const char* cluster, uint8_t haEnable) {
  // Only these three are required. A null logicalSwitch2 or cluster goes out as an empty field.
  if (Missing({logicalSwitch, switchName, endpoint})) return -1;
  GnrRequest r;
  r.Text(kSwitch, kNameLen, switchName).Text(kEpEndpoint, kNameLen, endpoint);
  r.Text(kLifName, kNameLen, logicalSwitch).Text(kEpLogicalSwitch2, kNameLen, logicalSwitch2);
  r.U32(kNetType, networkType).U32(kSegment, segmentId).U16(kEpVlan, vlan).Text(kEpCluster, kNameLen, cluster);
  r.U8(kEpFlag, flag).U8(kEpHa, haEnable);
  return Queued(44, r);
}

int GNRHXK_DelBridgeEndpoint(const char* logicalSwitch, const char* endpoint) {
  if (Missing({logicalSwitch, endpoint})) return -1;
  GnrRequest r;
  // Deletion names the endpoint by these two texts alone, at the same offsets the add uses.
  r.Text(kEpEndpoint, kNameLen, endpoint).Text(kLifName, kNameLen, logicalSwitch);
  return Queued(45, r);
}

int GNRHXK_FlushBridgeEndpoint(uint8_t phase) {
  GnrRequest r;
  // The request is empty, so the phase is told only by the command: 46 for any nonzero value, 47
  // for zero.
  return Queued(phase != 0 ? 46 : 47, r);
}

void GNRHXK_ReleaseBridgeInstance(GnrhxkBridgeInstance* record) { std::free(record); }
// The list releases free the holder as well as its array, so they suit holders from the allocating
// Gets. A holder on the caller's stack that a GNRHXKGet call filled must have only its entries
// freed.
void GNRHXK_ReleaseBridgeInstances(GnrhxkList* list) { GnrhxkFreeList(list); }
void GNRHXK_ReleaseBridgeNetworks(GnrhxkList* list) { GnrhxkFreeList(list); }
void GNRHXK_ReleaseBridgePorts(GnrhxkList* list) { GnrhxkFreeList(list); }
void GNRHXK_ReleaseBridgeFdbEntries(GnrhxkList* list) { GnrhxkFreeList(list); }
void GNRHXK_ReleaseBridgeNetwork(GnrhxkBridgeNetwork* record) { std::free(record); }

}  // extern "C"
