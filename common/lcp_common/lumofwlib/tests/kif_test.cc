// Interface statistics and flags: bodies as the module receives them, the
// printed statistics and flags, and the named-flag lookups.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_bytes.h"
#include "fw_peer.h"
#include "lumofw/kif_api.h"
#include "lumofw/kif_cmds.h"

namespace LumoFirewall {
namespace {

using testing::FwPeer;
using testing::Printed;

// Checks the interface calls in two ways. The API test runs them against a peer whose reply hook
// fills in the flags body, and compares outputs, statuses and recorded requests; since requests
// are checked by position in that record, adding or moving a call shifts the later indexes. The
// print test skips the channel and hands filled structures to the command objects' reply check,
// comparing the captured text. This helper builds the flag structure both tests use, with the flag
// word fixed at 5 and the given names packed from slot 0; the names are copied unchecked, so they
// must fit their slots.
FWKifFlags_ Flags(std::vector<std::pair<const char*, uint8_t>> named) {
  FWKifFlags_ f{};
  f.word = 0x5;
  for (size_t i = 0; i < named.size(); ++i) {
    std::strcpy(f.names[i], named[i].first);
    f.values[i] = named[i].second;
  }
  return f;
}

TEST(FwKifApi, BodiesAndNamedFlags) {
  FwPeer peer;
  FWKifFlags_ reply = Flags({{"PF_KIF_FLAG_ID_RULES_PRESENT", 1}, {"PF_KIF_FLAG_L7_RULES_PRESENT", 0}});
  // The hook holds the reply structure by reference, so changing a value between two calls changes
  // what the next one reads.
  peer.reply = [&](uint16_t command, uint8_t* body, uint32_t length) {
    if (command == 39 && length >= sizeof reply) std::memcpy(body, &reply, sizeof reply);
    if (command == 69) body[0] = 1;
  };
  // Starts at a value no lookup gives, so the 0 expected next must have been written by the call.
  unsigned present = 7, word = 0;
  ASSERT_EQ(FW_GetKifL7Flag(peer.handle, nullptr, nullptr, &present), 0u);
  EXPECT_EQ(present, 0u);  // listed, but 0
  // Slot 1 is the layer-7 flag. The stored 2 must come back as 1, because the lookup reports
  // presence and not the stored value.
  reply.values[1] = 2;
  ASSERT_EQ(FW_GetKifL7Flag(peer.handle, nullptr, nullptr, &present), 0u);
  EXPECT_EQ(present, 1u);
  ASSERT_EQ(FW_GetKifIDFWFlag(peer.handle, nullptr, nullptr, &present), 0u);
  EXPECT_EQ(present, 1u);
  ASSERT_EQ(FW_GetKifFlags(peer.handle, nullptr, nullptr, &word), 0u);
  EXPECT_EQ(word, 5u);
  // One scripted status, used up by the next command; the calls after it succeed again.
  peer.script = {8};
  present = 9;
  EXPECT_EQ(FW_GetKifIDFWFlag(peer.handle, nullptr, nullptr, &present), 8u);
  EXPECT_EQ(present, 0u);  // cleared whatever the status

  // Too long for its slot on purpose: of 45 characters 39 are sent, followed by a NUL. The name
  // starts at offset 4, so that NUL is at 4 + 39 = 43.
  char name[] = "PF_KIF_FLAG_A_NAME_OF_FORTY_FIVE_CHARACTERS_X";
  ASSERT_EQ(std::strlen(name), 45u);
  ASSERT_EQ(FW_SetKifFlags(peer.handle, nullptr, nullptr, name, 0x103), 0u);
  unsigned fp = 1;
  ASSERT_EQ(FW_FpFlag(peer.handle, nullptr, nullptr, &fp, 1), 0u);
  // Filled with a non-zero byte so that the zero checked later can only have come from the reply.
  std::vector<uint8_t> stat(1898, 0xee);
  ASSERT_EQ(FW_GetKifStat(peer.handle, nullptr, nullptr, stat.data()), 0u);
  ASSERT_EQ(FW_ClearKifStat(peer.handle, nullptr, nullptr), 0u);
  const auto sent = peer.commands();
  ASSERT_EQ(sent.size(), 9u);
  const auto& set = sent[5].body;
  EXPECT_EQ(sent[5].number, 40);
  // 4 bytes of flag word, 32 names of 40 bytes and 32 one-byte values: 4 + 1280 + 32 = 1316. The
  // first value is thus at offset 1284, and the 0x103 passed in is cut to its low byte, 3.
  ASSERT_EQ(set.size(), 1316u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(set.data() + 4)), std::string(name, 39));
  EXPECT_EQ(set[43], 0);
  EXPECT_EQ(set[1284], 3);
  EXPECT_EQ(sent[6].body, (std::vector<uint8_t>{1, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(fp, 1u);
  EXPECT_EQ(sent[7].body, std::vector<uint8_t>(1898, 0));
  EXPECT_EQ(stat[0], 0);  // the reply copied
  EXPECT_EQ(sent[8].number, 30);

  // Status 2 stands for the missing handle and 3 for a missing pointer. None of these calls
  // reaches the peer, so the record stays at nine commands.
  struct {
    const char* name;
    FWStatus_t got, want;
  } const refused[] = {
      {"no handle", FW_ClearKifStat(nullptr, nullptr, nullptr), 2},
      {"no stat", FW_GetKifStat(peer.handle, nullptr, nullptr, nullptr), 3},
      {"no word", FW_GetKifFlags(peer.handle, nullptr, nullptr, nullptr), 3},
      {"no present", FW_GetKifL7Flag(peer.handle, nullptr, nullptr, nullptr), 3},
      {"no name", FW_SetKifFlags(peer.handle, nullptr, nullptr, nullptr, 1), 3},
      {"no flag", FW_FpFlag(peer.handle, nullptr, nullptr, nullptr, 0), 3},
  };
  for (const auto& r : refused) EXPECT_EQ(r.got, r.want) << r.name;
  EXPECT_EQ(peer.commands().size(), 9u);
}

TEST(FwKifStat, PrintedStatisticsAndFlags) {
  FWKifStat_ s{};
  // The indexes are address family, direction and action, in that order.
  s.packets[0][0][0] = 10;  // v4 in pass
  s.packets[1][1][14] = 2;  // v6 out reject
  s.bytes[0][0][0] = 1500;
  s.bytes[1][1][14] = 120;
  s.bytes[0][0][5] = 99;  // no packets: its byte line stays out
  s.drops[0] = 50;        // matches, never printed
  s.drops[15] = 4;
  s.sessions = 3;
  s.flags = 0x11;
  s.rules = 7;
  s.hash = 9;
  s.lastPurge = 1234;
  Printed printed;
  CLumoFWCmdGetKifStat cmd(nullptr);
  cmd.checkCmdReply(&s, sizeof s);
  // The pair of right-aligned zero columns shared by the pass and drop rows, which are printed
  // even when empty. The reject row appears only for v6, the one family with such packets.
  const std::string zero = "                0                  0\n";
  EXPECT_EQ(printed.text,
            "PACKETS                       IN                OUT\n"
            "-------                       --                ---\n"
            "v4 pass:                         10                  0\n"
            "v4 drop:          " + zero + "\n"
            "v6 pass:          " + zero + "v6 drop:          " + zero +
            "v6 reject:                        0                  2\n\n"
            "BYTES                         IN                OUT\n"
            "-----                         --                ---\n"
            "v4 pass:                       1500                  0\n"
            "v4 drop:          " + zero + "\n"
            "v6 pass:          " + zero + "v6 drop:          " + zero +
            "v6 reject:                        0                120\n\n"
            "DROP REASON\n-----------\nspoofguard:           4\n\n"
            "FILTER INFO\n-----------\n"
            "sessions:       3\nflags:          0x11\nstates:         0\nrules:          7\n"
            "table count:    0\nfilter version: 0\nruleset gen:    0\nhash:           9\n"
            "last purge:     1234\nfprn alloc err: 0\n");

  // Captured text accumulates, so it is cleared before each new print.
  printed.text.clear();
  // drops[0] is still 50 here, so the heading must depend on the reasons that can be printed and
  // not on any non-zero counter.
  s.drops[15] = 0;
  cmd.checkCmdReply(&s, sizeof s);
  EXPECT_EQ(printed.text.find("DROP REASON"), std::string::npos);

  printed.text.clear();
  CLumoFWCmdGetKifFlags flags(nullptr);
  FWKifFlags_ f = Flags({});
  flags.checkCmdReply(&f, sizeof f);
  EXPECT_EQ(printed.text, "kif flags: (0x5)\n");
  printed.text.clear();
  f = Flags({{"PF_KIF_FLAG_L7_RULES_PRESENT", 1}});
  // Slot 1 onward is empty, so this name lies beyond the one listed flag. With no NUL in it,
  // printing it as a string would read on into the bytes after it.
  std::memset(f.names[31], 'x', sizeof f.names[31]);  // unterminated and past the list's end
  flags.checkCmdReply(&f, sizeof f);
  EXPECT_EQ(printed.text, "kif flags: (0x5)\n    PF_KIF_FLAG_L7_RULES_PRESENT             1\n");
}

}  // namespace
}  // namespace LumoFirewall
