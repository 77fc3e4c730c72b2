/*
 * Checks the steps the agent takes before its engine runs: parsing options into globals, reading a
 * build number from a file, spacing out configuration retries and reacting to signals. The first
 * two run from tables of cases. The option and signal tests change process-wide variables and put
 * them back at the end, so that later tests start from known values.
 */
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/logging/logger.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "mpa/agent/startup.h"

namespace OznMpa {
namespace {

TEST(AgentStartup, CommandLine) {
  // A status of -1 means the start goes on; 0 or more is the exit status. The rows fix that the
  // last -c wins, a loose argument is ignored, the port text is not checked, and -v ends parsing
  // before the bad -x is seen.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err, config, port;
  } cases[] = {
      {{}, -1, "", "", kDefaultConfigFile, kDefaultIpcListenPort},
      {{"-c", "/t/a.json", "-p", "not-a-port"}, -1, "", "", "/t/a.json", "not-a-port"},
      {{"-c", "/t/a", "-c", "/t/b", "loose"}, -1, "", "", "/t/b", kDefaultIpcListenPort},
      {{"-v", "-x"}, 0, "MPA build: 0\n", "", kDefaultConfigFile, kDefaultIpcListenPort},
      {{"-x"}, 255, "", "Usage: busagentd [-c configFile -p ipcListenPort]\n", kDefaultConfigFile,
       kDefaultIpcListenPort},
      {{"-c"}, 255, "", "Usage: busagentd [-c configFile -p ipcListenPort]\n", kDefaultConfigFile,
       kDefaultIpcListenPort},
  };
  for (const Case& c : cases) {
    // The globals outlive a row: without this, the fourth row would find "/t/b" from the third
    // instead of the default.
    gMpaConfigFile = kDefaultConfigFile;
    gMpaIpcListenPort = kDefaultIpcListenPort;
    std::vector<std::string> storage = {"busagentd"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // Taken only once storage has stopped growing, since a reallocation would leave these pointers
    // dangling.
    for (std::string& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::ostringstream out, err;
    SCOPED_TRACE(storage.size() > 1 ? storage[1] : "no options");
    EXPECT_EQ(ParseCommandLine(static_cast<int>(storage.size()), argv.data(), out, err), c.status);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(std::string(gMpaConfigFile), c.config);
    EXPECT_EQ(std::string(gMpaIpcListenPort), c.port);
  }
  gMpaConfigFile = kDefaultConfigFile;
  gMpaIpcListenPort = kDefaultIpcListenPort;
}

TEST(AgentStartup, BuildNumberFromTheIssueFile) {
  ozn::testing::TempDir dir;
  struct Case {
    const char* content;
    // The number after the fifth dot, -1 for a first line of another form, or 0 where no number
    // can be read. main gives up only on a negative value.
    int32_t build;
  } cases[] = {
      {"version: 3.0.0.0.0.1234\nnode type\n", 1234},
      {"version: 3.0.0.1.0.1234\n", -1},
      {"version:3.0.0.0.0.1234\n", -1},
      {"Version: 3.0.0.0.0.1234\n", -1},
      {"no dot at all\n", 0},
      {"version: 3.0.0.0.0.x7\n", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(ReadBuildNumber(dir.Write("ozn_issue", c.content)), c.build);
  }
  EXPECT_EQ(ReadBuildNumber(dir.file("missing")), 0);
}

TEST(AgentStartup, ConfigRetryWaits) {
  std::vector<unsigned> waits;
  unsigned delay = kFirstConfigRetry;
  // The delay is advanced before it is recorded, as RunEngine does before it sleeps, so the first
  // wait is already 10. Doubling 40 would give 80, which the cap turns into 60.
  for (int i = 0; i < 6; ++i) waits.push_back(delay = NextConfigRetry(delay));
  EXPECT_EQ(waits, (std::vector<unsigned>{10, 20, 40, 60, 60, 60}));
}

TEST(AgentStartup, SigUsr1TogglesBetweenInfoAndDebug) {
  const int32_t saved = ozn::Logger::logLevel;
  // Has to come before the first kill, because the default action of SIGUSR1 ends the process.
  SetupSignals();
  ozn::Logger::logLevel = ozn::OZN_INFO;
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  // Waiting here also keeps the two signals apart: a second SIGUSR1 sent while the first is
  // pending would merge with it and toggle once.
  EXPECT_TRUE(ozn::testing::Eventually([] { return ozn::Logger::logLevel == ozn::OZN_DEBUG; }));
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  EXPECT_TRUE(ozn::testing::Eventually([] { return ozn::Logger::logLevel == ozn::OZN_INFO; }));
  // Coarser than INFO: back to INFO; TRACE too.
  for (int32_t level : {ozn::OZN_WARNING, ozn::OZN_TRACE}) {
    ozn::Logger::logLevel = level;
    ToggleLogLevel();
    EXPECT_EQ(ozn::Logger::logLevel, ozn::OZN_INFO);
  }
  // A write to a closed pipe gives an error, not the end of the process.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  ::close(fds[1]);
  ozn::Logger::logLevel = saved;
}

}  // namespace
}  // namespace OznMpa
