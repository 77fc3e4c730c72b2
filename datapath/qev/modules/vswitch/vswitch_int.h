// The virtual switch module's records, module-wide objects and the
// functions its files share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "hxk/hxk.h"
#include "hxk/gns.h"
#include "hxk/port.h"
#include "hxk/portset_class.h"
#include "hxk/uplink.h"
#include "vs_sriov.h"
#include "ozn_core.h"
#include "ozn_fc.h"
#include "ozn_vswitch.h"

// ---- constants ----
constexpr uint32_t VS_PORT_ID_NONE = 0xffffffffu;
constexpr uint32_t VS_BUILD = 15945993;

// Lookup entry kinds.
constexpr uint32_t VS_ENTRY_MAC = 1, VS_ENTRY_MCAST = 2, VS_ENTRY_BCAST = 4, VS_ENTRY_LADRF = 8,
                   VS_ENTRY_ALLMULTI = 16, VS_ENTRY_FLOOD = 32, VS_ENTRY_IGMP = 64, VS_ENTRY_MLD = 128;
// Address sources.
constexpr uint8_t VS_MAC_ADDR_TYPE_STATIC = 0, VS_MAC_ADDR_TYPE_USER = 1, VS_MAC_ADDR_TYPE_LEARNED = 2;

// Port record flags.
constexpr uint32_t VSP_FWD_BLOCKED = 0x4, VSP_TX_UPLINK = 0x8, VSP_UPLINK = 0x10, VSP_LAG_ADDED = 0x20,
                   VSP_MARROW = 0x40, VSP_MCAST_ROUTER = 0x80, VSP_ALLMULTI = 0x100, VSP_ENABLING = 0x800,
                   VSP_FRP_SET = 0x1000, PORT_TEAM_OWN_POLICY = 0x2000, PORT_TEAM_LS_POLICY = 0x4000,
                   VSP_MIGRATION_RARP = 0x8000, VSP_ENABLED = 0x10000, VSP_SPF = 0x20000,
                   VSP_SNOOPING = 0x40000, VSP_MIRROR_RX_DISPATCHER = 0x80000, VSP_LEARNING = 0x100000,
                   PORT_TEAM_LS_PENDING = 0x200000, VSP_OVERLAY_CB = 0x400000, VSP_L2SEC_BLOCKED = 0x2;
// Switch flags.
constexpr uint32_t VS_SNOOPING = 0x1, VS_SNOOP_EXIT = 0x2, VS_LSP_DEFAULT_BY_PROP = 0x4, VS_SNOOP_START = 0x8,
                   VS_MIRROR_RX_DISPATCHER = 0x10, VS_UPGRADING = 0x20, VS_OVERRIDE_OPTIONS = 0x40;

// Client types of the port record.
constexpr uint32_t VS_PORT_CLIENT_UNKNOWN = 0, VS_PORT_CLIENT_TCPIP = 1, VS_PORT_CLIENT_VNIC = 2,
                   VS_PORT_CLIENT_UPLINK = 3, VS_PORT_CLIENT_LAG = 4;

// Security word.
constexpr uint32_t VSPORT_SECURITY_DISALLOW_PROMISC = 1, VSPORT_SECURITY_DISALLOW_MAC_CHANGE = 2,
                   VSPORT_SECURITY_DISALLOW_FORGED_SRC = 4;

// VLAN policy flags.
constexpr uint32_t VS_VLAN_TP_FLAG_TAGGED_INPUT = 0x1, VS_VLAN_TP_FLAG_TAGGED_OUTPUT = 0x2,
                   VS_VLAN_TP_FLAG_OVERWRITE_VID = 0x4, VS_VLAN_TP_FLAG_OVERWRITE_PRIORITY = 0x8,
                   VS_VLAN_TP_FLAG_FILTER_ON_VIDS = 0x10, VS_VLAN_TP_FLAG_QOS_OUTPUT_QUEUE = 0x20,
                   VS_VLAN_TP_FLAG_ALLOW_NESTEDTAG = 0x10000;
constexpr uint16_t VS_VLAN_GUEST = 4095;

// Teaming.
constexpr uint32_t TEAM_FRP_TYPE_NONE = 0, TEAM_FRP_TYPE_LB_IP = 1, TEAM_FRP_TYPE_LB_SRCMAC = 2,
                   TEAM_FRP_TYPE_LB_SRCID = 3, TEAM_FRP_TYPE_FO_EXPLICIT = 4, TEAM_FRP_TYPE_LB_LBT = 5;
constexpr uint32_t TEAM_FRP_CRIT_BEACON_STATE = 32, TEAM_FRP_CRIT_LINK_STATE = 128, TEAM_FRP_CRIT_PORT_BLOCKED = 256,
                   TEAM_FRP_CRIT_DRV_PRESENT = 512;
constexpr uint32_t TEAM_FRP_FLAG_BEST_EFFORT = 4, TEAM_FRP_FLAG_ROLLING = 8, TEAM_FRP_FLAG_SHOTGUN = 16,
                   TEAM_FRP_FLAG_NOTIFY_SWITCH = 32, TEAM_FRP_FLAG_BLOCK_OUTPUT = 64, TEAM_FRP_FLAG_LST = 0x80000;
constexpr uint32_t TEAM_POLICY_DEFAULT = 0, TEAM_POLICY_PORT = 1, TEAM_POLICY_LS = 2;
constexpr uint32_t TEAM_OUTPUT_TUNNEL = 5, TEAM_OUTPUT_PORTID = 7, TEAM_OUTPUT_LBT = 10, TEAM_OUTPUT_SIBREL = 15,
                   TEAM_OUTPUT_OVERRIDE = 30;
constexpr uint32_t TEAM_TX_NONE = 0, TEAM_TX_SINGLE = 1, TEAM_TX_IPHASH = 2, TEAM_TX_SRCMAC = 3;
constexpr uint32_t HXK_TEAM_MAX_UPLINKS = 32;
constexpr uint32_t VSUPLINK_CONNECTED = 0x2, VSUPLINK_UP_CHECK_PENDING = 0x4, VSUPLINK_NEW = 0x8,
                   VSUPLINK_LAG = 0x10, VSUPLINK_LAG_MEMBER = 0x20, VSUPLINK_NUMA_VALID = 0x40;
constexpr uint8_t TEAM_MARK_NONE = 0, TEAM_MARK_DOWN = 1, TEAM_MARK_UP = 2;
constexpr uint32_t kNameLen = 81, kPolicyNameLen = 136;

// Learning.
constexpr uint32_t VS_MAC_LEARNING_AGING_TIME_DEFAULT = 600, VS_MAC_LEARNING_AGING_TIME_MAX = 1000000,
                   VS_MAC_LEARNING_LIMIT_ENTRIES_DEFAULT = 65536, VSPORT_MAC_LEARNING_LIMIT_ENTRIES_DEFAULT = 4096,
                   TEAM_MAC_LEARNING_LIMIT_ENTRIES_DEFAULT = 16384;
constexpr uint32_t VSPORT_MAC_LEARNING_LIMIT_POLICY_ALLOW = 0, VSPORT_MAC_LEARNING_LIMIT_POLICY_DROP = 1;

// Runtime options.
enum : uint32_t {
  VS_RT_OPT_IGMP_QUERY_INTERVAL = 0,
  VS_RT_OPT_IGMP_V3_MAX_SRC_IP_NUM,
  VS_RT_OPT_IGMP_QUERIES,
  VS_RT_OPT_IGMP_VERSION,
  VS_RT_OPT_MLD_VERSION,
  VS_RT_OPT_MLD_V2_MAX_SRC_IP_NUM,
  VS_RT_OPT_MAX_RARPS_PER_INTERVAL,
  VS_RT_OPT_RARP_ADVERTISEMENT_DURATION,
  VS_RT_OPT_REVERSE_PATH_FWD_CHECK,
  VS_RT_OPT_REVERSE_PATH_FWD_CHECK_PROMISC,
  VS_RT_OPT_ALLOW_FAST_PATH,
  VS_RT_OPT_TEAM_POLICY_UP_DELAY,
  VS_RT_OPT_ALLOW_MIRROR_STATS,
  VS_RT_OPT_IGMP_ROUTER_IP,
  VS_RT_OPT_MLD_ROUTER_IP,
};
constexpr uint32_t NUM_RUNTIME_INT_OPTIONS = 13, kRuntimeStringLen = 128;

// Statistics switches of the module.
constexpr uint32_t VS_STATS_FLAG_RARP = 1, VS_STATS_FLAG_SERVICE_PORT = 2;

