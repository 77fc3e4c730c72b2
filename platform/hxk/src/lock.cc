// Lock domains and ranked spin locks with their rank and sleep checks.
// The calls are defined here; everything else takes them inline.
#define HXK_LOCK_OUT_OF_LINE
#include "hxk/lock_checks.h"
#include "platform/hxk/src/internal.h"
#include "platform/hxk/src/rw_word.h"

#include <algorithm>
#include <cstddef>

namespace hxk {

// What the inline takes of hxk/lock.h read, at the lock's start.
struct SpinlockWordsImpl {
  // Each lock carries all three primitives, and its type decides which one is used: spin for
  // HXK_SPINLOCK, rw for HXK_SPINLOCK_RW, and SpinlockImpl's plain for HXK_MUTEX.
  SpinWord spin;
  // Holds the lock's type for unchecked spin and reader-writer locks. It stays 0 for checked locks
  // and mutexes, whose takes need the work done in LockSlow.
  uint8_t inlined = 0;
  RwWord rw;
};
// The public hxk_SpinlockWords and this struct describe the same memory, so a member moved or
// resized in one alone would send the inline takes to the wrong bytes. These asserts turn that
// into a build error.
static_assert(sizeof(SpinWord) == sizeof(hxk_uint32));
static_assert(offsetof(SpinlockWordsImpl, spin) == offsetof(hxk_SpinlockWords, spin));
static_assert(offsetof(SpinlockWordsImpl, inlined) == offsetof(hxk_SpinlockWords, inlined));
static_assert(offsetof(SpinlockWordsImpl, rw) + RwWord::state_offset() ==
              offsetof(hxk_SpinlockWords, rw));
static_assert(offsetof(SpinlockWordsImpl, rw) + RwWord::readers_offset() ==
              offsetof(hxk_SpinlockWords, readers));
static_assert(alignof(SpinlockWordsImpl) >= alignof(hxk_SpinlockWords));

// A handle is this object's address. The words come in as the base so that they lie at the handle
// itself, where the inline code looks for them.
struct SpinlockImpl : SpinlockWordsImpl {
  static constexpr uint32_t kMagic = 0x4c4f434b;
  // Valid compares this before it hands out a lock; hxk_SpinlockDestroy clears it.
  uint32_t magic = kMagic;
  uint32_t type;
  // Fixed for the lock's life: a take and its release must use the same record, either
  // ThreadContext::held or the thread's unchecked stack.
  bool checked = true;  // the host's lockChecks when made
  hxk_LockDomainID domain;
  hxk_LockRank rank;
  Host::Impl* host;
  // 0 when the memory came from operator new; destruction picks the matching way to free it.
  hxk_HeapID heap;
  std::string name;
  std::mutex plain;  // HXK_MUTEX: its holder may sleep

