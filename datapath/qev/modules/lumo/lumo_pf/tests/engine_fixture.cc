/*
 * Starts the engine on a host before each test, registers one filter, and takes both down again
 * afterwards. Teardown reverses setup, and glue_ and started_ tell it how far setup got, so it
 * skips what never came up.
 */
#include "engine_fixture.h"

#include <chrono>

#include "hxk/pkt_host.h"

namespace lumo::testing {

void EngineFixture::Configure(hxk::HostConfig& config) {
  // Test builds keep the shared tables small.
  config.buildType = "DEBUG";
}

void EngineFixture::SetUp() {
  HostFixture::SetUp();
  hxk::Host::Scope scope(host());
  LumoStartParams p;
  p.purgeWorld = false;
  ASSERT_EQ(LumoStart(p), HXK_OK);
  started_ = true;
  ASSERT_EQ(PFRegisterFilter(&glue_, "nic-0123456789", nullptr, 1), HXK_OK);
}

void EngineFixture::TearDown() {
  {
    hxk::Host::Scope scope(host());
    if (glue_) {
      EXPECT_EQ(PFUnregisterFilter(glue_), HXK_OK);
    }
    glue_ = nullptr;
    if (started_) {
      EXPECT_EQ(uma_check_empty(), 0) << "zones still hold items";
      LumoStop(false);
    }
    started_ = false;
  }
  // Checked once the filter and engine are gone, so a packet either still held shows up here.
  EXPECT_EQ(hxk::net::Stats().live_packets.load(), 0);
  HostFixture::TearDown();
}

void EngineFixture::Advance(int seconds) { host().advance(std::chrono::seconds(seconds)); }
void EngineFixture::AdvanceMs(int ms) { host().advance(std::chrono::milliseconds(ms)); }

void EngineFixture::Purge() {
  rw_rlock(&pf_task_lock);
  // The state count plus one, so an empty table passes 1, not 0.
  pf_purge_expired_states(kif(), atomic_load(&kif()->states) + 1, 1);
  rw_runlock(&pf_task_lock);
}

}  // namespace lumo::testing
