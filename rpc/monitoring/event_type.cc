/*
 * Turns the boolean samples of one event type into raise and clear reports for each entity.
 * Poll-based samples go straight into an entity's window; interrupt-based ones only update its
 * latest status, which a timer tick later feeds in as a sample. After each windowed sample the
 * number of true values is compared with a limit, and only a change of state is reported. One
 * mutex guards the instances, their contexts and configuration changes, and the internal helpers
 * expect it to be held.
 */
#include "rpc/monitoring/event_type.h"

#include <boost/make_shared.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "rpc/monitoring/event_logger.h"
#include "rpc/monitoring/event_scheduler.h"
#include "rpc/monitoring/library_log_level.h"
#include "rpc/monitoring/reporting_mgr.h"

namespace ozn::monitoring {

namespace {

// Also the key of contexts_, so every lookup there has to go through this form.
std::string Text(const boost::uuids::uuid& entity) { return boost::uuids::to_string(entity); }

}  // namespace

// No configuration is set yet, and samples are ignored until UpdateEventConfig supplies one.
EventType::EventType(uint16_t event_type_id, const ConfigCallback& callback, ReportingMgr& reporting,
                     EventLogger& logger)
    : event_type_id_(event_type_id), callback_(callback), reporting_(reporting), logger_(logger) {
  OZN_MON_LOG(OZN_DEBUG).put("EventType created: %u", static_cast<unsigned>(event_type_id_));
}

EventType::~EventType() { OZN_MON_LOG(OZN_DEBUG).put("EventType destroyed: %u", static_cast<unsigned>(event_type_id_)); }

// Pairs with the atomic store in UpdateEventConfig, so readers need no lock. The returned pointer
// keeps its configuration alive after a replacement.
ConfigPtr EventType::GetCurrentConfig() const { return boost::atomic_load(&config_); }

boost::shared_ptr<PollCallbackWrapper> EventType::GetPollCallbackWrapperPtr() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return poll_holder_;
}

void EventType::SetPollCallbackWrapperPtr(const boost::shared_ptr<PollCallbackWrapper>& holder) {
  std::lock_guard<std::mutex> lock(mutex_);
  poll_holder_ = holder;
}

// Called with mutex_ held; locking here would deadlock. It searches without inserting, so asking
// for an unknown entity adds nothing.
std::string EventType::ContextOf(const boost::uuids::uuid& entity) const {
  auto found = contexts_.find(Text(entity));
  return found == contexts_.end() ? std::string() : found->second;
}

int32_t EventType::SetEventInstanceSample(const boost::uuids::uuid& entity, bool sample, const std::string& context) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string text = Text(entity);
  OZN_MON_LOG(OZN_DEBUG).put("[%s] EventType - Setting sample value: %d for entityId: %s with dynamic context: %s",
                             "SetEventInstanceSample", sample ? 1 : 0, text.c_str(), context.c_str());
  if (!context.empty()) {
    OZN_MON_LOG(OZN_DEBUG).put("EventType - Setting dynamic context: %s into instance context table for entityId: %s.",
                               context.c_str(), text.c_str());
    // Stored even when no report follows now, because an interrupt-based type reports at a later
    // tick and takes the context from here. A later sample with an empty context keeps the earlier
    // text.
    contexts_[text] = context;
  }
  ConfigPtr config = config_;
  // Logs the raw sample before it is applied, so even samples that cause no transition show up. If
  // this fails the call returns 2 and the sample is not recorded.
  if (config && config->interrupt_delta_log_level) {
    OZN_MON_LOG(OZN_DEBUG).put("Interrupt Delta Log Level %s is set for entityId: %s ",
                               config->interrupt_delta_log_level->c_str(), text.c_str());
    try {
      auto event = boost::make_shared<ReportedEvent>(entity, config, sample, std::string());
      const std::string message = "Context report: " + (context.empty() ? std::string("\"\"") : context);
      logger_.OutputEventReport(config->severity, message, event);
    } catch (const std::exception& e) {
      OZN_MON_LOG(OZN_WARNING).put("[%s] Exception: %s", "SetEventInstanceSample", e.what());
      return 2;
    }
  }
  return SetEventInstanceSampleImpl(entity, sample, false);
}

// Needs mutex_ held. With no configuration or a disabled one the sample is dropped and the result
// is still 0. An entity's window is created by its first accepted sample.
int32_t EventType::SetEventInstanceSampleImpl(const boost::uuids::uuid& entity, bool sample, bool from_timer) {
  const std::string text = Text(entity);
  OZN_MON_LOG(OZN_DEBUG).put("[%s] entityId: %s, sampleValue: %d", "SetEventInstanceSampleImpl", text.c_str(),
                             sample ? 1 : 0);
  const ConfigPtr& config = config_;
  if (!config || config->is_disabled) return 0;
  auto found = instances_.find(entity);
  if (found == instances_.end()) {
    try {
      found = instances_.emplace(entity, boost::make_shared<EventInstance>(config->sample_size)).first;
    } catch (const std::exception&) {
      OZN_MON_LOG(OZN_INFO).put("[%s] Memory allocation failed for entityId: %s", "SetEventInstanceSampleImpl",
                                text.c_str());
      return 2;
    }
  }
  EventInstance& instance = *found->second;
  // Between two ticks an interrupt-based entity may change true, false, true; only the last status
  // is kept, and the tick adds one true sample to the window.
  if (config->is_poll_based || from_timer) {
    instance.SetEventInstSample(sample);
    const std::string context = ContextOf(entity);
    OZN_MON_LOG(OZN_DEBUG).put("[%s] EventType - Setting instance sample for entityId: %s with dynamic context: %s",
                               "SetEventInstanceSampleImpl", text.c_str(), context.c_str());
    ReportInstTransition(entity, instance, context);
  } else {
    instance.SetInstanceStatus(sample);
  }
  return 0;
}

