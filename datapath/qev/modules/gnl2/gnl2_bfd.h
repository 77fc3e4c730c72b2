// Tunnel BFD of the overlay: one session per (local tunnel endpoint,
// remote VTEP) pair of an instance, serving the L2 and L3 spans the agent
// names, run by the BFD module; the packets those sessions send and
// receive through the tunnels; the switch-wide BFD configuration.
//
// Concurrency: the session and overflow tables, span lists, stale marks and
// the VTEPs' reachability bits change with the instance lock held and, for
// the session table and the bits, the BFD module's global write lock. The
// BFD module calls our packet, display and state callbacks under its global
// read lock, so a session they are given stays alive for the call. A
// session's own lock guards its ports, MACs and timing against the packet
// builder and the display callback.
#pragma once

#include <cstdint>

#include "gnl2_int.h"
#include "ozn_bfd.h"

constexpr uint32_t GNL2_BFD_SPAN_L2 = 0, GNL2_BFD_SPAN_L3 = 1;
constexpr uint64_t GNL2_BFD_MAX_SESSIONS = 6144;
constexpr uint16_t GNL2_BFD_DST_PORT = OZN_UDP_PORT_BFD;
constexpr uint16_t GNL2_BFD_FIRST_SRC_PORT = 0xc000;
constexpr uint32_t GNL2_BFD_HDR_ROOM = sizeof(OZN_OuterUdpHdrs);  // Ethernet, IPv4, UDP before the control packet
constexpr uint32_t GNL2_BFD_FRAME_LEN = GNL2_BFD_HDR_ROOM + BFD_PACKET_LEN;
constexpr uint32_t GNL2_BFD_BUCKETS = 4096;
constexpr uint32_t GNL2_BFD_OVERFLOW_KEY_LEN = 28;
constexpr hxk_LockRank GNL2_RANK_BFD_SESSION = 16;
// No local tunnel endpoint owns a received packet's outer destination.
constexpr HXK_ReturnStatus GNL2_STATUS_WRONG_DST = 0xbad00b1;

struct GNL2_BFDVtepSpan {
  GNL2_BFDVtepSpan* next;
  uint32_t type;
  uint8_t id[16];  // L2: the VNI (host order) then zeros; L3: the domain's UUID
};

struct GNL2_BFDSession {
  ozn_HashLink link;
  BFD_Session* handle;  // null while BFD is off for the instance
  uint32_t key[2];      // local, remote (network order)
  uint32_t portID;      // the local hxknic, which sends the packets
  uint32_t localIP, remoteIP;
  uint16_t srcPort, dstPort;  // host order
  uint8_t srcMac[6], dstMac[6];
  GNL2_BFDTiming timing;
  GNL2_BFDConfig* cfg;
  GNL2_BFDVtepSpan* spanHead;
  GNL2_BFDVtepSpan* spanTail;
  uint32_t endpointIndex;  // the bit this session owns in each VTEP it serves
  GNL2_Lock lock;
  GNL2_Instance* instance;
  uint8_t stale;
  uint32_t seq;
};

struct GNL2_BFDOverflowEntry {
  ozn_HashLink link;
  uint8_t key[GNL2_BFD_OVERFLOW_KEY_LEN];  // local, remote, span type, span id
  uint8_t stale;
};

extern std::atomic<uint64_t> gnl2BFDCount;
extern uint16_t bfdNextSrcPort;
extern int64_t gnl2BFDExpTime;

