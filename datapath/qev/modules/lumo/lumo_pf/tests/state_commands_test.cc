// Connection requests against states made by real packets: reading them
// out in pages with relative or exported times, the action export
// carries, the actions set on named states, clearing, and records that
// overrun their buffer refused before anything changes.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine_fixture.h"
#include "lumo_pf/pf_export.h"
#include "hxkuser/hxku.h"

namespace lumo::testing {
namespace {

// Makes five UDP states with real packets, then reads, marks and clears them through the state
// commands. Most tests read with a Copy, a header with room for records behind it, and compare
// states by id or by position between two readings. The len field is room on the way in and bytes
// written on the way out, so a request used again needs its room checked or restated. The export
// tests set the filter's export_version first, because it decides the record layout they then
// decode.
constexpr uint32_t kStates = 5;

class StateCommandsTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_EQ(Load({RuleDesc{.id = 7, .action = PF_PASS, .af = PF_AF_INET, .keep_state = 1}}), 0);
    // The frames differ only in source port, so each makes a state of its own, with ports 5000 to
    // 5004.
    for (uint16_t i = 0; i < kStates; ++i) Send(UdpFrame(Ip{}, uint16_t(5000 + i), 53, {}), PF_OUT);
    ASSERT_EQ(States(), kStates);
  }
  int Cmd(uint32_t cmd, void* rec, int access = 2) { return pfioctl(kif(), nullptr, cmd, rec, access, nullptr); }

  // A copy request with room for `room` records behind it.
  struct Copy {
    // Allocates the header and room records, and states the same room in bytes in len. A room of 0
    // turns the request into a question about the size needed.
    explicit Copy(uint32_t room) : buf(sizeof(pfioc_flows) + room * PF_EXPORTED_STATE_SIZE) {
      head()->len = room * PF_EXPORTED_STATE_SIZE;
    }
    pfioc_flows* head() { return reinterpret_cast<pfioc_flows*>(buf.data()); }
    // Records start right behind the header. The index steps by sizeof(pf_state_export), so this
    // works only for layouts with that record size; the version 5, 6 and 500 exports are decoded
    // by hand instead.
    pf_state_export* rec(uint32_t i) { return reinterpret_cast<pf_state_export*>(head() + 1) + i; }
    // Meaningful only after a command has replaced the room in len with the bytes it wrote.
    uint32_t used() { return head()->len / PF_EXPORTED_STATE_SIZE; }
    std::vector<uint8_t> buf;
  };
  uint32_t Epoch() {
    hxk_TimeVal tv;
    hxk_GetTimeOfDay(&tv);
    return uint32_t(tv.sec);
  }
};

