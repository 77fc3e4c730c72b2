// The event logger and the syslog and trap reporters, with the trap script
// a real child process whose input is read back with Python's json module,
// and the command helpers they run it with.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/subprocess.h"
#include "monitoring_fixture.h"
#include "rpc/monitoring/event_logger.h"
#include "rpc/monitoring/library_log_level.h"
#include "rpc/monitoring/snmp_reporter.h"
#include "rpc/monitoring/syslog_reporter.h"
#include "rpc/monitoring/util.h"

namespace {

using namespace ozn::monitoring;
using namespace ozn::monitoring::testing;
using ozn::testing::CountOf;

// Raised events use `description` and the OID ending in .1, cleared ones the fixed "cleared
// {entity_id}" text and the OID ending in .0. The expected values in the tests below depend on
// these constants.
ConfigPtr MakeConfig(const std::string& description, const std::string& severity = "warning",
                     bool disallow_trap = false, bool suppress_trap = false) {
  return boost::make_shared<Config>(12, "src", "key", description, "cleared {entity_id}", disallow_trap, "port",
                                    "1.3.6.1.9.1", "1.3.6.1.9.0", "ev", "link_down", 3, "links", boost::none, false,
                                    true, false, 1, "act", 1, 1, 100, severity, false, false, suppress_trap, 0);
}

ReportedEventPtr Report(const ConfigPtr& config, bool status, const std::string& context) {
  return boost::make_shared<ReportedEvent>(Entity(0x5a), config, status, context);
}

// The text form of Entity(0x5a), which Report() puts in each event; change the two together.
const char* const kEntity = "10111213-1415-1617-1819-1a1b1c1d1e5a";

// Sets or, for null, unsets a variable for one scope. The destructor unsets it whatever it held
// before, and the name is kept as a bare pointer, so pass a literal.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// The result tells whether the severity is valid, not whether a record was written: a warning
// under ERROR returns true yet writes nothing. An unknown level and the lower-case "error" both
// let info through, while a severity with the wrong case, "Critical", is refused.
TEST(EventLogger, SeverityAndTheEnvironmentDecideWhatIsWritten) {
  struct Case {
    const char* env;  // null: unset
    const char* severity;
    bool result;
    bool written;
  } cases[] = {
      {nullptr, "info", true, true},      {nullptr, "critical", true, true}, {"ERROR", "warning", true, false},
      {"ERROR", "error", true, true},     {"PANIC", "error", true, false},   {"bogus", "info", true, true},
      {"error", "info", true, true},      {nullptr, "Critical", false, false},
  };
  EventLogger logger;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.env ? c.env : "(unset)") << " " << c.severity);
    ScopedEnv env("EVENT_LOG_LEVEL", c.env);
    ozn::testing::LogCapture log(ozn::OZN_TRACE);
    // The text holds "% s", which printf would take for a conversion, so the record comes out
    // intact only if the text is not used as a format string.
    EXPECT_EQ(logger.OutputEventReport(c.severity, "text with 100% sure", Report(MakeConfig("d"), false, "")),
              c.result);
    const std::string lines = log.Stop();
    EXPECT_EQ(CountOf(lines, std::string("entId=\"") + kEntity + "\""), c.written ? 1u : 0u) << lines;
    if (c.written) {
      EXPECT_EQ(CountOf(lines, std::string("eventState=\"Off\" eventFeatureName=\"links\" eventSev=\"") + c.severity +
                                   "\" eventType=\"link_down\"] text with 100% sure"),
                1u)
          << lines;
    }
    if (!c.result) {
      EXPECT_EQ(CountOf(lines, "Invalid event severity: Critical"), 1u) << lines;
    }
  }
}

// OutputEventReport sets the process-wide log level from EVENT_LOG_LEVEL on each call. Starting
// from trace, a report with the variable unset brings it to info, and one under TRIVIA takes it
// back to trace. Code that logs events cannot count on a level it set earlier.
TEST(EventLogger, EachReportResetsTheProcessThreshold) {
  ozn::testing::ScopedLoggerLevel level(ozn::OZN_TRACE);
  EventLogger logger;
  {
    ScopedEnv env("EVENT_LOG_LEVEL", nullptr);
    logger.OutputEventReport("info", "x", Report(MakeConfig("d"), true, ""));
    EXPECT_EQ(ozn::Logger::logLevel.load(), ozn::OZN_INFO);
  }
  ScopedEnv env("EVENT_LOG_LEVEL", "TRIVIA");
  logger.OutputEventReport("info", "x", Report(MakeConfig("d"), true, ""));
  EXPECT_EQ(ozn::Logger::logLevel.load(), ozn::OZN_TRACE);
}

