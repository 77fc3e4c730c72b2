// The load balancer end to end: configuration-update messages build
// services, real frames through the filter are balanced, and the
// deferred-release queue frees what updates removed once flows let go.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "lb_fixture.h"
#include "platform/hxktest/logchannel_reader.h"

namespace lumo::testing {
namespace {

const l4lb_uuid kLbs = LbUuid(1, 1), kLbs2 = LbUuid(1, 2), kLbs3 = LbUuid(1, 3);
const l4lb_uuid kVs = LbUuid(2, 1), kVs2 = LbUuid(2, 2);
const l4lb_uuid kPool = LbUuid(3, 1), kPool2 = LbUuid(3, 2);
const l4lb_uuid kPort = LbUuid(9, 1), kOtherPort = LbUuid(9, 2);

const std::vector<LbMember> kThree = {{"10.1.0.1", 8080}, {"10.1.0.2", 0}, {"10.1.0.3", 8082}};

class LbTest : public LbFilterFixture {
 protected:
  LbTest() : LbFilterFixture(kPort) {}
  void SetUp() override {
    LbFilterFixture::SetUp();
    ASSERT_EQ(Load({{.id = 1, .action = PF_PASS, .proto = 6, .keep_state = 1}}), 0);
  }

  // A service on kPort with one virtual server and its pool.
  void Service(const std::vector<LbMember>& pms = kThree, uint32_t persist = 0) {
    ASSERT_EQ(LbMsg()
                  .Lbs(kLbs, 100, {kPort})
                  .Pool(kPool, {kLbs}, pms)
                  .Vs({.uuid = kVs, .lbs = kLbs, .pool = kPool, .persist = persist})
                  .Send(),
              0u);
  }
  l4lb_lbs* Lbs(const l4lb_uuid& u) {
    rw_wlock(&lb_global.lbs_lock);
    l4lb_lbs* lbs = l4lb_lbs_find(u);
    rw_wunlock(&lb_global.lbs_lock);
    return lbs;
  }
  l4lb_vs* Vs(const l4lb_uuid& lbs, const l4lb_uuid& vs) {
    l4lb_lbs* s = Lbs(lbs);
    return s ? l4lb_vs_find(s, vs) : nullptr;
  }
  // A client's SYN to the virtual address; the member address it left for
  // ("" when dropped) and its destination port.
  std::pair<std::string, uint16_t> Syn(uint16_t sport, const std::string& client = "10.0.0.1",
                                       const std::string& vip = "192.0.2.80") {
    Bytes out;
    Verdict v = Send(TcpFrame(Ip{.src = client, .dst = vip}, Tcp{.sport = sport, .dport = 80, .flags = TH_SYN}),
                     PF_OUT, 0, &out);
    if (v.disposition != uint32_t(PF_DISP_PASS)) return {"", 0};
    char text[64];
    pf_addr dst;
    memcpy(&dst, out.data() + 14 + 16, 4);
    snprintf(text, sizeof text, "%u.%u.%u.%u", dst.addr8[0], dst.addr8[1], dst.addr8[2], dst.addr8[3]);
    uint16_t port;
    memcpy(&port, out.data() + 14 + 20 + 2, 2);
    return {text, pf_ntohs(port)};
  }
  // Every state ends and the purge runs.
  void EndFlows() {
    Advance(3 * 86400);
    Purge();
  }
  void Drain() {
    Advance(2);
    pflb_purge_rcu_queue();
  }
};

// Round robin in array order across the host's clients; a member without a
// port gets the virtual server's; replies come back from the virtual
// address; session counts follow the states.
TEST_F(LbTest, SelectionGoesRoundTheArray) {
  Service();
  ASSERT_EQ(kif()->lb_lbs, Lbs(kLbs));
  EXPECT_TRUE(kif()->flags & PF_KIF_FLAG_LB_RULES_PRESENT);
  using P = std::pair<std::string, uint16_t>;
  EXPECT_EQ(Syn(40000), P("10.1.0.1", 8080));
  EXPECT_EQ(Syn(40001, "10.0.0.9"), P("10.1.0.2", 80));
  EXPECT_EQ(Syn(40002), P("10.1.0.3", 8082));
  EXPECT_EQ(Syn(40003), P("10.1.0.1", 8080));

  Bytes out;
  Verdict v = Send(TcpFrame(Ip{.src = "10.1.0.1", .dst = "10.0.0.1"},
                            Tcp{.sport = 8080, .dport = 40000, .seq = 90, .ack = 1001, .flags = TH_SYN | TH_ACK}),
                   PF_IN, 0, &out);
  ASSERT_EQ(v.disposition, uint32_t(PF_DISP_PASS));
  EXPECT_EQ(out, TcpFrame(Ip{.src = "192.0.2.80", .dst = "10.0.0.1"},
                          Tcp{.sport = 80, .dport = 40000, .seq = 90, .ack = 1001, .flags = TH_SYN | TH_ACK}));

  l4lb_lbs* lbs = Lbs(kLbs);
  l4lb_vs* vs = Vs(kLbs, kVs);
  EXPECT_EQ(lbs->cur_sessions, 4u);
  EXPECT_EQ(vs->cur_sessions, 4u);
  EXPECT_EQ(vs->b[VS_B_SELECTED], 4u);
  EXPECT_EQ(vs->ref_cnt, 5u);  // the configuration's and one per flow
  // Another port on the virtual address is not balanced.
  EXPECT_EQ(Send(TcpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.80"}, Tcp{.sport = 40010, .dport = 443}), PF_OUT, 0,
                 &out)
                .disposition,
            uint32_t(PF_DISP_PASS));
  EndFlows();
  EXPECT_EQ(lbs->cur_sessions, 0u);
  EXPECT_EQ(vs->cur_sessions, 0u);
  EXPECT_EQ(lbs->total_sessions, 4u);
  EXPECT_EQ(vs->ref_cnt, 1u);
}

// A persistent virtual server keeps a client on its member while flows are
// open and for the timeout after the last; then it balances anew.
TEST_F(LbTest, PersistenceHoldsAClientUntilTheTimeout) {
  Service(kThree, 60);
  l4lb_vs* vs = Vs(kLbs, kVs);
  for (uint16_t p = 40000; p < 40003; ++p) EXPECT_EQ(Syn(p).first, "10.1.0.1") << p;
  EXPECT_EQ(Syn(40100, "10.0.0.9").first, "10.1.0.1") << "the table is the client interface's";
  EXPECT_EQ(vs->b[VS_B_SIP_ADDED], 1u);
  EXPECT_EQ(pflb_sip_count(kif()), 1u);

  EndFlows();  // the entry waits for its timeout
  EXPECT_EQ(Syn(40004).first, "10.1.0.1");
  EndFlows();
  Advance(61);
  pflb_purge_expired_persistence_entry(kif());
  EXPECT_EQ(pflb_sip_count(kif()), 0u);
  EXPECT_EQ(Syn(40005).first, "10.1.0.2");
  EXPECT_EQ(Lbs(kLbs)->counters[LBS_C_SIP_DELETED], 1u);
  EndFlows();
}

// Changing the pool makes the entry unusable; removing the remembered
// member falls back to round robin and is counted.
TEST_F(LbTest, PersistenceEntryFollowsConfiguration) {
  Service(kThree, 60);
  EXPECT_EQ(Syn(40000).first, "10.1.0.1");
  ASSERT_EQ(LbMsg().Pool(kPool, {kLbs}, {{"10.1.0.2", 0}, {"10.1.0.3", 8082}}).Send(), 0u);
  EXPECT_EQ(Syn(40001).first, "10.1.0.3") << "the cursor carries on at 1";
  EXPECT_EQ(Vs(kLbs, kVs)->b[VS_B_SIP_NO_PM], 1u);
  EXPECT_EQ(Syn(40002).first, "10.1.0.3");
  ASSERT_EQ(LbMsg().Vs({.uuid = kVs, .lbs = kLbs, .pool = kPool, .port = 80, .persist = 60, .name = "renamed"}).Send(),
            0u);
  EndFlows();
  Drain();
}

// Flows the balancer refuses, each counted where it belongs.
TEST_F(LbTest, RefusedFlowsAreCounted) {
  ASSERT_EQ(LbMsg()
                .Lbs(kLbs, 100, {kPort})
                .Pool(kPool, {kLbs}, {})
                .Vs({.uuid = kVs, .lbs = kLbs, .pool = kPool})
                .Vs({.uuid = kVs2, .lbs = kLbs, .pool = kPool2, .addr = "192.0.2.81"})
                .Send(),
            0u);
  l4lb_lbs* lbs = Lbs(kLbs);
  EXPECT_EQ(Syn(40000).first, "");
  EXPECT_EQ(Vs(kLbs, kVs)->b[VS_B_REJ_EMPTY_POOL], 1u);
  EXPECT_EQ(Syn(40001, "10.0.0.1", "192.0.2.81").first, "");
  EXPECT_EQ(Vs(kLbs, kVs2)->b[VS_B_REJ_NO_POOL], 1u);
  EXPECT_EQ(Reason(PFRES_LB_REJECT), 2u);

  ASSERT_EQ(LbMsg().Pool(kPool, {kLbs}, kThree).Send(), 0u);
  Bytes ack = TcpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.80"}, Tcp{.sport = 40002, .dport = 80, .flags = TH_ACK});
  EXPECT_EQ(Send(ack, PF_OUT).disposition, uint32_t(PF_DISP_DROP));
  EXPECT_EQ(Vs(kLbs, kVs)->b[VS_B_REJ_SYN], 1u);
  EXPECT_EQ(Reason(PFRES_SYN_EXPECTED), 1u);

  lbs->session_limit = 1;
  EXPECT_EQ(Syn(40003).first, "10.1.0.1");
  EXPECT_EQ(Syn(40004).first, "");
  EXPECT_EQ(lbs->counters[LBS_C_REJ_LIMIT], 1u);
  EXPECT_EQ(Vs(kLbs, kVs)->b[VS_B_REJ_LIMIT], 1u);
  EXPECT_EQ(Reason(PFRES_LB_REJECT), 3u);
  EXPECT_EQ(States(), 1u);
  EndFlows();
}

// How the walker treats each kind of bad or failing entry: the status,
// and whether the marker service of the last entry was applied.
TEST_F(LbTest, UpdateMessagesStopAtTheFirstFailure) {
  const l4lb_uuid marker = LbUuid(1, 99);
  auto with_marker = [&](LbMsg m) { return m.Lbs(marker, 1, {}); };
  struct Case {
    const char* name;
    LbMsg msg;
    uint32_t status;
    bool marker_applied;
  };
  std::vector<Case> cases;
  cases.push_back({"vs delete naming a missing service goes on", with_marker(LbMsg().VsDel(kVs, kLbs3)), 0, true});
  cases.push_back({"vs delete of an unknown vs goes on", with_marker(LbMsg().VsDel(kVs2, {})), 0, true});
  cases.push_back({"service delete of a missing service goes on", with_marker(LbMsg().LbsDel(kLbs3)), 0, true});
  cases.push_back({"pool delete naming a missing service stops", with_marker(LbMsg().PoolDel(kPool, {kLbs3})),
                   kLbFailure, false});
  cases.push_back({"vs update of a missing service stops",
                   with_marker(LbMsg().Vs({.uuid = kVs, .lbs = kLbs3, .pool = kPool})), kLbFailure, false});
  cases.push_back({"pool update of a missing service stops",
                   with_marker(LbMsg().Pool(kPool, {kLbs3}, kThree)), kLbFailure, false});
  cases.push_back({"unknown entry type stops", with_marker(LbMsg().Raw(9, {})), kLbFailure, false});
  {
    LbMsg m = with_marker(LbMsg().Raw(LB_UPD_VS, std::vector<uint8_t>(40)));
    cases.push_back({"entry shorter than its record stops", m, kLbFailure, false});
  }
  cases.push_back({"entry under 24 bytes stops", with_marker(LbMsg().Raw(LB_UPD_LBS_DEL, std::vector<uint8_t>(8))),
                   kLbFailure, false});
  {
    LbMsg m = with_marker(LbMsg().Pool(kPool, {kLbs}, kThree));
    uint32_t pms = 1000;  // members past the entry
    memcpy(m.bytes().data() + 16 + offsetof(pflb_pool_rec, pm_count), &pms, 4);
    cases.push_back({"pool members past the entry stop", m, kLbFailure, false});
  }
  {
    LbMsg m = with_marker(LbMsg().LbsDel(kLbs3));
    uint32_t len = 1 << 20;  // past the message
    memcpy(m.bytes().data() + 16 + 4, &len, 4);
    cases.push_back({"entry length past the message stops", m, kLbFailure, false});
  }
  {
    LbMsg m = with_marker(LbMsg());
    int32_t count = 5;  // more entries than the message holds
    memcpy(m.bytes().data(), &count, 4);
    cases.push_back({"entry count past the message stops", m, kLbFailure, true});
  }
  cases.push_back({"full sync without entries", LbMsg(true), kLbFailure, false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.msg.Send(), c.status);
    EXPECT_EQ(Lbs(marker) != nullptr, c.marker_applied);
    if (Lbs(marker)) {
      ASSERT_EQ(LbMsg().LbsDel(marker).Send(), 0u);
    }
  }
  EXPECT_EQ(LUMOLBProcessConfigUpdate(nullptr, 0), kLbFailure);
  std::vector<uint8_t> short_msg(15);
  EXPECT_EQ(LUMOLBProcessConfigUpdate(short_msg.data(), short_msg.size()), kLbFailure);
  EXPECT_EQ(lb_global.counters[LBG_FS_EMPTY], 1u);
  Drain();
}

// A full synchronisation whose third entry fails leaves the services,
// their links and their counters as they were, and flows run on.
TEST_F(LbTest, FailedFullSyncLeavesTheOldConfiguration) {
  Service();
  EXPECT_EQ(Syn(40000).first, "10.1.0.1");
  l4lb_lbs* before = Lbs(kLbs);
  l4lb_vs* vs = Vs(kLbs, kVs);
  uint64_t selected = vs->b[VS_B_SELECTED];
  uint32_t gen = before->config_gen;
  uint32_t st = LbMsg(true)
                    .Lbs(kLbs, 100, {kPort}, false, "replacement")
                    .Vs({.uuid = kVs, .lbs = kLbs, .pool = kPool, .port = 8080})
                    .Pool(kPool, {kLbs, kLbs3}, kThree)
                    .Send();
  EXPECT_EQ(st, kLbFailure);
  EXPECT_EQ(Lbs(kLbs), before);
  EXPECT_STREQ(before->name, "lbs");
  EXPECT_EQ(kif()->lb_lbs, before);
  EXPECT_EQ(Vs(kLbs, kVs), vs);
  EXPECT_EQ(vs->b[VS_B_SELECTED], selected);
  EXPECT_EQ(before->config_gen, gen);
  EXPECT_EQ(before->flags, LBS_F_VALID);
  Drain();  // the half-built services go
  EXPECT_EQ(Syn(40001).first, "10.1.0.2");
  EndFlows();
}

// A full synchronisation that re-sends the configuration keeps the links
// and the counters; old flows re-validate and stay.  One that moves the
// port to a service of another uuid purges them at the next scan.
TEST_F(LbTest, FullSyncCarriesLinksAndCounters) {
  Service();
  EXPECT_EQ(Syn(40000).first, "10.1.0.1");
  l4lb_lbs* old = Lbs(kLbs);
  auto resend = [&](const l4lb_uuid& lbs, uint64_t ctime) {
    return LbMsg(true)
        .Lbs(lbs, ctime, {kPort})
        .Pool(kPool, {lbs}, kThree)
        .Vs({.uuid = kVs, .lbs = lbs, .pool = kPool})
        .Send();
  };
  ASSERT_EQ(resend(kLbs, 100), 0u);
  l4lb_lbs* now = Lbs(kLbs);
  ASSERT_NE(now, old);
  EXPECT_EQ(kif()->lb_lbs, now);
  EXPECT_EQ(old->flags & LBS_F_FULLSYNC_DELETED, LBS_F_FULLSYNC_DELETED);
  EXPECT_EQ(Vs(kLbs, kVs)->b[VS_B_SELECTED], 1u);
  EXPECT_EQ(now->total_sessions, 1u);
  pf_state* s = kif()->state_list.first;
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(pflb_session_validate_needed(s, kif()->lb_lbs), 1);
  EXPECT_EQ(pflb_flow_purge_needed(kif(), s), 0);
  EXPECT_EQ(Syn(40001).first, "10.1.0.1") << "a rebuilt service starts its round robin anew";

  Drain();  // the old service is released; its flow still holds its objects
  ASSERT_EQ(resend(kLbs2, 50), 0u);
  EXPECT_EQ(kif()->lb_lbs, Lbs(kLbs2));
  EXPECT_EQ(Lbs(kLbs), nullptr);
  EXPECT_EQ(States(), 2u);
  Purge();  // both flows' services went with the full synchronisation
  EXPECT_EQ(States(), 0u);
  EXPECT_EQ(lb_global.counters[LBG_PURGE_FS_OTHER], 2u);
  Drain();
}

// The next packet of a flow after a configuration change resolves its
// virtual server and member anew: a flow whose member went is marked and
// purged; one whose service a full synchronisation rebuilt moves to the new
// objects with its session and references.
TEST_F(LbTest, ChangedConfigurationRevalidatesFlowsOnTheirNextPacket) {
  Service();
  ASSERT_EQ(Syn(40000).first, "10.1.0.1");
  ASSERT_EQ(Syn(40001).first, "10.1.0.2");
  pf_state* gone = kif()->state_list.first;
  pf_state* kept = kif()->state_list.next(gone);
  auto ack = [&](uint16_t sport) {
    Send(TcpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.80"}, Tcp{.sport = sport, .dport = 80, .seq = 1, .flags = TH_ACK}),
         PF_OUT);
  };
  ASSERT_EQ(LbMsg().Pool(kPool, {kLbs}, {{"10.1.0.2", 0}, {"10.1.0.3", 8082}}).Send(), 0u);
  l4lb_lbs* lbs = Lbs(kLbs);
  ASSERT_NE(kept->lb_gen, lbs->config_gen);
  ack(40000);
  ack(40001);
  EXPECT_EQ(gone->lb_validate_failed, 1u);
  EXPECT_EQ(kept->lb_validate_failed, 0u);
  EXPECT_EQ(kept->lb_gen, lbs->config_gen);
  Purge();
  EXPECT_EQ(States(), 1u);
  EXPECT_EQ(lb_global.counters[LBG_PURGE_VALIDATE], 1u);

  ASSERT_EQ(LbMsg(true).Lbs(kLbs, 100, {kPort}).Pool(kPool, {kLbs}, kThree).Vs({.uuid = kVs, .lbs = kLbs, .pool = kPool}).Send(),
            0u);
  l4lb_lbs* now = Lbs(kLbs);
  ASSERT_NE(now, lbs);
  ack(40001);
  EXPECT_EQ(kept->lb_lbs, now);
  EXPECT_EQ(kept->lb_vs, Vs(kLbs, kVs));
  EXPECT_EQ(kept->lb_validate_failed, 0u);
  EXPECT_EQ(Vs(kLbs, kVs)->ref_cnt, 2u);
  EXPECT_EQ(Vs(kLbs, kVs)->cur_sessions, 1u);
  Drain();  // the old service and its objects go; the sanitizer checks the flow let go of them
  Purge();
  EXPECT_EQ(States(), 1u) << "kept by the purge scan";
  EndFlows();
  EXPECT_EQ(now->cur_sessions, 0u);
  EXPECT_EQ(Vs(kLbs, kVs)->ref_cnt, 1u);
}

// A balanced connection expires by its virtual server's idle timeout, not
// the filter's established-state default.
TEST_F(LbTest, BalancedStatesExpireByTheirVirtualServersTimeouts) {
  ASSERT_EQ(LbMsg()
                .Lbs(kLbs, 100, {kPort})
                .Pool(kPool, {kLbs}, {{"10.1.0.1", 8080}})
                .Vs({.uuid = kVs, .lbs = kLbs, .pool = kPool, .idle = 1800})
                .Send(),
            0u);
  ASSERT_EQ(Syn(40000).first, "10.1.0.1");
  ASSERT_EQ(Send(TcpFrame(Ip{.src = "10.1.0.1", .dst = "10.0.0.1"},
                          Tcp{.sport = 8080, .dport = 40000, .seq = 90, .ack = 1001, .flags = TH_SYN | TH_ACK}),
                 PF_IN)
                .disposition,
            uint32_t(PF_DISP_PASS));
  ASSERT_EQ(Send(TcpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.80"},
                          Tcp{.sport = 40000, .dport = 80, .seq = 1001, .ack = 91, .flags = TH_ACK}),
                 PF_OUT)
                .disposition,
            uint32_t(PF_DISP_PASS));
  pf_state* s = kif()->state_list.first;
  ASSERT_EQ(pf_state_timeout(s), uint32_t(PFTM_TCP_ESTABLISHED));
  ASSERT_NE(kif()->default_rule.timeout[PFTM_TCP_ESTABLISHED], 1800u);
  EXPECT_EQ(pf_state_expires(kif(), s), pf_state_expire(s) + 1800);
  Advance(1799);
  Purge();
  EXPECT_EQ(States(), 1u);
  Advance(2);
  Purge();
  EXPECT_EQ(States(), 0u);
}

// A virtual server deleted under three flows is released a second later
// and freed when the last flow ends (the sanitizer sees both halves).
TEST_F(LbTest, DeletedVirtualServerLivesUntilItsLastFlow) {
  Service();
  for (uint16_t p = 40000; p < 40003; ++p) ASSERT_NE(Syn(p).first, "");
  l4lb_vs* vs = Vs(kLbs, kVs);
  ASSERT_EQ(LbMsg().VsDel(kVs, kLbs).Send(), 0u);
  EXPECT_EQ(Vs(kLbs, kVs), nullptr);
  EXPECT_EQ(Syn(40010).first, "192.0.2.80") << "no longer balanced";
  AdvanceMs(500);
  pflb_purge_rcu_queue();
  EXPECT_EQ(pflb_rcu_queue_count(), 1u) << "not yet due";
  AdvanceMs(600);
  pflb_purge_rcu_queue();
  EXPECT_EQ(pflb_rcu_queue_count(), 0u);
  EXPECT_EQ(vs->ref_cnt, 3u);
  EXPECT_EQ(lb_global.counters[LBG_RCU_REL_VS], 1u);
  EndFlows();
}

// Deleting a service frees everything it owns at the first drain a second
// later, and the port is handed to the next service configured for it.
TEST_F(LbTest, ServiceDeleteHandsThePortOn) {
  Service();
  ASSERT_EQ(LbMsg().Lbs(kLbs2, 300, {kPort}).Send(), 0u);
  EXPECT_EQ(kif()->lb_lbs, Lbs(kLbs)) << "the older service holds the port";
  ASSERT_EQ(LbMsg().LbsDel(kLbs).Send(), 0u);
  EXPECT_EQ(kif()->lb_lbs, Lbs(kLbs2));
  ASSERT_EQ(LbMsg().LbsDel(kLbs2).Send(), 0u);
  EXPECT_EQ(kif()->lb_lbs, nullptr);
  EXPECT_FALSE(kif()->flags & PF_KIF_FLAG_LB_RULES_PRESENT);
  EXPECT_EQ(pflb_ebuf_count(LB_EV_LSP, nullptr, LbUuidText(kPort).c_str()), 3u);  // link, replace, unlink
  Drain();
  EXPECT_EQ(lb_global.counters[LBG_RCU_REL_LBS], 2u);
}

// Which of the services configured for one port is applied, whatever the
// order they arrive in.
TEST_F(LbTest, OlderServiceAndNonDefaultWinThePort) {
  struct Svc {
    l4lb_uuid uuid;
    uint64_t ctime;
    bool is_default;
  };
  struct Case {
    const char* name;
    std::vector<Svc> order;
    l4lb_uuid applied;
  };
  const Case cases[] = {
      {"younger first", {{kLbs, 200, false}, {kLbs2, 100, false}}, kLbs2},
      {"older first", {{kLbs2, 100, false}, {kLbs, 200, false}}, kLbs2},
      {"equal times keep the first", {{kLbs, 100, false}, {kLbs2, 100, false}}, kLbs},
      {"default first", {{kLbs, 50, true}, {kLbs2, 300, false}}, kLbs2},
      {"default last", {{kLbs2, 300, false}, {kLbs, 50, true}}, kLbs2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& s : c.order) ASSERT_EQ(LbMsg().Lbs(s.uuid, s.ctime, s.is_default ? std::vector<l4lb_uuid>{} :
                                                                                           std::vector<l4lb_uuid>{kPort},
                                                          s.is_default).Send(),
                                            0u);
    EXPECT_EQ(kif()->lb_lbs, Lbs(c.applied));
    for (const auto& s : c.order) ASSERT_EQ(LbMsg().LbsDel(s.uuid).Send(), 0u);
  }
  Drain();
}

// Taking the port out of a service's record applies the oldest other
// service configured for it.
TEST_F(LbTest, RemovedPortGoesToTheOldestOther) {
  ASSERT_EQ(LbMsg().Lbs(kLbs, 10, {kPort, kOtherPort}).Lbs(kLbs2, 300, {kPort}).Lbs(kLbs3, 200, {kPort}).Send(), 0u);
  EXPECT_EQ(kif()->lb_lbs, Lbs(kLbs));
  EXPECT_EQ(Lbs(kLbs)->counters[LBS_C_LSP_ABSENT], 1u) << "kOtherPort is not on this host";
  ASSERT_EQ(LbMsg().Lbs(kLbs, 10, {kOtherPort}).Send(), 0u);
  EXPECT_EQ(kif()->lb_lbs, Lbs(kLbs3));
  EXPECT_EQ(Lbs(kLbs)->lsp_applied, nullptr);
  ASSERT_NE(l4lb_lsp_find(Lbs(kLbs3)->lsp_applied, LbUuidText(kPort).c_str()), nullptr);
}

// Object-model limits and keys.
TEST_F(LbTest, ObjectModelKeysAndLimits) {
  ASSERT_EQ(LbMsg().Lbs(kLbs, 1, {}).Send(), 0u);
  LbMsg many;
  for (uint32_t i = 0; i < kLbVsMax; ++i) {
    char addr[32];
    snprintf(addr, sizeof addr, "198.18.%u.%u", i / 250, i % 250 + 1);
    many.Vs({.uuid = LbUuid(4, i), .lbs = kLbs, .pool = kPool, .addr = addr});
  }
  ASSERT_EQ(many.Send(), 0u);
  l4lb_lbs* lbs = Lbs(kLbs);
  EXPECT_EQ(hmap_count(lbs->vs_by_uuid), kLbVsMax);
  EXPECT_EQ(LbMsg().Vs({.uuid = LbUuid(4, kLbVsMax), .lbs = kLbs, .pool = kPool}).Send(), kLbFailure);
  EXPECT_EQ(LbMsg().Vs({.uuid = LbUuid(4, 7), .lbs = kLbs, .pool = kPool}).Send(), kLbFailure) << "nor a replacement";
  EXPECT_EQ(lbs->counters[LBS_C_VS_LIMIT], 2u);
  // The history kept within its budget while 20,000 events went in.
  EXPECT_LE(lb_global.ebuf.used_size, lb_global.ebuf.max_size);
  EXPECT_EQ(pflb_ebuf_count(LB_EV_DLB_INIT, &kLbs, nullptr), 0u) << "a service filter never matches dlb-init";

  // Same address and protocol, two ports: both found.
  ASSERT_EQ(LbMsg()
                .Lbs(kLbs2, 1, {})
                .Vs({.uuid = kVs, .lbs = kLbs2, .pool = kPool, .port = 80})
                .Vs({.uuid = kVs2, .lbs = kLbs2, .pool = kPool, .port = 81})
                .Pool(kPool, {kLbs2}, {{"10.1.0.1", 1}, {"10.1.0.1", 1}, {"10.1.0.2", 1}})
                .Send(),
            0u);
  l4lb_lbs* two = Lbs(kLbs2);
  pf_addr a = Addr("192.0.2.80");
  EXPECT_EQ(pflb_vs_lookup(two, &a, pf_htons(80), PF_AF_INET, 6), l4lb_vs_find(two, kVs));
  EXPECT_EQ(pflb_vs_lookup(two, &a, pf_htons(81), PF_AF_INET, 6), l4lb_vs_find(two, kVs2));
  EXPECT_EQ(pflb_vs_lookup(two, &a, pf_htons(81), PF_AF_INET, 17), nullptr);
  // A member listed twice is added once: the pool under construction
  // keeps both, attaching drops the second.
  EXPECT_EQ(l4lb_pool_find(two, kPool)->pool->count, 2u);
  EXPECT_EQ(two->counters[LBS_C_PM_DUP_ATTACH], 1u);
  EXPECT_EQ(hmap_count(two->pms), 2u);
  Drain();
}

TEST(LbUuid, TextForms) {
  struct Case {
    const char* text;
    int result;
  };
  const Case cases[] = {
      {"0123abcd-4567-89ab-cdef-0123456789ab", LBERR_OK},
      {"0123ABCD-4567-89AB-CDEF-0123456789AB", LBERR_OK},
      {"0123abcd-4567-89ab-cdef-0123456789abc", LBERR_INVALID_UUID},
      {"0123abcd-4567-89ab-cdef-0123456789a", LBERR_INVALID_UUID},
      {"0123abcd-456789ab-cdef-0123456789ab-", LBERR_INVALID_UUID},
      {"0123abcg-4567-89ab-cdef-0123456789ab", LBERR_INVALID_UUID},
      {"", LBERR_INVALID_UUID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    l4lb_uuid u{};
    EXPECT_EQ(l4lb_uuid_str2val(c.text, &u), c.result);
    if (c.result == LBERR_OK) {
      EXPECT_EQ(u.w[0], 0x0123abcdu);
      EXPECT_EQ(u.w[1], 0x456789abu);
      EXPECT_EQ(LbUuidText(u), "0123abcd-4567-89ab-cdef-0123456789ab");
    }
  }
  EXPECT_STREQ(pflb_err_str(17), "config update - vs max reached");
  EXPECT_STREQ(pflb_err_str(99), "invalid error message");
}

}  // namespace
}  // namespace lumo::testing

