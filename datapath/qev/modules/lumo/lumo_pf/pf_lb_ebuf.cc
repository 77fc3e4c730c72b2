// The load balancer's event history: small fixed records, newest first,
// within a byte budget that drops the oldest.
#include <cstring>

#include "pf_lb.h"

namespace lumo {

struct pflb_event {
  uint8_t kind;
  uint8_t source;
  hxk_TimeVal tv;
  void* data;
  pflb_event* older;
  pflb_event* newer;
};

namespace {

struct __attribute__((packed)) ConfigData {
  l4lb_uuid lbs, vs, pool;
  uint8_t type, obj, recv_sub;
  uint16_t error;
  uint32_t v1, v2;
};
struct __attribute__((packed)) LspData {
  l4lb_uuid lbs, old_lbs;
  char lsp[kLspIdLen];
  uint8_t type;
  uint32_t kif_flags;
  uint16_t error;
};

constexpr uint32_t kNodeSize = 42;
// Accounted size of a node by kind: the node and its data as recorded.
const uint32_t kKindSize[5] = {0, kNodeSize, 103, 129, 73};
constexpr uint32_t kDefaultMax = 1000000;
const char* const kSourceNames[] = {"None",        "Module Load", "Config Update", "Full Sync", "In Place Upgrade",
                                    "Migrate",     "LBS Create",  "LBS Update",    "LBS Delete", "Filter Event"};
const char* const kKindNames[] = {"all", "dlb-init", "config", "lsp", "upgrade"};

pflb_ebuf_state& B() { return lb_global.ebuf; }

// Under the lock.
void DropOldest() {
  pflb_event* e = B().oldest;
  if (!e) return;
  B().oldest = e->newer;
  if (B().oldest) B().oldest->older = nullptr;
  else B().newest = nullptr;
  B().used_size -= kKindSize[e->kind];
  B().counts[0]--;
  B().counts[e->kind]--;
  free(e->data, M_TEMP);
  free(e, M_TEMP);
}

int AddNode(uint8_t kind, uint8_t source, void* data) {
  uint32_t size = kKindSize[kind];
  bool trim = B().used_size + size > B().max_size;
  if (trim) {
    LB_LOG(LB_COMP_IOCTL, LB_LVL_VERBOSE, "%s: truncate needed, current size %d, max size %d, node %d\n",
           "pflb_ebuf_add_node", int(B().used_size), int(B().max_size), int(size));
  }
  auto* e = static_cast<pflb_event*>(malloc(sizeof(pflb_event), M_TEMP, M_NOWAIT | M_ZERO));
  if (!e) {
    LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "failed to create lb event node\n");
    free(data, M_TEMP);
    return LBERR_NOMEM;
  }
  e->kind = kind;
  e->source = source;
  e->data = data;
  hxk_GetTimeOfDay(&e->tv);
  rw_wlock(&B().lock);
  e->older = B().newest;
  if (B().newest) B().newest->newer = e;
  else B().oldest = e;
  B().newest = e;
  B().counts[0]++;
  B().counts[kind]++;
  B().used_size += size;
  while (trim && B().used_size > B().max_size && B().oldest) DropOldest();
  uint32_t total = B().counts[0], of_kind = B().counts[kind], used = B().used_size;
  rw_wunlock(&B().lock);
  LB_LOG(LB_COMP_IOCTL, LB_LVL_VERBOSE,
         "%s: %s event added, total count %d, type count %d, node size %d, current size %d\n", "pflb_ebuf_add_node",
         kKindNames[kind], int(total), int(of_kind), int(size), int(used));
  return LBERR_OK;
}

template <class T>
T* NewData(const char* what) {
  auto* d = static_cast<T*>(malloc(sizeof(T), M_TEMP, M_NOWAIT | M_ZERO));
  if (!d) LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "failed to create %s event data\n", what);
  return d;
}

bool Matches(const pflb_event* e, uint8_t kind, const l4lb_uuid* lbs, const char* lsp) {
  if (kind && e->kind != kind) return false;
  if (lbs) {
    if (e->kind == LB_EV_CONFIG && !uuid_same(static_cast<ConfigData*>(e->data)->lbs, *lbs)) return false;
    if (e->kind == LB_EV_LSP && !uuid_same(static_cast<LspData*>(e->data)->lbs, *lbs)) return false;
    if (e->kind != LB_EV_CONFIG && e->kind != LB_EV_LSP) return false;
  }
  if (lsp) return e->kind == LB_EV_LSP && strncmp(static_cast<LspData*>(e->data)->lsp, lsp, kLspIdLen) == 0;
  return true;
}

}  // namespace

int pflb_ebuf_init() {
  B().max_size = kDefaultMax;
  if (int err = rw_init_flags(&B().lock, "lb event buffer lock", 0)) {
    LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "failed to initialize event buffer lock %d\n", err);
    return err;
  }
  return 0;
}

void pflb_ebuf_cleanup() {
  pflb_ebuf_truncate_buffer(0);
  rw_destroy(&B().lock);
}

int pflb_ebuf_add_dlb_init_event(uint8_t source) {
  LB_LOG(LB_COMP_IOCTL, LB_LVL_VERBOSE, "%s: adding dlb-init event, source '%s'\n", __func__, kSourceNames[source]);
  return AddNode(LB_EV_DLB_INIT, source, nullptr);
}

int pflb_ebuf_add_config_event(uint8_t type, uint8_t obj, uint8_t recv_sub, uint8_t source, const l4lb_uuid* lbs,
                               const l4lb_uuid* vs, const l4lb_uuid* pool, uint32_t v1, uint32_t v2, uint16_t error) {
  auto* d = NewData<ConfigData>("config");
  if (!d) return LBERR_NOMEM;
  if (lbs) d->lbs = *lbs;
  if (vs) d->vs = *vs;
  if (pool) d->pool = *pool;
  d->type = type;
  d->obj = obj;
  d->recv_sub = recv_sub;
  d->error = error;
  d->v1 = v1;
  d->v2 = v2;
  return AddNode(LB_EV_CONFIG, source, d);
}

int pflb_ebuf_add_lsp_event(uint8_t type, uint8_t source, const l4lb_uuid* lbs, const l4lb_uuid* old_lbs,
                            const char* lsp, uint32_t kif_flags, uint16_t error) {
  auto* d = NewData<LspData>("lsp");
  if (!d) return LBERR_NOMEM;
  if (lbs) d->lbs = *lbs;
  if (old_lbs) d->old_lbs = *old_lbs;
  if (lsp) strncpy(d->lsp, lsp, kLspIdLen - 1);
  d->type = type;
  d->kif_flags = kif_flags;
  d->error = error;
  return AddNode(LB_EV_LSP, source, d);
}

void pflb_ebuf_truncate_buffer(uint32_t megabytes) {
  rw_wlock(&B().lock);
  while (B().oldest && B().used_size > uint64_t(megabytes) * kDefaultMax) DropOldest();
  if (megabytes == 0) {
    while (B().oldest) DropOldest();
  }
  rw_wunlock(&B().lock);
}

uint32_t pflb_ebuf_count(uint8_t kind, const l4lb_uuid* lbs, const char* lsp) {
  uint32_t n = 0;
  rw_wlock(&B().lock);
  for (pflb_event* e = B().newest; e; e = e->older) n += Matches(e, kind, lbs, lsp);
  rw_wunlock(&B().lock);
  return n;
}

}  // namespace lumo
