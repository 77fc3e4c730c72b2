// The configuration dispatcher's command set: the command table with its
// access rule, records checked against the caller's buffer, the interface
// settings, the rule and anchor reads, and commits while packets run.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "common/testing/wait.h"
#include "engine_fixture.h"
#include "hxk/chardev.h"
#include "hxkuser/hxku.h"

namespace lumo::testing {
namespace {

class CommandsTest : public EngineFixture {
 protected:
  int Cmd(uint32_t cmd, void* rec, int access = 2) { return pfioctl(kif(), nullptr, cmd, rec, access, nullptr); }
  // A zeroed record big enough for any command but the largest.
  struct Rec {
    alignas(8) uint8_t b[16384] = {};
  };
  // A transaction on the layer-3 anchor's FILTER list.
  struct Tx {
    pfioc_trans t;
    pfioc_trans_e e;
  };
  static Tx FilterTx() {
    Tx tx{};
    tx.t.size = 1;
    tx.t.esize = sizeof(pfioc_trans_e);
    tx.e.rs_num = PF_RULESET_FILTER;
    hxk_Strlcpy(tx.e.anchor, kL3Anchor, sizeof tx.e.anchor);
    return tx;
  }
};

TEST_F(CommandsTest, TableNamesEveryNumberOnceWithItsRecordSize) {
  ASSERT_EQ(pf_cmd_count(), 161u);
  std::vector<uint32_t> seen;
  std::vector<std::string> names;
  for (size_t i = 0; i < pf_cmd_count(); ++i) {
    uint32_t cmd = pf_cmd_at(i)->cmd;
    seen.push_back(cmd);
    if (pf_cmd_at(i)->name) names.push_back(pf_cmd_at(i)->name);
    EXPECT_EQ(pf_find_cmd(cmd), pf_cmd_at(i));
    EXPECT_EQ((cmd >> 8) & 0xff, 0x44u) << std::hex << cmd;
    // Records of 8192 bytes or more keep their size modulo 8192.
    EXPECT_EQ(pf_cmd_record_size(cmd) % 8192, ((cmd >> 16) & 0x1fff)) << std::hex << cmd;
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  EXPECT_STREQ(pf_cmd_name(DIOCXCOMMIT), "DIOCXCOMMIT");
  EXPECT_STREQ(pf_cmd_name(0xC030447D), "UNKNOWN");
  EXPECT_STREQ(pf_cmd_name(0xC0044496), "UNKNOWN");  // the domain-name map's
  EXPECT_STREQ(pf_cmd_name(0xC0FF44FF), "UNKNOWN");
}

TEST_F(CommandsTest, AccessAndTheCommandsThatDoNothing) {
  struct Case {
    uint32_t cmd;
    int access;
    int32_t table_flags;
    int expect;
  } cases[] = {
      {DIOCGETSTATUS, 0, 0, 0},
      {DIOCSETTIMEOUT, 0, 0, 13},
      {DIOCRADDTABLES, 0, 0, 13},
      {DIOCRADDTABLES, 0, PFR_FLAG_DUMMY, 0},
      {DIOCSETKIFCOUNTERS, 0, 0, 0},
      {DIOCNATLOOK, 0, 0, 19},  // readable, but not served
      {0xC0D84429, 2, 0, 19},   // DIOCKILLSTATES
      {0xC030447D, 2, 0, 0},
      {DIOCSETHOSTID, 2, 0, 0},
      {DIOCSTART, 0, 0, 13},
      {DIOCSTART, 2, 0, 0},
      {0xC0FF44FF, 2, 0, 19},
      {0xC0FF44FF, 0, 0, 13},
  };
  for (const Case& c : cases) {
    Rec rec;
    auto* t = reinterpret_cast<pfioc_table*>(rec.b);
    if (c.cmd == DIOCRADDTABLES) t->pfrio_esize = sizeof(pfr_table);
    t->pfrio_flags = c.table_flags;
    EXPECT_EQ(Cmd(c.cmd, rec.b, c.access), c.expect) << std::hex << c.cmd << " access " << c.access;
  }
  // A refused change leaves the value as it was.
  pfioc_tm tm{PFTM_UDP_SINGLE, 77};
  uint32_t before = kif()->default_rule.timeout[PFTM_UDP_SINGLE];
  EXPECT_EQ(Cmd(DIOCSETTIMEOUT, &tm, 0), 13);
  EXPECT_EQ(kif()->default_rule.timeout[PFTM_UDP_SINGLE], before);
}

TEST_F(CommandsTest, ConnectionRequestsServeCountsAndExports) {
  ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .af = PF_AF_INET, .keep_state = 1}}), 0);
  Send(UdpFrame(Ip{}, 5000, 53, {}), PF_OUT);
  ASSERT_EQ(States(), 1u);
  struct {
    pfioc_flows head;
    pf_state_export states[2];
  } flows{};
  EXPECT_EQ(Cmd(DIOCGETFLOWS, &flows, 0), 0);
  EXPECT_EQ(flows.head.len, PF_EXPORTED_STATE_SIZE);
  flows.head.len = sizeof flows.states;
  EXPECT_EQ(Cmd(DIOCGETFLOWS, &flows, 0), 0);
  ASSERT_EQ(flows.head.len, PF_EXPORTED_STATE_SIZE);
  const pf_state_export& e = flows.states[0];
  EXPECT_EQ(e.proto, 17);
  EXPECT_EQ(e.direction, PF_OUT);
  EXPECT_EQ(__builtin_bswap16(e.lan.port), 5000);
  EXPECT_EQ(e.rule_id, 1u);
  EXPECT_EQ(e.nat_nr, PF_EXPORT_NO_RULE);
  EXPECT_STREQ(e.ifname, kif()->pfik_name);
  // Past the last id nothing is left.
  flows.head.len = sizeof flows.states;
  flows.head.start_id = __builtin_bswap64(__builtin_bswap64(e.id) + 1);
  EXPECT_EQ(Cmd(DIOCGETFLOWS, &flows, 0), 0);
  EXPECT_EQ(flows.head.len, 0u);

  // One connection asked by id, by its hosts, and by a direction that
  // names neither side: the last reads back with id 0.
  for (uint32_t lookup : {PF_STATE_BY_ID, PF_STATE_BY_KEY}) {
    for (uint8_t dir : {PF_STATE_CMP_OUT, uint8_t(3)}) {
      struct {
        pfioc_states_get head;
        pf_state_export rec;
      } get{};
      get.head = {lookup, 1};
      get.rec.id = lookup == PF_STATE_BY_ID && dir == PF_STATE_CMP_OUT ? e.id : 0;
      get.rec.lan = e.lan;
      get.rec.ext = e.ext;
      get.rec.af = e.af;
      get.rec.proto = e.proto;
      get.rec.direction = dir;
      ASSERT_EQ(Cmd(DIOCGETSTATE, &get, 0), 0);
      bool named = dir == PF_STATE_CMP_OUT;
      EXPECT_EQ(get.rec.id, named ? e.id : 0) << lookup << " " << int(dir);
      if (named) {
        EXPECT_EQ(get.rec.rule_id, 1u);
      }
    }
  }
  // A kill naming another interface keeps the connection.
  pfioc_state_kill kill{};
  hxk_Strlcpy(kill.ifname, "other", sizeof kill.ifname);
  EXPECT_EQ(Cmd(DIOCCLRSTATES, &kill), 0);
  EXPECT_EQ(kill.killed, 0);
  hxk_Strlcpy(kill.ifname, kif()->pfik_name, sizeof kill.ifname);
  EXPECT_EQ(Cmd(DIOCCLRSTATES, &kill, 0), 13);
  EXPECT_EQ(Cmd(DIOCCLRSTATES, &kill), 0);
  EXPECT_EQ(kill.killed, 1);
  EXPECT_EQ(kif()->default_state_action, 0xffffffffu);  // none until one is set
  uint32_t action[2] = {13, 0};
  EXPECT_EQ(Cmd(DIOCSETDEFAULTSTATEACTION, action), 0);
  EXPECT_EQ(kif()->default_state_action, 13u);
}

