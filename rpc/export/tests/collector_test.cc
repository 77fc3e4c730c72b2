// The collector's configuration, and reports streamed to it over real RPC
// connections by two clients at once.
#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "common/metrics/library_log_level.h"
#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "report_fixtures.h"
#include "rpc/core/provider.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/export/file_exporter.h"
#include "rpc/export/metrics_collector.h"
#include "rpc/export/net_exporter.h"
#include "rpc/core/stub_factory.h"

namespace {

using namespace export_test;
using namespace std::chrono_literals;
using boost::property_tree::ptree;

// Several providers run side by side in one test process here, a server and two clients, and each
// is built with its own copy of this configuration.
ptree NoSignals() {
  ptree config;
  config.put("provider.stop_on_signals", "false");
  return config;
}

// The dotted paths create nested nodes, so both values end up under one "output" child. No queue
// size is set, which lets a test add its own or rely on the default.
ptree FileEntry(const std::string& dir, const std::string& name) {
  ptree entry;
  entry.put("output.store.path", dir);
  entry.put("output.file.filename", name);
  return entry;
}

// Tries the concrete types one after another. An exporter of a type not listed here gives "?", so
// the comparison of kinds fails with a readable difference instead of passing unnoticed.
std::string KindOf(const ozn::metrics::MetricsExporter& exporter) {
  if (dynamic_cast<const ozn::metrics::TextExporter*>(&exporter)) return "text";
  if (dynamic_cast<const ozn::metrics::ProtoExporter*>(&exporter)) return "proto";
  if (dynamic_cast<const ozn::metrics::PlumelineExporter*>(&exporter)) return "plumeline";
  return "?";
}

// Each case builds a collector from its own configuration and checks two results: the kinds of
// exporter it ended up with, in order, and the warning logged during construction.
TEST(CollectorConfig, BuildsTheValidEntriesInOrderAndSaysWhyOthersAreSkipped) {
  ozn::testing::TempDir dir("collector-config");
  ozn::AsioOznProvider provider(NoSignals());
  provider.RunAsync(1);
  struct Case {
    const char* what;
    // A vector of pairs rather than a map: the order of the entries is part of what is checked,
    // and the last case needs the same kind twice.
    std::vector<std::pair<std::string, ptree>> entries;
    std::vector<std::string> built;
    std::string warning;
  };
  // Has a setting but no "output" node, so reading the options throws; the expected warning
  // carries that exception's text. The queue of one below fails differently: its options parse,
  // but they are not valid, and the warning prints them.
  ptree no_output;
  no_output.put("max_report_queue_size", "7");
  ptree tiny_queue = FileEntry(dir.file("q"), "m.txt");
  tiny_queue.put("max_report_queue_size", "1");
  ptree no_endpoint;
  ptree line;
  // The test starts no listener on this port. It looks only at whether the exporter has left its
  // initial state, not at whether a connection succeeds.
  line.put("endpoint", "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort()));
  const std::vector<Case> cases = {
      {"nothing configured", {}, {}, "MetricsCollector: no exporters configured"},
      {"an unknown kind between two known ones",
       {{"text", FileEntry(dir.file("t"), "m.txt")}, {"bogus", ptree()}, {"proto", FileEntry(dir.file("p"), "m.pb")}},
       {"text", "proto"},
       "MetricsCollector: unsupported exporter 'bogus' in configuration"},
      {"a file entry without output",
       {{"text", no_output}, {"proto", FileEntry(dir.file("p"), "m.pb")}},
       {"proto"},
       "MetricsCollector: failed to configuration for 'text': No such node (output)"},
      {"a queue of one", {{"text", tiny_queue}}, {}, "MetricsCollector: skipping text exporter - invalid configuration: { file: "},
      {"a line-format entry without endpoint",
       {{"plumeline", no_endpoint}, {"plumeline", line}},
       {"plumeline"},
       "MetricsCollector: skipping plumeline exporter - invalid configuration: { endpoint:'', "},
  };
  ozn::testing::ScopedLevel level(ozn::metrics::library_log_level, ozn::OZN_WARNING);
  for (const Case& c : cases) {
    ptree config;
    config.put("endpoint", "");
    // add_child appends even when the path already exists, so both "plumeline" entries of the last
    // case survive. put_child would replace the first with the second, and the warning about the
    // missing endpoint would never be provoked.
    for (const auto& [kind, entry] : c.entries) config.add_child("exporters." + kind, entry);
    ozn::testing::LogCapture log(ozn::OZN_WARNING);
    auto collector = boost::make_shared<ozn::metrics::MetricsCollector::impl>(provider, config);
    // The capture starts just before the constructor and stops right after it, so a case sees only
    // the lines of its own construction.
    const std::string lines = log.Stop();
    std::vector<std::string> built;
    for (const auto& exporter : collector->exporters()) built.push_back(KindOf(*exporter));
    EXPECT_EQ(built, c.built) << c.what;
    EXPECT_NE(lines.find(c.warning), std::string::npos) << c.what << "\n" << lines;
    for (const auto& exporter : collector->exporters()) {
      // Connect() was called while building: no line exporter is left in Init.
      if (auto* net = dynamic_cast<ozn::metrics::AsyncNetExporter*>(exporter.get())) {
        EXPECT_NE(net->state(), ozn::metrics::AsyncNetExporter::State::Init);
      }
    }
  }
  // With no "endpoint" key at all, the collector falls back to its default address.
  auto defaults = boost::make_shared<ozn::metrics::MetricsCollector::impl>(provider, ptree());
  EXPECT_EQ(defaults->endpoint().to_string(), "tcp://127.0.0.1:4554");
  provider.StopAndWait();
}

// Counts what the collector writes back: nothing.
class Stream : public ozn::rpc::CallObserver<talvor::ozn::VoidMsg> {
 public:
  // The counter is atomic because the test's thread reads it while the client's provider may still
  // be delivering.
  void Next(const talvor::ozn::VoidMsg&) override { ++responses; }
  void CallStatus(const ozn::rpc::Status&) override {}
  std::atomic<int> responses{0};
};

// Two clients stream at once into one collector with a text and a proto exporter. Both outputs
// must hold exactly the valid reports, and the text output must keep the order within each stream.
TEST(Collector, HandsCheckedReportsFromConcurrentStreamsToEveryExporter) {
  ozn::testing::TempDir dir("collector-streams");
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
  auto server = std::make_unique<ozn::AsioOznProvider>(NoSignals());
  server->RunAsync(2);
  ptree config;
  config.put("endpoint", endpoint);
  // Room for every report of the burst: the exporters keep only so many
  // waiting for the disk.
  for (const char* kind : {"text", "proto"}) {
    ptree entry = FileEntry(dir.file(kind), std::string("m.") + kind);
    // The two clients send 2 * 20 = 40 valid reports, so 100 leaves room even if none has been
    // written yet. Raising kClients or kReports past that product would let the queue drop
    // reports, and the waits below would then fail.
    entry.put("max_report_queue_size", "100");
    config.add_child(std::string("exporters.") + kind, entry);
  }
  auto collector = std::make_unique<ozn::metrics::MetricsCollector>(*server, config);

  constexpr int kClients = 2;
  constexpr int kReports = 20;
  typedef talvor::ozn::metrics::MetricsCollector::Stub Stub;
  // The collector never ends a stream: the streams end with the clients'
  // connections, so the observers outlive the clients.
  std::vector<std::unique_ptr<Stream>> streams;
  std::vector<std::unique_ptr<ozn::AsioOznProvider>> clients;
  std::vector<std::unique_ptr<ozn::rpc::StubFactory>> factories;
  std::vector<boost::optional<Stub>> stubs(kClients);
  std::vector<std::thread> writers;
  for (int c = 0; c < kClients; ++c) {
    streams.push_back(std::make_unique<Stream>());
    clients.push_back(std::make_unique<ozn::AsioOznProvider>(NoSignals()));
    clients.back()->RunAsync(1);
    factories.push_back(std::make_unique<ozn::rpc::StubFactory>(clients[c]->rpc(), clients[c]->dispatcher(),
                                                                clients[c]->timers()));
    // create() answers through a callback. Waiting for the future in the same iteration is what
    // allows the callback to capture this local promise by reference.
    std::promise<boost::optional<Stub>> made;
    factories[c]->create<Stub>("collector-test", endpoint,
                               [&made](const boost::optional<Stub>& stub, ozn::rpc::StubCreationStatus) {
                                 made.set_value(stub);
                               });
    stubs[c] = made.get_future().get();
    ASSERT_TRUE(stubs[c]);
  }
  // The writers start only after every stub exists. A failed ASSERT returns from the test, and
  // destroying a std::thread that is still joinable would terminate the whole process.
  for (int c = 0; c < kClients; ++c) {
    // The client number is captured by value since the loop variable moves on. The rest is
    // captured by reference, which holds because the threads are joined before any of it is torn
    // down.
    writers.emplace_back([&, c] {
      auto call = stubs[c]->Report(streams[c].get());
      // Checked and dropped: no root, then no tags.
      call->writer()->Next(MetricsReportMsg());
      // Both unusable reports go ahead of the good ones on the same stream, so the test also shows
      // that dropping a report does not stop the ones after it.
      call->writer()->Next(Report({}, export_test::Key("/", {export_test::Key("a", Value(1, "x"))})));
      for (int i = 0; i < kReports; ++i) {
        // Client 1's fourth report has i = 3: timestamp 3, tag client=1 and text "1-3", written by
        // the text exporter as "3 [client=1] /n 1-3".
        const std::string text = std::to_string(c) + "-" + std::to_string(i);
        call->writer()->Next(Report({{"client", std::to_string(c)}},
                                    export_test::Key("/", {export_test::Key("n", Value(i, text))})));
      }
    });
  }
  for (auto& writer : writers) writer.join();

  // The count must be exactly 40: one lost report keeps it below, and an unusable report let
  // through would push it above.
  ASSERT_TRUE(WaitFor([&] { return ReadFrames(Output(dir.file("proto")), true).size() == kClients * kReports; }));
  ASSERT_TRUE(WaitFor([&] {
    // One snapshot of the output, so that begin() and end() belong to the same string while the
    // file is still growing.
    const std::string text = Output(dir.file("text"));
    return static_cast<int>(std::count(text.begin(), text.end(), '\n')) == kClients * kReports;
  }));
  // Each stream's reports keep their order; nothing is written back.
  const std::string text = Output(dir.file("text"));
  for (int c = 0; c < kClients; ++c) {
    size_t last = 0;
    for (int i = 0; i < kReports; ++i) {
      // The text at the end makes the match unique. The line for i = 0 also begins like the tail
      // of the line for i = 10, but "0-0" and "0-10" differ before the newline.
      const std::string line = std::to_string(i) + " [client=" + std::to_string(c) + "] /n " + std::to_string(c) +
                               "-" + std::to_string(i) + "\n";
      const size_t at = text.find(line);
      ASSERT_NE(at, std::string::npos) << line;
      // Not strictly greater, because the very first line of the file is found at offset 0, where
      // `last` starts.
      EXPECT_GE(at, last);
      last = at;
    }
    EXPECT_EQ(streams[c]->responses, 0);
  }
  // The factories were given the rpc, dispatcher and timers of the clients' providers, so stubs
  // and factories go before the providers.
  stubs.clear();
  factories.clear();
  clients.clear();
  // Server calls refer to the service they run on and end only with their
  // channels, which may outlive the server: the service goes after the
  // provider.
  boost::shared_ptr<ozn::metrics::MetricsCollector::impl> service = collector->service();
  // The collector was built on the server's provider and so goes first. The `service` reference
  // keeps its implementation alive until the provider is gone too.
  collector.reset();
  server.reset();
  service.reset();
}

}  // namespace
