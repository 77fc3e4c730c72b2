// One firewall container (group) as the store hands it over, resolved to the
// VIF ids of its members on demand.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ipfix_config/uuid_key.h"
#include "talvor/ozn/firewall/firewall_lcp.pb.h"

namespace ozn::exporter::fw {

class LogicalSwitchTable;
class LogicalSwitchPortTable;
class EntityGroupRelationTable;

// The registries a container consults; all live as long as the manager.
struct MemberTables {
  LogicalSwitchTable& switches;
  LogicalSwitchPortTable& ports;
  EntityGroupRelationTable& relations;
};

class CLumoContainer {
 public:
  CLumoContainer(std::unique_ptr<talvor::ozn::firewall::LcpFirewallMsg> msg, const MemberTables& tables);
  ~CLumoContainer();
  CLumoContainer(const CLumoContainer&) = delete;
  CLumoContainer& operator=(const CLumoContainer&) = delete;

  // Appends the VIFs of the logical switch of this uuid, then those of the
  // ports whose relations list it; true when any was appended.
  bool GetVifs(std::vector<std::string>& vifs) const;
  const UuidKey& uuid() const { return uuid_; }
  const talvor::ozn::firewall::LcpFirewallMsg& message() const { return *msg_; }

 private:
  std::unique_ptr<talvor::ozn::firewall::LcpFirewallMsg> msg_;
  UuidKey uuid_;
  MemberTables tables_;
};

}  // namespace ozn::exporter::fw
