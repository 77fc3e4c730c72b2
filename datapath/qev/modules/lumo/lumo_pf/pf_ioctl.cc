// Engine attach and unload, rule transactions, rule removal, the tear-down
// of an instance's rulesets, the periodic purge, and the rule-transaction
// commands of the configuration dispatcher.
#include <cerrno>
#include <cstring>

#include "pf_alg.h"
#include "pf_fqdn.h"
#include "pf_lb.h"
#include "pf_ioctl.h"
#include "pf_ioctl_alg.h"
#include "pf_norm.h"
#include "pf_table.h"
#include "pfvar.h"

namespace lumo {

// pfioctl takes the instance's own lock first, then this one for the commands NeedsGlobalLock
// picks, then pfr_global_lock when the shared instance's tables are touched, and lets them go in
// reverse. LumoPurgeExpired holds this lock shared, so a holder in write mode keeps the periodic
// purge of all instances out. A new path that needs more than one of these locks has to take them
// in the same order.
rwlock pf_task_lock;
// These three are static storage filled by pfattach, not allocations from pf_rule_pl. They must
// not be handed to pf_rm_rule, which exempts just the instance's default rule and would return
// them to a zone they did not come from.
pf_rule pf_spoofguard_rule, pf_spoofguard_rule_mac, pf_spoofguard_rule_ip;
uma_zone_t pf_state_pl, pf_statertt_pl, pf_syncache_pl, pf_src_tree_pl, pf_rule_pl, pf_fp_rule_node_pl,
    pfr_fastpath_pl, pfr_fastpath_port_pl, pfr_fastpath_wc_pl, pfr_rulelist_pl, pfi_addr_pl;

pf_pool_limit pf_pool_limits[PF_LIMIT_MAX];

void uma_reset_zones();

namespace {

// Used twice in pfattach, in the reported limit table and as the hard ceiling of the state zone,
// so that the two agree.
constexpr uint32_t kStateLimit = 2000000;

// Matches "_L2" anywhere in the name, not just at its end. A null name and the empty name of the
// main ruleset both count as not layer 2, which callers rely on when they test !IsL2.
bool IsL2(const char* anchor) { return anchor && hxk_Strstr(anchor, "_L2"); }

// The format must take one string and then one int, in that order, since both are passed through
// to printf as they are.
void Trace(pfi_kif* kif, const char* fmt, const char* a, int b) {
  if (pf_dbg(kif, PF_DBG_CONFIG, 5)) printf(fmt, a, b);
}

// The list has to name the same zones as the table in pfattach; a zone added there and not here
// would outlive the unload. Each pointer is set to null after its zone goes, so nothing can
// allocate from a destroyed zone through it.
void DestroyZones() {
  for (uma_zone_t* z : {&pf_rule_pl, &pf_state_pl, &pf_statertt_pl, &pf_fp_rule_node_pl, &pfr_fastpath_pl,
                        &pfr_fastpath_port_pl, &pfr_fastpath_wc_pl, &pfr_rulelist_pl, &pf_syncache_pl,
                        &pf_src_tree_pl, &pfr_ktable_pl, &pfr_kentry_pl, &pfr_kentry_pl2, &pfa_key_ke_pl,
                        &pfa_key_tree_pl, &pfa_fastpath_sid_pl, &pfa_fastpath_sid_table_pl, &pf_tb_rule_node_pl, &pf_frent_pl, &pf_frag_pl,
                        &pf_frent6_pl, &pf_frag6_pl, &pf_state_scrub_pl, &pf_fqdn_ip_pl}) {
    uma_zdestroy(*z);
    *z = nullptr;
  }
}

// Builds a logging drop rule in code rather than from a request. The number -1 is the same mark
// pf_rm_rule gives a rule taken off its list, as these sit in no list and have no position.
void InitSpoofguardRule(pf_rule* r, uint32_t id) {
  memset(r, 0, sizeof *r);
  r->action = PF_DROP;
  r->log = 1;
  r->nr = uint32_t(-1);
  r->rtable_id = -1;
  r->rule_id = id;
  r->report_flags |= PF_REPORT_QUIET;
}

// The rules of one kind that a commit or a begin lets go of.  The index
// sets were emptied of them already where they are the index's own; the
// rest still leave whichever set holds them before they can be freed.
void RemoveQueue(pfi_kif* kif, pf_rulequeue* q, pf_ruleset_view* view) {
  // Works from the head until the queue is empty; it ends because pf_rm_rule unlinks the rule even
  // when states keep it from being freed. The index has to forget the rule first, as pf_rm_rule
  // may free it.
  while (pf_rule* r = q->first) {
    pfp_forget_rule(kif, r);
    pf_rm_rule(kif, q, r);
    // The test for zero keeps the unsigned count from wrapping should it be lower than the number
    // of rules in the queue.
    if (view->rcount) view->rcount--;
  }
}

// Packets read the flags without the instance lock: the new word is made
// aside and stored once, so no packet sees a flag cleared on its way to
// being set again.
void UpdateKifFlags(pfi_kif* kif, pf_ruleset* rs, int rs_num, const char* anchor) {
  // Rules of the main ruleset, whose anchor name is null or empty, leave the flags as they were.
  if (!anchor || !*anchor) return;
  pf_rulequeue* q = rs->rules[rs_num].active.ptr;
  uint32_t f = kif->flags;
  switch (rs_num) {
    case PF_RULESET_FILTER:
      // A layer-2 list made of one rule with action 0 and no logging has no effect to look for, so
      // it does not raise the flag. With two or more rules, one link-level rule is enough. The
      // other flags of the word pass through untouched.
      if (IsL2(anchor)) {
        bool set = false;
        for (pf_rule* r = q->first; r; r = pf_rulequeue::next(r)) {
          if (r->af == PF_AF_LINK && (rs->rules[rs_num].active.rcount > 1 || r->action || r->log)) set = true;
        }
        f = set ? f | PF_KIF_FLAG_L2_RULES_PRESENT : f & ~PF_KIF_FLAG_L2_RULES_PRESENT;
      } else {
        // Both bits are cleared and then rebuilt from the list just made active, so a reload
        // without such rules turns them off again.
        f &= ~(PF_KIF_FLAG_L7_RULES_PRESENT | PF_KIF_FLAG_ID_RULES_PRESENT);
        for (pf_rule* r = q->first; r; r = pf_rulequeue::next(r)) {
          if (r->attr_flags & PF_ATTR_L7) f |= PF_KIF_FLAG_L7_RULES_PRESENT;
          if (r->attr_flags & PF_ATTR_IDENTITY) f |= PF_KIF_FLAG_ID_RULES_PRESENT;
        }
      }
      break;
    case PF_RULESET_NAT:
      f = q->empty() ? f & ~PF_KIF_FLAG_SNAT_RULES_PRESENT : f | PF_KIF_FLAG_SNAT_RULES_PRESENT;
      break;
    case PF_RULESET_RDR:
      // The inbound and outbound bits are independent: a list with rules in both directions sets
      // both, and a rule that names neither direction sets none.
      if (!IsL2(anchor)) {
        f &= ~(PF_KIF_FLAG_DNAT_RULES_PRESENT | PF_KIF_FLAG_DNAT_OUT_RULES_PRESENT);
        for (pf_rule* r = q->first; r; r = pf_rulequeue::next(r)) {
          if (r->direction == PF_IN) f |= PF_KIF_FLAG_DNAT_RULES_PRESENT;
          if (r->direction == PF_OUT) f |= PF_KIF_FLAG_DNAT_OUT_RULES_PRESENT;
        }
      }
      break;
  }
  __atomic_store_n(&kif->flags, f, __ATOMIC_RELAXED);
}

}  // namespace

// ---- attach and unload ----------------------------------------------------------

int pfattach() {
  // Attach creates the zones first because all later steps may allocate from them, and a failure
  // up to pfi_initialize destroys the zones again before returning. The result is 0, 1 for a zone
  // that could not be created, or the code of the step that failed.
  struct {
    uma_zone_t* zone;
    const char* name;
    size_t size;
  } zones[] = {
      {&pf_rule_pl, "pfrulepl", sizeof(pf_rule)},
      {&pf_state_pl, "pfstatepl", sizeof(pf_state)},
      {&pf_statertt_pl, "pfstaterttpl", sizeof(pf_rtt)},
      {&pf_fp_rule_node_pl, "pffprulenode", sizeof(pf_fp_rule_node)},
      {&pfr_fastpath_pl, "pf_fastpath", sizeof(pf_fp_entry)},
      {&pfr_fastpath_port_pl, "pf_fastpath_port", sizeof(pf_fp_port_entry)},
      {&pfr_fastpath_wc_pl, "pf_fastpath_wc", sizeof(pf_fp_wc_entry)},
      {&pfr_rulelist_pl, "pf_rule_list", sizeof(pf_rule_list)},
      {&pf_syncache_pl, "pfsyncachepl", sizeof(pf_syncache_node)},
      {&pf_src_tree_pl, "pfsrctrpl", sizeof(pf_src_node)},
      {&pfr_ktable_pl, "pfrktable", sizeof(pfr_ktable)},
      {&pfr_kentry_pl, "pfrkentry", sizeof(pfr_kentry)},
      {&pfr_kentry_pl2, "pfrkentry2", sizeof(pfr_kentry)},
      {&pfa_key_ke_pl, "pfakeyke", sizeof(pfa_key_node)},
      {&pfa_key_tree_pl, "pfakeytree", sizeof(pfa_kv_tree)},
      {&pfa_fastpath_sid_pl, "pfafastpathsid", sizeof(pfp_sid_entry)},
      {&pfa_fastpath_sid_table_pl, "pfafastpathsidtable", sizeof(pfp_sid_table_ref)},
      {&pf_tb_rule_node_pl, "pftbrulenode", sizeof(pf_tb_rule_node)},
      {&pf_frent_pl, "pffrent", sizeof(pf_frent)},
      {&pf_frag_pl, "pffrag", sizeof(pf_frag)},
      {&pf_frent6_pl, "pffrent6", sizeof(pf_frent6)},
      {&pf_frag6_pl, "pffrag6", sizeof(pf_frag6)},
      {&pf_state_scrub_pl, "pfstatescrub", sizeof(pf_state_scrub)},
      {&pf_fqdn_ip_pl, "pffqdnippl", sizeof(pf_fqdn_ip)},
  };
  static_assert(sizeof(pf_fp_rlist) <= sizeof(pf_fp_rule_node), "list heads share the node zone");
  for (auto& z : zones) {
    *z.zone = uma_zcreate(z.name, z.size);
    // The zones made by earlier turns of the loop are taken down too, so a failed attach can be
    // tried again from the start.
    if (!*z.zone) {
      DestroyZones();
      return 1;
    }
  }
  // Asked separately from the null checks above: a nonzero status fails the attach even though
  // each create returned a pointer.
  if (HXK_ReturnStatus st = pf_get_slab_creation_status()) {
    DestroyZones();
    return int(st);
  }
  if (int err = pfi_initialize()) {
    DestroyZones();
    return err;
  }
  pfr_initialize();
  // The entries hold copies of the zone pointers, so they can be filled only once the zones exist.
  // The position is the limit's index, which makes the order part of the meaning.
  pf_pool_limits[0] = {pf_state_pl, kStateLimit};
  pf_pool_limits[1] = {pf_src_tree_pl, 10000};
  pf_pool_limits[2] = {pf_frent_pl, 5000};
  pf_pool_limits[3] = {pfr_ktable_pl, 1000};
  pf_pool_limits[4] = {pfr_kentry_pl, 200000};
  // The gateways keep no buffer zone of their own yet.
  pf_pool_limits[5] = {nullptr, 500};
  // Of the limits above, the state limit is the one imposed on its zone here; the others are just
  // recorded in the table.
  uma_zone_set_max(pf_state_pl, kStateLimit);
  pf_normalize_init();
  pf_init_ruleset(&pf_main_anchor.ruleset);
  InitSpoofguardRule(&pf_spoofguard_rule, 10);
  InitSpoofguardRule(&pf_spoofguard_rule_mac, 11);
  InitSpoofguardRule(&pf_spoofguard_rule_ip, 12);
  return 0;
}

// Event 0 loads the engine, event 1 unloads it and any other gets EINVAL. Whatever goes wrong
// during a load is reported as ENOMEM, with the real lock error printed first.
int pf_modevent(void* mod, int event) {
  if (event == 0) {
    uma_reset_zones();
    if (int err = rw_init_flags(&pf_task_lock, "pf task mtx", 0)) {
      printf("%s: fail to initialize task lock %d\n", "pf_modevent", err);
      return ENOMEM;
    }
    // Both locks are ready before the gateways and the engine are set up. If the second cannot be
    // made, the first is destroyed, so a failed load leaves neither behind.
    if (int err = rw_init_flags(&pfr_global_lock, "pfr global lock", 0)) {
      printf("%s: fail to initialize table lock %d\n", "pf_modevent", err);
      rw_destroy(&pf_task_lock);
      return ENOMEM;
    }
    pf_init_algs();
    if (pfattach() != 0 || l4lb_init() != 0) {
      rw_destroy(&pfr_global_lock);
      rw_destroy(&pf_task_lock);
      return ENOMEM;
    }
    return 0;
  }
  if (event == 1) {
    // Instances go first, while the zones their objects came from still exist and with the purge
    // held out by the exclusive lock. The zones follow, and the locks go last because the cleanup
    // above still uses them.
    rw_wlock(&pf_task_lock);
    pfi_cleanup();
    rw_wunlock(&pf_task_lock);
    l4lb_cleanup();
    DestroyZones();
    rw_destroy(&pfr_global_lock);
    rw_destroy(&pf_task_lock);
    return 0;
  }
  return EINVAL;
}

// ---- rule hash and port lists ----------------------------------------------------

namespace {

// The type byte goes in first, then the part of the address union that type uses, so stale bytes
// in the other parts cannot change the hash. A type without a case adds nothing beyond its type
// byte.
void HashAddr(MD5_CTX* ctx, const pf_rule_addr* a) {
  MD5Update(ctx, &a->addr.type, 1);
  switch (a->addr.type) {
    case PF_ADDR_ADDRMASK:
      MD5Update(ctx, &a->addr.v.a.addr, 16);
      MD5Update(ctx, &a->addr.v.a.mask, 16);
      break;
    case PF_ADDR_DYNIFTL:
      MD5Update(ctx, a->addr.v.ifname, 16);
      MD5Update(ctx, &a->addr.iflags, 1);
      break;
    case PF_ADDR_TABLE:
      MD5Update(ctx, a->addr.v.tblname, 38);
      break;
    case PF_ADDR_RTLABEL:
      MD5Update(ctx, a->addr.v.rtlabelname, 32);
      break;
  }
  // Two bytes for the count in port[0] and thirty for the fifteen ports after it, so the whole
  // array is hashed in stored byte order.
  MD5Update(ctx, &a->port[0], 2);
  MD5Update(ctx, &a->port[1], 30);
  MD5Update(ctx, &a->neg, 1);
  MD5Update(ctx, &a->port_op, 1);
}

}  // namespace

// Feeds the rule's match and action fields through MD5 and folds the digest to 32 bits. The rule's
// id, its position and its counters stay out, so a rule reloaded at another place in the list
// keeps its hash. The order and width of the updates define the value: changing either changes the
// hash of every rule.
uint32_t pf_calc_rule_hash(const pf_rule* r) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  HashAddr(&ctx, &r->src);
  HashAddr(&ctx, &r->dst);
  // Profile i is counted when the bit PF_ATTR_IDENTITY << i is set, so the three attribute bits
  // must stay adjacent and in the order of the profile array. A profile whose bit is off is
  // skipped even if its fields hold something.
  for (int i = 0; i < 3; ++i) {
    if (r->attr_flags & (PF_ATTR_IDENTITY << i)) {
      MD5Update(&ctx, &r->profile[i].type, 1);
      if (r->profile[i].type == PF_ADDR_TABLE) MD5Update(&ctx, r->profile[i].name, 38);
    }
  }
  // Put in network order so that the bytes hashed do not depend on the host's byte order.
  uint32_t flag = pf_htonl(r->rule_flag);
  MD5Update(&ctx, &flag, 4);
  const uint8_t bytes[] = {r->action, r->direction, r->af, r->keep_state, r->proto, r->type, r->code, r->tos};
  MD5Update(&ctx, bytes, sizeof bytes);
  MD5Update(&ctx, &r->match_tag, 2);
  uint8_t digest[16];
  MD5Final(digest, &ctx);
  return pf_hash_bytes(digest, sizeof digest);
}

