// Port mirroring: the session table the distributed switch stores as a
// property value, its check, the filter rules' decision and the GRE / ERSPAN
// headers of encapsulated copies.
//
// Everything here works on bytes and on a small environment the caller
// supplies (portset name, enhanced datapath, uplink lookups, a log sink), so
// the module wires it to the platform and the tests to a fake.
//
// Session table, little-endian, byte-packed, no gaps:
//   header   20 bytes   magic u32 | version u32 | numSessions u32 | numEntities u32
//                       | numFilterRules u16 | numFilterIPs u16
//   sessions 232 bytes each (SessionRec)
//   entities  52 bytes each (u32 type | 48-byte value)
//   rules     21 bytes each (FilterRuleRec)
//   prefixes  20 bytes each (isIPv6 u8 | length u8 | pad 2 | address 16)
// A session's entities are its destinations, then its sourceIn, then its
// sourceOut entities from startIdx; its rules start at startRuleIdx; a rule's
// source then destination prefixes start at startIPIdx.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hxk/status.h"

struct hxk_Pkt;

namespace ozn::vswitch::mirror {

enum SessionType : uint32_t { kMIXDst = 0, kZVPort = 1, kRMirrorSrc = 2, kRMirrorDst = 3, kERMirrorSrc = 4,
                              kLogicalSPAN = 5, kNumSessionTypes = 6 };
enum EntityType : uint32_t { kEntZVPort = 0, kEntUplink = 1, kEntVlan = 2, kEntIP = 3, kEntPort = 4, kEntMac = 5,
                             kNumEntityTypes = 6 };
enum Role : uint32_t { kDestination = 0, kSourceIn = 1, kSourceOut = 2 };

enum SessionFlag : uint32_t { kFlagDeliverAlways = 0x01, kFlagNoNormalTraffic = 0x02, kFlagKeepVlanTag = 0x04,
                              kFlagEncapVlan = 0x08, kFlagPromisc = 0x10, kFlagNotApplied = 0x20,
                              kFlagUplinkSession = 0x40 };
enum EncapType : uint32_t { kEncapGRE = 0, kEncapERSPAN2 = 1, kEncapERSPAN3 = 2 };

extern const char* const kSessionTypeName[kNumSessionTypes];
extern const char* const kEntityTypeName[kNumEntityTypes];
extern const char* const kRoleName[3];

#pragma pack(push, 1)
struct TableHeader {
  uint32_t magicNum, version, numSessions, numEntities;
  uint16_t numFilterRules, numFilterIPs;
};
struct SessionRec {
  char sid[32];
  char dname[81];
  uint8_t pad0[3];
  uint32_t type, snapLen, flags;
  uint16_t encapVlan, wildIn, wildOut, pad1;
  uint32_t samplingRate, greKey, uplinkFilter;
  uint8_t stack;
  uint32_t encapType;
  uint16_t erspanID;
  uint8_t erspanCOS, erspanGra;
  uint16_t numFilterRules, startRuleIdx;
  uint8_t pad2[55];
  uint32_t numDstEntities, numSrcInEntities, numSrcOutEntities, startIdx;
};
struct EntityRec {
  uint32_t type;
  uint8_t value[48];
};
struct MirrorIP {
  uint8_t isIPv6, pad[3];
  uint8_t addr[16];
};
struct PortRange {
  uint16_t begin, end;
};
struct FilterRuleRec {
  uint16_t startIPIdx, numSrcIPs, numDstIPs, protocol;
  uint8_t bits;  // kHasProtocol | kHasSrcPorts | kHasDstPorts
  PortRange srcPorts, dstPorts;
  uint32_t action;  // 1 mirror what matches, 0 leave it out
};
struct IpPrefixRec {
  uint8_t isIPv6, prefixLength, pad[2];
  uint8_t addr[16];
};
#pragma pack(pop)
static_assert(sizeof(TableHeader) == 20 && sizeof(SessionRec) == 232 && sizeof(EntityRec) == 52 &&
              sizeof(MirrorIP) == 20 && sizeof(FilterRuleRec) == 21 && sizeof(IpPrefixRec) == 20);
static_assert(offsetof(SessionRec, type) == 116 && offsetof(SessionRec, stack) == 148 &&
              offsetof(SessionRec, encapType) == 149 && offsetof(SessionRec, numFilterRules) == 157 &&
              offsetof(SessionRec, numDstEntities) == 216);
enum RuleBits : uint8_t { kHasProtocol = 0x1, kHasSrcPorts = 0x2, kHasDstPorts = 0x4 };

constexpr uint32_t kQuillanMaxSessions = 8;
constexpr uint32_t kMinSnapLen = 60;
constexpr uint32_t kNameLen81 = 81;

// What the check needs of the switch it runs for.
struct CheckEnv {
  virtual ~CheckEnv() = default;
  virtual const char* PortsetName() = 0;
  virtual bool QuillanEnabled() = 0;
  // HXK_OK when the network stack "mirror" exists.
  virtual HXK_ReturnStatus MirrorStackLookup() = 0;
  virtual HXK_ReturnStatus GNSVersion(uint32_t* version) = 0;
  // The 81-byte alias of the active distributed-switch port whose ZVPort ID
  // is `zvPortID` (48 bytes); HXK_NOT_FOUND when no port has it.
  virtual HXK_ReturnStatus ZVPortAlias(const uint8_t* zvPortID, char* alias) = 0;
  // The alias of the uplink port whose device is `device` (32 bytes).
  virtual HXK_ReturnStatus UplinkDeviceAlias(const char* device, char* alias) = 0;
  // The portset's uplink port names (81 bytes each), at most `max`.
  virtual HXK_ReturnStatus UplinkPorts(char (*names)[kNameLen81], uint32_t max, uint32_t* n) = 0;
  virtual void Log(int urgency, const char* line) = 0;
};

// HXK_OK when the whole table is acceptable, else HXK_BAD_PARAM or
// HXK_LIMIT_EXCEEDED after one line naming the first fault.
HXK_ReturnStatus SessionTableSanityCheck(CheckEnv& env, const uint8_t* table, size_t len);
bool CheckEntityValue(CheckEnv& env, const SessionRec& s, const EntityRec& e, Role role, uint32_t version);
// Whether the entity names an uplink port; any failed lookup answers no.
bool EntityIsUplink(CheckEnv& env, const EntityRec& e, uint32_t version);

// ---- filter rules ----
struct FrameKeys {
  bool parsed = false;  // IPv4 or IPv6 addresses were read
  bool isIPv6 = false;
  uint8_t src[16]{}, dst[16]{};
  bool haveProto = false;
  uint8_t proto = 0;
  bool havePorts = false;
  uint16_t srcPort = 0, dstPort = 0;
};
// Addresses, protocol and ports of a frame, through the platform's header
// index; keys.parsed false when the frame is neither IPv4 nor IPv6.
FrameKeys FrameKeysGet(hxk_Pkt* pkt);
// True to mirror the frame. `ips` holds the prefixes the rules index.
bool FilterDecide(const FrameKeys& k, const FilterRuleRec* rules, uint32_t numRules, const IpPrefixRec* ips,
                  uint32_t numIPs);

// ---- encapsulation ----
struct EncapParams {
  uint32_t encapType = kEncapGRE;
  uint32_t greKey = 0;
  uint16_t erspanID = 0;
  uint8_t erspanCOS = 0, erspanGra = 0;
};
struct EncapFrame {
  uint32_t direction = 0;  // 0 entered the switch from the source, 1 left to it
  uint32_t vni = 0;
  uint16_t vlanID = 0;
  uint32_t frameLen = 0;
  bool truncated = false;
  uint32_t seq = 0;
  uint32_t timestamp = 0;  // ERSPAN III, already in the session's unit
};
constexpr uint32_t kMirrorPktBufLen = 1654;
uint32_t EncapHeaderLen(uint32_t encapType);
uint32_t DefaultGREKey(uint32_t direction, uint32_t vni);
// Writes the GRE (and ERSPAN) header into `out`, EncapHeaderLen bytes.
void EncapHeaderBuild(uint8_t* out, const EncapParams& p, const EncapFrame& f);
// Nanoseconds of the monotonic counter in the ERSPAN III unit (gra 0:
// 100 us, 1: 100 ns), low 32 bits.
uint32_t ErspanTimestamp(uint64_t counter, uint64_t frequency, uint8_t gra);

}  // namespace ozn::vswitch::mirror

