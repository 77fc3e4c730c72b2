// Ports of the host program: their keys in host.yaml, and the admin
// requests that connect, move and drop them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/testing/files.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "hxk/gns.h"
#include "hxk/port.h"
#include "hxk/port_host.h"
#include "platform/hxkhost/host_config.h"
#include "platform/hxkhost/topology.h"
#include "platform/hxktest/admin_client.h"
#include "platform/hxktest/host_fixture.h"

namespace hxk {
namespace {

using ozn::testing::TempDir;

TEST(HostTopologyConfigTest, PortKeysAreReadAndBadValuesNamed) {
  TempDir dir("hxkhost-topology");
  ozn::testing::WriteFile(dir.file("good.yaml"),
                          "portsets:\n"
                          "  - name: vs0\n"
                          "    version: 99\n"
                          "    alias: dvs-a\n"
                          "    mtu: 1600\n"
                          "    ports:\n"
                          "      - {name: vm1.eth0, backend: tap, ifname: eth0, netns: vm1, mac: \"02:00:00:00:00:01\",\n"
                          "         vm: uuid-1, index: 2, alias: web, vlanOffload: true, zvPort: zv-1,\n"
                          "         rxfilter: \"allmulti,01:00:5e:01:02:03\"}\n"
                          "      - {name: uplink0, uplink: true, backend: packet, link: down}\n"
                          "      - {name: vmk1, backend: tap, netns: hostA, client: hxknic, vlan: 0}\n");
  HostProgramConfig c;
  std::vector<std::string> errors;
  ASSERT_TRUE(LoadHostConfig(dir.file("good.yaml"), &c, &errors)) << errors[0];
  ASSERT_EQ(c.portsets.size(), 1u);
  EXPECT_EQ(c.portsets[0].version, 99u);
  EXPECT_EQ(c.portsets[0].alias, "dvs-a");
  EXPECT_EQ(c.portsets[0].mtu, 1600u);
  ASSERT_EQ(c.portsets[0].ports.size(), 3u);
  const PortConfig& vm = c.portsets[0].ports[0];
  EXPECT_EQ(vm.backend, "tap");
  EXPECT_EQ(vm.ifname, "eth0");
  EXPECT_EQ(vm.netns, "vm1");
  EXPECT_EQ(vm.mac, "02:00:00:00:00:01");
  EXPECT_EQ(vm.vm, "uuid-1");
  EXPECT_EQ(vm.index, 2u);
  EXPECT_TRUE(vm.vlanOffload);
  EXPECT_EQ(vm.rxfilter, "allmulti,01:00:5e:01:02:03");
  EXPECT_TRUE(c.portsets[0].ports[1].uplink);
  EXPECT_FALSE(c.portsets[0].ports[1].linkUp);
  EXPECT_FALSE(vm.hxknic);
  EXPECT_EQ(vm.vlan, -1);
  EXPECT_TRUE(c.portsets[0].ports[2].hxknic);
  EXPECT_EQ(c.portsets[0].ports[2].vlan, 0);

  ozn::testing::WriteFile(dir.file("bad.yaml"),
                          "portsets:\n"
                          "  - name: vs0\n"
                          "    ports:\n"
                          "      - {name: a, backend: pipe}\n"
                          "      - {name: b, mac: \"02:00:00\"}\n"
                          "      - {name: c, netns: ../etc}\n"
                          "      - {name: d, link: sideways}\n"
                          "      - {name: e, colour: red}\n"
                          "      - {name: f, client: guest}\n"
                          "      - {name: g, vlan: 4096}\n"
                          "      - {name: h, rxfilter: \"allmulti,02:00:00:00:00:01\"}\n"
                          "  - name: vs1\n"
                          "    mtu: 40\n");
  HostProgramConfig bad;
  std::vector<std::string> badErrors;
  EXPECT_FALSE(LoadHostConfig(dir.file("bad.yaml"), &bad, &badErrors));
  std::string all;
  for (auto& e : badErrors) all += e + "\n";
  for (const char* want : {"backend must be none, tap or packet", "mac must be six hex bytes", "netns must be a name",
                           "link must be up or down", "unknown port key \"colour\"", "client must be vnic or hxknic",
                           "vlan must be 0 to 4095", "mtu must be 68 to 9000",
                           "rxfilter is a list of allmulti, promiscuous and at most 29 multicast addresses"})
    EXPECT_NE(all.find(want), std::string::npos) << want << " in\n" << all;
}

TEST(HostTopologyTest, VnicsConnectMoveAndGoOverTheAdminSocket) {
  TempDir dir("hxkhost-topology-run");
  const std::string root = dir.file("root");
  ozn::testing::WriteFile(dir.file("host.yaml"), "root: " + root +
                                                     "\nportsets:\n"
                                                     "  - name: vs0\n"
                                                     "    ports: [{name: uplink0, uplink: true}]\n"
                                                     "  - name: vs1\n");
  ozn::testing::Subprocess host({HXKHOST_PATH, "--config", dir.file("host.yaml")});
  ASSERT_TRUE(host.WaitForOutput("hxkhost ready", std::chrono::seconds(30))) << host.err();
  hxk::test::AdminClient admin(root + "/host.sock");
  ASSERT_TRUE(admin.connected());
  admin.SetTimeout(std::chrono::seconds(30));
  std::string id = admin.Ask("vnic connect vs0 vm1.eth0 mac=02:00:00:00:00:01 vm=uuid-1");
  ASSERT_EQ(id.rfind("ok 0x", 0), 0u) << id;
  std::string dump = admin.Ask("dump");
  EXPECT_NE(dump.find("portset=vs0 ; port=uplink0"), std::string::npos) << dump;
  EXPECT_NE(dump.find("port=vm1.eth0 id=" + id.substr(3)), std::string::npos) << dump;

  std::string moved = admin.Ask("vnic migrate vm1.eth0 vs1");
  ASSERT_EQ(moved.rfind("ok 0x", 0), 0u) << moved;
  EXPECT_NE(moved, id) << "a new port";
  dump = admin.Ask("dump");
  EXPECT_NE(dump.find("portset=vs1 ; port=vm1.eth0"), std::string::npos) << dump;

  // The dump's record of one port, up to the next.
  auto record = [&](const std::string& port) {
    std::string d = admin.Ask("dump");
    size_t at = d.find("port=" + port + " ");
    return at == std::string::npos ? std::string() : d.substr(at, d.find(" ;", at) - at);
  };
  EXPECT_NE(record("uplink0").find(" link=1"), std::string::npos) << record("uplink0");
  EXPECT_EQ(admin.Ask("link down uplink0"), "ok");
  EXPECT_NE(record("uplink0").find(" link=0"), std::string::npos) << record("uplink0");
  EXPECT_EQ(admin.Ask("link up uplink0"), "ok");
  EXPECT_NE(record("uplink0").find(" link=1"), std::string::npos) << record("uplink0");

  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {"vnic connect vs0 vm1.eth0", "error HXK_EXISTS port vm1.eth0 exists"},
      {"vnic connect vs9 vm2.eth0", "error HXK_NOT_FOUND no portset vs9"},
      {"vnic connect vs0 vm2.eth0 mac=zz", "error HXK_BAD_PARAM mac must be six hex bytes with colons"},
      {"vnic connect vs0 vm2.eth0 backend=tap netns=../x", "error HXK_BAD_PARAM netns must be a name"},
      {"vnic migrate vm9.eth0 vs0", "error HXK_NOT_FOUND no port vm9.eth0"},
      {"link down vm1.eth0", "error HXK_BAD_PARAM vm1.eth0 is not an uplink"},
      {"link sideways uplink0", "error HXK_BAD_PARAM link up|down NAME"},
      {"vnic rename a b", "error HXK_NOT_SUPPORTED unknown vnic request \"rename\""},
  };
  for (const Case& c : cases) EXPECT_EQ(admin.Ask(c.request), c.reply) << c.request;

