/*
 * Stores desired layer 3 configuration as rows holding serialized protobuf values and tells
 * observers what each update changed. An update batch is split by operation: UPDATE and DELETE
 * treat a property as one value, APPEND and REMOVE as a set of values. Both paths edit entries_
 * and collect changes, which go to the observers once, after the whole batch. A full sync stamps
 * the rows it renews with a new version and then sweeps those still carrying the old one. The
 * getters copy matching rows out and parse them; they take no lock, so callers must hold the
 * global mutex to keep updates out.
 */
#include "agents/config/statecache/l3_table.h"

#include <google/protobuf/message.h>

#include <algorithm>
#include <mutex>
#include <tuple>

#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"

namespace CfgAgent {

namespace t = l3_table;

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

std::string IdText(const std::string& serialized) { return SerializedUuidToString(serialized); }

// Object ids are stored as the serialized bytes of a UuidMsg, so a lookup by message has to
// serialize it first. A row is found only if its stored id has exactly these bytes.
std::string Serialized(const UuidMsg& id) { return id.SerializeAsString(); }

// Compares the two halves as numbers, so the result does not depend on how either id was encoded.
// An unset half reads as zero, which is why some callers check for presence first.
bool SameUuid(const UuidMsg& a, const UuidMsg& b) { return a.left() == b.left() && a.right() == b.right(); }

// Turns a stored row back into an update message, for removals that have no incoming row to
// forward. The value is included so that observers can tell which one of several went away.
VelkDBUpdateMsg Change(const StateCacheL3Entry& e, uint32_t operation) {
  return VelkDBUpdateMsg(e.objectType, e.objectId, operation, e.propertyType, e.value);
}

// The partial parse accepts a message with required fields unset, and its result is not checked.
// Callers therefore test the has_ accessors of the fields they depend on.
template <class Msg>
Msg Parsed(const StateCacheL3Entry& e) {
  Msg msg;
  msg.ParsePartialFromString(e.value);
  return msg;
}

}  // namespace

StateCacheL3Table::StateCacheL3Table() = default;
StateCacheL3Table::~StateCacheL3Table() = default;

// Chooses the message class from the object type and, for FIB and ARP tables, also from the
// property type, because their properties hold different messages. The caller owns the result. It
// is null for a type or property not handled here, so it must be tested before use; a non-null
// result does not prove that the bytes parsed.
std::unique_ptr<google::protobuf::Message> StateCacheL3Table::CreateStoreMsg(const std::string& value,
                                                                            uint32_t objectType,
                                                                            uint32_t propertyType) {
  std::unique_ptr<google::protobuf::Message> msg;
  switch (objectType) {
    case LOG_ROUTER_CONFIG: msg = std::make_unique<v3::LogRouterConfigMsg>(); break;
    case LOG_ROUTER_PORT_CONFIG: msg = std::make_unique<v3::LogRouterPortConfigMsg>(); break;
    case PREFIX_LIST: msg = std::make_unique<v3::PrefixListMsg>(); break;
    case FIB:
      if (propertyType == L3_FIB_ROUTER_ID) msg = std::make_unique<UuidMsg>();
      if (propertyType == L3_FIB_IP_PREFIX) msg = std::make_unique<v3::IpPrefixMsg>();
      if (propertyType == L3_FIB_NEXT_HOP) msg = std::make_unique<v3::FibNextHopMsg>();
      break;
    case ARP_TABLE_CONFIG:
      if (propertyType == L3_ARP_ROUTER_PORT_ID) msg = std::make_unique<UuidMsg>();
      if (propertyType == L3_ARP_ENTRY) msg = std::make_unique<v3::ArpEntryMsg>();
      break;
    case BARRIER: msg = std::make_unique<v3::BarrierMsg>(); break;
    case GLOBAL_CONFIG: msg = std::make_unique<v3::GlobalConfigMsg>(); break;
    case NDRA_PROFILE_CONFIG: msg = std::make_unique<v3::NdraProfileConfigMsg>(); break;
    case DAD_PROFILE_CONFIG: msg = std::make_unique<v3::DadProfileConfigMsg>(); break;
    case LOG_ROUTER_PORT_FIB_DAD_STATE: msg = std::make_unique<v3::LogRouterPortFibDadStateMsg>(); break;
    case MULTICAST_CONFIG: msg = std::make_unique<v3::MulticastConfigMsg>(); break;
    default: break;
  }
  if (msg) msg->ParsePartialFromString(value);
  return msg;
}

