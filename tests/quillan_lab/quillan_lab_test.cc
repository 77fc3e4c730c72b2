// A flow's life on real wires, this process being hostA of the two-host
// overlay lab: the enhanced datapath's VM port a tap whose other side is
// hostA's VM namespace (the VM's own TCP stack sends), its uplink an
// AF_PACKET socket on hostA's "uplink0" on the underlay bridge; hostB runs
// hxkhost with the overlay as in the lab. The VM's first SYN takes the slow
// path through the host switch and the flow cache, where a stand-in for the
// overlay records the Geneve encapsulation towards hostB; later SYNs are
// encapsulated on the fast path, tshark decodes them on the underlay and
// hostB's VM receives them; a generation change sends the next one back to
// the slow path. Root only, else skipped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <rte_ring.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <thread>

#include "common/testing/files.h"
#include "common/testing/netns.h"
#include "tests/overlay_lab/overlay_lab.h"
#include "lab.h"
#include "quillan_host.h"

namespace {

using namespace quillan_test;
using ozn::testing::NetNamespace;
using ozn::testing::Sh;

constexpr uint64_t kOlOuterUdpCsum = 1ull << 57;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// What a NIC does with an outer UDP checksum left to it: the whole sum,
// pseudo-header included, over an IPv4 outer header after 14 bytes.
void FinishOuterUdpChecksum(Bytes& f) {
  if (f.size() < 34 || Be16(&f[12]) != 0x0800) return;
  size_t ihl = (f[14] & 0xFu) * 4u, udp = 14 + ihl;
  if (f[23] != 17 || f.size() < udp + 8) return;
  uint16_t len = Be16(&f[udp + 4]);
  if (udp + len > f.size()) return;
  f[udp + 6] = f[udp + 7] = 0;
  uint32_t sum = 17u + len;
  for (size_t i = 26; i < 34; i += 2) sum += Be16(&f[i]);
  for (size_t i = 0; i + 1 < len; i += 2) sum += Be16(&f[udp + i]);
  if (len & 1u) sum += static_cast<uint32_t>(f[udp + len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
  uint16_t c = static_cast<uint16_t>(~sum);
  if (c == 0) c = 0xFFFF;
  f[udp + 6] = static_cast<uint8_t>(c >> 8);
  f[udp + 7] = static_cast<uint8_t>(c);
}

// A generic port's rings joined to a descriptor (a tap or a packet socket),
// as a NIC driver joins them to its queues: frames read become the port's
// input, frames the port sends are written out whole.
class Wire {
 public:
  Wire(int fd, hxk_PortID id, const QuillanAttachOut& out) : fd_(fd), id_(id), out_(out), t_([this] { Run(); }) {}
  ~Wire() {
    stop_ = true;
    t_.join();
    ::close(fd_);
  }
  uint64_t sent() const { return sent_; }

 private:
  void Run() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1) > 0 && (p.revents & POLLIN)) {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n > 0 && n <= static_cast<ssize_t>(HXK_QUILLAN_MBUF_DATA)) {
          if (hxk_QuillanMbuf* m = FrameMbuf(Bytes(buf.begin(), buf.begin() + n))) {
            m->srcPortID = id_;
            if (rte_ring_enqueue(out_.hostTxRing, m) != 0) hxk_QuillanMbufFree(m, 0);
          }
        }
      }
      void* objs[32];
      unsigned got = rte_ring_dequeue_burst(out_.hostRxRing, objs, 32, nullptr);
      for (unsigned i = 0; i < got; ++i) {
        auto* m = static_cast<hxk_QuillanMbuf*>(objs[i]);
        Bytes f;
        for (hxk_QuillanMbuf* s = m; s != nullptr; s = s->next)
          f.insert(f.end(), hxk_QuillanMbufData(s), hxk_QuillanMbufData(s) + s->dataLen);
        if (m->olFlags & kOlOuterUdpCsum) FinishOuterUdpChecksum(f);
        hxk_QuillanMbufFree(m, 0);
        if (::write(fd_, f.data(), f.size()) == static_cast<ssize_t>(f.size())) ++sent_;
      }
    }
  }

  int fd_;
  hxk_PortID id_;
  QuillanAttachOut out_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread t_;
};

