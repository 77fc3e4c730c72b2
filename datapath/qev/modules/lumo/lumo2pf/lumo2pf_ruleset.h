// Rule sets of a filter as the commands name them: an id of at most 63
// characters (empty: the root rule set, where a filter's evaluation starts),
// an anchor with five rule lists in the engine.
//
// Bodies:
//   3     0 not read (64) | 64 rule set id [64] | 128 u64 generation
//         | 136 u32 records | 140 u32 transaction flags (bit 0 begin, bit 1
//         commit) | 144 six tickets: filter, pool, nat, rdr, env, idp
//         | 168 u32 cleared | 176 rule records of 952 bytes
//   6, 7  rule set id [64] | ...
//   36    4 bytes, not read
//
// Rule record (952 bytes):
//   0 u32 id | 4 i32 position | 12 source address (144) | 156 destination
//   | 300 source port match (38) | 338 destination port match | 376 three
//   container references (42 each) | 502 IDS profile id (16) | 518 action
//   area (330) | 848 flags (4) | 852 u16 protocol or ethertype | 854
//   protocol match (56) | 910 tag [32] | 942 u8 category | 943 u8 bucket
//   | 944 u32 attribute flags | 948 u32 slow-path mode
#pragma once

#include <cstdint>

#include "lumo2pf/lumo2pf.h"
#include "lumo2pf/lumo2pf_addr.h"
#include "lumo2pf/lumo2pf_query.h"
#include "lumo2pf/lumo2pf_trans.h"
#include "lumo_pf/pf_ioctl.h"

