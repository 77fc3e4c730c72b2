// The channel scheduler's rounds: how many batches each priority gets per
// run, alone and beside others, channels that go away while queued, and
// runs held while a reader hands on a read's frames, enqueues from many
// threads; and the channels' operation queue and the operations it holds.
#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "common/core/dispatcher.h"
#include "common/testing/wait.h"
#include "rpc/core/channel.h"
#include "rpc/core/channel_scheduler.h"

namespace ozn::rpc {
namespace {

// Which channel ran a batch, and how many operations it ran.
struct Batch {
  std::string name;
  uint64_t operations;
  bool operator==(const Batch& o) const { return name == o.name && operations == o.operations; }
};

// A channel with `left` queued operations; only the scheduler's side of it.
class BusyChannel : public Channel {
 public:
  BusyChannel(std::string name, ChannelPriority priority, uint64_t left, std::vector<Batch>& batches)
      : name_(std::move(name)), priority_(priority), left_(left), batches_(batches) {}

  bool Process(uint64_t max) override {
    const uint64_t n = std::min(max, left_);
    left_ -= n;
    batches_.push_back({name_, n});
    return left_ > 0;
  }
  ChannelPriority Priority() const override { return priority_; }
  std::string Name() const override { return name_; }

  bool Open() override { return true; }
  void Open(const open_handler&) override {}
  Status Send(OznRpcMessage&) override { return Status(); }
  void Receive(const OznRpcMessage&) override {}
  void Close(CloseReason) override {}
  void SetOnChannelDown(const down_listener&) override {}
  boost::intrusive_ptr<RpcCall> NewCall(const RpcMethod&) override { return nullptr; }
  boost::uuids::uuid stream_id() const override { return boost::uuids::uuid{}; }
  boost::shared_ptr<Connection> connection() const override { return nullptr; }
  std::string ToString() const override { return name_; }
  ChannelMetrics metrics() const override { return ChannelMetrics(); }