TEST_F(StateCommandsTest, GetStatesPagesFromAnIdWithRelativeTimes) {
  // With no room at all, the command writes no record and answers with the bytes that all five
  // states would take.
  Copy size(0);
  ASSERT_EQ(Cmd(DIOCGETSTATES, size.head(), 0), 0);
  EXPECT_EQ(size.head()->len, kStates * PF_EXPORTED_STATE_SIZE);

  Copy page(2);
  ASSERT_EQ(Cmd(DIOCGETSTATES, page.head(), 0), 0);
  ASSERT_EQ(page.head()->len, 2 * PF_EXPORTED_STATE_SIZE);
  std::vector<uint16_t> ports;
  for (uint32_t i = 0; i < 2; ++i) {
    const pf_state_export* e = page.rec(i);
    EXPECT_EQ(e->rule_id, 7u);
    EXPECT_STREQ(e->ifname, kif()->pfik_name);
    // Age and time left, not instants: both small next to an epoch time.
    EXPECT_LE(e->creation, 5u);
    EXPECT_GT(e->expire, 0u);
    // Each state has seen a single packet, so the first-packet timeout is the upper bound of the
    // time left.
    EXPECT_LE(e->expire, kif()->default_rule.timeout[PFTM_UDP_FIRST_PACKET]);
    ports.push_back(__builtin_bswap16(e->lan.port));
  }
  // The next page starts past the last id read and holds the rest.
  Copy rest(kStates);
  // The id is kept in network byte order, so it is swapped to host order, raised by one and
  // swapped back. An id of 2 becomes 3 this way; adding 1 to the raw value on a little-endian host
  // would change its highest byte. The start id is inclusive, so without the step the last record
  // would be read twice.
  rest.head()->start_id = __builtin_bswap64(__builtin_bswap64(page.rec(1)->id) + 1);
  ASSERT_EQ(Cmd(DIOCGETSTATES, rest.head(), 0), 0);
  ASSERT_EQ(rest.used(), kStates - 2);
  for (uint32_t i = 0; i < rest.used(); ++i) ports.push_back(__builtin_bswap16(rest.rec(i)->lan.port));
  // The ports need not arrive in order. Once sorted, they match 5000 to 5004 only if the two pages
  // together returned each state exactly once.
  std::sort(ports.begin(), ports.end());
  for (uint16_t i = 0; i < kStates; ++i) EXPECT_EQ(ports[i], 5000 + i);
  // Less room than one record copies none.
  Copy tiny(1);
  // A room that is short but not 0 yields a length of 0, unlike the size question above, which a
  // room of exactly 0 asks.
  tiny.head()->len = PF_EXPORTED_STATE_SIZE - 1;
  ASSERT_EQ(Cmd(DIOCGETSTATES, tiny.head(), 0), 0);
  EXPECT_EQ(tiny.head()->len, 0u);
}

// A state no longer matched (its key taken by a newer one) is left out of
// every reading, whichever request reads.
TEST_F(StateCommandsTest, StatesNoLongerMatchedAreLeftOutOfEveryReading) {
  pf_state* hidden = kif()->state_list.first;
  ASSERT_NE(hidden, nullptr);
  // The flag is set by hand, in place of the newer state that would take the key.
  hidden->state_flags |= PFSTATE_NOMATCH;
  for (uint32_t cmd : {DIOCGETSTATES, DIOCGETFLOWS, DIOCEXPORTSTATES}) {
    Copy all(kStates);
    ASSERT_EQ(Cmd(cmd, all.head(), 0), 0) << std::hex << cmd;
    ASSERT_EQ(all.used(), kStates - 1) << std::hex << cmd;
    for (uint32_t i = 0; i < all.used(); ++i) EXPECT_NE(all.rec(i)->id, hidden->id) << std::hex << cmd;
  }
  hidden->state_flags &= ~PFSTATE_NOMATCH;
}

