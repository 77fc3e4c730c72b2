// Rule tests of a packet that has no state: the fast-path lookup of the
// filter, pre-filter and intrusion-detection rulesets, the verdict, logging,
// tagging and the new state with its TCP sides.  One body serves TCP, UDP,
// ICMP and other protocols; their differences are marked where they occur.
// Also the rule walk for fragments, which carry no ports.
//
// The test runs as named phases over one context (Trial), each returning
// the verdict or kGoOn:
//   Prepare ─ Translate ─ EnterAnchor ─ Lookup ─ TakeMatch ─ LogMatch ─ Decide ─
//   CheckLimits ─ MakeState ─ FillState ─ Insert ─ Settle
#include <netinet/in.h>

#include <cstring>

#include "ozn_wire_eth.h"
#include "pf_alg.h"
#include "pf_attr.h"
#include "pf_lb.h"
#include "pf_norm.h"
#include "pfvar.h"

namespace lumo {

namespace {

enum Proto { kTcp, kUdp, kIcmp, kOther };

// A phase that has not decided the packet.
constexpr int kGoOn = -1;

constexpr int kTcpHeaderLen = sizeof(pf_tcphdr);  // without options: what goes back into the packet
constexpr int kUdpHeaderLen = sizeof(pf_udphdr);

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

void AddStates(pf_rule* r, int delta) {
  if (r) __atomic_add_fetch(&r->states, uint32_t(delta), __ATOMIC_SEQ_CST);
}

bool AnyToAny(const pf_rule* r) {
  auto any = [&](const pf_rule_addr* ep) {
    if (ep->addr.type != PF_ADDR_ADDRMASK) return false;
    const pf_addr* m = &ep->addr.v.a.mask;
    return r->af == PF_AF_INET ? m->addr32[0] == 0 : pf_addr_isnull(m, PF_AF_INET6);
  };
  return any(&r->src) && any(&r->dst) && !(r->attr_flags & PF_ATTR_IDENTITY);
}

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
  uint8_t fresh;
  const uint8_t* stored_l7;
  uint8_t* l7_result;
  void* attrconn;
  pf_pdesc* pd;
  uint16_t ethertype;
  pf_rule** am;
  pf_ruleset** rsm;
  void* lb_arg;
};

// One packet's rule test: what the phases read and decide.
struct Trial {
  explicit Trial(Args& args)
      : a(args),
        fn(TestName(args.proto)),
        kif(args.kif),
        pd(args.pd),
        m(args.m),
        th(args.proto == kTcp ? args.pd->hdr.tcp : nullptr),
        ports(args.proto == kTcp || args.proto == kUdp),
        own_list(args.proto == kIcmp || args.proto == kOther),
        validator(args.m->m_flags & M_VALIDATOR) {}

  Args& a;
  const char* fn;
  pfi_kif* kif;
  pf_pdesc* pd;
  mbuf* m;
  pf_tcphdr* th;
  const bool ports;     // TCP and UDP: ports, a caller's rule list, layer-7 status
  const bool own_list;  // ICMP and other: a rule list of their own, always a fresh lookup
  const bool validator;
  uint16_t sport = 0, dport = 0;
  uint16_t icmp_id = 0;  // stands in for both ports
  bool icmp_error = false;
  hxk_TimeVal now_tv;
  pf_fp_rlist* rlist = nullptr;
  bool rewrite = false;  // the transport header goes back into the packet
  // Translation: its rule, which side it rewrote, the load balancer's pick.
  pf_rule* nr = nullptr;
  bool xlate_src = false, xlate_dst = false;
  pf_src_node* nsn = nullptr;
  l4lb_vs* lb_vs = nullptr;
  l4lb_pm* lb_member = nullptr;
  pflb_sip_entry* lb_persist = nullptr;
  // The service the member came from, read once: a configuration that
  // changes meanwhile must not charge the flow to another one.
  l4lb_lbs* lb_lbs = nullptr;
  // The match: where it was found, its rules and layer-7 status.
  pf_ruleset* ruleset = nullptr;
  pf_rule* top = nullptr;
  bool fresh = false;
  pf_policy_ctx ctx;
  uint8_t zero_l7[4] = {0, 0, 0, 0};
  const uint8_t* stored = nullptr;
  pf_policy_result* primary = nullptr;
  pf_policy_result* secondary = nullptr;  // the jump rule's
  pf_rule* r = nullptr;
  pf_rule* jm = nullptr;
  pf_rule* im = nullptr;
  uint8_t* l7 = nullptr;
  uint16_t reason = PFRES_MATCH;
  int tag = -1, rtable = -1;
  // The new state and its source node.
  pf_src_node* sn = nullptr;
  pf_state* s = nullptr;

