// Multicast snooping on a loaded switch: VMs join and leave with IGMPv2/v3
// and MLDv2 reports made by scapy, group traffic from the uplink reaches the
// members only, the switch's general queries (taken where it injects them)
// are read by tshark, groups age out on the manual clock, and the mode
// switch leaves no world behind.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <sstream>

#include "common/testing/hex.h"
#include "common/testing/python.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "hxk/event.h"
#include "vs_fixture.h"

namespace ozn::vswitch::testing {
namespace {

constexpr const char* kScript = R"(
from scapy.all import *
from scapy.contrib.igmp import IGMP
from scapy.contrib.igmpv3 import IGMPv3, IGMPv3mr, IGMPv3gr
def vm(n): return '02:00:00:00:10:%02x' % n
def ip4(n): return '192.168.0.%d' % n
RA = [IPOption_Router_Alert()]
def v2(n, t, g):
    return Ether(src=vm(n), dst='01:00:5e:00:00:16')/IP(src=ip4(n), dst=g, ttl=1, options=RA)/IGMP(type=t, gaddr=g)
def v3(n, recs):
    return Ether(src=vm(n), dst='01:00:5e:00:00:16')/IP(src=ip4(n), dst='224.0.0.22', ttl=1, options=RA)/IGMPv3(type=0x22)/IGMPv3mr(records=[IGMPv3gr(rtype=t, maddr=g, srcaddrs=s) for t, g, s in recs])
def mld2(n, recs):
    return Ether(src=vm(n), dst='33:33:00:00:00:16')/IPv6(src='fe80::%d' % n, dst='ff02::16', hlim=1)/IPv6ExtHdrHopByHop(options=[RouterAlert()])/ICMPv6MLReport2(records=[ICMPv6MLDMultAddrRec(rtype=t, dst=g, sources=s) for t, g, s in recs])
def data4(src, g):
    o = [int(x) for x in g.split('.')]
    return Ether(src='02:00:00:00:20:01', dst='01:00:5e:%02x:%02x:%02x' % (o[1] & 0x7f, o[2], o[3]))/IP(src=src, dst=g)/UDP(sport=1000, dport=2000)/Raw(b'x' * 20)
def data6(src, g):
    b = inet_pton(socket.AF_INET6, g)
    return Ether(src='02:00:00:00:20:01', dst='33:33:%02x:%02x:%02x:%02x' % tuple(b[12:]))/IPv6(src=src, dst=g)/UDP(sport=1000, dport=2000)/Raw(b'x' * 20)
many = ['10.0.0.%d' % i for i in range(1, 12)]
frames = {
 'v2join1': v2(1, 0x16, '239.1.1.1'),
 'v2leave1': v2(1, 0x17, '239.1.1.1'),
 'v2local1': v2(1, 0x16, '224.0.0.251'),
 'v3incl1': v3(1, [(1, '232.1.1.1', ['10.0.0.1'])]),
 'v3excl2': v3(2, [(2, '232.1.1.1', ['10.0.0.1'])]),
 'v3allow1': v3(1, [(5, '232.1.1.1', ['10.0.0.2'])]),
 'v3allowdup1': v3(1, [(5, '232.1.1.1', ['10.0.0.2', '10.0.0.2'])]),
 'v3inclnone3': v3(3, [(1, '232.2.2.2', [])]),
 'v3incl11_3': v3(3, [(1, '232.3.3.3', many)]),
 'mld2fb1': mld2(1, [(4, 'ff02::fb', [])]),
 'mld2all1': mld2(1, [(4, 'ff02::1', [])]),
 'mld2site2': mld2(2, [(4, 'ff05::1:3', [])]),
 'd239': data4('10.9.9.9', '239.1.1.1'),
 'd224fb': data4('10.9.9.9', '224.0.0.251'),
 'd239opt': Ether(src='02:00:00:00:20:01', dst='01:00:5e:01:01:01')/IP(src='10.9.9.9', dst='239.1.1.1', options=RA)/UDP(sport=1000, dport=2000)/Raw(b'x' * 20),
 'd232s1': data4('10.0.0.1', '232.1.1.1'),
 'd232s2': data4('10.0.0.2', '232.1.1.1'),
 'd232s3': data4('10.0.0.3', '232.1.1.1'),
 'd232s0': data4('0.0.0.0', '232.1.1.1'),
 'd232_2': data4('10.0.0.1', '232.2.2.2'),
 'd232_3': data4('10.0.0.5', '232.3.3.3'),
 'dff05': data6('2001:db8::1', 'ff05::1:3'),
 'query4': Ether(src='02:00:00:00:20:01', dst='01:00:5e:00:00:01')/IP(src='10.1.1.1', dst='224.0.0.1', ttl=1, options=RA)/IGMP(type=0x11, gaddr='0.0.0.0', mrcode=100),
}
for i in range(256):
    frames['many%d' % i] = v2(3, 0x16, '239.2.%d.%d' % (i // 250, i % 250 + 1))
# Distinct groups, each with 16 sources, from vm1; distinct sources allowed
# into one group of vm2, four at a time.
for i in range(600):
    frames['flood%d' % i] = v3(1, [(1, '232.7.%d.%d' % (i // 250, i % 250 + 1), ['10.7.%d.%d' % (i % 250, j) for j in range(1, 17)])])
for i in range(60):
    frames['allow%d' % i] = v3(2, [(5, '232.8.0.1', ['10.8.%d.%d' % (i, j) for j in range(1, 5)])])
for k, v in frames.items():
    print(k, bytes(v).hex())
)";

const std::map<std::string, Bytes>& Frames() {
  static const auto* frames = [] {
    auto* out = new std::map<std::string, Bytes>;
    std::string py = ozn::testing::FindPython3With("scapy.all");
    if (py.empty()) return out;
    std::istringstream in(ozn::testing::OutputOrFail({py, "-c", kScript}));
    for (std::string name, hex; in >> name >> hex;) {
      std::string b = ozn::testing::FromHex(hex);
      (*out)[name] = Bytes(b.begin(), b.end());
    }
    return out;
  }();
  return *frames;
}

struct GroupEvent {
  hxk_PortID port;
  uint32_t type;
  Bytes addr;
  uint32_t vni;
};

class McastTest : public VSwitchTest {
 protected:
  void SetUp() override {
    VSwitchTest::SetUp();
    if (Frames().empty()) GTEST_SKIP() << "python3 with scapy is needed for the reports";
    ASSERT_EQ(hxk_NetEventPortEventSubscribe(0, "port.multicastip.mapping.change", OnEvent, this, &sub_), HXK_OK);
    ps_ = MakeSwitch();
    up_ = AddUplink(ps_, "uplink0");
    ASSERT_EQ(SetUplinkPorts(ps_, {"uplink0"}), HXK_OK);
    // Guests asking for their address and broadcast only: group traffic
    // reaches them by snooping alone.
    hxk::net::PortOptions o;
    o.hasFrp = true;
    o.frp.flags = HXK_ETH_FILTER_UNICAST | HXK_ETH_FILTER_BROADCAST;
    for (int n = 1; n <= 3; ++n) {
      Mac m = MacOf(n);
      std::memcpy(o.frp.unicastAddr, m.data(), 6);
      vms_.push_back(AddVm(ps_, n, o));
    }
    ASSERT_TRUE(ozn::testing::Eventually([&] { return !Queries().empty(); })) << "snooping never started";
  }
  void TearDown() override {
    if (sub_) hxk_NetEventPortEventUnsubscribe(sub_);
    VSwitchTest::TearDown();
  }
  static void OnEvent(hxk_SwitchPortID port, void* data, void* self) {
    auto* t = static_cast<McastTest*>(self);
    auto* d = static_cast<hxk_NetMulticastIPChangeEventData*>(data);
    std::lock_guard<std::mutex> g(t->mu_);
    for (uint32_t i = 0; i < d->count; ++i) {
      const auto& e = d->entries[i];
      t->events_.push_back({port, e.type, Bytes(e.addr, e.addr + 16), e.vni});
    }
  }
  std::vector<GroupEvent> Events() {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  size_t EventCount() { return Events().size(); }
  // Queries injected since the last call (the ones seen so far are kept).
  // Only those to a group: address advertisement sends its own to single
  // ports when it likes.
  std::vector<hxk::net::MgmtFrame>& Queries() {
    for (auto& f : hxk::net::Switch::Get().TakeManagementInput())
      if (!f.bytes.empty() && (f.bytes[0] & 1)) queries_.push_back(std::move(f));
    return queries_;
  }
  void Report(int vm, const std::string& name) { Send(vms_[vm - 1].id, Frames().at(name)); }
  // Which VMs (1-based) an uplink frame reaches.
  std::vector<int> Reach(const std::string& name) {
    Send(up_.id, Frames().at(name));
    std::vector<int> out;
    for (int n = 1; n <= 3; ++n)
      if (!Got(vms_[n - 1]).empty()) out.push_back(n);
    return out;
  }
  bool WaitEvents(size_t n) {
    return ozn::testing::Eventually([&] { return EventCount() >= n; });
  }
  // A report is handled by the snooping world: a later one that posts an
  // event (a join of port 3) shows the earlier ones are done.
  void Fence() {
    static int next = 0;
    const size_t before = EventCount();
    ASSERT_LT(next, 256);
    Report(3, "many" + std::to_string(next++));
    ASSERT_TRUE(WaitEvents(before + 1));
  }
  static Bytes V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    Bytes r(16, 0);
    r[0] = a, r[1] = b, r[2] = c, r[3] = d;
    return r;
  }

  hxk_NetEventHandle sub_ = nullptr;
  std::mutex mu_;
  std::vector<GroupEvent> events_;
  std::vector<hxk::net::MgmtFrame> queries_;
  hxk_Portset* ps_ = nullptr;
  Port up_;
  std::vector<Port> vms_;
};

TEST_F(McastTest, IgmpV2JoinDeliversToTheMemberOnlyAndLeaveChangesNothing) {
  EXPECT_EQ(Reach("d239"), std::vector<int>{}) << "no member yet";
  Report(1, "v2join1");
  ASSERT_TRUE(WaitEvents(1));
  GroupEvent e = Events()[0];
  EXPECT_EQ(e.port, vms_[0].id);
  EXPECT_EQ(e.type, 1u);
  EXPECT_EQ(e.addr, V4(239, 1, 1, 1));
  EXPECT_EQ(Reach("d239"), std::vector<int>{1});
  // The same report again and a leave: no event, still a member.
  Report(1, "v2join1");
  Report(1, "v2leave1");
  // Link-local groups are not snooped.
  Report(1, "v2local1");
  Fence();
  EXPECT_EQ(EventCount(), 2u);
  EXPECT_EQ(Reach("d239"), std::vector<int>{1});
}

// A handler of the group event that takes the port's switch, as the overlay's
// handlers of port events do: the snooping world posts only once it has let
// the switch go, so neither waits for the other.
TEST_F(McastTest, AHandlerThatAcquiresTheSwitchGetsTheJoins) {
  std::atomic<int> acquired{0};
  hxk_NetEventHandle sub = nullptr;
  ASSERT_EQ(hxk_NetEventPortEventSubscribe(
                0, "port.multicastip.mapping.change",
                [](hxk_SwitchPortID port, void*, void* count) {
                  hxk_Portset* ps = nullptr;
                  if (hxk_PortsetAcquireByPortID(port, 0, &ps) != HXK_OK) return;
                  hxk_PortsetRelease(ps);
                  ++*static_cast<std::atomic<int>*>(count);
                },
                &acquired, &sub),
            HXK_OK);
  Report(1, "v2join1");
  Report(1, "mld2fb1");
  EXPECT_TRUE(WaitEvents(2)) << "the snooping world and the event world wait for each other";
  EXPECT_TRUE(ozn::testing::Eventually([&] { return acquired >= 2; }));
  EXPECT_EQ(hxk_NetEventPortEventUnsubscribe(sub), HXK_OK);
}

// The group is read from the frame's mapped bytes when they hold the whole
// IPv4 header, else from the header index: the member gets the frame either
// way, whatever the header's length or where the mapped part ends.
TEST_F(McastTest, GroupFramesReachTheMemberWhereverTheirHeaderLies) {
  Report(1, "v2join1");
  ASSERT_TRUE(WaitEvents(1));
  const struct {
    const char* frame;
    uint32_t mapped;  // 0: all of it
  } cases[] = {{"d239", 0}, {"d239", 14}, {"d239", 30}, {"d239opt", 0}, {"d239opt", 36}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.frame) + " mapped " + std::to_string(c.mapped));
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(Frames().at(c.frame), c.mapped));
    ASSERT_EQ(hxk_PortInput(up_.id, &l), HXK_OK);
    EXPECT_EQ(Got(vms_[0]), std::vector<Bytes>{Frames().at(c.frame)});
    EXPECT_TRUE(Got(vms_[1]).empty());
  }
}

// Snooping leaves link-local groups to the ports' receive filters: such a
// frame reaches the guest that lists its address, while a snooped group
// still reaches its member alone.
TEST_F(McastTest, LinkLocalGroupsGoByTheReceiveFilters) {
  hxk_EthFRP frp{};
  frp.flags = HXK_ETH_FILTER_UNICAST | HXK_ETH_FILTER_BROADCAST | HXK_ETH_FILTER_MULTICAST;
  const Mac m = MacOf(3), group{0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
  std::copy(m.begin(), m.end(), frp.unicastAddr);
  frp.multicastCount = 1;
  std::copy(group.begin(), group.end(), frp.multicastAddrs[0]);
  ASSERT_EQ(hxk::net::Switch::Get().SetPortFRP(vms_[2].id, frp), HXK_OK);
  host().drainEvents();
  Report(1, "v2join1");
  ASSERT_TRUE(WaitEvents(1));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Reach("d224fb"), std::vector<int>{3});
    EXPECT_EQ(Reach("d239"), std::vector<int>{1});
  }
}

TEST_F(McastTest, BadChecksumOrNonSnoopedGroupChangesNothing) {
  Bytes bad = Frames().at("v2join1");
  bad[14 + 24 + 2] ^= 0xff;  // the IGMP checksum behind the 24-byte IPv4 header
  Send(vms_[0].id, bad);
  Report(1, "mld2all1");
  Fence();
  for (const GroupEvent& e : Events()) EXPECT_NE(e.port, vms_[0].id);
  EXPECT_EQ(Reach("d239"), std::vector<int>{});
}

TEST_F(McastTest, IgmpV3SourceFilters) {
  Report(1, "v3incl1");  // INCLUDE {10.0.0.1}
  Report(2, "v3excl2");  // EXCLUDE {10.0.0.1}
  Report(3, "v3inclnone3");  // INCLUDE {}: no entry
  Report(3, "v3incl11_3");   // 11 sources over the maximum of 10: EXCLUDE {}
  ASSERT_TRUE(WaitEvents(3));
  Fence();
  EXPECT_EQ(Reach("d232s1"), std::vector<int>{1});
  EXPECT_EQ(Reach("d232s2"), std::vector<int>{2});
  EXPECT_EQ(Reach("d232_2"), std::vector<int>{});
  EXPECT_EQ(Reach("d232_3"), std::vector<int>{3});
  // ALLOW {10.0.0.2} on the INCLUDE entry merges the source in.
  Report(1, "v3allow1");
  Fence();
  EXPECT_EQ(Reach("d232s2"), (std::vector<int>{1, 2}));
  EXPECT_EQ(Reach("d232s3"), std::vector<int>{2});
  // A source named twice takes one slot: no empty slot is left to match.
  Report(1, "v3allowdup1");
  Fence();
  EXPECT_EQ(Reach("d232s0"), std::vector<int>{2});
  EXPECT_EQ(Reach("d232s2"), (std::vector<int>{1, 2}));
}

// The device's view of the same state: the mode, a port's groups by kind and
// one group's sources.
TEST_F(McastTest, TheDeviceListsAPortsGroupsAndSources) {
  Report(1, "v3incl1");   // INCLUDE {10.0.0.1}
  Report(1, "v3allow1");  // + 10.0.0.2
  Report(1, "mld2fb1");
  ASSERT_TRUE(WaitEvents(2));
  Fence();
  VSIOCtlQuery q = Query("vs0");
  uint32_t mode = 9;
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_MCAST_FILTER_MODE, q, &mode), HXK_OK);
  EXPECT_EQ(mode, 1u) << "snooping";
  auto filters = [&](uint32_t port, uint32_t type, uint32_t room, HXK_ReturnStatus* st) {
    VSIOCtlQuery f = q;
    std::memcpy(f.args, &port, 4);
    std::memcpy(f.args + 4, &type, 4);
    Bytes out(8 + room, 0);
    *st = Ioctl(VS_IOCMD_GET_MCAST_FILTERS, &f, sizeof f, out.data(), static_cast<uint32_t>(out.size()));
    return out;
  };
  HXK_ReturnStatus st;
  Bytes v4 = filters(vms_[0].id, 2, 16, &st);
  ASSERT_EQ(st, HXK_OK);
  EXPECT_EQ(Bytes(v4.begin(), v4.begin() + 12), (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 232, 1, 1, 1}));
  Bytes v6 = filters(vms_[0].id, 3, 16, &st);
  ASSERT_EQ(st, HXK_OK);
  EXPECT_EQ(v6[4], 1);
  EXPECT_EQ(v6[8], 0xff);
  EXPECT_EQ(v6[8 + 15], 0xfb);
  EXPECT_EQ(filters(vms_[1].id, 2, 16, &st)[0], 0) << "vm2 joined nothing";
  filters(vms_[0].id, 1, 16, &st);
  EXPECT_EQ(st, HXK_BAD_PARAM);
  hxk_Portset* other = MakeSwitch("vs1");
  Port stranger = AddVm(other, 9);
  filters(stranger.id, 2, 16, &st);
  EXPECT_EQ(st, HXK_NOT_FOUND);
  EXPECT_EQ(LogCount("Invalid PortID"), 1u);

