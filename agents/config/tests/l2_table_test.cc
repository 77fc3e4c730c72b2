// The L2 table: deltas, full synchronisations, and the filtering that keeps
// what the host knows locally out of the desired table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/l2_table.h"
#include "common/testing/log_capture.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {
namespace {

namespace v = talvor::ozn::velkdb;

std::string Id(uint64_t n) { return SerializeUuid(0, n); }
VelkDBUpdateMsg Obj(uint32_t type, const std::string& id, uint32_t op = OPERATION_UPDATE) {
  return VelkDBUpdateMsg(type, id, op, INVALID_PROPERTY, "");
}
VelkDBUpdateMsg Row(uint32_t type, const std::string& id, uint32_t property, const std::string& value,
                    uint32_t op = OPERATION_UPDATE) {
  return VelkDBUpdateMsg(type, id, op, property, value);
}
std::string Mac(uint64_t mac, uint32_t vtepIp = 0) {
  v::LogSwitchMacEntryMsg m;
  m.mutable_mac()->set_mac(mac);
  if (vtepIp) m.mutable_vtep_ip()->set_ipv4(vtepIp);
  return m.SerializeAsString();
}
std::string Ip4(uint32_t ip) {
  v::LogSwitchIpEntryMsg m;
  m.mutable_ip()->set_ipv4(ip);
  return m.SerializeAsString();
}
std::string Ip6(const std::string& bytes) {
  v::LogSwitchIpEntryMsg m;
  m.mutable_ip()->set_ipv6(bytes);
  return m.SerializeAsString();
}
std::string Vtep(uint32_t label, uint32_t ip) {
  v::LogSwitchVtepEntryMsg m;
  m.mutable_vtep_label()->set_label(label);
  m.mutable_vtep_ip()->set_ipv4(ip);
  return m.SerializeAsString();
}

class Recorder : public SCL2TableObserver {
 public:
  struct Call {
    UpdateList changes;
    bool fullSync;
  };
  void ProcessL2DesiredStateUpdate(const UpdateList& c, bool f) override { desired.push_back({c, f}); }
  void ProcessL2RuntimeStateUpdate(const UpdateList& c, bool f) override { runtime.push_back({c, f}); }
  std::vector<Call> desired, runtime;
};

class L2TableTest : public ::testing::Test {
 protected:
  L2TableTest() {
    table_->RegisterDesiredStateObserver(&observer_);
    table_->RegisterRuntimeStateObserver(&observer_);
  }
  boost::intrusive_ptr<StateCacheL2Table> table_{new StateCacheL2Table};
  Recorder observer_;
  std::lock_guard<std::recursive_mutex> lock_{GetGlobalMutex()};
};

TEST_F(L2TableTest, DeltasNeedTheirObjectAndReportWhatChanged) {
  const std::string ls = Id(1);
  ozn::testing::LogCapture capture;
  const int saved = cfgAgentLogLevel;
  cfgAgentLogLevel = LEVEL_DEBUG;
  table_->UpdateDesiredState({Row(LOG_SWITCH_FIB, ls, L2_VM_IP, Ip4(0x0a000001))}, false);
  cfgAgentLogLevel = saved;
  std::string out = capture.Stop();
  EXPECT_NE(out.find("L2Cache: Ignore property update since object " + SerializedUuidToString(ls) + " can't be found"),
            std::string::npos);
  EXPECT_NE(out.find("L2Cache: dump L2 remote StateCache"), std::string::npos) << "a rejected row dumps both tables";
  EXPECT_TRUE(observer_.desired.empty());

  UpdateList add = {Obj(LOG_SWITCH_FIB, ls), Row(LOG_SWITCH_FIB, ls, L2_VM_MAC, Mac(0xaabbccddeeff)),
                    Row(LOG_SWITCH_FIB, ls, L2_VM_MAC, Mac(0x112233445566))};
  table_->UpdateDesiredState(add, false);
  ASSERT_EQ(observer_.desired.size(), 1u);
  EXPECT_EQ(observer_.desired[0].changes, add);
  // The same row again is no change; a second value of the property is kept
  // beside the first.
  table_->UpdateDesiredState({Row(LOG_SWITCH_FIB, ls, L2_VM_MAC, Mac(0xaabbccddeeff)), Obj(LOG_SWITCH_FIB, ls)}, false);
  EXPECT_EQ(observer_.desired.size(), 1u);
  std::list<std::string> macs;
  EXPECT_TRUE(table_->QueryDesiredProperties(ls, L2_VM_MAC, macs));
  EXPECT_EQ(macs, (std::list<std::string>{Mac(0xaabbccddeeff), Mac(0x112233445566)}));

  // IPv4 rows are found by address, IPv6 rows only by both halves.
  std::string ip6(16, '\0');
  for (int i = 0; i < 16; ++i) ip6[i] = static_cast<char>(i + 1);
  table_->UpdateDesiredState({Row(LOG_SWITCH_FIB, ls, L2_VM_IP, Ip4(0x0a000001)), Row(LOG_SWITCH_FIB, ls, L2_VM_IP, Ip6(ip6))},
                             false);
  std::string value;
  EXPECT_TRUE(table_->QueryDesiredProperty(ls, L2_VM_IP, 0x0a000001, value));
  ValueKey128 key;
  StateCacheL2Table::GetL2PropertyValueKeyFromString(Ip6(ip6), L2_VM_IP, key);
  EXPECT_EQ(key.part1, 0x0807060504030201ULL);
  EXPECT_EQ(key.part2, 0x100f0e0d0c0b0a09ULL);
  EXPECT_TRUE(table_->QueryDesiredPropertyByKey128(ls, L2_VM_IP, key, value));
  EXPECT_EQ(value, Ip6(ip6));
  EXPECT_FALSE(table_->QueryDesiredProperty(ls, L2_VM_IP, key.part1, value));
  StateCacheL2Table::GetL2PropertyValueKeyFromString("x", 305, key);
  EXPECT_EQ(key, ValueKey128{});

  // Deleting the object takes every row of it, one change each.
  table_->UpdateDesiredState({Obj(LOG_SWITCH_FIB, ls, OPERATION_DELETE)}, false);
  ASSERT_EQ(observer_.desired.size(), 3u);
  EXPECT_EQ(observer_.desired[2].changes.size(), 5u);
  StateCacheL2Table::EntryList rows;
  EXPECT_FALSE(table_->QueryDesiredObject(ls, rows));
}

// One delta batch whose rows of two switches interleave: a row after its
// object's removal is refused, whatever came before it in the batch.
TEST_F(L2TableTest, DeltaRowsFollowTheirObjectThroughTheBatch) {
  const std::string a = Id(1), b = Id(2);
  const uint32_t DEL = OPERATION_DELETE;
  table_->UpdateDesiredState({Obj(LOG_SWITCH_FIB, a), Row(LOG_SWITCH_FIB, a, L2_VM_MAC, Mac(1)), Obj(LOG_SWITCH_FIB, b),
                              Row(LOG_SWITCH_FIB, b, L2_VM_MAC, Mac(11)), Row(LOG_SWITCH_FIB, a, L2_VM_MAC, Mac(2)),
                              Obj(LOG_SWITCH_FIB, a, DEL), Row(LOG_SWITCH_FIB, a, L2_VM_MAC, Mac(3)),
                              Row(LOG_SWITCH_FIB, b, L2_VM_MAC, Mac(12)), Row(LOG_SWITCH_FIB, b, L2_VM_MAC, "", DEL),
                              Row(LOG_SWITCH_FIB, b, L2_VM_MAC, Mac(13)), Row(LOG_SWITCH_FIB, b, L2_VM_MAC, Mac(13), DEL),
                              Row(LOG_SWITCH_FIB, b, L2_VM_MAC, Mac(14))},
                             false);
  ASSERT_EQ(observer_.desired.size(), 1u);
  EXPECT_EQ(observer_.desired[0].changes,
            (UpdateList{Obj(LOG_SWITCH_FIB, a), Row(LOG_SWITCH_FIB, a, L2_VM_MAC, Mac(1)), Obj(LOG_SWITCH_FIB, b),
                        Row(LOG_SWITCH_FIB, b, L2_VM_MAC, Mac(11)), Row(LOG_SWITCH_FIB, a, L2_VM_MAC, Mac(2)),
                        Obj(LOG_SWITCH_FIB, a, DEL), Row(LOG_SWITCH_FIB, a, L2_VM_MAC, Mac(1), DEL),
                        Row(LOG_SWITCH_FIB, a, L2_VM_MAC, Mac(2), DEL), Row(LOG_SWITCH_FIB, b, L2_VM_MAC, Mac(12)),
                        Row(LOG_SWITCH_FIB, b, L2_VM_MAC, Mac(11), DEL), Row(LOG_SWITCH_FIB, b, L2_VM_MAC, Mac(12), DEL),
                        Row(LOG_SWITCH_FIB, b, L2_VM_MAC, Mac(13)), Row(LOG_SWITCH_FIB, b, L2_VM_MAC, Mac(13), DEL),
                        Row(LOG_SWITCH_FIB, b, L2_VM_MAC, Mac(14))}));
  StateCacheL2Table::EntryList rows;
  EXPECT_FALSE(table_->QueryDesiredObject(a, rows));
  std::list<std::string> macs;
  EXPECT_TRUE(table_->QueryDesiredProperties(b, L2_VM_MAC, macs));
  EXPECT_EQ(macs, (std::list<std::string>{Mac(14)}));
}

TEST_F(L2TableTest, FullSyncReplacesTheTableAndIsHeardAsFullOnlyOnce) {
  const std::string a = Id(1), b = Id(2);
  table_->UpdateDesiredState({}, true);
  ASSERT_EQ(observer_.desired.size(), 1u);
  EXPECT_TRUE(observer_.desired[0].fullSync);
  EXPECT_TRUE(observer_.desired[0].changes.empty());

  table_->UpdateDesiredState({Obj(LOG_SWITCH_FIB, a), Row(LOG_SWITCH_FIB, a, L2_VM_MAC, Mac(1)),
                              Row(LOG_SWITCH_FIB, a, L2_VM_MAC, Mac(2)), Obj(LOG_SWITCH_FIB, b)},
                             false);
  // The next full sync confirms a and one MAC: the other MAC and b go,
  // properties first.
  table_->UpdateDesiredState({Obj(LOG_SWITCH_FIB, a), Row(LOG_SWITCH_FIB, a, L2_VM_MAC, Mac(1))}, true);
  ASSERT_EQ(observer_.desired.size(), 3u);
  EXPECT_FALSE(observer_.desired[2].fullSync);
  EXPECT_EQ(observer_.desired[2].changes, (UpdateList{Row(LOG_SWITCH_FIB, a, L2_VM_MAC, Mac(2), OPERATION_DELETE),
                                                      Obj(LOG_SWITCH_FIB, b, OPERATION_DELETE)}));
  // A full sync with no rows empties the table, property rows first.
  table_->UpdateDesiredState({}, true);
  ASSERT_EQ(observer_.desired.size(), 4u);
  EXPECT_EQ(observer_.desired[3].changes, (UpdateList{Row(LOG_SWITCH_FIB, a, L2_VM_MAC, Mac(1), OPERATION_DELETE),
                                                      Obj(LOG_SWITCH_FIB, a, OPERATION_DELETE)}));
}

TEST_F(L2TableTest, LocalKnowledgeStaysOutOfTheDesiredTable) {
  const std::string ls = Id(5);
  // Before any desired full sync the runtime rows delete nothing.
  table_->UpdateRuntimeState({Obj(LOG_SWITCH_STATE, ls), Row(LOG_SWITCH_STATE, ls, L2_VTEP, Vtep(7, 0x0a000007))}, false);
  table_->UpdateDesiredState({Obj(LOG_SWITCH_FIB, ls), Row(LOG_SWITCH_FIB, ls, L2_VM_MAC, Mac(9))}, true);
  ASSERT_EQ(observer_.desired.size(), 1u);
  // A desired VTEP whose label the host reports is dropped, whatever its
  // other fields.
  ozn::testing::LogCapture capture;
  table_->UpdateDesiredState({Row(LOG_SWITCH_FIB, ls, L2_VTEP, Vtep(7, 0x0a0000ff)),
                              Row(LOG_SWITCH_FIB, ls, L2_VTEP, Vtep(8, 0x0a000008))},
                             false);
  std::string out = capture.Stop();
  EXPECT_NE(out.find("L2Cache: FilterRuntime object " + SerializedUuidToString(ls) + " label 7"), std::string::npos);
  ASSERT_EQ(observer_.desired.size(), 2u);
  EXPECT_EQ(observer_.desired[1].changes, (UpdateList{Row(LOG_SWITCH_FIB, ls, L2_VTEP, Vtep(8, 0x0a000008))}));

  // A MAC the host learns deletes its desired twin; the desired observers
  // hear it before the runtime ones.
  size_t runtimeCalls = observer_.runtime.size();
  table_->UpdateRuntimeState({Row(LOG_SWITCH_STATE, ls, L2_VM_MAC, Mac(9)),
                              Row(LOG_SWITCH_STATE, ls, L2_VTEP, Vtep(8, 0x0a0000aa))},
                             false);
  ASSERT_EQ(observer_.desired.size(), 3u);
  EXPECT_EQ(observer_.desired[2].changes,
            (UpdateList{Row(LOG_SWITCH_FIB, ls, L2_VM_MAC, Mac(9), OPERATION_DELETE),
                        Row(LOG_SWITCH_FIB, ls, L2_VTEP, Vtep(8, 0x0a000008), OPERATION_DELETE)}));
  ASSERT_EQ(observer_.runtime.size(), runtimeCalls + 1);
  std::string value;
  EXPECT_FALSE(table_->QueryDesiredProperty(ls, L2_VM_MAC, 9, value));

  // Removing the local table reports the properties, then the object.
  table_->RemoveLocalForwardingTable(ls);
  const UpdateList& removed = observer_.runtime.back().changes;
  ASSERT_EQ(removed.size(), 4u);
  EXPECT_EQ(removed.back(), Obj(LOG_SWITCH_STATE, ls, OPERATION_DELETE));
  size_t desiredCalls = observer_.desired.size();
  table_->RemoveRemoteForwardingTable(Id(99));
  EXPECT_EQ(observer_.desired.size(), desiredCalls) << "nothing held, nobody told";
}

// A switch deleted in the same transaction as its forwarding table: the
// table goes with the switch, and the store's delete of the object after it
// is expected; a delete of an object never held is still an error, and so
// is a second one of the removed object.
TEST_F(L2TableTest, TheStoresDeleteOfATableRemovedWithItsSwitchIsNoError) {
  const std::string ls = Id(3);
  for (bool runtime : {false, true}) {
    const uint32_t type = runtime ? LOG_SWITCH_STATE : LOG_SWITCH_FIB;
    auto update = [&](const UpdateList& rows) {
      runtime ? table_->UpdateRuntimeState(rows, false) : table_->UpdateDesiredState(rows, false);
    };
    update({Obj(type, ls), Row(type, ls, L2_VM_MAC, Mac(0x020000000001))});
    runtime ? table_->RemoveLocalForwardingTable(ls) : table_->RemoveRemoteForwardingTable(ls);
    ozn::testing::LogCapture capture;
    update({Obj(type, ls, OPERATION_DELETE)});
    EXPECT_EQ(capture.Stop().find("level=\"error\""), std::string::npos) << runtime;
    for (const std::string& id : {ls, Id(4)}) {
      ozn::testing::LogCapture again;
      update({Obj(type, id, OPERATION_DELETE)});
      EXPECT_NE(again.Stop().find("L2Cache: delete non-existent object"), std::string::npos) << runtime << " " << id;
    }
    // Back again, removed with the switch again: still expected once.
    update({Obj(type, ls)});
    runtime ? table_->RemoveLocalForwardingTable(ls) : table_->RemoveRemoteForwardingTable(ls);
    ozn::testing::LogCapture back;
    update({Obj(type, ls, OPERATION_DELETE)});
    EXPECT_EQ(back.Stop().find("level=\"error\""), std::string::npos) << runtime;
  }
}

TEST_F(L2TableTest, ObserverRegistryAndSizes) {
  Recorder other;
  EXPECT_FALSE(table_->RegisterRuntimeStateObserver(&observer_));
  EXPECT_TRUE(table_->RegisterRuntimeStateObserver(&other));
  EXPECT_TRUE(table_->UnregisterRuntimeStateObserver(&other));
  EXPECT_FALSE(table_->UnregisterRuntimeStateObserver(&other));
  table_->UpdateRuntimeState({Obj(LOG_SWITCH_STATE, Id(1))}, false);
  uint32_t runtime = 5, desired = 5;
  table_->GetCacheSize(runtime, desired);
  EXPECT_GT(runtime, 5u + 20u);
  EXPECT_EQ(desired, 5u);
}

}  // namespace
}  // namespace CfgAgent
