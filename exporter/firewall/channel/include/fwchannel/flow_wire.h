// What the firewall module's filter, flow and rule-statistics commands carry,
// and the checks of what comes back. Host byte order throughout.
#pragma once

#include <cstdint>
#include <string>

#include "fwchannel/rule_counters.h"
#include "lumofw/fw_records.h"

namespace ozn::exporter {

inline constexpr uint32_t kFilterRecordSize = 866;
inline constexpr uint32_t kFlowRecordSize = FW_FLOW_RECORD_SIZE;
inline constexpr uint32_t kKifStatsSize = 1898;
inline constexpr uint32_t kFlowReplyHeadSize = 32;
inline constexpr const char* kFilterAgent = "talvor-sfw";

// One filter as the list command gives it (866 bytes); the fields read here:
//
//   0            200     204           304          432    436     770    818    866
//   +------------+-------+-------------+------------+------+-------+------+------+
//   | name (100) | ...   | agent (100) | VM uuid    | vNIC | ...   | VIF  | port |
//   |            |       |             | (128)      | u32  |       | (48) | (48) |
//   +------------+-------+-------------+------------+------+-------+------+------+
struct __attribute__((packed)) LumoFilterRecord {
  char name[100];
  uint8_t unread100[100];
  uint32_t switchPort;
  char agent[100];
  char vmUuid[128];
  uint32_t vnicIndex;
  uint8_t unread436[334];
  char vifId[48];
  char lspId[48];
};
static_assert(sizeof(LumoFilterRecord) == kFilterRecordSize);

// A text field of a record, cut at its first NUL, its room or `max`.
std::string RecordText(const char* field, size_t room, size_t max);
inline std::string FilterName(const LumoFilterRecord& r, size_t max = 127) { return RecordText(r.name, sizeof r.name, max); }
inline std::string FilterVifId(const LumoFilterRecord& r, size_t max = 47) { return RecordText(r.vifId, sizeof r.vifId, max); }

// The module's filter identification (100 bytes) for this filter: name (at
// most 63 characters), agent (at most 31, or none), type 7 in byte 99.
marrow_port_ FilterPort(const LumoFilterRecord& r, bool withAgent);

// Filter count (20) and list (21), 116 bytes:
//   0 agent (100) | 100 u32 count | 104 u32 buffer size | 108 u64 buffer
struct __attribute__((packed)) LumoFilterListRequest {
  char agent[100];
  uint32_t count;
  uint32_t length;
  uint64_t addr;
};
static_assert(sizeof(LumoFilterListRequest) == 116);

// One source of flow records in a flow request (16 bytes).
//   0 u32 records | 4 u32 (not read) | 8 u32 attribute bytes | 12 u32 total bytes
struct __attribute__((packed)) LumoFlowBlock {
  uint32_t records;
  uint32_t second;
  uint32_t attrBytes;
  uint32_t totalBytes;
};
static_assert(sizeof(LumoFlowBlock) == 16);

// Flow data (22), 264 bytes:
//   0 agent (100) | 100 filter identification (100) | 200 u8 operation
//   (1 count, 2 retrieve) | 201 0 | 202 0 | 203 u8 1 | 204 u32 buffer size |
//   208 u64 buffer | 216 active | 232 inactive | 248 dropped
struct __attribute__((packed)) LumoFlowRequest {
  char agent[100];
  marrow_port_ filter;
  uint8_t operation;
  uint8_t zero201;
  uint8_t zero202;
  uint8_t withAttributes;
  uint32_t length;
  uint64_t addr;
  LumoFlowBlock active;
  LumoFlowBlock inactive;
  LumoFlowBlock dropped;
};
static_assert(sizeof(LumoFlowRequest) == 264);

inline constexpr uint8_t kFlowCount = 1, kFlowRetrieve = 2;

// What to ask for after a count: the three blocks as wanted, their sum and
// how many counted records are given up this time.
struct FlowPlan {
  LumoFlowBlock active{}, inactive{}, dropped{};
  uint32_t records = 0;
  uint32_t attrBytes = 0;
  uint64_t totalBytes = 0;
  uint32_t givenUp = 0;
  bool activeGivenUp = false;
};
// Over `max`, the active flows are given up first, then inactive and dropped
// are cut to `max` together, inactive first.
FlowPlan PlanFlowRetrieval(const LumoFlowRequest& counted, uint32_t max);

// The whole records at the start of a reply's record area: each starts with
// its u16 length (260 or more, attributes included). Stops at `max`, at a
// record shorter than 260 or at one running past `length`.
struct FlowSpan {
  uint32_t records = 0;
  uint32_t bytes = 0;
  bool truncated = false;
};
FlowSpan WalkFlowRecords(const uint8_t* at, uint32_t length, uint32_t max);

// Rule-statistics commands inside a message on command 15; each starts with
// the 12-byte command header (body length, code, status).
inline constexpr uint16_t kRuleSetCount = 1, kRuleSetByIndex = 2, kRuleCount = 8, kRuleCounters = 11;
inline constexpr uint32_t kRulesPerRead = 1000;
inline constexpr uint32_t kRuleSlotSize = 956;  // room per rule the read is given
inline constexpr uint32_t kRuleCounterBlock = 64;
inline constexpr uint32_t kRuleSetIdSize = 64;

// Command 2 body: 12 u32 1 | 16 u32 index | 20 u32 returned | 24 descriptor (64)
struct __attribute__((packed)) LumoRuleSetByIndex {
  lumo_cmd_hdr_ head;
  uint32_t wanted;
  uint32_t index;
  uint32_t returned;
  char descriptor[kRuleSetIdSize];
};
static_assert(sizeof(LumoRuleSetByIndex) == 88);

// Command 8: 12 descriptor (64) | 76 u8 kind (low 3 bits) | 80 u32 count
struct __attribute__((packed)) LumoRuleCount {
  lumo_cmd_hdr_ head;
  char descriptor[kRuleSetIdSize];
  uint8_t kind;
  uint8_t pad[3];
  uint32_t count;
};
static_assert(sizeof(LumoRuleCount) == 84);

// Command 11: 12 descriptor (64) | 76 u32 wanted | 80 u32 first | 84 u16
// flags (bit 0 by position) | 86 u8 kind | 87 0 | 88 i32 returned | 92 rule
// ids (u32 x wanted) | then a 64-byte counter block per returned rule:
//   0 u64 | 8 u64 | 16 hits | 24 sessions | 32 packets (2 x u64) | 48 bytes (2 x u64)
struct __attribute__((packed)) LumoRuleCountersHead {
  lumo_cmd_hdr_ head;
  char descriptor[kRuleSetIdSize];
  uint32_t wanted;
  uint32_t first;
  uint16_t flags;
  uint8_t kind;
  uint8_t pad;
  int32_t returned;
};
static_assert(sizeof(LumoRuleCountersHead) == 92);

struct __attribute__((packed)) LumoRuleCounterBlock {
  uint64_t value0;
  uint64_t value1;
  uint64_t hits;
  uint64_t sessions;
  uint64_t packets[2];
  uint64_t bytes[2];
};
static_assert(sizeof(LumoRuleCounterBlock) == kRuleCounterBlock);

inline uint32_t RuleCountersCommandSize(uint32_t n) { return n * kRuleSlotSize + 108; }

// Adds the counters of a command-11 answer (`length` bytes from its command
// header) into `into`; `asked` is the run it asked for. Returns the rules
// read: the returned count, cut to what was asked and to what `length`
// holds. `each` (may be null) sees every rule read.
uint32_t AddRuleCounters(const uint8_t* command, uint32_t length, uint32_t asked, DFWRuleStatsMap* into,
                         void (*each)(uint32_t id, const DFWRuleCounters& c) = nullptr);

}  // namespace ozn::exporter
