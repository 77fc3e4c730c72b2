// Address sets read back with their addresses, their validity for load
// balancing, or their per-address statistics.
//
//   0      38       42        46        50      54         62     70
//   +------+--------+---------+---------+-------+----------+------+----------------
//   | id   | (pad)  | capacity| position| count | realized | gen  | addresses, 144 each   (17)
//   | id   | (pad)  | capacity| position| count | address + validity byte, 145 each       (18)
//   | id   | (pad)  | capacity| position| clear | count    | statistics, 80 each       (19)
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

struct __attribute__((packed)) LumoAddrValid {
  LumoAddress addr;
  uint8_t valid;  // load-balancing validity count
};
static_assert(sizeof(LumoAddrValid) == 145);

struct __attribute__((packed)) LumoAddrSetValidBody {
  char id[kLumoAddrSetIdLen];
  uint32_t pad;
  uint32_t capacity;
  uint32_t position;
  uint32_t count;
  LumoAddrValid addrs[];
};
static_assert(sizeof(LumoAddrSetValidBody) == 54);

// Counters by direction (inbound first), then by verdict (blocked first).
struct __attribute__((packed)) LumoAddrStat {
  uint64_t packets[2][2];
  uint64_t bytes[2][2];
  uint32_t tcpConnections;
  uint32_t tcpConnectionsPeak;
  uint64_t age;  // seconds since the counters were last cleared
};
static_assert(sizeof(LumoAddrStat) == 80);

struct __attribute__((packed)) LumoAddrSetStatBody {
  char id[kLumoAddrSetIdLen];
  uint32_t pad;
  uint32_t capacity;
  uint32_t position;
  uint32_t clear;  // non-zero: counters cleared after reading
  uint32_t count;
  LumoAddrStat stats[];
};
static_assert(sizeof(LumoAddrSetStatBody) == 58);

uint32_t LUMOConversionGetAddressOfAddrSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetAddrValidOfAddrSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetAddressStatOfAddrSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);

}  // namespace lumo
