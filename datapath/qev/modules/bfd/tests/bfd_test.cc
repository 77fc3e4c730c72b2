#include <endian.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "common/testing/files.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "hxk/hxk.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "ozn_bfd.h"
#include "platform/hxktest/host_fixture.h"

namespace ozn::bfd::testing {
namespace {

using namespace std::chrono_literals;
constexpr uint32_t kEncap = 14;

uint64_t NowMs() { return hxk_TimerMonotonicCounter() * 1000 / hxk_GetMonotonicCounterFrequency(); }

uint32_t Be32(const uint8_t* b) { return (uint32_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3]; }

// One end of a session: what it sent and the state changes it reported.
struct End {
  BFD_Session* session = nullptr;
  uint64_t local = 0, remote = 0;
  hxk_PortID port = 0;  // where packets leave; 0: the test carries them
  std::mutex mu;
  std::vector<std::array<uint8_t, BFD_PACKET_LEN>> outbox;
  std::vector<uint64_t> sentAt;
  std::vector<std::pair<uint32_t, uint32_t>> changes;
};

hxk_PortID Tx(hxk_Pkt* pkt, uint64_t ud) {
  auto* e = reinterpret_cast<End*>(ud);
  std::array<uint8_t, BFD_PACKET_LEN> b;
  std::memcpy(b.data(), hxk_PktFrameMappedPointerGet(pkt) + kEncap, BFD_PACKET_LEN);
  std::lock_guard<std::mutex> g(e->mu);
  e->outbox.push_back(b);
  e->sentAt.push_back(NowMs());
  return e->port;
}

HXK_ReturnStatus OnStatus(uint32_t o, uint32_t n, uint64_t ud) {
  auto* e = reinterpret_cast<End*>(ud);
  std::lock_guard<std::mutex> g(e->mu);
  e->changes.emplace_back(o, n);
  return HXK_OK;
}

class BfdTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    Load("oznt-core");
    Load("oznt-bfd");
    for (auto& m : host().modules())
      if (m.name == "oznt-core") owner_ = m.id;
  }
  void TearDown() override {
    BFD_GlobalWriteLock();
    for (auto* s : sessions_) EXPECT_EQ(BFD_DeleteSession(s), HXK_OK);
    BFD_GlobalWriteUnlock();
    HostFixture::TearDown();
  }

  BFD_SessionConfig Config(End& e, uint32_t interval = 300) {
    BFD_SessionConfig c{};
    c.owner = owner_;
    std::snprintf(c.name, sizeof c.name, "s%lx", static_cast<unsigned long>(e.local));
    c.encapLen = kEncap;
    c.userData = reinterpret_cast<uint64_t>(&e);
    c.local = e.local;
    c.remote = e.remote;
    c.tx = Tx;
    c.status = OnStatus;
    c.rxInterval = interval;
    c.multiplier = 3;
    return c;
  }

  void Create(End& e, uint32_t interval = 300) {
    BFD_SessionConfig c = Config(e, interval);
    BFD_GlobalWriteLock();
    ASSERT_EQ(BFD_CreateSession(&c, &e.session), HXK_OK);
    BFD_GlobalWriteUnlock();
    sessions_.push_back(e.session);
  }

  // Hands what `from` sent to `to`, and waits until the receive world has
  // processed it (the latency record's peer timestamp marks each packet).
  void Deliver(End& from, End& to, uint64_t echoed = 0, uint64_t holdUs = 0) {
    std::vector<std::array<uint8_t, BFD_PACKET_LEN>> pkts;
    {
      std::lock_guard<std::mutex> g(from.mu);
      pkts.swap(from.outbox);
    }
    for (auto& b : pkts) {
      hxk_Pkt* pkt = nullptr;
      ASSERT_EQ(hxk_PktAlloc(kEncap + BFD_PACKET_LEN, &pkt), HXK_OK);
      std::memcpy(hxk_PktFrameMappedPointerGet(pkt) + kEncap, b.data(), BFD_PACKET_LEN);
      hxk_PktList list;
      hxk_PktListInit(&list);
      hxk_PktListAppendPkt(&list, pkt);
      BFD_LatencyRecord lat{htobe64(++seq_), htobe64(echoed), htobe64(holdUs)};
      ASSERT_EQ(BFD_ReceivePacket(&list, kEncap, to.local, to.remote, &lat, 0, owner_), HXK_OK);
      hxk_PktListReleaseAllPkts(&list);
      uint64_t seen = 0;
      ozn::testing::Eventually(
          [&] { return BFD_GetSessionLastReceivedTxTimeCycle(to.session, &seen) != HXK_OK || seen == seq_; }, 20s,
          1ms);
      ASSERT_EQ(seen, seq_);
    }
  }

