// Rule tests of a packet that has no state: the fast-path lookup of the
// filter, pre-filter and intrusion-detection rulesets, the verdict, logging,
// tagging and the new state with its TCP sides.  One body serves TCP, UDP,
// ICMP and other protocols; their differences are marked where they occur.
// Also the rule walk for fragments, which carry no ports.
#include <cstring>

#include "pf_lb.h"
#include "pf_norm.h"
#include "pfvar.h"

namespace lumo {

namespace {

// Picks the protocol branches of RuleTest. kTcp and kUdp need a rule list from the caller, while
// kIcmp and kOther allocate their own.
enum Proto { kTcp, kUdp, kIcmp, kOther };

const char* TestName(Proto p) {
  switch (p) {
    case kTcp:
      return "pf_test_tcp";
    case kUdp:
      return "pf_test_udp";
    case kIcmp:
      return "pf_test_icmp";
    default:
      return "pf_test_other";
  }
}

void Count(pfi_kif* kif, uint16_t reason) { pf_counter_inc(kif->counters[reason]); }

// A null rule is accepted, so optional rules can be passed untested. A delta of -1 becomes
// 0xffffffff, and the unsigned addition wraps to subtract one.
void AddStates(pf_rule* r, int delta) {
  if (r) __atomic_add_fetch(&r->states, uint32_t(delta), __ATOMIC_SEQ_CST);
}

// True when both endpoints are address/mask pairs with an empty mask and PF_ATTR_IDENTITY is not
// set. An IPv4 rule is judged by the first mask word alone; for any other family all 128 bits must
// be zero.
bool AnyToAny(const pf_rule* r) {
  auto any = [&](const pf_rule_addr* ep) {
    if (ep->addr.type != PF_ADDR_ADDRMASK) return false;
    const pf_addr* m = &ep->addr.v.a.mask;
    return r->af == PF_AF_INET ? m->addr32[0] == 0 : pf_addr_isnull(m, PF_AF_INET6);
  };
  return any(&r->src) && any(&r->dst) && !(r->attr_flags & PF_ATTR_IDENTITY);
}

// Parameters of RuleTest, filled by position in the wrappers below. The double pointers are
// outputs: jm, im and sm are written just when there is something to report and nothing is written
// on an early drop, so the caller must initialize them.
struct Args {
  Proto proto;
  pf_rule** rm;
  pf_rule** jm;
  pf_rule** im;
  pf_state** sm;
  pf_fp_rlist* rlist;
  int dir;
  pfi_kif* kif;
  mbuf* m;
  int off;
  // The value 1 asks for a full lookup; any other value reuses the candidates held in rlist. ICMP
  // and other protocols get a full lookup regardless.
  uint8_t fresh;
  // Four bytes kept from an earlier pass. Byte 3 is 1 while the application verdict is pending and
  // 2 once it is settled.
  const uint8_t* stored_l7;
  // Must point to four writable bytes, because the result of the primary rule is copied over it
  // whole.
  uint8_t* l7_result;
  void* attrconn;
  pf_pdesc* pd;
  uint16_t ethertype;
  pf_rule** am;
  pf_ruleset** rsm;
  void* lb_arg;
};

// Translation runs first, so the rules are looked up with the translated address and port. Then
// come the verdict and logging, and last the state. Returns PF_DROP, PF_REJECT or PF_PASS; a pass
// does not imply that *sm was set, since some packets pass without a state.
int RuleTest(Args& a) {
  const char* fn = TestName(a.proto);
  pfi_kif* kif = a.kif;
  pf_pdesc* pd = a.pd;
  mbuf* m = a.m;
  pf_tcphdr* th = a.proto == kTcp ? pd->hdr.tcp : nullptr;
  uint16_t sport = 0, dport = 0;
  uint16_t icmp_id = 0;
  bool icmp_error = false;
  if (a.proto == kTcp) {
    sport = th->th_sport;
    dport = th->th_dport;
    if (pf_dbg(kif, PF_DBG_GENERAL, 5)) printf("%s:\n", fn);
  } else if (a.proto == kUdp) {
    sport = pd->hdr.udp->uh_sport;
    dport = pd->hdr.udp->uh_dport;
  } else if (a.proto == kIcmp) {
    pf_icmphdr* ih = pd->hdr.icmp;
    pd->icmp_type = ih->icmp_type;
    pd->icmp_code = ih->icmp_code;
    int icmp_dir, multi;
    uint16_t vtype;
    // An ICMP error skips translation below and gets no state of its own. Its icmp_id stays 0.
    icmp_error = pf_icmp_mapping(pd, ih->icmp_type, &icmp_dir, &multi, &icmp_id, &vtype) != 0;
  }
  // The rule index's probes of the two addresses come last and mostly miss
  // the cache: their loads start here, behind the translation.
  pfp_prefetch_addr(kif, pd->af, pd->src, false);
  pfp_prefetch_addr(kif, pd->af, pd->dst, false);
  hxk_TimeVal now_tv;
  hxk_GetTimeOfDay(&now_tv);

  pf_fp_rlist* rlist = a.rlist;
  if ((a.proto == kTcp || a.proto == kUdp) && !rlist) {
    if (a.proto == kTcp) printf("%s: empty rlist return drop\n", fn);
    return PF_DROP;
  }
  // A marked packet runs through translation and rules, but it is not refused by the load balancer
  // branch, is logged just when its verdict settles, and gets no state unless PFDESC_TCP_NORM is
  // set.
  bool validator = m->m_flags & M_VALIDATOR;
  // Header edits are made in the parsed header behind pd->hdr. This flag records that m_copyback
  // must carry them into the mbuf before the packet leaves.
  bool rewrite = false;
  pf_rule* nr = nullptr;
  pd->nat_rule = nullptr;
  pd->ctrl = 0;
  // Which side translation rewrote, for the reject's undo and the keys.
  bool xlate_src = false, xlate_dst = false;
  pf_src_node* nsn = nullptr;
  pflb_vs* lb_vs = nullptr;
  pflb_member* lb_member = nullptr;
  if (a.proto == kTcp || a.proto == kUdp) {
    uint16_t* psport = a.proto == kTcp ? &th->th_sport : &pd->hdr.udp->uh_sport;
    uint16_t* pdport = a.proto == kTcp ? &th->th_dport : &pd->hdr.udp->uh_dport;
    uint16_t* psum = a.proto == kTcp ? &th->th_sum : &pd->hdr.udp->uh_sum;
    uint8_t udp = a.proto == kUdp;
    pf_addr naddr;
    memset(&naddr, 0, sizeof naddr);
    uint32_t port_fail = 0;
    pf_rule* nanchor = nullptr;
    pf_ruleset* nrs = nullptr;
    // Starts as the port of the near side: the source port outbound, the destination port inbound.
    uint16_t nport = a.dir == PF_OUT ? sport : dport;
    void* vs_slot = nullptr;
    void* member_slot = nullptr;
    nr = pf_get_translation(pd, m, a.off, a.dir, kif, &nsn, pd->src, sport, pd->dst, dport, &naddr, &nport, &port_fail,
                            &nanchor, &nrs, kif->lb_ctx, &vs_slot, &member_slot, a.lb_arg, validator);
    lb_vs = static_cast<pflb_vs*>(vs_slot);
    lb_member = static_cast<pflb_member*>(member_slot);
    if (lb_vs && !validator) {
      // A port failure takes precedence over a missing member. With port_fail 0 and a member
      // present the value is 0 and the packet goes on.
      uint16_t why = port_fail ? uint16_t(PFRES_SYN_EXPECTED) : lb_member ? 0 : uint16_t(PFRES_LB_REJECT);
      if (why) {
        Count(kif, why);
        pflb_access_log_test(kif->lb_ctx, lb_vs, nullptr, pd->src, sport, pd->af, why, 1);
        return PF_DROP;
      }
    } else if (lb_vs) {
      pd->lb_vs = lb_vs;
    }
    // Outbound, a port failure without a rule ends the packet; inbound it continues untranslated.
    if (!nr && !lb_vs && port_fail && a.dir == PF_OUT) return PF_DROP;
    if (lb_member || (nr && nr->action != PF_LB)) {
      // Exactly one side is rewritten: the destination inbound, for a load balancer member or for
      // PF_RDR, otherwise the source. nr may be null when lb_member is set, so lb_member has to be
      // tested before nr->action.
      xlate_dst = a.dir == PF_IN || lb_member || nr->action == PF_RDR;
      xlate_src = !xlate_dst;
      pf_addr* at = xlate_src ? pd->src : pd->dst;
      uint16_t* pt = xlate_src ? psport : pdport;
      // The old address and port must be saved before the rewrite. They become one of the two key
      // pairs of the state, and the reject path restores them.
      pf_addrcpy(&pd->before_nat_addr, at, pd->af);
      pd->before_nat_port = *pt;
      // The header is changed together with its checksums. The local sport or dport follows,
      // because the rule lookup and the state keys read those variables and not the header.
      pf_change_ap(at, pt, pd->ip_sum, psum, &naddr, nport, udp, pd->af, m->m_flags);
      pf_addrcpy(&pd->nat_addr, &naddr, pd->af);
      (xlate_src ? sport : dport) = nport;
      pd->ip_rewrite = 1;
      rewrite = true;
    }
    pd->nat_rule = nr;
  } else if (a.proto == kIcmp && !icmp_error) {
    // The identifier stands for the port; inbound only the address moves.
    pf_icmphdr* ih = pd->hdr.icmp;
    pf_addr naddr;
    memset(&naddr, 0, sizeof naddr);
    uint32_t port_fail = 0;
    pf_rule* nanchor = nullptr;
    pf_ruleset* nrs = nullptr;
    uint16_t nport = icmp_id;
    nr = pf_get_translation(pd, m, a.off, a.dir, kif, &nsn, pd->src, icmp_id, pd->dst, icmp_id, &naddr, &nport,
                            &port_fail, &nanchor, &nrs);
    if (!nr && port_fail && a.dir == PF_OUT) return PF_DROP;
    if (nr && nr->action != PF_LB) {
      xlate_dst = a.dir == PF_IN || nr->action == PF_RDR;
      xlate_src = !xlate_dst;
      pf_addr* at = xlate_src ? pd->src : pd->dst;
      pf_addrcpy(&pd->before_nat_addr, at, pd->af);
      pd->before_nat_port = icmp_id;
      // The ICMPv4 checksum does not cover the addresses, so the address change goes into the IP
      // header sum and icmp_cksum is adjusted for the identifier alone. ICMPv6 sums a
      // pseudo-header that includes the addresses and IPv6 has no header checksum, so there the
      // address change goes into icmp_cksum.
      if (pd->af == PF_AF_INET) {
        pf_change_a(&at->addr32[0], pd->ip_sum, naddr.addr32[0], 0);
        if (a.dir == PF_OUT) {
          ih->icmp_cksum = pf_cksum_fixup(ih->icmp_cksum, ih->icmp_id, nport, 0);
          ih->icmp_id = nport;
          icmp_id = nport;
        }
      } else {
        pf_change_a6(at, &ih->icmp_cksum, &naddr, 0);
      }
      pf_addrcpy(&pd->nat_addr, &naddr, pd->af);
      pd->ip_rewrite = 1;
      rewrite = true;
    }
    pd->nat_rule = nr;
  }

  pf_rule* anchor_rule = pf_get_L3_anchor_rule(kif);
  if (!anchor_rule || !anchor_rule->anchor) {
    printf("failed to find anchor rule (vif: %s)\n", kif->pfik_name);
    return PF_PASS;
  }
  // The depth must be zero before the step into the anchor. That step receives ruleset, cursor and
  // top by address; the lookup then runs on ruleset, and both ruleset and top are handed to the
  // caller and to the logger.
  pf_walk walk;
  walk.depth = 0;
  pf_ruleset* ruleset = &kif->main_ruleset;
  pf_rule* cursor = anchor_rule;
  pf_rule* top = nullptr;
  pf_step_into_anchor(kif, &walk, &ruleset, PF_RULESET_FILTER, &cursor, &top, nullptr);

  bool own_list = a.proto == kIcmp || a.proto == kOther;
  if (own_list) {
    rlist = pf_alloc_rlist();
    if (!rlist) {
      printf("%s : failed to allocate rlist\n", fn);
      Count(kif, PFRES_MEMORY);
      return PF_DROP;
    }
  }
  pf_policy_ctx ctx;
  memset(&ctx, 0, sizeof ctx);
  bool fresh = own_list || a.fresh == 1;
  if (fresh) {
    if (!own_list && pf_dbg(kif, PF_DBG_TCP, 5)) printf("%s : reset lookup\n", fn);
    pf_empty_rlist(rlist);
    ctx.rs_mask = (1u << PF_RULESET_FILTER) | (1u << PF_RULESET_PRE_FILTER) | (1u << PF_RULESET_IDP);
  } else {
    if (pf_dbg(kif, PF_DBG_TCP, 5)) printf("%s : anchor lookup\n", fn);
    // Intrusion-detection rules are left out when stored candidates are reused, which is why im
    // stays null in that case.
    ctx.rs_mask = (1u << PF_RULESET_FILTER) | (1u << PF_RULESET_PRE_FILTER);
    ctx.use_stored = 1;
  }
  ctx.stored = rlist;
  if (a.proto == kIcmp && pf_dbg(kif, PF_DBG_ICMP, 6) && (pd->tos & 0xfc)) {
    pf_rule* first = ruleset->rules[PF_RULESET_FILTER].active.ptr->first;
    printf("%s: ruleTOS=0x%x pktTOS=0x%x\n", fn, first ? first->tos : 0, pd->tos);
  }
  // -1 means that no rule set a value. Routing table 0 is a valid choice, so it cannot serve as
  // the unset mark.
  int tag = -1, rtable = -1;
  // Gives protocols without application data a non-null stored state whose byte 3 is 0, so they
  // are not taken for a verdict that has just settled.
  uint8_t zero_l7[4] = {0, 0, 0, 0};
  const uint8_t* stored = own_list ? zero_l7 : a.stored_l7;

  int lookup = pfp_policy_lookup(kif, &ctx, ruleset, pd, own_list ? 0 : sport, own_list ? 0 : dport, a.dir,
                                 a.proto == kOther ? nullptr : a.attrconn, stored, &now_tv);
  if (own_list) {
    // The lookup may have moved pending candidates onto the list.
    if (ctx.stored != rlist) pf_free_rlist(ctx.stored);
    pf_free_rlist(rlist);
    rlist = nullptr;
  }
  if (lookup != 0) {
    printf("%s: Error found in fast lookup\n", fn);
    return PF_DROP;
  }
  pf_policy_result *primary, *secondary;
  // The primary result is used without a null test, whereas the secondary may be absent and then
  // leaves jm null.
  pf_evaluate_jump_result(kif, &ctx, &primary, &secondary);
  pf_rule* jm = secondary ? secondary->rule : nullptr;
  pf_rule* r = primary->rule;
  pf_rule* im = fresh ? ctx.results[PF_RULESET_IDP].rule : nullptr;
  if (jm) *a.jm = jm;
  *a.rm = r;
  if (im) *a.im = im;
  *a.am = top;
  *a.rsm = ruleset;

  pf_counter_inc(r->matches);
  if (nr) pf_counter_inc(nr->matches);
  if (im) pf_counter_inc(im->matches);
  if (jm) pf_counter_inc(jm->matches);
  uint8_t* l7 = a.l7_result;
  memcpy(l7, primary->l7_state, 4);
  if (r->tag) tag = r->tag;
  if (r->rtable_id >= 0) rtable = r->rtable_id;
  if (a.proto == kTcp || a.proto == kUdp) {
    // Applies when PF_ATTR_STORED is the sole attribute. A stored state with byte 0 and byte 3
    // both 1 then yields byte 0 = 3 and byte 3 = 2, so the pending verdict becomes settled.
    if (r->attr_flags == PF_ATTR_STORED && stored && stored[3] == 1 && stored[0] == 1) {
      l7[0] = 3;
      l7[3] = 2;
    } else if (r->attr_flags & PF_ATTR_COPY_MODE) {
      pf_rule_eval_copy_mode(kif, a.attrconn, stored, l7);
      l7[3] = 2;
    }
    // A nonzero byte 2 forces byte 0 to 1 unless it is 2: a 3 becomes 1, a 2 stays. When a state
    // is created, the 1 turns on dpi_punt.
    if (l7[2] && l7[0] != 2) {
      if (pf_dbg(kif, PF_DBG_FLOW, 5)) printf("%s: sessions requires continuous DPI\n", fn);
      l7[0] = 1;
    }
  }
  uint16_t reason = PFRES_MATCH;
  if ((a.proto == kTcp || a.proto == kUdp) && l7[3] == 1) {
    reason = PFRES_L7_PENDING;
  }
  Count(kif, reason);
  // While the verdict is pending, the action of the rule is not enforced: a reject or drop rule
  // lets the packet go on, and a state may be made for it.
  bool pending = l7[3] == 1;
  // True on the pass where byte 3 goes from 1 to 2. A validator packet is logged at that moment
  // and not on its other passes.
  bool settled = stored && stored[3] == 1 && l7[3] == 2;
  bool logs = r->log || (im && im->log) || (jm && jm->log) || (nr && nr->natpass && nr->log);
  if (logs && (!validator || settled)) {
    // The mbuf handed to the logger should carry the translated header. 20 bytes are a TCP header
    // without options; 8 bytes are a UDP header or the ICMP header up to its sequence number.
    if (rewrite) m_copyback(m, a.off, a.proto == kTcp ? 20 : 8, pd->hdr.any);
    if (jm && jm->log)
      pflog_packet(kif, m, pd->af, uint8_t(a.dir), PFRES_MATCH, jm, top, ruleset, pd, nullptr, nullptr);
    // A PF_PBR match is left for the end of the function, where the state exists and its svc_path
    // can be logged too.
    if (r->action != PF_PBR && (r->log || (nr && nr->natpass && nr->log))) {
      uint16_t lr = (a.proto == kIcmp || a.proto == kOther) ? uint16_t(PFRES_MATCH) : reason;
      pflog_packet(kif, m, pd->af, uint8_t(a.dir), lr, r->log ? r : nr, top, ruleset, pd, nullptr, nullptr);
    }
    if (im && im->log)
      pflog_packet(kif, m, pd->af, uint8_t(a.dir), PFRES_MATCH, im, top, ruleset, pd, nullptr, nullptr);
  }
  if (!pending && r->action == PF_REJECT) {
    if (xlate_src || xlate_dst) {
      // The reject answers the addresses the sender used.
      uint16_t* pt = a.proto == kTcp ? (xlate_src ? &th->th_sport : &th->th_dport)
                                     : (xlate_src ? &pd->hdr.udp->uh_sport : &pd->hdr.udp->uh_dport);
      uint16_t* psum = a.proto == kTcp ? &th->th_sum : &pd->hdr.udp->uh_sum;
      pf_addr orig;
      pf_addrcpy(&orig, &pd->before_nat_addr, pd->af);
      pf_change_ap(xlate_src ? pd->src : pd->dst, pt, pd->ip_sum, psum, &orig, pd->before_nat_port, a.proto == kUdp,
                   pd->af, m->m_flags);
      m_copyback(m, a.off, a.proto == kTcp ? 20 : 8, pd->hdr.any);
    }
    return PF_REJECT;
  }
  if (!pending && !pf_action_passes(r->action)) return PF_DROP;
  if (rtable >= 0 || tag > 0) pf_tag_packet(m, pd->mtag, tag, rtable);
  // Cleared before the state is filled, so byte 1 of both the caller's result and the state is 0.
  l7[1] = 0;

  // Keep-state on either the filter rule or the translation rule is enough. A PF_PUNT rule counts
  // just for packets marked M_SLOWPATH. PFDESC_TCP_NORM forces a state even for validator packets
  // and those flagged PFDESC_NO_STATE.
  bool want_state =
      (!validator && !(pd->flags & PFDESC_NO_STATE) &&
       ((r->keep_state && (r->action != PF_PUNT || (m->m_flags & M_SLOWPATH))) || (nr && nr->keep_state))) ||
      (pd->flags & PFDESC_TCP_NORM);
  if (a.proto == kIcmp && icmp_error) want_state = false;
  if (!want_state) {
    if (rewrite) m_copyback(m, a.off, a.proto == kTcp ? 20 : 8, pd->hdr.any);
    return PF_PASS;
  }
  // Under a strict rule a state may be opened by SYN without FIN, RST or ACK. Flag bits outside
  // these four are not examined.
  if (a.proto == kTcp && (r->rule_flag & PFRULE_STRICT) &&
      (th->th_flags & (TH_SYN | TH_FIN | TH_RST | TH_ACK)) != TH_SYN) {
    Count(kif, PFRES_TCP_STRICT);
    return PF_DROP;
  }
  // Zero means no limit. The test comes before the new state is counted: with a limit of 100, a
  // count of 99 admits one more and a count of 100 refuses.
  if (r->max_states && atomic_load(&r->states) >= r->max_states) {
    pf_counter_inc(kif->lcounters[LCNT_STATES]);
    Count(kif, PFRES_MAXSTATES);
    return PF_DROP;
  }
  pf_src_node* sn = nullptr;
  // The source node is taken before the state is allocated, so each failing exit from here on has
  // to release it.
  if ((r->rule_flag & (PFRULE_SRCTRACK | PFRULE_RULESRCTRACK)) || (r->rpool.opts & PF_POOL_STICKYADDR)) {
    if (pf_insert_src_node(kif, &sn, r, pd->src, pd->af) != 0) {
      Count(kif, PFRES_SRCLIMIT);
      pf_src_node_release_unused(kif, sn);
      return PF_DROP;
    }
  }
  auto* s = static_cast<pf_state*>(uma_zalloc(pf_state_pl, M_NOWAIT));
  if (!s) {
    Count(kif, PFRES_MEMORY);
    if (lb_member) pflb_no_session(lb_vs);
    pf_src_node_release_unused(kif, sn);
    return PF_DROP;
  }
  // Fields not set below rely on this zeroing, for instance lb_counted, which abandon tests.
  memset(s, 0, sizeof *s);
  s->refcount = 1;
  s->lookup_refs = 1;
  s->kif = kif;
  if (kif->debug > 6) printf("%016llx - ref inc to %d by %s\n", (unsigned long long)0, 1, "nat");
  if (lb_member) {
    // This must precede the rule counters. On refusal nothing has been counted yet, so freeing the
    // state and releasing the source node is enough.
    if (pflb_allow_l4flow(s, kif->lb_ctx, lb_vs, lb_member, nullptr) != 0) {
      Count(kif, PFRES_LB_REJECT);
      uma_zfree(pf_state_pl, s);
      pf_src_node_release_unused(kif, sn);
      return PF_DROP;
    }
    pflb_inc_counters(s);
    // Tells abandon that pflb_inc_counters ran and has to be undone.
    s->lb_counted = 1;
  }
  s->rule = r;
  s->anchor_rule = top;
  s->nat_rule = nr;
  s->ids_rule = im;
  s->jump_rule = jm;
  // Each role adds one, so a rule found in two roles is counted twice. Any change to these five
  // lines must be mirrored in abandon, or the counts drift and max_states is misjudged.
  AddStates(r, 1);
  AddStates(top, 1);
  AddStates(nr, 1);
  AddStates(im, 1);
  AddStates(jm, 1);
  if (r->allow_opts) s->state_flags2 |= PFSTATE2_ALLOWOPTS;
  if (a.proto == kTcp) {
    if (r->rule_flag & PFRULE_SLOPPY) s->state_flags2 |= PFSTATE2_SLOPPY;
    s->state_flags2 |= PFSTATE2_RTT;
  }
  s->log = uint8_t((r->log & 2) | (nr ? nr->log & 2 : 0));
  s->proto = pd->proto;
  s->af = pd->af;
  s->direction = uint8_t(a.dir);
  pf_state_flags_from_rule(s, r);

  uint16_t lport = a.dir == PF_OUT ? sport : dport;
  uint16_t eport = a.dir == PF_OUT ? dport : sport;
  // ICMP has no port pair, so the identifier fills the near port and type plus direction fill the
  // far one. Type 8 with a direction value of 1 gives (8 << 8) | 1 = 2049.
  if (a.proto == kIcmp) {
    lport = icmp_id;
    eport = uint16_t((pd->icmp_type << 8) | a.dir);
  } else if (a.proto == kOther) {
    lport = eport = 0;
  }
  if (a.dir == PF_OUT && xlate_dst) {
    // Destination translated on the way out: the remote side moved.
    s->state_flags |= PFSTATE_REMOTE_XLATE;
    // Example: source port 40000, destination port 443 rewritten to 8443. gwy gets 8443, lan keeps
    // 443, and ext holds the source with 40000, the reverse of the usual outbound layout.
    pf_addrcpy(&s->gwy.addr, pd->dst, pd->af);
    s->gwy.port = a.proto == kIcmp ? lport : dport;
    pf_addrcpy(&s->ext.addr, pd->src, pd->af);
    s->ext.port = a.proto == kIcmp ? eport : sport;
    pf_addrcpy(&s->lan.addr, &pd->before_nat_addr, pd->af);
    s->lan.port = pd->before_nat_port;
  } else if (a.dir == PF_OUT) {
    // gwy holds the translated source and lan the original one. Source port 40000 rewritten to
    // 50000 towards port 443 gives gwy 50000, lan 40000 and ext 443. Without translation lan and
    // gwy are equal.
    pf_addrcpy(&s->gwy.addr, pd->src, pd->af);
    s->gwy.port = lport;
    pf_addrcpy(&s->ext.addr, pd->dst, pd->af);
    s->ext.port = eport;
    s->lan = s->gwy;
    if (xlate_src) {
      pf_addrcpy(&s->lan.addr, &pd->before_nat_addr, pd->af);
      s->lan.port = pd->before_nat_port;
    }
  } else {
    // Inbound the roles turn round: lan holds the translated destination and gwy the address the
    // sender used. Port 80 rewritten to 8080 gives lan 8080 and gwy 80.
    pf_addrcpy(&s->lan.addr, pd->dst, pd->af);
    s->lan.port = lport;
    pf_addrcpy(&s->ext.addr, pd->src, pd->af);
    s->ext.port = eport;
    s->gwy = s->lan;
    if (xlate_dst) {
      pf_addrcpy(&s->gwy.addr, &pd->before_nat_addr, pd->af);
      s->gwy.port = pd->before_nat_port;
    }
  }

  if (a.proto == kTcp) {
    uint8_t flags = th->th_flags;
    s->src.seqlo = pf_ntohl(th->th_seq);
    uint16_t seglen = uint16_t(pd->tot_len - uint32_t(a.off));
    // Sequence end is the start plus payload plus one. With tot_len 140, off 20 and a 20-byte TCP
    // header, seglen is 120 and the payload 100, so seqlo 1000 gives 1101. SYN and FIN each occupy
    // a sequence number and add one more below.
    s->src.seqhi = s->src.seqlo + uint16_t(seglen - 4 * th->off()) + 1;
    if ((flags & (TH_SYN | TH_ACK)) == TH_SYN && r->keep_state == 2) {
      // A difference of zero would leave the sequence number unchanged, so another is drawn. seqlo
      // keeps the sender's own number; the shifted one goes into the header alone.
      do {
        s->src.seqdiff = pf_new_isn(s) - s->src.seqlo;
      } while (s->src.seqdiff == 0);
      uint32_t nseq = pf_htonl(s->src.seqlo + s->src.seqdiff);
      pf_change_a(&th->th_seq, &th->th_sum, nseq, 0);
      rewrite = true;
    }
    if (flags & TH_SYN) {
      s->src.seqhi++;
      s->src.wscale = pf_get_wscale(m, a.off, uint16_t(th->off()), pd->af);
    }
    uint32_t win = pf_ntohs(th->th_win);
    if (win < 1) win = 1;
    // The window in a SYN is not scaled, so it is converted to scaled units, rounding up so that a
    // small window does not become 0. With 65535 and a shift of 7, (65535 + 127) >> 7 = 512.
    if (s->src.wscale & PF_WSCALE_MASK) {
      int sh = s->src.wscale & PF_WSCALE_MASK;
      win = (win + (1u << sh) - 1) >> sh;
    }
    s->src.max_win = uint16_t(win);
    if (flags & TH_FIN) s->src.seqhi++;
    // Nothing has been seen from the peer yet, so its limits start at the smallest nonzero value.
    s->dst.seqhi = 1;
    s->dst.max_win = 1;
    s->src.state = TCPS_SYN_SENT;
    s->dst.state = TCPS_CLOSED;
    pf_set_timeout(s, PFTM_TCP_FIRST_PACKET);
  } else if (a.proto == kUdp) {
    s->src.state = PFUDPS_SINGLE;
    s->dst.state = PFUDPS_NO_TRAFFIC;
    pf_set_timeout(s, PFTM_UDP_FIRST_PACKET);
  } else if (a.proto == kIcmp) {
    pf_set_timeout(s, PFTM_ICMP_FIRST_PACKET);
    s->icmp_type_seen = pd->icmp_type;
    s->icmp_code_seen = pd->icmp_code;
  } else {
    s->src.state = PFOTHERS_SINGLE;
    s->dst.state = PFOTHERS_NO_TRAFFIC;
    pf_set_timeout(s, PFTM_OTHER_FIRST_PACKET);
  }
  if (sn) pf_src_node_add_state(kif, s, sn);
  s->creation = uint32_t(pf_time_second());
  pf_set_expire(s, s->creation);
  s->ruleset_gen = kif->ruleset_gen;
  if (a.proto == kTcp) {
    bool bare_syn = (th->th_flags & (TH_SYN | TH_ACK)) == TH_SYN;
    // Gateways come with the gateway layer; a connection picked up in the
    // middle is tracked loosely.
    if (!bare_syn) {
      if (pf_dbg(kif, PF_DBG_TCP, 6))
        pf_print_state_and_flags("setting SLOPPY on picked up session: ", s, th->th_flags);
      s->state_flags2 |= PFSTATE2_SLOPPY;
    }
  }
  s->ethertype = a.ethertype;
  if (pd->eh) {
    // An Ethernet header begins with the destination address, followed by the source. mac[0]
    // therefore holds the source and mac[1] the destination.
    memcpy(s->mac[0], pd->eh + 6, 6);
    memcpy(s->mac[1], pd->eh, 6);
  }

  // A state that is not kept: everything taken for it is given back.
  auto abandon = [&](uint16_t why) {
    // PFRES_MATCH serves here as the value for "count nothing more".
    if (why != PFRES_MATCH) Count(kif, why);
    pf_normalize_tcp_cleanup(s);
    if (sn) {
      pf_src_tree_remove_state(s);
      pf_src_node_release_unused(kif, sn, false);
    }
    if (s->lb_counted) {
      pflb_access_log_test(kif->lb_ctx, lb_vs, lb_member, pd->src, sport, pd->af, why, 1);
      pflb_dec_counters(s);
    }
    AddStates(r, -1);
    AddStates(top, -1);
    AddStates(nr, -1);
    AddStates(im, -1);
    AddStates(jm, -1);
    // Must stay last, since the calls above still use s. *a.sm has not been set when abandon runs,
    // so the caller does not receive the freed state.
    uma_zfree(pf_state_pl, s);
    return PF_DROP;
  };
  if (a.proto == kTcp && (pd->flags & PFDESC_TCP_NORM)) {
    if (pf_normalize_tcp_init(m, a.off, pd, th, &s->src, &s->dst)) return abandon(PFRES_MEMORY);
    int writeback = 0;
    uint16_t why = PFRES_MATCH;
    if (s->src.scrub &&
        pf_normalize_tcp_stateful(kif, m, a.off, pd, &why, th, s, &s->src, &s->dst, &writeback) != PF_PASS) {
      printf("%s: pf_normalize_tcp_stateful failed on first pkt", "pf_create_state");
      // The normalizer counted its reason.
      return abandon(PFRES_MATCH);
    }
    if (writeback) rewrite = true;
  }
  // The last step that can fail. The flood gauge, the tag reference and the state totals change
  // after it, which is why abandon does not undo them.
  if (pf_insert_state(kif, s, 1) != 0) return abandon(PFRES_STATEINS);
  *a.sm = s;
  int gauge = a.proto == kTcp    ? PF_FLOOD_TCP
              : a.proto == kUdp  ? PF_FLOOD_UDP
              : a.proto == kIcmp ? PF_FLOOD_ICMP
                                 : PF_FLOOD_OTHER;
  if (a.proto == kTcp) s->state_flags2 |= PFSTATE2_HALF_OPEN;
  __atomic_fetch_add(&kif->flood_count[gauge], 1, __ATOMIC_SEQ_CST);
  pf_lock_stateid_sig(s, kif, s->hash_id);
  if (a.proto == kTcp || a.proto == kUdp) {
    s->l7_state[0] = l7[0];
    s->l7_state[1] = l7[1];
    s->l7_state[3] = l7[3];
    if (l7[0] == 1) {
      s->dpi_punt = 1;
      s->dpi_copy = 0;
    } else if (l7[0] == 2) {
      // Copy mode depends on the interface flag. Without it the state records 3 in place of 2 and
      // dpi_copy stays off.
      if (kif->flags & PF_KIF_FLAG_DPI_COPY_ENABLE) {
        s->dpi_copy = 1;
      } else {
        s->dpi_copy = 0;
        s->l7_state[0] = 3;
      }
    } else {
      s->dpi_copy = 0;
    }
  }
  if (tag > 0) {
    // The state stores the tag number, so it takes a reference of its own.
    pf_tag_ref(uint16_t(tag));
    s->tag = uint16_t(tag);
  }
  pf_counter_inc(r->states_tot);
  if (nr) pf_counter_inc(nr->states_tot);
  if (im) pf_counter_inc(im->states_tot);
  if (jm) pf_counter_inc(jm->states_tot);
  if (r->action == PF_PBR && !validator && (r->log || (nr && nr->natpass && nr->log))) {
    pflog_packet(kif, m, pd->af, uint8_t(a.dir), (a.proto == kTcp || a.proto == kUdp) ? reason : uint16_t(PFRES_MATCH),
                 r->log ? r : nr, top, ruleset, pd, nullptr, s->svc_path);
  }
  // Repeated even if logging already copied the header, because sequence modulation and TCP
  // normalization may have changed it since.
  if (rewrite) m_copyback(m, a.off, a.proto == kTcp ? 20 : 8, pd->hdr.any);
  return PF_PASS;
}

}  // namespace

int pf_test_tcp(pf_rule** rm, pf_rule** jm, pf_rule** im, pf_state** sm, pf_fp_rlist* rlist, int dir, pfi_kif* kif,
                mbuf* m, int off, void* h, uint8_t fresh, int, const uint8_t* stored_l7, uint8_t* l7_result,
                void* attrconn, void* lb_arg, pf_pdesc* pd, uint16_t ethertype, pf_rule** am, pf_ruleset** rsm, int,
                int reserved) {
  if (reserved) pd->rule_scratch[0] |= 0xffffffffull;
  // The initializers go by position, and several neighbours share a type, so swapping rm, jm and
  // im would still compile. Keep this list in step with the fields of Args.
  Args a{kTcp, rm, jm, im, sm, rlist, dir, kif, m, off, fresh, stored_l7, l7_result, attrconn, pd, ethertype, am, rsm,
         lb_arg};
  return RuleTest(a);
}

int pf_test_udp(pf_rule** rm, pf_rule** jm, pf_rule** im, pf_state** sm, pf_fp_rlist* rlist, int dir, pfi_kif* kif,
                mbuf* m, int off, void* h, uint8_t fresh, int, const uint8_t* stored_l7, uint8_t* l7_result,
                void* attrconn, void* lb_arg, pf_pdesc* pd, uint16_t ethertype, pf_rule** am, pf_ruleset** rsm, int,
                int reserved) {
  Args a{kUdp, rm, jm, im, sm, rlist, dir, kif, m, off, fresh, stored_l7, l7_result, attrconn, pd, ethertype, am, rsm,
         lb_arg};
  return RuleTest(a);
}

int pf_test_icmp(pf_rule** rm, pf_rule** jm, pf_rule** im, pf_state** sm, int dir, pfi_kif* kif, mbuf* m, int off,
                 void* h, pf_pdesc* pd, void* attrconn, uint16_t ethertype, pf_rule** am, pf_ruleset** rsm, int) {
  // Scratch space for the four result bytes that RuleTest writes; they are discarded on return.
  uint8_t l7[4] = {};
  Args a{kIcmp, rm, jm, im, sm, nullptr, dir, kif, m, off, 1, nullptr, l7, attrconn, pd, ethertype, am, rsm, nullptr};
  return RuleTest(a);
}

int pf_test_other(pf_rule** rm, pf_rule** jm, pf_rule** im, pf_state** sm, int dir, pfi_kif* kif, mbuf* m, int off,
                  void* h, pf_pdesc* pd, uint16_t ethertype, pf_rule** am, pf_ruleset** rsm, int) {
  uint8_t l7[4] = {};
  // Unlike ICMP, no attribute connection is passed on, and there is no identifier or port, so the
  // state gets zero ports.
  Args a{kOther, rm, jm, im, sm, nullptr, dir, kif, m, off, 1, nullptr, l7, nullptr, pd, ethertype, am, rsm, nullptr};
  return RuleTest(a);
}

void pf_state_flags_from_rule(pf_state* s, const pf_rule* r) {
  // Both flags are cleared first so that the function can be applied again with another rule.
  // Other flags survive.
  s->state_flags &= uint8_t(~(PFSTATE_L7 | PFSTATE_ANY_TO_ANY));
  if (r->attr_flags & PF_ATTR_L7) s->state_flags |= PFSTATE_L7;
  if (AnyToAny(r)) s->state_flags |= PFSTATE_ANY_TO_ANY;
}

// Derives byte 0 of the result from the stored byte 0: 0 stays 0, 1 and 3 give 3, 2 stays 2, and a
// missing stored state gives 2. An unknown value is reported and leaves the result as it was. Byte
// 3 is left to the caller.
void pf_rule_eval_copy_mode(pfi_kif* kif, void* attrconn, const uint8_t* stored, uint8_t* result) {
  if (!stored) {
    result[0] = 2;
    return;
  }
  switch (stored[0]) {
    case 0:
      result[0] = 0;
      break;
    case 1:
    case 3:
      result[0] = 3;
      break;
    case 2:
      // Attribute connections (and their copy-done bit) are not built yet.
      result[0] = 2;
      break;
    default:
      printf("%s: unknown DPI state %u\n", "pf_rule_eval_copy_mode", stored[0]);
  }
}

// Maps a reply to the type of its request so that both directions share one virtual type. An IPv4
// echo reply, type 0, gives direction 2, virtual type 8 and the identifier. Returns 1 for error
// messages and 0 otherwise. The virtual type is in network order; the identifier is passed on as
// it stands in the header.
int pf_icmp_mapping(pf_pdesc* pd, uint8_t type, int* icmp_dir, int* multi, uint16_t* virtual_id,
                    uint16_t* virtual_type) {
  *icmp_dir = 2;
  *multi = 2;
  *virtual_id = 0;
  *virtual_type = pf_htons(type);
  // Without a parsed ICMP header the identifier is taken as 0.
  uint16_t id = pd->hdr.icmp ? pd->hdr.icmp->icmp_id : 0;
  auto set = [&](int dir, uint8_t vtype, bool with_id) {
    *icmp_dir = dir;
    *virtual_type = pf_htons(vtype);
    if (with_id) *virtual_id = id;
  };
  if (pd->af == PF_AF_INET) {
    switch (type) {
      case 0:
        set(2, 8, true);
        return 0;
      case 8:
        set(1, 8, true);
        return 0;
      case 9:
        set(2, 10, false);
        return 0;
      case 10:
        set(1, 10, false);
        return 0;
      case 13:
        set(1, 13, true);
        return 0;
      case 14:
        set(2, 13, true);
        return 0;
      case 15:
        set(1, 15, true);
        return 0;
      case 16:
        set(2, 15, true);
        return 0;
      case 17:
        set(1, 17, true);
        return 0;
      case 18:
        set(2, 17, true);
        return 0;
      case 33:
        set(1, 33, false);
        return 0;
      case 34:
        set(2, 33, false);
        return 0;
      case 35:
        set(1, 35, false);
        return 0;
      case 36:
        set(2, 35, false);
        return 0;
      // Errors refer to another packet and have no identifier of their own. The result 1 keeps
      // RuleTest from translating them or creating a state.
      case 3:
      case 4:
      case 5:
      case 11:
      case 12:
        set(1, type, false);
        return 1;
    }
  } else if (pd->af == PF_AF_INET6) {
    switch (type) {
      case 128:
        set(1, 128, true);
        return 0;
      case 129:
        set(2, 128, true);
        return 0;
      case 130:
        set(1, 130, false);
        return 0;
      case 131:
        set(2, 130, false);
        return 0;
      // Neighbour solicitation and advertisement are the types that change multi from its default
      // of 2 to 1.
      case 135:
        set(1, 135, false);
        *multi = 1;
        return 0;
      case 136:
        set(2, 135, false);
        *multi = 1;
        return 0;
      case 139:
        set(1, 139, false);
        return 0;
      case 140:
        set(2, 139, false);
        return 0;
      case 201:
        set(1, 201, false);
        return 0;
      case 200:
        set(2, 201, false);
        return 0;
      // Types 3 and 4 are errors in both families, but types 1 and 2 are errors in ICMPv6 alone,
      // so the family has to be checked before the type.
      case 1:
      case 2:
      case 3:
      case 4:
        set(1, type, false);
        return 1;
    }
  }
  set(1, type, false);
  // An unlisted type counts as a request of its own type with identifier 0, and not as an error.
  return 0;
}

// ---- fragments
// ----------------------------------------------------------------

int pf_test_fragment(pf_rule** rm, int dir, pfi_kif* kif, mbuf* m, void* h, pf_pdesc* pd, pf_rule** am,
                     pf_ruleset** rsm) {
  // Walks the active filter rules one by one instead of using the indexed lookup, and creates no
  // state.
  pf_walk walk;
  walk.depth = 0;
  pf_ruleset* ruleset = &kif->main_ruleset;
  pf_rule* a = nullptr;
  int tag = -1;
  int match = 0;
  pf_rule* r = ruleset->rules[PF_RULESET_FILTER].active.ptr->first;
  while (r) {
    pf_counter_inc(r->evaluations);
    // The rule fails when the interface matches but is negated, or does not match and is not
    // negated. The skip pointer then jumps past the following rules that share this criterion and
    // would fail the same way.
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
    } else if (!pf_endpoint_match(kif, &r->dst, pd->dst, pd->af)) {
      r = r->skip[PF_SKIP_DST_ADDR];
    } else if ((r->tos & 0xfc) && (r->tos & 0xfc) != (pd->tos & 0xfc)) {
      // The low two bits of the TOS byte are ignored, and a rule whose upper six bits are zero
      // accepts any value. There is no skip pointer for this test, so the walk moves on by one
      // rule.
      r = pf_rulequeue::next(r);
    } else if ((r->proto == 17 && (r->src.port_op || r->dst.port_op)) ||
               (r->proto == 6 && (r->src.port_op || r->dst.port_op || r->flagset)) ||
               ((r->proto == 1 || r->proto == 58) && (r->type || r->code))) {
      // A rule that asks for ports, TCP flags or an ICMP type cannot be decided on a fragment and
      // is passed over. A TCP rule for port 443 is skipped, while one without ports or flags can
      // still match.
      r = pf_rulequeue::next(r);
    } else if (r->prob && arc4random() >= r->prob) {
      // Zero means the rule applies without a draw. Otherwise it applies with a chance of prob /
      // 2^32, so 0x80000000 takes about half of the fragments.
      r = pf_rulequeue::next(r);
    } else if (r->match_tag && [&] {
                 // The tag of the packet is fetched at the first rule that asks for it and then
                 // reused for the rest of the walk.
                 if (tag < 0) tag = pf_get_mtag(m)->tag;
                 return (r->match_tag == tag) == (r->match_tag_not != 0);
               }()) {
      r = pf_rulequeue::next(r);
    } else if (pf_walk_take(kif, &walk, &ruleset, PF_RULESET_FILTER, &r, &a, &match, rm, am, rsm)) {
      break;
    }
    // The end of a ruleset inside an anchor is not the end of the walk: stepping out can supply
    // the next rule through r. A nonzero result stops the walk.
    if (!r && pf_step_out_of_anchor(kif, &walk, &ruleset, PF_RULESET_FILTER, &r, &a, &match)) break;
  }
  // The verdict is read from *rm even if no rule matched, so the caller must preset it with a
  // valid default rule. *am and *rsm are likewise read when that rule logs.
  r = *rm;
  Count(kif, PFRES_MATCH);
  if (r->log) pflog_packet(kif, m, pd->af, uint8_t(dir), PFRES_MATCH, r, *am, *rsm, pd, nullptr, nullptr);
  if (pf_action_passes(r->action)) {
    if (tag > 0) pf_tag_packet(m, pd->mtag, tag, -1);
    return PF_PASS;
  }
  return r->action == PF_REJECT ? PF_REJECT : PF_DROP;
}

}  // namespace lumo
