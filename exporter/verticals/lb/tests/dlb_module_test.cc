// The load-balancer vertical against the firewall module's balancer in a
// running hxkhost: a service is configured through the module's device as
// the configuration agent does it, then read back through liblumofw.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "datapath/qev/modules/lumo/lumo_pf/tests/lb_support.h"
#include "exporter/aggsvc/stores/proto_store.h"
#include "exporter/aggsvc/tests/keeping_client.h"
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

// The no-value mark: all 64 bits set, which reads as -1 in a signed entry.
constexpr int64_t kNa = -1;

// Starts one host process for the whole suite and configures the balancer once. The tests send no
// configuration of their own, so they can share that state and their order does not matter.
class DlbModuleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ozn::testing::TempDir("exl3-dlb-module");
    const std::string root = dir_->file("hxk");
    // The root written here must be the one put in HXK_ROOT below: the host gets it from its file,
    // this process from the environment.
    ozn::testing::WriteFile(dir_->file("host.yaml"), "name: exl3-dlb\nroot: " + root +
                                                        "\npcpus: 2\nmodulePath: [" HXK_MODULE_DIR "]\n"
                                                        "modules: [ozn-lumo]\n");
    host_ = new ozn::testing::Subprocess({HXKHOST_PATH, "--config", dir_->file("host.yaml")});
    // The module's device is opened further down, so setup waits up to a minute for the host to
    // report itself ready and otherwise stops here with the host's error output.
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
    // The record carries the address of the config bytes, not the bytes themselves, so the vector
    // must stay alive and unmoved until the ioctl returns.
    LumoIoctlRecord rec{LUMO_IOCTL_LB_CONFIG_UPDATE, 0, uint32_t(config.size()), reinterpret_cast<uintptr_t>(config.data())};
    ASSERT_EQ(hxku_ioctl(fd, LUMO_IOCTL_LB_CONFIG_UPDATE, &rec), 0) << hxku_last_status();
    hxku_close(fd);
  }
  static void TearDownTestSuite() {
    // The firewall library keeps its device open for the life of this
    // process, so the host could not unload its module: it is not asked to.
    unsetenv("HXK_ROOT");
    host_->Kill(SIGKILL);
    // Waits for the process to end before its directory is deleted, as the host's root lies inside
    // it.
    EXPECT_TRUE(host_->Wait(std::chrono::seconds(60)));
    delete host_;
    delete dir_;
  }

  // The first LbUuid argument keeps the kinds apart in these tests: 1 for services, 2 for virtual
  // servers, 3 for pools. The second numbers them, and 9 is used for ids that were not configured.
  static inline const l4lb_uuid kService = LbUuid(1, 1), kPool = LbUuid(3, 1), kEmptyPool = LbUuid(3, 2);
  static inline ozn::testing::TempDir* dir_ = nullptr;
  static inline ozn::testing::Subprocess* host_ = nullptr;
};

// `parent` is the service's id; an empty `id` asks for the whole kind under that service.
std::shared_ptr<TargetContextNew> Target(const std::string& id, int32_t type, const std::string& parent) {
  return std::make_shared<TargetContextNew>(TargetContextNew{id, TargetMetaDataNew(type, parent)});
}

// Collections are keyed by stat type and parent together, so the result is null when the type was
// filled under a different service.
std::shared_ptr<TargetStoreColl> Coll(ProtoStoreFactoryImpl& f, int32_t kind, const std::string& parent) {
  auto coll = f.CurStatsMapNew()->find(TargetMetaDataNew(kind, parent));
  return coll == f.CurStatsMapNew()->end() ? nullptr : coll->second;
}

// An empty result means that the collection or the id is missing, which the size checks in the
// test then report. A store that exists is returned as a copy.
std::vector<int64_t> Vector(const std::shared_ptr<TargetStoreColl>& coll, const std::string& id) {
  if (!coll || coll->count(id) == 0) return {};
  return *dynamic_cast<const TargetStatsMap*>(coll->at(id).get())->statsVector;
}

