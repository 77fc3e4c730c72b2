#include "proxy/mpa/voz_config_manager.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>

#include <boost/property_tree/xml_parser.hpp>

#include "proxy/mpa/mpa_log.h"

namespace ozn::mpa {

namespace {

using boost::property_tree::ptree;
using Msg = talvor::ozn::messaging::EntityInfoMsg;

constexpr const char* kHubList = "appliance-info.appliance-proxies";
constexpr std::string_view kPemBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kPemEnd = "-----END CERTIFICATE-----";
constexpr size_t kPemLine = 64;

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

bool IsDottedIpv4(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

uint16_t PortOf(const std::string& text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || at != end || text.empty() || value > 65535) {
    throw ConfigException("bad VOZ port '" + text + "'");
  }
  return static_cast<uint16_t>(value);
}

VozEntities ReadEntities(const ptree& hub) {
  VozEntities entities;
  entities.reserve(16);
  auto list = hub.get_child_optional("entities");
  if (!list) return entities;
  for (const auto& [key, entity] : *list) {
    MPA_LOG(OZN_INFO).put("Processing entities: key = %s", key.c_str());
    const std::string typeText = entity.get<std::string>("type", "");
    const std::string uuid = entity.get<std::string>("uuid", "");
    const bool master = entity.get_optional<bool>("master").value_or(false);
    const EntityType type = VozConfigManager::ParseEntityType(typeText);
    if (type == Msg::ENTITY_UNKNOWN) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA1034").put(
          "VozConfigManager: Unable to decipher EntityType for string representation '%s'. Uuid found to be '%s'. "
          "Skipping this entity.",
          typeText.c_str(), uuid.c_str());
      continue;
    }
    auto known = entities.find(type);
    if (known != entities.end()) {
      MPA_LOG(OZN_INFO).put(
          "VozConfigManager: EntityType '%s' already has Uuid set to '%s'. Overwriting it with uuid '%s'",
                            typeText.c_str(), known->second.uuid.c_str(), uuid.c_str());
    }
    entities[type] = VozEntity{uuid, master ? 1u : 0u};
    MPA_LOG(OZN_INFO).put("Added: EntityType=%s, uuid=%s, master=%s", typeText.c_str(), uuid.c_str(),
                          TrueFalse(master));
  }
  return entities;
}

void ReadHub(const std::string& key, const ptree& hub, VozAddressCluster& cluster) {
  MPA_LOG(OZN_INFO).put("Processing node: key = %s", key.c_str());
  const std::string uuid = hub.get<std::string>("uuid", "");
  const std::string ip = hub.get<std::string>("ip", "");
  const std::string fqdn = hub.get<std::string>("fqdn", "");
  const std::string port = hub.get<std::string>("port", "");
  std::string certificate = hub.get<std::string>("certificate", "");
  const bool ssl = hub.get_optional<bool>("ssl-enabled").value_or(false);
  if (!certificate.empty()) certificate = VozConfigManager::FormatCertificate(certificate);
  MPA_LOG(OZN_INFO).put("Voz Info: %s, %s, %s, %s, ssl_enabled = %s", uuid.c_str(), ip.c_str(), fqdn.c_str(),
                        port.c_str(), TrueFalse(ssl));
  if (!ip.empty() && !IsDottedIpv4(ip)) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1052").put("VozConfigManager: Bad VOZ ip address: %s, discarding it",
                                                   ip.c_str());
    return;
  }
  const net::Endpoint endpoint(VozConfigManager::FormatEndpoint(ssl, ip, fqdn, port));
  if (uuid.empty()) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1048").put("VozConfigManager: VOZ %s has no uuid. Skipping it.",
                                                   endpoint.c_str());
    return;
  }
  const VozEntities entities = ReadEntities(hub);
  const uint16_t portNumber = PortOf(port);
  const std::string host = fqdn.empty() ? ip : fqdn;
  if (cluster.IsClusterMember(host, portNumber)) {
    MPA_LOG(OZN_INFO).put("Skipping duplicate voz_address %s:%s", host.c_str(), port.c_str());
    return;
  }
  cluster.AddMember(endpoint, ip, fqdn, entities, uuid, ssl, certificate);
}

}  // namespace

VozConfigManager::VozConfigManager(std::string config_file) : config_file_(std::move(config_file)) {}

EntityType VozConfigManager::ParseEntityType(const std::string& text) {
  std::string upper = text;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper == "MP") return Msg::ENTITY_MP;
  if (upper == "VUR") return Msg::ENTITY_VUR;
  return Msg::ENTITY_UNKNOWN;
}