  uint16_t* SrcPort() const { return a.proto == kTcp ? &th->th_sport : &pd->hdr.udp->uh_sport; }
  uint16_t* DstPort() const { return a.proto == kTcp ? &th->th_dport : &pd->hdr.udp->uh_dport; }
  uint16_t* TransportSum() const { return a.proto == kTcp ? &th->th_sum : &pd->hdr.udp->uh_sum; }
  void CopyBack() const { m_copyback(m, a.off, a.proto == kTcp ? kTcpHeaderLen : kUdpHeaderLen, pd->hdr.any); }
  bool Pending() const { return l7[PF_L7_STAGE] == PF_L7_PENDING; }
  // The rule a line is logged under: the matched one, or the translation
  // rule that asks for its packets to be logged.
  bool TranslationLogs() const { return nr && nr->natpass && nr->log; }
  pf_rule* LogRule() const { return r->log ? r : nr; }
};

// The ports (or the ICMP identifier) of the packet and the clock for
// time-based rules; TCP and UDP need the caller's rule list.
int Prepare(Trial& t) {
  pf_pdesc* pd = t.pd;
  if (t.a.proto == kTcp) {
    t.sport = t.th->th_sport;
    t.dport = t.th->th_dport;
    if (pf_dbg(t.kif, PF_DBG_GENERAL, 5)) printf("%s:\n", t.fn);
  } else if (t.a.proto == kUdp) {
    t.sport = pd->hdr.udp->uh_sport;
    t.dport = pd->hdr.udp->uh_dport;
  } else if (t.a.proto == kIcmp) {
    pf_icmphdr* ih = pd->hdr.icmp;
    pd->icmp_type = ih->icmp_type;
    pd->icmp_code = ih->icmp_code;
    int icmp_dir, multi;
    uint16_t vtype;
    t.icmp_error = pf_icmp_mapping(pd, ih->icmp_type, &icmp_dir, &multi, &t.icmp_id, &vtype) != 0;
  }
  // The rule index's probes of the two addresses come last and mostly miss
  // the cache: their loads start here, behind the translation.
  pfp_prefetch_addr(t.kif, pd->af, pd->src, false);
  pfp_prefetch_addr(t.kif, pd->af, pd->dst, false);
  hxk_GetTimeOfDay(&t.now_tv);
  t.rlist = t.a.rlist;
  if (t.ports && !t.rlist) {
    if (t.a.proto == kTcp) printf("%s: empty rlist return drop\n", t.fn);
    return PF_DROP;
  }
  return kGoOn;
}

// Translation and load balancing of TCP and UDP: the side a rule or a
// selected server moves is rewritten in place.
int TranslatePorts(Trial& t) {
  pf_pdesc* pd = t.pd;
  pfi_kif* kif = t.kif;
  pf_addr naddr;
  memset(&naddr, 0, sizeof naddr);
  uint32_t port_fail = 0;
  pf_rule* nanchor = nullptr;
  pf_ruleset* nrs = nullptr;
  uint16_t nport = t.a.dir == PF_OUT ? t.sport : t.dport;
  void* vs_slot = nullptr;
  void* member_slot = nullptr;
  t.lb_lbs = __atomic_load_n(&kif->lb_lbs, __ATOMIC_ACQUIRE);
  t.nr = pf_get_translation(pd, t.m, t.a.off, t.a.dir, kif, &t.nsn, pd->src, t.sport, pd->dst, t.dport, &naddr, &nport,
                            &port_fail, &nanchor, &nrs, t.lb_lbs, &vs_slot, &member_slot, &t.lb_persist,
                            t.validator);
  t.lb_vs = static_cast<l4lb_vs*>(vs_slot);
  t.lb_member = static_cast<l4lb_pm*>(member_slot);
  if (t.lb_vs && !t.validator) {
    uint16_t why = port_fail ? uint16_t(PFRES_SYN_EXPECTED) : t.lb_member ? 0 : uint16_t(PFRES_LB_REJECT);
    if (why) {
      Count(kif, why);
      pflb_access_log_test(t.lb_lbs, t.lb_vs, nullptr, pd->src, t.sport, pd->af, why, t.a.proto == kTcp);
      return PF_DROP;
    }
  } else if (t.lb_vs) {
    pd->lb_vs = t.lb_vs;
  }
  pf_rule* nr = t.nr;
  if (!nr && !t.lb_vs && port_fail && t.a.dir == PF_OUT) return PF_DROP;
  if (t.lb_member || (nr && nr->action != PF_LB)) {
    t.xlate_dst = t.a.dir == PF_IN || t.lb_member || nr->action == PF_RDR;
    t.xlate_src = !t.xlate_dst;
    pf_addr* at = t.xlate_src ? pd->src : pd->dst;
    uint16_t* pt = t.xlate_src ? t.SrcPort() : t.DstPort();
    pf_addrcpy(&pd->before_nat_addr, at, pd->af);
    pd->before_nat_port = *pt;
    pf_change_ap(at, pt, pd->ip_sum, t.TransportSum(), &naddr, nport, t.a.proto == kUdp, pd->af, t.m->m_flags);
    pf_addrcpy(&pd->nat_addr, &naddr, pd->af);
    (t.xlate_src ? t.sport : t.dport) = nport;
    pd->ip_rewrite = 1;
    t.rewrite = true;
  }
  pd->nat_rule = nr;
  return kGoOn;
}

// Translation of an ICMP query: the identifier stands for the port;
// inbound only the address moves.
int TranslateIcmp(Trial& t) {
  pf_pdesc* pd = t.pd;
  pf_icmphdr* ih = pd->hdr.icmp;
  pf_addr naddr;
  memset(&naddr, 0, sizeof naddr);
  uint32_t port_fail = 0;
  pf_rule* nanchor = nullptr;
  pf_ruleset* nrs = nullptr;
  uint16_t nport = t.icmp_id;
  t.nr = pf_get_translation(pd, t.m, t.a.off, t.a.dir, t.kif, &t.nsn, pd->src, t.icmp_id, pd->dst, t.icmp_id, &naddr,
                            &nport, &port_fail, &nanchor, &nrs);
  pf_rule* nr = t.nr;
  if (!nr && port_fail && t.a.dir == PF_OUT) return PF_DROP;
  if (nr && nr->action != PF_LB) {
    t.xlate_dst = t.a.dir == PF_IN || nr->action == PF_RDR;
    t.xlate_src = !t.xlate_dst;
    pf_addr* at = t.xlate_src ? pd->src : pd->dst;
    pf_addrcpy(&pd->before_nat_addr, at, pd->af);
    pd->before_nat_port = t.icmp_id;
    if (pd->af == PF_AF_INET) {
      pf_change_a(&at->addr32[0], pd->ip_sum, naddr.addr32[0], 0);
      if (t.a.dir == PF_OUT) {
        ih->icmp_cksum = pf_cksum_fixup(ih->icmp_cksum, ih->icmp_id, nport, 0);
        ih->icmp_id = nport;
        t.icmp_id = nport;
      }
    } else {
      pf_change_a6(at, &ih->icmp_cksum, &naddr, 0);
    }
    pf_addrcpy(&pd->nat_addr, &naddr, pd->af);
    pd->ip_rewrite = 1;
    t.rewrite = true;
  }
  pd->nat_rule = nr;
  return kGoOn;
}

int Translate(Trial& t) {
  t.pd->nat_rule = nullptr;
  t.pd->ctrl = 0;
  if (t.ports) pf_alg_rule_lookup(t.kif, t.pd, t.dport, t.a.dir);
  if (t.ports) return TranslatePorts(t);
  if (t.a.proto == kIcmp && !t.icmp_error) return TranslateIcmp(t);
  return kGoOn;
}

// The instance's layer-3 anchor: without one every packet passes.
int EnterAnchor(Trial& t) {
  pf_rule* anchor_rule = pf_get_L3_anchor_rule(t.kif);
  if (!anchor_rule || !anchor_rule->anchor) {
    printf("failed to find anchor rule (vif: %s)\n", t.kif->pfik_name);
    return PF_PASS;
  }
  pf_walk walk;
  walk.depth = 0;
  t.ruleset = &t.kif->main_ruleset;
  pf_rule* cursor = anchor_rule;
  pf_step_into_anchor(t.kif, &walk, &t.ruleset, PF_RULESET_FILTER, &cursor, &t.top, nullptr);
  return kGoOn;
}

// The fast-path lookup: afresh over the filter, pre-filter and
// intrusion-detection rulesets, or on from the connection's stored list.
int Lookup(Trial& t) {
  pfi_kif* kif = t.kif;
  if (t.own_list) {
    t.rlist = pf_alloc_rlist();
    if (!t.rlist) {
      printf("%s : failed to allocate rlist\n", t.fn);
      Count(kif, PFRES_MEMORY);
      return PF_DROP;
    }
  }
  pf_policy_ctx& ctx = t.ctx;
  memset(&ctx, 0, sizeof ctx);
  t.fresh = t.own_list || t.a.fresh == 1;
  if (t.fresh) {
    if (!t.own_list && pf_dbg(kif, PF_DBG_TCP, 5)) printf("%s : reset lookup\n", t.fn);
    pf_empty_rlist(t.rlist);
    ctx.rs_mask = (1u << PF_RULESET_FILTER) | (1u << PF_RULESET_PRE_FILTER) | (1u << PF_RULESET_IDP);
  } else {
    if (pf_dbg(kif, PF_DBG_TCP, 5)) printf("%s : anchor lookup\n", t.fn);
    ctx.rs_mask = (1u << PF_RULESET_FILTER) | (1u << PF_RULESET_PRE_FILTER);
    ctx.use_stored = 1;
  }
  ctx.stored = t.rlist;
  if (t.a.proto == kIcmp && pf_dbg(kif, PF_DBG_ICMP, 6) && (t.pd->tos & PF_TOS_DSCP_MASK)) {
    pf_rule* first = t.ruleset->rules[PF_RULESET_FILTER].active.ptr->first;
    printf("%s: ruleTOS=0x%x pktTOS=0x%x\n", t.fn, first ? first->tos : 0, t.pd->tos);
  }
  t.stored = t.own_list ? t.zero_l7 : t.a.stored_l7;
  int lookup = pfp_policy_lookup(kif, &ctx, t.ruleset, t.pd, t.own_list ? 0 : t.sport, t.own_list ? 0 : t.dport,
                                 t.a.dir, t.a.proto == kOther ? nullptr : t.a.attrconn, t.stored, &t.now_tv);
  if (t.own_list) {
    // The lookup may have moved pending candidates onto the list.
    if (ctx.stored != t.rlist) pf_free_rlist(ctx.stored);
    pf_free_rlist(t.rlist);
    t.rlist = nullptr;
  }
  if (lookup != 0) {
    printf("%s: Error found in fast lookup\n", t.fn);
    return PF_DROP;
  }
  return kGoOn;
}

// The matched rules go to the caller and are counted; the layer-7 status
// of the match decides whether a layer-7 rule is still pending.
int TakeMatch(Trial& t) {
  pf_policy_result *primary, *secondary;
  pf_evaluate_jump_result(t.kif, &t.ctx, &primary, &secondary);
  t.primary = primary;
  t.secondary = secondary;
  t.jm = secondary ? secondary->rule : nullptr;
  t.r = primary->rule;
  t.im = t.fresh ? t.ctx.results[PF_RULESET_IDP].rule : nullptr;
  if (t.jm) *t.a.jm = t.jm;
  *t.a.rm = t.r;
  if (t.im) *t.a.im = t.im;
  *t.a.am = t.top;
  *t.a.rsm = t.ruleset;

  pf_rule* r = t.r;
  pf_counter_inc(r->matches);
  if (t.nr) pf_counter_inc(t.nr->matches);
  if (t.im) pf_counter_inc(t.im->matches);
  if (t.jm) pf_counter_inc(t.jm->matches);
  uint8_t* l7 = t.l7 = t.a.l7_result;
  memcpy(l7, primary->l7_state, 4);
  if (r->tag) t.tag = r->tag;
  if (r->rtable_id >= 0) t.rtable = r->rtable_id;
  if (t.ports) {
    const uint8_t* stored = t.stored;
    if (r->attr_flags == PF_ATTR_STORED && stored && stored[PF_L7_STAGE] == PF_L7_PENDING &&
        stored[PF_L7_MODE] == PF_DPI_PUNT) {
      l7[PF_L7_MODE] = PF_DPI_DONE;
      l7[PF_L7_STAGE] = PF_L7_SETTLED;
    } else if (r->attr_flags & PF_ATTR_COPY_MODE) {
      pf_rule_eval_copy_mode(t.kif, t.a.attrconn, stored, l7);
      l7[PF_L7_STAGE] = PF_L7_SETTLED;
    }
    if (l7[PF_L7_CONTINUOUS] && l7[PF_L7_MODE] != PF_DPI_COPY) {
      if (pf_dbg(t.kif, PF_DBG_FLOW, 5)) printf("%s: sessions requires continuous DPI\n", t.fn);
      l7[PF_L7_MODE] = PF_DPI_PUNT;
    }
  }
  if (t.ports && t.Pending()) t.reason = PFRES_L7_PENDING;
  Count(t.kif, t.reason);
  return kGoOn;
}

// The matched rule's line names the attribute values of a logging result:
// the jump rule's, the matched rule's, then the intrusion-detection rule's,
// the last that holds values.
const char* AttributeText(Trial& t, char* text) {
  const pf_policy_result* idp = t.im ? &t.ctx.results[PF_RULESET_IDP] : nullptr;
  const pfa_log* logs[3] = {
      t.jm && t.jm->log && t.secondary ? &t.secondary->attr_log : nullptr,
      t.r->log && t.primary ? &t.primary->attr_log : nullptr,
      idp && t.im->log ? &idp->attr_log : nullptr,
  };
  return pf_rule_log_attributes(t.kif, t.a.attrconn, logs, 3, text);
}

// The match is logged for real packets, and for a validator packet whose
// pending layer-7 decision it settled: the jump rule, the matched rule (a
// PBR rule logs with its state) and the intrusion-detection rule.
int LogMatch(Trial& t) {
  pf_rule *r = t.r, *jm = t.jm, *im = t.im;
  bool settled = t.stored && t.stored[PF_L7_STAGE] == PF_L7_PENDING && t.l7[PF_L7_STAGE] == PF_L7_SETTLED;
  bool logs = r->log || (im && im->log) || (jm && jm->log) || t.TranslationLogs();
  if (!logs || (t.validator && !settled)) return kGoOn;
  pf_pdesc* pd = t.pd;
  uint8_t dir = uint8_t(t.a.dir);
  if (t.rewrite) t.CopyBack();
  if (jm && jm->log) pflog_packet(t.kif, t.m, pd->af, dir, PFRES_MATCH, jm, t.top, t.ruleset, pd, nullptr, nullptr);
  if (r->action != PF_PBR && (r->log || t.TranslationLogs())) {
    uint16_t lr = t.ports ? t.reason : uint16_t(PFRES_MATCH);
    char text[PFA_LOG_TEXT];
    pflog_packet(t.kif, t.m, pd->af, dir, lr, t.LogRule(), t.top, t.ruleset, pd, AttributeText(t, text), nullptr);
  }
  if (im && im->log) pflog_packet(t.kif, t.m, pd->af, dir, PFRES_MATCH, im, t.top, t.ruleset, pd, nullptr, nullptr);
  return kGoOn;
}

// The reject of a TCP or UDP packet answers the address and port the
// sender used.
void UndoTranslation(Trial& t) {
  pf_pdesc* pd = t.pd;
  uint16_t* pt = t.xlate_src ? t.SrcPort() : t.DstPort();
  pf_addr orig;
  pf_addrcpy(&orig, &pd->before_nat_addr, pd->af);
  pf_change_ap(t.xlate_src ? pd->src : pd->dst, pt, pd->ip_sum, t.TransportSum(), &orig, pd->before_nat_port,
               t.a.proto == kUdp, pd->af, t.m->m_flags);
  t.CopyBack();
}

// The verdict of the match (a pending layer-7 rule lets the packet on),
// the packet's tag, and whether a state is made.
int Decide(Trial& t) {
  pf_rule* r = t.r;
  if (!t.Pending() && r->action == PF_REJECT) {
    // An ICMP query is rejected as translated: its header has no ports.
    if (t.ports && (t.xlate_src || t.xlate_dst)) UndoTranslation(t);
    return PF_REJECT;
  }
  if (!t.Pending() && !pf_action_passes(r->action)) return PF_DROP;
  if (t.rtable >= 0 || t.tag > 0) pf_tag_packet(t.m, t.pd->mtag, t.tag, t.rtable);
  t.l7[PF_L7_FINAL] = 0;
  pf_rule* nr = t.nr;
  // A PUNT rule keeps state only for packets back from the slow path.
  bool want_state =
      (!t.validator && !(t.pd->flags & PFDESC_NO_STATE) &&
       ((r->keep_state && (r->action != PF_PUNT || (t.m->m_flags & M_SLOWPATH))) || (nr && nr->keep_state))) ||
      (t.pd->flags & PFDESC_TCP_NORM);
  if (t.a.proto == kIcmp && t.icmp_error) want_state = false;
  if (!want_state) {
    if (t.rewrite) t.CopyBack();
    return PF_PASS;
  }
  return kGoOn;
}

// A strict TCP rule, the rule's state limit and source tracking may refuse
// the new connection.
int CheckLimits(Trial& t) {
  pf_rule* r = t.r;
  pfi_kif* kif = t.kif;
  if (t.a.proto == kTcp && (r->rule_flag & PFRULE_STRICT) &&
      (t.th->th_flags & (TH_SYN | TH_FIN | TH_RST | TH_ACK)) != TH_SYN) {
    Count(kif, PFRES_TCP_STRICT);
    return PF_DROP;
  }
  if (r->max_states && atomic_load(&r->states) >= r->max_states) {
    pf_counter_inc(kif->lcounters[LCNT_STATES]);
    Count(kif, PFRES_MAXSTATES);
    return PF_DROP;
  }
  if ((r->rule_flag & (PFRULE_SRCTRACK | PFRULE_RULESRCTRACK)) || (r->rpool.opts & PF_POOL_STICKYADDR)) {
    if (pf_insert_src_node(kif, &t.sn, r, t.pd->src, t.pd->af) != 0) {
      Count(kif, PFRES_SRCLIMIT);
      pf_src_node_release_unused(kif, t.sn);
      return PF_DROP;
    }
  }
  return kGoOn;
}

// The state's memory, and the load balancer's admission of the flow.
int MakeState(Trial& t) {
  pfi_kif* kif = t.kif;
  auto* s = static_cast<pf_state*>(uma_zalloc(pf_state_pl, M_NOWAIT));
  if (!s) {
    Count(kif, PFRES_MEMORY);
    if (t.lb_member) pflb_no_session(t.lb_vs);
    pf_src_node_release_unused(kif, t.sn);
    return PF_DROP;
  }
  memset(s, 0, sizeof *s);
  s->refcount = 1;
  s->lookup_refs = 1;
  s->kif = kif;
  if (kif->debug > 6) printf("%016llx - ref inc to %d by %s\n", (unsigned long long)0, 1, "nat");
  if (t.lb_member) {
    if (pflb_allow_l4flow(s, t.lb_lbs, t.lb_vs, t.lb_member, t.lb_persist) != 0) {
      Count(kif, PFRES_LB_REJECT);
      uma_zfree(pf_state_pl, s);
      pf_src_node_release_unused(kif, t.sn);
      return PF_DROP;
    }
    pflb_inc_ref_cnt(s);
    pflb_inc_counters(s);
    s->lb_counted = 1;
    t.lb_persist = nullptr;  // the state's now
  }
  t.s = s;
  return kGoOn;
}

// The state's key endpoints, as in the packet after translation.
void SetKeys(Trial& t) {
  pf_state* s = t.s;
  pf_pdesc* pd = t.pd;
  uint16_t lport = t.a.dir == PF_OUT ? t.sport : t.dport;
  uint16_t eport = t.a.dir == PF_OUT ? t.dport : t.sport;
  if (t.a.proto == kIcmp) {
    lport = t.icmp_id;
    eport = uint16_t((pd->icmp_type << 8) | t.a.dir);
  } else if (t.a.proto == kOther) {
    lport = eport = 0;
  }
  if (t.a.dir == PF_OUT && t.xlate_dst) {
    // Destination translated on the way out: the remote side moved.
    s->state_flags |= PFSTATE_REMOTE_XLATE;
    pf_addrcpy(&s->gwy.addr, pd->dst, pd->af);
    s->gwy.port = t.a.proto == kIcmp ? lport : t.dport;
    pf_addrcpy(&s->ext.addr, pd->src, pd->af);
    s->ext.port = t.a.proto == kIcmp ? eport : t.sport;
    pf_addrcpy(&s->lan.addr, &pd->before_nat_addr, pd->af);
    s->lan.port = pd->before_nat_port;
  } else if (t.a.dir == PF_OUT) {
    pf_addrcpy(&s->gwy.addr, pd->src, pd->af);
    s->gwy.port = lport;
    pf_addrcpy(&s->ext.addr, pd->dst, pd->af);
    s->ext.port = eport;
    s->lan = s->gwy;
    if (t.xlate_src) {
      pf_addrcpy(&s->lan.addr, &pd->before_nat_addr, pd->af);
      s->lan.port = pd->before_nat_port;
    }
  } else {
    pf_addrcpy(&s->lan.addr, pd->dst, pd->af);
    s->lan.port = lport;
    pf_addrcpy(&s->ext.addr, pd->src, pd->af);
    s->ext.port = eport;
    s->gwy = s->lan;
    if (t.xlate_dst) {
      pf_addrcpy(&s->gwy.addr, &pd->before_nat_addr, pd->af);
      s->gwy.port = pd->before_nat_port;
    }
  }
}

// The TCP sides from the first packet: sequence space (with a modulated
// initial sequence number where the rule asks), window and scale.
void SetTcpSides(Trial& t) {
  pf_state* s = t.s;
  pf_tcphdr* th = t.th;
  uint8_t flags = th->th_flags;
  s->src.seqlo = pf_ntohl(th->th_seq);
  uint16_t seglen = uint16_t(t.pd->tot_len - uint32_t(t.a.off));
  s->src.seqhi = s->src.seqlo + uint16_t(seglen - 4 * th->off()) + 1;
  if ((flags & (TH_SYN | TH_ACK)) == TH_SYN && t.r->keep_state == PF_STATE_MODULATE) {
    do {
      s->src.seqdiff = pf_new_isn(s) - s->src.seqlo;
    } while (s->src.seqdiff == 0);
    uint32_t nseq = pf_htonl(s->src.seqlo + s->src.seqdiff);
    pf_change_a(&th->th_seq, &th->th_sum, nseq, 0);
    t.rewrite = true;
  }
  if (flags & TH_SYN) {
    s->src.seqhi++;
    s->src.wscale = pf_get_wscale(t.m, t.a.off, uint16_t(th->off()), t.pd->af);
  }
  uint32_t win = pf_ntohs(th->th_win);
  if (win < 1) win = 1;
  if (s->src.wscale & PF_WSCALE_MASK) {
    int sh = s->src.wscale & PF_WSCALE_MASK;
    win = (win + (1u << sh) - 1) >> sh;
  }
  s->src.max_win = uint16_t(win);
  if (flags & TH_FIN) s->src.seqhi++;
  s->dst.seqhi = 1;
  s->dst.max_win = 1;
  s->src.state = TCPS_SYN_SENT;
  s->dst.state = TCPS_CLOSED;
  pf_set_timeout(s, PFTM_TCP_FIRST_PACKET);
}

// The sides and first timeout of each protocol.
void SetSides(Trial& t) {
  pf_state* s = t.s;
  switch (t.a.proto) {
    case kTcp:
      SetTcpSides(t);
      break;
    case kUdp:
      s->src.state = PFUDPS_SINGLE;
      s->dst.state = PFUDPS_NO_TRAFFIC;
      pf_set_timeout(s, PFTM_UDP_FIRST_PACKET);
      break;
    case kIcmp:
      pf_set_timeout(s, PFTM_ICMP_FIRST_PACKET);
      s->icmp_type_seen = t.pd->icmp_type;
      s->icmp_code_seen = t.pd->icmp_code;
      break;
    default:
      s->src.state = PFOTHERS_SINGLE;
      s->dst.state = PFOTHERS_NO_TRAFFIC;
      pf_set_timeout(s, PFTM_OTHER_FIRST_PACKET);
  }
}

// The state takes its rules, flags, keys, sides and times from the match
// and the packet.
int FillState(Trial& t) {
  pf_state* s = t.s;
  pf_rule* r = t.r;
  pf_pdesc* pd = t.pd;
  s->rule = r;
  s->anchor_rule = t.top;
  s->nat_rule = t.nr;
  s->ids_rule = t.im;
  s->jump_rule = t.jm;
  AddStates(r, 1);
  AddStates(t.top, 1);
  AddStates(t.nr, 1);
  AddStates(t.im, 1);
  AddStates(t.jm, 1);
  if (r->allow_opts) s->state_flags2 |= PFSTATE2_ALLOWOPTS;
  if (t.a.proto == kTcp) {
    if (r->rule_flag & PFRULE_SLOPPY) s->state_flags2 |= PFSTATE2_SLOPPY;
    s->state_flags2 |= PFSTATE2_RTT;
  }
  s->log = uint8_t((r->log & PF_LOG_ALL) | (t.nr ? t.nr->log & PF_LOG_ALL : 0));
  s->proto = pd->proto;
  s->af = pd->af;
  s->direction = uint8_t(t.a.dir);
  pf_state_flags_from_rule(s, r);
  SetKeys(t);
  SetSides(t);
  if (t.sn) pf_src_node_add_state(t.kif, s, t.sn);
  s->creation = uint32_t(pf_time_second());
  pf_set_expire(s, s->creation);
  s->ruleset_gen = t.kif->ruleset_gen;
  // Gateways come with the gateway layer; a connection picked up in the
  // middle is tracked loosely.
  if (t.a.proto == kTcp && (t.th->th_flags & (TH_SYN | TH_ACK)) != TH_SYN) {
    if (pf_dbg(t.kif, PF_DBG_TCP, 6)) {
      pf_print_state_and_flags("setting SLOPPY on picked up session: ", s, t.th->th_flags);
    }
    s->state_flags2 |= PFSTATE2_SLOPPY;
  }
  s->ethertype = t.a.ethertype;
  if (pd->eh) {
    const auto* eth = OZN_HdrAt<OZN_EthHdr>(pd->eh);
    memcpy(s->mac[0], eth->src, sizeof s->mac[0]);
    memcpy(s->mac[1], eth->dst, sizeof s->mac[1]);
  }
  return kGoOn;
}

// A state that is not kept: everything taken for it is given back.
int Abandon(Trial& t, uint16_t why) {
  pfi_kif* kif = t.kif;
  pf_state* s = t.s;
  if (why != PFRES_MATCH) Count(kif, why);
  pf_normalize_tcp_cleanup(s);
  if (t.sn) {
    pf_src_tree_remove_state(s);
    pf_src_node_release_unused(kif, t.sn, false);
  }
  if (s->lb_vs) {
    pflb_access_log_test(static_cast<l4lb_lbs*>(s->lb_lbs), t.lb_vs, t.lb_member, t.pd->src, t.sport, t.pd->af, why,
                         t.a.proto == kTcp);
    pflb_state_abandon(kif, s);
  }
  AddStates(t.r, -1);
  AddStates(t.top, -1);
  AddStates(t.nr, -1);
  AddStates(t.im, -1);
  AddStates(t.jm, -1);
  uma_zfree(pf_state_pl, s);
  t.s = nullptr;
  return PF_DROP;
}

// TCP normalization of the first packet, then the state goes into the
// state table.
int Insert(Trial& t) {
  pf_state* s = t.s;
  pf_pdesc* pd = t.pd;
  if (t.a.proto == kTcp && (pd->flags & PFDESC_TCP_NORM)) {
    if (pf_normalize_tcp_init(t.m, t.a.off, pd, t.th, &s->src, &s->dst)) return Abandon(t, PFRES_MEMORY);
    int writeback = 0;
    uint16_t why = PFRES_MATCH;
    if (s->src.scrub &&
        pf_normalize_tcp_stateful(t.kif, t.m, t.a.off, pd, &why, t.th, s, &s->src, &s->dst, &writeback) != PF_PASS) {
      printf("%s: pf_normalize_tcp_stateful failed on first pkt", "pf_create_state");
      // The normalizer counted its reason.
      return Abandon(t, PFRES_MATCH);
    }
    if (writeback) t.rewrite = true;
  }
  if (pf_insert_state(t.kif, s, 1) != 0) return Abandon(t, PFRES_STATEINS);
  if (s->lb_vs) pflb_access_log_create_close(s, 1);
  return kGoOn;
}

// The inserted state goes to the caller with its id stripe locked, and
// takes the layer-7 status and tag of the match.
int Settle(Trial& t) {
  pf_state* s = t.s;
  pfi_kif* kif = t.kif;
  *t.a.sm = s;
  int gauge = t.a.proto == kTcp    ? PF_FLOOD_TCP
              : t.a.proto == kUdp  ? PF_FLOOD_UDP
              : t.a.proto == kIcmp ? PF_FLOOD_ICMP
                                   : PF_FLOOD_OTHER;
  if (t.a.proto == kTcp) s->state_flags2 |= PFSTATE2_HALF_OPEN;
  __atomic_fetch_add(&kif->flood_count[gauge], 1, __ATOMIC_SEQ_CST);
  pf_lock_stateid_sig(s, kif, s->hash_id);
  if (t.ports) {
    // The continuous-DPI request is not kept.
    const uint8_t* l7 = t.l7;
    s->l7_state[PF_L7_MODE] = l7[PF_L7_MODE];
    s->l7_state[PF_L7_FINAL] = l7[PF_L7_FINAL];
    s->l7_state[PF_L7_STAGE] = l7[PF_L7_STAGE];
    if (l7[PF_L7_MODE] == PF_DPI_PUNT) {
      s->dpi_punt = 1;
      s->dpi_copy = 0;
    } else if (l7[PF_L7_MODE] == PF_DPI_COPY) {
      if (kif->flags & PF_KIF_FLAG_DPI_COPY_ENABLE) {
        s->dpi_copy = 1;
      } else {
        s->dpi_copy = 0;
        s->l7_state[PF_L7_MODE] = PF_DPI_DONE;
      }
    } else {
      s->dpi_copy = 0;
    }
  }
  if (t.tag > 0) {
    pf_tag_ref(uint16_t(t.tag));
    s->tag = uint16_t(t.tag);
  }
  pf_counter_inc(t.r->states_tot);
  if (t.nr) pf_counter_inc(t.nr->states_tot);
  if (t.im) pf_counter_inc(t.im->states_tot);
  if (t.jm) pf_counter_inc(t.jm->states_tot);
  if (t.r->action == PF_PBR && !t.validator && (t.r->log || t.TranslationLogs())) {
    pflog_packet(kif, t.m, t.pd->af, uint8_t(t.a.dir), t.ports ? t.reason : uint16_t(PFRES_MATCH), t.LogRule(), t.top,
                 t.ruleset, t.pd, nullptr, s->svc_path);
  }
  if (t.rewrite) t.CopyBack();
  if (t.ports && pf_alg_state_attach(kif, s, t.r, t.m, t.a.off, t.pd, t.dport, t.a.dir)) {
    Count(kif, PFRES_ALG);
    return PF_DROP;
  }
  return PF_PASS;
}

int RuleTest(Args& a) {
  Trial t(a);
  int v = Prepare(t);
  if (v == kGoOn) v = Translate(t);
  if (v == kGoOn) v = EnterAnchor(t);
  if (v == kGoOn) v = Lookup(t);
  if (v == kGoOn) v = TakeMatch(t);
  if (v == kGoOn) v = LogMatch(t);
  if (v == kGoOn) v = Decide(t);
  if (v == kGoOn) v = CheckLimits(t);
  if (v == kGoOn) v = MakeState(t);
  if (v == kGoOn) v = FillState(t);
  if (v == kGoOn) v = Insert(t);
  if (v == kGoOn) v = Settle(t);
  // A persistence entry no state took goes back.
  if (t.lb_persist) pflb_sip_persist_delete(t.lb_persist, t.kif);
  return v;
}

}  // namespace

