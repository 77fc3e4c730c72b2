// The IPFIX module in a host: what the port property accepts, which hooks a
// configured port and the uplinks get, how packets are recorded and what
// the device's counters say.
#include "ipfix_fixture.h"

namespace ozn::ipfix::testing {
namespace {

// Writes the port property, sends frames between two VMs and an uplink, and compares the counters
// read from the device with the number of places each frame should have been recorded. Ports
// "1001" and "1002" are the two VMs. Most of the tests set the no-uplink flag so that a frame
// counts only at the configured ports, and a rate of 100000 so that every packet is taken; the
// tests of uplinks and of sampling change one of these. The last part covers queries the device
// refuses.
TEST_F(IpfixTest, PortPropertyValuesAreCheckedAtTheWrite) {
  CollectorSocket c;
  const struct {
    const char* what;
    Bytes value;
  } refused[] = {
      {"183 bytes", Bytes(183, 0)},
      {"190 bytes with an id of 4", [&] {
         Bytes b = PortProp(15, 60, 100000, 0, {c.Where()}, "abcd");
         b.resize(190);
         return b;
       }()},
      {"an id of 1322 bytes", PortProp(15, 60, 100000, 0, {c.Where()}, std::string(1322, 'o'))},
      {"an idle timeout of 0", PortProp(0, 60, 100000, 0, {c.Where()})},
      {"a sampling rate of 0", PortProp(15, 60, 0, 0, {c.Where()})},
      {"nine collectors", [&] {
         Bytes b = PortProp(15, 60, 100000, 0, {c.Where()});
         // Only the count is changed: the value claims nine collectors though it was built with
         // one.
         b[offsetof(IpfixOznPortProp, collectorCount)] = 9;
         return b;
       }()},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(Configure(vm1_, r.value), HXK_BAD_PARAM);
  }
  IpfixStats s{};
  // A refused write must leave nothing behind, not even an empty entry for the switch.
  EXPECT_EQ(Stats(&s), HXK_NOT_FOUND) << "no port was configured, so the switch has no IPFIX data";
  // The longest id that is accepted: 1321 bytes pass, while 1322 are refused above.
  EXPECT_EQ(Configure(vm1_, PortProp(15, 60, 100000, 0, {c.Where()}, std::string(1321, 'o'))), HXK_OK);
  EXPECT_EQ(Stats(&s), HXK_OK);
}

TEST_F(IpfixTest, FollowedPortsPutHooksOnTheUplinksUntilTheLastGoes) {
  CollectorSocket c;
  ASSERT_EQ(Configure(vm1_, PortProp(15, 60, 100000, 0, {c.Where()})), HXK_OK);
  // Leaf input, then the uplink's output hook with vm1's data.
  Send(vm1_, up_, Tcp(1000, 80));
  IpfixStats s = PortStats("1001");
  // One frame makes two records because the place it was seen at is part of what tells flows
  // apart: input at the VM, output at the uplink.
  EXPECT_EQ(s.flows, 2u);
  EXPECT_EQ(s.sampleok, 2u);
  EXPECT_EQ(s.ipv4ok, 2u);

  // A port not followed onto the uplinks: its packets are recorded once.
  ASSERT_EQ(Configure(vm2_, PortProp(15, 60, 100000, IPFIX_PROP_FLAG_NO_UPLINK, {c.Where()})), HXK_OK);
  // The uplink still has its hooks at this point, put there for vm1, and must pass over vm2's
  // packet.
  Send(vm2_, up_, Tcp(2000, 80));
  EXPECT_EQ(PortStats("1002").flows, 1u);

  // Without followed ports the uplink loses its hooks again.
  ASSERT_EQ(hxk_GNSPortDataClear(vm1_, IPFIX_PORT_PROP_KEY), HXK_OK);
  // A new source port makes a new flow, so the total goes from 1 to 2, one for each of vm2's
  // packets.
  Send(vm2_, up_, Tcp(2001, 80));
  EXPECT_EQ(PortStats("1002").flows, 2u);
  ASSERT_EQ(hxk_GNSPortDataClear(vm2_, IPFIX_PORT_PROP_KEY), HXK_OK);
  EXPECT_EQ(Stats(&s), HXK_NOT_FOUND) << "the last port took the switch's data with it";
  EXPECT_TRUE(ozn::testing::Eventually([&] { return UseCount() == 0; })) << "a use of the module is left";
}

TEST_F(IpfixTest, RecordsSeparateFlowsByEveryKeyField) {
  CollectorSocket c;
  ASSERT_EQ(Configure(vm1_, PortProp(15, 60, 100000, IPFIX_PROP_FLAG_NO_UPLINK, {c.Where()})), HXK_OK);
  Send(vm1_, vm2_, Tcp(1000, 80, 0x02));
  Send(vm1_, vm2_, Tcp(1000, 80, 0x02));  // the same flow
  Send(vm1_, vm2_, Tcp(1000, 80, 0x10));  // other TCP flags: another record
  // A frame of 60 zero bytes with only the EtherType set to 0x0806, ARP.
  Bytes arp(60, 0);
  arp[12] = 0x08;
  arp[13] = 0x06;
  Send(vm1_, vm2_, arp);
  IpfixStats s = PortStats("1001");
  EXPECT_EQ(s.flows, 2u);
  EXPECT_EQ(s.currentFlows, 2u);
  // Three TCP packets in two records: the repeated one adds to the record that is there, and only
  // its packet is counted again.
  EXPECT_EQ(s.sampleok, 3u);
  EXPECT_EQ(s.unsupportedproto, 1u);
  EXPECT_EQ(s.sampleerrors, 0u) << "an unsupported frame is no error";

  // The switch's counters are the sum over its ports.
  ASSERT_EQ(Configure(vm2_, PortProp(15, 60, 100000, IPFIX_PROP_FLAG_NO_UPLINK, {c.Where()})), HXK_OK);
  // vm1 goes from 2 flows to 3 and vm2 has 1, so the switch must report 4.
  Send(vm2_, vm1_, Tcp(80, 1000));  // vm2 input and vm1 output
  IpfixStats sw{};
  ASSERT_EQ(Stats(&sw), HXK_OK);
  IpfixStats a = PortStats("1001"), b = PortStats("1002");
  EXPECT_EQ(sw.flows, a.flows + b.flows);
  EXPECT_EQ(sw.sampleok, a.sampleok + b.sampleok);
  EXPECT_EQ(a.flows, 3u);
  EXPECT_EQ(b.flows, 1u);
}

TEST_F(IpfixTest, SamplingRateFiftyRecordsOnePacketInTwoThousand) {
  CollectorSocket c;
  ASSERT_EQ(Configure(vm1_, PortProp(15, 60, 50, IPFIX_PROP_FLAG_NO_UPLINK, {c.Where()})), HXK_OK);
  // A rate of 50 in 100000 is one packet in 2000, so 4000 packets of one flow give two samples.
  for (int i = 0; i < 4000; ++i) Send(vm1_, vm2_, Tcp(1000, 80));
  EXPECT_EQ(PortStats("1001").sampleok, 2u);
}

TEST_F(IpfixTest, OwnExportTrafficIsNotRecorded) {
  CollectorSocket c;
  ASSERT_EQ(Configure(vm1_, PortProp(15, 60, 100000, IPFIX_PROP_FLAG_NO_UPLINK, {c.Where()})), HXK_OK);
  hxk::testing::Ip4Header h;
  h.from = {127, 0, 0, 1};
  h.to = {127, 0, 0, 1};
  // The body begins with 10 in network order, the version number of an IPFIX message.
  const uint8_t body[16] = {0, 10};
  Send(vm1_, vm2_, hxk::testing::UdpFrame(h, 12055, c.port, body));
  // This frame differs from the one before only in its destination port, so the port alone decides
  // which of the two is recorded.
  Send(vm1_, vm2_, hxk::testing::UdpFrame(h, 12055, static_cast<uint16_t>(c.port + 1), body));
  IpfixStats s = PortStats("1001");
  EXPECT_EQ(s.sampleok, 1u) << "only the packet to another port is recorded";
}

TEST_F(IpfixTest, DeviceRefusalsAndUnknownCommands) {
  CollectorSocket c;
  ASSERT_EQ(Configure(vm1_, PortProp(15, 60, 100000, 0, {c.Where()})), HXK_OK);
  IpfixStats s{};
  // The reply buffer is one byte short of the 192 the device asks for; exactly 192 is accepted
  // below.
  EXPECT_EQ(Stats(&s, nullptr, 191), HXK_BAD_PARAM);
  EXPECT_EQ(LogCount("Len should be at least dataInLen 176 dataOutLen 192"), 1u);
  EXPECT_EQ(Stats(&s, nullptr, 192), HXK_OK);
  EXPECT_EQ(Stats(&s, "9999"), HXK_NOT_FOUND);
  EXPECT_EQ(LogCount("Unable to find portID for marrowId : gns-1, zvportID : 9999"), 1u);
  EXPECT_EQ(Stats(&s, "1002"), HXK_NOT_FOUND) << "a port without IPFIX data";
  int fd = hxku_open("/dev/ipfix", 0);
  ASSERT_GE(fd, 0);
  IPFIXIOCtlData d{};
  EXPECT_EQ(hxku_ioctl(fd, 0x1003, &d), -1);
  // The call itself returns only -1; the reason is fetched separately.
  EXPECT_EQ(hxku_last_status(), HXK_NOT_SUPPORTED);
  hxku_close(fd);
}

}  // namespace
}  // namespace ozn::ipfix::testing
