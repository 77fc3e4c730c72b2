// The switching vertical against the real modules in a running hxkhost:
// the port-control, switch, switch security and overlay modules answer
// across processes, and what a pull reports is what their devices and
// libraries give when asked directly.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "common/testing/log_capture.h"
#include "common/testing/wait.h"
#include "exporter/aggsvc/stores/proto_store.h"
#include "exporter/verticals/l2/l2_exporter.h"
#include "exporter/verticals/l2/tests/collected.h"
#include "gnl2mgmt/gnl2_mgmt.h"
#include "hxkuser/hxku.h"
#include "platform/hxktest/admin_client.h"
#include "platform/hxktest/host_suite.h"
#include "talvor/ozn/velkdb/velkdb_ops_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_types.pb.h"

namespace ozn::exporter {
namespace {

using namespace l2;
namespace v = talvor::ozn::velkdb;

constexpr uint64_t kLeft = 0x9a1c000000000000ULL;
const std::string kPort = UuidText(kLeft, 1);
const std::string kSwitch = UuidText(kLeft, 900);
const std::string kSwitchId = "50 2b 1c 9d 3a 4e 77 f0-11 22 33 44 55 66 77 88";

class Listing : public LogicalExporterUtil {
 public:
  bool RunCliCommand(const std::vector<std::string>&, size_t, std::string& reply) override {
    reply = "Logical port Status Switch\n" + kPort + " up " + kSwitchId + "\n";
    return true;
  }
};

class Connected : public VurSessionSource {
 public:
  VurSessionTable GetVurSessions() const override { return {{ControllerId{2}, {1, true, true}}}; }
};

class L2ModuleTest : public hxk::test::HostSuite<L2ModuleTest> {
 public:
  static constexpr char kHostName[] = "l2-modules";
  static std::string HostConfig() {
    return "name: host-1\npcpus: 2\nmachineMemory: 8G\nmodulePath: [" HXK_MODULE_DIR
           "]\nnetstacks: [vxlan, corvane]\n"
           "portsets:\n  - name: vs0\n    gnsId: gns-0\n"
           "modules: [oznt-core, oznt-rtm, oznt-traceflow, oznt-fc, oznt-bfd, ozn-vswitch, oznt-swsec, oznt-kcp, "
           "ozn_gnl2]\n";
  }

  static void SetUpTestSuite() {
    HostSuite::SetUpTestSuite();
    if (host_ == nullptr || !host_->ready()) return;
    // The VM's port connects once the port-control module runs, which
    // learns its VIF from the connect.
    hxk::test::AdminClient admin(host_->root() + "/host.sock");
    ASSERT_TRUE(admin.connected());
    ASSERT_EQ(admin.Ask("vnic connect vs0 vm1.eth0 zvPort=" + kPort + " vifId=" + kPort + " mac=02:00:00:00:10:01")
                  .rfind("ok", 0),
              0u);
    // The overlay on the switch, the port in the logical switch's network.
    ASSERT_EQ(admin.Ask("property set vs0 com.talvor.ozn.gnl2.enabled true"), "ok");
    const std::string dump = admin.Ask("dump");
    std::smatch m;
    const size_t at = dump.find("port=vm1.eth0 ");
    const std::string rest = at == std::string::npos ? "" : dump.substr(at, 200);
    ASSERT_TRUE(std::regex_search(rest, m, std::regex(R"( id=(\S+))"))) << dump;
    ASSERT_EQ(admin.Ask("property set port:" + m[1].str() + " com.talvor.net.vxlan.id 0x00001389"), "ok");
  }