const Mac kVmMac{0x02, 0, 0, 0x50, 0, 0x01}, kPeerVmMac{0x02, 0, 0, 0x50, 0, 0x02};
const Mac kVtepMac{0x02, 0, 0, 0x09, 0, 0x01}, kPeerVtepMac{0x02, 0, 0, 0x09, 0, 0x02};

class QuillanLab : public QuillanHost {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "the lab needs root and taps";
    std::string why;
    bool made = false;
    if (!lab_.Make(&made, &why, false)) {
      if (made) FAIL() << why;
      GTEST_SKIP() << why;
    }
    QuillanHost::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(lab_.Tables(B(), lab_.Peers(), &why)) << why;
    ASSERT_TRUE(MakeVm(&why)) << why;
  }
  void TearDown() override {
    vmWire_.reset();
    upWire_.reset();
    if (tapFd_ >= 0) ::close(tapFd_);
    if (sw_ != nullptr) Dismantle(ps_, sw_, {vm_.out.port, up_.out.port});
    recorder_ = nullptr;
    if (lab_.underlay != nullptr) {
      if (HasFailure() && B().hxkhost) std::cerr << "hostB dump: " << B().Ask("dump") << "\n" << B().Log() << "\n";
      lab_.Stop();
      QuillanHost::TearDown();
    }
  }
  ozn::lab::OverlayHost& A() { return lab_.hosts[0]; }
  ozn::lab::OverlayHost& B() { return lab_.hosts[1]; }

  // hostA's VM on a tap held here; IPv6 off so that the VM sends only what
  // the test makes it send.
  bool MakeVm(std::string* why) {
    const std::string v = A().vm->name();
    if (!Sh({"ip", "netns", "exec", v, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"}, why) ||
        !Sh({"ip", "netns", "exec", v, "sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1"}, why))
      return false;
    int fd = -1;
    if (!A().vm->RunInside(
            [&] {
              int t = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
              ifreq ifr{};
              ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
              std::strncpy(ifr.ifr_name, "eth0", IFNAMSIZ - 1);
              if (t >= 0 && ::ioctl(t, TUNSETIFF, &ifr) == 0) fd = t;
              else if (t >= 0) ::close(t);
            },
            why))
      return false;
    if (fd < 0) {
      *why = "no tap in the VM";
      return false;
    }
    tapFd_ = fd;
    return Sh({"ip", "-n", v, "link", "set", "eth0", "address", A().VmMac(), "up"}, why) &&
           Sh({"ip", "-n", v, "addr", "add", A().VmIp() + "/24", "dev", "eth0"}, why) &&
           Sh({"ip", "-n", v, "neigh", "replace", B().VmIp(), "lladdr", B().VmMac(), "dev", "eth0", "nud",
               "permanent"},
              why);
  }

  // A packet socket on hostA's uplink that only sends: what comes back on
  // the underlay is not this test's.
  int UplinkSocket(std::string* why) {
    int fd = -1;
    if (!A().ns->RunInside(
            [&] {
              int s = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
              sockaddr_ll sll{};
              sll.sll_family = AF_PACKET;
              sll.sll_ifindex = static_cast<int>(::if_nametoindex("uplink0"));
              if (s >= 0 && sll.sll_ifindex != 0 && ::bind(s, reinterpret_cast<sockaddr*>(&sll), sizeof sll) == 0)
                fd = s;
              else if (s >= 0) ::close(s);
            },
            why))
      return -1;
    if (fd < 0) *why = "no packet socket on uplink0";
    return fd;
  }

  // dumpcap says it captures a little before it does: frames of a local
  // ethertype go out of `ifname` until the capture in `pcap` has one.
  static bool Primed(const NetNamespace& ns, const std::string& ifname, const std::string& pcap) {
    int fd = -1;
    std::string why;
    if (!ns.RunInside(
            [&] {
              int s = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
              sockaddr_ll sll{};
              sll.sll_family = AF_PACKET;
              sll.sll_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
              if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&sll), sizeof sll) == 0) fd = s;
              else if (s >= 0) ::close(s);
            },
            &why) ||
        fd < 0)
      return false;
    Bytes probe(60, 0);
    const uint8_t head[14] = {0x02, 0, 0, 0, 0, 0x99, 0x02, 0, 0, 0, 0, 0x98, 0x88, 0xb5};
    std::memcpy(probe.data(), head, sizeof head);
    bool seen = Eventually([&] {
      (void)::send(fd, probe.data(), probe.size(), 0);
      std::this_thread::sleep_for(50ms);
      return ozn::testing::RunProcess({"tshark", "-r", pcap, "-T", "fields", "-e", "frame.number"}).out.size() > 0;
    }, 30s);
    ::close(fd);
    return seen;
  }

  // A SYN from the VM's stack to the peer VM from `sport`; the socket is
  // closed once the frame left the uplink, before any retransmission.
  int Syn(uint16_t sport) {
    int fd = -1;
    std::string why;
    EXPECT_TRUE(A().vm->RunInside(
        [&] {
          fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(sport);
          a.sin_addr.s_addr = htonl(0xc0a83201);
          int on = 1;
          ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
          if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
          a.sin_port = htons(9000);
          a.sin_addr.s_addr = htonl(0xc0a83202);
          (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        },
        &why))
        << why;
    return fd;
  }
  ozn::lab::OverlayHosts lab_{"ql"};
  int tapFd_ = -1;
  hxk_Portset* ps_ = nullptr;
  QuillanSwitch* sw_ = nullptr;
  Port vm_, up_;
  std::unique_ptr<Wire> vmWire_, upWire_;
};

