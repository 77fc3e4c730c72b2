// The checks the message cache's objects pass before the object cache is
// rebuilt: which objects are refused, with which line, and which runtime
// status reaches the store.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agents/config/dfw/dfw_cache.h"
#include "agents/config/dfw/dfw_main.h"
#include "agents/config/dfw/dfw_text.h"
#include "agents/config/dfw/tests/dfw_objects.h"
#include "agents/config/store/velkdb_client.h"
#include "common/testing/log_capture.h"
#include "lumofw/l7_tables.h"

namespace CfgAgent::testing {
namespace {

// Takes whole messages, spoils one thing in each case and checks whether the cache's validators
// refuse them and with which words. Three tests call the validators of a single rule, section or
// time value and read the captured log; the last sends whole tables through validateMsgCache and
// also reads the runtime status from the store. The fixture builds a store client, an application
// on top of it and a cache on top of that. Its log level is trace, since an accepted rule is told
// by a log line too.
class DfwValidateTest : public ::testing::Test {
 protected:
  DfwValidateTest()
      : store_(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr)),
        app_(new DfwMain(nullptr, nullptr, store_.get(), nullptr)),
        cache_(new DfwCache(app_.get())) {}

  // Every runtime status written, as "error text entity-ids".
  std::vector<std::string> Statuses() { return WrittenStatuses(*store_); }

