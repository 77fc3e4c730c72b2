#include "agents/config/ids/ids_main.h"

#include <boost/property_tree/ptree.hpp>

#include "agents/config/dfw/dfw_cache.h"
#include "agents/config/dfw/dfw_lib.h"
#include "agents/config/dfw/dfw_text.h"
#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/ids/ids_engine.h"
#include "agents/config/ids/ids_log.h"
#include "agents/config/ids/ids_msg_cache.h"
#include "agents/config/runtime/work_group.h"
#include "agents/config/statecache/config_table.h"
#include "agents/config/store/velkdb_client.h"
#include "lumofw/debug_api.h"

namespace CfgAgent {

namespace {

// The module's IDS mode is a setting of the shared pseudo filter.
unsigned SetModuleIdsMode(bool enable) {
  FilterEntry shared;
  shared.filterName = kSharedAddrSetFilter;
  shared.agentName = kDfwAgentName;
  marrow_port_ port;
  MakeFilterPort(shared, port);
  return FW_SetIDSMode(DfwLib::getHandle(), &port, enable ? 1 : 0);
}

double ElapsedMs(const timeval& start, const timeval& end) {
  return static_cast<double>(end.tv_usec - start.tv_usec) * 0.001 +
         static_cast<double>(end.tv_sec - start.tv_sec) * 1000.0;
}

}  // namespace

IDSMain::IDSMain(StateCacheConfigTable* configTable, MsgDispatcher* dispatcher, VelkdbClient* storeClient)
    : configTable_(configTable),
      dispatcher_(dispatcher),
      storeClient_(storeClient),
      engine_(new IDSEngine(this)),
      msgCache_(new IDSMsgCache(&cacheLock_, this)),
      modeSwitch_(SetModuleIdsMode) {}

IDSMain::~IDSMain() {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSApp::%1: Terminated", "~IDSApp");
  engine_->detach();
}

void IDSMain::startApp(const boost::property_tree::ptree& config) {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSApp::%1: Invoked", __func__);
  ::gettimeofday(&startTime_, nullptr);
  if (!configTable_ || !dispatcher_) {
    IDS_LOG(LEVEL_ERROR, "ids: IDSApp::%1: Failed to start IDS app: %2, %3", __func__, !configTable_, !dispatcher_)
        .tag("errorCode:LCP00002");
    return;
  }
  confDir_ = config.get<std::string>("default.ids_conf_path", kIdsConfPathDefault);
  ruleDir_ = config.get<std::string>("default.ids_rule_path", kIdsRulePathDefault);
  sigDumpDir_ = config.get<std::string>("default.ids_sig_dump_dir", kIdsSigDumpDirDefault);
  sockPath_ = config.get<std::string>("default.ids_command_socket_path", kIdsCommandSocketDefault);
  engine_->initialize(sockPath_);
  if (!msgCache_->initialize(confDir_, ruleDir_, sigDumpDir_)) {
    IDS_LOG(LEVEL_ERROR, "ids: IDSApp::%1: Error initializing IDS Message Cache", __func__)
        .tag("errorCode:IDSERR_INTERNAL");
    return;
  }
  dispatcher_->RegisterComponent(IDS, ComponentPtr(msgCache_.get()));
  {
    std::lock_guard<std::mutex> lock(flagLock_);
    hasUpdate_ = false;
    primed_ = false;
    running_ = true;
  }
  if (!PostWorkItem(this, &IDSMain::processRequest)) {
    IDS_LOG(LEVEL_ERROR, "ids: IDSApp::%1: Failed to start the process loop", __func__).tag("errorCode:LCP00002");
  }
}

void IDSMain::stopApp() {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSApp::%1: Invoked", __func__);
  if (!configTable_ || !dispatcher_) return;
  engine_->stop();
  dispatcher_->UnregisterComponent(ComponentPtr(msgCache_.get()));
  {
    std::lock_guard<std::mutex> lock(flagLock_);
    running_ = false;
    notified_ = true;
  }
  wakeCond_.notify_all();
}

void IDSMain::setHasUpdate() {
  {
    std::lock_guard<std::mutex> lock(flagLock_);
    hasUpdate_ = true;
    notified_ = true;
  }
  wakeCond_.notify_all();
  IDS_LOG(LEVEL_DEBUG, "ids: IDSApp::%1: Notifying processRequest that there's a task to process", __func__);
}

void IDSMain::setIdsConnected() {
  {
    std::lock_guard<std::mutex> lock(flagLock_);
    idsConnected_ = true;
    notified_ = true;
  }
  wakeCond_.notify_all();
  IDS_LOG(LEVEL_DEBUG, "ids: IDSApp::%1: Notifying processRequest that the IDS engine restarted", __func__);
}

void IDSMain::processRequest() {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSApp::%1: Invoked", __func__);
  for (;;) {
    IDS_LOG(LEVEL_DEBUG, "ids: IDSApp::%1: Next iteration of main loop", __func__);
    bool update = false, reconnected = false;
    if (!WaitForWork(update, reconnected)) {
      std::lock_guard<std::mutex> lock(flagLock_);
      if (!running_) break;
      continue;
    }
    RunPass(reconnected);
  }
  IDS_LOG(LEVEL_INFO, "ids: IDSApp::%1: Exiting task", "processRequest");
}

bool IDSMain::WaitForWork(bool& update, bool& reconnected) {
  std::unique_lock<std::mutex> lock(flagLock_);
  wakeCond_.wait(lock, [this] { return notified_; });
  update = hasUpdate_;
  reconnected = idsConnected_;
  hasUpdate_ = idsConnected_ = notified_ = false;
  if (!running_) return false;
  if (!reconnected && !update) {
    IDS_LOG(LEVEL_DEBUG, "ids: IDSApp::%1: No updates to process", "processRequest");
    return false;
  }
  if (reconnected && !update && !primed_) {
    IDS_LOG(LEVEL_DEBUG, "ids: IDSApp::%1: Ignoring setIdsConnected since IDSMsgCache is not primed.",
            "processRequest");
    return false;
  }
  if (update) primed_ = true;
  return true;
}

void IDSMain::RunPass(bool reconnected) {
  timeval start{};
  ::gettimeofday(&start, nullptr);
  IDS_LOG(LEVEL_DEBUG, "ids: IDSApp::%1: Processing config changes", "processRequest");
  Pass pass;
  if (!TakeChanges(reconnected, pass)) {
    IDS_LOG(LEVEL_ERROR, "ids: IDSApp::%1: Failed to process config changes", "processRequest")
        .tag("errorCode:IDSERR_INTERNAL");
    return;
  }
  if (pass.flags == 0) {
    IDS_LOG(LEVEL_DEBUG, "ids: IDSApp::%1: No config changes to process", "processRequest");
    return;
  }
  IDS_LOG(LEVEL_DEBUG, "ids: IDSApp::%1: Processing config %2", "processRequest", pass.flags);
  const bool ok = ApplyChanges(pass);
  if (ok) {
    timeval end{};
    ::gettimeofday(&end, nullptr);
    IDS_LOG(LEVEL_INFO, "ids: IDSApp::%1: Successfully processed config changes in %2 ms", "processRequest",
            ElapsedMs(start, end));
  }
  if (pass.barrier != 0) {
    if (storeClient_) storeClient_->WriteProcessedBarrier(kIdsVertical, pass.barrier);
    IDS_LOG(LEVEL_INFO, "ids: IDSApp::%1: Updated the processed barrier number to velkdb: %2", "processRequest",
            static_cast<unsigned long long>(pass.barrier));
  }
  if (!ok) {
    IDS_LOG(LEVEL_ERROR, "ids: IDSApp::%1: Failed to process config changes", "processRequest")
        .tag("errorCode:IDSERR_INTERNAL");
  }
}

bool IDSMain::TakeChanges(bool reconnected, Pass& pass) {
  std::lock_guard<std::mutex> lock(cacheLock_);
  pass.flags = msgCache_->GetFlags();
  if (reconnected) {
    msgCache_->persist();
    pass.flags |= IDS_FLAG_RESYNC;
  }
  // The flags stay for the next wake-up when the engine cannot be read.
  if ((pass.flags & IDS_FLAG_RESYNC) != 0 && !syncTenants()) return false;
  if ((pass.flags & IDS_FLAG_MODE) != 0) pass.mode = msgCache_->hostIdsStatus() == IDS_STATUS_ENABLED;
  if ((pass.flags & (IDS_FLAG_RESYNC | IDS_FLAG_PROFILES)) != 0) msgCache_->saveProfiles(pass.ops);
  if ((pass.flags & IDS_FLAG_SYSLOG) != 0) pass.toggle = msgCache_->GetIdsEvtSyslogToggle();
  pass.barrier = msgCache_->barrierNumber();
  msgCache_->ClearFlags();
  return true;
}

// Every step runs though an earlier one failed: the flags are cleared and
// the tenant operations taken from the profile store, so a skipped step
// would be lost until the store changed the same thing again.
bool IDSMain::ApplyChanges(const Pass& pass) {
  bool ok = true;
  if ((pass.flags & IDS_FLAG_MODE) != 0) ok = updateMode(pass.mode) && ok;
  if ((pass.flags & IDS_FLAG_SYSLOG) != 0) ok = engine_->WriteIdsEvtSyslog(pass.toggle) && ok;
  if ((pass.flags & (IDS_FLAG_RESYNC | IDS_FLAG_PROFILES)) != 0 && !updateTenants(pass.ops)) {
    // The next pass reads the engine's tenants again.
    setIdsConnected();
    ok = false;
  }
  return ok;
}

bool IDSMain::updateMode(bool enable) {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSApp::%1: Invoked with %2", __func__, enable);
  if (modeSwitch_(enable) != 0) {
    IDS_LOG(LEVEL_ERROR, "ids: IDSApp::%1: Error %2 IDS mode in kernel", __func__, enable ? "enabling" : "disabling")
        .tag("errorCode:IDSERR_INTERNAL");
    return false;
  }
  IDS_LOG(LEVEL_DEBUG, "ids: IDSApp::%1: Successfully %2 IDS service in DP", __func__,
          enable ? "enabled" : "disabled");
  return true;
}

bool IDSMain::updateTenants(const TenantOps& ops) {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSApp::%1: Invoked", __func__);
  for (const TenantOp& op : ops) {
    if (op.op == TENANT_CREATE) continue;
    if (op.op != TENANT_DELETE) {
      IDS_LOG(LEVEL_ERROR, "ids: IDSApp::%1: Unknown operation type %2", __func__, op.op)
          .tag("errorCode:IDSERR_INTERNAL");
      return false;
    }
    if (!engine_->deleteTenant(op.tenantId)) {
      IDS_LOG(LEVEL_ERROR, "ids: IDSApp::%1: Error deleting Tenant %2", __func__, op.tenantId)
          .tag("errorCode:IDSERR_ERROR_DELETE_TENANT");
      return false;
    }
  }
  for (const TenantOp& op : ops) {
    if (op.op == TENANT_DELETE) continue;
    if (op.op != TENANT_CREATE) {
      IDS_LOG(LEVEL_ERROR, "ids: IDSApp::%1: Unknown operation type %2", __func__, op.op)
          .tag("errorCode:IDSERR_INTERNAL");
      return false;
    }
    if (!engine_->createTenant(op.tenantId, op.file)) {
      IDS_LOG(LEVEL_ERROR, "ids: IDSApp::%1: Error creating Tenant %2,", __func__, op.tenantId)
          .tag("errorCode:IDSERR_ERROR_CREATE_TENANT");
    }
  }
  return true;
}

bool IDSMain::syncTenants() {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSApp::%1: Invoked", __func__);
  TenantTable tenants;
  if (!engine_->listTenants(tenants)) {
    IDS_LOG(LEVEL_ERROR, "ids: IDSApp::%1: Failed to get list of tenants", __func__)
        .tag("errorCode:IDSERR_ERROR_LIST_TENANTS");
    return false;
  }
  msgCache_->synchronize(tenants);
  return true;
}

}  // namespace CfgAgent
