/*
 * Checks an intrusive reference count through `boost::intrusive_ptr`: when the object is deleted,
 * through which types it can be counted, and what copies and threads do to it. The test types add
 * to an external atomic counter in their destructors, so a test can read the number of deletions
 * after the object is gone.
 */
#include "common/core/ref_counted.h"

#include <atomic>
#include <thread>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

namespace ozn {
namespace {

// Counts destructions so the tests see exactly when an object goes.
struct Tracked : RefCounted<Tracked, IRefCountable> {
  explicit Tracked(std::atomic<int>* deaths) : deaths(deaths) {}
  ~Tracked() override { ++*deaths; }
  std::atomic<int>* deaths;
};

// An interface of its own, as the RPC layer declares for calls.
struct Call : IRefCountable {
  virtual int id() const = 0;
};
struct CallImpl : RefCounted<CallImpl, Call> {
  CallImpl(int id, std::atomic<int>* deaths) : id_(id), deaths(deaths) {}
  ~CallImpl() override { ++*deaths; }
  int id() const override { return id_; }
  int id_;
  std::atomic<int>* deaths;
};

// Deleted as the most-derived class even when counted through a base.
struct Derived : Tracked {
  Derived(std::atomic<int>* deaths, std::atomic<int>* derived_deaths)
      : Tracked(deaths), derived_deaths(derived_deaths) {}
  // The base destructor runs afterwards and counts too, so one complete deletion raises both
  // counters.
  ~Derived() override { ++*derived_deaths; }
  std::atomic<int>* derived_deaths;
};

TEST(RefCounted, FirstPointerAdoptsLastPointerDeletes) {
  std::atomic<int> deaths{0};
  Tracked* raw = new Tracked(&deaths);
  {
    boost::intrusive_ptr<Tracked> a(raw);
    {
      boost::intrusive_ptr<Tracked> b = a;
      // The count lives in the object, so a pointer made from the raw address joins the existing
      // owners.
      boost::intrusive_ptr<const Tracked> c(raw);
    }
    EXPECT_EQ(deaths.load(), 0);
  }
  EXPECT_EQ(deaths.load(), 1);
}

TEST(RefCounted, InterfacePointersCountTheSameObject) {
  std::atomic<int> deaths{0};
  std::atomic<int> derived_deaths{0};
  {
    boost::intrusive_ptr<IRefCountable> base(new Derived(&deaths, &derived_deaths));
    boost::intrusive_ptr<Tracked> typed(static_cast<Tracked*>(base.get()));
    // From here on only `typed` keeps the object alive.
    base.reset();
    EXPECT_EQ(deaths.load(), 0);
  }
  EXPECT_EQ(deaths.load(), 1);
  EXPECT_EQ(derived_deaths.load(), 1);

  {
    boost::intrusive_ptr<Call> call(new CallImpl(7, &deaths));
    boost::intrusive_ptr<CallImpl> impl(static_cast<CallImpl*>(call.get()));
    EXPECT_EQ(call->id(), 7);
    call.reset();
    // Still the one death from the block above.
    EXPECT_EQ(deaths.load(), 1);
  }
  EXPECT_EQ(deaths.load(), 2);
}

TEST(RefCounted, CopyOfAnObjectHasOwnersOfItsOwn) {
  std::atomic<int> deaths{0};
  boost::intrusive_ptr<Tracked> original(new Tracked(&deaths));
  // The copy must not inherit the original's count of one, or its last release would leave it
  // alive and the total would stay at 1.
  boost::intrusive_ptr<Tracked> copy(new Tracked(*original));
  original.reset();
  EXPECT_EQ(deaths.load(), 1);
  copy.reset();
  EXPECT_EQ(deaths.load(), 2);
}

TEST(RefCounted, ConcurrentCopiesDeleteExactlyOnce) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> deaths{0};
    boost::intrusive_ptr<Tracked> shared(new Tracked(&deaths));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // Each thread holds its own reference, so the object survives the reset below until the last
      // one finishes.
      threads.emplace_back([p = shared] {
        for (int i = 0; i < 2000; ++i) {
          boost::intrusive_ptr<Tracked> local = p;
          boost::intrusive_ptr<IRefCountable> through_interface(local.get());
        }
      });
    }
    // Dropped before the joins, so the final release may fall to any of the threads.
    shared.reset();
    for (auto& t : threads) t.join();
    EXPECT_EQ(deaths.load(), 1);
  }
}

}  // namespace
}  // namespace ozn
