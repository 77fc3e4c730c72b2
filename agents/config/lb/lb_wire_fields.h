// Store values in the wire forms of the configuration-update message:
// uuids as four host-order words, addresses and ports in network order,
// names cut to fit with their NUL.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "agents/config/lb/lb_update_cache.h"
#include "agents/config/runtime/logger.h"

namespace CfgAgent::lbwire {

inline lumo::l4lb_uuid Wire(const UuidKey& key) {
  return lumo::l4lb_uuid{{uint32_t(key.left >> 32), uint32_t(key.left), uint32_t(key.right >> 32), uint32_t(key.right)}};
}

inline void PutUuid(uint8_t* at, const UuidKey& key) {
  const lumo::l4lb_uuid u = Wire(key);
  std::memcpy(at, &u, sizeof u);
}

inline void PutName(char (&to)[lumo::kLbNameLen], const std::string& name) {
  std::memcpy(to, name.data(), std::min(name.size(), lumo::kLbNameLen - 1));
}

std::string Ipv4Text(uint32_t ipv4);
// The four 32-bit words of an IPv6 value, in network order.
std::string Ipv6Text(const std::string& bytes);

// Fills the address and its IPv4 flag from a store address or prefix;
// false when it holds neither form. `what` starts the debug line.
template <class Address>
bool PutAddress(const Address& from, uint8_t* addr, uint8_t* isIpv4, const std::string& what) {
  if (from.has_ipv4()) {
    *isIpv4 = 1;
    const uint32_t wire = htonl(from.ipv4());
    std::memcpy(addr, &wire, sizeof wire);
    CFGAGENT_LOG(LEVEL_DEBUG, "%1ipv4, addr = %2", what, Ipv4Text(from.ipv4()));
    return true;
  }
  if (!from.has_ipv6()) return false;
  *isIpv4 = 0;
  const std::string& bytes = from.ipv6();
  std::memcpy(addr, bytes.data(), std::min<size_t>(bytes.size(), 16));
  if (bytes.size() == 16) {
    CFGAGENT_LOG(LEVEL_DEBUG, "%1ipv6, %2", what, Ipv6Text(bytes));
  } else {
    CFGAGENT_LOG(LEVEL_DEBUG, "%1ipv6, %2, size %3", what, Ipv6Text(bytes), static_cast<unsigned long>(bytes.size()));
  }
  return true;
}

// A port text as a host-order number; false, with an error line for the
// entry, when it is not one.
bool ReadPort(const ConfigUpdateEntry& entry, const std::string& text, uint16_t* port);
// A timeout text as a number of at most INT32_MAX; false, with an error
// line for the entry, when it is not one.
bool ReadTimeout(const ConfigUpdateEntry& entry, const std::string& text, uint32_t* timeout);

}  // namespace CfgAgent::lbwire
