// The stub factory, the stub cache and the framework's stub users over a
// real RPC stack; the served end is a proxy backend in the same process.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "process_stack.h"
#include "rpc/proxy/proxy_backend.h"
#include "rpc/core/stub_factory.h"
#include "rpc/core/stub_resolver.h"

namespace {

using namespace std::chrono_literals;
using ozn::rpc::StubCreationStatus;
typedef talvor::ozn::net::NetProxy::Stub ProxyStub;

// The outcome of one creation, and where it ran.
struct Created {
  std::promise<void> done;
  std::atomic<int> calls{0};
  boost::optional<ProxyStub> stub;
  StubCreationStatus status = StubCreationStatus::FAILED;
  std::thread::id thread;

  ozn::rpc::StubFactory::callback<ProxyStub> callback() {
    return [this](const boost::optional<ProxyStub>& s, StubCreationStatus st) {
      stub = s;
      status = st;
      thread = std::this_thread::get_id();
      if (calls++ == 0) done.set_value();
    };
  }
  bool Wait() { return done.get_future().wait_for(20s) == std::future_status::ready; }
};

class StubFactoryTest : public ::testing::Test {
 protected:
  std::string Serve() {
    server_ = std::make_unique<ProcessStack>();
    backend_ = std::make_unique<ozn::proxy::ProxyBackend>(server_->net_transport(),
                                                          ozn::proxy::ProxyBackend::Options{});
    server_->Register(backend_->service());
    const std::string endpoint = "unix://" + dir_.file("stubs.sock");
    server_->Listen(endpoint);
    return endpoint;
  }
  void TearDown() override {
    client_.Stop();
    if (server_) {
      server_->Stop();
      server_->Unregister(backend_->service());
    }
  }

