// The firewall's per-vNIC filters, as the module keeps them:
//   lumo_solution.cc        the packet-filter solutions and their operations
//   lumo_solution_pf.cc     the two solutions the engine provides
//   lumo_solution_conn.cc   a filter's connections through its engine commands
//   lumo_pktfil_agent.cc    agents, their registration and slow paths
//   lumo_pktfil_filter.cc   a filter's creation, configuration and end
//   lumo_pktfil_lookup.cc   lookups and walks for the control path
//   lumo_pktfil_packets.cc  a burst of one filter through the engine
//   lumo_pktfil_slowpath.cc what slow paths hand back: packets, ioctls
//   lumo_pktfil_segment.cc  TCP segments the engine asks for with a pass
//   lumo_pktfil_flowrec.cc  the engine's reports as flow records
//   lumo_pktfil_savedstate.cc a filter's saved state across hosts
//   lumo_pktfil_rtm.cc      the same across a live upgrade
//   lumo_reject.cc          TCP resets and ICMP unreachables
//   lumo_hxklink.cc         the link to the user-space agent
//   lumo_quillan.cc         the ports of the enhanced datapath
//   lumo_filters.cc         bringing all of it up and down
//
// Locks, in the order they are taken: agents list 3, agent 4, filter 5,
// slow path 6; the solution table 9 alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hxk/hxk.h"
#include "hxk/pktfil.h"
#include "lumo_pf/pf_glue.h"

