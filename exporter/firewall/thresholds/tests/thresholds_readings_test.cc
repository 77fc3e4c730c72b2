// The firewall's resource readings on a manual clock: CPU shares from a
// device that answers what the test sets, heap lines from the host-script
// stand-in with recorded outputs, alarm feature 31 through the exporter's
// alarm manager to a test alarms provider, and the firewall module's own
// threshold query in hxkhost.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "exporter/verticals/tools/tests/host_tools_root.h"
#include "fw_thresholds/threshold_query.h"
#include "fw_thresholds/thresholds_manager.h"
#include "rpc/monitoring/alarms_provider_communicator.h"
#include "rpc/monitoring/event_source.h"
#include "rpc/monitoring/reporting_mgr.h"
#include "rpc/monitoring/tests/monitoring_fixture.h"

namespace ozn::exporter {
namespace {

using ozn::testing::CountOf;
using ozn::testing::LogCapture;
using testing::HostToolsRoot;
namespace mt = ozn::monitoring::testing;

// A firewall device whose threshold query answers the CPU share set here.
struct DeviceState {
  bool openFails = false;
  bool queryFails = false;
  uint8_t cpu = 0;
  int opens = 0;
  std::vector<ThresholdQueryRecord> records;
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
  int Ioctl(unsigned long request, void* arg) override {
    auto* record = static_cast<ThresholdQueryRecord*>(arg);
    state_->records.push_back(*record);
    if (state_->queryFails || request != kThresholdQueryCommand || record->length != sizeof(ThresholdQueryData)) {
      return -1;
    }
    auto* data = reinterpret_cast<ThresholdQueryData*>(uintptr_t(record->data));
    *data = ThresholdQueryData{0, 100, state_->cpu, 100, 100000};
    return 0;
  }

