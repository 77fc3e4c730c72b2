// The whole flow road against a bare producer loop: one poll's closed flows
// (100k kernel records of one filter) taken by the aggregator, exported and
// sent by the broker client to the mock brokers, until every record is
// accepted by the library; the bare loop sends the same messages the export
// made, ten records a batch. Prints the rates of each run and the ratio
// road/bare of the medians (the aim: 0.8 or better).
//
//   exporter_fw_flow_road_bench [records per run] [runs]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/logger.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "exporter/firewall/flows/tests/flow_record_builder.h"
#include "exporter/firewall/kafka/bench/bare_producer.h"
#include "fwflows/pace_flow_aggregator.h"
#include "fwkafka/kafka_record_sink.h"
#include "talvor/ozn/velkdb/velkdb_schema_upm.pb.h"

namespace fw = ozn::exporter::firewall;
using Clock = std::chrono::steady_clock;

namespace {

const fwflows::FilterFlowSource kFilter{"42 17 c6 b0 57 a3 2a 3c-9a 63 5f 1d 5a 0b 1c 2e", 2, "vif-7f3a",
                                        "01020304-0506-0708-1112-131415161718"};

talvor::ozn::velkdb::PaceHostConfigMsg Config(const std::string& bootstrap, int records) {
  talvor::ozn::velkdb::PaceHostConfigMsg config;
  config.set_enable_collection(true);
  config.set_max_inactive_flow_count(uint32_t(2 * records));
  config.add_bootstrap_server(bootstrap);
  auto* topic = config.add_topic();
  topic->set_topic_type(talvor::ozn::velkdb::KAFKA_TOPIC_FLOW);
  topic->set_topic_name("bench-flows");
  auto* p = config.add_private_ip_prefix();
  p->set_ipv4(0x0a000000);
  p->set_prefix_length(8);
  return config;
}

// One road run; the batches the export made are kept for the bare loop.
struct SinkKeeper : IPaceRecordSink {
  explicit SinkKeeper(std::shared_ptr<IPaceRecordSink> real) : real_(std::move(real)) {}
  void Configure(const talvor::ozn::velkdb::PaceHostConfigMsg& config) override { real_->Configure(config); }
  bool QueueFlowRecords(const FlowRecordBatch& batch) override {
    batches.push_back(batch);
    return real_->QueueFlowRecords(batch);
  }
  bool QueueKifStats(const KifStatsBatch& batch) override { return real_->QueueKifStats(batch); }
  std::shared_ptr<IPaceRecordSink> real_;
  std::vector<std::shared_ptr<fw::FlowRecords>> batches;
};

double RoadRun(const std::string& bootstrap, const std::string& rulesetDir, const std::vector<uint8_t>& records,
               int count, std::vector<std::shared_ptr<fw::FlowRecords>>* made) {
  fw::KafkaClientSettings settings;
  settings.rulesetDir = rulesetDir;
  settings.certificateDir = rulesetDir + "/";
  settings.hostId = [] { return std::string("bench-host"); };
  auto client = std::make_shared<fw::CDFWKafkaClient>(settings);
  auto sink = std::make_shared<SinkKeeper>(std::make_shared<fw::KafkaRecordSink>(client));
  fwflows::PaceAggregatorLinks links;
  links.sink = [sink] { return sink; };
  fwflows::PaceFlowAggregator road(links);
  const auto config = Config(bootstrap, count);
  sink->Configure(config);
  road.Configure(config);
  road.SetAggregationMask(fwflows::kDefaultAggregationMask);
  const auto start = Clock::now();
  road.aggregator().AddRecords(records.data(), records.size(), uint32_t(count), kFilter);
  road.ExportFlows();
  uint64_t exported = 0;
  for (const auto& batch : sink->batches) exported += batch->size();
  while (client->GetTopic(fw::kFlowTopic).itemsSent < exported) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double rate = double(exported) / std::chrono::duration<double>(Clock::now() - start).count();
  client->Stop();
  if (made != nullptr) *made = sink->batches;
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  ozn::Logger::logLevel = ozn::OZN_WARNING;
  const fw::BenchPeers peers(MOCK_BROKERS, "bench-flows");
  const std::string& bootstrap = peers.bootstrap();
  if (bootstrap.empty()) {
    std::fprintf(stderr, "no mock brokers: %s\n", peers.brokersError().c_str());
    return 1;
  }

  const std::vector<uint8_t> records = fwflows::testing::ClosedPass(count);
  std::vector<double> bare, road;
  for (int i = 0; i < runs; ++i) {
    std::vector<std::shared_ptr<fw::FlowRecords>> made;
    road.push_back(RoadRun(bootstrap, peers.rulesetDir(), records, count, &made));
    bare.push_back(fw::BareProducerRate(bootstrap, "bench-flows", made));
    std::printf("run %d: bare %.0f records/s, road %.0f records/s\n", i, bare.back(), road.back());
  }
  const double ratio = fw::Median(road) / fw::Median(bare);
  std::printf("flow records to the mock brokers, aggregator to broker: road/bare = %.2f (aim >= 0.80)\n", ratio);
  return 0;
}
