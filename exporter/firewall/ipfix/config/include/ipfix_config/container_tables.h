// The current firewall containers by uuid and the entity-group relations
// (which containers a logical switch port belongs to) by port uuid.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/metrics/metric_value.h"
#include "ipfix_config/container.h"
#include "ipfix_config/uuid_key.h"
#include "lumofw/locks.h"
#include "talvor/ozn/firewall/firewall_lcp.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_group.pb.h"

namespace ozn::exporter::fw {

using ContainerGauge = ozn::metrics::UnitCounterT<uint64_t>;

class ContainerTable {
 public:
  using Map = std::map<UuidKey, std::shared_ptr<CLumoContainer>>;

  ContainerTable(ContainerGauge& count, const MemberTables& tables);

  // The new container keeps the message; a replaced one goes with its last
  // reference.
  bool AddOrUpdate(std::unique_ptr<talvor::ozn::firewall::LcpFirewallMsg> msg);
  bool Remove(const talvor::ozn::firewall::LcpFirewallMsg& msg);
  // Resolved outside the lock: the container consults the other registries.
  bool GetContainerVifs(const UuidKey& id, std::vector<std::string>& vifs);
  void GetContainerIds(std::vector<UuidKey>& ids);

 private:
  ContainerGauge& count_;
  MemberTables tables_;
  Locks::Mutex mutex_;
  Map containers_;
};

class EntityGroupRelationTable {
 public:
  using Containers = std::shared_ptr<const std::vector<UuidKey>>;
  using Map = std::map<UuidKey, Containers>;

  bool AddOrUpdate(const talvor::ozn::velkdb::EntityGroupRelationMsg& msg);
  bool Remove(const talvor::ozn::velkdb::EntityGroupRelationMsg& msg);
  // Appends, in key order and once each, the ports whose list holds `container`.
  bool GetRelationsOfContainer(const UuidKey& container, std::vector<UuidKey>& ports);
  void Snapshot(Map& copy);

 private:
  Locks::Mutex mutex_;
  Map relations_;
};

}  // namespace ozn::exporter::fw