TEST_F(StateCommandsTest, ExportCarriesTheActionToApplyAndEpochTimes) {
  // At this version the exported records have the pf_state_export layout, which Copy can index.
  kif()->export_version = 1100;
  uint32_t action[2] = {13, 0};
  ASSERT_EQ(Cmd(DIOCSETDEFAULTSTATEACTION, action), 0);

  Copy all(kStates);
  ASSERT_EQ(Cmd(DIOCGETSTATES, all.head(), 0), 0);
  ASSERT_EQ(all.used(), kStates);
  // One state asked for a drop it has not applied yet; one by its hosts
  // had its action set outright; a third lookup names nothing.
  struct {
    pfioc_state_actions head;
    pfioc_state_action e[3];
  } set{};
  set.head.count = 3;
  set.e[0].lookup = PF_STATE_BY_ID;
  set.e[0].id = all.rec(0)->id;
  set.e[0].flag = 2;
  set.e[0].action = PF_DROP;
  set.e[1].lookup = PF_STATE_BY_KEY;
  // From lan on, the export record is laid out like the lookup key, so one copy fills it. The
  // direction has to be set afterwards, because the copy writes over it.
  memcpy(&set.e[1].key, &all.rec(1)->lan, sizeof set.e[1].key);
  set.e[1].key.direction = PF_STATE_CMP_OUT;
  set.e[1].flag = 1;
  set.e[1].action = PF_PASS;
  set.e[2].lookup = 2;
  set.e[2].id = all.rec(2)->id;
  // Entries succeed or fail one by one: the command returns 0 although the third entry ends in
  // EINVAL, so a caller has to look at each result.
  ASSERT_EQ(Cmd(DIOCSETSTATEACTION, &set), 0);
  EXPECT_EQ(set.e[0].result, 0);
  EXPECT_EQ(set.e[1].result, 0);
  EXPECT_EQ(set.e[2].result, EINVAL);

  Copy out(kStates);
  ASSERT_EQ(Cmd(DIOCEXPORTSTATES, out.head(), 0), 0);
  ASSERT_EQ(out.used(), kStates);
  // Taken after the export, so that no creation time can lie beyond it.
  uint32_t now = Epoch();
  // Three outcomes are told apart by id. The state set with flag 2 exports flags 3 and its drop,
  // the one set with flag 1 exports flags 1 and its pass, and the others show the default, flags 1
  // with action 13.
  for (uint32_t i = 0; i < kStates; ++i) {
    const pf_state_export* e = out.rec(i);
    if (e->id == all.rec(0)->id) {
      EXPECT_EQ(e->action_flags, 3) << i;
      EXPECT_EQ(e->action, PF_DROP) << i;
    } else if (e->id == all.rec(1)->id) {
      EXPECT_EQ(e->action_flags, 1) << i;
      EXPECT_EQ(e->action, PF_PASS) << i;
    } else {
      EXPECT_EQ(e->action_flags, 1) << i;
      EXPECT_EQ(e->action, 13) << i;
    }
    EXPECT_LE(e->creation, now);
    EXPECT_GE(e->creation, now - 5);
    EXPECT_GT(e->expire, now - 1);
    EXPECT_EQ(e->rtt_us, 0u);
  }
  // Export alone does not give the states the default.
  Copy again(kStates);
  // The plain reading still shows flags of 0 for these states, so the default was filled into the
  // exported records only.
  ASSERT_EQ(Cmd(DIOCGETSTATES, again.head(), 0), 0);
  for (uint32_t i = 0; i < kStates; ++i) {
    if (again.rec(i)->id != all.rec(0)->id && again.rec(i)->id != all.rec(1)->id) {
      EXPECT_EQ(again.rec(i)->action_flags, 0);
    }
  }
  // With no default, a state without an action exports none.
  action[0] = 0xffffffff;
  ASSERT_EQ(Cmd(DIOCSETDEFAULTSTATEACTION, action), 0);
  // The room need not be restated: the previous export filled all five records, so len still holds
  // that size.
  ASSERT_EQ(Cmd(DIOCEXPORTSTATES, out.head(), 0), 0);
  for (uint32_t i = 0; i < out.used(); ++i) {
    // This state's own setting was refused above, so nothing but the default could have given it
    // an action.
    if (out.rec(i)->id == all.rec(2)->id) {
      EXPECT_EQ(out.rec(i)->action_flags, 0);
    }
  }
}

TEST_F(StateCommandsTest, DefaultActionReadsBackAndRefusesOthers) {
  uint32_t io[2] = {};
  ASSERT_EQ(Cmd(DIOCGETDEFAULTSTATEACTION, io), 0);
  // A new filter starts with 0xffffffff, the value that stands for no default.
  EXPECT_EQ(io[0], 0xffffffffu);
  for (uint32_t v : {0u, 1u, 13u, 0xffffffffu}) {
    io[0] = v;
    ASSERT_EQ(Cmd(DIOCSETDEFAULTSTATEACTION, io), 0) << v;
    // Overwritten with a value that is never set, so that the comparison proves the read filled it
    // in.
    io[0] = 77;
    ASSERT_EQ(Cmd(DIOCGETDEFAULTSTATEACTION, io), 0);
    EXPECT_EQ(io[0], v);
  }
  io[0] = 1;
  ASSERT_EQ(Cmd(DIOCSETDEFAULTSTATEACTION, io), 0);
  // These lie next to the accepted values 0, 1, 13 and 0xffffffff, so a check by range would let
  // some of them through.
  for (uint32_t bad : {2u, 12u, 14u, 0xfffffffeu}) {
    io[0] = bad;
    EXPECT_EQ(Cmd(DIOCSETDEFAULTSTATEACTION, io), EINVAL) << bad;
  }
  EXPECT_EQ(kif()->default_state_action, 1u);
}

