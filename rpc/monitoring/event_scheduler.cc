#include "rpc/monitoring/event_scheduler.h"

#include <chrono>
#include <ctime>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/monitoring/event_source.h"
#include "rpc/monitoring/event_type.h"
#include "rpc/monitoring/library_log_level.h"

namespace ozn::monitoring {

namespace {

// A period of zero would make a repeating timer spin; such a type stays off
// the schedule.
bool RefuseZeroInterval(const Config& config, const char* scheduler) {
  if (config.sampling_interval != 0) return false;
  OZN_MON_LOG(OZN_WARNING)
      .put("eventTypeId: %u has sampling interval 0, not added to the %s schedule",
           static_cast<unsigned>(config.event_type_id), scheduler);
  return true;
}

}  // namespace

IntrEventScheduler::IntrEventScheduler(EventSource& source, ProviderHolder& provider)
    : source_(source), provider_(provider), alive_(boost::make_shared<int>(0)) {
  OZN_MON_LOG(OZN_INFO).put("Created IntrEventScheduler");
}

IntrEventScheduler::~IntrEventScheduler() {
  OZN_MON_LOG(OZN_INFO).put("Destroying IntrEventScheduler");
  // Timers also run before Start, so every one is cancelled.
  for (auto& [interval, context] : contexts_) {
    if (context->timer) context->timer->Cancel();
  }
}

void IntrEventScheduler::Start() {
  OZN_MON_LOG(OZN_INFO).put("IntrEventScheduler started");
  started_.store(true);
}

void IntrEventScheduler::UpdateEventSchedule(const ConfigPtr& config, int32_t previous_interval) {
  OZN_MON_LOG(OZN_DEBUG).put("Updating event update schedule for intr eventTypeId: %u",
                             static_cast<unsigned>(config->event_type_id));
  boost::weak_ptr<int> alive = alive_;
  provider_->dispatcher().Post([this, alive, config, previous_interval] {
    if (alive.lock()) UpdateEventScheduleImpl(config, previous_interval);
  });
}

void IntrEventScheduler::UpdateEventScheduleImpl(const ConfigPtr& config, int32_t previous) {
  const int32_t interval = static_cast<int32_t>(config->sampling_interval);
  bool add = true, remove = false;
  if (previous != 0) {
    remove = config->is_disabled || interval != previous;
    add = interval != previous;
  }
  OZN_MON_LOG(OZN_DEBUG).put("shouldAdd: %d, shouldRemove: %d", add ? 1 : 0, remove ? 1 : 0);
  if (remove) RemoveEventType(config->event_type_id, previous);
  if (add) AddEventType(config);
}

void IntrEventScheduler::AddEventType(const ConfigPtr& config) {
  OZN_MON_LOG(OZN_DEBUG).put("Adding eventTypeId: %u to intr event update schedule. Sampling interval: %u",
                             static_cast<unsigned>(config->event_type_id), config->sampling_interval);
  if (RefuseZeroInterval(*config, "intr")) return;
  const int32_t interval = static_cast<int32_t>(config->sampling_interval);
  auto found = contexts_.find(interval);
  if (found != contexts_.end()) {
    found->second->ids.insert(config->event_type_id);
    return;
  }
  auto context = boost::make_shared<IntrEventContext>();
  context->ids.insert(config->event_type_id);
  const uint32_t period_ms = config->sampling_interval * 1000u;
  boost::weak_ptr<IntrEventContext> weak = context;
  context->timer = provider_->timers().ScheduleRepeated(
      std::chrono::milliseconds(period_ms),
      [this, weak] {
        if (auto c = weak.lock()) UpdateEventTimerCb(c);
      },
      TimerOptions::Default);
  contexts_[interval] = context;
}

void IntrEventScheduler::RemoveEventType(uint16_t event_type_id, int32_t interval) {
  OZN_MON_LOG(OZN_DEBUG).put("Removing eventTypeId: %u from intr event update schedule. Sampling interval: %u",
                             static_cast<unsigned>(event_type_id), static_cast<unsigned>(interval));
  auto found = contexts_.find(interval);
  if (found == contexts_.end()) return;
  found->second->ids.erase(event_type_id);
  if (found->second->ids.empty()) {
    if (found->second->timer) found->second->timer->Cancel();
    contexts_.erase(found);
  }
}

void IntrEventScheduler::UpdateEventTimerCb(const boost::shared_ptr<IntrEventContext>& context) {
  if (!started_.load()) return;
  for (uint16_t id : context->ids) {
    OZN_MON_LOG(OZN_DEBUG).put("Intr scheduler updating samples for eventTypeId: %u", static_cast<unsigned>(id));
    if (auto type = source_.GetEventType(id)) type->UpdateEntitiesWithLastVal(true);
  }
}

PollEventScheduler::PollEventScheduler(EventSource& source, ProviderHolder& provider)
    : source_(source), provider_(provider), alive_(boost::make_shared<int>(0)) {
  OZN_MON_LOG(OZN_INFO).put("Created PollEventScheduler");
}

PollEventScheduler::~PollEventScheduler() {
  OZN_MON_LOG(OZN_INFO).put("Destroying PollEventScheduler");
  for (auto& [interval, holders] : contexts_) {
    for (auto& [key, entry] : holders) {
      if (entry.second->timer) entry.second->timer->Cancel();
    }
  }
}

bool PollEventScheduler::SetPollCallbackWrapperPtr(const boost::shared_ptr<PollCallbackWrapper>& holder,
                                                   const std::vector<ConfigPtr>& configs) {
  if (started_.load()) return false;
  for (const ConfigPtr& config : configs) {
    boost::shared_ptr<PollEventContext> context;
    try {
      auto& entry = contexts_[config->sampling_interval][holder.get()];
      if (!entry.second) entry = std::make_pair(holder, boost::make_shared<PollEventContext>());
      context = entry.second;
    } catch (const std::exception& e) {
      OZN_MON_LOG(OZN_WARNING).put("Fail to set poll callback, exception: %s", e.what());
      return false;
    }
    if (auto type = source_.GetEventType(config->event_type_id)) type->SetPollCallbackWrapperPtr(holder);
    OZN_MON_LOG(OZN_INFO).put("PollEventScheduler - Setting poll callback for eventTypeId = %u",
                              static_cast<unsigned>(config->event_type_id));
    context->ids.insert(config->event_type_id);
  }
  return true;
}

boost::shared_ptr<Timer> PollEventScheduler::NewTimer(uint32_t interval, PollCallbackWrapper* holder) {
  if (interval == 0) {
    OZN_MON_LOG(OZN_WARNING).put("Poll callback %p has sampling interval 0, not scheduled",
                                 static_cast<void*>(holder));
    return boost::shared_ptr<Timer>();
  }
  boost::weak_ptr<int> alive = alive_;
  return provider_->timers().ScheduleRepeated(
      std::chrono::nanoseconds(static_cast<int64_t>(interval) * 1000000000LL),
      [this, alive, interval, holder] {
        if (alive.lock()) PollEventTimerCb(interval, holder);
      },
      TimerOptions::Default);
}

void PollEventScheduler::Start() {
  OZN_MON_LOG(OZN_INFO).put("PoolEventScheduler Starts");
  for (auto& [interval, holders] : contexts_) {
    for (auto& [key, entry] : holders) entry.second->timer = NewTimer(interval, key);
  }
  started_.store(true);
}

void PollEventScheduler::UpdateEventSchedule(const ConfigPtr& old_config, const ConfigPtr& new_config) {
  boost::weak_ptr<int> alive = alive_;
  provider_->dispatcher().Post([this, alive, old_config, new_config] {
    if (alive.lock()) UpdateEventScheduleImpl(old_config, new_config);
  });
}

void PollEventScheduler::UpdateEventScheduleImpl(const ConfigPtr& old_config, const ConfigPtr& new_config) {
  auto type = source_.GetEventType(new_config->event_type_id);
  boost::shared_ptr<PollCallbackWrapper> holder = type ? type->GetPollCallbackWrapperPtr() : nullptr;
  if (!holder) return;
  if (old_config->is_disabled != new_config->is_disabled) UpdateDisable(new_config, holder);
  if (old_config->sampling_interval != new_config->sampling_interval) {
    UpdateSamplingInterval(old_config, new_config, holder);
  }
}

void PollEventScheduler::UpdateDisable(const ConfigPtr& config, const boost::shared_ptr<PollCallbackWrapper>& holder) {
  OZN_MON_LOG(OZN_DEBUG).put("[%s] eventTypeId: %u, disable: %d", "UpdateDisable",
                             static_cast<unsigned>(config->event_type_id), config->is_disabled ? 1 : 0);
  if (config->is_disabled) {
    RemoveEventType(config, holder);
  } else {
    InsertEventType(config, holder);
  }
}

void PollEventScheduler::UpdateSamplingInterval(const ConfigPtr& old_config, const ConfigPtr& new_config,
                                                const boost::shared_ptr<PollCallbackWrapper>& holder) {
  OZN_MON_LOG(OZN_DEBUG).put("[%s] eventTypeId: %u, Old samplingInterval: %u, New amplingInterval: %u",
                             "UpdateSamplingInterval", static_cast<unsigned>(new_config->event_type_id),
                             old_config->sampling_interval, new_config->sampling_interval);
  InsertEventType(new_config, holder);
  RemoveEventType(old_config, holder);
}

void PollEventScheduler::InsertEventType(const ConfigPtr& config,
                                         const boost::shared_ptr<PollCallbackWrapper>& holder) {
  OZN_MON_LOG(OZN_DEBUG).put("[%s] eventTypeId: %u, callback: %p", "InsertEventType",
                             static_cast<unsigned>(config->event_type_id), static_cast<void*>(holder.get()));
  if (RefuseZeroInterval(*config, "poll")) return;
  boost::shared_ptr<PollEventContext> context;
  try {
    auto& entry = contexts_[config->sampling_interval][holder.get()];
    if (!entry.second) entry = std::make_pair(holder, boost::make_shared<PollEventContext>());
    context = entry.second;
  } catch (const std::exception& e) {
    OZN_MON_LOG(OZN_WARNING).put("InsertEventType exception: %s", e.what());
    return;
  }
  if (!context->ids.insert(config->event_type_id).second) return;
  if (!context->timer) context->timer = NewTimer(config->sampling_interval, holder.get());
}

void PollEventScheduler::RemoveEventType(const ConfigPtr& config,
                                         const boost::shared_ptr<PollCallbackWrapper>& holder) {
  OZN_MON_LOG(OZN_DEBUG).put("[%s] eventTypeId: %u, callback: %p", "RemoveEventType",
                             static_cast<unsigned>(config->event_type_id), static_cast<void*>(holder.get()));
  auto interval = contexts_.find(config->sampling_interval);
  if (interval == contexts_.end()) return;
  auto entry = interval->second.find(holder.get());
  if (entry == interval->second.end() || entry->second.second->ids.erase(config->event_type_id) == 0) return;
  if (entry->second.second->ids.empty()) {
    if (entry->second.second->timer) entry->second.second->timer->Cancel();
    interval->second.erase(entry);
  }
  if (interval->second.empty()) contexts_.erase(interval);
}

void PollEventScheduler::PollEventTimerCb(uint32_t interval, PollCallbackWrapper* holder) {
  OZN_MON_LOG(OZN_DEBUG).put("[%s] samplingInterval: %u, pollCallback: %p", "PollEventTimerCb", interval,
                             static_cast<void*>(holder));
  boost::weak_ptr<int> alive = alive_;
  provider_->dispatcher().Post([this, alive, interval, holder] {
    if (alive.lock()) InvokeCallback(interval, holder);
  });
}

void PollEventScheduler::InvokeCallback(uint32_t interval, PollCallbackWrapper* holder) {
  OZN_MON_LOG(OZN_DEBUG).put("[%s] samplingInterval: %u, pollCallback: %p", "InvokeCallback", interval,
                             static_cast<void*>(holder));
  if (!started_.load()) return;
  auto by_interval = contexts_.find(interval);
  if (by_interval == contexts_.end()) return;
  auto entry = by_interval->second.find(holder);
  if (entry == by_interval->second.end()) return;
  std::vector<uint16_t> ids;
  try {
    ids.assign(entry->second.second->ids.begin(), entry->second.second->ids.end());
  } catch (const std::exception&) {
    OZN_MON_LOG(OZN_DEBUG).put("Allocation of eventTypeIds failed.");
    return;
  }
  // Kept alive for the call: the callback may lead to schedule changes.
  boost::shared_ptr<PollCallbackWrapper> keep = entry->second.first;
  const std::time_t now = std::time(nullptr);
  char when[32] = "";
  ctime_r(&now, when);
  OZN_MON_LOG(OZN_DEBUG).put("Callback %p with sampling interval %u is invoked at %s", static_cast<void*>(holder),
                             interval, when);
  PollCallback callback = keep->Get();
  if (!callback) {
    OZN_MON_LOG(OZN_WARNING).put("Callback %p contains a null pointer", static_cast<void*>(holder));
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  callback(ids.data(), static_cast<int32_t>(ids.size()));
  const double seconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() / 1e9;
  OZN_MON_LOG(OZN_DEBUG).put("Callback %p with sampling interval %u take %f seconds to return",
                             static_cast<void*>(holder), interval, seconds);
}

}  // namespace ozn::monitoring
