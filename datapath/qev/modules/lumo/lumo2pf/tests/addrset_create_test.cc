// Address sets and containers defined through commands 13 and 76: what the
// engine then holds, the transaction each create opens or joins, and the
// bodies refused with nothing left behind.
#include <gtest/gtest.h>

#include "conversion_fixture.h"
#include "lumo2pf/lumo2pf_addrset.h"
#include "lumo2pf/lumo2pf_tlv.h"
#include "lumo_pf/pf_ioctl.h"

namespace lumo::testing {
namespace {

constexpr size_t kHead = sizeof(LumoAddrSetCreateBody);

LumoAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int prefix = -1) {
  LumoAddress m{};
  m.kind = prefix < 0 ? kLumoAddrIPv4 : kLumoAddrIPv4CIDR;
  uint8_t raw[4] = {a, b, c, d};
  memcpy(m.u.v4.addr, raw, 4);
  if (prefix >= 0) m.u.v4.prefix = uint8_t(prefix);
  return m;
}

class AddrSetCreateTest : public ConversionFixture {
 protected:
  static std::vector<uint8_t> SetBody(const std::string& id, const std::vector<LumoAddress>& members, uint8_t flags,
                                      uint32_t ticket = 0, uint64_t gen = 7) {
    std::vector<uint8_t> b(kHead + members.size() * sizeof(LumoAddress), 0);
    PutText(b, 0, id);
    Put<uint64_t>(b, offsetof(LumoAddrSetCreateBody, gen), gen);
    Put<uint32_t>(b, offsetof(LumoAddrSetCreateBody, count), uint32_t(members.size()));
    Put<uint32_t>(b, offsetof(LumoAddrSetCreateBody, type), kLumoSetOfAddresses);
    Put<uint32_t>(b, offsetof(LumoAddrSetCreateBody, size), uint32_t(members.size() * sizeof(LumoAddress)));
    Put<uint8_t>(b, offsetof(LumoAddrSetCreateBody, flags), flags);
    Put<uint32_t>(b, offsetof(LumoAddrSetCreateBody, ticket), ticket);
    Put<uint32_t>(b, offsetof(LumoAddrSetCreateBody, cleared), 0xdeadbeef);
    for (size_t i = 0; i < members.size(); ++i) memcpy(b.data() + kHead + i * sizeof(LumoAddress), &members[i], 144);
    return b;
  }
  // The set as command 17 reads it: its status, addresses and generation.
  struct ReadBack {
    uint32_t status;
    std::vector<LumoAddress> addrs;
    uint64_t gen;
  };
  ReadBack Read(const std::string& id) {
    constexpr uint32_t kRoom = 8;
    std::vector<uint8_t> b(sizeof(LumoAddrSetAddrsBody) + kRoom * sizeof(LumoAddress), 0);
    PutText(b, 0, id);
    Put<uint32_t>(b, offsetof(LumoAddrSetAddrsBody, capacity), kRoom);
    ReadBack r{Cmd(17, b).status, {}, At<uint64_t>(b, offsetof(LumoAddrSetAddrsBody, gen))};
    for (uint32_t i = 0; i < At<uint32_t>(b, offsetof(LumoAddrSetAddrsBody, count)); ++i) {
      r.addrs.push_back(At<LumoAddress>(b, sizeof(LumoAddrSetAddrsBody) + i * sizeof(LumoAddress)));
    }
    return r;
  }
  int CommitTables(uint32_t ticket) {
    struct {
      pfioc_trans t;
      pfioc_trans_e e;
    } tx{};
    tx.t.size = 1;
    tx.t.esize = sizeof(pfioc_trans_e);
    tx.e.rs_num = PF_RULESET_TABLE;
    tx.e.ticket = ticket;
    return pfioctl_buf(kif(), DIOCXCOMMIT, &tx, sizeof tx, 2);
  }
};

TEST_F(AddrSetCreateTest, SetDefinedWholeReadsBackWithItsGeneration) {
  for (uint32_t command : {13u, 76u}) {
    SCOPED_TRACE(command);
    std::string id = "web" + std::to_string(command);
    std::vector<uint8_t> b = SetBody(id, {V4(10, 1, 0, 7), V4(10, 2, 0, 0, 16)}, kLumoSetBegin | kLumoSetCommit, 0,
                                     40 + command);
    Reply r = Cmd(command, b);
    ASSERT_EQ(r.rc, HXK_OK);
    EXPECT_EQ(r.status, kCmdOk);
    EXPECT_EQ(At<uint32_t>(b, offsetof(LumoAddrSetCreateBody, cleared)), 0u);
    EXPECT_NE(At<uint32_t>(b, offsetof(LumoAddrSetCreateBody, ticket)), 0u);
    ReadBack got = Read(id);
    ASSERT_EQ(got.status, kCmdOk);
    EXPECT_EQ(got.gen, 40u + command);
    ASSERT_EQ(got.addrs.size(), 2u);
    if (got.addrs[0].kind != kLumoAddrIPv4) std::swap(got.addrs[0], got.addrs[1]);
    EXPECT_EQ(got.addrs[0].u.v4.addr[3], 7);
    EXPECT_EQ(got.addrs[1].kind, kLumoAddrIPv4CIDR);
    EXPECT_EQ(got.addrs[1].u.v4.prefix, 16);
  }
  std::vector<uint8_t> empty = SetBody("none-yet", {}, kLumoSetBegin | kLumoSetCommit);
  ASSERT_EQ(Cmd(13, empty).rc, HXK_OK);
  ReadBack got = Read("none-yet");
  EXPECT_EQ(got.status, kCmdOk);
  EXPECT_TRUE(got.addrs.empty());
}

// A set defined under a ticket shows only when that ticket commits.
TEST_F(AddrSetCreateTest, BeginOnlyWaitsForTheCommit) {
  std::vector<uint8_t> b = SetBody("later", {V4(10, 9, 9, 9)}, kLumoSetBegin);
  ASSERT_EQ(Cmd(13, b).rc, HXK_OK);
  EXPECT_NE(Read("later").status, kCmdOk);
  ASSERT_EQ(CommitTables(At<uint32_t>(b, offsetof(LumoAddrSetCreateBody, ticket))), 0);
  EXPECT_EQ(Read("later").addrs.size(), 1u);
}

// A refused member drops the caller's transaction too: its ticket no longer
// commits and the set it staged never appears.
TEST_F(AddrSetCreateTest, FailureRollsBackTheCallersTransaction) {
  std::vector<uint8_t> first = SetBody("staged", {V4(10, 0, 0, 1)}, kLumoSetBegin);
  ASSERT_EQ(Cmd(13, first).rc, HXK_OK);
  uint32_t ticket = At<uint32_t>(first, offsetof(LumoAddrSetCreateBody, ticket));
  LumoAddress ref{};
  ref.kind = 11;
  strcpy(ref.u.name, "other");
  std::vector<uint8_t> bad = SetBody("staged", {V4(10, 0, 0, 2), ref}, kLumoSetCommit, ticket);
  EXPECT_EQ(Cmd(13, bad).status, kCmdBadMessage);
  EXPECT_NE(CommitTables(ticket), 0);
  EXPECT_NE(Read("staged").status, kCmdOk);
}

TEST_F(AddrSetCreateTest, SetRefusals) {
  LumoAddress ref{};
  ref.kind = 11;
  LumoAddress mac{};
  mac.kind = 9;
  LumoAddress list{};
  list.kind = 12;
  std::vector<uint8_t> shortBody = SetBody("s", {V4(1, 2, 3, 4)}, 3);
  Put<uint32_t>(shortBody, offsetof(LumoAddrSetCreateBody, count), 2);
  std::vector<uint8_t> wrongType = SetBody("s", {}, 3);
  Put<uint32_t>(wrongType, offsetof(LumoAddrSetCreateBody, type), 5);
  Put<uint32_t>(wrongType, offsetof(LumoAddrSetCreateBody, count), 0x08000000);  // refused before any sizing
  std::vector<uint8_t> hugeCount = SetBody("s", {}, 3);
  Put<uint32_t>(hugeCount, offsetof(LumoAddrSetCreateBody, count), 0x40000000);
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    uint32_t status;
  } cases[] = {
      {"set reference member", SetBody("s", {V4(1, 2, 3, 4), ref}, 3), kCmdBadMessage},
      {"MAC with mask", SetBody("s", {mac}, 3), kCmdBadMessage},
      {"list member", SetBody("s", {list}, 3), kCmdBadMessage},
      {"id without its NUL", SetBody(std::string(38, 'x'), {}, 3), kCmdBadMessage},
      {"body shorter than its members", shortBody, kCmdBufferTooSmall},
      {"member bytes overflow", hugeCount, kCmdIntegerTooLarge},
      {"container type", wrongType, kCmdBadMessage},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Cmd(13, c.body);
    EXPECT_NE(r.rc, HXK_OK);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(Read("s").status, kCmdOk);  // nothing left behind
  }
}

