// The rule-library connection and the kernel's lists of a filter, against
// the firewall module loaded in the test's process with one vNIC filter.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "agents/config/dfw/dfw_cache.h"
#include "agents/config/dfw/dfw_lib.h"
#include "agents/config/dfw/dfw_text.h"
#include "agents/config/dfw/tests/dfw_module_fixture.h"
#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "hxk/port_host.h"
#include "lumofw/addrset_cmds.h"
#include "lumofw/io_channel.h"
#include "lumofw/lib_handle.h"
#include "lumofw/address.h"
#include "lumofw/rule.h"
#include "lumofw/rule_builder.h"
#include "lumofw/ruleset_api.h"
#include "lumofw/ruleset_cmds.h"
#include "platform/hxktest/host_fixture.h"

namespace CfgAgent::testing {
namespace {

using namespace LumoFirewall;

class DfwLibTest : public DfwModuleTest {};

TEST(DfwLibConnectionTest, WithoutTheDeviceTheConnectionHasNoHandleAndSaysSo) {
  ozn::testing::LogCapture log;
  DfwLib lib;
  EXPECT_EQ(lib.handle(), nullptr);
  const std::string text = log.Stop();
  EXPECT_NE(text.find("dfw: Failed to initialize lumo library: "), std::string::npos) << text;
  EXPECT_NE(text.find(R"(errorCode="DFWERR_INIT_IO_FAILED")"), std::string::npos);
  // Every query then fails with the library's own status.
  DfwCache cache;
  FilterEntry filter;
  filter.filterName = "vm1.eth0.talvor-sfw";
  DfwCache::Names names{"kept"};
  ozn::testing::LogCapture queries;
  EXPECT_FALSE(cache.getKernelAddrSets(filter, names, false, lib.handle()));
  EXPECT_FALSE(cache.getKernelRuleSets(filter, names, lib.handle()));
  const std::string failed = queries.Stop();
  EXPECT_NE(failed.find("dfw: Failed to get kernel addrset count: invalid lib handle"), std::string::npos) << failed;
  EXPECT_NE(failed.find(R"(errorCode="LCP01161")"), std::string::npos);
  EXPECT_EQ(names, DfwCache::Names{"kept"});
}

TEST(DfwLibConnectionTest, TheProcessConnectionIsMadeOnceForEveryThread) {
  std::vector<fwlibhandle_*> seen(8, reinterpret_cast<fwlibhandle_*>(1));
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = DfwLib::getHandle(); });
  for (auto& t : threads) t.join();
  for (fwlibhandle_* h : seen) EXPECT_EQ(h, seen.front());
  ASSERT_NE(DfwLib::INSTANCE.load(), nullptr);
  ozn::testing::LogCapture log;
  EXPECT_EQ(DfwLib::getHandle(), seen.front());
  EXPECT_EQ(log.Stop().find("dfw: Initializing lumo library"), std::string::npos) << "opened once";
}

// The library opened on the firewall module of a host process: its answers
// come back across the process boundary.
TEST(DfwLibConnectionTest, OpensTheFirewallModuleOfAHost) {
  ozn::testing::TempDir dir("dfw-lib");
  const std::string root = dir.file("hxk");
  ozn::testing::WriteFile(dir.file("host.yaml"), "name: host-1\nroot: " + root +
                                                     "\npcpus: 4\nmachineMemory: 32G\n"
                                                     "modulePath: [" HXK_MODULE_DIR "]\n"
                                                     "modules: [ozn-lumo]\n");
  ozn::testing::Subprocess host({HXKHOST_PATH, "--config", dir.file("host.yaml")});
  ASSERT_TRUE(host.WaitForOutput("hxkhost ready", std::chrono::seconds(60))) << host.err();
  ASSERT_EQ(setenv("HXK_ROOT", root.c_str(), 1), 0);
  {
    ozn::testing::LogCapture log;
    DfwLib lib;
    ASSERT_NE(lib.handle(), nullptr);
    DfwCache cache;
    FilterEntry absent;
    absent.filterName = "vm9.eth0.talvor-sfw";
    absent.agentName = kDfwAgentName;
    DfwCache::Names names;
    EXPECT_FALSE(cache.getKernelRuleSets(absent, names, lib.handle()));
    const std::string text = log.Stop();
    EXPECT_NE(text.find("dfw: Initialized lumo library"), std::string::npos) << text;
    EXPECT_NE(text.find("dfw: Failed to get kernel ruleset count: switch port not found"), std::string::npos) << text;
  }
  unsetenv("HXK_ROOT");
  // The library keeps the device open for the life of this process, so the
  // host could not unload its module: it is not asked to.
  host.Kill(SIGKILL);
  ASSERT_TRUE(host.Wait(std::chrono::seconds(60)));
}

