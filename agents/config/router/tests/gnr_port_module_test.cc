// Router ports against the router module in a running hxkhost: the host's
// distributed switch is this node's host switch, the module's connection
// to it is plumbed through libgnrb, and each store fixture's LIF record
// goes over the module's channel; what the module then holds is read back
// through libgnrb. Last, a router and its port written to the store reach
// the module through the app's own handlers, with the prefix lists the
// port uses, and a waiting port once its host switch appears; and so do
// the router's routes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/config/router/gnr_instance.h"
#include "agents/config/router/gnr_port.h"
#include "agents/config/router/l3_app.h"
#include "agents/config/router/tests/gnr_port_fixture.h"
#include "agents/config/runtime/dataplane_hxklink.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/tests/gnl2_peer.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/wait.h"
#include "gnrbmgmt/gnrhxk.h"
#include "platform/hxktest/admin_client.h"
#include "platform/hxktest/host_program.h"

namespace CfgAgent {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using ozn::testing::Eventually;

// The same text is used in three places that must agree: the host configuration's gnsId, the plumb
// and unplumb calls, and the host switch that the tests write to their stores.
constexpr char kHostSwitch[] = "60 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8";
constexpr char kRouterPortId[] = "rtr-1";
// The router of the first test, and the one Port() fills in; the tests that go through the store
// put their own router id over it. kZone is the transport zone that ties a test's switches to
// kHostSwitch.
const UuidMsg kRouter = Uuid(0xaa, 7), kZone = Uuid(0x77, 7);
constexpr uint32_t kGnrId = 4000;

// One host process serves the whole suite while each test builds its own store and app, so what a
// test leaves in the module is there for the next one. A test must therefore take its ports and
// its router out again; two of the tests use the same router id and the same kernel id 4300.
class GnrPortModuleTest : public ::testing::Test {
 protected:
  // The order matters: the host must be ready before its root is known, HXK_ROOT is set ahead of
  // the first library call, and the zvPort is freed before the plumb call has the module open its
  // own port there.
  static void SetUpTestSuite() {
    host_ = new hxk::test::HostProgram(HXKHOST_PATH,
                                       std::string("pcpus: 2\nmodulePath: [" HXK_MODULE_DIR "]\n"
                                                   "netstacks: [vxlan]\n"
                                                   "portsets:\n"
                                                   "  - name: dvs1\n"
                                                   "    gnsId: '") +
                                           kHostSwitch + "'\n" +
                                           "    ports: [{name: rtrport, zvPort: " + kRouterPortId + "}]\n"
                                           "modules: [oznt-core, oznt-traceflow, oznt-fc, oznt-bfd, ozn-vswitch, "
                                           "oznt-swsec, ozn_gnl2, ozn_gnrb]\n",
                                       "gnr-port");
    ASSERT_TRUE(host_->ready()) << host_->err();
    setenv("HXK_ROOT", host_->root().c_str(), 1);
    // The host port only made the switch know the router's zvPort; the
    // module opens its own port there.
    hxk::test::AdminClient admin(host_->root() + "/host.sock");
    ASSERT_TRUE(admin.connected());
    // The admin reply is text, and its first two characters tell success; a refused disconnect
    // would leave the host port attached to the zvPort the module needs.
    ASSERT_EQ(admin.Ask("vnic disconnect rtrport").substr(0, 2), "ok");
    ASSERT_EQ(GNRHXK_PlumbGnrConnection(kHostSwitch, kRouterPortId, 0, "", "", ""), 0) << errno << host_->err();
  }
  static void TearDownTestSuite() {
    // Undoes the plumbing while the host still runs, as the call needs a live module to answer;
    // then the host is stopped, and deleted last because stopError() is read from it.
    EXPECT_EQ(GNRHXK_UnPlumbGnrConnection(kHostSwitch), 0) << errno;
    EXPECT_TRUE(host_->Stop()) << host_->stopError();
    delete host_;
  }
  // Owned by the suite from set-up to tear-down. The tests use it for err(), the host's output,
  // which they add to their failure messages.
  static inline hxk::test::HostProgram* host_ = nullptr;
};

// Gives a copy, so that the library's record can be released before the caller looks at it. A
// failed call becomes nullopt, which lets a test poll for a LIF that has not arrived yet.
std::optional<GnrhxkLif> HeldLif(const std::string& router, const std::string& lif) {
  GnrhxkLif* record = nullptr;
  if (GNRHXK_GetLif(router.c_str(), lif.c_str(), &record) != 0) return std::nullopt;
  GnrhxkLif copy = *record;
  GNRHXK_ReleaseLif(record);
  return copy;
}

// The module's record keeps the DI or multicast address where the
// library's names say segmentId, and the LIF id after the type.
uint32_t LifId(const GnrhxkLif& l) { return l.attr150; }

// Returns -1 when the call fails, which keeps a failure apart from an empty list: waiting for 0
// also waits until the module answers for this router.
int LifCount(const std::string& router) {
  GnrhxkList* list = nullptr;
  if (GNRHXK_GetLifs(router.c_str(), &list) != 0) return -1;
  const int n = static_cast<int>(list->count);
  GNRHXK_ReleaseLifs(list);
  return n;
}

// Asks for the instance just to learn whether the module knows the router; the record is released
// at once, since a polling test calls this many times.
bool HasInstance(const std::string& router) {
  GnrhxkInstance* instance = nullptr;
  if (GNRHXK_GetInstance(router.c_str(), &instance) != 0) return false;
  GNRHXK_ReleaseInstance(instance);
  return true;
}

v3::LogRouterPortConfigMsg Port(uint64_t n, uint32_t address, uint32_t prefixLength) {
  v3::LogRouterPortConfigMsg p;
  *p.mutable_id() = Uuid(0x10, n);
  *p.mutable_log_router_id() = kRouter;
  p.mutable_mac()->set_mac(0x020000000000ull + n);
  p.mutable_attachment()->set_link_type(v3::DOWNLINK);
  p.mutable_attachment()->set_mtu(1500);
  if (prefixLength != 0) {
    auto* s = p.add_subnet();
    s->add_ipv4(address);
    s->set_prefix_length(prefixLength);
  }
  return p;
}

// Calls the router and port classes directly instead of waiting for store notifications, so each
// port's record can be counted in its batch before it goes out, and then compared with what the
// module reports.
TEST_F(GnrPortModuleTest, EachFixtureIsTheLifTheModuleHolds) {
  ScopedWorkers workers(2, 6);
  GnrStore store;
  store.Router(kRouter, kGnrId);
  store.HostSwitch(kHostSwitch, kZone);
  boost::intrusive_ptr<VelkdbClient> client(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr));
  boost::intrusive_ptr<L3App> app = StartL3App(store.cache(), client.get());
  ASSERT_TRUE(LinkUp(*app));
  RecordingHost host(store.l3(), app.get());
  GnrInstances instances("l3", store.l3(), host);
  std::set<std::string> pending;
  GnrPorts ports("l3", store.l3(), store.config(), pending, host);
  v3::LogRouterConfigMsg router;
  *router.mutable_id() = kRouter;
  router.set_gnr_id(kGnrId);
  // The flag tells an add from a delete, as in the call at the test's end. The router goes first
  // because LIFs are held under it, and the wait below makes sure the module answers for it before
  // a port is sent.
  instances.UpdateLogicalRouters({router}, true);
  const std::string routerText = UuidMsgToString(kRouter);
  ASSERT_TRUE(Eventually([&] { return LifCount(routerText) == 0; }, 30s)) << host_->err();