// Capture reasons.
constexpr uint64_t VS_CAP_VLAN_DROP = 9, VS_CAP_OVERLAY_DROP = 10, VS_CAP_FORGED_DROP = 12, VS_CAP_TEAM_DROP = 15;

// ---- records ----
struct VSwitch;
struct VSwitchPortData;
struct MirrorPsState;    // vs_mirror_port.h
struct MirrorPortState;  // vs_mirror_port.h

// A lookup entry. The frame path reads entries without a lock: links and the
// fields that a move changes are atomic.
struct VSwitchLookupEntry {
  std::atomic<VSwitchLookupEntry*> next;
  VSwitchLookupEntry* portLink;
  uint32_t kind;
  uint64_t rcu;  // the deferred free's link
  std::atomic<uint32_t> portID;
  uint8_t mac[6];
  std::atomic<uint8_t> source;
  uint8_t ageFlags;
  std::atomic<uint32_t> lastSeen;
  uint16_t vlanID;
  uint32_t vni;
  std::atomic<VSwitchPortData*> port;
  std::atomic<uint64_t> refCount;
  std::atomic<uint64_t> markedFrames, unmarkedFrames, markedBytes, unmarkedBytes;
};

// A group entry of the IPv4 and IPv6 group tables (same first four fields).
struct VSwitchGroupEntry {
  std::atomic<VSwitchLookupEntry*> next;
  VSwitchLookupEntry* portLink;
  uint32_t kind;
  uint64_t rcu;
  uint32_t version;
  uint32_t filterMode;  // 1 INCLUDE, 2 EXCLUDE
  uint32_t portID;
  uint32_t vni;
  uint32_t srcCount;
  uint8_t group[16];
  uint8_t (*srcList)[16];
  uint32_t reportTime;
};
constexpr uint32_t VS_MCAST_INCLUDE = 1, VS_MCAST_EXCLUDE = 2;

struct VSwitchBucket {
  std::atomic<VSwitchLookupEntry*> head;
  VSwitchLookupEntry* tail;
};
using VSwitchList = VSwitchBucket;

struct VSwitchTable {
  VSwitchBucket* buckets;
  uint32_t count;
  uint32_t mask;
};

struct VSwitchEntryList {
  VSwitchLookupEntry* head;
  VSwitchLookupEntry* tail;
};

struct VLANRange {
  std::atomic<VLANRange*> next;
  VLANRange* prev;
  uint16_t minVID;
  uint16_t maxVID;
  uint64_t rcu;
};

struct VLANTrunkPolicy {
  uint32_t flags;
  uint16_t defaultVID;
  uint16_t primaryVID;
  uint32_t pvlanType;
  VLANRange vidRanges;  // sentinel of a circular list
  uint8_t priority;
};

struct __attribute__((packed)) VSPMACLearning {
  uint8_t learning;
  uint8_t flooding;
  uint32_t macLimit;
  uint32_t macLimitPolicy;
};
static_assert(sizeof(VSPMACLearning) == 10);

struct __attribute__((packed)) VSPMACLearningStats {
  uint32_t numMACsLearned;
  uint64_t noLearningAllowedPkts;
  uint64_t noLearningDroppedPkts;
  uint64_t numMACsMoved;
};
static_assert(sizeof(VSPMACLearningStats) == 28);

struct __attribute__((packed)) VSPMACManagement {
  int8_t macChangeAllowed;
  VSPMACLearning portMACLearning;
};
static_assert(sizeof(VSPMACManagement) == 11);

struct __attribute__((packed)) VSPropMACLearning {
  uint8_t agingTime[3];
  uint8_t reserved;
  uint32_t macLimit;
};

struct __attribute__((packed)) VSExtraEthFilter {
  uint32_t flags;
  uint16_t numMulticastAddrs;
  uint8_t multicastAddrs[32][6];
  uint16_t pad;
};
static_assert(sizeof(VSExtraEthFilter) == 200);

struct __attribute__((packed)) VSPortVlanPolicy {
  uint16_t flags;
  uint16_t vlanID;
  uint16_t pad;
  uint16_t numRanges;
  struct {
    uint16_t minVID, maxVID;
  } vidRanges[];
};
constexpr uint16_t VSPORT_VLAN_GUEST_TAGGING = 1, VSPORT_VLAN_PVLAN_ENABLED = 2, VSPORT_VLAN_SET_PRIORITY = 4;

// The failover state of a team policy, copied whole into each of its ports.
struct TeamFRP {
  uint8_t numUp, numDown, numFallback;
  uint32_t upList[HXK_TEAM_MAX_UPLINKS];
  uint32_t downList[HXK_TEAM_MAX_UPLINKS];
  uint32_t fallbackList[HXK_TEAM_MAX_UPLINKS];
  uint32_t linkCriteria;
  uint32_t flags;
  uint32_t loadBalance;
  uint8_t numConfigured;
  uint8_t maxActive;
  char name[kPolicyNameLen];
  uint64_t allowedMap;
};

struct __attribute__((packed)) VSTeamPolicy {
  uint32_t loadBalance;
  uint32_t linkCriteria;
  uint8_t percentError;
  uint8_t fullDuplex;
  uint16_t speed;
  uint32_t flags;
  uint32_t numActive;
  uint32_t numStandby;
  char uplinkPortName[HXK_TEAM_MAX_UPLINKS][kNameLen];
};
static_assert(sizeof(VSTeamPolicy) == 2616);

struct __attribute__((packed)) LSTeamPolicy {
  char name[kPolicyNameLen];
  uint32_t loadBalance;
  uint32_t linkCriteria;
  uint32_t flags;
  uint32_t numActive;
  uint32_t numStandby;
  char uplinkPortName[HXK_TEAM_MAX_UPLINKS][kNameLen];
};
static_assert(sizeof(LSTeamPolicy) == 2748);

struct TeamState;

struct TeamPolicy {
  TeamPolicy* next;
  TeamPolicy* prev;
  uint32_t kind;
  char* namePtr;
  TeamState* uplinkPorts;
  uint8_t numActive;
  uint8_t numStandby;
  char uplinkPortName[HXK_TEAM_MAX_UPLINKS][kNameLen];
  TeamFRP frp;
};

struct TeamLagInfo {
  uint32_t reserved;
  uint32_t linkStatus;
  uint64_t memberMap;
  uint32_t reserved2[2];
  uint32_t lagId;
  uint8_t memberLinkUp;
  char lagName[65];
  uint64_t rcu;
  uint64_t numaAffinityMask;  // the members' NUMA nodes (enhanced datapath)
};

struct VSUplink {
  std::atomic<VSUplink*> next;
  uint32_t portID;
  std::atomic<uint32_t> flags;
  std::atomic<TeamLagInfo*> lagInfo;
  uint8_t index;
  uint8_t mark;
  uint32_t reserved;
  char name[32];
  uint64_t rcu;
  uint32_t numaNodeId;  // of the device, 0xffffffff unknown (always for a LAG)
};

struct PktDispatcherOps {
  HXK_ReturnStatus (*GetUplink)(VSwitchPortData* port, uint32_t* uplink);
  hxk_IOChainFn (*ReverseFilter)(VSwitchPortData* port);
  HXK_ReturnStatus (*Scheduler)(VSwitchPortData* port, hxk_PktList* list);
  HXK_ReturnStatus (*GetTxUplinks)(VSwitchPortData* port, uint32_t* ids, uint32_t* count, uint32_t* kind);
};

struct PktDispatcherEntry {
  PktDispatcherOps ops;
  uint32_t moduleID;
  hxk_Name name;
};

struct TeamState {
  std::atomic<VSUplink*> uplinkList;
  VSUplink* uplinkTail;
  uint16_t numUplinks;
  uint16_t numConnectedUplinks;
  uint64_t uplinkIndexMap;
  TeamPolicy policyList;  // sentinel
  hxk_NetEventHandle teamEvents[3];  // beacon, LACP, reverse filter
  uint32_t nUplinkPorts;
  char uplinkPortName[HXK_TEAM_MAX_UPLINKS][kNameLen];
  VSUplink* uplinkPortRef[HXK_TEAM_MAX_UPLINKS];
  char defaultNonLSPPolicyName[kPolicyNameLen];
  char defaultLSPPolicyName[kPolicyNameLen];
};

struct VSwitchVNIRecord {
  VSwitchVNIRecord* prev;
  VSwitchVNIRecord* next;
  uint32_t vni;
  uint32_t refCount;
  uint8_t querier[24];
};

