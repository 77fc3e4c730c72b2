// The user-to-SID cache through its commands: mappings per VM, replaced or
// confirmed, nodes that connections still link, the dump and the element
// image, and the purges that free nodes; identity rules reached through the
// SID rule index and its cache.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine_fixture.h"
#include "reference_walk.h"

namespace lumo::testing {
namespace {

using Sid = std::array<uint8_t, 72>;

struct DumpRec {
  uint32_t active, nsid, ac_refs, corr_id;
  Sid uid;
  std::vector<Sid> sids;
};

class IdentityTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    const uint8_t a[16] = {0xa1}, b[16] = {0xb2};
    ASSERT_EQ(PFRegisterFilter(&vm_a_, "nic-aaaa00000001", a, 1), HXK_OK);
    ASSERT_EQ(PFRegisterFilter(&vm_b_, "nic-bbbb00000001", b, 1), HXK_OK);
  }
  void TearDown() override {
    for (pf_filter_glue* g : {vm_a2_, vm_b_, vm_a_}) {
      if (g) {
        EXPECT_EQ(PFUnregisterFilter(g), HXK_OK);
      }
    }
    vm_a_ = vm_a2_ = vm_b_ = nullptr;
    EngineFixture::TearDown();
  }
  pfi_kif* A() { return PFKif(vm_a_); }
  pfi_kif* B() { return PFKif(vm_b_); }

  // One command; answers the status the command left in the record.
  uint32_t Map(pfi_kif* k, uint32_t cmd, const Sid& user, const std::vector<Sid>& sids = {}, uint32_t corr = 7,
               int access = 0) {
    std::vector<uint8_t> buf(sizeof(pfioc_uid2sid) + sids.size() * 72);
    auto* io = reinterpret_cast<pfioc_uid2sid*>(buf.data());
    io->count = uint32_t(sids.size());
    io->value = corr;
    memcpy(io->uid, user.data(), 72);
    for (size_t i = 0; i < sids.size(); ++i) memcpy(buf.data() + sizeof *io + i * 72, sids[i].data(), 72);
    EXPECT_EQ(pfioctl(k, nullptr, cmd, buf.data(), access, nullptr), 0);
    return io->status;
  }
  std::vector<DumpRec> Dump(pfi_kif* k) {
    pfioc_uid2sid head{};
    EXPECT_EQ(pfioctl(k, nullptr, DIOCDUMPUID2SIDMAP, &head, 0, nullptr), 0);
    std::vector<uint8_t> buf(sizeof head + head.value);
    auto* io = reinterpret_cast<pfioc_uid2sid*>(buf.data());
    io->value = head.value;
    EXPECT_EQ(pfioctl(k, nullptr, DIOCDUMPUID2SIDMAP, buf.data(), 0, nullptr), 0);
    EXPECT_EQ(io->status, 0u);
    EXPECT_EQ(io->count, head.count);
    std::vector<DumpRec> out;
    const uint8_t* p = buf.data() + sizeof head;
    for (uint32_t i = 0; i < io->count; ++i) {
      DumpRec r;
      uint32_t bytes;
      memcpy(&r.active, p, 4);
      memcpy(&r.nsid, p + 4, 4);
      memcpy(&bytes, p + 8, 4);
      EXPECT_EQ(bytes, r.nsid * 72);
      memcpy(&r.ac_refs, p + 12, 4);
      memcpy(&r.corr_id, p + 16, 4);
      memcpy(r.uid.data(), p + 20, 72);
      for (uint32_t s = 0; s < r.nsid; ++s) {
        Sid v;
        memcpy(v.data(), p + 92 + s * 72, 72);
        r.sids.push_back(v);
      }
      p += 92 + r.nsid * 72;
      out.push_back(r);
    }
    return out;
  }
  std::vector<uint8_t> Export(pfi_kif* k) {
    std::vector<uint8_t> buf(8, 0);
    EXPECT_EQ(pfioctl(k, nullptr, DIOCEXPORTTLVSIDCACHE, buf.data(), 2, nullptr), 0);
    uint32_t need;
    memcpy(&need, buf.data() + 4, 4);
    buf.assign(need, 0);
    memcpy(buf.data() + 4, &need, 4);
    EXPECT_EQ(pfioctl(k, nullptr, DIOCEXPORTTLVSIDCACHE, buf.data(), 2, nullptr), 0);
    return buf;
  }
  int Import(pfi_kif* k, std::vector<uint8_t> img) {
    return pfioctl(k, nullptr, DIOCIMPORTTLVSIDCACHE, img.data(), 2, nullptr);
  }
  pfa_uid2sid_node* Lookup(pfi_kif* k, const Sid& user) {
    pfa_uid2sid_node* n = pfa_uid2sid_cache_lookup_kif(k, user.data());
    if (n) pfa_uid2sid_ref_rel(n, 2);
    return n;
  }
  uint32_t Nodes() { return kif()->uid2sid->count; }
  // The purge task, as many runs as it takes to reach the caches.
  void PurgeTask(pfi_kif* k) {
    for (uint32_t i = 0; i < k->default_rule.timeout[PFTM_INTERVAL]; ++i) LumoPurgePFState(k);
  }

