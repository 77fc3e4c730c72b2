/*
 * Checks the logger from outside by comparing the exact bytes a logging child process sends to a
 * private /dev/log or prints to stdout. Most record tests hand a body to the fixture's Capture,
 * which sets the level and the console switch in the child, runs the body there and returns
 * datagrams, output and exit status. The parent then compares these with expected text in which
 * "{pid}" has been filled in. Formatting limits and node type parsing are checked in the test
 * process itself, so the fixture restores the logger's global state after each test. Start-up
 * settings need a separately executed probe program, because they are read while a program loads.
 */
#include "common/logging/logger.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>
#include <regex>
#include <vector>
#include <thread>
#include <sstream>

#include "common/logging/log_socket.h"
#include "common/logging/tests/syslog_capture.h"
#include "common/testing/files.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"

namespace ozn {
namespace {

using testing::CaptureSyslog;
using testing::SyslogCapture;

// A syslog priority is the facility number times eight plus the severity. LOCAL6 is facility 22,
// so 22 << 3 is 176, and an INFO record with severity 6 is expected as 176 | 6 = 182.
constexpr int kLocal6 = 22 << 3;
constexpr int kUser = 1 << 3;  // the process default when nothing was opened

// "{pid}" in an expected line stands for the logging process's id, which is
// also the kernel id of its only thread.
std::string Expand(std::string text, int pid) {
  // Each search starts again at the front, which ends because the digits put in can never form
  // another "{pid}". Expected lines usually hold two of them, one after OZN and one in tid.
  for (size_t at; (at = text.find("{pid}")) != std::string::npos;) {
    text.replace(at, 5, std::to_string(pid));
  }
  return text;
}

// Level, component name and console switch are process-wide, so a test that changes them here
// would otherwise affect the tests that follow it.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = Logger::logLevel.load();
    saved_comp_ = Logger::ComponentName();
    // Set before any child is started, so the child inherits it and expected lines can say
    // comp="ozn-qev" whatever node type this machine's own file names.
    Logger::SetComponentName("ozn-qev");
  }
  void TearDown() override {
    Logger::logLevel.store(saved_level_);
    Logger::SetComponentName(saved_comp_);
    oznLogConsoleOutput.store(false);
  }
  // Runs the body in a child under the given threshold and console setting. Both are stored inside
  // the child, so the test process keeps its own values. Problems are reported as non-fatal
  // failures and the capture is still returned, so callers must check sizes before they index the
  // datagrams.
  SyslogCapture Capture(int threshold, bool console, const std::function<void()>& body) {
    SyslogCapture c = CaptureSyslog([&] {
      Logger::logLevel.store(threshold);
      oznLogConsoleOutput.store(console);
      body();
    });
    if (!c.supported) {
      ADD_FAILURE() << "cannot give the child a private /dev/log";
    }
    if (c.timed_out) {
      ADD_FAILURE() << "the logging child did not end in time\n" << c.out;
    }
    return c;
  }
  int saved_level_ = 4;
  std::string saved_comp_;
};

struct RecordCase {
  const char* name;
  int threshold;
  std::function<void()> emit;
  // Facility and severity combined, as syslog puts them in front of the message. TRACE and DEBUG
  // both map to severity 7, and FATAL to 2.
  int priority;  // -1: no syslog line expected
  const char* line;
};

