// The application's life on a started work group: the dispatcher's batches
// wake one pass each, Stop ends the loop, and a pass goes on past a failing
// step.
#include <gtest/gtest.h>

#include "agents/config/si/tests/si_fixture.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/wait.h"

namespace CfgAgent::testing {
namespace {

// Captures the log before the work group's threads start.
class SiLoopTest : public SiFixture {
 protected:
  ozn::testing::LogCapture log_;
  ScopedWorkers workers_{1, 6};  // the loop and the link's two loops each hold one
};

class OtherComponent : public ozn::RefCounted<OtherComponent, Component> {
 public:
  void UpdateDesiredState(const UpdateList&, bool) override {}
};

TEST_F(SiLoopTest, BatchesWakeThePassAndStopEndsTheLoop) {
  app_->Start();
  boost::intrusive_ptr<OtherComponent> other(new OtherComponent);
  EXPECT_FALSE(dispatcher_->RegisterComponent(SIAPP, ComponentPtr(other.get()))) << "slot 7 is the application's";

  dispatcher_->Dispatch(Batch{{{SIAPP, {ChainRow(Chain(1, 3)), PolicyRow(Policy(2, 1)), PathRow(Path(3, 30, 3))}}},
                        false});
  ASSERT_TRUE(log_.WaitFor("SIApp: successfully processed request: "));
  EXPECT_EQ(ozn::testing::CountOf(log_.Text(), "SIApp: process loop wakes up to process update"), 1u);
  std::vector<SentCommand> entries = device_.Take(SI_CMD_ADD_CHAIN_ENTRIES);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(uint32_t{entries[0].As<SiChainEntry>().fwd.spi}, kSiNoPath);
  EXPECT_EQ(uint32_t{entries[1].As<SiChainEntry>().fwd.spi}, 130u);

  dispatcher_->Dispatch(Batch{{{SIAPP, {PathRow(Path(4, 40, 3))}}}, true});
  ASSERT_TRUE(log_.WaitFor("SIApp: successfully processed request: ", 2));

  app_->Stop();
  ASSERT_TRUE(log_.WaitFor("SIApp: No updates"));
  EXPECT_TRUE(dispatcher_->RegisterComponent(SIAPP, ComponentPtr(other.get())));
  {
    std::lock_guard<std::recursive_mutex> agent(GetGlobalMutex());
    EXPECT_TRUE(app_->policyCache().empty() && app_->chainCache().empty() && app_->pathCache().empty());
  }
  // Stopped: a second Stop leaves the new component where it is.
  app_->Stop();
  EXPECT_FALSE(dispatcher_->RegisterComponent(SIAPP, ComponentPtr(other.get())));
  dispatcher_->UnregisterComponent(ComponentPtr(other.get()));
}

TEST_F(SiLoopTest, StartWithoutDispatcherStaysInert) {
  boost::intrusive_ptr<SIMain> app(new SIMain(cache_.get(), nullptr, store_.get()));
  app->Start();
  app->Stop();
  const std::string text = log_.Text();
  EXPECT_NE(text.find("Failed to start SIApp: true, false"), std::string::npos);
  EXPECT_NE(text.find("errorCode=\"LCP00002\""), std::string::npos);
  EXPECT_EQ(text.find("unregister"), std::string::npos);
}

TEST_F(SiLoopTest, FailingFirstStepLeavesTheOthersRunning) {
  device_.failing = {SI_CMD_ADD_CHAIN_ENTRIES};
  Apply({ChainRow(Chain(1, 3)), PolicyRow(Policy(2, 1)), PolicyRow(Policy(5, 1)), PathRow(Path(3, 30, 3, 2))});
  EXPECT_TRUE(Pass());
  const std::string text = log_.Text();
  EXPECT_NE(text.find("SIApp: unable to send fp chainEntry with UUID " + IdText(2)), std::string::npos);
  EXPECT_EQ(text.find("fp chainEntry with UUID " + IdText(5)), std::string::npos) << "the policies after it wait";
  EXPECT_NE(text.find("SIApp: handlePolicyDelete returned an error"), std::string::npos);
  EXPECT_EQ(device_.Take(SI_CMD_ADD_NSH_ENTRIES).size(), 4u) << "two hops each way";
}

}  // namespace
}  // namespace CfgAgent::testing
