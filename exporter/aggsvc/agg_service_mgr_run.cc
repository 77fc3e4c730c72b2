// The manager's run: signals and the configured log level.
//
// Signal handlers only set the shutdown flag and write the signal's number
// to a pipe; a thread of the manager reads it and does the rest outside the
// signal context: one SIGINT or SIGTERM stops the provider's run and ends
// the daemon, SIGHUP reloads the log level.
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <thread>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/aggsvc/agg_service_mgr.h"
#include "common/framework/work_group.h"
#include "mpa/channel/mpa_client.h"
#include "rpc/daemon/asio_ozn_provider.h"

namespace ozn::exporter {

namespace {

std::string configRoot = "/etc/talvor/";
int signalPipe[2] = {-1, -1};
constexpr char kStopServing = 0;

void OnSignal(int number) {
  const int saved = errno;
  const char byte = char(number);
  if (signalPipe[1] >= 0) (void)!write(signalPipe[1], &byte, 1);
  errno = saved;
}

void Ignore(int) {}

const char* LevelName(int32_t level) {
  static constexpr const char* kNames[] = {"off", "fatal", "error", "warn", "info", "debug", "trace"};
  return level >= 0 && level <= 6 ? kNames[level] : "invalid";
}

void Install(int number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(number, &action, nullptr);
}

// An optional sign and digits only, within 32 bits.
bool ParseLevel(const std::string& text, int32_t& out) {
  if (text.empty()) return false;
  size_t at = text[0] == '+' || text[0] == '-' ? 1 : 0;
  if (at == text.size()) return false;
  for (size_t i = at; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

void AggServiceMgr::SetConfigRoot(const std::string& root) { configRoot = root; }

bool AggServiceMgr::GetDaemonConfigFilePath(std::string& path, const std::string& daemon_name) {
  if (daemon_name.empty()) return false;
  path = configRoot + daemon_name + "/config.json";
  return true;
}

int32_t AggServiceMgr::GetConfiguredLogLevel(const std::string& daemon_name) {
  std::string path;
  if (!GetDaemonConfigFilePath(path, daemon_name)) {
    syslog(LOG_ERR, "Failed to get %s config file", daemon_name.c_str());
    return -1;
  }
  int32_t level = -1;
  boost::property_tree::ptree tree;
  bool ok = false;
  try {
    if (std::filesystem::exists(path)) {
      boost::property_tree::read_json(path, tree);
      ok = ParseLevel(tree.get<std::string>("logLevel", ""), level);
    }
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    syslog(LOG_ERR, "Failed to get %s config file logLevel value", daemon_name.c_str());
    return -1;
  }
  return level;
}

void AggServiceMgr::ReloadLogLevel() {
  const int32_t level = GetConfiguredLogLevel(daemonName_);
  if (level == -1) return;
  Logger::logLevel = level;
  if (level >= OZN_INFO) {
    AGG_LOG(OZN_INFO).put("Changing %s log level to %s\n", daemonName_.c_str(), LevelName(level));
  }
}

void ServeSignals(AggServiceMgr& mgr, AsioOznProvider& provider, int pipe_fd) {
  for (;;) {
    char byte = 0;
    ssize_t n = read(pipe_fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == kStopServing) return;
    if (byte == SIGINT || byte == SIGTERM) {
      mgr.shutdown_ = true;
      // Forced: the clients' reconnect timers would keep a gentle stop waiting.
      provider.Stop(true);
    } else if (byte == SIGHUP) {
      mgr.ReloadLogLevel();
    }
  }
}

int32_t AggServiceMgr::Start(const std::string& daemon_name) {
  daemonName_ = daemon_name;
  // The provider leaves the stop signals to the manager, which stops it:
  // one signal ends both its run and the daemon.
  auto provider = std::make_unique<AsioOznProvider>(AsioOznProvider::Options{false, nullptr});
  if (signalPipe[0] < 0 && pipe2(signalPipe, O_CLOEXEC) != 0) signalPipe[0] = signalPipe[1] = -1;
  std::thread server([this, &provider] { ServeSignals(*this, *provider, signalPipe[0]); });
  Install(SIGPIPE, SIG_IGN);
  Install(SIGTSTP, SIG_IGN);
  Install(SIGCONT, SIG_IGN);
  Install(SIGUSR2, SIG_IGN);
  Install(SIGUSR1, Ignore);
  Install(SIGHUP, OnSignal);
  Install(SIGINT, OnSignal);
  Install(SIGTERM, OnSignal);
  AGG_LOG(OZN_INFO).put("[%s] Start AggServiceMgr", "Start");
  const int32_t rc = StartAllAggClients(*provider);
  if (rc < 0) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10048").put("[%s] Failed to start AggServiceMgr", "Start");
  } else {
    if (!shutdown_) provider->Run(1);
    while (!shutdown_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    StopAllAggClients();
    // The bus event loop and the node-proxy client end before the provider
    // they run on.
    MpaClient::Stop();
    if (WorkGroup* group = GetGlobalWorkGroup()) group->Stop();
    AGG_LOG(OZN_INFO).put("[%s] Shutting down AggServiceMgr", "Start");
  }
  const char stop = kStopServing;
  (void)!write(signalPipe[1], &stop, 1);
  server.join();
  provider.reset();
  return rc < 0 ? rc : 0;
}

}  // namespace ozn::exporter
