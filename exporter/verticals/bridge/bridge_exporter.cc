/*
 * Answers bridge status and statistics requests by querying a datapath module through GNRHXKIoctl.
 * Endpoint and cluster lists land in two buffers sized once in the constructor, with beCount and
 * clusterCount telling how much of the last reply is valid; per-port replies go into local
 * records. Most status handlers take the given targets or, when there are none, fetch a list and
 * walk its names. A failed status query for one port still produces an entry, while a failed
 * statistics query adds nothing to the store.
 */
#include "exporter/verticals/bridge/bridge_exporter.h"

#include <cstring>
#include <new>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/aggsvc/stores/stats_store_factory.h"
#include "exporter/verticals/logical/epoch_ms.h"

namespace ozn::exporter {

using namespace bridge;

namespace {

constexpr const char* kLogicalPort = "LogicalPort";
constexpr size_t kMaxTargetLen = 47;

int64_t NowMs() {
  int64_t now = 0;
  EpochMs(&now);
  return now;
}

// One module request: the 616-byte request with a text at `at`, the reply
// into `out`; the bytes written come back in `written`.
int Request(int command, uint32_t at, const std::string& text, void* out, uint32_t capacity, uint32_t* written) {
  // Zeroed first, so the bytes outside the copied text reach the module as 0.
  uint8_t request[GNRHXK_REQUEST_LEN] = {};
  GnrhxkBoundedCopy(reinterpret_cast<char*>(request + at), kTextField, text.c_str());
  GnrIoctlData arg{};
  arg.dataInLen = GNRHXK_REQUEST_LEN;
  arg.dataInPtr = reinterpret_cast<uintptr_t>(request);
  // dataOutLen works both ways: capacity going in, bytes written coming back on success.
  arg.dataOutLen = capacity;
  arg.dataOutPtr = reinterpret_cast<uintptr_t>(out);
  const int rc = GNRHXKIoctl(command, &arg);
  // A failed call reports 0 bytes, so callers cannot count entries from a leftover capacity.
  if (written != nullptr) *written = rc == 0 ? arg.dataOutLen : 0;
  return rc;
}

// strnlen stops at the field size, so a name that fills its field without a terminator is read
// whole and not past the end.
std::string TextOf(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Calls `use` with each valid target's id, in order; the others are skipped
// with a line naming their place in the list.
template <typename Use>
void ForEachValidTarget(const PullTargetList& targets, const char* fn, Use use) {
  for (size_t k = 0; k < targets.size(); ++k) {
    // The null test must come first. A bad id is logged by IsValidTarget with its length and again
    // here with its index.
    if (!targets[k] || !BridgeExporter::IsValidTarget(targets[k]->GetId())) {
      AGG_LOG(OZN_ERROR)
          .tag("errorCode:MPA12002")
          .put("[BridgeExporter][%s] Bad PullTarget in targetIdList[%d]", fn, int(k));
      continue;
    }
    use(targets[k]->GetId());
  }
}

}  // namespace

BridgeExporter::BridgeExporter() {
  try {
    // Allocated at full capacity because the module writes straight into these arrays and the
    // fetches do not resize them.
    beBuffer.assign(kMaxEndpoints, BeListEntry{});
    clusterBuffer.assign(kMaxClusters, BridgeClusterEntry{});
  } catch (const std::bad_alloc&) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12001")
        .put("[BridgeExporter][%s] Unable to allocate memory for bridge endpoint buffer", "BridgeExporter");
    // Rethrown so that no exporter exists without its buffers.
    throw;
  }
}

bool BridgeExporter::IsValidTarget(const std::string& id) {
  // Lengths from 1 to 47 pass; 48 is refused.
  if (!id.empty() && id.size() <= kMaxTargetLen) return true;
  AGG_LOG(OZN_ERROR)
      .tag("errorCode:MPA12002")
      .put("[BridgeExporter][%s] Bad target of length %lu", "IsValidTarget", id.size());
  return false;
}

int BridgeExporter::FetchBeStats(const std::string& port, BeStatsRecord& reply) {
  // No written count is requested: GetBeStats judges by the return code alone and passes in a
  // zeroed record.
  return Request(kCmdBeStats, kReqPortName, port, &reply, sizeof reply, nullptr);
}

int BridgeExporter::FetchBeStatus(const std::string& port, BeStatusRecord& reply) {
  return Request(kCmdBeStatus, kReqPortName, port, &reply, sizeof reply, nullptr);
}

// Returns copies, so a caller can query each port without holding pointers into beBuffer. The list
// is empty after a failed fetch, as beCount is then 0.
std::vector<std::string> BridgeExporter::BeListNames() const {
  std::vector<std::string> names;
  for (int32_t i = 0; i < beCount; ++i) names.push_back(TextOf(beBuffer[i].portName, sizeof beBuffer[i].portName));
  return names;
}

int BridgeExporter::FetchBeList() {
  // Reset first, so that a failed request leaves an empty list and not the previous one.
  beCount = 0;
  uint32_t written = 0;
  const int rc = Request(kCmdBeList, 0, "", beBuffer.data(), uint32_t(beBuffer.size() * sizeof(BeListEntry)), &written);
  // Whole entries only: a reply of two and a half entries counts as 2.
  if (rc == 0) beCount = int32_t(written / sizeof(BeListEntry));
  return rc;
}

// The buffer is cleared first: a module that answers with no entry must not
// leave the previous reply to be read as this one.
int BridgeExporter::FetchBridgeClusters(const std::string& cluster) {
  clusterCount = 0;
  std::memset(clusterBuffer.data(), 0, clusterBuffer.size() * sizeof(BridgeClusterEntry));
  uint32_t written = 0;
  const int rc = Request(kCmdClusters, kReqClusterId, cluster, clusterBuffer.data(),
                         uint32_t(clusterBuffer.size() * sizeof(BridgeClusterEntry)), &written);
  // The count is either 0 or 1: a reply shorter than one entry counts as none, and a longer one
  // still as 1.
  if (rc == 0) clusterCount = written >= sizeof(BridgeClusterEntry) ? 1 : 0;
  return rc;
}

// Fills msg even on failure: it then has the time and port id, an empty endpoint id and is_active
// false. The handlers here ignore the return code and send the message as it is.
int BridgeExporter::GetBeStatus(const std::string& port, bridgemsg::BridgeEndpointStatusMsg& msg) {
  BeStatusRecord record{};
  const int rc = FetchBeStatus(port, record);
  msg.set_timestamp(uint64_t(NowMs()));
  msg.set_lport_id(port);
  msg.set_endpoint_id(rc == 0 ? TextOf(record.endpointId, sizeof record.endpointId) : "");
  // haState counts only after a successful call; a state other than kHaActive is reported as
  // inactive.
  msg.set_is_active(rc == 0 && record.haState == kHaActive);
  if (rc != 0) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12104")
        .put("[BridgeExporter][%s] Failed to get lsp port stats: portId %s status %d", "GetBeStatus", port.c_str(), rc);
  }
  return rc;
}

