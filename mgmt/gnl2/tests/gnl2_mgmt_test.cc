// The overlay library as a tool loads it: hxkhost runs the overlay module in
// its own process, this process calls the library.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include "common/testing/wait.h"
#include "gnl2mgmt/gnl2_mgmt.h"
#include "platform/hxktest/admin_client.h"
#include "platform/hxktest/host_program.h"

namespace {

constexpr uint32_t kVni = 5001;
constexpr char kHostModules[] =
    "modules: [oznt-core, oznt-traceflow, oznt-fc, oznt-bfd, ozn-vswitch, oznt-swsec, ozn_gnl2]\n";

std::string HostConfig() {
  return std::string("name: host-1\npcpus: 2\nmachineMemory: 8G\nmodulePath: [" HXK_MODULE_DIR "]\n"
                     "netstacks: [vxlan]\n"
                     "portsets:\n  - name: vs0\n    gnsId: gns-0\n    ports:\n"
                     "      - {name: vm1.eth0, zvPort: zv-1, mac: \"02:00:00:00:10:01\"}\n") +
         kHostModules;
}

// The host's id of a port, from its dump.
std::string PortId(hxk::test::AdminClient& admin, const std::string& port) {
  const std::string dump = admin.Ask("dump");
  const size_t at = dump.find("port=" + port + " ");
  std::smatch m;
  const std::string rest = at == std::string::npos ? "" : dump.substr(at, 200);
  return std::regex_search(rest, m, std::regex(R"( id=(\S+))")) ? m[1].str() : "";
}

class Gnl2MgmtTest : public ::testing::Test {
 protected:
  // vs0 with the overlay on and its VM port in network kVni.
  static void SetUpTestSuite() {
    host_ = new hxk::test::HostProgram(HXKHOST_PATH, HostConfig(), "gnl2-mgmt");
    ASSERT_TRUE(host_->ready()) << host_->err();
    hxk::test::AdminClient admin(host_->root() + "/host.sock");
    ASSERT_TRUE(admin.connected());
    ASSERT_EQ(admin.Ask("property set vs0 com.talvor.ozn.gnl2.enabled true"), "ok");
    const std::string port = PortId(admin, "vm1.eth0");
    ASSERT_FALSE(port.empty());
    ASSERT_EQ(admin.Ask("property set port:" + port + " com.talvor.net.vxlan.id 0x00001389"), "ok");
    // The binding lands on the host's own thread.
    setenv("HXK_ROOT", host_->root().c_str(), 1);
    EXPECT_TRUE(ozn::testing::Eventually([] {
      GnrhxkList* all = nullptr;
      if (GNL2HXK_GetSwitches(&all, 0) != 0) return false;
      const bool bound = all->count == 1 && static_cast<Gnl2Switch*>(all->entries)[0].networkCount == 1;
      GNL2HXK_ReleaseSwitches(all);
      return bound;
    }));
    unsetenv("HXK_ROOT");
  }
  static void TearDownTestSuite() {
    EXPECT_TRUE(host_->Stop()) << host_->stopError();
    delete host_;
  }
  void SetUp() override {
    setenv("HXK_ROOT", host_->root().c_str(), 1);
    GnrhxkList* all = nullptr;
    ASSERT_EQ(GNL2HXK_GetSwitches(&all, 0), 0) << strerror(errno);
    ASSERT_EQ(all->count, 1);
    sw_ = static_cast<Gnl2Switch*>(all->entries)[0].name;
    GNL2HXK_ReleaseSwitches(all);
  }
  void TearDown() override { unsetenv("HXK_ROOT"); }

