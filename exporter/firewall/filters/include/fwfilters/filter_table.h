// The filters the firewall module runs on this host, read each poll: their
// flow records go on to IPFIX and flow analytics, and every sixth poll their
// per-rule counters become increases since each filter's first poll, summed
// for the host.
//
// Lock order: the table's lock, then the channel's mutex (taken inside every
// channel call), then the aggregator's statistics lock (publication) and
// whatever the links take inside.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fwchannel/flow_ioctl.h"
#include "fwchannel/rule_counters.h"
#include "lumofw/locks.h"

namespace ozn::exporter {

// Where a poll's results go. Set once, before the first poll; an empty one
// is skipped.
struct FilterTableLinks {
  // IPFIX: the VIFs of this poll, one VIF's flow records, the end of the pass.
  std::function<void(const std::vector<std::string>& vifIds)> ipfixUpdateFilters;
  std::function<void(const std::string& vifId, const uint8_t* records, uint32_t count, uint32_t bytes)>
      ipfixAddVifRecords;
  std::function<void()> ipfixExportAll;
  std::function<void(uint32_t seconds)> ipfixSetPollInterval;
  // Flow analytics: one filter's flow records (copied by the receiver: they
  // lie in the channel's buffer), whether this poll opened an export cycle,
  // the name of the interface-statistics topic, one filter's statistics.
  std::function<void(const uint8_t* records, uint32_t count, uint32_t bytes, const uint8_t* filterRecord)>
      aggregatorAddFlows;
  std::function<bool()> exportCycleOpen;
  std::function<std::string()> kifTopicName;
  std::function<void(const uint8_t* filterRecord, const uint8_t* block)> kifAddStats;
};

inline constexpr uint32_t kFlowsReadPerFilter = 100000;
inline constexpr uint32_t kFlowsUsedPerFilter = 50000;

class FilterFlowCollector {
 public:
  explicit FilterFlowCollector(const FilterTableLinks& links) : links_(links) {}
  // One filter's flow records to the links; 0 or the channel's code.
  int Collect(ILumoFlowIoctl* channel, const uint8_t* filterRecord);

 private:
  const FilterTableLinks& links_;
};

struct FilterEntry {
  bool stale = false;
  std::string name;
  std::array<uint8_t, kFilterRecordSize> record{};
  std::unique_ptr<FilterFlowCollector> collector;
  DFWRuleStatsMap cumulativeSum;
  DFWRuleStatsMap prevSum;
  DFWRuleStatsMap firstPollDat;
  bool isFirstPoll = true;
};

class CLumoFilterTable {
 public:
  // The process's table on the host's channel; throws the library's
  // out-of-memory exception when it cannot be made.
  static CLumoFilterTable* GetInstance();

  explicit CLumoFilterTable(std::unique_ptr<ILumoFlowIoctl> channel);
  CLumoFilterTable(const CLumoFilterTable&) = delete;
  CLumoFilterTable& operator=(const CLumoFilterTable&) = delete;

  void SetLinks(FilterTableLinks links) { links_ = std::move(links); }
  const FilterTableLinks& links() const { return links_; }

  int SetFlowEnabled(bool enabled);
  int UpdateFilters();
  bool AddFilter(const uint8_t* record);
  void CleanupStaleFilters();
  int CollectFlows();
  // Polls every filter's rule counters and hands this poll's host totals
  // to `publish`, under the table's lock.
  int UpdateRuleStats(const std::function<void(const DFWRuleStatsMap&)>& publish);
  int UpdateKifStats();
  int SetCopyMode(uint8_t mode);
  void GetFilterNames(std::vector<std::string>& out);
  void GetVifIds(std::vector<std::string>& out);
  void SumFirstPollStats(DFWRuleStatsMap& into);
  void Dump();

 private:
  void Guarded(const FilterEntry& e, bool flowRead, const std::function<void()>& fn);
  void PollRules(FilterEntry& e, const DFWRuleStatsMap& polled, DFWRuleStatsMap& result);
  LumoIoctl* base();

  std::map<std::string, std::unique_ptr<FilterEntry>> filters_;
  bool flowEnabled_ = false;
  std::unique_ptr<ILumoFlowIoctl> channel_;
  FilterTableLinks links_;
  Locks::Mutex mFilterStructLock;
};

class DFWSystemAggregator {
 public:
  // The process's aggregator on the process's table; null (logged) when it
  // cannot be made.
  static DFWSystemAggregator* GetInstance();

  explicit DFWSystemAggregator(CLumoFilterTable& table) : table_(table) {}

  bool ConfigFlow();
  bool CollectFlows();
  bool UpdateKifStats();
  bool GetRuleStats(DFWRuleStatsMap& out, bool absolute);
  void PublishRuleStats(const DFWRuleStatsMap& stats);
  void GetFilterNames(std::vector<std::string>& out) { table_.GetFilterNames(out); }
  void GetVifIds(std::vector<std::string>& out) { table_.GetVifIds(out); }
  void Dump() { table_.Dump(); }
  uint32_t pollCount() const { return pollCount_; }

 private:
  CLumoFilterTable& table_;
  DFWRuleStatsMap stats_;
  uint32_t pollCount_ = 0;
  Locks::Mutex mStatsMapLock;
};

}  // namespace ozn::exporter
