#include <gtest/gtest.h>

#include <cstring>

#include "common/testing/log_capture.h"
#include "exporter/verticals/tools/tests/host_tools_root.h"
#include "flowexport/pace_manager.h"
#include "pace_fakes.h"

namespace {

using talvor::ozn::velkdb::PaceHostConfigMsg;
using talvor::ozn::velkdb::ProfileMsg;

// A started manager on recording neighbours and a profile client of its own.
struct Bed {
  Bed() {
    CDFWPaceManager::Makers makers;
    makers.aggregator = [this] { return aggregator; };
    makers.sink = [this] { return sink; };
    makers.filterNames = [this] { return filters; };
    manager.SetMakers(makers);
    manager.SetDefaults({"broker.example:9093", "-----BEGIN CERTIFICATE-----\n"});
    manager.SetNodeUuidTool(tools.dir().file("bin/ozncli"));
    manager.Start(&profiles);
  }
  CDFWPaceConfigProfile& profile() { return *manager.ConfigProfile(); }
  void Update(std::vector<ozn::upm::ProfileUpdate> updates, bool full_sync) {
    profiles.monitorCallback(updates, full_sync);
  }
  static ozn::upm::ProfileUpdate PaceUpdate(const PaceHostConfigMsg& config, int entity = ozn::upm::ENTITY_TN) {
    ozn::upm::ProfileUpdate update;
    update.entity_type = static_cast<ozn::upm::EntityType>(entity);
    ProfileMsg profile;
    profile.set_profile_type(talvor::ozn::velkdb::PACE_HOST_CONFIG);
    *profile.mutable_pace_host_config() = config;
    update.new_profiles.push_back(profile);
    return update;
  }
  static PaceHostConfigMsg Enabled(uint32_t interval) {
    PaceHostConfigMsg config;
    config.set_enable_collection(true);
    config.set_flow_collection_interval(interval);
    return config;
  }

