// A session against FRR's bfdd over a veth: our end is a port on an AF_PACKET
// back end in one network namespace, bfdd runs in another. The test plays
// the client module: it frames the control packets in Ethernet/IPv4/UDP 3784
// (TTL 255, as single-hop BFD wants) and hands received ones to the module.
// Needs root, network namespaces and bfdd (package frr); skipped otherwise.
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/testing/files.h"
#include "common/testing/netns.h"
#include "common/testing/python.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "hxk/hxk.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "ozn_bfd.h"
#include "platform/hxktest/frames.h"
#include "platform/hxktest/host_fixture.h"

namespace ozn::bfd::testing {
namespace {

using namespace std::chrono_literals;
using hxk::testing::Ip4;
using hxk::testing::Mac;

const Mac kOurMac = {0x02, 0, 0, 0, 0x0b, 0x01};
const Mac kPeerMac = {0x02, 0, 0, 0, 0x0b, 0x02};
const Ip4 kOurIp = {10, 204, 0, 1};
const Ip4 kPeerIp = {10, 204, 0, 2};
constexpr uint16_t kBfdPort = 3784;
constexpr uint32_t kEncap = 42;  // Ethernet + IPv4 + UDP

uint64_t AddrKey(const Ip4& ip) {
  uint32_t v;
  std::memcpy(&v, ip.data(), 4);
  return v;
}

std::string Find(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    if (c.find('/') == std::string::npos) {
      ozn::testing::ProcessResult r = ozn::testing::RunProcess({"sh", "-c", "command -v " + c});
      if (r.ok() && !r.out.empty()) return r.out.substr(0, r.out.find('\n'));
    } else if (::access(c.c_str(), X_OK) == 0) {
      return c;
    }
  }
  return {};
}

// bfdd in the peer namespace, configured with one single-hop peer: us.
class Bfdd {
 public:
  Bfdd(const ozn::testing::NetNamespace& ns, const std::string& binary, const std::filesystem::path& dir)
      : ns_(ns), binary_(binary), dir_(dir) {
    ozn::testing::WriteFile(dir_ / "bfdd.conf", "bfd\n peer 10.204.0.1 local-address 10.204.0.2\n !\n!\n");
  }
  void Start() {
    // It refuses to keep root without the vty group, so it runs as frr.
    std::string d = dir_.string();
    ozn::testing::ProcessOptions opts;
    opts.merge_stderr = true;
    proc_ = std::make_unique<ozn::testing::Subprocess>(
        ns_.Exec({binary_, "-f", d + "/bfdd.conf", "-u", "frr", "-g", "frr", "--vty_socket", d, "-i",
                  d + "/bfdd.pid", "-z", d + "/zserv.api", "--bfdctl", d + "/bfdd.sock", "--log", "stdout", "-P",
                  "0"}),
        opts);
    ASSERT_TRUE(proc_->started()) << proc_->error();
  }
  void Stop() {
    if (!proc_) return;
    proc_->Kill(SIGTERM);
    EXPECT_TRUE(proc_->Wait(10s)) << "bfdd did not stop";
    proc_.reset();
  }
  // bfdd's own view of the session ("show bfd peers json").
  std::string Peers() const {
    ozn::testing::ProcessResult r =
        ozn::testing::RunProcess({"vtysh", "--vty_socket", dir_.string(), "-d", "bfdd", "-c", "show bfd peers json"});
    return r.out;
  }
  std::string Output() const { return proc_ ? proc_->out() : ""; }

 private:
  const ozn::testing::NetNamespace& ns_;
  std::string binary_;
  std::filesystem::path dir_;
  std::unique_ptr<ozn::testing::Subprocess> proc_;
};

// A number in bfdd's JSON after "key":
int64_t JsonNumber(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::strtoll(json.c_str() + at + key.size() + 3, nullptr, 10);
}

struct Change {
  uint32_t from, to;
};

class BfdLabTest : public hxk::testing::HostFixture {
 protected:
  void Configure(hxk::HostConfig& config) override { config.manualClock = false; }

