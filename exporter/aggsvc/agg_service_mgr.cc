/*
 * Builds one client for each vertical, then starts and stops them as a group. Init creates the
 * single instance, whose constructor checks the list and lets each vertical register its
 * callbacks, so handlers are in place before a client is opened. Starting prepares the shared
 * framework and bus client first, then sets up the clients, opens them, and finally starts the
 * node proxy. Stopping closes the clients but leaves them in the map.
 */
#include "exporter/aggsvc/agg_service_mgr.h"

#include "common/framework/work_group.h"
#include "exporter/aggsvc/base/agg_log.h"
#include "mpa/channel/mpa_client.h"
#include "mpa/channel/tn_proxy_client.h"
#include "rpc/daemon/asio_ozn_provider.h"

namespace ozn::exporter {

AggServiceMgr* AggServiceMgr::_pInstance = nullptr;

namespace {
constexpr const char* kMgr = "AggServiceMgr";
constexpr const char* kErrStart = "errorCode:MPA10049";

[[noreturn]] void Refuse(const char* text) { throw VerticalInitException(text); }
}  // namespace

int AggServiceMgr::Init(const VerticalList& verticals) {
  if (_pInstance != nullptr) return 1;
  // If the constructor throws, the assignment does not happen and the pointer stays null, so Init
  // can be called again with a corrected list.
  _pInstance = new AggServiceMgr(verticals);
  return 0;
}

// Null until Init has succeeded.
AggServiceMgr* AggServiceMgr::GetInstance() { return _pInstance; }

AggServiceMgr::AggServiceMgr(const VerticalList& verticals) {
  if (verticals.empty()) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10045").put("[%s] Vertical list is empty", kMgr);
    Refuse("Empty vertical list");
  }
  AGG_LOG(OZN_INFO).put("Adding %zd verticals", ssize_t(verticals.size()));
  for (const auto& vertical : verticals) {
    if (!vertical || vertical->name.empty()) {
      AGG_LOG(OZN_ERROR).tag("errorCode:MPA10046").put("[%s] Null vertical object or empty vertical name", kMgr);
      Refuse("Vertical object or vertical name is empty");
    }
    // Tested before the client is created, so a duplicate's callbacks are not registered. In a
    // list of "a", "b", "a" the third entry throws; emplace alone would silently drop it.
    if (clients_.count(vertical->name) != 0) {
      AGG_LOG(OZN_ERROR).tag("errorCode:MPA10047").put("[%s] Vertical with name %s is already registered", kMgr,
                                                       vertical->name.c_str());
      Refuse("Duplicate entries in vertical list");
    }
    AGG_LOG(OZN_INFO).put("Adding vertical %s", vertical->name.c_str());
    auto client = std::make_shared<AggServiceClient>(vertical);
    // The vertical registers its handlers on the client here. The client enters the map only
    // afterwards, so an exception from this call leaves no half-registered entry.
    vertical->RegisterCallbacks(client);
    AGG_LOG(OZN_INFO).put("Added vertical %s", vertical->name.c_str());
    clients_.emplace(vertical->name, std::move(client));
  }
  shutdown_ = false;
}

int32_t AggServiceMgr::StartAllAggClients(AsioOznProvider& provider) {
  static constexpr const char* kOp = "StartAllAggClients";
  FrameWorkInit(provider.metrics());
  MpaClient::Start("AggSvc");
  AGG_LOG(OZN_INFO).put("Starting %zd AggSvc clients", ssize_t(clients_.size()));
  // Every client is set up before the first one opens.
  for (const auto& [name, client] : clients_) {
    AGG_LOG(OZN_INFO).put("[%s] Starting AggSvc client: %s", kOp, name.c_str());
    // The first negative code ends the start and is returned. Clients handled before it keep the
    // state they reached, since nothing is rolled back here.
    int32_t rc = client->SetupAggServiceClient(provider);
    if (rc < 0) {
      AGG_LOG(OZN_ERROR).tag(kErrStart).put("[%s] SetupAggServiceClient failed for app %s", kOp, name.c_str());
      return rc;
    }
    AGG_LOG(OZN_INFO).put("[%s] AggSvc client[%s] created", kOp, name.c_str());
  }
  for (const auto& [name, client] : clients_) {
    int32_t rc = client->OpenAggServiceClient();
    if (rc < 0) {
      AGG_LOG(OZN_ERROR).tag(kErrStart).put("[%s] OpenAggServiceClient failed for app %s", kOp, name.c_str());
      return rc;
    }
    AGG_LOG(OZN_INFO).put("[%s] AggSvc client[%s] started", kOp, name.c_str());
  }
  // Reached only when every client has opened. Having no proxy instance is not an error.
  if (auto proxy = TnProxyClientCommon::getInstance()) proxy->Start();
  return 0;
}

void AggServiceMgr::StopAllAggClients() {
  static constexpr const char* kOp = "StopAllAggClients";
  AGG_LOG(OZN_INFO).put("Stopping %zd AggSvc clients", ssize_t(clients_.size()));
  for (const auto& [name, client] : clients_) {
    AGG_LOG(OZN_INFO).put("[%s] Stopping AggSvc client: %s", kOp, name.c_str());
    if (!client) continue;
    client->CloseAggServiceClient();
    AGG_LOG(OZN_INFO).put("[%s] AggSvc client[%s] stopped", kOp, name.c_str());
  }
}

}  // namespace ozn::exporter
