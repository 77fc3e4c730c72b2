// Records of the rule-transaction commands of the configuration dispatcher
// (pfioctl).  Multi-byte fields are in host byte order.
//
// pfioc_rule (1344 bytes):
//   0 u32 action | 4 u32 ticket | 8 u32 pool ticket | 12 u32 rule number
//   16 anchor path [64] | 80 anchor call [64] | 144 u8 in effect
//   152 u64 commit time | 160 u64 generation | 168 the rule (1176 bytes)
// pfioc_trans: 0 i32 element count | 4 i32 element size (72) | 8 u64
//   generation | elements from 24, each {i32 ruleset kind, anchor [64],
//   u32 ticket}.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pfvar.h"

namespace lumo {

enum : uint32_t {
  DIOCSTART = 0x20004401,
  DIOCSTOP = 0x20004402,
  DIOCADDRULE = 0xC5404404,
  DIOCXBEGIN = 0xC0184451,
  DIOCXCOMMIT = 0xC0184452,
  DIOCXROLLBACK = 0xC0184453,
};

// Tables take part in transactions under this kind.
constexpr int PF_RULESET_TABLE = 8;

struct pfioc_rule {
  uint32_t action;
  uint32_t ticket;
  uint32_t pool_ticket;
  uint32_t nr;
  char anchor[64];
  char anchor_call[64];
  uint8_t in_effect;
  uint8_t pad[7];
  uint64_t commit_time;
  uint64_t gen;
  pf_rule rule;
};
static_assert(sizeof(pfioc_rule) == 1344);
static_assert(offsetof(pfioc_rule, rule) == 168);

struct pfioc_trans_e {
  int32_t rs_num;
  char anchor[64];
  uint32_t ticket;
};
static_assert(sizeof(pfioc_trans_e) == 72);

struct pfioc_trans {
  int32_t size;
  int32_t esize;
  uint64_t gen;
  uint8_t unused[8];
  // The elements follow at offset 24.
};
static_assert(sizeof(pfioc_trans) == 24);

// Appends one rule to an open transaction; `checked` applies the command's
// refusal of keep-state values above 1 (tests of modulation pass false).
int pf_add_rule(pfi_kif* kif, pfioc_rule* pr, bool checked);
uint32_t pf_calc_rule_hash(const pf_rule* r);
int pf_validate_port(pfi_kif* kif, const pf_rule_addr* a);

}  // namespace lumo
