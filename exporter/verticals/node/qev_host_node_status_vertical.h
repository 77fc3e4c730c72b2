// The host node status vertical of the hypervisor host: the node-status
// request (processors, load, memory, uptime, clock, file systems and
// network interfaces) and the interface statistics by poll and on demand.
// Every value is read from the host at the moment of the request, through
// the host's tools; only the processor count and the map of host-kernel
// NICs to their netstack instances persist between requests.
//
// Handlers run one at a time on the client's serving thread, so the
// members take no lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "exporter/verticals/node/host_output_parsers.h"
#include "exporter/verticals/node/node_vertical_bases.h"

namespace ozn::exporter {

class QevHostNodeStatusVertical : public HostNodeStatusVertical {
 public:
  static constexpr const char* kTargetType = "node_interface";
  // The target error of an interface whose counters could not be read.
  static constexpr int32_t kNoStatsError = -5002;

  explicit QevHostNodeStatusVertical(std::string name);

  void GetNodeStatusProperties(const PullTargetList& targets,
                               std::vector<std::shared_ptr<NodeStatusPropertiesMsg>>& out) override;
  void GetHostNodeInterfaceStatistics(PollStatType type, std::shared_ptr<IStatsStoreFactory> factory) override;
  void GetOnDemandHostNodeInterfaceStatistics(const TargetContextList& targets,
                                              std::shared_ptr<IStatsStoreFactory> factory) override;
  void GetOnDemandHostNodeInterfaceStatistics(const TargetContextNewList& targets,
                                              std::shared_ptr<IStatsStoreFactory> factory) override;
  virtual int32_t GetInterfaceStatCount() const { return int32_t(statIndex_.size()); }

  // Interface discovery, also used by the statistics.
  void GetPxnicNames(std::vector<std::string>& names);
  // Appends every host-kernel NIC found to `names` when given.
  void RefreshNetstackMap(std::vector<std::string>* names);
  const std::map<std::string, std::string>& netstackMap() const { return netstackMap_; }

 protected:
  virtual void InitInterfaceStatIndexMap();

 private:
  using Message = std::shared_ptr<NodeStatusPropertiesMsg>;

  // The status request's steps, in order.
  void SetCpuCores(const Message& message);
  void SetLoadAverage(const Message& message);
  void SetMemInfo(const Message& message);
  int32_t GetMemInfo(const char* command);
  void SetUptime(const Message& message);
  void SetSystemTime(const Message& message);
  void SetFileSystemInfo(const Message& message);
  void SetInterfaceInfo(const Message& message);

  void GetPxnicInterfaces(std::vector<std::string>& names, node::TokenTable& admin, node::TokenTable& link,
                          node::TokenTable& mtu);
  void GetHxkInterfaces(std::vector<std::string>& names, node::HxknicTables& tables);

  // Interface statistics.
  void GetPxnicStatistics(const std::string& nic, node::StatsTable& stats);
  void GetHxkStatistics(const std::string& intf, node::StatsTable& stats);
  void CollectInterfaceStatistics(const std::vector<std::string>& names, node::StatsTable& stats);
  void SetInterfaceStatistics(IStatsStoreFactory& factory, const std::vector<std::string>& names,
                              const node::StatsTable& stats);
  void AddStatByName(const std::string& name, const std::string& value, ITargetStatsStore& store);
  void AddStatByIndex(const std::string& name, const std::string& value, std::vector<int64_t>& vector);
  template <typename List>
  void CollectOnDemand(const List& targets, IStatsStoreFactory& factory);
  bool UseNamedCounters() const { return mpMajorVersion <= 2 && mpMinorVersion <= 3; }

  int32_t processorCount_ = -1;
  std::map<std::string, std::string> netstackMap_;
  std::map<std::string, int32_t> statIndex_;
};

}  // namespace ozn::exporter
