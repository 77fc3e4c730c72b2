// One service VM on a chain of one hop, programmed on the module's device:
// vm1's TCP to vm2 under a redirect rule goes through svm1's bouncer both
// ways, as tshark on svm1's interface reads it; svm1 stopped, its probes go
// unanswered, it is marked down and the chain's failure policy decides new
// connections; restarted, it is up again and traffic goes through it.
// Frames returned with a wrong path, index or length are dropped and counted.
#include <cstring>
#include <string>

#include "tests/si_lab/si_lab.h"

namespace silab {
namespace {

constexpr const char* kPolicy = "6a2c0001-0000-4000-8000-000000000062";
constexpr uint32_t kFwdSpi = 6201, kRevSpi = 6202;
constexpr uint16_t kChainId = 62;
constexpr uint8_t kDrop = 1, kAllow = 2;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class SiModuleLab : public SiLab {
 protected:
  void SetUp() override {
    SiLab::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(SetHops({Hop(kFwdSpi, 1, SvmMac(1)), Hop(kRevSpi, 1, SvmMac(1))}), HXK_OK);
    ASSERT_NO_FATAL_FAILURE(AddServiceVm(1));
    ASSERT_NO_FATAL_FAILURE(StartBouncer(1));
    ASSERT_EQ(SetChain(kDrop), HXK_OK);
    ASSERT_NO_FATAL_FAILURE(RedirectTcp(kPolicy));
  }
  uint32_t SetChain(uint8_t failurePolicy) {
    CfgAgent::SiChainEntry e{};
    std::strcpy(e.policyId, kPolicy);
    e.fwd = Half(kFwdSpi, 1, kChainId, SvmMac(1));
    e.rev = Half(kRevSpi, 1, kChainId, SvmMac(1));
    e.failurePolicy = failurePolicy;
    return SiLab::SetChain(e);
  }
};

// Each frame of the connection is seen twice on svm1: on its way in with
// the chain's SI and back with the SI the bouncer lowered.
TEST_F(SiModuleLab, RedirectedTcpGoesThroughTheServiceVmBothWays) {
  bool arrived = false;
  const Seen seen = Captured(1, [&] { arrived = NcTcp("through svm1"); });
  EXPECT_TRUE(arrived);
  for (const char* decoded : {"Generic Network Virtualization Encapsulation", "Transparent Ethernet bridging (0x6558)",
                              "(0x0104) Type: 0x26", "Dst Port: 5062", "Src Port: 5062"}) {
    EXPECT_NE(seen.geneve.find(decoded), std::string::npos) << decoded;
  }
  // vm1's side goes under the forward SPI, vm2's under the reverse one.
  const std::string port = std::to_string(kTcpPort);
  for (const std::string& line : seen.nsh) {
    if (seen.Tcp(line) == 0) continue;  // the proxy's probes
    const bool fromVm1 = line.compare(line.size() - port.size() - 1, port.size() + 1, ";" + port) == 0;
    EXPECT_EQ(line.substr(0, line.find(';')), std::to_string(fromVm1 ? kFwdSpi : kRevSpi)) << line;
  }
  for (uint32_t spi : {kFwdSpi, kRevSpi}) {
    for (const char* si : {";1;", ";0;"}) {
      EXPECT_GE(seen.Tcp(std::to_string(spi) + si), 3u) << spi << si << " (SPI;SI): the handshake and the data";
    }
  }
}

// Four probes unanswered mark the endpoint down; what the proxy then sends
// back carries the failure action, and the chain's failure policy decides:
// drop refuses the connection, allow lets it by svm1. One answer marks it
// up again and connections go through svm1 once more.
TEST_F(SiModuleLab, AStoppedServiceVmIsMarkedDownAndTheFailurePolicyApplies) {
  EXPECT_TRUE(NcTcp("before"));
  const size_t downs = Count(HostLog(), "is down!");
  StopBouncer(1);
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return Count(HostLog(), "is down!") > downs; }, 8s, 100ms)) << HostLog();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
  EXPECT_LE(took.count(), 6000) << "four probes a second apart";
  std::fprintf(stderr, "[ lab      ] marked down %lld ms after the bouncer stopped\n", (long long)took.count());
  EXPECT_FALSE(NcTcp("while down, dropped"));
  ASSERT_EQ(SetChain(kAllow), HXK_OK);
  EXPECT_TRUE(NcTcp("while down, allowed", 10));

  ASSERT_EQ(SetChain(kDrop), HXK_OK);
  const size_t ups = Count(HostLog(), "to_Active");
  ASSERT_NO_FATAL_FAILURE(StartBouncer(1));
  EXPECT_TRUE(Eventually([&] { return Count(HostLog(), "to_Active") > ups; }, 5s, 100ms)) << HostLog();
  EXPECT_TRUE(NcTcp("up again"));
  EXPECT_TRUE(Bouncer(1).WaitForOutput("oam=0", 5s)) << "the connection went by svm1: " << Bouncer(1).out();
}

// What the bouncer spoils in the frames it returns, and the proxy's counter
// (its place in the device's listing) that the drop shows in; the
// connection does not come about.
TEST_F(SiModuleLab, SpoiledReturnedFramesAreDroppedAndCounted) {
  constexpr size_t kFromSvm = 0, kBadEncapsulation = 4, kUnknownNextHop = 13;
  const struct {
    const char* spoil;
    size_t counter;
  } cases[] = {{"path", kUnknownNextHop}, {"index", kUnknownNextHop}, {"length", kBadEncapsulation}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spoil);
    StopBouncer(1);
    ASSERT_NO_FATAL_FAILURE(StartBouncer(1, c.spoil));
    const std::vector<uint64_t> before = ProxyCounters(1);
    EXPECT_FALSE(NcTcp(std::string("spoiled ") + c.spoil, 2));
    const std::vector<uint64_t> after = ProxyCounters(1);
    EXPECT_GE(after[c.counter] - before[c.counter], 2u) << "the SYN and its retransmission at least";
    EXPECT_GT(after[kFromSvm], before[kFromSvm]);
  }
  StopBouncer(1);
  ASSERT_NO_FATAL_FAILURE(StartBouncer(1));
  EXPECT_TRUE(NcTcp("unspoiled"));
}

}  // namespace
}  // namespace silab
