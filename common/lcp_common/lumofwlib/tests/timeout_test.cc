// Timeouts, flood protection and fail policy: names, bodies, replies and
// the bounds of the flood status's bucket entries.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_bytes.h"
#include "fw_peer.h"
#include "lumofw/exceptions.h"
#include "lumofw/timeout_cmds.h"

namespace LumoFirewall {
namespace {

using testing::FwPeer;
using testing::Printed;
using testing::Put;

// Turns a throw into its return code, with 0 for no throw. The text is written only when something
// was thrown, and an exception of another type passes through and fails the test.
FWStatus_t CodeOf(const std::function<void()>& build, std::string* text = nullptr) {
  try {
    build();
    return 0;
  } catch (const CLumoFWException& e) {
    if (text) *text = e.what();
    return e.retcode();
  }
}

TEST(FwTimeouts, NamesListsAndSelection) {
  EXPECT_EQ(TimeoutName2ID("DFW.TCP.OPENING"), 1u);
  EXPECT_EQ(TimeoutName2ID("dfw.TBR_revalidation"), 22u);
  // An incomplete name does not match the longer one. The lookup returns 24, an id outside the
  // valid range, and the constructor below is what turns that into an error.
  EXPECT_EQ(TimeoutName2ID("dfw.tcp.open"), 24u);
  std::string text;
  EXPECT_EQ(CodeOf([] { CLumoFWCmdGetTimeout(nullptr, "dfw.tcp.open"); }, &text), 58u);
  EXPECT_EQ(text, "unrecognized timeout id 24");
  CLumoFWCmdSetTimeout set(nullptr, "dfw.tcp.established", 10);
  // 22 is the highest id accepted; 23 is refused just below.
  set.setTimeout(22, 7);
  EXPECT_EQ(CodeOf([&] { set.setTimeout(23, 1); }, &text), 58u);
  EXPECT_EQ(text, "unrecognized timeout id 23");
  const std::vector<uint8_t> b = testing::Body(set);
  // The first 92 bytes are 23 four-byte values, ids 0 to 22, followed by one selection byte per
  // id. The value for id 2 is thus at 8 and its selection byte at 94.
  ASSERT_EQ(b.size(), 116u);
  uint32_t v = 0;
  std::memcpy(&v, b.data() + 4 * 2, 4);
  EXPECT_EQ(v, 10u);
  EXPECT_EQ(b[92 + 2], 1);
  EXPECT_EQ(b[92 + 22], 1);
  EXPECT_EQ(b[92 + 1], 0);
  EXPECT_EQ(set.getType(), 64);
  EXPECT_EQ(CLumoFWCmdGetTimeout(nullptr).getType(), 65);

  // Space, comma, colon and tab all separate numbers. The count must match exactly: a number too
  // few or too many fails, as do a sign and a letter.
  struct Case {
    const char* text;
    unsigned count;
    bool ok;
  } cases[] = {{"1 2,3:4\t5", 5, true}, {"1 2 3", 4, false}, {"1 2 3", 2, false}, {"1 -2", 2, false},
               {"1 x", 2, false},       {"7", 0, false}};
  for (const auto& c : cases) {
    uint32_t values[5] = {};
    EXPECT_EQ(ParseTimeoutList(c.text, values, c.count), c.ok) << c.text;
  }
  uint32_t values[3];
  // The largest 32-bit value must survive; parsing through a signed 32-bit type would lose it.
  ASSERT_TRUE(ParseTimeoutList("30 4294967295 0", values, 3));
  EXPECT_EQ(values[1], 4294967295u);
}

TEST(FwTimeouts, RepliesCopiedAndPrinted) {
  FwPeer peer;
  peer.reply = [](uint16_t command, uint8_t* body, uint32_t) {
    if (command == 42) {
      for (unsigned id = 0; id < FW_TIMEOUT_COUNT; ++id) {
        // The reply fills just the ids selected in the request, with 100 + id, so a value found
        // elsewhere must have come from the caller.
        if (body[92 + id]) Put<uint32_t>(body + 4 * id, 100 + id);
      }
    } else if (command == 35) {
      body[0] = 5;
    }
  };
  FWInstTimeout_ t{};
  t.valid[1] = t.valid[20] = 1;
  // A marker on an id that is not selected, to show that the copy back goes id by id and not as
  // one block.
  t.value[3] = 33;
  ASSERT_EQ(FW_GetTimeout(peer.handle, nullptr, nullptr, &t), 0u);
  EXPECT_EQ(t.value[1], 101u);
  EXPECT_EQ(t.value[20], 120u);
  EXPECT_EQ(t.value[3], 33u);  // not selected: the caller's value stays
  Printed printed;
  // Built from the same selection, the command prints ids 1 and 20 and leaves out the rest.
  CLumoFWCmdGetTimeout cmd(nullptr, &t);
  ASSERT_EQ(ExecuteAndRead(peer.handle, cmd, nullptr, [](const uint8_t*, unsigned) {}), 0u);
  EXPECT_EQ(printed.text,
            "Connection Timeouts:\n   dfw.tcp.opening       : 101\n   dfw.invalid_state     : 120\n");

  // The capture is still active and collects text, so the timeout lines have to go before the
  // policy line is compared.
  printed.text.clear();
  // Starts at a valid value so that the 5 can only come from the reply. An unknown policy reaches
  // the caller unchanged; the printed text calls it undefined.
  FWFailPolicy_t policy = FW_FAIL_OPEN;
  ASSERT_EQ(FW_GetFailPolicy(peer.handle, nullptr, nullptr, &policy), 0u);
  EXPECT_EQ(int(policy), 5);
  EXPECT_EQ(printed.text, "filter fail policy: undefined\n");
  EXPECT_EQ(FW_GetFailPolicy(peer.handle, nullptr, nullptr, nullptr), 3u);
  EXPECT_EQ(FW_GetTimeout(peer.handle, nullptr, nullptr, nullptr), 3u);
  EXPECT_EQ(FW_SetTimeout(nullptr, nullptr, nullptr, &t), 2u);
}

TEST(FwFailPolicy, BodiesAndRefusal) {
  FwPeer peer;
  ASSERT_EQ(FW_SetFailPolicy(peer.handle, nullptr, nullptr, FW_FAIL_CLOSE), 0u);
  // The bad value is refused before anything is sent, which is why the peer still counts one
  // command below.
  EXPECT_EQ(FW_SetFailPolicy(peer.handle, nullptr, nullptr, FWFailPolicy_t(2)), 7u);
  ASSERT_EQ(peer.commands().size(), 1u);
  EXPECT_EQ(peer.commands()[0].number, 31);
  EXPECT_EQ(peer.commands()[0].body, std::vector<uint8_t>{1});
  EXPECT_EQ(CLumoFWCmdSetFailPolicy(nullptr, FW_FAIL_CLOSE).toString(), " failure policy: fail close");
}

// The module claims more bucket entries than were offered or fit: the copy
// stops at the caller's room, itself held to 512; the caller's in-fields stay.
TEST(FwFlood, StatusIsBoundedByTheOfferedRoom) {
  FwPeer peer;
  peer.reply = [](uint16_t command, uint8_t* body, uint32_t length) {
    // 136 bytes of fixed fields and 512 entries of 24 bytes: 136 + 12288 = 12424. The request has
    // full size even when the caller offers three entries.
    ASSERT_EQ(length, 12424u);
    Put<uint32_t>(body, 0);
    Put<uint32_t>(body + 4, 1000);
    Put<uint64_t>(body + 96, 77);
    // Here and at offset 0 the reply overwrites fields the caller set (24 and 1); the checks below
    // expect the caller's values back.
    Put<uint32_t>(body + 128, 99);
    Put<uint32_t>(body + 132, 100000);
    // Entry n carries n + 1 in its first word, so the number found in a slot tells which entry was
    // copied there.
    for (uint32_t at = 136, i = 0; at + 24 <= length; at += 24, ++i) Put<uint32_t>(body + at, i + 1);
  };
  // make_unique zeroes the struct, and the check that entry 3 is untouched relies on that.
  auto st = std::make_unique<FWFloodStat_t>();
  st->zeroCounters = 1;
  st->bucketSize = 24;
  st->buckets = 3;
  ASSERT_EQ(FW_GetFloodStat(peer.handle, nullptr, nullptr, st.get()), 0u);
  EXPECT_EQ(st->zeroCounters, 1u);
  EXPECT_EQ(st->bucketSize, 24u);
  EXPECT_EQ(st->words[0], 1000u);
  EXPECT_EQ(st->denied[2], 77u);
  // The claim was 100000 and the room 3: entry 2 is the last one copied.
  EXPECT_EQ(st->buckets, 3u);
  EXPECT_EQ(st->bucket[2].inUse, 3u);
  EXPECT_EQ(st->bucket[3].inUse, 0u);
  st->buckets = 100000;
  ASSERT_EQ(FW_GetFloodStat(peer.handle, nullptr, nullptr, st.get()), 0u);
  // An offer of 100000 is itself cut to the 512 entries the struct holds, and the last of them
  // must be filled.
  EXPECT_EQ(st->buckets, 512u);
  EXPECT_EQ(st->bucket[511].inUse, 512u);

  FWFloodCfg_t cfg{0xFFFFFFFF, 0xFFFFFFFF, 200, 0, 1, 1024, 0, 0, 0};
  // A second peer, because the first one's reply insists on the flood status length and its
  // command list is no longer empty.
  FwPeer sink;
  ASSERT_EQ(FW_SetFloodCfg(sink.handle, nullptr, nullptr, &cfg), 0u);
  ASSERT_EQ(sink.commands().size(), 1u);
  EXPECT_EQ(sink.commands()[0].number, 79);
  ASSERT_EQ(sink.commands()[0].body.size(), 36u);
  // The configuration goes out as it lies in memory, nine 32-bit words.
  EXPECT_EQ(std::memcmp(sink.commands()[0].body.data(), &cfg, 36), 0);
  EXPECT_EQ(FW_SetFloodCfg(sink.handle, nullptr, nullptr, nullptr), 3u);
}

}  // namespace
}  // namespace LumoFirewall
