// The reading side of the load-balancer vertical: counters of a service's
// virtual servers and pools, from the firewall module through the firewall
// library.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "exporter/verticals/lb/dlb_stats.h"

namespace ozn::exporter::dlb {

class DlbAgentIf {
 public:
  virtual ~DlbAgentIf() = default;
  // Each returns null on failure.
  virtual std::shared_ptr<DlbStats> GetLbsStats(const std::string& service) = 0;
  virtual std::shared_ptr<DlbStats> GetVServersStats(const std::string& service) = 0;
  virtual std::shared_ptr<DlbStats> GetVServerStats(const std::string& service, const std::string& vserver) = 0;
  virtual std::shared_ptr<DlbStats> GetPoolsStats(const std::string& service) = 0;
  virtual std::shared_ptr<DlbStats> GetPoolStats(const std::string& service, const std::string& pool) = 0;
};

class DlbIoCtlAgent : public DlbAgentIf {
 public:
  std::shared_ptr<DlbStats> GetLbsStats(const std::string& service) override;
  std::shared_ptr<DlbStats> GetVServersStats(const std::string& service) override;
  std::shared_ptr<DlbStats> GetVServerStats(const std::string& service, const std::string& vserver) override;
  std::shared_ptr<DlbStats> GetPoolsStats(const std::string& service) override;
  std::shared_ptr<DlbStats> GetPoolStats(const std::string& service, const std::string& pool) override;

  // Appends what the module reports for the service; 1 on success, 0 on
  // failure. `target` (may be null) narrows a virtual-server or pool query.
  int GetDLBStats(const char* service, bool vservers, bool pools, const char* target,
                  std::vector<DlbVServerStats>& vs_list, std::vector<DlbPoolStats>& pool_list);

 private:
  std::shared_ptr<DlbStats> One(const std::string& service, bool vservers, bool pools, const char* target);
};

}  // namespace ozn::exporter::dlb
