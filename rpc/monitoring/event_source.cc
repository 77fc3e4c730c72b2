/*
 * Runs the monitoring of one feature, from loading its configuration to tearing it down.
 * Construction builds the collaborators around one provider, starts its thread and fills a table
 * of event types from the configuration manager. Callbacks are to be set before Start, which hands
 * the current configurations to the daemon and then starts the schedulers. From then on samples
 * and deletions are looked up by type id and passed to the event type, while changed
 * configurations replace the old ones and adjust the timers. A C++ holder and a set of C functions
 * wrap the same object, answering 1 when there is no source.
 */
#include "rpc/monitoring/event_source.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <boost/make_shared.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/core/uuid.h"
#include "rpc/monitoring/client_library_service.h"
#include "rpc/monitoring/library_log_level.h"

namespace ozn::monitoring {

// One instance for the process, made on first use. Each source copies it during construction, so a
// change made through this reference reaches only sources created afterwards.
MonitoringSettings& DefaultMonitoringSettings() {
  static MonitoringSettings settings;
  return settings;
}

AsioOznProvider::Options GetProviderOptions() {
  AsioOznProvider::Options options;
  // The library runs inside a daemon, which keeps the handling of its own signals.
  options.stop_on_signals = false;
  options.io_service = nullptr;
  return options;
}

// Joins two 64-bit random draws into one 128-bit id. If either draw fails the result is empty,
// never an id that is random only in part.
std::string GenerateSourceId() {
  uint64_t halves[2] = {0, 0};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&halves[0]), 8) != 1 ||
      RAND_bytes(reinterpret_cast<unsigned char*>(&halves[1]), 8) != 1) {
    return std::string();
  }
  UUID uuid;
  if (!uuid.from_integers(halves)) return std::string();
  return uuid.string();
}

namespace {

// The percentage of a window that must be true. At 100 the limit equals the whole window, so a
// larger value would ask for more true samples than the window holds.
constexpr unsigned kMaxSensitivity = 100;
constexpr unsigned kMaxSamples = 16;
constexpr unsigned kMinSamples = 1;

}  // namespace

// Members are initialised in the header's declaration order, not in the order of this list. The
// provider must stay declared before the reporting manager, the schedulers and the configuration
// manager that are handed it, and settings_ before the configuration manager that reads its paths.
EventSource::EventSource(uint16_t feature_id, const std::string& source_id, const MonitoringSettings& settings)
    : feature_id_(feature_id),
      source_id_(source_id.empty() ? GenerateSourceId() : source_id),
      settings_(settings),
      provider_(std::make_unique<AsioOznProvider>(GetProviderOptions())),
      logger_(std::make_unique<EventLogger>()),
      reporting_(std::make_unique<ReportingMgr>(provider_)),
      intr_scheduler_(std::make_unique<IntrEventScheduler>(*this, provider_)),
      poll_scheduler_(std::make_unique<PollEventScheduler>(*this, provider_)),
      config_mgr_(std::make_unique<ConfigMgr>(feature_id_, source_id_, *this, provider_, settings_.check_period_ms,
                                              settings_.definitions_path, settings_.customisations_path)) {
  // When a constructor throws, the destructor does not run, so the thread that Init may have
  // started has to be stopped here.
  try {
    Init();
  } catch (...) {
    // The provider thread may already run the schedulers' timers; it ends
    // before the members it uses.
    provider_->StopAndWait(true);
    throw;
  }
}

void EventSource::Init() {
  OZN_MON_LOG(OZN_INFO).put("EventSource created for featureId: %u", static_cast<unsigned>(feature_id_));
  // One thread, so that schedule changes, ticks and poll calls cannot overlap.
  provider_->RunAsync(1);
  if (!config_mgr_->Init()) throw std::runtime_error("ConfigMgr Init failed");
  // The constructor cannot return a code, so both invalid configuration (5) and an exception
  // during the build (2) end as the same exception.
  if (CreateEventTypeTable() != 0) throw std::runtime_error("Failed to create event type table");
}