  // A row has the port, the switch it is linked to and the check made on the module's copy. The
  // zone is not in the rows; the loop fills it in.
  struct Case {
    const char* what;
    v3::LogRouterPortConfigMsg port;
    GnrStore::Switch segment;
    std::function<void(const GnrhxkLif&)> check;
  } cases[] = {
      {"VLAN downlink", Port(1, 0xc0a80101, 24), {.vlan = 100},
       [](const GnrhxkLif& l) {
         // The unary plus hands EXPECT_EQ, which takes its arguments by reference, a copy of the
         // value instead of the record's field itself.
         EXPECT_EQ(+l.type, 1u);
         EXPECT_EQ(LifId(l), 100u);
         EXPECT_EQ(+l.segmentId, 0u);
         // Port() took the address in host order, while the module holds it in network order,
         // which is what inet_addr gives. The prefix length on the next line is a plain number.
         EXPECT_EQ(+l.ip, inet_addr("192.168.1.1"));
         EXPECT_EQ(+l.prefixLen, 24u);
       }},
      {"overlay, unicast MTEP", Port(2, 0x0a010001, 16),
       {.vni = 5001, .binding = v3::TRANSPORT_BINDING_GENEVE, .replication = v3::REPLICATION_MODE_UNICAST_MTEP},
       [](const GnrhxkLif& l) {
         EXPECT_EQ(+l.type, 2u);
         EXPECT_EQ(LifId(l), 5001u);
         // The replication code stays in network order, unlike the LIF id above, which reads as
         // plain 5001. On a little-endian machine htonl(1) is 0x01000000.
         EXPECT_EQ(+l.segmentId, htonl(1)) << "the replication code, as it came";
         EXPECT_EQ(+l.ip, inet_addr("10.1.0.1"));
         EXPECT_EQ(+l.prefixLen, 16u);
       }},
      {"two DHCP relay servers", Port(3, 0x0a020001, 24), {.vlan = 200},
       [](const GnrhxkLif& l) {
         EXPECT_EQ(LifId(l), 200u);
         ASSERT_EQ(+l.numRelayServers, 2u);
         uint32_t first;
         // The address field is a run of bytes, so the first four are copied out; they are in
         // network order and compare directly with inet_addr. 0x0a090901, added below the table,
         // is 10.9.9.1.
         std::memcpy(&first, l.relay[0].addr, 4);
         EXPECT_EQ(first, inet_addr("10.9.9.1"));
       }},
      {"no address", Port(4, 0, 0), {.vlan = 300},
       [](const GnrhxkLif& l) {
         EXPECT_EQ(+l.ip, 0u);
         EXPECT_EQ(LifId(l), 300u);
       }},
  };
  // Port() has no relay argument, so the servers are added by index: the relay row must stay third
  // in the table.
  cases[2].port.add_dhcp_relay()->set_ipv4(0x0a090901);
  cases[2].port.add_dhcp_relay()->set_ipv4(0x0a090902);
  for (size_t i = 0; i < std::size(cases); ++i) {
    Case& c = cases[i];
    // Counting from 10 + i gives each row a switch and a switch port of its own, so a later row
    // does not change the segment of a LIF already sent.
    const UuidMsg ls = Uuid(0x55, 10 + i), lsp = Uuid(0x66, 10 + i);
    // This is the zone the store's host switch carries. With a zone that no host switch has, the
    // port would be kept waiting and give no record.
    c.segment.zone = kZone;
    store.AddSwitch(ls, c.segment);
    // The link must be in the store before the update, because the port finds its switch, and with
    // it the VLAN or VNI, through the switch port.
    store.LinkPort(lsp, ls, c.port.id());
    RecordBatch batch;
    // This call puts the record into the batch; FinishRecords then passes the batch on towards the
    // module, and the answer comes later, hence the wait.
    ports.UpdateRouterPort(c.port, true, batch);
    ASSERT_EQ(batch.records.size(), 1u) << c.what;
    app->FinishRecords(batch);
    const std::string lif = UuidMsgToString(c.port.id());
    ASSERT_TRUE(Eventually([&] { return HeldLif(routerText, lif).has_value(); }, 30s)) << c.what << host_->err();
    const GnrhxkLif held = *HeldLif(routerText, lif);
    c.check(held);
    // The MAC is read as six raw bytes starting at macHigh, because it runs on past that field
    // into what follows it.
    const auto* mac = reinterpret_cast<const uint8_t*>(&held) + offsetof(GnrhxkLif, macHigh);
    // The last byte is written as one digit after a 0, so this holds for up to nine rows, and row
    // i must have been built with Port(i + 1, ...). The second row gives 02 00 00 00 00 02.
    EXPECT_EQ(Bytes(mac, mac + 6), Hex("02 00 00 00 00 0" + std::to_string(i + 1))) << c.what;
  }
  // The rows' LIFs stay in the module side by side until here, so the count also shows that no row
  // replaced another's LIF.
  EXPECT_EQ(LifCount(routerText), static_cast<int>(std::size(cases)));
  RecordBatch batch;
  // The deletes share one batch. The router is taken out after the module reports no LIFs, the
  // reverse of the order in which they were added.
  for (const Case& c : cases) ports.UpdateRouterPort(c.port, false, batch);
  app->FinishRecords(batch);
  EXPECT_TRUE(Eventually([&] { return LifCount(routerText) == 0; }, 30s)) << host_->err();
  instances.UpdateLogicalRouters({router}, false);
  app->Stop();
}