struct VlanGroup {
  hxk_VLANBitmap bitmap;
  uint16_t refs[4096];
  uint32_t count;
  struct {
    uint64_t creationTime, modificationTime;
  } times[4096];
};

struct ServicePortStats {
  std::atomic<uint64_t> txFromSrvPort, txUsingSrvPortFRP, txUsingPktSrcPortFRP, txErrors, rxToSrvPort,
      rxRpfOverride;
};

constexpr uint32_t kPropHandles = 26;

struct McastSnoopState;

struct VSwitch {
  VSwitch* next;
  VSwitch* prev;
  VSwitchTable macTable;
  // Where frames to the broadcast address start their walk of its bucket of
  // macTable: no entry before it carries that address. The learned
  // addresses that hash there go in front of the broadcast entries, and a
  // flood would otherwise step over all of them. Kept by the table's
  // writers; null when no entry carries the address.
  std::atomic<VSwitchLookupEntry*> bcastFrom;
  VSwitchTable mcastMacTable;
  VSwitchTable igmpTable;
  VSwitchTable mldTable;
  VSwitchList ladrfList;
  VSwitchList allMultiList;
  VSwitchList floodList;
  VSwitchList rspanDstList;
  std::atomic<MirrorPsState*> mirror;
  std::atomic<uint32_t> mgmtPortID;
  // The source record of what the switch puts in through its management
  // port (its own queries): the port has no client, so no port data.
  VSwitchPortData* mgmtPortData;
  std::atomic<uint32_t> flags;
  hxk_Spinlock mcastLock;
  hxk_WorldID snoopWorldID;
  hxk_PktList igmpSnoopQueue;
  hxk_PktList mldSnoopQueue;
  std::atomic<uint64_t> rpfChecked, rpfKept;
  TeamState team;
  hxk_WorldID agingWorldID;
  char name[VS_PORTSET_NAME_MAX];
  char marrowID[64];
  char marrowAlias[81];
  std::atomic<uint8_t> fwdDisabled;
  VlanGroup vlanGroup;
  // Learning.
  hxk_Spinlock learningLock;
  std::atomic<uint32_t> numLearningPorts;
  uint32_t numMACsLearned;
  uint32_t agingTime;
  uint32_t macLimit;
  uint8_t learnStatic;
  uint32_t teamNumMACsLearned;
  VSPMACLearning teamMACLearning;
  VSPMACLearningStats teamMACLearningStats;
  std::atomic<VSwitch_FwdPolicyCB> fwdPolicyCB;
  VSwitchVNIRecord* vniList;
  hxk_NetEventHandle vniChangeEvent, hotswapEvent, portStateEvent;
  uint32_t mcastMode;  // 0 legacy filtering, 1 snooping
  std::atomic<uint64_t> rarpPktsSent;
  ServicePortStats spStats;
  hxk_GNSClient* propHandles;
  hxk_Portset* ps;
  McastSnoopState* mcastSnoop;  // querier state and the timer world
  uint32_t pvlanMap[4096];      // private-VLAN slots by VLAN ID
  hxk_GNSClient valtryHandle;   // the live-migration client
  SriovMacTables sriov;         // MACs of the virtual-function ports
  hxk_NetEventHandle quillanEvent;  // the enhanced datapath's portset events
};

struct VSwitchPortData {
  uint32_t portID;
  std::atomic<uint32_t> flags;
  uint32_t portIndex;
  uint32_t clientType;
  VLANTrunkPolicy vlanPolicy;
  // Stepped by every world that switches the port's frames; relaxed, as
  // their readers want a figure, not an order.
  std::atomic<uint64_t> ucastFrames, ucastBytes, mcastFrames, mcastBytes, bcastFrames, bcastBytes, droppedFrames,
      cloneFailures;
  // Teaming.
  TeamFRP frp;
  std::atomic<uint32_t> outputUplink;
  std::atomic<uint32_t> outputReason;
  std::atomic<PktDispatcherEntry*> dispatcher;
  uint32_t lagFlags;
  uint32_t lagMemberIndex;
  uint32_t lagId;
  uint64_t lagMemberMap;
  char* teamPolicyName;
  char overrideUplinkName[kNameLen];
  std::atomic<hxk_IOChainHandle> reverseFilterHandle;
  uint32_t lstBlocked;
  // Security.
  uint32_t security;
  uint32_t violations;
  std::atomic<hxk_IOChainHandle> l2secIoc;
  uint8_t* guestVlanBlocks[2];
  uint32_t mcastGroupCount;
  uint32_t ptDisableCount;
  std::atomic<hxk_IOChainHandle> ptDisableIoc;
  hxk_EthFRP ethFRP;
  VSExtraEthFilter* extraFrp;
  char clientName[1040];
  VSwitch* vswitch;
  VSPMACLearning macLearnPolicy;
  alignas(8) VSPMACLearningStats macLearnStats;
  VSwitchEntryList entryList;
  std::atomic<void*> gnl2Data;
  char zvPortID[VS_ZVPORT_ID_MAX];
  uint32_t vni;
  std::atomic<MirrorPortState*> mirror;
  std::atomic<uint64_t> learnedMacVersion;
  // VLAN processing.
  std::atomic<hxk_IOChainHandle> vlanInIoc;
  std::atomic<hxk_IOChainHandle> vlanOutIoc;
  hxk_NetEventHandle vlanFillEvent;
  uint64_t extraCounters[7];
  uint64_t rcu;  // deferred free
  // Enhanced datapath: the port is attached to it; the vNIC's NUMA nodes (0 unknown).
  uint8_t quillanAttached;
  uint64_t numaAffinityMask;
};

// One dispatch's scratch block: 16 destination sets and 16 single-port
// lists, with the lists at the offsets computed at load.
struct VSwitchPortsBitmap {
  hxk_BitVector* bits;
  // Members: the set bits, and the dispatch's source when `held` says so.
  uint32_t count;
  // 1 + the port index of the dispatch's source when it is a member kept out
  // of the bits, else 0. Every flood meets the source's own entry, which is
  // never output to: its bit would be set, listed and cleared on every frame.
  uint32_t held;
};
// A member of the set, whether by its bit or as the held source.
inline bool VSSetHas(const VSwitchPortsBitmap* set, uint32_t index) {
  return set->held == index + 1 || hxk_BitVectorTest(set->bits, index);
}
// The members that are set bits.
inline uint32_t VSSetBitCount(const VSwitchPortsBitmap* set) { return set->count - (set->held != 0 ? 1 : 0); }

struct VSwitchDispatchData {
  VSwitchPortsBitmap slots[16];
  uint16_t quick[16];
  uint32_t nCoalesced;
  uint32_t nQuick;
  uint32_t heapAllocated;
};
static_assert(sizeof(VSwitchDispatchData) <= 304);

struct VSwitchLookupCtx {
  hxk_Pkt* packet;
  VSwitchBucket* bucket;
  VSwitchLookupEntry* cursor;
  // The record of a port the caller holds already (a batch's source, whose
  // own broadcast entry every flood meets): its entries take it from here.
  VSwitchPortData* heldPort;
  uint32_t heldPortID;
  uint8_t srcAddr[16];
  uint8_t groupAddr[16];
  uint8_t kind;
  uint8_t routerOnly;
};
constexpr uint8_t VS_CTX_UNICAST = 1, VS_CTX_BROADCAST = 2, VS_CTX_MCAST = 4, VS_CTX_IGMP = 8, VS_CTX_MLD = 16;

inline uint32_t* VSPortLearnedCount(VSwitchPortData* port) {
  static_assert(offsetof(VSPMACLearningStats, numMACsLearned) == 0);
  return reinterpret_cast<uint32_t*>(&port->macLearnStats);
}

// ---- module-wide objects ----
extern const char* className;
extern int heapMax;
extern int hashExponent;
extern int perPCPUDispatchDataCount;

extern hxk_ModuleID vswitchModID;
extern hxk_HeapID vswitchHeap;
extern hxk_LogHandle vswitchLog;
extern hxk_LogHandle vswitchLogThrottled;
extern hxk_LogHandle teamLog;
extern hxk_LogHandle vlanLog;
extern uint64_t fcHdl;
extern hxk_Spinlock vswitchInstanceListLock;
extern VSwitch* vswitchInstanceList;
extern VSwitch* vswitchInstanceTail;
extern uint16_t vswitchLookupEntryRcuCallID;
extern uint16_t vswitchPortDataRcuCallID;
extern uint16_t vlanRangeRcuCallID;
extern hxk_Helper vswitchHelper;
extern uint32_t vswitchMaxActivePorts;
extern hxk_Slab vswitchDispatchDataSlab;
extern uint64_t dispatchDataCoalescedPktListBaseOffset, dispatchDataCoalescedPktListSize,
    dispatchDataCoalescedQuickPktListBaseOffset, dispatchDataCoalescedQuickPktListSize, dispatchDataTotalSize;
