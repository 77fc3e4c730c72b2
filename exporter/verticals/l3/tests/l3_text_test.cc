#include "exporter/verticals/l3/l3_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "talvor/ozn/core_types.pb.h"

namespace ozn::exporter::l3 {
namespace {

TEST(L3Text, RouteTargetsSplitIntoRouterAndNetworkFilter) {
  struct Case {
    const char* id;
    const char* router;
    const char* network;
  } const cases[] = {
      {"r1;network=10.0.0.0/24", "r1", "10.0.0.0/24"},
      {"r1;net=10.0.0.0/24", "r1", ""},
      {"r1;network", "r1", ""},
      {"r1;network=a=b", "r1", ""},
      {"r1;;network=10.0.0.0/24", "r1", ""},
      {"r1;network=10.0.0.0/24;ignored", "r1", "10.0.0.0/24"},
      {"r1", "r1", ""},
      {"", "", ""},
      {";network=1.2.3.0/24", "", "1.2.3.0/24"},
  };
  for (const Case& c : cases) {
    const RouteTarget t = SplitRouteTarget(c.id);
    EXPECT_EQ(t.router, c.router) << c.id;
    EXPECT_EQ(t.network, c.network) << c.id;
  }
}

TEST(L3Text, UuidTextsBecomeTwoBigEndianHalves) {
  talvor::ozn::UuidMsg u;
  ASSERT_TRUE(UuidMsgFromString("01234567-89ab-cdef-FEDC-ba9876543210", &u));
  EXPECT_EQ(u.left(), 0x0123456789abcdefull);
  EXPECT_EQ(u.right(), 0xfedcba9876543210ull);
  for (const char* bad : {"", "r1", "01234567-89ab-cdef-fedc-ba987654321", "01234567-89ab-cdef-fedc-ba98765432100",
                          "0123456789ab-cdef-fedc-ba98-76543210", "01234567-89ab-cdef-fedc-ba987654321g",
                          "01234567+89ab-cdef-fedc-ba9876543210"}) {
    talvor::ozn::UuidMsg untouched;
    EXPECT_FALSE(UuidMsgFromString(bad, &untouched)) << bad;
    EXPECT_FALSE(untouched.has_left()) << bad;
  }
}

TEST(L3Text, NetworksCountTheMaskBits) {
  EXPECT_EQ(Ipv4NetworkText(inet_addr("10.1.2.0"), inet_addr("255.255.255.0")), "10.1.2.0/24");
  EXPECT_EQ(Ipv4NetworkText(0, 0), "0.0.0.0/0");
  EXPECT_EQ(Ipv4NetworkText(inet_addr("10.1.2.3"), 0xffffffffu), "10.1.2.3/32");
  uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
  EXPECT_EQ(Ipv6Text(v6), "2001:db8::");
}

TEST(L3Text, NeighbourDumpLinesGiveTheirFirstTwoFields) {
  struct Line {
    ArpLine kind;
    std::string ip, mac;
  };
  struct Case {
    std::string text;
    std::vector<std::pair<ArpLine, std::string>> want;  // kind, "ip mac"
  } const cases[] = {
      {"", {}},
      {"10.0.0.1 02:00:00:aa:bb:cc extra\n", {{ArpLine::kEntry, "10.0.0.1 02:00:00:aa:bb:cc"}}},
      {"10.0.0.1\t02:00:00:aa:bb:cc\n\n10.0.0.2 02:00:00:aa:bb:cd",
       {{ArpLine::kEntry, "10.0.0.1 02:00:00:aa:bb:cc"}, {ArpLine::kNoAddress, " "},
        {ArpLine::kEntry, "10.0.0.2 02:00:00:aa:bb:cd"}}},
      {"   \n10.0.0.3   \n", {{ArpLine::kNoAddress, " "}, {ArpLine::kNoMac, "10.0.0.3 "}}},
      {std::string("10.0.0.4 m\n\0 10.0.0.5 n\n", 24), {{ArpLine::kEntry, "10.0.0.4 m"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<ArpLine, std::string>> got;
    ForEachArpLine(c.text, [&](ArpLine kind, std::string_view ip, std::string_view mac) {
      got.emplace_back(kind, std::string(ip) + " " + std::string(mac));
    });
    EXPECT_EQ(got, c.want) << c.text;
  }
}

}  // namespace
}  // namespace ozn::exporter::l3