// Returns 1 for a port set the matcher may use and 0 for a bad one. port[0] is the number of
// entries in host order, while port[1] to port[15] are ports in network order. Operators other
// than the four list forms are accepted without a look at the array, and a plain list needs just a
// count of at most 15.
int pf_validate_port(pfi_kif* kif, const pf_rule_addr* a) {
  int count = a->port[0];
  switch (a->port_op) {
    case PF_OP_LIST:
    case PF_OP_NOTLIST:
      return count <= 15;
    case PF_OP_RANGELIST:
    case PF_OP_NOTRANGELIST:
      break;
    default:
      return 1;
  }
  if (count > 15) return 0;
  bool prev_was_range = false;
  // Bit i - 1 of the mask marks port[i] as the start of a range that ends at port[i + 1]. With
  // three entries 80, 90, 443 and mask 1, entry 1 opens a range, entry 2 closes it as 80 to 90,
  // and entry 3 stands alone.
  for (int i = 1; i <= 15; ++i) {
    bool bit = a->port_range_mask & (1u << (i - 1));
    if (i > count) {
      // A bit for an entry beyond the count would name a range start that was not supplied.
      if (bit) {
        if (pf_dbg(kif, PF_DBG_GENERAL, 4)) printf("%s: i: %d, r->port[0]: %d\n", "pf_validate_port", i, count);
        return 0;
      }
      continue;
    }
    if (bit) {
      // A start cannot follow a start, nor be the last entry, since either way the earlier range
      // has no end. With three entries, mask 3 fails at entry 2 and mask 4 fails at entry 3.
      if (prev_was_range || i == count) {
        if (pf_dbg(kif, PF_DBG_GENERAL, 4)) {
          printf("%s: i: %d, r->port[0]: %d, failed prev_was_range: %d\n", "pf_validate_port", i, count,
                 int(prev_was_range));
        }
        return 0;
      }
      prev_was_range = true;
    } else {
      // The ends are compared in host order, as the stored bytes would sort wrongly on a
      // little-endian machine. Equal ends are accepted, so a range may cover one port.
      if (prev_was_range && pf_ntohs(a->port[i]) < pf_ntohs(a->port[i - 1])) {
        if (pf_dbg(kif, PF_DBG_GENERAL, 4)) {
          printf("%s: i: %d, r->port[i]: %d, r->port[i-1]: %d\n", "pf_validate_port", i, pf_ntohs(a->port[i]),
                 pf_ntohs(a->port[i - 1]));
        }
        return 0;
      }
      prev_was_range = false;
    }
  }
  // Reached just by range lists that passed; the plain operators and lists return earlier and
  // leave the export version alone.
  kif->export_min_version = 2;
  return 1;
}

// ---- transactions -------------------------------------------------------------------

int pf_begin_rules(pfi_kif* kif, uint32_t* ticket, int rs_num, const char* anchor) {
  // Opens the staging list of one kind for pf_add_rule to fill, creating the ruleset if needed.
  // The active list is not touched until pf_commit_rules swaps the two, so packets keep matching
  // the old rules meanwhile.
  Trace(kif, "%s: rs_num:%d\n", "pf_begin_rules", rs_num);
  if (rs_num < 0 || rs_num >= PF_RULESET_MAX) return EINVAL;
  pf_ruleset* rs = pf_find_or_create_ruleset(kif, anchor);
  if (!rs) {
    printf("%s: failed to create/find rulset\n", "pf_begin_rules");
    return EINVAL;
  }
  // The rule-id sets and the layer-3 index cover just the rulesets that feed that index, so
  // layer-2 anchors and the other kinds skip this.
  if (rs_num == PF_RULESET_FILTER && !IsL2(anchor) && pf_ruleset_has_l3_index(kif, rs)) {
    pfp_cleanup_ruleid(kif, 0, 1);
    // A second begin frees the rules a first one staged; their entries in
    // the inactive index go with them.
    if (anchor && *anchor) pfp_cleanup(kif, 0, 1);
  }
  auto& k = rs->rules[rs_num];
  pfp_cleanup_wildcard(kif, rs, rs_num);
  // The time-rule nodes are found through the staged rules, so they go before RemoveQueue empties
  // the queue and may free those rules.
  pf_tb_forget_queue(kif, &kif->tb_inactive, k.inactive.ptr);
  RemoveQueue(kif, k.inactive.ptr, &k.inactive);
  *ticket = ++k.inactive.ticket;
  // The ticket was raised just above, which shuts out whoever began before: if it went from 7 to
  // 8, an add or commit that still carries 7 gets EBUSY.
  k.inactive.open = 1;
  return 0;
}

int pf_rollback_rules(pfi_kif* kif, uint32_t ticket, int rs_num, const char* anchor) {
  // Drops what a begin staged and leaves the active list alone. An unknown ruleset, a closed
  // transaction or an old ticket returns 0, because nothing of that transaction is left to undo; a
  // second rollback is therefore harmless to the caller.
  Trace(kif, "%s: rs_num: %d\n", "pf_rollback_rules", rs_num);
  if (rs_num < 0 || rs_num >= PF_RULESET_MAX) return EINVAL;
  pf_ruleset* rs = pf_find_ruleset(kif, anchor);
  if (!rs) return 0;
  auto& k = rs->rules[rs_num];
  if (!k.inactive.open || k.inactive.ticket != ticket) return 0;
  pf_tb_forget_queue(kif, &kif->tb_inactive, k.inactive.ptr);
  // The index entries point at staged rules, so they leave before RemoveQueue can free those
  // rules. Wildcard entries are cleared for all kinds here, not just for the filter list.
  if (rs_num == PF_RULESET_FILTER && !IsL2(anchor)) {
    if (pf_ruleset_has_l3_index(kif, rs)) pfp_cleanup(kif, 0, 1);
    for (int n = 0; n < PF_RULESET_MAX; ++n) pfp_cleanup_wildcard(kif, rs, n);
  }
  RemoveQueue(kif, k.inactive.ptr, &k.inactive);
  k.inactive.open = 0;
  // This may free the ruleset, so neither rs nor k may be used after it.
  pf_remove_if_empty_ruleset(kif, rs);
  return 0;
}

