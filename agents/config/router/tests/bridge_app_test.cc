// The bridge application against a router device this process serves: the
// queued message byte for byte, and what the app's store rows make of the
// commands the device then takes, in order, through libgnrb's sender, the
// app's link and its transmit loop.
#include <cstdio>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/config/router/bridge_app.h"
#include "agents/config/router/gnrb_send.h"
#include "agents/config/router/tests/gnr_port_fixture.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "mgmt/gnrb/tests/script_device.h"
#include "talvor/ozn/velkdb/velkdb_schema_session.pb.h"

namespace CfgAgent {
namespace {

using namespace std::chrono_literals;
using ozn::testing::Eventually;
using testing::Uuid;
namespace v3 = talvor::ozn::velkdb;
using Bytes = std::vector<uint8_t>;

// The status read's command number. The baseline check repeats these reads at times of its own, so
// the expected command lists leave them out.
constexpr uint32_t kStatus = 104;
// Sent in place of a cluster id. It is not the text of a UUID, so no real cluster's flush can be
// mistaken for it.
constexpr char kDrain[] = "drain";

// Checks the 28-byte header: command in 2 bytes, total length in 2, input length in 4, input
// pointer in 8, output length in 4, output pointer in 8. The data follows, so a 616-byte request
// gives 28 + 616 = 644, which is 0x284.
TEST(GnrbQueuedMsgTest, CommandsBecomeSelfContainedMessages) {
  Bytes request(GNRHXK_REQUEST_LEN);
  for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<uint8_t>(i);
  GNRDev_IOCData record{GNRHXK_REQUEST_LEN, reinterpret_cast<uint64_t>(request.data()), 0, 0x1234};
  uint8_t* m = BuildGnrbQueuedMsg(44, record);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Bytes(m, m + 8), (Bytes{44, 0, 0x84, 0x02, 0x68, 0x02, 0, 0})) << "644 bytes, 616 in";
  EXPECT_EQ(Bytes(m + 16, m + 20), (Bytes{0, 0, 0, 0})) << "nothing out";
  // Copies the value out because the pointer at offset 20 is not aligned for a direct 64-bit read.
  auto field = [](const uint8_t* at) {
    uint64_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
  };
  EXPECT_EQ(field(m + 8), reinterpret_cast<uint64_t>(m + 28)) << "the input follows the header";
  EXPECT_EQ(field(m + 20), 0x1234u) << "a pointer of length 0 stays the caller's";
  EXPECT_EQ(Bytes(m + 28, m + 28 + GNRHXK_REQUEST_LEN), request);
  std::free(m);

  uint8_t out[4] = {9, 8, 7, 6};
  GNRDev_IOCData bare{0, 0x77, sizeof out, reinterpret_cast<uint64_t>(out)};
  // 0x10068 keeps its low 16 bits, 0x68. With no input and 4 bytes of output the length is 28 + 4
  // = 32, and the input pointer passes through unchanged.
  m = BuildGnrbQueuedMsg(0x10068, bare);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Bytes(m, m + 8), (Bytes{0x68, 0, 32, 0, 0, 0, 0, 0})) << "the command's low 16 bits";
  EXPECT_EQ(field(m + 8), 0x77u);
  EXPECT_EQ(Bytes(m + 16, m + 20), (Bytes{4, 0, 0, 0}));
  EXPECT_EQ(field(m + 20), reinterpret_cast<uint64_t>(m + 28)) << "the output copy at 28";
  EXPECT_EQ(Bytes(m + 28, m + 32), (Bytes{9, 8, 7, 6}));
  std::free(m);

  // The sum 0xfffffff0 + 0x20 would wrap to 0x10 in 32 bits and look like a small message, so the
  // builder has to refuse it rather than allocate too little.
  GNRDev_IOCData huge{0xfffffff0u, 0, 0x20, 0};
  // Cleared first so that a value left by an earlier call cannot satisfy the check below.
  errno = 0;
  EXPECT_EQ(BuildGnrbQueuedMsg(44, huge), nullptr) << "lengths past 32 bits";
  EXPECT_EQ(errno, EMSGSIZE);
}

