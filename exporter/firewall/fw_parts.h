// What the firewall vertical, its poll thread and its command socket ask of
// the firewall components they drive: the filter table's aggregator, the
// flow-analytics manager with its aggregator, profile client and interface
// statistics, the threshold manager and the IPFIX configuration. Each is a
// small abstract class so that the process wires the real objects in at
// start-up; none of them is owned here beyond the shared references.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fwchannel/rule_counters.h"

struct json;

namespace ozn::velkdb {
class VelkDbClientInterface;
}

namespace ozn::exporter::firewall {

class CDFWKafkaClient;

// The filter table's aggregator: flows, rule statistics, filter names.
class FilterCollector {
 public:
  virtual ~FilterCollector() = default;
  virtual bool ConfigFlow() = 0;
  virtual bool CollectFlows() = 0;
  virtual bool UpdateKifStats() = 0;
  // absolute: totals since each filter's first poll; else the table
  // published by the last collection.
  virtual bool GetRuleStats(DFWRuleStatsMap& out, bool absolute) = 0;
  virtual void GetFilterNames(std::vector<std::string>& out) = 0;
  virtual void GetVifIds(std::vector<std::string>& out) = 0;
};

// The flow aggregator's settings, copied under its lock.
struct AggregatorSettings {
  bool enabled = false;
  bool collectActive = false;
  uint32_t maxAggregatedFlows = 0;
  uint32_t maxActiveFlows = 0;
  uint16_t exportInterval = 0;
  uint16_t longLivedInterval = 0;
  uint8_t l7AttributeExport = 0;
  uint8_t l7CopyMode = 0;
  uint32_t mask = 0;
  std::vector<std::string> v4Cidr, v4Ip, v6Cidr, v6Ip;
  // Application id -> protocol number -> ports, in stored order.
  std::map<uint32_t, std::map<uint32_t, std::vector<uint32_t>>> appIdPortMap;
};

enum class FlowKind { kAggregated, kActive };

// One flow descriptor of a copied flow map: fills the given JSON object,
// false when it put nothing in. Null for an entry without a descriptor.
using FlowToJson = std::function<bool(struct json* object)>;

class FlowAggregatorView {
 public:
  virtual ~FlowAggregatorView() = default;
  virtual AggregatorSettings Settings() = 0;
  // The application's name; empty when it has none.
  virtual std::string AppName(uint32_t appId) = 0;
  virtual uint32_t Mask() = 0;
  virtual void SetMask(uint32_t mask) = 0;
  virtual void SetL7AttributeExport(uint8_t value) = 0;
  virtual void SetL7CopyMode(uint8_t value) = 0;
  virtual bool SetDump(bool now, bool asJson, const std::string& path) = 0;
  virtual void ClearDump() = 0;
  // A copy of the flow map, in map order.
  virtual std::vector<FlowToJson> CopyFlows(FlowKind kind) = 0;
};

class KifStatsView {
 public:
  virtual ~KifStatsView() = default;
  virtual bool SetDump(bool now, bool asJson, const std::string& path) = 0;
  virtual bool ClearDump() = 0;
};

class PaceProfileView {
 public:
  virtual ~PaceProfileView() = default;
  virtual bool SetDefaultConfig(bool enable, const std::string& broker) = 0;
};

// The flow-analytics manager: poll boundaries, stop, and its objects (each
// may be absent; a null result means so).
class FlowAnalytics {
 public:
  virtual ~FlowAnalytics() = default;
  virtual bool BeginPoll() = 0;
  virtual bool EndPoll() = 0;
  virtual bool Stop() = 0;
  virtual std::shared_ptr<FlowAggregatorView> Aggregator() = 0;
  virtual std::shared_ptr<KifStatsView> KifStats() = 0;
  virtual std::shared_ptr<PaceProfileView> Profile() = 0;
  virtual std::shared_ptr<CDFWKafkaClient> Kafka() = 0;
};

class ThresholdMonitor {
 public:
  virtual ~ThresholdMonitor() = default;
  virtual void MonitorThresholds() = 0;
};

// The commands whose replies come from the IPFIX configuration, the
// container and switch registries and the threshold manager: given the
// command's arguments, the reply's list (a new JSON value). Unset: "none".
using ListQuery = std::function<struct json*(const std::vector<std::string>& args)>;

struct FirewallParts {
  std::shared_ptr<FilterCollector> collector;
  std::shared_ptr<FlowAnalytics> analytics;
  std::shared_ptr<ThresholdMonitor> thresholds;
  // Hands the store client to the components that follow the store.
  std::function<void(std::shared_ptr<velkdb::VelkDbClientInterface> storeClient)> storeClientSink;
  // By command name ("get/profiles", "get/container", "get/groups",
  // "get/lss", "get/lsps", "get/ipfixstats", "get/vifmap", "get/thresholds").
  std::map<std::string, ListQuery> queries;
  // After the reply of "get/ipfixstats": the diagnostic dumps.
  std::function<void()> afterIpfixStats;
};

// The process's parts; set once by the daemon before start-up.
void SetFirewallParts(FirewallParts parts);
// A copy: the shared references keep the parts alive for the caller.
FirewallParts GetFirewallParts();

}  // namespace ozn::exporter::firewall
