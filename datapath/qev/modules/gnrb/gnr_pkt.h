// The router's packet path: the context receive fills and forwarding reads,
// the frame headers it parses, and what its sources offer one another. Map:
//   gnr_rx           the router port's receive element, parsing, the in-LIF
//   gnr_iochain      the router port's elements, installed and removed
//   gnr_tx           MAC rewrite and the transmit step every routed packet takes
//   gnr_forward      Ethernet input and IPv4 routing
//   gnr_ipv6_fwd     IPv6 input and routing
//   gnr_arp_resolve  ARP packets in and out, resolution and held packets
//   gnr_icmp         ICMP errors the router sends
#pragma once

#include "gnr_int.h"
#include "hxk/port.h"

// The core's static attribute slots this path reads and writes.
constexpr uint64_t kSvcTxAttr = OZN_PKT_ATTR_SLOT_BASE + 1;
constexpr uint64_t kGnrTxAttr = OZN_PKT_ATTR_SLOT_BASE + 4;
constexpr uint64_t kGnrRxAttr = OZN_PKT_ATTR_SLOT_BASE + 5;
constexpr uint64_t kOrigMacVlanAttr = OZN_PKT_ATTR_SLOT_BASE + 9;
constexpr uint64_t kVxlanAttr = OZN_PKT_ATTR_SLOT_BASE + 11;

// Router transmit attribute, byte 0 (bytes 1-6: the source MAC an uplink
// writes, all zero for its pMAC).
constexpr uint8_t kTxNoUplink = 0x1, kTxRewriteSrc = 0x2, kTxToRouterPort = 0x8, kTxToRouterPort2 = 0x10;
// Set by the bridge on every frame it sends on, never by the router.
constexpr uint8_t kTxBridgedByBridge = 0x4;
// Kept off the router port even on a LIF the bridge shares.
constexpr uint8_t kTxNotToRouterPort = 0x20;
inline uint64_t GnrTxAttrValue(uint8_t flags, const uint8_t* mac) {
  uint64_t v = flags;
  if (mac != nullptr)
    for (int i = 0; i < 6; ++i) v |= static_cast<uint64_t>(mac[i]) << (8 * (i + 1));
  return v;
}

constexpr uint16_t kEthTypeIpv4 = 0x0800, kEthTypeArp = 0x0806, kEthTypeIpv6 = 0x86DD;
constexpr uint32_t kEthHdrLen = 14;
constexpr uint8_t kIpProtoIcmp = 1, kIpProtoUdp = 17;

//  0                 6                 12      14
//  | destination MAC | source MAC      | type  |
struct __attribute__((packed)) GnrEthHdr {
  uint8_t dst[6], src[6];
  uint16_t type;  // network order
};
static_assert(sizeof(GnrEthHdr) == kEthHdrLen);

//  0      2      4    5    6      8          14     18         24     28
//  | htype| ptype| hl | pl | op   | sha      | spa  | tha      | tpa  |
struct __attribute__((packed)) GnrArpHdr {
  uint16_t htype, ptype;
  uint8_t hlen, plen;
  uint16_t op;
  uint8_t sha[6];
  uint32_t spa;
  uint8_t tha[6];
  uint32_t tpa;
};
constexpr uint32_t kArpHdrLen = 28;
static_assert(sizeof(GnrArpHdr) == kArpHdrLen);
constexpr uint16_t kArpOpRequest = 1, kArpOpReply = 2;

//  0       1     2        4     6         8     9      10     12    16    20
//  | v+ihl | tos | totLen | id  | fragOff | ttl | prot | csum | src | dst |
struct __attribute__((packed)) GnrIpHdr {
  uint8_t verIhl, tos;
  uint16_t totLen, id, fragOff;
  uint8_t ttl, proto;
  uint16_t csum;
  uint32_t src, dst;
};
constexpr uint32_t kIpHdrLen = 20;
static_assert(sizeof(GnrIpHdr) == kIpHdrLen);
constexpr uint16_t kIpFragOffsetMask = 0x1fff;
inline uint32_t GnrIpHdrLen(const GnrIpHdr* ip) { return (ip->verIhl & 0xfu) * 4u; }

