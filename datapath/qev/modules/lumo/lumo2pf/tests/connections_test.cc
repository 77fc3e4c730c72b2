// Commands on a filter's connections, with connections made by frames sent
// through the filter: counts, removal, rates, the default connection action
// and round-trip data.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "hxk/status.h"
#include "lumo2pf/lumo2pf.h"
#include "lumo2pf/lumo2pf_connections.h"
#include "lumo2pf/lumo2pf_flowrec.h"
#include "lumo_flowexcl.h"
#include "lumo_log.h"
#include "pktfil/lumo_pktfil.h"
#include "lumo_pf/pf_table.h"

namespace lumo::testing {
namespace {

class ConnectionCommandsTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .af = PF_AF_INET, .keep_state = 1}}), 0);
  }
  struct Reply {
    uint32_t rc;
    uint32_t status;
  };
  Reply Run(uint32_t command, void* body, uint32_t len) {
    Reply r{0, 0xffffffff};
    r.rc = LUMOToPFIoctl(glue_, command, body, len, &r.status);
    return r;
  }
  // `n` UDP connections, one per source port.
  void Connect(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) Send(UdpFrame(out_, uint16_t(10000 + i), 53, {}), PF_OUT);
  }
  uint32_t Count() {
    uint32_t body[4] = {7, 7, 7, 7};
    Reply r = Run(23, body, sizeof body);
    EXPECT_EQ(r.rc, HXK_OK);
    EXPECT_EQ(body[2], 0u);
    EXPECT_EQ(body[3], 0u);
    return body[1];
  }
  uint32_t Clear() {
    uint32_t removed = 0xdead;
    EXPECT_EQ(Run(43, &removed, sizeof removed).rc, HXK_OK);
    return removed;
  }
  // Log lines that end with `text`, trailing blanks aside.
  size_t LinesEnding(const std::string& text) {
    size_t n = 0;
    for (std::string line : host().logLines()) {
      while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.pop_back();
      n += line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0;
    }
    return n;
  }
  Ip out_{.src = "10.0.0.1", .dst = "10.0.0.2"};
  Ip in_{.src = "10.0.0.2", .dst = "10.0.0.1"};
};

TEST_F(ConnectionCommandsTest, CountAndClearFollowTheConnectionsFramesMade) {
  EXPECT_EQ(Count(), 0u);
  Connect(3);
  ASSERT_EQ(States(), 3u);
  EXPECT_EQ(Count(), 3u);
  EXPECT_EQ(Clear(), 3u);
  // Unlinked connections wait for the purge but are no longer counted.
  EXPECT_EQ(Count(), 0u);
  EXPECT_EQ(Clear(), 0u);
  Purge();
  EXPECT_EQ(States(), 0u);
  // The same flow starts a new connection once the old one is gone.
  Connect(1);
  EXPECT_EQ(Count(), 1u);
}

TEST_F(ConnectionCommandsTest, ClearReportsItsCountInOneByte) {
  Connect(300);
  ASSERT_EQ(Count(), 300u);
  EXPECT_EQ(Clear(), 300u % 256);
  EXPECT_EQ(Count(), 0u);
}