TEST_F(LoggerTest, RecordsReachSyslogAsExactLines) {
  const std::vector<RecordCase> cases = {
      {"info record", 4,
       [] { Logger(OZN_INFO).subcomp("mpa-client").put("Starting MPA client event loop thread..."); },
       kLocal6 | 6,
       "OZN {pid} - [ozn@32473 comp=\"ozn-qev\" subcomp=\"mpa-client\" tid=\"{pid}\" level=\"INFO\"] "
       "Starting MPA client event loop thread..."},
      {"below threshold", 3, [] { Logger(OZN_INFO).subcomp("mpa-client").put("quiet"); }, -1, ""},
      {"default subcomponent, no text", 4, [] { Logger(OZN_WARNING).put(); }, kLocal6 | 4,
       "OZN {pid} - [ozn@32473 comp=\"ozn-qev\" subcomp=\"common_logging_tests\" tid=\"{pid}\" "
       "level=\"WARNING\"] "},
      {"every field in order", 6,
       [] {
         // The setters are called in another order than the fields appear in the line, which shows
         // that the line's order is fixed. Successive put calls join without a separator: "a 1",
         // "b" and "c" give "a 1bc".
         Logger(OZN_TRACE).entid("ent-7").s2comp("ozn-core").msgid("MSG1").subcomp("x").put("a %d", 1).put(
             "b%s", "c");
       },
       kLocal6 | 7,
       "OZN {pid} MSG1 [ozn@32473 comp=\"ozn-qev\" subcomp=\"x\" s2comp=\"ozn-core\" entId=\"ent-7\" "
       "tid=\"{pid}\" level=\"TRACE\"] a 1bc"},
      {"tags", 4,
       [] {
         // A tag splits at its first colon, so "a:b:c" becomes a="b:c". Text without a colon
         // becomes the value of a field named tag, and "k:" gives an empty value. An empty name,
         // an empty string and a null pointer add nothing. Quotes and brackets within a value are
         // expected unchanged.
         Logger(OZN_ERROR)
             .subcomp("s")
             .tag("errorCode:MXLIB200")
             .tag("a:b:c")
             .tag("plain")
             .tag(":")
             .tag("k:")
             .tag("")
             .tag(nullptr)
             .tag("q:say \"hi\"]")
             .put("t");
       },
       kLocal6 | 3,
       "OZN {pid} - [ozn@32473 comp=\"ozn-qev\" subcomp=\"s\" tid=\"{pid}\" level=\"ERROR\" "
       "errorCode=\"MXLIB200\" a=\"b:c\" tag=\"plain\" k=\"\" q=\"say \"hi\"]\"] t"},
      {"bytes of peers", 4,
       [] {
         // Peer bytes are escaped in tag values and in text alike. The line feed turns into the
         // four characters \x0a, so the forged "OZN 1" stays inside this record, while the
         // two-byte UTF-8 letter passes through.
         Logger(OZN_ERROR)
             .subcomp("s")
             .tag("errorCode:VKD0009")
             .tag("id:k\x01\xff")
             .put("monitor_id '%s'", "a\nOZN 1 - [x] forged \xc3\xa9");
       },
       kLocal6 | 3,
       "OZN {pid} - [ozn@32473 comp=\"ozn-qev\" subcomp=\"s\" tid=\"{pid}\" level=\"ERROR\" "
       "errorCode=\"VKD0009\" id=\"k\\x01\\xff\"] monitor_id 'a\\x0aOZN 1 - [x] forged \xc3\xa9'"},
      {"lines of its own", 4,
       [] { Logger(OZN_INFO).subcomp("s").lines().put("report {\n%s\n}", "k\x01 = 1"); },
       kLocal6 | 6,
       "OZN {pid} - [ozn@32473 comp=\"ozn-qev\" subcomp=\"s\" tid=\"{pid}\" level=\"INFO\"] report {\nk\\x01 = 1\n}"},
      {"fatal", 4, [] { Logger(OZN_FATAL).subcomp("s").put("boom"); }, kLocal6 | 2,
       "OZN {pid} - [ozn@32473 comp=\"ozn-qev\" subcomp=\"s\" tid=\"{pid}\" level=\"FATAL\"] boom"},
      {"debug", 5,
       [] {
         // A null format and an empty one both add no text, so the expected line ends right after
         // the bracket and its space.
         const char* empty = "";
         Logger(OZN_DEBUG).subcomp("s").put(nullptr).put(empty);
       }, kLocal6 | 7,
       "OZN {pid} - [ozn@32473 comp=\"ozn-qev\" subcomp=\"s\" tid=\"{pid}\" level=\"DEBUG\"] "},
      {"invalid level 0", 6, [] { Logger(static_cast<LibraryLogLevel>(0)).put("x"); }, kUser | 3,
       "Invalid log level 0"},
      {"invalid level 7", 6, [] { Logger(static_cast<LibraryLogLevel>(7)).put("x"); }, kUser | 3,
       "Invalid log level 7"},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    SyslogCapture got = Capture(c.threshold, false, c.emit);
    // An expected priority of -1 means the threshold must have stopped the record before syslog:
    // INFO is 4 and the case allows 3.
    if (c.priority < 0) {
      EXPECT_TRUE(got.datagrams.empty());
      continue;
    }
    ASSERT_EQ(got.datagrams.size(), 1u);
    EXPECT_EQ(got.datagrams[0].priority, c.priority);
    // The whole message is compared, so an extra space or field fails too. An invalid level yields
    // a bare error under the default facility, without the OZN prefix or the record's text.
    EXPECT_EQ(got.datagrams[0].message, Expand(c.line, got.pid));
    EXPECT_EQ(got.out, "");
  }
}

