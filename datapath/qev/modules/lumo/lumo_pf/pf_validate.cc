// Revalidation of a state after its filter's rules changed: a synthetic
// first packet of the connection (the validator packet) is built from the
// state and run through the protocol's rule test in validation mode; the
// outcome keeps the state, moves it to its new rules or marks it invalid.
//
// The state's stripe is released around the evaluation, which runs under
// the task lock taken shared so that no commit lands in the middle.
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "pf_lb.h"
#include "pfvar.h"

namespace lumo {

namespace {

constexpr int kTransportLen = 28;  // what the packet reserves whatever the protocol

// Counts a state onto its new rule; the matching pf_rule_release takes it off the old one. Null is
// accepted because a state may have no such rule.
void Take(pf_rule* r) {
  if (!r) return;
  __atomic_add_fetch(&r->states, 1u, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&r->evaluations, 1u, __ATOMIC_RELAXED);
}


// Which ends of the state the validator packet carries: the first packet of
// the connection as it reached the rules.
void Ends(const pf_state* s, const pf_state_host** from, const pf_state_host** to) {
  if (s->direction == PF_IN) {
    *from = &s->ext;
    *to = &s->gwy;
  } else if (s->state_flags & PFSTATE_REMOTE_XLATE) {
    *from = &s->ext;
    *to = &s->lan;
  } else {
    *from = &s->lan;
    *to = &s->ext;
  }
}

}  // namespace

// Fills the first kTransportLen bytes at th, which must have that much room. They are cleared
// first, so a protocol without a case here yields zeros.
int pf_build_validator_transport_header(uint8_t* th, const pf_state* s) {
  memset(th, 0, kTransportLen);
  const pf_state_host *from, *to;
  Ends(s, &from, &to);
  switch (s->proto) {
    case 6: {
      pf_tcphdr t{};
      t.th_sport = from->port;
      t.th_dport = to->port;
      const uint8_t seq[4] = {0x78, 0x56, 0x34, 0x12};
      memcpy(&t.th_seq, seq, 4);
      // The header length sits in the upper four bits: 5 words, which is 20 bytes without options.
      t.th_x2off = 5 << 4;
      t.th_flags = TH_SYN;
      const uint8_t win[2] = {0xa0, 0x14};
      memcpy(&t.th_win, win, 2);
      memcpy(th, &t, sizeof t);
      break;
    }
    case 17: {
      pf_udphdr u{};
      u.uh_sport = from->port;
      u.uh_dport = to->port;
      const uint8_t len[2] = {0x14, 0x00};
      memcpy(&u.uh_ulen, len, 2);
      memcpy(th, &u, sizeof u);
      break;
    }
    case 1:
    case 58: {
      // ICMP goes with IPv4 and ICMPv6 with IPv6; for a mixed pair the header stays zero.
      if ((s->proto == IPPROTO_ICMP) != (s->af == PF_AF_INET)) break;
      pf_icmphdr i{};
      i.icmp_type = s->icmp_type_seen;
      i.icmp_code = s->icmp_code_seen;
      i.icmp_id = s->direction == PF_IN ? s->lan.port : s->gwy.port;
      memcpy(th, &i, sizeof i);
      break;
    }
    default:
      break;
  }
  return 0;
}

// Returns EINVAL for an unknown address family, ENOMEM when no mbuf is to be had, else 0. On
// success the caller owns v->m and gives it back with pf_free_copy_mbuf.
int pf_init_validator_mbuf(pfi_kif* kif, const uint8_t* eh, const pf_state* s, pf_validator_pkt* v) {
  if (s->af != PF_AF_INET && s->af != PF_AF_INET6) return EINVAL;
  memset(v, 0, sizeof *v);
  v->af = s->af;
  if (eh) memcpy(v->eh, eh, sizeof v->eh);
  const pf_state_host *from, *to;
  Ends(s, &from, &to);
  int iplen = s->af == PF_AF_INET ? 20 : 40;
  uint8_t* ip = v->frame + sizeof v->eh;
  pf_build_validator_transport_header(ip + iplen, s);
  if (s->af == PF_AF_INET) {
    pf_ip h{};
    h.ip_vhl = 0x45;
    h.ip_ttl = 128;
    // 28 + 20 = 48 bytes, the same whatever the protocol.
    h.ip_len = pf_htons(uint16_t(kTransportLen + 20));
    h.ip_p = s->proto;
    h.ip_src = from->addr.addr32[0];
    h.ip_dst = to->addr.addr32[0];
    memcpy(ip, &h, 20);
  } else {
    pf_ip6 h{};
    reinterpret_cast<uint8_t*>(&h)[0] = 0x60;
    h.ip6_hlim = 128;
    h.ip6_nxt = s->proto;
    h.ip6_plen = uint16_t(kTransportLen);  // host order, as the record has always carried it
    h.ip6_src = from->addr;
    h.ip6_dst = to->addr;
    memcpy(ip, &h, 40);
  }
  memcpy(v->frame, v->eh, sizeof v->eh);
  v->iplen = iplen;
  // The mbuf starts at the IP header; the Ethernet header is reached through v->eh.
  v->m = pf_copy_mbuf(ip, uint32_t(iplen + kTransportLen));
  if (!v->m) return ENOMEM;
  v->m->m_flags |= M_VALIDATOR;
  v->m->m_kif = kif;
  return 0;
}

// Must be called without the state's stripe, which it takes itself before the test and, if there
// is a candidate list to store, after it. When the packet or the list cannot be had it still
// returns 0, with null rules and PF_DROP, and l7_verdict is left unwritten, so callers have to
// look at *rule first.
int pf_validate_state(pfi_kif* kif, pf_state* s, pf_rule** rule, pf_rule** anchor, pf_rule** ids_rule,
                      pf_rule** further_rule, pf_pdesc* pd, const uint8_t* eh, int* action, uint8_t* l7_verdict) {
  *rule = *anchor = *ids_rule = *further_rule = nullptr;
  *action = PF_DROP;
  pf_validator_pkt v;
  if (pf_init_validator_mbuf(kif, eh, s, &v) != 0) return 0;
  mbuf* m = v.m;
  uint8_t* ipb = m->m_data;
  pf_ip h4{};
  pf_ip6 h6{};
  pf_addr src{}, dst{};
  uint8_t transport[kTransportLen];
  memcpy(transport, ipb + v.iplen, kTransportLen);
  // Several pointers set in pd below lead to locals of this function. After the return its plain
  // values, such as nat_rule, are what the caller may use.
  memset(pd, 0, sizeof *pd);
  pd->af = s->af;
  pd->proto = s->proto;
  pd->dir = s->direction;
  pd->eh = v.eh;
  pd->mtag = pf_get_mtag(m);
  pd->tot_len = uint32_t(v.iplen + kTransportLen);
  if (s->direction == PF_OUT && s->nat_rule && !(s->state_flags & PFSTATE_REMOTE_XLATE)) pd->held_xlate = &s->gwy;
  if (s->af == PF_AF_INET) {
    memcpy(&h4, ipb, 20);
    memcpy(&src.addr32[0], &h4.ip_src, 4);
    memcpy(&dst.addr32[0], &h4.ip_dst, 4);
    pd->src = &src;
    pd->dst = &dst;
    pd->ip_sum = &h4.ip_sum;
    pd->tos = h4.ip_tos;
  } else {
    memcpy(&h6, ipb, 40);
    pd->src = &h6.ip6_src;
    pd->dst = &h6.ip6_dst;
    pd->tos = uint8_t(pf_ntohl(h6.ip6_flow) >> 20);
  }
  pd->hdr.any = transport;
  if (s->proto == IPPROTO_TCP) pd->p_len = 0;

  // Taken before the stripe and held until the list has been stored back.
  rw_rlock(&pf_task_lock);
  // The stripe guards the state's candidate list and verdict; the rule test
  // itself runs without it, since translation looks up other states.
  pf_lock_stateid_sig(s, kif, s->hash_id);
  const char* fn = "pf_validate_state";
  pf_fp_rlist* rlist = nullptr;
  uint8_t fresh = 1;
  uint8_t stored_l7[4];
  const uint8_t* stored = nullptr;
  bool ports = s->proto == IPPROTO_TCP || s->proto == IPPROTO_UDP;
  bool ok = true;
  if (ports) {
    // Candidates gathered under another ruleset generation are discarded instead of resumed.
    if (s->ruleset_gen != kif->ruleset_gen && s->rlist) {
      pf_free_rlist(s->rlist);
      s->rlist = nullptr;
    }
    // The test resumes from the candidates kept while the verdict was pending. The verdict is
    // copied because the stripe is given up before the test reads it.
    if (s->rlist && s->dpi_punt) {
      rlist = s->rlist;
      fresh = 0;
      memcpy(stored_l7, s->l7_state, 4);
      stored = stored_l7;
      if (pf_dbg(kif, PF_DBG_FLOW, 5)) {
        pf_rule* r = s->rule ? s->rule : &kif->default_rule;
        printf("%s: L7 anchor rule id %d\n", fn, int(r->nr));
      }
    } else {
      if (s->rlist) pf_free_rlist(s->rlist);
      rlist = pf_alloc_rlist();
      if (!rlist) {
        // Left as it was otherwise, so a later packet tries again.
        printf("%s: failed to allocate rlist, drop packet\n", fn);
        s->invalid = 1;
        ok = false;
      } else if (pf_dbg(kif, PF_DBG_FLOW, 5)) {
        printf("%s: L7 anchor rule is invalid due to change ruleset\n", fn);
      }
    }
    // Off the state, the list cannot be freed or used by another holder of the stripe while the
    // test runs.
    s->rlist = nullptr;  // ours until the test is done
  }
  // Copied while the stripe is held; the test starts from these two rules and may replace them.
  pf_rule *jm = s->jump_rule, *im = s->ids_rule;
  uint8_t proto = s->proto, af = s->af, direction = s->direction;
  uint16_t ethertype = s->ethertype;
  void* attrconn = s->attrconn;  // the state holds it for its life
  pf_unlock_stateid_sig(s, kif, s->hash_id);
  if (ok) {
    pf_rule *r = nullptr, *am = nullptr;
    pf_ruleset* rs = nullptr;
    pf_state* none = nullptr;
    uint8_t l7[4] = {0, 0, 0, 0};
    void* h = af == PF_AF_INET ? static_cast<void*>(&h4) : static_cast<void*>(&h6);
    int act;
    switch (proto) {
      case 6:
        act = pf_test_tcp(&r, &jm, &im, &none, rlist, direction, kif, m, v.iplen, h, fresh, 0, stored, l7, attrconn,
                          nullptr, pd, ethertype, &am, &rs, 0, 0);
        break;
      case 17:
        act = pf_test_udp(&r, &jm, &im, &none, rlist, direction, kif, m, v.iplen, h, fresh, 0, stored, l7, attrconn,
                          nullptr, pd, ethertype, &am, &rs, 0, 0);
        break;
      case 1:
      case 58:
        // A mixed pair of protocol and address family falls through to the generic test.
        if ((proto == IPPROTO_ICMP) == (af == PF_AF_INET)) {
          act = pf_test_icmp(&r, &jm, &im, &none, direction, kif, m, v.iplen, h, pd, nullptr, ethertype, &am, &rs, 0);
          break;
        }
        [[fallthrough]];
      default:
        act = pf_test_other(&r, &jm, &im, &none, direction, kif, m, v.iplen, h, pd, ethertype, &am, &rs, 0);
    }
    if (rlist && rlist->count == 0) {
      if (pf_dbg(kif, PF_DBG_GENERAL, 5)) printf("Free empty rlist and mark the state rlist as NULL\n");
      pf_free_rlist(rlist);
      rlist = nullptr;
    }
    if (rlist) {
      pf_lock_stateid_sig(s, kif, s->hash_id);
      // Another validation may have stored a list while the stripe was free; that one stays.
      if (!s->rlist) {
        s->rlist = rlist;
        rlist = nullptr;
      }
      pf_unlock_stateid_sig(s, kif, s->hash_id);
      pf_free_rlist(rlist);  // another validation stored its own meanwhile
    }
    *rule = r;
    *anchor = am;
    *ids_rule = im;
    *further_rule = jm;
    *action = act;
    memcpy(l7_verdict, l7, 4);
  }
  rw_runlock(&pf_task_lock);
  pf_free_copy_mbuf(m);
  return 0;
}

// Called with the state's stripe held and returns with it held, but gives it up in between, so
// what the caller read from the state before may be out of date. It returns s in all cases; the
// outcome is in s->invalid and the rule pointers.
pf_state* pf_validate_session(pfi_kif* kif, mbuf*, pf_state* s, pf_pdesc* pd, int) {
  // The final verdict is in, so further copies would serve nothing.
  if (s->l7_state[PF_L7_MODE] == PF_DPI_COPY && s->l7_state[PF_L7_FINAL] && s->attrconn) {
    if (pf_dbg(kif, PF_DBG_FLOW, 5)) printf("stop copying packets to XDPI\n");
    s->l7_state[PF_L7_MODE] = PF_DPI_DONE;
    s->dpi_copy = 0;
  }
  if (s->lb_lbs) pflb_session_revalidate(kif, s);
  // A punted state counts as settled while it has no final verdict, the DPI link is up and the L7
  // filter is on. Once the verdict arrives or the link goes down, it is validated again even
  // though the rules are unchanged.
  bool dpi_settled = !s->dpi_punt || (!s->l7_state[PF_L7_FINAL] && (kif->flags & PF_KIF_FLAG_L7_DPI_LINK_UP) &&
                                      (kif->flags & PF_KIF_FLAG_L7_DFW_FILTER));
  // Read before the test and stored after it. If a commit lands in between, the stored number is
  // behind the interface's, and the next packet validates again.
  uint32_t gen = __atomic_load_n(&kif->ruleset_gen, __ATOMIC_ACQUIRE);
  if (s->ruleset_gen == gen && dpi_settled) return s;
  if (pf_dbg(kif, PF_DBG_GENERAL, 6)) pf_print_state_and_flags("pf_validate_session: ", s, 0);

  pf_rule *r, *am, *im, *jm;
  int action;
  uint8_t l7[4];
  pf_pdesc vpd;
  // pf_validate_state takes the stripe itself.
  pf_unlock_stateid_sig(s, kif, s->hash_id);
  pf_validate_state(kif, s, &r, &am, &im, &jm, &vpd, pd ? pd->eh : nullptr, &action, l7);
  pf_lock_stateid_sig(s, kif, s->hash_id);

  // Without a rule l7 was not filled in and must not be read.
  if (r) {
    memcpy(s->l7_state, l7, 4);
    if (l7[PF_L7_MODE] == PF_DPI_PUNT) {
      s->dpi_punt = 1;
    } else {
      s->dpi_punt = 0;
      if (l7[PF_L7_MODE] == PF_DPI_COPY) {
        if (kif->flags & PF_KIF_FLAG_DPI_COPY_ENABLE) {
          s->dpi_copy = 1;
        } else {
          s->dpi_copy = 0;
          s->l7_state[PF_L7_MODE] = PF_DPI_DONE;
        }
      }
    }
    if (l7[PF_L7_MODE] != PF_DPI_COPY) s->dpi_copy = 0;
    // Comes after the verdict was applied and overrides it: with the link down nothing can inspect
    // the connection, so inspection is marked done and neither punting nor copying goes on.
    if ((kif->flags & PF_KIF_FLAG_L7_DFW_FILTER) && !(kif->flags & PF_KIF_FLAG_L7_DPI_LINK_UP)) {
      s->l7_state[PF_L7_MODE] = PF_DPI_DONE;
      s->dpi_punt = 0;
      s->dpi_copy = 0;
    }
  }
  if (!r) {
    if (pf_dbg(kif, PF_DBG_GENERAL, 4)) pf_print_state_and_flags("pf_validate_session: validate state failed ", s, 0);
    // The old generation number stays, so the next packet tries again.
    return s;
  }
  pf_state_flags_from_rule(s, r);
  pf_rule* nr = vpd.nat_rule;
  // The same rules came out, so no counter moves and the generation alone is brought up to date.
  if (r == s->rule && nr == s->nat_rule && im == s->ids_rule && jm == s->jump_rule) {
    s->ruleset_gen = gen;
    // The rule may be unchanged and yet refuse the connection, now that the application verdict
    // has settled.
    if (s->l7_state[PF_L7_STAGE] == PF_L7_SETTLED && !pf_action_passes(r->action)) {
      s->invalid = 1;
      pf_set_timeout(s, PFTM_INVALID_L7);
    }
    return s;
  }
  const char* fn = "pf_validate_session";
  if (!pf_action_passes(r->action)) {
    if (pf_dbg(kif, PF_DBG_GENERAL, 4)) printf("%s: killing state during rule switch\n", fn);
    s->invalid = 1;
  } else if (s->invalid) {
    if (pf_dbg(kif, PF_DBG_GENERAL, 4)) printf("%s: Move Zombie state to active\n", fn);
    s->invalid = 0;
  }
  if (pf_dbg(kif, PF_DBG_GENERAL, 4)) {
    printf("%s: changing from rule: %d to r: %d\n", fn, s->rule ? int(s->rule->nr) : -1, int(r->nr));
  }
  // Translation is swapped for another rule's but neither added nor dropped: both the old and the
  // new rule have to exist.
  if (nr != s->nat_rule && nr && s->nat_rule) {
    pf_rule_release(kif, s->nat_rule, false);
    __atomic_add_fetch(&nr->states, 1u, __ATOMIC_SEQ_CST);
    s->nat_rule = nr;
  }
  // A null im or jm is a valid result, and the state then ends up without that rule.
  if (im != s->ids_rule) {
    pf_rule_release(kif, s->ids_rule, false);
    Take(im);
    s->ids_rule = im;
  }
  if (jm != s->jump_rule) {
    pf_rule_release(kif, s->jump_rule, false);
    Take(jm);
    s->jump_rule = jm;
  }
  // Redirect chains come with the service-insertion integration.
  if (r != s->rule) {
    pf_rule_release(kif, s->rule, false);
    Take(r);
    s->rule = r;
  }
  if (am != s->anchor_rule) {
    pf_rule_release(kif, s->anchor_rule, true);
    // An anchor counts its states but not its evaluations here, unlike the rules handled by Take.
    if (am) __atomic_add_fetch(&am->states, 1u, __ATOMIC_SEQ_CST);
    s->anchor_rule = am;
  }
  // Set once the pointers and counters are all in place.
  s->ruleset_gen = gen;
  if (s->rtt) {
    // Segments being timed are forgotten, so the next ones start afresh; the averages and the open
    // batches stay.
    s->rtt->out_seq = 0;
    s->rtt->in_seq = 0;
  }
  return s;
}

}  // namespace lumo
