// The flow-analytics brokers for tests and benchmarks: the library's mock
// cluster on loopback, hosted until standard input ends.
//
//   exporter_fw_mock_brokers [--brokers N] [topic...]
//
// Each topic is made with one partition. Prints "bootstrap <servers>" once
// the brokers listen, then reads commands, one a line:
//   produce-errors <count> <code>   the next <count> produce requests fail
//   down <broker id> | up <broker id>
// and answers each with "ok" or "bad <line>".
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int16_t kProduceApiKey = 0;

bool Command(rd_kafka_mock_cluster_t* cluster, const std::string& line) {
  std::istringstream words(line);
  std::string verb;
  words >> verb;
  if (verb == "produce-errors") {
    size_t count = 0;
    int code = 0;
    if (!(words >> count >> code)) return false;
    std::vector<rd_kafka_resp_err_t> errors(count, rd_kafka_resp_err_t(code));
    rd_kafka_mock_push_request_errors_array(cluster, kProduceApiKey, count, errors.data());
    return true;
  }
  int32_t broker = 0;
  if (!(words >> broker)) return false;
  if (verb == "down") return rd_kafka_mock_broker_set_down(cluster, broker) == RD_KAFKA_RESP_ERR_NO_ERROR;
  if (verb == "up") return rd_kafka_mock_broker_set_up(cluster, broker) == RD_KAFKA_RESP_ERR_NO_ERROR;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int brokers = 1;
  std::vector<std::string> topics;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--brokers") == 0 && i + 1 < argc) {
      brokers = std::atoi(argv[++i]);
    } else {
      topics.push_back(argv[i]);
    }
  }
  // The cluster lives inside a client instance of its own.
  char error[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "3", error, sizeof error);
  rd_kafka_t* host = rd_kafka_new(RD_KAFKA_PRODUCER, conf, error, sizeof error);
  if (host == nullptr) {
    std::cerr << "no client for the cluster: " << error << "\n";
    return 1;
  }
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(host, brokers);
  if (cluster == nullptr) {
    std::cerr << "no mock cluster\n";
    rd_kafka_destroy(host);
    return 1;
  }
  for (const std::string& topic : topics) rd_kafka_mock_topic_create(cluster, topic.c_str(), 1, 1);
  std::cout << "bootstrap " << rd_kafka_mock_cluster_bootstraps(cluster) << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    std::cout << (Command(cluster, line) ? "ok" : "bad " + line) << std::endl;
  }
  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(host);
  return 0;
}