  bool held();
};

namespace {

// A host without lock checks records only which locks each thread holds,
// for hxk_SpinlockIsLocked and a release by a thread that holds nothing: the
// short stack of hxk/lock.h, the newer ones past it in a vector.
constexpr uint32_t kInline = HXK_HELD_INLINE;
// The depth does not count the vector's entries: it is kSpilled whether one lock or ten lie there.
// PushUnchecked then goes straight to the vector, so the stack always has the older locks.
constexpr uint32_t kSpilled = HXK_HELD_INLINE + 1;  // the stack's depth while the vector has some
thread_local std::vector<SpinlockImpl*> tUncheckedDeeper;

hxk_Spinlock Handle(SpinlockImpl* lock) { return reinterpret_cast<hxk_Spinlock>(lock); }

// Slots count from 1: the first lock goes to slot[1] and makes the depth 1. Slot 0 is never filled
// here, so an empty stack has no lock on top.
void PushUnchecked(SpinlockImpl* lock) {
  hxk_HeldSpinlocks& t = hxk_tHeldSpinlocks;
  if (t.depth < kInline) {
    t.slot[++t.depth] = Handle(lock);
    return;
  }
  tUncheckedDeeper.push_back(lock);
  t.depth = kSpilled;
}

// False when the thread does not hold the lock.  Locks may be released in
// any order; the short stack stays full while the vector has some.
bool PopUnchecked(SpinlockImpl* lock) {
  hxk_HeldSpinlocks& t = hxk_tHeldSpinlocks;
  hxk_Spinlock h = Handle(lock);
  // The usual case, the newest lock released first. When spilled, this reads the entry past the
  // last one PushUnchecked fills, so the search moves on to the vector.
  if (t.slot[t.depth] == h) {
    --t.depth;
    return true;
  }
  auto& deeper = tUncheckedDeeper;
  for (auto it = deeper.rbegin(); it != deeper.rend(); ++it) {
    if (*it != lock) continue;
    // A reverse iterator's base is one element further on, so next(it).base() is the element that
    // it refers to.
    deeper.erase(std::next(it).base());
    // Back to a plain full stack, so that the next release finds its newest lock in slot[kInline]
    // again.
    if (deeper.empty()) t.depth = kInline;
    return true;
  }
  uint32_t n = std::min(t.depth, kInline);
  for (uint32_t i = n; i >= 1; --i) {
    if (t.slot[i] != h) continue;
    // Closes the gap and keeps the order. With slots 1 to 3 in use and slot 1 released, n is 3 and
    // i is 1: two entries move down and the depth becomes 2.
    std::memmove(&t.slot[i], &t.slot[i + 1], (n - i) * sizeof t.slot[0]);
    if (t.depth == kSpilled) {
      // The oldest lock in the vector moves into the freed last slot. This keeps the stack full
      // while the vector has entries, which PushUnchecked and the depth rely on.
      t.slot[kInline] = Handle(deeper.front());
      deeper.erase(deeper.begin());
      if (deeper.empty()) t.depth = kInline;
    } else {
      --t.depth;
    }
    return true;
  }
  return false;
}

// Answers for the calling thread only; both stores are thread-local, so no lock is needed.
bool HoldsUnchecked(const SpinlockImpl* lock) {
  const hxk_HeldSpinlocks& t = hxk_tHeldSpinlocks;
  auto h = reinterpret_cast<hxk_Spinlock>(const_cast<SpinlockImpl*>(lock));
  for (uint32_t i = 1, n = std::min(t.depth, kInline); i <= n; ++i)
    if (t.slot[i] == h) return true;
  for (const SpinlockImpl* l : tUncheckedDeeper)
    if (l == lock) return true;
  return false;
}

}  // namespace

// True when any thread holds the lock. The thread's own record comes first: for a mutex the answer
// below is a try_lock, which a thread must not call on a std::mutex it already owns.
bool SpinlockImpl::held() {
  if (checked) {
    for (const HeldLock& h : Ctx().held)
      if (h.lock == this && h.acquired) return true;
  } else if (HoldsUnchecked(this)) {
    return true;
  }
  if (type == HXK_SPINLOCK) return spin.held();
  if (type == HXK_SPINLOCK_RW) return rw.held();
  // A std::mutex cannot be asked, so it is taken for a moment and given back.
  if (!plain.try_lock()) return true;
  plain.unlock();
  return false;
}

namespace {

// Null and a wrong magic both panic. Panic may return, so callers must still handle the null
// result.
SpinlockImpl* Valid(hxk_Spinlock h) {
  auto* lock = reinterpret_cast<SpinlockImpl*>(h);
  if (lock && lock->magic == SpinlockImpl::kMagic) return lock;
  Panic(Format("spin lock %p is not a live lock", (void*)h));
  return nullptr;
}

// An entry without a lock is the one PushPseudoLock makes.
std::string Describe(const HeldLock& h) {
  if (!h.lock) return Format("timer context (rank %u)", unsigned(h.rank));
  return Format("\"%s\" (rank %u)", h.lock->name.c_str(), unsigned(h.rank));
}

// True when the lock may be taken; a refusal has already panicked.
bool CheckAcquire(ThreadContext& ctx, SpinlockImpl* lock, bool shared) {
  // A nested read passes before the rank check, which would otherwise compare the lock with
  // itself. A read under the thread's own write lock, or a write under its own read lock, is
  // refused.
  for (const HeldLock& h : ctx.held) {
    // Readers are preferred, so a reader may nest its own read lock.
    if (h.lock == lock && h.shared && shared) return true;
    if (h.lock == lock) {
      Panic(Format("lock \"%s\" taken again by the thread that holds it", lock->name.c_str()));
      return false;
    }
  }
  if (lock->type == HXK_MUTEX) {
    // Taking a mutex may sleep.
    for (const HeldLock& h : ctx.held) {
      // One mutex under another is allowed. A pseudo-lock has no lock, so it counts as something
      // that forbids sleeping. This is reported only: the loop ends and the rank check still
      // follows.
      if (h.lock && h.lock->type == HXK_MUTEX) continue;
      Panic(Format("mutex \"%s\" taken while holding %s", lock->name.c_str(), Describe(h).c_str()));
      break;
    }
  }
  // Without a domain there is no order to keep, though the checks above still apply.
  if (lock->domain == HXK_INVALID_LOCK_DOMAIN_ID) return true;
  // Mutexes and spin locks rank apart: a walk under a mutex takes spin locks
  // of any rank.
  bool mutex = lock->type == HXK_MUTEX;
  // Only locks of the same domain and the same kind are compared. A pseudo-lock counts as a spin
  // lock here.
  for (const HeldLock& h : ctx.held) {
    if (h.domain != lock->domain) continue;
    if ((h.lock != nullptr && h.lock->type == HXK_MUTEX) != mutex) continue;
    // Ranks must rise. Holding rank 10, a take of 20 passes and a take of 5 is reported; another
    // 10 passes only when equalRanksNest is set.
    bool ok = h.rank < lock->rank || (h.rank == lock->rank && lock->host->config.equalRanksNest);
    if (!ok) {
      Panic(Format("lock rank violation in domain %llu: taking \"%s\" (rank %u) while holding %s",
                   (unsigned long long)lock->domain, lock->name.c_str(), unsigned(lock->rank),
                   Describe(h).c_str()));
      // Taking it anyway keeps the caller's critical section intact; the
      // order mistake cannot deadlock a test that runs it on one thread.
      return true;
    }
  }
  return true;
}

// Without checks a take is the lock word's own and a nested take spins, as
// a kernel's does.
void AcquireUnchecked(SpinlockImpl* lock, bool shared) {
  if (lock->type == HXK_SPINLOCK) {
    lock->spin.lock();
  } else if (lock->type == HXK_SPINLOCK_RW) {
    if (shared) {
      lock->rw.lock_shared();
    } else {
      lock->rw.lock();
    }
  } else {
    lock->plain.lock();
  }
  // Recorded after the take returns, so the record never names a lock the thread is still waiting
  // for.
  PushUnchecked(lock);
}

[[gnu::noinline]] void ReleasedUnheld(SpinlockImpl* lock) {
  Panic(Format("lock \"%s\" released by a thread that does not hold it", lock->name.c_str()));
}

// The record is dropped before the lock is opened. When there is no record the lock stays as it
// is, since another thread may be holding it.
void ReleaseUnchecked(SpinlockImpl* lock) {
  if (!PopUnchecked(lock)) [[unlikely]] {
    ReleasedUnheld(lock);
    return;
  }
  if (lock->type == HXK_SPINLOCK) {
    lock->spin.unlock();
  } else if (lock->type == HXK_SPINLOCK_RW) {
    // The unchecked record does not say whether the hold was shared, so the word itself has to
    // tell.
    lock->rw.unlock_any();
  } else {
    lock->plain.unlock();
  }
}

// The handle as a lock of a host without checks, else null.
SpinlockImpl* Unchecked(hxk_Spinlock h) {
  auto* lock = reinterpret_cast<SpinlockImpl*>(h);
  return lock && !lock->checked ? lock : nullptr;
}

void Acquire(SpinlockImpl* lock, bool shared) {
  ThreadContext& ctx = Ctx();
  bool take = CheckAcquire(ctx, lock, shared);
  if (take) {
    if (lock->type == HXK_SPINLOCK_RW) {
      if (shared) {
        lock->rw.lock_shared();
      } else {
        lock->rw.lock();
      }
    } else if (lock->type == HXK_SPINLOCK) {
      lock->spin.lock();
    } else {
      lock->plain.lock();
    }
  }
  // A refused take is recorded too, with acquired false, so that the caller's matching unlock has
  // an entry to remove. After a lock is taken twice, the first unlock drops the refused entry and
  // the second one opens the lock.
  ctx.held.push_back(HeldLock{lock, lock->domain, lock->rank, take, shared});
}

void Release(SpinlockImpl* lock) {
  auto& held = Ctx().held;
  // Locks may be released in any order.
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (it->lock != lock) continue;
    // Copied because the erase destroys the entry, and its flags are still needed.
    HeldLock h = *it;
    held.erase(std::next(it).base());
    if (!h.acquired) return;
    if (lock->type == HXK_SPINLOCK_RW) {
      if (h.shared) {
        lock->rw.unlock_shared();
      } else {
        lock->rw.unlock();
      }
    } else if (lock->type == HXK_SPINLOCK) {
      lock->spin.unlock();
    } else {
      lock->plain.unlock();
    }
    return;
  }
  Panic(Format("lock \"%s\" released by a thread that does not hold it", lock->name.c_str()));
}

// The lock's own flag picks the path, not the host's present configuration, so a lock and its
// unlock always agree.
[[gnu::noinline]] void LockSlow(hxk_Spinlock h, bool shared) {
  if (SpinlockImpl* l = Unchecked(h)) {
    AcquireUnchecked(l, shared);
  } else if ((l = Valid(h))) {
    Acquire(l, shared);
  }
}

[[gnu::noinline]] void UnlockSlow(hxk_Spinlock h) {
  if (SpinlockImpl* l = Unchecked(h)) {
    ReleaseUnchecked(l);
  } else if ((l = Valid(h))) {
    Release(l);
  }
}

}  // namespace