int pf_commit_rules(pfi_kif* kif, uint32_t ticket, int rs_num, const char* anchor, uint64_t gen) {
  // Makes the staged list the active one by swapping pointers, then rebuilds what is derived from
  // the list, then frees the old rules. The caller must keep packets out with the instance lock,
  // because between these steps the list and its derived data do not agree.
  Trace(kif, "%s: rs_num:%d\n", "pf_commit_rules", rs_num);
  if (rs_num < 0 || rs_num >= PF_RULESET_MAX) return EINVAL;
  pf_ruleset* rs = pf_find_ruleset(kif, anchor);
  if (!rs || !rs->rules[rs_num].inactive.open || rs->rules[rs_num].inactive.ticket != ticket) {
    printf("%s: No rulset\n", "pf_commit_rules");
    return EBUSY;
  }
  auto& k = rs->rules[rs_num];
  // From here to RemoveQueue below, k.inactive holds the rules that were active. Three things
  // change sides: the queue, the pointer array and the count.
  pf_rulequeue* old = k.active.ptr;
  k.active.ptr = k.inactive.ptr;
  k.inactive.ptr = old;
  pf_rule** old_array = k.active.ptr_array;
  k.active.ptr_array = k.inactive.ptr_array;
  k.inactive.ptr_array = old_array;
  uint32_t old_count = k.active.rcount;
  k.active.rcount = k.inactive.rcount;
  k.inactive.rcount = old_count;
  // Copied, not swapped: the inactive side keeps its number so that the next begin goes on
  // counting from it and no ticket comes round again early.
  k.active.ticket = k.inactive.ticket;
  // The array and the skip steps both follow from the order of the list, so they can be computed
  // only after the swap.
  pf_index_rules(&k.active);
  pf_calc_skip_steps(k.active.ptr);
  UpdateKifFlags(kif, rs, rs_num, anchor);
  // Given both lists while the old rules still exist, since they are freed further down.
  pf_tb_commit_queue(kif, k.active.ptr, k.inactive.ptr);
  // The index goes over to the new rules before the old ones are freed.
  if (kif->fp_enabled) {
    pf_commit_rules_fastpath(kif, rs, rs_num, anchor);
    // The lists have already changed places, so an index error is printed and the commit still
    // returns 0.
    if (kif->fp_error) printf("%s: ERROR in adding fastpath rules\n", "pf_commit_rules");
  }
  RemoveQueue(kif, k.inactive.ptr, &k.inactive);
  // The array belonged to the rules just removed; the next commit of this kind gets a null one
  // back when it swaps.
  free(k.inactive.ptr_array, M_TEMP);
  k.inactive.ptr_array = nullptr;
  k.inactive.rcount = 0;
  k.inactive.open = 0;
  rs->commit_time = uint64_t(pf_time_uptime());
  rs->commit_gen = gen;
  pf_remove_if_empty_ruleset(kif, rs);
  return 0;
}

// Takes a rule off its list and frees it if nothing else uses it. With states, source nodes or a
// list still holding the rule, it returns early and the rule lives on; a later call with a null
// queue frees it once those are gone. A null queue is also how a rule that never joined a list is
// thrown away. The caller must not touch the rule afterwards, as it may be gone.
void pf_rm_rule(pfi_kif* kif, pf_rulequeue* rulequeue, pf_rule* rule) {
  // Revalidation may move a state to the default rule, which lives with the instance.
  if (rule == &kif->default_rule) return;
  if (rulequeue) {
    rulequeue->remove(rule);
    // Cleared so that the test below does not take the rule for one still listed. The number goes
    // too, as the rule has no position any more.
    rule->in_queue = 0;
    rule->nr = uint32_t(-1);
  }
  if (atomic_load(&rule->states) > 0 || rule->src_nodes > 0 || rule->in_queue) {
    if (pf_dbg(kif, PF_DBG_CONFIG, 5)) {
      printf("%s : states : %d , src_nodes : %d, tqe_prev : %p\n", "pf_rm_rule", int(atomic_load(&rule->states)),
             int(rule->src_nodes), rule->in_queue ? (void*)rule : nullptr);
    }
    return;
  }
  if (!rulequeue && pf_dbg(kif, PF_DBG_CONFIG, 5)) printf("%s : cleaning up rule\n", "pf_rm_rule");
  // From here the rule gives back what BuildRule took for it: tags, interface, anchor, tables,
  // pool and profiles. A new kind of reference taken there needs its release here.
  pf_tag_unref(rule->tag);
  pf_tag_unref(rule->match_tag);
  if (rule->kif) pfi_kif_unref(rule->kif, PFI_KIF_REF_RULE);
  rule->kif = nullptr;
  pf_anchor_remove(kif, rule);
  pf_tbladdr_remove(kif, &rule->src.addr);
  pf_tbladdr_remove(kif, &rule->dst.addr);
  // CopyRuleRecord leaves a zeroed pool with owns_pool at 0, and that is not a list that can be
  // walked, so the flag is tested first.
  if (rule->owns_pool) pf_empty_pool(kif, pf_pool_list(&rule->rpool));
  for (int i : {0, 1, 2}) {
    if (rule->profile[i].tbl) pf_tblprofile_remove(kif, &rule->profile[i]);
  }
  // Undoes the two counts BindRuleTables raised, on the table and on its root. The detach comes
  // last because it may free the table.
  if (pfr_ktable* kt = rule->overload_tbl) {
    if (kt->root) kt->root->overload_refs--;
    kt->overload_refs--;
    pfr_detach_table(kif, kt);
    rule->overload_tbl = nullptr;
  }
  uma_zfree(pf_rule_pl, rule);
}

// ---- tear-down of an instance ----------------------------------------------------

int shutdown_pf(pfi_kif* kif) {
  // Empties the main ruleset by committing nothing over it. All the lists are begun before any is
  // committed, so a begin that fails returns with the active rules still in place. The tickets are
  // stored by kind, not by position in this order.
  static const int kOrder[] = {PF_RULESET_SCRUB, PF_RULESET_FILTER, PF_RULESET_NAT,       PF_RULESET_BINAT,
                               PF_RULESET_RDR,   PF_RULESET_IDP,    PF_RULESET_PRE_FILTER};
  kif->running = 0;
  if (kif->fp_enabled) pfr_table_init_rules(kif);
  uint32_t tickets[PF_RULESET_MAX];
  for (int n : kOrder) {
    if (int err = pf_begin_rules(kif, &tickets[n], n, "")) {
      if (kif->debug_levels[PF_DBG_CONFIG] >= 5) printf("%s: %s\n", "shutdown_pf", pf_ruleset_str[n]);
      return err;
    }
  }
  if (kif->fp_enabled) kif->fp_dirty = 1;
  for (int n : kOrder) pf_commit_rules(kif, tickets[n], n, "", 0);
  pf_empty_pool(kif, &kif->pool_buf);
  pf_purge_algs(kif);
  pf_purge_expired_alg_ports(kif, 1);
  // Unlink every state now; the tear-down frees them once no lookup holds
  // one.
  for (pf_state* s = kif->state_list.first; s; s = kif->state_list.next(s)) {
    // States already unlinked are passed over so that none is unlinked twice. The loop steps on
    // from s after the call, so pf_unlink_state must leave the state allocated and on this list.
    if (pf_state_timeout(s) != PFTM_UNLINKED) {
      pf_set_timeout(s, PFTM_PURGE);
      pf_unlink_state(s);
    }
  }
  return 0;
}

namespace {

// A rule in either list counts, as does an open rule or table transaction. An anchor with none of
// these has nothing to purge and is passed over.
bool Busy(pfi_kif* kif, pf_anchor* a) {
  if (a->ruleset.topen) return true;
  for (auto& k : a->ruleset.rules) {
    if (!k.active.ptr->empty() || !k.inactive.ptr->empty() || k.inactive.open) return true;
  }
  return false;
}

// Clears the first busy anchor it meets and returns 1, or 0 when there is none. It handles one per
// call because the commits may free anchors, after which the walk cannot go on from where it was.
int pf_purge_one_ruleset(pfi_kif* kif) {
  for (pf_anchor* a = kif->anchors.min(); a; a = pf_anchor_global::next(a)) {
    if (!Busy(kif, a)) continue;
    char path[64];
    hxk_Strlcpy(path, a->path, sizeof path);
    if (kif->fp_enabled) pfr_table_init_rules(kif);
    uint32_t tickets[PF_RULESET_MAX];
    for (int n = 0; n < PF_RULESET_MAX; ++n) {
      if (a->ruleset.rules[n].inactive.open) {
        printf("WARN: %s/%s  anchor->ruleset.rules[%d].inactive.open is set\n", kif->pfik_name, path, n);
      }
      // Begin discards what was staged, so the commit that follows puts an empty list in place of
      // the active one.
      pf_begin_rules(kif, &tickets[n], n, path);
    }
    if (kif->fp_enabled) kif->fp_dirty = 1;
    // The commits may free the anchor: keep only its path.
    for (int n = 0; n < PF_RULESET_MAX; ++n) pf_commit_rules(kif, tickets[n], n, path, 0);
    return 1;
  }
  return 0;
}

}  // namespace

// Starts again from the first anchor after each one cleared, until none is busy. It covers the
// instance's anchors; the lists under the empty anchor name are emptied by shutdown_pf.
void pf_purge_rulesets(pfi_kif* kif) {
  while (pf_purge_one_ruleset(kif)) {
  }
}

// The two halves take different locks and neither is held across the other: overloads need the
// instance lock exclusively, the expiry work needs the task lock shared.
void LumoPurgePFState(pfi_kif* kif) {
  LumoPurgeOverloads(kif);
  LumoPurgeExpired(kif);
}

void LumoPurgeOverloads(pfi_kif* kif) {
  // Looked at without the lock, so an idle tick does not stop packets by taking it for writing.
  // Something queued just after the look waits for the next run or the next command, as pfioctl
  // applies overloads too.
  if (!pf_overloads_pending(kif)) return;
  rw_wlock(&kif->lock);
  pf_apply_overloads(kif, false);
  rw_wunlock(&kif->lock);
}

void LumoPurgeExpired(pfi_kif* kif) {
  rw_rlock(&pf_task_lock);
  uint32_t interval = kif->default_rule.timeout[PFTM_INTERVAL];
  // The interval is a divisor below, so 0 is taken as 1.
  if (interval == 0) interval = 1;
  // Spreads the scan over one interval: 1000 states at an interval of 10 gives 101 per run. The
  // added 1 keeps the scan moving when there are fewer states than the interval, where the
  // division gives 0.
  pf_purge_expired_states(kif, atomic_load(&kif->states) / interval + 1, 1);
  // Gateway ports and attribute connections join these once their
  // features exist.
  if (++kif->purge_runs >= interval) {
    kif->purge_runs = 0;
    pf_purge_expired_fragments(kif, 0);
    pf_purge_expired_fragments6(kif, 0);
    pf_purge_expired_src_nodes(kif, 0);
    pfa_purge_sid_rule_cache(kif, 0);
    pfa_uid2sid_cache_purge(kif, 0);
    pfa_purge_expired_attr_conn(kif, 0);
    pf_purge_expired_alg_ports(kif, 0);
    pf_fqdn_purge_expired_ip_entries(kif);
  }
  pflb_purge_expired_persistence_entry(kif);
  // The purge runs once a second; time rules are looked at every
  // "dfw.TBR_revalidation" seconds.
  uint32_t tbr = kif->default_rule.timeout[PFTM_TBR_REVALIDATION];
  // A setting of 0 means every run. Wall-clock time is read for this, as the rules depend on the
  // time of day and not on uptime.
  if (++kif->tbr_runs >= (tbr ? tbr : 1)) {
    kif->tbr_runs = 0;
    hxk_TimeVal tv;
    hxk_GetTimeOfDay(&tv);
    pf_eval_tb_rules(kif, tv.sec);
  }
  rw_runlock(&pf_task_lock);
}

// ---- configuration commands ---------------------------------------------------------

