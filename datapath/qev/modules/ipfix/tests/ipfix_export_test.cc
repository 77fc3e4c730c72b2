// Export to a collector socket on loopback, on the manual clock: templates
// at the first tick and every sixty, idle and active expiry, record fields,
// message packing with its sequence numbers and the observation id.
#include <unistd.h>

#include <set>

#include "ipfix_fixture.h"

namespace ozn::ipfix::testing {
namespace {

using ozn::testing::Eventually;

// Adds the collector to the fixture. The property a test sets carries the socket's port, so c_ has
// to exist before Configure is called.
class IpfixExportTest : public IpfixTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "export goes out on a raw socket, which needs root";
    IpfixTest::SetUp();
  }
  // The next message, skipping template messages unless asked for.
  Message Next(bool templates = false) {
    for (;;) {
      Bytes b = c_.Receive();
      // Nothing received gives a Message without sets, so a caller has to check sets before
      // indexing into it.
      if (b.empty()) return {};
      Message m = ReadMessage(b);
      EXPECT_EQ(m.length, b.size());
      if (templates || m.sets.empty() || m.sets[0].first != 2) return m;
    }
  }
  CollectorSocket c_;
};

TEST_F(IpfixExportTest, TemplatesAtTheFirstTickAndEverySixty) {
  ASSERT_EQ(Configure(vm1_, PortProp(15, 60, 100000, IPFIX_PROP_FLAG_NO_UPLINK, {c_.Where()})), HXK_OK);
  Tick();
  Message m = Next(true);
  EXPECT_EQ(m.version, 10);
  EXPECT_EQ(m.domain, 7u);
  EXPECT_EQ(m.sequence, 0u);
  ASSERT_EQ(m.sets.size(), 1u);
  ASSERT_EQ(m.sets[0].first, 2);
  // Eight templates, 256 to 263, none with the observation id.
  const Bytes& set = m.sets[0].second;
  std::vector<uint16_t> ids;
  // The set body starts at the first template header, as ReadMessage has cut off the set header. A
  // field specifier takes 4 bytes, or 8 with an enterprise number.
  for (size_t at = 0; at < set.size();) {
    ids.push_back(Be16(&set[at]));
    uint16_t fields = Be16(&set[at + 2]);
    at += 4;
    for (uint16_t f = 0; f < fields; ++f) {
      EXPECT_NE(Be16(&set[at]), 0x8000 | 898);
      at += (Be16(&set[at]) & 0x8000) ? 8 : 4;
    }
  }
  EXPECT_EQ(ids, (std::vector<uint16_t>{256, 257, 258, 259, 260, 261, 262, 263}));
  // That makes 60 ticks with one message sent; the next templates go out at tick 61, sixty after
  // the first.
  Tick(59);
  EXPECT_EQ(PortStats("1001").pktsSent, 1u);
  Tick();
  EXPECT_EQ(Next(true).sets[0].first, 2);
  EXPECT_EQ(PortStats("1001").pktsSent, 2u);
}

TEST_F(IpfixExportTest, AnIdleFlowGoesOutFifteenToSixteenTicksAfterItsLastPacket) {
  ASSERT_EQ(Configure(vm1_, PortProp(15, 600, 100000, IPFIX_PROP_FLAG_NO_UPLINK, {c_.Where()})), HXK_OK);
  // A port that connects now gets its number from its zvPort id.
  hxk_PortID vm3 = Connect("vm3", false, "1003");
  Send(vm1_, vm3, Tcp(1234, 80, 0x18, 3));
  // 14 ticks are short of the idle timeout of 15, and the two that follow bring the total to 16,
  // past it.
  Tick(14);
  EXPECT_EQ(PortStats("1001").currentFlows, 1u) << "not expired yet";
  Tick(2);
  // The counter is polled because the flow need not be gone by the time Tick returns.
  ASSERT_TRUE(Eventually([&] { return PortStats("1001").currentFlows == 0; }));
  Message m = Next();
  ASSERT_EQ(m.sets.size(), 1u);
  ASSERT_EQ(m.sets[0].first, 256);
  const Bytes& r = m.sets[0].second;
  ASSERT_EQ(r.size(), 72u);
  EXPECT_EQ(Be32(&r[0]), 0x0a000001u);
  EXPECT_EQ(Be32(&r[4]), 0x0a000003u);
  // The frame carries 10 bytes of payload, so its IP length is 20 + 20 + 10 = 50.
  EXPECT_EQ(Be64(&r[8]), 50u) << "octets: the IP length";
  EXPECT_EQ(Be64(&r[16]), 1u) << "packets";
  EXPECT_LE(Be64(&r[24]), Be64(&r[32])) << "start before end";
  EXPECT_EQ(Be16(&r[40]), 1234);
  EXPECT_EQ(Be16(&r[42]), 80);
  EXPECT_EQ(Be32(&r[44]), 1001u) << "ingress: vm1, connected before the switch was active, by its zvPort id";
  EXPECT_EQ(Be32(&r[48]), 0u) << "input side: no egress";
  EXPECT_EQ(r[60], 6) << "protocol";
  EXPECT_EQ(r[61], 1) << "idle timeout";
  EXPECT_EQ(r[62], 0x18) << "TCP flags";
  EXPECT_EQ(r[65], 0) << "input side";
  EXPECT_EQ(Be16(&r[66]), 2) << "ingress kind vNIC";
  EXPECT_EQ(r[71], 0) << "padding";

  // vm3 sends back: its input is named by the number of its zvPort id.
  ASSERT_EQ(Configure(vm3, PortProp(15, 600, 100000, IPFIX_PROP_FLAG_NO_UPLINK, {c_.Where()})), HXK_OK);
  Send(vm3, vm1_, Tcp(80, 1234, 0x18, 3));
  Tick(16);
  std::set<uint32_t> ingress;
  // Both ports are configured now, so two data messages are awaited and their numbers gathered in
  // a set, whichever comes first.
  for (int i = 0; i < 2; ++i) {
    Message d = Next();
    ASSERT_FALSE(d.sets.empty());
    ingress.insert(Be32(&d.sets[0].second[44]));
  }
  EXPECT_TRUE(ingress.count(1003)) << "translated from the zvPort id";
}

