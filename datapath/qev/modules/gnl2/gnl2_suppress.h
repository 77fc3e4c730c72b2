// Frame checks of ARP and ND suppression and learning, on the first bytes
// of a frame (the caller copies them out; at most kFrameBytes are read).
// No state, no platform calls: shared with the fuzz target.
//
// Byte forms read (untagged Ethernet):
//   ARP:  0 dst MAC | 6 src MAC | 12 0x0806 | 14 htype 1 | 16 ptype 0x0800 |
//         18 6, 4 | 20 op | 22 sender MAC | 28 sender IP | 32 target MAC |
//         38 target IP                                        (42 bytes)
//   ND:   12 0x86DD | 20 next header 58 | 22 src IP | 38 dst IP |
//         54 type 135/136 | 58 flags (NA) | 62 target | 78 option type |
//         79 option length (8-byte units) | 80 link-layer address (86 bytes)
#pragma once

#include <cstdint>

#include "ozn_wire_eth.h"
#include "ozn_wire_ip.h"

namespace gnl2sup {

// The frames as these checks read them and the replies are built.
struct __attribute__((packed)) ArpFrame {
  OZN_EthHdr eth;
  OZN_ArpHdr arp;
};
struct __attribute__((packed)) NdFrame {
  OZN_EthHdr eth;
  OZN_IPv6Hdr ip6;
  OZN_NdHdr nd;
  OZN_NdLinkAddrOpt opt;
};

constexpr uint32_t kArpLen = sizeof(ArpFrame), kNdLen = sizeof(NdFrame);
static_assert(kArpLen == 42 && kNdLen == 86);
constexpr uint32_t kFrameBytes = kNdLen;

// An address never answered nor learnt: multicast, 0, 255/8, 169.254/16.
bool InvalidIPv4(const uint8_t* ip);

// The frame is an ICMPv6 neighbour solicitation or advertisement (type at
// *type).
bool IsNeighbourDiscovery(const uint8_t* f, uint32_t len, uint8_t* type);

struct Request {
  uint8_t reqMac[6];
  uint8_t reqIP[16];  // IPv4 in the first 4 bytes, network order
  uint8_t target[16];
};

// A broadcast ARP request from `portMac` we may answer.
bool AnswerableArpRequest(const uint8_t* f, uint32_t len, const uint8_t* portMac, Request* out);
// A neighbour solicitation from `portMac` we may answer.
bool AnswerableSolicitation(const uint8_t* f, uint32_t len, const uint8_t* portMac, Request* out);

// What a frame received over the overlay teaches.
enum class Learn { kNothing, kArp, kNd };
enum class Refusal { kNone, kInvalidChecked, kNotBroadcast, kInvalidSender, kGroupSender, kSolicitedNA, kBadTarget };
struct Binding {
  uint8_t ip[16];
  uint8_t mac[6];
  bool gratuitous;
  Refusal why;  // refused with a message; `ip` is the address it names
  const char* what;  // "ARP request" / "GARP reply"
};
Learn LearnableArp(const uint8_t* f, uint32_t len, Binding* out);
Learn LearnableNd(const uint8_t* f, uint32_t len, Binding* out);

}  // namespace gnl2sup
