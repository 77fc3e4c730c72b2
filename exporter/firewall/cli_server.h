// The firewall exporter's commands on the exporter's common command socket:
// log level, rule statistics, filters, the IPFIX and threshold queries, the
// flow-analytics settings, stop and alarms. Every reply is one compact JSON
// object; a list that would be empty holds the single string "none".
#pragma once

#include <functional>
#include <mutex>

namespace ozn::exporter::firewall {

class CliServer {
 public:
  // Null (logged) when it cannot be made.
  static CliServer* GetInstance();
  virtual ~CliServer() = default;

  // Registers the commands process-wide; once.
  void RegisterCommands();

  // What "set/stop" does after its reply and the threads' stop; by default
  // waits 10 s and ends the process.
  static void SetStopAction(std::function<void()> action);

 private:
  CliServer() = default;

  static std::mutex mInstanceLock;
  static CliServer* mpInstance;
};

}  // namespace ozn::exporter::firewall
