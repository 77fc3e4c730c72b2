// A fixture that runs the engine on a host of its own with one registered
// filter.
#pragma once

#include <gtest/gtest.h>

#include "engine_support.h"
#include "platform/hxktest/host_fixture.h"

namespace lumo::testing {

class EngineFixture : public hxk::testing::HostFixture {
 protected:
  void Configure(hxk::HostConfig& config) override;
  void SetUp() override;
  void TearDown() override;

  pfi_kif* kif() { return PFKif(glue_); }

  // The filter's rules (CommitRules).
  int Load(const std::vector<pf_rule>& rules, bool checked = true) { return CommitRules(kif(), rules, checked); }
  int Load(const std::vector<RuleDesc>& descs) {
    std::vector<pf_rule> rules;
    for (const auto& s : descs) rules.push_back(MakeRule(s));
    return Load(rules);
  }

  // One frame through the filter; the status is expected to be 0.
  Verdict Send(const Bytes& frame, int dir, uint8_t no_state = 0, Bytes* out = nullptr) {
    return SendOn(glue_, frame, dir, no_state, out);
  }
  Verdict SendOn(pf_filter_glue* glue, const Bytes& frame, int dir, uint8_t no_state = 0, Bytes* out = nullptr) {
    Verdict v = SendFrame(glue, frame, dir, no_state, out);
    EXPECT_EQ(v.status, HXK_OK);
    return v;
  }
  uint64_t Reason(int reason) { return kif()->counters[reason]; }
  uint32_t States() { return atomic_load(&kif()->states); }
  // Advances the manual clock and runs the purge on the filter.
  void Advance(int seconds);
  void AdvanceMs(int ms);
  void Purge();

  pf_filter_glue* glue_ = nullptr;
  bool started_ = false;
};

}  // namespace lumo::testing
