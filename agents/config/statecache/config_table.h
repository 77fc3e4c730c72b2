// The config table: the host's configuration objects as rows, in a desired
// copy (batches from the store, through the dispatcher) and a runtime copy
// (written by the agent's applications). Each update applies its records in
// order, works out what really changed and tells each observer the changes of
// the object types it registered for.
//
// Full synchronisation: every row carries the version of its copy when it
// was stored or last confirmed; a full-sync batch raises the version, and the
// rows it did not confirm are deleted and reported as deletions. Observers
// hear the whole state once, at the first update, and changes after that.
//
// Locking: updates and GetCacheSize take the process-wide recursive mutex
// (CfgAgent::GetGlobalMutex) and call the observers with it held; observers
// may query and write the tables from their callbacks. The queries take no
// lock: callers outside a callback hold the mutex. Registration takes the
// mutex, so it may overlap a running update.
#pragma once

#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/mem_fun.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "agents/config/statecache/component.h"
#include "agents/config/statecache/types.h"
#include "common/core/ref_counted.h"

namespace CfgAgent {

struct ConfigTableRow {
  std::string objectId;
  uint32_t objectType = 0;
  uint32_t propertyType = 0;
  std::string propertyValue;
  uint32_t fullsyncVersion = 0;

  // Types order as signed 32-bit numbers.
  int32_t SignedType() const { return static_cast<int32_t>(objectType); }
  int32_t SignedProperty() const { return static_cast<int32_t>(propertyType); }
};

namespace config_table {
namespace mi = boost::multi_index;
struct ById {};
struct ByIdType {};
struct ByIdProperty {};
struct ByTypeProperty {};
struct ByVersion {};
struct ByType {};

// An object id as the orderings compare it: unsigned bytes, shorter first on
// a common prefix. Its first 16 bytes (zero-padded) as two big-endian numbers
// decide that order wherever they differ, so the whole ids are compared only
// when they tie; serialized UuidMsg ids differ within them. Points into the
// string it was made from.
struct IdKey {
  uint64_t hi = 0, lo = 0;
  const std::string* id = nullptr;

