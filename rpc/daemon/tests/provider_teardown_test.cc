// Providers torn down while streams keep opening, carrying a call and
// closing between them and a peer: whatever the I/O thread was doing then,
// nothing may stay behind (no channel, connection or provider part that
// holds itself through queued work).
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "common/testing/leaks.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "ozn_rpc_test.rpc.pb.h"
#include "rpc/core/provider.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/daemon/scale_test_provider.h"
#include "rpc/core/stub_factory.h"

namespace ozn {
namespace {

using namespace std::chrono_literals;
using talvor::ozn::rpctest::Echo;
using talvor::ozn::rpctest::EchoMsg;
using talvor::ozn::rpctest::EchoMsg_Strict;
typedef boost::intrusive_ptr<rpc::CallHandle<EchoMsg>> EchoHandle;

// Long enough for a provider's tear-down to pass everything before its
// wait for the I/O thread; shorter only weakens the test, never fails it.
constexpr auto kTearDownReachesIoJoin = 300ms;

boost::property_tree::ptree NoSignals() {
  boost::property_tree::ptree config;
  config.put("provider.stop_on_signals", "false");
  return config;
}

// Answers Unary; the other rpcs are not called.
class EchoService : public Echo::Service {
 public:
  void Unary(rpc::CallContext*, const EchoMsg& request, const EchoHandle& handle) override {
    handle->writer()->Last(request);
  }
  rpc::CallObserver<EchoMsg>* Collect(rpc::CallContext*, const EchoHandle&) override { return nullptr; }
  void Expand(rpc::CallContext*, const EchoMsg&, const EchoHandle& handle) override { handle->writer()->Done(); }
  rpc::CallObserver<EchoMsg>* Chat(rpc::CallContext*, const EchoHandle&) override { return nullptr; }
  void Explicit(rpc::CallContext*, const EchoMsg_Strict&,
                const boost::intrusive_ptr<rpc::CallHandle<EchoMsg_Strict>>& handle) override {
    handle->writer()->Done();
  }
  rpc::CallObserver<EchoMsg_Strict>* StrictStream(rpc::CallContext*, const EchoHandle&) override { return nullptr; }
};

// A provider that serves Echo on a Unix socket. The service outlives it, as
// a daemon's services do.
struct Served {
  Served(EchoService& service, const std::string& endpoint) {
    provider.RunAsync(2);
    provider.rpc().registry().RegisterService(&service, 0);
    provider.rpc().transport().Listen(net::Endpoint(endpoint));
  }
  AsioOznProvider provider{NoSignals()};
};

// Streams opened from one provider towards an endpoint by a thread of its
// own, each carrying one Unary call and closed when the call ends, at most
// kInFlight at a time. The counters outlive the provider, whose tear-down
// may still end calls.
class Flood {
 public:
  static constexpr int kInFlight = 32;

  Flood(AsioOznProvider& client, std::string endpoint)
      : client_(client), endpoint_(std::move(endpoint)), thread_([this] { Loop(); }) {}
  ~Flood() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int answered() const { return counts_->answered; }

 private:
  struct Counts {
    std::atomic<int> in_flight{0};
    std::atomic<int> answered{0};
  };

  class Call : public rpc::CallObserver<EchoMsg> {
   public:
    Call(std::shared_ptr<Counts> counts, boost::weak_ptr<rpc::Channel> channel)
        : counts_(std::move(counts)), channel_(std::move(channel)) {}
    void Next(const EchoMsg&) override {}
    void CallStatus(const rpc::Status& status) override {
      if (status.ok()) ++counts_->answered;
      if (auto channel = channel_.lock()) channel->Close(rpc::CloseReason::CLOSED_BY_USER);
      --counts_->in_flight;
      delete this;
    }

   private:
    std::shared_ptr<Counts> counts_;
    boost::weak_ptr<rpc::Channel> channel_;
  };

  void Loop() {
    EchoMsg request;
    request.set_text("teardown");
    while (!stop_) {
      if (counts_->in_flight >= kInFlight) {
        // Not a wait: the flood holds back while it is at its bound.
        std::this_thread::sleep_for(200us);
        continue;
      }
      ++counts_->in_flight;
      std::shared_ptr<Counts> counts = counts_;
      client_.rpc().stub_factory().create<Echo::Stub>(
          "teardown", endpoint_,
          [counts, request](const boost::optional<Echo::Stub>& stub, rpc::StubCreationStatus) {
            if (!stub) {
              --counts->in_flight;
              return;
            }
            Echo::Stub call_stub = *stub;
            call_stub.Unary(request, new Call(counts, call_stub.channel()));
          });
    }
  }

  AsioOznProvider& client_;
  const std::string endpoint_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One call's final status.
class Ended : public rpc::CallObserver<EchoMsg> {
 public:
  void Next(const EchoMsg&) override {}
  void CallStatus(const rpc::Status& status) override { status_.set_value(status); }
  std::future<rpc::Status> status() { return status_.get_future(); }