// ---- the mirror agent's sockets and sends ----
// Raw GRE sockets (the stack adds the IP header) per network stack: index 0
// "defaultTcpipStack", 1 "mirror". Used by one sender at a time.
struct hxk_SocketRec;
struct hxk_TcpipInstanceRec;
namespace ozn::vswitch::mirror {
struct AgentStacks {
  hxk_TcpipInstanceRec* inst[2] = {};
  hxk_SocketRec* v4[2] = {};
  hxk_SocketRec* v6[2] = {};
  void (*log)(int urgency, const char* line) = nullptr;
};
constexpr uint32_t kIPv4SendSize = 65515, kIPv6SendSize = 65535;
HXK_ReturnStatus AgentSocketInit(AgentStacks& a, bool useMirrorStack, bool haveIPv4, bool haveIPv6);
void AgentSocketClose(AgentStacks& a, int index);
// Builds the packet of one copy (in `buf` of kMirrorPktBufLen bytes when it
// fits, else on the heap) and sends it to each destination; the number of
// destinations it reached.
uint32_t AgentSendFrame(AgentStacks& a, bool mirrorStack, const EncapParams& p, const EncapFrame& f,
                        const uint8_t* frame, const MirrorIP* dsts, uint32_t numDst, uint8_t* buf);
}  // namespace ozn::vswitch::mirror

