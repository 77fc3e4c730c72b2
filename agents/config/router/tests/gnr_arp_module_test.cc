// ARP tables, DAD states and multicast against the router module in a
// running hxkhost, through the store and the app's own handlers: the
// proxy-ARP entries and multicast routing the module then holds are read
// back through libgnrb, and the DAD run a full synchronisation starts ends
// in the module's report, which the app writes to the store.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agents/config/router/l3_app.h"
#include "agents/config/router/tests/gnr_port_fixture.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/wait.h"
#include "gnrbmgmt/gnrhxk.h"
#include "mgmt/gnrb/tests/router_host_suite.h"
#include "platform/hxktest/admin_client.h"

namespace CfgAgent {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using ozn::testing::Eventually;

constexpr char kHostSwitch[] = "60 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f9";
constexpr char kRouterPortId[] = "rtr-arp";
const UuidMsg kZone = Uuid(0x77, 8);

class GnrArpModuleTest : public hxk::test::HostSuite<GnrArpModuleTest> {
 public:
  static constexpr char kHostName[] = "gnr-arp";
  static std::string HostConfig() {
    return gnrbtest::RouterHostConfig(std::string("portsets:\n  - name: dvs1\n    gnsId: '") + kHostSwitch +
                                      "'\n    ports: [{name: rtrport, zvPort: " + kRouterPortId + "}]\n");
  }
  static void SetUpTestSuite() {
    HostSuite::SetUpTestSuite();
    ASSERT_NE(host_, nullptr);
    setenv("HXK_ROOT", host_->root().c_str(), 1);
    // The module opens its own port where the host port was.
    hxk::test::AdminClient admin(host_->root() + "/host.sock");
    ASSERT_TRUE(admin.connected());
    ASSERT_EQ(admin.Ask("vnic disconnect rtrport").substr(0, 2), "ok");
    ASSERT_EQ(GNRHXK_PlumbGnrConnection(kHostSwitch, kRouterPortId, 0, "", "", ""), 0) << errno << host_->err();
    // A line per proxy-ARP entry (level 2) would fill the host's output,
    // which nobody reads while the tests run.
    ASSERT_EQ(GNRHXK_SetLogLevel(1), 0) << errno;
  }
  static void TearDownTestSuite() {
    setenv("HXK_ROOT", host_->root().c_str(), 1);
    EXPECT_EQ(GNRHXK_UnPlumbGnrConnection(kHostSwitch), 0) << errno;
    HostSuite::TearDownTestSuite();
  }

 protected:
  // A store with this node's host switch, a router and one up port on a
  // VLAN switch, with the app started on the module's channel.
  struct Agent {
    Agent(const UuidMsg& router, uint32_t gnrId, const v3::LogRouterPortConfigMsg& port, uint32_t vlan)
        : workers(2, 6),
          client(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr)),
          routerId(router),
          portId(port.id()) {
      store.HostSwitch(kHostSwitch, kZone);
      const UuidMsg ls = Uuid(0x55, vlan), lsp = Uuid(0x66, vlan);
      store.AddSwitch(ls, {.vlan = vlan, .zone = kZone});
      store.LinkPort(lsp, ls, port.id());
      store.Router(router, gnrId);
      store.L3(LOG_ROUTER_PORT_CONFIG, port.id(), port);
    }
    // Takes the port and the router out of the store, and so out of the
    // module, before the app stops.
    ~Agent() {
      if (!app) return;
      for (auto [type, id] : {std::pair{LOG_ROUTER_PORT_CONFIG, portId}, std::pair{LOG_ROUTER_CONFIG, routerId}})
        store.l3().UpdateDesiredState(
            {VelkDBUpdateMsg(type, id.SerializeAsString(), OPERATION_DELETE, INVALID_PROPERTY, "")}, false);
      const std::string name = UuidMsgToString(routerId);
      EXPECT_TRUE(Eventually(
          [&] {
            GnrhxkInstance* instance = nullptr;
            if (GNRHXK_GetInstance(name.c_str(), &instance) != 0) return true;
            GNRHXK_ReleaseInstance(instance);
            return false;
          },
          30s));
      app->Stop();
    }
    bool Start() {
      app = StartL3App(store.cache(), client.get());
      return LinkUp(*app);
    }
    // The first notification: the full synchronisation.
    void Notify() {
      v3::BarrierMsg b;
      *b.mutable_id() = Uuid(0x99, 1);
      b.set_desired_state_version(1);
      store.L3(BARRIER, b.id(), b);
    }
    ScopedWorkers workers;
    GnrStore store;
    boost::intrusive_ptr<VelkdbClient> client;
    boost::intrusive_ptr<L3App> app;
    const UuidMsg routerId, portId;
  };

