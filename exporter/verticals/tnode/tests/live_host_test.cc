// The bonds and tunnels against the modules in hxkhost: the switch and the
// port-control modules answer the bond requests (the product's switches vs0
// and vs2, a portset of another class vs1), the overlay module (on vs0) the
// BFD tables; the test is the tool that loaded the libraries. The store is
// absent.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "exporter/verticals/tnode/tests/pull_road.h"
#include "exporter/verticals/tnode/transport_node_status_reporter.h"
#include "platform/hxktest/admin_client.h"
#include "platform/hxktest/host_program.h"
#include "switchmgmt/hxk_helpers.h"
#include "switchmgmt/vsmarrow.h"

namespace ozn::exporter {
namespace {

using pulls::PullRoad;

// The expected strings in the tests are derived from this description. vs0 has three uplinks with
// vmnic1 down, vs1 has two with vmnic6 down, and vs2 has none, so it adds nothing to the bond
// answers. The admin socket addresses a switch by its name (vs0), the VSMARROW calls by its alias
// (dvs-a). Changing a link state or an uplink here changes the counts in every bond case.
constexpr char kHost[] =
    "name: host-1\npcpus: 2\nmachineMemory: 8G\nmodulePath: [" HXK_MODULE_DIR "]\n"
    "netstacks: [vxlan, corvane]\n"
    "portsets:\n"
    "  - name: vs0\n    gnsId: gns-0\n    alias: dvs-a\n"
    "    properties: {com.talvor.common.host.portset: vs0}\n"
    "    ports:\n"
    "      - {name: vm1.eth0, zvPort: zv-1, mac: \"02:00:00:00:10:01\"}\n"
    "      - {name: vmnic0, uplink: true, zvPort: zv-up0, alias: uplink-a}\n"
    "      - {name: vmnic1, uplink: true, zvPort: zv-up1, alias: uplink-b, link: down}\n"
    "      - {name: vmnic2, uplink: true, zvPort: zv-up2, alias: uplink-c}\n"
    "  - name: vs2\n    gnsId: gns-2\n    alias: dvs-b\n"
    "    ports: [{name: vm2.eth0, zvPort: zv-2, mac: \"02:00:00:00:10:02\"}]\n"
    "  - name: vs1\n    class: other\n    gnsId: gns-1\n    alias: dvs-o\n"
    "    ports:\n"
    "      - {name: vmnic5, uplink: true, zvPort: zv-o5}\n"
    "      - {name: vmnic6, uplink: true, zvPort: zv-o6, link: down}\n"
    "modules: [oznt-core, oznt-traceflow, oznt-fc, oznt-bfd, ozn-vswitch, oznt-rtm, tmod_chardev, oznt-swsec, "
    "oznt-kcp, ozn_gnl2]\n";

// One host program serves the whole suite, while each test gets its own reporter and client. What
// a test sets on a switch therefore outlives it, and the bond test clears its teaming policy at
// both ends for that reason.
class LiveHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = new hxk::test::HostProgram(HXKHOST_PATH, kHost, "tnode-live");
    ASSERT_TRUE(host_->ready()) << host_->err();
    // The root is known only once the host runs, so this follows the ready check. Both the
    // configuration load and the admin connection below come after it.
    setenv("HXK_ROOT", host_->root().c_str(), 1);
    ASSERT_EQ(MarrowLoadConfig(), HXK_OK);
    // The overlay runs on vs0 only.
    hxk::test::AdminClient admin(host_->root() + "/host.sock");
    ASSERT_TRUE(admin.connected());
    ASSERT_EQ(admin.Ask("property set vs0 com.talvor.ozn.gnl2.enabled true"), "ok");
  }
  // The stop error is read before the object is deleted. Unsetting HXK_ROOT matters for
  // DevicesAbsent, which runs in the same process and must not be pointed at this host's root.
  static void TearDownTestSuite() {
    EXPECT_TRUE(host_->Stop()) << host_->stopError();
    delete host_;
    host_ = nullptr;
    unsetenv("HXK_ROOT");
  }
  void SetUp() override {
    // Nothing serves this store address, so the control connection reads down in these tests,
    // while bonds and tunnels are answered from the modules.
    holder_ = std::make_shared<VelkDbClientExporter>("tcp://127.0.0.1:1");
    reporter_ = std::make_shared<TransportNodeStatusReporter>(holder_, std::make_shared<PnicBondReporter>(),
                                                              std::make_shared<TunnelReporter>());
    road_ = std::make_unique<PullRoad>(reporter_);
  }