  static void Drop(End& e) {
    std::lock_guard<std::mutex> g(e.mu);
    e.outbox.clear();
  }

  // Runs the tick for `ms`, carrying packets a to b and b to a; what is
  // not carried is dropped.
  void Run(End& a, End& b, int ms, bool aToB = true, bool bToA = true) {
    for (int t = 0; t < ms; t += 100) {
      host().advance(100ms);
      if (aToB) Deliver(a, b);
      if (bToA) Deliver(b, a);
      if (!aToB) Drop(a);
      if (!bToA) Drop(b);
    }
  }

  BFD_SessionStatus Status(End& e) {
    BFD_SessionStatus s{};
    BFD_GlobalReadLock();
    EXPECT_EQ(BFD_GetSessionStatus(e.session, &s), HXK_OK);
    BFD_GlobalReadUnlock();
    return s;
  }

  uint32_t owner_ = 0;
  uint64_t seq_ = 0;
  std::vector<BFD_Session*> sessions_;
};

using Changes = std::vector<std::pair<uint32_t, uint32_t>>;

// Two sessions talking through their transmit callbacks come up through
// init, stay up for a long run although created with a 300 ms receive
// interval, and the end that stops hearing goes down on detection.
TEST_F(BfdTest, SessionsComeUpStayUpAndTimeOut) {
  End a, b;
  a.local = b.remote = 0x0100000a;
  a.remote = b.local = 0x0200000a;
  Create(a);
  Create(b);
  Run(a, b, 4000);
  const Changes upward = {{BFD_STATE_DOWN, BFD_STATE_INIT}, {BFD_STATE_INIT, BFD_STATE_UP}};
  EXPECT_EQ(a.changes, upward);
  EXPECT_EQ(b.changes, upward);
  BFD_SessionStatus sa = Status(a);
  EXPECT_EQ(sa.remoteDisc, Status(b).localDisc);
  EXPECT_EQ(sa.forwarding, 1);
  EXPECT_GE(sa.rxInterval, 1000u);  // created min_rx floored like a reconfiguration

  // A long run: every packet advertises the interval it is actually sent
  // at, so the peer's detection time covers the gaps and nothing flaps.
  size_t from = a.sentAt.size();
  Run(a, b, 30000);
  EXPECT_EQ(a.changes, upward);
  EXPECT_EQ(b.changes, upward);
  ASSERT_GT(a.sentAt.size(), from + 20);
  for (size_t i = from + 1; i < a.sentAt.size(); ++i) {
    EXPECT_LE(a.sentAt[i] - a.sentAt[i - 1], 1100u);
    EXPECT_GE(a.sentAt[i] - a.sentAt[i - 1], 700u);
  }

  // b's packets stop reaching a: a goes down on detection, forgetting the
  // peer's discriminator; b hears a say so and goes down as told, keeping it.
  Run(a, b, 3500, true, false);
  ASSERT_EQ(a.changes.size(), 3u);
  EXPECT_EQ(a.changes.back(), std::make_pair(uint32_t{BFD_STATE_UP}, uint32_t{BFD_STATE_DOWN}));
  sa = Status(a);
  EXPECT_EQ(sa.diag, uint32_t{BFD_DIAG_DETECT_EXPIRED});
  EXPECT_EQ(sa.remoteDisc, 0u);
  ASSERT_GE(b.changes.size(), 3u);
  EXPECT_EQ(b.changes[2], std::make_pair(uint32_t{BFD_STATE_UP}, uint32_t{BFD_STATE_DOWN}));
  BFD_SessionStatus sb = Status(b);
  EXPECT_EQ(sb.diag, uint32_t{BFD_DIAG_NEIGHBOR_DOWN});
  EXPECT_EQ(sb.remoteDisc, sa.localDisc);
}

