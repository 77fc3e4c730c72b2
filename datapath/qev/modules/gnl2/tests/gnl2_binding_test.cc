// The overlay switched on for a portset and ports bound to logical networks
// through switch properties, as the agent sees it on the channel: instance
// and VNI membership, VTEP lists it sends, the full resynchronisation of a
// new session, and teardown when the properties go.
#include <arpa/inet.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "gnl2_switch_fixture.h"
#include "hxk/gns.h"
#include "hxk/heap.h"
#include "hxk/module.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxk/port_services.h"
#include "hxk/port_services_host.h"
#include "ozn_core.h"
#include "ozn_gnl2.h"

namespace gnl2test {
namespace {

// All the heap has left, in one block (null when it would not come); tried
// again while what is in use changes between the look and the allocation.
void* TakeRestOfHeap(hxk_HeapID heap) {
  void* filler = nullptr;
  for (int i = 0; i < 10 && filler == nullptr; ++i) {
    hxk_HeapProps props{};
    if (hxk_HeapGetProperties(heap, &props) != HXK_OK) return nullptr;
    filler = hxk_HeapAllocWithRA(heap, props.max - props.used, nullptr);
  }
  return filler;
}

TEST_F(Gnl2BindingTest, PortsJoinNetworksAndTheAgentSeesMembership) {
  std::string inst = EnableOverlay();
  ASSERT_FALSE(inst.empty());
  hxk_PortID vm1 = AddVm(1), vm2 = AddVm(2), vm3 = AddVm(3);
  // The first port of VNI 5001 makes the network: one join.
  ASSERT_EQ(BindPort(vm1, 5001), HXK_OK);
  EXPECT_EQ(ToHex(agent_.NextOf(GNL2_MSG_VNI_MEMBERSHIP)), "0003000d" + inst + "0000138901");
  ASSERT_EQ(BindPort(vm2, 5001), HXK_OK);
  ASSERT_EQ(BindPort(vm3, 5002), HXK_OK);
  EXPECT_EQ(ToHex(agent_.NextOf(GNL2_MSG_VNI_MEMBERSHIP)), "0003000d" + inst + "0000138a01");
  // Binding again to the same network is no change; to another one is refused.
  EXPECT_EQ(BindPort(vm1, 5001), HXK_OK);
  EXPECT_EQ(BindPort(vm1, 5003), HXK_NOT_SUPPORTED);
  // IDs with reserved bits, or without a VNI, are refused outright.
  for (uint32_t bad : {0x80001389u, 0x01001389u, 0x40000000u}) EXPECT_EQ(BindPort(vm3, bad), HXK_BAD_PARAM) << bad;

  // A new session re-announces everything.
  OpenSession(2);
  std::vector<std::string> sync = RestOfSync();
  ASSERT_EQ(sync.size(), 3u);
  EXPECT_EQ(sync[0], "000f0009" + inst + "01");
  std::sort(sync.begin() + 1, sync.end());
  EXPECT_EQ(sync[1], "0003000d" + inst + "0000138901");
  EXPECT_EQ(sync[2], "0003000d" + inst + "0000138a01");

  // The network lives while a port is bound to it: the last one's unbinding
  // (the ID set to 0) takes it down and the agent is told.
  ASSERT_EQ(BindPort(vm1, 0), HXK_OK);
  ASSERT_EQ(BindPort(vm2, 0), HXK_OK);
  EXPECT_EQ(ToHex(agent_.NextOf(GNL2_MSG_VNI_MEMBERSHIP)), "0003000d" + inst + "0000138900");
  // The overlay cannot be switched off under a bound port...
  EXPECT_EQ(SwitchProp("com.talvor.ozn.gnl2.enabled", "false"), HXK_BUSY);
  EXPECT_EQ(LogCount("Still ports on the instance: hxknic[0] port[1]"), 1u);
  // ...and is once the port goes with its switch port.
  hxk::net::Switch::Get().DisconnectPort(vm3);
  vms_.pop_back();
  host().drainEvents();
  EXPECT_EQ(ToHex(agent_.NextOf(GNL2_MSG_VNI_MEMBERSHIP)), "0003000d" + inst + "0000138a00");
  EXPECT_EQ(SwitchProp("com.talvor.ozn.gnl2.enabled", "false"), HXK_OK);
  EXPECT_EQ(ToHex(agent_.NextOf(GNL2_MSG_INSTANCE_CHANGE)), "000f0009" + inst + "00");
  EXPECT_EQ(LogCount("VXLAN instance[vs0] destroyed"), 1u);
}

// The switch hears of every binding and unbinding of a reported network on
// the portset event {bound, port, VNI}, and traceflow's leaf hooks the port
// while it is bound: a trace packet towards it ends there instead of at the
// guest. An internal network gets neither.
TEST_F(Gnl2BindingTest, ABindingIsAnnouncedAndTraceflowHooksTheBoundPort) {
  ASSERT_FALSE(EnableOverlay().empty());
  static std::vector<std::array<uint32_t, 3>> events;
  events.clear();
  hxk_NetEventHandle sub = nullptr;
  ASSERT_EQ(hxk_NetEventPortsetEventSubscribe(
                ps_, "portset.vni.change",
                [](hxk_Portset*, void* data, void*) {
                  std::array<uint32_t, 3> e;
                  std::memcpy(e.data(), data, 12);
                  events.push_back(e);
                },
                nullptr, &sub),
            HXK_OK);
  auto* window = Export<uint64_t*>("traceflow_global_time", "oznt-traceflow.so");
  ASSERT_NE(window, nullptr);
  *window = ~uint64_t(0);
  // Trace packets given to the port's output that reached the guest.
  auto traced = [&](hxk_PortID port) {
    hxk_Pkt* p = hxk::net::PacketFromBytes(Frame(MacOf(9), 8));
    EXPECT_EQ(ozn_PktAttrSet(p, OZN_PKT_ATTR_SLOT_BASE + 7, 0), HXK_OK);
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, p);
    EXPECT_EQ(hxk_PortOutput(port, &l, 1), HXK_OK);
    return mems_[port]->Take().size();
  };
  const hxk_PortID vm1 = AddVm(1), vm2 = AddVm(2);
  mems_[vm1]->Take();
  mems_[vm2]->Take();
  const uint32_t kInternal = 0x40001389u;
  struct Step {
    const char* what;
    hxk_PortID port;
    uint32_t id;
    std::vector<std::array<uint32_t, 3>> events;
    size_t reachesGuest;
  } steps[] = {
      {"bound", vm1, 5001, {{1, vm1, 5001}}, 0},
      {"bound again", vm1, 5001, {{1, vm1, 5001}}, 0},
      {"unbound", vm1, 0, {{0, vm1, 5001}}, 1},
      {"bound to an internal network", vm2, kInternal, {}, 1},
      {"unbound from it", vm2, 0, {}, 1},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    events.clear();
    ASSERT_EQ(BindPort(st.port, st.id), HXK_OK);
    EXPECT_EQ(events, st.events);
    EXPECT_EQ(traced(st.port), st.reachesGuest);
  }
  EXPECT_EQ(LogCount("VNI 5001 is set."), 2u);
  EXPECT_EQ(LogCount("VNI 5001 NETWORK_ID5001 is cleared."), 1u);

