// The firewall messages that decode stored objects directly are wire twins
// of the store's: same numbers, labels and types, differences only where
// listed here. Stored objects decode into them with what only the store has
// kept as unknown fields, and come back unchanged.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "schemas/testing/cross_language.h"
#include "schemas/testing/schema_checks.h"
#include "talvor/ozn/firewall/firewall_lcp.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_firewall.pb.h"

namespace {

namespace pb = google::protobuf;
using pb::FieldDescriptor;

// The twins are looked up by name; naming one type of each library here
// keeps the linker from dropping a library that no other code uses.
void LoadBothSchemas() {
  ASSERT_NE(nullptr, talvor::ozn::velkdb::RuleMsg::descriptor());
  ASSERT_NE(nullptr, talvor::ozn::firewall::LcpRuleMsg::descriptor());
}

// Records a failure for a name that is not registered but still returns the null pointer, so the
// caller can skip that pair and go on with the others.
const pb::Descriptor* Find(const std::string& name) {
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  EXPECT_NE(nullptr, d) << name;
  return d;
}

// Where a twin differs, by the full name of the message here.
struct Differences {
  // The sets hold field numbers, not positions. Fields listed here exist in the store only and end
  // up as unknown fields when a stored object is decoded.
  std::set<int> store_only = {};
  // Numbers the store must not use at all.
  std::set<int> here_only = {};
  // Same number and type under another name, which the wire does not show.
  std::set<int> renamed = {};
  // Bytes here, string in the store. Both are length-delimited, so the encoding is the same.
  std::set<int> string_as_bytes = {};
};

// Builds the table on the first call and returns the same object from then on. ExpectTwins relies
// on this when it compares an iterator from one call with end() from another.
const std::map<std::string, Differences>& KnownDifferences() {
  static const std::map<std::string, Differences> known = {
      {"talvor.ozn.firewall.NATSpecMsg", {.renamed = {4}}},
      {"talvor.ozn.firewall.TemplateParamsMsg", {.renamed = {2, 13}}},
      {"talvor.ozn.firewall.LcpRuleMsg", {.store_only = {26, 28}}},
      {"talvor.ozn.firewall.LcpRuleSectionMsg", {.store_only = {5, 6}}},
      {"talvor.ozn.firewall.LcpContainerMsg", {.store_only = {8, 9}, .here_only = {100}}},
      {"talvor.ozn.firewall.LcpAddressSpecMsg", {.store_only = {5}}},
      {"talvor.ozn.firewall.LcpAppliedToMsg", {.store_only = {4, 7, 8}, .string_as_bytes = {2}}},
      {"talvor.ozn.firewall.LcpIpfixCollectorConfigMsg", {.renamed = {2}}},
  };
  return known;
}

// Compares one pair and, through their message fields, every pair below it.
void ExpectTwins(const pb::Descriptor* here, const pb::Descriptor* store,
                 std::set<std::pair<const pb::Descriptor*, const pb::Descriptor*>>* seen) {
  // The pair is entered before its fields are visited, so message types that contain themselves do
  // not recurse forever, and a pair reached by several routes is compared once.
  if (!seen->insert({here, store}).second) return;
  SCOPED_TRACE(here->full_name() + " / " + store->full_name());
  static const Differences kNone;
  auto known = KnownDifferences().find(here->full_name());
  // A message without an entry gets the empty set of differences and must match its twin
  // completely.
  const Differences& diff = known == KnownDifferences().end() ? kNone : known->second;
  for (int i = 0; i < here->field_count(); ++i) {
    const FieldDescriptor* f = here->field(i);
    // Matched by number because that is what the wire carries; names are compared afterwards.
    const FieldDescriptor* t = store->FindFieldByNumber(f->number());
    if (diff.here_only.count(f->number())) {
      EXPECT_EQ(nullptr, t) << f->name();
      continue;
    }
    // Leaves only the comparison of this pair, since `t` is needed below; callers continue with
    // their next field.
    ASSERT_NE(nullptr, t) << f->name() << " has no twin";
    EXPECT_EQ(f->label(), t->label()) << f->name();
    // Works in both directions: unlisted fields must share a name, and listed ones must really
    // differ. Field 4 of NATSpecMsg would fail here if the two names became equal, so the entry
    // cannot go stale unnoticed.
    EXPECT_EQ(diff.renamed.count(f->number()) == 0, f->name() == t->name()) << f->name() << " / " << t->name();
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      ASSERT_EQ(FieldDescriptor::CPPTYPE_MESSAGE, t->cpp_type()) << f->name();
      // Reaches types that the test does not list as pairs, such as LcpAddressSpecMsg, whose entry
      // in KnownDifferences() is applied on the way.
      ExpectTwins(f->message_type(), t->message_type(), seen);
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
      // Only the kind is compared here, because the numbers may be shifted;
      // EnumerationsMatchByName looks at the values.
      EXPECT_EQ(FieldDescriptor::CPPTYPE_ENUM, t->cpp_type()) << f->name();
    } else if (diff.string_as_bytes.count(f->number())) {
      EXPECT_EQ(FieldDescriptor::TYPE_BYTES, f->type()) << f->name();
      EXPECT_EQ(FieldDescriptor::TYPE_STRING, t->type()) << f->name();
    } else {
      // Compares the declared type and not the C++ type, since int32 and sint32 share a C++ type
      // but are encoded differently.
      EXPECT_EQ(f->type(), t->type()) << f->name();
    }
  }
  std::set<int> store_only = {};
  for (int i = 0; i < store->field_count(); ++i) {
    // The reverse direction: collects store fields with no counterpart here. The whole set is then
    // compared, so for LcpRuleMsg it must be exactly 26 and 28; a new store field fails, and so
    // does a listed one that has since been added here.
    if (here->FindFieldByNumber(store->field(i)->number()) == nullptr) store_only.insert(store->field(i)->number());
  }
  EXPECT_EQ(diff.store_only, store_only);
}

