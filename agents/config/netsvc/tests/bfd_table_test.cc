// The BFD table application on a state cache of its own: its records as
// golden bytes and through the overlay module's own framing check, the
// session table's counting, and sessions derived from the tables' rows. The
// L2 app's channel is a recorder that wraps records as the L2 app does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "agents/config/netsvc/bfd_table_app.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/switching/l2_bfd_channel.h"
#include "agents/config/switching/vxlan_msg.h"
#include "agents/config/tests/gnl2_peer.h"
#include "agents/config/tests/test_support.h"
#include "channel_fixtures.h"
#include "common/testing/hex.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "gnl2_wire.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent::testing {
namespace {

namespace v = talvor::ozn::velkdb;

// The L2 app's side: every message as bytes, each checked by the overlay
// module's framing check.
class RecordingChannel : public IL2App {
 public:
  // Owns the records it is given: WrapUpdateItem builds a separate message, so the record is freed
  // here and the message later in Take.
  void SendUpdatesToDataplane(std::list<uint8_t*>& records) override {
    for (uint8_t* r : records) {
      uint8_t* m = WrapUpdateItem(r);
      std::free(r);
      Take(m);
    }
    // The pointers were freed above, so the caller must not find them in its list again.
    records.clear();
  }
  // These are complete messages already, so they skip the wrapping and go straight to Take, which
  // frees them.
  void SendMessagesToDataplane(std::list<uint8_t*>& msgs) override {
    for (uint8_t* m : msgs) Take(m);
    msgs.clear();
  }
  // Matches on the id's right half and leaves vni untouched. An unlisted switch gives false, which
  // the expected bytes show as instance number ffffffff.
  bool GetLogicalSwitchVniAndSwitchId(const UuidMsg& ls, uint32_t& vni, uint32_t& switchId) override {
    auto it = switchIds.find(ls.right());
    if (it == switchIds.end()) return false;
    switchId = it->second;
    return true;
  }
  // No test here fills rdNumbers, so a routing domain's lookup fails and its record carries
  // ffffffff as well.
  bool LookupUuidNumber(const UuidMsg& id, uint32_t& number) override {
    auto it = rdNumbers.find(id.right());
    if (it == rdNumbers.end()) return false;
    number = it->second;
    return true;
  }
  // Kept so that a test can call it and play the end of the overlay module's full synchronisation.
  void SetFullSyncDoneCallback(std::function<void()> callback) override { fullSyncDone = std::move(callback); }

  // Moving the vector out leaves the member empty, so each expectation sees just what was sent
  // since the call before it.
  std::vector<std::string> TakeSent() { return std::move(sent); }

  std::map<uint64_t, uint32_t> switchIds, rdNumbers;  // by the id's right half
  std::function<void()> fullSyncDone;

 private:
  // The length comes from the message's own header. A null from ValidateMessage means accepted;
  // why is streamed only when the check fails, and then it is not null. The hex copy has to be
  // made before the free.
  void Take(uint8_t* m) {
    const uint16_t len = VxlanMsgLength(m);
    const char* why = gnl2wire::ValidateMessage(m, len);
    EXPECT_EQ(why, nullptr) << why << " " << ozn::testing::ToHex(m, len);
    sent.push_back(ozn::testing::ToHex(m, len));
    std::free(m);
  }
  std::vector<std::string> sent;
};

std::string Id(uint64_t n) { return SerializeUuid(0, n); }
UuidMsg Uuid(uint64_t left, uint64_t right) {
  UuidMsg m;
  m.set_left(left);
  m.set_right(right);
  return m;
}
// The serialized value of an L2_VTEP row, the same for local and remote ends.
std::string Vtep(uint32_t ip, uint32_t label) {
  v::LogSwitchVtepEntryMsg m;
  m.mutable_vtep_ip()->set_ipv4(ip);
  m.mutable_vtep_label()->set_label(label);
  return m.SerializeAsString();
}
// The row for the object itself, with no property and no value. The helpers below put it ahead of
// the object's property rows.
VelkDBUpdateMsg Obj(uint32_t type, const std::string& id) {
  return VelkDBUpdateMsg(type, id, OPERATION_UPDATE, INVALID_PROPERTY, "");
}
VelkDBUpdateMsg Row(uint32_t type, const std::string& id, uint32_t property, const std::string& value,
                    uint32_t op = OPERATION_UPDATE) {
  return VelkDBUpdateMsg(type, id, op, property, value);
}

constexpr uint32_t kIp1 = 0x0a000001, kIp2 = 0x0a000002, kIp3 = 0x0a000003;
// 32 hex digits, the 16 zero bytes that end a record in the VNI form.
const std::string kZeroUuid(32, '0');

class BfdTableTest : public ::testing::Test {
 protected:
  BfdTableTest() {
    app_->Start();
    // The tests call this callback directly, and calling an empty std::function throws, so Start
    // must have registered it.
    EXPECT_TRUE(channel_->fullSyncDone);
  }
  ~BfdTableTest() override { app_->Stop(); }

