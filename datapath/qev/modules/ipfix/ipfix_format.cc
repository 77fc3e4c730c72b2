/*
 * Turns flow data into IPFIX messages. One table of sixteen templates drives both the template set
 * sent to collectors and the encoding of records, so the two agree on field order. EncodeRecord
 * walks the template of a flow's type, and the length functions tell beforehand how much room that
 * takes. DataMessageWriter packs records into sets and messages: the caller reserves room, writes
 * a record there and commits it, and finishes once at the end. Full messages go out through the
 * send callback, after which the same buffer is filled again.
 */
#include "ipfix_format.h"

#include <cstring>

namespace ozn::ipfix {
namespace {

// Element ids of the templates.
enum : uint16_t {
  kOctetDelta = 1,
  kPacketDelta = 2,
  kProtocol = 4,
  kClassOfService = 5,
  kTcpFlags = 6,
  kSrcPort = 7,
  kSrcIPv4 = 8,
  kIngress = 10,
  kDstPort = 11,
  kDstIPv4 = 12,
  kEgress = 14,
  kSrcIPv6 = 27,
  kDstIPv6 = 28,
  kMaxTTL = 53,
  kDirection = 61,
  kEndReason = 136,
  kStartMs = 152,
  kEndMs = 153,
  kPadding = 210,
  kSegmentID = 351,
  // enterprise 32473
  kInnerProtocol = 880,
  kInnerSrcIPv4 = 881,
  kInnerDstIPv4 = 882,
  kInnerSrcIPv6 = 883,
  kInnerDstIPv6 = 884,
  kInnerSrcPort = 886,
  kInnerDstPort = 887,
  kEgressKind = 888,
  kOverlayFlag = 889,
  kIngressKind = 890,
  kVirtualObsID = 898,
};

// S makes a standard element and X an enterprise one. The flag decides which switch encodes the
// field and whether the enterprise number follows it in the template set.
#define S(id, len) Element{id, len, false}
#define X(id, len) Element{id, len, true}
#define HEAD4 S(kSrcIPv4, 4), S(kDstIPv4, 4)
#define HEAD6 S(kSrcIPv6, 16), S(kDstIPv6, 16)
#define COUNTS S(kOctetDelta, 8), S(kPacketDelta, 8), S(kStartMs, 8), S(kEndMs, 8)
#define PORTS S(kSrcPort, 2), S(kDstPort, 2)
#define IFACES S(kIngress, 4), S(kEgress, 4)
// Part of every template. Its last element is the only one of variable length, which FixedLength
// and EncodeTemplateSet rely on.
#define KINDS X(kIngressKind, 2), X(kEgressKind, 2), X(kOverlayFlag, 1), X(kVirtualObsID, kVariableLength)
#define INNER4 X(kInnerSrcIPv4, 4), X(kInnerDstIPv4, 4)
#define INNER6 X(kInnerSrcIPv6, 16), X(kInnerDstIPv6, 16)
#define INNERPORTS X(kInnerSrcPort, 2), X(kInnerDstPort, 2)

// Padding brings the fixed part to a multiple of four. Here 8 for addresses, 32 for counters and
// times, 4 for ports, 8 for interfaces, 8 for the segment, 6 single bytes and 5 for the kinds make
// 71, so one byte is added.
const Element t256[] = {HEAD4, COUNTS, PORTS, IFACES, S(kSegmentID, 8), S(kProtocol, 1), S(kEndReason, 1),
                        S(kTcpFlags, 1), S(kClassOfService, 1), S(kMaxTTL, 1), S(kDirection, 1), KINDS,
                        S(kPadding, 1)};
const Element t257[] = {HEAD4, COUNTS, PORTS, IFACES, S(kProtocol, 1), S(kEndReason, 1), S(kTcpFlags, 1),
                        S(kClassOfService, 1), S(kMaxTTL, 1), S(kDirection, 1), S(kSegmentID, 8), INNER4,
                        INNERPORTS, X(kInnerProtocol, 1), KINDS};
const Element t258[] = {HEAD4, COUNTS, IFACES, S(kProtocol, 1), S(kEndReason, 1), S(kClassOfService, 1),
                        S(kMaxTTL, 1), S(kDirection, 1), S(kSegmentID, 8), KINDS, S(kPadding, 2)};
const Element t259[] = {HEAD4, COUNTS, PORTS, IFACES, S(kProtocol, 1), S(kEndReason, 1), S(kClassOfService, 1),
                        S(kMaxTTL, 1), S(kDirection, 1), S(kSegmentID, 8), INNER4, X(kInnerProtocol, 1), KINDS,
                        S(kPadding, 1)};
const Element t260[] = {HEAD6, COUNTS, PORTS, IFACES, S(kSegmentID, 8), S(kProtocol, 1), S(kEndReason, 1),
                        S(kTcpFlags, 1), S(kClassOfService, 1), S(kMaxTTL, 1), S(kDirection, 1), KINDS,
                        S(kPadding, 1)};
// The outer addresses are IPv4 here and only the inner ones IPv6. The same holds for t263, t269
// and t271.
const Element t261[] = {HEAD4, COUNTS, PORTS, IFACES, S(kProtocol, 1), S(kEndReason, 1), S(kTcpFlags, 1),
                        S(kClassOfService, 1), S(kMaxTTL, 1), S(kDirection, 1), S(kSegmentID, 8), INNER6,
                        INNERPORTS, X(kInnerProtocol, 1), KINDS};
const Element t262[] = {HEAD6, COUNTS, IFACES, S(kProtocol, 1), S(kEndReason, 1), S(kClassOfService, 1),
                        S(kMaxTTL, 1), S(kDirection, 1), S(kSegmentID, 8), KINDS, S(kPadding, 2)};
const Element t263[] = {HEAD4, COUNTS, PORTS, IFACES, S(kProtocol, 1), S(kClassOfService, 1), S(kMaxTTL, 1),
                        S(kDirection, 1), S(kEndReason, 1), S(kSegmentID, 8), INNER6, X(kInnerProtocol, 1), KINDS,
                        S(kPadding, 1)};
// From here on the first eight layouts repeat, in the same order, without TCP flags, class of
// service and TTL.
const Element t264[] = {HEAD4, COUNTS, PORTS, IFACES, S(kSegmentID, 8), S(kProtocol, 1), S(kEndReason, 1),
                        S(kDirection, 1), KINDS};
const Element t265[] = {HEAD4, COUNTS, PORTS, IFACES, S(kProtocol, 1), S(kEndReason, 1), S(kDirection, 1),
                        S(kSegmentID, 8), INNER4, INNERPORTS, X(kInnerProtocol, 1), KINDS, S(kPadding, 1),
                        S(kPadding, 2)};
const Element t266[] = {HEAD4, COUNTS, IFACES, S(kProtocol, 1), S(kEndReason, 1), S(kDirection, 1),
                        S(kSegmentID, 8), KINDS};
const Element t267[] = {HEAD4, COUNTS, PORTS, IFACES, S(kProtocol, 1), S(kEndReason, 1), S(kDirection, 1),
                        S(kSegmentID, 8), INNER4, X(kInnerProtocol, 1), KINDS, S(kPadding, 1), S(kPadding, 2)};
const Element t268[] = {HEAD6, COUNTS, PORTS, IFACES, S(kSegmentID, 8), S(kProtocol, 1), S(kEndReason, 1),
                        S(kDirection, 1), KINDS};
const Element t269[] = {HEAD4, COUNTS, PORTS, IFACES, S(kProtocol, 1), S(kEndReason, 1), S(kDirection, 1),
                        S(kSegmentID, 8), INNER6, INNERPORTS, X(kInnerProtocol, 1), KINDS, S(kPadding, 1),
                        S(kPadding, 2)};
const Element t270[] = {HEAD6, COUNTS, IFACES, S(kProtocol, 1), S(kEndReason, 1), S(kDirection, 1),
                        S(kSegmentID, 8), KINDS};
const Element t271[] = {HEAD4, COUNTS, PORTS, IFACES, S(kProtocol, 1), S(kEndReason, 1), S(kDirection, 1),
                        S(kSegmentID, 8), INNER6, X(kInnerProtocol, 1), KINDS, S(kPadding, 1), S(kPadding, 2)};

// Leaves out the variable-length field, whose size depends on the port's id and is added by
// RecordLength. For t256 the result is 72.
constexpr uint16_t FixedLength(const Element* e, size_t n) {
  uint16_t len = 0;
  for (size_t i = 0; i < n; ++i)
    if (e[i].length != kVariableLength) len = static_cast<uint16_t>(len + e[i].length);
  return len;
}

// Count and length come from the array itself, so a field added to an array needs no change here.
#define T(id, type, arr) \
  Template { id, type, static_cast<uint16_t>(sizeof(arr) / sizeof(Element)), FixedLength(arr, sizeof(arr) / sizeof(Element)), arr }

// The position must equal the type, because TemplateOf indexes by it, and the ids must stay
// consecutive, because CloseSet computes them from the type.
const Template kTemplates[kFlowTypes] = {
    T(256, 0, t256),  T(257, 1, t257),  T(258, 2, t258),  T(259, 3, t259),  T(260, 4, t260),  T(261, 5, t261),
    T(262, 6, t262),  T(263, 7, t263),  T(264, 8, t264),  T(265, 9, t265),  T(266, 10, t266), T(267, 11, t267),
    T(268, 12, t268), T(269, 13, t269), T(270, 14, t270), T(271, 15, t271),
};

// Writes the high byte first, as the wire needs it, whatever the host's order or the pointer's
// alignment, and returns the place after it: 0x1234 becomes 12 34.
inline uint8_t* Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return p + 2;
}
inline uint8_t* Put32(uint8_t* p, uint32_t v) {
  p = Put16(p, static_cast<uint16_t>(v >> 16));
  return Put16(p, static_cast<uint16_t>(v));
}
inline uint8_t* Put64(uint8_t* p, uint64_t v) {
  p = Put32(p, static_cast<uint32_t>(v >> 32));
  return Put32(p, static_cast<uint32_t>(v));
}

// Estimates the real total from the sampled count, with the rate given in parts of 100000. At a
// rate of 10000, 3 sampled packets become 30. The product is formed in 128 bits so it cannot
// overflow, and fractions are dropped. A rate of 0 means no scaling.
uint64_t Scale(uint64_t count, uint32_t rate) {
  if (rate == 0) return count;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(count) * 100000u / rate);
}

}  // namespace