TEST_F(CommandsTest, RecordsAreCheckedAgainstTheirBuffer) {
  struct Case {
    const char* what;
    uint32_t cmd;
    size_t len;
    std::function<void(uint8_t*)> fill;
    int expect;
  };
  auto table = [](int32_t esize, int32_t size) {
    return [=](uint8_t* b) {
      auto* t = reinterpret_cast<pfioc_table*>(b);
      t->pfrio_esize = esize;
      t->pfrio_size = size;
    };
  };
  auto trans = [](int32_t size) {
    return [=](uint8_t* b) {
      auto* t = reinterpret_cast<pfioc_trans*>(b);
      t->size = size;
      t->esize = sizeof(pfioc_trans_e);
    };
  };
  auto head_size = [](size_t off, uint32_t v) { return [=](uint8_t* b) { memcpy(b + off, &v, 4); }; };
  const Case cases[] = {
      {"no record", DIOCSTART, 0, {}, 0},
      {"fixed part short", DIOCGETSTATUS, 639, {}, 22},
      {"fixed part whole", DIOCGETSTATUS, 640, {}, 0},
      {"addresses fit", DIOCRADDADDRS, 176 + 2 * 24, table(24, 2), 0},
      {"one address too many", DIOCRADDADDRS, 176 + 2 * 24, table(24, 3), 22},
      {"count from the command's size", DIOCRADDADDRS, 176 + 2 * 24, table(1, 3), 22},
      {"huge count", DIOCRGETADDRS, 176, table(24, INT32_MAX), 22},
      {"transaction elements", DIOCXBEGIN, 24 + 72, trans(2), 22},
      {"transaction fits", DIOCXBEGIN, 24 + 2 * 72, trans(2), 0},
      {"spoofguard addresses", DIOCSETSPOOFGUARDADDRS, 16 + 24, head_size(8, 2), 22},
      // The image's size counts its head.
      {"element image", DIOCIMPORTTLVTABLES, 8 + 100, head_size(4, 109), 22},
      {"element image fits", DIOCIMPORTTLVTABLES, 8 + 100, head_size(4, 108), 0},
      {"migration block", DIOCIMPORTTLVALGS, 8 + 100, head_size(4, 109), 22},
      {"migration block fits", DIOCIMPORTTLVSOURCEHOST, 12 + 100, head_size(4, 112), 0},
      {"connections without their head", DIOCADDSTATES, 7, {}, 22},
      {"table image", DIOCTABLESIMPORT, 64, head_size(12, 65), 22},
      {"ruleset image", DIOCRULESETSEXPORT, 32, head_size(0, 33), 22},
      {"user map dump", DIOCDUMPUID2SIDMAP, 84 + 10, head_size(8, 11), 22},
      {"flood state", DIOCGETFLOODSTAT, 4232, {}, 22},
      {"flow room past the record", DIOCGETFLOWS, 48 + 640, head_size(0, 641), 22},
      {"flow room fits", DIOCGETFLOWS, 48 + 640, head_size(0, 640), 0},
      {"connections asked past the record", DIOCGETSTATE, 8 + 640, head_size(4, 2), 22},
      {"attribute head short", DIOCSETSTATEATTR, 119, {}, 22},
      {"attribute values past the record", DIOCSETSTATEATTR, 120 + 16, head_size(108, 2), 22},
      {"attribute values fit", DIOCSETSTATEATTR, 120 + 32, head_size(108, 2), 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buf(std::max<size_t>(c.len, 64) + 64);
    if (c.fill) c.fill(buf.data());
    EXPECT_EQ(pf_ioctl_check_length(c.cmd, buf.data(), c.len), c.expect) << c.what;
  }
  EXPECT_EQ(pf_ioctl_check_length(DIOCGETSTATUS, nullptr, 640), 22);
  // Through the checked entry a short record never reaches the command.
  std::vector<uint8_t> small(176 + 24);
  table(24, 2)(small.data());
  EXPECT_EQ(pfioctl_buf(kif(), DIOCRGETADDRS, small.data(), small.size(), 2), 22);
}

TEST_F(CommandsTest, DebugLevelsAndStatus) {
  uint32_t level = 5;
  EXPECT_EQ(Cmd(DIOCSETDEBUG, &level), 0);
  level = 6;
  EXPECT_EQ(Cmd(DIOCSETDEBUG, &level), 22);
  pfioc_debug_component one{7, 3};
  EXPECT_EQ(Cmd(DIOCDEBUGCOMPONENT, &one), 0);
  EXPECT_EQ(kif()->debug_levels[3], 7);
  // Past the 22 levels is no component: nothing beside them is written.
  uint8_t saved[PF_DBG_COMPONENTS];
  memcpy(saved, kif()->debug_levels, sizeof saved);
  for (int c : {22, 100, 254}) {
    pfioc_debug_component bad{9, uint8_t(c)};
    EXPECT_EQ(Cmd(DIOCDEBUGCOMPONENT, &bad), 22) << c;
  }
  EXPECT_EQ(memcmp(saved, kif()->debug_levels, sizeof saved), 0);
  pfioc_debug_status ds{};
  ds.count = 21;
  EXPECT_EQ(Cmd(DIOCDEBUGSTATUS, &ds), 22);
  pfioc_debug_component all{2, 255};
  EXPECT_EQ(Cmd(DIOCDEBUGCOMPONENT, &all), 0);
  ds.count = 22;
  ASSERT_EQ(Cmd(DIOCDEBUGSTATUS, &ds), 0);
  for (uint8_t l : ds.levels) EXPECT_EQ(l, 2);
  pf_status st;
  ASSERT_EQ(Cmd(DIOCGETSTATUS, &st), 0);
  EXPECT_EQ(st.debug, 9u);
  EXPECT_EQ(st.debug_levels[21], 2);
  char name[16] = "x";
  EXPECT_EQ(Cmd(DIOCSETSTATUSIF, name), 22);
  name[0] = '\0';
  EXPECT_EQ(Cmd(DIOCSETSTATUSIF, name), 0);
}

TEST_F(CommandsTest, FlagsPolicyTimeoutsAndLimits) {
  struct FlagCase {
    uint32_t cmd, mask, flags;
    int expect;
  } flag_cases[] = {
      {DIOCSETKIFFLAGS, 0x6, 0x4, 22},  // selective export without shared sets
      {DIOCSETKIFFLAGS, 0x6, 0x6, 0},
      {DIOCSETKIFFLAGS, 0x20000, 0, 22},
      {DIOCGETKIFFLAGS, 0x80000000, 0, 22},
  };
  for (const FlagCase& c : flag_cases) {
    pfioc_kifflags f{c.mask, c.flags};
    EXPECT_EQ(Cmd(c.cmd, &f), c.expect) << std::hex << c.mask << " " << c.flags;
  }
  pfioc_kifflags got{0xff, 0};
  ASSERT_EQ(Cmd(DIOCGETKIFFLAGS, &got), 0);
  EXPECT_EQ(got.flags & 0x6, 0x6u);

  uint32_t policy = 0;
  ASSERT_EQ(Cmd(DIOCSETFAILPOLICY, &policy), 0);
  EXPECT_TRUE(kif()->flags & PF_KIF_FLAG_L7_FAIL_ACTION_PASS);
  policy = 7;
  ASSERT_EQ(Cmd(DIOCGETFAILPOLICY, &policy), 0);
  EXPECT_EQ(policy, 0u);

  uint32_t old = kif()->default_rule.timeout[PFTM_INTERVAL];
  pfioc_tm tm{PFTM_INTERVAL, 0};
  ASSERT_EQ(Cmd(DIOCSETTIMEOUT, &tm), 0);
  EXPECT_EQ(uint32_t(tm.seconds), old);
  EXPECT_EQ(kif()->default_rule.timeout[PFTM_INTERVAL], 1u);
  for (pfioc_tm bad : {pfioc_tm{23, 1}, pfioc_tm{2, -1}}) EXPECT_EQ(Cmd(DIOCSETTIMEOUT, &bad), 22);

  // The record's length follows the export version; the rest is left.
  uint32_t version = kif()->export_version;
  kif()->export_version = 500;
  uint32_t all[23];
  memset(all, 0xab, sizeof all);
  ASSERT_EQ(Cmd(DIOCGETTIMEOUTS, all), 0);
  EXPECT_EQ(all[21], kif()->default_rule.timeout[21]);
  EXPECT_EQ(all[22], 0xababababu);
  kif()->export_version = 3;
  EXPECT_EQ(Cmd(DIOCGETTIMEOUTS, all), 22);
  kif()->export_version = version;

  pfioc_limit lim{0, 1234};
  ASSERT_EQ(Cmd(DIOCSETLIMIT, &lim), 0);
  EXPECT_EQ(lim.limit, 2000000u);
  EXPECT_EQ(pf_state_pl->max, 1234u);
  lim = {0, 2000000};
  ASSERT_EQ(Cmd(DIOCSETLIMIT, &lim), 0);
  pfioc_limit none{5, 10};
  EXPECT_EQ(Cmd(DIOCSETLIMIT, &none), 22);  // no zone in that row
  pfioc_limit past{6, 10};
  EXPECT_EQ(Cmd(DIOCGETLIMIT, &past), 22);
}

TEST_F(CommandsTest, CountersRoundTripInEveryLayout) {
  struct Layout {
    uint32_t get, set;
    size_t head, status;
  } layouts[] = {
      {DIOCGETKIFCOUNTERS, DIOCSETKIFCOUNTERS, 192, 304},
      {DIOCGETKIFCOUNTERSV5, DIOCSETKIFCOUNTERSV5, 152, 136},
      {DIOCGETKIFCOUNTERSV6, DIOCSETKIFCOUNTERSV6, 152, 144},
      {DIOCGETKIFCOUNTERSV500, DIOCSETKIFCOUNTERSV500, 152, 248},
  };
  for (const Layout& l : layouts) {
    for (int i = 0; i < PFRES_MAX; ++i) kif()->counters[i] = 100 + i;
    kif()->pcounters[1][0][3] = 42;
    kif()->bcounters[0][1][18] = 43;
    std::vector<uint8_t> img(pf_cmd_record_size(l.get));
    ASSERT_EQ(img.size(), 8 * l.head + l.status);
    ASSERT_EQ(Cmd(l.get, img.data(), 0), 0);
    memset(kif()->counters, 0, sizeof kif()->counters);
    kif()->pcounters[1][0][3] = 0;
    kif()->bcounters[0][1][18] = 0;
    ASSERT_EQ(Cmd(l.set, img.data(), 0), 0);
    EXPECT_EQ(kif()->pcounters[1][0][3], 42u);
    EXPECT_EQ(kif()->bcounters[0][1][18], 43u);
    EXPECT_EQ(kif()->counters[0], 100u);
    size_t kept = l.status / 8;
    if (l.get != DIOCGETKIFCOUNTERSV6) {
      EXPECT_EQ(kif()->counters[kept - 1], 100 + kept - 1);
    }
    if (l.get == DIOCGETKIFCOUNTERSV6) {
      // The word at 168 travels in the one at 136.
      EXPECT_EQ(kif()->counters[21], 121u);
      EXPECT_EQ(kif()->counters[17], 0u);
    }
  }
}

class RuleReadsTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    ASSERT_EQ(Load({RuleDesc{.id = 10, .action = PF_PASS, .proto = 6, .dst = "10.1.0.0/16"},
                    RuleDesc{.id = 11, .action = PF_DROP, .proto = 17}, RuleDesc{.id = 12, .action = PF_PASS}}),
              0);
  }
  pfioc_rule Req(uint32_t nr = 0, uint32_t ticket = 0, uint32_t action = 0) {
    pfioc_rule pr;
    memset(&pr, 0, sizeof pr);
    hxk_Strlcpy(pr.anchor, kL3Anchor, sizeof pr.anchor);
    pr.nr = nr;
    pr.ticket = ticket;
    pr.action = action;
    return pr;
  }
  uint32_t Ticket() {
    pfioc_rule pr = Req();
    EXPECT_EQ(Cmd(DIOCGETRULES, &pr, 0), 0);
    return pr.ticket;
  }
};

