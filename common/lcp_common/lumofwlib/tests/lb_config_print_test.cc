// The configuration reply as the caller reads it: golden texts at each
// detail level, the global counters, and replies that claim more than
// they hold.
#include <cstring>
#include <functional>
#include <memory>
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

// Checks the text printed for a load balancer configuration. Reply writes a packed answer for two
// balancers into the command body, Print sends the request through a peer and returns what was
// printed, and the tests compare that with fixed texts. A test may pass its own writer instead, to
// answer with global counters or to overstate counts after calling Reply. This helper and the two
// below store fields by copying bytes, because the packed offsets need not be aligned.
template <class T>
void Put(uint8_t* at, T v) {
  std::memcpy(at, &v, sizeof v);
}
// Copies the NUL too and checks no size, so a text longer than its field runs into the bytes after
// it.
void PutText(uint8_t* at, const char* s) { std::strcpy(reinterpret_cast<char*>(at), s); }
// A uuid whose first word and last byte name it.
void PutUuid(uint8_t* at, uint32_t word, uint8_t last) {
  Put(at, word);
  at[15] = last;
}

// The module's answer for the counts below: a default, named balancer
// restored from saved state with two virtual servers (a named TCP one
// with persistence, an unnamed UDP one), a pool, two members and ports;
// then a plain one with nothing in it.
const FWLBCounts_ kFirst{2, 1, 2, 2, 1}, kSecond{0, 0, 0, 0, 0};

// Writes each balancer as an entry followed directly by its virtual servers, pools, members and
// ports. The pointer moves on by one record size at a time, so the number of records written must
// match kFirst or the second balancer lands in the wrong place. Expected zeros and "N/A" texts
// rely on the fields skipped here being zero in the body.
void Reply(uint8_t* body) {
  Put<uint32_t>(body + 4, 2);
  uint8_t* e = body + FW_LB_CONFIG_HEAD;
  // The age in seconds: 86400 + 3600 + 60 + 1 = 90061, printed as 1d 01:01:01.
  Put<uint64_t>(e, 90061);
  Put<uint64_t>(e + 8, 1700000000);
  PutUuid(e + 16, 0x11111111, 1);
  PutText(e + 32, "web");
  Put<uint64_t>(e + 132, 4);    // current sessions
  Put<uint64_t>(e + 396, 12);   // the last counter
  // Printed as one less: 3 here gives "Ref Cnt: 2", and the 1 stored for the second balancer gives
  // 0. The state counts of virtual servers and members follow the same rule.
  Put<uint32_t>(e + 424, 3);
  Put<uint32_t>(e + 432, 5);
  Put<uint32_t>(e + 436, 0x4a00);
  e[440] = 0x01 | 0x02 | 0x04;
  uint8_t* r = e + FW_LB_ENTRY;
  PutUuid(r, 0x22222222, 1);
  PutUuid(r + 16, 0x33333333, 1);
  Put<uint32_t>(r + 32, 2);
  Put<uint32_t>(r + 36, 300);
  Put<uint32_t>(r + 40, 3600);
  Put<uint32_t>(r + 44, 10);
  r[48] = 6;
  r[49] = 1;
  r[50] = 1;
  PutText(r + 51, "192.0.2.80:80");
  PutText(r + 101, "front");
  r += FW_LB_VS;
  PutUuid(r, 0x22222222, 2);
  Put<uint32_t>(r + 32, 1);
  Put<uint32_t>(r + 40, 60);
  r[48] = 17;
  PutText(r + 51, "192.0.2.80:53");
  r += FW_LB_VS;
  PutUuid(r, 0x33333333, 1);
  Put<uint32_t>(r + 16, 2);
  Put<uint32_t>(r + 20, 7);
  Put<uint32_t>(r + 24, 1);
  PutText(r + 28, "pool");
  r += FW_LB_POOL;
  for (int m = 0; m < 2; ++m, r += FW_LB_MEMBER) {
    PutUuid(r, 0x33333333, 1);
    Put<uint32_t>(r + 16, uint32_t(m + 1));
    PutText(r + 20, m ? "10.1.0.2:8080" : "10.1.0.1:8080");
  }
  // Fills the 48-byte name field without leaving a NUL in it, so the printer must stop by itself
  // after 47 characters.
  PutText(r, "lsp-with-a-name-longer-than-forty-seven-characters-in-all");
  // Has to come after the name, whose tail runs past offset 48 and would overwrite these flags.
  Put<uint32_t>(r + 48, 0x4a00);
  r += FW_LB_PORT;
  PutText(r, "lsp-two");
  r += FW_LB_PORT;
  // The applied port follows the two configured ones; only its position tells the lists apart.
  PutText(r, "lsp-one");
  r += FW_LB_PORT;
  Put<uint32_t>(r + 424, 1);
  Put<uint32_t>(r + 432, 6);
  r[440] = 0x01;
}

