// The endpoint-id resolver: answers come from its dispatcher after the
// operation that produced them returned; the default answers ids nobody
// added; waiting requests are capped.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/core/dispatcher.h"
#include "rpc/core/resolvers.h"
#include "rpc/core/status.h"

namespace ozn::rpc {
namespace {

using namespace std::chrono_literals;

// Records every answer and the thread it came on.
class Answers {
 public:
  EndpointResolver::callback Callback() {
    return [this](const std::string& id, const boost::optional<net::Endpoint>& ep,
                  const boost::system::error_code& error) {
      std::lock_guard<std::mutex> lock(mutex_);
      got_.push_back({id, ep ? ep->to_string() : std::string("<none>"), error, std::this_thread::get_id()});
      cv_.notify_all();
    };
  }
  struct Answer {
    std::string id;
    std::string endpoint;
    boost::system::error_code error;
    std::thread::id thread;
  };
  // The first `n` answers, once they came.
  std::vector<Answer> Wait(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return got_.size() >= n; })) << got_.size() << " of " << n;
    return got_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Answer> got_;
};

class EndpointResolverTest : public ::testing::Test {
 protected:
  EndpointResolverTest() { dispatcher_.RunAsync(1); }
  ~EndpointResolverTest() override { dispatcher_.StopAndWait(false); }

  // Lets every answer already posted run.
  void Drain() {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    dispatcher_.Post([&] {
      std::lock_guard<std::mutex> lock(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, 10s, [&] { return done; });
  }

  AsioDispatcher dispatcher_;
};

TEST_F(EndpointResolverTest, WaitingRequestIsAnsweredFromTheDispatcherByAddOrDefault) {
  RpcEndpointResolver resolver(7, dispatcher_);
  EXPECT_EQ(resolver.name(), "RpcEndpointResolver[7]");
  Answers answers;
  // The dispatcher is blocked while Add runs: an inline answer would show.
  std::mutex gate;
  std::unique_lock<std::mutex> hold(gate);
  dispatcher_.Post([&gate] { std::lock_guard<std::mutex> wait(gate); });
  resolver.Resolve("peer-a", answers.Callback());
  resolver.Add("peer-a", net::Endpoint("tcp://127.0.0.1:4097"));
  EXPECT_EQ(answers.Count(), 0u);
  hold.unlock();
  auto got = answers.Wait(1);
  EXPECT_EQ(got[0].endpoint, "tcp://127.0.0.1:4097");
  EXPECT_FALSE(got[0].error);
  EXPECT_NE(got[0].thread, std::this_thread::get_id());

  // An id nobody added waits until a default comes, and keeps it after the
  // default is withdrawn; ids never asked for follow the default.
  resolver.Resolve("peer-b", answers.Callback());
  Drain();
  EXPECT_EQ(answers.Count(), 1u);
  resolver.SetDefault(net::Endpoint("tcp://127.0.0.1:4096"));
  got = answers.Wait(2);
  EXPECT_EQ(got[1].id, "peer-b");
  EXPECT_EQ(got[1].endpoint, "tcp://127.0.0.1:4096");
  EXPECT_EQ(resolver.TryGet("never-asked")->to_string(), "tcp://127.0.0.1:4096");
  // A new default leaves what the old one resolved.
  resolver.SetDefault(net::Endpoint("tcp://127.0.0.1:2080"));
  EXPECT_EQ(resolver.TryGet("peer-b")->to_string(), "tcp://127.0.0.1:4096");
  resolver.SetDefault(boost::none);
  EXPECT_EQ(resolver.TryGet("peer-b")->to_string(), "tcp://127.0.0.1:4096");
  EXPECT_FALSE(resolver.TryGet("never-asked"));
  // A failure does not undo a resolved id.
  resolver.Failed("peer-b", error::make_error_code(error::unknown));
  EXPECT_EQ(resolver.TryGet("peer-b")->to_string(), "tcp://127.0.0.1:4096");
}

TEST_F(EndpointResolverTest, MappingsAreWithdrawnOneEndpointAtATime) {
  RpcEndpointResolver resolver(0, dispatcher_);
  resolver.Add("store", net::Endpoint("tcp://127.0.0.1:2480"));
  resolver.Add("store", net::Endpoint("unix:///run/store.sock"));
  resolver.Remove("store", net::Endpoint("unix:///run/store.sock"));
  EXPECT_EQ(resolver.TryGet("store")->to_string(), "tcp://127.0.0.1:2480");
  resolver.Remove("store", net::Endpoint("tcp://127.0.0.1:2480"));
  EXPECT_FALSE(resolver.TryGet("store"));
  resolver.SetDefault(net::Endpoint("tcp://127.0.0.1:4096"));
  EXPECT_EQ(resolver.TryGet("store")->to_string(), "tcp://127.0.0.1:4096");
}

TEST_F(EndpointResolverTest, WaitingRequestsAreCappedAndFailedOnShutdown) {
  RpcEndpointResolver resolver(1, dispatcher_, 2);
  Answers answers;
  resolver.Resolve("gone-1", answers.Callback());
  resolver.Resolve("gone-2", answers.Callback());
  // Over the cap: failed at once, for a waiting id as for a new one.
  resolver.Resolve("gone-1", answers.Callback());
  resolver.Resolve("gone-3", answers.Callback());
  auto got = answers.Wait(2);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].error, boost::system::error_code(ENOBUFS, boost::system::generic_category())) << i;
    EXPECT_EQ(got[i].endpoint, "<none>");
  }
  // A known id is still answered at the cap, and an answered request frees
  // its place.
  resolver.Add("known", net::Endpoint("tcp://127.0.0.1:1"));
  resolver.Resolve("known", answers.Callback());
  resolver.Add("gone-1", net::Endpoint("tcp://127.0.0.1:2"));
  resolver.Resolve("gone-4", answers.Callback());
  got = answers.Wait(4);
  EXPECT_FALSE(got[2].error);
  EXPECT_FALSE(got[3].error);
  Drain();
  EXPECT_EQ(answers.Count(), 4u);

  resolver.Shutdown();
  resolver.Resolve("late", answers.Callback());
  got = answers.Wait(7);
  // gone-2 and gone-4 were waiting; the late request is refused.
  for (size_t i = 4; i < 7; ++i) {
    EXPECT_EQ(got[i].error, error::make_error_code(error::shut_down)) << got[i].id;
  }
  resolver.SetDefault(net::Endpoint("tcp://127.0.0.1:4096"));
  EXPECT_FALSE(resolver.TryGet("late"));
}

}  // namespace
}  // namespace ozn::rpc
