// The VLAN-100 bridge the whole way (vlan_bridge_lab.h): with both hosts
// bridging the logical switch to VLAN 100 in one HA cluster, one host goes
// Active and the VLAN peer pings and runs iperf3 to the VM of the other
// host, through the Active bridge and the overlay, its frames tagged 100 on
// the underlay; when the Active host's uplink goes down the other takes
// over, announces the MACs it knows by RARPs on the VLAN and the ping goes
// on. Root only, else skipped.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <iostream>
#include <set>
#include <sstream>

#include "common/testing/python.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "tests/vlan_bridge_lab/vlan_bridge_lab.h"

namespace vbridge {
namespace {

using namespace std::chrono_literals;
using ozn::testing::Eventually;
using ozn::testing::ProcessOptions;
using ozn::testing::RunProcess;
using ozn::testing::Subprocess;

// Pings whose IP length marks them: the ones a capture counts, and the
// ones that show it has started (tshark says so before it sees frames).
constexpr int kCountedPayload = 300, kPrimerPayload = 100, kIcmpIpHeaders = 28;

// tshark on the underlay's end of the tagger's trunk, one line per frame
// tagged with the VLAN that `filter` also passes: source, destination,
// inner EtherType and IP length.
class Capture {
 public:
  Capture(const VlanBridgeLab& lab, const std::string& filter) : lab_(lab) {
    ProcessOptions po;
    po.merge_stderr = true;
    tshark_ = std::make_unique<Subprocess>(
        lab.road_.underlay().ns().Exec({"timeout", "120", "tshark", "-n", "-l", "-i", kTrunkPort, "-Y",
                                        "vlan.id==" + std::to_string(kVlan) + " && (" + filter + " || icmp)", "-T",
                                        "fields", "-e", "eth.src", "-e", "eth.dst", "-e", "vlan.etype", "-e",
                                        "ip.len"}),
        po);
  }
  ~Capture() { Stop(); }
  // Live once a primer ping to `to` shows up.
  bool Started(const std::string& to) {
    if (!tshark_->WaitForOutput("Capturing on", 30s)) return false;
    const std::string mark = "\t" + std::to_string(kPrimerPayload + kIcmpIpHeaders);
    return Eventually(
        [&] {
          RunProcess(lab_.peer_->Exec(
              {"ping", "-c", "1", "-W", "1", "-s", std::to_string(kPrimerPayload), to}));
          tshark_->WaitForOutput(mark, 500ms);
          return tshark_->out().find(mark) != std::string::npos;
        },
        30s, 100ms);
  }
  // Until `n` frames from `src` hold `with` (tshark shows frames late), and
  // a moment more for any past them.
  bool Reach(const std::string& src, const std::string& with, size_t n) {
    const bool reached = Eventually(
        [&] {
          tshark_->WaitForOutput("\n\n", 200ms);
          return Count(src, with) >= n;
        },
        20s, 0ms);
    tshark_->WaitForOutput("\n\n", 1s);
    return reached;
  }
  std::string Stop() {
    if (tshark_->running()) {
      tshark_->Kill(SIGINT);
      tshark_->Wait(30s);
    }
    return tshark_->out();
  }
  // The frames from `src` (any when empty) whose fields hold `with`.
  size_t Count(const std::string& src, const std::string& with) {
    std::istringstream in(tshark_->out());
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
      if ((src.empty() || line.rfind(src + "\t", 0) == 0) && line.find(with) != std::string::npos) ++n;
    return n;
  }
  bool Saw(const std::string& what, std::chrono::milliseconds timeout) { return tshark_->WaitForOutput(what, timeout); }
  const std::string& out() const { return tshark_->out(); }