// Locks of a host without checks are not in ctx.held and so are not reported. A null except does
// not excuse a pseudo-lock, because h.lock is tested first.
void CheckMaySleepExcept(const char* what, SpinlockImpl* except) {
  ThreadContext& ctx = Ctx();
  for (const HeldLock& h : ctx.held) {
    if (h.lock && (h.lock == except || h.lock->type == HXK_MUTEX)) continue;
    Panic(Format("%s while holding %s", what, Describe(h).c_str()));
    return;
  }
  if (!ctx.rcu.empty()) Panic(Format("%s inside a read-copy-update section", what));
}

// Describes and erases the module's domains. Locks made in them keep the id, which CheckAcquire
// only compares.
void LeftoverDomains(Host::Impl& host, hxk_ModuleID id, Leftovers* out) {
  std::lock_guard<std::mutex> lk(host.domainMu);
  for (auto it = host.domains.begin(); it != host.domains.end();) {
    if (it->second.second == id) {
      out->push_back("lock domain \"" + it->second.first + "\"");
      it = host.domains.erase(it);
    } else {
      ++it;
    }
  }
}

// Makes the thread look as if it held a lock of this rank: later takes are checked against it and
// sleeping is reported. Pair it with PopPseudoLock.
void PushPseudoLock(hxk_LockDomainID domain, hxk_LockRank rank) {
  Ctx().held.push_back(HeldLock{nullptr, domain, rank, false, false});
}

