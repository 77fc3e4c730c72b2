// Route records: one table of fibs and prefixes to the bytes of the record
// each gives (the eight-gateway route and the change of its next hops byte
// for byte as the module's channel tests send them), the routes too big for one UPDATE split over records that
// each fit one, and the prefixes and counts no record is built for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/config/router/gnr_route.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/tests/gnl2_peer.h"
#include "common/testing/hex.h"
#include "common/testing/log_capture.h"

namespace CfgAgent {
namespace {

namespace v3 = talvor::ozn::velkdb;
using Bytes = std::vector<uint8_t>;
using testing::Hex;

// A 36-character port id text and the 64-byte field it fills.
constexpr char kPortText[] = "00112233-4455-6677-8899-aabbccddeeff";

UuidMsg PortId() {
  UuidMsg id;
  id.set_left(0x0011223344556677ull);
  id.set_right(0x8899aabbccddeeffull);
  return id;
}

// The module channel tests' gateways: 10.0.1.11 on.
constexpr uint32_t kGatewayBase = 0x0a00010a;

std::string V6(const std::string& hex) { return ozn::testing::FromHex(hex); }

v3::IpPrefixMsg Prefix4(uint32_t address, uint32_t length) {
  v3::IpPrefixMsg p;
  p.set_ipv4(address);
  p.set_prefix_length(length);
  return p;
}
v3::IpPrefixMsg Prefix6(const std::string& hex, uint32_t length) {
  v3::IpPrefixMsg p;
  p.set_ipv6(V6(hex));
  p.set_prefix_length(length);
  return p;
}

struct Hop {
  std::optional<uint32_t> ipv4 = std::nullopt;
  std::optional<std::string> ipv6 = std::nullopt;  // hex
  bool port = false;
  std::optional<bool> blackhole = std::nullopt;
};
v3::FibNextHopMsg NextHop(const Hop& h) {
  v3::FibNextHopMsg nh;
  if (h.ipv4) nh.mutable_ip()->set_ipv4(*h.ipv4);
  if (h.ipv6) nh.mutable_ip()->set_ipv6(V6(*h.ipv6));
  if (h.port) *nh.mutable_lrport_id() = PortId();
  if (h.blackhole) nh.set_blackhole(*h.blackhole);
  return nh;
}
v3::FibMsg Fib(const v3::IpPrefixMsg& prefix, const std::vector<Hop>& hops) {
  v3::FibMsg f;
  *f.mutable_prefix() = prefix;
  for (const Hop& h : hops) *f.add_nh() = NextHop(h);
  return f;
}
v3::FibMsg Hops(const std::vector<Hop>& hops) { return Fib(v3::IpPrefixMsg(), hops); }
// `n` IPv4 gateways `base` + 1, + 2...
v3::FibMsg Gateways(const v3::IpPrefixMsg& prefix, int n, uint32_t base = 0x0a000000u) {
  std::vector<Hop> hops;
  for (int i = 1; i <= n; ++i) hops.push_back({.ipv4 = base + static_cast<uint32_t>(i)});
  return Fib(prefix, hops);
}

// The next hops of `fib` from `from` on.
v3::FibMsg Tail(const v3::FibMsg& fib, int from) {
  v3::FibMsg out;
  for (int i = from; i < fib.nh_size(); ++i) *out.add_nh() = fib.nh(i);
  return out;
}

// A next-hop entry: type, the interface field, address length, address.
std::string Entry(const char* type, const char* lif, const std::string& address) {
  std::string name = lif;
  name.resize(GNR_NAME_LEN, '\0');
  return std::string(type) + " " + ozn::testing::ToHex(name) + (address.size() == 8 ? " 04 " : " 10 ") + address + " ";
}

// 10.2.0.0/16 through the gateways 10.0.1.11 to 10.0.1.18, for router
// 0x1001: a 575-byte entry and a 564-byte attribute, whose length bytes
// hold 0x3f and 0x34.
std::string EightGateways() {
  std::string s = "0005 024b 00001001 0000 0001 3f 01 02 01 0000 10 0a020000 03 34 00 08 ";
  for (int n = 11; n <= 18; ++n) s += Entry("01", "", "0a0001" + ozn::testing::ToHex(std::string(1, char(n))));
  return s;
}
// The same route's gateways 10.0.1.17 and 10.0.1.18 removed.
std::string RemoveTwo() {
  return "0014 00a4 00001001 0001 0000 98 02 01 10 00 02 0000 0a020000 " + Entry("01", "", "0a000111") +
         Entry("01", "", "0a000112");
}

Bytes Taken(uint8_t* record) {
  if (record == nullptr) return {};
  Bytes b(record, record + GetTlvLength(record));
  std::free(record);
  return b;
}

TEST(GnrRouteTest, FibsAndPrefixesGiveTheirRecords) {
  struct Case {
    const char* what;
    std::function<uint8_t*()> build;
    std::string bytes;
    const char* logged;
  } cases[] = {
      {"10.1.2.0/24 without next hops", [] { return GNRRouteAddPB2TLV(0x1388, Fib(Prefix4(0x0a010200, 24), {})); },
       "00 05 00 1B 00 00 13 88 00 00 00 01 0F 01 02 01 00 00 18 0A 01 02 00 03 04 00 00",
       " GNRRouteAddPB2TLV, Enter: gnrId: 5000, destination: 10.1.2.0/24, num_next_hops: 0"},
      {"a gateway through a port, with the port's id text NUL-filled",
       [] { return GNRRouteAddPB2TLV(7, Fib(Prefix4(0xc0a80000, 16), {{.ipv4 = 0x0a000001, .port = true}})); },
       "0005 0061 00000007 0000 0001 55 01 02 01 0000 10 c0a80000 03 4a 00 01 " +
           Entry("01", kPortText, "0a000001"),
       "  Egress Interface: 00112233-4455-6677-8899-aabbccddeeff"},
      {"null route with an address, interface route, and a gateway not blackholed",
       [] {
         return GNRRouteAddPB2TLV(7, Fib(Prefix4(0x0a000000, 8), {{.ipv4 = 0x01020304, .blackhole = true},
                                                                   {.port = true},
                                                                   {.ipv4 = 0x0a000009, .blackhole = false}}));
       },
       "0005 00ed 00000007 0000 0001 e1 01 02 01 0000 08 0a000000 03 d6 00 03 " + Entry("04", "", "01020304") +
           Entry("03", kPortText, "00000000") + Entry("01", "", "0a000009"),
       "  next_hop_ip: 10.0.0.9"},
      {"eight gateways: the entry and attribute length bytes wrap",
       [] { return GNRRouteAddPB2TLV(0x1001, Gateways(Prefix4(0x0a020000, 16), 8, kGatewayBase)); },
       EightGateways(), " num_next_hops: 8"},
      {"two of the eight gateways removed",
       [] { return GNRRouteNHUpdatePB2TLV(0x1001, Prefix4(0x0a020000, 16), v3::FibMsg(), Tail(Gateways(v3::IpPrefixMsg(), 8, kGatewayBase), 6));
       },
       RemoveTwo(), "  del_next_hop_ip: 10.0.1.18"},
      {"IPv6 route, a next hop with only an IPv4 address",
       [] {
         return GNRRouteAddPB2TLV(7, Fib(Prefix6("20010db8000100000000000000000000", 64), {{.ipv4 = 0x0a000001}}));
       },
       "0005 0079 00000007 0000 0001 6d 01 18 01 0000 40 20010db8000100000000000000000000 03 56 00 01 " +
           Entry("01", "", "00000000000000000000000000000000"),
       " destination: 2001:db8:1::/64, num_next_hops: 1"},
      {"IPv4 delete", [] { return GNRRouteDelPB2TLV(0x1388, Prefix4(0x0a010200, 24)); },
       "0005 0014 00001388 0001 0000 08 02 01 18 0a010200", " GNRRouteDelPB2TLV, del_route: 10.1.2.0"},
      {"IPv6 delete", [] { return GNRRouteDelPB2TLV(7, Prefix6("fd000000000000000000000000000001", 128)); },
       "0005 0020 00000007 0001 0000 14 18 01 80 fd000000000000000000000000000001",
       " GNRRouteDelPB2TLV, del_routev6: fd00::1"},
      {"next hops added and removed: a removed one carries no interface",
       [] {
         return GNRRouteNHUpdatePB2TLV(7, Prefix4(0x0a010000, 16), Hops({{.ipv4 = 0x0a000002, .port = true}}),
                                       Hops({{.ipv4 = 0x0a000001, .port = true}}));
       },
       "0014 00a4 00000007 0001 0000 98 02 01 10 01 01 0000 0a010000 " + Entry("01", kPortText, "0a000002") +
           Entry("01", "", "0a000001"),
       "Egress Interface: 00112233"},
      {"IPv6 next hop removed",
       [] {
         return GNRRouteNHUpdatePB2TLV(7, Prefix6("20010db8000000000000000000000000", 32), v3::FibMsg(),
                                       Hops({{.ipv6 = "fe800000000000000000000000000001"}}));
       },
       "0014 0076 00000007 0001 0000 6a 18 01 20 00 01 0000 20010db8000000000000000000000000 " +
           Entry("01", "", "fe800000000000000000000000000001"),
       "  del_next_hop_ipv6: fe80::1"},
  };
  for (const Case& c : cases) {
    ozn::testing::ScopedLevel level(cfgAgentLogLevel, LEVEL_INFO);
    ozn::testing::LogCapture log;
    const Bytes got = Taken(c.build());
    EXPECT_EQ(ozn::testing::ToHex(got.data(), got.size(), " "),
              ozn::testing::ToHex(Hex(c.bytes).data(), Hex(c.bytes).size(), " "))
        << c.what;
    EXPECT_NE(log.Stop().find(c.logged), std::string::npos) << c.what;
  }
}

// Each record of a split fits an UPDATE; together they carry every next
// hop once, in order, the added ones before the removed ones.
TEST(GnrRouteTest, RoutesTooBigForOneUpdateSplitOverRecordsThatFit) {
  EXPECT_EQ(GnrRouteAddMaxNextHops(false), 58u);
  EXPECT_EQ(GnrRouteAddMaxNextHops(true), 49u);
  EXPECT_EQ(GnrRouteNhUpdateMaxNextHops(false), 58u);
  EXPECT_EQ(GnrRouteNhUpdateMaxNextHops(true), 49u);
  v3::FibMsg v6 = Fib(Prefix6("20010db8000000000000000000000000", 48), {});
  for (int i = 0; i < 50; ++i) *v6.add_nh() = NextHop({.ipv6 = "fe80000000000000000000000000" + std::string(4, "0123456789"[i % 10])});
  v3::FibMsg removed = Gateways(Prefix4(0, 0), 30);
  struct WantedRecord {
    uint16_t type;
    size_t added, removed;
  };
  struct Case {
    const char* what;
    std::function<std::vector<uint8_t*>()> build;
    std::vector<WantedRecord> records;
  } cases[] = {
      {"58 IPv4 gateways: one add",
       [] { return BuildRouteAddRecords(7, Gateways(Prefix4(0x0a000000, 8), 58)); },
       {{GNR_REC_ROUTE_UPDATE, 58, 0}}},
      {"300 IPv4 gateways, more than a count byte holds",
       [] { return BuildRouteAddRecords(7, Gateways(Prefix4(0x0a000000, 8), 300)); },
       {{GNR_REC_ROUTE_UPDATE, 58, 0},
        {GNR_REC_ROUTE_NH_UPDATE, 58, 0},
        {GNR_REC_ROUTE_NH_UPDATE, 58, 0},
        {GNR_REC_ROUTE_NH_UPDATE, 58, 0},
        {GNR_REC_ROUTE_NH_UPDATE, 58, 0},
        {GNR_REC_ROUTE_NH_UPDATE, 10, 0}}},
      {"50 IPv6 next hops", [&] { return BuildRouteAddRecords(7, v6); },
       {{GNR_REC_ROUTE_UPDATE, 49, 0}, {GNR_REC_ROUTE_NH_UPDATE, 1, 0}}},
      {"40 added and 30 removed",
       [&] { return BuildRouteNhUpdateRecords(7, Prefix4(0x0a000000, 8), Gateways(Prefix4(0, 0), 40), removed); },
       {{GNR_REC_ROUTE_NH_UPDATE, 40, 18}, {GNR_REC_ROUTE_NH_UPDATE, 0, 12}}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t*> records = c.build();
    ASSERT_EQ(records.size(), c.records.size()) << c.what;
    uint32_t nextAdded = 1, nextRemoved = 1;
    for (size_t i = 0; i < records.size(); ++i) {
      const Bytes r = Taken(records[i]);
      const bool add = r[1] == GNR_REC_ROUTE_UPDATE;
      const bool v4 = (add ? r[14] : r[13]) == GNR_AF_IPV4;
      const size_t entry = v4 ? 70 : 82, head = add ? (v4 ? 27 : 39) : (v4 ? 24 : 36);
      const WantedRecord& want = c.records[i];
      EXPECT_EQ(testing::Gnl2Peer::Get16(r.data()), want.type) << c.what << " " << i;
      EXPECT_LE(r.size() + GNR_HEADER_LEN, GNR_MAX_UPDATE_LEN) << c.what << " " << i;
      EXPECT_EQ(r.size(), head + entry * (want.added + want.removed)) << c.what << " " << i;
      EXPECT_EQ(add ? r[head - 1] : r[16], want.added) << c.what << " " << i;
      if (!add) {
        EXPECT_EQ(r[17], want.removed) << c.what << " " << i;
      }
      // IPv4 gateways run on across the records, the removed ones after the
      // added ones.
      for (size_t k = 0; v4 && k < want.added + want.removed; ++k) {
        const uint32_t gateway = testing::Gnl2Peer::Get32(r.data() + head + k * entry + 66) - 0x0a000000u;
        EXPECT_EQ(gateway, k < want.added ? nextAdded++ : nextRemoved++) << c.what << " record " << i << " hop " << k;
      }
    }
  }
}

TEST(GnrRouteTest, NoRecordForAPrefixWithoutFamilyOrCountsPastAByte) {
  ozn::testing::ScopedLevel level(cfgAgentLogLevel, LEVEL_INFO);
  ozn::testing::LogCapture log;
  v3::IpPrefixMsg none;
  none.set_prefix_length(24);
  EXPECT_EQ(GNRRouteAddPB2TLV(7, Fib(none, {{.ipv4 = 1}})), nullptr);
  EXPECT_EQ(GNRRouteDelPB2TLV(7, none), nullptr);
  EXPECT_EQ(GNRRouteNHUpdatePB2TLV(7, none, Hops({{.ipv4 = 1}}), v3::FibMsg()), nullptr);
  EXPECT_TRUE(BuildRouteAddRecords(7, Fib(none, {})).empty());
  EXPECT_TRUE(BuildRouteNhUpdateRecords(7, none, Gateways(none, 100), v3::FibMsg()).empty());
  EXPECT_EQ(GNRRouteAddPB2TLV(7, Gateways(Prefix4(0x0a000000, 8), 256)), nullptr);
  EXPECT_EQ(GNRRouteNHUpdatePB2TLV(7, Prefix4(0x0a000000, 8), v3::FibMsg(), Gateways(none, 256)), nullptr);
  uint8_t* full = GNRRouteNHUpdatePB2TLV(7, Prefix4(0x0a000000, 8), Gateways(none, 255), Gateways(none, 255));
  ASSERT_NE(full, nullptr) << "255 of each still fits the counts";
  EXPECT_EQ(GetTlvLength(full), 24 + 70 * 510);
  std::free(full);
  const std::string text = log.Stop();
  for (const char* line : {" GNRRouteAddPB2TLV, Received Route Update without any prefix, returning",
                           " GNRRouteDelPB2TLV, Received Route Update for unknown address family, returning",
                           " GNRRouteNHUpdatePB2TLV, Received Route Update for unknown address family, returning",
                           "errorCode=\"LCP00028\"]  GNRRouteAddPB2TLV, 256 next hops do not fit one record"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

}  // namespace
}  // namespace CfgAgent