TEST_F(ConnectionCommandsTest, DefaultActionCodesThroughTheEngine) {
  struct Case {
    uint32_t code;
    uint32_t rc, status;
    uint32_t engine;  // the filter's default action afterwards
  } cases[] = {
      {3, HXK_OK, kCmdOk, PF_PASS},
      {1, HXK_OK, kCmdOk, PF_DROP},
      {2, HXK_OK, kCmdOk, PF_DROP},
      // 11 and 18 are not actions the engine keeps for new connections.
      {0, HXK_FAILURE, kCmdInvalidArgument, PF_DROP},
      {4, HXK_FAILURE, kCmdInvalidArgument, PF_DROP},
      {5, HXK_FAILURE, kCmdNotSupported, PF_DROP},
      {0xffffffff, HXK_FAILURE, kCmdNotSupported, PF_DROP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    uint32_t body[2] = {c.code, 9};
    Reply r = Run(38, body, sizeof body);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(kif()->default_state_action, c.engine);
    EXPECT_EQ(body[1], 0u);
  }
  EXPECT_EQ(LogCount("LUMOConversionSetConnectionActionByFilter: Failed to set default connection state: 22"), 2u);
  EXPECT_EQ(LogCount("action 5 is not supported for set default connection action operation."), 1u);
}

TEST_F(ConnectionCommandsTest, RateStatisticsRestartOnEachRead) {
  Connect(4);
  uint32_t body[6];
  memset(body, 0xff, sizeof body);
  ASSERT_EQ(Run(57, body, sizeof body).rc, HXK_OK);
  EXPECT_EQ(body[4], 4u);  // connections now
  EXPECT_EQ(body[5], 4u);  // and their peak
  memset(body, 0xff, sizeof body);
  ASSERT_EQ(Run(57, body, sizeof body).rc, HXK_OK);
  EXPECT_EQ(body[0], 0u);
  EXPECT_EQ(body[2], 0u);  // no new connection since the last read
  EXPECT_EQ(body[4], 4u);
  // Called past the table, a short body is refused before any request.
  uint32_t status = kCmdOk;
  EXPECT_EQ(LUMOConversionGetCpsStat(kif(), body, 20, &status), HXK_FAILURE);
  EXPECT_EQ(status, kCmdBadMessage);
}

// Command 92's body, in its wire order.
struct __attribute__((packed)) RttBody {
  uint32_t present, len, arg, clear;
  uint64_t id;
  pf_rtt rtt;
  uint64_t cycles_per_us;
  uint32_t usec;
  uint32_t constants[3];
  uint32_t tail[2];
};
static_assert(sizeof(RttBody) == 120);

TEST_F(ConnectionCommandsTest, RoundTripDataOfOneConnection) {
  auto tcp_out = [&](uint32_t seq, uint32_t ack, uint8_t flags, Bytes payload = {}) {
    return Send(TcpFrame(out_, Tcp{.seq = seq, .ack = ack, .flags = flags, .payload = payload}), PF_OUT).disposition;
  };
  auto tcp_in = [&](uint32_t seq, uint32_t ack, uint8_t flags) {
    return Send(TcpFrame(in_, Tcp{.sport = 80, .dport = 40000, .seq = seq, .ack = ack, .flags = flags}), PF_IN)
        .disposition;
  };
  ASSERT_EQ(tcp_out(100, 0, TH_SYN), PF_DISP_PASS);
  ASSERT_EQ(tcp_in(900, 101, TH_SYN | TH_ACK), PF_DISP_PASS);
  ASSERT_EQ(tcp_out(101, 901, TH_ACK), PF_DISP_PASS);
  pf_state* s = kif()->state_list.first;
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->proto, IPPROTO_TCP);

  // A UDP connection has no round-trip data.
  Connect(1);
  RttBody body{};
  pf_state* udp = kif()->state_list.first;
  while (udp && udp->proto != IPPROTO_UDP) udp = kif()->state_list.next(udp);
  ASSERT_NE(udp, nullptr);
  body.id = udp->id;
  body.present = body.len = 9;
  ASSERT_EQ(Run(92, &body, sizeof body).rc, HXK_OK);
  EXPECT_EQ(body.present, 0u);
  EXPECT_EQ(body.len, 0u);
  EXPECT_EQ(body.constants[0], 32u);
  EXPECT_EQ(body.constants[1], 1u);
  EXPECT_EQ(body.constants[2], 7u);
  EXPECT_EQ(body.cycles_per_us, hxk_TimerCyclesPerSecond() / 1000000);

  // A segment out and its acknowledgement 5 ms later.
  ASSERT_TRUE(s->state_flags2 & PFSTATE2_RTT);
  ASSERT_EQ(tcp_out(101, 901, TH_ACK | TH_PUSH, Bytes(10, 'x')), PF_DISP_PASS);
  AdvanceMs(5);
  ASSERT_EQ(tcp_in(901, 111, TH_ACK), PF_DISP_PASS);
  body = RttBody{};
  body.id = s->id;
  body.clear = 1;
  ASSERT_EQ(Run(92, &body, sizeof body).rc, HXK_OK);
  EXPECT_EQ(body.present, 1u);
  EXPECT_EQ(body.len, 104u);
  EXPECT_EQ(body.rtt.out_count, 1u);
  EXPECT_EQ(body.usec, 5000u);
  // Cleared by the read.
  body = RttBody{};
  body.id = s->id;
  ASSERT_EQ(Run(92, &body, sizeof body).rc, HXK_OK);
  EXPECT_EQ(body.rtt.out_count, 0u);
  EXPECT_EQ(body.usec, 0u);

  body = RttBody{};
  body.id = s->id + 1;
  Reply r = Run(92, &body, sizeof body);
  EXPECT_EQ(r.rc, HXK_FAILURE);
  EXPECT_EQ(r.status, kCmdBadState);
  EXPECT_EQ(LogCount("LUMOConversionGetRTTData: failed to get RTT data: 22"), 1u);
}

