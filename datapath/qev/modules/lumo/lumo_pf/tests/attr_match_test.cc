// A rule's attribute profile against connections: random profiles and
// connections judged by plain set intersections, and the logged values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <map>
#include <random>
#include <set>

#include "engine_fixture.h"
#include "lumo_pf/pf_attr.h"

namespace lumo::testing {
namespace {

// The keys and values the trials draw from: two static numbers, domain
// names (UUIDs whose names vary), two inspection results and one
// per-request key.
struct Domain {
  uint16_t key;
  uint16_t kind;
  uint32_t discovery;
  std::vector<int64_t> values;
};
// The order matters to the tests below: the large-profile test takes entries 0 and 2 by index, and
// the logging test takes the second value of each entry.
const Domain kDomains[] = {
    {10, PFA_VALUE_UINT, PFA_DISC_STATIC, {1, 2, 3, 4}},
    {12, PFA_VALUE_UINT, PFA_DISC_STATIC, {0, 1, 2}},
    {7, PFA_VALUE_UUID, PFA_DISC_STATIC, {1, 2, 3}},
    {0, PFA_VALUE_ENC, PFA_DISC_DPI, {65, 81, 321, 323}},  // APP_DNS first
    {1, PFA_VALUE_ENC, PFA_DISC_DPI, {768, 769, 771}},
    {4, PFA_VALUE_ENC, PFA_DISC_REQUEST, {0, 1, 2, 3}},
};
constexpr int64_t kAppDns = 65;

using Sets = std::map<uint16_t, std::set<int64_t>>;  // key -> values

// A UUID holds the number in its last byte alone, so numbers must stay below 256 to be distinct.
// The name goes only into UUID values.
Bytes Value(const Domain& d, int64_t v, const std::string& name = "") {
  if (d.kind != PFA_VALUE_UUID) return NumberValue(d.key, d.kind, v);
  std::array<uint8_t, 16> uuid{};
  uuid[15] = uint8_t(v);
  return UuidValue(d.key, uuid, name);
}

class AttrMatchTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_EQ(Load({MakeRule({.id = 1})}), 0);
    ASSERT_EQ(ReplaceTable(kif(), "prof", {}, "", PFR_TFLAG_PERSIST), 0);
    // As a rule of the layer-3 anchor binds it: the anchor's table is read
    // through the main ruleset's.
    rw_wlock(&kif()->lock);
    profile_.tbl = pfr_attach_table(kif(), pf_find_ruleset(kif(), kL3Anchor), "prof");
    rw_wunlock(&kif()->lock);
    ASSERT_NE(profile_.tbl, nullptr);
    hxk_Strlcpy(profile_.name, "prof", sizeof profile_.name);
  }
  void TearDown() override {
    rw_wlock(&kif()->lock);
    // The pointer is null when SetUp stopped before attaching.
    if (profile_.tbl) pfr_detach_table(kif(), profile_.tbl);
    rw_wunlock(&kif()->lock);
    EngineFixture::TearDown();
  }

  void SetProfile(const Sets& sets) {
    std::vector<Bytes> values;
    for (const Domain& d : kDomains) {
      auto it = sets.find(d.key);
      if (it == sets.end()) continue;
      for (int64_t v : it->second) values.push_back(Value(d, v, "profile"));
    }
    std::vector<pfr_addr> addrs;
    for (Bytes& v : values) addrs.push_back(SidAddr(v));
    // Replacing the contents keeps the table that SetUp attached, so profile_ sees the new values
    // without being bound again.
    ASSERT_EQ(ReplaceTable(kif(), "prof", addrs, "", PFR_TFLAG_PERSIST), 0);
  }

