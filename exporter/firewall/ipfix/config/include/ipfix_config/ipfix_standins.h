// Stand-ins for the IPFIX parts until the daemon wires the real ones: a
// template that remembers its field selection, a collector configuration
// that keeps its message, a module that drops what it is given.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "ipfix_config/ipfix_parts.h"

namespace ozn::exporter::fw {

class KeptTemplate : public IpfixTemplate {
 public:
  void Configure(const talvor::ozn::firewall::TemplateParamsMsg* selection) override;
  // Empty when every field is enabled.
  std::optional<talvor::ozn::firewall::TemplateParamsMsg> selection() const;
  unsigned configured() const;

 private:
  mutable std::mutex mutex_;
  std::optional<talvor::ozn::firewall::TemplateParamsMsg> selection_;
  unsigned configured_ = 0;
};

class KeptCollectorConfig : public IpfixCollectorTarget {
 public:
  int Apply(std::unique_ptr<talvor::ozn::firewall::LcpFirewallMsg> msg) override;
  std::vector<talvor::ozn::firewall::IpfixCollectorMsg> Collectors() const;

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<talvor::ozn::firewall::LcpFirewallMsg> msg_;
};

class IdleExportModule : public IpfixExportModule {
 public:
  void AddRecords(const uint8_t*, uint32_t, const std::string&, uint32_t) override {}
  void ExportProfile(uint32_t) override {}
  void Dump() override;
};

}  // namespace ozn::exporter::fw
