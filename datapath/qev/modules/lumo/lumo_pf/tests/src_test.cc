// Source tracking: states per source, established connections per source
// and their rate, each over real handshakes through the filter entry; the
// nodes go with their last state after the node timeout.
#include <atomic>
#include <thread>

#include "common/testing/wait.h"
#include "engine_fixture.h"

namespace lumo::testing {
namespace {

class SrcTest : public EngineFixture {
 protected:
  // A rule passing TCP with state and shared source tracking.
  int LoadTracked(uint32_t max_states, uint32_t max_conn, uint32_t rate = 0, uint32_t seconds = 0) {
    pf_rule r = MakeRule({.id = 1, .action = PF_PASS, .proto = 6, .keep_state = 1});
    r.rule_flag |= PFRULE_SRCTRACK;
    r.max_src_states = max_states;
    r.max_src_conn = max_conn;
    r.max_src_conn_rate.limit = rate;
    r.max_src_conn_rate.seconds = seconds;
    return Load(std::vector<pf_rule>{r});
  }
  // The three packets of a handshake from host:port; the verdict of each.
  std::vector<uint32_t> Handshake(const std::string& host, uint16_t port) {
    Ip out{.src = host, .dst = "192.0.2.7"}, in{.src = "192.0.2.7", .dst = host};
    std::vector<uint32_t> v;
    v.push_back(Send(TcpFrame(out, Tcp{.sport = port, .dport = 80, .seq = 100, .flags = TH_SYN}), PF_OUT).disposition);
    v.push_back(Send(TcpFrame(in, Tcp{.sport = 80, .dport = port, .seq = 500, .ack = 101, .flags = TH_SYN | TH_ACK}),
                     PF_IN)
                    .disposition);
    v.push_back(
        Send(TcpFrame(out, Tcp{.sport = port, .dport = 80, .seq = 101, .ack = 501, .flags = TH_ACK}), PF_OUT).disposition);
    return v;
  }
  static constexpr uint32_t kPass = PF_DISP_PASS, kDrop = PF_DISP_DROP;
};

TEST_F(SrcTest, StatesPerSource) {
  ASSERT_EQ(LoadTracked(2, 0), 0);
  EXPECT_EQ(Handshake("10.0.0.1", 1000)[0], kPass);
  EXPECT_EQ(Handshake("10.0.0.1", 1001)[0], kPass);
  uint64_t limited = Reason(PFRES_SRCLIMIT);
  EXPECT_EQ(Send(TcpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.7"}, Tcp{.sport = 1002, .dport = 80, .flags = TH_SYN}),
                 PF_OUT)
                .disposition,
            kDrop);
  EXPECT_EQ(Reason(PFRES_SRCLIMIT), limited + 1);
  EXPECT_EQ(kif()->lcounters[LCNT_SRCSTATES], 1u);
  EXPECT_EQ(Handshake("10.0.0.2", 1000)[0], kPass) << "another source has its own count";
  EXPECT_EQ(States(), 3u);
  EXPECT_EQ(kif()->src_nodes, 2u);

  // The states go, then their nodes on the purge.
  Advance(3 * 86400);
  Purge();
  EXPECT_EQ(States(), 0u);
  EXPECT_EQ(pf_purge_expired_src_nodes(kif(), 0), 1);
  EXPECT_EQ(kif()->src_nodes, 0u);
  EXPECT_EQ(Handshake("10.0.0.1", 1003)[0], kPass);
}

// The connection that goes over the limit is killed when it becomes
// established; its state no longer passes packets.
TEST_F(SrcTest, EstablishedConnectionsAndRate) {
  struct Case {
    const char* name;
    uint32_t max_conn, rate, seconds;
    int counter;
  };
  const Case cases[] = {{"connections", 2, 0, 0, LCNT_SRCCONN}, {"rate", 0, 2, 10, LCNT_SRCCONNRATE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(LoadTracked(0, c.max_conn, c.rate, c.seconds), 0);
    EXPECT_EQ(Handshake("10.0.0.1", 2000), (std::vector<uint32_t>{kPass, kPass, kPass}));
    EXPECT_EQ(Handshake("10.0.0.1", 2001), (std::vector<uint32_t>{kPass, kPass, kPass}));
    uint64_t before = kif()->lcounters[c.counter];
    EXPECT_EQ(Handshake("10.0.0.1", 2002), (std::vector<uint32_t>{kPass, kPass, kDrop}));
    EXPECT_EQ(kif()->lcounters[c.counter], before + 1);
    Ip out{.src = "10.0.0.1", .dst = "192.0.2.7"};
    EXPECT_EQ(Send(TcpFrame(out, Tcp{.sport = 2002, .dport = 80, .seq = 101, .ack = 501, .flags = TH_ACK}), PF_OUT)
                  .disposition,
              kDrop);
    EXPECT_EQ(Handshake("10.0.0.2", 2000), (std::vector<uint32_t>{kPass, kPass, kPass}));
    Advance(3 * 86400);
    Purge();
    pf_purge_expired_src_nodes(kif(), 1);
    EXPECT_EQ(kif()->src_nodes, 0u);
  }
}

// Per-rule nodes: each rule counts a source apart, and a rule's maximum of
// nodes refuses new sources. The rules outlive their commit for their nodes
// and go with the last of them (ASan and the zone check see a stale or
// leaked rule).
TEST_F(SrcTest, PerRuleNodesAndTheirCount) {
  auto rule = [](uint32_t id, uint16_t port, uint32_t max_nodes) {
    pf_rule r = MakeRule({.id = id, .action = PF_PASS, .proto = 6, .dport_op = PF_OP_EQ, .dport = {port},
                          .keep_state = 1});
    r.rule_flag |= PFRULE_SRCTRACK | PFRULE_RULESRCTRACK;
    r.max_src_states = 1;
    r.max_src_nodes = max_nodes;
    return r;
  };
  ASSERT_EQ(Load(std::vector<pf_rule>{rule(1, 80, 2), rule(2, 81, 0)}), 0);
  auto syn = [&](const std::string& host, uint16_t sport, uint16_t dport) {
    return Send(TcpFrame(Ip{.src = host, .dst = "192.0.2.7"}, Tcp{.sport = sport, .dport = dport, .flags = TH_SYN}),
                PF_OUT);
  };
  EXPECT_EQ(syn("10.0.0.1", 1000, 80).disposition, kPass);
  EXPECT_EQ(syn("10.0.0.1", 1001, 81).disposition, kPass) << "the other rule's node";
  EXPECT_EQ(syn("10.0.0.1", 1002, 80).disposition, kDrop) << "one state per source on rule 1";
  EXPECT_EQ(syn("10.0.0.2", 1000, 80).disposition, kPass);
  uint64_t limited = kif()->lcounters[LCNT_SRCNODES], dropped = Reason(PFRES_SRCLIMIT);
  EXPECT_EQ(syn("10.0.0.3", 1000, 80).disposition, kDrop);
  EXPECT_EQ(kif()->lcounters[LCNT_SRCNODES], limited + 1);
  EXPECT_EQ(Reason(PFRES_SRCLIMIT), dropped + 1);
  EXPECT_EQ(syn("10.0.0.3", 1000, 81).disposition, kPass) << "rule 2 keeps no maximum";
  EXPECT_EQ(kif()->src_nodes, 4u);
  pf_rule* first = kif()->state_list.first->rule;
  EXPECT_EQ(first->src_nodes, 2u);

  // Replaced rules stay for their nodes; states, nodes and rules then go.
  ASSERT_EQ(Load({RuleDesc{.id = 9, .action = PF_PASS}}), 0);
  Advance(3 * 86400);
  Purge();
  EXPECT_EQ(States(), 0u);
  EXPECT_EQ(first->src_nodes, 2u);
  EXPECT_EQ(pf_purge_expired_src_nodes(kif(), 0), 1);
  EXPECT_EQ(kif()->src_nodes, 0u);
  ASSERT_EQ(Load({RuleDesc{.id = 9, .action = PF_PASS}}), 0);
  EXPECT_TRUE(kif()->released_rules.empty());
}

// A source over its connection limit: its connection is killed; with an
// overload table the address goes into it (a rule naming the table then
// drops the source), and the flush kills its other states, of the same rule
// or of every rule.
TEST_F(SrcTest, OverloadTableAndFlush) {
  struct Case {
    const char* name;
    bool overload;
    uint8_t flush;
    bool first_tcp, udp;
  };
  const Case cases[] = {{"no overload table", false, 0, true, true},
                        {"overload table", true, 0, true, true},
                        {"flush of the rule's states", true, 1, false, true},
                        {"flush of every state", true, 3, false, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string host = "10.0.1." + std::to_string(++n);
    std::string tname = "bad" + std::to_string(n);
    pf_rule tcp = MakeRule({.id = 2, .action = PF_PASS, .proto = 6, .keep_state = 1});
    tcp.rule_flag |= PFRULE_SRCTRACK;
    tcp.max_src_conn = 1;
    if (c.overload) strcpy(tcp.overload_tblname, tname.c_str());
    tcp.flush = c.flush;
    ASSERT_EQ(Load(std::vector<pf_rule>{MakeRule({.id = 1, .action = PF_DROP, .src = "<" + tname + ">"}), tcp,
                                        MakeRule({.id = 3, .action = PF_PASS, .proto = 17, .keep_state = 1})}),
              0);
    Ip out{.src = host, .dst = "192.0.2.7"}, in{.src = "192.0.2.7", .dst = host};
    ASSERT_EQ(Send(UdpFrame(out, 5000, 53, {1}), PF_OUT).disposition, kPass);
    ASSERT_EQ(Handshake(host, 3000), (std::vector<uint32_t>{kPass, kPass, kPass}));
    uint64_t overloads = kif()->lcounters[LCNT_OVERLOAD_TABLE];
    EXPECT_EQ(Handshake(host, 3001), (std::vector<uint32_t>{kPass, kPass, kDrop}));
    EXPECT_EQ(kif()->lcounters[LCNT_OVERLOAD_TABLE], overloads + (c.overload ? 1 : 0));

    EXPECT_EQ(Send(TcpFrame(out, Tcp{.sport = 3000, .dport = 80, .seq = 101, .ack = 501, .flags = TH_ACK}), PF_OUT)
                  .disposition,
              c.first_tcp ? kPass : kDrop);
    EXPECT_EQ(Send(UdpFrame(in, 53, 5000, {2}), PF_IN).disposition, c.udp ? kPass : kDrop);
    // The source enters the table (and the rule index) on the purge task's next run.
    LumoPurgePFState(kif());
    pf_addr a = Addr(host);
    pfr_table rec = TableRec(tname);
    pfr_ktable* kt = pfr_lookup_table(kif(), &rec);
    EXPECT_EQ(kt && pfr_match_addr(kt, &a, PF_AF_INET), c.overload);
    Verdict v = Send(TcpFrame(out, Tcp{.sport = 3002, .dport = 80, .flags = TH_SYN}), PF_OUT);
    EXPECT_EQ(v.disposition, c.overload ? kDrop : kPass);
    if (c.overload) {
      EXPECT_EQ(v.rule_id, 1u) << "dropped by the rule naming the overload table";
    }
    EXPECT_EQ(Handshake("10.0.2." + std::to_string(n), 3000), (std::vector<uint32_t>{kPass, kPass, kPass}))
        << "another source";
    Advance(3 * 86400);
    Purge();
    pf_purge_expired_src_nodes(kif(), 1);
  }
}

// The purge task enters overloads beside commands that hold the instance
// lock and wait for the task lock (rule commits, table transactions): no
// lock is taken out of rank, nobody waits for ever, and every overloading
// source ends in the table.
TEST_F(SrcTest, PurgeEntersOverloadsBesideCommands) {
  pf_rule tcp = MakeRule({.id = 2, .action = PF_PASS, .proto = 6, .keep_state = 1});
  tcp.rule_flag |= PFRULE_SRCTRACK;
  tcp.max_src_conn = 1;
  strcpy(tcp.overload_tblname, "bad");
  const std::vector<pf_rule> rules = {MakeRule({.id = 1, .action = PF_DROP, .src = "<bad>"}), tcp};
  ASSERT_EQ(Load(rules), 0);
  std::atomic<bool> stop{false}, sent{false};
  std::vector<std::string> overloaded;
  std::thread sender([&] {
    hxk::Host::Scope scope(host());
    for (int i = 0; i < 150; ++i) {
      std::string src = "10.9." + std::to_string(i / 100) + "." + std::to_string(i % 100 + 1);
      Handshake(src, 3000);
      if (Handshake(src, 3001).back() == kDrop) overloaded.push_back(src);
    }
    sent.store(true);
  });
  std::thread purger([&] {
    hxk::Host::Scope scope(host());
    while (!stop.load()) LumoPurgeAllFilters();
  });
  std::thread commands([&] {
    hxk::Host::Scope scope(host());
    for (int i = 0; !stop.load(); ++i) {
      EXPECT_EQ(ReplaceTable(kif(), "other", {AddrRec("192.0.2." + std::to_string(i % 200 + 1))}), 0);
      EXPECT_EQ(Load(rules), 0);
    }
  });
  bool done = ozn::testing::Eventually([&] { return sent.load(); }, std::chrono::seconds(60));
  if (!done) {
    // The threads wait for each other: nothing can be joined.
    fprintf(stderr, "purge, commands and packets deadlocked\n");
    std::abort();
  }
  stop.store(true);
  sender.join();
  purger.join();
  commands.join();
  LumoPurgeAllFilters();
  // Commits in between may cost a source its first connection, not all.
  EXPECT_GT(overloaded.size(), 10u);
  pfr_table rec = TableRec("bad");
  pfr_ktable* kt = pfr_lookup_table(kif(), &rec);
  ASSERT_NE(kt, nullptr);
  for (const std::string& src : overloaded) {
    pf_addr a = Addr(src);
    EXPECT_TRUE(pfr_match_addr(kt, &a, PF_AF_INET)) << src;
  }
}

// Source limits need source tracking.
TEST_F(SrcTest, LimitsWithoutTrackingAreRefused) {
  for (const char* what : {"states", "nodes", "overload"}) {
    SCOPED_TRACE(what);
    pf_rule untracked = MakeRule({.id = 1, .action = PF_PASS, .proto = 6, .keep_state = 1});
    if (std::string(what) == "states") untracked.max_src_states = 1;
    if (std::string(what) == "nodes") untracked.max_src_nodes = 1;
    if (std::string(what) == "overload") strcpy(untracked.overload_tblname, "bad");
    EXPECT_NE(Load(std::vector<pf_rule>{untracked}), 0);
  }
}

}  // namespace
}  // namespace lumo::testing