// While the filter shares its address sets, the engine refuses a definition
// of its own: the create says so and leaves its transaction closed.
TEST_F(AddrSetCreateTest, SharedSetsRefuseTheDefinition) {
  kif()->flags |= PF_KIF_FLAG_GLOBAL_TABLES;
  std::vector<uint8_t> b = SetBody("s", {V4(10, 0, 0, 1)}, kLumoSetBegin | kLumoSetCommit);
  EXPECT_EQ(Cmd(13, b).status, kCmdInvalidArgument);
  kif()->flags &= ~PF_KIF_FLAG_GLOBAL_TABLES;
  EXPECT_NE(CommitTables(At<uint32_t>(b, offsetof(LumoAddrSetCreateBody, ticket))), 0);
  std::vector<uint8_t> again = SetBody("s", {V4(10, 0, 0, 1)}, kLumoSetBegin | kLumoSetCommit);
  EXPECT_EQ(Cmd(13, again).rc, HXK_OK);
}

// An attribute value as the library lays it out: key, type, own length,
// two bytes, then the payload.
std::vector<uint8_t> Value(uint16_t key, uint16_t type, uint32_t len) {
  std::vector<uint8_t> v(len, 0);
  memcpy(v.data(), &key, 2);
  memcpy(v.data() + 2, &type, 2);
  memcpy(v.data() + 4, &len, 4);
  for (uint32_t i = 10; i < len; ++i) v[i] = uint8_t(i);
  return v;
}