// ---- sessions (gnl2_bfd.cc) ----
uint32_t GNL2_BFDAllocSize();
// Also sets the block's defaults: BFD on, Geneve, 1000 ms, multiplier 3.
HXK_ReturnStatus GNL2_BFDAllocTable(GNL2_BFDConfig* cfg);
HXK_ReturnStatus GNL2_BFDAllocOverflowTable(GNL2_BFDConfig* cfg);
void GNL2_BFDReleaseTable(GNL2_BFDConfig* cfg);
void GNL2_BFDReleaseOverflowTable(GNL2_BFDConfig* cfg);
GNL2_BFDSession* GNL2_BFDGetSession(GNL2_BFDConfig* cfg, uint32_t localIP, uint32_t remoteIP);
void GNL2_BFDDeleteInstanceSessions(GNL2_BFDConfig* cfg);
void GNL2_BFDDeleteInstanceOverflowSessions(GNL2_BFDConfig* cfg);
HXK_ReturnStatus GNL2_BFDStateChangeCB(uint32_t oldState, uint32_t newState, uint64_t session);
void GNL2_BFDDisplayAddrCB(char local[32], char remote[32], uint64_t session);
// The BFD module's parameters for a kept session; the VTEP decides whether
// it starts up.
void GNL2BFDSessionParams(GNL2_BFDSession* s, const GNL2VTEP* vtep, BFD_SessionConfig* out);
bool GNL2BFDEnableSession(ozn_HashTable* table, GNL2_BFDSession* s, void* ctx);
bool GNL2BFDDisableSession(ozn_HashTable* table, GNL2_BFDSession* s, void* ctx);
// Every session in bucket order; stops when fn
// returns false; fn may unlink and free the entry it is given.
bool GNL2BFDForEachSession(GNL2_BFDConfig* cfg, bool (*fn)(ozn_HashTable*, GNL2_BFDSession*, void*), void* ctx);
// The remote VTEP of a span, its network or routing domain locked as asked;
// null (nothing locked) when either is missing.
struct GNL2_BFDSpanRef {
  GNL2_Network* network;
  GNL2_RoutingDomain* rd;
  GNL2VTEP* vtep;
  GNL2_VTEPInfo* list;
  bool excl;
};
bool GNL2BFDSpanVTEP(GNL2_Instance* in, uint32_t type, const uint8_t* id, uint32_t remoteIP, bool excl,
                     GNL2_BFDSpanRef* ref);
void GNL2BFDSpanRelease(GNL2_BFDSpanRef* ref);

// ---- packets (gnl2_bfdpkt.cc) ----
hxk_PortID GNL2_BFDPktPostAllocCB(hxk_Pkt* pkt, uint64_t session);
bool GNL2_IsBFDPkt(hxk_Pkt* pkt);
HXK_ReturnStatus GNL2_EncapBFDPkt(GNL2_Hxknic* hxknic, hxk_Pkt* pkt, hxk_Pkt** out);
struct GNL2_BFDRecvResult {
  uint32_t localIP;   // the outer destination
  uint32_t remoteIP;  // the outer source
};
HXK_ReturnStatus GNL2_DecapBFDPkt(GNL2_Instance* in, hxk_Pkt* pkt, hxk_Pkt** out, GNL2_BFDRecvResult* result,
                                  const uint8_t** latency);
HXK_ReturnStatus GNL2AddBFDGeneveOpts(GNL2_Hxknic* hxknic, uint32_t* list, uint32_t* count);
// The uplink paths' part: a tunnel packet of VNI 0 in the instance's BFD
// encapsulation goes to the BFD module (taken out of the list either way);
// a BFD frame of a tunnel endpoint leaves encapsulated.
void GNL2BFDReceive(GNL2_Instance* in, hxk_PktListIter* it);
bool GNL2BFDSend(GNL2_Instance* in, hxk_PktListIter* it);

// ---- configuration (gnl2_bfdcfg.cc) ----
HXK_ReturnStatus GNL2_BFDCreateConfigCache();
void GNL2_BFDCleanupConfigCache();
struct GNL2_BFDCfgCacheEntry;
// With gnl2ModuleLock held; `id` is the switch identifier the agent names
// the switch by (the instance's switch ID).
GNL2_BFDCfgCacheEntry* GNL2_BFDFindConfigCache(const char* id);
HXK_ReturnStatus GNL2_BFDConsumeConfigCache(GNL2_Instance* in, GNL2_BFDCfgCacheEntry* entry);