// The request a command should carry: zero but for the fields named.
struct Image {
  Bytes bytes = Bytes(GNRHXK_REQUEST_LEN, 0);
  // Copies no terminator; the zero fill supplies it. Nothing checks the range, so the offset plus
  // the text must stay within GNRHXK_REQUEST_LEN.
  Image& Text(uint32_t at, const std::string& s) {
    std::memcpy(bytes.data() + at, s.data(), s.size());
    return *this;
  }
  // Writes in host byte order with the width of T, which is why callers spell the type out: a
  // plain int for a VLAN would overwrite the two bytes after it.
  template <typename T>
  Image& Put(uint32_t at, T v) {
    std::memcpy(bytes.data() + at, &v, sizeof v);
    return *this;
  }
};

Bytes Status(uint32_t word) {
  Bytes b(4);
  std::memcpy(b.data(), &word, 4);
  return b;
}

// The order of kPort and kPort2 matters: the resend test attaches kPort2 first and expects kPort's
// add to go out first.
const UuidMsg kSwitch = Uuid(0x51, 1), kSwitch2 = Uuid(0x51, 2), kPort = Uuid(0x61, 1), kPort2 = Uuid(0x61, 2),
              kEndpoint = Uuid(0x71, 1), kCluster = Uuid(0x81, 1), kNode = Uuid(0x91, 1), kOther = Uuid(0x91, 2);

// Runs a real app against a scripted device and a store. A test writes rows to the store, waits
// with Drained() until the link has sent what was queued, then compares the commands and their
// request bytes. App state is read through Locked().
class BridgeAppTest : public ::testing::Test {
 protected:
  BridgeAppTest() : dir_("cfgagent-bridge"), workers_(1, 3) {
    ::setenv("HXK_ROOT", dir_.path().c_str(), 1);
    // Made after HXK_ROOT is set and before the app starts, so that the app's first commands find
    // a device to take them.
    dev_ = std::make_unique<gnrbtest::ScriptDevice>("ozn_gnr");
    // Status 0 leaves the baseline open. Tests that want adds to go out at once reply 1 before
    // their first full sync.
    dev_->Reply(Status(0));
    BridgeApp::CreateInstance(store_.cache());
    app_ = BridgeApp::GetInstance();
    app_->Start();
  }
  ~BridgeAppTest() override {
    // The app stops before its last reference here is dropped and the instance destroyed. The
    // device and the store are members, so they outlive all three steps.
    app_->Stop();
    app_.reset();
    BridgeApp::DestroyInstance();
  }

  // The commands the device took, the status reads left out.
  std::vector<gnrbtest::Sent> Commands() {
    std::vector<gnrbtest::Sent> out;
    for (const gnrbtest::Sent& s : dev_->sent())
      if (s.command != kStatus && !IsDrainMark(s)) out.push_back(s);
    return out;
  }
  std::vector<uint32_t> Numbers() {
    std::vector<uint32_t> out;
    for (const gnrbtest::Sent& s : Commands()) out.push_back(s.command);
    return out;
  }
  size_t StatusReads() {
    size_t n = 0;
    for (const gnrbtest::Sent& s : dev_->sent()) n += s.command == kStatus;
    return n;
  }
  static bool IsDrainMark(const gnrbtest::Sent& s) {
    // Real clusters send 102 too, so the text decides. The command is compared first, so the input
    // of other commands is not read as a string.
    return s.command == 102 && std::strcmp(reinterpret_cast<const char*>(s.in.data()), kDrain) == 0;
  }
  // The commands once the link has sent all queued before: a mark queued
  // last has reached the device.
  std::vector<uint32_t> Drained() {
    size_t marks = 0;
    auto count = [&] {
      size_t n = 0;
      for (const gnrbtest::Sent& s : dev_->sent()) n += IsDrainMark(s);
      return n;
    };
    // Counts the marks already in the log, since earlier drains leave theirs there until the
    // device is cleared; the wait below is for one more than that.
    marks = count();
    EXPECT_EQ(GNRHXK_FlushBridgeCluster(kDrain, 1), 0);
    EXPECT_TRUE(Eventually([&] { return count() > marks; }));
    return Numbers();
  }
  void Clear() {
    // Drains first; otherwise a command still queued would reach the device after the clear and
    // show up in the next expected list.
    Drained();
    dev_->Clear();
  }
  // The store's first full synchronisation: an empty store.
  void FullSync() { store_.config().UpdateDesiredState({}, true); }

