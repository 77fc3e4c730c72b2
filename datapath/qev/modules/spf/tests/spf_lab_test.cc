// The service path with real peers (root only): a guest and a peer in their
// own network namespaces ping each other over the switch while a service
// VM namespace runs a forwarding loop that sends every frame it gets back
// out of its one interface. The guest's requests go through the service VM
// and come back; the replies go straight.
#include <unistd.h>

#include <chrono>

#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/wait.h"
#include "spf_fixture.h"

namespace spftest {
namespace {

using ozn::testing::NetNamespace;
using ozn::testing::Subprocess;

const Mac kSpG = {0x02, 0xaa, 0, 0, 0, 0x01};

// Reads frames that arrive on the interface and sends each back out.
constexpr const char* kLoop =
    "import socket,sys\n"
    "s=socket.socket(socket.AF_PACKET,socket.SOCK_RAW,socket.htons(3))\n"
    "s.bind((sys.argv[1],0))\n"
    "print('looping',flush=True)\n"
    "while True:\n"
    "  d,a=s.recvfrom(65535)\n"
    "  if a[2]!=socket.PACKET_OUTGOING: s.send(d)\n";

class SpfLabTest : public SpfTest {
 protected:
  void SetUp() override {
    if (access("/usr/bin/python3", X_OK) != 0 || access("/usr/sbin/ethtool", X_OK) != 0)
      GTEST_SKIP() << "python3 or ethtool is not installed";
    std::string why;
    sw_ = NetNamespace::Create("spfs", &why);
    if (!sw_) GTEST_SKIP() << "no network namespaces: " << why;
    for (const char* tag : {"spfg", "spfp", "spfv"}) {
      vms_.push_back(NetNamespace::Create(tag, &why));
      ASSERT_TRUE(vms_.back()) << why;
    }
    // guest 1, peer 2, service VM 3: veth "swN" in the switch namespace,
    // "vmN" inside the VM's.
    for (int i = 0; i < 3; ++i) {
      const std::string n = std::to_string(i + 1), vm = "vm" + n;
      ASSERT_TRUE(sw_->Ip({"link", "add", "sw" + n, "type", "veth", "peer", "name", vm, "netns", vms_[i]->name()}));
      ASSERT_TRUE(sw_->Ip({"link", "set", "sw" + n, "up"}));
      char mac[18];
      std::snprintf(mac, sizeof mac, "02:00:00:00:10:%02x", i + 1);
      ASSERT_TRUE(vms_[i]->Ip({"link", "set", vm, "address", mac, "up"}));
      if (i < 2) {
        ASSERT_TRUE(vms_[i]->Ip({"addr", "add", "10.78.0." + n + "/24", "dev", vm}));
      }
      ozn::testing::ProcessResult r = ozn::testing::RunProcess(vms_[i]->Exec({"ethtool", "-K", vm, "tx", "off"}));
      ASSERT_TRUE(r.ok()) << r.Describe();
    }
    up_ = true;
    SpfTest::SetUp();
    for (int i = 0; i < 3; ++i) {
      auto back = hxk::net::PacketPort::Open("sw" + std::to_string(i + 1), sw_->name(), &why);
      ASSERT_TRUE(back) << why;
      port_[i] = AddVm("vm" + std::to_string(i + 1), static_cast<uint8_t>(i + 1), back);
    }
  }
  void TearDown() override {
    loop_.reset();
    if (up_) SpfTest::TearDown();
  }

  bool up_ = false;
  std::unique_ptr<NetNamespace> sw_;
  std::vector<std::unique_ptr<NetNamespace>> vms_;
  std::unique_ptr<Subprocess> loop_;
  hxk_PortID port_[3] = {};
};

TEST_F(SpfLabTest, PingsFromTheGuestGoThroughAServiceVmLoop) {
  hxk_PortID g = port_[0], s = port_[2];
  ASSERT_EQ(Enable(), HXK_OK);
  ASSERT_EQ(MakeGuest(g, kSpG), HXK_OK);
  ASSERT_EQ(MakeService(s), HXK_OK);
  Classify(g, kSpG, VmMac(3));
  Proxy(s, kSpG, kSpfMac);
  loop_ = std::make_unique<Subprocess>(vms_[2]->Exec({"/usr/bin/python3", "-c", kLoop, "vm3"}));
  ASSERT_TRUE(loop_->started()) << loop_->error();
  ASSERT_TRUE(loop_->WaitForOutput("looping", std::chrono::seconds(10))) << loop_->err();
  ozn::testing::ProcessResult ping =
      ozn::testing::RunProcess(vms_[0]->Exec({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.78.0.2"}));
  EXPECT_TRUE(ping.ok()) << ping.Describe();
  EXPECT_NE(ping.out.find("3 received"), std::string::npos) << ping.out;
  // Every request the guest sent went out to the service VM and came back.
  uint64_t steered = Gvm(g, 0, 2), returned = Gvm(g, 0, 3);
  EXPECT_GE(steered, 3u);
  EXPECT_EQ(returned, steered);
  EXPECT_EQ(Svm(s, 2), steered);  // fromSvmForwardedPkts
}

}  // namespace
}  // namespace spftest