  // Identity tables live in the main ruleset, which the anchor's tables
  // read through; the entries are SID values as the directory gives them.
  int SidTable(pfi_kif* k, const std::string& name, const std::vector<Sid>& sids) {
    values_.emplace_back();
    std::vector<std::vector<uint8_t>>& vals = values_.back();
    std::vector<pfr_addr> addrs;
    for (const Sid& sid : sids) vals.push_back(SidValue(sid));
    for (auto& v : vals) addrs.push_back(SidAddr(v));
    return ReplaceTable(k, name, addrs, "", PFR_TFLAG_PERSIST);
  }
  static pf_rule IdentityRule(uint32_t id, const char* table, uint8_t action = PF_PASS) {
    pf_rule r = MakeRule({.id = id, .action = action, .proto = 6});
    r.attr_flags = PF_ATTR_IDENTITY;
    r.profile[0].type = PF_ADDR_TABLE;
    hxk_Strlcpy(r.profile[0].name, table, sizeof r.profile[0].name);
    return r;
  }
  // The rule id each ruleset kind answers for a TCP packet of `user`'s
  // connection (no user: a connection without identity); 0 for none.
  std::array<uint32_t, PF_RULESET_MAX> Decide(pfi_kif* k, const Sid* user) {
    pfa_attrconn ac{};
    if (user) {
      pfa_uid2sid_node* n = pfa_uid2sid_cache_lookup_kif(k, user->data());
      EXPECT_NE(n, nullptr);
      if (n) {
        pfa_uid2sid_link_ac(&ac, n);
        pfa_uid2sid_ref_rel(n, 2);
      }
    }
    PacketDesc p;
    p.src = Addr("10.0.0.1");
    p.dst = Addr("192.0.2.7");
    FillDesc(&p, PF_AF_INET, 6, PF_OUT);
    pf_policy_ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.rs_mask = (1u << PF_RULESET_FILTER) | (1u << PF_RULESET_IDP);
    ctx.stored = pf_alloc_rlist();
    rw_rlock(&k->lock);
    rw_rlock(&pf_task_lock);
    EXPECT_EQ(pfp_policy_lookup(k, &ctx, pf_find_ruleset(k, kL3Anchor), &p.pd, p.sport, p.dport, PF_OUT, &ac, nullptr,
                                nullptr),
              0);
    // The matched rules are only ours to read under the locks: a commit
    // beside us frees the ruleset it replaces as soon as they drop.
    std::array<uint32_t, PF_RULESET_MAX> out{};
    for (int i = 0; i < PF_RULESET_MAX; ++i) out[i] = ctx.results[i].rule ? ctx.results[i].rule->rule_id : 0;
    rw_runlock(&pf_task_lock);
    rw_runlock(&k->lock);
    pf_free_rlist(ctx.stored);
    if (ac.uid_node) pfa_uid2sid_unlink_ac(&ac, ac.uid_node);
    return out;
  }
  uint32_t Filter(pfi_kif* k, const Sid* user) { return Decide(k, user)[PF_RULESET_FILTER]; }

  std::vector<std::vector<std::vector<uint8_t>>> values_;
  pf_filter_glue* vm_a_ = nullptr;
  pf_filter_glue* vm_a2_ = nullptr;
  pf_filter_glue* vm_b_ = nullptr;
  Sid alice_ = MakeSid(1001), bob_ = MakeSid(1002);
  Sid admins_ = MakeSid(512), users_ = MakeSid(513), sales_ = MakeSid(3000);
};