// Stops the configuration manager first, then waits for the provider thread, and only then frees
// the members which that thread may use. If stopping throws, the process is aborted: going on
// would free objects under a thread that may still be running.
EventSource::~EventSource() {
  try {
    config_mgr_->Stop();
    provider_->StopAndWait(true);
  } catch (const std::exception& e) {
    OZN_MON_LOG(OZN_WARNING).put("[%s] Exception: %s", "~EventSource", e.what());
    std::abort();
  }
  OZN_MON_LOG(OZN_INFO).put("EventSource destroyed for sourceId: %s, featureId: %u", source_id_.c_str(),
                            static_cast<unsigned>(feature_id_));
  // Users go before what they use: event types were built on the reporting manager and logger, and
  // the provider goes last. This is also the reverse of the declaration order, which a failed
  // construction relies on, so a new member needs the right place in both.
  config_mgr_.reset();
  poll_scheduler_.reset();
  intr_scheduler_.reset();
  types_.clear();
  reporting_.reset();
  logger_.reset();
  provider_.reset();
}

// Builds the table all or nothing: one invalid configuration clears what was already added. The
// three checks do not stop at the first failure, so one log shows everything wrong with that type.
int32_t EventSource::CreateEventTypeTable() {
  // Declared outside the try block so that the handler can name the type being processed.
  unsigned id = 0;
  try {
    for (const ConfigPtr& config : config_mgr_->GetAllConfigs()) {
      id = config->event_type_id;
      bool invalid = false;
      if (config->sensitivity > kMaxSensitivity) {
        OZN_MON_LOG(OZN_INFO).put("eventTypeId %u : sensitivity is greater than %u", id, kMaxSensitivity);
        invalid = true;
      }
      if (config->sample_size > kMaxSamples) {
        OZN_MON_LOG(OZN_INFO).put("eventTypeId %u : numSamples is greater than %u", id, kMaxSamples);
        invalid = true;
      }
      if (config->sample_size == 0) {
        OZN_MON_LOG(OZN_INFO).put("eventTypeId %u : numSamples is less than %u", id, kMinSamples);
        invalid = true;
      }
      if (invalid) {
        types_.clear();
        return 5;
      }
      // The first configuration of an id wins. The limits are checked before this point, so an
      // invalid duplicate still fails the whole table.
      if (types_.count(config->event_type_id)) {
        OZN_MON_LOG(OZN_INFO).put("eventTypeId: %u exists", id);
        continue;
      }
      auto type = boost::make_shared<EventType>(config->event_type_id, config_callback_, *reporting_, *logger_);
      // A new type has no configuration yet, so this is null and the schedulers treat the type as
      // not scheduled before. The daemon is not notified here, because Start sends it the complete
      // list.
      ConfigPtr old = type->GetCurrentConfig();
      type->UpdateEventConfig(config, false);
      types_[config->event_type_id] = type;
      UpdateSchedulers(old, config);
    }
  } catch (const std::exception&) {
    OZN_MON_LOG(OZN_INFO).put("[%s] Memory allocation failed for eventTypeId: %u", "CreateEventTypeTable", id);
    types_.clear();
    return 2;
  }
  return 0;
}

// Tells whether a change affects a timer at all. Going from interval 10 to 20 counts while the
// type is enabled but not while it stays disabled; the later enabling is itself a change and
// brings the new interval with it.
bool EventSource::ShouldUpdateSchedTimers(const ConfigPtr& old_config, const ConfigPtr& new_config) {
  if (!old_config) return !new_config->is_disabled;
  if (old_config->is_disabled != new_config->is_disabled) return true;
  if (!new_config->is_disabled) return old_config->sampling_interval != new_config->sampling_interval;
  return false;
}

void EventSource::UpdateSchedulers(const ConfigPtr& old_config, const ConfigPtr& new_config) {
  if (!ShouldUpdateSchedTimers(old_config, new_config)) return;
  if (new_config->is_poll_based) {
    // Without an old configuration there is nothing to move: a poll-based type gets its schedule
    // through SetPollCallback, since a timer needs a callback to call.
    if (old_config) poll_scheduler_->UpdateEventSchedule(old_config, new_config);
    return;
  }
  // Zero means that no timer has to be left. An enabled type going from 10 to 20 passes 10; a type
  // that was disabled at 10 passes 0.
  const int32_t previous =
      old_config && !old_config->is_disabled ? static_cast<int32_t>(old_config->sampling_interval) : 0;
  intr_scheduler_->UpdateEventSchedule(new_config, previous);
}

