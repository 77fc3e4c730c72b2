#include "exporter/verticals/tnode/base_transport_node_status_vertical.h"

#include "exporter/aggsvc/base/agg_log.h"

namespace ozn::exporter {

template <typename T>
void BaseTransportNodeStatusVertical::Register(
    AggServiceClient& client,
    void (BaseTransportNodeStatusVertical::*handler)(const PullTargetList&, std::vector<std::shared_ptr<T>>&)) {
  // A plain pointer: the client holds the vertical, which outlives the
  // callable. The call goes through the virtual table.
  client.RegisterStatusHandler<T>(
      [this, handler](const PullTargetList& targets, std::vector<std::shared_ptr<T>>& out) {
        (this->*handler)(targets, out);
      });
}

void BaseTransportNodeStatusVertical::RegisterCallbacks(std::shared_ptr<AggServiceClient> client) {
  Register<tns::ControlConnStatusesMsg>(*client, &BaseTransportNodeStatusVertical::GetControlConnStatuses);
  Register<tns::PnicBondsMsg>(*client, &BaseTransportNodeStatusVertical::GetPnicBonds);
  Register<tns::TunnelsSummaryMsg>(*client, &BaseTransportNodeStatusVertical::GetTunnelsSummary);
  Register<tns::TunnelsMsg>(*client, &BaseTransportNodeStatusVertical::GetTunnelsStatus);
}

void BaseTransportNodeStatusVertical::FillStatusSummary(int32_t up, int32_t down, int32_t degraded, int32_t unknown,
                                                        tns::StatusSummaryMsg* summary, bool emptyIsUp) {
  AGG_LOG(OZN_DEBUG).put("num_up:%d, num_down:%d, num_degraded:%d, num_unknown:%d", up, down, degraded, unknown);
  tns::StatusSummaryMsg::RolledUpStatus status = tns::StatusSummaryMsg::DOWN;
  if (degraded >= 1 || (up >= 1 && down >= 1)) {
    status = tns::StatusSummaryMsg::DEGRADED;
  } else if (up >= 1) {
    status = tns::StatusSummaryMsg::UP;
  } else if (emptyIsUp && up == 0 && down == 0 && degraded == 0 && unknown == 0) {
    status = tns::StatusSummaryMsg::UP;
  } else if (up == 0 && down == 0 && unknown >= 1) {
    status = tns::StatusSummaryMsg::UNKNOWN;
  }
  summary->set_rolled_up_status(status);
  summary->set_num_up(uint32_t(up));
  summary->set_num_down(uint32_t(down));
  summary->set_num_degraded(uint32_t(degraded));
}

void BaseTransportNodeStatusVertical::FillTunnelStatusSummary(
    int32_t up, int32_t down, int32_t unknown, const uint32_t (&bfdStatusCounts)[kBfdStateCount],
    const uint32_t (&bfdDiagnosticCounts)[kBfdDiagnosticCount], tns::TunnelStatusSummaryMsg* summary) {
  auto* states = summary->mutable_bfd_status_count();
  states->set_num_bfd_admin_down(bfdStatusCounts[0]);
  states->set_num_bfd_down(bfdStatusCounts[1]);
  states->set_num_bfd_init(bfdStatusCounts[2]);
  states->set_num_bfd_up(bfdStatusCounts[3]);
  auto* diag = summary->mutable_bfd_diagnostic_count();
  const uint32_t* d = bfdDiagnosticCounts;
  diag->set_num_no_diagnostic(d[0]);
  diag->set_num_control_detection_time_expired(d[1]);
  diag->set_num_echo_function_failed(d[2]);
  diag->set_num_neighbor_signaled_session_down(d[3]);
  diag->set_num_forwarding_plane_reset(d[4]);
  diag->set_num_path_down(d[5]);
  diag->set_num_concatenated_path_down(d[6]);
  diag->set_num_administratively_down(d[7]);
  diag->set_num_reverse_concatenated_path_down(d[8]);
  // A node without tunnels is up.
  FillStatusSummary(up, down, 0, unknown, summary->mutable_status_summary(), true);
}

}  // namespace ozn::exporter