// Mappings belong to the VM of the filter that set them; the same mapping
// again only refreshes the node, a changed one replaces it at once, and a
// SID named twice is held once.
TEST_F(IdentityTest, MappingsPerVmAreReplacedOrConfirmed) {
  ASSERT_EQ(Map(A(), DIOCADDUID2SIDMAP, alice_, {admins_, users_, admins_}), 0u);
  EXPECT_EQ(Lookup(B(), alice_), nullptr) << "another VM's filter sees none of it";
  ASSERT_EQ(Map(B(), DIOCADDUID2SIDMAP, alice_, {users_}, 9), 0u);
  EXPECT_EQ(Nodes(), 2u);

  auto a = Dump(A());
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].active, 1u);
  EXPECT_EQ(a[0].nsid, 2u);
  EXPECT_EQ(a[0].corr_id, 7u);
  EXPECT_EQ(a[0].uid, alice_);
  EXPECT_EQ(a[0].sids, (std::vector<Sid>{admins_, users_}));
  ASSERT_EQ(Dump(B()).size(), 1u);
  EXPECT_EQ(Dump(B())[0].sids, std::vector<Sid>{users_});

  pfa_uid2sid_node* first = Lookup(A(), alice_);
  ASSERT_NE(first, nullptr);
  Advance(100);
  ASSERT_EQ(Map(A(), DIOCADDUID2SIDMAP, alice_, {users_, admins_}), 0u);
  EXPECT_EQ(Lookup(A(), alice_), first);
  EXPECT_EQ(first->expire, uint64_t(pf_time_second()) + 480);

  ASSERT_EQ(Map(A(), DIOCADDUID2SIDMAP, alice_, {users_, admins_, sales_}), 0u);
  pfa_uid2sid_node* second = Lookup(A(), alice_);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->nsid, 3u);
  a = Dump(A());
  ASSERT_EQ(a.size(), 2u) << "the replaced node waits for the purge";
  EXPECT_EQ(a[0].active + a[1].active, 1u);

  // A changed correlation id alone is a change too.
  ASSERT_EQ(Map(A(), DIOCADDUID2SIDMAP, alice_, {users_, admins_, sales_}, 8), 0u);
  EXPECT_NE(Lookup(A(), alice_), second);

  // Unrefreshed nodes go with the purge once their time is up: the current
  // mapping lives on as the identity service confirms it.
  Advance(481);
  ASSERT_EQ(Map(A(), DIOCADDUID2SIDMAP, alice_, {users_, admins_, sales_}, 8), 0u);
  PurgeTask(A());
  a = Dump(A());
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].corr_id, 8u);

  // Deleting a user leaves the other VM's mapping of the same user.
  ASSERT_EQ(Map(A(), DIOCDELUID2SIDMAP, alice_), 0u);
  EXPECT_EQ(Lookup(A(), alice_), nullptr);
  EXPECT_NE(Lookup(B(), alice_), nullptr);
  EXPECT_TRUE(Dump(A()).empty());
}

// A node that a connection links stays valid through a delete or a
// replacement until the link goes and its time is up.
TEST_F(IdentityTest, LinkedNodesOutliveDeleteAndReplace) {
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "deleted");
    ASSERT_EQ(Map(A(), DIOCADDUID2SIDMAP, bob_, {users_}), 0u);
    pfa_uid2sid_node* n = pfa_uid2sid_cache_lookup_kif(A(), bob_.data());
    ASSERT_NE(n, nullptr);
    pfa_attrconn ac{};
    pfa_uid2sid_link_ac(&ac, n);
    pfa_uid2sid_ref_rel(n, 2);
    if (replace) {
      ASSERT_EQ(Map(A(), DIOCADDUID2SIDMAP, bob_, {users_, sales_}), 0u);
      EXPECT_NE(Lookup(A(), bob_), n);
    } else {
      ASSERT_EQ(Map(A(), DIOCDELUID2SIDMAP, bob_), 0u);
      EXPECT_EQ(Lookup(A(), bob_), nullptr);
    }
    Advance(1000);
    PurgeTask(A());
    // Still there and still readable through the connection.
    EXPECT_EQ(ac.uid_node, n);
    EXPECT_EQ(n->nsid, 1u);
    auto d = Dump(A());
    bool held = false;
    for (const auto& r : d) held |= r.ac_refs == 1 && r.active == 0;
    EXPECT_TRUE(held);
    pfa_uid2sid_unlink_ac(&ac, n);
    EXPECT_EQ(ac.flags & PFA_AC_UID2SID, 0);
    // Unlinked long after its link refreshed it: the next purge frees it.
    ASSERT_EQ(Map(A(), DIOCADDUID2SIDMAP, bob_, {users_, sales_}), 0u);  // keeps the new one, if any, fresh
    PurgeTask(A());
    d = Dump(A());
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].active, 1u);
    EXPECT_EQ(d[0].ac_refs, 0u);
    ASSERT_EQ(Map(A(), DIOCDELUID2SIDMAP, bob_), 0u);
  }
  EXPECT_TRUE(Dump(A()).empty());
}