// Ids outside the table are ignored, as the set of types is fixed at construction.
void EventSource::UpdateConfig(const ConfigPtr& config) {
  auto type = GetEventType(config->event_type_id);
  if (!type) return;
  // Has to be read before the update replaces it; otherwise old and new would compare equal and
  // the timers would keep the former interval.
  ConfigPtr old = type->GetCurrentConfig();
  type->UpdateEventConfig(config, true);
  UpdateSchedulers(old, config);
}

// Holds mutex_ throughout, so it cannot interleave with the setters. A second call after success
// returns 0 and does nothing.
int32_t EventSource::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  OZN_MON_LOG(OZN_INFO).put("EventSource Start for sourceId: %s, featureId: %u", source_id_.c_str(),
                            static_cast<unsigned>(feature_id_));
  if (started_.load()) {
    OZN_MON_LOG(OZN_INFO).put("EventSource already started. Nothing to do.");
    return 0;
  }
  if (!config_callback_) {
    OZN_MON_LOG(OZN_WARNING).put("No config callback set for feature_id: %u", static_cast<unsigned>(feature_id_));
    return 5;
  }
  try {
    // A failure returns 1 with started_ still false, so Start may be called again.
    reporting_->Start(source_id_, *logger_, boost::make_shared<ClientLibraryService>(*this), settings_);
  } catch (const std::exception& e) {
    OZN_MON_LOG(OZN_WARNING).put("Error starting reportingMgr. %s", e.what());
    return 1;
  }
  std::vector<EventTypeCfgSampleChg> records;
  try {
    // Reserving the full size here confines the allocation failure to this spot; the loop below
    // then never has to grow the vector.
    records.reserve(types_.size());
  } catch (const std::exception&) {
    OZN_MON_LOG(OZN_WARNING).put("Failed to allocate cbConfigs for featureId: %u", static_cast<unsigned>(feature_id_));
    return 2;
  }
  for (const auto& [id, type] : types_) {
    ConfigPtr config = type->GetCurrentConfig();
    records.push_back(EventTypeCfgSampleChg{config->event_type_id, config->is_disabled, config->threshold});
  }
  // The array is local, so the daemon must copy what it wants to keep. The callback runs under
  // mutex_ and must not call Start or a setter of this source; a sample sent from inside it gets
  // 4. Its return value is not used.
  config_callback_(records.data(), static_cast<int32_t>(records.size()));
  intr_scheduler_->Start();
  poll_scheduler_->Start();
  config_mgr_->Start();
  // Set last, so that no sample is accepted before reporting and the schedulers have been started.
  started_.store(true);
  return 0;
}

// The started check is made under the same lock as Start, so the callback cannot change while
// Start is using it. An empty callback is accepted here and refused by Start with 5.
int32_t EventSource::SetConfigCallback(ConfigCallback callback) {
  OZN_MON_LOG(OZN_INFO).put("Setting config callback for featureId: %u", static_cast<unsigned>(feature_id_));
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_.load()) {
    OZN_MON_LOG(OZN_WARNING).put("EventSource already started. Cannot set config callback.");
    return 4;
  }
  config_callback_ = std::move(callback);
  return 0;
}

