// The exporter's common command socket: one unixctl socket per process,
// JSON replies, served by a thread of its own for the process's life. The
// commands are registered process-wide before the thread starts.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>

struct unixctl_server;

namespace ozn::exporter {

class CommonCliServer {
 public:
  static constexpr const char* kSocketPath = "/var/run/talvor/exporter/common-exporter-cli";
  // Who may use the socket: the owner and its group.
  static constexpr mode_t kSocketMode = 0660;

  // The single instance, created on first use.
  static CommonCliServer* GetInstance();
  // Before the first GetInstance: where a lab puts the socket.
  static void SetSocketPath(const std::string& path);

  virtual ~CommonCliServer() = default;

  // Serves the socket; does not return.
  void Start();
  bool running();

  static std::string mCliSock;

 private:
  CommonCliServer();
  void Run();

  unixctl_server* server_ = nullptr;
  bool running_ = false;

  static std::mutex mInstanceLock;
  static CommonCliServer* mpInstance;
};

// Starts the detached command-socket thread.
void StartExporterCommonCli();

}  // namespace ozn::exporter