TEST_F(StateCommandsTest, ExportForAVersion500ReaderReadsBackAsExported) {
  uint32_t action[2] = {13, 0};
  ASSERT_EQ(Cmd(DIOCSETDEFAULTSTATEACTION, action), 0);
  kif()->export_version = 1100;
  Copy cur(kStates);
  // The same states are exported at version 1100 first, as the reference that the older records
  // are compared with, index by index.
  ASSERT_EQ(Cmd(DIOCEXPORTSTATES, cur.head(), 0), 0);
  ASSERT_EQ(cur.used(), kStates);

  kif()->export_version = 500;
  // Held as 64-bit words to align the header; the division rounds down, so one word is added.
  std::vector<uint64_t> words((sizeof(pfioc_flows) + kStates * PF_STATE_V500_SIZE) / 8 + 1);
  auto* head = reinterpret_cast<pfioc_flows*>(words.data());
  ASSERT_EQ(Cmd(DIOCEXPORTSTATES, head, 0), 0);
  EXPECT_EQ(head->len, kStates * PF_STATE_V500_SIZE);
  // The size question also reports the number of states, in counts[0].
  EXPECT_EQ(head->counts[0], kStates);
  // Room for all but a byte of the last: one record fewer.
  head->len = kStates * PF_STATE_V500_SIZE - 1;
  ASSERT_EQ(Cmd(DIOCEXPORTSTATES, head, 0), 0);
  EXPECT_EQ(head->len, (kStates - 1) * PF_STATE_V500_SIZE);
  // The previous call left the size of four records in len, so the full room is stated again.
  head->len = kStates * PF_STATE_V500_SIZE;
  ASSERT_EQ(Cmd(DIOCEXPORTSTATES, head, 0), 0);
  ASSERT_EQ(head->len, kStates * PF_STATE_V500_SIZE);
  const auto* old = reinterpret_cast<const uint8_t*>(head + 1);
  for (uint32_t i = 0; i < kStates; ++i) {
    // Records of this version are read at fixed byte offsets, and the converter below must agree
    // with the same bytes.
    const uint8_t* r = old + i * PF_STATE_V500_SIZE;
    const pf_state_export* want = cur.rec(i);
    EXPECT_STREQ(reinterpret_cast<const char*>(r + 80), kif()->pfik_name);
    EXPECT_EQ(r[78], want->timeout);
    EXPECT_EQ(r[432], 1) << "action flags";
    EXPECT_EQ(r[433], 13) << "action";
    uint32_t rule_nr;
    // Copied out because the record is only a run of bytes, with no typed object to read from.
    memcpy(&rule_nr, r + 280, 4);
    EXPECT_EQ(rule_nr, want->rule_nr);
    pf_state_export back;
    pf_convert_v500_to_pf_state(r, &back);
    EXPECT_EQ(back.id, want->id);
    EXPECT_EQ(memcmp(&back.lan, &want->lan, 60), 0);
    EXPECT_EQ(back.af, want->af);
    EXPECT_EQ(back.proto, want->proto);
    EXPECT_EQ(back.direction, want->direction);
    EXPECT_EQ(back.packets[0], want->packets[0]);
    EXPECT_EQ(back.bytes[0], want->bytes[0]);
    EXPECT_EQ(back.creation, want->creation);
    EXPECT_EQ(back.rule_id, want->rule_id);
    EXPECT_EQ(back.action_flags, 1);
  }
}

