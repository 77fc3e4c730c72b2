/*
 * Applies batches of rows to the desired and the runtime copy, reduces them to a list of changes
 * and hands that list to the observers. Both update methods hold the global mutex and take the
 * same steps: choose the version, apply the rows in order, after a full sync remove the rows still
 * at the old version, then notify. No observer is called before the list is complete, so the first
 * one called finds the batch fully applied. Registration edits only the observer containers, which
 * the notify methods copy before they call out.
 */
#include "agents/config/statecache/config_table.h"

#include <set>
#include <tuple>

#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {

namespace ct = config_table;

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// A row with property INVALID_PROPERTY and an empty value stands for the object itself; its
// properties are separate rows under the same id.
ConfigTableRow MakeRow(const std::string& id, uint32_t type, uint32_t property, const std::string& value,
                       uint32_t version) {
  ConfigTableRow row;
  row.objectId = id;
  row.objectType = type;
  row.propertyType = property;
  row.propertyValue = value;
  row.fullsyncVersion = version;
  return row;
}

// The value is in no ordering's key: it changes in place, and no ordering
// needs to check the row's position again.
template <class It>
void SetValue(It it, const std::string& value) {
  const_cast<ConfigTableRow&>(*it).propertyValue = value;
}

template <class Index, class It>
void Restamp(Index& index, It it, uint32_t version) {
  // The version is the key of the ByVersion ordering, so it must change through modify(), which
  // moves the row there. A write in place, as in SetValue, would leave the row out of order and
  // the full-sync sweep could miss it.
  index.modify(it, [version](ConfigTableRow& row) { row.fullsyncVersion = version; });
}

// Entries of the old list that the new one no longer holds, and entries of
// the new one the old did not hold, matched as serialized bytes; a change of
// order alone is no change.
template <class Entry>
void DiffEntries(const google::protobuf::RepeatedPtrField<Entry>& before,
                 const google::protobuf::RepeatedPtrField<Entry>& after, std::vector<const Entry*>& removed,
                 std::vector<const Entry*>& added) {
  // Each new entry uses up one equal old entry, so duplicates count. Old [A, A, B] and new [B, A,
  // C]: B and one A find their match, C is added, and the A left over is removed. The results
  // point into the two lists, which must outlive them.
  std::vector<std::pair<std::string, const Entry*>> unmatched;
  for (const Entry& e : before) unmatched.emplace_back(e.SerializeAsString(), &e);
  for (const Entry& e : after) {
    std::string bytes = e.SerializeAsString();
    bool found = false;
    for (auto it = unmatched.begin(); it != unmatched.end(); ++it) {
      if (it->first == bytes) {
        unmatched.erase(it);
        found = true;
        break;
      }
    }
    if (!found) added.push_back(&e);
  }
  for (auto& u : unmatched) removed.push_back(u.second);
}

}  // namespace

