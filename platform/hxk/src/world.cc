// Worlds: one thread each, waits keyed by event value, death-pending and
// forced wake-ups, per-world storage.
#include <algorithm>

#include "platform/hxk/src/internal.h"

namespace hxk {

// Runs each world on a thread of its own and lets threads block on event values, sleep and be told
// to die. Creation registers the world and starts Run, which fills in the thread's context and
// calls the start function; a world ends when that returns or when WorldExit throws back to Run.
// Waiters are listed by event with their thread context, and a wake-up sets a flag under the
// waiter's mutex and notifies it. Death is a request that waits and sleeps notice, so a world must
// return by itself before it can be joined. Ended worlds stay registered until someone waits for
// their death or the host stops.
struct World {
  hxk_WorldID id;
  std::string name;
  hxk_ModuleID module;
  hxk_WorldStartFunc fn;
  void* data;
  int pcpu;
  std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
  std::atomic<bool> death{false};
  std::atomic<bool> ended{false};
  std::atomic<uint64_t> blocks{0};  // waits and sleeps begun
  std::atomic<uint64_t> wakesAt{kNever};  // the timed wait it is in, if any
  std::thread thread;
  std::mutex joinMu;
  bool joined = false;
};

// mu guards all and next; waitMu guards waiting. A wake-up takes waitMu and then a waiter's mutex,
// so code holding a waiter's mutex must not ask for waitMu.
struct Worlds {
  std::mutex mu;
  std::map<hxk_WorldID, std::shared_ptr<World>> all;
  hxk_WorldID next = 1;
  std::mutex waitMu;
  std::multimap<hxk_WorldEventID, ThreadContext*> waiting;
};

namespace {

// Thrown by WorldExit and caught in Run, so that the stack unwinds and destructors run. A
// catch-all in the start function that does not rethrow would keep the world alive.
struct WorldExitSignal {};

// The tags fill the upper 32 bits, so ids and serials below 2^32 cannot make a world's event equal
// another thread's. World 5 gets 0x574f524c00000005.
constexpr uint64_t kOwnEventTag = 0x574f524c00000000ull;
constexpr uint64_t kForeignEventTag = 0x5448524400000000ull;

// The shared pointer keeps the world alive after the lock is released, even if another thread
// erases it from the map meanwhile.
std::shared_ptr<World> Find(Host::Impl& host, hxk_WorldID id) {
  std::lock_guard<std::mutex> lk(host.worlds->mu);
  auto it = host.worlds->all.find(id);
  return it == host.worlds->all.end() ? nullptr : it->second;
}

void Run(Host::Impl* host, std::shared_ptr<World> w) {
  ThreadContext& ctx = Ctx();
  SetThreadHost(host);
  ctx.world = w.get();
  ctx.pcpu = w->pcpu;
  ctx.waiter = w->waiter;
  ctx.modules.push_back(w->module);
  try {
    w->fn(w->data);
  } catch (const WorldExitSignal&) {
  }
  // Whoever next wanted a lock this thread still holds would block for good, so ending with one is
  // fatal.
  if (!ctx.held.empty()) {
    Panic(Format("world \"%s\" ended holding %zu lock(s)", w->name.c_str(), ctx.held.size()));
  }
  if (!ctx.rcu.empty()) {
    Panic(Format("world \"%s\" ended inside a read-copy-update section", w->name.c_str()));
  }
  ctx.world = nullptr;
  w->ended = true;
}

bool Dying(const ThreadContext& ctx) { return ctx.world && ctx.world->death.load(); }

// joinMu makes a second caller wait for the first one's join and then find joined set; std::thread
// may be joined only once.
void Join(World& w) {
  std::lock_guard<std::mutex> lk(w.joinMu);
  if (!w.joined && w.thread.joinable()) w.thread.join();
  w.joined = true;
}

}  // namespace

std::shared_ptr<Worlds> MakeWorlds() { return std::make_shared<Worlds>(); }

void LeftoverWorlds(Host::Impl& host, hxk_ModuleID id, Leftovers* out) {
  std::lock_guard<std::mutex> lk(host.worlds->mu);
  for (auto& [wid, w] : host.worlds->all) {
    // Its code may be unmapped next; nothing safe can be done but saying so.
    if (w->module == id && !w->ended) out->push_back("world \"" + w->name + "\" still running");
  }
}

std::vector<std::string> Host::liveWorlds() const {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lk(impl_->worlds->mu);
  for (auto& [id, w] : impl_->worlds->all) {
    if (!w->ended) out.push_back(w->name);
  }
  return out;
}

// Gives the earliest deadline among worlds of this name. Waits without a timeout store kNever, so
// they count as no deadline.
std::optional<uint64_t> Host::worldWakesAt(const std::string& name) const {
  uint64_t at = kNever;
  std::lock_guard<std::mutex> lk(impl_->worlds->mu);
  for (auto& [id, w] : impl_->worlds->all) {
    if (w->name == name) at = std::min(at, w->wakesAt.load());
  }
  if (at == kNever) return std::nullopt;
  return at;
}

// Sums over registered worlds of this name, so the total can drop once an ended world is removed.
uint64_t Host::worldBlocks(const std::string& name) const {
  uint64_t n = 0;
  std::lock_guard<std::mutex> lk(impl_->worlds->mu);
  for (auto& [id, w] : impl_->worlds->all) {
    if (w->name == name) n += w->blocks.load();
  }
  return n;
}

void StopWorlds(Host::Impl& host) {
  std::map<hxk_WorldID, std::shared_ptr<World>> all;
  {
    std::lock_guard<std::mutex> lk(host.worlds->mu);
    // Works on a copy so that the joins below run without mu; a world on its way out may still
    // need it for a look-up.
    all = host.worlds->all;
  }
  for (auto& [id, w] : all) {
    host.log(Format("world \"%s\" still running at host shut-down", w->name.c_str()));
    // Every world is told to die before the first join, since one may be waiting for another to
    // end. The flag is set before notifying under the waiter's mutex, so a waiter either sees it
    // in its check or is already asleep and gets the notice.
    w->death = true;
    std::lock_guard<std::mutex> lk(w->waiter->mu);
    w->waiter->cv.notify_all();
  }
  for (auto& [id, w] : all) Join(*w);
  std::lock_guard<std::mutex> lk(host.worlds->mu);
  host.worlds->all.clear();
}

}  // namespace hxk