  void Switch(const UuidMsg& id, uint32_t vni, int32_t mode) {
    store_.AddSwitch(id, {.vni = vni, .replication = mode});
  }
  // Writes two rows, the port's switch before its attachment, because the app looks up the switch
  // when the attachment arrives and rejects the port if it finds none.
  void Attach(const UuidMsg& port, const UuidMsg& ls, uint32_t vlan, bool ha = false, bool guest = false) {
    v3::LogSwitchPortConfigMsg m;
    *m.mutable_log_switch_id() = ls;
    store_.Config(LOG_SWITCH_PORT_CONFIG, port, LSP_SWITCH_ID, m);
    v3::LogSwitchPortConfigMsg a;
    auto* be = a.mutable_attachment()->mutable_bridge_endpoint_attachment();
    be->set_vlan(vlan);
    be->set_ha_enable(ha);
    be->set_guest_vlan_tag(guest);
    *be->mutable_bridge_endpoint_uuid() = kEndpoint;
    *be->mutable_bridge_cluster_uuid() = kCluster;
    store_.Config(LOG_SWITCH_PORT_CONFIG, port, LSP_ATTACHMENT, a);
  }
  void Detach(const UuidMsg& port) {
    v3::LogSwitchPortConfigMsg a;
    // The delete still carries an empty bridge endpoint attachment, so the row shows which kind of
    // attachment went away.
    a.mutable_attachment()->mutable_bridge_endpoint_attachment();
    store_.config().UpdateDesiredState({VelkDBUpdateMsg(LOG_SWITCH_PORT_CONFIG, port.SerializeAsString(),
                                                        OPERATION_DELETE, LSP_ATTACHMENT, a.SerializeAsString())},
                                       false);
  }
  // Runs under the lock, as the app's threads do.
  template <typename F>
  auto Locked(F f) {
    // The result is returned by value, so it is copied while the lock is held and can be checked
    // after it is released.
    std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
    return f(*app_);
  }

  ozn::testing::TempDir dir_;
  testing::ScopedWorkers workers_;
  std::unique_ptr<gnrbtest::ScriptDevice> dev_;
  testing::GnrStore store_;
  boost::intrusive_ptr<BridgeApp> app_;
};

TEST_F(BridgeAppTest, FullSynchronisationIsBracketedOnce) {
  // Starting the app sends the two opening marks, 46 and 102, before the store has reported
  // anything.
  EXPECT_EQ(Drained(), (std::vector<uint32_t>{46, 102}));
  FullSync();
  // The second synchronisation must add nothing: the closing marks 47 and 103 belong to the first.
  FullSync();
  EXPECT_EQ(Drained(), (std::vector<uint32_t>{46, 102, 47, 103})) << "the end marks once";
  for (const gnrbtest::Sent& s : Commands()) {
    EXPECT_EQ(s.arg.dataInLen, GNRHXK_REQUEST_LEN);
    // All four marks are zero throughout, so the cluster flushes here name no cluster, unlike the
    // ones sent around a single cluster's nodes.
    EXPECT_EQ(s.in, Image().bytes) << s.command;
  }
}