  // A connection holding the values, given in one insertion.
  pfa_attrconn* Connection(const Sets& sets, std::mt19937& rng) {
    std::vector<Bytes> values;
    for (const Domain& d : kDomains) {
      auto it = sets.find(d.key);
      if (it == sets.end()) continue;
      // The name differs from the one SetProfile writes, so a UUID has to match by its bytes
      // whatever name comes with it.
      for (int64_t v : it->second) values.push_back(Value(d, v, rng() % 2 ? "conn" : ""));
    }
    std::vector<pfa_attr_desc> list;
    for (const Bytes& v : values) list.push_back({0, 2, uint32_t(v.size()), v.data()});
    pfa_attrconn* ac = pfa_attrconn_alloc();
    EXPECT_EQ(pfa_attrconn_add_attributes(kif(), ac, list.data(), uint32_t(list.size())), 0);
    // The caller owns the connection and frees it with pfa_attrconn_free.
    return ac;
  }

  int Match(uint8_t proto, pfa_attrconn* ac, const uint8_t* dpi, uint8_t result[4], pfa_log* log = nullptr) {
    rw_rlock(&kif()->lock);
    int rc = pf_attribute_match(kif(), proto, &profile_, nullptr, ac, dpi, result, log, log != nullptr);
    rw_runlock(&kif()->lock);
    return rc;
  }

  pf_rule_profile profile_{};
};

// True when both sets of one key share a value, as {1, 2} and {2, 3} do. The profile must hold the
// key, since its iterator is used unchecked; a key the connection lacks gives false.
bool Meets(const Sets& profile, const Sets& held, uint16_t key) {
  auto p = profile.find(key);
  auto h = held.find(key);
  if (h == held.end()) return false;
  for (int64_t v : p->second) {
    if (h->second.count(v)) return true;
  }
  return false;
}

struct Expect {
  int rc;
  uint8_t copy = 0, continuous = 0, state = 0;
};

// The decision written as set tests over what the profile and the
// connection hold.
Expect Model(const Sets& profile, const Sets* conn, uint8_t proto, int dpi) {
  // req implies insp, because a per-request key is not static either.
  bool stat = false, insp = false, req = false;
  for (const Domain& d : kDomains) {
    if (!profile.count(d.key)) continue;
    stat |= d.discovery == PFA_DISC_STATIC;
    insp |= d.discovery != PFA_DISC_STATIC;
    req |= d.discovery == PFA_DISC_REQUEST;
  }
  bool conn_insp = false;
  for (const Domain& d : kDomains) {
    // Any inspected key the connection holds counts, whether or not the profile asks for it: it
    // tells that inspection has produced something.
    if (conn && d.discovery != PFA_DISC_STATIC && conn->count(d.key) && !conn->at(d.key).empty()) conn_insp = true;
  }
  const Expect no{PFA_RES_NOMATCH}, pending{PFA_RES_PENDING, PFA_COPY_CONTINUOUS, 0, PFA_MATCH_PENDING};
  // ICMP fails only if the profile asks for an inspected key, while a protocol other than ICMP,
  // TCP and UDP fails outright.
  if (proto == IPPROTO_ICMP ? insp : proto != IPPROTO_TCP && proto != IPPROTO_UDP) return no;
  if (profile.empty()) return no;
  bool skip_static = false;
  if ((dpi == PF_DPI_NONE || dpi == PF_DPI_COPY) && insp) return no;
  // A finished inspection leaves nothing to wait for, so a per-request key fails, and so does an
  // inspected key when the connection holds no inspected value.
  if (dpi == PF_DPI_DONE) {
    if (req) return no;
    if (insp && !(conn && conn_insp)) return no;
    skip_static = insp;
  }
  // Without a connection a static key cannot be met, while a profile of inspected keys alone may
  // still be met later. Past this line conn is not null, because skip_static is set only after
  // conn was tested, and the code below relies on that when it dereferences conn.
  if (!conn && !skip_static) return stat ? no : pending;
  for (const Domain& d : kDomains) {
    // The values of one key are alternatives, but every key of the profile has to be met.
    if (d.discovery == PFA_DISC_STATIC && profile.count(d.key) && !Meets(profile, *conn, d.key)) return no;
  }
  // This comes after the static keys, so a connection that fails one of those gets no match at
  // once instead of staying pending.
  if (insp && !conn_insp) return pending;
  bool dns = false;
  for (const Domain& d : kDomains) {
    if (d.discovery == PFA_DISC_STATIC || !profile.count(d.key)) continue;
    // Once some inspected value is held, a missing key is a mismatch: the profile {0:{81},
    // 1:{771}} against {0:{81}} gives no match, not pending.
    if (!Meets(profile, *conn, d.key)) return no;
    if (d.key == 0) {
      std::set<int64_t> both;
      for (int64_t v : profile.at(0)) {
        if (conn->at(0).count(v)) both.insert(v);
      }
      // The smallest common value decides, and 65 is the smallest of key 0's values. With {65, 81}
      // on both sides dns is true; with 81 alone on the connection it is false. Meets has just
      // succeeded, so the set is not empty.
      dns = *both.begin() == kAppDns;
    }
  }
  // A DNS match asks for continuous copying but leaves the second byte 0; a per-request key sets
  // both.
  return {PFA_RES_MATCH, uint8_t(req || dns ? PFA_COPY_CONTINUOUS : PFA_COPY_STOP), uint8_t(req ? 1 : 0),
          PFA_MATCH_MATCHED};
}