  ozn::testing::ScopedLevel level_{cfgAgentDfwLogLevel, LEVEL_TRACE};
  // Members are initialised in the order they are declared: the application takes a pointer to the
  // store and the cache a pointer to the application, so these three must keep their order.
  boost::intrusive_ptr<VelkdbClient> store_;
  boost::intrusive_ptr<DfwMain> app_;
  boost::intrusive_ptr<DfwCache> cache_;
};

// One change made to an otherwise whole rule, and the error code the refusal must carry.
struct RuleCase {
  const char* name;
  std::function<void(fw::LcpRuleMsg&)> change;
  const char* code;  // null: the rule passes
};

TEST_F(DfwValidateTest, RulesAreRefusedByTheirFirstFailingField) {
  // A missing field and an unacceptable value have codes of their own: an absent action is
  // LCP01114 and a refused one LCP01115, an absent type LCP01117 and a refused one LCP01118. A
  // section id needs both its words.
  const RuleCase cases[] = {
      {"a whole rule", [](fw::LcpRuleMsg&) {}, nullptr},
      {"no id", [](fw::LcpRuleMsg& r) { r.clear_id(); }, "LCP01110"},
      {"no section id", [](fw::LcpRuleMsg& r) { r.clear_section_id(); }, "LCP01111"},
      {"a section id with only its left word", [](fw::LcpRuleMsg& r) { r.mutable_section_id()->clear_right(); },
       "LCP01111"},
      {"no direction", [](fw::LcpRuleMsg& r) { r.clear_direction(); }, "LCP01112"},
      {"no action", [](fw::LcpRuleMsg& r) { r.clear_action(); }, "LCP01114"},
      {"the last accepted action before the routing ones", [](fw::LcpRuleMsg& r) { r.set_action(fw::RA_REDIRECTPOLICY); },
       nullptr},
      {"a routing action", [](fw::LcpRuleMsg& r) { r.set_action(fw::RA_ROUTE_TO_OVERLAY_NAT); }, "LCP01115"},
      {"punt", [](fw::LcpRuleMsg& r) { r.set_action(fw::RA_PUNT); }, "LCP01115"},
      {"detect", [](fw::LcpRuleMsg& r) { r.set_action(fw::RA_DETECT); }, nullptr},
      {"allow and continue", [](fw::LcpRuleMsg& r) { r.set_action(fw::RA_ALLOW_CONTINUE); }, nullptr},
      {"no priority", [](fw::LcpRuleMsg& r) { r.clear_priority(); }, "LCP01116"},
      {"no type", [](fw::LcpRuleMsg& r) { r.clear_type(); }, "LCP01117"},
      {"policy-based routing", [](fw::LcpRuleMsg& r) { r.set_type(fw::RT_PBR); }, "LCP01118"},
      {"intrusion detection", [](fw::LcpRuleMsg& r) { r.set_type(fw::RT_IDS); }, nullptr},
      {"no direction and a bad action: the direction is told",
       [](fw::LcpRuleMsg& r) {
         // With two faults in one rule, only the earlier check may speak; going on to the action
         // would log a second code.
         r.clear_direction();
         r.set_action(fw::RA_PUNT);
       },
       "LCP01112"},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh message, object 10 with rule id 7 in section 1, so that no change
    // carries over to the next.
    LcpFirewallMsg rule = RuleMsg(10, 7, 1, 100);
    c.change(*rule.mutable_rule());
    // The capture starts after the message is built and stops before the checks, so the text holds
    // what the validator wrote.
    ozn::testing::LogCapture log;
    const bool ok = cache_->validateRule(rule.rule());
    const std::string text = log.Stop();
    EXPECT_EQ(ok, c.code == nullptr) << text;
    if (c.code) {
      // Exactly one code is expected, which shows that checking ends at the first failing field.
      EXPECT_EQ(ozn::testing::CountOf(text, "errorCode="), 1u) << text;
      EXPECT_NE(text.find(std::string("errorCode=\"") + c.code + "\""), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("dfw:   validated message of rule 7 of section " + ObjText(1)), std::string::npos);
    }
  }
}

// The same scheme as for rules: a change to a whole section and the code it must bring, or null if
// the section still passes.
struct SectionCase {
  const char* name;
  std::function<void(fw::LcpRuleSectionMsg&)> change;
  const char* code;
};

TEST_F(DfwValidateTest, SectionsNeedAKnownComponentAVersionAndAPriority) {
  // The component name may be absent, but one that is present must be a kind the agent handles;
  // key exchange is not. Version and priority are required.
  const SectionCase cases[] = {
      {"no component name", [](fw::LcpRuleSectionMsg& s) { s.clear_component_name(); }, nullptr},
      {"service insertion", [](fw::LcpRuleSectionMsg& s) { s.set_component_name(fw::CN_SI); }, nullptr},
      {"intrusion detection", [](fw::LcpRuleSectionMsg& s) { s.set_component_name(fw::CN_IDS); }, nullptr},
      {"key exchange, told before the missing version",
       [](fw::LcpRuleSectionMsg& s) {
         // The version is removed as well, so the expected code shows that the component is
         // checked first.
         s.set_component_name(fw::CN_IKE);
         s.clear_version();
       },
       "LCP01149"},
      {"no version", [](fw::LcpRuleSectionMsg& s) { s.clear_version(); }, "LCP01120"},
      {"no priority", [](fw::LcpRuleSectionMsg& s) { s.clear_priority(); }, "LCP01121"},
      {"no id: not a check of this stage", [](fw::LcpRuleSectionMsg& s) { s.clear_id(); }, nullptr},
  };
  for (const SectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    LcpFirewallMsg section = SectionMsg(1, 10);
    c.change(*section.mutable_section());
    ozn::testing::LogCapture log;
    const bool ok = cache_->validateSection(section.section());
    const std::string text = log.Stop();
    EXPECT_EQ(ok, c.code == nullptr) << text;
    // Unlike the rule test this looks only for the expected code and does not count codes.
    if (c.code) {
      EXPECT_NE(text.find(std::string("errorCode=\"") + c.code + "\""), std::string::npos) << text;
    }
  }
}

// A key by its text name, a value for it, and whether the value is accepted.
struct TimeCase {
  const char* key;
  const char* value;
  bool ok;
};

TEST_F(DfwValidateTest, TimeBasedValuesFollowTheirForms) {
  // Start and end are month/day/year,hour:minute. The month runs from 1 to 12, the day goes up to
  // 31, the hour to 23 and the minute to 59, and the year may be 0 but not negative. Dropping
  // empty pieces turns 12//31/2020,,10:05 into the five numbers 12, 31, 2020, 10 and 05. A piece
  // needs a number at its start: 3x reads as 3, while x1 fails. Zones are UTC in either case, or
  // Local.
  const TimeCase cases[] = {
      {"TB_DOW_ID", "MONDAY", true},
      {"TB_DOW_ID", "monday", false},
      {"TB_DOW_ID", "MON", false},
      {"TB_ST_ID", "12/31/2020,23:59", true},
      {"TB_ST_ID", "2/29/2021,10:05", true},  // days are not checked against the month
      {"TB_ET_ID", " 1/ 1/0,0:0", true},     // white space before a number is read over
      {"TB_ET_ID", "1/1/2021,+7:05", true},
      {"TB_ST_ID", "13/01/2021,10:05", false},
      {"TB_ST_ID", "12/31/2020,24:00", false},
      {"TB_ST_ID", "12/31/2020,23:60", false},
      {"TB_ST_ID", "0/31/2020,23:00", false},
      {"TB_ST_ID", "12/32/2020,23:00", false},
      {"TB_ST_ID", "12/31/-1,23:00", false},
      {"TB_ST_ID", "12/31/2020", false},
      {"TB_ST_ID", "12/31/2020,10:05:00", false},
      {"TB_ST_ID", "12//31/2020,,10:05", true},  // empty pieces are dropped
      {"TB_ST_ID", "12/31/99999999999,10:05", false},
      {"TB_ST_ID", "12/x1/2020,10:05", false},
      {"TB_ST_ID", "12/3x/2020,10:05", true},  // a number stops at its first other character
      {"TB_INTRV_ID", "08:00,17:30", true},
      {"TB_INTRV_ID", "8:0,17:30", true},
      {"TB_INTRV_ID", "08:00-17:30", false},
      {"TB_INTRV_ID", "-1:00,17:30", false},
      {"TB_INTRV_ID", "08:00,17:60", false},
      {"TB_TZ_ID", "UTC", true},
      {"TB_TZ_ID", "utc", true},
      {"TB_TZ_ID", "Local", true},
      {"TB_TZ_ID", "GMT", false},
      {"TB_TZ_ID", "", false},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value);
    const LumoFirewall::_FWAttrKey* key = LumoFirewall::str2attrkey(c.key);
    // A null key means that the library does not know the name; the test stops here before the key
    // is used.
    ASSERT_NE(key, nullptr);
    ozn::testing::LogCapture log;
    EXPECT_EQ(DfwCache::validateTimeAttribute(key->keyID, c.key, c.value), c.ok);
    const std::string line = std::string("dfw:  validation failed for key ") + c.key + " value " + c.value;
    // Works in both directions: a refused value must leave the line, and an accepted one must not.
    EXPECT_EQ(log.Stop().find(line) != std::string::npos, !c.ok);
  }
  // The value would do for a time zone, so the refusal comes from the key, which is not
  // time-based.
  EXPECT_FALSE(DfwCache::validateTimeAttribute(LumoFirewall::FW_ATTR_FQDN, "FQDN", "UTC"));
}

