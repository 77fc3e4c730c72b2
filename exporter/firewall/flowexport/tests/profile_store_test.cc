// The PACE host configuration from the store, through the exporter's store
// client and the real profile service, to the export's components.
#include <gtest/gtest.h>

#include "exporter/core/velkdb_client_exporter.h"
#include "flowexport/pace_manager.h"
#include "pace_fakes.h"
#include "store/client/tests/client_test_support.h"
#include "store/client/tests/fake_store.h"
#include "upm/tests/upm_test_support.h"

namespace {

namespace pb = talvor::ozn::velkdb;
using ozn::upm::testing::Uuid;
using ozn::velkdb::testing::Eventually;
using ozn::velkdb::testing::FakeStore;

TEST(PaceProfileFromStore, TheTransportNodesProfileReachesTheComponents) {
  FakeStore store;
  auto holder = std::make_shared<ozn::exporter::VelkDbClientExporter>(store.endpoint());
  holder->provider().RunAsync(1);
  auto sink = std::make_shared<flowexp_test::RecordingSink>();
  auto aggregator = std::make_shared<flowexp_test::RecordingAggregator>();
  {
    CDFWUPMService profiles;
    CDFWPaceManager manager;
    CDFWPaceManager::Makers makers;
    makers.aggregator = [&] { return aggregator; };
    makers.sink = [&] { return sink; };
    manager.SetMakers(makers);
    manager.SetNodeUuidTool("/nonexistent/ozncli");
    manager.Start(&profiles);
    profiles.SetVelkdbClient(holder);
    holder->client()->Start();
    ASSERT_TRUE(store.WaitFor([](const FakeStore& s) { return !s.monitors.empty(); }));

    pb::ProfileMsg profile = ozn::upm::testing::Profile(100, pb::PACE_HOST_CONFIG, 1, {});
    *profile.mutable_applied_to()->add_transport_node() = Uuid(5);
    auto* config = profile.mutable_pace_host_config();
    config->set_enable_collection(true);
    config->set_flow_collection_interval(7);
    pb::MonitorResponseMsg message;
    *message.add_object() = ozn::upm::testing::TransportNode(5);
    *message.add_object() = ozn::upm::testing::ProfileSet(profile);
    message.mutable_transaction()->set_transaction_end(true);
    ASSERT_TRUE(store.Push(0, message));
    ASSERT_TRUE(Eventually([&] { return manager.ExportInterval() == 7; }));
    EXPECT_TRUE(profiles.FullSyncReceived());
    EXPECT_TRUE(manager.ConfigProfile()->fullSyncDone);
    ASSERT_FALSE(aggregator->configs.empty());
    EXPECT_TRUE(aggregator->configs.back().enable_collection());
    EXPECT_EQ(sink->configs.size(), aggregator->configs.size());
    holder->provider().StopAndWait();
  }
}

}  // namespace
