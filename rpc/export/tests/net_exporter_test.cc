// The line-format exporter against a real TCP peer: lines arrive in order,
// reports wait in a bounded queue while the peer is away, and failed
// connection attempts, including ones that never get a connection object,
// are retried with the back-off.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "common/metrics/library_log_level.h"
#include "common/testing/log_capture.h"
#include "common/testing/manual_timer.h"
#include "common/testing/ports.h"
#include "common/testing/wait.h"
#include "report_fixtures.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/export/net_exporter.h"

namespace {

using namespace export_test;
using namespace std::chrono_literals;
using ozn::metrics::AsyncNetExporter;
using State = ozn::metrics::AsyncNetExporter::State;

// A line-format service: accepts one connection on a loopback port and
// keeps what it reads.
class LineSink {
 public:
  explicit LineSink(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] {
      const int peer = ::accept(fd_, nullptr, nullptr);
      if (peer < 0) return;
      peer_ = peer;
      char buffer[4096];
      for (ssize_t n; (n = ::read(peer, buffer, sizeof buffer)) > 0;) {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.append(buffer, static_cast<size_t>(n));
      }
    });
  }
  // Drops the accepted connection with a reset, as a crashing peer would.
  void Reset() {
    ASSERT_TRUE(WaitFor([&] { return peer_.load() >= 0; }));
    linger abort{1, 0};
    ::setsockopt(peer_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::shutdown(peer_, SHUT_RDWR);
    thread_.join();
    ::close(peer_);
  }
  ~LineSink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.detach();
  }
  std::string received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  int fd_ = -1;
  std::atomic<int> peer_{-1};
  std::thread thread_;
  std::mutex mutex_;
  std::string received_;
};

MetricsReportMsg Figure(uint64_t n) {
  MetricValueMsg value;
  value.set_timestamp(100 + n);
  value.set_value_last(static_cast<double>(n));
  return Report({{"host", "h"}}, export_test::Key("/", {export_test::Key("k", value)}));
}

std::string LineOf(uint64_t n) {
  return "k.value_last " + std::to_string(n) + " " + std::to_string(100 + n) + " host=\"h\"\n";
}

class NetExporterTest : public ::testing::Test {
 protected:
  NetExporterTest() {
    boost::property_tree::ptree config;
    config.put("provider.stop_on_signals", "false");
    // Counts are read from the open interval: no collection may close it mid-test.
    config.put("metrics.report_interval_sec", "86400");
    config.put("metrics.use_aligned_timers", "false");
    provider_ = std::make_unique<ozn::AsioOznProvider>(config);
    provider_->RunAsync(2);
  }
  ~NetExporterTest() override {
    exporter_.reset();
    provider_->StopAndWait();
  }

  void Make(const std::string& endpoint) {
    AsyncNetExporter::Options options;
    options.endpoint = ozn::net::Endpoint(endpoint);
    exporter_ = boost::make_shared<ozn::metrics::PlumelineExporter>(
        options, timers_, provider_->net(), provider_->metrics().key("/test/line"), ozn::metrics::tags{{"type", "plumeline"}});
  }
  // The delays asked for so far, in ms; read only once the exporter waits.
  std::vector<int64_t> Delays() {
    EXPECT_TRUE(WaitFor([&] { return exporter_->state() == State::Reconnecting; }));
    std::vector<int64_t> delays;
    for (auto interval : timers_.intervals) delays.push_back(interval.count() / 1000000);
    return delays;
  }

  std::unique_ptr<ozn::AsioOznProvider> provider_;
  ozn::testing::ManualTimerFactory timers_;
  boost::shared_ptr<ozn::metrics::PlumelineExporter> exporter_;
};

TEST_F(NetExporterTest, QueuesWhileThePeerIsAwayAndSendsTheNewestInOrder) {
  const uint16_t port = ozn::testing::FreeTcpPort();
  Make("tcp://127.0.0.1:" + std::to_string(port));
  exporter_->Connect();
  // Nobody listens: the attempts fail and are spaced by the back-off.
  EXPECT_EQ(Delays(), (std::vector<int64_t>{5000}));
  for (int i = 0; i < 5; ++i) {
    timers_.last()->Fire();
    Delays();
  }
  EXPECT_EQ(Delays(), (std::vector<int64_t>{5000, 10000, 20000, 40000, 60000, 60000}));

  for (uint64_t n = 1; n <= 7; ++n) exporter_->Process(Figure(n));
  EXPECT_EQ(exporter_->queued(), 5u);
  ozn::metrics::ExporterQueueMetrics queue(provider_->metrics().key("/test/line/queue"),
                                           ozn::metrics::tags{{"type", "plumeline"}});
  EXPECT_EQ(Count(queue.egress), 2u);

  LineSink sink(port);
  timers_.last()->Fire();
  std::string expected;
  for (uint64_t n = 3; n <= 7; ++n) expected += LineOf(n);
  ASSERT_TRUE(WaitFor([&] { return sink.received() == expected; })) << sink.received();
  exporter_->Process(Figure(8));
  ASSERT_TRUE(WaitFor([&] { return sink.received() == expected + LineOf(8); })) << sink.received();
  EXPECT_EQ(exporter_->state(), State::Connected);
  EXPECT_TRUE(WaitFor([&] { return Count(exporter_->stats().report_submitted) == 6; }));
}