// The modulo keeps any type within the table, so 16 reads entry 0.
const Template& TemplateOf(uint32_t flowType) { return kTemplates[flowType % kFlowTypes]; }

// Pads the id so that, together with its length prefix, it fills a multiple of four bytes and
// keeps the record aligned.
uint32_t ObsPaddedLength(uint32_t len) {
  if (len == 0) return 0;
  // One prefix byte, so the padded length must be one short of a multiple of four: 36 becomes 39,
  // and 40 with the prefix.
  if (len <= 251) return len | 3u;
  // Rounding these up would give 255, which is the marker of the long form. They take the long
  // form instead: 257 and three prefix bytes make 260.
  if (len <= 254) return 257;
  // The prefix is now three bytes: 258 becomes 261, and 264 with the prefix.
  return ((len + 6) & ~3u) - 3;
}

uint32_t ObsEncodedLength(uint32_t len) {
  uint32_t p = ObsPaddedLength(len);
  if (p == 0) return 0;
  return p + (p < 255 ? 1 : 3);
}

// Must match what EncodeRecord writes for the same type and id length, since room is reserved by
// it.
uint32_t RecordLength(uint32_t flowType, uint32_t obsLen) {
  return TemplateOf(flowType).recordLength + ObsEncodedLength(obsLen);
}

