#include "agents/config/runtime/work_group.h"

#include <atomic>

namespace CfgAgent {

WorkGroup* WorkGroup::_pInstance = nullptr;

namespace {
std::atomic<WorkGroup*> g_instance{nullptr};
}

WorkGroup::WorkGroup(ozn::metrics::MetricRegistry& registry, int maxQueue)
    : ozn::WorkGroup("cfgAgent", registry, maxQueue) {}

boost::shared_ptr<WorkGroup> WorkGroup::CreateInstance(ozn::metrics::MetricRegistry& registry) {
  boost::shared_ptr<WorkGroup> group(new WorkGroup(registry, -1));
  _pInstance = group.get();
  g_instance.store(group.get());
  return group;
}

WorkGroup* WorkGroup::GetInstance() { return g_instance.load(); }

void WorkGroup::ReleaseInstance() {
  g_instance.store(nullptr);
  _pInstance = nullptr;
}

}  // namespace CfgAgent
