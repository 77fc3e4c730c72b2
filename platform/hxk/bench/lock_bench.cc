// A platform lock taken and released by one thread, uncontended, against a
// bare spin lock (one exchange to take, one store to release) in the same
// run, inlined and behind a call. The platform's locks carry a rank in a lock domain as the datapath
// modules make them; items are lock pairs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>

#include "hxk/hxk.h"
#include "platform/hxk/host.h"

namespace {

class BareSpinlock {
 public:
  void lock() {
    while (word_.exchange(1, std::memory_order_acquire) != 0)
      while (word_.load(std::memory_order_relaxed) != 0) __builtin_ia32_pause();
  }
  void unlock() { word_.store(0, std::memory_order_release); }

 private:
  std::atomic<uint32_t> word_{0};
};

void BM_BareSpinlock(benchmark::State& state) {
  BareSpinlock lock;
  for (auto _ : state) {
    lock.lock();
    benchmark::ClobberMemory();
    lock.unlock();
  }
  state.SetItemsProcessed(state.iterations());
}

// The same lock behind a call each way, as a module reaches the platform's:
// what the call itself costs against the inlined one above.
[[gnu::noinline]] void CalledLock(BareSpinlock* l) { l->lock(); }
[[gnu::noinline]] void CalledUnlock(BareSpinlock* l) { l->unlock(); }

void BM_BareSpinlockCalled(benchmark::State& state) {
  BareSpinlock lock;
  for (auto _ : state) {
    CalledLock(&lock);
    benchmark::ClobberMemory();
    CalledUnlock(&lock);
  }
  state.SetItemsProcessed(state.iterations());
}

// A host with one ranked lock of the given type.
class RankedLock {
 public:
  explicit RankedLock(uint32_t type) : host_(Config()), scope_(host_) {
    hxk_Name name;
    hxk_NameInitialize(&name, "bench-domain");
    if (hxk_LockDomainCreate(1, nullptr, &name, &domain_) != HXK_OK) std::abort();
    hxk_SpinlockCreateProps props{};
    props.moduleID = 1;
    hxk_NameInitialize(&props.name, "bench-lock");
    props.type = type;
    props.domain = domain_;
    props.rank = 7;
    if (hxk_SpinlockCreate(&props, &lock_) != HXK_OK) std::abort();
  }
  ~RankedLock() {
    hxk_SpinlockDestroy(lock_);
    hxk_LockDomainDestroy(domain_);
  }
  hxk_Spinlock get() const { return lock_; }

 private:
  static hxk::HostConfig Config() {
    hxk::HostConfig c;
    c.name = "lock-bench";
    return c;
  }
  hxk::Host host_;
  hxk::Host::Scope scope_;
  hxk_LockDomainID domain_ = HXK_INVALID_LOCK_DOMAIN_ID;
  hxk_Spinlock lock_ = nullptr;
};

template <class Take, class Give>
void PlatformPair(benchmark::State& state, uint32_t type, Take take, Give give) {
  RankedLock l(type);
  for (auto _ : state) {
    take(l.get());
    benchmark::ClobberMemory();
    give(l.get());
  }
  state.SetItemsProcessed(state.iterations());
}

// The calls are written out as a module writes them, not passed as function
// pointers, which would call through the pointer.
void BM_PlatformSpinlock(benchmark::State& state) {
  PlatformPair(
      state, HXK_SPINLOCK, [](hxk_Spinlock l) { hxk_SpinlockLock(l); },
      [](hxk_Spinlock l) { hxk_SpinlockUnlock(l); });
}
void BM_PlatformReadLock(benchmark::State& state) {
  PlatformPair(
      state, HXK_SPINLOCK_RW, [](hxk_Spinlock l) { hxk_SpinlockReadLock(l); },
      [](hxk_Spinlock l) { hxk_SpinlockReadUnlock(l); });
}
void BM_PlatformWriteLock(benchmark::State& state) {
  PlatformPair(
      state, HXK_SPINLOCK_RW, [](hxk_Spinlock l) { hxk_SpinlockWriteLock(l); },
      [](hxk_Spinlock l) { hxk_SpinlockWriteUnlock(l); });
}

BENCHMARK(BM_BareSpinlock);
BENCHMARK(BM_BareSpinlockCalled);
BENCHMARK(BM_PlatformSpinlock);
BENCHMARK(BM_PlatformReadLock);
BENCHMARK(BM_PlatformWriteLock);

}  // namespace

BENCHMARK_MAIN();
