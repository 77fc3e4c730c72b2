#include "agents/config/router/bridge_app.h"

#include <mutex>

#include "agents/config/router/gnrb_send.h"
#include "agents/config/runtime/dataplane_ioctl.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/io_worker.h"
#include "agents/config/runtime/logger.h"
#include "gnrbmgmt/gnrhxk.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {

namespace v3 = talvor::ozn::velkdb;
using Lock = std::lock_guard<std::recursive_mutex>;

boost::intrusive_ptr<BridgeApp> BridgeApp::_bridgeInstance;
boost::intrusive_ptr<DataplaneLink> BridgeApp::_dpStub;

BridgeApp::BridgeApp(StateCache* stateCache) : configTable(stateCache->GetConfigTable()) {
  boost::intrusive_ptr<DataplaneLink> link(new DataplaneIoctl(
      GNRHXK_DEVICE_PATH, [this](const unsigned char* m, int n) { DataplanePktHandler(m, n); },
      [this](DataplaneLink* from, DataplaneLink::LinkStatus status) { OnLinkStatusChange(from, status); }, {}, 0));
  Lock lock(GetGlobalMutex());
  // An earlier link's loop ends once what it holds has gone.
  if (_dpStub) _dpStub->Close();
  _dpStub = link;
}

BridgeApp::~BridgeApp() = default;

void BridgeApp::CreateInstance(StateCache* stateCache) {
  boost::intrusive_ptr<BridgeApp> made(new BridgeApp(stateCache));
  Lock lock(GetGlobalMutex());
  _bridgeInstance.swap(made);
}

BridgeApp* BridgeApp::GetInstance() {
  Lock lock(GetGlobalMutex());
  return _bridgeInstance.get();
}

void BridgeApp::DestroyInstance() {
  boost::intrusive_ptr<BridgeApp> gone;
  boost::intrusive_ptr<DataplaneLink> link;
  Lock lock(GetGlobalMutex());
  gone.swap(_bridgeInstance);
  // Its loop holds a worker of the group for as long as it is open.
  link.swap(_dpStub);
  if (link) link->Close();
}

boost::intrusive_ptr<DataplaneLink> BridgeApp::GetLink() {
  Lock lock(GetGlobalMutex());
  return _dpStub;
}

void BridgeApp::Start() {
  for (uint32_t type : OBSERVED_TYPES) configTable->RegisterDesiredStateObserver(type, this);
  if (boost::intrusive_ptr<DataplaneLink> link = GetLink()) link->Start();
  GNRHXK_SetSendMsgHook(GnrbIoctlSend);
  SendFullSyncStart();
}

void BridgeApp::Stop() {
  {
    Lock lock(GetGlobalMutex());
    if (cfgCheckTimer) {
      cfgCheckTimer->SetDestroying();
      if (!cfgCheckTimer->cancelled()) cfgCheckTimer->Cancel();
      cfgCheckTimer.reset();
    }
  }
  if (boost::intrusive_ptr<DataplaneLink> link = GetLink()) link->Stop();
  configTable->UnregisterDesiredStateObserver(this);
}

void BridgeApp::SendFullSyncStart() {
  if (GNRHXK_FlushBridgeEndpoint(1) != 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: full sync flush bridge end point start fail", name).tag("errorCode:LCP00129");
  }
  if (GNRHXK_FlushBridgeCluster(nullptr, 1) != 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: full sync flush bridge cluster start fail", name).tag("errorCode:LCP00129");
  }
}

void BridgeApp::SendFullSyncEnd() {
  if (GNRHXK_FlushBridgeEndpoint(0) != 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: full sync flush bridge end point end fail", name).tag("errorCode:LCP00129");
  }
  if (GNRHXK_FlushBridgeCluster(nullptr, 0) != 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: full sync flush bridge cluster end fail", name).tag("errorCode:LCP00129");
  }
}

void BridgeApp::ProcessConfigDesiredStateUpdate(const UpdateList& rows, bool) {
  for (const VelkDBUpdateMsg& row : rows) {
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: receive update object %2 property %3", name, row.objectType, row.propertyType);
    DispatchRow(row);
  }
  // The table calls every observer once for the store's full
  // synchronisation, rows or none: that first call closes it.
  if (!fullSyncDone) {
    fullSyncDone = true;
    SendFullSyncEnd();
  }
}

void BridgeApp::DispatchRow(const VelkDBUpdateMsg& row) {
  const bool update = row.operation == OPERATION_UPDATE;
  switch (row.objectType) {
    case LOG_SWITCH_CONFIG:
      if (row.propertyType == LS_REPLICATION_MODE && update) {
        v3::LogSwitchConfigMsg ls;
        ls.ParseFromString(row.propertyValue);
        ProcessReplicationModeUpdate(row.objectId, ls);
      }
      break;
    case LOG_SWITCH_PORT_CONFIG:
      if (row.propertyType == LSP_ATTACHMENT) {
        v3::LogSwitchPortConfigMsg port;
        port.ParseFromString(row.propertyValue);
        if (port.attachment().has_bridge_endpoint_attachment())
          ProcessLspAttachment(row.objectId, port, row.operation);
      }
      break;
    case TRANSPORT_NODE_CONFIG:
      if (row.propertyType == TN_TRANSPORT_SWITCHES) {
        UuidMsg id;
        id.ParseFromString(row.objectId);
        v3::TransportNodeConfigMsg node;
        node.ParseFromString(row.propertyValue);
        ProcessTnSwitch(id, node, row.operation);
      }
      break;
    case BRIDGE_CLUSTER_CONFIG:
      if (row.propertyType == BRIDGE_NODES || (row.propertyType == BFD_HA && update)) {
        v3::BridgeClusterConfigMsg cluster;
        cluster.ParseFromString(row.propertyValue);
        if (row.propertyType == BRIDGE_NODES)
          ProcessBridgeCluster(row.objectId, cluster, row.operation);
        else
          ProcessBfdHaProfile(row.objectId, cluster);
      }
      break;
    case VUR_SESSION:
      if (update) ProcessVurSession(row.propertyValue);
      break;
    default:
      break;
  }
}

}  // namespace CfgAgent