// Through the store: the router's first notification synchronises the
// module, its port comes as a change; deleting the port and then the router
// leaves the module without either.
TEST_F(GnrPortModuleTest, TheStoresRouterAndPortReachTheModuleThroughTheApp) {
  ScopedWorkers workers(2, 6);
  GnrStore store;
  const UuidMsg router = Uuid(0xab, 8), ls = Uuid(0x55, 30), lsp = Uuid(0x66, 30);
  constexpr uint32_t gnrId = 4100;
  // The host switch, the switch and the link are written before the port itself, so that the port
  // can be sent as soon as it arrives and does not have to wait.
  store.HostSwitch(kHostSwitch, kZone);
  store.AddSwitch(ls, {.vlan = 400, .zone = kZone});
  v3::LogRouterPortConfigMsg port = Port(30, 0xc0a80501, 24);
  *port.mutable_log_router_id() = router;
  port.set_admin_state_up(true);
  store.LinkPort(lsp, ls, port.id());
  boost::intrusive_ptr<VelkdbClient> client(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr));
  boost::intrusive_ptr<L3App> app = StartL3App(store.cache(), client.get());
  ASSERT_TRUE(LinkUp(*app));
  // A delete row names the object by type and key; it gives no single property and has an empty
  // value, so the whole object goes.
  auto erase = [&](uint32_t type, const UuidMsg& id) {
    store.l3().UpdateDesiredState(
        {VelkDBUpdateMsg(type, id.SerializeAsString(), OPERATION_DELETE, INVALID_PROPERTY, "")}, false);
  };
  const std::string routerText = UuidMsgToString(router), lif = UuidMsgToString(port.id());

  store.Router(router, gnrId);
  // The port is written after this wait, when the router's own synchronisation is done; written
  // earlier it could go out as part of that instead of as a change.
  ASSERT_TRUE(Eventually([&] { return HasInstance(routerText); }, 30s)) << host_->err();
  EXPECT_TRUE(app->KernelSynced());
  EXPECT_EQ(LifCount(routerText), 0);
  store.L3(LOG_ROUTER_PORT_CONFIG, port.id(), port);
  ASSERT_TRUE(Eventually([&] { return HeldLif(routerText, lif).has_value(); }, 30s)) << host_->err();
  const GnrhxkLif held = *HeldLif(routerText, lif);
  // The VLAN comes from the switch and not from the port, so 400 here shows that the app followed
  // the link from port to switch.
  EXPECT_EQ(LifId(held), 400u);
  EXPECT_EQ(+held.ip, inet_addr("192.168.5.1"));
  EXPECT_EQ(LifCount(routerText), 1);

  // The port goes first and its removal is awaited, so the two deletes are seen apart: no LIF is
  // left while the router is still held, and then the router goes too.
  erase(LOG_ROUTER_PORT_CONFIG, port.id());
  EXPECT_TRUE(Eventually([&] { return LifCount(routerText) == 0; }, 30s)) << host_->err();
  erase(LOG_ROUTER_CONFIG, router);
  EXPECT_TRUE(Eventually([&] { return !HasInstance(routerText); }, 30s)) << host_->err();
  app->Stop();
}

