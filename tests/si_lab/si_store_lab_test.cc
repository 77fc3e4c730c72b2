// The store's rows of a redirection policy, its chain and two paths of two
// hops each (svm1 then svm2, and the other way round), realised by the
// configuration agent's service-insertion application on the module's
// device: vm1's TCP to vm2 goes through both service VMs and back, tshark
// reading SPI and SI 2 then 1 on each; the selected path's status inactive,
// the other path is chosen; the policy deleted, its chain entry is withdrawn
// and the traffic goes straight; the path and chain rows deleted, nothing is
// left programmed.
#include <cstring>
#include <string>
#include <vector>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/si/tests/si_test_support.h"
#include "agents/config/statecache/state_cache.h"
#include "agents/config/store/velkdb_client.h"
#include "common/testing/log_capture.h"
#include "lumo_si_device.h"
#include "tests/si_lab/si_lab.h"

namespace silab {
namespace {

namespace t = CfgAgent::testing;
namespace v = talvor::ozn::velkdb;

constexpr uint32_t kChainNumber = 7;
// Path 1 takes svm1 then svm2 forward; path 2 the other way round and
// crosses a host, so a chain that may choose takes path 1.
constexpr uint32_t kPath1Fwd = 6211, kPath1Rev = 6212, kPath2Fwd = 6221, kPath2Rev = 6222;

uint64_t MacNumber(const Mac& m) {
  uint64_t value = 0;
  for (uint8_t b : m) value = value << 8 | b;
  return value;
}

v::SiServicePathMsg TwoHops(uint64_t id, uint32_t pathId, uint32_t fwdSpi, uint32_t revSpi, int first, int second,
                            uint32_t cross) {
  v::SiServicePathMsg m;
  t::SetId(m.mutable_id(), id);
  m.set_service_path_id(pathId);
  m.set_service_chain_id(kChainNumber);
  const t::HopSpec a{MacNumber(SvmMac(first)), "vif-si-svm" + std::to_string(first)};
  const t::HopSpec b{MacNumber(SvmMac(second)), "vif-si-svm" + std::to_string(second)};
  t::SetDirection(m.mutable_forward_path(), fwdSpi, {a, b}, cross);
  t::SetDirection(m.mutable_reverse_path(), revSpi, {b, a}, cross);
  return m;
}

// The agent's application in this process, its device the host's.
class Agent {
 public:
  explicit Agent(const std::function<int(unsigned, void*)>& device)
      : level_(CfgAgent::cfgAgentLogLevel, CfgAgent::LEVEL_WARN),
        cache_(new CfgAgent::StateCache),
        dispatcher_(new CfgAgent::MsgDispatcher(std::make_shared<CfgAgent::DispatchQueue>())),
        store_(new CfgAgent::VelkdbClient(std::make_shared<CfgAgent::DispatchQueue>(), nullptr)),
        app_(new CfgAgent::SIMain(cache_.get(), dispatcher_.get(), store_.get())) {
    app_->SetDeviceIoctl(device);
    // No service-plane segment here: the MAC table is the lab switch's.
    app_->SetOverlayIoctl([](unsigned, void*) { return -1; });
  }
  ~Agent() { app_->Stop(); }

  void Pass(const CfgAgent::UpdateList& rows) {
    app_->UpdateDesiredState(rows, false);
    t::RunPass(*app_);
  }

 private:
  ozn::testing::ScopedLevel level_;
  boost::intrusive_ptr<CfgAgent::StateCache> cache_;
  boost::intrusive_ptr<CfgAgent::MsgDispatcher> dispatcher_;
  boost::intrusive_ptr<CfgAgent::VelkdbClient> store_;
  boost::intrusive_ptr<CfgAgent::SIMain> app_;
};

class SiStoreLab : public SiLab {
 protected:
  void SetUp() override {
    SiLab::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    agent_ = std::make_unique<Agent>([](unsigned request, void* argument) {
      int fd = hxku_open("/dev/ozn-lumo-pelix", 0);
      if (fd < 0) return -1;
      const int rc = hxku_ioctl(fd, request, argument);
      hxku_close(fd);
      return rc;
    });
  }
  void TearDown() override {
    agent_.reset();
    SiLab::TearDown();
  }

