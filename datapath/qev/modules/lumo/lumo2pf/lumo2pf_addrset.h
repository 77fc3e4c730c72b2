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

#include <cstddef>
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

// A set or container defined whole: its members follow the 94-byte header.
//
//   0      38     46      50     54     58      62       66        86        90     94
//   +------+------+-------+------+------+-------+--------+---------+---------+------+---------
//   | id   | gen  | count | type | size | flags | ticket | (unread)| cleared | (pad)| members
//   +------+------+-------+------+------+-------+--------+---------+---------+------+---------
//
// Type 1 members are addresses of 144 bytes; type 2 members are a TLV chain:
//   94 u32 not read | 98 u32 element count | 102 u32 element bytes | 106 elements
struct __attribute__((packed)) LumoAddrSetCreateBody {
  char id[kLumoAddrSetIdLen];
  uint64_t gen;  // the set's generation once committed
  uint32_t count;
  uint32_t type;
  uint32_t size;  // bytes of member data after the header
  uint8_t flags;
  uint8_t pad[3];
  uint32_t ticket;  // in unless this command begins the transaction
  uint8_t unread[20];
  uint32_t cleared;
  uint8_t pad2[4];
};
static_assert(sizeof(LumoAddrSetCreateBody) == 94 && offsetof(LumoAddrSetCreateBody, ticket) == 62 &&
              offsetof(LumoAddrSetCreateBody, cleared) == 86);

struct __attribute__((packed)) LumoTlvChain {
  uint32_t unread;
  uint32_t count;
  uint32_t size;  // bytes of the elements that follow
};
static_assert(sizeof(LumoTlvChain) == 12);

constexpr uint32_t kLumoSetOfAddresses = 1;
constexpr uint32_t kLumoSetOfAttributes = 2;
constexpr uint8_t kLumoSetBegin = 1, kLumoSetCommit = 2;

// A container's attribute values read back (command 56): the TLV chain at
// 70 and its elements, each 8 bytes of header and its value, from 82.
//
//   0      38      42        46       50      54         62      70      82
//   +------+-------+---------+--------+-------+----------+-------+-------+---------
//   | id   | (pad) | capacity| (pad)  | count | realized | (pad) | chain | elements
//   +------+-------+---------+--------+-------+----------+-------+-------+---------
struct __attribute__((packed)) LumoContainerBody {
  char id[kLumoAddrSetIdLen];
  uint32_t pad;
  uint32_t capacity;
  uint32_t pad2;
  uint32_t count;
  uint64_t realized;
  uint8_t pad3[8];
};
static_assert(sizeof(LumoContainerBody) == 70);

uint32_t LUMOConversionGetElementsOfContainer(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionCreateAddrSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetAddressOfAddrSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetAddrValidOfAddrSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetAddressStatOfAddrSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);

}  // namespace lumo