namespace lumo::testing {
namespace {

// The command channel's records, built and read back in place.
class LbCommandTest : public LbTest {
 protected:
  // {command, length, record of n bytes}.
  std::vector<uint8_t> Cmd(uint32_t cmd, size_t n) {
    std::vector<uint8_t> m(8 + n);
    uint32_t len = uint32_t(m.size());
    memcpy(m.data(), &cmd, 4);
    memcpy(m.data() + 4, &len, 4);
    return m;
  }
  template <class T>
  T At(const std::vector<uint8_t>& m, size_t off) {
    T v;
    memcpy(&v, m.data() + 8 + off, sizeof v);
    return v;
  }
  template <class T>
  void Put(std::vector<uint8_t>& m, size_t off, T v) {
    memcpy(m.data() + 8 + off, &v, sizeof v);
  }
};

// Command 2 writes the service entries the caller made room for, each
// array bounded by its capacity, and never past the message.
TEST_F(LbCommandTest, ConfigurationRecords) {
  Service();
  ASSERT_EQ(LbMsg().Lbs(kLbs2, 300, {}).Send(), 0u);
  constexpr size_t kHead = 485, kEntry = 441, kPoolE = 128, kPmE = 70, kLspE = 52;
  // One entry asked, two services: one written; capacities 0 for virtual
  // servers put the pool entries right after the header.
  std::vector<uint8_t> m = Cmd(2, kHead + kEntry + kPoolE + 3 * kPmE + kLspE + kLspE);
  Put<uint32_t>(m, 4, 1);
  const uint32_t caps[5] = {0, 1, 3, 1, 1};
  memcpy(m.data() + 8 + kHead + 404, caps, sizeof caps);
  // Services come in map order; ask for the one with the pool by uuid.
  std::string text = LbUuidText(kLbs);
  memcpy(m.data() + 8 + 12, text.c_str(), text.size() + 1);
  Put<uint8_t>(m, 76, 3 | 0x08);
  ASSERT_EQ(LUMOLBProcessIoctl(m.data(), m.size()), 0u);
  EXPECT_EQ(At<uint32_t>(m, 4), 1u);
  size_t e = kHead;
  EXPECT_EQ(At<l4lb_uuid>(m, e + 16).w[0], kLbs.w[0]);
  uint32_t n[5];
  memcpy(n, m.data() + 8 + e + 404, sizeof n);
  EXPECT_EQ(std::vector<uint32_t>(n, n + 5), (std::vector<uint32_t>{0, 1, 3, 1, 1}));
  EXPECT_EQ(At<l4lb_uuid>(m, e + kEntry).w[0], kPool.w[0]) << "pools follow the header";
  EXPECT_EQ(At<uint32_t>(m, e + kEntry + 16), 3u);
  std::string lsp(reinterpret_cast<const char*>(m.data()) + 8 + e + kEntry + kPoolE + 3 * kPmE);
  EXPECT_EQ(lsp, LbUuidText(kPort));

  // Two services asked in a message with room for one header: one written.
  std::vector<uint8_t> small = Cmd(2, kHead + kEntry);
  Put<uint32_t>(small, 4, 2);
  ASSERT_EQ(LUMOLBProcessIoctl(small.data(), small.size()), 0u);
  EXPECT_EQ(At<uint32_t>(small, 4), 1u);

  // Command 1 counts per service.
  std::vector<uint8_t> sz = Cmd(1, 20073);
  ASSERT_EQ(LUMOLBProcessIoctl(sz.data(), sz.size()), 0u);
  EXPECT_EQ(At<uint32_t>(sz, 0), 2u);
}

// Clearing counters, log levels and trace levels, with their refusals.
TEST_F(LbCommandTest, CountersLogAndTraceLevels) {
  Service();
  EXPECT_EQ(Syn(40000).first, "10.1.0.1");
  l4lb_lbs* lbs = Lbs(kLbs);
  ASSERT_GT(lbs->counters[LBS_C_SELECTED], 0u);
  std::vector<uint8_t> clr = Cmd(3, 69);
  Put<uint8_t>(clr, 68, 0x01 | 0x08);
  ASSERT_EQ(LUMOLBProcessIoctl(clr.data(), clr.size()), 0u);
  EXPECT_EQ(lb_global.counters[LBG_UPDATES], 0u);
  EXPECT_GT(lbs->counters[LBS_C_SELECTED], 0u) << "global only";
  Put<uint8_t>(clr, 68, 0x01);
  ASSERT_EQ(LUMOLBProcessIoctl(clr.data(), clr.size()), 0u);
  EXPECT_EQ(lbs->counters[LBS_C_SELECTED], 0u);
  EXPECT_EQ(lbs->cur_sessions, 1u) << "sessions stay";

  std::vector<uint8_t> v = Cmd(4, 9);
  Put<uint8_t>(v, 0, 0x40);
  ASSERT_EQ(LUMOLBProcessIoctl(v.data(), v.size()), 0u);
  EXPECT_EQ(At<uint8_t>(v, 1), 7u);
  EXPECT_EQ(At<uint8_t>(v, 2), 5u);
  EXPECT_EQ(pflb_lb_set_verbose(v.data() + 8, 9), 0);
  uint8_t bad = 7 << 3 | 6;
  EXPECT_EQ(pflb_lb_set_verbose(&bad, 9), EINVAL);
  uint8_t dp = uint8_t(LB_COMP_DP << 3 | 6);
  std::vector<uint8_t> rec(9);
  rec[0] = dp;
  EXPECT_EQ(pflb_lb_set_verbose(rec.data(), rec.size()), 0);
  EXPECT_TRUE(pflb_log_on(LB_COMP_DP, LB_LVL_DEBUG));
  g_pf_lb_log_severity[LB_COMP_DP] = 0;

  std::vector<uint8_t> t(6630);
  std::string lt = LbUuidText(kLbs), vt = LbUuidText(kVs);
  t[0] = 0x10 | 0x20 | 2;
  memcpy(&t[1], lt.c_str(), lt.size());
  memcpy(&t[65], vt.c_str(), vt.size());
  EXPECT_EQ(pflb_lb_set_trace(t.data(), t.size()), 0);
  EXPECT_EQ(Vs(kLbs, kVs)->trace, 2u);
  t[0] = 0x04;
  EXPECT_EQ(pflb_lb_set_trace(t.data(), t.size()), 0);
  EXPECT_EQ(t[129], 1u);
  EXPECT_EQ(t[130], 0x10 | 2);
  t[0] = 0x20;
  EXPECT_EQ(pflb_lb_set_trace(t.data(), t.size()), EINVAL);
  t[0] = 0x10;
  memcpy(&t[1], "not-a-uuid", 11);
  EXPECT_EQ(pflb_lb_set_trace(t.data(), t.size()), EINVAL);
  EXPECT_EQ(pflb_lb_set_trace(t.data(), 6629), EINVAL) << "a record one byte short";

  // The channel's own refusals.
  std::vector<uint8_t> unknown = Cmd(12, 8);
  EXPECT_EQ(LUMOLBProcessIoctl(unknown.data(), unknown.size()), kLbFailure);
  std::vector<uint8_t> lying = Cmd(4, 9);
  uint32_t past = 4096;  // a length past the copy
  memcpy(lying.data() + 4, &past, 4);
  EXPECT_EQ(LUMOLBProcessIoctl(lying.data(), lying.size()), kLbFailure);
  EndFlows();
}

}  // namespace
}  // namespace lumo::testing

