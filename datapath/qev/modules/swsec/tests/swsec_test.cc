// Switch security on one VM port: its properties, the spoof guard and the
// other frame checks, DHCP and ARP snooping into the port database, aging,
// what hostile DHCP does (nothing), and look-ups beside destruction.
#include <atomic>
#include <thread>

#include "common/testing/wait.h"
#include "swsec_fixture.h"

namespace ozn::swsec::testing {
namespace {

using ozn::testing::Eventually;
using namespace std::chrono_literals;

const Ip4 kIp{10, 0, 0, 5};
const Mac kForged{0x02, 0, 0, 0, 0x66, 0x66};

// Writes as the host's property layer delivers them, and their answers.
TEST_F(SwSecTest, PropertyValuesAreCheckedBeforeAnythingIsConfigured) {
  SecurityValue three;
  three.features = SEC_PORT_SPOOFGUARD | SEC_SWITCH_SPOOFGUARD | SEC_BPDU_FILTER;
  three.switchList = {Entry(SWSEC_ENTRY_MAC, 0, VmMac(1), {})};
  three.portList = {Entry(SWSEC_ENTRY_IPV4, 0, {}, kIp), Entry(SWSEC_ENTRY_MAC, 0, VmMac(1), {})};
  three.bpdu = {{0x01, 0x80, 0xc2, 0, 0, 0}, {0x01, 0x80, 0xc2, 0, 0, 1}, {0x01, 0x80, 0xc2, 0, 0, 2}};
  Bytes sec = three.Build();
  ASSERT_EQ(sec.size(), 146u);
  Bytes shortSec(sec.begin(), sec.end() - 1);
  Bytes badIgnore = {1, 0, 0, 0};
  badIgnore.resize(36, 0);  // one entry, no selector
  Bytes allBpdu = [] {
    SecurityValue v;
    v.features = SEC_BPDU_FILTER;
    for (int i = 0; i < 16; ++i) v.bpdu.push_back({0x01, 0x80, 0xc2, 0, 0, uint8_t(i)});
    for (Mac m : {Mac{0, 0xe0, 0x2b, 0, 0, 0}, Mac{0, 0xe0, 0x2b, 0, 0, 4}, Mac{0, 0xe0, 0x2b, 0, 0, 6},
                  Mac{1, 0, 0x0c, 0, 0, 0}, Mac{1, 0, 0x0c, 0xcc, 0xcc, 0xcc}, Mac{1, 0, 0x0c, 0xcc, 0xcc, 0xcd},
                  Mac{1, 0, 0x0c, 0xcd, 0xcd, 0xcd}})
      v.bpdu.push_back(m);
    for (int i = 0; i < 8; ++i) v.bpdu.push_back({1, 0, 0x0c, 0xcc, 0xcc, uint8_t(0xc0 + i)});
    return v.Build();
  }();
  SecurityValue badMac;
  badMac.features = SEC_PORT_SPOOFGUARD;
  badMac.portList = {Entry(SWSEC_ENTRY_MAC, 0, {0x01, 0, 0, 0, 0, 1}, {})};

  // Before the port is enabled there is no filter.
  EXPECT_EQ(Set(kDiscovery, Bytes{1, 1}), HXK_NOT_FOUND);
  EXPECT_EQ(Set(kSecurity, sec), HXK_NOT_FOUND);

  struct Case {
    const char* key;
    Bytes value;
    HXK_ReturnStatus want;
  } cases[] = {
      {kEnabled, Bytes{'y', 'e', 's'}, HXK_BAD_PARAM},
      {kEnabled, Bytes{'t'}, HXK_OK},
      {kEnabled, Bytes{'t', 'r', 'u'}, HXK_OK},  // the same filter kept
      {kDiscovery, Bytes{1}, HXK_BAD_PARAM},
      {kDiscovery, Bytes{1, 1, 9}, HXK_OK},
      {kDiscoveryV6, Bytes(13, 0), HXK_BAD_PARAM},
      {kDiscoveryV6, Bytes(14, 0), HXK_OK},
      {kIgnoreList, badIgnore, HXK_BAD_PARAM},
      {kIgnoreList, Bytes{2, 0, 0, 0, 0}, HXK_BAD_PARAM},  // says two entries, holds none
      {kIgnoreList, Bytes{0xff, 0xff, 0xff, 0xff}, HXK_BAD_PARAM},
      {kSecurity, shortSec, HXK_BAD_PARAM},
      {kSecurity, Bytes(31, 0), HXK_BAD_PARAM},
      {kSecurity, allBpdu, HXK_BAD_PARAM},
      {kSecurity, badMac.Build(), HXK_BAD_PARAM},
      {kSecurity, sec, HXK_OK},
  };
  for (const Case& c : cases) EXPECT_EQ(Set(c.key, c.value), c.want) << c.key << " of " << c.value.size();
  EXPECT_EQ(LogCount("Filter is already created for port"), 1u);

  // Written false: the filter goes, and with it what needs one.
  ASSERT_EQ(Set(kEnabled, std::string("false")), HXK_OK);
  EXPECT_EQ(Set(kSecurity, sec), HXK_NOT_FOUND);
  uint32_t n = 0;
  EXPECT_EQ(SwSec_PortDBGetNumEntries(vm_, 2, &n), HXK_NOT_FOUND);
}

// The spoof guard on what the VM sends: addresses must match the lists;
// ARP probes and link-local ARP pass; server replies pass unchecked.
TEST_F(SwSecTest, SpoofGuardDropsForgedSourcesAndMirrorsThePortList) {
  Enable();
  SecurityValue v;
  v.features = SEC_PORT_SPOOFGUARD;
  v.portList = {Entry(SWSEC_ENTRY_IPV4 | SWSEC_ENTRY_MAC, 0, VmMac(1), kIp)};
  ASSERT_EQ(Set(kSecurity, v.Build()), HXK_OK);

  const Mac bcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, peer{0x02, 0, 0, 0, 0x99, 1};
  auto udp = [&](const Mac& src, const Ip4& from, uint16_t dport = 9) {
    return hxk::testing::UdpFrame(Ip4Header{src, peer, -1, from, {10, 0, 0, 9}}, 1000, dport, Bytes(8, 0));
  };
  struct Case {
    const char* what;
    Bytes frame;
    bool passes;
  } cases[] = {
      {"listed address and MAC", udp(VmMac(1), kIp), true},
      {"forged IPv4 source", udp(VmMac(1), {10, 0, 0, 6}), false},
      {"forged MAC", udp(kForged, kIp), false},
      {"DHCP server reply from the VM", udp(VmMac(1), {10, 0, 0, 77}, 68), true},
      {"ARP of the listed pair", Arp(1, VmMac(1), VmMac(1), kIp, {10, 0, 0, 9}), true},
      {"ARP forging the sender", Arp(1, VmMac(1), VmMac(1), {10, 0, 0, 6}, {10, 0, 0, 9}), false},
      {"ARP whose source MAC differs from its sender", Arp(1, kForged, VmMac(1), kIp, {10, 0, 0, 9}), false},
      {"ARP probe", Arp(1, kForged, kForged, {0, 0, 0, 0}, kIp), true},
      {"link-local ARP", Arp(1, kForged, kForged, {169, 254, 3, 4}, {169, 254, 3, 5}), true},
      {"non-IP from the listed MAC", Raw(bcast, VmMac(1), 0x88b5), true},
      {"non-IP from another MAC", Raw(bcast, kForged, 0x88b5), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Send({c.frame}), c.passes ? 1u : 0u) << c.what;

  // The port list is in the flow cache's table under this port.
  FC_SpoofguardHash* table = FC_PortsetSpoofguardHash(FC_GetPortsetData(ps_));
  ASSERT_NE(table, nullptr);
  FC_SpoofguardKey key{};
  const Mac mine = VmMac(1);
  std::copy(mine.begin(), mine.end(), key.mac);
  key.portID = vm_;
  key.keyLen = 20;
  std::copy(kIp.begin(), kIp.end(), key.addr);
  EXPECT_TRUE(FC_SpoofguardHashFind(table, &key));
  // A new value replaces the old entries there.
  v.portList = {Entry(SWSEC_ENTRY_IPV4 | SWSEC_ENTRY_MAC, 0, VmMac(1), {10, 0, 0, 7})};
  ASSERT_EQ(Set(kSecurity, v.Build()), HXK_OK);
  EXPECT_FALSE(FC_SpoofguardHashFind(table, &key));
  EXPECT_EQ(Send({udp(VmMac(1), {10, 0, 0, 7})}), 1u);
}

TEST_F(SwSecTest, BpduFilterNonIpBlockAndGroupLimits) {
  Enable();
  const Mac stp{0x01, 0x80, 0xc2, 0, 0, 0}, lacp{0x01, 0x80, 0xc2, 0, 0, 2}, lldp{0x01, 0x80, 0xc2, 0, 0, 0x0e};
  SecurityValue v;
  v.features = SEC_BPDU_FILTER | SEC_NON_IP_BLOCK;
  v.bpdu = {stp, lldp};
  ASSERT_EQ(Set(kSecurity, v.Build()), HXK_OK);
  EXPECT_EQ(Send({Raw(stp, VmMac(1), 0x0026)}), 1u) << "an excepted BPDU";
  EXPECT_EQ(Send({Raw(lacp, VmMac(1), 0x8809)}), 0u) << "a filtered BPDU";
  EXPECT_EQ(Send({Raw(lldp, VmMac(1), 0x88cc)}), 1u) << "the non-IP block spares the table's addresses";
  EXPECT_EQ(Send({Raw({0x02, 0, 0, 0, 0x99, 1}, VmMac(1), 0x88b5)}), 0u) << "other non-IP";
  EXPECT_EQ(Send({Arp(1, VmMac(1), VmMac(1), kIp, {10, 0, 0, 9})}), 1u) << "ARP is not non-IP";

  // Received multicast limited to 10 a second, broadcast limiting off:
  // broadcasts count against it too.
  SecurityValue rl;
  rl.features = SEC_RX_MCAST_LIMIT;
  rl.rxMcast = 10;
  ASSERT_EQ(Set(kSecurity, rl.Build()), HXK_OK);
  std::vector<Bytes> burst;
  for (int i = 0; i < 6; ++i) burst.push_back(Raw({0x01, 0, 0x5e, 0, 0, 1}, {0x02, 0, 0, 0, 0x99, 1}, 0x0800));
  for (int i = 0; i < 6; ++i) burst.push_back(Raw({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {0x02, 0, 0, 0, 0x99, 1}, 0x0806));
  EXPECT_EQ(Deliver(burst), 10u);
  EXPECT_EQ(Deliver({Raw({0x02, 0, 0, 0, 0x10, 1}, {0x02, 0, 0, 0, 0x99, 1}, 0x0800)}), 1u) << "unicast is not limited";
  host().advance(1100ms);
  EXPECT_EQ(Deliver({burst[0]}), 1u) << "a new window";
}

// A DHCP exchange makes a binding; a NAK-less release takes it away; an
// answer for another client or transaction changes nothing.
TEST_F(SwSecTest, DhcpSnoopingBindsTheAckedAddress) {
  Enable();
  Discover(false, true);
  Dhcp req;
  req.type = 3;
  req.chaddr = VmMac(1);
  EXPECT_EQ(Send({DhcpFrame(req, true)}), 1u) << "snooping never drops";
  Dhcp ack;
  ack.op = 2;
  ack.type = 5;
  ack.chaddr = VmMac(1);
  ack.yiaddr = kIp;
  ack.siaddr = {10, 0, 0, 1};
  ack.lease = 3600;
  Dhcp otherXid = ack;
  otherXid.xid = 0x99;
  Dhcp otherClient = ack;
  otherClient.chaddr = kForged;
  EXPECT_EQ(Deliver({DhcpFrame(otherXid, false), DhcpFrame(otherClient, false)}), 2u);
  EXPECT_TRUE(Bindings().empty());
  // A retransmission with a new xid: only an answer to that one counts.
  req.xid = 0x55;
  Send({DhcpFrame(req, true)});
  ack.xid = 0x55;
  EXPECT_EQ(Deliver({DhcpFrame(ack, false)}), 1u);
  std::vector<SwSec_PortDBEntry> b = Bindings();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(std::memcmp(b[0].mac, VmMac(1).data(), 6), 0);
  EXPECT_NE(b[0].isIPv4, 0);
  EXPECT_EQ(std::memcmp(b[0].addr, kIp.data(), 4), 0);
  EXPECT_EQ(b[0].pad[0], 1) << "the DHCP flag";
  EXPECT_EQ(b[0].pad[2], SWSEC_DISC_DHCP);
  uint32_t n = 0;
  EXPECT_EQ(SwSec_PortDBGetNumEntries(vm_, 0, &n), HXK_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(SwSec_PortDBGetNumEntries(vm_, 1, &n), HXK_OK);
  EXPECT_EQ(n, 0u);

  Dhcp rel;
  rel.type = 7;
  rel.chaddr = VmMac(1);
  Send({DhcpFrame(rel, true, kIp, {10, 0, 0, 1})});
  EXPECT_TRUE(Bindings().empty());
}

// ARP makes bindings that DHCP outranks and that age out on the clock.
TEST_F(SwSecTest, ArpBindingsRefreshAgeAndGiveWayToDhcp) {
  Enable();
  Discover(true, true);
  Send({Arp(1, VmMac(1), VmMac(1), kIp, {10, 0, 0, 9}), Arp(2, VmMac(1), VmMac(1), {10, 0, 0, 6}, {10, 0, 0, 6})});
  std::vector<SwSec_PortDBEntry> b = Bindings(1);
  ASSERT_EQ(b.size(), 2u);
  for (auto& e : b) EXPECT_EQ(e.pad[2], SWSEC_DISC_ARP);

  // The same pair by DHCP replaces the ARP binding.
  Dhcp req;
  req.type = 3;
  req.chaddr = VmMac(1);
  Send({DhcpFrame(req, true)});
  Dhcp ack = req;
  ack.op = 2;
  ack.type = 5;
  ack.yiaddr = kIp;
  ack.lease = 100000;
  Deliver({DhcpFrame(ack, false)});
  EXPECT_EQ(Bindings(1).size(), 1u);
  EXPECT_EQ(Bindings(0).size(), 1u);
  // ARP for it now refreshes nothing and adds nothing.
  Send({Arp(1, VmMac(1), VmMac(1), kIp, {10, 0, 0, 9})});
  EXPECT_EQ(Bindings(2).size(), 2u);

  // Ten minutes on, the ARP binding is gone; the lease still holds.
  EXPECT_TRUE(AdvanceUntil(601s, [&] { return Bindings(1).empty(); }));
  EXPECT_EQ(Bindings(0).size(), 1u);
}

// With nothing to age the aging world sleeps until woken, rather than
// spinning on a CPU the datapath needs; a binding to age wakes it.
TEST_F(SwSecTest, AnIdleAgingWorldSleeps) {
  auto blocks = [&] { return host().worldBlocks("SwSecAgingWorld"); };
  ASSERT_TRUE(Eventually([&] { return blocks() >= 1; })) << "the aging world never waits";
  const uint64_t idle = blocks();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(blocks(), idle) << "the aging world's wait ends with nothing to age";

  Enable();
  Discover(true, false);
  Send({Arp(1, VmMac(1), VmMac(1), kIp, {10, 0, 0, 9})});
  ASSERT_EQ(Bindings(1).size(), 1u);
  EXPECT_TRUE(Eventually([&] { return blocks() > idle; })) << "a binding to age does not wake it";
  EXPECT_TRUE(AdvanceUntil(601s, [&] { return Bindings(1).empty(); }));
}

// Look-ups beside a port whose filter is destroyed and made again, as the
// aging world's beside enable writes: a filter a look-up finds is never
// freed under it (the sanitizers watch).
TEST_F(SwSecTest, LookupsBesideDestructionNeverReachAFreedFilter) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> found{0};
  std::vector<std::thread> lookups;
  for (int t = 0; t < 3; ++t) {
    lookups.emplace_back([&] {
      hxk::Host::Scope scope(host());
      while (!stop.load()) {
        hxk_uint32 n = 0;
        if (SwSec_PortDBGetNumEntries(vm_, 0, &n) == HXK_OK) found.fetch_add(1);
        // As the aging world and queries do, not back to back: the table's
        // lock lets no writer in while readers keep it.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
  }
  for (int i = 0; i < 1000; ++i) {
    Enable();
    ASSERT_EQ(Set(kEnabled, Bytes{'f', 'a', 'l', 's', 'e', 0}), HXK_OK);
  }
  stop.store(true);
  for (auto& t : lookups) t.join();
  EXPECT_GT(found.load(), 0u) << "no look-up ever found the filter";
}

// Malformed DHCP is never dropped and never learnt, and nothing is read
// past the frame (the sanitizers watch).
TEST_F(SwSecTest, HostileDhcpChangesNothing) {
  Enable();
  Discover(false, true);
  Dhcp req;
  req.type = 3;
  req.chaddr = VmMac(1);
  Send({DhcpFrame(req, true)});
  Dhcp good;
  good.op = 2;
  good.type = 5;
  good.chaddr = VmMac(1);
  good.yiaddr = kIp;
  good.lease = 60;

  auto noEnd = good;
  noEnd.end = false;
  auto optionPastEnd = good;
  optionPastEnd.lease = -1;
  optionPastEnd.extra = {51, 4, 0, 0};
  optionPastEnd.end = false;
  auto badLease = good;
  badLease.lease = -1;
  badLease.extra = {51, 2, 0, 60};
  auto noLease = good;
  noLease.lease = -1;
  auto lenByteMissing = good;
  lenByteMissing.extra = {61};
  lenByteMissing.end = false;

  auto shortUdp = DhcpFrame(good, false);
  size_t ip = hxk::testing::Ip4Offset(shortUdp);
  shortUdp[ip + 20 + 4] = 0;
  shortUdp[ip + 20 + 5] = 200;  // UDP length below a BOOTP message
  auto longUdp = DhcpFrame(good, false);
  longUdp[ip + 20 + 4] = 0x05;  // UDP length past the frame
  auto badCookie = DhcpFrame(good, false);
  badCookie[ip + 28 + 236] = 98;
  Bytes truncated = DhcpFrame(good, false);
  truncated.resize(ip + 28 + 100);

  std::vector<Bytes> frames = {DhcpFrame(noEnd, false),          DhcpFrame(optionPastEnd, false),
                               DhcpFrame(badLease, false),       DhcpFrame(noLease, false),
                               DhcpFrame(lenByteMissing, false), shortUdp,
                               longUdp,                          badCookie,
                               truncated};
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(Deliver({frames[i]}), 1u) << "case " << i;
    EXPECT_TRUE(Bindings().empty()) << "case " << i;
  }
  // The request still stands: a well-formed answer binds.
  Deliver({DhcpFrame(good, false)});
  EXPECT_EQ(Bindings().size(), 1u);
}

TEST_F(SwSecTest, ExportsRefuseBadArguments) {
  std::vector<SwSec_PortDBEntry> buf(4);
  uint32_t n = 7;
  EXPECT_EQ(SwSec_PortDBGetNumEntries(vm_, 2, nullptr), HXK_BAD_PARAM);
  EXPECT_EQ(SwSec_PortDBGetEntries(vm_, 2, nullptr, 4, &n), HXK_BAD_PARAM);
  EXPECT_EQ(SwSec_PortDBGetEntries(vm_, 2, buf.data(), 4, nullptr), HXK_BAD_PARAM);
  EXPECT_EQ(SwSec_PortDBGetEntries(vm_, 2, buf.data(), 4, &n), HXK_NOT_FOUND);
  EXPECT_EQ(SwSec_PortDBDelEntries(vm_, 0, VmMac(1).data()), HXK_NOT_FOUND);
  Enable();
  Discover(true, false);
  for (int i = 0; i < 5; ++i) Send({Arp(1, VmMac(1), VmMac(1), {10, 0, 1, uint8_t(i + 1)}, {10, 0, 0, 9})});
  EXPECT_EQ(SwSec_PortDBGetEntries(vm_, 2, buf.data(), 3, &n), HXK_OK);
  EXPECT_EQ(n, 3u) << "capacity bounds the copy";
  EXPECT_EQ(SwSec_PortDBGetEntries(vm_, 5, buf.data(), 4, &n), HXK_OK);
  EXPECT_EQ(n, 0u);
  uint32_t ip;
  Ip4 a{10, 0, 1, 2};
  std::memcpy(&ip, a.data(), 4);
  EXPECT_EQ(SwSec_PortDBDelEntries(vm_, ip, VmMac(1).data()), HXK_OK);
  EXPECT_EQ(SwSec_PortDBDelEntries(vm_, ip, VmMac(1).data()), HXK_NOT_FOUND);
  EXPECT_EQ(Bindings().size(), 4u);
}

}  // namespace
}  // namespace ozn::swsec::testing