  // "name:type:status" per bond, then the summary.
  std::string Bonds() {
    tns::PnicBondsMsg m;
    // A pull that does not give exactly one parsable message turns into a text no case expects, so
    // the comparison fails with a readable reason.
    if (!road_->PullOne("PnicBondsMsg", &m)) return "no answer";
    std::string out;
    for (const auto& b : m.pnic_bonds()) {
      out += b.name() + ":" + tns::PnicBondMsg::Type_Name(b.type()) + ":" + tns::PnicBondMsg::Status_Name(b.status()) +
             " ";
    }
    // The counts are up/down/degraded. Three NICs up and two down give "DEGRADED 3/2/0".
    const auto& s = m.status_summary();
    return out + "| " + tns::StatusSummaryMsg::RolledUpStatus_Name(s.rolled_up_status()) + " " +
           std::to_string(s.num_up()) + "/" + std::to_string(s.num_down()) + "/" + std::to_string(s.num_degraded());
  }

  static inline hxk::test::HostProgram* host_ = nullptr;
  // Members are destroyed in reverse order, so the road closes its client before the reporter and
  // the store client are released. That is why no TearDown is needed.
  std::shared_ptr<VelkDbClientExporter> holder_;
  std::shared_ptr<TransportNodeStatusReporter> reporter_;
  std::unique_ptr<PullRoad> road_;
};

// Active and standby uplinks share one name array, the active ones first, and the two counts tell
// where the split is. Policy({"uplink-a"}, {"uplink-b"}) gives counts 1 and 1, with uplink-a in
// slot 0 and uplink-b in slot 1. The callers pass at most two names.
VSTeamPolicy Policy(const std::vector<std::string>& active, const std::vector<std::string>& standby = {}) {
  VSTeamPolicy p{};
  p.loadBalance = 1;  // by source port: the module takes 1 to 5
  p.numActive = uint32_t(active.size());
  p.numStandby = uint32_t(standby.size());
  size_t i = 0;
  for (const auto& list : {active, standby}) {
    // The index i runs on across both lists, which is what puts the standby names directly behind
    // the active ones.
    for (const std::string& name : list) std::snprintf(p.uplinkPortName[i++], VS_UPLINK_PORT_NAME_LEN, "%s", name.c_str());
  }
  return p;
}

// The switch's uplink names and the ports carrying them, written as the
// managers' store holds them; the ports are hxkhost's uplinks already.
void SetUplinkPorts(const std::vector<std::pair<std::string, std::string>>& uplinks) {
  // Both properties have the same form: a 4-byte count, then one fixed-width slot per uplink. Slot
  // i of the names belongs to slot i of the port ids, so both must be filled in the same order.
  std::vector<uint8_t> names(4 + uplinks.size() * VS_UPLINK_PORT_NAME_LEN, 0);
  std::vector<uint8_t> ids(4 + uplinks.size() * VS_UPLINK_PORT_ID_LEN, 0);
  const uint32_t n = uint32_t(uplinks.size());
  std::memcpy(names.data(), &n, 4);
  std::memcpy(ids.data(), &n, 4);
  for (uint32_t i = 0; i < n; ++i) {
    // Only the characters are copied; the zero-filled buffer supplies the rest of the slot. A name
    // or id must therefore be shorter than its slot.
    std::memcpy(names.data() + 4 + i * VS_UPLINK_PORT_NAME_LEN, uplinks[i].first.c_str(), uplinks[i].first.size());
    std::memcpy(ids.data() + 4 + i * VS_UPLINK_PORT_ID_LEN, uplinks[i].second.c_str(), uplinks[i].second.size());
  }
  // The names go into the switch's global property and the port ids into its host property. Both
  // are needed to get from an uplink name to a port.
  ASSERT_EQ(VSMARROW_SetGlobProp("dvs-a", "com.talvor.common.uplinkPorts", names.data(), uint32_t(names.size()),
                                 nullptr, true),
            HXK_OK);
  ASSERT_EQ(VSMARROW_SetHostProp("dvs-a", "com.talvor.common.host.uplinkPorts", ids.data(), uint32_t(ids.size()),
                                 nullptr, true),
            HXK_OK);
}

