#include "mpa/agent/mpa_config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "mpa/agent/exceptions.h"
#include "mpa/agent/format.h"
#include "mpa/busclient/byte_string.h"
#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

namespace {

constexpr const char* kTag = "errorCode:MPA107";
constexpr const char* kAccountName = "AccountName";
constexpr const char* kSharedSecret = "SharedSecret";
constexpr const char* kClientType = "RmqClientType";
constexpr const char* kFqdn = "BrokerFqdn";
constexpr const char* kIpAddress = "BrokerIpAddress";
constexpr const char* kPort = "BrokerPort";
constexpr const char* kVirtualHost = "BrokerVirtualHost";
constexpr const char* kThumbprint = "BrokerSslCertThumbprint";
constexpr const char* kIsMaster = "BrokerIsMaster";
constexpr mode_t kPrivateFile = 0600;

bool IsIpAddress(const std::string& text) {
  in6_addr address;
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// The leading integer, as strtol reads it; 0 without digits.
long LeadingNumber(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

std::string UpperCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

bool WriteAll(int fd, const std::string& data) {
  for (size_t at = 0; at < data.size();) {
    const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

MpaConfig::MpaConfig(const std::string& configFile)
    : configFile_(configFile), tmpConfigFile_(configFile + ".tmp") {
  LoadConfig();
}

std::string MpaConfig::GetAccountName() {
  std::lock_guard<std::recursive_mutex> lock(configLock_);
  return accountName_;
}

std::string MpaConfig::GetSharedSecret() {
  std::lock_guard<std::recursive_mutex> lock(configLock_);
  return sharedSecret_;
}

std::string MpaConfig::GetClientType() {
  std::lock_guard<std::recursive_mutex> lock(configLock_);
  return clientType_;
}

std::shared_ptr<RmqBrokerCluster> MpaConfig::GetBrokerCluster() {
  std::lock_guard<std::recursive_mutex> lock(configLock_);
  return brokerCluster_;
}

void MpaConfig::SetBrokerCluster(std::shared_ptr<RmqBrokerCluster> cluster) {
  std::lock_guard<std::recursive_mutex> lock(configLock_);
  brokerCluster_ = std::move(cluster);
}

std::string MpaConfig::Credential(const char* key, const char* failure) {
  char buffer[kConfigValueLimit];
  if (!GetValue(key, buffer)) {
    MPA_LOG(OZN_ERROR).tag(kTag).put("Unable to find MPA config paramater %s", key);
    throw ConfigException(Format(failure, key));
  }
  return buffer;
}

void MpaConfig::LoadConfig() {
  std::lock_guard<std::recursive_mutex> lock(configLock_);
  std::shared_ptr<RmqBrokerCluster> cluster = DeserializeBrokerCluster(kBrokerClusterKey);
  std::shared_ptr<RmqBroker> master = cluster->GetMaster();
  MPA_LOG(OZN_DEBUG).put("mpa config got Master %s: %s", kIpAddress, master->GetIpAddress().c_str());
  MPA_LOG(OZN_DEBUG).put("mpa config got Master %s: %s", kFqdn, master->GetFqdn().c_str());
  MPA_LOG(OZN_DEBUG).put("mpa config got Master %s: %u", kPort, master->GetPort());
  MPA_LOG(OZN_DEBUG).put("mpa config got Master %s: %s", kVirtualHost, master->GetVirtualHost().c_str());
  MPA_LOG(OZN_DEBUG).put("mpa config got Master %s: %s", kThumbprint, ThumbprintToString(*master).c_str());
  if (!IsIpAddress(master->GetIpAddress())) {
    throw ConfigException("Bad master ip address: " + master->GetIpAddress());
  }
  std::string account = Credential(kAccountName, "Bad/missing broker username for %s");
  MPA_LOG(OZN_DEBUG).put("mpa config got %s: %s", kAccountName, account.c_str());
  std::string secret = Credential(kSharedSecret, "Bad/missing broker password for %s");
  MPA_LOG(OZN_DEBUG).put("mpa config got %s: %s", kSharedSecret, "********");
  std::string clientType = Credential(kClientType, "Bad/missing client type for %s");
  MPA_LOG(OZN_DEBUG).put("mpa config got %s: %s", kClientType, clientType.c_str());
  accountName_ = std::move(account);
  sharedSecret_ = std::move(secret);
  clientType_ = std::move(clientType);
  brokerCluster_ = std::move(cluster);
}

bool MpaConfig::ReloadConfig() {
  std::lock_guard<std::recursive_mutex> lock(configLock_);
  try {
    LoadConfig();
  } catch (const ConfigException& e) {
    MPA_LOG(OZN_ERROR).tag(kTag).put("Unable to reload configuration. %s", e.what());
    return false;
  }
  return true;
}

std::shared_ptr<RmqBroker> MpaConfig::ReadBroker(const Tree& entry) {
  std::string fqdn = entry.get<std::string>(kFqdn, "");
  std::string address, port, virtualHost, thumbprint, master;
  try {
    if (fqdn.empty()) address = entry.get<std::string>(kIpAddress);
    port = entry.get<std::string>(kPort);
    virtualHost = entry.get<std::string>(kVirtualHost);
    thumbprint = entry.get<std::string>(kThumbprint);
    master = entry.get<std::string>(kIsMaster);
  } catch (const boost::property_tree::ptree_error& e) {
    throw ConfigException(Format("Failed to get broker entry details. Error (%s)", e.what()));
  }
  const std::pair<const char*, const std::string*> values[] = {
      {kFqdn, &fqdn}, {kIpAddress, &address}, {kPort, &port}, {kVirtualHost, &virtualHost},
      {kThumbprint, &thumbprint}, {kIsMaster, &master}};
  for (const auto& [key, value] : values) {
    if (IsValueTooLarge(key, *value)) throw ConfigException("Configuration value is too large");
  }
  if (fqdn.empty()) {
    MPA_LOG(OZN_DEBUG).put("Broker FQDN empty. Using Broker IP %s", address.c_str());
  } else {
    const int result = ResolveFqdn(fqdn, address);
    if (result != 0 || address.empty()) {
      const std::string text = Format("DNS lookup for broker fqdn %s failed with error %d", fqdn.c_str(), result);
      MPA_LOG(OZN_ERROR).tag(kTag).put("%s", text.c_str());
      throw ConfigException(text);
    }
    MPA_LOG(OZN_DEBUG).put("Broker FQDN %s resolved to IP %s", fqdn.c_str(), address.c_str());
  }
  MPA_LOG(OZN_DEBUG).put("Read broker entry %s:%s::%s::%s", address.c_str(), port.c_str(),
                         virtualHost.c_str(), thumbprint.c_str());
  MPA_LOG(OZN_DEBUG).put("%s::%s", kIsMaster, UpperCase(master).c_str());
  if (LeadingNumber(port) < 1) {
    const std::string text = Format("Bad/empty port number: %s in config file", port.empty() ? "<empty>" : port.c_str());
    MPA_LOG(OZN_DEBUG).put("%s", text.c_str());
    throw ConfigException(text);
  }
  uint8_t bytes[kThumbprintSize];
  if (!ThumbprintToBytes(thumbprint, bytes, kThumbprintSize)) {
    MPA_LOG(OZN_DEBUG).put("Bad thumbprint in config file. Unable to convert from string to bytes\n");
    throw ConfigException("Unable to convert thumbprint from string to bytes");
  }
  return std::make_shared<RmqBroker>(address, fqdn, port, virtualHost, bytes);
}

std::shared_ptr<RmqBrokerCluster> MpaConfig::DeserializeBrokerCluster(const std::string& key) {
  std::lock_guard<std::recursive_mutex> lock(configLock_);
  auto cluster = std::make_shared<RmqBrokerCluster>();
  MPA_LOG(OZN_DEBUG).put("Deserializing RMQ broker information");
  Tree tree;
  if (!ReadConfigIntoPtree(tree)) throw ConfigException("Fail to read json into ptree");
  if (!HasKey(tree, key)) {
    MPA_LOG(OZN_ERROR).tag(kTag).put("Unable to find MPA config paramater %s", key.c_str());
    throw ConfigException("Unable to find MPA config paramater: " + key);
  }
  MPA_LOG(OZN_DEBUG).put("Attempting to parse %s key in config file", key.c_str());
  for (const auto& [name, entry] : tree.get_child(key)) {
    MPA_LOG(OZN_DEBUG).put("Got child of broker cluster");
    std::shared_ptr<RmqBroker> broker = ReadBroker(entry);
    const std::string master = UpperCase(entry.get<std::string>(kIsMaster, ""));
    const std::string port = std::to_string(broker->GetPort());
    if (cluster->Find(broker->GetIpAddress(), port)) {
      MPA_LOG(OZN_WARNING).put("Skipping duplicate broker %s:%s", broker->GetIpAddress().c_str(), port.c_str());
      continue;
    }
    if (master == "TRUE") {
      MPA_LOG(OZN_DEBUG).put("Adding master broker to cluster");
      cluster->AddMaster(broker);
    } else {
      MPA_LOG(OZN_DEBUG).put("Adding member broker to cluster");
      cluster->AddMember(broker);
    }
  }
  if (cluster->Count() == 0) throw ConfigException("At least 1 broker need in configuration");
  MPA_LOG(OZN_INFO).put("Completed deserializing broker cluster from config at %s", configFile_.c_str());
  return cluster;
}

bool MpaConfig::InstallBrokerCluster(std::shared_ptr<RmqBrokerCluster> cluster) {
  std::lock_guard<std::recursive_mutex> lock(configLock_);
  const std::shared_ptr<RmqBrokerCluster> kept = brokerCluster_;
  try {
    brokerCluster_ = std::move(cluster);
    SerializeBrokerCluster(kBrokerClusterKey);
    return true;
  } catch (const ConfigException& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA101")
        .put("Failed to write updated broker list to mpaconfig: %s. %s", configFile_.c_str(), e.what());
    brokerCluster_ = kept;
    return false;
  }
}

bool MpaConfig::SerializeBrokerCluster(const std::string& key) {
  std::lock_guard<std::recursive_mutex> lock(configLock_);
  MPA_LOG(OZN_DEBUG).put("Serializing RMQ broker information");
  Tree brokers;
  uint32_t cursor = 0;
  if (brokerCluster_) {
    for (auto broker = brokerCluster_->Next(cursor); broker; broker = brokerCluster_->Next(cursor)) {
      const bool named = !broker->GetFqdn().empty();
      Tree entry;
      entry.put(kFqdn, named ? broker->GetFqdn() : "");
      entry.put(kIpAddress, named ? "" : broker->GetIpAddress());
      entry.put(kPort, std::to_string(broker->GetPort()));
      entry.put(kVirtualHost, broker->GetVirtualHost());
      entry.put(kThumbprint, ThumbprintToString(*broker));
      const bool isMaster = cursor == 1;
      MPA_LOG(OZN_DEBUG).put(isMaster ? "Adding master broker %s:%u into ptree" : "Adding member broker %s:%u into ptree",
                             broker->GetIpAddress().c_str(), broker->GetPort());
      entry.put(kIsMaster, isMaster ? "TRUE" : "FALSE");
      brokers.push_back(std::make_pair("", entry));
    }
  }
  Tree tree;
  if (!ReadConfigIntoPtree(tree)) throw ConfigException("Unable read json file for ptree during serialization");
  if (HasKey(tree, key)) tree.erase(key);
  tree.put_child(Tree::path_type(key, '.'), brokers);
  if (!PersistPtreeToConfig(tree)) throw ConfigException("Cannot serialize ptree to json");
  MPA_LOG(OZN_INFO).put("Successfully updated config at %s with broker cluster details", configFile_.c_str());
  return true;
}

bool MpaConfig::FileExists(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    MPA_LOG(OZN_ERROR).tag(kTag).put("File not found at %s", path.c_str());
    return false;
  }
  return true;
}

bool MpaConfig::ReadConfigStoreIntoPtree(Tree&) {
  MPA_LOG(OZN_INFO).put("ReadConfigStoreIntoPtree:QEV_CONFIG_STORE_FEATURE not defined return false");
  return false;
}

bool MpaConfig::PersistPteeToConfigStore(const Tree&) {
  MPA_LOG(OZN_INFO).put("PersistPteeToConfigStore:QEV_CONFIG_STORE_FEATURE not defined return false");
  return false;
}

bool MpaConfig::ReadConfigIntoPtree(Tree& tree) {
  if (ReadConfigStoreIntoPtree(tree)) return true;
  if (!FileExists(configFile_)) {
    MPA_LOG(OZN_ERROR).tag(kTag).put("MPA config file not found at %s", configFile_.c_str());
    return false;
  }
  try {
    boost::property_tree::read_json(configFile_, tree);
  } catch (const boost::property_tree::ptree_error& e) {
    MPA_LOG(OZN_ERROR).tag(kTag).put("Failed to parse MPA config %s. Error (%s)", configFile_.c_str(), e.what());
    return false;
  }
  return true;
}

bool MpaConfig::PersistPtreeToConfig(const Tree& tree) {
  std::ostringstream text;
  try {
    boost::property_tree::write_json(text, tree, true);
  } catch (const boost::property_tree::ptree_error& e) {
    MPA_LOG(OZN_ERROR).tag(kTag).put("Failed to write to MPA config. Error (%s)", e.what());
    return false;
  }
  // The new document goes to a private temporary file that then replaces
  // the old one whole, so a failed write never leaves a truncated file and
  // the password is never readable by others.
  const int fd = ::open(tmpConfigFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFile);
  bool ok = fd >= 0 && ::fchmod(fd, kPrivateFile) == 0 && WriteAll(fd, text.str()) && ::fsync(fd) == 0;
  const int err = errno;
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmpConfigFile_.c_str(), configFile_.c_str()) == 0;
  if (!ok) {
    MPA_LOG(OZN_ERROR).tag(kTag).put("Failed to write to MPA config. Error (%s)", std::strerror(errno ? errno : err));
    ::unlink(tmpConfigFile_.c_str());
    return false;
  }
  PersistPteeToConfigStore(tree);
  return true;
}

bool MpaConfig::HasKey(const Tree& tree, const std::string& key) {
  return tree.find(key) != tree.not_found();
}

bool MpaConfig::IsValueTooLarge(const std::string& key, const std::string& value) {
  if (value.size() < kConfigValueLimit) return false;
  MPA_LOG(OZN_ERROR).tag(kTag).put("Parameter %s's value is too large", key.c_str());
  return true;
}

bool MpaConfig::GetValue(const std::string& key, char* buffer) {
  Tree tree;
  if (!ReadConfigIntoPtree(tree) || !HasKey(tree, key)) return false;
  std::string value = tree.get<std::string>(Tree::path_type(key, '.'), "");
  value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
  if (IsValueTooLarge(key, value)) return false;
  std::memset(buffer, 0, kConfigValueLimit);
  std::memcpy(buffer, value.data(), value.size());
  return true;
}

bool MpaConfig::SetValue(const std::string& key, const std::string& value) {
  Tree tree;
  if (!ReadConfigIntoPtree(tree)) return false;
  tree.put(Tree::path_type(key, '.'), value);
  if (!PersistPtreeToConfig(tree)) return false;
  MPA_LOG(OZN_DEBUG).put("Successfully set value for key %s", key.c_str());
  return true;
}

int MpaConfig::ResolveFqdn(const std::string& fqdn, std::string& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answers = nullptr;
  const int result = ::getaddrinfo(fqdn.c_str(), nullptr, &hints, &answers);
  if (result == 0 && answers != nullptr) {
    char text[INET_ADDRSTRLEN] = {};
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(answers->ai_addr);
    if (::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) != nullptr) address = text;
  }
  if (answers != nullptr) ::freeaddrinfo(answers);
  return result;
}

bool MpaConfig::ThumbprintToBytes(const std::string& text, uint8_t* bytes, uint32_t count) {
  uint32_t length = 0;
  if (!StringToByte(text.c_str(), text.size(), bytes, count, length)) {
    MPA_LOG(OZN_ERROR).tag(kTag).put("unable to convert string to actual byte representation");
    return false;
  }
  if (length != count) {
    MPA_LOG(OZN_ERROR).tag(kTag).put("string length does not matches the out bytes length");
    return false;
  }
  return true;
}

std::string ThumbprintToString(const RmqBroker& broker) {
  std::string text;
  ByteToString(broker.GetThumbprint(), kThumbprintSize, text);
  return text;
}

}  // namespace OznMpa