// Tables of the message cache with one whole object of each kind, and what
// a case makes of them.
struct TableCase {
  const char* name;
  // May add objects to the tables or spoil those already there.
  std::function<void(MsgTables&)> change;
  // What the cache's ntpReady hook answers. It matters for containers with time-based attributes;
  // tables without them pass while it is false.
  bool ntpReady;
  const char* status;  // null: the tables pass
};

TEST_F(DfwValidateTest, TheFirstBadObjectRejectsTheTablesWithItsRuntimeStatus) {
  // A status is an error number, a text and the ids concerned. 1000 stands for a bad object and
  // 1001 for the missing time service. A rule is named by its rule id and then its object id, as
  // in 7 #10.
  const TableCase cases[] = {
      {"whole objects", [](MsgTables&) {}, false, nullptr},
      {"a context attribute the library knows", [](MsgTables& t) { AddAttribute(t, 20, "FQDN", "a.example"); },
       false, nullptr},
      {"an attribute key the library does not know",
       [](MsgTables& t) { AddAttribute(t, 20, "NOT_A_KEY", "x"); }, true, "1000  Bad container: #20"},
      {"a time-based attribute without a text value",
       [](MsgTables& t) {
         // The attribute is built by hand to hold an integer, where a time-based key needs a text.
         auto* a = t.containers[ObjText(20)]->mutable_container()->add_attributes();
         a->set_context_attribute_key("TB_TZ_ID");
         a->mutable_value()->set_int_value(3);
       },
       true, "1000  Bad container: #20"},
      {"a bad time-based value", [](MsgTables& t) { AddAttribute(t, 20, "TB_INTRV_ID", "08:00-17:30"); }, true,
       "1000  Bad container: #20"},
      {"a time-based container while the time service is configured",
       [](MsgTables& t) { AddAttribute(t, 20, "TB_INTRV_ID", "08:00,17:30"); }, true, nullptr},
      {"a time-based container without the time service",
       [](MsgTables& t) { AddAttribute(t, 20, "TB_INTRV_ID", "08:00,17:30"); }, false,
       "1001  NTP Service is not configured : #20"},
      {"a bad section", [](MsgTables& t) { t.sections[ObjText(1)]->mutable_section()->clear_version(); }, true,
       "1000  Bad section: #1"},
      {"a bad rule", [](MsgTables& t) { t.rules[ObjText(10)]->mutable_rule()->clear_type(); }, true,
       "1000  Bad rule: 7 #10"},
      {"a rule of a section the table does not have",
       [](MsgTables& t) { t.rules[ObjText(10)]->mutable_rule()->mutable_section_id()->set_right(2); }, true,
       "1000  Bad rule (no existing section): 7 #10"},
      {"a bad container and a bad rule: the container is told",
       [](MsgTables& t) {
         // Container and rule are both bad. A single status about the container shows that
         // containers are checked before rules and that the first failure ends the pass.
         AddAttribute(t, 20, "NOT_A_KEY", "x");
         t.rules[ObjText(10)]->mutable_rule()->clear_type();
       },
       true, "1000  Bad container: #20"},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name);
    // New tables for each case: section 1, container 20, and rule 7 as object 10 in that section.
    MsgTables tables;
    tables.Put(SectionMsg(1, 10));
    tables.Put(ContainerMsg(20));
    tables.Put(RuleMsg(10, 7, 1, 100));
    c.change(tables);
    // The hook refers to the current case, so it is good for this pass only; the next pass
    // replaces it.
    cache_->ntpReady = [&] { return c.ntpReady; };
    ozn::testing::LogCapture log;
    const bool ok = cache_->validateMsgCache(tables.sections, tables.containers, tables.rules);
    const std::string text = log.Stop();
    EXPECT_EQ(ok, c.status == nullptr) << text;
    // The whole list is compared, so a pass writes one status or none. This relies on
    // WrittenStatuses leaving out what earlier cases have already read.
    EXPECT_EQ(Statuses(), c.status ? std::vector<std::string>{c.status} : std::vector<std::string>{});
    // The rule is well formed but points to section 2, which the tables lack. The line names that
    // section, and the code is the one for a rule without a section id.
    if (c.status && std::string(c.status).find("no existing section") != std::string::npos) {
      EXPECT_NE(text.find("dfw:     bad dfw rule: no existing section (7, " + ObjText(2) + ")"), std::string::npos)
          << text;
      EXPECT_NE(text.find("errorCode=\"LCP01111\""), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace CfgAgent::testing
