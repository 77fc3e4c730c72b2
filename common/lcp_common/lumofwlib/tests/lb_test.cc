// The load balancer's configuration queries: bodies as the module receives
// them, and replies copied into the caller's record within its capacity.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_bytes.h"
#include "fw_peer.h"
#include "lumofw/lb_api.h"
#include "lumofw/lb_cmds.h"

namespace LumoFirewall {
namespace {

using testing::FwPeer;
using testing::Printed;

// Copies the four bytes out because the offsets used here, such as 889, are not aligned for a
// 32-bit load. The result is in host byte order. Nothing checks the range, so a test must assert
// the body's size before it reads fields from it.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

TEST(FwLbApi, SizeQueryCopiesWithinTheRecord) {
  FwPeer peer;
  uint32_t reply_count = 0;
  // Plays the module's side by overwriting the request body in place. It captures reply_count by
  // reference, so a later assignment changes the next reply without a new handler.
  peer.reply = [&](uint16_t command, uint8_t* body, uint32_t length) {
    ASSERT_EQ(command, 88);
    ASSERT_EQ(length, sizeof(FWLBConfigSize_));
    std::memcpy(body, &reply_count, 4);
    std::strcpy(reinterpret_cast<char*>(body + 8), "10000001-a1b2-c3d4-8000-abcd00000001");
    body[72] = 0xff;
    // Every slot is filled whatever count the reply reports, so the clamped query further down can
    // check the last entry too. Entry i starts at 73 + 20 * i and carries its own index in vs,
    // which shows whether an entry was copied from the right place.
    for (uint32_t i = 0; i < FW_LB_MAX; ++i) {
      FWLBCounts_ c{i, 1, 2, 3, 4};
      std::memcpy(body + 73 + i * sizeof c, &c, sizeof c);
    }
  };
  // make_unique zeroes the record, so a field that the test doesn't set goes out as 0.
  auto size = std::make_unique<FWLBConfigSize_>();
  size->options = 0xc0 | FW_LB_OPT_UUID;
  reply_count = 2;
  ASSERT_EQ(FW_GetLBConfigSize(peer.handle, nullptr, nullptr, size.get()), 0u);
  EXPECT_EQ(size->count, 2u);
  EXPECT_EQ(size->lb[1].vs, 1u);
  EXPECT_EQ(std::string(size->uuid), "10000001-a1b2-c3d4-8000-abcd00000001");
  // The caller had not set all of the lower six bits, so the remaining ones in 0xff can only have
  // come from the reply.
  EXPECT_EQ(size->options, 0xff) << "bits 6 and 7 are the caller's";
  // A count above the record's capacity copies what the record holds.
  reply_count = 5000;
  ASSERT_EQ(FW_GetLBConfigSize(peer.handle, nullptr, nullptr, size.get()), 0u);
  EXPECT_EQ(size->count, uint32_t(FW_LB_MAX));
  EXPECT_EQ(size->lb[FW_LB_MAX - 1].vs, FW_LB_MAX - 1);
  ASSERT_EQ(peer.commands()[0].body.size(), sizeof(FWLBConfigSize_));
  // The peer keeps each body as it was sent. The reply wrote 0xff over this byte, yet the recorded
  // request still shows the caller's options.
  EXPECT_EQ(peer.commands()[0].body[72], 0xc0 | FW_LB_OPT_UUID) << "the record goes as it is";

  // A missing handle gives 2 and a missing record gives 3; neither goes through the peer's
  // scripted status.
  EXPECT_EQ(FW_GetLBConfigSize(nullptr, nullptr, nullptr, size.get()), 2u);
  EXPECT_EQ(FW_GetLBConfigSize(peer.handle, nullptr, nullptr, nullptr), 3u);
  peer.script = {8};
  // 7 differs from the FW_LB_MAX left by the last query and from the 5000 in the reply, so any
  // write to the count on the failure path would show.
  size->count = 7;
  EXPECT_EQ(FW_GetLBConfigSize(peer.handle, nullptr, nullptr, size.get()), 8u);
  EXPECT_EQ(size->count, 7u) << "a failed query leaves the record";
}

TEST(FwLbApi, ConfigurationBodyIsSizedFromTheRecord) {
  FwPeer peer;
  auto size = std::make_unique<FWLBConfigSize_>();
  size->count = 1;
  size->id = 9;
  // The 0x80 is there to be dropped: the body below carries only FW_LB_OPT_ID | 3.
  size->options = FW_LB_OPT_ID | 3 | 0x80;
  size->lb[0] = {2, 1, 3, 1, 1};
  ASSERT_EQ(FW_GetLBConfig(peer.handle, nullptr, nullptr, size.get()), 0u);
  // lb[0] keeps its counts here, but with a count of 0 it must add nothing to the size.
  size->count = 0;
  ASSERT_EQ(FW_GetLBConfig(peer.handle, nullptr, nullptr, size.get()), 0u);
  // A count past the record is held to its 1000 entries.
  size->count = 4000;
  // Cleared so that each of the 1000 entries costs just its fixed 441 bytes. The old counts in
  // lb[0] would add another 1770 - 485 - 441 = 844 bytes and break the size expected below.
  std::memset(size->lb, 0, sizeof size->lb);
  ASSERT_EQ(FW_GetLBConfig(peer.handle, nullptr, nullptr, size.get()), 0u);
  auto sent = peer.commands();
  ASSERT_EQ(sent.size(), 3u);
  const std::vector<uint8_t>& one = sent[0].body;
  EXPECT_EQ(sent[0].number, 87);
  // 485 bytes of fixed part, 441 for the one entry and 844 for the objects that its counts 2, 1,
  // 3, 1, 1 announce.
  ASSERT_EQ(one.size(), 1770u);
  EXPECT_EQ(U32(one, 0), 1770u);
  EXPECT_EQ(U32(one, 4), 1u);
  EXPECT_EQ(U32(one, 8), 9u);
  // The body starts with its own length, which moves the record's fields up by four: count from 0
  // to 4, options from 72 to 76.
  EXPECT_EQ(one[76], FW_LB_OPT_ID | 3);
  std::vector<uint32_t> counts;
  // The entry begins at 485 and its five counts lie 404 bytes into it, so the first is at 889 and
  // the others follow in steps of four.
  for (size_t at : {889, 893, 897, 901, 905}) counts.push_back(U32(one, at));
  EXPECT_EQ(counts, (std::vector<uint32_t>{2, 1, 3, 1, 1}));
  EXPECT_EQ(sent[1].body.size(), 485u);
  EXPECT_EQ(U32(sent[2].body, 4), uint32_t(FW_LB_MAX));
  EXPECT_EQ(sent[2].body.size(), 485u + 441u * FW_LB_MAX);

  // A command built without a record still has the fixed part, the same 485 bytes as a count of 0.
  CLumoFWCmdGetLBConfig bare(nullptr);
  EXPECT_EQ(bare.getMsgSize(), 485u);
  EXPECT_EQ(bare.toString(), "describe config of lb");
}

// Statistics: the size query sends the record and copies the reply within
// it; the statistics body is sized from the counts, within 500 entries;
// the clear prints one result line per kind asked for.
TEST(FwLbApi, StatisticsBodiesAndClearResult) {
  FwPeer peer;
  uint32_t reply_count = 1;
  peer.reply = [&](uint16_t command, uint8_t* body, uint32_t length) {
    // The other statistics commands get their body back as it was sent, so only the size query
    // changes the caller's counts.
    if (command != kCmdGetLBStatSize) return;
    ASSERT_EQ(length, sizeof(FWLBStat_));
    // The count is the second word of this record, unlike the configuration record, where it comes
    // first.
    std::memcpy(body + 4, &reply_count, 4);
    for (uint32_t i = 0; i < FW_LB_STAT_MAX; ++i) {
      // Virtual servers, pools and members in that order, 16 bytes into a 44-byte entry. These
      // three numbers decide the size of the next statistics body.
      uint32_t counts[3] = {2, 1, 3};
      std::memcpy(body + 141 + i * 44 + 16, counts, sizeof counts);
    }
  };
  auto stat = std::make_unique<FWLBStat_>();
  stat->options = 0x01 | FW_LB_STAT_OPT_VS;
  std::strcpy(stat->lbUuid, "10000001-a1b2-c3d4-8000-abcd00000001");
  ASSERT_EQ(FW_GetLBStatSize(peer.handle, nullptr, nullptr, stat.get()), 0u);
  EXPECT_EQ(stat->count, 1u);
  EXPECT_EQ(stat->lb[0].members, 3u);
  // Depends on the size query before it, which put the count and the entry's 2, 1, 3 into the
  // record; the body is sized from them.
  ASSERT_EQ(FW_GetLBStat(peer.handle, nullptr, nullptr, stat.get()), 0u);
  reply_count = 9000;
  ASSERT_EQ(FW_GetLBStatSize(peer.handle, nullptr, nullptr, stat.get()), 0u);
  EXPECT_EQ(stat->count, uint32_t(FW_LB_STAT_MAX)) << "held to the record's entries";
  stat->count = 9000;  // a caller's own count is bounded as well
  // The last size query filled all 500 entries with 2, 1, 3, so this body has 500 times the extra
  // bytes of the first one.
  ASSERT_EQ(FW_GetLBStat(peer.handle, nullptr, nullptr, stat.get()), 0u);

  auto sent = peer.commands();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].number, kCmdGetLBStatSize);
  EXPECT_EQ(sent[0].body[140], 0x01 | FW_LB_STAT_OPT_VS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent[0].body.data() + 12)), stat->lbUuid);
  EXPECT_EQ(sent[1].number, kCmdGetLBStat);
  // The fixed part is the full record, 141 + 500 * 44 = 22141 bytes. The counts add 2 * 440 for
  // the virtual servers, 161 for the pool and 3 * 311 for the members, 1974 in all.
  ASSERT_EQ(sent[1].body.size(), 24115u);
  EXPECT_EQ(U32(sent[1].body, 0), 24115u);
  EXPECT_EQ(U32(sent[1].body, 4), 1u);
  EXPECT_EQ(U32(sent[3].body, 4), uint32_t(FW_LB_STAT_MAX));
  EXPECT_EQ(sent[3].body.size(), 22141u + FW_LB_STAT_MAX * (880u + 161u + 933u));

  CLumoFWCmdGetLBStat bare(nullptr);
  EXPECT_EQ(bare.getMsgSize(), 22141u);

  // Declared only now so that the text compared below is the clear's alone, without output from
  // the earlier statistics calls.
  Printed printed;
  stat->options = FW_LB_STAT_OPT_VS | FW_LB_STAT_OPT_POOL;
  ASSERT_EQ(FW_ClearLBStat(peer.handle, nullptr, nullptr, stat.get()), 0u);
  EXPECT_EQ(peer.commands().back().number, kCmdClearLBStat);
  // Both result lines share this ending. The whole text is compared, so the wording, the spacing
  // and the order of vs before pool are all fixed.
  const std::string tail =
      " stats on datapath is cleared. In rare cases some of the counters may not be cleared and when that happens "
      "please try issuing the command again\"\n";
  EXPECT_EQ(printed.text, " {\n    \"result\": \"vs" + tail + "    \"result\": \"pool" + tail + " }\n");

  EXPECT_EQ(FW_GetLBStat(nullptr, nullptr, nullptr, stat.get()), 2u);
  // The list works only because the three functions have the same signature.
  for (auto fn : {FW_GetLBStatSize, FW_GetLBStat, FW_ClearLBStat}) EXPECT_EQ(fn(peer.handle, nullptr, nullptr, nullptr), 3u);
  peer.script = {8};
  stat->count = 7;
  EXPECT_EQ(FW_GetLBStatSize(peer.handle, nullptr, nullptr, stat.get()), 8u);
  EXPECT_EQ(stat->count, 7u) << "a failed query leaves the record";
}

