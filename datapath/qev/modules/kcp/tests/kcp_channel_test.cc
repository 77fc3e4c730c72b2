// The agent's channel: the session and its full synchronisation, atomic
// updates, out of sync, and what the module makes of hostile messages.
#include "kcp_fixture.h"

namespace ozn::kcp::testing {
namespace {

using ozn::testing::Eventually;

class KcpChannelTest : public KcpTest {};

// Golden bytes of the messages both sides build (big-endian throughout).
TEST_F(KcpChannelTest, SessionControlAndQueryBytes) {
  EXPECT_EQ(Hex(SessionOpen(0x01020304, 10240)), "00 05 00 0f 00 01 00 0b 01 01 02 03 04 28 00 ");
  EXPECT_EQ(Hex(Query()), "00 04 00 08 00 01 00 04 ");
  hxk_Portset* ps = MakeSwitch();
  Track(ps);
  ASSERT_TRUE(Agent().Send(SessionOpen(0x01020304, 4096)));
  std::optional<Bytes> ack = Agent().Next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(Hex(*ack), "00 05 00 0f 00 01 00 0b 02 01 02 03 04 00 00 ");
  std::optional<Bytes> end = Agent().Next();
  ASSERT_TRUE(end);
  EXPECT_EQ(Hex(*end), "00 05 00 0f 00 01 00 0b 03 01 02 03 04 00 00 ");
  ASSERT_TRUE(Agent().Send(Query()));
  std::optional<Bytes> status = Agent().Next();
  ASSERT_TRUE(status);
  EXPECT_EQ(Hex(*status), "00 03 00 09 00 01 00 05 00 ");
}

// A session's full sync: the ack, every tracked VIF with status and MAC,
// the uplinks, the end, all with the session's id.
TEST_F(KcpChannelTest, FullSyncCarriesVifsAndUplinks) {
  hxk_Portset* ps = MakeSwitch();
  Port vm1 = AddVm(ps, 1), vm2 = AddVm(ps, 2);
  Port up = AddUplink(ps, "uplink0");
  AddVm(ps, 3, false);  // no VIF id: not a VIF
  Track(ps);
  std::vector<Decoded> sync = Agent().OpenSession(77, 4096);
  ASSERT_GE(sync.size(), 3u);
  EXPECT_EQ(sync.front().ctl, KCP_SESSION_OPEN_ACK);
  EXPECT_EQ(sync.front().sessionId, 77u);
  for (const Decoded& d : sync) EXPECT_TRUE(d.ok) << d.error;
  std::vector<VifRecord> vifs = JoinVifs(sync);
  ASSERT_EQ(vifs.size(), 2u);
  EXPECT_EQ(vifs[0].vifId, "vif-1");
  EXPECT_EQ(vifs[0].zvPortId, "zv-1");
  EXPECT_EQ(vifs[0].switchId, "gns-0");
  EXPECT_EQ(vifs[0].type, KCP_VIF_TYPE_VNIC);
  EXPECT_EQ(vifs[0].status, std::optional<uint8_t>(KCP_VIF_CONNECT));
  ASSERT_TRUE(vifs[0].macs);
  EXPECT_EQ(*vifs[0].macs, std::vector<Mac>{vm1.mac});
  EXPECT_EQ(vifs[1].vifId, "vif-2");
  int uplinks = 0;
  for (const Decoded& d : sync) {
    if (d.elemType != KCP_UPDATE_UPLINK) continue;
    ++uplinks;
    ASSERT_EQ(d.uplinks.size(), 1u);
    EXPECT_EQ(d.uplinks[0].zvPortId, "zv-uplink0");
    EXPECT_EQ(d.uplinks[0].clientName, "uplink0");
    EXPECT_EQ(d.uplinks[0].alias, "uplink0");
  }
  EXPECT_EQ(uplinks, 1);
  EXPECT_EQ(Agent().DpStatus(), 0);
  (void)vm2;
  (void)up;
}

// An announced maximum below one VIF report cannot be served: no ack, and
// the module stays out of sync until a session with a usable length.
TEST_F(KcpChannelTest, MaximumLengthBelowOneVifReportIsRefused) {
  hxk_Portset* ps = MakeSwitch();
  AddVm(ps, 1);
  Track(ps);
  ASSERT_TRUE(Agent().Send(SessionOpen(5, 225)));
  EXPECT_EQ(Agent().DpStatus(), 1);
  EXPECT_EQ(Agent().Pending(), 0u) << "nothing but the status answer";
  std::vector<Decoded> sync = Agent().OpenSession(6, 226);
  ASSERT_FALSE(sync.empty());
  EXPECT_EQ(Agent().DpStatus(), 0);
  for (const Decoded& d : sync) EXPECT_LE(d.length, 226u) << "longer than announced";
}

// Bit 7 keeps an update open: nothing of it is applied until the message
// that ends it, then all of it, in order.
TEST_F(KcpChannelTest, AtomicUpdateAppliedWholeAtItsLastMessage) {
  hxk_Portset* ps = MakeSwitch();
  Port vm = AddVm(ps, 1);
  Track(ps);
  ASSERT_FALSE(Agent().OpenSession(1).empty());
  const char* kVlan = "com.talvor.vswitch.port.vlan";
  const char* kShaper = "com.talvor.common.port.shaper.input";
  ASSERT_EQ(Apply(Update({PropElement(KCP_UPDATE_PORT_PROP, KCP_OP_UPDATE, {{vm.zv, {{102, {1, 2, 3, 4}}}}})}, true)),
            0);
  EXPECT_FALSE(PortProp(vm.id, kVlan)) << "applied before its update ended";
  ASSERT_EQ(Apply(Update({PropElement(KCP_UPDATE_PORT_PROP, KCP_OP_UPDATE, {{vm.zv, {{62, {9}}, {102, {5, 6}}}}})})), 0);
  EXPECT_EQ(PortProp(vm.id, kVlan), (std::optional<Bytes>{{5, 6}})) << "the later record applied last";
  EXPECT_EQ(PortProp(vm.id, kShaper), (std::optional<Bytes>{{9}}));
  // An update left open is dropped by the next session.
  ASSERT_EQ(Apply(Update({PropElement(KCP_UPDATE_PORT_PROP, KCP_OP_UPDATE, {{vm.zv, {{61, {7}}}}})}, true)), 0);
  ASSERT_FALSE(Agent().OpenSession(2).empty());
  ASSERT_EQ(Apply(Update({PropElement(KCP_UPDATE_PORT_PROP, KCP_OP_UPDATE, {{vm.zv, {{63, {8}}}}})})), 0);
  EXPECT_FALSE(PortProp(vm.id, "com.talvor.common.port.shaper.broadcast"));
  EXPECT_EQ(PortProp(vm.id, "com.talvor.common.port.shaper.output"), (std::optional<Bytes>{{8}}));
}

// What the module cannot keep marks it out of sync; the agent sees it in the
// status answer, and the next session clears it.
TEST_F(KcpChannelTest, RefusedUpdateSetsOutOfSyncUntilNextSession) {
  hxk_Portset* ps = MakeSwitch();
  Track(ps);
  ASSERT_FALSE(Agent().OpenSession(1).empty());
  // A switch property set with more keys than a set holds.
  std::vector<Prop> props;
  for (uint16_t k = 1; k <= 33; ++k) props.push_back({k, {1}});
  EXPECT_EQ(Apply(Update({GnsElement("gns-0", KCP_OP_UPDATE, props)})), 1);
  EXPECT_FALSE(SwitchProp(ps, "com.talvor.vswitch.pvlanMap")) << "part of a refused set was applied";
  EXPECT_EQ(Agent().DpStatus(), 1);
  ASSERT_FALSE(Agent().OpenSession(2).empty());
  EXPECT_EQ(Agent().DpStatus(), 0);
}

// Hostile messages: lengths that lie, elements past the end, records past
// their element, unknown types. Nothing is applied, nothing read beyond the
// message (the sanitizer watches), and the channel answers afterwards.
TEST_F(KcpChannelTest, HostileMessagesChangeNothing) {
  hxk_Portset* ps = MakeSwitch();
  Port vm = AddVm(ps, 1);
  Track(ps);
  ASSERT_FALSE(Agent().OpenSession(1).empty());
  Bytes good = Update({PropElement(KCP_UPDATE_PORT_PROP, KCP_OP_UPDATE, {{vm.zv, {{102, {1, 2}}}}})});
  auto withElemLen = [&](uint16_t len) {
    Bytes m = good;
    m[7] = static_cast<uint8_t>(len >> 8);
    m[8] = static_cast<uint8_t>(len);
    return m;
  };
  auto withRecordLen = [&](uint16_t len) {
    Bytes m = good;
    m[10 + 48] = static_cast<uint8_t>(len >> 8);
    m[10 + 49] = static_cast<uint8_t>(len);
    return m;
  };
  auto withEntryLen = [&](uint16_t len) {
    Bytes m = good;
    m[10 + 50 + 2] = static_cast<uint8_t>(len >> 8);
    m[10 + 50 + 3] = static_cast<uint8_t>(len);
    return m;
  };
  struct Row {
    const char* what;
    Bytes msg;
  };
  std::vector<Row> rows = {
      {"element longer than the message", withElemLen(static_cast<uint16_t>(good.size()))},
      {"element length below its head", withElemLen(3)},
      {"record longer than its element", withRecordLen(200)},
      {"record length 0", withRecordLen(0)},
      {"entry longer than its record", withEntryLen(60)},
      {"entry length below its head", withEntryLen(2)},
      {"update of 8 bytes", Message(KCP_MSG_UPDATE, {0, 0, 2, 0})},
      {"unknown message type", Message(9, {1, 2, 3})},
      {"init from the agent", Message(KCP_MSG_INIT, {0, 1, 0, 6, 0x10, 0})},
      {"session control of another sub-element", Message(KCP_MSG_SESSION_CTRL, {0, 2, 0, 11, 1, 0, 0, 0, 9, 0x10, 0})},
      {"session control cut short", Message(KCP_MSG_SESSION_CTRL, {0, 1, 0, 11, 1})},
      {"query with an element past its end", Message(KCP_MSG_QUERY, {0, 1, 0, 40})},
      {"container record cut short", Update({Element(KCP_UPDATE_CONTAINER, Bytes(151, 'c'))})},
      {"port container list without a VM port", Update({Element(KCP_UPDATE_PORT_CONTAINER_LIST, Bytes(20, 'p'))})},
      {"GNS block past its element", [] {
         Bytes e = GnsElement("gns-0", KCP_OP_UPDATE, {{3, {1}}});
         e[4 + 65] = 0xff;
         return Update({e});
       }()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_NE(Apply(r.msg), -1) << "the channel stopped answering";
  }
  EXPECT_FALSE(PortProp(vm.id, "com.talvor.vswitch.port.vlan"));
  EXPECT_FALSE(SwitchProp(ps, "com.talvor.vswitch.pvlanMap"));
  EXPECT_EQ(Apply(good), 0);
  EXPECT_EQ(PortProp(vm.id, "com.talvor.vswitch.port.vlan"), (std::optional<Bytes>{{1, 2}}));
}

// A report before the first session is refused and changes nothing; after
// the session, port events reach the agent.
TEST_F(KcpChannelTest, PortEventsReachTheAgentOnceInSession) {
  hxk_Portset* ps = MakeSwitch();
  Track(ps);
  Port early = AddVm(ps, 1);
  EXPECT_EQ(LogCount("Control plan is not ready to send VIF update"), 1u);
  std::vector<VifRecord> synced = JoinVifs(Agent().OpenSession(1));
  ASSERT_EQ(synced.size(), 1u) << "the VIF of before the session is in its full sync";
  EXPECT_EQ(synced[0].vifId, "vif-1");
  Port vm = AddVm(ps, 2);
  std::vector<Bytes> got = Agent().Until([](const Decoded& d) { return d.elemType == KCP_UPDATE_VIF; });
  ASSERT_FALSE(got.empty());
  Decoded add = Decode(got.back());
  ASSERT_TRUE(add.ok) << add.error;
  EXPECT_EQ(add.op, KCP_OP_UPDATE);
  ASSERT_EQ(add.vifs.size(), 1u);
  EXPECT_EQ(add.vifs[0].vifId, "vif-2");
  hxk::net::Switch::Get().DisconnectPort(vm.id);
  host().drainEvents();
  got = Agent().Until([](const Decoded& d) { return d.elemType == KCP_UPDATE_VIF; });
  ASSERT_FALSE(got.empty());
  Decoded del = Decode(got.back());
  ASSERT_TRUE(del.ok) << del.error;
  EXPECT_EQ(del.op, KCP_OP_DELETE);
  ASSERT_EQ(del.vifs.size(), 1u);
  EXPECT_EQ(del.vifs[0].recordLen, KCP_VIF_RECORD_LEN);
  EXPECT_EQ(del.vifs[0].vifId, "vif-2");
  (void)early;
}

// Fifteen quiet ticks take the local control plane down once: the liveness
// and sync properties of the tracked switch say so; a message brings it up.
TEST_F(KcpChannelTest, LivenessFollowsTheAgentsMessages) {
  hxk_Portset* ps = MakeSwitch();
  Track(ps);
  ASSERT_FALSE(Agent().OpenSession(1).empty());
  const char* kLive = "com.talvor.common.opaqueMarrow.status.component.lcp.liveness";
  ASSERT_TRUE(Eventually([&] { return SwitchProp(ps, kLive) == std::optional<Bytes>(Text0("up")); }));
  for (int i = 0; i < 14; ++i) host().advance(std::chrono::seconds(5));
  EXPECT_EQ(SwitchProp(ps, kLive), std::optional<Bytes>(Text0("up")));
  host().advance(std::chrono::seconds(5));
  ASSERT_TRUE(Eventually([&] { return SwitchProp(ps, kLive) == std::optional<Bytes>(Text0("down")); }));
  EXPECT_EQ(Agent().DpStatus(), 1);
  ASSERT_TRUE(Eventually([&] { return SwitchProp(ps, kLive) == std::optional<Bytes>(Text0("up")); }));
}

// Full lists of the agent's ports: every tracked vNIC the lists leave out is
// cleared and blocked, but one its switch keeps unblocked is only cleared;
// two list elements of one update are read as one list.
TEST_F(KcpChannelTest, PortListsKeepOnlyThePortsTheyName) {
  const char* kBlock = "com.talvor.common.port.block";
  const char* kShaper = "com.talvor.common.port.shaper.input";
  hxk_Portset* ps = MakeSwitch();
  std::vector<Port> vms;
  for (int n = 1; n <= 4; ++n) vms.push_back(AddVm(ps, n));
  ASSERT_EQ(hxk_GNSPortDataSet(vms[3].id, "com.talvor.port.unblocked.vlan", "true", 5, HXK_GNS_PROP_POLICY), HXK_OK);
  Track(ps);
  ASSERT_FALSE(Agent().OpenSession(1).empty());
  auto configure = [&] {
    std::vector<PortRecord> records;
    for (const Port& vm : vms) records.push_back({vm.zv, {{62, {9}}}});
    ASSERT_EQ(Apply(Update({PropElement(KCP_UPDATE_PORT_PROP, KCP_OP_UPDATE, records)})), 0);
  };
  auto kept = [&] {
    std::vector<bool> v;
    for (const Port& vm : vms) v.push_back(PortProp(vm.id, kShaper).has_value());
    return v;
  };
  auto blocked = [&] {
    std::vector<bool> v;
    for (const Port& vm : vms) v.push_back(PortProp(vm.id, kBlock) == std::optional<Bytes>(Text0("true")));
    return v;
  };
  configure();
  ASSERT_EQ(kept(), (std::vector<bool>{true, true, true, true}));

  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> lists;
    std::vector<bool> kept, blocked;
  } cases[] = {
      {"every port named", {{"zv-1", "zv-2", "zv-3", "zv-4"}}, {true, true, true, true}, {false, false, false, false}},
      {"two elements read as one", {{"zv-1"}, {"zv-3"}}, {true, false, true, false}, {false, true, false, false}},
      {"an empty list", {{}}, {false, false, false, false}, {true, true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> elements;
    for (const auto& ids : c.lists) elements.push_back(ListElement(KCP_UPDATE_PORT_LIST, KCP_ID_LEN, ids));
    ASSERT_EQ(Apply(Update(elements)), 0);
    EXPECT_EQ(kept(), c.kept);
    EXPECT_EQ(blocked(), c.blocked);
    // The next case starts from configured, unblocked ports.
    for (const Port& vm : vms) hxk_GNSPortDataClear(vm.id, kBlock);
    host().drainEvents();
    configure();
  }
}

}  // namespace
}  // namespace ozn::kcp::testing
