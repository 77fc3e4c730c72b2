// The config table fed the way the store client feeds it: batches put on the
// dispatcher queue and delivered by the dispatch loop, with observers that
// record what they hear.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/statecache/state_cache.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/log_capture.h"
#include "common/testing/wait.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {
namespace {

namespace v = talvor::ozn::velkdb;
using ozn::testing::Eventually;

// The serialized bytes of a UUID with left half 0 and right half n. Switch and port rows carry
// these bytes as their object id, not the printed form, and parsing them back gives the UuidMsg
// that the desired-state queries take.
std::string Id(uint64_t n) { return SerializeUuid(0, n); }

// An object row has INVALID_PROPERTY and no value; that property type is how the tests below tell
// it from the rows of the object's properties.
VelkDBUpdateMsg Obj(uint32_t type, const std::string& id, uint32_t op = OPERATION_UPDATE) {
  return VelkDBUpdateMsg(type, id, op, INVALID_PROPERTY, "");
}
VelkDBUpdateMsg Prop(uint32_t type, const std::string& id, uint32_t property, const std::string& value,
                     uint32_t op = OPERATION_UPDATE) {
  return VelkDBUpdateMsg(type, id, op, property, value);
}
// A property value is a whole config message with a single field set, not the bare number, so
// expected rows are compared as serialized bytes.
std::string Vni(uint32_t vni) {
  v::LogSwitchConfigMsg m;
  m.set_vni(vni);
  return m.SerializeAsString();
}
// Entries go into a repeated field in the order given, so the same entries in another order
// serialize to different bytes; the reordering check depends on that.
std::string Extra(std::vector<std::pair<std::string, std::string>> entries) {
  v::LogSwitchPortConfigMsg m;
  for (auto& [k, val] : entries) {
    auto* e = m.add_extra_config();
    e->set_key(k);
    e->set_value(val);
  }
  return m.SerializeAsString();
}

// Records every call; may act from inside a callback.
class Recorder : public SCConfigTableObserver {
 public:
  struct Call {
    UpdateList changes;
    bool fullSync;
  };
  // The call is recorded before the hook runs, so it is already in `desired` when the hook starts
  // a nested update.
  void ProcessConfigDesiredStateUpdate(const UpdateList& changes, bool fullSync) override {
    desired.push_back({changes, fullSync});
    if (onDesired) onDesired(changes);
  }
  void ProcessConfigRuntimeStateUpdate(const UpdateList& changes, bool fullSync) override {
    runtime.push_back({changes, fullSync});
  }
  // No lock guards these vectors: the tests read them after Feed has waited for its batch, or
  // after an update made on the test's own thread.
  std::vector<Call> desired, runtime;
  std::function<void(const UpdateList&)> onDesired;
};

// The dispatcher's loop on a work group, fed through its queue as the store
// client does at each transaction end. The last component type tells when a
// batch has been through every component before it.
class ConfigTableTest : public ::testing::Test {
 protected:
  // Members are made in declaration order, so the queue exists before the dispatcher that takes
  // it, and the cache, from its default initializer, before the body asks for its table.
  ConfigTableTest()
      : workers_(0, 4),
        queue_(std::make_shared<MsgDispatcher::Queue>()),
        dispatcher_(new MsgDispatcher(queue_)),
        sentinel_(new testing::BatchSentinel) {
    dispatcher_->RegisterComponent(CONFIGCACHE, ComponentPtr(table()));
    dispatcher_->RegisterComponent(IDS, sentinel_);
    dispatcher_->Start();
  }
  // Stop is called from the destructor body, before any member is destroyed, so the cache, queue
  // and sentinel still exist at that point.
  ~ConfigTableTest() override { dispatcher_->Stop(); }

  StateCacheConfigTable* table() { return cache_->GetConfigTable(); }

  // Puts one batch and waits until the dispatcher has delivered it.
  void Feed(const UpdateList& rows, bool fullSync) {
    auto* batch = new Batch;
    batch->first[CONFIGCACHE] = rows;
    // Indexing alone creates an empty row list for IDS, which gives the sentinel an entry in the
    // batch although no rows are meant for it.
    batch->first[IDS];
    batch->second = fullSync;
    // A failed ASSERT returns from Feed, not from the calling test, so a refused batch skips the
    // wait and leaves the count as it was.
    ASSERT_TRUE(queue_->Put(batch));
    // The count is cumulative over the fixture's life: the third Feed waits for 3 batches, not for
    // one more.
    ASSERT_TRUE(sentinel_->WaitFor(++fed_));
  }

