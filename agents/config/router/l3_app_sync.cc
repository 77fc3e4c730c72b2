// Full synchronisation with the router module: at the first L3 table
// notification, and whenever the module asks for every router or for one.
// The module drops what the synchronisation does not send again (the
// instances between the two markers, a router's LIFs and routes after
// their flushes), so everything is read afresh from the L3 table.
#include <mutex>

#include "agents/config/router/l3_app.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"

namespace CfgAgent {

namespace v3 = talvor::ozn::velkdb;

void L3App::FullSyncWithKernel() {
  CFGAGENT_LOG(LEVEL_INFO, "%1: full sync with kernel", appName);
  std::list<v3::LogRouterConfigMsg> routers;
  l3Table->GetAllLogicalRouters(routers);
  handlers->FullSyncLogicalRouters(routers);
  handlers->FullSyncPrefixList();
  // The ports' full syncs below reference their prefix lists again.
  lrpPrefixListMap.clear();
  for (const v3::LogRouterConfigMsg& router : routers) {
    if (!router.has_gnr_id()) {
      CFGAGENT_LOG(LEVEL_ERROR, "%1: full sync gnr ID is not found for LR %2", appName, UuidMsgToString(router.id()))
          .tag("errorCode:LCP00920");
      continue;
    }
    handlers->FullSyncRouterPorts(router.id(), router.gnr_id());
    handlers->FullSyncFib(router.id(), router.gnr_id());
  }
  RecordBatch batch;
  v3::GlobalConfigMsg global;
  if (l3Table->GetGlobalConfig(global)) handlers->ProcessGlobalConfig(global, true, batch);
  FinishRecords(batch);
  SendFullSyncEnd();
  FullSyncBarrier();
}

void L3App::FullSyncBarrier() {
  CFGAGENT_LOG(LEVEL_INFO, "%1: full sync barrier", appName);
  v3::BarrierMsg barrier;
  if (l3Table->GetBarrier(barrier) && barrier.has_desired_state_version()) SendBarrier(barrier.desired_state_version());
}

void L3App::HandleKernelFullSyncRequest(uint32_t gnrId) {
  CFGAGENT_LOG(LEVEL_INFO, "%1: receive kernel full sync request for gnr %2", appName, gnrId);
  // Waits for a running notification; the two never overlap.
  std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
  if (gnrId == GNR_ALL_ROUTERS) {
    CFGAGENT_LOG(LEVEL_INFO, "%1: handle kernel full sync request for all instances", appName);
    FullSyncWithKernel();
    return;
  }
  UuidMsg routerId;
  if (!l3Table->FindLogicalRouterById(gnrId, routerId)) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: handle kernel full sync request, LR UUID not found for gnr ID %2", appName, gnrId)
        .tag("errorCode:LCP00029");
    return;
  }
  CFGAGENT_LOG(LEVEL_INFO, "%1: handle kernel full sync request, LR %2 (gnr %3)", appName, UuidMsgToString(routerId),
               gnrId);
  handlers->FullSyncRouterPorts(routerId, gnrId);
  handlers->FullSyncFib(routerId, gnrId);
}

}  // namespace CfgAgent