// The dump measures first and refuses a buffer that is too small.
TEST_F(IdentityTest, DumpMeasuresAndStopsAtTheBuffer) {
  ASSERT_EQ(Map(A(), DIOCADDUID2SIDMAP, alice_, {admins_, users_}), 0u);
  ASSERT_EQ(Map(A(), DIOCADDUID2SIDMAP, bob_, {users_}), 0u);
  pfioc_uid2sid head{};
  ASSERT_EQ(pfioctl(A(), nullptr, DIOCDUMPUID2SIDMAP, &head, 0, nullptr), 0);
  EXPECT_EQ(head.count, 2u);
  EXPECT_EQ(head.value, (92u + 2 * 72) + (92u + 72));
  std::vector<uint8_t> buf(sizeof head + head.value - 1);
  auto* io = reinterpret_cast<pfioc_uid2sid*>(buf.data());
  io->value = head.value - 1;
  ASSERT_EQ(pfioctl(A(), nullptr, DIOCDUMPUID2SIDMAP, buf.data(), 0, nullptr), 0);
  EXPECT_EQ(io->status, 28u);
  EXPECT_EQ(Dump(A()).size(), 2u);
}

// The element image moves a VM's active mappings to another filter; a
// damaged image changes nothing it should not.
TEST_F(IdentityTest, ElementImageCarriesActiveMappings) {
  ASSERT_EQ(Map(A(), DIOCADDUID2SIDMAP, alice_, {admins_, users_}), 0u);
  std::vector<uint8_t> one = Export(A());
  ASSERT_EQ(one.size(), 232u) << "8 + a node record of 8 + 3 + 70 + 2 x 70 + 3";
  uint32_t count;
  memcpy(&count, one.data(), 4);
  EXPECT_EQ(count, 1u);

  ASSERT_EQ(Map(A(), DIOCADDUID2SIDMAP, bob_, {sales_}), 0u);
  ASSERT_EQ(Map(A(), DIOCADDUID2SIDMAP, bob_, {sales_, users_}), 0u);  // the first one inactive
  std::vector<uint8_t> img = Export(A());
  memcpy(&count, img.data(), 4);
  EXPECT_EQ(count, 2u);

  pf_filter_glue* c = nullptr;
  const uint8_t vm_c[16] = {0xc3};
  ASSERT_EQ(PFRegisterFilter(&c, "nic-cccc00000001", vm_c, 1), HXK_OK);
  EXPECT_EQ(Import(PFKif(c), img), 0);
  auto got = Dump(PFKif(c));
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    EXPECT_EQ(r.active, 1u);
    if (r.uid == alice_) {
      EXPECT_EQ(r.sids, (std::vector<Sid>{admins_, users_}));
    } else {
      EXPECT_EQ(r.uid, bob_);
      EXPECT_EQ(r.sids.size(), 2u);
    }
  }
  // Importing the same again only confirms.
  EXPECT_EQ(Import(PFKif(c), img), 0);
  EXPECT_EQ(Dump(PFKif(c)).size(), 2u);
  ASSERT_EQ(PFUnregisterFilter(c), HXK_OK);

  // Damaged images, imported into B.
  std::vector<uint8_t> rec(one.begin() + 8, one.end());  // TLV count, length, TLVs
  auto image = [](uint32_t n, const std::vector<uint8_t>& body) {
    // Sized whole: GCC 12 takes an insert after the header for a write past it.
    std::vector<uint8_t> out(8 + body.size());
    uint32_t len = uint32_t(out.size());
    memcpy(out.data(), &n, 4);
    memcpy(out.data() + 4, &len, 4);
    std::copy(body.begin(), body.end(), out.begin() + 8);
    return out;
  };
  // Without its end tag.
  std::vector<uint8_t> no_end(rec.begin(), rec.end() - 3);
  uint32_t tlvs = 4, len = uint32_t(no_end.size());
  memcpy(no_end.data(), &tlvs, 4);
  memcpy(no_end.data() + 4, &len, 4);
  EXPECT_EQ(Import(B(), image(1, no_end)), 0);
  EXPECT_TRUE(Dump(B()).empty());
  // User, SID and end tags before any begin tag touch no node.
  std::vector<uint8_t> stray = {0, 0, 0, 0, 0, 0, 0, 0};
  stray.insert(stray.end(), rec.begin() + 8 + 3, rec.end());  // drops the begin tag
  tlvs = 4;
  len = uint32_t(stray.size());
  memcpy(stray.data(), &tlvs, 4);
  memcpy(stray.data() + 4, &len, 4);
  ASSERT_EQ(Map(B(), DIOCADDUID2SIDMAP, alice_, {sales_}), 0u);
  EXPECT_EQ(Import(B(), image(1, stray)), 0);
  auto b = Dump(B());
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].sids, std::vector<Sid>{sales_});
  // A record longer than the image, and a head too short for any record.
  std::vector<uint8_t> longer = rec;
  len = uint32_t(rec.size() + 1);
  memcpy(longer.data() + 4, &len, 4);
  EXPECT_EQ(Import(B(), image(1, longer)), 12);
  EXPECT_EQ(Import(B(), image(1, {})), 12);
  EXPECT_EQ(Import(B(), image(0, {})), 0);
  EXPECT_EQ(Dump(B()).size(), 1u);
  // Too small a buffer for the export fails it.
  std::vector<uint8_t> small(100, 0);
  uint32_t room = 100;
  memcpy(small.data() + 4, &room, 4);
  EXPECT_EQ(pfioctl(A(), nullptr, DIOCEXPORTTLVSIDCACHE, small.data(), 2, nullptr), 12);
}

