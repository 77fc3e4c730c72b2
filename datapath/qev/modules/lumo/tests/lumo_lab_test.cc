// Real Linux TCP through the engine.  Two namespaces play vm1 and vm2; the
// switch side of their veths is a portset of two packet ports that forwards
// between them, and vm1's port carries the test element that hands every
// frame to the filter.  Needs root, network namespaces, iperf3, hping3 and
// python3 with scapy (Debian packages iperf3, hping3, python3-scapy);
// skipped otherwise.  nftables (conntrack and the same 10k rules on a Linux
// bridge) runs beside it for comparison when nft is there.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "common/testing/files.h"
#include "common/testing/netns.h"
#include "common/testing/python.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_support.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "lumo_test_element.h"
#include "platform/hxktest/host_fixture.h"
#include "platform/hxktest/logchannel_reader.h"

namespace lumo::testing {
namespace {

using namespace std::chrono_literals;
using ozn::testing::Have;
using ozn::testing::NetNamespace;
using ozn::testing::ProcessResult;
using ozn::testing::RunProcess;

// A number after "key": in iperf3's JSON (the last one: the summary).
double JsonLast(const std::string& json, const std::string& key) {
  size_t at = json.rfind("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

// iperf3 writes to a pipe in blocks: wait for its socket instead.
bool Listening(const NetNamespace& ns, int port) {
  return ozn::testing::Eventually(
      [&] {
        ProcessResult r = RunProcess(ns.Exec({"ss", "-Hltn", "sport", "= :" + std::to_string(port)}));
        return r.ok() && r.out.find("LISTEN") != std::string::npos;
      },
      20s, 20ms);
}

// 10k address and port rules that the lab's traffic matches none of, as
// engine rules (quick, so the first match decides as in nftables) and as
// the nftables statements of the same rules.
struct TenThousand {
  std::vector<RuleDesc> descs;
  std::string nft;
};
TenThousand TenThousandRules() {
  static const uint16_t kPorts[] = {22, 53, 80, 443, 1433, 3306, 5432, 6379, 8080, 8443, 9092, 27017};
  std::mt19937 rng(37);
  TenThousand t;
  auto ip4 = [](uint32_t v) {
    return std::to_string(v >> 24) + "." + std::to_string(v >> 16 & 255) + "." + std::to_string(v >> 8 & 255) +
           "." + std::to_string(v & 255);
  };
  for (uint32_t i = 0; i < 10000; ++i) {
    RuleDesc s{.id = 1000 + i, .action = PF_PASS, .proto = 6};
    uint32_t net = 0x0a000000u + (rng() % 4096) * 256;
    std::string src = rng() % 2 ? ip4(net) + "/24" : ip4(net + 1 + rng() % 254) + "/32";
    std::string dst = ip4(0xac100000u + (rng() % 4096) * 256 + 1 + rng() % 254) + "/32";
    uint16_t port = kPorts[rng() % 12];
    s.src = src;
    s.dst = dst;
    s.dport_op = PF_OP_EQ;
    s.dport[0] = port;
    s.keep_state = 1;
    s.quick = 1;
    t.descs.push_back(s);
    t.nft += "    ip saddr " + src + " ip daddr " + dst + " tcp dport " + std::to_string(port) + " accept\n";
  }
  return t;
}

// vm1 --veth-- [p1 | portset | p2] --veth-- vm2, the ports in a namespace
// of their own.  No IPv6, so the only traffic is what a test makes.
class Lab {
 public:
  static std::unique_ptr<Lab> Make(std::string* why) {
    auto lab = std::unique_ptr<Lab>(new Lab);
    lab->vm1 = NetNamespace::Create("l37a", why);
    if (lab->vm1) lab->vm2 = NetNamespace::Create("l37b", why);
    if (lab->vm2) lab->sw = NetNamespace::Create("l37s", why);
    if (!lab->sw) return nullptr;
    return lab;
  }
  // Addresses 10.37.0.1 (vm1) and 10.37.0.2 (vm2).
  bool Wire() {
    struct End {
      NetNamespace* ns;
      const char* name;
      const char* port;
      const char* mac;
      const char* ip;
    } ends[] = {{vm1.get(), "vm1", "p1", "02:37:00:00:00:01", "10.37.0.1/24"},
                {vm2.get(), "vm2", "p2", "02:37:00:00:00:02", "10.37.0.2/24"}};
    for (const End& e : ends) {
      if (!e.ns->Ip({"link", "add", e.name, "address", e.mac, "type", "veth", "peer", "name", e.port, "netns",
                     sw->name()}))
        return false;
      Sysctl(*e.ns, "net.ipv6.conf.all.disable_ipv6=1");
      Sysctl(*e.ns, "net.ipv6.conf.default.disable_ipv6=1");
      Sysctl(*e.ns, std::string("net.ipv6.conf.") + e.name + ".disable_ipv6=1");
      if (!e.ns->Ip({"addr", "add", e.ip, "dev", e.name}) || !e.ns->Ip({"link", "set", e.name, "up"}) ||
          !e.ns->Ip({"link", "set", "lo", "up"}) || !sw->Ip({"link", "set", e.port, "up"}))
        return false;
      // Whole frames with their checksums, as a vNIC hands them over.
      Offloads(*e.ns, e.name);
      Offloads(*sw, e.port);
    }
    Sysctl(*sw, "net.ipv6.conf.all.disable_ipv6=1");
    return true;
  }
  static void Sysctl(const NetNamespace& ns, const std::string& setting) {
    RunProcess(ns.Exec({"sysctl", "-q", "-w", setting}));
  }
  static void Offloads(const NetNamespace& ns, const std::string& dev) {
    RunProcess(ns.Exec({"ethtool", "-K", dev, "tx", "off", "tso", "off", "gso", "off", "gro", "off"}));
  }

  std::unique_ptr<NetNamespace> vm1, vm2, sw;

 private:
  Lab() = default;
};

class LumoLabTest : public hxk::testing::HostFixture {
 protected:
  void Configure(hxk::HostConfig& config) override {
    config.manualClock = false;  // real connections, real timeouts
    config.buildType = "DEBUG";
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* p : {"iperf3", "hping3", "ethtool", "ss", "tshark"}) {
      if (!Have(p)) GTEST_SKIP() << p << " not found";
    }
    python_ = ozn::testing::FindPython3With("scapy.all");
    if (python_.empty()) GTEST_SKIP() << "python3 with scapy not found (Debian package python3-scapy)";
    std::string why;
    lab_ = Lab::Make(&why);
    if (!lab_) GTEST_SKIP() << why;
    HostFixture::SetUp();
    host_up_ = true;
    ASSERT_TRUE(lab_->Wire());

    hxk::Host::Scope scope(host());
    ASSERT_EQ(LumoStart(LumoStartParams{}), HXK_OK);
    started_ = true;
    ASSERT_EQ(PFRegisterFilter(&glue_, "nic-0123456789", nullptr, 1), HXK_OK);
    reader_ = std::make_unique<hxk::testing::LogChannelReader>(root(), "dfwpktlogchannel_ozn");

    auto& sw = hxk::net::Switch::Get();
    ps_ = sw.CreatePortset("lab", [this](hxk_PortID src, hxk_PktList* list) {
      hxk_PortOutput(src == port1_ ? port2_ : port1_, list, 1);
    });
    auto b1 = hxk::net::PacketPort::Open("p1", lab_->sw->name(), &why);
    ASSERT_TRUE(b1) << why;
    auto b2 = hxk::net::PacketPort::Open("p2", lab_->sw->name(), &why);
    ASSERT_TRUE(b2) << why;
    port1_ = sw.ConnectPort(ps_, {"vm1.eth0", false, b1});
    port2_ = sw.ConnectPort(ps_, {"vm2.eth0", false, b2});
  }

  void TearDown() override {
    if (!host_up_) return;
    {
      hxk::Host::Scope scope(host());
      // Traffic stops with the ports; the element goes with its port.
      hxk::net::Switch::Get().Reset();
      LumoTestElementDetach(element_);
      element_ = nullptr;
      reader_.reset();
      if (glue_) {
        EXPECT_EQ(PFUnregisterFilter(glue_), HXK_OK);
      }
      if (started_) LumoStop(false);
    }
    HostFixture::TearDown();
    lab_.reset();
  }

  void Filter(const std::vector<RuleDesc>& descs, bool pass_all = false) {
    std::vector<pf_rule> rules;
    for (const auto& s : descs) rules.push_back(MakeRule(s));
    FilterRules(rules, pass_all);
  }
  void FilterRules(const std::vector<pf_rule>& rules, bool pass_all = false) {
    ASSERT_EQ(CommitRules(PFKif(glue_), rules), 0);
    LumoTestElementDetach(element_);
    element_ = LumoTestElementAttach(port1_, glue_, pass_all);
    ASSERT_NE(element_, nullptr);
  }

  // "pass TCP keep state (strict), block the rest", both logged.
  std::vector<RuleDesc> TcpOnly() {
    RuleDesc pass{.id = 100, .action = PF_PASS, .dir = PF_OUT, .proto = 6, .keep_state = 1, .log = 1,
                  .tag = "tcp"};
    pass.rule_flag = PFRULE_STRICT;
    return {pass, RuleDesc{.id = 200, .action = PF_DROP, .af = PF_AF_UNSPEC, .log = 1, .tag = "rest"}};
  }

  uint64_t Reason(int r) { return PFKif(glue_)->counters[r]; }

  // iperf3 from vm1 to vm2 for `seconds`; the bits per second received.
  double Iperf(const NetNamespace& client, const NetNamespace& server, const std::string& to, int seconds,
               std::string* json = nullptr) {
    ozn::testing::Subprocess srv(server.Exec({"iperf3", "-s", "-1", "-B", to.substr(0, to.find('/'))}),
                                 {.merge_stderr = true});
    EXPECT_TRUE(Listening(server, 5201)) << srv.out();
    ProcessResult r = RunProcess(client.Exec({"iperf3", "-c", to, "-t", std::to_string(seconds), "-J"}),
                                 {.timeout = std::chrono::seconds(seconds + 30)});
    EXPECT_TRUE(r.ok()) << r.Describe();
    EXPECT_TRUE(srv.Wait(10s));
    if (json) *json = r.out;
    return JsonLast(r.out, "bits_per_second");
  }

  std::string python_;
  std::unique_ptr<Lab> lab_;
  pf_filter_glue* glue_ = nullptr;
  bool host_up_ = false;
  bool started_ = false;
  std::unique_ptr<hxk::testing::LogChannelReader> reader_;
  hxk_Portset* ps_ = nullptr;
  hxk_PortID port1_ = 0, port2_ = 0;
  LumoTestElement* element_ = nullptr;
  pf_pooladdr nat_pool_{};  // a translation rule's pool entry outlives the filter
};

// iperf3 through "pass TCP keep state, block the rest": the handshakes
// reach vm2 with their window-scale, SACK-permitted and timestamp options,
// the engine tracks both connections scaled, and no segment of theirs is
// dropped.  The same path with a pass-all element is measured beside it.
TEST_F(LumoLabTest, IperfThroughTheEngine) {
  Filter(TcpOnly());
  // vm2 sees the handshakes as they left the engine.
  ozn::testing::Subprocess capture(
      lab_->vm2->Exec({"tshark", "-l", "-n", "-i", "vm2", "-c", "4", "-f", "tcp[tcpflags] & tcp-syn != 0", "-T",
                       "fields", "-e", "tcp.flags.str", "-e", "tcp.options.wscale.shift", "-e",
                       "tcp.options.sack_perm", "-e", "tcp.options.timestamp.tsval"}),
      {.merge_stderr = true});
  // Live once dumpcap says so, a moment after "Capturing on".
  ASSERT_TRUE(capture.WaitForOutput("Capture started", 20s)) << capture.out();
  ozn::testing::Subprocess srv(lab_->vm2->Exec({"iperf3", "-s", "-1", "-B", "10.37.0.2"}), {.merge_stderr = true});
  ASSERT_TRUE(Listening(*lab_->vm2, 5201)) << srv.out();
  ozn::testing::Subprocess cli(lab_->vm1->Exec({"iperf3", "-c", "10.37.0.2", "-t", "4", "-J"}));
  ASSERT_TRUE(cli.Wait(40s)) << cli.err();
  ASSERT_EQ(cli.exit_code(), 0) << cli.out() << cli.err();
  EXPECT_TRUE(srv.Wait(10s));
  ASSERT_TRUE(capture.Wait(20s)) << capture.out();
  // Two SYNs and two SYN+ACKs, each with its scale, SACK-permitted and
  // timestamp options.
  int handshakes = 0;
  std::regex syn_line(R"(\S*S\S*\t\d+\t\S+\t\d+)");
  std::istringstream lines(capture.out());
  for (std::string l; std::getline(lines, l);) {
    if (l.find("Capturing") != std::string::npos || l.find("packets captured") != std::string::npos) continue;
    if (l.empty() || l.find('\t') == std::string::npos) continue;
    EXPECT_TRUE(std::regex_match(l, syn_line)) << l;
    ++handshakes;
  }
  EXPECT_EQ(handshakes, 4) << capture.out();
  double engine_bps = JsonLast(cli.out(), "bits_per_second");
  EXPECT_GT(engine_bps, 0);
  // The engine tracked both connections (control and data) with scaling.
  hxk::Host::Scope scope(host());
  pfi_kif* kif = PFKif(glue_);
  int scaled = 0;
  mtx_lock(&kif->state_list_lock);
  for (pf_state* s = kif->state_list.first; s; s = kif->state_list.next(s)) {
    if (s->proto == 6 && (s->src.wscale & PF_WSCALE_FLAG) && (s->dst.wscale & PF_WSCALE_FLAG)) ++scaled;
  }
  mtx_unlock(&kif->state_list_lock);
  EXPECT_GE(scaled, 2);
  for (int r : {PFRES_BADSTATE, PFRES_SEQ_OUTSIDE, PFRES_SEQ_OLD_RETRANS, PFRES_SEQ_OLD_ACK, PFRES_SEQ_BAD_ACK,
                PFRES_SEQ_GT_MAXACK, PFRES_SEQ_LT_MINACK, PFRES_TCP_STRICT}) {
    EXPECT_EQ(Reason(r), 0u) << "reason " << r;
  }
  LumoTestElementCounters c = LumoTestElementCounts(element_);
  EXPECT_EQ(c.dropped[0] + c.dropped[1], 0u);
  // New connections were logged as they passed.
  ASSERT_TRUE(reader_->WaitLines(2));
  std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z 23456789 INET match PASS 100 OUT 60 TCP )"
                  R"(10\.37\.0\.1/\d+->10\.37\.0\.2/5201 S tcp )");
  for (const std::string& l : reader_->lines()) EXPECT_TRUE(std::regex_match(l, line)) << l;