TEST(FirewallStoreTwins, FieldForField) {
  LoadBothSchemas();
  const std::vector<std::pair<const char*, const char*>> pairs = {
      {"PortRangeMsg", "PortRangeMsg"},
      {"ProtocolSpecMsg", "ProtocolSpecMsg"},
      {"NATSpecMsg", "NATSpecMsg"},
      {"L2BridgeSpecMsg", "L2BridgeSpecMsg"},
      {"EdgeSpecMsg", "EdgeSpecMsg"},
      {"ServiceInsertionSpecMsg", "ServiceInsertionSpecMsg"},
      {"ExtendedSourceSpecMsg", "ExtendedSourceSpecMsg"},
      {"IpfixCollectorMsg", "IpfixCollectorMsg"},
      {"TemplateParamsMsg", "TemplateMsg"},
      {"LcpRuleMsg", "RuleMsg"},
      {"LcpRuleSectionMsg", "RuleSectionMsg"},
      {"LcpContainerMsg", "ContainerMsg"},
      {"LcpConfigSpanMsg", "ConfigSpanMsg"},
      {"LcpIpfixCollectorConfigMsg", "IpfixCollectorConfigMsg"},
      {"LcpIpfixDfwConfigMsg", "IpfixDfwConfigMsg"},
      {"LcpEntityGroupRelationMsg", "EntityGroupRelationMsg"},
      {"LcpContextProfileMsg", "ContextProfileMsg"},
  };
  // Shared by all pairs, so types used by several messages are walked only the first time.
  std::set<std::pair<const pb::Descriptor*, const pb::Descriptor*>> seen;
  for (const auto& [here, store] : pairs) {
    const auto* h = Find(std::string("talvor.ozn.firewall.") + here);
    const auto* s = Find(std::string("talvor.ozn.velkdb.") + store);
    if (h && s) ExpectTwins(h, s, &seen);
  }
}

