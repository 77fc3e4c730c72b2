// Tunnel wire headers: VXLAN, Geneve with its options, STT, GRE and
// ERSPAN types II and III; the ports that name them; and the outer headers
// of a tunnel frame as this datapath builds them (untagged Ethernet, IPv4
// without options, then UDP or TCP). Fields are in network byte order
// (ozn_wire_order.h). The Geneve options of our own class are read and
// written by ozn_geneve_opts.h.
#pragma once

#include "ozn_wire_eth.h"
#include "ozn_wire_ip.h"

inline constexpr uint16_t OZN_UDP_PORT_VXLAN = 4789;
inline constexpr uint16_t OZN_UDP_PORT_VXLAN_LEGACY = 8472;  // before the assigned port
inline constexpr uint16_t OZN_UDP_PORT_GENEVE = 6081;
inline constexpr uint16_t OZN_TCP_PORT_STT = 7471;

inline constexpr uint32_t OZN_VNI_MASK = 0x00ffffffu;

// VXLAN (RFC 7348), after UDP:
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |R|R|R|R|I|R|R|R|                   Reserved                    |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |         VXLAN Network Identifier (VNI)        |   Reserved    |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// I: the VNI is valid.
inline constexpr uint8_t OZN_VXLAN_FLAG_VNI = 0x08;

struct __attribute__((packed)) OZN_VxlanHdr {
  uint8_t flags;
  uint8_t reserved[3];
  OZN_Be24 vni;
  uint8_t reserved2;
};
static_assert(sizeof(OZN_VxlanHdr) == 8);

// Geneve (RFC 8926), after UDP:
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |Ver|  Opt Len  |O|C|    Rsvd.  |          Protocol Type        |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |        Virtual Network Identifier (VNI)       |    Reserved   |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                                                               |
//  ~                    Variable-Length Options                    ~
//  |                                                               |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// Opt Len counts 4-byte words; O: an OAM (control) frame; C: critical
// options are present. Protocol type 0x6558: an Ethernet frame follows.
inline constexpr uint8_t OZN_GENEVE_FLAG_OAM = 0x80;
inline constexpr uint8_t OZN_GENEVE_FLAG_CRITICAL = 0x40;
inline constexpr uint8_t OZN_GENEVE_OPT_LEN_MASK = 0x3f;
inline constexpr uint32_t OZN_GENEVE_MAX_OPT_BYTES = OZN_GENEVE_OPT_LEN_MASK * 4u;

struct __attribute__((packed)) OZN_GeneveHdr {
  uint8_t verOptLen;
  uint8_t flags;
  OZN_Be16 protocol;
  OZN_Be24 vni;
  uint8_t reserved;

  uint8_t Version() const { return verOptLen >> 6; }
  // The options' length in bytes.
  uint32_t OptBytes() const { return (verOptLen & OZN_GENEVE_OPT_LEN_MASK) * 4u; }
  // Version 0 with optBytes of options (a multiple of 4, at most 252).
  void SetVersionOptBytes(uint32_t optBytes) {
    verOptLen = static_cast<uint8_t>((optBytes / 4) & OZN_GENEVE_OPT_LEN_MASK);
  }
  bool Critical() const { return (flags & OZN_GENEVE_FLAG_CRITICAL) != 0; }
  // Where the options start, relative to the header; for a header reached
  // through a pointer to the frame's bytes (as a member of a larger struct
  // the compiler takes the options for bytes past that member).
  uint8_t* Options() { return reinterpret_cast<uint8_t*>(this) + sizeof *this; }
  const uint8_t* Options() const { return reinterpret_cast<const uint8_t*>(this) + sizeof *this; }
};
static_assert(sizeof(OZN_GeneveHdr) == 8);
inline constexpr uint32_t OZN_GENEVE_HLEN = sizeof(OZN_GeneveHdr);

// A Geneve option:
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |          Option Class         |C|    Type     |R|R|R| Length  |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                                                               |
//  ~                  Variable-Length Option Data                  ~
//  |                                                               |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// C (the type's high bit): a receiver that does not know the option drops
// the frame. Length counts the data's 4-byte words, header excluded.
inline constexpr uint8_t OZN_GENEVE_OPT_TYPE_CRITICAL = 0x80;
inline constexpr uint8_t OZN_GENEVE_OPT_LEN_WORDS_MASK = 0x1f;

struct __attribute__((packed)) OZN_GeneveOptHdr {
  OZN_Be16 optClass;
  uint8_t type;
  uint8_t rsvdLen;