 private:
  const VlanBridgeLab& lab_;
  std::unique_ptr<Subprocess> tshark_;
};

std::string Counted() { return "\t" + std::to_string(kCountedPayload + kIcmpIpHeaders); }

// The sync channel's datagrams as the underlay carries them between the
// hosts' uplinks: one line per datagram, its source address and its UDP
// payload in hex.
std::unique_ptr<Subprocess> SyncCapture(const VlanBridgeLab& lab) {
  ProcessOptions po;
  po.merge_stderr = true;
  return std::make_unique<Subprocess>(
      lab.road_.underlay().ns().Exec({"timeout", "120", "tshark", "-n", "-l", "-i", "ul1", "-i", "ul2", "-f",
                                      "udp port 20162", "-T", "fields", "-e", "ip.src", "-e", "udp.payload"}),
      po);
}

// An FDB update's records, decoded by the channel's layout: a 96-byte
// header (version, type, big-endian length, 20 zero bytes, the bridge's
// name in 64, big-endian delete and add counts, the admin HA state), then
// 16 bytes a MAC (MAC, big-endian VLAN, VNI in the low 24 bits, port).
struct SyncRecord {
  std::string mac;
  uint32_t vlan, vni;
};
bool DecodeUpdate(const std::vector<uint8_t>& d, std::vector<SyncRecord>* out, std::string* why) {
  constexpr size_t kHdr = 96, kRecord = 16;
  auto be16 = [&](size_t at) { return static_cast<uint32_t>(d[at] << 8 | d[at + 1]); };
  if (d.size() < kHdr || d[0] != 1 || d[1] != 1) return false;
  const uint32_t len = be16(2), dels = be16(88), adds = be16(90);
  const std::string name(reinterpret_cast<const char*>(d.data() + 24), strnlen(reinterpret_cast<const char*>(d.data() + 24), 64));
  if (len != d.size() || len != kHdr + kRecord * (dels + adds) || name != kBridge ||
      std::any_of(d.begin() + 4, d.begin() + 24, [](uint8_t b) { return b != 0; })) {
    *why += "a malformed update: length " + std::to_string(len) + " of " + std::to_string(d.size()) + ", " +
            std::to_string(dels) + " deletes, " + std::to_string(adds) + " adds, bridge " + name + "\n";
    return false;
  }
  for (size_t at = kHdr; at < len; at += kRecord) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", d[at], d[at + 1], d[at + 2], d[at + 3], d[at + 4],
                  d[at + 5]);
    const uint32_t vni = static_cast<uint32_t>(d[at + 9] << 16 | d[at + 10] << 8 | d[at + 11]);
    out->push_back({mac, be16(at + 6), vni});
  }
  return true;
}

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

class VlanBridgeHaTest : public VlanBridgeLabTest {
 protected:
  // Bridged with one host Active; the VM is the other host's.
  void SetUp() override {
    VlanBridgeLabTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sync_ = SyncCapture(*this);
    ASSERT_TRUE(sync_->WaitForOutput("Capturing on", 30s)) << sync_->out();
    std::string why;
    ASSERT_TRUE(Bridge(&why)) << why;
    // Settled: the sessions Up on both hosts and one of them Active after
    // its wait.
    ASSERT_TRUE(Eventually(
        [&] { return SessionsUp(hosts_[0]) && SessionsUp(hosts_[1]) && (active_ = Active()) != nullptr; }, 30s,
        200ms))
        << "no single Active host with the sessions Up";
    vmHost_ = &road_.Other(*active_);
    ASSERT_TRUE(Eventually([&] { return PeerPing(vmHost_->VmIp(), 1); }, 30s, 500ms))
        << "the peer does not reach " << vmHost_->name << "'s VM: " << PeerPingText(vmHost_->VmIp());
  }
  bool CountedPing(int count) const {
    return RunProcess(peer_->Exec({"ping", "-c", std::to_string(count), "-i", "0.2", "-W", "2", "-s",
                                   std::to_string(kCountedPayload), vmHost_->VmIp()}))
        .ok();
  }
  RoadHost* active_ = nullptr;
  RoadHost* vmHost_ = nullptr;
  std::unique_ptr<Subprocess> sync_;
};

TEST_F(VlanBridgeHaTest, TheVlanPeerReachesTheOtherHostsVmThroughTheActiveBridge) {
  const std::string vmMac = vmHost_->VmMac();
  {
    Capture capture(*this, "icmp");
    ASSERT_TRUE(capture.Started(vmHost_->VmIp())) << capture.out();
    EXPECT_TRUE(CountedPing(5)) << PeerPingText(vmHost_->VmIp());
    capture.Reach(vmMac, Counted(), 5);
    capture.Stop();
    // Each request and each reply once on the VLAN: the Standby bridges
    // neither into the overlay nor back.
    EXPECT_EQ(capture.Count(kPeerMac, Counted()), 5u) << capture.out();
    EXPECT_EQ(capture.Count(vmMac, Counted()), 5u) << capture.out();
  }
  EXPECT_FALSE(Forwarding(road_.Other(*active_))) << "the Standby forwards too";

  // What the Active learned went to the Standby as FDB updates: the peer's
  // MAC on the VLAN and the VM's on the overlay.
  sync_->WaitForOutput("\n\n", 1s);
  sync_->Kill(SIGINT);
  sync_->Wait(30s);
  std::vector<SyncRecord> learned;
  std::string bad;
  std::istringstream lines(sync_->out());
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || line.substr(0, tab) != active_->VtepIp()) continue;
    DecodeUpdate(FromHex(line.substr(tab + 1)), &learned, &bad);
  }
  EXPECT_EQ(bad, "");
  auto has = [&](const std::string& mac, uint32_t vlan, uint32_t vni) {
    return std::any_of(learned.begin(), learned.end(),
                       [&](const SyncRecord& r) { return r.mac == mac && r.vlan == vlan && r.vni == vni; });
  };
  EXPECT_TRUE(has(kPeerMac, kVlan, 0)) << sync_->out();
  EXPECT_TRUE(has(vmMac, 0, l2road::kVni)) << sync_->out();

  // Resolved by ARP through the bridge, not written.
  const std::string entry = RunProcess(peer_->Exec({"ip", "neigh", "show", vmHost_->VmIp(), "dev", "eth0"})).out;
  EXPECT_NE(entry.find(vmMac), std::string::npos) << entry;
  EXPECT_EQ(entry.find("PERMANENT"), std::string::npos) << entry;

  ProcessOptions po;
  po.merge_stderr = true;
  Subprocess server(vmHost_->vm->Exec({"iperf3", "-s", "-1", "--forceflush", "-B", vmHost_->VmIp()}), po);
  ASSERT_TRUE(server.WaitForOutput("Server listening", 30s)) << server.out();
  const auto r = RunProcess(
      peer_->Exec({"timeout", "60", "iperf3", "-c", vmHost_->VmIp(), "-t", "3", "--connect-timeout", "10000"}));
  EXPECT_TRUE(r.ok()) << r.Describe() << "\n" << server.out();
  EXPECT_TRUE(server.Wait(30s)) << "the server saw no end of the run";
  const size_t at = r.out.rfind("receiver");
  if (at != std::string::npos) {
    const size_t from = r.out.rfind('\n', at);
    std::cout << "peer to VM through the bridge:" << r.out.substr(from + 1, at - from - 1) << "\n";
  }
}