// A raised event fills in the description, a cleared one the clear text. A placeholder with no
// value, an empty pair of braces or a context that does not parse makes Report return false with
// one error message and no event record. A member that holds an object counts as present but
// empty, so "[{nested}]" becomes "[]".
TEST(SyslogReporter, PlaceholdersAreFilledOrTheEventIsNotLogged) {
  struct Case {
    const char* what;
    std::string description;
    bool status;
    std::string context;
    bool result;
    std::string logged;  // the event record's text, when written
  } cases[] = {
      {"entity and context", "Port {port} of {entity_id} is down ({speed})", true,
       R"({"port": "eth0", "speed": 93, "nested": {"a": 1}})", true,
       std::string("Port eth0 of ") + kEntity + " is down (93)"},
      {"clear text", "unused", false, "", true, std::string("cleared ") + kEntity},
      {"missing member", "Port {port} is down", true, "", false, ""},
      {"line feed", "two\nlines", true, "", true, "two lines"},
      {"object member is empty", "[{nested}]", true, R"({"nested": {"a": 1}})", true, "[]"},
      {"closing brace first", "a } b { c", true, "", true, "a } b { c"},
      {"braces as text", "set {} is empty", true, "", false, ""},
      {"context not json", "Port {port}", true, "{oops", false, ""},
  };
  EventLogger logger;
  SyslogReporter reporter(logger);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ozn::testing::LogCapture log(ozn::OZN_INFO);
    EXPECT_EQ(reporter.Report(Report(MakeConfig(c.description), c.status, c.context)), c.result);
    const std::string lines = log.Stop();
    if (c.result) {
      // The closing line feed in the pattern pins the end of the record, so extra text after the
      // expected message would fail the match.
      EXPECT_EQ(CountOf(lines, "eventType=\"link_down\"] " + c.logged + "\n"), 1u) << lines;
    } else {
      EXPECT_EQ(CountOf(lines, "eventState="), 0u) << lines;
      EXPECT_EQ(CountOf(lines, "Error message: "), 1u) << lines;
    }
  }
}

// The trap reporter's document for each report, read back by Python.
std::string ReadBack(const std::string& document) {
  // Python keeps object members in document order, so the printed key list checks their order too.
  // A missing context prints as null instead of raising an error.
  const char* code =
      "import json, sys\n"
      "e = json.loads(sys.stdin.read())['events'][0]\n"
      "print(json.dumps([list(e.keys()), e['trap_oid'], e.get('context')]))\n";
  ozn::testing::ProcessOptions options;
  options.stdin_data = document;
  auto result = ozn::testing::RunProcess({"python3", "-c", code}, options);
  EXPECT_TRUE(result.ok()) << result.Describe() << document;
  return result.out;
}

TEST(SnmpReporter, TheDocumentCarriesTheTrapAndTheContext) {
  // The list is left open on purpose: each expected value closes it, either with the context
  // member or straight away.
  const std::string keys =
      R"(["feature_id", "event_type", "event_severity", "trap_oid", "entity_id")";
  struct Case {
    bool status;
    std::string context;
    std::string expected;
  } cases[] = {
      {true, R"({"port": "eth0", "speed": 100})",
       "[" + keys + R"(, "context"], "1.3.6.1.9.1", {"port": "eth0", "speed": "100"}])"},
      {false, R"({"port": "eth0"})", "[" + keys + R"(, "context"], "1.3.6.1.9.0", {"port": "eth0"}])"},
      {true, "{}", "[" + keys + R"(], "1.3.6.1.9.1", null])"},
      {true, "", "[" + keys + R"(], "1.3.6.1.9.1", null])"},
      {true, "not json", "[" + keys + R"(], "1.3.6.1.9.1", null])"},
  };
  // Context values come out as strings, so the number 100 is expected as "100". An empty object,
  // empty text and text that does not parse all leave the context member out, but just the last
  // one logs a message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    ozn::testing::LogCapture log(ozn::OZN_INFO);
    const std::string document = SnmpReporter::JsonExport(Report(MakeConfig("d"), c.status, c.context));
    const std::string lines = log.Stop();
    EXPECT_EQ(ReadBack(document), c.expected + "\n");
    EXPECT_EQ(CountOf(lines, "SnmpReporter: Could not parse feature context"), c.context == "not json" ? 1u : 0u);
  }
}