// Reports a changed value. For the two list properties the records carry only the entries that
// differ, each wrapped in a message of its own, so an observer parses the same message type as for
// the whole property. A list that was only reordered yields no record, though the caller still
// stores the new bytes.
void StateCacheConfigTable::EmitPropertyUpdate(uint32_t type, const std::string& id, uint32_t property,
                                               const std::string& oldValue, const std::string& newValue,
                                               UpdateList& changes) const {
  namespace v = talvor::ozn::velkdb;
  if (property == LSP_EXTRA_CONFIGS) {
    v::LogSwitchPortConfigMsg before, after;
    before.ParsePartialFromString(oldValue);
    after.ParsePartialFromString(newValue);
    CFGAGENT_LOG(LEVEL_INFO, "ConfigCache: Update LSP_EXTRA_CONFIGS old config %1 new config %2",
                 before.ShortDebugString(), after.ShortDebugString());
    std::vector<const v::KeyValuePairMsg*> removed, added;
    DiffEntries(before.extra_config(), after.extra_config(), removed, added);
    // Deletions go first: when b=2 becomes b=3, the records are a delete with b=2 and then an
    // update with b=3, so an observer that applies them in order ends with the new entry.
    for (const auto* e : removed) {
      v::LogSwitchPortConfigMsg one;
      *one.add_extra_config() = *e;
      CFGAGENT_LOG(LEVEL_INFO, "ConfigCache: Delete LSP_EXTRA_CONFIGS %1", one.ShortDebugString());
      changes.emplace_back(type, id, OPERATION_DELETE, property, one.SerializeAsString());
    }
    for (const auto* e : added) {
      v::LogSwitchPortConfigMsg one;
      *one.add_extra_config() = *e;
      CFGAGENT_LOG(LEVEL_INFO, "ConfigCache: Add LSP_EXTRA_CONFIGS %1", one.ShortDebugString());
      changes.emplace_back(type, id, OPERATION_UPDATE, property, one.SerializeAsString());
    }
    return;
  }
  if (property == TN_TRANSPORT_SWITCHES) {
    v::TransportNodeConfigMsg before, after;
    before.ParsePartialFromString(oldValue);
    after.ParsePartialFromString(newValue);
    CFGAGENT_LOG(LEVEL_INFO, "ConfigCache: Update TN_TRANSPORT_SWITCHES old config %1 new config %2",
                 before.ShortDebugString(), after.ShortDebugString());
    std::vector<const v::TransportSwitchMsg*> removed, added;
    DiffEntries(before.transport_switch(), after.transport_switch(), removed, added);
    for (const auto* e : removed) {
      v::TransportNodeConfigMsg one;
      *one.add_transport_switch() = *e;
      CFGAGENT_LOG(LEVEL_INFO, "ConfigCache: Delete TN_TRANSPORT_SWITCHES %1", one.ShortDebugString());
      changes.emplace_back(type, id, OPERATION_DELETE, property, one.SerializeAsString());
    }
    for (const auto* e : added) {
      v::TransportNodeConfigMsg one;
      *one.add_transport_switch() = *e;
      CFGAGENT_LOG(LEVEL_INFO, "ConfigCache: Add TN_TRANSPORT_SWITCHES %1", one.ShortDebugString());
      changes.emplace_back(type, id, OPERATION_UPDATE, property, one.SerializeAsString());
    }
    return;
  }
  changes.emplace_back(type, id, OPERATION_UPDATE, property, newValue);
}