TEST_F(ConnectionCommandsTest, TraceLinesOnlyAboveLevelFive) {
  Clear();
  EXPECT_EQ(LinesEnding("LUMOConversionClearAllConnection:"), 0u);
  kif()->debug_levels[PF_DBG_CONVERSION] = 6;
  Connect(2);
  EXPECT_EQ(Clear(), 2u);
  EXPECT_EQ(LinesEnding("LUMOConversionClearAllConnection:"), 1u);
  EXPECT_EQ(LogCount("LUMOConversionClearAllConnection: cleared all active connections: 2"), 1u);
  EXPECT_EQ(LogCount("LUMOConversionClearAllConnection:  rc = 0"), 1u);
}

// A connection named for commands 37 and 53.
FWConnection_ Named(const char* src, const char* dst, uint16_t sport, uint16_t dport, uint8_t proto, uint32_t dir,
                    uint32_t code) {
  FWConnection_ c{};
  pf_addr a = Addr(src), b = Addr(dst);
  memcpy(c.src, &a, 4);
  memcpy(c.dst, &b, 4);
  c.sport = htons(sport);
  c.dport = htons(dport);
  c.bits = uint16_t(dir << 1 | code << 3);
  c.proto = proto;
  return c;
}

template <typename Record>
std::vector<uint8_t> ActionBody(const std::vector<Record>& records) {
  std::vector<uint8_t> body(8 + records.size() * sizeof(Record));
  uint32_t n = uint32_t(records.size()), changed = 0xdead;
  memcpy(body.data(), &n, 4);
  memcpy(body.data() + 4, &changed, 4);
  if (!records.empty()) memcpy(body.data() + 8, records.data(), records.size() * sizeof(Record));
  return body;
}
uint32_t Changed(const std::vector<uint8_t>& body) {
  uint32_t n;
  memcpy(&n, body.data() + 4, 4);
  return n;
}

class ConnectionActionsTest : public ConnectionCommandsTest {
 protected:
  void SetUp() override {
    ConnectionCommandsTest::SetUp();
    Send(UdpFrame(out_, 10000, 53, {}), PF_OUT);
    Send(UdpFrame(out_, 10001, 53, {}), PF_OUT);
    ASSERT_EQ(States(), 2u);
  }
  pf_state* Find(uint8_t proto, uint16_t sport) {
    for (pf_state* s = kif()->state_list.first; s; s = kif()->state_list.next(s)) {
      if (s->proto == proto && (proto != IPPROTO_UDP || s->lan.port == htons(sport))) return s;
    }
    return nullptr;
  }
  // What the state-action request left on a state: flags and engine action.
  std::pair<int, int> Kept(pf_state* s) { return {s->set_action_flags, s->set_action}; }
};

TEST_F(ConnectionActionsTest, ByTupleSetsTheFoundConnectionsInEitherDirection) {
  for (uint32_t command : {37u, 53u}) {
    SCOPED_TRACE(command);
    auto body = ActionBody(std::vector<FWConnection_>{
        Named("10.0.0.1", "10.0.0.2", 10000, 53, IPPROTO_UDP, 2, 1),
        // The same kind of connection named from the outside.
        Named("10.0.0.2", "10.0.0.1", 53, 10001, IPPROTO_UDP, 1, 2),
        // Gone, or never there: not counted, not an error.
        Named("10.0.0.1", "10.0.0.2", 10009, 53, IPPROTO_UDP, 2, 3),
    });
    Reply r = Run(command, body.data(), uint32_t(body.size()));
    EXPECT_EQ(r.rc, HXK_OK);
    EXPECT_EQ(r.status, kCmdOk);
    EXPECT_EQ(Changed(body), 2u);
    EXPECT_EQ(Kept(Find(IPPROTO_UDP, 10000)), std::make_pair(2, int(PF_DROP)));
    EXPECT_EQ(Kept(Find(IPPROTO_UDP, 10001)), std::make_pair(1, int(PF_DROP)));
  }
  auto none = ActionBody(std::vector<FWConnection_>{});
  Reply r = Run(53, none.data(), uint32_t(none.size()));
  EXPECT_EQ(r.rc, HXK_OK);
  EXPECT_EQ(Changed(none), 0u);
}