 private:
  const std::string name_;
  const ChannelPriority priority_;
  uint64_t left_;
  std::vector<Batch>& batches_;
};

struct RunCounts : ChannelSchedulerMetrics {
  void on_run(unsigned long p, unsigned long s, std::chrono::nanoseconds) override {
    processed.push_back(p);
    skipped.push_back(s);
  }
  std::vector<unsigned long> processed, skipped;
};

// Batches per channel name in `batches`.
std::map<std::string, size_t> Tally(const std::vector<Batch>& batches) {
  std::map<std::string, size_t> tally;
  for (const Batch& b : batches) ++tally[b.name];
  return tally;
}

constexpr uint64_t kEndless = 1u << 30;

// A run is ten rounds; in a round a busy level gets its weight in batches
// (high 5, normal 2, low 1), whether or not other levels are busy too, so
// adding a low channel never changes what a high one gets.
TEST(ChannelScheduler, EachBusyLevelGetsItsWeightPerRoundAloneOrNot) {
  struct Case {
    const char* what;
    std::vector<ChannelPriority> channels;  // named h, n, l (h2 for a second high)
    std::map<std::string, size_t> batches_per_run;
  } cases[] = {
      {"one high", {ChannelPriority::HIGH}, {{"h", 50}}},
      {"one normal", {ChannelPriority::NORMAL}, {{"n", 20}}},
      {"one low", {ChannelPriority::LOW}, {{"l", 10}}},
      {"high and low", {ChannelPriority::HIGH, ChannelPriority::LOW}, {{"h", 50}, {"l", 10}}},
      {"all three", {ChannelPriority::LOW, ChannelPriority::NORMAL, ChannelPriority::HIGH},
       {{"h", 50}, {"n", 20}, {"l", 10}}},
      {"two high share the level", {ChannelPriority::HIGH, ChannelPriority::HIGH}, {{"h", 25}, {"h2", 25}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManualDispatcher dispatcher;
    RunCounts counts;
    auto scheduler = boost::make_shared<RpcChannelScheduler>(0, dispatcher, counts);
    std::vector<Batch> batches;
    std::vector<boost::shared_ptr<BusyChannel>> channels;
    for (ChannelPriority p : c.channels) {
      std::string name = p == ChannelPriority::HIGH ? "h" : p == ChannelPriority::NORMAL ? "n" : "l";
      for (const auto& other : channels) {
        if (other->Name() == name) name += "2";
      }
      channels.push_back(boost::make_shared<BusyChannel>(name, p, kEndless, batches));
      scheduler->Enqueue(channels.back());
    }
    EXPECT_EQ(dispatcher.size(), 1u);
    for (int run = 0; run < 3; ++run) {
      batches.clear();
      scheduler->Run();
      EXPECT_EQ(Tally(batches), c.batches_per_run) << "run " << run;
    }
    // Work was left each time: every run posted the next.
    EXPECT_EQ(dispatcher.size(), 4u);
  }
}

TEST(ChannelScheduler, RoundsInterleaveByWeightAndBatchesBySize) {
  ManualDispatcher dispatcher;
  RunCounts counts;
  auto scheduler = boost::make_shared<RpcChannelScheduler>(0, dispatcher, counts);
  std::vector<Batch> batches;
  auto high = boost::make_shared<BusyChannel>("h", ChannelPriority::HIGH, kEndless, batches);
  auto normal = boost::make_shared<BusyChannel>("n", ChannelPriority::NORMAL, kEndless, batches);
  auto low = boost::make_shared<BusyChannel>("l", ChannelPriority::LOW, kEndless, batches);
  scheduler->Enqueue(low);
  scheduler->Enqueue(normal);
  scheduler->Enqueue(high);
  scheduler->Run();
  std::vector<Batch> round;
  for (int i = 0; i < 5; ++i) round.push_back({"h", 10});
  for (int i = 0; i < 2; ++i) round.push_back({"n", 5});
  round.push_back({"l", 1});
  ASSERT_EQ(batches.size(), 10 * round.size());
  for (size_t r = 0; r < 10; ++r) {
    EXPECT_EQ(std::vector<Batch>(batches.begin() + r * round.size(), batches.begin() + (r + 1) * round.size()),
              round)
        << "round " << r;
  }
  EXPECT_EQ(counts.processed, std::vector<unsigned long>{80});
}

TEST(ChannelScheduler, FinishedAndDestroyedChannelsLeaveTheRun) {
  ManualDispatcher dispatcher;
  RunCounts counts;
  auto scheduler = boost::make_shared<RpcChannelScheduler>(0, dispatcher, counts);
  std::vector<Batch> batches;
  // Seven operations: a batch of five, then two, then it is out.
  auto normal = boost::make_shared<BusyChannel>("n", ChannelPriority::NORMAL, 7, batches);
  auto gone = boost::make_shared<BusyChannel>("gone", ChannelPriority::HIGH, 3, batches);
  scheduler->Enqueue(normal);
  scheduler->Enqueue(gone);
  gone.reset();
  // During a run that is already posted, an Enqueue posts nothing.
  EXPECT_EQ(dispatcher.size(), 1u);
  scheduler->Run();
  EXPECT_EQ(batches, (std::vector<Batch>{{"n", 5}, {"n", 2}}));
  EXPECT_EQ(counts.processed, std::vector<unsigned long>{2});
  EXPECT_EQ(counts.skipped, std::vector<unsigned long>{1});
  // Nothing left: no next run, and the next Enqueue posts one again.
  EXPECT_EQ(dispatcher.size(), 1u);
  auto again = boost::make_shared<BusyChannel>("l", ChannelPriority::LOW, 1, batches);
  scheduler->Enqueue(again);
  EXPECT_EQ(dispatcher.size(), 2u);
}

// While a hold is alive the runs wait, nested holds included, and its end
// posts one run for all that was enqueued meanwhile. Release posts at once.
TEST(ChannelScheduler, HeldRunsArePostedOnceWhenTheOutermostHoldEnds) {
  ManualDispatcher dispatcher;
  RunCounts counts;
  auto scheduler = boost::make_shared<RpcChannelScheduler>(0, dispatcher, counts);
  std::vector<Batch> batches;
  auto a = boost::make_shared<BusyChannel>("a", ChannelPriority::HIGH, 1, batches);
  auto b = boost::make_shared<BusyChannel>("b", ChannelPriority::NORMAL, 1, batches);
  {
    RpcChannelScheduler::HoldRuns outer;
    {
      RpcChannelScheduler::HoldRuns inner;
      scheduler->Enqueue(a);
    }
    scheduler->Enqueue(b);
    EXPECT_EQ(dispatcher.size(), 0u);
  }
  ASSERT_EQ(dispatcher.size(), 1u);
  dispatcher.Run();
  EXPECT_EQ(batches, (std::vector<Batch>{{"a", 1}, {"b", 1}}));
  EXPECT_EQ(counts.processed, std::vector<unsigned long>{2});

  auto c = boost::make_shared<BusyChannel>("c", ChannelPriority::LOW, 1, batches);
  RpcChannelScheduler::HoldRuns hold;
  scheduler->Enqueue(c);
  // The manual dispatcher keeps what it ran: the first run stays counted.
  EXPECT_EQ(dispatcher.size(), 1u);
  RpcChannelScheduler::HoldRuns::Release();
  EXPECT_EQ(dispatcher.size(), 2u);
}

// Runs what is posted at once, as a dispatcher on the caller's thread does.
class InlineDispatcher : public Dispatcher {
 protected:
  void PostImpl(Callback&& callback) override { callback(); }
  void DispatchImpl(Callback&& callback) override { callback(); }
  void RunImpl() override {}
  void StopImpl(bool) override {}
};

// A run that leaves work while the hold is being released schedules the
// next one into the hold again: it must still be posted, not left held.
TEST(ChannelScheduler, RunsScheduledWhileTheHoldIsReleasedAreNotLost) {
  InlineDispatcher dispatcher;
  RunCounts counts;
  auto scheduler = boost::make_shared<RpcChannelScheduler>(0, dispatcher, counts);
  std::vector<Batch> batches;
  // A low channel runs one operation per round, ten per run: 25 take three runs.
  auto low = boost::make_shared<BusyChannel>("l", ChannelPriority::LOW, 25, batches);
  {
    RpcChannelScheduler::HoldRuns hold;
    scheduler->Enqueue(low);
    EXPECT_TRUE(batches.empty());
  }
  EXPECT_EQ(batches.size(), 25u);
  EXPECT_EQ(counts.processed, (std::vector<unsigned long>{10, 10, 5}));
}

// Operations run, and the threads they ran on, across channels.
struct Ran {
  std::atomic<uint64_t> operations{0};
  std::atomic<uint64_t> off_thread{0};
  std::atomic<uint64_t> runs{0};
};

class CountedChannel : public BusyChannel {
 public:
  CountedChannel(ChannelPriority priority, uint64_t left, Ran& ran, const std::thread::id& runner)
      : BusyChannel("c", priority, left, unused_), left_(left), ran_(ran), runner_(runner) {}
  bool Process(uint64_t max) override {
    if (std::this_thread::get_id() != runner_) ++ran_.off_thread;
    const uint64_t n = std::min(max, left_);
    left_ -= n;
    ran_.operations += n;
    return left_ > 0;
  }

 private:
  std::vector<Batch> unused_;
  uint64_t left_;
  Ran& ran_;
  const std::thread::id runner_;
};

struct CountedRuns : ChannelSchedulerMetrics {
  explicit CountedRuns(Ran& r) : ran(r) {}
  void on_run(unsigned long, unsigned long, std::chrono::nanoseconds) override { ++ran.runs; }
  Ran& ran;
};

// Producers on many threads enqueue channels, some under a hold, while the
// dispatcher's one thread runs them: a producer that finds the scheduler
// busy posts nothing, so a run that settles as a push lands must still see
// it. Every operation runs, all on the dispatcher's thread.
TEST(ChannelScheduler, ManyProducersLeaveNothingUnrun) {
  AsioDispatcher dispatcher;
  dispatcher.RunAsync(1);
  std::promise<std::thread::id> runner_id;
  dispatcher.Post([&] { runner_id.set_value(std::this_thread::get_id()); });
  const std::thread::id runner = runner_id.get_future().get();
  Ran ran;
  CountedRuns counts(ran);
  auto scheduler = boost::make_shared<RpcChannelScheduler>(0, dispatcher, counts);
  constexpr int kProducers = 8;
  constexpr int kChannels = 500;
  const ChannelPriority priorities[] = {ChannelPriority::LOW, ChannelPriority::NORMAL, ChannelPriority::HIGH};
  std::vector<std::vector<boost::shared_ptr<CountedChannel>>> kept(kProducers);
  std::atomic<uint64_t> expected{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kChannels; ++i) {
        const uint64_t ops = 1 + (i * 7 + p) % 23;
        expected += ops;
        auto channel = boost::make_shared<CountedChannel>(priorities[i % 3], ops, ran, runner);
        kept[p].push_back(channel);
        if (i % 4 == 0) {
          RpcChannelScheduler::HoldRuns hold;
          scheduler->Enqueue(channel);
        } else {
          scheduler->Enqueue(channel);
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(ozn::testing::Eventually([&] { return ran.operations.load() == expected.load(); }))
      << ran.operations.load() << " of " << expected.load();
  EXPECT_EQ(ran.off_thread.load(), 0u);
  // Fewer runs than channels: enqueues while busy joined a run under way.
  EXPECT_LT(ran.runs.load(), static_cast<uint64_t>(kProducers * kChannels));
  dispatcher.StopAndWait(false);
}

struct QueueCounts : queue::QueueMetrics {
  void enqueue() override { ++in; }
  void dequeue(std::chrono::nanoseconds) override { ++out; }
  void reset(size_t dropped) override { this->dropped += dropped; }
  size_t in = 0, out = 0, dropped = 0;
};

// A channel's operation queue reuses the nodes of popped operations: order
// and counts stay those of a plain queue, and a popped operation keeps
// nothing it captured alive in the node it leaves behind.
TEST(OperationQueue, ReusedNodesKeepOrderAndHoldNothing) {
  QueueCounts counts;
  queue::SynchronizedQueue<Operation> operations(&counts);
  auto token = boost::make_shared<int>(0);
  std::vector<int> ran;
  int next = 0;
  auto push = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const int id = next++;
      operations.push([token, id, &ran] { ran.push_back(id); });
    }
  };
  auto pop = [&](int n) {
    for (int i = 0; i < n; ++i) {
      Operation op;
      ASSERT_TRUE(operations.pop(op));
      op();
    }
  };
  // More than the spare nodes kept, twice over, popped down to a few.
  push(40);
  pop(37);
  EXPECT_EQ(token.use_count(), 1 + 3);
  push(30);
  pop(33);
  EXPECT_EQ(token.use_count(), 1);
  Operation none;
  EXPECT_FALSE(operations.pop(none));
  push(5);
  operations.reset();
  EXPECT_EQ(token.use_count(), 1);
  std::vector<int> expected(70);
  for (int i = 0; i < 70; ++i) expected[i] = i;
  EXPECT_EQ(ran, expected);
  EXPECT_EQ(counts.in, 75u);
  EXPECT_EQ(counts.out, 70u);
  EXPECT_EQ(counts.dropped, 5u);
}

// An operation holds what its closure captured from its making until it is
// destroyed, whether the closure sits inside it or, too big, on the heap;
// moves hand it on without running or copying it twice.
template <std::size_t Padding>
void CheckOperationHolds() {
  auto token = boost::make_shared<int>(0);
  auto owned = std::make_unique<int>(7);  // a closure that can only move
  int ran = 0;
  std::array<char, Padding> padding{};
  Operation op([token, owned = std::move(owned), padding, &ran] { ran += *owned + padding[0]; });
  EXPECT_EQ(token.use_count(), 2);
  Operation moved(std::move(op));
  EXPECT_FALSE(op);
  Operation other([&ran] { ran += 100; });
  moved.swap(other);
  moved();
  other();
  EXPECT_EQ(ran, 107);
  EXPECT_EQ(token.use_count(), 2);
  other = Operation();
  EXPECT_EQ(token.use_count(), 1);
}

TEST(Operation, HoldsItsClosureInlineOrOnTheHeap) {
  CheckOperationHolds<1>();
  CheckOperationHolds<Operation::kInlineBytes>();
}

}  // namespace
}  // namespace ozn::rpc
