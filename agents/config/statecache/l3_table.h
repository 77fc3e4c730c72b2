// The state cache's L3 table: the desired state of logical routing that the
// store sends (routers, router ports, FIBs and their next hops, ARP tables and
// entries, prefix lists, NDRA and DAD profiles, DAD states, multicast, the
// global configuration and the barrier), kept serialized, with the changes
// of each update handed to the observers and typed getters for the L3 app.
//
// The operation alone picks the path: update and delete keep one row per
// (object id, property type), append and remove one per value. A full
// synchronisation renews what it names and removes the rest, reported as
// deletes.
//
// Locking: UpdateDesiredState and GetCacheSize take the process-wide mutex and
// call the observers with it held; the queries and getters expect the caller
// to hold it (observers may call them from their callback).
#pragma once

#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/mem_fun.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "agents/config/statecache/component.h"
#include "agents/config/statecache/types.h"
#include "common/core/ref_counted.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_realization.pb.h"


namespace CfgAgent {

struct StateCacheL3Entry {
  std::string objectId;  // serialized UuidMsg
  uint32_t objectType = 0;
  uint32_t propertyType = 0;  // INVALID_PROPERTY: the whole object
  std::string value;
  uint32_t fullsyncVersion = 0;

  // Type scans order the types as signed numbers.
  int32_t SignedType() const { return static_cast<int32_t>(objectType); }
  int32_t SignedProperty() const { return static_cast<int32_t>(propertyType); }
};

namespace l3_table {
namespace mi = boost::multi_index;
struct ById {};
struct ByIdProperty {};
struct ByType {};
struct ByRow {};
struct ByVersion {};

using Id = mi::member<StateCacheL3Entry, std::string, &StateCacheL3Entry::objectId>;
using Property = mi::member<StateCacheL3Entry, uint32_t, &StateCacheL3Entry::propertyType>;
using Value = mi::member<StateCacheL3Entry, std::string, &StateCacheL3Entry::value>;
using Version = mi::member<StateCacheL3Entry, uint32_t, &StateCacheL3Entry::fullsyncVersion>;
using SignedType = mi::const_mem_fun<StateCacheL3Entry, int32_t, &StateCacheL3Entry::SignedType>;
using SignedProperty = mi::const_mem_fun<StateCacheL3Entry, int32_t, &StateCacheL3Entry::SignedProperty>;

using Table = mi::multi_index_container<
    StateCacheL3Entry,
    mi::indexed_by<mi::ordered_non_unique<mi::tag<ById>, Id>,
                   mi::ordered_non_unique<mi::tag<ByIdProperty>, mi::composite_key<StateCacheL3Entry, Id, Property>>,
                   mi::ordered_non_unique<mi::tag<ByType>,
                                          mi::composite_key<StateCacheL3Entry, SignedType, SignedProperty>>,
                   mi::ordered_non_unique<mi::tag<ByRow>, mi::composite_key<StateCacheL3Entry, Id, Property, Value>>,
                   mi::ordered_non_unique<mi::tag<ByVersion>, Version>>>;
}  // namespace l3_table

namespace v3 = talvor::ozn::velkdb;

class StateCacheL3Table : public ozn::RefCounted<StateCacheL3Table, Component> {
 public:
  using EntryList = std::list<StateCacheL3Entry>;

  struct MulticastConfig {
    v3::MulticastConfigMsg config;
    bool enabled = false;
  };

  StateCacheL3Table();
  ~StateCacheL3Table() override;

  void UpdateDesiredState(const UpdateList& rows, bool fullSync) override;

  // Not owned; false for a null or a repeated observer, or one not there.
  bool RegisterDesiredStateObserver(SCL3TableObserver* observer);
  bool UnregisterDesiredStateObserver(SCL3TableObserver* observer);

  void QueryRemotePropertyByType(uint32_t objectType, uint32_t propertyType, EntryList& out) const;
  void QueryRemoteProperty(const UuidMsg& id, uint32_t propertyType, EntryList& out) const;
  void QueryRemoteObject(const UuidMsg& id, EntryList& out) const;
  void GetAllEntries(EntryList& out) const;
  // Adds each row's id and value lengths plus 12 to `bytes`.
  void GetCacheSize(uint32_t& bytes) const;
  void Dump() const;
  // The store message of a row, or null when its type has none.
  static std::unique_ptr<google::protobuf::Message> CreateStoreMsg(const std::string& value, uint32_t objectType,
                                                                   uint32_t propertyType);

  // One object each: false when there is none, or (logged, table dumped)
  // more than one.
  bool GetLogicalRouterPort(const UuidMsg& id, v3::LogRouterPortConfigMsg& out) const;
  bool GetLogicalRouter(const UuidMsg& id, v3::LogRouterConfigMsg& out) const;
  bool GetFibRouterId(const UuidMsg& id, UuidMsg& out) const;
  bool GetFibIpPrefix(const UuidMsg& id, v3::IpPrefixMsg& out) const;
  bool GetArpTableRouterPort(const UuidMsg& id, UuidMsg& out) const;
  bool GetNdraProfile(const UuidMsg& id, v3::NdraProfileConfigMsg& out) const;
  bool GetDadProfile(const UuidMsg& id, v3::DadProfileConfigMsg& out) const;
  bool GetPrefixList(const UuidMsg& id, v3::PrefixListMsg& out) const;
  bool GetGlobalConfig(v3::GlobalConfigMsg& out) const;
  bool GetBarrier(v3::BarrierMsg& out) const;
  bool GetRouterGnrId(const UuidMsg& id, uint32_t& gnrId) const;
  bool GetRouterOfRouterPort(const UuidMsg& id, uint32_t& gnrId) const;
  bool GetPrefixListIndex(const UuidMsg& id, uint32_t& index) const;

  // Lists: appended in index order.
  void GetFibsOfRouter(const UuidMsg& routerId, std::list<UuidMsg>& out) const;
  void GetArpTablesOfRouterPort(const UuidMsg& portId, std::list<UuidMsg>& out) const;
  void GetFibNextHops(const UuidMsg& fibId, std::list<v3::FibNextHopMsg>& out) const;
  void GetArpEntries(const UuidMsg& tableId, std::list<v3::ArpEntryMsg>& out) const;
  void GetAllLogicalRouters(std::list<v3::LogRouterConfigMsg>& out) const;
  void GetRouterPortsOfRouter(const UuidMsg& routerId, std::list<v3::LogRouterPortConfigMsg>& out) const;
  void GetAllPrefixLists(std::list<v3::PrefixListMsg>& out) const;
  bool GetAllDadStates(std::list<v3::LogRouterPortFibDadStateMsg>& out) const;

  bool FindLogicalRouterById(uint32_t gnrId, UuidMsg& out) const;
  bool GetMulticastConfig(const UuidMsg& routerId, MulticastConfig& out) const;

  uint32_t fullsyncVersion() const { return fullsyncVersion_; }

 private:
  using Table = l3_table::Table;

  void UpdateSingle(const VelkDBUpdateMsg& row, bool fullSync, UpdateList& changes);
  void UpdateMulti(const VelkDBUpdateMsg& row, bool fullSync, UpdateList& changes);
  template <class Msg>
  bool GetOne(const UuidMsg& id, uint32_t propertyType, Msg& out, const char* multiple) const;
  template <class Msg>
  bool GetOneByType(uint32_t objectType, Msg& out, const char* multiple) const;

  uint32_t fullsyncVersion_ = 0;
  Table entries_;
  std::list<SCL3TableObserver*> observers_;
};

}  // namespace CfgAgent
