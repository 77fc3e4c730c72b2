/*
 * Tests a mirror session from its record in a binary table to its place in a registry: parsing a
 * record, comparing a table with the running sessions, adding and removing, and handing frames to
 * remote destinations by VLAN. Env plays the switch and records what is asked of it, such as
 * uplinks taken out of teaming or given back. Order matters for reserving sessions: parsing
 * already takes their uplinks out of the default teaming policy, and SessionRemove gives them
 * back. SessionAdd takes ownership of a new session when it succeeds and leaves it with the caller
 * otherwise. The registry tests compare State strings, so anything a failed add leaves behind
 * shows as a difference.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <tuple>

#include "hxk/pkt.h"
#include "hxk/pkt_host.h"
#include "mirror_fixture.h"
#include "vs_mirror_session.h"

namespace ozn::vswitch::mirror {
namespace {

using namespace testing;

EntityRec ZV(const std::string& id) { return Ent(kEntZVPort, id); }
EntityRec Up(const std::string& name) { return Ent(kEntUplink, name); }
// strnlen stops at 48, so a value that fills its field without a closing zero is still read within
// bounds.
std::string Str(const uint8_t* v) { return std::string(reinterpret_cast<const char*>(v), strnlen((const char*)v, 48)); }

// A switch with uplinks "pnicN" on ports 100+N whose ZVPort IDs are "upN"
// and port aliases "uplinkN", VM ports "pN" aliased "aliasN".
struct Env final : SessionEnv {
  // Lookups and log lines are forwarded here, and Logged searches the lines it gathers.
  FakeEnv check;
  // No upN is in this set, so an uplink destination stays out of the active list unless a test
  // enables it.
  std::set<std::string> enabled = {"p1", "p2", "p3"};
  std::set<std::string> lsUplinks;  // aliases a logical-switch policy uses
  bool lspDefault = false;
  // Each status is handed back after the call has been recorded, so a test can fail one step and
  // still see what was passed to it.
  HXK_ReturnStatus removeStatus = HXK_OK, addBackStatus = HXK_OK, walkStatus = HXK_OK;
  std::vector<std::vector<std::string>> removed, addedBack;
  std::vector<std::tuple<std::string, std::string, uint32_t>> events;
  int walks = 0;
  int allocLeft = -1;  // fail the allocation after this many; -1 never

  // Aliases exist for 40 uplinks, more than teaming's 32 slots, so the overflow tests can use
  // names the switch knows.
  Env() {
    for (int i = 1; i <= 40; ++i) {
      check.zvPortAlias["up" + std::to_string(i)] = "uplink" + std::to_string(i);
      check.zvPortAlias["p" + std::to_string(i)] = "alias" + std::to_string(i);
    }
  }
  const char* PortsetName() override { return check.PortsetName(); }
  bool QuillanEnabled() override { return false; }
  HXK_ReturnStatus MirrorStackLookup() override { return HXK_OK; }
  HXK_ReturnStatus GNSVersion(uint32_t* v) override { return check.GNSVersion(v); }
  HXK_ReturnStatus ZVPortAlias(const uint8_t* id, char* alias) override { return check.ZVPortAlias(id, alias); }
  HXK_ReturnStatus UplinkDeviceAlias(const char* d, char* a) override { return check.UplinkDeviceAlias(d, a); }
  HXK_ReturnStatus UplinkPorts(char (*n)[kNameLen81], uint32_t m, uint32_t* c) override {
    return check.UplinkPorts(n, m, c);
  }
  void Log(int u, const char* line) override { check.Log(u, line); }
  // First of three steps from an uplink alias to its ZVPort: uplink2 gives pnic2, PnicToPortId
  // turns that into port 102, and PortZVPortID into up2. A name outside the scheme returns
  // HXK_NOT_FOUND, which is how an unknown alias fails a parse.
  HXK_ReturnStatus TeamUplinkByAlias(const char* alias, char* dev) override {
    if (std::strncmp(alias, "uplink", 6)) return HXK_NOT_FOUND;
    std::snprintf(dev, 32, "pnic%s", alias + 6);
    return HXK_OK;
  }
  HXK_ReturnStatus PnicToPortId(const char* dev, uint32_t* port) override {
    if (std::strncmp(dev, "pnic", 4)) return HXK_NOT_FOUND;
    *port = 100 + static_cast<uint32_t>(std::atoi(dev + 4));
    return HXK_OK;
  }
  HXK_ReturnStatus PortZVPortID(uint32_t port, uint8_t* id) override {
    std::snprintf(reinterpret_cast<char*>(id), 48, "up%u", port - 100);
    return HXK_OK;
  }
  bool ZVPortEnabled(const uint8_t* id) override { return enabled.count(Str(id)) > 0; }
  // One alias in use is enough for a conflict. The def flag tells the LSP default policy from
  // another one, which the parser reports as fail code 1 or 2.
  bool UplinkUsedInLSPolicies(const char (*a)[kNameLen81], uint32_t n, char* policy, bool* def) override {
    for (uint32_t i = 0; i < n; ++i)
      if (lsUplinks.count(a[i])) {
        std::snprintf(policy, 137, "ls-policy");
        *def = lspDefault;
        return true;
      }
    return false;
  }
  // Copies the names into strings, so the record does not depend on the caller's array after the
  // call.
  static std::vector<std::string> List(const char (*a)[kNameLen81], uint32_t n) { return {a, a + n}; }
  HXK_ReturnStatus RemoveUplinkFromNonLSPDefPolicy(const char (*a)[kNameLen81], uint32_t n) override {
    removed.push_back(List(a, n));
    return removeStatus;
  }
  HXK_ReturnStatus AddUplinkToNonLSPDefPolicy(const char (*a)[kNameLen81], uint32_t n) override {
    addedBack.push_back(List(a, n));
    return addBackStatus;
  }
  void PostTeamingConflict(const char* d, const char* p, uint32_t code) override { events.emplace_back(d, p, code); }
  HXK_ReturnStatus EnableActivePorts() override {
    ++walks;
    return walkStatus;
  }
  // With 2, two allocations pass; the third sees 0, fails and leaves -1. From then on allocations
  // succeed again, so each setting fails exactly one allocation, and a retry afterwards is not
  // starved.
  bool AllocOk() override { return allocLeft < 0 || allocLeft-- > 0; }
  bool Logged(const std::string& part) const {
    for (const auto& l : check.lines)
      if (l.second.find(part) != std::string::npos) return true;
    return false;
  }
};

// The table bytes live only until this returns, while the tests go on using the session, so a
// session must not point into them. HXK_OK does not promise a session: a teaming conflict gives
// HXK_OK and a null pointer.
SessionPtr Parse(Env& env, const Table& t, uint32_t index, HXK_ReturnStatus want = HXK_OK) {
  auto b = t.Bytes();
  SessionPtr s;
  EXPECT_EQ(SessionTableSessionGet(env, b.data(), index, &s), want);
  return s;
}
// Keeps the order of the role list, so comparing the result checks the order of entities too.
std::vector<std::string> Values(const MirrorSession& s, Role r) {
  std::vector<std::string> v;
  for (const auto& e : s.roles[r]) v.push_back(Str(e->value));
  return v;
}
// Sets both flags, because with flag 0x01 alone teaming is left untouched and no uplink is
// reserved.
SessionRec Reserving(const char* sid) {
  auto s = Session(sid, kRMirrorSrc);
  s.flags = kFlagDeliverAlways | kFlagNoNormalTraffic;
  return s;
}

TEST(MirrorSessionParse, DestinationsAndActiveList) {
  Env env;
  Table t;
  // The uplink named by its port alias and by its ZVPort are one destination.
  t.Add(Session("mix", kMIXDst), {Up("uplink2"), ZV("up2"), ZV("p9"), ZV("p1")}, {ZV("p3")}, {ZV("p3"), ZV("p1")});
  auto s = Parse(env, t, 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(Values(*s, kDestination), (std::vector<std::string>{"up2", "p9", "p1"}));
  EXPECT_TRUE(env.Logged("ps DvsPortset-0, session name-mix: ignore duplicated ZVPort(up2), it should be an uplink."));
  EXPECT_EQ(Values(*s, kSourceOut), (std::vector<std::string>{"p3", "p1"}));
  // Only enabled ports take copies now.
  ASSERT_EQ(s->active.size(), 1u);
  // Of up2, p9 and p1 just p1 is enabled; the other two keep their destination role and are left
  // out of the active list.
  EXPECT_EQ(Str(s->active[0]->value), "p1");

  // Other session types keep duplicates; ip destinations are active at once.
  Table t2;
  t2.Add(Session("zv", kZVPort), {ZV("p1"), ZV("p1")}, {}, {});
  t2.Add(Session("er", kERMirrorSrc), {IPv4(127, 0, 0, 9)}, {ZV("p1")}, {});
  EXPECT_EQ(Parse(env, t2, 0)->roles[kDestination].size(), 2u);
  auto er = Parse(env, t2, 1);
  // Nothing in enabled matches the address, and still it is active: an ip destination does not
  // wait for a port.
  ASSERT_EQ(er->active.size(), 1u);
  char text[80];
  EntityToString(*er->active[0], text, sizeof text);
  EXPECT_STREQ(text, "ip(127.0.0.9)");
}

TEST(MirrorSessionParse, Failures) {
  struct Case {
    const char* name;
    uint32_t version;
    std::vector<EntityRec> dst;
    HXK_ReturnStatus want;
  } cases[] = {
      {"version 3 with a destination", 3, {ZV("p1")}, HXK_BAD_PARAM},
      {"version 3 without destinations", 3, {}, HXK_OK},
      {"uplink alias no team uplink has", 4, {Up("nosuch")}, HXK_NOT_FOUND},
      {"version 2 uplink by device on a new switch", 2, {Up("pnic3")}, HXK_OK},
  };
  // A version 2 name is taken as a device: pnic3 passes although TeamUplinkByAlias refuses names
  // that do not begin with "uplink". In the nosuch case that same refusal comes back as the parse
  // status.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    Table t;
    t.version = c.version;
    t.Add(Session("s", kZVPort), c.dst, {ZV("p1")}, {});
    auto s = Parse(env, t, 0, c.want);
    EXPECT_EQ(s != nullptr, c.want == HXK_OK);
  }
  Env env;
  // The session has no entities to resolve, yet the failed version lookup ends the parse and its
  // status is returned as it is.
  env.check.versionStatus = HXK_FAILURE;
  Table t;
  t.Add(Session("s", kZVPort), {}, {}, {});
  Parse(env, t, 0, HXK_FAILURE);
  EXPECT_TRUE(env.Logged("Failed to get gns version on ps DvsPortset-0"));
}

TEST(MirrorSessionParse, RulesAndPrefixes) {
  Env env;
  Table t;
  auto r = Rule(kHasProtocol | kHasDstPorts, 6, 1);
  r.dstPorts = {80, 443};
  // The source prefixes are read first, from startIPIdx on, and the destination prefixes follow
  // them: src gets ips[0], dst gets ips[1] and ips[2]. That is why dst[1] below has length 24.
  r.startIPIdx = 0, r.numSrcIPs = 1, r.numDstIPs = 2;
  t.ips = {Prefix4(10, 0, 0, 0, 8), Prefix4(127, 0, 0, 1, 32), Prefix4(127, 0, 1, 0, 24)};
  // The second rule has no criteria at all and still parses; refusing such a rule is the work of
  // the table check, not of the parser.
  t.Add(Session("f", kZVPort), {ZV("p2")}, {ZV("p1")}, {}, {r, Rule(0, 0, 0)});
  auto s = Parse(env, t, 0);
  ASSERT_EQ(s->rules.size(), 2u);
  const auto& fr = s->rules[0];
  EXPECT_TRUE(fr.has_protocol && fr.has_dstports && !fr.has_srcports);
  EXPECT_EQ(fr.dstPorts.end, 443);
  ASSERT_EQ(fr.src.size(), 1u);
  ASSERT_EQ(fr.dst.size(), 2u);
  EXPECT_EQ(fr.dst[1].prefixLength, 24);
  EXPECT_TRUE(env.Logged("add src ip:10.0.0.0/8 "));
  EXPECT_TRUE(env.Logged("add dst ip:127.0.1.0/24 "));
  EXPECT_EQ(s->rules[1].action, 0u);
}

TEST(MirrorSessionParse, ReservingSessionAndTeaming) {
  struct Case {
    const char* name;
    uint32_t flags;
    bool lsUsed, lspDefault;
    HXK_ReturnStatus removeStatus;
    // A conflict drops the session without failing the parse, so this is checked apart from the
    // status, which is HXK_OK in each of these cases.
    bool wantSession;
    int wantCode;  // event fail code, 0 for none
    const char* line;
  } cases[] = {
      {"no conflict: uplinks leave the default policy", 3, false, false, HXK_OK, true, 0, ""},
      {"LSP default policy uses it", 3, true, true, HXK_OK, false, 1,
       "uplink conflict with OZN port group teaming policy ls-policy, fail code 1"},
      {"another LS policy uses it", 3, true, false, HXK_OK, false, 2, "fail code 2"},
      {"removal from the default policy fails", 3, false, false, HXK_FAILURE, false, 3,
       "uplink conflict with ZV port group teaming policy"},
      {"flag 0x01 alone: teaming not asked", 1, true, true, HXK_OK, true, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    // One of the session's two uplinks is in use, which must be enough to refuse it.
    env.lsUplinks = {"uplink1"};
    if (!c.lsUsed) env.lsUplinks.clear();
    env.lspDefault = c.lspDefault;
    env.removeStatus = c.removeStatus;
    Table t;
    auto rec = Session("r", kRMirrorSrc);
    rec.flags = c.flags;
    t.Add(rec, {Up("uplink1"), Up("uplink2")}, {ZV("p1")}, {});
    auto s = Parse(env, t, 0, HXK_OK);
    EXPECT_EQ(s != nullptr, c.wantSession);
    // Asserted rather than expected, because events[0] is read next.
    ASSERT_EQ(env.events.size(), c.wantCode ? 1u : 0u);
    if (c.wantCode) {
      EXPECT_EQ(std::get<2>(env.events[0]), static_cast<uint32_t>(c.wantCode));
    }
    if (*c.line) {
      EXPECT_TRUE(env.Logged(c.line));
    }
    // Both uplinks go out in a single request. This also holds for the case where the removal
    // fails, since the request is recorded first.
    if (c.flags == 3 && !c.lsUsed) {
      EXPECT_EQ(env.removed.at(0), (std::vector<std::string>{"uplink1", "uplink2"}));
    }
    // uplink1 is marked as used here, but a session that does not reserve its uplinks causes
    // neither an event nor a removal.
    if (c.flags == 1) {
      EXPECT_TRUE(env.removed.empty());
    }
  }
  // Teaming takes at most 32 uplinks: more destinations never overrun it.
  Env env;
  std::vector<EntityRec> dst;
  for (int i = 1; i <= 40; ++i) dst.push_back(Up("uplink" + std::to_string(i)));
  Table t;
  t.Add(Reserving("many"), dst, {}, {});
  ASSERT_TRUE(Parse(env, t, 0));
  // The request carries 32 of the 40 aliases, and the session is made all the same.
  EXPECT_EQ(env.removed.at(0).size(), kMaxAliases);
}

TEST(MirrorSessionDiff, AddsAndRemoves) {
  Env env;
  Table run;
  run.Add(Session("a", kZVPort), {ZV("p2")}, {ZV("p1")}, {});
  run.Add(Session("b", kZVPort), {ZV("p3")}, {ZV("p1")}, {});
  std::vector<SessionPtr> owned;
  for (uint32_t i = 0; i < 2; ++i) owned.push_back(Parse(env, run, i));
  // These are borrowed pointers, as are those in the remove lists, so owned has to outlive them.
  std::vector<MirrorSession*> current = {owned[0].get(), owned[1].get()};

  struct Case {
    const char* name;
    std::function<void(Table&)> change;
    // A changed session is replaced, not edited: it counts once as an add and once as a remove.
    size_t add, remove;
  } cases[] = {
      {"same table", [](Table&) {}, 0, 0},
      {"wildIn alone changes", [](Table& t) { t.sessions[1].wildIn = 1; }, 1, 1},
      {"a destination more", [](Table& t) { t.entities.push_back(ZV("p1")), ++t.sessions[1].numDstEntities; }, 1, 1},
      {"session dropped", [](Table& t) { t.sessions.pop_back(); }, 0, 1},
      {"promiscuous and not-applied records passed over",
       [](Table& t) {
         // Neither p nor n is running, so without the skip each would count as an add.
         auto p = Session("p", kZVPort);
         p.flags = kFlagPromisc;
         auto n = Session("n", kZVPort);
         n.flags = kFlagNotApplied;
         t.Add(p, {}, {}, {}).Add(n, {}, {}, {});
       },
       0, 0},
      {"session added", [](Table& t) { t.Add(Session("c", kZVPort), {ZV("p1")}, {}, {}); }, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy. In "a destination more" session b starts with records p3, p1;
    // the higher destination count takes in that p1, and the record pushed at the end becomes the
    // sourceIn. Its destinations are then p3 and p1 instead of p3.
    Table t = run;
    c.change(t);
    auto b = t.Bytes();
    std::vector<SessionPtr> add;
    std::vector<MirrorSession*> remove;
    ASSERT_EQ(SessionTableDiffGet(env, current, b.data(), &add, &remove), HXK_OK);
    EXPECT_EQ(add.size(), c.add);
    EXPECT_EQ(remove.size(), c.remove);
  }
  // A parse failure part way leaves both lists empty.
  Table bad = run;
  // This change alone would yield one add and one remove, so there is something to discard when
  // session c fails on its unknown alias.
  bad.sessions[1].wildIn = 1;
  bad.Add(Session("c", kZVPort), {Up("nosuch")}, {}, {});
  auto b = bad.Bytes();
  std::vector<SessionPtr> add;
  std::vector<MirrorSession*> remove;
  EXPECT_EQ(SessionTableDiffGet(env, current, b.data(), &add, &remove), HXK_NOT_FOUND);
  EXPECT_TRUE(add.empty() && remove.empty());
}

// What a test compares of a registry before and after a failed add.
std::string State(const Registry& r) {
  // Reads as sessions/hash elements/source VLANs, then the remote destination list in order.
  // "1/2/1:10p3," is one session, two elements, one source VLAN, and p3 fed from VLAN 10.
  std::string out = std::to_string(r.sessions.size()) + "/" + std::to_string(r.eht->Count()) + "/" +
                    std::to_string(r.vlanSrcCount) + ":";
  for (const auto& d : r.rspanDstList) out += std::to_string(d.vlan) + Str(d.dst.value) + ",";
  return out;
}

// A registry as a portset's activation makes it.
struct PortsetRegistry : Registry {
  // State reads through eht, so the hash table has to exist before the registry is used.
  PortsetRegistry() { EXPECT_EQ(EntityHashTable::Create(kEHTBuckets, &eht), HXK_OK); }
};

TEST(MirrorRegistry, HashTableSizes) {
  // None of these is a power of two, while 1024, accepted below, is one. A refused size must leave
  // the pointer null.
  for (uint32_t b : {0u, 1000u, 3u}) {
    std::unique_ptr<EntityHashTable> t;
    EXPECT_EQ(EntityHashTable::Create(b, &t), HXK_BAD_PARAM) << b;
    EXPECT_FALSE(t);
  }
  std::unique_ptr<EntityHashTable> t;
  EXPECT_EQ(EntityHashTable::Create(1024, &t), HXK_OK);
}

TEST(MirrorRegistry, SharedSessionsAreCounted) {
  Env env;
  PortsetRegistry r;
  Table t;
  t.Add(Session("a", kZVPort), {ZV("p2")}, {ZV("p1")}, {ZV("p1")});
  t.Add(Session("b", kZVPort), {ZV("p3")}, {}, {ZV("p1")});
  // first and second come from the same record: equal in content, but separate objects.
  auto first = Parse(env, t, 0), second = Parse(env, t, 0), other = Parse(env, t, 1);
  // Kept aside because the add empties first; the registry owns the object from then on.
  MirrorSession* running = first.get();
  MirrorSession* existing = nullptr;
  ASSERT_EQ(SessionAdd(env, r, first, &existing), HXK_OK);
  EXPECT_FALSE(first);  // taken over
  EXPECT_EQ(existing, nullptr);
  ASSERT_EQ(SessionAdd(env, r, second, &existing), HXK_OK);
  EXPECT_EQ(existing, running);
  EXPECT_TRUE(second);  // the caller's copy, to destroy
  EXPECT_EQ(running->refCount, 2u);
  ASSERT_EQ(SessionAdd(env, r, other, &existing), HXK_OK);
  EXPECT_EQ(r.eht->Count(), 3u);  // p1, p2, p3
  MirrorEntity p1{};
  std::memcpy(p1.value, "p1", 2);
  EHTElem* el = r.eht->Find(p1);
  ASSERT_TRUE(el);
  EXPECT_EQ(el->roles[kSourceIn].size(), 1u);
  // Two entries, for a and b, not three: adding a again raised its refCount without entering its
  // entities a second time.
  EXPECT_EQ(el->roles[kSourceOut].size(), 2u);

  // The first removal drops a reference; the element of p2 stays.
  SessionRemove(env, r, *second);
  // The session passed for removal is second, which the registry never took over, so the running
  // one is found by its content and not by its address.
  EXPECT_EQ(r.sessions.size(), 2u);
  EXPECT_EQ(r.eht->Count(), 3u);
  // The last reference goes, and with it session a and the element of p2, which nothing else uses.
  // That leaves p1 and p3.
  SessionRemove(env, r, *second);
  EXPECT_EQ(r.sessions.size(), 1u);
  EXPECT_EQ(r.eht->Count(), 2u);  // p1 still a sourceOut of b
  // Fetched again rather than reused, since removals free elements that no session uses any more.
  el = r.eht->Find(p1);
  ASSERT_TRUE(el);
  EXPECT_EQ(el->roles[kSourceOut].size(), 1u);
  EXPECT_TRUE(el->roles[kSourceIn].empty());
}

TEST(MirrorRegistry, RspanDestinationOrder) {
  Env env;
  PortsetRegistry r;
  Table t;
  t.Add(Session("r1", kRMirrorDst), {ZV("p1"), ZV("p9"), ZV("p2")}, {Vlan(20), Vlan(10)}, {});
  t.Add(Session("r2", kRMirrorDst), {ZV("p3")}, {Vlan(10)}, {});
  auto a = Parse(env, t, 0), b = Parse(env, t, 1);
  MirrorSession* ex;
  ASSERT_EQ(SessionAdd(env, r, a, &ex), HXK_OK);
  // p1, p9, p2 and the two VLANs make five elements. The list runs by rising VLAN although 20 was
  // given first, and within a VLAN it keeps the session's own destination order.
  EXPECT_EQ(State(r), "1/5/2:10p1,10p2,20p1,20p2,");  // p9 is not enabled
  ASSERT_EQ(SessionAdd(env, r, b, &ex), HXK_OK);
  // Source VLANs are counted per session, so VLAN 10 now counts twice and the total is 3. Its
  // element is shared, so p3 is the one new element.
  EXPECT_EQ(State(r), "2/6/3:10p3,10p1,10p2,20p1,20p2,");  // newer entries first within a VLAN
  SessionRemove(env, r, *r.sessions[0]);
  // p3 and VLAN 10 remain because r2 still uses them.
  EXPECT_EQ(State(r), "1/2/1:10p3,");
}

// Each allocation of an add, and the port walk, failing in turn: the
// registry must read as before, and the session stay the caller's.
TEST(MirrorRegistry, FailedAddRollsBack) {
  Table t;
  t.Add(Session("old", kRMirrorDst), {ZV("p3")}, {Vlan(10)}, {});
  // VLAN 10 is shared with the old session and p1 has two roles, so an undo has to take out the
  // new entries and leave what the old session put in the same places.
  t.Add(Session("new", kRMirrorDst), {ZV("p1"), ZV("p2")}, {Vlan(10), Vlan(30)}, {ZV("p1")});
  bool succeeded = false;
  // Each round fails one allocation later than the round before, until an add gets through with
  // none failing. The bound of 100 stops the loop should that never happen.
  for (int failAt = 0; !succeeded; ++failAt) {
    SCOPED_TRACE(failAt);
    ASSERT_LT(failAt, 100);
    // Environment, registry and sessions are made anew, so no round sees what an earlier one left.
    Env env;
    PortsetRegistry r;
    auto old = Parse(env, t, 0), s = Parse(env, t, 1);
    MirrorSession* ex;
    ASSERT_EQ(SessionAdd(env, r, old, &ex), HXK_OK);
    const std::string before = State(r);
    // Set after parsing and after the first add, so that the count covers the allocations of this
    // add alone.
    env.allocLeft = failAt;
    HXK_ReturnStatus st = SessionAdd(env, r, s, &ex);
    // A successful add can leave part of the count unused, so the limit is lifted here.
    env.allocLeft = -1;
    if (st == HXK_OK) {
      succeeded = true;
      // The elements are p1, p2, p3 and VLANs 10 and 30. The source VLANs are 10 twice and 30
      // once.
      EXPECT_EQ(State(r), "2/5/3:10p1,10p2,10p3,30p1,30p2,");
      continue;
    }
    EXPECT_EQ(st, HXK_NO_MEMORY);
    EXPECT_TRUE(s);
    EXPECT_EQ(State(r), before);
    EXPECT_TRUE(env.Logged("ps DvsPortset-0, session name-new: failed to add session: "));
    // The registry still works: the same session adds afterwards.
    ASSERT_EQ(SessionAdd(env, r, s, &ex), HXK_OK);
  }

  Env env;
  PortsetRegistry r;
  auto s = Parse(env, t, 1);
  // The registry starts empty, so a complete undo after the failed port walk must read as nothing
  // at all.
  env.walkStatus = HXK_FAILURE;
  MirrorSession* ex;
  EXPECT_EQ(SessionAdd(env, r, s, &ex), HXK_FAILURE);
  EXPECT_EQ(State(r), "0/0/0:");
  EXPECT_TRUE(env.Logged("Error re-enabling port after adding new session :name-new"));
}

TEST(MirrorRegistry, ReservedUplinks) {
  Env env;
  PortsetRegistry r;
  Table t;
  t.Add(Reserving("a"), {Up("uplink1"), Up("uplink2")}, {ZV("p1")}, {});
  t.Add(Reserving("b"), {Up("uplink2"), Up("uplink3")}, {ZV("p2")}, {});
  auto a = Parse(env, t, 0), b = Parse(env, t, 1);
  MirrorSession* ex;
  ASSERT_EQ(SessionAdd(env, r, a, &ex), HXK_OK);
  ASSERT_EQ(SessionAdd(env, r, b, &ex), HXK_OK);
  char list[kMaxAliases][kNameLen81] = {};
  // Sessions a and b name four uplinks, but uplink2 is held by both and listed once.
  ASSERT_EQ(GetDisallowedIO(env, r, list), 3);
  EXPECT_STREQ(list[2], "uplink3");
  // Only the uplink no other reserving session holds goes back.
  SessionRemove(env, r, *r.sessions[0]);
  ASSERT_EQ(env.addedBack.size(), 1u);
  EXPECT_EQ(env.addedBack[0], (std::vector<std::string>{"uplink1"}));

  // More reserved uplinks than teaming's 32 slots.
  std::vector<EntityRec> dst;
  for (int i = 1; i <= 40; ++i) dst.push_back(Up("uplink" + std::to_string(i)));
  Table many;
  many.Add(Reserving("many"), dst, {}, {});
  auto m = Parse(env, many, 0);
  ASSERT_EQ(SessionAdd(env, r, m, &ex), HXK_OK);
  char big[kMaxAliases][kNameLen81] = {};
  // The array has just kMaxAliases rows, so a larger result would mean writing past its end.
  EXPECT_EQ(GetDisallowedIO(env, r, big), kMaxAliases);
  env.addedBack.clear();
  SessionRemove(env, r, *r.sessions.back());
  ASSERT_EQ(env.addedBack.size(), 1u);
  // uplink2 and uplink3 are still held by session b, which leaves 38 of the 40 to give back; the
  // request is cut to the 32 that teaming takes.
  EXPECT_EQ(env.addedBack[0].size(), kMaxAliases);

  // Teaming refuses the uplinks back (one it no longer knows): said, and the
  // session goes all the same.
  env.addBackStatus = HXK_BAD_PARAM;
  const size_t left = r.sessions.size();
  SessionRemove(env, r, *r.sessions.back());
  EXPECT_TRUE(env.Logged("ps DvsPortset-0, session name-b: Failed to add uplink back to default teaming policy"));
  EXPECT_EQ(r.sessions.size(), left - 1);
}

// Runs of VLAN IDs 10, 10, 0, 20, 10 with entries for VLAN 10 only: the
// first and last runs are served, each with its own frames.
TEST(MirrorRspanDispatch, RunsByVlan) {
  auto entry = [](const char* sid, uint16_t vlan, const char* dst) {
    RspanDstSession d;
    d.vlan = vlan;
    std::snprintf(d.sid, sizeof d.sid, "%s", sid);
    std::memcpy(d.dst.value, dst, std::strlen(dst));
    return d;
  };
  // The two r1 entries for VLAN 10 have one of r2 between them, so grouping by sid cannot rely on
  // neighbours. The result is r1 with p1 and p2, and r2 with p3.
  std::vector<RspanDstSession> list = {entry("r1", 10, "p1"), entry("r2", 10, "p3"), entry("r1", 10, "p2"),
                                       entry("r1", 30, "p4")};
  auto temps = RspanDstSessionsFind(list, 10);
  ASSERT_EQ(temps.size(), 2u);
  EXPECT_STREQ(temps[0].image->sid, "r1");
  ASSERT_EQ(temps[0].dsts.size(), 2u);
  EXPECT_EQ(Str(temps[0].dsts[1].value), "p2");
  EXPECT_TRUE(RspanDstSessionsFind(list, 20).empty());

  hxk_PktList batch;
  hxk_PktListInit(&batch);
  uint8_t tag = 0;
  // Each frame is filled with its own number, 1 to 5, so its first byte tells which packet a clone
  // came from.
  for (uint16_t vlan : {10, 10, 0, 20, 10}) {
    std::vector<uint8_t> b(64, ++tag);
    hxk_Pkt* p = hxk::net::PacketFromBytes(b);
    hxk_PktVlanIDSet(p, vlan);
    hxk_PktListAppendPkt(&batch, p);
  }
  struct Run {
    uint16_t vlan;
    std::vector<uint8_t> tags;
    size_t sessions;
  };
  std::vector<Run> runs;
  // The callback captures nothing and reaches runs through the context pointer. It leaves the
  // clones in their list.
  RspanDstDispatch(
      list, &batch,
      [](void* ctx, uint16_t vlan, std::vector<RspanTempSession>& t, hxk_PktList* clones) {
        Run r{vlan, {}, t.size()};
        hxk_PktListIter it;
        for (hxk_PktListIterStart(clones, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it))
          r.tags.push_back(hxk_PktFrameMappedPointerGet(hxk_PktListIterGetPkt(&it))[0]);
        t[0].stats[0] += r.tags.size();
        static_cast<std::vector<Run>*>(ctx)->push_back(r);
      },
      &runs, nullptr);
  ASSERT_EQ(runs.size(), 2u);
  // VLANs 0 and 20 have no entries and bring no callback, but they still end a run: frame 5 is not
  // joined to frames 1 and 2.
  EXPECT_EQ(runs[0].tags, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(runs[1].tags, (std::vector<uint8_t>{5}));
  EXPECT_EQ(runs[1].sessions, 2u);
  // Statistics gather on the first entry of the sid.
  EXPECT_EQ(list[0].stats[0], 3u);
  // The 3 on list[0] are two frames from the first run and one from the last. This entry has the
  // same sid and must not be counted as well.
  EXPECT_EQ(list[2].stats[0], 0u);
  // The callback was given clones, so the batch still holds its five packets, and the test has to
  // release them.
  EXPECT_EQ(hxk_PktListGetCount(&batch), 5u);
  hxk_PktListReleaseAllPkts(&batch);
}

}  // namespace
}  // namespace ozn::vswitch::mirror
