#include "agents/config/statecache/l2_table.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {

namespace l2 = l2_table;
namespace v = talvor::ozn::velkdb;

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

int32_t Prop(const VelkDBUpdateMsg& r) { return static_cast<int32_t>(r.propertyType); }

VelkDBUpdateMsg ChangeOf(const StateCacheL2Entry& e, uint32_t operation) {
  return VelkDBUpdateMsg(e.objectType, e.objectId, operation, static_cast<uint32_t>(e.propertyType),
                         e.propertyValue);
}

uint64_t LittleEndianWord(const std::string& bytes, size_t at) {
  uint64_t word = 0;
  for (size_t i = 0; i < 8; ++i) {
    uint64_t b = at + i < bytes.size() ? static_cast<unsigned char>(bytes[at + i]) : 0;
    word |= b << (8 * i);
  }
  return word;
}

uint64_t VtepLabel(const std::string& value) {
  v::LogSwitchVtepEntryMsg vtep;
  vtep.ParsePartialFromString(value);
  return vtep.vtep_label().label();
}

// A lookup key of references: a copied tuple would copy the id and value
// strings at every lookup, and a replay looks up thousands of rows.
template <class... T>
std::tuple<const T&...> Key(const T&... parts) {
  return std::tuple<const T&...>(parts...);
}

const std::string kNoValue;

template <class Index>
auto ObjectKey(const Index& index, const std::string& id) {
  return index.equal_range(Key(id, int32_t{0}, kNoValue));
}

// Whether `it` is a row of the table equal to `r` (id, property, value).
template <class It>
bool SameRow(It it, It end, const VelkDBUpdateMsg& r) {
  return it != end && it->objectId == r.objectId && it->propertyType == static_cast<int32_t>(r.propertyType) &&
         it->propertyValue == r.propertyValue;
}

}  // namespace

void StateCacheL2Table::GetL2PropertyValueKeyFromString(const std::string& value, int32_t propertyType,
                                                        ValueKey128& key) {
  switch (propertyType) {
    // The parsed entries are kept per thread: parsing into one keeps its
    // sub-messages, and a large batch keys thousands of rows.
    case L2_VM_IP: {
      thread_local v::LogSwitchIpEntryMsg entry;
      entry.ParsePartialFromString(value);
      if (entry.ip().has_ipv4()) {
        key.part1 = entry.ip().ipv4();
        key.part2 = 0;
      } else if (entry.ip().has_ipv6()) {
        key.part1 = LittleEndianWord(entry.ip().ipv6(), 0);
        key.part2 = LittleEndianWord(entry.ip().ipv6(), 8);
      } else {
        key = ValueKey128{};
      }
      return;
    }
    case L2_VM_MAC: {
      thread_local v::LogSwitchMacEntryMsg entry;
      entry.ParsePartialFromString(value);
      key.part1 = entry.mac().mac();
      key.part2 = 0;
      return;
    }
    case L2_VTEP:
      key.part1 = VtepLabel(value);
      key.part2 = 0;
      return;
    case L2_VTEP_GROUP_LABEL: {
      v::VtepLabelMsg label;
      label.ParsePartialFromString(value);
      key.part1 = label.label();
      key.part2 = 0;
      return;
    }
    case L2_VTEP_GROUP: {
      v::VtepGroupMsg group;
      group.ParsePartialFromString(value);
      key.part1 = group.id();
      key.part2 = 0;
      return;
    }
    default:
      key = ValueKey128{};
      CFGAGENT_LOG(LEVEL_DEBUG, "L2Cache: GetL2PropertyValueKeyFromString: invalid property type %1", propertyType);
  }
}

std::unique_ptr<google::protobuf::Message> StateCacheL2Table::CreateL2PropertyMsg(const std::string& value,
                                                                                 int32_t propertyType) {
  std::unique_ptr<google::protobuf::Message> msg;
  switch (propertyType) {
    case L2_VM_IP: msg = std::make_unique<v::LogSwitchIpEntryMsg>(); break;
    case L2_VM_MAC: msg = std::make_unique<v::LogSwitchMacEntryMsg>(); break;
    case L2_VTEP: msg = std::make_unique<v::LogSwitchVtepEntryMsg>(); break;
    case L2_VTEP_GROUP_LABEL: msg = std::make_unique<v::VtepLabelMsg>(); break;
    case L2_VTEP_GROUP: msg = std::make_unique<v::VtepGroupMsg>(); break;
    default: return nullptr;
  }
  msg->ParsePartialFromString(value);
  return msg;
}

