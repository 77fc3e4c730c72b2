/*
 * Runs callbacks through three kinds of dispatcher and checks on which thread, when and how often
 * they run. The asio tests repeat once per reactor backend and steer real threads with promises
 * and futures, so most orderings are forced rather than left to sleeps. They cover blocking and
 * background runs, gentle and forced stops, joining, and destruction over an owned or a borrowed
 * io_service. The manual and no-op kinds need no event loop, so their tests check a plain list of
 * callbacks or the captured log. Dispatcher ids come from one running count, which the id test
 * reads across two kinds.
 */
#include "common/core/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/function.hpp>

#include "common/core/tests/reactor_test_support.h"
#include "common/testing/log_capture.h"

namespace ozn {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class AsioDispatcherTest : public testing::ReactorBackendTest {};

TEST_P(AsioDispatcherTest, RunOneThreadRunsOnTheCallerAndRunTwoUsesTwoPoolThreads) {
  AsioDispatcher dispatcher;
  ExpectBackend(dispatcher.service());
  const auto caller = std::this_thread::get_id();

  std::thread::id ran_on;
  // Posted before any thread runs, so it waits in the queue until Run(1) picks it up. The Stop
  // inside is what lets the blocking Run return. As the callback runs on the caller itself, ran_on
  // needs no lock.
  dispatcher.Post([&] {
    ran_on = std::this_thread::get_id();
    dispatcher.Stop(false);
  });
  dispatcher.Run(1);
  EXPECT_EQ(ran_on, caller);

  // Both pool threads must be inside a callback at once before either ends.
  std::mutex mutex;
  std::set<std::thread::id> seen;
  // Fulfilled by whichever callback inserts the second distinct thread id. If one thread ran both
  // callbacks in turn, the set would stay at size 1 and the first wait would time out after 10
  // seconds.
  std::promise<void> both;
  // Shared, because two callbacks on different threads wait for the same result.
  auto both_seen = both.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i) {
    dispatcher.Post([&] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        seen.insert(std::this_thread::get_id());
        if (seen.size() == 2) both.set_value();
      }
      ASSERT_EQ(both_seen.wait_for(10s), std::future_status::ready);
      // The counter reaches 2 in just one of the callbacks, so the stop comes from the last one to
      // finish.
      if (++done == 2) dispatcher.Stop(false);
    });
  }
  dispatcher.Run(2);
  EXPECT_EQ(seen.size(), 2u);
  // With two threads the caller merely blocks in Run, whereas with one thread it does the work
  // itself.
  EXPECT_EQ(seen.count(caller), 0u);
}

TEST_P(AsioDispatcherTest, RunAsyncZeroHoldsCallbacksUntilAThreadRuns) {
  AsioDispatcher dispatcher;
  ExpectBackend(dispatcher.service());
  std::promise<std::thread::id> ran;
  // Zero threads is a valid request: the callback posted next stays queued, and the later
  // RunAsync(1) adds a thread without a stop in between.
  dispatcher.RunAsync(0);
  dispatcher.Post([&] { ran.set_value(std::this_thread::get_id()); });
  auto future = ran.get_future();
  EXPECT_EQ(future.wait_for(50ms), std::future_status::timeout);
  dispatcher.RunAsync(1);
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
  dispatcher.StopAndWait(false);
}

TEST_P(AsioDispatcherTest, GentleStopRunsEverythingQueuedForcedStopKeepsItForTheNextRun) {
  AsioDispatcher dispatcher;
  ExpectBackend(dispatcher.service());
  std::atomic<int> ran{0};

  // The gentle pass must come first. It leaves the queue empty, while the forced pass leaves 50
  // callbacks behind for the run after the loop; in the other order the gentle pass would count
  // those as well.
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "force" : "gentle");
    ran = 0;
    std::promise<void> release;
    std::promise<void> blocking;
    auto released = release.get_future().share();
    dispatcher.RunAsync(1);
    // Occupies the single pool thread, so the 50 counting callbacks are still queued when Stop is
    // called.
    dispatcher.Post([&] {
      blocking.set_value();
      released.wait();
    });
    for (int i = 0; i < 50; ++i) dispatcher.Post([&] { ++ran; });
    // Waits until the blocker is really running. A forced stop before that would leave it queued
    // with references to promises that die at the end of this pass.
    blocking.get_future().wait();
    dispatcher.Stop(force);
    release.set_value();
    // Joins the pool thread. In the forced pass this gentle request does not soften the earlier
    // stop, as ran stays 0.
    dispatcher.StopAndWait(false);
    EXPECT_EQ(ran.load(), force ? 0 : 50);
  }

  // The forced stop left its 50 callbacks queued; a new run picks them up.
  dispatcher.RunAsync(1);
  // A gentle stop drains the queue before the join, so the count can be read without a further
  // wait: it goes from the 0 of the forced pass to 50.
  dispatcher.StopAndWait(false);
  EXPECT_EQ(ran.load(), 50);
}