std::vector<uint8_t> Uuid(const std::string& text) {
  std::vector<uint8_t> v = Value(5, 3, uint32_t(28 + text.size()));
  uint16_t n = uint16_t(text.size());
  memcpy(v.data() + 26, &n, 2);
  memcpy(v.data() + 28, text.data(), text.size());
  return v;
}

std::vector<uint8_t> Chain(const std::vector<std::vector<uint8_t>>& values) {
  std::vector<uint8_t> c;
  for (const auto& v : values) {
    LumoMsgTlv h{1, kLumoMsgTlvAttrValue, uint32_t(v.size())};
    const auto* p = reinterpret_cast<const uint8_t*>(&h);
    c.insert(c.end(), p, p + sizeof h);
    c.insert(c.end(), v.begin(), v.end());
  }
  return c;
}

class ContainerTest : public AddrSetCreateTest {
 protected:
  static std::vector<uint8_t> ContainerBody(const std::string& id, const std::vector<uint8_t>& chain, uint32_t count) {
    std::vector<uint8_t> b = SetBody(id, {}, kLumoSetBegin | kLumoSetCommit);
    Put<uint32_t>(b, offsetof(LumoAddrSetCreateBody, type), kLumoSetOfAttributes);
    Put<uint32_t>(b, offsetof(LumoAddrSetCreateBody, count), count);
    LumoTlvChain head{0, count, uint32_t(chain.size())};
    const auto* p = reinterpret_cast<const uint8_t*>(&head);
    b.insert(b.end(), p, p + sizeof head);
    b.insert(b.end(), chain.begin(), chain.end());
    Put<uint32_t>(b, offsetof(LumoAddrSetCreateBody, size), uint32_t(b.size() - kHead));
    return b;
  }
  static std::vector<uint8_t> ElementsBody(const std::string& id, uint32_t capacity, size_t room) {
    std::vector<uint8_t> b(sizeof(LumoContainerBody) + room, 0xee);
    memset(b.data(), 0, sizeof(LumoContainerBody));
    PutText(b, 0, id);
    Put<uint32_t>(b, offsetof(LumoContainerBody, capacity), capacity);
    return b;
  }
  static constexpr size_t kChainAt = sizeof(LumoContainerBody);
  static constexpr size_t kElemsAt = kChainAt + sizeof(LumoTlvChain);
};

// What the library sends comes back element for element, the text closed
// with its NUL in place.
TEST_F(ContainerTest, ElementsReadBackAsSent) {
  std::vector<std::vector<uint8_t>> values = {Value(10, 1, 18), Uuid("app-42")};
  std::vector<uint8_t> chain = Chain(values);
  std::vector<uint8_t> create = ContainerBody("apps", chain, 2);
  ASSERT_EQ(Cmd(76, create).rc, HXK_OK);

  std::vector<uint8_t> b = ElementsBody("apps", 4, chain.size() + 16);
  ASSERT_EQ(Cmd(56, b).rc, HXK_OK);
  EXPECT_EQ(At<uint32_t>(b, offsetof(LumoContainerBody, count)), 2u);
  EXPECT_EQ(At<uint32_t>(b, kChainAt + offsetof(LumoTlvChain, count)), 2u);
  EXPECT_EQ(At<uint32_t>(b, kChainAt + offsetof(LumoTlvChain, size)), chain.size());
  std::vector<uint8_t> got(b.begin() + kElemsAt, b.begin() + kElemsAt + chain.size());
  // The engine keeps its elements in key order: compare as a set.
  std::vector<uint8_t> sent = chain;
  sent.back() = '\0';
  std::vector<uint8_t> swapped = Chain({values[1], values[0]});
  swapped[sizeof(LumoMsgTlv) + values[1].size() - 1] = '\0';
  EXPECT_TRUE(got == sent || got == swapped);
  EXPECT_EQ(b[kElemsAt + chain.size()], 0xee);  // nothing past the elements
}

