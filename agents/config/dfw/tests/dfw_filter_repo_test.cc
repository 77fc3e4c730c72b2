// The filter repository against the firewall module loaded in the test's
// process: vNICs connected with the firewall or the service-insertion
// agent's filter, the module's filter list read through the device, and its
// notices heard on the link "ozn_lumo_hxklink". What the repository hands
// on is recorded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agents/config/dfw/dfw_filter_repo.h"
#include "agents/config/dfw/dfw_filter_wire.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/log_capture.h"
#include "common/testing/wait.h"
#include "hxk/gns.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "platform/hxktest/host_fixture.h"

namespace CfgAgent::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVifKey = "com.talvor.port.extraConfig.vnic.external.id";
constexpr const char* kLsp1 = "0a1b2c3d-0000-4000-8000-000000000001";

// What the repository handed on, one line per call.
class Recorder {
 public:
  DfwFilterRepo::Links Links() {
    DfwFilterRepo::Links l;
    l.requestVifConfig = [this](const std::string& vif, const FilterRecord& r, bool update, int kind) {
      Add("config " + vif + " " + (update ? "update" : "clear") + " " + std::to_string(kind) + " " +
          r.info.filterName);
    };
    l.requestRefresh = [this] { Add("refresh"); };
    l.cleanupFilter = [this](const FilterRecord& r) { Add("cleanup " + r.info.filterName + " " + r.info.agentName); };
    l.updateVifList = [this](const std::string& vif, const FilterRecord&, bool added) {
      Add("vif " + vif + " " + (added ? "added" : "deleted"));
    };
    l.isVifExcluded = [this](const std::string& vif, uint32_t kind) { return excluded.count(vif) != 0; };
    l.excludeFilters = [this](const FilterMap& filters, uint32_t kind) {
      for (const auto& [vif, r] : filters) Add("exclude " + vif + " " + std::to_string(kind));
    };
    return l;
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(calls_);
  }
  bool Saw(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : calls_) {
      if (c == call) return true;
    }
    return false;
  }
  std::set<std::string> excluded;

 private:
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class DfwFilterRepoTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    ::setenv("HXK_ROOT", root().c_str(), 1);
    Load("ozn-lumo");
    hxk::Host::Scope scope(host());
    hxk::net::PortsetOptions ps;
    ps.name = "vs0";
    ps.gnsId = "ds-0";
    portset_ = hxk::net::Switch::Get().CreatePortset(ps, [](hxk_PortID, hxk_PktList*) {});
    ASSERT_NE(portset_, nullptr);
    fd_ = hxku_open("/dev/ozn-lumo", O_RDWR);
    ASSERT_GE(fd_, 0);
    repo_.reset(new DfwFilterRepo);
    repo_->SetLinks(recorder_.Links());
    repo_->SetKernelCall([this](unsigned command, void* argument) { return hxku_ioctl(fd_, command, argument); });
  }
  void TearDown() override {
    if (repo_) repo_->Stop();
    repo_.reset();
    if (fd_ >= 0) hxku_close(fd_);
    {
      hxk::Host::Scope scope(host());
      hxk::net::Switch::Get().Reset();
    }
    HostFixture::TearDown();
    ::unsetenv("HXK_ROOT");
  }

  // A VM's vNIC with one filter of `agent`; an empty VIF id gives none.
  hxk_PortID Connect(const std::string& name, const std::string& vif, const char* agent, const std::string& lsp = "",
                     uint32_t vm = 1) {
    hxk::Host::Scope scope(host());
    char uuid[64];
    std::snprintf(uuid, sizeof uuid, "42 1a 0b 9c 11 22 33 %02x-55 66 77 88 99 aa bb cc", vm);
    hxk::net::PortOptions o{name, false, nullptr, 0, uuid, 1};
    o.gnsPortId = lsp;
    if (!vif.empty()) {
      std::vector<uint8_t> id(vif.begin(), vif.end());
      id.push_back(0);
      o.gnsData.emplace_back(kVifKey, std::move(id));
    }
    o.pktfil.push_back({agent, 0, 0});
    hxk_PortID port = hxk::net::Switch::Get().ConnectPort(portset_, std::move(o));
    EXPECT_NE(port, HXK_PORT_INVALID);
    return port;
  }
  void Disconnect(hxk_PortID port) {
    hxk::Host::Scope scope(host());
    hxk::net::Switch::Get().DisconnectPort(port);
  }
  void DropVif(hxk_PortID port) {
    hxk::Host::Scope scope(host());
    // The port's data now names no VIF.
    ASSERT_EQ(hxk_GNSPortDataSet(port, kVifKey, "", 1, 0), HXK_OK);
  }
  std::vector<std::string> Pass() {
    repo_->QueryPass();
    return recorder_.Take();
  }

  ScopedWorkers workers_{1, 6};
  ozn::testing::ScopedLevel level_{cfgAgentDfwLogLevel, LEVEL_TRACE};
  hxk_Portset* portset_ = nullptr;
  int fd_ = -1;
  Recorder recorder_;
  boost::intrusive_ptr<DfwFilterRepo> repo_;
};