bool StateCacheL3Table::RegisterDesiredStateObserver(SCL3TableObserver* observer) {
  Lock lock(GetGlobalMutex());
  if (observer == nullptr) {
    CFGAGENT_LOG(LEVEL_DEBUG, "In L3 RegisterDesiredStateObserver, observer is NULL!");
    return false;
  }
  // One registration per observer keeps it from being called twice for the same update. The table
  // stores only the pointer, so the observer must stay alive until it is unregistered.
  if (std::find(observers_.begin(), observers_.end(), observer) != observers_.end()) {
    CFGAGENT_LOG(LEVEL_DEBUG, "In L3 RegisterDesiredStateObserver, observer exist!");
    return false;
  }
  observers_.push_back(observer);
  return true;
}

bool StateCacheL3Table::UnregisterDesiredStateObserver(SCL3TableObserver* observer) {
  Lock lock(GetGlobalMutex());
  if (observer == nullptr) {
    CFGAGENT_LOG(LEVEL_DEBUG, "In L3 UnregisterDesiredStateObserver, observer is NULL!");
    return false;
  }
  auto it = std::find(observers_.begin(), observers_.end(), observer);
  if (it == observers_.end()) {
    CFGAGENT_LOG(LEVEL_DEBUG, "In L3 UnregisterDesiredStateObserver, observer not exists!");
    return false;
  }
  observers_.erase(it);
  return true;
}

// Applies a batch in order, so a later row sees the effect of an earlier one. The observers run
// with the mutex held; since it is recursive, they can query or lock again on the same thread.
void StateCacheL3Table::UpdateDesiredState(const UpdateList& rows, bool fullSync) {
  Lock lock(GetGlobalMutex());
  // Between calls all rows carry the current version, because inserts use it and a full sync
  // sweeps the version before it. For example, at version 4 a full sync with rows moves to 5,
  // renewed and new rows get 5, and whatever still has 4 is removed. With an empty full sync the
  // version stays 4, so the sweep of 4 empties the table.
  const uint32_t previous = fullsyncVersion_;
  if (fullSync && !rows.empty()) ++fullsyncVersion_;
  UpdateList changes;
  for (const VelkDBUpdateMsg& row : rows) {
    switch (row.operation) {
      case OPERATION_UPDATE:
      case OPERATION_DELETE: UpdateSingle(row, fullSync, changes); break;
      case OPERATION_APPEND:
      case OPERATION_REMOVE: UpdateMulti(row, fullSync, changes); break;
      default:
        // A row with an unknown operation is skipped and the batch goes on. In a full sync it
        // renews nothing, so a stored row it was meant for is swept unless another row renews it.
        CFGAGENT_LOG(LEVEL_ERROR, "Object %1 property %2, invalid operation %3", IdText(row.objectId),
                     row.propertyType, row.operation)
            .tag("errorCode:LCP00922");
        break;
    }
  }
  if (fullSync) {
    // What the full synchronisation did not renew still carries the old
    // version; with no rows at all nothing was renewed.
    auto& byVersion = entries_.get<t::ByVersion>();
    // This must come after the loop over the rows, which does the renewing. The end iterator stays
    // valid during the erasing because only rows before it are removed.
    auto [from, to] = byVersion.equal_range(previous);
    while (from != to) {
      // The change is built before the erase, while the row still exists. Swept rows are reported
      // as DELETE, even those that came in by APPEND, and they follow the additions and updates in
      // the list.
      changes.push_back(Change(*from, OPERATION_DELETE));
      from = byVersion.erase(from);
    }
  }
  // An incremental batch without effect is not reported. A full sync is reported even with an
  // empty change list, so observers still learn that it took place.
  if (!fullSync && changes.empty()) return;
  for (SCL3TableObserver* observer : observers_) observer->OnDesiredStateUpdate(changes, fullSync);
}

