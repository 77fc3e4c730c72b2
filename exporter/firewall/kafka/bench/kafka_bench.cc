// Flow records to the mock brokers through the client against a bare
// producer loop doing the same work: ten records copied into a batch
// message, serialised and handed to the library, until every record is
// accepted. Delivery is left out of both: the client serves its reports on
// a timer of its own. Prints the rates of each run and the ratio
// client/bare of the medians (the aim: 0.8 or better).
//
//   exporter_fw_kafka_bench [records per run] [runs]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/logging/logger.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "exporter/firewall/kafka/bench/bare_producer.h"
#include "fwkafka/kafka_client.h"
#include "talvor/ozn/pace/pace_flows.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_upm.pb.h"

namespace fw = ozn::exporter::firewall;
namespace pace = talvor::ozn::pace;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBatch = 1000;

std::vector<std::shared_ptr<fw::FlowRecords>> Batches(int records) {
  std::vector<std::shared_ptr<fw::FlowRecords>> batches;
  for (int i = 0; i < records; ++i) {
    if (i % kBatch == 0) batches.push_back(std::make_shared<fw::FlowRecords>());
    auto r = std::make_shared<pace::FlowRecordMsg>();
    r->set_rec_type(pace::FlowRecordMsg::RECORD_TYPE_INACTIVE);
    r->set_vm_uuid("4b2c8f0e-1d3a-4c5b-9e7f-00000000" + std::to_string(1000 + i % 9000));
    r->set_source_port(uint32_t(1024 + i % 60000));
    r->set_dest_port(5201);
    r->set_in_bytes(uint64_t(i) * 1500);
    r->set_in_packets(uint64_t(i));
    r->set_rule_id(uint64_t(1000 + i % 50));
    batches.back()->push_back(r);
  }
  return batches;
}

double ClientRun(const std::string& bootstrap, const std::string& rulesetDir,
                 const std::vector<std::shared_ptr<fw::FlowRecords>>& batches) {
  fw::KafkaClientSettings settings;
  settings.rulesetDir = rulesetDir;
  settings.certificateDir = rulesetDir + "/";
  settings.hostId = [] { return std::string("bench-host"); };
  fw::CDFWKafkaClient client(settings);
  talvor::ozn::velkdb::PaceHostConfigMsg config;
  config.add_bootstrap_server(bootstrap);
  auto* topic = config.add_topic();
  topic->set_topic_type(talvor::ozn::velkdb::KAFKA_TOPIC_FLOW);
  topic->set_topic_name("bench-flows");
  if (!client.Configure(config)) return 0;
  uint64_t records = 0;
  for (const auto& batch : batches) records += batch->size();
  const auto start = Clock::now();
  for (const auto& batch : batches) client.EnqueueFlows(batch);
  while (client.GetTopic(fw::kFlowTopic).itemsSent < records) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return double(records) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  ozn::Logger::logLevel = ozn::OZN_WARNING;
  const fw::BenchPeers peers(MOCK_BROKERS, "bench-flows");
  const std::string& bootstrap = peers.bootstrap();
  if (bootstrap.empty()) {
    std::fprintf(stderr, "no mock brokers: %s\n", peers.brokersError().c_str());
    return 1;
  }

  const auto batches = Batches(records);
  std::vector<double> bare, client;
  for (int i = 0; i < runs; ++i) {
    bare.push_back(fw::BareProducerRate(bootstrap, "bench-flows", batches));
    client.push_back(ClientRun(bootstrap, peers.rulesetDir(), batches));
    std::printf("run %d: bare %.0f records/s, client %.0f records/s\n", i, bare.back(), client.back());
  }
  const double ratio = fw::Median(client) / fw::Median(bare);
  std::printf("flow records to the mock brokers: client/bare = %.2f (aim >= 0.80)\n", ratio);
  return 0;
}