  static v3::LogRouterPortConfigMsg Port(uint64_t n, const UuidMsg& router) {
    v3::LogRouterPortConfigMsg p;
    *p.mutable_id() = Uuid(0x10, n);
    *p.mutable_log_router_id() = router;
    p.set_admin_state_up(true);
    p.mutable_mac()->set_mac(0x020000000100ull + n);
    p.mutable_attachment()->set_link_type(v3::DOWNLINK);
    p.mutable_attachment()->set_mtu(1500);
    return p;
  }
  // The addresses in the LIF's proxy-ARP table, or "error" when unread.
  static std::set<std::string> ProxyEntries(const UuidMsg& router, const UuidMsg& port) {
    std::vector<char> buffer(GNRHXK_NEIGHBOURS_LEN);
    if (GNRHXK_GetProxyArps(UuidMsgToString(router).c_str(), UuidMsgToString(port).c_str(), buffer.data()) != 0)
      return {"error"};
    std::set<std::string> out;
    std::istringstream lines(std::string(buffer.data()));
    std::string address, mac;
    while (lines >> address >> mac) out.insert(address);
    return out;
  }
};

v3::ArpEntryMsg V4(uint32_t address) {
  v3::ArpEntryMsg e;
  e.mutable_ip()->set_ipv4(address);
  e.mutable_mac()->set_mac(0x02aabbcc0000ull + (address & 0xffff));
  return e;
}
std::string V4Text(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
         "." + std::to_string(a & 255);
}
VelkDBUpdateMsg EntryRow(const UuidMsg& config, uint32_t operation, const v3::ArpEntryMsg& e) {
  return VelkDBUpdateMsg(ARP_TABLE_CONFIG, config.SerializeAsString(), operation, L3_ARP_ENTRY, e.SerializeAsString());
}

