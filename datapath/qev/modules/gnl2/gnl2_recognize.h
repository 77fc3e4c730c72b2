// The packet-only parts of the overlay datapath: reading frame bytes,
// telling tunnel packets apart by the platform's header index, checking
// outer headers, and classifying frames. They touch nothing but the packet,
// so the fuzz target runs them on any bytes.
#pragma once

#include <cstdint>

#include "hxk/pkt.h"

// min(len, size) bytes at offset: in place when mapped, else copied into buf.
HXK_ReturnStatus GNL2FrameDataGet(hxk_Pkt* pkt, uint32_t offset, uint32_t len, const uint8_t** ptr, uint8_t* buf,
                                  uint32_t size);

// A VXLAN (0), STT (1) or Geneve (2) packet: its VNI (not for an STT
// segment) and outer addresses (network order). False for anything else.
bool GNL2_PktIsGNL2Encaped(hxk_Pkt* pkt, uint32_t* vni, uint32_t* srcIP, uint32_t* dstIP, uint32_t* type,
                           bool* sttSegment);

// Outer IPv4 and UDP lengths and the IPv4 checksum of a VXLAN or Geneve
// packet, from its first 42 bytes: the IPv4 total length plus 14 within the
// frame, the UDP length plus 20 equal to it, the header sum folding to
// 0xffff.
bool GNL2_OuterUDPValid(const uint8_t* head, uint32_t frameLen);
// The VXLAN flags byte: the VNI flag set and the top four bits clear.
inline bool GNL2_VXLANFlagsValid(uint8_t flags) { return (flags & 0xf8u) == 0x08u; }

// Packet kinds of GNL2_GetPktType.
enum : uint32_t {
  GNL2_PKT_ARP_REQUEST = 1,
  GNL2_PKT_ARP_REPLY = 2,
  GNL2_PKT_GARP = 3,
  GNL2_PKT_RARP_REQUEST = 4,
  GNL2_PKT_UNSOLICITED_NA = 5,
  GNL2_PKT_IGMP = 6,
  GNL2_PKT_OTHER = 7,
};
// The kind of the frame at offset; mrouting: the network routes multicast.
// *addr gets the sender IPv4 (kinds 1 to 3) or the NA target's first word.
uint32_t GNL2PktTypeOf(hxk_Pkt* pkt, uint16_t offset, bool mrouting, uint8_t* opcodeOut, uint8_t* addrOut);