int pf_test_tcp(pf_rule** rm, pf_rule** jm, pf_rule** im, pf_state** sm, pf_fp_rlist* rlist, int dir, pfi_kif* kif,
                mbuf* m, int off, void* h, uint8_t fresh, int, const uint8_t* stored_l7, uint8_t* l7_result,
                void* attrconn, void* lb_arg, pf_pdesc* pd, uint16_t ethertype, pf_rule** am, pf_ruleset** rsm, int,
                int reserved) {
  if (reserved) pd->rule_scratch[0] |= 0xffffffffull;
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
  uint8_t l7[4] = {};
  Args a{kIcmp, rm, jm, im, sm, nullptr, dir, kif, m, off, 1, nullptr, l7, attrconn, pd, ethertype, am, rsm, nullptr};
  return RuleTest(a);
}

int pf_test_other(pf_rule** rm, pf_rule** jm, pf_rule** im, pf_state** sm, int dir, pfi_kif* kif, mbuf* m, int off,
                  void* h, pf_pdesc* pd, uint16_t ethertype, pf_rule** am, pf_ruleset** rsm, int) {
  uint8_t l7[4] = {};
  Args a{kOther, rm, jm, im, sm, nullptr, dir, kif, m, off, 1, nullptr, l7, nullptr, pd, ethertype, am, rsm, nullptr};
  return RuleTest(a);
}

