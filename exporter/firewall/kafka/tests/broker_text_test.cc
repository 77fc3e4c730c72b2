/*
 * Checks two text helpers: the port taken from a bootstrap broker list, and the ruleset text built
 * for that port. The tests share no state and need no broker.
 */
#include <gtest/gtest.h>

#include "fwkafka/kafka_client.h"

namespace ozn::exporter::firewall {
namespace {

// Text after the first comma does not count. Digits are read up to the first other character, so
// 90x92 gives 90, and a bare colon gives 0, not nullopt.
TEST(BrokerText, PortOfTheFirstBroker) {
  struct Case {
    const char* brokers;
    std::optional<uint32_t> port;
  } const cases[] = {
      {"10.0.0.1:9092,10.0.0.2:9093", 9092u},
      {"broker.example:19092", 19092u},
      {"10.0.0.1,10.0.0.2:9093", std::nullopt},  // the first has no colon
      {"10.0.0.1:", 0u},
      {"10.0.0.1:90x92", 90u},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(BrokerPort(c.brokers), c.port) << c.brokers;
}

// Compared byte for byte, spaces included.
TEST(BrokerText, RulesetFile) {
  EXPECT_EQ(BrokerRuleset(9092),
            "<!-- Firewall configuration information -->\n<ConfigRoot>\n<!-- telvane export services -->\n\n"
            "  <service id='0000'>\n   <id>oznTelvane</id>\n   <rule id='000'>\n"
            "      <direction>outbound</direction>\n      <protocol>tcp</protocol>\n"
            "      <porttype>dst</porttype>\n      <port>9092</port>\n   </rule>\n"
            "   <enabled>true</enabled>\n   <required>false</required>\n  </service>\n</ConfigRoot>\n");
}

}  // namespace
}  // namespace ozn::exporter::firewall
