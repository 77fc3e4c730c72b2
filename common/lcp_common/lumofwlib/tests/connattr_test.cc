// Connection attributes and domain-to-address mappings: bodies as the module
// receives them, what a reply status becomes, the counts copied out and
// printed, and the C handles' refusals.
#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_bytes.h"
#include "fw_peer.h"
#include "lumofw/connattr_api.h"
#include "lumofw/connattr_cmds.h"
#include "lumofw/exceptions.h"

namespace LumoFirewall {
namespace {

using testing::FwPeer;
using testing::Printed;

uint32_t Word(const std::vector<uint8_t>& body, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, body.data() + at, 4);
  return v;
}
uint64_t Quad(const std::vector<uint8_t>& body, size_t at) {
  uint64_t v = 0;
  std::memcpy(&v, body.data() + at, 8);
  return v;
}

FWConnection_ Tuple() { return testing::Tuple4("10.0.0.1", 10000, "10.0.0.2", 53, 17, 2); }

FWAddress_ Record(const char* text) {
  FWAddress_ r{};
  std::unique_ptr<CLumoFWAddress> a(CLumoFWAddressFactory::newFromString(FW_ADDR_IPV4, text));
  unsigned written = 0;
  EXPECT_TRUE(a && a->toMessage(&r, sizeof r, &written)) << text;
  return r;
}

// The attributes travel as the container's chain after the 68-byte head;
// an attribute given twice is sent once.
TEST(FwConnAttrApi, SetBodiesByIdAndByTuple) {
  FwPeer peer;
  peer.reply = [](uint16_t, uint8_t* body, uint32_t length) {
    const uint32_t op = 9;
    if (length >= 8) std::memcpy(body + 4, &op, 4);
  };
  void* byId = nullptr;
  ASSERT_EQ(FW_CreateConnectionAttr(peer.handle, nullptr, 5, nullptr, 0x1122334455667788ul, &byId), 0u);
  ASSERT_EQ(FW_AddAttrProcessHash(byId, 42), 0u);
  ASSERT_EQ(FW_AddAttrProcessHash(byId, 42), 0u);
  ASSERT_EQ(FW_AddAttrSID(byId, nullptr, "S-1-5-21-1-2-513"), 0u);
  unsigned result = 0;
  ASSERT_EQ(FW_SetConnectionAttr(peer.handle, nullptr, nullptr, byId, &result), 0u);
  EXPECT_EQ(result, 9u) << "the operation word as the module returned it";
  EXPECT_EQ(static_cast<CLumoFWCmdSetConnAttr*>(byId)->getCount(), 2u);

  FWConnection_ tuple = Tuple();
  void* byTuple = nullptr;
  ASSERT_EQ(FW_CreateConnectionAttr(peer.handle, nullptr, 0, &tuple, 0, &byTuple), 0u);
  ASSERT_EQ(FW_SetConnectionAttr(peer.handle, nullptr, nullptr, byTuple, &result), 0u);

  const auto sent = peer.commands();
  ASSERT_EQ(sent.size(), 2u);
  const auto& id = sent[0].body;
  EXPECT_EQ(sent[0].number, 74);
  // Two 18-byte values and an 82-byte SID record, each behind its 8-byte
  // element head, behind the chain's 12-byte head.
  ASSERT_EQ(id.size(), 68u + 12 + 8 + 18 + 8 + 82);
  EXPECT_EQ(Word(id, 0), 0u);
  EXPECT_EQ(Word(id, 4), 5u);
  EXPECT_EQ(std::vector<uint8_t>(id.begin() + 8, id.begin() + 48), std::vector<uint8_t>(40, 0));
  EXPECT_EQ(Word(id, 48), 0u) << "by state id";
  EXPECT_EQ(Quad(id, 52), 0x1122334455667788ull);
  EXPECT_EQ(Word(id, 60), 2u);
  EXPECT_EQ(Word(id, 64), id.size() - 68);
  EXPECT_EQ(Word(id, 68), uint32_t(kContainerAttrProfile));
  EXPECT_EQ(Word(id, 72), 2u);
  EXPECT_EQ(Word(id, 76), id.size() - 80);

  const auto& tu = sent[1].body;
  ASSERT_EQ(tu.size(), 80u) << "no attributes: the chain's head alone";
  EXPECT_EQ(std::memcmp(tu.data() + 8, &tuple, 40), 0);
  EXPECT_EQ(Word(tu, 48), 1u) << "by tuple";
  EXPECT_EQ(Quad(tu, 52), 0u);

  EXPECT_EQ(FW_ReleaseConnectionAttr(byId), 0u);
  EXPECT_EQ(FW_ReleaseConnectionAttr(byTuple), 0u);
}

// The reply's status word: 70 is a missing identity mapping, any other
// non-zero word an ioctl failure; neither copies the result.
TEST(FwConnAttrApi, ReplyStatusWords) {
  struct Case {
    uint32_t word;
    FWStatus_t want;
  } const cases[] = {{0, 0}, {70, 70}, {3, FW_STATUS_IOCTL}};
  for (const Case& c : cases) {
    FwPeer peer;
    peer.reply = [&](uint16_t, uint8_t* body, uint32_t length) {
      const uint32_t words[2] = {c.word, 4};
      if (length >= 8) std::memcpy(body, words, 8);
    };
    void* h = nullptr;
    ASSERT_EQ(FW_CreateConnectionAttr(peer.handle, nullptr, 0, nullptr, 7, &h), 0u);
    ASSERT_EQ(FW_AddAttrUserSID(h, "S-1-5-21-1-2-1001"), 0u);
    unsigned result = 77;
    EXPECT_EQ(FW_SetConnectionAttr(peer.handle, nullptr, nullptr, h, &result), c.want) << c.word;
    EXPECT_EQ(result, c.word == 0 ? 4u : 77u) << c.word;
    FW_ReleaseConnectionAttr(h);
  }
}

TEST(FwConnAttrApi, RefusalsAddAndSendNothing) {
  FwPeer peer;
  FWConnection_ tuple = Tuple();
  void* h = reinterpret_cast<void*>(1);
  void* made = nullptr;
  ASSERT_EQ(FW_CreateConnectionAttr(peer.handle, nullptr, 0, nullptr, 7, &made), 0u);
  const char* sids[] = {"S-1-5-21-1-2-513", "not a sid", "S-1-5-32-544"};
  unsigned count = 0, size = 0;
  struct {
    const char* name;
    FWStatus_t got;
    FWStatus_t want;
  } const refused[] = {
      {"both tuple and id", FW_CreateConnectionAttr(peer.handle, nullptr, 0, &tuple, 7, &h), 3},
      {"neither", FW_CreateConnectionAttr(peer.handle, nullptr, 0, nullptr, 0, &h), 3},
      {"no handle", FW_CreateConnectionAttr(nullptr, nullptr, 0, nullptr, 7, &h), 2},
      {"no out", FW_CreateConnectionAttr(peer.handle, nullptr, 0, nullptr, 7, nullptr), 3},
      {"second SID malformed", FW_AddAttrMultiSID(made, nullptr, sids, 3), 67},
      {"unknown application", FW_AddAttrSTR(made, FW_ATTR_APP_ID, "NO_SUCH_APP", 11), 67},
      {"empty text", FW_AddAttrSTR(made, FW_ATTR_APP_ID, "HTTP", 0), 3},
      {"text for an unsigned key", FW_AddAttrSTR(made, FW_ATTR_PROCESS_HASH, "12", 2), 67},
      {"UUID", FW_AddAttrUUID(made, 1, 2, 3), 7},
      {"no result", FW_SetConnectionAttr(peer.handle, nullptr, nullptr, made, nullptr), 3},
      {"release nothing", FW_ReleaseConnectionAttr(nullptr), 3},
      {"info of nothing", FW_GetConnAttrInfo(peer.handle, nullptr, nullptr, nullptr, 0, &count, &size), 3},
      {"info without out", FW_GetConnAttrInfo(peer.handle, nullptr, nullptr, &tuple, 0, nullptr, &size), 3},
  };
  for (const auto& r : refused) EXPECT_EQ(r.got, r.want) << r.name;
  EXPECT_EQ(h, reinterpret_cast<void*>(1)) << "nothing created";
  EXPECT_EQ(static_cast<CLumoFWCmdSetConnAttr*>(made)->getCount(), 1u) << "the first SID stays";
  EXPECT_TRUE(peer.commands().empty());
  FW_ReleaseConnectionAttr(made);
}

// A given tuple is used before the id; the two words come back and print.
TEST(FwConnAttrApi, InfoByTupleCopiedAndPrinted) {
  FwPeer peer;
  peer.reply = [](uint16_t, uint8_t* body, uint32_t length) {
    const uint32_t words[2] = {3, 96};
    if (length >= 60) std::memcpy(body + 52, words, 8);
  };
  FWConnection_ tuple = Tuple();
  unsigned count = 0, size = 0;
  Printed printed;
  ASSERT_EQ(FW_GetConnAttrInfo(peer.handle, nullptr, nullptr, &tuple, 99, &count, &size), 0u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(size, 96u);
  EXPECT_EQ(printed.text, "attribute count : 3\nserialize size : 96\n");
  ASSERT_EQ(FW_GetConnAttrInfo(peer.handle, nullptr, nullptr, nullptr, 99, &count, &size), 0u);
  const auto sent = peer.commands();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[0].body.size(), 60u);
  EXPECT_EQ(Word(sent[0].body, 0), 2u);
  EXPECT_EQ(std::memcmp(sent[0].body.data() + 4, &tuple, 40), 0);
  EXPECT_EQ(Quad(sent[0].body, 44), 0u);
  EXPECT_EQ(Word(sent[1].body, 0), 0u);
  EXPECT_EQ(Quad(sent[1].body, 44), 99u);
  EXPECT_EQ(CLumoFWCmdGetConnAttrInfo(nullptr, 99ul).toString(), "get connection attr  state_id : 99");
}

// The FQDN element, then each address behind its time to live; a handle
// without addresses sends the element alone and can be sent again.
TEST(FwDomain2IPApi, BodiesWithAndWithoutAddresses) {
  FwPeer peer;
  marrow_port_ port{};
  const unsigned char uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  void* h = nullptr;
  ASSERT_EQ(FW_CreateDomain2IPHandle(peer.handle, &port, uuid, "example.org", 11, &h), 0u);
  ASSERT_EQ(FW_SetDomain2IP(peer.handle, h), 0u);
  const FWAddress_ a = Record("10.0.0.7"), b = Record("10.0.0.8");
  ASSERT_EQ(FW_AddIPAddress(h, &a, 300), 0u);
  ASSERT_EQ(FW_AddIPAddress(h, &b, 60), 0u);
  ASSERT_EQ(FW_SetDomain2IP(peer.handle, h), 0u);

  const auto sent = peer.commands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].number, 77);
  const auto& empty = sent[0].body;
  // Element head, the value's 28-byte head with the UUID, the text and its NUL.
  const size_t element = 8 + 28 + 12;
  ASSERT_EQ(empty.size(), 8 + element);
  EXPECT_EQ(Word(empty, 0), 0u);
  EXPECT_EQ(Word(empty, 4), element);
  EXPECT_EQ(std::memcmp(empty.data() + 8 + 8 + 10, uuid, 16), 0);
  const auto& full = sent[1].body;
  ASSERT_EQ(full.size(), 8 + element + 2 * 148);
  EXPECT_EQ(Word(full, 0), 2u);
  EXPECT_EQ(Word(full, 4), full.size() - 8);
  EXPECT_EQ(std::vector<uint8_t>(full.begin() + 8, full.begin() + 8 + element),
            std::vector<uint8_t>(empty.begin() + 8, empty.end()));
  EXPECT_EQ(Word(full, 8 + element), 300u);
  EXPECT_EQ(std::memcmp(full.data() + 8 + element + 4, &a, 144), 0);
  EXPECT_EQ(Word(full, 8 + element + 148), 60u);
  EXPECT_EQ(std::memcmp(full.data() + 8 + element + 152, &b, 144), 0);

  struct {
    const char* name;
    FWStatus_t got;
    FWStatus_t want;
  } const refused[] = {
      {"no port", FW_CreateDomain2IPHandle(peer.handle, nullptr, uuid, "x", 1, &h), 3},
      {"empty domain", FW_CreateDomain2IPHandle(peer.handle, &port, uuid, "x", 0, &h), 3},
      {"no record", FW_AddIPAddress(h, nullptr, 1), 3},
      {"release without the library's handle", FW_ReleaseDomain2IPHandle(nullptr, h), 2},
  };
  for (const auto& r : refused) EXPECT_EQ(r.got, r.want) << r.name;
  EXPECT_EQ(FW_ReleaseDomain2IPHandle(peer.handle, h), 0u);
}

}  // namespace
}  // namespace LumoFirewall