TEST_F(ContainerTest, CreateRefusals) {
  std::vector<uint8_t> chain = Chain({Value(10, 1, 18)});
  std::vector<uint8_t> sizeOff = ContainerBody("c", chain, 1);
  Put<uint32_t>(sizeOff, offsetof(LumoAddrSetCreateBody, size), 5);
  std::vector<uint8_t> chainOff = ContainerBody("c", chain, 1);
  Put<uint32_t>(chainOff, kHead + offsetof(LumoTlvChain, size), uint32_t(chain.size() + 8));
  std::vector<uint8_t> overrun = ContainerBody("c", chain, 1);
  Put<uint32_t>(overrun, kHead + sizeof(LumoTlvChain) + offsetof(LumoMsgTlv, len), 4096);
  std::vector<uint8_t> badKind = ContainerBody("c", chain, 1);
  Put<uint16_t>(badKind, kHead + sizeof(LumoTlvChain) + offsetof(LumoMsgTlv, kind), 1);
  std::vector<uint8_t> hugeCount = ContainerBody("c", chain, 1);
  Put<uint32_t>(hugeCount, offsetof(LumoAddrSetCreateBody, count), 0x08000000);
  Put<uint32_t>(hugeCount, kHead + offsetof(LumoTlvChain, count), 0x08000000);
  std::vector<uint8_t> noChain = SetBody("c", {}, 3);
  Put<uint32_t>(noChain, offsetof(LumoAddrSetCreateBody, type), kLumoSetOfAttributes);
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
  } cases[] = {
      {"no chain header", noChain},
      {"container size", sizeOff},
      {"chain size", chainOff},
      {"element count", ContainerBody("c", chain, 2)},
      {"element past the chain", overrun},
      {"more elements than the chain holds", hugeCount},
      {"element kind", badKind},
      {"value length by type", ContainerBody("c", Chain({Value(10, 1, 20)}), 1)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Cmd(13, c.body).status, kCmdBadMessage);
    std::vector<uint8_t> read = ElementsBody("c", 4, 64);
    EXPECT_NE(Cmd(56, read).status, kCmdOk);  // nothing left behind
  }
}

TEST_F(ContainerTest, ReadRefusals) {
  std::vector<uint8_t> chain = Chain({Value(10, 1, 18), Value(10, 1, 18)});
  Put<uint16_t>(chain, sizeof(LumoMsgTlv) + chain.size() / 2 + 10, 7);  // two distinct values
  std::vector<uint8_t> create = ContainerBody("apps", chain, 2);
  ASSERT_EQ(Cmd(13, create).rc, HXK_OK);
  std::vector<uint8_t> set = SetBody("hosts", {V4(10, 1, 2, 0), V4(10, 1, 2, 1)}, 3);
  ASSERT_EQ(Cmd(13, set).rc, HXK_OK);
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    uint32_t status;
  } cases[] = {
      {"fewer slots than elements", ElementsBody("apps", 1, 64), kCmdBufferTooSmall},
      {"no slots", ElementsBody("apps", 0, 64), kCmdBadMessage},
      {"no room for the chain header", ElementsBody("apps", 2, 4), kCmdBufferTooSmall},
      {"no room for an element header", ElementsBody("apps", 2, 12 + 26 + 4), kCmdBufferTooSmall},
      {"no room for a value", ElementsBody("apps", 2, 12 + 26 + 12), kCmdBadState},
      {"an address set", ElementsBody("hosts", 2, 64), kCmdBadState},
      {"no such container", ElementsBody("none", 2, 64), kCmdBadState},
      {"id without its NUL", ElementsBody(std::string(38, 'x'), 2, 64), kCmdBadMessage},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Cmd(56, c.body).status, c.status);
    EXPECT_EQ(c.body.back(), 0xee);
  }
}

}  // namespace
}  // namespace lumo::testing