// The VM's users go with its last filter; another VM's stay.
TEST_F(IdentityTest, LastFilterOfAVmTakesItsUsers) {
  const uint8_t a[16] = {0xa1};
  ASSERT_EQ(PFRegisterFilter(&vm_a2_, "nic-aaaa00000002", a, 1), HXK_OK);
  ASSERT_EQ(Map(A(), DIOCADDUID2SIDMAP, alice_, {users_}), 0u);
  ASSERT_EQ(Map(B(), DIOCADDUID2SIDMAP, alice_, {users_}), 0u);
  EXPECT_NE(Lookup(PFKif(vm_a2_), alice_), nullptr) << "filters of one VM share its users";
  ASSERT_EQ(PFUnregisterFilter(vm_a_), HXK_OK);
  vm_a_ = nullptr;
  EXPECT_EQ(Nodes(), 2u);
  ASSERT_EQ(PFUnregisterFilter(vm_a2_), HXK_OK);
  vm_a2_ = nullptr;
  EXPECT_EQ(Nodes(), 1u);
  EXPECT_NE(Lookup(B(), alice_), nullptr);
}

// The SID rule cache answers for a user on a filter until a commit of that
// filter or a changed mapping of that user makes it stale; the purge frees
// stale entries nobody reads.
TEST_F(IdentityTest, SidRuleCacheGoesStaleWithCommitsAndMappings) {
  auto key = [](pfi_kif* k, const Sid& user) {
    std::array<uint8_t, 80> out{};
    uint64_t id = reinterpret_cast<uintptr_t>(k);
    memcpy(out.data(), &id, 8);
    memcpy(out.data() + 12, user.data() + 4, 68);
    return out;
  };
  auto cached = [&](pfi_kif* k, const Sid& user) {
    auto kk = key(k, user);
    pfa_sid_rule_cache* e = pfa_sid_rule_cache_lookup(k, kk.data());
    if (e) pfa_sid_rule_cache_release(e);
    return e != nullptr;
  };
  auto fill = [&](pfi_kif* k, const Sid& user) {
    auto kk = key(k, user);
    ASSERT_EQ(pfa_sid_rule_cache_add(k, kk.data(), pfa_sid_rule_cache_alloc()), 0);
  };
  uint32_t& entries = kif()->sid_rule_cache->count;
  ASSERT_EQ(Map(A(), DIOCADDUID2SIDMAP, alice_, {users_}), 0u);
  fill(A(), alice_);
  fill(A(), alice_);  // a second one for the same key is let go
  fill(A(), bob_);
  fill(B(), alice_);
  EXPECT_EQ(entries, 3u);
  EXPECT_TRUE(cached(A(), alice_));

  // A changed mapping: that user's lists on that VM only.
  ASSERT_EQ(Map(A(), DIOCADDUID2SIDMAP, alice_, {users_, sales_}), 0u);
  EXPECT_FALSE(cached(A(), alice_));
  EXPECT_TRUE(cached(A(), bob_));
  EXPECT_TRUE(cached(B(), alice_));

  // A commit: every list of that filter.
  ASSERT_EQ(CommitRules(A(), {MakeRule({.id = 1, .action = PF_PASS})}), 0);
  EXPECT_FALSE(cached(A(), bob_));
  EXPECT_TRUE(cached(B(), alice_));

  // A stale entry still read stays through the purge until let go.
  fill(A(), bob_);
  auto kk = key(A(), bob_);
  pfa_sid_rule_cache* held = pfa_sid_rule_cache_lookup(A(), kk.data());
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(CommitRules(A(), {MakeRule({.id = 1, .action = PF_PASS})}), 0);
  PurgeTask(A());
  EXPECT_EQ(entries, 2u) << "B's and the one held";
  pfa_sid_rule_cache_release(held);
  PurgeTask(A());
  EXPECT_EQ(entries, 1u);
}