// ---- the mirror agent's queue and world ----
// Producers (the datapath of every source port) only link a request under
// the lock; the one world takes the whole queue at once and sends outside
// it, so the datapath never waits for a send.
struct hxk_PktList;
namespace ozn::vswitch::mirror {
enum AgentFlag : uint32_t { kAgentMirrorStack = 0x1, kAgentHaveIPv4 = 0x2, kAgentHaveIPv6 = 0x4 };
struct AgentRequest {
  AgentRequest* next;
  AgentRequest* prev;
  uint32_t numDst;
  uint32_t direction;
  EncapParams p;
  uint32_t seq;             // GRE sequence number of the first frame
  uint8_t* truncatedBitMap; // bit i: frame i was cut to the snap length; may be null
  uint32_t flags;
  // The frames' bytes, each after its length, VNI and VLAN ID: one block
  // the agent frees, not a packet per frame freed on another thread than
  // the one that made it (the allocator's lock then costs the datapath
  // more than the copies).
  uint32_t numFrames;
  uint32_t used;
  uint32_t cap;
  uint8_t* frames;
  MirrorIP dst[1];          // numDst records
};
constexpr uint32_t kAgentMaxRequests = 2048;
// A request for `numDst` destinations without frames, room for
// `frameBytes` bytes of them reserved; null when memory runs out. Freed by
// AgentFreeRequest.
AgentRequest* AgentRequestAlloc(uint32_t numDst, uint32_t frameBytes = 0);
// Adds a copy of `pkt` (its first `len` bytes, VNI, VLAN ID); the packet
// stays the caller's.
HXK_ReturnStatus AgentRequestAddFrame(AgentRequest* r, hxk_Pkt* pkt, uint32_t len = UINT32_MAX);
void AgentFreeRequest(AgentRequest* r);
// The world "MirrorAgent" of module `module`; lines go to `log`.
HXK_ReturnStatus AgentWorldInit(uint32_t module, void (*log)(int urgency, const char* line));
void AgentWorldDestroy();
// HXK_OK: the request is the agent's. Else it stays the caller's:
// HXK_NOT_INITIALIZED without a world, HXK_LIMIT_EXCEEDED when full.
HXK_ReturnStatus AgentWorldAppendRequest(AgentRequest* r);
// Sends one request's frames now, on the calling thread (what the world
// does with each request).
void AgentServeRequest(AgentRequest* r);
// The agent's sockets, for the session update that opens them first.
AgentStacks& AgentSockets();
}  // namespace ozn::vswitch::mirror

