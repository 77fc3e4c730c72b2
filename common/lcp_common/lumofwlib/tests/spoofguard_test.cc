// Spoof-guard commands and their C functions: bodies as the module receives
// them and replies copied out within the caller's room and the record's
// capacity.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_bytes.h"
#include "fw_peer.h"
#include "lumofw/address.h"
#include "lumofw/exceptions.h"
#include "lumofw/spoofguard_api.h"
#include "lumofw/spoofguard_cmds.h"

namespace LumoFirewall {
namespace {

using testing::FwPeer;
using testing::Printed;

// Starting from a zeroed record lets later tests compare all 144 bytes, including those the
// address does not fill. EXPECT is used because a gtest ASSERT cannot stand in a function that
// returns a value.
FWAddress_ Record(CLumoFWAddress&& a) {
  FWAddress_ r{};
  unsigned written = 0;
  EXPECT_TRUE(a.toMessage(&r, sizeof r, &written));
  return r;
}

const fw_ether_ kMac{{0x00, 0x50, 0x56, 0x01, 0x02, 0x03}};

// The create body is a 12-byte head, with the MAC at 0 and the count at 8, followed by 144-byte
// records. Three addresses give 12 + 3 * 144 = 444 bytes.
TEST(FwSpoofGuardApi, CreateAndDeleteBodies) {
  FwPeer peer;
  const FWAddress_ ips[3] = {Record(CLumoFWAddressIPv4("10.0.0.1", false)), Record(CLumoFWAddressIPv4("10.0.0.2", false)),
                             Record(CLumoFWAddressIPv4("10.0.0.3", false))};
  ASSERT_EQ(FW_CreateSpoofGuard(peer.handle, nullptr, nullptr, ips, 3, kMac), 0u);
  const FWAddress_ set = Record(CLumoFWAddrSetID("guarded", false));
  // The count says 7 but one record stands behind the pointer. For an address set the call must
  // ignore the count, or it would read past the variable.
  ASSERT_EQ(FW_CreateSpoofGuard(peer.handle, nullptr, nullptr, &set, 7, kMac), 0u);
  ASSERT_EQ(FW_DeleteSpoofGuard(peer.handle, nullptr, nullptr, kMac), 0u);
  auto sent = peer.commands();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].number, 25);
  ASSERT_EQ(sent[0].body.size(), 444u);
  uint32_t count = 0;
  std::memcpy(&count, sent[0].body.data() + 8, 4);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(std::memcmp(sent[0].body.data(), kMac.octet, 6), 0);
  // The third record starts at 12 + 288 = 300; checking the last one shows that the whole array
  // was copied in step.
  EXPECT_EQ(std::memcmp(sent[0].body.data() + 12 + 2 * 144, &ips[2], 144), 0);
  ASSERT_EQ(sent[1].body.size(), 156u);  // one address-set record, whatever the count said
  std::memcpy(&count, sent[1].body.data() + 8, 4);
  EXPECT_EQ(count, 1u);
  // Six MAC octets and two zero bytes make up the 8-byte body.
  const std::vector<uint8_t> del = {0x00, 0x50, 0x56, 0x01, 0x02, 0x03, 0, 0};
  EXPECT_EQ(sent[2].body, del);
  // The size does not depend on the MAC: a null one still gives 8.
  EXPECT_EQ(CLumoFWCmdDeleteSpoofGuard(nullptr, nullptr).getMsgSize(), 8u);

  EXPECT_THROW(CLumoFWCmdCreateSpoofGuard(nullptr, new CLumoFWAddressIPv4("10.0.0.1", false), nullptr),
               CUnsupportedException);
  // A missing address array gives 3 and a missing handle 2. The second call repeats arguments that
  // succeeded above, so its code can come from the handle alone.
  EXPECT_EQ(FW_CreateSpoofGuard(peer.handle, nullptr, nullptr, nullptr, 0, kMac), 3u);
  EXPECT_EQ(FW_CreateSpoofGuard(nullptr, nullptr, nullptr, ips, 3, kMac), 2u);
}