// Removes the newest pseudo-lock and leaves real locks recorded after it in place.
void PopPseudoLock() {
  auto& held = Ctx().held;
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (it->lock == nullptr) {
      held.erase(std::next(it).base());
      return;
    }
  }
}

// Goes through the normal release, so that the thread's record is right while it waits. Null means
// the wait has no lock.
void ReleaseForWait(SpinlockImpl* lock) {
  if (!lock) return;
  if (lock->checked) {
    Release(lock);
  } else {
    ReleaseUnchecked(lock);
  }
}

// The lock comes back exclusively, and a checked one is ranked again against whatever the thread
// still holds.
void ReacquireAfterWait(SpinlockImpl* lock) {
  if (!lock) return;
  if (lock->checked) {
    Acquire(lock, false);
  } else {
    AcquireUnchecked(lock, false);
  }
}

}  // namespace hxk

using namespace hxk;

extern "C" {

size_t hxk_LockDomainAllocSize(void) { return 64; }

HXK_ReturnStatus hxk_LockDomainCreate(hxk_ModuleID moduleID, hxk_HeapID heap, const hxk_Name* name,
                                      hxk_LockDomainID* out) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  if (!name || !out) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> lk(host->domainMu);
  // Ids only count up, so a destroyed domain's id is not given out again by this host.
  hxk_LockDomainID id = host->nextDomain++;
  // The length is bounded because the name may fill its array without a terminator.
  host->domains[id] = {std::string(name->string, strnlen(name->string, HXK_NAME_MAX)),
                       OwnerOf(moduleID)};
  *out = id;
  return HXK_OK;
}