namespace lumo::testing {
namespace {

// The service-map lock ranks before the event-buffer lock.
class LbLockRankTest : public LbTest {
 protected:
  void Configure(hxk::HostConfig& config) override {
    LbTest::Configure(config);
    config.lockChecks = true;
    config.trapPanics = true;
  }
};

TEST_F(LbLockRankTest, EventsAreAppendedUnderTheServiceMapLock) {
  Service();  // links ports and records events under the service-map lock
  rw_wlock(&lb_global.lbs_lock);
  EXPECT_EQ(pflb_ebuf_add_dlb_init_event(LB_SRC_NONE), 0);
  rw_wunlock(&lb_global.lbs_lock);
  EXPECT_TRUE(host().takePanics().empty());

  rw_wlock(&lb_global.ebuf.lock);
  rw_wlock(&lb_global.lbs_lock);
  rw_wunlock(&lb_global.lbs_lock);
  rw_wunlock(&lb_global.ebuf.lock);
  std::vector<std::string> panics = host().takePanics();
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_NE(panics[0].find("lock rank violation"), std::string::npos) << panics[0];
}

}  // namespace
}  // namespace lumo::testing

namespace lumo::testing {
namespace {

// Statistics requests: sizes, counters written within the capacities the
// caller gives, and clearing.
TEST_F(LbCommandTest, StatisticsRequests) {
  Service();
  ASSERT_EQ(LbMsg()
                .Vs({.uuid = kVs2, .lbs = kLbs, .pool = kPool, .port = 81})
                .Vs({.uuid = LbUuid(2, 3), .lbs = kLbs, .pool = kPool, .port = 82})
                .Send(),
            0u);
  EXPECT_EQ(Syn(40000).first, "10.1.0.1");
  constexpr size_t kFixed = 22141, kE = 141, kVsE = 440, kPoolE = 161, kPmE = 311;
  auto req = [&](uint32_t cmd, uint8_t flags, size_t extra = 0) {
    std::vector<uint8_t> m = Cmd(cmd, kFixed + extra);
    std::string t = LbUuidText(kLbs);
    memcpy(m.data() + 8 + 12, t.c_str(), t.size() + 1);
    Put<uint8_t>(m, 140, flags);
    return m;
  };
  std::vector<uint8_t> m = req(6, 0x01 | 0x04 | 0x08);
  ASSERT_EQ(LUMOLBProcessIoctl(m.data(), m.size()), 0u);
  EXPECT_EQ(At<uint32_t>(m, 4), 1u);
  EXPECT_EQ(At<uint32_t>(m, kE + 16), 3u);
  EXPECT_EQ(At<uint32_t>(m, kE + 20), 0u) << "pools are not looked at with virtual servers";
  m = req(6, 0x01 | 0x08);
  ASSERT_EQ(LUMOLBProcessIoctl(m.data(), m.size()), 0u);
  EXPECT_EQ(At<uint32_t>(m, kE + 20), 1u);
  EXPECT_EQ(At<uint32_t>(m, kE + 24), 3u);

  // Two of three virtual servers fit.
  m = req(7, 0x01 | 0x04, 2 * kVsE);
  Put<uint32_t>(m, kE + 16, 2);
  ASSERT_EQ(LUMOLBProcessIoctl(m.data(), m.size()), 0u);
  EXPECT_EQ(At<uint32_t>(m, kE + 16), 2u);
  EXPECT_EQ(At<uint8_t>(m, kFixed + 439), 1u) << "first of its service";
  EXPECT_EQ(At<uint8_t>(m, kFixed + kVsE + 439), 0u);
  EXPECT_EQ(At<uint64_t>(m, kE + 28), 1u) << "current sessions";

  // Two of three members fit: the pool entry and the members written.
  m = req(7, 0x01 | 0x08, kPoolE + 2 * kPmE);
  Put<uint32_t>(m, kE + 20, 5);
  Put<uint32_t>(m, kE + 24, 2);
  ASSERT_EQ(LUMOLBProcessIoctl(m.data(), m.size()), 0u);
  EXPECT_EQ(At<uint32_t>(m, kE + 20), 1u);
  EXPECT_EQ(At<uint8_t>(m, kFixed + 160), 0x01 | 0x04) << "first pool, used by TCP";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data()) + 8 + kFixed + kPoolE), "10.1.0.1");
  EXPECT_EQ(At<uint8_t>(m, kFixed + kPoolE + 310), 0x01);
  EXPECT_EQ(At<uint8_t>(m, kFixed + kPoolE + kPmE + 310), 0x02) << "last written";

  // A buffer without room for objects: the counts say what was written.
  m = req(7, 0x01 | 0x04);
  Put<uint32_t>(m, kE + 16, 3);
  ASSERT_EQ(LUMOLBProcessIoctl(m.data(), m.size()), 0u);
  EXPECT_EQ(At<uint32_t>(m, kE + 16), 0u);

  m = req(7, 0x04);
  Put<uint32_t>(m, 8, 5);  // past the last service
  Put<uint32_t>(m, 4, 1);
  ASSERT_EQ(LUMOLBProcessIoctl(m.data(), m.size()), 0u);
  EXPECT_EQ(At<uint32_t>(m, 4), 0u);

  m = req(8, 0x01 | 0x04 | 0x08);
  ASSERT_EQ(LUMOLBProcessIoctl(m.data(), m.size()), 0u);
  l4lb_vs* vs = Vs(kLbs, kVs);
  EXPECT_EQ(vs->b[VS_B_SELECTED], 0u);
  EXPECT_EQ(vs->total_sessions, vs->cur_sessions);
  EXPECT_EQ(vs->cur_sessions, 1u);

  m = req(7, 0x01 | 0x04);
  memcpy(m.data() + 8 + 12, "bad", 4);
  EXPECT_EQ(pflb_lb_get_stat(m.data() + 8, m.size() - 8), EINVAL);
  EXPECT_EQ(At<uint8_t>(m, 140) & 0x40, 0x40);
  EXPECT_EQ(pflb_lb_get_stat(m.data() + 8, kFixed - 1), EINVAL) << "a request one byte short";
  EndFlows();
}

}  // namespace
}  // namespace lumo::testing

