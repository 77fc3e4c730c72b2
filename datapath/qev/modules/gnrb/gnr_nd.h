// Neighbour solicitations and advertisements as they arrive: the checks a
// message must pass before its target or link-layer address is believed.
#pragma once

#include "gnr_ipv6_pkt.h"

//  0      1      2      4                     8                       24
//  | type | code | csum | flags and reserved  | target address (16)   | options ...
struct __attribute__((packed)) GnrNdMsg {
  uint8_t type, code;
  uint16_t csum;
  OZN_Be32 flags;
  uint8_t target[16];
};
static_assert(sizeof(GnrNdMsg) == 24);

// Each option: | type | length in 8-byte units | data ... |
struct __attribute__((packed)) GnrNdOptHdr {
  uint8_t type, len;
};
static_assert(sizeof(GnrNdOptHdr) == 2);

constexpr uint8_t kNdSolicit = 135, kNdAdvert = 136, kNdOptSrcLla = 1, kNdOptTgtLla = 2;
constexpr uint8_t kNdHopLimit = 255;
constexpr uint32_t kNdFlagRouter = 0x80000000u, kNdFlagSolicited = 0x40000000u, kNdFlagOverride = 0x20000000u;

enum class GnrNdVerdict : uint8_t {
  kOk,
  kShort,           // fewer bytes than the headers say
  kNotNd,           // not an ICMPv6 solicitation or advertisement
  kBadHopLimit,     // came from off the link
  kBadChecksum,
  kBadCode,
  kMulticastTarget,
  kBadOption,       // a zero length, one past the message, or a link-layer address not six bytes
  kUnspecifiedLla,  // a solicitation from :: names a link-layer address
  kUnspecifiedDst,  // a solicitation from :: not to a solicited-node group
  kSolicitedMcast,  // an advertisement to a group claims to be solicited
  kMulticastSource,  // no packet comes from a group
};

struct GnrNdInfo {
  uint8_t type;
  uint32_t flags;  // host order, advertisements only
  uint8_t src[16], dst[16], target[16];
  bool hasLla;  // the source (solicitation) or target (advertisement) link-layer option
  uint8_t lla[6];
};

// Checks the message at ip6 (its IPv6 header, len bytes copied out of the
// packet) and fills *info only when it is kOk.
GnrNdVerdict GnrNdCheck(const uint8_t* ip6, uint32_t len, GnrNdInfo* info);
const char* GnrNdVerdictName(GnrNdVerdict v);

// Whether a router solicitation at ip6 (len bytes copied out) came from the
// link: hop limit 255, code 0, a whole header and its checksum.
bool GnrRsCheck(const uint8_t* ip6, uint32_t len);

// The advertisement answering a checked solicitation for one of the LIF's
// addresses, from that address with the LIF's MAC, starting at its IPv6
// header; one from :: is answered to all nodes and unsolicited. Null when
// no packet could be had.
hxk_Pkt* GnrNdBuildAdvert(const GnrNdInfo* ns, const uint8_t mac[6], uint32_t routerFlag, bool proxy = false);

// What a solicitation or advertisement in the context's frame is to the
// router, by the mode's bits: kNdFilterProxy, a solicitation for an address
// of the in-LIF's proxy table; kNdFilterOwnSource, a solicitation from one
// of its global addresses; kNdFilterToMac, a frame to mac (any
// advertisement is checked for it). 0 for none, or for what is not a
// solicitation or advertisement of code 0. The in-LIF is held
// (gnr_nd_input).
constexpr uint32_t kNdFilterOwnSource = 0x2, kNdFilterToMac = 0x4, kNdFilterProxy = 0x20;
uint32_t GnrFilterNdp(const GnrPktCtx* ctx, uint32_t mode, const uint8_t mac[6]);

// A received solicitation, advertisement or router solicitation on the
// context's locked in-LIF (gnr_nd_input); the packet stays the caller's.
void GnrNdInput(hxk_PortID port, GnrPktCtx* ctx);

// ---- the neighbour-discovery proxy (gnr_nd_proxy) ----
// A solicitation another host's router sends from the LIF's own address
// (kind 1 of the receive attribute an uplink sets) asks this host for a
// neighbour of its own segment: a fresh local one is answered for at once
// with its MAC, others are solicited and the requester recorded on the
// entry until the advertisement comes.
constexpr uint8_t kRxKindOwnAddress = 1;
inline uint8_t GnrRxAttrKind(uint64_t rxAttr) { return static_cast<uint8_t>(rxAttr >> 48); }

constexpr uint8_t kNdpProxyKind = 2;
constexpr uint16_t kNdpProxyMaxRequests = 10;
// On the entry's waiter list beside IPv4's records; both begin with the
// link, the kind and the requester's MAC.
struct GnrNdpProxyRequest {
  ozn_ListLink link;
  uint8_t kind;
  uint8_t mac[6];
  uint8_t from[16];  // the requester's address
  uint16_t extra;
  uint64_t context;
  uint8_t target[16];  // as solicited, never scoped
};

// Under the entry's lock (taken here). Add: HXK_NO_MEMORY when no record
// can be had. FindAndRemove with remove: the record goes, null returned.
HXK_ReturnStatus GnrNdpProxyAdd(GnrArpEntry* e, uint8_t kind, const uint8_t target[16], const uint8_t from[16],
                                uint16_t extra, const uint8_t mac[6], uint64_t context);
GnrNdpProxyRequest* GnrNdpProxyFindAndRemove(GnrArpEntry* e, uint8_t kind, const uint8_t from[16],
                                             const uint8_t mac[6], bool remove);
inline GnrNdpProxyRequest* GnrNdpProxyFind(GnrArpEntry* e, uint8_t kind, const uint8_t from[16],
                                           const uint8_t mac[6]) {
  return GnrNdpProxyFindAndRemove(e, kind, from, mac, false);
}
inline void GnrNdpProxyDelete(GnrArpEntry* e, uint8_t kind, const uint8_t from[16], const uint8_t mac[6]) {
  GnrNdpProxyFindAndRemove(e, kind, from, mac, true);
}
// Every record of the kind goes; the count of solicitations restarts.
inline void GnrNdpProxyDeleteAll(GnrArpEntry* e, uint8_t kind) { GnrArpProxyDeleteAll(e, kind); }
inline uint32_t GnrNdpProxyCount(GnrArpEntry* e, uint8_t kind) { return GnrArpProxyCount(e, kind); }

// A checked solicitation from the context's in-LIF (locked), kind 1 of the
// receive attribute; consumed here.
void GnrNdProxyInput(GnrPktCtx* ctx, const GnrNdInfo& ns);
