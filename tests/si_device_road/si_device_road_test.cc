// The configuration agent's service-insertion application against the
// firewall module's device "ozn-lumo-pelix" in a host of its own: a pass over
// a policy, its chain and a path of two hops each way fills the chain, NSH and
// proxy tables as the module lists them, and delete rows empty them again.
#include <signal.h>
#include <stdlib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/si/tests/si_test_support.h"
#include "agents/config/statecache/state_cache.h"
#include "agents/config/store/velkdb_client.h"
#include "common/testing/log_capture.h"
#include "hxkuser/hxku.h"
#include "lumo_si_device.h"
#include "lumofw/lumofw.h"
#include "platform/hxktest/host_program.h"

namespace CfgAgent::testing {
namespace {

using lumo::SIIoctlHeader;
using lumo::SIListingHeader;

constexpr uint32_t kNotFound = HXK_NOT_FOUND;

// The SPI as the module's tables keep it: 24 bits, network order.
uint32_t TableSpi(uint32_t spi) { return __builtin_bswap32(spi) >> 8; }

uint64_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

uint64_t Count(uint32_t cmd) {
  uint64_t n = ~0ull;
  SIIoctlHeader h{cmd, 0, 0, sizeof n, 0, Addr(&n)};
  EXPECT_EQ(SI_Ioctl(cmd, &h), 0) << "count " << cmd << ": " << std::hex << hxku_last_status();
  return n;
}

// The table's records, listed as a caller does: its count, then room for
// exactly that many.
template <typename Record>
std::vector<Record> List(uint32_t countCmd, uint32_t listCmd) {
  uint64_t n = Count(countCmd);
  if (n == ~0ull) return {};
  std::vector<uint8_t> buf(sizeof(SIListingHeader) + n * sizeof(Record));
  SIIoctlHeader h{listCmd, 0, sizeof n, uint32_t(buf.size()), Addr(&n), Addr(buf.data())};
  EXPECT_EQ(SI_Ioctl(listCmd, &h), 0) << "listing " << listCmd << ": " << std::hex << hxku_last_status();
  SIListingHeader head;
  memcpy(&head, buf.data(), sizeof head);
  EXPECT_EQ(head.written, n);
  std::vector<Record> out(std::min<uint64_t>(head.written, n));
  if (!out.empty()) memcpy(out.data(), buf.data() + sizeof head, out.size() * sizeof(Record));
  return out;
}

std::string MacText(const uint8_t (&mac)[6]) {
  uint64_t value = 0;
  for (uint8_t b : mac) value = (value << 8) | b;
  return SiMacText(value);
}

// Path 10 of chain 3: forward SPI 110, hops ..a0 and ..a1; reverse SPI 210,
// hops ..a8 and ..a9 (si_test_support.h).
constexpr uint32_t kPathNumber = 10, kChainNumber = 3, kFwdSpi = 110, kRevSpi = 210;
const char* const kFwdMacs[] = {"0a:00:00:00:00:a0", "0a:00:00:00:00:a1"};
const char* const kRevMacs[] = {"0a:00:00:00:00:a8", "0a:00:00:00:00:a9"};

// (code, kernel status) of every command the device refused.
using Refusals = std::vector<std::pair<uint32_t, uint32_t>>;

class Agent {
 public:
  Agent()
      : level_(cfgAgentLogLevel, LEVEL_WARN),
        cache_(new StateCache),
        dispatcher_(new MsgDispatcher(std::make_shared<DispatchQueue>())),
        store_(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr)),
        app_(new SIMain(cache_.get(), dispatcher_.get(), store_.get())) {
    // The library's own entry, watched for what the device refuses.
    app_->SetDeviceIoctl([this](unsigned request, void* argument) {
      const int rc = SI_Ioctl(request, argument);
      if (rc != 0) refused_.emplace_back(request, hxku_last_status());
      return rc;
    });
    // No service-plane segment is configured, so no MAC-table command is sent.
    app_->SetOverlayIoctl([](unsigned, void*) { return -1; });
  }
  ~Agent() { app_->Stop(); }

  void Pass(const UpdateList& rows) {
    app_->UpdateDesiredState(rows, false);
    RunPass(*app_);
  }
  Refusals TakeRefused() { return std::exchange(refused_, {}); }

