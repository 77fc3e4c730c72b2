// hoststat-agent on the two-host road (tests/l2_road): hostA's hxkhost,
// store and realizerd, a TLS broker, busagentd and agg_manager.py as the
// managers, the exporter in the root namespace beside them with hostA's
// devices, store and realizerd's command socket. Shared by the exporter
// labs on the road. Root, rabbitmq-server and python3-pika, else skipped
// with a notice.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/amqp_broker.h"
#include "common/testing/files.h"
#include "common/testing/ports.h"
#include "tests/exporter_lab/manager_peer.h"
#include "tests/l2_road/l2_road.h"

namespace ozn::exporter::lab {

using namespace l2road;

inline constexpr const char* kPullWait = "30";

class ExporterRoadLab : public L2RoadTest {
 protected:
  // `apps[0]` is the application a pull without one is for; the managers
  // speak version `major`.`minor`.
  ExporterRoadLab(std::string tag, std::vector<std::string> apps, unsigned major, unsigned minor)
      : L2RoadTest(false, true, std::move(tag)), apps_(std::move(apps)), major_(major), minor_(minor) {}

  void SetUp() override {
    python_ = ozn::testing::FindPython3With("pika");
    if (python_.empty() || !ozn::testing::AmqpBroker::Available()) GTEST_SKIP() << "needs rabbitmq-server and python3-pika";
    ASSERT_NO_FATAL_FAILURE(L2RoadTest::SetUp());
    if (IsSkipped()) return;
    ASSERT_TRUE(broker_.Start()) << broker_.error();
    ASSERT_NO_FATAL_FAILURE(RoadReady());
    managers_ = std::make_unique<ManagerPeer>(broker_, python_, apps_);
    std::string why;
    ASSERT_TRUE(managers_->Start(&why)) << why;
    ASSERT_TRUE(managers_->StartAgent(agentPort_, major_, minor_, &why)) << why;
    ASSERT_NO_FATAL_FAILURE(StartExporter());
    ASSERT_NO_FATAL_FAILURE(Registered());
    // The devices are read here as the exporter reads them.
    setenv("HXK_ROOT", a().root.c_str(), 1);
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << Logs() << "\n";
    StopExporter();
    managers_.reset();
    L2RoadTest::TearDown();
  }

  // What the road is brought to before the managers and the exporter start.
  virtual void RoadReady() { RoadUp(); }
  // True once the managers' pulls reach the registered applications.
  virtual bool Answering() = 0;

  RoadHost& a() { return hosts_[0]; }
  RoadHost& b() { return hosts_[1]; }

  void StartExporter() {
    RoadHost& h = a();
    exporterLog_ = h.dir + "/hoststat-agent.log";
    ProcessOptions options;
    options.env = {{"HXK_ROOT", h.root},
                   {"OZN_EXPORTER_STORE_ENDPOINT", "unix://" + h.storeSocket},
                   {"OZN_EXPORTER_AGENT_PORT", std::to_string(agentPort_)},
                   {"OZN_EXPORTER_CONFIG_ROOT", h.dir + "/"},
                   {"OZN_EXPORTER_CLI_SOCKET", CliSocket()},
                   {"OZN_EXPORTER_LOG_CONSOLE", "1"}};
    options.env.insert(options.env.end(), exporterEnv_.begin(), exporterEnv_.end());
    // One log across restarts, as realizerd's.
    exporter_ = std::make_unique<Subprocess>(
        std::vector<std::string>{"unshare", "--mount", "sh", "-c",
                                 "mount --bind \"$1\" /run && exec \"$2\" >>\"$3\" 2>&1", "sh", h.dir + "/run",
                                 OZN_HOSTSTAT_AGENT, exporterLog_},
        options);
    ASSERT_TRUE(exporter_->started()) << exporter_->error();
  }
  void StopExporter() {
    if (!exporter_ || !exporter_->running()) return;
    exporter_->Kill(SIGTERM);
    EXPECT_TRUE(exporter_->Wait(30s)) << "hoststat-agent did not stop on SIGTERM";
  }
  std::string CliSocket() { return a().dir + "/exporter-cli"; }

  // The managers answer each registration; the first answered pull shows the
  // acknowledgement reached the exporter.
  void Registered() {
    for (const std::string& app : apps_)
      ASSERT_EQ(managers_->Command("register " + app), "REGISTERED") << Logs();
    ASSERT_TRUE(Eventually([&] { return Answering(); }, 60s, 0ms)) << Logs();
  }

  std::string Logs() const {
    std::string out = managers_ ? managers_->Logs() : "";
    if (!exporterLog_.empty()) out += "\nhoststat-agent: " + Tail(ozn::testing::ReadFileIfAny(exporterLog_));
    return out;
  }
  std::string ExporterLog() const { return ozn::testing::ReadFileIfAny(exporterLog_); }

  std::optional<Answer> Status(const char* type, const std::vector<std::string>& ids, const char* wait,
                               const std::string& app) {
    return managers_->Pull(kClientDataType, StatusRequest(type, ids), wait, app);
  }

  // One summation pull for `app` (the first when empty), its answer's
  // counters; nullopt when unanswered.
  std::optional<Counters> Summation(uint64_t seq, uint64_t ack, const std::string& app = "") {
    auto answer = managers_->Pull(kSummationType, SummationRequest(seq, ack), kPullWait, app);
    if (!answer) return std::nullopt;
    EXPECT_EQ(answer->Header("__TypeId__"), kSummationAnswer);
    talvor::ozn::agg_service::messaging::SummationStatsResponseMsg response;
    EXPECT_TRUE(response.ParseFromString(answer->body));
    EXPECT_EQ(response.seq_num(), seq);
    return Flatten(response.stats());
  }

  static int64_t Of(const Counters& c, const std::string& key) {
    auto found = c.find(key);
    return found == c.end() ? 0 : found->second;
  }

  std::string python_;
  ozn::testing::AmqpBroker broker_;
  const uint16_t agentPort_ = ozn::testing::FreeTcpPort();
  std::unique_ptr<ManagerPeer> managers_;
  std::unique_ptr<Subprocess> exporter_;
  std::string exporterLog_;
  // More of the exporter's environment, set before SetUp.
  std::vector<std::pair<std::string, std::string>> exporterEnv_;

 private:
  std::vector<std::string> apps_;
  unsigned major_, minor_;
};

}  // namespace ozn::exporter::lab