  void Config(const UpdateList& rows) { cache_->GetConfigTable()->UpdateDesiredState(rows, false); }
  // Logical switch `n` with a VNI and, when rd is not 0, a routing domain.
  void Switch(uint64_t n, uint32_t vni, uint64_t rd) {
    // One message per property, so that each row's value holds only the field its property names.
    v::LogSwitchConfigMsg withVni, withRd;
    withVni.set_vni(vni);
    *withRd.mutable_routing_domain_id() = Uuid(0, rd);
    UpdateList rows = {Obj(LOG_SWITCH_CONFIG, Id(n)), Row(LOG_SWITCH_CONFIG, Id(n), LS_VNI, withVni.SerializeAsString())};
    if (rd != 0) rows.push_back(Row(LOG_SWITCH_CONFIG, Id(n), LS_ROUTING_DOMAIN_ID, withRd.SerializeAsString()));
    Config(rows);
  }
  // Local ends go in as the L2 table's runtime state, remote ends as its desired state. A deletion
  // sends only the property row, so it withdraws the VTEP without a row for the object.
  void Local(uint32_t type, uint64_t id, uint32_t ip, uint32_t label, uint32_t op = OPERATION_UPDATE) {
    UpdateList rows;
    if (op == OPERATION_UPDATE) rows.push_back(Obj(type, Id(id)));
    rows.push_back(Row(type, Id(id), L2_VTEP, Vtep(ip, label), op));
    cache_->GetL2Table()->UpdateRuntimeState(rows, false);
  }
  void Remote(uint32_t type, uint64_t id, uint32_t ip, uint32_t label, uint32_t op = OPERATION_UPDATE) {
    UpdateList rows;
    if (op == OPERATION_UPDATE) rows.push_back(Obj(type, Id(id)));
    rows.push_back(Row(type, Id(id), L2_VTEP, Vtep(ip, label), op));
    cache_->GetL2Table()->UpdateDesiredState(rows, false);
  }

