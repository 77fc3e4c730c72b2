// Traceflow rounds on the two-host road (tests/l2_road) with Geneve tunnels:
// each realizerd also runs the traceflow app, listening on its local link
// at the default path inside the agent's own /run; the test is the
// operations agent on both hosts' sockets. A round injected at vm1's port
// is delivered at vm2's port on the same host; another crosses the tunnel:
// hostA reports it forwarded to hostB's endpoint, hostB received and
// delivered at its VM's port; a traced ARP request for an unknown address
// is asked of the agent and flooded. Every observation carries the round's
// UUID. No module here reports a plain drop, and the overlay's logical drop
// (a held request unanswered) needs an agent that never answers: neither
// is in this lab. Root only, else skipped.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agents/config/netsvc/tests/traceflow_client.h"
#include "agents/config/netsvc/traceflow_link.h"
#include "tests/l2_road/l2_road.h"
#include "talvor/ozn/traceflow/traceflow.pb.h"

namespace l2road {
namespace {

namespace tf = talvor::ozn::traceflow;
using CfgAgent::testing::Client;
using CfgAgent::testing::Frame;
using CfgAgent::testing::LcpDpMsg;

const char* const kTraceflowApp =
    "    <app><name>traceflow</name><enabled>true</enabled><config>"
    "<hxklink><path>traceflow_oznt_hxklink</path></hxklink>"
    "<locallink><path>/var/run/talvor/ozn-agent/ozna_link</path></locallink></config></app>";

// The host switch in the hypervisor's form, which traceflow requests name.
std::string HostSwitchId(int n) { return "70 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 0" + std::to_string(n); }

// The UDP payload: zeros, then the round's UUID. Long enough that the frame
// needs no Ethernet padding, which a tunnel would carry behind the IP packet
// and so hide where the UUID ends.
constexpr size_t kPayload = 32;
// Between the ARP body and the UUID, so that the frame is 60 bytes.
constexpr size_t kArpPadding = 2;
constexpr char kNobody[] = "192.168.50.99";

struct Round {
  uint64_t left, right;
  bool Is(const talvor::ozn::UuidMsg& id) const { return id.left() == left && id.right() == right; }
};

std::vector<uint8_t> MacBytes(const std::string& text) {
  const uint64_t m = Mac(text);
  std::vector<uint8_t> b(6);
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(m >> (8 * (5 - i)));
  return b;
}

// A UDP packet from vm1 to `to` whose IP packet ends with the round's
// UUID, as the traceflow module finds it.
std::string TraceFrame(const RoadHost& from, const std::string& toMac, const std::string& toIp, const Round& r) {
  std::vector<uint8_t> f = MacBytes(toMac);
  const std::vector<uint8_t> src = MacBytes(from.VmMac());
  f.insert(f.end(), src.begin(), src.end());
  f.insert(f.end(), {0x08, 0x00});
  std::vector<uint8_t> ip(20 + 8 + kPayload, 0);
  ip[0] = 0x45;
  ip[3] = static_cast<uint8_t>(ip.size());
  ip[8] = 64;
  ip[9] = 17;
  const uint32_t s = Ipv4(from.VmIp()), d = Ipv4(toIp);
  for (int i = 0; i < 4; ++i) {
    ip[12 + i] = static_cast<uint8_t>(s >> (24 - 8 * i));
    ip[16 + i] = static_cast<uint8_t>(d >> (24 - 8 * i));
  }
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  ip[10] = static_cast<uint8_t>(~sum >> 8);
  ip[11] = static_cast<uint8_t>(~sum);
  ip[21] = 0x50;  // source port 80
  ip[23] = 0x50;  // destination port 80
  ip[25] = 8 + kPayload;
  const size_t uuid = ip.size() - 16;
  for (size_t i = 0; i < 8; ++i) {
    ip[uuid + i] = static_cast<uint8_t>(r.left >> (56 - 8 * i));
    ip[uuid + 8 + i] = static_cast<uint8_t>(r.right >> (56 - 8 * i));
  }
  f.insert(f.end(), ip.begin(), ip.end());
  return std::string(f.begin(), f.end());
}

// A broadcast ARP request of vm1 for `target`, the round's UUID ending the
// frame as for every frame without an IP header.
std::string TraceArp(const RoadHost& from, const std::string& target, const Round& r) {
  std::vector<uint8_t> f(6, 0xff);
  const std::vector<uint8_t> mac = MacBytes(from.VmMac());
  f.insert(f.end(), mac.begin(), mac.end());
  f.insert(f.end(), {0x08, 0x06, 0, 1, 8, 0, 6, 4, 0, 1});
  auto ipv4 = [&f](uint32_t ip) {
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(ip >> (24 - 8 * i)));
  };
  f.insert(f.end(), mac.begin(), mac.end());
  ipv4(Ipv4(from.VmIp()));
  f.insert(f.end(), 6, 0);  // the target's MAC, unknown
  ipv4(Ipv4(target));
  f.insert(f.end(), kArpPadding, 0);
  for (int i = 0; i < 8; ++i) f.push_back(static_cast<uint8_t>(r.left >> (56 - 8 * i)));
  for (int i = 0; i < 8; ++i) f.push_back(static_cast<uint8_t>(r.right >> (56 - 8 * i)));
  return std::string(f.begin(), f.end());
}

LcpDpMsg Request(const v::UuidMsg& port, const std::string& packet, const Round& r) {
  LcpDpMsg m;
  m.set_atomic_update_end(true);
  tf::TraceflowPacketOutRequestMsg* out = m.mutable_traceflow_update()->mutable_packet_out();
  out->mutable_src_port()->set_left(port.left());
  out->mutable_src_port()->set_right(port.right());
  out->mutable_round_id()->set_left(r.left);
  out->mutable_round_id()->set_right(r.right);
  out->set_packet(packet);
  return m;
}

// What one host's socket said of a round.
struct Seen {
  int status = -1;
  std::vector<tf::TraceflowObservationMsg> observations;
  int foreign = 0;  // messages of another round
  bool Has(bool (tf::TraceflowObservationMsg::*kind)() const) const {
    for (const auto& o : observations)
      if ((o.*kind)()) return true;
    return false;
  }
  const tf::TraceflowObservationMsg* First(bool (tf::TraceflowObservationMsg::*kind)() const) const {
    for (const auto& o : observations)
      if ((o.*kind)()) return &o;
    return nullptr;
  }
};

class TraceflowLabTest : public L2RoadTest {
 protected:
  TraceflowLabTest() : L2RoadTest(true, true, "sltf") {
    road_.Encap(v::TRANSPORT_BINDING_GENEVE);
    road_.AddAgentApp(kTraceflowApp);
    road_.Prepare([](RoadHost& h, std::string*) {
      h.gnsId = HostSwitchId(h.n);
      std::filesystem::create_directories(h.dir + "/run/talvor/ozn-agent");
      return true;
    });
  }

