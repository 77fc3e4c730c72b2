// What one rule record hands over for a logical port: whether it applies,
// which of its library rules the feature modes let through, and which
// containers reach the port's maps.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/config/dfw/dfw_msg_cache.h"
#include "agents/config/dfw/dfw_section.h"
#include "lumofw/container_id.h"
#include "lumofw/rule.h"
#include "lumofw/rule_builder.h"

namespace CfgAgent::testing {
namespace {

using LumoFirewall::CLumoFWContainerID;
using LumoFirewall::CLumoFWRule;
using LumoFirewall::CLumoFWRuleBuilder;

// One library rule: its id, its source and destination address sets and
// the profiles it carries.
struct Part {
  unsigned id;
  // A null pointer leaves that part out: Build skips the setter and the record puts no name in its
  // caches.
  const char* source;
  const char* destination;
  const char* context;
  const char* extendedSource;
  bool ids;
};

std::unique_ptr<CLumoFWRule> Build(const Part& p) {
  CLumoFWRuleBuilder b;
  b.setId(p.id);
  b.setType(true);
  b.setAction(1, "");
  if (p.source) b.setRuleAddress(true, p.source);
  if (p.destination) b.setRuleAddress(false, p.destination);
  if (p.context) b.setAttributeProfile(new CLumoFWContainerID(p.context));
  if (p.extendedSource) b.setExtendedSource(new CLumoFWContainerID(p.extendedSource));
  if (p.ids) b.setIDSProfile(FWuuid_{});
  std::unique_ptr<CLumoFWRule> rule(b.buildRule());
  EXPECT_NE(rule, nullptr) << p.id;
  return rule;
}

// A record of rule 7: three library rules (one per protocol entry) with
// every container they name in its caches, applied to port "lsp-1" and to
// the ports of container "grp-1".
class Record {
 public:
  explicit Record(const std::vector<Part>& parts) {
    for (const Part& p : parts) {
      owned_.push_back(Build(p));
      // The holdings take plain pointers while owned_ keeps the rules alive. Growth of owned_
      // moves the unique_ptrs, not the rules, so earlier pointers stay valid.
      holdings.rules.push_back(owned_.back().get());
      for (const char* name : {p.source, p.destination}) {
        // Indexing creates an entry with no members. A name used by two parts, like src-a in parts
        // 1 and 3, still gives one entry.
        if (name) addrSets_[name];
      }
      for (const char* name : {p.context, p.extendedSource}) {
        if (name) attrs_[name];
      }
    }
    holdings.id = 7;
    holdings.built = true;
    // These point at the record's own members, so it must stay where it was built for as long as
    // its holdings are in use.
    holdings.addrSetCache = &addrSets_;
    holdings.attrContainerCache = &attrs_;
    holdings.appliedLsps = &lsps_;
    holdings.appliedContainers = &groups_;
    holdings.hasAppliedTo = true;
  }
  DfwRuleHoldings holdings;