TEST_F(ConnectionActionsTest, ABadRecordRefusesTheWholeCommand) {
  FWConnection_ good = Named("10.0.0.1", "10.0.0.2", 10000, 53, IPPROTO_UDP, 2, 3);
  struct Case {
    FWConnection_ bad;
    int cut;  // bytes taken off the body
    uint32_t status;
    const char* log;
  } cases[] = {
      {Named("10.0.0.1", "10.0.0.2", 10001, 53, IPPROTO_UDP, 0, 3), 0, kCmdNotSupported,
       "LUMOConversionSetNConnActionByTuple: Direction 0 is not supported for set connection action operation."},
      {Named("10.0.0.1", "10.0.0.2", 10001, 53, IPPROTO_UDP, 3, 3), 0, kCmdNotSupported, "Direction 3 is not"},
      {Named("10.0.0.1", "10.0.0.2", 10001, 53, IPPROTO_UDP, 2, 5), 0, kCmdNotSupported,
       "Action 5 is not supported for set connection action operation."},
      {good, 1, kCmdBufferTooSmall, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto body = ActionBody(std::vector<FWConnection_>{good, c.bad});
    Reply r = Run(53, body.data(), uint32_t(body.size() - c.cut));
    EXPECT_EQ(r.rc, HXK_FAILURE);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Changed(body), 0u);
    EXPECT_EQ(Kept(Find(IPPROTO_UDP, 10000)), std::make_pair(0, 0));
    if (c.log) {
      EXPECT_EQ(LogCount(c.log), 1u);
    }
  }
}

TEST_F(ConnectionActionsTest, ByIdReadsOnlyTheFlowRecordsIdAndAction) {
  struct FlowRecord {
    uint8_t b[260];
  };
  auto record = [](uint64_t id, uint8_t code) {
    FlowRecord f;
    memset(f.b, 0xee, sizeof f.b);  // nothing else of the record is read
    memcpy(f.b + 3, &id, 8);
    f.b[152] = code;
    return f;
  };
  pf_state* s = Find(IPPROTO_UDP, 10001);
  auto body = ActionBody(std::vector<FlowRecord>{record(s->id, 0), record(s->id + 0x100, 3)});
  Reply r = Run(52, body.data(), uint32_t(body.size()));
  EXPECT_EQ(r.rc, HXK_OK);
  EXPECT_EQ(Changed(body), 1u);
  EXPECT_EQ(Kept(s), std::make_pair(1, int(PF_PUNT)));
  body = ActionBody(std::vector<FlowRecord>{record(s->id, 9)});
  r = Run(52, body.data(), uint32_t(body.size()));
  EXPECT_EQ(r.status, kCmdNotSupported);
  EXPECT_EQ(Kept(s), std::make_pair(1, int(PF_PUNT)));
}

// Command 75's body: the connection by tuple or id, what it holds out.
struct __attribute__((packed)) AttrInfoMsg {
  uint32_t tuple_flag;
  FWConnection_ conn;
  uint64_t id;
  uint32_t count, size;
};
static_assert(sizeof(AttrInfoMsg) == 60);

TEST_F(ConnectionActionsTest, AttributeInfoFindsByTupleOnlyWithASide) {
  kif()->debug_levels[PF_DBG_CONFIG] = 6;  // the engine's entry traces each request
  AttrInfoMsg body{};
  body.conn = Named("10.0.0.1", "10.0.0.2", 10000, 53, IPPROTO_UDP, 3, 0);
  body.count = body.size = 7;
  Reply r = Run(75, &body, sizeof body);
  EXPECT_EQ(r.rc, HXK_FAILURE);
  EXPECT_EQ(r.status, kCmdInvalidArgument);
  EXPECT_EQ(LogCount("LUMOConvertFWConnToPfStateCmp : direction is set as inout. invalid pf_state"), 1u);
  EXPECT_EQ(LogCount("(DIOCGETSTATEATTRINFO)"), 0u);
  // By id the tuple is not looked at.
  body.id = Find(IPPROTO_UDP, 10000)->id;
  r = Run(75, &body, sizeof body);
  EXPECT_EQ(r.rc, HXK_OK);
  EXPECT_EQ(LogCount("(DIOCGETSTATEATTRINFO)"), 1u);
  // A connection without attributes: the set's own head only.
  EXPECT_EQ(body.count, 0u);
  EXPECT_EQ(body.size, 12u);
}

// An attribute value TLV of command 74: key, type, the value's length and
// an 8-byte payload.
std::vector<uint8_t> ValueTlv(uint16_t key, uint16_t type, uint32_t len, uint64_t payload) {
  std::vector<uint8_t> t(8 + len, 0);
  uint16_t head[2] = {1, 0};
  memcpy(t.data(), head, 4);
  memcpy(t.data() + 4, &len, 4);
  memcpy(t.data() + 8, &key, 2);
  memcpy(t.data() + 10, &type, 2);
  memcpy(t.data() + 12, &len, 4);
  memcpy(t.data() + 18, &payload, std::min<uint32_t>(8, len - 10));
  return t;
}

