// Per-rule data of one rule set: the counters of a run of rules, and the
// load-balancing state of a run of redirection rules.
//
// Body (host order): rule-set id [64] | 64 u32 wanted | 68 u32 first
//   position within the kind | 72 u16 bit 0 by position | 74 u8 rule kind
//   (bits 0-2) | 76 u32 returned | 80 rule numbers u32 x wanted | records
//   after them: 64 bytes each (command 11), 160 bytes each (command 12).
#pragma once

#include <cstdint>

#include "lumo2pf/lumo2pf.h"

namespace lumo {

struct __attribute__((packed)) LumoRuleStatsBody {
  char id[64];
  uint32_t wanted;
  uint32_t first;
  uint16_t request_flags;
  uint8_t kind;
  uint8_t pad;
  uint32_t returned;
  // rule numbers, then records
};
static_assert(sizeof(LumoRuleStatsBody) == 80);

// The load-balancing state of one redirection rule.
struct __attribute__((packed)) LumoRuleDlb {
  uint32_t flows;
  uint32_t now;            // seconds since host start
  uint32_t persist_start;  // from when the persistence time-out runs
  uint16_t persist_minutes;
  uint16_t pad;
  uint16_t addr_kind;  // 0 none, 1 IPv4, 2 IPv6
  uint16_t pad2;
  uint8_t addr[16];
  uint8_t zero[124];
};
static_assert(sizeof(LumoRuleDlb) == 160);

// One engine rule's record; `now` is the time of the read.
void LumoFillRuleDlb(const pf_rule& rule, uint32_t now, LumoRuleDlb* out);

uint32_t LUMOConversionGetStatOfRuleSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetDlbOfRuleSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);

}  // namespace lumo