TEST(PrintableText, OnlyPrintableTextAndWholeUtf8Stay) {
  struct Case {
    // The input holding a zero byte is built with an explicit length of 9, five characters of "id
    // = " plus four bytes. Without the length the string would end at the zero.
    std::string in, out;
  } cases[] = {
      {"id = 42 not found", "id = 42 not found"},
      {std::string("id = \x08\x01\x00\xff", 9), "id = \\x08\\x01\\x00\\xff"},
      {"line\nfeed\x7f", "line\\x0afeed\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"cut \xc3", "cut \\xc3"},                            // sequence cut short
      {"long \xc0\xaf", "long \\xc0\\xaf"},                 // overlong '/'
      {"half \xed\xa0\x80", "half \\xed\\xa0\\x80"},       // surrogate
      {"past \xf4\x90\x80\x80", "past \\xf4\\x90\\x80\\x80"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logging::PrintableText(c.in), c.out) << c.in;
    // What is printable stays as it is: a text escaped once is not escaped again.
    EXPECT_EQ(logging::PrintableText(c.out), c.out) << c.in;
  }
}

TEST_F(LoggerTest, ConsoleCopyIgnoresThresholdAndInvalidLevelsWriteNothingElse) {
  // INFO is above the threshold of 3, so the valid record may appear on the console alone. Level 9
  // takes the opposite path: one syslog error and no console line.
  SyslogCapture got = Capture(3, true, [] {
    Logger(OZN_INFO).subcomp("mpa-client").tag("k:v").put("Starting");
    Logger(static_cast<LibraryLogLevel>(9)).put("never");
  });
  ASSERT_EQ(got.datagrams.size(), 1u);
  EXPECT_EQ(got.datagrams[0].message, "Invalid log level 9");
  // The timestamp varies, so it is matched by shape, with milliseconds and a trailing Z.
  // regex_match must cover the complete output, so a second console line would fail the test.
  std::regex console(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z "
      "\\[ozn@32473 comp=\"ozn-qev\" subcomp=\"mpa-client\" tid=\"" +
      std::to_string(got.pid) + "\" level=\"INFO\" k=\"v\"\\] Starting\n");
  EXPECT_TRUE(std::regex_match(got.out, console)) << got.out;
}

// Lines that threads write to the console at once come out whole.
TEST_F(LoggerTest, ConsoleLinesFromSeveralThreadsStayWhole) {
  constexpr int kThreads = 4, kLines = 500;
  SyslogCapture got = Capture(3, true, [] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop goes on changing t while earlier
      // threads run.
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) Logger(OZN_INFO).put("thread %d line %d", t, i);
      });
    }
    // Joining before the body returns is required: destroying a joinable std::thread terminates
    // the process, and the child could end before all lines were written.
    for (auto& thread : threads) thread.join();
  });
  // The bracketed fields are matched loosely because each thread has its own tid. Two lines mixed
  // together would not match as a whole.
  const std::regex whole("\\d{4}-\\d\\d-\\d\\dT[0-9:.]+Z \\[ozn@32473 [^\\]]*\\] thread \\d line \\d+");
  std::istringstream in(got.out);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
  // The pattern finds torn lines and the count finds lost ones: 4 threads times 500 lines must
  // give 2000.
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST_F(LoggerTest, TextUpToTheLargestBufferIsKeptLongerIsDropped) {
  // The limit of 2097152 bytes includes the terminating zero of one formatted piece. A piece of
  // limit - 1 characters therefore just fits, and one of limit characters does not.
  const size_t limit = 2048u * 1024u;
  std::string fits(limit - 1, 'a');
  std::string too_long(limit, 'b');
  Logger kept(OZN_INFO);
  kept.put("%s", fits.c_str()).put("!");
  std::string line = kept.FormatLine();
  // The text begins two characters after the last "] ", and its size is the long piece plus "!",
  // that is (limit - 1) + 1. The bound thus applies to each put call and not to the record's
  // total.
  EXPECT_EQ(line.size() - line.rfind("] ") - 2, limit);
  Logger dropped(OZN_INFO);
  // A piece that is too long disappears entirely instead of being cut, while the pieces before and
  // after it remain.
  dropped.put("<").put("%s", too_long.c_str()).put(">");
  EXPECT_EQ(dropped.FormatLine().substr(dropped.FormatLine().rfind("] ") + 2), "<>");
  // Both loggers emit when they leave scope, which is before TearDown restores the level. Level 0
  // lies below every valid level, so neither record passes.
  Logger::logLevel.store(0);  // keep the large records off syslog
}