  void SetUp() override {
    bfdd_ = Find({"bfdd", "/usr/lib/frr/bfdd", "/usr/sbin/bfdd"});
    if (bfdd_.empty()) GTEST_SKIP() << "FRR's bfdd not found (Debian package frr)";
    if (::getpwnam("frr") == nullptr) GTEST_SKIP() << "no user frr to run bfdd as (Debian package frr)";
    if (Find({"vtysh"}).empty()) GTEST_SKIP() << "FRR's vtysh not found (Debian package frr)";
    std::string why;
    ours_ = ozn::testing::NetNamespace::Create("bfdh", &why);
    if (ours_) theirs_ = ozn::testing::NetNamespace::Create("bfdp", &why);
    if (!theirs_) GTEST_SKIP() << why;
    ASSERT_TRUE(ours_->Ip({"link", "add", "bh", "address", "02:00:00:00:0b:01", "type", "veth", "peer", "name", "bp",
                           "netns", theirs_->name(), "address", "02:00:00:00:0b:02"}));
    ASSERT_TRUE(ours_->Ip({"link", "set", "bh", "up"}));
    ASSERT_TRUE(theirs_->Ip({"link", "set", "bp", "up"}));
    ASSERT_TRUE(theirs_->Ip({"addr", "add", "10.204.0.2/24", "dev", "bp"}));
    ASSERT_TRUE(
        theirs_->Ip({"neigh", "add", "10.204.0.1", "lladdr", "02:00:00:00:0b:01", "dev", "bp", "nud", "permanent"}));
    if (!Find({"ethtool"}).empty()) {
      ozn::testing::RunProcess(ours_->Exec({"ethtool", "-K", "bh", "tx", "off", "tso", "off", "gso", "off", "gro", "off"}));
      ozn::testing::RunProcess(
          theirs_->Exec({"ethtool", "-K", "bp", "tx", "off", "tso", "off", "gso", "off", "gro", "off"}));
    }
    dir_ = std::make_unique<ozn::testing::TempDir>("bfd-lab");
    passwd* frr = ::getpwnam("frr");
    ASSERT_EQ(::chown(dir_->path().c_str(), frr->pw_uid, frr->pw_gid), 0);
    peer_ = std::make_unique<Bfdd>(*theirs_, bfdd_, dir_->path());

    HostFixture::SetUp();
    Load("oznt-core");
    Load("oznt-bfd");
    for (auto& m : host().modules())
      if (m.name == "oznt-core") owner_ = m.id;

    // vmk0 is where the module's packets enter the switch; the switch sends
    // them out of the uplink, and hands the uplink's BFD input to the module.
    auto& sw = hxk::net::Switch::Get();
    ps_ = sw.CreatePortset("lab", [this](hxk_PortID src, hxk_PktList* list) { Dispatch(src, list); });
    auto backend = hxk::net::PacketPort::Open("bh", ours_->name(), &why);
    ASSERT_TRUE(backend) << why;
    vmk_ = sw.ConnectPort(ps_, {"vmk0", false, nullptr});
    uplink_ = sw.ConnectPort(ps_, {"uplink0", true, backend});
  }

  void TearDown() override {
    if (!ours_ || !theirs_) return;
    if (session_) {
      BFD_GlobalWriteLock();
      EXPECT_EQ(BFD_DeleteSession(session_), HXK_OK);
      BFD_GlobalWriteUnlock();
    }
    hxk::net::Switch::Get().Reset();
    if (peer_) peer_->Stop();
    HostFixture::TearDown();
  }

  void Dispatch(hxk_PortID src, hxk_PktList* list) {
    if (src == vmk_) {
      hxk_PortOutput(uplink_, list, 1);
      return;
    }
    while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
      std::vector<uint8_t> f = hxk::net::PacketBytes(p);
      size_t ip = hxk::testing::Ip4Offset(f);
      size_t ihl = ip ? (f[ip] & 0x0f) * 4u : 0;
      size_t udp = ip + ihl;
      // IPv4/UDP to 3784 from a neighbour (TTL 255) carrying at least the
      // length the control packet claims.
      if (ip != 0 && f[ip + 9] == 17 && f[ip + 8] == 255 && f.size() >= udp + 8 + 4 &&
          ((f[udp + 2] << 8) | f[udp + 3]) == kBfdPort &&
          ((f[udp + 4] << 8) | f[udp + 5]) >= 8 + std::max<int>(f[udp + 11], BFD_PACKET_LEN)) {
        Ip4 from;
        std::memcpy(from.data(), &f[ip + 12], 4);
        hxk_PktList one;
        hxk_PktListInit(&one);
        hxk_PktListAppendPkt(&one, p);
        BFD_ReceivePacket(&one, static_cast<uint32_t>(udp + 8), AddrKey(kOurIp), AddrKey(from), nullptr, 0, owner_);
        hxk_PktListReleaseAllPkts(&one);
        continue;
      }
      hxk_PktRelease(p);
    }
  }