 protected:
  void SetUp() override {
    HostSuite::SetUp();
    vertical_ = std::make_shared<L2Exporter>(nullptr, std::make_shared<Connected>(), std::make_unique<Listing>());
    v::LogSwitchPortConfigMsg port;
    port.mutable_id()->set_left(kLeft);
    port.mutable_id()->set_right(1);
    port.mutable_attachment()->mutable_vif_attachment();
    v::LogSwitchConfigMsg ls;
    ls.mutable_id()->set_left(kLeft);
    ls.mutable_id()->set_right(900);
    ls.set_vni(5001);
    v::LogSwitchPortConfigOpMsg op;
    op.mutable_self()->set_op(v::OpMsg::SET);
    for (auto [type, body] :
         {std::pair<v::ObjectType, std::string>{v::LOG_SWITCH_PORT_CONFIG, port.SerializeAsString()},
          {v::LOG_SWITCH_CONFIG, ls.SerializeAsString()}}) {
      v::MonitorUpdateMsg update;
      update.set_object_type(type);
      update.set_op_msg(op.SerializeAsString());
      update.set_value(body);
      vertical_->MonitorCallback(update);
    }
  }

  std::shared_ptr<L2Exporter> vertical_;
};

// The port's record as the port-control device gives it directly, and as
// a pull reports it: the module's own status of the port passes through
// (this host's module has no configuration agent's session, so it may not
// know the VIF), its counters when it knows the port.
TEST_F(L2ModuleTest, APullReportsWhatTheModulesGiveDirectly) {
  std::vector<PortStatsRecord> records(kBatch);
  std::strncpy(records[0].zvpId, kPort.c_str(), kPortIdLen - 1);
  std::strncpy(records[0].marrowId, kSwitchId.c_str(), kSwitchIdLen - 1);
  const int fd = hxku_open(kPortControlDevice, O_RDWR);
  ASSERT_GE(fd, 0) << errno;
  PortControlArg arg{1, uint32_t(kBatch * sizeof(PortStatsRecord)), reinterpret_cast<uintptr_t>(records.data())};
  ASSERT_EQ(hxku_ioctl(fd, kCmdPortStats, &arg), 0) << errno;
  hxku_close(fd);
  const PortStatsRecord direct = records[0];

  vertical_->mpMajorVersion = 2;
  vertical_->mpMinorVersion = 3;
  auto factory = std::make_shared<ProtoStoreFactoryImpl>();
  ozn::testing::LogCapture capture(OZN_ERROR);
  vertical_->UpdatePollStatistics(POLL_STAT_SUMMATION, factory);
  const std::string text = capture.Stop();
  auto got = testing::Collect(*factory);
  auto& named = got.named[kPort];
  if (direct.status != 0) {
    char line[128];
    std::snprintf(line, sizeof line, "ioctl returned status 0x%x for LPID %s", direct.status, kPort.c_str());
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(named.count("rx_packets_total"), 0u);
    EXPECT_EQ(named.count("number_of_macs_learned"), 0u) << "no MAC-learning counters after a failed port";
  } else {
    auto w = [&](unsigned k) { return int64_t(PortControlWord(direct, k)); };
    EXPECT_EQ(named["rx_packets_total"], w(0) + w(2) + w(4) + w(12) + w(14));
    EXPECT_EQ(named["tx_bytes_total"], w(7) + w(9) + w(11));
  }
  EXPECT_TRUE(got.errors.empty());
}

TEST_F(L2ModuleTest, SwitchTablesOfAKnownSwitchFromTheOverlay) {
  // The overlay module lists the switch the tables are asked of.
  ASSERT_TRUE(ozn::testing::Eventually([] {
    GnrhxkList* all = nullptr;
    if (GNL2HXK_GetSwitches(&all, 0) != 0) return false;
    const bool bound = all->count == 1 && static_cast<Gnl2Switch*>(all->entries)[0].networkCount == 1;
    GNL2HXK_ReleaseSwitches(all);
    return bound;
  }));
  PullTargetList targets{std::make_shared<PullTarget>(kSwitch)};
  std::vector<std::shared_ptr<l2msg::MacTableMsg>> macs;
  vertical_->UpdateMacTable(targets, macs);
  std::vector<std::shared_ptr<l2msg::VtepTableMsg>> vteps;
  vertical_->UpdateVtepTable(targets, vteps);
  ASSERT_EQ(macs.size(), 1u);
  ASSERT_EQ(vteps.size(), 1u);
  EXPECT_FALSE(macs[0]->has_error());
  EXPECT_FALSE(vteps[0]->has_error());
  EXPECT_EQ(macs[0]->lswitch_id(), kSwitch);
}

}  // namespace
}  // namespace ozn::exporter