TEST_F(DfwFilterRepoTest, NewUnchangedAndRenamedFiltersOfBothAgents) {
  const hxk_PortID first = Connect("vm1.eth0", "nic-1", "talvor-sfw", kLsp1, 1);
  Connect("vm2.eth0", "nic-2", "talvor-si", "", 2);
  Connect("vm3.eth0", "", "talvor-sfw", "", 3);
  ozn::testing::LogCapture log;
  EXPECT_EQ(Pass(), (std::vector<std::string>{"config nic-1 update 0 vm1.eth0.talvor-sfw", "vif nic-1 added",
                                              "config nic-2 update 1 vm2.eth0.talvor-si"}));
  const std::string text = log.Stop();
  EXPECT_NE(text.find("dfw:   skip non ozn filter vm3.eth0.talvor-sfw"), std::string::npos) << text;
  const FilterMap dfw = repo_->GetFilters(0);
  ASSERT_EQ(dfw.size(), 1u);
  const FilterEntry& held = dfw.at("nic-1").info;
  EXPECT_EQ(held.filterName, "vm1.eth0.talvor-sfw");
  EXPECT_EQ(held.agentName, "talvor-sfw");
  EXPECT_EQ(held.vmUuid, "42 1a 0b 9c 11 22 33 01-55 66 77 88 99 aa bb cc");
  EXPECT_EQ(held.vnicIndex, 1u);
  EXPECT_EQ(held.lspId, kLsp1);
  EXPECT_EQ(repo_->GetFilters(1).count("nic-2"), 1u);
  std::string lsp = "none";
  EXPECT_TRUE(repo_->GetVifFilter("nic-1", 2, lsp)) << "the default kind is the firewall's";
  EXPECT_EQ(lsp, kLsp1);
  EXPECT_FALSE(repo_->GetVifFilter("nic-1", 1, lsp));

  EXPECT_TRUE(Pass().empty()) << "an unchanged list hands nothing on";

  // The VM's vNIC comes back on another port: a new name for the same VIF,
  // configured as new; the old record goes as stale.
  Disconnect(first);
  Connect("vm1.eth1", "nic-1", "talvor-sfw", kLsp1, 1);
  ozn::testing::LogCapture renamed;
  EXPECT_EQ(Pass(), (std::vector<std::string>{"refresh", "config nic-1 update 0 vm1.eth1.talvor-sfw",
                                              "vif nic-1 added"}));
  EXPECT_NE(renamed.Stop().find("dfw: Vif nic-1 changed filter name from vm1.eth0.talvor-sfw to vm1.eth1.talvor-sfw"),
            std::string::npos);
  EXPECT_EQ(repo_->GetFilters(0).at("nic-1").info.filterName, "vm1.eth1.talvor-sfw");
}