// Takes each key with a chance of key_in_100 percent, then each of its values with value_in_100.
// With nonempty a taken key gets at least one value; otherwise a key without values is dropped.
// The whole result can still be empty: at 35 percent over six keys that is 0.65 to the sixth
// power, about 7.5 percent of the profiles.
Sets Draw(std::mt19937& rng, int key_in_100, int value_in_100, bool nonempty) {
  Sets out;
  for (const Domain& d : kDomains) {
    if (int(rng() % 100) >= key_in_100) continue;
    std::set<int64_t>& s = out[d.key];
    for (int64_t v : d.values) {
      if (int(rng() % 100) < value_in_100) s.insert(v);
    }
    if (s.empty() && nonempty) s.insert(d.values[rng() % d.values.size()]);
    if (s.empty()) out.erase(d.key);
  }
  return out;
}

std::string Describe(const Sets& s) {
  std::string out;
  for (const auto& [k, vs] : s) {
    out += std::to_string(k) + ":{";
    for (int64_t v : vs) out += std::to_string(v) + ",";
    out += "} ";
  }
  return out;
}

TEST_F(AttrMatchTest, RandomProfilesAndConnectionsMatchAsTheirSetsSay) {
  // The fixed seed repeats the same trials on each run, so the trial number in a failure message
  // can be reproduced.
  std::mt19937 rng(20261229);
  std::map<int, int> seen;
  for (int trial = 0; trial < 1500; ++trial) {
    Sets profile = Draw(rng, 35, 50, true);
    SetProfile(profile);
    bool with_conn = rng() % 8 != 0;
    Sets held = Draw(rng, 70, 45, false);
    // Often before inspection found anything.
    if (rng() % 3 == 0) {
      for (const Domain& d : kDomains) {
        // Static values stay, so a profile whose static keys are met can end up pending on its
        // inspected ones.
        if (d.discovery != PFA_DISC_STATIC) held.erase(d.key);
      }
    }
    pfa_attrconn* ac = with_conn ? Connection(held, rng) : nullptr;
    // The range is -1 to 3. A -1 is passed as a null pointer, so the 255 it turns into in dpi_byte
    // is not used.
    int dpi = int(rng() % 5) - 1;
    uint8_t dpi_byte = uint8_t(dpi);
    // The second draw is made only when the first did not pick ICMP, which gives about one sixth
    // ICMP, one sixth UDP and two thirds TCP.
    uint8_t proto = rng() % 6 == 0 ? IPPROTO_ICMP : rng() % 5 == 0 ? IPPROTO_UDP : IPPROTO_TCP;
    uint8_t result[4] = {};
    int rc = Match(proto, ac, dpi < 0 ? nullptr : &dpi_byte, result);
    Expect want = Model(profile, with_conn ? &held : nullptr, proto, dpi);
    SCOPED_TRACE("trial " + std::to_string(trial) + " profile " + Describe(profile) + " conn " +
                 (with_conn ? Describe(held) : "none") + " dpi " + std::to_string(dpi) + " proto " +
                 std::to_string(proto));
    ASSERT_EQ(rc, want.rc);
    seen[rc]++;
    // The model sets no result bytes for a mismatch, so they are compared only for the other two
    // outcomes.
    if (rc != PFA_RES_NOMATCH) {
      EXPECT_EQ(result[PF_L7_MODE], want.copy);
      EXPECT_EQ(result[PF_L7_CONTINUOUS], want.continuous);
      EXPECT_EQ(result[PF_L7_STAGE], want.state);
    }
    pfa_attrconn_free(ac);
  }
  // The draw reaches every outcome often enough to mean something.
  EXPECT_GT(seen[PFA_RES_MATCH], 50);
  EXPECT_GT(seen[PFA_RES_PENDING], 50);
  EXPECT_GT(seen[PFA_RES_NOMATCH], 50) << seen[PFA_RES_MATCH] << " " << seen[PFA_RES_PENDING];
}

