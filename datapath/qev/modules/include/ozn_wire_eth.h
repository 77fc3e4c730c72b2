// Link-layer wire headers: Ethernet, the 802.1Q tag and ARP over Ethernet
// for IPv4, with the EtherTypes the datapath reads or writes. Fields are in
// network byte order (ozn_wire_order.h).
#pragma once

#include "ozn_wire_order.h"

inline constexpr uint16_t OZN_ETHERTYPE_IPV4 = 0x0800;
inline constexpr uint16_t OZN_ETHERTYPE_ARP = 0x0806;
inline constexpr uint16_t OZN_ETHERTYPE_TEB = 0x6558;  // transparent Ethernet bridging
inline constexpr uint16_t OZN_ETHERTYPE_RARP = 0x8035;
inline constexpr uint16_t OZN_ETHERTYPE_VLAN = 0x8100;
inline constexpr uint16_t OZN_ETHERTYPE_IPV6 = 0x86dd;
inline constexpr uint16_t OZN_ETHERTYPE_QINQ = 0x88a8;
inline constexpr uint16_t OZN_ETHERTYPE_ERSPAN_II = 0x88be;
inline constexpr uint16_t OZN_ETHERTYPE_ERSPAN_III = 0x22eb;

inline constexpr size_t OZN_ETH_ALEN = 6;
// The shortest frame on the wire without its frame check sequence.
inline constexpr uint32_t OZN_ETH_MIN_FRAME = 60;

// A group (multicast or broadcast) address has the low bit of its first
// byte set.
inline bool OZN_EthIsGroupAddr(const uint8_t* mac) { return (mac[0] & 0x01) != 0; }
inline bool OZN_EthIsBroadcastAddr(const uint8_t* mac) {
  return (mac[0] & mac[1] & mac[2] & mac[3] & mac[4] & mac[5]) == 0xff;
}

// Ethernet II (IEEE 802.3):
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                     Destination address                       |
//  +                               +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                               |                               |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+                               +
//  |                        Source address                         |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |           EtherType           |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
struct __attribute__((packed)) OZN_EthHdr {
  uint8_t dst[OZN_ETH_ALEN];
  uint8_t src[OZN_ETH_ALEN];
  OZN_Be16 type;
};
static_assert(sizeof(OZN_EthHdr) == 14);
inline constexpr uint32_t OZN_ETH_HLEN = sizeof(OZN_EthHdr);

// 802.1Q tag, in a frame after the source address:
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |         TPID (0x8100)         | PCP |D|        VLAN ID        |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// PCP: priority code point; D: drop eligible.
inline constexpr uint16_t OZN_VLAN_VID_MASK = 0x0fff;
inline constexpr uint16_t OZN_VLAN_DEI = 0x1000;
inline constexpr uint32_t OZN_VLAN_PCP_SHIFT = 13;

constexpr uint16_t OZN_VlanTci(uint16_t vid, uint8_t pcp) {
  return static_cast<uint16_t>((uint32_t(pcp & 7) << OZN_VLAN_PCP_SHIFT) | (vid & OZN_VLAN_VID_MASK));
}

struct __attribute__((packed)) OZN_VlanTag {
  OZN_Be16 tpid;
  OZN_Be16 tci;

  uint16_t Vid() const { return tci.Get() & OZN_VLAN_VID_MASK; }
  uint8_t Pcp() const { return static_cast<uint8_t>(tci.Get() >> OZN_VLAN_PCP_SHIFT); }
  bool Dei() const { return (tci.Get() & OZN_VLAN_DEI) != 0; }
};
static_assert(sizeof(OZN_VlanTag) == 4);
inline constexpr uint32_t OZN_VLAN_HLEN = sizeof(OZN_VlanTag);

// Ethernet with one 802.1Q tag: the EtherType of what follows moves behind
// the tag.
//
//  | destination (6) | source (6) | TPID | TCI | EtherType | ...
struct __attribute__((packed)) OZN_EthVlanHdr {
  uint8_t dst[OZN_ETH_ALEN];
  uint8_t src[OZN_ETH_ALEN];
  OZN_VlanTag tag;
  OZN_Be16 type;
};
static_assert(sizeof(OZN_EthVlanHdr) == 18);
inline constexpr uint32_t OZN_ETH_VLAN_HLEN = sizeof(OZN_EthVlanHdr);

// Whether an EtherType at the Ethernet header's end says a tag follows.
inline bool OZN_EthTypeIsTag(uint16_t type) { return type == OZN_ETHERTYPE_VLAN || type == OZN_ETHERTYPE_QINQ; }

// ARP for IPv4 over Ethernet (RFC 826), the same body for RARP:
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |      Hardware type (1)        |     Protocol type (0x0800)    |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |  HW len (6)   | Proto len (4) |           Operation           |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                  Sender hardware address                      |
//  +                               +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                               |   Sender protocol address     |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+                               +
//  |                               |                               |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+                               +
//  |                  Target hardware address                      |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                  Target protocol address                      |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
inline constexpr uint16_t OZN_ARP_HTYPE_ETHERNET = 1;
inline constexpr uint16_t OZN_ARP_OP_REQUEST = 1;
inline constexpr uint16_t OZN_ARP_OP_REPLY = 2;
inline constexpr uint16_t OZN_RARP_OP_REQUEST = 3;
inline constexpr uint16_t OZN_RARP_OP_REPLY = 4;

struct __attribute__((packed)) OZN_ArpHdr {
  OZN_Be16 htype;
  OZN_Be16 ptype;
  uint8_t hlen;
  uint8_t plen;
  OZN_Be16 op;
  uint8_t sha[OZN_ETH_ALEN];
  OZN_Be32 spa;
  uint8_t tha[OZN_ETH_ALEN];
  OZN_Be32 tpa;

  // Ethernet hardware and IPv4 protocol addresses of their usual lengths.
  bool IsEthIPv4() const {
    return htype.Get() == OZN_ARP_HTYPE_ETHERNET && ptype.Get() == OZN_ETHERTYPE_IPV4 && hlen == OZN_ETH_ALEN &&
           plen == 4;
  }
  void SetEthIPv4(uint16_t operation) {
    htype.Set(OZN_ARP_HTYPE_ETHERNET);
    ptype.Set(OZN_ETHERTYPE_IPV4);
    hlen = OZN_ETH_ALEN;
    plen = 4;
    op.Set(operation);
  }
};
static_assert(sizeof(OZN_ArpHdr) == 28);
inline constexpr uint32_t OZN_ARP_LEN = sizeof(OZN_ArpHdr);
