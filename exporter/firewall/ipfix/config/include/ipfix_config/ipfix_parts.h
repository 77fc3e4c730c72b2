// The classes a profile and the manager build their export from: the
// IPFIX templates, the export module and the collector configurations.
// Defaults() gives the real ones; tests hand in their own where they watch
// what reaches a module.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "fw_ipfix/ipfix_collector.h"
#include "fw_ipfix/ipfix_template.h"
#include "ipfix_config/uuid_key.h"

namespace ozn::exporter::fw {

class CLumoIpfixConfigProfile;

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

struct IpfixParts {
  std::function<std::unique_ptr<ILumoIpfixTemplate>(bool ipv6)> makeTemplate;
  // The module keeps a reference to its profile, which outlives it.
  std::function<std::unique_ptr<IpfixExportModule>(CLumoIpfixConfigProfile&)> makeModule;
  std::function<std::shared_ptr<CLumoIpfixCollectorConfig>(const UuidKey&)> makeCollectorConfig;

  // The real classes. `hostFirewall` (none: the process default) is where
  // collectors put their ruleset files and how they refresh the host
  // firewall; `now` is the modules' wall clock (none: time()).
  static IpfixParts Defaults(std::shared_ptr<const IpfixHostFirewall> hostFirewall = nullptr,
                             std::function<time_t()> now = nullptr);
};

}  // namespace ozn::exporter::fw
