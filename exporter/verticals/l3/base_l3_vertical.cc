/*
 * Offers the routing status types to the service client by registering one handler for each, in a
 * fixed sequence. Every handler is named through a pointer to a virtual member of the base, so a
 * call through it runs the concrete vertical's override. The work is limited to registration and
 * two log lines: no table is read and no message is built here.
 */
#include "exporter/verticals/l3/base_l3_vertical.h"

#include "exporter/aggsvc/base/agg_log.h"

namespace ozn::exporter {

void BaseL3Vertical::RegisterStatusHandlers(std::shared_ptr<AggServiceClient> client) {
  AGG_LOG(OZN_INFO).put("Begin to register L3 vertical callbacks with MP\n");
  // The client is dereferenced at once, so the caller must pass one that is not null.
  AggServiceClient& c = *client;
  // The managers rely on this order; a refused type keeps its first handler.
  RegisterStatus(c, &BaseL3Vertical::UpdateLogicalRouterPortArpTable);
  // No message type is written at these calls; it can only come from the signature of the member
  // named.
  RegisterStatus(c, &BaseL3Vertical::UpdateRouteTable);
  RegisterStatus(c, &BaseL3Vertical::UpdateMsrRouteTable);
  RegisterStatus(c, &BaseL3Vertical::UpdateBgpNeighbor);
  RegisterStatus(c, &BaseL3Vertical::UpdateBgpNeighborAdvertisedRoutes);
  RegisterStatus(c, &BaseL3Vertical::UpdateBgpNeighborRoutes);
  RegisterStatus(c, &BaseL3Vertical::UpdateLogicalRoutersPerNode);
  RegisterStatus(c, &BaseL3Vertical::UpdateEdgeClusterStatus);
  RegisterStatus(c, &BaseL3Vertical::UpdateMcastRoute);
  RegisterStatus(c, &BaseL3Vertical::UpdateMcastIgmpMembership);
  RegisterStatus(c, &BaseL3Vertical::UpdateMcastPimRpMapping);
  RegisterStatus(c, &BaseL3Vertical::UpdateMcastForwardTable);
  RegisterStatus(c, &BaseL3Vertical::UpdateL2ForwarderStatus);
  RegisterStatus(c, &BaseL3Vertical::UpdateL2ForwarderStatusPerNode);
  RegisterStatus(c, &BaseL3Vertical::UpdateL2ForwarderStatistics);
  RegisterStatus(c, &BaseL3Vertical::UpdateL2ForwarderRemoteMacs);
  RegisterStatus(c, &BaseL3Vertical::UpdateNodeInterSiteStatistics);
  RegisterStatus(c, &BaseL3Vertical::UpdateBgpNeighborStatusPerNode);
  AGG_LOG(OZN_INFO).put("Successfully registered L3 vertical callbacks with MP\n");
}

}  // namespace ozn::exporter
