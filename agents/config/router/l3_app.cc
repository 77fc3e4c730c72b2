#include "agents/config/router/l3_app.h"

#include <mutex>

#include "agents/config/router/gnr_dump.h"
#include "agents/config/router/l3_app_handlers.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"

namespace CfgAgent {

namespace v3 = talvor::ozn::velkdb;

namespace {

std::string LinkPath(const boost::property_tree::ptree& appConfig) {
  if (appConfig.empty()) return "";
  return appConfig.get<std::string>("hxklink.path");
}

}  // namespace

L3App::L3App(const boost::property_tree::ptree& appConfig, StateCache* stateCache, VelkdbClient* velkdbClient)
    : appName("l3"),
      configTable(stateCache->GetConfigTable()),
      l3Table(stateCache->GetL3Table()),
      velkdbClient(velkdbClient) {
  link = CreateL3KernelLink(
      LinkPath(appConfig),
      [this](const unsigned char* message, int length) { DataplanePktHandler(message, length); },
      [this](DataplaneLink* from, DataplaneLink::LinkStatus status) { OnLinkStatusChange(from, status); },
      LINK_BUFFER_SIZE);
  BridgeApp::CreateInstance(stateCache);
  bridgeApp = BridgeApp::GetInstance();
  handlers = std::make_unique<L3AppHandlers>(*this);
}

L3App::~L3App() {
  BridgeApp::DestroyInstance();
  // The loops hold references to the link: without this it would outlive
  // the app and call into it.
  if (link) link->Close();
}

void L3App::Start() {
  link->Start();
  for (uint32_t type : OBSERVED_CONFIG_TYPES) configTable->RegisterDesiredStateObserver(type, this);
  l3Table->RegisterDesiredStateObserver(this);
  bridgeApp->Start();
}

void L3App::Stop() {
  link->Stop();
  configTable->UnregisterDesiredStateObserver(this);
  l3Table->UnregisterDesiredStateObserver(this);
  bridgeApp->Stop();
}

void L3App::ProcessConfigDesiredStateUpdate(const UpdateList& rows, bool) { handlers->UpdateDesiredState(rows); }

void L3App::SendToDataplane(uint8_t* message) {
  const uint16_t length = GetTlvLength(message);
  DumpGnrMessage(message, length);
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: send a message to the dataplane, len: %2", appName, length);
  // A message the queue refuses is logged and freed by the link.
  link->Send(message);
}

void L3App::AppendRecord(RecordBatch& batch, uint8_t* record) {
  const uint16_t length = GetTlvLength(record);
  if (length < GNR_HEADER_LEN || length > UINT16_MAX - GNR_HEADER_LEN) {
    // No UPDATE could carry it: its length field would not hold the sum.
    CFGAGENT_LOG(LEVEL_ERROR, "%1: record of type %2 with length %3 dropped", appName, GetTlvType(record), length)
        .tag("errorCode:LCP00905");
    std::free(record);
    return;
  }
  if (!batch.records.empty() && batch.totalLength + length + GNR_HEADER_LEN > GNR_MAX_UPDATE_LEN) FlushRecords(batch);
  batch.records.push_back(record);
  batch.totalLength = static_cast<uint16_t>(batch.totalLength + length);
}

void L3App::FlushRecords(RecordBatch& batch) {
  CFGAGENT_LOG(LEVEL_INFO, "%1: Send Update to dataplane, payload len: %2", appName, batch.totalLength);
  SendToDataplane(BuildUpdateFromBatch(batch));
}

void L3App::FinishRecords(RecordBatch& batch) {
  if (batch.totalLength != 0) FlushRecords(batch);
  batch.Clear();
}

void L3App::SendFullSyncEnd() {
  uint8_t* message = BuildFullSyncEnd();
  CFGAGENT_LOG(LEVEL_INFO, "%1: Send Full Sync End to dataplane", appName);
  SendToDataplane(message);
}

void L3App::SendBarrier(uint64_t version) {
  CFGAGENT_LOG(LEVEL_INFO, "%1: send barrier version %2", appName, static_cast<unsigned long long>(version));
  velkdbClient->WriteProcessedBarrier(v3::VERTICAL_ID_L3, version);
}

void L3App::ProcessBarriers(const std::list<v3::BarrierMsg>& barriers) {
  if (!barriers.empty() && barriers.back().has_desired_state_version())
    SendBarrier(barriers.back().desired_state_version());
}

void L3App::OnLinkStatusChange(DataplaneLink* from, DataplaneLink::LinkStatus status) {
  std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
  if (from != link.get()) return;
  if (status == DataplaneLink::LINK_UP) {
    CFGAGENT_LOG(LEVEL_INFO, "%1: hxklink up", appName);
    // A module that came back (its host restarted) holds nothing and asks
    // for nothing: it gets everything again. Before the first notification
    // there is nothing to send; that notification syncs.
    if (kernelSynced) {
      CFGAGENT_LOG(LEVEL_INFO, "%1: full sync with kernel after the hxklink came back", appName);
      FullSyncWithKernel();
    }
  } else if (status == DataplaneLink::LINK_DOWN) {
    CFGAGENT_LOG(LEVEL_INFO, "%1: hxklink down", appName);
  }
}

}  // namespace CfgAgent
