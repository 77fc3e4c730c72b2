// The rule library's connection commands against a filter of the firewall
// module in process: connections made by frames, counted, acted on by their
// 5-tuples and cleared.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "library_engine.h"
#include "lumo2pf/lumo2pf_connections.h"
#include "lumo2pf/lumo2pf_flowrec.h"
#include "lumofw/connection_cmds.h"
#include "lumofw/lumofw.h"
#include "lumofw/timeout_cmds.h"

namespace lumo::testing {
namespace {

using namespace LumoFirewall;

// Flow records of the listing, as the module wrote them.
std::vector<LumoFlowRecord> Records(const std::vector<uint8_t>& body) {
  uint32_t n;
  std::memcpy(&n, body.data() + 16, 4);
  std::vector<LumoFlowRecord> out(n);
  if (n) std::memcpy(out.data(), body.data() + 32, n * sizeof(LumoFlowRecord));
  return out;
}

class LibraryConnectionsTest : public LibraryEngineTest {
 protected:
  void SetUp() override {
    LibraryEngineTest::SetUp();
    ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .af = PF_AF_INET, .keep_state = 1}}), 0);
    Send(UdpFrame(out_, 10000, 53, {}), PF_OUT);
    Send(UdpFrame(out_, 10001, 53, {}), PF_OUT);
  }
  uint32_t Word(const std::vector<uint8_t>& body, size_t at) {
    uint32_t v;
    std::memcpy(&v, body.data() + at, 4);
    return v;
  }
  uint32_t Count() {
    CLumoFWCmdGetConnectionCount cmd(nullptr, nullptr);
    std::vector<uint8_t> body;
    EXPECT_EQ(Run(cmd, body), 0u);
    return Word(body, 4);
  }
  // The connections listed from `first` on, their reply left in `body`.
  std::vector<LumoFlowRecord> Listed(std::vector<uint8_t>& body, unsigned long first = 0) {
    CLumoFWCmdGetConnectionStat stat(nullptr, nullptr, 8, first);
    EXPECT_EQ(Run(stat, body), 0u);
    return Records(body);
  }
  Ip out_{.src = "10.0.0.1", .dst = "10.0.0.2"};
};

TEST_F(LibraryConnectionsTest, ListedWithTheirTuplesActedOnAndCleared) {
  EXPECT_EQ(Count(), 2u);

  std::vector<uint8_t> body;
  ::FWConnection_ c{};
  inet_pton(AF_INET, "10.0.0.1", c.src);
  inet_pton(AF_INET, "10.0.0.2", c.dst);
  c.srcPort = htons(10000);
  c.dstPort = htons(53);
  c.flags = uint16_t(2u << FW_CONN_DIR_SHIFT | 1u << FW_CONN_ACTION_SHIFT);
  c.protocol = 17;
  CLumoFWCmdSetConnectionByList set(nullptr, 1, &c);
  ASSERT_EQ(Run(set, body), 0u);
  EXPECT_EQ(Word(body, 4), 1u);
  c.flags = uint16_t(3u << FW_CONN_DIR_SHIFT);  // neither in nor out
  CLumoFWCmdSetConnectionByList bad(nullptr, 1, &c);
  EXPECT_EQ(Run(bad, body), 7u);

  CLumoFWCmdSetConnectionByFilter byFilter(nullptr, nullptr);
  EXPECT_EQ(Run(byFilter, body), 7u);
  CLumoFWCmdSetAllConnection all(nullptr);
  EXPECT_EQ(Run(all, body), 7u);

  CollectPrinted();
  CLumoFWCmdClearAllConnection clear(nullptr);
  ASSERT_EQ(Run(clear, body), 0u);
  clear.checkCmdReply(body.data(), unsigned(body.size()));
  EXPECT_EQ(printed_, "Cleared connection count : 2\n");
  EXPECT_EQ(Count(), 0u);
}

TEST_F(LibraryConnectionsTest, ListedAsFlowRecordsInPagesAndPrinted) {
  std::vector<uint8_t> body;
  std::vector<LumoFlowRecord> all = Listed(body);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(Word(body, 28), 32u + 2 * 260);
  const LumoFlowRecord& r = all[0];
  uint32_t src, dst;
  inet_pton(AF_INET, "10.0.0.1", &src);
  inet_pton(AF_INET, "10.0.0.2", &dst);
  EXPECT_EQ(r.len, 260);
  EXPECT_EQ(r.type, 1);
  EXPECT_EQ(r.af, PF_AF_INET);
  EXPECT_EQ(r.proto, 17);
  EXPECT_EQ(r.direction, PF_OUT);
  EXPECT_EQ(std::memcmp(r.u.v4.src, &src, 4), 0);
  EXPECT_EQ(std::memcmp(r.u.v4.dst, &dst, 4), 0);
  EXPECT_EQ(ntohs(r.u.v4.p.sport), 10000);
  EXPECT_EQ(ntohs(r.u.v4.p.dport), 53);
  // No translation: the translated address is left 0.
  EXPECT_EQ(std::vector<uint8_t>(r.u.v4.xlate, r.u.v4.xlate + 4), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(r.packets[1], 1u);  // outbound
  EXPECT_EQ(r.packets[0], 0u);
  EXPECT_EQ(r.rule_bits & 1, 1);
  EXPECT_EQ(r.rule_id[0], 1u);
  EXPECT_LE(r.start, r.end);
  EXPECT_GT(r.start, 1600000000u);  // since the epoch, not since start-up

  // A page that starts at the second connection's id holds it alone.
  uint64_t second = be64toh(all[1].id);
  ASSERT_GT(second, be64toh(r.id));
  std::vector<LumoFlowRecord> rest = Listed(body, second);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].id, all[1].id);

  CollectPrinted();
  CLumoFWCmdGetConnectionStat(nullptr, nullptr, 8, second).checkCmdReply(body.data(), unsigned(body.size()));
  EXPECT_NE(printed_.find("udp   10.0.0.1:10001 -> 10.0.0.2:53"), std::string::npos) << printed_;
}

