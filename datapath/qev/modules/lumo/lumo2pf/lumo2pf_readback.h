// Reading a rule set's rules back as the records that made them.
//
// Body of command 10:
//   0 rule set id [64] | 64 u32 capacity | 68 u32 first position | 72 u16
//   request flags (bit 0: by position) | 74 u8 list (bits 0-2: 0 filter,
//   1 nat, 2 and 3 rdr, 4 idp, 5 env) | 76 u32 returned | 80 u64 commit
//   time | 88 u64 generation | 96 rule ids [capacity] | then the records
#pragma once

#include <cstdint>

#include "lumo2pf/lumo2pf_ruleset.h"

namespace lumo {

struct __attribute__((packed)) LumoGetRuleBody {
  char id[kLumoRuleSetIdLen];
  uint32_t capacity;
  uint32_t first;
  uint16_t flags;
  uint8_t list;
  uint8_t pad;
  uint32_t returned;
  uint64_t commitTime;
  uint64_t gen;
};
static_assert(sizeof(LumoGetRuleBody) == 96);

constexpr uint16_t kLumoGetByPosition = 1u << 0;

uint32_t LUMOConversionGetRuleOfRuleSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
// An engine container reference as the first 42 bytes of a message address.
uint32_t LUMOConvertProfileToMsg(pfi_kif* kif, const pf_rule_profile* in, LumoAddress* out);
// One engine rule (with its jump target) into a zeroed record.
uint32_t LUMOConvertRuleToMsg(pfi_kif* kif, const pfioc_rule* pr, LumoRuleRecord* rec);

}  // namespace lumo
