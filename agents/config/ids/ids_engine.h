// The agent's client of the IDS engine, a process outside this system with
// a Unix stream command socket that takes one JSON request at a time and
// answers with one JSON object. Two connections are kept to it: commands go
// over one; the other carries nothing, and its end of stream tells that the
// engine went away. The connector (re)connects both and tells the
// application; the monitor watches for the end of stream.
//
// Locks: the connect lock is taken before the send lock; the send lock
// makes each request and reply exchange whole.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "agents/config/ids/ids_json.h"
#include "agents/config/ids/ids_types.h"
#include "common/core/ref_counted.h"

namespace CfgAgent {

class IDSMain;

class IDSEngine : public ozn::RefCounted<IDSEngine, ozn::IRefCountable> {
 public:
  static constexpr size_t kMaxRequest = 511;
  static constexpr size_t kReadChunk = 512;

  // `app` (may be null) is told of every (re)connection.
  explicit IDSEngine(IDSMain* app);
  ~IDSEngine() override;

  // Starts the connector and the monitor on the work group.
  void initialize(const std::string& sockPath);
  void stop();
  // The application goes: no more calls to it.
  void detach();

  bool createTenant(uint32_t tenantId, const std::string& configFile);
  bool deleteTenant(uint32_t tenantId);
  bool listTenants(TenantTable& tenants);
  bool dumpCounters(std::string& text);
  bool getUptime(uint64_t& uptime);
  bool getAlertLog(bool& enabled);
  bool setAlertLog(bool enable);
  bool getLogLevel(uint32_t& level);
  bool setLogLevel(int32_t level);
  bool WriteIdsEvtSyslog(bool enable);
  bool GetIdsEvtSyslog(bool& enabled);

  bool connected() const { return commandSock_.load() != -1 && monitorSock_.load() != -1; }

  // The work items.
  void connectProcess();
  void monitorProcess();

  // One exchange on `sock`, or on the command connection; the reply is
  // appended to `reply`.
  bool SendRecvMsg(const std::string& request, std::string& reply, int sock);
  bool SendRecvMsg(const std::string& request, std::string& reply);

 private:
  int setupSocket();
  bool setupUnixSockets();
  // Sends and checks "return"; the reply stays in `reply`.
  bool Exchange(const char* op, const std::string& request, std::string& reply);
  // Exchange, then its "message" as a boolean or an integer.
  bool ExchangeBool(const char* op, const std::string& request, bool& out);
  bool ExchangeInteger(const char* op, const std::string& request, long long& out);
  static const struct json* MessageOf(const char* op, const std::string& reply, JsonPtr& value, bool boolean);
  void ResetSockets();

  IDSMain* app_;
  std::string sockPath_;
  std::atomic<int> commandSock_{-1};
  std::atomic<int> monitorSock_{-1};
  std::atomic<bool> running_{false};
  uint32_t connectFailures_ = 0;
  std::mutex sendLock_;
  std::mutex connectLock_;
  std::condition_variable_any connectCond_;
  // Cuts the monitor's sleeps short at stop.
  std::mutex sleepLock_;
  std::condition_variable sleepCond_;
};

}  // namespace CfgAgent
