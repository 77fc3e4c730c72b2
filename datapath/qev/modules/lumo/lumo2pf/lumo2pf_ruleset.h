// Rule sets of a filter as the commands name them: an id of at most 63
// characters (empty: the root rule set, where a filter's evaluation starts),
// an anchor with five rule lists in the engine.
//
// Bodies:
//   6, 7  rule set id [64] | ...
//   36    4 bytes, not read
#pragma once

#include <cstdint>

#include "lumo2pf/lumo2pf.h"

namespace lumo {

constexpr uint32_t kLumoRuleSetIdLen = 64;

struct __attribute__((packed)) LumoRuleSetIdBody {
  char id[kLumoRuleSetIdLen];
};

uint32_t LUMOConversionClearRuleSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionDestroyRuleSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionClearRootRuleSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);

}  // namespace lumo
