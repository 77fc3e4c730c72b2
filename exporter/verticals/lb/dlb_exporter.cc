#include "exporter/verticals/lb/dlb_exporter.h"

#include "exporter/aggsvc/base/agg_log.h"

namespace ozn::exporter {

using namespace dlb;

namespace {

constexpr const char* kErrService = "errorCode:MPA12003";
constexpr const char* kErrUnsupported = "errorCode:MPA12004";
constexpr size_t kServiceEntries = 9;
constexpr int64_t kNotAvailable = -1;

// The lines of one statistics kind that the agent serves.
struct Served {
  const char* handler;
  const char* arrival;  // %s handler, %d type, then the ids
  const char* failure;  // %s handler, then the ids
  const char* success;  // %s handler, %s the stats text
  bool withTarget;
};

const Served* ServedKind(int32_t type) {
  static const Served kLbs{"LBStatsHandler", "[DLBExporter][%s] Gots stats query[%d] for DLB: %s",
                           "[DLBExporter][%s] Cannot get LB stats for DLB: %s", "[DLBExporter][%s] DLB LBS stats: %s",
                           false};
  static const Served kVServer{"VServerStatsHandler",
                               "[DLBExporter][%s] Got virtual server stats query[%d] for LBS %s: VServer: %s",
                               "[DLBExporter][%s] Cannot get stats for vserver with DLB: %s VServer: %s",
                               "[DLBExporter][%s] DLB virtual server stats: %s", true};
  static const Served kVServers{"VServersStatsHandler",
                                "[DLBExporter][%s] Got virtual servers stats query[%d] for DLB: %s",
                                "[DLBExporter][%s] Cannot get stats for all vservers with DLB: %s",
                                "[DLBExporter][%s] DLB virtual servers stats: %s", false};
  static const Served kPool{"PoolStatsHandler", "[DLBExporter][%s] Got pool stats query[%d] for DLB: %s Pool: %s",
                            "[DLBExporter][%s] Cannot get stats for pool with DLB: %s Pool: %s",
                            "[DLBExporter][%s] DLB pool stats: %s", true};
  static const Served kPools{"PoolsStatsHandler", "[DLBExporter][%s] Got pools stats query[%d] for target %s",
                             "[DLBExporter][%s] Cannot get stats for all pools with DLB: %s",
                             "[DLBExporter][%s] DLB pools stats: %s", false};
  switch (type) {
    case DlbExporter::kLbsStats:
      return &kLbs;
    case DlbExporter::kVServerStats:
      return &kVServer;
    case DlbExporter::kVServersStats:
      return &kVServers;
    case DlbExporter::kPoolStats:
      return &kPool;
    case DlbExporter::kPoolsStats:
      return &kPools;
  }
  return nullptr;
}

void LogUnserved(int32_t type) {
  if (type == DlbExporter::kHaStats) {
    AGG_LOG(OZN_ERROR).tag(kErrUnsupported).put("[DLBExporter][%s] Do not support HA stats query[%d] for DLB",
                                               "HAStatsHandler", type);
  } else if (type == DlbExporter::kServiceStats) {
    AGG_LOG(OZN_ERROR).tag(kErrUnsupported).put("[DLBExporter][%s] Do not support Service stats query[%d] for LBS",
                                               "ServiceStatsHandler", type);
  } else {
    AGG_LOG(OZN_ERROR).tag(kErrUnsupported).put("[DLBExporter][%s] Unexpected stats type %d for DLBS",
                                               "NullStatsHandler", type);
  }
}

}  // namespace

std::shared_ptr<DlbStats> DlbExporter::Collect(const TargetContextNew& target) {
  const int32_t type = target.metaData.statType;
  const Served* served = ServedKind(type);
  if (served == nullptr) {
    LogUnserved(type);
    return nullptr;
  }
  const std::string& service = target.metaData.parentId;
  const char* id = target.targetId.c_str();
  if (served->withTarget) {
    AGG_LOG(OZN_INFO).put(served->arrival, served->handler, type, service.c_str(), id);
  } else {
    AGG_LOG(OZN_INFO).put(served->arrival, served->handler, type, service.c_str());
  }
  std::shared_ptr<DlbStats> stats;
  switch (type) {
    case kLbsStats:
      stats = agent_->GetLbsStats(service);
      break;
    case kVServerStats:
      stats = agent_->GetVServerStats(service, target.targetId);
      break;
    case kVServersStats:
      stats = agent_->GetVServersStats(service);
      break;
    case kPoolStats:
      stats = agent_->GetPoolStats(service, target.targetId);
      break;
    default:
      stats = agent_->GetPoolsStats(service);
      break;
  }
  if (!stats) {
    if (served->withTarget) {
      AGG_LOG(OZN_ERROR).tag(kErrService).put(served->failure, served->handler, service.c_str(), id);
    } else {
      AGG_LOG(OZN_ERROR).tag(kErrService).put(served->failure, served->handler, service.c_str());
    }
    return nullptr;
  }
  // The text is built only for a line that is written.
  if (LogEnabled(OZN_DEBUG)) {
    AGG_LOG(OZN_DEBUG).put(served->success, served->handler, DlbStatsToText(*stats).c_str());
  }
  return stats;
}

void DlbExporter::UpdateOnDemandStatistics(const TargetContextNewList& targets,
                                           std::shared_ptr<IStatsStoreFactory> factory) {
  for (const auto& target : targets) {
    if (!target) continue;
    if (auto stats = Collect(*target)) FillDlbStatsStore(*stats, *factory);
  }
}

void DlbExporter::FillDlbStatsStore(const DlbStats& stats, IStatsStoreFactory& factory) {
  const std::string& parent = stats.serviceId;
  auto add = [&](int32_t kind, const std::string& id, const std::vector<int64_t>& values) {
    if (auto store = factory.GetTargetStatsStore(kind, id, parent)) store->AddStats(values, false);
  };
  if (stats.service) add(kServiceStats, parent, std::vector<int64_t>(kServiceEntries, kNotAvailable));
  for (const DlbVServerStats& vs : stats.vservers) add(kVServerStats, vs.id, MakeCounterVector(vs.counters));
  for (const DlbPoolStats& pool : stats.pools) {
    for (const DlbMemberStats& m : pool.members) {
      add(kPoolStats, MemberStoreName(pool, m), MakeCounterVector(m.counters));
    }
    add(kPoolStats, pool.id, MakeCounterVector(pool.counters));
  }
}

}  // namespace ozn::exporter