TEST_F(RuleReadsTest, RulesReadBackAsLoaded) {
  pfioc_rule pr = Req();
  ASSERT_EQ(Cmd(DIOCGETRULES, &pr, 0), 0);
  EXPECT_EQ(pr.nr, 3u);
  uint32_t ticket = pr.ticket;
  for (uint32_t nr = 0; nr < 3; ++nr) {
    pfioc_rule one = Req(nr, ticket);
    ASSERT_EQ(Cmd(DIOCGETRULE, &one, 0), 0);
    EXPECT_EQ(one.rule.rule_id, 10 + nr);
    EXPECT_EQ(one.rule.nr, nr);
    EXPECT_EQ(one.in_effect, 1);
    EXPECT_EQ(one.rule.kif, nullptr);
    EXPECT_EQ(one.rule.entries.next, nullptr);
    // Skip steps travel as rule numbers.
    for (auto* s : one.rule.skip) {
      uint32_t to;
      memcpy(&to, &s, sizeof to);
      EXPECT_TRUE(to == uint32_t(-1) || (to > nr && to <= 3)) << to;
    }
  }
  struct Refusal {
    pfioc_rule pr;
    int expect;
  } refusals[] = {
      {Req(3, ticket), 16},      // no such rule
      {Req(0, ticket + 1), 16},  // stale ticket
  };
  for (auto& r : refusals) EXPECT_EQ(Cmd(DIOCGETRULE, &r.pr, 0), r.expect);
  pfioc_rule unknown = Req(0, ticket);
  hxk_Strlcpy(unknown.anchor, "nowhere", sizeof unknown.anchor);
  EXPECT_EQ(Cmd(DIOCGETRULE, &unknown, 0), 22);
  pfioc_rule bad_kind = Req(0, ticket);
  bad_kind.rule.action = PF_IDP_DETECT + 10;
  EXPECT_EQ(Cmd(DIOCGETRULES, &bad_kind, 0), 22);
}

