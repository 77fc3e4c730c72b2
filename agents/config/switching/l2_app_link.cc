#include "agents/config/runtime/dataplane_hxklink.h"
#include "agents/config/switching/l2_app.h"

namespace CfgAgent {

DataplaneLinkPtr CreateL2KernelLink(const std::string& path, const DataplaneLink::PacketHandler& packets,
                                    const DataplaneLink::LinkStatusHandler& status, unsigned int bufferSize) {
  return DataplaneLinkPtr(new DataplaneHxklink(path, packets, status, DataplaneLink::HealthCheck(), bufferSize));
}

}  // namespace CfgAgent