extern hxk_NCSClient ncsUplinkClientHandle;
extern uint64_t svcTxPktAttrHandle, svcTxPktRegHandle, tunnelFRPOverridePktAttrHandle, tunnelFRPOverridePktRegHandle,
    teamPktAttrHandle, teamPktAttrRegHandle, origMacVlanAttrPktHandle;
extern std::atomic<uint32_t> vsStatsFlags;
extern std::atomic<uint64_t> vsRarpTime, vsMaxRARPTime;
extern uint32_t mlMACAgingTime, mlMACLimit;
extern uint8_t mlLearnStatic;
extern const uint8_t kBroadcastMac[6];

// ---- logging ----
// Lines of the switch's logs: "<log>: <function>:<line>: [tag]text"; with a
// failing status the tag carries errorCode="QEV<low 16 bits>".
void VSLogLine(hxk_LogHandle log, int urgency, HXK_ReturnStatus status, const char* func, int line, const char* fmt,
               ...) HXK_PRINTF(6, 7);
#define VS_LOG(u, ...) VSLogLine(vswitchLog, u, HXK_OK, __func__, __LINE__, __VA_ARGS__)
#define VS_LOG_AS(fn, u, ...) VSLogLine(vswitchLog, u, HXK_OK, fn, __LINE__, __VA_ARGS__)
#define VS_LOGST(u, st, ...) VSLogLine(vswitchLog, u, st, __func__, __LINE__, __VA_ARGS__)
#define VS_LOGST_AS(fn, u, st, ...) VSLogLine(vswitchLog, u, st, fn, __LINE__, __VA_ARGS__)
#define VS_TLOG(u, st, fn, ...) VSLogLine(vswitchLogThrottled, u, st, fn, __LINE__, __VA_ARGS__)
#define TEAM_LOG(u, ...) VSLogLine(teamLog, u, HXK_OK, __func__, __LINE__, __VA_ARGS__)
#define VLAN_LOG(u, ...) VSLogLine(vlanLog, u, HXK_OK, __func__, __LINE__, __VA_ARGS__)

// ---- small helpers ----
void* VSAlloc(uint64_t size, const void* ra);
#define VS_ALLOC(size) VSAlloc(size, __builtin_return_address(0))
void VSFree(void* p);
uint32_t VSNowSeconds();
uint64_t VSNowMicros();
HXK_ReturnStatus VSCreateLock(const char* name, uint32_t type, hxk_LockDomainID domain, hxk_LockRank rank,
                              hxk_Spinlock* out);
inline bool VSLockValid(hxk_Spinlock l) { return l != nullptr && l != reinterpret_cast<hxk_Spinlock>(-1); }
inline const hxk_Spinlock kNoLock = reinterpret_cast<hxk_Spinlock>(-1);
VSwitchPortData* VSPort(uint32_t portID);
inline bool VSIsUnicast(const uint8_t* mac) { return (mac[0] & 1) == 0; }
inline bool VSIsBroadcast(const uint8_t* mac) { return std::memcmp(mac, kBroadcastMac, 6) == 0; }
inline bool VSLearningOn(const VSwitch* vs) { return vs->numLearningPorts.load(std::memory_order_relaxed) != 0; }
// learningLock, taken only while learning is on (tables otherwise change only
// in the platform-serialised callbacks).
struct LearnGuard {
  explicit LearnGuard(VSwitch* vs, bool always = false);
  ~LearnGuard();
  VSwitch* vs;
  bool held;
};

// The port's learned-address count, the first word of its (packed, but
// aligned in the port record) learning statistics.
inline uint32_t* VSPortLearnedCount(VSwitchPortData* port);

// ---- instances ----
HXK_ReturnStatus VSwitchActivate(hxk_Portset* ps);
HXK_ReturnStatus VSwitchDeactivate(hxk_Portset* ps);
bool VSwitchIsValid(VSwitch* vs);
uint32_t VSwitch_InstanceCount();
VSwitch* VSwitch_AcquireByName(const char* name, bool exclusive, hxk_Portset** ps);
VSwitch* VSwitch_AcquireByPort(uint32_t portID, bool exclusive, hxk_Portset** ps);
void VSwitch_Release(VSwitch* vs, hxk_Portset* ps);
bool VSwitch_IsVswitchPortID(uint32_t portID);
bool VSwitch_IsMARROW(hxk_Portset* ps);
bool VSwitch_IsClassVSwitch(hxk_Portset* ps);
HXK_ReturnStatus VSwitch_InvokeHelper(void (*fn)(void*), const char* portsetName);
HXK_ReturnStatus VSwitch_InvokeHelperDelayed(void (*fn)(void*), uint64_t delay, uint64_t key, void* arg);
VSwitchPortData* VSwitch_PortDataSafe(VSwitch* vs, uint32_t portID);
VSwitch* VSwitch_FindByPort(uint32_t portID);
void VSwitchReapAgingWorlds();
void VSwitchRememberAgingWorld(hxk_WorldID id);
void VSwitchFreePortData(VSwitchPortData* port);
// Runs fn(ps, vs, copy of data) on the helper queue with the switch held
// exclusively (dropped when the switch has gone by then).
using VSDeferredFn = void (*)(hxk_Portset* ps, VSwitch* vs, const void* data);
HXK_ReturnStatus VSDeferEvent(hxk_Portset* ps, VSDeferredFn fn, const void* data, uint32_t len);

// ---- address tables ----
uint32_t VSwitchHashMac(const uint8_t* mac, uint32_t mask);
VSwitchBucket* VSwitchBucketOf(VSwitchTable* t, const uint8_t* mac);
// A table of the portset's size (buckets: its capacity rounded up to a power
// of two, times 2^hashExponent), and its removal with every entry in it.
// The array lies behind a spare bucket that no hash reaches, whose first
// 8 bytes carry the deferred free's link once the table is retired.
HXK_ReturnStatus VSwitchTableAlloc(hxk_Portset* ps, VSwitchTable* t);
void VSwitchTableDrain(VSwitch* vs, VSwitchTable* t);
// Zeroes an emptied table whose buckets frames may still be reading and
// frees the array through `freeCallID` (a deferred call that frees its
// node to the module heap) once they have left.
void VSwitchTableRetire(VSwitchTable* t, uint16_t freeCallID);
// The bucket of a hash in a table that may be retired meanwhile, or null:
// the array is read once, and stays readable for the caller's read section.
inline VSwitchBucket* VSwitchTableBucketAt(VSwitchTable* t, uint32_t hash) {
  VSwitchBucket* b = std::atomic_ref<VSwitchBucket*>(t->buckets).load(std::memory_order_acquire);
  return b ? &b[(hash & 0xffff) & std::atomic_ref<uint32_t>(t->mask).load(std::memory_order_relaxed)] : nullptr;
}
// The bucket of a group address (4 bytes, or 16 for IPv6, whose first byte,
// always 0xff, is left out of the hash), or null while the table is retired.
inline VSwitchBucket* McastGroupBucket(VSwitchTable* t, const uint8_t* group, bool v6) {
  uint32_t h = 0;
  for (uint32_t i = v6 ? 1 : 0; i < (v6 ? 16u : 4u); ++i) h = (h * 2) ^ group[i];
  return VSwitchTableBucketAt(t, h);
}
HXK_ReturnStatus VSwitch_ListAddEntryWithRA(VSwitchBucket* b, VSwitchPortData* port, const uint8_t* mac, uint32_t kind,
                                            uint8_t source, bool ages, uint16_t vlanID, uint32_t vni,
                                            VSwitchLookupEntry** out, const void* ra);
HXK_ReturnStatus VSwitch_TableAddEntry(VSwitchTable* t, VSwitchPortData* port, const uint8_t* mac, uint32_t kind,
                                       uint8_t source, bool ages, uint16_t vlanID, uint32_t vni,
                                       VSwitchLookupEntry** out);
bool VSwitch_KeyExists(VSwitchTable* t, const uint8_t* mac, uint16_t vlanID, uint32_t vni);
HXK_ReturnStatus VSwitch_TableRemoveEntry(hxk_Portset* ps, VSwitch* vs, VSwitchTable* t, uint32_t portID,
                                          const uint8_t* mac, uint8_t source, uint16_t vlanID, uint32_t vni);
