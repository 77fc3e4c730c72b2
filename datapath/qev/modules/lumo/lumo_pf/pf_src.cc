// Source nodes (one per tracked source, per rule or shared), connection
// limits with overload tables and state kills, connection-rate
// thresholds, and the per-filter rate of state creation.
//
// Source nodes and their tree change on the packet paths of one filter and
// its purge, serialised by the tree's own mutex (the task lock is held
// shared by all of them, so it orders nothing among them).
#include <netinet/in.h>

#include <cstring>

#include "pf_table.h"

namespace lumo {

namespace {

uint32_t Now() { return uint32_t(pf_time_second()); }

// A node is tied to its rule when the rule asks for source tracking per rule or for sticky
// addresses. Otherwise pf_insert_src_node stores a null rule, so one node counts a source across
// all such rules.
bool RuleKeyed(const pf_rule* r) {
  return (r->rule_flag & PFRULE_RULESRCTRACK) || (r->rpool.opts & PF_POOL_STICKYADDR);
}

// The tree is changed from concurrent packet threads of one filter.
mtx* TreeLock(pfi_kif* kif) { return &kif->state_list_lock; }

}  // namespace

// Orders by rule pointer, then family, then address, with shared nodes under the null rule. Word 3
// of an IPv6 address weighs most, which does not matter because lookups need only a consistent
// order.
int pf_src_compare(const pf_src_node* a, const pf_src_node* b) {
  uintptr_t x = reinterpret_cast<uintptr_t>(a->rule), y = reinterpret_cast<uintptr_t>(b->rule);
  if (x != y) return x < y ? -1 : 1;
  if (a->af != b->af) return a->af < b->af ? -1 : 1;
  if (a->af == PF_AF_INET) {
    uint32_t p = pf_ntohl(a->addr.addr32[0]), q = pf_ntohl(b->addr.addr32[0]);
    if (p != q) return p < q ? -1 : 1;
  } else if (a->af == PF_AF_INET6) {
    for (int i = 3; i >= 0; --i) {
      uint32_t p = pf_ntohl(a->addr.addr32[i]), q = pf_ntohl(b->addr.addr32[i]);
      if (p != q) return p < q ? -1 : 1;
    }
  }
  return 0;
}

void pf_init_threshold(pf_threshold* t, uint32_t limit, uint32_t seconds) {
  // Counts are kept in thousandths of an event, so that decay does not lose fractions to integer
  // division: a limit of 3 is stored as 3000.
  t->limit = limit * 1000;
  t->seconds = seconds;
  t->count = 0;
  t->last = Now();
}

// Decays the old count by the share of the period that has passed, then adds one event as 1000.
// With a period of 10 seconds, a count of 4000 and 5 seconds gone, it becomes 4000 - 2000 + 1000 =
// 3000. Callers hold the tree lock, since count and last change together.
void pf_add_threshold(pf_threshold* t) {
  uint32_t now = Now();
  uint32_t diff = now - t->last;
  // A full period of silence forgets the past. The test for zero also keeps the division below
  // from dividing by zero.
  if (t->seconds == 0 || diff >= t->seconds) {
    t->count = 1000;
  } else {
    // The product is taken in 64 bits because count times diff can pass 32 bits.
    t->count = uint32_t(t->count - uint64_t(t->count) * diff / t->seconds + 1000);
  }
  t->last = now;
}

// Strictly above the limit: with a limit of 3, three events in one second give 3000 and pass, and
// the fourth gives 4000 and trips.
int pf_check_threshold(const pf_threshold* t) { return t->count > t->limit; }

namespace {

pf_src_node SearchKey(pf_rule* rule, const pf_addr* addr, uint8_t af) {
  pf_src_node key;
  memset(&key, 0, sizeof key);
  key.rule = rule;
  key.af = af;
  pf_addrcpy(&key.addr, addr, af);
  return key;
}

}  // namespace

// The rule is used as given, without the RuleKeyed choice made on insertion, so a shared node is
// found only with a null rule.
pf_src_node* pf_find_src_node(pfi_kif* kif, pf_rule* rule, const pf_addr* addr, uint8_t af) {
  pf_src_node key = SearchKey(rule, addr, af);
  pf_counter_inc(kif->scounters[SCNT_SRC_NODE_SEARCH]);
  mtx_lock(TreeLock(kif));
  pf_src_node* n = kif->src_tree.find(&key);
  mtx_unlock(TreeLock(kif));
  return n;
}

// Copies the remembered address out under the lock, so the caller needs no pointer to the node.
// Returns false and leaves raddr untouched if there is no node or its address is still null.
bool pf_src_node_sticky_addr(pfi_kif* kif, pf_rule* rule, const pf_addr* addr, uint8_t af, pf_addr* raddr) {
  pf_src_node key = SearchKey(rule, addr, af);
  pf_counter_inc(kif->scounters[SCNT_SRC_NODE_SEARCH]);
  mtx_lock(TreeLock(kif));
  pf_src_node* n = kif->src_tree.find(&key);
  bool kept = n && !pf_addr_isnull(&n->raddr, af);
  if (kept) pf_addrcpy(raddr, &n->raddr, af);
  mtx_unlock(TreeLock(kif));
  return kept;
}

// Finds or makes the node for a source and checks the limits. A node obtained here carries one
// pending mark, which pf_src_node_add_state or pf_src_node_release_unused takes back; a node
// passed in through sn gets no new mark. Returns 0 to go on, -1 to refuse.
int pf_insert_src_node(pfi_kif* kif, pf_src_node** sn, pf_rule* rule, const pf_addr* addr, uint8_t af) {
  if (!*sn) {
    pf_rule* key_rule = RuleKeyed(rule) ? rule : nullptr;
    pf_src_node key = SearchKey(key_rule, addr, af);
    pf_counter_inc(kif->scounters[SCNT_SRC_NODE_SEARCH]);
    mtx_lock(TreeLock(kif));
    *sn = kif->src_tree.find(&key);
    if (!*sn) {
      if (rule->max_src_nodes && rule->src_nodes >= rule->max_src_nodes) {
        mtx_unlock(TreeLock(kif));
        pf_counter_inc(kif->lcounters[LCNT_SRCNODES]);
        return -1;
      }
      // The tree lock is held, so the allocation must not sleep.
      auto* n = static_cast<pf_src_node*>(uma_zalloc(pf_src_tree_pl, M_NOWAIT));
      if (!n) {
        mtx_unlock(TreeLock(kif));
        return -1;
      }
      memset(n, 0, sizeof *n);
      pf_init_threshold(&n->conn_rate, rule->max_src_conn_rate.limit, rule->max_src_conn_rate.seconds);
      n->af = af;
      n->rule = key_rule;
      pf_addrcpy(&n->addr, addr, af);
      if (kif->src_tree.insert(n)) {
        mtx_unlock(TreeLock(kif));
        if (pf_dbg(kif, PF_DBG_GENERAL, 4)) {
          printf("%s: src_tree insert failed: ", "pf_insert_src_node");
          pf_print_host(addr, 0, af);
          printf("\n");
        }
        uma_zfree(pf_src_tree_pl, n);
        return -1;
      }
      n->creation = Now();
      n->ruletype = rule->action;
      // Balanced by the purge and by pf_src_node_release_unused. Shared nodes have no rule to
      // count on.
      if (n->rule) n->rule->src_nodes++;
      pf_counter_inc(kif->scounters[SCNT_SRC_NODE_INSERT]);
      kif->src_nodes++;
      // Until a state is attached, expire is still zero and would look long past; the pending mark
      // keeps the ordinary purge away.
      n->pending = 1;
      *sn = n;
      mtx_unlock(TreeLock(kif));
      return 0;
    }
    (*sn)->pending++;
    mtx_unlock(TreeLock(kif));
  }
  // The state being made is not counted yet, hence >=: with a limit of 5 and 5 states present, the
  // sixth is refused. The node stays in *sn with its pending mark, for the caller to release.
  if (rule->max_src_states && (*sn)->states >= rule->max_src_states) {
    pf_counter_inc(kif->lcounters[LCNT_SRCSTATES]);
    return -1;
  }
  return 0;
}

// A node made for a packet that then got no state.
void pf_src_node_release_unused(pfi_kif* kif, pf_src_node* n, bool pending) {
  if (!n) return;
  mtx_lock(TreeLock(kif));
  if (pending && n->pending) n->pending--;
  // Another packet may have marked the node or added a state meanwhile, so it goes only when
  // nothing counts on it.
  if (n->states == 0 && n->conn == 0 && n->pending == 0 && kif->src_tree.find(n) == n) {
    kif->src_tree.remove(n);
    if (n->rule && n->rule->src_nodes) n->rule->src_nodes--;
    pf_counter_inc(kif->scounters[SCNT_SRC_NODE_REMOVALS]);
    kif->src_nodes--;
    mtx_unlock(TreeLock(kif));
    uma_zfree(pf_src_tree_pl, n);
    return;
  }
  mtx_unlock(TreeLock(kif));
}

// Turns the pending mark into a counted state under one hold of the lock, so the purge cannot find
// the node with neither.
void pf_src_node_add_state(pfi_kif* kif, pf_state* s, pf_src_node* sn) {
  mtx_lock(TreeLock(kif));
  sn->states++;
  if (sn->pending) sn->pending--;
  mtx_unlock(TreeLock(kif));
  s->src_node = sn;
}

// Undoes what the state added to its nodes. The last state to leave starts the expiry time, and
// the purge frees the node later.
void pf_src_tree_remove_state(pf_state* s) {
  pfi_kif* kif = s->kif;
  uint32_t expire = Now() + kif->default_rule.timeout[PFTM_SRC_NODE];
  auto* sn = static_cast<pf_src_node*>(s->src_node);
  auto* nsn = static_cast<pf_src_node*>(s->nat_src_node);
  mtx_lock(TreeLock(kif));
  if (sn) {
    pf_state_peer* side = s->direction == PF_OUT ? &s->src : &s->dst;
    // tcp_est is set by pf_src_connlimit when it counts the connection, so a state that never got
    // that far lowers nothing.
    if (s->proto == IPPROTO_TCP && side->tcp_est && sn->conn) sn->conn--;
    if (sn->states && --sn->states == 0) sn->expire = expire;
  }
  // One node may serve both roles and is then lowered once.
  if (nsn && nsn != sn) {
    if (nsn->states && --nsn->states == 0) nsn->expire = expire;
  }
  mtx_unlock(TreeLock(kif));
  s->src_node = s->nat_src_node = nullptr;
}

int pf_purge_expired_src_nodes(pfi_kif* kif, int force) {
  uint32_t now = Now();
  mtx_lock(TreeLock(kif));
  for (pf_src_node* n = kif->src_tree.min(); n;) {
    // Taken first, because n may be freed below.
    pf_src_node* next = pf_src_tree::next(n);
    // Only nodes without states go; the forced purge takes them whatever
    // their expiry.
    if (n->states == 0 && (force || (n->pending == 0 && n->expire <= now))) {
      if (pf_rule* r = n->rule) {
        // A rule that outlived its commit for its nodes goes with the last.
        if (r->src_nodes && __atomic_sub_fetch(&r->src_nodes, 1u, __ATOMIC_SEQ_CST) == 0 &&
            atomic_load(&r->states) == 0) {
          // Takes deferred_lock inside the tree lock, so nothing may take the two in the opposite
          // order. The rule is queued here and freed later by pf_free_released_rules.
          pf_rule_unused(kif, r);
        }
      }
      kif->src_tree.remove(n);
      pf_counter_inc(kif->scounters[SCNT_SRC_NODE_REMOVALS]);
      kif->src_nodes--;
      uma_zfree(pf_src_tree_pl, n);
    }
    n = next;
  }
  mtx_unlock(TreeLock(kif));
  return 1;
}

// Counts a TCP connection against its source and enforces the limits of the state's rule. Returns
// 1 if the state was marked for removal, 0 if it may go on.
int pf_src_connlimit(pfi_kif* kif, pf_state* s) {
  if (s->state_flags2 & PFSTATE2_SYNCACHE) pf_syncache_delete_state(kif, s);
  if (s->state_flags2 & PFSTATE2_HALF_OPEN) {
    // Clearing the flag hands the flood count back once; pf_free_state would otherwise lower it
    // again.
    s->state_flags2 &= uint8_t(~PFSTATE2_HALF_OPEN);
    uint32_t cur = atomic_load(&kif->flood_count[PF_FLOOD_TCP]);
    while (cur > 0 && !__atomic_compare_exchange_n(&kif->flood_count[PF_FLOOD_TCP], &cur, cur - 1, false,
                                                   __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
  }
  auto* sn = static_cast<pf_src_node*>(s->src_node);
  if (!sn) return 0;
  pf_rule* r = s->rule;
  pf_state_peer* side = s->direction == PF_OUT ? &s->src : &s->dst;
  mtx_lock(TreeLock(kif));
  sn->conn++;
  side->tcp_est = 1;
  pf_add_threshold(&sn->conn_rate);
  // The connection is already counted, hence the strict test: with a limit of 10, the eleventh
  // trips.
  bool over_conn = r && r->max_src_conn && r->max_src_conn < sn->conn;
  bool over_rate = r && r->max_src_conn_rate.limit && pf_check_threshold(&sn->conn_rate);
  mtx_unlock(TreeLock(kif));
  if (over_conn) pf_counter_inc(kif->lcounters[LCNT_SRCCONN]);
  if (over_rate) pf_counter_inc(kif->lcounters[LCNT_SRCCONNRATE]);
  if (!over_conn && !over_rate) return 0;
  // Frees nothing: a PFTM_PURGE state counts as expired at once, and the state purge unlinks it.
  auto kill = [](pf_state* x) {
    pf_set_timeout(x, PFTM_PURGE);
    x->src.state = x->dst.state = TCPS_CLOSED;
  };
  if (!r->overload_tbl) {
    kill(s);
    return 1;
  }
  bool msg = pf_dbg(kif, PF_DBG_TCP, 4);
  pf_counter_inc(kif->lcounters[LCNT_OVERLOAD_TABLE]);
  if (msg) {
    printf("%s: blocking address ", "pf_src_connlimit");
    pf_print_host(&sn->addr, 0, sn->af);
  }
  auto* e = static_cast<pf_overload_entry*>(malloc(sizeof(pf_overload_entry), M_TEMP, M_NOWAIT | M_ZERO));
  // If the allocation fails, the address misses the table, but the flush and the kill still
  // happen.
  if (e) {
    e->kt = r->overload_tbl->root ? r->overload_tbl->root : r->overload_tbl;
    pf_addrcpy(&e->addr, &sn->addr, sn->af);
    e->af = sn->af;
    e->tzero = uint64_t(pf_time_second());
    // The table needs pfr_global_lock, so the packet path just queues the address for
    // pf_apply_overloads.
    mtx_lock(&kif->deferred_lock);
    kif->overloads.insert_tail(e);
    mtx_unlock(&kif->deferred_lock);
  }
  if (r->flush) {
    pf_counter_inc(kif->lcounters[LCNT_OVERLOAD_FLUSH]);
    uint32_t killed = 0;
    mtx_lock(&kif->state_list_lock);
    for (pf_state* st = kif->state_list.first; st; st = kif->state_list.next(st)) {
      // The triggering state is left for the end of the function.
      if (st == s || st->af != sn->af) continue;
      const pf_addr* a = s->direction == PF_OUT ? &st->lan.addr : &st->ext.addr;
      if (pf_addr_compare(a, &sn->addr, sn->af) != 0) continue;
      // Without bit 2 in flush, only states of this same rule are killed.
      if (st->rule != r && !(r->flush & 2)) continue;
      kill(st);
      ++killed;
    }
    mtx_unlock(&kif->state_list_lock);
    if (msg) printf(", %u states killed", killed);
  }
  if (msg) printf("\n");
  kill(s);
  return 1;
}

bool pf_overloads_pending(pfi_kif* kif) {
  mtx_lock(&kif->deferred_lock);
  bool any = !kif->overloads.empty();
  mtx_unlock(&kif->deferred_lock);
  return any;
}

// Takes entries off one at a time and drops deferred_lock before the table work, so packets can go
// on queueing. Pass table_locked if pfr_global_lock is already held for writing.
void pf_apply_overloads(pfi_kif* kif, bool table_locked) {
  for (;;) {
    mtx_lock(&kif->deferred_lock);
    pf_overload_entry* e = kif->overloads.first;
    if (e) kif->overloads.remove(e);
    mtx_unlock(&kif->deferred_lock);
    if (!e) return;
    pfr_addr p;
    memset(&p, 0, sizeof p);
    p.pfra_af = e->af;
    p.pfra_net = e->af == PF_AF_INET ? 32 : 128;
    pf_addrcpy(&p.pfra_u.a, &e->addr, e->af);
    if (!table_locked) rw_wlock(&pfr_global_lock);
    // A source can be queued several times before this runs; an address already in the table is
    // skipped.
    if (!pfr_lookup_addr(e->kt, &p, 1)) {
      pfr_kentry* ke = pfr_create_kentry(&p, 0);
      if (ke && pfr_ensure_kentry_ready(e->kt, &p, e->af)) {
        pfr_kentryworkq q;
        q.push_tail(ke);
        pfr_insert_kentries(kif, e->kt, &q, e->tzero);
      } else if (ke) {
        // The entry did not reach the table, so it is still ours to free.
        pfr_destroy_kentry(ke);
      }
    }
    if (!table_locked) rw_wunlock(&pfr_global_lock);
    free(e, M_TEMP);
  }
}

// Discards the queued addresses without touching their tables.
void pf_drop_overloads(pfi_kif* kif) {
  mtx_lock(&kif->deferred_lock);
  while (pf_overload_entry* e = kif->overloads.first) {
    kif->overloads.remove(e);
    free(e, M_TEMP);
  }
  mtx_unlock(&kif->deferred_lock);
}

// ---- rate of state creation -------------------------------------------------------------

namespace {

bool InWindow(const pfi_kif* kif, uint64_t now) {
  if (kif->cps_window_end > kif->cps_window_start) return now < kif->cps_window_end;
  // The end has wrapped past zero: with a start 10 below the wrap and a length of 30, the end is
  // 20, so 5 is inside and 25 is outside.
  return now >= kif->cps_window_start || now < kif->cps_window_end;
}

}  // namespace

// Takes id_lock itself, so pf_insert_state calls it after letting that lock go.
void pf_cps_add(pfi_kif* kif) {
  uint32_t cur = __atomic_add_fetch(&kif->conn_cur, 1, __ATOMIC_RELAXED);
  uint32_t peak = __atomic_load_n(&kif->conn_peak, __ATOMIC_RELAXED);
  // A failed exchange reloads peak, and the loop ends once another thread has stored a value at
  // least as high.
  while (cur > peak && !__atomic_compare_exchange_n(&kif->conn_peak, &peak, cur, false, __ATOMIC_RELAXED,
                                                    __ATOMIC_RELAXED)) {
  }
  uint64_t now = pf_timer_cycles();
  mtx_lock(&kif->id_lock);
  if (!InWindow(kif, now)) {
    if (kif->cps_window_count > kif->cps_max_recent) kif->cps_max_recent = kif->cps_window_count;
    if (kif->cps_window_count > kif->cps_max) kif->cps_max = kif->cps_window_count;
    uint32_t closed = kif->cps_window_count;
    kif->cps_window_start += kif->cps_window_len;
    kif->cps_window_end += kif->cps_window_len;
    // The window moves on by one length. From 0..100, an arrival at 150 lands in 100..200 and the
    // closed count becomes the last one; an arrival at 250 skipped a window, so a new one starts
    // at 250 and the last count is 0.
    if (InWindow(kif, now)) {
      kif->cps_last = closed;
    } else {
      kif->cps_window_start = now;
      kif->cps_window_end = now + kif->cps_window_len;
      kif->cps_last = 0;
    }
    kif->cps_window_count = 0;
  }
  kif->cps_window_count++;
  kif->cps_total++;
  mtx_unlock(&kif->id_lock);
}

void pf_cps_del(pfi_kif* kif) {
  uint32_t cur = __atomic_load_n(&kif->conn_cur, __ATOMIC_RELAXED);
  // Stops at zero rather than wrapping round.
  while (cur > 0 && !__atomic_compare_exchange_n(&kif->conn_cur, &cur, cur - 1, false, __ATOMIC_RELAXED,
                                                 __ATOMIC_RELAXED)) {
  }
}

// Reading starts a new period: the total, the average, the recent maximum and the last count are
// cleared, while cps_max and the connection peak stay.
void pf_cps_get(pfi_kif* kif, uint32_t* out) {
  uint64_t now = pf_timer_cycles();
  mtx_lock(&kif->id_lock);
  uint64_t len = kif->cps_window_len ? kif->cps_window_len : 1;
  if (now >= kif->cps_last_read) {
    // Whole windows since the last read, at least one: with a length of 100, 350 cycles make 3
    // windows, so a total of 12 averages 4.
    uint64_t windows = (now - kif->cps_last_read) / len;
    kif->cps_avg = uint32_t(kif->cps_total / (windows ? windows : 1));
  }
  // Windows close only when a state is added, so after a quiet spell the stored count is stale and
  // 0 is reported.
  out[0] = now >= kif->cps_window_end + len ? 0 : kif->cps_last;
  out[1] = kif->cps_max_recent;
  out[2] = kif->cps_avg;
  out[3] = kif->cps_max;
  out[4] = __atomic_load_n(&kif->conn_cur, __ATOMIC_RELAXED);
  out[5] = __atomic_load_n(&kif->conn_peak, __ATOMIC_RELAXED);
  kif->cps_total = 0;
  kif->cps_max_recent = 0;
  kif->cps_avg = 0;
  kif->cps_last = 0;
  kif->cps_last_read = now;
  mtx_unlock(&kif->id_lock);
}

}  // namespace lumo
