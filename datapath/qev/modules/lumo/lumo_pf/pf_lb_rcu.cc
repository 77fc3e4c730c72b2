// The deferred-release queue: objects a configuration update took out of
// their maps wait a second for packet threads that may still read them,
// then give up the configuration's references.  The purge world drains it.
#include <netinet/in.h>

#include "pf_lb.h"

namespace lumo {

// Keeps a first-in, first-out list of objects awaiting release, held in lb_global.rcu and guarded
// by its lock. pflb_rcu_queue_add_node stamps an object with its due time and appends it;
// pflb_purge_rcu_queue detaches the list, releases what is due from the front and puts the rest
// back. Where an object is reference counted, release drops a reference, so a virtual server or
// member that flows still hold is freed later by the last flow. pflb_rcu_queue_init must succeed
// before anything is queued, and pflb_rcu_queue_cleanup ends the queue's use.
struct pflb_rcu_node {
  uint32_t kind;
  uint64_t release_ms;
  void* obj;
  pflb_rcu_node* next;
};

namespace {

// Indexed by kind, so the order must follow the values of the LB_RCU constants, with the bucket
// array last.
const char* const kKindNames[] = {"head", "lbs", "vs", "pool", "pool uuid", "buckets"};
constexpr uint64_t kDelayMs = 1000;

pflb_rcu_queue& Q() { return lb_global.rcu; }

uint64_t NowMs() { return uint64_t(hxk_TimerTCToMS(int64_t(hxk_GetTimerCycles()))); }

const char* KindName(uint32_t kind) { return kind <= LB_RCU_BUCKETS ? kKindNames[kind] : "unknown"; }

// Every queued object but a bucket array starts with its uuid.
l4lb_uuid ObjUuid(uint32_t kind, const void* obj) {
  // Reads the uuid from the object's first bytes, so a new kind must either begin with one or be
  // excepted here.
  return kind == LB_RCU_BUCKETS ? l4lb_uuid{} : *static_cast<const l4lb_uuid*>(obj);
}

// The fetch returns the count before the subtraction: 2 gives false and leaves 1, while 1 gives
// true and the caller must free the object. A count already at 0 also gives true.
bool Unref(uint32_t* ref_cnt) { return __atomic_fetch_sub(ref_cnt, 1, __ATOMIC_ACQ_REL) <= 1; }

// Disposes of the object only; the queue node stays the caller's to free. An unknown kind is
// logged and counted, and its object is left alone.
void Release(pflb_rcu_node* n) {
  switch (n->kind) {
    case LB_RCU_LBS:
      pflb_release_lbs(static_cast<l4lb_lbs*>(n->obj));
      lb_inc(lb_global.counters[LBG_RCU_REL_LBS]);
      break;
    case LB_RCU_VS:
      pflb_release_vs(static_cast<l4lb_vs*>(n->obj));
      lb_inc(lb_global.counters[LBG_RCU_REL_VS]);
      break;
    case LB_RCU_POOL:
      pflb_release_pool(static_cast<l4lb_pool*>(n->obj));
      lb_inc(lb_global.counters[LBG_RCU_REL_POOL]);
      break;
    case LB_RCU_POOL_UUID:
      pflb_release_pool_uuid(static_cast<l4lb_pool_uuid*>(n->obj));
      lb_inc(lb_global.counters[LBG_RCU_REL_POOL_UUID]);
      break;
    case LB_RCU_BUCKETS:
      // A bucket array has no reference count, so the delay alone decides when it goes.
      free(n->obj, M_TEMP);
      break;
    default:
      LB_LOG(LB_COMP_RCU, LB_LVL_ERR, "cannot purge rcu node - invalid type %d\n", int(n->kind));
      lb_inc(lb_global.counters[LBG_RCU_REL_BAD]);
  }
}

}  // namespace

// ---- releasing by kind -----------------------------------------------------------------

void pflb_release_pool(l4lb_pool* pool) {
  // A pool uuid node may carry no pool, and its release passes the pointer on unchecked.
  if (!pool) return;
  LB_LOG(LB_COMP_RCU, LB_LVL_VERBOSE, "%s: purging pool node '%s' " LB_UUID_FMT "\n", "purge_pool_node", pool->name,
         LB_UUID_ARGS(pool->uuid));
  // Each slot of the array stands for one reference on its member. A member that flows still hold
  // survives the loop, and pflb_dec_ref_cnt frees it with the last flow; the array and the pool go
  // regardless.
  for (uint32_t i = 0; i < pool->count; ++i) {
    l4lb_pm* pm = pool->pms[i];
    if (Unref(&pm->ref_cnt)) pflb_free_pm(pm);
    else LB_LOG(LB_COMP_RCU, LB_LVL_VERBOSE, "%s: pm node is not freed, ref_cnt %d\n", "purge_pool_node", int(pm->ref_cnt));
  }
  free(pool->pms, M_TEMP);
  free(pool, M_TEMP);
}

void pflb_release_pool_uuid(l4lb_pool_uuid* node) {
  LB_LOG(LB_COMP_RCU, LB_LVL_VERBOSE, "%s: purging pool uuid node " LB_UUID_FMT "\n", "purge_pool_uuid_node",
         LB_UUID_ARGS(node->uuid));
  // Virtual servers hold references on this node too, so the pool is released only with the last
  // one. With two servers still attached, a count of 3 drops to 2 and both keep a working pool.
  if (Unref(&node->ref_cnt)) {
    pflb_release_pool(node->pool);
    free(node, M_TEMP);
  } else {
    LB_LOG(LB_COMP_RCU, LB_LVL_VERBOSE, "%s: pool uuid node is not freed, ref_cnt %d\n", "purge_pool_uuid_node",
           int(node->ref_cnt));
  }
}

void pflb_release_vs(l4lb_vs* vs) {
  LB_LOG(LB_COMP_RCU, LB_LVL_VERBOSE, "%s: purging vs node '%s' " LB_UUID_FMT ", ref_cnt %d\n", "purge_vs_node",
         vs->name, LB_UUID_ARGS(vs->uuid), int(vs->ref_cnt));
  if (l4lb_pool_uuid* pn = vs->pool) {
    // Must come before the reference is dropped, since the node may be freed right after.
    if (vs->proto == IPPROTO_TCP) __atomic_sub_fetch(&pn->tcp_vs, 1, __ATOMIC_RELAXED);
    if (Unref(&pn->ref_cnt)) {
      pflb_release_pool(pn->pool);
      free(pn, M_TEMP);
    }
    // Flows can keep the virtual server alive past this point; with the pointer cleared,
    // pflb_select_server rejects for want of a pool instead of following a node that may be gone.
    vs->pool = nullptr;
  }
  if (Unref(&vs->ref_cnt)) pflb_free_vs(vs);
  else LB_LOG(LB_COMP_RCU, LB_LVL_VERBOSE, "%s: vs node is not freed, ref_cnt %d\n", "purge_vs_node", int(vs->ref_cnt));
}

void pflb_release_lbs(l4lb_lbs* lbs) {
  LB_LOG(LB_COMP_RCU, LB_LVL_VERBOSE, "%s: purging lbs node '%s' " LB_UUID_FMT "\n", "purge_lbs_node", lbs->name,
         LB_UUID_ARGS(lbs->uuid));
  // The service stays alive through its own reference while its objects
  // drop theirs.
  while (hmap_node* n = hmap_first(lbs->vs_by_uuid)) {
    // The server leaves both maps before its release, because the map links are embedded in it and
    // the release may free it. Servers go before pools so that their references on the pool nodes
    // are already dropped when the pools' turn comes.
    l4lb_vs* vs = HMAP_OBJ(n, l4lb_vs, uuid_node);
    hmap_remove(lbs->vs_by_uuid, n);
    hmap_remove(lbs->vs_by_key, &vs->key_node);
    pflb_release_vs(vs);
  }
  while (hmap_node* n = hmap_first(lbs->pools)) {
    l4lb_pool_uuid* pn = HMAP_OBJ(n, l4lb_pool_uuid, node);
    hmap_remove(lbs->pools, n);
    // Detaching needs the node's uuid and pool, so it has to precede the release that may free
    // both.
    if (pn->pool) l4lb_pool_detach_pm(lbs, pn->uuid, pn->pool);
    pflb_release_pool_uuid(pn);
  }
  // Leftover members are only reported and counted; the teardown carries on.
  if (!hmap_is_empty(lbs->pms)) {
    LB_LOG(LB_COMP_RCU, LB_LVL_ERR, "pm hmap is not empty after pool purging, lbs '%s', uuid " LB_UUID_FMT "\n",
           lbs->name, LB_UUID_ARGS(lbs->uuid));
    lb_inc(lb_global.counters[LBG_RCU_PM_LEFT]);
  }
  l4lb_lsp_list_cleanup(&lbs->lsp_configured);
  l4lb_lsp_list_cleanup(&lbs->lsp_applied);
  // Has to be last, as it may free the service. Virtual servers and members still held by flows
  // each keep a reference of their own on it, dropped in pflb_free_vs and pflb_free_pm.
  l4lb_lbs_unref(lbs);
}

// ---- the queue -------------------------------------------------------------------------

void pflb_rcu_retire_buckets(void* buckets) {
  // Without a node the array stays allocated: a reader may still be in it.
  pflb_rcu_queue_add_node(LB_RCU_BUCKETS, buckets);
}

int pflb_rcu_queue_init() {
  Q().head = Q().tail = nullptr;
  Q().count = 0;
  if (int err = rw_init_flags(&Q().lock, "lb rcu queue lock", 0)) {
    LB_LOG(LB_COMP_RCU, LB_LVL_ERR, "failed to initialize rcu lock %d\n", err);
    lb_inc(lb_global.counters[LBG_RCU_LOCK]);
    return err;
  }
  return 0;
}

// Read without the lock, so it is a snapshot. Nodes a running purge has detached but not yet freed
// are still included.
uint32_t pflb_rcu_queue_count() { return __atomic_load_n(&Q().count, __ATOMIC_RELAXED); }

// On LBERR_NOMEM the object was not queued and remains the caller's. An unknown kind is queued all
// the same and shows up in the bad-kind counter.
int pflb_rcu_queue_add_node(uint32_t kind, void* obj) {
  // The zeroed allocation gives the null next pointer that marks the end of the list; M_NOWAIT
  // means it fails rather than sleeps.
  auto* n = static_cast<pflb_rcu_node*>(malloc(sizeof(pflb_rcu_node), M_TEMP, M_NOWAIT | M_ZERO));
  if (!n) {
    LB_LOG(LB_COMP_RCU, LB_LVL_ERR, "failed to add node to rcu queue - out of memory\n");
    lb_inc(lb_global.counters[LBG_RCU_ADD_NOMEM]);
    return LBERR_NOMEM;
  }
  n->kind = kind;
  n->obj = obj;
  // Added at 5000 ms, a node is due at 6000: a purge at 5999 leaves it and one at 6000 takes it.
  n->release_ms = NowMs() + kDelayMs;
  rw_wlock(&Q().lock);
  if (Q().tail) Q().tail->next = n;
  else Q().head = n;
  Q().tail = n;
  uint32_t count = __atomic_add_fetch(&Q().count, 1, __ATOMIC_RELAXED);
  rw_wunlock(&Q().lock);
  // The counter is found by offset from the first one, so the add counters must lie in the same
  // order as the kinds from LB_RCU_LBS to LB_RCU_POOL_UUID. Bucket arrays are not counted.
  if (kind >= LB_RCU_LBS && kind <= LB_RCU_POOL_UUID) lb_inc(lb_global.counters[LBG_RCU_ADD_LBS + kind - LB_RCU_LBS]);
  else if (kind != LB_RCU_BUCKETS) lb_inc(lb_global.counters[LBG_RCU_ADD_BAD]);
  LB_LOG(LB_COMP_RCU, LB_LVL_DEBUG, "%s: added %s node to rcu queue, uuid " LB_UUID_FMT ", purge time %lu, %d nodes in queue\n",
         __func__, KindName(kind), LB_UUID_ARGS(ObjUuid(kind, obj)), static_cast<unsigned long>(n->release_ms), int(count));
  return 0;
}

void pflb_purge_rcu_queue() {
  uint64_t now = NowMs();
  rw_wlock(&Q().lock);
  // The whole list is detached under the lock and worked off outside it, so adding a node never
  // waits for a release.
  pflb_rcu_node* first = Q().head;
  pflb_rcu_node* tail = Q().tail;
  Q().head = Q().tail = nullptr;
  rw_wunlock(&Q().lock);
  if (!first) return;
  // Stopping at the first node not yet due relies on the list being in time order, which the
  // single fixed delay provides.
  while (first && first->release_ms <= now) {
    pflb_rcu_node* n = first;
    first = n->next;
    LB_LOG(LB_COMP_RCU, LB_LVL_VERBOSE, "%s: purging node, current time %lu, deletion %lu\n", __func__,
           static_cast<unsigned long>(now), static_cast<unsigned long>(n->release_ms));
    Release(n);
    free(n, M_TEMP);
    __atomic_sub_fetch(&Q().count, 1, __ATOMIC_RELAXED);
  }
  // With nothing left over, tail points to a freed node and must not be touched.
  if (!first) {
    LB_LOG(LB_COMP_RCU, LB_LVL_VERBOSE, "%s: all rcu nodes are purged\n", __func__);
    return;
  }
  // What is not due goes back in front of what was queued meanwhile.
  rw_wlock(&Q().lock);
  // If A, B and C were detached, A was released and D was queued meanwhile, the list becomes B, C,
  // D. Only when nothing was queued does the old tail become the queue's tail again.
  tail->next = Q().head;
  if (!Q().tail) Q().tail = tail;
  Q().head = first;
  rw_wunlock(&Q().lock);
}

// Empties the queue without regard to due times. With release zero only the nodes are freed and
// their objects are left untouched.
void pflb_rcu_queue_cleanup(int release) {
  LB_LOG(LB_COMP_RCU, LB_LVL_DEBUG, "%s: rcu queue has %d nodes\n", __func__, int(pflb_rcu_queue_count()));
  rw_wlock(&Q().lock);
  pflb_rcu_node* n = Q().head;
  Q().head = Q().tail = nullptr;
  while (n) {
    pflb_rcu_node* next = n->next;
    if (release) {
      // Objects are torn down directly here, not through Release: a virtual server's memory is
      // freed without dropping its pool or service references.
      switch (n->kind) {
        case LB_RCU_LBS: l4lb_lbs_cleanup(static_cast<l4lb_lbs*>(n->obj)); break;
        case LB_RCU_VS: free(n->obj, M_TEMP); break;
        case LB_RCU_POOL: l4lb_pool_cleanup(static_cast<l4lb_pool*>(n->obj)); break;
        case LB_RCU_POOL_UUID: l4lb_pool_uuid_cleanup(static_cast<l4lb_pool_uuid*>(n->obj)); break;
        case LB_RCU_BUCKETS: free(n->obj, M_TEMP); break;
        default: LB_LOG(LB_COMP_RCU, LB_LVL_ERR, "cannot destroy rcu node - invalid type %d\n", int(n->kind));
      }
    }
    free(n, M_TEMP);
    n = next;
  }
  Q().count = 0;
  rw_wunlock(&Q().lock);
  // After this the queue cannot be used until pflb_rcu_queue_init has run again.
  rw_destroy(&Q().lock);
}

}  // namespace lumo