void StateCacheL2Table::UpdateL2CacheTable(const RowRefs& rows, bool fullSync, Table& table, uint32_t& version,
                                           UpdateList& changes, bool runtime) {
  auto& byId = table.get<l2::ById>();
  auto& byRow = table.get<l2::ByRow>();
  auto& byIdProperty = table.get<l2::ByIdProperty>();
  std::set<std::string>& goneWithSwitch = goneWithSwitch_[runtime ? 1 : 0];
  auto insertObject = [&](const VelkDBUpdateMsg& r) {
    goneWithSwitch.erase(r.objectId);
    StateCacheL2Entry e;
    e.objectId = r.objectId;
    e.objectType = r.objectType;
    e.fullsyncVersion = version;
    table.insert(std::move(e));
  };
  auto insertProperty = [&](const VelkDBUpdateMsg& r) {
    StateCacheL2Entry e;
    e.objectId = r.objectId;
    e.objectType = r.objectType;
    e.propertyType = Prop(r);
    e.propertyValue = r.propertyValue;
    GetL2PropertyValueKeyFromString(r.propertyValue, e.propertyType, e.valueKey128);
    e.fullsyncVersion = version;
    table.insert(std::move(e));
  };
  auto restamp = [&](auto range) {
    std::vector<decltype(range.first)> matches;
    for (auto it = range.first; it != range.second; ++it) matches.push_back(it);
    for (auto it : matches) byRow.modify(it, [&](StateCacheL2Entry& e) { e.fullsyncVersion = version; });
  };

  if (rows.empty() && !fullSync) {
    CFGAGENT_LOG(LEVEL_DEBUG, "L2Cache: UpdateL2CacheTable : empty msg");
    return;
  }

  if (!fullSync) {
    // The object row of the last property added: it stays until an erase.
    const std::string* present = nullptr;
    for (const VelkDBUpdateMsg* row : rows) {
      const VelkDBUpdateMsg& r = *row;
      if (r.propertyValue.empty() || r.propertyType == L2_VTEP_GROUP) present = nullptr;
      const auto id_text = [&r] { return SerializedUuidToString(r.objectId); };
      if (r.propertyValue.empty() && r.operation == OPERATION_DELETE) {
        if (r.propertyType == INVALID_PROPERTY) {
          auto range = byId.equal_range(r.objectId);
          if (range.first != range.second) {
            CFGAGENT_LOG(LEVEL_INFO, "L2Cache: delete object %1, objectType: %2", id_text(), r.objectType);
            for (auto it = range.first; it != range.second;) {
              changes.push_back(ChangeOf(*it, OPERATION_DELETE));
              it = byId.erase(it);
            }
          } else if (goneWithSwitch.erase(r.objectId) != 0) {
            CFGAGENT_LOG(LEVEL_DEBUG, "L2Cache: object %1 already removed with its logical switch", id_text());
          } else {
            CFGAGENT_LOG(LEVEL_ERROR, "L2Cache: delete non-existent object: %1", id_text());
            DumpCaches();
          }
        } else {
          auto range = byIdProperty.equal_range(Key(r.objectId, Prop(r)));
          for (auto it = range.first; it != range.second;) {
            CFGAGENT_LOG(LEVEL_DEBUG, "L2Cache: Object %1 remove property: %2", id_text(),
                         PropertyTypeToString(r.propertyType));
            changes.push_back(ChangeOf(*it, OPERATION_DELETE));
            it = byIdProperty.erase(it);
          }
        }
        continue;
      }
      if (r.propertyValue.empty() && r.operation == OPERATION_UPDATE) {
        CFGAGENT_LOG(LEVEL_INFO, "L2Cache: add object %1, objectType: %2", id_text(), r.objectType);
        auto key = ObjectKey(byRow, r.objectId);
        if (key.first != key.second) {
          CFGAGENT_LOG(LEVEL_ERROR, "L2Cache: add duplicated object: %1", id_text());
          DumpCaches();
        } else {
          insertObject(r);
          changes.push_back(r);
        }
        continue;
      }
      if (r.propertyType == L2_VTEP_GROUP) {
        if (r.operation == OPERATION_UPDATE) {
          auto range = byIdProperty.equal_range(Key(r.objectId, Prop(r)));
          if (range.first != range.second) byIdProperty.erase(range.first);
          CFGAGENT_LOG(LEVEL_DEBUG, "L2Cache: Object %1 add property: %2", id_text(),
                       PropertyTypeToString(r.propertyType));
          insertProperty(r);
          changes.push_back(r);
        }
        continue;
      }
      // One descent instead of a range's two: most rows are new.
      auto found = byRow.lower_bound(Key(r.objectId, Prop(r), r.propertyValue));
      if (SameRow(found, byRow.end(), r)) {
        if (r.operation == OPERATION_DELETE) {
          for (auto it = found; SameRow(it, byRow.end(), r);) {
            CFGAGENT_LOG(LEVEL_DEBUG, "L2Cache: remove property: %1", PropertyTypeToString(r.propertyType));
            it = byRow.erase(it);
          }
          changes.push_back(r);
          present = nullptr;
        }
        continue;
      }
      if (r.operation == OPERATION_UPDATE) {
        // A switch's rows come together: its object row is looked up once
        // for the run, until a row removes anything.
        if (present == nullptr || *present != r.objectId) {
          auto object = byRow.lower_bound(Key(r.objectId, int32_t{0}, kNoValue));
          present = object != byRow.end() && object->objectId == r.objectId && object->propertyType == 0 &&
                            object->propertyValue.empty()
                        ? &object->objectId
                        : nullptr;
        }
        if (present != nullptr) {
          CFGAGENT_LOG(LEVEL_DEBUG, "L2Cache: Object %1 add property: %2", id_text(),
                       PropertyTypeToString(r.propertyType));
          insertProperty(r);
          changes.push_back(r);
        } else {
          CFGAGENT_LOG(LEVEL_DEBUG, "L2Cache: Ignore property update since object %1 can't be found", id_text());
          DumpCaches();
        }
      } else {
        CFGAGENT_LOG(LEVEL_DEBUG, "L2Cache: delete non-existent object: %1", id_text());
        DumpCaches();
      }
    }
    return;
  }

  ++version;
  CFGAGENT_LOG(LEVEL_DEBUG, runtime ? "L2Cache: local l2 fullSync version is %1" : "L2Cache: remote l2 fullSync version is %1",
               version);
  for (const VelkDBUpdateMsg* row : rows) {
    const VelkDBUpdateMsg& r = *row;
    const auto id_text = [&r] { return SerializedUuidToString(r.objectId); };
    if (r.propertyValue.empty()) {
      auto key = ObjectKey(byRow, r.objectId);
      const bool found = key.first != key.second;
      if (!found && r.operation == OPERATION_UPDATE) {
        CFGAGENT_LOG(LEVEL_INFO, "L2Cache: add object %1, objectType: %2", id_text(), r.objectType);
        insertObject(r);
        changes.push_back(r);
      } else if (found && r.operation == OPERATION_UPDATE) {
        restamp(key);
      } else if (found && r.operation == OPERATION_DELETE) {
        for (auto it = key.first; it != key.second;) {
          CFGAGENT_LOG(LEVEL_INFO, "L2Cache: remove object: %1, objectType: %2", id_text(), r.objectType);
          it = byRow.erase(it);
        }
        changes.push_back(r);
      }
    }
    if (r.propertyType == L2_VTEP_GROUP) {
      auto range = byIdProperty.equal_range(Key(r.objectId, Prop(r)));
      if (range.first != range.second) byIdProperty.erase(range.first);
      CFGAGENT_LOG(LEVEL_DEBUG, "L2Cache: Object %1 update/add property in full sync: %2", id_text(),
                   PropertyTypeToString(r.propertyType));
      insertProperty(r);
      changes.push_back(r);
      continue;
    }
    auto found = byRow.equal_range(Key(r.objectId, Prop(r), r.propertyValue));
    if (found.first != found.second) {
      if (r.operation == OPERATION_UPDATE) {
        restamp(found);
      } else if (r.operation == OPERATION_DELETE) {
        for (auto it = found.first; it != found.second;) {
          CFGAGENT_LOG(LEVEL_DEBUG, "L2Cache: Object %1 remove property: %2", id_text(),
                       PropertyTypeToString(r.propertyType));
          it = byRow.erase(it);
        }
        changes.push_back(r);
      }
    } else if (r.operation == OPERATION_UPDATE) {
      CFGAGENT_LOG(LEVEL_DEBUG, "L2Cache: Object %1 add property: %2", id_text(), PropertyTypeToString(r.propertyType));
      insertProperty(r);
      changes.push_back(r);
    }
  }

  auto& byVersion = table.get<l2::ByVersion>();
  auto stale = byVersion.equal_range(version - 1);
  UpdateList objects, properties;
  for (auto it = stale.first; it != stale.second;) {
    (it->propertyType == 0 ? objects : properties).push_back(ChangeOf(*it, OPERATION_DELETE));
    it = byVersion.erase(it);
  }
  for (auto& c : objects) changes.push_front(std::move(c));
  for (auto& c : properties) changes.push_front(std::move(c));
}

