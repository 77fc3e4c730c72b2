// Stateful packet tests: find the state of a packet, check it against the
// connection's progress and refresh its timeout.  TCP, UDP and other
// protocols, the ICMP query and error lookups, and the header copy.
//
// A test that finds a state returns with the state's id stripe locked and
// one lookup reference held; the packet entry releases both.
#include <netinet/in.h>

#include <cstring>

#include "ozn_wire_ip.h"
#include "pf_alg.h"
#include "pf_norm.h"
#include "pfvar.h"

namespace lumo {

namespace {

// An ICMP error: its own 8-byte header, then the quoted IP header and the
// first 8 bytes of the quoted transport header (ports, or an ICMP query's
// identifier).
constexpr int kIcmpErrorHdrLen = 8;
constexpr int kQuotedTransportLen = 8;
static_assert(sizeof(pf_icmphdr) == kIcmpErrorHdrLen && sizeof(OZN_UdpHdr) == kQuotedTransportLen);

void Count(pfi_kif* kif, uint16_t reason) {
  if (kif) pf_counter_inc(kif->counters[reason]);
}

// A packet of a translated connection gets the translated side from its
// state: outbound the gwy address, inbound the lan one (on the remote
// address for states whose remote side was translated).
bool Translate(const pf_state* s, int dir, pf_pdesc* pd, uint16_t* sp, uint16_t* dp, uint16_t* sum, uint8_t udp,
               uint32_t mflags) {
  size_t n = pd->af == PF_AF_INET ? 4 : 16;
  bool same = pd->af == PF_AF_INET ? s->lan.addr.addr32[0] == s->gwy.addr.addr32[0]
                                   : memcmp(&s->lan.addr, &s->gwy.addr, n) == 0;
  if (same && s->lan.port == s->gwy.port) return false;
  bool remote = s->state_flags & PFSTATE_REMOTE_XLATE;
  const pf_state_host* to = dir == PF_OUT ? &s->gwy : &s->lan;
  bool on_dst = (dir == PF_OUT) == remote;
  pf_addr* at = on_dst ? pd->dst : pd->src;
  uint16_t* pt = on_dst ? dp : sp;
  memcpy(&pd->before_nat_addr, at, n);
  pf_change_ap(at, pt, pd->ip_sum, sum, &to->addr, to->port, udp, pd->af, mflags);
  memcpy(&pd->nat_addr, &to->addr, n);
  pd->ip_rewrite = 1;
  return true;
}

// The lookup key of a packet: inbound packets carry ext -> gwy, outbound
// ones lan -> ext.
void PacketKey(pf_pdesc* pd, int dir, uint16_t sport, uint16_t dport, int reverse, pf_state_key* key) {
  memset(key, 0, sizeof *key);
  const pf_addr* src = reverse ? pd->dst : pd->src;
  const pf_addr* dst = reverse ? pd->src : pd->dst;
  uint16_t sp = reverse ? dport : sport, dp = reverse ? sport : dport;
  if (dir == PF_IN) {
    pf_addrcpy(&key->ext.addr, src, pd->af);
    key->ext.port = sp;
    pf_addrcpy(&key->gwy.addr, dst, pd->af);
    key->gwy.port = dp;
  } else {
    pf_addrcpy(&key->lan.addr, src, pd->af);
    key->lan.port = sp;
    pf_addrcpy(&key->ext.addr, dst, pd->af);
    key->ext.port = dp;
  }
  key->af = pd->af;
  key->proto = pd->proto;
}

void Trace(pfi_kif* kif, const char* fn, pf_pdesc* pd, mbuf* m, const char* flags) {
  char src[64], dst[64];
  pf_snprintf_host(src, sizeof src, pd->src, 0, pd->af);
  pf_snprintf_host(dst, sizeof dst, pd->dst, 0, pd->af);
  const char* from = (m->m_flags & M_SLOWPATH) ? "SLOWPATH" : pd->dir == PF_IN ? "IN" : "OUT";
  if (flags) {
    printf("%s: PACKET src: %s dest: %s tcp flags: %s from %s on kif %s\n", fn, src, dst, flags, from, kif->pfik_name);
  } else {
    printf("%s: PACKET src: %s dest: %s from %s on kif %s\n", fn, src, dst, from, kif->pfik_name);
  }
}

// What every stateful test does first: find the state (a probe only asks
// whether there is one), lock its id stripe, revalidate it after rule
// changes and fail it when purged or invalid.  States routed out of
// another instance, a PUNT rule's states and (with punt_checks) states
// punted to DPI or under an intrusion-detection rule pass untouched on the
// fast path.  -1 means go on with the state.
int FindAndCheck(pf_state** state, int dir, pfi_kif* kif, mbuf* m, pf_pdesc* pd, pf_state_key* key, int probe,
                 bool punt_checks) {
  *state = pf_find_state_recurse(kif, key, dir == PF_IN ? 1 : 0);
  if (probe) return *state ? PF_PASS : PF_DROP;
  pf_state* s = *state;
  if (!s) return PF_DROP;
  pf_lock_stateid_sig(s, kif, s->hash_id);
  if (pf_state_timeout(s) == PFTM_PURGE) return PF_DROP;
  pf_validate_session(kif, m, s, pd, dir);
  if (s->invalid) return PF_DROP;
  if (dir == PF_OUT && s->rt_kif && s->rt_kif != kif && s->rule &&
      ((s->rule->rt == 2 && s->rule->direction == PF_OUT) || (s->rule->rt == 4 && s->rule->direction == PF_IN))) {
    return PF_PASS;
  }
  bool slow = m->m_flags & M_SLOWPATH;
  if (s->rule && s->rule->action == PF_PUNT && !slow) return PF_PASS;
  if (punt_checks && !slow && (s->dpi_punt || (kif->ids_mode == PF_IDS_MODE_ON && s->ids_rule))) return PF_PASS;
  return -1;
}

void Sides(pf_state* s, pf_pdesc* pd, pf_state_peer** src, pf_state_peer** dst) {
  pd->sidx = pd->dir == s->direction ? 1 : 0;
  *src = pd->sidx ? &s->src : &s->dst;
  *dst = pd->sidx ? &s->dst : &s->src;
}

void SimpleSides(pf_state* s, pf_pdesc* pd, uint32_t single, uint32_t multiple) {
  pf_state_peer *src, *dst;
  Sides(s, pd, &src, &dst);
  if (src->state < PFUDPS_SINGLE) src->state = PFUDPS_SINGLE;
  if (dst->state == PFUDPS_SINGLE) dst->state = PFUDPS_MULTIPLE;
  pf_set_expire(s, uint32_t(pf_time_second()));
  pf_set_timeout(s, src->state == PFUDPS_MULTIPLE && dst->state == PFUDPS_MULTIPLE ? multiple : single);
}

}  // namespace

void* pf_pull_hdr(mbuf* m, int off, void* p, int len, uint16_t* actionp, uint16_t* reasonp, uint8_t af) {
  auto fail = [&](uint16_t action, uint16_t reason, bool count) -> void* {
    if (actionp) *actionp = action;
    if (reasonp && action != PF_PASS) *reasonp = reason;
    if (count) Count(m->m_kif, reason);
    return nullptr;
  };
  if (off < 0 || len < 0) return fail(PF_DROP, PFRES_SHORT, true);
  switch (af) {
    case PF_AF_INET: {
      // The header through its fragment field.
      uint8_t ih[OZN_IPV4_HLEN];
      if (m_copydata(m, 0, offsetof(OZN_IPv4Hdr, ttl), ih) != 0) return fail(PF_DROP, PFRES_SHORT, true);
      uint16_t ip_off = OZN_HdrAt<OZN_IPv4Hdr>(ih)->fragOff.Get();
      uint16_t ip_len = OZN_HdrAt<OZN_IPv4Hdr>(ih)->totalLen.Get();
      uint32_t fragoff = uint32_t(ip_off & IP_OFFMASK) << 3;
      if (fragoff) {
        if (fragoff < uint32_t(len)) return fail(PF_DROP, PFRES_FRAG, true);
        return fail(PF_PASS, 0, false);
      }
      if (m->m_pkthdr_len < off + len || ip_len < off + len) return fail(PF_DROP, PFRES_SHORT, true);
      break;
    }
    case PF_AF_INET6: {
      // The header through its payload length.
      uint8_t ih[OZN_IPV6_HLEN];
      if (m_copydata(m, 0, offsetof(OZN_IPv6Hdr, nextHeader), ih) != 0) return fail(PF_DROP, PFRES_SHORT, true);
      uint32_t plen = OZN_HdrAt<OZN_IPv6Hdr>(ih)->payloadLen.Get();
      if (m->m_pkthdr_len < off + len || plen + OZN_IPV6_HLEN < uint32_t(off + len)) {
        return fail(PF_DROP, PFRES_SHORT, true);
      }
      break;
    }
    default:
      if (m->m_pkthdr_len < off + len) return fail(PF_DROP, PFRES_SHORT, true);
  }
  if (m_copydata(m, off, len, p) != 0) return fail(PF_DROP, PFRES_SHORT, true);
  return p;
}

int pf_test_state_tcp(pf_state** state, int dir, pfi_kif* kif, mbuf* m, int off, void* h, pf_pdesc* pd,
                      uint16_t ethertype, uint16_t* reason, int probe, int reverse, uint32_t* icsa_bad) {
  pf_tcphdr* th = pd->hdr.tcp;
  pf_state_key key;
  PacketKey(pd, dir, th->th_sport, th->th_dport, reverse, &key);
  if (pf_dbg(kif, PF_DBG_TCP, 6)) {
    char fl[16];
    uint8_t f = th->th_flags;
    snprintf(fl, sizeof fl, "%s%s%s%s%s%s%s%s", f & TH_URG ? "U" : "", f & TH_PUSH ? "P" : "", f & TH_RST ? "R" : "",
             f & TH_SYN ? "S" : "", f & TH_FIN ? "F" : "", f & TH_CWR ? "C" : "", f & TH_ECE ? "E" : "",
             f & TH_ACK ? "A" : "");
    Trace(kif, "pf_test_state_tcp", pd, m, fl);
  }
  int early = FindAndCheck(state, dir, kif, m, pd, &key, probe, true);
  if (early >= 0) return early;
  pf_state* s = *state;
  pf_state_peer *src, *dst;
  Sides(s, pd, &src, &dst);
  uint8_t flags = th->th_flags;

  if (s->src.state >= PF_TCPS_PROXY_SRC) {
    // SYN-proxy states are refused when their rule is loaded; none exist.
    *reason = PFRES_SYNPROXY;
    Count(kif, PFRES_SYNPROXY);
    return PF_DROP;
  }

  if ((flags & (TH_SYN | TH_ACK)) == TH_SYN && src->state >= TCPS_FIN_WAIT_2 && dst->state >= TCPS_FIN_WAIT_2) {
    if (pf_dbg(kif, PF_DBG_TCP, 4)) {
      printf("%s: state reuse ", "pf_test_state_tcp");
      pf_print_state(s);
      pf_print_flags(flags);
      printf("\n");
    }
    if (!(s->state_flags & PFSTATE_UNLINKED)) {
      pf_set_timeout(s, PFTM_PURGE);
      s->state_flags |= PFSTATE_NOMATCH;
    }
    src->state = dst->state = TCPS_CLOSED;
    pf_release_state(kif, s, true);
    *state = nullptr;
    *reason = PFRES_SRCLIMIT;
    Count(kif, PFRES_SRCLIMIT);
    return PF_DROP;
  }

  if ((flags & (TH_SYN | TH_ACK)) == TH_SYN && !(s->state_flags2 & PFSTATE2_SLOPPY) && s->rule &&
      s->rule->action == PF_PASS && pf_ticks() - s->ackonsyn_ticks > 50 && src->state == TCPS_ESTABLISHED &&
      dst->state > TCPS_SYN_RECEIVED) {
    if (pf_dbg(kif, PF_DBG_TCP, 4)) {
      printf("%s: send ack on syn for estab conn ", "pf_test_state_tcp");
      pf_print_state(s);
      pf_print_flags(flags);
      printf("\n");
    }
    s->ackonsyn_ticks = pf_ticks();
    return PF_ACKONSYN;
  }

  // Health marks of translated destinations need table pools; gateways
  // need the gateway layer.  Neither is built, so nothing to do here.
  int copyback = 0, reuse = 0;
  int action = (s->state_flags2 & PFSTATE2_SLOPPY)
                   ? pf_tcp_track_sloppy(src, dst, state, kif, pd, reason, &reuse)
                   : pf_tcp_track_full(src, dst, state, kif, m, off, pd, reason, &copyback, &reuse);
  if (action == PF_DROP || action == PF_REJECT) {
    if (kif->flags & PF_KIF_FLAG_TCP_BADSTATE_LOG_ENABLE) {
      pflog_packet(kif, m, pd->af, uint8_t(dir), *reason, s->rule, s->anchor_rule, nullptr, pd, nullptr, nullptr);
    }
    if (copyback) m_copyback(m, off, int(sizeof(pf_tcphdr)), th);
    return action;
  }
  if (Translate(s, dir, pd, &th->th_sport, &th->th_dport, &th->th_sum, 0, m->m_flags)) copyback = 1;
  if (copyback) m_copyback(m, off, int(sizeof(pf_tcphdr)), th);
  return pf_alg_state_packet(kif, s, m, off, pd, reason);
}

int pf_test_state_udp(pf_state** state, int dir, pfi_kif* kif, mbuf* m, int off, void* h, pf_pdesc* pd,
                      uint16_t ethertype, uint16_t* reason, int probe, int reverse) {
  pf_udphdr* uh = pd->hdr.udp;
  pf_state_key key;
  PacketKey(pd, dir, uh->uh_sport, uh->uh_dport, reverse, &key);
  if (pf_dbg(kif, PF_DBG_UDP, 6)) Trace(kif, "pf_test_state_udp", pd, m, nullptr);
  int early = FindAndCheck(state, dir, kif, m, pd, &key, probe, true);
  if (early >= 0) return early;
  SimpleSides(*state, pd, PFTM_UDP_SINGLE, PFTM_UDP_MULTIPLE);
  if (Translate(*state, dir, pd, &uh->uh_sport, &uh->uh_dport, &uh->uh_sum, 1, m->m_flags)) {
    m_copyback(m, off, int(sizeof(pf_udphdr)), uh);
  }
  return pf_alg_state_packet(kif, *state, m, off, pd, reason);
}

int pf_test_state_other(pf_state** state, int dir, pfi_kif* kif, pf_pdesc* pd, uint16_t ethertype, int probe) {
  pf_state_key key;
  PacketKey(pd, dir, 0, 0, 0, &key);
  mbuf none{};
  none.m_kif = kif;
  int early = FindAndCheck(state, dir, kif, &none, pd, &key, probe, false);
  if (early >= 0) return early;
  SimpleSides(*state, pd, PFTM_OTHER_SINGLE, PFTM_OTHER_MULTIPLE);
  return PF_PASS;
}

// ---- ICMP ------------------------------------------------------------------

namespace {

// 1 no usable state, 0 pass untouched, -1 state found and valid.
int IcmpQueryLookup(pfi_kif* kif, mbuf* m, pf_pdesc* pd, pf_state** state, uint16_t id, uint16_t vtype,
                    int query_dir, int dir, int probe) {
  int code = (dir == PF_OUT) == (query_dir == PF_IN) ? PF_OUT : PF_IN;
  pf_state_key key;
  memset(&key, 0, sizeof key);
  uint16_t ext_port = uint16_t((vtype << 8) | code);
  if (dir == PF_IN) {
    pf_addrcpy(&key.ext.addr, pd->src, pd->af);
    pf_addrcpy(&key.gwy.addr, pd->dst, pd->af);
    key.gwy.port = id;
    key.ext.port = ext_port;
  } else {
    pf_addrcpy(&key.lan.addr, pd->src, pd->af);
    pf_addrcpy(&key.ext.addr, pd->dst, pd->af);
    key.lan.port = id;
    key.ext.port = ext_port;
  }
  key.af = pd->af;
  key.proto = pd->proto;
  int r = FindAndCheck(state, dir, kif, m, pd, &key, probe, false);
  if (probe) return r == PF_PASS ? 0 : 1;
  if (r >= 0) return r == PF_PASS ? 0 : 1;
  return -1;
}

// The quoted packet's transport offset and protocol; false when short.
bool QuotedIp(mbuf* m, int off, pf_pdesc* pd, uint16_t* reason, pf_addr* qsrc, pf_addr* qdst, uint8_t* qproto,
              int* qoff) {
  int ipoff = off + kIcmpErrorHdrLen;
  if (pd->af == PF_AF_INET) {
    uint8_t ih[OZN_IPV4_HLEN];
    if (m_copydata(m, ipoff, sizeof ih, ih) != 0 || m->m_pkthdr_len < ipoff + int(sizeof ih)) {
      if (m->m_kif && m->m_kif->debug_levels[PF_DBG_ICMP] >= 5) {
        printf("%s: ICMP error message too short (ip)\n", "pf_test_state_icmp");
      }
      return false;
    }
    const auto* q = OZN_HdrAt<OZN_IPv4Hdr>(ih);
    if (q->IsLaterFragment()) {
      *reason = PFRES_FRAG;
      Count(m->m_kif, PFRES_FRAG);
      return false;
    }
    memset(qsrc, 0, sizeof *qsrc);
    memset(qdst, 0, sizeof *qdst);
    qsrc->addr32[0] = q->src.Raw();
    qdst->addr32[0] = q->dst.Raw();
    *qproto = q->protocol;
    *qoff = ipoff + int(q->HeaderLen());
    return true;
  }
  uint8_t ih[OZN_IPV6_HLEN];
  if (m_copydata(m, ipoff, sizeof ih, ih) != 0 || m->m_pkthdr_len < ipoff + int(sizeof ih)) {
    if (m->m_kif && m->m_kif->debug_levels[PF_DBG_ICMP] >= 5) {
      printf("%s: ICMP error message too short (ip6)\n", "pf_test_state_icmp");
    }
    return false;
  }
  const auto* q = OZN_HdrAt<OZN_IPv6Hdr>(ih);
  memcpy(qsrc, q->src, sizeof q->src);
  memcpy(qdst, q->dst, sizeof q->dst);
  uint8_t nxt = q->nextHeader;
  int o = ipoff + int(OZN_IPV6_HLEN);
  for (int guard = 0; guard < 16; ++guard) {
    if (nxt != IPPROTO_HOPOPTS && nxt != IPPROTO_ROUTING && nxt != IPPROTO_FRAGMENT && nxt != IPPROTO_AH &&
        nxt != IPPROTO_DSTOPTS) {
      break;
    }
    OZN_IPv6ExtHdr ext;
    if (m_copydata(m, o, sizeof ext, &ext) != 0) {
      if (m->m_kif && m->m_kif->debug_levels[PF_DBG_ICMP] >= 5) printf("%s: ICMPv6 short opt\n", "pf_test_state_icmp");
      return false;
    }
    o += pf_ext_hdr_len(nxt, ext);
    nxt = ext.nextHeader;
  }
  *qproto = nxt;
  *qoff = o;
  return true;
}

constexpr char kTestIcmp[] = "pf_test_state_icmp";

// An ICMP query or reply: the state of its query, refreshed to the reply
// timeout and its translation applied to the packet.
int IcmpQueryState(pf_state** state, int dir, pfi_kif* kif, mbuf* m, int off, pf_pdesc* pd, int icmp_dir,
                   uint16_t vid, uint16_t vtype, int probe) {
  pf_icmphdr* ih = pd->hdr.icmp;
  uint8_t type = ih->icmp_type;
  uint16_t vt = pf_ntohs(vtype);
  int r = IcmpQueryLookup(kif, m, pd, state, vid, vt, icmp_dir, dir, probe);
  // A reply whose type is not its query's may belong to a state made by a
  // query of its own type.
  if (r >= 0 && !*state && icmp_dir == PF_OUT && vt != type) {
    r = IcmpQueryLookup(kif, m, pd, state, vid, type, PF_IN, dir, probe);
  }
  if (probe) return r == 0 ? PF_PASS : PF_DROP;
  if (r >= 0) return r == 0 ? PF_PASS : PF_DROP;
  pf_state* s = *state;
  pf_set_expire(s, uint32_t(pf_time_second()));
  pf_set_timeout(s, PFTM_ICMP_ERROR_REPLY);
  size_t alen = pd->af == PF_AF_INET ? 4 : 16;
  if (memcmp(&s->lan.addr, &s->gwy.addr, alen) == 0 && s->lan.port == s->gwy.port) return PF_PASS;
  bool remote = s->state_flags & PFSTATE_REMOTE_XLATE;
  const pf_state_host* to = dir == PF_OUT ? &s->gwy : &s->lan;
  pf_addr* at = (dir == PF_OUT) == remote ? pd->dst : pd->src;
  pf_addrcpy(&pd->before_nat_addr, at, pd->af);
  if (pd->af == PF_AF_INET) {
    pf_change_a(&at->addr32[0], pd->ip_sum, to->addr.addr32[0], 0);
    ih->icmp_cksum = pf_cksum_fixup(ih->icmp_cksum, ih->icmp_id, to->port, 0);
    ih->icmp_id = to->port;
  } else {
    pf_change_a6(at, &ih->icmp_cksum, &to->addr, 0);
  }
  pf_addrcpy(&pd->nat_addr, &to->addr, pd->af);
  pd->ip_rewrite = 1;
  m_copyback(m, off, sizeof *ih, ih);
  return PF_PASS;
}

// The packet an ICMP error quotes: its addresses, protocol, where its
// transport header lies and that header's first bytes.
struct Quoted {
  pf_addr src, dst;
  uint8_t proto;
  int off;
  bool ports;  // a transport header that names the connection
  alignas(4) uint8_t h[kQuotedTransportLen];
};

// False when the quoted packet is short.
bool ReadQuoted(pfi_kif* kif, mbuf* m, int off, pf_pdesc* pd, uint16_t* reason, Quoted* q) {
  if (!QuotedIp(m, off, pd, reason, &q->src, &q->dst, &q->proto, &q->off)) return false;
  uint8_t p = q->proto;
  q->ports = p == IPPROTO_TCP || p == IPPROTO_UDP || p == IPPROTO_ICMP || p == IPPROTO_ICMPV6;
  if (q->ports && (m_copydata(m, q->off, sizeof q->h, q->h) != 0 || m->m_pkthdr_len < q->off + int(sizeof q->h))) {
    if (kif->debug_levels[PF_DBG_ICMP] >= 5) {
      const char* what = p == IPPROTO_TCP    ? "(tcp)"
                         : p == IPPROTO_UDP  ? "(udp)"
                         : p == IPPROTO_ICMP ? "i(icmp)"
                                             : "(icmp6)";
      printf("%s: ICMP error message too short %s\n", kTestIcmp, what);
    }
    return false;
  }
  return true;
}

// The key of the quoted packet's state: it travelled the other way, and a
// quoted query is keyed like its own state (the identifier on the local
// side, its type and direction code on the remote side).
void QuotedKey(const Quoted& q, int dir, const pf_pdesc* pd, pf_state_key* key) {
  uint16_t qsport = 0, qdport = 0;
  if (q.proto == IPPROTO_TCP || q.proto == IPPROTO_UDP) {
    // TCP and UDP begin alike.
    qsport = OZN_HdrAt<OZN_UdpHdr>(q.h)->srcPort.Raw();
    qdport = OZN_HdrAt<OZN_UdpHdr>(q.h)->dstPort.Raw();
  }
  memset(key, 0, sizeof *key);
  key->af = pd->af;
  key->proto = q.proto;
  if (dir == PF_OUT) {
    pf_addrcpy(&key->lan.addr, &q.dst, pd->af);
    pf_addrcpy(&key->ext.addr, &q.src, pd->af);
    key->lan.port = qdport;
    key->ext.port = qsport;
  } else {
    pf_addrcpy(&key->ext.addr, &q.dst, pd->af);
    pf_addrcpy(&key->gwy.addr, &q.src, pd->af);
    key->ext.port = qdport;
    key->gwy.port = qsport;
  }
  if (q.proto != IPPROTO_ICMP && q.proto != IPPROTO_ICMPV6) return;
  pf_pdesc qpd = *pd;
  qpd.proto = q.proto;
  int qdir, qmulti;
  uint16_t qid, qvtype;
  const auto* qicmp = OZN_HdrAt<OZN_IcmpEchoHdr>(q.h);
  uint16_t id = qicmp->id.Raw();
  bool qerr = pf_icmp_mapping(&qpd, qicmp->icmp.type, &qdir, &qmulti, &qid, &qvtype);
  int quoted_travel = dir == PF_OUT ? PF_IN : PF_OUT;
  int code = (quoted_travel == PF_OUT) == (qdir == PF_IN) ? PF_OUT : PF_IN;
  uint16_t ext_port = qerr ? 0 : uint16_t((pf_ntohs(qvtype) << 8) | code);
  if (dir == PF_OUT) {
    key->lan.port = id;
  } else {
    key->gwy.port = id;
  }
  key->ext.port = ext_port;
}

// A quoted TCP segment carries the sequence number its sender used: put
// back as the sender's peer saw it and, unless the state is sloppy, within
// the window the state tracks.  False when it lies outside.
bool QuotedSeqFits(pf_state* s, int dir, pfi_kif* kif, mbuf* m, int off, pf_pdesc* pd, Quoted* q) {
  pf_icmphdr* ih = pd->hdr.icmp;
  bool along = dir == s->direction;
  pf_state_peer* sender = along ? &s->dst : &s->src;
  pf_state_peer* receiver = along ? &s->src : &s->dst;
  constexpr size_t kSeqAt = offsetof(OZN_TcpHdr, seq);
  uint32_t qseq;
  memcpy(&qseq, q->h + kSeqAt, sizeof qseq);
  uint32_t seq = pf_ntohl(qseq) - sender->seqdiff;
  if (sender->seqdiff) {
    uint32_t nseq = pf_htonl(seq);
    uint16_t csum = ih->icmp_cksum;
    pf_change_a(&qseq, &csum, nseq, 0);
    ih->icmp_cksum = csum;
    memcpy(q->h + kSeqAt, &nseq, sizeof nseq);
    m_copyback(m, q->off, sizeof q->h, q->h);
    m_copyback(m, off, kIcmpErrorHdrLen, ih);
  }
  if (s->state_flags2 & PFSTATE2_SLOPPY) return true;
  uint32_t win = receiver->max_win;
  if (sender->wscale && receiver->wscale) win <<= receiver->wscale & PF_WSCALE_MASK;
  if (int32_t(seq - sender->seqhi) <= 0 && int32_t(seq - (sender->seqlo - win)) >= 0) return true;
  if (pf_dbg(kif, PF_DBG_ICMP, 4)) {
    printf("%s: BAD ICMP %d:%d ", kTestIcmp, ih->icmp_type, ih->icmp_code);
    pf_print_host(pd->src, 0, pd->af);
    printf(" -> ");
    pf_print_host(pd->dst, 0, pd->af);
    printf(" state: ");
    pf_print_state(s);
    printf(" seq=%u\n", seq);
  }
  return false;
}

// The quoted packet is put back as its sender saw it: an outbound error
// quotes an inbound packet (its destination becomes gwy), an inbound one
// quotes an outbound packet (its source becomes lan).
int UntranslateQuoted(const pf_state* s, int dir, mbuf* m, int off, pf_pdesc* pd, Quoted* q) {
  pf_icmphdr* ih = pd->hdr.icmp;
  int ipoff = off + kIcmpErrorHdrLen;
  int iphl = pd->af == PF_AF_INET ? OZN_IPV4_HLEN : OZN_IPV6_HLEN;
  alignas(4) uint8_t qip[OZN_IPV6_HLEN];
  if (m_copydata(m, ipoff, iphl, qip) != 0) return PF_DROP;
  bool out = dir == PF_OUT;
  const pf_state_host* to = out ? &s->gwy : &s->lan;
  size_t aoff = pd->af == PF_AF_INET ? (out ? offsetof(OZN_IPv4Hdr, dst) : offsetof(OZN_IPv4Hdr, src))
                                     : (out ? offsetof(OZN_IPv6Hdr, dst) : offsetof(OZN_IPv6Hdr, src));
  auto* inner = reinterpret_cast<pf_addr*>(qip + aoff);
  uint16_t* iport = nullptr;
  uint16_t* isum = nullptr;
  uint8_t udp = 0;
  if (q->proto == IPPROTO_TCP || q->proto == IPPROTO_UDP) {
    iport = reinterpret_cast<uint16_t*>(q->h + (out ? offsetof(OZN_UdpHdr, dstPort) : offsetof(OZN_UdpHdr, srcPort)));
    if (q->proto == IPPROTO_UDP) {
      isum = reinterpret_cast<uint16_t*>(q->h + OZN_UDP_CSUM_AT);
      udp = 1;
    }
  } else if (q->proto == IPPROTO_ICMP || q->proto == IPPROTO_ICMPV6) {
    iport = reinterpret_cast<uint16_t*>(q->h + offsetof(OZN_IcmpEchoHdr, id));
    isum = reinterpret_cast<uint16_t*>(q->h + offsetof(OZN_IcmpHdr, checksum));
  }
  uint16_t* iphsum =
      pd->af == PF_AF_INET ? reinterpret_cast<uint16_t*>(qip + offsetof(OZN_IPv4Hdr, checksum)) : nullptr;
  pf_change_icmp(inner, iport, out ? pd->src : pd->dst, &to->addr, to->port, isum, iphsum, &ih->icmp_cksum,
                 pd->ip_sum, udp, pd->af);
  pd->ip_rewrite = 1;
  m_copyback(m, off, kIcmpErrorHdrLen, ih);
  m_copyback(m, ipoff, iphl, qip);
  if (q->ports) m_copyback(m, q->off, sizeof q->h, q->h);
  return PF_PASS;
}

}  // namespace

int pf_test_state_icmp(pf_state** state, int dir, pfi_kif* kif, mbuf* m, int off, void* h, pf_pdesc* pd,
                       uint16_t ethertype, uint16_t* reason, int probe, uint16_t* icmp_error) {
  int icmp_dir, multi;
  uint16_t vid, vtype;
  *state = nullptr;
  if (!pf_icmp_mapping(pd, pd->hdr.icmp->icmp_type, &icmp_dir, &multi, &vid, &vtype)) {
    return IcmpQueryState(state, dir, kif, m, off, pd, icmp_dir, vid, vtype, probe);
  }
  *icmp_error = 1;
  Quoted q;
  if (!ReadQuoted(kif, m, off, pd, reason, &q)) return PF_DROP;
  pf_state_key key;
  QuotedKey(q, dir, pd, &key);
  int early = FindAndCheck(state, dir, kif, m, pd, &key, probe, false);
  if (early >= 0) return early;
  pf_state* s = *state;
  if ((kif->flags & PF_KIF_FLAG_ENABLE_ICSA_TESTING_OPS) && (s->state_flags & PFSTATE_ICMP_ERR_SEEN) &&
      (q.proto == IPPROTO_TCP || q.proto == IPPROTO_UDP)) {
    *reason = PFRES_ICMP_ERRPKT;
    Count(kif, PFRES_ICMP_ERRPKT);
    return PF_DROP;
  }
  if (q.proto == IPPROTO_TCP && !QuotedSeqFits(s, dir, kif, m, off, pd, &q)) {
    *reason = PFRES_ICMP_ERROR;
    Count(kif, PFRES_ICMP_ERROR);
    return PF_DROP;
  }
  size_t alen = pd->af == PF_AF_INET ? 4 : 16;
  if (memcmp(&s->lan.addr, &s->gwy.addr, alen) == 0 && s->lan.port == s->gwy.port) return PF_PASS;
  return UntranslateQuoted(s, dir, m, off, pd, &q);
}

}  // namespace lumo