namespace lumo {

enum : uint32_t { kLumoTxnBegin = 1u << 0, kLumoTxnCommit = 1u << 1 };
enum LumoBodyTicket : uint32_t { kBodyFilter, kBodyPool, kBodyNat, kBodyRdr, kBodyEnv, kBodyIdp, kBodyTickets };

struct __attribute__((packed)) LumoCreateRuleSetBody {
  uint8_t unread[64];
  char id[kLumoRuleSetIdLen];
  uint64_t gen;
  uint32_t count;
  uint32_t txnFlags;
  uint32_t tickets[kBodyTickets];
  uint32_t cleared;
  uint32_t pad;
};
static_assert(sizeof(LumoCreateRuleSetBody) == 176);

// Header: bits 0-1 side, bit 2 negated, bits 3-10 type.  Single: a; range:
// a to b[0]; set: count in the low 4 bits of a, members in b, range mask.
struct __attribute__((packed)) LumoPortMatch {
  uint16_t header;
  uint16_t a;
  uint16_t b[15];
  uint16_t mask;
  uint16_t pad;
};
static_assert(sizeof(LumoPortMatch) == 38);

// 0 target text [64] or translation address | 144 u16 port, 146 u16 high
// port | 148.. balancer fields | 282 u8 target flags | 284 u16 pool
// parameter | 288 u16 dynamic word | 290 u8 code | 291 u16 flags | 293
// policy id text [37]
struct __attribute__((packed)) LumoRuleAction {
  union __attribute__((packed)) {
    uint8_t raw[288];
    char target[64];
    struct __attribute__((packed)) {
      LumoAddress address;
      uint16_t port;
      uint16_t highPort;
      uint8_t lb[134];
      uint8_t targetFlags;
      uint8_t pad283;
      uint16_t poolParam;
      uint8_t pad286[2];
    } nat;
  } u;
  uint16_t dynamic;
  uint8_t code;
  uint16_t flags;
  char policy[37];
};
static_assert(sizeof(LumoRuleAction) == 330);

// 0 u16 modifiers (bit 0 stateless, 5-10 DSCP, 11 strict, 12 sloppy) | 4
// u16 element header (type in bits 3-10: 4 TCP flags, 6 ICMP) | 6 TCP
// flags or ICMP presence bits | 10 ICMP type | 11 ICMP code
struct __attribute__((packed)) LumoProtoSpec {
  uint16_t modifiers;
  uint16_t zero;
  uint16_t header;
  uint8_t payload[6];
  uint8_t options[44];
};
static_assert(sizeof(LumoProtoSpec) == 56);

constexpr uint32_t kLumoProfileRefLen = 42;

struct __attribute__((packed)) LumoRuleRecord {
  uint32_t id;
  int32_t position;
  uint32_t reserved;
  LumoAddress src;
  LumoAddress dst;
  LumoPortMatch srcPort;
  LumoPortMatch dstPort;
  uint8_t profile[3][kLumoProfileRefLen];
  uint64_t idsProfile[2];
  LumoRuleAction action;
  uint8_t flags[4];
  uint16_t protocol;
  LumoProtoSpec proto;
  char tag[32];
  uint8_t category;
  uint8_t bucket;
  uint32_t attrFlags;
  uint32_t slowPath;
};
static_assert(sizeof(LumoRuleRecord) == 952);

// The bits and codes of a rule record, both ways.
namespace record {

// Record flag bits.
constexpr uint8_t kHasSrc = 1u << 0, kHasDst = 1u << 1, kHasProto = 1u << 2, kLayer3 = 1u << 4, kIPv4 = 1u << 7;
constexpr uint8_t kIPv6 = 1u << 0;  // second byte
constexpr uint32_t kDirShift = 5, kDirMask = 3;
constexpr uint8_t kAfFix = 1u << 4;  // fourth byte
// The engine rule's flags byte holds the family fix beside PF_REPORT_QUIET.
constexpr uint8_t kRuleAfFix = 1u << 1;
// Action flag bits.
constexpr uint16_t kActLog = 1u << 0, kActDynamic = 1u << 2, kActNoFlow = 1u << 3, kActRtt = 1u << 4;
// Protocol match modifiers.
constexpr uint16_t kStateless = 1u << 0, kStrict = 1u << 11, kSloppy = 1u << 12;
constexpr uint32_t kRuleStateless = 0x80000, kRuleRtt = 0x100000;
// Attribute flag bits.
constexpr uint32_t kAttrAny = 1u << 1, kAttrExtSrc = 1u << 2, kAttrProfile = 1u << 3, kAttrTime = 1u << 4,
                   kAttrIds = 1u << 5;

enum RecordAction : uint8_t {
  kAccept = 1,
  kDrop,
  kReject,
  kJumpTo,
  kPunt,
  kDivert,
  kSnat,
  kDnat,
  kMacRewrite,
  kCopy,
  kEncrypt,
  kClear,
  kPbr,
  kLb,
  kIdpDetect,
  kIdpProtect,
  kGotoFilter,
  kActionCodes
};
constexpr uint8_t kNoAction = 0xff;
inline constexpr uint8_t kEngineAction[kActionCodes] = {
    kNoAction, PF_PASS, PF_DROP,    PF_REJECT, PF_PASS, PF_PUNT, PF_REDIRECT,   PF_NAT,         PF_RDR,
    kNoAction, PF_COPY, PF_ENCRYPT, PF_CLEAR,  PF_PBR,  PF_LB,   PF_IDP_DETECT, PF_IDP_PROTECT, PF_GOTO_FILTER};

enum PortMatchKind : uint8_t { kPortNone = 0, kPortSingle = 1, kPortRange = 2, kPortSet = 3 };
enum ProtoMatchKind : uint8_t { kMatchNone = 0, kMatchTcpFlags = 4, kMatchIcmp = 6 };

constexpr uint16_t kSnatLowPort = 8526, kSnatHighPort = 65535;

inline uint8_t MatchKind(uint16_t header) { return uint8_t(header >> 3); }

}  // namespace record

// One record into the open transaction of `ruleset`; the command status on
// failure.  `pr` is the command's request, reused for every record.
uint32_t LUMOConvertMsgToRule(pfi_kif* kif, const char* ruleset, const LumoTransaction* t, uint32_t index,
                              const LumoRuleRecord* rec, pfioc_rule* pr, uint32_t* status);

struct __attribute__((packed)) LumoRuleSetIdBody {
  char id[kLumoRuleSetIdLen];
};

uint32_t LUMOConversionCreateRuleSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionClearRuleSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionDestroyRuleSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionClearRootRuleSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);

}  // namespace lumo
