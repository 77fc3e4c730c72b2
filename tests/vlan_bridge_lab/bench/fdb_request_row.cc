// A 4096-entry FDB request on the sync channel, in this process: bridge
// br1 holds 4096 learned MACs; a UDP socket on 127.0.0.2, which the channel
// knows as its peer, sends the request and carries each answer on as the
// peer bridge would hear it, renamed to br2, back into the channel, where
// br2 learns it. A round is timed from the request to br2 holding all 4096.
// The bare loop moves the same datagrams (one of 96 bytes, 16 of 4192 and
// their 16 copies) over the same three loopback hops with plain sockets.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/testing/ports.h"
#include "gnr_bridge_sync.h"
#include "gnrb_dev_call.h"
#include "gnrb_forward_fixture.h"
#include "gnrb_request.h"
#include "hxk/netstack_host.h"
#include "tests/vlan_bridge_lab/bench/vlan_bridge_bench.h"

namespace vbridgebench {

FdbRequestRow& FdbRequestResults() {
  static FdbRequestRow r;
  return r;
}

namespace {

using namespace gnrbtest;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kMacs = kFdbMaxEntries;
constexpr uint32_t kAnswers = kMacs / kSyncMaxAnswerRecords;
constexpr uint32_t kAnswerLen = kSyncHdrLen + kSyncRecordLen * kSyncMaxAnswerRecords;
constexpr uint32_t kBridgeNameAt = 24;
constexpr int kRounds = 20;
constexpr char kPeerAddr[] = "127.0.0.2";
constexpr auto kRoundLimit = std::chrono::seconds(10);

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int Bound(const char* addr, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  const int one = 1, buf = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  // Every wait is bounded: a lost datagram ends the round, not the run.
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr(addr);
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

sockaddr_in At(const char* addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr(addr);
  a.sin_port = htons(port);
  return a;
}

bool SendTo(int fd, const void* d, size_t n, const sockaddr_in& to) {
  return sendto(fd, d, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(n);
}

std::vector<uint8_t> RequestFor(const char* bridge) {
  std::vector<uint8_t> d(kSyncHdrLen, 0);
  d[0] = kSyncVersion;
  d[1] = kSyncFdbRequest;
  d[3] = kSyncHdrLen;
  std::memcpy(&d[kBridgeNameAt], bridge, std::strlen(bridge));
  return d;
}

class FdbRequestBench : public ForwardTest {
 protected:
  // The channel's worlds sleep and wake on the real clock.
  void Configure(hxk::HostConfig& config) override { config.manualClock = false; }
  void LoadModules() override {
    ForwardTest::LoadModules();
    for (const char* m : {"oznt-swsec", "oznt-bfd"}) Load(m);
    std::string why;
    ASSERT_EQ(hxk::stack::AddNetstack(host(), "vxlan", "", &why), HXK_OK) << why;
    Load("ozn_gnl2");
  }
  void SetUp() override {
    ForwardTest::SetUp();
    if (HasFatalFailure()) return;
    bridgeSyncPort = ozn::testing::FreeUdpPort();
    ASSERT_EQ(BridgeInit(), HXK_OK);
    GnrBridgeSyncSetWakeTarget(conn_);
    ASSERT_EQ(Command(52, Request("br1").U32(64, 7)).status, HXK_OK);
    ASSERT_EQ(Command(52, Request("br2").U32(64, 8)).status, HXK_OK);
    active_ = BridgeGetInstanceByName("br1", kBridgeByName);
    peerBridge_ = BridgeGetInstanceByName("br2", kBridgeByName);
    ASSERT_NE(active_, nullptr);
    ASSERT_NE(peerBridge_, nullptr);
    active_->haState = kHaActive;
    peerBridge_->haState = kHaStandby;
    // No LIF: its MAC would take one of the table's 4096 places.
    for (uint32_t i = 0; i < kMacs; ++i) {
      macs_.push_back({0x00, 0x50, 0x57, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                       static_cast<uint8_t>(i)});
      ASSERT_EQ(BridgeLearnFdbEntryByMac(active_, &active_->fdb, macs_.back().data(), kVlan1, 0x40, 0, 0, nullptr),
                HXK_OK)
          << i;
    }
    // Known only now: the learning above sent the peer nothing.
    BridgeSyncUpdateRemoteCpIp(inet_addr(kPeerAddr));
    peer_ = Bound(kPeerAddr, bridgeSyncPort);
    ASSERT_GE(peer_, 0);
  }
  void TearDown() override {
    if (peer_ >= 0) close(peer_);
    for (BridgeInstance* i : {active_, peerBridge_})
      if (i != nullptr) BridgeUnrefInstance(i);
    BridgeCleanup();
    bridgeSyncPort = kBridgeSyncPort;
    ForwardTest::TearDown();
  }
  uint32_t PeerEntries() {
    std::vector<BridgeFdbEntry> all(kFdbMaxEntries);
    const uint32_t n = BridgeDumpFdb(&peerBridge_->fdb, all.data(), kFdbMaxEntries);
    uint32_t peer = 0;
    for (uint32_t i = 0; i < n; ++i) peer += (FdbFlags(&all[i]) & kFdbPeer) != 0;
    return peer;
  }
  // One round through the channel: ms to all learned; the first answer's
  // arrival in *first. `direct` hands the request and the answers straight
  // to the channel's message processing instead of its socket, which its
  // listener polls: what the round costs without the poll's waits.
  // Straight in, *spent gets what the round spent building the answers,
  // waiting for the first to leave and learning them all.
  double Ours(double* first, bool direct, FdbSteps* spent = nullptr) {
    const uint32_t from = inet_addr(kPeerAddr);
    const uint64_t before = BridgeSyncStatGet(kSyncRxFdbAdd);
    const std::vector<uint8_t> request = RequestFor("br1");
    const sockaddr_in channel = At("127.0.0.1", bridgeSyncPort);
    std::vector<uint8_t> buf(kSyncRecvBufLen + 1);
    const auto t0 = Clock::now();
    if (direct) {
      BridgeSyncMsgProcess(request.data(), static_cast<uint32_t>(request.size()), from);
      if (spent != nullptr) spent->answer = Ms(Clock::now() - t0);
    } else if (!SendTo(peer_, request.data(), request.size(), channel))
      return -1;
    for (uint32_t m = 0; m < kAnswers; ++m) {
      const ssize_t n = recv(peer_, buf.data(), buf.size(), 0);
      if (n != static_cast<ssize_t>(kAnswerLen)) return -1;
      if (m == 0) *first = Ms(Clock::now() - t0);
      const auto taken = Clock::now();
      std::memset(&buf[kBridgeNameAt], 0, kBridgeNameLen);
      std::memcpy(&buf[kBridgeNameAt], "br2", 3);
      if (direct) {
        BridgeSyncMsgProcess(buf.data(), static_cast<uint32_t>(n), from);
        if (spent != nullptr) spent->learn += Ms(Clock::now() - taken);
      } else if (!SendTo(peer_, buf.data(), static_cast<size_t>(n), channel))
        return -1;
    }
    while (BridgeSyncStatGet(kSyncRxFdbAdd) - before < kMacs) {
      if (Clock::now() - t0 > kRoundLimit) return -1;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    const double ms = Ms(Clock::now() - t0);
    return PeerEntries() == kMacs ? ms : -1;
  }
  // The peer bridge forgets them for the next round.
  void Forget() {
    for (auto& m : macs_) BridgeDeleteFdbEntry(peerBridge_, &peerBridge_->fdb, m.data(), kVlan1, 0, 1, 0);
  }

  BridgeInstance* active_ = nullptr;
  BridgeInstance* peerBridge_ = nullptr;
  std::vector<std::array<uint8_t, 6>> macs_;
  int peer_ = -1;
};

// The same datagrams, hop for hop, between plain sockets.
double Bare(int active, int peer, int standby) {
  sockaddr_in a{}, s{}, p{};
  socklen_t len = sizeof a;
  getsockname(active, reinterpret_cast<sockaddr*>(&a), &len);
  len = sizeof s;
  getsockname(standby, reinterpret_cast<sockaddr*>(&s), &len);
  len = sizeof p;
  getsockname(peer, reinterpret_cast<sockaddr*>(&p), &len);
  const std::vector<uint8_t> request = RequestFor("br1");
  std::vector<uint8_t> answer(kAnswerLen, 0x5a), buf(kSyncRecvBufLen + 1);
  const auto t0 = Clock::now();
  if (!SendTo(peer, request.data(), request.size(), a) || recv(active, buf.data(), buf.size(), 0) != kSyncHdrLen)
    return -1;
  for (uint32_t m = 0; m < kAnswers; ++m)
    if (!SendTo(active, answer.data(), answer.size(), p)) return -1;
  for (uint32_t m = 0; m < kAnswers; ++m) {
    const ssize_t n = recv(peer, buf.data(), buf.size(), 0);
    if (n != static_cast<ssize_t>(kAnswerLen) || !SendTo(peer, buf.data(), static_cast<size_t>(n), s)) return -1;
  }
  for (uint32_t m = 0; m < kAnswers; ++m)
    if (recv(standby, buf.data(), buf.size(), 0) != static_cast<ssize_t>(kAnswerLen)) return -1;
  return Ms(Clock::now() - t0);
}

TEST_F(FdbRequestBench, RequestAnsweredAndLearnedAgainstABareLoop) {
  const int a = Bound("127.0.0.1", 0), p = Bound(kPeerAddr, 0), s = Bound("127.0.0.1", 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(p, 0);
  ASSERT_GE(s, 0);
  FdbRequestRow& row = FdbRequestResults();
  for (int r = 0; r < kRounds; ++r) {
    double ours = 0, bare = 0, first = 0, directFirst = 0;
    FdbSteps spent;
    // Which goes first alternates.
    if (r % 2 == 0) bare = Bare(a, p, s);
    ours = Ours(&first, false);
    if (r % 2 != 0) bare = Bare(a, p, s);
    Forget();
    const double direct = Ours(&directFirst, true, &spent);
    spent.firstOut = directFirst - spent.answer;
    row.steps.push_back(spent);
    ASSERT_GT(direct, 0) << "round " << r << ", straight in: the peer bridge holds " << PeerEntries();
    row.direct.push_back(direct);
    ASSERT_GT(ours, 0) << "round " << r << ": the peer bridge holds " << PeerEntries() << " of " << kMacs;
    ASSERT_GT(bare, 0) << "round " << r;
    row.ours.push_back(ours);
    row.bare.push_back(bare);
    row.firstAnswer.push_back(first);
    Forget();
    ASSERT_EQ(PeerEntries(), 0u);
  }
  for (int fd : {a, p, s}) close(fd);
}

}  // namespace
}  // namespace vbridgebench
