// One event type of a source: a sliding window of boolean samples per
// entity, raised when the share of true samples reaches the configured
// sensitivity and cleared when it falls below it again.
#pragma once

#include <bitset>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/uuid/uuid.hpp>

#include "rpc/monitoring/config.h"
#include "rpc/monitoring/event_source_c.h"

namespace ozn::monitoring {

class EventLogger;
class PollCallbackWrapper;
class ReportingMgr;

typedef std::function<int32_t(EventTypeCfgSampleChg*, int32_t)> ConfigCallback;

class EventInstance : public boost::enable_shared_from_this<EventInstance> {
 public:
  // `samples`: window size, 1 to 16.
  explicit EventInstance(uint8_t samples) : num_samples_(samples) {}

  void SetEventInstSample(bool sample) {
    samples_[next_] = sample;
    next_ = static_cast<uint8_t>((next_ + 1) % num_samples_);
  }
  unsigned GetNumTrueBits() const { return static_cast<unsigned>(samples_.count()); }
  uint8_t GetNumSamples() const { return num_samples_; }
  bool GetInstanceStatus() const { return status_; }
  void SetInstanceStatus(bool status) { status_ = status; }
  bool GetLastReported() const { return last_reported_; }
  void SetLastReported(bool reported) { last_reported_ = reported; }

 private:
  uint8_t next_ = 0;
  const uint8_t num_samples_;
  std::bitset<16> samples_;
  bool status_ = false;
  bool last_reported_ = false;
};

class EventType : public boost::enable_shared_from_this<EventType> {
 public:
  EventType(uint16_t event_type_id, const ConfigCallback& callback, ReportingMgr& reporting, EventLogger& logger);
  ~EventType();

  ConfigPtr GetCurrentConfig() const;
  boost::shared_ptr<PollCallbackWrapper> GetPollCallbackWrapperPtr() const;
  void SetPollCallbackWrapperPtr(const boost::shared_ptr<PollCallbackWrapper>& holder);

  // 0 accepted (also when disabled), 2 allocation failed.
  int32_t SetEventInstanceSample(const boost::uuids::uuid& entity, bool sample, const std::string& context);
  // Every instance takes its latest status as a sample (interrupt timer).
  void UpdateEntitiesWithLastVal(bool from_timer);
  // Forgets the entities, last given first; a raised one is cleared first.
  void UpdateDeletedEntities(std::deque<boost::uuids::uuid> entities);
  void UpdateEventConfig(const ConfigPtr& config, bool notify);
  bool GetEventInstanceStatus(const boost::uuids::uuid& entity, bool& last_reported, std::string& context) const;
  void ReportAll();

  uint16_t id() const { return event_type_id_; }

 private:
  // The caller holds the lock.
  int32_t SetEventInstanceSampleImpl(const boost::uuids::uuid& entity, bool sample, bool from_timer);
  void ReportInstTransition(const boost::uuids::uuid& entity, EventInstance& instance, const std::string& context);
  std::string ContextOf(const boost::uuids::uuid& entity) const;

  const uint16_t event_type_id_;
  const ConfigCallback& callback_;
  // Replaced under the lock, read by GetCurrentConfig without it.
  boost::shared_ptr<const Config> config_;
  boost::shared_ptr<PollCallbackWrapper> poll_holder_;
  std::map<boost::uuids::uuid, boost::shared_ptr<EventInstance>> instances_;
  std::map<std::string, std::string> contexts_;
  ReportingMgr& reporting_;
  EventLogger& logger_;
  mutable std::mutex mutex_;
};

}  // namespace ozn::monitoring