void VSwitch_ListRemovePort(VSwitch* vs, VSwitchPortData* port, uint32_t kindMask, bool alsoLearned);
HXK_ReturnStatus VSwitchAddLearnedEntry(VSwitch* vs, VSwitchPortData* port, const uint8_t* mac, uint16_t vlanID,
                                        uint32_t vni, uint32_t* ownerCount, VSwitchLookupEntry** out);
HXK_ReturnStatus VswitchLearningLimitExceeded(hxk_Pkt* pkt, VSPMACLearning* policy, VSPMACLearningStats* stats);
void VSwitch_FreeLookupEntry(VSwitchLookupEntry* e);
void VSwitchFreeLookupEntryRCU(hxk_uint64* rcu);
void VSwitch_FCLookupEntryInitCB(void* actionData);
HXK_ReturnStatus VSwitch_FCLookupEntryActionCB(FC_FlowEntry* unused, FC_PktCtx** frameRecord, void* actionData,
                                               hxk_uint64, void*);
void VSwitch_FCLookupEntryCleanupCB(void* actionData);
// The head of the flow cache's packet context: the packet, the TOS byte and
// whether the frame came in on an uplink.
struct VSFCPktCtxHead {
  hxk_Pkt* pkt;
  hxk_uint8 tos;
  hxk_uint8 fromUplink;
};
// Unlinks an entry from a bucket or list (found by identity); the tail is fixed.
bool VSwitchUnlink(VSwitchBucket* b, VSwitchLookupEntry* e);
// The same for macTable's buckets, keeping `bcastFrom`; and what an add to
// one of them calls once its entry is linked at the head of bucket `b`.
bool VSwitchMacUnlink(VSwitch* vs, VSwitchBucket* b, VSwitchLookupEntry* e);
void VSwitchMacLinked(VSwitch* vs, VSwitchBucket* b);
void VSwitchPortListUnlink(VSwitchPortData* port, VSwitchLookupEntry* e);
void VSwitchPortListPush(VSwitchPortData* port, VSwitchLookupEntry* e);
// Drops the table's reference of a kind-1 entry, freeing it at the last.
void VSwitchEntryPut(VSwitchLookupEntry* e);
// Removes one learned entry with its counts, under learningLock.
void VSwitchRemoveLearnedEntry(VSwitch* vs, VSwitchLookupEntry* e, bool invalidate);
// Uncounts a USER or LEARNED kind-1 entry (no unlinking, no invalidation).
void VSwitchUncountEntry(VSwitch* vs, VSwitchLookupEntry* e);

// ---- frame dispatch and leaf output ----
HXK_ReturnStatus VSwitchPortDispatch(hxk_Portset* ps, hxk_PktList* frames, hxk_PortID src);
void VSwitchDispatchDataInit(void* block, uint32_t size, void* arg);
void VSwitchDispatchDataDestroy(void* block, uint32_t size, void* arg);
void VSwitchPortsBitmapCleanup(VSwitchDispatchData* d);
void VSwitchPortsBitmapSetPortID(VSwitchPortsBitmap* set, uint32_t portID);
void VSwitchQuickMapMergeOrCommitBitmap(hxk_Portset* ps, uint32_t src, VSwitchDispatchData* d,
                                        VSwitchPortsBitmap* set, hxk_PktList* frames, hxk_PktList* release);
void VSwitchForwardLeafPorts(hxk_Portset* ps, uint32_t src, VSwitchDispatchData* d, hxk_PktList* release);
void VSwitchForwardLeafPortsQuick(hxk_Portset* ps, uint32_t src, VSwitchDispatchData* d, hxk_PktList* release);
hxk_PktList* VSDispatchSetList(VSwitchDispatchData* d, uint32_t i);
hxk_PktList* VSDispatchQuickList(VSwitchDispatchData* d, uint32_t i);
uint32_t VSwitchGetPktEthType(hxk_Pkt* pkt);
void VSwitchPortInputStatsUpdate(VSwitchPortData* port, uint32_t type, uint64_t frames, uint64_t bytes);

// ---- ports and receive filters ----
HXK_ReturnStatus VSwitchPortConnect(hxk_Portset* ps, hxk_PortID port);
HXK_ReturnStatus VSwitchPortDisconnect(hxk_Portset* ps, hxk_PortID port);
HXK_ReturnStatus VSwitchPortEnable(hxk_Portset* ps, hxk_PortID port);
HXK_ReturnStatus VSwitchPortDisable(hxk_Portset* ps, hxk_PortID port);
HXK_ReturnStatus VSwitchPortUpdate(hxk_Portset* ps, hxk_PortID port, uint32_t type, void* data);
HXK_ReturnStatus VSwitchPortBlock(hxk_Portset* ps, hxk_PortID port);
HXK_ReturnStatus VSwitchPortUnblock(hxk_Portset* ps, hxk_PortID port);
HXK_ReturnStatus VSwitch_DisablePassthrough(VSwitchPortData* port);
HXK_ReturnStatus VSwitch_EnablePassthrough(VSwitchPortData* port);
void VSwitchPortStateChangeCB(hxk_Portset* ps, void* event, void* data);
HXK_ReturnStatus VSwitch_PortEthFRPUpdate(hxk_Portset* ps, VSwitch* vs, VSwitchPortData* port, void* record);
HXK_ReturnStatus VSwitch_PortExtraEthFRPUpdate(hxk_Portset* ps, uint32_t portID, const VSExtraEthFilter* extra);
HXK_ReturnStatus VSwitchPortAggregateEthFRPFilter(const hxk_EthFRP* frp, const VSExtraEthFilter* extra,
                                                   hxk_EthFRP* out);
HXK_ReturnStatus VSwitchPortEthFRPUpdateInt(VSwitch* vs, VSwitchPortData* port, bool unicastChanged, uint32_t flags,
                                            uint8_t firstAddrByte);
void VSwitchPortFRPClear(VSwitch* vs, VSwitchPortData* port, bool withGroups);
bool VSwitch_RunFilterNoPromisc(const hxk_EthFRP* frp, const uint8_t* dst);
bool VSwitch_MulticastHashFilter(const hxk_EthFRP* frp, const uint8_t* mac);
uint32_t VSwitch_CRC32LittleEndian(const uint8_t* data, uint32_t len);

// ---- switch services ----
HXK_ReturnStatus VSwitchQuery(hxk_Portset* ps, uint32_t queryID, void* record);
HXK_ReturnStatus VSwitch_ForwardingDisable(hxk_Portset* ps);
HXK_ReturnStatus VSwitch_ForwardingEnable(hxk_Portset* ps);
HXK_ReturnStatus VSwitch_SetOpaqueMarrowStatus(hxk_Portset* ps, bool up);
void VSwitch_PortsetVNIChangeCB(hxk_Portset* ps, void* event, void* data);
void VSwitchPortsetHotswapCB(hxk_Portset* ps, void* event, void* data);
HXK_ReturnStatus VSwitchPortsetVNIChange(hxk_Portset* ps, VSwitch* vs, const uint32_t* record);

// ---- lookups, source learning, frame header helpers ----
void VSwitchInitLookupCtx(VSwitch* vs, uint32_t srcFlags, const uint8_t* dst, VSwitchLookupCtx* ctx);
VSwitchLookupEntry* VSwitchLookup(VSwitch* vs, const uint8_t* mac, uint16_t vlanID, uint32_t vni, bool asDestination,
                                  VSwitchPortsBitmap* set, VSwitchLookupCtx* ctx);
VSwitchGroupEntry* VSwitchIGMPLookup(VSwitch* vs, VSwitchPortsBitmap* set, VSwitchLookupCtx* ctx);
VSwitchGroupEntry* VSwitchMLDLookup(VSwitch* vs, VSwitchPortsBitmap* set, VSwitchLookupCtx* ctx);
bool VSwitch_FwdPolicyCheck(VSwitch* vs, VSwitchPortData* port, hxk_Pkt* pkt, bool asDestination);
// The same for a frame whose VLAN the caller has read already.
bool VSwitch_FwdPolicyCheckVID(VSwitch* vs, VSwitchPortData* port, hxk_Pkt* pkt, uint16_t vlan, bool asDestination);
bool VSwitchSnoopForIGMPQuery(hxk_Pkt* pkt);
VSwitchLookupEntry* VSwitchSourceKeyLookup(VSwitch* vs, uint32_t portID, const uint8_t* mac, uint16_t vlanID,
                                           uint32_t vni);
