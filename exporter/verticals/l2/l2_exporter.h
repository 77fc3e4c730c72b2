// The switching vertical: logical-port status, MAC and tunnel-endpoint
// tables and logical-port statistics of this host, read from the switch,
// port-control, switch security and overlay modules. From the store it
// learns only which logical switches (their VNIs) and which VIF-attached
// ports exist; the configuration agent tells which ports are up.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "exporter/aggsvc/stores/stats_store_factory.h"
#include "exporter/verticals/l2/base_l2_vertical.h"
#include "exporter/verticals/controller_sessions.h"
#include "exporter/verticals/l2/l2_records.h"
#include "exporter/verticals/l2/logical_exporter_util.h"
#include "store/client/velkdb_client_interface.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"

namespace ozn::exporter {

struct LogicalPortInfo {
  bool up = false;
  std::string switchId;
  // The pull target type that named the port; empty when none did.
  std::string targetType;
};
using LportStatusMap = std::unordered_map<std::string, LogicalPortInfo>;

inline constexpr size_t kLportCounters = 25;
using LportStatsMap = std::unordered_map<std::string, std::vector<int64_t>>;

// Reads the configuration agent's "cfgagent/lport/status" reply into `map`
// (the header line skipped); with `withSwitchId` also the 15 tokens of each
// port's switch id. Bad lines are logged and skipped.
void ParseLogicalPortStatus(const std::string& reply, bool withSwitchId, LportStatusMap& map);

// The 16 bytes of a store uuid, `left` then `right` most significant first,
// in the 8-4-4-4-12 form.
std::string UuidText(uint64_t left, uint64_t right);

class L2Exporter : public BaseL2Vertical {
 public:
  static constexpr const char* kLportStatusCommand = "cfgagent/lport/status";
  static constexpr int32_t kControlDownError = -5000;

  // `store` is the daemon's shared store client.
  L2Exporter(std::shared_ptr<velkdb::VelkDbClientInterface> store, std::shared_ptr<VurSessionSource> nodeStatusReporter,
             std::unique_ptr<LogicalExporterUtil> cliUtil = std::make_unique<LogicalExporterUtil>());

  // Store client callbacks.
  void MonitorCallback(const talvor::ozn::velkdb::MonitorUpdateMsg& update);
  void MonitorBarrierCallback() {}
  void ChannelStatusCallback(bool up);

  static bool IsValidTarget(const std::string& id);
  int GetLswitchVNI(const std::string& id, uint32_t& vni);
  bool GetControllerStatus(bool& connected) const;
  bool GetLogicalPortMap(LportStatusMap* map, bool withSwitchId);
  bool GetMarrowLogicalPortMap(LportStatusMap* map, bool withSwitchId);

  // Statistics.
  void UpdateOnDemandStatistics(const TargetContextList& targets, std::shared_ptr<IStatsStoreFactory> factory) override;
  void UpdateOnDemandStatistics(const TargetContextNewList& targets,
                                std::shared_ptr<IStatsStoreFactory> factory) override;
  void UpdatePollStatistics(PollStatType type, std::shared_ptr<IStatsStoreFactory> factory) override;
  bool SupportsStatsVector() const;

  // Status and tables.
  void UpdateLogicalPortStatus(const PullTargetList& targets,
                               std::vector<std::shared_ptr<l2msg::HostLogicalPortStatusMsg>>& out) override;
  void UpdateLogicalPortMacTable(const PullTargetList& targets,
                                 std::vector<std::shared_ptr<l2msg::LogicalPortMacTableMsg>>& out) override;
  void UpdateMacTable(const PullTargetList& targets, std::vector<std::shared_ptr<l2msg::MacTableMsg>>& out) override;
  void UpdateVtepTable(const PullTargetList& targets, std::vector<std::shared_ptr<l2msg::VtepTableMsg>>& out) override;
  virtual void PopulateMacTable(const std::string& id, l2msg::MacTableMsg& msg);
  virtual void PopulateVtepTable(const std::string& id, l2msg::VtepTableMsg& msg);
  virtual void PopulateLogicalPortMacTable(const std::string& id, l2msg::LogicalPortMacTableMsg& msg);

  // For tests: what the store has told.
  size_t VifPortCount() const;
  size_t LswitchCount() const;

 private:
  using LportEntry = LportStatusMap::const_iterator;

  // What the ports of one MAC table request share, taken when first needed.
  struct PortMacTableSource {
    ~PortMacTableSource();
    bool listed = false, known = false;
    LportStatusMap ports;
    int fd = -1;
    std::unique_ptr<l2::PortMacTableReply> reply;
  };
  void FillLogicalPortMacTable(const std::string& id, PortMacTableSource& source,
                               l2msg::LogicalPortMacTableMsg& msg);

  void RegisterWithStore();
  void ApplySwitch(const std::string& value, const std::string& old, bool set);
  void ApplyPort(const std::string& value, const std::string& old, bool set);

  void UpdateStatistics(const LportStatusMap& map, std::shared_ptr<IStatsStoreFactory> factory);
  void UpdateKCPStats(LportEntry first, uint32_t count, IStatsStoreFactory& factory, LportStatsMap* stats);
  void UpdateSwSecStats(LportEntry first, uint32_t count, IStatsStoreFactory& factory, LportStatsMap* stats);
  void UpdateMacLearningStats(LportEntry first, uint32_t count, IStatsStoreFactory& factory, LportStatsMap* stats);
  void UpdatePortStatistics(const LportStatsMap& stats, IStatsStoreFactory& factory);
  std::shared_ptr<ITargetStatsStore> PortStore(const std::string& port, const LogicalPortInfo& info,
                                               IStatsStoreFactory& factory, bool vector);

  std::unique_ptr<LogicalExporterUtil> cliUtil;
  std::vector<l2::PortStatsRecord> statsBuffer;
  std::shared_ptr<velkdb::VelkDbClientInterface> storeClient;
  std::shared_ptr<VurSessionSource> nodeStatusReporter;
  mutable std::recursive_mutex mutex;
  std::unordered_map<std::string, uint32_t> vniMap;
  bool fullSyncPending = false;
  std::unordered_set<std::string> vifPortSet;
  // The one statistics buffer serves one request at a time.
  std::mutex statsMutex;
};

}  // namespace ozn::exporter
