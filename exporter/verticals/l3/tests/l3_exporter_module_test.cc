// The routing vertical against the router module in a running hxkhost:
// router instances, LIFs, routes and neighbours are made through libgnrb,
// and what the vertical answers is what the module holds.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <endian.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "exporter/aggsvc/stores/proto_store.h"
#include "exporter/aggsvc/tests/keeping_client.h"
#include "exporter/verticals/l3/l3_exporter.h"
#include "gnrbmgmt/gnrhxk.h"
#include "mgmt/gnrb/tests/router_host_suite.h"

namespace ozn::exporter {
namespace {

namespace agg = talvor::ozn::agg_service;
using pulltest::KeepingClient;
using pulltest::StatusPull;

constexpr char kLifA[] = "0a000000-0000-0000-0000-00000000000a";
constexpr char kLifB[] = "0b000000-0000-0000-0000-00000000000b";
constexpr char kUuidRouter[] = "7e000000-0000-0000-0000-0000000000e7";
constexpr uint32_t kUuidRouterId = 8;

class L3ExporterModuleTest : public gnrbtest::RouterPortHostSuite<L3ExporterModuleTest> {
 public:
  static constexpr char kHostName[] = "exl3-l3-module";
  // The host switch the router's LIFs stand on, and the port the module
  // opens there.
  static constexpr char kHostSwitch[] = "3e 11 22 33 44 55 66 77-88 99 aa bb cc dd ee f3";
  static constexpr char kRouterPort[] = "exl3-rtr";

 protected:
  void SetUp() override {
    RouterPortHostSuite::SetUp();
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 0xa};
    ASSERT_EQ(GNRHXK_SetLif(kLifA, kHostSwitch, inet_addr("10.0.0.1"), inet_addr("255.255.255.0"), 1, 10, 0, 0, kInstance,
                            mac),
              0)
        << errno;
    ASSERT_EQ(GNRHXK_SetLif(kLifB, kHostSwitch, inet_addr("10.0.1.1"), inet_addr("255.255.255.0"), 1, 11, 0, 0, kInstance,
                            mac),
              0)
        << errno;
  }
  void TearDown() override {
    EXPECT_EQ(GNRHXK_DelLif(kLifA, kHostSwitch, kInstance), 0) << errno;
    EXPECT_EQ(GNRHXK_DelLif(kLifB, kHostSwitch, kInstance), 0) << errno;
    RouterPortHostSuite::TearDown();
  }