// Enumerations pass value by value to their counterparts, named alike (the
// store prefixes its gateway names with ALGS_). Some store twins put an
// invalid value at 0 and move every other value up by one.
TEST(FirewallStoreTwins, EnumerationsMatchByName) {
  LoadBothSchemas();
  struct Pair {
    const char* here;
    const char* store;
    // What to add to a number here to get the store's number. With a shift of 1, the value 0 here
    // is 1 in the store.
    int shift;
    const char* store_prefix = "";
  };
  const std::vector<Pair> pairs = {
      {"talvor.ozn.firewall.RuleType", "talvor.ozn.velkdb.RuleType", 1},
      {"talvor.ozn.firewall.RuleAction", "talvor.ozn.velkdb.RuleAction", 1},
      {"talvor.ozn.firewall.RuleDirection", "talvor.ozn.velkdb.RuleDirection", 1},
      {"talvor.ozn.firewall.NATLBType", "talvor.ozn.velkdb.NATLBType", 1},
      {"talvor.ozn.firewall.ComponentName", "talvor.ozn.velkdb.ComponentName", 0},
      {"talvor.ozn.firewall.AppLevelGatewayService", "talvor.ozn.velkdb.AppLevelGatewayService", 0, "ALGS_"},
      {"talvor.ozn.firewall.NATOption", "talvor.ozn.velkdb.NATOption", 0},
      {"talvor.ozn.firewall.NatFirewallMatch", "talvor.ozn.velkdb.NatFirewallMatch", 0},
      {"talvor.ozn.firewall.TcpFlagMask", "talvor.ozn.velkdb.TcpFlagMask", 0},
      {"talvor.ozn.firewall.LcpConfigSpanMsg.FilterType", "talvor.ozn.velkdb.ConfigSpanMsg.FilterType", 0},
      {"talvor.ozn.firewall.LcpEntityGroupRelationMsg.EntityType", "talvor.ozn.velkdb.EntityGroupRelationMsg.EntityType",
       0},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.here);
    const auto* here = pb::DescriptorPool::generated_pool()->FindEnumTypeByName(p.here);
    const auto* store = pb::DescriptorPool::generated_pool()->FindEnumTypeByName(p.store);
    ASSERT_NE(nullptr, here);
    ASSERT_NE(nullptr, store);
    for (int i = 0; i < here->value_count(); ++i) {
      const auto* v = here->value(i);
      const auto* twin = store->FindValueByName(p.store_prefix + v->name());
      ASSERT_NE(nullptr, twin) << v->name();
      // The twin was found by name, so this fixes the distance between the numbers for every
      // value, not just for the first.
      EXPECT_EQ(v->number() + p.shift, twin->number()) << v->name();
    }
    // Beyond the shared names the store has at most its invalid value at 0.
    for (int i = 0; i < store->value_count(); ++i) {
      const std::string& name = store->value(i)->name();
      // Cuts as many characters as the prefix has, five for ALGS_, before looking the name up
      // here. The minimum keeps the start within a shorter name, as substr() throws when it begins
      // past the end.
      if (here->FindValueByName(name.substr(std::min(name.size(), std::strlen(p.store_prefix)))) == nullptr) {
        EXPECT_EQ(0, store->value(i)->number()) << store->value(i)->name();
      }
    }
  }
  // The store's EtherType has no row above, so a few of its numbers are pinned directly: 2048 is
  // 0x0800 and 34525 is 0x86DD, the standard values for IPv4 and IPv6.
  const auto* ether = pb::DescriptorPool::generated_pool()->FindEnumTypeByName("talvor.ozn.velkdb.EtherType");
  ASSERT_NE(nullptr, ether);
  EXPECT_EQ(1, ether->FindValueByName("ET_BOTH")->number());
  EXPECT_EQ(2048, ether->FindValueByName("ET_IPV4")->number());
  EXPECT_EQ(34525, ether->FindValueByName("ET_IPV6")->number());
}

// Unknown field numbers of a message and all messages below it, by path.
void CollectUnknown(const pb::Message& m, const std::string& path, std::map<std::string, std::set<int>>* out) {
  const pb::Reflection* r = m.GetReflection();
  const pb::UnknownFieldSet& unknown = r->GetUnknownFields(m);
  for (int i = 0; i < unknown.field_count(); ++i) (*out)[path].insert(unknown.field(i).number());
  std::vector<const FieldDescriptor*> set;
  // Lists only fields that are present, so unset submessages are not entered and recursion ends
  // with the data.
  r->ListFields(m, &set);
  for (const auto* f : set) {
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    const std::string sub = path.empty() ? f->name() : path + "." + f->name();
    if (f->is_repeated()) {
      // All elements share the path of their field, without an index, so their unknown numbers
      // merge into one set.
      for (int i = 0; i < r->FieldSize(m, f); ++i) CollectUnknown(r->GetRepeatedMessage(m, f, i), sub, out);
    } else {
      CollectUnknown(r->GetMessage(m, f), sub, out);
    }
  }
}

