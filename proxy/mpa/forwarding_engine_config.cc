#include <algorithm>
#include <limits>

#include "proxy/mpa/appl_proxy_info_service.h"
#include "proxy/mpa/forwarding_engine.h"
#include "proxy/mpa/mpa_log.h"
#include "proxy/mpa/uuid_words.h"
#include "rpc/core/provider.h"
#include "rpc/core/transport.h"

namespace ozn::mpa {

namespace {

namespace messaging = talvor::ozn::messaging;
using Entity = messaging::EntityInfoMsg;

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

const char* EntityTypeText(int type) { return type == Entity::ENTITY_MP ? "MP" : "VUR"; }

std::string DottedIpv4(uint32_t value) {
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xff) + "." +
         std::to_string((value >> 8) & 0xff) + "." + std::to_string(value & 0xff);
}

void LogVersion(const char* what, const talvor::ozn::ProductVersionMsg& version) {
  MPA_LOG(OZN_INFO).put(
      "ProcessConfig: %s product version : major %u : minor %u : maintenance %u : patch %u : suffix %s : "
      "buildnumder %u",
      what, version.major(), version.minor(), version.maintenance(), version.patch(), version.suffix().c_str(),
      version.build_number());
}

VozEntities BuildEntities(const messaging::ApplProxyCfgMsg& voz) {
  VozEntities entities;
  for (const Entity& entity : voz.entity()) {
    if (!entity.has_entity_type()) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA1037").put("ProcessConfig: Missing entity type in ApplProxyCfgMsg.");
      continue;
    }
    if (entity.entity_type() == Entity::ENTITY_UNKNOWN) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA1038").put("ProcessConfig: Unknown entity type in ApplProxyCfgMsg.");
      continue;
    }
    if (entities.count(entity.entity_type()) != 0) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA1040").put(
          "ProcessConfig: Found duplicate entity. Overwriting old entity information with that of the new one.");
    }
    const bool master = entity.has_master() && entity.master();
    const std::string uuid = entity.has_uuid() ? UuidWordsToString(entity.uuid().left(), entity.uuid().right()) : "";
    entities[entity.entity_type()] = VozEntity{uuid, master ? uint32_t{FOUND_MASTER} : uint32_t{FOUND_NON_MASTER}};
    MPA_LOG(OZN_INFO).put("ProcessConfig: Entity Info: entity_type = %s, entity_uuid = %s, is_master = %s",
                          EntityTypeText(entity.entity_type()), uuid.c_str(), TrueFalse(master));
  }
  return entities;
}

// One hub of the managers' configuration into `cluster`; false (logged)
// leaves it out.
bool AddVoz(const messaging::ApplProxyCfgMsg& voz, VozAddressCluster& cluster) {
  if (!voz.has_addr()) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1036").put(
        "ProcessConfig: Missing VOZ's host address information in ApplProxyCfgMsg");
    return false;
  }
  const talvor::ozn::HostAddressMsg& addr = voz.addr();
  if (addr.ip_addresses_size() == 0 && !addr.has_fqdn()) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1036").put(
        "ProcessConfig: Missing VOZ's host ip and fqdn information in ApplProxyCfgMsg");
    return false;
  }
  const std::string ip = addr.ip_addresses_size() > 0 ? DottedIpv4(addr.ip_addresses(0).ipv4()) : "";
  const std::string fqdn = addr.fqdn();
  if (!voz.has_port()) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1041").put(
        "ProcessConfig: Missing port for the VOZ with ip = %s in its ApplProxyCfgMsg", ip.c_str());
    return false;
  }
  const bool secure = voz.has_certificate();
  const net::Endpoint endpoint(std::string(secure ? "ssl" : "tcp") + "://" + (fqdn.empty() ? ip : fqdn) + ":" +
                               std::to_string(voz.port()));
  if (!voz.has_uuid()) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1042").put("ProcessConfig: Missing uuid for the VOZ with ip = %s",
                                                   ip.c_str());
  }
  const std::string uuid = UuidWordsToString(voz.uuid().left(), voz.uuid().right());
  MPA_LOG(OZN_INFO).put("ProcessConfig: VOZ Info: ip = %s, fqdn = %s, address = %s, port = %u, uuid = %s",
                        ip.c_str(), fqdn.c_str(), std::string(endpoint.host()).c_str(), unsigned{endpoint.port()},
                        uuid.c_str());
  cluster.AddMember(endpoint, ip, fqdn, BuildEntities(voz), uuid, secure, secure ? voz.certificate() : "");
  MPA_LOG(OZN_INFO).put("VOZ Info added to cluster");
  return true;
}

bool IsMaster(const VozInfo& voz) {
  auto mp = voz.entities.find(Entity::ENTITY_MP);
  return mp != voz.entities.end() && mp->second.master == FOUND_MASTER;
}