void StateCacheL2Table::FilterRuntime(const UpdateList& rows, RowRefs& kept) const {
  for (const VelkDBUpdateMsg& r : rows) {
    if (r.operation == OPERATION_UPDATE) {
      if ((r.propertyType == L2_VM_IP || r.propertyType == L2_VM_MAC) &&
          HasRuntimeRow(r.objectId, Prop(r), r.propertyValue)) {
        continue;
      }
      if (r.propertyType == L2_VTEP) {
        uint64_t label = VtepLabel(r.propertyValue);
        if (HasRuntimeProperty(r.objectId, L2_VTEP, label)) {
          CFGAGENT_LOG(LEVEL_INFO, "L2Cache: FilterRuntime object %1 label %2", SerializedUuidToString(r.objectId),
                       static_cast<unsigned long>(label));
          continue;
        }
      }
    }
    kept.push_back(&r);
  }
}

void StateCacheL2Table::FilterDesiredVtep(const UpdateList& rows) {
  if (desiredVersion_ == 0) return;
  UpdateList deletions;
  for (const VelkDBUpdateMsg& r : rows) {
    if (r.propertyType == INVALID_PROPERTY) continue;
    uint32_t desiredType = r.objectType == LOG_SWITCH_STATE      ? LOG_SWITCH_FIB
                           : r.objectType == ROUTING_DOMAIN_VTEP ? ROUTING_DOMAIN_FIB
                                                                 : INVALID_OBJECT_TYPE;
    std::string value = r.propertyValue;
    if (r.propertyType == L2_VTEP) {
      uint64_t label = VtepLabel(r.propertyValue);
      std::string desired;
      if (QueryDesiredProperty(r.objectId, L2_VTEP, label, desired)) {
        value = desired;
        v::LogSwitchVtepEntryMsg entry;
        entry.ParsePartialFromString(desired);
        CFGAGENT_LOG(LEVEL_INFO, "L2Cache: Filter desired VTEP %1 with filtered message %2",
                     static_cast<unsigned long>(label), entry.ShortDebugString());
      }
    }
    deletions.emplace_back(desiredType, r.objectId, OPERATION_DELETE, r.propertyType, value);
  }
  UpdateDesiredState(deletions, false);
}

