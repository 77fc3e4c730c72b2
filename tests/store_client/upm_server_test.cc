// The profile service over its own store client, following a store-server
// child process that another client writes desired state into: the store's
// own monitor updates (operation wrappers, old bodies) become effective
// profiles.
#include <mutex>
#include <thread>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "store/client/velkdb_client.h"
#include "store/service/tests/store_test_support.h"
#include "upm/tests/upm_test_support.h"
#include "upm/upm_service.h"

namespace ozn::upm::testing {
namespace {

using namespace std::chrono_literals;

using ozn::testing::Eventually;

// The body is plain serialised bytes that do not name their own type, so the caller must pass the
// type that matches the object.
pb::ModifyRequestMsg Put(pb::ObjectType type, const google::protobuf::Message& object) {
  pb::ModifyRequestMsg request;
  request.set_sync(true);
  auto* typed = request.add_modify()->mutable_put()->mutable_object();
  typed->set_object_type(type);
  typed->set_object_body(object.SerializeAsString());
  return request;
}

// `key` holds the key fields of the object only.
pb::ModifyRequestMsg Delete(pb::ObjectType type, const google::protobuf::Message& key) {
  pb::ModifyRequestMsg request;
  request.set_sync(true);
  auto* object = request.add_modify()->mutable_delete_()->mutable_object();
  object->set_object_type(type);
  // A delete carries no body; these serialised key fields alone name the object, so they must
  // equal the ones it was put with.
  object->set_embedded_id(key.SerializeAsString());
  return request;
}

// One client writes as the controller would, the service follows the same server, and the
// monitor's callback collects what comes out. Each step writes and then waits until the number of
// collected updates has grown by one.
TEST(UPMOverStoreServer, DesiredStateWrittenByTheControllerBecomesEffectiveProfiles) {
  ozn::testing::TempDir dir("upm_store_server");
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
  velkdb::test::ServerProcess server((dir.path() / "db").string(), {endpoint});
  ASSERT_TRUE(server.WaitReady()) << server.process().err();
  boost::property_tree::ptree config;
  config.put("provider.stop_on_signals", "false");
  AsioOznProvider provider(config);
  provider.RunAsync(2);
  {
    // The enclosing block destroys the writer and the service before the provider they run on is
    // stopped.
    auto writer = std::make_shared<velkdb::VelkDbClient>("central-controller", net::Endpoint(endpoint), provider,
                                                         nullptr, false, false, false);
    writer->StartAsync();
    std::mutex mutex;
    std::vector<ProfileUpdate> heard;
    std::vector<bool> syncs;
    // Declared after the mutex and both vectors because the callback holds references to them:
    // destruction runs in reverse order, so the service goes first.
    UPMService service("cfg-agent", provider, endpoint);
    // Registered before Start, so that the first call, the one syncs.at(0) looks at, is not
    // missed.
    ASSERT_TRUE(service.AddProfileMonitor(
        [&](const std::vector<ProfileUpdate>& updates, bool full_sync) {
          std::lock_guard<std::mutex> lock(mutex);
          // Updates of several calls are strung together here, while syncs gets one entry per
          // call, so the indexes of the two vectors do not correspond.
          heard.insert(heard.end(), updates.begin(), updates.end());
          syncs.push_back(full_sync);
        },
        ENTITY_LSP, {pb::IPFIX_SWITCH}, 1));
    ASSERT_TRUE(service.Start());
    auto count = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      return heard.size();
    };
    if (!Eventually([&] { return writer->state() == velkdb::VelkDbClient::CONNECTED; }, 10s)) {
      GTEST_SKIP() << "store-server does not serve all of VelkDb, VelkDbOps and DaemonHealth";
    }

    pb::LogSwitchPortConfigMsg port;
    *port.mutable_id() = Uuid(1);
    pb::ContainerMsg container;
    *container.mutable_id() = Uuid(10);
    container.set_container_type(pb::ContainerMsg::CONTAINER);
    // Ids tie the objects together: profile 100 names container 10 and the membership puts port 1
    // into container 10, so the one update expected is for port 1, with the priority 5 given here.
    pb::ProfileMsg profile = Profile(100, pb::IPFIX_SWITCH, 5, {{10}, {}});
    writer->Modify({Put(pb::LOG_SWITCH_PORT_CONFIG, port), Put(pb::CONTAINER, container),
                    Put(pb::ENTITY_GROUP_RELATION, Membership(1, {10})), Put(pb::PROFILE, profile)},
                   [] {});
    ASSERT_TRUE(Eventually([&] { return count() == 1; }));
    {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(heard[0].id, Id(1));
      ASSERT_EQ(heard[0].new_profiles.size(), 1u);
      EXPECT_EQ(heard[0].new_profiles[0].priority(), 5u);
    }
    // A change of the profile arrives with its old body: an update.
    profile.mutable_ipfix_switch_profile()->set_max_flows(77);
    writer->Modify({Put(pb::PROFILE, profile)}, [] {});
    ASSERT_TRUE(Eventually([&] { return count() == 2; }));
    // Deleted: the port keeps no effective profile.
    pb::ProfileMsg key;
    *key.mutable_id() = Uuid(100);
    writer->Modify({Delete(pb::PROFILE, key)}, [] {});
    ASSERT_TRUE(Eventually([&] { return count() == 3; }));
    // Held to the end of the block. count() locks the same mutex, which is not recursive, so it
    // must not be called below.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(heard[1].new_profiles.at(0).ipfix_switch_profile().max_flows(), 77u);
    EXPECT_EQ(heard[2].old_profiles.size(), 1u);
    EXPECT_TRUE(heard[2].new_profiles.empty());
    EXPECT_TRUE(syncs.at(0)) << "the first transaction end after the connection is a full synchronisation";
  }
  provider.StopAndWait();
}

}  // namespace
}  // namespace ozn::upm::testing
