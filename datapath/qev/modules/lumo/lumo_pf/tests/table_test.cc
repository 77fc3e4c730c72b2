// Address tables through the configuration commands: records and their
// checks, entries with feedback, best match, transactions that replace a
// table whole, and rules that name tables.
#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "common/testing/wait.h"
#include "engine_fixture.h"

namespace lumo::testing {
namespace {

class TableTest : public EngineFixture {
 protected:
  int AddTables(std::vector<pfr_table> tables, int* nadd = nullptr, int32_t flags = 0) {
    pfioc_table io = TableIo(pfr_table{}, sizeof(pfr_table), int32_t(tables.size()), flags);
    int err = TableCommand(kif(), DIOCRADDTABLES, &io, tables.data());
    if (nadd) *nadd = io.pfrio_nadd;
    return err;
  }
  int AddAddrs(const std::string& name, std::vector<pfr_addr>* addrs, int* nadd = nullptr, int32_t flags = 0) {
    pfioc_table io = TableIo(TableRec(name), sizeof(pfr_addr), int32_t(addrs->size()), flags);
    int err = TableCommand(kif(), DIOCRADDADDRS, &io, addrs->data());
    if (nadd) *nadd = io.pfrio_nadd;
    return err;
  }
  std::vector<pfr_addr> GetAddrs(const std::string& name) {
    pfioc_table io = TableIo(TableRec(name), sizeof(pfr_addr), 0);
    EXPECT_EQ(TableCommand(kif(), DIOCRGETADDRS, &io), 0);
    std::vector<pfr_addr> out(size_t(io.pfrio_size));
    EXPECT_EQ(TableCommand(kif(), DIOCRGETADDRS, &io, out.data()), 0);
    out.resize(size_t(io.pfrio_size));
    return out;
  }
  std::vector<pfr_table> GetTables(int32_t flags = PFR_FLAG_ALLRSETS) {
    pfioc_table io = TableIo(pfr_table{}, sizeof(pfr_table), 0, flags);
    EXPECT_EQ(TableCommand(kif(), DIOCRGETTABLES, &io), 0);
    std::vector<pfr_table> out(size_t(io.pfrio_size));
    EXPECT_EQ(TableCommand(kif(), DIOCRGETTABLES, &io, out.data()), 0);
    out.resize(size_t(io.pfrio_size));
    return out;
  }
  // The entry that answers for an address (REPLACE copies it back).
  pfr_addr Test(const std::string& name, const std::string& host) {
    pfr_addr a = AddrRec(host);
    pfioc_table io = TableIo(TableRec(name), sizeof(pfr_addr), 1, PFR_FLAG_REPLACE);
    EXPECT_EQ(TableCommand(kif(), DIOCRTSTADDRS, &io, &a), 0);
    return a;
  }
  const pfr_table* Find(const std::vector<pfr_table>& ts, const std::string& name, const std::string& anchor = "") {
    for (const auto& t : ts) {
      if (name == t.pfrt_name && anchor == t.pfrt_anchor) return &t;
    }
    return nullptr;
  }
  Ip Host(const std::string& src, const std::string& dst) { return Ip{.src = src, .dst = dst}; }
};

// Records are checked before anything changes.
TEST_F(TableTest, TableRecordsAreChecked) {
  struct Case {
    const char* what;
    pfr_table rec;
    int err;
  };
  pfr_table long_name = TableRec(std::string(38, 'x'));
  pfr_table junk = TableRec("ok");
  junk.pfrt_name[10] = 'z';  // after the terminator
  pfr_table reserved = TableRec("r", "_pf");
  pfr_table flags = TableRec("f", "", PFR_TFLAG_ACTIVE);  // not a user flag
  pfr_table empty = TableRec("");
  const Case cases[] = {{"38 characters", long_name, 22},
                        {"bytes after the terminator", junk, 22},
                        {"reserved anchor", reserved, 22},
                        {"engine flag", flags, 22},
                        {"empty name", empty, 22}};
  for (const auto& c : cases) {
    int nadd = -1;
    EXPECT_EQ(AddTables({c.rec}, &nadd), c.err) << c.what;
  }
  EXPECT_TRUE(GetTables().empty());

  // Leading slashes of an anchor go; the same new table twice counts once.
  int nadd = 0;
  ASSERT_EQ(AddTables({TableRec("t1", "//a"), TableRec("t1", "a"), TableRec("t2", "", PFR_TFLAG_PERSIST)}, &nadd),
            0);
  EXPECT_EQ(nadd, 2);
  auto ts = GetTables();
  // The anchor's table brings its root (same name, main ruleset).
  ASSERT_EQ(ts.size(), 3u);
  ASSERT_NE(Find(ts, "t1", "a"), nullptr);
  EXPECT_TRUE(Find(ts, "t1", "a")->pfrt_flags & PFR_TFLAG_ACTIVE);
  ASSERT_NE(Find(ts, "t1"), nullptr);
  EXPECT_EQ(Find(ts, "t1")->pfrt_flags & PFR_TFLAG_REFDANCHOR, PFR_TFLAG_REFDANCHOR);
  // Only the main ruleset's without all-rulesets.
  EXPECT_EQ(GetTables(0).size(), 2u);

  // Element sizes are the dispatcher's check.
  pfr_table t = TableRec("t3");
  pfioc_table io = TableIo(pfr_table{}, 108, 1);
  EXPECT_EQ(TableCommand(kif(), DIOCRADDTABLES, &io, &t), 19);
  std::vector<pfr_addr> a = {AddrRec("10.0.0.1")};
  io = TableIo(TableRec("t2"), 16, 1);
  EXPECT_EQ(TableCommand(kif(), DIOCRADDADDRS, &io, a.data()), 19);
  EXPECT_TRUE(GetAddrs("t2").empty());

  // Without write access only a dry run or a read passes.
  io = TableIo(pfr_table{}, sizeof(pfr_table), 1);
  EXPECT_EQ(TableCommand(kif(), DIOCRADDTABLES, &io, &t, 0), 13);
  io = TableIo(pfr_table{}, sizeof(pfr_table), 1, PFR_FLAG_DUMMY);
  EXPECT_EQ(TableCommand(kif(), DIOCRADDTABLES, &io, &t, 0), 0);
  EXPECT_EQ(io.pfrio_nadd, 1);
  EXPECT_EQ(GetTables().size(), 3u);

  // Deleting leaves nothing a rule does not keep; the root goes with its
  // last anchor table.
  std::vector<pfr_table> del = {TableRec("t1", "a"), TableRec("t2")};
  io = TableIo(pfr_table{}, sizeof(pfr_table), 2);
  ASSERT_EQ(TableCommand(kif(), DIOCRDELTABLES, &io, del.data()), 0);
  EXPECT_EQ(io.pfrio_ndel, 2);
  EXPECT_TRUE(GetTables().empty());
  EXPECT_EQ(kif()->table_count, 0);
}

// Entry commands and their feedback codes.
TEST_F(TableTest, EntriesCarryFeedback) {
  ASSERT_EQ(AddTables({TableRec("t", "", PFR_TFLAG_PERSIST)}), 0);
  std::vector<pfr_addr> add = {AddrRec("10.1.0.0/16"), AddrRec("10.1.2.3"), AddrRec("10.1.0.0/16"),
                               AddrRec("!10.1.9.0/24"), AddrRec("2001:db8::/32")};
  int nadd = 0;
  ASSERT_EQ(AddAddrs("t", &add, &nadd, PFR_FLAG_FEEDBACK), 0);
  EXPECT_EQ(nadd, 4);
  const int want[] = {PFR_FB_ADDED, PFR_FB_ADDED, PFR_FB_DUPLICATE, PFR_FB_ADDED, PFR_FB_ADDED};
  for (size_t i = 0; i < add.size(); ++i) EXPECT_EQ(add[i].pfra_fback, want[i]) << i;
  EXPECT_EQ(GetAddrs("t").size(), 4u);

  // The same prefix with the other negation conflicts.
  std::vector<pfr_addr> conflict = {AddrRec("!10.1.2.3")};
  ASSERT_EQ(AddAddrs("t", &conflict, &nadd, PFR_FLAG_FEEDBACK), 0);
  EXPECT_EQ(nadd, 0);
  EXPECT_EQ(conflict[0].pfra_fback, PFR_FB_CONFLICT);

  // A host test: the longest prefix answers; a negated one is no match.
  EXPECT_EQ(Test("t", "10.1.2.3").pfra_fback, PFR_FB_MATCH);
  EXPECT_EQ(Test("t", "10.1.2.3").pfra_net, 32);
  EXPECT_EQ(Test("t", "10.1.2.4").pfra_net, 16);
  EXPECT_EQ(Test("t", "10.1.9.1").pfra_fback, PFR_FB_NOTMATCH);
  EXPECT_EQ(Test("t", "10.2.0.1").pfra_fback, PFR_FB_NONE);
  EXPECT_EQ(Test("t", "2001:db8::1").pfra_fback, PFR_FB_MATCH);
  // Tests take host addresses only.
  pfr_addr net = AddrRec("10.1.0.0/16");
  pfioc_table io = TableIo(TableRec("t"), sizeof(pfr_addr), 1);
  EXPECT_EQ(TableCommand(kif(), DIOCRTSTADDRS, &io, &net), 22);

  // Bad records refuse the whole request.
  pfr_addr bad_bits = AddrRec("10.0.0.0/8");
  bad_bits.pfra_u.a.addr8[3] = 1;  // bits past the prefix
  pfr_addr bad_net = AddrRec("10.0.0.0/8");
  bad_net.pfra_net = 33;
  for (pfr_addr b : {bad_bits, bad_net}) {
    std::vector<pfr_addr> v = {AddrRec("10.7.7.7"), b};
    EXPECT_EQ(AddAddrs("t", &v, &nadd), 22);
  }
  EXPECT_EQ(Test("t", "10.7.7.7").pfra_fback, PFR_FB_NONE);

  // Delete with feedback; then a clear empties the rest.
  std::vector<pfr_addr> del = {AddrRec("10.1.2.3"), AddrRec("10.9.9.9")};
  io = TableIo(TableRec("t"), sizeof(pfr_addr), 2, PFR_FLAG_FEEDBACK);
  ASSERT_EQ(TableCommand(kif(), DIOCRDELADDRS, &io, del.data()), 0);
  EXPECT_EQ(io.pfrio_ndel, 1);
  EXPECT_EQ(del[0].pfra_fback, PFR_FB_DELETED);
  EXPECT_EQ(del[1].pfra_fback, PFR_FB_NONE);
  EXPECT_EQ(Test("t", "10.1.2.3").pfra_net, 16);
  io = TableIo(TableRec("t"), 0, 0);
  ASSERT_EQ(TableCommand(kif(), DIOCRCLRADDRS, &io), 0);
  EXPECT_EQ(io.pfrio_ndel, 3);
  EXPECT_TRUE(GetAddrs("t").empty());

  // Entries of a const table cannot change.
  ASSERT_EQ(AddTables({TableRec("c", "", PFR_TFLAG_PERSIST | PFR_TFLAG_CONST)}), 0);
  std::vector<pfr_addr> one = {AddrRec("10.0.0.1")};
  EXPECT_EQ(AddAddrs("c", &one, &nadd), 1);
  // A table that does not exist.
  EXPECT_EQ(AddAddrs("nope", &one, &nadd), 3);
}

// Best match over random prefixes equals a scan of every entry.
TEST_F(TableTest, BestMatchEqualsBruteForce) {
  std::mt19937 rng(38);
  for (bool v6 : {false, true}) {
    std::string name = v6 ? "six" : "four";
    ASSERT_EQ(AddTables({TableRec(name, "", PFR_TFLAG_PERSIST)}), 0);
    int bits = v6 ? 128 : 32;
    struct Entry {
      uint8_t a[16];
      int net;
      bool neg;
    };
    std::vector<Entry> entries;
    std::vector<pfr_addr> recs;
    auto random_addr = [&](uint8_t* out) {
      // A few leading bytes from a small set so prefixes nest often.
      for (int i = 0; i < bits / 8; ++i) out[i] = uint8_t(i < 2 ? rng() % 3 : rng());
    };
    for (int i = 0; i < 400; ++i) {
      Entry e{};
      random_addr(e.a);
      e.net = int(rng() % (bits + 1));
      for (int b = e.net; b < bits; ++b) e.a[b / 8] &= uint8_t(~(0x80 >> (b % 8)));
      e.neg = rng() % 5 == 0;
      bool dup = false;
      for (const auto& o : entries) dup |= o.net == e.net && memcmp(o.a, e.a, 16) == 0;
      if (dup) continue;
      entries.push_back(e);
      pfr_addr r;
      memset(&r, 0, sizeof r);
      memcpy(r.pfra_u.raw, e.a, 16);
      r.pfra_af = v6 ? PF_AF_INET6 : PF_AF_INET;
      r.pfra_net = uint8_t(e.net);
      r.pfra_not = e.neg;
      recs.push_back(r);
    }
    int nadd = 0;
    ASSERT_EQ(AddAddrs(name, &recs, &nadd), 0);
    ASSERT_EQ(size_t(nadd), entries.size());
    auto covers = [&](const Entry& e, const uint8_t* a) {
      for (int b = 0; b < e.net; ++b) {
        uint8_t m = uint8_t(0x80 >> (b % 8));
        if ((e.a[b / 8] & m) != (a[b / 8] & m)) return false;
      }
      return true;
    };
    std::vector<pfr_addr> tests;
    std::vector<const Entry*> want;
    for (int i = 0; i < 2000; ++i) {
      pfr_addr t;
      memset(&t, 0, sizeof t);
      random_addr(t.pfra_u.raw);
      // Half the probes inside a known entry.
      if (i % 2) {
        const Entry& e = entries[rng() % entries.size()];
        for (int b = 0; b < e.net; ++b) {
          uint8_t m = uint8_t(0x80 >> (b % 8));
          t.pfra_u.raw[b / 8] = uint8_t((t.pfra_u.raw[b / 8] & ~m) | (e.a[b / 8] & m));
        }
      }
      t.pfra_af = v6 ? PF_AF_INET6 : PF_AF_INET;
      t.pfra_net = uint8_t(bits);
      const Entry* best = nullptr;
      for (const auto& e : entries) {
        if (covers(e, t.pfra_u.raw) && (!best || e.net > best->net)) best = &e;
      }
      tests.push_back(t);
      want.push_back(best);
    }
    // An exact look-up (a delete, tried) finds only a host entry of that
    // very address, never the network around it.
    std::vector<pfr_addr> dels = tests;
    pfioc_table dio = TableIo(TableRec(name), sizeof(pfr_addr), int32_t(dels.size()), PFR_FLAG_DUMMY | PFR_FLAG_FEEDBACK);
    ASSERT_EQ(TableCommand(kif(), DIOCRDELADDRS, &dio, dels.data()), 0);
    std::set<const Entry*> named;
    for (size_t i = 0; i < dels.size(); ++i) {
      const Entry* host = want[i] && want[i]->net == bits ? want[i] : nullptr;
      int fb = !host ? PFR_FB_NONE : host->neg ? PFR_FB_CONFLICT : named.insert(host).second ? PFR_FB_DELETED
                                                                                              : PFR_FB_DUPLICATE;
      EXPECT_EQ(dels[i].pfra_fback, fb) << name << " delete " << i;
    }
    EXPECT_EQ(GetAddrs(name).size(), entries.size());
    pfioc_table io = TableIo(TableRec(name), sizeof(pfr_addr), int32_t(tests.size()), PFR_FLAG_REPLACE);
    ASSERT_EQ(TableCommand(kif(), DIOCRTSTADDRS, &io, tests.data()), 0);
    int matches = 0;
    for (size_t i = 0; i < tests.size(); ++i) {
      const Entry* b = want[i];
      if (!b) {
        EXPECT_EQ(tests[i].pfra_fback, PFR_FB_NONE) << name << " probe " << i;
        continue;
      }
      EXPECT_EQ(tests[i].pfra_fback, b->neg ? PFR_FB_NOTMATCH : PFR_FB_MATCH) << name << " probe " << i;
      EXPECT_EQ(tests[i].pfra_net, b->net) << name << " probe " << i;
      EXPECT_EQ(memcmp(tests[i].pfra_u.raw, b->a, bits / 8), 0) << name << " probe " << i;
      matches += !b->neg;
    }
    EXPECT_EQ(io.pfrio_nadd, matches);
  }
}

// An address given twice to a define is held once and counted once, host
// or network alike, the first of the two kept whatever its negation; a
// longer prefix of the same network is another entry.  An invalid record
// anywhere refuses the whole define.
TEST_F(TableTest, DefineHoldsEachAddressOnce) {
  ASSERT_EQ(ReplaceTable(kif(), "d",
                         {AddrRec("10.0.0.1"), AddrRec("10.1.0.0/16"), AddrRec("10.0.0.1"), AddrRec("10.1.0.0/16"),
                          AddrRec("10.1.0.0/24"), AddrRec("2001:db8::1"), AddrRec("2001:db8::1"),
                          AddrRec("!10.3.0.0/16"), AddrRec("10.3.0.0/16"), AddrRec("10.2.0.0/16"),
                          AddrRec("!10.2.0.0/16")},
                         "", PFR_TFLAG_PERSIST),
            0);
  EXPECT_EQ(GetAddrs("d").size(), 6u);
  pfr_table rec = TableRec("d");
  pfr_ktable* kt = pfr_lookup_table(kif(), &rec);
  ASSERT_NE(kt, nullptr);
  EXPECT_EQ(kt->cnt, 6) << "the count the define made";
  EXPECT_EQ(Test("d", "10.1.0.9").pfra_fback, PFR_FB_MATCH);
  EXPECT_EQ(Test("d", "10.2.0.9").pfra_fback, PFR_FB_MATCH);
  EXPECT_EQ(Test("d", "10.3.0.9").pfra_fback, PFR_FB_NOTMATCH);

  pfr_addr hostbits = AddrRec("10.4.0.0/16");
  hostbits.pfra_u.raw[3] = 1;
  EXPECT_EQ(ReplaceTable(kif(), "d", {AddrRec("10.9.0.1"), AddrRec("10.0.0.2"), hostbits, AddrRec("10.0.0.3")}, "",
                         PFR_TFLAG_PERSIST),
            22);
  EXPECT_EQ(GetAddrs("d").size(), 6u);
  EXPECT_EQ(Test("d", "10.9.0.1").pfra_fback, PFR_FB_NONE);
}

// Table transactions: one define per transaction, a define without
// addresses keeps the entries, a commit into an active table keeps what
// stays, rollback with another ticket does nothing.
TEST_F(TableTest, TransactionsReplaceTablesWhole) {
  ASSERT_EQ(ReplaceTable(kif(), "t", {AddrRec("10.0.0.1"), AddrRec("10.0.0.2")}, "", PFR_TFLAG_PERSIST), 0);
  auto ts = GetTables();
  ASSERT_NE(Find(ts, "t"), nullptr);
  EXPECT_EQ(Find(ts, "t")->pfrt_flags & (PFR_TFLAG_ACTIVE | PFR_TFLAG_INACTIVE), PFR_TFLAG_ACTIVE);
  EXPECT_EQ(GetAddrs("t").size(), 2u);

  // Mark 10.0.0.1 unhealthy; a replace that keeps it makes it healthy.
  pfr_addr v = AddrRec("10.0.0.1");
  pfioc_table io = TableIo(TableRec("t"), sizeof(pfr_addr), 1);
  io.pfrio_nadd = 1;  // second validity value: mark invalid
  ASSERT_EQ(TableCommand(kif(), DIOCRSETADDRVALID, &io, &v), 0);
  ASSERT_EQ(ReplaceTable(kif(), "t", {AddrRec("10.0.0.1"), AddrRec("10.0.0.3")}, "", PFR_TFLAG_PERSIST), 0);
  auto addrs = GetAddrs("t");
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(Test("t", "10.0.0.2").pfra_fback, PFR_FB_NONE);
  EXPECT_EQ(Test("t", "10.0.0.3").pfra_fback, PFR_FB_MATCH);
  std::vector<pfr_addrvalid> valid(2);
  io = TableIo(TableRec("t"), sizeof(pfr_addrvalid), 2);
  ASSERT_EQ(TableCommand(kif(), DIOCRGETADDRVALID, &io, valid.data()), 0);
  for (const auto& e : valid) EXPECT_EQ(e.valid, 5) << int(e.a.pfra_u.a.addr8[3]);

  struct {
    pfioc_trans t;
    pfioc_trans_e e;
  } tx;
  memset(&tx, 0, sizeof tx);
  tx.t.size = 1;
  tx.t.esize = sizeof(pfioc_trans_e);
  tx.e.rs_num = PF_RULESET_TABLE;
  ASSERT_EQ(pfioctl(kif(), nullptr, DIOCXBEGIN, &tx, 2, nullptr), 0);
  // A define without addresses: only the flags change at commit.
  io = TableIo(TableRec("t", "", PFR_TFLAG_PERSIST | PFR_TFLAG_CONST), sizeof(pfr_addr), 0);
  io.pfrio_ticket = tx.e.ticket;
  ASSERT_EQ(TableCommand(kif(), DIOCRINADEFINE, &io), 0);
  // A second define in the same transaction conflicts.
  std::vector<pfr_addr> other = {AddrRec("10.9.9.9")};
  io = TableIo(TableRec("u"), sizeof(pfr_addr), 1, PFR_FLAG_ADDRSTOO);
  io.pfrio_ticket = tx.e.ticket;
  EXPECT_EQ(TableCommand(kif(), DIOCRINADEFINE, &io, other.data()), 16);
  // A stale ticket is refused at commit; the open one commits.
  tx.e.ticket++;
  EXPECT_EQ(pfioctl(kif(), nullptr, DIOCXCOMMIT, &tx, 2, nullptr), 16);
  tx.e.ticket--;
  ASSERT_EQ(pfioctl(kif(), nullptr, DIOCXCOMMIT, &tx, 2, nullptr), 0);
  EXPECT_EQ(GetAddrs("t").size(), 2u);
  ts = GetTables();
  EXPECT_EQ(Find(ts, "t")->pfrt_flags & PFR_TFLAG_CONST, PFR_TFLAG_CONST);
  EXPECT_EQ(Find(ts, "u"), nullptr);

  // Rollback with a wrong ticket changes nothing; with the right one it
  // drops the shadow.
  ASSERT_EQ(pfioctl(kif(), nullptr, DIOCXBEGIN, &tx, 2, nullptr), 0);
  io = TableIo(TableRec("t", "", PFR_TFLAG_PERSIST), sizeof(pfr_addr), 1, PFR_FLAG_ADDRSTOO);
  io.pfrio_ticket = tx.e.ticket;
  ASSERT_EQ(TableCommand(kif(), DIOCRINADEFINE, &io, other.data()), 0);
  EXPECT_TRUE(Find(GetTables(), "t")->pfrt_flags & PFR_TFLAG_INACTIVE);
  tx.e.ticket++;
  EXPECT_EQ(pfioctl(kif(), nullptr, DIOCXROLLBACK, &tx, 2, nullptr), 0);
  EXPECT_TRUE(Find(GetTables(), "t")->pfrt_flags & PFR_TFLAG_INACTIVE);
  tx.e.ticket--;
  EXPECT_EQ(pfioctl(kif(), nullptr, DIOCXROLLBACK, &tx, 2, nullptr), 0);
  EXPECT_FALSE(Find(GetTables(), "t")->pfrt_flags & PFR_TFLAG_INACTIVE);
  EXPECT_EQ(Test("t", "10.9.9.9").pfra_fback, PFR_FB_NONE);
  EXPECT_EQ(GetAddrs("t").size(), 2u);
}

// A replace into an active table, of host entries only (its trees are
// swapped) or with a network among them (merged entry by entry), ends the
// same: kept entries keep their statistics, an entry whose negation flips
// starts anew, gone ones stop matching, new ones match, through the rule
// index as through the table.
TEST_F(TableTest, ReplaceIntoActiveTableKeepsWhatStays) {
  for (bool network : {false, true}) {
    SCOPED_TRACE(network ? "with a network" : "hosts only");
    std::vector<pfr_addr> before = {AddrRec("10.0.0.1"), AddrRec("10.0.0.2"), AddrRec("!10.0.0.4"),
                                    AddrRec("fd00::1")};
    if (network) before.push_back(AddrRec("10.1.0.0/16"));
    ASSERT_EQ(ReplaceTable(kif(), "t", before, "", PFR_TFLAG_PERSIST), 0);
    ASSERT_EQ(Load({RuleDesc{.id = 2, .action = PF_PASS, .src = "<t>"}, RuleDesc{.id = 1, .action = PF_DROP}}), 0);
    EXPECT_EQ(Send(TcpFrame(Host("10.0.0.2", "10.6.0.1"), Tcp{}), PF_OUT, 1).rule_id, 2u);
    Advance(100);
    uint64_t later = uint64_t(pf_time_second());
    ASSERT_EQ(ReplaceTable(kif(), "t", {AddrRec("10.0.0.1"), AddrRec("10.0.0.4"), AddrRec("10.0.0.3")}, "",
                           PFR_TFLAG_PERSIST),
              0);
    struct Case {
      const char* src;
      uint32_t rule;
    };
    const Case cases[] = {{"10.0.0.1", 2}, {"10.0.0.2", 1}, {"10.0.0.3", 2}, {"10.0.0.4", 2}, {"10.1.2.3", 1}};
    for (const Case& c : cases) {
      EXPECT_EQ(Send(TcpFrame(Host(c.src, "10.6.0.1"), Tcp{.sport = 1234}), PF_OUT, 1).rule_id, c.rule) << c.src;
    }
    std::vector<pfr_astats> st(4);
    pfioc_table io = TableIo(TableRec("t"), sizeof(pfr_astats), 4);
    ASSERT_EQ(TableCommand(kif(), DIOCRGETASTATS, &io, st.data()), 0);
    ASSERT_EQ(io.pfrio_size, 3);
    for (int i = 0; i < 3; ++i) {
      const pfr_astats& a = st[size_t(i)];
      uint8_t host = a.pfras_a.pfra_u.a.addr8[3];
      EXPECT_EQ(a.pfras_a.pfra_not, 0) << int(host);
      EXPECT_EQ(a.pfras_tzero < later, host == 1) << int(host);
    }
    ASSERT_EQ(Load({RuleDesc{.id = 9, .action = PF_PASS}}), 0);
    pfr_clr_persist_flags(kif());
    io = TableIo(pfr_table{}, 0, 0, PFR_FLAG_ALLRSETS);
    ASSERT_EQ(TableCommand(kif(), DIOCRCLRTABLES, &io), 0);
  }
}

// What a packet meets in a table (the rule's verdict and the best entry)
// agrees with a scan of the entries through each way a table's contents
// change: the first commit, replaces of host sets into the active table
// with and without networks, and single adds and deletes.
TEST_F(TableTest, PacketLookupsFollowEveryChange) {
  ASSERT_EQ(Load({RuleDesc{.id = 2, .action = PF_PASS, .src = "<h>"}, RuleDesc{.id = 1, .action = PF_DROP}}), 0);
  struct Entry {
    uint32_t a;
    int net;
    bool neg;
  };
  auto rec = [](const Entry& e) {
    pfr_addr r;
    memset(&r, 0, sizeof r);
    uint32_t be = htonl(e.a);
    memcpy(r.pfra_u.raw, &be, 4);
    r.pfra_af = PF_AF_INET;
    r.pfra_net = uint8_t(e.net);
    r.pfra_not = e.neg;
    return r;
  };
  auto text = [](uint32_t a) {
    in_addr x{htonl(a)};
    return std::string(inet_ntoa(x));
  };
  std::mt19937 rng(125);
  auto hosts = [&](size_t n) {
    std::vector<Entry> v;
    while (v.size() < n) {
      Entry e{0x0a000000u | uint32_t(rng() & 0x7ff), 32, false};
      bool dup = false;
      for (const auto& o : v) dup |= o.a == e.a;
      if (!dup) v.push_back(e);
    }
    return v;
  };
  std::vector<Entry> cur;
  std::vector<uint32_t> seen;  // every address any round held
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    pfr_table t = TableRec("h");
    pfr_ktable* kt = pfr_lookup_table(kif(), &t);
    ASSERT_NE(kt, nullptr);
    std::vector<uint32_t> probes = seen;
    for (int i = 0; i < 100; ++i) probes.push_back(0x0a000000u | uint32_t(rng() & 0xfff));
    for (uint32_t p : probes) {
      const Entry* best = nullptr;
      for (const auto& e : cur) {
        uint32_t m = e.net ? ~0u << (32 - e.net) : 0;
        if ((p & m) == e.a && (!best || e.net > best->net)) best = &e;
      }
      pf_addr a{};
      a.addr32[0] = htonl(p);
      pfr_kentry* ke = pfr_find_kentry_from_pf_addr(kt, &a, PF_AF_INET);
      ASSERT_EQ(ke != nullptr, best != nullptr) << text(p);
      if (best) {
        EXPECT_EQ(int(ke->net), best->net) << text(p);
        EXPECT_EQ(ke->neg != 0, best->neg) << text(p);
      }
      uint32_t want = best && !best->neg ? 2 : 1;
      EXPECT_EQ(Send(TcpFrame(Host(text(p), "192.0.2.1"), Tcp{.sport = 1234}), PF_OUT, 1).rule_id, want) << text(p);
    }
  };
  auto replace = [&](std::vector<Entry> next, const char* step) {
    std::vector<pfr_addr> recs;
    for (const auto& e : next) recs.push_back(rec(e));
    ASSERT_EQ(ReplaceTable(kif(), "h", recs, "", PFR_TFLAG_PERSIST), 0);
    cur = std::move(next);
    for (const auto& e : cur) seen.push_back(e.a);
    check(step);
  };
  replace(hosts(200), "first commit");
  std::vector<Entry> half(cur.begin(), cur.begin() + 100);
  for (const auto& e : hosts(100)) half.push_back(e);
  replace(half, "hosts into hosts");
  // Entries that stay but change their negation are changed in place: what
  // the rule index learnt of them must not outlive the flip.
  auto flip_every = [&](size_t step) {
    std::vector<Entry> next = cur;
    for (size_t i = 0; i < next.size(); i += step) next[i].neg = !next[i].neg;
    return next;
  };
  replace(flip_every(3), "negations flipped among hosts");
  std::vector<Entry> nets = hosts(150);
  nets.push_back(Entry{0x0a000300u, 24, false});
  nets.push_back(Entry{0x0a000380u, 25, true});
  nets.push_back(Entry{0x0a000305u, 32, true});
  replace(nets, "networks into hosts");
  replace(flip_every(4), "negations flipped beside networks");
  {
    // A full set (an interface's addresses) flips negations and frees
    // nothing, after a rule commit had the index learn every entry anew.
    ASSERT_EQ(Load({RuleDesc{.id = 2, .action = PF_PASS, .src = "<h>"}, RuleDesc{.id = 1, .action = PF_DROP}}), 0);
    std::vector<Entry> next = flip_every(5);
    std::vector<pfr_addr> recs;
    for (const auto& e : next) recs.push_back(rec(e));
    pfr_table t = TableRec("h");
    int size2 = 0, nadd = -1, ndel = -1, nchange = -1;
    rw_wlock(&kif()->lock);
    int err = pfr_set_addrs(kif(), &t, recs.data(), int(recs.size()), &size2, &nadd, &ndel, &nchange, PFR_FLAG_KERNEL,
                            0);
    rw_wunlock(&kif()->lock);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(nadd + ndel, 0);
    EXPECT_EQ(size_t(nchange), (next.size() + 4) / 5);
    cur = next;
    check("negations flipped by a full set");
  }
  replace(hosts(150), "hosts into networks");