// Raises and clears at the same limit, the sensitivity percentage of the window, rounded down.
// With sensitivity 80 and 5 samples it is 400 / 100 = 4: the fourth true value raises, and falling
// back to 3 clears.
void EventType::ReportInstTransition(const boost::uuids::uuid& entity, EventInstance& instance,
                                     const std::string& context) {
  const ConfigPtr& config = config_;
  const unsigned k = instance.GetNumTrueBits();
  const bool last = instance.GetLastReported();
  const unsigned t = (static_cast<unsigned>(config->sensitivity) * config->sample_size) / 100;
  // The state already reported still holds, so repeated samples stay silent.
  if (last == (k >= t)) return;
  const std::string text = Text(entity);
  OZN_MON_LOG(OZN_DEBUG).put("Entity: %s, Transition from %s", text.c_str(),
                             last ? "true to false" : "false to true");
  instance.SetLastReported(!last);
  OZN_MON_LOG(OZN_DEBUG).put("[%s] Reporting status transition: entityId: %s, lastReported: %d, featureContext: %s",
                             "ReportInstTransition", text.c_str(), last ? 1 : 0, context.c_str());
  reporting_.ReportEvent(entity, config, !last, context);
}

// The tick of interrupt-based types. Each entity is already in the map, so the call inside the
// loop inserts nothing and the iteration stays valid.
void EventType::UpdateEntitiesWithLastVal(bool from_timer) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [entity, instance] : instances_) {
    SetEventInstanceSampleImpl(entity, instance->GetInstanceStatus(), from_timer);
  }
}

void EventType::UpdateDeletedEntities(std::deque<boost::uuids::uuid> entities) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!entities.empty()) {
    // Works from the end of the list. An entity listed twice is deleted once and then logged as
    // missing.
    const boost::uuids::uuid entity = entities.back();
    entities.pop_back();
    const std::string text = Text(entity);
    auto found = instances_.find(entity);
    if (found == instances_.end()) {
      OZN_MON_LOG(OZN_DEBUG).put("Unable to delete entityId: %s, which doesn't exist", text.c_str());
      continue;
    }
    OZN_MON_LOG(OZN_DEBUG).put("Deleting entityId: %s", text.c_str());
    // A raised entity gets a closing false report, or its alarm would outlast it. This must come
    // before the erasures, which discard both the state and the context it sends.
    if (found->second->GetLastReported()) reporting_.ReportEvent(entity, config_, false, ContextOf(entity));
    instances_.erase(found);
    auto context = contexts_.find(text);
    if (context != contexts_.end()) {
      OZN_MON_LOG(OZN_DEBUG).put(
          "EventType - Removing dynamic context: %s out of instance context table for entityId: %s.",
          context->second.c_str(), text.c_str());
      contexts_.erase(context);
    }
  }
}

// A change of sensitivity alone keeps the windows, and the next sample is judged by the new limit.
// Contexts survive in either case.
void EventType::UpdateEventConfig(const ConfigPtr& config, bool notify) {
  std::lock_guard<std::mutex> lock(mutex_);
  OZN_MON_LOG(OZN_INFO).put("Configuration changes for eventTypeId: %u", static_cast<unsigned>(event_type_id_));
  // A new window size makes every window meaningless: raised states are
  // forgotten without reports.
  if (config_ && config_->sample_size != config->sample_size) instances_.clear();
  if (notify) {
    EventTypeCfgSampleChg record{config->event_type_id, config->is_disabled, config->threshold};
    // Runs with mutex_ held and before the new configuration is stored, so the callback must not
    // send samples to this event type.
    if (callback_) callback_(&record, 1);
  }
  boost::atomic_store(&config_, config);
}

// Returns false for an entity without a window and leaves both outputs as they were.
bool EventType::GetEventInstanceStatus(const boost::uuids::uuid& entity, bool& last_reported,
                                       std::string& context) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = instances_.find(entity);
  if (found == instances_.end()) return false;
  last_reported = found->second->GetLastReported();
  context = ContextOf(entity);
  return true;
}

// Sends the last reported state of each entity, cleared ones included, without changing it.
void EventType::ReportAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [entity, instance] : instances_) {
    reporting_.ReportEvent(entity, config_, instance->GetLastReported(), ContextOf(entity));
  }
}

}  // namespace ozn::monitoring
