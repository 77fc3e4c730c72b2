// Name tables, address helpers, checksum fix-ups and the printing helpers
// of the engine's debug messages.
#include <cstring>

#include "pfvar.h"

namespace lumo {

// Holds the tables that turn the engine's numbers into words, and the helpers that compare, copy,
// rewrite and print addresses. The tables are read by position, so their order has to follow the
// constants that index them. pf_change_a replaces an address and repairs the checksum covering it
// through pf_cksum_fixup. The printing functions build bounded text first, with pf_snprintf_host
// as the shared address formatter, and then pass it to printf.
const char* const pf_reasons[PFRES_MAX] = {
    "match", "bad-offset", "fragment", "short", "normalize", "memory", "bad-timestamp", "congestion",
    "ip-option", "proto-cksum", "state-mismatch", "state-insert", "state-limit", "src-limit", "synproxy",
    "spoofguard", "ICMP errpkt drop", "pkts-frag-queued-v4", "pkts-frag-queued-v6", "L7 Rule pending",
    "match ALERT", "alg handling", "tcp strict", "3wh error", "icmp error", "seqno outside window",
    "seqno old retrans", "seqno old ack", "seqno bad ack", "seqno gt maxack", "seqno lt minack",
    "over UDP flood limit", "over ICMP flood limit", "over TCP flood limit", "over OTHER flood limit",
    "syn expected", "LB reject", "L7 attr prog error"};

// The last cell is the fallback word used by the log for actions out of range, so a new name must
// go in before it and that index must move along.
const char* const pf_action_names[PF_ACTION_CELLS] = {
    "PASS", "DROP", "SCRUB", "NOSCRUB", "NAT", "NONAT", "BINAT", "NOBINAT", "RDR", "NORDR", "SYNPROXY_DROP",
    "PUNT", "REDIRECT", "COPY", "REJECT", "ACKONSYN", "ENCRYPT", "CLEAR", "PBR", "LB", "IDP_DETECT",
    "IDP_PROTECT", "GOTO_FILTER", "UNKNOWN"};

const char* const pf_direction_names[3] = {"INOUT", "IN", "OUT"};

const char* const pf_ruleset_str[PF_RULESET_MAX] = {"SCRUB", "FILTER", "NAT", "BINAT", "RDR", "PRE_FILTER",
                                                    "IDP"};

const char* const pf_kif_flag_names[17] = {
    "PF_KIF_FLAG_TCP_STRICT",          "PF_KIF_FLAG_GLOBAL_TABLES",
    "PF_KIF_FLAG_EXPORT_SELECTIVE",    "PF_KIF_FLAG_SNAT_RULES_PRESENT",
    "PF_KIF_FLAG_DNAT_RULES_PRESENT",  "PF_KIF_FLAG_DNAT_OUT_RULES_PRESENT",
    "PF_KIF_FLAG_ADDRSET_STATS_ENABLE", "PF_KIF_FLAG_ENABLE_ICSA_TESTING_OPS",
    "PF_KIF_FLAG_L2_RULES_PRESENT",    "PF_KIF_FLAG_L7_FAIL_ACTION_PASS",
    "PF_KIF_FLAG_L7_DPI_LINK_UP",      "PF_KIF_FLAG_L7_DFW_FILTER",
    "PF_KIF_FLAG_TCP_BADSTATE_LOG_ENABLE", "PF_KIF_FLAG_DPI_COPY_ENABLE",
    "PF_KIF_FLAG_LB_RULES_PRESENT",    "PF_KIF_FLAG_L7_RULES_PRESENT",
    "PF_KIF_FLAG_ID_RULES_PRESENT"};

// Shares its index with g_timeout_default: cell 2 pairs dfw.tcp.established with 43200, and cell
// 16 pairs dfw.adaptive_start with 200000. An entry added to one table needs its partner at the
// same place in the other.
const char* const g_timeout_name[PFTM_MAX] = {
    "dfw.tcp.first_packet",   "dfw.tcp.opening",      "dfw.tcp.established", "dfw.tcp.closing",
    "dfw.tcp.fin_wait",       "dfw.tcp.closed",       "dfw.udp.first_packet", "dfw.udp.single",
    "dfw.udp.multiple",       "dfw.icmp.first_packet", "dfw.icmp.error_reply", "dfw.other.first_packet",
    "dfw.other.single",       "dfw.other.multiple",   "dfw.ip.frag",         "dfw.interval",
    "dfw.adaptive_start",     "dfw.adaptive_end",     "dfw.src_node",        "dfw.ts_diff",
    "dfw.invalid_state",      "dfw.invalid_l7",       "dfw.TBR_revalidation"};

const uint32_t g_timeout_default[PFTM_MAX] = {120, 30, 43200, 120, 45, 20, 60, 30, 60, 20, 10, 60,
                                              30,  60, 30,    10,  200000, 270000, 0, 30, 600, 600, 120};

const char* const tcpstates[13] = {"CLOSED",   "LISTEN",  "SYNSENT",  "SYNRECV", "EST",
                                   "CLOSEWAIT", "FINWAIT1", "CLOSING", "LASTACK", "FINWAIT2",
                                   "TIMEWAIT", "PROXYSRC", "PROXYDST"};

const pf_addr pf_null_addr = {};

// ---- addresses ----------------------------------------------------------------

int pf_addr_compare(const pf_addr* a, const pf_addr* b, uint8_t af) {
  // The family decides how many bytes count. An unknown family compares none and reports the
  // addresses as equal.
  size_t n = af == PF_AF_INET ? 4 : af == PF_AF_INET6 ? 16 : af == PF_AF_LINK ? 6 : 0;
  return n ? memcmp(a, b, n) : 0;
}

// Copies only IPv4 and IPv6 addresses. For other families, the link family included, dst keeps its
// old contents, although pf_addr_compare does handle link addresses.
void pf_addrcpy(pf_addr* dst, const pf_addr* src, uint8_t af) {
  if (af == PF_AF_INET) {
    memcpy(dst, src, 4);
  } else if (af == PF_AF_INET6) {
    memcpy(dst, src, 16);
  }
}

// Any family other than IPv4 is tested over all 16 bytes, so a shorter address needs the rest of
// the union cleared.
bool pf_addr_isnull(const pf_addr* a, uint8_t af) {
  if (af == PF_AF_INET) return a->addr32[0] == 0;
  return !(a->addr32[0] | a->addr32[1] | a->addr32[2] | a->addr32[3]);
}

// ---- checksums ------------------------------------------------------------------

// RFC 1624: HC' = ~(~HC + ~m + m'), on words as they lie in memory.
uint16_t pf_cksum_fixup(uint16_t cksum, uint16_t old, uint16_t nw, uint8_t udp, uint8_t partial) {
  // A UDP checksum of 0 means that the sender computed none, and it has to stay 0.
  if (udp && !cksum) return 0;
  if (partial) {
    // The field holds the pseudo-header's sum, not yet complemented.
    uint32_t s = uint32_t(cksum) + uint16_t(~old) + nw;
    // The first fold can itself carry: 0x1ffff becomes 0x10000. The second addition brings that
    // carry back and the cast leaves 1.
    s = (s >> 16) + (s & 0xffff);
    s += s >> 16;
    return uint16_t(s);
  }
  // For checksum 0x1234 and a word going from 1 to 3, the sum is 0xedcb + 0xfffe + 3 = 0x1edcc,
  // which folds to 0xedcd and complements to 0x1232. The partial branch gives 0x1236 for the same
  // input, because its field is not complemented.
  uint32_t sum = uint32_t(uint16_t(~cksum)) + uint16_t(~old) + nw;
  sum = (sum >> 16) + (sum & 0xffff);
  sum += sum >> 16;
  uint16_t out = uint16_t(~sum);
  // A computed 0 would read as "no checksum" in UDP, so its ones' complement equal 0xffff is
  // stored.
  if (udp && !out) return 0xffff;
  return out;
}

// an must already be in the byte order of the packet. The address is handled as two 16-bit words,
// and the result of the first fix-up is the input of the second.
void pf_change_a(uint32_t* a, uint16_t* c, uint32_t an, uint8_t u, uint32_t mflags) {
  uint16_t oldw[2], neww[2];
  uint8_t partial = (mflags & M_MUSTCSUM) ? 1 : 0;
  // The old words must be saved before the address is overwritten, since the fix-up needs both
  // values. memcpy is used because an address inside a packet may be unaligned.
  memcpy(oldw, a, 4);
  memcpy(neww, &an, 4);
  memcpy(a, &an, 4);
  *c = pf_cksum_fixup(pf_cksum_fixup(*c, oldw[0], neww[0], u, partial), oldw[1], neww[1], u, partial);
}

// ---- printing ---------------------------------------------------------------------

int pf_snprintf_host(char* buf, size_t size, const pf_addr* addr, uint16_t port, uint8_t af) {
  if (size == 0) return 0;
  buf[0] = '\0';
  if (!addr) addr = &pf_null_addr;
  size_t len = 0;
  // Appends at len and keeps len at size - 1 or below, so text that does not fit is cut and the
  // string stays terminated.
  auto put = [&](const char* fmt, unsigned v) {
    if (len >= size) return;
    int n = snprintf(buf + len, size - len, fmt, v);
    if (n > 0) len += size_t(n) < size - len ? size_t(n) : size - len - 1;
  };
  if (af == PF_AF_INET) {
    const uint8_t* b = addr->addr8;
    int n = snprintf(buf, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    len = n > 0 && size_t(n) < size ? size_t(n) : size - 1;
    // Port 0 means no port and is left out. The port is expected in network order.
    if (port) put(":%u", pf_ntohs(port));
    return int(len);
  }
  if (af != PF_AF_INET6) return 0;
  uint16_t g[8];
  // Builds each group from its two bytes, which gives host-order values on any machine.
  for (int i = 0; i < 8; ++i) g[i] = uint16_t(addr->addr8[2 * i] << 8 | addr->addr8[2 * i + 1]);
  int best = -1, bestlen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Only runs of two or more zero groups are shortened, and the strict comparison keeps the
    // first of equally long ones. Groups 1,0,0,2,0,0,0,3 give best 4 and length 3, printed as
    // 1:0:0:2::3.
    if (j - i >= 2 && j - i > bestlen) {
      best = i;
      bestlen = j - i;
    }
    i = j;
  }
  auto sep = [&]() {
    if (len + 1 < size) {
      buf[len++] = ':';
      buf[len] = '\0';
    }
  };
  // Groups stop when fewer than 4 bytes of room remain.
  auto group = [&](int i) {
    if (size - len < 4) return false;
    put("%x", g[i]);
    return true;
  };
  if (best < 0) {
    for (int i = 0; i < 8; ++i) {
      if (i) sep();
      if (!group(i)) break;
    }
  } else {
    bool room = true;
    for (int i = 0; i < best && room; ++i) {
      if (i) sep();
      room = group(i);
    }
    // Two separators form the "::" in place of the run. For an all-zero address neither loop
    // prints a group and only "::" remains.
    if (room) {
      sep();
      sep();
      for (int i = best + bestlen; i < 8 && room; ++i) {
        if (i > best + bestlen) sep();
        room = group(i);
      }
    }
  }
  // Brackets keep the port apart from the address, whose groups already use colons, as in
  // ::1[443].
  if (port) put("[%u]", pf_ntohs(port));
  return int(len);
}

void pf_print_host(const pf_addr* addr, uint16_t port, uint8_t af) {
  char text[64];
  pf_snprintf_host(text, sizeof text, addr, port, af);
  printf("%s", text);
}

// The text starts with a space so that it can follow other output directly: SYN with ACK gives "
// SA". Without flags it is empty and the result is 0.
int pf_snprintf_tcp_flags(char* buf, size_t size, uint8_t flags) {
  if (size == 0) return 0;
  buf[0] = '\0';
  if (!flags) return 0;
  static const struct {
    uint8_t bit;
    char letter;
  } kLetters[] = {{TH_FIN, 'F'}, {TH_SYN, 'S'}, {TH_RST, 'R'}, {TH_PUSH, 'P'},
                  {TH_ACK, 'A'}, {TH_URG, 'U'}, {TH_ECE, 'E'}, {TH_CWR, 'W'}};
  size_t len = 0;
  if (len + 1 < size) buf[len++] = ' ';
  for (auto& l : kLetters) {
    if ((flags & l.bit) && len + 1 < size) buf[len++] = l.letter;
  }
  buf[len] = '\0';
  return int(len);
}

void pf_print_flags(uint8_t flags) {
  char text[16];
  if (flags && pf_snprintf_tcp_flags(text, sizeof text, flags)) printf("%s", text);
}

namespace {

// The result may point into scratch, so scratch must live as long as the word is used. Eight bytes
// are enough, as the longest number is 255.
const char* ProtoWord(uint8_t proto, char* scratch, size_t size) {
  switch (proto) {
    case 1:
      return "ICMP";
    case 6:
      return "TCP";
    case 17:
      return "UDP";
    case 58:
      return "ICMPV6";
    default:
      snprintf(scratch, size, "%u", proto);
      return scratch;
  }
}

int SideText(char* buf, size_t size, const pf_state_peer* p, bool scaled) {
  char ws[24] = "";
  // The mask takes the scale out of a field that can carry other bits as well.
  if (scaled) snprintf(ws, sizeof ws, " wscale=%u", p->wscale & PF_WSCALE_MASK);
  return snprintf(buf, size, "[lo=%u high=%u win=%u modulator=%u%s]", p->seqlo, p->seqhi, p->max_win,
                  p->seqdiff, ws);
}

}  // namespace

void pf_print_state_and_flags(const char* prefix, pf_state* s, uint8_t flags) {
  char proto[8], lan[64], gwy[64], ext[64], src[128], dst[128], fl[16];
  pf_snprintf_host(lan, sizeof lan, &s->lan.addr, s->lan.port, s->af);
  pf_snprintf_host(gwy, sizeof gwy, &s->gwy.addr, s->gwy.port, s->af);
  pf_snprintf_host(ext, sizeof ext, &s->ext.addr, s->ext.port, s->af);
  // The scale is shown only if both peers have a nonzero wscale field, since TCP window scaling
  // applies only when both ends offer it.
  bool scaled = s->src.wscale && s->dst.wscale;
  SideText(src, sizeof src, &s->src, scaled);
  SideText(dst, sizeof dst, &s->dst, scaled);
  pf_snprintf_tcp_flags(fl, sizeof fl, flags);
  printf("%s%s %s %s %s %s %s %u:%u%s\n", prefix ? prefix : "", ProtoWord(s->proto, proto, sizeof proto), lan, gwy,
         ext, src, dst, s->src.state, s->dst.state, fl);
}

// Prints no newline, so the caller can continue the line, for example with pf_print_flags.
// pf_print_state_and_flags ends its own line.
void pf_print_state(pf_state* s) {
  char proto[8], lan[64], gwy[64], ext[64], src[128], dst[128];
  pf_snprintf_host(lan, sizeof lan, &s->lan.addr, s->lan.port, s->af);
  pf_snprintf_host(gwy, sizeof gwy, &s->gwy.addr, s->gwy.port, s->af);
  pf_snprintf_host(ext, sizeof ext, &s->ext.addr, s->ext.port, s->af);
  bool scaled = s->src.wscale && s->dst.wscale;
  SideText(src, sizeof src, &s->src, scaled);
  SideText(dst, sizeof dst, &s->dst, scaled);
  printf("%s %s %s %s %s %s %u:%u", ProtoWord(s->proto, proto, sizeof proto), lan, gwy, ext, src, dst,
         s->src.state, s->dst.state);
}

// Prints the fields as stored, without swapping bytes. On a little-endian host a length of 84
// still in wire order shows as 21504.
void pf_dump_ip_hdr(const pf_ip* h) {
  printf("h->ip_v: %d\n", h->v());
  printf("h->ip_hl: %d\n", h->hl());
  printf("h->ip_tos: %d\n", h->ip_tos);
  printf("h->ip_len: %d\n", h->ip_len);
  printf("h->ip_id: %d\n", h->ip_id);
  printf("h->ip_off: %d\n", h->ip_off);
  printf("h->ip_ttl: %d\n", h->ip_ttl);
  printf("h->ip_p: %d\n", h->ip_p);
  printf("h->ip_sum: %d\n", h->ip_sum);
  // The cast makes the address a signed number, so one with its top bit set prints as negative.
  printf("h->ip_src.s_addr: %d\n", int(h->ip_src));
  printf("h->ip_dst.s_addr: %d\n", int(h->ip_dst));
}

}  // namespace lumo
