// Address and MAC text of the module's own runtime.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lumo_inet.h"

namespace lumo::testing {
namespace {

std::string V4(uint32_t network_order) {
  char buf[16];
  return lumo_inet_ntoa_r(network_order, buf, sizeof buf);
}

TEST(LumoInetTest, Ipv4TextInEveryForm) {
  const struct {
    const char* text;
    const char* want;  // null: refused
  } cases[] = {
      {"10.1", "10.0.0.1"},       {"0x7f.1", "127.0.0.1"},   {"1.2.3.4 ", "1.2.3.4"}, {"1.2.3.4", "1.2.3.4"},
      {"010.0.0.9", "8.0.0.9"},   {"167772161", "10.0.0.1"}, {"1.2.65535", "1.2.255.255"},
      {"1.2.3.4.5", nullptr},     {"256.1.1.1", nullptr},    {"1.2.3.256", nullptr},  {"1.2.3.4x", nullptr},
      {"1.2.65536", nullptr},     {"", nullptr},             {".1", nullptr},         {"1.2.3.\xc1", nullptr},
  };
  for (const auto& c : cases) {
    uint32_t a = 0xdeadbeef;
    int ok = lumo_inet_aton(c.text, &a);
    EXPECT_EQ(ok, c.want ? 1 : 0) << c.text;
    EXPECT_EQ(lumo_inet_pton4(c.text, nullptr), ok) << c.text;
    if (c.want) EXPECT_EQ(V4(a), c.want) << c.text;
    else EXPECT_EQ(a, 0xdeadbeefu) << "nothing stored for " << c.text;
  }
  char small[15];
  EXPECT_EQ(lumo_inet_ntoa_r(0, small, sizeof small), nullptr);
}

TEST(LumoInetTest, Ipv6TextBothWays) {
  const struct {
    const char* text;
    const char* back;  // null: refused
  } cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"::10.0.0.1", "::10.0.0.1"},
      {"1:0:0:1:0:0:0:0", "1:0:0:1::"},
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0"},
      {"FE80::A:b", "fe80::a:b"},
      {":1", nullptr},
      {"1:::2", nullptr},
      {"1:2:3:4:5:6:7:8:", nullptr},
      {"1::2:3:4:5:6:7:8", nullptr},
      {"12345::", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1::2::3", nullptr},
      {"::g", nullptr},
  };
  for (const auto& c : cases) {
    uint8_t a[16];
    memset(a, 0xab, sizeof a);
    ASSERT_EQ(lumo_inet_pton6(c.text, a), c.back ? 1 : 0) << c.text;
    if (!c.back) {
      EXPECT_EQ(a[0], 0xab) << "nothing stored for " << c.text;
      continue;
    }
    char buf[46];
    ASSERT_NE(lumo_inet_ntop6(a, buf, sizeof buf), nullptr) << c.text;
    EXPECT_STREQ(buf, c.back);
  }
  uint8_t one[16] = {0, 1};
  char tight[3];
  EXPECT_EQ(lumo_inet_ntop6(one, tight, sizeof tight), nullptr) << "\"1::\" needs four bytes";
  char fits[4];
  EXPECT_STREQ(lumo_inet_ntop6(one, fits, sizeof fits), "1::");
}

TEST(LumoInetTest, MacTextAndStrings) {
  uint8_t mac[6] = {};
  EXPECT_EQ(LUMOConvertMACAddressToBinary("02:0:ab:FF:1:10", mac), HXK_OK);
  const uint8_t want[6] = {2, 0, 0xab, 0xff, 1, 0x10};
  EXPECT_EQ(memcmp(mac, want, 6), 0);
  EXPECT_EQ(LUMOConvertMACAddressToBinary("02:00:ab:ff:01:100", mac), HXK_FAILURE) << "a value of 256";
  EXPECT_EQ(LUMOConvertMACAddressToBinary("02:00:ab:ff:01", mac), HXK_FAILURE) << "five values";
  char text[32] = "";
  EXPECT_EQ(LUMOConvertMACBinaryToString(want, text, sizeof text), HXK_OK);
  EXPECT_STREQ(text, "2 0 ab ff 1 10 ");
  char cut[6] = "";
  LUMOConvertMACBinaryToString(want, cut, sizeof cut);
  EXPECT_STREQ(cut, "2 0 a") << "bounded";
  EXPECT_EQ(LUMOstrnlen("", 5), 0u);
  EXPECT_EQ(LUMOstrnlen("abcdef", 0), 0u);
  EXPECT_EQ(LUMOstrnlen("abcdef", 4), 4u);
  EXPECT_EQ(LUMOAtoi("12345", 3), 123u);
  EXPECT_EQ(LUMOAtoi("9", 0), 0u);
}

}  // namespace
}  // namespace lumo::testing