// Runs one request for two balancers at the given detail and returns the printed text. Without a
// writer of its own the peer answers with Reply. The call must return 0 in each case, including
// those where the reply claims too much.
std::string Print(unsigned detail, const std::function<void(uint8_t*, uint32_t)>& reply = nullptr) {
  FwPeer peer;
  peer.reply = [&](uint16_t command, uint8_t* body, uint32_t length) {
    ASSERT_EQ(command, kCmdGetLBConfig);
    if (reply) {
      reply(body, length);
    } else {
      Reply(body);
    }
  };
  auto size = std::make_unique<FWLBConfigSize_>();
  // These counts describe the same two balancers that Reply writes, so the body has room for them
  // and no more.
  size->count = 2;
  size->options = uint8_t(detail);
  size->lb[0] = kFirst;
  size->lb[1] = kSecond;
  Printed printed;
  EXPECT_EQ(FW_GetLBConfig(peer.handle, nullptr, nullptr, size.get()), 0u);
  return printed.text;
}

// The star marks the default balancer; the second one is printed as "LB-2:" without it.
const std::string kHead =
    "LBS: 2\n-----------------------------------------------------------\n"
    "LB-1*:\t";
// The last group shows the final four bytes as a little-endian word: a 1 in byte 15 prints as
// 01000000, not as 00000001.
const std::string kUuid1 = "11111111-0000-0000-0000-000001000000";

TEST(FwLbConfigPrint, DetailZeroPrintsOneLinePerBalancer) {
  EXPECT_EQ(Print(0), kHead +
                          "Name: 'web' (ID: 5, Valid: 1, Default LBS: 1, Created By Upgrade: 1, Ref Cnt: 2, "
                          "Age: 1d 01:01:01), UUID: " + kUuid1 +
                          ", Virtual Servers (2), Pools (1), Servers (2)\n"
                          "LB-2:\t(ID: 6, Valid: 1, Default LBS: 0, Ref Cnt: 0, Age: 0d 00:00:00), UUID: "
                          "00000000-0000-0000-0000-000000000000, Virtual Servers (0), Pools (0), Servers (0)\n");
}

