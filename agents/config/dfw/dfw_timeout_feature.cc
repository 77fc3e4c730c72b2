// Session timeouts of the firewall filters from the ports' session-timer
// profiles: each call sets the eleven timeouts a profile carries and leaves
// the filter's others as they are.
#include "agents/config/dfw/dfw_filter_feature.h"

#include "agents/config/dfw/dfw_filter_config.h"
#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_text.h"

namespace CfgAgent {

namespace {

namespace v = talvor::ozn::velkdb;
using LumoFirewall::FWInstTimeout_;

const FeatureTexts kTimeoutTexts = {
    .destroyed = "dfw: Destroyed DfwTimeoutFeature instance",
    .stopped = "dfw: DfwTimeoutFeature stopped",
    .callback = "dfw: dfw timeout monitor callback called, fullsync : %1, update size: %2",
    .emptyProfiles = "dfw: reveiced empty new profile for LSP %1",
    .received = "dfw: SetConfig: received new timeout profile for LSP %1: %2",
    .unhandled = "dfw: SetConfig: unhandled profile type %1",
    .updated = "dfw: dfw timer profile updated, request map sizes: %1",
    .processing = "dfw: DfwTimeoutFeature::processConfig invoked to process config: %1, %2, %3, %4",
    .cleanedUp = "dfw: cleaned up timeout config for deleted vif %1",
    .applyNew = "dfw: apply timeout config (new) for vif %1 (lsp id %2)",
    .applyDefault = "dfw: apply timeout config (default) for vif %1 (lsp id %2)",
    .skipping = "dfw: skip vif %1 (lsp id %2) for no new timeout config",
    .queried = "dfw: ProcessConfig: received new timeout profile for LSP %1: %2",
    .invalidType = "dfw: ProcessConfig: invalid profile type %1",
    .configuredNew = "dfw: configured timeout for newly added vif %1",
    .configuredNewLevel = LEVEL_TRACE,
    .notApplied = "dfw: some timeout config didn't get applied",
    .done = "dfw: process timeout config done",
};

// The profile's timeouts are fields 1 to 11, in the order of the library's
// timeouts from "dfw.tcp.first_packet" to "dfw.icmp.error_reply".
using P = v::DfwSessionTimerProfileMsg;
constexpr int kFirstTimeoutField = P::kTcpFirstPacketFieldNumber;
static_assert(P::kIcmpErrorReplyFieldNumber == kFirstTimeoutField + int(kProfileTimeoutCount) - 1);

}  // namespace

// Seconds, flags clear.
FWInstTimeout_ defaultTimeoutConfig = {
    {120, 30, 43200, 120, 45, 20, 60, 30, 60, 20, 10, 60, 30, 60, 30, 10, 200000, 270000, 0, 60, 600, 600, 120},
    {},
    0};

DfwTimeoutFeature::DfwTimeoutFeature(DfwMain* dfwMain, DfwFilterConfig* filterConfig)
    : DfwProfileFeature(dfwMain, filterConfig, kTimeoutTexts) {
  for (unsigned slot = 0; slot < kProfileTimeoutCount; ++slot) defaultTimeoutConfig.valid[slot] = 1;
  DFW_LOG(LEVEL_INFO, "dfw: Created DfwTimeoutFeature instance");
}

DfwTimeoutFeature::~DfwTimeoutFeature() { DFW_LOG(LEVEL_INFO, kTimeoutTexts.destroyed); }

FWInstTimeout_ DfwTimeoutFeature::parseProfile(const ProfileMsg& profile) const {
  FWInstTimeout_ record = defaultTimeoutConfig;
  if (!profile.has_profile_type() || profile.profile_type() != v::DFW_SESSION_TIMER ||
      !profile.has_dfw_session_timer_profile()) {
    DFW_LOG(LEVEL_ERROR, "dfw: bad session timeout profile %1", profile.ShortDebugString())
        .tag("errorCode:LCP01153");
    return record;
  }
  const P& timers = profile.dfw_session_timer_profile();
  const google::protobuf::Reflection* reflection = timers.GetReflection();
  for (unsigned slot = 0; slot < kProfileTimeoutCount; ++slot) {
    const google::protobuf::FieldDescriptor* field =
        P::descriptor()->FindFieldByNumber(kFirstTimeoutField + int(slot));
    if (reflection->HasField(timers, field)) record.value[slot] = reflection->GetUInt32(timers, field);
  }
  return record;
}

void DfwTimeoutFeature::applyConfig(const std::string& vif, const FWInstTimeout_& record,
                                    const FilterRecord& filter) const {
  DFW_LOG(LEVEL_DEBUG, "dfw: realizing timeout config on filter %1 of vif %2", filter.info.filterName, vif);
  marrow_port_ port;
  MakeFilterPort(filter.info, port);
  FWInstTimeout_ body = record;
  ReportFilterSetting(FW_SetTimeout(filterConfig->LibHandle(), &port, nullptr, &body),
                      "dfw: failed to apply timeout config to filter %1 of vif %2: %3", vif, filter);
}

}  // namespace CfgAgent