TEST_F(RuleReadsTest, ReadingAndClearingCounters) {
  Ip ip{.src = "10.0.0.1", .dst = "10.9.0.1"};
  for (int i = 0; i < 3; ++i) Send(UdpFrame(ip, 1000, 2000, {1}), PF_OUT, 1);
  uint32_t ticket = Ticket();
  // The first matching rule decides: rule 11, number 1.
  pfioc_rule clear = Req(1, ticket, 1);
  EXPECT_EQ(Cmd(DIOCGETRULE, &clear, 0), 13);  // clearing needs write access
  ASSERT_EQ(Cmd(DIOCGETRULE, &clear), 0);
  EXPECT_EQ(clear.rule.packets[0] + clear.rule.packets[1], 3u);
  pfioc_rule again = Req(1, ticket);
  ASSERT_EQ(Cmd(DIOCGETRULE, &again, 0), 0);
  EXPECT_EQ(again.rule.packets[0] + again.rule.packets[1], 0u);
  // DIOCCLRRULECTRS clears the main ruleset's filter rules only.
  Send(UdpFrame(ip, 1000, 2000, {1}), PF_OUT, 1);
  ASSERT_EQ(Cmd(DIOCCLRRULECTRS, nullptr), 0);
  pfioc_rule kept = Req(1, ticket);
  ASSERT_EQ(Cmd(DIOCGETRULE, &kept, 0), 0);
  EXPECT_EQ(kept.rule.packets[0] + kept.rule.packets[1], 1u);
  pf_rule* jump = kif()->main_ruleset.rules[PF_RULESET_FILTER].active.ptr->first;
  ASSERT_NE(jump, nullptr);
  EXPECT_EQ(jump->evaluations, 0u);
}

// A run of rules' counters at the address in the record: written directly
// for an in-kernel caller that says its addresses are kernel ones, else
// only through the user copy, which outside a device operation fails.
TEST_F(RuleReadsTest, RuleStatisticsAtTheRecordsAddress) {
  Ip ip{.src = "10.0.0.1", .dst = "10.9.0.1"};
  Send(UdpFrame(ip, 1000, 53, {1}), PF_OUT, 1);
  pf_rulestat out[4] = {};
  pfioc_rulestats rq{};
  hxk_Strlcpy(rq.anchor, kL3Anchor, 64);
  rq.ticket = Ticket();
  rq.first = 1;
  rq.count = 4;
  rq.buffer = reinterpret_cast<uintptr_t>(out);
  ASSERT_EQ(Cmd(DIOCGETRULESTATS, &rq, PF_IOCTL_KERNEL_ADDRS), 0);
  EXPECT_EQ(rq.count, 2u);
  EXPECT_EQ(out[0].rule_id, 11u);
  EXPECT_EQ(out[0].packets[0] + out[0].packets[1], 1u);
  EXPECT_EQ(out[1].rule_id, 12u);
  EXPECT_EQ(out[2].rule_id, 0u);

  struct Refusal {
    std::function<void(pfioc_rulestats&)> change;
    int expect;
  } refusals[] = {
      {[](pfioc_rulestats& r) { r.buffer = 0; }, 22},
      {[](pfioc_rulestats& r) { r.ticket += 1; }, 16},
      {[](pfioc_rulestats& r) { r.action = PF_NAT + 200; }, 22},
      {[](pfioc_rulestats& r) { hxk_Strlcpy(r.anchor, "nowhere", 64); }, 22},
  };
  for (const Refusal& r : refusals) {
    pfioc_rulestats bad = rq;
    bad.count = 4;
    r.change(bad);
    EXPECT_EQ(Cmd(DIOCGETRULESTATS, &bad, PF_IOCTL_KERNEL_ADDRS), r.expect);
  }
  memset(out, 0, sizeof out);
  rq.count = 4;
  EXPECT_EQ(Cmd(DIOCGETRULESTATS, &rq, 0), 14);
  EXPECT_EQ(out[0].rule_id, 0u);
}

// The same through a device, as the pass-through brings it: the record is
// copied in, the entries reach the caller's own buffer by the user copy.
TEST_F(RuleReadsTest, RuleStatisticsReachAUserBufferThroughADevice) {
  struct Device {
    static HXK_ReturnStatus Ioctl(hxk_CharDevFile* file, uint32_t cmd, uint64_t arg, int32_t* result) {
      auto* kif = reinterpret_cast<pfi_kif*>(file->devPriv);
      pfioc_rulestats rq;
      if (HXK_ReturnStatus st = hxk_CopyFromUser(&rq, arg, sizeof rq); st != HXK_OK) return st;
      *result = pfioctl_buf(kif, cmd, &rq, sizeof rq, 2);
      if (*result) return HXK_OK;
      return hxk_CopyToUser(arg, &rq, sizeof rq);
    }
  };
  static const hxk_CharDevOps kOps = {nullptr, nullptr, Device::Ioctl, nullptr};
  hxk_CharDev dev = nullptr;
  ASSERT_EQ(hxk_CharDevRegister(1, "lumo-rulestats", &kOps, nullptr, reinterpret_cast<uint64_t>(kif()), &dev),
            HXK_OK);
  int fd = hxku_open("/dev/lumo-rulestats", 2);
  ASSERT_GE(fd, 0);
  pf_rulestat out[3] = {};
  pfioc_rulestats rq{};
  hxk_Strlcpy(rq.anchor, kL3Anchor, 64);
  rq.ticket = Ticket();
  rq.count = 3;
  rq.buffer = reinterpret_cast<uintptr_t>(out);
  EXPECT_EQ(hxku_ioctl(fd, DIOCGETRULESTATS, &rq), 0);
  EXPECT_EQ(rq.count, 3u);
  EXPECT_EQ(out[0].rule_id, 10u);
  EXPECT_EQ(out[2].rule_id, 12u);
  hxku_close(fd);
  hxk_CharDevUnregister(dev);
}

TEST_F(RuleReadsTest, AnchorsBelowAPath) {
  pfioc_ruleset rq{};
  ASSERT_EQ(Cmd(DIOCGETRULESETS, &rq, 0), 0);
  EXPECT_EQ(rq.nr, 1u);  // the layer-3 anchor
  rq.nr = 0;
  ASSERT_EQ(Cmd(DIOCGETRULESET, &rq, 0), 0);
  EXPECT_STREQ(rq.name, kL3Anchor);
  rq.nr = 1;
  EXPECT_EQ(Cmd(DIOCGETRULESET, &rq, 0), 16);
  hxk_Strlcpy(rq.path, kL3Anchor, sizeof rq.path);
  ASSERT_EQ(Cmd(DIOCGETRULESETS, &rq, 0), 0);
  EXPECT_EQ(rq.nr, 0u);
  hxk_Strlcpy(rq.path, "nowhere", sizeof rq.path);
  EXPECT_EQ(Cmd(DIOCGETRULESETS, &rq, 0), 22);
}