namespace {

// The third column is the size of one record in the caller's buffer, which TableCommand compares
// with what the caller states; it is 0 for the two commands that carry no records. An entry here
// also makes TouchesTables true, and so brings in the table lock on the shared instance.
const PfTableCmdInfo kTableCmds[] = {
    {DIOCRCLRTABLES, "DIOCRCLRTABLES", 0},    {DIOCRADDTABLES, "DIOCRADDTABLES", 116},
    {DIOCRDELTABLES, "DIOCRDELTABLES", 116},  {DIOCRGETTABLES, "DIOCRGETTABLES", 116},
    {DIOCRGETTSTATS, "DIOCRGETTSTATS", 160},  {DIOCRCLRTSTATS, "DIOCRCLRTSTATS", 116},
    {DIOCRCLRADDRS, "DIOCRCLRADDRS", 0},      {DIOCRADDADDRS, "DIOCRADDADDRS", 24},
    {DIOCRDELADDRS, "DIOCRDELADDRS", 24},     {DIOCRGETADDRS, "DIOCRGETADDRS", 24},
    {DIOCRGETASTATS, "DIOCRGETASTATS", 104},  {DIOCRCLRASTATS, "DIOCRCLRASTATS", 24},
    {DIOCRTSTADDRS, "DIOCRTSTADDRS", 24},     {DIOCRSETTFLAGS, "DIOCRSETTFLAGS", 116},
    {DIOCRGETTFLAGS, "DIOCRGETTFLAGS", 116},  {DIOCRSETADDRVALID, "DIOCRSETADDRVALID", 24},
    {DIOCRGETADDRVALID, "DIOCRGETADDRVALID", 32}, {DIOCRINADEFINE, "DIOCRINADEFINE", 24},
};

}  // namespace

const PfTableCmdInfo* pf_find_table_cmd(uint32_t cmd) {
  for (auto& c : kTableCmds) {
    if (c.cmd == cmd) return &c;
  }
  return nullptr;
}

