/*
 * Builds the router app's link to the kernel as a DataplaneHxklink, with a default-constructed
 * health check since callers pass none in.
 */
#include "agents/config/router/l3_app.h"
#include "agents/config/runtime/dataplane_hxklink.h"

namespace CfgAgent {

DataplaneLinkPtr CreateL3KernelLink(const std::string& path, const DataplaneLink::PacketHandler& packets,
                                    const DataplaneLink::LinkStatusHandler& status, unsigned int bufferSize) {
  return DataplaneLinkPtr(new DataplaneHxklink(path, packets, status, DataplaneLink::HealthCheck(), bufferSize));
}

}  // namespace CfgAgent
