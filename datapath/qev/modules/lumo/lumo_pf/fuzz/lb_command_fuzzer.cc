// The load balancer's command channel as the device hands a request over:
// the whole input is one message (command, length, record), against a
// service with a persistent virtual server and a flow holding its entry,
// so that configuration, statistics and persistence queries read objects.
// A migrate command may restore objects: the balancer is then configured
// anew.
#include <cstring>
#include <vector>

#include "datapath/qev/modules/lumo/lumo_pf/tests/lb_support.h"
#include "fuzz_engine.h"

namespace {

using lumo::testing::LbUuid;
using lumo::testing::LbUuidText;

lumo::pfi_kif* g_kif = nullptr;
const lumo::l4lb_uuid kLbs = LbUuid(1, 1), kVs = LbUuid(2, 1), kPool = LbUuid(3, 1), kPort = LbUuid(9, 1);

uint32_t ByLsp(lumo::l4lb_lbs* lbs, const char* id, lumo::pflb_lsp_add_fn add) {
  if (id != LbUuidText(kPort)) return lumo::kLbNoFilter;
  return add(&lbs->lsp_configured, id, g_kif) == 0 ? 0 : lumo::kLbFailure;
}

// The fuzzer's one filter, by its name or when all are asked for.
uint32_t Filters(const char* name, const char*, bool all, lumo::pflb_persist_fill_fn fill, void* rec, size_t len) {
  if (!all && strcmp(name, g_kif->pfik_name) != 0) return 0;
  return fill(g_kif, g_kif->pfik_name, rec, len);
}

void Configure() {
  using namespace lumo::testing;
  LbMsg()
      .Lbs(kLbs, 100, {kPort})
      .Pool(kPool, {kLbs}, {{"10.1.0.1", 8080}, {"10.1.0.2", 0}})
      .Vs({.uuid = kVs, .lbs = kLbs, .pool = kPool, .persist = 300, .access_log = true})
      .Send();
}

lumo::fuzzing::FuzzEngine* Engine() {
  static lumo::fuzzing::FuzzEngine* e = [] {
    auto* made = lumo::fuzzing::FuzzEngine::Make();
    // Persistence entries take 0 for "not waiting": the timer is past it,
    // as on any running host.
    made->Advance(1);
    g_kif = made->kif();
    lumo::pflb_set_filter_layer(ByLsp, nullptr);
    lumo::pflb_set_persistence_filters(Filters);
    Configure();
    return made;
  }();
  return e;
}

// Every service goes (after the release delay), with the persistence
// table, and the one of the start comes back.
void Reconfigure(lumo::fuzzing::FuzzEngine* e) {
  using namespace lumo;
  testing::LbMsg del;
  for (hmap_node* n = hmap_first(lb_global.lbs_map); n; n = hmap_next(lb_global.lbs_map, n)) {
    del.LbsDel(HMAP_OBJ(n, l4lb_lbs, node)->uuid);
  }
  del.Send();
  e->Advance(2);
  pflb_purge_rcu_queue();
  rw_wlock(&g_kif->lb_sip_lock);
  pflb_kif_sip_persist_hmap_cleanup(g_kif->lb_sip);
  g_kif->lb_sip = pflb_kif_sip_persist_hmap_init();
  rw_wunlock(&g_kif->lb_sip_lock);
  pflb_ebuf_truncate_buffer(0);
  Configure();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumo::testing;
  lumo::fuzzing::FuzzEngine* e = Engine();
  Bytes syn = TcpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.80"}, Tcp{.sport = 40000, .dport = 80});
  SendFrame(e->glue(), syn.data(), syn.size(), lumo::PF_OUT, 0);
  // The device's copy: a buffer of exactly the length it was given.
  std::vector<uint8_t> msg(data, data + size);
  lumo::LUMOLBProcessIoctl(msg.data(), msg.size());
  e->Reset();
  constexpr uint32_t kMigrate = 11;
  uint32_t cmd = 0;
  if (size >= sizeof cmd) memcpy(&cmd, data, sizeof cmd);
  if (cmd == kMigrate) Reconfigure(e);
  return 0;
}
