#include "rpc/monitoring/reporting_mgr.h"

#include <cstdlib>

#include <boost/make_shared.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "rpc/monitoring/alarms_provider_communicator.h"
#include "rpc/monitoring/library_log_level.h"
#include "rpc/monitoring/snmp_reporter.h"
#include "rpc/monitoring/syslog_reporter.h"

namespace ozn::monitoring {

void ReportQueue::Push(const ReportedEventPtr& report) {
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    queue_.push_back(report);
  }
  cond_.notify_one();
}

ReportedEventPtr ReportQueue::Pop() {
  boost::unique_lock<boost::mutex> lock(mutex);
  // A stop request is seen only where the worker would wait: a thread
  // interruption could also end a wait whose wake-up brought reports.
  while (queue_.empty() || !open_) {
    if (stopped_) throw boost::thread_interrupted();
    cond_.wait(lock);
  }
  ReportedEventPtr report = queue_.front();
  queue_.pop_front();
  return report;
}

void ReportQueue::Stop() {
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    stopped_ = true;
  }
  cond_.notify_all();
}

void ReportQueue::Open() {
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    open_ = true;
  }
  cond_.notify_all();
}

ReportingMgr::ReportingMgr(ProviderHolder& provider) : provider_(provider) {
  worker_ = boost::thread([this] { Worker(); });
  OZN_MON_LOG(OZN_DEBUG).put("Creating ReportingMgr");
}

ReportingMgr::~ReportingMgr() {
  try {
    queue_.Stop();
    worker_.join();
  } catch (const std::exception& e) {
    OZN_MON_LOG(OZN_WARNING).put("[%s] Exception: %s", "~ReportingMgr", e.what());
    std::abort();
  }
  OZN_MON_LOG(OZN_DEBUG).put("Destroyed ReportingMgr");
}

void ReportingMgr::Start(const std::string& source_id, EventLogger& logger,
                         const boost::shared_ptr<ClientLibraryService>& service, const MonitoringSettings& settings) {
  OZN_MON_LOG(OZN_INFO).put("ReportingMgr Started");
  if (started_) return;
  std::vector<boost::shared_ptr<Reporter>> reporters;
  reporters.push_back(boost::make_shared<SyslogReporter>(logger));
  reporters.push_back(boost::make_shared<SnmpReporter>(settings.trap_command));
  reporters.push_back(boost::make_shared<ProviderReporter>(provider_, source_id, service, settings.provider_endpoint));
  StartWith(std::move(reporters));
}

void ReportingMgr::StartWith(std::vector<boost::shared_ptr<Reporter>> reporters) {
  {
    boost::lock_guard<boost::mutex> lock(queue_.mutex);
    if (started_) return;
    reporters_ = std::move(reporters);
    started_ = true;
  }
  queue_.Open();
}

std::vector<boost::shared_ptr<Reporter>> ReportingMgr::reporters() {
  boost::lock_guard<boost::mutex> lock(queue_.mutex);
  return reporters_;
}

void ReportingMgr::ReportEvent(const boost::uuids::uuid& entity, ConfigPtr config, bool status,
                               const std::string& context) {
  OZN_MON_LOG(OZN_DEBUG).put("[%s] entityId: %s, status: %d, featureContext: %s", "ReportEvent",
                             boost::uuids::to_string(entity).c_str(), status ? 1 : 0, context.c_str());
  try {
    queue_.Push(boost::make_shared<ReportedEvent>(entity, std::move(config), status, context));
  } catch (const std::exception& e) {
    OZN_MON_LOG(OZN_DEBUG).put("ReportEvent failed: %s", e.what());
  }
}

void ReportingMgr::Worker() {
  OZN_MON_LOG(OZN_INFO).put("ReportingWorker started");
  try {
    for (;;) {
      ReportedEventPtr report = queue_.Pop();
      // Written once, under the queue's mutex, before the queue opened.
      for (const auto& reporter : reporters_) reporter->Report(report);
    }
  } catch (const boost::thread_interrupted&) {
    OZN_MON_LOG(OZN_INFO).put("Reporting worker interrupted");
  } catch (const std::exception& e) {
    OZN_MON_LOG(OZN_WARNING).put("Reporting manager failure: %s. No events will be reported", e.what());
  }
}

}  // namespace ozn::monitoring
