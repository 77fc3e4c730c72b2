// The RPC publisher: its options, the report it builds from a registry's
// key tree, its bounded queue, and its way back to a collector process that
// was killed and restarted.
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "common/metrics/library_log_level.h"
#include "common/metrics/registry.h"
#include "common/testing/log_capture.h"
#include "common/testing/manual_timer.h"
#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "report_fixtures.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/export/rpc_publisher.h"

namespace {

using namespace export_test;
using namespace std::chrono_literals;
using boost::property_tree::ptree;
using ozn::metrics::RpcPublisher;
using ozn::metrics::RpcPublisherOptions;

ptree NoSignals() {
  ptree config;
  config.put("provider.stop_on_signals", "false");
  return config;
}

std::string HostName() {
  char name[1024] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

const MetricKeyMsg* Find(const MetricKeyMsg& from, const std::vector<std::string>& path) {
  const MetricKeyMsg* at = &from;
  for (const std::string& name : path) {
    const MetricKeyMsg* next = nullptr;
    for (const MetricKeyMsg& subkey : at->subkey()) {
      if (subkey.name() == name) {
        next = &subkey;
        break;
      }
    }
    if (!next) return nullptr;
    at = next;
  }
  return at;
}

Tags TagsOf(const google::protobuf::RepeatedPtrField<ozn::metrics::MetricTagMsg>& tags) {
  Tags out;
  for (const auto& tag : tags) out.emplace_back(tag.key(), tag.value());
  return out;
}

TEST(PublisherOptions, ReadsEndpointQueueAndTagsAndAddsSourceAndApp) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> puts;
    std::string endpoint;
    uint64_t queue;
    Tags tags;
    int skipped;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, "tcp://127.0.0.1:4554", 5, {{"source", ""}, {"app", "ozn/agent"}}, 0},
      {"endpoint and a queue bound",
       {{"endpoint", "unix:///run/c.sock"}, {"max_report_queue_size", "9"}},
       "unix:///run/c.sock", 9, {{"source", ""}, {"app", "ozn/agent"}}, 0},
      {"a queue bound that is no number", {{"max_report_queue_size", "ten"}}, "tcp://127.0.0.1:4554", 5,
       {{"source", ""}, {"app", "ozn/agent"}}, 0},
      {"attributes win over elements; a configured source stays; app is added anyway",
       {{"tags.tag.<xmlattr>.key", "source"}, {"tags.tag.<xmlattr>.value", "node-7"}, {"tags.tag.key", "ignored"},
        {"tags.tag.value", "x"}},
       "tcp://127.0.0.1:4554", 5, {{"source", "node-7"}, {"app", "ozn/agent"}}, 0},
  };
  ozn::testing::ScopedLevel level(ozn::metrics::library_log_level, ozn::OZN_WARNING);
  for (const Case& c : cases) {
    ptree config;
    for (const auto& [key, value] : c.puts) config.put(key, value);
    RpcPublisherOptions options(config, "/ozn/agent/");
    EXPECT_EQ(options.endpoint.to_string(), c.endpoint) << c.what;
    EXPECT_EQ(options.max_report_queue_size, c.queue) << c.what;
    EXPECT_EQ(options.tags, c.tags) << c.what;
  }
  // A tag with a key only is skipped; the others still count, and so do the
  // added ones in the text form.
  ptree config;
  ptree half;
  half.put("key", "zone");
  config.add_child("tags.tag", half);
  ptree full;
  full.put("key", "app");
  full.put("value", "mine");
  config.add_child("tags.tag", full);
  config.add_child("tags.other", full);
  ozn::testing::LogCapture log(ozn::OZN_WARNING);
  RpcPublisherOptions options(config, "/ozn/agent/");
  EXPECT_EQ(ozn::testing::CountOf(log.Stop(), "Metrics: RpcPublisher: Options - skipping tag 'tag' - no key/value"), 1u);
  EXPECT_EQ(options.tags, (Tags{{"app", "mine"}, {"source", ""}, {"app", "ozn/agent"}}));
  EXPECT_EQ(options.to_string(), "{ endpoint:'tcp://127.0.0.1:4554', max_report_queue_size:5, tags:3 }");
}

