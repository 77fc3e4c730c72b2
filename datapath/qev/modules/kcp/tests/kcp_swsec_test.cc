// The agent turns on switch security through port properties; what the
// port then learns by ARP comes back to the agent as the VIF's bindings.
#include "kcp_fixture.h"
#include "platform/hxktest/frames.h"

namespace ozn::kcp::testing {
namespace {

using ozn::testing::Eventually;

class KcpSwSecTest : public KcpTest {};

Bytes ArpFrom(const Mac& mac, const std::array<uint8_t, 4>& ip) {
  Bytes f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  f.insert(f.end(), mac.begin(), mac.end());
  f.insert(f.end(), {0x08, 0x06, 0, 1, 0x08, 0, 6, 4, 0, 1});
  f.insert(f.end(), mac.begin(), mac.end());
  f.insert(f.end(), ip.begin(), ip.end());
  f.insert(f.end(), 6, 0);
  f.insert(f.end(), {10, 0, 0, 1});
  // The fields so far make 42 bytes (14 of Ethernet header, 28 of ARP), so zeros pad the frame to
  // 60.
  f.resize(60, 0);
  return f;
}

TEST_F(KcpSwSecTest, SnoopedBindingsReachTheAgent) {
  hxk_Portset* ps = MakeSwitch();
  Port vm = AddVm(ps, 1);
  Track(ps);
  ASSERT_FALSE(Agent().OpenSession(3).empty());
  // Key 43: switch security on; key 42: ARP snooping (byte 0).
  ASSERT_EQ(Apply(Update({PropElement(KCP_UPDATE_PORT_PROP, KCP_OP_UPDATE,
                                      {{vm.zv, {{43, Text0("true")}, {42, Bytes{1, 0}}}}})})),
            0);
  EXPECT_EQ(PortProp(vm.id, "com.talvor.vswitch.port.swsec.discovery"), std::optional<Bytes>(Bytes{1, 0}));

  hxk_PktList l;
  hxk_PktListInit(&l);
  hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(ArpFrom(vm.mac, {10, 0, 0, 5})));
  ASSERT_EQ(hxk_PortInput(vm.id, &l), HXK_OK);

  // VIF reports without bindings may arrive earlier, so the wait passes over them and stops at the
  // first one that carries a binding.
  std::vector<Bytes> got = Agent().Until([](const Decoded& d) {
    return d.elemType == KCP_UPDATE_VIF && !d.vifs.empty() && d.vifs[0].bindings && !d.vifs[0].bindings->empty();
  });
  ASSERT_FALSE(got.empty());
  Decoded d = Decode(got.back());
  ASSERT_TRUE(d.ok) << d.error;
  ASSERT_EQ(d.vifs.size(), 1u);
  EXPECT_EQ(d.vifs[0].vifId, "vif-1");
  const std::vector<Binding>& b = *d.vifs[0].bindings;
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(b[0].v4);
  EXPECT_EQ(b[0].mac, vm.mac);
  EXPECT_EQ((std::array<uint8_t, 4>{b[0].addr[0], b[0].addr[1], b[0].addr[2], b[0].addr[3]}),
            (std::array<uint8_t, 4>{10, 0, 0, 5}));
  EXPECT_EQ(b[0].method, 2) << "learnt by ARP";
}

}  // namespace
}  // namespace ozn::kcp::testing
