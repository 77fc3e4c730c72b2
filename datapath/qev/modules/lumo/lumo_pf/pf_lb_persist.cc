// Source-IP persistence: per interface, one entry per virtual server that
// remembers the member its client was given, kept while flows use it and
// for the virtual server's timeout after the last one ended.
#include <cstring>

#include "pf_lb_persist.h"

namespace lumo {

namespace {

size_t AddrLen(uint8_t af) { return af == PF_AF_INET ? 4 : 16; }

void Unlink(pflb_sip_table* t, pflb_sip_entry* e) {
  if (e->flags & kInMap) {
    hmap_remove(&t->map, &e->node);
    e->flags &= uint8_t(~kInMap);
  }
}

bool Usable(const pflb_sip_entry* e, const l4lb_vs* vs) {
  return e->vs_proto == vs->proto && e->vs_af == vs->af && e->vs_port == vs->port &&
         memcmp(&e->vs_addr, &vs->addr, AddrLen(vs->af)) == 0 && uuid_same(e->pool_uuid, vs->pool_uuid);
}

pflb_sip_entry* Find(pflb_sip_table* t, const l4lb_uuid& vs_uuid) {
  for (hmap_node* n = hmap_first_with_hash(&t->map, uuid_hash(vs_uuid)); n; n = hmap_next_with_hash(n)) {
    pflb_sip_entry* e = HMAP_OBJ(n, pflb_sip_entry, node);
    if (uuid_same(e->vs_uuid, vs_uuid)) return e;
  }
  return nullptr;
}

uint64_t Now() { return hxk_GetTimerCycles(); }

}  // namespace

pflb_sip_table* pflb_kif_sip_persist_hmap_init() {
  auto* t = static_cast<pflb_sip_table*>(malloc(sizeof(pflb_sip_table), M_TEMP, M_NOWAIT | M_ZERO));
  if (!t) {
    LB_LOG(LB_COMP_DP, LB_LVL_ERR, "source ip persistence hmap init failed\n");
    return nullptr;
  }
  hmap_init(&t->map);
  t->tree.init();
  return t;
}

void pflb_kif_sip_persist_hmap_cleanup(pflb_sip_table* t) {
  if (!t) return;
  // Entries waiting for expiry are in the tree, the others in the map;
  // an entry out of both belongs to the flows that hold it, all gone now.
  while (pflb_sip_entry* e = t->tree.min()) {
    t->tree.remove(e);
    Unlink(t, e);
    free(e, M_TEMP);
  }
  while (hmap_node* n = hmap_first(&t->map)) {
    hmap_remove(&t->map, n);
    free(HMAP_OBJ(n, pflb_sip_entry, node), M_TEMP);
  }
  hmap_destroy(&t->map);
  free(t, M_TEMP);
}

uint32_t pflb_sip_count(pfi_kif* kif) {
  if (!kif->lb_sip) return 0;
  rw_wlock(&kif->lb_sip_lock);
  uint32_t n = uint32_t(hmap_count(&kif->lb_sip->map));
  rw_wunlock(&kif->lb_sip_lock);
  return n;
}

// Called with the interface's persistence lock held for writing.
l4lb_pm* pflb_sip_lookup(pfi_kif* kif, l4lb_lbs* lbs, l4lb_vs* vs, pflb_sip_entry** persist) {
  *persist = nullptr;
  pflb_sip_table* t = kif->lb_sip;
  pflb_sip_entry* e = t ? Find(t, vs->uuid) : nullptr;
  if (!e) return nullptr;
  if (!Usable(e, vs)) {
    Unlink(t, e);
    return nullptr;
  }
  l4lb_pm* pm = pflb_pm_validate(lbs, e->pool_uuid, &e->pm_addr, e->pm_port, e->pm_af);
  if (!pm) {
    Unlink(t, e);
    lb_inc(vs->b[VS_B_SIP_NO_PM]);
    return nullptr;
  }
  if (atomic_load(&e->ref_cnt) == 0 && e->expiry) {
    t->tree.remove(e);
    e->expiry = 0;
  }
  // The flow's reference, taken before the lock goes: nothing frees the
  // entry between the selection and the state.
  __atomic_add_fetch(&e->ref_cnt, 1, __ATOMIC_ACQ_REL);
  *persist = e;
  return pm;
}

pflb_sip_entry* pflb_sip_hold_imported(pfi_kif* kif, const l4lb_uuid& vs_uuid) {
  pflb_sip_table* t = kif->lb_sip;
  if (!t) return nullptr;
  rw_wlock(&kif->lb_sip_lock);
  pflb_sip_entry* e = Find(t, vs_uuid);
  if (e) {
    // Out of the expiry tree at once, so that no purge before the
    // import's fix-up frees what the flow now holds.
    if (atomic_load(&e->ref_cnt) == 0 && e->expiry) {
      t->tree.remove(e);
      e->expiry = 0;
    }
    __atomic_add_fetch(&e->ref_cnt, 1, __ATOMIC_ACQ_REL);
  }
  rw_wunlock(&kif->lb_sip_lock);
  return e;
}

// Called with the interface's persistence lock held for writing.
pflb_sip_entry* pflb_sip_add(pfi_kif* kif, l4lb_lbs* lbs, l4lb_vs* vs, const l4lb_pm* pm) {
  pflb_sip_table* t = kif->lb_sip;
  auto* e = t ? static_cast<pflb_sip_entry*>(malloc(sizeof(pflb_sip_entry), M_TEMP, M_NOWAIT | M_ZERO)) : nullptr;
  if (!e) {
    LB_LOG(LB_COMP_DP, LB_LVL_ERR, "failed to allocate source ip persistence node\n");
    lb_inc(vs->b[VS_B_SIP_NOMEM]);
    return nullptr;
  }
  e->vs_uuid = e->vs_uuid_copy = vs->uuid;
  e->pool_uuid = pm->pool_uuid;
  memcpy(&e->pm_addr, &pm->addr, AddrLen(pm->af));
  e->pm_port = pm->port;
  e->pm_af = pm->af;
  memcpy(&e->vs_addr, &vs->addr, sizeof e->vs_addr);
  e->vs_port = vs->port;
  e->vs_af = vs->af;
  e->vs_proto = vs->proto;
  e->flags = kInMap;
  e->ref_cnt = 1;  // the flow's, as for an entry found
  hmap_insert_at(&t->map, &e->node, uuid_hash(vs->uuid), "pflb_select_server");
  lb_inc(lbs->counters[LBS_C_SIP_ADDED]);
  lb_inc(vs->b[VS_B_SIP_ADDED]);
  return e;
}

void pflb_add_persistence_to_purge(pfi_kif* kif, pf_state* s) {
  auto* e = static_cast<pflb_sip_entry*>(s->lb_persist);
  if (!e || !kif->lb_sip) return;
  rw_wlock(&kif->lb_sip_lock);
  if (__atomic_fetch_sub(&e->ref_cnt, 1, __ATOMIC_ACQ_REL) != 1) {
    rw_wunlock(&kif->lb_sip_lock);
    return;
  }
  auto* svs = static_cast<l4lb_vs*>(s->lb_vs);
  uint32_t timeout = 0;
  if (kif->lb_lbs && svs) {
    l4lb_vs* cur = l4lb_vs_find(kif->lb_lbs, svs->uuid);
    timeout = cur ? cur->persist_timeout : svs->persist_timeout;
  }
  e->expiry = Now() + uint64_t(hxk_TimerMSToTC(int64_t(timeout) * 1000));
  if (kif->lb_sip->tree.insert(e)) {
    // Another entry waits for the very same cycle: this one goes now.
    Unlink(kif->lb_sip, e);
    free(e, M_TEMP);
    if (auto* lbs = static_cast<l4lb_lbs*>(s->lb_lbs)) lb_inc(lbs->counters[LBS_C_SIP_DELETED]);
    if (svs) lb_inc(svs->b[VS_B_SIP_PURGE_ERR]);
  }
  s->lb_persist = nullptr;
  rw_wunlock(&kif->lb_sip_lock);
}

void pflb_sip_persist_delete(pflb_sip_entry* e, pfi_kif* kif) {
  if (!e || !kif->lb_sip) return;
  l4lb_lbs* lbs = kif->lb_lbs;
  rw_wlock(&kif->lb_sip_lock);
  if (__atomic_sub_fetch(&e->ref_cnt, 1, __ATOMIC_ACQ_REL) == 0 && e->expiry == 0) {
    e->expiry = Now();
    if (kif->lb_sip->tree.insert(e)) {
      Unlink(kif->lb_sip, e);
      free(e, M_TEMP);
      if (lbs) {
        lb_inc(lbs->counters[LBS_C_SIP_PURGE_ERR]);
        lb_inc(lbs->counters[LBS_C_SIP_DELETED]);
      }
    }
  }
  if (lbs) lb_inc(lbs->counters[LBS_C_SIP_NO_STATE]);
  rw_wunlock(&kif->lb_sip_lock);
}

void pflb_sip_each(pfi_kif* kif, pflb_sip_visit_fn visit, void* arg) {
  pflb_sip_table* t = kif->lb_sip;
  if (!t) return;
  rw_wlock(&kif->lb_sip_lock);
  uint64_t now = Now();
  for (hmap_node* n = hmap_first(&t->map); n; n = hmap_next(&t->map, n)) {
    const pflb_sip_entry* e = HMAP_OBJ(n, pflb_sip_entry, node);
    pflb_sip_view v{&e->vs_uuid, &e->vs_addr, e->vs_port, e->vs_af, e->vs_proto, &e->pm_addr, e->pm_port,
                    e->pm_af,    __atomic_load_n(&e->ref_cnt, __ATOMIC_RELAXED), -1};
    if (e->expiry) v.remaining = e->expiry > now ? hxk_TimerTCToMS(int64_t(e->expiry - now)) / 1000 : 0;
    if (!visit(v, arg)) break;
  }
  rw_wunlock(&kif->lb_sip_lock);
}

void pflb_purge_expired_persistence_entry(pfi_kif* kif) {
  pflb_sip_table* t = kif->lb_sip;
  if (!t) return;
  rw_wlock(&kif->lb_sip_lock);
  uint64_t now = Now();
  pflb_sip_entry* e = t->tree.min();
  while (e && e->expiry <= now) {
    Unlink(t, e);
    pflb_sip_entry* next = lb_sip_persist_tree::next(e);
    t->tree.remove(e);
    free(e, M_TEMP);
    if (kif->lb_lbs) lb_inc(kif->lb_lbs->counters[LBS_C_SIP_DELETED]);
    e = next;
  }
  rw_wunlock(&kif->lb_sip_lock);
}

}  // namespace lumo
