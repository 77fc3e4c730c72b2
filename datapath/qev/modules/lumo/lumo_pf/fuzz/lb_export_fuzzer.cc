// The load balancer's configuration blob and an interface's persistence
// table as a new module instance takes them from the old one.  The first
// byte picks which: even, the blob (then written again, which walks all
// that was restored); odd, the table (then fixed up, queried and written
// again).  The services and entries go again after each input.
#include <cstring>
#include <vector>

#include "datapath/qev/modules/lumo/lumo_pf/tests/lb_support.h"
#include "fuzz_engine.h"

namespace {

lumo::fuzzing::FuzzEngine* Engine() {
  static lumo::fuzzing::FuzzEngine* e = lumo::fuzzing::FuzzEngine::Make();
  return e;
}

void ImportBlob(const std::vector<uint8_t>& in) {
  lumo::PFLBImportGlobalConfig(in.data(), uint32_t(in.size()));
  lumo::PFLBStateImportPostOp();
  uint32_t len = lumo::PFLBExportGlobalConfigLen();
  std::vector<uint8_t> out(len);
  lumo::PFLBExportGlobalConfig(out.data(), &len);
}

void ImportTable(lumo::pfi_kif* kif, const std::vector<uint8_t>& in) {
  lumo::pf_import_tlv_sip_persist_table(kif, in.data(), uint32_t(in.size()));
  lumo::pflb_import_states_sip_persist_post_op(kif);
  lumo::pflb_sip_each(
      kif, [](const lumo::pflb_sip_view&, void*) { return true; }, nullptr);
  lumo::pflb_sip_table_hdr size{0, 0};
  lumo::pf_export_tlv_sip_persist_table(kif, &size);
  std::vector<uint8_t> out(size.len < 8 ? 8 : size.len);
  auto* h = reinterpret_cast<lumo::pflb_sip_table_hdr*>(out.data());
  h->len = uint32_t(out.size());
  lumo::pf_export_tlv_sip_persist_table(kif, h);
  lumo::pflb_purge_expired_persistence_entry(kif);
}

// Deletes every service, waits the release delay and drains the queue;
// empties the persistence table.
void Clear(lumo::fuzzing::FuzzEngine* e) {
  using namespace lumo;
  testing::LbMsg del;
  for (hmap_node* n = hmap_first(lb_global.lbs_map); n; n = hmap_next(lb_global.lbs_map, n)) {
    del.LbsDel(HMAP_OBJ(n, l4lb_lbs, node)->uuid);
  }
  del.Send();
  e->Advance(2);
  pflb_purge_rcu_queue();
  pfi_kif* kif = e->kif();
  rw_wlock(&kif->lb_sip_lock);
  pflb_kif_sip_persist_hmap_cleanup(kif->lb_sip);
  kif->lb_sip = pflb_kif_sip_persist_hmap_init();
  rw_wunlock(&kif->lb_sip_lock);
  pflb_ebuf_truncate_buffer(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  lumo::fuzzing::FuzzEngine* e = Engine();
  // The caller's copy: a buffer of exactly the length it was given.
  std::vector<uint8_t> in(data + 1, data + size);
  if (data[0] & 1) ImportTable(e->kif(), in);
  else ImportBlob(in);
  Clear(e);
  return 0;
}