namespace lumo::testing {
namespace {

// Access-log lines of balanced and refused flows, as the channel's reader
// gets them.
class LbAccessLogTest : public LbTest {
 protected:
  void SetUp() override {
    LbTest::SetUp();
    reader_ = std::make_unique<hxk::testing::LogChannelReader>(root(), "dlbAccessLogChannel_ozn");
    ASSERT_TRUE(reader_->connected());
  }
  void TearDown() override {
    reader_.reset();
    LbTest::TearDown();
  }
  // The next n lines without their time stamps.
  std::vector<std::string> Next(size_t n) {
    EXPECT_TRUE(reader_->WaitLines(seen_ + n));
    std::vector<std::string> all = reader_->lines(), out;
    for (size_t i = seen_; i < all.size() && i < seen_ + n; ++i) {
      const std::string& l = all[i];
      EXPECT_TRUE(l.size() > 24 && l[4] == '-' && l[10] == 'T' && l[23] == 'Z') << l;
      out.push_back(l.substr(24));
    }
    seen_ += out.size();
    return out;
  }
  std::string Head(const l4lb_uuid& vs, const std::string& pool, const std::string& member, unsigned mport,
                    unsigned cport) {
    return "   Operation.Category: 'LbAccessLog'  Operation.Type: 'TCP', Lb.UUID: '" + LbUuidText(kLbs) +
           "' Vs.UUID: '" + LbUuidText(vs) + "' Vs.IP: '192.0.2.80' Vs.Port: '" + std::to_string(vs.w[3] == 1 ? 80 : 81) +
           "' Pool.UUID: '" + pool + "' PoolMember.IP: '" + member + "' PoolMemeber.Port: '" + std::to_string(mport) +
           "' Client.Ip: '10.0.0.1' Client.Port: '" + std::to_string(cport) + "' ";
  }
  std::unique_ptr<hxk::testing::LogChannelReader> reader_;
  size_t seen_ = 0;
};

TEST_F(LbAccessLogTest, LinesMatchTheirGoldenTexts) {
  ASSERT_EQ(LbMsg()
                .Lbs(kLbs, 100, {kPort})
                .Pool(kPool, {kLbs}, kThree)
                .Vs({.uuid = kVs, .lbs = kLbs, .pool = kPool, .access_log = true})
                .Vs({.uuid = kVs2, .lbs = kLbs, .pool = kPool, .port = 81, .access_log = true,
                     .significant_only = true})
                .Send(),
            0u);
  const std::string pool = LbUuidText(kPool), zero = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(Syn(40000).first, "10.1.0.1");
  EXPECT_EQ(Next(1), std::vector<std::string>{Head(kVs, pool, "10.1.0.1", 8080, 40000) +
                                             "Session.state: 'Create' Error.Reason: '-' "});
  Bytes ack = TcpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.80"}, Tcp{.sport = 40001, .dport = 80, .flags = TH_ACK});
  EXPECT_EQ(Send(ack, PF_OUT).disposition, uint32_t(PF_DISP_DROP));
  EXPECT_EQ(Next(1), std::vector<std::string>{Head(kVs, zero, "-", 0, 40001) + "Error.Reason: 'syn expected' "});
  // Significant events only: no creation line, the close comes.
  Bytes out;
  ASSERT_EQ(Send(TcpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.80"}, Tcp{.sport = 40002, .dport = 81}), PF_OUT, 0,
                 &out)
                .disposition,
            uint32_t(PF_DISP_PASS));
  EndFlows();
  std::vector<std::string> closes = Next(2);
  std::sort(closes.begin(), closes.end());
  std::vector<std::string> want = {Head(kVs, pool, "10.1.0.1", 8080, 40000) + "Session.state: 'Close' Error.Reason: '-' ",
                                   Head(kVs2, pool, "10.1.0.2", 0, 40002) + "Session.state: 'Close' Error.Reason: '-' "};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(closes, want);
  EXPECT_EQ(reader_->lines().size(), 4u);
}

}  // namespace
}  // namespace lumo::testing