// Every packet on the wire: version 1, length 24, and a desired minimum that
// is never below what the session really sends at.
TEST_F(BfdTest, PacketsAdvertiseTheRealInterval) {
  End a, b;
  a.local = b.remote = 7;
  a.remote = b.local = 8;
  Create(a);
  Create(b);
  for (int i = 0; i < 30; ++i) {
    host().advance(100ms);
    std::lock_guard<std::mutex> g(a.mu);
    for (auto& p : a.outbox) {
      EXPECT_EQ(p[0] >> 5, 1);
      EXPECT_EQ(p[3], 24);
      EXPECT_GE(Be32(p.data() + 12), 1000000u);
      EXPECT_GE(Be32(p.data() + 16), 1000000u);
    }
    a.outbox.clear();
  }
}

// A poll is answered by the next tick at once, with final and without
// poll; a session with a port sends its packets into the switch from it.
TEST_F(BfdTest, PollIsAnsweredAtOnceAndPacketsLeaveThroughThePort) {
  std::mutex mu;
  std::vector<hxk_PortID> arrived;
  auto& sw = hxk::net::Switch::Get();
  hxk_Portset* ps = sw.CreatePortset("bfd-ps", [&](hxk_PortID src, hxk_PktList* list) {
    std::lock_guard<std::mutex> g(mu);
    for (uint32_t i = hxk_PktListGetCount(list); i > 0; --i) arrived.push_back(src);
    hxk_PktListReleaseAllPkts(list);
  });
  End a, b;
  a.local = b.remote = 7;
  a.remote = b.local = 8;
  a.port = sw.ConnectPort(ps, {"bfd-uplink", true, nullptr});
  Create(a);
  Create(b);
  host().advance(100ms);  // both send their first packet, poll set
  {
    std::lock_guard<std::mutex> g(b.mu);
    ASSERT_EQ(b.outbox.size(), 1u);
    EXPECT_EQ(b.outbox[0][1] & 0x30, 0x20);
    b.outbox.clear();
  }
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(arrived, std::vector<hxk_PortID>{a.port});
  }
  Deliver(a, b);
  host().advance(100ms);  // long before b's next interval: the answer
  std::lock_guard<std::mutex> g(b.mu);
  ASSERT_EQ(b.outbox.size(), 1u);
  EXPECT_EQ(b.outbox[0][1] & 0x30, 0x10);
  EXPECT_EQ(b.outbox[0][1] & 0xc0, BFD_STATE_INIT);
}

// Latency: the time since the echoed local timestamp, less what the peer
// held the packet; 1 when the hold covers it; cleared on request.
TEST_F(BfdTest, LatencyFromEchoedTimestamps) {
  End a, b;
  a.local = b.remote = 7;
  a.remote = b.local = 8;
  Create(a);
  Create(b);
  host().advance(100ms);  // a's first packet
  std::array<uint8_t, BFD_PACKET_LEN> first;
  {
    std::lock_guard<std::mutex> g(a.mu);
    ASSERT_EQ(a.outbox.size(), 1u);
    first = a.outbox[0];
  }
  uint64_t now = hxk_GetTimerCycles();
  Deliver(a, b, now - 70000000, 30000);  // echoed 70 ms ago, held 30 ms
  EXPECT_EQ(Status(b).latencyUs, 40000u);
  host().advance(100ms);
  {
    std::lock_guard<std::mutex> g(a.mu);
    a.outbox.push_back(first);
  }
  Deliver(a, b, hxk_GetTimerCycles() - 1000000, 5000);  // held longer than the trip
  EXPECT_EQ(Status(b).latencyUs, 1u);
  uint64_t arrival = 0;
  EXPECT_EQ(BFD_GetSessionLastReceivedRxTimeCycle(b.session, &arrival), HXK_OK);
  EXPECT_EQ(arrival, hxk_GetTimerCycles());
  EXPECT_EQ(BFD_ClearLatencyData(b.session), HXK_OK);
  EXPECT_EQ(Status(b).latencyUs, 0u);
}

