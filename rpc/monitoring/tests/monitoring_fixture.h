// What the event-monitoring tests share: event definitions written to a
// temporary directory, a reporter that records what the worker hands it,
// an alarms provider on our own RPC stack that records every report, and a
// trap script that appends its standard input to a file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "common/testing/temp_dir.h"
#include "rpc/core/server.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/monitoring/reporting_mgr.h"
#include "rpc/monitoring/settings.h"
#include "talvor/ozn/monitoring/monitoring_provider_service.rpc.pb.h"

namespace ozn::monitoring::testing {

// One event definition; members not set take the defaults below.
struct Definition {
  std::string key;
  std::map<std::string, std::string> members;
};

// An entry of the definitions file for `feature`, `type_id`; `overrides`
// replace or (with an empty value "-") drop members.
Definition MakeDefinition(const std::string& key, unsigned feature, unsigned type_id,
                          const std::map<std::string, std::string>& overrides = {});
std::string DefinitionsJson(const std::vector<Definition>& definitions);

// A customisations entry with all six members.
std::string CustomisationJson(const std::string& key, bool disabled, unsigned interval, unsigned sensitivity,
                              int threshold);

boost::uuids::uuid Entity(uint8_t last);

// Waits until `done` holds or the time runs out; true when it held.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

class RecordingReporter : public Reporter {
 public:
  bool Report(const ReportedEventPtr& report) override;
  std::vector<ReportedEventPtr> Reports() const;
  size_t Count() const;

  // Runs inside Report (before recording), when set.
  std::function<void(const ReportedEventPtr&)> hook;

 private:
  mutable std::mutex mutex_;
  std::vector<ReportedEventPtr> reports_;
};

// Serves MonitoringProviderService on tcp 127.0.0.1:<port> and records the
// reports it receives.
class TestAlarmsProvider : public talvor::ozn::monitoring::MonitoringProviderService::Service {
 public:
  // With `serve` false it listens but serves nothing until Serve().
  explicit TestAlarmsProvider(uint16_t port, bool serve = true);
  void Serve();
  ~TestAlarmsProvider() override;

  struct Received {
    std::string client_id;
    talvor::ozn::monitoring::MonitoringEventReportMsg report;
  };
  std::vector<Received> Reports() const;
  size_t Count() const;
  bool WaitForCount(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  void FullSync(rpc::CallContext*, const talvor::ozn::VoidMsg&,
                const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::monitoring::MonitoringFullSyncResponseMsg>>&
                    handle) override;
  void Sync(rpc::CallContext*, const talvor::ozn::monitoring::MonitoringSyncRequestMsg&,
            const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::monitoring::MonitoringSyncResponseMsg>>& handle)
      override;
  void ProcessEventReport(
      rpc::CallContext* context, const talvor::ozn::monitoring::MonitoringEventReportMsg& request,
      const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::monitoring::MonitoringProcessEventReportResponseMsg>>&
          handle) override;
  void Subscribe(rpc::CallContext*, const talvor::ozn::monitoring::MonitoringSubClientSubscribeMsg&,
                 const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::monitoring::MonitoringSubClientRequestMsg>>&
                     handle) override;
  void SendMsg(rpc::CallContext*, const talvor::ozn::monitoring::MonitoringSubClientResponseMsg&,
               const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::VoidMsg>>& handle) override;

 private:
  std::unique_ptr<AsioOznProvider> provider_;
  std::unique_ptr<rpc::Server> server_;
  std::unique_ptr<rpc::Server> service_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Received> reports_;
};

// A directory with the definitions and customisations files, a trap script
// that appends each document it reads, followed by a line "----", to
// traps.txt, and settings that point at them.
class MonitoringFiles {
 public:
  explicit MonitoringFiles(const std::vector<Definition>& definitions);

  void WriteCustomisations(const std::string& json, int mtime_offset_s);
  std::string Traps() const;
  // The trap documents recorded so far, one per report.
  std::vector<std::string> TrapDocuments() const;

  ozn::testing::TempDir dir{"ozn-monitoring"};
  MonitoringSettings settings;
};

}  // namespace ozn::monitoring::testing