// The HA frames between the hosts as a decoder reads them: the HA message
// (type 1, node TLV of 44 bytes), then a BFD control packet of version 1,
// Up, detect multiplier 3, both discriminators known, from each host.
TEST_F(VlanBridgeHaTest, TheHaFramesCarryBfdControlPacketsScapyDecodes) {
  const std::string python = ozn::testing::FindPython3With("scapy.all");
  if (python.empty()) GTEST_SKIP() << "no python3 with scapy";
  ozn::testing::TempDir files("vb-bfd");
  const std::string pcap = files.file("ha.pcap");
  ProcessOptions po;
  po.merge_stderr = true;
  Subprocess cap(road_.underlay().ns().Exec({"timeout", "60", "dumpcap", "-q", "-i", "br-underlay", "-a",
                                             "duration:4", "-w", pcap}),
                 po);
  ASSERT_TRUE(cap.WaitForOutput("Capturing on", 30s)) << cap.out();
  ASSERT_TRUE(cap.Wait(30s)) << cap.out();
  const auto r = RunProcess({python, HA_BFD_DECODE_PATH, pcap});
  ASSERT_TRUE(r.ok()) << r.Describe();
  std::istringstream lines(r.out);
  std::set<std::string> senders;
  size_t frames = 0;
  for (std::string line; std::getline(lines, line);) {
    ++frames;
    for (const char* want : {"ha_type=1 ", "node_tlv=3/44 ", "bfd_version=1 ", "state=3 ", "mult=3 "})
      EXPECT_NE(line.find(want), std::string::npos) << want << " in " << line;
    EXPECT_EQ(line.find(" my=0 "), std::string::npos) << line;
    EXPECT_EQ(line.find(" your=0"), std::string::npos) << line;
    // Each host's session has its own discriminator.
    const size_t my = line.find(" my=");
    if (my != std::string::npos) senders.insert(line.substr(my, line.find(' ', my + 1) - my));
  }
  EXPECT_GE(frames, 2u) << r.out;
  EXPECT_EQ(senders.size(), 2u) << "HA frames from each host: " << r.out;
}

TEST_F(VlanBridgeHaTest, TheStandbyTakesOverWhenTheActivesUplinkGoes) {
  RoadHost& standby = road_.Other(*active_);
  Capture capture(*this, "vlan.etype==0x8035");
  ASSERT_TRUE(capture.Started(vmHost_->VmIp())) << capture.out();
  const std::string down = active_->Ask("link down uplink0");
  ASSERT_EQ(down.substr(0, 2), "ok") << down;
  const auto lost = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return Forwarding(standby); }, 30s, 100ms))
      << standby.name << " did not take over: " << HaState(standby);
  const auto tookOver = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return PeerPing(vmHost_->VmIp(), 1); }, 30s, 200ms))
      << "no ping after the take-over: " << PeerPingText(vmHost_->VmIp());
  const auto resumed = std::chrono::steady_clock::now();
  std::cout << "take-over after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(tookOver - lost).count()
            << " ms, ping again after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(resumed - lost).count() << " ms\n";
  // The new Active announces on the VLAN the MAC its overlay side holds.
  EXPECT_TRUE(capture.Saw("0x8035", 10s)) << capture.out();
  capture.Stop();
  EXPECT_GT(capture.Count(vmHost_->VmMac(), "0x8035"), 0u) << capture.out();
  EXPECT_TRUE(CountedPing(3)) << PeerPingText(vmHost_->VmIp());
}

}  // namespace
}  // namespace vbridge