// Handles properties with one value, looked up by object and property type without regard to the
// value. An UPDATE inserts the row or replaces its value; only a real difference is added to the
// changes.
void StateCacheL3Table::UpdateSingle(const VelkDBUpdateMsg& row, bool fullSync, UpdateList& changes) {
  // A full sync lists what should exist, so a deletion in it is refused. Leaving the row out has
  // the deleting effect, through the sweep in UpdateDesiredState.
  if (fullSync && row.operation != OPERATION_UPDATE) {
    CFGAGENT_LOG(LEVEL_ERROR, "Object %1 property %2, invalid op type %3 for full sync",
                 IdText(row.objectId), row.propertyType,
                 row.operation)
        .tag("errorCode:LCP00922");
    return;
  }
  auto& index = entries_.get<t::ByIdProperty>();
  auto [first, last] = index.equal_range(std::make_tuple(row.objectId, row.propertyType));
  if (first == last) {
    if (row.operation == OPERATION_DELETE) {
      CFGAGENT_LOG(LEVEL_ERROR, "Object %1 property %2, delete non-existing entry",
                   IdText(row.objectId), row.propertyType)
          .tag("errorCode:LCP00922");
      Dump();
      return;
    }
    CFGAGENT_LOG(LEVEL_DEBUG, "Object %1 property %2, value add", IdText(row.objectId), row.propertyType);
    // In a full sync the version has already been raised at this point, so the new row survives
    // the sweep that follows.
    entries_.insert({row.objectId, row.objectType, row.propertyType, row.propertyValue, fullsyncVersion_});
    changes.push_back(row);
    return;
  }
  // More than one row breaks the rule of one value per property. It is logged, and the code
  // carries on with the first row only. In a full sync the others are swept unless something else
  // renews them.
  if (std::next(first) != last) {
    CFGAGENT_LOG(LEVEL_ERROR, "Object %1 property %2, multi-existing entries found",
                 IdText(row.objectId), row.propertyType)
        .tag("errorCode:LCP00919");
    Dump();
  }
  if (row.operation == OPERATION_DELETE) {
    // Reports the stored value rather than the one in the incoming row, so observers see what was
    // really removed. It has to be read before the erase invalidates the iterator.
    changes.emplace_back(row.objectType, row.objectId, OPERATION_DELETE, row.propertyType, first->value);
    CFGAGENT_LOG(LEVEL_DEBUG, "Object %1 property %2, value delete", IdText(row.objectId), row.propertyType);
    index.erase(first);
    return;
  }
  // Compared before the modify below, which may overwrite the stored value.
  const bool same = first->value == row.propertyValue;
  // Only a full sync renews the version; an incremental update leaves the row's own.
  const uint32_t version = fullSync ? fullsyncVersion_ : first->fullsyncVersion;
  // The value and the version are both index keys, so they may only be changed through modify,
  // which moves the row to its new place in the indexes. An unchanged value still needs this step
  // in a full sync, or the sweep would remove the row.
  index.modify(first, [&](StateCacheL3Entry& e) {
    e.fullsyncVersion = version;
    if (!same) e.value = row.propertyValue;
  });
  if (same) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Object %1 property %2, value not change", IdText(row.objectId), row.propertyType);
    return;
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "Object %1 property %2, value update", IdText(row.objectId), row.propertyType);
  changes.push_back(row);
}

