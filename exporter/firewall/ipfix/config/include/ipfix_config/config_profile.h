// One firewall IPFIX configuration: the VIFs it applies to, its timeout,
// observation domain, priority, collector configuration and templates, and
// the export module that collects its VIFs' flows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fw_ipfix/ipfix_module.h"
#include "ipfix_config/ipfix_parts.h"
#include "ipfix_config/uuid_key.h"
#include "talvor/ozn/firewall/firewall_lcp.pb.h"

namespace ozn::exporter::fw {

class CLumoIpfixConfigManager;

// A copy of a profile's fields, taken under the manager's lock.
struct ProfileFields {
  UuidKey uuid{};
  std::string uuidText;
  uint32_t activeFlowExportTimeout = 0;
  uint32_t priority = 0;
  uint32_t observationDomainId = 0;
  UuidKey collectorConfigUuid{};
  talvor::ozn::firewall::LcpAppliedToMsg appliedTo;
  bool isUsed = false;
  long useCount = 0;
};

// Fields change only under the manager's lock (Update takes it), and every
// reader on another thread holds that lock too; the profile has none itself.
// Its export module reads it through IpfixModuleProfile, under that lock.
class CLumoIpfixConfigProfile : public IpfixModuleProfile {
 public:
  static constexpr int kUpdateFailed = 3;

  CLumoIpfixConfigProfile(const UuidKey& uuid, CLumoIpfixConfigManager& manager, const IpfixParts& parts);
  ~CLumoIpfixConfigProfile() override;
  CLumoIpfixConfigProfile(const CLumoIpfixConfigProfile&) = delete;
  CLumoIpfixConfigProfile& operator=(const CLumoIpfixConfigProfile&) = delete;

  // Applies the message's ipfix_dfw_config; 0, or kUpdateFailed with the
  // profile unchanged. Not under the manager's lock: it takes it.
  int Update(std::unique_ptr<talvor::ozn::firewall::LcpFirewallMsg> msg);
  // Offers the VIFs of its ports and containers to the manager's VIF map.
  int UpdateVifProfile();

  // Manager's lock held for these.
  bool IsVifCovered(const std::string& vif) const;
  void Dump();
  void Export();
  void AddRecords(const uint8_t* records, uint32_t count, const std::string& vif);
  ProfileFields Fields() const;

  const UuidKey& uuid() const { return uuid_; }
  const std::string& uuidText() const override { return uuidText_; }
  uint32_t priority() const { return priority_; }
  uint32_t activeFlowExportTimeout() const { return activeFlowExportTimeout_; }
  uint32_t observationDomainId() const { return observationDomainId_; }
  const UuidKey& collectorConfigUuid() const { return collectorConfigUuid_; }
  ILumoIpfixTemplate* templateV4() override { return templateV4_.get(); }
  ILumoIpfixTemplate* templateV6() override { return templateV6_.get(); }
  std::shared_ptr<CLumoIpfixCollectorConfig> collectorConfig() const override;
  uint32_t pollInterval() const override;
  bool isUsed() const override { return isUsed_; }
  void setUsed(bool used) { isUsed_ = used; }

 private:
  struct Change {
    int result = 0;
    bool offerVifs = false;
  };
  Change ApplyFields(const talvor::ozn::firewall::LcpIpfixDfwConfigMsg& config);
  void ConfigureTemplates(const talvor::ozn::firewall::LcpIpfixDfwConfigMsg& config);
  std::vector<std::string> ContainerVifs() const;

  CLumoIpfixConfigManager& manager_;
  const IpfixParts parts_;
  talvor::ozn::firewall::LcpAppliedToMsg appliedTo_;
  UuidKey uuid_;
  std::string uuidText_;
  uint32_t activeFlowExportTimeout_ = 1;
  uint32_t priority_ = 0;
  uint32_t observationDomainId_ = 0;
  UuidKey collectorConfigUuid_{};
  std::unique_ptr<ILumoIpfixTemplate> templateV4_;
  std::unique_ptr<ILumoIpfixTemplate> templateV6_;
  std::unique_ptr<IpfixExportModule> module_;
  bool isUsed_ = false;
};

}  // namespace ozn::exporter::fw