  std::shared_ptr<L3Exporter> Exporter(uint32_t major, uint32_t minor) {
    auto e = std::make_shared<L3Exporter>();
    e->mpMajorVersion = major;
    e->mpMinorVersion = minor;
    return e;
  }
};

PullTargetList Targets(const std::vector<std::string>& ids) {
  PullTargetList list;
  for (const std::string& id : ids) list.push_back(std::make_shared<PullTarget>(id));
  return list;
}

const TargetStatsMap* StoreOf(const std::shared_ptr<ProtoStoreFactoryImpl>& f, const std::string& type,
                              const std::string& id) {
  auto coll = f->CurStatsMap()->find(TargetMetaData(type, "", ""));
  if (coll == f->CurStatsMap()->end() || coll->second->count(id) == 0) return nullptr;
  return dynamic_cast<const TargetStatsMap*>(coll->second->at(id).get());
}

const TargetStatsMap* VectorStoreOf(const std::shared_ptr<ProtoStoreFactoryImpl>& f, const std::string& id) {
  auto coll = f->CurStatsMapNew()->find(TargetMetaDataNew(1, ""));
  if (coll == f->CurStatsMapNew()->end() || coll->second->count(id) == 0) return nullptr;
  return dynamic_cast<const TargetStatsMap*>(coll->second->at(id).get());
}

// The managers' version picks the counter form; bad and unknown targets
// are skipped with their lines, the rest served.
TEST_F(L3ExporterModuleTest, PortCountersInTheFormOfEachVersion) {
  const std::string tooLong(48, 'x');
  struct Case {
    uint32_t major, minor;
    bool vector;
  } const cases[] = {{0, 0, false}, {2, 3, false}, {2, 4, true}, {3, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    auto exporter = Exporter(c.major, c.minor);
    auto factory = std::make_shared<ProtoStoreFactoryImpl>();
    testing::LogCapture capture(OZN_DEBUG);
    exporter->UpdatePollStatistics(POLL_STAT_SUMMATION, factory);
    std::string text = capture.Stop();
    for (const char* lif : {kLifA, kLifB}) {
      if (c.vector) {
        const TargetStatsMap* s = VectorStoreOf(factory, lif);
        ASSERT_NE(s, nullptr) << text;
        EXPECT_EQ(*s->statsVector, std::vector<int64_t>(6, 0));
      } else {
        const TargetStatsMap* s = StoreOf(factory, L3Exporter::kPortTargetType, lif);
        ASSERT_NE(s, nullptr) << text;
        EXPECT_EQ(s->statsMap->size(), 6u);
        EXPECT_EQ(s->statsMap->count("tx_packets_total"), 1u);
        EXPECT_EQ(s->statsMap->count("rx_packets_dropped"), 1u);
      }
    }

    // On demand: one good, one unknown, one empty, one too long.
    TargetContextList older;
    for (const std::string& id : {std::string(kLifA), std::string("lif-unknown"), std::string(), tooLong}) {
      older.push_back(std::make_shared<TargetContext>(TargetContext{id, TargetMetaData("LogicalRouterPort", "", "")}));
    }
    older.push_back(nullptr);
    factory = std::make_shared<ProtoStoreFactoryImpl>();
    testing::LogCapture onDemand(OZN_DEBUG);
    exporter->UpdateOnDemandStatistics(older, factory);
    text = onDemand.Stop();
    ASSERT_NE(StoreOf(factory, "LogicalRouterPort", kLifA), nullptr) << text;
    EXPECT_EQ(StoreOf(factory, "LogicalRouterPort", "lif-unknown"), nullptr);
    EXPECT_NE(text.find("Failed to find LR port lif-unknown in map"), std::string::npos) << text;
    EXPECT_NE(text.find("Bad target of length 0"), std::string::npos);
    EXPECT_NE(text.find("Bad target of length 48"), std::string::npos);
    for (int k : {2, 3, 4}) {
      EXPECT_NE(text.find("Bad PullTarget in targetIdList[" + std::to_string(k) + "]"), std::string::npos) << k;
    }

    // The newer form serves stat type 1 only.
    TargetContextNewList newer = {
        std::make_shared<TargetContextNew>(TargetContextNew{kLifA, TargetMetaDataNew(1, "")}),
        std::make_shared<TargetContextNew>(TargetContextNew{kLifB, TargetMetaDataNew(2, "")})};
    factory = std::make_shared<ProtoStoreFactoryImpl>();
    testing::LogCapture newerLog(OZN_DEBUG);
    exporter->UpdateOnDemandStatistics(newer, factory);
    text = newerLog.Stop();
    EXPECT_NE(VectorStoreOf(factory, kLifA), nullptr);
    EXPECT_EQ(VectorStoreOf(factory, kLifB), nullptr);
    EXPECT_NE(text.find(std::string("unexpected target type: 2, LR port:") + kLifB), std::string::npos) << text;
  }
  auto overwrite = std::make_shared<ProtoStoreFactoryImpl>();
  Exporter(2, 4)->UpdatePollStatistics(POLL_STAT_OVERWRITE, overwrite);
  EXPECT_TRUE(overwrite->CurStatsMapNew()->empty());
  EXPECT_TRUE(overwrite->CurStatsMap()->empty());
}

// A LIF met in two instances belongs to the one listed later.
TEST_F(L3ExporterModuleTest, LifsMapToTheirInstances) {
  ASSERT_EQ(GNRHXK_SetGnrInstance(kUuidRouter, kUuidRouterId, "02:00:00:00:00:08", 2), 0) << errno;
  const uint8_t mac[6] = {2, 0, 0, 0, 0, 0xc};
  ASSERT_EQ(GNRHXK_SetLif(kLifA, kHostSwitch, inet_addr("10.0.2.1"), inet_addr("255.255.255.0"), 1, 12, 0, 0, kUuidRouter,
                          mac),
            0)
      << errno;
  LifRouterMap map;
  L3Exporter::GetLifIdToGnrIdMap(map);
  std::vector<std::string> instances;
  ASSERT_EQ(L3Exporter::FetchGnrInstanceList(instances), 0);
  ASSERT_EQ(instances.size(), 2u);
  EXPECT_EQ(map.at(kLifA), instances.back());
  EXPECT_EQ(map.at(kLifB), kInstance);
  std::vector<std::string> all;
  ASSERT_TRUE(L3Exporter().GetAllLifIds(all));
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(GNRHXK_DelLif(kLifA, kHostSwitch, kUuidRouter), 0) << errno;
  EXPECT_EQ(GNRHXK_DelGnrInstance(kUuidRouter), 0) << errno;
}

std::vector<std::string> Networks(const l3msg::RouteTableMsg& m) {
  std::vector<std::string> n;
  for (const auto& r : m.routes()) n.push_back(r.network());
  return n;
}

// Names or uuids by version; filters; unknown and empty routers.
TEST_F(L3ExporterModuleTest, RouteTablesByVersionFilterAndTarget) {
  char failure[GNRHXK_FAILURE_TEXT_LEN];
  ASSERT_EQ(GNRHXK_SetRoute(inet_addr("20.0.0.0"), inet_addr("255.255.255.0"), inet_addr("10.0.0.9"), kLifA, kInstance,
                            0, failure),
            0)
      << failure;
  ASSERT_EQ(GNRHXK_SetRoutev6(htobe64(0x20010db800000000ull), 0, 64, 0, 0, kLifB, kInstance), 0) << errno;
  ASSERT_EQ(GNRHXK_SetGnrInstance(kUuidRouter, kUuidRouterId, "02:00:00:00:00:08", 2), 0) << errno;

  auto named = Exporter(2, 3);
  MsgList<l3msg::RouteTableMsg> out;
  named->UpdateRouteTable(Targets({std::string(kInstance) + ";network=20.0.0.0/24", kInstance,
                                   std::string(kInstance) + ";;network=20.0.0.0/24", "green", ""}),
                          out);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(Networks(*out[0]), std::vector<std::string>{"20.0.0.0/24"});
  EXPECT_GT(out[1]->routes_size(), 1) << "the connected subnets and both families";
  EXPECT_EQ(out[2]->routes_size(), out[1]->routes_size());
  EXPECT_EQ(out[0]->lrouter_id(), kInstance);
  EXPECT_FALSE(out[0]->has_error());
  const auto& user = out[0]->routes(0);
  EXPECT_EQ(user.next_hop(), "10.0.0.9");
  EXPECT_EQ(user.logical_router_port_id(), kLifA);
  EXPECT_FALSE(user.has_lrouter_port_uuid());
  bool v6 = false;
  for (const auto& r : out[1]->routes()) {
    if (r.network() != "2001:db8::/64") continue;
    v6 = true;
    EXPECT_EQ(r.next_hop(), "::");
    EXPECT_EQ(r.logical_router_port_id(), kLifB);
  }
  EXPECT_TRUE(v6) << out[1]->DebugString();
  for (size_t i : {3u, 4u}) {
    EXPECT_EQ(out[i]->error().code(), agg::ErrorMsg::NOT_FOUND) << i;
    EXPECT_GT(out[i]->timestamp(), 0) << i;
    EXPECT_EQ(out[i]->routes_size(), 0) << i;
  }
  EXPECT_EQ(out[3]->lrouter_id(), "green");

  // From 2.4 ids go as uuids; a text that is none leaves its field unset.
  // A LIF named otherwise than by a uuid, with its connected subnet.
  const uint8_t mac[6] = {2, 0, 0, 0, 0, 0xd};
  ASSERT_EQ(GNRHXK_SetLif("plain-lif", kHostSwitch, inet_addr("10.9.0.1"), inet_addr("255.255.0.0"), 1, 19, 0, 0,
                          kUuidRouter, mac),
            0)
      << errno;
  auto vector = Exporter(2, 4);
  out.clear();
  testing::LogCapture capture(OZN_INFO);
  vector->UpdateRouteTable(Targets({std::string(kInstance) + ";network=20.0.0.0/24", kUuidRouter, ""}), out);
  const std::string text = capture.Stop();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_FALSE(out[0]->has_lrouter_uuid());
  EXPECT_FALSE(out[0]->has_lrouter_id());
  EXPECT_NE(text.find(std::string("Router id ") + kInstance + " is not a uuid"), std::string::npos) << text;
  EXPECT_NE(text.find("errorCode=\"MPA12102\""), std::string::npos);
  ASSERT_EQ(out[0]->routes_size(), 1);
  EXPECT_EQ(out[0]->routes(0).lrouter_port_uuid().left(), 0x0a00000000000000ull);
  EXPECT_EQ(out[0]->routes(0).lrouter_port_uuid().right(), 0x0aull);
  EXPECT_FALSE(out[0]->routes(0).has_logical_router_port_id());
  EXPECT_EQ(out[1]->lrouter_uuid().left(), 0x7e00000000000000ull);
  EXPECT_EQ(GNRHXK_DelLif("plain-lif", kHostSwitch, kUuidRouter), 0) << errno;
  EXPECT_FALSE(out[1]->has_error());
  ASSERT_EQ(out[1]->routes_size(), 1) << out[1]->DebugString();
  EXPECT_EQ(out[1]->routes(0).network(), "10.9.0.0/16");
  EXPECT_EQ(out[1]->routes(0).route_type(), "CONNECTED");
  EXPECT_FALSE(out[1]->routes(0).has_lrouter_port_uuid());
  EXPECT_FALSE(out[1]->routes(0).has_logical_router_port_id());
  EXPECT_NE(text.find("LR port plain-lif is not a uuid"), std::string::npos) << text;
  EXPECT_FALSE(out[2]->has_lrouter_uuid());
  EXPECT_EQ(out[2]->error().code(), agg::ErrorMsg::NOT_FOUND);
  EXPECT_EQ(GNRHXK_DelGnrInstance(kUuidRouter), 0) << errno;
}

TEST_F(L3ExporterModuleTest, ArpTablesInTargetOrder) {
  ASSERT_EQ(GNRHXK_SetArp(inet_addr("10.0.0.5"), "02:00:00:aa:bb:cc", kLifA, kInstance), 0) << errno;
  ASSERT_EQ(GNRHXK_SetArpv6(htobe64(0x20010db800000000ull), htobe64(5), "02:00:00:aa:bb:dd", kLifA, kInstance), 0) << errno;
  MsgList<l3msg::LogicalRouterPortArpTableMsg> out;
  Exporter(2, 4)->UpdateLogicalRouterPortArpTable(Targets({"lif-unknown", kLifA, kLifB}), out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]->error().code(), agg::ErrorMsg::NOT_FOUND);
  EXPECT_FALSE(out[0]->has_timestamp());
  // The LIF's own address, then the two set, IPv4 before IPv6.
  ASSERT_EQ(out[1]->arp_size(), 3) << out[1]->DebugString();
  EXPECT_EQ(out[1]->arp(1).ip(), "10.0.0.5");
  EXPECT_EQ(out[1]->arp(1).mac_address(), "02:00:00:aa:bb:cc");
  EXPECT_EQ(out[1]->arp(2).ip(), "2001:0db8:0000:0000:0000:0000:0000:0005");
  EXPECT_EQ(out[1]->arp(2).mac_address(), "02:00:00:aa:bb:dd");
  EXPECT_GT(out[1]->timestamp(), 0);
  EXPECT_FALSE(out[1]->has_lrouter_port_id());
  ASSERT_EQ(out[2]->arp_size(), 1) << "its own address";
  EXPECT_EQ(out[2]->arp(0).ip(), "10.0.1.1");
  EXPECT_FALSE(out[2]->has_error());
}

// Neighbours until the module's text fills the 3 MiB buffer but for less
// than a line: every one of them is answered. One more and the module
// refuses the dump, which is said and answered with no entries.
TEST_F(L3ExporterModuleTest, AFullNeighbourTextIsAnsweredWhole) {
  ASSERT_EQ(GNRHXK_SetGnrInstanceTunables(kInstance, "maxArpEntries", 40000), 0) << errno;
  std::vector<char> dump(GNRHXK_NEIGHBOURS_LEN);
  uint32_t added = 0;
  auto ipOf = [](uint32_t n) { return htonl(0x0a000000u | (n + 16)); };
  auto add = [&](uint32_t count) {
    for (uint32_t end = added + count; added < end; ++added) {
      char mac[18];
      snprintf(mac, sizeof mac, "02:00:%02x:%02x:%02x:%02x", added >> 24 & 0xff, added >> 16 & 0xff,
               added >> 8 & 0xff, added & 0xff);
      ASSERT_EQ(GNRHXK_SetArp(ipOf(added), mac, kLifA, kInstance), 0) << errno << " at " << added;
    }
  };
  // Lines of set entries are all of one width: measure it on a thousand,
  // then fill what is left but for less than a line.
  auto used = [&] {
    EXPECT_EQ(GNRHXK_GetArps(kInstance, kLifA, dump.data()), 0) << errno;
    return strnlen(dump.data(), dump.size());
  };
  const size_t before = used();
  ASSERT_NO_FATAL_FAILURE(add(1000));
  const size_t line = (used() - before) / 1000;
  ASSERT_GT(line, 0u);
  ASSERT_NO_FATAL_FAILURE(add(uint32_t((GNRHXK_NEIGHBOURS_LEN - 1 - used()) / line)));
  const size_t full = used();
  EXPECT_GE(full + line, GNRHXK_NEIGHBOURS_LEN - 1) << "full but for a line";
  const size_t lines = size_t(std::count(dump.begin(), dump.begin() + full, '\n'));

  MsgList<l3msg::LogicalRouterPortArpTableMsg> out;
  testing::LogCapture quiet(OZN_INFO);
  Exporter(2, 3)->UpdateLogicalRouterPortArpTable(Targets({kLifA}), out);
  std::string text = quiet.Stop();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(size_t(out[0]->arp_size()), lines) << text.substr(0, 2000);
  EXPECT_GT(lines, 20000u);
  EXPECT_EQ(testing::CountOf(text, "MPA12102"), 0u);

  ASSERT_NO_FATAL_FAILURE(add(1));
  out.clear();
  testing::LogCapture over(OZN_INFO);
  Exporter(2, 3)->UpdateLogicalRouterPortArpTable(Targets({kLifA}), out);
  text = over.Stop();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->arp_size(), 0);
  EXPECT_FALSE(out[0]->has_timestamp());
  EXPECT_NE(text.find(std::string("Failed to get ARP: portId ") + kLifA), std::string::npos) << text;
  EXPECT_EQ(GNRHXK_ClearArp(kInstance, kLifA), 0) << errno;
}