TEST_F(BfdTest, CreationChecksAndDiscriminators) {
  End e;
  e.local = 1;
  e.remote = 2;
  struct Case {
    const char* what;
    void (*spoil)(BFD_SessionConfig&);
  } cases[] = {
      {"no transmit", [](BFD_SessionConfig& c) { c.tx = nullptr; }},
      {"no name", [](BFD_SessionConfig& c) { c.name[0] = 0; }},
      {"no header", [](BFD_SessionConfig& c) { c.encapLen = 0; }},
      {"interval 299", [](BFD_SessionConfig& c) { c.rxInterval = 299; }},
      {"interval 60001", [](BFD_SessionConfig& c) { c.rxInterval = 60001; }},
  };
  BFD_GlobalWriteLock();
  for (auto& c : cases) {
    BFD_SessionConfig cfg = Config(e);
    c.spoil(cfg);
    BFD_Session* s = nullptr;
    EXPECT_EQ(BFD_CreateSession(&cfg, &s), static_cast<uint32_t>(HXK_BAD_PARAM)) << c.what;
  }
  BFD_GlobalWriteUnlock();
  Create(e);
  BFD_SessionConfig dup = Config(e);
  BFD_Session* s = nullptr;
  BFD_GlobalWriteLock();
  EXPECT_EQ(BFD_CreateSession(&dup, &s), static_cast<uint32_t>(HXK_EXISTS));
  BFD_GlobalWriteUnlock();

  // Discriminators are never 0 and never shared.
  std::vector<End> many(64);
  std::set<uint32_t> discs{Status(e).localDisc};
  for (size_t i = 0; i < many.size(); ++i) {
    many[i].local = 100 + i;
    many[i].remote = 1;
    Create(many[i]);
    uint32_t d = Status(many[i]).localDisc;
    EXPECT_NE(d, 0u);
    EXPECT_TRUE(discs.insert(d).second) << d;
  }

  // Reconfiguration floors the interval and the multiplier.
  BFD_SessionParams params{500, 2};
  BFD_GlobalWriteLock();
  EXPECT_EQ(BFD_ConfigSession(e.session, &params), HXK_OK);
  params.rxInterval = 100;
  EXPECT_EQ(BFD_ConfigSession(e.session, &params), static_cast<uint32_t>(HXK_BAD_PARAM));
  BFD_GlobalWriteUnlock();
  BFD_SessionStatus st = Status(e);
  EXPECT_EQ(st.multiplier, 3);
  EXPECT_EQ(st.rxInterval, 1000u);
}

// The table holds 6,144 sessions: the next is refused until one goes.
TEST_F(BfdTest, SessionLimit) {
  std::vector<End> ends(BFD_MAX_SESSIONS + 1);
  for (size_t i = 0; i < ends.size(); ++i) {
    ends[i].local = 0x10000 + i;
    ends[i].remote = 1;
  }
  for (size_t i = 0; i < BFD_MAX_SESSIONS; ++i) ASSERT_NO_FATAL_FAILURE(Create(ends[i]));
  End& extra = ends.back();
  BFD_SessionConfig c = Config(extra);
  BFD_GlobalWriteLock();
  EXPECT_EQ(BFD_CreateSession(&c, &extra.session), static_cast<uint32_t>(HXK_LIMIT_EXCEEDED));
  ASSERT_EQ(BFD_DeleteSession(sessions_.back()), HXK_OK);
  sessions_.pop_back();
  EXPECT_EQ(BFD_CreateSession(&c, &extra.session), HXK_OK);
  BFD_GlobalWriteUnlock();
  sessions_.push_back(extra.session);
}

// Reconfigured again while a poll sequence runs: the running poll keeps the
// values it advertised, the new interval waits for its own poll, and each
// takes effect only when the peer answers with final.
TEST_F(BfdTest, ReconfigurationWhilePolling) {
  End a, b;
  a.local = b.remote = 7;
  a.remote = b.local = 8;
  Create(a);
  Create(b);
  Run(a, b, 4000);
  ASSERT_EQ(Status(a).state, uint32_t{BFD_STATE_UP});
  ASSERT_EQ(Status(b).state, uint32_t{BFD_STATE_UP});
  const Changes upward = a.changes;

  // Collects the required min RX (ms) of every poll packet a sent.
  std::vector<uint32_t> polled;
  auto take = [&] {
    std::lock_guard<std::mutex> g(a.mu);
    for (auto& p : a.outbox) {
      EXPECT_NE(p[1] & 0x30, 0x30);
      if (p[1] & 0x20) polled.push_back(Be32(p.data() + 16) / 1000);
    }
  };
  BFD_SessionParams params{5000, 3};
  BFD_GlobalWriteLock();
  ASSERT_EQ(BFD_ConfigSession(a.session, &params), HXK_OK);  // higher: at once
  BFD_GlobalWriteUnlock();
  EXPECT_EQ(Status(a).rxInterval, 5000u);
  host().advance(100ms);
  take();
  Drop(a);  // b does not hear the poll yet
  params.rxInterval = 2000;
  BFD_GlobalWriteLock();
  ASSERT_EQ(BFD_ConfigSession(a.session, &params), HXK_OK);  // lower, while polling
  BFD_GlobalWriteUnlock();
  host().advance(100ms);
  take();
  Drop(a);
  EXPECT_EQ(Status(a).rxInterval, 5000u);
  EXPECT_EQ(polled, std::vector<uint32_t>{5000});

  // b answers the first poll; a then polls for 2000 and applies it on the
  // second final.
  auto exchange = [&](int ms) {
    for (int t = 0; t < ms; t += 100) {
      host().advance(100ms);
      take();
      Deliver(a, b);
      Deliver(b, a);
    }
  };
  exchange(3000);
  ASSERT_FALSE(polled.empty());
  EXPECT_EQ(polled.front(), 5000u);
  EXPECT_EQ(polled.back(), 2000u);
  EXPECT_TRUE(std::is_sorted(polled.rbegin(), polled.rend()));
  EXPECT_EQ(Status(a).rxInterval, 2000u);
  size_t n = polled.size();
  exchange(3000);
  EXPECT_EQ(polled.size(), n);  // the sequence ended
  EXPECT_EQ(a.changes, upward);
  EXPECT_EQ(b.changes, upward);
}