TEST_F(AttrMatchTest, MatchedValuesAreLoggedInTestOrder) {
  Sets all;
  for (const Domain& d : kDomains) all[d.key] = {d.values[1]};
  SetProfile(all);
  std::mt19937 rng(1);
  pfa_attrconn* ac = Connection(all, rng);
  uint8_t result[4] = {};
  pfa_log log;
  pfa_log_init(&log);
  // The profile includes a per-request key, which the model refuses for the none, copy and done
  // states.
  uint8_t punted = PF_DPI_PUNT;
  ASSERT_EQ(Match(IPPROTO_TCP, ac, &punted, result, &log), PFA_RES_MATCH);
  // All six matches are recorded, though the text made from them below names only four.
  EXPECT_EQ(log.count, 6u);
  char text[PFA_LOG_TEXT];
  ASSERT_EQ(pf_retrive_attributes(kif(), text, &log), 0);
  // Static keys by id (FQDN, process, day), then the first inspected one.
  EXPECT_THAT(std::string(text), ::testing::MatchesRegex("[a-z]*\\(00000000-0000-0000-0000-000000000002\\) 2 1 APP_HTTP"));
  pfa_attrconn_free(ac);

  // An empty profile, and a rule without one.
  SetProfile({});
  EXPECT_EQ(Match(IPPROTO_TCP, nullptr, nullptr, result), PFA_RES_NOMATCH);
  rw_rlock(&kif()->lock);
  // This bypasses Match, which always passes profile_. A null profile sets no condition and
  // matches, where an empty one matches nothing.
  EXPECT_EQ(pf_attribute_match(kif(), IPPROTO_TCP, nullptr, nullptr, nullptr, nullptr, result, nullptr, 0),
            PFA_RES_MATCH);
  rw_runlock(&kif()->lock);
}

// A profile far larger than the trials' keeps matching exactly what it holds
// while values are added and deleted one command at a time (its per-key
// index grows and loses members beside the table's tree).
TEST_F(AttrMatchTest, LargeProfileMatchesWhatItHoldsThroughAddsAndDeletes) {
  const Domain& process = kDomains[0];
  const Domain& fqdn = kDomains[2];
  std::set<int64_t> held;
  auto command = [&](uint32_t cmd, const Domain& d, const std::vector<int64_t>& vs) {
    std::vector<Bytes> records;
    for (int64_t v : vs) records.push_back(Value(d, v, "profile"));
    std::vector<pfr_addr> addrs;
    for (Bytes& r : records) addrs.push_back(SidAddr(r));
    pfioc_table io = TableIo(TableRec("prof"), sizeof(pfr_addr), int32_t(addrs.size()));
    ASSERT_EQ(TableCommand(kif(), cmd, &io, addrs.data()), 0);
    // Equal counts show that no added value was there before and that each deleted one was.
    ASSERT_EQ(cmd == DIOCRADDADDRS ? io.pfrio_nadd : io.pfrio_ndel, int32_t(vs.size()));
  };
  std::vector<int64_t> first;
  for (int64_t v = 0; v < 300; v += 2) first.push_back(v);
  command(DIOCRADDADDRS, process, first);
  command(DIOCRADDADDRS, fqdn, {5});  // a second key the connections never meet first
  held.insert(first.begin(), first.end());
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    std::mt19937 rng(7);
    // The range runs past the largest even value, 298, and includes the odd numbers, so values the
    // profile lacks are tested as well.
    for (int64_t v = 0; v < 320; ++v) {
      // Both keys have to be met, so each connection carries the UUID 5 and the process value
      // alone decides the outcome.
      pfa_attrconn* ac = Connection({{process.key, {v}}, {fqdn.key, {5}}}, rng);
      uint8_t result[4] = {};
      EXPECT_EQ(Match(IPPROTO_TCP, ac, nullptr, result), held.count(v) ? PFA_RES_MATCH : PFA_RES_NOMATCH) << v;
      pfa_attrconn_free(ac);
    }
  };
  check("added");
  std::vector<int64_t> gone, more;
  // The 50 multiples of 6 are all among the 150 even values held, and the 80 values of the next
  // line are odd and so all new. The profile goes from 150 process values to 100 and then to 180.
  for (int64_t v = 0; v < 300; v += 6) gone.push_back(v);
  for (int64_t v = 1; v < 320; v += 4) more.push_back(v);
  command(DIOCRDELADDRS, process, gone);
  for (int64_t v : gone) held.erase(v);
  check("deleted");
  command(DIOCRADDADDRS, process, more);
  held.insert(more.begin(), more.end());
  check("added again");
}