// Command 74's body around a chain of TLVs; `elements` as the chain head
// states it.
std::vector<uint8_t> AttrBody(const FWConnection_& conn, uint64_t id, const std::vector<std::vector<uint8_t>>& tlvs,
                              int64_t elements = -1) {
  std::vector<uint8_t> chain;
  for (const auto& t : tlvs) chain.insert(chain.end(), t.begin(), t.end());
  std::vector<uint8_t> body(80 + chain.size(), 0);
  uint32_t n = uint32_t(tlvs.size()), size = uint32_t(12 + chain.size()), tuple = id == 0;
  uint32_t head[3] = {0, elements < 0 ? n : uint32_t(elements), uint32_t(chain.size())};
  memcpy(body.data() + 8, &conn, sizeof conn);
  memcpy(body.data() + 48, &tuple, 4);
  memcpy(body.data() + 52, &id, 8);
  memcpy(body.data() + 60, &n, 4);
  memcpy(body.data() + 64, &size, 4);
  memcpy(body.data() + 68, head, sizeof head);
  if (!chain.empty()) memcpy(body.data() + 80, chain.data(), chain.size());
  return body;
}

TEST_F(ConnectionActionsTest, AttributesGivenToAConnectionAreCountedBack) {
  pf_state* s = Find(IPPROTO_UDP, 10000);
  FWConnection_ out = Named("10.0.0.1", "10.0.0.2", 10000, 53, IPPROTO_UDP, 2, 0);
  auto info = [&](uint64_t id) {
    AttrInfoMsg body{};
    body.conn = out;
    body.id = id;
    EXPECT_EQ(Run(75, &body, sizeof body).rc, HXK_OK);
    return std::make_pair(uint32_t(body.count), uint32_t(body.size));
  };
  // By id: two values; the same one again is held once.
  auto body = AttrBody(out, s->id, {ValueTlv(10, PFA_VALUE_UINT, 18, 42), ValueTlv(16, PFA_VALUE_UINT, 18, 7)});
  Reply r = Run(74, body.data(), uint32_t(body.size()));
  ASSERT_EQ(r.rc, HXK_OK);
  EXPECT_EQ(r.status, kCmdOk);
  EXPECT_EQ(info(s->id), std::make_pair(2u, 2 * 18u + 2 * 8 + 12));
  ASSERT_EQ(Run(74, body.data(), uint32_t(body.size())).rc, HXK_OK);
  // By its hosts, a third; the count reads the same by tuple.
  body = AttrBody(out, 0, {ValueTlv(12, PFA_VALUE_UINT, 18, 3)});
  ASSERT_EQ(Run(74, body.data(), uint32_t(body.size())).rc, HXK_OK);
  EXPECT_EQ(info(0).first, 3u);
  EXPECT_EQ(info(Find(IPPROTO_UDP, 10001)->id).first, 0u);

  // A user the cache does not know: the command still succeeds and its
  // result field says so (a successful command's status is 0).
  body = AttrBody(out, s->id, {ValueTlv(PFA_KEY_USER_SID, PFA_VALUE_SID, PFA_SID_VALUE, 0)});
  r = Run(74, body.data(), uint32_t(body.size()));
  EXPECT_EQ(r.rc, HXK_OK);
  EXPECT_EQ(r.status, kCmdOk);
  uint32_t result;
  memcpy(&result, body.data(), 4);
  EXPECT_EQ(result, kCmdNoSidMapping);
  EXPECT_EQ(info(s->id).first, 3u);

  // A count-only listing that asks for attributes gets their totals.
  uint32_t head[8] = {1 | 4, 0, 0, 0, 0, 0, 0, 32};
  ASSERT_EQ(Run(24, head, sizeof head).rc, HXK_OK);
  EXPECT_EQ(head[4], 2u);  // connections
  EXPECT_EQ(head[5], 3u);
  EXPECT_EQ(head[6], 3 * 18u);

  // A connection that is gone.
  body = AttrBody(out, s->id ^ 0xffull, {ValueTlv(10, PFA_VALUE_UINT, 18, 1)});
  EXPECT_EQ(Run(74, body.data(), uint32_t(body.size())).status, kCmdInvalidArgument);
}

