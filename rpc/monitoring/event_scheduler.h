// The sampling periods of a source's event types. Interrupt-based types get
// a repeating timer per sampling interval, whose tick makes every instance
// take its latest status as a sample; poll-based types get a timer per
// (interval, poll callback) that asks the application to measure. Schedule
// changes, ticks and poll calls all run on the source's provider thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "common/core/timer.h"
#include "rpc/monitoring/config.h"
#include "rpc/monitoring/settings.h"

namespace ozn::monitoring {

class EventSource;

typedef std::function<void(uint16_t*, int32_t)> PollCallback;

class PollCallbackWrapper : public boost::enable_shared_from_this<PollCallbackWrapper> {
 public:
  explicit PollCallbackWrapper(PollCallback callback) : callback_(std::move(callback)) {}
  PollCallback Get() const { return callback_; }

 private:
  const PollCallback callback_;
};

struct IntrEventContext {
  std::unordered_set<uint16_t> ids;
  boost::shared_ptr<Timer> timer;
};

struct PollEventContext {
  std::set<uint16_t> ids;
  boost::shared_ptr<Timer> timer;
};

class IntrEventScheduler {
 public:
  IntrEventScheduler(EventSource& source, ProviderHolder& provider);
  ~IntrEventScheduler();

  void Start();
  // `previous_interval` 0: the type was not scheduled before.
  void UpdateEventSchedule(const ConfigPtr& config, int32_t previous_interval);

  // Provider thread only.
  void UpdateEventScheduleImpl(const ConfigPtr& config, int32_t previous_interval);
  void AddEventType(const ConfigPtr& config);
  void RemoveEventType(uint16_t event_type_id, int32_t interval);
  void UpdateEventTimerCb(const boost::shared_ptr<IntrEventContext>& context);

 private:
  EventSource& source_;
  ProviderHolder& provider_;
  std::unordered_map<int32_t, boost::shared_ptr<IntrEventContext>> contexts_;
  std::atomic<bool> started_{false};
  // Work posted to the provider finds the scheduler gone through this.
  boost::shared_ptr<int> alive_;
};

class PollEventScheduler {
 public:
  PollEventScheduler(EventSource& source, ProviderHolder& provider);
  ~PollEventScheduler();

  // False once started, or when a context cannot be made.
  bool SetPollCallbackWrapperPtr(const boost::shared_ptr<PollCallbackWrapper>& holder,
                                 const std::vector<ConfigPtr>& configs);
  void Start();
  void UpdateEventSchedule(const ConfigPtr& old_config, const ConfigPtr& new_config);

  // Provider thread only.
  void UpdateEventScheduleImpl(const ConfigPtr& old_config, const ConfigPtr& new_config);
  void UpdateDisable(const ConfigPtr& config, const boost::shared_ptr<PollCallbackWrapper>& holder);
  void UpdateSamplingInterval(const ConfigPtr& old_config, const ConfigPtr& new_config,
                              const boost::shared_ptr<PollCallbackWrapper>& holder);
  void InsertEventType(const ConfigPtr& config, const boost::shared_ptr<PollCallbackWrapper>& holder);
  void RemoveEventType(const ConfigPtr& config, const boost::shared_ptr<PollCallbackWrapper>& holder);
  void PollEventTimerCb(uint32_t interval, PollCallbackWrapper* holder);
  void InvokeCallback(uint32_t interval, PollCallbackWrapper* holder);

 private:
  typedef std::map<PollCallbackWrapper*, std::pair<boost::shared_ptr<PollCallbackWrapper>,
                                                   boost::shared_ptr<PollEventContext>>>
      ByHolder;

  boost::shared_ptr<Timer> NewTimer(uint32_t interval, PollCallbackWrapper* holder);

  EventSource& source_;
  ProviderHolder& provider_;
  std::map<uint32_t, ByHolder> contexts_;
  std::atomic<bool> started_{false};
  boost::shared_ptr<int> alive_;
};

}  // namespace ozn::monitoring
