/*
 * Turns planned flow fields into the raw bytes of kernel flow records, so that tests can feed an
 * aggregator without an engine. Records lie back to back in one vector, each a fixed-size struct
 * followed directly by its serialized attributes. The single-record append does the encoding, and
 * the other builders loop over it.
 */
#include "flow_record_builder.h"

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>

namespace fwflows::testing {

size_t AppendRecord(std::vector<uint8_t>& buffer, const FlowPlanned& s) {
  KernelFlowRecord r{};
  r.attrCount = uint8_t(s.attributes.size());
  r.flowId = s.id;
  std::strncpy(r.filter, "nic-filter", sizeof r.filter);
  r.vnicIndex = s.vnicIndex;
  r.startTime = s.start;
  r.endTime = s.end;
  r.recType = s.type;
  r.protocol = s.protocol;
  r.family = s.family;
  r.inPackets = s.packets[0];
  r.outPackets = s.packets[1];
  r.inBytes = s.bytes[0];
  r.outBytes = s.bytes[1];
  r.ruleId = s.ruleId;
  r.direction = s.direction;
  r.flags = s.flags;
  KernelFlowAlg* alg;
  KernelFlowPorts* p;
  if (s.family == kFamilyIPv4) {
    if (inet_pton(AF_INET, s.src.c_str(), r.u.v4.src) != 1 || inet_pton(AF_INET, s.dst.c_str(), r.u.v4.dst) != 1)
      throw std::invalid_argument("bad IPv4 address");
    alg = &r.u.v4.alg;
    p = &r.u.v4.p;
  } else {
    if (inet_pton(AF_INET6, s.src.c_str(), r.u.v6.src) != 1 || inet_pton(AF_INET6, s.dst.c_str(), r.u.v6.dst) != 1)
      throw std::invalid_argument("bad IPv6 address");
    alg = &r.u.v6.alg;
    p = &r.u.v6.p;
  }
  alg->type = s.algType;
  alg->flowType = s.algFlowType;
  // Ports are stored in network byte order, as the addresses from inet_pton are; the counters,
  // times and rule id stay in host order.
  p->srcPort = htons(s.srcPort);
  p->dstPort = htons(s.dstPort);
  p->termination = s.termination;
  p->latency = s.latency;
  p->retransmitted[0] = s.retransmitted[0];
  p->retransmitted[1] = s.retransmitted[1];

  std::vector<uint8_t> attrs;
  for (auto a : s.attributes) {
    const size_t at = attrs.size();
    attrs.resize(at + a.getTlvLength());
    unsigned written = 0;
    if (!a.serializeValue(attrs.data() + at, a.getTlvLength(), &written)) throw std::runtime_error("attribute");
  }
  // The length spans the struct and its attributes and has to fit in 16 bits.
  r.length = uint16_t(sizeof r + attrs.size());
  // A bad address or attribute has thrown before this point, so the buffer is still as the caller
  // left it.
  const size_t offset = buffer.size();
  buffer.resize(offset + sizeof r);
  std::memcpy(buffer.data() + offset, &r, sizeof r);
  buffer.insert(buffer.end(), attrs.begin(), attrs.end());
  return offset;
}

std::vector<uint8_t> Records(const std::vector<FlowPlanned>& planned) {
  std::vector<uint8_t> buffer;
  for (const auto& s : planned) AppendRecord(buffer, s);
  return buffer;
}

std::vector<uint8_t> ClosedPass(int count) {
  std::vector<uint8_t> b;
  b.reserve(size_t(count) * kKernelFlowRecordSize);
  FlowPlanned s;
  for (int i = 0; i < count; ++i) {
    s.id = uint64_t(i) + 1;
    // Port and rule together stay distinct: i = 59999 gives port 60000 under rule 1000, and i =
    // 60000 gives port 1 under rule 1001.
    s.dstPort = uint16_t(1 + i % 60000);
    s.ruleId = 1000 + uint32_t(i / 60000);
    AppendRecord(b, s);
  }
  return b;
}

}  // namespace fwflows::testing
