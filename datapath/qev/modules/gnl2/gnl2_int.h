// Inside of the overlay module: its objects, globals, log lines and the
// calls its files make of each other.
//
// Locks, first to last: the module lock (2), the switch-property client
// lock (3), instance (4), network (5), routing domain (6), hxknic (7), port
// (8), switch tables (9), instance IP tables (11), network state (12),
// hxknic misc (19), hash bucket locks (32767). The datapath takes none of
// the object locks: it reads networks, VTEP lists and hxknic lists inside
// read sections of the core's RCU domain, and those objects are freed only
// after a grace period.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "hxk/gns.h"
#include "hxk/hxk.h"
#include "hxk/netstack.h"
#include "hxk/pkt.h"
#include "hxk/port.h"
#include "hxk/port_services.h"
#include "ozn_core.h"
#include "ozn_fc.h"
#include "ozn_geneve_opts.h"
#include "ozn_gnl2.h"
#include "ozn_hash_common.h"
#include "ozn_list.h"
#include "ozn_wire_tunnel.h"

// ---- statuses the module gives that the platform table does not name ----
constexpr HXK_ReturnStatus GNL2_STATUS_BAD_OUTER = 0xbad0099;   // outer headers failed validation
constexpr HXK_ReturnStatus GNL2_STATUS_FC_REPLAY = 0xbad014b;   // a cached output action failed
constexpr HXK_ReturnStatus GNL2_STATUS_STT_QUEUED = 0xbad00e0;  // an STT segment kept for later

// ---- limits ----
constexpr uint32_t GNL2_MAX_INSTANCES = 16;
constexpr uint32_t GNL2_MAX_NETWORKS = 10240;
constexpr uint32_t GNL2_MAX_ROUTING_DOMAINS = 1024;
constexpr uint32_t GNL2_MAX_PORTS = 12288;
constexpr uint32_t GNL2_MAX_HXKNICS = 128;
constexpr uint32_t GNL2_MAX_TRUNK_WARN = 16;
constexpr uint16_t GNL2_ENDPOINT_NONE = 127;
constexpr uint16_t GNL2_VLAN_UNKNOWN = 4095;
constexpr uint16_t GNL2_RESPOOL_NONE = 0xffff;
constexpr int64_t GNL2_NEVER = INT64_MAX;

// ---- lock ranks ----
constexpr hxk_LockRank GNL2_RANK_MODULE = 2, GNL2_RANK_GNS_CLIENT = 3, GNL2_RANK_INSTANCE = 4,
                       GNL2_RANK_NETWORK = 5, GNL2_RANK_ROUTING_DOMAIN = 6, GNL2_RANK_HXKNIC = 7,
                       GNL2_RANK_PORT = 8, GNL2_RANK_SW = 9, GNL2_RANK_IPCACHE = 11,
                       GNL2_RANK_NETWORK_STATE = 12, GNL2_RANK_HXKNIC_MISC = 19, GNL2_RANK_BUCKET = 32767;
// The instance timer runs below every lock it takes.
constexpr hxk_LockRank GNL2_RANK_TIMER = 1;

// ---- port key (the network ID of a port and the kinds of port) ----
constexpr uint32_t GNL2_KEY_VNI_MASK = 0x00ffffffu;
constexpr uint32_t GNL2_KEY_DETACHED = 0x01000000u;
constexpr uint32_t GNL2_KEY_TRUNK = 0x02000000u;
constexpr uint32_t GNL2_KEY_HXKNIC = 0x04000000u;
constexpr uint32_t GNL2_KEY_KIND_MASK = 0xc0000000u;
constexpr uint32_t GNL2_KEY_INTERNAL = 0x40000000u;
constexpr uint32_t GNL2_KEY_NETWORK_MASK = 0xc0ffffffu;

inline bool GNL2_IsInternalNetworkID(uint32_t id) { return (id & GNL2_KEY_KIND_MASK) == GNL2_KEY_INTERNAL; }
// Bit 31 clear, bits 24..29 clear, a VNI.
inline bool GNL2_IsValidNetworkID(uint32_t id) { return (id & 0xbf000000u) == 0 && (id & GNL2_KEY_VNI_MASK) != 0; }

// ---- packet flags (byte 4 of the overlay attribute, top byte of a network key) ----
constexpr uint32_t GNL2_PKTFLAG_PASSTHRU = 0x02000000u;
constexpr uint32_t GNL2_PKTFLAG_NO_UPLINK = 0x08000000u;
constexpr uint32_t GNL2_PKTFLAG_REWRITE = 0x10000000u;

// ---- packet attributes of the core (index) ----
constexpr uint64_t GNL2_ATTR_SVC_TX = OZN_PKT_ATTR_SLOT_BASE + 1;
constexpr uint64_t GNL2_ATTR_TUNNEL_OVERRIDE = OZN_PKT_ATTR_SLOT_BASE + 2;
constexpr uint64_t GNL2_ATTR_GNR_TX = OZN_PKT_ATTR_SLOT_BASE + 4;
constexpr uint64_t GNL2_ATTR_TRACEFLOW = OZN_PKT_ATTR_SLOT_BASE + 7;
constexpr uint64_t GNL2_ATTR_TEAM_INTERNAL = OZN_PKT_ATTR_SLOT_BASE + 10;
constexpr uint64_t GNL2_ATTR_OVERLAY = OZN_PKT_ATTR_SLOT_BASE + 11;
// The overlay attribute: first 32-bit word (learning source bits 0-1, source
// label bits 2-21, receive endpoint bits 22-28), flags in byte 4.
constexpr uint64_t GNL2_ATTR_INITIAL = 0x1fc00000u;

// ---- encapsulation ----
constexpr uint32_t GNL2_ENCAP_VXLAN = 0, GNL2_ENCAP_STT = 1, GNL2_ENCAP_GENEVE = 2;
// Geneve's outer headers without options are as long as VXLAN's.
constexpr uint32_t GNL2_VXLAN_OUTER_LEN = sizeof(OZN_VxlanOuterHdrs);
static_assert(sizeof(OZN_GeneveOuterHdrs) == GNL2_VXLAN_OUTER_LEN);
constexpr uint32_t GNL2_STT_OUTER_LEN = sizeof(OZN_SttOuterHdrs);
constexpr uint16_t GNL2_STT_PORT = OZN_TCP_PORT_STT;
constexpr uint16_t GNL2_GENEVE_PORT = OZN_UDP_PORT_GENEVE;
// Header index entries of the outer headers the module writes (untagged
// Ethernet, IPv4 without options, then UDP or TCP), with the next
// protocols the module has always given them: the EtherType in network
// order, the IP protocol and the UDP port in host order, and in a tunnel's
// entry a mark for the inner frame.
constexpr uint16_t GNL2_HDR_NEXT_INNER = 0xfffd;
constexpr uint16_t GNL2_HDR_NEXT_NONE = 0xffff;
constexpr hxk_PktHeaderEntry GNL2_OUTER_ENTRY_ETH = {HXK_PKT_HDR_ETH, OZN_NetOrder16(OZN_ETHERTYPE_IPV4), 0,
                                                     OZN_ETH_HLEN};
constexpr hxk_PktHeaderEntry GNL2_OuterIPv4Entry(uint8_t protocol) {
  return {HXK_PKT_HDR_IPV4, protocol, offsetof(OZN_OuterIPv4Hdrs, ip), sizeof(OZN_OuterIPv4Hdrs)};
}
constexpr hxk_PktHeaderEntry GNL2_OuterUdpEntry(uint16_t port) {
  return {HXK_PKT_HDR_UDP, port, sizeof(OZN_OuterIPv4Hdrs), sizeof(OZN_OuterUdpHdrs)};
}

// The STT context the module writes and reads:
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                      VNI                      |     Flags     |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                source label                   |Version|Reservd|
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// Flags: traceflow, replication request. We send context version 0 and
// take no other.
constexpr uint8_t GNL2_STT_CTX_TRACEFLOW = 0x02;
constexpr uint8_t GNL2_STT_CTX_REPLICATE = 0x01;
// A flooded VXLAN frame's request that the receiver replicate it in its
// segment, in a reserved bit of the flags.
constexpr uint8_t GNL2_VXLAN_FLAG_REPLICATE = 0x02;
constexpr uint8_t GNL2_STT_CTX_VERSION_BIT = 0x01;
struct __attribute__((packed)) GNL2_SttContext {
  OZN_Be24 vni;
  uint8_t flags;
  uint8_t labelVersion[3];
  uint8_t reserved;

  uint32_t Label() const {
    return (uint32_t(labelVersion[0]) << 8 | labelVersion[1]) << 4 | labelVersion[2] >> 4;
  }
  // The label's 20 bits; version 0.
  void SetLabel(uint32_t label) {
    labelVersion[0] = static_cast<uint8_t>(label >> 12);
    labelVersion[1] = static_cast<uint8_t>(label >> 4);
    labelVersion[2] = static_cast<uint8_t>((label & 0x0f) << 4);
  }
  bool VersionBit() const { return (labelVersion[2] & GNL2_STT_CTX_VERSION_BIT) != 0; }
};
static_assert(sizeof(GNL2_SttContext) == sizeof(OZN_SttHdr::context));
inline GNL2_SttContext* GNL2_SttContextOf(OZN_SttHdr* stt) { return OZN_HdrAt<GNL2_SttContext>(stt->context); }
inline const GNL2_SttContext* GNL2_SttContextOf(const OZN_SttHdr* stt) {
  return OZN_HdrAt<GNL2_SttContext>(stt->context);
}

// ---- addresses (network order) ----
inline const uint8_t* GNL2_IPBytes(const uint32_t& ip) { return reinterpret_cast<const uint8_t*>(&ip); }
// Not 0, first octet not 255, not 169.254/16.
inline bool GNL2_IsUsableIP(uint32_t ip) {
  const uint8_t* b = GNL2_IPBytes(ip);
  return ip != 0 && b[0] != 255 && !(b[0] == 169 && b[1] == 254);
}
inline bool GNL2_IsMulticastIP(uint32_t ip) { return GNL2_IPBytes(ip)[0] >= 224 && GNL2_IPBytes(ip)[0] <= 239; }
inline bool GNL2_IsValidVTEPIP(uint32_t ip) { return GNL2_IsUsableIP(ip) && !GNL2_IsMulticastIP(ip); }
inline bool GNL2_IsUnicastMAC(const uint8_t* mac) { return !OZN_EthIsGroupAddr(mac); }
inline bool GNL2_IsZeroMAC(const uint8_t* mac) {
  return (mac[0] | mac[1] | mac[2] | mac[3] | mac[4] | mac[5]) == 0;
}
#define GNL2_IPFMT "%u.%u.%u.%u"
#define GNL2_IPARG(ip) GNL2_IPBytes(ip)[0], GNL2_IPBytes(ip)[1], GNL2_IPBytes(ip)[2], GNL2_IPBytes(ip)[3]
#define GNL2_MACFMT "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx"
#define GNL2_MACARG(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]
#define GNL2_UUIDFMT \
  "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx"
#define GNL2_UUIDARG(u)                                                                                    \
  (u)[0], (u)[1], (u)[2], (u)[3], (u)[4], (u)[5], (u)[6], (u)[7], (u)[8], (u)[9], (u)[10], (u)[11], (u)[12], \
      (u)[13], (u)[14], (u)[15]

// ---- module globals (gnl2_main.cc) ----
extern int GNL2_LOG_LEVEL;
extern int isLiveUpgrade;
extern const char* netstackName;
extern int trimPacket;
extern hxk_ModuleID gnl2ModuleID;
extern hxk_HeapID gnl2HeapID;
extern hxk_LogHandle gnl2LogHandle;
extern hxk_LogHandle gnl2LogThrotHandle;
extern FC_ClientHandle fcInHdl, fcOutHdl;
extern ozn_LockCreateRecord gnl2ModLockProp;
extern ozn_Spinlock gnl2ModuleLock;
extern hxk_TcpipInstance gnl2Netstack;
extern char gnl2NetstackName[128];
extern uint16_t NETSCHED_QUELLON_RESPOOL_TAG, NETSCHED_VM_RESPOOL_TAG;
extern std::atomic<uint64_t> gnl2ObjectCount;
extern uint32_t gnl2StatsLevel;
extern uint8_t isLiveUpgradeFromMod;
extern hxk_ModuleID vswitchModuleID;

