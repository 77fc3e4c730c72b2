// The lab's policy written as configuration text, loaded and evaluated
// against vm1's filter: the filter reads back what the builder gave it, and
// the same real traffic passes and fails.
#include <cstring>
#include <string>
#include <vector>

#include "lumofw/config_api.h"
#include "tests/lumofw_lab/lab_fixture.h"

namespace lumofw_lab {
namespace {

constexpr const char* kPolicy =
    "create addrset S { 10.57.0.2, 10.57.0.9 };\n"
    "set root ruleset lab and '';\n"
    "create ruleset lab {\n"
    "  rule 1 at 1 in protocol tcp from addrset S to any port 22 pass;\n"
    "  rule 2 at 2 in protocol udp from addrset S to any port 514 pass;\n"
    "  rule 3 at 3 inout protocol any from any to any drop;\n"
    "};\n";

// What vm1's filter holds of the policy, as it reads it back.
struct Readback {
  FWRuleSetID_t layer3{}, layer2{};
  std::vector<FWRule_> rules;
  std::vector<FWAddress_> members;
};

std::string RuleText(const FWRule_& r) {
  char text[1024] = "";
  FW_GetRuleString(&r, 1, text, sizeof text, 0);
  return text;
}

class LumoFwConfigLabTest : public LumoFwLabTest {
 protected:
  Readback Read() {
    constexpr unsigned kRoom = 8;
    Readback b;
    uint32_t word = 0, returned = 0;
    EXPECT_EQ(FW_GetRootRuleSet(h(), &port_, nullptr, &b.layer3, &b.layer2, &word), FW_STATUS_OK);
    b.rules.resize(kRoom);
    EXPECT_EQ(FW_GetRuleOfRuleSet(h(), &port_, nullptr, RuleSetName(kRuleSet), 0, kRoom, 0, nullptr, b.rules.data(),
                                  &returned),
              FW_STATUS_OK);
    b.rules.resize(returned);
    b.members.resize(kRoom);
    returned = 0;
    EXPECT_EQ(FW_GetAddressOfAddrSet(h(), &port_, nullptr, kRoom, 0, 0, AddrSetName(kSet), b.members.data(),
                                     &returned),
              FW_STATUS_OK);
    b.members.resize(returned);
    return b;
  }

  void Clear() {
    uint32_t word = 0;
    ASSERT_EQ(FW_ClearRootRuleSet(h(), &port_, nullptr), FW_STATUS_OK);
    ASSERT_EQ(FW_DestroyRuleSet(h(), &port_, nullptr, RuleSetName(kRuleSet)), FW_STATUS_OK);
    ASSERT_EQ(FW_DestroyAddrSet(h(), &port_, nullptr, &word, AddrSetName(kSet)), FW_STATUS_OK);
    FWRuleSetInfo_t info{};
    ASSERT_NE(FW_GetRuleSetInfo(h(), &port_, nullptr, RuleSetName(kRuleSet), &info), FW_STATUS_OK);
  }

  // Loaded and evaluated against vm1's filter, then freed.
  void Apply(const std::string& text) {
    fwlibhandle_* channel = h();
    void* config = nullptr;
    ASSERT_EQ(FW_LoadConfigString(text.c_str(), &channel, &config), FW_STATUS_OK) << text;
    EXPECT_EQ(channel, h()) << "the text names no channel";
    const FWStatus_t evaluated = FW_EvaluateConfigFile(h(), config, &port_, nullptr);
    EXPECT_EQ(FW_FreeConfigFile(config), FW_STATUS_OK);
    ASSERT_EQ(evaluated, FW_STATUS_OK) << text;
  }
};

// The filter starts from the builder's rule set, is emptied, and gets the
// text's: root, rules and set read back byte for byte as the builder's.
// Members of S pass over TCP 22 and UDP 514, another address does not until
// a second text adds it to S.
TEST_F(LumoFwConfigLabTest, TextEnforcesAsTheBuilder) {
  const Readback built = Read();
  ASSERT_EQ(built.rules.size(), 3u);
  ASSERT_EQ(built.members.size(), 2u);
  ASSERT_NO_FATAL_FAILURE(Clear());
  ASSERT_NO_FATAL_FAILURE(Apply(kPolicy));

  const Readback loaded = Read();
  EXPECT_EQ(std::memcmp(&loaded.layer3, &built.layer3, sizeof built.layer3), 0) << loaded.layer3.name;
  EXPECT_EQ(std::memcmp(&loaded.layer2, &built.layer2, sizeof built.layer2), 0) << loaded.layer2.name;
  ASSERT_EQ(loaded.rules.size(), built.rules.size());
  for (size_t i = 0; i < built.rules.size(); ++i) {
    EXPECT_EQ(std::memcmp(&loaded.rules[i], &built.rules[i], sizeof(FWRule_)), 0)
        << "text: " << RuleText(loaded.rules[i]) << "\nbuilder: " << RuleText(built.rules[i]);
  }
  ASSERT_EQ(loaded.members.size(), built.members.size());
  EXPECT_EQ(std::memcmp(loaded.members.data(), built.members.data(), built.members.size() * sizeof(FWAddress_)), 0);

  EXPECT_TRUE(NcTcp(kMember, "tcp from a member"));
  EXPECT_FALSE(NcTcp(kOther, "tcp from another"));
  std::string udp = NcUdp({{kOther, "udp from another"}, {kMember, "udp from a member"}});
  EXPECT_NE(udp.find("udp from a member"), std::string::npos) << udp;
  EXPECT_EQ(udp.find("udp from another"), std::string::npos) << udp;

  ASSERT_NO_FATAL_FAILURE(Apply("create addrset S { 10.57.0.2, 10.57.0.9, 10.57.0.3 };"));
  EXPECT_TRUE(NcTcp(kOther, "tcp from a new member"));
}

}  // namespace
}  // namespace lumofw_lab
