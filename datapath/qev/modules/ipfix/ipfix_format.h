// What the IPFIX module puts on the wire: flow data, the sixteen templates,
// data records and messages. No platform calls, so tests and fuzzers use it
// as it stands.
//
// Message (network order), at most 1452 bytes:
//   0  u16 version 10     2  u16 length          4  u32 export time (s)
//   8  u32 sequence       12 u32 observation domain
//   then sets: u16 set id (2 templates, else the template id), u16 length,
//   then the set's records.
// Template record: u16 id, u16 field count, per field u16 element id and
// u16 length (0xffff variable); an enterprise element has the id's top bit
// set and is followed by u32 32473.
// virtualObsID in a record: a length prefix (1 octet P, or 255 and u16 P
// when P >= 255), the id, zeros up to the padded length P.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace ozn::ipfix {

constexpr uint16_t kIpfixVersion = 10;
constexpr uint32_t kMaxMessage = 1452;
constexpr uint32_t kMessageHeader = 16;
constexpr uint32_t kSetHeader = 4;
constexpr uint32_t kStaging = 28;  // room for the IPv4 and UDP headers in front
constexpr uint32_t kEnterprise = 32473;
constexpr uint16_t kTemplateSetID = 2;
constexpr uint16_t kFirstTemplateID = 256;
constexpr uint32_t kFlowTypes = 16;
constexpr uint32_t kEnhancedTypeOffset = 8;
constexpr uint16_t kVariableLength = 0xffff;

// Flow data of one record (168 bytes); the first 128 bytes are the key.
struct IpfixFlowData {
  uint32_t srcIPv4;  // host order
  uint32_t dstIPv4;
  uint8_t srcIPv6[16];  // network order
  uint8_t dstIPv6[16];
  uint16_t srcPort;
  uint16_t dstPort;
  uint32_t ingressPort;
  uint32_t egressPort;
  uint8_t protocol;
  uint8_t tcpFlags;
  uint8_t tos;
  uint8_t trafficClass;
  uint8_t ttl;
  uint8_t direction;  // 0 input side, 1 output side
  uint8_t pad0[2];
  uint32_t flowType;  // template index 0-15
  uint64_t segmentID;  // 0x01 << 56 | 24-bit overlay network id, or 0
  uint32_t innerSrcIPv4;
  uint32_t innerDstIPv4;
  uint8_t innerSrcIPv6[16];
  uint8_t innerDstIPv6[16];
  uint16_t innerSrcPort;
  uint16_t innerDstPort;
  uint16_t ingressKind;  // 1 uplink, 2 vNIC, 3 tunnel endpoint, 0 none
  uint16_t egressKind;
  uint8_t overlay;
  uint8_t innerProtocol;
  uint8_t pad1[2];
  uint32_t observingPort;
  // not part of the key
  uint64_t octets;
  uint64_t packets;
  uint64_t firstSeen;  // timer cycles
  uint64_t lastSeen;
  uint8_t endReason;  // 1 idle, 2 active
  uint8_t exported;
  uint8_t pad2[6];
};
static_assert(sizeof(IpfixFlowData) == 168);
static_assert(offsetof(IpfixFlowData, flowType) == 60 && offsetof(IpfixFlowData, innerSrcIPv4) == 72 &&
              offsetof(IpfixFlowData, ingressKind) == 116 && offsetof(IpfixFlowData, observingPort) == 124 &&
              offsetof(IpfixFlowData, octets) == 128 && offsetof(IpfixFlowData, endReason) == 160);
constexpr uint32_t kFlowKeyLen = 128;

enum InterfaceKind : uint16_t { kKindNone = 0, kKindUplink = 1, kKindVnic = 2, kKindTep = 3 };
enum FlowEndReason : uint8_t { kEndIdle = 1, kEndActive = 2 };

struct Element {
  uint16_t id;  // without the enterprise bit
  uint16_t length;
  bool enterprise;
};

struct Template {
  uint16_t id;
  uint32_t flowType;
  uint16_t fieldCount;    // with virtualObsID
  uint16_t recordLength;  // fixed part, without virtualObsID
  const Element* elements;
};

// Template of a flow type, 0-15.
const Template& TemplateOf(uint32_t flowType);

// Padded length P of a virtual observation id of `len` bytes (0: none) and
// the bytes it takes in a record, prefix included.
uint32_t ObsPaddedLength(uint32_t len);
uint32_t ObsEncodedLength(uint32_t len);

// Length of one data record of the type with an id of obsLen bytes.
uint32_t RecordLength(uint32_t flowType, uint32_t obsLen);

// What a record takes from outside its flow data.
struct RecordContext {
  uint32_t samplingRate = 100000;  // counts are scaled by 100000 / rate
  uint32_t ingressInterface = 0;   // translated port numbers
  uint32_t egressInterface = 0;
  uint64_t startMs = 0;  // ms since the epoch
  uint64_t endMs = 0;
  const uint8_t* obsID = nullptr;
  uint32_t obsLen = 0;
};

// Writes the record of fd.flowType; returns its length. out has room for
// RecordLength(fd.flowType, ctx.obsLen) bytes.
uint32_t EncodeRecord(const IpfixFlowData& fd, const RecordContext& ctx, uint8_t* out);

// The template set of a datapath (standard: 256-263, enhanced: 264-271),
// with or without the virtualObsID field; returns its length (set header
// included). out has room for kMaxMessage bytes.
uint32_t EncodeTemplateSet(bool enhanced, bool withObs, uint8_t* out);

// Header of a message of `len` bytes (header included).
void EncodeHeader(uint8_t* msg, uint32_t len, uint32_t exportTime, uint32_t sequence, uint32_t obsDomain);

// Builds data messages: records go in by flow type, in type order; each
// type opens a data set, and a message that cannot take another record of
// the open set's length goes out at once. `send` gets the message (header
// written but for time and sequence, which the sender fills) with the
// number of records it holds; the message buffer is reused after.
class DataMessageWriter {
 public:
  using Send = std::function<void(uint8_t* msg, uint32_t len, uint32_t records)>;
  DataMessageWriter(uint8_t* buffer, uint32_t obsDomain, Send send);

  // Room for one record of `len` bytes of type t; write it there, then
  // call Commit. The writer sends first when the record does not fit.
  uint8_t* Reserve(uint32_t flowType, uint32_t len);
  void Commit();
  // Closes the open set; sends the message if it holds any set.
  void Finish();

 private:
  void CloseSet();
  void SendNow();

  uint8_t* msg_;
  uint32_t obsDomain_;
  Send send_;
  uint32_t len_ = kMessageHeader;
  uint32_t records_ = 0;
  bool setOpen_ = false;
  uint32_t setStart_ = 0;
  uint32_t setType_ = 0;
  uint32_t pendingLen_ = 0;
};

}  // namespace ozn::ipfix