  bool Critical() const { return (type & OZN_GENEVE_OPT_TYPE_CRITICAL) != 0; }
  // The data's length in bytes.
  uint32_t DataBytes() const { return (rsvdLen & OZN_GENEVE_OPT_LEN_WORDS_MASK) * 4u; }
  void SetDataBytes(uint32_t bytes) { rsvdLen = static_cast<uint8_t>((bytes / 4) & OZN_GENEVE_OPT_LEN_WORDS_MASK); }
  uint8_t* Data() { return reinterpret_cast<uint8_t*>(this) + sizeof *this; }
  const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(this) + sizeof *this; }
};
static_assert(sizeof(OZN_GeneveOptHdr) == 4);
inline constexpr uint32_t OZN_GENEVE_OPT_HLEN = sizeof(OZN_GeneveOptHdr);

// STT, after a TCP header whose port is 7471; the sequence number's high
// half is the frame's length, its low half the segment's offset, and the
// acknowledgment number identifies the frame:
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |    Version    |     Flags     |   L4 Offset   |   Reserved    |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |      Max. Segment Size        | PCP |V|        VLAN ID        |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                                                               |
//  +                     Context ID (64 bits)                      +
//  |                                                               |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |            Padding            |     the frame ...
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// Flags: checksum verified, checksum partial, inner IPv4 (else IPv6),
// inner TCP. L4 offset: where the inner transport header starts in the
// frame. V: the VLAN fields are valid. The context's layout is the
// overlay's own.
inline constexpr uint8_t OZN_STT_FLAG_CSUM_VERIFIED = 0x01;
inline constexpr uint8_t OZN_STT_FLAG_CSUM_PARTIAL = 0x02;
inline constexpr uint8_t OZN_STT_FLAG_IPV4 = 0x04;
inline constexpr uint8_t OZN_STT_FLAG_TCP = 0x08;
inline constexpr uint16_t OZN_STT_VLAN_VALID = 0x1000;

struct __attribute__((packed)) OZN_SttHdr {
  uint8_t version;
  uint8_t flags;
  uint8_t l4Offset;
  uint8_t reserved;
  OZN_Be16 mss;
  OZN_Be16 vlanTci;
  uint8_t context[8];
  uint8_t padding[2];
};
static_assert(sizeof(OZN_SttHdr) == 18);
inline constexpr uint32_t OZN_STT_HLEN = sizeof(OZN_SttHdr);

// GRE (RFC 2784, with key and sequence number of RFC 2890):
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |C| |K|S| Reserved0       | Ver |         Protocol Type         |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |      Checksum (optional)      |       Reserved1 (Optional)    |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                         Key (optional)                        |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                 Sequence Number (Optional)                    |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// The optional words are there, in this order, when C, K and S say so.
inline constexpr uint16_t OZN_GRE_FLAG_CSUM = 0x8000;
inline constexpr uint16_t OZN_GRE_FLAG_KEY = 0x2000;
inline constexpr uint16_t OZN_GRE_FLAG_SEQ = 0x1000;

struct __attribute__((packed)) OZN_GreHdr {
  OZN_Be16 flagsVer;
  OZN_Be16 protocol;
};
static_assert(sizeof(OZN_GreHdr) == 4);

// GRE with only a key, and with only a sequence number.
struct __attribute__((packed)) OZN_GreKeyHdr {
  OZN_GreHdr gre;
  OZN_Be32 key;
};
static_assert(sizeof(OZN_GreKeyHdr) == 8);

struct __attribute__((packed)) OZN_GreSeqHdr {
  OZN_GreHdr gre;
  OZN_Be32 seq;
};
static_assert(sizeof(OZN_GreSeqHdr) == 8);

// ERSPAN type II, after GRE with a sequence number and protocol 0x88be:
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |  Ver  |          VLAN         | COS | En|T|    Session ID     |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |      Reserved         |                  Index                |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// Ver 1. En: how the mirrored frame was tagged (0 untagged, 2 tag kept);
// T: the frame was truncated. Index: the port and direction the copy was
// taken at.
//
// ERSPAN type III, after GRE with a sequence number and protocol 0x22eb:
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |  Ver  |          VLAN         | COS |BSO|T|     Session ID    |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                          Timestamp                            |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |             SGT               |P|    FT   |   Hw ID   |D|Gra|O|
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// Ver 2. BSO: bad or short frame (0 good, 1 short, 2 oversized); P: the
// copy is an Ethernet frame; FT: frame type; D: direction (1 egress); Gra:
// the timestamp's unit; O: an optional subheader follows.
inline constexpr uint8_t OZN_ERSPAN_VERSION_II = 1;
inline constexpr uint8_t OZN_ERSPAN_VERSION_III = 2;
inline constexpr uint16_t OZN_ERSPAN_SESSION_MASK = 0x03ff;
inline constexpr uint8_t OZN_ERSPAN_EN_TAG_KEPT = 2;
inline constexpr uint8_t OZN_ERSPAN_BSO_SHORT = 1;
inline constexpr uint8_t OZN_ERSPAN_BSO_OVERSIZED = 2;