TEST_F(LiveHostTest, BondsOfBothKindsOfPortset) {
  // No team yet: every uplink is a plain NIC, the product's switch in name
  // order, the other portset in the module's order.
  ASSERT_EQ(VSMARROW_ClearTeamingPolicy("dvs-a"), HXK_OK);
  // The three NICs of vs0 come before the two of vs1. Up are vmnic0, vmnic2 and vmnic5, down are
  // vmnic1 and vmnic6.
  EXPECT_EQ(Bonds(),
            "vmnic0:PNIC:UP vmnic1:PNIC:DOWN vmnic2:PNIC:UP vmnic5:PNIC:UP vmnic6:PNIC:DOWN | DEGRADED 3/2/0");

  // The policies below name uplinks, not NICs, so this mapping has to be in place first: uplink-a
  // leads to port zv-up0, which the host description gives to vmnic0.
  SetUplinkPorts({{"uplink-a", "zv-up0"}, {"uplink-b", "zv-up1"}, {"uplink-c", "zv-up2"}});
  struct Case {
    const char* what;
    VSTeamPolicy policy;
    const char* bonds;
  } cases[] = {
      {"one uplink is no team", Policy({"uplink-a"}),
       "vmnic0:PNIC:UP vmnic1:PNIC:DOWN vmnic2:PNIC:UP vmnic5:PNIC:UP vmnic6:PNIC:DOWN | DEGRADED 3/2/0"},
      {"an up and a down member: degraded, the members leave the NICs", Policy({"uplink-a"}, {"uplink-b"}),
       "dvs-a-team:BOND:DEGRADED vmnic2:PNIC:UP vmnic5:PNIC:UP vmnic6:PNIC:DOWN | DEGRADED 2/1/1"},
      {"members up", Policy({"uplink-a", "uplink-c"}),
       "dvs-a-team:BOND:UP vmnic1:PNIC:DOWN vmnic5:PNIC:UP vmnic6:PNIC:DOWN | DEGRADED 2/2/0"},
      {"members that resolve to nothing: down", Policy({"nowhere-1", "nowhere-2"}),
       "dvs-a-team:BOND:DOWN vmnic0:PNIC:UP vmnic1:PNIC:DOWN vmnic2:PNIC:UP vmnic5:PNIC:UP vmnic6:PNIC:DOWN | "
       "DEGRADED 3/3/0"},
  };
  // A bond counts as one entry in the summary and its members are no longer counted. With vmnic0
  // and vmnic1 teamed, the degraded bond, vmnic2 and vmnic5 up and vmnic6 down give 2/1/1. Where
  // no member resolves, all five NICs stay and the bond adds one more down, 3/3/0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case replaces the policy of the one before, so no clearing is needed in between.
    ASSERT_EQ(VSMARROW_SetTeamingPolicy("dvs-a", &c.policy), HXK_OK);
    ::ozn::testing::LogCapture capture(OZN_DEBUG);
    const std::string bonds = Bonds();
    // The captured log is streamed only when the comparison fails, which is when Stop() is called
    // here.
    EXPECT_EQ(bonds, c.bonds) << capture.Stop();
  }
  // The host is shared, so a team left behind would show in the bond answers of later tests.
  ASSERT_EQ(VSMARROW_ClearTeamingPolicy("dvs-a"), HXK_OK);
}

TEST_F(LiveHostTest, TunnelsFromTheOverlayModule) {
  ::ozn::testing::LogCapture capture(OZN_DEBUG);
  // The capture above spans both pulls, and the counts at the end are of lines logged under
  // GetTunnelsStatus.
  tns::TunnelsSummaryMsg summary;
  ASSERT_TRUE(road_->PullOne("TunnelsSummaryMsg", &summary));
  EXPECT_EQ(summary.status_summary().status_summary().rolled_up_status(), tns::StatusSummaryMsg::UP)
      << "no sessions: up";
  EXPECT_EQ(summary.vtep_ips_size(), 0);
  tns::TunnelsMsg tunnels;
  ASSERT_TRUE(road_->PullOne("TunnelsMsg", &tunnels));
  EXPECT_EQ(tunnels.tunnels_size(), 0);
  // vs0's switch has the overlay, vs2's none: that one alone is skipped,
  // whichever the switch list names first.
  const std::string text = capture.Stop();
  // Exactly one of each line: a second "Got 0" would mean that the switch without the overlay was
  // read as an empty table instead of being skipped.
  EXPECT_EQ(::ozn::testing::CountOf(text, "[Heatmap][GetTunnelsStatus] Got 0 bfd sessions"), 1u) << text;
  EXPECT_EQ(::ozn::testing::CountOf(text, "[Heatmap][GetTunnelsStatus] Failed to get bfd info for marrow dvs-b"), 1u)
      << text;
}

