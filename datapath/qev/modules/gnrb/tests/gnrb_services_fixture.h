// A host with the core module and the router's module-wide services made
// as start-up makes them: heap, lock domain, timer queue 3 and the timer
// list, without loading the router module itself.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "gnr_int.h"
#include "platform/hxktest/host_fixture.h"

namespace gnrbtest {

class GnrServicesTest : public hxk::testing::HostFixture {
 protected:
  // The modules the code under test calls into.
  virtual void LoadModules() { Load("oznt-core"); }
  void SetUp() override {
    HostFixture::SetUp();
    LoadModules();
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    hxk_HeapCreateProps hp{};
    hxk_NameInitialize(&hp.name, "ozn_gnrb");
    hp.initial = 1 << 20;
    hp.max = 64 << 20;
    ASSERT_EQ(hxk_HeapCreate(&hp, &gnrHeapID), HXK_OK);
    hxk_Name dn;
    hxk_NameInitialize(&dn, "gnr");
    ASSERT_EQ(hxk_LockDomainCreate(gnrModuleID, gnrHeapID, &dn, &gnrLockDomain), HXK_OK);
    ASSERT_EQ(ozn_TimerStaticQueueCreate("TIMER_GNR_QUEUE", 0, kTimerQueue), HXK_OK);
    ASSERT_EQ(GnrTimerListInit(), HXK_OK);
  }
  void TearDown() override {
    GnrTimerListDestroy();
    ozn_TimerStaticQueueDestroy(kTimerQueue);
    hxk_LockDomainDestroy(gnrLockDomain);
    EXPECT_EQ(hxk_HeapDestroy(gnrHeapID), HXK_OK) << "every block went back to the heap";
    gnrHeapID = HXK_INVALID_HEAP_ID;
    scope_.reset();
    HostFixture::TearDown();
  }
  // Moves the manual clock a second at a time, so the tick runs each one.
  void Seconds(int n) {
    for (int i = 0; i < n; ++i) host().advance(std::chrono::seconds(1));
  }

 private:
  std::unique_ptr<hxk::Host::Scope> scope_;
};

}  // namespace gnrbtest