// In-place edits of an active list: each edit renews the ticket and
// renumbers the list, refusals change nothing.  The anchors, which the
// rule index mirrors, change only by transaction; the main ruleset, whose
// jump packets follow past any other rule, can be edited.
TEST_F(RuleReadsTest, ChangeRuleEditsTheActiveListInPlace) {
  auto main_req = [&](uint32_t action, uint32_t nr = 0) {
    pfioc_rule pr = Req(nr, 0, action);
    pr.anchor[0] = '\0';
    pfioc_rule cur = pr;
    EXPECT_EQ(Cmd(DIOCGETRULES, &cur, 0), 0);
    pr.ticket = cur.ticket;
    return pr;
  };
  Ip ip{.src = "10.0.0.1", .dst = "10.9.0.1"};
  auto dns = [&] { return Send(UdpFrame(ip, 1000, 53, {1}), PF_OUT, 1); };
  EXPECT_EQ(dns().rule_id, 11u);  // the anchor's UDP drop

  pfioc_rule t = main_req(6);
  uint32_t old_ticket = t.ticket;
  ASSERT_EQ(Cmd(DIOCCHANGERULE, &t), 0);
  EXPECT_EQ(t.ticket, old_ticket + 1);
  pfioc_rule stale_read = main_req(0);
  stale_read.ticket = old_ticket;
  EXPECT_EQ(Cmd(DIOCGETRULE, &stale_read, 0), 16);

  pfioc_rule head = main_req(1);
  head.rule = MakeRule({.id = 77, .action = PF_PASS, .proto = 17, .dport_op = PF_OP_EQ, .dport = {53}, .quick = 1});
  struct Refusal {
    const char* what;
    std::function<void(pfioc_rule&)> change;
    int expect;
  } refusals[] = {
      {"no such action", [](pfioc_rule& p) { p.action = 7; }, 22},
      {"stale ticket", [](pfioc_rule& p) { p.ticket -= 1; }, 22},
      {"stale pool ticket", [](pfioc_rule& p) { p.pool_ticket += 1; }, 16},
      {"no such rule", [](pfioc_rule& p) { p.action = 3, p.nr = 40; }, 22},
      {"indexed anchor", [](pfioc_rule& p) { hxk_Strlcpy(p.anchor, kL3Anchor, sizeof p.anchor); }, 22},
  };
  for (const Refusal& r : refusals) {
    pfioc_rule p = head;
    r.change(p);
    if (std::string(r.what) == "indexed anchor") p.ticket = Ticket();
    EXPECT_EQ(Cmd(DIOCCHANGERULE, &p), r.expect) << r.what;
  }
  EXPECT_EQ(dns().rule_id, 11u);

  ASSERT_EQ(Cmd(DIOCCHANGERULE, &head), 0);
  EXPECT_EQ(dns().rule_id, 11u);  // still through the jump
  pfioc_rule after = main_req(4, 0);
  after.rule = MakeRule({.id = 78, .action = PF_PASS, .quick = 1});
  ASSERT_EQ(Cmd(DIOCCHANGERULE, &after), 0);
  for (uint32_t nr : {0u, 1u}) {
    pfioc_rule r = main_req(0, nr);
    ASSERT_EQ(Cmd(DIOCGETRULE, &r, 0), 0);
    EXPECT_EQ(r.rule.rule_id, 77 + nr);
    EXPECT_EQ(r.rule.nr, nr);
  }
  pfioc_rule rm78 = main_req(5, 1);
  ASSERT_EQ(Cmd(DIOCCHANGERULE, &rm78), 0);

  pfioc_rule rm = main_req(5, uint32_t(-1));
  rm.rule.rule_id = 77;
  ASSERT_EQ(Cmd(DIOCCHANGERULE, &rm), 0);
  EXPECT_EQ(dns().rule_id, 11u);
  pfioc_rule count = main_req(0);
  ASSERT_EQ(Cmd(DIOCGETRULES, &count, 0), 0);
  EXPECT_EQ(count.nr, 1u);  // the jump into the anchor, renumbered from 0
}

// A read by number answers from the list as the last commit or edit left
// it: a shorter list refuses the numbers it lost, a longer one serves its
// new last rule, and an edit in place moves every later rule down by one.
TEST_F(RuleReadsTest, ReadsByNumberFollowEachChangeOfTheList) {
  auto read = [&](const char* anchor, uint32_t nr, uint32_t* id) {
    pfioc_rule pr = Req(nr);
    hxk_Strlcpy(pr.anchor, anchor, sizeof pr.anchor);
    pfioc_rule cur = pr;
    EXPECT_EQ(Cmd(DIOCGETRULES, &cur, 0), 0);
    pr.ticket = cur.ticket;
    int err = Cmd(DIOCGETRULE, &pr, 0);
    *id = err ? 0 : pr.rule.rule_id;
    return err;
  };
  struct Step {
    std::vector<RuleDesc> rules;
    std::vector<std::pair<uint32_t, uint32_t>> reads;  // number, rule id (0: refused)
  } steps[] = {
      {{{.id = 20}, {.id = 21}}, {{0, 20}, {1, 21}, {2, 0}}},
      {{{.id = 30}, {.id = 31}, {.id = 32}, {.id = 33}}, {{3, 33}, {4, 0}}},
      {{}, {{0, 0}}},
  };
  for (const Step& s : steps) {
    ASSERT_EQ(Load(s.rules), 0);
    for (auto [nr, want] : s.reads) {
      uint32_t id;
      EXPECT_EQ(read(kL3Anchor, nr, &id), want ? 0 : 16) << nr;
      EXPECT_EQ(id, want) << nr;
    }
  }

  ASSERT_EQ(Load({RuleDesc{.id = 40}}), 0);
  auto change = [&](uint32_t action, uint32_t nr, uint32_t id) {
    pfioc_rule pr = Req(nr, 0, action);
    pr.anchor[0] = '\0';
    pfioc_rule cur = pr;
    EXPECT_EQ(Cmd(DIOCGETRULES, &cur, 0), 0);
    pr.ticket = cur.ticket;
    pr.rule = MakeRule({.id = id, .action = PF_PASS, .quick = 1});
    return Cmd(DIOCCHANGERULE, &pr);
  };
  ASSERT_EQ(change(1, 0, 77), 0);  // at the head: 77, the jump
  ASSERT_EQ(change(1, 0, 76), 0);  // 76, 77, the jump
  uint32_t jump_id;
  ASSERT_EQ(read("", 2, &jump_id), 0);
  ASSERT_EQ(change(5, 0, 0), 0);  // 76 removed
  uint32_t id;
  EXPECT_EQ(read("", 0, &id), 0);
  EXPECT_EQ(id, 77u);
  EXPECT_EQ(read("", 1, &id), 0);
  EXPECT_EQ(id, jump_id);
  EXPECT_EQ(read("", 2, &id), 16);
}