  ozn::testing::TempDir dir_{"ozn-stubs"};
  std::unique_ptr<ProcessStack> server_;
  std::unique_ptr<ozn::proxy::ProxyBackend> backend_;
  ProcessStack client_;
  ozn::rpc::StubFactory stubs_{client_.provider(), client_.dispatcher, client_.timers};
};

TEST_F(StubFactoryTest, CreateFailsOnceWithoutRetryAndNeverInline) {
  ozn::testing::ScopedLevel rpc_level(ozn::rpc::library_log_level, ozn::OZN_DEBUG);
  ozn::testing::LogCapture log(ozn::OZN_DEBUG);
  Created created;
  stubs_.create<ProxyStub>("stub-test", "unix://" + dir_.file("nobody.sock"), created.callback());
  ASSERT_TRUE(created.Wait());
  // Not a wait: no second callback may follow.
  std::this_thread::sleep_for(100ms);
  const std::string lines = log.Stop();
  EXPECT_EQ(created.calls, 1);
  EXPECT_EQ(created.status, StubCreationStatus::FAILED);
  EXPECT_FALSE(created.stub);
  EXPECT_NE(created.thread, std::this_thread::get_id());
  EXPECT_EQ(ozn::testing::CountOf(lines, "Requesting new channel"), 1u);
  EXPECT_EQ(ozn::testing::CountOf(lines, "Maximum number of attempts reached"), 1u);
  EXPECT_EQ(ozn::testing::CountOf(lines, "Stub creation timeout is infinite"), 1u);
}

TEST_F(StubFactoryTest, TimeoutEndsACreationThatKeepsRetrying) {
  Created created;
  const ozn::RetryPolicy slow(std::chrono::milliseconds(50), std::chrono::milliseconds(50), 1.0,
                              ozn::RetryPolicy::kUnlimitedAttempts);
  const auto started = std::chrono::steady_clock::now();
  stubs_.try_create<talvor::ozn::net::NetProxy>("stub-test", created.callback(), slow, 300);
  ASSERT_TRUE(created.Wait());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Retries still under way report nothing more (not a wait: time for one
  // to come).
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(created.calls, 1);
  EXPECT_EQ(created.status, StubCreationStatus::FAILED);
}

// A caller may stop waiting and drop its factory while the transport still
// holds the request: the late answer is handed on once, and a creation with
// retries left makes no further attempt.
TEST_F(StubFactoryTest, AnAnswerAfterTheFactoryIsGoneIsHandedOnOnce) {
  std::mutex mutex;
  std::vector<ozn::rpc::connection_handler> held;
  ozn::rpc::connection_source holding = [&](const ozn::net::Endpoint&, const ozn::rpc::connection_handler& h) {
    std::lock_guard<std::mutex> lock(mutex);
    held.push_back(h);
  };
  const ozn::RetryPolicy again(std::chrono::milliseconds(1), std::chrono::milliseconds(1), 1.0,
                               ozn::RetryPolicy::kUnlimitedAttempts);
  Created once, retrying;
  {
    ozn::rpc::StubFactory gone(holding, client_.provider().channel_factory(), client_.dispatcher, client_.timers);
    gone.create<ProxyStub>("stub-test", "unix://" + dir_.file("nobody.sock"), once.callback());
    gone.try_create<talvor::ozn::net::NetProxy>("stub-test", retrying.callback(), again, 0);
  }
  std::vector<ozn::rpc::connection_handler> answers;
  {
    std::lock_guard<std::mutex> lock(mutex);
    answers.swap(held);
  }
  ASSERT_EQ(answers.size(), 2u);
  const boost::system::error_code refused(ECONNREFUSED, boost::system::generic_category());
  for (auto& answer : answers) answer(refused, nullptr);
  ASSERT_TRUE(once.Wait());
  ASSERT_TRUE(retrying.Wait());
  std::this_thread::sleep_for(100ms);  // not a wait: time for a retry to ask again
  EXPECT_EQ(once.calls, 1);
  EXPECT_EQ(retrying.calls, 1);
  EXPECT_EQ(retrying.status, StubCreationStatus::FAILED);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_TRUE(held.empty());
}

TEST_F(StubFactoryTest, CreatedStubsShareTheirChannelAndReportItsEnd) {
  const std::string endpoint = Serve();
  Created created;
  stubs_.create<ProxyStub>("stub-test", endpoint, created.callback());
  ASSERT_TRUE(created.Wait());
  ASSERT_EQ(created.status, StubCreationStatus::CREATED);
  ASSERT_TRUE(created.stub);
  ProxyStub copy = *created.stub;
  EXPECT_EQ(copy.stream_id(), created.stub->stream_id());
  EXPECT_EQ(copy.endpoint(), endpoint);

  std::promise<ozn::rpc::CloseReason> down;
  copy.SetOnStreamDown([&down](ozn::rpc::CloseReason reason) { down.set_value(reason); });
  server_->Stop();
  EXPECT_EQ(down.get_future().wait_for(20s), std::future_status::ready);
}

// Each holder of a stub has its own stream-down handler: setting one on a
// copy replaces nothing another holder set; a copy made afterwards carries
// its source's; each handler a live copy holds hears the end once, and one
// that only a dropped copy held hears nothing.
TEST_F(StubFactoryTest, EachHolderOfAStubKeepsItsOwnStreamDownHandler) {
  const std::string endpoint = Serve();
  Created created;
  stubs_.create<ProxyStub>("stub-test", endpoint, created.callback());
  ASSERT_TRUE(created.Wait());
  ASSERT_TRUE(created.stub);
  std::atomic<int> first{0}, second{0}, dropped{0};
  ProxyStub kept = *created.stub;
  kept.SetOnStreamDown([&first](ozn::rpc::CloseReason) { ++first; });
  ProxyStub carried = kept;
  ProxyStub own = kept;
  own.SetOnStreamDown([&second](ozn::rpc::CloseReason) { ++second; });
  {
    ProxyStub gone = kept;
    gone.SetOnStreamDown([&dropped](ozn::rpc::CloseReason) { ++dropped; });
  }
  server_->Stop();
  EXPECT_TRUE(ozn::testing::Eventually([&] { return first == 1 && second == 1; }));
  // Set on a stream already down: told at once.
  std::promise<ozn::rpc::CloseReason> late;
  ProxyStub after = carried;
  after.SetOnStreamDown([&late](ozn::rpc::CloseReason reason) { late.set_value(reason); });
  EXPECT_EQ(late.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(dropped, 0);
}

TEST_F(StubFactoryTest, ResolverCreatesOneStubForWaitingRequestsAndForgetsFailures) {
  auto resolver = boost::make_shared<ozn::rpc::RpcStubResolver<ProxyStub>>(0, stubs_, client_.dispatcher);
  struct Answer {
    std::promise<std::pair<boost::optional<ProxyStub>, boost::system::error_code>> value;
    ozn::rpc::StubResolver<ProxyStub>::handler handler() {
      return [this](const ozn::net::Endpoint&, const boost::optional<ProxyStub>& stub,
                    const boost::system::error_code& error) { value.set_value({stub, error}); };
    }
    std::pair<boost::optional<ProxyStub>, boost::system::error_code> Get() {
      auto f = value.get_future();
      EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
      return f.get();
    }
  };

  // Nobody serves yet: both waiting requests fail with the same error.
  const ozn::net::Endpoint endpoint("unix://" + dir_.file("stubs.sock"));
  Answer a, b;
  resolver->Resolve(endpoint, a.handler());
  resolver->Resolve(endpoint, b.handler());
  for (Answer* answer : {&a, &b}) {
    auto [stub, error] = answer->Get();
    EXPECT_FALSE(stub);
    EXPECT_EQ(error, ozn::rpc::error::make_error_code(ozn::rpc::error::unknown));
  }

  // The endpoint was forgotten: a later request tries again and succeeds,
  // and requests waiting together share one stub.
  Serve();
  Answer c, d;
  resolver->Resolve(endpoint, c.handler());
  resolver->Resolve(endpoint, d.handler());
  auto [first, first_error] = c.Get();
  auto [second, second_error] = d.Get();
  ASSERT_TRUE(first && second) << first_error.message();
  EXPECT_EQ(first->stream_id(), second->stream_id());

  // While the stream is up the stub is kept; once it went down the next
  // request makes a new one.
  Answer kept;
  resolver->Resolve(endpoint, kept.handler());
  auto [again, again_error] = kept.Get();
  ASSERT_TRUE(again) << again_error.message();
  EXPECT_EQ(again->stream_id(), first->stream_id());
  // A handler of the caller's own on its copy leaves the resolver's in place:
  // both hear the end, and the resolver makes a new stub.
  std::promise<void> caller_heard;
  again->SetOnStreamDown([&caller_heard](ozn::rpc::CloseReason) { caller_heard.set_value(); });
  server_->Stop();
  EXPECT_EQ(caller_heard.get_future().wait_for(20s), std::future_status::ready);
  server_->Unregister(backend_->service());
  Serve();
  boost::optional<ProxyStub> renewed;
  ozn::testing::Eventually(
      [&] {
        Answer next;
        resolver->Resolve(endpoint, next.handler());
        auto [stub, error] = next.Get();
        if (stub && stub->stream_id() != first->stream_id()) renewed = stub;
        return renewed.has_value();
      },
      20s, 20ms);
  ASSERT_TRUE(renewed);
  resolver->Shutdown();
}

}  // namespace
