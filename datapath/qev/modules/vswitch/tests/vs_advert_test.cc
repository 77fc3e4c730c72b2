// Address advertisement on the manual clock: the backoff schedule of RARP
// bursts and IGMP general queries, the options that shape it, ports that
// only forced requests announce, and the per-round limit of due entries.
#include <chrono>
#include <set>

#include "common/testing/wait.h"
#include "datapath/qev/modules/vswitch/tests/vs_fixture.h"

namespace ozn::vswitch::testing {
namespace {

constexpr uint32_t kFailover = 4, kNotifySwitch = 32;
constexpr uint32_t kAdvertiseRequest = 0x8002;
constexpr uint16_t kOptIgmpQueries = 2, kOptMaxRarps = 6, kOptDuration = 7;
constexpr char kWorld[] = "advUnicastAddrWorld";

Bytes TeamPolicy(uint32_t flags) { return ozn::vswitch::testing::TeamPolicy(kFailover, {"uplink0"}, {}, flags); }

class AdvertTest : public VSwitchTest {
 protected:
  void SetUp() override {
    VSwitchTest::SetUp();
    ps_ = MakeSwitch();
    up_ = AddUplink(ps_, "uplink0");
    ASSERT_EQ(SetUplinkPorts(ps_, {"uplink0"}), HXK_OK);
    // Ports join under a policy that does not announce them, so the list is
    // empty and the world waits until a test starts advertising.
    ASSERT_EQ(SwitchProp(ps_, "com.talvor.vswitch.teaming", TeamPolicy(0)), HXK_OK);
  }
  void SetOptions(const std::vector<std::pair<uint16_t, uint32_t>>& opts) {
    Bytes b(4, 0);
    for (auto [type, value] : opts) {
      uint16_t len = 8;
      size_t at = b.size();
      b.resize(at + 8);
      std::memcpy(&b[at], &type, 2);
      std::memcpy(&b[at + 2], &len, 2);
      std::memcpy(&b[at + 4], &value, 4);
    }
    uint32_t total = static_cast<uint32_t>(b.size());
    std::memcpy(b.data(), &total, 4);
    ASSERT_EQ(Ioctl(VS_IOCMD_SET_RUNTIME_OPTIONS, b.data(), total, nullptr, 0), HXK_OK);
  }
  uint64_t Blocks() { return host().worldBlocks(kWorld); }
  // Turns announcing on for the switch's ports; the world, idle until now,
  // wakes and goes to sleep before its first round.
  void Start() {
    // A world whose first run comes late would find the entries already
    // there and scan them at once, a round ahead of the manual clock: turn
    // announcing on only once it waits on its empty list.
    ASSERT_TRUE(ozn::testing::Eventually([&] { return Blocks() >= 1; })) << "the world never went idle";
    const uint64_t before = Blocks();
    ASSERT_EQ(SwitchProp(ps_, "com.talvor.vswitch.teaming", TeamPolicy(kNotifySwitch)), HXK_OK);
    ASSERT_TRUE(ozn::testing::Eventually([&] { return Blocks() > before; })) << "the world did not wake";
  }
  // One round of the world: it runs and is asleep again.
  void Round() {
    const uint64_t before = Blocks();
    host().advance(std::chrono::seconds(1));
    ASSERT_TRUE(ozn::testing::Eventually([&] { return Blocks() > before; })) << "the round did not end";
  }
  // RARPs on the uplink since the last call, by announced source address.
  // Bursts and queries are put in deferred, like any frame a module makes.
  std::map<Mac, int> Rarps() {
    hxk::net::Switch::Get().DrainDeferredInput();
    std::map<Mac, int> out;
    for (const Bytes& f : up_.mem->Take())
      if (IsRarp(f)) {
        Mac m;
        std::copy(f.begin() + 6, f.begin() + 12, m.begin());
        out[m]++;
      }
    return out;
  }
  // IGMP general queries put in since the last call, by destination.
  std::map<Mac, int> Queries() {
    hxk::net::Switch::Get().DrainDeferredInput();
    std::map<Mac, int> out;
    for (const hxk::net::MgmtFrame& f : hxk::net::Switch::Get().TakeManagementInput())
      if (f.bytes.size() > 38 && f.bytes[23] == 2 && f.bytes[38] == 0x11) {
        Mac m;
        std::copy(f.bytes.begin(), f.bytes.begin() + 6, m.begin());
        out[m]++;
      }
    return out;
  }
  // Once the world has no entry left it waits for a request, which wakes
  // it; a port still on the list would be restarted without a wake-up.
  bool ListWasEmpty(const Port& vm) {
    const uint64_t before = Blocks();
    hxk::net::Switch::Get().SetPortEnabled(vm.id, false);
    hxk::net::Switch::Get().SetPortEnabled(vm.id, true);
    host().drainEvents();
    return ozn::testing::Eventually([&] { return Blocks() > before; }, std::chrono::seconds(3));
  }
  hxk_Portset* ps_ = nullptr;
  Port up_;
};

const std::set<int> kFib{1, 2, 3, 5, 8, 13, 21, 34, 55};

struct ScheduleCase {
  const char* name;
  std::vector<std::pair<uint16_t, uint32_t>> options;
  uint32_t portFlags;
  bool forced;  // a request of the port's client as well as teaming's
  int rounds;
  std::set<int> bursts, queries;  // rounds; 0 is the request itself
  bool dropped;                   // the entry is gone after the last round
  bool onEnablement = false;      // the host's "NetSendRARPOnPortEnablement"
};

class AdvertScheduleTest : public AdvertTest, public ::testing::WithParamInterface<ScheduleCase> {
 protected:
  void Configure(hxk::HostConfig& config) override {
    AdvertTest::Configure(config);
    if (GetParam().onEnablement) config.options["Net/NetSendRARPOnPortEnablement"] = "1";
  }
};

TEST_P(AdvertScheduleTest, RoundsThatAnnounce) {
  const ScheduleCase& c = GetParam();
  if (!c.options.empty()) SetOptions(c.options);
  hxk::net::PortOptions o;
  o.flags = c.portFlags;
  Port vm = AddVm(ps_, 1, o);
  Rarps();
  Start();
  // The client's request is forced; both it and, where the host allows it,
  // teaming's are answered with a burst at once.
  if (c.forced) {
    ASSERT_EQ(hxk::net::Switch::Get().UpdatePort(vm.id, kAdvertiseRequest, nullptr), HXK_OK);
  }
  std::set<int> bursts, queries;
  if (Rarps()[vm.mac] >= 1) bursts.insert(0);
  Queries();
  for (int r = 1; r <= c.rounds; ++r) {
    Round();
    int got = Rarps()[vm.mac];
    EXPECT_LE(got, 1) << "round " << r;
    if (got) bursts.insert(r);
    if (Queries()[vm.mac]) queries.insert(r);
  }
  EXPECT_EQ(bursts, c.bursts);
  EXPECT_EQ(queries, c.queries);
  EXPECT_EQ(ListWasEmpty(vm), c.dropped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdvertScheduleTest,
    ::testing::Values(
        ScheduleCase{"DefaultsDropInRound62", {}, 0, false, 63, kFib, {1, 8}, true},
        ScheduleCase{"OneQuery", {{kOptIgmpQueries, 1}}, 0, false, 9, {1, 2, 3, 5, 8}, {1}, false},
        ScheduleCase{"NoQuery", {{kOptIgmpQueries, 0}}, 0, false, 9, {1, 2, 3, 5, 8}, {}, false},
        ScheduleCase{"DurationZeroScansOnce", {{kOptDuration, 0}}, 0, false, 3, {1}, {1}, true},
        ScheduleCase{"TunnelPortGetsQueriesOnly", {}, HXK_PORT_FLAG_TUNNEL, false, 9, {}, {1, 8}, false},
        ScheduleCase{"TunnelPortForced", {}, HXK_PORT_FLAG_TUNNEL, true, 9, {0, 1, 2, 3, 5, 8}, {1, 8}, false},
        ScheduleCase{"AtOnceWhereTheHostSays", {}, 0, false, 3, {0, 1, 2, 3}, {1}, false, true},
        ScheduleCase{"TunnelPortNotAtOnce", {}, HXK_PORT_FLAG_TUNNEL, false, 3, {}, {1}, false, true}),
    [](const ::testing::TestParamInfo<ScheduleCase>& i) { return std::string(i.param.name); });

TEST_F(AdvertTest, RequestsThatAnnounceNothing) {
  hxk::net::PortOptions multicast;
  multicast.hasFrp = true;
  multicast.frp.flags = HXK_ETH_FILTER_UNICAST;
  const uint8_t group[6] = {0x01, 0, 0x5e, 0, 0, 1};
  std::memcpy(multicast.frp.unicastAddr, group, 6);
  Port bad = AddVm(ps_, 1, multicast);
  Port quiet = AddVm(ps_, 2);
  // Under a policy that does not announce, a forced request sends nothing.
  EXPECT_EQ(hxk::net::Switch::Get().UpdatePort(quiet.id, kAdvertiseRequest, nullptr), HXK_OK);
  EXPECT_TRUE(Rarps().empty());
  // A multicast address is never announced.
  EXPECT_EQ(hxk::net::Switch::Get().UpdatePort(bad.id, kAdvertiseRequest, nullptr), HXK_BAD_PARAM);
  EXPECT_TRUE(Rarps().empty());
}

// The limit of due entries counts per round: each round handles as many as
// it allows, not one once the total since start reached it.
TEST_F(AdvertTest, DueLimitAppliesToEachRound) {
  SetOptions({{kOptMaxRarps, 2}});
  std::vector<Port> vms;
  for (int i = 1; i <= 3; ++i) vms.push_back(AddVm(ps_, i));
  Start();
  std::map<Mac, int> total;
  for (int r = 1; r <= 4; ++r) {
    Round();
    int sum = 0;
    for (auto& [mac, n] : Rarps()) {
      sum += n;
      total[mac] += n;
    }
    EXPECT_EQ(sum, 2) << "round " << r;
  }
  // Entries a round did not reach come first in the next one.
  for (const Port& vm : vms) EXPECT_GE(total[vm.mac], 2) << vm.name;
}

}  // namespace
}  // namespace ozn::vswitch::testing
