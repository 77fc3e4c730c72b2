/*
 * Tests worlds, their waits and storage, and per-PCPU calls and storage, on a host whose clock the
 * test moves by hand. World functions run alongside the test, which steers them with wake-ups,
 * clock steps and destruction. Progress is followed through atomics or the host's count of blocks.
 * Plain fields that a world fills in are read only after hxk_WorldWaitForDeath has returned for
 * it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/testing/wait.h"
#include "hxk/hxk.h"
#include "platform/hxktest/host_fixture.h"

namespace hxk {
namespace {

// Holds a host scope for the whole test body. The scope refers to the fixture's host, so it is
// made after the base SetUp and dropped before the base TearDown.
class WorldTest : public testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    scope_ = std::make_unique<Host::Scope>(host());
  }
  void TearDown() override {
    scope_.reset();
    HostFixture::TearDown();
  }
  std::unique_ptr<Host::Scope> scope_;
};

// A world that waits on its own event once per round and reports each result.
struct Waiter {
  std::atomic<int> rounds{0};
  std::atomic<bool> waiting{false};
  // Not atomic: the world alone appends, and the test reads it once the world is dead.
  std::vector<HXK_ReturnStatus> results;
  std::atomic<hxk_WorldEventID> event{0};
  uint64_t timeoutUs = HXK_TIMEOUT_INFINITE;
  static void Run(void* data) {
    auto* w = static_cast<Waiter*>(data);
    w->event = hxk_WorldGetOwnEvent();
    for (;;) {
      // Set just before the wait begins, so true does not prove that the world is already blocked.
      w->waiting = true;
      HXK_ReturnStatus s = hxk_WorldWait(w->event, nullptr, w->timeoutUs, "test");
      w->waiting = false;
      w->results.push_back(s);
      w->rounds++;
      if (s == HXK_DEATH_PENDING) break;
    }
    // Every later wait also reports the death.
    w->results.push_back(hxk_WorldWait(w->event, nullptr, HXK_TIMEOUT_INFINITE, "again"));
    w->results.push_back(hxk_WorldSleep(1000000));
    hxk_WorldExit(HXK_OK);
    // If the exit returned, this extra entry would break the comparison of results.
    w->results.push_back(HXK_FAILURE);  // not reached
  }
  // Returns once n rounds are over and the next wait is announced. Run clears waiting before it
  // raises rounds, so a true value seen after the count reached n belongs to the next wait, not to
  // the one that ended.
  void AwaitRound(int n) {
    while (rounds < n) std::this_thread::yield();
    while (!waiting) std::this_thread::yield();
  }
};

TEST_F(WorldTest, WaitEndsByWakeForceTimeoutOrDeath) {
  Waiter w;
  // Five seconds on the host's clock. The third round ends only because the test keeps advancing
  // that clock a second at a time.
  w.timeoutUs = 5000000;
  hxk_WorldCreateProps props{};
  hxk_NameInitialize(&props.name, "waiter");
  props.startFunc = Waiter::Run;
  props.data = &w;
  hxk_WorldID id;
  ASSERT_EQ(hxk_WorldCreate(&props, &id), HXK_OK);
  w.AwaitRound(0);
  // A plain wake-up reaches only a world already waiting: repeat until seen.
  ozn::testing::Eventually(
      [&] {
        if (w.rounds >= 1) return true;
        EXPECT_EQ(hxk_WorldWakeup(w.event), HXK_OK);
        return false;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(1));
  w.AwaitRound(1);
  // Addressed to the world rather than its event, and the wait reports it as an interruption, not
  // as a normal wake-up.
  EXPECT_EQ(hxk_WorldForceWakeup(id), HXK_OK);
  w.AwaitRound(2);
  while (w.rounds < 3) host().advance(std::chrono::seconds(1));
  w.AwaitRound(3);
  EXPECT_EQ(hxk_WorldDestroy(id), HXK_OK);
  EXPECT_EQ(hxk_WorldWaitForDeath(id), HXK_OK);
  // One entry for each way a wait ends: wake-up, forced wake-up, timeout, death. The last two are
  // the wait and the sleep tried after death.
  EXPECT_EQ(w.results, (std::vector<HXK_ReturnStatus>{HXK_OK, HXK_WAIT_INTERRUPTED, HXK_TIMEOUT,
                                                      HXK_DEATH_PENDING, HXK_DEATH_PENDING,
                                                      HXK_DEATH_PENDING}));
  EXPECT_EQ(hxk_WorldWaitForDeath(id), HXK_NOT_FOUND);
}

// A periodic world on the manual clock: once its count of waits has grown
// after a step of the clock, exactly that step's round has run, and its
// next wake-up counts from the clock as that step left it.
TEST_F(WorldTest, BlockCountShowsWhenAPeriodicWorldIsBetweenRounds) {
  struct Sleeper {
    std::atomic<int> rounds{0};
    static void Run(void* data) {
      auto* s = static_cast<Sleeper*>(data);
      while (hxk_WorldSleep(1000000) == HXK_OK) s->rounds++;
    }
  } s;
  hxk_WorldCreateProps props{};
  hxk_NameInitialize(&props.name, "sleeper");
  props.startFunc = Sleeper::Run;
  props.data = &s;
  hxk_WorldID id;
  ASSERT_EQ(hxk_WorldCreate(&props, &id), HXK_OK);
  // The first sleep must have begun before the clock moves; otherwise its deadline would count
  // from the advanced time and the first step would wake nobody.
  ASSERT_TRUE(ozn::testing::Eventually([&] { return host().worldBlocks("sleeper") == 1; }));
  for (int i = 1; i <= 3; ++i) {
    // Read before the step: taken afterwards, it might already include the new block, and the wait
    // for growth would never end.
    const uint64_t before = host().worldBlocks("sleeper");
    host().advance(std::chrono::seconds(1));
    ASSERT_TRUE(ozn::testing::Eventually([&] { return host().worldBlocks("sleeper") > before; }));
    EXPECT_EQ(s.rounds.load(), i);
    // The sleep of 1000000 microseconds is 1000000000 nanoseconds on the host's clock.
    EXPECT_EQ(host().worldWakesAt("sleeper"), host().nowNs() + 1000000000ull);
  }
  EXPECT_EQ(host().worldBlocks("nobody"), 0u);
  EXPECT_EQ(host().worldWakesAt("nobody"), std::nullopt);
  // Destruction makes the pending sleep return something other than HXK_OK, which ends Sleeper's
  // loop.
  EXPECT_EQ(hxk_WorldDestroy(id), HXK_OK);
  EXPECT_EQ(hxk_WorldWaitForDeath(id), HXK_OK);
  EXPECT_EQ(host().worldWakesAt("sleeper"), std::nullopt);
}

TEST_F(WorldTest, WorldStorageGivesEachWorldItsOwnZeroedBlock) {
  hxk_HeapCreateProps hp{};
  hxk_NameInitialize(&hp.name, "storage");
  hp.max = 4096;
  hxk_HeapID heap;
  ASSERT_EQ(hxk_HeapCreate(&hp, &heap), HXK_OK);
  hxk_WorldStorage storage;
  ASSERT_EQ(hxk_WorldStorageCreate(heap, 64, &storage), HXK_OK);
  struct Arg {
    hxk_WorldStorage storage;
    // Starts at 1 so that a zero afterwards must have been read from the block.
    uint64_t seen = 1;
    void* block = nullptr;
  } args[2];
  for (Arg& a : args) {
    a.storage = storage;
    hxk_WorldCreateProps props{};
    hxk_NameInitialize(&props.name, "storage-user");
    props.startFunc = [](void* data) {
      auto* a = static_cast<Arg*>(data);
      auto* block = static_cast<uint64_t*>(hxk_WorldStorageLookUpLocal(a->storage));
      a->seen = *block;
      *block = 42;
      // A second lookup in the same world must find the same block; null records a mismatch.
      a->block = hxk_WorldStorageLookUpLocal(a->storage) == block ? block : nullptr;
    };
    props.data = &a;
    hxk_WorldID id;
    ASSERT_EQ(hxk_WorldCreate(&props, &id), HXK_OK);
    // The worlds run one after the other, so the second would see 42 if it were handed the first
    // one's block as it was left.
    ASSERT_EQ(hxk_WorldWaitForDeath(id), HXK_OK);
  }
  EXPECT_EQ(args[0].seen, 0u);
  EXPECT_EQ(args[1].seen, 0u);
  ASSERT_NE(args[0].block, nullptr);
  EXPECT_NE(args[0].block, args[1].block);
  hxk_HeapProps props;
  hxk_HeapGetProperties(heap, &props);
  // Two blocks of 64 bytes are still held although both worlds are dead; destroying the storage
  // gives them back.
  EXPECT_EQ(props.used, 128u);
  EXPECT_EQ(hxk_WorldStorageDestroy(storage), HXK_OK);
  EXPECT_EQ(hxk_HeapDestroy(heap), HXK_OK);  // every block went back
}

TEST_F(WorldTest, ForcedWakeBeforeTheWaitIsNotLost) {
  struct Flag {
    std::atomic<bool> go{false};
    HXK_ReturnStatus status = HXK_FAILURE;
  } flag;
  hxk_WorldCreateProps props{};
  hxk_NameInitialize(&props.name, "late-waiter");
  props.startFunc = [](void* data) {
    auto* f = static_cast<Flag*>(data);
    while (!f->go) std::this_thread::yield();
    f->status = hxk_WorldWait(hxk_WorldGetOwnEvent(), nullptr, HXK_TIMEOUT_INFINITE, "late");
  };
  props.data = &flag;
  hxk_WorldID id;
  ASSERT_EQ(hxk_WorldCreate(&props, &id), HXK_OK);
  // The world is still spinning on go, so this wake-up surely comes before its wait.
  ASSERT_EQ(hxk_WorldForceWakeup(id), HXK_OK);
  flag.go = true;
  // The wait has no timeout, so a lost wake-up would hang the test here.
  ASSERT_EQ(hxk_WorldWaitForDeath(id), HXK_OK);
  EXPECT_EQ(flag.status, HXK_WAIT_INTERRUPTED);
}

TEST_F(WorldTest, ExecuteOnAllVisitsEachPCPUAndLookUpsOnOnePCPUNeverOverlap) {
  ASSERT_EQ(hxk_MaxSupportedPCPUs(), 4u);
  struct Seen {
    std::vector<hxk_PCPU> pcpus;
  } seen;
  ASSERT_EQ(hxk_PCPUExecuteOnAll(
                [](hxk_PCPU k, void* data) {
                  EXPECT_EQ(hxk_PCPUGet(), k);
                  static_cast<Seen*>(data)->pcpus.push_back(k);
                },
                &seen),
            HXK_OK);
  EXPECT_EQ(seen.pcpus, (std::vector<hxk_PCPU>{0, 1, 2, 3}));

  hxk_PCPUStorageProps props{};
  props.size = sizeof(uint64_t);
  hxk_PCPUStorage storage;
  ASSERT_EQ(hxk_PCPUStorageCreate(&props, &storage), HXK_OK);
  // Eight threads, two per PCPU, add without locks of their own.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // The fixture's scope was entered on the test's thread; each new thread enters the host for
      // itself.
      Host::Scope s(host());
      for (int i = 0; i < 10000; ++i) {
        void* e;
        ASSERT_EQ(hxk_PCPUStorageLookUp(storage, &e), HXK_OK);
        ++*static_cast<uint64_t*>(e);
        // The increment is plain, so the hold from lookup to release is what keeps two threads on
        // one PCPU from losing counts.
        hxk_PCPUStorageRelease(storage, e);
      }
    });
  }
  for (auto& t : threads) t.join();
  uint64_t total = 0;
  for (hxk_PCPU k = 0; k < 4; ++k) {
    // With all threads joined, nobody else touches the counters, so they are read without a hold.
    total += *static_cast<uint64_t*>(hxk_PCPUStorageLookUpByPCPU(storage, k));
  }
  // Eight threads of 10000 increments each; the sum also requires that the counters start at zero.
  EXPECT_EQ(total, 80000u);
  EXPECT_EQ(hxk_PCPUStorageDestroy(storage), HXK_OK);
}

}  // namespace
}  // namespace hxk
