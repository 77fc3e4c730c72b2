// The host configuration app over a real kernel link to a test peer of the
// port-control channel: the session and the module's full sync, VIF reports
// as runtime rows, desired state as port properties, fragments, hostile
// messages, out-of-sync recovery; and the switch-property converter's
// handlers on their own, read back through the peer's parser.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/kcp/kcp_msg.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/store/decoder.h"
#include "agents/config/switching/config_app.h"
#include "agents/config/tests/kcp_fixtures.h"
#include "agents/config/tests/kcp_peer.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "talvor/ozn/velkdb/velkdb_ops_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_session.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {
namespace {

namespace v = talvor::ozn::velkdb;
using namespace std::chrono_literals;
using ozn::testing::Eventually;
using testing::Bytes;
using testing::KcpPeer;
using Lock = std::lock_guard<std::recursive_mutex>;

// Store-like ids: both halves set, as the controllers write them.
v::UuidMsg Id(uint64_t n) {
  v::UuidMsg id;
  id.set_left(0x1111);
  id.set_right(n);
  return id;
}
// The string form of Id(n) is the key for a port in the converter's port list and in the peer's
// model, so Text(2) names the same port as Port().
std::string Text(uint64_t n) { return UuidMsgToString(Id(n)); }

// The rows the store client would hand on for a SET of `msg`.
template <class W>
UpdateList Rows(v::ObjectType type, const google::protobuf::Message& msg, uint32_t op = v::OpMsg::SET) {
  // Builds the monitor update by hand: the object goes in as value, and W, the type's own
  // operation message, carries SET or CLEAR in its self part. W has to be the operation message
  // that belongs to `type`, since nothing here checks the pair.
  v::MonitorUpdateMsg u;
  u.set_object_type(type);
  u.set_value(msg.SerializeAsString());
  W w;
  w.mutable_self()->set_op(static_cast<v::OpMsg::Operation>(op));
  u.set_op_msg(w.SerializeAsString());
  UpdateList rows;
  // Runs just the first decode step of the type. front() needs a non-empty step list, so `type`
  // must be one the decoder knows.
  Decoder::StepsFor(type)->front().decode(u, rows);
  return rows;
}

// Sits in transport zone 800, the zone Switch() names, which ties the logical switch to hs0. The
// label 7 on vmk10 is what the tests later look for as a property of that interface.
v::TransportNodeConfigMsg Node() {
  v::TransportNodeConfigMsg tn;
  *tn.mutable_id() = Id(900);
  auto* sw = tn.add_transport_switch();
  sw->set_transport_switch_name("hs0");
  *sw->add_transport_zone_id() = Id(800);
  auto* label = sw->add_vtep_label();
  label->set_dev_name("vmk10");
  label->set_label(7);
  return tn;
}

// Belongs to the zone of Node() and is the switch that Port() refers to through Id(1). Change one
// of these ids and the rows no longer join up into port properties.
v::LogSwitchConfigMsg Switch(uint32_t vni) {
  v::LogSwitchConfigMsg ls;
  *ls.mutable_id() = Id(1);
  // With 0 the field stays unset instead of being set to zero, which is how a test takes the
  // segment id away from an existing switch.
  if (vni) ls.set_vni(vni);
  ls.set_replication_mode(v::REPLICATION_MODE_SOURCE_NODE);
  ls.set_admin_state_up(true);
  *ls.mutable_transportzone_id() = Id(800);
  ls.set_type(v::LogSwitchConfigMsg::DEFAULT);
  return ls;
}

// `up` is the one thing that varies. The tests flip it to see the port blocked and unblocked while
// its ids and attachment stay the same.
v::LogSwitchPortConfigMsg Port(bool up) {
  v::LogSwitchPortConfigMsg lsp;
  *lsp.mutable_id() = Id(2);
  *lsp.mutable_log_switch_id() = Id(1);
  lsp.mutable_attachment()->mutable_vif_attachment()->set_vif_id("vif-1");
  lsp.mutable_attachment()->mutable_vif_attachment()->set_type(v::LogSwitchPortVifAttachmentMsg::INDEPENDENT);
  lsp.set_admin_state_up(up);
  return lsp;
}

// Big-endian bytes, as the module holds the VNI and the label: 5001 is 0x1389 and gives 00 00 13
// 89. The braces make a four-character string, so zero bytes are kept.
std::string Be32(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// Runs the app against a peer over the link, with rows pushed through a dispatcher on its own
// queue. Replies and property updates arrive asynchronously, so the tests poll for results instead
// of reading them once.
class ConfigAppTest : public ::testing::Test {
 protected:
  ConfigAppTest() : dir_("cfgagent-app"), workers_(2, 6) {
    ::setenv("HXK_ROOT", dir_.file("root").c_str(), 1);
    // HXK_ROOT has to be set before this, because the channel is made under it. The name must
    // match the hxklink.path that StartApp() hands to the app.
    peer_ = std::make_unique<KcpPeer>("kcp_hxklink");
    cache_.reset(new StateCache);
    queue_ = std::make_shared<MsgDispatcher::Queue>();
    dispatcher_.reset(new MsgDispatcher(queue_));
    dispatcher_->RegisterComponent(CONFIGCACHE, ComponentPtr(cache_->GetConfigTable()));
    // Registered under IDS to count the batches that have gone through the dispatcher. Push()
    // relies on that count to know when its rows were handled.
    sentinel_.reset(new testing::BatchSentinel);
    dispatcher_->RegisterComponent(IDS, sentinel_);
    dispatcher_->Start();
  }
  // The app is stopped before the dispatcher it was given. The null check covers a test that ends
  // before StartApp() has made the app.
  ~ConfigAppTest() override {
    if (app_) app_->Stop();
    dispatcher_->Stop();
  }

  // Kept out of the constructor so that a test can first call SetFullSync() on the peer; the app
  // opens its session once it is started, and the peer needs its reports ready by then.
  void StartApp() {
    app_.reset(new ConfigApp(cache_.get(), dispatcher_.get(), nullptr, nullptr, nullptr, nullptr));
    boost::property_tree::ptree cfg;
    cfg.put("hxklink.path", "kcp_hxklink");
    app_->Start(cfg);
  }
  // State 3 is the established session, reached after the module's full sync; the fragment test
  // steps through state 2 on the way.
  bool InSession() {
    return Eventually([&] { return app_->SessionState() == 3; }, 30s);
  }
  // One store transaction through the dispatcher, as the store client pushes it.
  void Push(const UpdateList& config, bool fullSync, const UpdateList& app = {}) {
    // Allocated with new and handed to the queue by Put(); the test neither deletes it nor touches
    // it afterwards.
    auto* batch = new Batch;
    batch->first[CONFIGCACHE] = config;
    // A full sync gets a CONFIGAPP entry even when there are no rows for it, while an incremental
    // batch has one only if `app` holds rows.
    if (!app.empty() || fullSync) batch->first[CONFIGAPP] = app;
    // operator[] creates an empty entry, which is enough to bring the batch to the sentinel.
    batch->first[IDS];
    batch->second = fullSync;
    // Read before Put(). If it were read after, a batch that was already handled would be in the
    // count and WaitFor() would wait for one that never comes.
    const int before = sentinel_->batches();
    queue_->Put(batch);
    ASSERT_TRUE(sentinel_->WaitFor(before + 1));
  }
  // Returns an empty string when the query finds nothing, so the tests use emptiness to mean that
  // a row is absent. It locks the global mutex itself; as that mutex is recursive, a caller may
  // hold it already.
  std::string Runtime(const std::string& vif, uint32_t property) {
    Lock lock(GetGlobalMutex());
    std::string value;
    cache_->GetConfigTable()->QueryRuntimeProperty(vif, property, value);
    return value;
  }
  // The port's property `key` as the peer holds it, when it has it.
  std::string PeerPort(const std::string& port, uint16_t key) {
    auto lock = peer_->Lock();
    auto p = peer_->model().ports.find(port);
    if (p == peer_->model().ports.end()) return "<none>";
    auto k = p->second.find(key);
    return k == p->second.end() ? "<none>" : k->second;
  }
  bool PeerPortIs(const std::string& port, uint16_t key, const std::string& want) {
    return Eventually([&] { return PeerPort(port, key) == want; }, 30s);
  }

  // Members are destroyed in reverse order of declaration: the app goes first, then the dispatcher
  // and the cache it points to, then the peer, and this directory last. Keep that order when
  // adding members.
  ozn::testing::TempDir dir_;
  testing::ScopedWorkers workers_;
  std::unique_ptr<KcpPeer> peer_;
  boost::intrusive_ptr<StateCache> cache_;
  std::shared_ptr<MsgDispatcher::Queue> queue_;
  boost::intrusive_ptr<MsgDispatcher> dispatcher_;
  boost::intrusive_ptr<testing::BatchSentinel> sentinel_;
  boost::intrusive_ptr<ConfigApp> app_;
};

// The two differ in the last byte alone, so a test can tell which of them came through.
const Bytes kMac1 = {0, 0x50, 0x56, 1, 2, 3}, kMac2 = {0, 0x50, 0x56, 1, 2, 4};

TEST_F(ConfigAppTest, SessionFullSyncAndVifReportsBecomeRuntimeRows) {
  // The last argument is the number of discovered bindings in the report. It is 2 here, and two
  // bindings are expected in the runtime row below.
  peer_->SetFullSync({testing::KcpVifUpdate(1, "vif-1", Text(2), "hs0", 1, 1, {kMac1, kMac2}, 2),
                      testing::KcpUplinkUpdate(1, {{"up-1", "hs0", "vmnic0", "uplink1"}})});
  StartApp();
  ASSERT_TRUE(InSession());
  EXPECT_EQ(peer_->lastOpenId(), ConfigApp::SessionId());
  // Waits for the binding row alone and then reads the MAC row without waiting, so this relies on
  // the MACs being stored by the time the bindings are visible.
  ASSERT_TRUE(Eventually([&] { return !Runtime("vif-1", VIF_IP_DISCOVEREDBINDING).empty(); }));
  v::VifStateMsg macs, bindings;
  macs.ParseFromString(Runtime("vif-1", VIF_MAC));
  bindings.ParseFromString(Runtime("vif-1", VIF_IP_DISCOVEREDBINDING));
  ASSERT_EQ(macs.vif_mac_size(), 2);
  // The six bytes of kMac2 packed into a number, first byte highest: 00 50 56 01 02 04.
  EXPECT_EQ(macs.vif_mac(1).mac(), 0x005056010204u);
  ASSERT_EQ(bindings.discovered_binding_size(), 2);
  EXPECT_EQ(bindings.discovered_binding(1).vif_ip().ipv4(), 0x0a000001u);
  EXPECT_EQ(bindings.discovered_binding(1).vlan_id(), 100u);
  EXPECT_EQ(bindings.discovered_binding(1).address_binding_type(), v::SOURCE_ARP_SNOOPING);
  // The fixture stamps bindings with 1000 plus their index within one message, so index 1 gives
  // 1001. The fragment test uses the same numbering to check order.
  EXPECT_EQ(bindings.discovered_binding(1).discovered_time(), 1001u);
  {
    Lock lock(GetGlobalMutex());
    MarrowPropConvertor::PortList ports;
    app_->GetLocalLogicalPortSet(ports);
    ASSERT_EQ(ports.count(Text(2)), 1u);
    EXPECT_EQ(ports[Text(2)].vifId, "vif-1");
    std::list<MarrowPropConvertor::UplinkEntry> uplinks;
    app_->DumpUplinkCache(uplinks);
    EXPECT_EQ(uplinks, (std::list<MarrowPropConvertor::UplinkEntry>{{"up-1", "hs0", "vmnic0", "uplink1"}}));
  }

  // After the full sync every report is a delta: the VIF goes.
  ASSERT_TRUE(peer_->Send(testing::KcpVifUpdate(2, "vif-1", Text(2), "hs0", 1, 0, {}, 0)));
  // The port list and the runtime row are checked under one lock, so both must be gone at the same
  // moment. Runtime() locks again inside it, which the recursive mutex allows.
  ASSERT_TRUE(Eventually([&] {
    Lock lock(GetGlobalMutex());
    MarrowPropConvertor::PortList ports;
    app_->GetLocalLogicalPortSet(ports);
    return ports.empty() && Runtime("vif-1", VIF_MAC).empty();
  }));
}

TEST_F(ConfigAppTest, DesiredStateReachesThePeerAsPortProperties) {
  peer_->SetFullSync({testing::KcpVifUpdate(1, "vif-1", Text(2), "hs0", 1, 1, {kMac1}, 0)});
  StartApp();
  ASSERT_TRUE(InSession());
  // Node, switch and port rows are joined into one list so that they arrive as a single
  // transaction, marked as a full sync.
  UpdateList rows = Rows<v::TransportNodeConfigOpMsg>(v::TRANSPORT_NODE_CONFIG, Node());
  for (auto r : Rows<v::LogSwitchConfigOpMsg>(v::LOG_SWITCH_CONFIG, Switch(5001))) rows.push_back(r);
  for (auto r : Rows<v::LogSwitchPortConfigOpMsg>(v::LOG_SWITCH_PORT_CONFIG, Port(true))) rows.push_back(r);
  ozn::testing::LogCapture log;
  Push(rows, true);
  // The log can be checked at once because Push() returns only after the sentinel has counted the
  // batch.
  EXPECT_NE(log.Stop().find("ConfigApp: Start full sync with DP after sync with velkdb"), std::string::npos);
  const std::string port = Text(2);
  EXPECT_TRUE(PeerPortIs(port, 1, Be32(5001)));
  // Property 2 is 2 for source replication; the converter test sees 1 for the other mode. The
  // explicit length 4 keeps the leading zero bytes that a plain C string would lose.
  EXPECT_TRUE(PeerPortIs(port, 2, std::string("\0\0\0\x02", 4))) << "source replication";
  EXPECT_TRUE(PeerPortIs(port, 102, std::string(8, '\0'))) << "no VLAN";
  // Text values travel with their terminating NUL, hence length 6 for "false" and 5 for "true". A
  // comparison without it would fail.
  EXPECT_TRUE(PeerPortIs(port, 101, std::string("false", 6))) << "everything up: unblocked";
  EXPECT_TRUE(peer_->WaitFor([](const KcpPeer& p) {
    auto h = p.model().hxknics.find("vmk10");
    auto g = p.model().gns.find("hs0");
    return h != p.model().hxknics.end() && h->second.count(1) && g != p.model().gns.end() && g->second.count(3) &&
           g->second.count(5);
  })) << "the VTEP label, the PVLAN map and the flow cache";
  // The list must match exactly: the one port the module reported, with no extras.
  EXPECT_TRUE(peer_->WaitFor([](const KcpPeer& p) { return p.model().portList == std::vector<std::string>{Text(2)}; }));

  // The port goes admin down: blocked.
  Push(Rows<v::LogSwitchPortConfigOpMsg>(v::LOG_SWITCH_PORT_CONFIG, Port(false)), false);
  EXPECT_TRUE(PeerPortIs(port, 101, std::string("true", 5)));
  Push(Rows<v::LogSwitchPortConfigOpMsg>(v::LOG_SWITCH_PORT_CONFIG, Port(true)), false);
  EXPECT_TRUE(PeerPortIs(port, 101, std::string("false", 6)));

  // The switch loses its only segment id: the VNI is cleared and the port
  // blocked, and stays blocked (a block sent in the delete would clear to
  // "false").
  Push(Rows<v::LogSwitchConfigOpMsg>(v::LOG_SWITCH_CONFIG, Switch(0)), false);
  EXPECT_TRUE(PeerPortIs(port, 1, "<none>"));
  EXPECT_TRUE(PeerPortIs(port, 101, std::string("true", 5)));
}

// A port and its switch removed in one store transaction, in either order:
// the module must still hear the VNI go and keep the port blocked.
TEST_F(ConfigAppTest, PortAndSwitchDeletedTogetherClearTheVni) {
  peer_->SetFullSync({testing::KcpVifUpdate(1, "vif-1", Text(2), "hs0", 1, 1, {kMac1}, 0)});
  StartApp();
  ASSERT_TRUE(InSession());
  const std::string port = Text(2);
  // Each round first sets the switch and port again. Without that, the second round would start
  // from the state the first one left, VNI gone and port blocked, and its checks would pass
  // without proving anything.
  for (const bool portFirst : {true, false}) {
    SCOPED_TRACE(portFirst ? "port rows first" : "switch rows first");
    UpdateList rows = Rows<v::LogSwitchConfigOpMsg>(v::LOG_SWITCH_CONFIG, Switch(5001));
    for (auto r : Rows<v::LogSwitchPortConfigOpMsg>(v::LOG_SWITCH_PORT_CONFIG, Port(true))) rows.push_back(r);
    Push(rows, false);
    ASSERT_TRUE(PeerPortIs(port, 1, Be32(5001)));
    ASSERT_TRUE(PeerPortIs(port, 101, std::string("false", 6)));

    // The CLEAR rows are decoded from the same messages as the SET rows and differ only in the
    // operation.
    const UpdateList sw = Rows<v::LogSwitchConfigOpMsg>(v::LOG_SWITCH_CONFIG, Switch(5001), v::OpMsg::CLEAR);
    const UpdateList lsp = Rows<v::LogSwitchPortConfigOpMsg>(v::LOG_SWITCH_PORT_CONFIG, Port(true), v::OpMsg::CLEAR);
    UpdateList both = portFirst ? lsp : sw;
    for (auto r : portFirst ? sw : lsp) both.push_back(r);
    Push(both, false);
    EXPECT_TRUE(PeerPortIs(port, 1, "<none>"));
    EXPECT_TRUE(PeerPortIs(port, 2, "<none>"));
    EXPECT_TRUE(PeerPortIs(port, 101, std::string("true", 5)));
    {
      Lock lock(GetGlobalMutex());
      MarrowPropConvertor::PortList ports;
      app_->GetLocalLogicalPortSet(ports);
      // The port stays in the list because the module has not withdrawn its VIF. Only what came
      // from configuration is gone, which shows as an empty logicalSwitchId.
      ASSERT_EQ(ports.count(port), 1u);
      EXPECT_EQ(ports[port].logicalSwitchId, "") << "nothing left to reach the port through the gone switch";
    }
  }
}

TEST_F(ConfigAppTest, HostileMessagesAreDroppedAndTheLinkStaysUp) {
  StartApp();
  ASSERT_TRUE(InSession());
  ozn::testing::LogCapture log;
  const uint32_t id = ConfigApp::SessionId();
  auto raw = [](std::initializer_list<uint8_t> b) { return Bytes(b); };
  Bytes pastEnd = testing::KcpVifUpdate(1, "vif-x", Text(3), "hs0", 1, 1, {kMac1}, 0);
  // Offset 10 skips the message header (4), the byte after it, the element header (4) and the
  // operation byte. Only the record's inner length is overwritten; the message's own length stays
  // true, so the fault is found inside the record.
  KcpPut16(pastEnd.data() + 10 + 209, 4000);  // a record longer than its element
  Bytes badProperty = testing::KcpVifUpdate(1, "vif-y", Text(4), "hs0", 1, 1, {kMac1}, 0);
  // The property starts at byte 211 of the record with a two-byte type, and its length follows. A
  // length of 2 is less than the four bytes those two fields take.
  KcpPut16(badProperty.data() + 10 + 211 + 2, 2);  // a property shorter than its header
  // Bytes 0-1 are the type and bytes 2-3 the whole length, high byte first: {0, 9, 0, 4} is type 9
  // with nothing after the header. Session and notification elements start at byte 4. In an update
  // they start at byte 5, so {0, 2, 0, 9, 0, 0, 1, 0, 2} holds element 1 with length 2.
  const std::vector<Bytes> hostile = {
      raw({0, 9, 0, 4}),                                   // unknown type
      raw({0, 1, 0, 10, 0, 1, 0, 6, 0x28, 0}),             // INIT: known, never accepted
      testing::KcpSessionCtrl(2, id + 5),                  // another session
      raw({0, 5, 0, 15, 0, 2, 0, 11, 2, 0, 0, 0, 0, 0, 0}),  // session element 2
      raw({0, 5, 0, 8, 0, 1, 0, 4}),                       // session element too short for its id
      raw({0, 2, 0, 9, 0, 0, 1, 0, 2}),                    // element shorter than its header
      raw({0, 2, 0, 9, 0, 0, 1, 0x40, 0}),                 // element past the message
      raw({0, 3, 0, 7, 0, 2, 0}),                          // notification cut short
      raw({0, 3, 0, 12, 0, 4, 0, 8, 'p', 'o', 'r', 't'}),  // container sync without its type
      raw({0, 4, 0, 8, 0, 1, 0, 4}),                       // a query from the module: ignored
      pastEnd,
      badProperty,
  };
  for (const Bytes& m : hostile) ASSERT_TRUE(peer_->Send(m));
  // Then a good report: still processed on the same connection.
  ASSERT_TRUE(peer_->Send(testing::KcpVifUpdate(1, "vif-2", Text(5), "hs0", 1, 1, {kMac2}, 0)));
  // This also acts as a fence: the good report was sent last on the same connection, so once its
  // row shows, the messages before it have been handled and the log counts below are final.
  ASSERT_TRUE(Eventually([&] { return !Runtime("vif-2", VIF_MAC).empty(); }));
  const std::string out = log.Stop();
  EXPECT_EQ(ozn::testing::CountOf(out, "errorCode=\"LCP00506\""), 2u) << out;
  EXPECT_EQ(ozn::testing::CountOf(out, "errorCode=\"LCP00504\""), 1u);
  EXPECT_EQ(ozn::testing::CountOf(out, "errorCode=\"LCP00505\""), 2u);
  EXPECT_NE(out.find("ConfigApp: received unknown KCP msg 9"), std::string::npos);
  EXPECT_NE(out.find("ConfigApp: skipped messages with sessionID " + std::to_string(id + 5) + ", current sessionID " +
                     std::to_string(id)),
            std::string::npos);
  EXPECT_EQ(app_->SessionState(), 3u);
  // Still the first connection: dropping a bad message must not make the app reopen the link.
  EXPECT_EQ(peer_->connections(), 1);
  EXPECT_TRUE(Runtime("vif-x", INVALID_PROPERTY).empty());
  // The record before the bad property is read, the property is not.
  EXPECT_TRUE(Runtime("vif-y", VIF_MAC).empty());
}

TEST_F(ConfigAppTest, FragmentsAreJoinedAndOverlongRunsDropped) {
  StartApp();
  ASSERT_TRUE(InSession());
  // `n` is the number of bindings in the fragment, and `more` says that another fragment of the
  // same run follows.
  auto fragment = [](const std::string& vif, size_t n, bool more) {
    return testing::KcpVifUpdate(1, vif, Text(6), "hs0", 1, 0, {}, n, more);
  };
  ASSERT_TRUE(peer_->Send(fragment("vif-f", 100, true)));
  ASSERT_TRUE(peer_->Send(fragment("vif-f", 100, true)));
  ASSERT_TRUE(peer_->Send(fragment("vif-f", 50, false)));
  ASSERT_TRUE(Eventually([&] { return !Runtime("vif-f", VIF_IP_DISCOVEREDBINDING).empty(); }));
  v::VifStateMsg joined;
  joined.ParseFromString(Runtime("vif-f", VIF_IP_DISCOVEREDBINDING));
  // 100 + 100 + 50 bindings. Times restart at 1000 in each fragment, so index 100 reads 1000 and
  // index 249, the fiftieth of the last fragment, reads 1049; fragments joined in another order
  // would show other times.
  ASSERT_EQ(joined.discovered_binding_size(), 250);
  EXPECT_EQ(joined.discovered_binding(100).discovered_time(), 1000u) << "the second fragment's first, in order";
  EXPECT_EQ(joined.discovered_binding(249).discovered_time(), 1049u);

  // Seven full fragments pass the largest joinable element: dropped.
  ozn::testing::LogCapture log;
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(peer_->Send(fragment("vif-g", 294, true)));
  // Closes the run as its eighth fragment, which is why the log line says 8. The report for vif-h
  // is a separate run: its row shows that the app has finished with vif-g and still accepts
  // reports.
  ASSERT_TRUE(peer_->Send(fragment("vif-g", 1, false)));
  ASSERT_TRUE(peer_->Send(fragment("vif-h", 1, false)));
  ASSERT_TRUE(Eventually([&] { return !Runtime("vif-h", VIF_IP_DISCOVEREDBINDING).empty(); }));
  EXPECT_NE(log.Stop().find("ConfigApp: dropped a run of 8 VIF fragments that cannot be joined"), std::string::npos);
  EXPECT_TRUE(Runtime("vif-g", VIF_IP_DISCOVEREDBINDING).empty());

  // A fragment the link cut short of the length it claims (it delivers at
  // most its buffer): only what arrived is read when the run is joined
  // (ASan, on an exact-size copy), and the run cannot be joined.
  Bytes cut = fragment("vif-c", 100, true);
  // Only the buffer shrinks; the length in the header still claims the 100 bytes that are gone.
  cut.resize(cut.size() - 100);
  ozn::testing::LogCapture cutLog;
  {
    // A heap block of exactly the received size lets ASan catch a read past the end. It is freed
    // at the end of this scope, before the closing fragment is sent, so the join has to work from
    // the app's own copy.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[cut.size()]);
    std::memcpy(exact.get(), cut.data(), cut.size());
    app_->DataplanePktHandler(exact.get(), static_cast<int>(cut.size()));
  }
  ASSERT_TRUE(peer_->Send(fragment("vif-c", 2, false)));
  ASSERT_TRUE(peer_->Send(fragment("vif-d", 1, false)));
  ASSERT_TRUE(Eventually([&] { return !Runtime("vif-d", VIF_IP_DISCOVEREDBINDING).empty(); }));
  EXPECT_NE(cutLog.Stop().find("ConfigApp: dropped a run of 2 VIF fragments that cannot be joined"), std::string::npos);
  EXPECT_TRUE(Runtime("vif-c", VIF_IP_DISCOVEREDBINDING).empty());

  // A run the session left open goes with it.
  peer_->SetAutoSession(false);
  // Taken before the status report, since the new session is recognised by its id being one
  // higher.
  const uint32_t before = ConfigApp::SessionId();
  // Leaves a run of 5 bindings open in the old session; its closing fragment is never sent there.
  ASSERT_TRUE(peer_->Send(fragment("vif-k", 5, true)));
  // The out-of-sync status makes the app open a new session. With the automatic answers off, the
  // test sends control messages 2 and 3 itself and can place a fragment between them.
  ASSERT_TRUE(peer_->Send(testing::KcpDpStatus(true)));
  ASSERT_TRUE(peer_->WaitFor([&](const KcpPeer& p) { return p.lastOpenId() == before + 1; }));
  ASSERT_TRUE(peer_->Send(testing::KcpSessionCtrl(2, before + 1)));
  ASSERT_TRUE(peer_->Send(fragment("vif-k", 3, false)));
  // State 2 lasts from control message 2 until message 3, so the fragment above arrives during the
  // new session's sync.
  ASSERT_TRUE(Eventually([&] { return app_->SessionState() == 2; }));
  ASSERT_TRUE(peer_->Send(testing::KcpSessionCtrl(3, before + 1)));
  ASSERT_TRUE(InSession());
  ASSERT_TRUE(Eventually([&] { return !Runtime("vif-k", VIF_IP_DISCOVEREDBINDING).empty(); }));
  v::VifStateMsg k;
  k.ParseFromString(Runtime("vif-k", VIF_IP_DISCOVEREDBINDING));
  // Just the 3 bindings of the new session. A total of 8 would mean that the 5 from the old
  // session had been joined in.
  EXPECT_EQ(k.discovered_binding_size(), 3);
}

TEST_F(ConfigAppTest, OutOfSyncReportsBringANewSessionAndAResend) {
  peer_->SetFullSync({testing::KcpVifUpdate(1, "vif-1", Text(2), "hs0", 1, 1, {kMac1}, 0)});
  StartApp();
  ASSERT_TRUE(InSession());
  UpdateList rows = Rows<v::TransportNodeConfigOpMsg>(v::TRANSPORT_NODE_CONFIG, Node());
  for (auto r : Rows<v::LogSwitchConfigOpMsg>(v::LOG_SWITCH_CONFIG, Switch(5001))) rows.push_back(r);
  for (auto r : Rows<v::LogSwitchPortConfigOpMsg>(v::LOG_SWITCH_PORT_CONFIG, Port(true))) rows.push_back(r);
  Push(rows, true);
  const std::string port = Text(2);
  ASSERT_TRUE(PeerPortIs(port, 1, Be32(5001)));

  // The module failed to apply the port: the next resync sends it whole.
  const size_t updates = [&] {
    auto lock = peer_->Lock();
    return peer_->Count(KCP_MSG_UPDATE);
  }();
  // The notification carries the port id as text in a fixed field of 48 bytes, padded with zeros.
  // The 36 characters of a UUID fit.
  Bytes id(48, 0);
  std::memcpy(id.data(), port.data(), port.size());
  ASSERT_TRUE(peer_->Send(testing::KcpNotification(KCP_NOTIFY_PORT_PROP_OUT_OF_SYNC, id)));
  // The notification arrives over the link, so the flag is awaited first; a resync run before it
  // is set would not treat the port as out of sync.
  ASSERT_TRUE(Eventually([&] {
    Lock lock(GetGlobalMutex());
    return app_->converter()->GetPortList()[port].outOfSync;
  }));
  {
    Lock lock(GetGlobalMutex());
    // Calls the resync directly instead of waiting for it to come round, under the global mutex
    // like the other converter calls made here.
    app_->converter()->OnResyncProperty();
  }
  ASSERT_TRUE(peer_->WaitFor([&](const KcpPeer& p) {
    for (size_t i = updates; i < p.received().size(); ++i) {
      const Bytes& m = p.received()[i];
      // The size check comes first because byte 9, the operation, is read below. The message type
      // is at byte 0 and the element type at byte 5.
      if (m.size() > 9 && KcpGet16(m.data()) == KCP_MSG_UPDATE && KcpGet16(m.data() + 5) == KCP_UPDATE_PORT_PROP &&
          m[9] == KCP_OP_FULL_SYNC) {
        return true;
      }
    }
    return false;
  }));

  // The status query says out of sync: a new session, and the resend.
  peer_->SetOutOfSync(true);
  const uint32_t session = ConfigApp::SessionId();
  // Runs the timer's callback by hand, so the test does not depend on the timer's interval.
  app_->DataplaneStateCheckTimerCB();
  // The peer must go on answering out of sync until the new session is seen. Resetting the flag
  // earlier could let the query be answered as in sync, and no new session would follow.
  ASSERT_TRUE(peer_->WaitFor([&](const KcpPeer& p) { return p.lastOpenId() == session + 1; }));
  peer_->SetOutOfSync(false);
  ASSERT_TRUE(InSession());
  EXPECT_TRUE(peer_->WaitFor([&](const KcpPeer& p) { return p.Count(KCP_MSG_QUERY) == 1; }));
}

// ---- the converter's handlers on their own -------------------------------------------------

class Capture : public IConfigApp {
 public:
  // Takes ownership of `msg` and releases it with free(), so it is copied first. The length comes
  // from bytes 2-3 of the header. Everything happens inside the call, so the converter tests can
  // check the model without polling.
  void SendToDataplane(uint8_t* msg) override {
    Bytes m(msg, msg + KcpGet16(msg + 2));
    std::free(msg);
    model.Receive(m);
    sent.push_back(m);
  }
  testing::KcpModel model;
  // Whole messages in sending order, for checks on how often something was sent; the model shows
  // only the resulting state.
  std::vector<Bytes> sent;
};

// Hands the config table's changes to the converter as the configuration
// app does.
class Router : public SCConfigTableObserver {
 public:
  explicit Router(MarrowPropConvertor* converter) : converter_(converter) {}
  // An empty value marks a row about the whole entity, and the rest are single properties. The
  // property type is therefore not passed on for rows without a value.
  void ProcessConfigDesiredStateUpdate(const UpdateList& rows, bool) override {
    for (const auto& r : rows) {
      if (r.propertyValue.empty()) {
        converter_->HandleEntityUpdate(r.objectType, r.objectId, r.operation);
      } else {
        converter_->HandlePropertyUpdate(r.objectType, r.objectId, r.operation, r.propertyType, r.propertyValue);
      }
    }
  }
  void ProcessConfigRuntimeStateUpdate(const UpdateList&, bool) override {}

 private:
  // Not owned. The fixture declares the router after the converter, so the router is destroyed
  // first.
  MarrowPropConvertor* converter_;
};

// Drives the converter with no link and no dispatcher: rows applied to the config table reach it
// through the Router, and what it sends lands in Capture's parser.
class ConverterTest : public ::testing::Test {
 protected:
  ConverterTest() : workers_(1, 2), cache_(new StateCache) {
    converter_.reset(new MarrowPropConvertor(cache_.get(), &capture_, nullptr, nullptr));
    router_ = std::make_unique<Router>(converter_.get());
    // Rows of these four types alone take the route through the table. Global configuration and
    // VUR session rows are handed to the converter directly by the tests that need them.
    for (uint32_t t : {LOG_SWITCH_CONFIG, LOG_SWITCH_PORT_CONFIG, TRANSPORT_NODE_CONFIG, BRIDGE_CLUSTER_CONFIG}) {
      cache_->GetConfigTable()->RegisterDesiredStateObserver(t, router_.get());
    }
    boost::property_tree::ptree cfg;
    // Already sends a first message, the VUR session state "down", so `capture_.sent` is not empty
    // when a test begins.
    converter_->Start(cfg);
  }
  ~ConverterTest() override {
    // The table holds a raw pointer to the router, so it is taken out before the router is
    // destroyed.
    cache_->GetConfigTable()->UnregisterDesiredStateObserver(router_.get());
    converter_->Stop();
  }
  // Applies the rows as an incremental update under the global mutex; the converter's observers
  // have run by the time the properties are checked.
  void Apply(const UpdateList& rows) {
    Lock lock(GetGlobalMutex());
    cache_->GetConfigTable()->UpdateDesiredState(rows, false);
  }
  // Reports the port as the module would. The VIF name is made from the port number and differs
  // from the "vif-1" in Port(): the configuration is matched through the port id.
  void Connect(uint64_t port) {
    Lock lock(GetGlobalMutex());
    converter_->HandlePortConnection(VifPortRecord{"vif-" + std::to_string(port), Text(port), "hs0", "", 1}, 1, true);
  }
  // The port's properties as the peer's parser holds them.
  testing::KcpModel::Properties PortProps(uint64_t port) { return capture_.model.ports[Text(port)]; }

  testing::ScopedWorkers workers_;
  boost::intrusive_ptr<StateCache> cache_;
  Capture capture_;
  boost::intrusive_ptr<MarrowPropConvertor> converter_;
  std::unique_ptr<Router> router_;
};

TEST_F(ConverterTest, SwitchAndPortPropertiesForListedPorts) {
  Apply(Rows<v::TransportNodeConfigOpMsg>(v::TRANSPORT_NODE_CONFIG, Node()));
  v::LogSwitchConfigMsg ls = Switch(5001);
  ls.set_replication_mode(v::REPLICATION_MODE_UNICAST_MTEP);
  ls.set_uplink_teaming_policy_name("failover");
  Apply(Rows<v::LogSwitchConfigOpMsg>(v::LOG_SWITCH_CONFIG, ls));
  Apply(Rows<v::LogSwitchPortConfigOpMsg>(v::LOG_SWITCH_PORT_CONFIG, Port(true)));
  // The configuration was applied first, so the properties checked below come from what the
  // converter finds for the port once it is listed.
  Connect(2);
  auto p = PortProps(2);
  EXPECT_EQ(p[1], Be32(5001));
  // Unicast MTEP replication gives 1 here, where source replication gives 2.
  EXPECT_EQ(p[2], std::string("\0\0\0\x01", 4)) << "not source replication";
  EXPECT_EQ(p[202], std::string("failover", 9));
  EXPECT_EQ(p[102], std::string(8, '\0'));

  // Trunk ranges, little-endian; a trunk delete keeps an access VLAN.
  ls.clear_vni();
  auto* range = ls.mutable_trunk_vlan()->add_vlan_range();
  range->set_start(10);
  range->set_end(20);
  Apply(Rows<v::LogSwitchConfigOpMsg>(v::LOG_SWITCH_CONFIG, ls));
  // PortProps() returns a copy, so it has to be read again after each change.
  p = PortProps(2);
  // Six 16-bit words, low byte first: 1, 0, 0, 1, 10, 20. The last two are the start and end of
  // the range.
  EXPECT_EQ(p[102], std::string("\x01\0\0\0\0\0\x01\0\x0a\0\x14\0", 12));
  EXPECT_EQ(p.count(1), 0u);
  EXPECT_EQ(p.count(101), 0u) << "the trunk keeps a segment: no block";
  ls.clear_trunk_vlan();
  ls.set_vlan(300);
  Apply(Rows<v::LogSwitchConfigOpMsg>(v::LOG_SWITCH_CONFIG, ls));
  p = PortProps(2);
  // As words this is 0, 300, 0, 0, with 300 = 0x012c stored as 2c 01. Trunk and access VLAN share
  // property 102, so a delete for the trunk sent after the new value would wipe it.
  EXPECT_EQ(p[102], std::string("\0\0\x2c\x01\0\0\0\0", 8)) << "the access VLAN wins over the trunk delete";

  // Extra configuration: known keys, the bridged VLAN (no property) and an
  // unknown key (error, skipped).
  v::LogSwitchPortConfigMsg lsp = Port(true);
  for (auto [k, val] : {std::pair{"com.talvor.port.extraConfig.global.id", "g1"},
                        std::pair{"com.talvor.ozn.gnl2.bridgedvlan", "7"},
                        std::pair{"com.talvor.port.extraConfig.vm.tagset3", "t3"}, std::pair{"no.such.key", "x"}}) {
    auto* kv = lsp.add_extra_config();
    kv->set_key(k);
    kv->set_value(val);
  }
  ozn::testing::LogCapture log;
  Apply(Rows<v::LogSwitchPortConfigOpMsg>(v::LOG_SWITCH_PORT_CONFIG, lsp));
  // The bad key is logged and skipped, and the checks below show that the other pairs still go
  // out.
  EXPECT_NE(log.Stop().find("Unsupported Extra Config Key no.such.key to update"), std::string::npos);
  p = PortProps(2);
  EXPECT_EQ(p[321], std::string("g1", 3));
  EXPECT_EQ(p[325], std::string("t3", 3));
  // The first call drops the unknown key and the second the tagset3 pair, so the global id and the
  // bridged VLAN remain.
  lsp.mutable_extra_config()->RemoveLast();
  lsp.mutable_extra_config()->RemoveLast();
  Apply(Rows<v::LogSwitchPortConfigOpMsg>(v::LOG_SWITCH_PORT_CONFIG, lsp));
  EXPECT_EQ(PortProps(2).count(325), 0u) << "a removed pair clears its key";
}

TEST_F(ConverterTest, TransportNodesBridgeNodesGlobalsAndUplinks) {
  Apply(Rows<v::TransportNodeConfigOpMsg>(v::TRANSPORT_NODE_CONFIG, Node()));
  auto& model = capture_.model;
  EXPECT_EQ(model.hxknics["vmk10"][1], Be32(7));
  // Two entries of eight bytes, low byte first: 4093, 4093, 1 and 4093, 4094, 2 (fd 0f is 0x0ffd,
  // fe 0f is 0x0ffe).
  EXPECT_EQ(model.gns["hs0"][3], std::string("\xfd\x0f\xfd\x0f\x01\0\0\0\xfd\x0f\xfe\x0f\x02\0\0\0", 16));
  EXPECT_EQ(model.gns["hs0"][5], std::string("true", 5));
  EXPECT_EQ(model.gns["hs0"][6], std::string("true", 5));

  // Becoming a bridge node takes the flow cache away; no longer being one
  // gives it back.
  v::BridgeClusterConfigMsg bc;
  *bc.mutable_id() = Id(700);
  // An entry with no fields set is enough here for this host to count as a bridge node.
  bc.add_bridge_node();
  Apply(Rows<v::BridgeClusterConfigOpMsg>(v::BRIDGE_CLUSTER_CONFIG, bc));
  // Uses count() because operator[] would create the missing key.
  EXPECT_EQ(model.gns["hs0"].count(5), 0u);
  bc.clear_bridge_node();
  Apply(Rows<v::BridgeClusterConfigOpMsg>(v::BRIDGE_CLUSTER_CONFIG, bc));
  EXPECT_EQ(model.gns["hs0"][5], std::string("true", 5));

  // Cluster addresses go to every switch.
  v::GlobalConfigMsg global;
  auto* kv = global.mutable_qev_global_opaque_config()->add_global_opaque_config();
  kv->set_key("com.talvor.ozn.extraConfig.murla.management.clusterVirtualIp");
  kv->set_value("x");
  converter_->HandleGlobalConfigRows(Rows<v::GlobalConfigOpMsg>(v::GLOBAL_CONFIG, global), false);
  // The empty switch name is the entry that stands for every switch.
  EXPECT_EQ(model.gns[""][7], std::string("x", 2));

  // The node goes: its switch's properties are reset, its label cleared.
  Apply(Rows<v::TransportNodeConfigOpMsg>(v::TRANSPORT_NODE_CONFIG, Node(), v::OpMsg::CLEAR));
  EXPECT_EQ(model.gns.count("hs0"), 0u);
  EXPECT_EQ(model.hxknics.count("vmk10"), 0u);
  EXPECT_TRUE(converter_->GetHxknicTable().empty());

  // An uplink whose fields changed while the session was down is updated,
  // not lost.
  {
    Lock lock(GetGlobalMutex());
    converter_->HandleUplinkUpdate({"up-1", "hs0", "vmnic0", "old"}, 1);
    // SyncUplinks() takes its list as the complete set: up-1 is known and gets its new fields,
    // up-2 is added. The later call without up-1 removes it.
    converter_->SyncUplinks({{"up-1", "hs1", "vmnic0", "new"}, {"up-2", "hs0", "vmnic1", "b"}});
  }
  std::list<MarrowPropConvertor::UplinkEntry> uplinks;
  converter_->GetUplinkCache(uplinks);
  EXPECT_EQ(uplinks, (std::list<MarrowPropConvertor::UplinkEntry>{{"up-1", "hs1", "vmnic0", "new"},
                                                                  {"up-2", "hs0", "vmnic1", "b"}}));
  {
    Lock lock(GetGlobalMutex());
    converter_->SyncUplinks({{"up-2", "hs0", "vmnic1", "b"}});
  }
  uplinks.clear();
  converter_->GetUplinkCache(uplinks);
  EXPECT_EQ(uplinks.size(), 1u);
}

TEST_F(ConverterTest, PortListResyncAndValtryQueue) {
  Apply(Rows<v::TransportNodeConfigOpMsg>(v::TRANSPORT_NODE_CONFIG, Node()));
  Apply(Rows<v::LogSwitchConfigOpMsg>(v::LOG_SWITCH_CONFIG, Switch(5001)));
  Apply(Rows<v::LogSwitchPortConfigOpMsg>(v::LOG_SWITCH_PORT_CONFIG, Port(true)));
  ozn::testing::LogCapture log;
  {
    // An id that does not parse as a UUID is logged and refused, so it takes no place in the port
    // list that the rest of the test counts.
    Lock lock(GetGlobalMutex());
    converter_->HandlePortConnection(VifPortRecord{"v", "not-a-port", "hs0", "", 1}, 1, true);
  }
  EXPECT_NE(log.Stop().find("Port [not-a-port] ID is not a valid logical switch port UUID"), std::string::npos);
  Connect(2);
  Connect(3);  // no configuration: never resent
  {
    Lock lock(GetGlobalMutex());
    auto ports = converter_->GetPortList();
    EXPECT_TRUE(ports[Text(2)].outOfSync) << "a new port is resent once by the next resync";
    converter_->ResyncProperties(false);
    // `ports` is a copy, so it is fetched again to see what the resync changed.
    ports = converter_->GetPortList();
    EXPECT_FALSE(ports[Text(2)].outOfSync);
    EXPECT_TRUE(ports[Text(3)].outOfSync) << "without an attachment it stays out of sync";
    // Unlike the plain resync, the full sync clears the flag of port 3 too, although the port has
    // no attachment.
    converter_->HandleDataplaneFullSync(false);
    EXPECT_FALSE(converter_->GetPortList()[Text(3)].outOfSync);

    converter_->AddPortToValtrySyncQueue(Text(2), 1);
    converter_->AddPortToValtrySyncQueue(Text(2), 2);
    converter_->AddPortToValtrySyncQueue(Text(3), 1);
    // The two requests for port 2 merge into one entry: 1 and 2 give 3.
    EXPECT_EQ(converter_->GetValtrySyncQueue().at(Text(2)), 3u);
    converter_->HandlePortContainerFullSyncRequest();
    EXPECT_EQ(converter_->GetValtrySyncQueue().size(), 1u) << "the port without an attachment waits";
  }
  EXPECT_EQ(capture_.model.portContainers.count(Text(2)), 1u) << "its container list went out";

  // The module's full sync ends without port 3: it leaves the list.
  {
    Lock lock(GetGlobalMutex());
    // The order matters: the marks are cleared, the module's reports set them again, and what is
    // still unmarked is removed. Clearing after the report would drop port 2 as well.
    converter_->ClearReportedPorts();
    converter_->HandlePortConnection(VifPortRecord{"vif-2", Text(2), "hs0", "", 1}, 1, false);
    converter_->RemoveUnreportedPorts();
    auto ports = converter_->GetPortList();
    EXPECT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports.count(Text(2)), 1u);
  }
}

TEST_F(ConverterTest, TheVurSessionStateIsSentOnChangesOnly) {
  // Picks the state messages out of all that was sent: the property number is at byte 76 and must
  // be 1, and its text starts at byte 80. The size check guarantees that byte 80 exists, and the
  // text is read up to its NUL.
  auto states = [&] {
    std::vector<std::string> out;
    for (const Bytes& m : capture_.sent) {
      if (m.size() > 80 && KcpGet16(m.data() + 5) == KCP_UPDATE_GNS_PROP && KcpGet16(m.data() + 76) == 1) {
        out.emplace_back(reinterpret_cast<const char*>(m.data() + 80));
      }
    }
    return out;
  };
  EXPECT_EQ(states(), std::vector<std::string>{"down"}) << "Start says down";
  v::VurSessionMsg session;
  *session.mutable_vur_id() = Id(50);
  session.set_master(true);
  session.set_state(v::VurSessionMsg::CONNECTED);
  converter_->SetDaemonHealthState(1, 1);
  converter_->HandleVurSessionUpdate(Rows<v::VurSessionOpMsg>(v::VUR_SESSION, session), false);
  converter_->SetDaemonHealthState(1, 2);
  converter_->SetDaemonHealthState(1, 2);
  // The repeated health report adds nothing: one "up" follows the first "down", however many calls
  // led to it.
  EXPECT_EQ(states(), (std::vector<std::string>{"down", "up"}));
  // A copy that differs only in its id, so the id alone decides that the delete below is ignored.
  v::VurSessionMsg other = session;
  *other.mutable_vur_id() = Id(51);
  converter_->HandleVurSessionUpdate(Rows<v::VurSessionOpMsg>(v::VUR_SESSION, other, v::OpMsg::CLEAR), false);
  EXPECT_EQ(states().size(), 2u) << "another session's delete changes nothing";
  converter_->HandleVurSessionUpdate(Rows<v::VurSessionOpMsg>(v::VUR_SESSION, session, v::OpMsg::CLEAR), false);
  EXPECT_EQ(states(), (std::vector<std::string>{"down", "up", "down"}));
}

}  // namespace
}  // namespace CfgAgent