// The statistics reply as printed: a TCP virtual server with its TCP
// counters and a counter of all ones shown as 0, a UDP one without them; a
// pool and its members; a reply shorter than its counts ends the walk; the
// quiet option bits print nothing.
TEST(FwLbApi, StatisticsReplyIsPrinted) {
  FwPeer peer;
  peer.reply = [&](uint16_t command, uint8_t* body, uint32_t) {
    ASSERT_EQ(command, kCmdGetLBStat);
    // The objects follow the record without gaps: all virtual servers, then the pools, then the
    // members. The loop moves vs along, and it ends up at the first pool.
    uint8_t* vs = body + sizeof(FWLBStat_);
    for (int i = 0; i < 2; ++i, vs += FW_LB_STAT_VS) {
      // Only the first of the UUID's bytes is set. It prints as 00000010 because the first four
      // bytes are read as a little-endian number.
      vs[0] = uint8_t(0x10 + i);
      std::strcpy(reinterpret_cast<char*>(vs + 16), i ? "192.0.2.81" : "192.0.2.80");
      std::strcpy(reinterpret_cast<char*>(vs + 66), "80");
      vs[166] = i ? 17 : 6;
      uint64_t all = ~uint64_t(0), seven = 7;
      std::memcpy(vs + 175, &all, 8);                  // rx packets
      // Index 13 is the fourteenth counter, at bytes 431 to 438, right before the byte at 439.
      std::memcpy(vs + 327 + 13 * 8, &seven, 8);       // the last flow counter
      vs[439] = i == 0;
    }
    uint8_t* pool = vs;
    pool[0] = 0x20;
    pool[160] = 0x01;  // first, not TCP
    uint64_t five = 5;
    std::memcpy(pool + 16, &five, 8);  // tx packets
    for (int m = 0; m < 2; ++m) {
      uint8_t* pm = pool + FW_LB_STAT_POOL + m * FW_LB_STAT_MEMBER;
      std::strcpy(reinterpret_cast<char*>(pm), m ? "10.1.0.2" : "10.1.0.1");
      pm[310] = m ? 0x02 : 0x01;
    }
  };
  auto stat = std::make_unique<FWLBStat_>();
  // The counts must be set before the query, since they size the buffer that the reply writes
  // into: 2 * 440 + 161 + 2 * 311 = 1663 bytes after the record.
  stat->count = 1;
  stat->lb[0].vs = 2;
  stat->lb[0].pools = 1;
  stat->lb[0].members = 2;
  stat->options = FW_LB_STAT_OPT_VS | FW_LB_STAT_OPT_POOL;
  {
    Printed printed;
    ASSERT_EQ(FW_GetLBStat(peer.handle, nullptr, nullptr, stat.get()), 0u);
    const std::string& t = printed.text;
    EXPECT_EQ(t.substr(0, 2), " {");
    EXPECT_NE(t.find("            \"UUID\": \"00000010-0000-0000-0000-000000000000\",\n"), std::string::npos) << t;
    EXPECT_NE(t.find("                \"rx packets\": 0,\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\"protocol\": \"TCP\""), std::string::npos);
    EXPECT_NE(t.find("\"protocol\": \"UDP\""), std::string::npos);
    size_t udp = t.find("\"protocol\": \"UDP\"");
    EXPECT_NE(t.find("rx SYN retrans"), std::string::npos);
    // The search starts at the UDP server's protocol, so the lines of the TCP server before it
    // don't count. It runs to the end of the text and so covers the pool as well.
    EXPECT_EQ(t.find("rx SYN retrans", udp), std::string::npos) << "UDP and the pool without TCP show none";
    // The newline right after the 7 shows that the last counter of its group has no comma behind
    // it.
    EXPECT_NE(t.find("purge error (failed to add to RB tree)\": 7\n"), std::string::npos);
    EXPECT_NE(t.find("                    \"IP\": \"10.1.0.2\""), std::string::npos);
    EXPECT_NE(t.find("                \"tx packets\": 5,\n"), std::string::npos) << "the pool's own counters";
    EXPECT_EQ(t.substr(t.size() - 5), "]\n }\n");
    EXPECT_EQ(std::count(t.begin(), t.end(), '{'), std::count(t.begin(), t.end(), '}'));
  }
  {
    // Counts the reply does not hold: what it holds is printed, balanced.
    Printed printed;
    // The request makes room for two virtual servers, 880 bytes. A pool of 161 and two members of
    // 311 fit in that with 97 bytes left, while the fifty claimed members would need 15550.
    stat->lb[0].vs = 2;
    stat->lb[0].pools = 0;
    stat->lb[0].members = 0;
    stat->options = FW_LB_STAT_OPT_POOL;
    peer.reply = [&](uint16_t, uint8_t* body, uint32_t) {
      // The two virtual-server slots read as one pool and claim members.
      uint8_t* pool = body + sizeof(FWLBStat_);
      pool[160] = 0x01;
      body[141 + 16 + 4] = 1;   // one pool
      body[141 + 16 + 8] = 50;  // and fifty members
    };
    ASSERT_EQ(FW_GetLBStat(peer.handle, nullptr, nullptr, stat.get()), 0u);
    EXPECT_NE(printed.text.find("\"members\": ["), std::string::npos);
    EXPECT_EQ(std::count(printed.text.begin(), printed.text.end(), '{'),
              std::count(printed.text.begin(), printed.text.end(), '}'));
  }
  {
    Printed printed;
    stat->options = FW_LB_STAT_OPT_VS;
    // The bit is set in the reply and not in the caller's record, so the printing must go by the
    // options that came back.
    peer.reply = [&](uint16_t, uint8_t* body, uint32_t) { body[140] |= 0x80; };
    ASSERT_EQ(FW_GetLBStat(peer.handle, nullptr, nullptr, stat.get()), 0u);
    EXPECT_EQ(printed.text, "");
  }
}

}  // namespace
}  // namespace LumoFirewall
