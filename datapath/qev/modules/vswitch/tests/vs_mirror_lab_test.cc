// The whole mirror path on a loaded switch (root, else skipped): one table
// set through the port key copies what vm1 sends to vm3 and, as ERSPAN III,
// over the "mirror" stack in one namespace to a raw GRE receiver in
// another; the receiver's packets hold the frames as sent and tshark reads
// their ERSPAN headers.
#include <unistd.h>

#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "datapath/qev/modules/vswitch/tests/mirror_fixture.h"
#include "datapath/qev/modules/vswitch/tests/vs_fixture.h"
#include "hxk/gns_host.h"
#include "hxk/netstack.h"
#include "hxk/netstack_host.h"

namespace ozn::vswitch::testing {
namespace {

namespace mt = ozn::vswitch::mirror::testing;

class MirrorSwitchLabTest : public VSwitchTest {
 protected:
  void SetUp() override {
    VSwitchTest::SetUp();
    std::string why;
    tx_ = ozn::testing::NetNamespace::Create("vmtx", &why);
    if (tx_) rx_ = ozn::testing::NetNamespace::Create("vmrx", &why);
    if (!rx_) GTEST_SKIP() << "no namespaces: " << why;
    ASSERT_TRUE(tx_->Ip({"link", "add", "vtx", "type", "veth", "peer", "name", "vrx", "netns", rx_->name()}));
    for (auto* ns : {tx_.get(), rx_.get()}) {
      const std::string dev = ns == tx_.get() ? "vtx" : "vrx";
      ASSERT_TRUE(ns->Ip({"addr", "add", ns == tx_.get() ? "192.0.2.1/24" : "192.0.2.2/24", "dev", dev}));
      ASSERT_TRUE(ns->Ip({"link", "set", dev, "up"}));
    }
    ASSERT_EQ(hxk::stack::AddNetstack(host(), "mirror", tx_->name()), HXK_OK);
    ASSERT_EQ(hxk::stack::AddNetstack(host(), "rx", rx_->name()), HXK_OK);
    hxk_TcpipInstance rx = nullptr;
    ASSERT_EQ(hxk_TcpipInstanceLookupByName("rx", &rx), HXK_OK);
    ASSERT_EQ(hxk_SocketCreateOnInstance(HXK_AF_INET, HXK_SOCK_RAW, 47, rx, &rx4_), HXK_OK);
    hxk_TcpipInstanceRelease(rx);
    ps_ = MakeSwitch();
    for (int i = 1; i <= 3; ++i) {
      vm_[i] = AddVm(ps_, i);
      hxk::gns::SetPortFlags(vm_[i].id, HXK_GNS_PORT_FLAG_LINK_UP);
    }
  }
  void TearDown() override {
    if (rx4_) hxk_SocketClose(rx4_);
    VSwitchTest::TearDown();
  }
  std::vector<Bytes> Receive(size_t want) {
    std::vector<Bytes> got;
    EXPECT_TRUE(ozn::testing::Eventually([&] {
      uint8_t buf[9000];
      uint32_t n = 0;
      uint8_t addr[28];
      while (hxk_SocketRecvFrom(rx4_, 0, addr, buf, sizeof buf, &n) == HXK_OK) got.emplace_back(buf, buf + n);
      return got.size() >= want;
    }));
    return got;
  }
  std::unique_ptr<ozn::testing::NetNamespace> tx_, rx_;
  hxk_Socket rx4_ = nullptr;
  hxk_Portset* ps_ = nullptr;
  Port vm_[4];
};

TEST_F(MirrorSwitchLabTest, CopiesReachAPortAndARemoteReceiver) {
  mirror::SessionRec local = mt::Session("local", mirror::kZVPort);
  mirror::SessionRec remote = mt::Session("remote", mirror::kERMirrorSrc);
  remote.encapType = mirror::kEncapERSPAN3;
  remote.stack = 1;
  remote.erspanID = 0x155;
  remote.erspanCOS = 2;
  remote.snapLen = 100;
  mt::Table t;
  t.Add(local, {mt::Ent(mirror::kEntZVPort, "zv-3")}, {mt::Ent(mirror::kEntZVPort, "zv-1")}, {});
  t.Add(remote, {mt::IPv4(192, 0, 2, 2)}, {mt::Ent(mirror::kEntZVPort, "zv-1")}, {});
  ASSERT_EQ(PortProp(vm_[1].id, "com.talvor.vswitch.port.mirrorSessions", t.Bytes()), HXK_OK);

  const std::vector<Bytes> frames = {EthFrame(vm_[2].mac, vm_[1].mac, -1, 0x88b5, 80),
                                     EthFrame(vm_[2].mac, vm_[1].mac, -1, 0x88b5, 300)};
  Send(vm_[1].id, frames);
  EXPECT_EQ(Got(vm_[2]), frames);
  EXPECT_EQ(Got(vm_[3]), frames);
  std::vector<Bytes> got = Receive(frames.size());
  ASSERT_EQ(got.size(), frames.size());
  std::vector<Bytes> pcapFrames;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes& g = got[i];
    const size_t ip = (g[0] & 0xf) * 4u, erspan = ip + 4 + 4, inner = erspan + 12;  // GRE with sequence, ERSPAN III
    ASSERT_GT(g.size(), inner);
    const size_t len = std::min<size_t>(frames[i].size(), 100);
    EXPECT_EQ(Bytes(g.begin() + inner, g.end()), Bytes(frames[i].begin(), frames[i].begin() + len));
    // For tshark: an Ethernet header in front of the IP packet.
    Bytes f = {0, 0x50, 0x56, 0, 0, 0x10, 0, 0x50, 0x56, 0, 0, 0x11, 0x08, 0x00};
    f.insert(f.end(), g.begin(), g.end());
    pcapFrames.push_back(f);
  }
  ozn::testing::TempDir dir("vs-mirror-lab");
  const std::string pcap = (dir.path() / "copies.pcap").string();
  ASSERT_TRUE(hxk::net::WritePcap(pcap, pcapFrames));
  const std::string fields = ozn::testing::OutputOrFail(
      {"tshark", "-r", pcap, "-T", "fields", "-E", "separator=;", "-e", "gre.proto", "-e", "gre.sequence_number",
       "-e", "erspan.version", "-e", "erspan.spanid", "-e", "erspan.cos", "-e", "erspan.truncated", "-e",
       "erspan.direction", "-e", "eth.type"});
  // Sequence numbers count the session's frames; the 300-byte frame was cut.
  EXPECT_EQ(fields,
            "0x22eb;0;2;341;2;0;0;0x0800,0x88b5\n"
            "0x22eb;1;2;341;2;1;0;0x0800,0x88b5\n");
}

}  // namespace
}  // namespace ozn::vswitch::testing
