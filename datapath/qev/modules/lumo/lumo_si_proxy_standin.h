// Stand-ins of what the proxy needs from the service-insertion tables and
// the service path module; tests fill them. They go when the tables land
// (the NSH table and the static proxy configurations are theirs).
#pragma once

#include <cstdint>

#include "hxk/pkt.h"
#include "lumo_si_internal.h"

namespace lumo {

// An NSH-table entry {SPI in table form, SI} -> next hop (kSiNshRedirect or kSiNshCopy).
void LumoSiStandinSetNsh(uint32_t tableSpi, uint8_t si, const uint8_t mac[6], uint32_t kind);
// The static proxy configuration of a MAC.
void LumoSiStandinSetProxyConfig(const uint8_t mac[6], const SIStaticProxyConfig& cfg);
// Forgets every entry of both.
void LumoSiStandinClear();
// Number of NSH-table lookups made so far.
uint64_t LumoSiStandinNshLookups();

// The service path module's two exports; bound from the loaded "oznt-spf"
// unless a host without it sets its own.
struct LumoSpfOps {
  HXK_ReturnStatus (*set)(hxk_Pkt*, const uint8_t*, const uint8_t*, uint8_t);
  HXK_ReturnStatus (*getRef)(hxk_Pkt*, uint8_t**, uint8_t**, uint8_t*);
};
void LumoSiSetSpfOps(const LumoSpfOps* ops);

}  // namespace lumo
