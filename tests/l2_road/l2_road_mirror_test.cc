// A port mirror session the controller writes to hostA's store: hostA's VM
// port as source both ways, a second VM on the same switch as destination.
// What the destination sees is a tshark capture in its namespace, read back
// from the file. Root only, else skipped.
#include "common/testing/hex.h"
#include "common/testing/temp_dir.h"
#include "tests/l2_road/l2_road.h"

namespace {

using namespace l2road;

class L2RoadMirrorTest : public L2RoadTest {
 protected:
  L2RoadMirrorTest() : L2RoadTest(true) {}
};

// A VM's UDP peer on port 9999: prints what it gets, sends "IP PAYLOAD"
// lines of its stdin.
const char* const kPeer = R"(
import socket, sys, threading
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 9999))
def send():
    for line in sys.stdin:
        ip, payload = line.split()
        s.sendto(payload.encode(), (ip, 9999))
threading.Thread(target=send, daemon=True).start()
print('listening', flush=True)
while True:
    data, _ = s.recvfrom(2048)
    print(data.decode(), flush=True)
)";

// Before the session the destination sees none of the source's frames; once
// the session is in the store it sees a copy of each, sent and received;
// once the row is deleted, no longer.
//
// The capture writes in blocks, so what it lacks proves nothing by itself:
// each round ends with a marker the destination gets anyway, sent once the
// round's frames have arrived, and a round is judged only once the marker
// is in the file (a copy is made before its frame is delivered or leaves
// the host, so it is in the file before the marker).
TEST_F(L2RoadMirrorTest, AMirrorSessionInTheStoreCopiesTheSourcesFramesToTheDestination) {
  if (!RunProcess({"tshark", "--version"}).ok()) GTEST_SKIP() << "no tshark";
  ASSERT_NO_FATAL_FAILURE(RoadUp());
  RoadHost& a = hosts_[0];
  RoadHost& b = hosts_[1];
  ASSERT_TRUE(a.vm2);

  ozn::testing::TempDir dir("l2-mirror");
  const std::string pcap = dir.file("dst.pcapng");
  ProcessOptions po;
  po.merge_stderr = true;
  Subprocess capture(a.vm2->Exec({"tshark", "-n", "-i", "eth0", "-w", pcap}), po);
  // Live once dumpcap says so, a moment after "Capturing on".
  ASSERT_TRUE(capture.WaitForOutput("Capture started", 30s)) << capture.out();
  Subprocess peerA(a.vm->Exec({"python3", "-c", kPeer, a.VmIp()}), po);
  Subprocess peerB(b.vm->Exec({"python3", "-c", kPeer, b.VmIp()}), po);
  ASSERT_TRUE(peerA.WaitForOutput("listening", 30s)) << peerA.out();
  ASSERT_TRUE(peerB.WaitForOutput("listening", 30s)) << peerB.out();

  std::string captured;
  auto Read = [&] {
    // A block cut short at the end of the file ends the read with an error
    // after what came before it.
    captured = RunProcess({"tshark", "-n", "-r", pcap, "-Y", "udp.dstport == 9999", "-T", "fields", "-E",
                           "separator=/s", "-e", "eth.src", "-e", "eth.dst", "-e", "ip.src", "-e", "ip.dst", "-e",
                           "udp.payload"})
                   .out;
  };
  auto Seen = [&](const std::string& fromMac, const std::string& fromIp, const std::string& toMac,
                  const std::string& toIp, const std::string& payload) {
    const std::string line = fromMac + " " + toMac + " " + fromIp + " " + toIp + " " + ozn::testing::ToHex(payload);
    return captured.find(line + "\n") != std::string::npos;
  };

  int round = 0;
  // One frame from the source's VM to hostB's, one back, then the marker:
  // false when one of them did not arrive; else whether the capture holds
  // the copy of each.
  auto Round = [&](bool* out, bool* in) {
    const std::string tag = std::to_string(++round);
    peerA.Write(b.VmIp() + " mirror-ab-" + tag + "\n");
    if (!peerB.WaitForOutput("\nmirror-ab-" + tag + "\n", 10s)) return false;
    peerB.Write(a.VmIp() + " mirror-ba-" + tag + "\n");
    if (!peerA.WaitForOutput("\nmirror-ba-" + tag + "\n", 10s)) return false;
    peerA.Write(a.Vm2Ip() + " mark-" + tag + "\n");
    if (!Eventually(
            [&] {
              Read();
              return Seen(a.VmMac(), a.VmIp(), a.Vm2Mac(), a.Vm2Ip(), "mark-" + tag);
            },
            20s, 100ms))
      return false;
    *out = Seen(a.VmMac(), a.VmIp(), b.VmMac(), b.VmIp(), "mirror-ab-" + tag);
    *in = Seen(b.VmMac(), b.VmIp(), a.VmMac(), a.VmIp(), "mirror-ba-" + tag);
    return true;
  };
  auto Trace = [&] { return "\n" + captured + "\n" + Tail(a.AgentLog()); };

  bool out = false, in = false;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Round(&out, &in)) << "round " << round << Trace();
    EXPECT_FALSE(out) << "no session yet" << Trace();
    EXPECT_FALSE(in) << "no session yet" << Trace();
  }

  v::PortMirrorSessionMsg session;
  *session.mutable_id() = Id(300);
  auto* local = session.add_logical_port_mirror_session();
  local->set_direction(v::INGRESS_EGRESS);
  *local->mutable_source_port_id() = a.PortId();
  *local->mutable_destination_port_id() = a.Port2Id();
  ASSERT_TRUE(Write(a, {&session}));
  // The session reaches the switch a little after the write is answered.
  EXPECT_TRUE(Eventually([&] { return Round(&out, &in) && out && in; }, 60s, 200ms))
      << "copies: sent " << out << ", received " << in << Trace() << "\n"
      << a.Ask("dump");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Round(&out, &in)) << "round " << round << Trace();
    EXPECT_TRUE(out) << "the sent frame is not copied" << Trace();
    EXPECT_TRUE(in) << "the received frame is not copied" << Trace();
  }

  v::PortMirrorSessionMsg key;
  *key.mutable_id() = session.id();
  ASSERT_TRUE(Write(a, {&key}, true));
  EXPECT_TRUE(Eventually([&] { return Round(&out, &in) && !out && !in; }, 60s, 200ms))
      << "copies after the delete: sent " << out << ", received " << in << Trace();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Round(&out, &in)) << "round " << round << Trace();
    EXPECT_FALSE(out) << "the session was deleted" << Trace();
    EXPECT_FALSE(in) << "the session was deleted" << Trace();
  }
}

}  // namespace