  // The same path, every frame passed without the engine.
  Filter(TcpOnly(), true);
  double plain_bps = Iperf(*lab_->vm1, *lab_->vm2, "10.37.0.2", 4);
  ::printf("[ lab      ] iperf3 through the engine %.0f Mbit/s, pass-all element %.0f Mbit/s, ratio %.2f\n",
           engine_bps / 1e6, plain_bps / 1e6, plain_bps > 0 ? engine_bps / plain_bps : 0);
}

// Crafted segments from vm1: bad flag sets fail the scrub step, a segment
// far outside a live connection's window fails tracking, UDP meets the
// block rule; each is counted under its reason and logged.
TEST_F(LumoLabTest, BadSegmentsDropWithTheirReasons) {
  Filter(TcpOnly());
  // hping3: SYN+FIN and a FIN+PSH+URG "Xmas" segment, three each; the
  // scrub step's flag check drops them before any rule.
  uint64_t bad_flags = Reason(PFRES_NORM);
  for (std::vector<std::string> flags : {std::vector<std::string>{"-S", "-F"}, {"-F", "-P", "-U"}}) {
    std::vector<std::string> argv = {"hping3", "-q", "-c", "3", "-i", "u20000", "-s", "41000", "-k", "-p", "5201"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back("10.37.0.2");
    ProcessResult r = RunProcess(lab_->vm1->Exec(argv), {.timeout = 30s});
    EXPECT_TRUE(r.started) << r.Describe();
  }
  EXPECT_TRUE(ozn::testing::Eventually([&] { return Reason(PFRES_NORM) >= bad_flags + 6; }))
      << Reason(PFRES_NORM) - bad_flags;

  // A live connection: vm2 listens, vm1 connects and holds it; scapy then
  // sends a segment of that connection 1 GB past its window.
  ozn::testing::Subprocess server(
      lab_->vm2->Exec({python_, "-c",
                       "import socket,time\n"
                       "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                       "s.bind(('10.37.0.2', 7001)); s.listen(1); print('listening', flush=True)\n"
                       "c,_=s.accept(); print('accepted', flush=True); time.sleep(30)\n"}),
      {.merge_stderr = true});
  ASSERT_TRUE(server.WaitForOutput("listening", 20s)) << server.out();
  ozn::testing::Subprocess client(
      lab_->vm1->Exec({python_, "-c",
                       "import socket,time\n"
                       "c=socket.create_connection(('10.37.0.2', 7001))\n"
                       "c.send(b'hello'); print('port', c.getsockname()[1], flush=True); time.sleep(30)\n"}),
      {.merge_stderr = true});
  ASSERT_TRUE(client.WaitForOutput("\n", 20s)) << client.out();
  ASSERT_TRUE(server.WaitForOutput("accepted", 20s)) << server.out();
  int port = std::atoi(client.out().c_str() + client.out().find("port ") + 5);
  ASSERT_GT(port, 0) << client.out();
  auto seq_drops = [&] {
    uint64_t n = 0;
    for (int r : {PFRES_SEQ_OUTSIDE, PFRES_SEQ_OLD_RETRANS, PFRES_SEQ_OLD_ACK, PFRES_SEQ_BAD_ACK,
                  PFRES_SEQ_GT_MAXACK, PFRES_SEQ_LT_MINACK, PFRES_BADSTATE})
      n += Reason(r);
    return n;
  };
  uint64_t before = seq_drops();
  ProcessResult r = RunProcess(
      lab_->vm1->Exec({python_, "-c",
                       "import sys\n"
                       "from scapy.all import Ether, IP, TCP, Raw, sendp, conf\n"
                       "conf.verb = 0\n"
                       "p = int(sys.argv[1])\n"
                       "f = Ether(src='02:37:00:00:00:01', dst='02:37:00:00:00:02') / IP(src='10.37.0.1', "
                       "dst='10.37.0.2') / TCP(sport=p, dport=7001, flags='PA', seq=0x40000000, ack=1) / Raw(b'x' * 10)\n"
                       "sendp(f, iface='vm1', count=2)\n",
                       std::to_string(port)}),
      {.timeout = 60s});
  ASSERT_TRUE(r.ok()) << r.Describe();
  EXPECT_TRUE(ozn::testing::Eventually([&] { return seq_drops() >= before + 2; })) << seq_drops() - before;

  // UDP meets "block the rest".
  RunProcess(lab_->vm1->Exec({"hping3", "-q", "-2", "-c", "2", "-i", "u20000", "-p", "53", "10.37.0.2"}),
             {.timeout = 30s});
  EXPECT_TRUE(ozn::testing::Eventually([&] { return LumoTestElementCounts(element_).dropped[1] >= 10; }));

  // Logged as they were decided.
  std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
  std::regex udp_drop(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z 23456789 INET match DROP 200 OUT 28 UDP )"
                      R"(10\.37\.0\.1/\d+->10\.37\.0\.2/53 rest )");
  EXPECT_TRUE(ozn::testing::Eventually([&] {
    for (const std::string& l : reader_->lines())
      if (std::regex_match(l, udp_drop)) return true;
    return false;
  }));
  for (const std::string& l : reader_->lines()) {
    EXPECT_TRUE(std::regex_search(l, stamp, std::regex_constants::match_continuous)) << l;
    ::printf("[ log      ] %s\n", l.c_str());
  }
}

// A 4000-byte ping, fragmented by vm1's stack: the engine reassembles it
// (the rule on ICMP sees one datagram and its state takes the fragmented
// reply), and vm2 receives it cut again into fragments no larger than
// vm1's, with valid header checksums, so both stacks reassemble and the
// ping is answered.
TEST_F(LumoLabTest, FragmentedPingIsReassembledAndCutAgain) {
  Filter({RuleDesc{.id = 300, .action = PF_PASS, .dir = PF_OUT, .proto = 1, .keep_state = 1},
          RuleDesc{.id = 301, .action = PF_DROP, .af = PF_AF_UNSPEC}});
  ozn::testing::Subprocess capture(
      lab_->vm2->Exec({"tshark", "-l", "-n", "-i", "vm2", "-c", "3", "-o", "ip.check_checksum:TRUE", "-f",
                       "src host 10.37.0.1 and ip[6:2] & 0x3fff != 0", "-T", "fields", "-e", "ip.len", "-e",
                       "ip.flags.mf", "-e", "ip.frag_offset", "-e", "ip.checksum.status"}),
      {.merge_stderr = true});
  ASSERT_TRUE(capture.WaitForOutput("Capture started", 20s)) << capture.out();
  uint64_t queued = Reason(PFRES_FRAGQ4);
  ProcessResult r = RunProcess(lab_->vm1->Exec({"ping", "-c", "1", "-W", "5", "-s", "4000", "10.37.0.2"}),
                               {.timeout = 30s});
  EXPECT_TRUE(r.ok()) << r.Describe();
  EXPECT_GE(Reason(PFRES_FRAGQ4), queued + 2);  // two of the request's three fragments waited
  ASSERT_TRUE(capture.Wait(20s)) << capture.out();
  int pieces = 0;
  std::istringstream lines(capture.out());
  for (std::string l; std::getline(lines, l);) {
    if (l.find('\t') == std::string::npos) continue;
    std::istringstream f(l);
    int len = 0;
    std::string mf, off, status;
    f >> len >> mf >> off >> status;
    EXPECT_LE(len, 1500) << l;
    EXPECT_EQ(status, "1") << l;  // tshark: good
    ++pieces;
  }
  EXPECT_EQ(pieces, 3) << capture.out();
}

// A live TCP session while the rules change under it: a commit that still
// passes it keeps it going, one that drops its port stops it at its next
// segment (the state is revalidated and left invalid).
TEST_F(LumoLabTest, RuleChangesKeepOrStopALiveSession) {
  const char* server =
      "import socket\n"
      "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('10.37.0.2', 7000)); s.listen(1); print('up', flush=True)\n"
      "c, _ = s.accept(); c.settimeout(20)\n"
      "try:\n"
      "    while True:\n"
      "        d = c.recv(100)\n"
      "        if not d: break\n"
      "        c.sendall(d)\n"
      "except OSError: pass\n";
  // One byte echoed every 50 ms; "stalled" when an echo takes over 2 s.
  const char* client =
      "import socket, sys, time\n"
      "c = socket.create_connection(('10.37.0.2', 7000), timeout=5); c.settimeout(2)\n"
      "for i in range(1, 121):\n"
      "    try:\n"
      "        c.sendall(b'x'); c.recv(1)\n"
      "    except OSError:\n"
      "        print('stalled', i, flush=True); sys.exit(0)\n"
      "    print('echo', i, flush=True); time.sleep(0.05)\n"
      "print('done', flush=True)\n";
  const RuleDesc pass{.id = 400, .action = PF_PASS, .dir = PF_OUT, .proto = 6, .keep_state = 1};
  const RuleDesc block{.id = 401, .action = PF_DROP, .af = PF_AF_UNSPEC};
  const RuleDesc drop_port{.id = 402, .action = PF_DROP, .proto = 6, .dport_op = PF_OP_EQ, .dport = {7000}};
  struct Case {
    const char* name;
    std::vector<RuleDesc> after;
    const char* outcome;
  };
  for (const Case& c : {Case{"rules still passing", {pass, block}, "done"},
                        Case{"port dropped", {drop_port, pass, block}, "stalled"}}) {
    SCOPED_TRACE(c.name);
    Filter({pass, block});
    ozn::testing::Subprocess srv(lab_->vm2->Exec({"python3", "-c", server}), {.merge_stderr = true});
    ASSERT_TRUE(srv.WaitForOutput("up", 20s)) << srv.out();
    ozn::testing::Subprocess cli(lab_->vm1->Exec({"python3", "-c", client}), {.merge_stderr = true});
    ASSERT_TRUE(cli.WaitForOutput("echo 10\n", 30s)) << cli.out();
    {
      hxk::Host::Scope scope(host());
      ASSERT_EQ(CommitRules(PFKif(glue_), [&] {
                  std::vector<pf_rule> rules;
                  for (const auto& d : c.after) rules.push_back(MakeRule(d));
                  return rules;
                }()),
                0);
    }
    ASSERT_TRUE(cli.WaitForOutput(c.outcome, 60s)) << cli.out();
    EXPECT_TRUE(cli.Wait(30s));
    srv.Kill();
    srv.Wait(10s);
  }
}

// vm1 behind a source NAT rule reaches vm2: vm2 sees the pool address and
// ports from the pool's range, every IPv4 and TCP checksum valid, and vm1's
// replies come back translated (iperf3 completes both ways of the talk).
TEST_F(LumoLabTest, NatHidesVm1WithValidChecksums) {
  Filter(TcpOnly());
  pf_pooladdr& pool = nat_pool_;
  pool.addr.type = PF_ADDR_ADDRMASK;
  pool.addr.v.a.addr = Addr("10.37.0.100");
  memset(&pool.addr.v.a.mask, 0xff, 4);
  pf_rule nat;
  memset(&nat, 0, sizeof nat);
  nat.action = PF_NAT;
  nat.direction = PF_OUT;
  nat.af = PF_AF_INET;
  nat.rpool.opts = PF_POOL_NONE;
  nat.rpool.tblidx = -1;
  nat.rpool.proxy_port[0] = 50000;
  nat.rpool.proxy_port[1] = 50099;
  auto* pool_list = reinterpret_cast<pf_palist*>(&nat.rpool.list);
  pool_list->insert_tail(&pool);
  nat.rpool.cur = &pool;
  nat.rpool.counter = pool.addr.v.a.addr;
  {
    hxk::Host::Scope scope(host());
    ASSERT_NE(InstallTranslation(PFKif(glue_), nat, PF_RULESET_NAT, PF_KIF_FLAG_SNAT_RULES_PRESENT), nullptr);
  }
  // vm2 answers the pool address at vm1's MAC, as the router would.
  ASSERT_TRUE(lab_->vm2->Ip({"neigh", "add", "10.37.0.100", "lladdr", "02:37:00:00:00:01", "dev", "vm2"}));
  ozn::testing::Subprocess capture(
      lab_->vm2->Exec({"tshark", "-l", "-n", "-i", "vm2", "-c", "40", "-o", "ip.check_checksum:TRUE", "-o",
                       "tcp.check_checksum:TRUE", "-f", "tcp port 5201", "-T", "fields", "-e", "ip.src", "-e",
                       "ip.dst", "-e", "tcp.srcport", "-e", "tcp.dstport", "-e", "ip.checksum.status", "-e",
                       "tcp.checksum.status"}),
      {.merge_stderr = true});
  ASSERT_TRUE(capture.WaitForOutput("Capture started", 20s)) << capture.out();
  EXPECT_GT(Iperf(*lab_->vm1, *lab_->vm2, "10.37.0.2", 2), 0);
  ASSERT_TRUE(capture.Wait(20s)) << capture.out();
  int out = 0, back = 0;
  std::istringstream lines(capture.out());
  for (std::string l; std::getline(lines, l);) {
    if (l.find('\t') == std::string::npos) continue;
    std::istringstream f(l);
    std::string src, dst, ipsum, tcpsum;
    int sport = 0, dport = 0;
    f >> src >> dst >> sport >> dport >> ipsum >> tcpsum;
    EXPECT_EQ(ipsum, "1") << l;  // tshark: good
    EXPECT_EQ(tcpsum, "1") << l;
    if (dst == "10.37.0.2") {
      EXPECT_EQ(src, "10.37.0.100") << l;
      EXPECT_TRUE(sport >= 50000 && sport <= 50099) << l;
      ++out;
    } else {
      EXPECT_EQ(dst, "10.37.0.100") << l;
      ++back;
    }
  }
  EXPECT_GT(out, 0) << capture.out();
  EXPECT_GT(back, 0) << capture.out();
  EXPECT_EQ(LumoTestElementCounts(element_).dropped[0] + LumoTestElementCounts(element_).dropped[1], 0u);
}

// An hping3 SYN flood towards vm1 (random sources, and one spoofed source
// on its own) while vm1's iperf3 upload to vm2 runs: the SYN cache stays
// within its size, the one source within its state limit, and the upload
// goes on to the end.  A few seconds, sampled as it runs.
TEST_F(LumoLabTest, SynFloodStaysWithinItsLimits) {
  pf_rule serve = MakeRule({.id = 500, .action = PF_PASS, .dir = PF_IN, .proto = 6, .keep_state = 1});
  serve.rule_flag |= PFRULE_SRCTRACK;
  serve.max_src_states = 20;
  FilterRules({MakeRule({.id = 501, .action = PF_PASS, .dir = PF_OUT, .proto = 6, .keep_state = 1}), serve,
               MakeRule({.id = 502, .action = PF_DROP, .af = PF_AF_UNSPEC})});
  pfi_kif* kif = PFKif(glue_);
  constexpr uint32_t kBuckets = 64, kDepth = 8;
  {
    hxk::Host::Scope scope(host());
    pfioc_floodcfg c{-1, -1, int32_t(kBuckets * kDepth), -1, 1, int32_t(kBuckets), 0, 0, 0};
    ASSERT_EQ(pfioctl(kif, nullptr, DIOCSETFLOODCFG, &c, 2, nullptr), 0);
  }
  ozn::testing::Subprocess srv(lab_->vm2->Exec({"iperf3", "-s", "-1", "-B", "10.37.0.2"}), {.merge_stderr = true});
  ASSERT_TRUE(Listening(*lab_->vm2, 5201)) << srv.out();
  ozn::testing::Subprocess cli(lab_->vm1->Exec({"iperf3", "-c", "10.37.0.2", "-t", "5", "-J"}));
  std::this_thread::sleep_for(1s);
  const pf_addr spoofed = Addr("10.37.0.9");
  uint32_t most_cached = 0, most_spoofed = 0;
  {
    ozn::testing::Subprocess any(
        lab_->vm2->Exec({"hping3", "-q", "-S", "-p", "7100", "--flood", "--rand-source", "10.37.0.1"}),
        {.merge_stderr = true});
    // One source, each SYN from a port of its own: a flood's port counter
    // wraps after 65,536 SYNs, and a SYN meeting a half-open state of its
    // port with a new sequence number is dropped under the very reasons
    // that tell of the upload below.
    ozn::testing::Subprocess one(lab_->vm2->Exec({"hping3", "-q", "-S", "-p", "7101", "-s", "1024", "-c", "64000",
                                                  "-i", "u10", "-a", "10.37.0.9", "10.37.0.1"}),
                                 {.merge_stderr = true});
    for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
      hxk::Host::Scope scope(host());
      uint32_t inuse;
      uint64_t purged, notfound;
      pf_syncache_get_totals(kif, &inuse, &purged, &notfound);
      most_cached = std::max(most_cached, inuse);
      uint32_t from_one = 0;
      mtx_lock(&kif->state_list_lock);
      for (pf_state* s = kif->state_list.first; s; s = kif->state_list.next(s)) {
        from_one += s->ext.addr.addr32[0] == spoofed.addr32[0];
      }
      mtx_unlock(&kif->state_list_lock);
      most_spoofed = std::max(most_spoofed, from_one);
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(cli.Wait(40s)) << cli.err();
  EXPECT_EQ(cli.exit_code(), 0) << cli.out() << cli.err();
  EXPECT_TRUE(srv.Wait(10s));
  EXPECT_GT(JsonLast(cli.out(), "bits_per_second"), 0);
  EXPECT_GT(most_cached, 0u) << "the flood reached the cache";
  EXPECT_LE(most_cached, kBuckets * kDepth);
  EXPECT_GT(most_spoofed, 0u);
  EXPECT_LE(most_spoofed, 20u);
  EXPECT_GT(Reason(PFRES_SRCLIMIT), 0u);
  for (int r : {PFRES_SEQ_OUTSIDE, PFRES_SEQ_OLD_ACK, PFRES_SEQ_BAD_ACK, PFRES_SEQ_GT_MAXACK, PFRES_SEQ_LT_MINACK}) {
    EXPECT_EQ(Reason(r), 0u) << "the upload lost a segment: reason " << r;
  }
  ::printf("[ lab      ] SYN flood: at most %u SYN-cache nodes of %u, %u states of one source of 20, upload %.0f Mbit/s\n",
           most_cached, kBuckets * kDepth, most_spoofed, JsonLast(cli.out(), "bits_per_second") / 1e6);
}

// The same 10k rules three ways, iperf3 each time: in the engine (the
// connection's first packet walks them all, the rest ride its state), with
// the pass-all element, and in nftables with conntrack on a Linux bridge
// between two more veths of the same namespaces.  Printed, not judged.
TEST_F(LumoLabTest, TenThousandRulesBesideNftables) {
  TenThousand rules = TenThousandRules();
  std::vector<RuleDesc> engine = rules.descs;
  RuleDesc pass{.id = 100, .action = PF_PASS, .dir = PF_OUT, .proto = 6, .keep_state = 1, .quick = 1};
  engine.push_back(pass);
  engine.push_back(RuleDesc{.id = 200, .action = PF_DROP, .af = PF_AF_UNSPEC});
  Filter(engine);
  double engine_bps = Iperf(*lab_->vm1, *lab_->vm2, "10.37.0.2", 4);
  EXPECT_GT(engine_bps, 0);
  EXPECT_EQ(LumoTestElementCounts(element_).dropped[1], 0u);
  Filter(engine, true);
  double plain_bps = Iperf(*lab_->vm1, *lab_->vm2, "10.37.0.2", 4);

  if (!Have("nft")) {
    ::printf("[ lab      ] 10k rules: engine %.0f Mbit/s, pass-all %.0f Mbit/s (no nft for the peer)\n",
             engine_bps / 1e6, plain_bps / 1e6);
    return;
  }
  const NetNamespace& sw = *lab_->sw;
  for (auto [ns, name, port, ip] : {std::tuple{lab_->vm1.get(), "nf1", "q1", "10.38.0.1/24"},
                                    std::tuple{lab_->vm2.get(), "nf2", "q2", "10.38.0.2/24"}}) {
    ASSERT_TRUE(ns->Ip({"link", "add", name, "type", "veth", "peer", "name", port, "netns", sw.name()}));
    ASSERT_TRUE(ns->Ip({"addr", "add", ip, "dev", name}));
    ASSERT_TRUE(ns->Ip({"link", "set", name, "up"}));
    Lab::Offloads(*ns, name);
    Lab::Offloads(sw, port);
  }
  ASSERT_TRUE(sw.Ip({"link", "add", "br0", "type", "bridge"}));
  for (const char* port : {"q1", "q2"}) {
    ASSERT_TRUE(sw.Ip({"link", "set", port, "master", "br0"}));
    ASSERT_TRUE(sw.Ip({"link", "set", port, "up"}));
  }
  ASSERT_TRUE(sw.Ip({"link", "set", "br0", "up"}));
  // Bridged IPv4 through the inet hooks, where conntrack is.
  Lab::Sysctl(sw, "net.bridge.bridge-nf-call-iptables=1");
  ozn::testing::TempDir dir("lumo-lab-nft");
  ozn::testing::WriteFile(dir.path() / "rules.nft",
                          "table inet lab {\n  chain through {\n"
                          "    type filter hook forward priority 0; policy drop;\n"
                          "    ct state established,related counter accept\n"
                          "    meta l4proto icmp accept\n" +
                              rules.nft +
                              "    ip protocol tcp ct state new accept\n"
                              "  }\n}\n");
  ProcessResult load = RunProcess(sw.Exec({"nft", "-f", (dir.path() / "rules.nft").string()}), {.timeout = 120s});
  ASSERT_TRUE(load.ok()) << load.Describe();
  double nft_bps = Iperf(*lab_->vm1, *lab_->vm2, "10.38.0.2", 4);
  EXPECT_GT(nft_bps, 0);
  // The bridged connection went through conntrack, not around it.
  ProcessResult listed = RunProcess(sw.Exec({"nft", "list", "chain", "inet", "lab", "through"}), {.timeout = 60s});
  std::smatch m;
  std::regex counted(R"(ct state established,related counter packets (\d+))");
  ASSERT_TRUE(std::regex_search(listed.out, m, counted)) << listed.out.substr(0, 400);
  EXPECT_GT(std::stoull(m[1]), 100u);
  ::printf("[ lab      ] 10k rules: engine %.0f Mbit/s, pass-all element %.0f Mbit/s (ratio %.2f); "
           "nftables with conntrack on a bridge %.0f Mbit/s\n",
           engine_bps / 1e6, plain_bps / 1e6, plain_bps > 0 ? engine_bps / plain_bps : 0, nft_bps / 1e6);
}

}  // namespace
}  // namespace lumo::testing