TEST_F(StateCommandsTest, ExportForAVersion6ReaderKeepsItsFields) {
  uint32_t action[2] = {13, 0};
  ASSERT_EQ(Cmd(DIOCSETDEFAULTSTATEACTION, action), 0);
  kif()->export_version = 1100;
  Copy cur(kStates);
  ASSERT_EQ(Cmd(DIOCEXPORTSTATES, cur.head(), 0), 0);
  ASSERT_EQ(cur.used(), kStates);
  for (uint32_t v : {5u, 6u}) {
    kif()->export_version = v;
    std::vector<uint64_t> words((sizeof(pfioc_flows) + kStates * sizeof(pf_state_v6)) / 8 + 1);
    auto* head = reinterpret_cast<pfioc_flows*>(words.data());
    ASSERT_EQ(Cmd(DIOCEXPORTSTATES, head, 0), 0);
    EXPECT_EQ(head->len, kStates * sizeof(pf_state_v6)) << v;
    // The 100 bytes left after two records do not hold a third, so the length comes back as two
    // whole records.
    head->len = 2 * sizeof(pf_state_v6) + 100;
    ASSERT_EQ(Cmd(DIOCEXPORTSTATES, head, 0), 0);
    ASSERT_EQ(head->len, 2 * sizeof(pf_state_v6)) << v;
    // The records start right behind the first id wanted.
    const auto* out = reinterpret_cast<const pf_state_v6*>(reinterpret_cast<const uint8_t*>(head) + 32);
    for (uint32_t i = 0; i < 2; ++i) {
      const pf_state_v6& r = out[i];
      const pf_state_export* want = cur.rec(i);
      EXPECT_EQ(r.id, want->id);
      EXPECT_STREQ(r.all, "all");
      // This layout carries a fixed interface name, where the version 500 record carries the
      // filter's own.
      EXPECT_STREQ(r.ifname, "eth0");
      for (const pf_state_ends_v6& e : r.ends) {
        EXPECT_EQ(memcmp(&e.ext, &want->ext.addr, sizeof e.ext), 0);
        EXPECT_EQ(memcmp(&e.gwy, &want->gwy.addr, sizeof e.gwy), 0);
        EXPECT_EQ(e.ext_port, want->ext.port);
        EXPECT_EQ(e.gwy_port, want->gwy.port);
      }
      EXPECT_EQ(r.af, want->af);
      EXPECT_EQ(r.proto, 17);
      EXPECT_EQ(r.direction, PF_OUT);
      EXPECT_EQ(r.creation, want->creation);
      EXPECT_EQ(r.creatorid, want->creatorid);
      EXPECT_EQ(r.packets[0], want->packets[0]);
      EXPECT_EQ(r.bytes[0], want->bytes[0]);
      EXPECT_EQ(r.timeout, want->timeout);
      EXPECT_EQ(r.src.state, want->src.state);
      EXPECT_EQ(r.action_flags, 1);
      EXPECT_EQ(r.action, 13);
    }
  }
}

TEST_F(StateCommandsTest, ClearingReportsTheCountAndSpareOtherNames) {
  pfioc_state_kill kill{};
  // No state belongs to this name, so the command succeeds with a count of 0 and all five states
  // stay.
  hxk_Strlcpy(kill.ifname, "other", sizeof kill.ifname);
  ASSERT_EQ(Cmd(DIOCCLRSTATES, &kill), 0);
  EXPECT_EQ(kill.killed, 0);
  Copy left(kStates);
  ASSERT_EQ(Cmd(DIOCGETSTATES, left.head(), 0), 0);
  EXPECT_EQ(left.used(), kStates);
  // With the name zeroed the request is no longer limited to one interface, and it clears all
  // five.
  memset(&kill, 0, sizeof kill);
  ASSERT_EQ(Cmd(DIOCCLRSTATES, &kill), 0);
  EXPECT_EQ(kill.killed, kStates);
  left.head()->len = kStates * PF_EXPORTED_STATE_SIZE;
  ASSERT_EQ(Cmd(DIOCGETSTATES, left.head(), 0), 0);
  EXPECT_EQ(left.head()->len, 0u);
}