using namespace hxk;

extern "C" {

size_t hxk_WorldCreateAllocSize(void) { return sizeof(World); }

HXK_ReturnStatus hxk_WorldCreate(const hxk_WorldCreateProps* props, hxk_WorldID* out) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  if (!props || !out || !props->startFunc) return HXK_BAD_PARAM;
  auto w = std::make_shared<World>();
  w->name.assign(props->name.string, strnlen(props->name.string, HXK_NAME_MAX));
  w->module = OwnerOf(props->moduleID);
  w->fn = props->startFunc;
  w->data = props->data;
  // Spreads worlds round-robin: with 4 pcpus, counter values 4, 5 and 6 give 0, 1 and 2.
  w->pcpu = int(host->nextPcpu++ % host->config.pcpus);
  {
    // The id and map entry must exist before the thread starts, since the start function may ask
    // for its own id or be looked up at once. If no thread can be started, the entry is taken
    // back.
    std::lock_guard<std::mutex> lk(host->worlds->mu);
    w->id = host->worlds->next++;
    host->worlds->all[w->id] = w;
  }
  *out = w->id;
  try {
    w->thread = std::thread(Run, host, w);
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lk(host->worlds->mu);
    host->worlds->all.erase(w->id);
    *out = HXK_INVALID_WORLD_ID;
    return HXK_NO_RESOURCES;
  }
  return HXK_OK;
}

// Only requests death and returns at once; WorldWaitForDeath does the waiting and removes the
// world.
HXK_ReturnStatus hxk_WorldDestroy(hxk_WorldID id) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  auto w = Find(*host, id);
  if (!w) return HXK_NOT_FOUND;
  w->death = true;
  std::lock_guard<std::mutex> lk(w->waiter->mu);
  w->waiter->cv.notify_all();
  return HXK_OK;
}