//  0      1      2      4
//  | type | code | csum | rest of header (4) |
struct __attribute__((packed)) GnrIcmpHdr {
  uint8_t type, code;
  uint16_t csum;
  uint32_t rest;
};
constexpr uint32_t kIcmpHdrLen = 8;
static_assert(sizeof(GnrIcmpHdr) == kIcmpHdrLen);
constexpr uint8_t kIcmpUnreach = 3, kIcmpSourceQuench = 4, kIcmpRedirect = 5, kIcmpTimeExceeded = 11,
                  kIcmpParamProblem = 12;

// The context's flag word.
constexpr uint32_t kCtxTxAttr = 0x1, kCtxRxAttr = 0x2, kCtxOverlay = 0x4, kCtxToLifMac = 0x8, kCtxLocal = 0x10,
                   kCtxHandedOn = 0x40, kCtxCrossPortset = 0x80, kCtxDupMade = 0x100, kCtxGenerated = 0x200,
                   kCtxTraceflow = 0x800, kCtxUnicast = 0x1000, kCtxBroadcast = 0x2000, kCtxMulticast = 0x4000,
                   kCtxProxyArpMode = 0x10000, kCtxKeepTtl = 0x20000, kCtxNoBridge = 0x80000,
                   kCtxFromUplink = 0x100000;
// Which attributes GnrParsePkt reads.
constexpr uint32_t kParseTxAttr = 0x1, kParseRxAttr = 0x2;
constexpr uint32_t kCtxTxQueues = 3;

// The receive counts of the locked in-LIF, added to its counters once as
// its lock goes: an atomic add per packet for each costs more than the
// rest of the count.
enum GnrRxTallySlot : uint32_t { kRxTallyPkts, kRxTallyBcast, kRxTallyMcast, kRxTallyUcast, kRxTallyUcastBytes,
                                 kRxTallyIpRx, kRxTallySlots };
struct GnrRxTally {
  uint64_t n[kRxTallySlots];
};

// One packet in flight, on the receive element's stack.
struct GnrPktCtx {
  uint32_t flags;
  hxk_Pkt* pkt;
  uint64_t txAttr, rxAttr;
  uint32_t vni;
  uint16_t vlan;
  uint32_t vtepLabel;
  GnrLif* inLif;
  GnrLif* outLif;
  uint8_t lifLocked;  // inLif's instance lock is held for reading
  GnrRxTally rxTally;  // inLif's counts not yet added, while it is locked
  uint8_t* frame;
  uint32_t mappedLen;
  GnrEthHdr* eth;
  uint16_t l3Off;
  uint16_t etherType;  // network order
  GnrIpHdr* ip;
  uint8_t* ip6;
  uint16_t l4Off;
  GnrDispatchQueue* txq;  // kCtxTxQueues of them; null outside a receive run
  // The seconds clock as the receive run began, when hasRunSec: one read of
  // the clock serves every packet of the run.
  uint64_t runSec;
  uint8_t hasRunSec;
  // The last source port asked whether it is an uplink, and its answer:
  // a run's frames mostly come from one port, so it is asked once per
  // run and not per frame. Never carried from one run to the next.
  hxk_PortID uplinkAsked = 0;
  uint8_t uplinkAnswer = 0;
};

inline uint64_t GnrCtxNowSec(const GnrPktCtx* ctx) { return ctx->hasRunSec ? ctx->runSec : GnrNowSec(); }

// LIF counters of the packet path (the rest of GnrLifCounter).
enum GnrLifPktCounter : uint32_t {
  kLifRxPkts = 0, kLifRxBcastPkts = 1, kLifRxMcastPkts = 2, kLifNoRouteDrop = 9, kLifBlackholeDrop = 10,
  kLifTtlDrop = 11, kLifUrpfDrop = 12, kLifTxDrop = 13, kLifTxErr = 14, kLifHoldDrop = 15, kLifArpReqTx = 16,
  kLifArpReplyTx = 17, kLifArpReqRx = 19, kLifArpReplyRx = 20, kLifGarp = 21, kLifAllocFail = 22,
  kLifIcmpUnreach0 = 23, kLifIcmpUnreach1 = 24, kLifIcmpTimeExceeded = 25, kLifArpProbeTx = 26,
  kLifOverlayWait = 27, kLifTxBytes = 29, kLifTxBcastPkts = 30, kLifTxMcastPkts = 31
};