uint64_t Net6(uint32_t n) { return 0x20010db800000000ull | uint64_t(n) << 16; }

// The library takes up to 29,999 IPv6 routes in its larger buffer; at
// 30,000 it refuses and the table says not found, IPv4 routes kept.
TEST_F(L3ExporterModuleTest, EightThousandAndThirtyThousandIpv6Routes) {
  uint32_t added = 0;
  auto addTo = [&](uint32_t count) {
    for (; added < count; ++added) {
      ASSERT_EQ(GNRHXK_SetRoutev6(htobe64(Net6(added)), 0, 48, 0, 0, kLifB, kInstance), 0)
          << errno << " at " << added;
    }
  };
  auto table = [&] {
    MsgList<l3msg::RouteTableMsg> out;
    testing::LogCapture capture(OZN_INFO);
    Exporter(2, 3)->UpdateRouteTable(Targets({kInstance}), out);
    return std::make_pair(out.at(0), capture.Stop());
  };
  ASSERT_NO_FATAL_FAILURE(addTo(8000));
  auto [eight, text] = table();
  size_t v6 = 0;
  for (const auto& r : eight->routes()) v6 += r.network().find(':') != std::string::npos;
  EXPECT_EQ(v6, 8000u) << text;
  EXPECT_FALSE(eight->has_error());
  const int v4 = eight->routes_size() - int(v6);

  ASSERT_NO_FATAL_FAILURE(addTo(29999));
  auto [most, mostText] = table();
  EXPECT_EQ(most->routes_size() - v4, 29999) << mostText;
  EXPECT_FALSE(most->has_error());

  ASSERT_NO_FATAL_FAILURE(addTo(30000));
  auto [over, overText] = table();
  EXPECT_EQ(over->routes_size(), v4) << "the IPv4 routes stay";
  EXPECT_EQ(over->error().code(), agg::ErrorMsg::NOT_FOUND);
  EXPECT_NE(overText.find(std::string("Failed to get ipv6 route table for router ") + kInstance), std::string::npos)
      << overText;
}

