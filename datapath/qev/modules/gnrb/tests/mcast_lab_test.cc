// Multicast routing between real hosts: two namespaces play vm1 and vm2,
// each behind a tap on a switch of its own. Each switch's link to the
// router's switch carries one overlay network (5001 for vm1, 5002 for vm2),
// as the overlay would bind the VMs' ports to them; the router's overlay
// LIFs 10.0.1.1 and 10.0.2.1 are the VMs' gateways. Every frame to a VM,
// routed group data too, goes through its switch. The VMs' kernels speak
// IGMP, python3 sockets join and send, and tshark on vm1's interface reads
// what reached it. Root only: skipped with a notice otherwise.
#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "gnr_dev.h"
#include "gnr_hxklink.h"
#include "gnr_mcast.h"
#include "gnr_pkt.h"
#include "gnrb_tables_fixture.h"
#include "hxk/gns.h"
#include "hxk/netstack_host.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxk/portset_class.h"
#include "ozn_gnr_common.h"

namespace gnrbtest {
namespace {

using namespace std::chrono_literals;
using ozn::testing::Have;
using ozn::testing::NetNamespace;
using ozn::testing::ProcessResult;
using ozn::testing::RunProcess;
using ozn::testing::Subprocess;

constexpr uint8_t kDomainId[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                   0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf0, 0x02};
constexpr std::array<uint8_t, 6> kLifMac[2] = {{0x02, 0, 0, 0, 0x0a, 0x01}, {0x02, 0, 0, 0, 0x0b, 0x01}};
constexpr std::array<uint8_t, 6> kVmMac[2] = {{0x00, 0x50, 0x56, 0, 0, 1}, {0x00, 0x50, 0x56, 0, 0, 2}};
constexpr uint32_t kVni[2] = {5001, 5002};
constexpr const char* kLifAddr[2] = {"10.0.1.1", "10.0.2.1"};
constexpr const char* kVmAddr[2] = {"10.0.1.5", "10.0.2.2"};
constexpr const char* kGroup = "239.1.1.1";
// Query interval 10 s, response 1 s, robustness 2: a receiver that is not
// refreshed expires 21 s after its last report.
constexpr GnrIgmpParams kIgmp{10, 1, 0, 2};
constexpr auto kReceiverExpiry = 21s;
constexpr size_t kMinFrame = 60;
// A port's security word: bit 0x1 refuses promiscuous mode, 0x4 forged
// sources.
constexpr const char* kPortSecurity = "com.talvor.vswitch.port.security";
constexpr uint32_t kLinkSecurity = 0x1;

uint32_t A(const char* dotted) { return inet_addr(dotted); }

ozn::testing::ProcessOptions Within(std::chrono::seconds t) {
  ozn::testing::ProcessOptions o;
  o.timeout = t;
  return o;
}

hxk::net::PortOptions GuestPort(const std::string& name, const std::array<uint8_t, 6>& mac,
                                std::shared_ptr<hxk::net::Backend> backend) {
  hxk::net::PortOptions o;
  o.name = name;
  o.mac = mac;
  o.backend = std::move(backend);
  // Every group: a VM's groups, and whatever a segment link carries.
  o.hasFrp = true;
  o.frp = hxk::net::GuestReceiveFilter(o.mac);
  o.frp.flags |= HXK_ETH_FILTER_ALLMULTI;
  return o;
}

// The two ends of one segment's link between a VM's switch and the
// router's. What the router sends on the segment's network (by VNI, or by
// the LIF's MAC when the switch dropped it) goes towards the VM; what the
// VM's switch sends to the link reaches the router's port on the network.
class SegmentLink {
 public:
  SegmentLink(uint32_t vni, const std::array<uint8_t, 6>& lifMac) : vni_(vni), lifMac_(lifMac) {}

