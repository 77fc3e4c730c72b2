// Flood protection of the firewall filters from the ports' flood profiles.
#include "agents/config/dfw/dfw_filter_feature.h"

#include "agents/config/dfw/dfw_filter_config.h"
#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_text.h"

namespace CfgAgent {

namespace {

namespace v = talvor::ozn::velkdb;
using LumoFirewall::FWFloodCfg_t;

const FeatureTexts kFloodTexts = {
    .destroyed = "dfw: Destroyed DfwFloodFeature instance",
    .stopped = "dfw: DfwFloodConfig stopped",
    .callback = "dfw: dfw flood monitor callback called, fullsync : %1, update size: %2",
    .emptyProfiles = "dfw: received empty new profile for LSP %1",
    .received = "dfw: SetConfig: received new flood profile for LSP %1: %2",
    .unhandled = "dfw: SetConfig: unhandled profile type %1",
    .updated = "dfw: dfw flood profile updated, request map sizes: %1",
    .processing = "dfw: DfwFloodFeature::processConfig invoked to process config: %1, %2, %3, %4",
    .cleanedUp = "dfw: cleaned up flood config for deleted vif %1",
    .applyNew = "dfw: apply flood config (new) for vif %1 (lsp id %2)",
    .applyDefault = "dfw: apply flood config (default) for vif %1 (lsp id %2)",
    .skipping = "dfw: skipping vif %1 (lsp id %2) - no new flood config",
    .queried = "dfw: ProcessConfig: received new flood profile for LSP %1: %2",
    .invalidType = "dfw: ProcessConfig: invalid profile type %1 for LSP %2",
    .configuredNew = "dfw: configure flood for newly added vif %1 (lsp id %2)",
    .configuredNewLevel = LEVEL_INFO,
    .notApplied = "dfw: some flood config didn't get applied",
    .done = "dfw: process flood config done",
};

bool LimitsFit(const v::DfwFloodProfileMsg& flood) {
  return flood.udp_active_flow_limit() <= kFloodLimitMax && flood.icmp_active_flow_limit() <= kFloodLimitMax &&
         flood.tcp_half_open_conn_limit() <= kFloodLimitMax && flood.other_active_conn_limit() <= kFloodLimitMax;
}

}  // namespace

const FWFloodCfg_t defaultFloodConfig{};

DfwFloodFeature::DfwFloodFeature(DfwMain* dfwMain, DfwFilterConfig* filterConfig)
    : DfwProfileFeature(dfwMain, filterConfig, kFloodTexts) {
  DFW_LOG(LEVEL_INFO, "dfw: Created DfwFloodFeature instance");
}

DfwFloodFeature::~DfwFloodFeature() { DFW_LOG(LEVEL_INFO, kFloodTexts.destroyed); }

FWFloodCfg_t DfwFloodFeature::parseProfile(const ProfileMsg& profile) const {
  if (!profile.has_profile_type() || profile.profile_type() != v::DFW_FLOOD || !profile.has_dfw_flood_profile() ||
      !LimitsFit(profile.dfw_flood_profile())) {
    DFW_LOG(LEVEL_ERROR, "dfw: bad flood profile %1", profile.ShortDebugString()).tag("errorCode:LCP01153");
    return defaultFloodConfig;
  }
  const v::DfwFloodProfileMsg& flood = profile.dfw_flood_profile();
  FWFloodCfg_t record{};
  record.udpLimit = flood.udp_active_flow_limit();
  record.icmpLimit = flood.icmp_active_flow_limit();
  record.tcpHalfOpenLimit = flood.tcp_half_open_conn_limit();
  record.otherLimit = flood.other_active_conn_limit();
  record.synCache = flood.enable_syncache() ? 1 : 0;
  record.ackSpoof = flood.enable_ack_spoofing() ? 1 : 0;
  record.rstSpoof = flood.enable_rst_spoofing() ? 1 : 0;
  return record;
}

void DfwFloodFeature::applyConfig(const std::string& vif, const FWFloodCfg_t& record,
                                  const FilterRecord& filter) const {
  DFW_LOG(LEVEL_DEBUG, "dfw: realizing flood config on filter %1 of vif %2", filter.info.filterName, vif);
  marrow_port_ port;
  MakeFilterPort(filter.info, port);
  FWFloodCfg_t body = record;
  ReportFilterSetting(FW_SetFloodCfg(filterConfig->LibHandle(), &port, nullptr, &body),
                      "dfw: failed to apply flood config for filter %1 of vif %2: %3", vif, filter);
}

}  // namespace CfgAgent