// Leaves the module without the router, as the suite's end needs.
void RemovePortAndRouter(GnrStore& store, const UuidMsg& port, const UuidMsg& router) {
  for (auto [type, id] : {std::pair{LOG_ROUTER_PORT_CONFIG, port}, std::pair{LOG_ROUTER_CONFIG, router}})
    store.l3().UpdateDesiredState(
        {VelkDBUpdateMsg(type, id.SerializeAsString(), OPERATION_DELETE, INVALID_PROPERTY, "")}, false);
  EXPECT_TRUE(Eventually([&] { return !HasInstance(UuidMsgToString(router)); }, 30s));
}

// A prefix list written to the store goes to the module when the first
// router port naming it comes, before the port's LIF, which then holds the
// list's policy table by its index.
TEST_F(GnrPortModuleTest, APrefixListReachesTheModuleBeforeThePortThatUsesIt) {
  ScopedWorkers workers(2, 6);
  GnrStore store;
  const UuidMsg router = Uuid(0xab, 9), ls = Uuid(0x55, 40), lsp = Uuid(0x66, 40), listId = Uuid(0xcc, 40);
  // The index is the number under which the module files the list's policy table; the checks below
  // look the table up by it, while the table's name is the list's id as text.
  constexpr uint32_t gnrId = 4200, index = 4242;
  store.HostSwitch(kHostSwitch, kZone);
  store.AddSwitch(ls, {.vlan = 410, .zone = kZone});
  boost::intrusive_ptr<VelkdbClient> client(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr));
  boost::intrusive_ptr<L3App> app = StartL3App(store.cache(), client.get());
  ASSERT_TRUE(LinkUp(*app));
  const std::string routerText = UuidMsgToString(router);
  store.Router(router, gnrId);
  ASSERT_TRUE(Eventually([&] { return HasInstance(routerText); }, 30s)) << host_->err();

  v3::PrefixListMsg list;
  *list.mutable_id() = listId;
  list.set_index(index);
  for (uint32_t net : {0x0a000000u, 0xc0a80000u}) {
    auto* p = list.add_prefix();
    p->set_action(v3::PrefixMsg::PERMIT);
    p->mutable_network()->set_ipv4(net);
    p->mutable_network()->set_prefix_length(16);
  }
  store.L3(PREFIX_LIST, listId, list);
  uint32_t count = 0;
  EXPECT_NE(GNRHXK_GetPolicyCount(index, &count), 0) << "no port uses it yet";

  v3::LogRouterPortConfigMsg port = Port(40, 0xc0a80601, 24);
  *port.mutable_log_router_id() = router;
  port.set_admin_state_up(true);
  auto* policy = port.add_routing_policy();
  policy->set_policy_type(v3::RoutingPolicyMsg::PROXIMITY_ROUTING);
  // The policy route pairs the list's id with a next hop, here a MAC address. The port holds just
  // the id, so the list's index has to be found through the store.
  auto* pair = policy->add_prefixlist_policy_route();
  *pair->mutable_prefix_list_id() = listId;
  pair->mutable_next_hop()->set_next_hop_type(v3::NextHopMsg::MAC_ADDRESS);
  pair->mutable_next_hop()->mutable_mac_address()->set_mac(0x020000000a0bull);
  store.LinkPort(lsp, ls, port.id());
  store.L3(LOG_ROUTER_PORT_CONFIG, port.id(), port);
  const std::string lif = UuidMsgToString(port.id());
  // Waiting for the LIF is enough for the list as well, since the list goes out ahead of it; the
  // policy count after this is therefore read once, without polling.
  ASSERT_TRUE(Eventually([&] { return HeldLif(routerText, lif).has_value(); }, 30s)) << host_->err();
  ASSERT_EQ(GNRHXK_GetPolicyCount(index, &count), 0) << errno;
  EXPECT_EQ(count, 2u);
  GnrhxkList* tables = nullptr;
  ASSERT_EQ(GNRHXK_GetPolicyTable(&tables), 0) << errno;
  const auto* t = static_cast<const GnrhxkPolicyTable*>(tables->entries);
  // Stays empty if no table has the index, and the comparison below then fails. The name is copied
  // because the tables are released before it is compared.
  std::string name;
  for (int32_t i = 0; i < tables->count; ++i)
    if (t[i].id == index) name = t[i].name;
  GNRHXK_ReleaseAllPolicyTable(tables);
  EXPECT_EQ(name, UuidMsgToString(listId));
  GnrhxkLifPtRef* refs = nullptr;
  ASSERT_EQ(GNRHXK_GetLifPtRef(routerText.c_str(), lif.c_str(), &refs), 0) << errno;
  ASSERT_EQ(+refs->count, 1u);
  // The table id is the entry's first word; the next-hop MAC follows it.
  const uint64_t tableId = refs->entry[0].tableId;
  EXPECT_EQ(static_cast<uint32_t>(tableId), index);
  GNRHXK_ReleaseLifPtRef(refs);
  RemovePortAndRouter(store, port.id(), router);
  app->Stop();
}

