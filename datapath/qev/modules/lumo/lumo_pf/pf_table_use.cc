// Tables as rules, pools and the spoofguard use them: binding a rule's table
// address (local or global tables), matching and counting on the packet
// path, choosing pool members, load-balancer health, and the spoofguard
// table of a filter.
//
// Packet paths read a table under the instance's rules lock held shared.
// Tables shared with other instances (pfi_all's) and tables the packet path
// adds to (overload tables) are also read under pfr_global_lock shared;
// their writers hold it exclusively.
#include <cerrno>
#include <cstring>

#include "pf_table.h"

namespace lumo {

namespace {

bool Trace(pfi_kif* kif, int component) { return kif && pf_dbg(kif, component, 5); }

int AfBits(uint8_t af) { return af == PF_AF_INET ? 32 : af == PF_AF_INET6 ? 128 : af == PF_AF_LINK ? 48 : 0; }

// Number of guards this thread holds that asked for the lock. The outermost takes and releases it,
// so a function that holds a guard can call another that makes its own.
thread_local int global_read_depth = 0;

// Shared read of a table that writers outside this instance's rules lock
// may change.
class TableRead : public PfrGlobalRead {
 public:
  explicit TableRead(const pfr_ktable* kt) : PfrGlobalRead(kt && (kt->is_global || kt->overload_refs)) {}
};

radix_node_head* HeadOf(const pfr_ktable* kt, uint8_t af) {
  switch (af) {
    case PF_AF_INET:
      return kt->ip4;
    case PF_AF_INET6:
      return kt->ip6;
    case PF_AF_LINK:
      return kt->eth;
    default:
      return nullptr;
  }
}

// The best-matching entry, negated or not.  A host entry is the best
// match of its address; without networks there is no other.
pfr_kentry* BestMatch(const pfr_ktable* kt, const pf_addr* a, uint8_t af) {
  radix_node_head* h = HeadOf(kt, af);
  if (!h) return nullptr;
  uint8_t key[28];
  pfr_make_key(key, af, a);
  if ((af == PF_AF_INET || af == PF_AF_INET6) && !kt->hosts_off) {
    if (pfr_kentry* host = kt->hosts.find(key)) return host;
    if (kt->masked == 0) return nullptr;
  }
  radix_node* rn = rn_match(key, h);
  // rn_match can end at the tree's own root nodes, which are not entries; the cast below would
  // make an entry of them.
  if (!rn || (rn->rn_flags & RNF_ROOT)) return nullptr;
  return reinterpret_cast<pfr_kentry*>(rn);
}

// A /24 in IPv4 is a network (24 < 32), a /32 is a host. Host-only steps such as connection counts
// and health ask this first.
bool IsNetwork(const pfr_kentry* ke) { return ke->net < AfBits(ke->af); }

void EntryAddr(const pfr_kentry* ke, pf_addr* a) {
  memset(a, 0, sizeof *a);
  switch (ke->af) {
    case PF_AF_INET:
      memcpy(a, ke->key + 4, 4);
      break;
    case PF_AF_INET6:
      memcpy(a, ke->key + 8, 16);
      break;
    case PF_AF_LINK:
      memcpy(a, ke->key + 2, 6);
      break;
  }
}

void EntryMask(const pfr_kentry* ke, pf_addr* m) {
  uint8_t key[28];
  pfr_prepare_network(key, ke->af, ke->net);
  memset(m, 0, sizeof *m);
  switch (ke->af) {
    case PF_AF_INET:
      memcpy(m, key + 4, 4);
      break;
    case PF_AF_INET6:
      memcpy(m, key + 8, 16);
      break;
    case PF_AF_LINK:
      memcpy(m, key + 2, 6);
      break;
  }
}

// An empty anchor in the record means a table of the main ruleset, and Attach decides on it
// whether a root is needed. The zeroed record terminates a name cut at PFR_NAME_MAX.
void BuildTableRecord(pfr_table* tbl, const pf_ruleset* rs, const char* name) {
  memset(tbl, 0, sizeof *tbl);
  size_t n = strnlen(name, PFR_NAME_MAX);
  memcpy(tbl->pfrt_name, name, n);
  if (rs && rs->anchor) hxk_Strlcpy(tbl->pfrt_anchor, rs->anchor->path, sizeof tbl->pfrt_anchor);
}

void Reference(pfi_kif* kif, pfr_ktable* kt) {
  if (kt->rule_refs++ == 0) pfr_setflags_ktable(kif, kt, kt->t.pfrt_flags | PFR_TFLAG_REFERENCED);
}

bool GlobalTables(const pfi_kif* kif) { return kif != pfi_all && (kif->flags & PF_KIF_FLAG_GLOBAL_TABLES); }

}  // namespace

// ---- binding ----------------------------------------------------------------------------

int pfr_kif_ktbp_compare(const pfr_kif_ktbp* a, const pfr_kif_ktbp* b) {
  // Compared as integers because C++ leaves the result of < on pointers to unrelated objects
  // unspecified. The instance decides first, then the anchor.
  uintptr_t x = reinterpret_cast<uintptr_t>(a->kif), y = reinterpret_cast<uintptr_t>(b->kif);
  if (x != y) return x < y ? -1 : 1;
  x = reinterpret_cast<uintptr_t>(a->anchor);
  y = reinterpret_cast<uintptr_t>(b->anchor);
  return x < y ? -1 : x > y ? 1 : 0;
}

pfr_ktable* pfr_ktbp_lookup(pfr_ktable* global, pfi_kif* kif, pf_anchor* anchor) {
  if (!global) return nullptr;
  pfr_kif_ktbp key{};
  key.kif = kif;
  key.anchor = anchor;
  pfr_kif_ktbp* b = global->ktbp.find(&key);
  return b ? b->table : nullptr;
}

// Records on the global root which table of this instance and anchor stands for it, so
// pfr_ktbp_lookup can go from the root to that table. Returns 0 without a record when there is
// nothing global to bind; ENOSPC means the pair is bound already.
int pfr_register_ktbp(pfi_kif* kif, pfr_ktable* kt, pf_anchor* anchor) {
  bool msg = Trace(kif, PF_DBG_TABLE);
  if (kif == pfi_all) {
    if (msg) printf("%s : global kif. do nothing\n", "pfr_register_ktbp");
    return 0;
  }
  pfr_ktable* root = kt->root;
  if (!root || !root->is_global) {
    if (msg) printf("%s : root table is not global. do nothing\n", "pfr_register_ktbp");
    return 0;
  }
  auto* b = static_cast<pfr_kif_ktbp*>(malloc(sizeof(pfr_kif_ktbp), M_RTABLE, M_NOWAIT | M_ZERO));
  if (!b) {
    if (msg) printf("%s : failed to allocate memory for ktbp\n", "pfr_register_ktbp");
    return ENOMEM;
  }
  b->kif = kif;
  b->anchor = anchor;
  b->table = kt;
  if (root->ktbp.insert(b)) {
    free(b, M_RTABLE);
    return ENOSPC;
  }
  if (msg) {
    printf("%s : register ktbp %s(%p) for kif %p anchor %p\n", "pfr_register_ktbp", root->t.pfrt_name, (void*)kt,
           (void*)kif, (void*)anchor);
  }
  return 0;
}

void pfr_unregister_ktbp(pfi_kif* kif, pfr_ktable* kt, pf_anchor* anchor) {
  bool msg = Trace(kif, PF_DBG_TABLE);
  if (kif == pfi_all) {
    if (msg) printf("%s : global kif. do nothing\n", "pfr_unregister_ktbp");
    return;
  }
  pfr_ktable* root = kt->root;
  if (!root || !root->is_global) {
    if (msg) printf("%s : root table. NULL or not global\n", "pfr_unregister_ktbp");
    return;
  }
  pfr_kif_ktbp key{};
  key.kif = kif;
  key.anchor = anchor;
  pfr_kif_ktbp* b = root->ktbp.find(&key);
  if (!b) {
    if (msg) printf("%s : failed to find ktbp\n", "pfr_unregister_ktbp");
    return;
  }
  root->ktbp.remove(b);
  if (msg) {
    printf("%s : unregister ktbp %s(%p) for kif %p anchor %p\n", "pfr_unregister_ktbp", root->t.pfrt_name,
           (void*)kt, (void*)kif, (void*)anchor);
  }
  free(b, M_RTABLE);
}

int pfr_mutate_table(pfi_kif* kif, pfr_ktable* kt) {
  // Renames kt by putting '#' in front, which frees its name for a new table while rules bound to
  // it keep their pointer. "web" becomes "#web"; a name of 37 characters loses its last. Returns
  // -1 if the new name is taken.
  pfr_table moved = kt->t;
  // '#' in front marks a table moved out of the way; the name keeps 37
  // characters at most.
  memmove(moved.pfrt_name + 1, moved.pfrt_name, PFR_NAME_MAX - 1);
  moved.pfrt_name[0] = '#';
  moved.pfrt_name[PFR_NAME_MAX] = '\0';
  if (pfr_lookup_table(kif, &moved)) {
    printf("table %s already exists!\n", moved.pfrt_name);
    return -1;
  }
  // The name is part of the tree's order, so the table leaves the tree under the old name and
  // enters under the new one. Changing it in place could leave it where a lookup does not find it.
  kif->tables.remove(kt);
  memcpy(kt->t.pfrt_name, moved.pfrt_name, sizeof kt->t.pfrt_name);
  kif->tables.insert(kt);
  return 0;
}

namespace {

// Finds or makes the table and takes one reference on it. An anchor's table also needs a root, the
// table of the same name without an anchor, which pfr_active_table falls back to. A new table is
// inserted last, so the failures before that can simply destroy it.
pfr_ktable* Attach(pfi_kif* kif, pf_ruleset* rs, const char* name, bool local_only) {
  const char* fn = local_only ? "pfr_attach_table_local" : "pfr_attach_table";
  bool cfg = Trace(kif, PF_DBG_CONFIG);
  if (Trace(kif, PF_DBG_TABLE)) printf("%s: %s\n", fn, name);
  pfr_table tbl;
  BuildTableRecord(&tbl, rs, name);
  bool global = !local_only && GlobalTables(kif);
  pfr_ktable* kt = pfr_lookup_table(kif, &tbl);
  if (kt && !local_only && tbl.pfrt_anchor[0]) {
    if (!kt->root) {
      printf("table %s has no root entry\n", tbl.pfrt_name);
      return nullptr;
    }
    if (cfg) printf(global ? "%s: Global table enabled\n" : "%s: Global table disabled\n", fn);
    // The instance has switched between local and global roots since this table was made. It is
    // moved aside and a fresh one is built below with the right root.
    if (bool(kt->root->is_global) != global) {
      if (cfg) printf(global ? "%s: Mutate local table to global table\n" : "%s: Mutate global table to local table\n", fn);
      if (pfr_mutate_table(kif, kt)) return nullptr;
      kt = nullptr;
    }
  }
  if (!kt) {
    kt = pfr_create_ktable(kif, &tbl, uint64_t(pf_time_second()), 1);
    if (!kt) {
      printf("%s: Failed to create ktable\n", fn);
      return nullptr;
    }
    if (tbl.pfrt_anchor[0]) {
      pfr_table rtbl;
      BuildTableRecord(&rtbl, nullptr, name);
      pfr_ktable* root;
      if (global) {
        // A global root must exist already; a missing local one is created further down.
        root = pfi_all ? pfr_lookup_table(pfi_all, &rtbl) : nullptr;
        if (!root) {
          pfr_destroy_ktable(kif, kt, 0);
          return nullptr;
        }
      } else {
        root = pfr_lookup_table(kif, &rtbl);
        if (!root) {
          root = pfr_create_ktable(kif, &rtbl, uint64_t(pf_time_second()), 1);
          if (!root) {
            printf("%s: Failed to create ktable for ROOT_USE\n", fn);
            pfr_destroy_ktable(kif, kt, 0);
            return nullptr;
          }
          pfr_insert_ktable(kif, root);
        }
      }
      kt->root = root;
    }
    if (kt->root && kt->root->is_global) {
      if (!kt->rs || !kt->rs->anchor) {
        printf("%s : anchor not initialized\n", fn);
        pfr_destroy_ktable(kif, kt, 0);
        return nullptr;
      }
      if (pfr_register_ktbp(kif, kt, kt->rs->anchor)) {
        printf("%s : failed to register ktbp\n", fn);
        pfr_destroy_ktable(kif, kt, 0);
        return nullptr;
      }
    }
    pfr_insert_ktable(kif, kt);
  }
  Reference(kif, kt);
  return kt;
}

}  // namespace

PfrGlobalRead::PfrGlobalRead(bool take) : held_(take) {
  if (held_ && global_read_depth++ == 0) rw_rlock(&pfr_global_lock);
}

PfrGlobalRead::~PfrGlobalRead() {
  if (held_ && --global_read_depth == 0) rw_runlock(&pfr_global_lock);
}

pfr_ktable* pfr_attach_table(pfi_kif* kif, pf_ruleset* rs, const char* name) { return Attach(kif, rs, name, false); }

pfr_ktable* pfr_attach_table_local(pfi_kif* kif, pf_ruleset* rs, const char* name) {
  return Attach(kif, rs, name, true);
}

// The counterpart of Attach: gives back one reference. The table is not destroyed here, and a
// count already at 0 is reported and left alone.
void pfr_detach_table(pfi_kif* kif, pfr_ktable* kt) {
  if (Trace(kif, PF_DBG_TABLE)) printf("%s: %s\n", "pfr_detach_table", kt->t.pfrt_name);
  if (kt->rule_refs < 1) {
    printf("pfr_detach_table: refcount = %d.\n", int(kt->rule_refs));
    return;
  }
  if (--kt->rule_refs == 0) pfr_setflags_ktable(kif, kt, kt->t.pfrt_flags & ~PFR_TFLAG_REFERENCED);
}

int pf_tbladdr_setup(pfi_kif* kif, pf_ruleset* rs, pf_addr_wrap* aw) {
  if (aw->type != PF_ADDR_TABLE) return 0;
  aw->v.tblname[PFR_NAME_MAX] = '\0';
  aw->p.tbl = pfr_attach_table(kif, rs, aw->v.tblname);
  return aw->p.tbl ? 0 : 1;
}

int pf_tbladdr_setup_local(pfi_kif* kif, pf_ruleset* rs, pf_addr_wrap* aw) {
  if (aw->type != PF_ADDR_TABLE) return 0;
  aw->v.tblname[PFR_NAME_MAX] = '\0';
  aw->p.tbl = pfr_attach_table_local(kif, rs, aw->v.tblname);
  return aw->p.tbl ? 0 : 1;
}

void pf_tbladdr_remove(pfi_kif* kif, pf_addr_wrap* aw) {
  if (aw->type != PF_ADDR_TABLE || !aw->p.tbl) return;
  pfr_detach_table(kif, aw->p.tbl);
  aw->p.tbl = nullptr;
}

// Checks that a bound table's root is of the kind the instance's setting now asks for, which can
// differ once the setting changes after the binding. -1 reports a mismatch; nothing is repaired.
int pf_verify_tbladdr(pfi_kif* kif, const pf_addr_wrap* aw) {
  if (aw->type != PF_ADDR_TABLE || !aw->p.tbl) return 0;
  const pfr_ktable* kt = aw->p.tbl;
  if (!kt->root) {
    printf("%s: table %s has no backup\n", "pf_verify_tbladdr", kt->t.pfrt_name);
    return -1;
  }
  bool global = GlobalTables(kif);
  if (global && !kt->root->is_global) {
    printf("%s: table %s has local backup\n", "pf_verify_tbladdr", kt->t.pfrt_name);
    return -1;
  }
  if (!global && kt->root->is_global) {
    printf("%s: table %s has global backup\n", "pf_verify_tbladdr", kt->t.pfrt_name);
    return -1;
  }
  return 0;
}

namespace {

// Counts what a packet would be matched against, so an inactive table answers for its root. -1
// stands for neither being active.
uint32_t CopyoutCount(const pfr_ktable* kt) {
  if (!(kt->t.pfrt_flags & PFR_TFLAG_ACTIVE) && kt->root) kt = kt->root;
  return (kt->t.pfrt_flags & PFR_TFLAG_ACTIVE) ? uint32_t(kt->cnt) : uint32_t(-1);
}

}  // namespace

void pf_tbladdr_copyout(pf_addr_wrap* aw) {
  if (aw->type != PF_ADDR_TABLE || !aw->p.tbl) return;
  // Count and pointer share storage: afterwards the wrapper no longer leads to its table and
  // cannot be used to detach it, so this belongs on a copy of the rule.
  aw->p.tblcnt = CopyoutCount(aw->p.tbl);
}

// The same for a wrapper given as raw bytes, with the type at 38 and the pointer at 40. The full
// eight bytes are replaced, and -1 arrives as 4294967295 since the count is 32 bits wide.
void pf_tbladdr_copyout_v6(uint8_t* wrapper) {
  if (wrapper[38] != PF_ADDR_TABLE) return;
  pfr_ktable* kt;
  memcpy(&kt, wrapper + 40, sizeof kt);
  if (!kt) return;
  uint64_t cnt = CopyoutCount(kt);
  memcpy(wrapper + 40, &cnt, sizeof cnt);
}

// Returns 1 on success and 0 on failure, the reverse of pf_tbladdr_setup.
int pf_tblprofile_setup(pfi_kif* kif, pf_ruleset* rs, pf_rule_profile* p) {
  p->name[PFR_NAME_MAX] = '\0';
  p->tbl = pfr_attach_table(kif, rs, p->name);
  if (!p->tbl) {
    printf("%s: failed to attach profile %s", "pf_tblprofile_setup", p->name);
    return 0;
  }
  return 1;
}

void pf_tblprofile_remove(pfi_kif* kif, pf_rule_profile* p) {
  if (!p->tbl) {
    printf("%s: profile is NULL", "pf_tblprofile_remove");
    return;
  }
  pfr_detach_table(kif, p->tbl);
  p->tbl = nullptr;
}

// ---- matching and statistics --------------------------------------------------------------

pfr_ktable* pfr_active_table(pfr_ktable* kt) {
  if (!kt) return nullptr;
  if (!(kt->t.pfrt_flags & PFR_TFLAG_ACTIVE) && kt->root) kt = kt->root;
  return (kt->t.pfrt_flags & PFR_TFLAG_ACTIVE) ? kt : nullptr;
}

// A negated best match counts as no match. With a /8 and a negated /16 inside it, an address in
// the /16 gives 0 and one elsewhere in the /8 gives 1. A family that is none of the three counts
// as a miss.
int pfr_match_addr(pfr_ktable* kt, const pf_addr* a, uint8_t af) {
  kt = pfr_active_table(kt);
  if (!kt) return 0;
  bool match = false;
  if (af == PF_AF_INET || af == PF_AF_INET6 || af == PF_AF_LINK) {
    TableRead guard(kt);
    pfr_kentry* ke = BestMatch(kt, a, af);
    match = ke && !ke->neg;
  }
  pf_counter_inc(match ? kt->match : kt->nomatch);
  return match ? 1 : 0;
}

// The guard ends on return. For a shared or overload table, a caller that keeps using the entry
// needs its own guard around the call, which the nesting count permits.
pfr_kentry* pfr_match_addr_ke(pfr_ktable* kt, const pf_addr* a, uint8_t af) {
  kt = pfr_active_table(kt);
  if (!kt) return nullptr;
  TableRead guard(kt);
  pfr_kentry* ke = BestMatch(kt, a, af);
  return ke && !ke->neg ? ke : nullptr;
}

pfr_kentry* pfr_find_kentry_from_pf_addr(pfr_ktable* kt, const pf_addr* a, uint8_t af) {
  kt = pfr_active_table(kt);
  if (!kt) return nullptr;
  TableRead guard(kt);
  return BestMatch(kt, a, af);
}

namespace {

// Counters are made on first use; two packets may race to make them.
pfr_kcounters* Counters(pfr_kentry* ke, bool alloc) {
  // The acquire pairs with the exchange below, so a thread that sees the pointer also sees the
  // zeroed counters.
  pfr_kcounters* c = __atomic_load_n(&ke->counters, __ATOMIC_ACQUIRE);
  if (c || !alloc) return c;
  auto* fresh = static_cast<pfr_kcounters*>(malloc(sizeof(pfr_kcounters), M_TEMP, M_NOWAIT | M_ZERO));
  if (!fresh) return nullptr;
  pfr_kcounters* expected = nullptr;
  if (__atomic_compare_exchange_n(&ke->counters, &expected, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    return fresh;
  }
  free(fresh, M_TEMP);
  return expected;
}

}  // namespace

void pfr_update_stats(pfi_kif* kif, pfr_ktable* kt, const pf_addr* a, uint8_t af, uint64_t len, int dir_out,
                      int op_pass, int notrule, int alloc_counters, int count_conn) {
  kt = pfr_active_table(kt);
  if (!kt || (kt->t.pfrt_flags & PFR_TFLAG_NOSTATS)) return;
  // A table with the counters flag counts whatever the instance's setting is, and makes missing
  // counters itself. Otherwise the setting must be on, and the caller decides whether counters are
  // made.
  bool always = kt->t.pfrt_flags & PFR_TFLAG_COUNTERS;
  if (!always && !(kif->flags & PF_KIF_FLAG_ADDRSET_STATS_ENABLE)) return;
  bool alloc = always || alloc_counters;
  if (af != PF_AF_INET && af != PF_AF_INET6 && af != PF_AF_LINK) return;
  TableRead guard(kt);
  pfr_kentry* ke = BestMatch(kt, a, af);
  // A negated entry counts just for a caller that passes notrule, a plain one for a caller that
  // does not. op_pass is an index into the counters, so values above 1 stop here.
  if (!ke || ke->neg != (notrule ? 1 : 0) || op_pass > 1) return;
  pfr_kcounters* c = Counters(ke, alloc);
  if (!c) return;
  int d = dir_out ? 1 : 0;
  __atomic_fetch_add(&c->packets[d][op_pass], 1, __ATOMIC_RELAXED);
  __atomic_fetch_add(&c->bytes[d][op_pass], len, __ATOMIC_RELAXED);
  if (count_conn) pfr_inc_tcp_conn(kif, ke);
}

void pfr_inc_tcp_conn(pfi_kif*, pfr_kentry* ke) {
  if (!ke || IsNetwork(ke)) return;
  pfr_kcounters* c = __atomic_load_n(&ke->counters, __ATOMIC_ACQUIRE);
  if (!c) return;
  uint32_t cur = __atomic_add_fetch(&c->tcp_conn_cur, 1, __ATOMIC_RELAXED);
  uint32_t max = __atomic_load_n(&c->tcp_conn_max, __ATOMIC_RELAXED);
  // A failed exchange loads the newer maximum. With cur 6 and max 4, another packet may set 5, and
  // the loop tries again against 5; had it set 7, the loop would end.
  while (cur > max && !__atomic_compare_exchange_n(&c->tcp_conn_max, &max, cur, false, __ATOMIC_RELAXED,
                                                   __ATOMIC_RELAXED)) {
  }
}

void pfr_dec_tcp_conn(pfi_kif*, pfr_ktable* kt, const pf_addr* a, uint8_t af) {
  kt = pfr_active_table(kt);
  if (!kt) return;
  TableRead guard(kt);
  pfr_kentry* ke = BestMatch(kt, a, af);
  if (!ke || IsNetwork(ke)) return;
  pfr_kcounters* c = __atomic_load_n(&ke->counters, __ATOMIC_ACQUIRE);
  if (!c) return;
  uint32_t cur = __atomic_load_n(&c->tcp_conn_cur, __ATOMIC_RELAXED);
  // Stops at 0, since a connection may have begun before the entry had counters and was then not
  // counted. A plain subtraction would wrap to 4294967295.
  while (cur > 0 && !__atomic_compare_exchange_n(&c->tcp_conn_cur, &cur, cur - 1, false, __ATOMIC_RELAXED,
                                                 __ATOMIC_RELAXED)) {
  }
}

// ---- pools ------------------------------------------------------------------------------------

namespace {

radix_node_head* FamilyHead(const pfr_ktable* kt, uint8_t af) { return HeadOf(kt, af); }

// Finds the entry by a walk over the tree, so the cost grows with the table, and a caller stepping
// idx walks anew each time. Null means that idx is past the last entry or the family has no tree.
pfr_kentry* ByIdx(const pfr_ktable* kt, int idx, uint8_t af) {
  radix_node_head* h = FamilyHead(kt, af);
  if (!h || idx < 0) return nullptr;
  pfr_walktree w{};
  w.op = PFRW_POOL_GET;
  w.cnt = idx;
  rn_walktree(h, pfr_walk, &w);
  return w.u.kentry;
}

void PoolMask(pf_addr* out, const pf_addr* raddr, const pf_addr* rmask, const pf_addr* saddr, uint8_t af) {
  int words = af == PF_AF_INET ? 1 : af == PF_AF_INET6 ? 4 : 0;
  for (int i = 0; i < words; ++i) {
    out->addr32[i] = (raddr->addr32[i] & rmask->addr32[i]) | (saddr->addr32[i] & ~rmask->addr32[i]);
  }
}

void AddrInc(pf_addr* a, uint8_t af) {
  if (af == PF_AF_INET) {
    a->addr32[0] = pf_htonl(pf_ntohl(a->addr32[0]) + 1);
  } else if (af == PF_AF_INET6) {
    for (int i = 3; i >= 0; --i) {
      uint32_t v = pf_ntohl(a->addr32[i]) + 1;
      a->addr32[i] = pf_htonl(v);
      if (v) break;
    }
  }
}

// Weighs a block by its number of addresses, up to a limit: a /32 in IPv4 weighs 1, a /28 weighs
// 16, and a block with 16 or more host bits PFR_MAX_POOL_WEIGHT.
uint32_t Weight(const pfr_kentry* ke) {
  int host = AfBits(ke->af) - ke->net;
  if (host <= 0) return 1;
  if (host >= 16) return PFR_MAX_POOL_WEIGHT;
  return 1u << host;
}

// WeightWalk runs twice over the tree with this: first to add up sum, then with pick set and r
// drawn below sum to find the entry.
struct WalkState {
  uint64_t sum;
  uint64_t r;
  pfr_kentry* chosen;
  bool pick;
};

int WeightWalk(radix_node* rn, void* arg) {
  auto* w = static_cast<WalkState*>(arg);
  auto* ke = reinterpret_cast<pfr_kentry*>(rn);
  if (ke->neg || !__atomic_load_n(&ke->valid, __ATOMIC_RELAXED)) return 0;
  uint32_t weight = Weight(ke);
  if (!w->pick) {
    w->sum += weight;
    return 0;
  }
  // With weights 1, 4, 2 and r = 3 the first entry leaves r = 2, and the second, since 4 > 2, is
  // chosen. Returning 1 ends the walk.
  if (weight > w->r) {
    w->chosen = ke;
    return 1;
  }
  w->r -= weight;
  return 0;
}

struct LeastConn {
  pfr_kentry* best;
  uint32_t best_cur;
  bool done;
};

int LeastWalk(radix_node* rn, void* arg) {
  auto* w = static_cast<LeastConn*>(arg);
  auto* ke = reinterpret_cast<pfr_kentry*>(rn);
  if (ke->neg || IsNetwork(ke) || !__atomic_load_n(&ke->valid, __ATOMIC_RELAXED)) return 0;
  pfr_kcounters* c = __atomic_load_n(&ke->counters, __ATOMIC_ACQUIRE);
  // No counters means no connection was counted, which no other entry can beat, so the walk ends.
  // Among entries with equal counts the first one seen stays.
  if (!c) {
    w->best = ke;
    w->done = true;
    return 1;
  }
  uint32_t cur = __atomic_load_n(&c->tcp_conn_cur, __ATOMIC_RELAXED);
  if (!w->best || cur < w->best_cur) {
    w->best = ke;
    w->best_cur = cur;
  }
  return 0;
}

}  // namespace

pfr_kentry* pfr_kentry_byidx(pfr_ktable* kt, int idx, uint8_t af) { return ByIdx(kt, idx, af); }

// Continues at *counter within entry *pidx and returns the first usable address from there on,
// that one included: 0 with both updated, 1 when no entry is left, -1 when no table is active. A
// negative *pidx starts at the first entry.
int pfr_pool_get(pfr_ktable* kt, int* pidx, pf_addr* counter, uint8_t af) {
  kt = pfr_active_table(kt);
  if (!kt) return -1;
  TableRead guard(kt);
  int idx = *pidx;
  bool use_counter = counter && idx >= 0;
  if (idx < 0) idx = 0;
  for (;;) {
    pfr_kentry* ke = ByIdx(kt, idx, af);
    if (!ke) return 1;
    pf_addr addr, mask, cur;
    EntryAddr(ke, &addr);
    EntryMask(ke, &mask);
    if (use_counter) {
      if (!pf_match_addr(0, &addr, &mask, counter, af)) {
        ++idx;
        use_counter = false;
        continue;
      }
      cur = *counter;
    } else {
      cur = addr;
    }
    if (!IsNetwork(ke)) {
      if (!__atomic_load_n(&ke->valid, __ATOMIC_RELAXED)) {
        ++idx;
        use_counter = false;
        continue;
      }
      *counter = cur;
      *pidx = idx;
      return 0;
    }
    for (;;) {
      // A more specific entry inside the block has its own turn or is negated, so its addresses
      // are not handed out here. In a /24 that starts with a /30, the last byte of cur goes from 0
      // to 4 and is checked again.
      pfr_kentry* ke2 = BestMatch(kt, &cur, af);
      if (ke2 == ke) {
        *counter = cur;
        *pidx = idx;
        return 0;
      }
      if (!ke2) break;
      // Step past the nested entry: its last address, plus one.
      pf_addr a2, m2;
      EntryAddr(ke2, &a2);
      EntryMask(ke2, &m2);
      PoolMask(&cur, &a2, &m2, &pfr_ffaddr, af);
      AddrInc(&cur, af);
      if (!pf_match_addr(0, &addr, &mask, &cur, af)) break;
    }
    ++idx;
    use_counter = false;
  }
}

// Draws an entry by weight, then an address inside it. 1 means the table is empty, -1 that it is
// inactive or has no usable entry of this family.
int pfr_pool_get_random(pfr_ktable* kt, pf_addr* out, void*, uint8_t af) {
  kt = pfr_active_table(kt);
  if (!kt) return -1;
  if (kt->cnt == 0) return 1;
  TableRead guard(kt);
  radix_node_head* h = FamilyHead(kt, af);
  if (!h) return -1;
  WalkState w{};
  rn_walktree(h, WeightWalk, &w);
  if (w.sum == 0) return -1;
  uint64_t rnd = (uint64_t(arc4random()) << 32 | arc4random()) >> 4;
  w.r = rnd % w.sum;
  w.pick = true;
  rn_walktree(h, WeightWalk, &w);
  // valid can drop between the two walks, since health changes it under the same shared locks; the
  // second walk may then run out without choosing.
  if (!w.chosen) return -1;
  pf_addr addr, mask;
  EntryAddr(w.chosen, &addr);
  EntryMask(w.chosen, &mask);
  if (!IsNetwork(w.chosen) || af == PF_AF_LINK) {
    *out = addr;
    return 0;
  }
  pf_addr rnd_addr{};
  if (af == PF_AF_INET) {
    rnd_addr.addr32[0] = arc4random();
  } else {
    // Random words are drawn from the end until the mask fills a word: a /64 draws words 3 and 2.
    // PoolMask then puts the network bits back.
    for (int i = 3; i >= 0 && mask.addr32[i] != 0xffffffffu; --i) rnd_addr.addr32[i] = arc4random();
  }
  PoolMask(out, &addr, &mask, &rnd_addr, af);
  return 0;
}

int pfr_pool_get_tcpconnbalance(pfr_ktable* kt, pf_addr* out, void*, uint8_t af) {
  kt = pfr_active_table(kt);
  if (!kt) return -1;
  if (kt->cnt == 0) return 1;
  TableRead guard(kt);
  radix_node_head* h = FamilyHead(kt, af);
  if (!h) return -1;
  LeastConn w{};
  rn_walktree(h, LeastWalk, &w);
  if (!w.best) return -1;
  EntryAddr(w.best, out);
  return 0;
}

// 0 means the stored counter still falls in an entry of the current pool member's table, 1 that it
// does not or that the member is no table.
int pfr_validate_counter(pf_pool* pool, uint8_t af) {
  if (!pool->cur || pool->cur->addr.type != PF_ADDR_TABLE || !pool->cur->addr.p.tbl) return 1;
  return pfr_find_kentry_from_pf_addr(pool->cur->addr.p.tbl, &pool->counter, af) ? 0 : 1;
}

// ---- load-balancer health ---------------------------------------------------------------------

int pfr_dlb_setvalid(pfi_kif* kif, pfr_ktable* kt, pfr_kentry* ke, int healthy) {
  // valid is a count of remaining chances, not a flag: a good check sets it to 5, a bad one takes
  // 1 off, and at 0 the pools skip the entry. Five bad checks in a row remove a node, a single
  // good one brings it back.
  if (!kif || !kt || !ke || IsNetwork(ke)) return -1;
  char host[46];
  pf_addr a;
  EntryAddr(ke, &a);
  if (healthy) {
    uint8_t old = __atomic_exchange_n(&ke->valid, uint8_t(5), __ATOMIC_RELAXED);
    if (old == 0) {
      pf_snprintf_host(host, sizeof host, &a, 0, ke->af);
      printf("%s: DLB detected healthy node.  Adding %s to addrset %s.\n", "pfr_dlb_setvalid", host, kt->t.pfrt_name);
    }
    return 0;
  }
  uint8_t cur = __atomic_load_n(&ke->valid, __ATOMIC_RELAXED);
  while (cur && !__atomic_compare_exchange_n(&ke->valid, &cur, uint8_t(cur - 1), false, __ATOMIC_RELAXED,
                                             __ATOMIC_RELAXED)) {
  }
  // cur is the value before our decrement, so 1 means that this call took the entry out; 0 means
  // it was out already.
  if (cur == 1) {
    pf_snprintf_host(host, sizeof host, &a, 0, ke->af);
    printf("%s: DLB detected failed node.  Removing %s from addrset %s.\n", "pfr_dlb_setvalid", host, kt->t.pfrt_name);
  }
  return 0;
}

void pfr_mark_addr_valid(pfi_kif* kif, pfr_ktable* kt, const pf_addr* a, uint8_t af) {
  pfr_ktable* t = pfr_active_table(kt);
  if (!t) return;
  TableRead guard(t);
  pfr_dlb_setvalid(kif, t, BestMatch(t, a, af), 1);
}

void pfr_mark_addr_invalid(pfi_kif* kif, pfr_ktable* kt, const pf_addr* a, uint8_t af) {
  pfr_ktable* t = pfr_active_table(kt);
  if (!t) return;
  TableRead guard(t);
  pfr_dlb_setvalid(kif, t, BestMatch(t, a, af), 0);
}

int pfr_set_addrvalid(pfi_kif* kif, pfr_table* tbl, pfr_addr* addr, int* valid, int* oldvalid, int* found,
                      uint32_t flags) {
  if (flags & 0xff & ~PFR_FLAG_ATOMIC) return EINVAL;
  if (pfr_validate_table(tbl, 0, 0)) return EINVAL;
  pfr_ktable* kt = pfr_lookup_table(kif, tbl);
  if (!kt || !(kt->t.pfrt_flags & PFR_TFLAG_ACTIVE)) return ESRCH;
  if (!(flags & PFR_FLAG_KERNEL)) {
    printf("COPYIN on unmodified ioctl\n");
    return EFAULT;
  }
  pfr_addr ad = *addr;
  if (pfr_validate_addr(&ad) || ad.pfra_af == PF_AF_TLV || ad.pfra_net < AfBits(ad.pfra_af)) return EINVAL;
  pfr_kentry* ke = pfr_lookup_addr(kt, &ad, 0);
  // An address that is not in the table is no error: *found is 0, and *valid and *oldvalid stay
  // untouched.
  if (!ke) {
    *found = 0;
    return 0;
  }
  if (IsNetwork(ke)) return EINVAL;
  *oldvalid = __atomic_load_n(&ke->valid, __ATOMIC_RELAXED);
  // *valid goes in as healthy or not and comes out as the count: a bad check on an entry at 5
  // gives *oldvalid 5 and *valid 4.
  pfr_dlb_setvalid(kif, kt, ke, *valid != 0);
  *found = 1;
  *valid = __atomic_load_n(&ke->valid, __ATOMIC_RELAXED);
  return 0;
}

// ---- spoofguard ---------------------------------------------------------------------------------

namespace {

// The order matters: the entries leave the trees before they are freed, as the tree nodes are part
// of them, and the table goes last.
void DestroyPrivate(pfi_kif* kif, pfr_ktable* kt) {
  if (!kt) return;
  pfr_kentryworkq q;
  pfr_enqueue_addrs(kt, &q, nullptr, 0);
  pfr_clean_node_mask(kt, &q);
  pfr_destroy_kentries(&q);
  pfr_destroy_ktable(kif, kt, 0);
}

}  // namespace

void pfr_destroy_spoofguard_table(pfi_kif* kif) {
  DestroyPrivate(kif, kif->spoofguard_tbl);
  kif->spoofguard_tbl = nullptr;
}

// Answers in the manner of strcmp: 0 means that it is the table, 1 that it is not.
int pfr_is_spoofguard_table(pfi_kif* kif, const pfr_table* tbl) {
  const pfi_spoofguard_cfg& c = kif->spoofguard_cfg;
  if (!(c.flags & 1) || c.kind != 3) return 1;
  return strncmp(reinterpret_cast<const char*>(c.addr), tbl->pfrt_name, PFR_NAME_MAX + 1) == 0 ? 0 : 1;
}

// Builds the new table aside and swaps it in when complete, so an error leaves the old table and
// MAC in use.
int pfr_set_spoofguard_addrs(pfi_kif* kif, const uint8_t* mac, const pfr_addr* addrs, int n) {
  pfr_table key;
  memset(&key, 0, sizeof key);
  hxk_Strlcpy(key.pfrt_name, "ip-spoofguard-sfw", sizeof key.pfrt_name);
  pfr_ktable* kt = pfr_create_ktable(kif, &key, uint64_t(pf_time_second()), 0);
  if (!kt) return ENOMEM;
  for (int i = 0; i < n; ++i) {
    pfr_addr ad = addrs[i];
    if (pfr_validate_addr(&ad) || ad.pfra_af == PF_AF_TLV) {
      DestroyPrivate(kif, kt);
      return EINVAL;
    }
    // A duplicate is dropped before it is counted; cnt has to equal the number of entries because
    // pfr_get_spoofguard_addrs checks its walk against it.
    if (pfr_lookup_addr(kt, &ad, 1)) continue;
    if (!pfr_ensure_kentry_ready(kt, &ad, ad.pfra_af)) {
      DestroyPrivate(kif, kt);
      return ENOMEM;
    }
    pfr_kentry* ke = pfr_create_kentry(&ad, 0);
    if (!ke) {
      DestroyPrivate(kif, kt);
      return ENOMEM;
    }
    if (pfr_route_kentry(kt, ke)) {
      pfr_destroy_kentry(ke);
      continue;
    }
    kt->cnt++;
  }
  kt->t.pfrt_flags = PFR_TFLAG_ACTIVE;
  pfr_destroy_spoofguard_table(kif);
  kif->spoofguard_tbl = kt;
  memcpy(kif->spoofguard_mac, mac, 6);
  memcpy(kif->spoofguard_cfg.mac, mac, 6);
  return 0;
}

int pfr_get_spoofguard_addrs(pfi_kif* kif, uint8_t* mac, void* records, int* size, uint32_t version) {
  memcpy(mac, kif->spoofguard_cfg.mac, 6);
  pfr_ktable* kt = kif->spoofguard_tbl;
  if (!kt) {
    *size = 0;
    return 0;
  }
  // Too little room is not an error: *size becomes the number needed, nothing is written to
  // records, and the caller has to compare.
  if (kt->cnt > *size) {
    *size = kt->cnt;
    return 0;
  }
  pfr_walktree w{};
  w.op = version == 0 ? PFRW_GET_ADDRS : version < 500 ? PFRW_GET_ADDRS_V1 : PFRW_GET_ADDRS_V2;
  w.u.addr = static_cast<pfr_addr*>(records);
  w.cnt = kt->cnt;
  w.flags = PFR_FLAG_KERNEL;
  if (int e = pfr_walk_all(kt, &w, false)) return e;
  // The walk takes one off w.cnt for an entry it writes; a remainder means that cnt and the trees
  // disagree.
  if (w.cnt) {
    printf("pfr_get_spoofguard_addrs: corruption detected (%d).\n", w.cnt);
    return ENOTTY;
  }
  *size = kt->cnt;
  return 0;
}

int pfr_match_spoofguard_addr(pfi_kif* kif, const pf_addr* a, uint8_t af) {
  if (!kif->spoofguard_tbl) return 0;
  return pfr_match_addr(kif->spoofguard_tbl, a, af);
}

}  // namespace lumo