  std::vector<pfr_addr> more = {rec(Entry{0x0a000901u, 32, false}), rec(Entry{0x0a000902u, 32, true})};
  ASSERT_EQ(AddAddrs("h", &more), 0);
  cur.push_back(Entry{0x0a000901u, 32, false});
  cur.push_back(Entry{0x0a000902u, 32, true});
  seen.push_back(0x0a000901u);
  seen.push_back(0x0a000902u);
  std::vector<pfr_addr> gone = {rec(cur[0]), rec(cur[1])};
  pfioc_table io = TableIo(TableRec("h"), sizeof(pfr_addr), 2);
  ASSERT_EQ(TableCommand(kif(), DIOCRDELADDRS, &io, gone.data()), 0);
  ASSERT_EQ(io.pfrio_ndel, 2);
  cur.erase(cur.begin(), cur.begin() + 2);
  check("adds and deletes");
}

// A rule naming a table matches the table's entries, follows its changes,
// and keeps an otherwise unkept table alive until the rule goes.
TEST_F(TableTest, RulesMatchTableEntries) {
  ASSERT_EQ(Load({RuleDesc{.id = 2, .action = PF_PASS, .src = "<allowed>"},
                  RuleDesc{.id = 3, .action = PF_PASS, .dst = "!<blocked>"}, RuleDesc{.id = 1, .action = PF_DROP}}),
            0);
  // The rules made the tables, and their roots in the main ruleset:
  // referenced, not yet active.
  auto ts = GetTables();
  ASSERT_EQ(ts.size(), 4u);
  ASSERT_NE(Find(ts, "allowed", kL3Anchor), nullptr);
  EXPECT_EQ(Find(ts, "allowed", kL3Anchor)->pfrt_flags & (PFR_TFLAG_REFERENCED | PFR_TFLAG_ACTIVE),
            PFR_TFLAG_REFERENCED);
  ASSERT_NE(Find(ts, "allowed"), nullptr);
  EXPECT_EQ(Find(ts, "allowed")->pfrt_flags, uint32_t(PFR_TFLAG_REFDANCHOR));
  // An inactive table matches nothing, and a negated one everything.
  EXPECT_EQ(Send(TcpFrame(Host("10.5.0.1", "10.6.0.1"), Tcp{}), PF_OUT).rule_id, 3u);

  // An anchor's rules read the tables through their roots, which only
  // persistence keeps active.
  ASSERT_EQ(ReplaceTable(kif(), "allowed", {AddrRec("10.5.0.0/16"), AddrRec("!10.5.5.0/24")}, "", PFR_TFLAG_PERSIST),
            0);
  ASSERT_EQ(ReplaceTable(kif(), "blocked", {AddrRec("10.6.0.0/16")}, "", PFR_TFLAG_PERSIST), 0);
  struct Case {
    const char* src;
    const char* dst;
    uint32_t rule;
    uint32_t disp;
  };
  const Case cases[] = {{"10.5.0.1", "10.6.0.1", 2, PF_DISP_PASS},   // in the table
                        {"10.5.5.1", "10.6.0.1", 1, PF_DISP_DROP},   // its negated entry
                        {"10.7.0.1", "10.6.0.1", 1, PF_DISP_DROP},   // outside, to a blocked one
                        {"10.7.0.1", "10.8.0.1", 3, PF_DISP_PASS}};  // outside, not blocked
  for (const auto& c : cases) {
    Verdict v = Send(TcpFrame(Host(c.src, c.dst), Tcp{.sport = 1234}), PF_OUT, 1);
    EXPECT_EQ(v.rule_id, c.rule) << c.src << " -> " << c.dst;
    EXPECT_EQ(v.disposition, c.disp) << c.src << " -> " << c.dst;
  }
  // Entries added later are seen by the next packet.
  std::vector<pfr_addr> more = {AddrRec("10.7.0.0/16")};
  pfioc_table io = TableIo(TableRec("allowed"), sizeof(pfr_addr), 1);
  ASSERT_EQ(TableCommand(kif(), DIOCRADDADDRS, &io, more.data()), 0);
  EXPECT_EQ(Send(TcpFrame(Host("10.7.0.1", "10.6.0.1"), Tcp{}), PF_OUT, 1).rule_id, 2u);
  // The table's statistics counted the lookups.
  std::vector<pfr_tstats> st(4);
  io = TableIo(TableRec(""), sizeof(pfr_tstats), 4);
  ASSERT_EQ(TableCommand(kif(), DIOCRGETTSTATS, &io, st.data()), 0);
  ASSERT_EQ(io.pfrio_size, 2);
  uint64_t matches = 0;
  for (int i = 0; i < 2; ++i) matches += st[size_t(i)].pfrts_match;
  EXPECT_GT(matches, 0u);

  // A root that anchor tables keep is not deleted away, only emptied and
  // made inactive; it goes with the last rule.
  std::vector<pfr_table> del = {TableRec("allowed")};
  io = TableIo(pfr_table{}, sizeof(pfr_table), 1);
  ASSERT_EQ(TableCommand(kif(), DIOCRDELTABLES, &io, del.data()), 0);
  ts = GetTables();
  ASSERT_NE(Find(ts, "allowed"), nullptr);
  EXPECT_EQ(Find(ts, "allowed")->pfrt_flags, uint32_t(PFR_TFLAG_REFDANCHOR));
  EXPECT_EQ(Send(TcpFrame(Host("10.5.0.1", "10.6.0.1"), Tcp{}), PF_OUT, 1).rule_id, 1u);
  ASSERT_EQ(Load({RuleDesc{.id = 9, .action = PF_PASS}}), 0);
  ts = GetTables();
  ASSERT_EQ(ts.size(), 1u);  // the persistent one stays
  EXPECT_NE(Find(ts, "blocked"), nullptr);
  EXPECT_EQ(kif()->table_count, 1);
}

// Table changes made while a rule transaction is open, after it added a
// rule naming the table, are what the committed rule matches: the rule
// index built at rule add agrees with the table at commit.  Each way a
// table changes: single adds and deletes, a replace into the active table,
// and a first define that makes the table active.
TEST_F(TableTest, RulesCommittedAfterTableChangesMatchTheTable) {
  pfr_table rec = TableRec("t");
  auto add = [&](std::vector<pfr_addr> addrs) { return AddAddrs("t", &addrs); };
  auto del = [&](std::vector<pfr_addr> addrs) {
    pfioc_table io = TableIo(rec, sizeof(pfr_addr), int32_t(addrs.size()));
    return TableCommand(kif(), DIOCRDELADDRS, &io, addrs.data());
  };
  auto replace = [&](std::vector<pfr_addr> addrs) { return ReplaceTable(kif(), "t", addrs, "", PFR_TFLAG_PERSIST); };
  struct Case {
    const char* name;
    bool table_before;  // active with 10.1.0.1, 10.1.0.2 and fd00::1 before the transaction
    std::function<int()> change;
    std::vector<const char*> in, out;  // sources the committed table holds and does not
  };
  const Case cases[] = {
      {"add", true, [&] { return add({AddrRec("10.1.0.3"), AddrRec("10.2.0.0/16"), AddrRec("fd00::3")}); },
       {"10.1.0.1", "10.1.0.3", "10.2.7.7", "fd00::1", "fd00::3"}, {"10.3.0.1"}},
      {"delete", true, [&] { return del({AddrRec("10.1.0.2"), AddrRec("fd00::1")}); }, {"10.1.0.1"},
       {"10.1.0.2", "fd00::1"}},
      {"replace", true, [&] { return replace({AddrRec("10.1.0.1"), AddrRec("10.1.0.9"), AddrRec("fd00::9")}); },
       {"10.1.0.1", "10.1.0.9", "fd00::9"}, {"10.1.0.2", "fd00::1"}},
      {"first define", false, [&] { return replace({AddrRec("10.1.0.5"), AddrRec("fd00::5")}); },
       {"10.1.0.5", "fd00::5"}, {"10.1.0.1"}},
  };
  // Whether the active rule index holds an entry of the table for `src`.
  auto indexed = [&](const std::string& src) {
    pfr_ktable* kt = pfr_lookup_table(kif(), &rec);
    pf_addr a = Addr(src);
    pf_fp_entry* nodes[64];
    int longest;
    uint8_t af = src.find(':') != std::string::npos ? PF_AF_INET6 : PF_AF_INET;
    int n = pfp_lookup_addr(kif(), af, &a, nodes, 64, &longest);
    for (int i = 0; i < n; ++i) {
      for (pf_fp_entry* e = nodes[i]; e; e = e->next) {
        if ((e->flags & PFFE_TABLE) && e->target == kt) return true;
      }
    }
    return false;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.table_before) {
      ASSERT_EQ(replace({AddrRec("10.1.0.1"), AddrRec("10.1.0.2"), AddrRec("fd00::1")}), 0);
    }
    std::vector<pf_rule> rules = {MakeRule({.id = 2, .action = PF_PASS, .af = 0, .src = "<t>"}),
                                  MakeRule({.id = 1, .action = PF_DROP, .af = 0})};
    ASSERT_EQ(CommitRules(kif(), rules, true, {}, c.change), 0);
    for (bool held : {true, false}) {
      for (const char* src : held ? c.in : c.out) {
        bool v6 = std::string(src).find(':') != std::string::npos;
        const char* dst = v6 ? "fd00:99::1" : "10.99.0.1";
        EXPECT_EQ(Send(TcpFrame(Ip{.v6 = v6, .src = src, .dst = dst}, Tcp{.sport = 1234}), PF_OUT, 1).rule_id,
                  held ? 2u : 1u)
            << src;
        EXPECT_EQ(indexed(src), held) << src;
      }
    }
    ASSERT_EQ(Load({RuleDesc{.id = 9, .action = PF_PASS}}), 0);
    pfr_clr_persist_flags(kif());
    pfioc_table io = TableIo(pfr_table{}, 0, 0, PFR_FLAG_ALLRSETS);
    ASSERT_EQ(TableCommand(kif(), DIOCRCLRTABLES, &io), 0);
    ASSERT_EQ(kif()->table_count, 0);
  }
}