TEST_P(AsioDispatcherTest, StopAndWaitOnAPoolThreadIsRefused) {
  AsioDispatcher dispatcher;
  ExpectBackend(dispatcher.service());
  dispatcher.RunAsync(2);
  std::promise<std::string> refusal;
  // The exception is caught inside the callback and its text passed out through the promise, so it
  // never leaves the pool thread's callback.
  dispatcher.Post([&] {
    try {
      dispatcher.StopAndWait(false);
      refusal.set_value("no exception");
    } catch (const std::runtime_error& e) {
      refusal.set_value(e.what());
    }
  });
  auto future = refusal.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const std::string text = future.get();
  EXPECT_TRUE(std::regex_match(
      text, std::regex("AsioDispatcher\\[" + std::to_string(dispatcher.id()) +
                       "\\]::StopAndWait: - joining thread group from one of its thread "
                       "\\([0-9a-f]+\\) will cause deadlock!")))
      << text;
  // The stop stays in force and the controlling thread can still join.
  dispatcher.StopAndWait(false);

  // And the dispatcher runs again afterwards.
  std::promise<void> again;
  dispatcher.RunAsync(1);
  dispatcher.Post([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(10s), std::future_status::ready);
  dispatcher.StopAndWait(false);
}

TEST_P(AsioDispatcherTest, DispatchRunsInlineOnlyOnARunningThread) {
  AsioDispatcher dispatcher;
  ExpectBackend(dispatcher.service());
  bool ran_outside = false;
  // The calling thread does not run the io_service, so the callback is queued like a posted one.
  // It runs once RunAsync(1) starts a thread, which the last check confirms after the join.
  dispatcher.Dispatch([&] { ran_outside = true; });
  EXPECT_FALSE(ran_outside);  // no thread runs the io_service here

  std::promise<bool> inline_result;
  dispatcher.RunAsync(1);
  dispatcher.Post([&] {
    bool ran = false;
    // On a pool thread Dispatch calls the function before it returns, so ran is already true on
    // the next line. A Post here would still leave it false.
    dispatcher.Dispatch([&] { ran = true; });
    inline_result.set_value(ran);
  });
  EXPECT_TRUE(inline_result.get_future().get());
  dispatcher.StopAndWait(false);
  EXPECT_TRUE(ran_outside);
}

TEST_P(AsioDispatcherTest, DestructionOverABorrowedServiceWaitsForItsOtherWork) {
  boost::asio::io_service service;
  ExpectBackend(service);
  std::atomic<bool> fired{false};
  // Pending work that the dispatcher knows nothing about. The service is declared outside the
  // inner block, so it outlives the dispatcher that borrows it.
  boost::asio::steady_timer other_work(service, 100ms);
  other_work.async_wait([&](const boost::system::error_code&) { fired = true; });
  {
    AsioDispatcher dispatcher(&service);
    dispatcher.RunAsync(1);
  }
  EXPECT_TRUE(fired.load());
}

TEST_P(AsioDispatcherTest, DestructionOfAnOwnedServiceStopsEndlessWork) {
  auto dispatcher = std::make_unique<AsioDispatcher>(nullptr);
  ExpectBackend(dispatcher->service());
  // The callbacks go through this raw pointer because unique_ptr::reset clears its own pointer
  // before it deletes the object, and they may still run during the destructor.
  AsioDispatcher* running = dispatcher.get();
  std::atomic<int> runs{0};
  boost::function<void()> again;
  again = [&] {
    ++runs;
    // Queues itself anew on each run, so the queue never drains and a stop that waited for an
    // empty queue would not end.
    running->Post(again);
  };
  dispatcher->RunAsync(2);
  dispatcher->Post(again);
  while (runs.load() < 10) std::this_thread::yield();
  dispatcher.reset();  // returns although the work never ends
  SUCCEED();
}

TEST_P(AsioDispatcherTest, RunAndStopLogTheirSteps) {
  testing::LogCapture capture(OZN_TRACE);
  {
    AsioDispatcher dispatcher;
    dispatcher.Post([&] { dispatcher.Stop(false); });
    dispatcher.Run(1);
    // The id depends on how many dispatchers the process created earlier, so the expected texts
    // are built from it.
    const std::string id = std::to_string(dispatcher.id());
    std::string out = capture.Stop();
    EXPECT_THAT(out, HasSubstr("AsioDispatcher[" + id + "]: created"));
    EXPECT_THAT(out, HasSubstr("AsioDispatcher[" + id + "]: run(num_threads: 1, blocking: true)"));
    EXPECT_THAT(out, HasSubstr("AsioDispatcher[" + id + "]: stop(force: false)"));
    EXPECT_THAT(out, HasSubstr("s2comp=\"ozn-core\""));
  }
}

// Bool() yields false and true, so each TEST_P above runs twice.
INSTANTIATE_TEST_SUITE_P(Backends, AsioDispatcherTest, ::testing::Bool(), testing::BackendName);

TEST(DispatcherIdTest, IdsAreUniqueAndConsecutiveUnderConcurrentCreation) {
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::vector<uint32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&ids, t] {
      // Each thread appends to its own inner vector and the outer one is sized beforehand, so no
      // lock is needed. The temporary dispatcher dies at once, yet its id must not come back.
      for (int i = 0; i < kEach; ++i) ids[t].push_back(NoopDispatcher().id());
    });
  for (auto& thread : threads) thread.join();
  std::set<uint32_t> all;
  for (auto& list : ids) all.insert(list.begin(), list.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  // 400 distinct ids with a distance of 399 between lowest and highest leave no gap, for example 5
  // to 404.
  EXPECT_EQ(*all.rbegin() - *all.begin(), static_cast<uint32_t>(kThreads * kEach - 1));
  ManualDispatcher next;
  // A different dispatcher kind continues the same count. This holds only while nothing else
  // creates a dispatcher in between.
  EXPECT_EQ(next.id(), *all.rbegin() + 1);
}

