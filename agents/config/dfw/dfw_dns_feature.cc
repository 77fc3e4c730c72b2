// The DNS cache's time to live on the firewall filters from the ports' DNS
// profiles.
#include "agents/config/dfw/dfw_filter_feature.h"

#include "agents/config/dfw/dfw_filter_config.h"
#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_text.h"
#include "lumofw/dnsprofile_cmds.h"

namespace CfgAgent {

namespace {

namespace v = talvor::ozn::velkdb;

const FeatureTexts kDnsTexts = {
    .destroyed = "dfw: Destroyed DfwDnsProfileConfigFeature instance",
    .stopped = "dfw: DfwDnsProfileConfigFeature stopped",
    .callback = "dfw: dfw dns profile callback called, fullsync : %1, update size: %2",
    .emptyProfiles = nullptr,
    .received = "dfw: received dns profile for LSP %1: %2",
    .unhandled = "dfw: unhandled profile type %1",
    .updated = "dfw: dfw dns profile updated, request map sizes: %1",
    .processing = "dfw: DfwDnsProfileConfigFeature::processConfig invoked to process config: %1, %2, %3, %4",
    .cleanedUp = "dfw: cleaned up dns profile for deleted vif %1",
    .applyNew = "dfw: apply dns profile for vif %1 (lsp id %2)",
    .applyDefault = "dfw: apply default dns profile for vif %1 (lsp id %2)",
    .skipping = "dfw: skip vif %1 (lsp id %2)",
    .queried = "dfw: received dns profile for LSP %1: %2",
    .invalidType = "dfw: invalid profile type %1",
    .configuredNew = "dfw: configured dns profile for newly added vif %1",
    .configuredNewLevel = LEVEL_TRACE,
    .notApplied = "dfw: failed to apply dns profile on some vifs",
    .done = "dfw: process dns profile config done",
};

void LogBadProfile(const google::protobuf::Message& part) {
  DFW_LOG(LEVEL_ERROR, "dfw: bad dns profile %1", part.ShortDebugString()).tag("errorCode:LCP01153");
}

}  // namespace

TTLConfig DfwDnsProfileConfigFeature::defaultTTLConfig{TTLConfig::AUTO, 0};

DfwDnsProfileConfigFeature::DfwDnsProfileConfigFeature(DfwMain* dfwMain, DfwFilterConfig* filterConfig)
    : DfwProfileFeature(dfwMain, filterConfig, kDnsTexts) {
  DFW_LOG(LEVEL_INFO, "dfw: Created DfwDnsProfileConfigFeature instance");
}

DfwDnsProfileConfigFeature::~DfwDnsProfileConfigFeature() { DFW_LOG(LEVEL_INFO, kDnsTexts.destroyed); }

TTLConfig DfwDnsProfileConfigFeature::parseProfile(const ProfileMsg& profile) const {
  if (!profile.has_profile_type() || profile.profile_type() != v::DFW_DNS || !profile.has_dfw_dns_profile()) {
    LogBadProfile(profile);
    return defaultTTLConfig;
  }
  const v::DfwDnsProfileMsg& dns = profile.dfw_dns_profile();
  if (!dns.has_ttl_msg()) {
    LogBadProfile(dns);
    return defaultTTLConfig;
  }
  const v::DfwDnsTtlMsg& ttl = dns.ttl_msg();
  if (!ttl.has_ttl_type()) {
    LogBadProfile(ttl);
    return defaultTTLConfig;
  }
  TTLConfig record = defaultTTLConfig;
  if (ttl.ttl_type() == v::DFW_DNS_AUTO) {
    record = {TTLConfig::AUTO, 0};
  } else if (ttl.ttl_type() == v::DFW_DNS_NEVER_EXPIRE) {
    record = {TTLConfig::NEVER_EXPIRE, 0};
  } else if (ttl.ttl_type() == v::DFW_DNS_USE_TTL && ttl.has_ttl()) {
    record = {TTLConfig::USE_TTL, ttl.ttl()};
  }
  DFW_LOG(LEVEL_DEBUG, "dfw: successfully parsed ttl config flag : %1 ttl : %2", record.mode, record.ttl);
  return record;
}

void DfwDnsProfileConfigFeature::applyConfig(const std::string& vif, const TTLConfig& record,
                                             const FilterRecord& filter) const {
  DFW_LOG(LEVEL_DEBUG, "dfw: realizing dns profile on filter %1 of vif %2", filter.info.filterName, vif);
  marrow_port_ port;
  MakeFilterPort(filter.info, port);
  ReportFilterSetting(FW_SetDnsConfigProfile(filterConfig->LibHandle(), &port, record.mode, record.ttl),
                      "dfw: failed to apply dns profile to filter %1 of vif %2: %3", vif, filter);
}

}  // namespace CfgAgent