  ozn::exporter::testing::HostToolsRoot tools;
  std::shared_ptr<flowexp_test::RecordingAggregator> aggregator =
      std::make_shared<flowexp_test::RecordingAggregator>();
  std::shared_ptr<flowexp_test::RecordingSink> sink = std::make_shared<flowexp_test::RecordingSink>();
  std::vector<std::string> filters;
  CDFWUPMService profiles;
  CDFWPaceManager manager;
};

TEST(PaceManager, StartWiresTheComponentsAndRegistersTheProfile) {
  Bed bed;
  EXPECT_EQ(bed.aggregator->mask, 0x8002eb00u);
  EXPECT_EQ(bed.profiles.ClientCount(), 1u);
  EXPECT_EQ(bed.manager.KafkaClient(), bed.sink);
  ASSERT_TRUE(bed.manager.KifStats());
  EXPECT_TRUE(bed.manager.Stop());
  EXPECT_EQ(bed.profiles.ClientCount(), 0u);
  EXPECT_FALSE(bed.manager.FlowAggregator());
  EXPECT_FALSE(bed.manager.KifStats());
  // Without components a poll goes through untouched.
  EXPECT_TRUE(bed.manager.BeginExportCycle());
  EXPECT_TRUE(bed.manager.EndExportCycle());
}

// Polls driven by hand stand for the poll thread's 10 s clock.
TEST(PaceManager, ExportCyclesRunEveryIntervalOfPolls) {
  struct Case {
    uint32_t interval;
    int polls;
    std::vector<int> cycles;
  } cases[] = {{10, 130, {60, 120}}, {1, 13, {6, 12}}, {0, 100, {}}};
  for (const auto& c : cases) {
    Bed bed;
    bed.Update({Bed::PaceUpdate(Bed::Enabled(c.interval))}, true);
    std::vector<int> seen;
    for (int poll = 1; poll <= c.polls; ++poll) {
      bed.manager.BeginExportCycle();
      if (bed.manager.CycleActive()) seen.push_back(poll);
      bed.manager.EndExportCycle();
    }
    EXPECT_EQ(seen, c.cycles) << c.interval;
    EXPECT_EQ(bed.aggregator->begins, int(c.cycles.size()));
    EXPECT_EQ(bed.aggregator->exports, int(c.cycles.size()));
    EXPECT_EQ(bed.aggregator->ends, int(c.cycles.size()));
  }
}

TEST(PaceManager, InterfaceStatisticsOfACycleReachTheSink) {
  Bed bed;
  bed.Update({Bed::PaceUpdate(Bed::Enabled(1))}, true);
  KifStatsRecord record;
  std::memset(&record, 0, sizeof record);
  record.rules = 3;
  const KifFilter filter{"vm-1", 0, "vif-1"};
  for (int poll = 1; poll <= 6; ++poll) {
    bed.manager.BeginExportCycle();
    bed.manager.KifStats()->AddKifStats(&filter, &record, sizeof record);
    bed.manager.EndExportCycle();
  }
  ASSERT_EQ(bed.sink->kifBatches.size(), 1u);
  EXPECT_EQ(bed.sink->kifBatches[0]->front()->rules(), 3u);
  EXPECT_EQ(bed.manager.KifStats()->Size(), 0u);
}

TEST(PaceManager, ProfileUpdatesSwitchTheExport) {
  ozn::testing::LogCapture log;
  Bed bed;
  bed.Update({Bed::PaceUpdate(Bed::Enabled(3))}, false);
  ASSERT_EQ(bed.sink->configs.size(), 1u);
  ASSERT_EQ(bed.aggregator->configs.size(), 1u);
  EXPECT_TRUE(bed.aggregator->configs[0].enable_collection());
  EXPECT_EQ(bed.manager.ExportInterval(), 3);
  // Another entity changes nothing.
  bed.Update({Bed::PaceUpdate(Bed::Enabled(4), ozn::upm::ENTITY_VM)}, false);
  EXPECT_NE(log.Text().find("UPM service callback with invalid entity type: 3. Ignored"), std::string::npos);
  EXPECT_EQ(bed.sink->configs.size(), 1u);
  // No profile for the host any more: everything off.
  ozn::upm::ProfileUpdate none;
  none.entity_type = ozn::upm::ENTITY_TN;
  bed.Update({none}, false);
  ASSERT_EQ(bed.aggregator->configs.size(), 2u);
  EXPECT_FALSE(bed.aggregator->configs[1].has_enable_collection());
  EXPECT_EQ(bed.manager.ExportInterval(), 10);
  // A full synchronisation without updates: off too, and noted.
  bed.Update({Bed::PaceUpdate(Bed::Enabled(2))}, false);
  bed.Update({}, true);
  EXPECT_EQ(bed.aggregator->configs.size(), 4u);
  EXPECT_EQ(bed.aggregator->configs[3].ByteSizeLong(), 0u);
  EXPECT_TRUE(bed.profile().fullSyncDone);
}

TEST(PaceManager, BadSettingsAreRefusedWithTheirReason) {
  auto ipv6 = [](size_t bytes, uint32_t length) {
    PaceHostConfigMsg config = Bed::Enabled(5);
    auto* prefix = config.add_private_ip_prefix();
    prefix->set_ipv6(std::string(bytes, '\0'));
    prefix->set_prefix_length(length);
    return config;
  };
  PaceHostConfigMsg longInterval = Bed::Enabled(70000);
  PaceHostConfigMsg ipv4 = Bed::Enabled(5);
  ipv4.add_private_ip_prefix()->set_ipv4(0x0a000000);
  ipv4.add_private_ip_prefix()->set_ipv4(0x0a000000);
  ipv4.mutable_private_ip_prefix(1)->set_prefix_length(33);
  PaceHostConfigMsg port = Bed::Enabled(5);
  auto* app = port.add_appid_port_map();
  app->set_app_id_type(48);
  app->add_port_map()->add_port(70000);
  struct Case {
    PaceHostConfigMsg config;
    std::string why;
  } cases[] = {
      {longInterval, "flow_collection_interval 70000 minutes is over 65535"},
      {ipv4, "private_ip_prefix 1: IPv4 prefix length 33 is over 32"},
      {ipv6(4, 8), "private_ip_prefix 0: IPv6 address has 4 bytes, not 16"},
      {ipv6(16, 129), "private_ip_prefix 0: IPv6 prefix length 129 is over 128"},
      {port, "appid_port_map of application 48: port 70000 is outside 1-65535"},
  };
  for (const auto& c : cases) {
    ozn::testing::LogCapture log;
    Bed bed;
    bed.Update({Bed::PaceUpdate(c.config)}, false);
    EXPECT_TRUE(bed.sink->configs.empty()) << c.why;
    EXPECT_TRUE(bed.aggregator->configs.empty()) << c.why;
    EXPECT_NE(log.Text().find("telvane:PACE host configuration refused: " + c.why), std::string::npos) << c.why;
  }
  EXPECT_EQ(CheckPaceHostConfig(ipv6(16, 128)), "");
}

TEST(PaceManager, DefaultConfiguration) {
  Bed bed;
  ASSERT_TRUE(bed.profile().ApplyDefaultConfig(true, ""));
  ASSERT_TRUE(bed.profile().ApplyDefaultConfig(true, "10.1.1.1:9092"));
  ASSERT_TRUE(bed.profile().ApplyDefaultConfig(false, "ignored:1"));
  ASSERT_EQ(bed.sink->configs.size(), 3u);
  for (const char* broker : {"10.1.1.1", "10.1.1.1:", ":9092", "host:0", "host:65536", "host:90x2"}) {
    ozn::testing::LogCapture log;
    EXPECT_FALSE(bed.profile().ApplyDefaultConfig(true, broker)) << broker;
    EXPECT_NE(log.Text().find(std::string("telvane:PACE default configuration refused: broker \"") + broker +
                              "\" is not server:port with a port of 1-65535"),
              std::string::npos)
        << broker;
  }
  EXPECT_EQ(bed.sink->configs.size(), 3u);
  const PaceHostConfigMsg& built = bed.sink->configs[0];
  EXPECT_EQ(built.bootstrap_server(0), "broker.example:9093");
  EXPECT_EQ(bed.sink->configs[1].bootstrap_server(0), "10.1.1.1:9092");
  EXPECT_EQ(bed.sink->configs[2].ByteSizeLong(), 0u);
  EXPECT_EQ(built.broker_certificate(), "-----BEGIN CERTIFICATE-----\n");
  EXPECT_EQ(built.trust_store(), "/etc/talvor/ozn");
  ASSERT_EQ(built.topic_size(), 2);
  EXPECT_EQ(built.topic(1).topic_name(), "raw_kifstats");
  EXPECT_EQ(built.flow_collection_interval(), 5u);
  ASSERT_EQ(built.private_ip_prefix_size(), 5);
  EXPECT_EQ(built.private_ip_prefix(1).ipv4(), 0xac100000u);
  EXPECT_EQ(uint8_t(built.private_ip_prefix(4).ipv6()[0]), 0xfe);
  EXPECT_EQ(uint8_t(built.private_ip_prefix(4).ipv6()[1]), 0x80);
  ASSERT_EQ(built.appid_port_map_size(), 4);
  EXPECT_EQ(built.appid_port_map(3).port_map_size(), 2);
  EXPECT_EQ(CheckPaceHostConfig(built), "");
}

TEST(PaceManager, NewFiltersRefreshTheCopyModeAtThePollsEnd) {
  Bed bed;
  bed.filters = {"nic-b", "nic-a"};
  bed.manager.EndExportCycle();
  EXPECT_EQ(bed.aggregator->refreshes, 1);
  bed.manager.EndExportCycle();
  bed.filters = {"nic-b"};
  bed.manager.EndExportCycle();
  EXPECT_EQ(bed.aggregator->refreshes, 1);
  bed.filters = {"nic-b", "nic-c"};
  bed.manager.BeginExportCycle();
  bed.manager.EndExportCycle();
  EXPECT_EQ(bed.aggregator->refreshes, 2);
}

TEST(PaceManager, NodeUuidComesFromTheHostTool) {
  Bed bed;
  std::filesystem::create_symlink(std::string(HOST_TOOLS_DIR) + "/hosttool.py", bed.tools.dir() / "bin" / "ozncli");
  // The shipped recording answers until the test records its own.
  bed.manager.ReadNodeUuid();
  EXPECT_EQ(bed.manager.NodeUuid(), "6f2c1a8e-4b7d-4e19-9c3a-2d5e8f0b1a47");
  const std::string command = "ozncli -c get node-uuid";
  struct Case {
    std::string out;
    int status;
    std::string uuid;
  } cases[] = {
      {" 6a1d0f3e-0b5c-4c7e-9a55-1f0e2d3c4b5a \nmore\n", 0, "6a1d0f3e-0b5c-4c7e-9a55-1f0e2d3c4b5a"},
      {"", 0, "6a1d0f3e-0b5c-4c7e-9a55-1f0e2d3c4b5a"},
      {"\n", 1, "6a1d0f3e-0b5c-4c7e-9a55-1f0e2d3c4b5a"},
      {"0e0e0e0e-1111-2222-3333-444455556666", 0, "0e0e0e0e-1111-2222-3333-444455556666"},
  };
  for (const auto& c : cases) {
    bed.tools.Record({{command, {c.out, c.status}}});
    bed.manager.ReadNodeUuid();
    EXPECT_EQ(bed.manager.NodeUuid(), c.uuid) << c.out;
  }
  bed.manager.SetNodeUuidTool(bed.tools.dir().file("bin/missing"));
  bed.manager.ReadNodeUuid();
  EXPECT_EQ(bed.manager.NodeUuid(), cases[3].uuid);
}

}  // namespace