  IdKey(const std::string& s) : id(&s) {  // implicit: a lookup may pass the id itself
    unsigned char b[16] = {};
    if (s.size() >= 16) std::memcpy(b, s.data(), 16);
    else std::memcpy(b, s.data(), s.size());
    for (int i = 0; i < 8; ++i) hi = hi << 8 | b[i];
    for (int i = 8; i < 16; ++i) lo = lo << 8 | b[i];
  }
  friend bool operator<(const IdKey& a, const IdKey& b) {
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    return *a.id < *b.id;
  }
};

struct Id {
  using result_type = IdKey;
  IdKey operator()(const ConfigTableRow& row) const { return IdKey(row.objectId); }
};
using Type = mi::const_mem_fun<ConfigTableRow, int32_t, &ConfigTableRow::SignedType>;
using Property = mi::const_mem_fun<ConfigTableRow, int32_t, &ConfigTableRow::SignedProperty>;
using Version = mi::member<ConfigTableRow, uint32_t, &ConfigTableRow::fullsyncVersion>;

// Equal keys keep their insertion order in every ordering.
using RowSet = mi::multi_index_container<
    ConfigTableRow,
    mi::indexed_by<mi::ordered_non_unique<mi::tag<ById>, Id>,
                   mi::ordered_non_unique<mi::tag<ByIdType>, mi::composite_key<ConfigTableRow, Id, Type>>,
                   mi::ordered_non_unique<mi::tag<ByIdProperty>, mi::composite_key<ConfigTableRow, Id, Property>>,
                   mi::ordered_non_unique<mi::tag<ByTypeProperty>, mi::composite_key<ConfigTableRow, Type, Property>>,
                   mi::ordered_non_unique<mi::tag<ByVersion>, Version>,
                   mi::ordered_non_unique<mi::tag<ByType>, Type>>>;
}  // namespace config_table

class IStateCacheConfigTable {
 public:
  virtual void UpdateDesiredState(const UpdateList& rows, bool fullSync) = 0;
  virtual void UpdateRuntimeState(const UpdateList& rows, bool fullSync) = 0;
  virtual ~IStateCacheConfigTable() = default;
};

class StateCacheConfigTable : public ozn::RefCounted<StateCacheConfigTable, Component>,
                              public IStateCacheConfigTable {
 public:
  using RowList = std::list<ConfigTableRow>;

  StateCacheConfigTable() = default;
  ~StateCacheConfigTable() override = default;

  void UpdateDesiredState(const UpdateList& rows, bool fullSync) override;
  void UpdateRuntimeState(const UpdateList& rows, bool fullSync) override;

  bool RegisterDesiredStateObserver(uint32_t objectType, SCConfigTableObserver* observer);
  bool RegisterRuntimeStateObserver(uint32_t objectType, SCConfigTableObserver* observer);
  bool UnregisterDesiredStateObserver(SCConfigTableObserver* observer);
  bool UnregisterRuntimeStateObserver(SCConfigTableObserver* observer);

  // Queries (no lock of their own; see above).
  bool GetAllDesiredEntries(RowList& rows) const;
  bool GetAllRuntimeEntries(RowList& rows) const;
  void GetCacheSize(uint32_t& runtimeBytes, uint32_t& desiredBytes) const;
  bool QueryDesiredPropertyByType(uint32_t objectType, uint32_t propertyType, RowList& rows) const;
  bool QueryDesiredObjectsByType(uint32_t objectType, RowList& rows) const;
  bool QueryDesiredObject(const UuidMsg& id, uint32_t objectType, RowList& rows) const;
  bool QueryDesiredProperty(const UuidMsg& id, uint32_t propertyType, std::string& value) const;
  bool QueryRuntimeProperty(const std::string& id, uint32_t propertyType, std::string& value) const;
  void GetObjectIdsByType(std::vector<std::string>& ids) const;
  bool GetLogicalPortAttachment(const std::string& vifId, UuidMsg& portId) const;
  bool GetLogicalPortLinkAttachment(const UuidMsg& routerPortId, UuidMsg& portId) const;
  void GetLogicalPortsOfSwitch(const UuidMsg& switchId, std::list<UuidMsg>& routerPortIds) const;
  bool GetTransportZonesOfHostSwitch(const std::string& hostSwitch, std::list<UuidMsg>& zoneIds) const;
  bool GetTransportSwitches(const UuidMsg& zoneId, std::string& hostSwitch) const;
  bool GetLogicalSwitchTransportZone(const std::string& switchId, UuidMsg& zoneId) const;
  bool GetHostSwitchOfLogicalPort(const std::string& portId, std::string& hostSwitch) const;
  bool FindLogicalSwitchByVni(uint32_t vni, UuidMsg& switchId) const;
  bool FindLogicalSwitchByVlan(uint32_t vlan, UuidMsg& switchId) const;
  bool GetLogicalSwitchVni(const UuidMsg& switchId, uint32_t& vni) const;
  bool GetLogicalSwitchVlan(const UuidMsg& switchId, uint32_t& vlan) const;
  void GetVifDiscoveredBindings(std::list<std::string>& vifIds) const;

  uint32_t desiredVersion() const { return desiredVersion_; }
  // The store has given desired state: a full sync with rows, or rows by
  // updates after an empty first one.
  bool HasDesiredState() const { return desiredVersion_ != 0 || !desired_.empty(); }
  uint32_t runtimeVersion() const { return runtimeVersion_; }
  size_t desiredSize() const { return desired_.size(); }
  size_t runtimeSize() const { return runtime_.size(); }

 private:
  using RowSet = config_table::RowSet;
  using ObserverMap = std::multimap<uint32_t, SCConfigTableObserver*>;

  void EmitPropertyUpdate(uint32_t type, const std::string& id, uint32_t property, const std::string& oldValue,
                          const std::string& newValue, UpdateList& changes) const;
  void NotifyDesiredObservers(const UpdateList& changes, bool fullSync);
  void NotifyRuntimeObservers(const UpdateList& changes, bool fullSync);
  static bool Register(ObserverMap& map, uint32_t objectType, SCConfigTableObserver* observer);

  uint32_t runtimeVersion_ = 0;
  uint32_t desiredVersion_ = 0;
  RowSet runtime_;
  RowSet desired_;
  ObserverMap desiredObservers_;
  std::list<SCConfigTableObserver*> desiredObserverOrder_;
  ObserverMap runtimeObservers_;
  bool runtimeFirstUpdateDone_ = false;
  bool desiredFirstUpdateDone_ = false;
};

}  // namespace CfgAgent