// Writes one record and returns its size. out must have room for RecordLength bytes, as nothing is
// checked here. An element without a case in these switches would write nothing and shift the
// fields behind it, so a new one needs both a table entry and a case.
uint32_t EncodeRecord(const IpfixFlowData& fd, const RecordContext& ctx, uint8_t* out) {
  const Template& t = TemplateOf(fd.flowType);
  const bool ipv6Class = t.id >= 260 && t.id <= 263;
  uint8_t* p = out;
  for (uint16_t i = 0; i < t.fieldCount; ++i) {
    const Element& e = t.elements[i];
    if (e.enterprise) {
      switch (e.id) {
        case kInnerProtocol: *p++ = fd.innerProtocol; break;
        case kInnerSrcIPv4: p = Put32(p, fd.innerSrcIPv4); break;
        case kInnerDstIPv4: p = Put32(p, fd.innerDstIPv4); break;
        case kInnerSrcIPv6: std::memcpy(p, fd.innerSrcIPv6, 16), p += 16; break;
        case kInnerDstIPv6: std::memcpy(p, fd.innerDstIPv6, 16), p += 16; break;
        case kInnerSrcPort: p = Put16(p, fd.innerSrcPort); break;
        case kInnerDstPort: p = Put16(p, fd.innerDstPort); break;
        case kEgressKind: p = Put16(p, fd.egressKind); break;
        case kIngressKind: p = Put16(p, fd.ingressKind); break;
        case kOverlayFlag: *p++ = fd.overlay; break;
        case kVirtualObsID: {
          if (ctx.obsLen == 0) break;  // a port without an id leaves the field out
          uint32_t padded = ObsPaddedLength(ctx.obsLen);
          if (padded < 255) {
            *p++ = static_cast<uint8_t>(padded);
          } else {
            *p++ = 255;
            p = Put16(p, static_cast<uint16_t>(padded));
          }
          std::memcpy(p, ctx.obsID, ctx.obsLen);
          std::memset(p + ctx.obsLen, 0, padded - ctx.obsLen);
          p += padded;
          break;
        }
      }
      continue;
    }
    switch (e.id) {
      case kSrcIPv4: p = Put32(p, fd.srcIPv4); break;
      case kDstIPv4: p = Put32(p, fd.dstIPv4); break;
      case kSrcIPv6: std::memcpy(p, fd.srcIPv6, 16), p += 16; break;
      case kDstIPv6: std::memcpy(p, fd.dstIPv6, 16), p += 16; break;
      // Octets and packets are scaled by the same rate, so their ratio stays that of the sample.
      case kOctetDelta: p = Put64(p, Scale(fd.octets, ctx.samplingRate)); break;
      case kPacketDelta: p = Put64(p, Scale(fd.packets, ctx.samplingRate)); break;
      case kStartMs: p = Put64(p, ctx.startMs); break;
      case kEndMs: p = Put64(p, ctx.endMs); break;
      case kSrcPort: p = Put16(p, fd.srcPort); break;
      case kDstPort: p = Put16(p, fd.dstPort); break;
      // Interface numbers come from the context and not from the port ids in the flow data, so the
      // caller has to look them up first.
      case kIngress: p = Put32(p, ctx.ingressInterface); break;
      case kEgress: p = Put32(p, ctx.egressInterface); break;
      case kSegmentID: p = Put64(p, fd.segmentID); break;
      case kProtocol: *p++ = fd.protocol; break;
      case kEndReason: *p++ = fd.endReason; break;
      case kTcpFlags: *p++ = fd.tcpFlags; break;
      case kClassOfService: *p++ = ipv6Class ? fd.trafficClass : fd.tos; break;
      case kMaxTTL: *p++ = fd.ttl; break;
      case kDirection: *p++ = fd.direction; break;
      case kPadding: std::memset(p, 0, e.length), p += e.length; break;
    }
  }
  return static_cast<uint32_t>(p - out);
}

