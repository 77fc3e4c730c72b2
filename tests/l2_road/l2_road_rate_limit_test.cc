// A broadcast rate limit the controller sets on hostA's port caps what the
// VM floods at that many broadcasts a second. What the limit dropped is
// switch security's own counter of the port, read from hxkhost over the
// module's management interface as a tool on the host reads it; the VM's
// sender says how long the flood took, which bounds how many may pass.
// Root only, else skipped.
#include <cmath>
#include <cstring>
#include <thread>

#include "hxkuser/hxkmgmt.h"
#include "tests/l2_road/l2_road.h"

namespace {

using namespace l2road;

// The module's interface as both sides compile it: nine callbacks {id,
// request size, reply size}; the stats batch (19) takes up to 16 port keys
// {GNS id 48, port id 64} and a count, and answers 148 bytes per port: 18
// u64 counters, then a u32 status.
constexpr uint32_t kSwSecCallbacks[9][3] = {{16, 112, 335924}, {17, 112, 3407}, {18, 148, 4},
                                            {19, 1793, 2372},  {20, 112, 614412}, {21, 112, 4808},
                                            {22, 112, 965},    {23, 112, 335924}, {24, 1, 4}};
constexpr uint32_t kStatsBatch = 19, kStatsEntry = 148;
constexpr int kTxBroadcastDrops = 7;  // SWSEC_STAT_RL_BCAST_TX

class SwSecCounters {
 public:
  // The interface of the hxkhost under `root`.
  explicit SwSecCounters(const std::string& root) {
    for (int i = 0; i < 9; ++i) {
      hxk_MgmtCallbackInfo& c = table_[i];
      c = {};
      c.location = HXK_MGMT_LOCATION_KERNEL;
      c.synchronous = 1;
      c.numParams = 2;
      c.paramTypes[0] = HXK_MGMT_PARAM_IN;
      c.paramTypes[1] = HXK_MGMT_PARAM_OUT;
      c.callbackId = kSwSecCallbacks[i][0];
      c.paramSizes[0] = kSwSecCallbacks[i][1];
      c.paramSizes[1] = kSwSecCallbacks[i][2];
    }
    hxk_MgmtApiSignature sig{};
    sig.version = 0x01000000;
    std::snprintf(sig.name, sizeof sig.name, "SwitchSecurity.15945993");
    std::snprintf(sig.vendor, sizeof sig.vendor, "Talvor Inc.");
    sig.numCallbacks = 9;
    sig.callbacks = table_;
    // The user library finds the interface's socket under HXK_ROOT.
    ::setenv("HXK_ROOT", root.c_str(), 1);
    status_ = hxk_MgmtUserInit(&sig, 0, &user_);
  }
  ~SwSecCounters() {
    if (user_) hxk_MgmtUserDestroy(user_);
  }
  HXK_ReturnStatus status() const { return status_; }

  // One counter of a port; false with why when the call or the port failed.
  bool Read(const std::string& gns, const std::string& port, int counter, uint64_t* value, std::string* why) {
    std::vector<uint8_t> in(1793, 0), out(2372, 0);
    std::memcpy(in.data(), gns.data(), std::min<size_t>(gns.size(), 47));
    std::memcpy(in.data() + 48, port.data(), std::min<size_t>(port.size(), 63));
    in[1792] = 1;
    const HXK_ReturnStatus st = hxk_MgmtUserCallbackInvokeInt(user_, 0, kStatsBatch, 2, in.data(), out.data());
    uint32_t batch = 0, entry = 0;
    std::memcpy(&batch, out.data() + out.size() - 4, 4);
    std::memcpy(&entry, out.data() + kStatsEntry - 4, 4);
    if (st != HXK_OK || batch != 0 || entry != 0) {
      *why = "call " + std::to_string(st) + ", batch " + std::to_string(batch) + ", port " + std::to_string(entry);
      return false;
    }
    std::memcpy(value, out.data() + 8 * counter, 8);
    return true;
  }

