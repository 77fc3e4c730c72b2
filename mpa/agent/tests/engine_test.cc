// The engine's state by event table with actions that record their calls,
// and its loop, queue and recovery with one engine second lasting 1 ms.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mpa/agent/engine.h"

namespace OznMpa {
namespace {

using namespace std::chrono_literals;

struct Calls {
  std::vector<std::string> names;
};

class FakeAction : public Action {
 public:
  FakeAction(std::string name, Calls& calls) : name_(std::move(name)), calls_(calls) {}
  bool Invoke() override {
    calls_.names.push_back(name_);
    if (then) then();
    return result;
  }
  bool result = true;
  std::function<void()> then;

 private:
  std::string name_;
  Calls& calls_;
};

class FakeController : public EndpointController {
 public:
  explicit FakeController(Calls& calls) : calls_(calls) {}
  bool Stop(unsigned) override {
    calls_.names.push_back("stop");
    return result;
  }
  bool result = true;

 private:
  Calls& calls_;
};

struct Engine {
  Calls calls;
  std::shared_ptr<FakeAction> start = std::make_shared<FakeAction>("start", calls);
  std::shared_ptr<FakeAction> discoveryOK = std::make_shared<FakeAction>("discOK", calls);
  std::shared_ptr<FakeAction> discoveryError = std::make_shared<FakeAction>("discErr", calls);
  std::shared_ptr<FakeAction> readyError = std::make_shared<FakeAction>("rdyErr", calls);
  std::shared_ptr<FakeController> controller = std::make_shared<FakeController>(calls);
  FE fe{nullptr, FE::kQueueCapacity, false, 1ms};