namespace lumo {

struct LumoPktfilFilter;
struct LumoPktfilAgent;
struct LumoPktfilSlowPath;

// ---- solutions --------------------------------------------------------------
using LumoFilterIterator = void (*)(void* arg);

struct LumoSolutionOps {
  HXK_ReturnStatus (*createFilter)(void** engine, LumoPktfilFilter* filter, void* arg);
  HXK_ReturnStatus (*destroyFilter)(void* engine, LumoPktfilFilter* filter);
  HXK_ReturnStatus (*setFilterIterator)(LumoFilterIterator iterator);
  HXK_ReturnStatus (*processIoctl)(void* engine, uint32_t command, void* request, uint32_t len, uint32_t* result);
  HXK_ReturnStatus (*processPackets)(void* engine, hxk_PktList* list, int dir, int fromSlowPath,
                                     lumo_pkt_result* result, int8_t serviceInsertion, lumo_flow_record* meta);
  HXK_ReturnStatus (*statePurge)(void* engine, void* arg);
  HXK_ReturnStatus (*savedStateLen)(void* engine, uint32_t* len);
  HXK_ReturnStatus (*exportState)(void* engine, void* buf, uint32_t* len);
  HXK_ReturnStatus (*importState)(void* engine, const void* buf, uint32_t len);
  HXK_ReturnStatus (*getVersion)(void* engine, uint32_t* version);
  HXK_ReturnStatus (*setKifFlags)(void* engine, uint32_t state);
};

struct LumoSolution {
  uint32_t id;  // 0 firewall, 1 service insertion
  uint32_t users;
  LumoSolutionOps ops;
  void* priv;
};

constexpr uint32_t kLumoSolutionSlots = 4;
constexpr uint32_t kLumoSolutionFirewall = 0;
constexpr uint32_t kLumoSolutionServiceInsertion = 1;

HXK_ReturnStatus LUMOFWInit();
HXK_ReturnStatus LUMOFWDeInit();
HXK_ReturnStatus LUMOFWRegisterSolution(LumoSolution* solution);
HXK_ReturnStatus LUMOFWUnregisterSolution(uint32_t id);
HXK_ReturnStatus LUMOFWCreateSolutionInstance(LumoSolution** out, uint32_t id, LumoFilterIterator iterator);
HXK_ReturnStatus LUMOFWDestroySolutionInstance(LumoSolution* solution);
HXK_ReturnStatus LUMOFWAcquireSolution(uint32_t id, LumoSolution** out);
HXK_ReturnStatus LUMOFWCreateFilter(LumoSolution* s, LumoPktfilFilter* filter, void* arg);
HXK_ReturnStatus LUMOFWDestroyFilter(LumoSolution* s, LumoPktfilFilter* filter);
HXK_ReturnStatus LUMOFWProcessPackets(LumoSolution* s, LumoPktfilFilter* filter, hxk_PktList* list, int dir,
                                      int fromSlowPath, lumo_pkt_result* result, int8_t serviceInsertion,
                                      lumo_flow_record* meta);
// Starts the loads of the burst's state lookups when the solution's
// packet operation is the engine's; changes nothing but cache state.
void LUMOFWPrefetchStates(LumoSolution* s, LumoPktfilFilter* filter, hxk_PktList* list, int dir);
HXK_ReturnStatus LUMOFWStatePurge(LumoSolution* s, void* engine, void* arg);
HXK_ReturnStatus LUMOFWGetVersion(LumoSolution* s, void* engine, uint32_t* version);
HXK_ReturnStatus LUMOFWSetSlowPathKifFlag(LumoSolution* s, void* engine, uint32_t state);
// The engine's saved state of a filter, through the solution's callbacks.
HXK_ReturnStatus LUMOFWGetSavedStateLen(LumoSolution* s, void* engine, uint32_t* len);
HXK_ReturnStatus LUMOFWGetSavedState(LumoSolution* s, void* engine, void* buf, uint32_t* len);
HXK_ReturnStatus LUMOFWRestoreState(LumoSolution* s, void* engine, const void* buf, uint32_t len);

// The engine's two solutions (registered by LUMOFWInit).
HXK_ReturnStatus PFRegisterSolution();
HXK_ReturnStatus PFRegisterPelixSolution();
HXK_ReturnStatus PFUnregisterSolution();
HXK_ReturnStatus PFUnregisterPelixSolution();
// The purge world's call: the iterator the agents installed, if any.
void PFRunFilterIterator();

// ---- agents, slow paths and filters -----------------------------------------
constexpr uint32_t kLumoNameLen = 100;
constexpr uint32_t kLumoVifIdLen = 48;
constexpr uint32_t kLumoAgentInactive = 5;
constexpr uint32_t kLumoAgentActive = 6;
constexpr const char* kLumoAgentFirewall = "talvor-sfw";
constexpr const char* kLumoAgentServiceInsertion = "talvor-si";

// A filter's link to a slow path.
enum LumoSlowPathState : uint32_t {
  kSlowPathClearNeeded = 1,
  kSlowPathDetached = 2,
  kSlowPathAttachRequested = 3,
  kSlowPathAttached = 4,
};

// Statistics slots, [dir - 1] for the per-direction pairs.
enum LumoFilterStat : uint32_t {
  kStatCallbackUs = 0,
  kStatAccounted = 2,
  kStatSlowPathUs = 4,
  kStatSlowPathIssued = 6,
  kStatReceived = 8,
  kStatPunted = 10,
  kStatCopied = 12,
  kStatFailurePolicy = 14,
  kStatRejectGroupMac = 16,
  kStatRejectParseEth,
  kStatRejectNotIp,
  kStatRejectShort,
  kStatRejectIp4,
  kStatRejectIp6,
  kStatRejectTcpShort,
  kStatRejectIcmpType,
  kStatRejectToRst,
  kStatRejectRateLimit,
  kStatResponseAlloc,
  kStatResponseComplete,
  kStatSlots = 32,
};

// What a punted (type 5) or copied (type 10) packet tells the slow path,
// in host byte order, packed:
//
//    0        1        2        3                                   11
//   +--------+--------+--------+-----------------------------------+
//   |  type  | flag B | flag A |        service-target id          |
//   +--------+--------+--------+-----------------------------------+
//   11          15                23                31          35
//   +-----------+-----------------+-----------------+-----------+
//   |  word 1   |     word 2      |     word 3      |  word 4   |
//   +-----------+-----------------+-----------------+-----------+
//   35                43                51
//   +-----------------+-----------------+
//   |  match value 1  |  match value 2  |
//   +-----------------+-----------------+
struct __attribute__((packed)) LumoSlowPathMetadata {
  uint8_t type;
  uint8_t flagB;
  uint8_t flagA;
  uint64_t serviceTarget;
  uint32_t word1;
  uint64_t word2;
  uint64_t word3;
  uint32_t word4;
  uint64_t match[2];
};
static_assert(sizeof(LumoSlowPathMetadata) == 51);
constexpr uint8_t kLumoMetadataPunt = 5;
constexpr uint8_t kLumoMetadataCopy = 10;

struct LumoRejectLimit {
  uint32_t second;
  uint32_t sent;
  uint32_t limit;
};
constexpr uint32_t kLumoRejectLimitDefault = 10;

struct LumoListLink {
  LumoListLink* next;
  LumoListLink* prev;
};

struct LumoPktfilSlowPath {
  LumoListLink link;  // first: the agent's list links it
  hxk_PktfilSlowPathID id;
  hxk_Spinlock lock;
  LumoPktfilAgent* agent;
  uint32_t state;  // 1 live, 2 unregistered
  uint32_t numFilters;
  uint32_t useCount;
};

struct LumoPktfilFilter {
  LumoListLink link;  // first: the agent's list links it
  hxk_Spinlock lock;
  hxk_PktfilHandle handle;
  LumoPktfilAgent* agent;
  LumoPktfilSlowPath* slowPath;
  uint8_t expectRestore;
  uint8_t rtmRestoreExpected;
  uint8_t kind;  // 1 firewall, 2 service insertion, 0 other
  uint8_t quillanEnabled;  // the port's enhanced datapath hands its packets to the firewall
  uint32_t slowPathState;
  uint32_t refCount;
  char name[kLumoNameLen];
  char vmUuidText[128];
  uint8_t vmUuid[16];
  uint32_t failurePolicy;
  uint32_t endPointType;
  uint32_t vnicIndex;
  hxk_PortID portId;
  uint64_t configGeneration;
  void* engine;  // the solution's per-filter handle
  void* exclusions;  // LumoFlowExclusionList, read by the datapath under RCU
  uint32_t exclusionCount;
  uint64_t exclusionPass[4];  // the protocols the list cannot match (atomic)
  uint32_t flags;
  uint64_t stats[kStatSlots];
  LumoRejectLimit rejectLimit[2];  // TCP, the rest
  char vifId[kLumoVifIdLen];
  char lspId[kLumoVifIdLen];
  uint8_t rulesConfigured;
  // Saved state (lumo_pktfil_savedstate.cc), under the lock.
  uint32_t valtryState;
  uint8_t* slowPathSavedState;
  uint64_t slowPathSavedStateLen;
  uint64_t engineSavedStateLen;
  // Set while a restore waits for the slow path after the engine took its
  // section: a retry of the same blob does not restore it twice.
  uint8_t engineRestored;
  uint64_t engineRestoredDigest;
};

struct LumoPktfilAgent {
  LumoListLink link;
  char name[kLumoNameLen];  // the handle every other layer is given
  hxk_Spinlock lock;
  hxk_PktfilFastPathHandle fastPath;
  uint32_t state;
  LumoSolution* solution;
  LumoListLink slowPaths;
  LumoListLink filters;
  hxk_Timer attachTimer;
  uint8_t attachAgain;
  uint32_t useCount;
  void* rtmHandle;  // the live-upgrade module's, null when not registered
};

// Module life of the layer. The module parameter LUMO_SKIP_AGENT_REGISTRATION
// reaches start-up through LumoFiltersSkipAgents, set before it.
void LumoFiltersSkipAgents(bool skip);
HXK_ReturnStatus LUMOPktfilInit(bool skipAgents);
HXK_ReturnStatus LUMOPktfilDeInit();
HXK_ReturnStatus LUMOPktfilAgentCreate(const char* name);
HXK_ReturnStatus LUMOPktfilAgentDestroy(const char* name);
HXK_ReturnStatus LUMOPktfilGetAgent(const char* name, LumoPktfilAgent** out);
HXK_ReturnStatus LUMOPktfilReleaseAgent(const char* name);

// Pktfil callbacks of the filters.
HXK_ReturnStatus LUMOPktfilCreateFilter(void* agent, hxk_PktfilHandle handle, void** out, int restoreExpected);
HXK_ReturnStatus LUMOPktfilDestroyFilter(void* filter);
void LUMOPktfilConfigurationChanged(void* filter);
HXK_ReturnStatus LUMOPktfilReadFilterConfiguration(LumoPktfilFilter* filter);
HXK_ReturnStatus LUMOPktfilProcessPackets(void* filter, hxk_PktList* list, uint32_t dir);
HXK_ReturnStatus LUMOPktfilPelixProcessPackets(void* filter, hxk_PktList* list, uint32_t dir);
HXK_ReturnStatus LUMOPktfilRegisterSlowPath(void* agent, hxk_PktfilSlowPathID id, void** out);
HXK_ReturnStatus LUMOPktfilUnregisterSlowPath(void* slowPath, uint32_t reason);
HXK_ReturnStatus LUMOPktfilProcessSlowPathPackets(void* filter, hxk_PktList* list, uint32_t dir);
HXK_ReturnStatus LUMOPktfilPelixProcessSlowPathPackets(void* filter, hxk_PktList* list, uint32_t dir);
HXK_ReturnStatus LUMOPktfilFilterIoctl(void* filter, uint32_t requestId, void* buf, uint32_t len);
HXK_ReturnStatus LUMOPktfilPelixFilterIoctl(void* filter, uint32_t requestId, void* buf, uint32_t len);
HXK_ReturnStatus LUMOPktfilSlowPathIoctl(void* slowPath, uint32_t requestId, void* buf, uint32_t len);
HXK_ReturnStatus LUMOPktfilPelixSlowPathIoctl(void* slowPath, uint32_t requestId, void* buf, uint32_t len);
// Sends data to the named filter's slow path; 0 when it has none,
// 0xbad0003 for an unknown filter.
HXK_ReturnStatus LUMOPktfilNotifySlowPath(const char* filterName, const void* data, uint32_t len);
// A service-insertion control message of a slow path, processed in place
// (filter null: the slow path's own); 0xbad0001 below its 12-byte header.
HXK_ReturnStatus LUMOPelixConfig(LumoPktfilFilter* filter, void* buf, uint32_t len);

// A filter's connections through its solution's engine commands; a failed
// command or a non-zero command status is a failure.
// The count (command 23); without an engine command entry 0 and the count
// left as it was.
HXK_ReturnStatus LUMOFWGetConnCount(LumoPktfilFilter* filter, uint32_t* count);
// Command 24 on a 32-byte head and its 260-byte records.
HXK_ReturnStatus LUMOFWGetConnInfo(LumoPktfilFilter* filter, void* list, uint32_t size);
// Command 37: u32 count | 4 u32 0 | 40-byte connection records.
HXK_ReturnStatus LUMOFWSetConnInfo(LumoPktfilFilter* filter, void* request, uint32_t size);
// Command 38 on {u32 action, u32 0}.
constexpr uint32_t kLumoSetAllActionLen = 8;
HXK_ReturnStatus LUMOFWSetAllConnAction(LumoPktfilFilter* filter, void* request);
// A firewall rule message (0 u32 body length | 4 u16 command | 8 u32
// status | 12 body) checked against `len` and run by the solution; the
// command's status goes back at offset 8.
HXK_ReturnStatus LUMOFWPktfilIoctl(LumoSolution* solution, LumoPktfilFilter* filter, void* msg, uint32_t len);

void LUMOPktfilSetRuleConfigured(LumoPktfilFilter* filter, uint8_t configured);
void LUMOPktfilSetFilterState(LumoPktfilFilter* filter, uint32_t state);
// Under the agent lock.
void LUMOPktfilRequestAttach(LumoPktfilAgent* agent, int64_t delayUs);
void LUMOPktfilSlowPathRelease(LumoPktfilSlowPath* slowPath);

// The agent record a name field belongs to.
inline LumoPktfilAgent* AgentOf(void* nameField) {
  return reinterpret_cast<LumoPktfilAgent*>(static_cast<char*>(nameField) - offsetof(LumoPktfilAgent, name));
}

// The agents list, for this layer's files.
extern hxk_Spinlock gAgentsListSpinLock;
extern LumoListLink gAgentsList;
// The agents' filters and slow paths are kept in circular lists whose new
// entries go in front; walks go from the back (oldest first).
void LumoListInit(LumoListLink* head);
void LumoListPushFront(LumoListLink* head, LumoListLink* e);
void LumoListRemove(LumoListLink* e);
inline bool LumoListEmpty(const LumoListLink* head) { return head->next == head; }

// ---- saved state for live migration and live upgrade ---------------------------
enum LumoValtryState : uint32_t {
  kValtryIdle = 1,
  kValtryRetrieving = 2,
  kValtryReady = 3,
  kValtryRestoringSlowPath = 4,
};

// The saved-state blob's header, little-endian (the host's order), packed:
//
//    0           4           8                       16                      24
//   +-----------+-----------+-----------------------+-----------------------+
//   |   magic   | sp version|   slow-path offset    |   slow-path length    |
//   +-----------+-----------+-----------------------+-----------------------+
//   24          28                      36                      44          48
//   +-----------+-----------------------+-----------------------+-----------+
//   |eng version|     engine offset     |     engine length     |si version |
//   +-----------+-----------------------+-----------------------+-----------+
//   48                      56                      64
//   +-----------------------+-----------------------+----------------------
//   |  end / si offset      | 0 / ipd len / si len  | slow path, engine, si
//   +-----------------------+-----------------------+----------------------
struct __attribute__((packed)) LumoSavedStateHeader {
  uint32_t magic;
  uint32_t slowPathVersion;
  uint64_t slowPathOffset;
  uint64_t slowPathLength;
  uint32_t engineVersion;
  uint64_t engineOffset;
  uint64_t engineLength;
  uint32_t siTableVersion;
  uint64_t extraOffset;  // end of the engine section, or the si section
  uint64_t extraLength;  // 0, the IP-discovery or the si section's length
};
static_assert(sizeof(LumoSavedStateHeader) == 64);
constexpr uint32_t kLumoSavedStateMagic = 0xfaceface;
constexpr uint32_t kLumoSavedStateMagicIpDiscovery = 0xfbceface;
constexpr uint32_t kLumoSavedStateMagicServiceInsertion = 0xfacefbce;
constexpr uint32_t kLumoSavedStateVersion = 1;
constexpr uint32_t kLumoSlowPathStateTimeoutMs = 2000;

// Pktfil callbacks of the firewall agent's filters.
HXK_ReturnStatus LUMOPktfilPrefetchSavedState(void* filter);
HXK_ReturnStatus LUMOPktfilGetSavedStateLen(void* filter, uint64_t* len);
HXK_ReturnStatus LUMOPktfilSaveState(void* filter, void* buf, const uint64_t* size);
HXK_ReturnStatus LUMOPktfilRestoreState(void* filter, const void* buf, uint64_t size);
// The restore above for a blob of a service-insertion filter: its own magic
// taken, and afterEngine run once the engine's section is in.
using LumoRestoreHook = HXK_ReturnStatus (*)(LumoPktfilFilter* f, const uint8_t* blob, uint64_t size);
HXK_ReturnStatus LumoPktfilRestoreSavedState(LumoPktfilFilter* f, const void* buf, uint64_t size,
                                             LumoRestoreHook afterEngine);
// The same callbacks of the service-insertion agent's filters, whose blob
// also carries the chain table.
HXK_ReturnStatus LUMOSIPrefetchSavedState(void* filter);
HXK_ReturnStatus LUMOSIGetSavedStateLen(void* filter, uint64_t* len);
HXK_ReturnStatus LUMOSISaveState(void* filter, void* buf, const uint64_t* size);
HXK_ReturnStatus LUMOSIRestoreState(void* filter, const void* buf, uint64_t size);
// The slow path's answers to the two requests above.
void LUMOPktfilRetrieveSlowPathReply(void* filter, void* slowPath, const void* data, uint32_t len,
                                     HXK_ReturnStatus status);
void LUMOPktfilRestoreSlowPathReply(void* filter, void* slowPath, HXK_ReturnStatus status);
// Frees what a filter holds of a save that did not finish (filter lock held).
void LumoPktfilDropSavedState(LumoPktfilFilter* filter);

// The live-upgrade client (lumo_pktfil_rtm.cc).
HXK_ReturnStatus LumoRtmStart(bool liveUpgrade);
void LumoRtmStop();
HXK_ReturnStatus LUMO_RTMRegUnreg_EventCB(const void* eventData);
// Set while the live-upgrade module is registered: filters made now expect
// their port's state from it.
extern uint8_t LUMOExpectRestoreRTM;
// A new firewall filter asks the live-upgrade module to replay its port's state.
void LumoRtmRequestRestore(LumoPktfilFilter* filter);

// The engine's drop, frame and state-end reports as flow records
// (lumo_pktfil_flowrec.cc), from start to stop of the layer.
void LUMOPktfilFlowReportsStart();
void LUMOPktfilFlowReportsStop();

// ---- lookups and walks --------------------------------------------------------
using LumoFilterCallback = HXK_ReturnStatus (*)(LumoSolution* solution, LumoPktfilFilter* filter, void* arg);
LumoPktfilFilter* LUMOPktfilFindFilterByName(const char* name);
void LUMOPktfilReleaseFilter(LumoPktfilFilter* filter);
HXK_ReturnStatus LUMOPktfilSetFilterFlagsByName(const char* name, uint32_t flags);
// The filter takes `list` (a LumoFlowExclusionList of `count` entries; null
// for none).
HXK_ReturnStatus LUMOPktfilSetFilterExclusionsByName(const char* name, void* list, uint32_t count);
HXK_ReturnStatus LUMOPktfilGetFilterExclusionsByName(const char* name, void** array, uint32_t* count);
// A copy of the filter's own list (module heap, the caller frees it; null
// with a count of 0 when the filter has none).
HXK_ReturnStatus LUMOPktfilCopyFilterExclusionsByName(const char* name, size_t entrySize, void** copy,
                                                      uint32_t* count);
HXK_ReturnStatus LUMOPktfilUpdateFilterInfo(const char* agent, uint32_t* count);
HXK_ReturnStatus LUMOPktfilConfigFilterByName(const char* agent, const char* name, LumoFilterCallback cb, void* arg);
HXK_ReturnStatus LUMOPktfilConfigFilterByVIF(const char* agent, const char* vif, LumoFilterCallback cb, void* arg);
HXK_ReturnStatus LUMOPktfilConfigFilterByLSP(const char* agent, const char* lsp, LumoFilterCallback cb, void* arg);
// The filters whose persistence tables are asked for: the one of that name,
// else the one of that port id, else every filter when `all` is set.
HXK_ReturnStatus LUMOPktfilGetFilterForPersistence(const char* agent, const char* name, const char* lsp, bool all,
                                                   LumoFilterCallback cb, void* arg);
HXK_ReturnStatus LUMOPktfilGetAllSfwFilters(const char* agent, LumoFilterCallback cb, void* arg);
HXK_ReturnStatus LUMOPktfilGetFiltersByVNIC(const char* agent, const char* uuid, uint32_t vnic, LumoFilterCallback cb,
                                            void* arg);
void LUMOPktfilFilterIteratorForPurgeThread(void* arg);

// The load balancer's filter layer (lumo_lb_filters.cc): installed with the
// filters; a new firewall filter takes the service that waits for its port,
// and the persistence query reads the tables of the filters it names.
void LumoLbFilterLayerStart();
void LumoLbFilterLayerStop();
void LUMOLBOnFilterCreate(LumoPktfilFilter* filter);

// ---- ports of the enhanced datapath (lumo_quillan.cc) ------------------------------
// Sends the port command that marks (1) or unmarks (0) the port for the
// firewall; takePortset 1 when the caller does not hold the portset.
HXK_ReturnStatus LUMOQuillanPortsetDFWFlag(hxk_PortID port, uint8_t value, uint32_t takePortset);
// Marks (set) or unmarks the port of a new or ending firewall filter when its
// portset runs the enhanced datapath; a container's port is marked through
// the port it is associated with.  *quillanEnabled becomes 1 once marked.
HXK_ReturnStatus LUMOQuillanFilterHelper(hxk_PktfilHandle handle, uint8_t* quillanEnabled, bool set);
// The portset event of ports moved to (type 5) or from (6) the enhanced
// datapath; HXK_NOT_SUPPORTED for a payload that is not one port id.
HXK_ReturnStatus LumoQuillanPortsetEventCB(hxk_Portset* ps, const void* data);
HXK_ReturnStatus LUMOQuillanIterFilterFromPortID(hxk_PortID port, hxk_PortID assocPort, uint8_t enabled);
// The filters of the ports associated with this one, marked through it
// (enabled) or forgetting their mark; HXK_NOT_READY when there are none.
HXK_ReturnStatus LUMOQuillanIterFilterAssocPorts(hxk_PortID port, uint8_t enabled);
HXK_ReturnStatus LUMOQuillanFilterIter(LumoSolution* solution, LumoPktfilFilter* filter, void* arg);
HXK_ReturnStatus LumoQuillanSubscribe();
void LumoQuillanUnsubscribe();

// ---- rejects ------------------------------------------------------------------
// Values given for the response, in network order.
struct LumoRejectValues {
  uint32_t seq;
  uint32_t ack;
  uint16_t win;
};
constexpr int kLumoResponseReject = 2;
constexpr int kLumoResponseL7 = 3;
void LUMORejectBuildPseudoHeader(uint8_t* area, const uint8_t* srcIp, bool v6, uint8_t proto, uint32_t len,
                                 int towardSender, int mode);
// The two resets of a layer-7 reject for each packet of the list (then
// released): one back to the sender, one on to the destination.
void LUMOL7ResponsePackets(LumoPktfilFilter* filter, uint32_t dir, const lumo_pkt_result& result, hxk_PktList* list);
HXK_ReturnStatus LUMOCreateResponsePkt(LumoPktfilFilter* filter, hxk_Pkt* pkt, const LumoRejectValues* given,
                                       hxk_Pkt** out, int towardSender, int mode);

// The segment a passed packet's engine decision asks for (the SYN cache's
// ACK toward the vNIC, or its reset on the packet's way).
void LUMOPktfilSendTcp(LumoPktfilFilter* filter, hxk_Pkt* passed, const pf_flow_action_params::pf_syncache_reply& req,
                       hxk_PktList* forward, hxk_PktList* towardVnic);

// ---- the link to the user-space agent -------------------------------------------
HXK_ReturnStatus LumoHxkLinkInit();
void LumoHxkLinkDeInit();
// Reports a filter made; a report the link cannot take now is counted
// lost and not sent again (the agent's query finds the filter).
HXK_ReturnStatus LumoCpReportFilter(LumoPktfilFilter* filter);
uint64_t LumoCpReportsLost();

}  // namespace lumo
