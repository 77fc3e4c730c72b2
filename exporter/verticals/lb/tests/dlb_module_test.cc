// The load-balancer vertical against the firewall module's balancer in a
// running hxkhost: a service is configured through the module's device as
// the configuration agent does it, then read back through liblumofw.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "datapath/qev/modules/lumo/lumo_pf/tests/lb_support.h"
#include "exporter/aggsvc/stores/proto_store.h"
#include "exporter/verticals/lb/dlb_exporter.h"
#include "hxkuser/hxku.h"
#include "lumo_device.h"

namespace ozn::exporter {
namespace {

using lumo::l4lb_uuid;
using lumo::LumoIoctlRecord;
using lumo::LUMO_IOCTL_LB_CONFIG_UPDATE;
using lumo::testing::LbMsg;
using lumo::testing::LbUuid;
using lumo::testing::LbUuidText;

constexpr int64_t kNa = -1;

class DlbModuleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ozn::testing::TempDir("exl3-dlb-module");
    const std::string root = dir_->file("hxk");
    ozn::testing::WriteFile(dir_->file("host.yaml"), "name: exl3-dlb\nroot: " + root +
                                                        "\npcpus: 2\nmodulePath: [" HXK_MODULE_DIR "]\n"
                                                        "modules: [ozn-lumo]\n");
    host_ = new ozn::testing::Subprocess({HXKHOST_PATH, "--config", dir_->file("host.yaml")});
    ASSERT_TRUE(host_->WaitForOutput("hxkhost ready", std::chrono::seconds(60))) << host_->err();
    setenv("HXK_ROOT", root.c_str(), 1);
    // One service: two virtual servers on a pool of three, and a pool of
    // none between.
    std::vector<uint8_t> config = LbMsg()
                                      .Lbs(kService, 100, {})
                                      .Pool(kEmptyPool, {kService}, {})
                                      .Pool(kPool, {kService}, {{"10.1.0.1", 8080}, {"10.1.0.2", 8080}, {"10.1.0.3"}})
                                      .Vs({.uuid = LbUuid(2, 1), .lbs = kService, .pool = kPool})
                                      .Vs({.uuid = LbUuid(2, 2), .lbs = kService, .pool = kPool, .addr = "192.0.2.81",
                                           .proto = 17})
                                      .bytes();
    const int fd = hxku_open("/dev/ozn-lumo", O_RDWR);
    ASSERT_GE(fd, 0);
    LumoIoctlRecord rec{LUMO_IOCTL_LB_CONFIG_UPDATE, 0, uint32_t(config.size()), reinterpret_cast<uintptr_t>(config.data())};
    ASSERT_EQ(hxku_ioctl(fd, LUMO_IOCTL_LB_CONFIG_UPDATE, &rec), 0) << hxku_last_status();
    hxku_close(fd);
  }
  static void TearDownTestSuite() {
    // The firewall library keeps its device open for the life of this
    // process, so the host could not unload its module: it is not asked to.
    unsetenv("HXK_ROOT");
    host_->Kill(SIGKILL);
    EXPECT_TRUE(host_->Wait(std::chrono::seconds(60)));
    delete host_;
    delete dir_;
  }

  static inline const l4lb_uuid kService = LbUuid(1, 1), kPool = LbUuid(3, 1), kEmptyPool = LbUuid(3, 2);
  static inline ozn::testing::TempDir* dir_ = nullptr;
  static inline ozn::testing::Subprocess* host_ = nullptr;
};

std::shared_ptr<TargetContextNew> Target(const std::string& id, int32_t type, const std::string& parent) {
  return std::make_shared<TargetContextNew>(TargetContextNew{id, TargetMetaDataNew(type, parent)});
}

std::shared_ptr<TargetStoreColl> Coll(ProtoStoreFactoryImpl& f, int32_t kind, const std::string& parent) {
  auto coll = f.CurStatsMapNew()->find(TargetMetaDataNew(kind, parent));
  return coll == f.CurStatsMapNew()->end() ? nullptr : coll->second;
}

std::vector<int64_t> Vector(const std::shared_ptr<TargetStoreColl>& coll, const std::string& id) {
  if (!coll || coll->count(id) == 0) return {};
  return *dynamic_cast<const TargetStatsMap*>(coll->at(id).get())->statsVector;
}