// A held filter whose port lost its VIF id is cleaned under a placeholder,
// again at every pass while the module keeps it; when the module holds no
// filter the maps empty with one refresh.
TEST_F(DfwFilterRepoTest, LostVifAndGoneFilters) {
  const hxk_PortID dfw = Connect("vm1.eth0", "nic-1", "talvor-sfw", "", 1);
  const hxk_PortID si = Connect("vm2.eth0", "nic-2", "talvor-si", "", 2);
  Pass();
  DropVif(dfw);
  DropVif(si);
  ASSERT_TRUE(repo_->refreshKernelFilters());
  EXPECT_EQ(Pass(), (std::vector<std::string>{"refresh", "config vif-0 clear 0 vm1.eth0.talvor-sfw",
                                              "vif vif-0 deleted", "config vif-0 update 1 vm2.eth0.talvor-si"}));
  EXPECT_EQ(repo_->GetFilters(0).count("nic-1"), 0u);
  EXPECT_EQ(repo_->GetFilters(0).count("vif-0"), 1u);
  EXPECT_EQ(Pass(), (std::vector<std::string>{"refresh", "config vif-0 clear 0 vm1.eth0.talvor-sfw",
                                              "vif vif-0 deleted", "config vif-0 update 1 vm2.eth0.talvor-si"}));

  Disconnect(dfw);
  Disconnect(si);
  ozn::testing::LogCapture log;
  EXPECT_EQ(Pass(), std::vector<std::string>{"refresh"});
  EXPECT_NE(log.Stop().find("dfw: There is no filter in kernel"), std::string::npos);
  EXPECT_TRUE(repo_->GetFilters(0).empty());
  EXPECT_TRUE(repo_->GetFilters(1).empty());
  EXPECT_TRUE(Pass().empty()) << "nothing held, no refresh";
}

TEST_F(DfwFilterRepoTest, ExcludedVifsGoToTheSpanTablesNotToConfiguration) {
  Connect("vm1.eth0", "nic-1", "talvor-sfw", "", 1);
  Connect("vm2.eth0", "nic-2", "talvor-sfw", "", 2);
  recorder_.excluded = {"nic-2"};
  EXPECT_EQ(Pass(), (std::vector<std::string>{"exclude nic-2 0", "config nic-1 update 0 vm1.eth0.talvor-sfw",
                                              "vif nic-1 added"}));
  EXPECT_EQ(repo_->GetFilters(0).count("nic-2"), 0u);
}

TEST_F(DfwFilterRepoTest, AFailedListLeavesTheMapsAndRequestsNothing) {
  Connect("vm1.eth0", "nic-1", "talvor-sfw", "", 1);
  Pass();
  for (const unsigned failing : {kFilterCountCmd, kFilterListCmd}) {
    SCOPED_TRACE(failing);
    repo_->SetKernelCall([this, failing](unsigned command, void* argument) {
      if (command == failing) {
        errno = EIO;
        return -1;
      }
      return hxku_ioctl(fd_, command, argument);
    });
    ozn::testing::LogCapture log;
    EXPECT_TRUE(Pass().empty());
    const std::string text = log.Stop();
    EXPECT_NE(text.find(failing == kFilterCountCmd ? R"(errorCode="LCP01128")" : R"(errorCode="LCP01130")"),
              std::string::npos)
        << text;
    EXPECT_EQ(repo_->GetFilters(0).count("nic-1"), 1u);
  }
}

// The module's notice of a new filter comes over the link: the VIF's held
// record goes, so the next pass configures the filter again.
TEST_F(DfwFilterRepoTest, TheModulesNoticeOnTheLinkHasTheFilterConfiguredAgain) {
  ozn::testing::LogCapture log;
  repo_->Start(1);
  ASSERT_TRUE(ozn::testing::Eventually(
      [&] { return log.Text().find("dfw: OnLinkStatusChange: Received ozn_lumo_hxklink up notification") !=
                   std::string::npos; },
      30s))
      << log.Text();
  // The agent's side of the link can be up before the module's: a notice
  // sent in between is lost by design (the next query finds the filter),
  // so on a loaded machine the filter is made again until one comes.
  auto noticed = [&](std::chrono::seconds within) {
    return ozn::testing::Eventually(
        [&] {
          return log.Text().find("dfw: DataplanePktHandler: received notification for filter nic-1") !=
                 std::string::npos;
        },
        within);
  };
  hxk_PortID port = Connect("vm1.eth0", "nic-1", "talvor-sfw", "", 1);
  for (int attempt = 1; attempt < 10 && !noticed(3s); ++attempt) {
    Disconnect(port);
    port = Connect("vm1.eth0", "nic-1", "talvor-sfw", "", 1);
  }
  ASSERT_TRUE(noticed(3s)) << log.Text();
  ASSERT_TRUE(ozn::testing::Eventually([&] { return recorder_.Saw("vif nic-1 added"); }, 30s));
  repo_->Stop();
}