  void SetUp() override {
    // The agent's /run is a folder of the road's: the socket lands there
    // only when /var/run is /run.
    std::error_code ec;
    if (std::filesystem::canonical("/var/run", ec) != "/run") GTEST_SKIP() << "/var/run is not /run here";
    L2RoadTest::SetUp();
  }

  // The agent's default socket as seen from outside its mount namespace.
  static std::string Socket(const RoadHost& h) {
    return h.dir + "/run" + std::string(CfgAgent::TfUdsLink::kDefaultPath).substr(std::strlen("/var/run"));
  }

  // Messages from `client` until `done` holds for what was seen of the
  // round or the bound passes.
  static Seen Collect(Client& client, const Round& r, const std::function<bool(const Seen&)>& done,
                      std::chrono::milliseconds bound = 20s) {
    Seen seen;
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done(seen)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      LcpDpMsg m;
      if (left.count() <= 0 || !client.Next(m, left)) break;
      const auto& u = m.traceflow_update();
      if (u.has_status()) {
        if (r.Is(u.status().round_id())) seen.status = u.status().request_status();
        else ++seen.foreign;
      } else if (u.has_packet_in()) {
        if (r.Is(u.packet_in().meta().round_id())) seen.observations.push_back(u.packet_in().observation());
        else ++seen.foreign;
      }
    }
    return seen;
  }
  static std::string Describe(const Seen& s) {
    std::string out = "status " + std::to_string(s.status) + ", " + std::to_string(s.foreign) + " of other rounds\n";
    for (const auto& o : s.observations) out += o.ShortDebugString() + "\n";
    return out;
  }
};

