// The state table on the manual clock: expiry by class, adaptive timeouts,
// invalid states, the purge, duplicate keys, and lookups that hold a state
// while the purge or the tear-down meets it.
#include <atomic>
#include <thread>

#include "common/testing/wait.h"
#include "engine_fixture.h"

namespace lumo::testing {
namespace {

class StateTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .af = PF_AF_INET, .keep_state = 1}}), 0);
  }
  pf_state* First() { return kif()->state_list.first; }
  // Advances past `seconds` and purges; true when the state is still there.
  bool AliveAfter(int seconds) {
    Advance(seconds);
    Purge();
    return States() == 1;
  }
  Ip out{.src = "10.0.0.1", .dst = "10.0.0.2"};
  Ip in{.src = "10.0.0.2", .dst = "10.0.0.1"};
};

TEST_F(StateTest, UdpStatesExpireByHowManySidesSpoke) {
  Send(UdpFrame(out, 5000, 53, {}), PF_OUT);
  ASSERT_EQ(States(), 1u);
  EXPECT_EQ(First()->timeout, uint32_t(PFTM_UDP_FIRST_PACKET));
  Send(UdpFrame(out, 5000, 53, {}), PF_OUT);
  EXPECT_EQ(First()->timeout, uint32_t(PFTM_UDP_SINGLE));  // one side only: 30 s
  EXPECT_TRUE(AliveAfter(29));
  Send(UdpFrame(in, 53, 5000, {}), PF_IN);
  EXPECT_EQ(First()->timeout, uint32_t(PFTM_UDP_SINGLE));  // the sender side turns single
  Send(UdpFrame(out, 5000, 53, {}), PF_OUT);
  EXPECT_EQ(First()->timeout, uint32_t(PFTM_UDP_MULTIPLE));  // both spoke: 60 s
  EXPECT_TRUE(AliveAfter(59));
  EXPECT_FALSE(AliveAfter(2));
}

TEST_F(StateTest, TcpStatesExpireByTheirPeerStates) {
  auto send_out = [&](uint32_t seq, uint32_t ack, uint8_t flags) {
    return Send(TcpFrame(out, Tcp{.seq = seq, .ack = ack, .flags = flags}), PF_OUT).disposition;
  };
  auto send_in = [&](uint32_t seq, uint32_t ack, uint8_t flags) {
    return Send(TcpFrame(in, Tcp{.sport = 80, .dport = 40000, .seq = seq, .ack = ack, .flags = flags}), PF_IN)
        .disposition;
  };
  ASSERT_EQ(send_out(100, 0, TH_SYN), PF_DISP_PASS);
  EXPECT_EQ(First()->timeout, uint32_t(PFTM_TCP_FIRST_PACKET));
  ASSERT_EQ(send_in(900, 101, TH_SYN | TH_ACK), PF_DISP_PASS);
  EXPECT_EQ(First()->timeout, uint32_t(PFTM_TCP_OPENING));
  ASSERT_EQ(send_out(101, 901, TH_ACK), PF_DISP_PASS);
  EXPECT_EQ(First()->timeout, uint32_t(PFTM_TCP_ESTABLISHED));
  EXPECT_TRUE(AliveAfter(43000));
  ASSERT_EQ(send_out(101, 901, TH_FIN | TH_ACK), PF_DISP_PASS);
  EXPECT_EQ(First()->timeout, uint32_t(PFTM_TCP_CLOSING));
  ASSERT_EQ(send_in(901, 102, TH_FIN | TH_ACK), PF_DISP_PASS);
  EXPECT_EQ(First()->timeout, uint32_t(PFTM_TCP_FIN_WAIT));
  ASSERT_EQ(send_out(102, 902, TH_ACK), PF_DISP_PASS);
  EXPECT_EQ(First()->timeout, uint32_t(PFTM_TCP_CLOSED));
  EXPECT_TRUE(AliveAfter(19));
  EXPECT_FALSE(AliveAfter(2));
}

TEST_F(StateTest, IcmpQueriesAreAnsweredThroughTheirState) {
  ASSERT_EQ(Send(IcmpFrame(out, 8, 0, 77, 1), PF_OUT).disposition, PF_DISP_PASS);
  ASSERT_EQ(States(), 1u);
  EXPECT_EQ(First()->timeout, uint32_t(PFTM_ICMP_FIRST_PACKET));
  EXPECT_EQ(Send(IcmpFrame(in, 0, 0, 77, 1), PF_IN).disposition, PF_DISP_PASS);
  EXPECT_EQ(States(), 1u);  // the reply used the state
  EXPECT_EQ(First()->timeout, uint32_t(PFTM_ICMP_ERROR_REPLY));
  EXPECT_EQ(Send(IcmpFrame(out, 8, 0, 77, 2), PF_OUT).disposition, PF_DISP_PASS);
  EXPECT_EQ(States(), 1u);
  EXPECT_TRUE(AliveAfter(9));
  EXPECT_FALSE(AliveAfter(2));
  // An error message never makes a state of its own.
  Bytes quoted = Bytes(28, 0);
  EXPECT_EQ(Send(IcmpFrame(out, 3, 1, 0, 0, quoted), PF_OUT).disposition, PF_DISP_PASS);
  EXPECT_EQ(States(), 0u);
}