// A WIN_SID key is tested against the groups of the user a connection is
// linked to, else against the connection's own values.
TEST_F(AttrMatchTest, WindowsSidsComeFromTheLinkedUsersGroups) {
  auto map = [&](uint32_t user, uint32_t group) {
    // The request is a header, which includes the user's SID, followed by as many 72-byte group
    // SIDs as count says, here one.
    std::vector<uint8_t> buf(sizeof(pfioc_uid2sid) + 72);
    auto* io = reinterpret_cast<pfioc_uid2sid*>(buf.data());
    io->count = 1;
    std::array<uint8_t, 72> u = MakeSid(user), g = MakeSid(group);
    memcpy(io->uid, u.data(), 72);
    memcpy(buf.data() + sizeof *io, g.data(), 72);
    ASSERT_EQ(pfioctl(kif(), nullptr, DIOCADDUID2SIDMAP, buf.data(), 0, nullptr), 0);
    ASSERT_EQ(io->status, 0u);
  };
  map(1001, 5001);
  map(1002, 5002);
  Bytes admins = SidValue(MakeSid(5001));
  pfr_addr entry = SidAddr(admins);
  ASSERT_EQ(ReplaceTable(kif(), "prof", {entry}, "", PFR_TFLAG_PERSIST), 0);
  struct Case {
    const char* what;
    std::vector<Bytes> values;
    int insert;
    int match;
  } cases[] = {
      {"a member", {SidValue(MakeSid(1001), PFA_KEY_USER_SID)}, 0, PFA_RES_MATCH},
      {"not a member", {SidValue(MakeSid(1002), PFA_KEY_USER_SID)}, 0, PFA_RES_NOMATCH},
      {"the group given as a value", {SidValue(MakeSid(5001))}, 0, PFA_RES_MATCH},
      {"a user without a mapping", {SidValue(MakeSid(1003), PFA_KEY_USER_SID)}, PFA_ERR_NO_MAPPING, PFA_RES_NOMATCH},
      {"a second user", {SidValue(MakeSid(1001), PFA_KEY_USER_SID), SidValue(MakeSid(1002), PFA_KEY_USER_SID)}, 45,
       PFA_RES_MATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<pfa_attr_desc> list;
    for (const Bytes& v : c.values) list.push_back({0, 2, uint32_t(v.size()), v.data()});
    pfa_attrconn* ac = pfa_attrconn_alloc();
    // A refused insertion is still followed by a match. The second user is refused with 45, yet
    // the link to the first one stays and its group matches.
    EXPECT_EQ(pfa_attrconn_add_attributes(kif(), ac, list.data(), uint32_t(list.size())), c.insert);
    uint8_t result[4] = {};
    EXPECT_EQ(Match(IPPROTO_TCP, ac, nullptr, result), c.match);
    pfa_attrconn_free(ac);
  }
}

}  // namespace
}  // namespace lumo::testing
