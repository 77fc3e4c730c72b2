// The process provider in this process: configuration, run time-outs,
// refused runs and stops, forced stops and destruction while running.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "rpc/daemon/asio_ozn_provider.h"

namespace {

using namespace std::chrono_literals;
using ozn::AsioOznProvider;
using ozn::testing::CountOf;
using ozn::testing::LogCapture;

AsioOznProvider::Options NoSignals() {
  AsioOznProvider::Options options;
  options.stop_on_signals = false;
  return options;
}

TEST(AsioOznProvider, StopOnSignalsFromConfiguration) {
  struct Case {
    bool option;
    const char* value;  // null: key absent
    bool expected;
  } cases[] = {
      {true, nullptr, true}, {true, "false", false}, {true, "0", false},
      {false, "true", true}, {false, "1", true},     {true, "maybe", true},
  };
  for (const auto& c : cases) {
    boost::property_tree::ptree config;
    if (c.value) config.put("provider.stop_on_signals", c.value);
    AsioOznProvider::Options options;
    options.stop_on_signals = c.option;
    AsioOznProvider provider(options, config);
    EXPECT_EQ(provider.options().stop_on_signals, c.expected) << (c.value ? c.value : "(absent)");
  }
}

TEST(AsioOznProvider, InternalTimersRunBeforeTheMainLoop) {
  AsioOznProvider provider(NoSignals());
  std::promise<void> fired;
  auto timer = provider.internal_timers().Schedule(10ms, [&fired] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
}

TEST(AsioOznProvider, RunForTimesOutAndRunsAgain) {
  LogCapture capture(ozn::OZN_INFO);
  AsioOznProvider provider(NoSignals());
  for (int round = 0; round < 2; ++round) {
    std::atomic<bool> ran{false};
    provider.dispatcher().Post([&ran] { ran = true; });
    auto start = std::chrono::steady_clock::now();
    provider.RunFor(300ms, 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_TRUE(ran);
  }
  EXPECT_EQ(CountOf(capture.Stop(), "AsioOznProvider: run timeout"), 2u);
}

TEST(AsioOznProvider, NoTimeOutForZeroOrLess) {
  AsioOznProvider provider(NoSignals());
  for (auto timeout : {0ms, -5ms}) {
    // Taken before the stopper starts its 400 ms, which a busy machine may
    // begin well before this thread runs again.
    auto start = std::chrono::steady_clock::now();
    std::thread stopper([&provider] {
      // Not a wait: the run must last until stopped.
      std::this_thread::sleep_for(400ms);
      provider.Stop();
    });
    provider.RunFor(timeout, 2);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms) << timeout.count();
    stopper.join();
  }
}

TEST(AsioOznProvider, RefusesASecondRunAndASecondStop) {
  LogCapture capture(ozn::OZN_WARNING);
  AsioOznProvider provider(NoSignals());
  provider.RunAsync(1);
  provider.RunAsync(1);
  provider.StopAndWait();
  provider.Stop();
  std::string log = capture.Stop();
  EXPECT_EQ(CountOf(log, "AsioOznProvider: can't run - already running"), 1u) << log;
  EXPECT_EQ(CountOf(log, "errorCode=\"CMNLIB100\""), 1u) << log;
  EXPECT_EQ(CountOf(log, "AsioOznProvider: can't stop - not running"), 1u) << log;
}

// Work that never runs out: only a forced stop ends the loop.
void Forever(ozn::Dispatcher& dispatcher, std::atomic<int>& runs) {
  ++runs;
  dispatcher.Post([&dispatcher, &runs] { Forever(dispatcher, runs); });
}

TEST(AsioOznProvider, StopAndWaitForcesTheStop) {
  AsioOznProvider provider(NoSignals());
  std::atomic<int> runs{0};
  provider.RunAsync(2);
  provider.dispatcher().Post([&] { Forever(provider.dispatcher(), runs); });
  while (runs < 100) std::this_thread::yield();
  provider.StopAndWait(false);
  int after = runs;
  // Not a wait: nothing may run any more.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs, after);
}

TEST(AsioOznProvider, StopAndWaitOnAMainThreadThrows) {
  AsioOznProvider provider(NoSignals());
  provider.RunAsync(2);
  std::promise<bool> threw;
  provider.dispatcher().Post([&] {
    try {
      provider.StopAndWait();
      threw.set_value(false);
    } catch (const std::runtime_error&) {
      threw.set_value(true);
    }
  });
  EXPECT_TRUE(threw.get_future().get());
}

TEST(AsioOznProvider, DestroyingARunningProviderStopsIt) {
  LogCapture capture(ozn::OZN_TRACE);
  std::atomic<int> runs{0};
  {
    AsioOznProvider provider(NoSignals());
    provider.RunAsync(2);
    provider.dispatcher().Post([&] { Forever(provider.dispatcher(), runs); });
    while (runs < 100) std::this_thread::yield();
  }
  EXPECT_EQ(CountOf(capture.Stop(), "AsioOznProvider: is being destroyed"), 1u);
}

}  // namespace
