// Traced frames on the leaf and uplink paths, observed on the traceflow
// channel.
#include "tunnel_lab.h"

namespace gnl2test {
namespace {

// Traced frames on the leaf and uplink paths, with the agent's end of the
// traceflow module's channel reading the observations the overlay sends.
class Gnl2TraceflowTest : public TunnelLab {
 protected:
  void SetUp() override { Build(Lab().Routers().Uplink().GeneveVtep().SttVtep().Replicate().TraceflowPeer()); }
  std::vector<Bytes> Observations() { return peer_.Observations(); }
  // Forward observations as "local remote label context uplink".
  static std::vector<std::string> Forwards(const std::vector<Bytes>& obs) {
    std::vector<std::string> out;
    for (const Bytes& m : obs) {
      if (Be(m, 0, 2) != 2) continue;
      char line[160];
      std::snprintf(line, sizeof line, "%u.%u.%u.%u %u.%u.%u.%u %llu %016llx %s", m[30], m[31], m[32], m[33], m[34],
                    m[35], m[36], m[37], static_cast<unsigned long long>(Be(m, 38, 4)),
                    static_cast<unsigned long long>(Be(m, 42, 8)), reinterpret_cast<const char*>(m.data() + 50));
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static uint64_t Be(const Bytes& m, size_t at, size_t n) { return TraceflowPeer::Be(m, at, n); }
  // A frame whose IP packet ends with the round's identifier (0xa0..0xaf).
  static Bytes RoundFrame(const Mac& dst, const Mac& src) {
    Bytes payload(24, 0x33);
    for (uint8_t i = 0; i < 16; ++i) payload.push_back(uint8_t(0xa0 + i));
    Ip4Header h{src, dst, -1, {10, 0, 0, 1}, {10, 0, 0, 2}};
    return hxk::testing::UdpFrame(h, 7000, 7001, payload);
  }
  // The frame sent from `port` as traced (its receipt already reported by
  // traceflow's own hook, or not), with a VNI and VLAN when given.
  void SendTraced(hxk_PortID port, const Bytes& frame, uint64_t attr = 1, uint32_t vni = 0, uint16_t vlan = 0) {
    InputWith(port, frame, [&](hxk_Pkt* pkt) {
      ASSERT_EQ(ozn_PktAttrSet(pkt, OZN_PKT_ATTR_SLOT_BASE + 7, attr), HXK_OK);
      if (vni) hxk_PktVNISet(pkt, vni);
      if (vlan) hxk_PktVlanIDSet(pkt, vlan);
    });
  }
};

// A traced frame leaves the uplink observed with its tunnel's outer
// addresses, our label and, for STT, its context; VXLAN cannot carry the
// mark on, so the frame is not observed and goes no further.
TEST_F(Gnl2TraceflowTest, ATracedFrameLeavesObservedInGeneveAndSttButNotVxlan) {
  const Bytes round = RoundFrame(kRemoteVmMac, kVm1Mac);
  const Bytes inner = InnerFrame(kVm1Mac, kRemoteVmMac);
  Input(uplink_, Geneve(inner, LabelOption(8)));
  ASSERT_EQ(Take(vm1_).size(), 1u);
  SendTraced(vm1_, round);
  std::vector<Bytes> out = GenevePackets();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Bytes(out[0].end() - long(round.size()), out[0].end()), round);
  EXPECT_EQ(out[0][54] & 0x20, 0x20) << "the label option's traceflow flag";
  EXPECT_EQ(Forwards(Observations()), std::vector<std::string>{"10.9.0.1 10.9.0.3 1 0000000000000000 zv-uplink0"});

  const Bytes stt = SttFrame(inner, 9);
  InputVerified(SttSegment(stt, 0, uint32_t(stt.size()), 90));
  ASSERT_EQ(Take(vm1_).size(), 1u);
  SendTraced(vm1_, round);
  out = SttPackets();
  ASSERT_EQ(out.size(), 1u);
  // The context: VNI 5001, the traceflow flag, label 1.
  EXPECT_EQ(Forwards(Observations()), std::vector<std::string>{"10.9.0.1 10.9.0.4 1 0013890200001000 zv-uplink0"});

  Input(uplink_, Vxlan(inner, 5001));
  ASSERT_EQ(Take(vm1_).size(), 1u);
  const size_t refused = LogCount("Uplink output get TF not VXSTT|GENEVE");
  SendTraced(vm1_, round);
  EXPECT_TRUE(Take(uplink_).empty());
  EXPECT_EQ(LogCount("Uplink output get TF not VXSTT|GENEVE"), refused + 1);
  EXPECT_TRUE(Forwards(Observations()).empty());
  // Untraced, the same frame leaves.
  Input(vm1_, round);
  EXPECT_EQ(TunnelPackets(uplink_).size(), 1u);
}

// A flooded traced frame: every replica that leaves is observed; the VXLAN
// copy, which cannot be, stays behind while the others go.
TEST_F(Gnl2TraceflowTest, EachReplicaOfATracedFloodIsObserved) {
  Mode(2);
  SendTraced(vm1_, RoundFrame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kVm1Mac));
  EXPECT_EQ(Decode(Take(uplink_)), (std::vector<std::string>{"10.9.0.3 geneve", "10.9.0.4 stt"}));
  EXPECT_EQ(Forwards(Observations()),
            (std::vector<std::string>{"10.9.0.1 10.9.0.3 1 0000000000000000 zv-uplink0",
                                      "10.9.0.1 10.9.0.4 1 0013890200001000 zv-uplink0"}));
}

// On a trunk a traced frame with a network is observed entering it and
// kept; one without is delivered to its VLAN there and goes no further. A
// VM port's traced frame is kept without an observation of the overlay's.
// The logical-switch observations carry no UUIDs the overlay could give, so
// the traceflow module refuses them: its lines show each one.
TEST_F(Gnl2TraceflowTest, TrunksObserveTracedFramesAndEndThoseWithoutANetwork) {
  ASSERT_NO_FATAL_FAILURE(Trunks());
  const char* kIn = "TF obsv logical rcv get gnr UUID fail";
  const char* kOut = "TF obsv logical fwd get gnr UUID fail";
  const Bytes toRtr2 = RoundFrame(kRtr2Mac, kRtr1Mac);
  struct Case {
    const char* what;
    hxk_PortID from;
    uint64_t attr;
    uint32_t vni;
    uint16_t vlan;
    size_t arrived, inObsv;
  } cases[] = {
      {"trunk, network, receipt not yet reported", rtr1_, 0, 5001, 0, 1, 2},
      {"trunk, network, receipt reported", rtr1_, 1, 5001, 0, 1, 1},
      {"trunk, no network", rtr1_, 0, 0, 7, 0, 0},
      {"VM port", vm1_, 1, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t in = LogCount(kIn), out = LogCount(kOut);
    SendTraced(c.from, c.from == vm1_ ? RoundFrame(kRtr2Mac, kVm1Mac) : toRtr2, c.attr, c.vni, c.vlan);
    EXPECT_EQ(Take(rtr2_).size(), c.arrived);
    EXPECT_TRUE(WaitLog(kIn, in + c.inObsv));
    EXPECT_TRUE(WaitLog(kOut, out + c.arrived)) << "leaving by the trunk rtr2";
    std::vector<Bytes> obs = Observations();
    if (c.arrived == 0) {
      ASSERT_EQ(obs.size(), 1u);
      EXPECT_EQ(Be(obs[0], 0, 2), 5u) << "deliver";
      EXPECT_EQ(Be(obs[0], 30, 2), 2u) << "to a VLAN";
      EXPECT_EQ(Be(obs[0], 48, 4), 7u);
    } else {
      EXPECT_TRUE(obs.empty());
    }
    EXPECT_EQ(LogCount(kIn), in + c.inObsv);
  }
  Take(uplink_);
}

}  // namespace
}  // namespace gnl2test
