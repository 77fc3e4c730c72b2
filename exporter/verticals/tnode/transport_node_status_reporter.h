// The transport-node status vertical of the exporter: control connections
// (from the vertical's session table), the portsets' bonds and the overlay
// tunnels. No lock of its own: bond requests must not overlap, which the
// client's single request thread sees to.
#pragma once

#include <memory>

#include "exporter/verticals/tnode/pnic_bond_reporter.h"
#include "exporter/verticals/tnode/transport_node_status_vertical.h"
#include "exporter/verticals/tnode/tunnel_reporter.h"

namespace ozn::exporter {

class TransportNodeStatusReporter : public TransportNodeStatusVertical {
 public:
  TransportNodeStatusReporter(std::shared_ptr<VelkDbClientExporter> holder, std::shared_ptr<PnicBondReporter> bonds,
                              std::shared_ptr<TunnelReporter> tunnels);
  ~TransportNodeStatusReporter() override;

  void GetPnicBonds(const PullTargetList& targets, std::vector<std::shared_ptr<tns::PnicBondsMsg>>& out) override;
  void GetTunnelsSummary(const PullTargetList& targets,
                         std::vector<std::shared_ptr<tns::TunnelsSummaryMsg>>& out) override;
  void GetTunnelsStatus(const PullTargetList& targets, std::vector<std::shared_ptr<tns::TunnelsMsg>>& out) override;

 private:
  std::shared_ptr<PnicBondReporter> bonds_;
  std::shared_ptr<TunnelReporter> tunnels_;
  int kcpFd_ = -1;
};

}  // namespace ozn::exporter
