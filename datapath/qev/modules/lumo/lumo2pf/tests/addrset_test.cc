// Address sets read back through the dispatcher: what the engine's table
// holds comes back as message addresses, and a read that cannot hold the
// whole set writes nothing.
#include <gtest/gtest.h>

#include "conversion_fixture.h"
#include "lumo2pf/lumo2pf_addrset.h"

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

}  // namespace
}  // namespace lumo::testing
