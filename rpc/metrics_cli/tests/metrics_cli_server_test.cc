// The metrics command-line service of a daemon's provider, called through
// the generated stub over a Unix socket from a second provider.
#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "common/metrics/metric_key.h"
#include "common/metrics/metric_value.h"
#include "common/testing/temp_dir.h"
#include "rpc/core/provider.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/metrics_cli/metrics_cli_server.h"
#include "rpc/core/stub_factory.h"

namespace ozn::cli {
namespace {

using namespace std::chrono_literals;
using talvor::ozn::cli::MetricRequestMsg;
using talvor::ozn::cli::MetricResponseMsg;
using talvor::ozn::cli::MetricsCliService;
typedef std::vector<std::pair<std::string, std::string>> Entries;

// Both providers run inside the test process, so each is configured with stop_on_signals off.
boost::property_tree::ptree NoSignals() {
  boost::property_tree::ptree config;
  config.put("provider.stop_on_signals", "false");
  return config;
}

// Collects one answer and lets the test thread block for it. Next stores the message on a provider
// thread, CallStatus completes the promise, and Wait reads response_ only after that. A promise
// hands out its future once, so an Answer serves one call and one Wait.
class Answer : public rpc::CallObserver<MetricResponseMsg> {
 public:
  void Next(const MetricResponseMsg& message) override { response_ = message; }
  void CallStatus(const rpc::Status& status) override { done_.set_value(status.ok()); }
  // The entries in the order of the answer.
  Entries Wait() {
    auto f = done_.get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get());
    Entries out;
    for (const auto& m : response_.metric()) out.emplace_back(m.key(), m.value());
    return out;
  }

 private:
  MetricResponseMsg response_;
  std::promise<bool> done_;
};

// Runs a daemon and a client provider side by side, joined by a Unix socket in a temporary
// directory. The constructor returns with stub_ filled in when creation succeeded; tests assert on
// it before calling Get.
class MetricsCliServerTest : public ::testing::Test {
 protected:
  MetricsCliServerTest() {
    daemon_.RunAsync(2);
    client_.RunAsync(2);
    cli_.StartAsync();
    // The service is local to the daemon's registry; any endpoint the
    // daemon listens on reaches it.
    daemon_.rpc().transport().Listen(net::Endpoint(endpoint_));
    // The callback captures this local by reference, so the constructor has to wait on the future
    // before the promise goes out of scope.
    std::promise<boost::optional<MetricsCliService::Stub>> created;
    client_.rpc().stub_factory().create<MetricsCliService::Stub>(
        "cli-test", endpoint_,
        [&created](const boost::optional<MetricsCliService::Stub>& stub, rpc::StubCreationStatus) {
          created.set_value(stub);
        });
    auto f = created.get_future();
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    stub_ = f.get();
  }
  ~MetricsCliServerTest() override {
    // The stub belongs to the client provider, so it is released before that provider stops. The
    // daemon stops last, when nobody is calling it.
    stub_.reset();
    client_.StopAndWait();
    daemon_.StopAndWait();
  }

  Entries Get(const boost::optional<std::string>& prefix) {
    MetricRequestMsg request;
    if (prefix) request.set_prefix(*prefix);
    // The observer lives on this stack frame, so Get must not return before Wait has seen the call
    // end.
    Answer answer;
    stub_->GetMetrics(request, &answer);
    return answer.Wait();
  }

  // Declaration order matters here: endpoint_ is built from dir_, and cli_ keeps a reference to
  // daemon_, so each must come after what it uses and is destroyed before it.
  testing::TempDir dir_{"ozn-metrics-cli"};
  const std::string endpoint_ = "unix://" + dir_.file("cli.sock");
  AsioOznProvider daemon_{NoSignals()};
  AsioOznProvider client_{NoSignals()};
  MetricsCliServer cli_{daemon_};
  boost::optional<MetricsCliService::Stub> stub_;
};

TEST_F(MetricsCliServerTest, AnswersKeysWithValuesUnderThePrefixAsSpelled) {
  ASSERT_TRUE(stub_);
  metrics::Metric<metrics::SimpleUnitCounter> conns(daemon_.metrics(), "cli/conns");
  metrics::Metric<metrics::SimpleUnitCounter> opened(daemon_.metrics(), "cli/conns/opened");
  metrics::Metric<metrics::SimpleUnitCounter> port(daemon_.metrics(), "cli/ports", metrics::tags{{"port", "2"}});
  metrics::Metric<metrics::SimpleUnitCounter> leaf(daemon_.metrics(), "cli/empty/leaf");
  conns->update(75);
  opened->update(1);
  port->update(2);
  leaf->update(3);

  Entries all = Get(std::string("/ozn/cli"));
  // Gives the index of a key, or all.size() when it is absent. With five entries, a result of 5
  // means missing and anything below 5 means present.
  const auto at = [&all](const std::string& key) {
    return std::find_if(all.begin(), all.end(), [&key](const auto& e) { return e.first == key; }) - all.begin();
  };
  // The five are conns, conns/opened, ports, ports/port=2 and empty/leaf. The tagged metric
  // accounts for two of them, since ports reports a value as well as its instance.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[at("/ozn/cli/conns")].second, "v~last: 75");
  // A key's own entry comes before its descendants'; instances are plain
  // path components; keys without values leave only their descendants.
  EXPECT_LT(at("/ozn/cli/conns"), at("/ozn/cli/conns/opened"));
  EXPECT_LT(at("/ozn/cli/ports"), at("/ozn/cli/ports/port=2"));
  EXPECT_LT(at("/ozn/cli/empty/leaf"), 5);
  EXPECT_EQ(at("/ozn/cli/empty"), 5);

  struct Case {
    boost::optional<std::string> prefix;
    Entries expected;
  };
  // The relative "cli/conns" reaches the same key as "/ozn/cli/conns" above, but the answer keeps
  // the relative spelling.
  const std::vector<Case> cases = {
      {std::string("cli/conns/opened"), {{"cli/conns/opened", "v~last: 1"}}},
      {std::string("cli/conns"), {{"cli/conns", "v~last: 75"}, {"cli/conns/opened", "v~last: 1"}}},
      {std::string("/ozn/nothing/here"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.prefix);
    EXPECT_EQ(Get(c.prefix), c.expected);
  }
  // No prefix and an empty one both answer the whole tree from "/".
  for (const auto& prefix : {boost::optional<std::string>(), boost::optional<std::string>(std::string())}) {
    Entries whole = Get(prefix);
    ASSERT_FALSE(whole.empty());
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test.
    for (const auto& [key, value] : whole) EXPECT_EQ(key.rfind("//", 0), 0u) << key;
    EXPECT_NE(std::find(whole.begin(), whole.end(), std::make_pair(std::string("//ozn/cli/conns"),
                                                                    std::string("v~last: 75"))),
              whole.end());
  }
}

}  // namespace
}  // namespace ozn::cli
