// A VM's IP bindings on the channel: what switch security snooped from the
// VM's ARP and ND goes to the agent when it turns ARP proxy on for the
// network, the IPv4 bindings again in every new session, in as many
// messages as the agent's message limit asks for; none once ARP proxy is off.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "gnl2_switch_fixture.h"
#include "hxk/gns.h"
#include "hxk/gns_host.h"
#include "hxk/portset_class.h"

namespace gnl2test {
namespace {

class Gnl2VmIpTest : public Gnl2Vm1Test {
 protected:
  void Configure(uint16_t item, const std::string& hex) {
    ASSERT_TRUE(agent_.Send(Msg(GNL2_MSG_CONFIGURE, Tlv(item, Hex(hex)))));
  }
  static std::string MacHex(int vm) {
    char b[16];
    std::snprintf(b, sizeof b, "0200000010%02x", vm);
    return b;
  }
  // ARP requests from VM `vm` for 10.0.0.254, each from its own address.
  void Arp(int first, int count, int vm = 1, hxk_PortID port = 0) {
    for (int i = first; i < first + count; ++i) {
      Bytes f = Hex("ffffffffffff " + MacHex(vm) + " 0806 0001 0800 06 04 0001 " + MacHex(vm));
      for (int b : {10, 0, 0, i}) f.push_back(static_cast<uint8_t>(b));
      for (uint8_t b : Hex("000000000000 0a0000fe")) f.push_back(b);
      f.resize(60, 0);
      Send(port ? port : vm1_, f);
    }
  }
  // An unsolicited neighbour advertisement of VM `vm` for 2001:db8::5.
  void Advertise(int vm = 1, hxk_PortID port = 0) {
    Send(port ? port : vm1_,
         Hex("333300000001 " + MacHex(vm) + " 86dd 60000000 0020 3a ff 20010db8000000000000000000000005"
             " ff020000000000000000000000000001 8800 0000 20000000 20010db8000000000000000000000005 0201 " +
             MacHex(vm)));
  }
  // The entries of VM IP messages as "address mac", and the messages' heads
  // (type, length, TLV, TLV length, instance, VNI, numDel) one by one.
  struct VmIps {
    std::vector<std::string> heads;
    std::set<std::string> entries;
  };
  static VmIps Split(const std::vector<std::string>& hexMessages) {
    VmIps out;
    for (const std::string& hex : hexMessages) {
      const Bytes m = Hex(hex);
      if (m.size() < 18 || gnl2wire::Be16(m.data()) != GNL2_MSG_UPDATE || gnl2wire::Be16(m.data() + 4) != GNL2_TLV_VM_IPV4)
        continue;
      out.heads.push_back(ToHex(Bytes(m.begin(), m.begin() + 18)));
      for (size_t at = 18; at + 10 <= m.size(); at += 10)
        out.entries.insert(ToHex(Bytes(m.begin() + at, m.begin() + at + 4)) + " " +
                           ToHex(Bytes(m.begin() + at + 4, m.begin() + at + 10)));
    }
    return out;
  }
  std::vector<std::string> Heads(const std::vector<int>& counts) {
    std::vector<std::string> h;
    for (int n : counts) {
      char b[64];
      std::snprintf(b, sizeof b, "0005%04x0002%04x%s000013890000", 18 + 10 * n, 14 + 10 * n, inst_.c_str());
      h.push_back(b);
    }
    return h;
  }
  // ARP proxy on for the network, then VM 2 on its port with `count` ARP
  // addresses from 10.0.0.`first` snooped, not bound yet.
  hxk_PortID SnoopedVm2(int first, int count) {
    Configure(GNL2_CFG_ARP_PROXY, inst_ + " 00001389 01");
    EXPECT_EQ(agent_.AskOutOfSync(), 0);
    const hxk_PortID vm2 = AddVm(2);
    Snoop(vm2);
    host().drainEvents();
    Arp(first, count, 2, vm2);
    return vm2;
  }
  // The VM IP message of VM 2's binding 10.0.0.31 alone, added or withdrawn.
  std::string Vm2Binding(bool withdrawn) const {
    return "0005001c00020018" + inst_ + "00001389" + (withdrawn ? "0001" : "0000") + "0a00001f" + MacHex(2);
  }
  static std::set<std::string> Addresses(int count, int first = 1, int vm = 1) {
    std::set<std::string> s;
    for (int i = first; i < first + count; ++i) {
      char b[32];
      std::snprintf(b, sizeof b, "0a0000%02x ", i);
      s.insert(b + MacHex(vm));
    }
    return s;
  }
};

TEST_F(Gnl2VmIpTest, SnoopedBindingsGoToTheAgentWithARPProxyAndInEveryNewSession) {
  Snoop(vm1_);
  host().drainEvents();
  Arp(1, 25);
  Advertise();
  // At most 104 bytes of entries a message: ten bindings.
  Configure(GNL2_CFG_MAX_MSG_LEN, "0076");
  Configure(GNL2_CFG_ARP_PROXY, inst_ + " 00001389 01");
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(ToHex(agent_.NextOf(GNL2_MSG_UPDATE)));
  EXPECT_EQ(agent_.AskOutOfSync(), 0);
  VmIps ips = Split(got);
  EXPECT_EQ(ips.heads, Heads({10, 10, 5}));
  EXPECT_EQ(ips.entries, Addresses(25));
  // The IPv6 binding after them.
  EXPECT_EQ(got[3], "0005002800030024" + inst_ + "000013890000" + "20010db8000000000000000000000005020000001001");

  // A new session: the network's join, then its bindings, then the end.
  OpenSession(2);
  std::vector<std::string> sync = RestOfSync();
  ASSERT_GE(sync.size(), 5u);
  EXPECT_EQ(sync[1], "0003000d" + inst_ + "0000138901");
  ips = Split(sync);
  EXPECT_EQ(ips.heads, Heads({10, 10, 5}));
  EXPECT_EQ(ips.entries, Addresses(25));
  EXPECT_EQ(agent_.AskOutOfSync(), 0);

  // ARP proxy off: the bindings leave the tables, the next session has none.
  Configure(GNL2_CFG_ARP_PROXY, inst_ + " 00001389 00");
  EXPECT_EQ(agent_.AskOutOfSync(), 0);
  const size_t notEnabled = LogCount("ARP proxy not enabled");
  OpenSession(3);
  sync = RestOfSync();
  EXPECT_FALSE(sync.empty());
  EXPECT_TRUE(Split(sync).heads.empty());
  EXPECT_EQ(LogCount("ARP proxy not enabled"), notEnabled + 1);
}

// VM 2 is bound after switch security learned its addresses: the binding
// itself reports them. Its MAC changing withdraws them under the old MAC.
TEST_F(Gnl2VmIpTest, ABoundPortReportsItsSnoopedBindingsAndAMacChangeWithdrawsThem) {
  const hxk_PortID vm2 = SnoopedVm2(31, 3);
  Advertise(2, vm2);
  ASSERT_EQ(BindPort(vm2, 5001), HXK_OK);
  const std::string v6 = "20010db8000000000000000000000005" + MacHex(2);
  std::vector<std::string> got = {ToHex(agent_.NextOf(GNL2_MSG_UPDATE)), ToHex(agent_.NextOf(GNL2_MSG_UPDATE))};
  VmIps ips = Split(got);
  EXPECT_EQ(ips.heads, Heads({3}));
  EXPECT_EQ(ips.entries, Addresses(3, 31, 2));
  EXPECT_EQ(got[1], "0005002800030024" + inst_ + "000013890000" + v6);
  EXPECT_EQ(agent_.AskOutOfSync(), 0);

  // The guest takes another MAC; the switch tells of it with its L2 address
  // message.
  hxk_EthFRP frp{};
  frp.flags = HXK_ETH_FILTER_UNICAST;
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0x20, 0x02};
  std::memcpy(frp.unicastAddr, mac, 6);
  ASSERT_EQ(hxk::net::Switch::Get().SetPortFRP(vm2, frp), HXK_OK);
  ASSERT_EQ(hxk_PortsetPostMessage(ps_, vm2, 16, nullptr), HXK_OK);
  got = {ToHex(agent_.NextOf(GNL2_MSG_UPDATE)), ToHex(agent_.NextOf(GNL2_MSG_UPDATE))};
  ips = Split(got);
  ASSERT_EQ(ips.heads.size(), 1u);
  EXPECT_EQ(ips.heads[0], "000500300002002c" + inst_ + "000013890003");
  EXPECT_EQ(ips.entries, Addresses(3, 31, 2));
  EXPECT_EQ(got[1], "0005002800030024" + inst_ + "000013890001" + v6);
  EXPECT_EQ(agent_.AskOutOfSync(), 0);
}

// A port that leaves its network withdraws its bindings at the agent and
// takes them out of the IP tables: the next port to load the same address
// meets no binding of a port that is gone.
TEST_F(Gnl2VmIpTest, APortThatLeavesTakesItsBindingsWithIt) {
  const hxk_PortID vm2 = SnoopedVm2(31, 1);
  Snoop(vm1_);
  host().drainEvents();
  ASSERT_EQ(BindPort(vm2, 5001), HXK_OK);
  EXPECT_EQ(ToHex(agent_.NextOf(GNL2_MSG_UPDATE)), Vm2Binding(false));
  ASSERT_EQ(BindPort(vm2, 0), HXK_OK);
  EXPECT_EQ(ToHex(agent_.NextOf(GNL2_MSG_UPDATE)), Vm2Binding(true));
  EXPECT_EQ(agent_.AskOutOfSync(), 0);
  // vm1 takes the address over; ARP proxy again loads what it snooped.
  Arp(31, 1);
  Configure(GNL2_CFG_ARP_PROXY, inst_ + " 00001389 00");
  Configure(GNL2_CFG_ARP_PROXY, inst_ + " 00001389 01");
  VmIps ips;
  for (int i = 0; i < 3 && ips.entries.empty(); ++i) ips = Split({ToHex(agent_.NextOf(GNL2_MSG_UPDATE))});
  EXPECT_EQ(ips.entries, Addresses(1, 31));
  EXPECT_EQ(agent_.AskOutOfSync(), 0);
}

// The port's binding cleared and set again: its VM address is withdrawn at
// the agent and reported again. Each round is two changes of the port's MAC;
// the twentieth within a second excludes the port from the control plane:
// the switch is told and the agent hears nothing more of the port until it
// leaves its network and joins again.
TEST_F(Gnl2VmIpTest, ABindingClearedAndSetTooOftenIsExcludedUntilThePortLeaves) {
  const hxk_PortID vm2 = SnoopedVm2(31, 1);
  const std::string add = Vm2Binding(false), del = Vm2Binding(true);
  ASSERT_EQ(BindPort(vm2, 5001), HXK_OK);
  EXPECT_EQ(ToHex(agent_.NextOf(GNL2_MSG_UPDATE)), add);
  hxk::gns::TakeEvents();
  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(hxk_GNSPortDataClear(vm2, "com.talvor.net.vxlan.id"), HXK_OK);
    host().drainEvents();
    EXPECT_EQ(ToHex(agent_.NextOf(GNL2_MSG_UPDATE)), del);
    ASSERT_EQ(BindPort(vm2, 5001), HXK_OK);
    if (round < 10) {
      EXPECT_EQ(ToHex(agent_.NextOf(GNL2_MSG_UPDATE)), add);
    }
  }
  const size_t skipped = agent_.skipped().size();
  EXPECT_EQ(agent_.AskOutOfSync(), 0);
  EXPECT_EQ(agent_.skipped().size(), skipped) << "nothing reported of the excluded port";
  char line[80];
  std::snprintf(line, sizeof line, "Port[%u] state update too fast. Excluded from control plane", unsigned(vm2));
  EXPECT_EQ(LogCount(line), 1u);
  std::vector<std::string> events;
  for (const auto& e : hxk::gns::TakeEvents())
    events.push_back(std::string(e.event.name) + " " + e.event.args[0].name + "=" + e.event.args[0].value);
  EXPECT_EQ(events, std::vector<std::string>{"com.talvor.vxlan.port.cpexclude vxlanID=5001"});

  // Leaving the network ends the exclusion: the next binding reports again.
  ASSERT_EQ(BindPort(vm2, 0), HXK_OK);
  ASSERT_EQ(BindPort(vm2, 5001), HXK_OK);
  EXPECT_EQ(ToHex(agent_.NextOf(GNL2_MSG_UPDATE)), add);
  EXPECT_EQ(agent_.AskOutOfSync(), 0);
}

}  // namespace
}  // namespace gnl2test
