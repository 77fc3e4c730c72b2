// hxkhost running the overlay: a host whose switch has the overlay enabled,
// a bound VM port with a group and a tunnel endpoint stops cleanly on
// SIGTERM. Root and
// taps only, else skipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>

#include "common/testing/files.h"
#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "platform/hxktest/admin_client.h"

namespace {

using namespace std::chrono_literals;
using ozn::testing::NetNamespace;

TEST(Gnl2HostTest, HostWithTheOverlayEnabledStopsOnSigterm) {
  std::string why;
  if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and taps";
  std::unique_ptr<NetNamespace> ns = NetNamespace::Create("g2h", &why);
  if (!ns) GTEST_SKIP() << why;
  ASSERT_TRUE(ns->Ip({"link", "add", "uplink0", "type", "veth", "peer", "name", "uplink0p"}));
  ASSERT_TRUE(ns->Ip({"link", "set", "uplink0", "up"}));
  ASSERT_TRUE(ns->Ip({"link", "set", "uplink0p", "up"}));
  ozn::testing::TempDir dir("gnl2-host");
  const std::string root = (dir.path() / "root").string();
  std::ostringstream yaml;
  yaml << "name: g2h\nroot: " << root << "\npcpus: 2\nmodulePath: [" << HXK_MODULE_DIR << "]\n"
       << "netstacks: [vxlan]\n"
       << "modules: [oznt-core, oznt-traceflow, oznt-fc, oznt-bfd, ozn-vswitch, oznt-swsec, ozn_gnl2]\n"
       << "portsets:\n  - name: vs0\n    gnsId: gns-g2h\n    ports:\n"
       << "      - {name: uplink0, uplink: true, backend: packet, zvPort: zv-up}\n"
       << "      - {name: vmk0, backend: tap, netns: " << ns->name()
       << ", client: hxknic, vlan: 0, mac: \"02:00:00:09:00:01\", zvPort: zv-vmk0}\n"
       << "      - {name: vm1.eth0, backend: tap, netns: " << ns->name()
       << ", mac: \"02:00:00:50:00:01\", vm: uuid-1, zvPort: zv-1}\n";
  const std::string file = dir.file("host.yaml");
  ozn::testing::WriteFile(file, yaml.str());
  ozn::testing::ProcessOptions po;
  po.merge_stderr = true;
  ozn::testing::Subprocess host(ns->Exec({HXKHOST_PATH, "--config", file}), po);
  ASSERT_TRUE(host.WaitForOutput("hxkhost ready", 60s)) << host.out();
  hxk::test::AdminClient admin(root + "/host.sock");
  ASSERT_TRUE(admin.connected());
  admin.SetTimeout(30s);
  auto portId = [&](const std::string& port) {
    std::string dump = admin.Ask("dump");
    size_t at = dump.find("port=" + port + " ");
    std::smatch m;
    std::string rest = at == std::string::npos ? "" : dump.substr(at, 200);
    return std::regex_search(rest, m, std::regex(R"( id=(\S+))")) ? m[1].str() : "";
  };
  ASSERT_EQ(admin.Ask("property set vs0 com.talvor.ozn.gnl2.enabled true"), "ok");
  ASSERT_EQ(admin.Ask("property set port:" + portId("vmk0") + " com.talvor.ozn.vxlan.hxknic 0x00000001"), "ok");
  // The group key too: a port record keeping it outlived its switch port.
  ASSERT_EQ(admin.Ask("property set port:" + portId("vm1.eth0") + " com.talvor.net.vxlan.mcastip 0xef010101"), "ok");
  ASSERT_EQ(admin.Ask("property set port:" + portId("vm1.eth0") + " com.talvor.net.vxlan.id 0x00001389"), "ok");

  // Unloading waits for every object of the overlay: those of a switch the
  // host still runs used to keep it waiting for good.
  host.Kill(SIGTERM);
  ASSERT_TRUE(host.Wait(60s)) << "still running after SIGTERM:\n" << host.out().substr(host.out().size() > 4000 ? host.out().size() - 4000 : 0);
  EXPECT_EQ(host.exit_code(), 0) << host.out();
  EXPECT_NE(host.out().find("hxkhost stopped"), std::string::npos) << host.out();
  EXPECT_NE(host.out().find("VXLAN instance[vs0] destroyed"), std::string::npos) << host.out();
}

}  // namespace