// Records whose counts or room pass the caller's buffer never reach the
// command: the states and their actions stay as they were.
TEST_F(StateCommandsTest, RecordsPastTheirBufferAreRefusedAndChangeNothing) {
  struct Case {
    const char* what;
    uint32_t cmd;
    size_t len;      // the buffer the caller holds
    size_t off;      // where the count or room sits
    uint32_t value;  // what it says
  };
  const uint32_t rec = PF_EXPORTED_STATE_SIZE;
  // Each case claims more than len bytes can hold, or is one byte short of its fixed head. Two of
  // them target 32-bit arithmetic: a head of 48 plus a room of 0xffffffff wraps to 47, and
  // 0x80000000 entries of 80 bytes wrap to 0. Either would look small enough, so the check has to
  // compute in a wider type or compare without adding.
  const Case cases[] = {
      {"copy head short", DIOCGETSTATES, 47, 0, 0},
      {"copy room past the buffer", DIOCGETSTATES, 48 + rec, 0, rec + 1},
      {"export room past the buffer", DIOCEXPORTSTATES, 48 + 2 * rec, 0, 3 * rec},
      {"export room wraps", DIOCEXPORTSTATES, 48, 0, 0xffffffff},
      {"lookups past the buffer", DIOCGETSTATE, 8 + rec, 4, 2},
      {"actions past the buffer", DIOCSETSTATEACTION, 8 + 80, 0, 2},
      {"actions counted huge", DIOCSETSTATEACTION, 8 + 80, 0, 0x80000000},
      {"kill head short", DIOCCLRSTATES, 215, 200, 0},
      {"round trip head short", DIOCGETRTTDATA, 103, 0, 0},
  };
  Copy before(kStates);
  ASSERT_EQ(Cmd(DIOCGETSTATES, before.head(), 0), 0);
  for (const Case& c : cases) {
    // The storage is a little larger than c.len and aligned for 64-bit fields; the command is told
    // only c.len.
    std::vector<uint64_t> words((std::max<size_t>(c.len, 8) + 7) / 8 + 1);
    auto* buf = reinterpret_cast<uint8_t*>(words.data());
    if (c.off + 4 <= c.len) memcpy(buf + c.off, &c.value, 4);
    // An action entry that would name a state if it were read.
    if (c.cmd == DIOCSETSTATEACTION && c.len >= 8 + 80) {
      auto* e = reinterpret_cast<pfioc_state_action*>(buf + 8);
      e->id = before.rec(0)->id;
      e->flag = 1;
      e->action = PF_DROP;
    }
    // This entry is told the buffer's length, while the pfioctl call behind Cmd is not, so the
    // bounds can be tested only here.
    EXPECT_EQ(pfioctl_buf(kif(), c.cmd, buf, c.len, 2), EINVAL) << c.what;
  }
  EXPECT_EQ(States(), kStates);
  Copy after(kStates);
  ASSERT_EQ(Cmd(DIOCGETSTATES, after.head(), 0), 0);
  ASSERT_EQ(after.used(), kStates);
  // Flags of 0 show that the well-formed first entry was not applied before its record was
  // refused.
  for (uint32_t i = 0; i < kStates; ++i) EXPECT_EQ(after.rec(i)->action_flags, 0) << i;
  // The same entry in a whole record is applied.
  std::vector<uint64_t> words(11);
  auto* buf = reinterpret_cast<uint8_t*>(words.data());
  uint32_t one = 1;
  memcpy(buf, &one, 4);
  auto* e = reinterpret_cast<pfioc_state_action*>(buf + 8);
  e->id = before.rec(0)->id;
  e->flag = 1;
  e->action = PF_DROP;
  // The 88 bytes are the 8-byte head and one 80-byte entry. Success here shows that the refusals
  // came from the counts and not from the entry itself.
  ASSERT_EQ(pfioctl_buf(kif(), DIOCSETSTATEACTION, buf, 88, 2), 0);
  EXPECT_EQ(e->result, 0);
}

}  // namespace
}  // namespace lumo::testing