// Handles properties with several values, where the value is part of the key. With next hops A and
// B stored, appending C adds a third row, and removing B must supply exactly B's bytes to find it.
void StateCacheL3Table::UpdateMulti(const VelkDBUpdateMsg& row, bool fullSync, UpdateList& changes) {
  // As with single values, a full sync removes by omission, so only APPEND is accepted here.
  if (fullSync && row.operation != OPERATION_APPEND) {
    CFGAGENT_LOG(LEVEL_ERROR, "Object %1 property %2, invalid op type %3 for full sync",
                 IdText(row.objectId), row.propertyType,
                 row.operation)
        .tag("errorCode:LCP00922");
    return;
  }
  auto& index = entries_.get<t::ByRow>();
  auto [first, last] = index.equal_range(std::make_tuple(row.objectId, row.propertyType, row.propertyValue));
  if (first == last) {
    if (row.operation == OPERATION_REMOVE) {
      CFGAGENT_LOG(LEVEL_ERROR, "Object %1 property %2 value %3, remove non-existing entry",
                   IdText(row.objectId), row.propertyType,
                   row.propertyValue)
          .tag("errorCode:LCP00922");
      Dump();
      return;
    }
    CFGAGENT_LOG(LEVEL_DEBUG, "Object %1 property %2, value append", IdText(row.objectId), row.propertyType);
    entries_.insert({row.objectId, row.objectType, row.propertyType, row.propertyValue, fullsyncVersion_});
    changes.push_back(row);
    return;
  }
  // Identical rows are not expected, since an append of an existing value inserts nothing. If they
  // do occur, only the first is removed or renewed.
  if (std::next(first) != last) {
    CFGAGENT_LOG(LEVEL_ERROR, "Object %1 property %2 value %3, multi-existing entries found",
                 IdText(row.objectId), row.propertyType,
                 row.propertyValue)
        .tag("errorCode:LCP00919");
    Dump();
  }
  if (row.operation == OPERATION_REMOVE) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Object %1 property %2, value remove", IdText(row.objectId), row.propertyType);
    index.erase(first);
    changes.push_back(row);
    return;
  }
  // Meeting a known value is normal in a full sync: the row is renewed and no change is reported.
  // The same value listed twice in one full sync also ends up here the second time. Outside a full
  // sync it is an error, logged below, and the table stays as it was.
  if (fullSync) {
    const uint32_t version = fullsyncVersion_;
    index.modify(first, [version](StateCacheL3Entry& e) { e.fullsyncVersion = version; });
    return;
  }
  CFGAGENT_LOG(LEVEL_ERROR, "Object %1 property %2 value %3, append existing entry",
               IdText(row.objectId), row.propertyType,
               row.propertyValue)
      .tag("errorCode:LCP00922");
  Dump();
}

// Appends copies of the matching rows and does not clear the list first, as do the other row
// queries. Finding nothing is only logged, so callers check the list. The copies stay usable after
// the table changes.
void StateCacheL3Table::QueryRemotePropertyByType(uint32_t objectType, uint32_t propertyType, EntryList& out) const {
  CFGAGENT_LOG(LEVEL_DEBUG, "Query object property from remote StateCache by objectType %1, propertyType %2",
               objectType, propertyType);
  auto [first, last] = entries_.get<t::ByType>().equal_range(
      std::make_tuple(static_cast<int32_t>(objectType), static_cast<int32_t>(propertyType)));
  if (first == last) {
    CFGAGENT_LOG(LEVEL_DEBUG, "object does not exist: objectType %1 propertyType %2", objectType, propertyType);
  }
  out.insert(out.end(), first, last);
}

void StateCacheL3Table::QueryRemoteProperty(const UuidMsg& id, uint32_t propertyType, EntryList& out) const {
  auto [first, last] = entries_.get<t::ByIdProperty>().equal_range(std::make_tuple(Serialized(id), propertyType));
  if (first == last) {
    CFGAGENT_LOG(LEVEL_DEBUG, "property does not exist: %1, %2 with type: %3", id.left(), id.right(), propertyType);
  }
  out.insert(out.end(), first, last);
}

// Returns the rows of all properties of the object, where QueryRemoteProperty narrows them to one
// property type.
void StateCacheL3Table::QueryRemoteObject(const UuidMsg& id, EntryList& out) const {
  const std::string text = UuidMsgToString(id);
  CFGAGENT_LOG(LEVEL_DEBUG, "Query object [%1] property from remote StateCache", text);
  auto [first, last] = entries_.get<t::ById>().equal_range(Serialized(id));
  if (first == last) {
    CFGAGENT_LOG(LEVEL_DEBUG, "object does not exist: %1", text);
  }
  out.insert(out.end(), first, last);
}

void StateCacheL3Table::GetAllEntries(EntryList& out) const { out.insert(out.end(), entries_.begin(), entries_.end()); }

// Adds to the caller's counter without resetting it, so the caller must initialise it. A row with
// an 18-byte id and a 40-byte value counts as 18 + 40 + 12 = 70 bytes; the memory used by the
// indexes is not included.
void StateCacheL3Table::GetCacheSize(uint32_t& bytes) const {
  Lock lock(GetGlobalMutex());
  for (const StateCacheL3Entry& e : entries_) bytes += static_cast<uint32_t>(e.objectId.size() + e.value.size() + 12);
  CFGAGENT_LOG(LEVEL_INFO, "L3 desired cache size(bytes): %1", bytes);
}

