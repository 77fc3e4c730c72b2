// The transport-node status vertical's base: its name, its four status
// messages (one handler each, dispatched through the vertical) and the
// roll-up of up, down and unknown counts into the schema's summaries.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "exporter/aggsvc/agg_service_client.h"
#include "exporter/verticals/vertical.h"
#include "talvor/ozn/agg_service/transport_node_status.pb.h"

namespace ozn::exporter {

namespace tns = talvor::ozn::agg_service;

inline constexpr int kBfdStateCount = 4;
inline constexpr int kBfdDiagnosticCount = 9;

class BaseTransportNodeStatusVertical : public Vertical {
 public:
  BaseTransportNodeStatusVertical() : Vertical("TransportNodeStatusVertical", true) {}

  const char* GetName() const override { return "TransportNodeStatus"; }
  void RegisterCallbacks(std::shared_ptr<AggServiceClient> client) override;

  virtual void GetControlConnStatuses(const PullTargetList& targets,
                                      std::vector<std::shared_ptr<tns::ControlConnStatusesMsg>>& out) = 0;
  virtual void GetPnicBonds(const PullTargetList& targets, std::vector<std::shared_ptr<tns::PnicBondsMsg>>& out) = 0;
  virtual void GetTunnelsSummary(const PullTargetList& targets,
                                 std::vector<std::shared_ptr<tns::TunnelsSummaryMsg>>& out) = 0;
  virtual void GetTunnelsStatus(const PullTargetList& targets, std::vector<std::shared_ptr<tns::TunnelsMsg>>& out) = 0;

  // `emptyIsUp`: whether nothing at all to count reads as up.
  static void FillStatusSummary(int32_t up, int32_t down, int32_t degraded, int32_t unknown,
                                tns::StatusSummaryMsg* summary, bool emptyIsUp);
  // BFD states in the order admin down, down, init, up; diagnostics by code.
  static void FillTunnelStatusSummary(int32_t up, int32_t down, int32_t unknown,
                                      const uint32_t (&bfdStatusCounts)[kBfdStateCount],
                                      const uint32_t (&bfdDiagnosticCounts)[kBfdDiagnosticCount],
                                      tns::TunnelStatusSummaryMsg* summary);

 private:
  template <typename T>
  void Register(AggServiceClient& client,
                void (BaseTransportNodeStatusVertical::*handler)(const PullTargetList&,
                                                                  std::vector<std::shared_ptr<T>>&));
};

}  // namespace ozn::exporter
