// Packet entry: pf_test (IPv4) and pf_test6 (IPv6), twins sharing one body.
// The packet walks named phases over one context (Packet): the header
// checks and normalization, then its protocol's state lookup or rule test,
// then the final phase (reports, options, tags, logging, counters, special
// verdicts) and one release.  Each phase leaves the verdict in the context
// and says what runs next.
//
//   Test ─ Skipped ─ CheckHeader ─ Normalize ─ Describe ─ CheckSpoof ─
//          CheckFragment | WalkExtensions ─ TestTransport ─ Finish ─ Release
//   TestTransport ─ (balancer's packet trace) ─ TestProtocol
//   TestProtocol ─ TestTcp | TestUdp | TestIcmp | TestOther
//                  (header, state lookup, flood limit, rule test)
//
// The rules lock of the instance is held shared for the whole call; the task
// lock is held shared around each rule test; a found state stays locked by
// its id stripe until it is released at the end.
#include <netinet/in.h>

#include <cstring>

#include "ozn_wire_ip.h"
#include "pf_lb.h"
#include "pf_norm.h"
#include "pf_table.h"
#include "pfvar.h"

namespace lumo {

int LumoDropPktCallback(void* ctx, int suppress, pf_pdesc* pd, size_t pd_size, void* connection, uint32_t attr_len,
                        uint16_t ethertype, uint32_t rule_id, int dir);

namespace {

// Header lengths (IPv4 and TCP without options), signed as the packet's.
constexpr int kIp4HeaderLen = OZN_IPV4_HLEN;
constexpr int kIp6HeaderLen = OZN_IPV6_HLEN;
constexpr int kTcpHeaderLen = OZN_TCP_HLEN;
constexpr int kUdpHeaderLen = OZN_UDP_HLEN;
constexpr int kIcmpHeaderLen = sizeof(pf_icmphdr);
// What the inbound length checks ask for: a transport header's first 8
// bytes, past an offset no IP header can be shorter than.
constexpr int kTransportMinLen = 8;
constexpr int kTransportMinOffset = 20;
constexpr int kIp4Version = 4, kIp6Version = 6;
constexpr uint32_t kMaxWindow = 65535;

// DHCP exchanges that the spoofguard lets through: a client asks before it
// has its address.  A UDP length above these marks a real request or reply.
constexpr uint32_t kDhcpRequestMinLen = 263;
constexpr uint32_t kDhcp6RequestMinLen = 20, kDhcp6ReplyMinLen = 34;

struct pf_flow_info_view {
  uint32_t rule_id;
  uint32_t pad;
  uint64_t pbr_param;
  uint64_t pbr_param2;
};

// Only sources in the filter's spoofguard table may leave it.
bool SpoofguardAllows(pfi_kif* kif, const pf_addr* a, uint8_t af) { return pfr_match_spoofguard_addr(kif, a, af) != 0; }

void Count(pfi_kif* kif, uint16_t reason) { pf_counter_inc(kif->counters[reason]); }

void Mark(pf_pdesc* pd, const pf_state* s) {
  if (s->state_flags & PFSTATE_L7) pd->state_marks |= PF_MARK_L7;
}

void ReleaseState(pfi_kif* kif, pf_state* s, bool locked) {
  if (locked) pf_unlock_stateid_sig(s, kif, s->hash_id);
  STATE_REFRELE4(s, PF_REF_LOOKUP);
}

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

struct Entry {
  bool v6;
  const char* fn;
  int dir;
  ifnet* ifp;
  mbuf** m0;
  const uint8_t* eh;
  uint32_t l2_len;
  uint16_t ethertype;
  int reserved;
  void* flow_info;
  int lookup_only;
  pf_flow_action_params* result;
};

// What a phase leaves the entry to do next; the verdict itself is in the
// packet's action.
enum class Next : uint8_t {
  kGoOn,     // not decided yet: the next phase runs
  kFinish,   // decided: the final phase runs
  kRelease,  // a lookup-only probe answered: only the release runs
};

// One packet's walk through the entry: what the phases read and decide.
struct Packet {
  Packet(Entry& entry, pfi_kif* k)
      : e(entry), kif(k), m(*entry.m0), r(&k->default_rule), af(entry.v6 ? PF_AF_INET6 : PF_AF_INET) {}

  Entry& e;
  pfi_kif* kif;
  mbuf* m;
  pf_rule* r;  // the rule the verdict is reported under
  pf_rule* a = nullptr;
  pf_ruleset* ruleset = nullptr;
  pf_state* s = nullptr;
  bool locked = false;  // whether s holds its id stripe
  int action = PF_PASS;
  uint16_t reason = PFRES_MATCH;
  bool log = false;
  uint16_t icmp_error = 0;
  uint32_t icsa_bad = 0;
  bool new_tcp_state = false;
  bool rthdr_seen = false;
  uint8_t tcp_flags = 0;
  const uint8_t af;
  pf_pdesc pd;
  // Aligned copies of the headers; the descriptor points into them.
  pf_ip h4;
  pf_ip6 h6;
  pf_addr src4{}, dst4{};
  pf_tcphdr th;
  pf_udphdr uh;
  pf_icmphdr ih;
  int off = 0;  // of the transport header
  uint8_t first_nxt = 0;

  bool IcmpProto() const { return e.v6 ? pd.proto == IPPROTO_ICMPV6 : pd.proto == IPPROTO_ICMP; }

  void CopyHeader() {
    if (!e.v6) {
      m_copydata(m, 0, kIp4HeaderLen, &h4);
    } else {
      m_copydata(m, 0, kIp6HeaderLen, &h6);
    }
  }

  // A refused packet: counted under its reason and dropped.
  Next Refuse(uint16_t why, bool with_log = false) {
    Count(kif, why);
    reason = why;
    action = PF_DROP;
    if (with_log) log = true;
    return Next::kFinish;
  }

  // A source the spoofguard does not know: dropped under its own rule.
  Next Spoofed() {
    reason = PFRES_SPOOFGUARD;
    Count(kif, PFRES_SPOOFGUARD);
    kif->spoofguard_drops++;
    r = &pf_spoofguard_rule_ip;
    action = PF_DROP;
    log = true;
    return Next::kFinish;
  }

  // Copies the transport header; a failed copy decides the packet.
  bool Pull(void* buf, int len) {
    uint16_t pull_action = PF_PASS;
    if (pf_pull_hdr(m, off, buf, len, &pull_action, &reason, af)) return true;
    action = pull_action;
    log = action != PF_PASS;
    return false;
  }

  // Inbound transport length checks stand in for checksum validation.
  bool InLenBad() const {
    if (e.dir != PF_IN) return false;
    if (!e.v6) return int64_t(pd.tot_len) - off < kTransportMinLen || int64_t(pd.tot_len) > m->m_pkthdr_len;
    int64_t len = int64_t(pd.tot_len) - off;
    return len < kTransportMinLen || off < kTransportMinOffset || m->m_pkthdr_len < off + len;
  }

