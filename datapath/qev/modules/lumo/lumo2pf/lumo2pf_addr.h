// Addresses between the command bodies and the engine: the 144-byte message
// address against the engine's address record, rule address,
// container (profile) reference, table entry and translation pool.
//
// Message address (addresses and masks in network order):
//   0 u16 kind | 2 u8 flags (bit 0 negated) | 3 pad | 4 value (140):
//     1, 5  IPv4 address 4 | 8 u8 prefix (5)
//     2, 6  IPv6 address 4 | 20 u8 prefix (6)
//     7, 9  MAC 4 | 10 mask (9)
//     11    NUL-terminated address-set or container name 4 (38)
#pragma once

#include <cstdint>

#include "lumo2pf/lumo2pf.h"
#include "lumo_pf/pf_table.h"
#include "lumo_pf/pfvar.h"

namespace lumo {

enum LumoAddressKind : uint16_t {
  kLumoAddrAny = 0,
  kLumoAddrIPv4 = 1,
  kLumoAddrIPv6 = 2,
  kLumoAddrIPv4Range = 3,
  kLumoAddrIPv6Range = 4,
  kLumoAddrIPv4CIDR = 5,
  kLumoAddrIPv6CIDR = 6,
  kLumoAddrEther = 7,
  kLumoAddrEtherRange = 8,
  kLumoAddrEtherMask = 9,
  kLumoAddrVNic = 10,
  kLumoAddrSetId = 11,
};

constexpr uint8_t kLumoAddrNegated = 0x01;
// Address-set and container names: 37 characters and their NUL.
constexpr uint32_t kLumoAddrNameLen = 38;
constexpr uint32_t kLumoMacLen = 6;

struct __attribute__((packed)) LumoAddress {
  uint16_t kind;
  uint8_t flags;
  uint8_t pad;
  union __attribute__((packed)) {
    uint8_t raw[140];
    struct __attribute__((packed)) {
      uint8_t addr[4];
      uint8_t prefix;
    } v4;
    struct __attribute__((packed)) {
      uint8_t addr[16];
      uint8_t prefix;
    } v6;
    struct __attribute__((packed)) {
      uint8_t addr[kLumoMacLen];
      uint8_t mask[kLumoMacLen];
    } mac;
    char name[kLumoAddrNameLen];
  } u;
};
static_assert(sizeof(LumoAddress) == 144);

// Message to engine.  The outputs come zeroed; only what the kind needs is
// written.  HXK_OK or HXK_FAILURE; no command status is set here.
uint32_t LUMOConvertMsgToAddrWrap(pfi_kif* kif, const LumoAddress* msg, pf_addr_wrap* out, uint8_t* af);
uint32_t LUMOConvertMsgToRuleAddress(pfi_kif* kif, const LumoAddress* msg, pf_rule_addr* out, uint8_t* af);
uint32_t LUMOConvertMsgToProfile(pfi_kif* kif, const LumoAddress* msg, pf_rule_profile* out, uint8_t* af);

// Engine to message; `out` comes zeroed.
uint32_t LUMOConvertAddrWrapToMsg(pfi_kif* kif, const pf_addr_wrap* in, uint8_t af, LumoAddress* out);
uint32_t LUMOConvertRuleAddressToMsg(pfi_kif* kif, const pf_rule_addr* in, uint8_t af, LumoAddress* out);
uint32_t LUMOConvertAddressToMsg(pfi_kif* kif, const pfr_addr* in, LumoAddress* out);

// One address into the pool of the translation rule being built under
// `ticket`; `af` is written only on success.
uint32_t LUMOAddAddr(pfi_kif* kif, uint32_t ticket, const LumoAddress* msg, uint8_t* af);

// The canonical 36-character text of a UUID held as two words (each least
// significant byte first, high word first) into 37 bytes.
constexpr uint32_t kLumoUuidTextLen = 37;
uint32_t uuidhighlow2normalstr(uint64_t high, uint64_t low, char* out);

}  // namespace lumo