// Checks every id before registering any, so an unknown id (3) or one that is not poll-based (1)
// leaves the earlier ids of the call unregistered too.
int32_t EventSource::SetPollCallback(PollCallback callback, const uint16_t* ids, uint16_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint16_t i = 0; i < count; ++i) {
    OZN_MON_LOG(OZN_INFO).put("Set poll callback: for eventTypeId %u", static_cast<unsigned>(ids[i]));
  }
  if (started_.load()) {
    OZN_MON_LOG(OZN_WARNING).put("EventSource already started. Unable to  set poll callbacks.");
    return 4;
  }
  std::vector<ConfigPtr> configs;
  for (uint16_t i = 0; i < count; ++i) {
    auto type = GetEventType(ids[i]);
    if (!type) {
      OZN_MON_LOG(OZN_INFO).put("eventTypeId: %u does not exist", static_cast<unsigned>(ids[i]));
      return 3;
    }
    ConfigPtr config = type->GetCurrentConfig();
    if (!config->is_poll_based) {
      OZN_MON_LOG(OZN_INFO).put("eventTypeId: %u is not poll-based", static_cast<unsigned>(ids[i]));
      return 1;
    }
    configs.push_back(config);
  }
  boost::shared_ptr<PollCallbackWrapper> holder;
  try {
    // One holder serves all ids of the call, and the scheduler groups timers by interval and
    // holder. Two types at interval 10 and one at 30 therefore need two timers, and the first two
    // are measured together. A second call makes its own holder, even for the same function.
    holder = boost::make_shared<PollCallbackWrapper>(std::move(callback));
  } catch (const std::exception&) {
    return 2;
  }
  return poll_scheduler_->SetPollCallbackWrapperPtr(holder, configs) ? 0 : 1;
}

int32_t EventSource::SetEventInstanceSample(uint16_t event_type_id, const boost::uuids::uuid& entity, bool sample,
                                            const std::string& context) {
  // Read without mutex_, so that samples do not wait behind Start or a setter.
  if (!started_.load()) {
    OZN_MON_LOG(OZN_DEBUG).put("EventSource not started. Dropping sample.");
    return 4;
  }
  OZN_MON_LOG(OZN_DEBUG).put(
      "EventSource sets event instance sample for eventTypeId: %u, entityId: %s, sampleValue: %d, featureContext: %s",
      static_cast<unsigned>(event_type_id), boost::uuids::to_string(entity).c_str(), sample ? 1 : 0, context.c_str());
  auto type = GetEventType(event_type_id);
  if (!type) {
    OZN_MON_LOG(OZN_INFO).put("[%s] eventTypeId: %u, does not exist", "SetEventInstanceSample",
                              static_cast<unsigned>(event_type_id));
    return 3;
  }
  return type->SetEventInstanceSample(entity, sample, context);
}

void EventSource::UpdateDeletedEntities(uint16_t event_type_id, const boost::uuids::uuid* entities, int32_t count) {
  OZN_MON_LOG(OZN_INFO).put("Update delete entities for eventTypeId: %u", static_cast<unsigned>(event_type_id));
  if (!started_.load()) {
    OZN_MON_LOG(OZN_DEBUG).put("EventSource not started. Nothing to delete.");
    return;
  }
  auto type = GetEventType(event_type_id);
  if (!type) {
    OZN_MON_LOG(OZN_INFO).put("[%s] eventTypeId: %u, does not exist", "UpdateDeletedEntities",
                              static_cast<unsigned>(event_type_id));
    return;
  }
  // The event type takes its own queue and empties it, so the caller's array is needed only during
  // this call.
  std::deque<boost::uuids::uuid> queue;
  for (int32_t i = 0; i < count; ++i) {
    OZN_MON_LOG(OZN_DEBUG).put("Populating entityId: %s for deletion", boost::uuids::to_string(entities[i]).c_str());
    queue.push_back(entities[i]);
  }
  type->UpdateDeletedEntities(std::move(queue));
}

// Each event type locks itself in turn, so the result is consistent within a type but is not a
// single snapshot across types.
void EventSource::ReportAll() {
  for (const auto& [id, type] : types_) type->ReportAll();
}

// Takes no lock: the table changes only during construction and teardown. A returned pointer must
// not be used once the source is gone, since the type works through the source's reporting manager
// and logger.
boost::shared_ptr<EventType> EventSource::GetEventType(uint16_t id) const {
  auto found = types_.find(id);
  return found == types_.end() ? boost::shared_ptr<EventType>() : found->second;
}