 private:
  hxk_MgmtCallbackInfo table_[9];
  hxk_MgmtUserHandle user_ = nullptr;
  HXK_ReturnStatus status_ = HXK_FAILURE;
};

TEST_F(L2RoadTest, ABroadcastRateLimitCapsAFloodAtItsRate) {
  const std::string python = ozn::testing::FindPython3With("scapy.all");
  if (python.empty()) GTEST_SKIP() << "no python3 with scapy";
  ASSERT_NO_FATAL_FAILURE(Configure());
  RoadHost& a = hosts_[0];
  SwSecCounters counters(a.root);
  ASSERT_EQ(counters.status(), HXK_OK) << "no switch security interface under " << a.root;
  const std::string gns = "gns-" + a.name, port = CfgAgent::UuidMsgToString(a.PortId());

  // `count` broadcasts as fast as the VM sends them; the seconds it took.
  const std::string flood = R"(
import sys, time
from scapy.all import Ether, IP, UDP, Raw, sendp
mac, ip, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
frames = [Ether(src=mac, dst='ff:ff:ff:ff:ff:ff') / IP(src=ip, dst='192.168.50.255') /
          UDP(sport=4000, dport=9999) / Raw(b'flood-%d' % i) for i in range(count)]
start = time.monotonic()
sendp(frames, iface='eth0', verbose=False)
print('took %.3f' % (time.monotonic() - start), flush=True)
)";
  constexpr int kFlood = 300;
  constexpr int64_t kLimit = 20;
  auto Flood = [&](double* seconds) {
    const ozn::testing::ProcessResult r =
        RunProcess(a.vm->Exec({python, "-c", flood, a.VmMac(), a.VmIp(), std::to_string(kFlood)}));
    const size_t at = r.out.find("took ");
    if (!r.ok() || at == std::string::npos) {
      ADD_FAILURE() << r.Describe();
      return false;
    }
    *seconds = std::stod(r.out.substr(at + 5));
    return true;
  };
  std::string why;
  double seconds = 0;
  // One flood and what the filter dropped of it; false when the counter
  // could not be read or started anew meanwhile (the agent's full sync
  // with the module writes the port's security again, and every write
  // starts the port's counters and rate window anew).
  auto Round = [&](int64_t* dropped) {
    uint64_t before = 0, after = 0;
    if (!counters.Read(gns, port, kTxBroadcastDrops, &before, &why) || !Flood(&seconds) ||
        !counters.Read(gns, port, kTxBroadcastDrops, &after, &why) || after < before)
      return false;
    *dropped = static_cast<int64_t>(after - before);
    return true;
  };
  int64_t dropped = 0;
  // Switch security on the port without a limit: its filter counts, and
  // drops no broadcast.
  v::LogSwitchPortConfigMsg secured = *Port(a);
  secured.mutable_switch_security()->mutable_config_rate_limit()->set_tx_broadcast(0);
  ASSERT_TRUE(Write(a, {&secured}));
  ASSERT_TRUE(Eventually([&] { return Round(&dropped); }, 60s, 200ms)) << why << "\n" << Tail(a.AgentLog());
  EXPECT_EQ(dropped, 0) << "no limit, no broadcast dropped";

  v::LogSwitchPortConfigMsg limited = secured;
  limited.mutable_switch_security()->mutable_config_rate_limit()->set_tx_broadcast(static_cast<uint32_t>(kLimit));
  ASSERT_TRUE(Write(a, {&limited}));
  // The limit reaches the module a little after the write is answered.
  EXPECT_TRUE(Eventually([&] { return Round(&dropped) && dropped > 0; }, 60s, 200ms))
      << "the flood is not capped: " << why << "\n" << Tail(a.AgentLog());

  // A flood into a fresh window: about the limit passes (the VM's own
  // broadcasts, an ARP request, may take a few of its places), and no more
  // than the limit in each second the flood touched. A round that meets the
  // agent's full sync writing the port's security again (its counters and
  // rate window start anew) is flooded again.
  ASSERT_TRUE(Eventually(
      [&] {
        std::this_thread::sleep_for(1100ms);
        return Round(&dropped) && dropped > 0;
      },
      60s, 0ms))
      << why;
  const int64_t passed = kFlood - dropped;
  EXPECT_GE(passed, kLimit / 2) << "dropped " << dropped << " of " << kFlood;
  EXPECT_LE(passed, kLimit * static_cast<int64_t>(std::ceil(seconds) + 1))
      << "dropped " << dropped << " of " << kFlood << " in " << seconds << " s";
}

}  // namespace
