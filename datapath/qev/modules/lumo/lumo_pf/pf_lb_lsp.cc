// Services and the logical switch ports they are configured for: building
// a service from its record, applying it to the interfaces that carry its
// ports, and handing a port to the next best service when one lets go.
#include <cstring>

#include "pf_lb.h"

namespace lumo {

namespace {

// Both hooks are null until pflb_set_filter_layer runs. FillConfigured treats a null hook like a
// hook that answers kLbNoFilter, so services can be configured before the filter layer is there.
pflb_config_by_lsp_fn g_by_lsp = nullptr;
pflb_default_lsps_fn g_default_lsps = nullptr;

// Ids are kept as at most 47 characters, NUL-padded.
void LspKey(const char* id, char out[kLspIdLen]) {
  // The bytes behind the text must be zero, because the hash and the memcmp in l4lb_lsp_find cover
  // the whole array and not just the string.
  memset(out, 0, kLspIdLen);
  strncpy(out, id, kLspIdLen - 1);
}

// A null list counts as empty: lists are created on the first add and freed with their last entry.
uint32_t Count(const hmap* list) { return list ? uint32_t(hmap_count(list)) : 0; }

}  // namespace

void pflb_set_filter_layer(pflb_config_by_lsp_fn by_lsp, pflb_default_lsps_fn defaults) {
  g_by_lsp = by_lsp;
  g_default_lsps = defaults;
}

// ---- port lists ------------------------------------------------------------------------

int l4lb_lsp_add(hmap** list, const char* id, pfi_kif* kif) {
  // An empty id is skipped and reported as success, so callers need not filter their ids.
  if (!id || !*id) {
    LB_LOG(LB_COMP_FILTER, LB_LVL_VERBOSE, "%s: no lsp id to add\n", __func__);
    return 0;
  }
  bool created = false;
  if (!*list) {
    *list = l4lb_new_hmap();
    if (!*list) {
      LB_LOG(LB_COMP_FILTER, LB_LVL_ERR, "failed to allocate memory for lsp id list\n");
      return LBERR_NOMEM;
    }
    // Remembered so that a failed node allocation below can take the new list away again.
    // Otherwise an empty list would remain, where the other methods keep a list either null or
    // filled.
    created = true;
  }
  // The first add wins: the entry present keeps its interface, and the one passed now is ignored
  // even if it differs.
  if (l4lb_lsp_find(*list, id)) {
    LB_LOG(LB_COMP_FILTER, LB_LVL_VERBOSE, "%s: lsp id %s is already in list\n", __func__, id);
    return 0;
  }
  auto* n = static_cast<l4lb_lsp*>(malloc(sizeof(l4lb_lsp), M_TEMP, M_NOWAIT | M_ZERO));
  if (!n) {
    LB_LOG(LB_COMP_FILTER, LB_LVL_ERR, "failed to create lsp id node - out of memory\n");
    if (created) l4lb_lsp_list_cleanup(list);
    return LBERR_NOMEM;
  }
  LspKey(id, n->id);
  n->kif = kif;
  // Hashes the padded copy, not the caller's string, so that l4lb_lsp_find arrives at the same
  // bucket.
  uint32_t h = pf_hash_bytes(n->id, kLspIdLen);
  hmap_insert_at(*list, &n->node, h, "l4lb_lsp_add");
  LB_LOG(LB_COMP_FILTER, LB_LVL_VERBOSE, "%s:\tadded lsp id %s to lsp id list, hash %u%s\n", __func__, n->id, h,
         created ? ", created lsp id list" : "");
  return 0;
}

// The id is cut and padded as it was on adding, so two ids that differ only after character 47 are
// the same port here.
l4lb_lsp* l4lb_lsp_find(hmap* list, const char* id) {
  if (!list || !id || !*id) return nullptr;
  char key[kLspIdLen];
  LspKey(id, key);
  for (hmap_node* n = hmap_first_with_hash(list, pf_hash_bytes(key, kLspIdLen)); n; n = hmap_next_with_hash(n)) {
    l4lb_lsp* l = HMAP_OBJ(n, l4lb_lsp, node);
    if (memcmp(l->id, key, kLspIdLen) == 0) return l;
  }
  return nullptr;
}

// Removing the last entry frees the list and sets the caller's pointer to null, so a loop over the
// list must take its next node first. The id is read only before the node is freed, but a caller
// that uses its id afterwards needs a copy.
void l4lb_lsp_remove(hmap** list, const char* id) {
  l4lb_lsp* l = l4lb_lsp_find(*list, id);
  if (!l) return;
  LB_LOG(LB_COMP_FILTER, LB_LVL_DEBUG, "%s: removing lsp id %s\n", __func__, l->id);
  hmap_remove(*list, &l->node);
  free(l, M_TEMP);
  if (hmap_is_empty(*list)) {
    LB_LOG(LB_COMP_FILTER, LB_LVL_DEBUG, "%s: lsp list is empty after removing lsp id, freeing it\n", __func__);
    l4lb_free_hmap(*list);
    *list = nullptr;
  }
}

void l4lb_lsp_list_cleanup(hmap** list) {
  if (!*list) return;
  // Each node is unlinked before it is freed, so the map never points at released memory while it
  // is being emptied.
  while (hmap_node* n = hmap_first(*list)) {
    hmap_remove(*list, n);
    free(HMAP_OBJ(n, l4lb_lsp, node), M_TEMP);
  }
  l4lb_free_hmap(*list);
  *list = nullptr;
  LB_LOG(LB_COMP_FILTER, LB_LVL_VERBOSE, "%s: lsp id list is cleaned up\n", "l4lb_lsp_list_cleanup");
}

// ---- applying services -----------------------------------------------------------------

void pflb_kif_apply(pfi_kif* kif, l4lb_lbs* lbs) {
  // The release store makes the service's contents visible before the pointer to it. The flag is
  // changed in a second step, so for a moment pointer and flag can disagree; the atomic or/and
  // leaves the other flag bits alone.
  __atomic_store_n(&kif->lb_lbs, lbs, __ATOMIC_RELEASE);
  if (lbs) __atomic_or_fetch(&kif->flags, uint32_t(PF_KIF_FLAG_LB_RULES_PRESENT), __ATOMIC_RELAXED);
  else __atomic_and_fetch(&kif->flags, ~uint32_t(PF_KIF_FLAG_LB_RULES_PRESENT), __ATOMIC_RELAXED);
}

namespace {

// Ports of a list on the interface: configured ones stay without it,
// applied ones leave the list.
void ForgetIn(hmap** list, pfi_kif* kif, bool drop) {
  for (hmap_node* n = *list ? hmap_first(*list) : nullptr; n;) {
    l4lb_lsp* l = HMAP_OBJ(n, l4lb_lsp, node);
    // The next node is taken before this one may be freed below.
    n = hmap_next(*list, n);
    if (l->kif != kif) continue;
    if (!drop) {
      l->kif = nullptr;
      continue;
    }
    // The id lives in the node that l4lb_lsp_remove frees, so a copy is passed.
    char id[kLspIdLen];
    memcpy(id, l->id, sizeof id);
    l4lb_lsp_remove(list, id);
    if (!*list) return;
  }
}

void ForgetInMap(hmap* map, pfi_kif* kif) {
  for (hmap_node* n = map ? hmap_first(map) : nullptr; n; n = hmap_next(map, n)) {
    l4lb_lbs* lbs = HMAP_OBJ(n, l4lb_lbs, node);
    // The configured entry survives with a null interface, and link_lbs_with_lsps passes over it
    // until the list is built anew.
    ForgetIn(&lbs->lsp_configured, kif, false);
    ForgetIn(&lbs->lsp_applied, kif, true);
  }
}

}  // namespace

void pflb_kif_forget(pfi_kif* kif) {
  // Until l4lb_init has finished there may be no lock to take and no map to walk.
  if (!lb_global.ready) return;
  rw_wlock(&lb_global.lbs_lock);
  ForgetInMap(lb_global.lbs_map, kif);
  // Cleared under the same lock as the lists, so no holder of the lock sees a service on an
  // interface whose list entry is gone. The port isn't offered to another service here, as
  // unlink_lbs_with_lsps would do.
  pflb_kif_apply(kif, nullptr);
  rw_wunlock(&lb_global.lbs_lock);
}

// Any service beats none, and a specific one beats a default one. Between equals the older
// creation time wins: candidate 100 against current 200 gives 1. A tie gives 0, so the service in
// place stays and two equal services can't keep displacing each other.
int lbs_qualify_to_apply(const l4lb_lbs* candidate, const l4lb_lbs* current) {
  if (!current) return 1;
  bool cd = candidate->flags & LBS_F_DEFAULT, od = current->flags & LBS_F_DEFAULT;
  if (cd && !od) return 0;
  if (!cd && od) return 1;
  LB_LOG(LB_COMP_FILTER, LB_LVL_DEBUG, "%s: mp creation: new lbs %lu old lbs %lu\n", __func__,
         static_cast<unsigned long>(candidate->mgr_ctime), static_cast<unsigned long>(current->mgr_ctime));
  return candidate->mgr_ctime < current->mgr_ctime;
}

// Offers the service to each configured port with an interface and takes those where it ranks
// above the present holder. The caller holds lbs_lock for writing, since the applied lists of
// other services change too.
void link_lbs_with_lsps(l4lb_lbs* lbs, uint8_t source) {
  hmap* list = lbs->lsp_configured;
  if (!list) return;
  LB_LOG(LB_COMP_FILTER, LB_LVL_VERBOSE, "%s: applying lbs '%s' to its configured lsps, lbs uuid " LB_UUID_FMT "\n",
         __func__, lbs->name, LB_UUID_ARGS(lbs->uuid));
  for (hmap_node* n = hmap_first(list); n; n = hmap_next(list, n)) {
    l4lb_lsp* l = HMAP_OBJ(n, l4lb_lsp, node);
    pfi_kif* kif = l->kif;
    if (!kif) {
      LB_LOG(LB_COMP_FILTER, LB_LVL_VERBOSE, "%s: lsp %s has no kif\n", __func__, l->id);
      continue;
    }
    l4lb_lbs* cur = kif->lb_lbs;
    if (cur == lbs) {
      LB_LOG(LB_COMP_FILTER, LB_LVL_DEBUG, "%s: lbs is already applied to lsp %s. kif flag %x\n", __func__, l->id,
             kif->flags);
    } else if (!cur || lbs_qualify_to_apply(lbs, cur)) {
      pflb_kif_apply(kif, lbs);
      l4lb_lsp_add(&lbs->lsp_applied, l->id, kif);
      if (cur) {
        // The id belongs to this service's configured entry, so dropping the old service's applied
        // entry doesn't free it, and the log and event below can still use it.
        l4lb_lsp_remove(&cur->lsp_applied, l->id);
        LB_LOG(LB_COMP_FILTER, LB_LVL_INFO, "lbs is applied to lsp %s. old lbs '%s' is unlinked. kif flag %x\n",
               l->id, cur->name, kif->flags);
      } else {
        LB_LOG(LB_COMP_FILTER, LB_LVL_INFO, "lbs is applied to lsp %s. kif flag %x\n", l->id, kif->flags);
      }
      pflb_ebuf_add_lsp_event(cur ? LB_LSP_REPLACE : LB_LSP_LINK, source, &lbs->uuid, cur ? &cur->uuid : nullptr,
                              l->id, kif->flags, 0);
    } else {
      LB_LOG(LB_COMP_FILTER, LB_LVL_DEBUG, "%s: cannot apply lbs to lsp %s. a more qualified lbs '%s' is applied. kif flag %x\n",
             __func__, l->id, cur->name, kif->flags);
    }
  }
}

// Hands each removed port to the best remaining service that is configured for it, or clears the
// interface if there is none. The ports stay in the service's own applied list; l4lb_lbs_add takes
// them out afterwards. The caller holds lbs_lock.
void unlink_lbs_with_lsps(l4lb_lbs* lbs, hmap* removed, uint8_t source) {
  if (!removed) return;
  LB_LOG(LB_COMP_FILTER, LB_LVL_VERBOSE, "%s: unlinking lbs '%s' from lsp list, lbs uuid " LB_UUID_FMT "\n", __func__,
         lbs->name, LB_UUID_ARGS(lbs->uuid));
  for (hmap_node* n = hmap_first(removed); n; n = hmap_next(removed, n)) {
    l4lb_lsp* l = HMAP_OBJ(n, l4lb_lsp, node);
    pfi_kif* kif = l->kif;
    if (!kif) continue;
    l4lb_lbs* best = nullptr;
    hmap* map = lb_global.lbs_map;
    for (hmap_node* s = hmap_first(map); s; s = hmap_next(map, s)) {
      l4lb_lbs* c = HMAP_OBJ(s, l4lb_lbs, node);
      // Keeps a running best, which works because lbs_qualify_to_apply accepts anything against
      // null. The service letting go is left out, or it could win its own port back.
      if (c != lbs && l4lb_lsp_find(c->lsp_configured, l->id) && lbs_qualify_to_apply(c, best)) best = c;
    }
    pflb_kif_apply(kif, best);
    if (best) {
      LB_LOG(LB_COMP_FILTER, LB_LVL_INFO, "lbs '%s' is removed from lsp %s. applied another lbs '%s'. kif flag %x\n",
             lbs->name, l->id, best->name, kif->flags);
      l4lb_lsp_add(&best->lsp_applied, l->id, kif);
      // On a replace event the new service comes first and the one it replaces second, as in
      // link_lbs_with_lsps.
      pflb_ebuf_add_lsp_event(LB_LSP_REPLACE, source, &best->uuid, &lbs->uuid, l->id, kif->flags, 0);
    } else {
      LB_LOG(LB_COMP_FILTER, LB_LVL_INFO, "lbs '%s' is removed from lsp %s. kif flag %x\n", lbs->name, l->id,
             kif->flags);
      pflb_ebuf_add_lsp_event(LB_LSP_UNLINK, source, &lbs->uuid, nullptr, l->id, kif->flags, 0);
    }
  }
}

// ---- building a service ----------------------------------------------------------------

namespace {

// Passed to the filter hooks as their way to add a port. It takes lbs_lock for each entry, so
// FillConfigured must run with the lock released.
int AddConfigured(hmap** list, const char* id, pfi_kif* kif) {
  rw_wlock(&lb_global.lbs_lock);
  int err = l4lb_lsp_add(list, id, kif);
  rw_wunlock(&lb_global.lbs_lock);
  return err;
}

// The configured list from the record; false on a failure of the filter
// layer or of memory.
bool FillConfigured(l4lb_lbs* lbs, const pflb_lbs_rec* rec) {
  // A default service takes its ports from the filter layer; uuids in its record are only logged
  // as unexpected and then ignored.
  if (lbs->flags & LBS_F_DEFAULT) {
    if (rec->lsp_count) {
      LB_LOG(LB_COMP_CONFIG, LB_LVL_INFO, "default lbs should have zero lsp (found count = %d)\n", int(rec->lsp_count));
    }
    uint32_t st = g_default_lsps ? g_default_lsps(&lbs->lsp_configured, AddConfigured) : kLbNoFilter;
    // A missing filter layer is counted but isn't a failure: the service is built with whatever
    // ports were added, possibly none.
    if (st == kLbNoFilter) lb_inc(lbs->counters[LBS_C_LSP_ABSENT]);
    else if (st != 0) return lb_inc(lbs->counters[LBS_C_UPD_NOMEM]), false;
    return true;
  }
  auto* uuids = reinterpret_cast<const l4lb_uuid*>(reinterpret_cast<const uint8_t*>(rec) + sizeof *rec);
  for (uint32_t i = 0; i < rec->lsp_count; ++i) {
    char id[kLspIdLen] = {};
    l4lb_uuid u;
    // Copied out because the bytes behind the record need not be aligned for a uuid.
    memcpy(&u, &uuids[i], sizeof u);
    l4lb_uuid_str(u, id, sizeof id);
    uint32_t st = g_by_lsp ? g_by_lsp(lbs, id, AddConfigured) : kLbNoFilter;
    if (st == kLbNoFilter) {
      lb_inc(lbs->counters[LBS_C_LSP_ABSENT]);
      // The port is still recorded, without an interface, so the configured list stays complete
      // although the service can't be applied there yet.
      if (AddConfigured(&lbs->lsp_configured, id, nullptr) != 0) return lb_inc(lbs->counters[LBS_C_UPD_NOMEM]), false;
    } else if (st != 0) {
      return lb_inc(lbs->counters[LBS_C_UPD_NOMEM]), false;
    }
  }
  return true;
}

// The applied ports the configuration no longer names; lock held.
bool RemovedPorts(l4lb_lbs* lbs, hmap** removed) {
  hmap* applied = lbs->lsp_applied;
  for (hmap_node* n = applied ? hmap_first(applied) : nullptr; n; n = hmap_next(applied, n)) {
    l4lb_lsp* l = HMAP_OBJ(n, l4lb_lsp, node);
    // On failure the list may be partly filled; the caller discards it.
    if (!l4lb_lsp_find(lbs->lsp_configured, l->id) && l4lb_lsp_add(removed, l->id, l->kif) != 0) return false;
  }
  return true;
}

}  // namespace

// Expects the record's lsp_count uuids to follow it; the walker checks.
l4lb_lbs* l4lb_lbs_add(const pflb_lbs_rec* rec, bool full_sync) {
  // With full_sync the service is only built and entered in the map; without it, it is applied to
  // its ports as well.
  uint8_t source = full_sync ? LB_SRC_FULL_SYNC : LB_SRC_CONFIG_UPDATE;
  l4lb_uuid uuid;
  memcpy(&uuid, &rec->uuid, sizeof uuid);
  l4lb_lbs* lbs = l4lb_lbs_find(uuid);
  bool created = !lbs;
  if (created) {
    lbs = l4lb_lbs_create(uuid);
    if (!lbs) {
      pflb_ebuf_add_config_event(LB_CFG_CREATE, LB_OBJ_LBS, 0, source, &uuid, nullptr, nullptr, 0, 0, LBERR_NOMEM);
      return nullptr;
    }
    // Set for a new service only. An update keeps the creation time, and with it the service's
    // rank in lbs_qualify_to_apply.
    lbs->mgr_ctime = rec->mgr_ctime;
    lbs->session_limit = kLbSessionLimit;
    lbs->local_ctime = uint64_t(pf_time_second());
    lbs->ref_cnt = 1;
    lbs->flags = LBS_F_VALID;
    lbs->id = lb_global.next_lbs_id++;
  }
  // The last byte, zero since creation, isn't written, so the name stays terminated even if the
  // record fills its field.
  memcpy(lbs->name, rec->name, kLbNameLen - 1);
  rw_wlock(&lb_global.lbs_lock);
  // Emptied first so that ports missing from the new record disappear. The applied list is left
  // alone: RemovedPorts needs it to tell what was lost.
  l4lb_lsp_list_cleanup(&lbs->lsp_configured);
  rw_wunlock(&lb_global.lbs_lock);
  // Must be settled before FillConfigured, which branches on it, and before linking, which ranks
  // by it.
  if (rec->flags & 1) {
    lbs_flags_set(lbs, LBS_F_DEFAULT);
  } else {
    lbs_flags_clear(lbs, LBS_F_DEFAULT);
  }
  hmap* removed = nullptr;
  bool ok = FillConfigured(lbs, rec);
  rw_wlock(&lb_global.lbs_lock);
  if (ok && !RemovedPorts(lbs, &removed)) {
    lb_inc(lbs->counters[LBS_C_UPD_NOMEM]);
    ok = false;
  }
  if (!ok) {
    l4lb_lsp_list_cleanup(&removed);
    rw_wunlock(&lb_global.lbs_lock);
    pflb_ebuf_add_config_event(created ? LB_CFG_CREATE : LB_CFG_UPDATE, LB_OBJ_LBS, 0, source, &uuid, nullptr, nullptr,
                               Count(lbs->lsp_configured), Count(lbs->lsp_applied), LBERR_NOMEM);
    // A new service isn't in the map yet, so it can be freed directly.
    if (created) l4lb_lbs_cleanup(lbs);
    return nullptr;
  }
  if (!full_sync) {
    uint8_t s = created ? LB_SRC_LBS_CREATE : LB_SRC_LBS_UPDATE;
    // With ports A and B applied and a new record naming B and C, the removed list holds A.
    // Linking tries C and leaves B as it is, unlinking gives A to the next best service, and the
    // loop below then drops A from the applied list.
    if (created) hmap_insert_at(lb_global.lbs_map, &lbs->node, uuid_hash(uuid), "l4lb_lbs_add");
    link_lbs_with_lsps(lbs, s);
    unlink_lbs_with_lsps(lbs, removed, s);
    // The removed list has its own nodes, so the walk isn't disturbed when the applied list
    // shrinks or is freed.
    for (hmap_node* n = removed ? hmap_first(removed) : nullptr; n; n = hmap_next(removed, n)) {
      l4lb_lsp_remove(&lbs->lsp_applied, HMAP_OBJ(n, l4lb_lsp, node)->id);
    }
  } else {
    if (created) hmap_insert_at(lb_global.lbs_map, &lbs->node, uuid_hash(uuid), "l4lb_lbs_add");
    if (removed) {
      LB_LOG(LB_COMP_CONFIG, LB_LVL_ERR, "full sync lbs create error - there shouldn't be lsps to unlink with\n");
      lb_inc(lbs->counters[LBS_C_FS_UNLINK]);
    }
  }
  l4lb_lsp_list_cleanup(&removed);
  // Counted while the lock is held, for the event that is written after it is released.
  uint32_t configured = Count(lbs->lsp_configured), applied = Count(lbs->lsp_applied);
  if (created) {
    LB_LOG(LB_COMP_CONFIG, LB_LVL_INFO, "created lbs '%s', uuid " LB_UUID_FMT ", lsps configured %d, lsps applied %d\n",
           lbs->name, LB_UUID_ARGS(uuid), int(configured), int(applied));
  } else {
    LB_LOG(LB_COMP_CONFIG, LB_LVL_DEBUG, "%s: updated lb '%s', uuid " LB_UUID_FMT ", lsps configured %d, lsps applied %d\n",
           __func__, lbs->name, LB_UUID_ARGS(uuid), int(configured), int(applied));
  }
  rw_wunlock(&lb_global.lbs_lock);
  pflb_ebuf_add_config_event(created ? LB_CFG_CREATE : LB_CFG_UPDATE, LB_OBJ_LBS, 0, source, &uuid, nullptr, nullptr,
                             configured, applied, 0);
  return lbs;
}

}  // namespace lumo