  static hxk_PortID Tx(hxk_Pkt* pkt, uint64_t ud) {
    auto* self = reinterpret_cast<BfdLabTest*>(ud);
    static const std::vector<uint8_t> headers = [] {
      std::vector<uint8_t> f =
          hxk::testing::UdpFrame({kOurMac, kPeerMac, -1, kOurIp, kPeerIp, 17, 255}, 49152, kBfdPort,
                                 std::vector<uint8_t>(BFD_PACKET_LEN));
      f.resize(kEncap);
      return f;
    }();
    std::memcpy(hxk_PktFrameMappedPointerGet(pkt), headers.data(), kEncap);
    return self->vmk_;
  }

  static HXK_ReturnStatus OnStatus(uint32_t from, uint32_t to, uint64_t ud) {
    auto* self = reinterpret_cast<BfdLabTest*>(ud);
    std::lock_guard<std::mutex> g(self->mu_);
    self->changes_.push_back({from, to});
    return HXK_OK;
  }

  void CreateSession() {
    BFD_SessionConfig c{};
    c.owner = owner_;
    std::snprintf(c.name, sizeof c.name, "lab-peer");
    c.encapLen = kEncap;
    c.userData = reinterpret_cast<uint64_t>(this);
    c.local = AddrKey(kOurIp);
    c.remote = AddrKey(kPeerIp);
    c.tx = Tx;
    c.status = OnStatus;
    c.rxInterval = 300;
    c.multiplier = 3;
    BFD_GlobalWriteLock();
    ASSERT_EQ(BFD_CreateSession(&c, &session_), HXK_OK);
    BFD_GlobalWriteUnlock();
  }

  BFD_SessionStatus Status() {
    BFD_SessionStatus s{};
    BFD_GlobalReadLock();
    EXPECT_EQ(BFD_GetSessionStatus(session_, &s), HXK_OK);
    BFD_GlobalReadUnlock();
    return s;
  }

  // Waits until the session is in `state`; false after `limit`.
  bool AwaitState(uint32_t state, std::chrono::milliseconds limit) {
    return ozn::testing::Eventually([&] { return Status().state == state; }, limit, 50ms);
  }

  std::vector<Change> Changes() {
    std::lock_guard<std::mutex> g(mu_);
    return changes_;
  }

  std::string bfdd_;
  std::unique_ptr<ozn::testing::NetNamespace> ours_, theirs_;
  std::unique_ptr<ozn::testing::TempDir> dir_;
  std::unique_ptr<Bfdd> peer_;
  uint32_t owner_ = 0;
  hxk_Portset* ps_ = nullptr;
  hxk_PortID vmk_ = 0, uplink_ = 0;
  BFD_Session* session_ = nullptr;
  std::mutex mu_;
  std::vector<Change> changes_;
};

// Fields tshark's BFD dissector reads from a capture, one row per packet.
struct Row {
  std::string src;
  int ttl = 0, version = 0, state = 0, mult = 0, len = 0;
  uint32_t my = 0, your = 0;
  uint64_t minTx = 0, minRx = 0;
  double time = 0;
};

std::vector<Row> Decode(const std::filesystem::path& pcap, const std::filesystem::path& home) {
  ozn::testing::ProcessOptions opts;
  opts.env = {{"HOME", home.string()}};
  std::string out = ozn::testing::OutputOrFail(
      {"tshark", "-n", "-r", pcap.string(), "-d", "udp.port==3784,bfd", "-Y", "bfd", "-T", "fields", "-E",
       "separator=,", "-e", "ip.src", "-e", "ip.ttl", "-e", "bfd.version", "-e", "bfd.sta", "-e",
       "bfd.detect_time_multiplier", "-e", "bfd.message_length", "-e", "bfd.my_discriminator", "-e",
       "bfd.your_discriminator", "-e", "bfd.desired_min_tx_interval", "-e", "bfd.required_min_rx_interval", "-e",
       "frame.time_relative"},
      opts);
  std::vector<Row> rows;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream cells(line);
    for (std::string c; std::getline(cells, c, ',');) f.push_back(c);
    if (f.size() != 11) continue;
    Row r;
    r.src = f[0];
    r.ttl = std::stoi(f[1]);
    r.version = std::stoi(f[2]);
    r.state = std::stoi(f[3], nullptr, 0);
    r.mult = std::stoi(f[4]);
    r.len = std::stoi(f[5]);
    r.my = static_cast<uint32_t>(std::stoul(f[6], nullptr, 0));
    r.your = static_cast<uint32_t>(std::stoul(f[7], nullptr, 0));
    r.minTx = std::stoull(f[8]);
    r.minRx = std::stoull(f[9]);
    r.time = std::stod(f[10]);
    rows.push_back(r);
  }
  return rows;
}