namespace lumo::testing {
namespace {

// The engine's load-balancer commands answer for the filter's applied
// service; a reply's own size is held to the record copied in.
TEST_F(LbTest, EngineCommandsAnswerForTheFilter) {
  Service();
  ASSERT_EQ(LbMsg().Lbs(kLbs2, 300, {}).Send(), 0u);
  std::vector<uint8_t> size(20073);
  ASSERT_EQ(pfioctl_buf(kif(), DIOCGETLBCONFIGSIZE, size.data(), size.size(), 2), 0);
  uint32_t count;
  memcpy(&count, size.data(), 4);
  EXPECT_EQ(count, 1u) << "only the applied service";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(size.data()) + 8), LbUuidText(kLbs));

  std::vector<uint8_t> cfg(485 + 441);
  uint32_t total = uint32_t(cfg.size()), want = 1;
  memcpy(cfg.data(), &total, 4);
  memcpy(cfg.data() + 4, &want, 4);
  EXPECT_EQ(pfioctl_buf(kif(), DIOCGETLBCONFIG, cfg.data(), cfg.size(), 2), EINVAL) << "no uuid with a filter";
  std::string text = LbUuidText(kLbs);
  memcpy(cfg.data() + 12, text.c_str(), text.size() + 1);
  cfg[76] = 0x08;
  ASSERT_EQ(pfioctl_buf(kif(), DIOCGETLBCONFIG, cfg.data(), cfg.size(), 2), 0);
  uint32_t kif_flags;
  memcpy(&kif_flags, cfg.data() + 485 + 436, 4);
  EXPECT_TRUE(kif_flags & PF_KIF_FLAG_LB_RULES_PRESENT);
  total = uint32_t(cfg.size() + 1);
  memcpy(cfg.data(), &total, 4);
  EXPECT_EQ(pfioctl_buf(kif(), DIOCGETLBCONFIG, cfg.data(), cfg.size(), 2), EINVAL) << "a size past the record";
  std::vector<uint8_t> all(20073);
  ASSERT_EQ(pfioctl_buf(pfi_all, DIOCGETLBCONFIGSIZE, all.data(), all.size(), 2), 0);
  memcpy(&count, all.data(), 4);
  EXPECT_EQ(count, 2u);
}

}  // namespace
}  // namespace lumo::testing