// Clears the field at the end of a dotted path, taking one name per call. For "nat.lbSpec.lbtype"
// it enters nat, then lbSpec, and clears lbtype there. The steps before the last must be singular
// message fields.
void ClearPath(pb::Message* m, const std::string& path) {
  const auto dot = path.find('.');
  // Without a dot the position is npos, and substr() then returns the whole rest of the path as
  // the name.
  const auto* f = m->GetDescriptor()->FindFieldByName(path.substr(0, dot));
  ASSERT_NE(nullptr, f) << path;
  if (dot == std::string::npos) {
    m->GetReflection()->ClearField(m, f);
  } else {
    ClearPath(m->GetReflection()->MutableMessage(m, f), path.substr(dot + 1));
  }
}

// Sends a filled store message through its twin and back: store bytes are parsed here, the unknown
// fields are compared with the row, and the twin's bytes are parsed as the store type again.
TEST(FirewallStoreTwins, StoredObjectsDecodeDirectlyAndComeBackUnchanged) {
  LoadBothSchemas();
  struct Case {
    const char* store;
    const char* here;
    // A stored rule travels without the fields whose enumerations differ.
    std::vector<std::string> left_out;
    // The unknown field numbers expected at each path after decoding. Renamed fields and strings
    // read as bytes do not appear, since they decode as known fields.
    std::map<std::string, std::set<int>> unknown;
  };
  const std::vector<Case> cases = {
      {"RuleMsg",
       "LcpRuleMsg",
       {"type", "action", "ether_type", "direction", "nat.lbSpec.lbtype"},
       {{"", {26, 28}}, {"from_address", {5}}, {"to_address", {5}}, {"applied_to", {4, 7, 8}}}},
      {"RuleSectionMsg", "LcpRuleSectionMsg", {}, {{"", {5, 6}}}},
      {"ContainerMsg", "LcpContainerMsg", {}, {{"", {8, 9}}}},
      {"ConfigSpanMsg", "LcpConfigSpanMsg", {}, {{"include", {8, 9}}, {"exclude", {8, 9}}}},
      {"IpfixCollectorConfigMsg", "LcpIpfixCollectorConfigMsg", {}, {}},
      {"IpfixDfwConfigMsg", "LcpIpfixDfwConfigMsg", {}, {{"applied_to", {4, 7, 8}}}},
      {"EntityGroupRelationMsg", "LcpEntityGroupRelationMsg", {}, {}},
      {"ContextProfileMsg", "LcpContextProfileMsg", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store);
    auto stored = ozn::schema_testing::FilledMessage(std::string("talvor.ozn.velkdb.") + c.store, 4);
    ASSERT_NE(nullptr, stored.get());
    // Must come before the message is serialized. Several of these enumerations are shifted by
    // one, so a stored number would name a different value here; clearing them in `stored` itself
    // also keeps them out of the final comparison.
    for (const auto& path : c.left_out) ClearPath(stored.get(), path);
    auto here = ozn::schema_testing::NewMessage(std::string("talvor.ozn.firewall.") + c.here);
    ASSERT_TRUE(here->ParseFromString(stored->SerializeAsString()));
    std::map<std::string, std::set<int>> unknown;
    CollectUnknown(*here, "", &unknown);
    // The maps must be equal, so an expected unknown field that is now decoded fails as well as an
    // unexpected one.
    EXPECT_EQ(c.unknown, unknown);

    // Compares messages, not bytes: the twin writes its unknown fields after the known ones, so
    // the byte order can change although nothing is lost.
    std::unique_ptr<pb::Message> back(stored->New());
    ASSERT_TRUE(back->ParseFromString(here->SerializeAsString()));
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*stored, *back));
  }
}

}  // namespace
