// The writing half of the appliance-information file and the engine's
// bookkeeping passed through to the cluster.
#include <sstream>

#include <boost/property_tree/xml_parser.hpp>

#include "proxy/mpa/mpa_log.h"
#include "proxy/mpa/replace_file.h"
#include "proxy/mpa/voz_config_manager.h"

namespace ozn::mpa {

namespace {

using boost::property_tree::ptree;
using Msg = talvor::ozn::messaging::EntityInfoMsg;

const char* EntityTypeText(int type) {
  switch (type) {
    case Msg::ENTITY_MP:
      return "MP";
    case Msg::ENTITY_VUR:
      return "VUR";
    default:
      return "UNKNOWN";
  }
}

ptree HubTree(const VozInfo& hub) {
  ptree one;
  one.put("uuid", hub.uuid);
  one.put("ip", hub.ip);
  one.put("fqdn", hub.fqdn);
  one.put("port", hub.endpoint.port());
  one.put("ssl-enabled", hub.ssl_enabled ? "true" : "false");
  one.put("certificate", hub.certificate_pem);
  MPA_LOG(OZN_INFO).put("Adding member voz %s - %s:%u", hub.endpoint.c_str(), std::string(hub.endpoint.host()).c_str(),
                        static_cast<unsigned>(hub.endpoint.port()));
  ptree entities;
  for (const auto& [type, entity] : hub.entities) {
    const bool master = entity.master == 1;
    ptree item;
    item.put("type", EntityTypeText(type));
    item.put("uuid", entity.uuid);
    item.put("master", master ? "true" : "false");
    MPA_LOG(OZN_INFO).put("Entity added: %s, %s, master = %s", EntityTypeText(type), entity.uuid.c_str(),
                          master ? "true" : "false");
    entities.add_child("entity", item);
  }
  one.put_child("entities", entities);
  return one;
}

}  // namespace

ptree VozConfigManager::SerializeTree(const std::vector<VozInfo>& hubs) {
  ptree list;
  for (const VozInfo& hub : hubs) list.add_child("appliance-proxy", HubTree(hub));
  ptree root;
  root.put_child("appliance-info.appliance-proxies", list);
  return root;
}

bool VozConfigManager::Serialize() {
  MPA_LOG(OZN_INFO).put("Serializing VOZ information");
  auto cluster = GetCluster();
  const std::vector<VozInfo> hubs = cluster ? cluster->GetVozList() : std::vector<VozInfo>();
  try {
    const ptree root = SerializeTree(hubs);
    MPA_LOG(OZN_INFO).put("Writing VOZ info to file '%s'", config_file_.c_str());
    std::ostringstream text;
    boost::property_tree::write_xml(text, root, boost::property_tree::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
    std::string error;
    if (!ReplaceFile(config_file_, text.str(), error)) throw std::runtime_error(error);
  } catch (const std::exception& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1035").put("Failed to write appliance info to file '%s'. %s",
                                                   config_file_.c_str(), e.what());
    return false;
  }
  MPA_LOG(OZN_INFO).put("Successfully updated %s", config_file_.c_str());
  return true;
}

VozMembership VozConfigManager::ConnectionUp(const std::string& uuid, const net::Endpoint& endpoint) {
  auto cluster = GetCluster();
  return cluster ? cluster->ConnectionUp(uuid, endpoint) : NOT_FOUND;
}

VozMembership VozConfigManager::ConnectionDown(const std::string& uuid, const net::Endpoint& endpoint) {
  auto cluster = GetCluster();
  return cluster ? cluster->ConnectionDown(uuid, endpoint) : NOT_FOUND;
}

VozMembership VozConfigManager::ConnectionFailed(const std::string& uuid, const net::Endpoint& endpoint) {
  auto cluster = GetCluster();
  return cluster ? cluster->ConnectionFailed(uuid, endpoint) : NOT_FOUND;
}

bool VozConfigManager::AllConnectionsFailed() {
  auto cluster = GetCluster();
  return !cluster || cluster->AllFailedToConnect();
}

bool VozConfigManager::GetConnectedMaster(net::Endpoint& endpoint, std::string& uuid) {
  auto cluster = GetCluster();
  return cluster && cluster->GetConnectedMaster(endpoint, uuid);
}

int32_t VozConfigManager::MasterIndex() {
  auto cluster = GetCluster();
  return cluster ? cluster->MasterIndex() : -1;
}

void VozConfigManager::ClearBlacklist() {
  if (auto cluster = GetCluster()) cluster->ClearBlacklistFlags();
}

void VozConfigManager::ClearFailedConnections() {
  if (auto cluster = GetCluster()) cluster->ClearFailedToConnect();
}

}  // namespace ozn::mpa