  // Traceflow refusing the port's hook: the binding fails whole, the port
  // is blocked, the switch is told nothing; the next binding works.
  hxk::net::Switch::Get().RefuseIOChainElement("tfLeafInputChain");
  events.clear();
  EXPECT_EQ(BindPort(vm1, 5002), HXK_NO_RESOURCES);
  char line[64];
  std::snprintf(line, sizeof line, "Failed to insert traceflow IO chain for port [0x%x]", unsigned(vm1));
  EXPECT_EQ(LogCount(line), 1u);
  std::snprintf(line, sizeof line, "Block port[0x%x] on GNS[vs0]", unsigned(vm1));
  EXPECT_EQ(LogCount(line), 1u);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(traced(vm1), 1u);
  hxk::net::Switch::Get().RefuseIOChainElement("tfLeafInputChain", false);
  ASSERT_EQ(BindPort(vm1, 5002), HXK_OK);
  EXPECT_EQ(events, (std::vector<std::array<uint32_t, 3>>{{1, vm1, 5002}}));
  EXPECT_EQ(traced(vm1), 0u);
  *window = 0;
  hxk_NetEventPortsetEventUnsubscribe(sub);
}

// The module's heap holding no more: the port whose network cannot be made
// is closed and blocked (its frames dropped), the agent hears of no
// network; once memory is back the next binding, seeing the blocked key,
// joins. A port never blocked does not say it was.
TEST_F(Gnl2BindingTest, APortWhoseNetworkCannotBeMadeIsBlocked) {
  const hxk_PortID vm1 = AddVm(1), vm2 = AddVm(2), vm3 = AddVm(3);
  std::string inst = EnableOverlay();
  ASSERT_FALSE(inst.empty());
  // The group's property makes vm1's record first, so that only the
  // network is left to allocate.
  uint32_t group = htonl(0xef010101u);
  ASSERT_EQ(hxk_GNSPortDataSet(vm1, "com.talvor.net.vxlan.mcastip", &group, 4, HXK_GNS_PROP_POLICY), HXK_OK);
  host().drainEvents();
  const Bytes bcast(6, 0xff);
  mems_[vm3]->Take();
  Send(vm1, Frame(bcast, 1));
  EXPECT_TRUE(ozn::testing::Eventually([&] { return From(vm3, 1) == 1; })) << "two ports of no network meet";
  hxk_ModuleID module = 0;
  ASSERT_EQ(hxk_ModuleFindByName("ozn_gnl2", &module), HXK_OK);
  hxk_HeapID heap = hxk_ModuleGetHeapID(module);
  // vm1's switch record, which blocking writes, exists since the overlay
  // came on: nothing at all is left.
  void* filler = TakeRestOfHeap(heap);
  ASSERT_NE(filler, nullptr);
  EXPECT_EQ(BindPort(vm1, 5001), HXK_NO_RESOURCES);
  hxk_HeapFree(heap, filler);
  // The state report comes behind whatever the binding had sent.
  EXPECT_GE(agent_.AskOutOfSync(), 0);
  for (const Bytes& m : agent_.skipped()) EXPECT_NE(gnl2wire::Be16(m.data()), GNL2_MSG_VNI_MEMBERSHIP) << ToHex(m);
  char line[64];
  std::snprintf(line, sizeof line, "Block port[0x%x] on GNS[vs0]", unsigned(vm1));
  EXPECT_EQ(LogCount(line), 1u);
  EXPECT_EQ(LogCount("Failed to alloc memory for network[5001]"), 1u);
  EXPECT_EQ(LogCount("Properties[2] already set"), 1u);
  Send(vm1, Frame(bcast, 1));
  EXPECT_EQ(From(vm3, 1), 0u) << "a blocked port's frames are dropped";

  ASSERT_EQ(BindPort(vm1, 5001), HXK_OK);
  EXPECT_EQ(LogCount("Previously blocked [net key 1001389]"), 1u);
  EXPECT_EQ(ToHex(agent_.NextOf(GNL2_MSG_VNI_MEMBERSHIP)), "0003000d" + inst + "0000138901");
  ASSERT_EQ(BindPort(vm2, 5001), HXK_OK);
  EXPECT_EQ(LogCount("Previously blocked"), 1u);
  mems_[vm2]->Take();
  Send(vm1, Frame(bcast, 1));
  EXPECT_TRUE(ozn::testing::Eventually([&] { return From(vm2, 1) == 1; })) << "bound, vm1 reaches its network";
}

// Ports connected after the overlay came on have no switch record until
// they bind or are enabled; the record is what blocking writes. With the
// heap full, a binding that cannot make the record changes nothing and says
// so; one that fails later leaves the port blocked once it is enabled.
TEST_F(Gnl2BindingTest, APortWithoutItsSwitchRecordIsBlockedWithTheHeapFull) {
  ASSERT_FALSE(EnableOverlay().empty());
  hxk_ModuleID module = 0;
  ASSERT_EQ(hxk_ModuleFindByName("ozn_gnl2", &module), HXK_OK);
  const hxk_HeapID heap = hxk_ModuleGetHeapID(module);
  const hxk_PortID peer = AddVm(9);
  ASSERT_EQ(hxk_NetEventPortEventPost(peer, HXK_PORT_EVENT_ENABLE, nullptr), HXK_OK);
  host().drainEvents();
  const Bytes bcast(6, 0xff);
  struct Case {
    const char* what;
    bool portRecord;    // a group property made the overlay's port record
    bool switchRecord;  // enabled before the binding
    HXK_ReturnStatus status;
    bool blocked;
  } cases[] = {
      {"the switch record cannot be made", true, false, HXK_NO_MEMORY, false},
      {"the port record cannot be made", false, true, HXK_NO_RESOURCES, true},
  };
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const hxk_PortID vm = AddVm(n);
    if (c.switchRecord) {
      ASSERT_EQ(hxk_NetEventPortEventPost(vm, HXK_PORT_EVENT_ENABLE, nullptr), HXK_OK);
    }
    uint32_t group = htonl(0xef010101u);
    if (c.portRecord) {
      ASSERT_EQ(hxk_GNSPortDataSet(vm, "com.talvor.net.vxlan.mcastip", &group, 4, HXK_GNS_PROP_POLICY), HXK_OK);
    }
    host().drainEvents();
    void* filler = TakeRestOfHeap(heap);
    ASSERT_NE(filler, nullptr);
    EXPECT_EQ(BindPort(vm, 5001), c.status);
    hxk_HeapFree(heap, filler);
    char line[64];
    std::snprintf(line, sizeof line, "Block port[0x%x] on GNS[vs0]", unsigned(vm));
    EXPECT_EQ(LogCount(line), c.blocked ? 1u : 0u);
    // Enabled now, as the switch does: a blocked port's frames stay inside.
    ASSERT_EQ(hxk_NetEventPortEventPost(vm, HXK_PORT_EVENT_ENABLE, nullptr), HXK_OK);
    host().drainEvents();
    mems_[peer]->Take();
    Send(vm, Frame(bcast, n));
    EXPECT_EQ(From(peer, n), c.blocked ? 0u : 1u);
    const size_t before = LogCount("Previously blocked [net key 1001389]");
    ASSERT_EQ(BindPort(vm, 5001), HXK_OK);
    EXPECT_EQ(LogCount("Previously blocked [net key 1001389]") - before, c.blocked ? 1u : 0u);
    // Left bound: a network destroyed here would give memory back, after a
    // grace period, while the next case holds the heap full.
    ++n;
  }
  EXPECT_EQ(LogCount("Failed to make the switch record of port"), 1u);
}