// Command 24's body: the 32-byte head, then room for `wanted` records and
// `attrRoom` bytes of attributes; the reply area is the whole body.
std::vector<uint8_t> ListBody(uint8_t flags, uint32_t wanted, uint32_t attrRoom) {
  std::vector<uint8_t> b(32 + wanted * 260 + attrRoom, 0);
  uint32_t words[5] = {wanted, 0, 0, attrRoom, uint32_t(b.size())};  // from 12
  memcpy(b.data() + 12, words, sizeof words);
  b[0] = flags;
  return b;
}
uint32_t Word(const std::vector<uint8_t>& b, size_t off) {
  uint32_t v;
  memcpy(&v, b.data() + off, 4);
  return v;
}
uint16_t Half(const std::vector<uint8_t>& b, size_t off) {
  uint16_t v;
  memcpy(&v, b.data() + off, 2);
  return v;
}

constexpr uint8_t kListAll = 1, kListAttrs = 4;

// Each record is followed by the values its connection holds, as the
// engine keeps them; a record whose values do not fit ends the page.
TEST_F(ConnectionActionsTest, ListingCarriesEachConnectionsAttributes) {
  pf_state* first = kif()->state_list.first;
  auto a = ValueTlv(10, PFA_VALUE_UINT, 18, 42), b = ValueTlv(16, PFA_VALUE_UINT, 18, 7);
  auto body = AttrBody(FWConnection_{}, first->id, {a, b});
  ASSERT_EQ(Run(74, body.data(), uint32_t(body.size())).status, kCmdOk);

  auto list = ListBody(kListAll | kListAttrs, 2, 36);
  Reply r = Run(24, list.data(), uint32_t(list.size()));
  ASSERT_EQ(r.rc, HXK_OK);
  EXPECT_EQ(Word(list, 16), 2u);
  EXPECT_EQ(Word(list, 20), 2u);
  EXPECT_EQ(Word(list, 24), 72u) << "the bytes written are added to those expected";
  EXPECT_EQ(Word(list, 28), 32 + 2 * 260 + 36u);
  EXPECT_EQ(Half(list, 32), 296u);
  EXPECT_EQ(list[34], 2u);
  std::vector<uint8_t> values(a.begin() + 8, a.end());
  values.insert(values.end(), b.begin() + 8, b.end());
  EXPECT_EQ(std::vector<uint8_t>(list.begin() + 32 + 260, list.begin() + 32 + 296), values);
  EXPECT_EQ(Half(list, 32 + 296), 260u) << "the next record right after the values";
  EXPECT_EQ(list[32 + 296 + 2], 0u);

  // Not asked for: plain records.
  list = ListBody(kListAll, 2, 0);
  ASSERT_EQ(Run(24, list.data(), uint32_t(list.size())).rc, HXK_OK);
  EXPECT_EQ(Word(list, 16), 2u);
  EXPECT_EQ(Half(list, 32), 260u);
  EXPECT_EQ(list[34], 0u);
  EXPECT_EQ(Word(list, 28), 32 + 2 * 260u);

  // Room for one record but not its values: none, and success.
  list = ListBody(kListAll | kListAttrs, 1, 0);
  r = Run(24, list.data(), uint32_t(list.size()));
  EXPECT_EQ(r.rc, HXK_OK);
  EXPECT_EQ(r.status, kCmdOk);
  EXPECT_EQ(Word(list, 16), 0u);
  EXPECT_EQ(Word(list, 28), 32u);
}

// A connection that ends is told from the live state, its values in the
// caller's buffer.
TEST_F(ConnectionActionsTest, ALiveConnectionToldWithItsValues) {
  pf_state* s = Find(IPPROTO_UDP, 10000);
  auto body =
      AttrBody(FWConnection_{}, s->id, {ValueTlv(10, PFA_VALUE_UINT, 18, 42), ValueTlv(16, PFA_VALUE_UINT, 18, 7)});
  ASSERT_EQ(Run(74, body.data(), uint32_t(body.size())).status, kCmdOk);
  LumoFlowRecord r{};
  std::vector<uint8_t> values(36, 0xcc);
  ASSERT_EQ(LUMOConvertPfStateToFlowRecord(kif(), s, &r, values.data(), 260 + 36), HXK_OK);
  EXPECT_EQ(r.id, s->id);
  EXPECT_EQ(r.direction, PF_OUT);
  EXPECT_EQ(ntohs(r.u.v4.p.sport), 10000);
  EXPECT_EQ(r.packets[1], 1u);
  EXPECT_EQ(r.rule_id[0], 1u);
  EXPECT_GT(r.start, 1600000000u) << "since the epoch";
  EXPECT_EQ(r.nattrs, 2);
  EXPECT_EQ(r.len, 296);
  EXPECT_EQ(values[0], 10) << "the first value's key";
  EXPECT_EQ(LUMOConvertPfStateToFlowRecord(kif(), s, &r, values.data(), 260 + 35), HXK_LIMIT_EXCEEDED);
  LumoFlowRecord plain{};
  ASSERT_EQ(LUMOConvertPfStateToFlowRecord(kif(), s, &plain, nullptr, 260), HXK_OK);
  EXPECT_EQ(plain.len, 260);
  EXPECT_EQ(plain.nattrs, 0);
}