// The road of a status pull: the managers' type name reaches the
// registered handler, and the version they announce picks the id form.
TEST_F(L3ExporterModuleTest, StatusPullsThroughTheClientFollowTheManagersVersion) {
  const std::string routes = "com.talvor.ozn.management.aggservice.l3.RouteTableMsg";
  auto vertical = std::make_shared<L3Exporter>();
  auto client = std::make_shared<KeepingClient>(vertical);
  vertical->RegisterCallbacks(client);
  struct Case {
    uint32_t major, minor;
    bool uuidForm;
  } const cases[] = {{2, 3, false}, {2, 4, true}, {3, 1, true}};
  for (const Case& c : cases) {
    client->sent.clear();
    client->SetMPVersion(c.major, c.minor);
    ASSERT_EQ(StatusPull(*client, routes, {kInstance, "green"}), AGG_OK);
    ASSERT_EQ(client->sent.size(), 2u);
    l3msg::RouteTableMsg blue, green;
    ASSERT_TRUE(blue.ParseFromString(client->sent[0].second));
    ASSERT_TRUE(green.ParseFromString(client->sent[1].second));
    EXPECT_EQ(client->sent[0].first, routes);
    EXPECT_EQ(blue.has_lrouter_id(), !c.uuidForm) << c.major << "." << c.minor;
    EXPECT_GT(blue.routes_size(), 0);
    EXPECT_EQ(blue.routes(0).has_lrouter_port_uuid(), c.uuidForm);
    EXPECT_EQ(blue.routes(0).has_logical_router_port_id(), !c.uuidForm);
    EXPECT_EQ(green.error().code(), agg::ErrorMsg::NOT_FOUND);
  }
  client->sent.clear();
  EXPECT_EQ(StatusPull(*client, "com.talvor.ozn.management.aggservice.l3.BgpNeighborMsg", {"x"}), AGG_FAILED);
  EXPECT_TRUE(client->sent.empty()) << "a type the host does not serve answers nothing";
}

}  // namespace
}  // namespace ozn::exporter