void StateCacheConfigTable::UpdateDesiredState(const UpdateList& rows, bool fullSync) {
  Lock lock(GetGlobalMutex());
  const uint32_t old = desiredVersion_;
  // A full sync with rows opens a new version. At version 3 with rows X and Y, a full sync of X
  // alone makes the version 4, restamps X, and leaves Y at 3 for the sweep. An empty full sync
  // keeps the number, so `old` is also the current version and the sweep removes every row that
  // carries it.
  if (fullSync && !rows.empty()) desiredVersion_ = old + 1;
  const uint32_t current = desiredVersion_;
  UpdateList changes;
  auto& byIdType = desired_.get<ct::ByIdType>();
  auto& byIdProperty = desired_.get<ct::ByIdProperty>();

  for (const VelkDBUpdateMsg& r : rows) {
    const uint32_t t = r.objectType, p = r.propertyType, op = r.operation;
    const std::string& id = r.objectId;
    const ct::IdKey key(id);
    if (t == INVALID_OBJECT_TYPE) {
      CFGAGENT_LOG(LEVEL_ERROR, "ConfigCache: received invalid object from controller");
      continue;
    }
    if (p == INVALID_PROPERTY && op == OPERATION_DELETE) {
      CFGAGENT_LOG(LEVEL_INFO, "ConfigCache: Remove object %1 type %2", SerializedUuidToString(id),
                   ObjTypeToString(t));
      auto range = byIdType.equal_range(std::make_tuple(key, static_cast<int32_t>(t)));
      // Properties are reported with their last value before the object itself, so an observer
      // sees the object go after its parts. erase() returns the next row, which is how the loop
      // advances.
      for (auto it = range.first; it != range.second;) {
        if (it->propertyType != INVALID_PROPERTY) {
          changes.emplace_back(t, id, OPERATION_DELETE, it->propertyType, it->propertyValue);
        }
        it = byIdType.erase(it);
      }
      // Reported even when no row matched, unlike the deletion of a single property below.
      changes.emplace_back(t, id, OPERATION_DELETE, INVALID_PROPERTY, std::string());
      continue;
    }
    if (p == INVALID_PROPERTY && op == OPERATION_UPDATE) {
      // A row of this id and type counts as the object existing, even if it is a property row; the
      // object row is inserted only when there is none of either kind.
      auto range = byIdType.equal_range(std::make_tuple(key, static_cast<int32_t>(t)));
      if (range.first == range.second) {
        CFGAGENT_LOG(LEVEL_INFO, "ConfigCache: Add object %1 type %2", SerializedUuidToString(id),
                     ObjTypeToString(t));
        desired_.insert(MakeRow(id, t, INVALID_PROPERTY, std::string(), current));
        changes.emplace_back(t, id, OPERATION_UPDATE, INVALID_PROPERTY, std::string());
      } else if (!fullSync) {
        CFGAGENT_LOG(LEVEL_TRACE, "ConfigCache: create existing object operation!");
      } else {
        // Only the object row is confirmed here. Each property needs its own row in the batch, or
        // the sweep deletes it while the object stays. The rows are collected first so that none
        // is modified while the range is being walked.
        std::vector<decltype(range.first)> objects;
        for (auto it = range.first; it != range.second; ++it) {
          if (it->propertyType == INVALID_PROPERTY) objects.push_back(it);
        }
        for (auto it : objects) Restamp(byIdType, it, current);
      }
      continue;
    }
    // Properties are found by id and property alone; the object type goes only into a new row and
    // the change records.
    auto range = byIdProperty.equal_range(std::make_tuple(key, static_cast<int32_t>(p)));
    if (op == OPERATION_DELETE) {
      for (auto it = range.first; it != range.second;) {
        CFGAGENT_LOG(LEVEL_DEBUG, "ConfigCache: Remove object %1 property %2", SerializedUuidToString(id),
                     PropertyTypeToString(p));
        changes.emplace_back(t, id, OPERATION_DELETE, p, it->propertyValue);
        it = byIdProperty.erase(it);
      }
    } else if (op == OPERATION_UPDATE) {
      if (range.first == range.second) {
        CFGAGENT_LOG(LEVEL_DEBUG, "ConfigCache: Add object %1 property %2", SerializedUuidToString(id),
                     PropertyTypeToString(p));
        desired_.insert(MakeRow(id, t, p, r.propertyValue, current));
        changes.emplace_back(t, id, OPERATION_UPDATE, p, r.propertyValue);
      } else {
        auto it = range.first;
        if (it->propertyValue != r.propertyValue) {
          // Must run before SetValue: the old value is passed by reference to the stored row, and
          // after the overwrite the two would compare equal.
          EmitPropertyUpdate(t, id, p, it->propertyValue, r.propertyValue, changes);
          CFGAGENT_LOG(LEVEL_DEBUG, "ConfigCache: Update object %1 property %2", SerializedUuidToString(id),
                       PropertyTypeToString(p));
          SetValue(it, r.propertyValue);
        }
        // Needed for an unchanged value too; without the new stamp the sweep would delete a row
        // the store has just confirmed.
        if (fullSync) Restamp(byIdProperty, it, current);
      }
    } else {
      CFGAGENT_LOG(LEVEL_ERROR, "ConfigCache: unsupported operation %1", op).tag("errorCode:LCP00007");
      return;  // the batch is abandoned: what was applied stays, nobody is told
    }
  }

  if (fullSync) {
    auto& byVersion = desired_.get<ct::ByVersion>();
    auto range = byVersion.equal_range(old);
    // Rows still at the old version were not confirmed. Pushing the objects to the front first and
    // the properties after them puts property deletions ahead of object deletions, and both ahead
    // of the batch's own changes. Stale rows X, p1, p2, with X the object, come out as p2, p1, X.
    UpdateList objects, properties;
    for (auto it = range.first; it != range.second;) {
      VelkDBUpdateMsg change(it->objectType, it->objectId, OPERATION_DELETE, it->propertyType, it->propertyValue);
      (it->propertyType == INVALID_PROPERTY ? objects : properties).push_back(std::move(change));
      it = byVersion.erase(it);
    }
    for (auto& c : objects) changes.push_front(std::move(c));
    for (auto& c : properties) changes.push_front(std::move(c));
  }

  // Observers get the full flag only if the very first completed update is a full sync, and then
  // even with an empty list, so that they learn the state is empty. Later full syncs reach them as
  // plain changes, and as nothing if nothing changed.
  if (!desiredFirstUpdateDone_) {
    desiredFirstUpdateDone_ = true;
    if (fullSync) {
      NotifyDesiredObservers(changes, true);
      return;
    }
  }
  if (!changes.empty()) NotifyDesiredObservers(changes, false);
}