  // The state passed the packet: it is reported under the state's rule.
  Next FromState() {
    r = s->rule;
    a = s->anchor_rule;
    log = s->log;
    return Next::kFinish;
  }

  // The state's test failed the packet: the state's use ends here.
  void BadState(uint8_t flags) {
    Mark(&pd, s);
    pf_bad_state_packet(kif, &s, &r, &action, flags, locked);
  }
};

// ---- header phases ------------------------------------------------------------

// Entry checks: the descriptor starts empty; packets marked to skip the
// firewall, and instances that skip filtering, pass unfiltered.
bool Skipped(Packet& p) {
  memset(&p.pd, 0, sizeof p.pd);
  p.pd.af = p.af;
  p.pd.mtag = pf_get_mtag(p.m);
  p.m->m_kif = p.kif;
  return (p.m->m_flags & M_SKIP_FIREWALL) || (p.kif->if_flags & PFI_IFLAG_SKIP);
}

// The packet holds an IP header of its family, and loses the bytes past
// its IP length.
Next CheckHeader(Packet& p) {
  memset(&p.h4, 0, sizeof p.h4);
  memset(&p.h6, 0, sizeof p.h6);
  mbuf* m = p.m;
  const int min_len = p.e.v6 ? kIp6HeaderLen : kIp4HeaderLen;
  if (m->m_pkthdr_len < min_len) return p.Refuse(PFRES_SHORT, true);
  uint8_t vbyte;
  m_copydata(m, 0, 1, &vbyte);
  if ((vbyte >> 4) != (p.e.v6 ? kIp6Version : kIp4Version)) return p.Refuse(PFRES_NORM);
  p.CopyHeader();
  int32_t iplen = p.e.v6 ? int32_t(pf_ntohs(p.h6.ip6_plen)) + kIp6HeaderLen : int32_t(pf_ntohs(p.h4.ip_len));
  if (iplen < min_len) iplen = min_len;
  if (m->m_pkthdr_len > iplen) {
    m->m_trailer += uint32_t(m->m_pkthdr_len - iplen);
    m->m_pkthdr_len = iplen;
    if (m->m_len > iplen) m->m_len = iplen;
  }
  return Next::kGoOn;
}

// Normalization: header checks and reassembly (lookup-only probes skip
// it).  A fragment that waits leaves *m0 empty; a completed datagram takes
// the packet's place, and the glue carries it back into a platform packet.
Next Normalize(Packet& p) {
  if (p.e.lookup_only) return Next::kGoOn;
  mbuf* in = p.m;
  int nact = p.e.v6 ? pf_normalize_ip6(p.e.m0, p.e.dir, p.kif, &p.reason, &p.pd)
                    : pf_normalize_ip(p.e.m0, p.e.dir, p.kif, &p.reason, &p.pd);
  mbuf* out = *p.e.m0;
  if (out && out != in) {
    p.m = out;
    out->m_kif = p.kif;
    out->m_flags |= in->m_flags & M_SLOWPATH;
    out->m_tag = in->m_tag;
    p.pd.mtag = pf_get_mtag(out);
  }
  if (nact != PF_PASS || !out) {
    p.action = PF_DROP;
    return Next::kFinish;
  }
  p.CopyHeader();
  return Next::kGoOn;
}

Next Describe4(Packet& p) {
  pf_ip& h = p.h4;
  const int hlen = h.hl() * 4;
  if (hlen < kIp4HeaderLen) return p.Refuse(PFRES_SHORT, true);
  if (hlen > kIp4HeaderLen) m_copydata(p.m, 0, hlen <= p.m->m_pkthdr_len ? hlen : p.m->m_pkthdr_len, &h);
  memcpy(&p.src4, &h.ip_src, 4);
  memcpy(&p.dst4, &h.ip_dst, 4);
  pf_pdesc& pd = p.pd;
  pd.src = &p.src4;
  pd.dst = &p.dst4;
  pd.ip_sum = &h.ip_sum;
  pd.ip_ttl = &h.ip_ttl;
  pd.proto = h.ip_p;
  pd.tos = h.ip_tos;
  pd.tot_len = pf_ntohs(h.ip_len);
  p.off = hlen;
  p.first_nxt = h.ip_p;
  return Next::kGoOn;
}

Next Describe6(Packet& p) {
  pf_ip6& h = p.h6;
  if (h.ip6_plen == 0) return p.Refuse(PFRES_NORM);  // a jumbogram
  pf_pdesc& pd = p.pd;
  pd.src = &h.ip6_src;
  pd.dst = &h.ip6_dst;
  pd.ip_sum = nullptr;
  pd.ip_ttl = &h.ip6_hlim;
  pd.tos = uint8_t(pf_ntohl(h.ip6_flow) >> 20);  // the traffic class
  pd.tot_len = uint32_t(pf_ntohs(h.ip6_plen)) + kIp6HeaderLen;
  p.first_nxt = h.ip6_nxt;
  return Next::kGoOn;
}

// The descriptor: addresses, protocol, length and direction, pointing into
// the header copies.
Next Describe(Packet& p) {
  Next n = p.e.v6 ? Describe6(p) : Describe4(p);
  if (n != Next::kGoOn) return n;
  pf_pdesc& pd = p.pd;
  pf_addrcpy(&pd.before_nat_addr, p.e.dir == PF_OUT ? pd.src : pd.dst, p.af);
  pd.eh = p.e.eh;
  if (p.e.result && p.e.result->no_state) pd.flags |= PFDESC_NO_STATE;
  pd.dir = uint8_t(p.e.dir);
  return Next::kGoOn;
}

// Spoof protection of everything but UDP, whose DHCP exchanges are judged
// with the UDP header.
Next CheckSpoof(Packet& p) {
  if (!p.kif->spoofguard_on || p.e.dir != PF_OUT || p.first_nxt == IPPROTO_UDP) return Next::kGoOn;
  if (SpoofguardAllows(p.kif, p.pd.src, p.af)) return Next::kGoOn;
  printf("%s: non-UDP packet is dropped by spoofguard\n", p.e.fn);
  return p.Spoofed();
}

// IPv4 fragments go through the fragment rule test, without ports.
Next CheckFragment(Packet& p) {
  if (!(pf_ntohs(p.h4.ip_off) & (IP_MF | IP_OFFMASK))) return Next::kGoOn;
  p.action = pf_test_fragment(&p.r, p.e.dir, p.kif, p.m, &p.h4, &p.pd, &p.a, &p.ruleset);
  return Next::kFinish;
}

// One routing header is allowed (and makes the options check of the final
// phase apply); a second one, a short one and type 0 are refused.
Next RoutingHeader(Packet& p, uint8_t* nxt) {
  bool msg = pf_dbg(p.kif, PF_DBG_IPV6, 4);
  pf_rthdr rt;
  uint16_t why;
  if (p.rthdr_seen) {
    if (msg) printf("%s: IPv6 more than one rthdr\n", p.e.fn);
    why = PFRES_IPOPTIONS;
  } else if (!pf_pull_hdr(p.m, p.off, &rt, sizeof rt, nullptr, nullptr, p.af)) {
    if (msg) printf("%s: IPv6 short rthdr\n", p.e.fn);
    why = PFRES_SHORT;
  } else if (rt.type == 0) {
    if (msg) printf("%s: IPv6 rthdr0\n", p.e.fn);
    why = PFRES_IPOPTIONS;
  } else {
    p.rthdr_seen = true;
    p.off += pf_ext_hdr_len(IPPROTO_ROUTING, rt.ext);
    *nxt = rt.ext.nextHeader;
    return Next::kGoOn;
  }
  return p.Refuse(why, true);
}

// IPv6 extension headers up to the transport protocol, whose offset they
// give; a fragment header goes through the fragment rule test.
Next WalkExtensions(Packet& p) {
  uint8_t nxt = p.h6.ip6_nxt;
  p.off = kIp6HeaderLen;
  for (;;) {
    if (nxt == IPPROTO_FRAGMENT) {
      p.action = pf_test_fragment(&p.r, p.e.dir, p.kif, p.m, &p.h6, &p.pd, &p.a, &p.ruleset);
      if (p.action == PF_DROP) {
        Count(p.kif, PFRES_FRAG);
        p.reason = PFRES_FRAG;
      }
      return Next::kFinish;
    }
    if (nxt == IPPROTO_ROUTING) {
      if (RoutingHeader(p, &nxt) != Next::kGoOn) return Next::kFinish;
      continue;
    }
    if (nxt != IPPROTO_HOPOPTS && nxt != IPPROTO_DSTOPTS && nxt != IPPROTO_AH) break;
    OZN_IPv6ExtHdr ext;
    uint16_t pull_action = PF_PASS;
    if (!pf_pull_hdr(p.m, p.off, &ext, sizeof ext, &pull_action, &p.reason, p.af)) {
      if (pf_dbg(p.kif, PF_DBG_IPV6, 4)) printf("%s: IPv6 short opt\n", p.e.fn);
      p.action = PF_DROP;
      p.log = true;
      return Next::kFinish;
    }
    p.off += pf_ext_hdr_len(nxt, ext);
    nxt = ext.nextHeader;
  }
  p.pd.proto = nxt;
  return Next::kGoOn;
}

// ---- state lookup and rule tests, by protocol -----------------------------------

// A lookup-only probe finds the state in the packet's direction or in the
// other one, hands back its Ethernet addresses and skips the final phase.
template <class Probe>
Next LookupOnly(Packet& p, Probe&& probe) {
  int act = probe(p.e.dir);
  if (act == PF_PASS && p.s) {
    CopyMacs(p.e.result, p.s);
    p.e.result->reversed = 0;
  } else {
    if (p.s) ReleaseState(p.kif, p.s, false);
    p.s = nullptr;
    act = probe(p.e.dir == PF_IN ? PF_OUT : PF_IN);
    if (act == PF_PASS && p.s) {
      CopyMacs(p.e.result, p.s);
      p.e.result->reversed = 1;
    }
  }
  p.action = act;
  return Next::kRelease;
}

// A found state that is not TCP's: it passes the packet as its rule did, or
// its use ends with a failed packet.
Next StateVerdict(Packet& p) {
  if (p.action == PF_PASS) return p.FromState();
  if (p.action == PF_DROP) p.BadState(0);
  return Next::kFinish;
}

// The layer-7 decision of a new state: punted or copied to DPI, or done.
void RecordDpi(pfi_kif* kif, pf_state* s, const uint8_t l7_result[4]) {
  memcpy(s->l7_state, l7_result, 4);
  s->dpi_punt = l7_result[PF_L7_MODE] == PF_DPI_PUNT;
  s->dpi_copy = l7_result[PF_L7_MODE] == PF_DPI_COPY && (kif->flags & PF_KIF_FLAG_DPI_COPY_ENABLE);
  if (l7_result[PF_L7_MODE] == PF_DPI_COPY && !s->dpi_copy) s->l7_state[PF_L7_MODE] = PF_DPI_DONE;
}

using TransportRuleTest = int (*)(pf_rule**, pf_rule**, pf_rule**, pf_state**, pf_fp_rlist*, int, pfi_kif*, mbuf*, int,
                                  void*, uint8_t, int, const uint8_t*, uint8_t*, void*, void*, pf_pdesc*, uint16_t,
                                  pf_rule**, pf_ruleset**, int, int);

// Rule test of a TCP or UDP packet without state, under the task lock: the
// new state keeps the candidate rules while a layer-7 rule is pending.
Next RuleMatch(Packet& p, TransportRuleTest test, const pfa_packet_probe* probe = nullptr) {
  pf_fp_rlist* rlist = pf_alloc_rlist();
  if (!rlist) {
    printf("%s : failed to allocate rlist\n", "pf_test");
    return p.Refuse(PFRES_MEMORY);
  }
  uint8_t l7_result[4] = {0, 0, 0, 0};
  pf_rule *jm = nullptr, *im = nullptr;
  pfa_attrconn* ac = pfa_attrconn_packet_lookup(p.kif, &p.pd, p.e.dir, probe);
  rw_rlock(&pf_task_lock);
  p.action = test(&p.r, &jm, &im, &p.s, rlist, p.e.dir, p.kif, p.m, p.off, &p.h4, 1, 0, nullptr, l7_result, ac,
                  nullptr, &p.pd, p.e.ethertype, &p.a, &p.ruleset, 0, p.e.reserved);
  rw_runlock(&pf_task_lock);
  p.locked = p.s != nullptr;
  pfa_attrconn_packet_done(ac, p.s);
  if (p.s && l7_result[PF_L7_STAGE] == PF_L7_PENDING && rlist->count) {
    p.s->rlist = rlist;
  } else {
    pf_free_rlist(rlist);
  }
  if (p.s) RecordDpi(p.kif, p.s, l7_result);
  return Next::kFinish;
}

// A connection whose rule asks for resets: the result carries the reset's
// sequence numbers, once per state.
void SendReset(Packet& p) {
  pf_state* s = p.s;
  const char* fn = p.e.fn;
  if (pf_dbg(p.kif, PF_DBG_TCP, 5)) {
    const char* sdir = s->direction == PF_OUT ? "Outside" : "Inside";
    const char* pdir = p.e.dir == PF_OUT ? "Outside" : "Inside";
    printf("%s: Sending RST packets\n", fn);
    printf("%s: state id : %lu\n", fn, (unsigned long)pf_be64toh(s->id));
    printf("%s: state direction %s\n", fn, sdir);
    printf("%s: state.src SN %u\n", fn, s->src.seqlo);
    printf("%s: state.src AN %u\n", fn, s->src.seqhi);
    printf("%s: state.dst SN %u\n", fn, s->dst.seqlo);
    printf("%s: state.dst AN %u\n", fn, s->dst.seqhi);
    printf("%s: packet SN %u for direction %s\n", fn, pf_ntohl(p.th.th_seq), pdir);
    printf("%s: packet AN %u for direction %s\n", fn, pf_ntohl(p.th.th_ack), pdir);
  }
  s->rst_sent = 1;
  p.e.result->send_rst = 1;
  p.e.result->state_id = pf_be64toh(s->id);
  bool forward = p.e.v6 ? p.e.dir == s->direction : s->direction == PF_OUT;
  uint32_t ssn = s->src.seqlo, dsn = s->dst.seqlo;
  uint32_t seqs[4] = {forward ? ssn : dsn, forward ? dsn : ssn, forward ? dsn : ssn, forward ? ssn : dsn};
  for (int i = 0; i < 4; ++i) p.e.result->rst_seq[i] = pf_htonl(seqs[i]);
}

// A TCP state that blocked the packet.  A layer-7 rule's connection keeps
// the verdict and is answered with resets (a RST itself passes); any other
// ends the state's use.
Next TcpBlocked(Packet& p) {
  pf_state* s = p.s;
  pf_rule* sr = s->rule;
  bool not_pending = p.e.v6 ? s->dpi_punt == 0 : s->l7_state[PF_L7_STAGE] != PF_L7_PENDING;
  bool l7 = sr && ((sr->attr_flags & PF_ATTR_L7) ||
                   ((sr->attr_flags & PF_ATTR_COPY_MODE) && (p.kif->flags & PF_KIF_FLAG_DPI_COPY_ENABLE)));
  if (!(sr && not_pending && l7)) {
    p.BadState(p.tcp_flags);
    return Next::kFinish;
  }
  if (sr->action == PF_REJECT || sr->action == PF_DROP) {
    s->kept_action = uint8_t(p.action);
    s->verdict_kept |= PF_VERDICT_KEPT;
  }
  if (!p.e.v6) {
    p.r = s->rule;
    p.a = s->anchor_rule;
  }
  if (p.tcp_flags & TH_RST) {
    p.action = PF_PASS;
    return Next::kFinish;
  }
  if (s->rst_sent) {
    p.BadState(p.tcp_flags);
    p.action = PF_DROP;
    return Next::kFinish;
  }
  SendReset(p);
  p.BadState(p.tcp_flags);
  p.action = PF_REJECT;
  return Next::kFinish;
}

// State lookup of a TCP packet (again with the key reversed where
// destination translation or load balancing may have made the state).
Next TcpState(Packet& p) {
  pfi_kif* kif = p.kif;
  p.action =
      pf_test_state_tcp(&p.s, p.e.dir, kif, p.m, p.off, &p.h4, &p.pd, p.e.ethertype, &p.reason, 0, 0, &p.icsa_bad);
  if (!p.s && (kif->flags & (PF_KIF_FLAG_DNAT_OUT_RULES_PRESENT | PF_KIF_FLAG_LB_RULES_PRESENT))) {
    p.action =
        pf_test_state_tcp(&p.s, p.e.dir, kif, p.m, p.off, &p.h4, &p.pd, p.e.ethertype, &p.reason, 0, 1, &p.icsa_bad);
  }
  p.locked = p.s != nullptr;
  if (!p.s) return Next::kGoOn;
  if ((kif->flags & PF_KIF_FLAG_ENABLE_ICSA_TESTING_OPS) && p.icsa_bad) {
    p.BadState(p.tcp_flags);
    p.action = PF_DROP;
    return Next::kFinish;
  }
  if (p.action == PF_PASS) return p.FromState();
  if (p.action == PF_DROP || p.action == PF_REJECT) return TcpBlocked(p);
  return Next::kFinish;
}

Next TestTcp(Packet& p) {
  if (!p.Pull(&p.th, kTcpHeaderLen)) return Next::kFinish;
  p.pd.hdr.tcp = &p.th;
  p.tcp_flags = p.th.th_flags;
  if (p.InLenBad()) return p.Refuse(PFRES_PROTCKSUM);
  const uint32_t hlen = uint32_t(p.th.off()) * 4;
  if (uint32_t(p.off) + hlen > p.pd.tot_len) return p.Refuse(PFRES_NORM);
  p.pd.p_len = p.pd.tot_len - uint32_t(p.off) - hlen;
  if (!p.e.lookup_only && pf_normalize_tcp(p.e.dir, p.kif, p.m, 0, p.off, &p.reason, &p.pd) != PF_PASS) {
    p.action = PF_DROP;
    return Next::kFinish;
  }
  if (p.e.lookup_only) {
    return LookupOnly(p, [&](int d) {
      return pf_test_state_tcp(&p.s, d, p.kif, p.m, p.off, &p.h4, &p.pd, p.e.ethertype, &p.reason, 1, 0, &p.icsa_bad);
    });
  }
  pfa_packet_probe probe;
  if (p.tcp_flags & TH_SYN) pfa_attrconn_packet_prefetch(p.kif, &p.pd, p.e.dir, &probe);
  Next n = TcpState(p);
  if (n != Next::kGoOn) return n;
  pfa_attrconn_packet_prefetch_chain(p.kif, &probe);
  if ((p.tcp_flags & TH_SYN) && !p.kif->syncache_on &&
      FloodCheck(p.kif, PF_FLOOD_TCP, PFRES_TCP_FLOOD, &p.reason, &p.action)) {
    return Next::kFinish;
  }
  RuleMatch(p, pf_test_tcp, &probe);
  if (p.s) p.new_tcp_state = true;
  return Next::kFinish;
}

// DHCP requests and replies that may leave before the client has its address.
bool DhcpExempt(const Packet& p, uint32_t ulen) {
  uint16_t sp = pf_ntohs(p.uh.uh_sport), dp = pf_ntohs(p.uh.uh_dport);
  if (!p.e.v6) {
    return (ulen > kDhcpRequestMinLen && sp == OZN_UDP_PORT_DHCP_CLIENT && dp == OZN_UDP_PORT_DHCP_SERVER &&
            p.pd.dst->addr32[0] == INADDR_BROADCAST) ||
           (sp == OZN_UDP_PORT_DHCP_SERVER && dp == OZN_UDP_PORT_DHCP_CLIENT);
  }
  return (sp == OZN_UDP_PORT_DHCP6_CLIENT && dp == OZN_UDP_PORT_DHCP6_SERVER && ulen > kDhcp6RequestMinLen) ||
         (sp == OZN_UDP_PORT_DHCP6_SERVER && dp == OZN_UDP_PORT_DHCP6_CLIENT && ulen > kDhcp6ReplyMinLen);
}

// State lookup of a UDP packet; a layer-7 rule's connection keeps a
// blocking verdict.
Next UdpState(Packet& p) {
  pfi_kif* kif = p.kif;
  p.action = pf_test_state_udp(&p.s, p.e.dir, kif, p.m, p.off, &p.h4, &p.pd, p.e.ethertype, &p.reason, 0, 0);
  if (!p.s && (kif->flags & (PF_KIF_FLAG_DNAT_OUT_RULES_PRESENT | PF_KIF_FLAG_LB_RULES_PRESENT))) {
    p.action = pf_test_state_udp(&p.s, p.e.dir, kif, p.m, p.off, &p.h4, &p.pd, p.e.ethertype, &p.reason, 0, 1);
  }
  p.locked = p.s != nullptr;
  pf_state* s = p.s;
  if (!s) return Next::kGoOn;
  if ((p.action == PF_DROP || p.action == PF_REJECT) && s->dpi_punt == 0 && s->rule &&
      (s->rule->attr_flags & (PF_ATTR_COPY_MODE | PF_ATTR_L7)) &&
      (s->rule->action == PF_REJECT || s->rule->action == PF_DROP)) {
    s->kept_action = uint8_t(p.action);
    s->verdict_kept |= PF_VERDICT_KEPT;
  }
  return StateVerdict(p);
}

Next TestUdp(Packet& p) {
  if (!p.Pull(&p.uh, kUdpHeaderLen)) return Next::kFinish;
  p.pd.hdr.udp = &p.uh;
  if (p.uh.uh_sum && p.InLenBad()) return p.Refuse(PFRES_PROTCKSUM);
  uint32_t ulen = pf_ntohs(p.uh.uh_ulen);
  if (p.uh.uh_dport == 0 || int64_t(ulen) > int64_t(p.m->m_pkthdr_len) - p.off || ulen < kUdpHeaderLen) {
    return p.Refuse(PFRES_SHORT);
  }
  p.pd.p_len = ulen - kUdpHeaderLen;
  if (p.kif->spoofguard_on && p.e.dir == PF_OUT && !DhcpExempt(p, ulen) && !SpoofguardAllows(p.kif, p.pd.src, p.af)) {
    printf("%s: UDP packet is dropped by spoofguard\n", p.e.fn);
    return p.Spoofed();
  }
  if (p.e.lookup_only) {
    return LookupOnly(p, [&](int d) {
      return pf_test_state_udp(&p.s, d, p.kif, p.m, p.off, &p.h4, &p.pd, p.e.ethertype, &p.reason, 1, 0);
    });
  }
  Next n = UdpState(p);
  if (n != Next::kGoOn) return n;
  if (FloodCheck(p.kif, PF_FLOOD_UDP, PFRES_UDP_FLOOD, &p.reason, &p.action)) return Next::kFinish;
  return RuleMatch(p, pf_test_udp);
}

Next TestIcmp(Packet& p) {
  if (!p.Pull(&p.ih, kIcmpHeaderLen)) return Next::kFinish;
  p.pd.hdr.icmp = &p.ih;
  if (p.InLenBad()) return p.Refuse(PFRES_PROTCKSUM);
  p.pd.icmp_type = p.ih.icmp_type;
  p.pd.icmp_code = p.ih.icmp_code;
  if (p.e.lookup_only) {
    return LookupOnly(p, [&](int d) {
      return pf_test_state_icmp(&p.s, d, p.kif, p.m, p.off, &p.h4, &p.pd, p.e.ethertype, &p.reason, 1, &p.icmp_error);
    });
  }
  p.action =
      pf_test_state_icmp(&p.s, p.e.dir, p.kif, p.m, p.off, &p.h4, &p.pd, p.e.ethertype, &p.reason, 0, &p.icmp_error);
  p.locked = p.s != nullptr;
  if (p.s) return StateVerdict(p);
  if (FloodCheck(p.kif, PF_FLOOD_ICMP, PFRES_ICMP_FLOOD, &p.reason, &p.action)) return Next::kFinish;
  pf_rule *jm = nullptr, *im = nullptr;
  pfa_attrconn* ac = pfa_attrconn_packet_lookup(p.kif, &p.pd, p.e.dir);
  rw_rlock(&pf_task_lock);
  p.action = pf_test_icmp(&p.r, &jm, &im, &p.s, p.e.dir, p.kif, p.m, p.off, &p.h4, &p.pd, ac, p.e.ethertype, &p.a,
                          &p.ruleset, 0);
  rw_runlock(&pf_task_lock);
  p.locked = p.s != nullptr;
  pfa_attrconn_packet_done(ac, p.s);
  return Next::kFinish;
}

Next TestOther(Packet& p) {
  if (p.e.lookup_only) {
    return LookupOnly(p, [&](int d) { return pf_test_state_other(&p.s, d, p.kif, &p.pd, p.e.ethertype, 1); });
  }
  p.action = pf_test_state_other(&p.s, p.e.dir, p.kif, &p.pd, p.e.ethertype, 0);
  p.locked = p.s != nullptr;
  if (p.s) return StateVerdict(p);
  if (FloodCheck(p.kif, PF_FLOOD_OTHER, PFRES_OTHER_FLOOD, &p.reason, &p.action)) return Next::kFinish;
  pf_rule *jm = nullptr, *im = nullptr;
  rw_rlock(&pf_task_lock);
  p.action =
      pf_test_other(&p.r, &jm, &im, &p.s, p.e.dir, p.kif, p.m, p.off, &p.h4, &p.pd, p.e.ethertype, &p.a, &p.ruleset, 0);
  rw_runlock(&pf_task_lock);
  p.locked = p.s != nullptr;
  return Next::kFinish;
}

// Each protocol's header checks, then its state lookup, or, with no state,
// its flood limit and rule test.
Next TestProtocol(Packet& p) {
  if (p.pd.proto == IPPROTO_TCP) return TestTcp(p);
  if (p.pd.proto == IPPROTO_UDP) return TestUdp(p);
  if (p.IcmpProto()) return TestIcmp(p);
  return TestOther(p);
}

// A packet as it came, before any translation: its addresses and the
// start of its transport header.
void TracePacket(Packet& p) {
  alignas(pf_tcphdr) uint8_t head[sizeof(pf_tcphdr)] = {};
  int avail = int(p.m->m_pkthdr_len) - p.off;
  int n = avail < int(sizeof head) ? avail : int(sizeof head);
  pf_pdesc pd = p.pd;
  pd.hdr.any = n >= 4 && m_copydata(p.m, p.off, n, head) == 0 ? head : nullptr;
  pflb_trace(PFLB_TRACE_PACKET, p.kif->pfik_name, p.e.dir, &pd, nullptr, nullptr);
}

// Each packet is traced while the interface's service asks for it.
Next TestTransport(Packet& p) {
  if (pflb_trace_packets(__atomic_load_n(&p.kif->lb_lbs, __ATOMIC_ACQUIRE))) TracePacket(p);
  return TestProtocol(p);
}

// ---- final phase -------------------------------------------------------------

// Translation rewrote addresses (and the header checksum) in the copies.
void CopyBackHeader(Packet& p) {
  if (!p.pd.ip_rewrite) return;
  if (!p.e.v6) {
    memcpy(&p.h4.ip_src, &p.src4, 4);
    memcpy(&p.h4.ip_dst, &p.dst4, 4);
    m_copyback(p.m, 0, kIp4HeaderLen, &p.h4);
  } else {
    m_copyback(p.m, 0, kIp6HeaderLen, &p.h6);
  }
}

// A passed ICMP error of a TCP or UDP connection is logged as its rule
// logs, once per new type or code.
void IcmpErrorSeen(Packet& p) {
  pf_state* s = p.s;
  if (p.action != PF_PASS || !s || (s->proto != IPPROTO_TCP && s->proto != IPPROTO_UDP)) return;
  if (!(p.IcmpProto() && p.icmp_error)) {
    s->state_flags &= uint8_t(~PFSTATE_ICMP_ERR_SEEN);
    return;
  }
  s->state_flags |= PFSTATE_ICMP_ERR_SEEN;
  p.log = p.r && p.r->log;
  if (s->anchor_rule && s->anchor_rule->anchor) p.ruleset = &s->anchor_rule->anchor->ruleset;
  if (p.pd.icmp_type != s->icmp_type_seen || p.pd.icmp_code != s->icmp_code_seen) {
    s->icmp_type_seen = p.pd.icmp_type;
    s->icmp_code_seen = p.pd.icmp_code;
  } else {
    p.log = false;
  }
}

// A packet a rule blocked, without state, goes to the drop report.
void ReportDrop(Packet& p) {
  pf_rule* r = p.r;
  if (!(p.action == PF_DROP || p.action == PF_REJECT) || !(p.reason == PFRES_MATCH || p.reason == PFRES_SPOOFGUARD) ||
      !r || p.s) {
    return;
  }
  auto any = [&](const pf_rule_addr* ep) {
    return ep->addr.type == PF_ADDR_ADDRMASK &&
           (p.af == PF_AF_INET ? ep->addr.v.a.mask.addr32[0] == 0 : pf_addr_isnull(&ep->addr.v.a.mask, p.af));
  };
  if (any(&r->src) && any(&r->dst) && !(r->attr_flags & PF_ATTR_IDENTITY)) p.pd.state_marks |= PF_MARK_ANY_TO_ANY;
  LumoDropPktCallback(p.kif->drop_report_ctx, r->report_flags & PF_REPORT_QUIET, &p.pd, sizeof p.pd, nullptr, 0,
                      p.e.ethertype, r->rule_id, p.e.dir);
}

// IP options (IPv6: a routing header) only pass where the state or the
// rule allows them.
void CheckOptions(Packet& p) {
  if (p.action != PF_PASS || !(p.e.v6 ? p.rthdr_seen : p.h4.hl() * 4 > kIp4HeaderLen)) return;
  if ((p.s && (p.s->state_flags2 & PFSTATE2_ALLOWOPTS)) || (p.r && p.r->allow_opts)) return;
  p.Refuse(PFRES_IPOPTIONS, true);
  if (pf_dbg(p.kif, PF_DBG_GENERAL, 4)) {
    printf(p.e.v6 ? "%s: dropping packet with dangerous v6 headers\n" : "%s: dropping packet with ip options\n",
           p.e.fn);
  }
}

void LogPacket(Packet& p) {
  if (!p.log || !p.r) return;
  pf_state* s = p.s;
  pf_rule* lr = s && s->nat_rule && (s->nat_rule->log & PF_LOG_ALL) ? s->nat_rule : p.r;
  pflog_packet(p.kif, p.m, p.af, uint8_t(p.e.dir), p.reason, lr, p.a, p.ruleset, &p.pd, nullptr, nullptr);
}

// The instance's packet and byte cells, and the rule's and state's counts
// for a passed packet or one its rule blocked.
void CountPacket(Packet& p) {
  pfi_kif* kif = p.kif;
  const uint32_t len = p.pd.tot_len;
  int fam = p.e.v6 ? 1 : 0, d = p.e.dir == PF_OUT ? 1 : 0;
  int cell = p.action < PF_ACTION_CELLS - 1 ? p.action : PF_ACTION_CELLS - 1;
  pf_counter_inc(kif->pcounters[fam][d][cell]);
  pf_counter_add(kif->bcounters[fam][d][cell], len);
  pf_rule* r = p.r;
  if (!r || !(p.action == PF_PASS || r->action == PF_DROP || r->action == PF_REJECT)) return;
  pf_counter_inc(r->packets[d]);
  pf_counter_add(r->bytes[d], len);
  if (p.a) {
    pf_counter_inc(p.a->packets[d]);
    pf_counter_add(p.a->bytes[d], len);
  }
  if (pf_state* s = p.s) {
    if (s->nat_rule) {
      pf_counter_inc(s->nat_rule->packets[d]);
      pf_counter_add(s->nat_rule->bytes[d], len);
    }
    int sd = s->direction == p.e.dir ? 0 : 1;
    s->packets[sd]++;
    s->bytes[sd] += len;
  }
  // Address-table statistics come with the address tables.
}

// A SYN on an established connection gets a challenge ACK from its state.
void ChallengeAck(Packet& p) {
  pf_state* s = p.s;
  if (!s || !p.e.result) {
    p.action = PF_DROP;
    return;
  }
  uint32_t win = uint32_t(s->dst.max_win) << (s->dst.wscale & PF_WSCALE_MASK);
  p.e.result->challenge_seq = pf_htonl(s->dst.seqlo);
  p.e.result->challenge_ack = pf_htonl(s->src.seqhi - win);
  p.e.result->challenge_win = pf_htons(uint16_t(win > kMaxWindow ? kMaxWindow : win));
  if (p.kif->debug_levels[PF_DBG_TCP] >= 5) {
    printf("%s: challenge ackonsyn sent seqlo %u lastack %u win %u\n", p.e.fn, s->dst.seqlo, s->src.seqhi - win, win);
  }
}

// With a DPI link up on a DFW filter, the state's intrusion-detection rule,
// punt or copy mark the result; a marked packet goes to the slow path.
// Returns whether the verdict was set so.
bool FlowActions(Packet& p) {
  pfi_kif* kif = p.kif;
  pf_flow_action_params* res = p.e.result;
  if (!(kif->flags & PF_KIF_FLAG_L7_DPI_LINK_UP) || !(kif->flags & PF_KIF_FLAG_L7_DFW_FILTER) ||
      (p.m->m_flags & M_SLOWPATH) || !res) {
    return false;
  }
  const char* fn = "pf_set_flow_action_param";
  bool msg = pf_dbg(kif, PF_DBG_FLOW, 5);
  if (pf_state* s = p.s) {
    res->state_id = pf_be64toh(s->id);
    res->state_dir = s->direction;
    if (s->ids_rule && kif->ids_mode == PF_IDS_MODE_ON) {
      res->fa_flags |= PF_FA_IDS;
      res->ids_profile_id[0] = s->ids_rule->ids_profile_id[0];
      res->ids_profile_id[1] = s->ids_rule->ids_profile_id[1];
      res->ids_rule_id = s->ids_rule->rule_id;
      memcpy(res->vm_uuid, kif->vm_uuid, sizeof kif->vm_uuid);
      res->ids_value = 0;
      if (msg) {
        printf("%s : found IDS rule, adding profile ID : %lu, %lu\n", fn, (unsigned long)s->ids_rule->ids_profile_id[0],
               (unsigned long)s->ids_rule->ids_profile_id[1]);
      }
    }
    if (s->dpi_punt) {
      res->fa_flags |= PF_FA_PUNT;
      if (msg) printf("%s : DPI punting in progress, stateid : %lu\n", fn, (unsigned long)pf_be64toh(s->id));
    }
    if (s->dpi_copy && (kif->flags & PF_KIF_FLAG_DPI_COPY_ENABLE)) {
      res->fa_flags |= PF_FA_COPY;
      if (msg) printf("%s : DPI copy in progress, stateid : %lu\n", fn, (unsigned long)pf_be64toh(s->id));
    }
  }
  if (res->fa_flags & (PF_FA_PUNT | PF_FA_IDS)) {
    if (msg) printf("%s : Punting packets to slowpath\n", fn);
    p.action = PF_PUNT;
    return true;
  }
  if (res->fa_flags & PF_FA_COPY) {
    if (msg) printf("%s : Copying packets to slowpath\n", fn);
    p.action = PF_COPY;
    return true;
  }
  return false;
}

// A passed packet takes its pass-like rule's action (or the one its state
// kept); a packet back from the slow path is not punted again.
void RuleAction(Packet& p) {
  pf_rule* r = p.r;
  if (p.action != PF_PASS || !r) return;
  if (r->action != PF_PASS && r->action != PF_PUNT && r->action != PF_REDIRECT && r->action != PF_COPY &&
      r->action != PF_PBR) {
    return;
  }
  p.action = p.s && (p.s->verdict_kept & PF_VERDICT_KEPT) ? p.s->kept_action : r->action;
  if (p.action == PF_PUNT && (p.m->m_flags & M_SLOWPATH)) p.action = PF_PASS;
}

// The headers a SYN-cache reply is built from, as the cache hands them out.
struct SynCacheHeaders {
  uint8_t link[26], ip[40], tcp[20];
  uint32_t link_len = 0, ip_len = 0, tcp_len = 0;

