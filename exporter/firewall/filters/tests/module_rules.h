// Rules for the tests that run the firewall module itself: built by the
// rule library, as the configuration agent builds them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "lumofw/rule_builder.h"

namespace ozn::exporter::testing {

inline FWRule_ UdpRule(uint32_t id, int position, uint16_t dport, LumoFirewall::FWRuleAction_t action) {
  LumoFirewall::CLumoFWRuleBuilder b;
  b.setId(id);
  b.setPosition(position);
  b.setType(true);
  b.setProtocol(17, false);
  b.setDestPort(dport, false);
  b.setAction(action, "");
  std::unique_ptr<LumoFirewall::CLumoFWRule> rule(b.buildRule());
  FWRule_ r{};
  unsigned written = 0;
  EXPECT_TRUE(rule->toMessage(&r, sizeof r, &written));
  return r;
}

}  // namespace ozn::exporter::testing
