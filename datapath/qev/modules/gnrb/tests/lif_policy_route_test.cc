// A local-only instance whose LIF has policy routes of its own: what
// arrives on that LIF is routed by them first, without the reverse-path
// check, and the lookup cache keeps its decisions apart from other LIFs'.
#include <string>
#include <vector>

#include "gnrb_forward_fixture.h"

namespace gnrbtest {
namespace {

class LifPolicyRouteTest : public ForwardTest {
 protected:
  void SetUp() override {
    instType_ = kInstTypeLocal;
    ForwardTest::SetUp();
    if (HasFatalFailure()) return;
    StaticNeighbour(l2_, "10.0.2.5", kVm2Mac);
    char err[256];
    uint32_t errLen = sizeof err;
    // 10.0.9.0/24 through vm2 by l1's policy only; both LIFs check sources
    // strictly.
    ASSERT_EQ(GnrUpdateLifPolicy(kRouteOpAdd, Name("l1").text, kRtGateway, A("10.0.9.0"), GnrLenToMask(24),
                                 A("10.0.2.5"), 1, nullptr, 0, err, &errLen),
              HXK_OK);
    l1_->urpfMode = 2;
    l2_->urpfMode = 2;
  }
};

TEST_F(LifPolicyRouteTest, TheLifsOwnRoutesComeFirstAndOnlyForIt) {
  struct Case {
    const char* name;
    int fromVm;
    uint16_t vlan;
    uint32_t src;
    const char* want;  // what reaches vm2 from the router, tshark's fields
  } cases[] = {
      // The source is not routed back by l1, and the packet goes all the same.
      {"from l1, a source from elsewhere", 0, kVlan1, A("192.0.2.7"), "00:50:56:00:00:02;192.0.2.7;10.0.9.5;63\n"},
      {"from l1", 0, kVlan1, A("10.0.1.5"), "00:50:56:00:00:02;10.0.1.5;10.0.9.5;63\n"},
      // l2 has no such route: unreachable goes back to vm2.
      {"from l2", 1, kVlan2, A("10.0.2.5"), "00:50:56:00:00:02;10.0.2.1;10.0.2.5;3\n"},
  };
  for (int round = 0; round < 2; ++round) {  // the second from the lookup cache
    for (const Case& c : cases) {
      Ip4 h;
      h.src = c.src;
      h.dst = A("10.0.9.5");
      ToRouter(Frame(h, GNR_COMMON_VMAC, c.fromVm == 0 ? kVm1Mac : kVm2Mac), c.vlan, c.fromVm);
      std::vector<Bytes> got = Await(1, 1);
      ASSERT_EQ(got.size(), 1u) << c.name << " round " << round;
      const bool icmp = c.fromVm == 1;
      EXPECT_EQ(Dissect(got, {"eth.dst", "ip.src", "ip.dst", icmp ? "icmp.type" : "ip.ttl"}), c.want)
          << c.name << " round " << round;
    }
  }
  EXPECT_EQ(l1_->counter[kLifUrpfDrop], 0u);
}

}  // namespace
}  // namespace gnrbtest
