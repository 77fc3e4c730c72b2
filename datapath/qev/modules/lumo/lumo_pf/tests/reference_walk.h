// A plain rule-by-rule walk with skip steps over the active FILTER rules of
// a ruleset, answering the first rule that matches: the model the fast-path
// lookup is checked and measured against.
#pragma once

#include "lumo_pf/pfvar.h"

namespace lumo::testing {

pf_rule* ReferenceWalk(pfi_kif* kif, pf_ruleset* rs, const pf_pdesc* pd, uint16_t sport, uint16_t dport, int dir);

// A descriptor for a packet of the given addresses (host-order text is
// parsed by the caller) and transport fields.
struct PacketDesc {
  pf_addr src{}, dst{};
  pf_tcphdr tcp{};
  pf_icmphdr icmp{};
  pf_pdesc pd{};
  uint16_t sport = 0, dport = 0;
};
void FillDesc(PacketDesc* p, uint8_t af, uint8_t proto, int dir);

}  // namespace lumo::testing
