// The managers' broker announcements: one broker message, and the
// configuration message with its version check, accounts and brokers.
#include <arpa/inet.h>

#include <cstring>

#include "mpa/agent/mpa_config.h"
#include "mpa/agent/startup.h"
#include "mpa/busclient/byte_string.h"
#include "mpa/busclient/mpa_log.h"
#include "talvor/ozn/messaging/messaging.pb.h"

namespace OznMpa {

namespace {

constexpr const char* kTag = "errorCode:MPA107";
constexpr uint32_t kOwnMajor = kMpaMajor;
constexpr uint32_t kLowestMajor = 2;
constexpr uint32_t kHighestMajor = 4;

void LogVersion(const char* what, const talvor::ozn::ProductVersionMsg& v) {
  MPA_LOG(OZN_DEBUG).put(" >> %s version : major : %u", what, v.major());
  MPA_LOG(OZN_DEBUG).put(" >> %s version : minor : %u", what, v.minor());
  MPA_LOG(OZN_DEBUG).put(" >> %s version : maintenance : %u", what, v.maintenance());
  MPA_LOG(OZN_DEBUG).put(" >> %s version : patch : %u", what, v.patch());
  MPA_LOG(OZN_DEBUG).put(" >> %s version : suffix : %s", what, v.suffix().c_str());
  MPA_LOG(OZN_DEBUG).put(" >> %s version : buildnumber : %u", what, v.build_number());
}

}  // namespace

std::string MpaConfig::Ipv4ToString(uint32_t address) {
  const in_addr network{htonl(address)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &network, text, sizeof text);
  MPA_LOG(OZN_DEBUG).put("IPv4 address in human readable format: %s", text);
  return text;
}

bool MpaConfig::ParseBrokerMsg(const talvor::ozn::messaging::BrokerMsg& broker,
                               const std::shared_ptr<RmqInfo>& info, std::string& fqdn, std::string& ip,
                               std::string& port, std::string& vhost, std::string& thumbprint) {
  std::lock_guard<std::recursive_mutex> lock(configLock_);
  if (!broker.has_host()) {
    MPA_LOG(OZN_ERROR).tag(kTag).put("Discovery Response: broker missing host entry");
    return false;
  }
  const talvor::ozn::HostAddressMsg& host = broker.host();
  if (host.has_fqdn()) {
    fqdn = host.fqdn();
    const int result = ResolveFqdn(fqdn, ip);
    if (result != 0 || ip.empty()) {
      MPA_LOG(OZN_ERROR).tag(kTag).put("DNS lookup for broker fqdn %s failed with error %d", fqdn.c_str(), result);
      return false;
    }
    MPA_LOG(OZN_DEBUG).put("New broker FQDN %s resolved to IP %s", fqdn.c_str(), ip.c_str());
  } else {
    if (host.ip_addresses_size() != 1) {
      MPA_LOG(OZN_ERROR).tag(kTag).put("Invalid broker with missing/multiple IP addresses: %d",
                                       host.ip_addresses_size());
      return false;
    }
    if (!host.ip_addresses(0).has_ipv4()) {
      MPA_LOG(OZN_ERROR).tag(kTag).put("Got IPv6 address, not supported");
      return false;
    }
    ip = Ipv4ToString(host.ip_addresses(0).ipv4());
    MPA_LOG(OZN_DEBUG).put("New broker IPv4 address: %s", ip.c_str());
  }
  info->messagingServerHost = ip;
  MPA_LOG(OZN_DEBUG).put("messagingServerHost IPv4 : %s", ip.c_str());
  if (broker.has_port()) {
    port = std::to_string(broker.port());
    info->messagingServerPort = port;
    MPA_LOG(OZN_DEBUG).put("New broker port: %s", port.c_str());
  }
  MPA_LOG(OZN_DEBUG).put("messagingServerPort : %s", info->messagingServerPort.c_str());
  if (broker.has_thumbprint()) {
    thumbprint = broker.thumbprint();
    // The fingerprint is the digest the text stands for, read as the
    // configuration file's thumbprints are; an unreadable one stays zero
    // (the broker itself is refused when it is added).
    info->certFingerprint.fill(0);
    uint32_t length = 0;
    StringToByte(thumbprint.c_str(), thumbprint.size(), info->certFingerprint.data(), kThumbprintSize, length);
    MPA_LOG(OZN_DEBUG).put("New broker thumbprint: %s", thumbprint.c_str());
  }
  MPA_LOG(OZN_DEBUG).put("CertFingerprint : %s",
                         ThumbprintToString(RmqBroker("", "", "0", "", info->certFingerprint.data())).c_str());
  if (broker.has_virtual_host()) {
    vhost = broker.virtual_host();
    info->messagingServerVirtualHost = vhost;
    MPA_LOG(OZN_DEBUG).put("New broker vhost: %s", vhost.c_str());
  }
  MPA_LOG(OZN_DEBUG).put("messagingServerVirtualHost : %s", info->messagingServerVirtualHost.c_str());
  return true;
}

bool MpaConfig::NegotiateVersion(const talvor::ozn::ProductVersionMsg& manager,
                                 talvor::ozn::ProductVersionMsg& effective) {
  effective.set_major(kMpaMajor);
  effective.set_minor(kMpaMinor);
  effective.set_maintenance(kMpaRelease);
  effective.set_patch(kMpaPatch);
  effective.set_suffix(kMpaQualifier);
  effective.set_build_number(static_cast<uint32_t>(gOznBuildNumber));
  if (manager.major() < kLowestMajor || manager.major() > kHighestMajor) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA112")
        .put("MPA (version: %d) cannot support MP version: %u", kOwnMajor, manager.major());
    return false;
  }
  if (manager.major() == kLowestMajor) {
    effective.set_major(manager.major());
    effective.set_minor(manager.minor());
    effective.set_maintenance(manager.maintenance());
    effective.set_patch(manager.patch());
    effective.set_suffix(manager.suffix());
  }
  return true;
}