// A pcap file (Ethernet) of BFD control packets, each framed as
// Ethernet/IPv4/UDP to port 3784 from 10.0.0.1 to 10.0.0.2.
std::string Pcap(const std::vector<std::array<uint8_t, BFD_PACKET_LEN>>& pkts) {
  std::string out;
  auto put = [&out](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i)));  // little-endian file
  };
  put(0xa1b2c3d4, 4);
  put(2, 2);
  put(4, 2);
  put(0, 4);
  put(0, 4);
  put(65535, 4);
  put(1, 4);
  uint32_t ts = 0;
  for (auto& p : pkts) {
    const uint8_t headers[42] = {
        0, 0x50, 0x56, 1, 2, 3, 0, 0x50, 0x56, 4, 5, 6, 0x08, 0x00,                 //
        0x45, 0, 0, 52, 0, 0, 0x40, 0, 255, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,  //
        0xc0, 0x00, 0x0e, 0xc8, 0, 32, 0, 0};
    put(++ts, 4);
    put(0, 4);
    put(sizeof headers + BFD_PACKET_LEN, 4);
    put(sizeof headers + BFD_PACKET_LEN, 4);
    out.append(reinterpret_cast<const char*>(headers), sizeof headers);
    out.append(reinterpret_cast<const char*>(p.data()), p.size());
  }
  return out;
}

// What our sessions put on the wire while coming up, read back by tshark's
// BFD dissector: version, state, flags, multiplier, discriminators and
// intervals are where a peer reads them.
TEST_F(BfdTest, IndependentDecoderReadsOurPackets) {
  if (!ozn::testing::RunProcess({"tshark", "-v"}).ok()) GTEST_SKIP() << "tshark is not installed";
  End a, b;
  a.local = b.remote = 0x0100000a;
  a.remote = b.local = 0x0200000a;
  Create(a);
  Create(b);
  std::vector<std::array<uint8_t, BFD_PACKET_LEN>> sent;
  for (int t = 0; t < 4000; t += 100) {
    host().advance(100ms);
    {
      std::lock_guard<std::mutex> g(a.mu);
      sent.insert(sent.end(), a.outbox.begin(), a.outbox.end());
    }
    Deliver(a, b);
    Deliver(b, a);
  }
  BFD_SessionStatus sa = Status(a), sb = Status(b);
  ASSERT_EQ(sa.state, uint32_t{BFD_STATE_UP});
  ASSERT_GE(sent.size(), 3u);

  ozn::testing::TempDir dir("bfd-pcap");
  ozn::testing::WriteFile(dir.path() / "bfd.pcap", Pcap(sent));
  ozn::testing::ProcessOptions opts;
  opts.env = {{"HOME", dir.path().string()}};
  std::string out = ozn::testing::OutputOrFail(
      {"tshark", "-n", "-r", (dir.path() / "bfd.pcap").string(), "-d", "udp.port==3784,bfd", "-T",
       "fields", "-E", "separator=,", "-e", "bfd.version", "-e", "bfd.sta", "-e",
       "bfd.flags.p", "-e", "bfd.flags.f", "-e", "bfd.detect_time_multiplier", "-e", "bfd.message_length", "-e",
       "bfd.my_discriminator", "-e", "bfd.your_discriminator", "-e", "bfd.desired_min_tx_interval", "-e",
       "bfd.required_min_rx_interval"},
      opts);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), sent.size()) << out;

  // Down with the start-up poll and no peer known; init answering b's poll
  // with final; then up.  Intervals: the created 300 ms floored to 1 s, and
  // the 1 s a sends at.
  char my[16], your[16];
  std::snprintf(my, sizeof my, "0x%08x", sa.localDisc);
  std::snprintf(your, sizeof your, "0x%08x", sb.localDisc);
  ASSERT_EQ(sa.txInterval, 1000u);
  ASSERT_EQ(sa.rxInterval, 1000u);
  auto row = [&](const char* state, int p, int f, const char* yours) {
    return "1," + std::string(state) + "," + std::to_string(p) + "," + std::to_string(f) + ",3,24," + my + "," +
           yours + ",1000000,1000000";
  };
  EXPECT_EQ(lines[0], row("0x01", 1, 0, "0x00000000"));
  EXPECT_EQ(lines[1], row("0x02", 0, 1, your));
  for (size_t i = 2; i < lines.size(); ++i) EXPECT_EQ(lines[i], row("0x03", 0, 0, your)) << i;
}