// The status messages have one form for every manager version, and the
// pulls' target ids are not looked at.
TEST_F(LiveHostTest, EveryVersionAndTargetListGetsTheSameAnswers) {
  const char* types[] = {"ControlConnStatusesMsg", "PnicBondsMsg", "TunnelsSummaryMsg", "TunnelsMsg"};
  // Keeps the payload of each type by its index in `types`. These answers are taken before any
  // version is set and are what every case is compared with.
  std::vector<std::string> first;
  for (const char* type : types) {
    const auto sent = road_->Pull(type);
    ASSERT_EQ(sent.size(), 1u) << type;
    EXPECT_EQ(sent[0].type, std::string(pulls::kTypePrefix) + type) << "the managers' name of the type";
    first.push_back(sent[0].payload);
  }
  struct Case {
    const char* what;
    uint32_t major, minor;
    std::vector<std::string> ids;
  } cases[] = {
      {"2.3, no ids", 2, 3, {}},
      {"2.4, no ids", 2, 4, {}},
      {"2.4, unknown ids", 2, 4, {"11111111-2222-3333-4444-555555555555", "no-such-target"}},
      {"2.3, an empty id", 2, 3, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The version stays set on this client, but the client belongs to this test's fixture object
    // and goes with it.
    road_->client().SetMPVersion(c.major, c.minor);
    for (size_t t = 0; t < std::size(types); ++t) {
      const auto sent = road_->Pull(types[t], c.ids);
      ASSERT_EQ(sent.size(), 1u) << types[t];
      // Compares the serialized bytes, so a field added or dropped for one version fails even if a
      // reader would ignore it.
      EXPECT_EQ(sent[0].payload, first[t]) << types[t];
    }
  }
  tns::ControlConnStatusesMsg control;
  // Index 0 is the control-connection type, the first in `types`. With no store, the missing
  // connection itself counts as the one down.
  ASSERT_TRUE(control.ParseFromString(first[0]));
  EXPECT_EQ(control.status_summary().rolled_up_status(), tns::StatusSummaryMsg::DOWN) << "no store";
  EXPECT_EQ(control.status_summary().num_down(), 1u);
}

// Uses no fixture, so no host program runs and the devices cannot be opened. The two kinds of pull
// differ here: bonds still get a message, with no entries and a roll-up of down, while both tunnel
// pulls return AGG_FAILED.
TEST(DevicesAbsent, BondsAnsweredEmptyAndTunnelsNot) {
  testing::LogCapture capture(OZN_ERROR);
  auto holder = std::make_shared<VelkDbClientExporter>("tcp://127.0.0.1:1");
  auto reporter = std::make_shared<TransportNodeStatusReporter>(holder, std::make_shared<PnicBondReporter>(),
                                                                std::make_shared<TunnelReporter>());
  PullRoad road(reporter);
  tns::PnicBondsMsg bonds;
  ASSERT_TRUE(road.PullOne("PnicBondsMsg", &bonds));
  EXPECT_EQ(bonds.pnic_bonds_size(), 0);
  EXPECT_EQ(bonds.status_summary().rolled_up_status(), tns::StatusSummaryMsg::DOWN);
  // Nothing to answer: nothing is sent.
  EXPECT_TRUE(road.Pull("TunnelsSummaryMsg", {}, AGG_FAILED).empty());
  // Pull waits up to 500 ms for a message before it returns, so each of the two tunnel pulls takes
  // that long when all is well.
  EXPECT_TRUE(road.Pull("TunnelsMsg", {}, AGG_FAILED).empty());
  const std::string text = capture.Stop();
  EXPECT_GE(::ozn::testing::CountOf(text, "[Heatmap][ConnectKCP] Cannot connect to char dev "
                                          "/dsfs/devices/char/hxkdriver/kcp"),
            2u)
      << "at construction and again at the bond request\n"
      << text;
  // The two tunnel pulls fail at different steps: the summary when it asks for the BFD info, the
  // tunnel list already at the switch list.
  EXPECT_NE(text.find("[Heatmap][GetTunnelsSummary] Failed to get bfd info"), std::string::npos) << text;
  EXPECT_NE(text.find("[Heatmap][GetTunnelsStatus] Failed to get switch list"), std::string::npos) << text;
}

}  // namespace
}  // namespace ozn::exporter