TEST_F(DlbModuleTest, AServiceWithItsVirtualServersPoolsAndMembers) {
  const std::string service = LbUuidText(kService);
  DlbExporter exporter;
  auto factory = std::make_shared<ProtoStoreFactoryImpl>();
  testing::LogCapture capture(OZN_DEBUG);
  // One query for the service as a whole fills three collections: type 3 for the service itself, 4
  // for its virtual servers and 6 for its pools and members.
  exporter.UpdateOnDemandStatistics(TargetContextNewList{Target("", DlbExporter::kLbsStats, service)}, factory);
  const std::string text = capture.Stop();
  EXPECT_EQ(Vector(Coll(*factory, 3, service), service), std::vector<int64_t>(9, kNa)) << text;
  auto vs = Coll(*factory, 4, service);
  ASSERT_NE(vs, nullptr) << text;
  EXPECT_EQ(vs->size(), 2u);
  const std::vector<int64_t> v = Vector(vs, LbUuidText(LbUuid(2, 1)));
  ASSERT_EQ(v.size(), 16u);
  // Entries 0 and 8 must carry the no-value mark rather than 0, which would read as a real count.
  EXPECT_EQ(v[0], kNa);
  EXPECT_EQ(v[8], kNa);
  auto pools = Coll(*factory, 6, service);
  ASSERT_NE(pools, nullptr);
  // Members have no stat type of their own: they sit beside the pools, named pool__address__port.
  // The pool of three and the empty pool give 2 + 3 = 5 stores.
  EXPECT_EQ(pools->size(), 5u) << "two pools and three members";
  const std::string pool = LbUuidText(kPool);
  for (const std::string& id : {pool, pool + "__10.1.0.1__8080", pool + "__10.1.0.2__8080", LbUuidText(kEmptyPool)}) {
    EXPECT_EQ(Vector(pools, id).size(), 16u) << id << "\n" << text;
  }
  EXPECT_NE(text.find("[DLBExporter][LBStatsHandler] DLB LBS stats: lbs: " + service), std::string::npos) << text;
}

TEST_F(DlbModuleTest, TargetedQueriesAndTheirFailures) {
  const std::string service = LbUuidText(kService);
  // The agent is called directly first, to check the parsed result before an exporter turns it
  // into stores.
  dlb::DlbIoCtlAgent agent;
  // A virtual server id that is no id widens the query to all of them.
  auto all = agent.GetVServerStats(service, "not-an-id");
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->vservers.size(), 2u);
  auto one = agent.GetVServerStats(service, LbUuidText(LbUuid(2, 2)));
  ASSERT_NE(one, nullptr);
  ASSERT_EQ(one->vservers.size(), 1u);
  // The fixture configured this virtual server with protocol 17, which is UDP.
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
    // The reason that the log must give for the failed query.
    std::string line;
  } const cases[] = {
      {"service text that is no id", "lbs-1", "", 1, "Lbs lbs-1 is not valid."},
      {"unknown service", LbUuidText(LbUuid(1, 9)), "", 5, "lbs " + LbUuidText(LbUuid(1, 9)) + " is not valid"},
      {"unknown virtual server", service, LbUuidText(LbUuid(2, 9)), 4, "virtual server " + LbUuidText(LbUuid(2, 9)) + " is not valid"},
      {"unknown pool", service, LbUuidText(LbUuid(3, 9)), 6, "pool " + LbUuidText(LbUuid(3, 9)) + " is not valid"},
  };
  // A new exporter, factory and capture per case keep the stores and log lines of one failure from
  // counting towards the next.
  for (const Case& c : cases) {
    DlbExporter exporter;
    auto factory = std::make_shared<ProtoStoreFactoryImpl>();
    testing::LogCapture capture(OZN_INFO);
    exporter.UpdateOnDemandStatistics(TargetContextNewList{Target(c.target, c.kind, c.service)}, factory);
    const std::string text = capture.Stop();
    EXPECT_TRUE(factory->CurStatsMapNew()->empty()) << c.what;
    EXPECT_NE(text.find(c.line), std::string::npos) << c.what << "\n" << text;
    // A failed query leaves the factory empty and logs its error code once, besides the reason.
    EXPECT_EQ(testing::CountOf(text, "errorCode=\"MPA12003\""), 1u) << c.what;
  }
}

// What an on-demand answer carries: by stat type, each target's vector,
// all under the service's id.
using Answered = std::map<int32_t, std::map<std::string, std::vector<int64_t>>>;

// Flattens the message into maps and checks on the way that its groups belong to `service`. The
// checks are EXPECTs, so a wrong parent fails the test but the rest is still collected.
Answered AnswerOf(const pulltest::messaging::StatsResponseMsg& stats, const std::string& service) {
  Answered out;
  for (const auto& byType : stats.target_type_stats()) {
    EXPECT_EQ(byType.parent_id().sid(), service);
    for (const auto& t : byType.target_stats()) {
      // Indexing creates the entry, so a target that arrives without counters still shows up, with
      // an empty vector.
      std::vector<int64_t>& v = out[byType.stat_type()][t.target_id().sid()];
      for (const auto& c : t.stats()) {
        // The index must equal the number of values already taken, so a value's position is its
        // counter index. A target sent twice fails here too: its second run starts at index 0
        // while the vector already holds 16 values.
        EXPECT_EQ(c.counter_index(), int32_t(v.size())) << "in order, no names";
        v.push_back(c.counter_value());
      }
    }
  }
  return out;
}

// A type absent from the answer gives the empty set; the count is tested first because at() would
// throw.
std::set<std::string> Ids(const Answered& a, int32_t type) {
  std::set<std::string> ids;
  if (a.count(type) != 0) {
    for (const auto& [id, v] : a.at(type)) ids.insert(id);
  }
  return ids;
}

