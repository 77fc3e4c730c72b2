// What goes on the wire to a collector, and the firewall module's flow
// record the data records are made from. Wire integers are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ozn::exporter::fw {

inline constexpr uint16_t kIpfixVersion = 10;
inline constexpr uint32_t kIpfixMessageMax = 1452;  // fits one datagram on a 1500-byte path with tunnel headroom
inline constexpr uint16_t kIpfixTemplateSetId = 2;
inline constexpr uint16_t kIpfixTemplateIdV4 = 288;
inline constexpr uint16_t kIpfixTemplateIdV6 = 289;
inline constexpr uint32_t kIpfixEnterprise = 32473;
inline constexpr uint16_t kIpfixEnterpriseBit = 0x8000;
inline constexpr uint16_t kIpfixPaddingElement = 210;  // paddingOctets

// Message header (16 bytes):
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-------------------------------+-------------------------------+
//  |        version (10)           |      length (whole message)   |
//  +-------------------------------+-------------------------------+
//  |                 export time (seconds since the epoch)         |
//  +---------------------------------------------------------------+
//  |     sequence number (data records sent before this message)   |
//  +---------------------------------------------------------------+
//  |                    observation domain id                      |
//  +---------------------------------------------------------------+
//
// While a message is built the header is in host order and the sequence
// field counts the records added; sending fills it in.
struct __attribute__((packed)) IpfixMessageHeader {
  uint16_t version;
  uint16_t length;
  uint32_t exportTime;
  uint32_t sequence;
  uint32_t domain;
};
static_assert(sizeof(IpfixMessageHeader) == 16);

// Set header (4 bytes), before a template set or a data set:
//
//  +-------------------------------+-------------------------------+
//  |  set id (2, or a template id) |   set length (header included)|
//  +-------------------------------+-------------------------------+
struct __attribute__((packed)) IpfixSetHeader {
  uint16_t id;
  uint16_t length;
};
static_assert(sizeof(IpfixSetHeader) == 4);

// Template record header (4 bytes), followed by its field specifiers:
//
//  +-------------------------------+-------------------------------+
//  |          template id          |          field count          |
//  +-------------------------------+-------------------------------+
struct __attribute__((packed)) IpfixTemplateHeader {
  uint16_t id;
  uint16_t fieldCount;
};
static_assert(sizeof(IpfixTemplateHeader) == 4);

// Field specifier: 4 bytes, 8 with the enterprise bit (E) set:
//
//  +-+-----------------------------+-------------------------------+
//  |E|  information element id    |          field length         |
//  +-+-----------------------------+-------------------------------+
//  |              enterprise number (only when E is set)           |
//  +---------------------------------------------------------------+
struct __attribute__((packed)) IpfixFieldSpecifier {
  uint16_t element;
  uint16_t length;
};
struct __attribute__((packed)) IpfixEnterpriseFieldSpecifier {
  IpfixFieldSpecifier field;
  uint32_t enterprise;
};
static_assert(sizeof(IpfixFieldSpecifier) == 4 && sizeof(IpfixEnterpriseFieldSpecifier) == 8);

// The firewall module's flow record (260 bytes, host order unless said).
// Only the fields read here are named:
//
//    0      2     3          11                      79      83     87   88  89  90
//   +------+-----+----------+-----------------------+-------+------+----+---+---+---+
//   | len  |  -  | flow id  |           -           | start | end  |stat| - | p |af |
//   +------+-----+----------+-----------------------+-------+------+----+---+---+---+
//   91 - | 105 packets dir 0, 1 (u64) | 121 bytes dir 0, 1 (u64) | 137 - |
//   138 rule id (u32) | 142 - | 150 role | 151 - | 153 flags (bit 2:
//   established) | 154 addresses (network order):
//     IPv4  154 src | 158 dst | 162 - | 166 protocol area
//     IPv6  154 src | 170 dst | 186 - | 218 protocol area
//
// Protocol area: ICMP +0 type, +1 code; TCP and UDP +0 ALG control flow id
// (u64) | +8 ALG type | +9 ALG flow type | +16 sport | +18 dport (network
// order); TCP also +24, +26 the peers' states (u16) | +30 latency (u32) |
// +34, +38 retransmissions of direction 0 and 1 (u32).
struct __attribute__((packed)) FlowProtocolArea {
  union __attribute__((packed)) {
    struct __attribute__((packed)) {
      uint8_t type;
      uint8_t code;
    } icmp;
    uint64_t algControlFlowId;
  };
  uint8_t algType;
  uint8_t algFlowType;
  uint8_t pad10[6];
  uint16_t srcPort;
  uint16_t dstPort;
  uint8_t pad20[4];
  uint16_t peerState[2];
  uint8_t pad28[2];
  uint32_t latency;
  uint32_t retransmissions[2];
};
static_assert(sizeof(FlowProtocolArea) == 42);

struct __attribute__((packed)) KernelFlowRecord {
  uint16_t length;  // with trailing attributes; 0 means the bare record
  uint8_t pad2;
  uint64_t flowId;
  uint8_t pad11[68];
  uint32_t flowStart;
  uint32_t flowEnd;
  uint8_t state;
  uint8_t pad88;
  uint8_t protocol;
  uint8_t family;
  uint8_t pad91[14];
  uint64_t packets[2];
  uint64_t bytes[2];
  uint8_t pad137;
  uint32_t ruleId;
  uint8_t pad142[8];
  uint8_t role;
  uint8_t pad151[2];
  uint8_t flags;
  union __attribute__((packed)) {
    struct __attribute__((packed)) {
      uint8_t src[4];
      uint8_t dst[4];
      uint8_t pad8[4];
      FlowProtocolArea area;
      uint8_t rest[52];
    } v4;
    struct __attribute__((packed)) {
      uint8_t src[16];
      uint8_t dst[16];
      uint8_t pad32[32];
      FlowProtocolArea area;
    } v6;
  } u;
};
static_assert(sizeof(KernelFlowRecord) == 260);
static_assert(offsetof(KernelFlowRecord, flowId) == 3 && offsetof(KernelFlowRecord, flowStart) == 79 &&
              offsetof(KernelFlowRecord, state) == 87 && offsetof(KernelFlowRecord, protocol) == 89 &&
              offsetof(KernelFlowRecord, family) == 90 && offsetof(KernelFlowRecord, packets) == 105 &&
              offsetof(KernelFlowRecord, bytes) == 121 && offsetof(KernelFlowRecord, ruleId) == 138 &&
              offsetof(KernelFlowRecord, role) == 150 && offsetof(KernelFlowRecord, flags) == 153 &&
              offsetof(KernelFlowRecord, u) == 154);
static_assert(offsetof(KernelFlowRecord, u.v4.area) == 166 && offsetof(KernelFlowRecord, u.v6.dst) == 170 &&
              offsetof(KernelFlowRecord, u.v6.area) == 218 &&
              offsetof(KernelFlowRecord, u.v4.area.latency) == 196 &&
              offsetof(KernelFlowRecord, u.v6.area.retransmissions) == 252);
inline constexpr uint32_t kKernelFlowRecordSize = sizeof(KernelFlowRecord);

enum : uint8_t {
  kFlowFamilyV4 = 2,
  kFlowFamilyV6 = 10,
  kFlowFamilyV6Alt = 28,
  kFlowStateActive = 1,
  kFlowStateDeleted = 2,
  kFlowStateDenied = 3,
  kFlowStateDeniedAlt = 6,
  kFlowFlagEstablished = 0x4,
};

}  // namespace ozn::exporter::fw
