// The firewall application behind the agent's command socket: a real
// application with a built object cache and filters, asked through
// ovs-appctl.
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "agents/config/cli/cli_server.h"
#include "agents/config/dfw/dfw_cli_app.h"
#include "agents/config/dfw/dfw_filter_repo.h"
#include "agents/config/dfw/dfw_main.h"
#include "agents/config/dfw/dfw_span_config.h"
#include "agents/config/dfw/tests/dfw_objects.h"
#include "agents/config/statecache/state_cache.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"

namespace CfgAgent::testing {
namespace {

// An unscoped enumeration, so its values pass directly as the numeric ids that the message helpers
// take.
enum : uint64_t { kSection = 1, kWeb = 10, kDb = 11, kGroup = 20, kProfile = 21, kLsp = 30 };

// A rule from kWeb applied to kGroup, which the port of vif-1 is in, and a
// rule from kDb applied elsewhere.
MsgTables Objects() {
  MsgTables t;
  t.Put(SectionMsg(kSection, 10));
  for (uint64_t c : {kWeb, kDb, kGroup, kProfile}) t.Put(ContainerMsg(c));
  AddAttribute(t, kProfile, "APP_ID", "APP_HTTP");
  t.containers.at(ObjText(kWeb))->mutable_container()->add_ip_address()->set_ipv4(0xc0a80101);
  t.containers.at(ObjText(kDb))->mutable_container()->add_ip_address()->set_ipv4(0x0a000001);
  t.containers.at(ObjText(kGroup))->mutable_container()->add_mac_address()->set_mac(0x005056000001ull);
  LcpFirewallMsg web = RuleMsg(100, 1001, kSection, 1);
  SetId(web.mutable_rule()->mutable_from_address()->add_container(), kWeb);
  SetId(web.mutable_rule()->mutable_applied_to()->add_container(), kGroup);
  SetId(web.mutable_rule()->add_ctx_profile_id(), kProfile);
  t.Put(web);
  LcpFirewallMsg db = RuleMsg(101, 1002, kSection, 2);
  SetId(db.mutable_rule()->mutable_from_address()->add_container(), kDb);
  // Container 99 is in no table and the port is not in it, so rule 1002 is built but stays out of
  // the filter's rules and address sets.
  SetId(db.mutable_rule()->mutable_applied_to()->add_container(), 99);
  t.Put(db);
  t.Relate(kLsp, {kGroup});
  return t;
}

boost::property_tree::ptree Sorted(boost::property_tree::ptree tree) {
  for (auto& child : tree) child.second = Sorted(child.second);
  // Sorting is by key and stable. The elements of an array all have an empty key, so they keep
  // their order and a reply with its list in another order still differs.
  tree.sort([](const auto& a, const auto& b) { return a.first < b.first; });
  return tree;
}

// The texts compared as parsed values: member order is the library's.
std::string Canonical(const std::string& text) {
  // The property tree keeps every value as text, so 5 and "5" compare as equal, and so do an empty
  // array and an empty string.
  boost::property_tree::ptree tree;
  std::istringstream in(text);
  try {
    boost::property_tree::read_json(in, tree);
  } catch (const std::exception& e) {
    // Returned as a text that no parsed reply can equal, so the failed comparison shows what came
    // back.
    return std::string("not JSON: ") + text;
  }
  std::ostringstream out;
  boost::property_tree::write_json(out, Sorted(tree), false);
  return out.str();
}

class DfwCliAppTest : public ::testing::Test {
 protected:
  // The cache and the filters are filled before the server starts, so the first command already
  // finds the complete state.
  void SetUp() override {
    const MsgTables t = Objects();
    ASSERT_TRUE(app_->GetCache()->build(t.sections, t.containers, t.rules, t.relations, {}));
    // The port id is shifted: 5 << 8 is 1280, and the command reports port_number 5, the part
    // above the low byte.
    FilterRecord one{false, {"vm1.eth0.talvor-sfw", "talvor-sfw", "", 1, "vif-1", ObjText(kLsp), 5u << 8}, {}};
    one.mac = {0x00, 0x50, 0x56, 0x0a, 0x0b, 0x0c};
    // No logical port and no MAC: this filter gets no rule that is applied to something, and its
    // MAC is reported as all zeros.
    FilterRecord two{false, {"vm2.eth0.talvor-sfw", "talvor-sfw", "", 1, "vif-2", "", 7u << 8}, {}};
    app_->GetFilterRepo()->SetFilters(DfwMain::KIND_DFW, {{"vif-1", one}, {"vif-2", two}});
    server_->SetDfwApp(boost::intrusive_ptr<DfwApp>(new DfwCliApp(app_)));
    server_->Start();
    ASSERT_TRUE(server_->serving());
  }
  void TearDown() override {
    // Stop is followed by a bounded wait, so the server has finished before the application and
    // the socket's directory are destroyed.
    server_->Stop();
    EXPECT_TRUE(server_->Join(std::chrono::seconds(20)));
  }
  // Runs the real command-line client against the server's socket. A nonzero exit fails the test
  // but the output is still returned for the comparison.
  std::string Ask(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ovs-appctl", "-t", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = ozn::testing::RunProcess(argv);
    EXPECT_EQ(result.exit_code, 0) << result.Describe();
    return result.out;
  }