namespace {

bool NeedsGlobalLock(const PfCmdInfo* info, uint32_t cmd) {
  // pfioctl asks before Run has turned unknown commands away, so info may be null here.
  if (info && info->task_lock) return true;
  // DIOCSETFLOODCFG may free the SYN cache, whose nodes the purge's state
  // frees delete under the task lock held shared.  The user-to-SID table is
  // the engine's, not the instance's: the filters of one VM share its
  // users, so only the task lock makes a look-up-then-replace one step.
  switch (cmd) {
    case DIOCSETFLOODCFG:
    case DIOCSETFLOODSTAT:
    case DIOCADDUID2SIDMAP:
    case DIOCDELUID2SIDMAP:
    case DIOCDUMPUID2SIDMAP:
    case DIOCEXPORTTLVSIDCACHE:
    case DIOCIMPORTTLVSIDCACHE:
      return true;
    default:
      return false;
  }
}

// Flood protection: each field positive sets, 0 turns off, negative leaves
// as it is.  The TCP limit also sizes the SYN cache, and turning TCP
// protection off ends the cache and both kinds of spoofing with it.
void FloodLimit(pfi_kif* kif, int gauge, int32_t v, const char* word) {
  // The message depends on the change: 0 to 100 is enabling, 100 to 200 changing, 100 to 0
  // disabling, and 100 to 100 prints nothing.
  if (v < 0) return;
  const char* n = kif->pfik_name;
  uint32_t old = kif->flood_limit[gauge];
  if (v > 0 && old == 0) printf("%s: enabling %s Flood Protection, limit at %d\n", n, word, int(v));
  if (v > 0 && old != 0 && old != uint32_t(v)) {
    printf("%s: changing %s Flood Protection limit to %d from %d\n", n, word, int(v), int(old));
  }
  if (v == 0 && old != 0) printf("%s: disabling %s Flood Protection\n", n, word);
  kif->flood_limit[gauge] = uint32_t(v);
}

// UDP, ICMP and the rest are plain limits. TCP has three cases: a limit of 0 ends the protection
// and the cache, a positive one sets the limit and perhaps the cache, and a negative one keeps the
// limit and adjusts just the cache under it. The result is 0 or the error from building the cache.
int FloodCfg(pfi_kif* kif, const pfioc_floodcfg* c) {
  const char* n = kif->pfik_name;
  FloodLimit(kif, PF_FLOOD_UDP, c->udp, "UDP");
  FloodLimit(kif, PF_FLOOD_ICMP, c->icmp, "ICMP");
  FloodLimit(kif, PF_FLOOD_OTHER, c->other, "OTHER");
  // The cache is torn down whether or not the flag says it was on; just the message depends on the
  // flag.
  auto off = [&](bool say) {
    if (kif->syncache_on && say) printf("%s: disabling TCP SYN cache and ACK/RST Spoofing\n", n);
    pf_syncache_uninit(kif);
    kif->syncache_on = kif->syncache_synack_on = kif->syncache_report = 0;
  };
  // syncache_calcsize may change all three numbers in place, so what is printed and stored is its
  // result and not the request. A bucket count of zero or less is passed as 0.
  auto size = [&](uint32_t limit, int32_t buckets) {
    uint32_t total = limit, b = buckets > 0 ? uint32_t(buckets) : 0, d = 0;
    syncache_calcsize(&total, &b, &d);
    printf("%s: setting tcpLimit = %u, syncache = %u x %u\n", n, total, b, d);
    kif->flood_limit[PF_FLOOD_TCP] = total;
    kif->syncache_cfg[0] = b;
    kif->syncache_cfg[1] = d;
  };
  // Must run before start, so that the switches are set by the time the cache comes up.
  auto spoofing = [&] {
    auto one = [&](uint8_t* on, int32_t v, const char* word) {
      if (v > 0 && !*on) printf("%s: enabling %s Spoofing\n", n, word);
      if (v == 0 && *on) printf("%s: disabling %s Spoofing\n", n, word);
      if (v >= 0) *on = v > 0;
    };
    one(&kif->syncache_synack_on, c->ack_spoof, "ACK");
    one(&kif->syncache_report, c->rst_spoof, "RST");
  };
  // Rebuilds the cache from the sizes that size stored. It calls pf_syncache_uninit itself rather
  // than off, which would also clear the spoofing switches just set. If the build fails, the on
  // flag is taken back so that it does not claim a cache that is not there.
  auto start = [&]() -> int {
    if (pf_syncache_inuse(kif)) {
      printf("%s: syncache already in use.  reconfiguring.\n", n);
      pf_syncache_uninit(kif);
    }
    kif->syncache_on = 1;
    int rc = pf_syncache_init(kif, kif->syncache_cfg[0], kif->syncache_cfg[1]);
    if (rc) kif->syncache_on = 0;
    return rc;
  };
  int rc = 0;
  if (c->tcp == 0) {
    FloodLimit(kif, PF_FLOOD_TCP, 0, "TCP");
    off(true);
    return 0;
  }
  if (c->tcp > 0) {
    if (c->syncache > 0) {
      size(uint32_t(c->tcp), c->syncache_size);
      spoofing();
      rc = start();
    } else {
      FloodLimit(kif, PF_FLOOD_TCP, c->tcp, "TCP");
      if (c->syncache == 0) {
        off(true);
        return 0;
      }
      // A new limit with the cache setting left alone still resizes a running cache, because the
      // cache is sized from the limit.
      if (kif->syncache_on) {
        size(uint32_t(c->tcp), 0);
        spoofing();
        rc = start();
      } else {
        spoofing();
      }
    }
  } else {
    // The cache exists under TCP protection, so with no limit in force the remaining fields have
    // nothing to act on.
    uint32_t limit = kif->flood_limit[PF_FLOOD_TCP];
    if (limit == 0) return 0;
    if (c->syncache == 0) {
      if (!kif->syncache_on) printf("%s: TCP SYN cache already disabled\n", n);
      off(true);
      return 0;
    }
    // A given size counts when the cache is asked for or already running. Asking for the cache
    // without a size builds it from the current limit if it is off, and just prints a message if
    // it is on; in that last case nothing is rebuilt.
    bool resize = c->syncache_size > 0 && (c->syncache > 0 || kif->syncache_on);
    if (c->syncache > 0 && !resize && !kif->syncache_on) {
      size(limit, 0);
      resize = true;
    } else if (resize) {
      size(limit, c->syncache_size);
    } else if (c->syncache > 0) {
      printf("%s: TCP SYN cache already enabled\n", n);
    }
    spoofing();
    if (resize) rc = start();
  }
  if (c->reset) pf_clear_flood_counters(kif);
  return rc;
}

// Rules count as well as tables, since adding a rule attaches the tables it names and the
// transaction commands may open, commit or roll back table sets.
bool TouchesTables(uint32_t cmd) {
  return pf_find_table_cmd(cmd) || cmd == DIOCXBEGIN || cmd == DIOCXCOMMIT || cmd == DIOCXROLLBACK ||
         cmd == DIOCADDRULE || cmd == DIOCTABLESIMPORT || cmd == DIOCIMPORTTLVTABLES;
}

// Requests whose records the caller's buffer holds inline: the table
// layer reads them as kernel memory.
constexpr uint32_t kInKernel = PFR_FLAG_USERIOCTL | PFR_FLAG_KERNEL;

// Checks the record size and count, applies the limits of the shared instance, then hands the
// inline records to the table layer. Counts and sizes go back in the caller's own structure, so
// several of its fields are both input and output.
int TableCommand(pfi_kif* kif, const PfTableCmdInfo* c, pfioc_table* io) {
  if (io->pfrio_esize != c->esize) {
    printf("%s: %s mismatch in element size\n", kif->pfik_name, c->name);
    return ENODEV;
  }
  // The table layer takes the count as a signed number, so a negative one is stopped before it
  // gets there.
  if (io->pfrio_size < 0) return EINVAL;
  uint32_t flags = uint32_t(io->pfrio_flags) | kInKernel;
  bool shared = (kif->flags & PF_KIF_FLAG_GLOBAL_TABLES) != 0;
  // On an instance with global tables, the four commands that add, define or clear need the shared
  // bit as a sign that the caller means the common set. Deleting addresses and setting their
  // validity is refused there with or without it.
  if (shared) {
    uint32_t cmd = c->cmd;
    if ((cmd == DIOCRADDTABLES || cmd == DIOCRCLRTABLES || cmd == DIOCRADDADDRS || cmd == DIOCRINADEFINE) &&
        !(io->pfrio_flags & PFR_FLAG_SHARED)) {
      return EINVAL;
    }
    if (cmd == DIOCRDELADDRS || cmd == DIOCRSETADDRVALID) return EINVAL;
  }
  // The shared-set bit is the dispatcher's, not the table layer's.
  flags &= ~uint32_t(PFR_FLAG_SHARED);
  void* buf = pfioc_table_elements(io);
  pfr_table* t = &io->pfrio_table;
  int err = 0;
  switch (c->cmd) {
    case DIOCRCLRTABLES:
      err = pfr_clr_tables(kif, t, &io->pfrio_ndel, flags);
      // The generation moves when table contents changed in a way that alters what existing rules
      // match, and just on success. Adding and deleting addresses do the same below.
      if (!err) pfi_kif_inc_ruleset_gen(kif);
      break;
    case DIOCRADDTABLES:
      err = pfr_add_tables(kif, buf, sizeof(pfr_table), io->pfrio_size, &io->pfrio_nadd, flags);
      break;
    case DIOCRDELTABLES:
      err = pfr_del_tables(kif, static_cast<pfr_table*>(buf), io->pfrio_size, &io->pfrio_ndel, flags);
      break;
    case DIOCRGETTABLES:
      err = pfr_get_tables(kif, t, static_cast<pfr_table*>(buf), &io->pfrio_size, flags);
      break;
    case DIOCRGETTSTATS:
      err = pfr_get_tstats(kif, t, static_cast<pfr_tstats*>(buf), &io->pfrio_size, flags);
      break;
    case DIOCRCLRTSTATS:
      err = pfr_clr_tstats(kif, static_cast<pfr_table*>(buf), io->pfrio_size, &io->pfrio_nadd, flags);
      break;
    case DIOCRCLRADDRS:
      err = pfr_clr_addrs(kif, t, &io->pfrio_ndel, flags);
      break;
    case DIOCRADDADDRS:
      err = pfr_add_addrs(kif, t, static_cast<pfr_addr*>(buf), io->pfrio_size, &io->pfrio_nadd, flags);
      if (!err) pfi_kif_inc_ruleset_gen(kif);
      break;
    case DIOCRDELADDRS:
      err = pfr_del_addrs(kif, t, static_cast<pfr_addr*>(buf), io->pfrio_size, &io->pfrio_ndel, flags);
      if (!err) pfi_kif_inc_ruleset_gen(kif);
      break;
    case DIOCRGETADDRS:
      err = pfr_get_addrs(kif, t, static_cast<pfr_addr*>(buf), &io->pfrio_size, flags);
      if (!err) pfr_get_table_info(kif, t, &io->pfrio_info1, &io->pfrio_info2);
      break;
    case DIOCRGETASTATS:
      err = pfr_get_astats(kif, t, static_cast<pfr_astats*>(buf), &io->pfrio_size, flags);
      break;
    case DIOCRCLRASTATS:
      err = pfr_clr_astats(kif, t, static_cast<pfr_addr*>(buf), io->pfrio_size, &io->pfrio_nadd, flags);
      break;
    case DIOCRTSTADDRS:
      err = pfr_tst_addrs(kif, t, static_cast<pfr_addr*>(buf), io->pfrio_size, &io->pfrio_nadd, flags);
      break;
    case DIOCRSETTFLAGS:
      // Two fields carry something else here: pfrio_size2 holds the flags to set and pfrio_nadd
      // the flags to clear, while pfrio_nchange and pfrio_ndel bring back the counts.
      err = pfr_set_tflags(kif, static_cast<pfr_table*>(buf), io->pfrio_size, uint32_t(io->pfrio_size2),
                           uint32_t(io->pfrio_nadd), &io->pfrio_nchange, &io->pfrio_ndel, flags);
      break;
    case DIOCRGETTFLAGS:
      err = pfr_get_tflags(kif, static_cast<pfr_table*>(buf), io->pfrio_size, flags);
      break;
    case DIOCRSETADDRVALID:
      // This command takes exactly one address, and a request that fills both of the other two
      // fields is refused.
      if (io->pfrio_size != 1) return ENODEV;
      if (io->pfrio_size2 && io->pfrio_nadd) return EINVAL;
      err = pfr_set_addrvalid(kif, t, static_cast<pfr_addr*>(buf), &io->pfrio_size2, &io->pfrio_nadd,
                              &io->pfrio_nchange, flags);
      break;
    case DIOCRGETADDRVALID:
      err = pfr_get_addrvalid(kif, t, static_cast<pfr_addrvalid*>(buf), &io->pfrio_size, flags);
      break;
    case DIOCRINADEFINE:
      err = pfr_ina_define(kif, t, static_cast<pfr_addr*>(buf), io->pfrio_size, &io->pfrio_nadd,
                           &io->pfrio_size2, io->pfrio_ticket, flags | PFR_FLAG_SINGLE);
      break;
  }
  return err;
}

// Without write access: the reads, DIOCGETRULE unless it clears counters,
// and the table changes asked as a dry run.
bool ReadOnlyAllowed(const PfCmdInfo* info, const void* addr) {
  // A command not in the table is refused here, so without write access it ends in EACCES and not
  // in the ENODEV that Run would give.
  if (!info) return false;
  switch (info->access) {
    case PfCmdAccess::kRead:
      return true;
    case PfCmdAccess::kReadUnlessClear:
      // The argument is read to decide, so a null one counts as not allowed; likewise for the
      // dry-run flag below.
      return addr && static_cast<const pfioc_rule*>(addr)->action != 1;
    case PfCmdAccess::kReadIfDryRun:
      return addr && (static_cast<const pfioc_table*>(addr)->pfrio_flags & PFR_FLAG_DUMMY);
    case PfCmdAccess::kWrite:
      return false;
  }
  return false;
}

// The spoofguard's address list: the head, then 24-byte addresses inline.
int SpoofguardAddrs(pfi_kif* kif, uint32_t cmd, pfioc_sg_addrs* sg) {
  if (sg->esize != sizeof(pfr_addr)) return EINVAL;
  auto* addrs = reinterpret_cast<pfr_addr*>(sg + 1);
  if (cmd == DIOCSETSPOOFGUARDADDRS) {
    // The count becomes a signed int for the table layer. A set refuses one that would not fit,
    // while the get below lowers it to the largest int, as there it is just the room offered.
    if (sg->count > uint32_t(INT32_MAX)) return EINVAL;
    return pfr_set_spoofguard_addrs(kif, sg->mac, addrs, int(sg->count));
  }
  if (sg->count > uint32_t(INT32_MAX)) sg->count = uint32_t(INT32_MAX);
  int size = int(sg->count);
  int err = pfr_get_spoofguard_addrs(kif, sg->mac, addrs, &size, 0);
  // On return the count is what the table layer reported, which replaces the room the caller
  // offered.
  sg->count = uint32_t(size);
  return err;
}

// Older-layout images of all tables, in the instance's export version.
int TablesImage(pfi_kif* kif, uint32_t cmd, pfr_tables_buf* buf) {
  // Export and import accept the same three versions. Versions 5 and 6 share one reader and 500
  // has its own, while one writer is told which version to produce.
  uint32_t v = kif->export_version;
  if (cmd == DIOCTABLESEXPORT) {
    if (v != 5 && v != 6 && v != 500) return EINVAL;
    return pfr_export_tables_v3(kif, buf, v);
  }
  if (v == 5 || v == 6) return pfr_import_tables_v2(kif, buf);
  if (v == 500) return pfr_import_tables_v3(kif, buf);
  return EINVAL;
}

// The entries follow the transaction header at byte 24, so this number must change with the
// header's layout.
pfioc_trans_e* Elements(pfioc_trans* t) { return reinterpret_cast<pfioc_trans_e*>(reinterpret_cast<char*>(t) + 24); }

// Opens the listed sets in order and writes each ticket back into its entry. It stops at the first
// failure, and sets opened by earlier entries stay open until they are rolled back or begun again.
int XBegin(pfi_kif* kif, pfioc_trans* t) {
  if (t->esize != int32_t(sizeof(pfioc_trans_e))) {
    printf("%s: DIOCXBEGIN mismatch in structure size\n", kif->pfik_name);
    return ENODEV;
  }
  pfioc_trans_e* e = Elements(t);
  for (int i = 0; i < t->size; ++i, ++e) {
    // The name comes from the caller and may fill its field without a terminator.
    e->anchor[sizeof e->anchor - 1] = '\0';
    if (pf_dbg(kif, PF_DBG_CONFIG, 5)) printf("%s: DIOCXBEGIN rs_num %d\n", kif->pfik_name, e->rs_num);
    // Table sets have their own ticket and open flag in the ruleset, apart from those of the rule
    // lists, so they go to the table layer.
    if (e->rs_num == PF_RULESET_TABLE) {
      pfr_table tr{};
      hxk_Strlcpy(tr.pfrt_anchor, e->anchor, sizeof tr.pfrt_anchor);
      if (int err = pfr_ina_begin(kif, &tr, &e->ticket, nullptr, PFR_FLAG_SINGLE)) {
        printf("%s: DIOCXBEGIN pfr_ina_begin failed for PF_RULESET_TABLE\n", kif->pfik_name);
        return err;
      }
      continue;
    }
    if (kif->fp_enabled) {
      if (e->anchor[0]) pfr_table_init_rules(kif);
      // pf_add_rule stops feeding the index once this is set, so a new transaction has to clear it
      // to get its rules indexed.
      kif->fp_error = 0;
    }
    if (int err = pf_begin_rules(kif, &e->ticket, e->rs_num, e->anchor)) return err;
  }
  return 0;
}

// Whether two rules are the same rule reloaded: what the packets they
// match and the way they are told apart depend on.
bool SameEndpoint(const pf_rule_addr* a, const pf_rule_addr* b) {
  if (a->addr.type != b->addr.type) return false;
  // Just the part of the union the type uses is compared, so leftovers in the rest do not make
  // equal endpoints differ.
  switch (a->addr.type) {
    case PF_ADDR_ADDRMASK:
      if (memcmp(&a->addr.v.a, &b->addr.v.a, sizeof a->addr.v.a)) return false;
      break;
    case PF_ADDR_DYNIFTL:
      if (memcmp(a->addr.v.ifname, b->addr.v.ifname, 16) || a->addr.iflags != b->addr.iflags) return false;
      break;
    case PF_ADDR_TABLE:
      if (memcmp(a->addr.v.tblname, b->addr.v.tblname, 38)) return false;
      break;
    case PF_ADDR_RTLABEL:
      if (memcmp(a->addr.v.rtlabelname, b->addr.v.rtlabelname, 32)) return false;
      break;
  }
  // The ports, then the control port, its operator, the negation and the
  // port operator.
  constexpr size_t kPortWords = offsetof(pf_rule_addr, pad) - offsetof(pf_rule_addr, ctl_port);
  // The fields from ctl_port up to pad are compared as one run of bytes, so a field placed between
  // them joins the comparison without further change.
  return memcmp(a->port, b->port, sizeof a->port) == 0 && memcmp(&a->ctl_port, &b->ctl_port, kPortWords) == 0;
}

// The protocol counts just when both rules have the top flag bit; without it, a TCP and a UDP rule
// with the same ends pass as the same. The action is not compared, so a rule that turns from pass
// to drop keeps its counters. The caller has already matched the rule id.
bool SameRule(const pf_rule* a, const pf_rule* b) {
  constexpr uint32_t kTopBit = 0x80000000u;
  if (a->kif != b->kif || a->direction != b->direction || a->af != b->af) return false;
  if ((a->rule_flag & kTopBit) != (b->rule_flag & kTopBit)) return false;
  if ((a->rule_flag & kTopBit) && a->proto != b->proto) return false;
  return SameEndpoint(&a->src, &b->src) && SameEndpoint(&a->dst, &b->dst);
}

// A reload of the same rules keeps their counters: each staged rule takes
// those of the first active rule of its id that is the same rule.
void PreserveRuleStats(pfi_kif* kif, const pfioc_trans_e* e) {
  // Must run before the lists are swapped, as it reads the old counters from the rules still
  // active. It checks the kind and the ticket itself because XCommit does its own checks
  // afterwards, and on a mismatch it just leaves the counters alone.
  const char* name = kif->pfik_name;
  bool trace = pf_dbg(kif, PF_DBG_CONFIG, 5);
  if (trace) printf("%s: rs_num:%d, anchor:%s\n", name, e->rs_num, e->anchor);
  if (e->rs_num < 0 || e->rs_num >= PF_RULESET_MAX) {
    if (trace) printf("%s: rs_num:%d, anchor:%s Invalid RuleSet\n", name, e->rs_num, e->anchor);
    return;
  }
  pf_ruleset* rs = pf_find_ruleset(kif, e->anchor);
  auto* k = rs ? &rs->rules[e->rs_num] : nullptr;
  if (!k || !k->inactive.open || k->inactive.ticket != e->ticket) {
    if (trace) printf("%s: rs_num:%d, anchor:%s Invalid Ticket\n", name, e->rs_num, e->anchor);
    return;
  }
  // The rule-id sets keep layer-2 rules in slot 0 and the others in slot 1, and an id is looked up
  // in the slot its anchor belongs to.
  int slot = IsL2(e->anchor) ? 0 : 1;
  for (pf_rule* r = k->inactive.ptr->first; r; r = pf_rulequeue::next(r)) {
    // Rules that call an anchor are left with the counters they were staged with.
    if (r->anchor) continue;
    pf_rule_list* l = pfp_lookup_ruleid(kif, r->rule_id, uint8_t(e->rs_num), 1, slot);
    if (!l) continue;
    for (pf_rule* old = l->rules.first; old; old = decltype(l->rules)::next(old)) {
      if (!SameRule(r, old)) continue;
      r->packets[0] = old->packets[0];
      r->packets[1] = old->packets[1];
      r->bytes[0] = old->bytes[0];
      r->bytes[1] = old->bytes[1];
      r->matches = old->matches;
      r->states_tot = old->states_tot;
      break;
    }
  }
}

// Works in two passes: the first checks the ticket of every entry and the second commits. An old
// ticket in the third entry thus returns EBUSY before the first has changed anything. An error in
// the second pass leaves the entries before it committed.
int XCommit(pfi_kif* kif, pfioc_trans* t) {
  if (t->esize != int32_t(sizeof(pfioc_trans_e))) {
    printf("%s: DIOCXCOMMIT size mismatch\n", kif->pfik_name);
    return ENODEV;
  }
  pfioc_trans_e* e = Elements(t);
  // Counters are carried over for the first entry alone, and just when it is a filter list.
  if (t->size > 0 && e[0].rs_num == PF_RULESET_FILTER) {
    e[0].anchor[sizeof e[0].anchor - 1] = '\0';
    PreserveRuleStats(kif, &e[0]);
  }
  for (int i = 0; i < t->size; ++i) {
    e[i].anchor[sizeof e[i].anchor - 1] = '\0';
    if (e[i].rs_num == PF_RULESET_TABLE) {
      pf_ruleset* rs = pf_find_ruleset(kif, e[i].anchor);
      if (!rs || !rs->topen || rs->tticket != e[i].ticket) {
        printf("%s: DIOCXCOMMIT rulset not found\n", kif->pfik_name);
        return EBUSY;
      }
      continue;
    }
    if (e[i].rs_num < 0 || e[i].rs_num >= PF_RULESET_MAX) {
      printf("%s: DIOCXCOMMIT rs_num %u out of bound\n", kif->pfik_name, unsigned(e[i].rs_num));
      return EINVAL;
    }
    pf_ruleset* rs = pf_find_ruleset(kif, e[i].anchor);
    if (!rs || !rs->rules[e[i].rs_num].inactive.open || rs->rules[e[i].rs_num].inactive.ticket != e[i].ticket) {
      printf("%s: DIOCXCOMMIT default: rulset not found\n", kif->pfik_name);
      return EBUSY;
    }
  }
  if (kif->fp_enabled) kif->fp_dirty = 1;
  for (int i = 0; i < t->size; ++i) {
    if (e[i].rs_num == PF_RULESET_TABLE) {
      pfr_table tr{};
      hxk_Strlcpy(tr.pfrt_anchor, e[i].anchor, sizeof tr.pfrt_anchor);
      if (int err = pfr_ina_commit(kif, &tr, e[i].ticket, nullptr, nullptr, PFR_FLAG_SINGLE, t->gen)) {
        printf("%s: DIOCXCOMMIT pfr_ina_commit failed\n", kif->pfik_name);
        return err;
      }
      continue;
    }
    if (int err = pf_commit_rules(kif, e[i].ticket, e[i].rs_num, e[i].anchor, t->gen)) {
      printf("%s: DIOCXCOMMIT default ina_commit failed\n", kif->pfik_name);
      return err;
    }
  }
  // Raised once for the whole transaction, after the last list is in place, so nobody sees the new
  // number with part of the old rules.
  pfi_kif_inc_ruleset_gen(kif);
  // The cached SID rule lists name rules the commit may have freed.
  pfa_invalidate_sid_rule_cache_kif(kif);
  return 0;
}

// Goes on past an error so that one bad entry does not leave the others staged, and returns the
// first error met.
int XRollback(pfi_kif* kif, pfioc_trans* t) {
  if (t->esize != int32_t(sizeof(pfioc_trans_e))) return ENODEV;
  pfioc_trans_e* e = Elements(t);
  int first = 0;
  for (int i = 0; i < t->size; ++i) {
    e[i].anchor[sizeof e[i].anchor - 1] = '\0';
    int err;
    if (e[i].rs_num == PF_RULESET_TABLE) {
      pfr_table tr{};
      hxk_Strlcpy(tr.pfrt_anchor, e[i].anchor, sizeof tr.pfrt_anchor);
      err = pfr_ina_rollback(kif, &tr, e[i].ticket, nullptr, PFR_FLAG_SINGLE);
    } else {
      err = pf_rollback_rules(kif, e[i].ticket, e[i].rs_num, e[i].anchor);
    }
    if (err && !first) first = err;
  }
  return first;
}

// What the engine cannot enforce yet is refused rather than ignored.
const char* Unsupported(const pf_rule* r, int rs_num, const char* anchor) {
  // Only the main ruleset's scrub rules are walked.
  if (rs_num == PF_RULESET_SCRUB && anchor && anchor[0]) return "scrub rules in anchors";
  // The text returned is the start of the message CheckRuleFields prints, and null means the rule
  // can be taken. The first reason found wins.
  if (rs_num == PF_RULESET_NAT || rs_num == PF_RULESET_BINAT || rs_num == PF_RULESET_RDR) return "translation";
  if (r->keep_state == 3) return "SYN proxy";
  if (r->rt) return "route options";
  // Sticky pools need the translation source node, which is not kept yet.
  if (r->rpool.opts & PF_POOL_STICKYADDR) return "sticky pools";
  // These limits are counted in source nodes, so they need one of the two tracking flags to have
  // anything to count in.
  if (!(r->rule_flag & (PFRULE_SRCTRACK | PFRULE_RULESRCTRACK)) &&
      (r->max_src_states || r->max_src_conn || r->max_src_conn_rate.limit || r->max_src_nodes ||
       r->overload_tblname[0])) {
    return "source limits without source tracking";
  }
  for (const pf_rule_addr* ep : {&r->src, &r->dst}) {
    if (ep->addr.type == PF_ADDR_DYNIFTL) return "interface addresses";
  }
  return nullptr;
}

}  // namespace

