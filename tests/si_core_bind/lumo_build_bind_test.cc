// The firewall module's live-upgrade registration with the core and
// live-upgrade modules loaded the way the platform loads modules: the
// firewall does not link the core, so the build it compares the upgrade's
// against has to come from the loaded core.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hxk/module.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "platform/hxktest/host_fixture.h"

namespace {

constexpr const char* kFirewallAgent = "talvor-sfw";
constexpr uint32_t kRegisterFromBuild = 2;  // the live-upgrade device's dual-load "from" registration

struct IoctlArg {
  uint32_t inLen;
  uint32_t pad;
  uint64_t inAddr;
  uint64_t pad2;
};

class LumoBuildBindTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    Load("oznt-core");
    if (HasFatalFailure()) return;
    hxk_ModuleID core = 0;
    void* addr = nullptr;
    ASSERT_EQ(hxk_ModuleFindByName("oznt-core", &core), HXK_OK);
    ASSERT_EQ(hxk_ModuleLookupSymbol(core, "OZN_BUILD_NUMBER", &addr), HXK_OK);
    ASSERT_NE(addr, nullptr);
    coreBuild_ = *static_cast<const uint32_t*>(addr);
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const std::string& l : host().logLines()) std::fprintf(stderr, "log: %s\n", l.c_str());
    }
    if (fd_ >= 0) hxku_close(fd_);
    // The live-upgrade module holds its clients: it goes first.
    if (rtmLoaded_) {
      EXPECT_EQ(host().unload("oznt-rtm"), HXK_OK);
    }
    if (scope_) {
      hxk::net::Switch::Get().Reset();
      scope_.reset();
    }
    HostFixture::TearDown();
  }

  // The live-upgrade module for an upgrade from `fromBuild`, then the
  // firewall with one filtered port.
  void Start(uint32_t fromBuild) {
    Load("oznt-rtm", {"fromBuild=" + std::to_string(fromBuild)});
    if (HasFatalFailure()) return;
    rtmLoaded_ = true;
    Load("ozn-lumo");
    if (HasFatalFailure()) return;
    fd_ = hxku_open("/dev/rtm", 0);
    ASSERT_GE(fd_, 0);
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    hxk_Portset* ps = hxk::net::Switch::Get().CreatePortset("vs-build");
    ASSERT_NE(ps, nullptr);
    hxk::net::PortOptions p{"vm1.eth0", false, nullptr, HXK_PORT_CLIENT_VNIC, "vm1", 0};
    p.pktfil.push_back({kFirewallAgent, 0, 0});
    ASSERT_NE(hxk::net::Switch::Get().ConnectPort(ps, std::move(p)), HXK_PORT_INVALID);
  }

  // The "from" side's registration: the module announces itself to its
  // clients with the build it upgrades from.
  uint32_t RegisterFrom() {
    std::vector<uint8_t> req(9);  // no portsets, flavour 0, no outage
    IoctlArg arg{uint32_t(req.size()), 0, reinterpret_cast<uint64_t>(req.data()), 0};
    return hxku_ioctl(fd_, kRegisterFromBuild, &arg) == 0 ? 0u : hxku_last_status();
  }

  uint32_t coreBuild_ = 0;
  int fd_ = -1;
  bool rtmLoaded_ = false;
  std::unique_ptr<hxk::Host::Scope> scope_;
};

TEST_F(LumoBuildBindTest, AnUpgradeFromTheCoresBuildRegistersTheFirewall) {
  Start(coreBuild_);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(RegisterFrom(), 0u);
  EXPECT_EQ(LogCount("lumoBuild " + std::to_string(coreBuild_)), 1u);
  EXPECT_EQ(LogCount("Skip registration for LUMO"), 0u);
  EXPECT_EQ(LogCount(std::string("RTM RegisterOps : ") + kFirewallAgent), 1u);
}

TEST_F(LumoBuildBindTest, AnUpgradeFromAnotherBuildSkipsRegistration) {
  Start(coreBuild_ + 1);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(RegisterFrom(), 0u);
  const std::string skip = "LUMO build " + std::to_string(coreBuild_) + " eventData->buildNum " +
                           std::to_string(coreBuild_ + 1) + "do not match, Skip registration for LUMO";
  EXPECT_EQ(LogCount(skip), 1u);
  EXPECT_EQ(LogCount("RTM RegisterOps"), 0u);
}

}  // namespace