bool MpaConfig::AddAnnouncedBroker(const talvor::ozn::messaging::BrokerMsg& message,
                                   const std::shared_ptr<RmqInfo>& info, RmqBrokerCluster& cluster) {
  std::string fqdn, ip, port, vhost, thumbprint;
  if (!ParseBrokerMsg(message, info, fqdn, ip, port, vhost, thumbprint)) {
    MPA_LOG(OZN_ERROR).tag(kTag).put("Unable process broker msg for configuration");
    return false;
  }
  if (ip.empty() || port.empty() || thumbprint.empty() || vhost.empty()) {
    MPA_LOG(OZN_ERROR).tag(kTag).put("Discovery Response: Invalid broker entry");
    MPA_LOG(OZN_WARNING).put("Broker entry ip: %s port: %s thumbprint: %s vhost: %s", ip.c_str(), port.c_str(),
                             thumbprint.c_str(), vhost.c_str());
    return false;
  }
  if (cluster.Find(ip, port)) {
    MPA_LOG(OZN_WARNING).put("Ignore warning if it is for the master broker");
    MPA_LOG(OZN_WARNING).put("Broker entry already exists with ip: %s, port %s", ip.c_str(), port.c_str());
    return true;
  }
  uint8_t bytes[kThumbprintSize];
  if (!ThumbprintToBytes(thumbprint, bytes, kThumbprintSize)) {
    MPA_LOG(OZN_ERROR).tag(kTag).put("Bad thumbprint in config file. Unable to convert from string to bytes\n");
    return false;
  }
  cluster.AddMember(std::make_shared<RmqBroker>(ip, fqdn, port, vhost, bytes));
  MPA_LOG(OZN_INFO).put(" >> Successfully added new broker ip: %s port: %s", ip.c_str(), port.c_str());
  return true;
}

bool MpaConfig::ProcessConfigurationMsg(const talvor::ozn::messaging::ConfigurationMsg& message,
                                        const std::shared_ptr<RmqInfo>& info,
                                        const std::shared_ptr<RmqBrokerCluster>& cluster) {
  std::lock_guard<std::recursive_mutex> lock(configLock_);
  if (!message.has_configuration_hash()) {
    MPA_LOG(OZN_ERROR).tag(kTag).put("ConfigurationMsg is missing the configuration_hash field");
    return false;
  }
  info->configurationHash = message.configuration_hash();
  MPA_LOG(OZN_DEBUG).put("configuration_hash : %s", info->configurationHash.c_str());
  info->heartbeatIntervalMs = message.has_heartbeat_interval() ? message.heartbeat_interval()
                                                               : kDefaultHeartbeatIntervalMs;
  MPA_LOG(OZN_DEBUG).put("heartbeat_interval: %lu", static_cast<unsigned long>(info->heartbeatIntervalMs));
  const talvor::ozn::ProductVersionMsg& manager = message.product_version();
  if (message.has_product_version()) LogVersion("product", manager);
  talvor::ozn::ProductVersionMsg effective;
  if (!NegotiateVersion(manager, effective)) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA112")
        .put("MPA (version: %d) cannot support MP version: %u", kOwnMajor, manager.major());
    return false;
  }
  LogVersion("effective", effective);
  mpVersionMajor_ = manager.major();
  mpVersionMinor_ = manager.minor();
  if (message.manager_accounts_size() == 0) {
    MPA_LOG(OZN_ERROR).tag(kTag).put("ConfigurationMsg is missing the list of manager accounts");
    return false;
  }
  info->validMpAccounts.clear();
  for (int i = 0; i < message.manager_accounts_size(); ++i) {
    MPA_LOG(OZN_DEBUG).put("Adding manager_account[%d]: %s", i, message.manager_accounts(i).c_str());
    info->validMpAccounts.push_back(message.manager_accounts(i));
  }
  for (const auto& broker : message.brokers()) {
    if (!AddAnnouncedBroker(broker, info, *cluster)) return false;
  }
  MPA_LOG(OZN_DEBUG).put("Finished processing configuration message");
  return true;
}

}  // namespace OznMpa
