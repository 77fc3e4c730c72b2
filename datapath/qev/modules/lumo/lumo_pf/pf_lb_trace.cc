// The load balancer's trace: one console line per packet or balancing
// decision on interfaces whose service (or the whole balancer, or the
// matched virtual server) has a trace level raised.
#include <netinet/in.h>

#include <cstddef>
#include <cstring>

#include "pf_kern.h"
#include "pf_lb.h"

namespace lumo {

namespace {

constexpr size_t kHostLen = 50;

const char* IcmpTypeName(uint8_t type) {
  switch (type) {
    case 3:
      return "UNREACH";
    case 4:
      return "SOURCEQUENCH";
    case 5:
      return "REDIRECT";
    case 11:
      return "TIME_EXCEEDED";
    case 12:
      return "PARAM_PROB";
  }
  return "OTHER";
}

const char* Icmp6TypeName(uint8_t type) {
  switch (type) {
    case 1:
      return "DST_UNREACH";
    case 2:
      return "PACKET_TOO_BIG";
    case 3:
      return "TIME_EXCEEDED";
    case 4:
      return "PARAM_PROB";
  }
  return "OTHER";
}

// The transport header's first and second 16-bit words (network order),
// which stand for the ports whatever the protocol; zero without a header.
void HeaderWords(const pf_pdesc* pd, uint16_t* first, uint16_t* second) {
  *first = *second = 0;
  if (!pd->hdr.any) return;
  const auto* h = static_cast<const uint8_t*>(pd->hdr.any);
  memcpy(first, h, sizeof *first);
  memcpy(second, h + 2, sizeof *second);
}

// The TCP flag letters, in the order the trace names them.
void TcpFlags(uint8_t f, const char* out[8]) {
  static const struct {
    uint8_t bit;
    const char* letter;
  } kFlags[8] = {{TH_URG, "U"}, {TH_PUSH, "P"}, {TH_RST, "R"}, {TH_SYN, "S"},
                 {TH_FIN, "F"}, {TH_CWR, "C"},  {TH_ECE, "E"}, {TH_ACK, "A"}};
  for (int i = 0; i < 8; ++i) out[i] = f & kFlags[i].bit ? kFlags[i].letter : "";
}

}  // namespace

void pflb_trace(int mode, const char* ifname, int dir, const pf_pdesc* pd, const l4lb_vs* vs, const l4lb_pm* pm) {
  uint16_t sport, dport;
  HeaderWords(pd, &sport, &dport);
  char src[kHostLen], dst[kHostLen];
  pf_snprintf_host(src, sizeof src, pd->src, sport, pd->af);
  pf_snprintf_host(dst, sizeof dst, pd->dst, dport, pd->af);
  const char* from = dir == PF_IN ? "IN" : "OUT";
  bool decision = mode == PFLB_TRACE_DECISION;
  const char* matched = vs ? "YES" : "NO";
  char selected[kHostLen] = "NONE";
  if (vs && pm) pf_snprintf_host(selected, sizeof selected, &pm->addr, pm->port ? pm->port : vs->port, pm->af);
  const auto* h = static_cast<const uint8_t*>(pd->hdr.any);
  switch (pd->proto) {
    case IPPROTO_TCP: {
      const char* f[8];
      TcpFlags(h ? h[offsetof(pf_tcphdr, th_flags)] : 0, f);
      if (decision) {
        printf("[TRACE] lb: TCP src: %s dest: %s tcp flags: %s%s%s%s%s%s%s%s from %s on kif %s VS-MATCH: %s "
               "SERVER-SELECTED: %s\n",
               src, dst, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], from, ifname, matched, selected);
      } else {
        printf("[TRACE] lb: TCP src: %s dest: %s tcp flags: %s%s%s%s%s%s%s%s from %s on kif %s\n", src, dst, f[0],
               f[1], f[2], f[3], f[4], f[5], f[6], f[7], from, ifname);
      }
      return;
    }
    case IPPROTO_UDP:
      if (decision) {
        printf("[TRACE] lb: UDP src: %s dest: %s from %s on kif %s VS-MATCH: %s SERVER-SELECTED: %s\n", src, dst, from,
               ifname, matched, selected);
      } else {
        printf("[TRACE] lb: UDP src: %s dest: %s from %s on kif %s\n", src, dst, from, ifname);
      }
      return;
    case IPPROTO_ICMP: {
      uint8_t type = h ? h[0] : 0;
      printf("[TRACE] lb: ICMP type: %s(%d) src: %s dest: %s from %s on kif %s\n", IcmpTypeName(type), int(type), src,
             dst, from, ifname);
      return;
    }
    case IPPROTO_ICMPV6: {
      uint8_t type = h ? h[0] : 0;
      printf("[TRACE] lb: ICMPV6 type: %s(%d) src: %s dest: %s from %s on kif %s\n", Icmp6TypeName(type), int(type),
             src, dst, from, ifname);
      return;
    }
  }
  printf("[TRACE] lb: PROTO-%d src: %s dest: %s from %s on kif %s\n", int(pd->proto), src, dst, from, ifname);
}

namespace {

// Levels change under the service-map lock while packets read them.
uint8_t Level(const uint8_t& level) { return __atomic_load_n(&level, __ATOMIC_RELAXED); }

}  // namespace

bool pflb_trace_decisions(const l4lb_lbs* lbs, const l4lb_vs* vs) {
  return lbs && (Level(lb_global.trace) || Level(lbs->trace) || (vs && Level(vs->trace)));
}

bool pflb_trace_packets(const l4lb_lbs* lbs) { return lbs && (Level(lb_global.trace) > 1 || Level(lbs->trace) > 1); }

}  // namespace lumo
