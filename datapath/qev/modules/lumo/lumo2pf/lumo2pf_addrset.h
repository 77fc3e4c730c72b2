// Address sets read back with their addresses.
//
//   0      38       42        46        50      54         62     70
//   +------+--------+---------+---------+-------+----------+------+----------------
//   | id   | (pad)  | capacity| position| count | realized | gen  | addresses, 144 each
//   +------+--------+---------+---------+-------+----------+------+----------------
#pragma once

#include <cstdint>

#include "lumo2pf/lumo2pf.h"
#include "lumo2pf/lumo2pf_addr.h"
#include "lumo2pf/lumo2pf_query.h"

namespace lumo {

struct __attribute__((packed)) LumoAddrSetAddrsBody {
  char id[kLumoAddrSetIdLen];
  uint32_t pad;
  uint32_t capacity;
  uint32_t position;  // only 0: the engine reads a set whole
  uint32_t count;
  uint64_t realized;
  uint64_t gen;
  LumoAddress addrs[];
};
static_assert(sizeof(LumoAddrSetAddrsBody) == 70);

uint32_t LUMOConversionGetAddressOfAddrSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);

}  // namespace lumo
