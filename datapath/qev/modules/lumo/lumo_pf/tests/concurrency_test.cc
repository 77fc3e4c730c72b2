// Packets on several threads while rulesets are swapped, states expire and
// the filter goes away: every verdict must come from one whole ruleset, and
// nothing a packet still reads may be freed under it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/testing/wait.h"
#include "engine_fixture.h"

namespace lumo::testing {
namespace {

class ConcurrencyTest : public EngineFixture {
 protected:
  // A: UDP to 53 passes and keeps state, the rest drops.
  // B: UDP to 53 drops at once, the rest passes.
  std::vector<RuleDesc> a_ = {
      RuleDesc{.id = 1, .action = PF_PASS, .proto = 17, .dport_op = PF_OP_EQ, .dport = {53}, .keep_state = 1},
      RuleDesc{.id = 2, .action = PF_DROP}};
  std::vector<RuleDesc> b_ = {
      RuleDesc{.id = 3, .action = PF_DROP, .proto = 17, .dport_op = PF_OP_EQ, .dport = {53}, .quick = 1},
      RuleDesc{.id = 4, .action = PF_PASS}};
  Ip out_{.src = "10.0.0.1", .dst = "10.0.0.2"};

  // `senders` threads running `send(n)` and one running the purge, until `stop`.
  template <class Send>
  std::vector<std::thread> Start(int senders, Send send, std::atomic<bool>& stop) {
    std::vector<std::thread> threads;
    for (int n = 0; n < senders; ++n) threads.emplace_back(send, n);
    threads.emplace_back([this, &stop] {
      hxk::Host::Scope scope(host());
      while (!stop.load()) Purge();
    });
    return threads;
  }
};

TEST_F(ConcurrencyTest, VerdictsComeFromOneWholeRuleset) {
  ASSERT_EQ(Load(a_), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> by_a{0}, by_b{0};
  auto sender = [&](int n) {
    hxk::Host::Scope scope(host());
    Ip ip{.src = "10.0.1." + std::to_string(n + 1), .dst = "10.0.0.2"};
    for (uint32_t i = 0; !stop.load() || i < 200; ++i) {
      uint16_t sport = 1000 + i % 64;
      Verdict u = Send(UdpFrame(ip, sport, 53, {1, 2, 3}), PF_OUT, i % 2);
      bool u_ok = (u.disposition == PF_DISP_PASS && u.rule_id == 1) ||
                  (u.disposition == PF_DISP_DROP && u.rule_id == 3);
      Verdict t = Send(TcpFrame(ip, Tcp{.sport = sport, .flags = TH_SYN}), PF_OUT, 1);
      bool t_ok = (t.disposition == PF_DISP_DROP && t.rule_id == 2) ||
                  (t.disposition == PF_DISP_PASS && t.rule_id == 4);
      if (!u_ok || !t_ok) mixed.fetch_add(1);
      (t.rule_id == 2 ? by_a : by_b).fetch_add(1);
      sent.fetch_add(2);
    }
  };
  // The purge expires the states whose rules the swaps retire.
  std::vector<std::thread> threads = Start(3, sender, stop);
  for (int round = 0; round < 60; ++round) {
    ASSERT_EQ(Load(round % 2 ? a_ : b_), 0);
    AdvanceMs(700);
    // Let packets meet each ruleset.
    uint64_t seen = sent.load();
    ASSERT_TRUE(ozn::testing::Eventually([&] { return sent.load() >= seen + 30; }));
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(by_a.load(), 0u);
  EXPECT_GT(by_b.load(), 0u);
  // States that B's rules invalidated wait for the invalid-state timeout.
  Advance(int(kif()->default_rule.timeout[PFTM_INVALID_STATE]) + 1);
  Purge();
  EXPECT_EQ(States(), 0u);
}

// Packets move their states between two passing rules at every swap while
// the purge reads each state's rule for its adaptive timeout: the purge
// never reads a rule as the move replaces it, and no state is lost.
TEST_F(ConcurrencyTest, RevalidationMovesStatesUnderTheRunningPurge) {
  std::vector<RuleDesc> c = {
      RuleDesc{.id = 5, .action = PF_PASS, .proto = 17, .dport_op = PF_OP_EQ, .dport = {53}, .keep_state = 1},
      RuleDesc{.id = 6, .action = PF_DROP}};
  constexpr uint16_t kFlows = 32;
  ASSERT_EQ(Load(a_), 0);
  for (uint16_t p = 0; p < kFlows; ++p) ASSERT_EQ(Send(UdpFrame(out_, 3000 + p, 53, {}), PF_OUT).rule_id, 1u);
  ASSERT_EQ(States(), kFlows);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<uint64_t> sent{0};
  auto sender = [&](int n) {
    hxk::Host::Scope scope(host());
    for (uint32_t i = n; !stop.load(); i += 2) {
      Verdict v = Send(UdpFrame(out_, uint16_t(3000 + i % kFlows), 53, {}), PF_OUT);
      if (v.disposition != PF_DISP_PASS || (v.rule_id != 1 && v.rule_id != 5)) wrong.fetch_add(1);
      sent.fetch_add(1);
    }
  };
  std::vector<std::thread> threads = Start(2, sender, stop);
  for (int round = 0; round < 40; ++round) {
    ASSERT_EQ(Load(round % 2 ? a_ : c), 0);
    uint64_t seen = sent.load();
    ASSERT_TRUE(ozn::testing::Eventually([&] { return sent.load() >= seen + 2 * kFlows; }));
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(States(), kFlows);
  // The last ruleset is A again: every state ends on its rule.
  for (uint16_t p = 0; p < kFlows; ++p) EXPECT_EQ(Send(UdpFrame(out_, 3000 + p, 53, {}), PF_OUT).rule_id, 1u);
}

// Filters come and go beside a busy one: they share the zones, the radix
// masks and the purge, never each other's rules or states.
TEST_F(ConcurrencyTest, FiltersComeAndGoBesideABusyOne) {
  ASSERT_EQ(Load(a_), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  pf_filter_glue* busy = glue_;
  auto sender = [&](int n) {
    hxk::Host::Scope scope(host());
    Ip ip{.src = "10.0.2." + std::to_string(n + 1), .dst = "10.0.0.2"};
    for (uint32_t i = 0; !stop.load() || i < 200; ++i) {
      Verdict v = SendOn(busy, UdpFrame(ip, 2000 + i % 32, 53, {}), PF_OUT);
      if (v.disposition != PF_DISP_PASS || v.rule_id != 1) wrong.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (int n = 0; n < 2; ++n) threads.emplace_back(sender, n);
  for (int round = 0; round < 40; ++round) {
    pf_filter_glue* other = nullptr;
    ASSERT_EQ(PFRegisterFilter(&other, "nic-aaaabbbbcccc", nullptr, 1), HXK_OK);
    std::swap(glue_, other);  // Load and Send work on glue_
    ASSERT_EQ(Load(b_), 0);
    Verdict v = Send(UdpFrame(out_, 7, 53, {}), PF_OUT);
    EXPECT_EQ(v.rule_id, 3u);
    Send(TcpFrame(out_, Tcp{.flags = TH_SYN}), PF_OUT);  // passes without state
    ASSERT_EQ(Load(a_), 0);
    Send(UdpFrame(out_, 8, 53, {}), PF_OUT);  // a state the removal frees
    std::swap(glue_, other);
    ASSERT_EQ(PFUnregisterFilter(other), HXK_OK);
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The engine's reader-writer lock lets a waiting writer in before new
// readers: two readers that hand the lock to each other, never letting go
// together, would otherwise keep a command out for ever.  A reader that
// holds the lock still reads again while the writer waits.
TEST_F(ConcurrencyTest, WaitingWriterGetsPastOverlappingReaders) {
  hxk::Host::Scope scope(host());
  rwlock rw;
  ASSERT_EQ(rw_init_flags(&rw, "pf kif lock", 0), 0);
  std::atomic<bool> stop{false}, written{false};
  std::atomic<uint64_t> tickets{0}, reads{0};
  // A reader lets go once a later reader is inside, or after 20 ms.
  auto reader = [&] {
    hxk::Host::Scope s(host());
    while (!stop.load()) {
      rw_rlock(&rw);
      uint64_t mine = tickets.fetch_add(1) + 1;
      reads.fetch_add(1);
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      while (tickets.load() == mine && std::chrono::steady_clock::now() < until && !stop.load()) {
        std::this_thread::yield();
      }
      rw_runlock(&rw);
    }
  };
  std::thread r1(reader), r2(reader);
  ASSERT_TRUE(ozn::testing::Eventually([&] { return reads.load() > 1000; }));
  std::thread writer([&] {
    hxk::Host::Scope s(host());
    rw_wlock(&rw);
    written.store(true);
    rw_wunlock(&rw);
  });
  EXPECT_TRUE(ozn::testing::Eventually([&] { return written.load(); }, std::chrono::seconds(5)));
  stop.store(true);
  r1.join();
  r2.join();
  writer.join();

  written.store(false);
  rw_rlock(&rw);
  std::thread second([&] {
    hxk::Host::Scope s(host());
    rw_wlock(&rw);
    written.store(true);
    rw_wunlock(&rw);
  });
  ASSERT_TRUE(ozn::testing::Eventually([&] { return __atomic_load_n(&rw.writers_waiting, __ATOMIC_ACQUIRE) == 1; }));
  rw_rlock(&rw);
  EXPECT_FALSE(written.load());
  rw_runlock(&rw);
  rw_runlock(&rw);
  second.join();
  EXPECT_TRUE(written.load());
  rw_destroy(&rw);
}

// Without lock checks the buckets' and stripes' mutexes are words of their
// own: packets racing to make and hit the same states still make each one
// once (a first packet that loses the race to insert is dropped, counted as
// a failed state insert), and the purge then finds every list whole.
class UncheckedConcurrencyTest : public ConcurrencyTest {
 protected:
  void Configure(hxk::HostConfig& config) override {
    ConcurrencyTest::Configure(config);
    config.lockChecks = false;
  }
};

TEST_F(UncheckedConcurrencyTest, RacingPacketsMakeEachStateOnce) {
  ASSERT_EQ(Load(a_), 0);
  constexpr uint16_t kFlows = 64;
  constexpr uint32_t kPackets = 4000;
  std::atomic<int> wrong{0}, lost_race{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; ++n) {
    threads.emplace_back([&, n] {
      hxk::Host::Scope scope(host());
      for (uint32_t i = 0; i < kPackets; ++i) {
        // Every thread walks the flows from its own place, so first packets race.
        uint16_t flow = uint16_t((i + uint32_t(n) * 17) % kFlows);
        Verdict v = Send(UdpFrame(out_, uint16_t(4000 + flow), 53, {}), PF_OUT);
        if (v.disposition == PF_DISP_DROP && v.rule_id == 1) {
          lost_race.fetch_add(1);
        } else if (v.disposition != PF_DISP_PASS || v.rule_id != 1) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // The reason counters are raised without a lock and may lose a count to
  // a racing packet, never gain one.
  EXPECT_LE(Reason(PFRES_STATEINS), uint64_t(lost_race.load()));
  if (lost_race.load() > 0) {
    EXPECT_GT(Reason(PFRES_STATEINS), 0u);
  }
  EXPECT_LE(lost_race.load(), 3 * kFlows);  // only first packets race
  EXPECT_EQ(States(), kFlows);
  const uint32_t* timeout = kif()->default_rule.timeout;
  Advance(int(std::max(timeout[PFTM_UDP_SINGLE], timeout[PFTM_UDP_MULTIPLE])) + 1);
  Purge();
  EXPECT_EQ(States(), 0u);
}

}  // namespace
}  // namespace lumo::testing
