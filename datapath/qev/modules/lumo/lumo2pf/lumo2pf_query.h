// Reading back what a filter holds: its rule sets, its root rule sets, rule
// counts, address sets with their sizes and statistics, and the per-set
// statistics and load-balancing switches.
//
// Bodies (host order):
//   1  u32 rule sets (out)
//   2  u32 wanted | 4 u32 first position | 8 u32 returned | 12 ids [64] each
//   4  layer-3 root id [64] | 64 layer-2 root id [64] | 128 u32 unused
//   8  id [64] | 64 u8 rule kind (bits 0-2) | 68 u32 rules (out)
//   9  id [64] | 64 u32 rules | 68 u64 commit time | 76 u64 generation
//   14 set id [38] | 38 u32 tables removed
//   15 set id [38] | 38 u32 addresses | 42 u32 type | 46 u32 serialized size
//   16 set id [38] | 38 u32 addresses | 42 u64 realization time | 50 u64 gen
//   20 u32 unused | 4 u32 address sets (out)
//   21 u32 unused | 4 u32 wanted | 8 u32 position (0) | 12 u32 returned |
//      16 set ids [38] each
//   22 u32 unused | 4 u32 wanted | 8 u32 clear | 12 u32 returned | 16
//      statistics entries [130] each
//   46 u32 operation | 4 set id [38] | 42 address [144] | 186 u32 result A |
//      190 u32 result B
#pragma once

#include <cstdint>

#include "lumo2pf/lumo2pf.h"
#include "lumo2pf/lumo2pf_addr.h"
#include "lumo2pf/lumo2pf_trans.h"
#include "lumo_pf/pf_table.h"

namespace lumo {

constexpr uint32_t kLumoRuleSetIdLen = 64;
constexpr uint32_t kLumoAddrSetIdLen = 38;

struct __attribute__((packed)) LumoRuleSetListBody {
  uint32_t wanted;
  uint32_t first;
  uint32_t returned;
  // ids follow
};
static_assert(sizeof(LumoRuleSetListBody) == 12);

struct __attribute__((packed)) LumoRootRuleSetBody {
  char l3[kLumoRuleSetIdLen];
  char l2[kLumoRuleSetIdLen];
  uint32_t unused;
};
static_assert(sizeof(LumoRootRuleSetBody) == 132);

struct __attribute__((packed)) LumoRuleCountBody {
  char id[kLumoRuleSetIdLen];
  uint8_t kind;
  uint8_t pad[3];
  uint32_t count;
};
static_assert(sizeof(LumoRuleCountBody) == 72);

struct __attribute__((packed)) LumoRuleSetInfoBody {
  char id[kLumoRuleSetIdLen];
  uint32_t count;
  uint64_t commit_time;
  uint64_t gen;
};
static_assert(sizeof(LumoRuleSetInfoBody) == 84);

struct __attribute__((packed)) LumoAddrSetDestroyBody {
  char id[kLumoAddrSetIdLen];
  uint32_t removed;
};
static_assert(sizeof(LumoAddrSetDestroyBody) == 42);

struct __attribute__((packed)) LumoAddrSetSizeBody {
  char id[kLumoAddrSetIdLen];
  uint32_t count;
  uint32_t type;
  uint32_t size;
};
static_assert(sizeof(LumoAddrSetSizeBody) == 50);

struct __attribute__((packed)) LumoAddrSetInfoBody {
  char id[kLumoAddrSetIdLen];
  uint32_t count;
  uint64_t realized;
  uint64_t gen;
};
static_assert(sizeof(LumoAddrSetInfoBody) == 58);

struct __attribute__((packed)) LumoAddrSetCountBody {
  uint32_t unused;
  uint32_t count;
};

struct __attribute__((packed)) LumoAddrSetListBody {
  uint32_t unused;
  uint32_t wanted;
  uint32_t position_or_clear;
  uint32_t returned;
  // entries follow
};
static_assert(sizeof(LumoAddrSetListBody) == 16);

// Per-direction counters stay 0: the engine keeps none per table.
struct __attribute__((packed)) LumoAddrSetStat {
  char id[kLumoAddrSetIdLen];
  uint64_t traffic[8];
  uint64_t matches;
  uint64_t nomatches;
  uint64_t since_clear;
  uint32_t refs;
};
static_assert(sizeof(LumoAddrSetStat) == 130);

struct __attribute__((packed)) LumoAddrSetCfgBody {
  uint32_t op;
  char id[kLumoAddrSetIdLen];
  LumoAddress addr;
  uint32_t result_a;
  uint32_t result_b;
};
static_assert(sizeof(LumoAddrSetCfgBody) == 194);

// A message address into a table entry (zeroed by the caller).
uint32_t LUMOConvertAddrSetAddress(pfi_kif* kif, const LumoAddress* addr, pfr_addr* entry);

// The engine's rule action that selects a list in rule requests.
uint8_t LumoRuleListAction(LumoTxnList list);

uint32_t LUMOConversionGetRuleSetCount(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetRuleSetList(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetRootRuleSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetRuleCountOfRuleSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetRuleSetInfo(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionDestroyAddrSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetAddrSetTypeAndSize(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetAddrSetInfo(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetAddrSetCount(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetAddrSetList(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetAddrSetStatList(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionSetAddrSetCfg(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);

}  // namespace lumo
