// Portsets from host.yaml and the property store driven through the admin
// socket of a running hxkhost.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/testing/files.h"
#include "common/testing/hex.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "hxk/gns_host.h"
#include "platform/hxkhost/host_config.h"
#include "platform/hxktest/admin_client.h"

namespace hxk {
namespace {

using ozn::testing::TempDir;

const char* kPortsets =
    "portsets:\n"
    "  - name: ps0\n"
    "    gnsId: gns-0\n"
    "    size: 8\n"
    "    properties:\n"
    "      com.talvor.ozn.gnl2.enabled: true\n"
    "      com.talvor.common.uplinkPorts: [vmnic0]\n"
    "    ports:\n"
    "      - {name: vm1.eth0, zvPort: zv-1}\n"
    "      - {name: uplink0, uplink: true}\n";

// The store's state as the admin socket gives it.
gns::State StateOf(hxk::test::AdminClient& admin) {
  const std::string reply = admin.Ask("state");
  gns::State s;
  if (reply.rfind("ok 0x", 0) != 0) {
    ADD_FAILURE() << reply;
    return s;
  }
  const std::string bytes = ozn::testing::FromHex(reply.substr(5));
  std::string error;
  EXPECT_TRUE(gns::Deserialize({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, &s, &error)) << error;
  return s;
}

TEST(HxkhostPropertyTest, PortsetsAreRead) {
  TempDir dir("hxkhost-config");
  ozn::testing::WriteFile(dir.file("a.yaml"), std::string(kPortsets) +
                                                  "  - name: ps1\n"
                                                  "    class: stub\n"
                                                  "    properties: {a: two words, b: [\"\"]}\n"
                                                  "    ports: [{name: p, colour: red}, {uplink: maybe}]\n");
  HostProgramConfig c;
  std::vector<std::string> errors;
  EXPECT_FALSE(LoadHostConfig(dir.file("a.yaml"), &c, &errors));
  ASSERT_EQ(errors.size(), 5u) << ::testing::PrintToString(errors);
  EXPECT_NE(errors[0].find("property \"a\": key and value are single words"), std::string::npos);
  EXPECT_NE(errors[1].find("b: a name has 1 to 80 characters"), std::string::npos);
  EXPECT_NE(errors[2].find("unknown port key \"colour\""), std::string::npos);
  EXPECT_NE(errors[3].find("uplink must be true or false"), std::string::npos);
  EXPECT_NE(errors[4].find("port without a name"), std::string::npos);
  ASSERT_EQ(c.portsets[0].properties.size(), 2u);
  EXPECT_EQ(c.portsets[0].properties[0], (std::pair<std::string, std::string>{"com.talvor.ozn.gnl2.enabled", "true"}));
  ASSERT_EQ(c.portsets.size(), 2u);
  EXPECT_EQ(c.portsets[0].gnsId, "gns-0");
  EXPECT_EQ(c.portsets[0].size, 8u);
  EXPECT_EQ(c.portsets[0].className, "vswitch");
  ASSERT_EQ(c.portsets[0].ports.size(), 2u);
  EXPECT_EQ(c.portsets[0].ports[0].zvPort, "zv-1");
  EXPECT_TRUE(c.portsets[0].ports[1].uplink);
  EXPECT_EQ(c.portsets[1].className, "stub");
}

TEST(HxkhostPropertyTest, PropertiesAndStateOverTheAdminSocket) {
  TempDir dir("hxkhost");
  std::string root = dir.file("root");
  ozn::testing::WriteFile(dir.file("host.yaml"), "root: " + root + "\n" + kPortsets);
  ozn::testing::Subprocess host({HXKHOST_PATH, "--config", dir.file("host.yaml")});
  ASSERT_TRUE(host.WaitForOutput("hxkhost ready", std::chrono::seconds(30))) << host.err();
  hxk::test::AdminClient admin(root + "/host.sock");
  ASSERT_TRUE(admin.connected());
  // The file's properties, set before the host is ready; a list is a count
  // and names of 81 bytes.
  EXPECT_EQ(admin.Ask("property get ps0 com.talvor.ozn.gnl2.enabled"), "ok 0x7472756500");
  EXPECT_EQ(admin.Ask("property get ps0 com.talvor.common.uplinkPorts"),
            "ok 0x01000000" + ozn::testing::ToHex(std::string("vmnic0") + std::string(75, '\0')));
  // Port ids are handed out from 0x4000001 in connect order.
  EXPECT_EQ(admin.Ask("property set ps0 com.talvor.net.portset.fc.enabled true"), "ok");
  EXPECT_EQ(admin.Ask("property get ps0 com.talvor.net.portset.fc.enabled"), "ok 0x7472756500");
  EXPECT_EQ(admin.Ask("property set port:0x4000001 com.talvor.net.port.fc.enabled 0x03000000"), "ok");
  EXPECT_EQ(admin.Ask("property get port:0x4000001 com.talvor.net.port.fc.enabled"), "ok 0x03000000");
  EXPECT_EQ(admin.Ask("property get port:0x4000002 com.talvor.net.port.fc.enabled").rfind("error HXK_NOT_FOUND", 0),
            0u);
  const gns::State s = StateOf(admin);
  ASSERT_EQ(s.switches.size(), 1u);
  EXPECT_EQ(s.switches[0].name, "ps0");
  EXPECT_EQ(s.switches[0].zvPorts, std::vector<std::string>{"zv-1"});
  ASSERT_EQ(s.switches[0].ports.size(), 2u);
  EXPECT_EQ(s.switches[0].ports[0].zvPortId, "zv-1");
  EXPECT_EQ(s.switches[0].ports[0].data, (std::vector<gns::Prop>{{"com.talvor.net.port.fc.enabled", 8, {3, 0, 0, 0}}}));
  EXPECT_EQ(s.switches[0].props.size(), 3u);  // the file's two and the one set here

  host.Kill(SIGTERM);
  ASSERT_TRUE(host.Wait(std::chrono::seconds(30)));
  EXPECT_EQ(host.exit_code(), 0) << host.err();
}

// The link-up flag the store keeps for a zvPort (what the switch's mirroring
// attaches ports by): set from the port's link at connect, following an
// uplink's link, never on a port without a zvPort id. The enabled flag
// stands beside it while the port is connected, whatever its link.
TEST(HxkhostPropertyTest, AZvPortsLinkUpFlagFollowsItsLink) {
  TempDir dir("hxkhost-flags");
  std::string root = dir.file("root");
  ozn::testing::WriteFile(dir.file("host.yaml"), "root: " + root +
                                                     "\nportsets:\n"
                                                     "  - name: ps0\n"
                                                     "    gnsId: gns-0\n"
                                                     "    ports:\n"
                                                     "      - {name: vm1.eth0, zvPort: zv-1}\n"
                                                     "      - {name: vm2.eth0, zvPort: zv-2, link: down}\n"
                                                     "      - {name: vm3.eth0}\n"
                                                     "      - {name: uplink0, uplink: true, zvPort: zv-up}\n");
  ozn::testing::Subprocess host({HXKHOST_PATH, "--config", dir.file("host.yaml")});
  ASSERT_TRUE(host.WaitForOutput("hxkhost ready", std::chrono::seconds(30))) << host.err();
  hxk::test::AdminClient admin(root + "/host.sock");
  ASSERT_TRUE(admin.connected());
  // Each port's flags by its zvPort id, as the store's state gives them.
  auto flags = [&] {
    std::map<std::string, uint32_t> byPort;
    for (const auto& sw : StateOf(admin).switches)
      for (const auto& p : sw.ports) byPort[p.zvPortId.empty() ? "none" : p.zvPortId] = p.flags;
    return byPort;
  };
  const uint32_t on = HXK_GNS_PORT_FLAG_ENABLED, up = on | HXK_GNS_PORT_FLAG_LINK_UP;
  EXPECT_EQ(flags(), (std::map<std::string, uint32_t>{{"zv-1", up}, {"zv-2", on}, {"none", 0}, {"zv-up", up}}));
  EXPECT_EQ(admin.Ask("link down uplink0"), "ok");
  EXPECT_EQ(flags()["zv-up"], on);
  EXPECT_EQ(admin.Ask("link up uplink0"), "ok");
  EXPECT_EQ(flags()["zv-up"], up);
  // A vNIC connected later is up as well.
  EXPECT_EQ(admin.Ask("vnic connect ps0 vm4.eth0 zvPort=zv-4").rfind("ok 0x", 0), 0u);
  EXPECT_EQ(flags()["zv-4"], up);

  host.Kill(SIGTERM);
  ASSERT_TRUE(host.Wait(std::chrono::seconds(30)));
  EXPECT_EQ(host.exit_code(), 0) << host.err();
}

}  // namespace
}  // namespace hxk