 private:
  ozn::testing::ScopedLevel level_;
  boost::intrusive_ptr<StateCache> cache_;
  boost::intrusive_ptr<MsgDispatcher> dispatcher_;
  boost::intrusive_ptr<VelkdbClient> store_;
  boost::intrusive_ptr<SIMain> app_;
  Refusals refused_;
};

void ExpectHalf(const char* dir, uint32_t spi, uint32_t si, uint32_t scid, const uint8_t (&mac)[6], uint8_t valid,
                uint8_t redirect, uint32_t wantSpi, const char* wantMac) {
  SCOPED_TRACE(dir);
  EXPECT_EQ(spi, TableSpi(wantSpi));
  EXPECT_EQ(si, 2u) << "two hops: the first has SI 2";
  EXPECT_EQ(scid, kChainNumber);
  EXPECT_EQ(MacText(mac), wantMac);
  EXPECT_EQ(valid, 1);
  EXPECT_EQ(redirect, 1) << "the hops redirect";
}

// The policy's chain row with the path's first hops, its failure policy.
void ExpectServedChain() {
  auto chains = List<lumo::SIChainListing>(lumo::LUMO_SI_IOCTL_CHAIN_COUNT, lumo::LUMO_SI_IOCTL_CHAIN_LIST);
  ASSERT_EQ(chains.size(), 1u);
  const auto& c = chains[0];
  EXPECT_EQ(std::string(c.uuid, strnlen(c.uuid, sizeof c.uuid)), IdText(2));
  ExpectHalf("fwd", c.fwdSpi, c.fwdSi, c.fwdScid, c.fwdMac, c.fwdValid, c.fwdRedirect, kFwdSpi, kFwdMacs[0]);
  ExpectHalf("rev", c.revSpi, c.revSi, c.revScid, c.revMac, c.revValid, c.revRedirect, kRevSpi, kRevMacs[0]);
  EXPECT_EQ(c.failurePolicy, 1) << "ON_FAILURE_DROP";
}

// One NSH entry per hop, SI counting down; one proxy entry per hop MAC.
void ExpectPathEntries() {
  using Entry = std::tuple<uint32_t, uint32_t, std::string>;
  std::vector<Entry> nsh;
  for (const auto& n : List<lumo::SINshListing>(lumo::LUMO_SI_IOCTL_NSH_COUNT, lumo::LUMO_SI_IOCTL_NSH_LIST)) {
    EXPECT_EQ(n.valid, 1);
    EXPECT_EQ(n.serviceType, 0);
    EXPECT_EQ(n.redirect, 1);
    nsh.emplace_back(n.spi, n.si, MacText(n.mac));
  }
  std::sort(nsh.begin(), nsh.end());
  std::vector<Entry> want{{TableSpi(kFwdSpi), 1, kFwdMacs[1]}, {TableSpi(kFwdSpi), 2, kFwdMacs[0]},
                          {TableSpi(kRevSpi), 1, kRevMacs[1]}, {TableSpi(kRevSpi), 2, kRevMacs[0]}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(nsh, want);

  std::vector<std::string> macs;
  for (const auto& p : List<lumo::SIProxyListing>(lumo::LUMO_SI_IOCTL_PROXY_COUNT, lumo::LUMO_SI_IOCTL_PROXY_LIST)) {
    SCOPED_TRACE(MacText(p.mac));
    EXPECT_EQ(p.proxyMode, 1);
    EXPECT_EQ(p.canServiceDecrement, 1);
    EXPECT_EQ(p.livenessSupport, 1);
    EXPECT_EQ(p.copyRedirect, 1);
    macs.push_back(MacText(p.mac));
  }
  std::sort(macs.begin(), macs.end());
  EXPECT_EQ(macs, (std::vector<std::string>{kFwdMacs[0], kFwdMacs[1], kRevMacs[0], kRevMacs[1]}));
  EXPECT_EQ(Count(lumo::LUMO_SI_IOCTL_FAILED_SPI_COUNT), 0u) << "both directions active";
}

void RunRoad() {
  Agent agent;
  const auto policy = Policy(2, 1, v::ON_FAILURE_DROP);
  const auto chain = Chain(1, kChainNumber);
  const auto path = Path(5, kPathNumber, kChainNumber, 2);

  agent.Pass({ChainRow(chain), PolicyRow(policy), PathRow(path)});
  ExpectServedChain();
  ExpectPathEntries();
  // A new path is withdrawn before it is first programmed: its four NSH
  // deletes find nothing yet.
  EXPECT_EQ(agent.TakeRefused(), (Refusals(4, {SI_CMD_DELETE_NSH_ENTRIES, kNotFound})));

  // A pass without changes sends the path again; nothing moves.
  agent.Pass({});
  ExpectServedChain();
  ExpectPathEntries();
  EXPECT_TRUE(agent.TakeRefused().empty());

  // The path's delete row: its NSH and proxy entries go, the policy keeps
  // its failure policy with no path.
  agent.Pass({PathRow(path, OPERATION_DELETE)});
  EXPECT_TRUE(agent.TakeRefused().empty());
  auto chains = List<lumo::SIChainListing>(lumo::LUMO_SI_IOCTL_CHAIN_COUNT, lumo::LUMO_SI_IOCTL_CHAIN_LIST);
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(chains[0].fwdSpi, kSiNoPath);
  EXPECT_EQ(chains[0].revSpi, kSiNoPath);
  EXPECT_EQ(MacText(chains[0].fwdMac), "00:00:00:00:00:00");
  EXPECT_EQ(chains[0].failurePolicy, 1);
  EXPECT_EQ(Count(lumo::LUMO_SI_IOCTL_NSH_COUNT), 0u);
  EXPECT_EQ(Count(lumo::LUMO_SI_IOCTL_PROXY_COUNT), 0u);

  // The policy's and the chain's: nothing is left.
  agent.Pass({PolicyRow(policy, OPERATION_DELETE), ChainRow(chain, OPERATION_DELETE)});
  EXPECT_TRUE(agent.TakeRefused().empty());
  EXPECT_EQ(Count(lumo::LUMO_SI_IOCTL_CHAIN_COUNT), 0u);
  EXPECT_EQ(Count(lumo::LUMO_SI_IOCTL_NSH_COUNT), 0u);
  EXPECT_EQ(Count(lumo::LUMO_SI_IOCTL_FAILED_SPI_COUNT), 0u);

  // A policy deleted while its path is selected: the failure-policy delete
  // (flag 1) removes the whole chain row, so the chain delete after it
  // (flag 0) finds nothing. The row is gone all the same.
  agent.Pass({ChainRow(chain), PolicyRow(policy), PathRow(path)});
  ExpectServedChain();
  agent.TakeRefused();
  agent.Pass({PolicyRow(policy, OPERATION_DELETE)});
  EXPECT_EQ(agent.TakeRefused(), (Refusals{{SI_CMD_DELETE_CHAIN_ENTRIES, kNotFound}}));
  EXPECT_EQ(Count(lumo::LUMO_SI_IOCTL_CHAIN_COUNT), 0u);
  EXPECT_EQ(Count(lumo::LUMO_SI_IOCTL_NSH_COUNT), 4u) << "the path stays programmed";
  agent.Pass({PathRow(path, OPERATION_DELETE), ChainRow(chain, OPERATION_DELETE)});
  EXPECT_TRUE(agent.TakeRefused().empty());
  EXPECT_EQ(Count(lumo::LUMO_SI_IOCTL_NSH_COUNT), 0u);
  EXPECT_EQ(Count(lumo::LUMO_SI_IOCTL_PROXY_COUNT), 0u);
}

// The library keeps its device handle for the life of the process, so a
// child runs the agent's side; its end closes the handle.
TEST(SiDeviceRoadTest, APassProgramsTheModulesTablesAndDeleteRowsEmptyThem) {
  hxk::test::HostProgram host(HXKHOST_PATH,
                              "name: host-1\npcpus: 4\nmachineMemory: 32G\n"
                              "modulePath: [" HXK_MODULE_DIR "]\nmodules: [ozn-lumo]\n",
                              "si-device-road");
  ASSERT_TRUE(host.ready()) << host.err();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("HXK_ROOT", host.root().c_str(), 1);
    RunRoad();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's failures are above";
  EXPECT_TRUE(host.Stop()) << host.stopError();
  EXPECT_EQ(host.stopError().find("LEAK:"), std::string::npos) << host.stopError();
}

}  // namespace
}  // namespace CfgAgent::testing
