// Flows filled from real record buffers, merged, and converted: the messages
// are read back by python3-protobuf from the schema files.
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "flow_record_builder.h"
#include "fwflows/flow_descriptor.h"
#include "lumofw/exceptions.h"

using fwflows::testing::FlowPlanned;
using LumoFirewall::CLumoFWL7Attribute;
namespace fw = fwflows;

namespace {

// The clock for flows still open: one that started at 1000 is reported with end 5000 and a
// duration of 4000.
constexpr uint64_t kNow = 5000;
const std::string kVif = "vif-7f3a";
const std::string kVm = "4217c6b0-57a3-2a3c-9a63-5f1d5a0b1c2e";

// The golden texts show these halves in decimal: 0x0102030405060708 is 72623859790382856.
talvor::ozn::UuidMsg Lsp() {
  talvor::ozn::UuidMsg u;
  u.set_left(0x0102030405060708ull);
  u.set_right(0x1112131415161718ull);
  return u;
}

// Builds a flow the way the tests need it, independent of its buffer. Until DetachRecord the
// descriptor refers to the record in the local buffer, so detaching has to come last and before
// the return.
std::shared_ptr<CDFWFlowDescriptor> Filled(const FlowPlanned& planned, fw::FlowFillContext context = {}) {
  // The buffer dies with this call, as the poll's does: the flow must not need it.
  const std::vector<uint8_t> buffer = fwflows::testing::Records({planned});
  auto flow = std::make_shared<CDFWFlowDescriptor>(kVif, kVm, Lsp(),
                                                   reinterpret_cast<const fw::KernelFlowRecord*>(buffer.data()),
                                                   buffer.size());
  // A context without a clock gets the fixed one, so that open flows have a predictable end.
  if (!context.now) context.now = kNow;
  EXPECT_TRUE(flow->FromRecord(context));
  flow->SetDestIpType();
  flow->DetachRecord();
  return flow;
}

// Uuid(1) gives the bytes 1 to 16. The golden text shows each half of such an attribute read with
// the lowest byte first: left is 578437695752307201, which is 0x0807060504030201.
std::array<unsigned char, 16> Uuid(uint8_t first) {
  std::array<unsigned char, 16> u{};
  for (int i = 0; i < 16; ++i) u[i] = uint8_t(first + i);
  return u;
}

// The messages as python3-protobuf prints them, one line each.
std::vector<std::string> DecodedByPython(const std::vector<std::string>& messages) {
  ozn::testing::TempDir dir("fwflows-py");
  const auto protoc = ozn::testing::RunProcess(
      {OZN_PROTOC, std::string("-I") + OZN_SCHEMA_ROOT, "--python_out=" + dir.path().string(),
       "talvor/ozn/pace/pace_flows.proto", "talvor/ozn/core_types.proto", "talvor/ozn/core_field_options.proto"});
  EXPECT_TRUE(protoc.ok()) << protoc.Describe();
  std::vector<std::string> args = {OZN_PYTHON3, "-B", "-c",
                                   "import sys\n"
                                   "sys.path.insert(0, sys.argv[1])\n"
                                   "from google.protobuf import text_format\n"
                                   "from talvor.ozn.pace import pace_flows_pb2\n"
                                   "for name in sys.argv[2:]:\n"
                                   "    m = pace_flows_pb2.FlowRecordMsg()\n"
                                   "    m.ParseFromString(open(name, 'rb').read())\n"
                                   "    print(text_format.MessageToString(m, as_one_line=True))\n",
                                   dir.path().string()};
  // Messages travel in files because serialised bytes may contain zeros, which a command argument
  // cannot carry.
  for (size_t i = 0; i < messages.size(); ++i) args.push_back(dir.Write("m" + std::to_string(i), messages[i]));
  const auto python = ozn::testing::RunProcess(args);
  EXPECT_TRUE(python.ok()) << python.Describe();
  std::vector<std::string> lines;
  size_t at = 0;
  // Text after the last newline would be dropped; print ends each message with one, so nothing is
  // lost.
  for (size_t nl; (nl = python.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(python.out.substr(at, nl - at));
  }
  return lines;
}

// The decoded text is compared as a whole, so field order and spacing count, and an unexpected
// extra field fails the case too.
struct GoldenCase {
  const char* name;
  FlowPlanned planned;
  bool withAttributes;
  const char* decoded;
};

std::vector<GoldenCase> GoldenCases() {
  std::vector<GoldenCase> cases;
  {
    FlowPlanned s;  // closed TCP that ended with FIN, on the default rule
    // The handshake flag keeps the incomplete-handshake anomaly out of the message; the rule flag
    // appears as DEFAULT_RULE_L4.
    s.flags = fw::kFlagHandshakeSeen | fw::kFlagDefaultRule;
    s.latency = 120;
    s.retransmitted[0] = 3;
    s.retransmitted[1] = 4;
    cases.push_back({"closed tcp", s, true,
                     R"x(rec_type: RECORD_TYPE_INACTIVE vm_uuid: "4217c6b0-57a3-2a3c-9a63-5f1d5a0b1c2e" vnic_index: 2 source_ip_address { ipv4: 167772161 } dest_ip_address { ipv4: 167772162 } dest_port: 80 vif_uuid: "vif-7f3a" start_time: 1000 end_time: 1100 protocol: PROTOCOL_TCP af: AF_V4 in_packets: 10 out_packets: 20 in_bytes: 1000 out_bytes: 2000 rule_id: 1001 direction: SESSION_DIRECTION_VNIC_AS_SOURCE total_avg_latency: 120 termination_stat { type: TERM_REASON_FIN count: 1 } in_total_retransmission_packet_count: 3 out_total_retransmission_packet_count: 4 allow_count: 1 total_duration_secs: 100 default_rule_hit: DEFAULT_RULE_L4 dest_ip_type: IP_UCAST lsp_uuid { left: 72623859790382856 right: 1230066625199609624 })x"});
  }
  {
    FlowPlanned s;  // active TCP still open, handshake never seen, ALG control flow
    s.type = fw::kRecordActive;
    // With no end the clock supplies end_time 5000, and no termination reason is reported.
    s.end = 0;
    // Clearing the flags removes the handshake mark, which yields the TCP_INCOMPLETE_3WH anomaly.
    s.flags = 0;
    s.algType = 1;
    s.algFlowType = 1;
    s.direction = fw::kVnicIsDestination;
    s.dstPort = 21;
    cases.push_back({"active tcp", s, true,
                     R"x(rec_type: RECORD_TYPE_ACTIVE vm_uuid: "4217c6b0-57a3-2a3c-9a63-5f1d5a0b1c2e" vnic_index: 2 source_ip_address { ipv4: 167772161 } dest_ip_address { ipv4: 167772162 } source_port: 40000 dest_port: 21 vif_uuid: "vif-7f3a" start_time: 1000 end_time: 5000 protocol: PROTOCOL_TCP af: AF_V4 in_packets: 10 out_packets: 20 in_bytes: 1000 out_bytes: 2000 rule_id: 1001 direction: SESSION_DIRECTION_VNIC_AS_DESTINATION anomaly_stat { type: ANOMALY_TYPE_TCP_INCOMPLETE_3WH count: 1 } alg_flow_type: ALG_FLOW_CONTROL allow_count: 1 total_duration_secs: 4000 alg_type: ALG_FTP dest_ip_type: IP_UCAST lsp_uuid { left: 72623859790382856 right: 1230066625199609624 } original_src_ip_address { ipv4: 167772161 })x"});
  }
  {
    FlowPlanned s;  // dropped UDP over IPv6 to a multicast group
    s.type = fw::kRecordDrop;
    s.protocol = fw::kIpUdp;
    s.family = fw::kFamilyIPv6;
    s.src = "fd00::5";
    s.dst = "ff02::fb";
    s.srcPort = 5353;
    s.dstPort = 5353;
    // Zero counters leave the message without out_packets and out_bytes, as the golden text shows.
    s.packets[1] = 0;
    s.bytes[1] = 0;
    cases.push_back({"dropped udp6", s, true,
                     R"x(rec_type: RECORD_TYPE_DROP vm_uuid: "4217c6b0-57a3-2a3c-9a63-5f1d5a0b1c2e" vnic_index: 2 source_ip_address { ipv6: "fd00::5" } dest_ip_address { ipv6: "ff02::fb" } dest_port: 5353 vif_uuid: "vif-7f3a" start_time: 1000 end_time: 1100 protocol: PROTOCOL_UDP af: AF_V6 in_packets: 10 in_bytes: 1000 rule_id: 1001 direction: SESSION_DIRECTION_VNIC_AS_SOURCE drop_count: 1 total_duration_secs: 100 dest_ip_type: IP_MCAST lsp_uuid { left: 72623859790382856 right: 1230066625199609624 })x"});
  }
  {
    FlowPlanned s;  // SCTP: addresses, no ports; closed by the rule as a drop
    s.protocol = fw::kIpSctp;
    // The record type stays inactive, but the blocked flag makes it count as a drop: drop_count is
    // 1, and there is neither an allow count nor a termination reason.
    s.flags = fw::kFlagDropOrBlocked | fw::kFlagL7Rule;
    s.dst = "255.255.255.255";
    cases.push_back({"sctp drop", s, true,
                     R"x(rec_type: RECORD_TYPE_INACTIVE vm_uuid: "4217c6b0-57a3-2a3c-9a63-5f1d5a0b1c2e" vnic_index: 2 source_ip_address { ipv4: 167772161 } dest_ip_address { ipv4: 4294967295 } dest_port: 0 vif_uuid: "vif-7f3a" start_time: 1000 end_time: 1100 protocol: PROTOCOL_SCTP af: AF_V4 in_packets: 10 out_packets: 20 in_bytes: 1000 out_bytes: 2000 rule_id: 1001 direction: SESSION_DIRECTION_VNIC_AS_SOURCE drop_count: 1 total_duration_secs: 100 dest_ip_type: IP_BCAST lsp_uuid { left: 72623859790382856 right: 1230066625199609624 } l7_rule_hit: 1)x"});
  }
  // The golden text lists the attributes in another order than given here. The HTTP path is the
  // kind without a conversion and leaves an empty attribute entry behind, so the number of entries
  // still matches.
  FlowPlanned withAttrs;  // layer-7 attributes of every converted kind and one that is not
  withAttrs.attributes = {
      CLumoFWL7Attribute(LumoFirewall::FW_ATTR_APP_ID, 81L, 0),
      CLumoFWL7Attribute(LumoFirewall::FW_ATTR_FQDN, std::array<unsigned char, 16>{}, "www.example.org", 0),
      CLumoFWL7Attribute(LumoFirewall::FW_ATTR_PROCESS_HASH, 0x1234567890abcdefUL, 0),
      CLumoFWL7Attribute(LumoFirewall::FW_ATTR_CTX_PROFILE_ID, Uuid(1), "", 0),
      CLumoFWL7Attribute(LumoFirewall::FW_ATTR_HTTP_PATH, Uuid(0), "/index.html", 0),
  };
  cases.push_back({"attributes", withAttrs, true,
                   R"x(rec_type: RECORD_TYPE_INACTIVE vm_uuid: "4217c6b0-57a3-2a3c-9a63-5f1d5a0b1c2e" vnic_index: 2 source_ip_address { ipv4: 167772161 } dest_ip_address { ipv4: 167772162 } dest_port: 80 vif_uuid: "vif-7f3a" start_time: 1000 end_time: 1100 protocol: PROTOCOL_TCP af: AF_V4 in_packets: 10 out_packets: 20 in_bytes: 1000 out_bytes: 2000 rule_id: 1001 direction: SESSION_DIRECTION_VNIC_AS_SOURCE termination_stat { type: TERM_REASON_FIN count: 1 } allow_count: 1 total_duration_secs: 100 attribute { type: ATTRIBUTE_TYPE_APP_ID enum_value: 81 } attribute { } attribute { type: ATTRIBUTE_TYPE_FQDN string_value: "www.example.org(00000000-0000-0000-0000-000000000000)" } attribute { type: ATTRIBUTE_TYPE_PROCESS_CONTEXT uint64_value: 1311768467294899695 } attribute { type: ATTRIBUTE_TYPE_CONTEXT_PROFILE_ID uuid_value { left: 578437695752307201 right: 1157159078456920585 } } dest_ip_type: IP_UCAST lsp_uuid { left: 72623859790382856 right: 1230066625199609624 })x"});
  // The same flow again: the expected text differs from the previous case only by the missing
  // attribute entries.
  cases.push_back({"attributes left out", withAttrs, false,
                   R"x(rec_type: RECORD_TYPE_INACTIVE vm_uuid: "4217c6b0-57a3-2a3c-9a63-5f1d5a0b1c2e" vnic_index: 2 source_ip_address { ipv4: 167772161 } dest_ip_address { ipv4: 167772162 } dest_port: 80 vif_uuid: "vif-7f3a" start_time: 1000 end_time: 1100 protocol: PROTOCOL_TCP af: AF_V4 in_packets: 10 out_packets: 20 in_bytes: 1000 out_bytes: 2000 rule_id: 1001 direction: SESSION_DIRECTION_VNIC_AS_SOURCE termination_stat { type: TERM_REASON_FIN count: 1 } allow_count: 1 total_duration_secs: 100 dest_ip_type: IP_UCAST lsp_uuid { left: 72623859790382856 right: 1230066625199609624 })x"});
  return cases;
}

TEST(FlowDescriptorMessage, GoldenCasesAsPythonReadsThem) {
  const std::vector<GoldenCase> cases = GoldenCases();
  std::vector<std::string> encoded;
  for (const auto& c : cases) {
    auto flow = Filled(c.planned);
    ASSERT_TRUE(flow->ToFlowRecordMsg(c.withAttributes)) << c.name;
    encoded.push_back(flow->flow_msg->SerializeAsString());
  }
  const std::vector<std::string> decoded = DecodedByPython(encoded);
  // Has to stop the test, since the loop below indexes decoded by the number of cases.
  ASSERT_EQ(decoded.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(decoded[i], cases[i].decoded) << cases[i].name;
}

// Merges: this = the stored flow, other = the new one.
TEST(FlowDescriptorMerge, CountsAddAndTheDropAfterAllowIsAnAnomaly) {
  // The stored flow was seen first, so the order of the two types matters: an allow followed by a
  // drop is an anomaly, the reverse is not.
  struct Case {
    const char* name;
    uint8_t storedType, newType;
    uint32_t allowToBlocked;
  } cases[] = {
      {"allowed then dropped", fw::kRecordInactive, fw::kRecordDrop, 1},
      {"dropped then allowed", fw::kRecordDrop, fw::kRecordInactive, 0},
      {"allowed twice", fw::kRecordInactive, fw::kRecordInactive, 0},
  };
  for (const auto& c : cases) {
    FlowPlanned a, b;
    a.type = c.storedType;
    b.type = c.newType;
    // Starts before and ends after the stored flow, which runs from 1000 to 1100, so the merge has
    // to move both ends.
    b.start = 900;
    b.end = 1500;
    b.termination = 1;  // RST
    auto stored = Filled(a), other = Filled(b);
    stored->Merge(*other);
    // Merging never changes the stored type in these cases, even when the new record is a drop.
    EXPECT_EQ(stored->rec_type, c.storedType) << c.name;
    EXPECT_EQ(stored->start_time, 900u) << c.name;
    EXPECT_EQ(stored->stop_time, 1500u) << c.name;
    // Durations add up and are not taken from the merged span: 100 + 600 is 700, while 900 to 1500
    // covers just 600.
    EXPECT_EQ(stored->total_duration, 100u + 600u) << c.name;
    EXPECT_EQ(stored->allow_count + stored->drop_count, 2u) << c.name;
    EXPECT_EQ(stored->in_bytes, 2000u) << c.name;
    const auto found = stored->anomaly.find(1);
    EXPECT_EQ(found == stored->anomaly.end() ? 0u : found->second, c.allowToBlocked) << c.name;
  }
}

TEST(FlowDescriptorMerge, CountersWrapAndAttributesAreKeptOnce) {
  FlowPlanned a;
  // The largest value plus 5 wraps to 4, as unsigned addition does; the merge must neither clamp
  // nor fail.
  a.bytes[0] = UINT64_MAX;
  a.attributes = {CLumoFWL7Attribute(LumoFirewall::FW_ATTR_APP_ID, 81L, 0),
                  CLumoFWL7Attribute(LumoFirewall::FW_ATTR_APP_ID, 81L, 0)};
  FlowPlanned b = a;
  b.bytes[0] = 5;
  b.attributes.push_back(CLumoFWL7Attribute(LumoFirewall::FW_ATTR_PROCESS_HASH, 7UL, 0));
  auto stored = Filled(a), other = Filled(b);
  // The two equal attributes already collapse when the flow is filled. The merge then adds the
  // process hash alone, because the application id is present.
  EXPECT_EQ(stored->attribute.size(), 1u);
  stored->Merge(*other);
  EXPECT_EQ(stored->in_bytes, 4u);
  EXPECT_EQ(stored->attribute.size(), 2u);
  // The 32-bit count wraps as well: its largest value plus the 1 of the other flow is 0.
  stored->allow_count = UINT32_MAX;
  stored->Merge(*other);
  EXPECT_EQ(stored->allow_count, 0u);

  // These counts are held to 16 bits: 65543 plus 1 is 65544, which leaves 8 after taking off
  // 65536.
  std::map<uint8_t, uint32_t> stats;
  CDFWFlowDescriptor::AddStat(stats, 3, 65536 + 7);
  CDFWFlowDescriptor::AddStat(stats, 3, 1);
  EXPECT_EQ(stats[3], 8u);
}

// Attribute values that overrun their record, or that the library refuses,
// end the attribute walk; the flow keeps what came before and is still filled.
TEST(FlowDescriptorFill, BrokenAttributesLeaveTheRestOfTheFlow) {
  // Both attributes are valid here; the cases then damage copies of the resulting buffer.
  FlowPlanned s;
  s.attributes = {CLumoFWL7Attribute(LumoFirewall::FW_ATTR_APP_ID, 81L, 0),
                  CLumoFWL7Attribute(LumoFirewall::FW_ATTR_PROCESS_HASH, 7UL, 0)};
  const std::vector<uint8_t> whole = fwflows::testing::Records({s});
  const size_t second = fw::kKernelFlowRecordSize + 18;  // after the 18-byte number record
  struct Case {
    const char* name;
    size_t bytes;             // of the buffer handed over
    // The attribute's length sits 4 bytes into it, so second + 4 patches the length, while the
    // start of the first attribute patches its key.
    int patchAt;              // offset whose u32 is overwritten, -1 none
    uint32_t patch;
    // A broken second attribute leaves 1, a broken first one leaves 0: the walk does not try to
    // find the next attribute after an error.
    size_t attributes;
  } cases[] = {
      {"whole", whole.size(), -1, 0, 2},
      {"cut inside the second", whole.size() - 3, -1, 0, 1},
      {"second longer than the record", whole.size(), int(second + 4), 4000, 1},
      {"second shorter than its head", whole.size(), int(second + 4), 2, 1},
      {"first of an unknown key", whole.size(), int(fw::kKernelFlowRecordSize), 0x00010063, 0},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buffer = whole;
    if (c.patchAt >= 0) std::memcpy(buffer.data() + c.patchAt, &c.patch, 4);
    // The cut case shortens only the size passed here, so the descriptor has to respect that size.
    // No detaching is needed, because the buffer outlives the flow.
    CDFWFlowDescriptor flow(kVif, kVm, Lsp(), reinterpret_cast<const fw::KernelFlowRecord*>(buffer.data()), c.bytes);
    // Damaged attributes do not fail the fill. Rule and port come from the fixed part of the
    // record and must be right in each case.
    EXPECT_TRUE(flow.FromRecord({{}, kNow})) << c.name;
    EXPECT_EQ(flow.attribute.size(), c.attributes) << c.name;
    EXPECT_EQ(flow.rule_id, 1001u) << c.name;
    EXPECT_EQ(flow.dest_port, 80u) << c.name;
  }
}

// The protocol comes back in the message's own numbering, TCP 1, UDP 2, ESP 3 and GRE 4, and not
// as the IP protocol number. ESP and GRE succeed with port 0. The alternative IPv6 family also
// succeeds, but without addresses or ports.
TEST(FlowDescriptorFill, FiveTupleByProtocolAndFamily) {
  struct Case {
    uint8_t protocol, family;
    bool ok;
    uint32_t protocolValue, srcPort, family_;
  } cases[] = {
      {fw::kIpTcp, fw::kFamilyIPv4, true, 1, 40000, fw::kAddrIPv4},
      {fw::kIpUdp, fw::kFamilyIPv6, true, 2, 40000, fw::kAddrIPv6},
      {fw::kIpGre, fw::kFamilyIPv4, true, 4, 0, fw::kAddrIPv4},
      {fw::kIpEsp, fw::kFamilyIPv6, true, 3, 0, fw::kAddrIPv6},
      {fw::kIpTcp, fw::kFamilyIPv6Alt, true, 1, 0, fw::kAddrNone},  // addresses only for 28
      {1, fw::kFamilyIPv4, false, 0, 0, fw::kAddrNone},
  };
  for (const auto& c : cases) {
    FlowPlanned s;
    s.protocol = c.protocol;
    s.family = c.family;
    // The default addresses are IPv4 texts, so the other families need their own.
    if (c.family != fw::kFamilyIPv4) {
      s.src = "fd00::1";
      s.dst = "fd00::2";
    }
    const auto buffer = fwflows::testing::Records({s});
    CDFWFlowDescriptor::Address src, dst;
    // The ports start at 9 so that a 0 afterwards proves the call wrote it, even for the refused
    // protocol.
    uint32_t sport = 9, dport = 9, proto = 0;
    EXPECT_EQ(CDFWFlowDescriptor::GetFiveTuple(*reinterpret_cast<const fw::KernelFlowRecord*>(buffer.data()), &src,
                                               &sport, &dst, &dport, &proto),
              c.ok)
        << int(c.protocol) << "/" << int(c.family);
    // The protocol value is compared only when the call accepts the record; the source port and
    // family are checked either way.
    if (c.ok) {
      EXPECT_EQ(proto, c.protocolValue);
    }
    EXPECT_EQ(sport, c.srcPort) << int(c.protocol) << "/" << int(c.family);
    EXPECT_EQ(src.family, c.family_) << int(c.protocol) << "/" << int(c.family);
  }
}

}  // namespace