void StateCacheL3Table::Dump() const {
  // Every row is parsed for its line: skip the work when nobody reads it.
  if (cfgAgentLogLevel < LEVEL_DEBUG) return;
  CFGAGENT_LOG(LEVEL_DEBUG, "Dump L3 remote StateCache");
  for (const StateCacheL3Entry& e : entries_) {
    UuidMsg id;
    id.ParsePartialFromString(e.objectId);
    // Null for a type without a known message; the row is then still printed, with an empty value.
    auto msg = CreateStoreMsg(e.value, e.objectType, e.propertyType);
    CFGAGENT_LOG(LEVEL_DEBUG,
                 "ObjectType is : %1, ObjectId is : %2, PropertyType is %3,FullsyncVersion is %4, PropertyValue is %5",
                 e.objectType, id.ShortDebugString(), e.propertyType, e.fullsyncVersion,
                 msg ? msg->ShortDebugString() : std::string());
  }
}

// Reads a property that must have a single row. No row and several rows both return false and
// leave the output untouched, but only the second is logged as an error. The last argument is a
// log format whose %1 receives the object id. On success the parse replaces the previous content
// of the output.
template <class Msg>
bool StateCacheL3Table::GetOne(const UuidMsg& id, uint32_t propertyType, Msg& out, const char* multiple) const {
  EntryList found;
  QueryRemoteProperty(id, propertyType, found);
  if (found.empty()) return false;
  if (found.size() > 1) {
    CFGAGENT_LOG(LEVEL_ERROR, multiple, UuidMsgToString(id)).tag("errorCode:LCP00919");
    Dump();
    return false;
  }
  out.ParsePartialFromString(found.front().value);
  return true;
}

// The counterpart of GetOne for object types that exist once in the whole table, so no id is
// needed. Its log format takes no argument.
template <class Msg>
bool StateCacheL3Table::GetOneByType(uint32_t objectType, Msg& out, const char* multiple) const {
  EntryList found;
  QueryRemotePropertyByType(objectType, INVALID_PROPERTY, found);
  if (found.empty()) return false;
  if (found.size() > 1) {
    CFGAGENT_LOG(LEVEL_ERROR, multiple).tag("errorCode:LCP00919");
    Dump();
    return false;
  }
  out.ParsePartialFromString(found.front().value);
  return true;
}

// Objects kept as one message in one row use INVALID_PROPERTY as their property type. The lookup
// goes by id alone and does not check the object type, so the id must be that of a router port;
// the same holds for the similar getters below.
bool StateCacheL3Table::GetLogicalRouterPort(const UuidMsg& id, v3::LogRouterPortConfigMsg& out) const {
  return GetOne(id, INVALID_PROPERTY, out, "Found multiple entries for LRP %1");
}

bool StateCacheL3Table::GetLogicalRouter(const UuidMsg& id, v3::LogRouterConfigMsg& out) const {
  return GetOne(id, INVALID_PROPERTY, out, "Found multiple entries for LR %1");
}

bool StateCacheL3Table::GetFibRouterId(const UuidMsg& id, UuidMsg& out) const {
  return GetOne(id, L3_FIB_ROUTER_ID, out, "Found multiple LR entries for fib %1");
}

bool StateCacheL3Table::GetFibIpPrefix(const UuidMsg& id, v3::IpPrefixMsg& out) const {
  return GetOne(id, L3_FIB_IP_PREFIX, out, "Found multiple IP prefix entries for fib %1");
}

bool StateCacheL3Table::GetArpTableRouterPort(const UuidMsg& id, UuidMsg& out) const {
  return GetOne(id, L3_ARP_ROUTER_PORT_ID, out, "Found multiple LRP entries for arp table config %1");
}

bool StateCacheL3Table::GetNdraProfile(const UuidMsg& id, v3::NdraProfileConfigMsg& out) const {
  return GetOne(id, INVALID_PROPERTY, out, "Found multiple entries for ndraProfileId %1");
}

bool StateCacheL3Table::GetDadProfile(const UuidMsg& id, v3::DadProfileConfigMsg& out) const {
  return GetOne(id, INVALID_PROPERTY, out, "Found multiple entries for dadProfileId %1");
}

bool StateCacheL3Table::GetPrefixList(const UuidMsg& id, v3::PrefixListMsg& out) const {
  return GetOne(id, INVALID_PROPERTY, out, "Found multiple entries for prefix list %1");
}