// A filter made before the repository starts (as the span configuration's
// revalidation makes them) is configured by the first pass, not an
// interval later.
TEST_F(DfwFilterRepoTest, AFilterMadeBeforeTheStartIsHandedOnByTheFirstPass) {
  Connect("vm1.eth0", "nic-1", "talvor-sfw", "", 1);
  repo_->Start(3600);
  EXPECT_TRUE(ozn::testing::Eventually([&] { return recorder_.Saw("vif nic-1 added"); }, 30s));
  repo_->Stop();
}

TEST_F(DfwFilterRepoTest, NoticesReadAtTheirOffsetsOrDropped) {
  Connect("vm1.eth0", "nic-1", "talvor-sfw", "", 1);
  Pass();
  FilterNotification notice{};
  notice.type[1] = 1;
  notice.length[0] = 384 >> 8;
  notice.length[1] = 384 & 0xff;
  std::strcpy(notice.agentName, "talvor-sfw");
  std::strcpy(notice.filterName, "vm1.eth0.talvor-sfw");
  const auto* bytes = reinterpret_cast<const unsigned char*>(&notice);
  struct Case {
    const char* name;
    int length;
    const char* vif;
    uint8_t type;
    const char* logged;
    std::vector<std::string> calls;
    size_t held;
  };
  const Case cases[] = {
      {"short", 383, "nic-1", 1, "dfw: DataplanePktHandler: dropped a filter notice of 383 bytes, expected 384", {}, 1},
      {"type only", 2, "", 1, "dfw: DataplanePktHandler: dropped a filter notice of 2 bytes", {}, 1},
      {"unknown type", 384, "nic-1", 2, "dfw: DataplanePktHandler: unknown lumo msg 2", {}, 1},
      {"no vif", 384, "", 1, "received notification for filter \n", {"cleanup vm1.eth0.talvor-sfw talvor-sfw"}, 1},
      {"held vif", 384, "nic-1", 1, "dfw: Removing dfw filter vm1.eth0.talvor-sfw", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notice.type[1] = c.type;
    std::memset(notice.vifId, 0, sizeof notice.vifId);
    std::strcpy(notice.vifId, c.vif);
    // Exactly the bytes that came, so that a read past them is caught.
    const std::vector<unsigned char> message(bytes, bytes + c.length);
    ozn::testing::LogCapture log;
    repo_->DataplanePktHandler(message.data(), c.length);
    EXPECT_NE(log.Stop().find(c.logged), std::string::npos);
    EXPECT_EQ(recorder_.Take(), c.calls);
    EXPECT_EQ(repo_->GetFilters(0).size(), c.held);
  }
  EXPECT_EQ(Pass(), (std::vector<std::string>{"config nic-1 update 0 vm1.eth0.talvor-sfw", "vif nic-1 added"}));
}

// The VIFs of the state cache against the held filters: a disagreement has
// the module look up its filters' VIF ids again.
TEST_F(DfwFilterRepoTest, VifRowsOutOfStepWithTheFiltersRefreshTheModule) {
  Connect("vm1.eth0", "nic-1", "talvor-sfw", "", 1);
  Pass();
  struct Case {
    const char* name;
    UpdateList rows;
    bool fullSync;
    const char* logged;
  };
  const Case cases[] = {
      {"property only", {VelkDBUpdateMsg(24, "nic-1", 2, 251, "x")}, false, "dfw: No vif update"},
      {"in step", {VelkDBUpdateMsg(24, "nic-1", 1, 0, "")}, true, "dfw: Updated 1 vif messages"},
      {"empty full sync", {}, true, "dfw: Filter config out of sync (1/0). Refresh kernel filters"},
      {"unfiltered vif", {VelkDBUpdateMsg(24, "nic-1", 1, 0, ""), VelkDBUpdateMsg(24, "nic-9", 1, 0, "")}, false,
       "dfw: Filter config out of sync (0/1). Refresh kernel filters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ozn::testing::LogCapture log;
    repo_->ProcessConfigRuntimeStateUpdate(c.rows, c.fullSync);
    const std::string text = log.Stop();
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    const bool refreshed = std::string(c.logged).find("Refresh") != std::string::npos;
    EXPECT_EQ(text.find("dfw: Updated config of 1 filters") != std::string::npos, refreshed) << text;
  }
  EXPECT_EQ(repo_->VifTable(), (std::set<std::string>{"nic-1", "nic-9"}));
}

}  // namespace
}  // namespace CfgAgent::testing