void StateCacheL2Table::UpdateDesiredState(const UpdateList& rows, bool fullSync) {
  Lock lock(GetGlobalMutex());
  RowRefs kept;
  UpdateList changes;
  kept.reserve(rows.size());
  FilterRuntime(rows, kept);
  UpdateL2CacheTable(kept, fullSync, desired_, desiredVersion_, changes, false);
  if (!desiredFirstUpdateDone_) {
    desiredFirstUpdateDone_ = true;
    if (fullSync) {
      NotifyDesiredObservers(changes, true);
      return;
    }
  }
  if (!changes.empty()) NotifyDesiredObservers(changes, false);
}

void StateCacheL2Table::UpdateRuntimeState(const UpdateList& rows, bool fullSync) {
  Lock lock(GetGlobalMutex());
  UpdateList changes;
  RowRefs refs;
  refs.reserve(rows.size());
  for (const VelkDBUpdateMsg& r : rows) refs.push_back(&r);
  UpdateL2CacheTable(refs, fullSync, runtime_, runtimeVersion_, changes, true);
  FilterDesiredVtep(rows);
  if (!runtimeFirstUpdateDone_) {
    runtimeFirstUpdateDone_ = true;
    if (fullSync) {
      NotifyRuntimeObservers(changes, true);
      return;
    }
  }
  if (!changes.empty()) NotifyRuntimeObservers(changes, false);
}

