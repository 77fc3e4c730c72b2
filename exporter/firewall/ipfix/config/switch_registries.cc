/*
 * Records the store's logical switches and VIF-attached ports in two tables, each behind its own
 * mutex. Ids are decoded before the lock is taken, and lookups copy their results out, so a caller
 * holds no reference into a table. Neither table calls the other, so their locks do not nest here.
 */
#include "ipfix_config/switch_registries.h"

#include <algorithm>

namespace ozn::exporter::fw {

namespace v = talvor::ozn::velkdb;

bool LogicalSwitchTable::AddOrUpdate(const v::LogSwitchConfigMsg& msg) {
  const UuidKey id = UuidKeyOf(msg.id());
  Locks::ScopedLock hold(mutex_);
  // Arrival order is kept and repeats are dropped: 5, 3, 5 leaves 5, 3.
  if (std::find(switches_.begin(), switches_.end(), id) == switches_.end()) switches_.push_back(id);
  return true;
}

int LogicalSwitchTable::Remove(const v::LogSwitchConfigMsg& msg) {
  const UuidKey id = UuidKeyOf(msg.id());
  Locks::ScopedLock hold(mutex_);
  auto found = std::find(switches_.begin(), switches_.end(), id);
  // An unknown switch is no error; the result is 0 either way.
  if (found != switches_.end()) switches_.erase(found);
  return 0;
}

std::vector<UuidKey> LogicalSwitchTable::Snapshot() {
  Locks::ScopedLock hold(mutex_);
  return switches_;
}

// Only an independent VIF names a VIF of this host's filters; parent and
// child attachments, and ports without one, leave the table as it was.
bool LogicalSwitchPortTable::AddOrUpdate(const v::LogSwitchPortConfigMsg& msg) {
  if (!msg.has_attachment() || !msg.attachment().has_vif_attachment()) return true;
  const auto& attachment = msg.attachment().vif_attachment();
  // An unset type would read as the enum's default, hence the has_type() check.
  if (!attachment.has_type() || attachment.type() != v::LogSwitchPortVifAttachmentMsg::INDEPENDENT) return true;
  if (attachment.vif_id().empty()) return true;
  LogicalSwitchPortEntry entry{attachment.vif_id(), UuidKeyOf(msg.log_switch_id())};
  const UuidKey id = UuidKeyOf(msg.id());
  Locks::ScopedLock hold(mutex_);
  ports_[id] = std::move(entry);
  return true;
}

bool LogicalSwitchPortTable::Remove(const v::LogSwitchPortConfigMsg& msg) {
  const UuidKey id = UuidKeyOf(msg.id());
  Locks::ScopedLock hold(mutex_);
  return ports_.erase(id) != 0;
}

bool LogicalSwitchPortTable::GetVif(const UuidKey& port, std::string& vif) {
  Locks::ScopedLock hold(mutex_);
  auto found = ports_.find(port);
  if (found == ports_.end()) return false;
  vif = found->second.vif;
  return true;
}

bool LogicalSwitchPortTable::GetVifsOfSwitch(const UuidKey& logicalSwitch, std::vector<std::string>& vifs) {
  Locks::ScopedLock hold(mutex_);
  bool appended = false;
  for (const auto& [port, entry] : ports_) {
    // A full scan, because the map is keyed by port. Two ports with the same VIF append it twice,
    // and what `vifs` already held stays.
    if (entry.logicalSwitch != logicalSwitch) continue;
    vifs.push_back(entry.vif);
    appended = true;
  }
  return appended;
}

LogicalSwitchPortTable::Map LogicalSwitchPortTable::Snapshot() {
  Locks::ScopedLock hold(mutex_);
  return ports_;
}

}  // namespace ozn::exporter::fw
