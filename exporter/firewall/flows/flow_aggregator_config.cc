// The aggregator's configuration from the host's flow-analytics profile and
// its private address ranges.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "exporter/aggsvc/base/agg_log.h"
#include "fwflows/flow_aggregator.h"
#include "lumofw/exceptions.h"

using namespace LumoFirewall;

namespace {

// Upper bound on the prefixes and on the application entries taken from one message; entries
// beyond it are ignored without a log line.
constexpr int kMaxConfigEntries = 65535;
constexpr size_t kIPv6Bytes = 16;

// Copies rather than casts, because the bytes may come from a message string with no particular
// alignment.
in6_addr V6(const uint8_t bytes[16]) {
  in6_addr a;
  std::memcpy(&a, bytes, sizeof a);
  return a;
}

// Runs `add`; a refusal is logged with the given texts and leaves the
// address out, the configuration goes on.
template <class Add>
void Guarded(Add&& add, const char* libraryText, const char* stdText, const char* unknownText) {
  // The library's exception has its own handler first because its text also takes the return code.
  // The first text must hold %u and %s, the second one %s; the third is passed as an argument and
  // needs no placeholder.
  try {
    add();
  } catch (const CLumoFWException& e) {
    AGG_LOG(ozn::OZN_WARNING).put(libraryText, unsigned(e.retcode()), e.what());
  } catch (const std::exception& e) {
    AGG_LOG(ozn::OZN_INFO).put(stdText, e.what());
  } catch (...) {
    AGG_LOG(ozn::OZN_WARNING).put("%s", unknownText);
  }
}

}  // namespace

void CDFWFlowAggregator::AddPrivateIPv4Locked(uint32_t networkOrder, uint8_t prefixLength) {
  Guarded(
      [&] {
        in_addr a{networkOrder};
        if (prefixLength > 0) {
          v4Cidr.insert(std::make_shared<CLumoFWAddressIPv4CIDR>(a, prefixLength, false));
        } else {
          v4Ip.insert(std::make_shared<CLumoFWAddressIPv4>(a, false));
        }
      },
      "telvane:V4 mask error %u: %s", "telvane:Set Mask4 Caught std exception %s",
      "telvane:Set Mask4 Caught unknown exception");
}

// Unlike the IPv4 variant, this one does not turn length 0 into a host. ConfigurePrefixes makes
// that choice and sends such entries to AddPrivateIPv6Locked.
void CDFWFlowAggregator::AddPrivateIPv6PrefixLocked(const uint8_t address[16], uint8_t prefixLength) {
  Guarded([&] { v6Cidr.insert(std::make_shared<CLumoFWAddressIPv6CIDR>(V6(address), prefixLength, false)); },
          "telvane:V6 mask error %u: %s", "telvane:Set Mask Caught std exception %s",
          "telvane:Set Mask Caught unknown exception");
}

void CDFWFlowAggregator::AddPrivateIPv6Locked(const uint8_t address[16]) {
  Guarded([&] { v6Ip.insert(std::make_shared<CLumoFWAddressIPv6>(V6(address), false)); },
          "telvane:V6 error %u: %s", "telvane:Set IP6 Caught std exception %s",
          "telvane:Set IP6 Caught unknown exception");
}

void CDFWFlowAggregator::ClearPrivateAddressesLocked() {
  v4Cidr.clear();
  v4Ip.clear();
  v6Cidr.clear();
  v6Ip.clear();
}

void CDFWFlowAggregator::AddPrivateIPv4(uint32_t networkOrder, uint8_t prefixLength) {
  Locks::ScopedLock hold(lock);
  AddPrivateIPv4Locked(networkOrder, prefixLength);
}

void CDFWFlowAggregator::AddPrivateIPv6Prefix(const uint8_t address[16], uint8_t prefixLength) {
  Locks::ScopedLock hold(lock);
  AddPrivateIPv6PrefixLocked(address, prefixLength);
}

void CDFWFlowAggregator::AddPrivateIPv6(const uint8_t address[16]) {
  Locks::ScopedLock hold(lock);
  AddPrivateIPv6Locked(address);
}

void CDFWFlowAggregator::ClearPrivateAddresses() {
  Locks::ScopedLock hold(lock);
  ClearPrivateAddressesLocked();
}

bool CDFWFlowAggregator::IsPrivateIPv4(uint32_t networkOrder, bool* broadcast) {
  Locks::ScopedLock hold(lock);
  return IsPrivateIPv4Locked(networkOrder, broadcast);
}

// Works in network order throughout, so addresses and masks are compared without swapping. The
// first matching prefix ends the search, and the broadcast test is made against that prefix alone;
// a match in the host list leaves broadcast false.
bool CDFWFlowAggregator::IsPrivateIPv4Locked(uint32_t address, bool* broadcast) const {
  *broadcast = false;
  for (const auto& prefix : v4Cidr) {
    in_addr network{}, mask{};
    unsigned char length = 0;
    prefix->getAddress(&network, &length, &mask);
    if ((address & mask.s_addr) != (network.s_addr & mask.s_addr)) continue;
    // A /32 has no host part: its one address counts as its broadcast.
    if ((address & ~mask.s_addr) == ~mask.s_addr) *broadcast = true;
    return true;
  }
  for (const auto& host : v4Ip) {
    in_addr a{};
    host->getAddress(&a);
    if (a.s_addr == address) return true;
  }
  return false;
}

bool CDFWFlowAggregator::IsPrivateIPv6(const uint8_t address[16]) {
  Locks::ScopedLock hold(lock);
  return IsPrivateIPv6Locked(address);
}

