// Packet entry: pf_test (IPv4) and pf_test6 (IPv6), twins sharing one body.
// Header checks, the state lookup or the rule tests, then the final phase:
// reports, options, tags, logging, counters, special verdicts, release.
//
// The rules lock of the instance is held shared for the whole call; the task
// lock is held shared around each rule test; a found state stays locked by
// its id stripe until it is released at the end.
#include <cstring>

#include "pf_norm.h"
#include "pf_table.h"
#include "pfvar.h"

namespace lumo {

// Test calls this for drops decided without a state, passing a null connection and a zero
// attr_len. It runs under the shared rules lock, after pd's state_marks are set.
int LumoDropPktCallback(void* ctx, int suppress, pf_pdesc* pd, size_t pd_size, void* connection, uint32_t attr_len,
                        uint16_t ethertype, uint32_t rule_id, int dir);

namespace {

// Layout laid over the caller's opaque flow_info pointer. The explicit pad puts pbr_param at
// offset 8 and pbr_param2 at 16, so a non-null flow_info must point to at least 24 bytes laid out
// this way.
struct pf_flow_info_view {
  uint32_t rule_id;
  uint32_t pad;
  uint64_t pbr_param;
  uint64_t pbr_param2;
};

// Only sources in the filter's spoofguard table may leave it.
bool SpoofguardAllows(pfi_kif* kif, const pf_addr* a, uint8_t af) { return pfr_match_spoofguard_addr(kif, a, af) != 0; }

void Count(pfi_kif* kif, uint16_t reason) { pf_counter_inc(kif->counters[reason]); }

// Must run before pf_bad_state_packet, which releases the state and clears the caller's pointer.
void Mark(pf_pdesc* pd, const pf_state* s) {
  if (s->state_flags & PFSTATE_L7) pd->state_marks |= 2;
}

// The stripe is unlocked before the reference is dropped, because the reference keeps s alive
// while its hash_id is read. The caller must not touch s afterwards.
void ReleaseState(pfi_kif* kif, pf_state* s, bool locked) {
  if (locked) pf_unlock_stateid_sig(s, kif, s->hash_id);
  STATE_REFRELE4(s, PF_REF_LOOKUP);
}

// Gives up the state: hands its rule to the caller through r, releases it and nulls *s, so the
// release step in Test does not release it twice. It raises the action to PF_REJECT for a reject
// rule and otherwise leaves it alone, which is why callers needing a fixed verdict assign the
// action after the call.
void pf_bad_state_packet(pfi_kif* kif, pf_state** s, pf_rule** r, int* action, uint8_t tcp_flags, bool locked) {
  if ((*s)->invalid && kif->debug_levels[PF_DBG_GENERAL] >= 7) {
    pf_print_state_and_flags("pf_bad_state_packet: validator blocked ", *s, tcp_flags);
  }
  *r = (*s)->rule;
  if (*r && (*r)->action == PF_REJECT) {
    if (pf_dbg(kif, PF_DBG_GENERAL, 6)) {
      pf_print_state_and_flags("pf_bad_state_packet: validator rejecting ", *s, tcp_flags);
    }
    *action = PF_REJECT;
  }
  ReleaseState(kif, *s, locked);
  *s = nullptr;
}

// A limit of zero turns the gauge off. Otherwise the packet is dropped once the count has reached
// the limit: with a limit of 100, a count of 99 passes and 100 drops. Test asks only after the
// state lookup found nothing, so packets of known flows are not held to the limit.
bool FloodCheck(pfi_kif* kif, int gauge, uint16_t reason_code, uint16_t* reason, int* action) {
  uint32_t limit = kif->flood_limit[gauge];
  if (!limit || limit > atomic_load(&kif->flood_count[gauge])) return false;
  __atomic_fetch_add(&kif->flood_drops[gauge], 1, __ATOMIC_SEQ_CST);
  Count(kif, reason_code);
  *reason = reason_code;
  *action = PF_DROP;
  return true;
}

void CopyMacs(pf_flow_action_params* res, const pf_state* s) { memcpy(res->mac, s->mac, sizeof res->mac); }

// The arguments of one call, plus the family switch that lets the IPv4 and IPv6 entries share
// Test.
struct Entry {
  bool v6;
  const char* fn;
  int dir;
  ifnet* ifp;
  // Normalization can replace the packet behind this pointer or leave it empty, so Test reads it
  // again afterwards.
  mbuf** m0;
  const uint8_t* eh;
  uint32_t l2_len;
  uint16_t ethertype;
  int reserved;
  void* flow_info;
  // Nonzero asks for a state probe without rule tests, logging or counters. The result pointer
  // must then be non-null, since the probe writes MACs and the reversed flag there.
  int lookup_only;
  pf_flow_action_params* result;
};

// A new half-open connection leaves its SYN's headers in the cache; the
// server's SYN+ACK then gets them back once, for the ACK sent in the
// client's name.  A node pushed out of a full bucket ends its connection.
void SynCache(Entry& e, pfi_kif* kif, pf_state* s, mbuf* m, int off, uint8_t af, const void* iph,
              const pf_tcphdr& th, uint8_t tcp_flags, bool new_tcp_state) {
  auto* res = e.result;
  // Room for a link header of up to 26 bytes, an IPv6 fixed header and a TCP header without
  // options. The IP buffer serves IPv4 too, which fills 20 of its 40 bytes.
  uint8_t link[26], ip[40], tcp[20];
  uint32_t link_len = 0, ip_len = 0, tcp_len = 0;
  const uint8_t kinds = TH_SYN | TH_ACK | TH_FIN | TH_RST;
  // Masking with kinds ignores the other flag bits, so a SYN that also carries ECN bits still
  // counts. new_tcp_state limits the insert to the packet that created the state; a retransmitted
  // SYN matches the existing state and is not added again.
  if ((tcp_flags & kinds) == TH_SYN && new_tcp_state) {
    // A missing link header, or one longer than the buffer, is stored with length zero rather than
    // cut short.
    uint32_t l2 = e.eh && e.l2_len <= sizeof link ? e.l2_len : 0;
    pf_state* old = nullptr;
    int rc = pf_syncache_add_state(kif, s, e.eh, l2, static_cast<const uint8_t*>(iph), e.v6 ? 40 : 20,
                                   reinterpret_cast<const uint8_t*>(&th), 20, &old, link, &link_len, ip, &ip_len, tcp,
                                   &tcp_len);
    // Without a pushed-out node there is nothing to report or end.
    if (rc != 0 || !old) return;
    if (kif->syncache_report && res) {
      auto& b = res->syncache;
      // The value 1 tells the caller that the block describes an evicted connection; 2, set
      // further down, means the headers answer a SYN+ACK.
      b.reply_flags = 1;
      b.af = old->af;
      b.dir = old->direction;
      memcpy(b.eh, link, link_len);
      b.ehlen = uint8_t(link_len);
      memcpy(b.ip, ip, ip_len);
      b.iplen = uint8_t(ip_len);
      memcpy(b.tcp, tcp, tcp_len);
      b.tcplen = uint8_t(tcp_len);
      const uint32_t words[4] = {old->src.seqlo, old->src.seqhi, old->dst.seqlo, old->dst.seqhi};
      for (int i = 0; i < 4; ++i) b.seq[i] = pf_htonl(words[i]);
    }
    // Setting the purge timeout leaves removal to the purge machinery. A state already unlinked or
    // marked for unlinking is left alone.
    if (!(old->state_flags & PFSTATE_UNLINKED) && pf_state_timeout(old) != PFTM_UNLINKED) {
      pf_set_timeout(old, PFTM_PURGE);
    }
    // The evicted state came with a reference that must be given back on this path, whether or not
    // it was reported, and after the last read of old.
    STATE_REFRELE4(old, PF_REF_LOOKUP);
    return;
  }
  if (e.dir != PF_OUT || (tcp_flags & kinds) != (TH_SYN | TH_ACK)) return;
  if (pf_syncache_synack(kif, s, link, &link_len, ip, &ip_len, tcp, &tcp_len) != 1 || !res) return;
  auto& b = res->syncache;
  b.reply_flags = 2;
  b.af = af;
  b.dir = s->direction;
  memcpy(b.eh, link, link_len);
  b.ehlen = uint8_t(link_len);
  memcpy(b.ip, ip, ip_len);
  b.iplen = uint8_t(ip_len);
  memcpy(b.tcp, tcp, tcp_len);
  b.tcplen = uint8_t(tcp_len);
  memcpy(&b.win, tcp + 14, 2);  // the client's window, as its SYN gave it
  uint32_t tsval, tsecr;
  pf_get_timestamps(m, off, uint16_t(th.off()), af, &tsval, &tsecr);
  b.seq[0] = th.th_ack;
  // The numbers for the ACK sent in the client's name. The server's SYN uses up one sequence
  // number: if the SYN+ACK has sequence 5000 and acknowledges 1001, seq[0] is 1001 and seq[1] is
  // 5001. th_ack is copied as it stands because it is already in network order.
  b.seq[1] = pf_htonl(pf_ntohl(th.th_seq) + 1);
  b.seq[2] = pf_htonl(tsval);
  b.seq[3] = pf_htonl(tsecr);
}

// Both early passes unlock and return by themselves. Later paths jump to done, which reports,
// counts and settles the verdict before falling into release, or straight to release for
// lookup-only calls. New exits must follow one of these routes, or the rules lock and a found
// state stay held.
int Test(Entry& e) {
  const char* fn = e.fn;
  int dir = e.dir;
  pfi_kif* kif = e.ifp ? e.ifp->if_pf_kif : nullptr;
  // This test has to come first because the rules lock lives in the filter. A missing filter drops
  // the packet, while a filter that exists but is not running passes it.
  if (!kif) {
    printf("%s: kif == NULL, if_xname %s\n", fn, e.ifp ? e.ifp->if_xname : "");
    return PF_DROP;
  }
  mbuf* m = *e.m0;
  // Starting from the default rule gives drops made by the header checks a rule to be logged and
  // identified under.
  pf_rule* r = &kif->default_rule;
  pf_rule* a = nullptr;
  pf_ruleset* ruleset = nullptr;
  pf_state* s = nullptr;
  bool locked = false;  // whether s holds its id stripe
  // PFRES_MATCH stands until something more specific goes wrong. The final phase relies on this to
  // tell a drop decided by the rules from one decided by a header check.
  uint16_t reason = PFRES_MATCH;
  uint16_t icmp_error = 0;
  uint32_t icsa_bad = 0;
  int action = PF_PASS;
  bool log = false;
  bool new_tcp_state = false;
  bool rthdr_seen = false;
  uint8_t tcp_flags = 0;
  const uint8_t af = e.v6 ? PF_AF_INET6 : PF_AF_INET;
  const int min_len = e.v6 ? 40 : 20;

  rw_rlock(&kif->lock);
  // Read under the lock. A stopped filter passes the packet before touching counters, tags or the
  // result block.
  if (!kif->running) {
    rw_runlock(&kif->lock);
    return PF_PASS;
  }
  pf_pdesc pd;
  memset(&pd, 0, sizeof pd);
  pd.af = af;
  pd.mtag = pf_get_mtag(m);
  m->m_kif = kif;
  if ((m->m_flags & M_SKIP_FIREWALL) || (kif->if_flags & 0x100)) {
    rw_runlock(&kif->lock);
    return PF_PASS;
  }

  // The header copies are declared at function scope because pd keeps pointers into them until the
  // end, and because C++ does not let a goto jump forward past an initialization in the same
  // scope.
  pf_ip h4;
  pf_ip6 h6;
  pf_addr src4{}, dst4{};
  pf_tcphdr th;
  pf_udphdr uh;
  pf_icmphdr ih;
  int off = 0;
  uint8_t first_nxt = 0;
  // IPv6 packets also hand h4 to the state lookups and rule tests, so it must hold zeros rather
  // than stack contents.
  memset(&h4, 0, sizeof h4);
  memset(&h6, 0, sizeof h6);

  // Steps 5 to 12: header checks.
  if (m->m_pkthdr_len < min_len) {
    Count(kif, PFRES_SHORT);
    reason = PFRES_SHORT;
    action = PF_DROP;
    log = true;
    goto done;
  }
  {
    uint8_t vbyte;
    m_copydata(m, 0, 1, &vbyte);
    if ((vbyte >> 4) != (e.v6 ? 6 : 4)) {
      Count(kif, PFRES_NORM);
      reason = PFRES_NORM;
      action = PF_DROP;
      goto done;
    }
  }
  if (!e.v6) {
    m_copydata(m, 0, 20, &h4);
  } else {
    m_copydata(m, 0, 40, &h6);
  }
  {
    // The IPv6 length field leaves out the 40-byte header, so it is added here. Raising a small
    // value to min_len keeps the trim below from cutting into the fixed header. Example: a 40-byte
    // IPv4 packet padded to 46 bytes is trimmed to 40, and m_trailer grows by 6.
    int32_t iplen = e.v6 ? int32_t(pf_ntohs(h6.ip6_plen)) + 40 : int32_t(pf_ntohs(h4.ip_len));
    if (iplen < min_len) iplen = min_len;
    if (m->m_pkthdr_len > iplen) {
      m->m_trailer += uint32_t(m->m_pkthdr_len - iplen);
      m->m_pkthdr_len = iplen;
      if (m->m_len > iplen) m->m_len = iplen;
    }
  }
  if (!e.lookup_only) {
    // Scrub: header checks and reassembly.  A fragment that waits leaves
    // *m0 empty; a completed datagram takes the packet's place, and the
    // glue carries it back into a platform packet.
    mbuf* in = m;
    int nact = e.v6 ? pf_normalize_ip6(e.m0, dir, kif, &reason, &pd) : pf_normalize_ip(e.m0, dir, kif, &reason, &pd);
    // The replacement packet needs the filter, tag and slowpath bit of the one that came in.
    // Without M_SLOWPATH, the final phase could punt a packet that has already been through the
    // slowpath.
    if (*e.m0 && *e.m0 != in) {
      m = *e.m0;
      m->m_kif = kif;
      m->m_flags |= in->m_flags & M_SLOWPATH;
      m->m_tag = in->m_tag;
      pd.mtag = pf_get_mtag(m);
    }
    if (nact != PF_PASS || !*e.m0) {
      action = PF_DROP;
      goto done;
    }
    // The copies taken earlier may no longer match, since normalization can edit or replace the
    // packet, so the header is read again.
    if (!e.v6) {
      m_copydata(m, 0, 20, &h4);
    } else {
      m_copydata(m, 0, 40, &h6);
    }
  }
  if (!e.v6) {
    // The length field counts 4-byte words, so values below 5 cannot cover the fixed header.
    if (h4.hl() * 4 < 20) {
      Count(kif, PFRES_SHORT);
      reason = PFRES_SHORT;
      action = PF_DROP;
      log = true;
      goto done;
    }
    int hlen = h4.hl() * 4;
    // Brings in the options as well. A length field of 15 means 60 bytes, so pf_ip needs room for
    // that many; the copy is also bounded by the packet's own length.
    if (hlen > 20) m_copydata(m, 0, hlen <= m->m_pkthdr_len ? hlen : m->m_pkthdr_len, &h4);
    memcpy(&src4, &h4.ip_src, 4);
    memcpy(&dst4, &h4.ip_dst, 4);
    // For IPv4 pd points at separate full-width address copies, not into h4. Translated addresses
    // are folded back into the header at done. IPv6 points straight into h6.
    pd.src = &src4;
    pd.dst = &dst4;
    pd.ip_sum = &h4.ip_sum;
    pd.ip_ttl = &h4.ip_ttl;
    pd.proto = h4.ip_p;
    pd.tos = h4.ip_tos;
    pd.tot_len = pf_ntohs(h4.ip_len);
    off = hlen;
    first_nxt = h4.ip_p;
  } else {
    // Covers a bare IPv6 header as well as jumbograms, which set this field to zero and carry
    // their length in an option.
    if (h6.ip6_plen == 0) {
      Count(kif, PFRES_NORM);
      reason = PFRES_NORM;
      action = PF_DROP;
      goto done;
    }
    pd.src = &h6.ip6_src;
    pd.dst = &h6.ip6_dst;
    pd.ip_sum = nullptr;
    pd.ip_ttl = &h6.ip6_hlim;
    // The word holds 4 bits of version, 8 of traffic class and 20 of flow label. The shift drops
    // the label and the cast drops the version: 0x6B800001 becomes 0x6B8, then 0xB8.
    pd.tos = uint8_t(pf_ntohl(h6.ip6_flow) >> 20);
    pd.tot_len = uint32_t(pf_ntohs(h6.ip6_plen)) + 40;
    first_nxt = h6.ip6_nxt;
  }
  // Saved before the state lookups and rule tests, which may rewrite the addresses through pd. It
  // is the source of an outbound packet and the destination of an inbound one.
  pf_addrcpy(&pd.before_nat_addr, dir == PF_OUT ? pd.src : pd.dst, af);
  pd.eh = e.eh;
  // The result block is also an input: no_state set by the caller asks for no state and travels on
  // in pd's flags.
  if (e.result && e.result->no_state) pd.flags |= PFDESC_NO_STATE;
  pd.dir = uint8_t(dir);

  // UDP is left to its own branch, where the ports are known and DHCP can be exempted. For IPv6
  // first_nxt is the first next-header value, so UDP behind an extension header is already checked
  // here.
  if (kif->spoofguard_on && dir == PF_OUT && first_nxt != 17 && !SpoofguardAllows(kif, pd.src, af)) {
    printf("%s: non-UDP packet is dropped by spoofguard\n", fn);
    reason = PFRES_SPOOFGUARD;
    Count(kif, PFRES_SPOOFGUARD);
    kif->spoofguard_drops++;
    // Switching the rule makes the log and the drop report name spoofguard instead of the default
    // rule.
    r = &pf_spoofguard_rule_ip;
    action = PF_DROP;
    log = true;
    goto done;
  }

  if (!e.v6) {
    // What is still a fragment after scrub goes to the fragment rules without a state lookup. Both
    // bits matter: the first fragment has IP_MF with offset zero, the last has an offset without
    // IP_MF.
    if (pf_ntohs(h4.ip_off) & (IP_MF | IP_OFFMASK)) {
      action = pf_test_fragment(&r, dir, kif, m, &h4, &pd, &a, &ruleset);
      goto done;
    }
  } else {
    uint8_t nxt = h6.ip6_nxt;
    off = 40;
    // Walks the extension headers, moving off and nxt together, until a fragment header or a value
    // it does not skip. That last value becomes the transport protocol, and off then points at its
    // header.
    for (;;) {
      if (nxt == 44) {
        action = pf_test_fragment(&r, dir, kif, m, &h6, &pd, &a, &ruleset);
        if (action == PF_DROP) {
          Count(kif, PFRES_FRAG);
          // Replacing the reason keeps this drop out of the rule-drop report at done, which looks
          // for PFRES_MATCH or PFRES_SPOOFGUARD.
          reason = PFRES_FRAG;
        }
        goto done;
      }
      if (nxt == 43) {
        bool msg = pf_dbg(kif, PF_DBG_IPV6, 4);
        uint8_t rt[4];
        // One routing header is accepted if its type is not 0. Even then the packet needs a rule
        // or state that allows options, which done checks through rthdr_seen.
        if (rthdr_seen) {
          if (msg) printf("%s: IPv6 more than one rthdr\n", fn);
          reason = PFRES_IPOPTIONS;
          Count(kif, PFRES_IPOPTIONS);
        } else if (!pf_pull_hdr(m, off, rt, 4, nullptr, nullptr, af)) {
          if (msg) printf("%s: IPv6 short rthdr\n", fn);
          reason = PFRES_SHORT;
          Count(kif, PFRES_SHORT);
        } else if (rt[2] == 0) {
          if (msg) printf("%s: IPv6 rthdr0\n", fn);
          reason = PFRES_IPOPTIONS;
          Count(kif, PFRES_IPOPTIONS);
        } else {
          rthdr_seen = true;
          // The length byte counts 8-byte units beyond the first, so a value of 2 advances 24
          // bytes.
          off += (rt[1] + 1) * 8;
          nxt = rt[0];
          continue;
        }
        action = PF_DROP;
        log = true;
        goto done;
      }
      if (nxt == 0 || nxt == 60 || nxt == 51) {
        uint8_t opt[2];
        uint16_t pull_action = PF_PASS;
        if (!pf_pull_hdr(m, off, opt, 2, &pull_action, &reason, af)) {
          if (pf_dbg(kif, PF_DBG_IPV6, 4)) printf("%s: IPv6 short opt\n", fn);
          action = PF_DROP;
          log = true;
          goto done;
        }
        // The authentication header (51) counts 4-byte words minus two, so a value of 4 means 24
        // bytes. The other two count 8-byte units minus one, so 0 means 8 bytes.
        off += nxt == 51 ? (opt[1] + 2) * 4 : (opt[1] + 1) * 8;
        nxt = opt[0];
        continue;
      }
      break;
    }
    pd.proto = nxt;
  }

  {
    // ICMP must match the family: protocol 1 inside IPv6, or 58 inside IPv4, is handled by the
    // branch for other protocols.
    const bool icmp_proto = e.v6 ? pd.proto == 58 : pd.proto == 1;
    uint16_t pull_action = PF_PASS;
    // On failure the verdict comes from pf_pull_hdr, which may choose to pass, and logging is
    // requested only when it does not.
    auto pull = [&](void* buf, int len) {
      if (pf_pull_hdr(m, off, buf, len, &pull_action, &reason, af)) return true;
      action = pull_action;
      log = action != PF_PASS;
      return false;
    };
    // Inbound transport length checks stand in for checksum validation.
    auto in_len_bad = [&]() {
      // At least 8 bytes must follow the headers and the packet must really hold what its length
      // claims. With off 20, an IPv4 total length of 28 is accepted and 27 is not. The signed
      // 64-bit arithmetic lets a total below off come out negative instead of wrapping.
      if (dir != PF_IN) return false;
      if (!e.v6) return int64_t(pd.tot_len) - off < 8 || int64_t(pd.tot_len) > m->m_pkthdr_len;
      int64_t len = int64_t(pd.tot_len) - off;
      return len < 8 || off < 20 || m->m_pkthdr_len < off + len;
    };
    // Tries the packet's own direction first, then the opposite one, and records in reversed which
    // one matched. A state from the first try that did not pass is released before the second,
    // because the probe overwrites s.
    auto lookup_only = [&](auto&& probe) {
      int act = probe(dir);
      if (act == PF_PASS && s) {
        CopyMacs(e.result, s);
        e.result->reversed = 0;
      } else {
        if (s) ReleaseState(kif, s, false);
        s = nullptr;
        act = probe(dir == PF_IN ? PF_OUT : PF_IN);
        if (act == PF_PASS && s) {
          CopyMacs(e.result, s);
          e.result->reversed = 1;
        }
      }
      action = act;
    };

    if (pd.proto == 6) {
      if (!pull(&th, 20)) goto done;
      pd.hdr.tcp = &th;
      tcp_flags = th.th_flags;
      if (in_len_bad()) {
        Count(kif, PFRES_PROTCKSUM);
        reason = PFRES_PROTCKSUM;
        action = PF_DROP;
        goto done;
      }
      // Guards the unsigned subtraction below against wrapping. With a total of 60, off 20 and a
      // TCP header of 10 words the sum is exactly 60, which is accepted with a payload length of
      // 0.
      if (uint32_t(off) + uint32_t(th.off()) * 4 > pd.tot_len) {
        Count(kif, PFRES_NORM);
        reason = PFRES_NORM;
        action = PF_DROP;
        goto done;
      }
      pd.p_len = pd.tot_len - uint32_t(off) - uint32_t(th.off()) * 4;
      if (!e.lookup_only && pf_normalize_tcp(dir, kif, m, 0, off, &reason, &pd) != PF_PASS) {
        action = PF_DROP;
        goto done;
      }
      if (e.lookup_only) {
        lookup_only([&](int d) {
          return pf_test_state_tcp(&s, d, kif, m, off, &h4, &pd, e.ethertype, &reason, 1, 0, &icsa_bad);
        });
        // Skipping done keeps a probe free of counters, logs and verdict changes.
        goto release;
      }
      action = pf_test_state_tcp(&s, dir, kif, m, off, &h4, &pd, e.ethertype, &reason, 0, 0, &icsa_bad);
      // A second lookup, with its last flag set, is worth doing only when DNAT-out or
      // load-balancer rules exist.
      if (!s && (kif->flags & (PF_KIF_FLAG_DNAT_OUT_RULES_PRESENT | PF_KIF_FLAG_LB_RULES_PRESENT))) {
        action = pf_test_state_tcp(&s, dir, kif, m, off, &h4, &pd, e.ethertype, &reason, 0, 1, &icsa_bad);
      }
      // A state found by a normal lookup comes back with its stripe locked; the probes above do
      // not take that lock.
      locked = s != nullptr;
      if ((kif->flags & PF_KIF_FLAG_ENABLE_ICSA_TESTING_OPS) && s && icsa_bad) {
        Mark(&pd, s);
        pf_bad_state_packet(kif, &s, &r, &action, tcp_flags, locked);
        action = PF_DROP;
        goto done;
      }
      // The state stands in for the rule tests: its rule, anchor and log setting are taken over.
      if (s && action == PF_PASS) {
        r = s->rule;
        a = s->anchor_rule;
        log = s->log;
        goto done;
      }
      if (s && (action == PF_DROP || action == PF_REJECT)) {
        pf_rule* sr = s->rule;
        bool not_pending = e.v6 ? s->dpi_punt == 0 : s->l7_state[3] != 1;
        // Decides whether this drop belongs to a layer 7 rule that has finished inspecting and so
        // deserves a reset. Copy mode counts only while copying is enabled on the filter.
        // Everything else is treated as an ordinary bad packet.
        bool l7 = sr && ((sr->attr_flags & PF_ATTR_L7) ||
                         ((sr->attr_flags & PF_ATTR_COPY_MODE) && (kif->flags & PF_KIF_FLAG_DPI_COPY_ENABLE)));
        if (!(sr && not_pending && l7)) {
          Mark(&pd, s);
          pf_bad_state_packet(kif, &s, &r, &action, tcp_flags, locked);
          goto done;
        }
        if (sr->action == PF_REJECT || sr->action == PF_DROP) {
          s->kept_action = uint8_t(action);
          s->verdict_kept |= 1;
        }
        if (!e.v6) {
          r = s->rule;
          a = s->anchor_rule;
        }
        // A reset is let through rather than answered with another reset.
        if (tcp_flags & TH_RST) {
          action = PF_PASS;
          goto done;
        }
        // One reset exchange per state; later packets of the flow are dropped.
        if (s->rst_sent) {
          Mark(&pd, s);
          pf_bad_state_packet(kif, &s, &r, &action, tcp_flags, locked);
          action = PF_DROP;
          goto done;
        }
        if (pf_dbg(kif, PF_DBG_TCP, 5)) {
          const char* sdir = s->direction == PF_OUT ? "Outside" : "Inside";
          const char* pdir = dir == PF_OUT ? "Outside" : "Inside";
          printf("%s: Sending RST packets\n", fn);
          printf("%s: state id : %lu\n", fn, (unsigned long)pf_be64toh(s->id));
          printf("%s: state direction %s\n", fn, sdir);
          printf("%s: state.src SN %u\n", fn, s->src.seqlo);
          printf("%s: state.src AN %u\n", fn, s->src.seqhi);
          printf("%s: state.dst SN %u\n", fn, s->dst.seqlo);
          printf("%s: state.dst AN %u\n", fn, s->dst.seqhi);
          printf("%s: packet SN %u for direction %s\n", fn, pf_ntohl(th.th_seq), pdir);
          printf("%s: packet AN %u for direction %s\n", fn, pf_ntohl(th.th_ack), pdir);
        }
        s->rst_sent = 1;
        e.result->send_rst = 1;
        // Id and sequence numbers must be read before pf_bad_state_packet releases the state
        // below.
        e.result->state_id = pf_be64toh(s->id);
        bool forward = e.v6 ? dir == s->direction : s->direction == PF_OUT;
        uint32_t ssn = s->src.seqlo, dsn = s->dst.seqlo;
        // Two mirrored pairs, ordered by the packet's direction relative to the state. With src at
        // 1000 and dst at 5000, a forward packet gives 1000, 5000, 5000, 1000 and a reverse one
        // 5000, 1000, 1000, 5000.
        uint32_t seqs[4] = {forward ? ssn : dsn, forward ? dsn : ssn, forward ? dsn : ssn, forward ? ssn : dsn};
        for (int i = 0; i < 4; ++i) e.result->rst_seq[i] = pf_htonl(seqs[i]);
        Mark(&pd, s);
        pf_bad_state_packet(kif, &s, &r, &action, tcp_flags, locked);
        action = PF_REJECT;
        goto done;
      }
      // A state with some other verdict also skips the rule tests and is settled in the final
      // phase.
      if (s) goto done;
      // Only packets with SYN set are held to the TCP limit, and only while the SYN cache is off.
      if ((tcp_flags & TH_SYN) && !kif->syncache_on &&
          FloodCheck(kif, PF_FLOOD_TCP, PFRES_TCP_FLOOD, &reason, &action)) {
        goto done;
      }
      pf_fp_rlist* rlist = pf_alloc_rlist();
      if (!rlist) {
        printf("%s : failed to allocate rlist\n", "pf_test");
        Count(kif, PFRES_MEMORY);
        reason = PFRES_MEMORY;
        action = PF_DROP;
        goto done;
      }
      uint8_t l7_result[4] = {0, 0, 0, 0};
      pf_rule *jm = nullptr, *im = nullptr;
      // Taken after the instance's rules lock; keep that order and hold it no longer than the rule
      // test.
      rw_rlock(&pf_task_lock);
      action = pf_test_tcp(&r, &jm, &im, &s, rlist, dir, kif, m, off, &h4, 1, 0, nullptr, l7_result, nullptr,
                           nullptr, &pd, e.ethertype, &a, &ruleset, 0, e.reserved);
      rw_runlock(&pf_task_lock);
      locked = s != nullptr;
      // Ownership splits here: the state takes the list when the layer 7 result is pending and the
      // list is not empty; otherwise it is freed at once.
      if (s && l7_result[3] == 1 && rlist->count) {
        s->rlist = rlist;
      } else {
        pf_free_rlist(rlist);
      }
      if (s) {
        memcpy(s->l7_state, l7_result, 4);
        if (l7_result[0] == 1) {
          s->dpi_punt = 1;
          s->dpi_copy = 0;
        } else if (l7_result[0] == 2) {
          s->dpi_punt = 0;
          // A copy result while copying is disabled is recorded as 3 in l7_state instead of
          // starting a copy.
          if (kif->flags & PF_KIF_FLAG_DPI_COPY_ENABLE) {
            s->dpi_copy = 1;
          } else {
            s->dpi_copy = 0;
            s->l7_state[0] = 3;
          }
        } else {
          s->dpi_punt = 0;
          s->dpi_copy = 0;
        }
        // Tells SynCache that this very packet created the state.
        new_tcp_state = true;
      }
      goto done;
    }

    if (pd.proto == 17) {
      if (!pull(&uh, 8)) goto done;
      pd.hdr.udp = &uh;
      // A zero UDP checksum means the sender computed none, so the check standing in for it is
      // skipped; the length test below still applies.
      if (uh.uh_sum && in_len_bad()) {
        Count(kif, PFRES_PROTCKSUM);
        reason = PFRES_PROTCKSUM;
        action = PF_DROP;
        goto done;
      }
      uint32_t ulen = pf_ntohs(uh.uh_ulen);
      // The UDP length must cover its own 8-byte header and fit in the packet. In a 60-byte packet
      // with off 20, 40 is the largest accepted value. It also keeps the subtraction below from
      // wrapping.
      if (uh.uh_dport == 0 || int64_t(ulen) > int64_t(m->m_pkthdr_len) - off || ulen < 8) {
        Count(kif, PFRES_SHORT);
        reason = PFRES_SHORT;
        action = PF_DROP;
        goto done;
      }
      pd.p_len = ulen - 8;
      if (kif->spoofguard_on && dir == PF_OUT) {
        uint16_t sp = pf_ntohs(uh.uh_sport), dp = pf_ntohs(uh.uh_dport);
        bool exempt;
        if (!e.v6) {
          // DHCP must work before a client owns an address: requests from port 68 to 67 are exempt
          // when sent to the broadcast address and long enough, replies from 67 to 68 without
          // further tests. The all-ones address reads the same in either byte order.
          exempt = (ulen > 263 && sp == 68 && dp == 67 && pd.dst->addr32[0] == 0xffffffffu) || (sp == 67 && dp == 68);
        } else {
          exempt = (sp == 546 && dp == 547 && ulen > 20) || (sp == 547 && dp == 546 && ulen > 34);
        }
        if (!exempt && !SpoofguardAllows(kif, pd.src, af)) {
          printf("%s: UDP packet is dropped by spoofguard\n", fn);
          reason = PFRES_SPOOFGUARD;
          Count(kif, PFRES_SPOOFGUARD);
          kif->spoofguard_drops++;
          r = &pf_spoofguard_rule_ip;
          action = PF_DROP;
          log = true;
          goto done;
        }
      }
      if (e.lookup_only) {
        lookup_only([&](int d) { return pf_test_state_udp(&s, d, kif, m, off, &h4, &pd, e.ethertype, &reason, 1, 0); });
        goto release;
      }
      action = pf_test_state_udp(&s, dir, kif, m, off, &h4, &pd, e.ethertype, &reason, 0, 0);
      if (!s && (kif->flags & (PF_KIF_FLAG_DNAT_OUT_RULES_PRESENT | PF_KIF_FLAG_LB_RULES_PRESENT))) {
        action = pf_test_state_udp(&s, dir, kif, m, off, &h4, &pd, e.ethertype, &reason, 0, 1);
      }
      locked = s != nullptr;
      // The verdict has to be stored on the state now, since the drop path below releases it.
      if (s && (action == PF_DROP || action == PF_REJECT) && s->dpi_punt == 0 && s->rule &&
          (s->rule->attr_flags & (PF_ATTR_COPY_MODE | PF_ATTR_L7)) &&
          (s->rule->action == PF_REJECT || s->rule->action == PF_DROP)) {
        s->kept_action = uint8_t(action);
        s->verdict_kept |= 1;
      }
      if (s && action == PF_PASS) {
        r = s->rule;
        a = s->anchor_rule;
        log = s->log;
        goto done;
      }
      if (s && action == PF_DROP) {
        Mark(&pd, s);
        pf_bad_state_packet(kif, &s, &r, &action, 0, locked);
        goto done;
      }
      if (s) goto done;
      if (FloodCheck(kif, PF_FLOOD_UDP, PFRES_UDP_FLOOD, &reason, &action)) goto done;
      pf_fp_rlist* rlist = pf_alloc_rlist();
      if (!rlist) {
        printf("%s : failed to allocate rlist\n", "pf_test");
        Count(kif, PFRES_MEMORY);
        reason = PFRES_MEMORY;
        action = PF_DROP;
        goto done;
      }
      uint8_t l7_result[4] = {0, 0, 0, 0};
      pf_rule *jm = nullptr, *im = nullptr;
      rw_rlock(&pf_task_lock);
      action = pf_test_udp(&r, &jm, &im, &s, rlist, dir, kif, m, off, &h4, 1, 0, nullptr, l7_result, nullptr,
                           nullptr, &pd, e.ethertype, &a, &ruleset, 0, e.reserved);
      rw_runlock(&pf_task_lock);
      locked = s != nullptr;
      if (s && l7_result[3] == 1 && rlist->count) {
        s->rlist = rlist;
      } else {
        pf_free_rlist(rlist);
      }
      if (s) {
        memcpy(s->l7_state, l7_result, 4);
        s->dpi_punt = l7_result[0] == 1;
        // Same mapping as in the TCP branch: 1 punts, 2 copies if enabled, and a copy that cannot
        // run is recorded as 3.
        s->dpi_copy = l7_result[0] == 2 && (kif->flags & PF_KIF_FLAG_DPI_COPY_ENABLE);
        if (l7_result[0] == 2 && !s->dpi_copy) s->l7_state[0] = 3;
      }
      goto done;
    }

    if (icmp_proto) {
      if (!pull(&ih, 8)) goto done;
      pd.hdr.icmp = &ih;
      if (in_len_bad()) {
        Count(kif, PFRES_PROTCKSUM);
        reason = PFRES_PROTCKSUM;
        action = PF_DROP;
        goto done;
      }
      // Kept in pd because the final phase compares them with the last ICMP error seen on the
      // state.
      pd.icmp_type = ih.icmp_type;
      pd.icmp_code = ih.icmp_code;
      if (e.lookup_only) {
        lookup_only([&](int d) {
          return pf_test_state_icmp(&s, d, kif, m, off, &h4, &pd, e.ethertype, &reason, 1, &icmp_error);
        });
        goto release;
      }
      action = pf_test_state_icmp(&s, dir, kif, m, off, &h4, &pd, e.ethertype, &reason, 0, &icmp_error);
      locked = s != nullptr;
      if (s && action == PF_PASS) {
        r = s->rule;
        a = s->anchor_rule;
        log = s->log;
        goto done;
      }
      if (s && action == PF_DROP) {
        Mark(&pd, s);
        pf_bad_state_packet(kif, &s, &r, &action, 0, locked);
        goto done;
      }
      if (s) goto done;
      if (FloodCheck(kif, PF_FLOOD_ICMP, PFRES_ICMP_FLOOD, &reason, &action)) goto done;
      pf_rule *jm = nullptr, *im = nullptr;
      rw_rlock(&pf_task_lock);
      action = pf_test_icmp(&r, &jm, &im, &s, dir, kif, m, off, &h4, &pd, nullptr, e.ethertype, &a, &ruleset, 0);
      rw_runlock(&pf_task_lock);
      locked = s != nullptr;
      goto done;
    }

    // No transport header is read for other protocols; the state lookup works from pd alone.
    if (e.lookup_only) {
      lookup_only([&](int d) { return pf_test_state_other(&s, d, kif, &pd, e.ethertype, 1); });
      goto release;
    }
    action = pf_test_state_other(&s, dir, kif, &pd, e.ethertype, 0);
    locked = s != nullptr;
    if (s && action == PF_PASS) {
      r = s->rule;
      a = s->anchor_rule;
      log = s->log;
      goto done;
    }
    if (s && action == PF_DROP) {
      Mark(&pd, s);
      pf_bad_state_packet(kif, &s, &r, &action, 0, locked);
      goto done;
    }
    if (s) goto done;
    if (FloodCheck(kif, PF_FLOOD_OTHER, PFRES_OTHER_FLOOD, &reason, &action)) goto done;
    {
      pf_rule *jm = nullptr, *im = nullptr;
      rw_rlock(&pf_task_lock);
      action = pf_test_other(&r, &jm, &im, &s, dir, kif, m, off, &h4, &pd, e.ethertype, &a, &ruleset, 0);
      rw_runlock(&pf_task_lock);
      locked = s != nullptr;
    }
  }

done : {
  if (pd.ip_rewrite) {
    // Translation rewrote addresses (and the header checksum) in the copies.
    if (!e.v6) {
      // The checksum was already changed in h4 through pd.ip_sum, so only the addresses need
      // merging. Writing back 20 bytes leaves the options in the packet untouched.
      memcpy(&h4.ip_src, &src4, 4);
      memcpy(&h4.ip_dst, &dst4, 4);
      m_copyback(m, 0, 20, &h4);
    } else {
      m_copyback(m, 0, 40, &h6);
    }
  }
  auto* fi = static_cast<pf_flow_info_view*>(e.flow_info);
  if (r && fi) fi->rule_id = r->rule_id;
  if (action == PF_PASS && s && (s->proto == 6 || s->proto == 17)) {
    bool icmp_proto = e.v6 ? pd.proto == 58 : pd.proto == 1;
    // An ICMP error that matched a TCP or UDP state is logged when its type or code differs from
    // the last one. After 3/1, a first 3/4 is logged and a repeat is not.
    if (icmp_proto && icmp_error) {
      s->state_flags |= PFSTATE_ICMP_ERR_SEEN;
      log = r && r->log;
      if (s->anchor_rule && s->anchor_rule->anchor) ruleset = &s->anchor_rule->anchor->ruleset;
      if (pd.icmp_type != s->icmp_type_seen || pd.icmp_code != s->icmp_code_seen) {
        s->icmp_type_seen = pd.icmp_type;
        s->icmp_code_seen = pd.icmp_code;
      } else {
        log = false;
      }
    } else {
      s->state_flags &= uint8_t(~PFSTATE_ICMP_ERR_SEEN);
    }
  }
  // Reports drops decided by rules or spoofguard, not by header checks. Because
  // pf_bad_state_packet nulls s, a state's drop can land here too if the reason is still
  // PFRES_MATCH.
  if ((action == PF_DROP || action == PF_REJECT) && (reason == PFRES_MATCH || reason == PFRES_SPOOFGUARD) && r &&
      !s) {
    // An all-zero mask matches every address. The mark for an any-to-any rule without identity
    // must be set before the callback receives pd.
    auto any = [&](const pf_rule_addr* ep) {
      return ep->addr.type == PF_ADDR_ADDRMASK &&
             (af == PF_AF_INET ? ep->addr.v.a.mask.addr32[0] == 0 : pf_addr_isnull(&ep->addr.v.a.mask, af));
    };
    if (any(&r->src) && any(&r->dst) && !(r->attr_flags & PF_ATTR_IDENTITY)) pd.state_marks |= 1;
    LumoDropPktCallback(kif->drop_report_ctx, r->report_flags & 1, &pd, sizeof pd, nullptr, 0, e.ethertype, r->rule_id,
                        dir);
  }
  // Options are judged after the verdict, because permission comes from the state or the matched
  // rule. An IPv4 header of 6 words has options; for IPv6 a routing header plays that part. This
  // drop comes too late for the report above.
  if (action == PF_PASS && (e.v6 ? rthdr_seen : h4.hl() > 5) &&
      !((s && (s->state_flags2 & PFSTATE2_ALLOWOPTS)) || (r && r->allow_opts))) {
    Count(kif, PFRES_IPOPTIONS);
    reason = PFRES_IPOPTIONS;
    action = PF_DROP;
    log = true;
    if (pf_dbg(kif, PF_DBG_GENERAL, 4)) {
      printf(e.v6 ? "%s: dropping packet with dangerous v6 headers\n" : "%s: dropping packet with ip options\n", fn);
    }
  }
  if ((s && s->tag) || (r && r->rtable_id != 0)) pf_tag_packet(m, pd.mtag, s ? s->tag : 0, r ? r->rtable_id : -1);
  if (log && r) {
    // A NAT rule whose log field has bit 2 set is logged in place of the filter rule.
    pf_rule* lr = s && s->nat_rule && (s->nat_rule->log & 2) ? s->nat_rule : r;
    pflog_packet(kif, m, af, uint8_t(dir), reason, lr, a, ruleset, &pd, nullptr, nullptr);
  }
  int fam = e.v6 ? 1 : 0, d = dir == PF_OUT ? 1 : 0;
  // Verdicts beyond the table share the last cell, which keeps the index in range. If there were 5
  // cells, verdict 9 would be counted in cell 4.
  int cell = action < PF_ACTION_CELLS - 1 ? action : PF_ACTION_CELLS - 1;
  pf_counter_inc(kif->pcounters[fam][d][cell]);
  pf_counter_add(kif->bcounters[fam][d][cell], pd.tot_len);
  // A packet dropped although its rule passes, for example because of its options, counts for the
  // filter but not for the rule or the state.
  if (r && (action == PF_PASS || r->action == PF_DROP || r->action == PF_REJECT)) {
    pf_counter_inc(r->packets[d]);
    pf_counter_add(r->bytes[d], pd.tot_len);
    if (a) {
      pf_counter_inc(a->packets[d]);
      pf_counter_add(a->bytes[d], pd.tot_len);
    }
    if (s) {
      if (s->nat_rule) {
        pf_counter_inc(s->nat_rule->packets[d]);
        pf_counter_add(s->nat_rule->bytes[d], pd.tot_len);
      }
      // Index 0 counts traffic in the direction that created the state, 1 the replies.
      int sd = s->direction == dir ? 0 : 1;
      s->packets[sd]++;
      s->bytes[sd] += pd.tot_len;
    }
    // Address-table statistics come with the address tables.
  }

  if (action == PF_ACKONSYN) {
    if (!s || !e.result) {
      action = PF_DROP;
    } else {
      // The scaled window is taken off the highest allowed sequence to get the last acknowledged
      // one. With max_win 1000 and a shift of 7 the window is 128000, so the challenge
      // acknowledges seqhi minus 128000 while its 16-bit window field is capped at 65535.
      uint32_t win = uint32_t(s->dst.max_win) << (s->dst.wscale & PF_WSCALE_MASK);
      e.result->challenge_seq = pf_htonl(s->dst.seqlo);
      e.result->challenge_ack = pf_htonl(s->src.seqhi - win);
      e.result->challenge_win = pf_htons(uint16_t(win > 65535 ? 65535 : win));
      if (kif->debug_levels[PF_DBG_TCP] >= 5) {
        printf("%s: challenge ackonsyn sent seqlo %u lastack %u win %u\n", fn, s->dst.seqlo, s->src.seqhi - win, win);
      }
    }
  }
  bool flow_set = false;
  // Packets already marked M_SLOWPATH are left out so that they are not sent there again.
  if ((kif->flags & PF_KIF_FLAG_L7_DPI_LINK_UP) && (kif->flags & PF_KIF_FLAG_L7_DFW_FILTER) &&
      !(m->m_flags & M_SLOWPATH) && e.result) {
    bool msg = pf_dbg(kif, PF_DBG_FLOW, 5);
    if (s) {
      e.result->state_id = pf_be64toh(s->id);
      e.result->state_dir = s->direction;
      if (s->ids_rule && kif->ids_mode == 1) {
        e.result->fa_flags |= 4;
        e.result->ids_profile_id[0] = s->ids_rule->ids_profile_id[0];
        e.result->ids_profile_id[1] = s->ids_rule->ids_profile_id[1];
        e.result->ids_rule_id = s->ids_rule->rule_id;
        memcpy(e.result->vm_uuid, kif->vm_uuid, sizeof kif->vm_uuid);
        e.result->ids_value = 0;
        if (msg) {
          printf("%s : found IDS rule, adding profile ID : %lu, %lu\n", "pf_set_flow_action_param",
                 (unsigned long)s->ids_rule->ids_profile_id[0], (unsigned long)s->ids_rule->ids_profile_id[1]);
        }
      }
      if (s->dpi_punt) {
        e.result->fa_flags |= 1;
        if (msg) printf("%s : DPI punting in progress, stateid : %lu\n", "pf_set_flow_action_param", (unsigned long)pf_be64toh(s->id));
      }
      if (s->dpi_copy && (kif->flags & PF_KIF_FLAG_DPI_COPY_ENABLE)) {
        e.result->fa_flags |= 2;
        if (msg) printf("%s : DPI copy in progress, stateid : %lu\n", "pf_set_flow_action_param", (unsigned long)pf_be64toh(s->id));
      }
    }
    // Punting (bit 1) or an IDS rule (bit 4) outranks copying (bit 2). The flags are only added to
    // in this function, so bits the caller leaves in fa_flags also take effect.
    if (e.result->fa_flags & 5) {
      if (msg) printf("%s : Punting packets to slowpath\n", "pf_set_flow_action_param");
      action = PF_PUNT;
      flow_set = true;
    } else if (e.result->fa_flags & 2) {
      if (msg) printf("%s : Copying packets to slowpath\n", "pf_set_flow_action_param");
      action = PF_COPY;
      flow_set = true;
    }
  }
  if (!flow_set && action == PF_PASS && r &&
      (r->action == PF_PASS || r->action == PF_PUNT || r->action == PF_REDIRECT || r->action == PF_COPY ||
       r->action == PF_PBR)) {
    // A pass turns into what the rule really asks for, such as a redirect, unless the state holds
    // a kept verdict, which goes first. The next step turns a punt back into a pass for a packet
    // that came from the slowpath.
    action = s && (s->verdict_kept & 1) ? s->kept_action : r->action;
    if (action == PF_PUNT && (m->m_flags & M_SLOWPATH)) action = PF_PASS;
  }
  // Runs last so that the cache sees only packets whose final verdict is a plain pass.
  if (action == PF_PASS && s && (s->state_flags2 & PFSTATE2_HALF_OPEN) && kif->syncache) {
    SynCache(e, kif, s, m, off, af, e.v6 ? static_cast<const void*>(&h6) : &h4, th, tcp_flags, new_tcp_state);
  }
}

release:
  if (r && r->action == PF_PBR && action == PF_PBR && e.result) {
    auto* fi = static_cast<pf_flow_info_view*>(e.flow_info);
    e.result->pbr_param = r->pbr_param;
    e.result->pbr_param2 = r->pbr_param2;
    if (fi) {
      fi->pbr_param = r->pbr_param;
      fi->pbr_param2 = r->pbr_param2;
    }
    if (s) {
      // The hook may change the state, so the verdict is worked out again afterwards: a kept
      // action wins, and a nonzero svc_path[14] counts as kept as well.
      if (kif->state_usage_hook) {
        kif->state_usage_hook(kif, s, dir, e.flow_info);
        bool kept = (s->verdict_kept & 1) || s->svc_path[14];
        action = kept ? s->kept_action : r->action;
      }
      memcpy(e.result->svc_path, s->svc_path, sizeof s->svc_path);
    } else {
      memset(e.result->svc_path, 0, sizeof e.result->svc_path);
      // Without a state to hold the service path, the hook fills it in the result and returns the
      // verdict in its low byte. The path is cleared first in case no hook runs.
      if (r->keep_state == 0 && kif->nostate_usage_hook) {
        action = kif->nostate_usage_hook(kif, r, dir, e.result->svc_path) & 0xff;
        if (r->log) pflog_packet(kif, m, af, uint8_t(dir), reason, r, a, ruleset, &pd, nullptr, e.result->svc_path);
      }
    }
  }
  // The last use of s must lie before this point. Lookup-only calls hold a reference but no
  // stripe, hence the extra condition.
  if (s) ReleaseState(kif, s, locked && !e.lookup_only);
  if (e.result) {
    e.result->reason = reason;
    // Encryption is requested through the result block; the returned verdict stays as it was.
    if (r && r->action == PF_ENCRYPT) {
      e.result->pbr_param = r->pbr_param;
      e.result->pbr_param2 = r->pbr_param2;
      e.result->action = r->action;
    }
    // In a lookup-only call r is still the default rule, so that is the id reported.
    if (r) e.result->rule_id = r->rule_id;
  }
  // Dropped last because r and a point to rules this lock protects.
  rw_runlock(&kif->lock);
  return action;
}

}  // namespace

// On return *m0 may be a different packet or empty, so the caller must read it again before using
// the packet.
int pf_test(int dir, ifnet* ifp, mbuf** m0, const uint8_t* eh, uint32_t l2_len, uint16_t ethertype, int reserved,
            void* flow_info, int lookup_only, pf_flow_action_params* result) {
  Entry e{false, "pf_test", dir, ifp, m0, eh, l2_len, ethertype, reserved, flow_info, lookup_only, result};
  return Test(e);
}

// Same contract as pf_test, but the 40-byte header and its extension headers are parsed instead.
int pf_test6(int dir, ifnet* ifp, mbuf** m0, const uint8_t* eh, uint32_t l2_len, uint16_t ethertype,
             int reserved, void* flow_info, int lookup_only, pf_flow_action_params* result) {
  Entry e{true, "pf_test6", dir, ifp, m0, eh, l2_len, ethertype, reserved, flow_info, lookup_only, result};
  return Test(e);
}

}  // namespace lumo
