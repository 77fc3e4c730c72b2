// Converters of the commands on a filter's connections: counts, rates, the
// default connection action, removal and per-connection read-outs.
#pragma once

#include "lumo2pf/lumo2pf.h"

namespace lumo {

// Connection action codes of the library (0 to 4) as the engine's actions.
constexpr uint32_t kLumoConnActionCodes = 5;
inline constexpr uint8_t kLumoConnActionToEngine[kLumoConnActionCodes] = {11, 1, 1, 0, 18};

// The engine's errors as the library's statuses: out of memory, invalid
// argument, and "bad update" for the rest.
uint32_t LUMOConnEngineStatus(int error);

uint32_t LUMOConversionGetConnectionCount(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionSetConnectionActionByFilter(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionClearAllConnection(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetCpsStat(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetRTTData(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);

}  // namespace lumo