HXK_ReturnStatus hxk_LockDomainDestroy(hxk_LockDomainID domain) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  std::lock_guard<std::mutex> lk(host->domainMu);
  return host->domains.erase(domain) ? HXK_OK : HXK_NOT_FOUND;
}

// The type does not matter: all kinds share one struct.
size_t hxk_SpinlockAllocSize(hxk_uint32 type) { return sizeof(SpinlockImpl); }
size_t hxk_MutexAllocSize(void) { return sizeof(SpinlockImpl); }
size_t hxk_MutexAlignment(void) { return alignof(SpinlockImpl); }

HXK_ReturnStatus hxk_SpinlockCreate(const hxk_SpinlockCreateProps* props, hxk_Spinlock* out) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  if (!props || !out) return HXK_BAD_PARAM;
  if (props->type != HXK_SPINLOCK && props->type != HXK_SPINLOCK_RW && props->type != HXK_MUTEX)
    return HXK_BAD_PARAM;
  if (props->domain != HXK_INVALID_LOCK_DOMAIN_ID) {
    std::lock_guard<std::mutex> lk(host->domainMu);
    if (!host->domains.count(props->domain)) return HXK_NOT_FOUND;
  }
  // The heap given comes first, then the module's own; with neither, operator new is used.
  hxk_HeapID heap = props->heapID ? props->heapID : hxk_ModuleGetHeapID(props->moduleID);
  void* memory = heap ? hxk_HeapAlignWithRA(heap, sizeof(SpinlockImpl), alignof(SpinlockImpl),
                                            __builtin_return_address(0))
                      : ::operator new(sizeof(SpinlockImpl));
  // Only the heap can give null here; operator new throws instead.
  if (!memory) return HXK_NO_MEMORY;
  auto* lock = new (memory) SpinlockImpl();
  lock->host = host;
  lock->heap = heap;
  lock->name.assign(props->name.string, strnlen(props->name.string, HXK_NAME_MAX));
  lock->type = props->type;
  lock->checked = host->config.lockChecks.value_or(true);
  // A mutex is left out: its std::mutex is not one of the words the inline code can take.
  if (!lock->checked && lock->type != HXK_MUTEX) lock->inlined = uint8_t(lock->type);
  lock->domain = props->domain;
  lock->rank = props->rank;
  *out = reinterpret_cast<hxk_Spinlock>(lock);
  return HXK_OK;
}

void hxk_SpinlockDestroy(hxk_Spinlock handle) {
  SpinlockImpl* lock = Valid(handle);
  if (!lock) return;
  if (lock->held()) {
    Panic(Format("lock \"%s\" destroyed while held", lock->name.c_str()));
    return;
  }
  // Read now, because the field is gone once the destructor has run.
  hxk_HeapID heap = lock->heap;
  lock->magic = 0;
  lock->inlined = 0;
  lock->~SpinlockImpl();
  if (heap) {
    hxk_HeapFree(heap, lock);
  } else {
    ::operator delete(lock);
  }
}

