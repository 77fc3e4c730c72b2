// A daemon child process serving DaemonHealth, probed through the generated
// stubs over TCP and a Unix socket, then stopped by SIGTERM.
#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "rpc/core/provider.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/daemon/tests/daemon_test_support.h"
#include "rpc/core/stub_factory.h"
#include "talvor/ozn/daemon/health.rpc.pb.h"

namespace {

using namespace std::chrono_literals;
using ozn::daemon_testing::Answer;
using ozn::daemon_testing::NoSignals;
using ozn::daemon_testing::StartDaemon;
using talvor::ozn::daemon::DaemonHealth;
using talvor::ozn::daemon::EchoMsg;
using talvor::ozn::daemon::VersionRequestMsg;
using talvor::ozn::daemon::VersionResponseMsg;

std::string Serialized(const google::protobuf::Message& message) { return message.SerializeAsString(); }

TEST(HealthDaemon, AnswersOverTcpAndUnixAndStopsOnSigterm) {
  ozn::testing::TempDir dir("health-daemon");
  const std::vector<std::string> endpoints{"tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort()),
                                           "unix://" + dir.file("health.sock")};
  auto daemon = StartDaemon(endpoints);

  ozn::AsioOznProvider client(NoSignals());
  client.RunAsync(2);
  ozn::rpc::StubFactory stubs(client.rpc(), client.dispatcher(), client.timers());
  for (const auto& endpoint : endpoints) {
    SCOPED_TRACE(endpoint);
    std::promise<boost::optional<DaemonHealth::Stub>> created;
    stubs.create<DaemonHealth::Stub>(
        "health-test", endpoint,
        [&created](const boost::optional<DaemonHealth::Stub>& stub, ozn::rpc::StubCreationStatus) {
          created.set_value(stub);
        });
    auto future = created.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    boost::optional<DaemonHealth::Stub> stub = future.get();
    ASSERT_TRUE(stub);

    // The request comes back unchanged, an empty one included.
    for (const char* text : {static_cast<const char*>(nullptr), "ping"}) {
      EchoMsg request;
      if (text) request.set_msg(text);
      Answer<EchoMsg> echo;
      stub->Echo(request, &echo);
      auto answers = echo.Wait();
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(Serialized(answers[0]), Serialized(request));
    }
    // Calls in parallel get the same version; the caller's is not read.
    Answer<VersionResponseMsg> first, second;
    VersionRequestMsg request;
    request.mutable_version()->set_major(99);
    stub->GetVersion(request, &first);
    stub->GetVersion(VersionRequestMsg(), &second);
    for (auto* answer : {&first, &second}) {
      auto answers = answer->Wait();
      ASSERT_EQ(answers.size(), 1u);
      ASSERT_TRUE(answers[0].has_version());
      EXPECT_EQ(answers[0].version().major(), 4u);
      EXPECT_EQ(answers[0].version().minor(), 2u);
      EXPECT_EQ(answers[0].version().suffix(), "test");
    }
  }
  client.StopAndWait();

  daemon->Kill(SIGTERM);
  ASSERT_TRUE(daemon->Wait(20s)) << daemon->out();
  EXPECT_EQ(daemon->signal(), 0);
  EXPECT_EQ(daemon->exit_code(), 0) << daemon->err();
  const std::string& out = daemon->out();
  // Signal, then the tear-down, then the daemon's own last line.
  size_t signal = out.find("AsioOznProvider: got signal 15");
  size_t destroyed = out.find("AsioOznProvider: is being destroyed");
  size_t stopped = out.find("daemon: stopped\n");
  ASSERT_NE(signal, std::string::npos) << out;
  ASSERT_NE(destroyed, std::string::npos) << out;
  ASSERT_NE(stopped, std::string::npos) << out;
  EXPECT_LT(signal, destroyed);
  EXPECT_LT(destroyed, stopped);
}

TEST(HealthDaemon, WithoutSignalHandlingSigtermEndsTheProcess) {
  auto daemon = StartDaemon({"--no-signals"});
  daemon->Kill(SIGTERM);
  ASSERT_TRUE(daemon->Wait(20s));
  EXPECT_EQ(daemon->signal(), SIGTERM);
  EXPECT_EQ(daemon->out().find("got signal"), std::string::npos);
  EXPECT_EQ(daemon->out().find("setting up signal handlers"), std::string::npos);
}

}  // namespace