// Older rule records: what each layout keeps, and the rulesets export
// through the size query, the export and its refusals.
TEST_F(RuleReadsTest, OlderRuleRecordsAndTheRulesetsExport) {
  std::vector<uint8_t> old(PF_RULE_V500_SIZE, 0xaa);
  pfioc_rule cur;
  ASSERT_EQ(pf_rule_from_version(500, old.data(), &cur), 0);
  auto* c = reinterpret_cast<uint8_t*>(&cur);
  EXPECT_EQ(c[144], 1);  // made from a version-500 record
  for (size_t i = 544; i < 608; ++i) ASSERT_EQ(c[i], 0) << i;  // no skip steps
  for (uint32_t v : {5u, 6u}) {
    ASSERT_EQ(pf_rule_from_version(v, old.data(), &cur), 0);
    EXPECT_EQ(c[144], 0);
    EXPECT_EQ(c[1000], v == 6 ? 0xaa : 0) << v;  // version 5 has no counters there
  }
  EXPECT_EQ(pf_rule_from_version(1000, old.data(), &cur), 22);
  // A rule survives each layout in what the layout keeps.
  pfioc_rule in{};
  in.rule = MakeRule({.id = 4242, .action = PF_DROP, .dir = PF_OUT, .proto = 6, .src = "10.3.0.0/16"});
  for (uint32_t v : {5u, 6u, 500u}) {
    std::vector<uint8_t> rec(pf_rule_record_size(v));
    ASSERT_EQ(pf_rule_to_version(v, &in, rec.data()), 0);
    ASSERT_EQ(pf_rule_from_version(v, rec.data(), &cur), 0);
    EXPECT_EQ(cur.rule.rule_id, 4242u) << v;
    EXPECT_EQ(cur.rule.action, PF_DROP) << v;
    EXPECT_EQ(cur.rule.proto, 6) << v;
    EXPECT_EQ(memcmp(&cur.rule.src.addr, &in.rule.src.addr, 40), 0) << v;
  }

  uint32_t version = kif()->export_version;
  kif()->export_version = 500;
  pfioc_rulesets_export q{};
  ASSERT_EQ(Cmd(DIOCRULESETSEXPORT, &q), 0);
  EXPECT_EQ(q.rule_size, 1024u);
  // The main ruleset's jump and the anchor's three rules.
  EXPECT_EQ(q.count, 2u);
  EXPECT_EQ(q.size, 16 + 152 + 1024 + 152 + 3 * 1024u);
  std::vector<uint64_t> buf(q.size / 8 + 1);
  auto* io = reinterpret_cast<pfioc_rulesets_export*>(buf.data());
  *io = q;
  ASSERT_EQ(pfioctl_buf(kif(), DIOCRULESETSEXPORT, io, q.size, 2), 0);
  EXPECT_EQ(io->size, q.size);
  EXPECT_EQ(io->count, 2u);
  const uint8_t* anchor_block = reinterpret_cast<uint8_t*>(io + 1) + 152 + 1024;
  uint32_t head[6];
  memcpy(head, anchor_block, sizeof head);
  EXPECT_EQ(head[0], 0u);
  EXPECT_EQ(head[1], 3u);
  EXPECT_EQ(head[5], 152 + 3 * 1024u);
  EXPECT_STREQ(reinterpret_cast<const char*>(anchor_block + 24), kL3Anchor);
  pfioc_rule first;
  ASSERT_EQ(pf_rule_from_version(500, anchor_block + 152, &first), 0);
  EXPECT_EQ(first.rule.rule_id, 10u);
  EXPECT_STREQ(first.anchor, kL3Anchor);

  struct Refusal {
    uint32_t size, ticket_delta, version;
    int expect;
  } refusals[] = {
      {16, 0, 500, 28},   // room for the head only
      {15, 0, 500, 22},
      {q.size, 1, 500, 16},
      {q.size, 0, 1000, 22},
  };
  for (const Refusal& r : refusals) {
    kif()->export_version = r.version;
    *io = q;
    io->size = r.size;
    io->ticket += r.ticket_delta;
    EXPECT_EQ(Cmd(DIOCRULESETSEXPORT, io), r.expect) << r.size << " " << r.version;
  }
  kif()->export_version = version;
}

// Reloading the same rules keeps their counters; a rule that changed in
// what it matches starts again from zero.
TEST_F(CommandsTest, ReloadedRulesKeepTheirCounters) {
  auto commit = [&](const std::vector<RuleDesc>& descs) {
    Tx tx = FilterTx();
    ASSERT_EQ(Cmd(DIOCXBEGIN, &tx), 0);
    for (const RuleDesc& d : descs) {
      pfioc_rule pr{};
      pr.ticket = tx.e.ticket;
      hxk_Strlcpy(pr.anchor, kL3Anchor, sizeof pr.anchor);
      pr.rule = MakeRule(d);
      ASSERT_EQ(Cmd(DIOCADDRULE, &pr), 0);
    }
    ASSERT_EQ(Cmd(DIOCXCOMMIT, &tx), 0);
  };
  auto packets = [&](uint32_t id) {
    pf_ruleset* rs = pf_find_ruleset(kif(), kL3Anchor);
    for (pf_rule* r = rs->rules[PF_RULESET_FILTER].active.ptr->first; r; r = pf_rulequeue::next(r)) {
      if (r->rule_id == id) return r->packets[0] + r->packets[1];
    }
    return uint64_t(-1);
  };
  ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .proto = 17}, RuleDesc{.id = 2, .action = PF_PASS}}), 0);
  Ip ip{.src = "10.0.0.1", .dst = "10.9.0.1"};
  for (int i = 0; i < 3; ++i) Send(UdpFrame(ip, 1000, 53, {1}), PF_OUT, 1);
  Send(TcpFrame(ip, Tcp{.flags = TH_SYN}), PF_OUT, 1);
  ASSERT_EQ(packets(1), 3u);
  ASSERT_EQ(packets(2), 1u);
  commit({RuleDesc{.id = 1, .action = PF_PASS, .proto = 17}, RuleDesc{.id = 2, .action = PF_PASS, .dir = PF_OUT}});
  EXPECT_EQ(packets(1), 3u);
  EXPECT_EQ(packets(2), 0u);  // now an outbound rule: not the same rule
}

// The packet path enters one layer-3 anchor and looks its rules up in the
// filter's one layer-3 index: a commit of another anchor's list must neither
// empty that index nor put its own rules into it.
TEST_F(CommandsTest, OtherAnchorsCommitKeepsTheEnteredAnchorsIndex) {
  ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .proto = 17, .dport_op = PF_OP_EQ, .dport = {53}},
                  RuleDesc{.id = 2, .action = PF_DROP, .dst = "10.9.0.0/16"}}),
            0);
  Ip ip{.src = "10.0.0.1", .dst = "10.9.0.1"};
  Bytes blocked = UdpFrame(ip, 1000, 99, {1});
  ASSERT_EQ(Send(blocked, PF_OUT, 1).rule_id, 2u);
  Tx tx = FilterTx();
  hxk_Strlcpy(tx.e.anchor, "other", sizeof tx.e.anchor);
  ASSERT_EQ(Cmd(DIOCXBEGIN, &tx), 0);
  pfioc_rule pr{};
  pr.ticket = tx.e.ticket;
  hxk_Strlcpy(pr.anchor, "other", sizeof pr.anchor);
  pr.rule = MakeRule({.id = 7, .action = PF_PASS, .dst = "10.9.0.1/32"});
  ASSERT_EQ(Cmd(DIOCADDRULE, &pr), 0);
  ASSERT_EQ(Cmd(DIOCXCOMMIT, &tx), 0);
  Verdict v = Send(blocked, PF_OUT, 1);
  EXPECT_EQ(v.disposition, PF_DISP_DROP);
  EXPECT_EQ(v.rule_id, 2u);
  EXPECT_EQ(Send(UdpFrame(ip, 1000, 53, {1}), PF_OUT, 1).rule_id, 1u);
  // The entered anchor's own commit still rebuilds the index.
  ASSERT_EQ(Load({RuleDesc{.id = 3, .action = PF_DROP, .dst = "10.9.0.1/32"}}), 0);
  EXPECT_EQ(Send(blocked, PF_OUT, 1).rule_id, 3u);
}