int BridgeExporter::GetBeStatus(const std::string& port, bridgemsg::LogicalPortState& state) {
  BeStatusRecord record{};
  const int rc = FetchBeStatus(port, record);
  state.set_timestamp(NowMs());
  state.set_logical_port_id(port);
  // UP means only that the module answered for this port. haState is not consulted, so an endpoint
  // that the other overload reports as inactive is still UP here.
  state.set_state(rc == 0 ? bridgemsg::LogicalPortState::UP : bridgemsg::LogicalPortState::NOTFOUND);
  if (rc != 0) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12104")
        .put("[BridgeExporter][%s] Failed to get lsp port stats: portId %s status %d", "GetBeStatus", port.c_str(), rc);
  }
  return rc;
}

int BridgeExporter::GetBridgeClusterStatus(const std::string& cluster, bridgemsg::BridgeClusterStatusMsg& msg) {
  using Status = bridgemsg::BridgeClusterStatusMsg;
  const int rc = FetchBridgeClusters(cluster);
  msg.set_timestamp(NowMs());
  msg.set_cluster_id(cluster);
  // Set before the checks, so that each early return below leaves a defined status.
  msg.set_status(Status::UNKNOWN);
  if (rc != 0) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12104")
        .put("[BridgeExporter][%s] Failed to get bridge cluster stats: cluster id %s status %d",
             "GetBridgeClusterStatus", cluster.c_str(), rc);
    return rc;
  }
  // The call can succeed without a matching cluster; -1 tells the caller so, and msg stays
  // UNKNOWN.
  if (clusterCount == 0) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12002")
        .put("[BridgeExporter][%s] Bridge cluster %s not found on this host", "GetBridgeClusterStatus",
             cluster.c_str());
    return -1;
  }
  // Entry 0 is the only one read, since clusterCount was just found to be 1.
  const uint32_t state = clusterBuffer[0].bfdState;
  switch (state) {
    case kBfdUp:
      msg.set_status(Status::UP);
      break;
    case kBfdDown:
      msg.set_status(Status::DOWN);
      break;
    case kBfdDegraded:
      msg.set_status(Status::DEGRADED);
      break;
    // This known state keeps UNKNOWN, without the error line that an unlisted value gets.
    case kBfdInit:
      break;
    default:
      AGG_LOG(OZN_ERROR)
          .tag("errorCode:MPA12104")
          .put("[BridgeExporter][%s] datapath return unknown cluster state: cluster id %s state %d",
               "GetBridgeClusterStatus", cluster.c_str(), int(state));
  }
  return 0;
}