// A port whose switch has no host switch here waits; once this node's
// transport switches carry the switch's zone, the config table's change
// sends its LIF.
TEST_F(GnrPortModuleTest, AWaitingPortIsSentWhenItsHostSwitchAppears) {
  ScopedWorkers workers(2, 6);
  GnrStore store;
  // The zone is this test's own, and the store has no host switch at the start, so the port cannot
  // be resolved when it first comes.
  const UuidMsg router = Uuid(0xab, 10), ls = Uuid(0x55, 50), lsp = Uuid(0x66, 50), zone = Uuid(0x77, 50);
  constexpr uint32_t gnrId = 4300;
  store.AddSwitch(ls, {.vlan = 420, .zone = zone});
  v3::LogRouterPortConfigMsg port = Port(50, 0xc0a80701, 24);
  *port.mutable_log_router_id() = router;
  port.set_admin_state_up(true);
  store.LinkPort(lsp, ls, port.id());
  boost::intrusive_ptr<VelkdbClient> client(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr));
  boost::intrusive_ptr<L3App> app = StartL3App(store.cache(), client.get());
  ASSERT_TRUE(LinkUp(*app));
  const std::string routerText = UuidMsgToString(router), lif = UuidMsgToString(port.id());
  store.Router(router, gnrId);
  ASSERT_TRUE(Eventually([&] { return HasInstance(routerText); }, 30s)) << host_->err();
  store.L3(LOG_ROUTER_PORT_CONFIG, port.id(), port);
  // The set is read under the global mutex, because the app's handlers may change it while the
  // test polls.
  auto waiting = [&] {
    std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
    return app->PendingRouterPorts().size();
  };
  // Without this wait the host switch could be written before the port was handled, and the test
  // would pass without the port ever having waited.
  ASSERT_TRUE(Eventually([&] { return waiting() == 1; }, 30s));
  EXPECT_EQ(LifCount(routerText), 0);

  // The host switch is the one plumbed for the suite, now with the port's zone. Nothing writes the
  // port again, so the LIF that follows comes from the waiting set.
  store.HostSwitch(kHostSwitch, zone);
  ASSERT_TRUE(Eventually([&] { return HeldLif(routerText, lif).has_value(); }, 30s)) << host_->err();
  EXPECT_EQ(LifId(*HeldLif(routerText, lif)), 420u);
  // Sending the port must also take it off the waiting set, or a later change of the host switches
  // would find it there still.
  EXPECT_EQ(waiting(), 0u);
  RemovePortAndRouter(store, port.id(), router);
  app->Stop();
}

