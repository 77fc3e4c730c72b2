#include "exporter/verticals/tnode/transport_node_status_reporter.h"

#include <memory>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/verticals/tnode/tnode_errors.h"
#include "exporter/verticals/tnode/bond_replies.h"
#include "hxkuser/hxku.h"
#include "switchmgmt/vshxk.h"

namespace ozn::exporter {

using namespace tnode;

namespace {

constexpr size_t kSwitchNameLen = 81;

struct LibraryFree {
  void operator()(void* p) const { VSHXK_FreeMemory(p); }
};

}  // namespace

TransportNodeStatusReporter::TransportNodeStatusReporter(std::shared_ptr<VelkDbClientExporter> holder,
                                                         std::shared_ptr<PnicBondReporter> bonds,
                                                         std::shared_ptr<TunnelReporter> tunnels)
    : TransportNodeStatusVertical(std::move(holder)), bonds_(std::move(bonds)), tunnels_(std::move(tunnels)) {
  // A failure is logged; every bond request tries again.
  PnicBondReporter::ConnectKCP(kcpFd_);
}

TransportNodeStatusReporter::~TransportNodeStatusReporter() {
  if (kcpFd_ != -1) hxku_close(kcpFd_);
}

void TransportNodeStatusReporter::GetPnicBonds(const PullTargetList&,
                                               std::vector<std::shared_ptr<tns::PnicBondsMsg>>& out) {
  auto message = std::make_shared<tns::PnicBondsMsg>();
  const std::vector<std::string> portsets = bonds_->GetPSList(kcpFd_);
  bonds_->GetPnicBondsStatus(portsets, kcpFd_, *message);
  FillStatusSummary(int32_t(bonds_->GetUpCount()), int32_t(bonds_->GetDownCount()),
                    int32_t(bonds_->GetDegradedCount()), 0, message->mutable_status_summary(), false);
  out.push_back(std::move(message));
}

void TransportNodeStatusReporter::GetTunnelsSummary(const PullTargetList&,
                                                    std::vector<std::shared_ptr<tns::TunnelsSummaryMsg>>& out) {
  static constexpr const char* kOp = "GetTunnelsSummary";
  auto message = std::make_shared<tns::TunnelsSummaryMsg>();
  GnrhxkList* table = tunnels_->GetTunnelsBFDInfo(nullptr);
  if (table == nullptr) {
    AGG_LOG(OZN_ERROR).tag(kErrDevice).put("[Heatmap][%s] Failed to get bfd info\n", kOp);
    return;
  }
  AGG_LOG(OZN_DEBUG).put("[Heatmap][%s] Got %u bfd sessions\n", kOp, unsigned(table->count));
  SummariseTunnels(*table, message.get());
  tunnels_->ReleaseTunnelsBFDInfo(table);
  out.push_back(std::move(message));
}

void TransportNodeStatusReporter::GetTunnelsStatus(const PullTargetList&,
                                                   std::vector<std::shared_ptr<tns::TunnelsMsg>>& out) {
  static constexpr const char* kOp = "GetTunnelsStatus";
  auto message = std::make_shared<tns::TunnelsMsg>();
  VSList* raw = nullptr;
  if (VSHXK_GetSwitches(VS_LIST_MARROW_ALIAS, &raw) != HXK_OK || raw == nullptr) {
    VSHXK_FreeMemory(raw);
    AGG_LOG(OZN_ERROR).tag(kErrDevice).put("[Heatmap][%s] Failed to get switch list", kOp);
    return;
  }
  std::unique_ptr<VSList, LibraryFree> switches(raw);
  for (int32_t i = 0; i < switches->count; ++i) {
    const std::string name = bonds::FieldText(switches->switches + size_t(i) * kSwitchNameLen, kSwitchNameLen);
    GnrhxkList* table = tunnels_->GetTunnelsBFDInfo(name.c_str());
    if (table == nullptr) {
      AGG_LOG(OZN_ERROR).tag(kErrDevice).put("[Heatmap][%s] Failed to get bfd info for marrow %s", kOp, name.c_str());
      continue;
    }
    AGG_LOG(OZN_DEBUG).put("[Heatmap][%s] Got %u bfd sessions", kOp, unsigned(table->count));
    AppendTunnels(
        *table,
        [&](uint32_t localIp) {
          char hxknic[kHxknicNameLen];
          tunnels_->GetHxknic(name.c_str(), localIp, hxknic);
          return std::string(hxknic);
        },
        message.get());
    tunnels_->ReleaseTunnelsBFDInfo(table);
  }
  out.push_back(std::move(message));
}

}  // namespace ozn::exporter
