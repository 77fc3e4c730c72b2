/*
 * Builds the factories that profiles and the manager create their export parts from.
 * ProfileExportModule adapts a CLumoIpfixModule to the IpfixExportModule interface by owning one
 * and forwarding each call to it. The lambdas capture the clock and the host firewall by value, so
 * the factories stay usable after Defaults has returned and its arguments are gone.
 */
#include "ipfix_config/ipfix_parts.h"

#include "fw_ipfix/ipfix_module.h"
#include "ipfix_config/config_profile.h"

namespace ozn::exporter::fw {

namespace {

class ProfileExportModule : public IpfixExportModule {
 public:
  ProfileExportModule(IpfixModuleProfile& profile, std::function<time_t()> now) : module_(profile, std::move(now)) {}
  void AddRecords(const uint8_t* records, uint32_t count, const std::string& vif,
                  uint32_t activeTimeoutSeconds) override {
    module_.AddRecords(records, count, vif, activeTimeoutSeconds);
  }
  void ExportProfile(uint32_t observationDomainId) override { module_.ExportProfile(observationDomainId); }
  void Dump() override { module_.Dump(); }

 private:
  CLumoIpfixModule module_;
};

}  // namespace

IpfixParts IpfixParts::Defaults(std::shared_ptr<const IpfixHostFirewall> hostFirewall, std::function<time_t()> now) {
  IpfixParts parts;
  parts.makeTemplate = [](bool ipv6) -> std::unique_ptr<ILumoIpfixTemplate> {
    if (ipv6) return std::make_unique<CLumoIpfixTemplateV6>();
    return std::make_unique<CLumoIpfixTemplateV4>();
  };
  parts.makeModule = [now](CLumoIpfixConfigProfile& profile) {
    return std::make_unique<ProfileExportModule>(profile, now);
  };
  // The uuid is ignored; all configurations made here share the one `hostFirewall` object.
  parts.makeCollectorConfig = [hostFirewall](const UuidKey&) {
    return std::make_shared<CLumoIpfixCollectorConfig>(hostFirewall);
  };
  return parts;
}

}  // namespace ozn::exporter::fw