  Engine() {
    fe.SetStartAction(start);
    fe.SetDiscoveryOKAction(discoveryOK);
    fe.SetDiscoveryErrorAction(discoveryError);
    fe.SetReadyErrorAction(readyError);
    fe.SetController(controller);
  }
  std::vector<FE::Event> Drain() {
    std::vector<FE::Event> events;
    while (fe.QueuedEvents() > 0) events.push_back(fe.NextEvent(0));
    return events;
  }
  // Drives a fresh engine into `state` through its own transitions.
  void Reach(FE::State state) {
    if (state == FE::FIN) fe.HandleEvent(FE::TERM);
    if (state == FE::P_DISC || state == FE::RDY || state == FE::RCVY) fe.HandleEvent(FE::START);
    if (state == FE::RDY || state == FE::RCVY) fe.HandleEvent(FE::DISC_OK);
    if (state == FE::RCVY) fe.HandleEvent(FE::RESTART);
    ASSERT_EQ(fe.GetCurrentState(), state);
    Drain();
    calls.names.clear();
  }
};

TEST(Engine, StateByEventTable) {
  using S = FE::State;
  using E = FE::Event;
  struct Row {
    S state;
    E event;
    bool actionsSucceed;
    S returned;  // what HandleEvent gives
    S stored;    // what the engine holds afterwards
    std::vector<std::string> calls;
    std::vector<E> queued;
    unsigned errorsAdded;
  } rows[] = {
      {S::INIT, E::START, true, S::P_DISC, S::P_DISC, {"start"}, {}, 0},
      {S::INIT, E::START, false, S::RCVY, S::RCVY, {"start"}, {E::CLEANUP}, 0},
      {S::INIT, E::TERM, true, S::INIT, S::FIN, {"stop"}, {}, 0},
      {S::INIT, E::IDLE, true, S::INIT, S::INIT, {}, {}, 0},
      {S::INIT, E::ERROR, true, S::RCVY, S::RCVY, {}, {E::CLEANUP}, 1},
      {S::INIT, E::DISC_OK, true, S::INIT, S::INIT, {}, {}, 0},
      {S::INIT, E::CLEANUP, true, S::INIT, S::INIT, {}, {}, 0},
      {S::INIT, E::RESTART, true, S::INIT, S::INIT, {}, {}, 0},
      {S::P_DISC, E::DISC_OK, true, S::RDY, S::RDY, {"discOK"}, {}, 0},
      {S::P_DISC, E::DISC_OK, false, S::RCVY, S::RCVY, {"discOK"}, {E::CLEANUP}, 1},
      {S::P_DISC, E::IDLE, true, S::RCVY, S::RCVY, {"discErr"}, {E::CLEANUP}, 1},
      // The error action could not stop the controller: terminate, and still
      // recover.
      {S::P_DISC, E::IDLE, false, S::RCVY, S::RCVY, {"discErr", "stop"}, {E::CLEANUP}, 1},
      {S::P_DISC, E::ERROR, true, S::RCVY, S::RCVY, {"discErr"}, {E::CLEANUP}, 1},
      {S::P_DISC, E::ERROR, false, S::RCVY, S::RCVY, {"discErr", "stop"}, {E::CLEANUP}, 1},
      {S::P_DISC, E::TERM, true, S::P_DISC, S::FIN, {"stop"}, {}, 0},
      {S::P_DISC, E::START, true, S::P_DISC, S::P_DISC, {}, {}, 0},
      {S::P_DISC, E::RESTART, true, S::P_DISC, S::P_DISC, {}, {}, 0},
      {S::RDY, E::ERROR, true, S::RCVY, S::RCVY, {"rdyErr"}, {E::CLEANUP}, 1},
      {S::RDY, E::ERROR, false, S::RCVY, S::RCVY, {"rdyErr", "stop"}, {E::CLEANUP}, 1},
      {S::RDY, E::RESTART, true, S::RCVY, S::RCVY, {}, {E::CLEANUP}, 0},
      {S::RDY, E::TERM, true, S::RDY, S::FIN, {"stop"}, {}, 0},
      {S::RDY, E::IDLE, true, S::RDY, S::RDY, {}, {}, 0},
      {S::RDY, E::CLEANUP, true, S::RDY, S::RDY, {}, {}, 0},
      {S::RDY, E::START, true, S::RDY, S::RDY, {}, {}, 0},
      {S::RCVY, E::CLEANUP, true, S::INIT, S::INIT, {"stop"}, {E::START}, 0},
      // The controller did not stop: terminate (a second stop), then INIT.
      {S::RCVY, E::CLEANUP, false, S::INIT, S::INIT, {"stop", "stop"}, {E::START}, 0},
      {S::RCVY, E::ERROR, true, S::RCVY, S::RCVY, {}, {}, 0},
      {S::RCVY, E::TERM, true, S::RCVY, S::FIN, {"stop"}, {}, 0},
      {S::RCVY, E::START, true, S::RCVY, S::RCVY, {}, {}, 0},
      {S::RCVY, E::IDLE, true, S::RCVY, S::RCVY, {}, {}, 0},
      {S::RCVY, E::RESTART, true, S::RCVY, S::RCVY, {}, {}, 0},
      {S::FIN, E::START, true, S::FIN, S::FIN, {}, {}, 0},
      {S::FIN, E::ERROR, true, S::FIN, S::FIN, {}, {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(FE::StateName(row.state)) + " x " + FE::EventName(row.event) +
                 (row.actionsSucceed ? "" : " (failing)"));
    Engine engine;
    engine.Reach(row.state);
    const unsigned errorsBefore = engine.fe.ErrorCount();
    for (auto* action : {engine.start.get(), engine.discoveryOK.get(), engine.discoveryError.get(),
                         engine.readyError.get()}) {
      action->result = row.actionsSucceed;
    }
    engine.controller->result = row.actionsSucceed;
    EXPECT_EQ(engine.fe.HandleEvent(row.event), row.returned);
    EXPECT_EQ(engine.fe.GetCurrentState(), row.stored);
    EXPECT_EQ(engine.calls.names, row.calls);
    EXPECT_EQ(engine.Drain(), row.queued);
    EXPECT_EQ(engine.fe.ErrorCount(), errorsBefore + row.errorsAdded);
  }
}

TEST(Engine, ReadyResetsTheErrorCount) {
  Engine engine;
  engine.fe.HandleEvent(FE::ERROR);  // INIT: one error
  engine.Drain();
  engine.fe.HandleEvent(FE::CLEANUP);  // RCVY to INIT
  engine.Drain();
  engine.fe.HandleEvent(FE::START);
  EXPECT_EQ(engine.fe.ErrorCount(), 1u);
  engine.fe.HandleEvent(FE::DISC_OK);
  EXPECT_EQ(engine.fe.ErrorCount(), 0u);
}

TEST(Engine, RecoveryWaitGrowsToTheCap) {
  const std::map<unsigned, unsigned> waits = {{0, 10},  {1, 10},  {2, 20},  {3, 20}, {4, 40},
                                              {8, 160}, {10, 300}, {11, 300}, {1000, 300}};
  for (const auto& [errors, wait] : waits) {
    EXPECT_EQ(FE::RecoveryWaitSeconds(FE::kRecoveryBaseSeconds, errors), wait) << errors;
  }
  EXPECT_EQ(FE::RecoveryWaitSeconds(4000, 0), 300u);
  EXPECT_EQ(FE::RecoveryWaitSeconds(UINT32_MAX, 40), 300u);
}

// What was queued before the recovery's clean-up is dropped but a TERM,
// which still ends the agent after the engine's own START is queued; posters
// waiting on a full queue get in at once.
TEST(Engine, RecoveryDropsWhatArrivedMeanwhileButTerm) {
  Engine engine;
  engine.Reach(FE::RCVY);
  engine.fe.PostEvent(FE::ERROR, 0);
  engine.fe.PostEvent(FE::TERM, 0);
  engine.fe.PostEvent(FE::DISC_OK, 0);
  EXPECT_EQ(engine.fe.HandleEvent(FE::CLEANUP), FE::INIT);
  EXPECT_EQ(engine.Drain(), (std::vector<FE::Event>{FE::TERM, FE::START}));

  engine.Reach(FE::RCVY);
  while (engine.fe.QueuedEvents() < FE::kQueueCapacity) engine.fe.PostEvent(FE::IDLE, 0);
  std::atomic<bool> posted{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread poster([&] { posted = engine.fe.PostEvent(FE::ERROR, 20000); });
  std::this_thread::sleep_for(20ms);
  engine.fe.HandleEvent(FE::CLEANUP);
  poster.join();
  EXPECT_TRUE(posted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Engine, SimultaneousErrorsInReadyRecoverOnce) {
  Engine engine;
  engine.Reach(FE::RDY);
  for (int i = 0; i < 3; ++i) engine.fe.PostEvent(FE::ERROR, 0);
  for (int i = 0; i < 3; ++i) engine.fe.HandleEvent(engine.fe.NextEvent(0));
  EXPECT_EQ(engine.calls.names, std::vector<std::string>{"rdyErr"});
  EXPECT_EQ(engine.Drain(), std::vector<FE::Event>{FE::CLEANUP});
}

TEST(Engine, FullQueueRefusesAfterTheWait) {
  Engine engine;
  for (size_t i = 0; i < FE::kQueueCapacity; ++i) ASSERT_TRUE(engine.fe.PostEvent(FE::IDLE, 0));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(engine.fe.PostEvent(FE::ERROR, 180));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 180ms);
  // Room made by the consumer lets a waiting poster in.
  std::thread poster([&] { EXPECT_TRUE(engine.fe.PostEvent(FE::ERROR, 5000)); });
  std::this_thread::sleep_for(20ms);
  engine.fe.NextEvent(0);
  poster.join();
  EXPECT_EQ(engine.fe.QueuedEvents(), FE::kQueueCapacity);
}

// The whole loop: discovery never answers, so every 60 engine seconds the
// discovery fails and recovery starts over, until the third failure posts
// TERM from inside the error action.
TEST(Engine, LoopRecoversUntilTerminated) {
  Engine engine;
  int failures = 0;
  engine.discoveryError->then = [&] {
    if (++failures == 3) engine.fe.PostEvent(FE::TERM, 0);
  };
  ASSERT_TRUE(engine.fe.Start());
  EXPECT_EQ(engine.fe.GetCurrentState(), FE::FIN);
  EXPECT_EQ(failures, 3);
  // The TERM is queued ahead of the third round's CLEANUP and stops the
  // engine in RCVY.
  const std::vector<std::string> round = {"start", "discErr", "stop"};
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), round.begin(), round.end());
  EXPECT_EQ(engine.calls.names, expected);
}

}  // namespace
}  // namespace OznMpa
