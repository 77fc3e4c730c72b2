// Converters of the user-to-SID mappings the guest-context services push:
// adding and removing a user's entry, and reading the entries back.
#pragma once

#include "lumo2pf/lumo2pf.h"

namespace lumo {

uint32_t LUMOConversionSetUid2SidMapping(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetUid2SidMapping(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetUid2SidMappingSize(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);

}  // namespace lumo