// Describes the eight plain or the eight enhanced templates in one set. withObs must match how
// records are encoded: an id of length 0 leaves the field out of a record, so its template must
// not list it.
uint32_t EncodeTemplateSet(bool enhanced, bool withObs, uint8_t* out) {
  uint8_t* p = out + kSetHeader;
  for (uint32_t type = enhanced ? kEnhancedTypeOffset : 0, end = type + 8; type < end; ++type) {
    const Template& t = kTemplates[type];
    p = Put16(p, t.id);
    // The id is a single element in each template, so leaving it out lowers the count by one.
    p = Put16(p, static_cast<uint16_t>(withObs ? t.fieldCount : t.fieldCount - 1));
    for (uint16_t i = 0; i < t.fieldCount; ++i) {
      const Element& e = t.elements[i];
      if (e.enterprise && e.id == kVirtualObsID && !withObs) continue;
      // The top bit tells the reader that an enterprise number follows the length: 881 (0x371) is
      // written as 0x8371.
      p = Put16(p, static_cast<uint16_t>(e.enterprise ? e.id | 0x8000u : e.id));
      p = Put16(p, e.length);
      if (e.enterprise) p = Put32(p, kEnterprise);
    }
  }
  uint32_t len = static_cast<uint32_t>(p - out);
  // The set header is written last because the length, which includes the header, is known only
  // now.
  Put16(out, kTemplateSetID);
  Put16(out + 2, static_cast<uint16_t>(len));
  return len;
}