TEST_F(TraceflowLabTest, RoundsFromVm1AreObservedOnBothHostsWithTheirUuid) {
  RoadUp();
  if (HasFatalFailure()) return;
  RoadHost& a = hosts_[0];
  RoadHost& b = hosts_[1];
  // vm1 and vm2 know each other: the switch has both MACs behind their ports.
  ASSERT_TRUE(Eventually([&] { return a.PingFromVm(a.Vm2Ip()); }, 30s, 200ms)) << "vm1 does not reach vm2";
  Client clientA(Socket(a)), clientB(Socket(b));
  ASSERT_TRUE(clientA.connected()) << Socket(a);
  ASSERT_TRUE(clientB.connected()) << Socket(b);
  const auto success = tf::TraceflowPacketOutRequestStatusMsg::SUCCESS_DELIVERED;
  using Obs = tf::TraceflowObservationMsg;

  // On one host: vm1's port to vm2's.
  const Round local{0x5101000000000001ull, 0x5101000000000002ull};
  clientA.Write(Frame(Request(a.PortId(), TraceFrame(a, a.Vm2Mac(), a.Vm2Ip(), local), local)));
  Seen seen = Collect(clientA, local, [](const Seen& s) {
    return s.status >= 0 && s.Has(&Obs::has_received) && s.Has(&Obs::has_delivered);
  });
  EXPECT_EQ(seen.status, success) << Describe(seen);
  ASSERT_TRUE(seen.Has(&Obs::has_delivered)) << Describe(seen) << Tail(a.AgentLog());
  EXPECT_TRUE(seen.Has(&Obs::has_received)) << Describe(seen);
  const Obs* delivered = seen.First(&Obs::has_delivered);
  EXPECT_EQ(delivered->delivered().lport_uuid().left(), a.Port2Id().left()) << Describe(seen);
  EXPECT_EQ(delivered->delivered().lport_uuid().right(), a.Port2Id().right()) << Describe(seen);

  // Across the tunnel: forwarded on hostA, received and delivered on hostB.
  const Round remote{0x5101000000000003ull, 0x5101000000000004ull};
  clientA.Write(Frame(Request(a.PortId(), TraceFrame(a, b.VmMac(), b.VmIp(), remote), remote)));
  seen = Collect(clientA, remote, [](const Seen& s) { return s.status >= 0 && s.Has(&Obs::has_forwarded); });
  EXPECT_EQ(seen.status, success) << Describe(seen);
  const Obs* forwarded = seen.First(&Obs::has_forwarded);
  ASSERT_NE(forwarded, nullptr) << Describe(seen) << Tail(a.Log());
  EXPECT_EQ(forwarded->forwarded().local_ip_address().ipv4(), Ipv4(a.VtepIp())) << Describe(seen);
  EXPECT_EQ(forwarded->forwarded().remote_ip_address().ipv4(), Ipv4(b.VtepIp())) << Describe(seen);
  EXPECT_EQ(forwarded->forwarded().vtep_label(), 1u) << Describe(seen);
  const Seen there = Collect(clientB, remote, [](const Seen& s) { return s.Has(&Obs::has_delivered); });
  const Obs* arrived = there.First(&Obs::has_delivered);
  ASSERT_NE(arrived, nullptr) << Describe(there) << Tail(b.Log());
  EXPECT_EQ(arrived->delivered().lport_uuid().left(), b.PortId().left()) << Describe(there);
  EXPECT_EQ(arrived->delivered().lport_uuid().right(), b.PortId().right()) << Describe(there);
  EXPECT_EQ(there.status, -1) << "hostB was asked nothing";

  // A traced ARP request for an address no one has: the overlay asks the
  // agent, which answers unknown, and the request goes on flooded: resent,
  // delivered at vm2's port and forwarded to hostB.
  const Round arp{0x5101000000000007ull, 0x5101000000000008ull};
  clientA.Write(Frame(Request(a.PortId(), TraceArp(a, kNobody, arp), arp)));
  seen = Collect(clientA, arp, [](const Seen& s) {
    return s.Has(&Obs::has_logical_forwarded) && s.Has(&Obs::has_delivered) && s.Has(&Obs::has_forwarded);
  });
  const Obs* resent = seen.First(&Obs::has_logical_forwarded);
  ASSERT_NE(resent, nullptr) << Describe(seen);
  EXPECT_EQ(resent->logical_forwarded().resend_type(), tf::TraceflowObservationLogicalForwardedMsg::ARP_UNKNOWN_FROM_CP)
      << Describe(seen);
  ASSERT_TRUE(seen.Has(&Obs::has_delivered)) << Describe(seen);
  EXPECT_EQ(seen.First(&Obs::has_delivered)->delivered().lport_uuid().right(), a.Port2Id().right()) << Describe(seen);
  EXPECT_TRUE(seen.Has(&Obs::has_forwarded)) << Describe(seen);

  // A port no host knows is answered on the socket and goes no further.
  const Round unknown{0x5101000000000005ull, 0x5101000000000006ull};
  clientA.Write(Frame(Request(Id(4040), TraceFrame(a, b.VmMac(), b.VmIp(), unknown), unknown)));
  seen = Collect(clientA, unknown, [](const Seen& s) { return s.status >= 0; });
  EXPECT_EQ(seen.status, tf::TraceflowPacketOutRequestStatusMsg::SRC_PORT_NOT_FOUND) << Describe(seen);
  EXPECT_TRUE(seen.observations.empty()) << Describe(seen);
}

}  // namespace
}  // namespace l2road