// Does not request death itself, so it blocks until the world ends by itself or after
// WorldDestroy. The id is unknown afterwards.
HXK_ReturnStatus hxk_WorldWaitForDeath(hxk_WorldID id) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  auto w = Find(*host, id);
  if (!w) return HXK_NOT_FOUND;
  // A world waiting for itself would join its own thread.
  if (Ctx().world == w.get()) return HXK_BAD_PARAM;
  CheckMaySleep("WorldWaitForDeath");
  Join(*w);
  std::lock_guard<std::mutex> lk(host->worlds->mu);
  host->worlds->all.erase(id);
  return HXK_OK;
}

void hxk_WorldExit(HXK_ReturnStatus status) {
  if (Ctx().world) throw WorldExitSignal{};
  Panic("WorldExit called outside a world");
}

hxk_WorldID hxk_WorldGetID(void) {
  World* w = Ctx().world;
  return w ? w->id : HXK_INVALID_WORLD_ID;
}

hxk_WorldEventID hxk_WorldGetOwnEvent(void) {
  ThreadContext& ctx = Ctx();
  return ctx.world ? kOwnEventTag | ctx.world->id : kForeignEventTag | ctx.serial;
}

hxk_Bool hxk_WorldIsDeathPending(void) { return Dying(Ctx()) ? HXK_TRUE : HXK_FALSE; }

// Releases the lock, blocks until a wake-up, forced wake-up, death or timeout, and takes the lock
// again. The early returns come before the release, so the caller holds the lock whatever the
// status.
HXK_ReturnStatus hxk_WorldWait(hxk_WorldEventID event, hxk_Spinlock lock, hxk_uint64 timeoutUs,
                               const char* reason) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  ThreadContext& ctx = Ctx();
  if (Dying(ctx)) return HXK_DEATH_PENDING;
  auto* held = reinterpret_cast<SpinlockImpl*>(lock);
  CheckMaySleepExcept("WorldWait", held);
  std::shared_ptr<Waiter> waiter = ctx.waiter;
  {
    std::lock_guard<std::mutex> lk(waiter->mu);
    // Clears a wake-up left from an earlier wait. This has to precede the listing below, after
    // which a new one may arrive at any time.
    waiter->woken = false;
  }
  std::multimap<hxk_WorldEventID, ThreadContext*>::iterator entry;
  {
    std::lock_guard<std::mutex> lk(host->worlds->waitMu);
    // Listed while the caller's lock is still held. A waker that changes the condition under that
    // lock therefore finds this entry, even if it runs before the thread sleeps.
    entry = host->worlds->waiting.emplace(event, &ctx);
  }
  ReleaseForWait(held);
  uint64_t deadline =
      timeoutUs == HXK_TIMEOUT_INFINITE ? kNever : host->clock.now() + timeoutUs * 1000;
  uint64_t alarm = host->clock.arm(deadline, waiter);
  if (ctx.world) {
    ctx.world->wakesAt = deadline;
    ctx.world->blocks++;
  }
  HXK_ReturnStatus status;
  {
    std::unique_lock<std::mutex> lk(waiter->mu);
    host->clock.wait(lk, *waiter, deadline,
                     [&] { return waiter->woken || waiter->forced || Dying(ctx); });
    // Death outranks a wake-up, and a wake-up outranks a forced one. If both woken and forced are
    // set, this returns HXK_OK and leaves forced, so the next wait is interrupted at once.
    if (Dying(ctx)) {
      status = HXK_DEATH_PENDING;
    } else if (waiter->woken) {
      status = HXK_OK;
    } else if (waiter->forced) {
      waiter->forced = false;
      status = HXK_WAIT_INTERRUPTED;
    } else {
      status = HXK_TIMEOUT;
    }
    waiter->woken = false;
  }
  if (ctx.world) ctx.world->wakesAt = kNever;
  host->clock.disarm(alarm);
  {
    std::lock_guard<std::mutex> lk(host->worlds->waitMu);
    // Erasing by iterator removes just this thread's entry when several wait on one event.
    host->worlds->waiting.erase(entry);
  }
  ReacquireAfterWait(held);
  return status;
}