  auto stats = [&](const Bytes& group, uint32_t room, HXK_ReturnStatus* st) {
    VSIOCtlQuery f = q;
    uint32_t port = vms_[0].id, type = 2;
    std::memcpy(f.args, &port, 4);
    std::memcpy(f.args + 4, &type, 4);
    std::memcpy(f.args + 8, group.data(), 4);
    Bytes out(28 + room, 0);
    *st = Ioctl(VS_IOCMD_GET_MCAST_FILTER_STATS, &f, sizeof f, out.data(), static_cast<uint32_t>(out.size()));
    return out;
  };
  Bytes s = stats({232, 1, 1, 1}, 8, &st);
  ASSERT_EQ(st, HXK_OK);
  VSMcastFilterStats h;
  std::memcpy(&h, s.data(), sizeof h);
  EXPECT_EQ(h.version, 3u);
  EXPECT_EQ(h.srcIPFilterMode, 1u) << "include";
  EXPECT_EQ(h.totalEntries, 2u);
  EXPECT_EQ(h.numEntries, 2u);
  EXPECT_EQ(Bytes(s.begin() + 28, s.begin() + 36), (Bytes{10, 0, 0, 1, 10, 0, 0, 2}));
  s = stats({232, 1, 1, 1}, 0, &st);
  std::memcpy(&h, s.data(), sizeof h);
  EXPECT_EQ(h.totalEntries, 2u);
  EXPECT_EQ(h.numEntries, 0u) << "a header-sized answer counts the sources";
  stats({239, 9, 9, 9}, 8, &st);
  EXPECT_EQ(st, HXK_NOT_FOUND);
}

