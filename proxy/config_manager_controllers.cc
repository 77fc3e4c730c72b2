#include <sstream>

#include <boost/property_tree/xml_parser.hpp>

#include "proxy/config_manager.h"
#include "proxy/file_lock.h"
#include "proxy/mpa/uuid_words.h"
#include "proxy/proxy_log.h"
#include "proxy/velkdb_session.h"

namespace ozn::OznProxy {

namespace pt = boost::property_tree;

std::string VurConfig::UuidText() const {
  uint64_t words[2];
  uuid.integers(words);
  return mpa::UuidWordsToString(words[0], words[1]);
}

bool VurConfig::SameAs(const VurConfig& other) const {
  const bool sameCertificate = (!certificate && !other.certificate) ||
                               (certificate && other.certificate && *certificate == *other.certificate);
  return uuid.compare_3way(other.uuid) == 0 && endpoint.url() == other.endpoint.url() && server == other.server &&
         fqdn == other.fqdn && sslEnabled == other.sslEnabled && sameCertificate;
}

bool ConfigManager::LoadControllerInfo(const std::string& path) {
  const std::string file = path.empty() ? controllerInfoFile_ : path;
  PRX_LOG(OZN_INFO).put("Loading vur config file %s", file.c_str());
  try {
    return ReadControllerInfo(file);
  } catch (const std::exception& e) {
    PRX_LOG(OZN_ERROR).tag("errorCode:PRX0101").put("Caught exception in reading controller info file %s: %s",
                                                    file.c_str(), e.what());
    return false;
  }
}

bool ConfigManager::ReadControllerInfo(const std::string& path) {
  // Read under the writers' lock, so that a file half written is never taken.
  std::string text;
  if (heldLock_ != nullptr && path == controllerInfoFile_) {
    text = heldLock_->ReadAll();
  } else {
    text = FileLock(path, FileLock::Mode::SHARED).ReadAll();
  }
  std::istringstream in(text);
  pt::ptree tree;
  pt::read_xml(in, tree, pt::xml_parser::no_comments);
  return ParseControllerInfo(tree);
}

std::string ConfigManager::EndpointText(const std::string& server, const std::string& fqdn, bool ssl) const {
  return std::string(ssl ? "ssl" : "tcp") + "://" + (server.empty() ? fqdn : server) + ":" + std::to_string(vurPort_);
}

bool ConfigManager::MergeController(const pt::ptree& child, bool& fqdnChanged, bool& serverChanged) {
  VurConfig candidate;
  candidate.server = child.get<std::string>("server", "");
  candidate.fqdn = child.get<std::string>("fqdn", "");
  child.get<std::string>("version", "2.1");
  if (!candidate.fqdn.empty()) anyFqdn_ = true;
  if (candidate.server.empty() && candidate.fqdn.empty()) return true;
  const std::string uuidText = child.get<std::string>("uuid", "");
  candidate.sslEnabled = child.get<bool>("sslEnabled", false);
  const std::string endpoint = EndpointText(candidate.server, candidate.fqdn, candidate.sslEnabled);
  if (!candidate.sslEnabled && !allowPlainControllers_) {
    // A controller writes the host's whole desired state: never unauthenticated.
    PRX_LOG(OZN_ERROR).tag("errorCode:PRX0105").put("Controller %s without TLS refused: %s", uuidText.c_str(),
                                                    endpoint.c_str());
    return true;
  }
  if (!anySslEnabled_) anySslEnabled_ = candidate.sslEnabled;
  const std::string pem = child.get<std::string>("pemKey", "");
  if (candidate.sslEnabled) {
    try {
      candidate.certificate = net::X509Certificate::FromPemData(pem);
    } catch (const std::exception& e) {
      PRX_LOG(OZN_ERROR).tag("errorCode:PRX0002").put("Read certificate for server %s failed: %s",
                                                      candidate.server.c_str(), e.what());
      return false;
    }
  }
  candidate.uuid.from_string(uuidText.c_str());
  candidate.endpoint = net::Endpoint(endpoint);
  candidate.present = true;

  bool found = false;
  for (VurConfig& entry : vurConfigs_) {
    if (entry.SameAs(candidate)) {
      entry.present = true;
      found = true;
      PRX_LOG(OZN_INFO).put("exists ssl context for endpoint %s", endpoint.c_str());
      break;
    }
  }
  for (const VurConfig& entry : vurConfigs_) {
    if (fqdnChanged && serverChanged) break;
    if (entry.present || entry.uuid.compare_3way(candidate.uuid) != 0) continue;
    if (entry.server != candidate.server) serverChanged = true;
    if (entry.fqdn != candidate.fqdn) fqdnChanged = true;
  }
  if (!found) {
    PRX_LOG(OZN_INFO).put("Add ssl context for endpoint %s", endpoint.c_str());
    vurConfigs_.push_back(std::move(candidate));
  }
  return true;
}

void ConfigManager::TakeTransportNode(const pt::ptree& tree) {
  const std::string old = tnUuid_;
  const auto node = tree.get_child_optional("config.transportNode");
  tnUuid_ = node ? node->get<std::string>("UUID", "") : std::string();
  if (node) {
    PRX_LOG(OZN_INFO).put("Transport node UUID %s", tnUuid_.c_str());
  }
  if (!old.empty() && tnUuid_.empty() && velkdbClient_) velkdbClient_->FlushDesiredConfigurations();
}

bool ConfigManager::ParseControllerInfo(const pt::ptree& tree) {
  Lock lock(mutex_);
  if (!tree.get_child_optional("config")) {
    // Not a controller-information document: it says nothing of the
    // controllers nor of the transport node, so it changes neither.
    PRX_LOG(OZN_ERROR).tag("errorCode:PRX0106").put("Controller info has no config element");
    return false;
  }
  controllerTree_ = tree;
  anyFqdn_ = false;
  for (VurConfig& entry : vurConfigs_) entry.present = false;
  bool fqdnChanged = false;
  bool serverChanged = false;
  const auto list = tree.get_child_optional("config.connectionList");
  if (list && !IsMaintenanceModeLocked()) {
    for (const auto& child : *list) {
      if (!MergeController(child.second, fqdnChanged, serverChanged)) return false;
    }
  }
  if ((fqdnChanged || serverChanged) && velkdbClient_) velkdbClient_->UpdateFqdn(vurConfigs_);
  std::erase_if(vurConfigs_, [](const VurConfig& entry) { return !entry.present; });
  TakeTransportNode(tree);
  BuildVurEndpointList();
  return true;
}

void ConfigManager::BuildVurEndpointList() {
  vurEndpointList_.clear();
  vurCursor_ = 0;
  defaultVurUuid_.clear();
  for (const VurConfig& entry : vurConfigs_) {
    const std::string uuid = entry.UuidText();
    if (defaultVurUuid_.empty()) defaultVurUuid_ = uuid;
    PRX_LOG(OZN_INFO).put("VUR UUID endpoint list insert %s %s", uuid.c_str(), entry.endpoint.url().c_str());
    vurEndpointList_.emplace_back(uuid, entry.endpoint.url());
  }
  ShuffleVurEndpointList();
}

void ConfigManager::ShuffleVurEndpointList() {
  for (size_t i = 1; i < vurEndpointList_.size(); ++i) {
    const size_t j = RandomBelow(static_cast<uint32_t>(i + 1));
    if (j != i) std::swap(vurEndpointList_[i], vurEndpointList_[j]);
  }
}

std::string ConfigManager::GetNextVurUuid(const std::string& excluded) {
  Lock lock(mutex_);
  const int size = static_cast<int>(vurEndpointList_.size());
  if (size == 0) return std::string();
  if (size == 1) return vurEndpointList_.front().first;
  // One turn at most: a file may name the excluded controller twice and
  // nothing else.
  for (int step = 0; step < size; ++step) {
    vurCursor_ = (vurCursor_ + 1) % size;
    const std::string& uuid = vurEndpointList_[vurCursor_].first;
    if (excluded.empty() || uuid != excluded) return uuid;
  }
  return vurEndpointList_[vurCursor_].first;
}

bool ConfigManager::GetVurEndpoint(const std::string& uuid, std::string& endpoint) {
  Lock lock(mutex_);
  for (const auto& [id, url] : vurEndpointList_) {
    if (id == uuid) {
      endpoint = url;
      return true;
    }
  }
  return false;
}

std::vector<std::string> ConfigManager::GetAllVurUuids() {
  Lock lock(mutex_);
  std::vector<std::string> uuids;
  for (const auto& pair : vurEndpointList_) uuids.push_back(pair.first);
  return uuids;
}

std::vector<VurConfig> ConfigManager::VurConfigs() {
  Lock lock(mutex_);
  return vurConfigs_;
}

bool ConfigManager::SetVurConnectedAddress(const std::string& uuid, const std::string& address) {
  Lock lock(mutex_);
  UUID wanted;
  wanted.from_string(uuid.c_str());
  for (VurConfig& entry : vurConfigs_) {
    if (entry.uuid.compare_3way(wanted) == 0) {
      entry.connectedAddress = address;
      return true;
    }
  }
  PRX_LOG(OZN_ERROR).tag("errorCode:PRX0104").put("Failed to find vur config for %s", uuid.c_str());
  return false;
}

void ConfigManager::UpdateVurSessionState(const talvor::ozn::velkdb::UuidMsg& vur,
                                          talvor::ozn::velkdb::VurSessionMsg::SessionState state) {
  if (IsMaintenanceMode()) {
    PRX_LOG(OZN_INFO).put("mmode enabled; not updating VUR session state");
    return;
  }
  Lock lock(mutex_);
  if (velkdbClient_) velkdbClient_->WriteVurSession(vur, state, vurConfigs_);
}

RetryPolicy ConfigManager::GetVurRetryPolicy() {
  return RetryPolicy(std::chrono::milliseconds(1000), std::chrono::milliseconds(30000), 2.0, 6);
}

}  // namespace ozn::OznProxy
