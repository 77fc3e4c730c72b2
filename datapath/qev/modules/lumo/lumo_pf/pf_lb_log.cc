// The load balancer's access log: one line per balanced flow created and
// closed, and per flow refused on its way to a virtual server, on the
// access-log channel for the virtual servers that ask for it.
#include <netinet/in.h>

#include <cstdio>

#include "pf_lb.h"

namespace lumo {

// The position in the table is the reason code, so entries can't be reordered or dropped: code 36
// reads "LB reject". The last entry stands in for codes past the end.
const char* const pflb_reasons[] = {
    "match",          "bad-offset",           "fragment",          "short",
    "normalize",      "memory",               "bad-timestamp",     "congestion",
    "ip-option",      "proto-cksum",          "state-mismatch",    "state-insert",
    "state-limit",    "src-limit",            "synproxy",          "spoofguard",
    "ICMP errpkt drop", "pkts-frag-queued-v4", "pkts-frag-queued-v6", "L7 Rule pending",
    "match ALERT",    "alg handling",         "tcp strict",        "3wh error",
    "icmp error",     "seqno outside window", "seqno old retrans", "seqno old ack",
    "seqno bad ack",  "seqno gt maxack",      "seqno lt minack",   "over UDP flood limit",
    "over ICMP flood limit", "over TCP flood limit", "over OTHER flood limit", "syn expected",
    "LB reject",      "L7 attr prog error",   "",
};
constexpr size_t kReasons = sizeof pflb_reasons / sizeof pflb_reasons[0];

namespace {

// Bounds both the joined format and the finished line in Write; longer text is cut.
constexpr size_t kLineLen = 600;
constexpr size_t kHostLen = 50;

// The conversions must stay in the order of the arguments Write passes: seven time values, the
// type, then the service, virtual server, pool, member and client.
#define LB_ACCESS_HEAD                                                                                         \
  "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ   Operation.Category: 'LbAccessLog'  Operation.Type: '%s', Lb.UUID: " \
  "'" LB_UUID_FMT "' Vs.UUID: '" LB_UUID_FMT "' Vs.IP: '%s' Vs.Port: '%u' Pool.UUID: '" LB_UUID_FMT           \
  "' PoolMember.IP: '%s' PoolMemeber.Port: '%u' Client.Ip: '%s' Client.Port: '%u' "

struct Time {
  uint32_t y, mo, d, h, mi, s, ms;
  Time() { log_gettime(&y, &mo, &d, &h, &mi, &s, &ms); }
};

// Everything a line names, rendered.
struct Line {
  const char* op;
  l4lb_uuid lbs{}, vs{}, pool{};
  char vs_ip[kHostLen] = "";
  unsigned vs_port = 0;
  // Printed as it stands when Fill is given no member.
  char pm_ip[kHostLen] = "-";
  unsigned pm_port = 0;
  char client[kHostLen] = "";
  unsigned client_port = 0;
};

// Works in two passes: head and tail are joined into one format, which is then expanded. The tail
// must therefore be a fixed text with exactly one %s, not data from a flow.
void Write(const Line& l, const char* tail_fmt, const char* tail) {
  Time t;
  char buf[kLineLen];
  char fmt[kLineLen];
  snprintf(fmt, sizeof fmt, "%s%s", LB_ACCESS_HEAD, tail_fmt);
  int n = snprintf(buf, sizeof buf, fmt, t.y, t.mo, t.d, t.h, t.mi, t.s, t.ms, l.op, LB_UUID_ARGS(l.lbs),
                   LB_UUID_ARGS(l.vs), l.vs_ip, l.vs_port, LB_UUID_ARGS(l.pool), l.pm_ip, l.pm_port, l.client,
                   l.client_port, tail);
  // snprintf returns the length the whole line would have had, so a line of 700 characters is
  // logged as the 599 that fit.
  if (n > 0) log_nothrottle_dlb(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1, 0);
}

// The virtual server is required; the service and the member may be null and then keep the
// defaults of Line. Ports are held in network order and turned here.
void Fill(Line* l, const l4lb_lbs* lbs, const l4lb_vs* vs, const l4lb_pm* pm) {
  if (lbs) l->lbs = lbs->uuid;
  l->vs = vs->uuid;
  pf_snprintf_host(l->vs_ip, kHostLen, &vs->addr, 0, vs->af);
  l->vs_port = pf_ntohs(vs->port);
  if (pm) {
    l->pool = pm->pool_uuid;
    pf_snprintf_host(l->pm_ip, kHostLen, &pm->addr, 0, pm->af);
    l->pm_port = pf_ntohs(pm->port);
  }
}

}  // namespace

void pflb_access_log_create_close(const pf_state* s, int create) {
  auto* vs = static_cast<const l4lb_vs*>(s->lb_vs);
  auto* pm = static_cast<const l4lb_pm*>(s->lb_pool_member);
  if (!vs || !pm || !(vs->flags & VS_F_ACCESS_LOG)) return;
  // With this flag a flow gives only its close line; refusals are still logged, since
  // pflb_access_log_test doesn't look at it.
  if (create && (vs->flags & VS_F_ACCESS_LOG_SIG)) return;
  Line l;
  l.op = s->proto == IPPROTO_TCP ? "TCP" : s->proto == IPPROTO_UDP ? "UDP" : "N/A";
  Fill(&l, static_cast<const l4lb_lbs*>(s->lb_lbs), vs, pm);
  // A balanced flow moved its destination on the way out: the client is
  // the state's outside end.
  const pf_state_host& client = (s->state_flags & PFSTATE_REMOTE_XLATE) ? s->ext : s->lan;
  pf_snprintf_host(l.client, kHostLen, &client.addr, 0, s->af);
  l.client_port = pf_ntohs(client.port);
  Write(l, "Session.state: '%s' Error.Reason: '-' \n", create ? "Create" : "Close");
}

void pflb_access_log_test(const l4lb_lbs* lbs, const l4lb_vs* vs, const l4lb_pm* pm, const pf_addr* caddr,
                          uint16_t cport, uint8_t af, uint16_t reason, int is_tcp) {
  // A refusal can come before a member is chosen, so unlike the create and close lines this one
  // needs only the virtual server.
  if (!vs || !(vs->flags & VS_F_ACCESS_LOG)) return;
  Line l;
  l.op = is_tcp ? "TCP" : "UDP";
  Fill(&l, lbs, vs, pm);
  if (caddr) pf_snprintf_host(l.client, kHostLen, caddr, 0, af);
  l.client_port = pf_ntohs(cport);
  // Codes from 39 up are clamped to index 38, the last entry, to keep the read inside the table.
  Write(l, "Error.Reason: '%s' \n", pflb_reasons[reason < kReasons ? reason : kReasons - 1]);
}

}  // namespace lumo