  void Fill(pf_flow_action_params::pf_syncache_reply& b, uint8_t kind, uint8_t af, uint8_t dir) const {
    b.reply_flags = kind;
    b.af = af;
    b.dir = dir;
    memcpy(b.eh, link, link_len);
    b.ehlen = uint8_t(link_len);
    memcpy(b.ip, ip, ip_len);
    b.iplen = uint8_t(ip_len);
    memcpy(b.tcp, tcp, tcp_len);
    b.tcplen = uint8_t(tcp_len);
  }
};

// A new half-open connection leaves its SYN's headers in the cache; the
// server's SYN+ACK then gets them back once, for the ACK sent in the
// client's name.  A node pushed out of a full bucket ends its connection.
void SynCache(Packet& p) {
  Entry& e = p.e;
  pfi_kif* kif = p.kif;
  pf_state* s = p.s;
  auto* res = e.result;
  SynCacheHeaders h;
  const uint8_t kinds = TH_SYN | TH_ACK | TH_FIN | TH_RST;
  if ((p.tcp_flags & kinds) == TH_SYN && p.new_tcp_state) {
    uint32_t l2 = e.eh && e.l2_len <= sizeof h.link ? e.l2_len : 0;
    const void* iph = e.v6 ? static_cast<const void*>(&p.h6) : &p.h4;
    pf_state* old = nullptr;
    int rc = pf_syncache_add_state(kif, s, e.eh, l2, static_cast<const uint8_t*>(iph),
                                   e.v6 ? kIp6HeaderLen : kIp4HeaderLen, reinterpret_cast<const uint8_t*>(&p.th),
                                   kTcpHeaderLen, &old, h.link, &h.link_len, h.ip, &h.ip_len, h.tcp, &h.tcp_len);
    if (rc != 0 || !old) return;
    if (kif->syncache_report && res) {
      auto& b = res->syncache;
      h.Fill(b, PF_SYNCACHE_REPLY_EVICTED, old->af, old->direction);
      const uint32_t words[4] = {old->src.seqlo, old->src.seqhi, old->dst.seqlo, old->dst.seqhi};
      for (int i = 0; i < 4; ++i) b.seq[i] = pf_htonl(words[i]);
    }
    if (!(old->state_flags & PFSTATE_UNLINKED) && pf_state_timeout(old) != PFTM_UNLINKED) {
      pf_set_timeout(old, PFTM_PURGE);
    }
    STATE_REFRELE4(old, PF_REF_LOOKUP);
    return;
  }
  if (e.dir != PF_OUT || (p.tcp_flags & kinds) != (TH_SYN | TH_ACK)) return;
  if (pf_syncache_synack(kif, s, h.link, &h.link_len, h.ip, &h.ip_len, h.tcp, &h.tcp_len) != 1 || !res) return;
  auto& b = res->syncache;
  h.Fill(b, PF_SYNCACHE_REPLY_ACK, p.af, s->direction);
  memcpy(&b.win, h.tcp + offsetof(pf_tcphdr, th_win), 2);  // the client's window, as its SYN gave it
  uint32_t tsval, tsecr;
  pf_get_timestamps(p.m, p.off, uint16_t(p.th.off()), p.af, &tsval, &tsecr);
  b.seq[0] = p.th.th_ack;
  b.seq[1] = pf_htonl(pf_ntohl(p.th.th_seq) + 1);
  b.seq[2] = pf_htonl(tsval);
  b.seq[3] = pf_htonl(tsecr);
}

// The final phase of a decided packet: reports, options, tags, logging and
// counters, then the verdicts that replace PASS.
void Finish(Packet& p) {
  CopyBackHeader(p);
  auto* fi = static_cast<pf_flow_info_view*>(p.e.flow_info);
  if (p.r && fi) fi->rule_id = p.r->rule_id;
  IcmpErrorSeen(p);
  ReportDrop(p);
  CheckOptions(p);
  pf_state* s = p.s;
  if ((s && s->tag) || (p.r && p.r->rtable_id != 0)) {
    pf_tag_packet(p.m, p.pd.mtag, s ? s->tag : 0, p.r ? p.r->rtable_id : -1);
  }
  LogPacket(p);
  CountPacket(p);
  if (p.action == PF_ACKONSYN) ChallengeAck(p);
  if (!FlowActions(p)) RuleAction(p);
  if (p.action == PF_PASS && p.s && (p.s->state_flags2 & PFSTATE2_HALF_OPEN) && p.kif->syncache) SynCache(p);
}

// ---- release -----------------------------------------------------------------

// A PBR verdict redirects the packet along its rule's service path: the
// state's, or one the no-state hook picks.
void Redirect(Packet& p) {
  pf_rule* r = p.r;
  pf_flow_action_params* res = p.e.result;
  if (!r || r->action != PF_PBR || p.action != PF_PBR || !res) return;
  auto* fi = static_cast<pf_flow_info_view*>(p.e.flow_info);
  res->pbr_param = r->pbr_param;
  res->pbr_param2 = r->pbr_param2;
  if (fi) {
    fi->pbr_param = r->pbr_param;
    fi->pbr_param2 = r->pbr_param2;
  }
  pfi_kif* kif = p.kif;
  if (pf_state* s = p.s) {
    if (kif->state_usage_hook) {
      kif->state_usage_hook(kif, s, p.e.dir, p.e.flow_info);
      bool kept = (s->verdict_kept & PF_VERDICT_KEPT) || s->svc_path[PF_SVC_PATH_STATUS];
      p.action = kept ? s->kept_action : r->action;
    }
    memcpy(res->svc_path, s->svc_path, sizeof s->svc_path);
    return;
  }
  memset(res->svc_path, 0, sizeof res->svc_path);
  if (r->keep_state == PF_STATE_NONE && kif->nostate_usage_hook) {
    p.action = kif->nostate_usage_hook(kif, r, p.e.dir, res->svc_path) & 0xff;  // the verdict is the low byte
    if (r->log) {
      pflog_packet(kif, p.m, p.af, uint8_t(p.e.dir), p.reason, r, p.a, p.ruleset, &p.pd, nullptr, res->svc_path);
    }
  }
}

// The one exit of a filtered packet: the state is let go (a lookup-only
// probe's state holds no stripe) and the result takes the reason and rule.
void Release(Packet& p) {
  Redirect(p);
  if (p.s) ReleaseState(p.kif, p.s, p.locked && !p.e.lookup_only);
  pf_flow_action_params* res = p.e.result;
  if (!res) return;
  res->reason = p.reason;
  pf_rule* r = p.r;
  if (r && r->action == PF_ENCRYPT) {
    res->pbr_param = r->pbr_param;
    res->pbr_param2 = r->pbr_param2;
    res->action = r->action;
  }
  if (r) res->rule_id = r->rule_id;
}

// Header phases, the protocol's test, the final phase, the release.
void Filter(Packet& p) {
  Next n = CheckHeader(p);
  if (n == Next::kGoOn) n = Normalize(p);
  if (n == Next::kGoOn) n = Describe(p);
  if (n == Next::kGoOn) n = CheckSpoof(p);
  if (n == Next::kGoOn) n = p.e.v6 ? WalkExtensions(p) : CheckFragment(p);
  if (n == Next::kGoOn) n = TestTransport(p);
  if (n == Next::kFinish) Finish(p);
  Release(p);
}

// A packet's state bucket starts to load while its headers are checked;
// only the cache changes. IPv4 TCP and UDP whose ports lie in the mapped part.
void LoadStateBucket(const Entry& e, pfi_kif* kif) {
  constexpr int32_t kPorts = 2 * sizeof(uint16_t);
  constexpr uint16_t kFragMask = 0x3fff;  // more-fragments and the offset
  const mbuf* m = *e.m0;
  if (e.v6 || e.lookup_only || !m || m->m_len < int32_t(sizeof(OZN_IPv4Hdr)) + kPorts) return;
  const OZN_IPv4Hdr* h = OZN_HdrAt<OZN_IPv4Hdr>(m->m_data);
  const int32_t hl = int32_t(h->HeaderLen());
  if (h->Version() != 4 || hl < int32_t(sizeof *h) || hl + kPorts > m->m_len || (h->fragOff.Get() & kFragMask) ||
      (h->protocol != IPPROTO_TCP && h->protocol != IPPROTO_UDP)) {
    return;
  }
  pf_addr src{}, dst{};
  uint16_t ports[2];
  memcpy(&src.addr32[0], &h->src, sizeof(uint32_t));
  memcpy(&dst.addr32[0], &h->dst, sizeof(uint32_t));
  memcpy(ports, m->m_data + hl, sizeof ports);
  pf_state_ahead ahead;
  pf_state_ahead4(kif, &src, ports[0], &dst, ports[1], h->protocol, e.dir, &ahead);
  // Where a packet's own key may miss and its reversed key find the state
  // (outbound destination translation, balancing), that bucket loads too.
  if (kif->flags & (PF_KIF_FLAG_DNAT_OUT_RULES_PRESENT | PF_KIF_FLAG_LB_RULES_PRESENT)) {
    pf_state_ahead4(kif, &dst, ports[1], &src, ports[0], h->protocol, e.dir, &ahead);
  }
}

int Test(Entry& e) {
  pfi_kif* kif = e.ifp ? e.ifp->if_pf_kif : nullptr;
  if (!kif) {
    printf("%s: kif == NULL, if_xname %s\n", e.fn, e.ifp ? e.ifp->if_xname : "");
    return PF_DROP;
  }
  int action = PF_PASS;
  rw_rlock(&kif->lock);
  if (kif->running) {
    if (e.dir == PF_IN || e.dir == PF_OUT) LoadStateBucket(e, kif);
    Packet p(e, kif);
    if (!Skipped(p)) {
      Filter(p);
      action = p.action;
    }
  }
  rw_runlock(&kif->lock);
  return action;
}

}  // namespace

int pf_test(int dir, ifnet* ifp, mbuf** m0, const uint8_t* eh, uint32_t l2_len, uint16_t ethertype, int reserved,
            void* flow_info, int lookup_only, pf_flow_action_params* result) {
  Entry e{false, "pf_test", dir, ifp, m0, eh, l2_len, ethertype, reserved, flow_info, lookup_only, result};
  return Test(e);
}

int pf_test6(int dir, ifnet* ifp, mbuf** m0, const uint8_t* eh, uint32_t l2_len, uint16_t ethertype, int reserved,
             void* flow_info, int lookup_only, pf_flow_action_params* result) {
  Entry e{true, "pf_test6", dir, ifp, m0, eh, l2_len, ethertype, reserved, flow_info, lookup_only, result};
  return Test(e);
}

}  // namespace lumo