// Up with bfdd; down when bfdd stops; up again with the restarted bfdd (a
// new discriminator). Both ends' packets, captured on bfdd's side and read
// by tshark, carry what each end knows of the other.
TEST_F(BfdLabTest, ComesUpGoesDownWhenThePeerStopsAndComesBack) {
  if (ozn::testing::RunProcess({"tshark", "-v"}).exit_code != 0) GTEST_SKIP() << "tshark is not installed";
  // Not in bfdd's directory: the capture helper keeps no right to enter
  // another user's.
  ozn::testing::TempDir files("bfd-lab-capture");
  std::filesystem::path pcap = files.path() / "wire.pcap";
  ozn::testing::ProcessOptions capOpts;
  capOpts.merge_stderr = true;
  capOpts.env = {{"HOME", files.path().string()}};
  ozn::testing::Subprocess capture(
      theirs_->Exec({"tshark", "-n", "-i", "bp", "-f", "udp port 3784", "-w", pcap.string()}), capOpts);
  // Live once dumpcap says so, a moment after "Capturing on".
  ASSERT_TRUE(capture.WaitForOutput("Capture started", 10s)) << capture.out();

  CreateSession();
  peer_->Start();
  ASSERT_TRUE(AwaitState(BFD_STATE_UP, 10s)) << peer_->Output();
  BFD_SessionStatus up1 = Status();
  // bfdd is up once it hears that we are.
  std::string view;
  ozn::testing::Eventually(
      [&] {
        view = peer_->Peers();
        return view.find("\"status\":\"up\"") != std::string::npos;
      },
      20s, 100ms);
  EXPECT_NE(view.find("\"status\":\"up\""), std::string::npos) << view;
  EXPECT_EQ(JsonNumber(view, "remote-id"), up1.localDisc) << view;
  EXPECT_EQ(JsonNumber(view, "id"), up1.remoteDisc) << view;
  EXPECT_EQ(JsonNumber(view, "remote-receive-interval"), 1000) << view;
  EXPECT_EQ(JsonNumber(view, "remote-detect-multiplier"), 3) << view;
  std::this_thread::sleep_for(3s);  // not a wait: stays up past a detection time
  EXPECT_EQ(Status().state, uint32_t{BFD_STATE_UP});

  peer_->Stop();
  ASSERT_TRUE(AwaitState(BFD_STATE_DOWN, 5s));
  // bfdd leaves without a word: we go down when the detection time runs
  // out, and forget its discriminator.
  BFD_SessionStatus down = Status();
  EXPECT_EQ(down.diag, uint32_t{BFD_DIAG_DETECT_EXPIRED});
  EXPECT_EQ(down.remoteDisc, 0u);

  peer_->Start();
  ASSERT_TRUE(AwaitState(BFD_STATE_UP, 10s)) << peer_->Output();
  BFD_SessionStatus up2 = Status();
  EXPECT_NE(up2.remoteDisc, up1.remoteDisc);
  EXPECT_EQ(up2.localDisc, up1.localDisc);
  std::this_thread::sleep_for(1500ms);  // not a wait: a packet of each end in the capture
  capture.Kill(SIGINT);
  ASSERT_TRUE(capture.Wait(10s));
  ASSERT_TRUE(std::filesystem::exists(pcap)) << capture.out();

  std::vector<Change> changes = Changes();
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back().to, uint32_t{BFD_STATE_UP});
  size_t downs = 0;
  for (const Change& c : changes) downs += c.to == BFD_STATE_DOWN;
  EXPECT_EQ(downs, 1u);

  std::vector<Row> rows = Decode(pcap, files.path());
  ASSERT_GT(rows.size(), 10u);
  std::vector<int> ourStates;
  double last = -1;
  for (const Row& r : rows) {
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(r.ttl, 255);
    EXPECT_EQ(r.len, 24);
    if (r.src != "10.204.0.1") {
      // Once up, bfdd names us by our discriminator.
      if (r.state == 3) {
        EXPECT_EQ(r.your, up1.localDisc);
      }
      continue;
    }
    EXPECT_EQ(r.my, up1.localDisc);
    EXPECT_EQ(r.mult, 3);
    EXPECT_GE(r.minTx, 1000000u);
    EXPECT_EQ(r.minRx, 1000000u);
    if (r.state == 3) {
      EXPECT_TRUE(r.your == up1.remoteDisc || r.your == up2.remoteDisc) << r.your;
    }
    if (ourStates.empty() || ourStates.back() != r.state) ourStates.push_back(r.state);
    // Paced by the real clock: the 1 s interval (jitter only shortens it)
    // and a tick, with room for a loaded machine.
    if (last >= 0) {
      EXPECT_LE(r.time - last, 1.5) << "gap before packet at " << r.time;
    }
    last = r.time;
  }
  // Down (not yet knowing the peer), up, down after bfdd went, up again. On a
  // loaded machine the capture can start a moment after it says so and miss
  // the first packets before up; what follows up is always there.
  const std::string seen = ::testing::PrintToString(ourStates);
  auto firstUp = std::find(ourStates.begin(), ourStates.end(), 3);
  ASSERT_NE(firstUp, ourStates.end()) << seen;
  for (auto it = ourStates.begin(); it != firstUp; ++it) EXPECT_TRUE(*it == 1 || *it == 2) << seen;
  std::vector<int> fromUp(firstUp, ourStates.end());
  ASSERT_GE(fromUp.size(), 3u) << seen;
  EXPECT_EQ(fromUp[1], 1) << seen;
  EXPECT_EQ(fromUp.back(), 3) << seen;
  EXPECT_EQ(std::count(fromUp.begin(), fromUp.end(), 3), 2) << seen;
}

