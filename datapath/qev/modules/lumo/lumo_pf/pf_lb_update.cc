// Configuration updates: one operation per message entry, and the pre-
// and post-operations that make a full synchronisation replace the whole
// configuration or nothing.
#include <cstring>

#include "pf_lb.h"

namespace lumo {

namespace {

uint8_t Src(bool full_sync) { return full_sync ? LB_SRC_FULL_SYNC : LB_SRC_CONFIG_UPDATE; }
const char* Mode(bool full_sync) { return full_sync ? "full sync" : "delta"; }

l4lb_uuid Uuid(const void* p) {
  l4lb_uuid u;
  memcpy(&u, p, sizeof u);
  return u;
}

void Name(char out[kLbNameLen], const char* in) {
  memset(out, 0, kLbNameLen);
  memcpy(out, in, kLbNameLen - 1);
}

// The pool node leaves the service: out of the map, its members out of the
// member map, then the queue.
void DropPoolNode(l4lb_lbs* lbs, l4lb_pool_uuid* pn, bool full_sync) {
  pflb_ebuf_add_config_event(LB_CFG_DELETE, LB_OBJ_POOL, 0, Src(full_sync), &lbs->uuid, nullptr, &pn->uuid, 0, 0, 0);
  hmap_remove(lbs->pools, &pn->node);
  if (pn->pool) l4lb_pool_detach_pm(lbs, pn->uuid, pn->pool);
  lbs_config_gen_inc(lbs);
  pflb_rcu_queue_add_node(LB_RCU_POOL_UUID, pn);
}

// A new pool for one service; 0, or a failure the walker sees.
uint32_t UpdatePoolOf(l4lb_lbs* lbs, const pflb_pool_rec* rec, const char* name, bool full_sync) {
  l4lb_uuid pu = Uuid(&rec->uuid);
  uint8_t src = Src(full_sync);
  LB_LOG(LB_COMP_CONFIG, LB_LVL_VERBOSE, "%s: updating pool '%s' for lbs " LB_UUID_FMT "\n", "pflb_config_update_pool_update",
         name, LB_UUID_ARGS(lbs->uuid));
  l4lb_pool_uuid* pn = l4lb_pool_find(lbs, pu);
  bool existed = pn != nullptr;
  if (!pn && !(pn = l4lb_pool_uuid_add(lbs, pu))) {
    pflb_ebuf_add_config_event(LB_CFG_CREATE, LB_OBJ_POOL, 0, src, &lbs->uuid, nullptr, &pu, 0, 0, LBERR_NOMEM);
    return kLbFailure;
  }
  auto forget_node = [&] {
    if (!existed) {
      hmap_remove(lbs->pools, &pn->node);
      free(pn, M_TEMP);
    }
  };
  uint8_t type = existed ? LB_CFG_UPDATE : LB_CFG_CREATE;
  l4lb_pool* pool = l4lb_pool_create(lbs, name, pu);
  if (!pool) {
    // A pool that cannot be had is a failure: the walker stops there and
    // a full synchronisation keeps the configuration it had.
    pflb_ebuf_add_config_event(type, LB_OBJ_POOL, 0, src, &lbs->uuid, nullptr, &pu, 0, 0, LBERR_NOMEM);
    forget_node();
    return kLbFailure;
  }
  auto* pms = reinterpret_cast<const pflb_pm_rec*>(reinterpret_cast<const uint8_t*>(rec) + sizeof *rec +
                                                   size_t(rec->lbs_count) * sizeof(l4lb_uuid));
  for (uint32_t i = 0; i < rec->pm_count; ++i) {
    pflb_pm_rec m;
    memcpy(&m, &pms[i], sizeof m);
    pf_addr a = {};
    uint8_t af = m.ipv4 ? PF_AF_INET : PF_AF_INET6;
    memcpy(&a, m.addr, af == PF_AF_INET ? 4 : 16);
    if (int err = l4lb_pm_add(lbs, pool, existed, &a, m.port, af)) {
      char text[50];
      pf_snprintf_host(text, sizeof text, &a, m.port, af);
      LB_LOG(LB_COMP_CONFIG, LB_LVL_ERR, "pool update failed - failed to add pool member %s - %s\n", text,
             pflb_err_str(err));
      pflb_ebuf_add_config_event(type, LB_OBJ_POOL, 0, src, &lbs->uuid, nullptr, &pu, 0, 0, uint16_t(err));
      l4lb_pool_cleanup(pool);
      forget_node();
      return uint32_t(err);
    }
  }
  l4lb_pool* old = pn->pool;
  if (old) pool->cursor = __atomic_load_n(&old->cursor, __ATOMIC_RELAXED);
  if (old) l4lb_pool_detach_pm(lbs, pu, old);
  l4lb_pool_attach_pm(lbs, pool);
  __atomic_store_n(&pn->pool, pool, __ATOMIC_RELEASE);
  if (old) pflb_rcu_queue_add_node(LB_RCU_POOL, old);
  pflb_ebuf_add_config_event(type, LB_OBJ_POOL, 0, src, &lbs->uuid, nullptr, &pu, 0, pool->count, 0);
  lbs_config_gen_inc(lbs);
  return 0;
}

}  // namespace

const char* pflb_config_type_name(uint8_t type) { return LbConfigTypeName(type); }

uint32_t pflb_config_update_lbs_update(const pflb_lbs_rec* rec, bool full_sync) {
  l4lb_uuid u = Uuid(&rec->uuid);
  char name[kLbNameLen];
  Name(name, rec->name);
  LB_LOG(LB_COMP_CONFIG, LB_LVL_INFO, "lb config update (%s): name '%s', uuid " LB_UUID_FMT ", lsp cnt %u\n",
         Mode(full_sync), name, LB_UUID_ARGS(u), rec->lsp_count);
  lb_inc(lb_global.counters[LBG_LBS_UPD]);
  pflb_ebuf_add_config_event(LB_CFG_RECEIVE, LB_OBJ_LBS, LB_CFG_UPDATE, Src(full_sync), &u, nullptr, nullptr,
                             rec->lsp_count, 0, 0);
  l4lb_lbs* lbs = l4lb_lbs_add(rec, full_sync);
  if (!lbs) return kLbFailure;
  lbs_config_gen_inc(lbs);
  return 0;
}

uint32_t pflb_config_update_vs_update(const pflb_vs_rec* rec, bool full_sync) {
  l4lb_uuid u = Uuid(&rec->uuid), lu = Uuid(&rec->lbs_uuid), pu = Uuid(&rec->pool_uuid);
  char name[kLbNameLen];
  Name(name, rec->name);
  LB_LOG(LB_COMP_CONFIG, LB_LVL_DEBUG,
         "%s: lb config update (%s): name '%s', uuid " LB_UUID_FMT ", lbs uuid " LB_UUID_FMT ", proto: %d\n", __func__,
         Mode(full_sync), name, LB_UUID_ARGS(u), LB_UUID_ARGS(lu), rec->proto);
  lb_inc(lb_global.counters[LBG_VS_UPD]);
  pflb_ebuf_add_config_event(LB_CFG_RECEIVE, LB_OBJ_VS, LB_CFG_UPDATE, Src(full_sync), &lu, &u, &pu, 0, 0, 0);
  l4lb_lbs* lbs = l4lb_lbs_find(lu);
  int err = LBERR_UPD_LBS_NOT_FOUND;
  if (!lbs) {
    LB_LOG(LB_COMP_CONFIG, LB_LVL_ERR, "vs update failed - lbs " LB_UUID_FMT " doesn't exist, vs uuid " LB_UUID_FMT "\n",
           LB_UUID_ARGS(lu), LB_UUID_ARGS(u));
    lb_inc(lb_global.counters[LBG_VS_UPD_NO_LBS]);
  } else if ((err = l4lb_vs_add(lbs, rec, full_sync)) == 0) {
    lbs_config_gen_inc(lbs);
    return 0;
  }
  pflb_ebuf_add_config_event(LB_CFG_UPDATE, LB_OBJ_VS, 0, Src(full_sync), &lu, &u, &pu, 0, 0, uint16_t(err));
  return kLbFailure;
}

uint32_t pflb_config_update_pool_update(const pflb_pool_rec* rec, bool full_sync) {
  l4lb_uuid pu = Uuid(&rec->uuid);
  char name[kLbNameLen];
  Name(name, rec->name);
  LB_LOG(LB_COMP_CONFIG, LB_LVL_DEBUG, "%s: lb config update (%s): name '%s', uuid " LB_UUID_FMT ", lbs_cnt: %d, pm_cnt: %d\n",
         __func__, Mode(full_sync), name, LB_UUID_ARGS(pu), int(rec->lbs_count), int(rec->pm_count));
  lb_inc(lb_global.counters[LBG_POOL_UPD]);
  pflb_ebuf_add_config_event(LB_CFG_RECEIVE, LB_OBJ_POOL, LB_CFG_UPDATE, Src(full_sync), nullptr, nullptr, &pu,
                             rec->lbs_count, rec->pm_count, 0);
  auto* lbs_uuids = reinterpret_cast<const uint8_t*>(rec) + sizeof *rec;
  for (uint32_t i = 0; i < rec->lbs_count; ++i) {
    l4lb_uuid lu = Uuid(lbs_uuids + i * sizeof(l4lb_uuid));
    l4lb_lbs* lbs = l4lb_lbs_find(lu);
    if (!lbs) {
      LB_LOG(LB_COMP_CONFIG, LB_LVL_ERR,
             "pool update failed - lbs " LB_UUID_FMT " doesn't exist, pool '%s', uuid " LB_UUID_FMT "\n",
             LB_UUID_ARGS(lu), name, LB_UUID_ARGS(pu));
      lb_inc(lb_global.counters[LBG_POOL_UPD_NO_LBS]);
      pflb_ebuf_add_config_event(LB_CFG_UPDATE, LB_OBJ_POOL, 0, Src(full_sync), &lu, nullptr, &pu, 0, 0,
                                 LBERR_UPD_LBS_NOT_FOUND);
      return kLbFailure;
    }
    if (uint32_t st = UpdatePoolOf(lbs, rec, name, full_sync)) return st;
  }
  return 0;
}

uint32_t pflb_config_update_lbs_delete(l4lb_lbs* lbs, bool full_sync) {
  LB_LOG(LB_COMP_CONFIG, LB_LVL_INFO, "lb config update (lbs delete), deleting lbs '%s', uuid " LB_UUID_FMT "\n",
         lbs->name, LB_UUID_ARGS(lbs->uuid));
  lb_inc(lb_global.counters[LBG_LBS_DEL]);
  pflb_ebuf_add_config_event(LB_CFG_RECEIVE, LB_OBJ_LBS, LB_CFG_DELETE, Src(full_sync), &lbs->uuid, nullptr, nullptr,
                             0, 0, 0);
  pflb_ebuf_add_config_event(LB_CFG_DELETE, LB_OBJ_LBS, 0, Src(full_sync), &lbs->uuid, nullptr, nullptr, 0, 0, 0);
  rw_wlock(&lb_global.lbs_lock);
  hmap_remove(lb_global.lbs_map, &lbs->node);
  lbs_flags_clear(lbs, LBS_F_VALID);
  unlink_lbs_with_lsps(lbs, lbs->lsp_applied, LB_SRC_LBS_DELETE);
  rw_wunlock(&lb_global.lbs_lock);
  lbs_config_gen_inc(lbs);
  pflb_rcu_queue_add_node(LB_RCU_LBS, lbs);
  return 0;
}

uint32_t pflb_config_update_vs_delete(const pflb_vs_del_rec* rec, bool full_sync) {
  l4lb_uuid u = Uuid(&rec->uuid), lu = Uuid(&rec->lbs_uuid);
  uint8_t src = Src(full_sync);
  lb_inc(lb_global.counters[LBG_VS_DEL]);
  pflb_ebuf_add_config_event(LB_CFG_RECEIVE, LB_OBJ_VS, LB_CFG_DELETE, src, &lu, &u, nullptr, 0, 0, 0);
  l4lb_lbs* lbs = nullptr;
  l4lb_vs* vs = nullptr;
  if (!uuid_is_zero(lu)) {
    LB_LOG(LB_COMP_CONFIG, LB_LVL_DEBUG, "%s: lb config update (%s), uuid " LB_UUID_FMT ", lbs uuid " LB_UUID_FMT "\n",
           __func__, "vs delete", LB_UUID_ARGS(u), LB_UUID_ARGS(lu));
    if (!(lbs = l4lb_lbs_find(lu))) {
      LB_LOG(LB_COMP_CONFIG, LB_LVL_ERR, "vs " LB_UUID_FMT " delete failed - lbs " LB_UUID_FMT " not found\n",
             LB_UUID_ARGS(u), LB_UUID_ARGS(lu));
      lb_inc(lb_global.counters[LBG_VS_DEL_NO_LBS]);
      pflb_ebuf_add_config_event(LB_CFG_DELETE, LB_OBJ_VS, 0, src, &lu, &u, nullptr, 0, 0, LBERR_UPD_LBS_NOT_FOUND);
      return 0;
    }
    if (!(vs = l4lb_vs_find(lbs, u))) {
      LB_LOG(LB_COMP_CONFIG, LB_LVL_DEBUG, "%s: vs delete failed - vs not found, uuid " LB_UUID_FMT ", lbs uuid " LB_UUID_FMT "\n",
             __func__, LB_UUID_ARGS(u), LB_UUID_ARGS(lu));
      lb_inc(lbs->counters[LBS_C_VS_DEL_MISS]);
      pflb_ebuf_add_config_event(LB_CFG_DELETE, LB_OBJ_VS, 0, src, &lu, &u, nullptr, 0, 0, LBERR_NOT_FOUND);
      return 0;
    }
  } else {
    LB_LOG(LB_COMP_CONFIG, LB_LVL_DEBUG, "%s: lb config update (%s), uuid " LB_UUID_FMT ", no lbs uuid specified\n",
           __func__, "vs delete", LB_UUID_ARGS(u));
    hmap* map = lb_global.lbs_map;
    for (hmap_node* n = hmap_first(map); n && !vs; n = hmap_next(map, n)) {
      lbs = HMAP_OBJ(n, l4lb_lbs, node);
      vs = l4lb_vs_find(lbs, u);
    }
    if (!vs) {
      LB_LOG(LB_COMP_CONFIG, LB_LVL_DEBUG, "%s: vs delete failed - vs not found, uuid " LB_UUID_FMT "\n", __func__,
             LB_UUID_ARGS(u));
      lb_inc(lb_global.counters[LBG_VS_DEL_NO_VS]);
      pflb_ebuf_add_config_event(LB_CFG_DELETE, LB_OBJ_VS, 0, src, nullptr, &u, nullptr, 0, 0, LBERR_NOT_FOUND);
      return 0;
    }
  }
  pflb_ebuf_add_config_event(LB_CFG_DELETE, LB_OBJ_VS, 0, src, &lbs->uuid, &u, &vs->pool_uuid, 0, 0, 0);
  hmap_remove(lbs->vs_by_key, &vs->key_node);
  hmap_remove(lbs->vs_by_uuid, &vs->uuid_node);
  lbs_config_gen_inc(lbs);
  pflb_rcu_queue_add_node(LB_RCU_VS, vs);
  return 0;
}

uint32_t pflb_config_update_pool_delete(const pflb_pool_del_rec* rec, bool full_sync) {
  l4lb_uuid pu = Uuid(&rec->uuid);
  uint8_t src = Src(full_sync);
  LB_LOG(LB_COMP_CONFIG, LB_LVL_DEBUG, "%s: lb config update (%s), uuid " LB_UUID_FMT ", lbs cnt %d\n", __func__,
         "pool delete", LB_UUID_ARGS(pu), int(rec->lbs_count));
  lb_inc(lb_global.counters[LBG_POOL_DEL]);
  pflb_ebuf_add_config_event(LB_CFG_RECEIVE, LB_OBJ_POOL, LB_CFG_DELETE, src, nullptr, nullptr, &pu, rec->lbs_count,
                             0, 0);
  auto not_found = [&](l4lb_lbs* lbs) {
    LB_LOG(LB_COMP_CONFIG, LB_LVL_DEBUG, "%s: pool delete failed - pool not found, uuid " LB_UUID_FMT "\n",
           "pflb_config_update_pool_delete", LB_UUID_ARGS(pu));
    lb_inc(lbs ? lbs->counters[LBS_C_POOL_DEL_MISS] : lb_global.counters[LBG_POOL_DEL_NO_POOL]);
    pflb_ebuf_add_config_event(LB_CFG_DELETE, LB_OBJ_POOL, 0, src, lbs ? &lbs->uuid : nullptr, nullptr, &pu, 0, 0,
                               LBERR_NOT_FOUND);
  };
  if (rec->lbs_count == 0) {
    bool any = false;
    hmap* map = lb_global.lbs_map;
    for (hmap_node* n = hmap_first(map); n; n = hmap_next(map, n)) {
      l4lb_lbs* lbs = HMAP_OBJ(n, l4lb_lbs, node);
      if (l4lb_pool_uuid* pn = l4lb_pool_find(lbs, pu)) {
        DropPoolNode(lbs, pn, full_sync);
        any = true;
      }
    }
    if (!any) not_found(nullptr);
    return 0;
  }
  auto* uuids = reinterpret_cast<const uint8_t*>(rec) + sizeof *rec;
  for (uint32_t i = 0; i < rec->lbs_count; ++i) {
    l4lb_uuid lu = Uuid(uuids + i * sizeof(l4lb_uuid));
    l4lb_lbs* lbs = l4lb_lbs_find(lu);
    if (!lbs) {
      LB_LOG(LB_COMP_CONFIG, LB_LVL_ERR, "pool delete failed - lbs " LB_UUID_FMT " doesn't exist, pool uuid " LB_UUID_FMT "\n",
             LB_UUID_ARGS(lu), LB_UUID_ARGS(pu));
      lb_inc(lb_global.counters[LBG_POOL_DEL_NO_LBS]);
      pflb_ebuf_add_config_event(LB_CFG_DELETE, LB_OBJ_POOL, 0, src, &lu, nullptr, &pu, 0, 0, LBERR_UPD_LBS_NOT_FOUND);
      return kLbFailure;
    }
    if (l4lb_pool_uuid* pn = l4lb_pool_find(lbs, pu)) DropPoolNode(lbs, pn, full_sync);
    else not_found(lbs);
  }
  return 0;
}

// ---- full synchronisation --------------------------------------------------------------

uint32_t pflb_config_update_full_sync_pre_op(hmap** old_map) {
  pflb_ebuf_add_config_event(LB_CFG_RECEIVE, LB_OBJ_FULL_SYNC, LB_CFG_UPDATE, LB_SRC_FULL_SYNC, nullptr, nullptr,
                             nullptr, 0, 0, 0);
  hmap* fresh = l4lb_new_hmap();
  if (!fresh) {
    LB_LOG(LB_COMP_CONFIG, LB_LVL_ERR, "failed to create lbs hmap in full sync processing\n");
    lb_inc(lb_global.counters[LBG_FS_NOMEM]);
    return kLbFailure;
  }
  *old_map = lb_global.lbs_map;
  lb_global.lbs_map = fresh;
  return 0;
}

uint32_t pflb_config_update_lbs_delete_full_sync(l4lb_lbs* lbs) {
  LB_LOG(LB_COMP_CONFIG, LB_LVL_DEBUG, "%s: lb config update (full sync): deleting lbs '%s', uuid " LB_UUID_FMT "\n",
         __func__, lbs->name, LB_UUID_ARGS(lbs->uuid));
  pflb_ebuf_add_config_event(LB_CFG_DELETE, LB_OBJ_LBS, 0, LB_SRC_FULL_SYNC, &lbs->uuid, nullptr, nullptr, 0, 0, 0);
  lbs_flags_set(lbs, LBS_F_FULLSYNC_DELETED);
  lbs_config_gen_inc(lbs);
  pflb_rcu_queue_add_node(LB_RCU_LBS, lbs);
  return 0;
}

namespace {

// One applied port of an old service, moved to the new service of the same
// uuid when that one is configured for it with the same interface.
void CarryLink(l4lb_lbs* fresh, l4lb_lbs* old, l4lb_lsp* l) {
  pfi_kif* kif = l->kif;
  l4lb_lsp* conf = l4lb_lsp_find(fresh->lsp_configured, l->id);
  if (conf && conf->kif == kif) {
    pflb_kif_apply(kif, fresh);
    LB_LOG(LB_COMP_CONFIG, LB_LVL_INFO, "full sync - new lbs '%s' is applied to lsp %s. kif flag %x\n", fresh->name,
           l->id, kif->flags);
    l4lb_lsp_add(&fresh->lsp_applied, l->id, kif);
    pflb_ebuf_add_lsp_event(LB_LSP_REPLACE, LB_SRC_FULL_SYNC, &fresh->uuid, &old->uuid, l->id, kif->flags, 0);
    return;
  }
  pflb_kif_apply(kif, nullptr);
  if (conf) {
    LB_LOG(LB_COMP_CONFIG, LB_LVL_INFO,
           "full sync - new lbs '%s' has different kif for lsp %s. removed lbs from lsp. kif flag %x\n", fresh->name,
           l->id, kif->flags);
  } else {
    LB_LOG(LB_COMP_CONFIG, LB_LVL_INFO,
           "full sync - new lbs isn't configured for lsp %s. removed link with lbs '%s'. kif flag %x\n", l->id,
           old->name, kif->flags);
  }
  pflb_ebuf_add_lsp_event(LB_LSP_UNLINK, LB_SRC_FULL_SYNC, &fresh->uuid, &old->uuid, l->id, kif->flags, 0);
}

}  // namespace

void pflb_config_update_full_sync_post_op(hmap* old_map) {
  LB_LOG(LB_COMP_CONFIG, LB_LVL_DEBUG, "%s: lb config update (full sync), preserving stats/lsp links\n", __func__);
  while (hmap_node* n = hmap_first(old_map)) {
    l4lb_lbs* old = HMAP_OBJ(n, l4lb_lbs, node);
    hmap_remove(old_map, n);
    hmap* applied = old->lsp_applied;
    l4lb_lbs* fresh = l4lb_lbs_find(old->uuid);
    if (fresh) {
      preserve_stats_lbs(fresh, old);
      if (!applied) {
        LB_LOG(LB_COMP_CONFIG, LB_LVL_DEBUG, "%s: no lsp link to preserve for lbs '%s'\n", __func__, old->name);
      }
    }
    for (hmap_node* a = applied ? hmap_first(applied) : nullptr; a; a = hmap_next(applied, a)) {
      l4lb_lsp* l = HMAP_OBJ(a, l4lb_lsp, node);
      if (fresh) {
        LB_LOG(LB_COMP_CONFIG, LB_LVL_DEBUG, "%s: preserving lsp link for lbs '%s' lsp %s\n", __func__, old->name, l->id);
      }
      if (!l->kif) continue;
      if (fresh) CarryLink(fresh, old, l);
      else pflb_kif_apply(l->kif, nullptr);
    }
    pflb_config_update_lbs_delete_full_sync(old);
  }
  hmap* map = lb_global.lbs_map;
  for (hmap_node* n = hmap_first(map); n; n = hmap_next(map, n)) {
    link_lbs_with_lsps(HMAP_OBJ(n, l4lb_lbs, node), LB_SRC_FULL_SYNC);
  }
  l4lb_free_hmap(old_map);
}

}  // namespace lumo