// ---- receive (gnr_rx) ----
HXK_ReturnStatus GnrParsePkt(hxk_Pkt* pkt, GnrPktCtx* ctx, uint32_t which);
// The in-LIF with its instance lock held for reading: 0, or -1 without one.
int GnrLockPktLif(GnrPktCtx* ctx);
int GnrLockPktLifByPortset(GnrPktCtx* ctx);
void GnrUnlockPktLif(GnrPktCtx* ctx);
// The router port's terminal element's work on one list.
void GnrProcessPackets(GnrConnection* conn, hxk_PktList* list);

// ---- traceflow observations (gnr_traceflow) ----
constexpr uint64_t kTraceflowAttr = OZN_PKT_ATTR_SLOT_BASE + 7;
constexpr uint32_t kTfDirSent = 0, kTfDirReceived = 1;
constexpr uint32_t kTfDropNoRoute = 1, kTfDropTtl = 3;
// Whether a traceflow session is open now.
bool GnrTraceflowActive();
// The traced packet as received on (or sent from) the LIF; HXK_FAILURE
// when it carries no round identifier.
HXK_ReturnStatus GnrReportTF(hxk_Pkt* pkt, const GnrLif* lif, uint32_t direction);
// The traced packet dropped by the LIF's instance for the reason.
HXK_ReturnStatus GnrReportTFLDrop(hxk_Pkt* pkt, const GnrLif* lif, uint32_t reason);

// ---- uplinks (gnr_uplink_io) ----
// Frames from the wire: those for this host's router are rewritten to the
// vMAC and marked with the receive attribute, others pass or are dropped.
void GnrUplinkInput(GnrUplink* ul, hxk_PktList* list);
// Frames to the wire: routed ones take the uplink's pMAC as source, and
// what only the router must answer stays off the wire.
void GnrUplinkOutput(GnrUplink* ul, hxk_PktList* list);
// GnrFilterArp's tests and results: a request for the LIF's own or proxied
// address; a request from the LIF's address; a reply to it; a remote
// router stretches the LIF; local egress is checked.
constexpr uint32_t kArpTestRequestForLif = 0x1, kArpTestRequestFromLif = 0x2, kArpTestReplyToLif = 0x4,
                   kArpTestStretched = 0x8, kArpTestLocalEgress = 0x10;
uint32_t GnrFilterArp(GnrPktCtx* ctx, uint32_t tests);
// The receive attribute's kinds.
constexpr uint8_t kRxKindToHost = 0, kRxKindArpNd = 2, kRxKindIgmp = 4;  // 1: gnr_nd.h

// ---- transmit (gnr_tx) ----
// The packet written (pkt itself or a copy that replaces it), or null.
hxk_Pkt* GnrReplaceMac(GnrPktCtx* ctx, bool source, const uint8_t mac[6]);
GnrDispatchQueue* GnrDetermineTxDispatchQueue(const GnrPktCtx* ctx);
void GnrDispatchQueueAddPkt(GnrDispatchQueue* q, hxk_Pkt* pkt);
// Takes the packet: it is queued, sent or, never silently, released.
void GnrEtherOutputToQueue(hxk_Pkt* pkt, GnrLif* out, GnrDispatchQueue* q, uint32_t forwardType);
// The IPv4 header checksum of the header at ip.
void GnrIpSetChecksum(GnrIpHdr* ip);
// The one's-complement checksum of the bytes, in network order.
uint16_t GnrCsum(const void* data, uint32_t len);
// The router transmit attribute of a packet it sends on the LIF: on VLAN
// LIFs the uplink writes the instance's MAC as source.
uint64_t GnrLifTxAttr(const GnrLif* lif);