  // The order of the members counts: the socket path is made from the directory, the application
  // from the store, and the server from the state cache and the path. Destruction runs the other
  // way, so the server goes first.
  ozn::testing::TempDir dir_{"dfw-cli"};
  std::string socket_ = dir_.file("cfgagent-cli");
  boost::intrusive_ptr<VelkdbClient> store_{new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr)};
  boost::intrusive_ptr<DfwMain> app_{new DfwMain(nullptr, nullptr, store_.get(), nullptr)};
  boost::intrusive_ptr<StateCache> cache_{new StateCache};
  boost::intrusive_ptr<CliServer> server_{new CliServer(cache_, socket_)};
};

// Every firewall command answered from the application's own state.
TEST_F(DfwCliAppTest, CommandsAnswerFromTheApplication) {
  app_->GetSpanConfig()->EnableDfw();
  app_->GetSpanConfig()->ExcludeVifs({"vif-2"}, 0);
  // This one barrier accounts for the 1 in the expected counters; the others stay at 0.
  app_->GetMsgCache()->UpdateDesiredState({Barrier(5)}, false);
  const std::string web = ObjText(kWeb), db = ObjText(kDb), group = ObjText(kGroup), profile = ObjText(kProfile);
  const std::string groupContainer = R"({"container":["mac 00:50:56:00:00:01"],"uuid":")" + group + R"("})";
  // An unknown VIF gets an empty object from the rules command but an empty list from the
  // container command. The known vif-2 gets its section with no rules. The counters' text needs
  // the R"x( form, because the )" after "(ms" would end a plain raw string.
  struct Case {
    std::vector<std::string> args;
    std::string reply;
  } cases[] = {
      {{"dfw/vif"},
       R"({"dfw_vif_list":[{"mac":"00:50:56:0a:0b:0c","port_number":"5","vif_id":"vif-1"},)"
       R"({"mac":"00:00:00:00:00:00","port_number":"7","vif_id":"vif-2"}]})"},
      {{"dfw/exclude"}, R"({"dfw_vif_exclude":{"exclude_list":["vif-2"]}})"},
      {{"dfw/switch"}, R"({"dfw_switch":{"fw_status":"enabled"}})"},
      {{"dfw/rules", "vif-1"},
       R"({"dfw_vif_rules":[{"uuid":"vif-1","rulesets":[{"uuid":")" + ObjText(kSection) +
           R"(","rules":["rule 1001 inout protocol any from addrset )" + web +
           " to any with attribute profile " + profile + R"( accept;"]}]}]})"},
      {{"dfw/rules", "vif-2"},
       R"({"dfw_vif_rules":[{"uuid":"vif-2","rulesets":[{"uuid":")" + ObjText(kSection) + R"(","rules":[]}]}]})"},
      {{"dfw/rules", "vif-9"}, "{}"},
      {{"dfw/addrsets", "vif-1"},
       R"({"dfw_vif_addrsets":[{"uuid":"vif-1","addrsets":[{"addresses":["ip 192.168.1.1"],"uuid":")" + web +
           R"("}]}]})"},
      {{"dfw/profiles", "vif-1"},
       R"({"dfw_vif_profiles":[{"uuid":"vif-1","profiles":[{"attributes":["APP_ID : APP_HTTP"],"uuid":")" +
           profile + R"("}]}]})"},
      {{"dfw/vifcontainers", "all"},
       R"({"dfw_vif_containers":[{"vif_uuid":"vif-1","containers":[)" + groupContainer +
           R"(]},{"vif_uuid":"vif-2","containers":[]}]})"},
      {{"dfw/vifcontainers", "vif-9"}, R"({"dfw_vif_containers":[]})"},
      {{"dfw/containers"},
       R"({"dfw_containers":[{"container":["ip 192.168.1.1"],"uuid":")" + web +
           R"("},{"container":["ip 10.0.0.1"],"uuid":")" + db + R"("},)" + groupContainer +
           R"(,{"container":[],"uuid":")" + profile + R"("}]})"},
      {{"dfw/counters"},
       R"x({"DFW counters":[{"last update process time (ms)":0},{"maximum update process time (ms)":0},)x"
       R"({"dfw update counter":0},{"barrier update counter":1},{"global address update counter":0},)"
       R"({"fastpath update counter":0},{"idfw update counter":0},{"ids update counter":0}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    // Both sides go through the same parsing and sorting, so the expected texts may list members
    // in any order.
    EXPECT_EQ(Canonical(Ask(c.args)), Canonical(c.reply));
  }
}

}  // namespace
}  // namespace CfgAgent::testing