  testing::ScopedWorkers workers_;
  std::shared_ptr<MsgDispatcher::Queue> queue_;
  boost::intrusive_ptr<StateCache> cache_{new StateCache};
  boost::intrusive_ptr<MsgDispatcher> dispatcher_;
  boost::intrusive_ptr<testing::BatchSentinel> sentinel_;
  int fed_ = 0;
};

// Two recorders hear the same batches, one on the switch type alone and one on the switch and port
// types, so filtering by type and merging across types show side by side.
TEST_F(ConfigTableTest, DeltasReportOnlyRealChangesInBatchOrder) {
  Recorder switches, both;
  ASSERT_TRUE(table()->RegisterDesiredStateObserver(LOG_SWITCH_CONFIG, &switches));
  ASSERT_TRUE(table()->RegisterDesiredStateObserver(LOG_SWITCH_CONFIG, &both));
  ASSERT_TRUE(table()->RegisterDesiredStateObserver(LOG_SWITCH_PORT_CONFIG, &both));
  // The pair of type and pointer has to be new; the same pointer on another type, as above, is
  // accepted.
  EXPECT_FALSE(table()->RegisterDesiredStateObserver(LOG_SWITCH_CONFIG, &both)) << "twice for one type";
  EXPECT_FALSE(table()->RegisterDesiredStateObserver(LOG_SWITCH_CONFIG, nullptr));

  const std::string ls = Id(1), port = Id(2);
  UpdateList first = {Obj(LOG_SWITCH_CONFIG, ls), Prop(LOG_SWITCH_CONFIG, ls, LS_VNI, Vni(5001)),
                      Obj(LOG_SWITCH_PORT_CONFIG, port)};
  Feed(first, false);
  ASSERT_EQ(switches.desired.size(), 1u);
  EXPECT_EQ(switches.desired[0].changes, (UpdateList{first.begin(), std::next(first.begin(), 2)}));
  EXPECT_FALSE(switches.desired[0].fullSync);
  ASSERT_EQ(both.desired.size(), 1u) << "one call per batch with both types merged in batch order";
  EXPECT_EQ(both.desired[0].changes, first);

  // The same batch again changes nothing: nobody is called.
  Feed(first, false);
  EXPECT_EQ(switches.desired.size(), 1u);

  // A changed value is one update with the new value; an invalid type is
  // skipped and the rest applied.
  Feed({Prop(INVALID_OBJECT_TYPE, ls, LS_VNI, Vni(1)), Prop(LOG_SWITCH_CONFIG, ls, LS_VNI, Vni(5002))}, false);
  ASSERT_EQ(switches.desired.size(), 2u);
  EXPECT_EQ(switches.desired[1].changes, (UpdateList{Prop(LOG_SWITCH_CONFIG, ls, LS_VNI, Vni(5002))}));

  // Deleting the object reports its properties with their stored values,
  // then the object; deleting one that is not there still reports it.
  Feed({Prop(LOG_SWITCH_CONFIG, ls, LS_VLAN, "vlan"), Obj(LOG_SWITCH_CONFIG, ls, OPERATION_DELETE),
        Obj(LOG_SWITCH_CONFIG, Id(9), OPERATION_DELETE)},
       false);
  // Three rows fed become five changes. The VLAN written first is already stored when the object's
  // delete runs, so it is reported as an update and then, after the VNI of 5002, as a delete.
  ASSERT_EQ(switches.desired.size(), 3u);
  EXPECT_EQ(switches.desired[2].changes,
            (UpdateList{Prop(LOG_SWITCH_CONFIG, ls, LS_VLAN, "vlan"),
                        Prop(LOG_SWITCH_CONFIG, ls, LS_VNI, Vni(5002), OPERATION_DELETE),
                        Prop(LOG_SWITCH_CONFIG, ls, LS_VLAN, "vlan", OPERATION_DELETE),
                        Obj(LOG_SWITCH_CONFIG, ls, OPERATION_DELETE), Obj(LOG_SWITCH_CONFIG, Id(9), OPERATION_DELETE)}));

  ASSERT_TRUE(table()->UnregisterDesiredStateObserver(&both));
  Feed({Obj(LOG_SWITCH_PORT_CONFIG, Id(3))}, false);
  // The three calls came from the first, the changed and the deleting batch; the repeated batch
  // made none, and the port row just fed adds none.
  EXPECT_EQ(both.desired.size(), 3u) << "unregistered from every type";
}

// The old and new lists are compared entry by entry: going from a, b to b, c gives a delete of a,
// then an update with c, and b is not reported. The change rows hold just the entries concerned,
// while the table stores the full new list.
TEST_F(ConfigTableTest, ListPropertiesReportEntriesThatCameAndWent) {
  Recorder ports;
  table()->RegisterDesiredStateObserver(LOG_SWITCH_PORT_CONFIG, &ports);
  const std::string port = Id(7);
  Feed({Prop(LOG_SWITCH_PORT_CONFIG, port, LSP_EXTRA_CONFIGS, Extra({{"a", "1"}, {"b", "2"}}))}, false);
  Feed({Prop(LOG_SWITCH_PORT_CONFIG, port, LSP_EXTRA_CONFIGS, Extra({{"b", "2"}, {"c", "3"}}))}, false);
  ASSERT_EQ(ports.desired.size(), 2u);
  EXPECT_EQ(ports.desired[1].changes,
            (UpdateList{Prop(LOG_SWITCH_PORT_CONFIG, port, LSP_EXTRA_CONFIGS, Extra({{"a", "1"}}), OPERATION_DELETE),
                        Prop(LOG_SWITCH_PORT_CONFIG, port, LSP_EXTRA_CONFIGS, Extra({{"c", "3"}}))}));
  // Reordering alone is no change, though the stored value is replaced.
  Feed({Prop(LOG_SWITCH_PORT_CONFIG, port, LSP_EXTRA_CONFIGS, Extra({{"c", "3"}, {"b", "2"}}))}, false);
  EXPECT_EQ(ports.desired.size(), 2u);
  std::string stored;
  UuidMsg id;
  id.ParseFromString(port);
  ASSERT_TRUE(table()->QueryDesiredProperty(id, LSP_EXTRA_CONFIGS, stored));
  EXPECT_EQ(stored, Extra({{"c", "3"}, {"b", "2"}}));
}

// Each Feed here builds on the rows left by the one before. With the flag set, the batch is the
// complete state, so a stored row missing from it is stale and gets deleted.
TEST_F(ConfigTableTest, FullSyncIsHeardOnceThenSweepsStaleRows) {
  Recorder observer;
  table()->RegisterDesiredStateObserver(LOG_SWITCH_CONFIG, &observer);
  const std::string a = Id(1), b = Id(2);
  // The first full sync reaches every observer, even with nothing in it.
  Feed({}, true);
  // A batch that changes nothing otherwise calls nobody; the first full sync is the exception, so
  // an observer can tell that the initial state is in even when it is empty.
  ASSERT_EQ(observer.desired.size(), 1u);
  EXPECT_TRUE(observer.desired[0].changes.empty());
  EXPECT_TRUE(observer.desired[0].fullSync);

  UpdateList state = {Obj(LOG_SWITCH_CONFIG, a), Prop(LOG_SWITCH_CONFIG, a, LS_VNI, Vni(1)),
                      Prop(LOG_SWITCH_CONFIG, a, LS_VLAN, "v1"), Obj(LOG_SWITCH_CONFIG, b)};
  Feed(state, true);
  ASSERT_EQ(observer.desired.size(), 2u);
  EXPECT_FALSE(observer.desired[1].fullSync) << "later full syncs are ordinary changes";
  EXPECT_EQ(observer.desired[1].changes, state);

  // The same state again costs the observers nothing.
  Feed(state, true);
  EXPECT_EQ(observer.desired.size(), 2u);

  // A full sync without a's VLAN and without b: exactly those go, stale
  // properties first, then stale objects, then the batch's own changes.
  Feed({Obj(LOG_SWITCH_CONFIG, a), Prop(LOG_SWITCH_CONFIG, a, LS_VNI, Vni(1)), Obj(LOG_SWITCH_CONFIG, Id(3))}, true);
  // The table held a, its VNI, its VLAN and b. The VLAN's delete carries the stored "v1", b's
  // delete follows, and a and its VNI, being unchanged, are not reported.
  ASSERT_EQ(observer.desired.size(), 3u);
  EXPECT_EQ(observer.desired[2].changes,
            (UpdateList{Prop(LOG_SWITCH_CONFIG, a, LS_VLAN, "v1", OPERATION_DELETE),
                        Obj(LOG_SWITCH_CONFIG, b, OPERATION_DELETE), Obj(LOG_SWITCH_CONFIG, Id(3))}));
  // Object and property rows both count: a, a's VNI and the object with id 3.
  EXPECT_EQ(table()->desiredSize(), 3u);

  // An empty full sync empties the table and reports every row.
  Feed({}, true);
  ASSERT_EQ(observer.desired.size(), 4u);
  EXPECT_EQ(observer.desired[3].changes.size(), 3u);
  EXPECT_EQ(table()->desiredSize(), 0u);
}

TEST_F(ConfigTableTest, UnsupportedOperationAbandonsTheBatch) {
  Recorder observer;
  table()->RegisterDesiredStateObserver(LOG_SWITCH_CONFIG, &observer);
  const std::string a = Id(1);
  ozn::testing::LogCapture capture;
  Feed({Obj(LOG_SWITCH_CONFIG, a), Prop(LOG_SWITCH_CONFIG, a, LS_VNI, Vni(1)),
        Prop(LOG_SWITCH_CONFIG, a, LS_VLAN, "x", OPERATION_APPEND)},
       false);
  std::string out = capture.Stop();
  EXPECT_TRUE(observer.desired.empty()) << "nobody is told of an abandoned batch";
  // The two rows are not rolled back, so the table is ahead of what its observers have been told.
  EXPECT_EQ(table()->desiredSize(), 2u) << "what came before the bad record stays";
  EXPECT_NE(out.find("errorCode=\"LCP00007\"] ConfigCache: unsupported operation 3"), std::string::npos) << out;
}

// An observer of desired state writes runtime state from its callback: the
// nested update runs and notifies on the same thread, under the same lock.
TEST_F(ConfigTableTest, ObserversMayReenterTheTables) {
  Recorder desired, vifs;
  table()->RegisterDesiredStateObserver(LOG_SWITCH_PORT_CONFIG, &desired);
  table()->RegisterRuntimeStateObserver(VIF_STATE, &vifs);
  // Runs while the port batch is still being delivered; capturing by reference works because the
  // test's locals outlive the Feed below.
  desired.onDesired = [&](const UpdateList& changes) {
    UpdateList rows;
    for (const auto& c : changes) {
      if (c.propertyType == INVALID_PROPERTY && c.operation == OPERATION_UPDATE) rows.push_back(Obj(VIF_STATE, "vif-1"));
    }
    table()->UpdateRuntimeState(rows, false);
    // The port was fed without a switch id, so the query finds nothing; what counts is that a read
    // from inside the callback returns instead of blocking on a lock its own thread holds.
    std::string value;
    UuidMsg id;
    id.ParseFromString(Id(4));
    EXPECT_FALSE(table()->QueryDesiredProperty(id, LSP_SWITCH_ID, value));
  };
  Feed({Obj(LOG_SWITCH_PORT_CONFIG, Id(4))}, false);
  ASSERT_EQ(vifs.runtime.size(), 1u);
  EXPECT_EQ(vifs.runtime[0].changes, (UpdateList{Obj(VIF_STATE, "vif-1")}));
  // Runtime: an update of an existing object outside a full sync abandons.
  table()->UpdateRuntimeState({Prop(VIF_STATE, "vif-1", VIF_MAC, "m"), Obj(VIF_STATE, "vif-1")}, false);
  // The MAC row comes first and is stored, then the second row updates the existing vif-1 and ends
  // the batch. Nobody is called, so the count stays 1, yet the MAC can be read.
  EXPECT_EQ(vifs.runtime.size(), 1u);
  std::string mac;
  EXPECT_TRUE(table()->QueryRuntimeProperty("vif-1", VIF_MAC, mac));
  EXPECT_EQ(mac, "m");
  // A runtime query for INVALID_PROPERTY answers whether the object row exists; the desired-state
  // query refuses the same property, as the reference test below shows.
  EXPECT_TRUE(table()->QueryRuntimeProperty("vif-1", INVALID_PROPERTY, mac)) << "the state object exists";
}

// The rows form a chain: port 20 names switch 10, switch 10 names zone 40, and transport node 30
// has host switch hs-1 in zone 40. The lookups follow these links or search the stored values.
TEST_F(ConfigTableTest, QueriesFollowReferencesBetweenObjects) {
  auto uuid = [](uint64_t n) {
    UuidMsg m;
    m.set_left(0);
    m.set_right(n);
    return m;
  };
  const std::string ls = Id(10), port = Id(20), tn = Id(30), zone = Id(40), routerPort = Id(50);
  v::LogSwitchConfigMsg zoneOfSwitch;
  *zoneOfSwitch.mutable_transportzone_id() = uuid(40);
  v::LogSwitchPortConfigMsg switchOfPort, attachment, link;
  *switchOfPort.mutable_log_switch_id() = uuid(10);
  attachment.mutable_attachment()->mutable_vif_attachment()->set_vif_id("vif-9");
  v::TransportNodeConfigMsg node;
  auto* ts = node.add_transport_switch();
  ts->set_transport_switch_name("hs-1");
  *ts->add_transport_zone_id() = uuid(40);
  node.add_transport_switch()->set_transport_switch_name("hs-empty");
  Feed({Obj(LOG_SWITCH_CONFIG, ls), Prop(LOG_SWITCH_CONFIG, ls, LS_VNI, Vni(77)),
        Prop(LOG_SWITCH_CONFIG, ls, LS_TRANSPORT_ZONE_ID, zoneOfSwitch.SerializeAsString()),
        Obj(LOG_SWITCH_PORT_CONFIG, port),
        Prop(LOG_SWITCH_PORT_CONFIG, port, LSP_SWITCH_ID, switchOfPort.SerializeAsString()),
        Prop(LOG_SWITCH_PORT_CONFIG, port, LSP_ATTACHMENT, attachment.SerializeAsString()),
        Obj(TRANSPORT_NODE_CONFIG, tn),
        Prop(TRANSPORT_NODE_CONFIG, tn, TN_TRANSPORT_SWITCHES, node.SerializeAsString())},
       false);
  // The lookups are made with the global mutex held; it is recursive, so code that takes it again
  // on this thread goes on. It is taken after Feed has returned, not across the wait for the
  // dispatcher.
  std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
  std::string hostSwitch;
  EXPECT_TRUE(table()->GetHostSwitchOfLogicalPort(port, hostSwitch));
  EXPECT_EQ(hostSwitch, "hs-1");
  UuidMsg found;
  EXPECT_TRUE(table()->GetLogicalPortAttachment("vif-9", found));
  EXPECT_EQ(found.SerializeAsString(), port);
  EXPECT_FALSE(table()->GetLogicalPortAttachment("vif-0", found));
  EXPECT_TRUE(table()->FindLogicalSwitchByVni(77, found));
  EXPECT_EQ(found.SerializeAsString(), ls);
  uint32_t vni = 0;
  EXPECT_TRUE(table()->GetLogicalSwitchVni(uuid(10), vni));
  EXPECT_EQ(vni, 77u);
  std::list<UuidMsg> zones;
  EXPECT_TRUE(table()->GetTransportZonesOfHostSwitch("hs-1", zones));
  EXPECT_EQ(zones.size(), 1u);
  EXPECT_FALSE(table()->GetTransportZonesOfHostSwitch("hs-empty", zones)) << "a host switch without zones";
  std::vector<std::string> portIds;
  table()->GetObjectIdsByType(portIds);
  // The port has three rows, its object and two properties, but its id is listed once, in printed
  // form.
  EXPECT_EQ(portIds, std::vector<std::string>{SerializedUuidToString(port)}) << "each port once";

  StateCacheConfigTable::RowList rows;
  EXPECT_TRUE(table()->QueryDesiredPropertyByType(LOG_SWITCH_CONFIG, LS_VNI, rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front().fullsyncVersion, table()->desiredVersion());
  std::string value;
  EXPECT_FALSE(table()->QueryDesiredProperty(uuid(10), LS_VLAN, value));
  EXPECT_FALSE(table()->QueryDesiredProperty(uuid(10), INVALID_PROPERTY, value));
  uint32_t runtime = 0, desired = 5;
  // With n desired rows, `desired` goes from 5 to 5 + n and `twice` from 5 + n to 5 + 2n; both
  // differences are n, whereas a call that overwrote its arguments would make the first one 0.
  table()->GetCacheSize(runtime, desired);
  uint32_t twice = desired;
  table()->GetCacheSize(runtime, twice);
  EXPECT_EQ(twice - desired, desired - 5) << "the counters are added to";
}

// Ids order as unsigned bytes, shorter first on a common prefix, and are
// found by their whole bytes: ids that tie on their first 16 bytes and differ
// after them, that end inside them on zero bytes, that differ only in a byte's
// top bit, and serialized UUIDs that differ in their right half.
TEST_F(ConfigTableTest, IdsOrderAsUnsignedBytesAndAreFoundWhole) {
  const std::string tied(16, '\x09');
  // Explicit lengths are needed where an id holds a zero byte, since a string built from a bare
  // literal stops at the first one.
  std::vector<std::string> ids = {tied + "b",
                                  tied + "a",
                                  tied,
                                  std::string("\x09\x00", 2),
                                  "\x09",
                                  std::string("\x09\x00\x00", 3),
                                  "",
                                  "\x7f",
                                  "\x80",
                                  "\xff",
                                  std::string(15, '\xff') + std::string(1, '\0') + "z",
                                  std::string(15, '\xff'),
                                  Id(0x100),
                                  Id(0x1),
                                  SerializeUuid(2, 7),
                                  SerializeUuid(1, 7)};
  UpdateList rows;
  for (size_t i = 0; i < ids.size(); ++i) {
    rows.push_back(Obj(VIF_STATE, ids[i]));
    rows.push_back(Prop(VIF_STATE, ids[i], VIF_MAC, "mac-" + std::to_string(i)));
  }
  table()->UpdateRuntimeState(rows, false);
  // A value changed in place stays found under its id.
  table()->UpdateRuntimeState({Prop(VIF_STATE, tied + "a", VIF_MAC, "changed")}, false);

  std::vector<std::string> sorted = ids;
  // std::string compares its characters as unsigned bytes and puts a prefix before the longer
  // string, so the standard sort gives the expected order, such as "\x7f" before "\x80".
  std::sort(sorted.begin(), sorted.end());
  StateCacheConfigTable::RowList all;
  ASSERT_TRUE(table()->GetAllRuntimeEntries(all));
  std::vector<std::string> order;
  for (const ConfigTableRow& row : all) {
    if (row.propertyType == INVALID_PROPERTY) order.push_back(row.objectId);
  }
  EXPECT_EQ(order, sorted);
  for (size_t i = 0; i < ids.size(); ++i) {
    std::string mac;
    ASSERT_TRUE(table()->QueryRuntimeProperty(ids[i], VIF_MAC, mac)) << i;
    EXPECT_EQ(mac, ids[i] == tied + "a" ? "changed" : "mac-" + std::to_string(i)) << i;
  }
  std::string none;
  // Neither id was stored: one shares its first 16 bytes with three that were, the other adds one
  // more zero byte to a stored id.
  EXPECT_FALSE(table()->QueryRuntimeProperty(tied + "c", VIF_MAC, none));
  EXPECT_FALSE(table()->QueryRuntimeProperty(std::string("\x09\x00\x00\x00", 4), VIF_MAC, none));
}

TEST(StateCacheTypesTest, NamesAndIdentifierTexts) {
  EXPECT_EQ(PropertyTypeToString(12), "LS_TRANSPORT_BINDING");
  EXPECT_EQ(PropertyTypeToString(404), "L3_ARP_ENTRY");
  EXPECT_EQ(PropertyTypeToString(23), "UNKNOWN (Put more into PropertyTypeToString)");
  EXPECT_EQ(ObjTypeToString(109), "SI_REDIRECTION_POLICY");
  EXPECT_EQ(ObjTypeToString(130), "ENTITY_GROUP_RELATION");
  EXPECT_EQ(ObjTypeToString(9999), "UNKNOWN (Put more into ObjTypeToString)");
  EXPECT_EQ(CompTypeToString(0), "UNKNOWN (Put more into CompTypeToString)");
  EXPECT_EQ(CompTypeToString(10), "UNKNOWN (Put more into CompTypeToString)");
  EXPECT_EQ(CompTypeToString(9), "IDS");
  // The left half fills the first three groups and the right half the last two, each padded with
  // zeros to 16 hex digits.
  EXPECT_EQ(UuidHalvesToString(1, 2), "00000000-0000-0001-0000-000000000002");
  EXPECT_EQ(UuidHalvesToString(0x0123456789abcdefULL, 0xfedcba9876543210ULL), "01234567-89ab-cdef-fedc-ba9876543210");
  EXPECT_EQ(SerializedUuidToString(""), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(CreateStoreMsgByObjType("", LOG_ROUTER_CONFIG), nullptr);
  auto msg = CreateStoreMsgByObjType(Vni(9), LOG_SWITCH_CONFIG);
  ASSERT_NE(msg, nullptr);
  // The cast to the concrete message holds because the object type passed in decides which class
  // is made.
  EXPECT_EQ(static_cast<v::LogSwitchConfigMsg*>(msg.get())->vni(), 9u);
}

}  // namespace
}  // namespace CfgAgent