  // What the router's switch sends to the links, each frame to its
  // segment's.
  struct RouterSide : hxk::net::Backend {
    std::vector<SegmentLink*> links;
    void Write(hxk_PortID, hxk_PktList* list) override {
      while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
        std::vector<uint8_t> f = hxk::net::PacketBytes(p);
        const uint32_t vni = hxk_PktVNIGet(p);
        hxk_PktRelease(p);
        for (SegmentLink* l : links)
          if (vni == l->vni_ || (vni == 0 && f.size() >= 12 && std::memcmp(&f[6], l->lifMac_.data(), 6) == 0))
            l->ToVm(f);
      }
    }
  };
  struct VmSide : hxk::net::Backend {
    SegmentLink* link = nullptr;
    void Write(hxk_PortID, hxk_PktList* list) override {
      hxk_PktList out;
      hxk_PktListInit(&out);
      const Wired w = link->Ports();
      while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
        hxk_Pkt* c = hxk::net::PacketFromBytes(hxk::net::PacketBytes(p));
        hxk_PktRelease(p);
        hxk_PktVNISet(c, link->vni_);
        hxk_PktSrcPortIDSet(c, w.routerSide);
        hxk_PktListAppendPkt(&out, c);
      }
      if (hxk_PktListIsEmpty(&out) || w.router == 0) {
        hxk_PktListReleaseAllPkts(&out);
        return;
      }
      hxk_PortOutput(w.router, &out, 1);
    }
  };

  // Into the VM's switch by the link's port.
  void ToVm(std::vector<uint8_t> f) {
    const Wired w = Ports();
    if (w.vmSide == 0) return;
    // A wire pads a short frame to the Ethernet minimum.
    if (f.size() < kMinFrame) f.resize(kMinFrame, 0);
    hxk_PktList in;
    hxk_PktListInit(&in);
    hxk_PktListAppendPkt(&in, hxk::net::PacketFromBytes(f));
    hxk_PortInput(w.vmSide, &in);
  }
  // The ports as wired, read apart from the frames' paths: a frame on its
  // way may come back through the other direction.
  struct Wired {
    hxk_PortID routerSide, vmSide, router;
  };
  Wired Ports() {
    std::lock_guard<std::mutex> g(mu_);
    return {routerSidePort_, vmSidePort_, routerPort_};
  }
  void Wire(hxk_PortID routerSide, hxk_PortID vmSide, hxk_PortID routerPort) {
    std::lock_guard<std::mutex> g(mu_);
    routerSidePort_ = routerSide;
    vmSidePort_ = vmSide;
    routerPort_ = routerPort;
  }
  void Cut() { Wire(0, 0, 0); }

  std::shared_ptr<VmSide> vmSide = std::make_shared<VmSide>();

 private:
  const uint32_t vni_;
  const std::array<uint8_t, 6> lifMac_;
  std::mutex mu_;
  hxk_PortID routerSidePort_ = 0, vmSidePort_ = 0, routerPort_ = 0;
};

// vm1's receiver: joins the group, prints each datagram, and on a line from
// the test closes its socket (the kernel sends the leave).
constexpr const char* kReceiver = R"(
import select, socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('239.1.1.1', 5000))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             struct.pack('4s4s', socket.inet_aton('239.1.1.1'), socket.inet_aton('10.0.1.5')))
print('joined', flush=True)
while True:
    r, _, _ = select.select([s, sys.stdin], [], [], 60)
    if not r or sys.stdin in r:
        break
    print('got', s.recv(2048).decode(), flush=True)
s.close()
print('left', flush=True)
)";

// vm2's sender: n datagrams "<tag>-<i>" to the group with TTL 4.
std::vector<std::string> Sender(const std::string& tag, int n) {
  return {"python3", "-c",
          "import socket, time\n"
          "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
          "s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 4)\n"
          "s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton('10.0.2.2'))\n"
          "for i in range(" +
              std::to_string(n) +
              "):\n"
              "    s.sendto(('" +
              tag +
              "-%d' % i).encode(), ('239.1.1.1', 5000))\n"
              "    time.sleep(0.05)\n"};
}