bool Eligible(const VozInfo& voz, const std::vector<std::string>& excluded) {
  return voz.entities.count(Entity::ENTITY_MP) != 0 && voz.state == VOZ_CONNECTED &&
         std::find(excluded.begin(), excluded.end(), voz.uuid) == excluded.end();
}

std::vector<VozInfo> Members(VozConfigManager& config) {
  auto cluster = config.GetCluster();
  return cluster ? cluster->GetVozList() : std::vector<VozInfo>();
}

}  // namespace

std::shared_ptr<VozAddressCluster> ForwardingEngine::BuildCluster(const messaging::ConfigurationMsg& config) {
  auto cluster = std::make_shared<VozAddressCluster>();
  for (const messaging::ApplProxyCfgMsg& voz : config.applproxy_info()) AddVoz(voz, *cluster);
  const size_t count = cluster->MemberCount();
  MPA_LOG(OZN_INFO).put("ProcessConfig: Received info for %lu VOZ nodes", static_cast<unsigned long>(count));
  if (count == 0) {
    MPA_LOG(OZN_WARNING).put("ProcessConfig: %lu VOZ nodes, bailing out.", static_cast<unsigned long>(count));
    return nullptr;
  }
  return cluster;
}

// The caller holds config_mutex_.
void ForwardingEngine::StoreInterval(const messaging::ConfigurationMsg& config) {
  if (!config.has_heartbeat_interval()) {
    MPA_LOG(OZN_INFO).put("ProcessConfig: heartbeat interval untouched at %u milli-seconds", heartbeat_interval_ms_);
    return;
  }
  heartbeat_interval_ms_ = static_cast<uint32_t>(config.heartbeat_interval());
  MPA_LOG(OZN_INFO).put("ProcessConfig: Setting heartbeat interval to %u milli-seconds", heartbeat_interval_ms_);
}

bool ForwardingEngine::ProcessConfig(const messaging::ConfigurationMsg& config) {
  std::lock_guard<std::mutex> serial(config_mutex_);
  MPA_LOG(OZN_INFO).put("Process Configuration Update");
  auto cluster = BuildCluster(config);
  if (!cluster) return false;
  // Kept in 32 bits: a longer interval would silently become another one.
  if (config.has_heartbeat_interval() && config.heartbeat_interval() > std::numeric_limits<uint32_t>::max()) {
    MPA_LOG(OZN_ERROR).put("ProcessConfig: heartbeat interval %lu milli-seconds is out of range, refusing it.",
                           static_cast<unsigned long>(config.heartbeat_interval()));
    return false;
  }
  talvor::ozn::ProductVersionMsg effective;
  if (config.has_product_version()) {
    LogVersion("received", config.product_version());
    if (!CheckProductVersion(config.product_version(), effective)) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA0112").put("MPA (version: %d) cannot support MP version: %u", 3,
                                                     config.product_version().major());
      return false;
    }
    LogVersion("effective", effective);
  }
  const std::vector<VozInfo> previous = Members(*voz_config_);
  voz_config_->SetCluster(cluster);
  bool result = voz_config_->Serialize();
  if (!result) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1032").put("Failed to serialize mpa configuration to the file");
  }
  StoreInterval(config);
  if (!config.has_configuration_hash()) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1020").put("ProcessConfig: No configuration hash in configuration message.");
    result = false;
  } else {
    config_hash_.Set(config.configuration_hash());
    MPA_LOG(OZN_INFO).put("ProcessConfig: Found configuration hash '%s'", config.configuration_hash().c_str());
  }
  ReconcileConnections(previous, cluster);
  MPA_LOG(OZN_INFO).put("Updating Downstream clients.");
  if (appl_proxy_info_service_) appl_proxy_info_service_->UpdateConfiguration(config, effective);
  return result;
}

uint32_t ForwardingEngine::heartbeat_interval_ms() {
  std::lock_guard<std::mutex> lock(config_mutex_);
  return heartbeat_interval_ms_;
}