// The router's IPv4 routes as "prefix/mask gateway,gateway" (or "null"),
// sorted; its connected routes left out.
std::set<std::string> Routes(const std::string& router) {
  std::set<std::string> out;
  GnrhxkList* list = nullptr;
  if (GNRHXK_GetRoutes(router.c_str(), &list) != 0) return {"no list"};
  // Takes addresses in network order, as the route records hold them and as inet_ntop reads them.
  auto text = [](uint32_t address) {
    char buffer[INET_ADDRSTRLEN];
    return std::string(inet_ntop(AF_INET, &address, buffer, sizeof buffer));
  };
  const auto* routes = static_cast<const GnrhxkRoute*>(list->entries);
  for (int32_t i = 0; i < list->count; ++i) {
    const GnrhxkRoute& r = routes[i];
    // Bit 4 marks the connected routes, which come from the ports' own subnets and not from the
    // fibs; bit 12 below marks a null route.
    if (r.flags & (1u << 4)) continue;
    std::set<std::string> hops;
    // Reads at most eight next hops whatever count the record gives; the ECMP route below uses
    // exactly eight.
    for (uint32_t h = 0; h < r.numNextHops && h < 8; ++h)
      hops.insert(r.flags & (1u << 12) ? "null" : text(r.nextHop[h].gateway));
    std::string line = text(r.dest) + "/" + text(r.mask);
    for (const std::string& hop : hops) line += (line.back() == '/' ? "" : " ") + hop;
    out.insert(line);
  }
  GNRHXK_ReleaseRoutes(list);
  return out;
}

// Just counts the IPv6 routes. The buffer here is a plain allocation that the caller frees, unlike
// the lists above with their own release calls; a failed call gives UINT32_MAX.
uint32_t Routes6(const std::string& router) {
  void* buffer = nullptr;
  uint32_t count = 0;
  if (GNRHXK_GetRoutesv6(router.c_str(), &buffer, &count) != 0) return UINT32_MAX;
  std::free(buffer);
  return count;
}