// Follows UpdateDesiredState with some differences: objects are looked up by id without their
// type, so deleting one removes all rows of that id, and a changed list property is reported as
// one whole new value instead of entry by entry.
void StateCacheConfigTable::UpdateRuntimeState(const UpdateList& rows, bool fullSync) {
  Lock lock(GetGlobalMutex());
  const uint32_t old = runtimeVersion_;
  if (fullSync && !rows.empty()) runtimeVersion_ = old + 1;
  const uint32_t current = runtimeVersion_;
  UpdateList changes;
  auto& byId = runtime_.get<ct::ById>();
  auto& byIdProperty = runtime_.get<ct::ByIdProperty>();

  for (const VelkDBUpdateMsg& r : rows) {
    const uint32_t t = r.objectType, p = r.propertyType, op = r.operation;
    const std::string& id = r.objectId;
    const ct::IdKey key(id);
    if (p == INVALID_PROPERTY && op == OPERATION_DELETE) {
      auto range = byId.equal_range(key);
      for (auto it = range.first; it != range.second;) {
        if (it->propertyType != INVALID_PROPERTY) {
          changes.emplace_back(t, id, OPERATION_DELETE, it->propertyType, it->propertyValue);
        }
        it = byId.erase(it);
      }
      changes.emplace_back(t, id, OPERATION_DELETE, INVALID_PROPERTY, std::string());
      continue;
    }
    if (p == INVALID_PROPERTY && op == OPERATION_UPDATE) {
      auto range = byId.equal_range(key);
      if (range.first == range.second) {
        runtime_.insert(MakeRow(id, t, INVALID_PROPERTY, std::string(), current));
        changes.emplace_back(t, id, OPERATION_UPDATE, INVALID_PROPERTY, std::string());
      } else if (!fullSync) {
        CFGAGENT_LOG(LEVEL_DEBUG, "ConfigCache: create existing object operation!");
        return;  // abandoned
      } else {
        std::vector<decltype(range.first)> objects;
        for (auto it = range.first; it != range.second; ++it) {
          if (it->propertyType == INVALID_PROPERTY) objects.push_back(it);
        }
        for (auto it : objects) Restamp(byId, it, current);
      }
      continue;
    }
    auto range = byIdProperty.equal_range(std::make_tuple(key, static_cast<int32_t>(p)));
    if (op == OPERATION_DELETE) {
      for (auto it = range.first; it != range.second;) {
        changes.emplace_back(t, id, OPERATION_DELETE, p, it->propertyValue);
        it = byIdProperty.erase(it);
      }
    } else if (op == OPERATION_UPDATE) {
      if (range.first == range.second) {
        runtime_.insert(MakeRow(id, t, p, r.propertyValue, current));
        changes.emplace_back(t, id, OPERATION_UPDATE, p, r.propertyValue);
      } else {
        auto it = range.first;
        if (it->propertyValue != r.propertyValue) {
          changes.emplace_back(t, id, OPERATION_UPDATE, p, r.propertyValue);
          SetValue(it, r.propertyValue);
        }
        if (fullSync) Restamp(byIdProperty, it, current);
      }
    } else {
      CFGAGENT_LOG(LEVEL_ERROR, "ConfigCache: unsupported operation %1", op).tag("errorCode:LCP00007");
      return;
    }
  }

  if (fullSync) {
    auto& byVersion = runtime_.get<ct::ByVersion>();
    auto range = byVersion.equal_range(old);
    // Here the properties are reversed twice, once into this list and once onto `changes`, so they
    // keep the order of the version index: stale rows X, p1, p2, with X the object, come out as
    // p1, p2, X.
    UpdateList properties;
    for (auto it = range.first; it != range.second;) {
      VelkDBUpdateMsg change(it->objectType, it->objectId, OPERATION_DELETE, it->propertyType, it->propertyValue);
      if (it->propertyType == INVALID_PROPERTY) {
        changes.push_front(std::move(change));
      } else {
        properties.push_front(std::move(change));
      }
      it = byVersion.erase(it);
    }
    for (auto& c : properties) changes.push_front(std::move(c));
  }

  if (!runtimeFirstUpdateDone_) {
    runtimeFirstUpdateDone_ = true;
    if (fullSync) {
      NotifyRuntimeObservers(changes, true);
      return;
    }
  }
  if (!changes.empty()) NotifyRuntimeObservers(changes, false);
}

