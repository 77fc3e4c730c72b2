// The load balancer on the packet path: which virtual server a new flow
// addresses, which member gets it, admission against the session limit,
// session counts and references, and what happens to flows after a
// configuration change.
#include <cstring>

#include "pf_lb.h"

namespace lumo {

namespace {

// Binds flows to load-balancer objects and keeps the counts right for as long as the binding
// lasts. pflb_vs_lookup finds the virtual server, pflb_select_server picks a member, and
// pflb_allow_l4flow stores both in the flow state together with the service and its configuration
// generation. Session counts and references are then taken by separate calls, and
// pflb_state_release or pflb_state_abandon gives them back. In between, pflb_session_revalidate
// moves a flow to the objects of a newer configuration or marks it as failed, and
// pflb_flow_purge_needed tells whether the flow should be removed.
size_t AddrLen(uint8_t af) { return af == PF_AF_INET ? 4 : 16; }

l4lb_lbs* StateLbs(const pf_state* s) { return static_cast<l4lb_lbs*>(s->lb_lbs); }
l4lb_vs* StateVs(const pf_state* s) { return static_cast<l4lb_vs*>(s->lb_vs); }
l4lb_pm* StatePm(const pf_state* s) { return static_cast<l4lb_pm*>(s->lb_pool_member); }

// Adding -1 as an unsigned number wraps around and so subtracts: 5 becomes 4. The running total
// rises with new sessions and never falls. A null object is skipped, so callers need not check the
// flow's pointers.
template <class T>
void Sessions(T* o, int delta) {
  if (!o) return;
  __atomic_add_fetch(&o->cur_sessions, uint64_t(int64_t(delta)), __ATOMIC_RELAXED);
  if (delta > 0) lb_inc(o->total_sessions);
}

// 1 when the reference count went from 1 to 0.
bool Unref(uint32_t* ref_cnt) { return __atomic_fetch_sub(ref_cnt, 1, __ATOMIC_ACQ_REL) == 1; }

}  // namespace

// A hit raises the matched counters of the service and the virtual server whoever asks, the
// persistence query included; a miss counts nothing.
l4lb_vs* pflb_vs_lookup(l4lb_lbs* lbs, const pf_addr* addr, uint16_t port, uint8_t af, uint8_t proto) {
  if (!lbs) return nullptr;
  uint32_t h = l4lb_vs_hash(addr, port, af, proto);
  l4lb_vs* vs = HMAP_FIND(lbs->vs_by_key, h, l4lb_vs, key_node, [&](const l4lb_vs* v) {
    // For IPv4 just the first 4 bytes of the address are compared, so whatever fills the rest of
    // the field cannot spoil a match.
    return v->proto == proto && v->af == af && v->port == port && memcmp(&v->addr, addr, AddrLen(af)) == 0;
  });
  if (vs) {
    lb_inc(lbs->counters[LBS_C_VS_MATCHED]);
    lb_inc(vs->b[VS_B_MATCHED]);
  }
  return vs;
}

// The pool's uuid is part of the key, so the same address and port in two pools are two different
// members.
l4lb_pm* pflb_pm_validate(l4lb_lbs* lbs, const l4lb_uuid& pool_uuid, const pf_addr* addr, uint16_t port, uint8_t af) {
  if (!lbs || !(lb_read(lbs->flags) & LBS_F_VALID)) return nullptr;
  return l4lb_pm_find(lbs->pms, pool_uuid, addr, port, af);
}

// Returns 0 with the address, port and member filled in, 11 when the service or its pool cannot be
// used, and 12 when no member came out. A member already in *pm on entry is kept and no other is
// chosen. Passing a null persist turns persistence off for the call.
int pflb_select_server(l4lb_lbs* lbs, l4lb_vs* vs, pf_addr* addr, uint16_t* port, l4lb_pm** pm, pfi_kif* kif,
                       pflb_sip_entry** persist) {
  char text[50] = {};
  if (persist) *persist = nullptr;
  if (!(lb_read(lbs->flags) & LBS_F_VALID)) {
    lb_inc(lbs->counters[LBS_C_REJ_INVALID]);
    lb_inc(vs->b[VS_B_REJ_INVALID]);
    return 11;
  }
  // Loaded once, so that the count and the member array used below belong to the same pool even if
  // an update swaps the pointer meanwhile.
  l4lb_pool* pool = vs->pool ? __atomic_load_n(&vs->pool->pool, __ATOMIC_ACQUIRE) : nullptr;
  if (!pool) {
    lb_inc(vs->b[VS_B_REJ_NO_POOL]);
    return 11;
  }
  uint32_t count = pool->count;
  // Also guards the modulo below against division by zero.
  if (count == 0) {
    lb_inc(vs->b[VS_B_REJ_EMPTY_POOL]);
    return 11;
  }
  l4lb_pm* chosen = *pm;
  uint32_t index = 0;
  bool sip = (vs->flags & VS_F_SIP) && kif && kif->lb_sip && persist;
  if (sip) {
    // Held from the lookup through the add, so two flows running this at once cannot both miss and
    // each add an entry.
    rw_wlock(&kif->lb_sip_lock);
    if (!chosen) chosen = pflb_sip_lookup(kif, lbs, vs, persist);
  }
  if (!chosen) {
    // Round robin over a cursor shared by all packet threads. With 3 members a cursor of 7 gives
    // index 1, then 2, then 0. Flows placed by persistence or by the caller do not advance it.
    index = __atomic_fetch_add(&pool->cursor, 1u, __ATOMIC_RELAXED) % count;
    chosen = pool->pms[index];
  }
  if (sip) {
    // Reached with a fresh choice or a member the caller supplied; an entry the lookup found is
    // used as it is.
    if (!*persist && chosen) *persist = pflb_sip_add(kif, lbs, vs, chosen);
    rw_wunlock(&kif->lb_sip_lock);
  }
  if (!chosen) {
    lb_inc(vs->b[VS_B_REJ_SELECT]);
    return 12;
  }
  *pm = chosen;
  // A member port of 0 keeps the virtual server's port: a server on 443 sends to 443, or to 8443
  // if the member names 8443.
  memcpy(addr, &chosen->addr, sizeof *addr);
  *port = chosen->port ? chosen->port : vs->port;
  // The level is tested first so that the member's text is formatted only when it will be logged.
  // The index reads 0 when persistence or the caller made the choice.
  if (pflb_log_on(LB_COMP_DP, LB_LVL_VERBOSE)) {
    l4lb_pm_str(chosen, text, sizeof text);
    LB_LOG(LB_COMP_DP, LB_LVL_VERBOSE, "%s: server selected: %s pool idx: %u\n", __func__, text, index);
  }
  lb_inc(lbs->counters[LBS_C_SELECTED]);
  lb_inc(vs->b[VS_B_SELECTED]);
  return 0;
}

// Fills in the state but takes no session count and no reference; those follow through
// pflb_inc_counters and pflb_inc_ref_cnt.
int pflb_allow_l4flow(pf_state* s, l4lb_lbs* lbs, l4lb_vs* vs, l4lb_pm* pm, pflb_sip_entry* persist) {
  // Set ahead of the limit check, so a rejected flow still names its service although this call
  // gives it no virtual server.
  s->lb_lbs = lbs;
  // With a limit of 100 a flow is admitted at 99 current sessions and rejected at 100; a limit of
  // 0 rejects every flow.
  if (lb_read(lbs->cur_sessions) >= lbs->session_limit) {
    LB_LOG(LB_COMP_DP, LB_LVL_VERBOSE, "%s: rejecting flow - session limit %lu reached\n", __func__,
           static_cast<unsigned long>(lbs->session_limit));
    lb_inc(lbs->counters[LBS_C_REJ_LIMIT]);
    lb_inc(vs->b[VS_B_REJ_LIMIT]);
    return LBERR_FLOW_LIMIT;
  }
  s->lb_vs = vs;
  s->lb_pool_member = pm;
  s->lb_persist = persist;
  // pflb_session_revalidate compares this with the service's current generation to notice a
  // configuration change.
  s->lb_gen = lb_read(lbs->config_gen);
  lb_inc(vs->b[VS_B_ACCEPTED]);
  return 0;
}

void pflb_no_session(l4lb_vs* vs) { lb_inc(vs->b[VS_B_REJ_NO_SESSION]); }
void pflb_syn_expected(l4lb_vs* vs) { lb_inc(vs->b[VS_B_REJ_SYN]); }

// Does not set lb_counted, the flag by which release and abandon decide whether there is a service
// session to give back.
void pflb_inc_counters(pf_state* s) {
  Sessions(StateLbs(s), 1);
  Sessions(StateVs(s), 1);
  Sessions(StatePm(s), 1);
}

void pflb_dec_counters(pf_state* s) {
  Sessions(StateLbs(s), -1);
  Sessions(StateVs(s), -1);
  Sessions(StatePm(s), -1);
}

// No reference is taken on the service itself: the virtual server and the member each hold one,
// which keeps it alive for the flow.
void pflb_inc_ref_cnt(pf_state* s) {
  if (l4lb_vs* vs = StateVs(s)) lb_inc(vs->ref_cnt);
  if (l4lb_pm* pm = StatePm(s)) lb_inc(pm->ref_cnt);
  // The persistence entry came with its reference from the selection.
}

// The flow's references on its virtual server and member; the last one
// frees an object the configuration already let go of.
void pflb_dec_ref_cnt(pf_state* s) {
  if (l4lb_vs* vs = StateVs(s); vs && Unref(&vs->ref_cnt)) pflb_free_vs(vs);
  if (l4lb_pm* pm = StatePm(s); pm && Unref(&pm->ref_cnt)) pflb_free_pm(pm);
}

void pflb_free_vs(l4lb_vs* vs) {
  // Fetched before the memory goes. The service's reference is dropped last because that may free
  // the service too.
  l4lb_lbs* lbs = vs->lbs;
  free(vs, M_TEMP);
  l4lb_lbs_unref(lbs);
}

void pflb_free_pm(l4lb_pm* pm) {
  l4lb_lbs* lbs = pm->lbs;
  free(pm, M_TEMP);
  l4lb_lbs_unref(lbs);
}

// The result is the flag bit itself, so test it for nonzero rather than for 1.
int pflb_is_lbs_valid(const pf_state* s) {
  const l4lb_lbs* lbs = StateLbs(s);
  return lbs ? (lb_read(lbs->flags) & LBS_F_VALID) : 0;
}

void pflb_state_abandon(pfi_kif* kif, pf_state* s) {
  if (s->lb_counted) {
    pflb_dec_counters(s);
    s->lb_counted = 0;
  }
  auto* persist = static_cast<pflb_sip_entry*>(s->lb_persist);
  // The references the state took, dropped without freeing: the
  // configuration still holds the objects.
  if (l4lb_vs* vs = StateVs(s)) __atomic_sub_fetch(&vs->ref_cnt, 1, __ATOMIC_ACQ_REL);
  if (l4lb_pm* pm = StatePm(s)) __atomic_sub_fetch(&pm->ref_cnt, 1, __ATOMIC_ACQ_REL);
  pflb_sip_persist_delete(persist, kif);
  // With the pointers cleared, a later pflb_state_release finds no virtual server and returns at
  // once.
  s->lb_persist = s->lb_vs = s->lb_pool_member = s->lb_lbs = nullptr;
}

void pflb_state_release(pfi_kif* kif, pf_state* s) {
  if (!s->lb_vs) return;
  // Both calls are handed the state, so they run while its pointers are still set and its objects
  // still referenced.
  pflb_add_persistence_to_purge(kif, s);
  pflb_access_log_create_close(s, 0);
  if (s->lb_counted) {
    Sessions(StateLbs(s), -1);
    s->lb_counted = 0;
  }
  if (l4lb_vs* vs = StateVs(s)) __atomic_sub_fetch(&vs->cur_sessions, 1, __ATOMIC_RELAXED);
  if (l4lb_pm* pm = StatePm(s)) __atomic_sub_fetch(&pm->cur_sessions, 1, __ATOMIC_RELAXED);
  s->lb_persist = nullptr;
  // The session counts above must be settled first, because dropping the references may free the
  // virtual server, the member and, through them, the service.
  pflb_dec_ref_cnt(s);
  s->lb_vs = s->lb_pool_member = s->lb_lbs = nullptr;
}

// Returns 1 in two cases: the flow's service is still the interface's but its generation has moved
// on, or a full synchronisation replaced it with a service of the same uuid. The other outcomes
// return 0, and most of them leave a log line and a counter saying why.
int pflb_session_validate_needed(pf_state* s, l4lb_lbs* kif_lbs) {
  l4lb_lbs* lbs = s ? StateLbs(s) : nullptr;
  if (!lbs) return 0;
  uint8_t flags = lb_read(lbs->flags);
  if (flags & LBS_F_VALID) {
    if (!kif_lbs) {
      LB_LOG(LB_COMP_DP, LB_LVL_VERBOSE, "%s: session validate bypassed - kif lbs is NULL\n", __func__);
      lb_inc(lbs->counters[LBS_C_VAL_NO_KIF_LBS]);
      return 0;
    }
    if (lbs == kif_lbs && s->lb_gen != lb_read(lbs->config_gen)) return 1;
    if ((flags & LBS_F_FULLSYNC_DELETED) && uuid_same(lbs->uuid, kif_lbs->uuid)) return 1;
  } else {
    LB_LOG(LB_COMP_DP, LB_LVL_VERBOSE, "%s: session validate bypassed - flow lbs '%s' " LB_UUID_FMT " is invalid\n",
           __func__, lbs->name, LB_UUID_ARGS(lbs->uuid));
    lb_inc(lbs->counters[LBS_C_VAL_INVALID]);
  }
  // Only flows of an invalid service can still meet a null here, as the valid branch has already
  // returned for it.
  if (!kif_lbs) {
    LB_LOG(LB_COMP_DP, LB_LVL_VERBOSE, "%s: session validate bypassed - kif lbs is NULL\n", __func__);
    lb_inc(lbs->counters[LBS_C_VAL_NO_KIF_LBS]);
    return 0;
  }
  if (lbs == kif_lbs) return 0;
  LB_LOG(LB_COMP_DP, LB_LVL_VERBOSE,
         "%s: session validate bypassed - kif/flow lbs are different, kif lbs '%s' " LB_UUID_FMT
         ", state lbs '%s' " LB_UUID_FMT "\n",
         __func__, kif_lbs->name, LB_UUID_ARGS(kif_lbs->uuid), lbs->name, LB_UUID_ARGS(lbs->uuid));
  lb_inc(lbs->counters[LBS_C_VAL_DIFFERENT]);
  lb_inc(kif_lbs->counters[LBS_C_VAL_DIFFERENT]);
  return 0;
}

namespace {

// Moves one of the flow's objects to its replacement: the session it counts
// and the reference it holds.
template <class T>
void Repoint(void** slot, T* now, void (*free_fn)(T*)) {
  T* was = static_cast<T*>(*slot);
  if (was == now) return;
  // The new object is taken before the old one is let go, and the slot is switched before the old
  // one can be freed. The caller must pass a non-null replacement. The total is not raised, since
  // the flow is not a new session.
  lb_inc(now->ref_cnt);
  __atomic_add_fetch(&now->cur_sessions, 1u, __ATOMIC_RELAXED);
  *slot = now;
  if (!was) return;
  __atomic_sub_fetch(&was->cur_sessions, 1u, __ATOMIC_RELAXED);
  if (Unref(&was->ref_cnt)) free_fn(was);
}

}  // namespace

void pflb_session_revalidate(pfi_kif* kif, pf_state* s) {
  l4lb_lbs* kif_lbs = __atomic_load_n(&kif->lb_lbs, __ATOMIC_ACQUIRE);
  // Nearly every packet: the flow's service is the interface's, valid and
  // of the configuration the flow saw.  Nothing to count or log.
  if (kif_lbs && s->lb_lbs == kif_lbs &&
      (lb_read(kif_lbs->flags) & (LBS_F_VALID | LBS_F_FULLSYNC_DELETED)) == LBS_F_VALID &&
      s->lb_gen == lb_read(kif_lbs->config_gen)) {
    return;
  }
  if (!pflb_session_validate_needed(s, kif_lbs)) return;
  l4lb_vs* old_vs = StateVs(s);
  l4lb_pm* old_pm = StatePm(s);
  // The virtual server is matched by uuid, the member by pool uuid, address and port. If either is
  // missing from the new configuration, the flow keeps its old objects and is only marked.
  l4lb_vs* vs = old_vs ? l4lb_vs_find(kif_lbs, old_vs->uuid) : nullptr;
  l4lb_pm* pm =
      vs && old_pm ? pflb_pm_validate(kif_lbs, old_pm->pool_uuid, &old_pm->addr, old_pm->port, old_pm->af) : nullptr;
  if (!vs || !pm) {
    // Left for the purge scan, which removes the flow.
    s->lb_validate_failed = 1;
    return;
  }
  // Must precede the two moves below: they may drop the last references that keep the old service
  // alive, and its counter is touched here.
  if (s->lb_counted && StateLbs(s) != kif_lbs) {
    Sessions(StateLbs(s), -1);
    __atomic_add_fetch(&kif_lbs->cur_sessions, 1u, __ATOMIC_RELAXED);
  }
  Repoint(&s->lb_vs, vs, pflb_free_vs);
  Repoint(&s->lb_pool_member, pm, pflb_free_pm);
  s->lb_lbs = kif_lbs;
  // Brings the generation up to date, so the next packet takes the short way out at the top.
  s->lb_gen = kif_lbs->config_gen;
}

namespace {

// Always returns 1, so a caller can log, count and answer in a single return statement.
int Purge(int counter, const char* why) {
  LB_LOG(LB_COMP_DP, LB_LVL_VERBOSE, "%s: purging lb flow - %s", "pflb_flow_purge_needed", why);
  lb_inc(lb_global.counters[counter]);
  return 1;
}

// A flow of a service a full synchronisation replaced: kept while the
// interface carries a service of the same uuid.
int AfterFullSync(const l4lb_lbs* lbs, const l4lb_lbs* kif_lbs, bool failed) {
  // Checked before the uuid comparison, which reads the interface's service.
  if (!kif_lbs) return Purge(LBG_PURGE_FS_NO_LBS, "kif doesn't link with lbs after full sync\n");
  if (!uuid_same(kif_lbs->uuid, lbs->uuid)) return Purge(LBG_PURGE_FS_OTHER, "kif links with different lbs after full sync\n");
  return failed ? Purge(LBG_PURGE_VALIDATE, "session validate didn't find vs or pm\n") : 0;
}

}  // namespace

int pflb_flow_purge_needed(pfi_kif* kif, pf_state* s) {
  // No state, or a flow without a service, is never purged from here.
  l4lb_lbs* lbs = s ? StateLbs(s) : nullptr;
  if (!lbs) return 0;
  uint8_t flags = lb_read(lbs->flags);
  if (!(flags & LBS_F_VALID)) return Purge(LBG_PURGE_INVALID, "lbs invalid\n");
  l4lb_lbs* kif_lbs = __atomic_load_n(&kif->lb_lbs, __ATOMIC_ACQUIRE);
  bool failed = s->lb_validate_failed;
  // Must come before the pointer comparison: after a full synchronisation the interface may carry
  // a new object with the same uuid, and such a flow is kept unless its validation failed.
  if (flags & LBS_F_FULLSYNC_DELETED) return AfterFullSync(lbs, kif_lbs, failed);
  if (kif_lbs != lbs) return Purge(LBG_PURGE_DIFFERENT, "flow and kif point to different lbs\n");
  return failed ? Purge(LBG_PURGE_VALIDATE, "session validate didn't find vs or pm\n") : 0;
}

}  // namespace lumo
