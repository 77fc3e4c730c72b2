/*
 * Checks a PACE host configuration and hands it to the record sink, the flow aggregator, the
 * export interval and the KIF table held by the manager. Configurations come from profile updates
 * or are built here as the default, and both routes end in Apply. Apply checks the whole message
 * before it changes anything, so a refused one leaves the earlier settings in force. An empty
 * message stands for no configuration and resets the parts through the same route.
 */
#include <arpa/inet.h>

#include "exporter/aggsvc/base/agg_log.h"
#include "flowexport/pace_manager.h"

using ozn::OZN_DEBUG;
using ozn::OZN_ERROR;
using ozn::OZN_WARNING;
using talvor::ozn::velkdb::PaceHostConfigMsg;
using talvor::ozn::velkdb::PortMapMsg;

namespace {

constexpr const char* kBadInput = "errorCode:MPA10044";
constexpr const char* kTrustStore = "/etc/talvor/ozn";
constexpr uint32_t kDefaultIntervalMinutes = 10;
// The interval is kept in 16 bits, the prefix lengths in 8.
constexpr uint32_t kMaxIntervalMinutes = 0xffff;
constexpr uint32_t kMaxIpv4PrefixLength = 32;
constexpr uint32_t kMaxIpv6PrefixLength = 128;
constexpr size_t kIpv6Bytes = 16;
constexpr uint32_t kMaxPort = 0xffff;

// Returns the reason for refusal, or empty text when the prefix is acceptable. The index is the
// position in the repeated field, so the log line points at the entry.
template <typename Prefix>
std::string CheckPrefix(const Prefix& prefix, int index) {
  const std::string where = "private_ip_prefix " + std::to_string(index) + ": ";
  const uint32_t length = prefix.prefix_length();
  if (prefix.has_ipv4()) {
    if (length > kMaxIpv4PrefixLength) return where + "IPv4 prefix length " + std::to_string(length) + " is over 32";
  } else if (prefix.has_ipv6()) {
    if (prefix.ipv6().size() != kIpv6Bytes) {
      return where + "IPv6 address has " + std::to_string(prefix.ipv6().size()) + " bytes, not 16";
    }
    if (length > kMaxIpv6PrefixLength) return where + "IPv6 prefix length " + std::to_string(length) + " is over 128";
  }
  return "";
}

std::string CheckPortMaps(const PaceHostConfigMsg& config) {
  for (const auto& app : config.appid_port_map()) {
    for (const auto& map : app.port_map()) {
      for (const uint32_t port : map.port()) {
        // The message holds ports in 32 bits, so 65536 can arrive and has to be caught here.
        if (port == 0 || port > kMaxPort) {
          return "appid_port_map of application " + std::to_string(app.app_id_type()) + ": port " +
                 std::to_string(port) + " is outside 1-65535";
        }
      }
    }
  }
  return "";
}

void AddIpv4Prefix(PaceHostConfigMsg& config, uint32_t host_order, uint32_t length) {
  auto* prefix = config.add_private_ip_prefix();
  prefix->set_ipv4(host_order);
  prefix->set_prefix_length(length);
}

void AddIpv6Prefix(PaceHostConfigMsg& config, const char* text, uint32_t length) {
  unsigned char bytes[kIpv6Bytes];
  // Fills all 16 bytes in network order. The result is not looked at, so the text must be a valid
  // IPv6 literal, as the constants in DefaultConfig are.
  inet_pton(AF_INET6, text, bytes);
  auto* prefix = config.add_private_ip_prefix();
  // The explicit size matters because the address contains zero bytes: fc00:: taken as a C string
  // would end after its first byte.
  prefix->set_ipv6(std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
  prefix->set_prefix_length(length);
}

void AddPorts(talvor::ozn::velkdb::AppIdPortMapMsg* app, PortMapMsg::ProtocolType type,
              std::initializer_list<uint32_t> ports) {
  auto* map = app->add_port_map();
  map->set_type(type);
  for (const uint32_t port : ports) map->add_port(port);
}

// A broker named on the command socket: host, colon, port.
std::string CheckBroker(const std::string& broker) {
  // The last colon splits host from port, so a host with colons of its own still works: [::1]:9092
  // gives port 9092.
  const size_t colon = broker.rfind(':');
  const std::string port = colon == std::string::npos ? "" : broker.substr(colon + 1);
  // At most five digits get through, which keeps std::stoul below from throwing on empty,
  // non-numeric or huge text. 99999 passes here and is refused by the range test.
  const bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  // A colon at position 0 means the host is empty. The digits test must come before the
  // conversions, as the short circuit protects them.
  if (colon == 0 || !digits || std::stoul(port) == 0 || std::stoul(port) > kMaxPort) {
    return "broker \"" + broker + "\" is not server:port with a port of 1-65535";
  }
  return "";
}

}  // namespace

// Returns the first problem found, in the order interval, prefixes, ports, or empty text when
// there is none.
std::string CheckPaceHostConfig(const PaceHostConfigMsg& config) {
  // Apply narrows the interval to 16 bits; without this limit 65546 minutes would turn into 10.
  if (config.flow_collection_interval() > kMaxIntervalMinutes) {
    return "flow_collection_interval " + std::to_string(config.flow_collection_interval()) +
           " minutes is over 65535";
  }
  for (int i = 0; i < config.private_ip_prefix_size(); ++i) {
    if (std::string why = CheckPrefix(config.private_ip_prefix(i), i); !why.empty()) return why;
  }
  return CheckPortMaps(config);
}

bool CDFWPaceConfigProfile::Apply(const PaceHostConfigMsg& config) {
  if (const std::string why = CheckPaceHostConfig(config); !why.empty()) {
    AGG_LOG(OZN_ERROR).tag(kBadInput).put("telvane:PACE host configuration refused: %s", why.c_str());
    return false;
  }
  // Each pointer is a counted copy, so the part outlives a Stop that runs meanwhile. Before Start
  // or after Stop they can be null, hence the tests below.
  const auto sink = manager_.KafkaClient();
  const auto aggregator = manager_.FlowAggregator();
  const auto kif = manager_.KifStats();
  if (sink) sink->Configure(config);
  if (aggregator) aggregator->Configure(config);
  // The fallback covers an absent interval only. An explicit 0 is passed on, and BeginExportCycle
  // then starts no cycles.
  manager_.SetExportInterval(uint16_t(config.has_flow_collection_interval() ? config.flow_collection_interval()
                                                                             : kDefaultIntervalMinutes));
  if (kif) kif->SetEnabled(config.enable_collection());
  return true;
}

// Updates are applied in the order given, so the last accepted one stands. Skipped updates leave
// the current settings alone.
void CDFWPaceConfigProfile::MonitorCallback(const std::vector<ozn::upm::ProfileUpdate>& updates, bool full_sync) {
  AGG_LOG(OZN_DEBUG).put("PaceConfig %s: updates size = %d, is_fullsync = %d.", "MonitorCallback",
                         int(updates.size()), int(full_sync));
  // A full sync that lists nothing means no profile applies to this host, so earlier settings are
  // cleared.
  if (full_sync && updates.empty()) {
    Apply(PaceHostConfigMsg());
    fullSyncDone = true;
    return;
  }
  for (const auto& update : updates) {
    if (update.entity_type != ozn::upm::ENTITY_TN) {
      AGG_LOG(OZN_WARNING).put("UPM service callback with invalid entity type: %d. Ignored", int(update.entity_type));
      continue;
    }
    // An update without new profiles withdraws the configuration.
    if (update.new_profiles.empty()) {
      Apply(PaceHostConfigMsg());
      continue;
    }
    // Later profiles in the same update are not looked at.
    const auto& profile = update.new_profiles.front();
    if (!profile.has_profile_type()) continue;
    if (profile.profile_type() != talvor::ozn::velkdb::PACE_HOST_CONFIG) {
      AGG_LOG(OZN_DEBUG).put("DFW PACE config: unexpected profile type received: %d; ignored.",
                             int(profile.profile_type()));
      continue;
    }
    Apply(profile.pace_host_config());
  }
  // Set even if updates were skipped or refused: it records that the sync arrived, not that it was
  // applied.
  if (full_sync) fullSyncDone = true;
}

PaceHostConfigMsg CDFWPaceConfigProfile::DefaultConfig(const Defaults& defaults, const std::string& broker) {
  PaceHostConfigMsg config;
  config.set_enable_collection(true);
  // A broker from the caller wins over the stored one. If both are empty, no bootstrap server is
  // added.
  const std::string& server = broker.empty() ? defaults.broker : broker;
  if (!server.empty()) config.add_bootstrap_server(server);
  config.set_broker_certificate(defaults.brokerCertificate);
  config.set_trust_store(kTrustStore);
  auto* flows = config.add_topic();
  flows->set_topic_type(talvor::ozn::velkdb::KAFKA_TOPIC_FLOW);
  flows->set_topic_name("raw_flow");
  auto* metrics = config.add_topic();
  metrics->set_topic_type(talvor::ozn::velkdb::KAFKA_TOPIC_FLOW_METRICS);
  metrics->set_topic_name("raw_kifstats");
  // Set explicitly, so the 10 minute fallback in Apply does not come into play.
  config.set_flow_collection_interval(5);
  config.set_max_active_flow_count(100);
  config.set_max_inactive_flow_count(100);
  AddIpv4Prefix(config, 0x0a000000, 8);
  AddIpv4Prefix(config, 0xac100000, 12);
  AddIpv4Prefix(config, 0xc0a80000, 16);
  // IPv6 unique local and link-local addresses.
  AddIpv6Prefix(config, "fc00::", 7);
  AddIpv6Prefix(config, "fe80::", 10);
  auto* ssh = config.add_appid_port_map();
  ssh->set_app_id_type(48);
  AddPorts(ssh, PortMapMsg::PROTOCOL_TCP, {22});
  auto* ftp = config.add_appid_port_map();
  ftp->set_app_id_type(45);
  AddPorts(ftp, PortMapMsg::PROTOCOL_ANY, {21});
  auto* dhcp = config.add_appid_port_map();
  dhcp->set_app_id_type(74);
  AddPorts(dhcp, PortMapMsg::PROTOCOL_UDP, {67, 68});
  auto* dns = config.add_appid_port_map();
  dns->set_app_id_type(65);
  // A port map carries one protocol, so DNS over TCP and UDP takes two.
  AddPorts(dns, PortMapMsg::PROTOCOL_TCP, {53});
  AddPorts(dns, PortMapMsg::PROTOCOL_UDP, {53});
  return config;
}

bool CDFWPaceConfigProfile::ApplyDefaultConfig(bool enable, const std::string& broker) {
  // Switching off applies the empty message, and the broker argument is ignored.
  if (!enable) return Apply(PaceHostConfigMsg());
  // An empty broker is allowed and selects the stored default, so only a given one is checked.
  if (const std::string why = broker.empty() ? "" : CheckBroker(broker); !why.empty()) {
    AGG_LOG(OZN_ERROR).tag(kBadInput).put("telvane:PACE default configuration refused: %s", why.c_str());
    return false;
  }
  return Apply(DefaultConfig(manager_.Defaults(), broker));
}