void pf_state_flags_from_rule(pf_state* s, const pf_rule* r) {
  s->state_flags &= uint8_t(~(PFSTATE_L7 | PFSTATE_ANY_TO_ANY));
  if (r->attr_flags & PF_ATTR_L7) s->state_flags |= PFSTATE_L7;
  if (AnyToAny(r)) s->state_flags |= PFSTATE_ANY_TO_ANY;
}

void pf_rule_eval_copy_mode(pfi_kif* kif, void* attrconn, const uint8_t* stored, uint8_t* result) {
  if (!stored) {
    result[PF_L7_MODE] = PF_DPI_COPY;
    return;
  }
  switch (stored[PF_L7_MODE]) {
    case PF_DPI_NONE:
      result[PF_L7_MODE] = PF_DPI_NONE;
      break;
    case PF_DPI_PUNT:
    case PF_DPI_DONE:
      result[PF_L7_MODE] = PF_DPI_DONE;
      break;
    case PF_DPI_COPY:
      // Attribute connections (and their copy-done bit) are not built yet.
      result[PF_L7_MODE] = PF_DPI_COPY;
      break;
    default:
      printf("%s: unknown DPI state %u\n", "pf_rule_eval_copy_mode", stored[PF_L7_MODE]);
  }
}

int pf_icmp_mapping(pf_pdesc* pd, uint8_t type, int* icmp_dir, int* multi, uint16_t* virtual_id,
                    uint16_t* virtual_type) {
  *icmp_dir = 2;
  *multi = 2;
  *virtual_id = 0;
  *virtual_type = pf_htons(type);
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
      case 1:
      case 2:
      case 3:
      case 4:
        set(1, type, false);
        return 1;
    }
  }
  set(1, type, false);
  return 0;
}

