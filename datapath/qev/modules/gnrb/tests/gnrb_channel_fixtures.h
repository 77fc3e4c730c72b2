// Messages of the router's control-plane channel as the configuration
// agent frames them, byte for byte: the agent's encoder must produce these.
// Hex with blanks between fields; multi-byte fields big-endian.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/testing/hex.h"

namespace gnrbtest {

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(const std::string& text) {
  const std::string bytes = ozn::testing::FromHex(text);
  return Bytes(bytes.begin(), bytes.end());
}

// A 64-byte NUL-padded name field.
inline std::string NameHex(const std::string& name) {
  std::string field = name.substr(0, 64);
  field.resize(64, '\0');
  return ozn::testing::ToHex(field) + " ";
}

// INSTANCE LIST, add "blue" as instance 0x1001, DAD mode 1, wait 1000 s,
// 3 retries.
//   type 8 | length 85 | operation 1 | 2 bytes |
//   id | name (64) | DAD mode | wait | retries
inline const std::string kInstanceAddBlue =
    "0008 0055 0001 0000 "
    "00001001 " +
    NameHex("blue") + "01 000003e8 00000003";

// INSTANCE LIST, delete instance 0x1001 by id.
inline const std::string kInstanceDelBlue =
    "0008 0055 0000 0000 "
    "00001001 " +
    NameHex("blue") + "00 00000000 00000000";

// UPDATE with one ROUTE UPDATE for 0x1001: no deletes, two adds:
// 10.1.0.0/16 through gateway 10.0.1.254 and 192.0.2.0/24 to null.
//   UPDATE: type 4 | length 182
//   ROUTE UPDATE: type 5 | length 178 | instance | deleted 0 | added 2
//   add entry: length | attributes | family 2 | sub-family 1 | flags |
//              prefix length | destination (4) |
//     attribute: type 3 | 2 bytes | next hops 1 |
//       next hop: type (1 gateway, 4 null) | LIF (64) | gateway length |
//                 gateway
inline const std::string kRouteAddTwo =
    "0004 00b6 "
    "0005 00b2 00001001 0000 0002 "
    "55 01 02 01 0000 10 0a010000 "
    "03 0000 01 "
    "01 " +
    NameHex("") +
    "04 0a0001fe "
    "51 01 02 01 0000 18 c0000200 "
    "03 0000 01 "
    "04 " +
    NameHex("") + "00";

// UPDATE with one ROUTE UPDATE for 0x1001 deleting 192.0.2.0/24.
//   delete entry: length 8 | family 2 | sub-family 1 | prefix length |
//                 destination (4)
inline const std::string kRouteDelNull =
    "0004 0018 "
    "0005 0014 00001001 0001 0000 "
    "08 02 01 18 c0000200";

// A gateway next hop 10.0.1.(10 + `n`), on kLifAddA's subnet, without LIF.
inline std::string GatewayHex(int n) {
  char s[16];
  std::snprintf(s, sizeof s, "04 0a0001%02x ", 10 + n);
  return "01 " + NameHex("") + s;
}

// UPDATE with one ROUTE UPDATE for 0x1001 adding 10.2.0.0/16 through the
// eight gateways 10.0.1.11 to 10.0.1.18. The entry is 575 bytes and its
// attribute 564, which their length bytes hold as 0x3f and 0x34.
//   UPDATE: type 4 | length 591
//   ROUTE UPDATE: type 5 | length 587 | instance | deleted 0 | added 1
//   add entry as kRouteAddTwo's, attribute: type 3 | length | 1 byte |
//     next hops 8
inline const std::string kRouteAddEightGateways = [] {
  std::string s = "0004 024f 0005 024b 00001001 0000 0001 3f 01 02 01 0000 10 0a020000 03 34 00 08 ";
  for (int n = 1; n <= 8; ++n) s += GatewayHex(n);
  return s;
}();

// UPDATE with one ROUTE NH UPDATE for 0x1001 removing the gateways
// 10.0.1.17 and 10.0.1.18 of 10.2.0.0/16.
//   ROUTE NH UPDATE: type 20 | length 164 | instance | routes 1 | 2 bytes
//   entry: length 152 | family 2 | sub-family 1 | prefix length |
//          to add 0 | to remove 2 | 2 bytes | destination (4) |
//          the next hops to remove
inline const std::string kRouteNhDelTwo =
    "0004 00a8 0014 00a4 00001001 0001 0000 98 02 01 10 00 02 0000 0a020000 " + GatewayHex(7) + GatewayHex(8);

// The same removing 10.0.1.13 to 10.0.1.16: a 292-byte entry, whose
// length byte holds 0x24.
inline const std::string kRouteNhDelFour = "0004 0134 0014 0130 00001001 0001 0000 24 02 01 10 00 04 0000 0a020000 " +
                                           GatewayHex(3) + GatewayHex(4) + GatewayHex(5) + GatewayHex(6);

// UPDATE with the Gen Number UPDATE closing generation `gen` of 0x1001
// after `tlvs` counted TLVs.
//   type 24 | length 12 | instance | generation (u16) | TLVs (u16)
inline std::string GenNumber(uint16_t gen, uint16_t tlvs) {
  char s[64];
  std::snprintf(s, sizeof s, "0004 0010 0018 000c 00001001 %04x %04x", gen, tlvs);
  return s;
}

// FLUSH of 0x1001's routes, soft.
//   FLUSH: type 6 | length 82
//   TLV 6: length 78 | instance | command 1 | soft 1 | LIF (64) | address
inline const std::string kFlushRoutesSoft =
    "0006 0052 "
    "0006 004e 00001001 01 01 " +
    NameHex("") + "00000000";

// LINK CHANGE: controller 192.168.0.10 up for 0x1001, whose control-plane
// address on this host is 192.168.0.21.
//   type 3 | length 17 | controller | change 0 | instance | address
inline const std::string kLinkUpBlue =
    "0003 0011 c0a8000a 00 "
    "00001001 c0a80015";

// UPDATE with a LIF UPDATE for 0x1001 adding VLAN LIF "lif-a" (VLAN 100)
// with 10.0.1.1/24 on the first switch connection, no relay, profile or
// policy references.
//   LIF UPDATE: type 4 | length 175 | instance | added 1 | deleted 0 |
//               switches 0 | 1 byte
//   add record: name (64) | switch id text (48, empty: the first
//     connection's) | type 1 | addresses 1 | flags 0 | LIF id | 4 bytes |
//     designated address | MAC | uRPF | 1 byte | multicast address |
//     groups 0 |
//     address: family 2 | mask | address (16)
inline const std::string kLifAddA =
    "0004 00b3 "
    "0004 00af 00001001 01 00 00 00 " +
    NameHex("lif-a") + std::string(96, '0') +
    " 01 01 0000 00000064 00000000 00000000 020000000a01 00 00 00000000 0000 "
    "02 ffffff00 0a000101 000000000000000000000000";

// UPDATE with a LIF IP UPDATE for 0x1001 adding 2001:db8:1::1/64 to
// "lif-a" (kLifIpDelV6: deleting it).
//   LIF IP UPDATE: type 13 | length 97 | instance | LIF (64) | deleted |
//                  added |
//   address: family (1 IPv4, else IPv6) | prefix length | address (16)
inline const std::string kLifIpAddV6 =
    "0004 0065 "
    "000d 0061 00001001 " +
    NameHex("lif-a") + "0000 0001 18 00000040 20010db8000100000000000000000001";
inline const std::string kLifIpDelV6 =
    "0004 0065 "
    "000d 0061 00001001 " +
    NameHex("lif-a") + "0001 0000 18 00000040 20010db8000100000000000000000001";

// UPDATE with a LIF UPDATE for 0x1001 giving "lif-a" 2001:db8:1::1/64 and
// fe80::1 and, with profile, flag 0x80 and an advertisement profile: mode
// 3, preferred 3600, valid 7200, third 0, maximum interval 600, router
// lifetime 1800, reachable 30000, retransmission 1000, no domain, one DNS
// server 2001:db8:1::53 for 900 s.
//   add record as kLifAddA's with addresses 2 and its flags, then
//   address: family 24 | prefix length | address (16), twice, then
//   profile: mode | 7 u32 | domains 0 | servers 1 | server (16) | lifetime
inline std::string LifAddAv6(bool profile) {
  const std::string prof = profile ? " 03 00000e10 00001c20 00000000 00000258 00000708 00007530 000003e8 00 01 "
                                     "20010db8000100000000000000000053 00000384"
                                   : "";
  return std::string(profile ? "0004 00fb 0004 00f7 " : "0004 00c8 0004 00c4 ") + "00001001 01 00 00 00 " +
         NameHex("lif-a") + std::string(96, '0') + " 01 02 " + (profile ? "0080" : "0000") +
         " 00000064 00000000 00000000 020000000a01 00 00 00000000 0000 "
         "18 00000040 20010db8000100000000000000000001 "
         "18 00000040 fe800000000000000000000000000001" +
         prof;
}

}  // namespace gnrbtest