// Identity rules load and answer for the connection's user through the SID
// rule index: the first rule whose table holds one of the user's SIDs, the
// union over several tables, each kind apart; users without a matching SID
// fall through to the rules without identity.
TEST_F(IdentityTest, IdentityRulesMatchTheUsersGroups) {
  ASSERT_EQ(SidTable(A(), "admins_t", {admins_}), 0);
  ASSERT_EQ(SidTable(A(), "staff_t", {users_, sales_}), 0);
  pf_rule idp = IdentityRule(4, "staff_t", PF_IDP_DETECT);
  ASSERT_EQ(CommitRules(A(), {IdentityRule(1, "admins_t"), IdentityRule(2, "staff_t", PF_DROP), idp,
                              MakeRule({.id = 3, .action = PF_PASS})}),
            0);
  Sid carol = MakeSid(1003);
  ASSERT_EQ(Map(A(), DIOCADDUID2SIDMAP, alice_, {admins_, users_}), 0u);
  ASSERT_EQ(Map(A(), DIOCADDUID2SIDMAP, bob_, {sales_}), 0u);
  ASSERT_EQ(Map(A(), DIOCADDUID2SIDMAP, carol, {MakeSid(4000)}), 0u);
  auto alice = Decide(A(), &alice_);
  EXPECT_EQ(alice[PF_RULESET_FILTER], 1u);
  EXPECT_EQ(alice[PF_RULESET_IDP], 4u) << "the same table's IDP rule, gathered for its own kind";
  EXPECT_EQ(Filter(A(), &bob_), 2u);
  EXPECT_EQ(Decide(A(), &bob_)[PF_RULESET_IDP], 4u);
  EXPECT_EQ(Filter(A(), &carol), 3u);
  EXPECT_EQ(Decide(A(), &carol)[PF_RULESET_IDP], 0u);
  EXPECT_EQ(Filter(A(), nullptr), 3u) << "no user: identity rules never match";

  // Entries added and deleted by command, outside any transaction, reach
  // the next lookup of a user whose list is cached.
  std::vector<uint8_t> sales = SidValue(sales_);
  pfr_addr one = SidAddr(sales);
  pfioc_table io;
  memset(&io, 0, sizeof io);
  io.pfrio_table = TableRec("admins_t");
  io.pfrio_esize = sizeof(pfr_addr);
  io.pfrio_size = 1;
  ASSERT_EQ(TableCommand(A(), DIOCRADDADDRS, &io, &one), 0);
  EXPECT_EQ(Filter(A(), &bob_), 1u);
  io.pfrio_size = 1;
  ASSERT_EQ(TableCommand(A(), DIOCRDELADDRS, &io, &one), 0);
  EXPECT_EQ(Filter(A(), &bob_), 2u);

  // A table transaction moves a group's SIDs; the commit makes cached lists
  // stale, so the next lookup gathers again.
  ASSERT_EQ(SidTable(A(), "admins_t", {admins_, sales_}), 0);
  EXPECT_EQ(Filter(A(), &bob_), 1u);
  ASSERT_EQ(SidTable(A(), "admins_t", {}), 0);
  EXPECT_EQ(Filter(A(), &alice_), 2u) << "alice is left with her users group";

  // The rules go with their transaction; the index keeps no SID of theirs.
  ASSERT_EQ(CommitRules(A(), {MakeRule({.id = 3, .action = PF_PASS})}), 0);
  EXPECT_EQ(Filter(A(), &bob_), 3u);
  EXPECT_EQ(pfp_lookup_sid_entry(A(), users_.data(), 1), nullptr);
}

// A table's SIDs changed while a rule transaction is open, after it added
// an identity rule naming the table, are what the committed rule answers
// for: the SID index agrees with the table at commit.
TEST_F(IdentityTest, RulesCommittedAfterSidChangesMatchTheTable) {
  ASSERT_EQ(SidTable(A(), "admins_t", {users_}), 0);
  ASSERT_EQ(Map(A(), DIOCADDUID2SIDMAP, alice_, {admins_}), 0u);
  ASSERT_EQ(Map(A(), DIOCADDUID2SIDMAP, bob_, {users_}), 0u);
  ASSERT_EQ(CommitRules(A(), {IdentityRule(1, "admins_t"), MakeRule({.id = 3, .action = PF_PASS})}, true, {},
                        [&] { return SidTable(A(), "admins_t", {admins_}); }),
            0);
  EXPECT_EQ(Filter(A(), &alice_), 1u) << "the SID the table gained";
  EXPECT_EQ(Filter(A(), &bob_), 3u) << "the SID it lost";
  EXPECT_EQ(pfp_lookup_sid_entry(A(), users_.data(), 1), nullptr);
}

