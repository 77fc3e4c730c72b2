// The scale-test provider: RPC providers handed out over its dispatcher
// pairs in turn, talking to each other inside one process.
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "rpc/core/provider.h"
#include "rpc/daemon/daemon_health_service.h"
#include "rpc/daemon/scale_test_provider.h"
#include "rpc/core/stub_factory.h"
#include "talvor/ozn/daemon/health.rpc.pb.h"

namespace ozn {
namespace {

using namespace std::chrono_literals;
using talvor::ozn::daemon::DaemonHealth;

TEST(ScaleTestProvider, PackagesCycleOverTheDispatchersAndTalkToEachOther) {
  testing::TempDir dir("ozn-scale");
  ScaleTestAsioOznProvider provider((ScaleTestAsioOznProvider::Options()));
  EXPECT_THROW(provider.CreateRpcPackage(), std::logic_error);
  provider.CreateDispatchers(3, boost::property_tree::ptree());
  std::vector<ScaleTestAsioOznProvider::RpcPackage> packages;
  for (int i = 0; i < 4; ++i) packages.push_back(provider.CreateRpcPackage());
  std::set<Dispatcher*> distinct;
  for (int i = 0; i < 3; ++i) distinct.insert(&packages[i].dispatcher);
  EXPECT_EQ(distinct.size(), 3u);
  EXPECT_EQ(&packages[3].dispatcher, &packages[0].dispatcher);
  EXPECT_EQ(&packages[3].timers, &packages[0].timers);
  EXPECT_NE(&packages[3].rpc, &packages[0].rpc);
  EXPECT_NE(&packages[0].dispatcher, static_cast<Dispatcher*>(&provider.dispatcher()));

  provider.RunAsync(1);
  // Package 0 serves, package 1 calls; the stub arrives on package 1's
  // user-event dispatcher.
  DaemonHealthService health{talvor::ozn::ProductVersionMsg()};
  rpc::ServerBuilder builder = packages[0].rpc.NewServerBuilder();
  builder.RegisterService(&health, 0);
  const std::string endpoint = "unix://" + dir.file("peer0.sock");
  builder.AddListeningEndpoint(net::Endpoint(endpoint));
  std::unique_ptr<rpc::Server> server(builder.BuildStarted());
  ASSERT_TRUE(server);

  std::promise<std::thread::id> on_thread;
  packages[1].dispatcher.Post([&on_thread] { on_thread.set_value(std::this_thread::get_id()); });
  const std::thread::id user_thread = on_thread.get_future().get();
  std::promise<std::pair<bool, std::thread::id>> created;
  packages[1].rpc.stub_factory().create<DaemonHealth::Stub>(
      "scale-test", endpoint, [&created](const boost::optional<DaemonHealth::Stub>& stub, rpc::StubCreationStatus) {
        created.set_value({bool(stub), std::this_thread::get_id()});
      });
  auto f = created.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  const auto [ok, thread] = f.get();
  EXPECT_TRUE(ok);
  EXPECT_EQ(thread, user_thread);
  provider.StopAndWait();
}

TEST(ScaleTestProvider, RunTimesOutAndAStopWhileStoppedIsRefused) {
  testing::LogCapture log(OZN_INFO);
  ScaleTestAsioOznProvider provider((ScaleTestAsioOznProvider::Options()));
  provider.CreateDispatchers(2, boost::property_tree::ptree());
  const auto started = std::chrono::steady_clock::now();
  provider.RunFor(200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  provider.Stop();
  const std::string lines = log.Stop();
  EXPECT_EQ(testing::CountOf(lines, "ScaleTestAsioOznProvider: run timeout"), 1u);
  EXPECT_EQ(testing::CountOf(lines, "ScaleTestAsioOznProvider: can't stop - not running"), 1u);
  EXPECT_EQ(testing::CountOf(lines, "ScaleTestAsioOznProvider: creating 2 dispatchers"), 1u);
}

}  // namespace
}  // namespace ozn
