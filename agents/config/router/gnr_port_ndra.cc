#include "agents/config/router/gnr_port_ndra.h"

namespace CfgAgent {

namespace v3 = talvor::ozn::velkdb;

namespace {

bool FindProfile(const StateCacheL3Table& l3Table, const UuidMsg& routerId, const v3::LogRouterPortConfigMsg& port,
                 v3::NdraProfileConfigMsg& profile) {
  if (port.has_ndra_profile_id()) return l3Table.GetNdraProfile(port.ndra_profile_id(), profile);
  v3::LogRouterConfigMsg router;
  if (!l3Table.GetLogicalRouter(routerId, router)) return false;
  return l3Table.GetNdraProfile(router.ndra_profile_id(), profile);
}

}  // namespace

void CollectRouterPortsForNdraProfile(const StateCacheL3Table& l3Table, GnrPortHost& host, const UuidMsg& routerId,
                                      std::list<v3::LogRouterPortConfigMsg>& ports) {
  std::list<v3::LogRouterPortConfigMsg> ofRouter;
  l3Table.GetRouterPortsOfRouter(routerId, ofRouter);
  for (v3::LogRouterPortConfigMsg& port : ofRouter) {
    v3::NdraProfileConfigMsg profile;
    if (!FindProfile(l3Table, routerId, port, profile)) continue;
    if (host.ReferenceNdraProfile(profile.ndra_profile_id(), port.id())) ports.push_back(std::move(port));
  }
}

}  // namespace CfgAgent
