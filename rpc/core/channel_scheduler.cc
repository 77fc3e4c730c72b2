/*
 * Gives each channel with pending operations a turn on the dispatcher, in order of priority, and
 * runs a limited batch per turn. Enqueue posts a run only when the queue was idle, and a run that
 * leaves channels behind schedules its own successor, so runs do not pile up. On a thread inside a
 * HoldRuns scope, schedulers are collected in thread-local state instead and posted when the
 * outermost scope ends. Queue entries and posted tasks hold weak references, so neither keeps a
 * channel or a scheduler alive.
 */
#include "rpc/core/channel_scheduler.h"

#include <cstdlib>
#include <exception>
#include <typeinfo>
#include <vector>

#include <boost/asio/post.hpp>

#include "rpc/core/kept_blocks.h"
#include "rpc/core/library_log_level.h"

namespace ozn::rpc {
namespace {

// The most operations one turn may ask of a channel. A value outside the enum aborts the process.
size_t BatchSize(ChannelPriority priority) {
  switch (priority) {
    case ChannelPriority::LOW: return 1;
    case ChannelPriority::NORMAL: return 5;
    case ChannelPriority::HIGH: return 10;
  }
  std::abort();
}

// The nesting depth of HoldRuns scopes on this thread and the schedulers waiting for the outermost
// to end. The shared pointers keep those schedulers alive until they are posted.
struct Held {
  int depth = 0;
  std::vector<boost::shared_ptr<RpcChannelScheduler>> schedulers;
};
thread_local Held held;

// Compares the exact dynamic type, so a class derived from AsioDispatcher gets null and its own
// Post is still used.
boost::asio::io_service* PlainService(Dispatcher& dispatcher) {
  if (typeid(dispatcher) != typeid(AsioDispatcher)) return nullptr;
  return &static_cast<AsioDispatcher&>(dispatcher).service();
}

// A run posted from the io thread is let go of on the main one: the
// service's own per-thread cache of handlers never gets one back, while
// kept blocks do.
template <typename Run>
struct KeptRun {
  // Asio looks for these two members to choose the allocator for the handler's memory.
  typedef KeptAllocator<KeptRun> allocator_type;
  allocator_type get_allocator() const { return allocator_type(); }
  void operator()() { run(); }
  Run run;
};

template <typename Run>
KeptRun<Run> MakeKeptRun(Run run) {
  return KeptRun<Run>{std::move(run)};
}

}  // namespace

RpcChannelScheduler::HoldRuns::HoldRuns() { ++held.depth; }

// Releases while the depth is still 1: a scheduler that becomes ready during the release joins the
// list and is picked up by the loop in Release, not posted from inside it.
RpcChannelScheduler::HoldRuns::~HoldRuns() {
  if (held.depth == 1) Release();
  --held.depth;
}

void RpcChannelScheduler::HoldRuns::Release() {
  // A dispatcher that runs what is posted at once may hold more meanwhile.
  while (!held.schedulers.empty()) {
    std::vector<boost::shared_ptr<RpcChannelScheduler>> ready;
    // Emptying the shared list first matters because Post may append to it, which would invalidate
    // an iteration over it.
    ready.swap(held.schedulers);
    for (const auto& scheduler : ready) scheduler->Post();
    // The next hold reuses the room instead of growing a fresh vector.
    ready.clear();
    // Swapping back while new schedulers are waiting would discard them with the local vector.
    if (held.schedulers.empty()) held.schedulers.swap(ready);
  }
}

RpcChannelScheduler::RpcChannelScheduler(unsigned id, Dispatcher& dispatcher,
                                         ChannelSchedulerMetrics& metrics)
    : dispatcher_(dispatcher),
      service_(PlainService(dispatcher)),
      metrics_(metrics),
      id_(id),
      name_("RpcChannelScheduler[" + std::to_string(id) + "]") {
  // Levels go from most to least urgent with weights 5, 2 and 1. BatchSize adds to the bias: a
  // HIGH channel's turn covers up to 10 operations, a LOW one's just 1.
  queue_.set_level(0, static_cast<uint32_t>(ChannelPriority::HIGH), 5,
                   metrics.GetQueueMetrics(ChannelPriority::HIGH));
  queue_.set_level(1, static_cast<uint32_t>(ChannelPriority::NORMAL), 2,
                   metrics.GetQueueMetrics(ChannelPriority::NORMAL));
  queue_.set_level(2, static_cast<uint32_t>(ChannelPriority::LOW), 1,
                   metrics.GetQueueMetrics(ChannelPriority::LOW));
}

RpcChannelScheduler::~RpcChannelScheduler() = default;

void RpcChannelScheduler::Enqueue(const boost::shared_ptr<Channel>& channel) {
  OZN_RPC_LOG(OZN_DEBUG).put("%s Enqueue %s %s", name_.c_str(), channel->Name().c_str(),
                             ChannelPriorityToCStr(channel->Priority()));
  bool was_idle = false;
  queue_.push(channel, static_cast<uint32_t>(channel->Priority()), &was_idle);
  // If the queue was not idle, a run is already due or in progress and will find this channel.
  if (was_idle) Schedule();
}

void RpcChannelScheduler::Schedule() {
  if (held.depth > 0) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Schedule - run task held", name_.c_str());
    held.schedulers.push_back(shared_from_this());
    return;
  }
  Post();
}

