// The flow-analytics export's owner: it makes the flow aggregator, the
// interface statistics and the broker sink at start, drives the export
// cycle from the firewall poll (every 10 s), reads the host's node UUID
// the sink sends as the host id, and keeps the L7 copy mode of new vNIC
// filters in step. The configuration profile feeds the host configuration
// from the profile service to the components.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "flowexport/kif_stats.h"
#include "flowexport/pace_components.h"
#include "flowexport/upm_service_client.h"
#include "talvor/ozn/velkdb/velkdb_schema_upm.pb.h"

class CDFWPaceManager;

// Why a host configuration cannot be applied; empty when it can.
std::string CheckPaceHostConfig(const talvor::ozn::velkdb::PaceHostConfigMsg& config);

class CDFWPaceConfigProfile : public IDFWUPMServiceClient {
 public:
  // The built-in configuration's broker and CA certificate (PEM text).
  struct Defaults {
    std::string broker;
    std::string brokerCertificate;
  };

  explicit CDFWPaceConfigProfile(CDFWPaceManager& manager)
      : IDFWUPMServiceClient(kPaceHostConfigProfileType, kTransportNodeEntityType), manager_(manager) {}

  void MonitorCallback(const std::vector<ozn::upm::ProfileUpdate>& updates, bool full_sync) override;
  bool ApplyDefaultConfig(bool enable, const std::string& broker);
  // Checks the configuration and hands it to the components; a refused
  // one changes nothing and is logged with its reason.
  bool Apply(const talvor::ozn::velkdb::PaceHostConfigMsg& config);

  static talvor::ozn::velkdb::PaceHostConfigMsg DefaultConfig(const Defaults& defaults, const std::string& broker);

 private:
  CDFWPaceManager& manager_;
};

class CDFWPaceManager {
 public:
  // Aggregation on, every key field but the source port.
  static constexpr uint32_t kStartAggregationMask = 0x8002eb00;
  // Polls of 10 s in one minute of export interval.
  static constexpr uint64_t kPollsPerMinute = 6;
  static constexpr const char* kNodeUuidTool = "/bin/ozncli";

  // How the components the export drives are made; the daemon wires the
  // real aggregator and broker client, and where the filter names come from.
  struct Makers {
    std::function<std::shared_ptr<IPaceFlowAggregator>()> aggregator;
    std::function<std::shared_ptr<IPaceRecordSink>()> sink;
    std::function<std::vector<std::string>()> filterNames;
  };

  static CDFWPaceManager* GetInstance();

  CDFWPaceManager() = default;
  CDFWPaceManager(const CDFWPaceManager&) = delete;
  CDFWPaceManager& operator=(const CDFWPaceManager&) = delete;

  // Before Start.
  void SetMakers(Makers makers);
  void SetDefaults(CDFWPaceConfigProfile::Defaults defaults);
  // The program that prints the node UUID; "/bin/ozncli" unless set.
  void SetNodeUuidTool(const std::string& path);

  bool Start(CDFWUPMService* profiles = nullptr);
  bool Stop();
  bool BeginExportCycle();
  bool EndExportCycle();
  void ReadNodeUuid();

  std::shared_ptr<CDFWPaceConfigProfile> ConfigProfile();
  std::shared_ptr<IPaceRecordSink> KafkaClient();
  std::shared_ptr<IPaceFlowAggregator> FlowAggregator();
  std::shared_ptr<CDFWKifStats> KifStats();
  CDFWPaceConfigProfile::Defaults Defaults();
  std::string NodeUuid();

  // The aggregator's Configure keeps the manager's copy of the interval.
  void SetExportInterval(uint16_t minutes) { exportInterval_ = minutes; }
  uint16_t ExportInterval() const { return exportInterval_; }
  bool CycleActive() const { return cycleActive_; }

 private:
  void RefreshNewFilters();

  // Guards the component pointers, the settings and the node UUID; the
  // components guard themselves.
  std::mutex mutex_;
  std::shared_ptr<CDFWPaceConfigProfile> configProfile_;
  std::shared_ptr<IPaceRecordSink> kafkaClient_;
  std::shared_ptr<IPaceFlowAggregator> flowAggregator_;
  std::shared_ptr<CDFWKifStats> kifStats_;
  std::string nodeUuid_;
  std::string nodeUuidTool_ = kNodeUuidTool;
  CDFWUPMService* profiles_ = nullptr;
  Makers makers_;
  CDFWPaceConfigProfile::Defaults defaults_;
  // The poll thread's alone.
  std::vector<std::string> knownFilterNames_;
  uint64_t pollCount_ = 0;
  bool cycleActive_ = false;
  std::atomic<uint16_t> exportInterval_{0};

  static CDFWPaceManager* mpInstance;
  static std::mutex mInstanceLock;
};
