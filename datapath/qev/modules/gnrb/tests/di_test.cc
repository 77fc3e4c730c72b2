// Designated-instance messaging with a real UDP peer on loopback: requests
// answered from the neighbour table at once, refused with their status,
// dropped when malformed, and answered later through the connection's
// dispatcher once the address resolves on the VLAN; a message queued while
// the dispatcher goes to sleep still wakes it.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/ports.h"
#include "common/testing/wait.h"
#include "gnr_di.h"
#include "gnrb_forward_fixture.h"

namespace gnrbtest {
namespace {

constexpr uint8_t kNeighMac[6] = {0x00, 0x50, 0x56, 0, 0, 0x77};

class DITest : public ForwardTest {
 protected:
  void SetUp() override {
    ForwardTest::SetUp();
    if (HasFatalFailure()) return;
    gnrDIPort = ozn::testing::FreeUdpPort();
    ASSERT_EQ(GnrDIInit(), HXK_OK);
    // As the connection's start offers its dispatcher when messaging is up.
    GnrDIDispatchOffer(conn_);
    ASSERT_EQ(conn_->diDispatch, 1);
    l1_->designated = 1;
    peer_ = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(peer_, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(peer_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  void TearDown() override {
    if (peer_ >= 0) close(peer_);
    GnrDICleanup();
    gnrDIPort = kDIPort;
    ForwardTest::TearDown();
  }
  static GnrDIMsg Request(uint32_t lifId, const char* addr, uint64_t context) {
    GnrDIMsg m{};
    m.version = kDIVersion;
    m.type = kDIRequest;
    m.length = kDIMsgLen;
    m.instId = 1;
    m.lifId = lifId;
    m.lifType = kLifTypeVlan;
    m.context = context;
    m.family = 2;
    m.addr = A(addr);
    return m;
  }
  void Send(const void* data, size_t len) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(gnrDIPort);
    ASSERT_EQ(sendto(peer_, data, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), static_cast<ssize_t>(len));
  }
  // The listener polls on the host's clock: it is moved on while waiting.
  bool Answer(GnrDIMsg* out, int rounds = 200) {
    for (int i = 0; i < rounds; ++i) {
      host().advance(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (recv(peer_, out, sizeof *out, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof *out)) return true;
    }
    return false;
  }
  uint64_t Counter(GnrDICounter c) const { return __atomic_load_n(&gnrDICounters[c], __ATOMIC_RELAXED); }
  static int LoopbackSocket() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  static uint16_t PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a.sin_port;
  }

  int peer_ = -1;
};

TEST_F(DITest, RequestsAreAnsweredOrRefusedByTheirStatus) {
  StaticNeighbour(l1_, "10.0.1.20", kNeighMac);
  struct Case {
    const char* what;
    uint32_t lifId, instId;
    const char* addr;
    bool designated;
    uint32_t status;
    GnrDICounter counted;
  } const cases[] = {
      {"a known neighbour", kVlan1, 1, "10.0.1.20", true, kDIResolved, kDIRxPkts},
      {"no such LIF", 99, 1, "10.0.1.20", true, kDINoLif, kDILifNotFound},
      {"not the designated instance", kVlan1, 1, "10.0.1.20", false, kDINotDesignated, kDINotDesignatedCount},
      {"another instance's LIF", kVlan1, 7, "10.0.1.20", true, kDIOtherInstance, kDIInstMismatch},
  };
  uint64_t context = 0x1000;
  for (const Case& c : cases) {
    l1_->designated = c.designated ? 1 : 0;
    const uint64_t before = Counter(c.counted);
    GnrDIMsg req = Request(c.lifId, c.addr, ++context);
    req.instId = c.instId;
    Send(&req, sizeof req);
    GnrDIMsg got{};
    ASSERT_TRUE(Answer(&got)) << c.what;
    EXPECT_EQ(got.type, kDIResponse) << c.what;
    EXPECT_EQ(got.length, kDIMsgLen) << c.what;
    EXPECT_EQ(got.status, c.status) << c.what;
    EXPECT_EQ(got.context, context) << c.what;
    EXPECT_EQ(got.addr, req.addr) << c.what;
    EXPECT_GT(Counter(c.counted), before) << c.what;
    if (c.status == kDIResolved) {
      EXPECT_EQ(Bytes(got.mac, got.mac + 6), Bytes(kNeighMac, kNeighMac + 6));
      EXPECT_GT(got.validity, 0);
      EXPECT_LE(got.validity, 600);
    }
  }
}

// Malformed datagrams are counted and get no answer; a length field other
// than the message's is not taken.
TEST_F(DITest, MalformedDatagramsAreCountedAndDropped) {
  StaticNeighbour(l1_, "10.0.1.20", kNeighMac);
  struct Case {
    const char* what;
    size_t len;
    uint8_t version, type;
    uint16_t lengthField;
    GnrDICounter counted;
  } const cases[] = {
      {"20 bytes", 20, kDIVersion, kDIRequest, kDIMsgLen, kDITooSmall},
      {"version 2", kDIMsgLen, 2, kDIRequest, kDIMsgLen, kDIBadVersion},
      {"type 3", kDIMsgLen, kDIVersion, 3, kDIMsgLen, kDIBadType},
      {"length field 59", kDIMsgLen, kDIVersion, kDIRequest, 59, kDITooSmall},
      {"length field 61", kDIMsgLen, kDIVersion, kDIRequest, 61, kDITooSmall},
      {"40 bytes claiming 60", 40, kDIVersion, kDIRequest, kDIMsgLen, kDITooSmall},
  };
  for (const Case& c : cases) {
    const uint64_t before = Counter(c.counted);
    GnrDIMsg req = Request(kVlan1, "10.0.1.20", 7);
    req.version = c.version;
    req.type = c.type;
    req.length = c.lengthField;
    Send(&req, c.len);
    GnrDIMsg got{};
    EXPECT_FALSE(Answer(&got, 30)) << c.what;
    EXPECT_EQ(Counter(c.counted), before + 1) << c.what;
  }
}

// An address the designated instance must resolve: the request waits on the
// entry (a second one adds nothing), the ARP reply from the VLAN completes it
// and the answer leaves through the connection's dispatcher.
TEST_F(DITest, AnUnresolvedAddressIsAnsweredOnceItResolves) {
  GnrDIMsg req = Request(kVlan1, "10.0.1.30", 0xabc);
  Send(&req, sizeof req);
  GnrDIMsg got{};
  EXPECT_FALSE(Answer(&got, 30));
  ASSERT_TRUE(ArpState(l1_, "10.0.1.30") & kArpIncomplete);
  EXPECT_TRUE(ArpState(l1_, "10.0.1.30") & kArpDiWaiter);
  std::vector<Bytes> arp = Await(0, 1);
  ASSERT_FALSE(arp.empty());
  EXPECT_EQ(Dissect(arp, {"arp.opcode", "arp.dst.proto_ipv4"}), "1;10.0.1.30\n");
  Send(&req, sizeof req);
  EXPECT_FALSE(Answer(&got, 30));
  ToRouter(Arp(kArpOpReply, kNeighMac, A("10.0.1.30"), GNR_COMMON_VMAC, A("10.0.1.1")), kVlan1);
  ASSERT_TRUE(Answer(&got));
  EXPECT_EQ(got.status, kDIResolved);
  EXPECT_EQ(got.context, 0xabcu);
  EXPECT_EQ(Bytes(got.mac, got.mac + 6), Bytes(kNeighMac, kNeighMac + 6));
  EXPECT_FALSE(ArpState(l1_, "10.0.1.30") & kArpDiWaiter);
  EXPECT_FALSE(Answer(&got, 30));  // one answer for the one waiter
}

// Each sender queues a few answers and waits for them before the next few,
// so that its next message is queued as the dispatcher, done with the last
// ones, goes back to sleep. The host's clock stands still: the dispatcher's
// wait never times out, and only the wake-up of a message delivers it.
TEST_F(DITest, EveryQueuedMessageIsDeliveredWithoutATimeout) {
  StaticNeighbour(l1_, "10.0.1.20", kNeighMac);
  GnrReadLock(l1_->arpLock);
  GnrArpEntry* e = GnrArpLookup(l1_, 0, A("10.0.1.20"));
  GnrReadUnlock(l1_->arpLock);
  ASSERT_NE(e, nullptr);
  constexpr auto kBound = std::chrono::seconds(5);
  struct Case {
    int senders, rounds;
  } const cases[] = {{1, 10000}, {4, 3000}};
  for (const Case& c : cases) {
    const uint64_t sentBefore = Counter(kDITxPkts);
    std::atomic<uint64_t> queued{0};
    std::vector<std::string> faults(c.senders);
    std::vector<std::thread> senders;
    for (int t = 0; t < c.senders; ++t)
      senders.emplace_back([&, t] {
        hxk::Host::Scope scope(host());
        const int fd = LoopbackSocket();
        if (fd < 0) {
          faults[t] = "no socket";
          return;
        }
        GnrArpProxyInfo w{};
        w.from = htonl(INADDR_LOOPBACK);
        w.extra = PortOf(fd);
        for (int r = 0; r < c.rounds && faults[t].empty(); ++r) {
          const uint64_t first = uint64_t(t) << 32 | uint64_t(r) << 2, burst = 1 + r % 3;
          for (uint64_t i = 0; i < burst; ++i) {
            w.context = first + i;
            if (GnrDISendNbrResponse(e, &w) != HXK_OK) faults[t] = "not queued";
          }
          queued += burst;
          for (uint64_t next = first; faults[t].empty() && next < first + burst; ++next) {
            GnrDIMsg got{};
            const bool came = ozn::testing::Eventually(
                [&] { return recv(fd, &got, sizeof got, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof got); },
                kBound, std::chrono::milliseconds(0));
            if (!came)
              faults[t] = "round " + std::to_string(r) + ": message " + std::to_string(next - first) + " of " +
                          std::to_string(burst) + " not delivered";
            else if (got.context != next)
              faults[t] = "round " + std::to_string(r) + ": context " + std::to_string(got.context) + ", not " +
                          std::to_string(next);
          }
        }
        close(fd);
      });
    for (auto& s : senders) s.join();
    for (int t = 0; t < c.senders; ++t) EXPECT_EQ(faults[t], "") << c.senders << " senders, sender " << t;
    // Counted once sent, which may come just after the peer has it.
    ozn::testing::Eventually([&] { return Counter(kDITxPkts) - sentBefore >= queued.load(); }, kBound);
    EXPECT_EQ(Counter(kDITxPkts) - sentBefore, queued.load()) << c.senders << " senders";
  }
}

}  // namespace
}  // namespace gnrbtest