// Without "all connections" the filter's own exclusions, or else the global
// ones, leave records out; the next record takes the place of one removed.
TEST_F(ConnectionActionsTest, ListingLeavesOutWhatTheExclusionsRemove) {
  ASSERT_EQ(LUMOFlowExclusionsInit(), HXK_OK);
  LumoPktfilFilter host{};
  ASSERT_EQ(LumoCreateSPLock(5, "test.filter", nullptr, &host.lock), HXK_OK);
  glue_->host = &host;
  auto from = [](uint16_t port) {
    LumoFlowExclusion e{};
    e.flags = kExclProtos | kExclSrcPort;
    e.protoCount = 1;
    e.protos[0] = IPPROTO_UDP;
    e.srcPorts[0] = e.srcPorts[1] = htons(port);
    return e;
  };
  auto listed = [&](uint8_t flags) {
    auto list = ListBody(flags, 2, 0);
    EXPECT_EQ(Run(24, list.data(), uint32_t(list.size())).rc, HXK_OK);
    std::vector<uint16_t> ports;
    for (uint32_t i = 0; i < Word(list, 16); ++i) ports.push_back(ntohs(Half(list, 32 + i * 260 + 182)));
    EXPECT_EQ(Word(list, 28), 32 + 260 * ports.size());
    return ports;
  };
  LumoFlowExclusionList* global = LumoFlowExclusionListAlloc(1);
  LumoFlowExclusionList* own = LumoFlowExclusionListAlloc(1);
  ASSERT_TRUE(global && own);
  global->Entries()[0] = from(10000);
  own->Entries()[0] = from(10001);
  gFlowExclusions = global;
  EXPECT_EQ(listed(0), std::vector<uint16_t>{10001});
  EXPECT_EQ(listed(kListAll).size(), 2u);
  host.exclusions = own;
  host.exclusionCount = 1;
  EXPECT_EQ(listed(0), std::vector<uint16_t>{10000}) << "the filter's list stands in for the global one";

  host.exclusions = nullptr;
  LumoFlowExclusionListRetire(own);
  glue_->host = nullptr;
  LumoDestroySPLock(&host.lock);
  LUMOFlowExclusionsEnd();
}

// A user's SID links the connection to the user's cache node; a second
// user is refused and the connection is left for the purge.
TEST_F(ConnectionActionsTest, AUsersSidLinksTheConnectionToItsMapping) {
  auto user = [](uint32_t n) {
    auto t = ValueTlv(PFA_KEY_USER_SID, PFA_VALUE_SID, PFA_SID_VALUE, 0);
    auto sid = MakeSid(n);
    memcpy(t.data() + 8 + PFA_VALUE_HDR, sid.data(), sid.size());
    return t;
  };
  auto map = [&](uint32_t n) {
    std::vector<uint8_t> buf(sizeof(pfioc_uid2sid) + 72);
    auto* io = reinterpret_cast<pfioc_uid2sid*>(buf.data());
    io->count = 1;
    auto sid = MakeSid(n), group = MakeSid(513);
    memcpy(io->uid, sid.data(), 72);
    memcpy(buf.data() + sizeof *io, group.data(), 72);
    ASSERT_EQ(pfioctl_buf(kif(), DIOCADDUID2SIDMAP, buf.data(), buf.size(), 2), 0);
    ASSERT_EQ(io->status, 0u);
  };
  map(1001);
  map(1002);
  pf_state* s = Find(IPPROTO_UDP, 10000);
  FWConnection_ out = Named("10.0.0.1", "10.0.0.2", 10000, 53, IPPROTO_UDP, 2, 0);
  auto body = AttrBody(out, s->id, {user(1001)});
  Reply r = Run(74, body.data(), uint32_t(body.size()));
  ASSERT_EQ(r.rc, HXK_OK);
  uint32_t result;
  memcpy(&result, body.data(), 4);
  EXPECT_EQ(result, 0u);
  auto* ac = static_cast<pfa_attrconn*>(s->attrconn);
  ASSERT_NE(ac, nullptr);
  ASSERT_TRUE(ac->flags & PFA_AC_UID2SID);
  EXPECT_EQ(ac->uid_node, pfa_uid2sid_cache_lookup_kif(kif(), MakeSid(1001).data()));
  pfa_uid2sid_ref_rel(ac->uid_node, 2);

  body = AttrBody(out, s->id, {user(1002)});
  r = Run(74, body.data(), uint32_t(body.size()));
  EXPECT_EQ(r.status, kCmdInternalError);
  EXPECT_EQ(pf_state_timeout(s), uint32_t(PFTM_PURGE));
}

