// What the tests of daemon child processes share: the test daemon's launch,
// a provider configuration without signal handling, stub creation and the
// collector of one call's answers.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "common/testing/subprocess.h"
#include "rpc/binding/call_observer.h"
#include "rpc/core/stub_factory.h"

namespace ozn::daemon_testing {

using namespace std::chrono_literals;

// The messages and the final status of one call.
template <typename M>
class Answer : public ozn::rpc::CallObserver<M> {
 public:
  void Next(const M& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
  }
  void CallStatus(const ozn::rpc::Status& status) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      status_ = status;
    }
    done_.set_value();
  }
  // The final status, once the call ended (NOT_SET when it did not in time).
  ozn::rpc::Status Status() {
    if (done_.get_future().wait_for(10s) != std::future_status::ready) return ozn::rpc::Status();
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
  }
  // The messages received, once the call ended well.
  std::vector<M> Wait() {
    EXPECT_EQ(done_.get_future().wait_for(10s), std::future_status::ready);
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_TRUE(status_.ok()) << status_.ToString();
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<M> messages_;
  ozn::rpc::Status status_;
  std::promise<void> done_;
};

inline boost::property_tree::ptree NoSignals() {
  boost::property_tree::ptree config;
  config.put("provider.stop_on_signals", "false");
  return config;
}

// Launches the test daemon; the test fails unless it comes up.
inline std::unique_ptr<ozn::testing::Subprocess> StartDaemon(const std::vector<std::string>& args) {
  std::vector<std::string> argv{OZN_TEST_HEALTH_DAEMON};
  argv.insert(argv.end(), args.begin(), args.end());
  auto daemon = std::make_unique<ozn::testing::Subprocess>(argv);
  EXPECT_TRUE(daemon->started()) << daemon->error();
  // Log lines the daemon's other threads write may come between the text
  // and its line feed.
  EXPECT_TRUE(daemon->WaitForOutput("daemon: ready", 20s)) << daemon->out() << daemon->err();
  return daemon;
}

// A stub of `Stub` for the endpoint, or none when the factory gave up.
template <typename Stub>
boost::optional<Stub> CreateStub(ozn::rpc::StubFactory& stubs, const std::string& endpoint) {
  auto created = std::make_shared<std::promise<boost::optional<Stub>>>();
  stubs.create<Stub>("daemon-test", endpoint,
                     [created](const boost::optional<Stub>& stub, ozn::rpc::StubCreationStatus) {
                       created->set_value(stub);
                     });
  auto future = created->get_future();
  if (future.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "no answer for a stub of " << endpoint;
    return boost::none;
  }
  return future.get();
}

}  // namespace ozn::daemon_testing