TEST_F(Gnl2BindingTest, VtepListsFollowTheAgentsUpdates) {
  std::string inst = EnableOverlay();
  ASSERT_FALSE(inst.empty());
  hxk_PortID vm1 = AddVm(1);
  ASSERT_EQ(BindPort(vm1, 5001), HXK_OK);
  agent_.NextOf(GNL2_MSG_VNI_MEMBERSHIP);
  // Two endpoints of segment 192.0.2.0 join, then the first leaves.
  const std::string vteps = "0005 0038 0005 0034 " + inst + " 00001389 0000"
                            " c0000201 00000005 c0000200 020000000001 00"
                            " c0000202 00000006 c0000200 020000000002 00";
  ASSERT_TRUE(agent_.Send(Hex(vteps)));
  EXPECT_TRUE(WaitLog("Global VTEP 192.0.2.1 added"));
  EXPECT_TRUE(WaitLog("Global VTEP 192.0.2.2 added"));
  // The same entries again only refresh them.
  ASSERT_TRUE(agent_.Send(Hex(vteps)));
  EXPECT_EQ(agent_.AskOutOfSync(), 0);
  EXPECT_EQ(LogCount("\"]VTEP 192.0.2.1 added"), 1u);
  ASSERT_TRUE(agent_.Send(Hex("0005 0025 0005 0021 " + inst + " 00001389 0001 c0000201 00000005 c0000200 020000000001 00")));
  EXPECT_TRUE(WaitLog("Global VTEP 192.0.2.1 deleted"));
  EXPECT_EQ(LogCount("Global VTEP 192.0.2.2 deleted"), 0u);
  // Updates for every network of every instance reach this one too.
  ASSERT_TRUE(agent_.Send(Hex("0005 0025 0005 0021 ffffffff ffffffff 0000 c0000203 00000007 c0000200 020000000003 00")));
  EXPECT_TRUE(WaitLog("Global VTEP 192.0.2.3 added"));
  EXPECT_EQ(agent_.AskOutOfSync(), 0);
  // Unbinding the last port takes the network and its endpoints down.
  ASSERT_EQ(BindPort(vm1, 0), HXK_OK);
  EXPECT_TRUE(WaitLog("[network:5001 switch:vs0] Destroy GNl2 network"));
  EXPECT_EQ(SwitchProp("com.talvor.ozn.gnl2.enabled", "false"), HXK_OK);
}

