// The load balancer's view of the firewall filters: which engine interface
// carries a logical switch port, asked when a service names its ports, and
// told when a filter of a port a service waits for comes up; and whose
// persistence tables the persistence query reads.
#include "lumo_pktfil.h"

#include <cstring>

#include "lumo_pf/pf_kern.h"
#include "lumo_pf/pf_lb.h"

namespace lumo {

namespace {

constexpr const char* kFirewallAgent = "talvor-sfw";

pfi_kif* KifOf(const LumoPktfilFilter* f) {
  return f->kind == 1 && f->engine ? PFKif(static_cast<pf_filter_glue*>(f->engine)) : nullptr;
}

struct Adding {
  hmap** list;
  pflb_lsp_add_fn add;
  const l4lb_lbs* lbs;  // the service asking, for its log line
  bool failed;
};

// Walk callbacks run with no pktfil lock held; the add the service hands
// over takes the service-map lock itself.
HXK_ReturnStatus AddPort(LumoSolution*, LumoPktfilFilter* f, void* arg) {
  auto* a = static_cast<Adding*>(arg);
  pfi_kif* kif = KifOf(f);
  if (!kif || !f->lspId[0]) return HXK_OK;
  if (a->lbs) {
    LB_LOG(LB_COMP_FILTER, LB_LVL_DEBUG, "%s: adding lsp %s to lsp-configured list for lbs '%s', uuid " LB_UUID_FMT "\n",
           "LUMOLBConfigByLsp", f->lspId, a->lbs->name, LB_UUID_ARGS(a->lbs->uuid));
  }
  if (a->add(a->list, f->lspId, kif) != 0) a->failed = true;
  return HXK_OK;
}

uint32_t Answer(HXK_ReturnStatus st, const Adding& a) {
  if (a.failed) return kLbFailure;
  if (st == HXK_NOT_FOUND) return kLbNoFilter;
  return st == HXK_OK ? 0 : kLbFailure;
}

uint32_t ConfigByLsp(l4lb_lbs* lbs, const char* id, pflb_lsp_add_fn add) {
  Adding a{&lbs->lsp_configured, add, lbs, false};
  return Answer(LUMOPktfilConfigFilterByLSP(kFirewallAgent, id, AddPort, &a), a);
}

uint32_t DefaultLsps(hmap** list, pflb_lsp_add_fn add) {
  Adding a{list, add, nullptr, false};
  return Answer(LUMOPktfilGetAllSfwFilters(kFirewallAgent, AddPort, &a), a);
}

// The service to apply on a new port: the most preferred of those that
// name it or serve every port.
l4lb_lbs* Preferred(const char* lsp) {
  l4lb_lbs* best = nullptr;
  hmap* map = lb_global.lbs_map;
  for (hmap_node* n = map ? hmap_first(map) : nullptr; n; n = hmap_next(map, n)) {
    l4lb_lbs* c = HMAP_OBJ(n, l4lb_lbs, node);
    bool wanted = (c->flags & LBS_F_DEFAULT) || l4lb_lsp_find(c->lsp_configured, lsp);
    if (wanted && lbs_qualify_to_apply(c, best)) best = c;
  }
  return best;
}

// Configured entries of the port learn its interface; default services
// take the port into their configured lists.
void Record(const char* lsp, pfi_kif* kif) {
  hmap* map = lb_global.lbs_map;
  for (hmap_node* n = map ? hmap_first(map) : nullptr; n; n = hmap_next(map, n)) {
    l4lb_lbs* c = HMAP_OBJ(n, l4lb_lbs, node);
    if (l4lb_lsp* l = l4lb_lsp_find(c->lsp_configured, lsp); l && !l->kif) {
      l->kif = kif;
      LB_LOG(LB_COMP_FILTER, LB_LVL_VERBOSE, "%s: set lsp's kif to lbs '%s' configured lsp node\n",
             "LUMOLBOnFilterCreate", c->name);
    }
    if (c->flags & LBS_F_DEFAULT) l4lb_lsp_add(&c->lsp_configured, lsp, kif);
  }
}

struct Reading {
  pflb_persist_fill_fn fill;
  void* rec;
  size_t len;
};

// Runs with no pktfil lock held; the fill takes the service-map lock.
HXK_ReturnStatus ReadPersistence(LumoSolution*, LumoPktfilFilter* f, void* arg) {
  auto* r = static_cast<Reading*>(arg);
  pfi_kif* kif = KifOf(f);
  if (!kif) return HXK_OK;
  return HXK_ReturnStatus(r->fill(kif, f->name, r->rec, r->len));
}

// The persistence query's filters: `fill` runs for each selected firewall
// filter; its last result, or 0xbad0003 when none was selected.
uint32_t LUMOGetPersistTbl(const char* name, const char* lsp, bool all, pflb_persist_fill_fn fill, void* rec,
                           size_t len) {
  Reading r{fill, rec, len};
  return uint32_t(LUMOPktfilGetFilterForPersistence(kFirewallAgent, name, lsp, all, ReadPersistence, &r));
}

}  // namespace

void LumoLbFilterLayerStart() {
  pflb_set_filter_layer(ConfigByLsp, DefaultLsps);
  pflb_set_persistence_filters(LUMOGetPersistTbl);
}

void LumoLbFilterLayerStop() {
  pflb_set_persistence_filters(nullptr);
  pflb_set_filter_layer(nullptr, nullptr);
}

void LUMOLBOnFilterCreate(LumoPktfilFilter* f) {
  pfi_kif* kif = KifOf(f);
  if (!kif || !lb_global.ready) return;
  if (!f->lspId[0]) {
    LB_LOG(LB_COMP_FILTER, LB_LVL_DEBUG, "%s: lsp is invalid\n", __func__);
    return;
  }
  rw_wlock(&lb_global.lbs_lock);
  if (l4lb_lbs* lbs = Preferred(f->lspId)) {
    pflb_kif_apply(kif, lbs);
    l4lb_lsp_add(&lbs->lsp_applied, f->lspId, kif);
    LB_LOG(LB_COMP_FILTER, LB_LVL_INFO, "new filter created - lbs '%s' is applied to lsp %s, lbs uuid " LB_UUID_FMT "\n",
           lbs->name, f->lspId, LB_UUID_ARGS(lbs->uuid));
    pflb_ebuf_add_lsp_event(LB_LSP_LINK, LB_SRC_FILTER, &lbs->uuid, nullptr, f->lspId, kif->flags, 0);
  } else {
    LB_LOG(LB_COMP_FILTER, LB_LVL_DEBUG, "%s: didn't find lbs to apply\n", __func__);
  }
  Record(f->lspId, kif);
  rw_wunlock(&lb_global.lbs_lock);
}

}  // namespace lumo
