// Converters of the engine's counters as operators and the statistics
// exporter read them: interface counters and flood protection.
#pragma once

#include "lumo2pf/lumo2pf.h"

namespace lumo {

// A failed engine request of a read-out: logged as "<fn>: <what>: <error>"
// with its status set (26 for errors other than 12 and 22).
uint32_t LUMOReadoutFailed(const char* fn, const char* what, int error, uint32_t* status);
// A body of the wrong size: "<fn>: <what> structure mismatch", status 25.
uint32_t LUMOReadoutMismatch(const char* fn, const char* what, uint32_t* status);

uint32_t LUMOConversionGetKifStat(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionSetKifStat(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetFloodStat(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);

}  // namespace lumo