TEST_F(QuillanLab, AFlowsLifeOnATapAndAPacketSocketWithGeneveToTheOtherHost) {
  std::string why;
  int upFd = UplinkSocket(&why);
  ASSERT_GE(upFd, 0) << why;
  ps_ = MakePortset("ps-lab");
  vm_ = Connect(ps_, "vm1.eth0", kVmMac);
  up_ = Connect(ps_, "uplink0", kPeerVmMac);
  sw_ = Activate("ps-lab");
  ASSERT_NE(sw_, nullptr);
  for (Port* p : {&vm_, &up_}) {
    ASSERT_EQ(Attach(sw_, *p), HXK_OK);
    ASSERT_EQ(Ops()->enablePort(p->out.port), HXK_OK);
  }
  // The overlay's record for frames towards the uplink: VNI 5001 in Geneve
  // from our endpoint 10.9.0.1 to the peer's 10.9.0.2.
  const hxk_PortID tunnel = up_.id;
  recorder_ = [tunnel](hxk_Pkt* p, hxk_PortID to) {
    if (to != tunnel) return;
    FC_GNL2EncapActionDataAttr a{};
    a.mtu = 1500;
    a.sPort = htons(0xc000);  // network order, as the overlay hands it over
    std::memcpy(a.daddr, kPeerVtepMac.data(), 6);
    std::memcpy(a.saddr, kVtepMac.data(), 6);
    a.labelBytes[0] = 1;  // hostA's endpoint label
    a.sip = htonl(0x0a090001);
    a.dip = htonl(0x0a090002);
    FC_OverlayVNIActionData v{5001};
    FC_AddFastPathAction(p, FC_ACTION_OVERLAY_VNI_SET, &v, sizeof v, nullptr);
    FC_AddFastPathAction(p, FC_ACTION_GNL2_ENCAP_GENEVE, &a, sizeof a, nullptr);
  };
  vmWire_ = std::make_unique<Wire>(tapFd_, vm_.id, vm_.out);
  tapFd_ = -1;
  upWire_ = std::make_unique<Wire>(upFd, up_.id, up_.out);

  // The underlay at hostA's bridge port, our frames only; what hostB's VM
  // receives of the VM's connections.
  ozn::testing::TempDir dir;
  const std::string underlayPcap = (dir.path() / "underlay.pcapng").string();
  const std::string vmPcap = (dir.path() / "vm.pcapng").string();
  ozn::testing::Subprocess underlayCapture(lab_.underlay->ns().Exec(
      {"dumpcap", "-q", "-i", "ul1", "-w", underlayPcap, "-f",
       "ip src 10.9.0.1 or ip src 192.168.50.1 or ether proto 0x88b5"}));
  ozn::testing::Subprocess vmCapture(B().vm->Exec(
      {"dumpcap", "-q", "-i", "eth0", "-w", vmPcap, "-f",
       "(tcp dst port 9000 and tcp[tcpflags] == tcp-syn) or ether proto 0x88b5"}));
  ASSERT_TRUE(Primed(*A().ns, "uplink0", underlayPcap)) << underlayCapture.err();
  ASSERT_TRUE(Primed(*B().vm, "eth0", vmPcap)) << vmCapture.err();

  auto syn = [&](uint16_t sport, uint64_t sentAfter) {
    int fd = Syn(sport);
    EXPECT_TRUE(Eventually([&] { return upWire_->sent() == sentAfter; })) << sport;
    if (fd >= 0) ::close(fd);
  };
  // The first SYN misses and takes the slow path; the flow is installed.
  syn(40000, 1);
  QuillanFlowStats s = Flows(sw_);
  EXPECT_EQ(s.slowpathPkts, 1u);
  EXPECT_EQ(s.flows, 1u);
  // Later ones, of other connections of the same flow, stay on the fast path.
  for (uint16_t i = 1; i <= 5; ++i) syn(static_cast<uint16_t>(40000 + i), 1 + i);
  s = Flows(sw_);
  EXPECT_EQ(s.slowpathPkts, 1u);
  EXPECT_EQ(s.hits + s.groupHits, 5u);
  EXPECT_EQ(FastStats(up_.out.port).txPkts, 5u);
  // A generation change: the next SYN goes through the slow path again, the
  // one after it is back on the fast path.
  FC_InvalidateFlows(24, 0);
  syn(40006, 7);
  syn(40007, 8);
  s = Flows(sw_);
  EXPECT_EQ(s.slowpathPkts, 2u);
  EXPECT_EQ(s.hits + s.groupHits, 6u);
  // tshark's reading of the underlay: the slow path's frames leave as the
  // host switch sent them (the stand-in records the encapsulation but does
  // not apply it); the fast path's are Geneve of VNI 5001, checksums good,
  // the outer source port hashed from the inner connection. The capture
  // hands frames on in blocks, so the file is read until all eight are in.
  auto underlay = [&] {
    return ozn::testing::RunProcess({"tshark", "-r", underlayPcap, "-Y", "ip", "-o", "ip.check_checksum:TRUE", "-o",
                                     "udp.check_checksum:TRUE", "-T", "fields", "-E", "separator=;", "-e",
                                     "udp.srcport", "-e", "udp.dstport", "-e", "udp.checksum.status", "-e",
                                     "geneve.vni", "-e", "ip.checksum.status", "-e", "tcp.srcport"})
        .out;
  };
  std::string fields;
  Eventually([&] {
    fields = underlay();
    return std::count(fields.begin(), fields.end(), '\n') >= 8;
  }, 20s);
  std::istringstream lines(fields);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 8u) << fields;
  Ip4Header h;
  h.src = kVmMac;
  h.dst = kPeerVmMac;
  h.from = {192, 168, 50, 1};
  h.to = {192, 168, 50, 2};
  std::string fastPorts;
  for (uint16_t i = 0; i < 8; ++i) {
    const uint16_t sport = static_cast<uint16_t>(40000 + i);
    if (i == 0 || i == 6) {
      EXPECT_EQ(got[i], ";;;;1;" + std::to_string(sport)) << i;
      continue;
    }
    fastPorts += std::to_string(sport) + "\n";
    uint16_t outer = TcpEntropyPort(hxk::testing::TcpFrame(h, sport, 9000, 0, 0, {}));
    EXPECT_GE(outer, 49152);
    EXPECT_EQ(got[i], std::to_string(outer) + ";6081;1;0x001389;1,1;" + std::to_string(sport)) << i;
  }

  // hostB's overlay decapsulated the fast path's Geneve and its VM got
  // every one of those SYNs.
  auto vmSyns = [&] {
    return ozn::testing::RunProcess({"tshark", "-r", vmPcap, "-Y", "tcp", "-T", "fields", "-e", "tcp.srcport"}).out;
  };
  EXPECT_TRUE(Eventually([&] { return vmSyns() == fastPorts; }, 20s)) << vmSyns();
}

}  // namespace