TEST_F(Gnl2BindingTest, PortsetValuesRefusedOrApplied) {
  EXPECT_EQ(SwitchProp("com.talvor.ozn.gnl2.enabled", "yes"), HXK_BAD_PARAM);
  // Without the overlay a port cannot join a network; the switch is told.
  hxk_PortID vm1 = AddVm(1);
  EXPECT_EQ(BindPort(vm1, 5001), HXK_WOULD_BLOCK);
  uint32_t port = 8472;
  EXPECT_EQ(hxk_GNSHostPropSet("vs0", "com.talvor.ozn.vxlan.udpport", &port, 4), HXK_OK);
  EXPECT_EQ(hxk_VXLANConfiguredPortGetPrimary(), htons(8472));
  for (uint32_t bad : {0u, 65536u}) EXPECT_EQ(hxk_GNSHostPropSet("vs0", "com.talvor.ozn.vxlan.udpport", &bad, 4), HXK_BAD_PARAM);
  uint8_t odd[3] = {1, 2, 3};
  EXPECT_EQ(hxk_GNSHostPropSet("vs0", "com.talvor.ozn.vxlan.udpport", odd, 3), HXK_BAD_PARAM);
  EXPECT_EQ(hxk_VXLANConfiguredPortGetPrimary(), htons(8472));
  // Enabling twice keeps the one instance.
  ASSERT_FALSE(EnableOverlay().empty());
  EXPECT_EQ(SwitchProp("com.talvor.ozn.gnl2.enabled", "true"), HXK_OK);
  EXPECT_EQ(LogCount("GNL2 already enabled on ps vs0"), 1u);
  // Clearing the property switches the overlay off.
  EXPECT_EQ(hxk_GNSHostPropClear("vs0", "com.talvor.ozn.gnl2.enabled"), HXK_OK);
  host().drainEvents();
  EXPECT_EQ(LogCount("VXLAN instance[vs0] destroyed"), 1u);
}


// The switch's flood pool: one reference held on the pool configured, the
// old pool kept when a new name is unknown, all given back on clear and
// when the overlay goes.
TEST_F(Gnl2BindingTest, FloodRateLimitPoolHoldsOneReference) {
  const std::string key = "com.talvor.ozn.gnl2.floodRateLimitResPool";
  hxk::net::AddResPool("pool-a");
  hxk::net::AddResPool("pool-b");
  EXPECT_EQ(SwitchProp(key, "pool-a"), HXK_ReturnStatus(0xBAD0002)) << "no instance yet";
  EXPECT_EQ(LogCount("Failed to enable Flood Rate Limiting, gnl2Instance not found"), 1u);
  ASSERT_FALSE(EnableOverlay().empty());
  struct Step {
    const char* pool;  // null: clear the property
    HXK_ReturnStatus want;
    int refsA, refsB;
  } steps[] = {
      {"pool-a", HXK_OK, 1, 0},
      {"pool-a", HXK_OK, 1, 0},                          // same pool: nothing to do
      {"no-such-pool", HXK_ReturnStatus(0xBAD0001), 1, 0},  // the old one's tag taken again
      {"pool-b", HXK_OK, 0, 1},
      {nullptr, HXK_OK, 0, 0},
      {"pool-a", HXK_OK, 1, 0},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.pool ? st.pool : "clear");
    if (st.pool) {
      EXPECT_EQ(SwitchProp(key, st.pool), st.want);
    } else {
      EXPECT_EQ(hxk_GNSHostPropClear("vs0", key.c_str()), st.want);
      host().drainEvents();
    }
    EXPECT_EQ(hxk::net::ResPoolRefs("pool-a"), st.refsA);
    EXPECT_EQ(hxk::net::ResPoolRefs("pool-b"), st.refsB);
  }
  EXPECT_EQ(LogCount("[switch:vs0] Disabling Flood Rate Limiting"), 1u);
  // Switching the overlay off gives the pool back.
  EXPECT_EQ(hxk_GNSHostPropClear("vs0", "com.talvor.ozn.gnl2.enabled"), HXK_OK);
  host().drainEvents();
  EXPECT_EQ(hxk::net::ResPoolRefs("pool-a"), 0);
}

