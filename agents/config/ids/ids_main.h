// The configuration agent's intrusion-detection application. It keeps the
// IDS engine (a process outside this system) and the firewall module in
// step with the store's IDS objects: the host's IDS mode, set in the module
// through the rule library; one engine tenant per IDS context profile; the
// engine's event syslog switch. The message cache records changes as flags
// and wakes the loop; one pass turns the flags into engine commands and a
// module call and writes the processed barrier (vertical 10).
//
// Locks: the flag lock guards the wake-up flags and is never held with the
// cache lock; the cache lock guards the message cache and its profile store
// and may be held while an engine command is sent.
#pragma once

#include <sys/time.h>

#include <boost/intrusive_ptr.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "agents/config/cli/ids_app.h"
#include "agents/config/ids/ids_types.h"

namespace CfgAgent {

class IDSEngine;
class IDSMsgCache;
class MsgDispatcher;
class StateCacheConfigTable;
class VelkdbClient;

inline constexpr const char* kIdsConfPathDefault = "/etc/ozn-idps";
inline constexpr const char* kIdsRulePathDefault = "/etc/ozn-idps/rules";
inline constexpr const char* kIdsSigDumpDirDefault = "/var/log/ozn-idps";
inline constexpr const char* kIdsCommandSocketDefault = "/var/run/ozn-idps/ozn-idps-command.socket";

class IDSMain : public ozn::RefCounted<IDSMain, IDSApp> {
 public:
  // Sets the module's IDS mode; 0 on success. The rule library's call on the
  // agent's one handle unless replaced before startApp.
  using ModeSwitch = std::function<unsigned(bool enable)>;

  IDSMain(StateCacheConfigTable* configTable, MsgDispatcher* dispatcher, VelkdbClient* storeClient);
  ~IDSMain() override;

  void startApp(const boost::property_tree::ptree& config);
  void stopApp();
  void SetModeSwitch(ModeSwitch modeSwitch) { modeSwitch_ = std::move(modeSwitch); }

  void setHasUpdate();
  void setIdsConnected();

  // The loop; returns once stopped.
  void processRequest();
  bool updateMode(bool enable);
  bool updateTenants(const TenantOps& ops);
  bool syncTenants();

  // Command-socket queries (ids_main_queries.cc).
  void getStatus(bool engine, bool& status, uint64_t& uptime) override;
  void getProfiles(bool engine, std::set<std::string>& names) override;
  bool DumpProfile(const std::string& name) override;
  bool DumpSignatures() override;
  void GetEngineLogLevel(bool engine, uint32_t& level) override;
  bool SetEngineLogLevel(bool engine, uint32_t level) override;
  void GetEngineAlertLog(bool& enabled) override;
  bool SetEngineAlertLog(bool enabled) override;
  void GetSyslogStatus(bool& enabled) override;
  bool SetSyslogStatus(bool enabled) override;
  void GetEngineGlobalStats(std::string& text) override;

  IDSEngine* engine() const { return engine_.get(); }
  IDSMsgCache* msgCache() const { return msgCache_.get(); }

 private:
  // What one pass took from the message cache.
  struct Pass {
    uint32_t flags = 0;
    bool mode = false;
    bool toggle = false;
    uint64_t barrier = 0;
    TenantOps ops;
  };

  // The wake-up: false when there is nothing to do.
  bool WaitForWork(bool& update, bool& reconnected);
  // Under the cache lock; false when the engine's tenants could not be read.
  bool TakeChanges(bool reconnected, Pass& pass);
  bool ApplyChanges(const Pass& pass);
  void RunPass(bool reconnected);

  boost::intrusive_ptr<StateCacheConfigTable> configTable_;
  boost::intrusive_ptr<MsgDispatcher> dispatcher_;
  boost::intrusive_ptr<VelkdbClient> storeClient_;
  boost::intrusive_ptr<IDSEngine> engine_;
  boost::intrusive_ptr<IDSMsgCache> msgCache_;
  std::mutex flagLock_;
  std::condition_variable wakeCond_;
  bool hasUpdate_ = false;
  bool running_ = false;
  bool notified_ = false;
  bool idsConnected_ = false;
  bool primed_ = false;
  std::mutex cacheLock_;
  timeval startTime_{};
  std::string confDir_;
  std::string sockPath_;
  std::string ruleDir_;
  std::string sigDumpDir_;
  ModeSwitch modeSwitch_;
};

}  // namespace CfgAgent
