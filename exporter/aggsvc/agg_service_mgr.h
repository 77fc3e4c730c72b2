// The process-wide owner of the aggregation-service clients: one client per
// vertical, set up and opened in name order, run until SIGINT or SIGTERM,
// closed on the way out. It also owns the daemon's signal dispositions and
// the log-level reload on SIGHUP.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "exporter/aggsvc/agg_service_client.h"

namespace ozn::exporter {

class AggServiceException : public std::exception {
 public:
  explicit AggServiceException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override = 0;

 protected:
  std::string message_;
};

class VerticalInitException : public AggServiceException {
 public:
  using AggServiceException::AggServiceException;
  const char* what() const noexcept override { return message_.c_str(); }
};

using VerticalList = std::vector<std::shared_ptr<Vertical>>;

class AggServiceMgr {
 public:
  // 1 when the instance exists already; throws VerticalInitException for an
  // invalid list.
  static int Init(const VerticalList& verticals);
  static AggServiceMgr* GetInstance();

  explicit AggServiceMgr(const VerticalList& verticals);
  virtual ~AggServiceMgr() = default;

  // Runs the daemon until SIGINT or SIGTERM; 0 after an orderly stop, or
  // the code of the client that failed to start.
  int32_t Start(const std::string& daemon_name);
  int32_t StartAllAggClients(AsioOznProvider& provider);
  void StopAllAggClients();

  bool ShutdownRequested() const { return shutdown_; }
  const std::map<std::string, std::shared_ptr<AggServiceClient>>& clients() const { return clients_; }

  // "/etc/talvor/<daemon>/config.json", under a root that tests may move.
  static bool GetDaemonConfigFilePath(std::string& path, const std::string& daemon_name);
  static int32_t GetConfiguredLogLevel(const std::string& daemon_name);
  static void SetConfigRoot(const std::string& root);

 private:
  friend void ServeSignals(AggServiceMgr& mgr, AsioOznProvider& provider, int pipe_fd);
  void ReloadLogLevel();

  std::map<std::string, std::shared_ptr<AggServiceClient>> clients_;
  std::atomic<bool> shutdown_{false};
  std::string daemonName_;

  static AggServiceMgr* _pInstance;
};

}  // namespace ozn::exporter
