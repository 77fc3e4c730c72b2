// Rule sets sent as command 3 through the dispatcher, judged by the frames
// the filter lets through: single commands, sequences that carry their
// tickets, and records refused mid-set.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host_filter_fixture.h"
#include "hxk/status.h"
#include "lumo2pf/lumo2pf_ruleset.h"

namespace lumo::testing {
namespace {

constexpr uint8_t kL3 = 1u << 4, kSrc = 1u << 0, kProto = 1u << 2;

LumoRuleRecord Rule(uint32_t id, uint8_t code) {
  LumoRuleRecord r{};
  r.id = id;
  r.action.code = code;
  r.flags[0] = kL3;
  return r;
}

LumoRuleRecord DropFrom(uint32_t id, const char* src, uint16_t dport = 0) {
  LumoRuleRecord r = Rule(id, 2);
  r.flags[0] |= kSrc;
  r.src.kind = kLumoAddrIPv4;
  inet_pton(AF_INET, src, r.src.u.v4.addr);
  if (dport) {
    r.flags[0] |= kProto;
    r.protocol = 6;
    r.dstPort.header = uint16_t(2 | 1u << 3);  // destination, single port
    r.dstPort.a = htons(dport);
  }
  return r;
}

LumoRuleRecord JumpTo(uint32_t id, const char* target) {
  LumoRuleRecord r = Rule(id, 4);
  strcpy(r.action.u.target, target);
  return r;
}

class CreateRuleSetTest : public HostFilterFixture {
 protected:
  struct Reply {
    uint32_t rc, status;
    LumoCreateRuleSetBody head;
  };
  Reply Create(const std::string& id, const std::vector<LumoRuleRecord>& recs, uint32_t flags,
               const LumoCreateRuleSetBody* tickets = nullptr, uint64_t gen = 0, int32_t count = -1) {
    std::vector<uint8_t> body(sizeof(LumoCreateRuleSetBody) + recs.size() * sizeof(LumoRuleRecord));
    LumoCreateRuleSetBody h{};
    memcpy(h.id, id.data(), std::min(id.size(), sizeof h.id));
    h.gen = gen;
    h.count = count < 0 ? uint32_t(recs.size()) : uint32_t(count);
    h.txnFlags = flags;
    h.cleared = 0xdead;
    if (tickets) memcpy(h.tickets, tickets->tickets, sizeof h.tickets);
    memcpy(body.data(), &h, sizeof h);
    if (!recs.empty()) memcpy(body.data() + sizeof h, recs.data(), recs.size() * sizeof recs[0]);
    Reply r{0, 0xffff, {}};
    r.rc = LUMOToPFIoctl(glue_, 3, body.data(), uint32_t(body.size()), &r.status);
    memcpy(&r.head, body.data(), sizeof r.head);
    return r;
  }
  // The root jumps to the layer-3 rule set.
  void Root() { ASSERT_EQ(Create("", {JumpTo(1, kL3Anchor)}, kLumoTxnBegin | kLumoTxnCommit).rc, HXK_OK); }
  bool Drops(const char* src, uint16_t dport) {
    Ip ip{.src = src, .dst = "10.0.1.1"};
    return Send(TcpFrame(ip, Tcp{.dport = dport}), PF_IN, 1).disposition == PF_DISP_DROP;
  }
};

TEST_F(CreateRuleSetTest, RulesOfOneCommandAreEnforced) {
  EXPECT_EQ(host_.rulesConfigured, 0);
  Root();
  EXPECT_EQ(host_.rulesConfigured, 1);
  Reply r = Create(kL3Anchor, {DropFrom(10, "10.0.0.1", 22), DropFrom(11, "10.0.0.3")}, kLumoTxnBegin | kLumoTxnCommit,
                   nullptr, 42);
  ASSERT_EQ(r.rc, HXK_OK);
  EXPECT_EQ(r.status, kCmdOk);
  EXPECT_EQ(r.head.cleared, 0u);
  EXPECT_TRUE(Drops("10.0.0.1", 22));
  EXPECT_FALSE(Drops("10.0.0.1", 80));
  EXPECT_FALSE(Drops("10.0.0.2", 22));
  EXPECT_TRUE(Drops("10.0.0.3", 80));
  LumoTicketRecord t;
  ASSERT_EQ(LUMOGetTicket(kif(), kL3Anchor, &t), HXK_OK);
  EXPECT_EQ(t.count[kLumoListFilter], 2u);
  EXPECT_EQ(t.gen, 42u);
}

// A set too large for one message: the first command opens and returns the
// tickets, the next ones carry them, the last commits.  Nothing shows
// before the commit; a failure anywhere drops all of it.
TEST_F(CreateRuleSetTest, SequencesCarryTheirTickets) {
  Root();
  Reply first = Create(kL3Anchor, {DropFrom(10, "10.0.0.1")}, kLumoTxnBegin);
  ASSERT_EQ(first.rc, HXK_OK);
  uint32_t filter_ticket;
  memcpy(&filter_ticket, &first.head.tickets[kBodyFilter], sizeof filter_ticket);
  EXPECT_NE(filter_ticket, 0u);
  ASSERT_EQ(Create(kL3Anchor, {DropFrom(11, "10.0.0.2")}, 0, &first.head).rc, HXK_OK);
  EXPECT_FALSE(Drops("10.0.0.1", 80));
  ASSERT_EQ(Create(kL3Anchor, {}, kLumoTxnCommit, &first.head).rc, HXK_OK);
  EXPECT_TRUE(Drops("10.0.0.1", 80));
  EXPECT_TRUE(Drops("10.0.0.2", 80));

  Reply again = Create(kL3Anchor, {DropFrom(12, "10.0.0.3")}, kLumoTxnBegin);
  ASSERT_EQ(again.rc, HXK_OK);
  Reply bad = Create(kL3Anchor, {DropFrom(13, "10.0.0.4"), Rule(14, 9)}, kLumoTxnCommit, &again.head);
  EXPECT_EQ(bad.rc, HXK_FAILURE);
  EXPECT_EQ(bad.status, kCmdBadMessage);
  // The commit of the rolled-back transaction has nothing left to swap in.
  EXPECT_EQ(Create(kL3Anchor, {}, kLumoTxnCommit, &again.head).rc, HXK_FAILURE);
  EXPECT_TRUE(Drops("10.0.0.1", 80));
  EXPECT_FALSE(Drops("10.0.0.3", 80));
  EXPECT_FALSE(Drops("10.0.0.4", 80));
}

// A refused record after a good one leaves the active rules untouched.
TEST_F(CreateRuleSetTest, RefusedRecordsTable) {
  Root();
  ASSERT_EQ(Create(kL3Anchor, {DropFrom(1, "10.0.0.9")}, kLumoTxnBegin | kLumoTxnCommit).rc, HXK_OK);
  auto with = [](LumoRuleRecord r, auto&& edit) {
    edit(r);
    return r;
  };
  struct Case {
    const char* what;
    LumoRuleRecord bad;
    uint32_t status;
    const char* log;
  } cases[] = {
      {"macrewrite", Rule(20, 9), kCmdBadMessage, "LUMOConvertMsgToRule: invalid rule action: 9"},
      {"action 18", Rule(20, 18), kCmdBadMessage, "invalid rule action: 18"},
      {"empty port set", with(Rule(20, 2), [](LumoRuleRecord& r) { r.srcPort.header = 1 | 3u << 3; }), kCmdBadMessage,
       "LUMOConvertMsgToRule:     rule src portset is empty"},
      {"port match type 5", with(Rule(20, 2), [](LumoRuleRecord& r) { r.dstPort.header = 2 | 5u << 3; }), kCmdBadMessage,
       "unsupported dst protocol match type: 5"},
      {"direction 3", with(Rule(20, 2), [](LumoRuleRecord& r) { r.flags[0] |= 3u << 5; }), kCmdBadMessage,
       "invalid rule direction: 3"},
      {"tcp flags on udp",
       with(Rule(20, 2),
            [](LumoRuleRecord& r) {
              r.flags[0] |= kProto;
              r.protocol = 17;
              r.proto.header = 4u << 3;
            }),
       kCmdBadMessage, "TCP flag defined for non-tcp protocol"},
      {"mac in layer 3",
       with(Rule(20, 2),
            [](LumoRuleRecord& r) {
              r.flags[0] |= kSrc;
              r.src.kind = kLumoAddrEther;
            }),
       kCmdBadMessage, "MAC addresses appear in layer3 rule"},
      {"both families",
       with(Rule(20, 2),
            [](LumoRuleRecord& r) {
              r.flags[0] |= 1u << 7;
              r.flags[1] = 1;
            }),
       kCmdBadMessage, "bad af: 3"},
      {"jump target without NUL", with(Rule(20, 4), [](LumoRuleRecord& r) { memset(r.action.u.target, 'j', 64); }),
       kCmdBadMessage, " is too long"},
      {"ids rule without profile", Rule(20, 15), kCmdBadMessage, "invalid IDS rule 20 (empty IDS profile)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t lines = LogCount(c.log);
    Reply r = Create(kL3Anchor, {DropFrom(2, "10.0.0.2"), c.bad}, kLumoTxnBegin | kLumoTxnCommit);
    EXPECT_EQ(r.rc, HXK_FAILURE);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(LogCount(c.log), lines + 1);
    EXPECT_TRUE(Drops("10.0.0.9", 80));
    EXPECT_FALSE(Drops("10.0.0.2", 80));
  }
  // Counts that disagree with the body, and an id without its NUL.
  EXPECT_EQ(Create(kL3Anchor, {DropFrom(2, "10.0.0.2")}, 3, nullptr, 0, 2).status, kCmdBufferTooSmall);
  EXPECT_EQ(Create(kL3Anchor, {}, 3, nullptr, 0, 0x7fffffff).status, kCmdIntegerTooLarge);
  EXPECT_EQ(Create(std::string(64, 'r'), {}, 3).status, kCmdBadMessage);
  EXPECT_TRUE(Drops("10.0.0.9", 80));
}

}  // namespace
}  // namespace lumo::testing