// Leaves the output untouched when the id is missing, so the caller has to pass in an empty
// optional to tell the cases apart.
void EventSource::GetEventType(uint16_t id, boost::optional<boost::shared_ptr<EventType>>& out) const {
  auto found = types_.find(id);
  if (found != types_.end()) out = found->second;
}

namespace {

// Keeps a context on one line: "a", newline, "b" becomes "a b", with the length unchanged. Null
// becomes an empty string, so callers need no check of their own.
std::string Flattened(const char* context) {
  std::string copy = context ? context : "";
  for (char& c : copy) {
    if (c == '\n') c = ' ';
  }
  return copy;
}

// Both sides hold the bytes in the order of the text form, so a plain copy is enough and no byte
// swapping is needed.
boost::uuids::uuid ToUuid(const EventEntityUuid& entity) {
  boost::uuids::uuid uuid;
  std::memcpy(uuid.data, entity.bytes, 16);
  return uuid;
}

}  // namespace

// The new source is complete before it replaces the one held. A refused identity or a failed
// construction leaves source_ as it was, and that is what is returned.
boost::shared_ptr<EventSource> EventSourceAPI::CreateEx(const SourceIdentity* identity) {
  if (identity == nullptr || identity->sourceId == nullptr) {
    OZN_MON_LOG(OZN_WARNING).put("Fail to create EventSource: Please check SourceIdentity!");
    return source_;
  }
  try {
    source_ = boost::make_shared<EventSource>(identity->featureId, identity->sourceId);
    OZN_MON_LOG(OZN_INFO).put("Created event source handle for sourceId = %s, featureId = %u",
                              source_->source_id().c_str(), static_cast<unsigned>(identity->featureId));
  } catch (const std::exception& e) {
    OZN_MON_LOG(OZN_WARNING).put("Error while creating EventSource for sourceId = %s, featureId = %u, exception = %s",
                                 identity->sourceId, static_cast<unsigned>(identity->featureId), e.what());
  }
  return source_;
}

// Drops only this object's share. A caller that kept the pointer from CreateEx keeps the source
// running until it lets go as well.
void EventSourceAPI::Destroy() {
  if (!source_) return;
  OZN_MON_LOG(OZN_INFO).put("Destroying event source handle for featureId: %u",
                            static_cast<unsigned>(source_->GetFeatureId()));
  source_.reset();
}

int32_t EventSourceAPI::Start() { return source_ ? source_->Start() : 1; }

int32_t EventSourceAPI::SetConfigCallback(ConfigCallback callback) {
  return source_ ? source_->SetConfigCallback(std::move(callback)) : 1;
}

int32_t EventSourceAPI::SetPollCallback(PollCallback callback, const uint16_t* ids, uint16_t count) {
  return source_ ? source_->SetPollCallback(std::move(callback), ids, count) : 1;
}

int32_t EventSourceAPI::SetEventInstanceSample(uint16_t id, const boost::uuids::uuid& entity, bool sample,
                                               const char* context) {
  if (!source_) return 1;
  OZN_MON_LOG(OZN_DEBUG).put("Handler: featureContext: %s, dynamicContext: %s", context ? context : "",
                             context ? context : "");
  return source_->SetEventInstanceSample(id, entity, sample, Flattened(context));
}

void EventSourceAPI::UpdateDeletedEntities(uint16_t id, const boost::uuids::uuid* entities, int count) {
  // A negative count is treated as an empty list.
  if (source_) source_->UpdateDeletedEntities(id, entities, count < 0 ? 0 : count);
}

}  // namespace ozn::monitoring

using ozn::monitoring::EventSource;

namespace {

// The handle is the source's own address under an opaque type, so only pointers returned by the
// create functions may be passed.
EventSource* Source(EventSourceHandle* handle) { return reinterpret_cast<EventSource*>(handle); }

}  // namespace

