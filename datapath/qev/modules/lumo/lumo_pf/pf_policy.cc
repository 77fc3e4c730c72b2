// Fast-path policy lookup: candidates from the index (addresses, ports,
// wildcards) merged in rule order, the exact-match filter, the attribute
// phase, the layer-3 jump rule and the verdict pair.  Runs on the packet
// path under the rules lock and the task lock, both shared; candidate nodes
// come from their zone without waiting.
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "pf_table.h"

namespace lumo {

namespace {

// Starting value of the lowest matching rule number in AttributePhase. A rule is dropped
// unevaluated when its number is at or above the current best, so rule numbers have to stay below
// this value to be considered.
constexpr uint32_t kBestSentinel = 0x7ffffff;
// Capacity of each array of index entries covering one address. A negative count from
// pfp_lookup_addrs ends the whole lookup, because a truncated set could hide the rule that should
// win.
constexpr int kMaxCover = 32;

// Takes a node from the zone without waiting, so null is an ordinary outcome that callers must
// handle. The link and both table tokens are cleared here because the zone is not asked for zeroed
// memory.
pf_fp_rule_node* NewNode(pf_rule* r, uint32_t flags) {
  auto* n = static_cast<pf_fp_rule_node*>(uma_zalloc(pf_fp_rule_node_pl, M_NOWAIT));
  if (!n) return nullptr;
  n->flags = flags;
  n->link.next = n->link.prev = nullptr;
  n->rule = r;
  n->src_ke = n->dst_ke = nullptr;
  return n;
}

// The candidate list of one ruleset while it is being built. max_nr is the number of the last rule
// in the list and means something only when have_max is set, since 0 could be a real rule number.
struct Candidates {
  pf_fp_rlist* list;
  bool have_max;
  uint32_t max_nr;
  // Where the last merge of the current chain landed.  Chains list their
  // rules in ascending number, so a walk that starts here finds the same
  // place as a walk from the head, and a chain merges in one pass.
  pf_fp_rule_node* hint;
};

// Keeps the list in ascending rule number, one node per rule.  A table
// candidate also records that its table holds the packet's address.
bool Merge(Candidates* c, pf_rule* r, uint32_t flags, const char* step, int side = 0, const void* ke = nullptr) {
  pf_rnode_list& l = rnodes(c->list);
  // Flags accumulate, so a rule reached by both source address and destination port keeps one node
  // carrying both marks. A token is written only when there is one, so a later merge without a
  // table does not erase an earlier table hit.
  auto note = [&](pf_fp_rule_node* n) {
    n->flags |= flags;
    if (ke) (side == PFFE_SRC ? n->src_ke : n->dst_ke) = ke;
  };
  // A rule beyond the current maximum goes straight to the tail without a walk. That shortcut is
  // right only while max_nr equals the last node's number.
  if (!c->have_max || r->nr > c->max_nr) {
    pf_fp_rule_node* n = NewNode(r, 0);
    if (!n) {
      printf(ke ? "%s: malloc failed for fast path ktalbe node in intert tail\n"
                : "%s: Malloc failed for insert at tail rlist rule %d\n",
             step, int(r->rule_id));
      return false;
    }
    note(n);
    l.insert_tail(n);
    c->list->count++;
    c->have_max = true;
    c->max_nr = r->nr;
    c->hint = n;
    return true;
  }
  // A hint left by another chain may already lie past this rule. Starting there would miss the
  // right place, so the walk falls back to the head unless the hint's number is at or below the
  // new one.
  pf_fp_rule_node* n = c->hint && c->hint->rule->nr <= r->nr ? c->hint : l.first;
  for (; n; n = pf_rnode_list::next(n)) {
    if (n->rule->nr == r->nr) {
      note(n);
      c->hint = n;
      return true;
    }
    if (n->rule->nr > r->nr) {
      pf_fp_rule_node* nw = NewNode(r, 0);
      if (!nw) {
        printf(ke ? "%s: malloc failed for fast path ktalbe node in intert before\n"
                  : "%s: Malloc failed for insert before rlist rule %d\n",
               step, int(r->rule_id));
        return false;
      }
      note(nw);
      l.insert_before(n, nw);
      c->list->count++;
      c->hint = nw;
      return true;
    }
  }
  return true;
}

// Unlinks the head until the list is empty; each node leaves the list before it returns to the
// zone, so no link is read from a freed node. The list header survives with a count of 0.
void FreeNodes(pf_fp_rlist* l) {
  pf_rnode_list& nodes = rnodes(l);
  while (pf_fp_rule_node* n = nodes.first) {
    nodes.remove(n);
    uma_zfree(pf_fp_rule_node_pl, n);
  }
  l->count = 0;
}

// Logs the failure and returns false; pfp_policy_lookup ignores that value and returns -1 itself.
bool Fail(const char* step) {
  printf("%s: fastpath lookup failed\n", step);
  return false;
}

// An endpoint test; a table candidate's entry answers for its table.
bool EndpointOk(pfi_kif* kif, const pf_rule_addr* ep, const pf_addr* a, uint8_t af, const void* ke) {
  if (ke && ep->addr.type == PF_ADDR_TABLE) {
    if (pfr_ktable* t = pfr_active_table(ep->addr.p.tbl)) pf_counter_inc(t->match);
    return ep->neg == 0;
  }
  return pf_endpoint_match(kif, ep, a, af);
}

// Failed exact-match tests as trace bits; 0 when the rule matches.
uint32_t ExactMatch(pfi_kif* kif, const pf_fp_rule_node* node, const pf_pdesc* pd, uint16_t sport, uint16_t dport,
                    int dir) {
  const pf_rule* r = node->rule;
  // Fails when the interface comparison and the negation flag agree: a match on a negated
  // interface, or a mismatch on a plain one.
  if (pfi_kif_match(r->kif, kif) == (r->kif_not != 0)) return 0x40000;
  if (r->direction && r->direction != dir) return 0x400;
  if (r->af && r->af != pd->af) return 0x200;
  if ((r->rule_flag & PFRULE_PROTO_VALID) && r->proto != pd->proto) return 0x100;
  if (!EndpointOk(kif, &r->src, pd->src, pd->af, node->src_ke)) return 0x1;
  if (r->src.port_op && !pf_match_port(r->src.port_op, r->src.port, r->src.port_range_mask, sport)) return 0x4;
  if (!EndpointOk(kif, &r->dst, pd->dst, pd->af, node->dst_ke)) return 0x2;
  if (r->dst.port_op && !pf_match_port(r->dst.port_op, r->dst.port, r->dst.port_range_mask, dport)) return 0x8;
  if (r->dst.ctl_port_op && !pf_match_port(r->dst.ctl_port_op, &r->dst.ctl_port, 0, pd->ctrl)) return 0x10;
  bool icmp = pd->proto == IPPROTO_ICMP || pd->proto == IPPROTO_ICMPV6;
  // Type and code are kept in the rule plus one, leaving 0 to mean "any". A rule for type 8 holds
  // 9 and matches a packet whose icmp_type is 8, as 8 + 1 = 9. Packets of other protocols skip
  // both tests.
  if (r->type && icmp && r->type != pd->icmp_type + 1) return 0x1000;
  if (r->code && icmp && r->code != pd->icmp_code + 1) return 0x2000;
  // The low two bits are masked off on both sides, so a rule value of 0xb8 also matches a packet
  // carrying 0xb9. A rule whose upper six bits are zero does not test the field.
  if ((r->tos & 0xfc) && (r->tos & 0xfc) != (pd->tos & 0xfc)) return 0x10000;
  if (r->rule_flag & PFRULE_NOFASTPATH) return 0x20000;
  // The random draw comes last, so it is made only for packets that passed every other test. A
  // prob of 0x80000000 keeps about half of them, and 0 disables the draw.
  if (r->prob && arc4random() >= r->prob) return 0x80000;
  return 0;
}

// A caller that supplies a time has the rule judged at that moment; otherwise the current time is
// read. Only whole seconds reach the schedule lookup.
bool TimeActive(pfi_kif* kif, const pf_rule* r, const void* time_ctx) {
  hxk_TimeVal now{};
  if (time_ctx) {
    now = *static_cast<const hxk_TimeVal*>(time_ctx);
  } else {
    hxk_GetTimeOfDay(&now);
  }
  int64_t secs = now.sec;
  return pf_rule_time_based_lookup(kif, r, &secs) != 0;
}

// Identity blocks match the connection's user SIDs against the rule's
// identity table; layer-7 blocks its attributes against the rule's profile.
bool AttributesMatch(pfi_kif* kif, const pf_rule* r, int block, void* attrconn, const pf_pdesc* pd,
                     const uint8_t* stored, pf_policy_result* res, pfa_log* log) {
  if (block == PF_ATTR_IDENTITY && pf_attribute_match_identity(kif, r, static_cast<pfa_attrconn*>(attrconn))) {
    return true;
  }
  if (block == PF_ATTR_L7 &&
      pf_rule_l7_match(kif, r, pd->proto, attrconn, stored ? &stored[PF_L7_MODE] : nullptr, res->l7_state,
                       log)) {
    return true;
  }
  return false;
}

// True means the rule must be dropped. A strict PBR rule accepts a TCP packet only if SYN alone is
// set among FIN, SYN, RST and ACK: SYN+ACK gives 0x12 instead of 0x02 and is a mismatch, while
// other flags such as PSH are ignored. Packets without a parsed TCP header are not tested.
bool StrictPbrMismatch(const pf_rule* r, const pf_pdesc* pd) {
  if (!(r->rule_flag & PFRULE_STRICT) || r->action != PF_PBR || pd->proto != IPPROTO_TCP || !pd->hdr.tcp) return false;
  return (pd->hdr.tcp->th_flags & (TH_FIN | TH_SYN | TH_RST | TH_ACK)) != TH_SYN;
}

// Returns the kind's result; a pending match leaves its node and the
// following ones in the list.
void AttributePhase(pfi_kif* kif, pf_fp_rlist* list, int n, const pf_pdesc* pd, const void* time_ctx,
                    void* attrconn, const uint8_t* stored, pf_policy_result* res) {
  pf_rnode_list& nodes = rnodes(list);
  uint32_t best = kBestSentinel;
  pf_rule* current = nullptr;
  for (pf_fp_rule_node* node = nodes.first; node;) {
    // The successor is read first because the node may be freed before the loop advances.
    pf_fp_rule_node* next = pf_rnode_list::next(node);
    pf_rule* r = node->rule;
    // The stored list can hold nodes of several rulesets. Those of another ruleset are left in
    // place for their own pass.
    if (r->rs_num != n) {
      if (pf_dbg(kif, PF_DBG_GENERAL, 5)) {
        printf("%s : Evaluating rules for ruleset : %s; skipping rule of ruleset : %s\n",
               "pf_fastpath_match_attributes", pf_ruleset_str[n],
               r->rs_num < PF_RULESET_MAX ? pf_ruleset_str[r->rs_num] : "?");
      }
      node = next;
      continue;
    }
    bool drop = r->nr >= best;
    pfa_log log;  // the values this rule matched, for its log line
    pfa_log_init(&log);
    if (!drop) {
      // Counts rules whose attributes are really tested; rules behind an earlier match do not get
      // here.
      pf_counter_inc(r->evaluations);
      drop = ((r->attr_flags & PF_ATTR_TIME_BASED) && !TimeActive(kif, r, time_ctx)) ||
             ((r->attr_flags & PF_ATTR_IDENTITY) &&
              !AttributesMatch(kif, r, PF_ATTR_IDENTITY, attrconn, pd, stored, res, &log)) ||
             ((r->attr_flags & PF_ATTR_L7) && !AttributesMatch(kif, r, PF_ATTR_L7, attrconn, pd, stored, res, &log)) ||
             StrictPbrMismatch(r, pd);
    }
    if (!drop) {
      current = r;
      // The log values are collected per rule and copied only on a match, so a rule that fails
      // halfway leaves nothing of its own in the result.
      res->attr_log = log;
      best = r->nr;
      // Leaves before the removal below, so the pending rule is both the provisional result and
      // the first node a later pass will evaluate again.
      if (res->l7_state[PF_L7_STAGE] == PF_L7_PENDING) break;  // pending: this node on stay
      // A rule with neither identity nor layer-7 conditions has nothing left to wait for, so its
      // verdict is final at once.
      if (!(r->attr_flags & (PF_ATTR_IDENTITY | PF_ATTR_L7))) res->l7_state[PF_L7_STAGE] = PF_L7_SETTLED;
    }
    nodes.remove(node);
    list->count--;
    uma_zfree(pf_fp_rule_node_pl, node);
    node = next;
  }
  res->rule = current;
}

bool AppendStored(pf_policy_ctx* ctx, pf_fp_rlist* list) {
  if (!ctx->stored) {
    ctx->stored = pf_alloc_rlist();
    if (!ctx->stored) {
      printf("%s: Failed to malloc rule list for fast lookup\n", "pfp_policy_lookup");
      return false;
    }
  }
  // Nodes are relinked, not copied, so ownership passes to the context and the source list ends
  // empty. Rulesets follow one another in the stored list, which is therefore ascending only
  // within each ruleset.
  pf_rnode_list& from = rnodes(list);
  pf_rnode_list& to = rnodes(ctx->stored);
  while (pf_fp_rule_node* n = from.first) {
    from.remove(n);
    to.insert_tail(n);
    ctx->stored->count++;
  }
  list->count = 0;
  return true;
}

// Whether a table's index entry met the packet's address in its table, as
// a token that is not null when it did, shared by the kinds of one lookup.
struct KeCache {
  const pf_fp_entry* fe[16];
  const void* match[16];
  int n;
  const void* Find(pf_fp_entry* e, const pf_addr* a, uint8_t af) {
    for (int i = 0; i < n; ++i) {
      if (fe[i] == e) return match[i];
    }
    auto* kt = static_cast<pfr_ktable*>(e->target);
    const void* m;
    // The host entry's own table entry while none of the table's entries
    // left it or flipped since it was kept and the table answers for
    // itself; tables changed outside the rules lock are probed under their
    // guard.
    bool fresh = e->kept && e->ke_gen == __atomic_load_n(&kt->ke_gen, __ATOMIC_ACQUIRE);
    if (fresh && !kt->is_global && !kt->overload_refs && pfr_active_table(kt) == kt) {
      // The entry's own address serves as the token; callers test it for null and do not look
      // inside.
      m = e->kept == PFFE_KEPT_MATCH ? e : nullptr;
    } else {
      if (e->kept && !fresh) pf_counter_inc(kt->kept_stale);
      m = pfr_match_addr_ke(kt, a, af);
    }
    if (n < 16) {
      fe[n] = e;
      match[n++] = m;
    }
    return m;
  }
};

// Merges the rules behind the index entries that cover one address, for one side and one ruleset.
// An entry leads either directly to a rule or to a table whose rule list is walked. False means a
// broken entry or a failed allocation, and the caller gives up the lookup.
bool AddressCandidates(pfi_kif* kif, Candidates* c, int n, pf_fp_entry** nodes, int count, int side,
                       const pf_addr* addr, uint8_t af, pf_anchor* anchor, KeCache* cache) {
  for (int i = 0; i < count; ++i) {
    c->hint = nullptr;
    for (pf_fp_entry* fe = nodes[i]; fe; fe = fe->next) {
      if (!(fe->flags & side)) continue;
      if (fe->flags & PFFE_RULE) {
        auto* r = static_cast<pf_rule*>(fe->target);
        if (!r) {
          printf("%s: Fast path node has NULL rule\n", "pf_sort_addr_rules");
          return false;
        }
        if (r->rs_num == n && !Merge(c, r, uint32_t(side) | PFFN_RULE, "pf_sort_addr_rules")) return false;
        continue;
      }
      if (!(fe->flags & PFFE_TABLE)) continue;
      auto* et = static_cast<pfr_ktable*>(fe->target);
      pfr_ktable* kt = et;
      // A global table is replaced by the one found for this instance and anchor, and its rules
      // are walked instead. If none is found, the entry contributes nothing.
      if (et && (kif->flags & PF_KIF_FLAG_GLOBAL_TABLES) && et->is_global) {
        kt = pfr_ktbp_lookup(et, kif, anchor);
        if (!kt) continue;
      }
      if (!kt) {
        printf("%s: Fast path node ktable is null kt_global : %p kt_local : %p!!\n", "pf_sort_addr_rules",
               (void*)et, (void*)kt);
        return false;
      }
      const void* ke = nullptr;
      bool looked = false;
      // The table's rules form a new ascending run, so the hint from the entries before it is
      // dropped.
      c->hint = nullptr;
      for (uint32_t k = 0; k < kt->rules.index; ++k) {
        pf_rule* r = kt->rules.rules[k];
        if (!r) {
          printf("%s: Fast path rule in node ktable is NULL!!!\n", "pf_sort_addr_rules");
          return false;
        }
        const pf_rule_addr* ep = side == PFFE_SRC ? &r->src : &r->dst;
        if (ep->addr.type != PF_ADDR_TABLE || !ep->addr.p.tbl || r->rs_num != n) continue;
        pfr_ktable* rt = ep->addr.p.tbl;
        // A rule's table may hang off a root table, while the index entry points at the root.
        // Comparing roots admits rules that use either one.
        if ((rt->root ? rt->root : rt) != et) continue;
        // The probe is put off until a rule of this ruleset uses the table on this side, so tables
        // that do not concern the ruleset cost no lookup.
        if (!looked) {
          ke = cache->Find(fe, addr, af);
          looked = true;
        }
        // The address is not in the table, so none of the table's remaining rules can become a
        // candidate through it.
        if (!ke) break;
        // The entry answers for the rule's table only when that table
        // resolves to the entry's.
        const void* own = pfr_active_table(rt) == pfr_active_table(et) ? ke : nullptr;
        if (!Merge(c, r, uint32_t(PFFN_TABLE), "pf_sort_addr_rules", side, own)) return false;
      }
    }
  }
  return true;
}

// Merges the rules of one port chain that carry the wanted kind and belong to ruleset n. A null
// chain adds nothing, which covers packets without a control port.
bool PortCandidates(Candidates* c, int n, pf_fp_port_entry* chain, int kind, uint32_t flags) {
  c->hint = nullptr;
  for (pf_fp_port_entry* e = chain; e; e = e->next) {
    if (!(e->flags & kind)) continue;
    if (!e->rule) {
      printf("%s: Fast path rule port node is null!!\n", "pf_sort_port_rules");
      return false;
    }
    if (e->rule->rs_num == n && !Merge(c, e->rule, flags, "pf_sort_port_rules")) return false;
  }
  return true;
}

}  // namespace

// The list header is drawn from the same zone as the nodes, so it has to go back to that zone, as
// pf_free_rlist does. Returns null when the zone has nothing to give without waiting.
pf_fp_rlist* pf_alloc_rlist() {
  auto* l = static_cast<pf_fp_rlist*>(uma_zalloc(pf_fp_rule_node_pl, M_NOWAIT));
  if (!l) return nullptr;
  l->nodes.init();
  l->count = 0;
  return l;
}

// Frees the nodes but keeps the header, so the list can be filled again. Null is accepted.
void pf_empty_rlist(pf_fp_rlist* rlist) {
  if (rlist) FreeNodes(rlist);
}

void pf_free_rlist(pf_fp_rlist* rlist) {
  if (!rlist) return;
  FreeNodes(rlist);
  uma_zfree(pf_fp_rule_node_pl, rlist);
}

// Fills ctx->results for the rulesets in rs_mask and returns 0, or -1 on failure, when some
// results may already be set. A fresh lookup gathers candidates, filters them and runs the
// attribute phase, storing what a pending match leaves. With use_stored set, just the attribute
// phase is repeated over the stored nodes. ctx->stored must exist in both modes.
int pfp_policy_lookup(pfi_kif* kif, pf_policy_ctx* ctx, pf_ruleset* rs, pf_pdesc* pd, uint16_t sport,
                      uint16_t dport, int dir, void* attrconn, const uint8_t* attr_arg, const void* time_ctx) {
  if (!ctx->stored) {
    printf("%s : policy rlist is empty for ruleset\n", "pfp_policy_lookup");
    Fail("pfp_policy_lookup");
    return -1;
  }
  // Address and port tests are not repeated here: the stored nodes passed them in the earlier
  // lookup. Only the filter and pre-filter rulesets can be resumed this way.
  if (ctx->use_stored) {
    for (int n = 0; n < PF_RULESET_MAX; ++n) {
      if (!(ctx->rs_mask & (1u << n))) continue;
      if (n != PF_RULESET_FILTER && n != PF_RULESET_PRE_FILTER) {
        printf("%s : lookup using rlist not supported for ruleset %s\n", "pfp_policy_lookup", pf_ruleset_str[n]);
        Fail("pfp_policy_lookup");
        return -1;
      }
      AttributePhase(kif, ctx->stored, n, pd, time_ctx, attrconn, attr_arg, &ctx->results[n]);
    }
    return 0;
  }

  // Each address's probe of the index's host hash mostly misses the cache
  // twice: both are started before either is waited for, with the ports'
  // lookups in between (the packet test started the buckets' loads).
  pfp_prefetch_addr(kif, pd->af, pd->src, true);
  pfp_prefetch_addr(kif, pd->af, pd->dst, true);
  pf_fp_port_entry *sp_exact, *dp_exact, *cp_exact = nullptr, *ranges;
  pfp_lookup_port(kif, sport, PFFP_SRC_PORT, &sp_exact, &ranges);
  pfp_lookup_port(kif, dport, PFFP_DST_PORT, &dp_exact, &ranges);
  if (pd->ctrl) pfp_lookup_port(kif, pd->ctrl, PFFP_CTL_PORT, &cp_exact, &ranges);

  pf_fp_entry* src_nodes[kMaxCover];
  pf_fp_entry* dst_nodes[kMaxCover];
  int counts[2];
  pfp_lookup_addrs(kif, pd->af, pd->src, pd->dst, src_nodes, dst_nodes, kMaxCover, counts);
  int nsrc = counts[0];
  if (nsrc < 0) {
    printf("%s: reached maximum src nodes\n", "pfp_policy_lookup");
    Fail("pfp_policy_lookup");
    return -1;
  }
  int ndst = counts[1];
  if (ndst < 0) {
    printf("%s: reached maximum dst nodes\n", "pfp_policy_lookup");
    Fail("pfp_policy_lookup");
    return -1;
  }
  pf_fp_entry* gsrc_nodes[kMaxCover];
  pf_fp_entry* gdst_nodes[kMaxCover];
  int ngsrc = 0, ngdst = 0;
  // When this instance is itself the shared one, its index was already searched above, so the
  // second search is left out. The global counts then stay 0 and the later merges over them do
  // nothing.
  bool global = (kif->flags & PF_KIF_FLAG_GLOBAL_TABLES) && pfi_all && pfi_all != kif;
  // The shared instance's index and tables change under its own commands.
  PfrGlobalRead shared(global);
  if (global) {
    pfp_lookup_addrs(pfi_all, pd->af, pd->src, pd->dst, gsrc_nodes, gdst_nodes, kMaxCover, counts);
    ngsrc = counts[0];
    if (ngsrc < 0) {
      printf("%s: reached maximum src nodes\n", "pfp_policy_lookup");
      Fail("pfp_policy_lookup");
      return -1;
    }
    ngdst = counts[1];
    if (ngdst < 0) {
      printf("%s: reached maximum dst nodes\n", "pfp_policy_lookup");
      Fail("pfp_policy_lookup");
      return -1;
    }
  }
  pf_anchor* anchor = rs ? rs->anchor : nullptr;
  KeCache cache{};
  auto* ac = static_cast<pfa_attrconn*>(attrconn);
  pfa_uid2sid_node* user = ac && (ac->flags & PFA_AC_UID2SID) ? ac->uid_node : nullptr;

  for (int n = 0; n < PF_RULESET_MAX; ++n) {
    if (!(ctx->rs_mask & (1u << n))) {
      if (pf_dbg(kif, PF_DBG_GENERAL, 5)) printf("%s : skip ruleset lookup %s\n", "pfp_policy_lookup", pf_ruleset_str[n]);
      continue;
    }
    // Each ruleset gets its own list, with the maximum and hint starting afresh.
    Candidates c{pf_alloc_rlist(), false, 0, nullptr};
    if (!c.list) {
      printf("%s: Failed to malloc rule list for fast lookup\n", "pfp_policy_lookup");
      Fail("pfp_policy_lookup");
      return -1;
    }
    // The order of these merges does not affect the outcome, since Merge sorts and removes
    // duplicates. The first failure skips the rest and ends the lookup below.
    bool ok = AddressCandidates(kif, &c, n, src_nodes, nsrc, PFFE_SRC, pd->src, pd->af, anchor, &cache) &&
              AddressCandidates(kif, &c, n, dst_nodes, ndst, PFFE_DST, pd->dst, pd->af, anchor, &cache) &&
              AddressCandidates(kif, &c, n, gsrc_nodes, ngsrc, PFFE_SRC, pd->src, pd->af, anchor, &cache) &&
              AddressCandidates(kif, &c, n, gdst_nodes, ngdst, PFFE_DST, pd->dst, pd->af, anchor, &cache) &&
              PortCandidates(&c, n, dp_exact, PFFP_DST_PORT, PFFN_DPORT | PFFN_RULE) &&
              PortCandidates(&c, n, sp_exact, PFFP_SRC_PORT, PFFN_SPORT | PFFN_RULE) &&
              PortCandidates(&c, n, cp_exact, PFFP_CTL_PORT, PFFN_CPORT | PFFN_RULE);
    if (ok && user) {
      // All ones stands for an empty list when the maximum is handed over. The value that comes
      // back must be taken up: if the identity rules put number 40 last while max_nr still said
      // 12, Merge would append rule 20 behind 40 and break the order.
      uint32_t max_nr = c.have_max ? c.max_nr : 0xffffffffu;
      ok = pfp_sort_sid_rules(kif, rs, user, ac, 4, c.list, &max_nr, n) == 0;
      if (max_nr != 0xffffffffu) {
        c.have_max = true;
        c.max_nr = max_nr;
      }
      c.hint = nullptr;
    }
    c.hint = nullptr;
    // Range entries are merged without looking at the packet's ports; ExactMatch applies the port
    // operators afterwards.
    for (pf_fp_port_entry* e = ranges; ok && e; e = pf_fp_ranges::next(e)) {
      if (e->rule && e->rule->rs_num == n) ok = Merge(&c, e->rule, PFFN_RULE, "pf_sort_port_rules");
    }
    c.hint = nullptr;
    // Rules without an indexed address or port are screened by protocol and ICMP type and code
    // first, which spares a node for rules ExactMatch would remove anyway. A proto of -1 fits any
    // protocol.
    for (pf_fp_wc_entry* w = rs->rules[n].active_wc.first; ok && w; w = pf_wc_list::next(w)) {
      pf_rule* r = w->rule;
      if (w->proto != -1 && uint8_t(w->proto) != pd->proto) continue;
      if ((r->proto == IPPROTO_ICMP || r->proto == IPPROTO_ICMPV6) &&
          ((r->type && r->type != pd->icmp_type + 1) || (r->code && r->code != pd->icmp_code + 1))) {
        continue;
      }
      if (r->rs_num == n) ok = Merge(&c, r, PFFN_RULE, "pf_sort_wildcard_rules");
    }
    if (!ok) {
      // Nodes already moved to ctx->stored by earlier rulesets are not touched here and stay with
      // the context.
      pf_free_rlist(c.list);
      Fail("pfp_policy_lookup");
      return -1;
    }
    pf_rnode_list& nodes = rnodes(c.list);
    for (pf_fp_rule_node* node = nodes.first; node;) {
      pf_fp_rule_node* next = pf_rnode_list::next(node);
      uint32_t failed = ExactMatch(kif, node, pd, sport, dport, dir);
      if (failed) {
        if (pf_dbg(kif, PF_DBG_GENERAL, 5)) {
          printf("%s: rule %u removed, failed 0x%x\n", "pf_L4_exact_match", node->rule->rule_id, failed);
        }
        nodes.remove(node);
        c.list->count--;
        uma_zfree(pf_fp_rule_node_pl, node);
      }
      node = next;
    }
    AttributePhase(kif, c.list, n, pd, time_ctx, attrconn, attr_arg, &ctx->results[n]);
    // Without a pending match the attribute phase has emptied the list. Otherwise the pending node
    // and those behind it move to the context, and freeing the list then releases just its header.
    bool stored = c.list->count == 0 || AppendStored(ctx, c.list);
    pf_free_rlist(c.list);
    if (!stored) {
      Fail("pfp_policy_lookup");
      return -1;
    }
  }

  // A resumed pass rebuilds each result from stored nodes alone. If the filter is pending and the
  // pre-filter has settled on rule 5, rule 5 needs a node too, or the resumed pass would set the
  // pre-filter's rule to null. One pending ruleset is enough to trigger this, and the inner loop
  // covers both kinds, hence the break.
  for (int n = 0; n < PF_RULESET_MAX; ++n) {
    if (!(ctx->rs_mask & (1u << n)) || ctx->results[n].l7_state[PF_L7_STAGE] != PF_L7_PENDING) continue;
    for (int k : {int(PF_RULESET_FILTER), int(PF_RULESET_PRE_FILTER)}) {
      pf_policy_result* res = &ctx->results[k];
      if (res->l7_state[PF_L7_STAGE] == PF_L7_PENDING || !res->rule) continue;
      pf_fp_rule_node* node = NewNode(res->rule, PFFN_RULE);
      if (!node) {
        printf("%s: failed to alloc rule node\n", "pfp_policy_lookup");
        Fail("pfp_policy_lookup");
        return -1;
      }
      rnodes(ctx->stored).insert_tail(node);
      ctx->stored->count++;
    }
    break;
  }
  return 0;
}

// Finds the jump rule in the active main filter ruleset: the first rule with an unspecified
// address family. Link-layer rules ahead of it are passed over silently, and other families are
// logged and skipped. The result is null if there is no such rule or if it has no anchor.
pf_rule* pf_get_L3_anchor_rule(pfi_kif* kif) {
  pf_rulequeue* q = kif->main_ruleset.rules[PF_RULESET_FILTER].active.ptr;
  int count = 0;
  if (q->empty()) {
    printf("root ruleset is empty\n");
    return nullptr;
  }
  for (pf_rule* r = q->first; r; r = pf_rulequeue::next(r)) {
    ++count;
    if (r->af != PF_AF_UNSPEC && r->af != PF_AF_LINK) {
      printf("invalid AF value in root ruleset : %d\n", r->af);
      continue;
    }
    if (r->af == PF_AF_UNSPEC) {
      if (!r->anchor) {
        printf("rule anchor is NULL\n");
        return nullptr;
      }
      return r;
    }
  }
  printf("failed to find rule in root ruleset, num rules : %d\n", count);
  return nullptr;
}

// The filter has one layer-3 index, and the packet path looks up in it the
// rules of the one anchor the main ruleset jumps to; a jump being staged
// names the anchor the index is being built for.  Without a jump no packet
// reaches an anchor, and whichever anchor loads last owns the index.
bool pf_ruleset_has_l3_index(pfi_kif* kif, const pf_ruleset* rs) {
  auto& main = kif->main_ruleset.rules[PF_RULESET_FILTER];
  // The staged ruleset is examined first when one is open, so its jump takes precedence over the
  // active one.
  for (pf_rulequeue* q : {main.inactive.open ? main.inactive.ptr : nullptr, main.active.ptr}) {
    if (!q) continue;
    for (pf_rule* r = q->first; r; r = pf_rulequeue::next(r)) {
      if (r->af != PF_AF_UNSPEC) continue;
      if (r->anchor) return &r->anchor->ruleset == rs;
      // Only the first rule with an unspecified family counts as the jump in a queue; if it has no
      // anchor, the next queue is tried.
      break;
    }
  }
  return true;
}

// Picks the deciding result. The pre-filter decides if it matched and is still pending or has any
// action but PF_GOTO_FILTER. A settled goto makes the filter primary and keeps the pre-filter as
// secondary; with no pre-filter rule the filter stands alone.
void pf_evaluate_jump_result(pfi_kif* kif, pf_policy_ctx* ctx, pf_policy_result** primary,
                             pf_policy_result** secondary) {
  *primary = *secondary = nullptr;
  pf_policy_result* f = &ctx->results[PF_RULESET_FILTER];
  pf_policy_result* p = &ctx->results[PF_RULESET_PRE_FILTER];
  // An unmatched filter falls back to the instance's default rule, already settled. This is
  // written into the context, so the filter's result has a rule after this call even when the
  // pre-filter decides.
  if (!f->rule) {
    f->rule = &kif->default_rule;
    f->l7_state[PF_L7_MODE] = PF_DPI_NONE;
    f->l7_state[PF_L7_STAGE] = PF_L7_SETTLED;
  }
  if (!p->rule) {
    *primary = f;
  } else if (p->l7_state[PF_L7_STAGE] == PF_L7_PENDING || p->rule->action != PF_GOTO_FILTER) {
    *primary = p;
  } else {
    *primary = f;
    *secondary = p;
  }
}

// ---- history ring -------------------------------------------------------------

int pfa_ring_buffer_init(pfa_ring_buffer* ring, uint64_t capacity, void (*destroy)(void*)) {
  if (!ring) {
    printf("%s: ring buffer is NULL\n", "pfa_ring_buffer_init");
    return EINVAL;
  }
  ring->slots = static_cast<void**>(malloc(sizeof(void*) * capacity, M_IFMADDR, M_NOWAIT | M_ZERO));
  if (!ring->slots) {
    printf("%s: allocation failed\n", "pfa_ring_buffer_init");
    return ENOMEM;
  }
  ring->head = ring->tail = 0;
  ring->capacity = capacity;
  ring->destroy = destroy;
  return 0;
}

// Takes over the item and, once the ring has wrapped, destroys the oldest one in its slot. With
// capacity 4, the fourth enqueue fills slot 3, tail wraps to 0 and meets head, and head moves to
// 1. Slot 0 still holds its item until the fifth enqueue replaces it.
void pfa_ring_buffer_enqueue(pfa_ring_buffer* ring, void* item) {
  if (ring->slots[ring->tail]) {
    if (ring->destroy) ring->destroy(ring->slots[ring->tail]);
    ring->slots[ring->tail] = nullptr;
  }
  ring->slots[ring->tail] = item;
  ring->tail = (ring->tail + 1) % ring->capacity;
  // Moving head on keeps head == tail reserved for an empty ring when the capacity is above 1.
  if (ring->tail == ring->head) ring->head = (ring->head + 1) % ring->capacity;
}

// Walks every slot instead of the span from head to tail, because in a full ring the slot at tail
// still owns an item. The ring structure stays with the caller and must be initialised again
// before further use, as capacity is left unchanged while slots becomes null.
void pfa_ring_buffer_destroy(pfa_ring_buffer* ring) {
  for (uint64_t i = 0; i < ring->capacity; ++i) {
    if (ring->slots[i] && ring->destroy) ring->destroy(ring->slots[i]);
  }
  free(ring->slots, M_IFMADDR);
  ring->slots = nullptr;
}

}  // namespace lumo
