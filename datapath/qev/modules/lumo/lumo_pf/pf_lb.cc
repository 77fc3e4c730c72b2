/*
 * Finds the virtual server for a packet, picks a pool member in turn and counts sessions.
 * Admission stores the chosen objects in the pf_state, and the session counters read them back
 * from there, so they need a state that pflb_allow_l4flow accepted.
 */
#include "pf_lb.h"

#include <cerrno>
#include <cstring>

namespace lumo {

pflb_global_t lb_global;

namespace {

// For PF_AF_INET only the first 4 bytes are compared, so the other 12 cannot spoil a match.
bool Same(const pf_addr* a, const pf_addr* b, uint8_t af) { return memcmp(a, b, af == PF_AF_INET ? 4 : 16) == 0; }

}  // namespace

pflb_vs* pflb_vs_lookup(pflb_context* ctx, const pf_addr* addr, uint16_t port, uint8_t af, uint8_t proto) {
  std::lock_guard<std::mutex> g(ctx->mu);
  for (auto& v : ctx->vs) {
    if (v->af == af && v->proto == proto && v->port == port && Same(&v->addr, addr, af)) return v.get();
  }
  return nullptr;
}

int pflb_select_server(pflb_context* ctx, pflb_vs* vs, pf_addr* addr, uint16_t* port, pflb_member** member, pfi_kif*,
                       void*) {
  std::lock_guard<std::mutex> g(ctx->mu);
  *member = nullptr;
  if (vs->disabled || vs->members.empty()) return 1;
  // The old value of next picks the slot: with 3 members, 4 gives slot 1 and leaves 5.
  pflb_member* m = vs->members[vs->next++ % vs->members.size()].get();
  pf_addrcpy(addr, &m->addr, vs->af);
  *port = m->port;
  *member = m;
  return 0;
}

int pflb_allow_l4flow(pf_state* s, pflb_context* ctx, pflb_vs* vs, pflb_member* member, void* persist) {
  std::lock_guard<std::mutex> g(ctx->mu);
  // A limit of 0 admits without bound. Admission only tests conns; pflb_inc_counters raises it.
  if (vs->session_limit && vs->conns >= vs->session_limit) {
    printf("[%s] lb: %s: rejecting flow - session limit %lu reached\n", s->kif ? s->kif->pfik_name : "", "vs",
           static_cast<unsigned long>(vs->session_limit));
    return EACCES;
  }
  s->lb_vs = vs;
  s->lb_pool_member = member;
  s->lb_persist = persist;
  s->lb_ctx = ctx;
  return 0;
}

// No context comes in to lock, so the increment is atomic.
void pflb_no_session(pflb_vs* vs) { __atomic_add_fetch(&vs->no_session, 1, __ATOMIC_RELAXED); }

void pflb_inc_counters(pf_state* s) {
  auto* ctx = static_cast<pflb_context*>(s->lb_ctx);
  std::lock_guard<std::mutex> g(ctx->mu);
  static_cast<pflb_vs*>(s->lb_vs)->conns++;
  if (s->lb_pool_member) static_cast<pflb_member*>(s->lb_pool_member)->conns++;
}

void pflb_dec_counters(pf_state* s) {
  auto* ctx = static_cast<pflb_context*>(s->lb_ctx);
  std::lock_guard<std::mutex> g(ctx->mu);
  static_cast<pflb_vs*>(s->lb_vs)->conns--;
  if (s->lb_pool_member) static_cast<pflb_member*>(s->lb_pool_member)->conns--;
}

void pflb_access_log_test(pflb_context* ctx, pflb_vs* vs, pflb_member*, const pf_addr*, uint16_t, uint8_t,
                          uint16_t reason, int) {
  // The reason indexes rejects, so codes from PFRES_MAX up are dropped uncounted.
  if (!ctx || !vs || reason >= PFRES_MAX) return;
  std::lock_guard<std::mutex> g(ctx->mu);
  vs->rejects[reason]++;
}

}  // namespace lumo