// The model again here: a definition without it would be reached through
// __tls_get_addr inside the library.
__thread hxk_HeldSpinlocks hxk_tHeldSpinlocks __attribute__((tls_model("initial-exec")));

// Whatever the inline take declines, such as a checked lock or a mutex, goes to LockSlow.
void hxk_SpinlockLock(hxk_Spinlock h) {
  if (hxk_SpinlockTakeInline(h, HXK_FALSE)) [[likely]]
    return;
  LockSlow(h, false);
}
hxk_Bool hxk_SpinlockTryLock(hxk_Spinlock h) {
  if (SpinlockImpl* l = Unchecked(h)) {
    // The thread's own hold must be ruled out before plain.try_lock(), which is undefined for the
    // owner. Reader-writer locks have no try here.
    if (l->type == HXK_SPINLOCK_RW || HoldsUnchecked(l)) return HXK_FALSE;
    if (!(l->type == HXK_SPINLOCK ? l->spin.try_lock() : l->plain.try_lock())) return HXK_FALSE;
    PushUnchecked(l);
    return HXK_TRUE;
  }
  SpinlockImpl* l = Valid(h);
  if (!l || l->type == HXK_SPINLOCK_RW) return HXK_FALSE;
  // A lock the thread holds is busy; a rank that may not be taken is refused
  // like a blocking take would be.
  ThreadContext& ctx = Ctx();
  for (const HeldLock& held : ctx.held)
    if (held.lock == l) return HXK_FALSE;
  if (!CheckAcquire(ctx, l, false)) return HXK_FALSE;
  bool taken = l->type == HXK_SPINLOCK ? l->spin.try_lock() : l->plain.try_lock();
  if (!taken) return HXK_FALSE;
  // Unlike in Acquire, a failed try leaves no entry, since its caller will not unlock.
  ctx.held.push_back(HeldLock{l, l->domain, l->rank, true, false});
  return HXK_TRUE;
}
void hxk_SpinlockLockIgnoreDeathPending(hxk_Spinlock h) { hxk_SpinlockLock(h); }
void hxk_SpinlockUnlock(hxk_Spinlock h) {
  if (hxk_SpinlockGiveInline(h)) [[likely]]
    return;
  UnlockSlow(h);
}
void hxk_MutexLock(hxk_Spinlock m) { hxk_SpinlockLock(m); }
void hxk_MutexUnlock(hxk_Spinlock m) { hxk_SpinlockUnlock(m); }
void hxk_SpinlockReadLock(hxk_Spinlock h) {
  if (hxk_SpinlockTakeInline(h, HXK_TRUE)) [[likely]]
    return;
  LockSlow(h, true);
}
// No separate path is needed: a checked lock's entry, or the word of an unchecked one, knows
// whether the hold was shared.
void hxk_SpinlockReadUnlock(hxk_Spinlock h) { hxk_SpinlockUnlock(h); }
void hxk_SpinlockWriteLock(hxk_Spinlock h) { hxk_SpinlockLock(h); }
void hxk_SpinlockWriteUnlock(hxk_Spinlock h) { hxk_SpinlockUnlock(h); }

hxk_Bool hxk_LockChecksEnabled(void) {
  Host::Impl* host = CurrentHost();
  // Without a host the answer is true, the same as for an option that is not set.
  return !host || host->config.lockChecks.value_or(true) ? HXK_TRUE : HXK_FALSE;
}

// Asks about the calling thread only: a lock held by another thread gives false. For checked locks
// a refused take also counts, as acquired is not looked at.
hxk_Bool hxk_SpinlockIsLocked(hxk_Spinlock h) {
  if (const SpinlockImpl* l = Unchecked(h)) return HoldsUnchecked(l) ? HXK_TRUE : HXK_FALSE;
  auto* lock = reinterpret_cast<SpinlockImpl*>(h);
  for (const HeldLock& held : Ctx().held) {
    if (held.lock == lock) return HXK_TRUE;
  }
  return HXK_FALSE;
}

}  // extern "C"