std::string Join(const std::set<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Fibs written to the store reach the module as routes, ECMP ones with all
// their gateways; next hops come and go with their rows; a batch of many
// routes goes out in UPDATEs of at most 4095 bytes; deleted fibs leave.
TEST_F(GnrPortModuleTest, TheStoresFibsAreTheRoutesTheModuleHolds) {
  ScopedWorkers workers(2, 6);
  GnrStore store;
  const UuidMsg router = Uuid(0xab, 10), ls = Uuid(0x55, 41), lsp = Uuid(0x66, 41);
  constexpr uint32_t gnrId = 4300;
  store.HostSwitch(kHostSwitch, kZone);
  store.AddSwitch(ls, {.vlan = 500, .zone = kZone});
  v3::LogRouterPortConfigMsg port = Port(41, 0x0a000101, 24);  // 10.0.1.1/24: the gateways' subnet
  *port.mutable_log_router_id() = router;
  port.set_admin_state_up(true);
  store.LinkPort(lsp, ls, port.id());
  boost::intrusive_ptr<VelkdbClient> client(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr));
  boost::intrusive_ptr<L3App> app = StartL3App(store.cache(), client.get());
  ASSERT_TRUE(LinkUp(*app));
  const std::string routerText = UuidMsgToString(router);
  store.Router(router, gnrId);
  ASSERT_TRUE(Eventually([&] { return HasInstance(routerText); }, 30s)) << host_->err();
  store.L3(LOG_ROUTER_PORT_CONFIG, port.id(), port);
  ASSERT_TRUE(Eventually([&] { return LifCount(routerText) == 1; }, 30s)) << host_->err();

  auto prefix = [](uint32_t address, uint32_t length) {
    v3::IpPrefixMsg p;
    p.set_ipv4(address);
    p.set_prefix_length(length);
    return p;
  };
  auto gateway = [](uint32_t last) {
    v3::FibNextHopMsg nh;
    nh.mutable_ip()->set_ipv4(0x0a000100 + last);
    return nh;
  };
  // Builds a fib's rows. Router id and prefix hold one value each and are updated or deleted; next
  // hops are a set, with a row for each one appended or removed. The eight-gateway fib thus makes
  // ten rows. The deletes below pass no hops and name just the first two properties.
  auto fibRows = [&](const UuidMsg& fib, uint32_t op, const v3::IpPrefixMsg& p,
                     const std::vector<v3::FibNextHopMsg>& hops) {
    const uint32_t single = op == OPERATION_UPDATE ? OPERATION_UPDATE : OPERATION_DELETE;
    const uint32_t multi = op == OPERATION_UPDATE ? OPERATION_APPEND : OPERATION_REMOVE;
    UpdateList rows = {{FIB, fib.SerializeAsString(), single, L3_FIB_ROUTER_ID, router.SerializeAsString()},
                       {FIB, fib.SerializeAsString(), single, L3_FIB_IP_PREFIX, p.SerializeAsString()}};
    for (const v3::FibNextHopMsg& nh : hops)
      rows.emplace_back(FIB, fib.SerializeAsString(), multi, L3_FIB_NEXT_HOP, nh.SerializeAsString());
    return rows;
  };
  // Changes one next hop of a fib and leaves the others alone. The value is the whole serialized
  // next hop, the same bytes for the append and the remove of a gateway.
  auto hopRow = [&](const UuidMsg& fib, uint32_t op, uint32_t last) {
    return VelkDBUpdateMsg(FIB, fib.SerializeAsString(), op, L3_FIB_NEXT_HOP, gateway(last).SerializeAsString());
  };
  // One call is one batch, so rows that are to go out together must be in one list.
  auto write = [&](const UpdateList& rows) { store.l3().UpdateDesiredState(rows, false); };

  // One batch: an ECMP route of eight gateways, a null route, a plain one.
  const UuidMsg ecmp = Uuid(0xf0, 1), null = Uuid(0xf0, 2), plain = Uuid(0xf0, 3);
  std::vector<v3::FibNextHopMsg> eight;
  for (uint32_t n = 11; n <= 18; ++n) eight.push_back(gateway(n));
  v3::FibNextHopMsg blackhole;
  blackhole.set_blackhole(true);
  UpdateList batch = fibRows(ecmp, OPERATION_UPDATE, prefix(0x0a020000, 16), eight);
  for (auto rows : {fibRows(null, OPERATION_UPDATE, prefix(0xc0000200, 24), {blackhole}),
                    fibRows(plain, OPERATION_UPDATE, prefix(0x0a030000, 16), {gateway(11)})})
    batch.insert(batch.end(), rows.begin(), rows.end());
  // And an IPv6 null route, fd00:1::/32.
  const UuidMsg null6 = Uuid(0xf0, 4);
  v3::IpPrefixMsg prefix6;
  // The address has zero bytes in it, so the length 4 is given; a plain literal would end after
  // \xfd. Four bytes and twelve zeros make the sixteen of an IPv6 address.
  prefix6.set_ipv6(std::string("\xfd\x00\x00\x01", 4) + std::string(12, '\0'));
  prefix6.set_prefix_length(32);
  // The count is taken before the write, as the router may hold IPv6 routes of its own; the test
  // looks for one more, and at the end for this number again.
  const uint32_t routes6 = Routes6(routerText);
  const UpdateList rows6 = fibRows(null6, OPERATION_UPDATE, prefix6, {blackhole});
  batch.insert(batch.end(), rows6.begin(), rows6.end());
  write(batch);
  EXPECT_TRUE(Eventually([&] { return Routes6(routerText) == routes6 + 1; }, 30s)) << host_->err();
  const std::string ecmpRoute = "10.2.0.0/255.255.0.0";
  const std::string all8 = ecmpRoute + " 10.0.1.11 10.0.1.12 10.0.1.13 10.0.1.14 10.0.1.15 10.0.1.16 10.0.1.17 10.0.1.18";
  const std::set<std::string> three = {all8, "192.0.2.0/255.255.255.0 null", "10.3.0.0/255.255.0.0 10.0.1.11"};
  // Comparing the whole set also shows that no route came that was not asked for, apart from
  // connected ones, which Routes leaves out.
  EXPECT_TRUE(Eventually([&] { return Routes(routerText) == three; }, 30s)) << Join(Routes(routerText));

  // Two gateways leave; one comes in the next batch.
  write({hopRow(ecmp, OPERATION_REMOVE, 17), hopRow(ecmp, OPERATION_REMOVE, 18)});
  const std::string six = ecmpRoute + " 10.0.1.11 10.0.1.12 10.0.1.13 10.0.1.14 10.0.1.15 10.0.1.16";
  EXPECT_TRUE(Eventually([&] { return Routes(routerText).count(six) == 1; }, 30s)) << Join(Routes(routerText));
  write({hopRow(ecmp, OPERATION_APPEND, 20)});
  EXPECT_TRUE(Eventually([&] { return Routes(routerText).count(six + " 10.0.1.20") == 1; }, 30s))
      << Join(Routes(routerText));

  // 120 routes of one gateway each in one batch: 97-byte records, several
  // UPDATEs.
  UpdateList many;
  // Starts from what the module holds now, the ECMP route with seven gateways, the null route and
  // the plain one, so the final set has 123 lines and the large batch must not disturb the first
  // three.
  std::set<std::string> expected = Routes(routerText);
  for (uint32_t i = 0; i < 120; ++i) {
    const UpdateList rows = fibRows(Uuid(0xf1, i), OPERATION_UPDATE, prefix(0x64000000 + (i << 8), 24), {gateway(30)});
    many.insert(many.end(), rows.begin(), rows.end());
    expected.insert("100.0." + std::to_string(i) + ".0/255.255.255.0 10.0.1.30");
  }
  // 120 records of 97 bytes are 11640 bytes, and 42 of them (4074 bytes) fill an UPDATE, so at
  // least three are needed.
  write(many);
  EXPECT_TRUE(Eventually([&] { return Routes(routerText) == expected; }, 30s))
      << Routes(routerText).size() << " of " << expected.size() << "\n" << host_->err();

  // Deleted, the fibs leave the module.
  UpdateList gone = fibRows(ecmp, OPERATION_DELETE, prefix(0x0a020000, 16), {});
  for (auto rows : {fibRows(null, OPERATION_DELETE, prefix(0xc0000200, 24), {}),
                    fibRows(plain, OPERATION_DELETE, prefix(0x0a030000, 16), {})})
    gone.insert(gone.end(), rows.begin(), rows.end());
  for (uint32_t i = 0; i < 120; ++i) {
    const UpdateList rows = fibRows(Uuid(0xf1, i), OPERATION_DELETE, prefix(0x64000000 + (i << 8), 24), {});
    gone.insert(gone.end(), rows.begin(), rows.end());
  }
  const UpdateList gone6 = fibRows(null6, OPERATION_DELETE, prefix6, {});
  gone.insert(gone.end(), gone6.begin(), gone6.end());
  write(gone);
  // This cannot be met by a failing call, as that gives the line "no list" and not an empty set.
  EXPECT_TRUE(Eventually([&] { return Routes(routerText).empty(); }, 30s)) << Join(Routes(routerText));
  EXPECT_EQ(Routes6(routerText), routes6);
  RemovePortAndRouter(store, port.id(), router);
  app->Stop();
}

}  // namespace
}  // namespace CfgAgent
