// The readings' test bed: a firewall device whose threshold query answers
// the CPU share a test sets, and the thresholds root with the host-script
// stand-in found where the readings run the heap script.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exporter/verticals/tools/tests/host_tools_root.h"
#include "lumofw/fw_records.h"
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

// The exporter's device channel with the device scripted: its descriptor
// is the test's fiction, and command 29 answers from the state.
class ScriptedDevice : public CLumoIoctlQEV {
 public:
  explicit ScriptedDevice(std::shared_ptr<DeviceState> state) : state_(std::move(state)) {}
  ~ScriptedDevice() override { m_fd = -1; }
  bool Open() override {
    ++state_->opens;
    m_fd = state_->openFails ? -1 : 100;
    return m_fd >= 0;
  }

 protected:
  int DeviceIoctl(unsigned long command, void* arg) override {
    ++state_->queries;
    auto& record = *static_cast<lumo_ioctl_record_*>(arg);
    if (state_->queryFails || command != kLumoIoctlThresholdGet || record.dataLength != sizeof(LumoThresholdReading))
      return -1;
    const LumoThresholdReading answer{0, 100, state_->cpu, 100, 100000};
    memcpy(reinterpret_cast<void*>(uintptr_t(record.data)), &answer, sizeof answer);
    return 0;
  }

 private:
  std::shared_ptr<DeviceState> state_;
};

// A device channel whose device never opens.
class NoDevice : public CLumoIoctlQEV {
 public:
  bool Open() override { return false; }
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
// host's root; monitoring started by a full synchronisation (Start).
class ReadingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_symlink(std::string(HOST_TOOLS_DIR) + "/hostscript.py",
                                    root_.dir().path() / "bin" / "lumo_heap_stats.sh");
    Heaps("");
    CLumoThresholdsManager::Wiring wiring;
    wiring.readings.channel = std::make_unique<ScriptedDevice>(device_);
    wiring.readings.heapScript = heapScript_;
    wiring.readings.heapScriptTimeout = std::chrono::seconds(2);
    wiring.clock = [this] { return now_; };
    Start(std::move(wiring));
  }
  // Makes the root and starts its monitoring with a full synchronisation.
  virtual void Start(CLumoThresholdsManager::Wiring wiring) {
    wiring.registerProfileClient = [](int, std::shared_ptr<CLumoThresholdsConfig>) { return true; };
    owned_ = std::make_unique<CLumoThresholdsManager>(std::move(wiring));
    root_manager_ = owned_.get();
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
  std::unique_ptr<CLumoThresholdsManager> owned_;
  CLumoThresholdsManager* root_manager_ = nullptr;
};

}  // namespace ozn::exporter::testing
