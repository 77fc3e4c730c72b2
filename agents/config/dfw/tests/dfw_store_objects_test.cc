// Store objects read as firewall messages: a rule's enumerations mapped
// apart from its other fields, context profiles flattened into containers,
// and every object that does not read refused with its reason.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "agents/config/dfw/dfw_store_objects.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/types.h"
#include "common/testing/log_capture.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_contextprofile.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_firewall.pb.h"

namespace CfgAgent {
namespace {

namespace v = talvor::ozn::velkdb;
namespace fw = talvor::ozn::firewall;

// The least a rule is read with: the refusal cases show that taking away either the id or the
// section id makes it fail.
v::RuleMsg StoreRule() {
  v::RuleMsg rule;
  rule.mutable_uuid()->set_left(1);
  rule.mutable_uuid()->set_right(2);
  rule.set_id(17);
  rule.mutable_section_id()->set_left(3);
  rule.mutable_section_id()->set_right(4);
  return rule;
}

std::unique_ptr<LcpFirewallMsg> Parsed(uint32_t type, const google::protobuf::Message& stored, ParseResult expect) {
  std::unique_ptr<LcpFirewallMsg> out;
  EXPECT_EQ(parseStoreObject(type, stored.SerializeAsString(), out), expect);
  // The message is handed over for OK and for no other result, so callers expecting FAILED or
  // SKIPPED get null.
  EXPECT_EQ(out != nullptr, expect == ParseResult::OK);
  return out;
}

// What one enumeration of the store becomes; nullopt for an absent field.
TEST(DfwStoreObjects, RuleEnumerationsAreMappedByValue) {
  struct Case {
    const char* what;
    // A plain function pointer, so a case's lambda cannot capture.
    void (*set)(v::RuleMsg&);
    // Absent and 0 are different results here: nothing set gives nullopt, while a store value with
    // no counterpart, like RT_PBR, gives a present field of 0.
    std::optional<int> type, action, direction, etherType, lbType;
    // Kept apart from lbType because a load balancer that drops has the specification but no type.
    bool hasLbSpec;
  } cases[] = {
      {"nothing set", [](v::RuleMsg&) {}, {}, {}, {}, {}, {}, false},
      {"layer 3 pass in, IPv4",
       [](v::RuleMsg& r) {
         r.set_type(v::RT_LAYER3);
         r.set_action(v::RA_PASS);
         r.set_direction(v::RD_IN);
         r.set_ether_type(v::ET_IPV4);
       },
       fw::RT_LAYER3, fw::RA_PASS, fw::RD_IN, fw::ET_IPV4, {}, false},
      {"layer 2 drop both ways, either IP version",
       [](v::RuleMsg& r) {
         r.set_type(v::RT_LAYER2);
         r.set_action(v::RA_DROP);
         r.set_direction(v::RD_BOTH);
         r.set_ether_type(v::ET_BOTH);
       },
       fw::RT_LAYER2, fw::RA_DROP, fw::RD_BOTH, fw::ET_BOTH, {}, false},
      {"IDS detect out, IPv6",
       [](v::RuleMsg& r) {
         r.set_type(v::RT_IDS);
         r.set_action(v::RA_DETECT);
         r.set_direction(v::RD_OUT);
         r.set_ether_type(v::ET_IPV6);
       },
       fw::RT_IDS, fw::RA_DETECT, fw::RD_OUT, fw::ET_IPV6, {}, false},
      {"values without a row stay present as 0",
       [](v::RuleMsg& r) {
         r.set_type(v::RT_PBR);
         r.set_action(v::RA_PUNT);
         r.set_direction(v::RD_INVALID);
         r.set_ether_type(v::ET_INVALID);
       },
       0, 0, 0, 0, {}, false},
      {"load balancer of layer 7",
       [](v::RuleMsg& r) {
         r.set_action(v::RA_LB);
         r.mutable_nat()->mutable_lbspec()->set_lbtype(v::NAT_LB_L7);
         r.mutable_nat()->mutable_lbspec()->set_session_idle_tmo(30);
       },
       {}, fw::RA_LB, {}, {}, fw::NAT_LB_L7, true},
      {"load balancer that drops has no type",
       [](v::RuleMsg& r) { r.mutable_nat()->mutable_lbspec()->set_lbtype(v::NAT_LB_DROP); }, {}, {}, {}, {}, {},
       true},
      {"allow and continue", [](v::RuleMsg& r) { r.set_action(v::RA_ALLOW_CONTINUE); }, {}, fw::RA_ALLOW_CONTINUE,
       {}, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting from a readable rule leaves the case's own fields as the one difference between
    // cases.
    v::RuleMsg stored = StoreRule();
    c.set(stored);
    auto message = Parsed(RULE, stored, ParseResult::OK);
    ASSERT_TRUE(message && message->has_rule());
    const fw::LcpRuleMsg& rule = message->rule();
    // Reading an absent protobuf field yields its default, so the has flag is needed to tell it
    // from a stored value.
    auto of = [](bool has, int value) { return has ? std::optional<int>(value) : std::nullopt; };
    EXPECT_EQ(of(rule.has_type(), rule.type()), c.type);
    EXPECT_EQ(of(rule.has_action(), rule.action()), c.action);
    EXPECT_EQ(of(rule.has_direction(), rule.direction()), c.direction);
    EXPECT_EQ(of(rule.has_ether_type(), rule.ether_type()), c.etherType);
    EXPECT_EQ(rule.nat().has_lbspec(), c.hasLbSpec);
    EXPECT_EQ(of(rule.nat().lbspec().has_lbtype(), rule.nat().lbspec().lbtype()), c.lbType);
    // Protobuf can file an enumeration number it does not know under the unknown fields. A count
    // of 0 shows that store values without a counterpart are not carried along that way.
    EXPECT_EQ(rule.unknown_fields().field_count(), 0);
  }
}

// Everything but the enumerations is what the field numbers carry, nested
// messages included.
TEST(DfwStoreObjects, RuleFieldsAreReadByNumber) {
  v::RuleMsg stored = StoreRule();
  stored.set_priority(900);
  stored.set_tag("web");
  auto* protocol = stored.add_protocol();
  protocol->set_ip_protocol(6);
  protocol->mutable_dst_ports()->add_range()->set_start(443);
  // The algorithm is an enumeration too, but it sits inside a protocol entry and comes over by
  // number, so the two schemas must use the same number for FTP.
  protocol->set_alg(v::ALGS_FTP);
  stored.mutable_from_address()->set_negate(true);
  stored.mutable_from_address()->add_ip_address()->set_ipv4(0x0a000001);
  stored.mutable_from_address()->add_mac_address()->set_mac(0xaabbccddeeffull);
  stored.mutable_to_address()->add_container()->set_right(9);
  stored.mutable_applied_to()->add_logical_switch_port()->set_right(5);
  stored.mutable_applied_to()->add_vif("vif-1");
  stored.mutable_extended_source()->add_container()->set_right(8);
  stored.add_ctx_profile_id()->set_right(7);
  stored.add_ids_profile_id()->set_left(6);
  stored.mutable_si()->mutable_pelix_policy_id()->set_right(4);
  // An explicit false, so that has_is_stateful below can show it is not lost as if it had never
  // been set.
  stored.set_is_stateful(false);
  stored.set_enable_log(true);
  stored.set_is_default(true);  // the store's own: carried, not used

  auto message = Parsed(RULE, stored, ParseResult::OK);
  ASSERT_TRUE(message);
  const fw::LcpRuleMsg& rule = message->rule();
  EXPECT_EQ(rule.id(), 17u);
  EXPECT_EQ(rule.priority(), 900u);
  EXPECT_EQ(rule.tag(), "web");
  EXPECT_EQ(rule.uuid().right(), 2u);
  EXPECT_EQ(rule.protocol(0).alg(), fw::FTP);
  // Comparing bytes covers the nested fields at once, ports and algorithm included, without a
  // check for each.
  EXPECT_EQ(rule.protocol(0).SerializeAsString(), stored.protocol(0).SerializeAsString());
  EXPECT_EQ(rule.from_address().SerializeAsString(), stored.from_address().SerializeAsString());
  EXPECT_EQ(rule.to_address().SerializeAsString(), stored.to_address().SerializeAsString());
  EXPECT_EQ(rule.applied_to().vif(0), "vif-1");
  EXPECT_EQ(rule.extended_source().container(0).right(), 8u);
  EXPECT_EQ(rule.ctx_profile_id(0).right(), 7u);
  EXPECT_EQ(rule.ids_profile_id(0).left(), 6u);
  EXPECT_EQ(rule.si().pelix_policy_id().right(), 4u);
  EXPECT_TRUE(rule.has_is_stateful());
  EXPECT_FALSE(rule.is_stateful());
  EXPECT_TRUE(rule.enable_log());
  // The one unknown field is is_default; a second would mean that another stored field has no
  // match in the firewall rule.
  EXPECT_EQ(rule.unknown_fields().field_count(), 1);
}

TEST(DfwStoreObjects, ObjectsThatDoNotReadAreRefusedWithTheirReason) {
  ozn::testing::ScopedLevel level(cfgAgentDfwLogLevel, LEVEL_TRACE);
  v::RuleMsg noId = StoreRule();
  // This copy and the next lack one required id each; both are refused with the same log line.
  noId.clear_id();
  v::RuleMsg noSection = StoreRule();
  noSection.clear_section_id();
  // One cut-off value serves the section, container and span cases; the log line tells which
  // reader refused it.
  const std::string truncated("\x0a\x05", 2);
  struct Case {
    const char* what;
    uint32_t type;
    std::string value;
    const char* line;
    // The code separates two causes: LCP01153 for a value that does not read, LCP01154 for a type
    // that is not expected.
    const char* code;
  } cases[] = {
      {"rule bytes", RULE, "\xff\xff\xff", "dfw: Unable to parse the velkdb rule", "errorCode=\"LCP01153\""},
      {"rule without id", RULE, noId.SerializeAsString(), "dfw: bad rule with no id or section id",
       "errorCode=\"LCP01153\""},
      {"rule without section", RULE, noSection.SerializeAsString(), "dfw: bad rule with no id or section id",
       "errorCode=\"LCP01153\""},
      {"section bytes", RULE_SECTION, truncated, "dfw: Unable to parse the section", "errorCode=\"LCP01153\""},
      {"container bytes", CONTAINER, truncated, "dfw: Unable to parse the container", "errorCode=\"LCP01153\""},
      {"span bytes", CONFIG_SPAN, truncated, "dfw: Unable to parse config span", "errorCode=\"LCP01153\""},
      {"another type", BARRIER, "", "dfw: unexpected velkdb object type 110", "errorCode=\"LCP01154\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ozn::testing::LogCapture log;
    // Filled beforehand, so the null check after the call shows that a failure clears what the
    // caller held.
    std::unique_ptr<LcpFirewallMsg> out = std::make_unique<LcpFirewallMsg>();
    EXPECT_EQ(parseStoreObject(c.type, c.value, out), ParseResult::FAILED);
    EXPECT_EQ(out, nullptr);
    const std::string text = log.Stop();
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_NE(text.find(c.code), std::string::npos) << text;
  }
}

// Null for the key leaves it unset and an empty list adds no value, the two malformed forms a
// later test needs. The profile owns the returned attribute, so the pointer is good while the
// profile lives.
v::ContextAttributeKeyValueMsg* Attribute(v::ContextProfileMsg& profile, const char* key,
                                          std::initializer_list<const char*> values) {
  auto* attribute = profile.add_attribute();
  if (key != nullptr) attribute->set_context_attribute_key(key);
  for (const char* value : values) attribute->add_value()->set_str_value(value);
  return attribute;
}

TEST(DfwStoreObjects, ContextProfileBecomesOneAttributePerValue) {
  v::ContextProfileMsg profile;
  profile.mutable_id()->set_left(0x10);
  profile.mutable_id()->set_right(0x20);
  // One stored attribute with two values becomes two, each repeating the key; with the FQDN one
  // that makes 2 + 1 = 3.
  Attribute(profile, "APP_ID", {"HTTP", "SSL"});
  auto* fqdn = Attribute(profile, "FQDN", {"*.example.org"});
  // The value's uuid and number ride along with its text, so the flattened attribute must carry
  // the three together.
  fqdn->mutable_value(0)->mutable_uuid()->set_right(3);
  fqdn->mutable_value(0)->set_int_value(12);

  auto message = Parsed(CONTEXT_PROFILE, profile, ParseResult::OK);
  ASSERT_TRUE(message);
  const fw::LcpContainerMsg& container = message->container();
  EXPECT_EQ(container.id().left(), 0x10u);
  EXPECT_EQ(container.id().right(), 0x20u);
  // ASSERT rather than EXPECT: the loop indexes three attributes, which would be out of range in a
  // shorter list.
  ASSERT_EQ(container.attributes_size(), 3);
  // Both arrays follow the stored order: attribute by attribute, and value by value within one.
  const char* keys[] = {"APP_ID", "APP_ID", "FQDN"};
  const char* texts[] = {"HTTP", "SSL", "*.example.org"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(container.attributes(i).context_attribute_key(), keys[i]);
    EXPECT_EQ(container.attributes(i).value().str_value(), texts[i]);
  }
  EXPECT_EQ(container.attributes(2).value().uuid().right(), 3u);
  EXPECT_EQ(container.attributes(2).value().int_value(), 12u);
}

TEST(DfwStoreObjects, ContextProfilesOfIntrusionDetectionOrWithoutValuesAreNotKept) {
  ozn::testing::ScopedLevel level(cfgAgentDfwLogLevel, LEVEL_TRACE);
  struct Case {
    const char* what;
    void (*fill)(v::ContextProfileMsg&);
    // SKIPPED is for a profile that carries the IDS key, FAILED for one lacking a key or a value.
    ParseResult result;
    const char* line;
  } cases[] = {
      {"IDS second",
       [](v::ContextProfileMsg& p) {
         // An ordinary attribute comes first, so the case shows that an IDS key further on drops
         // the whole profile and not just its own attribute.
         Attribute(p, "APP_ID", {"HTTP"});
         Attribute(p, "IDS", {"on"});
       },
       ParseResult::SKIPPED, "dfw: skipping context profile (1, 2) with IDS attribute key"},
      {"key without value", [](v::ContextProfileMsg& p) { Attribute(p, "APP_ID", {}); }, ParseResult::FAILED,
       "dfw: attribute key APP_ID value is empty"},
      {"value without key", [](v::ContextProfileMsg& p) { Attribute(p, nullptr, {"HTTP"}); }, ParseResult::FAILED,
       "dfw: attribute key is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    v::ContextProfileMsg profile;
    profile.mutable_id()->set_left(1);
    profile.mutable_id()->set_right(2);
    c.fill(profile);
    ozn::testing::LogCapture log;
    // The result and the null message are checked inside Parsed, so its return value is not
    // needed.
    Parsed(CONTEXT_PROFILE, profile, c.result);
    const std::string text = log.Stop();
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    // A failure logs both its cause and a general line; for a skipped profile just the skip line
    // is looked for.
    if (c.result == ParseResult::FAILED) {
      EXPECT_NE(text.find("dfw: Unable to parse context profile"), std::string::npos) << text;
    }
  }
}

// The store's own container fields travel as unknown fields.
TEST(DfwStoreObjects, ContainerKeepsTheFirewallFields) {
  v::ContainerMsg stored;
  stored.mutable_id()->set_right(31);
  stored.add_ip_address()->set_ipv4(0x0a000001);
  stored.add_sid("S-1-5-21");
  // Type and name are the store's own: they account for the two unknown fields counted at the end,
  // while the id, address and sid are read as firewall fields.
  stored.set_container_type(v::ContainerMsg::CONTAINER);
  stored.set_name("web servers");
  auto message = Parsed(CONTAINER, stored, ParseResult::OK);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->container().id().right(), 31u);
  EXPECT_EQ(message->container().ip_address(0).ipv4(), 0x0a000001u);
  EXPECT_EQ(message->container().sid(0), "S-1-5-21");
  EXPECT_EQ(message->container().unknown_fields().field_count(), 2);
}

}  // namespace
}  // namespace CfgAgent