class McastLabTest : public GnrSwitchTablesTest {
 protected:
  void LoadModules() override {
    GnrSwitchTablesTest::LoadModules();
    for (const char* m : {"oznt-swsec", "oznt-bfd"}) Load(m);
    std::string why;
    ASSERT_EQ(hxk::stack::AddNetstack(host(), "vxlan", "", &why), HXK_OK) << why;
    Load("ozn_gnl2");
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* p : {"python3", "tshark", "ping"})
      if (!Have(p)) GTEST_SKIP() << p << " not found";
    std::string why;
    for (int i = 0; i < 2; ++i) {
      ns_[i] = NetNamespace::Create(i == 0 ? "mc1" : "mc2", &why);
      if (ns_[i] == nullptr) GTEST_SKIP() << why;
      tap_[i] = hxk::net::TapPort::Open("eth0", ns_[i]->name(), &why, &kVmMac[i]);
      ASSERT_NE(tap_[i], nullptr) << why;
    }
    GnrSwitchTablesTest::SetUp();
    if (HasFatalFailure()) return;
    fixtureUp_ = true;
    GnrMcastRegisterCallbacks();
    savedMode_ = gnrglobalCfg.l3ForwardingMode;
    gnrglobalCfg.l3ForwardingMode = 1;
    conn_ = ConnectSwitch(0x31, &ps_, &sw_);
    ASSERT_NE(conn_, nullptr);
    ASSERT_NO_FATAL_FAILURE(BuildSegments());
    ASSERT_EQ(Create(1, "r1"), HXK_OK);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(GnrAddLif(Name(kLif[i]).text, 1, sw_.c_str(), A(kLifAddr[i]), A("255.255.255.0"), kLifTypeOverlay,
                          kVni[i], 0, kLifLocal | kLifRouting, A("239.9.9.9"), kLifMac[i].data(), 0),
                HXK_OK);
      GnrLif* lif = Lif(kLif[i]);
      ASSERT_NE(lif, nullptr);
      // The router's port is no trunk of the overlay here: each LIF is
      // given the network it would take.
      ASSERT_TRUE(Eventually([&] { return OpsTaken(); }));
      GnrWriteLock(lif->inst->lock);
      lif->flags |= kLifOverlayRef;
      GnrWriteUnlock(lif->inst->lock);
    }
    for (int i = 0; i < 2; ++i) {
      const NetNamespace& ns = *ns_[i];
      // The router speaks IGMPv2; the kernel would fall back on its first
      // query, but its unsolicited reports would be v3 until then.
      RunProcess(ns.Exec({"sysctl", "-q", "-w", "net.ipv4.conf.eth0.force_igmp_version=2"}));
      ASSERT_TRUE(ns.Ip({"link", "set", "lo", "up"}));
      ASSERT_TRUE(ns.Ip({"link", "set", "eth0", "up"}));
      ASSERT_TRUE(ns.Ip({"addr", "add", std::string(kVmAddr[i]) + "/24", "dev", "eth0"}));
      ASSERT_TRUE(ns.Ip({"route", "add", "default", "via", kLifAddr[i], "dev", "eth0"}));
    }
  }
  void TearDown() override {
    if (fixtureUp_) {
      for (auto& l : link_) l.Cut();
      for (hxk_Portset*& ps : vmPs_) {
        if (ps != nullptr) hxk::net::Switch::Get().DestroyPortset(ps);
        ps = nullptr;
      }
      hxk::net::Switch::Get().DrainDeferredInput();
      gnrglobalCfg.l3ForwardingMode = savedMode_;
      for (const char* n : kLif) GnrRemoveLif(Name(n).text, 1, kLifRemoveByDevice);
      if (GnrInstance* inst = Find(1)) {
        EXPECT_TRUE(Eventually([&] { return inst->lifCount.load() == 0; }));
      }
      GnrConnectionInfoCleanUp(0);
      GnrInstanceCleanUp();
      GnrConnectionInfoCleanUp(1);
      GnrMcastUnregisterCallbacks();
      // A destroyed domain is freed on the core's next tick.
      for (int i = 0; i < 4; ++i) host().advance(250ms);
      if (ps_ != nullptr) hxk::net::Switch::Get().DestroyPortset(ps_);
      GnrSwitchTablesTest::TearDown();
    }
    for (auto& t : tap_) t.reset();
    for (auto& ns : ns_) ns.reset();
  }

  // Each VM on a switch of its own: its tap and that switch's end of the
  // segment link; the router's switch takes the other end.
  void BuildSegments() {
    // The links' end on the router's switch takes what that switch knows no
    // port for: the VMs' addresses are behind it.
    hxk::net::PortOptions end = GuestPort("seg-rtr", {0x02, 0, 0, 0, 0x0c, 0x01}, routerSide_);
    end.frp.flags |= HXK_ETH_FILTER_SINK;
    const hxk_PortID routerSide = hxk::net::Switch::Get().ConnectPort(ps_, end);
    ASSERT_NE(routerSide, HXK_PORT_INVALID);
    for (int i = 0; i < 2; ++i) {
      hxk::net::PortsetOptions o;
      o.name = i == 0 ? "vs-mc1" : "vs-mc2";
      vmPs_[i] = hxk::net::Switch::Get().CreatePortset(o);
      ASSERT_NE(vmPs_[i], nullptr);
      SegmentLink& l = link_[i];
      l.vmSide->link = &l;
      routerSide_->links.push_back(&l);
      const hxk_PortID vmSide =
          hxk::net::Switch::Get().ConnectPort(vmPs_[i], GuestPort("seg-vm" + std::to_string(i + 1), kLifMac[i], l.vmSide));
      ASSERT_NE(vmSide, HXK_PORT_INVALID);
      // Routed group data comes over the link from the MAC of the LIF it
      // came in on, not the port's own: a port that links switches lets
      // forged sources in, where the default security word drops them.
      ASSERT_EQ(hxk_GNSPortDataSet(vmSide, kPortSecurity, &kLinkSecurity, sizeof kLinkSecurity, HXK_GNS_PROP_POLICY),
                HXK_OK);
      vm_[i] = hxk::net::Switch::Get().ConnectPort(vmPs_[i], GuestPort("vm" + std::to_string(i + 1), kVmMac[i], tap_[i]));
      ASSERT_NE(vm_[i], HXK_PORT_INVALID);
      l.Wire(routerSide, vmSide, conn_->portId);
    }
    host().drainEvents();
  }

  GnrLif* Lif(const char* name) {
    GnrInstance* i = Find(1);
    GnrReadLock(i->lock);
    GnrLif* lif = GnrGetLifByName(Name(name).text, i);
    GnrReadUnlock(i->lock);
    return lif;
  }
  template <typename Done>
  static bool Eventually(Done done, std::chrono::milliseconds limit = 2000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return done();
  }
  bool OpsTaken() const {
    GnrSpLock(conn_->txQueue.lock);
    const bool empty = ozn_ListEmpty(&conn_->ctrlOps);
    GnrSpUnlock(conn_->txQueue.lock);
    return empty;
  }
  // The domain on, as the agent's message asks for it.
  void EnableDomain() {
    const size_t before = LogCount("CP:Set IGMP params");
    ASSERT_EQ(GnrDeferMcastStatusSet(conn_, 1, kDomainId, 1, A("239.0.0.0"), A("255.0.0.0"), &kIgmp), HXK_OK);
    ASSERT_TRUE(Eventually([&] {
      return OpsTaken() && Find(1)->mcastDomain != nullptr && LogCount("CP:Set IGMP params") > before;
    }));
  }
  // A LIF's multicast routing on by the device's command, done once the
  // queued operation ran.
  void EnableLif(int i) {
    const size_t before = LogCount(std::string("CP:Mcast Routing Enabled on lif: ") + kLif[i]);
    ASSERT_EQ(GnrLifConfigMcastRouting(1, Name(kLif[i]).text, 1), HXK_OK);
    ASSERT_TRUE(Eventually([&] {
      return OpsTaken() && LogCount(std::string("CP:Mcast Routing Enabled on lif: ") + kLif[i]) > before;
    }));
  }
  uint32_t Receivers(uint32_t group) {
    OZN_MRoutingDomain* d = Find(1)->mcastDomain;
    if (d == nullptr) return 0;
    OZN_MRoutingDomainRcvrReadLock(d);
    const OZNL2_VTEPInfo* set = OZN_MRoutingDomainFindLocalRcvrs(d, group);
    const uint32_t n = set != nullptr ? set->firstCount : 0;
    OZN_MRoutingDomainRcvrReadUnlock(d);
    return n;
  }
  void Send(const std::string& tag, int n) {
    ProcessResult r = RunProcess(ns_[1]->Exec(Sender(tag, n)), Within(20s));
    ASSERT_TRUE(r.ok()) << r.Describe() << r.err;
  }

  static constexpr const char* kLif[2] = {"a", "b"};
  std::unique_ptr<NetNamespace> ns_[2];
  std::shared_ptr<hxk::net::TapPort> tap_[2];
  std::shared_ptr<SegmentLink::RouterSide> routerSide_ = std::make_shared<SegmentLink::RouterSide>();
  SegmentLink link_[2] = {{kVni[0], kLifMac[0]}, {kVni[1], kLifMac[1]}};
  hxk_Portset* vmPs_[2] = {};
  hxk_PortID vm_[2] = {};
  bool fixtureUp_ = false;
  uint64_t savedMode_ = 0;
  GnrConnection* conn_ = nullptr;
  hxk_Portset* ps_ = nullptr;
  std::string sw_;
};

