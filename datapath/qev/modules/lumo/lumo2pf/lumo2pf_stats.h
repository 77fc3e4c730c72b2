// Converters of the engine's counters as operators and the statistics
// exporter read them: interface counters and flood protection.
#pragma once

#include "lumo2pf/lumo2pf.h"

namespace lumo {

uint32_t LUMOConversionGetKifStat(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionSetKifStat(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetFloodStat(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);

}  // namespace lumo
