// The L2 table: L2 forwarding knowledge per logical switch and routing
// domain, in a desired (remote) table fed by the store through the
// dispatcher and a runtime (local) table fed by the L2 application from the
// overlay module's reports. What the host knows locally is kept out of the
// desired table: desired rows the runtime table already holds are dropped,
// and runtime rows delete their desired twins.
//
// Rows of one object: an object row (property type 0, empty value) and
// property rows, each keyed also by a 128-bit value key taken from the
// value (the IP, MAC, VTEP label or group id).
//
// Locking: the updates and GetCacheSize take the process-wide recursive
// mutex and call the observers with it held; queries and removals expect the
// caller to hold it. Registration takes it too, so it may overlap an update.
#pragma once

#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/mem_fun.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agents/config/statecache/component.h"
#include "agents/config/statecache/types.h"
#include "common/core/ref_counted.h"

namespace google::protobuf {
class Message;
}

namespace CfgAgent {

struct ValueKey128 {
  uint64_t part1 = 0;
  uint64_t part2 = 0;
  auto operator<=>(const ValueKey128&) const = default;
};

struct StateCacheL2Entry {
  std::string objectId;
  uint32_t objectType = 0;
  int32_t propertyType = 0;
  std::string propertyValue;
  ValueKey128 valueKey128;
  uint32_t fullsyncVersion = 0;

  uint64_t KeyPart1() const { return valueKey128.part1; }
  uint64_t KeyPart2() const { return valueKey128.part2; }
};

namespace l2_table {
namespace mi = boost::multi_index;
struct ById {};
struct ByType {};
struct ByRow {};
struct ByIdProperty {};
struct ByVersion {};
struct ByValueKey {};

using Id = mi::member<StateCacheL2Entry, std::string, &StateCacheL2Entry::objectId>;
using Type = mi::member<StateCacheL2Entry, uint32_t, &StateCacheL2Entry::objectType>;
using Property = mi::member<StateCacheL2Entry, int32_t, &StateCacheL2Entry::propertyType>;
using Value = mi::member<StateCacheL2Entry, std::string, &StateCacheL2Entry::propertyValue>;
using Version = mi::member<StateCacheL2Entry, uint32_t, &StateCacheL2Entry::fullsyncVersion>;
using Part1 = mi::const_mem_fun<StateCacheL2Entry, uint64_t, &StateCacheL2Entry::KeyPart1>;
using Part2 = mi::const_mem_fun<StateCacheL2Entry, uint64_t, &StateCacheL2Entry::KeyPart2>;

using Table = mi::multi_index_container<
    StateCacheL2Entry,
    mi::indexed_by<mi::ordered_non_unique<mi::tag<ById>, Id>, mi::ordered_non_unique<mi::tag<ByType>, Type>,
                   mi::ordered_non_unique<mi::tag<ByRow>, mi::composite_key<StateCacheL2Entry, Id, Property, Value>>,
                   mi::ordered_non_unique<mi::tag<ByIdProperty>, mi::composite_key<StateCacheL2Entry, Id, Property>>,
                   mi::ordered_non_unique<mi::tag<ByVersion>, Version>,
                   mi::ordered_non_unique<mi::tag<ByValueKey>,
                                          mi::composite_key<StateCacheL2Entry, Id, Property, Part1, Part2>>>>;
}  // namespace l2_table

class StateCacheL2Table : public ozn::RefCounted<StateCacheL2Table, Component> {
 public:
  using EntryList = std::list<StateCacheL2Entry>;

  StateCacheL2Table() = default;
  ~StateCacheL2Table() override = default;

  void UpdateDesiredState(const UpdateList& rows, bool fullSync) override;
  void UpdateRuntimeState(const UpdateList& rows, bool fullSync);

  bool RegisterDesiredStateObserver(SCL2TableObserver* observer);
  bool RegisterRuntimeStateObserver(SCL2TableObserver* observer);
  bool UnregisterDesiredStateObserver(SCL2TableObserver* observer);
  bool UnregisterRuntimeStateObserver(SCL2TableObserver* observer);
  void NotifyDesiredObservers(const UpdateList& changes, bool fullSync);
  void NotifyRuntimeObservers(const UpdateList& changes, bool fullSync);

  bool QueryDesiredObjectsByType(uint32_t objectType, EntryList& rows) const;
  bool QueryRuntimeObjectsByType(uint32_t objectType, EntryList& rows) const;
  bool QueryDesiredObject(const std::string& objectId, EntryList& rows) const;
  bool QueryDesiredProperty(const std::string& objectId, int32_t propertyType, uint64_t valueKey,
                            std::string& value) const;
  bool QueryDesiredPropertyByKey128(const std::string& objectId, int32_t propertyType, const ValueKey128& key,
                                    std::string& value) const;
  bool HasRuntimeProperty(const std::string& objectId, int32_t propertyType, uint64_t valueKey) const;
  bool HasRuntimeRow(const std::string& objectId, int32_t propertyType, const std::string& value) const;
  bool QueryDesiredProperties(const std::string& objectId, int32_t propertyType, std::list<std::string>& values) const;
  bool QueryRuntimeProperties(const std::string& objectId, int32_t propertyType, std::list<std::string>& values) const;
  bool GetAllDesiredEntries(EntryList& rows) const;
  bool GetAllRuntimeEntries(EntryList& rows) const;

  void RemoveRemoteForwardingTable(const std::string& objectId);
  void RemoveLocalForwardingTable(const std::string& objectId);

  static void GetL2PropertyValueKeyFromString(const std::string& value, int32_t propertyType, ValueKey128& key);
  static std::unique_ptr<google::protobuf::Message> CreateL2PropertyMsg(const std::string& value,
                                                                       int32_t propertyType);
  void GetCacheSize(uint32_t& runtimeBytes, uint32_t& desiredBytes) const;
  void DumpCaches() const;

  uint32_t desiredVersion() const { return desiredVersion_; }
  uint32_t runtimeVersion() const { return runtimeVersion_; }

 private:
  using Table = l2_table::Table;

  using RowRefs = std::vector<const VelkDBUpdateMsg*>;
  void UpdateL2CacheTable(const RowRefs& rows, bool fullSync, Table& table, uint32_t& version, UpdateList& changes,
                          bool runtime);
  // The rows to keep, by reference: a full sync holds many, and most pass.
  void FilterRuntime(const UpdateList& rows, RowRefs& kept) const;
  void FilterDesiredVtep(const UpdateList& rows);
  void DumpTable(const Table& table, const char* title) const;

  uint32_t runtimeVersion_ = 0;
  uint32_t desiredVersion_ = 0;
  Table runtime_;
  Table desired_;
  std::list<SCL2TableObserver*> runtimeObservers_;
  std::list<SCL2TableObserver*> desiredObservers_;
  bool runtimeFirstUpdateDone_ = false;
  bool desiredFirstUpdateDone_ = false;
  // Objects whose rows went with their logical switch (desired, runtime):
  // the store's own delete of them, often in the same transaction, is no
  // inconsistency. Cleared by that delete or by the object coming back.
  std::set<std::string> goneWithSwitch_[2];
};

}  // namespace CfgAgent
