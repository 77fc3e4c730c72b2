// The readings' test bed: a firewall device whose threshold query answers
// the CPU share a test sets, and the thresholds root with the host-script
// stand-in found where the readings run the heap script.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exporter/verticals/tools/tests/host_tools_root.h"
#include "fw_thresholds/threshold_query.h"
#include "fw_thresholds/thresholds_manager.h"

namespace ozn::exporter::testing {

// A firewall device whose threshold query answers the CPU share set here.
struct DeviceState {
  bool openFails = false;
  bool queryFails = false;
  uint8_t cpu = 0;
  int opens = 0;
  int queries = 0;
};

class ScriptedDevice : public ThresholdChannel {
 public:
  explicit ScriptedDevice(std::shared_ptr<DeviceState> state) : state_(std::move(state)) {}
  bool IsOpen() const override { return open_; }
  bool Open() override {
    ++state_->opens;
    open_ = !state_->openFails;
    return open_;
  }
  int QueryThresholds(ThresholdQueryData& out) override {
    ++state_->queries;
    if (state_->queryFails) return -1;
    out = ThresholdQueryData{0, 100, state_->cpu, 100, 100000};
    return 0;
  }

 private:
  std::shared_ptr<DeviceState> state_;
  bool open_ = false;
};

inline ozn::upm::ProfileUpdate ThresholdsUpdate(int64_t cpu, int64_t mem) {
  ozn::upm::ProfileUpdate update;
  update.entity_type = ozn::upm::ENTITY_TN;
  auto& profile = update.new_profiles.emplace_back();
  profile.set_profile_type(talvor::ozn::velkdb::DFW_THRESHOLDS);
  auto* cpuEntry = profile.mutable_dfw_thresholds_profile()->add_threshold();
  cpuEntry->set_threshold_type(talvor::ozn::velkdb::THRESHOLD_TYPE_CPU);
  cpuEntry->set_threshold_value(cpu);
  auto* memEntry = profile.mutable_dfw_thresholds_profile()->add_threshold();
  memEntry->set_threshold_type(talvor::ozn::velkdb::THRESHOLD_TYPE_HEAP_MEM);
  memEntry->set_threshold_value(mem);
  return update;
}

// The thresholds root with the scripted device and the stand-in heap script
// found where the readings run it, "/bin/lumo_heap_stats.sh" under the
// host's root; monitoring started by a full synchronisation.
class ReadingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_symlink(std::string(HOST_TOOLS_DIR) + "/hostscript.py",
                                    root_.dir().path() / "bin" / "lumo_heap_stats.sh");
    Heaps("");
    CLumoThresholdsManager::Wiring wiring;
    wiring.registerProfileClient = [](int, std::shared_ptr<CLumoThresholdsConfig>) { return true; };
    wiring.readings.channel = std::make_unique<ScriptedDevice>(device_);
    wiring.readings.heapScript = heapScript_;
    wiring.clock = [this] { return now_; };
    root_manager_ = std::make_unique<CLumoThresholdsManager>(std::move(wiring));
    root_manager_->config()->MonitorCallback({}, true);
  }

  void Heaps(const std::string& out) { root_.Record({{"lumo_heap_stats.sh", {out}}}); }
  void Cycles(int n) {
    for (int i = 0; i < n; ++i) {
      root_manager_->MonitorThresholds();
      now_ += 10;
    }
  }
  std::vector<MonitorSnapshot> Monitors() { return root_manager_->monitorManager()->Snapshots(); }
  std::optional<MonitorSnapshot> Monitor(const std::string& name) {
    for (const auto& s : Monitors()) {
      if (s.monName == name) return s;
    }
    return std::nullopt;
  }
  CLumoThresholdsQEV& readings() { return *static_cast<CLumoThresholdsQEV*>(root_manager_->thresholds()); }

  HostToolsRoot root_;
  std::string heapScript_ = "/bin/lumo_heap_stats.sh";
  std::shared_ptr<DeviceState> device_ = std::make_shared<DeviceState>();
  std::time_t now_ = 1700000000;
  std::unique_ptr<CLumoThresholdsManager> root_manager_;
};

}  // namespace ozn::exporter::testing