extern "C" {

EventSourceHandle* EventSource_Create(uint16_t feature_id) {
  try {
    // The empty id asks for a generated one. The source is owned by its raw handle and not by a
    // shared pointer, so shared_from_this cannot be used on it.
    auto* source = new EventSource(feature_id, std::string());
    OZN_MON_LOG(ozn::OZN_INFO).put("Created event source handle for featureId: %u", static_cast<unsigned>(feature_id));
    return reinterpret_cast<EventSourceHandle*>(source);
  } catch (const std::exception& e) {
    // Failures are turned into null here because an exception must not unwind into C callers.
    OZN_MON_LOG(ozn::OZN_WARNING)
        .put("Error while creating EventSource for featureId: %u. %s", static_cast<unsigned>(feature_id), e.what());
    return nullptr;
  }
}

EventSourceHandle* EventSource_CreateEx(const SourceIdentity* identity) {
  if (identity == nullptr || identity->sourceId == nullptr) {
    OZN_MON_LOG(ozn::OZN_WARNING).put("Fail to create EventSource: Please check SourceIdentity!");
    return nullptr;
  }
  try {
    auto* source = new EventSource(identity->featureId, identity->sourceId);
    // Logs the id held by the source rather than the one passed in, so a generated id becomes
    // visible.
    OZN_MON_LOG(ozn::OZN_INFO)
        .put("Created event source handle for sourceId = %s, featureId = %u", source->source_id().c_str(),
             static_cast<unsigned>(identity->featureId));
    return reinterpret_cast<EventSourceHandle*>(source);
  } catch (const std::exception& e) {
    OZN_MON_LOG(ozn::OZN_WARNING)
        .put("Error while creating EventSource for sourceId = %s, featureId = %u, exception = %s", identity->sourceId,
             static_cast<unsigned>(identity->featureId), e.what());
    return nullptr;
  }
}

void EventSource_Destroy(EventSourceHandle* handle) {
  if (handle == nullptr) return;
  OZN_MON_LOG(ozn::OZN_INFO).put("Destroying event source handle for featureId: %u",
                                 static_cast<unsigned>(Source(handle)->GetFeatureId()));
  // Waits for the provider thread inside the destructor. No other call may be using the handle at
  // that time or afterwards.
  delete Source(handle);
}

int32_t EventSource_Start(EventSourceHandle* handle) { return handle ? Source(handle)->Start() : 1; }

int32_t EventSource_SetConfigCallback(EventSourceHandle* handle, EventSourceConfigCallback callback) {
  if (handle == nullptr) return 1;
  ozn::monitoring::ConfigCallback wrapped;
  // A null pointer leaves the wrapper empty, which Start later detects.
  if (callback) wrapped = callback;
  return Source(handle)->SetConfigCallback(std::move(wrapped));
}

int32_t EventSource_SetPollCallback(EventSourceHandle* handle, EventSourcePollCallback callback,
                                    const uint16_t* event_type_ids, uint16_t count) {
  if (handle == nullptr) return 1;
  ozn::monitoring::PollCallback wrapped;
  if (callback) wrapped = callback;
  return Source(handle)->SetPollCallback(std::move(wrapped), event_type_ids, count);
}

int32_t EventSource_SetEventInstanceSample(EventSourceHandle* handle, uint16_t event_type_id, EventEntityUuid entity,
                                           bool sample, const char* feature_context) {
  if (handle == nullptr) return 1;
  OZN_MON_LOG(ozn::OZN_DEBUG).put("Original featureContext: %s, dynamicContext: %s",
                                  feature_context ? feature_context : "", feature_context ? feature_context : "");
  // The context is copied and flattened, so the caller's string has to live only for this call.
  return Source(handle)->SetEventInstanceSample(event_type_id, ozn::monitoring::ToUuid(entity), sample,
                                                ozn::monitoring::Flattened(feature_context));
}

void EventSource_UpdateDeletedEntities(EventSourceHandle* handle, uint16_t event_type_id,
                                       const EventEntityUuid* entities, int32_t count) {
  if (handle == nullptr) return;
  std::vector<boost::uuids::uuid> list;
  // With a count of zero or less nothing is read from the array, so it may then be null.
  for (int32_t i = 0; i < count; ++i) list.push_back(ozn::monitoring::ToUuid(entities[i]));
  Source(handle)->UpdateDeletedEntities(event_type_id, list.data(), static_cast<int32_t>(list.size()));
}

}  // extern "C"