// Packets that RFC 5880 (6.8.6) says to discard, crafted with scapy's BFD
// layer and sent to the session while it is down and nobody else talks to
// it: each says init to us, which would bring the session up were it taken.
// A sound down packet sent after them, in the same run, moves the session to
// init; packets are handled in order, so once it has, the spoiled ones before
// it have been handled and changed nothing.
TEST_F(BfdLabTest, CraftedBadPacketsAreDiscarded) {
  std::string python = ozn::testing::FindPython3With("scapy.contrib.bfd");
  if (python.empty()) GTEST_SKIP() << "python3 with scapy not found (Debian package python3-scapy)";
  CreateSession();
  uint32_t ours = Status().localDisc;

  const std::string script = R"(
import json, sys
from scapy.layers.l2 import Ether
from scapy.layers.inet import IP, UDP
from scapy.sendrecv import sendp
from scapy.contrib.bfd import BFD
sendp([Ether(src="02:00:00:00:0b:02", dst="02:00:00:00:0b:01") /
       IP(src="10.204.0.2", dst="10.204.0.1", ttl=255) / UDP(sport=49152, dport=3784) / BFD(**fields)
       for fields in json.load(sys.stdin)], iface="bp", verbose=False)
)";
  auto packet = [&](int state, uint32_t my, uint32_t your, const std::string& spoil) {
    return "{\"sta\": " + std::to_string(state) + ", \"my_discriminator\": " + std::to_string(my) +
           ", \"your_discriminator\": " + std::to_string(your) +
           ", \"min_tx_interval\": 1000000, \"min_rx_interval\": 1000000, \"echo_rx_interval\": 0" + spoil + "}";
  };
  const std::vector<std::string> spoils = {
      ", \"version\": 0",
      ", \"version\": 2",
      ", \"len\": 23",
      ", \"len\": 25",  // longer than what was sent
      ", \"detect_mult\": 0",
      ", \"flags\": \"M\"",
      ", \"flags\": \"A\"",  // no authentication in use
      ", \"my_discriminator\": 0",
      ", \"your_discriminator\": 0",  // init without knowing us
      ", \"your_discriminator\": 4660",  // some other session's
  };
  std::string all = "[";
  for (const std::string& s : spoils) all += packet(2, 0xbad1, ours, s) + ",";
  all += packet(1, 0xc0de, 0, "") + "]";
  ozn::testing::ProcessOptions opts;
  opts.stdin_data = all;
  opts.timeout = 30s;
  ozn::testing::ProcessResult r = ozn::testing::RunProcess(theirs_->Exec({python, "-c", script}), opts);
  ASSERT_TRUE(r.ok()) << r.Describe();

  // Only the sound packet names 0xc0de.
  ASSERT_TRUE(ozn::testing::Eventually([&] { return Status().remoteDisc == 0xc0deu; }, 20s, 50ms))
      << "the sound packet was not taken";
  std::vector<Change> changes = Changes();
  ASSERT_EQ(changes.size(), 1u) << "a spoiled packet was taken";
  EXPECT_EQ(changes[0].from, uint32_t{BFD_STATE_DOWN});
  EXPECT_EQ(changes[0].to, uint32_t{BFD_STATE_INIT});
}

}  // namespace
}  // namespace ozn::bfd::testing