namespace {

// The caller's record as a rule, with the kernel's own words and every
// pointer the record may carry cleared.
pf_rule* CopyRuleRecord(const char* name, const pfioc_rule* pr) {
  // Allocated without waiting, because the command runs with locks held; a shortage comes back as
  // null.
  auto* rule = static_cast<pf_rule*>(uma_zalloc(pf_rule_pl, M_NOWAIT));
  if (!rule) {
    printf("%s: DIOCADDRULE No memory to create rule structure\n", name);
    return nullptr;
  }
  memcpy(rule, &pr->rule, sizeof *rule);
  // Kernel-only words and every pointer the caller's record may carry.
  memset(rule->skip, 0, sizeof rule->skip);
  rule->entries.next = rule->entries.prev = nullptr;
  rule->ruleid_link.next = rule->ruleid_link.prev = nullptr;
  memset(&rule->rpool, 0, sizeof rule->rpool);
  rule->alg = nullptr;
  rule->kif = nullptr;
  rule->anchor = nullptr;
  rule->overload_tbl = nullptr;
  for (pf_rule_profile& p : rule->profile) p.tbl = nullptr;
  rule->src.addr.p.tblcnt = 0;
  rule->dst.addr.p.tblcnt = 0;
  // A state or source-node count taken from the record would keep pf_rm_rule from freeing the
  // rule, so all bookkeeping starts from zero. A pointer or counter added to pf_rule needs
  // clearing here as well.
  rule->states = 0;
  rule->src_nodes = 0;
  rule->idle_since = 0;
  rule->rule_hash = 0;
  rule->in_queue = 0;
  rule->released = 0;
  rule->owns_pool = 0;
  rule->creation = uint32_t(pf_time_second());
  return rule;
}

// The fields a list refuses; the error, or 0.
int CheckRuleFields(pfi_kif* kif, pf_rule* rule, int rs_num, pfioc_rule* pr, bool checked) {
  // Runs through all the checks and prints each complaint rather than stopping at the first. The
  // last one decides the code: a rule with a routing table and a bad port list ends with EINVAL,
  // not EBUSY. Nothing has been attached yet beyond the interface.
  const char* name = kif->pfik_name;
  int error = 0;
  if (rule->rtable_id > 0) error = EBUSY;
  if (rule->rt && rule->direction == 0) {
    printf("%s: DIOCADDRULE Invalid rule rt and direction\n", name);
    error = EINVAL;
  }
  if (!pf_validate_port(kif, &rule->src) || !pf_validate_port(kif, &rule->dst)) {
    printf("%s: DIOCADDRULE Port validation failed\n", name);
    error = EINVAL;
  }
  // Callers that pass checked as false may use other keep-state values, up to what Unsupported
  // refuses.
  if (checked && rule->keep_state > 1) {
    printf("%s: DIOCADDRULE Incorrect keep state setting\n", name);
    error = EINVAL;
  }
  if (rule->return_icmp) {
    printf("%s: DIOCADDRULE Incorrect icmp return type\n", name);
    error = EINVAL;
  }
  // The mask covers the bits 1, 4 and 8; bit 2 is let through.
  if (rule->rule_flag & 0xd) {
    printf("%s: DIOCADDRULE Incorrec rule flags\n", name);
    error = EINVAL;
  }
  if (const char* what = Unsupported(rule, rs_num, pr->anchor)) {
    printf("%s: DIOCADDRULE %s are not supported\n", name, what);
    error = EINVAL;
  }
  return error;
}

// The tables and profiles the rule names, attached unless an error came
// before; the error, or 0.
int BindRuleTables(pfi_kif* kif, pf_rule* rule, pf_ruleset* rs, int error) {
  // Takes the error so far and attaches nothing once there is one. A failure part of the way
  // leaves the earlier attachments in the rule, and BuildRule has pf_rm_rule release them.
  const char* name = kif->pfik_name;
  for (pf_rule_addr* ep : {&rule->src, &rule->dst}) {
    if (ep->addr.type == PF_ADDR_TABLE && !ep->addr.v.tblname[0]) {
      printf("%s: DIOCADDRULE Invalid table name\n", name);
      error = EINVAL;
    }
  }
  // Returns nonzero on failure, unlike pf_tblprofile_setup below, which returns zero on failure.
  if (!error && (pf_tbladdr_setup(kif, rs, &rule->src.addr) || pf_tbladdr_setup(kif, rs, &rule->dst.addr))) {
    printf("%s: DIOCADDRULE Failed to set up table address\n", name);
    error = ENOMEM;
  }
  if (!error && rule->overload_tblname[0]) {
    rule->overload_tblname[sizeof rule->overload_tblname - 1] = '\0';
    rule->overload_tbl = pfr_attach_table(kif, rs, rule->overload_tblname);
    if (!rule->overload_tbl) {
      printf("%s: DIOCADDRULE Failed to set up overload table\n", name);
      error = EINVAL;
    } else {
      // Anchor rules read their tables through the root, which takes the
      // entries; filled by the packet paths, so read and written under the
      // global table lock.
      pfr_ktable* kt = rule->overload_tbl;
      // Counted on the table and on its root; pf_rm_rule takes both back, so the two places must
      // change together.
      if (kt->root) kt->root->overload_refs++;
      kt->overload_refs++;
      (kt->root ? kt->root : kt)->t.pfrt_flags |= PFR_TFLAG_ACTIVE;
    }
  }
  if (!error && (rule->attr_flags & PF_ATTR_IDENTITY)) {
    // The identity table holds the SIDs of the users the rule names.
    pf_rule_profile* p = &rule->profile[0];
    if (p->type != PF_ADDR_TABLE || !p->name[0]) {
      printf("%s: DIOCADDRULE Invalid identity profile\n", name);
      error = EINVAL;
    } else if (!pf_tblprofile_setup(kif, rs, p)) {
      error = ENOMEM;
    }
  }
  // The binder gives an error code directly, so it is stored as it is. The order of these steps
  // follows the profile array: identity in 0 and time in 2.
  if (!error && (rule->attr_flags & PF_ATTR_L7)) error = pf_rule_bind_l7_profile(kif, rs, rule);
  if (!error && (rule->attr_flags & PF_ATTR_TIME_BASED)) {
    pf_rule_profile* p = &rule->profile[2];
    if (!p->name[0]) {
      printf("%s: DIOCADDRULE Invalid time profile\n", name);
      error = EINVAL;
    } else if (!pf_tblprofile_setup(kif, rs, p)) {
      error = ENOMEM;
    }
  }
  return error;
}

// A rule from a request's record, checked and bound as a list takes it:
// none when it fails, with *error set and nothing of it left.
pf_rule* BuildRule(pfi_kif* kif, pfioc_rule* pr, pf_ruleset* rs, int rs_num, bool checked, int* error_out) {
  // Shared by pf_add_rule and ChangeRule. The order matters: copy the record, take the interface,
  // check the fields, then attach the anchor, the pool and the tables. The rule returned is in no
  // list yet, and the caller must either insert it or give it to pf_rm_rule.
  const char* name = kif->pfik_name;
  pf_rule* rule = CopyRuleRecord(name, pr);
  if (!rule) {
    *error_out = ENOMEM;
    return nullptr;
  }
  // The record names a gateway by its type, the rule keeps the decoder; a
  // type no decoder serves leaves the rule without one.
  memcpy(&rule->alg, &pr->rule.alg, sizeof rule->alg);
  if (pf_alg_setup(kif, &rule->alg, rule->proto) != 0) rule->alg = nullptr;
  if (rule->ifname[0]) {
    rule->ifname[sizeof rule->ifname - 1] = '\0';
    rule->kif = pfi_kif_get(rule->ifname);
    if (!rule->kif) {
      printf("%s: DIOCADDRULE Failed to get kif interface\n", name);
      // The rule holds no references at this point, so it goes straight back to its zone; after
      // the interface is referenced, pf_rm_rule has to undo it.
      uma_zfree(pf_rule_pl, rule);
      *error_out = EINVAL;
      return nullptr;
    }
    pfi_kif_ref(rule->kif, PFI_KIF_REF_RULE);
  }
  int error = CheckRuleFields(kif, rule, rs_num, pr, checked);
  if (!error && pf_anchor_setup(kif, rule, rs, pr->anchor_call)) error = EINVAL;
  // Taken even by a rule that fails, so that the buffer never outlives
  // the add that was meant to consume it.
  if (pf_take_pool(kif, rs, rule)) error = EINVAL;
  error = BindRuleTables(kif, rule, rs, error);
  // A rule with any of these three attribute bits moves the export version to 1100 when it is
  // below 1000: 500 becomes 1100, while 1000 stays.
  if ((rule->attr_flags & 0x1c) && kif->export_version < 1000) {
    kif->export_version = 1100;
    kif->export_min_version = 5;
  }
  if (error) {
    printf("%s: DIOCADDRULE failed with error %d\n", name, error);
    // The rule has no states and was never listed, so this frees it at once together with whatever
    // was attached.
    pf_rm_rule(kif, nullptr, rule);
    *error_out = error;
    return nullptr;
  }
  return rule;
}

}  // namespace

