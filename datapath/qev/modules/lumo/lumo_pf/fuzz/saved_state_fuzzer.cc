// A filter's saved state as another host or an older module hands it
// over: imported whole through the solution's callback, then written out
// again in the newest version.  The input is the blob.
#include <cstring>
#include <vector>

#include "datapath/qev/modules/lumo/lumo_pf/pf_export.h"
#include "datapath/qev/modules/lumo/lumo_pf/tests/lb_support.h"
#include "fuzz_engine.h"

namespace {

// One balancer service that balanced connections of the seeds name
// (gen_saved_state_corpus.py writes its uuid).
const lumo::l4lb_uuid kLbs = lumo::testing::LbUuid(1, 7), kPool = lumo::testing::LbUuid(3, 7),
                      kVs = lumo::testing::LbUuid(2, 7);

lumo::fuzzing::FuzzEngine* Engine() {
  static lumo::fuzzing::FuzzEngine* e = [] {
    lumo::fuzzing::FuzzEngine* made = lumo::fuzzing::FuzzEngine::Make();
    lumo::testing::LbMsg()
        .Lbs(kLbs, 100, {})
        .Pool(kPool, {kLbs}, {{"10.1.0.1", 8080}})
        .Vs({.uuid = kVs, .lbs = kLbs, .pool = kPool})
        .Send();
    return made;
  }();
  return e;
}

// Odd-sized inputs find the service waiting for its moved connections, as
// after an upgrade; even-sized ones find it configured on this host.
void MarkService(size_t size) {
  lumo::l4lb_lbs* lbs = lumo::l4lb_lbs_find(kLbs);
  if (!lbs) return;
  if (size & 1) {
    lumo::lbs_flags_set(lbs, lumo::LBS_F_RESTORED);
  } else {
    lumo::lbs_flags_clear(lbs, lumo::LBS_F_RESTORED);
  }
}

constexpr uint32_t kNewest = 1100;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumo;
  fuzzing::FuzzEngine* e = Engine();
  pf_filter_glue* g = e->glue();
  MarkService(size);
  // A buffer of exactly the input's bytes, so that a read past the blob
  // is caught.
  std::vector<uint8_t> blob(data, data + size);
  PFImportState(g, blob.data(), uint32_t(blob.size()));
  uint32_t v = kNewest;
  pfioctl_buf(e->kif(), DIOCSETEXPORTVER, &v, sizeof v, 2);
  uint32_t len = 0;
  if (PFGetSavedStateLen(g, &len) == 0 && len > 0 && len < (1u << 24)) {
    std::vector<uint8_t> out(len);
    PFExportState(g, out.data(), &len);
  }
  e->Reset();
  return 0;
}
