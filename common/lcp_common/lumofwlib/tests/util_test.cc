// Text to binary conversions of ports, addresses, masks, UUIDs and SIDs.
#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lumofw/util.h"

namespace LumoFirewall {
namespace {

// The published vectors of the hash; a key at an odd address hashes alike.
TEST(FwHash, PublishedValuesAtAnyAlignment) {
  // Thirty bytes, not a multiple of four, so the handling of leftover bytes is tested as well as
  // that of whole words.
  const std::string text = "Four score and seven years ago";
  EXPECT_EQ(jhash32("", 0, 0), 0xdeadbeefu);
  EXPECT_EQ(jhash32(text.data(), text.size(), 0), 0x17770551u);
  EXPECT_EQ(jhash32(text.data(), text.size(), 1), 0xcd628161u);
  const std::string shifted = "x" + text;
  // The key now starts one byte into the string's storage. It must give the same value as above,
  // so the hash may not depend on word-aligned reads.
  EXPECT_EQ(jhash32(shifted.data() + 1, text.size(), 1), 0xcd628161u);
}

TEST(FwNumbers, PortsAndRanges) {
  long v = 0, lo = 0, hi = 0;
  EXPECT_TRUE(Str2Port("65535", &v));
  EXPECT_EQ(v, 65535);
  // One above the maximum, a sign, a trailing blank, nothing at all, and a letter: the whole text
  // must be a number from 0 to 65535.
  for (const char* bad : {"65536", "-1", "80 ", "", "x"}) EXPECT_FALSE(Str2Port(bad, &v)) << bad;
  EXPECT_TRUE(Str2PortOrRange("80-80", &lo, &hi));
  EXPECT_EQ(lo, 80);
  EXPECT_EQ(hi, 80);
  // The two range parsers differ on equal ends: this one refuses 80-80, the one above takes it.
  // Neither a lone port nor a blank after the dash passes the lenient one.
  EXPECT_FALSE(Str2PortRange("80-80", &lo, &hi));
  EXPECT_FALSE(Str2PortOrRange("80", &lo, &hi));
  EXPECT_FALSE(Str2PortOrRange("80- 90", &lo, &hi));

  // Both start at 1 so that the 0 in the upper bound is seen to be written: a single port is
  // stored as the lower bound, in network byte order, with 0 above it.
  uint16_t plo = 1, phi = 1;
  ASSERT_TRUE(ParsePortString("8080", &plo, &phi));
  EXPECT_EQ(plo, htons(8080));
  EXPECT_EQ(phi, 0);
}

TEST(FwNumbers, Masks) {
  uint32_t m[4];
  // Prefix 33 fills the first word and sets the top bit of the second. The words are in network
  // order, hence the ntohl before comparing.
  ASSERT_TRUE(cidr2ipv6mask(33, m));
  EXPECT_EQ(ntohl(m[0]), 0xffffffffu);
  EXPECT_EQ(ntohl(m[1]), 0x80000000u);
  EXPECT_EQ(m[2] | m[3], 0u);
  // After 32 leading ones comes a gap and then a stray bit. The conversion reports failure but
  // still gives the length of the leading run, 32.
  const uint32_t holey[4] = {htonl(0xffffffff), htonl(1), 0, 0};
  uint32_t prefix = 0;
  EXPECT_EQ(ipv6mask2cidr(holey, &prefix), 0);
  EXPECT_EQ(prefix, 32u);
  uint32_t mask4 = 0;
  // Prefix 0 is the edge case: shifting a 32-bit value by 32 is undefined in C++, so it cannot be
  // left to a plain shift.
  ASSERT_TRUE(cidr2ipv4mask(0, &mask4));
  EXPECT_EQ(mask4, 0u);
  EXPECT_FALSE(cidr2ipv4mask(33, &mask4));
}

TEST(FwParse, Addresses) {
  uint8_t mac[6], mask[6];
  ASSERT_TRUE(ParseMACString("00:11:22:33:44:55/ff:ff:ff:00:00:00", mac, mask));
  // The address comes back already masked: the last three octets are cleared by the zero half of
  // the mask.
  EXPECT_EQ(std::memcmp(mac, "\x00\x11\x22\x00\x00\x00", 6), 0);
  EXPECT_EQ(std::memcmp(mask, "\xff\xff\xff\x00\x00\x00", 6), 0);
  // The mask must use colons too; dashes after the slash are refused.
  EXPECT_FALSE(ParseMACString("00:11:22:33:44:55/ff-ff-ff-00-00-00", mac, mask));

  uint32_t addr = 0, second = 0;
  // Starts at 9 so that the 0 for "not a range" is seen to be written. The second output is a mask
  // for a prefix or a single address.
  unsigned range = 9;
  ASSERT_TRUE(ParseIPv4String("10.1.2.3/24", &addr, &second, &range));
  EXPECT_EQ(addr, inet_addr("10.1.2.0"));
  EXPECT_EQ(second, inet_addr("255.255.255.0"));
  EXPECT_EQ(range, 0u);
  ASSERT_TRUE(ParseIPv4String("10.0.0.1", &addr, &second, &range));
  EXPECT_EQ(second, 0xffffffffu);
  // A range needs two different ends, unlike the port parser that takes 80-80.
  EXPECT_FALSE(ParseIPv4String("10.0.0.5-10.0.0.5", &addr, &second, &range));
  EXPECT_FALSE(ParseIPv4String("10.0.0.1/33", &addr, &second, &range));

  uint8_t a6[16], b6[16];
  EXPECT_TRUE(ParseIPv6String("2001:db8::1-2001:db8::9", a6, b6, &range));
  EXPECT_EQ(range, 1u);
  // The end lies above the start, so order is not the reason for the refusal; the two differ in
  // the second group, not just in the low bits.
  EXPECT_FALSE(ParseIPv6String("2001:db8::1-2001:db9::1", a6, b6, &range));
}

TEST(FwParse, ListsAndComponents) {
  uint16_t types[2];
  unsigned count = 0;
  // Three types for two places: the call succeeds and drops the third, so a caller cannot tell
  // from the result that the list was cut.
  EXPECT_TRUE(ParseEtherTypeString("0x800,0x86dd,0x806", types, 2, &count));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(types[0], htons(0x800));
  uint8_t protos[4];
  ASSERT_TRUE(ParseProtocolString("tcp,17", protos, 4, &count));
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(protos[0], 6);
  EXPECT_EQ(protos[1], 17);

  const char* names[] = {"misc", "api"};
  unsigned id = 0;
  // Numbers up to 63 pass even though the table holds two names; 64 does not. "all" in either case
  // gives 255 and needs no table, whereas a name without a table fails.
  EXPECT_FALSE(ParseCompString("64", &id, names, 2));
  EXPECT_TRUE(ParseCompString("63", &id, names, 2));
  EXPECT_TRUE(ParseCompString("ALL", &id, names, 2));
  EXPECT_EQ(id, 255u);
  EXPECT_TRUE(ParseCompString("all", &id, nullptr, 0));
  EXPECT_FALSE(ParseCompString("api", &id, nullptr, 0));
}

TEST(FwRanges, FewestAlignedPrefixes) {
  using Blocks = std::vector<std::pair<std::string, unsigned>>;
  auto collect = [](const char* start, const char* end) {
    Blocks out;
    in_addr s{}, e{};
    inet_pton(AF_INET, start, &s);
    inet_pton(AF_INET, end, &e);
    // The lambda captures nothing and gets the list through the context pointer. inet_ntoa reuses
    // one static buffer, so the text is copied into a string at once.
    ipv4range2cidr(s, e, &out, [](void* ctx, in_addr net, unsigned len) {
      static_cast<Blocks*>(ctx)->push_back({inet_ntoa(net), len});
      return true;
    });
    return out;
  };
  // Address .1 is odd and stands alone. .2 starts a pair. .4 could start a block of four, but that
  // would reach .7, so it is a pair again, and .6 is left over.
  EXPECT_EQ(collect("10.0.0.1", "10.0.0.6"),
            (Blocks{{"10.0.0.1", 32}, {"10.0.0.2", 31}, {"10.0.0.4", 31}, {"10.0.0.6", 32}}));
  // The whole space holds 2^32 addresses, one more than a 32-bit count can express, and must still
  // come out as a single block.
  EXPECT_EQ(collect("0.0.0.0", "255.255.255.255"), (Blocks{{"0.0.0.0", 0}}));
}

TEST(FwUuid, TextFormsAndRoom) {
  const uint8_t uuid[16] = {0x42, 0x1f, 0x3a, 0x01, 0x02, 0x03, 0x04, 0x05,
                            0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d};
  char text[64];
  // The text has 36 characters; the terminator makes 37 the smallest room that works.
  EXPECT_FALSE(uuid2normalstr(uuid, text, 36));
  ASSERT_TRUE(uuid2normalstr(uuid, text, 37));
  EXPECT_STREQ(text, "421f3a01-0203-0405-0607-08090a0b0c0d");
  ASSERT_TRUE(uuid2gcxfstr(uuid, text, sizeof text));
  EXPECT_STREQ(text, "42 1f 3a 01 02 03 04 05-06 07 08 09 0a 0b 0c 0d");
  uint8_t back[16];
  int index = -1;
  for (const char* sep : {":", "."}) {
    // The index is written with a leading zero and must read as decimal 12, not as octal 10.
    std::string vnic = std::string(text) + sep + "012";
    ASSERT_TRUE(vnicstr2uuid(back, &index, vnic.c_str())) << vnic;
    EXPECT_EQ(std::memcmp(back, uuid, 16), 0);
    EXPECT_EQ(index, 12);
  }
  EXPECT_FALSE(normalstr2uuid(back, "421f3a01-0203-0405-0607-08090a0b0c"));
}

TEST(FwSid, WindowsAndLinux) {
  fwattr_sid sid{};
  // The Windows parser takes a small "s", the general one does not. Both refuse nothing else in
  // this text, as the capital form below shows for the second.
  EXPECT_TRUE(winsid_str2bin("s-1-5-21-1-2-3", &sid));
  EXPECT_FALSE(sid_str2bin("s-1-5-21-1-2-3", &sid));
  ASSERT_TRUE(sid_str2bin("S-1-5-21-1-2-3", &sid));
  char text[256];
  ASSERT_TRUE(sid_bin2str(&sid, text, sizeof text));
  EXPECT_STREQ(text, "S-1-5-21-1-2-3");
  EXPECT_FALSE(winsid_str2bin("S-2-5-21", &sid));
  std::string sid15 = "S-1-5", sid16;
  // Builds 15 numbers after the authority, the most that is accepted; the sixteenth makes the text
  // invalid.
  for (int i = 0; i < 15; ++i) sid15 += "-" + std::to_string(i);
  sid16 = sid15 + "-15";
  EXPECT_TRUE(winsid_str2bin(sid15.c_str(), &sid));
  EXPECT_FALSE(winsid_str2bin(sid16.c_str(), &sid));
}

TEST(FwTime, SecondsAndIntervals) {
  // 3660 seconds are one hour and one minute, written without leading zeros, and the text reads
  // back to the same number.
  EXPECT_EQ(secstoTimeStr(3660), "1:1");
  unsigned long secs = 0;
  ASSERT_TRUE(timeStrToSecs("1:1", &secs));
  EXPECT_EQ(secs, 3660u);
  fwattr_intrv iv{};
  ASSERT_TRUE(strToAttrIvl("1:0,2:0", iv));
  // Without a third field the day is 7; with one, that number is used.
  EXPECT_EQ(iv.dow, 7u);
  ASSERT_TRUE(strToAttrIvl("1:0,2:0,2", iv));
  EXPECT_EQ(iv.dow, 2u);
  EXPECT_FALSE(strToAttrIvl("1:0", iv));
  // A day that is not a number throws instead of returning false, so a caller has to be ready for
  // both.
  EXPECT_THROW(strToAttrIvl("1:0,2:0,x", iv), std::invalid_argument);
}

}  // namespace
}  // namespace LumoFirewall