 private:
  std::promise<rpc::Status> status_;
};

boost::optional<Echo::Stub> CreateStub(rpc::OznRpcProvider& client, const std::string& endpoint) {
  std::promise<boost::optional<Echo::Stub>> created;
  client.stub_factory().create<Echo::Stub>(
      "teardown", endpoint,
      [&created](const boost::optional<Echo::Stub>& stub, rpc::StubCreationStatus) { created.set_value(stub); });
  auto f = created.get_future();
  if (f.wait_for(20s) != std::future_status::ready) return boost::none;
  return f.get();
}

// Holds the I/O thread `io` until `tear_down`, run on another thread, has
// drained the main loop and waits for that thread; then starts a call on
// `stub` from it, as a frame handled late opens or closes a stream. The
// call's status once the tear-down is over; none when the call never ended.
// Only the held work keeps the stub.
boost::optional<rpc::Status> CallFromTheHeldIoThread(Dispatcher& io, boost::optional<Echo::Stub>& stub,
                                                     const std::function<void()>& tear_down) {
  Ended ended;
  auto status = ended.status();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  EchoMsg request;
  request.set_text("late");
  io.Post([released, held = *stub, request, &ended]() mutable {
    released.wait();
    held.Unary(request, &ended);
  });
  stub.reset();
  std::thread destroy(tear_down);
  std::this_thread::sleep_for(kTearDownReachesIoJoin);
  release.set_value();
  destroy.join();
  if (status.wait_for(0s) != std::future_status::ready) return boost::none;
  return status.get();
}

TEST(ProviderTeardown, WorkTheIoThreadQueuesLateStillRuns) {
  testing::TempDir dir("ozn-teardown");
  EchoService service;
  const std::string endpoint = "unix://" + dir.file("s.sock");
  Served served(service, endpoint);
  auto client = std::make_unique<AsioOznProvider>(NoSignals());
  client->RunAsync(2);
  boost::optional<Echo::Stub> stub = CreateStub(client->rpc(), endpoint);
  ASSERT_TRUE(stub);
  Dispatcher& io = client->internal_dispatcher();
  boost::optional<rpc::Status> status = CallFromTheHeldIoThread(io, stub, [&client] { client.reset(); });
  ASSERT_TRUE(status) << "the call never ended";
  EXPECT_FALSE(status->ok());
  EXPECT_FALSE(testing::LeaksFound());
}

// The same with many peers in one process: each package's I/O thread is
// one of its network groups'.
TEST(ProviderTeardown, WorkAScaleTestGroupQueuesLateStillRuns) {
  testing::TempDir dir("ozn-teardown");
  EchoService service;
  const std::string endpoint = "unix://" + dir.file("s.sock");
  auto provider = std::make_unique<ScaleTestAsioOznProvider>(ScaleTestAsioOznProvider::Options());
  provider->CreateDispatchers(2, boost::property_tree::ptree());
  ScaleTestAsioOznProvider::RpcPackage server = provider->CreateRpcPackage();
  ScaleTestAsioOznProvider::RpcPackage client = provider->CreateRpcPackage();
  provider->RunAsync(1);
  server.rpc.registry().RegisterService(&service, 0);
  server.rpc.transport().Listen(net::Endpoint(endpoint));
  boost::optional<Echo::Stub> stub = CreateStub(client.rpc, endpoint);
  ASSERT_TRUE(stub);
  Dispatcher& io = client.rpc.asio_dispatcher();
  boost::optional<rpc::Status> status = CallFromTheHeldIoThread(io, stub, [&provider] { provider.reset(); });
  ASSERT_TRUE(status) << "the call never ended";
  EXPECT_FALSE(status->ok());
  EXPECT_FALSE(testing::LeaksFound());
}

// Both peers torn down in the orders daemons and test fixtures use, while
// one opens streams towards the other, round after round.
TEST(ProviderTeardown, PeersTornDownWhileStreamsOpen) {
  enum Order {
    kServerWhileTheClientOpens,
    // The client stops asking; what it asked for is still under way.
    kClientWithItsStreamsUnderWay,
    // The server's loop stops first, then the client goes and the server's
    // I/O thread takes in its closes while the server follows.
    kServerStoppedThenClientThenServer,
  };
  const struct {
    const char* name;
    Order order;
  } cases[] = {
      {"server while the client opens", kServerWhileTheClientOpens},
      {"client with its streams under way", kClientWithItsStreamsUnderWay},
      {"server stopped, then client, then server", kServerStoppedThenClientThenServer},
  };
  constexpr int kRounds = 6;
  constexpr int kAnsweredFirst = 50;
  testing::TempDir dir("ozn-teardown");
  EchoService service;
  int n = 0;
  for (const auto& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      const std::string endpoint = "unix://" + dir.file("s" + std::to_string(n++) + ".sock");
      auto served = std::make_unique<Served>(service, endpoint);
      auto client = std::make_unique<AsioOznProvider>(NoSignals());
      client->RunAsync(2);
      Flood flood(*client, endpoint);
      EXPECT_TRUE(testing::Eventually([&] { return flood.answered() >= kAnsweredFirst; }));
      switch (c.order) {
        case kServerWhileTheClientOpens:
          served.reset();
          flood.Stop();
          break;
        case kClientWithItsStreamsUnderWay:
          flood.Stop();
          client.reset();
          break;
        case kServerStoppedThenClientThenServer:
          flood.Stop();
          served->provider.StopAndWait();
          client.reset();
          served.reset();
          break;
      }
      client.reset();
      served.reset();
    }
  }
  EXPECT_FALSE(testing::LeaksFound());
}

}  // namespace
}  // namespace ozn