namespace {

// The changes an observer registered for, in table order. An observer that
// covers every change gets the table's list itself, without a copy.
const UpdateList& ChangesFor(const std::multimap<uint32_t, SCConfigTableObserver*>& observers,
                             SCConfigTableObserver* observer, const UpdateList& changes, UpdateList& own) {
  auto registered = [&](uint32_t type) {
    auto range = observers.equal_range(type);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == observer) return true;
    }
    return false;
  };
  // The answer for the last type is reused, so a run of records of one type costs one lookup. The
  // test for the front element forces the first lookup even if that record's type is 0, the
  // starting value of lastType; in the copying loop own.empty() does the same. The result refers
  // to `changes` or `own`, so both must outlive it.
  uint32_t lastType = 0;
  bool lastMatch = false, all = true;
  for (const VelkDBUpdateMsg& c : changes) {
    if (c.objectType != lastType || &c == &changes.front()) {
      lastType = c.objectType;
      lastMatch = registered(c.objectType);
    }
    if (!lastMatch) {
      all = false;
      break;
    }
  }
  if (all) return changes;
  lastType = 0;
  for (const VelkDBUpdateMsg& c : changes) {
    if (c.objectType != lastType || own.empty()) {
      lastType = c.objectType;
      lastMatch = registered(c.objectType);
    }
    if (lastMatch) own.push_back(c);
  }
  return own;
}

}  // namespace

void StateCacheConfigTable::NotifyDesiredObservers(const UpdateList& changes, bool fullSync) {
  // An observer may register or unregister from its callback.
  const std::list<SCConfigTableObserver*> order = desiredObserverOrder_;
  // Since the round works on copies, an observer unregistered during it may still be called and
  // must stay alive until the round ends; one registered during it is first called in a later
  // round.
  const ObserverMap observers = desiredObservers_;
  for (SCConfigTableObserver* observer : order) {
    UpdateList own;
    const UpdateList& mine = ChangesFor(observers, observer, changes, own);
    // If a callback writes the desired copy, the resulting inner round runs to its end first, so
    // observers later in the order receive the inner changes before the outer ones.
    if (!mine.empty() || fullSync) observer->ProcessConfigDesiredStateUpdate(mine, fullSync);
  }
}