// Wakes every thread waiting on the event. With none listed the wake-up is not remembered, and the
// result is still HXK_OK.
HXK_ReturnStatus hxk_WorldWakeup(hxk_WorldEventID event) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  std::lock_guard<std::mutex> lk(host->worlds->waitMu);
  auto [first, last] = host->worlds->waiting.equal_range(event);
  for (auto it = first; it != last; ++it) {
    // Holding waitMu keeps the context pointer valid, because a waiter must take it to remove its
    // entry before leaving.
    Waiter& w = *it->second->waiter;
    std::lock_guard<std::mutex> wl(w.mu);
    w.woken = true;
    w.cv.notify_all();
  }
  return HXK_OK;
}

HXK_ReturnStatus hxk_WorldForceWakeup(hxk_WorldID id) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  auto w = Find(*host, id);
  if (!w) return HXK_NOT_FOUND;
  std::lock_guard<std::mutex> lk(w->waiter->mu);
  // Unlike woken, this flag is not cleared when a wait begins, so a call made before the wait
  // still interrupts it.
  w->waiter->forced = true;
  w->waiter->cv.notify_all();
  return HXK_OK;
}

HXK_ReturnStatus hxk_WorldSleep(hxk_uint64 us) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  ThreadContext& ctx = Ctx();
  if (Dying(ctx)) return HXK_DEATH_PENDING;
  CheckMaySleep("WorldSleep");
  std::shared_ptr<Waiter> waiter = ctx.waiter;
  uint64_t deadline = host->clock.now() + us * 1000;
  uint64_t alarm = host->clock.arm(deadline, waiter);
  if (ctx.world) {
    ctx.world->wakesAt = deadline;
    ctx.world->blocks++;
  }
  bool died;
  {
    std::unique_lock<std::mutex> lk(waiter->mu);
    // Only death cuts a sleep short. A forced wake-up during it stays set and interrupts the next
    // WorldWait instead.
    died = host->clock.wait(lk, *waiter, deadline, [&] { return Dying(ctx); });
  }
  if (ctx.world) ctx.world->wakesAt = kNever;
  host->clock.disarm(alarm);
  return died ? HXK_DEATH_PENDING : HXK_OK;
}

void hxk_WorldYield(void) { std::this_thread::yield(); }

}  // extern "C"

namespace hxk {
struct hxk_WorldStorageState {
  hxk_HeapID heap;
  size_t size;
  std::mutex mu;
  std::map<uint64_t, void*> blocks;  // by thread context serial
};
}  // namespace hxk

extern "C" {

HXK_ReturnStatus hxk_WorldStorageCreate(hxk_HeapID heap, size_t size, hxk_WorldStorage* out) {
  if (!out || size == 0) return HXK_BAD_PARAM;
  *out = reinterpret_cast<hxk_WorldStorage>(new hxk::hxk_WorldStorageState{heap, size, {}, {}});
  return HXK_OK;
}

// Frees the blocks of all threads without taking mu, so no thread may still be looking up or using
// its block.
HXK_ReturnStatus hxk_WorldStorageDestroy(hxk_WorldStorage storage) {
  auto* s = reinterpret_cast<hxk::hxk_WorldStorageState*>(storage);
  if (!s) return HXK_BAD_PARAM;
  for (auto& [ctx, block] : s->blocks) {
    if (s->heap) {
      hxk_HeapFree(s->heap, block);
    } else {
      free(block);
    }
  }
  delete s;
  return HXK_OK;
}

// Gives the calling thread its own zeroed block, made on first use and the same on later calls.
// Blocks of ended threads stay until the storage is destroyed.
void* hxk_WorldStorageLookUpLocal(hxk_WorldStorage storage) {
  auto* s = reinterpret_cast<hxk::hxk_WorldStorageState*>(storage);
  if (!s) return nullptr;
  std::lock_guard<std::mutex> lk(s->mu);
  // A reference into the map, so the assignment below stores the block. If allocation fails the
  // slot stays null and the next call tries again.
  void*& block = s->blocks[Ctx().serial];
  if (!block) {
    block = s->heap ? hxk_HeapAllocWithRA(s->heap, s->size, __builtin_return_address(0))
                    : malloc(s->size);
    if (block) memset(block, 0, s->size);
  }
  return block;
}

}  // extern "C"
