/*
 * Finds the first active filter rule that fits a packet descriptor, and fills such descriptors
 * from a caller's transport fields. The walk takes ports as arguments and never reads them from
 * the descriptor's header.
 */
#include "reference_walk.h"

#include <cstring>

namespace lumo::testing {

pf_rule* ReferenceWalk(pfi_kif* kif, pf_ruleset* rs, const pf_pdesc* pd, uint16_t sport, uint16_t dport, int dir) {
  pf_rule* r = rs->rules[PF_RULESET_FILTER].active.ptr->first;
  bool icmp = pd->proto == 1 || pd->proto == 58;
  while (r) {
    // Equality means mismatch: with kif_not set, a matching interface rules the rule out.
    if (pfi_kif_match(r->kif, kif) == (r->kif_not != 0)) {
      r = r->skip[PF_SKIP_IFP];
    } else if (r->direction && r->direction != dir) {
      r = r->skip[PF_SKIP_DIR];
    } else if (r->af && r->af != pd->af) {
      r = r->skip[PF_SKIP_AF];
    } else if ((r->rule_flag & PFRULE_PROTO_VALID) && r->proto != pd->proto) {
      r = r->skip[PF_SKIP_PROTO];
    } else if (!pf_endpoint_match(kif, &r->src, pd->src, pd->af)) {
      r = r->skip[PF_SKIP_SRC_ADDR];
    } else if (r->src.port_op && !pf_match_port(r->src.port_op, r->src.port, r->src.port_range_mask, sport)) {
      r = r->skip[PF_SKIP_SRC_PORTS];
    } else if (!pf_endpoint_match(kif, &r->dst, pd->dst, pd->af)) {
      r = r->skip[PF_SKIP_DST_ADDR];
    } else if (r->dst.port_op && !pf_match_port(r->dst.port_op, r->dst.port, r->dst.port_range_mask, dport)) {
      // Type and code are stored plus one so 0 means any: echo reply, type 0, needs 1. No skip
      // step is used here, so the walk advances one rule.
      r = r->skip[PF_SKIP_DST_PORTS];
    } else if ((r->type && icmp && r->type != pd->icmp_type + 1) || (r->code && icmp && r->code != pd->icmp_code + 1) ||
               ((r->tos & 0xfc) && (r->tos & 0xfc) != (pd->tos & 0xfc))) {
      r = pf_rulequeue::next(r);
    } else {
      return r;
    }
  }
  return nullptr;
}

// The descriptor points into *p, so a copy of *p still refers to the original. Set ports and ICMP
// fields first, since they are copied here.
void FillDesc(PacketDesc* p, uint8_t af, uint8_t proto, int dir) {
  memset(&p->pd, 0, sizeof p->pd);
  p->pd.af = af;
  p->pd.proto = proto;
  p->pd.src = &p->src;
  p->pd.dst = &p->dst;
  p->pd.dir = uint8_t(dir);
  if (proto == 6) {
    p->tcp.th_sport = p->sport;
    p->tcp.th_dport = p->dport;
    p->tcp.th_flags = TH_SYN;
    p->pd.hdr.tcp = &p->tcp;
  } else if (proto == 1 || proto == 58) {
    p->pd.hdr.icmp = &p->icmp;
    p->pd.icmp_type = p->icmp.icmp_type;
    p->pd.icmp_code = p->icmp.icmp_code;
  }
}

}  // namespace lumo::testing
