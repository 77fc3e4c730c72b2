// Attribute connections: the shared table, references and expiry, value
// insertion and listing, and values announced for a five-tuple before its
// first packet reaching the rules.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "common/testing/wait.h"

#include "engine_fixture.h"
#include "lumo_pf/pf_attr.h"

namespace lumo::testing {
namespace {

class AttrConnTest : public EngineFixture {
 protected:
  pfa_attrconn_key Key(uint16_t sport = 40000) {
    pf_addr src = Addr("10.0.0.1"), dst = Addr("10.0.0.2");
    pfa_attrconn_key k;
    pfa_attrconn_build_key(kif(), &src, pf_htons(sport), &dst, pf_htons(80), IPPROTO_TCP, PF_AF_INET, PF_OUT, &k);
    return k;
  }
  uint32_t Listed() { return kif()->attr_hash->count; }
  void PurgeConnections() { pfa_purge_expired_attr_conn(kif(), 0); }
  static pfa_attr_desc Desc(const Bytes& v) { return {0, 2, uint32_t(v.size()), v.data()}; }

  static StateAttrRequest ByTuple(uint16_t sport, const Bytes& value) {
    return TupleAttrRequest("10.0.0.1", sport, "10.0.0.2", 80, value);
  }
  int Give(const StateAttrRequest& req) { return SetStateAttr(kif(), req); }
  // A rule passing TCP whose layer-7 profile is the table, then a drop.
  void ProfileRules(const std::string& table, const Bytes& value) {
    Bytes v = value;
    ASSERT_EQ(ReplaceTable(kif(), table, {SidAddr(v)}, "", PFR_TFLAG_PERSIST), 0);
    pf_rule l7 = MakeRule({.id = 1, .action = PF_PASS, .proto = IPPROTO_TCP, .keep_state = 1});
    l7.attr_flags = PF_ATTR_L7;
    hxk_Strlcpy(l7.profile[1].name, table.c_str(), sizeof l7.profile[1].name);
    ASSERT_EQ(Load({l7, MakeRule({.id = 2, .action = PF_DROP})}), 0);
  }
};

TEST_F(AttrConnTest, LookupsAndAStateHoldTheConnectionUntilThePurge) {
  pfa_attrconn* ac = pfa_attrconn_alloc();
  ASSERT_NE(ac, nullptr);
  pfa_attrconn_key key = Key();
  pfa_attrconn_add(kif(), &key, ac);
  pfa_attrconn* a = pfa_attrconn_lookup(kif(), &key);
  pfa_attrconn* b = pfa_attrconn_lookup(kif(), &key);
  ASSERT_EQ(a, ac);
  ASSERT_EQ(b, ac);
  pf_state s{};
  s.kif = kif();
  s.id = 77;
  pfa_attrconn_link_ac_state(&s, ac);
  EXPECT_EQ(ac->refcnt, 3u);
  EXPECT_EQ(ac->lookup_refs, 2u);
  EXPECT_EQ(ac->state_id, 77u);

  // The state goes while both lookups are out: hidden, not freed.
  pfa_attrconn_state_gone(kif(), &s);
  EXPECT_EQ(s.attrconn, nullptr);
  EXPECT_EQ(Listed(), 1u);
  EXPECT_EQ(pfa_attrconn_lookup(kif(), &key), nullptr) << "an inactive connection is never found";
  pfa_attrconn_ref_rel(ac, PFA_REF_LOOKUP);
  pfa_attrconn_ref_rel(ac, PFA_REF_LOOKUP);
  Advance(170);
  PurgeConnections();
  EXPECT_EQ(Listed(), 1u) << "not yet expired";
  Advance(20);
  PurgeConnections();
  EXPECT_EQ(Listed(), 0u);
}

TEST_F(AttrConnTest, KeysMatchWholeAndUnlinkedConnectionsExpire) {
  pfa_attrconn_key key = Key();
  pfa_attrconn* ac = pfa_attrconn_alloc();
  pfa_attrconn_add(kif(), &key, ac);
  pfa_attrconn_key stray = key;
  stray.src[6] = 1;  // an IPv4 key's unused address bytes count
  pfa_attrconn_key other = Key(40001);
  EXPECT_EQ(pfa_attrconn_lookup(kif(), &stray), nullptr);
  EXPECT_EQ(pfa_attrconn_lookup(kif(), &other), nullptr);
  pfa_attrconn* found = pfa_attrconn_lookup(kif(), &key);
  EXPECT_EQ(found, ac);
  pfa_attrconn_ref_rel(found, PFA_REF_LOOKUP);

  // Deleted while unreferenced: gone at once.
  pfa_attrconn_del(kif(), &key);
  EXPECT_EQ(Listed(), 0u);
  // Announced and never linked: lives 180 seconds.
  pfa_attrconn_add(kif(), &key, pfa_attrconn_alloc());
  Advance(179);
  PurgeConnections();
  EXPECT_EQ(Listed(), 1u);
  Advance(2);
  PurgeConnections();
  EXPECT_EQ(Listed(), 0u);
}

TEST_F(AttrConnTest, ValuesGoToTheContextOfTheirClass) {
  pfa_attrconn* ac = pfa_attrconn_alloc();
  Bytes proc = NumberValue(10, PFA_VALUE_UINT, 42), method = NumberValue(4, PFA_VALUE_ENC, 2);
  pfa_attr_desc list[] = {Desc(proc), Desc(method)};
  ASSERT_EQ(pfa_attrconn_add_attributes(kif(), ac, list, 2), 0);
  EXPECT_EQ(ac->flags, PFA_AC_STATIC | PFA_AC_DPI);
  EXPECT_EQ(ac->changed, 1);
  EXPECT_EQ(ac->global->num_attr, 1);
  ASSERT_NE(ac->local.head, nullptr);
  EXPECT_EQ(ac->local.head, ac->local.tail);
  EXPECT_NE(pfa_ctx_find_value(ac->local.head->ctx, method.data()), nullptr);

  // A value of an unknown key stops the insertion; those before it stay.
  Bytes app = NumberValue(0, PFA_VALUE_ENC, 81), bad = NumberValue(40, PFA_VALUE_UINT, 1);
  pfa_attr_desc mixed[] = {Desc(app), Desc(bad), Desc(method)};
  EXPECT_EQ(pfa_attrconn_add_attributes(kif(), ac, mixed, 3), EINVAL);
  EXPECT_EQ(ac->global->num_attr, 2);
  EXPECT_EQ(ac->local.head, ac->local.tail) << "the failed call queued nothing";
  // A descriptor whose length is not its record's is refused.
  pfa_attr_desc lying = {0, 2, 10, proc.data()};
  EXPECT_EQ(pfa_attrconn_add_attributes(kif(), ac, &lying, 1), EINVAL);

  // The listing: both global values back to back, or -1 with those that
  // fit written.
  uint8_t buf[64];
  uint32_t count, size;
  ASSERT_EQ(pfa_get_attrs(ac, buf, sizeof buf, &count, &size), 0);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(size, 2 * PFA_VALUE_INT_LEN);
  EXPECT_EQ(memcmp(buf, app.data(), PFA_VALUE_INT_LEN), 0) << "keys in id order";
  EXPECT_EQ(memcmp(buf + PFA_VALUE_INT_LEN, proc.data(), PFA_VALUE_INT_LEN), 0);
  EXPECT_EQ(pfa_get_attrs(ac, buf, 2 * PFA_VALUE_INT_LEN - 1, &count, &size), -1);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(size, PFA_VALUE_INT_LEN);

  pfa_attrconn* copy = pfa_attrconn_alloc();
  ASSERT_EQ(pfa_attrconn_copy(kif(), ac, copy), 0);
  EXPECT_EQ(copy->global->num_attr, 2);
  EXPECT_EQ(copy->local.head, nullptr) << "per-request contexts stay with the source";
  pfa_attrconn_free(copy);
  pfa_attrconn_free(ac);
}

// A process's value announced for a connection before its first packet
// lets that connection through a rule whose layer-7 profile names it.
TEST_F(AttrConnTest, ValuesAnnouncedBeforeTheFirstPacketReachTheRules) {
  Bytes proc = NumberValue(10, PFA_VALUE_UINT, 42);
  ProfileRules("procs", proc);
  StateAttrRequest req = ByTuple(40000, proc);
  ASSERT_EQ(Give(req), 0);
  EXPECT_EQ(Listed(), 1u);

  Ip out{.src = "10.0.0.1", .dst = "10.0.0.2"};
  EXPECT_EQ(Send(TcpFrame(out, Tcp{.sport = 40001}), PF_OUT).disposition, PF_DISP_DROP);
  Verdict v = Send(TcpFrame(out, Tcp{.sport = 40000}), PF_OUT);
  EXPECT_EQ(v.disposition, PF_DISP_PASS);
  EXPECT_EQ(v.rule_id, 1u);

  pfioc_state_attr_info info{};
  info.key.lan = req.head.hosts[0];
  info.key.gwy = req.head.hosts[1];
  info.key.ext = req.head.hosts[2];
  info.key.af = PF_AF_INET;
  info.key.proto = IPPROTO_TCP;
  info.key.direction = PF_OUT;
  ASSERT_EQ(pfioctl_buf(kif(), DIOCGETSTATEATTRINFO, &info, sizeof info, 2), 0);
  EXPECT_EQ(info.count, 1u) << "the new state holds the announced connection";
  EXPECT_EQ(info.bytes, PFA_VALUE_INT_LEN);
  uint32_t values, bytes;
  pfa_get_counts(kif(), &values, &bytes);
  EXPECT_EQ(values, 1u);

  // Values named later by the same tuple reach the state's connection.
  Bytes dow = NumberValue(12, PFA_VALUE_UINT, 3);
  ASSERT_EQ(Give(ByTuple(40000, dow)), 0);
  ASSERT_EQ(pfioctl_buf(kif(), DIOCGETSTATEATTRINFO, &info, sizeof info, 2), 0);
  EXPECT_EQ(info.count, 2u);
  EXPECT_EQ(Listed(), 1u);

  // The connection goes with its expired state.
  Advance(3600);
  Purge();
  EXPECT_EQ(States(), 0u);
  EXPECT_EQ(Listed(), 0u);
}

// Values a process names by address are copied before the engine's locks
// are taken, since the copy may sleep; outside any call there is no
// process to copy from, which is a fault of the request, not a panic.
TEST_F(AttrConnTest, ValuesFromAProcessAreCopiedBeforeAnyLock) {
  Bytes proc = NumberValue(10, PFA_VALUE_UINT, 42);
  StateAttrRequest req = ByTuple(40000, proc);
  EXPECT_EQ(pfioctl_buf(kif(), DIOCSETSTATEATTR, &req, sizeof req, 2), EFAULT);
  EXPECT_EQ(Listed(), 0u);
  // The same request from inside the kernel still lands.
  EXPECT_EQ(Give(req), 0);
  EXPECT_EQ(Listed(), 1u);
}

// An ICMP connection is named without ports; a static profile admits it.
TEST_F(AttrConnTest, IcmpConnectionsAreKeyedByTheirHosts) {
  Bytes proc = NumberValue(10, PFA_VALUE_UINT, 42);
  ASSERT_EQ(ReplaceTable(kif(), "procs", {SidAddr(proc)}, "", PFR_TFLAG_PERSIST), 0);
  pf_rule l7 = MakeRule({.id = 1, .action = PF_PASS, .proto = IPPROTO_ICMP, .keep_state = 1});
  l7.attr_flags = PF_ATTR_L7;
  hxk_Strlcpy(l7.profile[1].name, "procs", sizeof l7.profile[1].name);
  ASSERT_EQ(Load({l7, MakeRule({.id = 2, .action = PF_DROP})}), 0);
  ASSERT_EQ(SetStateAttr(kif(), TupleAttrRequest("10.0.0.1", 0, "10.0.0.2", 0, proc, IPPROTO_ICMP)), 0);
  EXPECT_EQ(Send(IcmpFrame(Ip{.src = "10.0.0.1", .dst = "10.0.0.3"}, 8, 0, 9, 1), PF_OUT).disposition, PF_DISP_DROP);
  Verdict v = Send(IcmpFrame(Ip{.src = "10.0.0.1", .dst = "10.0.0.2"}, 8, 0, 9, 1), PF_OUT);
  EXPECT_EQ(v.disposition, PF_DISP_PASS);
  EXPECT_EQ(v.rule_id, 1u);
}

// A profile of inspection results keeps the first packet pending; the
// result given for the connection afterwards decides its next packet.
TEST_F(AttrConnTest, InspectionResultsSettleAPendingConnection) {
  ProfileRules("apps", NumberValue(0, PFA_VALUE_ENC, 81));  // APP_HTTP
  struct Case {
    uint16_t sport;
    int64_t app;
    uint32_t disposition;
  } cases[] = {{40000, 81, PF_DISP_PASS}, {40001, 323, PF_DISP_DROP}};
  Ip out{.src = "10.0.0.1", .dst = "10.0.0.2"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    uint64_t pending = Reason(PFRES_L7_PENDING);
    EXPECT_EQ(Send(TcpFrame(out, Tcp{.sport = c.sport}), PF_OUT).disposition, PF_DISP_PASS);
    EXPECT_EQ(Reason(PFRES_L7_PENDING), pending + 1);
    ASSERT_EQ(Give(ByTuple(c.sport, NumberValue(0, PFA_VALUE_ENC, c.app))), 0);
    Verdict next = Send(TcpFrame(out, Tcp{.sport = c.sport, .seq = 1001, .flags = TH_SYN}), PF_OUT);
    EXPECT_EQ(next.disposition, c.disposition);
  }
}

// Values announced, packets matching them, states and connections expiring,
// all at once: each verdict is one of the two rules', and nothing is left
// behind once everything expired.
TEST_F(AttrConnTest, AnnouncementsPacketsAndPurgesAtOnce) {
  Bytes proc = NumberValue(10, PFA_VALUE_UINT, 42);
  ProfileRules("procs", proc);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<uint64_t> sent{0}, passed{0};
  auto announcer = [&] {
    hxk::Host::Scope scope(host());
    for (uint32_t i = 0; !stop.load(); ++i) {
      if (Give(ByTuple(uint16_t(2000 + i % 64), proc)) != 0) wrong.fetch_add(1);
    }
  };
  auto sender = [&](int n) {
    hxk::Host::Scope scope(host());
    Ip out{.src = "10.0.0.1", .dst = "10.0.0.2"};
    for (uint32_t i = 0; !stop.load(); ++i) {
      // Each sender its own ports: first packets of one connection on two
      // threads at once are another matter.
      Verdict v = Send(TcpFrame(out, Tcp{.sport = uint16_t(2000 + n * 32 + (i * 7) % 32)}), PF_OUT, i % 3 == 0);
      bool ok = (v.disposition == PF_DISP_PASS && v.rule_id == 1) || (v.disposition == PF_DISP_DROP && v.rule_id == 2);
      if (!ok) wrong.fetch_add(1);
      passed.fetch_add(v.disposition == PF_DISP_PASS);
      sent.fetch_add(1);
    }
  };
  auto purger = [&] {
    hxk::Host::Scope scope(host());
    while (!stop.load()) {
      Purge();
      pfa_purge_expired_attr_conn(kif(), 0);
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(announcer);
  for (int n = 0; n < 2; ++n) threads.emplace_back(sender, n);
  threads.emplace_back(purger);
  for (int round = 0; round < 40; ++round) {
    Advance(20);  // past the connections' life within a few rounds
    uint64_t seen = sent.load();
    ASSERT_TRUE(ozn::testing::Eventually([&] { return sent.load() >= seen + 50; }));
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(passed.load(), 0u);
  Advance(3600);
  Purge();
  PurgeConnections();
  EXPECT_EQ(States(), 0u);
  EXPECT_EQ(Listed(), 0u);
}

}  // namespace
}  // namespace lumo::testing
