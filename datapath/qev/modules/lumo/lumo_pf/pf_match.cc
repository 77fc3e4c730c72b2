// Rule-matching primitives shared by the rule walks and the fast path:
// masked addresses, port operators, tags, wrapper comparison, skip steps and
// stepping into and out of anchors.
#include <cstring>

#include "pf_table.h"
#include "pfvar.h"

namespace lumo {

// Decides whether a packet's fields satisfy a rule and moves a rule walk through nested rulesets.
// pf_endpoint_match combines the address tests for one side of a rule, and pf_match_port tests a
// port against an operator. pf_calc_skip_steps links each rule to the next one that differs in a
// given field, so that a walk can jump over rules bound to fail the same way. During a walk
// pf_walk_take records a match or enters an anchor, and pf_step_out_of_anchor resumes the parent
// once a ruleset runs out. Both step functions share the frame stack in pf_walk, so one walk
// object belongs to one walk at a time.
int pf_match_addr(uint8_t neg, const pf_addr* a, const pf_addr* m, const pf_addr* b, uint8_t af) {
  bool match;
  switch (af) {
    case PF_AF_INET:
      match = ((a->addr32[0] ^ b->addr32[0]) & m->addr32[0]) == 0;
      break;
    case PF_AF_INET6:
      match = true;
      for (int i = 0; i < 4; ++i) match = match && ((a->addr32[i] ^ b->addr32[i]) & m->addr32[i]) == 0;
      break;
    case PF_AF_LINK:
      match = ((a->addr32[0] ^ b->addr32[0]) & m->addr32[0]) == 0 &&
              ((a->addr16[2] ^ b->addr16[2]) & m->addr16[2]) == 0;
      break;
    default:
      match = false;
  }
  return (match ? 1 : 0) ^ (neg ? 1 : 0);
}

// p and the port cells are in network order. Equality works on the raw values, while ordering
// tests need the swapped ones. An unknown operator matches nothing.
int pf_match_port(uint8_t op, const uint16_t* ports, uint16_t range_mask, uint16_t p) {
  uint16_t hp = pf_ntohs(p);
  uint16_t a1 = pf_ntohs(ports[0]), a2 = pf_ntohs(ports[1]);
  switch (op) {
    case PF_OP_IRG:
      // Both ends are excluded here: 80 and 90 match 81 to 89. PF_OP_RRG includes both ends, and
      // PF_OP_XRG matches only what lies outside them, such as 79 or 91.
      return a1 < hp && hp < a2;
    case PF_OP_EQ:
      return p == ports[0];
    case PF_OP_NE:
      return p != ports[0];
    case PF_OP_LT:
      return hp < a1;
    case PF_OP_LE:
      return hp <= a1;
    case PF_OP_GT:
      return hp > a1;
    case PF_OP_GE:
      return hp >= a1;
    case PF_OP_XRG:
      return hp < a1 || hp > a2;
    case PF_OP_RRG:
      return a1 <= hp && hp <= a2;
    case PF_OP_LIST:
    case PF_OP_NOTLIST: {
      // For the list operators cell 0 is a count in host order and the ports start at cell 1. The
      // cap of 15 keeps a larger count from running past the cells a list may use.
      int n = ports[0] > 15 ? 15 : ports[0];
      bool found = false;
      for (int i = 1; i <= n && !found; ++i) found = ports[i] == p;
      // Yields found for the plain list and its opposite for the negated one, so an empty negated
      // list matches every port.
      return (op == PF_OP_LIST) == found;
    }
    case PF_OP_RANGELIST:
    case PF_OP_NOTRANGELIST: {
      int n = ports[0] > 15 ? 15 : ports[0];
      bool found = false;
      for (int i = 1; i <= n && !found; ++i) {
        // Bit i-1 of the mask says that cell i opens a range closed by cell i+1. With cells 3, 80,
        // 100, 443 and mask 1, port 90 falls in the first range; port 443 fails it, the extra step
        // passes over the 100, and cell 3 matches alone. A range bit on the last entry has no
        // partner, so that entry counts as a single port.
        if ((range_mask & (1u << (i - 1))) && i < n) {
          found = pf_ntohs(ports[i]) <= hp && hp <= pf_ntohs(ports[i + 1]);
          ++i;
        } else {
          found = ports[i] == p;
        }
      }
      return (op == PF_OP_RANGELIST) == found;
    }
    default:
      return 0;
  }
}

int pf_tag_packet(mbuf* m, pf_mtag* pftag, int tag, int rtableid) {
  // Tags start at 1 but routing table 0 is a real number, hence the different tests for "nothing
  // to set".
  if (tag <= 0 && rtableid < 0) return 0;
  if (!pftag) pftag = pf_get_mtag(m);
  if (tag > 0) pftag->tag = uint16_t(tag);
  if (rtableid >= 0) {
    // The number goes into the top four flag bits, so 2 becomes 0x20000000. The full value is kept
    // only in the tag.
    pftag->rtable_id = rtableid;
    // The routing-table number shares bit 28 with the must-checksum mark,
    // which it must not clear.
    m->m_flags = (m->m_flags & 0x0fffffffu) | (uint32_t(rtableid) << 28) | (m->m_flags & M_MUSTCSUM);
  }
  return 0;
}

// Returns 1 when the two differ. Tables and dynamic addresses are compared by pointer, and a
// masked address by all its bytes, so two spellings of one network count as different. For skip
// steps that only shortens a jump.
int pf_addr_wrap_neq(const pf_addr_wrap* a, const pf_addr_wrap* b) {
  if (a->type != b->type) return 1;
  switch (a->type) {
    case PF_ADDR_ADDRMASK:
      return memcmp(&a->v.a, &b->v.a, sizeof a->v.a) != 0;
    case PF_ADDR_NOROUTE:
    case PF_ADDR_URPFFAILED:
      return 0;
    case PF_ADDR_DYNIFTL:
      return a->p.dyn != b->p.dyn;
    case PF_ADDR_TABLE:
      return a->p.tbl != b->p.tbl;
    case PF_ADDR_RTLABEL:
      return memcmp(a->v.rtlabelname, b->v.rtlabelname, 4) != 0;
    default:
      printf("%s: invalid address type: %d\n", "pf_addr_wrap_neq", a->type);
      return 1;
  }
}

namespace {

// Answers true for a field it does not know, which ends the run and prevents a skip.
bool Differs(const pf_rule* cur, const pf_rule* prev, int field) {
  switch (field) {
    case PF_SKIP_IFP:
      return cur->kif != prev->kif || cur->kif_not != prev->kif_not;
    case PF_SKIP_DIR:
      return cur->direction != prev->direction;
    case PF_SKIP_AF:
      return cur->af != prev->af;
    case PF_SKIP_PROTO: {
      bool a = cur->rule_flag & PFRULE_PROTO_VALID, b = prev->rule_flag & PFRULE_PROTO_VALID;
      // The protocol number counts only when both rules mark it valid; two rules without a valid
      // protocol are equal whatever the number holds.
      return a != b || (a && cur->proto != prev->proto);
    }
    case PF_SKIP_SRC_ADDR:
      return cur->src.neg != prev->src.neg || pf_addr_wrap_neq(&cur->src.addr, &prev->src.addr);
    case PF_SKIP_SRC_PORTS:
      return cur->src.port_op != prev->src.port_op || memcmp(cur->src.port, prev->src.port, sizeof cur->src.port);
    case PF_SKIP_DST_ADDR:
      return cur->dst.neg != prev->dst.neg || pf_addr_wrap_neq(&cur->dst.addr, &prev->dst.addr);
    case PF_SKIP_DST_PORTS:
      return cur->dst.port_op != prev->dst.port_op || memcmp(cur->dst.port, prev->dst.port, sizeof cur->dst.port);
  }
  return true;
}

}  // namespace

// head[i] is the first rule of the current run that agrees on field i. When a rule breaks the run,
// every rule in it gets skip[i] set to that rule. For TCP, TCP, UDP the first two point to the
// third, and the third gets null. An empty queue does nothing. The links are raw pointers into the
// queue, so they must be computed again after rules change.
void pf_calc_skip_steps(pf_rulequeue* rules) {
  pf_rule* head[PF_SKIP_COUNT];
  pf_rule* cur = rules->first;
  for (int i = 0; i < PF_SKIP_COUNT; ++i) head[i] = cur;
  pf_rule* prev = cur;
  for (cur = cur ? pf_rulequeue::next(cur) : nullptr; cur; prev = cur, cur = pf_rulequeue::next(cur)) {
    for (int i = 0; i < PF_SKIP_COUNT; ++i) {
      if (!Differs(cur, prev, i)) continue;
      for (pf_rule* r = head[i]; r != cur; r = pf_rulequeue::next(r)) r->skip[i] = cur;
      head[i] = cur;
    }
  }
  for (int i = 0; i < PF_SKIP_COUNT; ++i) {
    for (pf_rule* r = head[i]; r; r = pf_rulequeue::next(r)) r->skip[i] = nullptr;
  }
}

// Returns 1 when a quick rule ends the walk and 0 when it goes on. An anchor rule is entered
// rather than recorded. Later matches overwrite earlier ones, so without quick the last matching
// rule wins.
int pf_walk_take(pfi_kif* kif, pf_walk* w, pf_ruleset** rs, int n, pf_rule** r, pf_rule** a, int* match,
                 pf_rule** rm, pf_rule** am, pf_ruleset** rsm) {
  if ((*r)->anchor) {
    pf_step_into_anchor(kif, w, rs, n, r, a, match);
    return 0;
  }
  *match = 1;
  *rm = *r;
  *am = *a;
  *rsm = *rs;
  if ((*r)->quick) return 1;
  *r = pf_rulequeue::next(*r);
  return 0;
}

void pf_step_into_anchor(pfi_kif* kif, pf_walk* w, pf_ruleset** rs, int n, pf_rule** r, pf_rule** a,
                         int* match) {
  if (match) *match = 0;
  // With the stack full the anchor is passed over and the walk goes on at the next rule; no frame
  // is pushed, so the depth stays balanced.
  if (w->depth >= PF_ANCHOR_STACK_MAX) {
    printf("%s: stack overflow\n", "pf_step_into_anchor");
    *r = pf_rulequeue::next(*r);
    return;
  }
  // Set only at the outermost level, so *a keeps naming the top-level anchor rule while the walk
  // is in nested ones.
  if (w->depth == 0 && a) *a = *r;
  pf_anchor_stackframe* f = &w->stack[w->depth++];
  f->rs = *rs;
  f->r = *r;
  f->match = 0;
  if ((*r)->anchor_wildcard) {
    f->children = &(*r)->anchor->children;
    f->child = f->children->min();
    // A wildcard anchor without children leaves its frame on the stack with a null rule;
    // pf_step_out_of_anchor then pops it and moves on to the rule after the anchor.
    if (!f->child) {
      *r = nullptr;
      return;
    }
    *rs = &f->child->ruleset;
  } else {
    f->children = nullptr;
    f->child = nullptr;
    *rs = &(*r)->anchor->ruleset;
  }
  *r = (*rs)->rules[n].active.ptr->first;
}

// Called when the current ruleset is used up. It moves to the next child of a wildcard anchor or
// pops frames until it finds a rule. *r is null on return only when the whole walk is over. The
// result is the quick flag of an anchor rule inside which something matched.
int pf_step_out_of_anchor(pfi_kif* kif, pf_walk* w, pf_ruleset** rs, int n, pf_rule** r, pf_rule** a,
                          int* match) {
  int quick = 0;
  do {
    if (w->depth <= 0) break;
    pf_anchor_stackframe* f = &w->stack[w->depth - 1];
    if (f->children && f->child) {
      // The match is kept in the frame because *match is cleared for the next child; otherwise a
      // match in an early child would be forgotten when the anchor is finally left.
      if (match && *match) {
        f->match = 1;
        *match = 0;
      }
      f->child = pf_anchor_node::next(f->child);
      if (f->child) {
        *rs = &f->child->ruleset;
        *r = (*rs)->rules[n].active.ptr->first;
        if (*r) break;
        // Inside do-while this jumps to the condition. *r is null here, so the loop goes around
        // and tries the following child.
        continue;
      }
    }
    w->depth--;
    if (w->depth == 0 && a) *a = nullptr;
    *rs = f->rs;
    if (f->match || (match && *match)) quick = f->r->quick;
    *r = pf_rulequeue::next(f->r);
  } while (!*r);
  return quick;
}

// Returns 1, meaning that a route exists. The no-route and reverse-path cases of pf_endpoint_match
// therefore fail unless the rule negates them.
int pf_routable(const pf_addr*, uint8_t, pfi_kif*) {
  printf("%s: should not be hit by pktfil\n", "pf_routable");
  return 1;
}

int pf_rtlabel_match(const pf_addr*, uint8_t, const pf_addr_wrap*) {
  printf("%s: should not be called for pktfil\n", "pf_rtlabel_match");
  return 0;
}

bool pf_endpoint_match(pfi_kif* kif, const pf_rule_addr* ep, const pf_addr* a, uint8_t af) {
  bool fail;
  switch (ep->addr.type) {
    case PF_ADDR_ADDRMASK: {
      const pf_addr* m = &ep->addr.v.a.mask;
      // A zero mask stands for any address and skips the comparison.
      bool any = af == PF_AF_INET ? m->addr32[0] == 0 : pf_addr_isnull(m, PF_AF_INET6);
      fail = !any && !pf_match_addr(0, &ep->addr.v.a.addr, m, a, af);
      break;
    }
    case PF_ADDR_NOROUTE:
      fail = pf_routable(a, af, nullptr) != 0;
      break;
    case PF_ADDR_URPFFAILED:
      fail = pf_routable(a, af, kif) != 0;
      break;
    case PF_ADDR_RTLABEL:
      fail = !pf_rtlabel_match(a, af, &ep->addr);
      break;
    case PF_ADDR_TABLE:
      fail = !ep->addr.p.tbl || !pfr_match_addr(ep->addr.p.tbl, a, af);
      break;
    default:
      // Dynamic addresses are not loaded by this engine yet.
      fail = true;
  }
  // Negation turns the outcome around, also for a null table or an address type that cannot be
  // tested: a failed test matches when neg is set.
  return fail == (ep->neg != 0);
}

}  // namespace lumo