 private:
  std::vector<std::unique_ptr<CLumoFWRule>> owned_;
  DfwCollection::AddrSetMap addrSets_;
  DfwCollection::AttrContainerMap attrs_;
  std::set<std::string> lsps_{"lsp-1"};
  std::set<std::string> groups_{"grp-1"};
};

// "rules | address sets | attribute containers", or "false".
std::string Collect(const DfwRuleHoldings& record, const DfwPortQuery& port, DfwCollection out = {}) {
  // A record applied elsewhere and one that was never built read differently: the first returns
  // true with nothing collected and gives "| |", the second gives "false".
  if (!CollectRuleForFilter(record, port, out)) return "false";
  std::string text;
  // Each id brings its own trailing space, so with no rules the text starts at the bar.
  for (const auto* rule : out.rules) text += std::to_string(rule->id()) + " ";
  text += "|";
  for (const auto& entry : out.addrSets) text += " " + entry.first;
  text += " |";
  for (const auto& entry : out.attrContainers) text += " " + entry.first;
  return text;
}

struct Case {
  const char* name;
  std::vector<Part> parts;
  DfwPortQuery port;
  std::function<void(DfwRuleHoldings&)> change;
  const char* collected;
};

TEST(DfwRuleCollectionTest, ARecordHandsOverWhatAppliesToThePort) {
  // Rule 2 names src-b and dst-b, yet the expected texts have just src-a and dst-a: the address
  // sets are those of the first rule, while the context containers come from rules 1 and 2 alike.
  const std::vector<Part> plain = {{1, "src-a", "dst-a", "ctx-a", nullptr, false},
                                   {2, "src-b", "dst-b", "ctx-b", nullptr, false},
                                   {3, "src-a", nullptr, nullptr, nullptr, false}};
  // With IDS off the rule ids vanish from the expected text but the address sets and containers
  // stay, so the mode filters the rules and not what they name.
  const std::vector<Part> ids = {{1, "src-a", "dst-a", "ctx-a", nullptr, true},
                                 {2, "src-b", nullptr, "ctx-b", nullptr, true}};
  // Rule 2's extended source, admins, is in neither expected text; as with the addresses, the
  // first rule's one stands for the record.
  const std::vector<Part> identity = {{1, "src-a", nullptr, nullptr, "users", false},
                                      {2, nullptr, nullptr, nullptr, "admins", false}};
  const auto none = [](DfwRuleHoldings&) {};
  const Case cases[] = {
      {"applied to the port", plain, {"lsp-1", {}, 0, false}, none,
       "1 2 3 | dst-a src-a | ctx-a ctx-b"},
      {"applied to one of the port's containers", plain, {"lsp-2", {"grp-0", "grp-1"}, 0, false}, none,
       "1 2 3 | dst-a src-a | ctx-a ctx-b"},
      {"applied elsewhere", plain, {"lsp-2", {"grp-2"}, 0, false}, none, "| |"},
      {"applied elsewhere, applied-to skipped", plain, {"lsp-2", {}, 0, true}, none,
       "1 2 3 | dst-a src-a | ctx-a ctx-b"},
      {"without applied-to", plain, {"lsp-2", {}, 0, false},
       [](DfwRuleHoldings& r) { r.hasAppliedTo = false; }, "1 2 3 | dst-a src-a | ctx-a ctx-b"},
      {"IDS rules with IDS off", ids, {"lsp-1", {}, 0, false}, none, "| dst-a src-a | ctx-a ctx-b"},
      {"IDS rules with IDS on", ids, {"lsp-1", {}, DFW_MODE_IDS, false}, none, "1 2 | dst-a src-a | ctx-a ctx-b"},
      {"identity rules with the identity firewall off", identity, {"lsp-1", {}, DFW_MODE_IDS, false}, none,
       "| src-a | users"},
      {"identity rules with the identity firewall on", identity, {"lsp-1", {}, DFW_MODE_IDFW, false}, none,
       "1 2 | src-a | users"},
      {"never built", plain, {"lsp-1", {}, 0, false}, [](DfwRuleHoldings& r) { r.built = false; }, "false"},
      {"no library rules", {}, {"lsp-1", {}, 0, false}, none, "| |"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record per case keeps a change such as built = false out of the next one.
    Record record(c.parts);
    c.change(record.holdings);
    EXPECT_EQ(Collect(record.holdings, c.port), c.collected);
  }
}

TEST(DfwRuleCollectionTest, AContainerAlreadyCollectedKeepsTheFirstRecordsMembers) {
  Record record({{1, "src-a", nullptr, "ctx-a", nullptr, false}});
  DfwCollection out;
  // Just a pointer value to recognise afterwards, with no address object behind it, so nothing may
  // dereference it.
  LumoFirewall::CLumoFWAddress* earlier = reinterpret_cast<LumoFirewall::CLumoFWAddress*>(&out);
  // The record's own src-a has no members. Were it to replace the collected entry, the set
  // compared below would be empty.
  out.addrSets["src-a"].insert(earlier);
  ASSERT_TRUE(CollectRuleForFilter(record.holdings, {"lsp-1", {}, 0, false}, out));
  EXPECT_EQ(out.addrSets["src-a"], std::set<LumoFirewall::CLumoFWAddress*>{earlier});
  // A container not collected before is still added, so the decision to keep or add is made name
  // by name.
  EXPECT_EQ(out.attrContainers.count("ctx-a"), 1u);
  EXPECT_EQ(out.rules.size(), 1u);
}

}  // namespace
}  // namespace CfgAgent::testing
