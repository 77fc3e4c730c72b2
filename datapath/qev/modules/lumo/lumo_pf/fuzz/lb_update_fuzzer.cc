// Load-balancer configuration-update messages as the configuration agent's
// ioctl hands them over: the whole input is one message.  A few new flows
// to the virtual address follow, so that what was built is also used;
// then the flows, the services and the released objects go again.
#include <cstring>

#include "datapath/qev/modules/lumo/lumo_pf/tests/lb_support.h"
#include "fuzz_engine.h"

namespace {

lumo::pfi_kif* g_kif = nullptr;

// Every port whose uuid word 0 is odd lies on the fuzzer's one filter.
uint32_t ByLsp(lumo::l4lb_lbs* lbs, const char* id, lumo::pflb_lsp_add_fn add) {
  return (id[7] - '0') % 2 ? (add(&lbs->lsp_configured, id, g_kif) == 0 ? 0 : lumo::kLbFailure) : lumo::kLbNoFilter;
}

uint32_t Defaults(lumo::hmap** list, lumo::pflb_lsp_add_fn add) { return add(list, "default-port", g_kif); }

lumo::fuzzing::FuzzEngine* Engine() {
  static lumo::fuzzing::FuzzEngine* e = [] {
    auto* made = lumo::fuzzing::FuzzEngine::Make();
    g_kif = made->kif();
    lumo::pflb_set_filter_layer(ByLsp, Defaults);
    return made;
  }();
  return e;
}

void Flows(lumo::fuzzing::FuzzEngine* e) {
  using namespace lumo::testing;
  for (uint16_t p = 0; p < 3; ++p) {
    Bytes f = TcpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.80"}, Tcp{.sport = uint16_t(40000 + p), .dport = 80});
    SendFrame(e->glue(), f.data(), f.size(), lumo::PF_OUT, 0);
  }
}

// Deletes every service, waits the release delay and drains the queue.
void Clear(lumo::fuzzing::FuzzEngine* e) {
  using namespace lumo;
  e->Reset();
  testing::LbMsg del;
  rw_wlock(&lb_global.lbs_lock);
  for (hmap_node* n = hmap_first(lb_global.lbs_map); n; n = hmap_next(lb_global.lbs_map, n)) {
    del.LbsDel(HMAP_OBJ(n, l4lb_lbs, node)->uuid);
  }
  rw_wunlock(&lb_global.lbs_lock);
  del.Send();
  e->Advance(2);
  pflb_purge_rcu_queue();
  // Entries no flow holds any more.
  rw_wlock(&g_kif->lb_sip_lock);
  pflb_kif_sip_persist_hmap_cleanup(g_kif->lb_sip);
  g_kif->lb_sip = pflb_kif_sip_persist_hmap_init();
  rw_wunlock(&g_kif->lb_sip_lock);
  pflb_ebuf_truncate_buffer(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lumo::fuzzing::FuzzEngine* e = Engine();
  // The ioctl's copy: a buffer of exactly the length it was given.
  std::vector<uint8_t> msg(data, data + size);
  lumo::LUMOLBProcessConfigUpdate(msg.data(), msg.size());
  Flows(e);
  Clear(e);
  return 0;
}
