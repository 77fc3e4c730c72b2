#include "mpa/agent/startup.h"

#include <getopt.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "mpa/busclient/mpa_log.h"

const char* gMpaIpcListenPort = OznMpa::kDefaultIpcListenPort;
bool gIsMpNode = false;
int32_t gOznBuildNumber = 0;

namespace OznMpa {

std::string SystemPath(const char* path) {
  const char* root = std::getenv("OZN_MPA_ROOT");
  return root != nullptr && *root != '\0' ? std::string(root) + path : std::string(path);
}

const char* gMpaConfigFile = kDefaultConfigFile;

namespace {

constexpr int kUsageStatus = 255;
constexpr unsigned kMostConfigRetry = 60;

}  // namespace

int ParseCommandLine(int argc, char** argv, std::ostream& out, std::ostream& err) {
  // Start the option scan afresh, whoever ran it before.
  optind = 0;
  opterr = 0;
  for (int option; (option = ::getopt(argc, argv, "c:p:v")) != -1;) {
    switch (option) {
      case 'c':
        gMpaConfigFile = optarg;
        MPA_LOG(OZN_INFO).put("Using custom config file %s", optarg);
        break;
      case 'p':
        gMpaIpcListenPort = optarg;
        MPA_LOG(OZN_INFO).put("Using custom port %s", optarg);
        break;
      case 'v':
        out << "MPA build: " << kMpaBuild << "\n";
        return 0;
      default:
        err << "Usage: " << (argc > 0 ? argv[0] : "busagentd") << " [-c configFile -p ipcListenPort]\n";
        return kUsageStatus;
    }
  }
  return -1;
}

std::string ExpectedVersionText() {
  std::ostringstream text;
  text << "version: " << kMpaMajor << '.' << kMpaMinor << '.' << kMpaRelease << '.' << kMpaPatch
       << '.' << kMpaQualifier;
  return text.str();
}

int32_t ReadBuildNumber(const std::string& issuePath) {
  struct stat status;
  if (::stat(issuePath.c_str(), &status) != 0) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA107").put("OZN issue file: %s doesn't exist.", issuePath.c_str());
    return 0;
  }
  MPA_LOG(OZN_DEBUG).put("Read from OZN issue file: %s", issuePath.c_str());
  std::ifstream file(issuePath);
  if (!file) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA107")
        .put("Cannot read from OZN issue file: %s", issuePath.c_str());
    return 0;
  }
  std::string line;
  std::getline(file, line);
  const size_t dot = line.rfind('.');
  if (dot == std::string::npos) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA107").put("Cannot find build number from line: %s", line.c_str());
    return 0;
  }
  const std::string version = line.substr(0, dot);
  const std::string expected = ExpectedVersionText();
  if (version != expected) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA112")
        .put("OZN version \"%s\" is not equal to MPA version \"%s\".", version.c_str(), expected.c_str());
    return -1;
  }
  std::istringstream number(line.substr(dot + 1));
  int32_t build = 0;
  number >> build;
  return number.fail() ? 0 : build;
}

void ToggleLogLevel() {
  const int32_t level = ozn::Logger::logLevel.load();
  if (level == ozn::OZN_INFO) {
    MPA_LOG(OZN_INFO).put("Changing log level to LVL_VERBOSE");
    ozn::Logger::logLevel = ozn::OZN_DEBUG;
  } else if (level > ozn::OZN_INFO) {
    MPA_LOG(OZN_INFO).put("Changing log level to LVL_INFO");
    ozn::Logger::logLevel = ozn::OZN_INFO;
  } else {
    ozn::Logger::logLevel = ozn::OZN_INFO;
  }
}

void SetupSignals() {
  MPA_LOG(OZN_DEBUG).put("Setup signal handlers");
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int signal = 0;
      if (::sigwait(&set, &signal) == 0 && signal == SIGUSR1) ToggleLogLevel();
    }
  }).detach();
}

unsigned NextConfigRetry(unsigned delaySeconds) {
  return std::min(delaySeconds * 2, kMostConfigRetry);
}

}  // namespace OznMpa
