// Address sets read back through the dispatcher: what the engine's table
// holds comes back as message addresses, and a read that cannot hold the
// whole set writes nothing.
#include <gtest/gtest.h>

#include <map>

#include "conversion_fixture.h"
#include "lumo2pf/lumo2pf_addrset.h"
#include "lumo2pf/lumo2pf_query.h"

namespace lumo::testing {
namespace {

class AddrSetTest : public ConversionFixture {
 protected:
  static constexpr size_t kHead = sizeof(LumoAddrSetAddrsBody);
  std::vector<uint8_t> ReadBody(const std::string& id, uint32_t capacity, size_t room, uint32_t position = 0) {
    std::vector<uint8_t> b(kHead + room * sizeof(LumoAddress), 0xee);
    memset(b.data(), 0, kHead);
    PutText(b, 0, id);
    Put<uint32_t>(b, offsetof(LumoAddrSetAddrsBody, capacity), capacity);
    Put<uint32_t>(b, offsetof(LumoAddrSetAddrsBody, position), position);
    return b;
  }
  LumoAddress Record(const std::vector<uint8_t>& b, size_t i) { return At<LumoAddress>(b, kHead + i * sizeof(LumoAddress)); }
};

TEST_F(AddrSetTest, AddressesOfASetReadBackWithTheirCommit) {
  ASSERT_EQ(ReplaceTable(kif(), "web", {AddrRec("10.1.0.7"), AddrRec("10.2.0.0/16")}, "", PFR_TFLAG_PERSIST), 0);
  std::vector<uint8_t> b = ReadBody("web", 4, 4);
  constexpr uint64_t kUnset = ~0ull;
  Put(b, offsetof(LumoAddrSetAddrsBody, realized), kUnset);
  Put(b, offsetof(LumoAddrSetAddrsBody, gen), kUnset);
  ASSERT_EQ(Cmd(17, b).rc, HXK_OK);
  ASSERT_EQ(At<uint32_t>(b, offsetof(LumoAddrSetAddrsBody, count)), 2u);
  LumoAddress host = Record(b, 0), net = Record(b, 1);
  if (host.kind != kLumoAddrIPv4) std::swap(host, net);
  EXPECT_EQ(host.kind, kLumoAddrIPv4);
  EXPECT_EQ(std::vector<uint8_t>(host.u.v4.addr, host.u.v4.addr + 4), (std::vector<uint8_t>{10, 1, 0, 7}));
  EXPECT_EQ(net.kind, kLumoAddrIPv4CIDR);
  EXPECT_EQ(net.u.v4.prefix, 16);
  EXPECT_NE(At<uint64_t>(b, offsetof(LumoAddrSetAddrsBody, realized)), kUnset);
  EXPECT_NE(At<uint64_t>(b, offsetof(LumoAddrSetAddrsBody, gen)), kUnset);
  EXPECT_EQ(b[kHead + 2 * sizeof(LumoAddress)], 0xee);  // nothing written past the set
}

TEST_F(AddrSetTest, ReadRefusals) {
  ASSERT_EQ(ReplaceTable(kif(), "web", {AddrRec("10.1.0.7"), AddrRec("10.1.0.8")}, "", PFR_TFLAG_PERSIST), 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    uint32_t status;
  } cases[] = {
      {"fewer slots than addresses", ReadBody("web", 1, 1), kCmdBufferTooSmall},
      {"a position", ReadBody("web", 2, 2, 1), kCmdKernelUnsupported},
      {"no slots", ReadBody("web", 0, 0), kCmdBadMessage},
      {"body shorter than its capacity", ReadBody("web", 3, 2), kCmdBufferTooSmall},
      {"no such set", ReadBody("none", 2, 2), kCmdNoAddress},
      {"id without its NUL", ReadBody(std::string(38, 'x'), 2, 2), kCmdBadMessage},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Cmd(17, c.body).status, c.status);
    EXPECT_EQ(At<uint32_t>(c.body, offsetof(LumoAddrSetAddrsBody, count)), 0u);
    if (c.body.size() > kHead) {
      EXPECT_EQ(c.body[kHead], 0xee);
    }
  }
}

// The engine's health count per member comes back beside each address; a
// failure taken off one member shows only on that member.
TEST_F(AddrSetTest, ValidityOfEachMember) {
  ASSERT_EQ(ReplaceTable(kif(), "pool", {AddrRec("10.0.2.1"), AddrRec("10.0.2.2")}, "", PFR_TFLAG_PERSIST), 0);
  LumoAddrSetCfgBody down{};
  down.op = 6;
  strcpy(down.id, "pool");
  down.addr.kind = kLumoAddrIPv4;
  const uint8_t member[4] = {10, 0, 2, 2};
  memcpy(down.addr.u.raw, member, 4);
  ASSERT_EQ(Cmd(46, down).rc, HXK_OK);

  std::vector<uint8_t> b(sizeof(LumoAddrSetValidBody) + 2 * sizeof(LumoAddrValid));
  PutText(b, 0, "pool");
  Put<uint32_t>(b, offsetof(LumoAddrSetValidBody, capacity), 2);
  ASSERT_EQ(Cmd(18, b).rc, HXK_OK);
  ASSERT_EQ(At<uint32_t>(b, offsetof(LumoAddrSetValidBody, count)), 2u);
  std::map<uint8_t, uint8_t> validByLastByte;
  for (size_t i = 0; i < 2; ++i) {
    auto r = At<LumoAddrValid>(b, sizeof(LumoAddrSetValidBody) + i * sizeof(LumoAddrValid));
    EXPECT_EQ(r.addr.kind, kLumoAddrIPv4);
    validByLastByte[r.addr.u.v4.addr[3]] = r.valid;
  }
  EXPECT_EQ(validByLastByte[1], 5u);  // untouched
  EXPECT_EQ(validByLastByte[2], 4u);

  std::vector<uint8_t> small(sizeof(LumoAddrSetValidBody) + sizeof(LumoAddrValid));
  PutText(small, 0, "pool");
  Put<uint32_t>(small, offsetof(LumoAddrSetValidBody, capacity), 1);
  EXPECT_EQ(Cmd(18, small).status, kCmdBufferTooSmall);
}

// Fresh counters: zero, aged from the set's creation, read and cleared alike.
TEST_F(AddrSetTest, StatisticsOfEachMember) {
  ASSERT_EQ(ReplaceTable(kif(), "web", {AddrRec("10.1.0.7")}, "", PFR_TFLAG_PERSIST | PFR_TFLAG_COUNTERS), 0);
  for (uint32_t clear : {0u, 1u}) {
    SCOPED_TRACE(clear);
    std::vector<uint8_t> b(sizeof(LumoAddrSetStatBody) + 2 * sizeof(LumoAddrStat), 0xee);
    memset(b.data(), 0, sizeof(LumoAddrSetStatBody));
    PutText(b, 0, "web");
    Put<uint32_t>(b, offsetof(LumoAddrSetStatBody, capacity), 2);
    Put<uint32_t>(b, offsetof(LumoAddrSetStatBody, clear), clear);
    ASSERT_EQ(Cmd(19, b).rc, HXK_OK);
    ASSERT_EQ(At<uint32_t>(b, offsetof(LumoAddrSetStatBody, count)), 1u);
    auto s = At<LumoAddrStat>(b, sizeof(LumoAddrSetStatBody));
    EXPECT_EQ(s.packets[0][0] + s.packets[0][1] + s.packets[1][0] + s.packets[1][1], 0u);
    EXPECT_EQ(s.bytes[0][0] + s.bytes[1][1], 0u);
    EXPECT_LT(s.age, 3600u);
    EXPECT_EQ(b[sizeof(LumoAddrSetStatBody) + sizeof(LumoAddrStat)], 0xee);
  }
}

}  // namespace
}  // namespace lumo::testing
