// Interface records: one pfi_kif per filter plus "all", which owns the hash
// tables every record shares.  Creation with its defaults, references,
// attach and detach, clean-up, and the per-record switches.
#include <cerrno>
#include <cstring>

#include "pf_alg.h"
#include "pf_fqdn.h"
#include "pf_lb.h"
#include "pf_norm.h"
#include "pf_table.h"
#include "pfvar.h"

namespace lumo {

pfi_kif* pfi_all = nullptr;

namespace {

using pfi_ifhead = Tree<pfi_kif, &pfi_kif::pfik_tree, pfi_if_compare>;
pfi_ifhead pfi_ifs = {nullptr};
uint64_t pfi_update = 0;
void* pfi_buffer = nullptr;
int pfi_buffer_cnt = 0;
int pfi_buffer_max = 0;
constexpr size_t kPfiBufferEntry = 24;
constexpr uint32_t kL2CacheSlots = 1024, kL2CacheSlotSize = 64;

void FreeSharedTables(pfi_kif* kif) {
  pf_hash_free(kif->uid2sid, PF_HASH_UID2SID);
  pf_hash_free(kif->state_lanext, PF_HASH_LANEXT);
  pf_hash_free(kif->state_extgwy, PF_HASH_EXTGWY);
  pf_hash_free(kif->state_id_hash, PF_HASH_STATEID);
  pf_hash_free(kif->sid_rule_cache, PF_HASH_SIDRULE);
  pfa_attrconn_tables_free(kif);
  pf_fqdn_purge_vm_uuid_entries(kif, PF_FQDN_PURGE_ALL);
  kif->uid2sid = kif->state_lanext = kif->state_extgwy = kif->state_id_hash = kif->sid_rule_cache = nullptr;
}

bool MakeSharedTables(pfi_kif* kif) {
  auto fail = [&](const char* what) {
    printf("%s: pf_hash_create %s failed\n", "pfi_kif_get", what);
    FreeSharedTables(kif);
    return false;
  };
  pf_hash_params p{32768, 4, 16};
  kif->sid_rule_cache = pf_hash_create(&p, PF_HASH_SIDRULE);
  if (!kif->sid_rule_cache) return fail("sid_rule_cache");
  p = {pf_get_hash_table_size(PF_HASH_STATEID), 4, 16};
  printf("%s: STATEID pf_hash_create Entries %d\n", "pfi_kif_get", int(p.entries));
  kif->state_id_hash = pf_hash_create(&p, PF_HASH_STATEID);
  if (!kif->state_id_hash) return fail("stateid");
  p = {pf_get_hash_table_size(PF_HASH_EXTGWY), 4, 88};
  printf("%s: EXTGWY pf_hash_create Entries %d\n", "pfi_kif_get", int(p.entries));
  kif->state_extgwy = pf_hash_create(&p, PF_HASH_EXTGWY);
  if (!kif->state_extgwy) return fail("extgwy");
  p = {pf_get_hash_table_size(PF_HASH_LANEXT), 4, 88};
  printf("%s: LANEXT pf_hash_create Entries %d\n", "pfi_kif_get", int(p.entries));
  kif->state_lanext = pf_hash_create(&p, PF_HASH_LANEXT);
  if (!kif->state_lanext) return fail("lanext");
  p = {32768, 4, 16};
  kif->uid2sid = pf_hash_create(&p, PF_HASH_UID2SID);
  if (!kif->uid2sid) return fail("uid2sid");
  if (!pfa_attrconn_tables_create(kif)) return fail("attribute");
  kif->fqdn_tree = pf_fqdn_init_vm_uuid_tree();
  if (!kif->fqdn_tree) {
    printf("%s: fail to allocate the fqdn vm tree\n", "pfi_kif_get");
    FreeSharedTables(kif);
    return false;
  }
  return true;
}

void DropSharedTables(pfi_kif* kif) {
  kif->state_lanext = kif->state_extgwy = kif->state_id_hash = nullptr;
  kif->attr_hash = kif->attr_id_hash = kif->sid_rule_cache = kif->uid2sid = nullptr;
  kif->fqdn_tree = nullptr;
}

void DestroyLocks(pfi_kif* kif) {
  mtx_destroy(&kif->deferred_lock);
  rw_destroy(&kif->lb_sip_lock);
  rw_destroy(&kif->l2_lock);
  rw_destroy(&kif->frag_lock);
  rw_destroy(&kif->alg_lock);
  mtx_destroy(&kif->state_list_lock);
  mtx_destroy(&kif->id_lock);
  rw_destroy(&kif->lock);
}

bool MakeLocks(pfi_kif* kif) {
  struct {
    bool rw;
    const char* name;
    void* lock;
  } locks[] = {{true, "pf kif lock", &kif->lock},
               {false, "pf kif id lock", &kif->id_lock},
               {false, "pf kif state list lock", &kif->state_list_lock},
               {true, "pf kif alg lock", &kif->alg_lock},
               {true, "pf kif frag lock", &kif->frag_lock},
               {true, "pf kif l2 lock", &kif->l2_lock},
               {true, "pf kif lb sip persist lock", &kif->lb_sip_lock},
               {false, "pf kif deferred lock", &kif->deferred_lock}};
  for (auto& l : locks) {
    int err = l.rw ? rw_init_flags(static_cast<rwlock*>(l.lock), l.name, 0)
                   : mtx_init(static_cast<mtx*>(l.lock), l.name, nullptr, 0);
    if (err) {
      DestroyLocks(kif);  // the ones not made hold null and are skipped
      return false;
    }
  }
  kif->locks_made = true;
  return true;
}

void FreeFastPath(pfi_kif* kif) {
  for (int i = 0; i < 2; ++i) {
    if (kif->fp_active[i]) pfp_cleanup(kif, 1, i);
    if (kif->fp_inactive[i]) pfp_cleanup(kif, 0, i);
    pfp_nodes_free(kif->fp_active[i]);
    pfp_nodes_free(kif->fp_inactive[i]);
    kif->fp_active[i] = kif->fp_inactive[i] = nullptr;
  }
}

void InitDefaultRule(pfi_kif* kif) {
  pf_rule* r = &kif->default_rule;
  memset(r, 0, sizeof *r);
  r->action = PF_PASS;
  r->nr = uint32_t(-1);
  r->rtable_id = -1;
  r->allow_opts = 1;
  for (int i = 0; i < PFTM_MAX; ++i) r->timeout[i] = g_timeout_default[i];
}

void FreeRecord(pfi_kif* kif) {
  free(kif->anchor_key, M_TEMP);
  free(kif, M_IFADDR);
}

}  // namespace

int pfi_if_compare(const pfi_kif* a, const pfi_kif* b) {
  for (int i = 0; i < 16; ++i) {
    signed char x = static_cast<signed char>(a->pfik_name[i]);
    signed char y = static_cast<signed char>(b->pfik_name[i]);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
  return 0;
}

pfi_kif* pfi_kif_get(const char* name) {
  pfi_kif key;
  memset(key.pfik_name, 0, sizeof key.pfik_name);
  hxk_Strlcpy(key.pfik_name, name, sizeof key.pfik_name);
  if (pfi_kif* found = pfi_ifs.find(&key)) return found;

  auto* kif = static_cast<pfi_kif*>(malloc(sizeof(pfi_kif), M_IFADDR, M_NOWAIT | M_ZERO));
  if (!kif) return nullptr;
  memcpy(kif->pfik_name, key.pfik_name, sizeof kif->pfik_name);
  hxk_TimeVal tv;
  hxk_GetTimeOfDay(&tv);
  kif->tzero = tv.sec > 1 ? uint32_t(tv.sec) : 0;
  kif->anchor_key = static_cast<pf_anchor*>(malloc(sizeof(pf_anchor), M_TEMP, M_NOWAIT | M_ZERO));
  kif->l2cache = malloc(kL2CacheSlots * kL2CacheSlotSize, M_IFADDR, M_NOWAIT | M_ZERO);
  if (!kif->anchor_key || !kif->l2cache) {
    free(kif->l2cache, M_IFADDR);
    FreeRecord(kif);
    return nullptr;
  }
  kif->l2cache_probes = 8;
  kif->l2cache_size = kL2CacheSlots;
  kif->l2cache_mask = kL2CacheSlots - 1;

  bool isAll = pfi_all == nullptr;
  if (!isAll) {
    kif->attr_hash = pfi_all->attr_hash;
    kif->attr_id_hash = pfi_all->attr_id_hash;
    kif->sid_rule_cache = pfi_all->sid_rule_cache;
    kif->state_id_hash = pfi_all->state_id_hash;
    kif->state_extgwy = pfi_all->state_extgwy;
    kif->state_lanext = pfi_all->state_lanext;
    kif->uid2sid = pfi_all->uid2sid;
    kif->fqdn_tree = pfi_all->fqdn_tree;
  } else if (!MakeSharedTables(kif)) {
    free(kif->l2cache, M_IFADDR);
    FreeRecord(kif);
    return nullptr;
  }
  if (!MakeLocks(kif)) {
    if (isAll) FreeSharedTables(kif);
    free(kif->l2cache, M_IFADDR);
    FreeRecord(kif);
    return nullptr;
  }
  kif->fp_enabled = 1;
  kif->ids_mode = isAll ? 0 : pfi_all->ids_mode;
  for (int i = 0; i < 2; ++i) {
    kif->fp_inactive[i] = pfp_nodes_alloc();
    if (!kif->fp_inactive[i]) {
      printf("%s: malloc of inactive pfi_fp_nodes failed\n", "pfi_kif_get");
    } else {
      kif->fp_active[i] = pfp_nodes_alloc();
      if (!kif->fp_active[i]) printf("%s: malloc of active pfi_fp_nodes failed\n", "pfi_kif_get");
    }
    if (!kif->fp_inactive[i] || !kif->fp_active[i]) {
      FreeFastPath(kif);
      DestroyLocks(kif);
      if (isAll) FreeSharedTables(kif);
      free(kif->l2cache, M_IFADDR);
      FreeRecord(kif);
      return nullptr;
    }
  }
  pf_init_ruleset(&kif->main_ruleset);
  kif->tb_active.init();
  kif->tb_inactive.init();
  kif->anchors.init();
  kif->id_tree.init();
  kif->state_list.init();
  kif->lb_sip = pflb_kif_sip_persist_hmap_init();
  pf_normalize_init_kif(kif);
  kif->ruleset_gen = 1;
  kif->state_id_counter = uint64_t(tv.sec > 0 ? tv.sec : 1) << 32;
  kif->hostid = 0;
  kif->default_state_action = 0xffffffff;  // none until one is set
  kif->running = 1;
  kif->debug = 4;
  kif->since = uint32_t(pf_time_uptime());
  memset(kif->debug_levels, 4, sizeof kif->debug_levels);
  InitDefaultRule(kif);
  kif->cps_cycles_per_sec = pf_timer_cycles_per_second();
  kif->cps_window_start = pf_timer_cycles();
  kif->cps_window_end = kif->cps_window_start + kif->cps_cycles_per_sec;
  kif->cycles_per_us = kif->cps_cycles_per_sec / 1000000;
  kif->syncache_cfg[0] = 512;
  kif->syncache_cfg[1] = 30;
  kif->flags = PF_KIF_FLAG_ADDRSET_STATS_ENABLE;
  kif->export_tag = -1;
  kif->export_version = 1000;
  kif->export_min_version = 5;
  pfi_ifs.insert(kif);
  return kif;
}

void pfi_kif_ref(pfi_kif* kif, int kind) {
  switch (kind) {
    case PFI_KIF_REF_STATE:
      __atomic_fetch_add(&kif->states_refs, 1, __ATOMIC_SEQ_CST);
      break;
    case PFI_KIF_REF_RULE:
      kif->rules_refs++;
      break;
    default:
      panic("pfi_kif_ref with unknown type");
  }
}

void pfi_cleanup_kif(pfi_kif* kif);

void pfi_kif_unref(pfi_kif* kif, int kind) {
  if (!kif) return;
  switch (kind) {
    case PFI_KIF_REF_NONE:
      break;
    case PFI_KIF_REF_STATE: {
      uint32_t cur = atomic_load(&kif->states_refs);
      do {
        if (cur == 0) {
          printf("pfi_kif_unref: state refcount <= 0\n");
          return;
        }
      } while (!__atomic_compare_exchange_n(&kif->states_refs, &cur, cur - 1, false, __ATOMIC_SEQ_CST,
                                            __ATOMIC_SEQ_CST));
      break;
    }
    case PFI_KIF_REF_RULE:
      if (kif->rules_refs == 0) {
        printf("pfi_kif_unref: rules refcount <= 0\n");
        return;
      }
      kif->rules_refs--;
      break;
    default:
      panic("pfi_kif_unref with unknown type");
      return;
  }
  if (kif->cleaning || kif->pfik_ifp || kif == pfi_all || kif->rules_refs || atomic_load(&kif->states_refs)) {
    return;
  }
  if (pfi_ifs.find(kif) == kif) pfi_ifs.remove(kif);
  // A record no filter owned still needs its own clean-up, once.
  if (kif->locks_made) pfi_cleanup_kif(kif);
  FreeRecord(kif);
}

int pfi_initialize() {
  if (pfi_all) return 0;
  pfi_buffer_max = 64;
  pfi_buffer = malloc(size_t(pfi_buffer_max) * kPfiBufferEntry, M_TEMP, M_NOWAIT | M_ZERO);
  if (!pfi_buffer) {
    printf("%s: fail to allocate pfi_buffer\n", "pfi_initialize");
    return ENOMEM;
  }
  pfi_buffer_cnt = 0;
  pfi_all = pfi_kif_get("all");
  if (!pfi_all) {
    printf("%s: fail to allocate pfi_all\n", "pfi_initialize");
    free(pfi_buffer, M_TEMP);
    pfi_buffer = nullptr;
    return ENOMEM;
  }
  return 0;
}

namespace {

// Whether no other filter of the record's VM is attached: its users' SIDs
// go with the last one.
bool LastOfVm(const pfi_kif* kif) {
  for (pfi_kif* k = pfi_ifs.min(); k; k = pfi_ifhead::next(k)) {
    if (k != kif && k != pfi_all && k->pfik_ifp && memcmp(k->vm_uuid, kif->vm_uuid, sizeof k->vm_uuid) == 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

void pfi_cleanup_kif(pfi_kif* kif) {
  kif->cleaning = true;
  kif->running = 0;
  shutdown_pf(kif);
  pf_drain_states(kif);
  pfa_purge_expired_attr_conn(kif, 1);
  pf_alg_free_tables(kif);
  pflb_kif_sip_persist_hmap_cleanup(kif->lb_sip);
  kif->lb_sip = nullptr;
  pflb_kif_forget(kif);
  pf_syncache_uninit(kif);
  // Per-rule nodes hold their rules; both go before the tables the rules name.
  pf_purge_expired_src_nodes(kif, 1);
  pfa_purge_sid_rule_cache(kif, 1);
  pf_free_released_rules(kif);
  pf_drop_overloads(kif);
  pf_purge_rulesets(kif);
  pfr_destroy_spoofguard_table(kif);
  pfr_free_all_tables(kif);
  pf_purge_expired_fragments(kif, 1);
  pf_purge_expired_fragments6(kif, 1);
  pf_delete_tbrule_list(kif);
  if (kif->fqdn_joined) {
    pf_fqdn_free_vm_uuid(kif, pf_fqdn_find_vm_uuid(kif, kif->vm_uuid));
    kif->fqdn_joined = false;
  }
  if (kif == pfi_all) {
    pfa_uid2sid_cache_clear(kif->uid2sid);
    FreeSharedTables(kif);
  } else if (LastOfVm(kif)) {
    pfa_uid2sid_cache_purge(kif, 1);
  }
  DropSharedTables(kif);
  DestroyLocks(kif);
  kif->locks_made = false;
  free(kif->l2cache, M_IFADDR);
  kif->l2cache = nullptr;
  FreeFastPath(kif);
}

void pfi_cleanup() {
  // The shared instance goes last: the others' tables and states lean on
  // its tables and hashes.
  if (pfi_all) pfi_ifs.remove(pfi_all);
  while (pfi_kif* kif = pfi_ifs.min()) {
    pfi_ifs.remove(kif);
    if (kif->rules_refs || atomic_load(&kif->states_refs)) {
      printf("pfi_cleanup: dangling refs for %s\n", kif->pfik_name);
    }
    if (kif->locks_made) pfi_cleanup_kif(kif);
    FreeRecord(kif);
  }
  if (pfi_all) {
    pfi_cleanup_kif(pfi_all);
    FreeRecord(pfi_all);
    pfi_all = nullptr;
  }
  free(pfi_buffer, M_TEMP);
  pfi_buffer = nullptr;
}

namespace {

int pfi_attach_ifnet(ifnet* ifp, const uint8_t* vm_uuid) {
  if (int err = pfi_initialize()) return err;
  pfi_update++;
  pfi_kif* kif = pfi_kif_get(ifp->if_xname);
  if (!kif) {
    printf("pfi_attach_ifnet: pfi_kif_get failed\n");
    return ENOMEM;
  }
  if (vm_uuid) memcpy(kif->vm_uuid, vm_uuid, sizeof kif->vm_uuid);
  if (!kif->fqdn_joined) kif->fqdn_joined = pf_fqdn_insert_vm_uuid(kif, kif->vm_uuid) == 0;
  ifp->if_pf_kif = kif;
  kif->pfik_ifp = ifp;
  return 0;
}

void pfi_detach_ifnet(ifnet* ifp) {
  pfi_kif* kif = ifp->if_pf_kif;
  if (!kif) return;
  pfi_update++;
  pfi_cleanup_kif(kif);
  kif->cleaning = false;
  ifp->if_pf_kif = nullptr;
  kif->pfik_ifp = nullptr;
  pfi_kif_unref(kif, PFI_KIF_REF_NONE);
}

}  // namespace

int pfi_attach_ifnet_event(void* arg, ifnet* ifp, const uint8_t* vm_uuid) {
  rw_wlock(&pf_task_lock);
  int err = pfi_attach_ifnet(ifp, vm_uuid);
  rw_wunlock(&pf_task_lock);
  return err;
}

void pfi_detach_ifnet_event(void* arg, ifnet* ifp) {
  if (pfi_kif* kif = ifp->if_pf_kif) {
    // Packet tests hold the rules lock shared for their whole run: taking
    // it once here means none that saw the record running is left.
    rw_wlock(&kif->lock);
    kif->running = 0;
    rw_wunlock(&kif->lock);
  }
  rw_wlock(&pf_task_lock);
  pfi_detach_ifnet(ifp);
  rw_wunlock(&pf_task_lock);
}

bool pfi_kif_match(const pfi_kif* rule_kif, const pfi_kif* packet_kif) {
  return !rule_kif || rule_kif == packet_kif;
}

void pfi_kif_inc_ruleset_gen(pfi_kif* kif) {
  if (kif != pfi_all) {
    kif->ruleset_gen++;
    return;
  }
  for (pfi_kif* k = pfi_ifs.min(); k; k = pfi_ifhead::next(k)) k->ruleset_gen++;
  if (!pfi_ifs.find(pfi_all)) pfi_all->ruleset_gen++;
}

void pfi_kif_set_ids_mode(pfi_kif* kif, uint8_t mode) {
  kif->ids_mode = mode;
  if (kif != pfi_all) return;
  for (pfi_kif* k = pfi_ifs.min(); k; k = pfi_ifhead::next(k)) k->ids_mode = mode;
}

bool pfi_skip_if(const char* filter, const pfi_kif* kif) {
  if (!filter) return true;
  if (strncmp(filter, kif->pfik_name, sizeof kif->pfik_name) == 0) return false;
  size_t n = strlen(filter);
  if (n == 0 || n > 15) return true;
  if (filter[n - 1] >= '0' && filter[n - 1] <= '9') return true;
  if (strncmp(filter, kif->pfik_name, n) != 0) return true;
  char c = kif->pfik_name[n];
  return !(c >= '0' && c <= '9');
}

int pfi_clear_flags(const char* name, uint32_t flags) {
  for (pfi_kif* k = pfi_ifs.min(); k; k = pfi_ifhead::next(k)) {
    if (!name || !*name || !pfi_skip_if(name, k)) k->if_flags &= ~flags;
  }
  return 0;
}

}  // namespace lumo