  uint64_t Count(uint32_t cmd) {
    uint64_t n = ~0ull;
    lumo::SIIoctlHeader h{cmd, 0, 0, sizeof n, 0, reinterpret_cast<uintptr_t>(&n)};
    int fd = hxku_open("/dev/ozn-lumo-pelix", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(hxku_ioctl(fd, cmd, &h), 0) << "count " << cmd;
    hxku_close(fd);
    return n;
  }
  // The SPI of the policy's chain entry toward vm2 (0: no entry).
  uint32_t ChainFwdSpi() {
    uint64_t n = Count(lumo::LUMO_SI_IOCTL_CHAIN_COUNT);
    if (n != 1) return 0;
    std::vector<uint8_t> buf(sizeof(lumo::SIListingHeader) + sizeof(lumo::SIChainListing));
    lumo::SIIoctlHeader h{lumo::LUMO_SI_IOCTL_CHAIN_LIST, 0, sizeof n, uint32_t(buf.size()),
                          reinterpret_cast<uintptr_t>(&n), reinterpret_cast<uintptr_t>(buf.data())};
    int fd = hxku_open("/dev/ozn-lumo-pelix", 0);
    EXPECT_EQ(hxku_ioctl(fd, lumo::LUMO_SI_IOCTL_CHAIN_LIST, &h), 0);
    hxku_close(fd);
    lumo::SIChainListing c;
    std::memcpy(&c, buf.data() + sizeof(lumo::SIListingHeader), sizeof c);
    return __builtin_bswap32(c.fwdSpi) >> 8;  // the table keeps 24 bits in network order
  }

  // A connection through the selected path, its frames as svm1 and svm2
  // saw them.
  std::map<int, Seen> Through(const std::string& line) {
    bool arrived = false;
    std::map<int, Seen> seen = Captured({1, 2}, [&] { arrived = NcTcp(line); });
    EXPECT_TRUE(arrived) << line;
    return seen;
  }

  std::unique_ptr<Agent> agent_;
};

// Forward, the first hop gets SI 2 and hands back 1, the second gets 1
// and hands back 0; the reverse path visits them the other way round.
void ExpectPath(std::map<int, SiLab::Seen>& seen, int first, int second, uint32_t fwd, uint32_t rev) {
  const std::string f = std::to_string(fwd), r = std::to_string(rev);
  struct Want {
    int svm;
    std::string prefix;
  } wants[] = {{first, f + ";2;"}, {first, f + ";1;"}, {second, f + ";1;"}, {second, f + ";0;"},
               {second, r + ";2;"}, {second, r + ";1;"}, {first, r + ";1;"}, {first, r + ";0;"}};
  for (const Want& w : wants) {
    EXPECT_GE(seen[w.svm].Tcp(w.prefix), 3u) << "svm" << w.svm << " " << w.prefix << " (SPI;SI;)";
  }
}

TEST_F(SiStoreLab, AChainOfTwoHopsFromTheStoreCarriesTrafficAndFollowsItsPaths) {
  const auto policy = t::Policy(2, 1, v::ON_FAILURE_DROP);
  const auto chain = t::Chain(1, kChainNumber);
  auto path1 = TwoHops(5, 1, kPath1Fwd, kPath1Rev, 1, 2, 0);
  const auto path2 = TwoHops(6, 2, kPath2Fwd, kPath2Rev, 2, 1, 1);
  agent_->Pass({t::ChainRow(chain), t::PolicyRow(policy), t::PathRow(path1), t::PathRow(path2)});
  ASSERT_NO_FATAL_FAILURE(AddServiceVm(1));
  ASSERT_NO_FATAL_FAILURE(AddServiceVm(2));
  ASSERT_NO_FATAL_FAILURE(StartBouncer(1));
  ASSERT_NO_FATAL_FAILURE(StartBouncer(2));
  ASSERT_NO_FATAL_FAILURE(RedirectTcp(t::IdText(2)));
  EXPECT_EQ(ChainFwdSpi(), kPath1Fwd);
  EXPECT_EQ(Count(lumo::LUMO_SI_IOCTL_NSH_COUNT), 8u) << "two paths, two hops, two directions";
  {
    SCOPED_TRACE("path 1");
    auto seen = Through("through svm1 and svm2");
    ExpectPath(seen, 1, 2, kPath1Fwd, kPath1Rev);
    EXPECT_EQ(seen[1].Tcp(std::to_string(kPath2Fwd) + ";"), 0u);
  }

  path1.mutable_forward_path()->set_is_active(false);
  agent_->Pass({t::PathRow(path1)});
  EXPECT_EQ(ChainFwdSpi(), kPath2Fwd) << "the other path";
  {
    SCOPED_TRACE("path 2");
    auto seen = Through("through svm2 and svm1");
    ExpectPath(seen, 2, 1, kPath2Fwd, kPath2Rev);
    EXPECT_EQ(seen[1].Tcp(std::to_string(kPath1Fwd) + ";"), 0u);
  }

  agent_->Pass({t::PolicyRow(policy, CfgAgent::OPERATION_DELETE)});
  EXPECT_EQ(Count(lumo::LUMO_SI_IOCTL_CHAIN_COUNT), 0u) << "the chain entry withdrawn";
  {
    SCOPED_TRACE("no policy");
    auto seen = Through("straight");
    for (int n : {1, 2}) {
      std::string lines;
      for (const std::string& l : seen[n].nsh) lines += l + "\n";
      EXPECT_EQ(seen[n].Tcp(""), 0u) << "svm" << n << " saw the connection:\n" << lines;
    }
  }
  agent_->Pass({t::PathRow(path1, CfgAgent::OPERATION_DELETE), t::PathRow(path2, CfgAgent::OPERATION_DELETE),
                t::ChainRow(chain, CfgAgent::OPERATION_DELETE)});
  EXPECT_EQ(Count(lumo::LUMO_SI_IOCTL_NSH_COUNT), 0u);
  EXPECT_EQ(Count(lumo::LUMO_SI_IOCTL_PROXY_COUNT), 0u);
}

}  // namespace
}  // namespace silab