bool StateCacheL2Table::RegisterDesiredStateObserver(SCL2TableObserver* observer) {
  Lock lock(GetGlobalMutex());
  if (std::find(desiredObservers_.begin(), desiredObservers_.end(), observer) != desiredObservers_.end()) {
    CFGAGENT_LOG(LEVEL_ERROR, "L2Cache: register existing remote l2 cache observer");
    return false;
  }
  desiredObservers_.push_back(observer);
  return true;
}

bool StateCacheL2Table::RegisterRuntimeStateObserver(SCL2TableObserver* observer) {
  Lock lock(GetGlobalMutex());
  if (std::find(runtimeObservers_.begin(), runtimeObservers_.end(), observer) != runtimeObservers_.end()) {
    CFGAGENT_LOG(LEVEL_ERROR, "L2Cache: register existing runtime l2 cache observer");
    return false;
  }
  runtimeObservers_.push_back(observer);
  return true;
}

bool StateCacheL2Table::UnregisterDesiredStateObserver(SCL2TableObserver* observer) {
  Lock lock(GetGlobalMutex());
  auto it = std::find(desiredObservers_.begin(), desiredObservers_.end(), observer);
  if (it == desiredObservers_.end()) {
    CFGAGENT_LOG(LEVEL_ERROR, "L2Cache: unregister non-existent desired state l2 observer!");
    return false;
  }
  desiredObservers_.erase(it);
  return true;
}

bool StateCacheL2Table::UnregisterRuntimeStateObserver(SCL2TableObserver* observer) {
  Lock lock(GetGlobalMutex());
  auto it = std::find(runtimeObservers_.begin(), runtimeObservers_.end(), observer);
  if (it == runtimeObservers_.end()) {
    CFGAGENT_LOG(LEVEL_ERROR, "L2Cache: unregister non-existent runtime state l2 observer!");
    return false;
  }
  runtimeObservers_.erase(it);
  return true;
}

void StateCacheL2Table::NotifyDesiredObservers(const UpdateList& changes, bool fullSync) {
  // An observer may register or unregister from its callback.
  const std::list<SCL2TableObserver*> observers = desiredObservers_;
  for (SCL2TableObserver* o : observers) o->ProcessL2DesiredStateUpdate(changes, fullSync);
}

void StateCacheL2Table::NotifyRuntimeObservers(const UpdateList& changes, bool fullSync) {
  const std::list<SCL2TableObserver*> observers = runtimeObservers_;
  for (SCL2TableObserver* o : observers) o->ProcessL2RuntimeStateUpdate(changes, fullSync);
}

bool StateCacheL2Table::QueryDesiredObjectsByType(uint32_t objectType, EntryList& rows) const {
  auto range = desired_.get<l2::ByType>().equal_range(objectType);
  if (range.first == range.second) {
    CFGAGENT_LOG(LEVEL_DEBUG, "L2Cache: object type %1 does not exists in desired cache", ObjTypeToString(objectType));
    return false;
  }
  rows.insert(rows.end(), range.first, range.second);
  return true;
}

bool StateCacheL2Table::QueryRuntimeObjectsByType(uint32_t objectType, EntryList& rows) const {
  auto range = runtime_.get<l2::ByType>().equal_range(objectType);
  if (range.first == range.second) {
    CFGAGENT_LOG(LEVEL_DEBUG, "L2Cache: object type %1 does not exists in runtime cache", ObjTypeToString(objectType));
    return false;
  }
  rows.insert(rows.end(), range.first, range.second);
  return true;
}

bool StateCacheL2Table::QueryDesiredObject(const std::string& objectId, EntryList& rows) const {
  auto range = desired_.get<l2::ById>().equal_range(objectId);
  if (range.first == range.second) {
    CFGAGENT_LOG(LEVEL_DEBUG, "L2Cache: object %1 does not exists in desired cache", SerializedUuidToString(objectId));
    return false;
  }
  rows.insert(rows.end(), range.first, range.second);
  return true;
}

