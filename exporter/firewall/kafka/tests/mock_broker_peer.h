// The mock brokers' process and a reader of their topics, for the tests
// that talk to the brokers. The including target names MOCK_BROKERS,
// READ_TOPIC and PACE_DESCRIPTORS.
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "common/testing/python.h"
#include "common/testing/subprocess.h"
#include "common/testing/wait.h"

namespace ozn::exporter::firewall {

inline constexpr auto kBrokerWait = std::chrono::seconds(30);

// The brokers, with the two topics made.
class MockBrokers {
 public:
  explicit MockBrokers(const std::string& flowTopic = "fw-flows", const std::string& kifTopic = "fw-kif")
      : process_({MOCK_BROKERS, flowTopic, kifTopic}) {
    if (process_.WaitForOutput("\n", kBrokerWait)) {
      std::istringstream first(process_.out());
      std::string word;
      first >> word >> bootstrap_;
    }
  }
  const std::string& bootstrap() const { return bootstrap_; }
  bool Command(const std::string& line) {
    const size_t answers = ozn::testing::CountOf(process_.out(), "\n");
    return process_.Write(line + "\n") && process_.WaitForOutput("ok\n", kBrokerWait) &&
           ozn::testing::CountOf(process_.out(), "\n") > answers;
  }

 private:
  ozn::testing::Subprocess process_;
  std::string bootstrap_;
};

// What a topic holds, one line per message (and per flow record).
// With `tuples`, a flow record's line is "tuple <src> <sport> <dst> <dport>
// <protocol>".
inline std::vector<std::string> ReadTopic(const std::string& bootstrap, const std::string& topic,
                                          const std::string& type, bool tuples = false) {
  std::vector<std::string> command = {ozn::testing::FindPython3WithProtobuf(), READ_TOPIC, PACE_DESCRIPTORS, bootstrap,
                                      topic, "talvor.ozn.pace." + type};
  if (tuples) command.push_back("tuples");
  const std::string out = ozn::testing::OutputOrFail(command);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace ozn::exporter::firewall