// The first word of both types.
struct __attribute__((packed)) OZN_ErspanWord0 {
  OZN_Be16 verVlan;
  OZN_Be16 cosEnTSession;

  uint8_t Version() const { return verVlan.b[0] >> 4; }
  uint16_t Vlan() const { return verVlan.Get() & 0x0fff; }
  uint8_t Cos() const { return cosEnTSession.b[0] >> 5; }
  // En of type II, BSO of type III.
  uint8_t EnBso() const { return (cosEnTSession.b[0] >> 3) & 3; }
  bool Truncated() const { return (cosEnTSession.b[0] & 0x04) != 0; }
  uint16_t Session() const { return cosEnTSession.Get() & OZN_ERSPAN_SESSION_MASK; }
  void Set(uint8_t version, uint16_t vlan, uint8_t cos, uint8_t enBso, bool truncated, uint16_t session) {
    verVlan.Set(static_cast<uint16_t>((version & 0xfu) << 12 | (vlan & 0x0fffu)));
    cosEnTSession.Set(static_cast<uint16_t>((cos & 7u) << 13 | (enBso & 3u) << 11 | (truncated ? 1u << 10 : 0) |
                                            (session & OZN_ERSPAN_SESSION_MASK)));
  }
};
static_assert(sizeof(OZN_ErspanWord0) == 4);

struct __attribute__((packed)) OZN_ErspanIIHdr {
  OZN_ErspanWord0 w0;
  OZN_Be32 reservedIndex;

  uint32_t Index() const { return reservedIndex.Get() & 0xfffffu; }
};
static_assert(sizeof(OZN_ErspanIIHdr) == 8);

inline constexpr uint8_t OZN_ERSPAN_III_P = 0x80;        // in the last word's third byte
inline constexpr uint8_t OZN_ERSPAN_III_D = 0x08;        // in its fourth
inline constexpr uint32_t OZN_ERSPAN_III_GRA_SHIFT = 1;  // ditto

struct __attribute__((packed)) OZN_ErspanIIIHdr {
  OZN_ErspanWord0 w0;
  OZN_Be32 timestamp;
  OZN_Be16 sgt;
  OZN_Be16 pFtHwDGraO;

  bool Egress() const { return (pFtHwDGraO.b[1] & OZN_ERSPAN_III_D) != 0; }
  uint8_t HwId() const { return static_cast<uint8_t>((pFtHwDGraO.Get() >> 4) & 0x3f); }
  uint8_t Gra() const { return (pFtHwDGraO.b[1] >> OZN_ERSPAN_III_GRA_SHIFT) & 3; }
  void SetLastWord(bool ethernet, uint8_t frameType, uint8_t hwId, bool egress, uint8_t gra, bool subheader) {
    pFtHwDGraO.Set(static_cast<uint16_t>((ethernet ? 1u << 15 : 0) | (frameType & 0x1fu) << 10 |
                                         (hwId & 0x3fu) << 4 | (egress ? 1u << 3 : 0) | (gra & 3u) << 1 |
                                         (subheader ? 1u : 0)));
  }
};
static_assert(sizeof(OZN_ErspanIIIHdr) == 12);

// ---- tunnel frames as this datapath sends them ----
// The outer headers in front of the inner frame (Geneve's options between
// them); whoever reads one checked that the outer IPv4 header has no
// options.
struct __attribute__((packed)) OZN_OuterIPv4Hdrs {
  OZN_EthHdr eth;
  OZN_IPv4Hdr ip;
};
static_assert(sizeof(OZN_OuterIPv4Hdrs) == 34);

struct __attribute__((packed)) OZN_OuterUdpHdrs {
  OZN_EthHdr eth;
  OZN_IPv4Hdr ip;
  OZN_UdpHdr udp;
};
static_assert(sizeof(OZN_OuterUdpHdrs) == 42);

struct __attribute__((packed)) OZN_VxlanOuterHdrs {
  OZN_EthHdr eth;
  OZN_IPv4Hdr ip;
  OZN_UdpHdr udp;
  OZN_VxlanHdr vxlan;
};
static_assert(sizeof(OZN_VxlanOuterHdrs) == 50);

struct __attribute__((packed)) OZN_GeneveOuterHdrs {
  OZN_EthHdr eth;
  OZN_IPv4Hdr ip;
  OZN_UdpHdr udp;
  OZN_GeneveHdr geneve;
};
static_assert(sizeof(OZN_GeneveOuterHdrs) == 50);

struct __attribute__((packed)) OZN_SttOuterHdrs {
  OZN_EthHdr eth;
  OZN_IPv4Hdr ip;
  OZN_TcpHdr tcp;
  OZN_SttHdr stt;
};
static_assert(sizeof(OZN_SttOuterHdrs) == 72);
