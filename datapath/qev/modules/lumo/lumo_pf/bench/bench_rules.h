// Rule sets the engine's benches share.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lumo_pf/pfvar.h"

namespace lumo::testing {

// "a.b.c.d" of a host-order address.
std::string Ip4(uint32_t v);

// `count` rules of host and /24 sources (or any) and destinations with
// service ports, as a distributed firewall holds them, the last a drop.
std::vector<pf_rule> MixedRules(int count, std::mt19937& rng);

}  // namespace lumo::testing