// ---- allocation: every block zero-filled from the module heap ----
void* __GNL2_Alloc(hxk_HeapID heap, uint32_t size, const void* ra);
void* __GNL2_Align(hxk_HeapID heap, uint32_t size, const void* ra);
void __GNL2_Free(hxk_HeapID heap, void* block);
#define GNL2_Alloc(size) __GNL2_Alloc(gnl2HeapID, static_cast<uint32_t>(size), __builtin_return_address(0))
#define GNL2_Align(size) __GNL2_Align(gnl2HeapID, static_cast<uint32_t>(size), __builtin_return_address(0))
#define GNL2_Free(p) __GNL2_Free(gnl2HeapID, (p))
template <class T>
T* GNL2_New() {
  return static_cast<T*>(__GNL2_Alloc(gnl2HeapID, sizeof(T), __builtin_return_address(0)));
}

// ---- log lines ----
// Level tests: above 0 failures, above 2 notable events, above 4 per-packet detail.
void GNL2_LogLine(hxk_LogHandle handle, int level, bool always, bool error, HXK_ReturnStatus status,
                  const char* func, int line, const char* fmt, ...) HXK_PRINTF(8, 9);
void GNL2_LogNoHandle(const char* fmt, ...) HXK_PRINTF(1, 2);
int GNL2_LogLevel(hxk_LogHandle handle);
// A line at `level`, written when the handle's level is above level - 1.
#define GNL2_LOG(level, fmt, ...)                                                                               \
  do {                                                                                                         \
    if (GNL2_LogLevel(gnl2LogHandle) >= (level))                                                              \
      GNL2_LogLine(gnl2LogHandle, (level), false, false, HXK_OK, __func__, __LINE__, fmt, ##__VA_ARGS__);      \
  } while (0)
// The same with the level tested beforehand, for lines inside a loop.
#define GNL2_LOG_IF(on, level, fmt, ...)                                                                        \
  do {                                                                                                         \
    if (on) GNL2_LogLine(gnl2LogHandle, (level), false, false, HXK_OK, __func__, __LINE__, fmt, ##__VA_ARGS__); \
  } while (0)
// A failure line with the status's error code and text ("fmt : text").
#define GNL2_ERR(st, fmt, ...)                                                                               \
  do {                                                                                                      \
    if (GNL2_LogLevel(gnl2LogHandle) >= 1)                                                                 \
      GNL2_LogLine(gnl2LogHandle, 1, false, true, (st), __func__, __LINE__, fmt, ##__VA_ARGS__);            \
  } while (0)
// The same on the throttled handle, for the packet path.
#define GNL2_TERR(st, fmt, ...)                                                                              \
  do {                                                                                                      \
    if (GNL2_LogLevel(gnl2LogThrotHandle) >= 1)                                                            \
      GNL2_LogLine(gnl2LogThrotHandle, 1, false, true, (st), __func__, __LINE__, fmt, ##__VA_ARGS__);       \
  } while (0)
// Lines written whatever the level ("gnl2: func:line: ..."); with a status
// its code and text.
#define GNL2_ALWAYS(fmt, ...) \
  GNL2_LogLine(gnl2LogHandle, 0, true, false, HXK_OK, __func__, __LINE__, fmt, ##__VA_ARGS__)
#define GNL2_ALWAYS_ERR(st, fmt, ...) \
  GNL2_LogLine(gnl2LogHandle, 0, true, true, (st), __func__, __LINE__, fmt, ##__VA_ARGS__)
#define GNL2_DETAILED() (gnl2StatsLevel > 1)

// ---- locks ----
typedef ozn_Spinlock GNL2_Lock;  // OZN_INVALID_LOCK until made
inline hxk_Spinlock GNL2_L(GNL2_Lock l) { return reinterpret_cast<hxk_Spinlock>(l); }
HXK_ReturnStatus GNL2_CreateRWLock(const char* name, hxk_LockRank rank, GNL2_Lock* out);
void GNL2_DestroyLock(GNL2_Lock* lock);
// Lock properties of the bucket locks of the module's RCU tables.
hxk_SpinlockCreateProps GNL2_BucketLockProps();
// Those of a plain spinlock of the module.
hxk_SpinlockCreateProps GNL2_SpinlockProps(const char* name, hxk_LockRank rank);

// ---- lists: new members at the front, walks from the front, ForEach from the back ----
inline void GNL2_ListPrepend(ozn_ListLink* head, ozn_ListLink* link) { ozn_ListAppend(head->next, link); }
#define GNL2_CONTAINER(ptr, type, member) \
  reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member))

// ---- 128-bit vectors: one bit per BFD session of a VTEP ----
struct GNL2_BitVector {
  uint32_t nbits;
  uint32_t nwords;
  uint32_t words[4];
};
GNL2_BitVector* GNL2_BitVectorAlloc();
void GNL2_BitVectorFree(hxk_HeapID heap, GNL2_BitVector* bv);
inline bool GNL2_BitVectorAny(const GNL2_BitVector* bv) {
  return bv != nullptr && (bv->words[0] | bv->words[1] | bv->words[2] | bv->words[3]) != 0;
}
inline void GNL2_BitVectorSet(GNL2_BitVector* bv, uint32_t bit) { bv->words[(bit >> 5) & 3] |= 1u << (bit & 31); }

// ---- VTEP lists ----
struct GNL2_Instance;
struct GNL2_Network;
struct GNL2_RoutingDomain;
struct GNL2_Port;
struct GNL2_Hxknic;

constexpr uint8_t GNL2_VTEPINFO_NETWORK = 0, GNL2_VTEPINFO_ROUTING_DOMAIN = 1, GNL2_VTEPINFO_MCAST = 3;

struct GNL2VTEP {
  GNL2VTEP* next;
  GNL2VTEP* mtepNext;
  uint32_t label;      // host order
  uint32_t ip;         // network order
  uint8_t mac[6];
  uint8_t isMTEP;
  uint8_t objType;
  uint32_t segmentID;  // network order
  int64_t expireTime;  // ms
  int64_t addTime;     // ms
  uint64_t rcuLink;
  GNL2_BitVector* BFDIsUP;
};

struct GNL2_VTEPInfo {
  GNL2VTEP* mtepHead;
  GNL2VTEP* mtepTail;
  GNL2VTEP* vtepHead;
  GNL2VTEP* vtepTail;
  GNL2VTEP* localSegStart;
  GNL2_Instance* instance;  // kind 3 only
  int32_t mtepCount;
  uint8_t objType;
};

struct GNL2GlobalVTEP {
  ozn_HashRcuLink ipLink;
  ozn_HashRcuLink labelLink;
  uint32_t label;
  uint32_t ip;
  uint8_t mac[6];
  uint32_t segmentID;
  int32_t encapType;
  std::atomic<uint64_t> refCount;
  uint64_t rcuLink;
};

struct GNL2VTEPDesc {
  uint32_t ip;
  uint8_t mac[6];
  uint32_t label;
  uint32_t segmentID;
  int32_t encapType;
  const GNL2_BitVector* BFDIsUP;
};

constexpr uint32_t GNL2_MAX_MTEPS = 64;

void GNL2_VTEPInfoInit(GNL2_VTEPInfo* info, uint8_t objType);
GNL2_Instance* GNL2_GetInstanceWithVTEPInfo(GNL2_VTEPInfo* info);
HXK_ReturnStatus GNL2_AddVTEPInList(GNL2_VTEPInfo* list, const GNL2VTEPDesc* desc, int64_t lifetimeMs, bool noPick);
HXK_ReturnStatus GNL2_AddNetworkVTEPInt(GNL2_Network* network, const GNL2VTEPDesc* desc);
HXK_ReturnStatus GNL2_AddRoutingDomainVTEPInt(GNL2_RoutingDomain* rd, const GNL2VTEPDesc* desc, bool noPick);
HXK_ReturnStatus GNL2_AddVTEPInt(GNL2_VTEPInfo* list, const GNL2VTEPDesc* desc, bool noPick);
HXK_ReturnStatus GNL2_AddNetworkVTEP(GNL2_Network* network, const GNL2VTEPDesc* desc);
HXK_ReturnStatus GNL2_AddRoutingDomainVTEP(GNL2_RoutingDomain* rd, const GNL2VTEPDesc* desc, bool noPick);
HXK_ReturnStatus GNL2_AddVTEP(GNL2_VTEPInfo* list, const GNL2VTEPDesc* desc, bool noPick);
void GNL2_DelVTEPInt(GNL2_VTEPInfo* list, GNL2VTEP* entry, GNL2VTEP* prev);
HXK_ReturnStatus GNL2_DelNetworkVTEP(GNL2_Network* network, uint32_t ip);
HXK_ReturnStatus GNL2_DelRoutingDomainVTEP(GNL2_RoutingDomain* rd, uint32_t ip);
void GNL2_ClrVTEPsInt(GNL2_Instance* instance, GNL2_VTEPInfo* list, bool soft);
void GNL2_ClrVTEPs(GNL2_VTEPInfo* list, GNL2_Lock lock, bool soft);
void GNL2_ClrRoutingDomainVTEPs(GNL2_RoutingDomain* rd, bool soft);
GNL2GlobalVTEP* GNL2_GetInstanceVTEPByIP(GNL2_Instance* instance, uint32_t ip);
GNL2GlobalVTEP* GNL2_GetVTEPByIPNonPreempt(GNL2_Instance* instance, uint32_t ip);
GNL2GlobalVTEP* GNL2_GetInstanceVTEPByLabel(GNL2_Instance* instance, uint32_t label);
HXK_ReturnStatus GNL2_GetInstanceVTEPIPMACByLabel(GNL2_Instance* instance, uint32_t label, uint32_t* ip,
                                                  uint8_t* mac);
void GNL2_NetworkVTEPExpirationTimerCB(GNL2_Network* network);
void GNL2_RoutingDomainVTEPExpirationTimerCB(GNL2_RoutingDomain* rd);
GNL2VTEP* GNL2_GetNetworkVTEPByIPLocked(GNL2_Network* network, uint32_t ip);
GNL2VTEP* GNL2_GetRoutingDomainVTEPByIPLocked(GNL2_RoutingDomain* rd, uint32_t ip);
extern int64_t gnl2VTEPExpTime;
extern uint32_t gnl2MTEPRandSeed;
extern ozn_RCUCallID gnl2FreeVTEPRcuCallID, gnl2FreeGlobalVTEPRcuCallID, gnl2FreeNetworkHashTableRcuCallID,
    gnl2FreeRoutingDomainRcuCallID, gnl2FreeHxknicRcuCallID, gnl2FreeSkipLearnMacsRcuCallID;
int64_t GNL2_NowMs();

// MTEP choice (gnl2_vtep.cc).
HXK_ReturnStatus GNL2_PickSegmentMTEP(GNL2_VTEPInfo* list, uint32_t localSeg, uint32_t seg, GNL2VTEP* candidate);
void GNL2_RemoveMTEP(GNL2_VTEPInfo* list, GNL2VTEP* entry);
void GNL2_UpdateMTEPList(GNL2_VTEPInfo* list, uint32_t previousSeg);
int GNL2_UpdateNetworkSegID(GNL2_Network* network, uint32_t* previousSeg);

// ---- logical switch table (gnl2_sw.cc) ----
struct GNL2_BridgeEntry {
  GNL2_BridgeEntry* next;
  uint8_t mac[6];
  uint8_t nextHopMac[6];
  uint32_t vtepIP;  // network order, 0xffffffff unknown
  uint8_t flags;
};
constexpr uint8_t GNL2_BTE_RESOLVED = 0x01, GNL2_BTE_HIT = 0x02, GNL2_BTE_FRESH = 0x04, GNL2_BTE_AGED = 0x08,
                  GNL2_BTE_AUTO_REFRESH = 0x10, GNL2_BTE_GATEWAY = 0x20;
constexpr uint32_t GNL2_SW_BUCKETS = 256;
constexpr uint32_t GNL2_SW_MAX_UNITS = 64;
constexpr uint32_t GNL2_SW_ENTRIES_PER_UNIT = 128;
constexpr uint16_t GNL2_SW_DEFAULT_LIMIT = 2048;

struct GNL2_ArpNdTables;  // gnl2_arpnd.h
struct GNL2_Switch {
  uint32_t agingTick;
  GNL2_Lock bridgeLock, arpLock, ndLock;
  void* units[GNL2_SW_MAX_UNITS];
  uint32_t unitCount;
  GNL2_BridgeEntry* freeHead;
  GNL2_BridgeEntry* freeTail;
  uint32_t freeCount;
  uint16_t macLimit;
  uint16_t inUse;
  uint16_t arpCount, ndCount;
  GNL2_ArpNdTables* arpnd;
  struct {
    GNL2_BridgeEntry* head;
    GNL2_BridgeEntry* tail;
  } buckets[GNL2_SW_BUCKETS];
};

struct GNL2_VTEPXlate {
  uint32_t vniKey;
  uint8_t macKey[6];
  uint8_t outerDstMac[6];
  uint32_t dstIP;
  uint8_t mirrorMac[6];
  uint32_t kind;  // 0 known unicast, 1 unknown unicast, 2 broadcast or multicast
  uint32_t flags;
};
struct GNL2_LearnCache {
  uint32_t vniKey;
  uint8_t macKey[6];
  uint8_t flags;
};

HXK_ReturnStatus GNL2_SwInit(GNL2_Network* network);
void GNL2_SwDestroy(GNL2_Network* network);
HXK_ReturnStatus GNL2_SwLearn(GNL2_Network* network, GNL2_Hxknic* hxknic, const uint8_t* mac, const uint8_t* outerMac,
                              uint32_t ip, bool create, bool gateway, GNL2_LearnCache* cache);
HXK_ReturnStatus GNL2_SwLookupTranslate(GNL2_Network* network, GNL2_Hxknic* hxknic, hxk_Pkt* pkt,
                                        const uint8_t* mac, GNL2_VTEPXlate* record);
uint32_t GNL2_GetDstVTEPEncap(GNL2_Instance* instance, GNL2_Network* network, hxk_Pkt* pkt);
HXK_ReturnStatus GNL2_GetVTEPLabelFromMac(GNL2_Instance* instance, GNL2_Network* network, const uint8_t* mac,
                                          uint32_t* label);
HXK_ReturnStatus GNL2_SwDelBTEEntry(GNL2_Network* network, const uint8_t* mac, const uint8_t* nextHopMac,
                                    uint32_t ip);
void GNL2_SwUpdateVTEP(GNL2_Network* network, uint32_t oldIP, uint32_t newIP, const uint8_t* newMac, bool remove);
HXK_ReturnStatus GNL2_SwAutoRefreshBridgeEntry(GNL2_Network* network, const uint8_t* mac, bool enable);
void GNL2_SwResetBridgeTable(GNL2_Network* network);
HXK_ReturnStatus GNL2_SwDumpBridgeTable(GNL2_Network* network, uint8_t* items, uint32_t* count);
uint32_t GNL2_SwGetBridgeEntryCount(GNL2_Network* network);
uint32_t GNL2_SwCopyBridgeEntries(GNL2_Network* network, uint8_t* records, uint32_t capacity);
HXK_ReturnStatus GNL2_SwRestoreBridgeEntries(GNL2_Network* network, const uint8_t* records, uint32_t count);
void GNL2_SwSetMacTableLimit(GNL2_Network* network, uint16_t limit);
uint16_t GNL2_SwGetMacTableLimit(GNL2_Network* network);
void GNL2_AgeMappingTable(GNL2_Network* network);
void GNL2_SwDestroyPort(GNL2_Port* port);
uint32_t GNL2_SwitchAllocSize();

// ---- control-plane parameter block (gnl2_cp.cc) ----
struct GNL2_CPCfgParams {
  uint16_t maxMsgLen;
  uint16_t freqCtlPeriodMs;
  uint16_t queryLimit;
  uint16_t updateLimit;
  uint32_t bteAgeingUs;
  uint32_t arpAgeingUs;
  uint32_t ndAgeingUs;
};
extern GNL2_CPCfgParams gnl2CPCfgParams;

// ---- statistics ----
struct GNL2_InstanceStats {
  uint64_t fwdSrcRefused, fwdDstAllowed, fwdDstRefused;
  uint64_t encapCopies, encapTSO, encapCsum, vlanInsertFail, copyFail, encapErrors, encapDrops;
  uint64_t rxCopies, rxPathFail;
  uint64_t flagFail, passThrough, shortFrames, overlaySent, overlayRecv, drops;
  uint64_t bfdSent, bfdRecv, bfdFail;
  uint64_t unknownSrc, wrongDst, macMismatch, vniNotHere;
  uint64_t floodTagged;
  uint64_t txReplPkts, txReplDrops, rxReplPkts, rxReplDrops, gwMacDrops;
  uint64_t sttReassemblyDrops, sttOutstandingLimit;
  uint64_t txCdoReplPkts, txCdoReplDrops;  // replication while controller-disconnected
};
struct GNL2_NetworkStats {
  uint64_t learnFail, unknownDst, queryLimit, learned, refreshed, routerMacSkip, learnedAcrossSubnets, xlateHits,
      bcastMcast, routed, aged, agingQueries;
  uint64_t mcastSent, ucastSent, unknownFlooded;
  uint64_t decapDrops, unknownLabels;
  uint64_t sent, drops, badDst, mcastRecv, recv;
  uint64_t fcDecapPkts, fcEncapPkts;
  uint64_t macFlushRecv;
};
struct GNL2_HxknicStats {
  uint64_t noUsableAddr, noNextHop, sent, noVlan, looped, recv, drops;
  uint64_t fcDecapPkts, fcEncapPkts;
};
struct GNL2_PortStats {
  uint64_t in, out;
};

// ---- frequency control ----
struct GNL2FrequencyCtl {
  uint64_t shortEnd;
  uint64_t longEnd;
  uint16_t shortCount;
  uint16_t longCount;
};
bool GNL2_FrequencyCtlCheck(GNL2FrequencyCtl* ctl, uint32_t limit, uint32_t periodMs);

// ---- objects (gnl2_objects.cc) ----
struct GNL2_SkipLearnMacs {
  uint8_t count;
  uint8_t macs[8][6];
  uint64_t rcuHead;
};

// ARP and ND suppression (gnl2_suppress.cc).
struct GNL2_SuppressStats {
  uint64_t arpAnswered, arpSendFails, arpResent, arpResendFails, nsAnswered, naSendFails, nsResent, nsResendFails;
};
extern uint8_t gnl2ArpSuppressionEnabled;
bool GNL2LearnARPRequest(GNL2_Network* network, hxk_Pkt* pkt);
bool GNL2LearnNDRequest(GNL2_Network* network, hxk_Pkt* pkt);

// The tunnel BFD block of an instance (gnl2_bfd.cc, gnl2_bfdcfg.cc). The
// interval and the multiplier travel together as one pair.
struct GNL2_BFDTiming {
  uint32_t interval;  // ms
  uint32_t multiplier;
};
struct GNL2_BFDConfig {
  uint8_t disabled;
  uint8_t encapType;     // 1 STT, 2 Geneve
  uint8_t latencyFlags;  // bit 0: tunnel latency measured
  GNL2_BFDTiming timing;
  ozn_HashTable* sessions;
  ozn_HashTable* overflow;
  int64_t staleExpiry;  // ms; GNL2_NEVER: none pending
};

struct GNL2_Instance {
  ozn_HashTable* vtepByIP;
  ozn_HashTable* vtepByLabel;
  ozn_HashTable* networkTable;
  ozn_HashTable* vgTable;
  GNL2_Hxknic* hxknicHead;
  GNL2_Hxknic* hxknicTail;
  uint32_t mtu;
  uint32_t segmentID;
  uint16_t vlanID;
  GNL2_Hxknic* drHxknic;
  uint8_t svtepValidation;
  uint8_t ndSuppression;
  uint16_t resPoolTag;
  ozn_HashTable* ipv4Bindings;
  ozn_HashTable* ipv6Bindings;
  GNL2_SkipLearnMacs* skipLearn;
  GNL2_Lock ipCacheLock;
  uint8_t cdoEnabled, cdoActivated;
  GNL2FrequencyCtl cdoFlood;  // BUM frames let through in CDO mode
  uint64_t cdoThrottled;      // and those refused (detailed)
  GNL2_RoutingDomain* globalRD;
  GNL2_InstanceStats stats;
  ozn_ListLink link;  // in gnl2InstanceList; both pointers null once destroyed
  GNL2_Lock lock;
  std::atomic<uint64_t> refCount;
  uint16_t hxknicCount, networkCount, rdCount, portCount;
  ozn_ListLink networks, routingDomains, ports, trunks;
  uint32_t instanceID;
  char psName[128];
  char gnsID[HXK_GNS_ID_LEN];
  char gnsName[128];
  uint8_t marrowStatus;  // last published overlay status (1 up, 2 down)
  uint16_t tick;
  hxk_Timer timer;
  hxk_NetEventHandle portEvent;
  hxk_PortsetMessageHandle psMessage;
  uint8_t lcpSyncStatus;
  OZNL2_EventNotificationCB eventCB;
  char floodPoolName[128];
  uint8_t active;  // hooks registered for ports
  struct OZN_PktFragsHash* sttFrags;
  GNL2_SuppressStats suppress;
  GNL2_BFDConfig bfd;
};

struct GNL2_NetworkCPState {
  uint8_t flags;  // bit 0 multicast proxy, bit 1 ARP proxy
  uint8_t linkUp;
  uint16_t downCount;
  uint32_t controllerIP;
};
constexpr uint8_t GNL2_CP_MCAST_PROXY = 0x1, GNL2_CP_ARP_PROXY = 0x2;

struct GNL2_Network {
  ozn_ListLink link;
  GNL2_Lock lock;
  std::atomic<uint64_t> refCount;
  GNL2_VTEPInfo vteps;
  void* vg;
  int64_t vgExpireMs;
  GNL2_Instance* instance;
  uint8_t encapType;
  uint32_t networkID;
  uint16_t portCount;
  ozn_ListLink ports;
  uint32_t mcastIP;
  uint8_t mcastMAC[6];
  GNL2_Switch* sw;
  GNL2_Lock stateLock;
  GNL2_NetworkCPState cp;
  GNL2_NetworkStats stats;
  GNL2_RoutingDomain* routingDomain;
  ozn_HashRcuLink htLink;
  OZN_MRoutingDomain* mrouting;
  uint64_t rcuHead;
};

struct GNL2_TrunkInfo {
  int32_t trunkType;
  ozn_HashTable* refTable;  // reference ports by network ID
};

struct GNL2_Port {
  ozn_ListLink networkLink;
  ozn_ListLink hxknicLink;
  ozn_ListLink refLink;
  ozn_ListLink instanceLink;
  ozn_ListLink refList;
  ozn_HashLink refTableLink;
  GNL2_Lock lock;
  std::atomic<uint64_t> refCount;
  uint32_t portID;
  uint8_t isTrunkRef;
  uint8_t rxBUM;
  uint8_t isDrPort;
  uint8_t alwaysBUM, bumWithVMs, cpParticipates, cpVtepReported, mode3;
  GNL2_Instance* instance;
  GNL2_Network* network;
  GNL2_Hxknic* hxknic;
  void* mcastEntry;
  GNL2_TrunkInfo* trunk;
  uint32_t mcastIP;
  uint16_t propBits;
  uint16_t endpointID;
  uint8_t mac[6];
  uint32_t refKey;
  uint8_t refCounters[3];  // modes 0 (B), 1 and 3 (A), 2 (C)
  uint8_t udpPortsHash;
  uint8_t cpExcluded;
  GNL2FrequencyCtl updateFreq;
  GNL2FrequencyCtl queryFreq;
  char zvPortID[HXK_GNS_PORT_ID_LEN];
  uint32_t ifmFlags;  // 0x10 brought up by the interface management
  hxk_NetEventHandle vxlanFilterEvent;
  GNL2_PortStats stats;
  // The port's IP bindings (gnl2_iptable.cc), under the instance's IP table lock.
  struct GNL2_IPEntry* ipHead;
  struct GNL2_IPEntry* ipTail;
  int32_t ipCount;
  struct GNL2_IPv6Entry* ip6Head;
  struct GNL2_IPv6Entry* ip6Tail;
  int32_t ip6Count;
};
constexpr uint16_t GNL2_PROP_NETWORK = 0x01, GNL2_PROP_MCASTIP = 0x02, GNL2_PROP_TRUNK = 0x08,
                   GNL2_PROP_UDP_HASH = 0x80;
constexpr uint32_t GNL2_IFM_PORT_UP = 0x10;

struct GNL2_Hxknic {
  GNL2_Hxknic* next;
  GNL2_Lock lock;
  GNL2_Lock miscLock;
  std::atomic<uint64_t> refCount;
  uint32_t portID;
  uint16_t endpointID;
  uint32_t ifIndex;
  uint16_t vlanID;
  uint8_t ifmFlags;  // 2 brought up, 4 VLAN known
  uint32_t ip;
  uint32_t oldIP;
  uint32_t label;  // low 19 bits
  GNL2_Instance* instance;
  ozn_ListLink ports;
  ozn_HashTable* mcastGroups;
  uint16_t noIPCount, graceCount;
  uint8_t pendingFlags;
  GNL2_Hxknic* pendingNext;
  uint32_t netmask;
  uint8_t mac[6];
  uint32_t segmentID;
  char name[16];
  char zvPortID[HXK_GNS_PORT_ID_LEN];
  int cpState;
  uint32_t uplinkPortID;
  uint8_t uplinkLag;
  uint8_t drFlag;
  GNL2_HxknicStats stats;
  uint64_t rcuHead;
};
constexpr uint8_t GNL2_HXKNIC_UP = 0x2, GNL2_HXKNIC_VLAN_KNOWN = 0x4;
constexpr uint8_t GNL2_PENDING_NOIP = 0x1, GNL2_PENDING_IPCHANGE = 0x2, GNL2_PENDING_JOINFAIL = 0x4,
                  GNL2_PENDING_GROUP_MISSING = 0x8;

struct GNL2_RoutingDomain {
  ozn_ListLink link;
  GNL2_Lock lock;
  std::atomic<uint64_t> refCount;
  GNL2_Instance* instance;
  GNL2_VTEPInfo vteps;
  uint8_t uuid[16];
  uint8_t stale;
  uint64_t rcuHead;
};

struct GNL2_ZVPort {
  uint32_t portKey;
  GNL2_Port* port;
  GNL2_Instance* instance;
  hxk_IOChainHandle inElem;
  hxk_IOChainHandle outElem;
};

extern ozn_ListLink gnl2InstanceList;
extern std::atomic<uint64_t> gnl2InstanceCount, gnl2NetworkCount, gnl2PortCount, gnl2RoutingDomainCount,
    gnl2HxknicCount, gnl2TrunkPortCount;
extern std::atomic<uint64_t> gnl2InstanceIDSeed;
extern bool gnl2UnloadPending;

inline GNL2_Instance* GNL2_InstanceOfLink(ozn_ListLink* l) { return GNL2_CONTAINER(l, GNL2_Instance, link); }
inline GNL2_Network* GNL2_NetworkOfLink(ozn_ListLink* l) { return GNL2_CONTAINER(l, GNL2_Network, link); }
inline GNL2_RoutingDomain* GNL2_RDOfLink(ozn_ListLink* l) { return GNL2_CONTAINER(l, GNL2_RoutingDomain, link); }
inline GNL2_Port* GNL2_PortOfNetworkLink(ozn_ListLink* l) { return GNL2_CONTAINER(l, GNL2_Port, networkLink); }
inline GNL2_Port* GNL2_PortOfInstanceLink(ozn_ListLink* l) { return GNL2_CONTAINER(l, GNL2_Port, instanceLink); }
inline GNL2_Port* GNL2_PortOfHxknicLink(ozn_ListLink* l) { return GNL2_CONTAINER(l, GNL2_Port, hxknicLink); }
inline GNL2_Port* GNL2_PortOfRefLink(ozn_ListLink* l) { return GNL2_CONTAINER(l, GNL2_Port, refLink); }

// Locks and references.
#define GNL2_LOCK_FAMILY(Kind, Type)                                                                         \
  inline void GNL2_##Kind##LockExcl(Type* o) { hxk_SpinlockWriteLock(GNL2_L(o->lock)); }                    \
  inline void GNL2_##Kind##UnlockExcl(Type* o) { hxk_SpinlockWriteUnlock(GNL2_L(o->lock)); }                \
  inline void GNL2_##Kind##LockNonexcl(Type* o) { hxk_SpinlockReadLock(GNL2_L(o->lock)); }                  \
  inline void GNL2_##Kind##UnlockNonexcl(Type* o) { hxk_SpinlockReadUnlock(GNL2_L(o->lock)); }              \
  inline void GNL2_Assert##Kind##IsExclLocked(Type*) {}                                                     \
  inline void GNL2_Assert##Kind##IsNonexclLocked(Type*) {}                                                  \
  inline void GNL2_Assert##Kind##IsLocked(Type*) {}
GNL2_LOCK_FAMILY(Port, GNL2_Port)
GNL2_LOCK_FAMILY(Network, GNL2_Network)
GNL2_LOCK_FAMILY(Hxknic, GNL2_Hxknic)
GNL2_LOCK_FAMILY(RoutingDomain, GNL2_RoutingDomain)
#undef GNL2_LOCK_FAMILY

// ---- calls kept until the instance lock is down (gnl2_posts.cc) ----
// An event post returns once every handler of it ran on the host's event
// world, and teaming's handlers take the instance lock: a post made under
// that lock waits for a handler that waits for the poster. Posts, and
// teaming calls that post, made while this thread holds an instance lock
// run in their order when it releases its last one.
// Initial-exec: the module is loaded and unloaded at run time, and the dynamic
// TLS entry an unloaded module leaves in a thread's vector crashed the leak
// checker's scan at exit.
#define GNL2_THREAD_LOCAL thread_local __attribute__((tls_model("initial-exec")))
inline GNL2_THREAD_LOCAL uint32_t gnl2InstanceLocksHeld = 0;
inline GNL2_THREAD_LOCAL struct GNL2_KeptCall* gnl2KeptCalls = nullptr;
void GNL2_RunKeptCalls();
// `fn(port, data, len)` now, or once this thread holds no instance lock;
// `len` bytes of `data` (at most GNL2_KEPT_DATA_MAX) are copied.
constexpr uint32_t GNL2_KEPT_DATA_MAX = 160;
void GNL2_WhenUnlocked(void (*fn)(uint32_t port, const void* data, uint32_t len), uint32_t port,
                       const void* data = nullptr, uint32_t len = 0);
// Withdraws and re-requests the port's receive filter; the request (an event
// post) is kept until the instance lock is down. `logFailure` logs a refused
// request.
void GNL2_RenewRxFilter(uint32_t port, bool logFailure);

inline void GNL2_InstanceLocked() { ++gnl2InstanceLocksHeld; }
inline void GNL2_InstanceUnlocked() {
  if (--gnl2InstanceLocksHeld == 0 && gnl2KeptCalls != nullptr) GNL2_RunKeptCalls();
}
inline void GNL2_InstanceLockExcl(GNL2_Instance* o) {
  hxk_SpinlockWriteLock(GNL2_L(o->lock));
  GNL2_InstanceLocked();
}
inline void GNL2_InstanceUnlockExcl(GNL2_Instance* o) {
  hxk_SpinlockWriteUnlock(GNL2_L(o->lock));
  GNL2_InstanceUnlocked();
}
inline void GNL2_InstanceLockNonexcl(GNL2_Instance* o) {
  hxk_SpinlockReadLock(GNL2_L(o->lock));
  GNL2_InstanceLocked();
}
inline void GNL2_InstanceUnlockNonexcl(GNL2_Instance* o) {
  hxk_SpinlockReadUnlock(GNL2_L(o->lock));
  GNL2_InstanceUnlocked();
}
inline void GNL2_AssertInstanceIsExclLocked(GNL2_Instance*) {}
inline void GNL2_AssertInstanceIsNonexclLocked(GNL2_Instance*) {}
inline void GNL2_AssertInstanceIsLocked(GNL2_Instance*) {}

void GNL2_RefPort(GNL2_Port* port);
void GNL2_UnrefPort(GNL2_Port* port);
GNL2_Instance* GNL2_RefInstance(GNL2_Instance* instance);
void GNL2_UnrefInstance(GNL2_Instance* instance);
GNL2_Network* GNL2_RefNetwork(GNL2_Network* network);
void GNL2_UnrefNetwork(GNL2_Network* network);
GNL2_Hxknic* GNL2_RefHxknic(GNL2_Hxknic* hxknic);
void GNL2_UnrefHxknic(GNL2_Hxknic* hxknic);
GNL2_RoutingDomain* GNL2_RefRoutingDomain(GNL2_RoutingDomain* rd);
void GNL2_UnrefRoutingDomain(GNL2_RoutingDomain* rd);

HXK_ReturnStatus GNL2_CreateInstance(hxk_Portset* ps, GNL2_Instance** out);
void GNL2DestroyInstanceResource(GNL2_Instance* instance);
HXK_ReturnStatus GNL2_CreateNetwork(GNL2_Instance* instance, uint32_t networkID, GNL2_Network** out);
GNL2_Port* GNL2CreatePortResource(uint32_t portID);
// held: the caller holds the instance's write lock.
HXK_ReturnStatus GNL2CreatePort(GNL2_Instance* instance, uint32_t portID, uint16_t bit, GNL2_Port** out,
                                bool held);
void GNL2ClosePort(GNL2_Port* port, uint16_t bit, bool held);
void GNL2AttachPortToNetwork(GNL2_Network* network, GNL2_Port* port);
void GNL2DetachPortFromNetwork(GNL2_Port* port);
void GNL2ResetPortAttributes(GNL2_Port* port);
void GNL2DestroyPortResource(GNL2_Port* port);
HXK_ReturnStatus GNL2_CreateRoutingDomain(GNL2_Instance* instance, const uint8_t* uuid, GNL2_RoutingDomain** out,
                                          bool global);
void GNL2DetachRoutingDomainFromInstance(GNL2_RoutingDomain* rd, bool global);
HXK_ReturnStatus GNL2_AttachNetworkToRoutingDomain(GNL2_Instance* instance, GNL2_Network* network,
                                                   GNL2_RoutingDomain* rd);
HXK_ReturnStatus GNL2_DetachNetworkFromRoutingDomain(GNL2_Instance* instance, GNL2_Network* network);
HXK_ReturnStatus GNL2DetachNetworkFromRoutingDomainLocked(GNL2_Instance* instance, GNL2_Network* network);
void GNL2_ReleaseMarrowStatus(void* record);
void GNL2_FreeHxknic(GNL2_Hxknic* hxknic);
HXK_ReturnStatus GNL2_RegisterDeferredCalls();
uint32_t GNL2_InstanceAllocSize();
uint32_t GNL2_NetworkAllocSize();
uint32_t GNL2_RoutingDomainAllocSize();
uint32_t GNL2_PortAllocSize();
uint32_t GNL2_HxknicAllocSize();
uint32_t GNL2_VTEPAllocSize();
HXK_ReturnStatus GNL2_DetermineMaxHeapSize(hxk_uint64* size);
void GNL2_UnregisterDeferredCalls();

// Lookups and iterators (gnl2_lookup.cc).
GNL2_Instance* GNL2GetFirstInstance();
GNL2_Instance* GNL2_GetInstanceByID(int32_t id);
GNL2_Instance* GNL2_GetInstanceByName(const char* name, int kind);
GNL2_Instance* GNL2_GetInstanceByPsName(const char* name);
uint16_t GNL2_GetAllInstancesRefd(GNL2_Instance** out);
GNL2_Instance* GNL2_GetExclLockedInstanceFromHxknic(GNL2_Hxknic* hxknic);
GNL2_Instance* GNL2_GetNonexclLockedInstanceFromHxknic(GNL2_Hxknic* hxknic);
bool GNL2_HasInstances();
inline bool GNL2_InstanceIsPendingDestroy(const GNL2_Instance* i) { return i->link.next == nullptr; }
GNL2_RoutingDomain* GNL2_GetRoutingDomainByIDLocked(GNL2_Instance* instance, const uint8_t* uuid);
GNL2_Network* GNL2_GetNetworkFromHTLocked(GNL2_Instance* instance, uint32_t networkID);
GNL2_Network* GNL2_GetNetworkByGNL2IDLocked(GNL2_Instance* instance, uint32_t networkID);
GNL2_Network* GNL2_GetNetworkByGNL2ID(GNL2_Instance* instance, uint32_t networkID);
uint32_t GNL2_GetIntNetworkNumLocked(GNL2_Instance* instance);
GNL2_Port* GNL2_GetPortFromNetworkByPortID(GNL2_Network* network, uint32_t portID);
GNL2_Port* GNL2_GetTrunkPortByZVPortID(GNL2_Instance* instance, const char* zvPortID);
GNL2_Port* GNL2_GetRefPortFromHTLocked(GNL2_Port* trunk, uint32_t networkID);
GNL2_Port* GNL2_GetPortFromNcsByPortID(uint32_t portID);
GNL2_Port* GNL2_GetInstancePortLocked(GNL2_Instance* instance, uint32_t portID);
HXK_ReturnStatus GNL2_GetPortKey(uint32_t portID, uint32_t* key);
HXK_ReturnStatus GNL2_GetZVPortVlanID(uint32_t portID, uint16_t* vlan);
GNL2_Hxknic* GNL2_GetHxknicByIPLocked(GNL2_Instance* instance, uint32_t ip);
GNL2_Hxknic* GNL2_GetHxknicByIP(GNL2_Instance* instance, uint32_t ip);
GNL2_Hxknic* GNL2_GetHxknicByPortIDLocked(GNL2_Instance* instance, uint32_t portID);
GNL2_Hxknic* GNL2_GetHxknicByPortID(GNL2_Instance* instance, uint32_t portID);
GNL2_Hxknic* GNL2_GetHxknicByName(GNL2_Instance* instance, const char* name);
GNL2_Hxknic* GNL2_GetHxknicByEndpointIDLocked(GNL2_Instance* instance, uint16_t id);
GNL2_Hxknic* GNL2_GetHxknicByEndpointID(GNL2_Instance* instance, uint16_t id);
GNL2_Hxknic* GNL2_GetHxknicByIfIndex(uint32_t ifIndex);
bool GNL2_GetDefaultGWMAC(uint8_t* mac);
// The first 6 bytes are the MAC; read it whole with GNL2_LoadDefaultGWMAC.
extern uint8_t gnl2GatewayMAC[8];
typedef bool (*GNL2_InstanceIterFn)(GNL2_Instance* instance, void* data);
typedef bool (*GNL2_NetworkIterFn)(GNL2_Network* network, void* data);
typedef bool (*GNL2_RDIterFn)(GNL2_RoutingDomain* rd, void* data);
typedef bool (*GNL2_HxknicIterFn)(GNL2_Hxknic* hxknic, void* data);
typedef bool (*GNL2_PortIterFn)(GNL2_Port* port, void* data);
void GNL2_InstanceForEach(GNL2_InstanceIterFn fn, void* data);
void GNL2_InstanceForEachLocked(GNL2_InstanceIterFn fn, void* data);
void GNL2_NetworkForEachLocked(GNL2_Instance* instance, GNL2_NetworkIterFn fn, void* data);
void GNL2_NetworkForEachNonExcl(GNL2_Instance* instance, GNL2_NetworkIterFn fn, void* data);
void GNL2_NetworkForEachExcl(GNL2_Instance* instance, GNL2_NetworkIterFn fn, void* data);
void GNL2_RoutingDomainForEachLocked(GNL2_Instance* instance, GNL2_RDIterFn fn, void* data);
void GNL2_HxknicForEachLocked(GNL2_Instance* instance, GNL2_HxknicIterFn fn, void* data);
void GNL2_PortForEachNetwork(GNL2_Network* network, GNL2_PortIterFn fn, void* data);
void GNL2_PortForEachNetworkLocked(GNL2_Network* network, GNL2_PortIterFn fn, void* data);
void GNL2_PortForEachHxknicLocked(GNL2_Hxknic* hxknic, GNL2_PortIterFn fn, void* data);
void GNL2_PortForEachInstanceLocked(GNL2_Instance* instance, GNL2_PortIterFn fn, void* data);
void GNL2_SyncGnsName();

// ---- datapath (gnl2_ioc.cc, gnl2_encap.cc, gnl2_decap.cc) ----
HXK_ReturnStatus GNL2_OverlayActivate();
void GNL2_OverlayDeactivate();
HXK_ReturnStatus GNL2_IOCRegister(hxk_Portset* ps, GNL2_Instance* instance);
HXK_ReturnStatus GNL2_IOCUnregister(hxk_Portset* ps, GNL2_Instance* instance);
HXK_ReturnStatus GNL2_IOCZVPortGet(uint32_t port, bool create, GNL2_ZVPort** out);
HXK_ReturnStatus GNL2_IOCSetPortKey(uint32_t port, uint32_t key);
HXK_ReturnStatus GNL2_IOCClearPortKey(uint32_t port);
HXK_ReturnStatus GNL2_IOCGetPortKey(uint32_t port, uint32_t* key);
HXK_ReturnStatus GNL2InitZVPort(GNL2_Port* port, uint32_t key);
// The port's switch record no longer points at its overlay port; its key
// becomes `key` (0: a plain port again).
void GNL2_DetachZVPort(uint32_t port, uint32_t key);
HXK_ReturnStatus GNL2_PktRxEndpointIDSet(hxk_Pkt* pkt, uint16_t id);
HXK_ReturnStatus GNL2PktRXEndpointIDGet(hxk_Pkt* pkt, uint16_t* id);
hxk_Bool GNL2ForwardPolicy(uint32_t port, void* record, uint32_t mode, hxk_Pkt* pkt);
HXK_ReturnStatus GNL2LeafInput(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void* priv);
HXK_ReturnStatus GNL2LeafOutput(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void* priv);
HXK_ReturnStatus GNL2UplinkInput(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void* priv);
HXK_ReturnStatus GNL2UplinkOutput(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void* priv);
HXK_ReturnStatus GNL2McastLookup(GNL2_Network* network, hxk_Pkt* pkt, uint8_t* outerMac, uint32_t* outerIP);
extern uint16_t vxlanUDPPortNBO;
extern uint8_t gnl2LearningEnabled;
HXK_ReturnStatus GNL2_EncapPktVTEP(GNL2_Network* network, GNL2_Hxknic* hxknic, GNL2_Port* port, hxk_Pkt* pkt,
                                   hxk_Pkt** out, uint32_t type, GNL2_VTEPXlate* cache, GNL2_VTEPXlate* alt);
HXK_ReturnStatus GNL2_DecapPktVTEP(GNL2_Network* network, GNL2_Hxknic* hxknic, hxk_Pkt* pkt, hxk_Pkt** out,
                                   uint32_t type, GNL2_LearnCache* cache);
uint16_t GNL2_EntropySourcePort(hxk_Pkt* pkt, bool udpPorts, uint8_t* tos);
// Steps every encapsulation shares (gnl2_encap.cc). The inner VLAN tag a
// frame must carry into the tunnel: none for a priority-only tag on VLAN 0.
struct GNL2_InnerTag {
  bool insert;
  uint16_t vlan;
  uint8_t prio;
  uint32_t len() const { return insert ? 4u : 0u; }
};
// Inline: a record returned from another unit is stored in bytes and read
// back as a word, a stall on every packet.
inline GNL2_InnerTag GNL2_EncapInnerTag(hxk_Pkt* pkt) {
  if (!hxk_PktMustVlanTag(pkt)) return GNL2_InnerTag{false, 0, 0};
  const uint16_t vlan = hxk_PktVlanIDGet(pkt);
  const uint8_t prio = hxk_PktPriorityGet(pkt);
  return GNL2_InnerTag{!(vlan == 0 && prio != 0), vlan, prio};
}
// The packet itself when it has `room` bytes of headroom, a writable buffer
// and `mappedNeeded` contiguous bytes; else a partial copy of `copyLen`
// bytes with that headroom (counted; failure logged and counted).
HXK_ReturnStatus GNL2_EncapWritable(GNL2_Instance* in, hxk_Pkt* pkt, uint32_t copyLen, uint32_t room,
                                    uint32_t mappedNeeded, hxk_Pkt** out);
HXK_ReturnStatus GNL2_EncapInsertTag(GNL2_Instance* in, hxk_Pkt* p, const GNL2_InnerTag& tag);
// The destination of `mac` (the inner destination or a mirror's) through
// the per-burst record: table, then the network's multicast destination.
HXK_ReturnStatus GNL2_EncapTranslate(GNL2_Network* network, GNL2_Hxknic* hxknic, hxk_Pkt* p, const uint8_t* mac,
                                     GNL2_VTEPXlate* record);
// Header areas and the records of every packet zeroed in 16-byte stores: a
// plain memset of these sizes becomes a string instruction whose start-up
// costs more than the bytes it clears.
template <size_t N, size_t... I>
inline void GNL2_ZeroBytesAt(uint8_t* b, std::index_sequence<I...>) {
  using V = uint8_t __attribute__((vector_size(16)));
  const V z{};
  (std::memcpy(b + I * 16, &z, 16), ...);
  if constexpr (N % 16 != 0) std::memcpy(b + N - 16, &z, 16);
}
template <size_t N>
inline void GNL2_ZeroBytes(void* p) {
  static_assert(N >= 16);
  GNL2_ZeroBytesAt<N>(static_cast<uint8_t*>(p), std::make_index_sequence<N / 16>{});
}
template <typename T>
inline void GNL2_Zero(T* record) {
  GNL2_ZeroBytes<sizeof(T)>(record);
}
// `n` bytes zeroed in overlapping 16-byte stores, up to 128 bytes.
inline void GNL2_ZeroN(uint8_t* b, uint32_t n) {
  using V = uint8_t __attribute__((vector_size(16)));
  const V z{};
  auto at = [&](uint32_t o) { std::memcpy(b + o, &z, 16); };
  if (n < 16 || n > 128) {
    std::memset(b, 0, n);
  } else if (n <= 32) {
    at(0), at(n - 16);
  } else if (n <= 64) {
    at(0), at(16), at(n - 32), at(n - 16);
  } else {
    at(0), at(16), at(32), at(48), at(n - 64), at(n - 48), at(n - 32), at(n - 16);
  }
}
// The outer Ethernet and IPv4 headers (DF, TTL 64, checksum) of a tunnel
// packet from our hxknic, written at `h`.
void GNL2_EncapWriteOuterIPv4(uint8_t* h, const GNL2_Hxknic* hxknic, const GNL2_VTEPXlate* record, uint8_t tos,
                              uint32_t totalLen, uint8_t protocol);
// STT's TCP-like header (20 bytes at `tcp`) before a frame of `frameLen`
// bytes, taking the next acknowledgement number.
void GNL2_EncapWriteSttTcp(uint8_t* tcp, uint16_t sport, uint32_t frameLen, uint32_t src, uint32_t dst);
// The first min(frame, limit) bytes of a received packet contiguous and
// ours: the packet itself or a partial copy (counted; failure logged).
// `lens`, when given, gets the frame's length and how much of it is mapped.
struct GNL2_FrameLens {
  uint32_t frame;
  uint32_t mapped;
};
HXK_ReturnStatus GNL2_DecapWritable(GNL2_Instance* in, hxk_Pkt* pkt, uint32_t limit, hxk_Pkt** out,
                                    GNL2_FrameLens* lens = nullptr);
// Traceflow of a received tunnel packet that carries the mark: the traceflow
// attribute set on *p, the round's window held open for 20 s and the receipt
// observed; *p may be replaced by a whole copy (the one it was, when not
// `pkt`, released). Not HXK_OK: the status to return, *p left as it is.
HXK_ReturnStatus GNL2_DecapTraceflow(GNL2_Network* network, GNL2_Hxknic* hxknic, hxk_Pkt* pkt, hxk_Pkt** p,
                                     const char* setFailText);
HXK_ReturnStatus GNL2TFReceiveObsv(hxk_Pkt* pkt, hxk_Pkt** out, GNL2_Network* network, GNL2_Hxknic* hxknic);
// Milliseconds of the monotonic clock, the unit of traceflow's window; 0
// when the clock has no frequency.
uint64_t GNL2_MonotonicMs();
// While a trace round's window is open.
bool GNL2_TraceflowActive();
// A traced packet's round identifier: in the packet, or in a whole copy left
// in *whole for the caller. Null (logged with `failText`) when it has none.
const hxk_uint8* GNL2_TFPktMeta(hxk_Pkt* pkt, hxk_Pkt** whole, const char* failText);
// A traced frame entering the overlay from `port`: 1 keeps it, 0 drops it
// (a trunk's frame without a network is delivered there). A frame whose
// round identifier needed a whole copy has that copy in its place at `it`.
int GNL2TFLeafInput(hxk_PktListIter* it, GNL2_Port* port, bool trunk, uint32_t networkKey);
// A traced frame leaving for `port`: false when its round identifier cannot
// be found (the caller drops it); a trunk port observes the frame leaving
// its network.
bool GNL2TFLeafOutput(hxk_PktListIter* it, bool trunk);
// A traced tunnel packet leaving by `uplinkPort` from `hxknic` (none: the
// one with the outer source address); only STT and Geneve carry the mark
// on. HXK_FAILURE when it cannot be observed (the caller drops it).
HXK_ReturnStatus GNL2TFForwardObsv(hxk_Pkt* pkt, GNL2_Instance* instance, GNL2_Network* network,
                                   GNL2_Hxknic* hxknic, uint32_t uplinkPort);
// The label of STT and Geneve receipt into the overlay attribute (bits 2-21).
HXK_ReturnStatus GNL2_PktSourceLabelSet(hxk_Pkt* pkt, uint32_t label);
// STT (gnl2_stt.cc, reassembly in gnl2_sttfrag.cc).
HXK_ReturnStatus GNL2EncapPktSTT(GNL2_Network* network, GNL2_Hxknic* hxknic, hxk_Pkt* pkt, hxk_Pkt** out,
                                 GNL2_VTEPXlate* cache);
HXK_ReturnStatus GNL2DecapPktSTT(GNL2_Network* network, GNL2_Hxknic* hxknic, hxk_Pkt* pkt, hxk_Pkt** out,
                                 GNL2_LearnCache* cache);
extern std::atomic<uint64_t> sttAckSeq;
// Geneve (gnl2_geneve.cc).
HXK_ReturnStatus GNL2EncapPktGeneve(GNL2_Network* network, GNL2_Hxknic* hxknic, GNL2_Port* port, hxk_Pkt* pkt,
                                    hxk_Pkt** out, GNL2_VTEPXlate* cache, GNL2_VTEPXlate* alt);
HXK_ReturnStatus GNL2DecapPktGeneve(GNL2_Network* network, GNL2_Hxknic* hxknic, hxk_Pkt* pkt, hxk_Pkt** out,
                                    GNL2_LearnCache* cache);
void GNL2_SwFlushBTEEntry(void* flush);
void GNL2_VxlanUDPPortChange(uint16_t portNBO);
uint32_t GNL2_GetPktType(GNL2_Network* network, hxk_Pkt* pkt, uint16_t offset);
GNL2_RoutingDomain* GNL2_GetRoutingDomainForMatchedPkt(GNL2_Network* network, hxk_Pkt* pkt, uint16_t offset,
                                                       const OZN_GeneveEncapData* option);
HXK_ReturnStatus GNL2_PktFlagsSet(hxk_Pkt* pkt, uint64_t handle, uint8_t flags);
uint8_t GNL2_PktFlagsGet(hxk_Pkt* pkt, uint64_t handle);
void GNL2_PktEnableLearning();
void GNL2_PktDisableLearning();
HXK_ReturnStatus GNL2_FloodRateLimitConfig(hxk_Portset* ps, const char* name);
void GNL2_ReleaseFloodPool(GNL2_Instance* instance);
bool GNL2_CheckGuestForgedPkt(hxk_Pkt* pkt);
// Shared with the fuzz target: the packet-only parts of recognition and
// outer validation (gnl2_recognize.cc).
#include "gnl2_recognize.h"

// Services of other subsystems of the module, in their least form here.
bool GNL2_CPPostEncapPkt(GNL2_Network* network, GNL2_Hxknic* hxknic, uint32_t uplink, hxk_Pkt* pkt,
                         hxk_PktList* replicas, uint32_t type, bool* consumed);
void GNL2TFLogicalReplicate(GNL2_Network* network, GNL2_Hxknic* hxknic, uint32_t portID, hxk_Pkt* pkt,
                            uint32_t encapType, uint32_t kind);
bool GNL2_CPPreDecapPkt(GNL2_Network* network, GNL2_Hxknic* hxknic, hxk_Pkt* pkt, const OZN_GeneveEncapData* opt,
                        uint32_t kind);
bool GNL2_CPPreInputPkt(GNL2_Port* port, hxk_Pkt* pkt, hxk_PktListIter* iter, uint32_t learnSrc, bool traceflow);
void GNL2_CPPostDecapPkt(GNL2_Network* network, GNL2_Hxknic* hxknic, hxk_Pkt* pkt);
void GNL2_LeafProcessMcastPkt(GNL2_Port* port, hxk_Pkt* pkt);
bool GNL2_IsCDOActivated(GNL2_Instance* instance);
bool GNL2_IsInCDOMode(GNL2_Instance* instance);
bool GNL2_IsCDOModeEnabled(GNL2_Instance* instance);
HXK_ReturnStatus GNL2_SetCDOModeActivate(GNL2_Instance* instance, bool activate);
HXK_ReturnStatus GNL2_SetCDOModeEnable(GNL2_Instance* instance, bool enable);
// A BUM frame (or the inner frame of a VXLAN or Geneve packet) that CDO
// mode may flood: ARP, RARP, IPv4 to 224.0.0.5, DHCP requests; within the
// instance's flood control.
bool GNL2_CDOAllowedPkt(GNL2_Instance* instance, hxk_Pkt* pkt);
bool GNL2_CDOAllowedEncapPkt(GNL2_Instance* instance, hxk_Pkt* pkt);
extern uint16_t cdoFloodLimit, cdoFreqCtrlPeriod;
void GNL2_EnableCDOMode(GNL2_Instance* instance);
bool GNL2_CPIsARPProxyEnabled(GNL2_Network* network);
void GNL2_SwResetARPTable(GNL2_Network* network);
void GNL2_SwResetNDTable(GNL2_Network* network);
HXK_ReturnStatus GNL2_SwDelARPEntry(GNL2_Network* network, uint32_t ip, const uint8_t* mac);
HXK_ReturnStatus GNL2_CPUpdateARPEntry(GNL2_Network* network, uint32_t ip, const uint8_t* mac, uint32_t kind);
HXK_ReturnStatus GNL2_CPUpdateNDEntry(GNL2_Network* network, const uint8_t* ip, const uint8_t* mac, uint32_t kind);
HXK_ReturnStatus GNL2_DPUpdateNDEntry(GNL2_Network* network, const uint8_t* ip, const uint8_t* mac, uint32_t kind);
void GNL2_RemovePortIPList(GNL2_Port* port);
void GNL2_RemovePortIPv6List(GNL2_Port* port);
HXK_ReturnStatus GNL2_AddPortIPList(GNL2_Port* port);
HXK_ReturnStatus GNL2_AddPortIPv6List(GNL2_Port* port);
void GNL2_ProcessL2AddrEvent(GNL2_Instance* instance, uint32_t port, uint32_t what, uint32_t flags);
void GNL2ProcessL2AddrUpdate(GNL2_Port* port, const uint8_t* mac);
// The same under the instance, hxknic and port locks, which it takes; a null
// MAC is the switch's for the port (all-ones when it has none).
void GNL2_PortL2AddrUpdate(GNL2_Port* port, const uint8_t* mac);
HXK_ReturnStatus GNL2_VgDel(GNL2_Instance* instance, uint32_t label);
void GNL2_NetworkDisconnectVg(GNL2_Network* network, uint32_t id, bool expire);
void GNL2_VgCleanupByInstance(GNL2_Instance* instance);
bool GNL2_isInVg(GNL2_Network* network, uint32_t ip);
HXK_ReturnStatus GNL2_VgSwLookupTranslate(GNL2_Network* network, GNL2_BridgeEntry* entry, uint32_t* ip,
                                          uint8_t* mac, GNL2_VTEPXlate* record);
void GNL2_BFDSessionTimerCB(GNL2_Instance* instance);
void GNL2_BFDSetSessionTimer(GNL2_Instance* instance);
// ---- routing socket of the overlay netstack (gnl2_rtsock.cc) ----
constexpr uint32_t GNL2_ROUTE_MSG_MAX = 1024;
extern hxk_Socket gnl2RouteSocket;
extern bool gnl2RouteSocketRequestQueued;
extern uint8_t gnl2RouteMsgBuf[GNL2_ROUTE_MSG_MAX];
HXK_ReturnStatus GNL2_RouteRequestDefaultGateway();
// Handles every whole message of a buffer read from the routing socket.
void GNL2_RouteMessageDispatch(const uint8_t* buffer, uint32_t length);
HXK_ReturnStatus GNL2SocketCreateRouteSocket(hxk_Socket* out);
// The socket's data-ready callback: queues one read task at a time.
void GNL2RouteDataReady();
// The read task: drains the socket into the dispatcher.
void GNL2RouteSocketRead();
HXK_ReturnStatus GNL2_CreateIFMSockets();
void GNL2_CloseIFMSockets();
// ---- the default gateway (gnl2_gateway.cc) ----
extern uint32_t gnl2GatewayIP;  // network order; 0: none
extern hxk_Timer gnl2GatewayMACUpdateTimer;
void GNL2_IFMDefaultGWIPUpdateCB(uint32_t gatewayIP);
void GNL2_IFMDefaultGWMACUpdateCB(uint32_t ip, const uint8_t* mac);
// Takes gnl2ModuleLock.
void GNL2IFMDefaultGatewayMACResolveCB(uint8_t unchanged);
void GNL2_LoadDefaultGWMAC(uint8_t* mac);
void GNL2_GatewayCleanup();
HXK_ReturnStatus GNL2_CharDevActivate(int upgrade);
void GNL2_CharDevDeactivate(int upgrade);
HXK_ReturnStatus GNL2_VgModuleInit();
void GNL2_VgModuleCleanup();
HXK_ReturnStatus GNL2RtmSubscribe();
void GNL2RtmUnsubscribe();
HXK_ReturnStatus GNL2_TeamingActivate();
void GNL2_TeamingDeactivate();
HXK_ReturnStatus GNL2_TrafficMarkActivate(const char* psName, struct GNL2GnsClientHandles* handles);
void GNL2_TrafficMarkDeactivate(struct GNL2GnsClientHandles* handles);
HXK_ReturnStatus GNL2_TrafficMarkRankInit();
void GNL2_TrafficMarkRankCleanup();
// The marking element's packet function; priv holds the property's 4 bytes.
HXK_ReturnStatus GNL2InsertQoSTag(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void* priv);
// Replication of a received tunnel packet by an MTEP (gnl2_replicate.cc).
bool GNL2McastProxyReplicateRX(GNL2_Network* network, GNL2_Hxknic* hxknic, hxk_Pkt* pkt,
                               const OZN_GeneveEncapData* opt, uint32_t encapType);
HXK_ReturnStatus GNL2_ValtryActivate(const char* psName, struct GNL2GnsClientHandles* handles);
void GNL2_ValtryDeactivate(struct GNL2GnsClientHandles* handles);

// ---- tunnel uplinks and teaming (gnl2_team.cc) ----
constexpr uint32_t GNL2_TEAM_SLOTS = 32;
constexpr uint8_t GNL2_TEAM_NO_ENDPOINT = 32;  // a client's index before its first choice
// One per overlay switch, made with its master endpoint.
struct GNL2_TunnelGroup {
  uint32_t memberCount;   // endpoints and clients whose tunnel info points here
  uint32_t masterPortID;  // the port of the hxknic of endpoint 0
  uint8_t endpointCount;  // the master's most active uplinks (at most 32); 0 while inactive
  uint32_t uplink[GNL2_TEAM_SLOTS];  // the uplink or LAG port carrying each endpoint, 0 for none
};
// One per member port, in the core's per-port data slot 2.
struct GNL2_TunnelInfo {
  GNL2_TunnelGroup* group;
  uint8_t endpointIndex;  // an endpoint's ID; the endpoint chosen for a client
};
HXK_ReturnStatus GNL2_TeamingSetTunnelEndpoint(uint32_t port, uint32_t master, uint8_t index);
HXK_ReturnStatus GNL2_TeamingSetTunnelClient(uint32_t port, uint32_t master);
HXK_ReturnStatus GNL2_TeamingClearTunnelSettings(uint32_t port, uint32_t client);
// The uplink of the port's endpoint; HXK_NOT_FOUND without one.
HXK_ReturnStatus GNL2_GetUplinkByPortID(uint32_t port, uint32_t* uplink);

// ---- tunnel-endpoint interfaces (gnl2_ifm.cc, gnl2_hxknic.cc) ----
HXK_ReturnStatus GNL2_IFMgmtActivate();
void GNL2_IFMgmtDeactivate();
HXK_ReturnStatus GNL2_IFMInitializeHxknic(GNL2_Hxknic* hxknic);
void GNL2_IFMCleanupHxknic(GNL2_Hxknic* hxknic);
void GNL2_IFMCheckHxknicsStatus(GNL2_Instance* instance);
void GNL2_IFMIPOrNetmaskUpdateCB(uint32_t ifIndex);
int GNL2_SetHxknicIPAndVLAN(GNL2_Hxknic* hxknic, uint16_t vlan);
uint32_t GNL2_IFMGetHxknicStateIP(GNL2_Hxknic* hxknic);
void GNL2_UpdateInstanceSegID(GNL2_Instance* instance, uint32_t seg);
HXK_ReturnStatus GNL2_IFMInitializePort(GNL2_Port* port);
void GNL2_IFMCleanupPortEarly(GNL2_Port* port);
void GNL2_IFMCleanupPortLate(GNL2_Port* port);
void GNL2_IFMAssociatePortWithHxknic(GNL2_Port* port, GNL2_Hxknic* hxknic);
void GNL2_IFMDissociatePortFromHxknic(GNL2_Port* port);
HXK_ReturnStatus GNL2_IFMPortEndpointUpdateCB(GNL2_Port* port, uint16_t endpointID);
HXK_ReturnStatus GNL2_IFMAdvertisePortMAC(GNL2_Port* port);
void GNL2_IFMPortMcastGroupChange(GNL2_Port* port);
HXK_ReturnStatus GNL2_IFGetIndex(const char* name, uint32_t* index);
HXK_ReturnStatus GNL2_IFGetIP(const char* name, uint32_t* ip);
HXK_ReturnStatus GNL2_IFGetNetmask(const char* name, uint32_t* mask);
HXK_ReturnStatus GNL2_IFIGMPRejoin(const char* name, bool on);
HXK_ReturnStatus GNL2_IFJoinMcastGroup(uint32_t ifIndex, uint32_t group);
HXK_ReturnStatus GNL2_IFLeaveMcastGroup(uint32_t ifIndex, uint32_t group);
// The management socket and the socket-level helpers (gnl2_ifsock.cc).
extern hxk_Socket gnl2MgmtSocket;
HXK_ReturnStatus GNL2_SocketCreateMgmtSocket(hxk_Socket* out);
// Write only when a requested bit is not yet set (cleared).
HXK_ReturnStatus GNL2IFSetFlags(const char* name, uint32_t flags);
HXK_ReturnStatus GNL2IFUnsetFlags(const char* name, uint32_t flags);
HXK_ReturnStatus GNL2_IFReflectICMPEcho(const char* name, bool on);
HXK_ReturnStatus GNL2_SocketJoinMcastGroup(hxk_Socket sock, uint32_t ifIndex, uint32_t group);
HXK_ReturnStatus GNL2_SocketLeaveMcastGroup(hxk_Socket sock, uint32_t ifIndex, uint32_t group);
// 0 with the MAC; HXK_STATUS_PENDING while the stack resolves it.
HXK_ReturnStatus GNL2_ARPRefreshEntry(uint32_t ip, uint8_t* mac);
HXK_ReturnStatus GNL2_ARPDeleteEntry(uint32_t ip);
void GNL2_PostHxknicEvent(GNL2_Hxknic* hxknic, const char* name, const char* mcastIP);
void GNL2_CheckAndPostHxknicEventInt(GNL2_Hxknic* hxknic);
// Underlay multicast groups of an hxknic (gnl2_mcastgrp.cc), under its misc
// lock; GNL2_IFMPortMcastGroupChange and GNL2_NetworkMcastGroupChanged take
// the hxknic and port locks themselves.
struct GNL2_McastGroupEntry {
  ozn_HashLink link;
  uint32_t group;  // network order
  uint32_t refCount;
  uint8_t joined;
  uint8_t toReport;
};
GNL2_McastGroupEntry* GNL2_JoinMcastGroup(GNL2_Hxknic* hxknic, uint32_t group);
HXK_ReturnStatus GNL2_LeaveMcastGroup(GNL2_Hxknic* hxknic, uint32_t group);
void GNL2LeaveMcastGroup(GNL2_Port* port);
void GNL2_RetryJoinMcastGroups(GNL2_Hxknic* hxknic);
void GNL2_PostMcastGroupFailures(GNL2_Hxknic* hxknic);
void GNL2_NetworkMcastGroupChanged(GNL2_Network* network);
HXK_ReturnStatus GNL2_CreateHxknic(hxk_Portset* ps, uint32_t port, uint32_t label);
HXK_ReturnStatus GNL2_DestroyHxknic(hxk_Portset* ps, uint32_t port);
void GNL2DestroyHxknicInt(GNL2_Hxknic* hxknic);
bool GNL2_CheckMarrowStatus(GNL2_Instance* instance);
GNL2_Hxknic* GNL2CreateHxknicResource(uint32_t portID, const char* name, uint32_t label);

// ---- control plane (gnl2_cp.cc, gnl2_cprx.cc, gnl2_cpreport.cc, gnl2_cpvmip.cc) ----
HXK_ReturnStatus GNL2_CPActivate();
void GNL2_CPDeactivate();
uint8_t GNL2_CPIsActivated();
ozn_CPMsgNode* GNL2_CPTaskAlloc(uint32_t length);
void GNL2_CPTaskFree(ozn_CPMsgNode* node);
HXK_ReturnStatus GNL2_CPWorldPostTask(ozn_CPMsgNode* node);
uint8_t GNL2_CPIsOutOfSync();
void GNL2_CPSetOutOfSync(uint8_t flag);
bool GNL2_CPIsReady();
void GNL2_CPSocketCheck();
void GNL2_CPCheckOutOfSync(GNL2_Instance* instance);
uint8_t GNL2_CPIsConnUp(GNL2_Network* network);
void GNL2_CPCheckConnUp(GNL2_Instance* instance);
uint8_t GNL2_CPIsMcastProxyEnabled(GNL2_Network* network);
void GNL2_CPEnableMcastProxy(GNL2_Network* network);
HXK_ReturnStatus GNL2_CPSendSessionCtrlMsg(uint16_t dataType, uint8_t op, const uint8_t* sessionID);
void GNL2CPMsgProcess(const ozn_CPMsgHdr* msg);
void GNL2_CPFullSync(const uint8_t* sessionID);
HXK_ReturnStatus GNL2_CPInitInstance(GNL2_Instance* instance);
HXK_ReturnStatus GNL2_CPUpdateInstance(GNL2_Instance* instance, uint8_t op);
HXK_ReturnStatus GNL2CPUpdateInstance(GNL2_Instance* instance, uint8_t op);
HXK_ReturnStatus GNL2_CPInitNetwork(GNL2_Network* network);
HXK_ReturnStatus GNL2_CPUpdateVNI(GNL2_Network* network, uint8_t op);
HXK_ReturnStatus GNL2CPUpdateVNI(GNL2_Network* network, uint8_t op);
HXK_ReturnStatus GNL2_CPVTEPUpdateVNI(GNL2_Network* network, GNL2_Hxknic* hxknic, uint8_t op);
HXK_ReturnStatus GNL2_CPVTEPUpdateRoutingDomain(GNL2_Instance* instance, uint32_t ip, uint32_t label, uint32_t seg,
                                                const uint8_t* mac, uint8_t op, int kind);
void GNL2_CPDissociateGlobalRdVtep(GNL2_Hxknic* hxknic);
HXK_ReturnStatus GNL2_CPUpdateVTEP(GNL2_Hxknic* hxknic, uint32_t newIP, uint32_t newSeg, uint32_t flags);
void GNL2_CPAssociatePortWithHxknic(GNL2_Port* port);
void GNL2_CPDissociatePortFromHxknic(GNL2_Port* port);
HXK_ReturnStatus GNL2_CPUpdateVMMAC(GNL2_Port* port, bool del);
HXK_ReturnStatus GNL2_CPUpdatePortVMIPv4(GNL2_Port* port, bool del);
HXK_ReturnStatus GNL2_CPUpdatePortVMIPv6(GNL2_Port* port, bool del);
// Bindings from `count` address records of 32 bytes: a skip flag byte, the
// MAC at 2, the kind at 8 (1 IPv4, 0 IPv6), the address at 12. Records of
// another MAC are passed over. Port and instance locked.
constexpr uint32_t GNL2_VMIP_ADDR_REC_LEN = 32;
HXK_ReturnStatus GNL2_CPUpdateVMIPArray(GNL2_Port* port, uint32_t count, const uint8_t* records, bool del);
int GNL2_CPPortUpdateFreqControl(GNL2_Port* port);
int GNL2_CPPortQueryFreqControl(GNL2_Port* port);
HXK_ReturnStatus GNL2_CPQueryVMMAC(GNL2_Network* network, const uint8_t* mac);
HXK_ReturnStatus GNL2_CPQueryARPv4(GNL2_Network* network, uint32_t ip);
HXK_ReturnStatus GNL2_CPQueryNDv6(GNL2_Network* network, const uint8_t* ip);
HXK_ReturnStatus GNL2_CPNotifyErr(uint16_t code, uint16_t subCode, uint16_t length, const uint8_t* data);
HXK_ReturnStatus GNL2CPVNISyncVMIPv4(GNL2_Network* network);
HXK_ReturnStatus GNL2CPVNISyncVMIPv6(GNL2_Network* network);
void GNL2ReportDrVtep(GNL2_Port* port, uint8_t op);
void GNL2ReportGlobalRdVtep(GNL2_Hxknic* hxknic, uint8_t op);
void GNL2CPSyncRoutingDomainVteps(GNL2_Instance* instance);
HXK_ReturnStatus GNL2_CPUpdateBindingToController(bool add, GNL2_Port* port, uint32_t ip, const uint8_t* mac);
HXK_ReturnStatus GNL2_CPUpdateIPv6BindingToController(bool add, GNL2_Port* port, const uint8_t* ip,
                                                      const uint8_t* mac);
HXK_ReturnStatus GNL2CPSyncNetworkMappings(GNL2_Network* network);
void GNL2CPEnableARPProxy(GNL2_Network* network);
void GNL2CPDisableARPProxy(GNL2_Network* network);
void GNL2CPDisableMcastProxy(GNL2_Network* network);
void GNL2_SetLCPSyncStatus(GNL2_Instance* instance, uint8_t status);
void GNL2_SetGnl2MarrowStatus(GNL2_Instance* instance, uint8_t status);
uint8_t GNL2_GetMarrowPropTag(const char* key);
void GNL2_IssueMarrowStatusHelperTask(GNL2_Instance* instance, const char* key, uint8_t value);
extern uint8_t cpOutOfSync, cpFullSyncDone, cpIsActivated;
extern uint8_t gnl2DrArpEnabled;

// ---- teardown, activation, instance timer (gnl2_teardown.cc) ----
HXK_ReturnStatus GNL2_MainActivate();
void GNL2_MainDeactivate();
HXK_ReturnStatus GNL2_DestroyNetwork(GNL2_Network* network);
HXK_ReturnStatus GNL2_DestroyRoutingDomain(GNL2_Instance* instance, GNL2_RoutingDomain* rd, bool global);
void GNL2CleanupRoutingDomains(GNL2_Instance* instance);
HXK_ReturnStatus GNL2_UpdateRoutingDomain(GNL2_Instance* instance, const uint8_t* uuid, bool add, bool global);
HXK_ReturnStatus GNL2_DestroyInstance(hxk_Portset* ps, GNL2_Instance* instance);
void GNL2InstanceTimerCB(void* instance);

// ---- port binding, trunks and exported services (gnl2_portbind.cc, gnl2_l2svc.cc) ----
HXK_ReturnStatus GNL2_SetPortGNL2ID(hxk_Portset* ps, uint32_t port, uint32_t id);
HXK_ReturnStatus GNL2_ClearPortGNL2ID(hxk_Portset* ps, uint32_t port, bool destroy);
void GNL2PortDisconnectCB(hxk_SwitchPortID port, void* eventData, void* cbData);
void GNL2CleanupDisconnectedPorts(GNL2_Instance* instance);
void GNL2DestroyPortIntLate(GNL2_Port* port);
void GNL2ForgetGonePortLocked(GNL2_Port* port);
void GNL2ForgetGoneTrunkLocked(GNL2_Port* port);
ozn_HashTable* GNL2_NewTrunkRefTable();
void GNL2PortClearNetworkRefs(GNL2_Port* trunk);
void GNL2NotifyVMAttachDetachInstanceCB(GNL2_Network* network, bool attach);
void GNL2UpdateNetworkTrunkRefsBUM(GNL2_Network* network, bool attach);
void GNL2UpdateTrunkRefBUM(GNL2_Port* trunk, GNL2_Port* ref, const uint8_t* value);
void GNL2DetachTrunkRefPort(GNL2_Port* trunk, GNL2_Port* ref);
void GNL2DestroyPortTrunkInfo(GNL2_Port* trunk);
void GNL2_ForceCleanupInstance(GNL2_Instance* instance);
HXK_ReturnStatus GNL2_SetPortMcastIP(hxk_Portset* ps, uint32_t port, uint32_t ip);
HXK_ReturnStatus GNL2_ClearPortMcastIP(hxk_Portset* ps, uint32_t port);
HXK_ReturnStatus GNL2_SetPortUDPPortsBasedHash(hxk_Portset* ps, uint32_t port);
HXK_ReturnStatus GNL2_ClearPortUDPPortsBasedHash(hxk_Portset* ps, uint32_t port);
void GNL2_SetNetworkMcast(GNL2_Network* network, uint32_t ip);
int GNL2_SVTEPValidationSet(GNL2_Instance* instance, const uint8_t* enable);
void GNL2PortsetEventCB(hxk_PortID port, uint64_t message, const void* payload, void* data);

// ---- switch-property clients and status (gnl2_gns.cc) ----
struct GNL2GnsClientHandles {
  GNL2GnsClientHandles* prev;
  GNL2GnsClientHandles* next;
  char psName[128];
  hxk_GNSClient networkID, mcastIP, trunk, hxknic, trafficMark, udpPortsHash;
  hxk_GNSClient udpPort, enabled, drArp, floodRateLimit;
  hxk_GNSClient valtry;
};
HXK_ReturnStatus GNL2_GnsClientActivate();
void GNL2_GnsClientDeactivate();
HXK_ReturnStatus GNL2GnsRegisterClients(const char* psName);
HXK_ReturnStatus GNL2GnsUnregisterClients(const char* psName);
HXK_ReturnStatus GNL2PortsetPropDisable(hxk_Portset* ps);

// ---- control-plane receive of instance-wide tables (gnl2_cp.cc, gnl2_cprx.cc) ----
void GNL2CPProcessVTEPMbrUpdateInt(GNL2_VTEPInfo* info, GNL2_Lock lock, const uint8_t* entries, uint32_t count,
                                   bool global);
void GNL2CPProcessVMIPv4Update(GNL2_Network* network, const uint8_t* tlv, uint16_t len);
void GNL2CPProcessVTEPGroupRefUpdate(GNL2_Network* network, const uint8_t* tlv, uint16_t len);
void GNL2CPUpdateInstanceTlv(GNL2_Instance* instance, uint16_t type, const uint8_t* tlv, uint16_t len);
HXK_ReturnStatus GNL2ProcessBFDSessionUpdate(GNL2_Instance* instance, const uint8_t* entries, uint32_t count,
                                             uint32_t instanceID, bool del);
void GNL2CPProcessRoutingDomainCfg(const uint8_t* value);
void GNL2CPProcessRoutingDomainChangeMsg(const uint8_t* msg);
void GNL2CPProcessGlobalReplicationChangeMsg(const uint8_t* msg);
// A VTEP group record: what the channel, the device and the upgrade state
// hand to GNL2_VgAdd (at most 16 members kept). Byte forms, host order but
// for the addresses:
//   0 label u32 | 4 attribute u8 | 5 mode u8 (0 kept as 1) | 6 count u8 | 7 0
//   8 + 24 i: label u32 | IPv4 u32 | MAC 6 | 0 0 | attribute u32 | state u32
struct GNL2_VgMember {
  uint32_t label;
  uint32_t ip;  // network order
  uint8_t mac[6];
  uint8_t reserved[2];
  uint32_t attr;
  uint32_t state;  // 1 active, 2 standby
};
struct GNL2_VgData {
  uint32_t label;
  uint8_t attr;
  uint8_t mode;
  uint8_t count;
  uint8_t reserved;
  GNL2_VgMember members[16];
};
static_assert(sizeof(GNL2_VgMember) == 24 && offsetof(GNL2_VgData, members) == 8, "group record layout");
constexpr uint32_t GNL2_VG_STATE_ACTIVE = 1, GNL2_VG_STATE_STANDBY = 2;
constexpr uint8_t GNL2_VG_NO_ACTIVE = 16;
uint32_t GNL2_FillVgData(GNL2_VgData* record, uint32_t label, uint8_t attr, uint8_t mode, uint32_t members);
int GNL2_FillVgMbrData(GNL2_VgData* record, uint32_t index, uint32_t ip, const uint8_t* mac, uint32_t label,
                       uint32_t attr, uint32_t state);
HXK_ReturnStatus GNL2_VgAdd(GNL2_Instance* instance, const GNL2_VgData* record);
void GNL2_VgFullSyncStart(GNL2_Instance* instance);
void GNL2_VgFullSyncEnd(GNL2_Instance* instance);
// A VTEP group of an instance's table (gnl2_vgroup.cc). Readers find it and
// its active member under RCU; `active` always names a complete copy.
struct GNL2_VgActive {
  uint32_t label;
  uint32_t ip;  // network order
  uint8_t mac[6];
};
struct GNL2VtepGroup {
  ozn_HashRcuLink link;  // the instance's table, keyed by label
  uint32_t label;
  hxk_Spinlock entryLock;
  uint8_t attr;
  uint32_t mode;  // 1: the data plane may switch the active member
  uint8_t flags;
  uint64_t updateTime;  // timer cycles
  std::atomic<uint64_t> refCount;  // the table's, plus one per network
  uint8_t count;
  uint8_t activeIdx;
  GNL2_VgActive* active;
  GNL2_VgActive copies[2];
  GNL2_VgMember members[16];
  uint64_t rcuLink;
};
constexpr uint8_t GNL2_VG_VALID = 0x01, GNL2_VG_DELETED = 0x02, GNL2_VG_STALE = 0x08, GNL2_VG_UPDATED = 0x10;
void GNL2_VgFullSyncSet(ozn_HashTable* table, GNL2VtepGroup* group);
typedef void (*GNL2_VgIterFn)(ozn_HashTable* table, GNL2VtepGroup* group, void* data);
void GNL2_VGForEachLocked(GNL2_Instance* instance, GNL2_VgIterFn fn, void* data);
HXK_ReturnStatus GNL2_VgMbrVtepStateUpdate(GNL2_Network* network, uint32_t groupLabel, uint32_t memberLabel);
GNL2_VgActive* GNL2_VgGetActiveMbr(GNL2VtepGroup* group);
// Drops a network's group once a deferred disconnect's hold time is over.
void GNL2_NetworkVgExpirationTimerCB(GNL2_Network* network);
HXK_ReturnStatus GNL2_NetworkConnectVg(GNL2_Network* network, uint32_t id);
// Tunnel BFD sessions asked for by the agent; span: 16 bytes.
HXK_ReturnStatus GNL2_BFDCreateSession(GNL2_Instance* instance, GNL2_Hxknic* hxknic, GNL2VTEP* vtep,
                                       const uint8_t* span);
HXK_ReturnStatus GNL2_BFDDeleteSession(GNL2_Instance* instance, uint32_t localIP, uint32_t remoteIP,
                                       const uint8_t* span, uint32_t spanType);
HXK_ReturnStatus GNL2_BFDProcessCfg(const uint8_t* body);
// Remote receivers behind deleted routing-domain VTEPs; the helper task owns
// the record and both references.
struct GNL2_MRoutingDelRecord {
  GNL2_Instance* instance;
  OZN_MRoutingDomain* domain;
  uint32_t count;
  uint32_t* ips;  // count addresses, in the same block right behind the record
};
void GNL2_MRoutingDomainDelRemoteRcvrs(void* record);

// A read section of the core's RCU domain for the scope it stands in.
struct GNL2_RcuRead {
  hxk_RCUDomain d = OZN_RCUGetDomainHandle();
  hxk_RCUCookie c;
  GNL2_RcuRead() { hxk_RCUDomainEnter(d, &c); }
  ~GNL2_RcuRead() { hxk_RCUDomainExit(d, c); }
  GNL2_RcuRead(const GNL2_RcuRead&) = delete;
  GNL2_RcuRead& operator=(const GNL2_RcuRead&) = delete;
};

// ---- multicast routing (gnl2_mrouting.cc) ----
// A remote receiver list of the core's multicast routing domain, as we lay
// out its record: a VTEP list of kind 3, the list's expiry (ms, timer
// clock) and whether its last report asked for edge offload.
struct GNL2_McastRcvrList {
  GNL2_VTEPInfo vteps;
  int64_t expireMs;
  uint8_t edgeOffload;
};
// A receiver report for OZN_MRoutingDomainUpdateRemoteRcvrs, zeroed first.
struct GNL2_MRcvrReport {
  GNL2_Instance* instance;  // or none: the instance of portID
  uint64_t holdMs;
  GNL2VTEPDesc vtep;
  uint64_t portID;
  uint8_t edgeOffload;
};
bool GNL2_McastRoutingEnabled(GNL2_Network* network);
// Network write lock held.
void GNL2_NetworkDropMcastRoutingLocked(GNL2_Network* network);
HXK_ReturnStatus GNL2_AddMcastRoutingDomainVTEPInt(GNL2_VTEPInfo* list, const GNL2VTEPDesc* desc, int64_t holdMs);
HXK_ReturnStatus GNL2_MRoutingDomainUpdateRemoteRcvr(OZNL2_VTEPInfo* set, hxk_uint32 group, void* report);
HXK_ReturnStatus GNL2_MRoutingDomainDelRemoteRcvr(OZNL2_VTEPInfo* set, hxk_uint32 group, void* vtepIP);
// The core's query of a group's remote receivers: a u32 count at out and a
// device VTEP record per receiver after it.
struct GNL2_MRcvrQuery {
  uint32_t reserved;
  int32_t status;  // returned as the caller set it
  uint8_t* out;
  uint32_t outSize;
  uint32_t produced;
};
HXK_ReturnStatus GNL2_MRoutingDomainGetRemoteRcvr(OZNL2_VTEPInfo* set, hxk_uint32 group, void* query);
void GNL2_MRoutingDomainAgeRemoteRcvrIter(OZNL2_VTEPInfo* set, hxk_uint32 group, hxk_uint32 local);
HXK_ReturnStatus GNL2_MRoutingDomainUpdateMTEPList(OZNL2_VTEPInfo* set, hxk_uint32 group, const uint32_t* previous);
void GNL2_MRoutingInstanceSegChanged(GNL2_Instance* instance, uint32_t previous);
void GNL2_MRoutingForgetInstance(GNL2_Instance* instance);
void GNL2_MRoutingRegisterCallbacks(bool on);

// ---- IGMP (gnl2_igmp.cc) ----
HXK_ReturnStatus GNL2_InjectIGMPQuery(GNL2_Port* port);
void GNL2_ProcessIGMPPktOnUplink(GNL2_Network* network, hxk_Pkt* pkt, const OZN_GeneveEncapData* option,
                                 uint32_t sourceVTEPIP);