TEST_F(McastTest, MldV2JoinsLinkLocalGroupsButNotAllNodes) {
  Report(1, "mld2fb1");
  Report(1, "mld2all1");
  Report(2, "mld2site2");
  ASSERT_TRUE(WaitEvents(2));
  Fence();
  std::vector<GroupEvent> ev = Events();
  Bytes fb(16, 0), site(16, 0);
  fb[0] = 0xff, fb[1] = 0x02, fb[15] = 0xfb;
  site[0] = 0xff, site[1] = 0x05, site[13] = 0x01, site[15] = 0x03;
  int fbSeen = 0, siteSeen = 0;
  for (const GroupEvent& e : ev) {
    if (e.type != 3) continue;
    fbSeen += e.port == vms_[0].id && e.addr == fb;
    siteSeen += e.port == vms_[1].id && e.addr == site;
  }
  EXPECT_EQ(fbSeen, 1);
  EXPECT_EQ(siteSeen, 1);
  EXPECT_EQ(Reach("dff05"), std::vector<int>{2});
}

TEST_F(McastTest, TheGroupCountLimitPutsThePortOnTheAllMulticastList) {
  std::vector<Bytes> all;
  for (int i = 0; i < 256; ++i) all.push_back(Frames().at("many" + std::to_string(i)));
  Send(vms_[2].id, all);
  ASSERT_TRUE(ozn::testing::Eventually([&] {
    for (const GroupEvent& e : Events())
      if (e.type == 5) return true;
    return false;
  }));
  EXPECT_EQ(LogCount("Reach maximum multicast group number 256 add this port to all multicast list"), 1u);
  // 255 joins came first; then every group reaches the port.
  size_t joins = 0;
  for (const GroupEvent& e : Events()) joins += e.port == vms_[2].id && e.type == 1;
  EXPECT_EQ(joins, 255u);
  EXPECT_EQ(Reach("d239"), std::vector<int>{3});
}

