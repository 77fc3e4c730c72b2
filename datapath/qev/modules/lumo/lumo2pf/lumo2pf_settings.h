// Settings of a filter's engine interface record, read and changed one
// command at a time: interface flags, fail policy, IDS mode, timeouts,
// flood limits, the export version, debug levels, the DNS profile and the
// fast-path flag.
//
// Bodies (host order):
//   93 86 58 49 44  u8: bit 0 on/off         94 45  u8: bit 0 receives
//   59              4 bytes, bit 0 of byte 0 receives
//   39 40           u32 flags | 4 names [40] x 32 | 1284 booleans [32]
//   31 35           u8 fail policy: 0 open, 1 closed
//   41 42           u32 values [23] | 92 selection bytes [23] | 115 unused
//   79              nine i32 flood settings
//   54 55           u32 export version
//   32 33           u16 component (bits 0-15) | 2 u8 component (bits 16-23)
//                   | 3 u8 level (bits 0-3)
//   34              levels [22] | 22 u8 components (22) | 23 unused
//   84 85           u32 result | 4 u8 TTL kind | 5 u32 TTL value | 9 u32
//                   resolver addresses (packed, 13 bytes)
//   69              u32 value | 4 u32 get (non-zero) or set
#pragma once

#include <cstdint>

#include "lumo2pf/lumo2pf.h"

namespace lumo {

constexpr uint32_t kLumoKifFlagSlots = 32, kLumoKifFlagNameLen = 40;
struct __attribute__((packed)) LumoKifFlagsBody {
  uint32_t flags;
  char names[kLumoKifFlagSlots][kLumoKifFlagNameLen];
  uint8_t on[kLumoKifFlagSlots];
};
static_assert(sizeof(LumoKifFlagsBody) == 1316);

constexpr uint32_t kLumoTimeouts = 23;
struct __attribute__((packed)) LumoTimeoutBody {
  uint32_t value[kLumoTimeouts];
  uint8_t selected[kLumoTimeouts];
  uint8_t unused;
};
static_assert(sizeof(LumoTimeoutBody) == 116);

struct __attribute__((packed)) LumoDebugBody {
  uint16_t component_lo;
  uint8_t component_hi;
  uint8_t level;
};
static_assert(sizeof(LumoDebugBody) == 4);

constexpr uint32_t kLumoDebugComponents = 22;
struct __attribute__((packed)) LumoDebugStatusBody {
  uint8_t levels[kLumoDebugComponents];
  uint8_t count;
  uint8_t unused;
};
static_assert(sizeof(LumoDebugStatusBody) == 24);

struct __attribute__((packed)) LumoDnsProfileBody {
  uint32_t result;
  uint8_t ttl_kind;
  uint32_t ttl_value;
  uint32_t resolvers;
};
static_assert(sizeof(LumoDnsProfileBody) == 13);

uint32_t LUMOConversionSetIDSMode(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetIDSMode(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionConfigL7CopyMode(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionConfigTCPStrict(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetTCPStrict(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionConfigICMPErrPktDrop(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionConfigSharedAddrSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
// Also how spoof-guard commands learn which form of spoof guard is in use.
uint32_t LUMOConversionGetSharedAddrSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetKifFlags(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionModifyKifFlags(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionSetFailPolicy(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetFailPolicy(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionSetTimeout(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetTimeout(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionSetFloodCfg(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionSetValtryExportVer(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetValtryExportVer(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionEnableVerbose(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionDebugComponent(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionDebugStatus(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionSetDnsConfigProfile(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetDnsConfigProfile(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionKifFastPathFlag(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);

}  // namespace lumo