bool StateCacheL3Table::GetGlobalConfig(v3::GlobalConfigMsg& out) const {
  CFGAGENT_LOG(LEVEL_INFO, "Query Global config");
  if (!GetOneByType(GLOBAL_CONFIG, out, "Found multiple entries for globalConfig msg")) return false;
  CFGAGENT_LOG(LEVEL_INFO, "Populating Global message");
  return true;
}

bool StateCacheL3Table::GetBarrier(v3::BarrierMsg& out) const {
  CFGAGENT_LOG(LEVEL_INFO, "Query barrier");
  if (!GetOneByType(BARRIER, out, "Found multiple entries for barrier msg")) return false;
  CFGAGENT_LOG(LEVEL_INFO, "Populating barrier message");
  return true;
}

bool StateCacheL3Table::GetRouterGnrId(const UuidMsg& id, uint32_t& gnrId) const {
  v3::LogRouterConfigMsg router;
  if (!GetLogicalRouter(id, router)) return false;
  // Tests for presence so that an unset id is reported as a failure and not returned as 0.
  if (!router.has_gnr_id()) {
    CFGAGENT_LOG(LEVEL_ERROR, "No gnr ID set in protobuf msg for LR %1", UuidMsgToString(id)).tag("errorCode:LCP00920");
    return false;
  }
  gnrId = router.gnr_id();
  return true;
}

// Follows two links, from the port to its router's UUID and from there to the router's number,
// which is what the caller gets. It fails if either object is absent or either field is unset,
// leaving the output unchanged.
bool StateCacheL3Table::GetRouterOfRouterPort(const UuidMsg& id, uint32_t& gnrId) const {
  v3::LogRouterPortConfigMsg port;
  if (!GetLogicalRouterPort(id, port)) return false;
  if (!port.has_log_router_id()) {
    CFGAGENT_LOG(LEVEL_ERROR, "No LR UUID set in protobuf msg for LRP %1", UuidMsgToString(id))
        .tag("errorCode:LCP00920");
    return false;
  }
  return GetRouterGnrId(port.log_router_id(), gnrId);
}

bool StateCacheL3Table::GetPrefixListIndex(const UuidMsg& id, uint32_t& index) const {
  v3::PrefixListMsg list;
  if (!GetPrefixList(id, list)) return false;
  if (!list.has_index()) {
    CFGAGENT_LOG(LEVEL_ERROR, "No prefix list index set in protobuf msg for prefix list %1", UuidMsgToString(id))
        .tag("errorCode:LCP00920");
    return false;
  }
  index = list.index();
  return true;
}

// Reverse lookup: the link is stored on the FIB side, so the router id rows of all FIBs are copied
// and parsed, at a cost that grows with their number. The value of a row names the router and its
// object id names the FIB. If two of three FIBs point to the router, those two ids are appended.
void StateCacheL3Table::GetFibsOfRouter(const UuidMsg& routerId, std::list<UuidMsg>& out) const {
  EntryList rows;
  QueryRemotePropertyByType(FIB, L3_FIB_ROUTER_ID, rows);
  for (const StateCacheL3Entry& e : rows) {
    if (!SameUuid(Parsed<UuidMsg>(e), routerId)) continue;
    UuidMsg fib;
    fib.ParsePartialFromString(e.objectId);
    out.push_back(fib);
  }
}

// Works like GetFibsOfRouter, with the router port id stored in each ARP table as the link.
void StateCacheL3Table::GetArpTablesOfRouterPort(const UuidMsg& portId, std::list<UuidMsg>& out) const {
  EntryList rows;
  QueryRemotePropertyByType(ARP_TABLE_CONFIG, L3_ARP_ROUTER_PORT_ID, rows);
  for (const StateCacheL3Entry& e : rows) {
    if (!SameUuid(Parsed<UuidMsg>(e), portId)) continue;
    UuidMsg table;
    table.ParsePartialFromString(e.objectId);
    out.push_back(table);
  }
}

// Next hops are a multi-valued property, so several rows are normal here and GetOne would not fit.
// An unknown FIB simply adds nothing.
void StateCacheL3Table::GetFibNextHops(const UuidMsg& fibId, std::list<v3::FibNextHopMsg>& out) const {
  EntryList rows;
  QueryRemoteProperty(fibId, L3_FIB_NEXT_HOP, rows);
  for (const StateCacheL3Entry& e : rows) out.push_back(Parsed<v3::FibNextHopMsg>(e));
}

