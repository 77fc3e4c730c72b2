// DNS profile and layer-7 copy mode: bodies and the printed profile.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_bytes.h"
#include "common/testing/hex.h"
#include "fw_peer.h"
#include "lumofw/address.h"
#include "lumofw/dnsprofile_cmds.h"

namespace LumoFirewall {
namespace {

using testing::FwPeer;
using testing::Printed;

TEST(FwDnsProfile, BodiesAndPrintedModes) {
  FwPeer peer;
  // The mode 0x103 is cut to its low byte, so 03 goes out at offset 4, and 600 seconds is 0x258,
  // sent low byte first as 58 02 00 00.
  ASSERT_EQ(FW_SetDnsConfigProfile(peer.handle, nullptr, 0x103, 600), 0u);
  ASSERT_EQ(FW_SetL7CopyMode(peer.handle, nullptr, 7), 0u);
  ASSERT_EQ(peer.commands().size(), 2u);
  //                        status      mode seconds     count
  EXPECT_EQ(ozn::testing::ToHex(peer.commands()[0].body.data(), 13, " "),
            "00 00 00 00 03 58 02 00 00 00 00 00 00");
  // Copy mode 7 reaches the module as 1, in a four-byte body.
  EXPECT_EQ(peer.commands()[1].body, (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(FW_SetDnsConfigProfile(nullptr, nullptr, 1, 0), 2u);

  CLumoFWCmdSetDnsConfigProfile withAddress(nullptr);
  FWAddress_ a{};
  unsigned written = 0;
  ASSERT_TRUE(CLumoFWAddressIPv4("10.1.1.1", false).toMessage(&a, sizeof a, &written));
  withAddress.addAddress(a);
  withAddress.setTTL(5);
  const std::vector<uint8_t> b = testing::Body(withAddress);
  // The address record follows the 13 fixed bytes whole, and the count at offset 9 becomes 1.
  ASSERT_EQ(b.size(), 13u + 144);
  EXPECT_EQ(b[4], 2);  // auto stays the mode
  EXPECT_EQ(b[9], 1);
  EXPECT_EQ(std::memcmp(b.data() + 13, &a, 144), 0);

  uint8_t mode = 1;
  // The hook holds mode by reference, so each pass of the loop below changes the reply. The 90
  // seconds are in every reply but are printed only for mode 7; modes 1 and 2 print a word
  // instead.
  peer.reply = [&](uint16_t, uint8_t* body, uint32_t) {
    body[4] = mode;
    const uint32_t seconds = 90;
    std::memcpy(body + 5, &seconds, 4);
  };
  Printed printed;
  for (uint8_t m : {1, 2, 7}) {
    mode = m;
    ASSERT_EQ(FW_GetDnsConfigProfile(peer.handle, nullptr), 0u);
  }
  EXPECT_EQ(printed.text,
            "Time To Live Value : Infinite\nTime To Live Value : auto\nTime To Live Value : 90 secs\n");
}

}  // namespace
}  // namespace LumoFirewall
