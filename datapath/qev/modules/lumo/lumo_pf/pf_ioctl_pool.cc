// Rule address pools: the pool buffer a client fills before it adds the
// rule that takes it, the pools of loaded rules, and their commands.
#include <cerrno>
#include <cstring>

#include "pf_ioctl.h"
#include "pf_table.h"
#include "pfvar.h"

namespace lumo {

// The pool keeps its list head as plain storage, which is viewed here as the typed list. The two
// layouts must stay compatible.
pf_palist* pf_pool_list(pf_pool* pool) { return reinterpret_cast<pf_palist*>(&pool->list); }

// Finds a rule's pool in the active or the inactive list. An unknown ruleset or action, a stale
// ticket when checking is asked for, and a missing rule all give null, so callers cannot tell them
// apart. With r_last the rule number is ignored.
pf_pool* pf_get_pool(pfi_kif* kif, const char* anchor, uint32_t ticket, uint8_t rule_action, uint32_t rule_number,
                     uint8_t r_last, uint8_t active, uint8_t check_ticket) {
  pf_ruleset* rs = pf_find_ruleset(kif, anchor);
  if (!rs) return nullptr;
  int rs_num = pf_get_ruleset_number(rule_action);
  if (rs_num >= PF_RULESET_MAX) return nullptr;
  pf_ruleset_view& view = active ? rs->rules[rs_num].active : rs->rules[rs_num].inactive;
  if (check_ticket && ticket != view.ticket) return nullptr;
  pf_rule* rule = nullptr;
  if (r_last) {
    rule = view.ptr->last;
  } else {
    for (rule = view.ptr->first; rule && rule->nr != rule_number; rule = pf_rulequeue::next(rule)) {
    }
  }
  return rule ? &rule->rpool : nullptr;
}

// Moves the entries themselves from head to tail, so order and held references carry over and the
// source ends up empty. The target must already be initialised.
void pf_mv_pool(pf_palist* from, pf_palist* to) {
  while (pf_pooladdr* pa = from->first) {
    from->remove(pa);
    to->insert_tail(pa);
  }
}

void pf_empty_pool(pfi_kif* kif, pf_palist* pool) {
  while (pf_pooladdr* pa = pool->first) {
    // The table and interface references go first, while the entry that names them still exists.
    pf_tbladdr_remove(kif, &pa->addr);
    if (pa->kif) pfi_kif_unref(pa->kif, PFI_KIF_REF_RULE);
    pool->remove(pa);
    free(pa, M_IFMADDR);
  }
}

namespace {

int AddAddr(pfi_kif* kif, pfioc_pooladdr* pp) {
  // Only the ticket of the latest DIOCBEGINADDRS may add, so a client overtaken by another cannot
  // mix its addresses into the new buffer.
  if (pp->ticket != kif->pool_ticket) return EBUSY;
  pf_pooladdr in;
  memcpy(&in, pp->addr, sizeof in);
  // Interface addresses are not followed by this engine: only literal
  // addresses and tables.
  if (in.addr.type != PF_ADDR_ADDRMASK && in.addr.type != PF_ADDR_TABLE) return EINVAL;
  auto* pa = static_cast<pf_pooladdr*>(malloc(sizeof(pf_pooladdr), M_IFMADDR, M_NOWAIT | M_ZERO));
  if (!pa) return ENOMEM;
  // Just the address and the interface name are taken from the request. List links and the
  // interface pointer keep the zeros of the allocation, whatever the client sent.
  pa->addr = in.addr;
  memcpy(pa->ifname, in.ifname, sizeof pa->ifname);
  // Bound when the rule that takes the pool is added.
  pa->addr.p.tbl = nullptr;
  if (pa->ifname[0]) {
    pa->ifname[sizeof pa->ifname - 1] = '\0';
    pa->kif = pfi_kif_get(pa->ifname);
    if (!pa->kif) {
      free(pa, M_IFMADDR);
      return EINVAL;
    }
    // Paired with the release in pf_empty_pool.
    pfi_kif_ref(pa->kif, PFI_KIF_REF_RULE);
  }
  kif->pool_buf.insert_tail(pa);
  return 0;
}

int GetAddrs(pfi_kif* kif, uint32_t cmd, pfioc_pooladdr* pp) {
  pp->anchor[sizeof pp->anchor - 1] = '\0';
  bool one = cmd == DIOCGETADDR;
  pf_pool* pool = pf_get_pool(kif, pp->anchor, pp->ticket, pp->r_action, pp->r_num, 0, 1, one);
  if (!pool) return EBUSY;
  uint32_t n = 0;
  pf_pooladdr* pa = pf_pool_list(pool)->first;
  if (!one) {
    for (; pa; pa = pf_palist::next(pa)) ++n;
    pp->nr = n;
    return 0;
  }
  // The index counts from 0: in a pool of three, 2 gives the last entry and 3 ends in EBUSY.
  for (; pa && n < pp->nr; pa = pf_palist::next(pa)) ++n;
  if (!pa) return EBUSY;
  // Pointers are cleared in a copy, so the rule's own entry stays linked and bound.
  pf_pooladdr out = *pa;
  out.entries.next = out.entries.prev = nullptr;
  out.kif = nullptr;
  pf_tbladdr_copyout(&out.addr);
  pf_rtlabel_copyout(&out.addr);
  memcpy(pp->addr, &out, sizeof out);
  return 0;
}

}  // namespace

int pf_ioctl_pool(pfi_kif* kif, uint32_t cmd, pfioc_pooladdr* pp) {
  if (!pp) return EINVAL;
  switch (cmd) {
    case DIOCBEGINADDRS:
      // Leftovers of an unfinished request are dropped, and the new ticket makes the older one
      // useless.
      pf_empty_pool(kif, &kif->pool_buf);
      pp->ticket = ++kif->pool_ticket;
      return 0;
    case DIOCADDADDR:
      return AddAddr(kif, pp);
    case DIOCGETADDRS:
    case DIOCGETADDR:
      return GetAddrs(kif, cmd, pp);
    default:
      return ENODEV;
  }
}

// The pool buffer becomes the rule's; table entries are bound to the
// rule's ruleset.
int pf_take_pool(pfi_kif* kif, pf_ruleset* rs, pf_rule* rule) {
  pf_palist* pool = pf_pool_list(&rule->rpool);
  pool->init();
  if (kif->pool_buf.empty()) return 0;
  pf_mv_pool(&kif->pool_buf, pool);
  rule->owns_pool = 1;
  rule->rpool.cur = pool->first;
  int error = 0;
  for (pf_pooladdr* pa = pool->first; pa; pa = pf_palist::next(pa)) {
    // A failed binding does not stop the loop or undo the move. The entries already belong to the
    // rule, so the caller must dispose of them through its pool.
    if (pa->addr.type == PF_ADDR_TABLE && pf_tbladdr_setup(kif, rs, &pa->addr)) error = EINVAL;
  }
  return error;
}

}  // namespace lumo
