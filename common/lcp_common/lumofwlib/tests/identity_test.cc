// Identity mappings: SID texts checked before sending, the set body, the map
// size copied out and the map printed no further than the reply holds.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_bytes.h"
#include "fw_peer.h"
#include "lumofw/identity_api.h"
#include "lumofw/identity_cmds.h"

namespace LumoFirewall {
namespace {

using testing::FwPeer;
using testing::Printed;

// Exercises the user-to-SID mapping calls against an in-process peer that records each command
// body and can write into the reply. The first test sends an add, a delete and a size query,
// compares the recorded bytes with SIDs converted by this helper, then shows that refused
// arguments add nothing to the record. The second needs no peer: it builds a mapping reply by
// hand, gives it straight to the command object and compares the captured print.
fwattr_sid Sid(const char* text) {
  fwattr_sid s{};
  EXPECT_EQ(FW_SIDStringToBinary(text, &s), 0u) << text;
  return s;
}

TEST(FwIdentityApi, MappingsSetAndSizeRead) {
  FwPeer peer;
  // The caller's outputs come from these words: the second, 4, is read back as the entry count and
  // the third, 1234, as the map size.
  peer.reply = [](uint16_t command, uint8_t* body, uint32_t length) {
    const uint32_t words[3] = {0, 4, 1234};
    if (command == 83 && length >= 12) std::memcpy(body, words, sizeof words);
  };
  const char* groups[] = {"S-1-5-21-1-2-513", "S-1-5-21-1-2-512", "S-1-5-32-544"};
  ASSERT_EQ(FW_AddAttrUid2MultiSid(peer.handle, nullptr, "S-1-5-21-1-2-1001", groups, 3, 77), 0u);
  ASSERT_EQ(FW_DelAttrUid2Sid(peer.handle, nullptr, "S-1-5-21-1-2-1001"), 0u);
  unsigned size = 0, entries = 0;
  ASSERT_EQ(FW_GetUid2SidMapSize(peer.handle, nullptr, &size, &entries), 0u);
  EXPECT_EQ(size, 1234u);
  EXPECT_EQ(entries, 4u);

  const auto sent = peer.commands();
  ASSERT_EQ(sent.size(), 3u);
  const auto& add = sent[0].body;
  EXPECT_EQ(sent[0].number, 81);
  // 16 bytes of head, 72 for the user SID and 3 * 72 for the groups make 304. The last group
  // therefore starts at 88 + 2 * 72 = 232 and ends exactly at the end of the body.
  ASSERT_EQ(add.size(), 304u);
  const fw_uid2sid_set_head_ head = [&] {
    fw_uid2sid_set_head_ h;
    std::memcpy(&h, add.data(), sizeof h);
    return h;
  }();
  EXPECT_EQ(head.op, 0u);
  EXPECT_EQ(head.count, 3u);
  EXPECT_EQ(head.correlationId, 77u);
  const fwattr_sid user = Sid("S-1-5-21-1-2-1001"), last = Sid("S-1-5-32-544");
  EXPECT_EQ(std::memcmp(add.data() + 16, &user, 72), 0);
  EXPECT_EQ(std::memcmp(add.data() + 88 + 2 * 72, &last, 72), 0);
  // A delete carries the head and the user but no groups: 16 + 72 = 88.
  ASSERT_EQ(sent[1].body.size(), 88u);
  EXPECT_EQ(sent[1].body[4], 0);  // the delete travels as operation 0
  EXPECT_EQ(sent[2].body, std::vector<uint8_t>(84, 0));

  const char* bad[] = {"S-1-5-21-1-2-513", "not a sid"};
  // The calls run while this table is initialised. Status 2 answers a null handle and 3 a bad
  // argument; in "bad group" the first SID is valid, so the whole list has to be converted before
  // anything is sent.
  struct {
    const char* name;
    FWStatus_t got, want;
  } const refused[] = {
      {"no handle", FW_DelAttrUid2Sid(nullptr, nullptr, "S-1-5-21-1"), 2},
      {"no groups", FW_AddAttrUid2MultiSid(peer.handle, nullptr, "S-1-5-21-1", groups, 0, 0), 3},
      {"bad user", FW_AddAttrUid2MultiSid(peer.handle, nullptr, "S-x", groups, 1, 0), 3},
      {"bad group", FW_AddAttrUid2MultiSid(peer.handle, nullptr, "S-1-5-21-1", bad, 2, 0), 3},
      {"bad delete", FW_DelAttrUid2Sid(peer.handle, nullptr, "nobody"), 3},
      {"no size out", FW_GetUid2SidMapSize(peer.handle, nullptr, nullptr, &entries), 3},
  };
  for (const auto& r : refused) EXPECT_EQ(r.got, r.want) << r.name;
  EXPECT_EQ(peer.commands().size(), 3u);

  char text[256];
  ASSERT_EQ(FW_BinaryToSIDString(&user, text, sizeof text), 0u);
  EXPECT_STREQ(text, "S-1-5-21-1-2-1001");
  EXPECT_EQ(FW_SIDStringToBinary("S-", nullptr), 3u);
}

// Two entries printed; a third that the reply claims but does not hold is
// not read.
TEST(FwIdentityMap, PrintedWithinTheReply) {
  const fwattr_sid user = Sid("S-1-5-21-1-2-1001"), group = Sid("S-1-5-21-1-2-513");
  // The first 84 bytes are the reply's head, filled in last because it states how many bytes of
  // entries follow.
  std::vector<uint8_t> reply(84);
  auto append = [&](uint32_t active, uint32_t conns, uint32_t corr, std::vector<fwattr_sid> groups) {
    fw_uid2sid_entry_ e{};
    e.active = active;
    e.count = uint32_t(groups.size());
    e.connections = conns;
    e.correlationId = corr;
    e.user = user;
    const auto* b = reinterpret_cast<const uint8_t*>(&e);
    reply.insert(reply.end(), b, b + sizeof e);
    for (const auto& g : groups) {
      const auto* gb = reinterpret_cast<const uint8_t*>(&g);
      reply.insert(reply.end(), gb, gb + sizeof g);
    }
  };
  append(1, 2, 77, {group});
  append(0, 0, 5, {});
  // The head claims three entries although two were appended. The byte count is taken before the
  // padding below is added, so it covers just those two.
  const uint32_t words[3] = {0, 3, uint32_t(reply.size() - 84)};
  std::memcpy(reply.data(), words, sizeof words);
  // These 40 bytes are fewer than the 72 of one SID, so a third entry cannot fit even in the
  // padding.
  reply.resize(reply.size() + 40, 0);  // room past what the module wrote

  Printed printed;
  CLumoFWCmdGetUid2SidMapping cmd(nullptr, unsigned(reply.size() - 84), 3);
  cmd.checkCmdReply(reply.data(), unsigned(reply.size()));
  EXPECT_EQ(printed.text,
            "User ID : S-1-5-21-1-2-1001\nStatus : Active\nNoConn : 2\nCorrID : 77\n{\n"
            "    SID : S-1-5-21-1-2-513\n}\n"
            "User ID : S-1-5-21-1-2-1001\nStatus : Inactive\nNoConn : 0\nCorrID : 5\n{\n}\n");
}

}  // namespace
}  // namespace LumoFirewall