// The entries of one prefix stay in the order they came, as the lookup
// merges them, through a table address that leaves and comes back while
// the rules stand: first as the chain's owner, then as its last entry.
TEST_F(TableTest, APrefixsChainKeepsItsOrderThroughTableChanges) {
  ASSERT_EQ(ReplaceTable(kif(), "t", {AddrRec("10.1.0.0/16")}, "", PFR_TFLAG_PERSIST), 0);
  ASSERT_EQ(Load({MakeRule({.id = 1, .action = PF_PASS, .af = 0, .dst = "<t>"}),
                  MakeRule({.id = 2, .action = PF_DROP, .dst = "10.1.0.0/16"}),
                  MakeRule({.id = 3, .action = PF_DROP, .dst = "10.1.0.0/16"})}),
            0);
  // The chain of 10.1.0.0/16: rule ids, 0 for the table's entry.
  auto chain = [&] {
    pf_addr a = Addr("10.1.0.0");
    pf_fp_entry* nodes[8];
    int longest;
    std::vector<uint32_t> ids;
    int n = pfp_lookup_addr(kif(), PF_AF_INET, &a, nodes, 8, &longest);
    for (int i = 0; i < n; ++i) {
      for (pf_fp_entry* e = nodes[i]; e; e = e->next) {
        ids.push_back(e->flags & PFFE_RULE ? static_cast<pf_rule*>(e->target)->rule_id : 0);
      }
    }
    return ids;
  };
  pfr_table rec = TableRec("t");
  auto change = [&](uint32_t cmd) {
    pfr_addr a = AddrRec("10.1.0.0/16");
    pfioc_table io = TableIo(rec, sizeof a, 1);
    return TableCommand(kif(), cmd, &io, &a);
  };
  auto judged = [&] { return Send(TcpFrame(Ip{.dst = "10.1.2.3"}, Tcp{.sport = 1234}), PF_OUT, 1).rule_id; };
  EXPECT_EQ(chain(), (std::vector<uint32_t>{0, 2, 3}));
  EXPECT_EQ(judged(), 1u);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(change(DIOCRDELADDRS), 0);
    EXPECT_EQ(chain(), (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(judged(), 2u);
    ASSERT_EQ(change(DIOCRADDADDRS), 0);
    EXPECT_EQ(chain(), (std::vector<uint32_t>{2, 3, 0}));
    EXPECT_EQ(judged(), 1u);
  }
}

// A rule's packet that finds a table's host entry in the rule index is
// answered from it while none of that table's entries left it or flipped:
// an entry freed in another table keeps it fresh; one freed in its own
// table, or a flip of its own entry, sends the next packet to the table,
// which answers right.
TEST_F(TableTest, KeptIndexEntriesGoStaleOnlyWithTheirOwnTable) {
  ASSERT_EQ(ReplaceTable(kif(), "a", {AddrRec("10.1.0.1"), AddrRec("10.1.0.2")}, "", PFR_TFLAG_PERSIST), 0);
  ASSERT_EQ(ReplaceTable(kif(), "b", {AddrRec("10.2.0.1"), AddrRec("10.2.0.2")}, "", PFR_TFLAG_PERSIST), 0);
  std::vector<pf_rule> rules = {MakeRule({.id = 2, .action = PF_PASS, .src = "<a>"}),
                                MakeRule({.id = 3, .action = PF_PASS, .src = "<b>"}),
                                MakeRule({.id = 1, .action = PF_DROP})};
  ASSERT_EQ(CommitRules(kif(), rules, true), 0);
  pfr_table ra = TableRec("a");
  pfr_ktable* a = pfr_lookup_table(kif(), &ra);
  ASSERT_NE(a, nullptr);
  auto rule_of = [&](const char* src) {
    return Send(TcpFrame(Ip{.src = src, .dst = "10.99.0.1"}, Tcp{.sport = 1234}), PF_OUT, 1).rule_id;
  };
  auto del = [&](const char* table, const char* host) {
    std::vector<pfr_addr> addrs = {AddrRec(host)};
    pfioc_table io = TableIo(TableRec(table), sizeof(pfr_addr), 1);
    return TableCommand(kif(), DIOCRDELADDRS, &io, addrs.data());
  };
  EXPECT_EQ(rule_of("10.1.0.1"), 2u);
  EXPECT_EQ(a->kept_stale, 0u);
  ASSERT_EQ(del("b", "10.2.0.2"), 0);
  EXPECT_EQ(rule_of("10.1.0.1"), 2u);
  EXPECT_EQ(rule_of("10.2.0.1"), 3u);
  EXPECT_EQ(rule_of("10.2.0.2"), 1u);
  EXPECT_EQ(a->kept_stale, 0u);
  ASSERT_EQ(del("a", "10.1.0.2"), 0);
  EXPECT_EQ(rule_of("10.1.0.1"), 2u);
  EXPECT_EQ(a->kept_stale, 1u);
  // The replace keeps the entry and flips it: its kept answer is stale.
  ASSERT_EQ(ReplaceTable(kif(), "a", {AddrRec("!10.1.0.1")}, "", PFR_TFLAG_PERSIST), 0);
  EXPECT_EQ(rule_of("10.1.0.1"), 1u);
  EXPECT_EQ(a->kept_stale, 2u);
}

// A rule whose indexing fails is undone without taking the entries of its
// table that an earlier rule naming the same table shares.  The entry zone
// stays shut through the commit, so the commit cannot make the entries
// again: what the first rule matches is what the undo left.
TEST_F(TableTest, FailedIndexingKeepsEntriesOtherRulesShare) {
  ASSERT_EQ(ReplaceTable(kif(), "t", {AddrRec("10.1.0.1"), AddrRec("10.1.0.2"), AddrRec("10.2.0.0/16")}, "",
                         PFR_TFLAG_PERSIST),
            0);
  std::vector<pf_rule> rules = {MakeRule({.id = 2, .action = PF_PASS, .src = "<t>"}),
                                MakeRule({.id = 1, .action = PF_DROP})};
  std::unique_ptr<ZoneShut> shut;
  ASSERT_EQ(CommitRules(kif(), rules, true, {},
                        [&] {
                          pf_rule* first = StagedRule(kif(), 2);
                          if (!first) return -1;
                          // The same table on the source, and a prefix of its
                          // own on the destination that finds no room.
                          pf_rule second = *first;
                          second.rule_id = 3;
                          second.dst = MakeRule({.dst = "10.9.0.0/16"}).dst;
                          shut = std::make_unique<ZoneShut>(pfr_fastpath_pl);
                          return IndexRule(kif(), &second) == -1 ? 0 : -1;
                        }),
            0);
  shut.reset();
  for (const char* src : {"10.1.0.1", "10.1.0.2", "10.2.7.7"}) {
    EXPECT_EQ(Send(TcpFrame(Host(src, "10.99.0.1"), Tcp{.sport = 1234}), PF_OUT, 1).rule_id, 2u) << src;
  }
  EXPECT_EQ(Send(TcpFrame(Host("10.3.0.1", "10.99.0.1"), Tcp{.sport = 1234}), PF_OUT, 1).rule_id, 1u);
}

// Packets on other threads see a replaced table whole or not at all: a
// pair of an old and a new address never passes, and the committed set
// always does.
TEST_F(TableTest, ReplaceIsSeenWholeByPacketThreads) {
  ASSERT_EQ(Load({RuleDesc{.id = 2, .action = PF_PASS, .src = "<set>", .dst = "<set>"},
                  RuleDesc{.id = 1, .action = PF_DROP}}),
            0);
  auto set_of = [](int gen) {
    std::vector<pfr_addr> v;
    for (int i = 0; i < 64; ++i) v.push_back(AddrRec("10." + std::to_string(gen % 2 + 1) + "." + std::to_string(i) + ".0/24"));
    return v;
  };
  ASSERT_EQ(ReplaceTable(kif(), "set", set_of(0), "", PFR_TFLAG_PERSIST), 0);
  // `pending` is the set being committed, `generation` the last committed.
  std::atomic<int> generation{0}, pending{0};
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, stale{0};
  std::atomic<uint64_t> sent{0};
  auto sender = [&](int n) {
    hxk::Host::Scope scope(host());
    for (uint32_t i = 0; !stop.load() || i < 100; ++i) {
      int g = generation.load();
      std::string cur = "10." + std::to_string(g % 2 + 1) + "." + std::to_string(i % 64) + ".1";
      std::string old = "10." + std::to_string((g + 1) % 2 + 1) + "." + std::to_string((i + n) % 64) + ".2";
      // Mixed pairs never pass.
      if (Send(TcpFrame(Host(cur, old), Tcp{.sport = uint16_t(i)}), PF_OUT, 1).rule_id != 1) torn.fetch_add(1);
      // The committed set passes unless another commit began meanwhile.
      Verdict v = Send(TcpFrame(Host(cur, cur), Tcp{.sport = uint16_t(i)}), PF_OUT, 1);
      if (v.rule_id != 2 && pending.load() == g) stale.fetch_add(1);
      sent.fetch_add(2);
    }
  };
  std::vector<std::thread> threads;
  for (int n = 0; n < 3; ++n) threads.emplace_back(sender, n);
  for (int round = 1; round <= 30; ++round) {
    pending.store(round);
    ASSERT_EQ(ReplaceTable(kif(), "set", set_of(round), "", PFR_TFLAG_PERSIST), 0);
    generation.store(round);
    uint64_t seen = sent.load();
    ASSERT_TRUE(ozn::testing::Eventually([&] { return sent.load() >= seen + 20; }));
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(stale.load(), 0);
}

// An instance on global tables resolves its rules' tables through the
// shared instance's; changes there, emptying tables included, never pull
// entries from under packets of the other instances.
TEST_F(TableTest, GlobalTablesServeOtherInstances) {
  ASSERT_EQ(ReplaceTable(pfi_all, "g", {AddrRec("10.9.0.0/16")}, "", PFR_TFLAG_PERSIST), 0);
  kif()->flags |= PF_KIF_FLAG_GLOBAL_TABLES;
  ASSERT_EQ(Load({RuleDesc{.id = 2, .action = PF_PASS, .src = "<g>"}, RuleDesc{.id = 1, .action = PF_DROP}}), 0);
  EXPECT_EQ(Send(TcpFrame(Host("10.9.1.1", "10.0.0.2"), Tcp{}), PF_OUT, 1).rule_id, 2u);
  EXPECT_EQ(Send(TcpFrame(Host("10.8.1.1", "10.0.0.2"), Tcp{}), PF_OUT, 1).rule_id, 1u);
  // The instance's own table of that name is only the rule's handle.
  auto ts = GetTables();
  ASSERT_NE(Find(ts, "g", kL3Anchor), nullptr);
  EXPECT_EQ(Find(ts, "g"), nullptr);

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<uint64_t> sent{0};
  auto sender = [&](int n) {
    hxk::Host::Scope scope(host());
    for (uint32_t i = 0; !stop.load() || i < 100; ++i) {
      std::string src = "10.9." + std::to_string(n) + "." + std::to_string(i % 200 + 1);
      uint32_t id = Send(TcpFrame(Host(src, "10.0.0.2"), Tcp{.sport = uint16_t(i)}), PF_OUT, 1).rule_id;
      if (id != 1 && id != 2) wrong.fetch_add(1);
      sent.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (int n = 0; n < 3; ++n) threads.emplace_back(sender, n);
  for (int round = 0; round < 40; ++round) {
    // Losing persistence deactivates the shared table and frees its entries.
    pfr_table t = TableRec("g");
    pfioc_table io = TableIo(pfr_table{}, sizeof(pfr_table), 1);
    io.pfrio_nadd = PFR_TFLAG_PERSIST;  // flags to clear
    ASSERT_EQ(TableCommand(pfi_all, DIOCRSETTFLAGS, &io, &t), 0);
    uint64_t seen = sent.load();
    ASSERT_TRUE(ozn::testing::Eventually([&] { return sent.load() >= seen + 10; }));
    ASSERT_EQ(ReplaceTable(pfi_all, "g", {AddrRec("10.9.0.0/16"), AddrRec("10.10.0.0/16")}, "", PFR_TFLAG_PERSIST),
              0);
    seen = sent.load();
    ASSERT_TRUE(ozn::testing::Eventually([&] { return sent.load() >= seen + 10; }));
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(Send(TcpFrame(Host("10.10.1.1", "10.0.0.2"), Tcp{}), PF_OUT, 1).rule_id, 2u);
  // The shared table outlives the filters: release the rule, then clear it.
  ASSERT_EQ(Load({RuleDesc{.id = 9, .action = PF_PASS}}), 0);
  kif()->flags &= ~PF_KIF_FLAG_GLOBAL_TABLES;
  pfioc_table io = TableIo(pfr_table{}, 0, 0, PFR_FLAG_ALLRSETS);
  ASSERT_EQ(TableCommand(pfi_all, DIOCRCLRTABLES, &io), 0);
  EXPECT_EQ(io.pfrio_ndel, 1);
  EXPECT_EQ(pfi_all->table_count, 0);
}

// A filter's tables exported in each fixed layout and imported into
// another filter come out the same: tables, flags and entries.
TEST_F(TableTest, ExportThenImportKeepsTables) {
  ASSERT_EQ(ReplaceTable(kif(), "web", {AddrRec("10.1.0.0/16"), AddrRec("!10.1.2.0/24"), AddrRec("2001:db8::/48")}, "",
                         PFR_TFLAG_PERSIST),
            0);
  ASSERT_EQ(ReplaceTable(kif(), "one", {AddrRec("192.0.2.7")}, "", PFR_TFLAG_PERSIST | PFR_TFLAG_CONST), 0);
  ASSERT_EQ(ReplaceTable(kif(), "empty", {}, "", PFR_TFLAG_PERSIST), 0);
  auto image = [](pfi_kif* k, uint32_t version) {
    k->export_version = version;
    std::vector<uint8_t> buf(sizeof(pfr_tables_buf));
    auto* head = reinterpret_cast<pfr_tables_buf*>(buf.data());
    EXPECT_EQ(pfioctl(k, nullptr, DIOCTABLESEXPORT, head, 2, nullptr), 28);  // measures
    buf.resize(sizeof(pfr_tables_buf) + head->total_size);
    head = reinterpret_cast<pfr_tables_buf*>(buf.data());
    EXPECT_EQ(pfioctl(k, nullptr, DIOCTABLESEXPORT, head, 2, nullptr), 0);
    return buf;
  };
  auto listing = [&](pfi_kif* k) {
    std::vector<std::string> out;
    pfioc_table io = TableIo(pfr_table{}, sizeof(pfr_table), 16, PFR_FLAG_ALLRSETS);
    std::vector<pfr_table> ts(16);
    EXPECT_EQ(TableCommand(k, DIOCRGETTABLES, &io, ts.data()), 0);
    for (int i = 0; i < io.pfrio_size; ++i) {
      const pfr_table& t = ts[size_t(i)];
      std::string line = std::string(t.pfrt_anchor) + "/" + t.pfrt_name + " " + std::to_string(t.pfrt_flags) + ":";
      std::vector<pfr_addr> as(16);
      pfioc_table aio = TableIo(t, sizeof(pfr_addr), 16);
      aio.pfrio_table.pfrt_flags = 0;
      EXPECT_EQ(TableCommand(k, DIOCRGETADDRS, &aio, as.data()), 0);
      for (int j = 0; j < aio.pfrio_size; ++j) {
        const pfr_addr& a = as[size_t(j)];
        char text[64];
        inet_ntop(a.pfra_af == PF_AF_INET ? AF_INET : AF_INET6, a.pfra_u.raw, text, sizeof text);
        line += std::string(" ") + (a.pfra_not ? "!" : "") + text + "/" + std::to_string(a.pfra_net);
      }
      out.push_back(line);
    }
    return out;
  };
  auto before = listing(kif());
  ASSERT_EQ(before.size(), 3u);
  for (uint32_t version : {5u, 6u, 500u}) {
    SCOPED_TRACE(version);
    pf_filter_glue* other = nullptr;
    ASSERT_EQ(PFRegisterFilter(&other, "nic-aaaabbbbcccc", nullptr, 1), HXK_OK);
    pfi_kif* dst = PFKif(other);
    std::vector<uint8_t> img = image(kif(), version);
    dst->export_version = version;
    EXPECT_EQ(pfioctl(dst, nullptr, DIOCTABLESIMPORT, img.data(), 2, nullptr), 0);
    EXPECT_EQ(listing(dst), before);
    // The imported filter exports the same image.
    EXPECT_EQ(image(dst, version), image(kif(), version));
    // A truncated image is refused, not read past.
    std::vector<uint8_t> cut = img;
    reinterpret_cast<pfr_tables_buf*>(cut.data())->total_size -= 8;
    pf_filter_glue* third = nullptr;
    ASSERT_EQ(PFRegisterFilter(&third, "nic-ddddeeeeffff", nullptr, 1), HXK_OK);
    PFKif(third)->export_version = version;
    EXPECT_EQ(pfioctl(PFKif(third), nullptr, DIOCTABLESIMPORT, cut.data(), 2, nullptr), 22);
    ASSERT_EQ(PFUnregisterFilter(third), HXK_OK);
    ASSERT_EQ(PFUnregisterFilter(other), HXK_OK);
  }
  // The element form, measured first, carries the same tables.
  std::vector<uint8_t> tlv(8, 0);
  ASSERT_EQ(pfr_export_tlv_tables(kif(), tlv.data(), nullptr), 0);
  uint32_t need;
  memcpy(&need, tlv.data() + 4, 4);
  tlv.assign(need, 0);
  memcpy(tlv.data() + 4, &need, 4);
  ASSERT_EQ(pfr_export_tlv_tables(kif(), tlv.data(), nullptr), 0);
  pf_filter_glue* other = nullptr;
  ASSERT_EQ(PFRegisterFilter(&other, "nic-aaaabbbbcccc", nullptr, 1), HXK_OK);
  rw_wlock(&PFKif(other)->lock);
  EXPECT_EQ(pfr_import_tlv_tables(PFKif(other), tlv.data(), tlv.size() - 1), 22);  // claims more than it holds
  EXPECT_EQ(pfr_import_tlv_tables(PFKif(other), tlv.data(), tlv.size()), 0);
  rw_wunlock(&PFKif(other)->lock);
  EXPECT_EQ(listing(PFKif(other)), before);
  ASSERT_EQ(PFUnregisterFilter(other), HXK_OK);

  // Unknown versions are refused both ways.
  kif()->export_version = 1100;
  std::vector<uint8_t> buf(sizeof(pfr_tables_buf));
  EXPECT_EQ(pfioctl(kif(), nullptr, DIOCTABLESEXPORT, buf.data(), 2, nullptr), 22);
  EXPECT_EQ(pfioctl(kif(), nullptr, DIOCTABLESIMPORT, buf.data(), 2, nullptr), 22);
}

// Pool members from a table: round robin walks entries and the addresses
// of networks in order, skipping unhealthy hosts; weighted random covers
// networks whose weights would overflow a 32-bit sum.
TEST_F(TableTest, PoolsChooseTableMembers) {
  ASSERT_EQ(ReplaceTable(kif(), "rr", {AddrRec("10.0.0.1"), AddrRec("10.0.0.8/30"), AddrRec("10.0.0.20")}, "",
                         PFR_TFLAG_PERSIST),
            0);
  pfr_addr sick = AddrRec("10.0.0.20");
  pfioc_table io = TableIo(TableRec("rr"), sizeof(pfr_addr), 1);
  io.pfrio_nadd = 1;  // mark unhealthy
  ASSERT_EQ(TableCommand(kif(), DIOCRSETADDRVALID, &io, &sick), 0);
  pfr_table rec = TableRec("rr");
  rw_wlock(&kif()->lock);
  pfr_ktable* kt = pfr_lookup_table(kif(), &rec);
  ASSERT_NE(kt, nullptr);
  std::vector<std::string> got;
  int idx = -1;
  pf_addr counter{};
  for (int i = 0; i < 6; ++i) {
    if (pfr_pool_get(kt, &idx, &counter, PF_AF_INET) != 0) {
      idx = -1;  // past the last entry: start over
      continue;
    }
    char text[16];
    inet_ntop(AF_INET, &counter, text, sizeof text);
    got.push_back(text);
    // The next address after this one.
    counter.addr32[0] = pf_htonl(pf_ntohl(counter.addr32[0]) + 1);
  }
  rw_wunlock(&kif()->lock);
  const std::vector<std::string> want = {"10.0.0.1", "10.0.0.8", "10.0.0.9", "10.0.0.10", "10.0.0.11"};
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 5), want);

  // Two halves of the address space: with unbounded weights their sum is
  // 2^32.
  ASSERT_EQ(ReplaceTable(kif(), "halves", {AddrRec("0.0.0.0/1"), AddrRec("128.0.0.0/1")}, "", PFR_TFLAG_PERSIST), 0);
  rec = TableRec("halves");
  rw_wlock(&kif()->lock);
  kt = pfr_lookup_table(kif(), &rec);
  ASSERT_NE(kt, nullptr);
  int low = 0, high = 0;
  for (int i = 0; i < 200; ++i) {
    pf_addr a{};
    ASSERT_EQ(pfr_pool_get_random(kt, &a, nullptr, PF_AF_INET), 0);
    (pf_ntohl(a.addr32[0]) >> 31 ? high : low)++;
  }
  rw_wunlock(&kif()->lock);
  EXPECT_GT(low, 0);
  EXPECT_GT(high, 0);
}

// The spoofguard table: set and listed through its commands, and only its
// sources leave the filter while spoof protection is on.
TEST_F(TableTest, SpoofguardTableChecksSources) {
  struct {
    pfioc_sg_addrs h;
    pfr_addr a[4];
  } sg;
  memset(&sg, 0, sizeof sg);
  const uint8_t mac[6] = {0x00, 0x50, 0x56, 0x01, 0x02, 0x03};
  memcpy(sg.h.mac, mac, 6);
  sg.h.esize = sizeof(pfr_addr);
  sg.h.count = 3;
  sg.a[0] = AddrRec("10.0.0.1");
  sg.a[1] = AddrRec("2001:db8::1");
  sg.a[2] = AddrRec("10.0.0.1");  // a duplicate is skipped
  sg.h.esize = 16;
  EXPECT_EQ(pfioctl(kif(), nullptr, DIOCSETSPOOFGUARDADDRS, &sg, 2, nullptr), 22);
  sg.h.esize = sizeof(pfr_addr);
  // A bad address keeps the old list (none).
  pfr_addr bad = AddrRec("10.0.0.0/8");
  bad.pfra_net = 40;
  sg.a[3] = bad;
  sg.h.count = 4;
  EXPECT_EQ(pfioctl(kif(), nullptr, DIOCSETSPOOFGUARDADDRS, &sg, 2, nullptr), 22);
  EXPECT_EQ(kif()->spoofguard_tbl, nullptr);
  sg.h.count = 3;
  ASSERT_EQ(pfioctl(kif(), nullptr, DIOCSETSPOOFGUARDADDRS, &sg, 2, nullptr), 0);

  decltype(sg) out;
  memset(&out, 0, sizeof out);
  out.h.esize = sizeof(pfr_addr);
  out.h.count = 4;
  ASSERT_EQ(pfioctl(kif(), nullptr, DIOCGETSPOOFGUARDADDRS, &out, 0, nullptr), 0);  // a read
  EXPECT_EQ(out.h.count, 2u);
  EXPECT_EQ(memcmp(out.h.mac, mac, 6), 0);

  ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .af = 0}}), 0);
  kif()->spoofguard_on = 1;
  Ip dhcp{.src = "0.0.0.0", .dst = "255.255.255.255"};
  struct Case {
    const char* what;
    Bytes frame;
    uint32_t disp;
  };
  const Case cases[] = {
      {"listed IPv4", TcpFrame(Host("10.0.0.1", "192.0.2.1"), Tcp{}), PF_DISP_PASS},
      {"other IPv4", TcpFrame(Host("10.0.0.9", "192.0.2.1"), Tcp{}), PF_DISP_DROP},
      {"listed IPv6", TcpFrame(Ip{.v6 = true, .src = "2001:db8::1", .dst = "2001:db8::2"}, Tcp{}), PF_DISP_PASS},
      {"other IPv6", TcpFrame(Ip{.v6 = true, .src = "2001:db8::9", .dst = "2001:db8::2"}, Tcp{}), PF_DISP_DROP},
      {"other UDP", UdpFrame(Host("10.0.0.9", "192.0.2.1"), 5000, 53, {}), PF_DISP_DROP},
      {"DHCP discover", UdpFrame(dhcp, 68, 67, Bytes(292, 0)), PF_DISP_PASS},
      {"short DHCP discover", UdpFrame(dhcp, 68, 67, Bytes(255, 0)), PF_DISP_DROP},
  };
  for (const auto& c : cases) {
    Verdict v = Send(c.frame, PF_OUT, 1);
    EXPECT_EQ(v.disposition, c.disp) << c.what;
    if (c.disp == PF_DISP_DROP) {
      EXPECT_EQ(v.reason, PFRES_SPOOFGUARD) << c.what;
    }
  }
  // Inbound packets are not its business.
  EXPECT_EQ(Send(TcpFrame(Host("10.0.0.9", "192.0.2.1"), Tcp{}), PF_IN, 1).disposition, PF_DISP_PASS);
  kif()->spoofguard_on = 0;
}


