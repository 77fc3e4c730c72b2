// The library against a router device served by this process: the request
// each export builds, byte for byte, and what it makes of replies the live
// module never gives (short, overlong, junk in uncopied fields).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "gnrbmgmt/gnrhxk.h"
#include "hxk/status.h"
#include "script_device.h"

namespace gnrbtest {
namespace {

using Bytes = std::vector<uint8_t>;

// The request a call should send: zero but for the fields named.
struct Image {
  Bytes bytes = Bytes(GNRHXK_REQUEST_LEN, 0);
  Image& Text(uint32_t at, const std::string& s) {
    std::memcpy(bytes.data() + at, s.data(), s.size());
    return *this;
  }
  template <typename T>
  Image& Put(uint32_t at, T v) {
    std::memcpy(bytes.data() + at, &v, sizeof v);
    return *this;
  }
};

template <typename T>
Bytes Raw(const T& record) {
  const auto* p = reinterpret_cast<const uint8_t*>(&record);
  return Bytes(p, p + sizeof record);
}

Bytes Repeat(const Bytes& one, size_t times) {
  Bytes all;
  for (size_t i = 0; i < times; ++i) all.insert(all.end(), one.begin(), one.end());
  return all;
}

bool AllZero(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

class GnrhxkDeviceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new ozn::testing::TempDir("gnrhxk-device");
    setenv("HXK_ROOT", root_->path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete root_;
    unsetenv("HXK_ROOT");
  }
  void SetUp() override { ASSERT_TRUE(dev_.registered()); }
  Sent Last() {
    auto all = dev_.sent();
    EXPECT_FALSE(all.empty());
    return all.empty() ? Sent{} : all.back();
  }
  static inline ozn::testing::TempDir* root_ = nullptr;
  ScriptDevice dev_{"ozn_gnr"};
};

// Each export's command and its whole request. Texts use the bounded copy
// (cut to the field, NUL last) except where the plain copy fills a field.
TEST_F(GnrhxkDeviceTest, RequestsAreBuiltFieldByField) {
  const std::string name70(70, 't'), lif64(64, 'l'), mac17 = "02:00:00:00:00:01";
  const uint8_t mac[6] = {2, 0, 0, 0, 0xbb, 1};
  char relay[] = "10.0.0.9,2001:db8::7";
  const GnrhxkLifPtRefEntry refs[2] = {{7, 0x0102030405060708ull}, {9, 0}};
  uint8_t v6[16];
  inet_pton(AF_INET6, "2001:db8::7", v6);
  Image relayImage = Image().Text(0, "r1").Text(192, "lif-a").Put<uint32_t>(364, 2).Put(368, inet_addr("10.0.0.9"));
  relayImage.Put<uint32_t>(384, 1).Put<uint32_t>(404, 3);
  std::memcpy(relayImage.bytes.data() + 388, v6, 16);
  struct Case {
    const char* what;
    std::function<int()> call;
    uint32_t command;
    Image want;
  } cases[] = {
      {"instance with a 17-character PMAC", [&] { return GNRHXK_SetGnrInstance("r1", 7, mac17.c_str(), 1); }, 2,
       Image().Text(0, "r1").Put<uint32_t>(64, 7).Text(140, mac17).Put<uint32_t>(160, 1)},
      {"tunable name cut to 63", [&] { return GNRHXK_SetGnrInstanceTunables("r1", name70.c_str(), 5); }, 4,
       Image().Text(0, "r1").Text(68, name70.substr(0, 63)).Put<uint32_t>(132, 5)},
      {"connection id not sent",
       [&] { return GNRHXK_PlumbGnrConnection("sw-1", "rtr-1", 99, mac17.c_str(), "srcMac", "u1,u2"); }, 15,
       Image().Text(64, "sw-1").Text(128, "rtr-1").Text(144, mac17).Text(162, "srcMac").Text(194, "u1,u2")},
      {"LIF stats", [&] { return GNRHXK_ResetLifStats("r1", "lif-a"); }, 23, Image().Text(0, "r1").Text(192, "lif-a")},
      {"DelLif: interface at 192, router at 0", [&] { return GNRHXK_DelLif("lif-a", "sw-1", "r1"); }, 19,
       Image().Text(0, "r1").Text(64, "sw-1").Text(192, "lif-a")},
      {"SetLif with its MAC",
       [&] { return GNRHXK_SetLif("lif-a", "sw-1", 0x0101000a, 0x00ffffff, 1, 10, 0x0201000a, 0x8000, "r1", mac); },
       18,
       Image().Text(0, "r1").Text(64, "sw-1").Text(192, "lif-a").Put<uint32_t>(320, 0x0101000a)
           .Put<uint32_t>(324, 0x00ffffff).Put<uint32_t>(328, 0x0201000a).Text(332, std::string(mac, mac + 6))
           .Put<uint32_t>(352, 1).Put<uint32_t>(356, 10).Put<uint32_t>(360, 0x8000)},
      {"DHCP relay: an IPv4 and an IPv6 server", [&] { return GNRHXK_ConfigureLifDhcpRelay("r1", "lif-a", relay); },
       32, relayImage},
      {"DHCP relay off", [&] { return GNRHXK_ConfigureLifDhcpRelay("r1", "lif-a", nullptr); }, 32,
       Image().Text(0, "r1").Text(192, "lif-a")},
      {"IPv6 neighbour: a 64-character interface without NUL",
       [&] { return GNRHXK_SetArpv6(0x1111, 0x2222, mac17.c_str(), lif64.c_str(), "r1"); }, 111,
       Image().Text(0, "r1").Text(64, lif64).Put<uint64_t>(128, 0x1111).Put<uint64_t>(136, 0x2222).Text(144, mac17)},
      {"proxy ARP", [&] { return GNRHXK_DelProxyArp(0x0a0a0a0a, "lif-a", "r1"); }, 38,
       Image().Text(0, "r1").Put<uint32_t>(64, 0x0a0a0a0a).Text(192, "lif-a").Put<uint8_t>(596, 1)},
      {"route with flags", [&] { return GNRHXK_SetRoute(0x32, 0xff, 0x0101000a, "Null", "r1", 3, nullptr); }, 33,
       Image().Text(0, "r1").Put<uint32_t>(64, 0x32).Put<uint32_t>(68, 0xff).Put<uint32_t>(76, 0x0101000a)
           .Put<uint32_t>(80, 3).Text(84, "Null")},
      {"IPv6 route", [&] { return GNRHXK_DelRoutev6(1, 2, 64, 3, 4, "lif-a", "r1"); }, 110,
       Image().Text(0, "r1").Put<uint64_t>(68, 1).Put<uint64_t>(76, 2).Put<uint8_t>(84, 64).Put<uint64_t>(101, 3)
           .Put<uint64_t>(109, 4).Text(117, "lif-a")},
      {"kind-4 LIF policy names its table",
       [&] { return GNRHXK_SetLifPolicy(4, "pt", 0x32, 0xff, 0, "lif-a", "r1", 12, nullptr); }, 137,
       Image().Text(0, "r1").Put<uint32_t>(64, 0x32).Put<uint32_t>(68, 0xff).Put<uint32_t>(80, 12).Text(84, "lif-a")
           .Text(148, "pt").Put<uint32_t>(216, 4)},
      {"policy", [&] { return GNRHXK_SetPolicy(12, 1, 2, 3, nullptr); }, 119,
       Image().Put<uint32_t>(64, 1).Put<uint32_t>(68, 2).Put<uint32_t>(212, 3).Put<uint32_t>(220, 12)},
      {"policy-table references", [&] { return GNRHXK_SetLifPtRef("r1", "lif-a", 2, refs, nullptr); }, 143,
       Image().Text(0, "r1").Text(192, "lif-a").Put<uint16_t>(288, 2).Put<uint64_t>(292, 7)
           .Put<uint64_t>(300, 0x0102030405060708ull).Put<uint64_t>(308, 9)},
      {"generic flush of every instance", [&] { return GNRHXK_GenericFlush(0xffffffff, 2, 1, 0, "lif-a", 9); }, 79,
       Image().Put<uint32_t>(64, 0xffffffff).Put<uint8_t>(69, 2).Put<uint8_t>(70, 1).Text(71, "lif-a")
           .Put<uint32_t>(136, 9)},
      {"bridge ports of VLAN 10, VXLAN 5001",
       [&] {
         GnrhxkList* l = nullptr;
         int rc = GNRHXK_GetBridgePorts("other", "br-1", 10, 5001, &l);
         GNRHXK_ReleaseBridgePorts(l);
         return rc;
       },
       63, Image().Text(0, "br-1").Put<uint32_t>(68, 10).Put<uint32_t>(72, 5001).Put<uint32_t>(76, 1)},
      {"bridge interface removed", [&] { return GNRHXK_SetBridgeLif("lif-b", "sw-1", 2, 5001, 9, "br-1", 0); }, 57,
       Image().Text(0, "br-1").Text(64, "sw-1").Text(192, "lif-b").Put<uint32_t>(328, 9).Put<uint32_t>(352, 2)
           .Put<uint32_t>(356, 5001)},
      {"forwarding entry", [&] { return GNRHXK_BridgeSetFdbEntry("br-1", mac17.c_str(), 10, 5001, 4, 2); }, 65,
       Image().Text(0, "br-1").Put<uint32_t>(68, 10).Put<uint32_t>(72, 5001).Put<uint32_t>(76, 1)
           .Put<uint32_t>(80, 4).Text(84, mac17).Put<uint8_t>(102, 2).Put<uint8_t>(104, 1)},
      {"bridge endpoint",
       [&] { return GNRHXK_AddBridgeEndpoint("ls", "sw-1", "ep", 2, 5001, "ls2", 10, 1, "c1", 1); }, 44,
       Image().Text(64, "sw-1").Text(128, "ep").Text(192, "ls").Text(256, "ls2").Put<uint32_t>(352, 2)
           .Put<uint32_t>(356, 5001).Put<uint16_t>(528, 10).Text(530, "c1").Put<uint8_t>(594, 1)
           .Put<uint8_t>(595, 1)},
      {"cluster node removed: no MAC", [&] { return GNRHXK_BridgeClusterNodeSet("c1", "n1", mac, 0); }, 93,
       Image().Text(0, "c1").Text(64, "n1")},
      {"cluster node added", [&] { return GNRHXK_BridgeClusterNodeSet("c1", "n1", mac, 1); }, 92,
       Image().Text(0, "c1").Text(64, "n1").Text(128, std::string(mac, mac + 6))},
      {"every cluster: name field zero",
       [&] {
         GnrhxkList* l = nullptr;
         int rc = GNRHXK_GetBridgeClusters(nullptr, &l);
         GNRHXK_ReleaseBridgeClusters(l);
         return rc;
       },
       88, Image()},
      {"remote receiver",
       [&] { return GNRHXK_AddMRoutingRemoteRcvrs("r1", 0xe0000001, 0x0a000001, mac, 5001, 3); }, 130,
       Image().Text(0, "r1").Put<uint32_t>(64, 0xe0000001).Put<uint32_t>(80, 5001).Put<uint32_t>(84, 0x0a000001)
           .Text(88, std::string(mac, mac + 6)).Put<uint32_t>(96, 3)},
      {"fast-lookup table", [&] {
         std::vector<uint8_t> buf(GNRHXK_FL_TABLE_LEN);
         return GNRHXK_DumpFLTable(3, buf.data());
       }, 71, Image().Put<uint16_t>(64, 3)},
  };
  for (const Case& c : cases) {
    dev_.Clear();
    dev_.Reply({});
    EXPECT_EQ(c.call(), 0) << c.what << ": " << errno;
    Sent s = Last();
    EXPECT_EQ(s.command, c.command) << c.what;
    EXPECT_EQ(s.arg.dataInLen, GNRHXK_REQUEST_LEN) << c.what;
    EXPECT_EQ(s.in, c.want.bytes) << c.what;
  }
}

struct Handed {
  int command;
  GNRDev_IOCData arg;
  Bytes in;
};
std::vector<Handed> g_handed;
int g_senderResult = 0;
int KeepRequest(int command, GNRDev_IOCData* request) {
  const auto* in = reinterpret_cast<const uint8_t*>(request->dataInPtr);
  g_handed.push_back({command, *request, Bytes(in, in + request->dataInLen)});
  if (g_senderResult < 0) errno = EAGAIN;
  return g_senderResult;
}

// With a sender set, the bridge commands go to it, request and all, and
// nothing reaches the device; other commands and the status read still do.
TEST_F(GnrhxkDeviceTest, BridgeCommandsGoToTheProcessSender) {
  const uint8_t mac[6] = {2, 0, 0, 0, 0, 9};
  const uint32_t labels[16] = {7};
  struct Case {
    const char* what;
    std::function<int()> call;
    int command;
    Image want;
  } cases[] = {
      {"endpoint add", [] { return GNRHXK_AddBridgeEndpoint("lsp", "", "ls", 2, 5001, "ep", 100, 1, "cl", 0); }, 44,
       Image().Text(128, "ls").Text(192, "lsp").Text(256, "ep").Put<uint32_t>(352, 2).Put<uint32_t>(356, 5001)
           .Put<uint16_t>(528, 100).Text(530, "cl").Put<uint8_t>(594, 1)},
      {"endpoint delete", [] { return GNRHXK_DelBridgeEndpoint("lsp", "ls"); }, 45,
       Image().Text(128, "ls").Text(192, "lsp")},
      {"endpoint flush start", [] { return GNRHXK_FlushBridgeEndpoint(1); }, 46, Image()},
      {"endpoint flush end", [] { return GNRHXK_FlushBridgeEndpoint(0); }, 47, Image()},
      {"replication mode", [] { return GNRHXK_SetBridgeRepMode("ls", htonl(2)); }, 48,
       Image().Text(0, "ls").Put<uint32_t>(108, htonl(2))},
      {"cluster delete", [] { return GNRHXK_BridgeClusterSet("cl", 0); }, 90, Image().Text(0, "cl")},
      {"cluster node", [&] { return GNRHXK_BridgeClusterNodeSet("cl", "tn", mac, 1); }, 92,
       Image().Text(0, "cl").Text(64, "tn").Text(128, std::string(mac, mac + 6))},
      {"BFD port plumbed", [&] { return GNRHXK_PlumbBFDPortConnection("sw", "bfdPort", mac); }, 96,
       Image().Text(64, "sw").Text(128, "bfdPort").Text(144, "02:00:00:00:00:09")},
      {"BFD port unplumbed", [] { return GNRHXK_UnPlumbBFDPortConnection("sw"); }, 97, Image().Text(64, "sw")},
      {"local transport node", [&] { return GNRHXK_BridgeLocalTransportNodeSet("tn", "sw", "bfdPort", 9, labels, 1); },
       99, Image().Text(64, "tn").Text(128, "sw").Text(192, "bfdPort").Put<uint32_t>(208, 9).Put<uint32_t>(212, 7)},
      {"cluster flush end", [] { return GNRHXK_FlushBridgeCluster(nullptr, 0); }, 103, Image()},
      {"HA profile", [] { return GNRHXK_BridgeClusterBfdHAProfileSet("cl", 1, 300, 255); }, 105,
       Image().Text(0, "cl").Put<uint8_t>(64, 1).Put<uint32_t>(68, 300).Put<uint32_t>(72, 255)},
  };
  g_handed.clear();
  g_senderResult = 0;
  GNRHXK_SetSendMsgHook(KeepRequest);
  for (const Case& c : cases) {
    dev_.Clear();
    g_handed.clear();
    EXPECT_EQ(c.call(), 0) << c.what;
    ASSERT_EQ(g_handed.size(), 1u) << c.what;
    EXPECT_EQ(g_handed[0].command, c.command) << c.what;
    EXPECT_EQ(g_handed[0].arg.dataOutLen, 0u) << c.what;
    EXPECT_EQ(g_handed[0].in, c.want.bytes) << c.what;
    EXPECT_TRUE(dev_.sent().empty()) << c.what;
  }
  g_senderResult = -1;
  errno = 0;
  EXPECT_EQ(GNRHXK_FlushBridgeEndpoint(1), -1) << "the sender's refusal is the call's";
  EXPECT_EQ(errno, EAGAIN);
  dev_.Clear();
  dev_.Reply({5, 0, 0, 0});
  uint32_t status = 0;
  ASSERT_EQ(GNRHXK_GetBridgeConfigStatus(&status), 0);
  EXPECT_EQ(status, 5u);
  ASSERT_EQ(dev_.sent().size(), 1u);
  EXPECT_EQ(dev_.sent()[0].command, 104u);
  EXPECT_EQ(dev_.sent()[0].arg.dataInLen, 0u);
  EXPECT_EQ(dev_.sent()[0].arg.dataOutLen, 4u);
  dev_.Reply({1, 0});
  EXPECT_EQ(GNRHXK_GetBridgeConfigStatus(&status), -1) << "a 2-byte status";
  EXPECT_EQ(errno, EBADMSG);
  EXPECT_EQ(status, 5u);
  ASSERT_EQ(GNRHXK_BridgeAdd("br", 1), 0) << "not a bridge command of the sender";
  EXPECT_EQ(dev_.sent().back().command, 52u);
  GNRHXK_SetSendMsgHook(nullptr);
  errno = 0;
  GNRDev_IOCData none{};
  EXPECT_EQ(GNRHXK_SendRequest(44, &none), -1);
  EXPECT_EQ(errno, ENOTCONN);
  dev_.Clear();
  EXPECT_EQ(GNRHXK_FlushBridgeEndpoint(1), 0);
  EXPECT_EQ(dev_.sent().size(), 1u) << "without a sender the device takes it";
}

// Values that are the whole input, and reads with no input at all.
TEST_F(GnrhxkDeviceTest, ValuesTravelAsTheWholeInput) {
  dev_.Reply({});
  ASSERT_EQ(GNRHXK_CPActivate(1), 0);
  Sent s = Last();
  EXPECT_EQ(s.command, 7u);
  EXPECT_EQ(s.in, (Bytes{1, 0, 0, 0}));
  dev_.Reply({9, 0, 0, 0});
  uint32_t level = 0;
  ASSERT_EQ(GNRHXK_GetStatsLevel(&level), 0);
  EXPECT_EQ(level, 9u);
  s = Last();
  EXPECT_EQ(s.command, 13u);
  EXPECT_EQ(s.arg.dataInLen, 0u);
  EXPECT_EQ(s.arg.dataInPtr, 0u);
  EXPECT_EQ(s.arg.dataOutLen, 4u);
  // The live module wants a request address for command 9: a zero value.
  dev_.Reply({2, 0, 0, 0});
  ASSERT_EQ(GNRHXK_GetLogLevel(&level), 0);
  EXPECT_EQ(level, 2u);
  EXPECT_EQ(Last().in, Bytes(4, 0));
  ASSERT_EQ(GNRHXK_PreUnload(), 0);
  EXPECT_EQ(Last().arg.dataOutLen, 0u);
}

TEST_F(GnrhxkDeviceTest, InstanceListsAreSizedForTheMaximum) {
  dev_.Reply({});
  GnrhxkList* list = nullptr;
  ASSERT_EQ(GNRHXK_GetInstances(&list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(+list->count, 0);
  EXPECT_TRUE(AllZero(list->entries, 1000 * sizeof(GnrhxkInstance)));
  EXPECT_EQ(Last().arg.dataOutLen, 131000u);
  GNRHXK_ReleaseInstances(list);

  // Junk in the reserved bytes stays behind; 1001 records give 1000.
  GnrhxkInstance one;
  std::memset(&one, 0xab, sizeof one);
  std::memcpy(one.name, "blue", 5);
  one.routerId = 7;
  dev_.Reply(Repeat(Raw(one), 1001));
  ASSERT_EQ(GNRHXK_GetInstances(&list), 0);
  ASSERT_EQ(+list->count, 1000);
  const auto* got = static_cast<const GnrhxkInstance*>(list->entries);
  EXPECT_STREQ(got[999].name, "blue");
  EXPECT_EQ(+got[999].routerId, 7u);
  EXPECT_EQ(+got[999].resPoolTag, 0xababu);
  EXPECT_EQ(got[0].reserved91[0] | got[0].reserved91[1], 0);
  GNRHXK_ReleaseInstances(list);
}

// A reply ending inside a record is refused, and nothing stays allocated.
TEST_F(GnrhxkDeviceTest, ShortRepliesAreRefused) {
  GnrhxkInstance* inst = reinterpret_cast<GnrhxkInstance*>(1);
  GnrhxkList* list = reinterpret_cast<GnrhxkList*>(1);
  GnrhxkStats* stats = reinterpret_cast<GnrhxkStats*>(1);
  GnrhxkCPSyncState* sync = reinterpret_cast<GnrhxkCPSyncState*>(1);
  GnrhxkVtepTable* vteps = reinterpret_cast<GnrhxkVtepTable*>(1);
  uint32_t count = 0;
  const Bytes threeVteps = [] {
    Bytes b(4 + 2 * GNRHXK_VTEP_ENTRY_LEN, 0);
    b[0] = 3;
    return b;
  }();
  struct Case {
    const char* what;
    Bytes reply;
    std::function<int()> call;
    std::function<bool()> cleared;
  } cases[] = {
      {"instance of 130 bytes", Bytes(130, 1), [&] { return GNRHXK_GetInstance("r1", &inst); },
       [&] { return inst == nullptr; }},
      {"instance list of 1.5 records", Bytes(196, 1), [&] { return GNRHXK_GetInstances(&list); },
       [&] { return list == nullptr; }},
      {"statistics of 667 bytes", Bytes(667, 0), [&] { return GNRHXK_GetGnrDiStats(&stats); },
       [&] { return stats == nullptr; }},
      {"sync state of 1419 bytes", Bytes(1419, 0), [&] { return GNRHXK_GetGnrInstanceCPSyncState("r1", &sync); },
       [&] { return sync == nullptr; }},
      {"three VTEPs announced, two sent", threeVteps,
       [&] { return GNRHXK_GetMRoutingRemoteRcvrs("r1", 0xe0000001, &vteps); }, [&] { return vteps == nullptr; }},
      {"policy count of 2 bytes", Bytes(2, 1), [&] { return GNRHXK_GetPolicyCount(1, &count); },
       [&] { return count == 0; }},
  };
  for (const Case& c : cases) {
    dev_.Reply(c.reply);
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(errno, EBADMSG) << c.what;
    EXPECT_TRUE(c.cleared()) << c.what;
  }
}

TEST_F(GnrhxkDeviceTest, StatisticsCarryOnlyTheSlotsOfTheirKind) {
  GnrhxkStats module;
  for (uint32_t i = 0; i < GNRHXK_STATS_SLOTS; ++i) module.slot[i] = 1000 + i;
  auto get = [&](uint32_t kind, auto fetch) {
    module.kind = kind;
    dev_.Reply(Raw(module));
    GnrhxkStats* s = nullptr;
    EXPECT_EQ(fetch(&s), 0);
    GnrhxkStats copy{};
    if (s != nullptr) copy = *s;
    GNRHXK_ReleaseStats(s);
    return copy;
  };
  GnrhxkStats di = get(3, [](GnrhxkStats** s) { return GNRHXK_GetGnrDiStats(s); });
  EXPECT_EQ(+di.kind, 3u);
  EXPECT_EQ(+di.slot[19], 1019u);
  EXPECT_TRUE(AllZero(&di.slot[20], 63 * 8));
  GnrhxkStats cp = get(0, [](GnrhxkStats** s) { return GNRHXK_GetGnrInstanceCPStats("r1", s); });
  EXPECT_EQ(+cp.slot[7], 1007u);
  EXPECT_EQ(+cp.slot[8], 0u);
  EXPECT_EQ(+cp.slot[27], 1027u);
  EXPECT_EQ(+cp.slot[28], 0u);
  GnrhxkStats lif = get(1, [](GnrhxkStats** s) { return GNRHXK_GetLifStats("r1", "lif-a", s); });
  EXPECT_EQ(+lif.slot[69], 1069u);
  EXPECT_EQ(lif.slot[70] | lif.slot[73], 0u);
  EXPECT_EQ(+lif.slot[82], 1082u);
  GnrhxkStats other = get(2, [](GnrhxkStats** s) { return GNRHXK_GetGnrDiStats(s); });
  EXPECT_EQ(+other.kind, 2u);
  EXPECT_TRUE(AllZero(other.slot, sizeof other.slot));

  GnrhxkCPSyncState state;
  std::memset(&state, 0x11, sizeof state);
  dev_.Reply(Raw(state));
  GnrhxkCPSyncState* got = nullptr;
  ASSERT_EQ(GNRHXK_GetGnrInstanceCPSyncState("r1", &got), 0);
  EXPECT_EQ(+got->entry[4].counter[8], 0u);
  EXPECT_EQ(+got->entry[4].counter[31], 0x1111111111111111ull);
  EXPECT_EQ(+got->entry[2].hostGen, 0x11111111u);
  free(got);
}

// Next hops, IPv6 addresses and references past their count stay zero,
// texts end in NUL, and bridge uplinks keep their odd offset.
TEST_F(GnrhxkDeviceTest, RecordsCopyWhatTheirCountsAnnounce) {
  GnrhxkRoute route;
  std::memset(&route, 0x5a, sizeof route);
  route.numNextHops = 2;
  dev_.Reply(Raw(route));
  GnrhxkList* routes = nullptr;
  ASSERT_EQ(GNRHXK_GetRoutes("r1", &routes), 0);
  ASSERT_EQ(+routes->count, 1);
  const auto* r = static_cast<const GnrhxkRoute*>(routes->entries);
  EXPECT_EQ(+r->nextHop[1].gateway, 0x5a5a5a5au);
  EXPECT_EQ(strlen(r->nextHop[1].lif), 63u);
  EXPECT_TRUE(AllZero(&r->nextHop[2], 6 * sizeof(GnrhxkNextHop)));
  EXPECT_TRUE(AllZero(r->nextHop[0].reserved, 4));
  EXPECT_TRUE(AllZero(&r[1], 7999 * sizeof(GnrhxkRoute)));
  GNRHXK_ReleaseRoutes(routes);

  GnrhxkLif lif;
  std::memset(&lif, 0x33, sizeof lif);
  lif.numIpv6 = 2;
  dev_.Reply(Raw(lif));
  GnrhxkLif* one = nullptr;
  ASSERT_EQ(GNRHXK_GetLif("r1", "lif-a", &one), 0);
  EXPECT_EQ(+one->relay[7].type, 0x33333333u);
  EXPECT_EQ(+one->ipv6[1].prefixLen, 0x33333333u);
  EXPECT_TRUE(AllZero(one->ipv6[1].reserved, 3));
  EXPECT_TRUE(AllZero(&one->ipv6[2], 8 * sizeof(GnrhxkLifIpv6)));
  EXPECT_EQ(+one->raMode, 0x33);
  GNRHXK_ReleaseLif(one);

  GnrhxkBridgeInstance bridge;
  std::memset(&bridge, 0x44, sizeof bridge);
  bridge.numUplinks = 2;
  dev_.Reply(Raw(bridge));
  GnrhxkBridgeInstance* b = nullptr;
  ASSERT_EQ(GNRHXK_GetBridgeInstance("br-1", &b), 0);
  uint32_t uplinks;
  std::memcpy(&uplinks, reinterpret_cast<const uint8_t*>(b) + 293, 4);
  EXPECT_EQ(uplinks, 2u);
  EXPECT_TRUE(AllZero(b->reserved, 8));
  EXPECT_EQ(strlen(b->switchName), 80u);
  GNRHXK_ReleaseBridgeInstance(b);
}

// The two-step IPv6 route list sizes its buffer from the module's count.
TEST_F(GnrhxkDeviceTest, Ipv6RouteBufferFollowsTheCount) {
  auto le32 = [](uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
  struct Case {
    uint32_t routes, wantBuffer;
  } cases[] = {{7999, 6208000}, {8000, 23280000}};
  for (const Case& c : cases) {
    dev_.Clear();
    dev_.ReplyEach({le32(c.routes), Bytes(2 * GNRHXK_ROUTE6_RECORD_LEN + 5, 1)});
    void* buffer = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(GNRHXK_GetRoutesv6("r1", &buffer, &count), 0) << c.routes;
    EXPECT_EQ(count, 2u);
    auto sent = dev_.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].command, 114u);
    EXPECT_EQ(sent[1].command, 113u);
    EXPECT_EQ(sent[1].arg.dataOutLen, c.wantBuffer);
    free(buffer);
  }
  dev_.Clear();
  dev_.Reply(le32(30000));
  void* buffer = reinterpret_cast<void*>(1);
  uint32_t count = 5;
  EXPECT_EQ(GNRHXK_GetRoutesv6("r1", &buffer, &count), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(dev_.sent().size(), 1u) << "command 113 not sent";
}

TEST_F(GnrhxkDeviceTest, CountsFromReturnedLengths) {
  dev_.Reply(Bytes(470, 1));
  Bytes all(940000);
  uint32_t count = 0;
  ASSERT_EQ(GNRHXK_GetBeAll(all.data(), uint32_t(all.size()), &count), 0);
  EXPECT_EQ(count, 2u);
  dev_.Reply({0, 0, 0, 0});
  GnrhxkVtepTable* vteps = nullptr;
  ASSERT_EQ(GNRHXK_GetMRoutingRemoteRcvrs("r1", 0xe0000001, &vteps), 0);
  EXPECT_EQ(+vteps->count, 0);
  GNRHXK_ReleaseVTEPTable(vteps);
}

// The module copies back only what it wrote: the rest of a caller's buffer
// reads zero, not what the previous call left there.
TEST_F(GnrhxkDeviceTest, CallersBuffersHoldOnlyThisAnswer) {
  std::vector<char> text(GNRHXK_PMAC_LIST_LEN, 'x');
  dev_.Reply({'a', 'b'});
  ASSERT_EQ(GNRHXK_GetPmac(text.data()), 0);
  EXPECT_STREQ(text.data(), "ab");
  EXPECT_TRUE(AllZero(text.data() + 2, text.size() - 2));
  dev_.Reply({});
  Bytes neighbours(GNRHXK_NEIGHBOURS_LEN, 0xee);
  ASSERT_EQ(GNRHXK_GetArpsv6("r1", nullptr, neighbours.data()), 0);
  EXPECT_TRUE(AllZero(neighbours.data(), neighbours.size()));
}

// The failure buffer is zeroed before the call and holds the module's reason
// after a rejection; the module's status comes back as errno.
TEST_F(GnrhxkDeviceTest, RejectionsExplainThemselves) {
  char failure[GNRHXK_FAILURE_TEXT_LEN];
  std::memset(failure, 'x', sizeof failure);
  dev_.Reply({});
  ASSERT_EQ(GNRHXK_SetRoute(1, 2, 3, nullptr, "r1", 0, failure), 0);
  EXPECT_TRUE(AllZero(failure, sizeof failure));
  EXPECT_EQ(Last().arg.dataOutLen, GNRHXK_FAILURE_TEXT_LEN);
  const std::string reason = "Gateway is invalid";
  dev_.Fail(HXK_BAD_PARAM, Bytes(reason.begin(), reason.end() + 1));
  EXPECT_EQ(GNRHXK_SetRoute(1, 2, 3, nullptr, "r1", 0, failure), -1);
  EXPECT_EQ(errno, hxk_StatusToErrno(HXK_BAD_PARAM));
  EXPECT_STREQ(failure, reason.c_str());
}

// Refused before anything is sent.
TEST_F(GnrhxkDeviceTest, BadArgumentsSendNothing) {
  char nine[] = "1.1.1.1,1.1.1.2,1.1.1.3,1.1.1.4,1.1.1.5,1.1.1.6,1.1.1.7,1.1.1.8,1.1.1.9";
  char bad[] = "10.0.0.1,not-an-address";
  GnrhxkList* list = nullptr;
  GnrhxkInstance* inst = nullptr;
  struct Case {
    const char* what;
    int got;
  } cases[] = {
      {"instance without a name", GNRHXK_GetInstance(nullptr, &inst)},
      {"level without a pointer", GNRHXK_GetLogLevel(nullptr)},
      {"nine relay servers", GNRHXK_ConfigureLifDhcpRelay("r1", "lif-a", nine)},
      {"a relay server that is no address", GNRHXK_ConfigureLifDhcpRelay("r1", "lif-a", bad)},
      {"kind-4 policies without a table", GNRHXK_GetLifPolicies("r1", 4, nullptr, &list)},
      {"kind-4 policy without a table", GNRHXK_DelLifPolicy(4, nullptr, 0, 0, 0, nullptr, "r1", 1, nullptr)},
      {"21 references", GNRHXK_SetLifPtRef("r1", "lif-a", 21, nullptr, nullptr)},
      {"a bridge setting that is another command", GNRHXK_BridgeSetConfig("br-1", 33, 1)},
      {"route without a router", GNRHXK_SetRoute(1, 2, 3, nullptr, nullptr, 0, nullptr)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, -1) << c.what;
  }
  EXPECT_EQ(inst, nullptr);
  EXPECT_EQ(list, nullptr);
  EXPECT_TRUE(dev_.sent().empty());
  errno = 0;
  EXPECT_EQ(GNRHXK_GetInstance(nullptr, &inst), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Without the device every kind of call fails with the open's errno and
// leaves no result.
TEST(GnrhxkNoDeviceTest, EveryCallFailsWithTheOpensErrno) {
  ozn::testing::TempDir root("gnrhxk-none");
  setenv("HXK_ROOT", root.path().c_str(), 1);
  GnrhxkList* list = reinterpret_cast<GnrhxkList*>(1);
  GnrhxkInstance* inst = reinterpret_cast<GnrhxkInstance*>(1);
  GnrhxkVtepTable* vteps = reinterpret_cast<GnrhxkVtepTable*>(1);
  void* v6 = reinterpret_cast<void*>(1);
  uint32_t value = 0;
  Bytes buf(GNRHXK_CONNECTIONS_LEN);
  GnrIoctlData d{};
  struct Case {
    const char* what;
    std::function<int()> call;
    int want;
  } cases[] = {
      {"raw command", [&] { return GNRHXKIoctl(0, &d); }, ENOENT},
      {"list", [&] { return GNRHXK_GetInstances(&list); }, ENOENT},
      {"record", [&] { return GNRHXK_GetInstance("r1", &inst); }, ENOENT},
      {"set", [&] { return GNRHXK_SetGnrInstance("r1", 1, nullptr, 0); }, ENOENT},
      {"value", [&] { return GNRHXK_GetLogLevel(&value); }, ENOENT},
      {"caller's buffer", [&] { return GNRHXK_GetConnections(buf.data()); }, ENOENT},
      {"builder list", [&] { return GNRHXK_GetBridgeInstances(&list); }, ENOENT},
      {"VTEP table", [&] { return GNRHXK_GetMRoutingRemoteRcvrs("r1", 1, &vteps); }, ENOENT},
      // The count query's failure is reported as ENOMEM.
      {"IPv6 routes", [&] { return GNRHXK_GetRoutesv6("r1", &v6, &value); }, ENOMEM},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(errno, c.want) << c.what;
  }
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(inst, nullptr);
  EXPECT_EQ(vteps, nullptr);
  EXPECT_EQ(v6, nullptr);
  unsetenv("HXK_ROOT");
}

TEST(GnrhxkTextTest, NamesAreBoundedCopies) {
  char dest[64];
  std::memset(dest, 'x', sizeof dest);
  GNRHXKGetUuidOrName("0a1b2c3d-0000-4000-8000-00000000abcd", dest);
  EXPECT_STREQ(dest, "0a1b2c3d-0000-4000-8000-00000000abcd");
  EXPECT_TRUE(AllZero(dest + 37, 27));
  const std::string longName(80, 'n');
  GNRHXKGetUuidOrName(longName.c_str(), dest);
  EXPECT_EQ(std::string(dest), longName.substr(0, 63));
}

}  // namespace
}  // namespace gnrbtest