// Compares whole 32-bit words first and then the remaining bits of one more word. The single hosts
// are tried only when no prefix matched.
bool CDFWFlowAggregator::IsPrivateIPv6Locked(const uint8_t address[16]) const {
  uint32_t words[4];
  std::memcpy(words, address, sizeof words);
  for (const auto& prefix : v6Cidr) {
    in6_addr network{};
    unsigned char length = 0;
    prefix->getAddress(&network, &length);
    uint32_t net[4];
    std::memcpy(net, &network, sizeof net);
    // Length 48 gives one whole word and 16 bits: the first word must be equal, and the second is
    // compared under 0xffff0000. Length 128 gives four words and no bits.
    const unsigned whole = length / 32, bits = length % 32;
    if (!std::equal(words, words + whole, net)) continue;
    // With no bits left the shift below would be by 32, which is undefined, and for length 128 the
    // index would lie past the fourth word.
    if (bits) {
      const uint32_t top = ~uint32_t{0} << (32 - bits);
      // The mask selects leading bits, so both words go to host order first.
      if ((ntohl(words[whole]) & top) != (ntohl(net[whole]) & top)) continue;
    }
    return true;
  }
  for (const auto& host : v6Ip) {
    in6_addr a{};
    host->getAddress(&a);
    if (std::memcmp(&a, address, 16) == 0) return true;
  }
  return false;
}

// Adds to the address sets without clearing them; Configure does that beforehand under the same
// lock.
void CDFWFlowAggregator::ConfigurePrefixes(const PaceHostConfigMsg& config) {
  const int n = std::min(config.private_ip_prefix_size(), kMaxConfigEntries);
  for (int i = 0; i < n; ++i) {
    const auto& prefix = config.private_ip_prefix(i);
    // An absent length becomes 0, which both families treat as a single host address.
    const uint8_t length = prefix.has_prefix_length() ? uint8_t(prefix.prefix_length()) : 0;
    if (prefix.has_ipv4()) {
      // The message holds IPv4 addresses in host order, while the address sets and the lookups use
      // network order.
      AddPrivateIPv4Locked(htonl(prefix.ipv4()), length);
    } else if (prefix.has_ipv6()) {
      // A field shorter than an address would be read past its end.
      if (prefix.ipv6().size() < kIPv6Bytes) {
        AGG_LOG(ozn::OZN_WARNING).put("telvane:Private IPv6 prefix %d of %zu bytes skipped.", i, prefix.ipv6().size());
        continue;
      }
      const auto* bytes = reinterpret_cast<const uint8_t*>(prefix.ipv6().data());
      if (length > 0) {
        AddPrivateIPv6PrefixLocked(bytes, length);
      } else {
        AddPrivateIPv6Locked(bytes);
      }
    }
  }
}

// Replaces the whole map, so applications missing from the new message lose their ports. If an
// application, or a protocol within one entry, occurs twice, the later list wins.
void CDFWFlowAggregator::ConfigureAppPorts(const PaceHostConfigMsg& config) {
  appIdPortMap.clear();
  const int n = std::min(config.appid_port_map_size(), kMaxConfigEntries);
  for (int i = 0; i < n; ++i) {
    const auto& entry = config.appid_port_map(i);
    if (entry.port_map_size() == 0) continue;
    std::map<int, std::list<uint32_t>> byProtocol;
    for (const auto& map : entry.port_map()) {
      // An empty list is left out so that the lookup can fall back to the list for any protocol.
      if (map.port_size() == 0) continue;
      byProtocol[int(map.type())] = std::list<uint32_t>(map.port().begin(), map.port().end());
    }
    appIdPortMap[entry.app_id_type()] = std::move(byProtocol);
  }
}

// A setting missing from the message goes to its default, not to its previous value. The address
// ranges and the port map are rebuilt each time.
int CDFWFlowAggregator::Configure(const PaceHostConfigMsg& config) {
  // These two locals carry the results out of the locked block for the calls that follow it.
  uint8_t copyMode = 0;
  uint16_t interval = 0;
  {
    Locks::ScopedLock hold(lock);
    ClearPrivateAddressesLocked();
    if (config.has_enable_collection()) {
      enabledFlag = config.enable_collection() ? 1 : 0;
      // With the collection field present, the copy mode is on unless the message explicitly
      // switches it off; without that field it stays 0.
      copyMode = config.has_enable_l7_always_on() ? (config.enable_l7_always_on() ? 1 : 0) : 1;
    } else {
      enabledFlag = 0;
      vmUuidCache.clear();
      lspUuidCache.clear();
    }
    exportInterval = config.has_flow_collection_interval() ? uint16_t(config.flow_collection_interval())
                                                           : fwflows::kDefaultExportMinutes;
    // Half the export interval in minutes, but at least 2: an interval of 10 gives 5, and 1 or 5
    // gives 2. TakeActive uses it as the age a flow must exceed.
    longLivedInterval = std::max<uint16_t>(exportInterval / 2, 2);
    interval = exportInterval;
    maxActiveFlows = config.has_max_active_flow_count() ? config.max_active_flow_count()
                                                        : fwflows::kDefaultMaxActiveFlows;
    maxAggregatedFlows = config.has_max_inactive_flow_count() ? config.max_inactive_flow_count()
                                                              : fwflows::kDefaultMaxAggregatedFlows;
    ConfigurePrefixes(config);
    ConfigureAppPorts(config);
    AGG_LOG(ozn::OZN_INFO).put("telvane:Added %u APP-ID Port Map entries.", unsigned(appIdPortMap.size()));
  }
  // The hooks run after the lock is released, so one that calls back into the aggregator does not
  // meet a lock held here.
  if (hooks_.exportIntervalChanged) hooks_.exportIntervalChanged(interval);
  AGG_LOG(ozn::OZN_INFO).put("telvane:Configurng L7 copy mode: %d.", int(copyMode));
  SetL7CopyMode(copyMode != 0);
  return 0;
}
