// The firewall's resource readings on a manual clock: CPU shares from a
// device that answers what the test sets, heap lines from the host-script
// stand-in with recorded outputs, and the firewall module's own threshold
// query in hxkhost.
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
#include "exporter/firewall/thresholds/tests/readings_fixture.h"

namespace ozn::exporter {
namespace {

using ozn::testing::CountOf;
using ozn::testing::LogCapture;
using testing::DeviceState;
using testing::ReadingsTest;
using testing::ThresholdsUpdate;

TEST_F(ReadingsTest, CpuCrossesAndClears) {
  LogCapture log(OZN_DEBUG);
  device_->cpu = 95;
  Cycles(9);
  ASSERT_TRUE(Monitor("dfw-cpu"));
  EXPECT_FALSE(Monitor("dfw-cpu")->raised);
  // 90 is the default threshold, as no profile has been applied in this test.
  EXPECT_EQ(Monitor("dfw-cpu")->thresholdVal, 90u);
  Cycles(1);
  EXPECT_TRUE(Monitor("dfw-cpu")->raised);
  // Cycles leaves the clock ten seconds past its last reading, so the reading that raised the
  // monitor lies at now_ - 10.
  EXPECT_EQ(Monitor("dfw-cpu")->eventTime, now_ - 10);
  // Exactly the threshold: not over it, so it counts towards clearing.
  device_->cpu = 90;
  Cycles(9);
  EXPECT_TRUE(Monitor("dfw-cpu")->raised);
  Cycles(1);
  EXPECT_FALSE(Monitor("dfw-cpu")->raised);
  EXPECT_EQ(Monitor("dfw-cpu")->peakEverVal, 95u);
  EXPECT_EQ(device_->opens, 1) << "opened once, at the first reading";
  // Ten cycles at 95 and ten at 90, with one query in each.
  EXPECT_EQ(device_->queries, 20);

  // Out of range: ignored each cycle, the monitor gone in the second.
  device_->cpu = 101;
  // A value over 100 doesn't refresh the monitor, which therefore goes stale as if no reading had
  // come: it survives this cycle and is removed in the next. The invalid value is logged in both.
  Cycles(1);
  EXPECT_TRUE(Monitor("dfw-cpu"));
  Cycles(1);
  EXPECT_FALSE(Monitor("dfw-cpu"));
  // A failing query logs and makes no monitor.
  device_->cpu = 5;
  // The value is set to a valid 5 first, so the missing monitor can only be due to the failed
  // query and not to the range check.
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
  // The line gives free bytes, then the size: 4194304 - 1048576 leaves 3 MiB used of 4, or 75
  // percent.
  EXPECT_EQ(heap->currentVal, 75u);
  EXPECT_EQ(heap->customVal1, 3u) << "MiB used";
  EXPECT_EQ(heap->customVal2, 4u) << "MiB in all";
  EXPECT_EQ(heap->thresholdVal, 90u);
  EXPECT_EQ(heap->kind, uint32_t(kMonitorHeap));
  EXPECT_FALSE(Monitor("lumo-worlds"));

  // 6 GiB of 8: kept whole past 32 bits.
  Heaps("fwheap:HEAP,104857,4194304\nbig:HEAP,2147483648,8589934592\n");
  // 104857 bytes free of 4194304 is about 97.5 percent used, cut down to 97. The earlier reading
  // of 75 was not over 90, so the count towards the raise starts with these nine cycles.
  Cycles(9);
  EXPECT_FALSE(Monitor("fwheap")->raised);
  // 8589934592 - 2147483648 is 6442450944 bytes, more than 32 bits hold, and divided by 1048576
  // gives 6144. The sums must stay in 64 bits until they are turned into MiB.
  EXPECT_EQ(Monitor("big")->customVal1, 6144u);
  EXPECT_EQ(Monitor("big")->customVal2, 8192u);
  Cycles(1);
  EXPECT_TRUE(Monitor("fwheap")->raised);
  EXPECT_EQ(Monitor("fwheap")->currentVal, 97u);
  Heaps("fwheap:HEAP,1048576,4194304\n");
  // Ten readings of 75 clear fwheap. Since big is no longer listed, its monitor already goes in
  // the second of these cycles.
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
  // The name and type fields have limits: a name of 63 characters is taken and one of 64 is
  // refused, as is a type of 16. A refused line doesn't stop the reading of the lines after it.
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
  // More free than the size holds would make the used part negative, so the line is refused after
  // the monitor is made and its value stays 0.
  EXPECT_EQ(Monitor("over")->currentVal, 0u) << "no reading from it";
  EXPECT_EQ(Monitors().size(), 4u) << "dfw-cpu, zero, over and the 63-character heap";
  // The names stand in the order of the script's lines; nocolon, stack, name64 and t never got
  // that far.
  EXPECT_EQ(readings().heapNames(), (std::vector<std::string>{"zero", name63, "over"}));
}

TEST_F(ReadingsTest, HeapMonitoringOffAndScriptGone) {
  Heaps("fwheap:HEAP,1048576,4194304\n");
  Cycles(1);
  ASSERT_TRUE(Monitor("fwheap"));
  // A memory threshold of 0 turns heap monitoring off: the monitor goes.
  root_manager_->config()->MonitorCallback({ThresholdsUpdate(80, 0)}, false);
  // Turning heaps off doesn't delete their monitors directly. They just get no more updates and
  // leave by the stale rule, in the second cycle.
  Cycles(1);
  EXPECT_TRUE(Monitor("fwheap"));
  Cycles(1);
  EXPECT_FALSE(Monitor("fwheap"));
  EXPECT_EQ(Monitor("dfw-cpu")->thresholdVal, 80u);
  // The script's output still lists the heap, so its continued absence shows that the threshold of
  // 0 is what keeps it out.
  Cycles(3);
  EXPECT_FALSE(Monitor("fwheap"));

  root_manager_->config()->MonitorCallback({ThresholdsUpdate(80, 70)}, false);
  Cycles(1);
  ASSERT_TRUE(Monitor("fwheap"));
  // The monitor is made anew with the threshold then in force, not the one it had before.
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
  // Two cycles are needed for fwheap to go stale; dfw-cpu is still there afterwards because a
  // script that can't run doesn't end the cycle.
  Cycles(2);
  EXPECT_NE(log.Stop().find("Failed to run /bin/lumo_heap_stats.sh (rc=0, buf=, len=-1)"), std::string::npos);
  EXPECT_FALSE(Monitor("fwheap"));
  EXPECT_TRUE(Monitor("dfw-cpu"));
}

TEST_F(ReadingsTest, TheStandInsShippedHeapLines) {
  root_.Record({});
  Cycles(1);
  const auto monitors = Monitors();
  ASSERT_EQ(monitors.size(), 11u) << "ten heaps and the CPU";
  ASSERT_TRUE(Monitor("lumo-module"));
  EXPECT_EQ(Monitor("lumo-module")->currentVal, 25u);
  EXPECT_EQ(Monitor("lumo-module")->customVal2, 256u);
  EXPECT_FALSE(Monitor("lumo-worlds"));
}

TEST_F(ReadingsTest, DeviceThatDoesNotOpen) {
  device_->openFails = true;
  Cycles(3);
  EXPECT_EQ(device_->opens, 3) << "tried again each cycle";
  // Without an open device the query is not attempted at all, so the count stays at 0.
  EXPECT_EQ(device_->queries, 0);
  EXPECT_FALSE(Monitor("dfw-cpu"));
}

// Heap lines of a script that failed, or that went silent and was stopped
// on its time limit, are read all the same.
TEST_F(ReadingsTest, HeapScriptFailingOrStoppedStillCounts) {
  struct Case {
    const char* what;
    int status;
    bool hang;
  };
  for (const Case& c : {Case{"failed", 3, false}, Case{"stopped", 0, true}}) {
    SCOPED_TRACE(c.what);
    root_.Record({{"lumo_heap_stats.sh", {"fwheap:HEAP,1048576,4194304\n", c.status, c.hang}}});
    LogCapture log(OZN_WARNING);
    Cycles(1);
    const auto heap = Monitor("fwheap");
    ASSERT_TRUE(heap);
    EXPECT_EQ(heap->currentVal, 75u);
    // The stopped script is recorded with status 0 but ends with 143, which is 128 plus 15, the
    // number of SIGTERM.
    EXPECT_EQ(CountOf(log.Stop(), "lumo_heap_stats.sh ended with status " + std::to_string(c.hang ? 143 : 3)), 1);
  }
}

// The channel with the module's other threshold command, to set what the
// reading then shows.
class DirectChannel : public CLumoIoctlQEV {
 public:
  // Wraps the data area in the record that DeviceIoctl expects, with the pointer widened to 64
  // bits. The data must stay alive for the call. A negative result means the command was refused,
  // as the short length below shows.
  int Command(uint32_t command, void* data, uint32_t length) {
    lumo_ioctl_record_ record{command, 0, length, uint64_t(reinterpret_cast<uintptr_t>(data))};
    return DeviceIoctl(command, &record);
  }
};

// The firewall module in hxkhost answers the threshold query itself.
TEST(FirewallModuleReadings, ThresholdQueryOfTheModule) {
  ozn::testing::TempDir dir("fw-thresholds");
  const std::string root = dir.file("hxk");
  ASSERT_EQ(setenv("HXK_ROOT", root.c_str(), 1), 0);
  auto manager = std::make_shared<ThresholdManager>();
  {
    // The host isn't running yet, so the device can't be opened; the poll logs this and makes no
    // monitor.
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
  // The device exists only once the host has loaded the module, so nothing may open it before this
  // line appears.
  ASSERT_TRUE(host.WaitForOutput("hxkhost ready", std::chrono::seconds(60))) << host.err();
  {
    DirectChannel channel;
    ASSERT_TRUE(channel.Open()) << host.err();
    LumoThresholdReading data{};
    ASSERT_EQ(channel.ReadThresholds(&data), 0);
    EXPECT_EQ(data.cpuThreshold, 100);
    EXPECT_EQ(data.memThreshold, 100);
    EXPECT_EQ(data.limit, 100000u);
    // The usage is a live figure, so only its upper bound can be checked.
    EXPECT_LE(data.cpuUsage, 100);
    // The module's own thresholds, set by command 28 in the same area, come
    // back where the reading's layout has them.
    LumoThresholdReading set{0, 55, 0, 66, 77};
    // 55, 66 and 77 all differ from each other and from the initial values, so a field read from
    // the wrong place would show.
    ASSERT_EQ(channel.Command(kLumoIoctlThresholdSet, &set, sizeof set), 0);
    ASSERT_EQ(channel.ReadThresholds(&data), 0);
    EXPECT_EQ(data.flags, 0);
    EXPECT_EQ(data.cpuThreshold, 55);
    EXPECT_EQ(data.memThreshold, 66);
    EXPECT_EQ(data.limit, 77u);
    // Seven is one byte short of the least the module accepts.
    EXPECT_LT(channel.Command(kLumoIoctlThresholdGet, &data, 7), 0) << "the module wants 8 bytes";
  }
  {
    LogCapture log(OZN_INFO);
    // A null channel leaves the readings to open the real device themselves. The heap script is
    // replaced by one with empty output, so dfw-cpu is the only monitor to expect.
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
  // The host is stopped and waited for while its directory still exists, since dir is removed only
  // at the end of the test. The variable is unset last so that later tests in this process don't
  // inherit the root.
  host.Kill(SIGTERM);
  ASSERT_TRUE(host.Wait(std::chrono::seconds(60)));
  unsetenv("HXK_ROOT");
}

}  // namespace
}  // namespace ozn::exporter
