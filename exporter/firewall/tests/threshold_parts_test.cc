// The "get/thresholds" reply from the real monitors on a manual clock:
// raised state, values, peaks and their elapsed times.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

extern "C" {
#include "openvswitch/json.h"
}

#include "exporter/firewall/fw_wiring.h"
#include "fw_thresholds/threshold_manager.h"

namespace ozn::exporter::firewall {
namespace {

// Checks the thresholds reply built from real monitors whose time is a local variable of the test.
// The monitors are created and updated, the time is moved on, and the reply is turned into text
// and searched piece by piece. This helper takes ownership of the JSON value and destroys it, so a
// caller must not use the value afterwards; the text is copied before its C buffer is freed.
std::string Sorted(json* value) {
  char* text = json_to_string(value, JSSF_SORT);
  std::string out = text;
  std::free(text);
  json_destroy(value);
  return out;
}

TEST(ThresholdsReply, MonitorsInNameOrderWithTheirPeaks) {
  std::time_t now = 1700000000;
  // The clock reads now by reference, so changing the variable moves the monitors' time.
  ThresholdManager monitors([&now] { return now; });
  ASSERT_TRUE(monitors.CreateMonitor(ozn::exporter::ThresholdMonitor("dfw-cpu", kMonitorCpu, 80, 2)));
  ASSERT_TRUE(monitors.CreateMonitor(ozn::exporter::ThresholdMonitor("dfw-heap-a", kMonitorHeap, 90, 1)));
  const std::time_t raisedAt = now;
  ASSERT_TRUE(monitors.UpdateMonitor("dfw-cpu", 95, 0, 0));
  // Both values exceed the threshold of 80, so the monitor stays raised while the current value
  // drops to 85 and the peak stays 95.
  ASSERT_TRUE(monitors.UpdateMonitor("dfw-cpu", 85, 0, 0));
  ASSERT_TRUE(monitors.UpdateMonitor("dfw-heap-a", 10, 4096, 512));
  // 86400 + 3600 + 60 + 1 seconds, which gives a different-sized share to each unit and reads 1d
  // 01:01:01.
  now += 90061;
  const std::string reply = Sorted(ThresholdsList(monitors, now));
  // Must stop the test on failure: the later substr from a name that was not found would throw.
  ASSERT_NE(reply.find("\"monName\":\"dfw-heap-a\""), std::string::npos) << reply;
  EXPECT_LT(reply.find("\"monName\":\"dfw-cpu\""), reply.find("dfw-heap-a")) << reply;
  const std::string cpu = reply.substr(0, reply.find("dfw-heap-a"));
  EXPECT_NE(cpu.find("\"raised\":true"), std::string::npos) << cpu;
  EXPECT_NE(cpu.find("\"eventTime\":" + std::to_string(raisedAt)), std::string::npos) << cpu;
  EXPECT_NE(cpu.find("\"currentVal\":85"), std::string::npos) << cpu;
  EXPECT_NE(cpu.find("\"peakEverVal\":95"), std::string::npos) << cpu;
  EXPECT_NE(cpu.find("\"peakEverTimeLapsed\":\"1d 01:01:01\""), std::string::npos) << cpu;
  EXPECT_NE(cpu.find("\"thresholdVal\":80"), std::string::npos) << cpu;
  EXPECT_NE(cpu.find("\"tolerance\":2"), std::string::npos) << cpu;
  const std::string heap = reply.substr(reply.find("dfw-heap-a"));
  EXPECT_NE(heap.find("\"raised\":false"), std::string::npos) << heap;
  // A value of 10 against a threshold of 90 never raised this monitor, so its event time is still
  // zero.
  EXPECT_NE(heap.find("\"eventTime\":0"), std::string::npos) << heap;
  EXPECT_NE(heap.find("\"customVal1\":4096"), std::string::npos) << heap;
  EXPECT_NE(heap.find("\"customVal2\":512"), std::string::npos) << heap;
}

}  // namespace
}  // namespace ozn::exporter::firewall