// ---- forwarding (gnr_forward) ----
void GnrEtherInput(hxk_PortID port, GnrConnection* conn, GnrPktCtx* ctx);
// The in-LIF's receive counters by the kind of destination MAC.
void GnrCountLifRx(GnrPktCtx* ctx);
// One more IPv4 packet received on the in-LIF.
void GnrCountLifIpRx(GnrPktCtx* ctx);
// Adds the locked in-LIF's tally to its counters (before its lock goes).
void GnrFlushLifRx(GnrPktCtx* ctx);
// Holds a copy of pkt on the entry until it resolves; the entry's oldest
// copy gives way at the instance's limit, counted in dropCounter. The
// caller holds the ARP lock.
void GnrHoldPkt(GnrInstance* inst, GnrLif* out, GnrArpEntry* e, hxk_Pkt* pkt, uint32_t dropCounter);
// The context's packet, or a copy of it up to headerEnd when others share
// its buffer (or it crosses portsets); null, counted, when none could be had.
hxk_Pkt* GnrWritablePkt(GnrPktCtx* ctx, GnrLif* out, uint32_t headerEnd);
// Sends pkt (the context's own or its copy) to mac through out, with the
// LIF's MAC and transmit attribute, counting it in fwdCounter.
void GnrTransmitRouted(hxk_PortID port, GnrPktCtx* ctx, hxk_Pkt* pkt, GnrLif* out, const uint8_t mac[6],
                       uint32_t fwdCounter);
HXK_ReturnStatus GnrRoutePkt(hxk_PortID port, GnrPktCtx* ctx);
// The flow-cache actions of a routed packet whose Ethernet header is
// rewritten (gnr_fc_actions); policy is the forward type.
void GnrAddRouteFastPathActions(const GnrPktCtx* ctx, hxk_Pkt* pkt, GnrLif* out, uint8_t policy);
// The context of a packet the router built, starting at its network
// header: an Ethernet header is put before it. On failure the packet is
// released.
HXK_ReturnStatus GnrGeneratedCtx(GnrLif* lif, hxk_Pkt* pkt, uint16_t etherType, GnrPktCtx* ctx);
// Routes a packet the router built: pkt starts at its IPv4 header, lif names
// the instance, whose lock the caller holds. Takes the packet.
HXK_ReturnStatus GnrIPSendRaw(GnrLif* lif, hxk_Pkt* pkt);

// ---- ARP (gnr_arp_resolve) ----
constexpr uint32_t kArpFrameLen = 110;
// A request another host's router sent from the in-LIF's shared address
// (gnr_arp_relay). The in-LIF is locked.
void GnrArpRelayInput(GnrPktCtx* ctx, const GnrArpHdr* arp);
HXK_ReturnStatus GnrArpInput(hxk_PortID port, GnrPktCtx* ctx, GnrConnection* conn);
HXK_ReturnStatus GnrSendArpRequest(hxk_PortID port, GnrPktCtx* ctx, GnrLif* lif, GnrArpEntry* e, bool localOnly,
                                   bool unicast);
HXK_ReturnStatus GnrSendArpReply(hxk_PortID port, GnrPktCtx* ctx, const uint8_t mac[6]);
HXK_ReturnStatus GnrCheckAndSendNeighProbe(hxk_PortID port, GnrPktCtx* ctx, GnrLif* lif, GnrArpEntry* e);
// The caller holds the LIF's ARP lock for writing.
void GnrProcessArpResponse(hxk_PortID src, GnrPktCtx* ctx, GnrArpEntry* e, const uint8_t mac[6]);
hxk_Pkt* GnrAllocArpPkt(hxk_PortID src, bool request, const uint8_t srcMac[6], const uint8_t dstMac[6],
                        uint32_t sender, uint32_t target);
extern int32_t logArpRequest, logArpResolved;

// ---- ICMP (gnr_icmp) ----
// An error about pkt (left to the caller) from the LIF's instance.
HXK_ReturnStatus GnrIcmpSendPkt(GnrLif* lif, hxk_Pkt* pkt, uint8_t type, uint8_t code);
