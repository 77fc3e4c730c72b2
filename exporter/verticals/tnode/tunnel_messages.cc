// What the tunnel summary and the tunnel list make of a BFD table.
#include <arpa/inet.h>

#include <cstdio>
#include <set>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/verticals/tnode/tnode_errors.h"
#include "exporter/verticals/tnode/base_transport_node_status_vertical.h"
#include "exporter/verticals/tnode/tunnel_reporter.h"

namespace ozn::exporter {

using namespace tnode;

namespace {

constexpr uint16_t kMaxDiagnostic = 8;
// RFC 5880's "path down" asks for the session to be inactive.
constexpr uint16_t kDiagPathDown = 6;
constexpr uint64_t kLatencyTimedOut = ~uint64_t(0);

// The index of a state among admin down, down, init, up; -1 for another.
int StateIndex(uint16_t state) {
  switch (state) {
    case kBfdAdminDown: return 0;
    case kBfdDown: return 1;
    case kBfdInit: return 2;
    case kBfdUp: return 3;
    default: return -1;
  }
}

// The schema's states follow the same order from 1.
bool SetState(uint16_t state, const char* what, tns::BFDPropertiesMsg* bfd,
              void (tns::BFDPropertiesMsg::*set)(tns::BFDPropertiesMsg::State)) {
  const int index = StateIndex(state);
  if (index < 0) {
    AGG_LOG(OZN_ERROR).tag(kErrUnexpected).put("[Heatmap][%s] Unknown BFD %s state: %u\n", "GetTunnelsStatus", what,
                                               unsigned(state));
    return false;
  }
  (bfd->*set)(tns::BFDPropertiesMsg::State(index + 1));
  return true;
}

void SetDiagnostic(uint16_t diag, const char* what, tns::BFDPropertiesMsg* bfd,
                   void (tns::BFDPropertiesMsg::*set)(tns::BFDPropertiesMsg::BFDDiagnostic)) {
  if (diag > kMaxDiagnostic) {
    AGG_LOG(OZN_ERROR).tag(kErrUnexpected).put("[Heatmap][%s] Unknown BFD %s diag: %u\n", "GetTunnelsStatus", what,
                                               unsigned(diag));
    return;
  }
  (bfd->*set)(tns::BFDPropertiesMsg::BFDDiagnostic(diag + 1));
}

void AppendTunnel(const BfdSessionRecord& s, const std::string& egress, tns::TunnelsMsg* tunnels) {
  tns::TunnelMsg* tunnel = tunnels->add_tunnels();
  char name[32];
  std::snprintf(name, sizeof name, "geneve%u", ntohl(s.remoteIp));
  tunnel->set_tunnel_name(name);
  tunnel->set_status(s.localState == kBfdUp          ? tns::TunnelMsg::UP
                     : s.localState == kBfdAdminDown ? tns::TunnelMsg::UNKNOWN
                                                     : tns::TunnelMsg::DOWN);
  tunnel->mutable_local_ip()->set_ipv4(ntohl(s.localIp));
  tunnel->mutable_remote_ip()->set_ipv4(ntohl(s.remoteIp));
  tunnel->set_encap(tns::TunnelMsg::GENEVE);
  if (!egress.empty()) tunnel->set_egress_interface(egress);
  tns::BFDPropertiesMsg* bfd = tunnel->mutable_bfd_properties();
  bfd->set_active(s.localDiag != kDiagPathDown);
  bfd->set_forwarding(s.forwarding != 0);
  if (s.disabled != 0) return;
  SetState(s.localState, "local", bfd, &tns::BFDPropertiesMsg::set_state);
  SetState(s.remoteState, "remote", bfd, &tns::BFDPropertiesMsg::set_remote_state);
  SetDiagnostic(s.localDiag, "local", bfd, &tns::BFDPropertiesMsg::set_diagnostic);
  SetDiagnostic(s.remoteDiag, "remote", bfd, &tns::BFDPropertiesMsg::set_remote_diagnostic);
  if (s.latency == 0) {
    tunnel->set_latency_type(tns::TunnelMsg::NOT_READY);
  } else if (s.latency == kLatencyTimedOut) {
    tunnel->set_latency_type(tns::TunnelMsg::TIMEOUT);
  } else {
    tunnel->set_latency_type(tns::TunnelMsg::VALID);
    tunnel->set_latency_value(s.latency);
  }
}

}  // namespace

void SummariseTunnels(const GnrhxkList& table, tns::TunnelsSummaryMsg* summary) {
  static constexpr const char* kOp = "GetTunnelsSummary";
  int32_t up = 0;
  int32_t notUp = 0;
  int32_t unknown = 0;
  uint32_t states[kBfdStateCount] = {};
  uint32_t diagnostics[kBfdDiagnosticCount] = {};
  std::set<uint32_t> vteps;
  for (int32_t i = 0; i < table.count; ++i) {
    const BfdSessionRecord s = BfdSessionAt(table, i);
    if (s.disabled != 0) {
      ++unknown;
      continue;
    }
    ++(s.localState == kBfdUp ? up : notUp);
    if (s.localIp != 0) vteps.insert(ntohl(s.localIp));
    const int state = StateIndex(s.localState);
    if (state >= 0) {
      ++states[state];
    } else {
      AGG_LOG(OZN_ERROR).tag(kErrUnexpected).put("[Heatmap][%s] Undefined local state: %u\n", kOp,
                                                 unsigned(s.localState));
    }
    if (s.localDiag <= kMaxDiagnostic) {
      ++diagnostics[s.localDiag];
    } else {
      AGG_LOG(OZN_ERROR).tag(kErrUnexpected).put("[Heatmap][%s] Undefined local diag: %u\n", kOp,
                                                 unsigned(s.localDiag));
    }
  }
  BaseTransportNodeStatusVertical::FillTunnelStatusSummary(up, notUp, unknown, states, diagnostics,
                                                           summary->mutable_status_summary());
  for (uint32_t vtep : vteps) summary->add_vtep_ips()->set_ipv4(vtep);
}

void AppendTunnels(const GnrhxkList& table, const std::function<std::string(uint32_t)>& egress,
                   tns::TunnelsMsg* tunnels) {
  for (int32_t i = 0; i < table.count; ++i) {
    const BfdSessionRecord s = BfdSessionAt(table, i);
    AppendTunnel(s, egress(s.localIp), tunnels);
  }
}

}  // namespace ozn::exporter
