// Converters of the engine's table read-outs: the application gateways and
// the connections they expect, the names behind resolved addresses, and the
// load balancer's records.
#pragma once

#include "lumo2pf/lumo2pf.h"

namespace lumo {

uint32_t LUMOConversionGetAlgInfo(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetAlgPortInfo(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionDeleteFqdnTree(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetFqdnCount(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetFqdnEntry(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetUuidEntry(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetLBConfig(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetLBConfigSize(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetLBStat(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetLBStatSize(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionClearLBStat(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);

}  // namespace lumo
