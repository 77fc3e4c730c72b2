// The bridge application: the router app creates it, starts it last in its
// own start and stops it last in its own stop. One instance per process.
// What it does on the router device comes with the application itself;
// for now it holds its place: the instance, and its registration with the
// config table.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>

#include "agents/config/statecache/state_cache.h"
#include "common/core/ref_counted.h"

namespace CfgAgent {

class BridgeApp : public ozn::RefCounted<BridgeApp, ozn::IRefCountable>, public SCConfigTableObserver {
 public:
  // Object types it observes in the config table.
  static constexpr uint32_t OBSERVED_TYPES[] = {1, 2, 5, 6, 108};

  // Makes a new instance the process-wide one (an earlier one released).
  static void Init(StateCache* stateCache);
  static boost::intrusive_ptr<BridgeApp> GetInstance();
  // Releases the process-wide instance.
  static void Destroy();

  void Start();
  void Stop();

  void ProcessConfigDesiredStateUpdate(const UpdateList&, bool) override {}
  void ProcessConfigRuntimeStateUpdate(const UpdateList&, bool) override {}

 private:
  explicit BridgeApp(StateCache* stateCache);

  boost::intrusive_ptr<StateCacheConfigTable> configTable_;
  static boost::intrusive_ptr<BridgeApp> _bridgeInstance;
};

}  // namespace CfgAgent
