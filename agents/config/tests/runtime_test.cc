// The agent's runtime: log records, blocking queues, the work group with its
// io workers, and timers on the io service.
#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agents/config/runtime/async_timer.h"
#include "agents/config/runtime/configuration.h"
#include "agents/config/runtime/io_worker.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/runtime/msg_queue.h"
#include "agents/config/runtime/work_group.h"
#include "common/logging/logger.h"
#include "common/logging/tests/syslog_capture.h"
#include "common/metrics/registry.h"
#include "common/testing/log_capture.h"
#include "common/testing/wait.h"
#include "agents/config/tests/test_support.h"

namespace CfgAgent {
namespace {

using namespace std::chrono_literals;
using ozn::testing::Eventually;

// Exercises the runtime from the bottom up: how a record's text and fields are built and reach
// syslog or the console, how the pointer queue waits, refuses and closes, and how posted items and
// timers run on worker threads. Formatted calls the formatter directly with pointers into its own
// argument vector; the other log tests go through Logger. Tests that change the log threshold in
// this process put it back, and the worker tests start their threads before they post anything.
std::string Formatted(const char* format, std::vector<TypeFormatter> args) {
  std::vector<const TypeFormatter*> pointers;
  for (const auto& a : args) pointers.push_back(&a);
  std::string out;
  TypeFormatter::Format(out, format, pointers.data(), static_cast<int>(pointers.size()));
  return out;
}

TEST(LoggerTest, FormatsPositionalArguments) {
  std::string text = "text";
  struct Case {
    const char* format;
    std::vector<TypeFormatter> args;
    std::string want;
  };
  // A placeholder without an argument ends the text there: "a %1 b %2 c" with one argument gives
  // "a 1 b " and loses the tail " c". A doubled percent sign becomes one, %d stays as written, and
  // a lone percent sign at the end disappears.
  const Case cases[] = {
      {"a %1 b %2 c", {TypeFormatter(1)}, "a 1 b "},
      {"%2-%1", {TypeFormatter("x"), TypeFormatter(text)}, "text-x"},
      {"100%% sure, %d stays, end%", {}, "100% sure, %d stays, end"},
      {"%1 %2 %3 %4 %5", {true, -5, 7u, -9L, 11UL}, "true -5 7 -9 11"},
      {"%1 %2", {12345678901234ULL, 0.5}, "12345678901234 0.500000"},
      {"%1", {static_cast<const char*>(nullptr)}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Formatted(c.format, c.args), c.want);
  }
  // A plain text is taken as it stands.
  Logger plain(LEVEL_INFO, std::string("keeps %1 and %%"));
  EXPECT_EQ(plain.message(), "keeps %1 and %%");
  // Placeholders count from one, so %9 takes the value 9 and %1 the value 1, which gives "91";
  // arguments that no placeholder names are left out silently.
  Logger nine(LEVEL_INFO, "%9%1", 1, 2, 3, 4, 5, 6, 7, 8, 9);
  EXPECT_EQ(nine.message(), "91");
}

TEST(LoggerTest, StructuredDataCarriesTagsAsFields) {
  Logger record(LEVEL_ERROR, "Ioctl can not open %1", "/dsfs/devices/char/hxkdriver/ozn_gnr");
  // A tag is split at its first colon, so "a:b:c" becomes a="b:c". One without a colon is written
  // under the name tag, and ":" and the empty tag leave no field.
  record.tag("errorCode:LCP00128").tag("urgent").tag("a:b:c").tag(":").tag("");
  std::string sd = record.StructuredData();
  EXPECT_EQ(sd, "[ozn@32473 comp=\"ozn-controller\" subcomp=\"cfgAgent\" tid=\"" + GetThreadIdText() +
                    "\" level=\"error\" errorCode=\"LCP00128\" tag=\"urgent\" a=\"b:c\"]");
  EXPECT_EQ(record.Line(), "OZN " + std::to_string(::getpid()) + " - " + sd +
                               " Ioctl can not open /dsfs/devices/char/hxkdriver/ozn_gnr");
}

// This logger's own scale: fatal shares error's severity (the structured
// logger of the libraries maps fatal to 2).
TEST(LoggerTest, LevelsMapToTheirSyslogSeverities) {
  // The index is the level. 0 and 7 lie just outside the scale and give -1 and a null name.
  const int want[] = {-1, LOG_ERR, LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG, LOG_DEBUG, -1};
  const char* names[] = {nullptr, "fatal", "error", "warn", "info", "debug", "trace", nullptr};
  for (int level = 0; level <= 7; ++level) {
    SCOPED_TRACE(level);
    EXPECT_EQ(SyslogSeverity(level), want[level]);
    EXPECT_STREQ(LevelName(level), names[level]);
  }
  EXPECT_EQ(SyslogSeverity(LEVEL_FATAL), 3);
}

// The same, through the real syslog(3) path of a child process.
TEST(LoggerTest, WritesLocal6LinesAtTheLevelsSeverity) {
  // The lambda's changes to the log globals stay in the child, so nothing has to be restored here.
  ozn::testing::SyslogCapture c = ozn::testing::CaptureSyslog([] {
    cfgAgentLogLevel = LEVEL_TRACE;
    cfgAgentLogConsoleOutput = false;
    for (int level = LEVEL_FATAL; level <= LEVEL_TRACE; ++level) {
      Logger(level, "record %1", level).tag("errorCode:LCP00001");
    }
    // Level 9 is outside the scale: a complaint at error severity is written instead of the text,
    // and it makes the seventh datagram.
    Logger(9, std::string("nine"));
  });
  if (!c.supported) GTEST_SKIP() << "no private /dev/log here";
  // A syslog priority is the facility times 8 plus the severity. With local6 as 22 the base is
  // 176, so an error record arrives as 176 | 3 = 179.
  constexpr int kLocal6 = 22 << 3;
  const int want[] = {kLocal6 | 3, kLocal6 | 3, kLocal6 | 4, kLocal6 | 6, kLocal6 | 7, kLocal6 | 7};
  ASSERT_EQ(c.datagrams.size(), 7u);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(c.datagrams[i].priority, want[i]);
    EXPECT_NE(c.datagrams[i].message.find("OZN " + std::to_string(c.pid) + " - [ozn@32473 comp=\"ozn-controller\""),
              std::string::npos)
        << c.datagrams[i].message;
    EXPECT_NE(c.datagrams[i].message.find("errorCode=\"LCP00001\"] record " + std::to_string(i + 1)),
              std::string::npos);
  }
  EXPECT_EQ(c.datagrams[6].priority & 7, 3);
  EXPECT_NE(c.datagrams[6].message.find("Invalid log level 9"), std::string::npos);
}

TEST(LoggerTest, ThresholdDecidesWhatIsBuiltAndConsoleCopiesLines) {
  const int saved = cfgAgentLogLevel;
  cfgAgentLogLevel = LEVEL_ERROR;
  int built = 0;
  // Counts how often a log argument is evaluated. Only the error record passes the threshold, so
  // built must end as 1: the macro may not evaluate the arguments of a record it suppresses.
  auto count = [&built] { return ++built; };
  ozn::testing::LogCapture capture;
  CFGAGENT_LOG(LEVEL_INFO, "info %1", count());
  CFGAGENT_LOG(LEVEL_DEBUG, "debug %1", count());
  CFGAGENT_LOG(LEVEL_ERROR, "error %1", count()).tag("errorCode:LCP00008");
  // The helpers' text is an argument, never a format.
  cfgAgentLogLevel = LEVEL_TRACE;
  LogCommonMessage(1, "helper %1 text");
  Logger(7, std::string("seven"));
  std::string out = capture.Stop();
  cfgAgentLogLevel = saved;
  EXPECT_EQ(built, 1);
  EXPECT_NE(out.find("level=\"error\" errorCode=\"LCP00008\"] error 1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("info "), std::string::npos);
  EXPECT_NE(out.find("level=\"trace\"] helper %1 text\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("seven"), std::string::npos) << "an invalid level writes only the syslog complaint";
}

TEST(MsgQueueTest, FullQueueBlocksOrRefuses) {
  // Room for two items. With both flags on, a Put into the full queue waits; with both off, as
  // further down, it returns false and a Get from an empty queue returns null.
  MsgQueue<int> blocking(2, true, true);
  int items[4] = {1, 2, 3, 4};
  ASSERT_TRUE(blocking.Put(&items[0]));
  ASSERT_TRUE(blocking.Put(&items[1]));
  std::atomic<bool> third{false};
  std::thread putter([&] { third = blocking.Put(&items[2]); });
  // Gives the putter time to reach its wait; a Put that did not block would have set the flag by
  // now.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(third) << "the third put waits for room";
  EXPECT_EQ(blocking.Get(), &items[0]);
  // The Get above made the room the putter waited for, and only after the join is its result sure
  // to be stored.
  putter.join();
  EXPECT_TRUE(third);
  EXPECT_EQ(blocking.Get(), &items[1]);
  EXPECT_EQ(blocking.Get(), &items[2]);

  MsgQueue<int> refusing(2, false, false);
  ozn::testing::LogCapture capture;
  ASSERT_TRUE(refusing.Put(&items[0]));
  ASSERT_TRUE(refusing.Put(&items[1]));
  EXPECT_FALSE(refusing.Put(&items[2]));
  std::string out = capture.Stop();
  EXPECT_EQ(ozn::testing::CountOf(out, "Msg Queue is full!"), 1u) << out;
  EXPECT_NE(out.find("errorCode=\"LCP00008\""), std::string::npos);
  EXPECT_EQ(refusing.Get(), &items[0]);
  EXPECT_EQ(refusing.Get(), &items[1]);
  EXPECT_EQ(refusing.Get(), nullptr) << "a non-blocking get of an empty queue";
  // Nothing owned is left: the queue must not free these.
}

TEST(MsgQueueTest, KeepsEachProducersOrderAndCloseWakesWaiters) {
  auto queue = std::make_unique<MsgQueue<std::pair<int, int>>>();
  constexpr int kProducers = 4, kEach = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) queue->Put(new std::pair<int, int>(p, i));
    });
  }
  // The number expected next from each producer. Their items may interleave freely, but those of
  // one producer must come out as 0, 1, 2 and so on up to 499.
  int next[kProducers] = {};
  for (int n = 0; n < kProducers * kEach; ++n) {
    // Get hands over ownership, so the item is deleted here at the end of each pass.
    std::unique_ptr<std::pair<int, int>> item(queue->Get());
    ASSERT_TRUE(item);
    EXPECT_EQ(item->second, next[item->first]++);
  }
  for (auto& t : producers) t.join();

  std::atomic<int> woken{0};
  std::vector<std::thread> getters;
  for (int i = 0; i < 3; ++i) {
    getters.emplace_back([&] {
      if (queue->Get() == nullptr) ++woken;
    });
  }
  // Time for the getters to block on the empty queue. One that comes later still counts, because
  // Get on a closed, empty queue returns null at once.
  std::this_thread::sleep_for(20ms);
  queue->Close();
  for (auto& t : getters) t.join();
  EXPECT_EQ(woken, 3);
  // What was queued before the close still comes out, then nothing.
  auto drained = std::make_unique<MsgQueue<int>>();
  int kept = 5;
  drained->Put(&kept);
  drained->Close();
  EXPECT_EQ(drained->Get(), &kept);
  EXPECT_EQ(drained->Get(), nullptr);
  // A refused item stays with the caller, so the unique_ptr keeps it and frees it.
  auto refused = std::make_unique<std::pair<int, int>>(0, 0);
  EXPECT_FALSE(queue->Put(refused.get())) << "a closed queue refuses";
  // Elements left in a queue are freed with it (the sanitizers see leaks).
  auto left = std::make_unique<MsgQueue<std::string>>();
  left->Put(new std::string("owned"));
}

// A target for work items. Tick just counts, while Block holds its worker thread until the test
// sets go and notifies, so a test can keep a thread busy for as long as it needs.
class Counter : public RefCounter<Counter> {
 public:
  void Tick() { ++ticks; }
  void Block() {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is tested before sleeping, so a release that comes before the worker gets here
    // is not missed.
    released.wait(lock, [this] { return go; });
    ++ticks;
  }
  std::atomic<int> ticks{0};
  std::mutex mutex;
  std::condition_variable released;
  bool go = false;
};

// Each test picks its own thread counts through Start. A group still running at the end of a test
// is stopped when the fixture is destroyed.
class WorkersTest : public ::testing::Test {
 protected:
  void Start(int32_t io, int32_t work) { workers_ = std::make_unique<testing::ScopedWorkers>(io, work); }
  void Stop() { workers_.reset(); }
  std::unique_ptr<testing::ScopedWorkers> workers_;
};

TEST_F(WorkersTest, ClampsIoThreadsThatLeaveNoWorkThread) {
  struct Case {
    int32_t io, work, wantIo, wantWork;
  };
  // An io count that reaches the work count falls to half of it: 8 of 8 becomes 4, and 40 of 32
  // becomes 16. A work count of 0 is first replaced by 32, so one io thread may stay.
  const Case cases[] = {{2, 8, 2, 8}, {8, 8, 4, 8}, {40, 32, 16, 32}, {1, 0, 1, 32}, {0, 4, 0, 4}};
  for (const auto& c : cases) {
    // The counts are changed in place, so copies are passed and the originals remain for the
    // failure text.
    int32_t io = c.io, work = c.work;
    EffectiveThreadCounts(io, work);
    EXPECT_EQ(io, c.wantIo) << c.io << "/" << c.work;
    EXPECT_EQ(work, c.wantWork) << c.io << "/" << c.work;
  }
  // With every thread asked for io, the dispatcher-like item still runs.
  Start(4, 4);
  boost::intrusive_ptr<Counter> counter(new Counter);
  ASSERT_TRUE(PostWorkItem(counter.get(), &Counter::Tick));
  EXPECT_TRUE(Eventually([&] { return counter->ticks == 1; }));
}

TEST_F(WorkersTest, ItemsRunAndStopDrainsTheQueue) {
  Start(1, 1);  // clamped to 0 io threads: one plain worker
  boost::intrusive_ptr<Counter> counter(new Counter);
  // Occupies the only worker, so the five items posted next have to queue behind it.
  PostWorkItem(counter.get(), &Counter::Block);
  for (int i = 0; i < 5; ++i) PostWorkItem(counter.get(), &Counter::Tick);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(counter->ticks, 0) << "one thread: the queued items wait for the first";
  {
    // Set under the mutex, so the change cannot fall between Block's test of go and its sleep,
    // where the wake-up would be lost.
    std::lock_guard<std::mutex> lock(counter->mutex);
    counter->go = true;
  }
  counter->released.notify_all();
  // Returns only after the queued items have run: Block's own count and five ticks make 6. The
  // release must come first, or this would wait for a worker that never finishes.
  Stop();
  EXPECT_EQ(counter->ticks, 6);
}

// The timers' callback target. The count is atomic because an io thread raises it while the test
// reads it.
class TimerOwner : public RefCounter<TimerOwner> {
 public:
  void Fired() { ++fired; }
  std::atomic<int> fired{0};
};

TEST_F(WorkersTest, TimersFireOnceAndCancelledOnesDoNot) {
  Start(1, 4);  // one io thread: handlers complete in the order they were queued
  boost::intrusive_ptr<TimerOwner> owner(new TimerOwner);
  using Timer = AsyncTimer<TimerOwner>;
  auto once = boost::shared_ptr<Timer>(new Timer(GetIoService(), &TimerOwner::Fired, owner.get()));
  once->Start(1000);
  EXPECT_TRUE(Eventually([&] { return owner->fired == 1; }));
  // Leaves time for a second call to show itself if the timer repeated.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(owner->fired, 1) << "one start, one call";

  // The note about an ignored callback is looked for in the log, so the threshold has to let debug
  // records through for this part.
  const int saved = cfgAgentLogLevel;
  cfgAgentLogLevel = LEVEL_DEBUG;
  ozn::testing::LogCapture capture;
  auto cancelled = boost::shared_ptr<Timer>(new Timer(GetIoService(), &TimerOwner::Fired, owner.get()));
  cancelled->Start(200000);
  cancelled->Cancel();
  std::atomic<bool> after{false};
  // On the single io thread this handler runs behind the cancelled wait's callback. Once the flag
  // is set, that callback has come and logged, and the capture can end.
  GetIoService().post([&] { after = true; });
  EXPECT_TRUE(Eventually([&] { return after.load(); }));
  std::string out = capture.Stop();
  cfgAgentLogLevel = saved;
  EXPECT_NE(out.find("Ignoring timer callback triggered for cancelled timer"), std::string::npos) << out;
  EXPECT_EQ(owner->fired, 1);
  // Started again after a cancel, it works; dropping the owner's reference
  // while a wait is pending is safe.
  cancelled->Start(1000);
  // The count still reaches 2 afterwards, so the pending wait itself keeps the timer alive.
  cancelled.reset();
  EXPECT_TRUE(Eventually([&] { return owner->fired == 2; }));
  // An interval past the clock's end is clamped, not an error.
  auto far = boost::shared_ptr<Timer>(new Timer(GetIoService(), &TimerOwner::Fired, owner.get()));
  // Cancelled at once, so no wait up to the clock's end is left pending.
  far->Start(UINT64_MAX);
  far->Cancel();
}

}  // namespace
}  // namespace CfgAgent