TEST(FwLbConfigPrint, DetailLevelsAddRecordsAndCounters) {
  const std::string lists =
      "\tVirtual Servers (2):\n"
      "\t\t'front', 192.0.2.80:80 (TCP), 22222222-0000-0000-0000-000001000000, Pool: "
      "33333333-0000-0000-0000-000001000000, State Cnt 1\n"
      "\t\t\tAccess Log: Enabled (Significant Only), Idle Timeout: 3600, Close Timeout: 10, Src IP Persistence "
      "Timeout: 300\n"
      "\t\t192.0.2.80:53 (UDP), 22222222-0000-0000-0000-000002000000, Pool: N/A, State Cnt 0\n"
      "\t\t\tAccess Log: Disabled, Idle Timeout: 60\n"
      "\tPools (1):\n"
      "\t\t'pool', 33333333-0000-0000-0000-000001000000, VS Cnt 1, PM List: count 2 idx 1 (7)\n"
      "\tServers (2):\n";
  // Detail 1 prints the headings for servers and ports with their counts, but no lines beneath
  // them.
  const std::string one = kHead + "Name:\t'web'\n\t\t(ID: 5, Valid: 1, Default LBS: 1, Created By Upgrade: 1, Ref Cnt: 2, "
                                  "Age: 1d 01:01:01)\n\tUUID:\t" + kUuid1 + "\n" + lists +
                          "\tLSPs configured (2):\n\tLSPs Applied (1):\n";
  std::string text = Print(1);
  // Compares only the beginning, since the second balancer's text follows.
  EXPECT_EQ(text.substr(0, one.size()), one);
  EXPECT_EQ(text.substr(one.size(), 6), "LB-2:\t");

  const std::string members =
      "\t\t10.1.0.1:8080, Pool: 33333333-0000-0000-0000-000001000000, State Cnt 0\n"
      "\t\t10.1.0.2:8080, Pool: 33333333-0000-0000-0000-000001000000, State Cnt 1\n";
  // Detail 3 adds the interface flags, the creation time and the counters. A configured port with
  // zero flags prints NULL, while an applied port shows no flags at all.
  const std::string three =
      kHead + "Name:\t'web'\n\t\t(ID: 5, Valid: 1, Default LBS: 1, Created By Upgrade: 1, Ref Cnt: 2, Age: 1d 01:01:01"
              ", Kif Flags: 4a00, MP Creation: 1700000000)\n\tUUID:\t" + kUuid1 + "\n" + lists + members +
      "\tLSPs configured (2):\n"
      "\t\tlsp-with-a-name-longer-than-forty-seven-charact (kif flags 4a00)\n"
      "\t\tlsp-two (kif flags NULL)\n"
      "\tLSPs Applied (1):\n"
      "\t\tlsp-one\n"
      "\n\tCurr L4 Sessions:\t\t\t\t\t4\n";
  text = Print(3);
  EXPECT_EQ(text.substr(0, three.size()), three);
  // The last counter must be followed at once by the next balancer, which shows that the walk ends
  // at the right place.
  EXPECT_NE(text.find("\t\t                         VS Not Found:\t\t12\nLB-2:\t"), std::string::npos) << text;
  // Detail 2 lists members and ports, without flags or counters.
  text = Print(2);
  EXPECT_NE(text.find(members + "\tLSPs configured (2):\n\t\tlsp-with-a-name-longer-than-forty-seven-charact\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Curr L4 Sessions"), std::string::npos);
}

TEST(FwLbConfigPrint, GlobalCountersReplaceTheBalancers) {
  std::string text = Print(0, [](uint8_t* body, uint32_t) {
    // This byte in the reply switches the output to the global counters, although the request was
    // made with detail 0.
    body[76] = FW_LB_OPT_GLOBAL;
    // Offset 117 is odd, one of the places where a plain 64-bit store would be misaligned.
    Put<uint64_t>(body + 117, 9);  // updates received
    Put<uint64_t>(body + 477, 3);  // the last
  });
  const std::string head =
      "Global: Info\n-----------------------------------------------------------\n"
      "\tConfig Update\n\t\tConfig Update Rcvd:\t\t\t\t9\n\t\tFull Sync Rcvd:\t\t\t\t\t0\n";
  const std::string tail = "\t\tLBS Not Found at State Import:\t\t\t3\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  ASSERT_GT(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(text.find("LB-"), std::string::npos);
}

// A reply claiming more balancers, or more records, than the body holds
// prints what it holds and stops.
TEST(FwLbConfigPrint, ClaimsPastTheReplyStopTheWalk) {
  // Overstating the balancers still prints the two that are present. Overstating the first one's
  // records prints none, because its records no longer fit in the body and the second entry cannot
  // be located without them.
  struct Case {
    const char* what;
    uint32_t count;
    uint32_t vs_claimed;
    size_t balancers;
  } cases[] = {
      {"two balancers, both held", 2, 2, 2},
      {"a thousand balancers claimed", 1000, 2, 2},
      {"the first claims a million records", 2, 1000000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = Print(0, [&](uint8_t* body, uint32_t) {
      // Reply goes first because it writes the count of 2 itself and would undo the claim made
      // below.
      Reply(body);
      Put<uint32_t>(body + 4, c.count);
      Put<uint32_t>(body + FW_LB_CONFIG_HEAD + FW_LB_ENTRY_COUNTS, c.vs_claimed);
    });
    size_t lines = 0;
    // "LB-" occurs once per balancer line and not in the "LBS:" heading, so this counts the
    // balancers printed.
    for (size_t at = text.find("LB-"); at != std::string::npos; at = text.find("LB-", at + 1)) ++lines;
    EXPECT_EQ(lines, c.balancers) << text;
  }
}

}  // namespace
}  // namespace LumoFirewall