  static inline hxk::test::HostProgram* host_ = nullptr;
  std::string sw_;
};

// Refused before the device is opened, then the device's own absence.
TEST_F(Gnl2MgmtTest, ChecksComeBeforeTheDevice) {
  setenv("HXK_ROOT", host_->file("nowhere").c_str(), 1);
  const uint8_t mac[6] = {2, 0, 0, 0, 0x20, 1};
  const uint8_t ip6[16] = {0xfe, 0x80};
  const Gnl2VtepDesc vtep{};
  GnrhxkList* table = reinterpret_cast<GnrhxkList*>(&table);
  uint32_t value = 0;
  char text[10];
  struct Row {
    const char* what;
    std::function<int()> call;
    int want, wantErrno;
  } rows[] = {
      {"bridge table of VNI 0", [&] { return GNL2HXK_GetBridgeTable("sw", 0, &table); }, GNL2HXK_BAD_PARAM, 0},
      {"bridge table of VNI 2^24", [&] { return GNL2HXK_GetBridgeTable("sw", 0x1000000, &table); }, GNL2HXK_BAD_PARAM, 0},
      {"ARP table of no switch", [&] { return GNL2HXK_GetARPTable(nullptr, kVni, &table); }, GNL2HXK_BAD_PARAM, 0},
      {"VTEP table of VNI 0 alone", [&] { return GNL2HXK_GetVTEPTable("sw", 0, nullptr, 0, &table); }, GNL2HXK_BAD_PARAM, 0},
      {"VTEP groups of VNI 2^24", [&] { return GNL2HXK_GetVTEPGroupTable("sw", 0x1000000, &table); }, GNL2HXK_BAD_PARAM, 0},
      {"ND entry of VNI 0", [&] { return GNL2HXK_AddNDEntry("sw", 0, ip6, mac); }, GNL2HXK_BAD_PARAM, 0},
      {"reset of no switch", [&] { return GNL2HXK_SwitchResetARPTable(nullptr, kVni); }, -1, EINVAL},
      {"reset of VNI 0", [&] { return GNL2HXK_SwitchResetBridgeTable("sw", 0); }, -1, EINVAL},
      {"MAC entry of no switch", [&] { return GNL2HXK_AddMACTableEntry(nullptr, nullptr, kVni, mac, 0, mac, 0); }, -1, EINVAL},
      {"MAC entry of VNI 0", [&] { return GNL2HXK_DelMACTableEntry("sw", nullptr, 0, mac, 0, mac, 0); }, -1, EINVAL},
      {"encapsulation 3", [&] { return GNL2HXK_SetNetworkEncapType("sw", kVni, 3); }, -1, EINVAL},
      {"domain VTEP of no domain", [&] { return GNL2HXK_AddRoutingDomainVTEP("sw", nullptr, 0, &vtep); }, -1, EINVAL},
      {"MAC table size 2047", [&] { return GNL2HXK_SetMACTableSize("sw", kVni, 2047); }, -1, EINVAL},
      {"MAC table size 8193", [&] { return GNL2HXK_SetMACTableSize("sw", kVni, 8193); }, -1, EINVAL},
      {"MAC table size into null", [&] { return GNL2HXK_GetMACTableSize("sw", kVni, nullptr); }, -1, EINVAL},
      {"port without zvPort id", [&] { return GNL2HXK_ResetPortStats("sw", kVni, nullptr); }, -1, EINVAL},
      {"network of VNI 0", [&] { return GNL2HXK_ResetNetworkStats("sw", 0); }, -1, EINVAL},
      {"CDO of no switch", [&] { return GNL2HXK_CDOCfgEnable(nullptr); }, -1, EINVAL},
      {"log level into null", [&] { return GNL2HXK_GetLogLevel(nullptr); }, -1, EINVAL},
      {"the device is missing", [&] { return GNL2HXK_GetLogLevel(&value); }, -1, ENOENT},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    errno = 0;
    EXPECT_EQ(r.call(), r.want);
    EXPECT_EQ(errno, r.wantErrno);
  }
  // A failed Get leaves its result null.
  table = reinterpret_cast<GnrhxkList*>(&table);
  EXPECT_EQ(GNL2HXK_GetBridgeTable("sw", kVni, &table), -1);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(GNL2HXK_GetIPFlagString(1, text), 0);
  EXPECT_STREQ(text, "PROTECTED");
  EXPECT_EQ(GNL2HXK_GetIPFlagString(2, text), 0);
  EXPECT_STREQ(text, "NONE");
}

TEST_F(Gnl2MgmtTest, SettingsReadBackWhatWasSet) {
  uint32_t level = 0, stats = 0;
  uint64_t expiry = 0;
  uint8_t suppression = 0;
  ASSERT_EQ(GNL2HXK_GetLogLevel(&level), 0);
  ASSERT_EQ(GNL2HXK_GetStatsLevel(&stats), 0);
  ASSERT_EQ(GNL2HXK_GetVTEPExpTime(&expiry), 0);
  ASSERT_EQ(GNL2HXK_GetARPSuppressionCfg(&suppression), 0);

  ASSERT_EQ(GNL2HXK_SetLogLevel(level + 1), 0);
  ASSERT_EQ(GNL2HXK_SetStatsLevel(stats + 2), 0);
  ASSERT_EQ(GNL2HXK_SetVTEPExpTime(expiry + 0x100000000ull), 0);
  ASSERT_EQ(GNL2HXK_SetARPSuppressionCfg(uint8_t(!suppression)), 0);
  uint32_t level2 = 0, stats2 = 0;
  uint64_t expiry2 = 0;
  uint8_t suppression2 = 0;
  EXPECT_EQ(GNL2HXK_GetLogLevel(&level2), 0);
  EXPECT_EQ(level2, level + 1);
  EXPECT_EQ(GNL2HXK_GetStatsLevel(&stats2), 0);
  EXPECT_EQ(stats2, stats + 2);
  EXPECT_EQ(GNL2HXK_GetVTEPExpTime(&expiry2), 0);
  EXPECT_EQ(expiry2, expiry + 0x100000000ull) << "all eight bytes";
  EXPECT_EQ(GNL2HXK_GetARPSuppressionCfg(&suppression2), 0);
  EXPECT_EQ(suppression2, uint8_t(!suppression));

  EXPECT_EQ(GNL2HXK_SetLogLevel(level), 0);
  EXPECT_EQ(GNL2HXK_SetStatsLevel(stats), 0);
  EXPECT_EQ(GNL2HXK_SetVTEPExpTime(expiry), 0);
  EXPECT_EQ(GNL2HXK_SetARPSuppressionCfg(suppression), 0);
  EXPECT_EQ(GNL2HXK_SVTEPValidationEnable(), 0);
  EXPECT_EQ(GNL2HXK_SVTEPValidationDisable(), 0);
  EXPECT_EQ(GNL2HXK_PktLearningEnable(1), 0);

  uint8_t* states = nullptr;
  ASSERT_EQ(GNL2HXK_GetGlobalStates(&states), 0);
  EXPECT_EQ(states[2] << 8 | states[3], 7471) << "the STT port, network order";
  GNL2HXK_ReleaseGlobalStates(states);
}

TEST_F(Gnl2MgmtTest, SwitchNetworkAndPort) {
  Gnl2Switch* sw = nullptr;
  ASSERT_EQ(GNL2HXK_GetSwitch(sw_.c_str(), 0, &sw), 0) << strerror(errno);
  EXPECT_STREQ(sw->id, "gns-0");
  EXPECT_EQ(+sw->name, sw_);
  ASSERT_EQ(+sw->networkCount, 1u);
  EXPECT_EQ(+sw->networks[0].vni, kVni);
  EXPECT_EQ(+sw->networks[0].ports, nullptr) << "a switch's networks carry no ports";
  GNL2HXK_ReleaseSwitch(sw);

  Gnl2Network* n = nullptr;
  ASSERT_EQ(GNL2HXK_GetNetwork(sw_.c_str(), kVni, 0, &n), 0) << strerror(errno);
  EXPECT_EQ(+n->vni, kVni);
  ASSERT_EQ(+n->portCount, 1u);
  EXPECT_STREQ(n->ports[0].zvPortId, "zv-1");
  GNL2HXK_ReleaseNetwork(n);

  Gnl2Port* port = nullptr;
  ASSERT_EQ(GNL2HXK_GetPort(sw_.c_str(), kVni, "zv-1", 0, &port), 0) << strerror(errno);
  EXPECT_STREQ(port->zvPortId, "zv-1");
  GNL2HXK_ReleasePort(port);

  // The module's refusals come back as its errno.
  n = reinterpret_cast<Gnl2Network*>(&n);
  EXPECT_EQ(GNL2HXK_GetNetwork(sw_.c_str(), kVni + 1, 0, &n), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(n, nullptr);
  EXPECT_EQ(GNL2HXK_GetSwitch("no-such-switch", 0, &sw), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(GNL2HXK_GetPort(sw_.c_str(), kVni, "zv-9", 0, &port), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Gnl2MgmtTest, StatisticsBlocks) {
  struct Case {
    const char* what;
    std::function<int(Gnl2Stats**)> get;
    uint32_t kind, count;
  } cases[] = {
      {"switch", [&](Gnl2Stats** s) { return GNL2HXK_GetSwitchStats(sw_.c_str(), s); }, 2, 46},
      {"network", [&](Gnl2Stats** s) { return GNL2HXK_GetNetworkStats(sw_.c_str(), kVni, s); }, 1, 42},
      {"port", [&](Gnl2Stats** s) { return GNL2HXK_GetPortStats(sw_.c_str(), kVni, "zv-1", s); }, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Gnl2Stats* s = nullptr;
    ASSERT_EQ(c.get(&s), 0) << strerror(errno);
    EXPECT_EQ(s->kind, c.kind);
    ASSERT_EQ(s->count, c.count);
    EXPECT_NE(s->counters, nullptr);
    GNL2HXK_ReleaseStats(s);
  }
  EXPECT_EQ(GNL2HXK_ResetSwitchStats(sw_.c_str()), 0);
  EXPECT_EQ(GNL2HXK_ResetNetworkStats(sw_.c_str(), kVni), 0);
  EXPECT_EQ(GNL2HXK_ResetPortStats(sw_.c_str(), kVni, "zv-1"), 0);
  // No hxknic on this switch: the module says so.
  Gnl2Stats* s = nullptr;
  EXPECT_EQ(GNL2HXK_GetHxknicStats(sw_.c_str(), "vmk9", 0, 0, &s), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(s, nullptr);
}

// Entries the library adds show in the tables it reads, field for field.
TEST_F(Gnl2MgmtTest, VtepsAndMacEntriesRoundTrip) {
  const char* sw = sw_.c_str();
  Gnl2VtepDesc vtep{};
  vtep.ip = inet_addr("192.0.2.7");
  const uint8_t vtepMac[6] = {0x02, 0, 0, 0, 0x0b, 0x07};
  std::memcpy(vtep.mac, vtepMac, 6);
  vtep.label = 0x77;
  vtep.segmentId = inet_addr("192.0.2.0");
  ASSERT_EQ(GNL2HXK_AddNetworkVTEP(sw, kVni, &vtep), 0) << strerror(errno);
  GnrhxkList* vteps = nullptr;
  ASSERT_EQ(GNL2HXK_GetVTEPTable(sw, kVni, nullptr, 0, &vteps), 0) << strerror(errno);
  ASSERT_EQ(vteps->count, 1);
  const uint8_t* v = static_cast<const uint8_t*>(vteps->entries);
  uint32_t label, ip, segment;
  std::memcpy(&label, v, 4);
  std::memcpy(&ip, v + 4, 4);
  std::memcpy(&segment, v + 8, 4);
  EXPECT_EQ(label, 0x77u);
  EXPECT_EQ(ip, +vtep.ip);
  EXPECT_EQ(segment, +vtep.segmentId);
  EXPECT_EQ(std::memcmp(v + 13, vtepMac, 6), 0);
  GNL2HXK_ReleaseVTEPTable(vteps);

  // Learnt behind the VTEP, by the switch's name and then by its id alone.
  const uint8_t inner[6] = {0x02, 0, 0, 0, 0x20, 0x01};
  ASSERT_EQ(GNL2HXK_AddMACTableEntry(sw, nullptr, kVni, inner, vtep.ip, vtepMac, 0), 0) << strerror(errno);
  GnrhxkList* macs = nullptr;
  ASSERT_EQ(GNL2HXK_GetBridgeTable(sw, kVni, &macs), 0) << strerror(errno);
  ASSERT_EQ(macs->count, 1);
  const uint8_t* m = static_cast<const uint8_t*>(macs->entries);
  EXPECT_EQ(std::memcmp(m, inner, 6), 0);
  EXPECT_EQ(std::memcmp(m + 6, vtepMac, 6), 0);
  std::memcpy(&ip, m + 12, 4);
  EXPECT_EQ(ip, +vtep.ip);
  GNL2HXK_ReleaseBridgeTable(macs);
  ASSERT_EQ(GNL2HXK_DelMACTableEntry(nullptr, "gns-0", kVni, inner, vtep.ip, vtepMac, 0), 0) << strerror(errno);
  ASSERT_EQ(GNL2HXK_GetBridgeTable(sw, kVni, &macs), 0);
  EXPECT_EQ(macs->count, 0);
  EXPECT_EQ(macs->entries, nullptr);
  GNL2HXK_ReleaseBridgeTable(macs);
  EXPECT_EQ(GNL2HXK_AddMACTableEntry(nullptr, "no-such-id", kVni, inner, 0, nullptr, 0x10), -1);
  EXPECT_EQ(errno, ENOENT);

  ASSERT_EQ(GNL2HXK_DelNetworkVTEP(sw, kVni, vtep.ip), 0) << strerror(errno);
  ASSERT_EQ(GNL2HXK_GetVTEPTable(sw, kVni, nullptr, 0, &vteps), 0);
  EXPECT_EQ(vteps->count, 0);
  GNL2HXK_ReleaseVTEPTable(vteps);
}

TEST_F(Gnl2MgmtTest, NetworkTablesAndSettings) {
  const char* sw = sw_.c_str();
  const uint8_t ip6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x09};
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0x30, 0x09};
  ASSERT_EQ(GNL2HXK_AddNDEntry(sw, kVni, ip6, mac), 0) << strerror(errno);
  GnrhxkList* nd = nullptr;
  ASSERT_EQ(GNL2HXK_GetNDTable(sw, kVni, &nd), 0) << strerror(errno);
  EXPECT_EQ(nd->count, 1);
  GNL2HXK_ReleaseNDTable(nd);
  EXPECT_EQ(GNL2HXK_SwitchResetNDTable(sw, kVni), 0);
  ASSERT_EQ(GNL2HXK_GetNDTable(sw, kVni, &nd), 0);
  EXPECT_EQ(nd->count, 0);
  GNL2HXK_ReleaseNDTable(nd);

  struct Table {
    const char* what;
    std::function<int(GnrhxkList**)> get;
  } tables[] = {
      {"ARP", [&](GnrhxkList** t) { return GNL2HXK_GetARPTable(sw, kVni, t); }},
      {"IP of every network", [&](GnrhxkList** t) { return GNL2HXK_GetIPTable(sw, 0, t); }},
      {"IPv6", [&](GnrhxkList** t) { return GNL2HXK_GetIPv6Table(sw, kVni, t); }},
      {"global VTEP", [&](GnrhxkList** t) { return GNL2HXK_GetGlobalVTEPTable(sw, t); }},
      {"BFD", [&](GnrhxkList** t) { return GNL2HXK_GetBFDTable(sw, t); }},
      {"BFD for latency", [&](GnrhxkList** t) { return GNL2HXK_GetBFDTableForLatency(nullptr, t); }},
  };
  for (const Table& t : tables) {
    SCOPED_TRACE(t.what);
    GnrhxkList* list = nullptr;
    ASSERT_EQ(t.get(&list), 0) << strerror(errno);
    EXPECT_EQ(list->count, 0);
    GNL2HXK_ReleaseBridgeTable(list);
  }

  // VNI 0 with the global flag reads the global routing domain's VTEPs.
  GnrhxkList* global = nullptr;
  ASSERT_EQ(GNL2HXK_GetVTEPTable(sw, 0, nullptr, 1, &global), 0) << strerror(errno);
  EXPECT_EQ(global->count, 0);
  GNL2HXK_ReleaseVTEPTable(global);

  uint32_t size = 0;
  for (uint32_t want : {2048u, 8192u, 4096u}) {
    ASSERT_EQ(GNL2HXK_SetMACTableSize(sw, kVni, want), 0) << strerror(errno);
    ASSERT_EQ(GNL2HXK_GetMACTableSize(sw, kVni, &size), 0);
    EXPECT_EQ(size, want);
  }
  EXPECT_EQ(GNL2HXK_SetNetworkEncapType(sw, kVni, 2), 0);
  EXPECT_EQ(GNL2HXK_SetNetworkEncapType(sw, kVni, 0), 0);
  EXPECT_EQ(GNL2HXK_RefNetworkOnTrunkPort(sw, "zv-1", kVni, 1, 0), -1) << "not a trunk port";
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(GNL2HXK_SetRefNetworkMcastIP(sw, kVni, inet_addr("10.0.0.1")), -1) << "not a multicast address";
}

TEST_F(Gnl2MgmtTest, VtepGroups) {
  const char* sw = sw_.c_str();
  Gnl2VtepGroupDesc g{};
  g.groupLabel = 0x501;
  g.label = 0x21;
  g.ip = inet_addr("192.0.2.21");
  ASSERT_EQ(GNL2HXK_AddVTEPGroup(sw, &g), 0) << strerror(errno);
  GnrhxkList* groups = nullptr;
  ASSERT_EQ(GNL2HXK_GetVTEPGroupTable(sw, 0, &groups), 0) << strerror(errno);
  EXPECT_EQ(groups->count, 1);
  GNL2HXK_ReleaseVTEPGroupTable(groups);
  EXPECT_EQ(GNL2HXK_NetworkRefVTEPGroup(sw, kVni, g.groupLabel), 0);
  EXPECT_EQ(GNL2HXK_NetworkUnrefVTEPGroup(sw, kVni, g.groupLabel), 0);
  EXPECT_EQ(GNL2HXK_DelVTEPGroup(sw, g.groupLabel), 0);
  ASSERT_EQ(GNL2HXK_GetVTEPGroupTable(sw, 0, &groups), 0);
  EXPECT_EQ(groups->count, 0);
  GNL2HXK_ReleaseVTEPGroupTable(groups);
}

TEST_F(Gnl2MgmtTest, BfdAndCdoSettings) {
  const char* sw = sw_.c_str();
  EXPECT_EQ(GNL2HXK_BFDCfgEnable(sw), 0) << strerror(errno);
  EXPECT_EQ(GNL2HXK_BFDCfgVtepInterval(sw, 1000), 0);
  EXPECT_EQ(GNL2HXK_BFDCfgMultiplier(sw, 5), 0);
  EXPECT_EQ(GNL2HXK_BFDCfgLatencyEnable(sw), 0);
  EXPECT_EQ(GNL2HXK_BFDCfgLatencyDisable(sw), 0);
  EXPECT_EQ(GNL2HXK_BFDCfgDisable(sw), 0);
  EXPECT_EQ(GNL2HXK_BFDCfgEnable(nullptr), -1) << "the module wants a switch";
  EXPECT_EQ(GNL2HXK_ClearBFDTable(sw), 0);

  // No overflow: four zero bytes and no second command.
  uint8_t* overflow = nullptr;
  ASSERT_EQ(GNL2HXK_GetBFDOverflowTable(sw, &overflow), 0) << strerror(errno);
  EXPECT_EQ(overflow[0] | overflow[1] | overflow[2] | overflow[3], 0);
  GNL2HXK_ReleaseBFDOverflowTable(overflow);
  uint8_t* session = nullptr;
  EXPECT_EQ(GNL2HXK_GetBFDTablePerSession(sw, inet_addr("192.0.2.1"), inet_addr("192.0.2.2"), &session), -1);
  EXPECT_EQ(session, nullptr);

  EXPECT_EQ(GNL2HXK_CDOCfgEnable(sw), 0) << strerror(errno);
  Gnl2Switch* rec = nullptr;
  ASSERT_EQ(GNL2HXK_GetSwitch(sw, 0, &rec), 0);
  EXPECT_EQ(+rec->cdoEnabled, 1);
  GNL2HXK_ReleaseSwitch(rec);
  EXPECT_EQ(GNL2HXK_CDOCfgDisable(sw), 0);
  ASSERT_EQ(GNL2HXK_GetSwitch(sw, 0, &rec), 0);
  EXPECT_EQ(+rec->cdoEnabled, 0);
  GNL2HXK_ReleaseSwitch(rec);
}

// A host whose switch has no overlay: an empty list, not a failure.
TEST(Gnl2MgmtEmptyHostTest, NoOverlaySwitchGivesAnEmptyList) {
  hxk::test::HostProgram host(HXKHOST_PATH, HostConfig(), "gnl2-empty");
  ASSERT_TRUE(host.ready()) << host.err();
  setenv("HXK_ROOT", host.root().c_str(), 1);
  GnrhxkList* all = nullptr;
  EXPECT_EQ(GNL2HXK_GetSwitches(&all, 0), 0) << strerror(errno);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->count, 0);
  EXPECT_EQ(GNL2HXK_ReleaseSwitches(all), 0);
  unsetenv("HXK_ROOT");
  EXPECT_TRUE(host.Stop()) << host.stopError();
}

}  // namespace