// An identity rule whose indexing fails is undone without taking the SID
// entries that an earlier identity rule naming the same table shares.
TEST_F(IdentityTest, FailedIndexingKeepsSidsOtherRulesShare) {
  ASSERT_EQ(SidTable(A(), "admins_t", {admins_}), 0);
  ASSERT_EQ(Map(A(), DIOCADDUID2SIDMAP, alice_, {admins_}), 0u);
  ASSERT_EQ(CommitRules(A(), {IdentityRule(1, "admins_t"), MakeRule({.id = 3, .action = PF_PASS})}, true, {},
                        [&] {
                          pf_rule* first = StagedRule(A(), 1);
                          if (!first) return -1;
                          // Its rule-id entry of its own finds no room.
                          pf_rule second = *first;
                          second.rule_id = 5;
                          ZoneShut shut(pfr_rulelist_pl);
                          if (IndexRule(A(), &second) != -1) return -1;
                          EXPECT_NE(pfp_lookup_sid_entry(A(), admins_.data(), 0), nullptr);
                          return 0;
                        }),
            0);
  EXPECT_EQ(Filter(A(), &alice_), 1u);
}

// A user's repeated connections read the list cached for them; a changed
// mapping and a commit make it stale.
TEST_F(IdentityTest, RepeatedLookupsReadTheCachedList) {
  ASSERT_EQ(SidTable(A(), "admins_t", {admins_}), 0);
  ASSERT_EQ(SidTable(A(), "staff_t", {users_}), 0);
  ASSERT_EQ(CommitRules(A(), {IdentityRule(1, "admins_t"), IdentityRule(2, "staff_t", PF_DROP),
                              MakeRule({.id = 3, .action = PF_PASS})}),
            0);
  ASSERT_EQ(Map(A(), DIOCADDUID2SIDMAP, alice_, {users_}), 0u);
  uint32_t& entries = kif()->sid_rule_cache->count;
  uint32_t before = entries;
  // Once per kind the lookup gathers; later lookups add nothing.
  EXPECT_EQ(Filter(A(), &alice_), 2u);
  uint32_t built = entries;
  EXPECT_GT(built, before);
  EXPECT_EQ(Filter(A(), &alice_), 2u);
  EXPECT_EQ(entries, built);
  // A promotion to the admins: answered at once, not from the stale list.
  ASSERT_EQ(Map(A(), DIOCADDUID2SIDMAP, alice_, {admins_, users_}), 0u);
  EXPECT_EQ(Filter(A(), &alice_), 1u);
  // The same SID added to a table twice lists the table once.
  pfp_sid_entry* e = pfp_lookup_sid_entry(A(), admins_.data(), 1);
  ASSERT_NE(e, nullptr);
  int refs = 0;
  for (pfp_sid_table_ref* t = e->tables.first; t; t = pfp_sid_table_list::next(t)) ++refs;
  EXPECT_EQ(refs, 1);
  // The purge frees only stale lists.
  PurgeTask(A());
  uint32_t live = entries;
  ASSERT_EQ(CommitRules(A(), {IdentityRule(1, "admins_t"), MakeRule({.id = 3, .action = PF_PASS})}), 0);
  PurgeTask(A());
  EXPECT_LT(entries, live);
  EXPECT_EQ(Filter(A(), &alice_), 1u);
}

// A changed mapping takes the old node's place in one step: lookups racing
// the replacement always find one of the two.
TEST_F(IdentityTest, ReplacedMappingIsNeverMissing) {
  ASSERT_EQ(Map(A(), DIOCADDUID2SIDMAP, alice_, {users_}), 0u);
  std::atomic<bool> done{false};
  std::atomic<int> missed{0};
  std::thread reader([&] {
    while (!done.load()) {
      pfa_uid2sid_node* n = pfa_uid2sid_cache_lookup_kif(A(), alice_.data());
      if (!n) {
        missed++;
      } else {
        pfa_uid2sid_ref_rel(n, 2);
      }
    }
  });
  for (int i = 0; i < 3000; ++i) {
    std::vector<Sid> sids = {users_};
    if (i % 2 == 0) sids.push_back(sales_);
    Map(A(), DIOCADDUID2SIDMAP, alice_, sids);
    if (i % 100 == 99) PurgeTask(A());
  }
  done = true;
  reader.join();
  EXPECT_EQ(missed.load(), 0);
  // An image with other SIDs for the user replaces its node the same way.
  std::vector<uint8_t> img = Export(A());
  ASSERT_EQ(Map(A(), DIOCADDUID2SIDMAP, alice_, {admins_}), 0u);
  EXPECT_EQ(Import(A(), img), 0);
  int active = 0;
  for (const auto& r : Dump(A())) {
    if (!r.active) continue;
    ++active;
    EXPECT_EQ(r.sids, std::vector<Sid>{users_}) << "the image's mapping";
  }
  EXPECT_EQ(active, 1) << "one node answers for the user";
}