// A table of 300 entries reaches the module whole (in several records),
// an entry change takes one out and puts another in, and the deleted
// table leaves nothing.
TEST_F(GnrArpModuleTest, TheStoresArpEntriesReachTheModuleAndLeaveIt) {
  const UuidMsg router = Uuid(0xab, 20), config = Uuid(0xc0, 20);
  const v3::LogRouterPortConfigMsg port = Port(20, router);
  Agent agent(router, 4200, port, 600);
  ASSERT_TRUE(agent.Start());
  agent.Notify();
  ASSERT_TRUE(Eventually([&] { return ProxyEntries(router, port.id()).empty(); }, 30s)) << host_->err();

  UpdateList rows{VelkDBUpdateMsg(ARP_TABLE_CONFIG, config.SerializeAsString(), OPERATION_UPDATE,
                                  L3_ARP_ROUTER_PORT_ID, port.id().SerializeAsString())};
  std::set<std::string> expected;
  for (uint32_t i = 0; i < 300; ++i) {
    rows.push_back(EntryRow(config, OPERATION_APPEND, V4(0x0a010000 + i)));
    expected.insert(V4Text(0x0a010000 + i));
  }
  v3::ArpEntryMsg v6;
  v6.mutable_ip()->set_ipv6(std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x07");
  rows.push_back(EntryRow(config, OPERATION_APPEND, v6));
  expected.insert("2001:0db8:0000:0000:0000:0000:0000:0007");
  agent.store.l3().UpdateDesiredState(rows, false);
  EXPECT_TRUE(Eventually([&] { return ProxyEntries(router, port.id()) == expected; }, 30s))
      << ProxyEntries(router, port.id()).size() << host_->err();

  agent.store.l3().UpdateDesiredState(
      {EntryRow(config, OPERATION_REMOVE, V4(0x0a010005)), EntryRow(config, OPERATION_APPEND, V4(0x0a020001))}, false);
  expected.erase("10.1.0.5");
  expected.insert("10.2.0.1");
  EXPECT_TRUE(Eventually([&] { return ProxyEntries(router, port.id()) == expected; }, 30s)) << host_->err();

  UpdateList deletes{VelkDBUpdateMsg(ARP_TABLE_CONFIG, config.SerializeAsString(), OPERATION_DELETE,
                                     L3_ARP_ROUTER_PORT_ID, "")};
  std::list<v3::ArpEntryMsg> entries;
  agent.store.l3().GetArpEntries(config, entries);
  for (const auto& e : entries) deletes.push_back(EntryRow(config, OPERATION_REMOVE, e));
  agent.store.l3().UpdateDesiredState(deletes, false);
  EXPECT_TRUE(Eventually([&] { return ProxyEntries(router, port.id()).empty(); }, 30s)) << host_->err();
}

// The port's DAD state as the control plane gave it (tentative, under a
// version) goes out with the full synchronisation; the module runs the
// detection and reports the address assigned under that version, which
// the app puts into the port's runtime object.
TEST_F(GnrArpModuleTest, AFullSynchronisationStartsTheStoresDadRuns) {
  const UuidMsg router = Uuid(0xab, 21), version = Uuid(0x0e, 21);
  v3::LogRouterPortConfigMsg port = Port(21, router);
  const std::string address = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01";
  auto* subnet = port.add_subnet();
  subnet->add_ipv6(address);
  subnet->set_prefix_length(64);
  Agent agent(router, 4300, port, 601);
  v3::LogRouterPortFibDadStateMsg fib;
  *fib.mutable_id() = port.id();
  auto* state = fib.add_state();
  state->mutable_ip()->set_ipv6(address);
  state->set_status(v3::DadStateMsg::DADSTATUS_TENTATIVE);
  *state->mutable_version() = version;
  agent.store.l3().UpdateDesiredState({VelkDBUpdateMsg(LOG_ROUTER_PORT_FIB_DAD_STATE, port.id().SerializeAsString(),
                                                       OPERATION_UPDATE, L3_DAD_STATUS, fib.SerializeAsString())},
                                      false);
  ASSERT_TRUE(agent.Start());
  agent.Notify();

  v3::LogRouterPortDadStateMsg reported;
  *reported.mutable_id() = port.id();
  auto* r = reported.add_state();
  r->mutable_ip()->set_ipv6(address);
  r->set_status(v3::DadStateMsg::DADSTATUS_SUCCESS);
  *r->mutable_version() = version;
  std::string puts;
  auto& q = *agent.client->GetWriteQueue();
  EXPECT_TRUE(Eventually(
      [&] {
        while (q.size() > 0) {
          std::unique_ptr<ModifyRequestList> list(q.Get());
          for (const auto& request : *list)
            for (const auto& m : request.modify())
              if (m.has_put()) puts += m.put().object().object_body();
        }
        return puts.find(reported.SerializeAsString()) != std::string::npos;
      },
      30s))
      << host_->err();
}

// The router's multicast configuration switches the module's multicast
// routing on; its deletion switches it off again.
TEST_F(GnrArpModuleTest, TheStoresMulticastConfigurationSwitchesTheRoutersMulticastRouting) {
  const UuidMsg router = Uuid(0xab, 22), config = Uuid(0xc1, 22);
  Agent agent(router, 4400, Port(22, router), 602);
  ASSERT_TRUE(agent.Start());
  agent.Notify();
  // The replication range of the router's domain, "none" without one.
  const auto routing = [&] {
    GnrhxkMRoutingDomain* domain = nullptr;
    if (GNRHXK_GetMRoutingDomain(UuidMsgToString(router).c_str(), &domain) != 0) return std::string("none");
    const std::string range = V4Text(ntohl(domain->replicationStart)) + "&" + V4Text(ntohl(domain->replicationMask));
    GNRHXK_ReleaseMRoutingDomainData(domain);
    return range;
  };
  ASSERT_EQ(routing(), "none");

  v3::MulticastConfigMsg m;
  *m.mutable_id() = config;
  *m.mutable_lr_uuid() = router;
  m.set_enabled(true);
  m.mutable_igmp_config()->set_query_interval(125);
  m.mutable_igmp_config()->set_max_response_time(10);
  auto* group = m.mutable_replication_range_msg()->mutable_outer_mcast_grp_addr();
  group->add_ipv4(0xe1010000);
  group->set_prefix_length(16);
  agent.store.L3(MULTICAST_CONFIG, config, m);
  EXPECT_TRUE(Eventually([&] { return routing() == "225.1.0.0&255.255.0.0"; }, 30s)) << routing() << host_->err();

  agent.store.l3().UpdateDesiredState(
      {VelkDBUpdateMsg(MULTICAST_CONFIG, config.SerializeAsString(), OPERATION_DELETE, INVALID_PROPERTY, "")}, false);
  EXPECT_TRUE(Eventually([&] { return routing() == "none"; }, 30s)) << routing() << host_->err();
}

}  // namespace
}  // namespace CfgAgent
