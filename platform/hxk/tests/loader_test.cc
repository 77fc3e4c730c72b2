/*
 * Exercises loading and unloading of modules against a live host, using small test modules whose
 * log lines show what their code did. A load takes a module name and parameters and yields a
 * status plus an error text; the tests compare these with the log and the host's module list.
 * Several tests build up state step by step, so order matters: a provider is loaded before the
 * module that requires it and unloaded after it. The rule for matching name spaces is also tested
 * on its own, as a plain function on two strings.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "hxk/hxk.h"
#include "platform/hxk/src/name_space.h"
#include "platform/hxktest/host_fixture.h"

namespace hxk {
namespace {

class LoaderTest : public testing::HostFixture {};

// Names come out in the order of host.modules(), which the tests expect to be load order.
std::vector<std::string> Names(Host& host) {
  std::vector<std::string> out;
  for (auto& m : host.modules()) out.push_back(m.name);
  return out;
}

TEST_F(LoaderTest, RequiredNameSpaceMustBeInitialisedFirstAndUnloadGoesInReverse) {
  std::string error;
  // tmod_user links tmod_base, so the object is mapped, but it is not loaded.
  // The error names the module to load first.
  EXPECT_EQ(host().load("tmod_user", {}, &error), HXK_NOT_FOUND);
  EXPECT_EQ(error, "tmod_user requires missing name space test.base#1 of module tmod_base, not loaded");
  EXPECT_TRUE(Names(host()).empty());

  Load("tmod_base", {"Depth=5"});
  Load("tmod_user");
  EXPECT_EQ(Names(host()), (std::vector<std::string>{"tmod_base", "tmod_user"}));
  // Depth=5 was given to tmod_base, yet tmod_user logs it, so the user's import reaches the loaded
  // provider with its parameters already applied.
  EXPECT_EQ(LogCount("tmod_user init sees Depth=5"), 1u);

  EXPECT_EQ(host().unload("tmod_base", &error), HXK_BUSY);
  EXPECT_NE(error.find("required by tmod_user"), std::string::npos) << error;
  EXPECT_EQ(host().load("tmod_base", {}, &error), HXK_EXISTS);

  ASSERT_EQ(host().unloadAll(&error), HXK_OK) << error;
  auto lines = host().logLines();
  // Both positions are in one copy of the log, so the smaller iterator is the earlier line: the
  // user must clean up before the base it depends on.
  auto user = std::find(lines.begin(), lines.end(), "tmod_user cleanup");
  auto base = std::find(lines.begin(), lines.end(), "tmod_base cleanup");
  ASSERT_NE(user, lines.end());
  EXPECT_LT(user, base);
}

TEST_F(LoaderTest, MissingNameSpaceLeavesModuleUnloaded) {
  std::string error;
  EXPECT_EQ(host().load("tmod_orphan", {}, &error), HXK_NOT_FOUND);
  EXPECT_NE(error.find("test.absent#1"), std::string::npos) << error;
  // A missing requirement stops the load before init runs, so there is nothing from the module to
  // undo.
  EXPECT_EQ(LogCount("tmod_orphan init ran"), 0u);
  EXPECT_FALSE(host().isLoaded("tmod_orphan"));
  EXPECT_EQ(host().load("no_such_module", {}, &error), HXK_NOT_FOUND);
}

// Names no module can have are refused with a status, not an exception out
// of the search (a file name past NAME_MAX fails the lookup with ENAMETOOLONG).
TEST_F(LoaderTest, NamesNoModuleCanHaveAreRefused) {
  // A name of exactly HXK_NAME_MAX characters is already too long. The last case shows that an
  // overlong file name is refused in a path as well as in a bare module name.
  struct Case {
    std::string name;
    HXK_ReturnStatus status;
  } cases[] = {
      {"", HXK_BAD_PARAM},
      {std::string(HXK_NAME_MAX, 'm'), HXK_INVALID_NAME},
      {std::string(300, 'm'), HXK_INVALID_NAME},
      {"/tmp/" + std::string(300, 'm') + ".so", HXK_INVALID_NAME},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(host().load(c.name, {}, &error), c.status) << c.name.size();
    EXPECT_FALSE(error.empty());
  }
  EXPECT_TRUE(Names(host()).empty());
  // The refusals must leave the loader usable, so an ordinary load still succeeds.
  Load("tmod_base");
}

TEST(NameSpaceTest, SameNameAndMajorVersionMeetARequirement) {
  using M = NameSpaceMatch;
  // The part before the version must agree, then the leading number decides. v2_5_0_0 and v2_6_1_0
  // both lead with 2, so they match by major version; 12 against 1.2 compares 12 with 1 and does
  // not. The comparison is by number, not text: 2 meets 02, but not as an exact match because the
  // strings differ. A leading v or V and the choice of dot or underscore make no difference.
  struct Case {
    const char* required;
    const char* provided;
    M match;
  } cases[] = {
      {"a#1.0.6.7.16887201", "a#1.0.6.7.15945993", M::kSameMajor},
      {"a#1.0.6.7.16887201", "a#1.0.6.7.16887201", M::kExact},
      {"a#1.0.6.7.1", "a#2.0.6.7.1", M::kOtherVersion},
      {"a#v2_5_0_0", "a#v2_6_1_0", M::kSameMajor},
      {"a#v2_5_0_0", "a#v3_0_0_0", M::kOtherVersion},
      {"a#V2_5", "a#2.5", M::kSameMajor},
      {"a#2", "a#2.1", M::kSameMajor},
      {"a#2", "a#02", M::kSameMajor},
      {"a#12", "a#1.2", M::kOtherVersion},
      {"a#1", "a#10", M::kOtherVersion},
      {"a#0", "a#0.1", M::kSameMajor},
      // Labels meet only themselves.
      {"a#nover", "a#nover", M::kExact},
      {"a#nover", "a#1", M::kOtherVersion},
      {"a#1", "a#nover", M::kOtherVersion},
      {"a#2beta", "a#2.0", M::kOtherVersion},
      {"a#v", "a#v.1", M::kOtherVersion},
      {"a", "a", M::kExact},
      {"a", "a#1", M::kOtherVersion},
      {"a#", "a#1", M::kOtherVersion},
      {"a#1", "b#1", M::kOtherName},
      {"a#1", "ab#1", M::kOtherName},
      {"a.b#1", "a#b#1", M::kOtherName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.required) + " against " + c.provided);
    EXPECT_EQ(MatchNameSpace(c.required, c.provided), c.match);
  }
}

TEST_F(LoaderTest, ADifferentBuildLoadsWithALineADifferentMajorVersionDoesNot) {
  // Stays loaded through the whole table: one case binds to its name space and another is refused
  // because of its major version.
  Load("tmod_base");
  struct Case {
    const char* module;
    HXK_ReturnStatus status;
    const char* text;  // the logged difference, or the error
  } cases[] = {
      {"tmod_needs_build", HXK_OK,
       "Module tmod_needs_build requires test.base#1.4.2, provided as test.base#1 by tmod_base: "
       "same major version, loading"},
      {"tmod_needs_host", HXK_OK,
       "Module tmod_needs_host requires com.talvor.hxkapi#v2_6_0_0, provided as "
       "com.talvor.hxkapi#v2_5_0_0 by the host: same major version, loading"},
      {"tmod_needs_major", HXK_VERSION_MISMATCH_MAJOR,
       "tmod_needs_major requires test.base#2.0, but tmod_base provides test.base#1"},
      {"tmod_needs_api3", HXK_VERSION_MISMATCH_MAJOR,
       "tmod_needs_api3 requires com.talvor.hxkapi#v3_0_0_0, but the host provides "
       "com.talvor.hxkapi#v2_5_0_0"},
      {"tmod_orphan", HXK_NOT_FOUND, "tmod_orphan requires missing name space test.absent#1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    // Cleared for each case, so the counts below cover this load alone.
    host().clearLog();
    std::string error;
    ASSERT_EQ(host().load(c.module, {}, &error), c.status) << error;
    EXPECT_EQ(host().isLoaded(c.module), c.status == HXK_OK);
    if (c.status == HXK_OK) {
      // One line for the one difference: the exact hxkernel#nover adds none.
      EXPECT_EQ(LogCount("same major version"), 1u);
      EXPECT_EQ(LogCount(c.text), 1u);
    } else {
      EXPECT_EQ(error, c.text);
      EXPECT_EQ(LogCount("same major version"), 0u);
    }
  }
  // Bound to tmod_base through the different build, so it holds it loaded.
  std::string error;
  EXPECT_EQ(host().unload("tmod_base", &error), HXK_BUSY);
  // tmod_needs_host is loaded too but is not named: its inexact match was with the host's own name
  // space, so it does not hold tmod_base. Unloading tmod_needs_build is therefore enough to free
  // the base.
  EXPECT_EQ(error, "tmod_base is required by tmod_needs_build");
  ASSERT_EQ(host().unload("tmod_needs_build"), HXK_OK);
  EXPECT_EQ(host().unload("tmod_base", &error), HXK_OK) << error;
}

// Two builds of one provider, exporting the same names, loaded side by side:
// each importer's imports come from the build it links, its own copy of the
// data included, and the loader binds its requirement to that build even
// where the other build provides the exact text asked for.
TEST_F(LoaderTest, DualLoadedBuildsServeTheImportersLinkedToThem) {
  // The 2002 build goes in first, so a loader that simply took the first provider of a matching
  // name space would serve tmod_imp_1001 from the wrong build.
  Load("tmod_prov_2002");
  Load("tmod_prov_1001");
  Load("tmod_imp_1001");
  Load("tmod_imp_2002");
  // Both importers see call 1 because each build counts in its own data; one shared counter would
  // give the second importer call 2.
  EXPECT_EQ(LogCount("tmod_imp_1001 sees build 1001, call 1"), 1u);
  EXPECT_EQ(LogCount("tmod_imp_2002 sees build 2002, call 1"), 1u);

  Load("tmod_imp_cross");
  // Call 2, not 1: this module shares build 1001, and so its counter, with tmod_imp_1001, which
  // made the first call.
  EXPECT_EQ(LogCount("tmod_imp_cross sees build 1001, call 2"), 1u);
  EXPECT_EQ(LogCount("Module tmod_imp_cross requires test.prov#1.0.2002, provided as test.prov#1.0.1001 by "
                     "tmod_prov_1001: same major version, loading"),
            1u);

  // Each build stays while a module whose code it serves is loaded.
  ASSERT_EQ(host().unload("tmod_imp_1001"), HXK_OK);
  std::string error;
  // tmod_imp_1001 is gone, but the cross importer still runs on this build. The error names it
  // although its requirement text asks for 1.0.2002.
  EXPECT_EQ(host().unload("tmod_prov_1001", &error), HXK_BUSY);
  EXPECT_EQ(error, "tmod_prov_1001 is required by tmod_imp_cross");
  EXPECT_EQ(host().unload("tmod_prov_2002", &error), HXK_BUSY);
  EXPECT_EQ(error, "tmod_prov_2002 is required by tmod_imp_2002");
  ASSERT_EQ(host().unload("tmod_imp_2002"), HXK_OK);
  EXPECT_EQ(host().unload("tmod_prov_2002", &error), HXK_OK) << error;
  // Still the single line from its own load: taking away the other build did not disturb this
  // module.
  EXPECT_EQ(LogCount("tmod_imp_cross sees"), 1u);
  ASSERT_EQ(host().unload("tmod_imp_cross"), HXK_OK);
  EXPECT_EQ(host().unload("tmod_prov_1001", &error), HXK_OK) << error;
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
  // Given back at once, so that the second load of tmod_fail starts with the event name free.
  EXPECT_EQ(hxk_NetEventUnregister("tmod.fail.event"), HXK_OK);
  EXPECT_EQ(host().load("tmod_fail", {}, &error), HXK_FAILURE);
}

TEST_F(LoaderTest, WhatAFailingInitLeftIsReportedAndReclaimed) {
  // Each Leak value is a separate power of two and leaves one kind of object behind, so each
  // report can be checked alone.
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
    // The status is that of the failed init; what was left behind is reported apart from it.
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
  // tmod_base is the one module loaded here, so index 0 is its id.
  hxk_ModuleID id = host().modules()[0].id;
  ASSERT_EQ(hxk_ModuleIncUseCount(id), HXK_OK);
  std::string error;
  EXPECT_EQ(host().unload("tmod_base", &error), HXK_BUSY);
  EXPECT_TRUE(host().isLoaded("tmod_base"));
  ASSERT_EQ(hxk_ModuleDecUseCount(id), HXK_OK);
  // The count is back at zero, and a further decrement is refused instead of wrapping round. The
  // unload that follows shows that the refused call did no harm.
  EXPECT_EQ(hxk_ModuleDecUseCount(id), HXK_FAILURE);
  EXPECT_EQ(host().unload("tmod_base", &error), HXK_OK) << error;
  EXPECT_EQ(host().unload("tmod_base", &error), HXK_NOT_FOUND);
}

// One module reaches another's export by the loader, not by the global
// scope: only what the module defines itself, only while it is loaded.
TEST_F(LoaderTest, AModulesOwnExportsAreFoundByItsId) {
  ASSERT_EQ(host().load("tmod_base", {"Depth=7"}), HXK_OK);
  Load("tmod_user");
  Host::Scope scope(host());
  hxk_ModuleID base = 0, user = 0;
  ASSERT_EQ(hxk_ModuleFindByName("tmod_base", &base), HXK_OK);
  ASSERT_EQ(hxk_ModuleFindByName("tmod_user", &user), HXK_OK);
  void* sym = nullptr;
  ASSERT_EQ(hxk_ModuleLookupSymbol(base, "tmod_base_depth", &sym), HXK_OK);
  EXPECT_EQ(reinterpret_cast<int (*)()>(sym)(), 7);
  // The third case adds both ids and 100 to get an id that belongs to neither module.
  struct Case {
    hxk_ModuleID id;
    const char* name;
    HXK_ReturnStatus want;
  } cases[] = {
      {user, "tmod_base_depth", HXK_NOT_FOUND},  // linked by tmod_user, not its own
      {base, "tmod_base_nothing", HXK_NOT_FOUND},
      {base + user + 100, "tmod_base_depth", HXK_NOT_FOUND},
      {base, "", HXK_BAD_PARAM},
      {base, nullptr, HXK_BAD_PARAM},
  };
  for (const Case& c : cases) {
    // Starts as the address of sym, a value no lookup would produce, so a write on a failure path
    // would show.
    void* out = &sym;
    EXPECT_EQ(hxk_ModuleLookupSymbol(c.id, c.name, &out), c.want) << (c.name ? c.name : "(null)");
    EXPECT_EQ(out, &sym) << "nothing written on failure";
  }
  EXPECT_EQ(hxk_ModuleLookupSymbol(base, "tmod_base_depth", nullptr), HXK_BAD_PARAM);
  std::string error;
  // tmod_user requires tmod_base and has to go first, or the second unload would be refused as
  // busy.
  ASSERT_EQ(host().unload("tmod_user", &error), HXK_OK) << error;
  ASSERT_EQ(host().unload("tmod_base", &error), HXK_OK) << error;
  EXPECT_EQ(hxk_ModuleLookupSymbol(base, "tmod_base_depth", &sym), HXK_NOT_FOUND) << "gone with its module";
}

TEST_F(LoaderTest, ParametersAreCheckedAndRestoredAtUnload) {
  // Without parameters tmod_base starts with Depth=3 and Label=none. A Depth of 10 is accepted and
  // 11 is not, and hexadecimal is read, so 0x2 gives 2. One bad entry refuses the whole load, even
  // after a good one such as Label=x. The last case repeats the first to show that neither earlier
  // loads nor refused ones left a value behind.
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
    // A null line marks a refused load. An accepted one is unloaded again, because the next case
    // loads the same module and would otherwise get HXK_EXISTS.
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
  // The two zero counts are the point: the exit call does not return to the code after it, and the
  // world's function does not reach its normal end.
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
  // Seeded with a value that is neither pushed nor the invalid id, so the first push must really
  // write it.
  hxk_ModuleID saved = 99;
  // Each push hands back the id that was current before it: the invalid id for 7, then 7 for 8.
  // The pops go back the same way, from 8 to 7 to empty.
  hxk_ModulePushId(7, nullptr, &saved);
  EXPECT_EQ(saved, HXK_INVALID_MODULE_ID);
  hxk_ModulePushId(8, nullptr, &saved);
  EXPECT_EQ(saved, 7u);
  EXPECT_EQ(hxk_ModuleStackTop(), 8u);
  hxk_ModulePopId();
  EXPECT_EQ(hxk_ModuleCurrentID(), 7u);
  hxk_ModulePopId();
  // One pop more than there were pushes; it panics instead of running below the bottom of the
  // stack.
  hxk_ModulePopId();
  ExpectPanic("popped while empty");
}

}  // namespace
}  // namespace hxk