// Until the module's baseline is done, adds wait for the check; while it
// is pending they go at once; when it finds the baseline, every add asked
// for goes again in port order, then every replication mode sent.
TEST_F(BridgeAppTest, EndpointsWaitForTheBaseline) {
  FullSync();
  Switch(kSwitch, 5001, v3::REPLICATION_MODE_SOURCE_NODE);
  Switch(kSwitch2, 5002, v3::REPLICATION_MODE_UNICAST_MTEP);
  Clear();
  Attach(kPort2, kSwitch, 100, true, true);
  EXPECT_EQ(Drained(), (std::vector<uint32_t>{48})) << "the add waits; the switch's mode does not";
  EXPECT_TRUE(Locked([](BridgeApp& a) { return a.checkPending(); }));
  // The first attachment left a check pending, so this add goes straight out as 44, followed by
  // its switch's mode as 48.
  Attach(kPort, kSwitch2, 200);
  EXPECT_EQ(Drained(), (std::vector<uint32_t>{48, 44, 48}));
  // Like the 1 used in other tests, 5 has its lowest bit set, and both end the baseline.
  dev_->Reply(Status(0x5));
  ASSERT_TRUE(Eventually([&] { return Locked([](BridgeApp& a) { return a.baselineDone(); }); }));
  EXPECT_FALSE(Locked([](BridgeApp& a) { return a.checkPending(); }));
  // The first three are the earlier commands; then come both adds and both modes. kPort's add is
  // thus sent twice, kPort2's for the first time.
  ASSERT_EQ(Drained(), (std::vector<uint32_t>{48, 44, 48, 44, 44, 48, 48}));
  const std::vector<gnrbtest::Sent> sent = Commands();
  const std::string portText = UuidMsgToString(kPort), port2Text = UuidMsgToString(kPort2);
  // Builds the whole add request, so a stray byte outside the named fields fails too. VNI and VLAN
  // are in host byte order; the two flags are single bytes at 594 and 595.
  auto add = [&](const std::string& port, const UuidMsg& ls, uint32_t vni, uint16_t vlan, uint8_t guest, uint8_t ha) {
    return Image().Text(128, UuidMsgToString(ls)).Text(192, port).Text(256, UuidMsgToString(kEndpoint))
        .Put<uint32_t>(352, 2).Put<uint32_t>(356, vni).Put<uint16_t>(528, vlan).Text(530, UuidMsgToString(kCluster))
        .Put<uint8_t>(594, guest).Put<uint8_t>(595, ha).bytes;
  };
  EXPECT_EQ(sent[3].in, add(portText, kSwitch2, 5002, 200, 0, 0)) << "the resend goes in port order";
  EXPECT_EQ(sent[4].in, add(port2Text, kSwitch, 5001, 100, 1, 1));
  // The replication mode goes in network byte order, unlike the VNI, and its numbers differ from
  // the store's: SOURCE_NODE, 1 in the store, is sent as 2, and UNICAST_MTEP, 2 there, as 1.
  EXPECT_EQ(sent[5].in, Image().Text(0, UuidMsgToString(kSwitch)).Put<uint32_t>(108, htonl(2)).bytes) << "1 is 2";
  EXPECT_EQ(sent[6].in, Image().Text(0, UuidMsgToString(kSwitch2)).Put<uint32_t>(108, htonl(1)).bytes) << "2 is 1";
  const size_t reads = StatusReads();
  Detach(kPort2);
  EXPECT_EQ(Drained().back(), 45u);
  // A delete names the switch and the port and leaves the rest zero.
  EXPECT_EQ(Commands().back().in, Image().Text(128, UuidMsgToString(kSwitch)).Text(192, port2Text).bytes);
  EXPECT_EQ(StatusReads(), reads) << "done is final: no more reads";
}

// The check's status read waits for nothing, but what it learns is only
// written under the lock that the dispatch holds.
TEST_F(BridgeAppTest, TheCheckTakesTheLockBeforeItsState) {
  FullSync();
  Switch(kSwitch, 5001, v3::REPLICATION_MODE_SOURCE_NODE);
  Attach(kPort, kSwitch, 100);
  ASSERT_TRUE(Locked([](BridgeApp& a) { return a.checkPending(); }));
  // From here the check's thread can still read the status but has to wait before recording the
  // result. The reply changes only after the lock is taken, so the check cannot finish early.
  std::unique_lock<std::recursive_mutex> lock(GetGlobalMutex());
  dev_->Reply(Status(1));
  // Counted after the new reply is set, so the further read awaited below is one that can see the
  // baseline done.
  const size_t reads = StatusReads();
  ASSERT_TRUE(Eventually([&] { return StatusReads() > reads; }));
  // Reads the app directly because this thread already holds the lock. It waits 300 ms for a
  // change that must not come, so a correct run takes that long here.
  EXPECT_FALSE(Eventually([&] { return app_->baselineDone() || !app_->checkPending(); }, 300ms))
      << "the check wrote its state while the lock was held elsewhere";
  lock.unlock();
  EXPECT_TRUE(Eventually([&] { return Locked([](BridgeApp& a) { return a.baselineDone(); }); }));
}

