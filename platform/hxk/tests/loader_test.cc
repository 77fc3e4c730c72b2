#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "hxk/hxk.h"
#include "platform/hxktest/host_fixture.h"

namespace hxk {
namespace {

class LoaderTest : public testing::HostFixture {};

std::vector<std::string> Names(Host& host) {
  std::vector<std::string> out;
  for (auto& m : host.modules()) out.push_back(m.name);
  return out;
}

TEST_F(LoaderTest, RequiredNameSpaceMustBeInitialisedFirstAndUnloadGoesInReverse) {
  std::string error;
  // tmod_user links tmod_base, so the object is mapped, but it is not loaded.
  EXPECT_EQ(host().load("tmod_user", {}, &error), HXK_NOT_FOUND);
  EXPECT_NE(error.find("test.base#1"), std::string::npos) << error;
  EXPECT_TRUE(Names(host()).empty());

  Load("tmod_base", {"Depth=5"});
  Load("tmod_user");
  EXPECT_EQ(Names(host()), (std::vector<std::string>{"tmod_base", "tmod_user"}));
  EXPECT_EQ(LogCount("tmod_user init sees Depth=5"), 1u);

  EXPECT_EQ(host().unload("tmod_base", &error), HXK_BUSY);
  EXPECT_NE(error.find("required by tmod_user"), std::string::npos) << error;
  EXPECT_EQ(host().load("tmod_base", {}, &error), HXK_EXISTS);

  ASSERT_EQ(host().unloadAll(&error), HXK_OK) << error;
  auto lines = host().logLines();
  auto user = std::find(lines.begin(), lines.end(), "tmod_user cleanup");
  auto base = std::find(lines.begin(), lines.end(), "tmod_base cleanup");
  ASSERT_NE(user, lines.end());
  EXPECT_LT(user, base);
}

TEST_F(LoaderTest, MissingNameSpaceLeavesModuleUnloaded) {
  std::string error;
  EXPECT_EQ(host().load("tmod_orphan", {}, &error), HXK_NOT_FOUND);
  EXPECT_NE(error.find("test.absent#1"), std::string::npos) << error;
  EXPECT_EQ(LogCount("tmod_orphan init ran"), 0u);
  EXPECT_FALSE(host().isLoaded("tmod_orphan"));
  EXPECT_EQ(host().load("no_such_module", {}, &error), HXK_NOT_FOUND);
}

TEST_F(LoaderTest, FailingInitLeavesNothingBehind) {
  std::string error;
  EXPECT_EQ(host().load("tmod_fail", {}, &error), HXK_FAILURE);
  EXPECT_FALSE(host().isLoaded("tmod_fail"));
  EXPECT_TRUE(host().liveHeaps().empty());
  EXPECT_TRUE(host().leaks().empty());
  // Its name space, log name and event are free again.
  Host::Scope scope(host());
  EXPECT_EQ(hxk_NetEventRegister("tmod.fail.event"), HXK_OK);
  EXPECT_EQ(hxk_NetEventUnregister("tmod.fail.event"), HXK_OK);
  EXPECT_EQ(host().load("tmod_fail", {}, &error), HXK_FAILURE);
}

TEST_F(LoaderTest, WhatAFailingInitLeftIsReportedAndReclaimed) {
  struct Case {
    const char* leak;
    const char* report;
  } cases[] = {
      {"Leak=1", "module tmod_fail left heap \"tmod_fail\" (0 bytes) after a failed init_module"},
      {"Leak=2", "module tmod_fail left log \"tmod_fail\""},
      {"Leak=4", "module tmod_fail left lock domain \"tmod_fail\""},
      {"Leak=8", "module tmod_fail left event \"tmod.fail.event\""},
      {"Leak=16", "module tmod_fail left timer queue \"tmod_fail.timers\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leak);
    EXPECT_EQ(host().load("tmod_fail", {c.leak}), HXK_FAILURE);
    ExpectLeak(c.report);
    // Reclaimed: a second attempt finds every name free again.
    EXPECT_EQ(host().load("tmod_fail"), HXK_FAILURE);
    EXPECT_TRUE(host().takeLeaks().empty());
    EXPECT_TRUE(host().liveHeaps().empty());
  }
}

TEST_F(LoaderTest, UseCountRefusesUnload) {
  Load("tmod_base");
  Host::Scope scope(host());
  auto hold = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "tmod_base_hold"));
  // RTLD_LOCAL keeps the module's symbols out of the global scope.
  EXPECT_EQ(hold, nullptr);
  hxk_ModuleID id = host().modules()[0].id;
  ASSERT_EQ(hxk_ModuleIncUseCount(id), HXK_OK);
  std::string error;
  EXPECT_EQ(host().unload("tmod_base", &error), HXK_BUSY);
  EXPECT_TRUE(host().isLoaded("tmod_base"));
  ASSERT_EQ(hxk_ModuleDecUseCount(id), HXK_OK);
  EXPECT_EQ(hxk_ModuleDecUseCount(id), HXK_FAILURE);
  EXPECT_EQ(host().unload("tmod_base", &error), HXK_OK) << error;
  EXPECT_EQ(host().unload("tmod_base", &error), HXK_NOT_FOUND);
}

TEST_F(LoaderTest, ParametersAreCheckedAndRestoredAtUnload) {
  struct Case {
    std::vector<std::string> params;
    HXK_ReturnStatus status;
    const char* line;
  } cases[] = {
      {{}, HXK_OK, "tmod_base init Depth=3 Label=none"},
      {{"Depth=10", "Label=blue"}, HXK_OK, "tmod_base init Depth=10 Label=blue"},
      {{"Depth=0x2"}, HXK_OK, "tmod_base init Depth=2 Label=none"},
      {{"Depth=11"}, HXK_BAD_PARAM, nullptr},
      {{"Depth=-1"}, HXK_BAD_PARAM, nullptr},
      {{"Depth=3x"}, HXK_BAD_PARAM, nullptr},
      {{"Depth"}, HXK_BAD_PARAM, nullptr},
      {{"Width=1"}, HXK_BAD_PARAM, nullptr},
      {{"Label=x", "Depth=99"}, HXK_BAD_PARAM, nullptr},
      {{}, HXK_OK, "tmod_base init Depth=3 Label=none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.params));
    host().clearLog();
    std::string error;
    ASSERT_EQ(host().load("tmod_base", c.params, &error), c.status) << error;
    if (c.line) {
      EXPECT_EQ(LogCount(c.line), 1u);
      ASSERT_EQ(host().unload("tmod_base"), HXK_OK);
    } else {
      EXPECT_FALSE(host().isLoaded("tmod_base"));
    }
  }
}

TEST_F(LoaderTest, WorldExitEndsAModuleWorldThroughItsCFrames) {
  Load("tmod_base", {"ExitWorld=1"});
  EXPECT_EQ(LogCount("tmod_base world ended"), 1u);
  EXPECT_EQ(LogCount("went on after exit"), 0u);
  EXPECT_EQ(LogCount("tmod_base world returned"), 0u);
}

TEST_F(LoaderTest, CxxModuleLoadsWithItsParameters) {
  Load("tmod_cxx", {"Greeting=hi"});
  EXPECT_EQ(LogCount("tmod_cxx says hi"), 1u);
}

TEST_F(LoaderTest, ModuleIdStackFollowsPushAndPop) {
  Host::Scope scope(host());
  EXPECT_EQ(hxk_ModuleCurrentID(), HXK_INVALID_MODULE_ID);
  hxk_ModuleID saved = 99;
  hxk_ModulePushId(7, nullptr, &saved);
  EXPECT_EQ(saved, HXK_INVALID_MODULE_ID);
  hxk_ModulePushId(8, nullptr, &saved);
  EXPECT_EQ(saved, 7u);
  EXPECT_EQ(hxk_ModuleStackTop(), 8u);
  hxk_ModulePopId();
  EXPECT_EQ(hxk_ModuleCurrentID(), 7u);
  hxk_ModulePopId();
  hxk_ModulePopId();
  ExpectPanic("popped while empty");
}

}  // namespace
}  // namespace hxk
