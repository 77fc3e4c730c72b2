#include "agents/config/si/si_main.h"

#include <atomic>
#include <chrono>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/runtime/dataplane_hxklink.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/work_group.h"
#include "agents/config/si/si_log.h"
#include "agents/config/statecache/config_table.h"
#include "agents/config/statecache/state_cache.h"
#include "agents/config/store/velkdb_client.h"
#include "lumofw/lumofw.h"

namespace CfgAgent {

SIMain::SIMain(StateCache* stateCache, MsgDispatcher* dispatcher, VelkdbClient* storeClient)
    : name("si"),
      msgDispatcher(dispatcher),
      velkdbClient(storeClient),
      configTable(stateCache != nullptr ? stateCache->GetConfigTable() : nullptr),
      deviceIoctl_(SI_Ioctl),
      overlayIoctl_(OverlayDeviceIoctl) {
  SI_LOG(LEVEL_INFO, "SIApp creating...");
  running = true;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  CreateLink();
}

SIMain::~SIMain() { CloseLink(); }

void SIMain::Start() {
  SI_LOG(LEVEL_INFO, "SIApp starting...");
  if (!msgDispatcher || !configTable) {
    SI_LOG(LEVEL_ERROR, "Failed to start SIApp: %1, %2", !msgDispatcher, !configTable).tag("errorCode:LCP00002");
    return;
  }
  configTable->RegisterDesiredStateObserver(VIF_STATE, this);
  configTable->RegisterDesiredStateObserver(LOG_SWITCH_CONFIG, this);
  msgDispatcher->RegisterComponent(SIAPP, ComponentPtr(this));
  PostWorkItem(this, &SIMain::processRequest);
  link->Start();
}

void SIMain::Stop() {
  if (!msgDispatcher || !configTable) return;
  {
    std::lock_guard<std::mutex> lock(loopMutex);
    running = false;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    wakeUp = true;
  }
  loopCond.notify_all();
  configTable->UnregisterDesiredStateObserver(this);
  msgDispatcher->UnregisterComponent(ComponentPtr(this));
  {
    // A pass still running finishes first: the caches are cleared under the
    // locks the pass holds.
    std::lock_guard<std::mutex> cache(cacheMutex);
    std::lock_guard<std::recursive_mutex> agent(GetGlobalMutex());
    msgDispatcher.reset();
    configTable.reset();
    SiRedirectionPolicyMap.clear();
    SiPolicyCache.clear();
    SiServiceChainMap.clear();
    SiChainCache.clear();
    SiServicePathMap.clear();
    SiPathCache.clear();
  }
  // Outside the agent lock: the link takes its own lock first.
  CloseLink();
}

void SIMain::notifyProcessLoop() {
  std::lock_guard<std::mutex> cache(cacheMutex);
  {
    std::lock_guard<std::mutex> lock(loopMutex);
    updatePending = true;
    wakeUp = true;
  }
  loopCond.notify_all();
  SI_LOG(LEVEL_INFO, "SIApp: notifying process loop there's update from velkDB");
}

void SIMain::processRequest() {
  for (;;) {
    bool pending = false;
    {
      std::unique_lock<std::mutex> lock(loopMutex);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (!running) break;
      loopCond.wait(lock, [this] { return wakeUp; });
      pending = updatePending;
      wakeUp = updatePending = false;
    }
    if (!pending) {
      SI_LOG(LEVEL_INFO, "SIApp: No updates");
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    SI_LOG(LEVEL_INFO, "SIApp: process loop wakes up to process update");
    std::lock_guard<std::mutex> cache(cacheMutex);
    SI_LOG(LEVEL_DEBUG, "SIApp: cache has an update");
    std::lock_guard<std::recursive_mutex> agent(GetGlobalMutex());
    if (processUpdates()) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      SI_LOG(LEVEL_INFO, "SIApp: successfully processed request: %1 ms", static_cast<long long>(ms));
    } else {
      SI_LOG(LEVEL_INFO, "SIApp: Error sending the updates to DP");
    }
  }
}

bool SIMain::processUpdates() {
  if (!handlePolicyDelete()) {
    SI_LOG(LEVEL_INFO, "SIApp: handlePolicyDelete returned an error");
  }
  if (!handleChainDelete()) {
    SI_LOG(LEVEL_INFO, "SIApp: handleChainDelete returned an error");
  }
  if (!handlePathUpdate()) {
    SI_LOG(LEVEL_INFO, "SIApp: handlePathUpdate returned an error");
  }
  const bool sent = handleSiMsgUpdates();
  if (!sent) {
    SI_LOG(LEVEL_INFO, "SIApp: handleSiMsgUpdates returned an error");
  }
  return sent;
}

}  // namespace CfgAgent