// The guard read back: within the caller's room, else 9 with the count it
// needs; a reply count past the record's 1,024 slots is held to them.
TEST(FwSpoofGuardApi, CheckIsBoundedByRoomAndCapacity) {
  FwPeer peer;
  // The reply function captures this by reference, so the second half of the test changes the
  // claimed count without installing a new reply.
  uint32_t claimed = 5;
  const FWAddress_ ip = Record(CLumoFWAddressIPv4("10.0.0.9", false));
  peer.reply = [&](uint16_t, uint8_t* body, uint32_t length) {
    // Room for the full capacity is requested whatever the caller offers: 12 + 1024 * 144 =
    // 147468.
    EXPECT_EQ(length, 147468u);
    // The request arrives with 1 in the low byte of its count field; this must be checked before
    // the reply overwrites it below.
    EXPECT_EQ(body[8], 1);
    std::memcpy(body, kMac.octet, 6);
    body[6] = 1;
    std::memcpy(body + 8, &claimed, 4);
    // The buffer is filled to its last slot whatever count is claimed, so the final record of a
    // full copy has known contents to compare.
    for (uint32_t at = 12; at + 144 <= length; at += 144) std::memcpy(body + at, &ip, 144);
  };
  unsigned enabled = 0, count = 2;
  fw_ether_ mac{};
  std::vector<FWAddress_> records(2);
  // Room for 2 against 5 claimed: the call fails, yet the count, the enabled flag and the MAC are
  // still filled in, so the caller can resize and ask again.
  EXPECT_EQ(FW_CheckSpoofGuard(peer.handle, nullptr, nullptr, &enabled, records.data(), &count, &mac), 9u);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(enabled, 1u);
  EXPECT_EQ(std::memcmp(mac.octet, kMac.octet, 6), 0);
  EXPECT_EQ(records[0].type, 0);  // nothing copied

  claimed = 100000;
  records.resize(FW_SPOOFGUARD_RECORDS_MAX);
  count = FW_SPOOFGUARD_RECORDS_MAX;
  // The claim of 100000 is cut to 1024 before it is compared with the caller's room, which is also
  // 1024, so this succeeds instead of returning 9.
  ASSERT_EQ(FW_CheckSpoofGuard(peer.handle, nullptr, nullptr, &enabled, records.data(), &count, &mac), 0u);
  EXPECT_EQ(count, unsigned(FW_SPOOFGUARD_RECORDS_MAX));
  EXPECT_EQ(std::memcmp(&records.back(), &ip, 144), 0);

  // Each call leaves out one required output pointer while the others stay valid.
  EXPECT_EQ(FW_CheckSpoofGuard(peer.handle, nullptr, nullptr, nullptr, records.data(), &count, &mac), 3u);
  EXPECT_EQ(FW_CheckSpoofGuard(peer.handle, nullptr, nullptr, &enabled, records.data(), nullptr, &mac), 3u);
  EXPECT_EQ(FW_CheckSpoofGuard(peer.handle, nullptr, nullptr, &enabled, records.data(), &count, nullptr), 3u);
}

TEST(FwSpoofGuardApi, CountersCopiedAndPrinted) {
  FwPeer peer;
  peer.reply = [](uint16_t command, uint8_t* body, uint32_t) {
    if (command != 28) return;
    // Seven 64-bit counters lie side by side; setting the low byte of the n-th to n makes a
    // swapped field show up as a wrong number.
    for (unsigned i = 0; i < 7; ++i) body[8 * i] = uint8_t(i + 1);
  };
  FWSpoofGuardStat_ s{};
  ASSERT_EQ(FW_GetSpoofGuardStat(peer.handle, nullptr, nullptr, &s), 0u);
  EXPECT_EQ(s.l3Drops, 1u);
  EXPECT_EQ(s.goodArp, 7u);
  EXPECT_EQ(FW_GetSpoofGuardStat(peer.handle, nullptr, nullptr, nullptr), 3u);
  // Created after the C calls above, so the text compared below is what this one command prints.
  Printed printed;
  CLumoFWCmdGetSpoofGuardStat cmd(nullptr);
  ASSERT_EQ(ExecuteAndRead(peer.handle, cmd, nullptr, [](const uint8_t*, unsigned) {}), 0u);
  // The print order differs from the body order: the l3 counter comes first in the reply (1) but
  // second in the text.
  EXPECT_EQ(printed.text,
            "l2 drop count     : 2\nl3 drop count     : 1\ninvalid arp count : 3\nunknown arp count : 4\n"
            "bad MAC arp count : 5\nbad IP arp count  : 6\ngood arp count    : 7\n");
}

}  // namespace
}  // namespace LumoFirewall
