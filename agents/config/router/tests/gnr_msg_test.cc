// The router channel's fixed messages byte for byte, and the record walk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agents/config/router/gnr_msg.h"
#include "agents/config/tests/gnl2_peer.h"

namespace CfgAgent {
namespace {

using testing::Hex;
using Bytes = std::vector<uint8_t>;

// Takes ownership of a malloc'ed message. The size comes from the message's own length field, so a
// wrong length shows up as a mismatch in the bytes.
Bytes Take(uint8_t* message) {
  Bytes out(message, message + GetTlvLength(message));
  std::free(message);
  return out;
}

TEST(GnrMsgTest, FixedMessagesAreFramedBigEndian) {
  // The builders run while the table is initialised, and each buffer is released when the loop
  // passes it to Take.
  struct Case {
    const char* what;
    uint8_t* message;
    const char* bytes;
  } cases[] = {
      {"route flush", BuildGenericFlush(0x01020304, GNR_FLUSH_ROUTES), "0006 000e 0006 000a 01020304 01 01"},
      {"LIF flush of every router", BuildGenericFlush(GNR_ALL_ROUTERS, GNR_FLUSH_LIFS),
       "0006 000e 0006 000a ffffffff 02 01"},
      {"full sync start", BuildFullSyncMarker(GNR_FULL_SYNC_START), "000b 0005 00"},
      {"full sync done", BuildFullSyncMarker(GNR_FULL_SYNC_DONE), "000b 0005 01"},
      {"empty LIF update", BuildEmptyLifUpdate(5000), "0004 0010 0004 000c 00001388 00 00 0000"},
      {"empty route update", BuildEmptyRouteUpdate(5000), "0004 0010 0005 000c 00001388 0000 0000"},
      {"full sync end", BuildFullSyncEnd(), "000c 0004"},
  };
  for (auto& c : cases) EXPECT_EQ(Take(c.message), Hex(c.bytes)) << c.what;
}

TEST(GnrMsgTest, NextTlvStopsAtTheMessageLengthNotTheBuffer) {
  // Two records, then bytes past the message's length field.
  Bytes m = Hex("0004 000e 0007 0005 aa 0001 0005 bb ffff ffff");
  const uint8_t* first = m.data() + GNR_HEADER_LEN;
  // The header takes 4 bytes and the first record's length is 5, so the second record starts at 4
  // + 5 = 9.
  const uint8_t* second = NextTlv(m.data(), first);
  ASSERT_EQ(second, m.data() + 9);
  EXPECT_EQ(GetTlvType(second), 1);
  // The second record ends at 9 + 5 = 14, the 0x000e of the header, so the walk stops before the
  // ffff bytes.
  EXPECT_EQ(NextTlv(m.data(), second), nullptr);
  // With the length cut to 9 the message ends with the first record, though the second one's bytes
  // are still in the buffer.
  SetTlvLength(m.data(), 9);
  EXPECT_EQ(NextTlv(m.data(), first), nullptr);
}

}  // namespace
}  // namespace CfgAgent
