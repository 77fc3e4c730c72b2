// A profile's IPFIX export: the flows of its VIFs turned into data records
// at each poll, packed into messages and sent to its collectors at the end
// of the pass. New and ended flows leave as events once a minute, active
// ones again once the profile's timeout has passed.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "fw_ipfix/ipfix_record.h"

namespace ozn::exporter::fw {

class ILumoIpfixTemplate;
class CLumoIpfixCollectorConfig;

// What the module needs of the profile that owns it.
class IpfixModuleProfile {
 public:
  virtual ~IpfixModuleProfile() = default;
  virtual const std::string& uuidText() const = 0;
  virtual bool isUsed() const = 0;
  virtual ILumoIpfixTemplate* templateV4() = 0;
  virtual ILumoIpfixTemplate* templateV6() = 0;
  // The collector configuration its collectorConfigUuid names; none while
  // the store has none.
  virtual std::shared_ptr<CLumoIpfixCollectorConfig> collectorConfig() const = 0;
  // The controller's poll interval, seconds.
  virtual uint32_t pollInterval() const = 0;
};

struct SentFlowInfo {
  time_t lastExportTime = 0;
  uint64_t packetTotal[2] = {};
  uint64_t octetTotal[2] = {};
  uint8_t age = 0;
};

class CLumoIpfixModule {
 public:
  using Table = std::map<uint32_t, std::map<uint64_t, CLumoIpfixRecord>>;
  using SentFlows = std::map<uint64_t, SentFlowInfo>;

  // `now` gives the wall clock in seconds (none: time()).
  explicit CLumoIpfixModule(IpfixModuleProfile& profile, std::function<time_t()> now = nullptr);
  ~CLumoIpfixModule();
  CLumoIpfixModule(const CLumoIpfixModule&) = delete;
  CLumoIpfixModule& operator=(const CLumoIpfixModule&) = delete;

  static uint32_t GetTemplateType(const KernelFlowRecord* flow);
  // `records` is `count` consecutive flow records as the module returns them,
  // in a buffer of `bytes` (0: count bare records); a record that would run
  // past the buffer ends the walk.
  void AddRecords(const uint8_t* records, uint32_t count, const std::string& vifId, uint32_t activeTimeout,
                  size_t bytes = 0);
  void ExportProfile(uint32_t domain);
  void Dump() const;

  const Table& updateTable() const { return updateTable_; }
  const Table& eventTable() const { return eventTable_; }
  const SentFlows* sentFlows() const { return sentFlows_.get(); }
  uint32_t exportCount() const { return exportCount_; }

  // Event records wait for the minute's export unless more than this many.
  static constexpr size_t kEventBacklog = 2500;

 private:
  struct Previous;
  void AddRecord(const KernelFlowRecord& flow, const uint8_t vif[16], uint32_t activeTimeout, uint32_t type);
  bool TakePrevious(uint64_t flowId, Previous& previous);
  void InsertRecord(Table& table, uint32_t type, uint64_t flowId, const CLumoIpfixRecord& record);
  void SendTemplates(CLumoIpfixCollectorConfig& config, uint32_t domain);
  void consolidateSentRecords();
  void Export(CLumoIpfixCollectorConfig& config, Table& table, uint32_t domain, const char* name);
  int sendRecords(CLumoIpfixCollectorConfig& config, const Table& table, uint32_t domain);
  void ClearTables();

  Table updateTable_;
  Table eventTable_;
  std::unique_ptr<SentFlows> sentFlows_;
  std::unique_ptr<SentFlows> seenSentFlows_;
  uint32_t exportCount_ = 0;
  IpfixModuleProfile& profile_;
  std::function<time_t()> now_;
};

}  // namespace ozn::exporter::fw