// Without a log socket, records must not cost a connection attempt each;
// once a socket appears again, records reach it within the retry period.
TEST_F(LoggerTest, MissingLogSocketIsProbedRarelyAndFoundAgain) {
  SyslogCapture got = Capture(OZN_INFO, false, [] {
    ::unlink("/dev/log");
    // The counter is read before and after the burst, so probes made earlier in the process do not
    // count.
    const uint64_t before = logging::LogSocketProbes();
    for (int i = 0; i < 2000; ++i) OZN_LOG(OZN_ERROR).put("lost %d", i);
    std::printf("probes %llu\n", static_cast<unsigned long long>(logging::LogSocketProbes() - before));
    // A new socket is bound to the same path to play a syslog daemon that comes back. The
    // capture's own socket lost its name with the unlink, which is why the parent expects no
    // datagrams at the end.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    // Exit status 3 reports that the replacement socket could not be set up, and the parent's exit
    // status check stops there instead of blaming the logger.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::exit(3);
    std::string seen;
    const bool back = testing::Eventually(
        [&] {
          // Every attempt logs afresh, since a record emitted before the next probe is lost and
          // not queued. The receive does not block, so a miss simply leads to another attempt.
          OZN_LOG(OZN_ERROR).put("back");
          char buf[4096];
          const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) seen.assign(buf, static_cast<size_t>(n));
          return n > 0;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(50));
    std::printf("back %d %s\n", back ? 1 : 0, seen.c_str());
  });
  ASSERT_EQ(got.exit_status, 0) << got.out;
  unsigned long long probes = 0;
  ASSERT_EQ(std::sscanf(got.out.c_str(), "probes %llu", &probes), 1) << got.out;
  EXPECT_LE(probes, 3u) << "one probe a second at most while the socket is missing";
  EXPECT_NE(got.out.find("back 1 "), std::string::npos) << got.out;
  // Finding the closing bracket before the text shows that a complete structured record arrived,
  // not just some datagram.
  EXPECT_NE(got.out.find("] back"), std::string::npos) << got.out;
  EXPECT_TRUE(got.datagrams.empty());
}

// A child that does not end, or leaves one behind that keeps its output
// open, fails the capture at the limit instead of hanging the test; the
// whole group goes.
TEST(SyslogCaptureTest, AChildThatDoesNotEndIsKilledAtTheLimit) {
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"body hangs", [] {
         for (;;) ::pause();
       }},
      {"body leaves a child holding stdout", [] {
         // The forked process pauses forever while the body itself returns. Waiting for the direct
         // child alone would not be enough, because the inherited stdout stays open.
         if (::fork() == 0) {
           for (;;) ::pause();
         }
       }},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    const auto start = std::chrono::steady_clock::now();
    const SyslogCapture got = CaptureSyslog(body, std::chrono::milliseconds(500));
    // The bound is far above the 500 ms limit, so a slow machine passes and a real hang still
    // fails.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ASSERT_TRUE(got.supported);
    EXPECT_TRUE(got.timed_out);
    // Killed, though init may take a moment to reap what the child left.
    EXPECT_TRUE(testing::Eventually([&] { return ::kill(-got.pid, 0) == -1; }, std::chrono::seconds(10),
                                    std::chrono::milliseconds(20)))
        << "something of the child's group still runs";
  }
}

struct NodeTypeCase {
  const char* name;
  std::string content;  // nullptr-equivalent: no file
  // Tells a missing file from an empty one; when false, nothing is written and content is ignored.
  bool exists;
  const char* expected;
};