// vm1 joins, the router queries its segment and learns the receiver from
// vm1's answer; vm2's datagrams reach vm1 through the router, one hop on.
// Once vm1 left and its membership expired, nothing more reaches it.
TEST_F(McastLabTest, AJoinedGroupReachesVm1UntilItLeaves) {
  // The VMs find their gateways by ARP.
  for (int i = 0; i < 2; ++i) {
    ProcessResult r =
        RunProcess(ns_[i]->Exec({"ping", "-c", "1", "-W", "2", kLifAddr[i]}), Within(10s));
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    r = RunProcess(ns_[i]->Exec({"ip", "neigh", "show", kLifAddr[i], "dev", "eth0"}), Within(5s));
    EXPECT_NE(r.out.find(i == 0 ? "02:00:00:00:0a:01" : "02:00:00:00:0b:01"), std::string::npos) << r.out;
  }
  ozn::testing::TempDir dir("mcast-lab");
  const std::string pcap = (dir.path() / "vm1.pcap").string();
  Subprocess capture(ns_[0]->Exec({"tshark", "-i", "eth0", "-n", "-q", "-w", pcap, "-f", "igmp or udp port 5000"}));
  ASSERT_TRUE(capture.started()) << capture.error();
  // tshark says so on its error stream.
  ASSERT_TRUE(Eventually([&] {
    capture.WaitForOutput("\n", 10ms);
    return capture.err().find("Capturing on") != std::string::npos;
  }, 10s)) << capture.err();

  ASSERT_NO_FATAL_FAILURE(EnableDomain());
  ASSERT_NO_FATAL_FAILURE(EnableLif(1));
  Subprocess receiver(ns_[0]->Exec({"python3", "-c", kReceiver}));
  ASSERT_TRUE(receiver.started()) << receiver.error();
  ASSERT_TRUE(receiver.WaitForOutput("joined", 10s)) << receiver.err();
  // vm1's LIF takes up multicast routing: its general query asks vm1,
  // whose report makes the LIF a receiver.
  GnrLif* a = Lif("a");
  const uint64_t queries = a->counter[kLifTxMcastPkts];
  ASSERT_NO_FATAL_FAILURE(EnableLif(0));
  EXPECT_GT(a->counter[kLifTxMcastPkts], queries);
  ASSERT_TRUE(Eventually([&] { return Receivers(A(kGroup)) == 1; }, 10s)) << "no report from vm1";

  ASSERT_NO_FATAL_FAILURE(Send("joined", 5));
  for (int i = 0; i < 5; ++i) {
    const std::string want = "got joined-" + std::to_string(i);
    EXPECT_TRUE(receiver.WaitForOutput(want, 5s)) << want << "\n" << receiver.out();
  }

  receiver.CloseStdin();
  ASSERT_TRUE(receiver.Wait(10s));
  EXPECT_NE(receiver.out().find("left"), std::string::npos) << receiver.out() << receiver.err();
  // The leave refreshes the receiver as a report does; it goes when its
  // membership interval has passed without another.
  EXPECT_TRUE(Eventually([&] {
    host().advance(1s);
    return Receivers(A(kGroup)) == 0;
  }, 10s)) << "the receiver did not expire after " << kReceiverExpiry.count() << " s";
  const uint64_t sentOnA = a->counter[kLifTxMcastPkts];
  ASSERT_NO_FATAL_FAILURE(Send("left", 5));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a->counter[kLifTxMcastPkts], sentOnA);

  capture.Kill(SIGINT);
  ASSERT_TRUE(capture.Wait(10s));
  auto fields = [&](const char* filter, std::initializer_list<const char*> names) {
    std::vector<std::string> argv = {"tshark", "-r", pcap, "-n", "-Y", filter, "-T", "fields", "-E", "separator=;"};
    for (const char* n : names) argv.insert(argv.end(), {"-e", n});
    ProcessResult r = RunProcess(argv, Within(20s));
    EXPECT_TRUE(r.ok()) << r.Describe() << r.err;
    return r.out;
  };
  // The router's general queries: TOS 0, TTL 1, Router Alert, to all hosts
  // from the LIF's MAC (the VM's switch sends its own).
  const std::string q = fields("igmp.type == 0x11 && eth.src == 02:00:00:00:0a:01", {"eth.src", "ip.dsfield", "ip.ttl", "ip.opt.type", "ip.dst",
                                                      "igmp.maddr", "igmp.max_resp"});
  ASSERT_FALSE(q.empty());
  for (size_t at = 0, nl; (nl = q.find('\n', at)) != std::string::npos; at = nl + 1)
    EXPECT_EQ(q.substr(at, nl - at), "02:00:00:00:0a:01;0x00;1;148;224.0.0.1;0.0.0.0;10");
  // vm2's datagrams on vm1's wire: from the MAC of the LIF they came in on,
  // TTL stepped from 4, before the leave only.
  EXPECT_EQ(fields("udp.dstport == 5000", {"eth.src", "ip.src", "ip.dst", "ip.ttl", "data.data"}),
            [] {
              std::string want;
              for (int i = 0; i < 5; ++i) {
                const std::string payload = "joined-" + std::to_string(i);
                char hex[64] = {};
                for (size_t k = 0; k < payload.size(); ++k) std::snprintf(hex + 2 * k, 3, "%02x", payload[k]);
                want += std::string("02:00:00:00:0b:01;10.0.2.2;239.1.1.1;3;") + hex + "\n";
              }
              return want;
            }());
  // vm1's own IGMP on its wire: a v2 report, and the leave.
  const std::string own = fields("ip.src == 10.0.1.5 && igmp", {"igmp.type", "igmp.maddr"});
  EXPECT_NE(own.find("0x16;239.1.1.1"), std::string::npos) << own;
  EXPECT_NE(own.find("0x17;239.1.1.1"), std::string::npos) << own;
}

}  // namespace
}  // namespace gnrbtest