TEST_F(BridgeAppTest, OnlyChangesOfVlanOrHaSendTheEndpointAgain) {
  // With the baseline done from the start, adds go out at once and no later resend disturbs the
  // counts.
  dev_->Reply(Status(1));
  FullSync();
  Switch(kSwitch, 5001, v3::REPLICATION_MODE_INVALID);
  Clear();
  Attach(kPort, kSwitch, 100);
  Attach(kPort, kSwitch, 100);
  EXPECT_EQ(Drained(), (std::vector<uint32_t>{44, 48})) << "the same attachment twice";
  // The invalid mode is still sent, as 0, so the request holds nothing but the switch's id.
  EXPECT_EQ(Commands()[1].in, Image().Text(0, UuidMsgToString(kSwitch)).bytes) << "0 is 0";
  Attach(kPort, kSwitch, 100, false, true);
  EXPECT_EQ(Drained().size(), 2u) << "the guest tag alone";
  Attach(kPort, kSwitch, 101);
  Attach(kPort, kSwitch, 101, true);
  // The two further adds come without a 48, since the switch's mode already went out with the
  // port's first add.
  EXPECT_EQ(Drained(), (std::vector<uint32_t>{44, 48, 44, 44})) << "a new VLAN, then HA: adds, no delete";
  // A VIF attachment, on this port or another, makes nothing.
  v3::LogSwitchPortConfigMsg vif;
  // On kPort this replaces a bridge endpoint attachment, yet no delete goes out and the endpoint
  // stays recorded; the checks at the end hold the app to that.
  vif.mutable_attachment()->mutable_vif_attachment();
  store_.Config(LOG_SWITCH_PORT_CONFIG, kPort, LSP_ATTACHMENT, vif);
  store_.Config(LOG_SWITCH_PORT_CONFIG, kPort2, LSP_ATTACHMENT, vif);
  v3::LogSwitchConfigMsg gone;
  gone.set_replication_mode(v3::REPLICATION_MODE_SOURCE_NODE);
  store_.config().UpdateDesiredState({VelkDBUpdateMsg(LOG_SWITCH_CONFIG, kSwitch.SerializeAsString(),
                                                      OPERATION_DELETE, LS_REPLICATION_MODE, gone.SerializeAsString())},
                                     false);
  // Still the four commands from before: neither the VIF rows nor the deleted replication mode
  // sent anything.
  EXPECT_EQ(Drained().size(), 4u);
  EXPECT_EQ(Locked([](BridgeApp& a) { return a.endpoints().size(); }), 1u);
}

TEST_F(BridgeAppTest, TwoPortsShareTheirSwitchRecord) {
  dev_->Reply(Status(1));
  FullSync();
  Switch(kSwitch, 5001, v3::REPLICATION_MODE_SOURCE_NODE);
  Clear();
  Attach(kPort, kSwitch, 100);
  Attach(kPort2, kSwitch, 200);
  // The mode goes with the first port on the switch; the second port raises the record's count to
  // 2 and sends its add alone.
  EXPECT_EQ(Drained(), (std::vector<uint32_t>{44, 48, 44}));
  EXPECT_EQ(Locked([](BridgeApp& a) { return a.switches().at(kSwitch.SerializeAsString()).refCount; }), 2u);
  Detach(kPort);
  Detach(kPort);
  EXPECT_EQ(Drained(), (std::vector<uint32_t>{44, 48, 44, 45})) << "an unknown port's delete is ignored";
  Detach(kPort2);
  EXPECT_EQ(Drained(), (std::vector<uint32_t>{44, 48, 44, 45, 45}));
  // The switch's record goes with the last port that uses it, not with the first detach.
  EXPECT_TRUE(Locked([](BridgeApp& a) { return a.switches().empty() && a.endpoints().empty(); }));
  // The switch is bridged no more: its mode is not sent.
  store_.AddSwitch(kSwitch, {.replication = v3::REPLICATION_MODE_UNICAST_MTEP});
  EXPECT_EQ(Drained().size(), 5u);
}