TEST_F(DfwLibTest, KernelAddressSetsOfAFilterByName) {
  LoadFirewall();
  DfwCache::Names names{"kept"};
  EXPECT_TRUE(cache_.getKernelAddrSets(filter_, names, false, handle_.get())) << "none yet";
  EXPECT_EQ(names, DfwCache::Names{"kept"});
  CreateAddrSet("web");
  // The longest name the library makes.
  CreateAddrSet(std::string(FW_ADDRSET_NAME_MAX, 'n').c_str());
  CreateAddrSet("kept");
  EXPECT_TRUE(cache_.getKernelAddrSets(filter_, names, false, handle_.get()));
  EXPECT_EQ(names, (DfwCache::Names{"kept", std::string(FW_ADDRSET_NAME_MAX, 'n'), "web"}));
  // The shared sets are another filter's: the module has none.
  DfwCache::Names shared;
  cache_.getKernelAddrSets(filter_, shared, true, handle_.get());
  EXPECT_EQ(shared.count("web"), 0u);
}

TEST_F(DfwLibTest, KernelRuleSetsOfAFilterByName) {
  LoadFirewall();
  CLumoFWRuleBuilder b;
  b.setId(10);
  b.setType(true);
  b.setProtocol(6, false);
  b.setAction(FW_ACTION_ACCEPT, "");
  std::unique_ptr<CLumoFWRule> rule(b.buildRule());
  FWRule_ record{};
  unsigned written = 0;
  ASSERT_TRUE(rule->toMessage(&record, sizeof record, &written));
  FWRuleSetID_t web{};
  std::strcpy(web.name, "mainrs");
  ASSERT_EQ(FW_CreateRuleSet(handle_.get(), &port_, nullptr, web, FWRuleSetID_t{}, 1, &record), FW_STATUS_OK);
  DfwCache::Names names;
  EXPECT_TRUE(cache_.getKernelRuleSets(filter_, names, handle_.get()));
  EXPECT_EQ(names.count("mainrs"), 1u);

  // A filter the module does not have.
  FilterEntry gone = filter_;
  gone.filterName = "vm9.eth0.talvor-sfw";
  ozn::testing::LogCapture log;
  EXPECT_FALSE(cache_.getKernelRuleSets(gone, names, handle_.get()));
  EXPECT_NE(log.Stop().find(R"(errorCode="LCP01161")"), std::string::npos);
}

// Export version and fast-path flag by the filter's name reach the filter;
// a filter that is gone is refused.
TEST_F(DfwLibTest, PerFilterSettingsByName) {
  LoadFirewall();
  EXPECT_TRUE(SetFilterExportVersion(filter_, 1100, handle_.get()));
  EXPECT_TRUE(SetFilterFastpathFlag(filter_, true, handle_.get()));
  FilterEntry gone = filter_;
  gone.filterName = "vm9.eth0.talvor-sfw";
  EXPECT_FALSE(SetFilterExportVersion(gone, 1100, handle_.get()));
  EXPECT_FALSE(SetFilterFastpathFlag(gone, false, handle_.get()));
}

}  // namespace
}  // namespace CfgAgent::testing
