// The node proxy's command socket: a unixctl server on a thread of its own
// (run, arm, block) carrying the commands of cli_commands.h, one text reply
// each. The folder is made 0750 and the socket 0600: the commands change
// log levels, maintenance mode and the controller list.
//
// The unixctl command table is the process's: the commands are registered
// once and reach the server that runs through a process-wide pointer.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/metrics/metric_key.h"
#include "common/metrics/metric_value.h"
#include "proxy/cli_commands.h"

struct unixctl_conn;
struct unixctl_server;

namespace ozn::metrics {
class MetricRegistry;
}

namespace ozn::OznProxy {

class CliServer {
 public:
  static constexpr const char* kSocketPath = "/var/run/talvor/nodeproxyd/nodeproxyd-cli";

  // Registers the metrics (without a registry, none); opens nothing.
  CliServer(metrics::MetricRegistry* registry, std::shared_ptr<ConfigManager> config, CliStatusSources sources,
            std::string socketPath = kSocketPath);
  CliServer(const CliServer&) = delete;
  CliServer& operator=(const CliServer&) = delete;
  ~CliServer();

  void Start();
  // Wakes the loop and joins it; called on the server's own thread it
  // throws the thread library's deadlock error.
  void Stop();
  // True while the socket is open.
  bool serving();
  const std::string& socketPath() const { return path_; }

 private:
  static void Handle(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  void RunServer(std::promise<void>& created);
  bool CreateServer();
  void WakeServer();

  const std::string path_;
  CliCommands commands_;
  std::mutex mutex_;  // around creating, destroying and waking the server
  unixctl_server* server_ = nullptr;
  std::atomic<bool> running_{false};
  std::unique_ptr<std::thread> thread_;
  metrics::Metric<metrics::UnitCounter> received_;
  metrics::Metric<metrics::UnitCounter> sent_;
  metrics::Metric<metrics::LatencyCounter> duration_;
};

}  // namespace ozn::OznProxy
