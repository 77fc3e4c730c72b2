// Reports of raised and cleared event instances: queued by any thread,
// handed by one worker thread to the syslog, SNMP and provider reporters in
// that order, one report at a time.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <boost/uuid/uuid.hpp>

#include "rpc/monitoring/config.h"
#include "rpc/monitoring/settings.h"

namespace ozn::monitoring {

class ClientLibraryService;
class EventLogger;

// One report of an instance's state; never changed once queued.
struct ReportedEvent : public boost::enable_shared_from_this<ReportedEvent> {
  ReportedEvent(const boost::uuids::uuid& entity_id, ConfigPtr config, bool status, std::string feature_context)
      : entity_id(entity_id), config(std::move(config)), status(status), feature_context(std::move(feature_context)) {}

  boost::uuids::uuid entity_id;
  ConfigPtr config;
  bool status;
  // Empty, or a JSON object whose members fill the reporters' placeholders.
  std::string feature_context;
};

typedef boost::shared_ptr<const ReportedEvent> ReportedEventPtr;

class Reporter : public boost::enable_shared_from_this<Reporter> {
 public:
  // Whether the reporter acted on the report; nobody stops on false.
  virtual bool Report(const ReportedEventPtr& report) = 0;
  virtual ~Reporter() = default;
};

class ReportQueue {
 public:
  void Push(const ReportedEventPtr& report);
  // Waits while the queue is empty or not yet open. Once stopped it throws
  // boost::thread_interrupted instead of waiting, so an open queue is
  // always drained first.
  ReportedEventPtr Pop();
  // Lets Pop hand out reports; called once the reporters are in place.
  void Open();
  void Stop();

  boost::mutex mutex;

 private:
  std::deque<ReportedEventPtr> queue_;
  boost::condition_variable cond_;
  bool open_ = false;
  bool stopped_ = false;
};

class ReportingMgr {
 public:
  explicit ReportingMgr(ProviderHolder& provider);
  // Drains the queue through the reporters, then stops the worker. Must not
  // run on the worker itself (the process aborts).
  ~ReportingMgr();
  ReportingMgr(const ReportingMgr&) = delete;
  ReportingMgr& operator=(const ReportingMgr&) = delete;

  // Builds the three reporters and only then lets the worker take reports,
  // so no report meets a list that is still being filled. Throws what a
  // reporter's construction throws; nothing is kept then. A second call
  // after success does nothing.
  void Start(const std::string& source_id, EventLogger& logger,
             const boost::shared_ptr<ClientLibraryService>& service, const MonitoringSettings& settings);
  // Replaces the reporters (tests); same rule as Start.
  void StartWith(std::vector<boost::shared_ptr<Reporter>> reporters);

  void ReportEvent(const boost::uuids::uuid& entity, ConfigPtr config, bool status, const std::string& context);
  // Empty until started.
  std::vector<boost::shared_ptr<Reporter>> reporters();

 private:
  void Worker();

  ReportQueue queue_;
  ProviderHolder& provider_;
  std::vector<boost::shared_ptr<Reporter>> reporters_;
  bool started_ = false;
  boost::thread worker_;
};

}  // namespace ozn::monitoring