int BridgeExporter::GetBeStats(const std::string& port, ITargetStatsStore& store) {
  BeStatsRecord r{};
  const int rc = FetchBeStats(port, r);
  // Returning before AddStat keeps the zeros of an unfilled record out of the store, where they
  // would look like real counters.
  if (rc != 0) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12104")
        .put("[BridgeExporter][%s] Failed to get lsp port stats: portId %s status %d", "GetBeStats", port.c_str(), rc);
    return rc;
  }
  AGG_LOG(OZN_TRACE).put("[BridgeExporter][%s] PIA %llu PIM %llu PIB %llu PID %llu", "GetBeStats",
                         (unsigned long long)r.packetsIn, (unsigned long long)r.mcastPacketsIn,
                         (unsigned long long)r.bcastPacketsIn, (unsigned long long)r.droppedIn);
  AGG_LOG(OZN_TRACE).put("[BridgeExporter][%s] POA %llu POM %llu POB %llu POD %llu", "GetBeStats",
                         (unsigned long long)r.packetsOut, (unsigned long long)r.mcastPacketsOut,
                         (unsigned long long)r.bcastPacketsOut, (unsigned long long)r.droppedOut);
  // The rx counters come from the In fields and the tx counters from the Out fields; multicast and
  // broadcast counts are only traced.
  store.AddStat("rx_bytes_total", int64_t(r.bytesIn), false);
  store.AddStat("rx_packets_total", int64_t(r.packetsIn), false);
  store.AddStat("tx_bytes_total", int64_t(r.bytesOut), false);
  store.AddStat("tx_packets_total", int64_t(r.packetsOut), false);
  store.AddStat("rx_packets_dropped", int64_t(r.droppedIn), false);
  store.AddStat("tx_packets_dropped", int64_t(r.droppedOut), false);
  return 0;
}

void BridgeExporter::UpdateBridgeEndpointStatus(const PullTargetList& targets,
                                                std::vector<std::shared_ptr<bridgemsg::BridgeEndpointStatusMsg>>& out) {
  AGG_LOG(OZN_DEBUG).put("[BridgeExporter][%s] targetIdList size %lu", "UpdateBridgeEndpointStatus", targets.size());
  // No targets means each endpoint the module lists; if that list fails, out gets nothing.
  if (targets.empty()) {
    if (int rc = FetchBeList(); rc != 0) {
      AGG_LOG(OZN_ERROR)
          .tag("errorCode:MPA12104")
          .put("[BridgeExporter][%s] Failed to get BE list[%d]", "UpdateBridgeEndpointStatus", rc);
      return;
    }
    for (const std::string& port : BeListNames()) {
      auto msg = std::make_shared<bridgemsg::BridgeEndpointStatusMsg>();
      // The result is not checked: a port that fails still gets its message, marked inactive.
      GetBeStatus(port, *msg);
      out.push_back(std::move(msg));
    }
    return;
  }
  ForEachValidTarget(targets, "UpdateBridgeEndpointStatus", [&](const std::string& id) {
    auto msg = std::make_shared<bridgemsg::BridgeEndpointStatusMsg>();
    GetBeStatus(id, *msg);
    out.push_back(std::move(msg));
  });
}

void BridgeExporter::UpdateBridgeEndpointList(
    const PullTargetList&, std::vector<std::shared_ptr<bridgemsg::BridgeEndpointsOnBridgeNodeMsg>>& out) {
  auto msg = std::make_shared<bridgemsg::BridgeEndpointsOnBridgeNodeMsg>();
  msg->set_timestamp(uint64_t(NowMs()));
  // On failure the message still goes out, with a timestamp and no endpoints.
  if (FetchBeList() == 0) {
    for (const std::string& port : BeListNames()) GetBeStatus(port, *msg->add_endpoint_status());
  }
  out.push_back(std::move(msg));
}

void BridgeExporter::UpdateBridgeClusterStatus(const PullTargetList& targets,
                                               std::vector<std::shared_ptr<bridgemsg::BridgeClusterStatusMsg>>& out) {
  AGG_LOG(OZN_DEBUG).put("[BridgeExporter][%s] targetIdList size %lu", "UpdateBridgeClusterStatus", targets.size());
  if (targets.empty()) {
    if (int rc = FetchBridgeClusters(""); rc != 0) {
      // A failed list gives no reply at all, while a failed query for a single id still yields an
      // UNKNOWN message.
      AGG_LOG(OZN_DEBUG).put("[BridgeExporter][%s] Failed to get cluster list from datapath[%d]",
                             "UpdateBridgeClusterStatus", rc);
      return;
    }
    // The by-id request below overwrites the buffer: take the ids first.
    std::vector<std::string> ids;
    for (int32_t i = 0; i < clusterCount; ++i)
      ids.push_back(TextOf(clusterBuffer[i].name, sizeof clusterBuffer[i].name));
    for (const std::string& id : ids) {
      auto msg = std::make_shared<bridgemsg::BridgeClusterStatusMsg>();
      // Each id is queried again rather than read from the list reply, so a cluster that has gone
      // in the meantime is reported as UNKNOWN.
      GetBridgeClusterStatus(id, *msg);
      out.push_back(std::move(msg));
    }
    return;
  }
  ForEachValidTarget(targets, "UpdateBridgeClusterStatus", [&](const std::string& id) {
    auto msg = std::make_shared<bridgemsg::BridgeClusterStatusMsg>();
    GetBridgeClusterStatus(id, *msg);
    out.push_back(std::move(msg));
  });
}

