// The rule library's rule-set queries against a vNIC filter of the firewall
// module in the test's process: what the library asks, the conversion layer
// answers and the library decodes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "lumofw/rule_builder.h"
#include "lumofw/ruleset_api.h"
#include "lumofw/ruleset_query_cmds.h"
#include "vnic_filter.h"

namespace lumo::testing {
namespace {

using namespace LumoFirewall;

class LumoRuleSetLibTest : public VnicFilterTest {
 protected:
  // The same filter named by its VM's vNIC: there a failing command keeps
  // its own status instead of failing the whole ioctl.
  marrow_port_ VnicPort() const {
    marrow_port_ p{};
    strcpy(p.identifier, kVmUuid);
    strcpy(p.agent, kAgent);
    marrow_port_set(&p, MARROW_PORT_VNIC, 1);
    return p;
  }
};

TEST_F(LumoRuleSetLibTest, AFilterWithoutRuleSets) {
  fwlibhandle_* h = handle_.get();
  uint32_t count = 99, word = 99;
  ASSERT_EQ(FW_GetRuleSetCount(h, &port_, nullptr, &count), FW_STATUS_OK);
  EXPECT_EQ(count, 0u);
  FWRuleSetID_t l3, l2;
  std::memset(&l3, 'x', sizeof l3);
  std::memset(&l2, 'x', sizeof l2);
  ASSERT_EQ(FW_GetRootRuleSet(h, &port_, nullptr, &l3, &l2, &word), FW_STATUS_OK);
  EXPECT_STREQ(l3.name, "");
  EXPECT_STREQ(l2.name, "");
  EXPECT_EQ(word, 0u);  // the module leaves the request's zero
}

// A failing command fails the whole ioctl for a port naming the filter (19)
// and keeps its own status for a port naming the VM's vNIC. Statuses 26 are
// retried by the library, so one of them is enough.
TEST_F(LumoRuleSetLibTest, StatusesOfRefusedQueries) {
  fwlibhandle_* h = handle_.get();
  marrow_port_ vnic = VnicPort();
  const FWRuleSetID_t absent = RuleSetName("absent");
  FWRuleSetID_t jump{};
  uint32_t count = 99, returned = 99;
  FWRuleSetInfo_t info{};
  std::vector<FWRuleStat_> stats(2);
  std::vector<uint8_t> dlb(2 * FW_RULE_DLB_RECORD_SIZE);
  unsigned ids[] = {1};
  struct Case {
    const char* what;
    std::function<FWStatus_t(marrow_port_*)> call;
    FWStatus_t onVnic;
  } cases[] = {
      {"jump", [&](marrow_port_* p) { return FW_GetRuleSetJump(h, p, nullptr, absent, &jump); }, 7},
      {"by ids",
       [&](marrow_port_* p) { return FW_GetStatOfRuleSet(h, p, nullptr, absent, 0, 1, 0, ids, stats.data(), &returned); },
       22},
      // No first name to read: the engine says busy.
      {"list", [&](marrow_port_* p) { return FW_GetRuleSetList(h, p, nullptr, 1, 0, &jump, &returned); }, 0},
      {"info", [&](marrow_port_* p) { return FW_GetRuleSetInfo(h, p, nullptr, absent, &info); }, 26},
      {"count", [&](marrow_port_* p) { return FW_GetRuleCountOfRuleSet(h, p, nullptr, absent, 0, &count); }, 0},
      {"stats",
       [&](marrow_port_* p) { return FW_GetStatOfRuleSet(h, p, nullptr, absent, 0, 2, 0, nullptr, stats.data(), &returned); },
       0},
      {"dlb",
       [&](marrow_port_* p) { return FW_GetDlbOfRuleSet(h, p, nullptr, absent, 1, 2, 0, nullptr, dlb.data(), &returned); },
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(&port_), FW_STATUS_IOCTL);
    if (c.onVnic != 0) {
      EXPECT_EQ(c.call(&vnic), c.onVnic);
    }
  }
  EXPECT_EQ(count, 99u);
  EXPECT_EQ(returned, 99u);
  EXPECT_EQ(info.count, 0u);
}

// The root's jump rules go down as a create of the root rule set, and come
// back as the root's two names.
TEST_F(LumoRuleSetLibTest, RootSetAndReadBack) {
  fwlibhandle_* h = handle_.get();
  ASSERT_EQ(FW_SetRootRuleSet(h, &port_, nullptr, RuleSetName("web"), RuleSetName("web_L2")), FW_STATUS_OK);
  FWRuleSetID_t l3{}, l2{};
  uint32_t word = 99;
  ASSERT_EQ(FW_GetRootRuleSet(h, &port_, nullptr, &l3, &l2, &word), FW_STATUS_OK);
  EXPECT_STREQ(l3.name, "web");
  EXPECT_STREQ(l2.name, "web_L2");
}

// A rule set created through the library reads back whole: its count, its
// summary and its rules page by page.
TEST_F(LumoRuleSetLibTest, RulesCreatedAndReadBack) {
  fwlibhandle_* h = handle_.get();
  std::vector<FWRule_> sent(3);
  for (unsigned i = 0; i < sent.size(); ++i) {
    CLumoFWRuleBuilder b;
    b.setId(10 + i);
    b.setPosition(int(i + 1));
    b.setType(true);
    b.setProtocol(6, false);
    b.setDestPort(uint16_t(22 + i), false);
    b.setAction(FW_ACTION_ACCEPT, "");
    std::unique_ptr<CLumoFWRule> rule(b.buildRule());
    unsigned written = 0;
    ASSERT_TRUE(rule->toMessage(&sent[i], sizeof sent[i], &written));
  }
  const FWRuleSetID_t web = RuleSetName("web");
  ASSERT_EQ(FW_CreateRuleSet(h, &port_, nullptr, web, FWRuleSetID_t{}, 3, sent.data()), FW_STATUS_OK);
  uint32_t count = 0;
  ASSERT_EQ(FW_GetRuleCountOfRuleSet(h, &port_, nullptr, web, 0, &count), FW_STATUS_OK);
  EXPECT_EQ(count, 3u);
  FWRuleSetInfo_t info{};
  ASSERT_EQ(FW_GetRuleSetInfo(h, &port_, nullptr, web, &info), FW_STATUS_OK);
  EXPECT_EQ(info.count, 3u);

  std::vector<FWRule_> read(10);
  uint32_t returned = 0;
  ASSERT_EQ(FW_GetRuleOfRuleSet(h, &port_, nullptr, web, 0, 10, 1, nullptr, read.data(), &returned), FW_STATUS_OK);
  ASSERT_EQ(returned, 2u);
  char want[512], got[512];
  ASSERT_EQ(FW_GetRuleString(&sent[2], 1, want, sizeof want, 0), FW_STATUS_OK);
  ASSERT_EQ(FW_GetRuleString(&read[1], 1, got, sizeof got, 0), FW_STATUS_OK);
  EXPECT_STREQ(got, want);
  EXPECT_EQ(FW_GetRuleOfRuleSet(h, &port_, nullptr, web, 0, 1, 4, nullptr, read.data(), &returned), FW_STATUS_IOCTL)
      << "a start past the rules";
}

}  // namespace
}  // namespace lumo::testing