TEST_F(IpfixExportTest, ABusyFlowGoesOutAtItsActiveTimeout) {
  ASSERT_EQ(Configure(vm1_, PortProp(15, 30, 100000, IPFIX_PROP_FLAG_NO_UPLINK, {c_.Where()})), HXK_OK);
  // Packets at 0, 10 and 20 seconds leave no gap of 15, so the flow's end after 30 ticks has to
  // come from the active timeout.
  for (int i = 0; i < 3; ++i) {
    Send(vm1_, vm2_, Tcp(1234, 80));
    Tick(10);
  }
  // Idle never expires it (a packet every 10 s); the active wheel at 30 s.
  ASSERT_TRUE(Eventually([&] { return PortStats("1001").currentFlows == 0; }));
  Message m = Next();
  ASSERT_FALSE(m.sets.empty());
  const Bytes& r = m.sets[0].second;
  EXPECT_EQ(r[61], 2) << "active timeout";
  EXPECT_EQ(Be64(&r[16]), 3u) << "the packets of the first 30 seconds";
}

TEST_F(IpfixExportTest, FortyThreeRecordsGoOutInNineteenNineteenAndFive) {
  ASSERT_EQ(Configure(vm1_, PortProp(15, 600, 100000, IPFIX_PROP_FLAG_NO_UPLINK, {c_.Where()})), HXK_OK);
  for (uint16_t i = 0; i < 43; ++i) Send(vm1_, vm2_, Tcp(static_cast<uint16_t>(10000 + i), 80));
  Tick(16);
  std::vector<std::pair<uint32_t, size_t>> got;  // sequence, records
  while (got.size() < 3) {
    Message m = Next();
    ASSERT_FALSE(m.sets.empty()) << "message " << got.size();
    ASSERT_EQ(m.sets.size(), 1u);
    EXPECT_LE(m.length, 1452);
    got.emplace_back(m.sequence, m.sets[0].second.size() / 72);
  }
  // The sequence number is the count of data records sent before the message, hence 0, 19 and 38;
  // the template message ahead of them adds nothing.
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, size_t>>{{0, 19}, {19, 19}, {38, 5}}));
}

TEST_F(IpfixExportTest, AVirtualObservationIDIsInTemplatesAndRecords) {
  ASSERT_EQ(Configure(vm1_, PortProp(15, 600, 50000, IPFIX_PROP_FLAG_NO_UPLINK, {c_.Where()}, "vobs1")), HXK_OK);
  // At 50000 the sampler's map has every second bit set, starting with bit 0, so the first, third
  // and fifth packets are taken and the export doubles 3 to 6.
  for (int i = 0; i < 6; ++i) Send(vm1_, vm2_, Tcp(1234, 80));
  Tick(16);
  Message t = Next(true);
  ASSERT_EQ(t.sets[0].first, 2);
  EXPECT_EQ(Be16(&t.sets[0].second[2]), 22) << "template 256 with the id has 22 fields";
  Message m = Next();
  ASSERT_EQ(m.sets.size(), 1u);
  const Bytes& r = m.sets[0].second;
  ASSERT_EQ(r.size(), 80u);
  EXPECT_EQ(Be64(&r[16]), 6u) << "3 sampled packets at 1 in 2";
  EXPECT_EQ(ozn::testing::ToHex(r.data() + 71, 9), "07766f627331000000");
}

}  // namespace
}  // namespace ozn::ipfix::testing