// The form of the request picks the answer, not the managers' version: the
// older form (target types) gets nothing from this vertical, the newer one
// counter vectors, -1 where a counter has no value. Unknown ids add
// nothing; an empty target id asks for all of its kind, an empty service
// is refused.
TEST_F(DlbModuleTest, OnDemandPullsThroughTheClientInEachVersion) {
  using pulltest::Asked;
  const std::string service = LbUuidText(kService), pool = LbUuidText(kPool), empty = LbUuidText(kEmptyPool);
  const std::string vs1 = LbUuidText(LbUuid(2, 1)), vs2 = LbUuidText(LbUuid(2, 2));
  // The third member was configured without a port, and its name then ends in "__0" instead of
  // dropping that part.
  const std::set<std::string> allPools = {pool, empty, pool + "__10.1.0.1__8080", pool + "__10.1.0.2__8080",
                                          pool + "__10.1.0.3__0"};
  struct Case {
    const char* what;
    std::vector<Asked> targets;
    // Ids expected under stat types 3, 4 and 6. An empty set means that the type must be absent
    // from the answer altogether.
    std::set<std::string> service, vservers, pools;
  };
  // The case with empty target ids asks for all the virtual servers twice, through types 5 and 4,
  // and the answer must still hold each of them once.
  const std::vector<Case> cases = {
      {"older form", {Asked("LbService", service), Asked("LbVirtualServer", vs1)}, {}, {}, {}},
      {"the service", {Asked(1, "", service)}, {service}, {vs1, vs2}, allPools},
      {"one of each", {Asked(4, vs2, service), Asked(6, pool, service)}, {}, {vs2},
       {pool, pool + "__10.1.0.1__8080", pool + "__10.1.0.2__8080", pool + "__10.1.0.3__0"}},
      {"unknown ids",
       {Asked(4, LbUuidText(LbUuid(2, 9)), service), Asked(6, LbUuidText(LbUuid(3, 9)), service),
        Asked(1, "", LbUuidText(LbUuid(1, 9)))},
       {}, {}, {}},
      {"empty target ids", {Asked(5, "", service), Asked(4, "", service), Asked(7, "", service)}, {}, {vs1, vs2},
       allPools},
      {"empty service", {Asked(1, "", ""), Asked(4, vs1, "")}, {}, {}, {}},
      {"kinds not served", {Asked(2, "", service), Asked(3, service, service), Asked(9, "", service)}, {}, {}, {}},
  };
  struct Version {
    uint32_t major, minor;
  };
  for (Version v : {Version{2, 3}, Version{2, 4}, Version{3, 0}}) {
    auto vertical = std::make_shared<DlbExporter>();
    auto client = std::make_shared<pulltest::KeepingClient>(vertical);
    vertical->RegisterCallbacks(client);
    client->SetMPVersion(v.major, v.minor);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(v.major) + "." + std::to_string(v.minor));
      // The cases share one client, so the messages it kept from the last case are dropped;
      // otherwise an old answer could be taken for this one.
      client->sent.clear();
      testing::LogCapture capture(OZN_INFO);
      ASSERT_EQ(pulltest::OnDemandPull(*client, c.targets), AGG_OK);
      const std::string text = capture.Stop();
      auto stats = pulltest::LastOnDemandAnswer(*client);
      // A pull that finds nothing still returns AGG_OK and is still answered, just without
      // statistics.
      ASSERT_TRUE(stats.has_value()) << text;
      const Answered a = AnswerOf(*stats, service);
      EXPECT_EQ(Ids(a, 3), c.service) << text;
      EXPECT_EQ(Ids(a, 4), c.vservers) << text;
      EXPECT_EQ(Ids(a, 6), c.pools) << text;
      // Adds up the types expected: 1 + 1 + 1 = 3 for the whole service, 0 for the unknown ids. A
      // stat type other than 3, 4 and 6 would make the sizes differ.
      EXPECT_EQ(a.size(), size_t(!c.service.empty()) + !c.vservers.empty() + !c.pools.empty()) << text;
      if (!c.service.empty()) {
        EXPECT_EQ(a.at(3).at(service), std::vector<int64_t>(9, kNa));
      }
      for (const auto& [kind, targets] : a) {
        // The service's vector has nine entries and was compared above; the others have sixteen.
        if (kind == 3) continue;
        for (const auto& [id, vec] : targets) {
          ASSERT_EQ(vec.size(), 16u) << id;
          // These entries have no value for virtual servers, pools and members alike. Entry 1 does
          // carry a counter, so -1 there would mean that it got lost on the way.
          for (size_t i : {0u, 2u, 8u, 9u, 15u}) EXPECT_EQ(vec[i], kNa) << id << " entry " << i;
          EXPECT_GE(vec[1], 0) << id;
        }
      }
    }
  }
}

}  // namespace
}  // namespace ozn::exporter