TEST_F(DlbModuleTest, AServiceWithItsVirtualServersPoolsAndMembers) {
  const std::string service = LbUuidText(kService);
  DlbExporter exporter;
  auto factory = std::make_shared<ProtoStoreFactoryImpl>();
  testing::LogCapture capture(OZN_DEBUG);
  exporter.UpdateOnDemandStatistics(TargetContextNewList{Target("", DlbExporter::kLbsStats, service)}, factory);
  const std::string text = capture.Stop();
  EXPECT_EQ(Vector(Coll(*factory, 3, service), service), std::vector<int64_t>(9, kNa)) << text;
  auto vs = Coll(*factory, 4, service);
  ASSERT_NE(vs, nullptr) << text;
  EXPECT_EQ(vs->size(), 2u);
  const std::vector<int64_t> v = Vector(vs, LbUuidText(LbUuid(2, 1)));
  ASSERT_EQ(v.size(), 16u);
  EXPECT_EQ(v[0], kNa);
  EXPECT_EQ(v[8], kNa);
  auto pools = Coll(*factory, 6, service);
  ASSERT_NE(pools, nullptr);
  EXPECT_EQ(pools->size(), 5u) << "two pools and three members";
  const std::string pool = LbUuidText(kPool);
  for (const std::string& id : {pool, pool + "__10.1.0.1__8080", pool + "__10.1.0.2__8080", LbUuidText(kEmptyPool)}) {
    EXPECT_EQ(Vector(pools, id).size(), 16u) << id << "\n" << text;
  }
  EXPECT_NE(text.find("[DLBExporter][LBStatsHandler] DLB LBS stats: lbs: " + service), std::string::npos) << text;
}

TEST_F(DlbModuleTest, TargetedQueriesAndTheirFailures) {
  const std::string service = LbUuidText(kService);
  dlb::DlbIoCtlAgent agent;
  // A virtual server id that is no id widens the query to all of them.
  auto all = agent.GetVServerStats(service, "not-an-id");
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->vservers.size(), 2u);
  auto one = agent.GetVServerStats(service, LbUuidText(LbUuid(2, 2)));
  ASSERT_NE(one, nullptr);
  ASSERT_EQ(one->vservers.size(), 1u);
  EXPECT_EQ(one->vservers[0].protocol, "UDP");
  EXPECT_EQ(one->vservers[0].id, LbUuidText(LbUuid(2, 2)));
  auto pool = agent.GetPoolStats(service, LbUuidText(kPool));
  ASSERT_NE(pool, nullptr);
  ASSERT_EQ(pool->pools.size(), 1u);
  EXPECT_EQ(pool->pools[0].members.size(), 3u);
  auto pools = agent.GetPoolsStats(service);
  ASSERT_NE(pools, nullptr);
  EXPECT_EQ(pools->pools.size(), 2u);

  struct Case {
    const char* what;
    std::string service, target;
    int32_t kind;
    std::string line;
  } const cases[] = {
      {"service text that is no id", "lbs-1", "", 1, "Lbs lbs-1 is not valid."},
      {"unknown service", LbUuidText(LbUuid(1, 9)), "", 5, "lbs " + LbUuidText(LbUuid(1, 9)) + " is not valid"},
      {"unknown virtual server", service, LbUuidText(LbUuid(2, 9)), 4, "virtual server " + LbUuidText(LbUuid(2, 9)) + " is not valid"},
      {"unknown pool", service, LbUuidText(LbUuid(3, 9)), 6, "pool " + LbUuidText(LbUuid(3, 9)) + " is not valid"},
  };
  for (const Case& c : cases) {
    DlbExporter exporter;
    auto factory = std::make_shared<ProtoStoreFactoryImpl>();
    testing::LogCapture capture(OZN_INFO);
    exporter.UpdateOnDemandStatistics(TargetContextNewList{Target(c.target, c.kind, c.service)}, factory);
    const std::string text = capture.Stop();
    EXPECT_TRUE(factory->CurStatsMapNew()->empty()) << c.what;
    EXPECT_NE(text.find(c.line), std::string::npos) << c.what << "\n" << text;
    EXPECT_EQ(testing::CountOf(text, "errorCode=\"MPA12003\""), 1u) << c.what;
  }
}

}  // namespace
}  // namespace ozn::exporter