TEST_F(ConnectionActionsTest, AttributeBodiesThatDisagreeAreRefused) {
  FWConnection_ out = Named("10.0.0.1", "10.0.0.2", 10000, 53, IPPROTO_UDP, 2, 0);
  uint64_t id = Find(IPPROTO_UDP, 10000)->id;
  auto one = ValueTlv(10, PFA_VALUE_UINT, 18, 1);
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    std::function<void(std::vector<uint8_t>&)> change;
    uint32_t status;
  } cases[] = {
      {"no chain", AttrBody(out, id, {}), [](auto& b) { memset(b.data() + 64, 0, 4); }, kCmdOk},
      {"chain past the body", AttrBody(out, id, {one}), [](auto& b) { b[64] += 1; }, kCmdBufferTooSmall},
      {"chain without its head", AttrBody(out, id, {one}), [](auto& b) { b[64] = 5, b[65] = 0; }, kCmdBadMessage},
      {"elements against attributes", AttrBody(out, id, {one}, 2), {}, kCmdBadMessage},
      {"element past the chain", AttrBody(out, id, {one}), [](auto& b) { b[84] = 60; }, kCmdBadMessage},
      {"no direction", AttrBody(Named("10.0.0.1", "10.0.0.2", 1, 2, IPPROTO_UDP, 3, 0), 0, {one}), {},
       kCmdBadMessage},
  };
  for (Case& c : cases) {
    if (c.change) c.change(c.body);
    Reply r = Run(74, c.body.data(), uint32_t(c.body.size()));
    EXPECT_EQ(r.status, c.status) << c.what;
  }
  EXPECT_EQ(Find(IPPROTO_UDP, 10000)->attrconn, nullptr);
}

TEST(ConnectionKeyTest, TupleToKeyBySide) {
  FWConnection_ c = Named("10.0.0.1", "10.0.0.2", 1000, 80, IPPROTO_TCP, 2, 0);
  pf_state_cmp_key k{};
  ASSERT_EQ(LUMOConvertFWConnToPfStateCmp(&c, &k), 0);
  EXPECT_EQ(k.direction, PF_STATE_CMP_OUT);
  EXPECT_EQ(k.af, PF_AF_INET);
  EXPECT_EQ(k.lan.port, htons(1000));
  EXPECT_EQ(k.ext.port, htons(80));
  EXPECT_EQ(memcmp(&k.lan.addr, c.src, 4), 0);
  EXPECT_EQ(memcmp(&k.ext.addr, c.dst, 4), 0);
  // IPv6 inbound: the source outside, the destination translated.
  c.bits = uint16_t(1 | 1 << 1);
  memset(c.src, 0x20, 16);
  memset(c.dst, 0x30, 16);
  k = {};
  ASSERT_EQ(LUMOConvertFWConnToPfStateCmp(&c, &k), 0);
  EXPECT_EQ(k.af, PF_AF_INET6);
  EXPECT_EQ(k.direction, PF_STATE_CMP_IN);
  EXPECT_EQ(memcmp(&k.ext.addr, c.src, 16), 0);
  EXPECT_EQ(memcmp(&k.gwy.addr, c.dst, 16), 0);
  EXPECT_EQ(k.gwy.port, htons(80));
  // Only TCP and UDP carry ports into the key.
  c.proto = IPPROTO_ICMP;
  k = {};
  ASSERT_EQ(LUMOConvertFWConnToPfStateCmp(&c, &k), 0);
  EXPECT_EQ(k.gwy.port, 0);
  EXPECT_EQ(k.ext.port, 0);
  c.bits = uint16_t(3 << 1);
  EXPECT_EQ(LUMOConvertFWConnToPfStateCmp(&c, &k), EINVAL);
}

}  // namespace
}  // namespace lumo::testing
