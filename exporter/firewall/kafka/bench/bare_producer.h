// The bare librdkafka producer loop the benchmarks measure the client
// against: ten records copied into a batch message, serialised and handed to
// the library until every record is accepted; delivery is left out. Returns
// records per second.
#pragma once

#include <librdkafka/rdkafka.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"

#include "fwkafka/kafka_client.h"
#include "talvor/ozn/pace/pace_flows.pb.h"

namespace ozn::exporter::firewall {

inline constexpr int kBareRecordsPerMessage = 10;

inline double BareProducerRate(const std::string& bootstrap, const std::string& topicName,
                               const std::vector<std::shared_ptr<FlowRecords>>& batches) {
  char error[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), error, sizeof error);
  rd_kafka_conf_set(conf, "broker.address.family", "v4", error, sizeof error);
  rd_kafka_t* producer = rd_kafka_new(RD_KAFKA_PRODUCER, conf, error, sizeof error);
  rd_kafka_topic_t* topic = rd_kafka_topic_new(producer, topicName.c_str(), nullptr);
  size_t records = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& batch : batches) {
    talvor::ozn::pace::FlowRecordPaceMsg message;
    message.set_host_id("bench-host");
    const auto send = [&] {
      std::string bytes;
      message.SerializeToString(&bytes);
      while (rd_kafka_produce(topic, RD_KAFKA_PARTITION_UA, RD_KAFKA_MSG_F_COPY, bytes.data(), bytes.size(), nullptr,
                              0, nullptr) != 0) {
        rd_kafka_poll(producer, 10);
      }
      message.clear_record();
    };
    for (const auto& r : *batch) {
      *message.add_record() = *r;
      if (message.record_size() == kBareRecordsPerMessage) send();
    }
    if (message.record_size() > 0) send();
    records += batch->size();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rd_kafka_flush(producer, 30000);
  rd_kafka_topic_destroy(topic);
  rd_kafka_destroy(producer);
  return double(records) / seconds;
}

// The mock brokers with one topic, and a host root ($HXK_ROOT) whose
// firewall refresh does nothing.
class BenchPeers {
 public:
  BenchPeers(const char* mockBrokers, const std::string& topic) : brokers_({mockBrokers, topic}), root_("fwkafka-bench") {
    if (brokers_.WaitForOutput("\n", std::chrono::seconds(30))) {
      std::istringstream line(brokers_.out());
      std::string word;
      line >> word >> bootstrap_;
    }
    root_.Write("bin/qevcli", "#!/bin/sh\nexit 0\n");
    ::chmod(root_.file("bin/qevcli").c_str(), 0755);
    ::setenv("HXK_ROOT", root_.path().c_str(), 1);
    std::filesystem::create_directories(root_ / "firewall");
  }
  // Empty when the brokers did not come up.
  const std::string& bootstrap() const { return bootstrap_; }
  std::string brokersError() const { return brokers_.err(); }
  std::string rulesetDir() const { return root_.file("firewall"); }

 private:
  ozn::testing::Subprocess brokers_;
  ozn::testing::TempDir root_;
  std::string bootstrap_;
};

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace ozn::exporter::firewall