TEST(PublisherValues, TagsTextAndAggregatesConvert) {
  google::protobuf::RepeatedPtrField<ozn::metrics::MetricTagMsg> tags;
  ozn::metrics::ParseTags("ab=1,,x=2,cd=,=e,gh=i=j", &tags);
  EXPECT_EQ(TagsOf(tags), (Tags{{"ab", "1"}, {"gh", "i=j"}}));

  ozn::metrics::MetricData data;
  data.type_id = 0x180000000ULL;
  data.str = "v";
  data.epoch_ms = 1766000000123;
  data.value_min_max = ozn::metrics::aggregation::value_min_max{3, 7};
  MetricValueMsg value;
  ozn::metrics::ConvertMetricData(data, value);
  MetricValueMsg expected;
  expected.set_type(0x180000000ULL);
  expected.set_timestamp(1766000000123);
  expected.set_value("v");
  expected.set_value_min(3.0);
  expected.set_value_max(7.0);
  EXPECT_EQ(value.SerializeAsString(), expected.SerializeAsString()) << value.DebugString();
}

// A publisher whose collector nobody serves: the stub request waits for the
// service name, and every report stays queued.
class OfflinePublisherTest : public ::testing::Test {
 protected:
  OfflinePublisherTest() {
    registry_.init(registry_timers_, ozn::metrics::MetricRegistryOptions(),
                   ozn::make_owner(new ozn::metrics::Publishers()), {});
  }

  RpcPublisher& Add(uint64_t queue, const std::string& endpoint = "ozn://collector-nobody") {
    RpcPublisherOptions options;
    options.endpoint = ozn::net::Endpoint(endpoint);
    options.max_report_queue_size = queue;
    options.tags = {{"source", ""}, {"app", "test"}};
    auto* publisher = new RpcPublisher(timers_, provider_.rpc(), options);
    registry_.add(ozn::make_owner<ozn::metrics::Publisher>(publisher));
    return *publisher;
  }
  void Cycle() {
    registry_.Collect();
    registry_.Publish();
  }

  ozn::testing::ManualTimerFactory registry_timers_;
  ozn::testing::ManualTimerFactory timers_;
  ozn::AsioOznProvider provider_{NoSignals()};
  ozn::metrics::MetricRegistry registry_;
};

TEST_F(OfflinePublisherTest, KeepsAConnectionOnlyForAddresses) {
  RpcPublisher& by_id = Add(5);
  EXPECT_FALSE(by_id.get()->keeper());
  const std::string address = "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
  RpcPublisher& by_address = Add(5, address);
  const auto keeper = by_address.get()->keeper();
  ASSERT_TRUE(keeper);
  EXPECT_NE(keeper->ToString().find(address), std::string::npos) << keeper->ToString();
  // Nobody listens: the keeper's attempt fails and it waits the first delay
  // of the publisher's keeper back-off.
  ASSERT_TRUE(WaitFor([&] { return keeper->state() == ozn::rpc::ConnectionKeeper::WaitingToRetry; }));
  EXPECT_FALSE(by_address.get()->streaming());
  EXPECT_FALSE(by_address.get()->retrying());
  // The back-off of the collector stub: 5 s doubling to 60 s, for ever.
  ozn::RetryPolicy delays = RpcPublisher::impl::StubRetryPolicy();
  std::vector<int64_t> seen;
  for (int i = 0; i < 7; ++i) seen.push_back(delays.NextDelay());
  EXPECT_EQ(seen, (std::vector<int64_t>{5000, 10000, 20000, 40000, 60000, 60000, 60000}));
}

