// The in-process client of the monitoring services through which a daemon
// raises and clears the alarms and events of one feature: its event types
// turn samples into raise and clear transitions, which its reporting
// manager hands to syslog, the trap script and the alarms provider. Each
// source runs a process provider of its own on one background thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/uuid/uuid.hpp>

#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/monitoring/config_mgr.h"
#include "rpc/monitoring/event_logger.h"
#include "rpc/monitoring/event_scheduler.h"
#include "rpc/monitoring/event_source_c.h"
#include "rpc/monitoring/event_type.h"
#include "rpc/monitoring/reporting_mgr.h"
#include "rpc/monitoring/settings.h"

namespace ozn::monitoring {

// Provider options of a source: no signal handling.
AsioOznProvider::Options GetProviderOptions();

// A random source id: 36 lower-case characters; empty when it cannot be made.
std::string GenerateSourceId();

class EventSource : public boost::enable_shared_from_this<EventSource> {
 public:
  // Throws std::runtime_error when the definitions cannot be loaded or an
  // event type's configuration is invalid.
  EventSource(uint16_t feature_id, const std::string& source_id,
              const MonitoringSettings& settings = DefaultMonitoringSettings());
  ~EventSource();
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;

  int32_t Start();
  int32_t SetConfigCallback(ConfigCallback callback);
  int32_t SetPollCallback(PollCallback callback, const uint16_t* ids, uint16_t count);
  int32_t SetEventInstanceSample(uint16_t event_type_id, const boost::uuids::uuid& entity, bool sample,
                                 const std::string& context);
  void UpdateDeletedEntities(uint16_t event_type_id, const boost::uuids::uuid* entities, int32_t count);

  // A changed configuration of an existing type (configuration manager).
  void UpdateConfig(const ConfigPtr& config);
  // Every instance of every type queues its state (full synchronisation).
  void ReportAll();
  boost::shared_ptr<EventType> GetEventType(uint16_t id) const;
  void GetEventType(uint16_t id, boost::optional<boost::shared_ptr<EventType>>& out) const;
  uint16_t GetFeatureId() const { return feature_id_; }
  const std::string& source_id() const { return source_id_; }
  AsioOznProvider& provider() { return *provider_; }
  ReportingMgr& reporting() { return *reporting_; }

  static bool ShouldUpdateSchedTimers(const ConfigPtr& old_config, const ConfigPtr& new_config);
  void UpdateSchedulers(const ConfigPtr& old_config, const ConfigPtr& new_config);

 private:
  void Init();
  int32_t CreateEventTypeTable();

  const uint16_t feature_id_;
  const std::string source_id_;
  const MonitoringSettings settings_;
  // Written under the lock; samples read it without.
  std::atomic<bool> started_{false};
  std::mutex mutex_;
  ConfigCallback config_callback_;
  ProviderHolder provider_;
  std::unique_ptr<EventLogger> logger_;
  std::unique_ptr<ReportingMgr> reporting_;
  std::map<uint16_t, boost::shared_ptr<EventType>> types_;
  std::unique_ptr<IntrEventScheduler> intr_scheduler_;
  std::unique_ptr<PollEventScheduler> poll_scheduler_;
  std::unique_ptr<ConfigMgr> config_mgr_;
};

// The C++ form of the C interface: holds one source.
class EventSourceAPI {
 public:
  boost::shared_ptr<EventSource> CreateEx(const SourceIdentity* identity);
  void Destroy();
  int32_t Start();
  int32_t SetConfigCallback(ConfigCallback callback);
  int32_t SetPollCallback(PollCallback callback, const uint16_t* ids, uint16_t count);
  int32_t SetEventInstanceSample(uint16_t id, const boost::uuids::uuid& entity, bool sample, const char* context);
  void UpdateDeletedEntities(uint16_t id, const boost::uuids::uuid* entities, int count);

 private:
  boost::shared_ptr<EventSource> source_;
};

}  // namespace ozn::monitoring