struct __attribute__((packed)) Record {
  uint32_t inLen;
  uint64_t inPtr;
  uint32_t outLen;
  uint64_t outPtr;
};

TEST_F(BfdTest, DeviceDumpsAndRefusesShortBuffers) {
  End e;
  e.local = 0x0100000a;
  e.remote = 0x0200000a;
  Create(e);
  int fd = hxku_open("/dev/ozn_bfd.15945993", 0);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> out(BFD_DUMP_LEN, 0xee);
  Record rec{0, 0, BFD_DUMP_LEN, reinterpret_cast<uint64_t>(out.data())};
  ASSERT_EQ(hxku_ioctl(fd, 2, &rec), 0);
  EXPECT_EQ(rec.outLen, uint32_t{BFD_DUMP_LEN});
  EXPECT_EQ(out[0] | (out[1] << 8), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(out.data() + 8), "16777226");
  EXPECT_STREQ(reinterpret_cast<char*>(out.data() + 8 + 96), "s100000a");

  // A buffer shorter than the dump is refused, not overrun.
  std::vector<uint8_t> small(1000);
  rec = {0, 0, 1000, reinterpret_cast<uint64_t>(small.data())};
  EXPECT_EQ(hxku_ioctl(fd, 2, &rec), -1);
  EXPECT_EQ(hxku_last_status(), static_cast<uint32_t>(HXK_BAD_PARAM));

  uint32_t level = 5, got = 0;
  rec = {4, reinterpret_cast<uint64_t>(&level), 0, 0};
  EXPECT_EQ(hxku_ioctl(fd, 4, &rec), 0);
  rec = {0, 0, 4, reinterpret_cast<uint64_t>(&got)};
  EXPECT_EQ(hxku_ioctl(fd, 3, &rec), 0);
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(hxku_ioctl(fd, 9, &rec), -1);
  EXPECT_EQ(hxku_last_status(), static_cast<uint32_t>(HXK_INVALID_IOCTL));
  hxku_close(fd);
}

// The module answers a dual-load registration addressed to its own build
// only.
TEST_F(BfdTest, RegistersWithTheUpgradeModuleForItsOwnBuild) {
  Load("oznt-rtm", {"fromBuild=1234"});
  int fd = hxku_open("/dev/rtm", 0);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> req(9, 0);
  struct {
    uint32_t inLen, pad;
    uint64_t inAddr, pad2;
  } arg{9, 0, reinterpret_cast<uint64_t>(req.data()), 0};
  EXPECT_EQ(hxku_ioctl(fd, 2, &arg), 0);  // from build 1234: not this module
  EXPECT_EQ(LogCount("Successfully registered: client oznt-bfd"), 0u);
  EXPECT_EQ(hxku_ioctl(fd, 3, &arg), 0);  // to build: this one
  EXPECT_EQ(LogCount("Successfully registered: client oznt-bfd"), 1u);
  hxku_close(fd);
  ASSERT_EQ(host().unload("oznt-rtm"), HXK_OK);
}

}  // namespace
}  // namespace ozn::bfd::testing