// Fills the 16 bytes at the start of msg; len is that of the whole message with this header.
void EncodeHeader(uint8_t* msg, uint32_t len, uint32_t exportTime, uint32_t sequence, uint32_t obsDomain) {
  uint8_t* p = Put16(msg, kIpfixVersion);
  p = Put16(p, static_cast<uint16_t>(len));
  p = Put32(p, exportTime);
  p = Put32(p, sequence);
  Put32(p, obsDomain);
}

// Keeps the pointer without taking ownership, so the buffer must outlive the writer and hold
// kMaxMessage bytes.
DataMessageWriter::DataMessageWriter(uint8_t* buffer, uint32_t obsDomain, Send send)
    : msg_(buffer), obsDomain_(obsDomain), send_(std::move(send)) {}

// A set holds records of one template, so a new type closes the open set. In an open set the room
// is not checked, because Commit left it open only if another record of the same length fits;
// records of one type must therefore share one length. The returned place holds until the message
// is sent.
uint8_t* DataMessageWriter::Reserve(uint32_t flowType, uint32_t len) {
  if (setOpen_ && setType_ != flowType) CloseSet();
  if (!setOpen_) {
    // A new set needs its header too, so a message without room for header and record goes out
    // first.
    if (kMaxMessage - len_ < len + kSetHeader) SendNow();
    setOpen_ = true;
    setType_ = flowType;
    setStart_ = len_;
    len_ += kSetHeader;
  }
  pendingLen_ = len;
  return msg_ + len_;
}

void DataMessageWriter::Commit() {
  len_ += pendingLen_;
  ++records_;
  // Looks ahead for one more record of this size: with records of 80 bytes, 80 left keeps the
  // message open and 70 left sends it.
  if (kMaxMessage - len_ < pendingLen_) {
    CloseSet();
    SendNow();
  }
}

// Sends the rest. If Commit has just sent the last message, only the header's room is counted and
// nothing goes out.
void DataMessageWriter::Finish() {
  CloseSet();
  if (len_ > kMessageHeader) SendNow();
}

void DataMessageWriter::CloseSet() {
  if (!setOpen_) return;
  // Fills in the header that Reserve skipped over, now that the set's end is known. The length
  // counts the header itself. The id has to equal that of the table's template, 261 for type 5.
  Put16(msg_ + setStart_, static_cast<uint16_t>(kFirstTemplateID + setType_));
  Put16(msg_ + setStart_ + 2, static_cast<uint16_t>(len_ - setStart_));
  setOpen_ = false;
}

// An open set must be closed first, or its header would go out unwritten. The buffer is reused
// straight after the callback returns, so the callback must be done with the bytes or have copied
// them by then.
void DataMessageWriter::SendNow() {
  if (len_ > kMessageHeader) {
    EncodeHeader(msg_, len_, 0, 0, obsDomain_);
    send_(msg_, len_, records_);
  }
  len_ = kMessageHeader;
  records_ = 0;
}

}  // namespace ozn::ipfix
