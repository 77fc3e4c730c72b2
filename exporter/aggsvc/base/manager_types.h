// The names by which the managers type the pull requests and the answers
// ("__TypeId__" of every message).
#pragma once

namespace ozn::exporter {

inline constexpr const char* kClientDataRequestType = "com.talvor.ozn.management.agg.messaging.ClientDataRequestMsg";
inline constexpr const char* kSummationRequestType =
    "com.talvor.ozn.management.agg.messaging.PullSummationStatsRequestMsg";
inline constexpr const char* kOverwriteRequestType =
    "com.talvor.ozn.management.agg.messaging.PullOverwriteStatsRequestMsg";
inline constexpr const char* kOnDemandRequestType = "com.talvor.ozn.management.agg.messaging.OnDemandStatsRequestMsg";
inline constexpr const char* kSummationResponseType =
    "com.talvor.ozn.management.agg.messaging.SummationStatsResponseMsg";
inline constexpr const char* kOverwriteResponseType =
    "com.talvor.ozn.management.agg.messaging.OverwriteStatsResponseMsg";
inline constexpr const char* kOnDemandResponseType =
    "com.talvor.ozn.management.agg.messaging.OnDemandStatsResponseMsg";

}  // namespace ozn::exporter