  EXPECT_EQ(admin.Ask("vnic disconnect vm1.eth0"), "ok");
  EXPECT_EQ(admin.Ask("dump").find("vm1.eth0"), std::string::npos);
  host.Kill(SIGTERM);
  ASSERT_TRUE(host.Wait(std::chrono::seconds(30)));
  EXPECT_EQ(host.exit_code(), 0) << host.err();
}

// The switch's enabled flag of a zvPort follows the host's enable, which
// comes with the connect, and its disable, which comes with the disconnect;
// the uplink's link changes leave it as it is.
class HostTopologyFlagsTest : public hxk::testing::HostFixture {};

bool Enabled(hxk_PortID port) {
  hxk_Bool on = HXK_FALSE;
  return hxk_GNSPortFlagIsSet(port, HXK_GNS_PORT_FLAG_ENABLED, &on) == HXK_OK && on;
}

TEST_F(HostTopologyFlagsTest, ZvPortsAreFlaggedEnabledWhileConnected) {
  ASSERT_NE(net::Switch::Get().CreatePortset("vs0"), nullptr);
  Topology t;
  std::string why;
  PortConfig vm, up;
  vm.name = "vm1.eth0";
  vm.zvPort = "zv-1";
  up.name = "uplink0";
  up.zvPort = "zv-up";
  up.uplink = true;
  for (PortConfig* p : {&vm, &up}) {
    p->backend = "none";
    ASSERT_EQ(t.Connect("vs0", *p, &why), HXK_OK) << why;
  }
  hxk_PortID vmId = 0, upId = 0;
  for (const net::PortInfo& p : net::Switch::Get().Ports(net::Switch::Get().FindPortset("vs0")))
    (p.uplink ? upId : vmId) = p.id;
  EXPECT_TRUE(Enabled(vmId));
  EXPECT_TRUE(Enabled(upId));
  ASSERT_EQ(t.Link("uplink0", false, &why), HXK_OK);
  hxk_Bool linkUp = HXK_TRUE;
  EXPECT_EQ(hxk_GNSPortFlagIsSet(upId, HXK_GNS_PORT_FLAG_LINK_UP, &linkUp), HXK_OK);
  EXPECT_FALSE(linkUp);
  EXPECT_TRUE(Enabled(upId)) << "a link change is no disable";

  // What a module sees as the port goes.
  static int seen;
  seen = -1;
  hxk_IOChainInsertProps props{};
  props.moduleID = 1;
  props.portID = vmId;
  props.name = "flag-watch";
  props.chain = HXK_IOCHAIN_INPUT;
  props.flags = 1;
  props.rank = "PRE_FILTER";
  props.fn = [](hxk_IOChainHandle, hxk_PortID, hxk_PktList*, void*) { return HXK_ReturnStatus(HXK_OK); };
  props.preRemove = [](hxk_IOChainHandle, hxk_PortID port, void*) { seen = Enabled(port); };
  hxk_IOChainHandle h = nullptr;
  ASSERT_EQ(hxk_IOChainInsert(&props, &h), HXK_OK);
  ASSERT_EQ(t.Disconnect("vm1.eth0", &why), HXK_OK) << why;
  EXPECT_EQ(seen, 0) << "cleared before the port went";
  t.DestroyAll();
}

}  // namespace
}  // namespace hxk