bool StateCacheL2Table::QueryDesiredProperty(const std::string& objectId, int32_t propertyType, uint64_t valueKey,
                                             std::string& value) const {
  auto range = desired_.get<l2::ByValueKey>().equal_range(
      Key(objectId, propertyType, valueKey, uint64_t{0}));
  if (range.first == range.second) {
    CFGAGENT_LOG(LEVEL_DEBUG, "L2Cache: property does not exist: objectID : %1 , type: %2, valueKey: %3",
                 SerializedUuidToString(objectId), PropertyTypeToString(static_cast<uint32_t>(propertyType)),
                 static_cast<unsigned long>(valueKey));
    return false;
  }
  value = range.first->propertyValue;
  return true;
}

bool StateCacheL2Table::QueryDesiredPropertyByKey128(const std::string& objectId, int32_t propertyType,
                                                     const ValueKey128& key, std::string& value) const {
  auto range = desired_.get<l2::ByValueKey>().equal_range(Key(objectId, propertyType, key.part1, key.part2));
  if (range.first == range.second) {
    CFGAGENT_LOG(LEVEL_DEBUG,
                 "L2Cache: property does not exist: objectID : %1 , type: %2, valueKey128.part1 : %3, "
                 "valueKey128.part2 : %4",
                 SerializedUuidToString(objectId), PropertyTypeToString(static_cast<uint32_t>(propertyType)),
                 static_cast<unsigned long>(key.part1), static_cast<unsigned long>(key.part2));
    return false;
  }
  value = range.first->propertyValue;
  return true;
}

bool StateCacheL2Table::HasRuntimeProperty(const std::string& objectId, int32_t propertyType,
                                           uint64_t valueKey) const {
  auto range = runtime_.get<l2::ByValueKey>().equal_range(
      Key(objectId, propertyType, valueKey, uint64_t{0}));
  if (range.first == range.second) {
    CFGAGENT_LOG(LEVEL_DEBUG, "L2Cache: property does not exist: objectID : %1 , type: %2, valueKey: %3",
                 SerializedUuidToString(objectId), PropertyTypeToString(static_cast<uint32_t>(propertyType)),
                 static_cast<unsigned long>(valueKey));
    return false;
  }
  return true;
}

bool StateCacheL2Table::HasRuntimeRow(const std::string& objectId, int32_t propertyType,
                                      const std::string& value) const {
  auto range = runtime_.get<l2::ByRow>().equal_range(Key(objectId, propertyType, value));
  if (range.first == range.second) {
    CFGAGENT_LOG(LEVEL_DEBUG, "L2Cache: property does not exist: objectID : %1 , type: %2",
                 SerializedUuidToString(objectId), PropertyTypeToString(static_cast<uint32_t>(propertyType)));
    return false;
  }
  return true;
}

namespace {
bool CollectValues(const l2::Table& table, const std::string& objectId, int32_t propertyType,
                   std::list<std::string>& values) {
  auto range = table.get<l2::ByIdProperty>().equal_range(Key(objectId, propertyType));
  if (range.first == range.second) {
    CFGAGENT_LOG(LEVEL_DEBUG, "L2Cache: property does not exist: objectID : %1 , type: %2",
                 SerializedUuidToString(objectId), PropertyTypeToString(static_cast<uint32_t>(propertyType)));
    return false;
  }
  for (auto it = range.first; it != range.second; ++it) values.push_back(it->propertyValue);
  return true;
}
}  // namespace

bool StateCacheL2Table::QueryDesiredProperties(const std::string& objectId, int32_t propertyType,
                                               std::list<std::string>& values) const {
  return CollectValues(desired_, objectId, propertyType, values);
}

bool StateCacheL2Table::QueryRuntimeProperties(const std::string& objectId, int32_t propertyType,
                                               std::list<std::string>& values) const {
  return CollectValues(runtime_, objectId, propertyType, values);
}

bool StateCacheL2Table::GetAllDesiredEntries(EntryList& rows) const {
  rows.insert(rows.end(), desired_.begin(), desired_.end());
  return true;
}

bool StateCacheL2Table::GetAllRuntimeEntries(EntryList& rows) const {
  rows.insert(rows.end(), runtime_.begin(), runtime_.end());
  return true;
}