void BridgeExporter::UpdateLogicalPortStatus(const PullTargetList& targets,
                                             std::vector<std::shared_ptr<bridgemsg::HostLogicalPortStatusMsg>>& out) {
  // One message holds the states of all ports. It is sent even when the list fails or each target
  // is bad, and then carries only the timestamp.
  auto msg = std::make_shared<bridgemsg::HostLogicalPortStatusMsg>();
  AGG_LOG(OZN_DEBUG).put("[BridgeExporter][%s] targetIdList size %d\n", "UpdateLogicalPortStatus", int(targets.size()));
  msg->set_timestamp(NowMs());
  if (targets.empty()) {
    if (int rc = FetchBeList(); rc != 0) {
      AGG_LOG(OZN_ERROR)
          .tag("errorCode:MPA12104")
          .put("[BridgeExporter][%s] Failed to get BE list[%d]", "UpdateLogicalPortStatus", rc);
    } else {
      for (const std::string& port : BeListNames()) GetBeStatus(port, *msg->add_port_status());
    }
  }
  // With an empty target list this adds nothing, so listed ports and requested ports do not mix in
  // one message.
  ForEachValidTarget(targets, "UpdateLogicalPortStatus",
                     [&](const std::string& id) { GetBeStatus(id, *msg->add_port_status()); });
  out.push_back(std::move(msg));
}

void BridgeExporter::UpdatePollStatistics(PollStatType type, std::shared_ptr<IStatsStoreFactory> factory) {
  // Checked before the list is fetched, so an unsupported type costs no module request.
  if (type != POLL_STAT_SUMMATION) {
    AGG_LOG(OZN_DEBUG).put("[BridgeExporter][%s] Unsupported stat type %d expected %d", "UpdatePollStatistics",
                           int(type), int(POLL_STAT_SUMMATION));
    return;
  }
  if (int rc = FetchBeList(); rc != 0) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12104")
        .put("[BridgeExporter][%s] Failed to get BE list[%d]", "UpdatePollStatistics", rc);
    return;
  }
  for (const std::string& port : BeListNames()) {
    // A port without a store is skipped and the others go on. The return code is dropped because
    // GetBeStats has already logged the failure.
    if (auto store = factory->GetTargetStatsStore(port, kLogicalPort, "", "")) GetBeStats(port, *store);
  }
}

void BridgeExporter::UpdateOnDemandStatistics(const TargetContextList& targets,
                                              std::shared_ptr<IStatsStoreFactory> factory) {
  // Unlike in the status handlers, an empty list does not stand for all ports.
  if (targets.empty()) {
    AGG_LOG(OZN_DEBUG).put("[BridgeExporter][%s] targetIdList is empty\n", "UpdateOnDemandStatistics");
    return;
  }
  AGG_LOG(OZN_DEBUG).put("[BridgeExporter][%s] targetIdList size %lu", "UpdateOnDemandStatistics", targets.size());
  for (size_t k = 0; k < targets.size(); ++k) {
    const auto& t = targets[k];
    // The null test guards the two reads after it. Besides a valid id, the target must have the
    // type LogicalPort, which ForEachValidTarget does not check.
    if (!t || !IsValidTarget(t->targetId) || t->metaData.targetType != kLogicalPort) {
      AGG_LOG(OZN_ERROR)
          .tag("errorCode:MPA12002")
          .put("[BridgeExporter][%s] Bad PullTarget in targetIdList[%d]", "UpdateOnDemandStatistics", int(k));
      continue;
    }
    auto store = factory->GetTargetStatsStore(t->targetId, t->metaData.targetType, "", "");
    if (!store) {
      AGG_LOG(OZN_ERROR)
          .tag("errorCode:MPA12003")
          .put("[BridgeExporter][%s] Failed to get target store", "UpdateOnDemandStatistics");
      // A missing store affects this target only; the rest of the list is still served.
      continue;
    }
    GetBeStats(t->targetId, *store);
  }
}

}  // namespace ozn::exporter
