// The single consumer of the store-update queue: batches are taken one at a
// time, in the order they were put, and each registered component gets its
// rows with the batch's full-sync flag, in ascending component type, so the
// state-cache tables (1 to 3) hold the whole transaction before any
// application (4 to 9) hears of it. Entries of types nobody registered are
// dropped silently.
//
// The component table is guarded by a mutex of its own: components register
// and unregister while the dispatch loop runs. Components are called without
// it held.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "agents/config/runtime/msg_queue.h"
#include "agents/config/statecache/component.h"
#include "common/core/ref_counted.h"

namespace CfgAgent {

class MsgDispatcher : public ozn::RefCounted<MsgDispatcher, ozn::IRefCountable> {
 public:
  using Queue = MsgQueue<Batch>;

  explicit MsgDispatcher(std::shared_ptr<Queue> queue);

  bool RegisterComponent(ComponentType type, const ComponentPtr& component);
  bool UnregisterComponent(const ComponentPtr& component);
  // Posts Run on the process-wide work group.
  void Start();
  // The dispatch loop; returns once the queue is closed.
  void Run();
  // Closes the queue: Run returns after the batch it is dispatching.
  void Stop();
  // Hands one batch to the components (what Run does with each).
  void Dispatch(const Batch& batch);

 private:
  ComponentPtr Lookup(ComponentType type);

  std::mutex mutex_;
  std::unordered_map<uint32_t, ComponentPtr> components_;
  std::shared_ptr<Queue> queue_;
};

}  // namespace CfgAgent