// A flood of distinct groups with more sources than an entry keeps, and of
// new sources into one group, holds the snooping tables at their limits:
// past a port's 256 groups, and past an entry's 10 sources, the switch's
// heap grows no more.
TEST_F(McastTest, AFloodOfDistinctGroupsAndSourcesStaysWithinTheLimits) {
  auto heap = [&] {
    for (const auto& [name, used] : host().liveHeaps())
      if (name == "vswitch") return used;
    return uint64_t{0};
  };
  // The fence reports on another port, which the switch may serve beside
  // the flooded one, so the heap is read once it has stopped moving.
  auto settled = [&] {
    uint64_t now = heap();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const uint64_t later = heap();
      if (later == now) break;
      now = later;
    }
    return now;
  };
  auto flood = [&](const char* kind, int from, int to) {
    std::vector<Bytes> frames;
    for (int i = from; i < to; ++i) frames.push_back(Frames().at(kind + std::to_string(i)));
    Send(vms_[std::string(kind) == "flood" ? 0 : 1].id, frames);
    Fence();
    return settled();
  };
  const uint64_t atLimit = flood("flood", 0, 300);
  EXPECT_LE(flood("flood", 300, 600), atLimit + 4096) << "groups past the limit take memory";  // ~84 bytes a group
  // The line is written by the switch's own log path, which may trail the frames.
  const char* limitLine = "Reach maximum multicast group number 256 add this port to all multicast list";
  EXPECT_TRUE(ozn::testing::Eventually([&] { return LogCount(limitLine) >= 1u; }));
  EXPECT_EQ(LogCount(limitLine), 1u);
  const uint64_t fullList = flood("allow", 0, 10);
  EXPECT_LE(flood("allow", 10, 60), fullList + 512) << "sources past an entry's maximum take memory";
}