TEST(ManualDispatcherTest, EveryRunRunsEverythingSoFarInOrder) {
  testing::LogCapture capture(OZN_TRACE);
  ManualDispatcher dispatcher;
  std::vector<int> order;
  dispatcher.Post([&] { order.push_back(1); });
  dispatcher.Dispatch([&] { order.push_back(2); });
  dispatcher.Post([&] { order.push_back(3); });
  dispatcher.Run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // Run does not empty the list, so the second run repeats the three callbacks in the same order.
  dispatcher.Run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 1, 2, 3}));
  dispatcher.Stop(true);
  std::string out = capture.Stop();
  EXPECT_THAT(out, HasSubstr("ManualDispatcher: Running 3 callbacks"));
  EXPECT_THAT(out, HasSubstr("ManualDispatcher: ignoring Stop(force=true)"));
}

TEST(ManualDispatcherTest, CallbacksHandedOverDuringARunWaitForTheNextRun) {
  ManualDispatcher dispatcher;
  int nested = 0;
  // Enough additions to make the list grow while the first callback runs.
  dispatcher.Post([&] {
    for (int i = 0; i < 100; ++i) dispatcher.Post([&] { ++nested; });
  });
  dispatcher.Run();
  EXPECT_EQ(nested, 0);
  EXPECT_EQ(dispatcher.size(), 101u);
  // The first callback adds another 100 during this run too, but they wait again, so nested is 100
  // and not 200.
  dispatcher.Run();
  EXPECT_EQ(nested, 100);
}

TEST(ManualDispatcherTest, AnEmptyCallbackEndsTheRunWithBadFunctionCall) {
  ManualDispatcher dispatcher;
  bool later = false;
  // An empty function is accepted when posted and throws only when Run calls it. The exception
  // leaves Run, so the callback behind it is not reached.
  dispatcher.Post(Dispatcher::Callback());
  dispatcher.Post([&] { later = true; });
  EXPECT_THROW(dispatcher.Run(), boost::bad_function_call);
  EXPECT_FALSE(later);
}

TEST(NoopDispatcherTest, DropsEverything) {
  testing::LogCapture capture(OZN_TRACE);
  bool ran = false;
  {
    // The inner block ends the dispatcher's life before the capture stops, so the line from its
    // destructor is in the text.
    NoopDispatcher dispatcher;
    dispatcher.Post([&] { ran = true; });
    dispatcher.Dispatch([&] { ran = true; });
    dispatcher.Run();
    dispatcher.Stop(true);
  }
  EXPECT_FALSE(ran);
  std::string out = capture.Stop();
  for (const char* line : {"NoopDispatcher: created", "NoopDispatcher: ignoring Post()",
                           "NoopDispatcher: ignoring Dispatch()", "NoopDispatcher: ignoring Run()",
                           "NoopDispatcher: ignoring Stop(force=true)",
                           "NoopDispatcher: is being destroyed"})
    EXPECT_THAT(out, HasSubstr(line));
}

}  // namespace
}  // namespace ozn
