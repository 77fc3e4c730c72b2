// Reading a sampled frame into the facts of its flow: Ethernet (with up to
// two VLAN tags), IPv4 or IPv6 with fragments, the L4 ports, and the tunnels
// the module looks into (VXLAN and Geneve over UDP, STT over TCP) with their
// inner packet. Headers are read where they are mapped and copied into a
// small buffer otherwise; nothing is allocated. No platform calls.
#pragma once

#include <cstdint>

namespace ozn::ipfix {

// The bytes of one frame: a mapped first part, the rest through `copy`.
struct FrameView {
  const uint8_t* mapped = nullptr;
  uint32_t mappedLen = 0;
  uint32_t frameLen = 0;
  bool (*copy)(const void* ctx, uint32_t offset, uint32_t len, uint8_t* out) = nullptr;
  const void* ctx = nullptr;

  // len bytes at offset, in place or copied into scratch; null past the end.
  const uint8_t* Peek(uint32_t offset, uint32_t len, uint8_t* scratch) const;
};

// What a frame was refused for; each has its counter.
enum class ParseError {
  kOk,
  kEther,          // etherrors
  kUnsupported,    // unsupportedproto
  kV4Header,       // ipv4headererrors
  kV6Header,       // ipv6headererrors
  kV4Proto,        // ipv4unsupportedproto
  kV6Proto,        // ipv6unsupportedproto
  kV4MissingFrag,  // ipv4missingfrags
  kV6MissingFrag,  // ipv6missingfrags
  kSttMissingFrag, // sttmissingfrags
};

// Ports of first fragments, found again by the later ones (IPv4 and IPv6).
struct FragEntry {
  uint32_t id;
  uint16_t srcPort;
  uint16_t dstPort;
};

struct IpFacts {
  bool v6 = false;
  uint32_t src4 = 0, dst4 = 0;  // host order
  uint8_t src6[16] = {}, dst6[16] = {};
  uint16_t srcPort = 0, dstPort = 0;
  uint8_t protocol = 0, tcpFlags = 0, tos = 0, trafficClass = 0, ttl = 0;
  uint32_t flowType = 0;  // 0, 2, 4 or 6 (+8 on the enhanced datapath)
  uint64_t octets = 0;    // the IP length
  uint32_t l4Payload = 0;     // offset of the L4 payload in the frame (TCP, UDP)
  uint32_t l4PayloadLen = 0;
  uint32_t tcpSeq = 0, tcpAck = 0;
};

// Inner facts of an STT frame, kept for its later segments.
struct SttEntry {
  uint32_t outerSrc, outerDst, frameID;
  uint32_t flowType;
  uint64_t segmentID;
  uint8_t innerAddrs[32];  // IPv4 in the first words, else two IPv6
  uint16_t innerSrcPort, innerDstPort;
  uint8_t innerProtocol;
  uint8_t valid;
};

struct ParseCaches {
  FragEntry frag[16];
  SttEntry stt[16];
};

enum EncapKind : uint32_t { kEncapNone = 0, kEncapVxlan = 1, kEncapStt = 3, kEncapGeneve = 4 };

// A frame's flow facts. For a tunnel packet `outer` is the tunnel packet
// and `inner` the tenant packet, whose type is the flow's type minus one.
struct Parsed {
  IpFacts outer;
  EncapKind encap = kEncapNone;
  uint32_t vni = 0;
  IpFacts inner;
};

// Ethernet header at offset 0; the L3 type and offset.
ParseError ParseEthernet(const FrameView& frame, uint32_t offset, uint16_t* ethertype, uint32_t* l3Offset);

// One IP packet at l3Offset; the fragment cache finds and keeps ports.
ParseError ParseIp(const FrameView& frame, uint16_t ethertype, uint32_t l3Offset, bool enhanced,
                   ParseCaches* caches, IpFacts* out);

// The whole frame; with `tunnels` the tunnel kinds are recognised and their
// inner packet read.
ParseError ParseFrame(const FrameView& frame, bool tunnels, bool enhanced, ParseCaches* caches, Parsed* out);

}  // namespace ozn::ipfix