void StateCacheConfigTable::NotifyRuntimeObservers(const UpdateList& changes, bool fullSync) {
  // In the order of the observers' addresses; each once.
  const ObserverMap observers = runtimeObservers_;
  // An observer stands in the map once per type; the set reduces that to one call with all its
  // changes. Addresses can differ from run to run, so no observer may rely on being called before
  // another.
  std::set<SCConfigTableObserver*> distinct;
  for (auto& [type, observer] : observers) distinct.insert(observer);
  for (SCConfigTableObserver* observer : distinct) {
    UpdateList own;
    const UpdateList& mine = ChangesFor(observers, observer, changes, own);
    if (!mine.empty() || fullSync) observer->ProcessConfigRuntimeStateUpdate(mine, fullSync);
  }
}

// The multimap would accept the same pair twice; this check keeps each observer at most once per
// type.
bool StateCacheConfigTable::Register(ObserverMap& map, uint32_t objectType, SCConfigTableObserver* observer) {
  auto range = map.equal_range(objectType);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == observer) return false;
  }
  map.emplace(objectType, observer);
  return true;
}

bool StateCacheConfigTable::RegisterDesiredStateObserver(uint32_t objectType, SCConfigTableObserver* observer) {
  Lock lock(GetGlobalMutex());
  if (observer == nullptr) {
    CFGAGENT_LOG(LEVEL_ERROR, "ConfigCache: register NULL desired state observer!");
    return false;
  }
  if (!Register(desiredObservers_, objectType, observer)) {
    CFGAGENT_LOG(LEVEL_ERROR, "ConfigCache: register existing desired state observer (%1)!",
                 ObjTypeToString(objectType));
    return false;
  }
  bool listed = false;
  // An observer is listed once however many types it registers for, and keeps the place of its
  // first registration, which is its turn in NotifyDesiredObservers.
  for (auto* o : desiredObserverOrder_) listed = listed || o == observer;
  if (!listed) desiredObserverOrder_.push_back(observer);
  return true;
}

bool StateCacheConfigTable::RegisterRuntimeStateObserver(uint32_t objectType, SCConfigTableObserver* observer) {
  Lock lock(GetGlobalMutex());
  if (observer == nullptr) {
    CFGAGENT_LOG(LEVEL_ERROR, "ConfigCache: register NULL runtime state observer!");
    return false;
  }
  if (!Register(runtimeObservers_, objectType, observer)) {
    CFGAGENT_LOG(LEVEL_ERROR, "ConfigCache: register existing runtime state observer (%1)!",
                 ObjTypeToString(objectType));
    return false;
  }
  return true;
}

// Drops the observer from every type at once and succeeds even if it was not registered. The map
// is keyed by type, so the whole of it is walked.
bool StateCacheConfigTable::UnregisterDesiredStateObserver(SCConfigTableObserver* observer) {
  Lock lock(GetGlobalMutex());
  if (observer == nullptr) {
    CFGAGENT_LOG(LEVEL_ERROR, "ConfigCache: unregister NULL desired state observer!");
    return false;
  }
  for (auto it = desiredObservers_.begin(); it != desiredObservers_.end();) {
    it = it->second == observer ? desiredObservers_.erase(it) : std::next(it);
  }
  // An observer left in this list would still be called with an empty list at a first full sync,
  // although it has no types any more.
  desiredObserverOrder_.remove(observer);
  return true;
}

bool StateCacheConfigTable::UnregisterRuntimeStateObserver(SCConfigTableObserver* observer) {
  Lock lock(GetGlobalMutex());
  if (observer == nullptr) {
    CFGAGENT_LOG(LEVEL_ERROR, "ConfigCache: unregister NULL runtime state observer!");
    return false;
  }
  // No order list to maintain here: the runtime order is worked out from the map in each round.
  for (auto it = runtimeObservers_.begin(); it != runtimeObservers_.end();) {
    it = it->second == observer ? runtimeObservers_.erase(it) : std::next(it);
  }
  return true;
}

}  // namespace CfgAgent
