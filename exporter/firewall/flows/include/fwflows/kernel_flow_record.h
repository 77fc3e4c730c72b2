// The firewall module's flow record as the flow ioctl hands it over: 260
// bytes, then the record's layer-7 attribute values. Integers in the
// machine's (little-endian) order, addresses and ports in network order.
//
//   0    2   3        11          75     79      83    87  88  89  90  91
//   +----+---+--------+-----------+------+-------+-----+---+---+---+---+-----
//   |len |n  | id     | filter[64]| vnic | start | end |typ| - | p |af | ...
//   +----+---+--------+-----------+------+-------+-----+---+---+---+---+-----
//   91 ethertype, MACs (14) | 105 u64 packets in, out | 121 u64 bytes in, out
//   | 137 rule-id bits | 138 u32 rule id (+ two more) | 150 direction
//   | 151 action (2) | 153 flags | 154 family part (106)
//
//   IPv4 part:  154 src | 158 dst | 162 translated | 166 ALG (12)
//               | 178 - | 182 sport | 184 dport | 186 translated port
//               | 188 TCP: window, peer states | 194 termination index
//               | 196 latency | 200 retransmitted in | 204 out | 208 -
//   IPv6 part:  154 src | 170 dst | 186 translated | 202 - | 218 ALG (12)
//               | 230 - | 234 sport | 236 dport | 238 translated port
//               | 240 TCP: window, peer states | 246 termination index
//               | 248 latency | 252 retransmitted in | 256 out
//   ALG block:  0 u64 control flow id | 8 ALG type | 9 ALG flow type | 10 port
//
// `len` counts the record and its attributes: the next record starts that
// far on. The attributes (`n` of them) are _FWAttrValue records whose second
// u32 is their length.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lumofw/fw_records.h"

namespace fwflows {

struct __attribute__((packed)) KernelFlowAlg {
  uint64_t controlId;
  uint8_t type;
  uint8_t flowType;
  uint16_t port;
};
static_assert(sizeof(KernelFlowAlg) == 12);

// What follows the ALG block in both families.
struct __attribute__((packed)) KernelFlowPorts {
  uint8_t pad[4];
  uint16_t srcPort;
  uint16_t dstPort;
  uint16_t xlatePort;
  uint16_t window;
  uint16_t peerStates[2];
  uint16_t termination;
  uint32_t latency;
  uint32_t retransmitted[2];  // in, out
};
static_assert(sizeof(KernelFlowPorts) == 30);

struct __attribute__((packed)) KernelFlowV4 {
  uint8_t src[4];
  uint8_t dst[4];
  uint8_t xlate[4];
  KernelFlowAlg alg;
  KernelFlowPorts p;
  uint8_t tail[52];
};

struct __attribute__((packed)) KernelFlowV6 {
  uint8_t src[16];
  uint8_t dst[16];
  uint8_t xlate[16];
  uint8_t gap[16];
  KernelFlowAlg alg;
  KernelFlowPorts p;
};
static_assert(sizeof(KernelFlowV4) == 106 && sizeof(KernelFlowV6) == 106);

struct __attribute__((packed)) KernelFlowRecord {
  uint16_t length;
  uint8_t attrCount;
  uint64_t flowId;
  char filter[64];
  uint32_t vnicIndex;
  uint32_t startTime;
  uint32_t endTime;
  uint8_t recType;
  uint8_t pad88;
  uint8_t protocol;
  uint8_t family;
  uint8_t l2[14];
  uint64_t inPackets;
  uint64_t outPackets;
  uint64_t inBytes;
  uint64_t outBytes;
  uint8_t ruleBits;
  uint32_t ruleId;
  uint32_t moreRuleIds[2];
  uint8_t direction;
  uint8_t action[2];
  uint8_t flags;
  union __attribute__((packed)) {
    KernelFlowV4 v4;
    KernelFlowV6 v6;
  } u;
};
static_assert(sizeof(KernelFlowRecord) == FW_FLOW_RECORD_SIZE);
static_assert(offsetof(KernelFlowRecord, vnicIndex) == 75 && offsetof(KernelFlowRecord, recType) == 87 &&
              offsetof(KernelFlowRecord, protocol) == 89 && offsetof(KernelFlowRecord, inPackets) == 105 &&
              offsetof(KernelFlowRecord, ruleId) == 138 && offsetof(KernelFlowRecord, direction) == 150 &&
              offsetof(KernelFlowRecord, flags) == 153 && offsetof(KernelFlowRecord, u) == 154);
static_assert(offsetof(KernelFlowRecord, u.v4.alg) == 166 && offsetof(KernelFlowRecord, u.v4.p.srcPort) == 182 &&
              offsetof(KernelFlowRecord, u.v4.p.termination) == 194 &&
              offsetof(KernelFlowRecord, u.v4.p.retransmitted) == 200);
static_assert(offsetof(KernelFlowRecord, u.v6.dst) == 170 && offsetof(KernelFlowRecord, u.v6.alg) == 218 &&
              offsetof(KernelFlowRecord, u.v6.p.srcPort) == 234 && offsetof(KernelFlowRecord, u.v6.p.termination) == 246 &&
              offsetof(KernelFlowRecord, u.v6.p.latency) == 248 &&
              offsetof(KernelFlowRecord, u.v6.p.retransmitted) == 252);

enum : uint8_t {
  kRecordActive = 1,
  kRecordInactive = 2,
  kRecordDrop = 3,
};

enum : uint8_t {
  kFamilyIPv4 = 2,
  kFamilyIPv6 = 28,
  kFamilyIPv6Alt = 10,  // also IPv6 for the fill and the classification
};

enum : uint8_t {
  kIpTcp = 6,
  kIpUdp = 17,
  kIpGre = 47,
  kIpEsp = 50,
  kIpSctp = 132,
};

// Flags byte, by effect.
enum : uint8_t {
  kFlagDropOrBlocked = 0x01,  // closed: counts as a drop; active: blocked by the validator
  kFlagTcpSloppy = 0x02,
  kFlagHandshakeSeen = 0x04,  // with kFlagL7Rule, no incomplete-handshake anomaly
  kFlagZeroWindow = 0x08,
  kFlagDefaultRule = 0x10,
  kFlagL7Rule = 0x20,
  kFlagIcmpUnreachable = 0x40,
};

// Direction byte: where the vNIC stands.
enum : uint8_t {
  kVnicIsDestination = 1,
  kVnicIsSource = 2,
};

constexpr size_t kKernelFlowRecordSize = sizeof(KernelFlowRecord);

inline bool IsIPv6Family(uint8_t family) { return family == kFamilyIPv6 || family == kFamilyIPv6Alt; }

}  // namespace fwflows
