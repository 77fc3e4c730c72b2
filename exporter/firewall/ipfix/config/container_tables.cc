/*
 * Keeps two tables, each under its own lock: containers by uuid, and the list of containers for
 * each logical switch port. A VIF lookup finds the container in the first table, and the container
 * then consults the relation table and the switch and port registries. Stored objects are replaced
 * whole, never edited in place, so a reader holding a shared pointer keeps a consistent view after
 * the lock is released.
 */
#include "ipfix_config/container_tables.h"

#include <algorithm>

#include "exporter/aggsvc/base/agg_log.h"

namespace ozn::exporter::fw {

namespace v = talvor::ozn::velkdb;
using talvor::ozn::firewall::LcpFirewallMsg;

ContainerTable::ContainerTable(ContainerGauge& count, const MemberTables& tables) : count_(count), tables_(tables) {}

bool ContainerTable::AddOrUpdate(std::unique_ptr<LcpFirewallMsg> msg) {
  auto container = std::make_shared<CLumoContainer>(std::move(msg), tables_);
  const UuidKey id = container->uuid();
  Locks::ScopedLock hold(mutex_);
  // An existing entry is returned unchanged and then overwritten, so adding the same uuid twice
  // leaves the count at one.
  auto [entry, added] = containers_.try_emplace(id);
  if (added) ++count_;
  entry->second = std::move(container);
  return true;
}

bool ContainerTable::Remove(const LcpFirewallMsg& msg) {
  const UuidKey id = UuidKeyOf(msg.container().id());
  // Declared before the lock, so the container's destructor, which logs, can run only after the
  // lock is released.
  std::shared_ptr<CLumoContainer> gone;
  Locks::ScopedLock hold(mutex_);
  auto found = containers_.find(id);
  if (found == containers_.end()) return false;
  gone = std::move(found->second);
  containers_.erase(found);
  --count_;
  return true;
}

bool ContainerTable::GetContainerVifs(const UuidKey& id, std::vector<std::string>& vifs) {
  std::shared_ptr<CLumoContainer> container;
  {
    Locks::ScopedLock hold(mutex_);
    auto found = containers_.find(id);
    if (found != containers_.end()) container = found->second;
  }
  // The table's lock is already free here, as GetVifs takes the registry and relation locks. The
  // shared pointer keeps the container alive if it is removed meanwhile.
  if (!container) return false;
  return container->GetVifs(vifs);
}

void ContainerTable::GetContainerIds(std::vector<UuidKey>& ids) {
  Locks::ScopedLock hold(mutex_);
  for (const auto& entry : containers_) ids.push_back(entry.first);
}

// An unset entity type counts as a logical switch port.
bool EntityGroupRelationTable::AddOrUpdate(const v::EntityGroupRelationMsg& msg) {
  if (msg.has_entity_type() && msg.entity_type() != v::EntityGroupRelationMsg::LOG_SWITCH_PORT) {
    AGG_LOG(OZN_DEBUG).put("ipfix:Entity Group Relation: Non LSP type (%d), ignored", int(msg.entity_type()));
    return false;
  }
  auto containers = std::make_shared<std::vector<UuidKey>>();
  containers->reserve(static_cast<size_t>(msg.container_size()));
  for (const auto& id : msg.container()) containers->push_back(UuidKeyOf(id));
  const UuidKey port = UuidKeyOf(msg.id());
  Locks::ScopedLock hold(mutex_);
  relations_[port] = std::move(containers);
  return true;
}

bool EntityGroupRelationTable::Remove(const v::EntityGroupRelationMsg& msg) {
  const UuidKey port = UuidKeyOf(msg.id());
  Containers gone;
  Locks::ScopedLock hold(mutex_);
  auto found = relations_.find(port);
  if (found == relations_.end()) return false;
  gone = std::move(found->second);
  relations_.erase(found);
  return true;
}

// Relations are keyed by port, so this scans them all. With p1 in c1 and c2, and p2 in c2, asking
// for c2 appends both ports. The result is true even when no port matches.
bool EntityGroupRelationTable::GetRelationsOfContainer(const UuidKey& container, std::vector<UuidKey>& ports) {
  Locks::ScopedLock hold(mutex_);
  for (const auto& [port, containers] : relations_) {
    if (std::find(containers->begin(), containers->end(), container) != containers->end()) ports.push_back(port);
  }
  return true;
}

void EntityGroupRelationTable::Snapshot(Map& copy) {
  Locks::ScopedLock hold(mutex_);
  // Copies the map but shares the container lists, which keeps the time under the lock short.
  copy = relations_;
}

}  // namespace ozn::exporter::fw
