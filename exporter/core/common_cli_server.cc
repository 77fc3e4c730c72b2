#include "exporter/core/common_cli_server.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <new>
#include <thread>

extern "C" {
#include "openvswitch/poll-loop.h"
#include "unixctl.h"
}

#include "common/core/unix_socket.h"
#include "exporter/aggsvc/base/agg_log.h"

namespace ozn::exporter {

std::string CommonCliServer::mCliSock;
std::mutex CommonCliServer::mInstanceLock;
CommonCliServer* CommonCliServer::mpInstance = nullptr;

namespace {
std::string socketPath = CommonCliServer::kSocketPath;
constexpr auto kCreateRetry = std::chrono::seconds(10);
constexpr auto kSettle = std::chrono::seconds(5);
// The unixctl layer installs handlers of its own for these when it makes its
// first socket; the daemon's must stay in force.
const std::vector<int> kKeptSignals = {SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGSEGV};
}  // namespace

void CommonCliServer::SetSocketPath(const std::string& path) { socketPath = path; }

CommonCliServer::CommonCliServer() { mCliSock = socketPath; }

CommonCliServer* CommonCliServer::GetInstance() {
  std::lock_guard<std::mutex> lock(mInstanceLock);
  if (mpInstance == nullptr) {
    mpInstance = new (std::nothrow) CommonCliServer();
    if (mpInstance == nullptr) {
      AGG_LOG(OZN_WARNING).put("Out of memory\n");
    }
  }
  return mpInstance;
}

bool CommonCliServer::running() {
  std::lock_guard<std::mutex> lock(mInstanceLock);
  return running_;
}

void CommonCliServer::Start() {
  AGG_LOG(OZN_INFO).put("Start running cli server");
  Run();
}

void CommonCliServer::Run() {
  // Replies are plain writes: a client gone before its reply must not end
  // the process.
  ::signal(SIGPIPE, SIG_IGN);
  for (;;) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(mCliSock).parent_path(), ignored);
    int error = UnixSocketServed(mCliSock) ? EADDRINUSE : 0;
    if (error == 0) {
      KeepSignalHandlers keep(kKeptSignals);
      error = unixctl_server_create(mCliSock.c_str(), &server_);
    }
    if (error == 0) break;
    AGG_LOG(OZN_WARNING).put("Cannot create exporter unixctl server:%s.Retrying", std::strerror(error));
    std::this_thread::sleep_for(kCreateRetry);
  }
  if (::chmod(mCliSock.c_str(), kSocketMode) != 0) {
    AGG_LOG(OZN_WARNING).put("Cannot change the permission of CLI socket %s: %s", mCliSock.c_str(),
                             std::strerror(errno));
  }
  {
    std::lock_guard<std::mutex> lock(mInstanceLock);
    running_ = true;
  }
  std::this_thread::sleep_for(kSettle);
  AGG_LOG(OZN_INFO).put("Exporter common cli server is running.");
  for (;;) {
    try {
      unixctl_server_run(server_);
      std::unique_lock<std::mutex> lock(mInstanceLock);
      if (!running_) break;
      unixctl_server_wait(server_);
      lock.unlock();
      poll_block();
    } catch (const std::exception& e) {
      AGG_LOG(OZN_ERROR).tag("errorCode:MPAERR_INTERNAL_ERROR").put("Exception: %s\n.", e.what());
    } catch (...) {
      AGG_LOG(OZN_ERROR)
          .tag("errorCode:MPAERR_INTERNAL_ERROR")
          .put("Unknown exception while trying to start common CLI server.\n");
    }
  }
  AGG_LOG(OZN_INFO).put("Stopping common cli server");
}

void StartExporterCommonCli() {
  try {
    std::thread([] {
      if (CommonCliServer* server = CommonCliServer::GetInstance()) server->Start();
    }).detach();
  } catch (const std::system_error& e) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12101")
        .put("[Core][%s] Launching exporter common CLI thread failed with errno(%s).", "StartExporterCommonCli",
             e.what());
    return;
  }
  AGG_LOG(OZN_INFO).put("[Core][%s] Launching exporter common CLI thread completed.", "StartExporterCommonCli");
}

}  // namespace ozn::exporter