  // Declared first, so it is taken before the other members exist and released after app_ has
  // stopped and gone. The mutex is recursive, so code called on this thread can take it again.
  std::lock_guard<std::recursive_mutex> lock_{GetGlobalMutex()};
  boost::intrusive_ptr<StateCache> cache_{new StateCache};
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
  boost::intrusive_ptr<BFDTableApp> app_{new BFDTableApp(cache_.get(), channel_)};
};

TEST_F(BfdTableTest, SessionRecordsAsTheOverlayModuleReadsThem) {
  Switch(10, 5001, 0);
  channel_->switchIds[10] = 3;
  BFDTableApp::Records records;
  app_->BuildBFDSessionRecord(kIp1, kIp2, Id(10), true, records);
  // A routing domain the L2 app does not know, and a switch without a VNI:
  // both in the routing-domain form.
  app_->BuildBFDSessionRecord(kIp1, kIp2, SerializeUuid(0x0102030405060708ull, 0x090a0b0c0d0e0f10ull), false, records);
  app_->BuildBFDSessionRecord(kIp1, kIp3, Id(11), false, records);
  channel_->SendUpdatesToDataplane(records);
  // The first record, field by field: 0005, length 0x2a (42 bytes in all), 000b, length 0x26 (the
  // 38 bytes after the first four), instance 3, removal flag 1, the local and remote address, VNI
  // 0x1389 (5001), then 16 zero id bytes. The other two have no number and no VNI, so they carry
  // ffffffff, VNI 0 and the id itself, left half first.
  EXPECT_EQ(channel_->TakeSent(),
            (std::vector<std::string>{
                "0005002a000b0026000000030001" "0a0000010a00000200001389" + kZeroUuid,
                "0005002a000b0026ffffffff0000" "0a0000010a00000200000000" "0102030405060708090a0b0c0d0e0f10",
                "0005002a000b0026ffffffff0000" "0a0000010a00000300000000" "0000000000000000000000000000000b"}));
}

TEST_F(BfdTableTest, MonitoringConfigurationPerTransportZone) {
  // One name fills the 48-byte field exactly, the other is one byte too long for it.
  const std::string name48(48, 'n'), name49(49, 'n');
  v::TransportNodeConfigMsg node;
  auto addSwitch = [&](const std::string& name, uint64_t zone) {
    auto* ts = node.add_transport_switch();
    ts->set_transport_switch_name(name);
    *ts->add_transport_zone_id() = Uuid(0, zone);
  };
  addSwitch("hs-1", 40);
  addSwitch(name48, 41);
  addSwitch(name49, 42);
  Config({Obj(TRANSPORT_NODE_CONFIG, Id(30)),
          Row(TRANSPORT_NODE_CONFIG, Id(30), TN_TRANSPORT_SWITCHES, node.SerializeAsString())});
  EXPECT_TRUE(channel_->TakeSent().empty()) << "no BFD configuration stored yet";

  v::TransportNodeConfigMsg bfd;
  // Zone 0 leaves the field unset, which is not the same as an id of zero.
  auto entry = [&](uint64_t zone) {
    auto* e = bfd.add_bfd();
    if (zone) *e->mutable_transport_zone_id() = Uuid(0, zone);
    return e;
  };
  entry(40)->set_enabled(true);
  auto* all = entry(41);
  all->set_enabled(false);
  all->set_utep_probe_interval(1000);
  all->set_latency_enabled(true);
  entry(0)->set_enabled(true);   // no zone
  entry(43)->set_enabled(true);  // no switch carries it
  entry(42)->set_enabled(true);  // a name past 48 bytes
  // Started before the update, because the refusal of the long name is logged while the rows are
  // applied.
  ozn::testing::LogCapture log;
  Config({Row(TRANSPORT_NODE_CONFIG, Id(30), TN_BFD, bfd.SerializeAsString())});
  // Four name bytes and 44 zero bytes (88 digits) make up the 48-byte field.
  const std::string hs1 = ozn::testing::ToHex(reinterpret_cast<const uint8_t*>("hs-1"), 4) + std::string(88, '0');
  const std::string n48 = ozn::testing::ToHex(reinterpret_cast<const uint8_t*>(name48.data()), 48);
  // Five entries give two messages. Each is 67 bytes (0x43) around a 63-byte item (0x3f): the
  // name, three flag bytes and two 32-bit numbers. The first flag byte is 01 where only enabled
  // was set and 07 where three fields were; the second is the enabled value, the third the latency
  // value. 0x3e8 is the probe interval of 1000.
  EXPECT_EQ(channel_->TakeSent(),
            (std::vector<std::string>{"00020043" "0008003f" + hs1 + "010100" "00000000" "00000000",
                                      "00020043" "0008003f" + n48 + "070001" "000003e8" "00000000"}));
  EXPECT_NE(log.Text().find("transport switch name of 49 bytes is longer than 48"), std::string::npos);
  // The stored entries go again when the node's switches change; a deleted
  // node sends nothing.
  addSwitch("hs-2", 44);
  Config({Row(TRANSPORT_NODE_CONFIG, Id(30), TN_TRANSPORT_SWITCHES, node.SerializeAsString())});
  // Still two: zone 44 of the new switch has no stored entry, and the 49-byte name is refused
  // again.
  EXPECT_EQ(channel_->TakeSent().size(), 2u);
  Config({Row(TRANSPORT_NODE_CONFIG, Id(30), INVALID_PROPERTY, "", OPERATION_DELETE)});
  EXPECT_TRUE(channel_->TakeSent().empty());
}

// The counting of one tunnel's references, one step after the other.
TEST_F(BfdTableTest, SessionTableCountsReferences) {
  const std::string s = Id(10), d = Id(20);
  struct Step {
    const char* what;
    uint32_t remoteLabel;
    std::string localId;
    bool remove;
    size_t records;
    const char* error;
  };
  // A reference is a (local id, S) pair under one pair of labels. The first reference to S under a
  // label pair sends an addition, so labels {7, 1} and {7, 2} send one each although the tunnel is
  // the same. A removal is sent only when no label pair holds S any more: emptying {7, 1} sends
  // nothing while {7, 2} still has its pair. Duplicate and absent pairs log an error and send
  // nothing.
  const std::vector<Step> steps = {
      {"first reference", 1, s, false, 1, nullptr},
      {"second local id", 1, d, false, 0, nullptr},
      {"same pair again", 1, d, false, 0, "BFDTable has contained valid bfd session (167772161 --> 167772162)"},
      {"other labels hold S too", 2, s, false, 1, nullptr},
      {"one of two local ids", 1, s, true, 0, nullptr},
      {"last on this entry, the other still holds S", 1, d, true, 0, nullptr},
      {"absent pair", 1, d, true, 0, "BFDTable does not contain valid bfd session (167772161 --> 167772162)"},
      {"last anywhere", 2, s, true, 1, nullptr},
  };
  // The steps share one app, so each starts from the table the one before it left, and their order
  // matters.
  for (const Step& step : steps) {
    // A new capture for each step, so that an earlier step's error cannot satisfy a later check.
    ozn::testing::LogCapture log;
    BFDTableApp::Records records;
    app_->UpdateBFDSession({kIp1, kIp2}, {7, step.remoteLabel}, step.localId, s, step.remove, records);
    EXPECT_EQ(records.size(), step.records) << step.what;
    for (uint8_t* r : records) {
      // Byte 9 is the low byte of the removal flag: two 16-bit fields and the 32-bit instance
      // number come before it in the unwrapped record.
      EXPECT_EQ(r[9], step.remove ? 1 : 0) << step.what;
      std::free(r);
    }
    if (step.error) {
      EXPECT_NE(log.Text().find(step.error), std::string::npos) << step.what;
      EXPECT_NE(log.Text().find("errorCode=\"LCP00007\""), std::string::npos) << step.what;
    }
  }
  std::list<BfdSessionRecord> dump;
  // The last removal must drop the entry too, not leave a session with an empty pair list.
  app_->GetBFDTable(dump);
  EXPECT_TRUE(dump.empty());
}

// Sessions from the tables' rows: a local VTEP joined to switch S and to
// S's routing domain D meets a remote VTEP of S on one tunnel; the replay
// after the overlay module's full synchronisation sends it again.
TEST_F(BfdTableTest, SessionsFollowTheTablesAndTheReplay) {
  // Set before any VTEP arrives, since the number goes into the records: it is the 00000003 below.
  channel_->switchIds[10] = 3;
  Switch(10, 5001, 20);
  Local(LOG_SWITCH_STATE, 10, kIp1, 7);
  Local(ROUTING_DOMAIN_VTEP, 20, kIp1, 7);
  // There are only local ends so far, and a session needs a remote one.
  EXPECT_TRUE(channel_->TakeSent().empty());
  const std::string add = "0005002a000b0026000000030000" "0a0000010a00000200001389" + kZeroUuid;
  const std::string del = "0005002a000b0026000000030001" "0a0000010a00000200001389" + kZeroUuid;
  Remote(LOG_SWITCH_FIB, 10, kIp2, 8);
  EXPECT_EQ(channel_->TakeSent(), std::vector<std::string>{add}) << "one tunnel, one addition";
  std::list<BfdSessionRecord> dump;
  app_->GetBFDTable(dump);
  ASSERT_EQ(dump.size(), 1u);
  // The remote end is switch 10 in both pairs; the local end is once the switch and once its
  // routing domain. The list comparison checks the order as well.
  EXPECT_EQ(dump.front().pairs, (std::list<std::pair<std::string, std::string>>{{Id(10), Id(10)}, {Id(20), Id(10)}}));

  channel_->fullSyncDone();
  // The replay sends the tunnel once, not once for each of its two pairs.
  EXPECT_EQ(channel_->TakeSent(), std::vector<std::string>{add});

  // The switch's own reference goes; the routing domain's keeps the tunnel.
  Local(LOG_SWITCH_STATE, 10, kIp1, 7, OPERATION_DELETE);
  EXPECT_TRUE(channel_->TakeSent().empty());
  Local(ROUTING_DOMAIN_VTEP, 20, kIp1, 7, OPERATION_DELETE);
  EXPECT_EQ(channel_->TakeSent(), std::vector<std::string>{del});

  // Routing-domain rows of the global domain send nothing.
  Remote(ROUTING_DOMAIN_FIB, 0, kIp3, 9);
  // Switch 10's remote VTEP is still in the table, and this local end must not pair with that one
  // either.
  Local(ROUTING_DOMAIN_VTEP, 0, kIp1, 7);
  EXPECT_TRUE(channel_->TakeSent().empty());
  channel_->fullSyncDone();
  EXPECT_TRUE(channel_->TakeSent().empty()) << "an empty table replays nothing";
}

// The same through the L2 app: its channel to a peer of the overlay
// module, the instance number from the VNI the module joined.
TEST(BfdTableL2Test, SessionsReachTheOverlayChannel) {
  ozn::testing::TempDir dir("tflow-bfd");
  ::setenv("HXK_ROOT", dir.file("root").c_str(), 1);
  ScopedWorkers workers(2, 6);
  Gnl2Peer peer("gnl2_hxklink");
  boost::intrusive_ptr<StateCache> cache(new StateCache);
  boost::intrusive_ptr<MsgDispatcher> dispatcher(new MsgDispatcher(std::make_shared<MsgDispatcher::Queue>()));
  boost::property_tree::ptree cfg;
  // The same name the peer was given, which is how the L2 app finds it.
  cfg.put("hxklink.path", "gnl2_hxklink");
  boost::intrusive_ptr<L2App> l2(new L2App(cfg, cache.get(), dispatcher.get()));
  // Declared after l2, so this reference is dropped first and the app the channel points to
  // outlasts it.
  boost::intrusive_ptr<BFDTableApp> bfd(
      new BFDTableApp(cache.get(), std::make_shared<BfdL2Channel>(l2.get(), cache->GetConfigTable())));
  const std::string ls = SerializeUuid(0x1111, 1);
  {
    // Unlike the fixture, this test holds the mutex only around table updates and the BFD app's
    // start and stop, not while it waits for the session or the peer.
    std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
    bfd->Start();
    v::LogSwitchConfigMsg vni;
    vni.set_vni(5001);
    cache->GetConfigTable()->UpdateDesiredState(
        {Obj(LOG_SWITCH_CONFIG, ls), Row(LOG_SWITCH_CONFIG, ls, LS_VNI, vni.SerializeAsString())}, true);
  }
  // The module joins VNI 5001 as instance 7 in its replay.
  auto fixture = [](const char* name) {
    for (const auto& f : gnl2fixtures::kModuleMessages) {
      if (std::string(name) == f.name) return Hex(f.hex);
    }
    // ADD_FAILURE marks the test failed but does not end it, so an unknown name still has to
    // return something: empty bytes.
    ADD_FAILURE() << name;
    return Gnl2Peer::Bytes();
  };
  // Must be in place before the L2 app starts and connects, as the VNI's instance number comes
  // from these messages.
  peer.SetReplay({fixture("instance join"), fixture("vni join report")});
  l2->Start();
  // The VTEP rows wait for this state, so the session below is sent on an established channel.
  ASSERT_TRUE(ozn::testing::Eventually([&] { return l2->SessionState() == 3; }, std::chrono::seconds(30)));
  {
    std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
    cache->GetL2Table()->UpdateRuntimeState(
        {Obj(LOG_SWITCH_STATE, ls), Row(LOG_SWITCH_STATE, ls, L2_VTEP, Vtep(kIp1, 7))}, false);
    cache->GetL2Table()->UpdateDesiredState({Obj(LOG_SWITCH_FIB, ls), Row(LOG_SWITCH_FIB, ls, L2_VTEP, Vtep(kIp2, 8))},
                                            false);
  }
  // The same layout as the fixture's records, with instance 7 from the module's join where the
  // recorder supplied 3.
  const Gnl2Peer::Bytes expected = Hex("0005002a 000b0026 00000007 0000 0a000001 0a000002 00001389"
                                       "00000000000000000000000000000000");
  // Searches all that the peer received, because the L2 app may send other messages on the same
  // channel.
  EXPECT_TRUE(peer.WaitFor([&](const Gnl2Peer& p) {
    return std::find(p.received().begin(), p.received().end(), expected) != p.received().end();
  }));
  {
    // The BFD app stops first, under the mutex as it started, because it sends through the L2 app.
    std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
    bfd->Stop();
  }
  l2->Stop();
  ::unsetenv("HXK_ROOT");
}

}  // namespace
}  // namespace CfgAgent::testing
