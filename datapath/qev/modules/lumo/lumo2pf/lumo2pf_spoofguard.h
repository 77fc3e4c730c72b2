// Spoof guard of a filter: the MAC address and the IP addresses its guest
// may use, set, read back, removed and counted, and the short interface
// name of the engine's packet-log lines.
//
// A filter with shared address sets keeps a list of up to 1024 addresses;
// one without keeps one address or one address set (the classic form).
//
// Bodies (host order):
//   25 27  MAC [6] | 6 u8 bit 0 enabled | 8 u32 addresses | 12 message
//          addresses [144] each (kind at 0, value at 4)
//   26     MAC [6]
//   28     seven u64 counters (out)
//   60     u32 information type (1) | 4 name, NUL-terminated
#pragma once

#include <cstdint>

#include "lumo2pf/lumo2pf.h"

namespace lumo {

constexpr uint32_t kLumoSpoofGuardMaxAddrs = 1024;

struct __attribute__((packed)) LumoSpoofGuardBody {
  uint8_t mac[6];
  uint8_t enabled;
  uint8_t pad;
  uint32_t count;
  // message addresses follow
};
static_assert(sizeof(LumoSpoofGuardBody) == 12);

uint32_t LUMOConversionCreateSpoofGuard(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionCheckSpoofGuard(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionDeleteSpoofGuard(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetSpoofGuardStat(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionSetKifInfo(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);

}  // namespace lumo