// Bodies whose counts disagree with their room are refused before the
// engine is asked.
TEST_F(LibraryConnectionsTest, ListingBodiesThatDisagreeAreRefused) {
  struct Case {
    uint32_t wanted, size, len, status;
  } cases[] = {
      {0, 32, 32, 0},                  // counts only
      {2, 32 + 260, 32 + 2 * 260, 17},  // the reply area is too small for two
      {2, 32 + 520, 32 + 260, 9},       // the body does not hold them
      {0x1000000, 0xffffffff, 32, 17},  // its size overflows
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> body(c.len, 0);
    body[0] = 1;
    std::memcpy(body.data() + 12, &c.wanted, 4);
    std::memcpy(body.data() + 28, &c.size, 4);
    uint32_t status = 0;
    LUMOToPFIoctl(glue_, 24, body.data(), c.len, &status);
    EXPECT_EQ(status, c.status) << c.wanted << " " << c.size << " " << c.len;
    if (c.status == 0) {
      EXPECT_EQ(Word(body, 16), 2u);  // the connections counted
      EXPECT_EQ(Word(body, 28), 32u + 2 * 260);
    }
  }
}

TEST_F(LibraryConnectionsTest, InspectionStateByIdFoundOrNot) {
  std::vector<uint8_t> body;
  std::vector<LumoFlowRecord> all = Listed(body);
  ASSERT_EQ(all.size(), 2u);
  CLumoFWCmdGetConnectionDPIInfo dpi(nullptr);
  ASSERT_TRUE(dpi.addStateID(all[0].id));
  ASSERT_TRUE(dpi.addStateID(htobe64(0x7777)));
  ASSERT_TRUE(dpi.addStateID(all[1].id));
  ASSERT_EQ(Run(dpi, body), 0u);
  EXPECT_EQ(Word(body, 4), 2u);
  FWConnDPISlot_ slots[3];
  std::memcpy(slots, body.data() + 8, sizeof slots);
  EXPECT_EQ(slots[0].found, 1);
  EXPECT_EQ(slots[1].found, 0);
  EXPECT_EQ(slots[2].found, 1);
  EXPECT_EQ(slots[0].state, 0);  // never inspected

  // Three entries announced, room for one.
  std::vector<uint8_t> shortBody(8 + 16, 0);
  shortBody[0] = 3;
  uint32_t status = 0;
  LUMOToPFIoctl(glue_, 78, shortBody.data(), uint32_t(shortBody.size()), &status);
  EXPECT_EQ(status, 9u);
}

// A timeout the library sets is the one the filter's connections live by:
// on the manual clock an established TCP connection outlives 9 of its 10
// seconds and is gone after 11.
TEST_F(LibraryEngineTest, EstablishedTimeoutSetByTheLibraryExpiresTheConnection) {
  ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .af = PF_AF_INET, .proto = 6, .keep_state = 1}}), 0);
  CLumoFWCmdSetTimeout set(nullptr, "dfw.tcp.established", 10);
  std::vector<uint8_t> body;
  ASSERT_EQ(Run(set, body), 0u);
  Ip out{.src = "10.0.0.1", .dst = "10.0.0.2"}, in{.src = "10.0.0.2", .dst = "10.0.0.1"};
  Send(TcpFrame(out, {.seq = 1000, .flags = TH_SYN}), PF_OUT);
  Send(TcpFrame(in, {.sport = 80, .dport = 40000, .seq = 5000, .ack = 1001, .flags = TH_SYN | TH_ACK}), PF_IN);
  Send(TcpFrame(out, {.seq = 1001, .ack = 5001, .flags = TH_ACK}), PF_OUT);
  auto listed = [&]() {
    CLumoFWCmdGetConnectionStat stat(nullptr, nullptr, 4, 0);
    EXPECT_EQ(Run(stat, body), 0u);
    return Records(body);
  };
  std::vector<LumoFlowRecord> now = listed();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].proto, 6);
  EXPECT_EQ(now[0].u.v4.p.tcp.summary, 3);  // both sides established
  Advance(9);
  Purge();
  EXPECT_EQ(listed().size(), 1u);
  Advance(2);
  Purge();
  EXPECT_EQ(listed().size(), 0u);
  EXPECT_EQ(States(), 0u);
}

// The library's tuple as the module reads it, field by field.
TEST(LibraryConnectionTuple, ReadByTheModule) {
  ::FWConnection_ c{};
  inet_pton(AF_INET6, "fd00::1", c.src);
  inet_pton(AF_INET6, "fd00::2", c.dst);
  c.srcPort = htons(4000);
  c.dstPort = htons(443);
  c.flags = uint16_t(FW_CONN_FLAG_IPV6 | 1u << FW_CONN_DIR_SHIFT | 4u << FW_CONN_ACTION_SHIFT);
  c.protocol = 6;
  static_assert(sizeof(::FWConnection_) == sizeof(lumo::FWConnection_));
  lumo::FWConnection_ m;
  std::memcpy(&m, &c, sizeof m);
  EXPECT_TRUE(m.v6());
  EXPECT_EQ(m.direction(), kLumoConnIn);
  EXPECT_EQ(m.action(), 4u);
  EXPECT_EQ(ntohs(m.sport), 4000);
  EXPECT_EQ(ntohs(m.dport), 443);
  EXPECT_EQ(m.proto, 6);
  EXPECT_EQ(std::memcmp(m.dst, c.dst, 16), 0);
}

}  // namespace
}  // namespace lumo::testing