void StateCacheL3Table::GetArpEntries(const UuidMsg& tableId, std::list<v3::ArpEntryMsg>& out) const {
  EntryList rows;
  QueryRemoteProperty(tableId, L3_ARP_ENTRY, rows);
  for (const StateCacheL3Entry& e : rows) out.push_back(Parsed<v3::ArpEntryMsg>(e));
}

void StateCacheL3Table::GetAllLogicalRouters(std::list<v3::LogRouterConfigMsg>& out) const {
  EntryList rows;
  QueryRemotePropertyByType(LOG_ROUTER_CONFIG, INVALID_PROPERTY, rows);
  for (const StateCacheL3Entry& e : rows) out.push_back(Parsed<v3::LogRouterConfigMsg>(e));
}

void StateCacheL3Table::GetRouterPortsOfRouter(const UuidMsg& routerId,
                                               std::list<v3::LogRouterPortConfigMsg>& out) const {
  EntryList rows;
  QueryRemotePropertyByType(LOG_ROUTER_PORT_CONFIG, INVALID_PROPERTY, rows);
  for (const StateCacheL3Entry& e : rows) {
    auto port = Parsed<v3::LogRouterPortConfigMsg>(e);
    // Without the presence test, a port with no router would read as id 0/0 and match a query for
    // that id. The move is fine because the port is a local copy that is not used afterwards.
    if (port.has_log_router_id() && SameUuid(port.log_router_id(), routerId)) out.push_back(std::move(port));
  }
}

void StateCacheL3Table::GetAllPrefixLists(std::list<v3::PrefixListMsg>& out) const {
  EntryList rows;
  QueryRemotePropertyByType(PREFIX_LIST, INVALID_PROPERTY, rows);
  for (const StateCacheL3Entry& e : rows) out.push_back(Parsed<v3::PrefixListMsg>(e));
}

// Returns true even if nothing was found, so callers must look at the list to tell. These rows are
// stored under L3_DAD_STATUS, not under INVALID_PROPERTY like other whole-message objects.
bool StateCacheL3Table::GetAllDadStates(std::list<v3::LogRouterPortFibDadStateMsg>& out) const {
  EntryList rows;
  QueryRemotePropertyByType(LOG_ROUTER_PORT_FIB_DAD_STATE, L3_DAD_STATUS, rows);
  for (const StateCacheL3Entry& e : rows) out.push_back(Parsed<v3::LogRouterPortFibDadStateMsg>(e));
  return true;
}

// Scans all routers and stops at the first with this number; the reverse of GetRouterGnrId.
// Routers without a number are skipped, so searching for 0 does not match them. The UUID comes
// from the id field inside the message, not from the row's object id.
bool StateCacheL3Table::FindLogicalRouterById(uint32_t gnrId, UuidMsg& out) const {
  EntryList rows;
  QueryRemotePropertyByType(LOG_ROUTER_CONFIG, INVALID_PROPERTY, rows);
  for (const StateCacheL3Entry& e : rows) {
    auto router = Parsed<v3::LogRouterConfigMsg>(e);
    if (router.has_gnr_id() && router.gnr_id() == gnrId) {
      out = router.id();
      return true;
    }
  }
  return false;
}

// The configuration row has an object id of its own and names its router inside the message, hence
// the scan by type. The first match wins, and the output is left unchanged if there is none.
bool StateCacheL3Table::GetMulticastConfig(const UuidMsg& routerId, MulticastConfig& out) const {
  CFGAGENT_LOG(LEVEL_INFO, "Query Multicast config by LR UUID");
  EntryList rows;
  QueryRemotePropertyByType(MULTICAST_CONFIG, INVALID_PROPERTY, rows);
  for (const StateCacheL3Entry& e : rows) {
    auto config = Parsed<v3::MulticastConfigMsg>(e);
    if (!config.has_lr_uuid() || !SameUuid(config.lr_uuid(), routerId)) continue;
    // An unset flag counts as disabled. It must be read before the next line moves the message
    // away.
    out.enabled = config.has_enabled() && config.enabled();
    out.config = std::move(config);
    return true;
  }
  CFGAGENT_LOG(LEVEL_INFO, "Didn't find the MulticastConfig for that LR");
  return false;
}

}  // namespace CfgAgent
