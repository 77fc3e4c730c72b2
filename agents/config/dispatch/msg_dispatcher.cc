#include "agents/config/dispatch/msg_dispatcher.h"

#include "agents/config/runtime/logger.h"
#include "agents/config/runtime/work_group.h"

namespace CfgAgent {

MsgDispatcher::MsgDispatcher(std::shared_ptr<Queue> queue) : components_(16), queue_(std::move(queue)) {
  components_.max_load_factor(1.0f);
}

bool MsgDispatcher::RegisterComponent(ComponentType type, const ComponentPtr& component) {
  bool added;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    added = components_.emplace(type, component).second;
  }
  if (!added) {
    CFGAGENT_LOG(LEVEL_ERROR, "MsgDispatcher: register existing component %1", CompTypeToString(type));
    return false;
  }
  CFGAGENT_LOG(LEVEL_INFO, "MsgDispatcher: registered component %1", CompTypeToString(type));
  return true;
}

bool MsgDispatcher::UnregisterComponent(const ComponentPtr& component) {
  ComponentPtr released;
  uint32_t type = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = components_.begin(); it != components_.end(); ++it) {
      if (it->second == component) {
        type = it->first;
        released = std::move(it->second);
        components_.erase(it);
        break;
      }
    }
  }
  if (!released) {
    CFGAGENT_LOG(LEVEL_ERROR, "MsgDispatcher: unregister nonexistent component");
    return false;
  }
  CFGAGENT_LOG(LEVEL_INFO, "MsgDispatcher: unregistered component: %1", CompTypeToString(type));
  return true;
}

ComponentPtr MsgDispatcher::Lookup(ComponentType type) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = components_.find(type);
  return it == components_.end() ? ComponentPtr() : it->second;
}

void MsgDispatcher::Start() { PostWorkItem(this, &MsgDispatcher::Run); }

void MsgDispatcher::Stop() { queue_->Close(); }

void MsgDispatcher::Dispatch(const Batch& batch) {
  for (const auto& [type, rows] : batch.first) {
    ComponentPtr component = Lookup(type);
    if (!component) continue;
    CFGAGENT_LOG(LEVEL_INFO, "MsgDispatcher: dispatching object to component %1 (%2)", CompTypeToString(type),
                 batch.second ? "FullSync" : "delta update");
    component->UpdateDesiredState(rows, batch.second);
  }
}

void MsgDispatcher::Run() {
  CFGAGENT_LOG(LEVEL_INFO, "MsgDispatcher: start");
  while (Batch* batch = queue_->Get()) {
    std::unique_ptr<Batch> owned(batch);
    Dispatch(*owned);
  }
  CFGAGENT_LOG(LEVEL_INFO, "MsgDispatcher: stop");
}

}  // namespace CfgAgent
