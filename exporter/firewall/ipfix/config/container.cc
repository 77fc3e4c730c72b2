/*
 * Resolves a container to VIFs from two sources: the ports of a logical switch with the same uuid,
 * if one is registered, and the ports whose relations name the container.
 */
#include "ipfix_config/container.h"

#include <algorithm>

#include "exporter/aggsvc/base/agg_log.h"
#include "ipfix_config/container_tables.h"
#include "ipfix_config/switch_registries.h"

namespace ozn::exporter::fw {

CLumoContainer::CLumoContainer(std::unique_ptr<talvor::ozn::firewall::LcpFirewallMsg> msg, const MemberTables& tables)
    : msg_(std::move(msg)), uuid_(UuidKeyOf(msg_->container().id())), tables_(tables) {
  AGG_LOG(OZN_DEBUG).put(">>> %s ctor: %p", "CLumoContainer", static_cast<const void*>(msg_.get()));
}

CLumoContainer::~CLumoContainer() {
  AGG_LOG(OZN_DEBUG).put("<<< %s dtor: %p", "~CLumoContainer", static_cast<const void*>(msg_.get()));
}

// Each registry is asked on its own, so no two of their locks are held at once.
bool CLumoContainer::GetVifs(std::vector<std::string>& vifs) const {
  const size_t before = vifs.size();
  const std::vector<UuidKey> switches = tables_.switches.Snapshot();
  if (std::find(switches.begin(), switches.end(), uuid_) != switches.end()) {
    tables_.ports.GetVifsOfSwitch(uuid_, vifs);
  }
  std::vector<UuidKey> ports;
  tables_.relations.GetRelationsOfContainer(uuid_, ports);
  for (const UuidKey& port : ports) {
    std::string vif;
    if (tables_.ports.GetVif(port, vif)) vifs.push_back(std::move(vif));
  }
  // Compares sizes because vifs may arrive with entries from earlier containers, which must not
  // count as found here.
  return vifs.size() > before;
}

}  // namespace ozn::exporter::fw