// The index holds the rules of the anchor the main ruleset jumped to when it
// was built.  Once the jump moves, that anchor's commits no longer swap the
// index in, yet the rules they free must leave it: the live set when the
// anchor reloads, the staged set when its open transaction rolls back.
class JumpMovesTest : public CommandsTest {
 protected:
  int Add(uint32_t ticket, const char* anchor, const char* call, const pf_rule& r) {
    pfioc_rule pr{};
    pr.ticket = ticket;
    hxk_Strlcpy(pr.anchor, anchor, sizeof pr.anchor);
    hxk_Strlcpy(pr.anchor_call, call, sizeof pr.anchor_call);
    pr.rule = r;
    return Cmd(DIOCADDRULE, &pr);
  }
  // One list of one anchor replaced by `rules`.
  int Replace(const char* anchor, int rs_num, const std::vector<pf_rule>& rules) {
    Tx tx = FilterTx();
    tx.e.rs_num = rs_num;
    hxk_Strlcpy(tx.e.anchor, anchor, sizeof tx.e.anchor);
    if (int err = Cmd(DIOCXBEGIN, &tx)) return err;
    for (const pf_rule& r : rules) {
      if (int err = Add(tx.e.ticket, anchor, "", r)) return err;
    }
    return Cmd(DIOCXCOMMIT, &tx);
  }
  int JumpTo(const char* anchor) {
    Tx tx = FilterTx();
    tx.e.anchor[0] = '\0';
    if (int err = Cmd(DIOCXBEGIN, &tx)) return err;
    pf_rule jump{};
    jump.action = PF_PASS;
    jump.rtable_id = -1;
    jump.rule_id = 0xffff;
    if (int err = Add(tx.e.ticket, "", anchor, jump)) return err;
    return Cmd(DIOCXCOMMIT, &tx);
  }
  uint32_t Judged(const std::string& dst, uint16_t dport) {
    return Send(UdpFrame(Ip{.src = "10.0.0.1", .dst = dst}, 1000, dport, {1}), PF_OUT, 1).rule_id;
  }
};

TEST_F(JumpMovesTest, AReloadOfTheAnchorLeftFreesNothingTheIndexStillNames) {
  ASSERT_EQ(ReplaceTable(kif(), "t", {AddrRec("10.9.0.0/16")}, "", PFR_TFLAG_PERSIST), 0);
  ASSERT_EQ(Load({RuleDesc{.id = 2, .action = PF_DROP, .dst = "10.9.0.1/32"},
                  RuleDesc{.id = 4, .action = PF_PASS, .proto = 17, .dst = "<t>", .dport_op = PF_OP_EQ, .dport = {53}}}),
            0);
  ASSERT_EQ(Judged("10.9.0.1", 99), 2u);
  ASSERT_EQ(Judged("10.9.0.5", 53), 4u);
  ASSERT_EQ(JumpTo("other"), 0);
  uint32_t none = Judged("10.7.0.1", 99);
  ASSERT_EQ(Replace(kL3Anchor, PF_RULESET_FILTER, {MakeRule({.id = 3, .action = PF_DROP, .dst = "10.9.0.1/32"})}), 0);
  // The packets enter the anchor the jump names, which holds no rule.
  EXPECT_EQ(Judged("10.9.0.1", 99), none);
  EXPECT_EQ(Judged("10.9.0.5", 53), none);
  ASSERT_EQ(Replace("other", PF_RULESET_FILTER, {MakeRule({.id = 5, .action = PF_DROP, .dst = "10.9.0.1/32"})}), 0);
  EXPECT_EQ(Judged("10.9.0.1", 99), 5u);
  EXPECT_EQ(Judged("10.9.0.5", 53), none);
}

TEST_F(JumpMovesTest, ARollbackOfTheAnchorLeftFreesNothingTheStagedIndexNames) {
  ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS}}), 0);
  Tx staged = FilterTx();
  ASSERT_EQ(Cmd(DIOCXBEGIN, &staged), 0);
  ASSERT_EQ(Add(staged.e.ticket, kL3Anchor, "", MakeRule({.id = 2, .action = PF_DROP, .dst = "10.9.0.1/32"})), 0);
  ASSERT_EQ(JumpTo("other"), 0);
  uint32_t none = Judged("10.9.0.1", 99);
  ASSERT_EQ(Cmd(DIOCXROLLBACK, &staged), 0);
  // A transaction of the entered anchor that leaves its filter list alone
  // puts the staged set live.
  ASSERT_EQ(Replace("other", PF_RULESET_IDP, {}), 0);
  EXPECT_EQ(Judged("10.9.0.1", 99), none);
}

// The main ruleset's own begin empties the staged rule-id index while
// another anchor's rules are staged; those rules must leave the index all
// the same once they are freed.
TEST_F(JumpMovesTest, RulesStagedAcrossTheMainRulesetsBeginLeaveTheIndexWhenFreed) {
  ASSERT_EQ(Replace("", PF_RULESET_FILTER, {MakeRule({.id = 1, .action = PF_PASS})}), 0);
  Tx staged = FilterTx();
  ASSERT_EQ(Cmd(DIOCXBEGIN, &staged), 0);
  ASSERT_EQ(Add(staged.e.ticket, kL3Anchor, "", MakeRule({.id = 2, .action = PF_DROP, .dst = "10.9.0.1/32"})), 0);
  ASSERT_EQ(JumpTo(kL3Anchor), 0);
  ASSERT_EQ(Cmd(DIOCXCOMMIT, &staged), 0);
  ASSERT_EQ(Judged("10.9.0.1", 99), 2u);
  ASSERT_EQ(JumpTo("other"), 0);
  uint32_t none = Judged("10.7.0.1", 99);
  ASSERT_EQ(Replace(kL3Anchor, PF_RULESET_FILTER, {MakeRule({.id = 3, .action = PF_DROP, .dst = "10.9.0.1/32"})}), 0);
  EXPECT_EQ(Judged("10.9.0.1", 99), none);
}