TEST_F(OfflinePublisherTest, ReportMirrorsTheKeyTree) {
  RpcPublisher& publisher = Add(5);
  ozn::metrics::Metric<ozn::metrics::UnitCounter> deep(registry_.key("/a/b/c"));
  deep->update(5);
  ozn::metrics::Metric<ozn::metrics::MetricString> empty(registry_.key("/s"));
  ozn::metrics::Metric<ozn::metrics::UnitCounter> port(registry_.key("/t"), ozn::metrics::tags{{"port", "p1"}});
  port->update(2);
  Cycle();
  const std::vector<MetricsReportMsg> queued = publisher.get()->queued();
  ASSERT_EQ(queued.size(), 1u);
  const MetricsReportMsg& report = queued[0];
  EXPECT_EQ(TagsOf(report.tag()), (Tags{{"source", HostName().empty() ? "unknown" : HostName()}, {"app", "test"}}));
  ASSERT_EQ(report.root().name(), "/");
  const MetricKeyMsg* a = Find(report.root(), {"a"});
  const MetricKeyMsg* c = Find(report.root(), {"a", "b", "c"});
  ASSERT_TRUE(a && c);
  EXPECT_FALSE(a->has_value());
  EXPECT_FALSE(Find(report.root(), {"a", "b"})->has_value());
  EXPECT_EQ(c->value().type(), ozn::metrics::UnitCounter::kTypeId);
  EXPECT_EQ(c->value().value_last(), 5.0);
  EXPECT_TRUE(c->value().has_timestamp());
  EXPECT_FALSE(Find(report.root(), {"s"})->has_value());
  // The instance is a sibling of its key's own message, carrying the tags.
  std::vector<Tags> t_tags;
  for (const MetricKeyMsg& subkey : report.root().subkey()) {
    if (subkey.name() == "t") t_tags.push_back(TagsOf(subkey.value().tag()));
  }
  EXPECT_EQ(t_tags, (std::vector<Tags>{{}, {{"port", "p1"}}}));
}

TEST_F(OfflinePublisherTest, QueueKeepsTheNewestReports) {
  RpcPublisher& five = Add(5);
  RpcPublisher& none = Add(0);
  ozn::metrics::Metric<ozn::metrics::UnitCounter> cycle(registry_.key("/cycle"));
  for (int i = 1; i <= 7; ++i) {
    cycle->update(i);
    Cycle();
  }
  std::vector<double> kept;
  for (const MetricsReportMsg& report : five.get()->queued()) {
    kept.push_back(Find(report.root(), {"cycle"})->value().value_last());
  }
  EXPECT_EQ(kept, (std::vector<double>{3, 4, 5, 6, 7}));
  EXPECT_TRUE(none.get()->queued().empty());
}

// The collector as a process of its own, writing proto frames to `dir`.
class CollectorProcess {
 public:
  CollectorProcess(const std::string& endpoint, const std::string& dir) : endpoint_(endpoint), dir_(dir) { Start(); }
  void Start() {
    process_ = std::make_unique<ozn::testing::Subprocess>(
        std::vector<std::string>{OZN_TEST_METRICS_COLLECTOR, endpoint_, dir_});
    ASSERT_TRUE(process_->started()) << process_->error();
    ASSERT_TRUE(process_->WaitForOutput("collector: ready\n", 20s)) << process_->err();
  }
  void Kill() {
    process_->Kill(SIGKILL);
    process_->Wait(10s);
  }
  std::vector<MetricsReportMsg> Reports() const { return ReadFrames(Output(dir_, ".proto"), true); }

 private:
  const std::string endpoint_;
  const std::string dir_;
  std::unique_ptr<ozn::testing::Subprocess> process_;
};

std::vector<double> Cycles(const std::vector<MetricsReportMsg>& reports) {
  std::vector<double> cycles;
  for (const MetricsReportMsg& report : reports) {
    if (const MetricKeyMsg* key = Find(report.root(), {"cycle"})) cycles.push_back(key->value().value_last());
  }
  return cycles;
}

