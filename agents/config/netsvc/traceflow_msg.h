// The traceflow module's channel messages as the agent builds and reads
// them. Records are packed; integers are big-endian, except the spoofguard
// VLAN of the logical forward report (host order). UUIDs are 16 bytes in
// text order (UuidMsg left = bytes 0-7, right = bytes 8-15, big-endian);
// names are 48 bytes, NUL-padded, not terminated when full.
//
// Header of every message:
//   0      2      4
//   +------+------+
//   | type | len  |   len: the whole message, header included
//   +------+------+
//
// Injection request (type 1, agent to module), 44 + packet bytes:
//   0 hdr | 4 inject point (0) | 8 switch UUID | 24 port UUID | 40 packet len | 44 packet
//
// Reports (types 2 to 10, module to agent) share their first 30 bytes:
//   0 hdr | 4 round UUID | 20 timestamp (us since 1970, u64) | 28 component (u16)
// and go on as the structs below draw them. A report is read only when its
// received length covers its type's record; the module may send more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <endian.h>
#include <string>

namespace CfgAgent {

enum TfMsgType : uint16_t {
  TF_MSG_INJECT = 1,
  TF_MSG_FORWARD = 2,
  TF_MSG_DROP = 3,
  TF_MSG_RECEIVE = 4,
  TF_MSG_DELIVER = 5,
  TF_MSG_LOGICAL_FORWARD = 6,
  TF_MSG_LOGICAL_RECEIVE = 7,
  TF_MSG_LOGICAL_DROP = 8,
  TF_MSG_LOGICAL_REPLICATE = 9,
  TF_MSG_LOGICAL_RELAY = 10,
};

constexpr size_t TF_UUID_LEN = 16;
constexpr size_t TF_NAME_LEN = 48;
constexpr size_t TF_MAX_PACKET_LEN = 1500;

#pragma pack(push, 1)

struct TfMsgHeader {
  uint16_t type;
  uint16_t length;
};

struct TfInjectRequest {
  TfMsgHeader hdr;
  uint32_t injectPoint;
  uint8_t switchUuid[TF_UUID_LEN];
  uint8_t portUuid[TF_UUID_LEN];
  uint32_t packetLen;
  // the packet follows
};

struct TfReportCommon {
  TfMsgHeader hdr;
  uint8_t roundId[TF_UUID_LEN];
  uint64_t timestamp;
  uint16_t component;
};

//  30 local IP | 34 remote IP | 38 vtep label | 42 context (u64) | 50 uplink name     98
struct TfForwardReport {
  TfReportCommon c;
  uint32_t localIp;
  uint32_t remoteIp;
  uint32_t vtepLabel;
  uint64_t context;
  char uplinkName[TF_NAME_LEN];
};

//  30 drop reason | 34 port UUID | 50 (4 unread)                                       54
struct TfDropReport {
  TfReportCommon c;
  uint32_t dropReason;
  uint8_t lportUuid[TF_UUID_LEN];
  uint32_t unused;
};

//  30 receive from (u16) | 32 local IP | 36 remote IP | 40 vtep label | 44 uplink name 92
struct TfReceiveReport {
  TfReportCommon c;
  uint16_t receiveFrom;
  uint32_t localIp;
  uint32_t remoteIp;
  uint32_t vtepLabel;
  char uplinkName[TF_NAME_LEN];
};

//  30 deliver to (u16) | 32 port UUID | 48 VLAN | 52 ARP resolve (u16) | 54 MAC     60
struct TfDeliverReport {
  TfReportCommon c;
  uint16_t deliverTo;
  uint8_t lportUuid[TF_UUID_LEN];
  uint32_t vlanId;
  uint16_t arpResolve;
  uint8_t targetMac[6];
};

//  30 VNI/VLAN | 34 src UUID | 50 (16 unread) | 66 port UUID | 82 rule | 86 SPI
//  90 SI rule | 94 SI subtype (u16) | 96 SI index (u8) | 97 SI TTL (u8) | 98 next-hop MAC
// 104 resend (u16) | 106 spg flags (u8) | 107 spg VLAN (host order) | 111 spg MAC
// 117 spg IP (16) | 133 spg prefix (u8)                                              134
struct TfLogicalForwardReport {
  TfReportCommon c;
  uint32_t vniOrVlan;
  uint8_t srcUuid[TF_UUID_LEN];
  uint8_t unused[TF_UUID_LEN];
  uint8_t lportUuid[TF_UUID_LEN];
  uint32_t ruleId;
  uint32_t servicePathIndex;
  uint32_t siRuleId;
  uint16_t siSubtype;
  uint8_t serviceIndex;
  uint8_t serviceTtl;
  uint8_t nexthopMac[6];
  uint16_t resendType;
  uint8_t spgFlags;
  uint32_t spgVlan;
  uint8_t spgMac[6];
  uint8_t spgIp[16];
  uint8_t spgPrefixLen;
};

//  30 VNI/VLAN | 34 (16 unread) | 50 dst UUID | 66 port UUID | 82 SI subtype | 84 svc MAC  90
struct TfLogicalReceiveReport {
  TfReportCommon c;
  uint32_t vniOrVlan;
  uint8_t unused[TF_UUID_LEN];
  uint8_t dstUuid[TF_UUID_LEN];
  uint8_t lportUuid[TF_UUID_LEN];
  uint16_t siSubtype;
  uint8_t svcMac[6];
};

//  30 reason (u16) | 32 ARP fail (u16) | 34 comp UUID | 50 rule | 54 port UUID
//  70 SPI | 74 SI subtype (u16)                                                      76
struct TfLogicalDropReport {
  TfReportCommon c;
  uint16_t dropReason;
  uint16_t arpFailReason;
  uint8_t compUuid[TF_UUID_LEN];
  uint32_t ruleId;
  uint8_t lportUuid[TF_UUID_LEN];
  uint32_t servicePathIndex;
  uint16_t siSubtype;
};

//  30 type (u16) | 32 local IP | 36 vtep label | 40 uplink name                     88
struct TfLogicalReplicateReport {
  TfReportCommon c;
  uint16_t replicationType;
  uint32_t localIp;
  uint32_t vtepLabel;
  char uplinkName[TF_NAME_LEN];
};

//  30 IPv4 flag (u8) | 31 relay server (16) | 47 dst server (16) | 63 comp UUID
//  79 message type (u16)                                                             81
struct TfLogicalRelayReport {
  TfReportCommon c;
  uint8_t ipv4Flag;
  uint8_t relayServerIp[16];
  uint8_t dstServerIp[16];
  uint8_t compUuid[TF_UUID_LEN];
  uint16_t relayMsgType;
};

#pragma pack(pop)

static_assert(sizeof(TfInjectRequest) == 44);
static_assert(sizeof(TfReportCommon) == 30);
static_assert(sizeof(TfForwardReport) == 98);
static_assert(sizeof(TfDropReport) == 54);
static_assert(sizeof(TfReceiveReport) == 92);
static_assert(sizeof(TfDeliverReport) == 60);
static_assert(sizeof(TfLogicalForwardReport) == 134);
static_assert(sizeof(TfLogicalReceiveReport) == 90);
static_assert(sizeof(TfLogicalDropReport) == 76);
static_assert(sizeof(TfLogicalReplicateReport) == 88);
static_assert(sizeof(TfLogicalRelayReport) == 81);

// The record size of a report type; 0 for a type that is not a report.
size_t TfReportRecordSize(uint16_t type);
inline uint16_t TfMsgTypeOf(const uint8_t* msg) { return be16toh(reinterpret_cast<const TfMsgHeader*>(msg)->type); }
inline uint16_t TfMsgLengthOf(const uint8_t* msg) {
  return be16toh(reinterpret_cast<const TfMsgHeader*>(msg)->length);
}
// The injection request for `packet` (at most TF_MAX_PACKET_LEN bytes) in an
// XMalloc buffer; the kernel link frees it once sent.
uint8_t* BuildTfInjectRequest(const uint8_t (&switchUuid)[TF_UUID_LEN], uint64_t portLeft, uint64_t portRight,
                              const std::string& packet);
// A UUID field as its two halves.
inline uint64_t TfUuidHalf(const uint8_t* uuid) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | uuid[i];
  return v;
}
// A 48-bit MAC field, byte 0 most significant.
inline uint64_t TfMacValue(const uint8_t* mac) {
  uint64_t v = 0;
  for (int i = 0; i < 6; ++i) v = v << 8 | mac[i];
  return v;
}
// A name field's text: up to the first NUL or all 48 bytes.
std::string TfName(const char (&name)[TF_NAME_LEN]);

}  // namespace CfgAgent
