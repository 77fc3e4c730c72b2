// What a profile and the manager need of the IPFIX message format, the
// export module and the collectors, taken through small interfaces so the
// daemon can hand in the real classes; StandIns() keeps what it is given
// and sends nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ipfix_config/uuid_key.h"
#include "talvor/ozn/firewall/firewall_common.pb.h"
#include "talvor/ozn/firewall/firewall_lcp.pb.h"

namespace ozn::exporter::fw {

class CLumoIpfixConfigProfile;

// The IPv4 or IPv6 record template of a profile.
class IpfixTemplate {
 public:
  virtual ~IpfixTemplate() = default;
  // Without a selection every field of the template is enabled.
  virtual void Configure(const talvor::ozn::firewall::TemplateParamsMsg* selection) = 0;
};

// A profile's record tables and export cycle.
class IpfixExportModule {
 public:
  virtual ~IpfixExportModule() = default;
  // `records` holds `count` consecutive kernel flow records of one VIF.
  virtual void AddRecords(const uint8_t* records, uint32_t count, const std::string& vif,
                          uint32_t activeTimeoutSeconds) = 0;
  virtual void ExportProfile(uint32_t observationDomainId) = 0;
  virtual void Dump() = 0;
};

// A collector configuration: the collectors a profile's messages go to.
class IpfixCollectorTarget {
 public:
  virtual ~IpfixCollectorTarget() = default;
  // Keeps the message (its ipfix_collector_config is set); non-zero on failure.
  virtual int Apply(std::unique_ptr<talvor::ozn::firewall::LcpFirewallMsg> msg) = 0;
};

struct IpfixParts {
  std::function<std::unique_ptr<IpfixTemplate>(bool ipv6)> makeTemplate;
  // The module keeps a reference to its profile, which outlives it.
  std::function<std::unique_ptr<IpfixExportModule>(CLumoIpfixConfigProfile&)> makeModule;
  std::function<std::shared_ptr<IpfixCollectorTarget>(const UuidKey&)> makeCollectorConfig;

  static IpfixParts StandIns();
};

}  // namespace ozn::exporter::fw
