// The agent's process-wide work group: every long-lived activity (io
// workers, kernel-link loops, the dispatcher, the store writer) and every item
// that must leave the caller's thread runs here. It is the runtime's group
// under the agent's singleton, with the agent's posting calls.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "common/framework/work_group.h"

namespace CfgAgent {

using WorkItem = ozn::WorkItem;
template <class T>
using WorkItemImpl = ozn::WorkItemImpl<T>;

class WorkGroup : public ozn::WorkGroup {
 public:
  WorkGroup(ozn::metrics::MetricRegistry& registry, int maxQueue);

  // The process-wide group (no queue limit); the returned owner is the only
  // one, GetInstance hands out the plain pointer.
  static boost::shared_ptr<WorkGroup> CreateInstance(ozn::metrics::MetricRegistry& registry);
  static WorkGroup* GetInstance();
  static void ReleaseInstance();

  bool Enqueue(const boost::shared_ptr<WorkItem>& item) { return ScheduleWorkItem(item); }

 private:
  static WorkGroup* _pInstance;
};

// Runs `method` of `object` as one item on the process-wide group; the item
// holds a counted reference, so the object lives while it runs. False when
// there is no group or it refused the item.
template <class T>
bool PostWorkItem(T* object, void (T::*method)()) {
  WorkGroup* group = WorkGroup::GetInstance();
  if (group == nullptr) return false;
  boost::shared_ptr<WorkItem> item(new WorkItemImpl<T>(boost::intrusive_ptr<T>(object), method));
  return group->Enqueue(item);
}

}  // namespace CfgAgent