TEST(PublisherWithCollector, StreamsAgainAfterTheCollectorRestarts) {
  ozn::testing::TempDir dir("publisher-restart");
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
  CollectorProcess collector(endpoint, dir.file("out"));

  // Before the client: a stream end that its threads report while the test
  // ends may still schedule a retry.
  ozn::testing::ManualTimerFactory timers;
  ozn::AsioOznProvider client(NoSignals());
  client.RunAsync(2);
  ozn::testing::ManualTimerFactory registry_timers;
  ozn::metrics::MetricRegistry registry;
  registry.init(registry_timers, ozn::metrics::MetricRegistryOptions(), ozn::make_owner(new ozn::metrics::Publishers()),
                {});
  RpcPublisherOptions options;
  options.endpoint = ozn::net::Endpoint(endpoint);
  options.tags = {{"source", ""}, {"app", "test"}};
  // The keeper's back-off, short so that the test need not wait 5 s for the
  // reconnection.
  options.retry_policy = ozn::RetryPolicy(100ms, 400ms, 2.0, ozn::RetryPolicy::kUnlimitedAttempts);
  auto* publisher = new RpcPublisher(timers, client.rpc(), options);
  registry.add(ozn::make_owner<ozn::metrics::Publisher>(publisher));
  auto impl = publisher->get();
  ozn::metrics::Metric<ozn::metrics::UnitCounter> cycle(registry.key("/cycle"));
  auto run_cycle = [&](int n) {
    cycle->update(n);
    registry.Collect();
    registry.Publish();
  };

  ASSERT_TRUE(WaitFor([&] { return impl->streaming(); }));
  run_cycle(1);
  ASSERT_TRUE(WaitFor([&] { return Cycles(collector.Reports()) == std::vector<double>{1}; }));

  // The stream breaks with the connection: the publisher asks for a new
  // stub after the back-off instead of giving up. The request then waits
  // until a connection to a peer serving the collector is up again.
  collector.Kill();
  ASSERT_TRUE(WaitFor([&] { return impl->retrying(); }));
  EXPECT_FALSE(impl->streaming());
  EXPECT_EQ(timers.intervals, (std::vector<std::chrono::nanoseconds>{5000ms}));
  timers.last()->Fire();
  ASSERT_TRUE(WaitFor([&] { return !impl->retrying(); }));
  for (int n = 2; n <= 8; ++n) run_cycle(n);
  EXPECT_FALSE(impl->streaming());
  EXPECT_EQ(impl->queued().size(), 5u);

  // The keeper reconnects on its own; the service name resolves over the
  // new connection and the waiting request delivers the stub.
  collector.Start();
  ASSERT_TRUE(WaitFor([&] { return impl->streaming(); }));
  EXPECT_EQ(timers.intervals, (std::vector<std::chrono::nanoseconds>{5000ms}));
  run_cycle(9);
  ASSERT_TRUE(WaitFor([&] { return Cycles(collector.Reports()).size() == 7; }));
  EXPECT_EQ(Cycles(collector.Reports()), (std::vector<double>{1, 4, 5, 6, 7, 8, 9}));
  const MetricsReportMsg last = collector.Reports().back();
  EXPECT_EQ(TagsOf(last.tag()), (Tags{{"source", HostName().empty() ? "unknown" : HostName()}, {"app", "test"}}));
  // The keeper goes with the publisher, before the collector: otherwise it
  // would be reconnecting when the client stops.
  registry.Shutdown();
  impl.reset();
  collector.Kill();
}

TEST(PublisherWithCollector, DaemonConfigurationStartsOnePublisherPerRpcEntry) {
  ozn::testing::TempDir dir("publisher-daemon");
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
  CollectorProcess collector(endpoint, dir.file("out"));

  ptree config = NoSignals();
  config.put("metrics.root_namespace", "/ozn/testd/");
  config.put("metrics.report_interval_sec", "1");
  config.put("metrics.use_aligned_timers", "false");
  for (const char* instance : {"one", "two"}) {
    ptree rpc;
    rpc.put("endpoint", endpoint);
    rpc.put("tags.tag.<xmlattr>.key", "instance");
    rpc.put("tags.tag.<xmlattr>.value", instance);
    config.add_child("metrics.publishers.rpc", rpc);
  }
  config.add_child("metrics.publishers.noop", ptree());
  {
    ozn::AsioOznProvider daemon(config);
    daemon.RunAsync(1);
    ozn::metrics::Metric<ozn::metrics::UnitCounter> requests(daemon.metrics().key("requests"));
    requests->update(42);
    auto seen = [&] {
      std::set<std::string> instances;
      for (const MetricsReportMsg& report : collector.Reports()) {
        const MetricKeyMsg* key = Find(report.root(), {"ozn", "testd", "requests"});
        if (key && key->value().value_last() == 42) {
          for (const auto& [k, v] : TagsOf(report.tag())) {
            if (k == "instance") instances.insert(v);
          }
        }
      }
      return instances;
    };
    ASSERT_TRUE(WaitFor([&] { return seen() == std::set<std::string>{"one", "two"}; }, 30));
    daemon.StopAndWait();
  }
  const MetricsReportMsg last = collector.Reports().back();
  const Tags tags = TagsOf(last.tag());
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[1], (std::pair<std::string, std::string>{"source", HostName().empty() ? "unknown" : HostName()}));
  EXPECT_EQ(tags[2], (std::pair<std::string, std::string>{"app", "ozn/testd"}));
  collector.Kill();
}

}  // namespace