// Tables are ordered by signed bytes up to the first NUL of the name, then of
// the anchor, whatever follows the NUL and wherever in a word they differ.
TEST(TableOrderTest, NamesAndAnchorsCompareBySignedBytes) {
  auto reference = [](const char* a, const char* b, int n) {
    for (int i = 0; i < n; ++i) {
      const auto x = static_cast<signed char>(a[i]), y = static_cast<signed char>(b[i]);
      if (x != y) return x < y ? -1 : 1;
      if (!x) break;
    }
    return 0;
  };
  auto a = std::make_unique<pfr_ktable>(), b = std::make_unique<pfr_ktable>();
  std::mt19937 rng(58);
  // Mostly equal texts, so that runs of equal words end anywhere.
  const char alphabet[] = {'a', 'b', '-', '1', char(0x80), char(0xff), '\0'};
  for (int round = 0; round < 20000; ++round) {
    for (pfr_ktable* t : {a.get(), b.get()}) std::memset(&t->t, 0, sizeof t->t);
    const size_t common = rng() % 64;
    for (size_t i = 0; i < sizeof a->t.pfrt_name; ++i) {
      a->t.pfrt_name[i] = b->t.pfrt_name[i] = i < common ? 'x' : alphabet[rng() % sizeof alphabet];
      if (rng() % 8 == 0) b->t.pfrt_name[i] = alphabet[rng() % sizeof alphabet];
    }
    for (size_t i = 0; i < sizeof a->t.pfrt_anchor; ++i) {
      a->t.pfrt_anchor[i] = b->t.pfrt_anchor[i] = i < common ? 'y' : alphabet[rng() % sizeof alphabet];
      if (rng() % 8 == 0) b->t.pfrt_anchor[i] = alphabet[rng() % sizeof alphabet];
    }
    int want = reference(a->t.pfrt_name, b->t.pfrt_name, 38);
    if (want == 0) want = reference(a->t.pfrt_anchor, b->t.pfrt_anchor, 64);
    ASSERT_EQ(pfr_ktable_compare(a.get(), b.get()), want) << "round " << round;
    ASSERT_EQ(pfr_ktable_compare(b.get(), a.get()), -want) << "round " << round;
  }
  // Bytes past the compared 38 of the name do not count.
  std::memset(&a->t, 0, sizeof a->t);
  std::memset(&b->t, 0, sizeof b->t);
  std::memset(a->t.pfrt_name, 'n', sizeof a->t.pfrt_name);
  std::memset(b->t.pfrt_name, 'n', sizeof b->t.pfrt_name);
  b->t.pfrt_name[38] = 'z';
  EXPECT_EQ(pfr_ktable_compare(a.get(), b.get()), 0);
}

}  // namespace
}  // namespace lumo::testing
