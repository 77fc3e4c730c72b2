// Converters of the commands on a filter's connections: counts, rates, the
// default connection action, removal, per-connection read-outs and the
// actions of named connections.
#pragma once

#include <cstdint>

#include "lumo2pf/lumo2pf.h"
#include "lumo_pf/pf_ioctl.h"

namespace lumo {

// Connection action codes of the library (0 to 4) as the engine's actions.
constexpr uint32_t kLumoConnActionCodes = 5;
inline constexpr uint8_t kLumoConnActionToEngine[kLumoConnActionCodes] = {11, 1, 1, 0, 18};

// A connection as the library names it (40 bytes):
//
//   0               16              32      34      36      38  39
//   +---------------+---------------+-------+-------+-------+---+---+
//   | source [16]   | destination   | sport | dport | bits  | - | p |
//   +---------------+---------------+-------+-------+-------+---+---+
//
// IPv4 uses the first 4 bytes of an address; ports as stored (network
// order).  The u16 at 36: bit 0 IPv6, bits 1-2 direction (1 in, 2 out),
// bits 3-10 the action code.  p: the IP protocol.
struct __attribute__((packed)) FWConnection_ {
  uint8_t src[16];
  uint8_t dst[16];
  uint16_t sport;
  uint16_t dport;
  uint16_t bits;
  uint8_t unused;
  uint8_t proto;

  bool v6() const { return bits & 1u; }
  uint32_t direction() const { return (bits >> 1) & 3u; }
  uint32_t action() const { return (bits >> 3) & 0xffu; }
};
static_assert(sizeof(FWConnection_) == 40);
constexpr uint32_t kLumoConnIn = 1, kLumoConnOut = 2;

// The engine's key of the connection; 0, or 22 (EINVAL) when its direction
// is neither inbound nor outbound.
int LUMOConvertFWConnToPfStateCmp(const FWConnection_* conn, pf_state_cmp_key* key);

// The engine's action flags of each action code: code 1 is requested
// rather than set, which keeps it apart from code 2 (the same action).
inline constexpr uint8_t kLumoConnActionFlag[kLumoConnActionCodes] = {
    PF_STATE_ACTION_SET, PF_STATE_ACTION_REQUESTED, PF_STATE_ACTION_SET, PF_STATE_ACTION_SET, PF_STATE_ACTION_SET};

uint32_t LUMOConversionGetConnectionCount(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionSetConnectionActionByFilter(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionClearAllConnection(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetCpsStat(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetConnAttrInfo(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionSetConnAttr(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionAddDomain2IPMapping(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetRTTData(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionSetConnectionByList(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionSetNConnActionByTuple(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionSetNConnActionByConnId(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);

}  // namespace lumo
