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
#include "lumofw/connection_cmds.h"
#include "lumofw/lumofw.h"

namespace lumo::testing {
namespace {

using namespace LumoFirewall;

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
  Ip out_{.src = "10.0.0.1", .dst = "10.0.0.2"};
};

TEST_F(LibraryConnectionsTest, ListedWithTheirTuplesActedOnAndCleared) {
  EXPECT_EQ(Count(), 2u);

  // The module has no converter for the flow-record read yet: it says so.
  CLumoFWCmdGetConnectionStat stat(nullptr, nullptr, 8, 0);
  std::vector<uint8_t> body;
  EXPECT_EQ(Run(stat, body), 7u);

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
