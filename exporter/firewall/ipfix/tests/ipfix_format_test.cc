// The message format: template sizes, the template set and a data record
// byte for byte, full messages, and records built from flow records.
#include <arpa/inet.h>
#include <endian.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "common/testing/hex.h"
#include "fw_ipfix/ipfix_packet.h"
#include "fw_ipfix/ipfix_record.h"
#include "fw_ipfix/ipfix_template.h"
#include "ipfix_test_support.h"
#include "lumofw/exceptions.h"
#include "talvor/ozn/firewall/firewall_common.pb.h"

namespace ozn::exporter::fw {
namespace {

using talvor::ozn::firewall::TemplateParamsMsg;
using testing::Flow;
using testing::MakeFlow;

// Turns bytes into hex text, so that a mismatch prints in a readable form.
std::string Bytes(const uint8_t* p, size_t n) { return ozn::testing::ToHex(std::string(reinterpret_cast<const char*>(p), n)); }

// Checks the sizes for a missing selection, all options, no options and a sum that is already a
// multiple of 8. A missing selection means every field, while an empty one leaves only the fixed
// fields.
TEST(IpfixTemplate, SizesFollowTheSelection) {
  TemplateParamsMsg all;
  // Sets the options by field number through reflection. Numbers 1 to 15 must all exist and be
  // bool fields; an option added with a higher number would stay off here.
  for (int f = 1; f <= 15; ++f) all.GetReflection()->SetBool(&all, all.GetDescriptor()->FindFieldByNumber(f), true);
  TemplateParamsMsg none;
  TemplateParamsMsg forty;  // 28 bytes of fixed fields, octets 8 and rule id 4
  forty.set_octet_delta_count(true);
  forty.set_rule_id(true);
  forty.set_source_address(false);  // present but off: stays off
  // Padding is 1 to 8 bytes and is there even when the fields already fill a multiple of 8: 89 + 7
  // = 96, 28 + 4 = 32, but 40 + 8 = 48. IPv6 records are 24 bytes longer only where the addresses
  // are selected. In the template a standard field takes 4 bytes and an enterprise field 8.
  struct Case {
    const char* name;
    const TemplateParamsMsg* selection;
    uint32_t fields, templateSize, v4Record, v6Record, padding;
  } cases[] = {
      {"no selection", nullptr, 24, 132, 96, 120, 7},
      {"every option on", &all, 24, 132, 96, 120, 7},
      {"no option present", &none, 9, 64, 32, 32, 4},
      {"fields adding up to 40", &forty, 11, 76, 48, 48, 8},
  };
  for (const Case& c : cases) {
    CLumoIpfixTemplateV4 v4;
    CLumoIpfixTemplateV6 v6;
    v4.Configure(c.selection);
    v6.Configure(c.selection);
    EXPECT_EQ(v4.fieldCount(), c.fields) << c.name;
    EXPECT_EQ(v4.templateSize(), c.templateSize) << c.name;
    EXPECT_EQ(v6.templateSize(), c.templateSize) << c.name;
    EXPECT_EQ(v4.recordSize(), c.v4Record) << c.name;
    EXPECT_EQ(v6.recordSize(), c.v6Record) << c.name;
    EXPECT_EQ(v4.paddingLength(), c.padding) << c.name;
    EXPECT_EQ(v4.templateId(), 288u);
    EXPECT_EQ(v6.templateId(), 289u);
  }
}

TEST(IpfixPacket, TemplateSetBytes) {
  TemplateParamsMsg none;
  CLumoIpfixTemplateV4 v4;
  CLumoIpfixTemplateV6 v6;
  v4.Configure(&none);
  v6.Configure(&none);
  CLumoIpfixPacket m(&v4, &v6);
  m.AddTemplateSet(77);
  // The firewall's own fields 14-21, then padding; enterprise 32473 is 7ed9.
  const std::string fields =
      "0009"
      "83b9000100007ed9"
      "83ba000100007ed9"
      "00940008"
      "83bb000800007ed9"
      "83bc000100007ed9"
      "83bd000100007ed9"
      "83be000400007ed9"
      "83bf000400007ed9"
      "00d20004";
  // Set id 2, then length 0x8c = 140: 4 bytes of set header and, for each template, 4 bytes of id
  // and count plus 64 bytes of fields. Ids 0x0120 and 0x0121 are 288 and 289.
  EXPECT_EQ(Bytes(m.buffer() + 16, m.length() - 16), "0002008c" "0120" + fields + "0121" + fields);
  EXPECT_EQ(m.length(), 156u);
  EXPECT_EQ(m.header().version, 10);
  EXPECT_EQ(m.header().length, 156);
  EXPECT_EQ(m.header().sequence, 0u);
  EXPECT_EQ(m.header().domain, 77u);
}

// Addresses and ports stay as the flow has them for direction 1 as well; what changes is which
// counters are taken. The flow is deleted, so its own end time is kept.
TEST(IpfixPacket, DataRecordBytesOfDirectionOne) {
  testing::FakeProfile p;
  Flow f;
  f.id = 0x0102030405060708ull;
  f.state = kFlowStateDeleted;
  f.start = 1600000000;
  f.end = 1600000100;
  f.rule = 1111;
  f.sport = 8080;
  KernelFlowRecord k = MakeFlow(f);
  k.role = 1;
  k.flags = kFlowFlagEstablished;
  k.u.v4.area.latency = 100;
  k.u.v4.area.retransmissions[0] = 6;
  k.u.v4.area.retransmissions[1] = 7;
  // The two directions differ in every counter, so taking the wrong index would show: the record
  // must carry 400 octets (0x190), 4 packets and retransmission count 7.
  const uint64_t packets[2] = {3, 4}, octets[2] = {300, 400};
  CLumoIpfixRecord r(k, "00112233-4455-6677-8899-aabbccddeeff", packets, octets, false);
  CLumoIpfixPacket m(&p.v4, &p.v6);
  m.AddRecord(kTemplateV4, 1, r, 5);
  // Set 288 with length 100, which is the 4 bytes of set header and one record of 96.
  EXPECT_EQ(Bytes(m.buffer() + 16, 4), "01200064");
  EXPECT_EQ(Bytes(m.buffer() + 20, 96),
            "0a000001" "0a000002" "1f90" "0050" "06" "00" "00" "5f5e1000" "5f5e1064"
            "0000000000000190" "0000000000000004" "02" "01" "00000457" "01" "02"
            "0102030405060708" "0000000000000000" "00" "00" "00000064" "00000007"
            "00112233445566778899aabbccddeeff" "00000000000000");
  EXPECT_EQ(m.header().sequence, 1u);
  EXPECT_EQ(m.header().domain, 5u);
  EXPECT_EQ(m.length(), 116u);
}

TEST(IpfixPacket, FullMessageKeepsWhatItHolds) {
  testing::FakeProfile p;
  CLumoIpfixRecord r;
  CLumoIpfixPacket m(&p.v4, &p.v6);
  for (int i = 0; i < 14; ++i) m.AddRecord(kTemplateV4, 0, r, 1);
  EXPECT_EQ(m.length(), 1364u);
  // The fifteenth record would bring the message to 1460 bytes. It is refused before anything is
  // written: length and sequence below are those of 14 records.
  EXPECT_THROW(m.AddRecord(kTemplateV4, 0, r, 1), LumoFirewall::CIpfixPacketFullException);
  EXPECT_EQ(m.header().sequence, 14u);
  EXPECT_EQ(m.header().length, 1364);
  EXPECT_EQ(m.length(), 1364u);
  try {
    // The unknown template is reported as such although the message is full, so the type is
    // checked before the room.
    m.AddRecord(9, 0, r, 1);
    FAIL() << "unknown template taken";
  } catch (const LumoFirewall::CUnknownIpfixTemplateTypeException& e) {
    EXPECT_EQ(e.retcode(), 7u);
    EXPECT_STREQ(e.what(), "Unknown template: 9");
  }
  m.Reset();
  EXPECT_EQ(m.length(), 16u);
  EXPECT_EQ(m.header().sequence, 0u);
  // This state sits in the template object, which outlives the message, so it has to be clear as
  // well before the next message is filled.
  EXPECT_FALSE(p.v4.dataSetHeader);
}

TEST(IpfixPacket, RecordsOfBothTemplatesInTurnEachGetASet) {
  testing::FakeProfile p;
  CLumoIpfixRecord r;
  CLumoIpfixPacket m(&p.v4, &p.v6);
  m.AddRecord(kTemplateV4, 0, r, 1);
  m.AddRecord(kTemplateV6, 0, r, 1);
  // Going back to IPv4 opens a new set, as a set holds records of one template. The fourth record
  // joins this one, so the sets hold 1, 1 and 2 records.
  m.AddRecord(kTemplateV4, 1, r, 1);
  m.AddRecord(kTemplateV4, 0, r, 1);
  std::string wire(reinterpret_cast<const char*>(m.buffer()), m.length());
  // The header is in host order until it is sent, so version and length are swapped by hand for
  // Decode. Sequence and domain are left alone, as nothing below reads them.
  IpfixMessageHeader h = m.header();
  h.version = htons(h.version);
  h.length = htons(h.length);
  std::memcpy(wire.data(), &h, sizeof h);
  auto d = testing::Decode(wire, {{288, 96}, {289, 120}});
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.records[288].size(), 3u);
  EXPECT_EQ(d.records[289].size(), 1u);
  // Header, three set headers, three IPv4 records and one IPv6 record: 436 bytes.
  EXPECT_EQ(m.length(), 16u + 3 * 4 + 3 * 96 + 120);
}

TEST(IpfixRecord, BuiltFromFlowRecords) {
  const std::string vif = "00112233-4455-6677-8899-aabbccddeeff";
  const uint64_t zero[2] = {0, 0};
  {  // IPv6 under family 28, TCP: addresses, ports, latency, session from the peers' states
    Flow f;
    f.family = kFlowFamilyV6Alt;
    f.src = "2001:db8::1";
    f.dst = "2001:db8::2";
    KernelFlowRecord k = MakeFlow(f);
    k.u.v6.area.peerState[1] = 4;
    k.u.v6.area.retransmissions[1] = 9;
    // The last argument marks a flow that was exported before, which makes the event an update
    // instead of a creation.
    CLumoIpfixRecord r(k, vif, zero, zero, true);
    EXPECT_EQ(GetTemplateType(&k), uint32_t(kTemplateV6));
    EXPECT_EQ(Bytes(r.srcIPv6, 16), "20010db8000000000000000000000001");
    EXPECT_EQ(ntohs(r.dstPort), 80);
    EXPECT_EQ(r.sessionFlag, 1);
    EXPECT_EQ(ntohl(r.retransmissionCount[1]), 9u);
    EXPECT_EQ(r.firewallEvent, kEventUpdate);
    EXPECT_TRUE(r.IsCreateOrUpdate());
  }
  {  // ICMP: type and code; an active flow ends now whatever it says
    Flow f;
    f.protocol = 1;
    f.end = 1600000100;
    KernelFlowRecord k = MakeFlow(f);
    k.u.v4.area.icmp.type = 8;
    k.u.v4.area.icmp.code = 3;
    // Taken before the record is built, so the end time it sets cannot be earlier. The 1600000100
    // given above would fail the check.
    const time_t before = ::time(nullptr);
    CLumoIpfixRecord r(k, "not a uuid, carried as is", zero, zero, false);
    EXPECT_EQ(r.icmpType, 8);
    EXPECT_EQ(r.icmpCode, 3);
    EXPECT_EQ(r.srcPort, 0);
    EXPECT_GE(time_t(ntohl(r.flowEnd)), before);
    EXPECT_EQ(r.firewallEvent, kEventCreated);
    // Text that does not parse as a uuid is cut to the 16 bytes of the field.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.vifId), 16), "not a uuid, carr");
  }
  {  // ALG flows: a control flow names itself, a data flow its control flow
    Flow f;
    f.protocol = 17;
    f.id = 42;
    KernelFlowRecord k = MakeFlow(f);
    k.u.v4.area.algType = 2;
    k.u.v4.area.algFlowType = 1;
    CLumoIpfixRecord control(k, vif, zero, zero, false);
    EXPECT_EQ(be64toh(control.algControlFlowId), 42u);
    EXPECT_EQ(control.algFlowType, 1);
    k.u.v4.area.algFlowType = 2;
    k.u.v4.area.algControlFlowId = 41;
    // Type 9 is outside the known ones and is written as 0, while the control flow id is still
    // carried.
    k.u.v4.area.algType = 9;
    CLumoIpfixRecord data(k, vif, zero, zero, false);
    EXPECT_EQ(be64toh(data.algControlFlowId), 41u);
    EXPECT_EQ(data.algType, 0);
  }
  struct {
    uint8_t state, role, event, reporting;
  } states[] = {{2, 1, 2, 2}, {3, 2, 3, 1}, {6, 0, 3, 0}, {9, 3, 0, 0}};
  for (const auto& s : states) {
    Flow f;
    f.state = s.state;
    KernelFlowRecord k = MakeFlow(f);
    k.role = s.role;
    CLumoIpfixRecord r(k, vif, zero, zero, false);
    EXPECT_EQ(r.firewallEvent, s.event) << int(s.state);
    EXPECT_EQ(r.reportingRole, s.reporting) << int(s.role);
    EXPECT_FALSE(r.IsCreateOrUpdate());
  }
  Flow unknown;
  unknown.family = 1;
  KernelFlowRecord k = MakeFlow(unknown);
  EXPECT_EQ(GetTemplateType(&k), uint32_t(kTemplateUnsupported));
  EXPECT_EQ(GetTemplateType(nullptr), uint32_t(kTemplateUnsupported));
}

TEST(IpfixRecord, AccumulateSumsDeltasAndKeepsTheFirstStart) {
  Flow f;
  f.state = kFlowStateDenied;
  f.start = 100;
  const uint64_t p1[2] = {2, 0}, o1[2] = {200, 0}, p2[2] = {1, 0}, o2[2] = {100, 0};
  CLumoIpfixRecord older(MakeFlow(f), "", p1, o1, false);
  f.start = 200;
  CLumoIpfixRecord newer(MakeFlow(f), "", p2, o2, false);
  // The older record is added into the newer one: 100 + 200 octets, 1 + 2 packets. The start goes
  // back from 200 to 100, so the sum covers the whole span.
  newer.Accumulate(older);
  EXPECT_EQ(be64toh(newer.octetDelta[0]), 300u);
  EXPECT_EQ(be64toh(newer.packetDelta[0]), 3u);
  EXPECT_EQ(ntohl(newer.flowStart), 100u);
}

}  // namespace
}  // namespace ozn::exporter::fw