// The pool buffer goes to the next rule added; a loaded rule's pool reads
// back by count and by index, its table entry bound to the ruleset.
TEST_F(CommandsTest, PoolBufferGoesToTheNextRule) {
  ASSERT_EQ(ReplaceTable(kif(), "pooltbl", {AddrRec("10.5.0.0/16"), AddrRec("10.6.0.1")}), 0);
  Tx tx = FilterTx();
  ASSERT_EQ(Cmd(DIOCXBEGIN, &tx), 0);
  pfioc_pooladdr pp{};
  ASSERT_EQ(Cmd(DIOCBEGINADDRS, &pp), 0);
  uint32_t pool_ticket = pp.ticket;
  auto entry = [&](uint8_t type, const char* what) {
    pfioc_pooladdr a{};
    a.ticket = pool_ticket;
    pf_pooladdr pa{};
    pa.addr.type = type;
    if (type == PF_ADDR_TABLE) {
      hxk_Strlcpy(pa.addr.v.tblname, what, sizeof pa.addr.v.tblname);
    } else {
      pa.addr.v.a.addr = Addr(what);
      memset(&pa.addr.v.a.mask, 0xff, 4);
    }
    pa.kif = reinterpret_cast<pfi_kif*>(0x1234);  // never taken from the caller
    memcpy(a.addr, &pa, sizeof pa);
    return a;
  };
  pfioc_pooladdr lit = entry(PF_ADDR_ADDRMASK, "192.0.2.7"), tbl = entry(PF_ADDR_TABLE, "pooltbl");
  pfioc_pooladdr dyn = entry(PF_ADDR_DYNIFTL, "");
  pfioc_pooladdr stale = lit;
  stale.ticket = pool_ticket - 1;
  EXPECT_EQ(Cmd(DIOCADDADDR, &stale), 16);
  EXPECT_EQ(Cmd(DIOCADDADDR, &dyn), 22);
  ASSERT_EQ(Cmd(DIOCADDADDR, &lit), 0);
  ASSERT_EQ(Cmd(DIOCADDADDR, &tbl), 0);
  pfioc_rule pr{};
  pr.ticket = tx.e.ticket;
  pr.pool_ticket = pool_ticket - 1;
  hxk_Strlcpy(pr.anchor, kL3Anchor, sizeof pr.anchor);
  pr.rule = MakeRule({.id = 5, .action = PF_PASS});
  EXPECT_EQ(Cmd(DIOCADDRULE, &pr), 16);
  pr.pool_ticket = pool_ticket;
  ASSERT_EQ(Cmd(DIOCADDRULE, &pr), 0);
  EXPECT_TRUE(kif()->pool_buf.empty());
  ASSERT_EQ(Cmd(DIOCXCOMMIT, &tx), 0);

  pfioc_rule rules{};
  hxk_Strlcpy(rules.anchor, kL3Anchor, sizeof rules.anchor);
  ASSERT_EQ(Cmd(DIOCGETRULES, &rules, 0), 0);
  pfioc_pooladdr q{};
  hxk_Strlcpy(q.anchor, kL3Anchor, sizeof q.anchor);
  q.r_action = PF_PASS;
  q.ticket = rules.ticket;
  ASSERT_EQ(Cmd(DIOCGETADDRS, &q, 0), 0);
  EXPECT_EQ(q.nr, 2u);
  q.nr = 1;
  ASSERT_EQ(Cmd(DIOCGETADDR, &q, 0), 0);
  pf_pooladdr got;
  memcpy(&got, q.addr, sizeof got);
  EXPECT_EQ(got.addr.type, PF_ADDR_TABLE);
  EXPECT_LE(got.addr.p.tblcnt, 0xffffffffu);  // a count (or -1), not the table's address
  EXPECT_EQ(got.kif, nullptr);
  q.nr = 2;
  EXPECT_EQ(Cmd(DIOCGETADDR, &q, 0), 16);
  q.nr = 0;
  q.ticket = rules.ticket + 1;
  EXPECT_EQ(Cmd(DIOCGETADDR, &q, 0), 16);
  // A new buffer throws away what a client staged and never used.
  ASSERT_EQ(Cmd(DIOCBEGINADDRS, &pp), 0);
  lit.ticket = pp.ticket;
  ASSERT_EQ(Cmd(DIOCADDADDR, &lit), 0);
  ASSERT_EQ(Cmd(DIOCBEGINADDRS, &pp), 0);
  EXPECT_TRUE(kif()->pool_buf.empty());
}

// Bursts on four threads while a 1k-rule list is replaced again and
// again.  Only a list's last rule matches the packets, so a verdict from
// any other rule means a packet walked a list half built.  A commit with a stale ticket in between must change
// nothing the packets see.
TEST_F(CommandsTest, CommitUnderLoadShowsOnlyWholeLists) {
  constexpr uint32_t kRules = 1000, kStride = 10000;
  auto list = [&](uint32_t gen) {
    std::vector<RuleDesc> rules;
    for (uint32_t i = 0; i + 1 < kRules; ++i) {
      rules.push_back(RuleDesc{.id = gen * kStride + i, .action = PF_DROP, .proto = 17, .dport_op = PF_OP_EQ,
                               .dport = {uint16_t(10000 + i)}});
    }
    rules.push_back(RuleDesc{.id = gen * kStride + kRules - 1, .action = PF_PASS});
    return rules;
  };
  ASSERT_EQ(Load(list(1)), 0);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0}, torn{0};
  std::atomic<uint32_t> gens_seen{0};  // bit g: a verdict of list g
  auto sender = [&](int n) {
    hxk::Host::Scope scope(host());
    Ip ip{.src = "10.0.2." + std::to_string(n + 1), .dst = "10.0.0.2"};
    for (uint32_t i = 0; !stop.load(); ++i) {
      Verdict v = Send(UdpFrame(ip, uint16_t(2000 + i % 512), 53, {1}), PF_OUT, 1);
      if (v.disposition != PF_DISP_PASS || v.rule_id % kStride != kRules - 1) torn.fetch_add(1);
      gens_seen.fetch_or(1u << (v.rule_id / kStride % 32));
      sent.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; ++n) threads.emplace_back(sender, n);
  Tx stale = FilterTx(), fresh = FilterTx();
  for (uint32_t gen = 2; gen <= 8; ++gen) {
    uint64_t seen = sent.load();
    ASSERT_TRUE(ozn::testing::Eventually([&] { return sent.load() >= seen + 40; }));
    if (gen == 5) {
      // Two writers: the first one's ticket is stale once the second begins.
      pf_ruleset* rs = pf_find_ruleset(kif(), kL3Anchor);
      ASSERT_NE(rs, nullptr);
      uint32_t active_ticket = rs->rules[PF_RULESET_FILTER].active.ticket;
      ASSERT_EQ(Cmd(DIOCXBEGIN, &stale), 0);
      ASSERT_EQ(Cmd(DIOCXBEGIN, &fresh), 0);
      EXPECT_EQ(Cmd(DIOCXCOMMIT, &stale), 16);
      EXPECT_EQ(rs->rules[PF_RULESET_FILTER].active.ticket, active_ticket);
      EXPECT_EQ(rs->rules[PF_RULESET_FILTER].active.rcount, kRules);
      seen = sent.load();
      ASSERT_TRUE(ozn::testing::Eventually([&] { return sent.load() >= seen + 40; }));
      EXPECT_EQ(Cmd(DIOCXROLLBACK, &fresh), 0);
    }
    ASSERT_EQ(Load(list(gen)), 0);
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0u);
  // Packets met every list but the last, which they may not have reached.
  EXPECT_EQ(gens_seen.load() & 0x7e, 0x7eu);
}

}  // namespace
}  // namespace lumo::testing