// Either flag alone, disallow or suppress, makes Report return false without running the script.
TEST(SnmpReporter, RunsTheScriptUnlessTrapsAreSuppressed) {
  MonitoringFiles files({});
  SnmpReporter reporter(files.settings.trap_command);
  EXPECT_FALSE(reporter.Report(Report(MakeConfig("d", "warning", true, false), true, "")));
  EXPECT_FALSE(reporter.Report(Report(MakeConfig("d", "warning", false, true), true, "")));
  EXPECT_TRUE(files.TrapDocuments().empty());
  EXPECT_TRUE(reporter.Report(Report(MakeConfig("d"), true, "")));
  // Read without waiting, so this also requires that the script has finished by the time Report
  // returns.
  ASSERT_EQ(files.TrapDocuments().size(), 1u);
  // Both documents go through ReadBack, so the match covers the key order, trap OID and context,
  // not the white space.
  EXPECT_EQ(ReadBack(files.TrapDocuments()[0]), ReadBack(SnmpReporter::JsonExport(Report(MakeConfig("d"), true, ""))));

  ozn::testing::LogCapture log(ozn::OZN_INFO);
  SnmpReporter missing({files.dir.file("no-such-script")});
  // A script that cannot be started still gives true; the failure shows in the log alone.
  EXPECT_TRUE(missing.Report(Report(MakeConfig("d"), true, "")));
  EXPECT_EQ(CountOf(log.Stop(), "SnmpReporter: Failed to run trap generation script: HxkuserCompat_POpen failed"), 1u);
}

// With sh -c, the argument after the script text becomes $0, which is how the output path gets in
// without being quoted into the script. The input holds shell syntax and must arrive unchanged.
TEST(Util, ExecuteCmdFeedsTheCommandAndReturnsItsStatus) {
  ozn::testing::TempDir dir("ozn-util");
  const std::string out = dir.file("out.txt");
  struct Case {
    std::vector<std::string> argv;
    std::string input;
    int result;
  } cases[] = {
      {{"sh", "-c", "cat > \"$0\"; exit 3", out}, "hello; $(not a shell)", 3},
      {{"sh", "-c", "cat > \"$0\"", out}, "", 0},
      // Exits without reading a large input: the write fails, the process
      // stays alive.
      {{"true"}, std::string(4 << 20, 'x'), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0] + " " + std::to_string(c.input.size()));
    // Starts with old text to show that a successful run clears it.
    std::string error = "stale";
    EXPECT_EQ(Util::ExecuteCmd(c.argv, c.input, error), c.result);
    if (c.result >= 0) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(ozn::testing::ReadFile(out), c.input);
    } else {
      // rfind with position 0 is a prefix test; the rest of the message is left open because it
      // depends on the system's error text.
      EXPECT_EQ(error.rfind("write failed: ", 0), 0u) << error;
    }
  }
  std::string error;
  // A command killed by a signal returns the signal number, so 9 here looks the same as an exit
  // status of 9.
  EXPECT_EQ(Util::ExecuteCmd({"sh", "-c", "kill -9 $$"}, "", error), 9);
  EXPECT_EQ(Util::ExecuteCmd({dir.file("absent")}, "x", error), -1);
  EXPECT_EQ(error, "HxkuserCompat_POpen failed");
  PipeHandle closed;
  // Closing a handle that was never opened counts as success.
  EXPECT_EQ(Util::ClosePipeQev(closed, error), 0);
  EXPECT_EQ(Util::GetErrMsg(0), "");
  EXPECT_EQ(Util::IsReadyToBeRead(-1, nullptr, 0), 0);
}

TEST(Util, TheShutdownPipeEndsAWait) {
  int data[2], stop[2];
  ASSERT_EQ(::pipe(data), 0);
  ASSERT_EQ(::pipe(stop), 0);
  // These globals are watched by waits anywhere in the process, so the test puts them back to -1
  // before it closes the pipes; otherwise a later wait would watch closed or reused descriptors.
  fdShutdown[0] = stop[0];
  fdShutdown[1] = stop[1];
  bool shutdown = false;
  EXPECT_EQ(Util::IsReadyToBeRead(data[0], &shutdown, 0), 0);
  EXPECT_FALSE(shutdown);
  ASSERT_EQ(::write(data[1], "x", 1), 1);
  // The byte is reported but not read, so the data pipe stays readable from here on.
  EXPECT_EQ(Util::IsReadyToBeRead(data[0], &shutdown, 5), 1);
  EXPECT_FALSE(shutdown);
  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  const auto start = std::chrono::steady_clock::now();
  // With -1 there is no data to wait for, so only the byte in the stop pipe can end this early.
  // The result 0 is the same as for a timeout, and the flag and the elapsed time tell the two
  // apart.
  EXPECT_EQ(Util::IsReadyToBeRead(-1, &shutdown, 10), 0);
  EXPECT_TRUE(shutdown);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  fdShutdown[0] = fdShutdown[1] = -1;
  for (int fd : {data[0], data[1], stop[0], stop[1]}) ::close(fd);
}

}  // namespace
