#include "agents/config/router/bridge_app.h"

#include <mutex>

#include "agents/config/runtime/global_mutex.h"

namespace CfgAgent {

boost::intrusive_ptr<BridgeApp> BridgeApp::_bridgeInstance;

BridgeApp::BridgeApp(StateCache* stateCache) : configTable_(stateCache->GetConfigTable()) {}

void BridgeApp::Init(StateCache* stateCache) {
  std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
  _bridgeInstance.reset(new BridgeApp(stateCache));
}

boost::intrusive_ptr<BridgeApp> BridgeApp::GetInstance() {
  std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
  return _bridgeInstance;
}

void BridgeApp::Destroy() {
  boost::intrusive_ptr<BridgeApp> gone;
  std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
  gone.swap(_bridgeInstance);
}

void BridgeApp::Start() {
  for (uint32_t type : OBSERVED_TYPES) configTable_->RegisterDesiredStateObserver(type, this);
}

void BridgeApp::Stop() { configTable_->UnregisterDesiredStateObserver(this); }

}  // namespace CfgAgent