// ---- selection and copying of one batch for one session ----
namespace ozn::vswitch::mirror {
// The mirror mark: byte 0 of the frame's 8-byte Geneve-option attribute;
// bytes 1-6 carry a destination MAC on copies for logical mirroring.
constexpr uint8_t kMirrorMark = 0x82;
inline uint64_t MirrorMarkValue(const uint8_t* mac) {  // mac may be null
  uint8_t b[8] = {kMirrorMark};
  if (mac) std::memcpy(b + 1, mac, 6);
  uint64_t v;
  std::memcpy(&v, b, 8);
  return v;
}
inline bool IsMirrorMarkValue(uint64_t v) {
  uint8_t b[8];
  std::memcpy(b, &v, 8);
  return b[0] == kMirrorMark;
}

struct CopySession {
  const char* dname = "";
  uint32_t type = 0;
  uint32_t samplingRate = 1;
  uint32_t snapLen = 0;
  bool hasRules = false;
};
struct CopyHooks {
  bool (*isMirrored)(hxk_Pkt*) = nullptr;
  HXK_ReturnStatus (*mark)(hxk_Pkt*) = nullptr;
  // True to copy the frame; consulted only for sessions with rules.
  bool (*filter)(void* ctx, hxk_Pkt*) = nullptr;
  // True when the frame may be a candidate at all (before sampling); may be null.
  bool (*pre)(void* ctx, hxk_Pkt*) = nullptr;
  void* filterCtx = nullptr;
  void (*log)(const char* line) = nullptr;  // throttled by the caller
  // When set, takes the first `len` bytes of a selected frame in place of
  // a marked packet copy (the agent's request keeps only the bytes); a
  // failure counts as a copy that could not be made.
  HXK_ReturnStatus (*take)(void* ctx, hxk_Pkt* frame, uint32_t len) = nullptr;
  void* takeCtx = nullptr;
  // The whole batch in order, when the caller walked it already, with bit i
  // of `mirrored` set for a frame i that is a copy: read instead of walking
  // the list and asking each frame (at most 64 frames).
  hxk_Pkt* const* frames = nullptr;
  uint32_t nFrames = 0;
  uint64_t mirrored = 0;
};
// Bytes of a truncation bitmap for a batch of `n` frames: bit i (least
// significant first) of byte i / 8 is the i-th copy's.
inline uint32_t TruncBitmapLen(uint32_t n) { return n / 8 + 1; }
// Appends to `copies` a marked copy of every frame of `batch` the session
// selects: not itself a copy, its turn by the sampling counter (which every
// frame not a copy advances), passed by the filter; cut to snapLen, the
// cut copies' bits set in `bitmap` (may be null). `batch` is left as it
// was. `*failed` counts frames that could not be copied. Returns the status
// of the last copy or mark attempt (HXK_OK when none was made).
HXK_ReturnStatus CopyBatch(const CopySession& s, hxk_PktList* batch, uint64_t* counter, const CopyHooks& h,
                           hxk_PktList* copies, uint8_t* bitmap, uint64_t* failed);
}  // namespace ozn::vswitch::mirror

// ---- the uplink filter of a session ----
namespace ozn::vswitch::mirror {
enum TunnelKind { kNotTunnel = 0, kTunnelSTT, kTunnelVXLAN, kTunnelGeneve };
// Judged on an untagged IPv4 frame as the parser indexed it; anything it
// cannot read is not tunnel traffic.
TunnelKind TunnelKindGet(hxk_Pkt* pkt);
// True when the frame goes on to the copy steps: 0 all, 1 no tunnel, 2 STT,
// 3 VXLAN, 4 Geneve, 5 any tunnel; above 5 all, after "Wrong uplink filter
// type" to `log`.
bool UplinkFilterPass(hxk_Pkt* pkt, uint32_t uplinkFilter, void (*log)(int urgency, const char* line));
}  // namespace ozn::vswitch::mirror
