// The event type record: which fields take part in equality, and its JSON
// form for logs.
#include <functional>
#include <sstream>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "rpc/monitoring/config.h"

namespace {

using ozn::monitoring::Config;

Config Sample(const std::string& key = "link_down", boost::optional<std::string> delta = boost::none) {
  return Config(5, "src", key, "down", "up", false, "port", "1.1", "1.0", "ev", "link", 3, "feat", delta, false, true,
                false, 1, "act", 5, 30, 50, "warning", false, false, false, 7);
}

TEST(Config, EqualityLooksAtTheSamplingAndReportingSettingsOnly) {
  struct Case {
    const char* what;
    std::function<void(Config&)> change;
    bool equal;
  } cases[] = {
      {"description", [](Config& c) { c.description = "other"; }, true},
      {"suppress_clear_oid", [](Config& c) { c.suppress_clear_oid = true; }, true},
      {"disallow_snmp_trap", [](Config& c) { c.disallow_snmp_trap = true; }, true},
      {"is_poll_based", [](Config& c) { c.is_poll_based = false; }, true},
      {"feature_id", [](Config& c) { c.feature_id = 6; }, true},
      {"interrupt_delta_log_level", [](Config& c) { c.interrupt_delta_log_level = "info"; }, true},
      {"threshold", [](Config& c) { c.threshold = 8; }, false},
      {"sampling_interval", [](Config& c) { c.sampling_interval = 60; }, false},
      {"sample_size", [](Config& c) { c.sample_size = 4; }, false},
      {"sensitivity", [](Config& c) { c.sensitivity = 51; }, false},
      {"is_disabled", [](Config& c) { c.is_disabled = true; }, false},
      {"suppress_alarm", [](Config& c) { c.suppress_alarm = true; }, false},
      {"suppress_snmp_trap", [](Config& c) { c.suppress_snmp_trap = true; }, false},
      {"event_type_id", [](Config& c) { c.event_type_id = 4; }, false},
  };
  const Config base = Sample();
  for (const auto& c : cases) {
    Config changed(base);
    c.change(changed);
    EXPECT_EQ(base == changed, c.equal) << c.what;
    EXPECT_EQ(base != changed, !c.equal) << c.what;
  }
}

boost::property_tree::ptree Parse(const std::string& json) {
  std::istringstream in(json);
  boost::property_tree::ptree tree;
  boost::property_tree::read_json(in, tree);
  return tree;
}

TEST(Config, JsonFormIsOneMemberNamedByTheKeyWithTextValues) {
  const std::string json = Sample("a.b").ToJsonString();
  ASSERT_FALSE(json.empty());
  EXPECT_EQ(json.back(), '\n');
  const auto tree = Parse(json);
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree.begin()->first, "a.b");
  const auto& members = tree.begin()->second;
  EXPECT_EQ(members.size(), 24u);
  EXPECT_EQ(members.get_child("sample_size").data(), "5");
  EXPECT_EQ(members.get_child("sensitivity").data(), "50");
  EXPECT_EQ(members.get_child("is_poll_based").data(), "true");
  EXPECT_EQ(members.get_child("threshold").data(), "7");
  EXPECT_FALSE(members.get_child_optional("interrupt_delta_log_level"));
  EXPECT_FALSE(members.get_child_optional("source_id"));
  EXPECT_FALSE(members.get_child_optional("config_key"));
  EXPECT_NE(json.find("\n    \"a.b\": {\n        \"feature_id\": \"5\",\n"), std::string::npos) << json;
  // Members in declaration order.
  EXPECT_EQ(members.begin()->first, "feature_id");
  EXPECT_EQ(members.rbegin()->first, "threshold");

  const auto with_empty = Parse(Sample("k", std::string()).ToJsonString());
  EXPECT_EQ(with_empty.get_child("k").get_child("interrupt_delta_log_level").data(), "");
}

TEST(Config, CopyIsIndependentAndOwnsItsOwnSelfReference) {
  auto original = boost::make_shared<Config>(Sample());
  auto copy = boost::make_shared<Config>(*original);
  copy->threshold = 99;
  EXPECT_EQ(original->threshold, 7);
  EXPECT_EQ(copy->shared_from_this(), copy);
}

}  // namespace