TEST_F(NetExporterTest, ConnectionThatCannotBeMadeIsRetriedToo) {
  ozn::testing::ScopedLevel level(ozn::metrics::library_log_level, ozn::OZN_ERROR);
  ozn::testing::LogCapture log(ozn::OZN_ERROR);
  // A transport that is shut down makes no connection objects.
  provider_->net().Shutdown();
  Make("tcp://127.0.0.1:1");
  exporter_->Connect();
  EXPECT_EQ(Delays(), (std::vector<int64_t>{5000}));
  timers_.last()->Fire();
  EXPECT_EQ(Delays(), (std::vector<int64_t>{5000, 10000}));
  const std::string lines = log.Stop();
  EXPECT_EQ(ozn::testing::CountOf(lines, "Metrics: PlumelineExporter Couldn't get connection"), 2u) << lines;
  EXPECT_EQ(ozn::testing::CountOf(lines, "must not be called"), 0u) << lines;
}

TEST_F(NetExporterTest, SecondConnectIsRefusedAndLateTimersDoNothing) {
  const uint16_t port = ozn::testing::FreeTcpPort();
  LineSink sink(port);
  Make("tcp://127.0.0.1:" + std::to_string(port));
  exporter_->Connect();
  ASSERT_TRUE(WaitFor([&] { return exporter_->state() == State::Connected; }));
  {
    ozn::testing::ScopedLevel level(ozn::metrics::library_log_level, ozn::OZN_ERROR);
    ozn::testing::LogCapture log(ozn::OZN_ERROR);
    exporter_->Connect();
    EXPECT_EQ(ozn::testing::CountOf(log.Stop(), "Connect() must not be called in Connected state"), 1u);
  }
  EXPECT_EQ(exporter_->state(), State::Connected);
  exporter_->Process(Figure(1));
  ASSERT_TRUE(WaitFor([&] { return sink.received() == LineOf(1); }));
}

TEST_F(NetExporterTest, FailedWriteReconnectsAfterTheFirstDelayAgain) {
  const uint16_t port = ozn::testing::FreeTcpPort();
  Make("tcp://127.0.0.1:" + std::to_string(port));
  exporter_->Connect();
  // Two failed attempts first: the back-off has advanced to 10 s.
  Delays();
  timers_.last()->Fire();
  EXPECT_EQ(Delays(), (std::vector<int64_t>{5000, 10000}));
  auto sink = std::make_unique<LineSink>(port);
  timers_.last()->Fire();
  ASSERT_TRUE(WaitFor([&] { return exporter_->state() == State::Connected; }));
  exporter_->Process(Figure(1));
  ASSERT_TRUE(WaitFor([&] { return sink->received() == LineOf(1); }));
  sink->Reset();
  // Writes into a reset connection fail, at the latest the second one; the
  // reconnect then starts the back-off afresh.
  uint64_t n = 2;
  ozn::testing::Eventually(
      [&] {
        if (exporter_->state() != State::Connected) return true;
        exporter_->Process(Figure(n++));
        return false;
      },
      20s, 20ms);
  EXPECT_EQ(Delays(), (std::vector<int64_t>{5000, 10000, 5000}));
  ozn::metrics::Metric<ozn::metrics::UnitCounterT<uint64_t>> write_errors(
      provider_->metrics().key("/test/line/connection/write/errors"), ozn::metrics::tags{{"type", "plumeline"}});
  ozn::metrics::Metric<ozn::metrics::UnitCounterT<uint64_t>> connect_errors(
      provider_->metrics().key("/test/line/connection/connect/errors"), ozn::metrics::tags{{"type", "plumeline"}});
  EXPECT_EQ(write_errors->current_data().as<ozn::metrics::aggregation::value_last>().last, 1u);
  EXPECT_EQ(connect_errors->current_data().as<ozn::metrics::aggregation::value_last>().last, 3u);
}

}  // namespace
