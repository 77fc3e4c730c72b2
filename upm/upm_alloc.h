// Allocation of the records the C interface hands to its callbacks; these
// two keep C++ linkage.
#pragma once

#include <cstdint>

void* UPM_Malloc(uint64_t size);
void UPM_Free(void* pointer);