TEST_F(StateTest, AdaptiveTimeoutsShrinkWithTheRulesStates) {
  uint32_t* t = kif()->default_rule.timeout;
  t[PFTM_ADAPTIVE_START] = 2;
  t[PFTM_ADAPTIVE_END] = 6;
  for (uint16_t port = 1; port <= 4; ++port) Send(UdpFrame(out, port, 53, {}), PF_OUT);
  ASSERT_EQ(States(), 4u);
  pf_state* s = First();
  // Four states between start 2 and end 6: half the base timeout.
  EXPECT_EQ(pf_state_expires(kif(), s), s->expire + t[PFTM_UDP_FIRST_PACKET] * (6 - 4) / (6 - 2));
  for (uint16_t port = 5; port <= 6; ++port) Send(UdpFrame(out, port, 53, {}), PF_OUT);
  EXPECT_EQ(pf_state_expires(kif(), s), uint32_t(pf_time_second()));  // at the end: now
  // The first goes; with five left the others are back below the end.
  Purge();
  EXPECT_EQ(States(), 5u);
  t[PFTM_ADAPTIVE_END] = 0;  // no adaptive end: the base
  EXPECT_EQ(pf_state_expires(kif(), First()), First()->expire + t[PFTM_UDP_FIRST_PACKET]);
}

TEST_F(StateTest, InvalidStatesExpireByTheInvalidTimeout) {
  Send(TcpFrame(out, Tcp{.flags = TH_SYN}), PF_OUT);
  ASSERT_EQ(States(), 1u);
  pf_state* s = First();
  s->invalid = 1;
  s->timeout = PFTM_TCP_ESTABLISHED;
  EXPECT_EQ(pf_state_expires(kif(), s), s->expire + 600);
  s->timeout = PFTM_INVALID_L7;
  EXPECT_EQ(pf_state_expires(kif(), s), s->expire + 600);
  kif()->default_rule.timeout[PFTM_INVALID_STATE] = 5;
  s->timeout = PFTM_TCP_ESTABLISHED;
  EXPECT_EQ(pf_state_expires(kif(), s), s->expire + 5);
  // And the state no longer passes packets.
  EXPECT_EQ(Send(TcpFrame(out, Tcp{.flags = TH_SYN}), PF_OUT).disposition, PF_DISP_DROP);
  EXPECT_FALSE(AliveAfter(6));
}

TEST_F(StateTest, ASecondStateWithTheSameKeyIsRefused) {
  Send(UdpFrame(out, 5000, 53, {}), PF_OUT);
  ASSERT_EQ(States(), 1u);
  kif()->debug_levels[PF_DBG_GENERAL] = 5;
  pf_state* s = First();
  auto* dup = static_cast<pf_state*>(uma_zalloc(pf_state_pl, M_NOWAIT));
  ASSERT_NE(dup, nullptr);
  memset(dup, 0, sizeof *dup);
  dup->lan = s->lan;
  dup->gwy = s->gwy;
  dup->ext = s->ext;
  dup->af = s->af;
  dup->proto = s->proto;
  dup->direction = s->direction;
  dup->refcount = 1;
  dup->lookup_refs = 1;
  EXPECT_EQ(pf_insert_state(kif(), dup, 0), -1);
  EXPECT_EQ(LogCount("pf_insert_state: state insert failed: tree_ext_gwy kif"), 1u);
  EXPECT_EQ(dup->refcount, 1u);  // nothing kept a reference
  // The same key in another instance is its own state.
  pf_filter_glue* other = nullptr;
  ASSERT_EQ(PFRegisterFilter(&other, "other-nic-000", nullptr, 1), HXK_OK);
  EXPECT_EQ(pf_insert_state(PFKif(other), dup, 0), 0);
  STATE_REFRELE4(dup, PF_REF_LOOKUP);
  EXPECT_EQ(atomic_load(&PFKif(other)->states), 1u);
  EXPECT_EQ(PFUnregisterFilter(other), HXK_OK);
}

// A purge that meets a state held by a lookup leaves it until the lookup
// lets go.
TEST_F(StateTest, APurgeLeavesAStateALookupHolds) {
  Send(UdpFrame(out, 5000, 53, {}), PF_OUT);
  pf_state_key key{};
  key.lan = First()->lan;
  key.ext = First()->ext;
  key.af = PF_AF_INET;
  key.proto = 17;
  pf_state* held = pf_find_state_recurse(kif(), &key, 0);
  ASSERT_EQ(held, First());
  held->timeout = PFTM_PURGE;
  Purge();
  EXPECT_EQ(States(), 1u);
  EXPECT_GE(LogCount("free_state timeout 24, refcount"), 1u);
  STATE_REFRELE4(held, PF_REF_LOOKUP);
  Purge();
  EXPECT_EQ(States(), 0u);
}

// Removing a filter waits for the lookups that still hold its states.
TEST_F(StateTest, RemovingAFilterWaitsForHeldStates) {
  Send(UdpFrame(out, 5000, 53, {}), PF_OUT);
  Send(UdpFrame(out, 5001, 53, {}), PF_OUT);
  pf_state_key key{};
  key.lan = First()->lan;
  key.ext = First()->ext;
  key.af = PF_AF_INET;
  key.proto = 17;
  pf_state* held = pf_find_state_recurse(kif(), &key, 0);
  ASSERT_NE(held, nullptr);
  std::atomic<bool> done{false};
  pf_filter_glue* glue = glue_;
  pfi_kif* k = kif();
  glue_ = nullptr;
  std::thread remover([&, glue] {
    hxk::Host::Scope scope(host());
    PFUnregisterFilter(glue);
    done = true;
  });
  // The other state goes; the tear-down then waits for the held one.
  EXPECT_TRUE(ozn::testing::Eventually([&] { return atomic_load(&k->states) == 1; }));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(held->lookup_refs, 1u);
  STATE_REFRELE4(held, PF_REF_LOOKUP);
  remover.join();
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace lumo::testing