// ---- fragments
// ----------------------------------------------------------------

int pf_test_fragment(pf_rule** rm, int dir, pfi_kif* kif, mbuf* m, void* h, pf_pdesc* pd, pf_rule** am,
                     pf_ruleset** rsm) {
  pf_walk walk;
  walk.depth = 0;
  pf_ruleset* ruleset = &kif->main_ruleset;
  pf_rule* a = nullptr;
  int tag = -1;
  int match = 0;
  pf_rule* r = ruleset->rules[PF_RULESET_FILTER].active.ptr->first;
  while (r) {
    pf_counter_inc(r->evaluations);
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
    } else if ((r->tos & PF_TOS_DSCP_MASK) && (r->tos & PF_TOS_DSCP_MASK) != (pd->tos & PF_TOS_DSCP_MASK)) {
      r = pf_rulequeue::next(r);
    } else if ((r->proto == IPPROTO_UDP && (r->src.port_op || r->dst.port_op)) ||
               (r->proto == IPPROTO_TCP && (r->src.port_op || r->dst.port_op || r->flagset)) ||
               ((r->proto == IPPROTO_ICMP || r->proto == IPPROTO_ICMPV6) && (r->type || r->code))) {
      r = pf_rulequeue::next(r);
    } else if (r->prob && arc4random() >= r->prob) {
      r = pf_rulequeue::next(r);
    } else if (r->match_tag && [&] {
                 if (tag < 0) tag = pf_get_mtag(m)->tag;
                 return (r->match_tag == tag) == (r->match_tag_not != 0);
               }()) {
      r = pf_rulequeue::next(r);
    } else if (pf_walk_take(kif, &walk, &ruleset, PF_RULESET_FILTER, &r, &a, &match, rm, am, rsm)) {
      break;
    }
    if (!r && pf_step_out_of_anchor(kif, &walk, &ruleset, PF_RULESET_FILTER, &r, &a, &match)) break;
  }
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
