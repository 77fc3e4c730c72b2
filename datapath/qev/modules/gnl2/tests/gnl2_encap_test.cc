// What Geneve and STT share on receive, one table row per encapsulation.
#include "tunnel_lab.h"

namespace gnl2test {
namespace {

enum class Encap { kGeneve, kStt };

// The uplink lab with the Geneve VTEP 10.9.0.3 (label 8) and the STT VTEP
// 10.9.0.4 (label 9).
class Gnl2EncapTest : public TunnelLab, public ::testing::WithParamInterface<Encap> {
 protected:
  void SetUp() override { Build(Lab().Uplink().GeneveVtep().SttVtep()); }

  // `inner` from the encapsulation's VTEP, marked as traced or not: Geneve
  // in its label option's traceflow flag (0x20), STT in its context's
  // fourth byte (0x02).
  void FromVtep(const Bytes& inner, bool marked) {
    if (GetParam() == Encap::kGeneve) {
      Input(uplink_, Geneve(inner, LabelOption(8, marked ? 0x20 : 0)));
      return;
    }
    Bytes stt = SttFrame(inner, 9);
    if (marked) stt[11] |= 0x02;
    InputVerified(SttSegment(stt, 0, uint32_t(stt.size()), marked ? 81 : 80));
  }
};

std::string EncapName(const ::testing::TestParamInfo<Encap>& info) {
  return info.param == Encap::kGeneve ? "Geneve" : "Stt";
}

// A marked frame is a traced one: the round's window opens, the receipt is
// observed, and at the VM's port the traceflow module finds the round and
// reports its delivery in place of the frame. An unmarked frame reaches the
// VM untraced.
TEST_P(Gnl2EncapTest, AMarkedPacketReachesTheVmTraced) {
  auto* window = Export<uint64_t*>("traceflow_global_time", "oznt-traceflow.so");
  ASSERT_NE(window, nullptr);
  const uint64_t before = *window;
  const Bytes inner = TracedFrame();

  FromVtep(inner, false);
  EXPECT_EQ(Take(vm1_), std::vector<Bytes>{inner});
  EXPECT_EQ(vm1Traced_->TakeTraced(), std::vector<bool>{false});
  EXPECT_EQ(*window, before) << "an unmarked packet opens no window";
  EXPECT_EQ(LogCount("Uplink input Port recv TF pkt"), 0u);

  FromVtep(inner, true);
  EXPECT_GT(*window, before);
  EXPECT_EQ(LogCount("Uplink input Port recv TF pkt"), 1u);
  EXPECT_TRUE(WaitLog("TF obsv deliver"));
  EXPECT_TRUE(Take(vm1_).empty());
}

INSTANTIATE_TEST_SUITE_P(Encaps, Gnl2EncapTest, ::testing::Values(Encap::kGeneve, Encap::kStt), EncapName);

}  // namespace
}  // namespace gnl2test
