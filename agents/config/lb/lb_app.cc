/*
 * Routes each store row by object type to a handler that changes the inherited cache and may note
 * in updateCache what has to be sent. Update frames the batch: it drops notes left from before,
 * runs the rows in order, then sends once.
 */
#include "agents/config/lb/lb_app.h"

#include "agents/config/runtime/logger.h"
#include "talvor/ozn/velkdb/velkdb_common.pb.h"

namespace CfgAgent {

LbApp::LbApp(MsgDispatcher* dispatcher, VelkdbClient* velkdbClient)
    : dispatcher(dispatcher), velkdbClient(velkdbClient), updateCache(*this) {}

LbApp::~LbApp() {
  ClearLbCache();
  updateCache.Clear();
}

void LbApp::Start() { dispatcher->RegisterComponent(LB, ComponentPtr(this)); }

void LbApp::Stop() { dispatcher->UnregisterComponent(ComponentPtr(this)); }

void LbApp::Update(const UpdateList& rows, bool fullSync) {
  namespace v = talvor::ozn::velkdb;
  CFGAGENT_LOG(LEVEL_INFO, "LB: Start to update LbMsgCache, fullSync: %1, msgs size: %2", fullSync,
               static_cast<unsigned long>(rows.size()));
  updateCache.Clear();
  // A full sync replaces the whole picture, so old records must go before the first row is
  // handled; an incremental batch builds on them.
  if (fullSync) ClearLbCache();
  for (const VelkDBUpdateMsg& row : rows) {
    switch (row.objectType) {
      case v::LB_SERVICE: ProcessServiceMsg(row.propertyValue, row.operation); break;
      case v::LB_VIRTUAL_SERVER: ProcessVirtualServerMsg(row.propertyValue, row.operation); break;
      case v::LB_POOL: ProcessPoolMsg(row.propertyValue, row.operation); break;
      case v::LB_APPLICATION_PROFILE: ProcessAppProfileMsg(row.propertyValue, row.operation); break;
      case v::CONTAINER: ProcessContainerMsg(row.propertyValue, row.operation); break;
      case v::ENTITY_GROUP_RELATION: ProcessEntityGroupRelationMsg(row.propertyValue, row.operation); break;
      case v::LB_PERSISTENCE_PROFILE: ProcessPersistProfileMsg(row.propertyValue, row.operation); break;
      default:
        // An unknown type is logged and skipped; the rows after it are still handled and the
        // update is still sent.
        CFGAGENT_LOG(LEVEL_ERROR, "LB: unexpected velkdb object type %1", row.objectType).tag("errorCode:LCP01801");
    }
  }
  updateCache.SendConfigUpdate(fullSync);
}

}  // namespace CfgAgent