// Each VM's frames stay in its logical network: the switch delivers them to
// ports of the same network only, a port of no network talks to ports of no
// network, and nothing of a network leaves by the uplink unencapsulated.
TEST_F(Gnl2BindingTest, FramesStayInTheirNetwork) {
  hxk_PortID vm1 = AddVm(1), vm2 = AddVm(2), vm3 = AddVm(3), vm4 = AddVm(4), vm5 = AddVm(5);
  hxk::net::PortOptions u;
  u.name = "uplink0";
  u.uplink = true;
  auto upMem = std::make_shared<hxk::net::MemPort>();
  u.backend = upMem;
  u.gnsPortId = "zv-uplink0";
  hxk_GNSAddZVPort("gns-vs0", "zv-uplink0");
  hxk_PortID up = hxk::net::Switch::Get().ConnectPort(ps_, u);
  ASSERT_NE(up, HXK_PORT_INVALID);
  mems_[up] = upMem;
  host().drainEvents();
  // The switch's teaming sends to the uplinks it is told of.
  std::vector<uint8_t> uplinks(4 + 81, 0);
  uplinks[0] = 1;
  std::snprintf(reinterpret_cast<char*>(uplinks.data() + 4), 81, "uplink0");
  ASSERT_EQ(hxk_GNSHostPropSet("vs0", "com.talvor.common.uplinkPorts", uplinks.data(),
                               static_cast<uint32_t>(uplinks.size())),
            HXK_OK);
  host().drainEvents();
  ASSERT_FALSE(EnableOverlay().empty());
  ASSERT_EQ(BindPort(vm1, 5001), HXK_OK);
  ASSERT_EQ(BindPort(vm2, 5001), HXK_OK);
  ASSERT_EQ(BindPort(vm3, 5002), HXK_OK);
  for (hxk_PortID p : {vm1, vm2, vm3, vm4, vm5, up}) mems_[p]->Take();

  const Bytes bcast(6, 0xff);
  struct Case {
    const char* name;
    hxk_PortID from;
    int src;
    Bytes dst;
    std::vector<hxk_PortID> reach, miss;
  };
  const Case cases[] = {
      {"broadcast in 5001", vm1, 1, bcast, {vm2}, {vm3, vm4, vm5, up}},
      {"broadcast in 5002", vm3, 3, bcast, {}, {vm1, vm2, vm4, vm5, up}},
      {"broadcast of no network", vm4, 4, bcast, {vm5, up}, {vm1, vm2, vm3}},
      {"unicast across networks", vm2, 2, MacOf(3), {}, {vm1, vm3, vm4, vm5, up}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Send(c.from, Frame(c.dst, c.src));
    for (hxk_PortID p : c.reach) EXPECT_TRUE(ozn::testing::Eventually([&] { return From(p, c.src) == 1; })) << p;
    for (hxk_PortID p : c.miss) EXPECT_EQ(From(p, c.src), 0u) << p;
  }
  // Bound to no network, a port's frames are dropped: its overlay port is
  // gone, and it is not a plain port either.
  ASSERT_EQ(BindPort(vm2, 0), HXK_OK);
  Send(vm2, Frame(bcast, 2));
  Send(vm1, Frame(bcast, 1));
  for (hxk_PortID p : {vm1, vm3, vm4, vm5, up}) EXPECT_EQ(From(p, 2), 0u) << p;
  EXPECT_EQ(From(vm2, 1), 0u);
  // Its overlay ID taken away, a port leaves the overlay: it switches as a
  // plain port again, with the ports of no network.
  ASSERT_EQ(hxk_GNSPortDataClear(vm1, "com.talvor.net.vxlan.id"), HXK_OK);
  host().drainEvents();
  Send(vm1, Frame(bcast, 1));
  for (hxk_PortID p : {vm4, vm5, up}) EXPECT_TRUE(ozn::testing::Eventually([&] { return From(p, 1) == 1; })) << p;
  for (hxk_PortID p : {vm2, vm3}) EXPECT_EQ(From(p, 1), 0u) << p;
  Send(vm4, Frame(MacOf(1), 4));
  EXPECT_TRUE(ozn::testing::Eventually([&] { return From(vm1, 4) == 1; }));
  hxk::net::Switch::Get().DisconnectPort(up);
  host().drainEvents();
}


// What the router module asks of the overlay: the MACs it routes for, a
// network's multicast group, its event callback; and the packet mark the
// service path sets.
TEST_F(Gnl2BindingTest, ExportedServices) {
  auto addVMAC = Export<HXK_ReturnStatus (*)(hxk_Portset*, const uint8_t*)>("OZNL2_AddGnrVMAC");
  auto delVMAC = Export<HXK_ReturnStatus (*)(hxk_Portset*, const uint8_t*)>("OZNL2_DelGnrVMAC");
  auto setMcast = Export<HXK_ReturnStatus (*)(hxk_Portset*, uint32_t, uint32_t)>("OZNL2_SetNetworkMcastIP");
  auto setCB = Export<HXK_ReturnStatus (*)(hxk_Portset*, OZNL2_EventNotificationCB)>(
      "OZNL2_RegisterEventNotificationCallback");
  auto skipRPF = Export<HXK_ReturnStatus (*)(hxk_Pkt*)>("OZNL2_PktSkipEndpointRPF");
  ASSERT_TRUE(addVMAC && delVMAC && setMcast && setCB && skipRPF);
  const uint8_t mac1[6] = {0x02, 0, 0, 0, 0x20, 1};
  // Without the overlay on the portset every call waits for it.
  EXPECT_EQ(addVMAC(ps_, mac1), HXK_WOULD_BLOCK);
  EXPECT_EQ(setCB(ps_, nullptr), HXK_WOULD_BLOCK);
  EXPECT_EQ(delVMAC(ps_, mac1), HXK_NOT_FOUND);

  ASSERT_FALSE(EnableOverlay().empty());
  for (uint8_t i = 1; i <= 8; ++i) {
    const uint8_t m[6] = {0x02, 0, 0, 0, 0x20, i};
    EXPECT_EQ(addVMAC(ps_, m), HXK_OK) << int(i);
  }
  const uint8_t ninth[6] = {0x02, 0, 0, 0, 0x20, 9};
  EXPECT_EQ(addVMAC(ps_, ninth), HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(delVMAC(ps_, mac1), HXK_OK);
  EXPECT_EQ(addVMAC(ps_, ninth), HXK_OK);
  EXPECT_EQ(addVMAC(ps_, ninth), HXK_LIMIT_EXCEEDED);  // full again
  const uint8_t group[6] = {0x01, 0x00, 0x5e, 0, 0, 1}, zero[6] = {};
  EXPECT_EQ(addVMAC(ps_, group), HXK_BAD_PARAM);
  EXPECT_EQ(addVMAC(ps_, zero), HXK_BAD_PARAM);
  EXPECT_EQ(delVMAC(ps_, mac1), HXK_NOT_FOUND);
  for (uint8_t i = 2; i <= 9; ++i) {
    const uint8_t m[6] = {0x02, 0, 0, 0, 0x20, i};
    EXPECT_EQ(delVMAC(ps_, m), HXK_OK) << int(i);
  }
  EXPECT_EQ(delVMAC(ps_, ninth), HXK_NOT_FOUND);
  const uint8_t dup[6] = {0x02, 0, 0, 0, 0x20, 7};
  EXPECT_EQ(addVMAC(ps_, dup), HXK_OK);
  EXPECT_EQ(addVMAC(ps_, dup), HXK_EXISTS);
  EXPECT_EQ(delVMAC(ps_, dup), HXK_OK);

  hxk_PortID vm1 = AddVm(1);
  ASSERT_EQ(BindPort(vm1, 5001), HXK_OK);
  auto ip = [](const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
  };
  EXPECT_EQ(setMcast(ps_, 5001, 0), HXK_BAD_PARAM);
  EXPECT_EQ(setMcast(ps_, 5001, ip("10.0.0.1")), HXK_BAD_PARAM);
  EXPECT_EQ(setMcast(ps_, 5009, ip("239.128.1.2")), HXK_NOT_FOUND);
  EXPECT_EQ(setMcast(ps_, 5001, ip("239.128.1.2")), HXK_OK);
  EXPECT_EQ(LogCount("[network:5001 switch:vs0] Set multicast group[239.128.1.2]"), 1u);
  EXPECT_EQ(setMcast(ps_, 5001, ip("0.0.0.1")), HXK_OK);  // head-end replication marker

  static int calls = 0;
  EXPECT_EQ(setCB(ps_, [](const OZNL2_EventRecord*) { ++calls; }), HXK_OK);
  EXPECT_EQ(setCB(ps_, nullptr), HXK_OK);

  // A packet without the overlay attribute gets one holding only endpoint 127.
  hxk_Pkt* pkt = hxk::net::PacketFromBytes(Frame(MacOf(2), 1));
  ASSERT_EQ(skipRPF(pkt), HXK_OK);
  uint64_t attr = 0;
  ASSERT_EQ(ozn_PktAttrGet(pkt, OZN_PKT_ATTR_SLOT_BASE + 11, &attr), HXK_OK);
  EXPECT_EQ(attr, uint64_t(127) << 22);
  hxk_PktRelease(pkt);
  ASSERT_EQ(BindPort(vm1, 0), HXK_OK);
  EXPECT_EQ(SwitchProp("com.talvor.ozn.gnl2.enabled", "false"), HXK_OK);
}

// A router port as a trunk port of the overlay: it refers to many networks,
// each reference counted per mode, and a network lives while a VM port or a
// reference holds it.
TEST_F(Gnl2BindingTest, TrunkPortsReferenceNetworks) {
  auto enable = Export<HXK_ReturnStatus (*)(hxk_Portset*, uint32_t, int32_t)>("OZNL2_PortEnableTrunking");
  auto disable = Export<HXK_ReturnStatus (*)(hxk_Portset*, uint32_t)>("OZNL2_PortDisableTrunking");
  auto clearRefs = Export<void (*)(hxk_Portset*, uint32_t)>("OZNL2_PortClearNetworkRefs");
  using RefFn = HXK_ReturnStatus (*)(hxk_Portset*, uint32_t, uint32_t, uint32_t);
  auto ref = Export<RefFn>("OZNL2_PortRefNetwork");
  auto unref = Export<RefFn>("OZNL2_PortUnrefNetwork");
  auto bumFn = Export<HXK_ReturnStatus (*)(hxk_Portset*, uint32_t, uint32_t, hxk_Bool*)>(
      "OZNL2_PortNetworkRefIsBUMEnabled");
  ASSERT_TRUE(enable && disable && clearRefs && ref && unref && bumFn);
  hxk_PortID rtr = AddVm(9);
  EXPECT_EQ(enable(ps_, rtr, 1), HXK_WOULD_BLOCK);  // no overlay yet
  std::string inst = EnableOverlay();
  ASSERT_FALSE(inst.empty());
  auto vni = [&](const char* hex, bool join) { return "0003000d" + inst + "0000" + hex + (join ? "01" : "00"); };
  // -1: no such reference (or not a trunk port); else its receive-BUM flag.
  auto bum = [&](hxk_PortID p, uint32_t id) {
    hxk_Bool on = 2;
    HXK_ReturnStatus st = bumFn(ps_, p, id, &on);
    return st == HXK_OK ? int(on) : st == HXK_NOT_FOUND ? -1 : -2;
  };

  hxk_PortID vm1 = AddVm(1);
  ASSERT_EQ(BindPort(vm1, 5001), HXK_OK);
  EXPECT_EQ(ToHex(agent_.NextOf(GNL2_MSG_VNI_MEMBERSHIP)), vni("1389", true));
  hxk::net::PortOptions u;
  u.name = "uplink0";
  u.uplink = true;
  u.backend = std::make_shared<hxk::net::MemPort>();
  u.gnsPortId = "zv-uplink0";
  hxk_GNSAddZVPort("gns-vs0", "zv-uplink0");
  hxk_PortID up = hxk::net::Switch::Get().ConnectPort(ps_, u);
  ASSERT_NE(up, HXK_PORT_INVALID);
  vms_.push_back(up);
  host().drainEvents();
  EXPECT_EQ(enable(ps_, up, 1), HXK_INVALID_HANDLE);
  EXPECT_EQ(enable(ps_, vm1, 1), HXK_EXISTS);  // bound to a network
  EXPECT_EQ(ref(ps_, rtr, 5002, 0), HXK_NO_ACCESS);
  EXPECT_EQ(disable(ps_, rtr), HXK_BAD_PARAM);
  EXPECT_EQ(bum(vm1, 5001), -2);

  ASSERT_EQ(enable(ps_, rtr, 1), HXK_OK);
  EXPECT_EQ(enable(ps_, rtr, 1), HXK_EXISTS);  // a trunk port already
  EXPECT_EQ(BindPort(rtr, 5001), HXK_EXISTS);  // nor can it join a network itself
  char line[80];
  std::snprintf(line, sizeof line, "Port[0x%x] is configured to be a VXLAN trunk port", unsigned(rtr));
  EXPECT_EQ(LogCount(line), 1u);
  // The first reference makes the network. Modes 1 and 3 share one counter
  // of 255; mode 0 has its own; other modes change nothing.
  ASSERT_EQ(ref(ps_, rtr, 5002, 1), HXK_OK);
  EXPECT_EQ(ToHex(agent_.NextOf(GNL2_MSG_VNI_MEMBERSHIP)), vni("138a", true));
  for (int i = 1; i < 255; ++i) ASSERT_EQ(ref(ps_, rtr, 5002, i % 2 ? 3 : 1), HXK_OK) << i;
  EXPECT_EQ(ref(ps_, rtr, 5002, 1), HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(ref(ps_, rtr, 5002, 3), HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(ref(ps_, rtr, 5002, 0), HXK_OK);
  EXPECT_EQ(ref(ps_, rtr, 5002, 4), HXK_BAD_PARAM);
  EXPECT_EQ(unref(ps_, rtr, 5002, 4), HXK_BAD_PARAM);
  EXPECT_EQ(ref(ps_, rtr, 5004, 0xffffffffu), HXK_BAD_PARAM);
  EXPECT_EQ(bum(rtr, 5004), -1);  // the refused mode made no reference
  EXPECT_EQ(unref(ps_, rtr, 5002, 2), HXK_NOT_FOUND);  // nothing in mode 2
  EXPECT_EQ(unref(ps_, rtr, 5009, 1), HXK_NOT_FOUND);  // no such network
  EXPECT_EQ(unref(ps_, rtr, 5001, 1), HXK_NOT_FOUND);  // a network the trunk does not refer to
  EXPECT_EQ(LogCount("Network 5001 is not ref'ed by trunk port"), 1u);

  // A reference receives floods while its network has a VM port.
  EXPECT_EQ(bum(rtr, 5002), 0);
  hxk_PortID vm2 = AddVm(2);
  ASSERT_EQ(BindPort(vm2, 5002), HXK_OK);
  EXPECT_EQ(bum(rtr, 5002), 1);
  ASSERT_EQ(BindPort(vm2, 0), HXK_OK);
  EXPECT_EQ(bum(rtr, 5002), 0);
  ASSERT_EQ(ref(ps_, rtr, 5001, 2), HXK_OK);
  EXPECT_EQ(bum(rtr, 5001), 1);

  // Trunking stays while a network is referred to.
  EXPECT_EQ(disable(ps_, rtr), HXK_BUSY);
  // The last reference's drop takes the network without VM ports down.
  ASSERT_EQ(unref(ps_, rtr, 5002, 0), HXK_OK);
  for (int i = 0; i < 255; ++i) ASSERT_EQ(unref(ps_, rtr, 5002, i % 2 ? 3 : 1), HXK_OK) << i;
  EXPECT_EQ(ToHex(agent_.NextOf(GNL2_MSG_VNI_MEMBERSHIP)), vni("138a", false));
  EXPECT_EQ(bum(rtr, 5002), -1);
  // Clearing drops the rest; a network with a VM port stays.
  clearRefs(ps_, rtr);
  EXPECT_EQ(bum(rtr, 5001), -1);
  EXPECT_EQ(disable(ps_, rtr), HXK_OK);
  EXPECT_EQ(disable(ps_, rtr), HXK_BAD_PARAM);
  EXPECT_EQ(ref(ps_, rtr, 5001, 0), HXK_NO_ACCESS);

  // Trunk ports with references go when their switch port goes, and with
  // the overlay.
  ASSERT_EQ(enable(ps_, rtr, 0), HXK_OK);
  hxk_PortID rtr2 = AddVm(8);
  ASSERT_EQ(enable(ps_, rtr2, 1), HXK_OK);
  ASSERT_EQ(ref(ps_, rtr, 5003, 0), HXK_OK);
  EXPECT_EQ(ToHex(agent_.NextOf(GNL2_MSG_VNI_MEMBERSHIP)), vni("138b", true));
  ASSERT_EQ(ref(ps_, rtr2, 5003, 1), HXK_OK);
  ASSERT_EQ(ref(ps_, rtr2, 5001, 1), HXK_OK);
  hxk::net::Switch::Get().DisconnectPort(rtr2);
  vms_.erase(std::find(vms_.begin(), vms_.end(), rtr2));
  host().drainEvents();
  EXPECT_EQ(bum(rtr, 5003), 0);
  ASSERT_EQ(BindPort(vm1, 0), HXK_OK);
  EXPECT_EQ(ToHex(agent_.NextOf(GNL2_MSG_VNI_MEMBERSHIP)), vni("1389", false));
  EXPECT_EQ(SwitchProp("com.talvor.ozn.gnl2.enabled", "false"), HXK_OK);
  EXPECT_EQ(ToHex(agent_.NextOf(GNL2_MSG_VNI_MEMBERSHIP)), vni("138b", false));
  EXPECT_EQ(LogCount("VXLAN instance[vs0] destroyed"), 1u);
}

// The trunk and UDP-ports-hash keys of a port, and the overlay's status
// published as host properties of the switch a little after each change.
TEST_F(Gnl2BindingTest, TrunkAndHashKeysAndTheStatusPublished) {
  const std::string kStatus = "com.talvor.common.opaqueMarrow.status.component.gnl2";
  const std::string kSync = "com.talvor.common.opaqueMarrow.status.component.lcp.gnl2SyncStatus";
  const char* kTrunk = "com.talvor.net.vxlan.trunk";
  const char* kHash = "com.talvor.port.extraConfig.gnl2.udpPortsInHash";
  auto ref = Export<HXK_ReturnStatus (*)(hxk_Portset*, uint32_t, uint32_t, uint32_t)>("OZNL2_PortRefNetwork");
  ASSERT_TRUE(ref);
  auto set = [&](hxk_PortID p, const char* key) {
    HXK_ReturnStatus st = hxk_GNSPortDataSet(p, key, "1", 1, HXK_GNS_PROP_POLICY);
    host().drainEvents();
    return st;
  };
  auto clear = [&](hxk_PortID p, const char* key) {
    HXK_ReturnStatus st = hxk_GNSPortDataClear(p, key);
    host().drainEvents();
    return st;
  };
  hxk_PortID rtr = AddVm(9), vm1 = AddVm(1);
  EXPECT_EQ(set(rtr, kTrunk), HXK_WOULD_BLOCK);  // no overlay yet
  EXPECT_EQ(set(vm1, kHash), HXK_WOULD_BLOCK);

  std::string inst = EnableOverlay();
  ASSERT_FALSE(inst.empty());
  EXPECT_EQ(HostProp("vs0", kStatus), "");  // published after a short delay
  host().advance(std::chrono::milliseconds(200));
  EXPECT_EQ(HostProp("vs0", kStatus), "down");  // no tunnel endpoint
  EXPECT_EQ(HostProp("vs0", kSync), "up");

  ASSERT_EQ(set(rtr, kTrunk), HXK_OK);
  ASSERT_EQ(ref(ps_, rtr, 5002, 0), HXK_OK);
  EXPECT_EQ(ToHex(agent_.NextOf(GNL2_MSG_VNI_MEMBERSHIP)), "0003000d" + inst + "0000138a01");
  // Clearing the key drops the references, then the trunking.
  ASSERT_EQ(clear(rtr, kTrunk), HXK_OK);
  EXPECT_EQ(ToHex(agent_.NextOf(GNL2_MSG_VNI_MEMBERSHIP)), "0003000d" + inst + "0000138a00");
  EXPECT_EQ(ref(ps_, rtr, 5002, 0), HXK_NO_ACCESS);

  // The hash key holds a port record of its own until it is cleared.
  ASSERT_EQ(set(vm1, kHash), HXK_OK);
  ASSERT_EQ(set(vm1, kHash), HXK_OK);
  EXPECT_EQ(SwitchProp("com.talvor.ozn.gnl2.enabled", "false"), HXK_BUSY);
  ASSERT_EQ(clear(vm1, kHash), HXK_OK);
  EXPECT_EQ(LogCount("GNL2_Port not created"), 0u);
  EXPECT_EQ(SwitchProp("com.talvor.ozn.gnl2.enabled", "false"), HXK_OK);
  EXPECT_EQ(LogCount("VXLAN instance[vs0] destroyed"), 1u);
}

}  // namespace
}  // namespace gnl2test