TEST_F(McastTest, GroupsAgeOutAfterThreeQueryIntervalsAndTenSeconds) {
  Report(1, "v2join1");
  ASSERT_TRUE(WaitEvents(1));
  const uint64_t joined = host().nowNs();
  auto left = [&] {
    for (const GroupEvent& e : Events())
      if (e.type == 2 && e.port == vms_[0].id) return true;
    return false;
  };
  for (int i = 0; i < 200 && !left(); ++i) {
    host().advance(std::chrono::seconds(5));
    ozn::testing::Eventually([&] { return left(); }, std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(left());
  const uint64_t age = (host().nowNs() - joined) / 1000000000ull;
  EXPECT_GT(age, 385u);
  EXPECT_LE(age, 385u + 2 * 125u + 10u);
  EXPECT_EQ(Reach("d239"), std::vector<int>{});
}

TEST_F(McastTest, AnotherQuerierSilencesTheSwitchsOwnQueriesForOneWindow) {
  Send(up_.id, Frames().at("query4"));
  Fence();
  // The kinds of the queries of the timer world's next pass ("6" MLD, "4"
  // IGMP); the clock moves in small steps so the world is asleep when it does.
  // A pass sends IGMP before MLD, so a pass whose first query is MLD sent none.
  auto nextPass = [&](size_t n) {
    Queries().clear();
    for (int i = 0; i < 60 && Queries().empty(); ++i) {
      host().advance(std::chrono::seconds(5));
      ozn::testing::Eventually([&] { return !Queries().empty(); }, std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(ozn::testing::Eventually([&] { return Queries().size() >= n; }));
    std::string kinds;
    for (const auto& q : Queries()) kinds += q.bytes[12] == 0x86 ? "6" : "4";
    return kinds;
  };
  EXPECT_EQ(nextPass(1), "6") << "the untagged IGMP query was heard within " << 125 + 10 << " s";
  EXPECT_EQ(nextPass(2), "46") << "heard 250 s ago: the switch queries again";
}

// Byte forms of the queries, then tshark's reading of them.
TEST_F(McastTest, GeneralQueriesAsBuiltAndAsTsharkReadsThem) {
  // The start-up queries leave on the timer world's thread: on a loaded
  // machine the second may not be out yet.
  ASSERT_TRUE(ozn::testing::Eventually([&] { return Queries().size() >= 2u; }));
  std::vector<hxk::net::MgmtFrame> q = Queries();
  const hxk::net::MgmtFrame* igmp = nullptr;
  const hxk::net::MgmtFrame* mld = nullptr;
  for (const auto& f : q) {
    if (f.bytes.size() > 13 && f.bytes[12] == 0x08) igmp = &f;
    if (f.bytes.size() > 13 && f.bytes[12] == 0x86) mld = &f;
  }
  ASSERT_TRUE(igmp && mld);
  // MLD first, then IGMP, untagged, from the management port.
  EXPECT_EQ(q[0].bytes.size(), 90u);
  EXPECT_EQ(q[1].bytes.size(), 60u);
  EXPECT_EQ(igmp->vlan, 0);
  EXPECT_EQ(igmp->vni, 0u);
  EXPECT_EQ(igmp->srcPort, igmp->port);
  const Bytes& b = igmp->bytes;
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 14),
            (Bytes{0x01, 0x00, 0x5e, 0, 0, 1, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x08, 0x00}));
  EXPECT_EQ(b[14], 0x46);
  EXPECT_EQ(b[16] << 8 | b[17], 36);
  EXPECT_EQ(Bytes(b.begin() + 26, b.begin() + 38), (Bytes{0, 0, 0, 0, 224, 0, 0, 1, 0x94, 0x04, 0, 0}));
  EXPECT_EQ(b[38], 0x11);
  EXPECT_EQ(b[39], 0x0a);
  EXPECT_EQ(Bytes(b.begin() + 42, b.begin() + 50), (Bytes{0, 0, 0, 0, 0x03, 0, 0, 0}));
  EXPECT_EQ(Bytes(b.begin() + 50, b.end()), Bytes(10, 0));
  EXPECT_EQ(mld->bytes[18] << 8 | mld->bytes[19], 36);

  ozn::testing::TempDir dir;
  const std::string pcap = (dir.path() / "q.pcap").string();
  {
    FILE* f = std::fopen(pcap.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const uint32_t gh[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
    std::fwrite(gh, sizeof gh, 1, f);
    for (const auto* fr : {igmp, mld}) {
      const uint32_t rh[4] = {0, 0, uint32_t(fr->bytes.size()), uint32_t(fr->bytes.size())};
      std::fwrite(rh, sizeof rh, 1, f);
      std::fwrite(fr->bytes.data(), fr->bytes.size(), 1, f);
    }
    std::fclose(f);
  }
  std::string out = ozn::testing::OutputOrFail(
      {"tshark", "-r", pcap, "-o", "ip.check_checksum:TRUE", "-T", "fields", "-E", "separator=,", "-e", "igmp.type",
       "-e", "igmp.version", "-e", "igmp.qrv", "-e", "ip.checksum.status", "-e", "igmp.checksum.status", "-e",
       "icmpv6.type", "-e", "icmpv6.checksum.status", "-e", "icmpv6.mld.maximum_response_code", "-e", "icmpv6.mld.flag.qrv", "-e",
       "ipv6.src"});
  std::istringstream lines(out);
  std::string l1, l2;
  std::getline(lines, l1);
  std::getline(lines, l2);
  // Checksum status 1: good.
  EXPECT_EQ(l1, "0x11,3,3,1,1,,,,,") << out;
  EXPECT_EQ(l2, ",,,,,130,1,100,3,fe80::ffff:ffff:ffff:ffff") << out;
}

TEST_F(McastTest, LegacyModeStopsSnoopingAndSnoopingStartsAgain) {
  Report(1, "v2join1");
  ASSERT_TRUE(WaitEvents(1));
  ASSERT_EQ(SwitchProp(ps_, "com.talvor.vswitch.multicastFilter", "legacyFiltering"), HXK_OK);
  EXPECT_EQ(Reach("d239"), std::vector<int>{}) << "no receive filter asks for the group";
  EXPECT_EQ(SwitchProp(ps_, "com.talvor.vswitch.multicastFilter", "legacyFiltering"), HXK_OK);
  Queries().clear();
  ASSERT_EQ(SwitchProp(ps_, "com.talvor.vswitch.multicastFilter", "snooping"), HXK_OK);
  ASSERT_TRUE(ozn::testing::Eventually([&] { return !Queries().empty(); }));
  EXPECT_EQ(SwitchProp(ps_, "com.talvor.vswitch.multicastFilter", "snooping"), HXK_OK);
  Report(1, "v2join1");
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(Reach("d239"), std::vector<int>{1});
  // Back to legacy before the start has run, many times: no world is left
  // and the use counts come back (the fixture checks both).
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(SwitchProp(ps_, "com.talvor.vswitch.multicastFilter", "legacyFiltering"), HXK_OK);
    EXPECT_EQ(SwitchProp(ps_, "com.talvor.vswitch.multicastFilter", "snooping"), HXK_OK);
  }
}

// Frames look groups up without a lock, on other CPUs than the property
// set that stops snooping and frees the group tables: traffic from a second
// thread while the mode goes back and forth reads no freed table, and the
// switch snoops as before once the mode settles.
TEST_F(McastTest, FramesSwitchedWhileSnoopingStopsAndStartsAgain) {
  Report(1, "v2join1");
  ASSERT_TRUE(WaitEvents(1));
  std::atomic<bool> stop{false};
  std::atomic<int> batches{0};
  std::thread sender([&] {
    hxk::Host::Scope scope(host());
    const Bytes& f = Frames().at("d239");
    while (!stop.load()) {
      hxk_PktList l;
      hxk_PktListInit(&l);
      for (int i = 0; i < 32; ++i) hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(f));
      hxk_PortInput(up_.id, &l);
      ++batches;
    }
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < end; ++i) {
    Report(1, "v2join1");
    ASSERT_EQ(SwitchProp(ps_, "com.talvor.vswitch.multicastFilter", "legacyFiltering"), HXK_OK);
    Queries().clear();
    ASSERT_EQ(SwitchProp(ps_, "com.talvor.vswitch.multicastFilter", "snooping"), HXK_OK);
    // Snooping again (its first queries are out) before it is stopped again.
    ASSERT_TRUE(ozn::testing::Eventually([&] { return !Queries().empty(); }, std::chrono::seconds(20),
                                         std::chrono::milliseconds(1)));
  }
  stop = true;
  sender.join();
  EXPECT_GT(batches.load(), 0);
  for (Port& vm : vms_) Got(vm);
  // A report of the last round may still be on its way: the member is
  // there once either has been handled.
  Report(1, "v2join1");
  EXPECT_TRUE(ozn::testing::Eventually([&] { return Reach("d239") == std::vector<int>{1}; }));
}

}  // namespace
}  // namespace ozn::vswitch::testing