void RpcChannelScheduler::Post() {
  OZN_RPC_LOG(OZN_DEBUG).put("%s Schedule - posting run task", name_.c_str());
  boost::weak_ptr<RpcChannelScheduler> self = shared_from_this();
  // The id, not the name: the task outlives the scheduler only to say so,
  // and a copied name cost an allocation on every turn.
  const unsigned id = id_;
  auto run = [self, id] { Run_(self, id); };
  if (service_) {
    boost::asio::post(*service_, MakeKeptRun(std::move(run)));
  } else {
    dispatcher_.Post(std::move(run));
  }
}

void RpcChannelScheduler::Run_(const boost::weak_ptr<RpcChannelScheduler>& self, unsigned id) {
  // Holding the shared pointer keeps the scheduler alive for the whole run, even if its last
  // outside owner lets go meanwhile.
  boost::shared_ptr<RpcChannelScheduler> scheduler = self.lock();
  if (!scheduler) {
    OZN_RPC_LOG(OZN_TRACE).put("RpcChannelScheduler[%u] Skip running - already released", id);
    return;
  }
  scheduler->Run();
}

// Pops channels until the queue is empty or the round limit is reached, then measures what is
// left. Stopping at the limit lets other work on the dispatcher run between two runs.
void RpcChannelScheduler::Run() {
  OZN_RPC_LOG(OZN_DEBUG).put("%s Running", name_.c_str());
  const auto start = std::chrono::steady_clock::now();
  int rounds = kRoundsPerRun;
  unsigned long processed = 0, skipped = 0;
  for (;;) {
    boost::weak_ptr<Channel> weak;
    const int r = queue_.pop(weak);
    if (r == 0) break;
    if (boost::shared_ptr<Channel> channel = weak.lock()) {
      bool more = false;
      // An operation that throws would leave this run, and with it every
      // channel of the process, stuck; treat it as the process's end.
      try {
        more = Process(*channel);
      } catch (...) {
        AbortOnException("RpcChannelScheduler::Run", OZN_ERROR);
      }
      if (more) {
        OZN_RPC_LOG(OZN_DEBUG).put("%s Re-enqueueing %s %s", name_.c_str(), channel->Name().c_str(),
                                   ChannelPriorityToCStr(channel->Priority()));
        // No idle flag is needed here: this run is still going, and the pending count taken at its
        // end covers the channel.
        queue_.push(channel, static_cast<uint32_t>(channel->Priority()));
      }
      ++processed;
    } else {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Run - skipping already destroyed channel", name_.c_str());
      ++skipped;
    }
    // A pop result of 2 counts as one round, so with kRoundsPerRun at 10 the tenth such result
    // ends the run, after its channel has been handled.
    if (r == 2 && --rounds == 0) break;
  }
  const uint64_t pending = queue_.settle();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  metrics_.on_run(processed, skipped, elapsed);
  OZN_RPC_LOG(OZN_DEBUG).put("%s Done (processed %zu in %li ms, %zu skipped, %zu pending)", name_.c_str(),
                             static_cast<size_t>(processed),
                             static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
                             static_cast<size_t>(skipped), static_cast<size_t>(pending));
  if (pending > 0) Schedule();
}

bool RpcChannelScheduler::Process(Channel& channel) {
  const size_t batch = BatchSize(channel.Priority());
  OZN_RPC_LOG(OZN_DEBUG).put("%s Processing %s (batch size %zu)", name_.c_str(), channel.Name().c_str(), batch);
  return channel.Process(batch);
}

}  // namespace ozn::rpc