namespace lumo::testing {
namespace {

// SYN bursts on three threads while pools are replaced, virtual servers
// re-sent and the whole configuration re-synchronised, with the purge
// draining the deferred-release queue: every balanced SYN reaches a member
// of one of the pools, and the sanitizer sees nothing freed under a reader.
TEST_F(LbTest, BurstsWhileTheConfigurationChanges) {
  const std::vector<LbMember> a = {{"10.1.0.1", 8080}, {"10.1.0.2", 8080}};
  const std::vector<LbMember> b = {{"10.2.0.1", 8080}, {"10.2.0.2", 8080}, {"10.2.0.3", 8080}};
  Service(a, 30);
  std::atomic<bool> stop{false};
  std::atomic<int> strays{0};
  std::atomic<uint64_t> balanced{0};
  auto sender = [&](int n) {
    hxk::Host::Scope scope(host());
    std::string client = "10.0.0." + std::to_string(n + 1);
    for (uint32_t i = 0; !stop.load() || i < 100; ++i) {
      auto [member, port] = Syn(uint16_t(20000 + (i % 20000)), client);
      if (member.rfind("10.1.0.", 0) == 0 || member.rfind("10.2.0.", 0) == 0) {
        balanced.fetch_add(1);
      } else if (!member.empty()) {
        strays.fetch_add(1);
      }
    }
  };
  auto purger = [&] {
    hxk::Host::Scope scope(host());
    while (!stop.load()) {
      Purge();
      pflb_purge_expired_persistence_entry(kif());
      pflb_purge_rcu_queue();
    }
  };
  std::vector<std::thread> threads;
  for (int n = 0; n < 3; ++n) threads.emplace_back(sender, n);
  threads.emplace_back(purger);
  for (int round = 0; round < 40; ++round) {
    const auto& pms = round % 2 ? a : b;
    switch (round % 3) {
      case 0:
        ASSERT_EQ(LbMsg().Pool(kPool, {kLbs}, pms).Send(), 0u);
        break;
      case 1:
        ASSERT_EQ(LbMsg().Vs({.uuid = kVs, .lbs = kLbs, .pool = kPool, .persist = uint32_t(round)}).Send(), 0u);
        break;
      default:
        ASSERT_EQ(LbMsg(true)
                      .Lbs(kLbs, 100, {kPort})
                      .Pool(kPool, {kLbs}, pms)
                      .Vs({.uuid = kVs, .lbs = kLbs, .pool = kPool, .persist = 30})
                      .Send(),
                  0u);
    }
    // The release delay stands for real time a packet may still take: the
    // manual clock moves slower than the threads run.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    AdvanceMs(100);
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(strays.load(), 0);
  EXPECT_GT(balanced.load(), 0u);
  EndFlows();
  Drain();
}

}  // namespace
}  // namespace lumo::testing

namespace lumo::testing {
namespace {

// A member map that grows under traffic keeps its old bucket array until
// the queue lets it go.
TEST_F(LbTest, GrownMapsReleaseTheirOldBucketsLater) {
  Service();
  std::vector<LbMember> many;
  for (int i = 1; i <= 40; ++i) many.push_back({"10.3.0." + std::to_string(i), 80});
  ASSERT_EQ(pflb_rcu_queue_count(), 0u);
  ASSERT_EQ(LbMsg().Pool(kPool, {kLbs}, many).Send(), 0u);
  EXPECT_GE(pflb_rcu_queue_count(), 2u) << "the old pool and at least one bucket array";
  EXPECT_EQ(Syn(40000).first, "10.3.0.1") << "the cursor carried over from 0";
  Drain();
  EXPECT_EQ(pflb_rcu_queue_count(), 0u);
  EndFlows();
}

}  // namespace
}  // namespace lumo::testing

namespace lumo::testing {
namespace {

// A filter that goes away leaves no service pointing at its interface: a
// later update of the service links nothing there.
TEST_F(LbTest, RemovedFilterLeavesThePortLists) {
  pf_filter_glue* other = nullptr;
  ASSERT_EQ(PFRegisterFilter(&other, "nic-other", nullptr, 1), HXK_OK);
  pfi_kif* was = carrier;
  carrier = PFKif(other);
  Service();
  EXPECT_EQ(PFKif(other)->lb_lbs, Lbs(kLbs));
  carrier = was;
  ASSERT_EQ(PFUnregisterFilter(other), HXK_OK);
  EXPECT_EQ(Lbs(kLbs)->lsp_applied, nullptr);
  l4lb_lsp* conf = l4lb_lsp_find(Lbs(kLbs)->lsp_configured, LbUuidText(kPort).c_str());
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(conf->kif, nullptr);
  // The port comes back on this test's filter with the next update.
  ASSERT_EQ(LbMsg().Lbs(kLbs, 100, {kPort}).Send(), 0u);
  EXPECT_EQ(kif()->lb_lbs, Lbs(kLbs));
}

}  // namespace
}  // namespace lumo::testing

namespace lumo::testing {
namespace {

// The event history as command 10 reads it: golden lines, paging by skip,
// filters, and resizing with its refusals.
TEST_F(LbCommandTest, EventHistory) {
  ASSERT_EQ(Cmd(10, 50146).size(), 50154u);
  auto run = [&](uint8_t flags, uint32_t skip = 0, uint8_t kind = 0, int32_t mb = 0) {
    std::vector<uint8_t> m = Cmd(10, 50146);
    Put<uint32_t>(m, 20, skip);
    Put<int32_t>(m, 24, mb);
    Put<uint8_t>(m, 144, kind);
    Put<uint8_t>(m, 145, flags);
    EXPECT_EQ(LUMOLBProcessIoctl(m.data(), m.size()), 0u);
    return m;
  };
  auto text = [](const std::vector<uint8_t>& m) {
    return std::string(reinterpret_cast<const char*>(m.data()) + 8 + 146);
  };
  auto lines = [&](const std::vector<uint8_t>& m) {
    std::vector<std::string> out;
    std::string t = text(m), line;
    for (char c : t) {
      if (c == '\n') {
        out.push_back(line.size() > 25 ? line.substr(25) : line);  // after the time
        line.clear();
      } else {
        line += c;
      }
    }
    return out;
  };
  run(0x20);  // start empty
  ASSERT_EQ(LbMsg().Lbs(kLbs, 100, {kPort}).Pool(kPool, {kLbs}, {{"10.1.0.1", 80}}).Send(), 0u);
  std::vector<uint8_t> all = run(0);
  EXPECT_EQ(At<uint8_t>(all, 145) & 0x40, 0x40) << "finished";
  std::vector<std::string> got = lines(all);
  const std::string lbs = LbUuidText(kLbs), pool = LbUuidText(kPool), port = LbUuidText(kPort);
  char flags[16];
  snprintf(flags, sizeof flags, "%x", kif()->flags);
  std::vector<std::string> want = {
      " [CONFIG UPDATE] [Create POOL] [Config Update]  lbs " + lbs + ", pool " + pool + ", pm cnt 1",
      " [CONFIG UPDATE] [Receive POOL Update] [Config Update]  lbs -, pool " + pool + ", lbs cnt 1, pm cnt 1",
      " [CONFIG UPDATE] [Create LBS] [Config Update]  lbs " + lbs + ", lsp configured 1, lsp applied 1",
      " [FILTER / LSPs] [Lsp Link] [LBS Create]  lsp id " + port + ", lbs " + lbs + ", kif flags " + flags,
      " [CONFIG UPDATE] [Receive LBS Update] [Config Update]  lbs " + lbs + ", lsp configured 1, lsp applied 0",
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(At<uint32_t>(all, 20), 5u);
  EXPECT_EQ(text(all).substr(0, 1), " ");
  EXPECT_EQ(text(all)[5], '-') << text(all);

  std::vector<std::string> oldest = lines(run(0, 3));
  EXPECT_EQ(oldest, std::vector<std::string>(want.begin() + 3, want.end()));
  EXPECT_EQ(lines(run(0, 0, LB_EV_LSP)).size(), 1u);
  std::vector<uint8_t> counts = run(0x08);
  EXPECT_EQ(At<uint32_t>(counts, 0), 5u);
  EXPECT_EQ(At<uint32_t>(counts, 8), 4u) << "config events";

  EXPECT_EQ(At<int32_t>(run(0x04, 0, 0, 0), 24), 1) << "0 MB refused, the size reported";
  EXPECT_EQ(At<int32_t>(run(0x04, 0, 0, 1001), 24), 1);
  EXPECT_EQ(At<int32_t>(run(0x04, 0, 0, 10), 24), 1) << "the previous size";
  EXPECT_EQ(At<int32_t>(run(0x10), 24), 10);
  run(0x20);
  EXPECT_EQ(At<uint32_t>(run(0x08), 0), 0u);
  std::vector<uint8_t> bad = Cmd(10, 50146);
  memcpy(bad.data() + 8 + 32, "not-a-uuid", 11);
  Put<uint8_t>(bad, 145, 0x01);
  EXPECT_EQ(pflb_lb_get_event_buf(bad.data() + 8, 50146), EINVAL);
}

}  // namespace
}  // namespace lumo::testing