 private:
  std::shared_ptr<DeviceState> state_;
  bool open_ = false;
};

ozn::upm::ProfileUpdate ThresholdsUpdate(int64_t cpu, int64_t mem) {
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

TEST_F(ReadingsTest, CpuCrossesAndClears) {
  LogCapture log(OZN_DEBUG);
  device_->cpu = 95;
  Cycles(9);
  ASSERT_TRUE(Monitor("dfw-cpu"));
  EXPECT_FALSE(Monitor("dfw-cpu")->raised);
  EXPECT_EQ(Monitor("dfw-cpu")->thresholdVal, 90u);
  Cycles(1);
  EXPECT_TRUE(Monitor("dfw-cpu")->raised);
  EXPECT_EQ(Monitor("dfw-cpu")->eventTime, now_ - 10);
  device_->cpu = 90;
  Cycles(9);
  EXPECT_TRUE(Monitor("dfw-cpu")->raised);
  Cycles(1);
  EXPECT_FALSE(Monitor("dfw-cpu")->raised);
  EXPECT_EQ(Monitor("dfw-cpu")->peakEverVal, 95u);
  EXPECT_EQ(device_->opens, 1) << "opened once, at the first reading";
  ASSERT_FALSE(device_->records.empty());
  EXPECT_EQ(device_->records[0].command, 29u);
  EXPECT_EQ(device_->records[0].status, 0u);
  EXPECT_EQ(device_->records[0].length, 8u);

  // Out of range: ignored each cycle, the monitor gone in the second.
  device_->cpu = 101;
  Cycles(1);
  EXPECT_TRUE(Monitor("dfw-cpu"));
  Cycles(1);
  EXPECT_FALSE(Monitor("dfw-cpu"));
  // A failing query logs and makes no monitor.
  device_->cpu = 5;
  device_->queryFails = true;
  Cycles(1);
  EXPECT_FALSE(Monitor("dfw-cpu"));
  const std::string text = log.Stop();
  EXPECT_EQ(CountOf(text, "dfw-cpu threshold event is raised. Threshold value is 90; current value is 95."), 1u);
  EXPECT_EQ(CountOf(text, "dfw-cpu threshold event is cleared. Threshold value is 90; current value is 90."), 1u);
  EXPECT_EQ(CountOf(text, "Invalid threshold monitor value (101) for dfw-cpu. Ignored."), 2u);
  EXPECT_EQ(CountOf(text, "CPU monitor current value: 95"), 10u);
  EXPECT_NE(text.find("Failed to read CPU thresholds"), std::string::npos);
  EXPECT_NE(text.find("MPA11012"), std::string::npos);
}

TEST_F(ReadingsTest, HeapsCrossAndClearThroughTheScript) {
  LogCapture log(OZN_DEBUG);
  Heaps("fwheap:HEAP,1048576,4194304\nlumo-worlds:PROC,0,0\n");
  Cycles(1);
  auto heap = Monitor("fwheap");
  ASSERT_TRUE(heap);
  EXPECT_EQ(heap->currentVal, 75u);
  EXPECT_EQ(heap->customVal1, 3u) << "MiB used";
  EXPECT_EQ(heap->customVal2, 4u) << "MiB in all";
  EXPECT_EQ(heap->thresholdVal, 90u);
  EXPECT_EQ(heap->kind, uint32_t(kMonitorHeap));
  EXPECT_FALSE(Monitor("lumo-worlds"));

  // 6 GiB of 8: kept whole past 32 bits.
  Heaps("fwheap:HEAP,104857,4194304\nbig:HEAP,2147483648,8589934592\n");
  Cycles(9);
  EXPECT_FALSE(Monitor("fwheap")->raised);
  EXPECT_EQ(Monitor("big")->customVal1, 6144u);
  EXPECT_EQ(Monitor("big")->customVal2, 8192u);
  Cycles(1);
  EXPECT_TRUE(Monitor("fwheap")->raised);
  EXPECT_EQ(Monitor("fwheap")->currentVal, 97u);
  Heaps("fwheap:HEAP,1048576,4194304\n");
  Cycles(10);
  EXPECT_FALSE(Monitor("fwheap")->raised);
  EXPECT_FALSE(Monitor("big")) << "gone from the output, gone after two cycles";
  const std::string text = log.Stop();
  EXPECT_EQ(CountOf(text, "fwheap threshold event is raised. Threshold value is 90; current value is 97."), 1u);
  EXPECT_EQ(CountOf(text, "fwheap threshold event is cleared."), 1u);
  EXPECT_EQ(CountOf(text, "Deleting staled monitor: big"), 1u);
  EXPECT_EQ(CountOf(text, "Unrecognized memory type"), 0u) << "PROC lines are the script's own";
}

TEST_F(ReadingsTest, OddAndOverLongHeapLines) {
  const std::string name63(63, 'h'), name64(64, 'h');
  Heaps("zero:HEAP,0,0\nnocolon,1,2\nstack:STACK,1,2\n" + name63 + ":HEAP,1048576,2097152\n" + name64 +
        ":HEAP,1048576,2097152\nt:" + std::string(16, 'T') + ",1,2\nover:HEAP,5,4\n");
  LogCapture log(OZN_DEBUG);
  Cycles(1);
  const std::string text = log.Stop();
  EXPECT_NE(text.find("Failed to get mem stats for zero."), std::string::npos);
  ASSERT_TRUE(Monitor("zero")) << "made on first sight, even with no size";
  EXPECT_EQ(Monitor("zero")->currentVal, 0u);
  EXPECT_NE(text.find("Invalid mem stats output : nocolon,1,2"), std::string::npos);
  EXPECT_NE(text.find("Unrecognized memory type: STACK. Ignored"), std::string::npos);
  ASSERT_TRUE(Monitor(name63));
  EXPECT_EQ(Monitor(name63)->currentVal, 50u);
  EXPECT_NE(text.find("Invalid mem stats output : " + name64 + ":HEAP"), std::string::npos);
  EXPECT_NE(text.find("Invalid mem stats output : t:TTTTTTTTTTTTTTTT,1,2"), std::string::npos);
  EXPECT_NE(text.find("Invalid mem stats for over: 5 bytes free of 4. Ignored."), std::string::npos);
  ASSERT_TRUE(Monitor("over"));
  EXPECT_EQ(Monitor("over")->currentVal, 0u) << "no reading from it";
  EXPECT_EQ(Monitors().size(), 4u) << "dfw-cpu, zero, over and the 63-character heap";
  EXPECT_EQ(readings().heapNames(), (std::vector<std::string>{"zero", name63, "over"}));
}

TEST_F(ReadingsTest, HeapMonitoringOffAndScriptGone) {
  Heaps("fwheap:HEAP,1048576,4194304\n");
  Cycles(1);
  ASSERT_TRUE(Monitor("fwheap"));
  // A memory threshold of 0 turns heap monitoring off: the monitor goes.
  root_manager_->config()->MonitorCallback({ThresholdsUpdate(80, 0)}, false);
  Cycles(1);
  EXPECT_TRUE(Monitor("fwheap"));
  Cycles(1);
  EXPECT_FALSE(Monitor("fwheap"));
  EXPECT_EQ(Monitor("dfw-cpu")->thresholdVal, 80u);
  Cycles(3);
  EXPECT_FALSE(Monitor("fwheap"));

  root_manager_->config()->MonitorCallback({ThresholdsUpdate(80, 70)}, false);
  Cycles(1);
  ASSERT_TRUE(Monitor("fwheap"));
  EXPECT_EQ(Monitor("fwheap")->thresholdVal, 70u);
  // An empty output: the heaps go stale.
  Heaps("");
  Cycles(2);
  EXPECT_FALSE(Monitor("fwheap"));
  // The script missing: its failure at DEBUG, the CPU reading goes on.
  Heaps("fwheap:HEAP,1048576,4194304\n");
  Cycles(1);
  std::filesystem::remove(root_.dir().path() / "bin" / "lumo_heap_stats.sh");
  LogCapture log(OZN_DEBUG);
  Cycles(2);
  EXPECT_NE(log.Stop().find("Failed to run /bin/lumo_heap_stats.sh (rc=0, buf=, len=-1)"), std::string::npos);
  EXPECT_FALSE(Monitor("fwheap"));
  EXPECT_TRUE(Monitor("dfw-cpu"));
}

TEST_F(ReadingsTest, DeviceThatDoesNotOpen) {
  device_->openFails = true;
  Cycles(3);
  EXPECT_EQ(device_->opens, 3) << "tried again each cycle";
  EXPECT_TRUE(device_->records.empty());
  EXPECT_FALSE(Monitor("dfw-cpu"));
}

// The source reaches the alarms provider once its stub is there.
bool Linked(EventSourceHandle* handle) {
  auto* source = reinterpret_cast<ozn::monitoring::EventSource*>(handle);
  for (const auto& reporter : source->reporting().reporters()) {
    if (auto* link = dynamic_cast<ozn::monitoring::ProviderReporter*>(reporter.get())) {
      return bool(link->communicator().stub());
    }
  }
  return false;
}

TEST_F(ReadingsTest, AlarmFeature31RaisesAndClears) {
  // The managers' settings: both event types at 75, as the feature describes them.
  mt::MonitoringFiles files({mt::MakeDefinition("dfw_cpu", 31, 1, {{"threshold", "75"}}),
                             mt::MakeDefinition("dfw_heap", 31, 3, {{"threshold", "75"}})});
  const uint16_t port = ozn::testing::FreeTcpPort();
  files.settings.provider_endpoint = "tcp://127.0.0.1:" + std::to_string(port);
  ozn::monitoring::DefaultMonitoringSettings() = files.settings;
  mt::TestAlarmsProvider provider(port);
  AlarmManager::CreateInstance();

  // The first cycle registers the feature with what it saw, and sends nothing.
  device_->cpu = 80;
  Heaps("fwheap:HEAP,1048576,4194304\n");
  Cycles(1);
  auto feature = AlarmManager::GetInstance()->GetFeature(31);
  ASSERT_TRUE(feature);
  ASSERT_TRUE(feature->running());
  const auto instances = feature->Instances();
  ASSERT_EQ(instances.size(), 2u);
  EXPECT_EQ(instances.at("dfw-cpu").instanceId, AlarmManager::MakeInstanceId(31, 1, 0));
  EXPECT_EQ(instances.at("fwheap").instanceId, AlarmManager::MakeInstanceId(31, 3, 1));
  EXPECT_EQ(feature->EventTypes().at(3).threshold, 75);
  ASSERT_TRUE(mt::WaitFor([&] { return Linked(feature->source()); }));
  EXPECT_EQ(provider.Count(), 0u);

  // Both at or over 75: raised. A heap seen later has no instance.
  Heaps("fwheap:HEAP,1048576,4194304\nlate:HEAP,0,4194304\n");
  Cycles(1);
  ASSERT_TRUE(provider.WaitForCount(2)) << provider.Count();
  EXPECT_TRUE(Monitor("late"));
  // The managers lower the CPU alarm's sensitivity: 80 is now under it.
  EventTypeCfgSampleChg change{1, false, 85};
  EXPECT_EQ(CLumoThresholdsQEV::cfgCb(&change, 1), 0);
  EXPECT_EQ(feature->EventTypes().at(1).threshold, 85);
  Heaps("");
  Cycles(1);
  ASSERT_TRUE(provider.WaitForCount(3)) << provider.Count();
  // The heap gone two cycles: its stale monitor clears its alarm. The CPU
  // alarm, cleared already, is not reported again.
  Cycles(1);
  ASSERT_TRUE(provider.WaitForCount(4)) << provider.Count();

  struct Seen {
    bool raised;
    std::string context;
  };
  std::vector<Seen> seen;
  for (const auto& r : provider.Reports()) {
    for (const auto& f : r.report.monitoring_event_feature_report()) {
      for (const auto& t : f.monitoring_event_type_status()) {
        for (const auto& i : t.monitoring_event_instance_status()) seen.push_back({i.status(), i.context()});
      }
    }
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[0].raised);
  EXPECT_EQ(seen[0].context,
            "{\"system_resource_usage\":\"80\",\"system_usage_threshold\":\"75\",\"entity_id\":\"1f10\"}");
  EXPECT_TRUE(seen[1].raised);
  EXPECT_EQ(seen[1].context,
            "{\"heap_type\":\"fwheap\",\"system_resource_usage\":\"75\",\"system_usage_threshold\":\"75\","
            "\"entity_id\":\"1f31\"}");
  EXPECT_FALSE(seen[2].raised) << seen[2].context;
  EXPECT_NE(seen[2].context.find("\"system_usage_threshold\":\"85\""), std::string::npos);
  EXPECT_FALSE(seen[3].raised);
  EXPECT_EQ(seen[3].context,
            "{\"heap_type\":\"fwheap\",\"system_resource_usage\":\"0\",\"system_usage_threshold\":\"75\","
            "\"entity_id\":\"1f31\"}");
}

// The firewall module in hxkhost answers the threshold query itself.
TEST(FirewallModuleReadings, ThresholdQueryOfTheModule) {
  ozn::testing::TempDir dir("fw-thresholds");
  const std::string root = dir.file("hxk");
  ASSERT_EQ(setenv("HXK_ROOT", root.c_str(), 1), 0);
  auto manager = std::make_shared<ThresholdManager>();
  {
    LogCapture log(OZN_INFO);
    CLumoThresholdsQEV none(manager);
    none.Poll();
    EXPECT_NE(log.Stop().find("Device open failed: m_fd = -1."), std::string::npos);
    EXPECT_FALSE(manager->MonitorExists("dfw-cpu"));
  }
  ozn::testing::WriteFile(dir.file("host.yaml"), "name: host-1\nroot: " + root +
                                                     "\npcpus: 4\nmachineMemory: 32G\n"
                                                     "modulePath: [" HXK_MODULE_DIR "]\nmodules: [ozn-lumo]\n");
  ozn::testing::Subprocess host({HXKHOST_PATH, "--config", dir.file("host.yaml")});
  ASSERT_TRUE(host.WaitForOutput("hxkhost ready", std::chrono::seconds(60))) << host.err();
  {
    LumoDeviceChannel channel;
    ASSERT_TRUE(channel.Open()) << host.err();
    ThresholdQueryData data{};
    ThresholdQueryRecord record{kThresholdQueryCommand, 0, sizeof data, uint64_t(reinterpret_cast<uintptr_t>(&data))};
    ASSERT_EQ(channel.Ioctl(kThresholdQueryCommand, &record), 0);
    EXPECT_EQ(data.cpuThreshold, 100);
    EXPECT_EQ(data.memThreshold, 100);
    EXPECT_EQ(data.limit, 100000u);
    EXPECT_LE(data.cpuUsage, 100);
    record.length = 7;
    EXPECT_LT(channel.Ioctl(kThresholdQueryCommand, &record), 0) << "the module wants 8 bytes";

    LogCapture log(OZN_INFO);
    CLumoThresholdsQEV readings(manager, ThresholdReadingSettings{nullptr, [](const std::string&, uint32_t,
                                                                              std::chrono::seconds) {
                                  return std::optional<std::string>("");
                                }});
    for (int i = 0; i < 3; ++i) readings.Poll();
    EXPECT_NE(log.Stop().find("Device open ok: m_fd = "), std::string::npos);
    const auto monitors = manager->Snapshots();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].monName, "dfw-cpu");
    EXPECT_LE(monitors[0].currentVal, 100u);
  }
  host.Kill(SIGTERM);
  ASSERT_TRUE(host.Wait(std::chrono::seconds(60)));
  unsetenv("HXK_ROOT");
}

}  // namespace
}  // namespace ozn::exporter