void StateCacheL2Table::RemoveRemoteForwardingTable(const std::string& objectId) {
  CFGAGENT_LOG(LEVEL_DEBUG, "L2Cache: remove remote L2 forwarding table for object %1", SerializedUuidToString(objectId));
  auto& byId = desired_.get<l2::ById>();
  auto range = byId.equal_range(objectId);
  if (range.first == range.second) {
    CFGAGENT_LOG(LEVEL_DEBUG, "L2Cache: object %1 does not exists in desired cache", SerializedUuidToString(objectId));
    return;
  }
  UpdateList changes;
  for (auto it = range.first; it != range.second;) {
    changes.push_back(ChangeOf(*it, OPERATION_DELETE));
    it = byId.erase(it);
  }
  goneWithSwitch_[0].insert(objectId);
  NotifyDesiredObservers(changes, false);
}

void StateCacheL2Table::RemoveLocalForwardingTable(const std::string& objectId) {
  CFGAGENT_LOG(LEVEL_DEBUG, "L2Cache: remove local L2 forwarding table for object %1", SerializedUuidToString(objectId));
  auto& byId = runtime_.get<l2::ById>();
  auto range = byId.equal_range(objectId);
  if (range.first == range.second) {
    CFGAGENT_LOG(LEVEL_DEBUG, "L2Cache: object %1 does not exists in runtime cache", SerializedUuidToString(objectId));
    return;
  }
  UpdateList changes, objects;
  for (auto it = range.first; it != range.second;) {
    if (it->propertyType == 0) {
      objects.emplace_back(it->objectType, it->objectId, OPERATION_DELETE, INVALID_PROPERTY, std::string());
    } else {
      changes.push_back(ChangeOf(*it, OPERATION_DELETE));
    }
    it = byId.erase(it);
  }
  changes.splice(changes.end(), objects);
  goneWithSwitch_[1].insert(objectId);
  NotifyRuntimeObservers(changes, false);
}

void StateCacheL2Table::GetCacheSize(uint32_t& runtimeBytes, uint32_t& desiredBytes) const {
  Lock lock(GetGlobalMutex());
  for (const auto& e : runtime_) {
    runtimeBytes += static_cast<uint32_t>(e.objectId.capacity() + e.propertyValue.capacity() + 20);
  }
  CFGAGENT_LOG(LEVEL_INFO, "L2Cache: L2 runtime cache size(bytes): %1", runtimeBytes);
  for (const auto& e : desired_) {
    desiredBytes += static_cast<uint32_t>(e.objectId.capacity() + e.propertyValue.capacity() + 20);
  }
  CFGAGENT_LOG(LEVEL_INFO, "L2Cache: L2 desired cache size(bytes): %1", desiredBytes);
}

void StateCacheL2Table::DumpTable(const Table& table, const char* title) const {
  CFGAGENT_LOG(LEVEL_DEBUG, "%1", title);
  for (const auto& e : table) {
    UuidMsg id;
    id.ParsePartialFromString(e.objectId);
    std::string value;
    if (e.propertyType != 0) {
      if (auto msg = CreateL2PropertyMsg(e.propertyValue, e.propertyType)) value = msg->ShortDebugString();
    }
    CFGAGENT_LOG(LEVEL_DEBUG,
                 "L2Cache: ObjectID is %1, ObjectType is %2, PropertyType is %3,FullsyncVersion is %4, "
                 "PropertyValueKey128 is [%5, %6], PropertyValue is %7",
                 id.ShortDebugString(), ObjTypeToString(e.objectType),
                 PropertyTypeToString(static_cast<uint32_t>(e.propertyType)), e.fullsyncVersion,
                 static_cast<unsigned long>(e.valueKey128.part1), static_cast<unsigned long>(e.valueKey128.part2),
                 value);
  }
}

void StateCacheL2Table::DumpCaches() const {
  // Every row is parsed for its dump: skip the work when nobody reads it.
  if (cfgAgentLogLevel < LEVEL_DEBUG) return;
  DumpTable(runtime_, "L2Cache: dump L2 local StateCache");
  DumpTable(desired_, "L2Cache: dump L2 remote StateCache");
}

}  // namespace CfgAgent