// One hub asked; true once a configuration was applied and the master is
// connected. `refused`: the configuration it gave was not applied.
bool ForwardingEngine::TryDiscovery(const VozInfo& voz, std::vector<VozInfo>& excluded,
                                    std::vector<std::string>& excluded_uuids, bool& refused) {
  auto manager = std::make_shared<DiscoveryManager>(provider_.rpc(), node_uuid_, build_number_, timing_.discovery);
  DiscoveryManager::Response response;
  const std::string host(voz.endpoint.host());
  if (!manager->DiscoverVoz(voz, excluded, &response)) {
    MPA_LOG(OZN_INFO).put("Discovery failed on: fqdn - %s, ip - %s, port - %u, added to excluded list",
                          voz.fqdn.c_str(), host.c_str(), unsigned{voz.endpoint.port()});
    excluded.push_back(voz);
    excluded_uuids.push_back(voz.uuid);
    return false;
  }
  MPA_LOG(OZN_INFO).put("Received discovery response on: fqdn - %s, ip - %s, port - %u", voz.fqdn.c_str(),
                        host.c_str(), unsigned{voz.endpoint.port()});
  if (!ProcessConfig(response.configuration())) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA0139").put(
        "ActionStart: Failed to process configuration from discovery response.");
    refused = true;
    return false;
  }
  MPA_LOG(OZN_INFO).put("ActionDiscovery: Successfully processed discovery response.");
  if (AwaitMaster()) return true;
  const std::vector<VozInfo> fresh = Members(*voz_config_);
  auto master = std::find_if(fresh.begin(), fresh.end(), IsMaster);
  if (master == fresh.end()) {
    MPA_LOG(OZN_WARNING).put("ActionDiscovery: No Master VOZ found.");
  } else {
    MPA_LOG(OZN_INFO).put("ActionDiscovery: Adding Master VOZ.(%s) to excluded list", master->uuid.c_str());
    excluded.push_back(*master);
    excluded_uuids.push_back(master->uuid);
  }
  return false;
}

bool ForwardingEngine::AwaitMaster() {
  std::unique_lock<std::mutex> lock(master_lock_);
  net::Endpoint endpoint;
  std::string uuid;
  if (voz_config_->GetConnectedMaster(endpoint, uuid)) {
    MPA_LOG(OZN_INFO).put("ActionDiscovery: Master VOZ is connected.");
    return true;
  }
  master_connected_ = false;
  while (!master_connected_) {
    if (master_cv_.wait_until(lock, std::chrono::system_clock::now() + timing_.master_wait) ==
            std::cv_status::timeout &&
        !master_connected_) {
      MPA_LOG(OZN_INFO).put("ActionDiscovery: Timed out waiting to get connected with Master VOZ.");
      return false;
    }
  }
  MPA_LOG(OZN_INFO).put("ActionDiscovery: Master VOZ is connected, after wait.");
  return true;
}

bool ForwardingEngine::ActionDiscovery() {
  std::vector<VozInfo> members = Members(*voz_config_);
  for (;;) {
    std::vector<VozInfo> excluded;
    std::vector<std::string> excluded_uuids;
    for (const VozInfo& voz : members) {
      if (!Eligible(voz, excluded_uuids)) continue;
      bool refused = false;
      if (TryDiscovery(voz, excluded, excluded_uuids, refused)) return true;
      if (refused) return false;
    }
    members = Members(*voz_config_);
    const bool any = std::any_of(members.begin(), members.end(),
                                 [&](const VozInfo& voz) { return Eligible(voz, excluded_uuids); });
    if (members.size() == excluded.size() || !any) break;
    MPA_LOG(OZN_INFO).put("ActionDiscovery: Next discovery round.");
  }
  discovery_exhausted_ = true;
  return false;
}

void ForwardingEngine::InitializeServices() {
  MPA_LOG(OZN_INFO).put("Initializing Services");
  own_provider_.RunAsync(1);
  appl_proxy_info_service_ = std::make_shared<ApplProxyInfoService>(node_uuid_);
  rpc::ServerBuilder info = own_provider_.rpc().NewServerBuilder();
  info.AddListeningEndpoint(net::Endpoint(appl_proxy_info_endpoint_));
  info.RegisterService(appl_proxy_info_service_.get(), 0);
  appl_proxy_info_server_.reset(info.BuildStarted());
  if (!appl_proxy_info_server_) {
    MPA_LOG(OZN_ERROR).put("ForwardingEngine: hub information service not served on %s",
                           appl_proxy_info_endpoint_.c_str());
  }
  provider_.rpc().transport().AddLocalEndpointIds({node_uuid_});
  messaging_service_ = std::make_shared<MessagingClientService>(
      std::weak_ptr<MessagingEngine>(shared_from_this()), provider_.timers(), TimerClock::Real(), &config_hash_,
      MessagingClientService::FromHubsOf(voz_config_));
  rpc::ServerBuilder builder = provider_.rpc().NewServerBuilder();
  if (!messaging_endpoint_.empty()) {
    builder.AddListeningEndpoint(net::Endpoint(messaging_endpoint_));
    MPA_LOG(OZN_INFO).put("Added listening ep -- %s", messaging_endpoint_.c_str());
  }
  builder.RegisterService(messaging_service_.get(), 0);
  MPA_LOG(OZN_INFO).put("Registered service");
  messaging_server_.reset(builder.BuildStarted());
  if (!messaging_server_) {
    MPA_LOG(OZN_ERROR).put("ForwardingEngine: messaging client service not served");
    return;
  }
  MPA_LOG(OZN_INFO).put("Build complete");
}

}  // namespace ozn::mpa