std::string VozConfigManager::FormatEndpoint(bool ssl, const std::string& ip, const std::string& fqdn,
                                             const std::string& port) {
  return std::string(ssl ? "ssl" : "tcp") + "://" + (fqdn.empty() ? ip : fqdn) + ":" + port;
}

std::string VozConfigManager::FormatCertificate(const std::string& certificate) {
  MPA_LOG(OZN_INFO).put("VozConfigManager: certificate formatting");
  const size_t newline = certificate.find('\n');
  if (newline != std::string::npos && newline + 1 != certificate.size()) return certificate;
  // Only the markers and the base64 body between them are taken, so a
  // certificate of any length comes out whole.
  const size_t end = certificate.rfind(kPemEnd);
  if (certificate.compare(0, kPemBegin.size(), kPemBegin) != 0 || end == std::string::npos || end < kPemBegin.size()) {
    return certificate;
  }
  MPA_LOG(OZN_INFO).put(
      "VozConfigManager: retrieved certificate is not well formatted with new line characters. Inserting new line "
      "characters.");
  std::string body;
  for (size_t i = kPemBegin.size(); i < end; ++i) {
    if (!std::isspace(static_cast<unsigned char>(certificate[i]))) body += certificate[i];
  }
  std::string out(kPemBegin);
  out += '\n';
  for (size_t at = 0; at < body.size(); at += kPemLine) out += body.substr(at, kPemLine) + '\n';
  out += kPemEnd;
  out += '\n';
  return out;
}

std::shared_ptr<VozAddressCluster> VozConfigManager::DeserializeTree(const ptree& tree) {
  auto cluster = std::make_shared<VozAddressCluster>();
  MPA_LOG(OZN_INFO).put("Parsing VOZ data");
  if (auto hubs = tree.get_child_optional(kHubList)) {
    for (const auto& [key, hub] : *hubs) ReadHub(key, hub, *cluster);
  }
  if (cluster->MemberCount() == 0) throw ConfigException("At least 1 VOZ needed in configuration");
  return cluster;
}

std::shared_ptr<VozAddressCluster> VozConfigManager::Deserialize() {
  MPA_LOG(OZN_DEBUG).put("Deserializing VOZ addresses information");
  std::error_code error;
  if (config_file_.empty() || !std::filesystem::exists(config_file_, error)) {
    MPA_LOG(OZN_DEBUG).put("Deserializing VOZ config file %s failed", config_file_.c_str());
    throw ConfigException("Failed to read appliance info file: file not found");
  }
  ptree tree;
  boost::property_tree::read_xml(config_file_, tree, boost::property_tree::xml_parser::trim_whitespace);
  auto cluster = DeserializeTree(tree);
  MPA_LOG(OZN_INFO).put("Completed deserializing VOZ cluster from config file %s", config_file_.c_str());
  return cluster;
}

bool VozConfigManager::ReadConfigFile() {
  try {
    auto cluster = Deserialize();
    std::lock_guard<std::mutex> lock(mutex_);
    cluster_ = std::move(cluster);
    return true;
  } catch (const ConfigException& e) {
    MPA_LOG(OZN_DEBUG).put("VozConfigManager: config exception: %s", e.what());
  } catch (const std::exception& e) {
    MPA_LOG(OZN_DEBUG).put("VozConfigManager: std exception: %s", e.what());
  }
  return false;
}

bool VozConfigManager::CheckForConfig() {
  if (IsInitialized()) return true;
  MPA_LOG(OZN_DEBUG).put("VozConfigManager: check for voz configuration in file -- %s", config_file_.c_str());
  try {
    if (!std::filesystem::exists(config_file_)) return false;
  } catch (const std::filesystem::filesystem_error& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1054").put("MPA: filesystem_error: %s", e.what());
    return false;
  }
  if (!ReadConfigFile() || GetCluster()->MemberCount() == 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  initialized_ = true;
  MPA_LOG(OZN_INFO).put("VozConfigManager: Valid VOZ configuration found in %s. ", config_file_.c_str());
  return true;
}

bool VozConfigManager::IsInitialized() {
  std::lock_guard<std::mutex> lock(mutex_);
  return initialized_;
}

std::shared_ptr<VozAddressCluster> VozConfigManager::GetCluster() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cluster_;
}

void VozConfigManager::SetCluster(std::shared_ptr<VozAddressCluster> cluster) {
  std::lock_guard<std::mutex> lock(mutex_);
  cluster_ = std::move(cluster);
}

}  // namespace ozn::mpa
