// A daemon in a process of its own raises, clears and deletes through the
// C interface; the alarms provider in the test process, the daemon's event
// records and the trap script see each transition.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logging/tests/syslog_capture.h"
#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "monitoring_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace ozn::monitoring::testing;
using ozn::testing::CountOf;

// The daemon takes one command per line on its standard input and answers each with a numbered
// line.
TEST(EventDaemon, RaisesClearsAndDeletesThroughTheCInterface) {
  MonitoringFiles files({MakeDefinition("link_down", 9, 4, {{"threshold", "70"}}),
                         MakeDefinition("fan", 9, 2, {{"is_disabled", "true"}})});
  const uint16_t port = ozn::testing::FreeTcpPort();
  TestAlarmsProvider provider(port);
  ozn::testing::Subprocess daemon({OZN_TEST_EVENT_DAEMON, files.settings.definitions_path,
                                   files.settings.customisations_path, files.settings.trap_command[0],
                                   "tcp://127.0.0.1:" + std::to_string(port), "9", "stats-daemon"});
  ASSERT_TRUE(daemon.started()) << daemon.error();
  // Reports made before the link stands are dropped for the provider and not sent later, so the
  // first sample has to wait for this line.
  ASSERT_TRUE(daemon.WaitForOutput("daemon: linked\n", 30s)) << daemon.out() << daemon.err();
  {
    // Both settings in turn; the daemon's log lines may come between them.
    const std::string out = daemon.out();
    // Each line gives type id, disabled flag and threshold: 1 and 0 for type 2, 0 and the defined
    // 70 for type 4. They come in order of type id, although the definitions are given as 4, then
    // 2.
    const size_t first = out.find("config 2 1 0\n"), second = out.find("config 4 0 70\n");
    EXPECT_TRUE(first != std::string::npos && second != std::string::npos && first < second) << out;
  }

  // Type 7 is not defined and is refused with status 3; the disabled type 2 accepts its sample but
  // reports nothing. Deleting the raised entity sends a clear, which takes the total from 3 to 4.
  struct Step {
    std::string command;
    std::string answer;
    // Total at the provider so far, not the reports of this step. Where it stays at 3 the wait is
    // met at once; a surplus report would show in the final count of 4.
    size_t reports;
  } steps[] = {
      {"sample 4 1 1 {\"port\": \"p9\"}", "status 0", 1},
      {"sample 4 1 0", "status 0", 2},
      {"sample 4 1 1", "status 0", 3},
      {"sample 7 1 1", "status 3", 3},
      {"sample 2 1 1", "status 0", 3},
      {"delete 4 1", "deleted", 4},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    ASSERT_TRUE(daemon.Write(step.command + "\n"));
    // The number keeps equal answers apart: the second sample waits for "2: status 0", which the
    // first answer cannot satisfy.
    ASSERT_TRUE(daemon.WaitForOutput(std::to_string(++n) + ": " + step.answer + "\n", 10s)) << daemon.out();
    ASSERT_TRUE(provider.WaitForCount(step.reports)) << daemon.out();
  }
  ASSERT_TRUE(daemon.Write("quit\n"));
  ASSERT_TRUE(daemon.Wait(20s)) << daemon.out();
  EXPECT_EQ(daemon.exit_code(), 0) << daemon.err();
  EXPECT_NE(daemon.out().find("daemon: stopped\n"), std::string::npos);

  const auto reports = provider.Reports();
  ASSERT_EQ(reports.size(), 4u);
  const bool expected[] = {true, false, true, false};
  for (size_t i = 0; i < reports.size(); ++i) {
    const auto& feature = reports[i].report.monitoring_event_feature_report(0);
    EXPECT_EQ(reports[i].client_id, "ALARMSLIB_EP::stats-daemon");
    EXPECT_EQ(feature.source_id(), "stats-daemon");
    EXPECT_EQ(feature.feature_id(), 9u);
    const auto& instance = feature.monitoring_event_type_status(0).monitoring_event_instance_status(0);
    EXPECT_EQ(instance.status(), expected[i]) << i;
    // Only the first command carried a context; the clear, the second raise and the deletion
    // repeat it.
    EXPECT_EQ(instance.context(), "{\"port\": \"p9\"}") << i;
  }
  EXPECT_EQ(CountOf(daemon.out(), "eventState=\"On\" eventFeatureName=\"feature9\""), 2u) << daemon.out();
  EXPECT_EQ(CountOf(daemon.out(), "eventState=\"Off\" eventFeatureName=\"feature9\""), 2u) << daemon.out();
  EXPECT_EQ(files.TrapDocuments().size(), 4u);
}

// The commands are passed as arguments here, so the daemon runs through them and ends without any
// input from the test.
TEST(EventDaemon, EventRecordsReachSyslog) {
  MonitoringFiles files({MakeDefinition("link_down", 9, 4,
                                        {{"description", "Port {port} down"}, {"description_on_clear", "Port {port} up"},
                                         {"severity", "error"}})});
  const uint16_t port = ozn::testing::FreeTcpPort();
  TestAlarmsProvider provider(port);
  // Only the event records reach syslog: the capture holds few datagrams
  // until the daemon ends.
  std::vector<std::string> env{"EVENT_LOG_LEVEL=ERROR"};
  // Passed on only when set, since getenv returns null otherwise and a string cannot be built from
  // null.
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
  const auto captured = ozn::testing::CaptureSyslogExec(
      {OZN_TEST_EVENT_DAEMON, files.settings.definitions_path, files.settings.customisations_path,
       files.settings.trap_command[0], "tcp://127.0.0.1:" + std::to_string(port), "9", "syslog-daemon",
       "sample 4 1 1 {\"port\": \"p3\"}", "sample 4 1 0", "wait 500"},
      env);
  if (!captured.supported) GTEST_SKIP() << "no private /dev/log on this machine";
  std::string logged;
  for (const auto& d : captured.datagrams) logged += d.message + "\n";
  ASSERT_EQ(captured.exit_status, 0) << captured.out << logged;
  EXPECT_TRUE(provider.WaitForCount(2));
  // LOCAL6 at the event's severity ("error").
  const int priority = (22 << 3) | 3;
  std::vector<std::string> events;
  for (const auto& d : captured.datagrams) {
    if (d.message.find("eventState=") != std::string::npos) {
      // The value is 22 * 8 + 3 = 179: the facility sits above the low three bits, which hold the
      // severity.
      EXPECT_EQ(d.priority, priority) << d.message;
      events.push_back(d.message);
    }
  }
  ASSERT_EQ(events.size(), 2u) << captured.out;
  // Entity 1 of the commands is the last byte, 01, of the uuid; the other fifteen bytes are fixed.
  const std::string entity = "entId=\"10111213-1415-1617-1819-1a1b1c1d1e01\"";
  EXPECT_NE(events[0].find(entity), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("eventState=\"On\" eventFeatureName=\"feature9\" eventSev=\"error\" "
                           "eventType=\"link_down\"] Port p3 down"),
            std::string::npos)
      << events[0];
  // The clear command has no context of its own, so "p3" can only come from the one kept since the
  // raise.
  EXPECT_NE(events[1].find("eventState=\"Off\" eventFeatureName=\"feature9\" eventSev=\"error\" "
                           "eventType=\"link_down\"] Port p3 up"),
            std::string::npos)
      << events[1];
}

}  // namespace
