// The 23 selectable fields of both templates and how each is written.
#include "fw_ipfix/ipfix_template.h"

#include "exporter/aggsvc/base/agg_log.h"
#include "fw_ipfix/ipfix_packet.h"
#include "fw_ipfix/ipfix_record.h"
#include "talvor/ozn/firewall/firewall_common.pb.h"

namespace ozn::exporter::fw {

namespace {

// Defines the selectable IPFIX fields in one table and writes both template definitions and data
// records from it. The rows of kFields are indexed by the field constants, so their order must
// follow those constants. ConfigureAs settles the enabled fields and the sizes; WriteFields then
// announces the fields and WriteRecord writes their values in the same order. Collectors decode a
// record by that order and those lengths, so the table, WriteValue and the write order have to
// agree. The V4 and V6 classes only choose the address family.
struct FieldRow {
  const char* label;
  bool enterprise;
  uint16_t elementV4, elementV6;
  uint16_t lengthV4, lengthV6;
};

// IANA elements, or ours under the enterprise number for E rows.
constexpr FieldRow kFields[kIpfixFieldCount] = {
    {"source ipaddress", false, 8, 27, 4, 16},
    {"dest ipaddress", false, 12, 28, 4, 16},
    {"source port", false, 7, 7, 2, 2},
    {"dest port", false, 11, 11, 2, 2},
    {"protocol", false, 4, 4, 1, 1},
    {"icmp type", false, 176, 178, 1, 1},
    {"icmp code", false, 177, 179, 1, 1},
    {"flow start seconds", false, 150, 150, 4, 4},
    {"flow end seconds", false, 151, 151, 4, 4},
    {"octet delta count", false, 1, 1, 8, 8},
    {"packet delta count", false, 2, 2, 8, 8},
    {"firewall event", false, 233, 233, 1, 1},
    {"direction", false, 61, 61, 1, 1},
    {"rule id", true, 950, 950, 4, 4},
    {"session flag", true, 953, 953, 1, 1},
    {"reporting role", true, 954, 954, 1, 1},
    {"flow id", false, 148, 148, 8, 8},
    {"alg control flow id", true, 955, 955, 8, 8},
    {"alg type", true, 956, 956, 1, 1},
    {"alg flow type", true, 957, 957, 1, 1},
    {"latency", true, 958, 958, 4, 4},
    {"retransmission count", true, 959, 959, 4, 4},
    {"vif id", true, 960, 960, 16, 16},
};

constexpr uint32_t kStandardSpecifier = sizeof(IpfixFieldSpecifier);
constexpr uint32_t kEnterpriseSpecifier = sizeof(IpfixEnterpriseFieldSpecifier);
constexpr uint32_t kRecordAlign = 8;
// Fields the profile cannot switch off: the firewall's own values.
constexpr int32_t kFirstFixedField = kFieldSessionFlag, kLastFixedField = kFieldRetransmissions;

// A field that the message does not set gets no entry in the map and is therefore off, just like
// one set to false.
void SelectFields(const talvor::ozn::firewall::TemplateParamsMsg& s, std::map<int32_t, uint8_t>& on) {
  using Msg = talvor::ozn::firewall::TemplateParamsMsg;
  // Ties the presence test and the value getter of a message field to our field constant, so that
  // one loop serves all options.
  struct Option {
    bool (Msg::*has)() const;
    bool (Msg::*value)() const;
    int32_t field;
  };
  static constexpr Option kOptions[] = {
      {&Msg::has_source_address, &Msg::source_address, kFieldSrcAddress},
      {&Msg::has_destination_address, &Msg::destination_address, kFieldDstAddress},
      {&Msg::has_source_transport_port, &Msg::source_transport_port, kFieldSrcPort},
      {&Msg::has_destination_transport_port, &Msg::destination_transport_port, kFieldDstPort},
      {&Msg::has_protocol_identifier, &Msg::protocol_identifier, kFieldProtocol},
      {&Msg::has_source_icmp_type, &Msg::source_icmp_type, kFieldIcmpType},
      {&Msg::has_icmp_code, &Msg::icmp_code, kFieldIcmpCode},
      {&Msg::has_flow_start, &Msg::flow_start, kFieldFlowStart},
      {&Msg::has_flow_end, &Msg::flow_end, kFieldFlowEnd},
      {&Msg::has_octet_delta_count, &Msg::octet_delta_count, kFieldOctetDelta},
      {&Msg::has_packet_delta_count, &Msg::packet_delta_count, kFieldPacketDelta},
      {&Msg::has_firewall_event, &Msg::firewall_event, kFieldFirewallEvent},
      {&Msg::has_flow_direction, &Msg::flow_direction, kFieldDirection},
      {&Msg::has_rule_id, &Msg::rule_id, kFieldRuleId},
      {&Msg::has_vif_uuid, &Msg::vif_uuid, kFieldVifId},
  };
  for (const Option& o : kOptions)
    if ((s.*o.has)()) on[o.field] = (s.*o.value)() ? 1 : 0;
  // Runs after the options, so no selection can leave one of these off.
  for (int32_t f = kFirstFixedField; f <= kLastFixedField; ++f) on[f] = 1;
}

// Writes a value with exactly the length its kFields row announces; any other length would shift
// the rest of the record. Nothing is swapped here, as the record already holds the values in the
// byte order to be sent. The index d picks the counters and direction value of one direction; the
// other fields are the same for both.
void WriteValue(CLumoIpfixPacket& m, int32_t field, int d, const CLumoIpfixRecord& r, bool v6) {
  switch (field) {
    case kFieldSrcAddress: v6 ? m.PutBytes(r.srcIPv6, 16) : m.PutBytes(r.srcIPv4, 4); break;
    case kFieldDstAddress: v6 ? m.PutBytes(r.dstIPv6, 16) : m.PutBytes(r.dstIPv4, 4); break;
    case kFieldSrcPort: m.PutU16(r.srcPort); break;
    case kFieldDstPort: m.PutU16(r.dstPort); break;
    case kFieldProtocol: m.PutU8(r.protocol); break;
    case kFieldIcmpType: m.PutU8(r.icmpType); break;
    case kFieldIcmpCode: m.PutU8(r.icmpCode); break;
    case kFieldFlowStart: m.PutU32(r.flowStart); break;
    case kFieldFlowEnd: m.PutU32(r.flowEnd); break;
    case kFieldOctetDelta: m.PutU64(r.octetDelta[d]); break;
    case kFieldPacketDelta: m.PutU64(r.packetDelta[d]); break;
    case kFieldFirewallEvent: m.PutU8(r.firewallEvent); break;
    case kFieldDirection: m.PutU8(r.directionValue[d]); break;
    case kFieldRuleId: m.PutU32(r.ruleId); break;
    case kFieldSessionFlag: m.PutU8(r.sessionFlag); break;
    case kFieldReportingRole: m.PutU8(r.reportingRole); break;
    case kFieldFlowId: m.PutU64(r.flowId); break;
    case kFieldAlgControlFlowId: m.PutU64(r.algControlFlowId); break;
    case kFieldAlgType: m.PutU8(r.algType); break;
    case kFieldAlgFlowType: m.PutU8(r.algFlowType); break;
    case kFieldLatency: m.PutU32(r.latency); break;
    case kFieldRetransmissions: m.PutU32(r.retransmissionCount[d]); break;
    case kFieldVifId: m.PutBytes(r.vifId, 16); break;
    default: break;
  }
}

bool KnownField(int32_t field) { return field >= 0 && field < kIpfixFieldCount; }

}  // namespace

const char* IpfixFieldLabel(int32_t field) { return KnownField(field) ? kFields[field].label : "unknown"; }

// A field without an entry counts as off, the same as one stored as 0.
bool ILumoIpfixTemplate::IsEnabled(int32_t field) const {
  auto it = enabledFields_.find(field);
  return it != enabledFields_.end() && it->second != 0;
}

// Has to run before the template is used in a message, because packets check their room against
// the sizes worked out here. A null selection enables all fields. Calling it again is fine between
// messages, as selection, sizes and write order are rebuilt from nothing.
void ILumoIpfixTemplate::ConfigureAs(const talvor::ozn::firewall::TemplateParamsMsg* selection, bool v6) {
  enabledFields_.clear();
  if (selection == nullptr) {
    for (int32_t f = 0; f < kIpfixFieldCount; ++f) enabledFields_[f] = 1;
  } else {
    SelectFields(*selection, enabledFields_);
  }
  templateType_ = v6 ? kTemplateV6 : kTemplateV4;
  templateId_ = v6 ? kIpfixTemplateIdV6 : kIpfixTemplateIdV4;
  fieldCount_ = templateSize_ = recordSize_ = paddingLength_ = 0;
  writeOrder_.clear();
  // enabledFields_ is an ordered map, so this list has the same ascending order in which
  // WriteFields announces the fields.
  for (const auto& [f, on] : enabledFields_)
    if (on) writeOrder_.push_back(f);
  for (int32_t f = 0; f < kIpfixFieldCount; ++f) {
    if (!IsEnabled(f)) continue;
    ++fieldCount_;
    // Enterprise rows need the longer specifier, which also holds the enterprise number.
    templateSize_ += kFields[f].enterprise ? kEnterpriseSpecifier : kStandardSpecifier;
    recordSize_ += v6 ? kFields[f].lengthV6 : kFields[f].lengthV4;
  }
  // Always a padding field, 1 to 8 bytes, so records stay 8-byte multiples.
  ++fieldCount_;
  templateSize_ += kStandardSpecifier;
  // With all fields on, an IPv4 record has 89 bytes; 89 % 8 is 1, so 7 are added to make 96. IPv6
  // has 24 more address bytes, and 113 becomes 120. A size of 88 would get 8 bytes rather than 0,
  // so the announced padding field is not empty.
  paddingLength_ = kRecordAlign - recordSize_ % kRecordAlign;
  recordSize_ += paddingLength_;
  AGG_LOG(OZN_INFO).put(v6 ? "ipfix:V6 template field cnt: %d, template size: %d, record size: %d"
                           : "ipfix:V4 template field cnt: %d, template size: %d, record size: %d",
                        int(fieldCount_), int(templateSize_), int(recordSize_));
}

bool ILumoIpfixTemplate::WriteFields(CLumoIpfixPacket& message, bool v6) const {
  for (const auto& [field, on] : enabledFields_) {
    // WriteRecord leaves out the same fields; one announced but not written would make the record
    // shorter than its template says.
    if (!on || !KnownField(field)) continue;
    const FieldRow& row = kFields[field];
    message.PutFieldSpecifier(v6 ? row.elementV6 : row.elementV4, v6 ? row.lengthV6 : row.lengthV4,
                              row.enterprise, kIpfixEnterprise);
  }
  // Announced last because WriteRecord puts the zeros last. This is the extra field that
  // ConfigureAs adds to fieldCount_.
  message.PutFieldSpecifier(kIpfixPaddingElement, uint16_t(paddingLength_), false, 0);
  return true;
}

// Writes one direction of a flow; any direction other than 0 is taken as 1. An unknown field turns
// the result false, but the remaining fields and the padding are still written.
bool ILumoIpfixTemplate::WriteRecord(CLumoIpfixPacket& message, int direction, const CLumoIpfixRecord& record,
                                     bool v6) const {
  bool ok = true;
  const int d = direction == 0 ? 0 : 1;
  for (const int32_t field : writeOrder_) {
    if (!KnownField(field)) {
      AGG_LOG(OZN_WARNING).put("ipfix:Unexpected template field ID: %d", int(field));
      ok = false;
      continue;
    }
    WriteValue(message, field, d, record, v6);
  }
  static constexpr uint8_t kZeros[kRecordAlign] = {};
  // Brings the record to recordSize_, the room the packet checked for. kZeros has 8 bytes, the
  // largest padding that ConfigureAs can give.
  message.PutBytes(kZeros, paddingLength_);
  return ok;
}

// The same flag has to go into all three calls of a class, or records would not fit the template
// announced for them.
void CLumoIpfixTemplateV4::Configure(const talvor::ozn::firewall::TemplateParamsMsg* s) { ConfigureAs(s, false); }
bool CLumoIpfixTemplateV4::WriteTemplateFields(CLumoIpfixPacket& m) const { return WriteFields(m, false); }
bool CLumoIpfixTemplateV4::WriteDataRecord(CLumoIpfixPacket& m, int d, const CLumoIpfixRecord& r) const {
  return WriteRecord(m, d, r, false);
}

void CLumoIpfixTemplateV6::Configure(const talvor::ozn::firewall::TemplateParamsMsg* s) { ConfigureAs(s, true); }
bool CLumoIpfixTemplateV6::WriteTemplateFields(CLumoIpfixPacket& m) const { return WriteFields(m, true); }
bool CLumoIpfixTemplateV6::WriteDataRecord(CLumoIpfixPacket& m, int d, const CLumoIpfixRecord& r) const {
  return WriteRecord(m, d, r, true);
}

}  // namespace ozn::exporter::fw
