// Packet log lines (IPv4/IPv6 packets, layer-2 frames, connection ends) on
// the packet log channel.  Lines are built in fixed stack buffers.
#include <netinet/in.h>

#include <cstring>

#include "ozn_wire_eth.h"
#include "pfvar.h"

namespace lumo {

namespace {

// Turns a packet, a layer-2 frame or an ending connection into one line of text and hands it to
// log_nothrottle. Each of the three public functions takes the time from Now, turns numeric codes
// into words through the shared name tables and formats the line with snprintf into a buffer on
// its own stack. pflog_packet and pflog_state_free also choose an address layout from the rule's
// action, where "=>" marks the translated step, and send the line through Emit. pflog_packet_l2
// has a single layout and does its own length test. No state is kept here between calls.
constexpr size_t kLineMax = 600;

struct Stamp {
  uint32_t y, mo, d, h, mi, s, ms;
};

Stamp Now() {
  Stamp t;
  log_gettime(&t.y, &t.mo, &t.d, &t.h, &t.mi, &t.s, &t.ms);
  return t;
}

// A line of 0 or more than 600 characters is not written; one of exactly
// 600 is cut to the 599 that fit the buffer.
void Emit(const char* line, int n, uint8_t action) {
  // n is snprintf's return value, the length the full text would have had, so it can exceed what
  // the buffer holds. At exactly 600 the buffer holds 599 characters and the closing newline is
  // the one that was lost.
  if (n <= 0 || size_t(n) > kLineMax) return;
  // Packets of encrypt and clear rules leave no line, whatever reason or action word the text
  // carries.
  if (action == PF_ENCRYPT || action == PF_CLEAR) return;
  size_t len = size_t(n) < kLineMax ? size_t(n) : kLineMax - 1;
  log_nothrottle(line, len, 0);
}

// Cell 23 of the table is "UNKNOWN", so an action beyond the table still yields a printable word
// and never reads past its end.
const char* ActionName(uint8_t action) { return pf_action_names[action < PF_ACTION_CELLS ? action : 23]; }

const char* DirName(uint8_t dir) { return dir <= PF_OUT ? pf_direction_names[dir] : "?"; }

// Reads a packed record up to byte 39, so sp must point to at least 40 bytes. The multi-byte
// fields go through memcpy because a byte pointer promises no alignment. Text longer than the
// caller's buffer is cut by snprintf.
void SvcPathText(char* buf, size_t size, const uint8_t* sp) {
  uint32_t fg, sfg, fid, fspi, rspi;
  uint16_t scid;
  memcpy(&fg, sp + 0, 4);
  memcpy(&sfg, sp + 4, 4);
  memcpy(&fid, sp + 8, 4);
  memcpy(&scid, sp + 12, 2);
  memcpy(&fspi, sp + 24, 4);
  memcpy(&rspi, sp + 36, 4);
  // Each SPI fills the upper three bytes of its word and the lowest byte is dropped: bytes 00 00
  // 2a ff become 0x00002aff, and the shift leaves 42.
  fspi = pf_ntohl(fspi) >> 8;
  rspi = pf_ntohl(rspi) >> 8;
  snprintf(buf, size,
           "FG %u SFG %u FID %u SCID %u V %u FA %u |FWD: %02x:%02x:%02x:%02x:%02x:%02x SI %u SPI %u TTL %u |REV "
           "%02x:%02x:%02x:%02x:%02x:%02x SI %u SPI %u TTL %u",
           fg, sfg, fid, scid, sp[14], sp[15], sp[16], sp[17], sp[18], sp[19], sp[20], sp[21], sp[22], fspi, sp[23],
           sp[28], sp[29], sp[30], sp[31], sp[32], sp[33], sp[34], rspi, sp[35]);
}

}  // namespace

// Returns -1 without a line if kif, m, rm or pd is null, and 0 otherwise, even when Emit writes
// nothing. attr_text and svc_path may be null. The protocol picks the line format and the rule's
// action picks how the addresses are laid out.
int pflog_packet(pfi_kif* kif, mbuf* m, uint8_t af, uint8_t dir, uint16_t reason, pf_rule* rm, pf_rule* am,
                 pf_ruleset* ruleset, pf_pdesc* pd, const char* attr_text, const uint8_t* svc_path) {
  if (!kif || !m || !rm || !pd) return -1;
  char dscp[16] = "";
  // The mark comes from the rule, not from the packet. The low two bits of tos are not part of it:
  // 0xb8 gives 184 >> 2, printed as DSCP=46, and a rule with only those low bits set prints
  // nothing.
  if (rm->tos & 0xfc) snprintf(dscp, sizeof dscp, " DSCP=%d", (rm->tos & 0xfc) >> 2);

  uint8_t action = rm->action;
  // For these reasons the packet is reported as a plain drop, whatever the matching rule would
  // have done. The form stays kPlain and svc stays empty, so neither a translation nor a service
  // path is shown.
  bool plain_drop = reason == PFRES_SHORT || reason == PFRES_NORM || reason == PFRES_IPOPTIONS ||
                    reason == PFRES_PROTCKSUM || reason == PFRES_SPOOFGUARD;
  // kNat shows the source before translation, as before=>src->dst. kRdr shows the destination
  // before translation, as src->before=>dst.
  enum { kPlain, kNat, kRdr } form = kPlain;
  char svc[150] = "";
  if (plain_drop) {
    action = PF_DROP;
  } else {
    if (action == PF_NAT || action == PF_NONAT) form = kNat;
    if (action == PF_RDR || action == PF_NORDR || action == PF_LB) form = kRdr;
    // The service path is added only for a PF_PBR rule, and only when the caller supplies the
    // bytes.
    if (action == PF_PBR && svc_path) SvcPathText(svc, sizeof svc, svc_path);
  }
  char src[50], dst[50], before[50];
  pf_snprintf_host(src, sizeof src, pd->src, 0, af);
  pf_snprintf_host(dst, sizeof dst, pd->dst, 0, af);
  pf_snprintf_host(before, sizeof before, &pd->before_nat_addr, 0, af);
  Stamp t = Now();
  const char* svm = "";
  // Only punted and copied packets get a direction relative to the SVM; M_SLOWPATH in the packet's
  // flags tells the two apart.
  if (action == PF_PUNT || action == PF_COPY) svm = (m->m_flags & M_SLOWPATH) ? " from-SVM" : " to-SVM";
  const char* attr = attr_text ? attr_text : "";
  const char* fam = af == PF_AF_INET ? "INET" : "INET6";
  const char* tag = kif->log_tag;
  const char* rname = reason < PFRES_MAX ? pf_reasons[reason] : "?";
  const char* aname = ActionName(action);
  unsigned rid = rm->rule_id;
  const char* dname = DirName(dir);
  // For a wrapped platform packet this counts from the layer-3 offset, so the frame header is not
  // included.
  int plen = m->m_pkthdr_len;
  char line[kLineMax];
  char addr[100];
  int n;

  if (pd->proto == IPPROTO_ICMP || pd->proto == IPPROTO_ICMPV6) {
    if (form == kNat) {
      snprintf(addr, sizeof addr, "%s=>%s->%s", before, src, dst);
    } else if (form == kRdr) {
      snprintf(addr, sizeof addr, "%s->%s=>%s", src, before, dst);
    } else {
      snprintf(addr, sizeof addr, "%s->%s", src, dst);
    }
    char type[8] = "", code[8] = "";
    // Type and code are added when the interface has the testing flag, or when the rule that
    // matched this ICMP packet names TCP or UDP. The header pointer is tested first because it is
    // read inside.
    if (pd->hdr.icmp &&
        ((kif->flags & PF_KIF_FLAG_ENABLE_ICSA_TESTING_OPS) || rm->proto == IPPROTO_TCP || rm->proto == IPPROTO_UDP)) {
      snprintf(type, sizeof type, " %d", pd->hdr.icmp->icmp_type);
      snprintf(code, sizeof code, " %d", pd->hdr.icmp->icmp_code);
    }
    n = snprintf(line, sizeof line, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ %s %s %s %s %u %s %d ICMP%s%s%s %s %s%s %s%s\n",
                 t.y, t.mo, t.d, t.h, t.mi, t.s, t.ms, tag, fam, rname, aname, rid, dname, plen, type, code, svm,
                 addr, rm->rule_tag, dscp, attr, svc);
  } else if (pd->proto == IPPROTO_TCP || pd->proto == IPPROTO_UDP) {
    const char* word = pd->proto == IPPROTO_TCP ? "TCP" : "UDP";
    // Without a usable transport header the ports and flags must not be read. This branch prints
    // bare addresses and the word "short" instead, and it has to stay ahead of the header reads
    // below.
    if (!pd->hdr.any || reason == PFRES_SHORT) {
      n = snprintf(line, sizeof line, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ %s %s %s %s %u %s %d %s%s %s->%s short %s%s %s%s\n",
                   t.y, t.mo, t.d, t.h, t.mi, t.s, t.ms, tag, fam, rname, aname, rid, dname, plen, word, svm, src, dst,
                   rm->rule_tag, dscp, attr, svc);
    } else {
      uint16_t sp = pd->proto == IPPROTO_TCP ? pd->hdr.tcp->th_sport : pd->hdr.udp->uh_sport;
      uint16_t dp = pd->proto == IPPROTO_TCP ? pd->hdr.tcp->th_dport : pd->hdr.udp->uh_dport;
      // Ports are held in network order and are swapped only for printing.
      int sport = pf_ntohs(sp), dport = pf_ntohs(dp), bport = pf_ntohs(pd->before_nat_port);
      if (form == kNat) {
        snprintf(addr, sizeof addr, "%s:%d=>%s:%d->%s:%d", before, bport, src, sport, dst, dport);
      } else if (form == kRdr) {
        snprintf(addr, sizeof addr, "%s:%d->%s:%d=>%s:%d", src, sport, before, bport, dst, dport);
      } else {
        // An untranslated line joins address and port with "/", while the translated layouts above
        // use ":". Anything that parses these lines sees both.
        snprintf(addr, sizeof addr, "%s/%d->%s/%d", src, sport, dst, dport);
      }
      if (pd->proto == IPPROTO_TCP) {
        // Each set flag adds its letter in the fixed order F S R P A U E W, so a SYN with ACK
        // prints as "SA" and a segment without flags prints an empty word.
        uint8_t f = pd->hdr.tcp->th_flags;
        n = snprintf(line, sizeof line,
                     "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ %s %s %s %s %u %s %d TCP%s %s %s%s%s%s%s%s%s%s %s%s %s%s\n",
                     t.y, t.mo, t.d, t.h, t.mi, t.s, t.ms, tag, fam, rname, aname, rid, dname, plen, svm, addr,
                     f & TH_FIN ? "F" : "", f & TH_SYN ? "S" : "", f & TH_RST ? "R" : "", f & TH_PUSH ? "P" : "",
                     f & TH_ACK ? "A" : "", f & TH_URG ? "U" : "", f & TH_ECE ? "E" : "", f & TH_CWR ? "W" : "",
                     rm->rule_tag, dscp, attr, svc);
      } else {
        n = snprintf(line, sizeof line, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ %s %s %s %s %u %s %d UDP%s %s %s%s %s%s\n",
                     t.y, t.mo, t.d, t.h, t.mi, t.s, t.ms, tag, fam, rname, aname, rid, dname, plen, svm, addr,
                     rm->rule_tag, dscp, attr, svc);
      }
    }
  } else {
    // Protocols without ports get the ICMP address layouts and their number after PROTO. This
    // format has no place for the attribute text, so its arguments differ from those of the other
    // branches.
    if (form == kNat) {
      snprintf(addr, sizeof addr, "%s=>%s->%s", before, src, dst);
    } else if (form == kRdr) {
      snprintf(addr, sizeof addr, "%s->%s=>%s", src, before, dst);
    } else {
      snprintf(addr, sizeof addr, "%s->%s", src, dst);
    }
    n = snprintf(line, sizeof line, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ %s %s %s %s %u %s %d PROTO %d%s %s %s%s%s\n",
                 t.y, t.mo, t.d, t.h, t.mi, t.s, t.ms, tag, fam, rname, aname, rid, dname, plen, pd->proto, svm, addr,
                 rm->rule_tag, dscp, svc);
  }
  // Emit gets the rule's own action, not the local one that may have been turned into PF_DROP. A
  // short packet under an encrypt rule is therefore still left out of the log.
  Emit(line, n, rm->action);
  return 0;
}

// m and rm may be null and then print as length 0, rule 0 and an empty tag; kif and frame are read
// without a test. The frame must hold a full Ethernet header, and ethertype is expected in network
// order. The source address is printed first, although the frame stores the destination first.
int pflog_packet_l2(pfi_kif* kif, mbuf* m, const uint8_t* frame, uint16_t ethertype, uint8_t dir, uint16_t reason,
                    uint8_t action, pf_rule* rm, pf_rule* am, pf_ruleset* ruleset) {
  Stamp t = Now();
  const uint8_t* d = OZN_HdrAt<OZN_EthHdr>(frame)->dst;
  const uint8_t* sa = OZN_HdrAt<OZN_EthHdr>(frame)->src;
  // An 802.3 frame carries a length where the type would be.
  unsigned type = pf_ntohs(ethertype) < PF_ETHERTYPE_MIN ? PF_ETHERTYPE_LENGTH : pf_ntohs(ethertype);
  char line[kLineMax];
  int n = snprintf(line, sizeof line,
                   "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ %s L2 %s %s %u %s %d "
                   "%02x:%02x:%02x:%02x:%02x:%02x->%02x:%02x:%02x:%02x:%02x:%02x ETHTYPE %04x %s\n",
                   t.y, t.mo, t.d, t.h, t.mi, t.s, t.ms, kif->log_tag, reason < PFRES_MAX ? pf_reasons[reason] : "?",
                   ActionName(action), rm ? rm->rule_id : 0, DirName(dir), m ? m->m_pkthdr_len : 0, sa[0], sa[1],
                   sa[2], sa[3], sa[4], sa[5], d[0], d[1], d[2], d[3], d[4], d[5], type, rm ? rm->rule_tag : "");
  // Same length rule as Emit, but without its test on the action, so frames with the encrypt or
  // clear action are written here.
  if (n > 0 && size_t(n) <= kLineMax) log_nothrottle(line, size_t(n) < kLineMax ? size_t(n) : kLineMax - 1, 0);
  return 0;
}

int pflog_state_free(pfi_kif* kif, pf_state* s) {
  // A translation rule takes precedence, so that the rule number, the tag and the address layout
  // describe the translation. A state with neither rule is not logged.
  pf_rule* r = s->nat_rule ? s->nat_rule : s->rule;
  if (!r) return 0;
  // Compares addresses only, not ports. When they are equal, tc stays empty and pc stays 0.
  bool untranslated = pf_addr_compare(&s->gwy.addr, &s->lan.addr, s->af) == 0;
  const pf_state_host *A, *B, *C;
  // In the texts below B is printed as the source, A as the destination and C as the address
  // before translation. An inbound redirect thus reads ext->gwy=>lan and an outbound NAT reads
  // lan=>gwy->ext. With PFSTATE_REMOTE_XLATE set, an outbound state swaps the roles of ext and
  // gwy.
  if (s->direction == PF_IN) {
    A = &s->lan;
    B = &s->ext;
    C = &s->gwy;
  } else {
    C = &s->lan;
    if (s->state_flags & PFSTATE_REMOTE_XLATE) {
      A = &s->gwy;
      B = &s->ext;
    } else {
      A = &s->ext;
      B = &s->gwy;
    }
  }
  char ta[50], tb[50], tc[50] = "";
  pf_snprintf_host(ta, sizeof ta, &A->addr, 0, s->af);
  pf_snprintf_host(tb, sizeof tb, &B->addr, 0, s->af);
  int pa = pf_ntohs(A->port), pb = pf_ntohs(B->port), pc = 0;
  if (!untranslated) {
    pf_snprintf_host(tc, sizeof tc, &C->addr, 0, s->af);
    pc = pf_ntohs(C->port);
  }
  bool ports = s->proto == IPPROTO_TCP || s->proto == IPPROTO_UDP;
  char addr[100];
  if (r->action == PF_RDR || r->action == PF_NORDR || r->action == PF_LB) {
    if (ports) {
      snprintf(addr, sizeof addr, "%s:%d->%s:%d=>%s:%d", tb, pb, tc, pc, ta, pa);
    } else {
      snprintf(addr, sizeof addr, "%s->%s=>%s", tb, tc, ta);
    }
  } else if (r->action == PF_NAT || r->action == PF_NONAT) {
    if (ports) {
      snprintf(addr, sizeof addr, "%s:%d=>%s:%d->%s:%d", tc, pc, tb, pb, ta, pa);
    } else {
      snprintf(addr, sizeof addr, "%s=>%s->%s", tc, tb, ta);
    }
  } else if (ports) {
    snprintf(addr, sizeof addr, "%s/%d->%s/%d", tb, pb, ta, pa);
  } else {
    snprintf(addr, sizeof addr, "%s->%s", tb, ta);
  }
  Stamp t = Now();
  const char* fam = s->af == PF_AF_INET ? "INET" : "INET6";
  const char* dname = DirName(s->direction);
  char line[kLineMax];
  int n;
  // The counters are cast to long to fit the %ld conversions. Each pair is printed as index 0, a
  // slash, then index 1.
  long p0 = long(s->packets[0]), p1 = long(s->packets[1]), b0 = long(s->bytes[0]), b1 = long(s->bytes[1]);
  if (s->proto == IPPROTO_ICMP || s->proto == IPPROTO_ICMPV6) {
    n = snprintf(line, sizeof line, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ %s %s TERM %u %s ICMP %d %d %s %ld/%ld %ld/%ld %s\n",
                 t.y, t.mo, t.d, t.h, t.mi, t.s, t.ms, kif->log_tag, fam, r->rule_id, dname, s->icmp_type_seen,
                 s->icmp_code_seen, addr, p0, p1, b0, b1, r->rule_tag);
  } else if (s->proto == IPPROTO_TCP) {
    const char* end;
    // This test has to come first: TIME_WAIT lies above FIN_WAIT_1, so a reset connection would
    // otherwise be reported as "FIN".
    if (s->src.state == TCPS_TIME_WAIT || s->dst.state == TCPS_TIME_WAIT) {
      end = "RST";
    } else if (s->src.state < TCPS_FIN_WAIT_1 && s->dst.state < TCPS_FIN_WAIT_1) {
      // With both sides still established no line is written at all. Other pairs in which neither
      // side has reached FIN_WAIT_1, such as a half-open handshake, end as "TIMEOUT".
      if (s->src.state == TCPS_ESTABLISHED && s->dst.state == TCPS_ESTABLISHED) return 0;
      end = "TIMEOUT";
    } else {
      end = "FIN";
    }
    n = snprintf(line, sizeof line, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ %s %s TERM %u %s TCP %s %s %ld/%ld %ld/%ld %s\n",
                 t.y, t.mo, t.d, t.h, t.mi, t.s, t.ms, kif->log_tag, fam, r->rule_id, dname, end, addr, p0, p1, b0,
                 b1, r->rule_tag);
  } else if (s->proto == IPPROTO_UDP) {
    n = snprintf(line, sizeof line, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ %s %s TERM %u %s UDP %s %ld/%ld %ld/%ld %s\n",
                 t.y, t.mo, t.d, t.h, t.mi, t.s, t.ms, kif->log_tag, fam, r->rule_id, dname, addr, p0, p1, b0, b1,
                 r->rule_tag);
  } else {
    n = snprintf(line, sizeof line, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ %s %s TERM %u %s PROTO %d %s %ld/%ld %ld/%ld %s\n",
                 t.y, t.mo, t.d, t.h, t.mi, t.s, t.ms, kif->log_tag, fam, r->rule_id, dname, s->proto, addr, p0, p1,
                 b0, b1, r->rule_tag);
  }
  Emit(line, n, r->action);
  return 0;
}

}  // namespace lumo
