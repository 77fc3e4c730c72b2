/*
 * Ties the four bridging status message types to their virtual handlers on a service client, so
 * that a derived class supplies the data by overriding them.
 */
#include "exporter/verticals/bridge/base_bridge_vertical.h"

namespace ozn::exporter {

void BaseBridgeVertical::RegisterStatusHandlers(std::shared_ptr<AggServiceClient> client) {
  RegisterStatus<bridgemsg::BridgeEndpointStatusMsg>(*client, &BaseBridgeVertical::UpdateBridgeEndpointStatus);
  RegisterStatus<bridgemsg::BridgeEndpointsOnBridgeNodeMsg>(*client, &BaseBridgeVertical::UpdateBridgeEndpointList);
  RegisterStatus<bridgemsg::BridgeClusterStatusMsg>(*client, &BaseBridgeVertical::UpdateBridgeClusterStatus);
  RegisterStatus<bridgemsg::HostLogicalPortStatusMsg>(*client, &BaseBridgeVertical::UpdateLogicalPortStatus);
}

}  // namespace ozn::exporter
