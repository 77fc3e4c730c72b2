// The 260-byte flow record: one connection, packet or frame as user space
// reads it, built from the connections the engine exports
// (lumo2pf_flowrec.cc) or from a packet or frame that made none
// (lumo2pf_flowrec_packet.cc).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lumo_pf/pf_ioctl.h"

namespace lumo {

// Common part (154 bytes), little-endian; addresses and ports as the
// engine holds them (network order):
//
//   0    2   3        11          75     79      83    87  89  90  91
//   +----+---+--------+-----------+------+-------+-----+---+---+---+----+
//   |len |n  | id     | filter[64]| vnic | start | end |typ| p |af |eth |
//   +----+---+--------+-----------+------+-------+-----+---+---+---+----+
//   93 src MAC | 99 dst MAC | 105 u64 packets in, out | 121 u64 bytes in,
//   out | 137 u8 rule-id bits | 138 u32 rule ids [3] | 150 u8 direction |
//   151 action flag | 152 action code | 153 connection flags
//
// The family part follows at 154.  IPv4: 154 src | 158 dst | 162
// translated | 166 ICMP type, code, or the gateway's control flow id (u64)
// | 174 gateway type | 175 gateway flow kind | 176 u16 gateway port | 182
// u16 sport, dport, translated port | 188 u16 window, peer states,
// summary | 196 u32 round trip (us), retransmissions in, out | 218 u64
// other protocols.  IPv6 likewise with 16-byte addresses: 154 src | 170
// dst | 186 translated | 218 ICMPv6 or control flow id | 226 gateway | 234
// ports | 240 TCP fields.
struct __attribute__((packed)) LumoFlowTcp {
  uint16_t window;
  uint16_t src_state;
  uint16_t dst_state;
  uint16_t summary;
  uint32_t rtt_us;
  uint32_t retrans[2];
};
static_assert(sizeof(LumoFlowTcp) == 20);

struct __attribute__((packed)) LumoFlowGateway {
  union __attribute__((packed)) {
    uint64_t control_id;
    uint8_t icmp[2];  // type, code
  };
  uint8_t type;
  uint8_t kind;  // 1 data flow of a gateway, 2 control flow
  uint16_t port;
};
static_assert(sizeof(LumoFlowGateway) == 12);

// What follows the addresses in both families (42 bytes).
struct __attribute__((packed)) LumoFlowPorts {
  LumoFlowGateway gw;
  uint8_t pad[4];
  uint16_t sport;
  uint16_t dport;
  uint16_t xport;
  LumoFlowTcp tcp;
};
static_assert(sizeof(LumoFlowPorts) == 42);

struct __attribute__((packed)) LumoFlowV4 {
  uint8_t src[4];
  uint8_t dst[4];
  uint8_t xlate[4];
  LumoFlowPorts p;
  uint8_t pad[10];
  uint64_t other;  // at 218
  uint8_t tail[34];
};
struct __attribute__((packed)) LumoFlowV6 {
  uint8_t src[16];
  uint8_t dst[16];
  uint8_t xlate[16];
  uint8_t gap[16];
  LumoFlowPorts p;  // its first u64 (at 218) is what other protocols carry
};
static_assert(sizeof(LumoFlowV4) == 106 && sizeof(LumoFlowV6) == 106);

struct __attribute__((packed)) LumoFlowRecord {
  uint16_t len;
  uint8_t nattrs;
  uint64_t id;
  char filter[64];
  uint32_t vnic;
  uint32_t start;
  uint32_t end;
  uint8_t type;
  uint8_t pad88;
  uint8_t proto;
  uint8_t af;
  uint16_t ethertype;
  uint8_t src_mac[6];
  uint8_t dst_mac[6];
  uint64_t packets[2];  // in, out
  uint64_t bytes[2];
  uint8_t rule_bits;
  uint32_t rule_id[3];
  uint8_t direction;
  uint8_t action_flag;
  uint8_t action;
  uint8_t conn_flags;
  union __attribute__((packed)) {
    LumoFlowV4 v4;
    LumoFlowV6 v6;
  } u;
};
static_assert(sizeof(LumoFlowRecord) == 260 && offsetof(LumoFlowRecord, start) == 79 &&
              offsetof(LumoFlowRecord, packets) == 105 && offsetof(LumoFlowRecord, conn_flags) == 153 &&
              offsetof(LumoFlowRecord, u) == 154);
static_assert(offsetof(LumoFlowRecord, u.v4.p.sport) == 182 && offsetof(LumoFlowRecord, u.v4.other) == 218 &&
              offsetof(LumoFlowRecord, u.v6.p.gw) == 218 && offsetof(LumoFlowRecord, u.v6.p.sport) == 234 &&
              offsetof(LumoFlowRecord, u.v6.p.tcp) == 240 && offsetof(LumoFlowRecord, u.v4.p.tcp) == 188);
constexpr uint32_t kLumoFlowRecordLen = sizeof(LumoFlowRecord);

// Connection flags of a record.
enum : uint8_t {
  kLumoFlowKilled = 1u << 0,
  kLumoFlowRuleFlag = 1u << 1,
  kLumoFlowTcpUnmarked = 1u << 2,
  kLumoFlowTracked = 1u << 3,
  kLumoFlowDefaultRule = 1u << 4,
  kLumoFlowL7Rule = 1u << 5,
  kLumoFlowXlate2 = 1u << 6,
};

// One exported connection into `record`, which has `room` bytes for it and
// its attributes.  Given the filter, the values its live connection holds
// follow the record as the engine keeps them.  0; HXK_LIMIT_EXCEEDED when
// the room is too small (the caller stops there); HXK_FAILURE for a
// connection that cannot be told.
uint32_t LUMOConvertPfToFlowRecord(const pf_state_export* s, void* record, uint32_t room,
                                   pfi_kif* attrsOf = nullptr);

// What may follow a record of `room` bytes with its values, as far as its
// count and length can say.
uint32_t LumoFlowAttrRoom(uint32_t room);
// Tells the record of the `count` values of `len` bytes a copy put after it
// (`copied` the copy's result): HXK_LIMIT_EXCEEDED when they did not fit.
uint32_t LumoFlowTakeAttrs(const char* fn, bool trace, LumoFlowRecord* r, int copied, uint32_t count, uint32_t len,
                           uint32_t left);

// A live connection its caller holds (one that ends, say): as exported,
// its values to `attrs` when given; `room` holds the record and them.
uint32_t LUMOConvertPfStateToFlowRecord(pfi_kif* kif, pf_state* s, void* record, void* attrs, uint32_t room);

// One packet that made no connection, as a record of `type` (the caller's):
// the descriptor's hosts, ports and rule marks, one packet on the side of
// `direction` (1 in) and the flow key's hash as id.  Given both, the
// connection's values go to `attrs`; `room` holds the record and them.
// Results as for connections.
uint32_t LUMOConvertPfPDescToFlowRecord(const pf_pdesc* pd, const pfa_attrconn* connection, void* record, void* attrs,
                                        uint32_t room, uint16_t ethertype, uint32_t ruleId, uint8_t direction,
                                        uint8_t type);
// One layer-2 frame (its header from the destination MAC on): type 4 when
// passed (verdict 0), else 5.  0 or HXK_FAILURE.
uint32_t LUMOConvertPfL2ToFlowRecord(const uint8_t* frame, uint16_t ethertype, uint32_t length, uint8_t verdict,
                                     uint32_t ruleId, uint8_t direction, void* record);

uint32_t LUMOConversionGetConnectionStat(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionGetNConnDPIInfoByID(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);

}  // namespace lumo