// Appends a rule to the staged list of its kind; packets do not match it before pf_commit_rules.
// The ruleset is looked up and not created, so pf_begin_rules must have run for the anchor, and
// the caller needs both the ticket from there and the current pool ticket.
int pf_add_rule(pfi_kif* kif, pfioc_rule* pr, bool checked) {
  const char* name = kif->pfik_name;
  pr->anchor[sizeof pr->anchor - 1] = '\0';
  pr->anchor_call[sizeof pr->anchor_call - 1] = '\0';
  pf_ruleset* rs = pf_find_ruleset(kif, pr->anchor);
  if (!rs) {
    printf("%s: DIOCADDRULE Rulset not found\n", name);
    return EINVAL;
  }
  int rs_num = pf_get_ruleset_number(pr->rule.action);
  // The kind follows from the action, except that a filter rule marked prefilter goes to a list of
  // its own.
  if (rs_num == PF_RULESET_FILTER && pr->rule.prefilter == 1) rs_num = PF_RULESET_PRE_FILTER;
  if (pf_dbg(kif, PF_DBG_CONFIG, 5)) printf("%s: Rulset number %d\n", name, rs_num);
  if (rs_num >= PF_RULESET_MAX) {
    printf("%s: DIOCADDRULE rulset number out of bound\n", name);
    return EINVAL;
  }
  if ((pr->rule.return_icmp >> 8) > 40) {
    printf("%s: DIOCADDRULE icmp type out of bound %d\n", name, pr->rule.return_icmp >> 8);
    return EINVAL;
  }
  auto& k = rs->rules[rs_num];
  if (pr->ticket != k.inactive.ticket) {
    printf("%s: ticket %d != [%d]%d\n", name, int(pr->ticket), rs_num, int(k.inactive.ticket));
    return EBUSY;
  }
  // The pool addresses wait in one buffer per instance. The ticket shows that the buffer still
  // holds what this caller put there, before BuildRule takes it for the rule.
  if (pr->pool_ticket != kif->pool_ticket) {
    printf("%s: pool_ticket: %d != %d\n", name, int(pr->pool_ticket), int(kif->pool_ticket));
    return EBUSY;
  }
  int error = 0;
  pf_rule* rule = BuildRule(kif, pr, rs, rs_num, checked, &error);
  if (!rule) return error;
  pf_rule* tail = k.inactive.ptr->last;
  // Positions follow the tail: the first rule gets 0 and the next one more than the last.
  rule->nr = tail ? tail->nr + 1 : 0;
  // Without its node the rule's activity changes would bump no generation.
  if ((rule->attr_flags & PF_ATTR_TIME_BASED) && pf_tb_insert_rule_list(kif, rule, k.inactive.ptr)) {
    pf_rm_rule(kif, nullptr, rule);
    return 1;
  }
  if (kif->fp_enabled && pr->anchor[0]) {
    bool l2 = IsL2(pr->anchor);
    if (pf_dbg(kif, PF_DBG_CONFIG, 5)) {
      printf("%s: Insert rule id %d for anchor %s\n", name, int(rule->rule_id), l2 ? "L2" : "L3");
    }
    if (!l2) {
      rule->rule_hash = pf_calc_rule_hash(rule);
      rule->rs_num = uint8_t(rs_num);
      // After an index failure in this transaction, later rules still join the list but are kept
      // out of the index.
      if (!kif->fp_error) {
        // Another anchor's rules stay out of the index the packets use.
        bool indexed = pf_ruleset_has_l3_index(kif, rs);
        bool added = !indexed || pfp_add(kif, rule) == 0;
        bool wild = added && pf_rule_set_wildcard(kif, rs, rule) == 0;
        if (!added || !wild) {
          printf(added ? "%s: failed to add wildcard rules (%d)\n" : "%s: failed to add rules (%d)\n", "pfioctl",
                 int(kif->fp_error));
          // One failure empties the whole staged index and the wildcard entries of all kinds, as a
          // half-filled index would miss rules. This comes before the rule is freed, since the
          // entries may name it.
          if (indexed) pfp_cleanup(kif, 0, 1);
          for (int n = 0; n < PF_RULESET_MAX; ++n) pfp_cleanup_wildcard(kif, rs, n);
          kif->fp_error = 1;
          pf_rm_rule(kif, nullptr, rule);
          return EINVAL;
        }
      }
    }
  } else if (rs_num == PF_RULESET_FILTER && !IsL2(pr->anchor)) {
    rule->rule_hash = pf_calc_rule_hash(rule);
  }
  k.inactive.ptr->insert_tail(rule);
  // From now on the list holds the rule, and a pf_rm_rule call without a queue will not free it.
  rule->in_queue = 1;
  k.inactive.rcount++;
  // Skip steps are computed once, when the list becomes active.
  return 0;
}

namespace {

enum : uint32_t {
  // Starts at 1 so that a zeroed request is refused. ChangeRule tests the range by the first and
  // last names, so new actions belong between them.
  PF_CHANGE_ADD_HEAD = 1,
  PF_CHANGE_ADD_TAIL,
  PF_CHANGE_ADD_BEFORE,
  PF_CHANGE_ADD_AFTER,
  PF_CHANGE_REMOVE,
  PF_CHANGE_GET_TICKET,
};

// The place an edit refers to, or null if there is none. Head and tail need no lookup. Otherwise a
// number of -1 means the rule is found by its id, and any other number means by its position.
pf_rule* FindChangeTarget(pf_rulequeue* q, const pfioc_rule* pr) {
  if (pr->action == PF_CHANGE_ADD_HEAD) return q->first;
  if (pr->action == PF_CHANGE_ADD_TAIL) return q->last;
  for (pf_rule* r = q->first; r; r = pf_rulequeue::next(r)) {
    if (pr->nr == uint32_t(-1) ? r->rule_id == pr->rule.rule_id : r->nr == pr->nr) return r;
  }
  return nullptr;
}

// Edits an active list in place.  Packets hold the instance lock for
// reading, so they see the list before or after the edit, never during.
int ChangeRule(pfi_kif* kif, pfioc_rule* pr) {
  // The caller first asks for a ticket and then sends the edit with it. If the active ticket is 4,
  // the request returns 5; an edit with 5 succeeds and moves it to 6, so a second edit with 5 gets
  // EINVAL.
  const char* name = kif->pfik_name;
  // Removing a rule and asking for a ticket use no pool, so these two skip the pool ticket.
  if (pr->action != PF_CHANGE_REMOVE && pr->action != PF_CHANGE_GET_TICKET && pr->pool_ticket != kif->pool_ticket) {
    return EBUSY;
  }
  if (pr->action < PF_CHANGE_ADD_HEAD || pr->action > PF_CHANGE_GET_TICKET) return EINVAL;
  pr->anchor[sizeof pr->anchor - 1] = '\0';
  pr->anchor_call[sizeof pr->anchor_call - 1] = '\0';
  pf_ruleset* rs = pf_find_ruleset(kif, pr->anchor);
  if (!rs) return EINVAL;
  int rs_num = pf_get_ruleset_number(pr->rule.action);
  if (rs_num >= PF_RULESET_MAX) return EINVAL;
  auto& k = rs->rules[rs_num];
  if (pr->action == PF_CHANGE_GET_TICKET) {
    pr->ticket = ++k.active.ticket;
    return 0;
  }
  if (pr->ticket != k.active.ticket || (pr->rule.return_icmp >> 8) > 40) return EINVAL;
  // The layer-3 rule index and the time-rule list mirror an anchor's
  // active rules as a commit leaves them; an edit in place would leave
  // them naming rules that are gone.  Those lists change by transaction.
  if (kif->fp_enabled && pr->anchor[0] && !IsL2(pr->anchor)) {
    printf("%s: DIOCCHANGERULE on indexed ruleset %s refused\n", name, pr->anchor);
    return EINVAL;
  }
  pf_rule* added = nullptr;
  if (pr->action != PF_CHANGE_REMOVE) {
    int error = 0;
    added = BuildRule(kif, pr, rs, rs_num, true, &error);
    if (!added) return error;
    if (added->attr_flags & PF_ATTR_TIME_BASED) {
      printf("%s: DIOCCHANGERULE time-based rules change by transaction\n", name);
      pf_rm_rule(kif, nullptr, added);
      return EINVAL;
    }
    // The caller's record may carry counts, and a rule put straight into a live list must start
    // from zero.
    added->evaluations = added->matches = added->states_tot = 0;
    added->packets[0] = added->packets[1] = added->bytes[0] = added->bytes[1] = 0;
    if (rs_num == PF_RULESET_FILTER && !IsL2(pr->anchor)) added->rule_hash = pf_calc_rule_hash(added);
  }
  // BuildRule has taken the pool of an added rule by now, so this drops what is left over, as
  // after a removal that needed none.
  pf_empty_pool(kif, &kif->pool_buf);
  pf_rulequeue* q = k.active.ptr;
  pf_rule* at = FindChangeTarget(q, pr);
  // An add may go without a target just when the list is empty, and then any of the add actions
  // puts the rule in as the first. Otherwise the rule already built is thrown away.
  if (!at && (pr->action == PF_CHANGE_REMOVE || !q->empty())) {
    if (added) pf_rm_rule(kif, nullptr, added);
    return EINVAL;
  }
  if (pr->action == PF_CHANGE_REMOVE) {
    // If states still hold the rule, it leaves the list here but is not freed.
    pf_rm_rule(kif, q, at);
    if (k.active.rcount) k.active.rcount--;
  } else {
    if (!at) {
      q->insert_tail(added);
    } else if (pr->action == PF_CHANGE_ADD_HEAD || pr->action == PF_CHANGE_ADD_BEFORE) {
      q->insert_before(at, added);
    } else {
      q->insert_after(at, added);
    }
    added->in_queue = 1;
    k.active.rcount++;
  }
  // An insertion or removal shifts the positions after it, so all are numbered again. The array
  // and the skip steps follow from the new order and are rebuilt after that.
  uint32_t nr = 0;
  for (pf_rule* r = q->first; r; r = pf_rulequeue::next(r)) r->nr = nr++;
  pf_index_rules(&k.active);
  k.active.ticket++;
  pf_calc_skip_steps(q);
  UpdateKifFlags(kif, rs, rs_num, pr->anchor);
  pf_remove_if_empty_ruleset(kif, rs);
  pfi_kif_inc_ruleset_gen(kif);
  // Cached rule lists may name the rule the edit removed.
  pfa_invalidate_sid_rule_cache_kif(kif);
  return 0;
}

}  // namespace