TEST_F(BridgeAppTest, APortWithoutSwitchOrVniIsNotRecorded) {
  dev_->Reply(Status(1));
  // Some of the messages checked below are logged at a lower level than errors, so the capture
  // needs INFO enabled.
  ozn::testing::ScopedLevel level(cfgAgentLogLevel, LEVEL_INFO);
  ozn::testing::LogCapture log;
  FullSync();
  Clear();
  v3::LogSwitchPortConfigMsg a;
  // No switch row exists for kPort yet, so the attachment is refused. The next one has a switch,
  // but a switch without a VNI.
  a.mutable_attachment()->mutable_bridge_endpoint_attachment()->set_vlan(5);
  store_.Config(LOG_SWITCH_PORT_CONFIG, kPort, LSP_ATTACHMENT, a);
  Attach(kPort2, kSwitch2, 5);
  store_.AddSwitch(kSwitch, {.vni = 5001});
  Attach(kPort, kSwitch, 5);
  EXPECT_EQ(Drained(), (std::vector<uint32_t>{44})) << "no mode known for the switch";
  // kPort is recorded on this switch by now, so the late mode is sent as soon as the store has it.
  store_.AddSwitch(kSwitch, {.replication = v3::REPLICATION_MODE_SOURCE_NODE});
  EXPECT_EQ(Drained(), (std::vector<uint32_t>{44, 48})) << "the mode comes when the store has it";
  const std::string text = log.Stop();
  EXPECT_NE(text.find("LCP00029\"] kvm-bridge: LS not found for LSP " + UuidMsgToString(kPort)), std::string::npos)
      << text;
  EXPECT_NE(text.find("kvm-bridge: LS " + UuidMsgToString(kSwitch2) + " vni not found for LSP " +
                      UuidMsgToString(kPort2)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("kvm-bridge: LS " + UuidMsgToString(kSwitch) + " replication mode not found"), std::string::npos)
      << text;
  // The two refused attachments left nothing behind; the one record is from kPort's second
  // attachment.
  EXPECT_EQ(Locked([](BridgeApp& a) { return a.endpoints().size(); }), 1u);
}

// Leaves out the id or the MAC when given none, so that tests can build incomplete nodes.
v3::BridgeNodeMsg* Node(v3::BridgeClusterConfigMsg& m, std::optional<UuidMsg> id, std::optional<uint64_t> mac) {
  v3::BridgeNodeMsg* n = m.add_bridge_node();
  if (id) *n->mutable_transport_node_id() = *id;
  if (mac) n->mutable_ha_mac_address()->set_mac(*mac);
  return n;
}

Bytes MacBytes(uint64_t mac) {
  Bytes b(6);
  // Highest byte first: for 0x02aabbccdd01 the first shift is 40 bits and gives 02, the last is 0
  // and gives 01.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(mac >> (8 * (5 - i)));
  return b;
}

// Starts each test with the baseline done, the first full sync over and the device's log empty, so
// that the expected lists hold just what the test caused.
class BridgeClusterTest : public BridgeAppTest {
 protected:
  void SetUp() override {
    dev_->Reply(Status(1));
    FullSync();
    Clear();
  }
  void Cluster(const UuidMsg& id, const v3::BridgeClusterConfigMsg& m, uint32_t op = OPERATION_UPDATE,
               uint32_t property = BRIDGE_NODES) {
    store_.config().UpdateDesiredState(
        {VelkDBUpdateMsg(BRIDGE_CLUSTER_CONFIG, id.SerializeAsString(), op, property, m.SerializeAsString())}, false);
  }
  // This node's transport node as the management lookup would hand it on.
  void LocalNode(const v3::TransportNodeConfigMsg& node, uint32_t op, const std::string& address = "192.0.2.10") {
    // Hands the node to the app directly, skipping the management address lookup, so a test can
    // choose the address, even an invalid one.
    Locked([&](BridgeApp& a) {
      a.ProcessLocalTransportNode({kNode, node, op}, address);
      return 0;
    });
  }
  // Puts an unnamed switch before sw-a and a second named one after it, so a test shows that the
  // app passes over the first and stops at sw-a. Labels run 10, 20, 30 and so on.
  static v3::TransportNodeConfigMsg Switches(uint32_t labels) {
    v3::TransportNodeConfigMsg node;
    node.add_transport_switch();  // no name
    auto* s = node.add_transport_switch();
    s->set_transport_switch_name("sw-a");
    for (uint32_t i = 1; i <= labels; ++i) s->add_vtep_label()->set_label(i * 10);
    node.add_transport_switch()->set_transport_switch_name("sw-b");
    return node;
  }
  Bytes Plumbed(uint64_t mac) {
    // The device takes the HA MAC as text.
    Bytes m = MacBytes(mac);
    // Six pairs of digits and five colons make 17 characters, plus the terminator. The cluster
    // node command carries the same address as six raw bytes instead.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return Image().Text(64, "sw-a").Text(128, "bfdPort").Text(144, text).bytes;
  }
};

constexpr uint64_t kMacA = 0x02aabbccdd01, kMacB = 0x02aabbccdd02, kMacC = 0x02aabbccdd03;
const UuidMsg kCluster2 = Uuid(0x81, 2);

// Every cluster write sends its nodes between its own flush marks; the BFD
// port is plumbed with this node's first HA MAC once the node is in a
// cluster, and unplumbed when the last cluster goes or the node leaves.
TEST_F(BridgeClusterTest, ClustersAndTheLocalNodeDriveTheBfdPort) {
  ozn::testing::ScopedLevel level(cfgAgentLogLevel, LEVEL_INFO);
  ozn::testing::LogCapture log;
  LocalNode(Switches(20), OPERATION_UPDATE);
  ASSERT_EQ(Drained(), (std::vector<uint32_t>{99})) << "the first named switch only; no cluster yet";
  Image tn;
  // inet_addr already returns network byte order, so the address is stored as it comes.
  tn.Text(64, UuidMsgToString(kNode)).Text(128, "sw-a").Text(192, "bfdPort").Put<uint32_t>(208, inet_addr("192.0.2.10"));
  // Label i lands at 212 + 4 * i: 10 at 212 and, as the sixteenth, 160 at 272. Labels 170 to 200
  // are dropped.
  for (uint32_t i = 0; i < 16; ++i) tn.Put<uint32_t>(212 + 4 * i, (i + 1) * 10);
  EXPECT_EQ(Commands()[0].in, tn.bytes) << "sixteen of twenty labels";

  v3::BridgeClusterConfigMsg first;
  Node(first, kOther, kMacA);
  // This node has no MAC, so it is logged and skipped: two 92 commands go out for three nodes, and
  // two nodes are kept.
  Node(first, kOther, std::nullopt);
  Node(first, kNode, kMacB);
  Cluster(kCluster, first);
  const std::string c = UuidMsgToString(kCluster);
  ASSERT_EQ(Drained(), (std::vector<uint32_t>{99, 102, 92, 92, 103, 96}));
  std::vector<gnrbtest::Sent> sent = Commands();
  EXPECT_EQ(sent[1].in, Image().Text(0, c).bytes);
  const Bytes a = MacBytes(kMacA);
  EXPECT_EQ(sent[2].in, Image().Text(0, c).Text(64, UuidMsgToString(kOther)).Text(128, std::string(a.begin(), a.end())).bytes);
  EXPECT_EQ(sent[4].in, Image().Text(0, c).bytes);
  // The port takes the local node's MAC, kMacB, although another node comes first in the cluster.
  EXPECT_EQ(sent[5].in, Plumbed(kMacB));
  EXPECT_EQ(Locked([](BridgeApp& x) { return x.clusters().front().nodes.size(); }), 2u);

  v3::BridgeClusterConfigMsg second;
  Node(second, kNode, kMacC);
  Cluster(kCluster2, second);
  // Six commands so far plus 102, 92, 103 and 96 for the second cluster. Its own MAC for this node
  // is kMacC, but the port keeps that of the first cluster.
  ASSERT_EQ(Drained().size(), 10u);
  EXPECT_EQ(Commands()[9].in, Plumbed(kMacB)) << "the MAC of the first cluster that lists the node";

  Cluster(kCluster, first, OPERATION_DELETE);
  EXPECT_EQ(Drained(), (std::vector<uint32_t>{99, 102, 92, 92, 103, 96, 102, 92, 103, 96, 102, 93, 93, 103, 90}))
      << "another cluster remains: the port stays";
  Cluster(kCluster2, second, OPERATION_DELETE);
  std::vector<uint32_t> n = Drained();
  // Skips the 15 commands checked above. With no cluster left, 97 now follows the cluster's 90 and
  // unplumbs the port.
  EXPECT_EQ(std::vector<uint32_t>(n.begin() + 15, n.end()), (std::vector<uint32_t>{102, 93, 103, 90, 97}));
  EXPECT_EQ(Commands().back().in, Image().Text(64, "sw-a").bytes);

  Cluster(kCluster, first);
  // The cluster still exists, but the node leaving is enough to unplumb: 100 removes the node and
  // 97 the port.
  LocalNode(Switches(0), OPERATION_DELETE);
  n = Drained();
  EXPECT_EQ(std::vector<uint32_t>(n.begin() + 20, n.end()), (std::vector<uint32_t>{102, 92, 92, 103, 96, 100, 97}));
  EXPECT_EQ(Commands()[25].in, Image().Text(64, UuidMsgToString(kNode)).Text(128, "sw-a").Text(192, "bfdPort")
                                   .Put<uint32_t>(208, inet_addr("192.0.2.10")).bytes)
      << "a delete carries no labels";
  EXPECT_TRUE(Locked([](BridgeApp& x) { return x.transportSwitch().empty(); }));
  // 300 does not fit an address byte, so the app logs the address as invalid and sends nothing for
  // the node.
  LocalNode(Switches(0), OPERATION_UPDATE, "192.0.2.300");
  EXPECT_EQ(Drained().size(), n.size()) << "no address, no command";
  const std::string text = log.Stop();
  EXPECT_EQ(ozn::testing::CountOf(text, "LCP00920\"] kvm-bridge: Bridge cluster " + c +
                                            " missing required HA MAC address"),
            3u)
      << "each of the three writes of the cluster"
      << text;
  EXPECT_NE(text.find("kvm-bridge: Transport node " + UuidMsgToString(kNode) + " message has no transport switch name"),
            std::string::npos);
  EXPECT_NE(text.find("LCP00921\"] kvm-bridge: Invalid management IP 192.0.2.300"), std::string::npos) << text;
  EXPECT_NE(text.find("kvm-bridge: Bridge cluster still exist, do nothing"), std::string::npos);
}

// Missing hops are sent as 0, but without the enable or the interval nothing is sent. A false
// enable still counts as given, so presence decides and not the value.
TEST_F(BridgeClusterTest, HaProfilesNeedTheirEnableAndInterval) {
  struct Case {
    const char* what;
    std::optional<bool> enabled;
    std::optional<uint32_t> interval, hops;
    bool sent;
  } cases[] = {
      {"all three", true, 300, 3, true},
      {"no hops: 0", false, 1000, std::nullopt, true},
      {"no enable", std::nullopt, 300, 3, false},
      {"no interval", true, std::nullopt, 3, false},
  };
  for (const Case& k : cases) {
    dev_->Clear();
    v3::BridgeClusterConfigMsg m;
    auto* p = m.mutable_bfd_ha();
    if (k.enabled) p->set_enabled(*k.enabled);
    if (k.interval) p->set_probe_interval(*k.interval);
    if (k.hops) p->set_allowed_hops(*k.hops);
    Cluster(kCluster, m, OPERATION_UPDATE, BFD_HA);
    Cluster(kCluster, m, OPERATION_DELETE, BFD_HA);
    // The comma operator drains before the commands are read; both writes, the update and the
    // delete, have then been handled.
    std::vector<gnrbtest::Sent> sent = (Drained(), Commands());
    ASSERT_EQ(sent.size(), k.sent ? 1u : 0u) << k.what << ": a delete sends nothing";
    if (!k.sent) continue;
    EXPECT_EQ(sent[0].command, 105u);
    // The enable is one byte at 64, and the interval follows at 68, leaving three zero bytes
    // between them.
    EXPECT_EQ(sent[0].in, Image().Text(0, UuidMsgToString(kCluster)).Put<uint8_t>(64, *k.enabled)
                              .Put<uint32_t>(68, *k.interval).Put<uint32_t>(72, k.hops.value_or(0)).bytes)
        << k.what;
  }
}

// Transport-node rows wait for the management address; a failed lookup
// leaves them queued. A controller connection replays every node.
TEST_F(BridgeClusterTest, TransportNodeRowsWaitForTheManagementAddress) {
  ozn::testing::LogCapture log;
  store_.Config(TRANSPORT_NODE_CONFIG, kNode, TN_TRANSPORT_SWITCHES, Switches(1));
  // The failed lookup is awaited first, so the count below shows that the row survived the failure
  // and not merely that it has yet to be tried.
  ASSERT_TRUE(Eventually([&] { return ozn::testing::CountOf(log.Text(), "kvm-bridge: failed to get mgmt hxknic") == 1; }));
  EXPECT_EQ(Locked([](BridgeApp& a) { return a.queuedTnUpdates(); }), 1u);
  auto session = [&](v3::VurSessionMsg::SessionState state) {
    v3::VurSessionMsg m;
    m.set_state(state);
    store_.config().UpdateDesiredState(
        {VelkDBUpdateMsg(VUR_SESSION, Uuid(0xc, 1).SerializeAsString(), OPERATION_UPDATE, 1, m.SerializeAsString())},
        false);
  };
  session(v3::VurSessionMsg::DISCONNECTED);
  // A disconnect replays nothing, so the queue is unchanged.
  EXPECT_EQ(Locked([](BridgeApp& a) { return a.queuedTnUpdates(); }), 1u);
  session(v3::VurSessionMsg::CONNECTED);
  // The replay queues the node again beside its earlier row without merging the two.
  EXPECT_EQ(Locked([](BridgeApp& a) { return a.queuedTnUpdates(); }), 2u) << "the replay of the one node";
  ASSERT_TRUE(Eventually([&] { return ozn::testing::CountOf(log.Text(), "kvm-bridge: failed to get mgmt hxknic") == 2; }));
  // With no management address found, no transport node command has reached the device, not even
  // after the second try.
  EXPECT_EQ(Drained(), std::vector<uint32_t>{});
}

}  // namespace
}  // namespace CfgAgent