HXK_ReturnStatus VSwitchSourceLearn(VSwitch* vs, hxk_Pkt* pkt, VSwitchPortData* src, uint32_t inputPortID,
                                    const uint8_t* mac, uint16_t vlanID, uint32_t vni, VSwitchLookupEntry** out);
bool VswitchIsReflectedPkt(VSwitch* vs, VSwitchLookupEntry* e, VSwitchPortData* owner, uint32_t inputPortID);
// Bytes of the frame at offset: in place when mapped, else copied into buf.
// The mapped case, every frame's header, is inline.
HXK_ReturnStatus VSwitchPktFrameDataCopy(hxk_Pkt* pkt, uint32_t offset, uint32_t n, const uint8_t** ptr, uint8_t* buf);
inline HXK_ReturnStatus ozn_PktFrameDataGet(hxk_Pkt* pkt, uint32_t offset, uint32_t len, const uint8_t** ptr,
                                            uint8_t* buf, uint32_t bufSize) {
  const uint32_t n = len < bufSize ? len : bufSize;
  if (uint64_t(offset) + n <= hxk_PktFrameMappedLenGet(pkt)) {
    *ptr = hxk_PktFrameMappedPointerGet(pkt) + offset;
    return HXK_OK;
  }
  return VSwitchPktFrameDataCopy(pkt, offset, n, ptr, buf);
}
bool Eth_IsPktIPV4(hxk_Pkt* pkt);
HXK_ReturnStatus VSwitch_PktSumInetHeadersLen(hxk_Pkt* pkt, uint32_t* headersEnd, hxk_PktHeaderEntry* transport);
void VSwitch_PktInetMappedPartialCopy(hxk_Pkt* pkt, hxk_Pkt** copy);

// ---- character device ----
HXK_ReturnStatus CharDev_Init();
void CharDev_Cleanup();

// ---- enhanced datapath (vs_quillan.cc): each does nothing and succeeds on a
// switch that does not run it ----
HXK_ReturnStatus Quillan_PortsetInit(hxk_Portset* ps, VSwitch* vs);
void Quillan_PortsetCleanup(VSwitch* vs);
void QuillanPortsetEventCallback(hxk_Portset* ps, void* data, void* cbData);
HXK_ReturnStatus Quillan_PortUpdateVLAN(VSwitchPortData* port);
HXK_ReturnStatus Quillan_PortUpdateFRP(VSwitchPortData* port);
HXK_ReturnStatus Quillan_PortUpdateVNI(uint32_t portID, uint32_t operation, uint32_t vni);
HXK_ReturnStatus TeamVS_PortUpdateQuillan(hxk_Portset* ps, VSwitchPortData* port);
void TeamVS_PortsetUpdateQuillan(hxk_Portset* ps);
HXK_ReturnStatus Quillan_SendRARP(uint32_t portID);
HXK_ReturnStatus Quillan_UpdateStats(uint32_t portID, hxk_GNSPortStatistics* stats);
// A port attached to the enhanced datapath answers from its table: *table
// (8 + 18 x maxEntries bytes, the caller frees) is set; otherwise left alone.
HXK_ReturnStatus Quillan_GetPortMacTable(VSwitch* vs, VSwitchPortData* port, uint8_t selector, uint32_t maxEntries,
                                         uint8_t** table);
VSUplink* Quillan_TeamSelectUplink(VSwitchPortData* port);
HXK_ReturnStatus Quillan_TeamSetResetNUMAAff(VSwitchPortData* port, bool set);
HXK_ReturnStatus Quillan_TeamRefreshDevNUMAInfo(const VSIOCtlQuery* q);
bool Quillan_TeamUpdateLagAffMask(hxk_Portset* ps, VSUplink* uplink);
void QuillanTeamSetDevNUMAAffID(VSwitch* vs, VSUplink* uplink);
void QuillanTeamBuildLagAffMask(VSwitch* vs, VSUplink* lag);

// ---- distributed-switch properties ----
HXK_ReturnStatus MARROWPropVS_Activate(hxk_Portset* ps, VSwitch* vs);
void MARROWPropVS_Deactivate(hxk_Portset* ps, VSwitch* vs);
bool MARROWPropVS_IsUpgrading(hxk_Portset* ps);
void MARROWPropVS_SetDefault(hxk_Portset* ps, VSwitch* vs, VSwitchPortData* port, uint32_t portID, uint32_t version);
void MARROWPropVS_ClearDefault(hxk_Portset* ps, VSwitchPortData* port);
// Applies the port values the store held before the port reached this switch.
void MARROWPropVS_ReplayPort(hxk_Portset* ps, uint32_t portID);
// The stored values, and their lengths when asked.
HXK_ReturnStatus MARROWPropVSPortTeamPolicyLookup(uint32_t portID, const void** value, uint32_t* len = nullptr);
HXK_ReturnStatus MARROWPropVSPortTeamOverrideLookup(uint32_t portID, const void** value, uint32_t* len = nullptr);
HXK_ReturnStatus MARROWPropVSVlanLookup(uint32_t portID, const void** value, uint32_t* len);
HXK_ReturnStatus MARROWPropVSVlanPolicySet(hxk_Portset* ps, hxk_PortID port, const char* key, const void* value,
                                           uint32_t len);
HXK_ReturnStatus MARROWPropVSPortTeamOverrideSet(hxk_Portset* ps, hxk_PortID port, const char* key, const void* value,
                                                 uint32_t len);
HXK_ReturnStatus MARROWPropVSPortTeamPolicySet(hxk_Portset* ps, hxk_PortID port, const char* key, const void* value,
                                               uint32_t len);

// ---- runtime options ----
HXK_ReturnStatus Runtime_InitOptions();
void Runtime_CleanupOptions();
HXK_ReturnStatus Runtime_GetIntOption(uint32_t id, uint32_t* out);
HXK_ReturnStatus Runtime_SetIntOption(uint32_t id, uint32_t value);
HXK_ReturnStatus Runtime_SetIntOptionOverride(uint32_t id, uint32_t value);
HXK_ReturnStatus Runtime_GetIntOptionOverride(uint32_t id, uint32_t* out);
HXK_ReturnStatus Runtime_GetStringOption(uint32_t id, char* buf, uint64_t size, uint64_t* len, bool host);
HXK_ReturnStatus Runtime_SetStringOption(uint32_t id, const char* value);
HXK_ReturnStatus Runtime_SetStringOptionOverride(uint32_t id, const char* value);
HXK_ReturnStatus Runtime_GetIntConfigOption(const char* name, uint32_t* out);
HXK_ReturnStatus Runtime_GetStringConfigOption(const char* name, char* buf, uint64_t size);
HXK_ReturnStatus Runtime_CollectOptions(const uint16_t* ids, uint16_t count, uint8_t** out);
void Runtime_FreeOptions(uint8_t* buf);
HXK_ReturnStatus Runtime_ConfigureOptions(const uint8_t* buf);
// The option a switch reads: the host's copy when it follows the host.
uint32_t VSRuntimeOption(const VSwitch* vs, uint32_t id);
HXK_ReturnStatus ConfigOption_Init();
void ConfigOption_Cleanup();
int VSwitchStress_Init();
void VSwitchStress_Cleanup();