TEST_F(LoggerTest, NodeTypeFile) {
  // The first line has 301 characters before its line feed. Reading ends with it, so the value x
  // is taken and the later node-type line is not reached.
  const std::string long_line = "node-type:x" + std::string(290, ' ') + "\nnode-type:late\n";
  // The key must start the line, and the value is its first word. A further colon after the value
  // rejects the line and keeps the old name, whereas doubled colons count as one. An empty value
  // does replace the name, and the last valid line wins.
  const std::vector<NodeTypeCase> cases = {
      {"plain", "node-type:ozn-edge\n", true, "ozn-edge"},
      {"comments skipped", "#node-type:no\nnode-type: ozn-kvm \n", true, "ozn-kvm"},
      {"blank before key", " node-type:edge\n", true, "initial"},
      {"two words", "node-type:  first second\n", true, "first"},
      {"further colon", "node-type:a:b\n", true, "initial"},
      {"merged colons", "node-type::a\n", true, "a"},
      {"empty value", "node-type:\n", true, ""},
      {"last wins", "node-type:one\nother:x\nnode-type:two\n", true, "two"},
      {"long line ends reading", long_line, true, "x"},
      {"missing file", "", false, "initial"},
  };
  for (const NodeTypeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A known name is set for each case, so "initial" in the result means that loading left the
    // name alone.
    Logger::SetComponentName("initial");
    testing::TempDir dir("ozn-issue");
    const std::string path = dir.file("issue");
    if (c.exists) testing::WriteFile(path, c.content);
    Logger::LoadNodeType(path.c_str());
    EXPECT_EQ(Logger::ComponentName(), c.expected);
  }
}

struct StartupCase {
  const char* name;
  std::vector<std::string> env;
  int level;
  // Priority and message of every datagram the probe sends while loading, in the order they must
  // arrive.
  std::vector<std::pair<int, std::string>> lines;
};

TEST(LoggerStartup, EnvironmentSettingsAtLoad) {
  // An unknown level is reported and replaced by INFO, which is 4, so two messages concern the
  // level. The reported word is cut to nine characters, turning WARNINGXYZ into WARNINGXY. The
  // port 2147483648 is one more than a signed 32-bit integer can hold.
  const std::vector<StartupCase> cases = {
      {"nothing set", {}, 4, {{kUser | 6, "Use default syslog"}}},
      {"trivia", {"OZN_LOG_LEVEL=TRIVIA"}, 6,
       {{kUser | 6, "Set log level to TRIVIA"}, {kUser | 6, "Use default syslog"}}},
      {"panic", {"OZN_LOG_LEVEL=PANIC"}, 1,
       {{kUser | 6, "Set log level to PANIC"}, {kUser | 6, "Use default syslog"}}},
      {"lower case", {"OZN_LOG_LEVEL=info"}, 4,
       {{kUser | 3, "Invalid log level info, ignore"},
        {kUser | 6, "Set log level to INFO"},
        {kUser | 6, "Use default syslog"}}},
      {"longer word", {"OZN_LOG_LEVEL=WARNINGXYZ"}, 4,
       {{kUser | 3, "Invalid log level WARNINGXY, ignore"},
        {kUser | 6, "Set log level to INFO"},
        {kUser | 6, "Use default syslog"}}},
      {"devlog", {"OZN_SYSLOG_METHOD=DEVLOG"}, 4, {{kUser | 6, "Use default syslog"}}},
      {"port", {"OZN_SYSLOG_METHOD=-514"}, 4, {{kUser | 6, "Use default syslog"}}},
      {"bad port", {"OZN_SYSLOG_METHOD=51x"}, 4,
       {{kUser | 3,
         "Invalid UDP port provided in OZN_SYSLOG_METHOD environment variable: 51x. Using default "
         "syslog UDP port"},
        {kUser | 6, "Use default syslog"}}},
      {"out of range", {"OZN_SYSLOG_METHOD=2147483648"}, 4,
       {{kUser | 3,
         "Invalid UDP port provided in OZN_SYSLOG_METHOD environment variable: 2147483648. Using "
         "default syslog UDP port"},
        {kUser | 6, "Use default syslog"}}},
  };
  for (const StartupCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = c.env;
    // A probe built with AddressSanitizer gets the same options as this run, added to the case's
    // settings.
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
    SyslogCapture got = testing::CaptureSyslogExec({OZN_LOGGER_PROBE}, env);
    ASSERT_TRUE(got.supported) << "cannot give the child a private /dev/log";
    ASSERT_FALSE(got.timed_out) << got.out;
    EXPECT_EQ(got.exit_status, 0);
    EXPECT_EQ(got.out, "level=" + std::to_string(c.level) + "\n");
    // The counts must agree before the loop indexes both lists with the same i.
    ASSERT_EQ(got.datagrams.size(), c.lines.size());
    for (size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(got.datagrams[i].priority, c.lines[i].first);
      EXPECT_EQ(got.datagrams[i].message, c.lines[i].second);
    }
  }
}

}  // namespace
}  // namespace ozn