namespace {

int Unserved(pfi_kif* kif) {
  if (pf_dbg(kif, PF_DBG_CONFIG, 5)) printf("%s: pfioctl: hit default for operation\n", kif->pfik_name);
  return ENODEV;
}

// The commands the dispatcher serves itself.
int RunCommand(pfi_kif* kif, uint32_t cmd, void* addr) {
  // A null argument gives EINVAL for most commands; clearing the spoofguard and the host-name
  // commands get it passed on and decide themselves.
  int error = 0;
  switch (cmd) {
    case DIOCRULESETSEXPORT:
      error = addr ? pf_ioctl_rulesets_export(kif, static_cast<pfioc_rulesets_export*>(addr)) : EINVAL;
      break;
    case DIOCCHANGERULE:
      error = addr ? ChangeRule(kif, static_cast<pfioc_rule*>(addr)) : EINVAL;
      break;
    case DIOCADDRULE:
      error = addr ? pf_add_rule(kif, static_cast<pfioc_rule*>(addr), true) : EINVAL;
      break;
    case DIOCXBEGIN:
      error = addr ? XBegin(kif, static_cast<pfioc_trans*>(addr)) : EINVAL;
      break;
    case DIOCXCOMMIT:
      error = addr ? XCommit(kif, static_cast<pfioc_trans*>(addr)) : EINVAL;
      break;
    case DIOCXROLLBACK:
      error = addr ? XRollback(kif, static_cast<pfioc_trans*>(addr)) : EINVAL;
      break;
    case DIOCTABLESEXPORT:
    case DIOCTABLESIMPORT:
      error = addr ? TablesImage(kif, cmd, static_cast<pfr_tables_buf*>(addr)) : EINVAL;
      break;
    case DIOCSETSPOOFGUARDADDRS:
    case DIOCGETSPOOFGUARDADDRS:
      error = addr ? SpoofguardAddrs(kif, cmd, static_cast<pfioc_sg_addrs*>(addr)) : EINVAL;
      break;
    case DIOCSETFLOODCFG:
      error = addr ? FloodCfg(kif, static_cast<const pfioc_floodcfg*>(addr)) : EINVAL;
      break;
    case DIOCGETFLOODSTAT:
      error = addr ? pf_ioctl_get_floodstat(kif, static_cast<pfioc_floodstat*>(addr)) : EINVAL;
      break;
    case DIOCSETFLOODSTAT:
      error = addr ? pf_ioctl_set_floodstat(kif, static_cast<const pfioc_floodstat*>(addr)) : EINVAL;
      break;
    case DIOCCLRSPOOFGUARD:
      error = pf_ioctl_spoofguard(kif, cmd, addr);
      break;
    case DIOCSETSPOOFGUARD:
    case DIOCCHKSPOOFGUARD:
    case DIOCSETSPOOFGUARDCTL:
    case DIOCGETSPOOFGUARDCTL:
      error = addr ? pf_ioctl_spoofguard(kif, cmd, addr) : EINVAL;
      break;
    case DIOCGETEXPORTVER:
    case DIOCSETEXPORTVER:
      error = addr ? pf_ioctl_export_version(kif, cmd, static_cast<uint32_t*>(addr)) : EINVAL;
      break;
    case DIOCGETCPSSTATS:
      if (addr) {
        pf_cps_get(kif, static_cast<uint32_t*>(addr));
      } else {
        error = EINVAL;
      }
      break;
    case DIOCADDUID2SIDMAP:
    case DIOCDELUID2SIDMAP:
    case DIOCDUMPUID2SIDMAP:
      error = addr ? pf_ioctl_uid2sid(kif, cmd, static_cast<pfioc_uid2sid*>(addr)) : EINVAL;
      break;
    case DIOCEXPORTTLVTABLES:
    case DIOCIMPORTTLVTABLES:
    case DIOCEXPORTTLVSIDCACHE:
    case DIOCIMPORTTLVSIDCACHE:
    case DIOCEXPORTTLVATTRS:
    case DIOCIMPORTTLVATTRS:
    case DIOCIMPORTTLVATTRSOLD:
      error = addr ? pf_ioctl_tlv(kif, cmd, static_cast<uint8_t*>(addr)) : EINVAL;
      break;
    // Migration of rules, connections, gateways and the source host.
    case DIOCEXPORTTLVRULES:
    case DIOCEXPORTTLVSTATES:
    case DIOCADDSTATES:
    case DIOCEXPORTTLVALGS:
    case DIOCIMPORTTLVALGS:
    case DIOCEXPORTTLVALGPORTS:
    case DIOCIMPORTTLVALGPORTS:
    case DIOCEXPORTTLVSOURCEHOST:
    case DIOCIMPORTTLVSOURCEHOST:
    case PF_CMD_SIP_PERSIST_EXPORT:
    case PF_CMD_SIP_PERSIST_IMPORT:
      error = addr ? pf_ioctl_migrate(kif, cmd, addr) : EINVAL;
      break;
    default:
      // Whole groups are recognised by a test instead of a case each. They are asked in turn, the
      // table commands last, and what no group claims ends in ENODEV.
      if (pf_ioctl_is_state_cmd(cmd)) {
        error = addr ? pf_ioctl_states(kif, cmd, addr) : EINVAL;
        break;
      }
      if (pf_ioctl_is_fqdn_cmd(cmd)) {
        error = pf_ioctl_fqdn(kif, cmd, addr);
        break;
      }
      if (pf_ioctl_is_alg_cmd(cmd)) {
        error = addr ? pf_ioctl_alg(kif, cmd, addr) : EINVAL;
        break;
      }
      if (pf_ioctl_is_lb_cmd(cmd)) {
        error = addr ? pf_ioctl_lb(kif, cmd, addr) : EINVAL;
        break;
      }
      if (const PfTableCmdInfo* c = pf_find_table_cmd(cmd)) {
        error = addr ? TableCommand(kif, c, static_cast<pfioc_table*>(addr)) : EINVAL;
        break;
      }
      error = Unserved(kif);
  }
  return error;
}

// Sends the command by its entry in the command table. One marked as without effect succeeds with
// nothing done, and one that is unknown or unsupported gets ENODEV. Three families have their own
// handlers and the rest go to RunCommand.
int Run(pfi_kif* kif, const PfCmdInfo* info, uint32_t cmd, void* addr) {
  if (!info || info->kind == PfCmdKind::kUnsupported) return Unserved(kif);
  if (info->kind == PfCmdKind::kNoEffect) return 0;
  switch (info->family) {
    case PfCmdFamily::kRules:
      return pf_ioctl_rules(kif, cmd, addr);
    case PfCmdFamily::kPool:
      return pf_ioctl_pool(kif, cmd, static_cast<pfioc_pooladdr*>(addr));
    case PfCmdFamily::kStatus:
      return pf_ioctl_status(kif, cmd, addr);
    case PfCmdFamily::kOther:
      break;
  }
  return RunCommand(kif, cmd, addr);
}

}  // namespace

namespace {

// Kept per thread so that handlers deep in a command can ask through pf_ioctl_kernel_addrs without
// an extra parameter, and commands running on other threads do not see it. pfioctl sets it around
// Run alone.
thread_local bool t_kernel_addrs = false;
// A result waiting to be copied to the caller once the locks are released. The buffer belongs to
// this record until pfioctl frees it.
struct PendingCopy {
  void* data;
  size_t len;
  uint64_t user;
};
thread_local PendingCopy t_pending = {};

}  // namespace

bool pf_ioctl_kernel_addrs() { return t_kernel_addrs; }

// Takes over the buffer, which must come from M_TEMP. There is room for one per thread, so a
// second call in the same command frees the first buffer and replaces it.
void pf_ioctl_defer_copyout(void* data, size_t len, uint64_t user) {
  if (t_pending.data) free(t_pending.data, M_TEMP);
  t_pending = {data, len, user};
}

// The single way in for a command: check access, take the locks, tidy up, run the command, release
// the locks and only then copy out. Bit 2 of flags stands for write access; without it, just what
// ReadOnlyAllowed accepts goes on.
int pfioctl(pfi_kif* kif, void* dev, uint32_t cmd, void* addr, int flags, void* td) {
  if (pf_dbg(kif, PF_DBG_CONFIG, 5)) {
    printf("%s: cmd=0x%lx (%s), flags=(%d)\n", "pfioctl", (unsigned long)cmd, pf_cmd_name(cmd), flags);
  }
  const PfCmdInfo* info = pf_find_cmd(cmd);
  if (!(flags & 2) && !ReadOnlyAllowed(info, addr)) return EACCES;
  // Done before any lock is taken. A nonzero result ends the call, and what was taken is dropped
  // on this path as well as at the end.
  if (int taken = pf_ioctl_take_state_attrs(cmd, addr, flags)) {
    pf_ioctl_drop_state_attrs();
    return taken;
  }
  rw_wlock(&kif->lock);
  bool global = NeedsGlobalLock(info, cmd);
  if (global) rw_wlock(&pf_task_lock);
  // The shared instance's tables are read by the other instances' packet
  // paths, which the instance lock above does not keep out.
  bool tables = kif == pfi_all && TouchesTables(cmd);
  if (tables) rw_wlock(&pfr_global_lock);
  // Rules that were released are freed just under the exclusive task lock, when no purge can be
  // working on states that lead to them.
  if (global) pf_free_released_rules(kif);
  // Before any command that could change or free the tables they name.
  pf_apply_overloads(kif, tables);
  t_kernel_addrs = (flags & PF_IOCTL_KERNEL_ADDRS) != 0;
  int error = Run(kif, info, cmd, addr);
  t_kernel_addrs = false;
  // Released in the reverse order of taking.
  if (tables) rw_wunlock(&pfr_global_lock);
  if (global) rw_wunlock(&pf_task_lock);
  rw_wunlock(&kif->lock);
  pf_ioctl_drop_state_attrs();
  // The copy to the caller's memory may fault and sleep, so it waits until no lock is held. The
  // record is cleared first, so the next command on this thread does not find it. The buffer is
  // freed even when the command failed, and a failed copy becomes the command's result.
  if (PendingCopy p = t_pending; p.data) {
    t_pending = {};
    if (!error) error = copyout(p.data, p.user, p.len);
    free(p.data, M_TEMP);
  }
  if (pf_dbg(kif, PF_DBG_CONFIG, 5)) printf("%s: exit with value (%d)\n", "pfioctl", error);
  return error;
}

}  // namespace lumo