// ---- teaming ----
HXK_ReturnStatus TeamVS_Init(const char* cls);
void TeamVS_Cleanup();
HXK_ReturnStatus PktDispatcher_Init();
void PktDispatcher_Cleanup();
HXK_ReturnStatus PktDispatcher_Get(uint32_t portID, PktDispatcherEntry** out);
HXK_ReturnStatus TeamVSPortOutput(uint32_t uplinkPortID, hxk_PktList* list);
HXK_ReturnStatus TeamVS_Activate(hxk_Portset* ps, VSwitch* vs);
void TeamVS_Deactivate(hxk_Portset* ps, VSwitch* vs);
HXK_ReturnStatus TeamVS_CreateVSUplink(hxk_Portset* ps, VSwitch* vs, uint32_t portID, bool isLag, const char* name);
HXK_ReturnStatus TeamVS_RemoveVSUplink(hxk_Portset* ps, VSwitch* vs, uint32_t portID);
HXK_ReturnStatus TeamVS_AddUplink(hxk_Portset* ps, VSwitch* vs, uint32_t portID);
HXK_ReturnStatus TeamVS_RemoveUplink(hxk_Portset* ps, VSwitch* vs, uint32_t portID);
void TeamVS_UplinkDisconnected(hxk_Portset* ps, VSwitch* vs, uint32_t portID);
HXK_ReturnStatus TeamVS_AddLagPort(hxk_Portset* ps, VSwitch* vs, uint32_t portID);
HXK_ReturnStatus TeamVS_RemoveLagPort(hxk_Portset* ps, VSwitch* vs, uint32_t portID);
HXK_ReturnStatus TeamVS_UplinkPortsUpdate(hxk_Portset* ps, const void* names);
VSUplink* TeamVS_FindUplinkByPortID(VSwitch* vs, uint32_t portID);
VSUplink* TeamVS_FindUplinkByName(VSwitch* vs, const char* name);
VSUplink* TeamVS_FindUplinkByPortName(VSwitch* vs, const char* alias);
VSUplink* TeamVS_FindUplinkByLagName(VSwitch* vs, const char* lagName);
VSUplink* TeamVS_FindUplinkByLagID(VSwitch* vs, uint32_t lagId);
VSUplink* TeamVSFindUplink(hxk_Portset* ps, VSwitch* vs, const char* name);
void TeamVSLACPLAGEventCB(hxk_Portset* ps, void* event, void* data);
HXK_ReturnStatus TeamVSLACPLAGEvent(hxk_Portset* ps, VSwitch* vs, const hxk_LACPLagEvent* ev);
TeamPolicy* TeamVS_GetPolicyByName(VSwitch* vs, const char* name);
void TeamVS_RemovePolicy(TeamPolicy* p);
HXK_ReturnStatus TeamVSPolicySet(VSwitch* vs, const VSTeamPolicy* src, TeamPolicy* dst);
HXK_ReturnStatus TeamVS_PolicyUpdate(hxk_Portset* ps, const VSTeamPolicy* src, uint32_t which);
// Uplinks a mirror session takes out of the NonLSP default policy and gives
// back.
HXK_ReturnStatus TeamVS_RemoveUplinkFromNonLSPDefPolicy(hxk_Portset* ps, const char (*names)[kNameLen], uint32_t count);
HXK_ReturnStatus TeamVS_AddUplinkToNonLSPDefPolicy(hxk_Portset* ps, const char (*names)[kNameLen], uint32_t count);
HXK_ReturnStatus TeamVS_LSPolicyUpdate(hxk_Portset* ps, const void* table, uint32_t len);
HXK_ReturnStatus TeamVS_PortLSPolicyUpdate(hxk_Portset* ps, uint32_t portID, const char* name);
HXK_ReturnStatus TeamVS_PortPolicyUpdate(hxk_Portset* ps, VSwitchPortData* port, const char* name,
                                         const VSTeamPolicy* src);
HXK_ReturnStatus TeamVS_Output(VSwitchPortData* port, hxk_PktList* list);
HXK_ReturnStatus TeamVS_NetOutputUplinkSet(VSwitch* vs, VSwitchPortData* port, uint32_t uplink, uint32_t reason);
HXK_ReturnStatus TeamVS_NetOutputUplinkReset(VSwitch* vs, VSwitchPortData* port, uint32_t reason, bool force);
HXK_ReturnStatus TeamVSNetOutputUplinkUpdate(hxk_Portset* ps, hxk_PortID portID, void* uplink);
HXK_ReturnStatus TeamVS_PortUpdateOutputUplink(VSwitch* vs, VSwitchPortData* port, const uint32_t* request);
HXK_ReturnStatus TeamVS_PolicyEnablePort(VSwitch* vs, VSwitchPortData* port);
HXK_ReturnStatus TeamVS_PolicyDisablePort(VSwitchPortData* port);
void TeamVSAdvertiseStopPort(uint32_t portID);
HXK_ReturnStatus TeamVS_PortTeamOverrideUpdate(hxk_Portset* ps, uint32_t portID, const char* name);
void TeamVSCheckOverride(hxk_Portset* ps, VSUplink* uplink);
bool TeamVS_IsUplinkPortMatch(VSwitch* vs, VSwitchPortData* port, uint32_t uplinkPortID);
bool TeamVS_IsUplinkPortIDMatch(VSwitch* vs, uint32_t portID, uint32_t uplinkPortID);
bool TeamVS_IsLBSrcMACPortMatch(VSwitch* vs, const uint8_t* mac, const TeamFRP* frp, VSwitchPortData* uplinkPort);
uint32_t TeamActiveCount(const TeamFRP* frp);
uint32_t TeamCheckUplink(hxk_Portset* ps, VSwitch* vs, VSUplink* uplink, TeamFRP* frp);
int TeamGetUplinkSortOrder(VSwitch* vs, VSUplink* uplink, TeamFRP* frp);
void TeamRemoveUplinkFromFRPState(TeamFRP* frp, uint32_t portID);
HXK_ReturnStatus TeamVS_CheckUplink(hxk_Portset* ps, VSwitch* vs, VSUplink* uplink, TeamFRP* frp, uint32_t* mask);
uint32_t TeamVSCheckPoliciesHelper(hxk_Portset* ps, VSwitch* vs, VSUplink* uplink, uint32_t flags);
void TeamVSLSCheckPolicy(hxk_Portset* ps, VSwitch* vs, TeamPolicy* policy);
void TeamVS_CheckPolicies(hxk_Portset* ps, VSwitch* vs);
void TeamVS_CheckUplinkPoliciesWithLock(hxk_Portset* ps, VSwitch* vs, VSUplink* uplink);
void TeamVS_CheckUplinkPolicies(void* portID);
void TeamVS_ActivateFRP(hxk_Portset* ps, VSwitch* vs, TeamFRP* frp);
void TeamVS_DeactivateFRP(TeamFRP* frp);
void TeamVS_InitFRP(TeamFRP* frp);
using TeamPortFn = HXK_ReturnStatus (*)(hxk_Portset* ps, hxk_PortID port, void* data);
void TeamVSForPolicyPorts(hxk_Portset* ps, TeamPolicy* policy, TeamPortFn fn, void* data);
TeamPolicy* TeamPolicyOf(VSwitch* vs, TeamFRP* frp);
HXK_ReturnStatus TeamVS_UpdateReverseFilter(VSwitchPortData* port);
HXK_ReturnStatus TeamVS_RemoveReverseFilter(VSwitchPortData* port);
void TeamVSUpdateReverseFilterCB(hxk_Portset* ps, void* event, void* data);
HXK_ReturnStatus TeamVS_ReverseFilterPerList(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void* priv);
HXK_ReturnStatus TeamVS_OverrideReverseFilterPerList(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list,
                                                     void* priv);
HXK_ReturnStatus TeamVS_ReverseFilterLBSrcMAC(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void* priv);
HXK_ReturnStatus TeamVSGetUplinkID(VSwitchPortData* port, const TeamFRP* frp, uint32_t n, uint32_t* out);
HXK_ReturnStatus TeamVS_AdvertiseUnicastAddr(VSwitch* vs, VSwitchPortData* port, uint8_t force);
HXK_ReturnStatus TeamVS_AdvertiseUnicastAddrCB(hxk_Portset* ps, hxk_PortID portID, void* frp);
void TeamVS_AdvertiseUnicastAddrWorldCB(void* data);
HXK_ReturnStatus TeamVSAdvListInit();
void TeamVSAdvListCleanup();
HXK_ReturnStatus TeamVSAdvWorldInit();
void TeamVSAdvWorldCleanup();
void TeamVSGetActiveUplinksInternal(hxk_Portset* ps, uint32_t portID, VSActiveUplinks* r);
void TeamVSActiveUplinksChanged(hxk_Portset* ps, uint32_t portID, bool postDone);
HXK_ReturnStatus TeamVSActiveUplinksChangedCB(hxk_Portset* ps, hxk_PortID portID, void* frp);
HXK_ReturnStatus TeamVSActiveUplinkChangeAll(hxk_Portset* ps);
HXK_ReturnStatus TeamVS_PortGetTeamPolicyType(uint32_t* answer, VSwitchPortData* port);
// The short name of the uplink the port uses: an uplink, "all(n)", "void", "fallback" or "n/a"; 32 bytes.
HXK_ReturnStatus TeamVS_PortGetTeamUplinkHint(VSwitch* vs, VSwitchPortData* port, char* out);
HXK_ReturnStatus TeamVS_PortActiveUplinksGet(hxk_Portset* ps, uint32_t* record);
HXK_ReturnStatus TeamVS_PortGetTeamUplinkPolicy(VSwitch* vs, VSQueryTeamUplinkPolicy* q);
bool TeamVSIsUplinkOrLag(const VSwitchPortData* port);
void TeamVSCopyFRP(VSwitchPortData* port, const TeamFRP* frp);