// The mapping commands of two filters of one VM run beside packet lookups,
// rule commits, table replacements, the element image and the purge.  Each command is one step
// of the engine's configuration: a user has exactly one node that answers
// for them after any of them, and a lookup never misses the user.
TEST_F(IdentityTest, CommandsOfTwoFiltersOfAVmAreOneStepEach) {
  const uint8_t a[16] = {0xa1};
  ASSERT_EQ(PFRegisterFilter(&vm_a2_, "nic-aaaa00000002", a, 1), HXK_OK);
  pfi_kif* a2 = PFKif(vm_a2_);
  const std::vector<pf_rule> rules = {IdentityRule(1, "admins_t"), IdentityRule(2, "staff_t", PF_DROP),
                                      MakeRule({.id = 3, .action = PF_PASS})};
  for (pfi_kif* k : {A(), a2}) {
    ASSERT_EQ(SidTable(k, "admins_t", {admins_}), 0);
    ASSERT_EQ(SidTable(k, "staff_t", {users_, sales_}), 0);
    ASSERT_EQ(CommitRules(k, rules), 0);
  }
  ASSERT_EQ(Map(A(), DIOCADDUID2SIDMAP, alice_, {users_}), 0u);

  // Alice's active nodes, from one dump command into a buffer that fits.
  auto answering = [&](pfi_kif* k) {
    std::vector<uint8_t> buf(sizeof(pfioc_uid2sid) + (4u << 20));
    auto* io = reinterpret_cast<pfioc_uid2sid*>(buf.data());
    io->value = 4u << 20;
    EXPECT_EQ(pfioctl(k, nullptr, DIOCDUMPUID2SIDMAP, buf.data(), 0, nullptr), 0);
    EXPECT_EQ(io->status, 0u);
    int n = 0;
    const uint8_t* p = buf.data() + sizeof *io;
    for (uint32_t i = 0; i < io->count; ++i) {
      uint32_t active, nsid;
      memcpy(&active, p, 4);
      memcpy(&nsid, p + 4, 4);
      n += active && memcmp(p + 20, alice_.data(), 72) == 0;
      p += 92 + nsid * 72;
    }
    return n;
  };

  std::atomic<bool> stop{false};
  std::atomic<int> commands{0}, not_one{0}, wrong{0}, failed{0};
  auto mapper = [&](pfi_kif* k, std::vector<Sid> base, Sid extra) {
    hxk::Host::Scope scope(host());
    for (int i = 0; i < 1500; ++i) {
      std::vector<Sid> sids = base;
      if (i % 2) sids.push_back(extra);
      if (Map(k, DIOCADDUID2SIDMAP, alice_, sids) != 0) failed++;
      if (Map(k, i % 3 ? DIOCADDUID2SIDMAP : DIOCDELUID2SIDMAP, bob_, {sales_}) != 0) failed++;
      if (i % 50 == 0) {
        if (answering(k) != 1) not_one++;
        // Into another VM: an imported node joins the user's others there.
        // Measured and written in one command, as the other filter moves on.
        std::vector<uint8_t> img(1u << 20, 0);
        uint32_t room = uint32_t(img.size());
        memcpy(img.data() + 4, &room, 4);
        if (pfioctl(k, nullptr, DIOCEXPORTTLVSIDCACHE, img.data(), 2, nullptr) != 0 || Import(B(), img) != 0) failed++;
      }
      commands++;
    }
  };
  auto lookups = [&](pfi_kif* k) {
    hxk::Host::Scope scope(host());
    while (!stop.load()) {
      uint32_t rule = Filter(k, &alice_);
      if (rule != 1 && rule != 2) wrong++;
      // Packets come with gaps: the lock prefers readers, so back-to-back
      // tests on every core would keep the commands out for good.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(lookups, A());
  threads.emplace_back(lookups, a2);
  threads.emplace_back([&] {
    hxk::Host::Scope scope(host());
    while (!stop.load()) {
      if (CommitRules(A(), rules) != 0 || SidTable(A(), "admins_t", {admins_}) != 0) failed++;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread m1(mapper, A(), std::vector<Sid>{users_}, sales_);
  std::thread m2(mapper, a2, std::vector<Sid>{admins_}, users_);
  // The clock stands: an active node left unrefreshed for its lifetime
  // would be purged, as it should.
  while (commands.load() < 3000) {
    PurgeTask(A());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  m1.join();
  m2.join();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0) << "a lookup missed alice's node";
  EXPECT_EQ(not_one.load(), 0);
  EXPECT_EQ(answering(A()), 1);
  EXPECT_EQ(answering(a2), 1);
}

}  // namespace
}  // namespace lumo::testing