// ---- MAC learning and port security ----
HXK_ReturnStatus VSwitch_MACLearningInit(hxk_Portset* ps, VSwitch* vs);
void VSwitch_MACLearningCleanup(hxk_Portset* ps, VSwitch* vs);
void VSwitchRemoveMACAddrsAndUpdateLimit(VSwitch* vs, VSwitchPortData* port, const VSPMACLearning* policy);
HXK_ReturnStatus VSwitch_PortMACManagementPolicySet(hxk_Portset* ps, uint32_t portID, const VSPMACManagement* value);
HXK_ReturnStatus VSwitch_PortMACManagementPolicyClear(hxk_Portset* ps, uint32_t portID);
HXK_ReturnStatus VSwitch_MACLearningPolicySet(hxk_Portset* ps, const VSPropMACLearning* value);
HXK_ReturnStatus VSwitch_LearnStaticSet(hxk_Portset* ps, bool on);
HXK_ReturnStatus VSwitch_LearnStaticClear(hxk_Portset* ps);
HXK_ReturnStatus L2Sec_SetPolicy(uint32_t portID, uint32_t word);
HXK_ReturnStatus L2Sec_EnforcePortCompliance(VSwitchPortData* port, const hxk_EthFRP* newFRP, hxk_EthFRP* outFRP);
HXK_ReturnStatus VSwitchPortForgedSrcPolicySet(uint32_t portID, bool allow);

// ---- VLAN processing ----
HXK_ReturnStatus VLAN_Init(const char* cls);
void VLAN_Cleanup();
void VLAN_InitTP(VLANTrunkPolicy* tp);
void VLAN_CleanupTP(VLANTrunkPolicy* tp);
HXK_ReturnStatus VLAN_UpdateMARROWPort(VSwitchPortData* port, const VSPortVlanPolicy* value, uint32_t len);
HXK_ReturnStatus VLAN_ActivateTP(VSwitchPortData* port, hxk_Portset* ps, bool skipTeamCheck);
void VLAN_DeactivateTP(VSwitchPortData* port, hxk_Portset* ps);
HXK_ReturnStatus VLAN_AddFilterToPolicy(VLANTrunkPolicy* tp, uint16_t minVID, uint16_t maxVID);
HXK_ReturnStatus VLAN_RemoveFilterFromPolicy(VLANTrunkPolicy* tp, uint32_t index);
HXK_ReturnStatus VLAN_EnablePort(hxk_Portset* ps, VSwitchPortData* port);
HXK_ReturnStatus VLAN_DisablePort(hxk_Portset* ps, VSwitchPortData* port);
HXK_ReturnStatus VLAN_PortUpdate(VSwitchPortData* port, const uint8_t* guestBitmap);
HXK_ReturnStatus VLAN_AllowNestedTag(VSwitchPortData* port);
void VLAN_DisallowNestedTag(VSwitchPortData* port);
bool VLAN_PortCheckVID(uint32_t portID, const VLANTrunkPolicy* tp, uint16_t vid, uint32_t asDestination);
bool VLAN_PortsetLookupVID(hxk_Portset* ps, uint16_t vid);
void VSwitch_InitVlanGrp(VSwitch* vs);
void VLAN_VSwitchVlanGroupQuery(hxk_Portset* ps, uint32_t* out);
HXK_ReturnStatus VLAN_VSwitchVlanGroupInfoQuery(hxk_Portset* ps, uint8_t* record);
uint16_t VLAN_GetPortDefaultVID(const VSwitchPortData* port);
HXK_ReturnStatus VLAN_PortGetVLANData(hxk_Portset* ps, uint32_t portID, uint8_t* record);

// ---- what this build does without mirroring, multicast filtering, SR-IOV,
// the enhanced datapath and live upgrade: the entry points those use ----
HXK_ReturnStatus Mirror_Init(const char* cls);
void Mirror_Cleanup();
// Marks a frame as a mirror copy; `mac` (6 bytes, may be null) for copies to the overlay.
extern "C" HXK_ReturnStatus Mirror_PktSetMirrorAttr(hxk_Pkt* pkt, const hxk_uint8* mac);
HXK_ReturnStatus McastFilter_Init(const char* cls);
void McastFilter_Cleanup();
HXK_ReturnStatus McastFilter_Activate(hxk_Portset* ps, VSwitch* vs);
void McastFilter_Deactivate(hxk_Portset* ps, VSwitch* vs);
HXK_ReturnStatus McastFilter_ModeSet(hxk_Portset* ps, uint32_t mode);
void McastFilterAllMultiPost(uint32_t portID, uint32_t vni, uint32_t value);
HXK_ReturnStatus McastFilter_AddContainerPortToAllMultiList(VSwitchPortData* port, VSwitch* vs);
void McastSrcListFree(uint8_t (*list)[16]);
// Private VLANs.
HXK_ReturnStatus PVLAN_MARROWUpdate(hxk_Portset* ps, const void* value, uint32_t len);
uint32_t PVLAN_PortsetLookupVID(hxk_Portset* ps, uint16_t vid, uint16_t* primary);
HXK_ReturnStatus PVLAN_PolicyEnable(VLANTrunkPolicy* tp, hxk_Portset* ps);
HXK_ReturnStatus PVLAN_PolicyDisable(VLANTrunkPolicy* tp, hxk_Portset* ps);
bool PVLAN_PolicyCheckVID(uint32_t portID, const VLANTrunkPolicy* tp, uint16_t vid, uint32_t asDestination);
bool PVLAN_TeamIsUplinkBeaconOK(hxk_Portset* ps, VSUplink* uplink, const VLANTrunkPolicy* tp);
bool TeamVS_UplinkBeaconOK(VSUplink* uplink, uint16_t vid);
// Adds (removes) a VLAN to (from) the switch's VLAN group and tells the portset.
void VLAN_VSwitchActivateFilter(hxk_Portset* ps, uint16_t vid);
void VLAN_VSwitchDeactivateFilter(hxk_Portset* ps, uint16_t vid);
HXK_ReturnStatus VSwitch_SriovMacTableRCUDeferredCallRegister();
void VSwitch_SriovMacTableRCUDeferredCallUnregister();
HXK_ReturnStatus VSwitch_SriovMacTableInit(VSwitch* vs);
void VSwitch_SriovMacTableFree(VSwitch* vs);
HXK_ReturnStatus VSwitch_SriovMacTableUpdate(VSwitch* vs, uint32_t portID, const uint8_t* mac);
HXK_ReturnStatus VSwitch_RtmSubscribe();
void VSwitch_RtmUnsubscribe();
bool Mirror_PortInputOutputAllow(uint32_t portID);
bool Mirror_PortInputOK(VSwitchPortData* port);
bool Mirror_PortInputOutputOK(VSwitchPortData* port);
bool Mirror_PromiscSessionHasDst(VSwitch* vs);
uint32_t Mirror_GetDisallowedIO(hxk_Portset* ps, char (*list)[kNameLen], uint32_t max);
// ---- mirroring's hooks in the portset, port and frame paths ----
HXK_ReturnStatus Mirror_PromiscSessionCreate(hxk_Portset* ps, VSwitch* vs);
void Mirror_PromiscSessionDestroy(hxk_Portset* ps, VSwitch* vs);
HXK_ReturnStatus Mirror_PortEnable(hxk_Portset* ps, VSwitchPortData* port);
void Mirror_PortDisable(VSwitchPortData* port);
// The port's mirror state goes with the port (after a grace period).
void Mirror_PortFree(VSwitchPortData* port);
// The receive filter of an enabled port changed its promiscuous bit.
void Mirror_PortPromiscChanged(VSwitchPortData* port, bool promisc);
// Copies of frames entering the switch (fromOutput 0) or leaving it to the
// port (1); `list` is left as it was.
HXK_ReturnStatus Mirror_DispatchFromPort(hxk_Portset* ps, VSwitch* vs, VSwitchPortData* port, hxk_PktList* list,
                                         int fromOutput);
// The device's reads of mirroring, inside the core's read section with the
// switch held: each fills at most `room` entries and gives the total.
uint32_t Mirror_PromiscActiveDsts(VSwitch* vs, uint32_t* out, uint32_t room);
uint32_t Mirror_SessionIDs(VSwitch* vs, char (*out)[32], uint32_t room);
HXK_ReturnStatus Mirror_SessionStats(VSwitch* vs, hxk_Portset* ps, const char* sid, VSZVMirrorSessionStats* r);
// Whether frames entering from `port` may have something to copy.
bool Mirror_WantsInput(VSwitch* vs, VSwitchPortData* port);
